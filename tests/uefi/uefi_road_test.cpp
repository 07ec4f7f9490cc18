// The whole stub on the simulated firmware, every step as built, from the
// firmware's entry to the boot core's hand-off: the messages in order, what
// the kernel receives, and on each failure path exactly what stays allocated.
// Only the CPU's registers, the image's own symbols and the boot core are
// stood in for (road_doubles.hpp).
#include <libfdt.h>

#include <cstring>
#include <optional>

#include "cpu_state.hpp"
#include "firmware_entry.hpp"
#include "firmware_test.hpp"
#include "memory_map.hpp"
#include "option_flags.hpp"
#include "reservation_list.hpp"
#include "road_doubles.hpp"

namespace {

constexpr uint32_t image_base = 0x7C800000;
constexpr uint32_t image_pages = 0x20;
constexpr uint64_t runtime = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;

const std::string stub = "EFI stub: ";

class uefi_road : public firmware_test {
protected:
    // The value firmware_entry returned; it is left unchanged when the run ends at the hand-off,
    // because the hand-off double throws rather than returns.
    EFI_STATUS status = EFI_SUCCESS;

    // Every test starts from default option flags, zeroed register and guard doubles, and a kernel
    // of these sizes, so no test sees another's changes.
    void SetUp() override {
        firmware_test::SetUp();
        option_flags{}.install();
        registers = {};
        guard_entry = {};
        // The kernel-too-large test keeps the first size and raises zero_data to 0x2000000, and
        // the stub reports the sum 0x00E9A788 + 0x2000000 = 0x2E9A788 as the bytes needed.
        test_kernel_size = {0x00E9A788, 0x000391C8};
        // The conventional range below the image starts at 0x44000000 and reaches image_base
        // exactly: (0x7C800000 - 0x44000000) / 4096 = 0x38800 pages. The two runtime-attributed
        // ranges are the ones the SetVirtualAddressMap test walks.
        fw.set_memory_map({{EfiBootServicesData, 0x40000000, 0x4000},
                           {EfiConventionalMemory, 0x44000000, (image_base - 0x44000000) / 4096},
                           {EfiLoaderCode, image_base, image_pages},
                           {EfiConventionalMemory, image_base + image_pages * 4096, 0x3000},
                           {EfiRuntimeServicesCode, 0x7F000000, 16, runtime},
                           {EfiMemoryMappedIO, 0x04000000, 0x4000, runtime | EFI_MEMORY_UC}});
        fw.set_load_options(u"console=ttyAMA0 root=/dev/vda");
    }

    // Reaching the kernel surfaces as a thrown handoff_reached, returned here with what the stub
    // handed over; nullopt means firmware_entry returned, and its result is in status.
    std::optional<handoff_reached> enter() {
        try {
            status = firmware_entry(fw.image_handle, fw.system_table);
        } catch (const handoff_reached& h) {
            return h;
        }
        return std::nullopt;
    }

