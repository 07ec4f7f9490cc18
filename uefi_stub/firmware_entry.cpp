/*
 * Starts the stub when the firmware calls it. It records the system table, checks the table's
 * signature, fetches the image's loaded-image protocol, converts and applies the load options,
 * reserves the kernel's region and then runs boot_stub_sequence. Each failing step returns its
 * status straight to the firmware. The kernel reservation is handed back only while boot services
 * may still be called.
 */
#include "firmware_entry.hpp"

#include "boot_stub_sequence.hpp"
#include "command_line_conversion.hpp"
#include "command_line_options.hpp"
#include "console.hpp"
#include "firmware_access.hpp"
#include "kernel_placement.hpp"
#include "page_allocation.hpp"

namespace {

// Applied when the load options give an empty line.
constexpr char default_command_line[] = "";

}  // namespace

EFI_STATUS fetch_and_parse_command_line(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, char** command_line) {
    int32_t size = 0;
    char* text = convert_load_options_to_utf8(loaded_image, &size);
    if (!text) {
        stub_log(LOG_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }
    EFI_STATUS status = EFI_SUCCESS;
    // A line that converts to nothing applies default_command_line first. The converted text is
    // applied too whenever size is positive, so both can run.
    if (text[0] == '\0') status = apply_command_line_options(default_command_line);
    if (status == EFI_SUCCESS && size > 0) status = apply_command_line_options(text);
    // On a parse failure the converted line is freed here, because no caller receives it. On
    // success the caller keeps it.
    if (status != EFI_SUCCESS) {
        stub_log(LOG_ERROR "ERROR: Failed to parse options\n");
        (void)boot_services()->FreePool(text);
        return status;
    }
    *command_line = text;
    return EFI_SUCCESS;
}

extern "C" EFI_STATUS firmware_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table) {
    // Stored first, before even the signature check, because every firmware accessor reads it.
    firmware_system_table = system_table;
    if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) return EFI_INVALID_PARAMETER;

    EFI_LOADED_IMAGE_PROTOCOL* loaded_image = nullptr;
    EFI_STATUS status = handle_protocol(image, &loaded_image);
    if (status != EFI_SUCCESS) {
        stub_log(LOG_ERROR "ERROR: Failed to get loaded image protocol\n");
        return status;
    }

    char* command_line = nullptr;
    status = fetch_and_parse_command_line(loaded_image, &command_line);
    if (status != EFI_SUCCESS) return status;

    stub_log(LOG_INFO "Booting Quarn Kernel...\n");

    // reserve_kernel_region fills in the kernel's address and the reservation's base and size. The
    // base and size are what release_pages hands back on failure.
    uint32_t kernel_address = 0, reserve_addr = 0, reservation_size = 0;
    status = reserve_kernel_region(&kernel_address, &reserve_addr, &reservation_size);
    if (status != EFI_SUCCESS) {
        stub_log(LOG_ERROR "ERROR: Failed to relocate kernel\n");
        return status;
    }

    // The status of boot_stub_sequence goes back to the firmware unchanged. Before that, the
    // reservation is released when that is still allowed.
    status = boot_stub_sequence(image, loaded_image, kernel_address, command_line);
    // After an exit attempt the firmware allows no release.
    if (!exit_boot_services_attempted) release_pages(reservation_size, reserve_addr);
    return status;
}

void empty_hook() {}
