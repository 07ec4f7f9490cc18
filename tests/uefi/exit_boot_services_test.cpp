// The last stretch of the UEFI road on the simulated firmware: the runtime
// map, the kernel tree, the final memory map written into it, the exit with
// its one retry, the runtime virtual map and the hand-off; and what each
// failure releases. The fixture's misuse check holds every test to "no boot
// service once an exit was attempted".
#include <libfdt.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "command_line_options.hpp"
#include "device_tree.hpp"
#include "device_tree_builder.hpp"
#include "exit_boot_services.hpp"
#include "firmware/sim_poisoning.hpp"
#include "firmware_test.hpp"
#include "option_flags.hpp"
#include "page_allocation.hpp"
#include "road_doubles.hpp"
#include "runtime_map.hpp"

namespace {

// MiB in bytes, used to write the example's physical addresses and the packed virtual addresses as
// whole MiB. For example, 2558 * mib is 0x9FE00000.
constexpr uint64_t mib = 1 << 20;
// Passed into the stretch and expected back unchanged in the caught hand-off.
constexpr uint32_t kernel_address = 0x50008000;
// Every runtime region here carries this pair. The tests tell runtime descriptors apart only by
// the EFI_MEMORY_RUNTIME bit.
constexpr uint64_t runtime = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;

const std::string stub = "EFI stub: ";
// Console output of a run that is given no DTB file and finds no configuration-table tree. A run
// that succeeds prints exactly this.
const std::string before_exit = stub + "Generating empty DTB\r\n" + stub + "Exiting boot services...\r\n";
const std::string update_failed = stub + "ERROR: Failed to update FDT and exit boot services\r\n";
const std::string exit_failed = stub + "ERROR: Exit boot services failed.\r\n";

// The runtime regions of the example, with other regions between them.
const std::vector<sim::region> example_map = {
    {EfiBootServicesData, 0x40000000, 0x4000},
    {EfiConventionalMemory, 0x44000000, (sim::memory_end - 0x44000000) / 4096},
    {EfiRuntimeServicesCode, 2558 * mib, 512, runtime},
    {EfiReservedMemoryType, 2559 * mib, 1},
    {EfiRuntimeServicesData, 2559 * mib + 0x1000, 3, runtime},
    {EfiRuntimeServicesData, 2560 * mib, 1, runtime},
    {EfiMemoryMappedIO, 2562 * mib, 16},
    {EfiMemoryMappedIO, 2564 * mib, 1024, runtime | EFI_MEMORY_UC},
};
// Expected virtual starts of the example's four runtime regions, in map order. Region 1 starts 2
// MiB-aligned and spans 2 MiB, so it goes at the 512 MiB base, and the base moves to 514 MiB.
// Region 2 keeps its 0x1000 offset inside its 64 KiB block. Region 3 lands 64 KiB further on.
// Region 4 spans 4 MiB from an aligned start, so the base rounds up to 516 MiB.
const uint64_t example_virtual[] = {512 * mib, 514 * mib + 0x1000, 514 * mib + 0x10000, 516 * mib};

// The fields of one descriptor that the tests compare; NumberOfPages is not kept.
struct descriptor_view {
    uint32_t type;
    uint64_t physical, virtual_start, attribute;
};

// Steps by the map's own desc_size rather than by sizeof(EFI_MEMORY_DESCRIPTOR), so maps with a
// 40- or 48-byte stride both read correctly. memcpy copies only the leading descriptor fields of
// each slot and never reads it in place.
std::vector<descriptor_view> descriptors(const uint8_t* at, uint32_t size, uint32_t desc_size) {
    std::vector<descriptor_view> out;
    for (uint32_t o = 0; o < size; o += desc_size) {
        EFI_MEMORY_DESCRIPTOR d;
        std::memcpy(&d, at + o, sizeof d);
        out.push_back({d.Type, d.PhysicalStart, d.VirtualStart, d.Attribute});
    }
    return out;
}

// Each test starts from default option flags, cleared road doubles and guard entry, and the
// eight-region example map on the simulated firmware.
class exit_boot_services : public firmware_test {
protected:
    void SetUp() override {
        firmware_test::SetUp();
        option_flags{}.install();
        // road collects the doubles' call log and hooks, which tests read afterwards. Resetting it
        // keeps one test's log out of the next.
        road = {};
        guard_entry = {};
        fw.set_memory_map(example_map);
    }
    void TearDown() override {
        // This runs after every fixture test, failures included. Reaching guard_entry at run time
        // counts as a test failure.
        EXPECT_FALSE(guard_entry.at_run_time);
        firmware_test::TearDown();
    }

