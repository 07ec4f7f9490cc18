// Page allocation below a ceiling, release by byte size, the first fit at
// the lowest aligned address, and the move of an image into new pages.
#include <cstring>

#include "command_line_options.hpp"
#include "firmware_test.hpp"
#include "page_allocation.hpp"

namespace {

// Drives allocate_pages_below, release_pages, allocate_lowest_pages and move_image_to_new_pages
// against the simulated firmware. Each is checked through the AllocatePages and FreePages calls it
// records, whose arguments are the allocation type, memory type, page count and address. Each test
// sets its own memory map. The first-fit cases run in one loop, so their recorded calls pile up
// and each case looks only at the calls it added. Outputs start at a sentinel such as 0xDEAD, so a
// failure can be seen to leave them unwritten. mib serves for 2 MiB alignments.
constexpr uint64_t mib = 1 << 20;

class page_allocation : public firmware_test {
protected:
    // Sets the default verbosity after the base set-up, so console text compared below is printed
    // at that level.
    void SetUp() override {
        firmware_test::SetUp();
        console_verbosity = default_verbosity;
    }

    // The addresses of the AllocatePages calls of one kind, in order.
    std::vector<uint64_t> tried(EFI_ALLOCATE_TYPE type) {
        std::vector<uint64_t> out;
        // Reads args[0] as the allocation type and args[3] as the address, the order checked in
        // the first test.
        for (const auto& c : fw.calls_of("AllocatePages"))
            if (c.args[0] == type) out.push_back(c.args[3]);
        return out;
    }
};

TEST_F(page_allocation, below_a_highest_address_the_ceiling_is_the_last_byte_of_a_whole_page) {
    struct {
        uint32_t highest;
        uint64_t ceiling;
        std::vector<sim::region> map = {};  // when given, the pages must be found at its first region
    } const cases[] = {
        {0xFFFFFFFF, 0xFFFFFFFF},  // anywhere below 4 GiB; no wrap to 0
        {0x20000000, 0x1FFFFFFF},  // 512 MiB itself: the page there is excluded
        {0x5FFFFFFF, 0x5FFFFFFF},
        {0x50000800, 0x4FFFFFFF},  // not a page's last byte: the page below
        {0x00000FFF, 0x00000FFF},  // the first page alone
        {0x00001FFF, 0x00001FFF, {{EfiConventionalMemory, 0, 2}}},  // free memory from address 0
    };
    // Kept once, so each case without a map of its own starts from the firmware's map rather than
    // the previous case's.
    const std::vector<sim::region> firmware_map = fw.memory_map();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.highest);
        fw.set_memory_map(c.map.empty() ? firmware_map : c.map);
        uint32_t address = 0xDEAD;
        EFI_STATUS status = allocate_pages_below(8192, &address, c.highest);
        // Only the case with its own map knows where free memory is, so only there must the call
        // succeed, at that region's start of 0; this shows that address 0 is a valid result.
        if (!c.map.empty()) {
            EXPECT_EQ(status, EFI_SUCCESS);
            EXPECT_EQ(address, c.map[0].start);
        }
        const auto call = fw.calls_of("AllocatePages").back();
        // Every case, found or not, must ask for 2 pages (8192 bytes) below the ceiling. For
        // example, 0x50000800 + 1 rounded down to a page is 0x50000000, and one less is
        // 0x4FFFFFFF.
        EXPECT_EQ(call.args, (std::vector<uint64_t>{AllocateMaxAddress, EfiLoaderData, 2, c.ceiling}));
        if (status == EFI_SUCCESS) {
            // The last allocated byte must lie at or below the ceiling, and the pages are then
            // given back for the next case.
            EXPECT_LE(address + 8192 - 1, c.ceiling);
            EXPECT_EQ(bs().FreePages(address, 2), EFI_SUCCESS);
        } else {
            EXPECT_EQ(address, 0xDEADu);
        }
    }
}

