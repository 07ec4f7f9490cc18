// The graphics-output protocol. Only its GUID is needed so far.
#pragma once

#include "efi_base.hpp"

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;

template <>
inline constexpr EFI_GUID protocol_guid<EFI_GRAPHICS_OUTPUT_PROTOCOL> = {
    0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};
