/* HYP-mode stub: when the image is entered in HYP mode, the boot core works
 * in supervisor mode and comes back to HYP mode for the kernel through a
 * small hypervisor-call service installed here. No globals, no stack.
 *   call 0: HVBAR := r1, returns r0 = 0
 *   call 1: continue at r1 in HYP mode
 *   other:  returns r0 = hyp_bad_call_code */

#include "asm_macros.inc"
#include "cp15_registers.inc"
#include "image_layout.h"

    .syntax unified
    .arm
    .text

#define HYP_BAD_CALL_CODE 0x0BADCA11
#define HDCR_HPMN_MASK    0x1F          /* counters left to PL1 */
#define ID_PFR1_GIC_MASK  0xF0000000    /* GIC system-register interface */
#define ICC_HSRE_SRE      (1 << 0)
#define ICC_HSRE_ENABLE   (1 << 3)

/* Slot 5 takes an HVC issued in supervisor mode; everything else spins. */
    .p2align 5
func hyp_trap_vectors
    b       .                           @ 0 reset
    b       .                           @ 1 undefined instruction
    b       .                           @ 2 hypervisor call in HYP mode
    b       .                           @ 3 prefetch abort
    b       .                           @ 4 data abort
    b       hyp_trap_handler            @ 5 HYP trap
    b       .                           @ 6 IRQ
    b       .                           @ 7 FIQ
endfunc hyp_trap_vectors

/* install_hyp_trap_handler: in HYP mode, a plain HYP state and the service's
 * vectors; in any other mode, nothing. Leaves r4 = mode number; changes r7
 * in HYP mode; nothing else. */
func install_hyp_trap_handler
    mrs     r4, cpsr
    and     r4, r4, #MODE_MASK
    cmp     r4, #MODE_HYP
    bne     9f
    hyp_instructions_begin
    adr     r7, hyp_trap_vectors
    write_cp15 r7, HVBAR
    mov     r7, #0                      @ no virtualisation, coprocessor or register traps
    write_cp15 r7, HCR
    write_cp15 r7, HCPTR
    write_cp15 r7, HSTR
    write_cp15 r7, HSCTLR               @ HYP MMU, caches and alignment checks off
    read_cp15 r7, HDCR
    and     r7, r7, #HDCR_HPMN_MASK
    write_cp15 r7, HDCR
    read_cp15 r7, SCTLR                 @ the PL1 control register, tidied
    orr     r7, r7, #SCTLR_CP15BEN
    bic     r7, r7, #(SCTLR_ITD | SCTLR_SED)
    bic     r7, r7, #(SCTLR_WXN | SCTLR_UWXN)
    write_cp15 r7, SCTLR
    read_cp15 r7, MIDR                  @ PL1 reads the real identification
    write_cp15 r7, VPIDR
    read_cp15 r7, MPIDR
    write_cp15 r7, VMPIDR
    read_cp15 r7, ID_PFR1
    tst     r7, #ID_PFR1_GIC_MASK
    beq     1f
    read_cp15 r7, ICC_HSRE
    orr     r7, r7, #(ICC_HSRE_SRE | ICC_HSRE_ENABLE)
    write_cp15 r7, ICC_HSRE
    isb
    read_cp15 r7, ICC_HSRE
    tst     r7, #ICC_HSRE_SRE           @ an enable that does not stick is accepted
    movne   r7, #0
    write_cp15_if ne, r7, ICH_HCR       @ ICH_HCR := 0
1:  isb
    hyp_instructions_end
9:  ret_lr
endfunc install_hyp_trap_handler

/* hyp_call_vector_base(address): service call 0. Keeps r1 - r12 and sp. */
func hyp_call_vector_base
    mov     r1, r0
    mov     r0, #0
    hyp_instructions_begin
    hvc     #0
    hyp_instructions_end
    ret_lr
endfunc hyp_call_vector_base

/* hyp_call_jump(address): service call 1; does not come back. */
func hyp_call_jump
    mov     r1, r0
    mov     r0, #1
    hyp_instructions_begin
    hvc     #0
    hyp_instructions_end
    b       .
endfunc hyp_call_jump

/* hyp_trap_handler: in HYP mode through slot 5. */
func hyp_trap_handler
    hyp_instructions_begin
    cmp     r0, #0
    bne     1f
    write_cp15 r1, HVBAR
    isb
    eret                                @ to the caller's mode, after its HVC
1:  cmp     r0, #1
    bne     2f
    bx      r1
2:  movw    r0, #(HYP_BAD_CALL_CODE & 0xFFFF)
    movt    r0, #(HYP_BAD_CALL_CODE >> 16)
    eret
    hyp_instructions_end
endfunc hyp_trap_handler
