// Loading a file that a device path names, through the handle that serves it.
#pragma once

#include "efi_base.hpp"
#include "efi_device_path.hpp"

// Called with *buffer_size 0 and no buffer, LoadFile answers
// EFI_BUFFER_TOO_SMALL with the size needed; called with a buffer of that
// size, it fills it and reports the bytes delivered.
struct EFI_LOAD_FILE2_PROTOCOL {
    EFI_STATUS (*LoadFile)(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path, BOOLEAN boot_policy,
                           UINTN* buffer_size, void* buffer);
};
static_assert(arm_layout(sizeof(EFI_LOAD_FILE2_PROTOCOL), 4));

template <>
inline constexpr EFI_GUID protocol_guid<EFI_LOAD_FILE2_PROTOCOL> = {
    0x4006C0C1, 0xFCB3, 0x403E, {0x99, 0x6D, 0x4A, 0x6C, 0x87, 0x24, 0xE0, 0x6D}};