    // Runs the stretch; the hand-off, if reached, is caught.
    std::optional<handoff_reached> finish(char* line = nullptr) {
        // The parameter is a non-const char*, so a string literal cannot be passed. A static array
        // also stays alive across calls.
        static char default_line[] = "console=ttyAMA0";
        try {
            // status is written only when the call returns. When the hand-off throws instead,
            // status keeps its initial EFI_SUCCESS.
            status = finish_device_tree_and_leave_firmware(fw.image_handle, fw.loaded_image, kernel_address,
                                                           line ? line : default_line);
        } catch (const handoff_reached& h) {
            return h;
        }
        return std::nullopt;
    }

    memory_map_snapshot* boot_map() {
        // Returns nullptr when no table under this GUID is installed, which the failure tests rely
        // on.
        return static_cast<memory_map_snapshot*>(fw.configuration_table(sim::boot_memory_map_guid));
    }

    std::vector<descriptor_view> kernel_map() {
        memory_map_snapshot* s = boot_map();
        // The descriptors start at snapshot_descriptors(s) and run for map_size bytes, spaced by
        // the snapshot's own desc_size.
        return descriptors(snapshot_descriptors(s), s->map_size, s->desc_size);
    }

    // Reads a /chosen property as a big-endian integer of whatever length it has, so 4- and 8-byte
    // cells both work. If the property is missing, libfdt sets length negative, the loop does not
    // run, and 0 comes back.
    uint64_t chosen(const void* tree, const char* name) {
        int length = 0;
        const auto* v = static_cast<const uint8_t*>(fdt_getprop(tree, fdt_path_offset(tree, "/chosen"), name, &length));
        uint64_t value = 0;
        for (int i = 0; i < length; ++i) value = value << 8 | v[i];
        return value;
    }

    std::vector<std::string> pool_types() {
        std::vector<std::string> out;
        // Types of the still-allocated pool blocks, as decimal strings, in the order
        // fw.live_pool() lists them.
        for (const auto& b : fw.live_pool()) out.push_back(std::to_string(b.type));
        return out;
    }

    EFI_STATUS status = EFI_SUCCESS;
};

TEST_F(exit_boot_services, the_kernel_tree_gets_the_final_memory_map_and_the_boot_core_gets_the_packed_tree) {
    auto h = finish();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kernel_address, kernel_address);
    // The size handed on is the tree's packed total size, which stays under 64 KiB here.
    EXPECT_EQ(h->tree_size, fdt_totalsize(h->tree)) << "the packed size, not 2 MiB";
    EXPECT_LT(h->tree_size, 0x10000u);
    EXPECT_TRUE(h->guard_entry_as_linked);
    EXPECT_EQ(fw.console_utf8(), before_exit);
    EXPECT_TRUE(fw.exited);
    EXPECT_EQ(fw.count("ExitBootServices"), 1u);

    memory_map_snapshot* map = boot_map();
    ASSERT_NE(map, nullptr);
    // The key given to the exit must be the one the installed snapshot was read with.
    EXPECT_EQ(fw.calls_of("ExitBootServices")[0].args[1], map->map_key);
    // The start property holds the address of the descriptors inside the installed snapshot, not
    // the snapshot header.
    EXPECT_EQ(chosen(h->tree, "quarn,uefi-mmap-start"), uintptr_t(snapshot_descriptors(map)));
    EXPECT_EQ(chosen(h->tree, "quarn,uefi-mmap-size"), map->map_size);
    EXPECT_EQ(chosen(h->tree, "quarn,uefi-mmap-desc-size"), 48u);
    EXPECT_EQ(chosen(h->tree, "quarn,uefi-mmap-desc-ver"), 1u);
    // One 48-byte descriptor per firmware region, with no slack left in map_size.
    EXPECT_EQ(map->map_size, fw.memory_map().size() * 48);

    // CPU state recorded after the virtual map, directly before the hand-off.
    EXPECT_EQ(road.calls.back(), "record_handoff_cpu_state");
    EXPECT_EQ(road.virtual_maps_at_handoff_record, 1u);
    // What stays for the kernel: the runtime map and the boot memory map, the tree's 2 MiB.
    EXPECT_EQ(pool_types(), (std::vector<std::string>{std::to_string(EfiLoaderData), std::to_string(EfiACPIReclaimMemory)}));
    ASSERT_EQ(fw.live_pages().size(), 1u);
    // 512 pages of 4 KiB are the 2 MiB allocated for the kernel tree; only its packed part is
    // handed on.
    EXPECT_EQ(fw.live_pages()[0].pages, 512u);
}

