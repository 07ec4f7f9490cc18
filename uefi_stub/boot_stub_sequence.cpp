#include "boot_stub_sequence.hpp"

#include "command_line_options.hpp"
#include "cpu_state.hpp"
#include "exit_boot_services.hpp"
#include "firmware_access.hpp"
#include "graphics_output.hpp"
#include "initial_ramdisk.hpp"
#include "random_seed.hpp"
#include "reservation_list.hpp"
#include "screen_description.hpp"
#include "tpm_event_log.hpp"

namespace {

constexpr uint32_t no_limit = 0xFFFFFFFF;
constexpr uint32_t initial_ramdisk_window = 512u << 20;
constexpr uint32_t initial_ramdisk_alignment = 4u << 20;

// Graphics, when the firmware has graphics-output handles: the screen
// description, then the mode. Returns the description, or null.
framebuffer_record* set_up_graphics() {
    UINTN handle_bytes = 0;
    EFI_STATUS status = boot_services()->LocateHandle(ByProtocol, &protocol_guid<EFI_GRAPHICS_OUTPUT_PROTOCOL>,
                                                      nullptr, &handle_bytes, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL) return nullptr;
    framebuffer_record* record = display_info_alloc_stub();
    if (record &&
        configure_graphics_output(record, &protocol_guid<EFI_GRAPHICS_OUTPUT_PROTOCOL>, handle_bytes) != EFI_SUCCESS) {
        remove_framebuffer_table(record);
        record = nullptr;
    }
    return record;
}

// Without SetVirtualAddressMap among the runtime services the firmware
// supports, no virtual map is set; the options may already have asked for none.
void apply_runtime_services_properties() {
    const EFI_RT_PROPERTIES_TABLE* properties = find_table<EFI_RT_PROPERTIES_TABLE>();
    uint32_t supported =
        properties ? properties->RuntimeServicesSupported & EFI_RT_SUPPORTED_ALL : EFI_RT_SUPPORTED_ALL;
    if (!(supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP)) no_virtual_map = 1;
}

}  // namespace

uint32_t initial_ramdisk_hard_limit(uint32_t kernel_address) {
    uint64_t limit = uint64_t(kernel_address & ~(initial_ramdisk_alignment - 1)) + initial_ramdisk_window;
    return limit > no_limit ? no_limit : uint32_t(limit);
}

EFI_STATUS boot_stub_sequence(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL* loaded_image, uint32_t kernel_address,
                              char* command_line) {
    EFI_STATUS status = check_cpu_and_record_entry_state();
    if (status != EFI_SUCCESS) return status;

    // The optional steps report their own failures and never stop the boot.
    framebuffer_record* screen = set_up_graphics();
    publish_tpm_event_log();
    (void)load_initial_ramdisk(loaded_image, no_limit, initial_ramdisk_hard_limit(kernel_address), nullptr);
    (void)collect_random_seed();
    apply_runtime_services_properties();
    install_reservation_list_head();

    status = finish_device_tree_and_leave_firmware(image, loaded_image, kernel_address, command_line);
    // After an exit attempt the firmware allows no release.
    if (!exit_boot_services_attempted) remove_framebuffer_table(screen);
    return status;
}
