// Not built yet: no log is published and nothing is measured, as on
// firmware without a TPM.
#include "tpm_event_log.hpp"

void publish_tpm_event_log() {}

EFI_STATUS extend_pcr_with_tagged_event(const void*, uint32_t, uint32_t) { return EFI_UNSUPPORTED; }