TEST_F(exit_boot_services, runtime_regions_get_the_packed_virtual_addresses_in_both_maps) {
    auto h = finish();
    ASSERT_TRUE(h);
    auto svam = fw.calls_of("Runtime.SetVirtualAddressMap");
    ASSERT_EQ(svam.size(), 1u);
    // 4 * 48 = 192 bytes: only the four runtime regions of the example's eight go to the firmware,
    // with descriptor size 48 and version 1.
    EXPECT_EQ(svam[0].args[0], 4 * 48u);
    EXPECT_EQ(svam[0].args[1], 48u);
    EXPECT_EQ(svam[0].args[2], 1u);
    auto handed = descriptors(fw.virtual_maps[0].data(), uint32_t(fw.virtual_maps[0].size()), 48);
    ASSERT_EQ(handed.size(), 4u);
    size_t r = 0;
    // r pairs the kernel map's runtime descriptors with the handed map in order, so the runtime
    // map must keep the firmware map's order. Non-runtime descriptors keep VirtualStart 0.
    for (const auto& d : kernel_map()) {
        if (!(d.attribute & EFI_MEMORY_RUNTIME)) {
            EXPECT_EQ(d.virtual_start, 0u);
            continue;
        }
        ASSERT_LT(r, 4u);
        EXPECT_EQ(d.virtual_start, example_virtual[r]) << std::hex << d.physical;
        EXPECT_EQ(handed[r].physical, d.physical);
        EXPECT_EQ(handed[r].virtual_start, d.virtual_start);  // the two maps agree
        ++r;
    }
    EXPECT_EQ(r, 4u);
}

TEST_F(exit_boot_services, without_a_virtual_map_runtime_regions_keep_their_physical_addresses) {
    no_virtual_map = 1;
    auto h = finish();
    ASSERT_TRUE(h);
    EXPECT_EQ(fw.count("Runtime.SetVirtualAddressMap"), 0u);
    // With the option set, no runtime map is built, and its pool block is never allocated.
    EXPECT_EQ(fw.count("AllocatePool"), 1u) << "only the boot memory map: no runtime-map buffer";
    for (const auto& d : kernel_map())
        if (d.attribute & EFI_MEMORY_RUNTIME) EXPECT_EQ(d.virtual_start, d.physical);
}

TEST_F(exit_boot_services, a_failing_virtual_map_marks_the_runtime_regions_unmapped_and_the_boot_goes_on) {
    fw.fail("Runtime.SetVirtualAddressMap", EFI_UNSUPPORTED);
    auto h = finish();
    ASSERT_TRUE(h);
    EXPECT_EQ(fw.console_utf8(), before_exit);
    // The failure prints nothing. Runtime descriptors carry all ones as VirtualStart, while the
    // others stay 0.
    for (const auto& d : kernel_map())
        EXPECT_EQ(d.virtual_start, (d.attribute & EFI_MEMORY_RUNTIME) ? ~uint64_t(0) : 0u);
}

TEST_F(exit_boot_services, a_changed_map_is_read_again_into_the_same_block_and_the_second_answer_is_final) {
    // The map changes between its last read and the first exit, which the
    // firmware then refuses for the stale key: one more runtime region.
    fw.fail_when("ExitBootServices", EFI_SUCCESS, [this](const sim::call&) {
        // The count already includes the call being made, as the first call's
        // EFI_INVALID_PARAMETER shows. So the map grows only once, just before the first exit.
        if (fw.count("ExitBootServices") == 1) {
            auto grown = fw.memory_map();
            grown.push_back({EfiRuntimeServicesData, 2600 * mib, 1, runtime});
            fw.set_memory_map(grown);
        }
        return false;  // no injected answer: the firmware's own
    });
    auto h = finish();
    ASSERT_TRUE(h);
    EXPECT_EQ(fw.count("ExitBootServices"), 2u);
    EXPECT_EQ(fw.calls_of("ExitBootServices")[0].status, EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fw.exited);
    // Two pool blocks in total: the refill reuses the snapshot's block rather than allocating a
    // new one.
    EXPECT_EQ(fw.count("AllocatePool"), 2u) << "the runtime map and one snapshot, refilled";
    memory_map_snapshot* map = boot_map();
    EXPECT_EQ(chosen(h->tree, "quarn,uefi-mmap-start"), uintptr_t(snapshot_descriptors(map)));
    // The retry uses the key from the refill, the same snapshot whose descriptor address the tree
    // names.
    EXPECT_EQ(fw.calls_of("ExitBootServices")[1].args[1], map->map_key);
    // The tree and the runtime map describe the map as read again.
    EXPECT_EQ(map->map_size, fw.memory_map().size() * 48);
    EXPECT_EQ(chosen(h->tree, "quarn,uefi-mmap-size"), map->map_size);
    auto final_map = kernel_map();
    auto added = std::find_if(final_map.begin(), final_map.end(),
                              [](const descriptor_view& d) { return d.physical == 2600 * mib; });
    ASSERT_NE(added, final_map.end());
    // 520 MiB is where the base stands after the example's four regions. The fourth spans 4 MiB
    // from 516 MiB.
    EXPECT_EQ(added->virtual_start, 520 * mib);
    // Rebuilt from 512 MiB with the count restarted: five descriptors, not nine.
    EXPECT_EQ(fw.calls_of("Runtime.SetVirtualAddressMap")[0].args[0], 5 * 48u);
    auto handed = descriptors(fw.virtual_maps[0].data(), uint32_t(fw.virtual_maps[0].size()), 48);
    // Rebuilding from the start leaves the first region's address as it was on the first pass.
    EXPECT_EQ(handed[0].virtual_start, example_virtual[0]);
    EXPECT_EQ(handed[4].physical, 2600 * mib);
    EXPECT_EQ(handed[4].virtual_start, 520 * mib);
}

