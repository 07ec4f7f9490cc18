/*
 * Stands in for the system-register reads with fields of the shared registers table, and counts
 * HSCTLR reads made outside HYP mode.
 */
#include "cpu_registers.hpp"
#include "road_doubles.hpp"

cpu_registers registers;

uint32_t read_cpsr() { return registers.cpsr; }
uint32_t read_sctlr() { return registers.sctlr; }
uint32_t read_hsctlr() {
    if ((registers.cpsr & cpsr_mode_mask) != cpsr_mode_hyp) ++registers.hsctlr_reads_outside_hyp;
    return registers.hsctlr;
}
uint32_t read_id_mmfr0() { return registers.id_mmfr0; }