TEST_F(page_allocation, a_highest_address_below_one_page_finds_nothing_instead_of_everything) {
    // ((highest + 1) rounded down) - 1 would wrap to the top of memory.
    for (uint32_t highest : {0u, 1u, 0xFFEu}) {
        uint32_t address = 0xDEAD;
        EXPECT_EQ(allocate_pages_below(4096, &address, highest), EFI_NOT_FOUND);
        EXPECT_EQ(address, 0xDEADu);
    }
    // These highest addresses are refused before the firmware is asked at all.
    EXPECT_EQ(fw.count("AllocatePages"), 0u);
}

TEST_F(page_allocation, page_counts_are_whole_pages_even_for_sizes_near_4_gib) {
    struct {
        uint32_t size;
        uint64_t pages;
    } const cases[] = {{1, 1}, {4096, 1}, {4097, 2}, {0xFFFFF000, 0xFFFFF}, {0xFFFFF001, 0x100000}, {0xFFFFFFFF, 0x100000}};
    // Every allocation fails, so only the recorded page counts are checked and nothing stays
    // allocated.
    fw.fail_always("AllocatePages", EFI_OUT_OF_RESOURCES);
    fw.fail_always("FreePages", EFI_SUCCESS);  // recorded, without effect
    for (const auto& c : cases) {
        uint32_t address = 0;
        (void)allocate_pages_below(c.size, &address, 0xFFFFFFFF);
        release_pages(c.size, 0x50000000);
        EXPECT_EQ(fw.calls_of("AllocatePages").back().args[2], c.pages) << c.size;
        EXPECT_EQ(fw.calls_of("FreePages").back().args, (std::vector<uint64_t>{0x50000000, c.pages})) << c.size;
    }
}

TEST_F(page_allocation, releasing_nothing_makes_no_firmware_call) {
    // A size of 0 must produce no FreePages call, and no other call either.
    release_pages(0, 0x50000000);
    EXPECT_TRUE(fw.calls().empty());
}

// ---- the first fit ----

struct lowest_case {
    // Each case names its rule and sets a map. It asks for size bytes at the given alignment at or
    // above lowest, then lists the expected status, the address and every AllocateAddress attempt
    // in order.
    const char* what;
    std::vector<sim::region> map;
    uint32_t size, alignment, lowest;
    EFI_STATUS status;
    uint32_t address;               // when found
    std::vector<uint64_t> attempts;  // the AllocateAddress calls
};

// Write-back memory also marked hot-pluggable, which the first fit must pass over.
const uint64_t hot = EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE;

