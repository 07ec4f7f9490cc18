// The simulated firmware itself: what later tests rely on when they judge
// the stub by its calls, its allocations and its console output.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>

#include "firmware_test.hpp"
#include "firmware/sim_file_system.hpp"

namespace {

class simulated_firmware : public firmware_test {};

// AllocatePool records each live block with its size and memory type. A second FreePool of the
// same pointer returns EFI_INVALID_PARAMETER and is logged as misuse, which take_misuse hands back
// and clears.
TEST_F(simulated_firmware, hands_out_memory_below_4_gib_and_tracks_pool_ownership) {
    void* block = nullptr;
    ASSERT_EQ(bs().AllocatePool(EfiLoaderData, 100, &block), EFI_SUCCESS);
    EXPECT_LT(reinterpret_cast<uintptr_t>(block), uint64_t(1) << 32);
    ASSERT_EQ(fw.live_pool().size(), 1u);
    EXPECT_EQ(fw.live_pool()[0].size, 100u);
    EXPECT_EQ(fw.live_pool()[0].type, EfiLoaderData);
    EXPECT_EQ(bs().FreePool(block), EFI_SUCCESS);
    EXPECT_TRUE(fw.live_pool().empty());
    EXPECT_EQ(bs().FreePool(block), EFI_INVALID_PARAMETER);
    auto misuse = fw.take_misuse();
    ASSERT_EQ(misuse.size(), 1u);
    EXPECT_NE(misuse[0].find("FreePool"), std::string::npos);
}

TEST_F(simulated_firmware, pages_are_carved_from_the_map_and_may_be_released_in_parts) {
    // With AllocateMaxAddress, the address passed in is the highest byte allowed. Sixteen
    // 4096-byte pages ending below 0x50000000 start at 0x4FFF0000.
    EFI_PHYSICAL_ADDRESS at = 0x4FFFFFFF;
    ASSERT_EQ(bs().AllocatePages(AllocateMaxAddress, EfiLoaderData, 16, &at), EFI_SUCCESS);
    EXPECT_EQ(at, 0x4FFF0000u);  // top-down, ending at the page below the limit
    // Collects the loader-data regions of the current map, so the checks see how frees split or
    // merge them.
    auto loader = [&] {
        std::vector<sim::region> out;
        for (auto& r : fw.memory_map())
            if (r.type == EfiLoaderData) out.push_back(r);
        return out;
    };
    ASSERT_EQ(loader().size(), 1u);
    EXPECT_EQ(loader()[0].start, at);

    // Head and tail back, the middle kept: the way kernel placement trims.
    EXPECT_EQ(bs().FreePages(at, 3), EFI_SUCCESS);
    // Pages 10 to 15 go back. With the first 3 already gone, pages 3 to 9 remain: one block of 7
    // pages at at + 0x3000.
    EXPECT_EQ(bs().FreePages(at + 10 * 4096, 6), EFI_SUCCESS);
    ASSERT_EQ(fw.live_pages().size(), 1u);
    EXPECT_EQ(fw.live_pages()[0].address, at + 3 * 4096);
    EXPECT_EQ(fw.live_pages()[0].pages, 7u);
    EXPECT_EQ(loader().size(), 1u);

    EXPECT_EQ(bs().FreePages(at + 3 * 4096, 8), EFI_NOT_FOUND);  // one page too many
    // The refused free counts as misuse and leaves the 7 pages in place, as the next free of
    // exactly 7 shows.
    EXPECT_EQ(fw.take_misuse().size(), 1u);
    EXPECT_EQ(bs().FreePages(at + 3 * 4096, 7), EFI_SUCCESS);
    EXPECT_TRUE(loader().empty());
    EXPECT_EQ(fw.memory_map().size(), 2u);  // merged back into one conventional region
}

TEST_F(simulated_firmware, a_fault_rule_fails_the_chosen_call_without_effect) {
    // The third argument picks which matching call fails. Here only the second AllocatePool fails,
    // so the first and third succeed and two blocks stay live.
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES, 2);
    void* a = nullptr;
    void* b = nullptr;
    void* c = nullptr;
    EXPECT_EQ(bs().AllocatePool(EfiLoaderData, 8, &a), EFI_SUCCESS);
    EXPECT_EQ(bs().AllocatePool(EfiLoaderData, 8, &b), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(bs().AllocatePool(EfiLoaderData, 8, &c), EFI_SUCCESS);
    // A failed call writes nothing to its output, so b stays null.
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(fw.live_pool().size(), 2u);
    auto log = fw.calls_of("AllocatePool");
    ASSERT_EQ(log.size(), 3u);
    // The call log marks injected failures and keeps the status each call returned.
    EXPECT_FALSE(log[0].injected);
    EXPECT_TRUE(log[1].injected);
    EXPECT_EQ(log[1].status, EFI_OUT_OF_RESOURCES);

    // fail_when picks calls by a predicate on their recorded arguments. For FreePool, args[0] is
    // the block's address, so only c's free fails and c stays live.
    fw.fail_when("FreePool", EFI_DEVICE_ERROR, [&](const sim::call& call) { return call.args[0] == uintptr_t(c); });
    EXPECT_EQ(bs().FreePool(a), EFI_SUCCESS);
    EXPECT_EQ(bs().FreePool(c), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.live_pool().size(), 1u);
}

TEST_F(simulated_firmware, an_overstating_rule_reports_past_the_buffer_and_writes_only_what_fits) {
    // The variable, the file and the RAM disk all hold the bytes 1 to 20, and a loaded image sits
    // on a new handle, so every service below has a small answer to give.
    std::vector<uint8_t> data(20);
    std::iota(data.begin(), data.end(), uint8_t(1));
    fw.set_variable(u"V", sim::global_variable_guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, data);
    fw.install_protocol(fw.new_handle(), sim::guid_of<EFI_LOADED_IMAGE_PROTOCOL>, fw.loaded_image);
    sim::file_system files;
    sim::file_entry file_data;
    file_data.data = data;
    EFI_HANDLE volume = files.add_volume({}, {{u"f", file_data}});
    sim::ramdisk_offer disk;
    disk.data = data;
    files.offer_ramdisk(disk);
    auto* fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(
        fw.find_protocol(volume, sim::guid_of<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>));
    EFI_FILE_PROTOCOL* root = nullptr;
    EFI_FILE_PROTOCOL* file = nullptr;
    ASSERT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
    ASSERT_EQ(root->Open(root, &file, u"f", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    void* load_file = nullptr;
    // LoadFile2 is found after the RAM disk offer, which supplies it.
    ASSERT_EQ(bs().LocateProtocol(&sim::guid_of<EFI_LOAD_FILE2_PROTOCOL>, nullptr, &load_file), EFI_SUCCESS);
    const std::vector<uint8_t> end = sim::end_node();
    // LoadFile is given a device path made of an end node only.
    auto* end_path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(end.data()));

    struct {
        const char* service;
        std::function<EFI_STATUS(UINTN*, void*)> call;
    } const cases[] = {
        {"Runtime.GetVariable",
         [&](UINTN* size, void* buffer) {
             return fw.system_table->RuntimeServices->GetVariable(u"V", &sim::global_variable_guid, nullptr, size,
                                                                  buffer);
         }},
        {"GetMemoryMap",
         [&](UINTN* size, void* buffer) {
             UINTN key = 0, desc_size = 0;
             uint32_t version = 0;
             return bs().GetMemoryMap(size, static_cast<EFI_MEMORY_DESCRIPTOR*>(buffer), &key, &desc_size, &version);
         }},
        {"LocateHandle",
         [&](UINTN* size, void* buffer) {
             return bs().LocateHandle(ByProtocol, &sim::guid_of<EFI_LOADED_IMAGE_PROTOCOL>, nullptr, size,
                                      static_cast<EFI_HANDLE*>(buffer));
         }},
        {"File.GetInfo",
         [&](UINTN* size, void* buffer) { return file->GetInfo(file, &sim::file_info_guid, size, buffer); }},
        {"File.Read",
         [&](UINTN* size, void* buffer) {
             // Read starts at the current position, so each call rewinds first to give the same
             // answer every time.
             EXPECT_EQ(file->SetPosition(file, 0), EFI_SUCCESS);
             return file->Read(file, size, buffer);
         }},
        {"LoadFile2.LoadFile",
         [&](UINTN* size, void* buffer) {
             auto* p = static_cast<EFI_LOAD_FILE2_PROTOCOL*>(load_file);
             return p->LoadFile(p, end_path, false, size, buffer);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        // A 4096-byte buffer first takes each service's full answer and its true size.
        std::vector<uint8_t> answer(4096);
        UINTN size = answer.size();
        ASSERT_EQ(c.call(&size, answer.data()), EFI_SUCCESS);
        answer.resize(size);
        // No buffer, one that cuts the answer short, one with room to spare.
        for (UINTN given : {UINTN(0), size / 2, size + 3}) {
            SCOPED_TRACE(given);
            // Eight spare bytes of 0xCC past the given size reveal any write beyond it.
            std::vector<uint8_t> buffer(given + 8, 0xCC);
            fw.overstate_size(c.service, 5);
            UINTN reported = given;
            EXPECT_EQ(c.call(&reported, given ? buffer.data() : nullptr), EFI_SUCCESS);
            // The report grows from what was given, not from the true size. With given = size + 3
            // the report is size + 8.
            EXPECT_EQ(reported, given + 5);
            // The buffer should hold the answer's first min(given, size) bytes, with the rest
            // still 0xCC. With no buffer, nothing is written at all.
            std::vector<uint8_t> expected(answer.begin(), answer.begin() + std::min<size_t>(given, answer.size()));
            expected.resize(buffer.size(), 0xCC);
            EXPECT_EQ(buffer, expected);
        }
    }
    // Only the calls that match, and a call that fails for another reason still fails.
    fw.overstate_size_when("Runtime.GetVariable", 5, [](const sim::call& c) { return c.text == u"W"; });
    // V with size 0 does not match the rule, so it gives the plain EFI_BUFFER_TOO_SMALL. W matches
    // but is missing, so it stays EFI_NOT_FOUND, yet its log entry still records the 5 bytes of
    // overstatement.
    UINTN size = 0;
    EXPECT_EQ(fw.system_table->RuntimeServices->GetVariable(u"V", &sim::global_variable_guid, nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(fw.system_table->RuntimeServices->GetVariable(u"W", &sim::global_variable_guid, nullptr, &size, nullptr),
              EFI_NOT_FOUND);
    EXPECT_EQ(fw.calls().back().overstated, 5u);
    EXPECT_EQ(file->Close(file), EFI_SUCCESS);
    EXPECT_EQ(root->Close(root), EFI_SUCCESS);
}

TEST_F(simulated_firmware, get_memory_map_sizes_then_fills_with_the_reported_descriptor_size) {
    UINTN size = 0, key = 0, desc_size = 0;
    uint32_t version = 0;
    // With no buffer, the call returns the bytes needed and a 48-byte descriptor size. The map
    // starts as two regions: the firmware area, then the conventional memory after it.
    ASSERT_EQ(bs().GetMemoryMap(&size, nullptr, &key, &desc_size, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(desc_size, 48u);
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(size, 2 * 48u);
    std::vector<uint8_t> buffer(size);
    ASSERT_EQ(bs().GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key, &desc_size,
                                &version),
              EFI_SUCCESS);
    EFI_MEMORY_DESCRIPTOR second;
    // The second descriptor begins 48 bytes in, at the reported stride.
    std::memcpy(&second, buffer.data() + 48, sizeof second);
    EXPECT_EQ(second.Type, EfiConventionalMemory);
    EXPECT_EQ(second.PhysicalStart, sim::memory_base + sim::firmware_area);
}

TEST_F(simulated_firmware, a_map_buffer_in_pool_offered_more_room_than_its_block_is_misuse) {
    UINTN size = 0, key = 0, desc_size = 0;
    uint32_t version = 0;
    (void)bs().GetMemoryMap(&size, nullptr, &key, &desc_size, &version);
    void* block = nullptr;
    // The size offered is checked against the pool block the buffer lies in. 480 bytes from block
    // + 24 reach the block's end exactly, while 481 pass it. Both calls succeed and only the
    // second is misuse. After FreePool, any size at all is misuse.
    ASSERT_EQ(bs().AllocatePool(EfiLoaderData, 24 + 10 * 48, &block), EFI_SUCCESS);
    auto* descriptors = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(static_cast<uint8_t*>(block) + 24);
    size = 10 * 48;  // to the block's end
    EXPECT_EQ(bs().GetMemoryMap(&size, descriptors, &key, &desc_size, &version), EFI_SUCCESS);
    EXPECT_TRUE(fw.misuse().empty());
    size = 10 * 48 + 1;
    EXPECT_EQ(bs().GetMemoryMap(&size, descriptors, &key, &desc_size, &version), EFI_SUCCESS);
    EXPECT_EQ(fw.take_misuse().size(), 1u);
    ASSERT_EQ(bs().FreePool(block), EFI_SUCCESS);
    size = 48;  // a released block holds no room at all
    (void)bs().GetMemoryMap(&size, descriptors, &key, &desc_size, &version);
    EXPECT_EQ(fw.take_misuse().size(), 1u);
}

TEST_F(simulated_firmware, fresh_pool_holds_the_chosen_fill) {
    // The fill is 0xFF unless SIMULATED_POOL_FILL is set in the environment, in which case the
    // check is skipped.
    if (!std::getenv("SIMULATED_POOL_FILL")) EXPECT_EQ(fw.pool_fill, 0xFF);
    for (uint8_t fill : {0x00, 0xFF, 0x3C}) {
        fw.pool_fill = fill;
        void* block = nullptr;
        ASSERT_EQ(bs().AllocatePool(EfiLoaderData, 40, &block), EFI_SUCCESS);
        // Each fresh 40-byte block holds nothing but the fill chosen just before the allocation.
        EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + 40),
                  std::vector<uint8_t>(40, fill));
        ASSERT_EQ(bs().FreePool(block), EFI_SUCCESS);
    }
}

// allocation_ceilings keeps one entry per AllocatePages call, failed calls included. A ceiling
// call records its limit, a fixed address the last byte of its range, and any-pages UINT64_MAX.
// For example, 2 pages at 0x50000000 give 0x50001FFF.
TEST_F(simulated_firmware, every_page_allocation_leaves_its_ceiling) {
    EFI_PHYSICAL_ADDRESS at = 0x4FFFFFFF;
    ASSERT_EQ(bs().AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &at), EFI_SUCCESS);
    at = 0x50000000;
    ASSERT_EQ(bs().AllocatePages(AllocateAddress, EfiLoaderData, 2, &at), EFI_SUCCESS);
    ASSERT_EQ(bs().AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &at), EFI_SUCCESS);
    // No room: the chosen answer, for a ceiling and for none; a fixed address stays EFI_NOT_FOUND.
    at = sim::memory_base + sim::firmware_area - 1;
    // No conventional memory lies at or below this ceiling, since it begins at memory_base +
    // firmware_area. The default no-room answer is EFI_NOT_FOUND.
    EXPECT_EQ(bs().AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &at), EFI_NOT_FOUND);
    fw.no_room_status = EFI_OUT_OF_RESOURCES;
    EXPECT_EQ(bs().AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &at), EFI_OUT_OF_RESOURCES);
    // 0x100000 pages of 4096 bytes ask for 4 GiB; this any-pages request also takes
    // no_room_status.
    EXPECT_EQ(bs().AllocatePages(AllocateAnyPages, EfiLoaderData, 0x100000, &at), EFI_OUT_OF_RESOURCES);
    at = sim::memory_base;
    // memory_base lies inside the firmware area. A fixed address ignores no_room_status.
    EXPECT_EQ(bs().AllocatePages(AllocateAddress, EfiLoaderData, 1, &at), EFI_NOT_FOUND);
    const uint64_t below_the_pages = sim::memory_base + sim::firmware_area - 1;
    EXPECT_EQ(fw.allocation_ceilings(), (std::vector<uint64_t>{0x4FFFFFFF, 0x50001FFF, UINT64_MAX, below_the_pages,
                                                               below_the_pages, UINT64_MAX, sim::memory_base + 0xFFF}));
}

TEST_F(simulated_firmware, exit_needs_the_current_map_key_and_then_forbids_boot_services) {
    UINTN size = 0, key = 0, desc_size = 0;
    uint32_t version = 0;
    (void)bs().GetMemoryMap(&size, nullptr, &key, &desc_size, &version);
    void* block = nullptr;
    ASSERT_EQ(bs().AllocatePool(EfiLoaderData, 8, &block), EFI_SUCCESS);  // changes the map
    // The pool allocation changed the map, so the key is stale. The refusal sets exit_attempted
    // but not exited and is not misuse; the map may be fetched again, and its new key works.
    EXPECT_EQ(bs().ExitBootServices(fw.image_handle, key), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fw.exit_attempted);
    EXPECT_FALSE(fw.exited);
    EXPECT_TRUE(fw.misuse().empty());
    (void)bs().GetMemoryMap(&size, nullptr, &key, &desc_size, &version);  // still allowed
    EXPECT_EQ(bs().ExitBootServices(fw.image_handle, key), EFI_SUCCESS);
    EXPECT_TRUE(fw.misuse().empty());
    (void)bs().FreePool(block);
    (void)fw.system_table->ConOut->OutputString(fw.system_table->ConOut, u"late");
    EXPECT_EQ(fw.take_misuse().size(), 3u);  // the FreePool, and the output (as output and as a call)
}

TEST_F(simulated_firmware, waiting_moves_the_clock_to_the_first_event_that_fires) {
    EFI_EVENT timer = nullptr;
    ASSERT_EQ(bs().CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    ASSERT_EQ(bs().SetTimer(timer, TimerRelative, 100'000'000), EFI_SUCCESS);  // 10 s
    EFI_EVENT both[] = {fw.system_table->ConIn->WaitForKey, timer};
    UINTN index = 9;
    // Time is kept in 100 ns units. WaitForEvent moves now() to the earliest event that fires and
    // returns that event's index.
    ASSERT_EQ(bs().WaitForEvent(2, both, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(fw.now(), 100'000'000u);

    // A key due 3 s (30,000,000 units) from now beats the new 10 s timer. The wait returns index 0
    // with the clock at 130,000,000.
    fw.press_key({0, u'y'}, fw.now() + 30'000'000);
    ASSERT_EQ(bs().SetTimer(timer, TimerRelative, 100'000'000), EFI_SUCCESS);
    ASSERT_EQ(bs().WaitForEvent(2, both, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(fw.now(), 130'000'000u);
    EFI_INPUT_KEY key{};
    EXPECT_EQ(fw.system_table->ConIn->ReadKeyStroke(fw.system_table->ConIn, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'y');
    // Only the timer the test created counts as open; the console's WaitForKey event does not.
    EXPECT_EQ(fw.open_events(), 1u);
    EXPECT_EQ(bs().CloseEvent(timer), EFI_SUCCESS);
    EXPECT_EQ(fw.open_events(), 0u);
}

TEST_F(simulated_firmware, handle_buffers_count_in_pointer_units_and_tables_can_be_removed) {
    // One handle already holds a loaded image, so with this second one LocateHandle needs two
    // pointers' worth of bytes. A protocol installed nowhere gives EFI_NOT_FOUND.
    EFI_HANDLE second = fw.new_handle();
    fw.install_protocol(second, sim::guid_of<EFI_LOADED_IMAGE_PROTOCOL>, fw.loaded_image);
    UINTN size = 0;
    EXPECT_EQ(bs().LocateHandle(ByProtocol, &sim::guid_of<EFI_LOADED_IMAGE_PROTOCOL>, nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
    EXPECT_EQ(bs().LocateHandle(ByProtocol, &sim::guid_of<EFI_GRAPHICS_OUTPUT_PROTOCOL>, nullptr, &size, nullptr),
              EFI_NOT_FOUND);

    static uint32_t record = 5;
    EXPECT_EQ(install_table(reinterpret_cast<EFI_RT_PROPERTIES_TABLE*>(&record)), EFI_SUCCESS);
    EXPECT_EQ(find_table<EFI_RT_PROPERTIES_TABLE>(), reinterpret_cast<EFI_RT_PROPERTIES_TABLE*>(&record));
    // Installing null under a GUID removes that table. A second removal finds nothing and returns
    // EFI_NOT_FOUND.
    EXPECT_EQ(install_table<EFI_RT_PROPERTIES_TABLE>(nullptr), EFI_SUCCESS);
    EXPECT_EQ(find_table<EFI_RT_PROPERTIES_TABLE>(), nullptr);
    EXPECT_EQ(install_table<EFI_RT_PROPERTIES_TABLE>(nullptr), EFI_NOT_FOUND);
}

}  // namespace
