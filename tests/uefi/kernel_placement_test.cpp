// Kernel placement: the three cases of the allocation's place modulo 2 MiB,
// the pages given back at head and tail, the decoder's arena taken first,
// and the refusal of a kernel that does not fit its reservation.
#include "command_line_options.hpp"
#include "decoder_arena.hpp"
#include "firmware_test.hpp"
#include "kernel_placement.hpp"
#include "road_doubles.hpp"

namespace {

constexpr uint32_t mib = 1 << 20;
// The image as the firmware loaded it: 16 pages of loader code, its stack top
// 0x618 into its last page, so the arena's pages are those from 0x7C810000.
constexpr uint32_t image_base = 0x7C800000;
constexpr uint32_t image_pages = 16;
constexpr uint32_t image_stack_top = image_base + 15 * 4096 + 0x618;
constexpr uint32_t arena_pages_start = image_base + image_pages * 4096;
constexpr uint32_t arena_pages = 16;

class kernel_placement : public firmware_test {
protected:
    void SetUp() override {
        firmware_test::SetUp();
        console_verbosity = debug_verbosity;
        test_image = {image_stack_top, 0x00E9A788, 0x000391C8};
    }
    void TearDown() override {
        release_decoder_arena();  // the arena's record is the stub's own global
        firmware_test::TearDown();
    }

    // Memory from kernel_at upwards, the image and what follows it.
    void map_with_memory_at(uint64_t kernel_at) {
        fw.set_memory_map({{EfiBootServicesData, 0x40000000, 0x4000},
                           {EfiConventionalMemory, kernel_at, (0x60000000 - kernel_at) / 4096},
                           {EfiLoaderCode, image_base, image_pages},
                           {EfiConventionalMemory, arena_pages_start, (0x80000000 - arena_pages_start) / 4096}});
    }

    std::vector<std::vector<uint64_t>> frees() {
        std::vector<std::vector<uint64_t>> out;
        for (const auto& c : fw.calls_of("FreePages")) out.push_back(c.args);
        return out;
    }

    bool holds(uint64_t address, uint64_t pages) {
        for (const auto& p : fw.live_pages())
            if (p.address == address && p.pages == pages) return true;
        return false;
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
        EXPECT_EQ(decltype(all)(all.begin() + frees_before, all.end()), c.frees);
        EXPECT_EQ(fw.console_utf8(), c.information + debug_line(kernel, reserve));
        // Kept: the reservation, inside the 34 MiB taken, and the arena.
        EXPECT_GE(reserve, c.at);
        EXPECT_LE(reserve + 32 * mib, c.at + 34 * mib);
        EXPECT_TRUE(holds(reserve, 32 * mib / 4096));
        EXPECT_TRUE(holds(arena_pages_start, arena_pages));
        EXPECT_EQ(fw.live_pages().size(), 2u);
        release_kernel_region(reserve, size);
        EXPECT_TRUE(fw.live_pages().empty());
    }
}

TEST_F(kernel_placement, the_decoders_arena_is_taken_before_the_kernel_so_the_kernel_cannot_cover_it) {
    // The first free memory in map order starts right after the image: the
    // kernel would be placed over the arena if its pages were still free.
    fw.set_memory_map({{EfiBootServicesData, 0x40000000, 0x4000},
                       {EfiLoaderCode, image_base, image_pages},
                       {EfiConventionalMemory, arena_pages_start, (0x80000000 - arena_pages_start) / 4096},
                       {EfiConventionalMemory, 0x44000000, 0x10000}});
    uint32_t kernel = 0, reserve = 0, size = 0;
    ASSERT_EQ(reserve_kernel_region(&kernel, &reserve, &size), EFI_SUCCESS);
    auto taken = fw.calls_of("AllocatePages");
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].args, (std::vector<uint64_t>{AllocateAddress, EfiLoaderData, arena_pages, arena_pages_start}));
    uint64_t arena_end = image_stack_top + decoder_arena_size;
    EXPECT_GE(reserve, arena_end);  // the kernel's range lies above the arena
    EXPECT_EQ(reserve, 0x7CA03000u);
}

TEST_F(kernel_placement, arena_pages_that_are_taken_already_end_the_placement_holding_nothing) {
    fw.set_memory_map({{EfiBootServicesData, 0x40000000, 0x4000},
                       {EfiConventionalMemory, 0x44000000, 0x10000},
                       {EfiLoaderCode, image_base, image_pages},
                       {EfiBootServicesData, arena_pages_start, 4},
                       {EfiConventionalMemory, arena_pages_start + 0x4000, 0x100}});
    uint32_t kernel = 0xDEAD, reserve = 0, size = 0;
    EXPECT_EQ(reserve_kernel_region(&kernel, &reserve, &size), EFI_NOT_FOUND);
    EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Unable to allocate the decompressor's memory at 0x7c810000\r\n");
    EXPECT_EQ(fw.count("AllocatePages"), 1u);
    EXPECT_TRUE(fw.live_pages().empty());
    EXPECT_EQ(kernel, 0xDEADu);
}

TEST_F(kernel_placement, memory_too_fragmented_gives_the_message_and_the_status_and_releases_the_arena) {
    fw.set_memory_map({{EfiBootServicesData, 0x40000000, 0x4000},
                       {EfiConventionalMemory, 0x44000000, 33 * mib / 4096},
                       {EfiLoaderData, 0x46100000, 1},
                       {EfiConventionalMemory, 0x46101000, 33 * mib / 4096},
                       {EfiLoaderCode, image_base, image_pages},
                       {EfiConventionalMemory, arena_pages_start, 0x100}});
    uint32_t kernel = 0, reserve = 0, size = 0;
    EXPECT_EQ(reserve_kernel_region(&kernel, &reserve, &size), EFI_NOT_FOUND);
    EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
    EXPECT_TRUE(fw.live_pages().empty());
    EXPECT_TRUE(fw.live_pool().empty());
}

TEST_F(kernel_placement, a_kernel_that_does_not_fit_its_reservation_is_refused_before_anything_is_taken) {
    map_with_memory_at(0x50000000);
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
        test_image.unpacked_size = c.unpacked;
        test_image.kernel_zero_data = c.zero_data;
        fw.clear_console();
        size_t taken = fw.count("AllocatePages") + fw.count("GetMemoryMap");
        uint32_t kernel = 0, reserve = 0, size = 0;
        EFI_STATUS status = reserve_kernel_region(&kernel, &reserve, &size);
        if (c.fits) {
            EXPECT_EQ(status, EFI_SUCCESS);
            release_kernel_region(reserve, size);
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
    EXPECT_TRUE(fw.live_pages().empty());
}

}  // namespace
