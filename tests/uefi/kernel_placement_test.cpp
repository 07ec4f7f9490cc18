// Kernel placement: the three cases of the allocation's place modulo 2 MiB,
// the pages given back at head and tail, and the refusal of a kernel that
// does not fit its reservation.
#include "command_line_options.hpp"
#include "firmware_test.hpp"
#include "kernel_placement.hpp"
#include "page_allocation.hpp"
#include "road_doubles.hpp"

namespace {

// 1 MiB; the tests work in whole 2 MiB alignments and 32 or 34 MiB spans.
constexpr uint32_t mib = 1 << 20;

class kernel_placement : public firmware_test {
protected:
    void SetUp() override {
        firmware_test::SetUp();
        // Debug verbosity, so the line with the image and reservation addresses is printed.
        console_verbosity = debug_verbosity;
        // A kernel size that fits its reservation; the refusal test overrides these fields per
        // case.
        test_kernel_size = {0x00E9A788, 0x000391C8};
    }

    // Free memory from kernel_at upwards (below the simulated memory, up to
    // its start), and the image above it.
    void map_with_memory_at(uint64_t kernel_at) {
        // A kernel_at below the simulated memory gets free memory only up to that memory's start,
        // so it cannot run into the boot services data above.
        const uint64_t end = kernel_at < sim::memory_base ? sim::memory_base : 0x60000000;
        fw.set_memory_map({{EfiBootServicesData, 0x40000000, 0x4000},
                           {EfiConventionalMemory, kernel_at, (end - kernel_at) / 4096},
                           {EfiLoaderCode, 0x7C800000, 0x400}});
    }

    // The arguments of every FreePages call since the start of the test, in order.
    std::vector<std::vector<uint64_t>> frees() {
        std::vector<std::vector<uint64_t>> out;
        for (const auto& c : fw.calls_of("FreePages")) out.push_back(c.args);
        return out;
    }
};

std::string debug_line(uint32_t kernel, uint32_t reserve) {
    char text[120];
    std::snprintf(text, sizeof text, "EFI stub: DEBUG: image addr == 0x%x, reserve_addr == 0x%x\r\n", kernel, reserve);
    return text;
}

TEST_F(kernel_placement, the_kernel_base_follows_the_allocation_modulo_2_mib) {
    struct {
        uint32_t at;  // where the 34 MiB are found
        uint32_t kernel_base;
        std::vector<std::vector<uint64_t>> frees;  // head (if any), tail
        std::string information;
    } const cases[] = {
        {0x50000000, 0x50000000, {{0x50000000, 3}, {0x52003000, 509}}, ""},
        {0x50003000, 0x50000000, {{0x52003000, 512}}, ""},
        {0x50004000, 0x50200000, {{0x50004000, 511}, {0x52203000, 1}},
         "EFI stub: Free memory starts at 0x50004000, setting kernel_base to 0x50200000\r\n"},
        // Free memory from address 0: a kernel base of 0 is one like any other.
        {0x00000000, 0x00000000, {{0x00000000, 3}, {0x02003000, 509}}, ""},
        {0x00003000, 0x00000000, {{0x02003000, 512}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        map_with_memory_at(c.at);
        fw.clear_console();
        size_t frees_before = fw.count("FreePages");
        uint32_t kernel = 0, reserve = 0, size = 0;
        ASSERT_EQ(reserve_kernel_region(&kernel, &reserve, &size), EFI_SUCCESS);
        EXPECT_EQ(kernel, c.kernel_base + 0x8000);
        EXPECT_EQ(reserve, c.kernel_base + 0x3000);
        EXPECT_EQ(size, 32 * mib);
        auto all = frees();
        // Only the frees made by this case, by skipping those counted before it.
        EXPECT_EQ(decltype(all)(all.begin() + frees_before, all.end()), c.frees);
        EXPECT_EQ(fw.console_utf8(), c.information + debug_line(kernel, reserve));
        // Kept: the reservation alone, inside the 34 MiB taken.
        EXPECT_GE(reserve, c.at);
        EXPECT_LE(reserve + 32 * mib, c.at + 34 * mib);
        ASSERT_EQ(fw.live_pages().size(), 1u);
        EXPECT_EQ(fw.live_pages()[0].address, reserve);
        EXPECT_EQ(fw.live_pages()[0].pages, 32 * mib / 4096);
        // Returns the reservation so the next case finds the same free memory.
        release_pages(size, reserve);
    }
}

TEST_F(kernel_placement, memory_too_fragmented_gives_the_message_and_the_status) {
    // Two free ranges of 33 MiB each, split by one page of loader data, so no 34 MiB range exists.
    fw.set_memory_map({{EfiBootServicesData, 0x40000000, 0x4000},
                       {EfiConventionalMemory, 0x44000000, 33 * mib / 4096},
                       {EfiLoaderData, 0x46100000, 1},
                       {EfiConventionalMemory, 0x46101000, 33 * mib / 4096}});
    uint32_t kernel = 0, reserve = 0, size = 0;
    EXPECT_EQ(reserve_kernel_region(&kernel, &reserve, &size), EFI_NOT_FOUND);
    EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
    EXPECT_TRUE(fw.live_pages().empty());
    EXPECT_TRUE(fw.live_pool().empty());
}

TEST_F(kernel_placement, a_kernel_that_does_not_fit_its_reservation_is_refused_before_anything_is_taken) {
    map_with_memory_at(0x50000000);
    // The kernel sits 0x5000 above the reservation's start, so unpacked plus zero data may use 32
    // MiB minus 0x5000.
    const uint32_t room = 32 * mib - 0x5000;  // from the kernel address to the reservation's end
    struct {
        uint32_t unpacked, zero_data;
        bool fits;
    } const cases[] = {
        {room, 0, true},
        {room - 0x1000, 0x1000, true},
        {room, 1, false},
        {room - 0x1000, 0x1001, false},
        {0xFFFFFFFF, 0xFFFFFFFF, false},  // a sum that wraps in 32 bits would look small
        {0x00000001, 0xFFFFFFFF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.unpacked) + " + " + std::to_string(c.zero_data));
        test_kernel_size.unpacked = c.unpacked;
        test_kernel_size.zero_data = c.zero_data;
        fw.clear_console();
        // Allocations and memory map reads before the call; an unchanged count after a refusal
        // shows nothing was taken.
        size_t taken = fw.count("AllocatePages") + fw.count("GetMemoryMap");
        uint32_t kernel = 0, reserve = 0, size = 0;
        EFI_STATUS status = reserve_kernel_region(&kernel, &reserve, &size);
        if (c.fits) {
            EXPECT_EQ(status, EFI_SUCCESS);
            release_pages(size, reserve);
            continue;
        }
        EXPECT_EQ(status, EFI_BAD_BUFFER_SIZE);
        EXPECT_EQ(fw.count("AllocatePages") + fw.count("GetMemoryMap"), taken);
        char text[160];
        std::snprintf(text, sizeof text,
                      "EFI stub: ERROR: Uncompressed kernel needs 0x%llx bytes, its memory holds 0x%x\r\n",
                      (unsigned long long)(uint64_t(c.unpacked) + c.zero_data), room);
        EXPECT_EQ(fw.console_utf8(), text);
    }
    // Neither the fitting cases, which release their pages, nor the refused ones leave pages
    // behind.
    EXPECT_TRUE(fw.live_pages().empty());
}

}  // namespace
