// Whether the firmware enforces Secure Boot, read from its variables.
#pragma once

#include <stdint.h>

#include "efi/efi.hpp"

enum secure_boot_state : uint32_t {
    secure_boot_undetermined = 1,  // "SecureBoot" could not be read
    secure_boot_disabled = 2,      // off, setup mode, or a first-stage loader that does not validate images
    secure_boot_enabled = 3,
};

// The vendor GUID of the variables through which a first-stage loader
// started before the stub reports its own state.
constexpr EFI_GUID mok_variable_guid = {
    0x605DAB50, 0xE046, 0x4300, {0xAB, 0xB6, 0x3D, 0xD8, 0x10, 0xDD, 0x8B, 0x23}};

// Reads "SecureBoot", "SetupMode" and "MokSBStateRT"; changes nothing.
[[nodiscard]] secure_boot_state query_secure_boot_state();
