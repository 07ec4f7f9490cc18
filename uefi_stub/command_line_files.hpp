// Files named in the load options ("dtb=", "initrd="): every file that an
// occurrence of the option names, read back to back into one page allocation.
#pragma once

#include <stdint.h>

#include "efi/efi.hpp"

// The firmware's text-to-device-path conversion, found by the first name
// that needs it and kept for the rest of the run; empty until then.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* device_path_text_cache;

// Looks for option (UTF-16, option_bytes long, no terminator) anywhere in the
// raw load options of image, also inside quotes and after "--", and loads each
// file named after an occurrence: a device-path text names a volume and a file
// on it, anything else a path on the image's own volume. The files lie back
// to back in EfiLoaderData pages below soft_limit when it is lower than
// hard_limit and there is room, else below hard_limit.
//   EFI_SUCCESS: *address and *size describe at least one byte; the caller
//     owns the pages and releases them with release_pages(*size, *address).
//   EFI_NOT_READY: no occurrence, or only empty files; *address and *size 0.
//   EFI_INVALID_PARAMETER: address or size missing; nothing done.
//   EFI_LOAD_ERROR: a device-path name whose node after the volume is not a
//     file path.
//   otherwise the status of the firmware call or allocation that failed.
// On a failure nothing is written and nothing stays allocated or open.
[[nodiscard]] EFI_STATUS load_files_named_by_option(EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* option,
                                                    int32_t option_bytes, uint32_t soft_limit, uint32_t hard_limit,
                                                    uint32_t* address, uint32_t* size);
