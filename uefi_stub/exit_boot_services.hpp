// The last stretch: the kernel's device tree, the exit from boot services,
// the runtime virtual map and the hand-off to the boot core.
#pragma once

#include <stdint.h>

#include "efi_loaded_image.hpp"

// Returns only when the boot fails. Sets exit_boot_services_attempted before
// it first calls ExitBootServices.
[[nodiscard]] EFI_STATUS finish_device_tree_and_leave_firmware(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                                               uint32_t kernel_address, char* command_line);