// After the first ExitBootServices only GetMemoryMap and ExitBootServices
// may be called: the failure returns with everything still allocated.
class after_an_exit_attempt : public exit_boot_services {
protected:
    // Once the exit has been tried, nothing may be released. The runtime map and snapshot stay in
    // pool, the tree's pages stay allocated, and the snapshot stays installed.
    void expect_failure_holding_everything() {
        EXPECT_FALSE(finish());
        EXPECT_EQ(status, EFI_LOAD_ERROR);
        EXPECT_TRUE(fw.exit_attempted);
        EXPECT_EQ(fw.console_utf8(), before_exit);
        EXPECT_EQ(fw.count("FreePool") + fw.count("FreePages"), 0u);
        EXPECT_NE(boot_map(), nullptr);
        EXPECT_EQ(fw.live_pool().size(), 2u);
        EXPECT_EQ(fw.live_pages().size(), 1u);
    }
};

TEST_F(after_an_exit_attempt, a_second_failure_of_the_exit_is_final) {
    fw.fail_always("ExitBootServices", EFI_INVALID_PARAMETER);
    expect_failure_holding_everything();
    // Two calls: the refused first one and a single retry, whose refusal ends the stretch.
    EXPECT_EQ(fw.count("ExitBootServices"), 2u);
}

TEST_F(after_an_exit_attempt, a_failing_refill_is_final) {
    fw.fail("ExitBootServices", EFI_INVALID_PARAMETER);
    fw.fail("GetMemoryMap", EFI_DEVICE_ERROR, 4);  // runtime map, snapshot sizing and fill, refill
    expect_failure_holding_everything();
    // The fourth GetMemoryMap is the refill after the first refusal, so the exit is never called a
    // second time.
    EXPECT_EQ(fw.count("ExitBootServices"), 1u);
}

TEST_F(after_an_exit_attempt, an_exit_failing_otherwise_is_not_retried) {
    // Only EFI_INVALID_PARAMETER leads to a refill and retry; any other answer ends the stretch at
    // once.
    fw.fail("ExitBootServices", EFI_DEVICE_ERROR);
    expect_failure_holding_everything();
    EXPECT_EQ(fw.count("ExitBootServices"), 1u);
}

TEST_F(after_an_exit_attempt, a_failing_second_callback_is_final) {
    // The lambda captures nothing, so it converts to a function pointer. A static counter is
    // reachable without a capture and must be reset by hand, because it outlives the test.
    static unsigned callbacks;
    callbacks = 0;
    auto second_fails = [](memory_map_snapshot*, exit_context*) -> EFI_STATUS {
        // The first call, before the first exit, succeeds. The second, after the refill, aborts.
        return ++callbacks == 2 ? EFI_ABORTED : EFI_SUCCESS;
    };
    fw.fail("ExitBootServices", EFI_INVALID_PARAMETER);
    exit_context context = {};
    // The callback's status comes back as is, and the snapshot stays installed and allocated.
    EXPECT_EQ(leave_boot_services(fw.image_handle, &context, second_fails), EFI_ABORTED);
    EXPECT_EQ(callbacks, 2u);
    EXPECT_EQ(fw.count("ExitBootServices"), 1u);
    EXPECT_EQ(fw.count("FreePool"), 0u);
    EXPECT_NE(boot_map(), nullptr);
}

// ---- failures before the exit: what each releases ----

