// The CPU report, the CPU-state table for the kernel and the
// large-physical-address check; and the CPU state recorded at the hand-off.
#pragma once

#include <stdint.h>

#include "efi/efi_base.hpp"

// The state in which the firmware started the stub and left the CPU at the
// hand-off, handed to the kernel as a configuration table. The control
// register is HSCTLR in HYP mode, else SCTLR.
struct register_snapshot {
    uint32_t entry_cpsr;
    uint32_t entry_sctlr;
    uint32_t handoff_cpsr;
    uint32_t handoff_sctlr;
};
static_assert(sizeof(register_snapshot) == 16 && offsetof(register_snapshot, handoff_sctlr) == 12);

constexpr EFI_GUID register_snapshot_guid = {
    0xEF79E4AA, 0x3C3D, 0x4989, {0xB9, 0x02, 0x07, 0xA9, 0x43, 0xE5, 0x50, 0xD2}};
template <> inline constexpr EFI_GUID table_guid<register_snapshot> = register_snapshot_guid;

// The record, once check_cpu_and_record_entry_state has allocated it.
extern register_snapshot* register_snapshot_ptr;

// Reports the mode and the MMU, publishes the record with the entry state,
// and refuses a CPU without the large physical address extension
// (EFI_UNSUPPORTED). On any failure no record and no table remain.
[[nodiscard]] EFI_STATUS check_cpu_and_record_entry_state();

// After boot services are gone, directly before the hand-off.
void record_handoff_cpu_state();