// Worked numbers: 0x50001000 rounded up to 2 MiB is 0x50200000, and a lowest of 0x50800001 rounds
// up to the page 0x50801000. Sixteen pages from 0x50001000 end at 0x50011000, so the 64
// KiB-aligned start 0x50010000 leaves one page for a 16-page request. 0xFFFFE000 + 0x3000 passes 4
// GiB by 0x1000, while + 0x2000 ends exactly on it.
const lowest_case lowest_cases[] = {
    {"the first conventional region in map order, not the lowest address",
     {{EfiConventionalMemory, 0x60000000, 0x1000}, {EfiConventionalMemory, 0x50000000, 0x1000}},
     0x10000, 4096, 0, EFI_SUCCESS, 0x60000000, {0x60000000}},
    {"hot-pluggable memory is skipped even when it fits first",
     {{EfiConventionalMemory, 0x50000000, 0x1000, hot}, {EfiConventionalMemory, 0x60000000, 0x1000}},
     0x10000, 4096, 0, EFI_SUCCESS, 0x60000000, {0x60000000}},
    {"regions of every other type are skipped",
     {{EfiLoaderData, 0x50000000, 0x1000}, {EfiBootServicesData, 0x51000000, 0x1000},
      {EfiRuntimeServicesData, 0x52000000, 0x1000}, {EfiACPIReclaimMemory, 0x53000000, 0x1000},
      {EfiPersistentMemory, 0x54000000, 0x1000}, {EfiConventionalMemory, 0x60000000, 0x1000}},
     0x10000, 4096, 0, EFI_SUCCESS, 0x60000000, {0x60000000}},
    {"a region too small in pages is skipped",
     {{EfiConventionalMemory, 0x50000000, 15}, {EfiConventionalMemory, 0x60000000, 16}},
     0x10000, 4096, 0, EFI_SUCCESS, 0x60000000, {0x60000000}},
    {"the start is rounded up to the alignment",
     {{EfiConventionalMemory, 0x50001000, 0x1000}},
     0x10000, 2 * mib, 0, EFI_SUCCESS, 0x50200000, {0x50200000}},
    {"exactly the pages asked for, at an unaligned start, do not fit",
     {{EfiConventionalMemory, 0x50001000, 16}, {EfiConventionalMemory, 0x60000000, 16}},
     0x10000, 0x10000, 0, EFI_SUCCESS, 0x60000000, {0x60000000}},
    {"a region reaching above the lowest address is used from there",
     {{EfiConventionalMemory, 0x50000000, 0x10000}},
     0x10000, 4096, 0x50800001, EFI_SUCCESS, 0x50801000, {0x50801000}},
    {"a region below the lowest address is skipped",
     {{EfiConventionalMemory, 0x50000000, 0x100}, {EfiConventionalMemory, 0x60000000, 0x100}},
     0x1000, 4096, 0x58000000, EFI_SUCCESS, 0x60000000, {0x60000000}},
    {"an alignment of 0 is 4096",
     {{EfiConventionalMemory, 0x50000000, 0x100}},
     0x1001, 0, 0x50000001, EFI_SUCCESS, 0x50001000, {0x50001000}},
    {"an alignment below 4096 is 4096",
     {{EfiConventionalMemory, 0x50000000, 0x100}},
     0x1001, 8, 0x50000001, EFI_SUCCESS, 0x50001000, {0x50001000}},
    {"candidates at or above 4 GiB are skipped",
     {{EfiConventionalMemory, 0x100000000, 0x40000}, {EfiConventionalMemory, 0x60000000, 0x100}},
     0x10000, 4096, 0, EFI_SUCCESS, 0x60000000, {0x60000000}},
    {"a candidate that would end past 4 GiB is skipped",
     {{EfiConventionalMemory, 0xFFFFE000, 4}, {EfiConventionalMemory, 0x60000000, 0x100}},
     0x3000, 4096, 0, EFI_SUCCESS, 0x60000000, {0x60000000}},
    {"one that ends at 4 GiB exactly is taken",
     {{EfiConventionalMemory, 0xFFFFE000, 4}, {EfiConventionalMemory, 0x60000000, 0x100}},
     0x2000, 4096, 0, EFI_SUCCESS, 0xFFFFE000, {0xFFFFE000}},
    {"a region whose end passes the top of the address space is not taken by wrapping",
     {{EfiConventionalMemory, 0xFFFFFFFFFFFF0000, 0x100}, {EfiConventionalMemory, 0x60000000, 0x100}},
     0x20000, 4096, 0, EFI_SUCCESS, 0x60000000, {0x60000000}},
    {"nor by its aligned start wrapping to 0",
     {{EfiConventionalMemory, 0xFFFFFFFFFFF01000, 0x200}, {EfiConventionalMemory, 0x60000000, 0x1000}},
     0x10000, 2 * mib, 0, EFI_SUCCESS, 0x60000000, {0x60000000}},
    {"a size near 4 GiB fits nowhere and asks for no zero-page allocation",
     {{EfiConventionalMemory, 0x44000000, (sim::memory_end - 0x44000000) / 4096}},
     0xFFFFF001, 4096, 0, EFI_NOT_FOUND, 0, {}},
    {"free memory from address 0 is used from there",
     {{EfiConventionalMemory, 0, 0x100}},
     0x10000, 4096, 0, EFI_SUCCESS, 0, {0}},
    {"address 0 meets every alignment",
     {{EfiConventionalMemory, 0, 0x1000}},
     0x10000, 2 * mib, 0, EFI_SUCCESS, 0, {0}},
    {"no conventional region at all",
     {{EfiLoaderData, 0x50000000, 0x1000}},
     0x1000, 4096, 0, EFI_NOT_FOUND, 0, {}},
};