TEST_F(exit_boot_services, no_runtime_map_buffer_fails_first_holding_nothing) {
    struct {
        const char* service;
        unsigned nth;
        EFI_STATUS answer, returned;
    } const cases[] = {
        {"GetMemoryMap", 1, EFI_SUCCESS, EFI_LOAD_ERROR},  // the sizing call did not ask for room
        {"AllocatePool", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        fw.clear_console();
        fw.fail(c.service, c.answer, c.nth);
        EXPECT_FALSE(finish());
        EXPECT_EQ(status, c.returned);
        EXPECT_EQ(fw.console_utf8(), stub + "ERROR: Unable to retrieve UEFI memory map.\r\n" + update_failed);
        EXPECT_TRUE(fw.live_pool().empty());
        // Both failures come before the kernel tree's allocation, so no pages are ever asked for.
        EXPECT_EQ(fw.count("AllocatePages"), 0u);
    }
}

TEST_F(exit_boot_services, a_kernel_tree_that_is_not_built_releases_the_file_tree_and_the_runtime_map) {
    device_tree_builder b;
    road.dtb_file = b.finish();
    // Only the 512-page (2 MiB) kernel-tree allocation fails; other page allocations are answered
    // normally.
    fw.fail_when("AllocatePages", EFI_OUT_OF_RESOURCES, [](const sim::call& c) { return c.args[2] == 512; });
    EXPECT_FALSE(finish());
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_utf8(), stub + "Using DTB from command line\r\n" + stub + "Exiting boot services...\r\n" + stub +
                                     "ERROR: Unable to allocate memory for new device tree.\r\n" + update_failed);
    // Both the file tree supplied through road.dtb_file and the runtime map's buffer are released.
    EXPECT_TRUE(fw.live_pool().empty());
    EXPECT_TRUE(fw.live_pages().empty());
}

TEST_F(exit_boot_services, a_failing_final_snapshot_releases_the_kernel_tree_too) {
    // EfiACPIReclaimMemory is the pool type of the boot memory map snapshot, so only that
    // allocation fails.
    fw.fail_when("AllocatePool", EFI_OUT_OF_RESOURCES, [](const sim::call& c) { return c.args[0] == EfiACPIReclaimMemory; });
    device_tree_builder b;
    road.dtb_file = b.finish();
    EXPECT_FALSE(finish());
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    // Only the tail is checked; the messages before it depend on the source of the tree.
    EXPECT_TRUE(fw.console_utf8().ends_with(exit_failed + update_failed));
    EXPECT_EQ(fw.count("ExitBootServices"), 0u);
    EXPECT_TRUE(fw.live_pool().empty());
    EXPECT_TRUE(fw.live_pages().empty());
    EXPECT_EQ(boot_map(), nullptr);
}

TEST_F(exit_boot_services, a_failure_with_the_firmwares_tree_releases_nothing_of_it) {
    device_tree_builder b;
    b.property("model", text("the firmware's"));
    const bytes source = b.finish();
    // Firmware memory is outside the simulated pool and page allocations, so the tree never shows
    // up in the live lists.
    auto* tree = static_cast<uint8_t*>(fw.firmware_memory(source.size()));
    std::memcpy(tree, source.data(), source.size());
    fw.add_configuration_table(sim::device_tree_guid, tree);
    // Half-open range: an address equal to the tree's end lies outside it.
    const auto inside_the_tree = [&](uint64_t address) {
        return address >= uintptr_t(tree) && address < uintptr_t(tree) + source.size();
    };
    struct {
        const char* what;
        const char* service;
        unsigned nth;
        std::string messages;
    } const cases[] = {
        {"no kernel tree", "AllocatePages", 1, stub + "ERROR: Unable to allocate memory for new device tree.\r\n"},
        {"no final snapshot", "AllocatePool", 2, exit_failed},  // the second: after the runtime map's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fw.clear_console();
        fw.fail(c.service, EFI_OUT_OF_RESOURCES, c.nth);
        EXPECT_FALSE(finish());
        EXPECT_EQ(status, EFI_LOAD_ERROR);
        EXPECT_EQ(fw.console_utf8(), stub + "Using DTB from configuration table\r\n" + stub +
                                         "Exiting boot services...\r\n" + c.messages + update_failed);
        // No release call may name an address inside the firmware's tree. The tree's bytes must
        // also be unchanged afterwards.
        for (const char* release : {"FreePages", "FreePool"})
            for (const auto& call : fw.calls_of(release)) EXPECT_FALSE(inside_the_tree(call.args[0])) << release;
        EXPECT_EQ(std::memcmp(tree, source.data(), source.size()), 0);
        EXPECT_TRUE(fw.live_pool().empty());
        EXPECT_TRUE(fw.live_pages().empty());
    }
}

