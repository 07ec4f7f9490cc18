/*
 * Gives each runtime descriptor of a memory map its virtual address and copies those descriptors
 * into a compact map, or instead marks them all as unmapped.
 */
#include "runtime_map.hpp"

#include <string.h>

#include "command_line_options.hpp"
#include "memory_map.hpp"

namespace {

constexpr uint64_t two_mib = 0x200000;
constexpr uint64_t sixty_four_kib = 0x10000;

// Alignment must be a power of two: align_up(0x20030000, 0x200000) is 0x20200000.
uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

bool is_runtime(const EFI_MEMORY_DESCRIPTOR* d) { return (d->Attribute & EFI_MEMORY_RUNTIME) != 0; }

}  // namespace

bool build_runtime_map(uint8_t* descriptors, uint32_t map_size, uint32_t desc_size, uint8_t* runtime_map,
                       uint32_t runtime_capacity, uint32_t* count) {
    *count = 0;
    bool complete = true;
    uint64_t base = runtime_virtual_base;
    for (uint32_t offset = 0; offset < map_size; offset += desc_size) {
        EFI_MEMORY_DESCRIPTOR* d = descriptor_at(descriptors, offset);
        if (!is_runtime(d)) continue;
        // Set first, so that with no_virtual_map each runtime region keeps its physical address
        // and nothing is copied or counted.
        d->VirtualStart = d->PhysicalStart;
        if (no_virtual_map) continue;

        uint64_t start = d->PhysicalStart;
        // Bytes from the 64 KiB boundary below start up to the region's end: a region at
        // 0x7F015000 that ends at 0x7F018000 spans 0x8000.
        uint64_t span = start + d->NumberOfPages * efi_page_size - (start & ~(sixty_four_kib - 1));
        base = align_up(base, start % two_mib == 0 && span >= two_mib ? two_mib : sixty_four_kib);
        // Keeps the offset within 64 KiB: in that example a base of 0x20000000 gives 0x20005000,
        // and base then moves on to 0x20008000.
        d->VirtualStart = base + start % sixty_four_kib;
        base += span;

        // The buffer was sized from an earlier map: never write past it.
        if (uint64_t(*count + 1) * desc_size > runtime_capacity) {
            // Continues rather than stopping, so every later runtime descriptor still receives its
            // virtual address.
            complete = false;
            continue;
        }
        memcpy(runtime_map + *count * desc_size, d, desc_size);
        ++*count;
    }
    return complete;
}

void mark_runtime_regions_unmapped(uint8_t* descriptors, uint32_t map_size, uint32_t desc_size) {
    for (uint32_t offset = 0; offset < map_size; offset += desc_size) {
        EFI_MEMORY_DESCRIPTOR* d = descriptor_at(descriptors, offset);
        if (is_runtime(d)) d->VirtualStart = ~uint64_t(0);
    }
}
