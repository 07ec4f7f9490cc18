#include "step_doubles.hpp"

#include "command_line_options.hpp"
#include "console.hpp"
#include "cpu_state.hpp"
#include "exit_boot_services.hpp"
#include "firmware_access.hpp"
#include "graphics_output.hpp"
#include "initial_ramdisk.hpp"
#include "kernel_placement.hpp"
#include "random_seed.hpp"
#include "screen_description.hpp"
#include "tpm_event_log.hpp"

step_plan steps;

void note_step(std::string name) {
    // With trace_properties set, the first note taken after no_virtual_map reads non-zero is
    // preceded, once only, by a runtime-services properties entry. That entry marks where in the
    // sequence the flag was first set.
    if (steps.trace_properties && no_virtual_map && !steps.properties_traced) {
        steps.properties_traced = true;
        steps.calls.push_back("runtime-services properties");
    }
    steps.calls.push_back(std::move(name));
}

EFI_STATUS reserve_kernel_region(uint32_t* kernel_address, uint32_t* reserve_addr, uint32_t* reservation_size) {
    note_step("reserve_kernel_region");
    // On a planned placement failure, the double logs the error and returns that status without
    // allocating.
    if (steps.placement != EFI_SUCCESS) {
        stub_log(LOG_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
        return steps.placement;
    }
    // 34 MiB taken, the 32 MiB from 0x3000 above the 2 MiB boundary kept.
    EFI_PHYSICAL_ADDRESS taken = 0xFFFFFFFF;
    EFI_STATUS status = boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, (34u << 20) / 4096, &taken);
    if (status != EFI_SUCCESS) return status;
    // Rounds the start up to a 2 MiB boundary. For example, taken 0x7DD00000 gives base
    // 0x7DE00000. The 0x103000 bytes (259 pages) before base + 0x3000 are freed, reserve_addr
    // becomes 0x7DE03000, and the kernel goes at 0x7DE08000. The tail past the reservation is
    // freed as well.
    uint32_t base = (uint32_t(taken) + 0x1FFFFF) & ~0x1FFFFFu;
    (void)boot_services()->FreePages(taken, (base + 0x3000 - taken) / 4096);
    (void)boot_services()->FreePages(base + 0x3000 + kernel_reservation_size,
                                     (taken + (34u << 20) - (base + 0x3000 + kernel_reservation_size)) / 4096);
    steps.reserve_addr = *reserve_addr = base + 0x3000;
    steps.kernel_address = *kernel_address = base + 0x8000;
    *reservation_size = kernel_reservation_size;
    return EFI_SUCCESS;
}

EFI_STATUS check_cpu_and_record_entry_state() {
    note_step("check_cpu_and_record_entry_state");
    return steps.cpu_check;
}

void record_handoff_cpu_state() { note_step("record_handoff_cpu_state"); }

framebuffer_record* install_framebuffer_table() {
    note_step("install_framebuffer_table");
    // With screen_record off there is no record and no pool.
    if (!steps.screen_record) return nullptr;
    framebuffer_record* record = nullptr;
    if (boot_services()->AllocatePool(EfiACPIReclaimMemory, sizeof *record, reinterpret_cast<void**>(&record)) !=
        EFI_SUCCESS)
        return nullptr;
    *record = {};
    (void)boot_services()->InstallConfigurationTable(&screen_double_guid, record);
    // The zeroed record is installed under screen_double_guid, and steps.screen keeps it for the
    // tests.
    return steps.screen = record;
}

framebuffer_record* display_info_alloc_stub() { return install_framebuffer_table(); }

void remove_framebuffer_table(framebuffer_record* record) {
    // A null record is noted under a name of its own so tests can tell the two cases apart, and
    // nothing is freed.
    note_step(record ? "remove_framebuffer_table" : "remove_framebuffer_table(null)");
    if (!record) return;
    (void)boot_services()->InstallConfigurationTable(&screen_double_guid, nullptr);
    (void)boot_services()->FreePool(record);
}

EFI_STATUS configure_graphics_output(framebuffer_record*, const EFI_GUID* protocol, UINTN handle_bytes) {
    note_step("configure_graphics_output");
    steps.graphics_protocol = protocol;
    steps.graphics_handle_bytes = handle_bytes;
    return steps.graphics;
}

void publish_tpm_event_log() { note_step("publish_tpm_event_log"); }

// Not noted as a step; every measurement reports EFI_UNSUPPORTED.
EFI_STATUS extend_pcr_with_tagged_event(const void*, uint32_t, uint32_t) { return EFI_UNSUPPORTED; }

EFI_STATUS load_initial_ramdisk(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t soft_limit, uint32_t hard_limit,
                                initrd_table_record** table) {
    // The name shows whether a table pointer was passed. The image and both limits are kept, and
    // EFI_NOT_FOUND always comes back.
    note_step(table ? "load_initial_ramdisk(table)" : "load_initial_ramdisk");
    steps.initrd_image = image;
    steps.initrd_soft_limit = soft_limit;
    steps.initrd_hard_limit = hard_limit;
    return EFI_NOT_FOUND;  // not looked at
}

EFI_STATUS collect_random_seed() {
    note_step("collect_random_seed");
    return EFI_NOT_FOUND;  // not looked at
}

EFI_STATUS finish_device_tree_and_leave_firmware(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                                 uint32_t kernel_address, char* command_line) {
    note_step("finish_device_tree_and_leave_firmware");
    steps.finish_image = image;
    steps.finish_loaded_image = loaded_image;
    steps.finish_kernel_address = kernel_address;
    steps.finish_command_line = command_line;
    // Records no_virtual_map as it stands at this last step.
    steps.finish_no_virtual_map = no_virtual_map;
    if (steps.finish_attempts_exit) {
        // The attempt is marked first. Key 0 is stale to the simulated firmware, so
        // ExitBootServices refuses it.
        exit_boot_services_attempted = true;
        (void)boot_services()->ExitBootServices(image, 0);  // a stale map key
    }
    return steps.finish;
}
