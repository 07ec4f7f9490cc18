// The firmware entry and the main sequence, with the later steps stood in
// for by step_doubles.cpp: every row of the failure table, what each failure
// releases, the order of the steps and what they are given.
#include <cstring>

#include "boot_stub_sequence.hpp"
#include "firmware_entry.hpp"
#include "firmware_test.hpp"
#include "option_flags.hpp"
#include "reservation_list.hpp"
#include "step_doubles.hpp"

namespace {

using strings = std::vector<std::string>;

// The line printed before the steps run, unless the options say quiet.
const std::string booting = "EFI stub: Booting Quarn Kernel...\r\n";

std::string error(const std::string& text) { return "EFI stub: ERROR: " + text + "\r\n"; }

// Each test starts with fresh option flags, the step doubles' records cleared, and the load
// options "console=ttyAMA0". That line is 15 characters, so its 8-bit conversion with the NUL is
// the 16-byte pool block that several tests expect to survive.
class firmware_entry_test : public firmware_test {
protected:
    void SetUp() override {
        firmware_test::SetUp();
        option_flags{}.install();
        steps = {};
        fw.set_load_options(u"console=ttyAMA0");
    }

    // The entry is called as firmware would call it: with the image handle and the system table
    // that the simulated firmware built.
    EFI_STATUS enter() { return firmware_entry(fw.image_handle, fw.system_table); }

    // Every graphics handle gets &fw as its interface. These tests look only at how many handles
    // there are and under which GUID they are found.
    void add_graphics_handles(int count) {
        for (int i = 0; i < count; ++i)
            fw.install_protocol(fw.new_handle(), sim::guid_of<EFI_GRAPHICS_OUTPUT_PROTOCOL>, &fw);
    }

    // The properties table lives in firmware memory, filled with the version, its own length and
    // the mask of supported services, then listed under its GUID.
    void add_runtime_properties(uint32_t supported) {
        auto* table = fw.create<EFI_RT_PROPERTIES_TABLE>();
        *table = {EFI_RT_PROPERTIES_TABLE_VERSION, sizeof *table, supported};
        fw.add_configuration_table(sim::rt_properties_guid, table);
    }

    // The kernel reservation was given back exactly once, whole.
    void expect_reservation_released() {
        // No page range is still owned. The last FreePages must give back the whole reservation,
        // address and page count.
        EXPECT_TRUE(fw.live_pages().empty());
        auto frees = fw.calls_of("FreePages");
        ASSERT_FALSE(frees.empty());
        EXPECT_EQ(frees.back().args, (std::vector<uint64_t>{steps.reserve_addr, kernel_reservation_pages}));
        // Each bool comparison adds 0 or 1, so the total is the number of FreePages calls at the
        // reservation's address. It must be exactly one: a second release would show as 2.
        size_t of_reservation = 0;
        for (const auto& c : frees) of_reservation += c.args[0] == steps.reserve_addr;
        EXPECT_EQ(of_reservation, 1u);
    }

