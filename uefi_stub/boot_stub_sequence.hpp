// The main sequence of preparation steps after the kernel is placed.
#pragma once

#include <stdint.h>

#include "efi/efi_loaded_image.hpp"

// Runs the steps in their fixed order; returns only when the boot fails,
// with the status of the CPU check or of the final step.
[[nodiscard]] EFI_STATUS boot_stub_sequence(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                            uint32_t kernel_address, char* command_line);

// The highest address for the initial RAM disk: 512 MiB above the kernel
// address taken down to a multiple of 4 MiB, and never past 4 GiB.
[[nodiscard]] uint32_t initial_ramdisk_hard_limit(uint32_t kernel_address);
