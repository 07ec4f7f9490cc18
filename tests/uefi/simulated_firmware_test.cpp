// The simulated firmware itself: what later tests rely on when they judge
// the stub by its calls, its allocations and its console output.
#include <cstring>

#include "firmware_test.hpp"

namespace {

class simulated_firmware : public firmware_test {};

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
    EFI_PHYSICAL_ADDRESS at = 0x4FFFFFFF;
    ASSERT_EQ(bs().AllocatePages(AllocateMaxAddress, EfiLoaderData, 16, &at), EFI_SUCCESS);
    EXPECT_EQ(at, 0x4FFF0000u);  // top-down, ending at the page below the limit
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
    EXPECT_EQ(bs().FreePages(at + 10 * 4096, 6), EFI_SUCCESS);
    ASSERT_EQ(fw.live_pages().size(), 1u);
    EXPECT_EQ(fw.live_pages()[0].address, at + 3 * 4096);
    EXPECT_EQ(fw.live_pages()[0].pages, 7u);
    EXPECT_EQ(loader().size(), 1u);

    EXPECT_EQ(bs().FreePages(at + 3 * 4096, 8), EFI_NOT_FOUND);  // one page too many
    EXPECT_EQ(fw.take_misuse().size(), 1u);
    EXPECT_EQ(bs().FreePages(at + 3 * 4096, 7), EFI_SUCCESS);
    EXPECT_TRUE(loader().empty());
    EXPECT_EQ(fw.memory_map().size(), 2u);  // merged back into one conventional region
}

TEST_F(simulated_firmware, a_fault_rule_fails_the_chosen_call_without_effect) {
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES, 2);
    void* a = nullptr;
    void* b = nullptr;
    void* c = nullptr;
    EXPECT_EQ(bs().AllocatePool(EfiLoaderData, 8, &a), EFI_SUCCESS);
    EXPECT_EQ(bs().AllocatePool(EfiLoaderData, 8, &b), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(bs().AllocatePool(EfiLoaderData, 8, &c), EFI_SUCCESS);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(fw.live_pool().size(), 2u);
    auto log = fw.calls_of("AllocatePool");
    ASSERT_EQ(log.size(), 3u);
    EXPECT_FALSE(log[0].injected);
    EXPECT_TRUE(log[1].injected);
    EXPECT_EQ(log[1].status, EFI_OUT_OF_RESOURCES);

    fw.fail_when("FreePool", EFI_DEVICE_ERROR, [&](const sim::call& call) { return call.args[0] == uintptr_t(c); });
    EXPECT_EQ(bs().FreePool(a), EFI_SUCCESS);
    EXPECT_EQ(bs().FreePool(c), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.live_pool().size(), 1u);
}

TEST_F(simulated_firmware, get_memory_map_sizes_then_fills_with_the_reported_descriptor_size) {
    UINTN size = 0, key = 0, desc_size = 0;
    uint32_t version = 0;
    ASSERT_EQ(bs().GetMemoryMap(&size, nullptr, &key, &desc_size, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(desc_size, 48u);
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(size, 2 * 48u);
    std::vector<uint8_t> buffer(size);
    ASSERT_EQ(bs().GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key, &desc_size,
                                &version),
              EFI_SUCCESS);
    EFI_MEMORY_DESCRIPTOR second;
    std::memcpy(&second, buffer.data() + 48, sizeof second);
    EXPECT_EQ(second.Type, EfiConventionalMemory);
    EXPECT_EQ(second.PhysicalStart, sim::memory_base + sim::firmware_area);
}

TEST_F(simulated_firmware, exit_needs_the_current_map_key_and_then_forbids_boot_services) {
    UINTN size = 0, key = 0, desc_size = 0;
    uint32_t version = 0;
    (void)bs().GetMemoryMap(&size, nullptr, &key, &desc_size, &version);
    void* block = nullptr;
    ASSERT_EQ(bs().AllocatePool(EfiLoaderData, 8, &block), EFI_SUCCESS);  // changes the map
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
    ASSERT_EQ(bs().WaitForEvent(2, both, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(fw.now(), 100'000'000u);

    fw.press_key({0, u'y'}, fw.now() + 30'000'000);
    ASSERT_EQ(bs().SetTimer(timer, TimerRelative, 100'000'000), EFI_SUCCESS);
    ASSERT_EQ(bs().WaitForEvent(2, both, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(fw.now(), 130'000'000u);
    EFI_INPUT_KEY key{};
    EXPECT_EQ(fw.system_table->ConIn->ReadKeyStroke(fw.system_table->ConIn, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'y');
    EXPECT_EQ(fw.open_events(), 1u);
    EXPECT_EQ(bs().CloseEvent(timer), EFI_SUCCESS);
    EXPECT_EQ(fw.open_events(), 0u);
}

TEST_F(simulated_firmware, handle_buffers_count_in_pointer_units_and_tables_can_be_removed) {
    EFI_HANDLE second = fw.new_handle();
    fw.install_protocol(second, protocol_guid<EFI_LOADED_IMAGE_PROTOCOL>, fw.loaded_image);
    UINTN size = 0;
    EXPECT_EQ(bs().LocateHandle(ByProtocol, &protocol_guid<EFI_LOADED_IMAGE_PROTOCOL>, nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
    EXPECT_EQ(bs().LocateHandle(ByProtocol, &protocol_guid<EFI_GRAPHICS_OUTPUT_PROTOCOL>, nullptr, &size, nullptr),
              EFI_NOT_FOUND);

    static uint32_t record = 5;
    EXPECT_EQ(install_table(reinterpret_cast<EFI_RT_PROPERTIES_TABLE*>(&record)), EFI_SUCCESS);
    EXPECT_EQ(find_table<EFI_RT_PROPERTIES_TABLE>(), reinterpret_cast<EFI_RT_PROPERTIES_TABLE*>(&record));
    EXPECT_EQ(install_table<EFI_RT_PROPERTIES_TABLE>(nullptr), EFI_SUCCESS);
    EXPECT_EQ(find_table<EFI_RT_PROPERTIES_TABLE>(), nullptr);
    EXPECT_EQ(install_table<EFI_RT_PROPERTIES_TABLE>(nullptr), EFI_NOT_FOUND);
}

}  // namespace
