/*
 * Doubles for the road's steps that other work builds. Each one appends its name to road.calls so
 * a test can check the order, and answers with what the test put in the shared road object. The
 * loader double runs road.while_loading first. It then fails with dtb_status, or reports
 * EFI_NOT_READY with a zero address and size when no file bytes are set, or copies the bytes into
 * pages below hard_limit. The PCI and CPU-state doubles count the simulated firmware's calls at
 * the moment they run, so a test can tell where in the sequence each step fell.
 */
#include <cstring>

#include "command_line_files.hpp"
#include "cpu_state.hpp"
#include "firmware_access.hpp"
#include "pci_quiescing.hpp"
#include "road_doubles.hpp"
#include "firmware/simulated_firmware.hpp"

road_steps road;

secure_boot_state query_secure_boot_state() {
    road.calls.push_back("query_secure_boot_state");
    return road.secure_boot;
}

EFI_STATUS load_files_named_by_option(EFI_LOADED_IMAGE_PROTOCOL*, const CHAR16* option, int32_t option_bytes,
                                      uint32_t soft_limit, uint32_t hard_limit, uint32_t* address, uint32_t* size) {
    // option_bytes counts bytes, so halving gives UTF-16 units: 8 bytes make 4 characters.
    std::u16string text(option, option + option_bytes / 2);
    road.calls.push_back("load_files_named_by_option(" + sim::utf8(text) + ", " + std::to_string(option_bytes) + ", " +
                         std::to_string(soft_limit) + ", " + std::to_string(hard_limit) + ")");
    // The hook runs before any status check, so it fires on the failing paths too.
    if (road.while_loading) road.while_loading();
    if (road.dtb_status != EFI_SUCCESS) return road.dtb_status;
    if (road.dtb_file.empty()) {
        *address = *size = 0;
        return EFI_NOT_READY;
    }
    // With AllocateMaxAddress, `at` goes in as the highest address allowed and comes back as the
    // start of the pages.
    EFI_PHYSICAL_ADDRESS at = hard_limit;
    // Rounds up to whole pages: 5000 bytes take 2 pages, and 4096 bytes take 1.
    UINTN pages = (road.dtb_file.size() + 4095) / 4096;
    EFI_STATUS status = boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages, &at);
    if (status != EFI_SUCCESS) return status;
    // The rest of the last page holds bytes that were never loaded.
    auto* bytes = reinterpret_cast<uint8_t*>(uintptr_t(at));
    std::memset(bytes, 0xA5, pages * 4096);
    std::memcpy(bytes, road.dtb_file.data(), road.dtb_file.size());
    *address = uint32_t(at);
    *size = uint32_t(road.dtb_file.size());
    return EFI_SUCCESS;
}

void stop_pci_bus_masters() {
    road.calls.push_back("stop_pci_bus_masters");
    // Counts firmware calls so a test can check which calls came before PCI quiescing.
    road.firmware_calls_at_pci_stop = sim::active().calls().size();
}

void record_handoff_cpu_state() {
    road.calls.push_back("record_handoff_cpu_state");
    // Counts the SetVirtualAddressMap calls made so far, for a test that checks it ran before the
    // CPU state was recorded.
    road.virtual_maps_at_handoff_record = sim::active().count("Runtime.SetVirtualAddressMap");
}
