// The random seed handed to the kernel as a configuration table.
#pragma once

#include "efi_base.hpp"

[[nodiscard]] EFI_STATUS collect_random_seed();
