// The memory-attribute protocol: read and change the access attributes
// (EFI_MEMORY_RO, EFI_MEMORY_XP, ...) of ranges of memory.
#pragma once

#include "efi_base.hpp"

// GetMemoryAttributes reports the attribute bits of a range. SetMemoryAttributes turns the given
// bits on and ClearMemoryAttributes turns them off, leaving other bits as they are. For example,
// clearing EFI_MEMORY_XP makes a range executable while an EFI_MEMORY_RO bit stays set.
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    EFI_STATUS (*GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base,
                                      uint64_t length, uint64_t* attributes);
    EFI_STATUS (*SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base,
                                      uint64_t length, uint64_t attributes);
    EFI_STATUS (*ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base,
                                        uint64_t length, uint64_t attributes);
};
static_assert(arm_layout(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL), 12));

template <>
inline constexpr EFI_GUID protocol_guid<EFI_MEMORY_ATTRIBUTE_PROTOCOL> = {
    0xF4560CF6, 0x40EC, 0x4B4A, {0xA1, 0x92, 0xBF, 0x1D, 0x57, 0xD0, 0xB1, 0x89}};
