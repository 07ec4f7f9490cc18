// The system registers that the stub reads for its CPU report, the CPU-state
// table and the large-physical-address check. In the image they are read by
// uefi_stub/cpu_registers.S; host tests define these functions themselves.
#pragma once

#include <stdint.h>

extern "C" {
uint32_t read_cpsr();
// SCTLR, the PL1 system control register.
uint32_t read_sctlr();
// HSCTLR, the HYP system control register: only in HYP mode.
uint32_t read_hsctlr();
// ID_MMFR0, memory model feature register 0.
uint32_t read_id_mmfr0();
}

constexpr uint32_t cpsr_mode_mask = 0x1F;
constexpr uint32_t cpsr_mode_hyp = 0x1A;
constexpr uint32_t sctlr_mmu_enable = 0x1;