TEST_F(exit_boot_services, a_callback_failing_before_the_exit_leaves_no_boot_memory_map) {
    exit_context context = {};
    auto failing = [](memory_map_snapshot*, exit_context*) -> EFI_STATUS { return EFI_LOAD_ERROR; };
    EXPECT_EQ(leave_boot_services(fw.image_handle, &context, failing), EFI_LOAD_ERROR);
    EXPECT_EQ(boot_map(), nullptr);
    EXPECT_TRUE(fw.live_pool().empty());
    EXPECT_EQ(fw.count("ExitBootServices"), 0u);
    // A callback failure before any exit leaves the attempted flag clear, so later cleanup may
    // still use boot services.
    EXPECT_FALSE(exit_boot_services_attempted);
}

TEST_F(exit_boot_services, the_callback_needs_chosen_with_its_placeholders_at_their_lengths) {
    std::vector<uint8_t> tree(4096);
    ASSERT_EQ(fdt_create_empty_tree(tree.data(), 4096), 0);
    memory_map_snapshot* map = nullptr;
    // The snapshot is allocated but not installed, so the test frees it itself at the end.
    ASSERT_EQ(snapshot_memory_map(&map, false), EFI_SUCCESS);
    no_virtual_map = 1;
    exit_context context = {nullptr, nullptr, 0, tree.data(), 0, true};
    // The tree has no /chosen node at all.
    EXPECT_EQ(patch_chosen_memory_map(map, &context), EFI_LOAD_ERROR);  // no "/chosen"
    int chosen = fdt_add_subnode(tree.data(), 0, "chosen");
    const uint8_t eight[8] = {}, four[4] = {};
    ASSERT_EQ(fdt_setprop(tree.data(), chosen, "quarn,uefi-mmap-start", eight, 8), 0);
    ASSERT_EQ(fdt_setprop(tree.data(), chosen, "quarn,uefi-mmap-size", eight, 8), 0);  // not 4 bytes
    ASSERT_EQ(fdt_setprop(tree.data(), chosen, "quarn,uefi-mmap-desc-size", four, 4), 0);
    ASSERT_EQ(fdt_setprop(tree.data(), chosen, "quarn,uefi-mmap-desc-ver", four, 4), 0);
    // All four properties are present, but the size is 8 bytes. The lengths are checked, not just
    // the presence.
    EXPECT_EQ(patch_chosen_memory_map(map, &context), EFI_LOAD_ERROR);
    // Replacing the property's value shrinks it to 4 bytes in place.
    ASSERT_EQ(fdt_setprop(tree.data(), chosen, "quarn,uefi-mmap-size", four, 4), 0);
    EXPECT_EQ(patch_chosen_memory_map(map, &context), EFI_SUCCESS);
    // On success, the context records the snapshot the tree now describes.
    EXPECT_EQ(context.memory_map, map);
    EXPECT_EQ(bs().FreePool(map), EFI_SUCCESS);
}

// ---- the runtime map's buffer, sized before the final map ----

TEST_F(exit_boot_services, more_runtime_regions_than_the_buffer_holds_are_not_copied_past_it) {
    // While the tree is built, the firmware's map grows by many runtime
    // regions: the buffer holds 8 descriptors, the final map has 24 runtime ones.
    road.while_loading = [] {
        // This runs while the tree is built, after the runtime buffer was sized for the example's
        // eight descriptors. The 20 added runtime regions plus the four existing ones make 24.
        std::vector<sim::region> grown = sim::active().memory_map();
        for (uint64_t i = 0; i < 20; ++i)
            grown.push_back({EfiRuntimeServicesData, 0x1'0000'0000 + i * 0x10000, 1, runtime});
        sim::active().set_memory_map(grown);
    };
    auto h = finish();
    ASSERT_TRUE(h);
    auto buffers = fw.calls_of("AllocatePool");
    // The first AllocatePool is the runtime map's buffer. Its capacity is 8 * 48 = 384 bytes, and
    // its address is taken from the call's third argument.
    uint64_t buffer = buffers[0].args[2], capacity = buffers[0].args[1];
    EXPECT_EQ(capacity, example_map.size() * 48);
    // The pool leaves a gap after each block, zero as mapped: still zero.
    EXPECT_EQ(sim::untouchable_bytes(buffer + capacity, 8), std::vector<uint8_t>(8, 0));
    // An incomplete map is not handed to the firmware: the regions count as unmapped.
    EXPECT_EQ(fw.count("Runtime.SetVirtualAddressMap"), 0u);
    for (const auto& d : kernel_map())
        if (d.attribute & EFI_MEMORY_RUNTIME) EXPECT_EQ(d.virtual_start, ~uint64_t(0));
}

