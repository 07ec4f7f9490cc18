// Files named by an option of the load options ("dtb=", "initrd="), read back
// to back into one page allocation below a highest address.
#pragma once

#include <stdint.h>

#include "efi_loaded_image.hpp"

// option: the option's UTF-16 text without a terminator, option_bytes its
// length in bytes. EFI_SUCCESS with *address and *size of the loaded bytes
// (the caller releases them with release_pages); EFI_NOT_READY, with both
// zero, when nothing was loaded; any other status leaves both untouched.
[[nodiscard]] EFI_STATUS load_files_named_by_option(EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* option,
                                                    int32_t option_bytes, uint32_t soft_limit, uint32_t hard_limit,
                                                    uint32_t* address, uint32_t* size);