    strings pool_sizes() {
        strings out;
        // live_pool() lists blocks in address order, so the sizes come out in the order they lie
        // in the pool.
        for (const auto& b : fw.live_pool()) out.push_back(std::to_string(b.size));
        return out;
    }
};

// ---- the failure table ----

TEST_F(firmware_entry_test, a_wrong_signature_is_refused_silently_with_the_pointer_kept) {
    // All 64 bits count: the lowest and the highest.
    for (uint64_t bit : {uint64_t(1), uint64_t(1) << 63}) {
        // Each bit is flipped on its own and then flipped back, so the second pass starts from a
        // valid signature.
        SCOPED_TRACE(bit);
        fw.system_table->Hdr.Signature ^= bit;
        // Cleared first, so the check below proves that the entry stores the pointer even when it
        // refuses the table.
        firmware_system_table = nullptr;
        EXPECT_EQ(enter(), EFI_INVALID_PARAMETER);
        EXPECT_EQ(firmware_system_table, fw.system_table);
        // Refusal means no firmware call at all, and nothing written to the console.
        EXPECT_TRUE(fw.calls().empty());
        EXPECT_EQ(fw.console_utf8(), "");
        fw.system_table->Hdr.Signature ^= bit;
    }
}

TEST_F(firmware_entry_test, no_loaded_image_protocol_returns_the_services_status) {
    // Only the next HandleProtocol fails, the loaded-image lookup, and its status is returned
    // unchanged.
    fw.fail("HandleProtocol", EFI_UNSUPPORTED);
    EXPECT_EQ(enter(), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_utf8(), error("Failed to get loaded image protocol"));
    EXPECT_TRUE(steps.calls.empty());
}

TEST_F(firmware_entry_test, load_options_without_text_give_out_of_resources) {
    // The firmware answers EFI_DEVICE_ERROR, yet the entry answers EFI_OUT_OF_RESOURCES. The
    // status returned for this failure is the entry's own, not the service's.
    fw.fail("AllocatePool", EFI_DEVICE_ERROR);  // the conversion's buffer
    EXPECT_EQ(enter(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console_utf8(), error("getting command line via LOADED_IMAGE_PROTOCOL"));
    EXPECT_TRUE(fw.live_pool().empty());
    EXPECT_TRUE(steps.calls.empty());
}

// The second pool call is the private copy of the first line applied: the
// converted one, or, for empty load options, the built-in default line, whose
// failure the empty converted line applied after it must not hide.
class option_line_failure : public firmware_entry_test, public ::testing::WithParamInterface<const char16_t*> {};

// The second AllocatePool fails: with either parameter it is the private copy of the first line to
// be applied. The converted text from the first pool call must be released too.
TEST_P(option_line_failure, releases_the_converted_text_and_returns_the_parsers_status) {
    fw.set_load_options(GetParam());
    fw.fail("AllocatePool", EFI_DEVICE_ERROR, 2);
    EXPECT_EQ(enter(), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.console_utf8(), error("Failed to parse options"));
    EXPECT_TRUE(fw.live_pool().empty());
    EXPECT_TRUE(steps.calls.empty());
}

// Tests are named by whether the parameter's first unit is the NUL of an empty line.
INSTANTIATE_TEST_SUITE_P(lines, option_line_failure, ::testing::Values(u"console=ttyAMA0", u""),
                         [](const ::testing::TestParamInfo<const char16_t*>& info) {
                             return std::string(info.param[0] ? "converted_line" : "default_line");
                         });

// The placement fails right after the reservation step, so nothing has been reserved and no
// FreePages follows. Only the converted command line stays in the pool.
TEST_F(firmware_entry_test, a_failing_placement_prints_both_messages_and_holds_nothing_new) {
    steps.placement = EFI_NOT_FOUND;
    EXPECT_EQ(enter(), EFI_NOT_FOUND);
    EXPECT_EQ(fw.console_utf8(),
              booting + error("Unable to allocate memory for uncompressed kernel.") + error("Failed to relocate kernel"));
    EXPECT_EQ(steps.calls, strings{"reserve_kernel_region"});
    EXPECT_EQ(fw.count("FreePages"), 0u);
    EXPECT_EQ(pool_sizes(), strings{"16"});  // only the converted command line, which survives
}

TEST_F(firmware_entry_test, a_failing_cpu_check_stops_the_sequence_and_releases_the_reservation) {
    // A status unlike the final step's answer of an undisturbed run, so the returned value can
    // only come from the CPU check.
    steps.cpu_check = EFI_OUT_OF_RESOURCES;  // not the final step's answer
    EXPECT_EQ(enter(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(steps.calls, (strings{"reserve_kernel_region", "check_cpu_and_record_entry_state"}));
    expect_reservation_released();
    EXPECT_EQ(fw.console_utf8(), booting);
}

// With one graphics handle the screen description is installed. When the final step fails, the
// sequence removes it and releases the reservation, while the command line and the installed
// reservation head remain as two 16-byte blocks.
TEST_F(firmware_entry_test, a_failing_final_step_releases_the_screen_description_and_the_reservation) {
    add_graphics_handles(1);
    steps.finish = EFI_LOAD_ERROR;
    EXPECT_EQ(enter(), EFI_LOAD_ERROR);
    EXPECT_EQ(steps.calls, (strings{"reserve_kernel_region", "check_cpu_and_record_entry_state",
                                    "install_framebuffer_table", "configure_graphics_output", "publish_tpm_event_log",
                                    "load_initial_ramdisk", "collect_random_seed",
                                    "finish_device_tree_and_leave_firmware", "remove_framebuffer_table"}));
    expect_reservation_released();
    EXPECT_EQ(fw.configuration_table(screen_double_guid), nullptr);
    // What survives: the command line and the installed reservation head.
    EXPECT_EQ(pool_sizes(), (strings{"16", "16"}));
    EXPECT_NE(fw.configuration_table(sim::memory_reservation_guid), nullptr);
}

TEST_F(firmware_entry_test, a_failing_reservation_head_pool_is_reported_and_the_boot_goes_on) {
    // The predicate matches only 16-byte EfiLoaderData pools. The 23-character options below turn
    // into a 24-byte line, so the reservation head is the only block of that size.
    fw.fail_when("AllocatePool", EFI_OUT_OF_RESOURCES, [](const sim::call& c) { return c.args[1] == 16 && c.args[0] == EfiLoaderData; });
    fw.set_load_options(u"a_line_of_23_characters");  // so that 16 bytes is the head alone
    // The boot goes on after the failure and ends with the final step's answer of an undisturbed
    // run. Without graphics handles there is no screen description, so the last step is the
    // removal with null.
    EXPECT_EQ(enter(), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_utf8(), booting + error("Failed to allocate memreserve entry!"));
    EXPECT_EQ(steps.calls.back(), "remove_framebuffer_table(null)");
    EXPECT_EQ(fw.configuration_table(sim::memory_reservation_guid), nullptr);
}

TEST_F(firmware_entry_test, a_failing_reservation_head_install_is_reported_and_the_record_stays) {
    // Only the install under the reservation GUID fails. The head's block is not released, so two
    // 16-byte blocks remain.
    fw.fail_when("InstallConfigurationTable", EFI_OUT_OF_RESOURCES,
                 [](const sim::call& c) { return c.guid == sim::memory_reservation_guid; });
    EXPECT_EQ(enter(), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_utf8(), booting + error("Failed to install memreserve config table!"));
    EXPECT_EQ(steps.calls.back(), "remove_framebuffer_table(null)");
    EXPECT_EQ(pool_sizes(), (strings{"16", "16"}));
}

TEST_F(firmware_entry_test, after_an_exit_attempt_nothing_is_released) {
    // The final step's double is set to attempt ExitBootServices; after that the entry may release
    // nothing, so one page range stays owned.
    steps.finish_attempts_exit = true;
    add_graphics_handles(1);
    EXPECT_EQ(enter(), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.live_pages().size(), 1u);  // the reservation, which the firmware no longer takes back
    EXPECT_EQ(steps.calls.back(), "finish_device_tree_and_leave_firmware");
    // The fixture checks that no boot service followed the attempt.
}

// ---- the main path ----

TEST_F(firmware_entry_test, the_steps_get_the_image_the_kernel_address_and_the_command_line) {
    // The sequence's own two steps among the stand-ins: the properties of a
    // firmware without SetVirtualAddressMap, and the reservation head as the
    // firmware sees it installed.
    add_graphics_handles(1);
    // The mask names every runtime service except SetVirtualAddressMap.
    add_runtime_properties(EFI_RT_SUPPORTED_ALL & ~EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP);
    steps.trace_properties = true;
    // This predicate serves as a hook: it records a step when the head is installed and returns
    // false, so the rule never fires. That puts the install in its place among the doubles' steps.
    fw.fail_when("InstallConfigurationTable", EFI_SUCCESS, [](const sim::call& c) {
        if (c.guid == sim::memory_reservation_guid) note_step("install_reservation_list_head");
        return false;  // no injected answer: the firmware's own
    });
    EXPECT_EQ(enter(), EFI_UNSUPPORTED);
    EXPECT_EQ(steps.calls, (strings{"reserve_kernel_region", "check_cpu_and_record_entry_state",
                                    "install_framebuffer_table", "configure_graphics_output", "publish_tpm_event_log",
                                    "load_initial_ramdisk", "collect_random_seed", "runtime-services properties",
                                    "install_reservation_list_head", "finish_device_tree_and_leave_firmware",
                                    "remove_framebuffer_table"}));
    EXPECT_EQ(steps.finish_image, fw.image_handle);
    EXPECT_EQ(steps.finish_loaded_image, fw.loaded_image);
    EXPECT_EQ(steps.finish_kernel_address, steps.kernel_address);
    EXPECT_EQ(steps.finish_command_line, "console=ttyAMA0");
    EXPECT_EQ(steps.initrd_image, fw.loaded_image);
    // The soft limit is the 32-bit maximum. The hard limit follows from the kernel address, as in
    // the table-driven test below.
    EXPECT_EQ(steps.initrd_soft_limit, 0xFFFFFFFFu);
    EXPECT_EQ(steps.initrd_hard_limit, initial_ramdisk_hard_limit(steps.kernel_address));
}

TEST_F(firmware_entry_test, the_reservation_head_is_sixteen_zero_bytes_installed_under_its_guid) {
    EXPECT_EQ(enter(), EFI_UNSUPPORTED);
    auto* head = static_cast<const uint8_t*>(fw.configuration_table(sim::memory_reservation_guid));
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(head, head + 16), std::vector<uint8_t>(16, 0));
    auto installs = fw.calls_of("InstallConfigurationTable");
    ASSERT_EQ(installs.size(), 1u);
    auto pools = fw.calls_of("AllocatePool");
    // The last pool call asked 16 bytes of EfiLoaderData. Its logged third value equals the only
    // install's first value, so the head installed is the last block allocated.
    EXPECT_EQ(pools.back().args, (std::vector<uint64_t>{EfiLoaderData, 16, installs[0].args[0]}));
}

TEST_F(firmware_entry_test, empty_load_options_apply_the_default_line_then_the_converted_one) {
    // Null with size 0 gives empty load options: LoadOptionsSize is 0.
    fw.set_load_options_bytes(nullptr, 0);
    EXPECT_EQ(enter(), EFI_UNSUPPORTED);
    // The converted text, then a private copy for each application of a line.
    auto pools = fw.calls_of("AllocatePool");
    ASSERT_GE(pools.size(), 3u);
    // Each of the three pool calls is 1 byte, the NUL alone: the converted empty text, then the
    // private copies of the default line and of the empty line.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pools[i].args[1], 1u) << "pool call " << i;
    EXPECT_EQ(steps.finish_command_line, "");
    EXPECT_EQ(fw.console_utf8(), booting);
}

TEST_F(firmware_entry_test, the_options_govern_the_messages_that_follow) {
    // "quiet" drops the booting line, but error messages are still printed.
    fw.set_load_options(u"quiet");
    steps.placement = EFI_NOT_FOUND;
    EXPECT_EQ(enter(), EFI_NOT_FOUND);
    EXPECT_EQ(fw.console_utf8(),
              error("Unable to allocate memory for uncompressed kernel.") + error("Failed to relocate kernel"));
}

// ---- graphics ----

TEST_F(firmware_entry_test, graphics_handles_lead_to_a_screen_description_and_the_mode_step) {
    add_graphics_handles(2);
    EXPECT_EQ(enter(), EFI_UNSUPPORTED);
    auto lookups = fw.calls_of("LocateHandle");
    // One lookup, made ByProtocol with the other three values zero, finds both handles. The step
    // is given room for two handles: 2 * sizeof(EFI_HANDLE) bytes.
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].guid, sim::guid_of<EFI_GRAPHICS_OUTPUT_PROTOCOL>);
    EXPECT_EQ(lookups[0].args, (std::vector<uint64_t>{ByProtocol, 0, 0, 0}));
    ASSERT_NE(steps.graphics_protocol, nullptr);
    EXPECT_EQ(*steps.graphics_protocol, sim::guid_of<EFI_GRAPHICS_OUTPUT_PROTOCOL>);
    EXPECT_EQ(steps.graphics_handle_bytes, 2 * sizeof(EFI_HANDLE));
}

TEST_F(firmware_entry_test, a_failing_mode_step_drops_the_screen_description_at_once) {
    add_graphics_handles(1);
    steps.graphics = EFI_NOT_FOUND;
    EXPECT_EQ(enter(), EFI_UNSUPPORTED);
    // The failing mode step is followed at once by a removal of the screen description, and later
    // by the final removal with null.
    EXPECT_EQ(steps.calls[3], "configure_graphics_output");
    EXPECT_EQ(steps.calls[4], "remove_framebuffer_table");
    EXPECT_EQ(steps.calls.back(), "remove_framebuffer_table(null)");
    EXPECT_EQ(fw.configuration_table(screen_double_guid), nullptr);
}

TEST_F(firmware_entry_test, only_a_buffer_too_small_answer_leads_to_graphics) {
    add_graphics_handles(1);
    // Any LocateHandle answer other than a buffer-too-small one skips both graphics steps, so the
    // third step is the event log. steps and the console are reset for each answer; the call log
    // keeps growing.
    for (EFI_STATUS answer : {EFI_SUCCESS, EFI_NOT_FOUND, EFI_DEVICE_ERROR}) {
        SCOPED_TRACE(testing::Message() << "LocateHandle answers 0x" << std::hex << answer);
        steps = {};
        fw.clear_console();
        fw.fail("LocateHandle", answer);
        EXPECT_EQ(enter(), EFI_UNSUPPORTED);
        ASSERT_GE(steps.calls.size(), 3u);
        EXPECT_EQ(steps.calls[2], "publish_tpm_event_log");
        EXPECT_EQ(fw.console_utf8(), booting);
    }
}

TEST_F(firmware_entry_test, no_screen_record_skips_the_mode_step) {
    add_graphics_handles(1);
    // The framebuffer step runs but reports no screen record, so the mode step is skipped.
    steps.screen_record = false;
    EXPECT_EQ(enter(), EFI_UNSUPPORTED);
    EXPECT_EQ(steps.calls[2], "install_framebuffer_table");
    EXPECT_EQ(steps.calls[3], "publish_tpm_event_log");
}

// ---- runtime-services properties ----

struct properties_case {
    const char16_t* options;
    bool table;
    uint32_t supported;
    // The no_virtual_map value that the final step should see and that should remain afterwards.
    uint8_t no_virtual_map;
};

class runtime_properties_test : public firmware_entry_test, public ::testing::WithParamInterface<properties_case> {};

TEST_P(runtime_properties_test, set_no_virtual_map_only_when_the_map_is_unsupported) {
    const properties_case& c = GetParam();
    // Options without efi=novamap leave the decision to the table alone.
    fw.set_load_options(c.options);
    if (c.table) add_runtime_properties(c.supported);
    EXPECT_EQ(enter(), EFI_UNSUPPORTED);
    EXPECT_EQ(steps.finish_no_virtual_map, c.no_virtual_map) << "as the final step, which reads it, found it";
    EXPECT_EQ(no_virtual_map, c.no_virtual_map);
}

// efi=novamap sets the flag whatever the table says, and with no table the flag stays 0. With a
// table, the expected flag follows bit 0x80 of the mask alone: 0x3FFF and 0x1B0 have it, and
// 0x3F7F and 0xFFFFFF7F do not.
INSTANTIATE_TEST_SUITE_P(cases, runtime_properties_test,
                         ::testing::Values(properties_case{u"", false, 0, 0},
                                           properties_case{u"efi=novamap", false, 0, 1},
                                           properties_case{u"", true, 0x3FFF, 0},
                                           properties_case{u"", true, 0x3F7F, 1},
                                           properties_case{u"", true, 0x1B0, 0},  // the second firmware's mask
                                           properties_case{u"", true, 0xFFFFFF7F, 1},
                                           properties_case{u"efi=novamap", true, 0x3FFF, 1}));

// ---- the initial RAM disk's limit ----

TEST(initial_ramdisk_hard_limit, ignores_the_low_22_bits_and_stays_below_4_gib) {
    // Each limit is the kernel address rounded down to 4 MiB plus 0x20000000, capped at
    // 0xFFFFFFFF. Example: 0x483FF000 rounds to 0x48000000 and gives 0x68000000. 0xE0008000 rounds
    // to 0xE0000000, and adding 0x20000000 would make 0x100000000, so the cap applies.
    struct {
        uint32_t kernel_address, limit;
    } cases[] = {
        {0x48008000, 0x68000000}, {0x48208000, 0x68000000}, {0x483FF000, 0x68000000},
        {0x48408000, 0x68400000}, {0x00008000, 0x20000000}, {0xDFC08000, 0xFFC00000},
        {0xE0008000, 0xFFFFFFFF},  // the sum would pass 4 GiB
        {0xFFE08000, 0xFFFFFFFF},
    };
    for (auto c : cases) EXPECT_EQ(initial_ramdisk_hard_limit(c.kernel_address), c.limit) << std::hex << c.kernel_address;
}

// ---- configuration-table lookup ----

TEST_F(firmware_entry_test, the_first_of_two_tables_with_one_guid_is_found) {
    // Static, so the table addresses are stable and distinct for the comparison.
    static int first, second;
    constexpr EFI_GUID guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    constexpr EFI_GUID near = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 12}};
    // A GUID that differs only in its last byte comes first, so the lookup must compare all 16
    // bytes to pass over it.
    fw.add_configuration_table(near, &second);
    fw.add_configuration_table(guid, &first);
    fw.add_configuration_table(guid, &second);
    // With two tables under one GUID, the earlier one is returned.
    EXPECT_EQ(find_configuration_table(guid), &first);
    EXPECT_EQ(find_configuration_table({1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 13}}), nullptr);
}

TEST_F(firmware_entry_test, the_first_and_the_last_table_of_the_list_are_found) {
    static int first, middle, last;
    constexpr EFI_GUID first_guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 21}};
    constexpr EFI_GUID middle_guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 22}};
    constexpr EFI_GUID last_guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 23}};
    fw.add_configuration_table(first_guid, &first);
    fw.add_configuration_table(middle_guid, &middle);
    fw.add_configuration_table(last_guid, &last);
    struct {
        EFI_GUID guid;
        void* table;
    } const cases[] = {{first_guid, &first}, {last_guid, &last}};
    // The first and the last entries are checked, so the lookup is shown to cover both ends of the
    // list.
    for (const auto& c : cases) EXPECT_EQ(find_configuration_table(c.guid), c.table) << sim::guid_text(c.guid);
}

}  // namespace
