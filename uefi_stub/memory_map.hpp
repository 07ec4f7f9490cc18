// A copy of the firmware's memory map in one pool block, with room for the
// map to grow between two reads of it. Installed as a configuration table it
// is the boot memory map handed to the kernel.
#pragma once

#include <stdint.h>

#include "efi/efi.hpp"

// The block's header; the descriptors follow it, desc_size bytes apart.
struct memory_map_snapshot {
    uint32_t map_size;      // bytes filled by the last read; the room before a read
    uint32_t desc_size;     // as the firmware reports it, never sizeof(EFI_MEMORY_DESCRIPTOR)
    uint32_t desc_ver;
    uint32_t map_key;       // of the last read, for ExitBootServices
    uint32_t map_capacity;  // bytes of descriptor room in the block
    uint32_t reserved;
};
static_assert(sizeof(memory_map_snapshot) == 24 && offsetof(memory_map_snapshot, map_capacity) == 16);

constexpr EFI_GUID memory_map_table_guid = {
    0x800F683F, 0xD08B, 0x423A, {0xA2, 0x93, 0x96, 0x5C, 0x3C, 0x6F, 0xE2, 0xB4}};
template <> inline constexpr EFI_GUID table_guid<memory_map_snapshot> = memory_map_table_guid;

// Descriptors the block has room for beyond what the firmware first reports.
constexpr uint32_t memory_map_slack_descriptors = 32;

inline uint8_t* snapshot_descriptors(memory_map_snapshot* snapshot) {
    return reinterpret_cast<uint8_t*>(snapshot) + sizeof *snapshot;
}

// The descriptor at a byte offset of a map.
inline EFI_MEMORY_DESCRIPTOR* descriptor_at(uint8_t* descriptors, uint32_t offset) {
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(descriptors + offset);
}

// The sizing call: GetMemoryMap with no room. EFI_BUFFER_TOO_SMALL is the
// expected answer, with the bytes the map needs and its descriptor size.
[[nodiscard]] EFI_STATUS query_memory_map_size(UINTN* size, UINTN* desc_size);

// Takes a snapshot: EfiACPIReclaimMemory pool installed as a configuration
// table (before the map is read) when install is set, else EfiLoaderData
// pool. On success the caller owns it (FreePool; and removes the table);
// on failure nothing is left: EFI_LOAD_ERROR when the sizing call does not
// answer EFI_BUFFER_TOO_SMALL, else the failing service's status.
[[nodiscard]] EFI_STATUS snapshot_memory_map(memory_map_snapshot** snapshot, bool install);

// Reads the map again into the same block, with all its room, overwriting
// the descriptors, map_key, desc_size and desc_ver. Returns GetMemoryMap's
// status. Allowed after a failed ExitBootServices.
[[nodiscard]] EFI_STATUS refill_memory_map(memory_map_snapshot* snapshot);
