// Page allocation of the stub. Sizes are in bytes, rounded up to whole pages.
#pragma once

#include <stdint.h>

#include "efi_base.hpp"

// Allocates EfiLoaderData pages for size bytes at or below highest_address;
// *address is written only on success.
[[nodiscard]] EFI_STATUS allocate_pages_below(uint32_t size, uint32_t* address, uint32_t highest_address);

// Gives back ceil(size / 4096) pages at address; nothing for size 0. The
// firmware's answer is not looked at.
void release_pages(uint32_t size, uint32_t address);