TEST_F(page_allocation, the_first_fit_is_taken_at_its_lowest_aligned_address) {
    for (const auto& c : lowest_cases) {
        SCOPED_TRACE(c.what);
        fw.set_memory_map(c.map);
        // The count before the call lets the case compare only its own attempts, since tried()
        // sees every call of the test.
        size_t before = tried(AllocateAddress).size();
        uint32_t address = 0xDEAD;
        EXPECT_EQ(allocate_lowest_pages(c.size, c.alignment, &address, c.lowest), c.status);
        EXPECT_EQ(address, c.status == EFI_SUCCESS ? c.address : 0xDEADu);
        auto all = tried(AllocateAddress);
        // Only this case's attempts are compared; an empty list means no AllocatePages was tried
        // at any address.
        EXPECT_EQ(std::vector<uint64_t>(all.begin() + before, all.end()), c.attempts);
        // The snapshot is pool memory and must be freed on every path, whether a fit was found or
        // not.
        EXPECT_TRUE(fw.live_pool().empty()) << "the snapshot is released";
        if (c.status == EFI_SUCCESS) {
            auto pages = fw.calls_of("AllocatePages").back().args;
            EXPECT_EQ(pages[1], EfiLoaderData);
            // The page count rounds the size up, so 0x1001 bytes are 2 pages, and the pages are
            // loader data.
            EXPECT_EQ(pages[2], (uint64_t(c.size) + 4095) / 4096);
            // Given back so no allocation stays live into the next case.
            EXPECT_EQ(bs().FreePages(address, pages[2]), EFI_SUCCESS);
        }
    }
}

TEST_F(page_allocation, a_failing_allocation_at_a_candidate_goes_on_to_the_next) {
    fw.set_memory_map({{EfiConventionalMemory, 0x50000000, 0x100},
                       {EfiConventionalMemory, 0x60000000, 0x100},
                       {EfiConventionalMemory, 0x70000000, 0x100}});
    // Only the allocation at the first region's start fails. The second region then succeeds, so
    // the third is never tried.
    fw.fail_when("AllocatePages", EFI_NOT_FOUND, [](const sim::call& c) { return c.args[3] == 0x50000000; });
    uint32_t address = 0;
    EXPECT_EQ(allocate_lowest_pages(0x1000, 4096, &address, 0), EFI_SUCCESS);
    EXPECT_EQ(address, 0x60000000u);
    EXPECT_EQ(tried(AllocateAddress), (std::vector<uint64_t>{0x50000000, 0x60000000}));
}

TEST_F(page_allocation, when_the_last_candidate_fails_nothing_is_found) {
    fw.set_memory_map({{EfiConventionalMemory, 0x50000000, 0x100}, {EfiConventionalMemory, 0x60000000, 0x100}});
    // Each candidate fails, yet the answer is EFI_NOT_FOUND rather than the firmware's
    // EFI_OUT_OF_RESOURCES.
    fw.fail_always("AllocatePages", EFI_OUT_OF_RESOURCES);
    uint32_t address = 0xDEAD;
    EXPECT_EQ(allocate_lowest_pages(0x1000, 4096, &address, 0), EFI_NOT_FOUND);
    EXPECT_EQ(address, 0xDEADu);
    EXPECT_EQ(tried(AllocateAddress).size(), 2u);
    EXPECT_TRUE(fw.live_pool().empty());
}