    // The command line survives every failure after parsing; so do the
    // tables installed by then.
    void expect_pool_sizes(std::vector<uint64_t> wanted) {
        // Sizes are compared in live_pool's order, so both the count and the order of surviving
        // pool blocks must match.
        std::vector<uint64_t> sizes;
        for (const auto& b : fw.live_pool()) sizes.push_back(b.size);
        EXPECT_EQ(sizes, wanted);
    }
};

// The 29 characters of the line plus one NUL give 30.
constexpr uint64_t command_line_size = 30;  // "console=ttyAMA0 root=/dev/vda" and its NUL

TEST_F(uefi_road, the_stub_boots_to_the_hand_off_with_everything_the_kernel_needs) {
    auto h = enter();
    ASSERT_TRUE(h) << fw.console_utf8();
    // The whole console output must match exactly, so any extra, missing or reordered message
    // fails this test.
    EXPECT_EQ(fw.console_utf8(), stub + "Booting Quarn Kernel...\r\n" + stub + "Entering in SVC mode with MMU enabled\r\n" +
                                     stub + "Generating empty DTB\r\n" + stub + "Exiting boot services...\r\n");
    EXPECT_TRUE(fw.exited);
    EXPECT_TRUE(h->guard_entry_as_linked);

    // The kernel's place: 0x5000 above the kept reservation.
    uint32_t reserve = 0;
    // The kept reservation is picked out as the live page allocation of 8192 pages; if several
    // matched, the last would be used.
    for (const auto& p : fw.live_pages())
        if (p.pages == 8192) reserve = uint32_t(p.address);
    ASSERT_NE(reserve, 0u);
    EXPECT_EQ(h->kernel_address, reserve + 0x5000);
    // Together with the line above, this requires the reservation to sit 0x3000 past a 2 MiB
    // boundary, since 0x3000 + 0x5000 = 0x8000.
    EXPECT_EQ(h->kernel_address % 0x200000, 0x8000u);

    const void* tree = h->tree;
    int chosen = fdt_path_offset(tree, "/chosen");
    EXPECT_STREQ(static_cast<const char*>(fdt_getprop(tree, chosen, "bootargs", nullptr)), "console=ttyAMA0 root=/dev/vda");
    auto* map = static_cast<memory_map_snapshot*>(fw.configuration_table(sim::boot_memory_map_guid));
    ASSERT_NE(map, nullptr);
    const auto* start = static_cast<const uint8_t*>(fdt_getprop(tree, chosen, "quarn,uefi-mmap-start", nullptr));
    uint64_t mmap_start = 0;
    // The property is read as eight big-endian bytes and must equal the address of the descriptors
    // in the installed memory-map snapshot.
    for (int i = 0; i < 8; ++i) mmap_start = mmap_start << 8 | start[i];
    EXPECT_EQ(mmap_start, uintptr_t(snapshot_descriptors(map)));

    auto* cpu = static_cast<register_snapshot*>(fw.configuration_table(sim::cpu_state_table_guid));
    ASSERT_NE(cpu, nullptr);
    // Entry and hand-off CPSR both equal the double's register, so the recorded mode does not
    // change between the two snapshots.
    EXPECT_EQ(cpu->entry_cpsr, registers.cpsr);
    EXPECT_EQ(cpu->handoff_cpsr, registers.cpsr);
    EXPECT_EQ(cpu->handoff_sctlr, registers.sctlr);
    EXPECT_NE(fw.configuration_table(sim::memory_reservation_guid), nullptr);
    EXPECT_EQ(fw.count("Runtime.SetVirtualAddressMap"), 1u);
}

TEST_F(uefi_road, a_firmware_without_set_virtual_address_map_gets_no_virtual_map) {
    // The runtime-properties table advertises every runtime service except SetVirtualAddressMap,
    // which the stub must then never call.
    auto* properties = fw.create<EFI_RT_PROPERTIES_TABLE>();
    *properties = {EFI_RT_PROPERTIES_TABLE_VERSION, sizeof *properties,
                   EFI_RT_SUPPORTED_ALL & ~EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP};
    fw.add_configuration_table(sim::rt_properties_guid, properties);
    ASSERT_TRUE(enter());
    EXPECT_EQ(fw.count("Runtime.SetVirtualAddressMap"), 0u);
    auto* map = static_cast<memory_map_snapshot*>(fw.configuration_table(sim::boot_memory_map_guid));
    // Descriptors are stepped by the snapshot's desc_size, not by sizeof(EFI_MEMORY_DESCRIPTOR);
    // each runtime one must be left identity-mapped.
    for (uint32_t at = 0; at < map->map_size; at += map->desc_size) {
        const EFI_MEMORY_DESCRIPTOR* d = descriptor_at(snapshot_descriptors(map), at);
        if (d->Attribute & EFI_MEMORY_RUNTIME) EXPECT_EQ(d->VirtualStart, d->PhysicalStart);
    }
}

TEST_F(uefi_road, a_cpu_without_large_physical_addresses_gives_back_the_kernels_memory) {
    // With this ID_MMFR0 value the stub refuses the CPU before installing the CPU-state table and
    // frees every page it took.
    registers.id_mmfr0 = 0x10201104;
    EXPECT_FALSE(enter());
    EXPECT_EQ(status, EFI_UNSUPPORTED);
    EXPECT_TRUE(fw.console_utf8().ends_with(stub + "ERROR: This LPAE kernel is not supported by your CPU\r\n"));
    EXPECT_TRUE(fw.live_pages().empty());
    EXPECT_EQ(fw.configuration_table(sim::cpu_state_table_guid), nullptr);
    expect_pool_sizes({command_line_size});
}

TEST_F(uefi_road, a_device_tree_that_cannot_be_built_gives_back_all_but_the_tables) {
    // Only AllocatePages calls whose third argument is 512 fail; the expected message shows that
    // this is the new tree's allocation, so earlier allocations still succeed.
    fw.fail_when("AllocatePages", EFI_OUT_OF_RESOURCES, [](const sim::call& c) { return c.args[2] == 512; });
    EXPECT_FALSE(enter());
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    EXPECT_TRUE(fw.console_utf8().ends_with(stub + "ERROR: Unable to allocate memory for new device tree.\r\n" + stub +
                                            "ERROR: Failed to update FDT and exit boot services\r\n"));
    EXPECT_TRUE(fw.live_pages().empty());
    // The CPU state and the reservation head stay installed; the runtime map is gone.
    expect_pool_sizes({command_line_size, 16, 16});
    EXPECT_NE(fw.configuration_table(sim::cpu_state_table_guid), nullptr);
    EXPECT_NE(fw.configuration_table(sim::memory_reservation_guid), nullptr);
    EXPECT_EQ(fw.configuration_table(sim::boot_memory_map_guid), nullptr);
}

TEST_F(uefi_road, an_exit_that_fails_after_its_attempt_returns_holding_everything_and_calling_nothing) {
    // ExitBootServices fails on every attempt, so the stub returns still holding the reservation,
    // the tree and the memory-map table.
    fw.fail("ExitBootServices", EFI_DEVICE_ERROR);
    EXPECT_FALSE(enter());
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    EXPECT_EQ(fw.live_pages().size(), 2u);  // the kernel's reservation, the kernel tree
    EXPECT_NE(fw.configuration_table(sim::boot_memory_map_guid), nullptr);
    EXPECT_TRUE(fw.console_utf8().ends_with(stub + "Exiting boot services...\r\n"));
    // The fixture checks that no boot service and no console call followed.
}

TEST_F(uefi_road, a_kernel_too_large_for_its_reservation_is_refused_holding_nothing) {
    test_kernel_size.zero_data = 0x2000000;
    EXPECT_FALSE(enter());
    EXPECT_EQ(status, EFI_BAD_BUFFER_SIZE);
    // 0x1ffb000 is the reservation's 8192 pages, 0x2000000 bytes, less the kernel's 0x5000 offset
    // into it.
    EXPECT_EQ(fw.console_utf8(), stub + "Booting Quarn Kernel...\r\n" + stub +
                                     "ERROR: Uncompressed kernel needs 0x2e9a788 bytes, its memory holds 0x1ffb000\r\n" +
                                     stub + "ERROR: Failed to relocate kernel\r\n");
    EXPECT_TRUE(fw.live_pages().empty());
    expect_pool_sizes({command_line_size});
}

}  // namespace
