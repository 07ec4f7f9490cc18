// Not built yet: nothing is checked or recorded.
#include "cpu_state.hpp"

EFI_STATUS check_cpu_and_record_entry_state() { return EFI_SUCCESS; }

void record_handoff_cpu_state() {}
