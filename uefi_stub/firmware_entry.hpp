// The image's PE/COFF entry point, through which UEFI firmware starts it.
#pragma once

#include "efi/efi_loaded_image.hpp"
#include "efi/efi_system_table.hpp"

// Returns only when the boot fails, with the failing step's status.
extern "C" EFI_STATUS firmware_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table);

// Converts and applies the load options; on success *command_line is the
// UTF-8 line in pool memory, which the caller keeps.
[[nodiscard]] EFI_STATUS fetch_and_parse_command_line(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, char** command_line);

// Takes nothing, does nothing; nothing calls it.
void empty_hook();
