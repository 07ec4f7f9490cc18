#include "page_allocation.hpp"

#include <string.h>

#include "console.hpp"
#include "firmware_access.hpp"
#include "memory_map.hpp"

namespace {

constexpr uint64_t page_mask = efi_page_size - 1;
constexpr uint64_t four_gib = uint64_t(1) << 32;

// In 64 bits, so that sizes near 4 GiB do not wrap to no pages at all.
UINTN pages_for(uint32_t size) { return UINTN((uint64_t(size) + page_mask) / efi_page_size); }

// Powers of two only: ((value - 1) | (alignment - 1)) + 1.
uint64_t align_up(uint64_t value, uint64_t alignment) { return ((value - 1) | (alignment - 1)) + 1; }

bool is_candidate(const EFI_MEMORY_DESCRIPTOR& d, uint64_t pages, uint64_t size, uint64_t alignment, uint32_t lowest,
                  uint64_t* start) {
    if (d.Type != EfiConventionalMemory || (d.Attribute & EFI_MEMORY_HOT_PLUGGABLE) || d.NumberOfPages < pages)
        return false;
    // What lies at or above 4 GiB cannot be handed back in 32 bits, so the
    // region counts only up to 4 GiB. Below it nothing wraps: neither the
    // region's end, nor the aligned start (alignments are 32-bit), nor the
    // candidate's end, however far the firmware says the region reaches.
    if (d.PhysicalStart >= four_gib) return false;
    uint64_t pages_below_4_gib = (four_gib - d.PhysicalStart) / efi_page_size;
    uint64_t end = d.NumberOfPages <= pages_below_4_gib ? d.PhysicalStart + d.NumberOfPages * efi_page_size : four_gib;
    uint64_t at = align_up(d.PhysicalStart > lowest ? d.PhysicalStart : lowest, alignment);
    if (at + size > end) return false;
    *start = at;
    return true;
}

}  // namespace

EFI_STATUS allocate_pages_below(uint32_t size, uint32_t* address, uint32_t highest) {
    // The last byte of the highest whole page at or below highest; none when
    // highest lies in the first page and is not its last byte.
    uint64_t ceiling = (uint64_t(highest) + 1) & ~page_mask;
    if (ceiling == 0) return EFI_NOT_FOUND;
    EFI_PHYSICAL_ADDRESS at = ceiling - 1;
    EFI_STATUS status = boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages_for(size), &at);
    if (status == EFI_SUCCESS) *address = uint32_t(at);
    return status;
}

void release_pages(uint32_t size, uint32_t address) {
    if (size == 0) return;
    (void)boot_services()->FreePages(address, pages_for(size));
}

EFI_STATUS allocate_lowest_pages(uint32_t size, uint32_t alignment, uint32_t* address, uint32_t lowest) {
    memory_map_snapshot* map = nullptr;
    EFI_STATUS status = snapshot_memory_map(&map, false);
    if (status != EFI_SUCCESS) return status;

    uint64_t bytes = (uint64_t(size) + page_mask) & ~page_mask;
    uint64_t pages = bytes / efi_page_size;
    uint64_t align = alignment < efi_page_size ? efi_page_size : alignment;
    uint8_t* descriptors = snapshot_descriptors(map);
    uint32_t count = map->map_size / map->desc_size;

    bool found = false;
    for (uint32_t i = 0; i < count && !found; ++i) {
        uint64_t start = 0;
        if (!is_candidate(*descriptor_at(descriptors, i * map->desc_size), pages, bytes, align, lowest, &start))
            continue;
        EFI_PHYSICAL_ADDRESS at = start;
        if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, UINTN(pages), &at) == EFI_SUCCESS) {
            *address = uint32_t(start);
            found = true;
        }
    }
    (void)boot_services()->FreePool(map);
    return found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS move_image_to_new_pages(uint32_t* image_address, uint32_t image_size, uint32_t allocation_size,
                                   uint32_t preferred, uint32_t alignment, uint32_t lowest) {
    if (!image_address || image_size == 0 || image_size > allocation_size) return EFI_INVALID_PARAMETER;
    EFI_PHYSICAL_ADDRESS at = preferred;
    uint32_t moved_to = preferred;
    if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages_for(allocation_size), &at) != EFI_SUCCESS) {
        EFI_STATUS status = allocate_lowest_pages(allocation_size, alignment, &moved_to, lowest);
        if (status != EFI_SUCCESS) {
            stub_log(LOG_ERROR "ERROR: Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }
    memcpy(address_pointer(moved_to), address_pointer(*image_address), image_size);
    *image_address = moved_to;
    return EFI_SUCCESS;
}
