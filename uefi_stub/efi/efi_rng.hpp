// The random-number-generator protocol.
#pragma once

#include "efi_base.hpp"

using EFI_RNG_ALGORITHM = EFI_GUID;

// Raw entropy, without conditioning.
constexpr EFI_RNG_ALGORITHM EFI_RNG_ALGORITHM_RAW = {
    0xE43176D7, 0xB6E8, 0x4827, {0xB7, 0x84, 0x7F, 0xFD, 0xC4, 0xB6, 0x85, 0x61}};

struct EFI_RNG_PROTOCOL {
    EFI_STATUS (*GetInfo)(EFI_RNG_PROTOCOL* self, UINTN* algorithm_list_size, EFI_RNG_ALGORITHM* algorithm_list);
    // A null algorithm asks for the firmware's default one.
    EFI_STATUS (*GetRNG)(EFI_RNG_PROTOCOL* self, const EFI_RNG_ALGORITHM* algorithm, UINTN length, uint8_t* value);
};
static_assert(arm_layout(sizeof(EFI_RNG_PROTOCOL), 8));

template <>
inline constexpr EFI_GUID protocol_guid<EFI_RNG_PROTOCOL> = {
    0x3152BCA5, 0xEADE, 0x433D, {0x86, 0x2E, 0xC0, 0x1C, 0xDC, 0x29, 0x1F, 0x44}};
