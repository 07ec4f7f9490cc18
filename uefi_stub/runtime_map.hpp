// The virtual addresses the firmware's runtime services get once boot
// services are gone, and the map of them handed to SetVirtualAddressMap.
#pragma once

#include <stdint.h>

#include "efi/efi.hpp"

// Where the virtual addresses of the runtime regions begin.
constexpr uint64_t runtime_virtual_base = 0x20000000;

// Walks a memory map (map_size bytes, desc_size apart) and gives each runtime
// descriptor its virtual address: its physical address when no_virtual_map
// is set, else packed upwards from runtime_virtual_base, 2 MiB-aligned for a
// 2 MiB-aligned region of at least 2 MiB, else 64 KiB-aligned, keeping the
// address's offset in its 64 KiB. Without no_virtual_map it also copies each
// runtime descriptor, desc_size apart, into runtime_map, as long as
// runtime_capacity bytes hold it, and counts the copies in *count. Returns
// false when a runtime descriptor did not fit: the copy is then incomplete.
[[nodiscard]] bool build_runtime_map(uint8_t* descriptors, uint32_t map_size, uint32_t desc_size, uint8_t* runtime_map,
                                     uint32_t runtime_capacity, uint32_t* count);

// Marks every runtime descriptor of a map as having no virtual address
// (VirtualStart all ones), for when no virtual map could be set.
void mark_runtime_regions_unmapped(uint8_t* descriptors, uint32_t map_size, uint32_t desc_size);