TEST_F(exit_boot_services, the_runtime_map_is_spaced_and_described_by_the_final_maps_descriptor_size) {
    // The buffer was sized with 48-byte descriptors. The final map reports 40, which the runtime
    // map must then use for both spacing and size: 4 * 40 = 160.
    road.while_loading = [] { sim::active().descriptor_size = 40; };  // was 48 when the buffer was sized
    auto h = finish();
    ASSERT_TRUE(h);
    auto svam = fw.calls_of("Runtime.SetVirtualAddressMap");
    ASSERT_EQ(svam.size(), 1u);
    EXPECT_EQ(svam[0].args[0], 4 * 40u);
    EXPECT_EQ(svam[0].args[1], 40u);
    auto handed = descriptors(fw.virtual_maps[0].data(), uint32_t(fw.virtual_maps[0].size()), 40);
    for (size_t r = 0; r < 4; ++r) EXPECT_EQ(handed[r].virtual_start, example_virtual[r]);
}

TEST_F(exit_boot_services, pci_bus_masters_are_stopped_only_when_asked_before_the_final_map) {
    ASSERT_TRUE(finish());
    // quiesce_pci_dma is left at its default here, and no stop appears in the doubles' log.
    EXPECT_EQ(std::count(road.calls.begin(), road.calls.end(), "stop_pci_bus_masters"), 0);
}

TEST_F(exit_boot_services, pci_bus_masters_are_stopped_when_asked) {
    quiesce_pci_dma = 1;
    ASSERT_TRUE(finish());
    auto at = std::find(road.calls.begin(), road.calls.end(), "stop_pci_bus_masters");
    ASSERT_NE(at, road.calls.end());
    // In the doubles' log, the stop is followed directly by the recording of the CPU state.
    EXPECT_EQ(*(at + 1), "record_handoff_cpu_state");
    // The five firmware calls that follow the stop.
    std::vector<std::string> after = fw.call_names();
    // firmware_calls_at_pci_stop is the firmware call count at the moment of the stop, so the list
    // is cut there. The order is: size, allocate, install, fill, exit. The key passed to the exit
    // comes from the fill after the table was installed.
    after.erase(after.begin(), after.begin() + road.firmware_calls_at_pci_stop);
    after.resize(5);
    EXPECT_EQ(after, (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "InstallConfigurationTable",
                                               "GetMemoryMap", "ExitBootServices"}))
        << "the final memory map is read after the stop";
}

// ---- the runtime map itself ----

// A map of 48-byte descriptors, as the firmware measured here reports them.
std::vector<uint8_t> laid_out(const std::vector<sim::region>& regions) {
    // The vector starts zeroed, so each 48-byte slot's bytes past the descriptor stay 0, and every
    // VirtualStart starts at 0.
    std::vector<uint8_t> map(regions.size() * 48);
    for (size_t i = 0; i < regions.size(); ++i) {
        const auto& r = regions[i];
        // Fields in declaration order: Type, PhysicalStart, VirtualStart, NumberOfPages,
        // Attribute.
        EFI_MEMORY_DESCRIPTOR d{r.type, r.start, 0, r.pages, r.attribute};
        std::memcpy(map.data() + i * 48, &d, sizeof d);
    }
    return map;
}

TEST(runtime_map, the_examples_virtual_addresses_and_the_base_afterwards) {
    std::vector<uint8_t> map = laid_out(example_map), copies(map.size());
    uint32_t at = uint32_t(map.size());
    // no_virtual_map is a global, and a plain TEST has no fixture to reset it, so it is saved and
    // restored by hand.
    uint8_t saved = no_virtual_map;
    no_virtual_map = 0;
    uint32_t count = 0;
    // The call returns true when every runtime descriptor fit in copies. It writes the virtual
    // starts into the map itself and copies the runtime descriptors out, counting them.
    EXPECT_TRUE(build_runtime_map(map.data(), at, 48, copies.data(), uint32_t(copies.size()), &count));
    EXPECT_EQ(count, 4u);
    auto copied = descriptors(copies.data(), count * 48, 48);
    for (size_t r = 0; r < 4; ++r) EXPECT_EQ(copied[r].virtual_start, example_virtual[r]);
    // With room for two: the first two copied, the rest still given addresses.
    EXPECT_FALSE(build_runtime_map(map.data(), at, 48, copies.data(), 2 * 48, &count));
    EXPECT_EQ(count, 2u);
    // The map's last descriptor is the runtime MMIO region at 2564 MiB. It still receives 516 MiB,
    // though its copy did not fit.
    EXPECT_EQ(descriptors(map.data(), at, 48).back().virtual_start, example_virtual[3]);
    no_virtual_map = saved;
}

