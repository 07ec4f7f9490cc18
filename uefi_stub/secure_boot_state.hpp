// Whether the firmware enforces Secure Boot, from its variables.
#pragma once

#include <stdint.h>

enum secure_boot_state : uint32_t {
    secure_boot_undetermined = 1,  // "SecureBoot" could not be read
    secure_boot_disabled = 2,
    secure_boot_enabled = 3,
};

[[nodiscard]] secure_boot_state query_secure_boot_state();