TEST_F(page_allocation, a_failing_snapshot_is_the_first_fits_answer) {
    // The first AllocatePool is the snapshot. Its failure status is returned as it is, and no page
    // allocation follows.
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    uint32_t address = 0xDEAD;
    EXPECT_EQ(allocate_lowest_pages(0x1000, 4096, &address, 0), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(address, 0xDEADu);
    EXPECT_EQ(fw.count("AllocatePages"), 0u);
}

// ---- moving an image ----

class moving_an_image : public page_allocation {
protected:
    uint32_t image = 0;
    void SetUp() override {
        page_allocation::SetUp();
        // Two free regions of 0x1000 pages each. The image takes one page at 0x60000000 and holds
        // 9 bytes, the text and its terminating NUL, so a copy can be checked by string
        // comparison.
        fw.set_memory_map({{EfiConventionalMemory, 0x50000000, 0x1000}, {EfiConventionalMemory, 0x60000000, 0x1000}});
        EFI_PHYSICAL_ADDRESS at = 0x60000000;
        ASSERT_EQ(bs().AllocatePages(AllocateAddress, EfiLoaderData, 1, &at), EFI_SUCCESS);
        image = uint32_t(at);
        std::memcpy(address_pointer(image), "an image", 9);
    }
};

TEST_F(moving_an_image, its_size_must_be_given_and_fit_the_allocation) {
    uint32_t at = image;
    // Arguments by position are the address to update, the image size, the allocation size, the
    // preferred address, the alignment and the lowest address. A null pointer, a zero size and a
    // size above the allocation are each refused.
    EXPECT_EQ(move_image_to_new_pages(nullptr, 9, 0x1000, 0x50000000, 4096, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(move_image_to_new_pages(&at, 0, 0x1000, 0x50000000, 4096, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(move_image_to_new_pages(&at, 0x1001, 0x1000, 0x50000000, 4096, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.count("AllocatePages"), 1u);  // the fixture's
    // A size equal to the allocation is accepted.
    EXPECT_EQ(move_image_to_new_pages(&at, 0x1000, 0x1000, 0x50000000, 4096, 0), EFI_SUCCESS);
}

TEST_F(moving_an_image, it_goes_to_the_preferred_address_when_that_is_free) {
    uint32_t at = image;
    // 0x3000 bytes at 0x50004000 lie inside the free first region, so the preferred address is
    // taken.
    ASSERT_EQ(move_image_to_new_pages(&at, 9, 0x3000, 0x50004000, 4096, 0), EFI_SUCCESS);
    EXPECT_EQ(at, 0x50004000u);
    EXPECT_STREQ(static_cast<const char*>(address_pointer(at)), "an image");
    EXPECT_EQ(fw.live_pages().size(), 2u);  // the old copy stays
}

TEST_F(moving_an_image, else_to_the_lowest_fit_above_the_lowest_address) {
    uint32_t at = image;
    // The preferred address is refused, so the search runs: 0x50000001 rounded up to 0x10000
    // alignment is 0x50010000, which lies inside the first region.
    fw.fail_when("AllocatePages", EFI_NOT_FOUND, [](const sim::call& c) { return c.args[3] == 0x50004000; });
    ASSERT_EQ(move_image_to_new_pages(&at, 9, 0x3000, 0x50004000, 0x10000, 0x50000001), EFI_SUCCESS);
    EXPECT_EQ(at, 0x50010000u);
    EXPECT_STREQ(static_cast<const char*>(address_pointer(at)), "an image");
}

TEST_F(moving_an_image, with_no_room_anywhere_it_reports_and_returns_the_search_status) {
    uint32_t at = image;
    fw.fail_always("AllocatePages", EFI_OUT_OF_RESOURCES);
    // The search's EFI_NOT_FOUND is returned, not the firmware's EFI_OUT_OF_RESOURCES, and the
    // address is left as it was.
    EXPECT_EQ(move_image_to_new_pages(&at, 9, 0x3000, 0x50004000, 4096, 0), EFI_NOT_FOUND);
    EXPECT_EQ(at, image);
    EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
}

}  // namespace
