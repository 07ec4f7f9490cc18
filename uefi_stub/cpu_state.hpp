// The CPU report, the CPU-state table for the kernel and the
// large-physical-address check; and the CPU state recorded at the hand-off.
#pragma once

#include "efi_base.hpp"

[[nodiscard]] EFI_STATUS check_cpu_and_record_entry_state();

// After boot services are gone, directly before the hand-off.
void record_handoff_cpu_state();
