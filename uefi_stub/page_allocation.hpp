// Page allocation of the stub. Sizes are in bytes, rounded up to whole 4 KiB
// pages; addresses are 32-bit; every allocation is EfiLoaderData.
#pragma once

#include <stdint.h>

#include "efi/efi_base.hpp"

// The memory at a 32-bit address.
inline void* address_pointer(uint32_t address) { return reinterpret_cast<void*>(uintptr_t(address)); }

// Pages anywhere at or below highest (a highest address that is not the last
// byte of a page is lowered to the page below). *address is written only on
// success. Returns AllocatePages' status, or EFI_NOT_FOUND without asking
// the firmware when no whole page lies at or below highest.
[[nodiscard]] EFI_STATUS allocate_pages_below(uint32_t size, uint32_t* address, uint32_t highest);

// Gives back ceil(size / 4096) pages at address; nothing for size 0. The
// firmware's answer is not looked at.
void release_pages(uint32_t size, uint32_t address);

// The first conventional, not hot-pluggable region of the memory map, in map
// order, that holds size bytes at an alignment (at least 4096, a power of
// two) at or above lowest, wholly below 4 GiB; taken at the lowest such
// address. EFI_SUCCESS, EFI_NOT_FOUND, or the snapshot's failure status.
[[nodiscard]] EFI_STATUS allocate_lowest_pages(uint32_t size, uint32_t alignment, uint32_t* address, uint32_t lowest);

// Copies an image of image_size bytes into allocation_size bytes of new pages,
// at preferred if those are free, else where allocate_lowest_pages finds room,
// and stores the new address in *image_address. The old copy stays.
[[nodiscard]] EFI_STATUS move_image_to_new_pages(uint32_t* image_address, uint32_t image_size, uint32_t allocation_size,
                                                 uint32_t preferred, uint32_t alignment, uint32_t lowest);
