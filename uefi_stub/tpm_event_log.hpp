// The TPM event log for the kernel, and measurements into the TPM.
#pragma once

#include <stdint.h>

#include "efi_base.hpp"

void publish_tpm_event_log();

// Measures length bytes at address as the tagged event of the given index
// (0: the initial RAM disk, 1: the load options).
[[nodiscard]] EFI_STATUS extend_pcr_with_tagged_event(const void* address, uint32_t length, uint32_t event_index);
