// Conversion of device-path text (such as "VenHw(...)/\dir\file") into
// device paths, and the media node that names a file on a volume.
#pragma once

#include "efi_base.hpp"
#include "efi_device_path.hpp"

// Both conversions return a path in pool memory that the caller releases with
// FreePool, or null when the text does not convert.
struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
    EFI_DEVICE_PATH_PROTOCOL* (*ConvertTextToDeviceNode)(const CHAR16* text_device_node);
    EFI_DEVICE_PATH_PROTOCOL* (*ConvertTextToDevicePath)(const CHAR16* text_device_path);
};
static_assert(arm_layout(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL), 8));

template <>
inline constexpr EFI_GUID protocol_guid<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL> = {
    0x05C99A21, 0xC70F, 0x4AD2, {0x8A, 0x5F, 0x35, 0xDF, 0x33, 0x43, 0xF5, 0x1E}};
