// Page allocation below a ceiling and page release by byte size; every page
// is EfiLoaderData.
#pragma once

#include <stdint.h>

#include "efi.hpp"

// Allocates whole pages for size bytes lying at or below highest_address.
// *address is written only on success.
[[nodiscard]] EFI_STATUS allocate_pages_below(uint32_t size, uint32_t* address, uint32_t highest_address);

// Releases the pages that allocate_pages_below gave for size bytes; nothing
// for size 0.
void release_pages(uint32_t size, uint32_t address);
