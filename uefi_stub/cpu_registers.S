/* The system registers the UEFI boot stub reads (cpu_registers.hpp). Each
 * follows the procedure-call standard and changes only r0. */

#include "asm_macros.inc"
#include "cp15_registers.inc"

    .syntax unified
    .arm
    .text

func read_cpsr
    mrs     r0, cpsr
    ret_lr
endfunc read_cpsr

func read_sctlr
    read_cp15 r0, SCTLR
    ret_lr
endfunc read_sctlr

/* Undefined outside HYP mode: the caller asks only in HYP mode. */
func read_hsctlr
    hyp_instructions_begin
    read_cp15 r0, HSCTLR
    hyp_instructions_end
    ret_lr
endfunc read_hsctlr

func read_id_mmfr0
    read_cp15 r0, ID_MMFR0
    ret_lr
endfunc read_id_mmfr0
