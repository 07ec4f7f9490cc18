// Not built yet: reports Secure Boot as off, as the firmware measured here has it.
#include "secure_boot_state.hpp"

secure_boot_state query_secure_boot_state() { return secure_boot_disabled; }
