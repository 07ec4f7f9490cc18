// The firmware's load options (UTF-16, not necessarily terminated) turned
// into the stub's UTF-8 command line of at most 1023 bytes.
#pragma once

#include <stdint.h>

#include "efi/efi.hpp"

// Measures the raw load options, then converts them into a NUL-terminated
// UTF-8 line in pool memory, which the caller owns. A line that reaches the
// limit is cut, with an error message, at its last unquoted whitespace (the
// whitespace not kept), or becomes empty. Returns null, with *size left alone,
// when the pool has no room; else *size is the buffer's size, the NUL counted.
[[nodiscard]] char* convert_load_options_to_utf8(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, int32_t* size);

// Called before the load options are searched for file names; changes nothing.
void load_options_hook(void** load_options, uint32_t* load_options_size);