TEST(runtime_map, every_runtime_region_is_marked_unmapped_from_the_first_to_the_last) {
    const sim::region runtime_region = {EfiRuntimeServicesData, 2560 * mib, 1, runtime};
    const sim::region other = {EfiConventionalMemory, 0x44000000, 0x100};
    const std::vector<sim::region> maps[] = {{runtime_region, other, other}, {other, other, runtime_region}};
    for (const auto& regions : maps) {
        // The pointer difference gives the row's index for the trace.
        SCOPED_TRACE(&regions - maps);
        std::vector<uint8_t> map = laid_out(regions);
        // The two rows put the runtime region first and last, so both ends of the walk are
        // covered.
        mark_runtime_regions_unmapped(map.data(), uint32_t(map.size()), 48);
        for (const auto& d : descriptors(map.data(), uint32_t(map.size()), 48))
            EXPECT_EQ(d.virtual_start, (d.attribute & EFI_MEMORY_RUNTIME) ? ~uint64_t(0) : 0u) << std::hex << d.physical;
    }
}

// Each region's virtual range must start past the previous one's: the base
// moves by the whole span from the 64 KiB below the start, and only a
// 2 MiB-aligned start of 2 MiB or more takes 2 MiB alignment. The last
// region of each row shows where the base stood before it.
TEST(runtime_map, regions_are_packed_without_overlap) {
    // Case 2: the region at 2556 MiB goes at 512 MiB, and the base moves to 512 MiB + 64 KiB. The
    // 2 MiB region at 2558 MiB + 64 KiB is not 2 MiB-aligned, so it goes right there, and the base
    // moves to 514 MiB + 64 KiB. Case 3 has the same first step. Its aligned 2 MiB region rounds
    // the base up to 514 MiB, which leaves 516 MiB for the next.
    struct {
        const char* what;
        std::vector<sim::region> regions;
        std::vector<uint64_t> virtual_starts;
    } const cases[] = {
        {"the example's base afterwards is 520 MiB",
         {{EfiRuntimeServicesCode, 2558 * mib, 512, runtime}, {EfiRuntimeServicesData, 2559 * mib + 0x1000, 3, runtime},
          {EfiRuntimeServicesData, 2560 * mib, 1, runtime}, {EfiMemoryMappedIO, 2564 * mib, 1024, runtime},
          {EfiRuntimeServicesData, 2600 * mib, 1, runtime}},
         {512 * mib, 514 * mib + 0x1000, 514 * mib + 0x10000, 516 * mib, 520 * mib}},
        {"a region of 2 MiB whose start is not 2 MiB-aligned takes 64 KiB alignment",
         {{EfiRuntimeServicesData, 2556 * mib, 1, runtime}, {EfiRuntimeServicesCode, 2558 * mib + 0x10000, 512, runtime},
          {EfiRuntimeServicesData, 2564 * mib, 1, runtime}},
         {512 * mib, 512 * mib + 0x10000, 514 * mib + 0x10000}},
        {"a 2 MiB-aligned region of exactly 2 MiB reached at an unaligned base takes 2 MiB alignment",
         {{EfiRuntimeServicesData, 2556 * mib, 1, runtime}, {EfiRuntimeServicesCode, 2558 * mib, 512, runtime},
          {EfiRuntimeServicesData, 2562 * mib, 1, runtime}},
         {512 * mib, 514 * mib, 516 * mib}},
        {"a region crossing a 64 KiB boundary from an unaligned start spans both 64 KiB blocks",
         {{EfiRuntimeServicesData, 2560 * mib + 0xF000, 2, runtime}, {EfiRuntimeServicesData, 2562 * mib, 1, runtime}},
         {512 * mib + 0xF000, 512 * mib + 0x20000}},
    };
    uint8_t saved = no_virtual_map;
    no_virtual_map = 0;
    // Case 4: two pages from 0xF000 end at 0x11000, inside the second 64 KiB block. The region
    // keeps its 0xF000 offset at 512 MiB. The base moves by two blocks, to 512 MiB + 0x20000.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> map = laid_out(c.regions), copies(map.size());
        uint32_t count = 0;
        EXPECT_TRUE(build_runtime_map(map.data(), uint32_t(map.size()), 48, copies.data(), uint32_t(copies.size()), &count));
        ASSERT_EQ(count, c.virtual_starts.size());
        auto in_map = descriptors(map.data(), uint32_t(map.size()), 48);
        auto copied = descriptors(copies.data(), count * 48, 48);
        for (size_t r = 0; r < count; ++r) {
            // Each row is checked in both places: the addresses written into the map and those in
            // the copies handed to the firmware.
            EXPECT_EQ(in_map[r].virtual_start, c.virtual_starts[r]) << "region " << r;
            EXPECT_EQ(copied[r].virtual_start, c.virtual_starts[r]) << "region " << r;
        }
    }
    no_virtual_map = saved;
}

}  // namespace
