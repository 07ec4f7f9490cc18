/* uefi_handoff_entry: the boot core's entry for the UEFI boot stub, once
 * boot services are gone. It adapts to the CPU state the firmware left
 * (HYP mode or not, MMU on or off), records the entry mode, cleans what must
 * reach memory and joins the start-up line at fixup_and_zero. The stub's
 * kernel address is final: no RAM-start search, no early cache decision, no
 * overlap test or relocation here. */

#include "asm_macros.inc"
#include "cp15_registers.inc"
#include "cpu_cache_ops.inc"
#include "cpu_modes.inc"
#include "image_layout.h"

    .syntax unified
    .arm
    .section .text.uefi_handoff, "ax", %progbits

/* In: r0 = kernel address (even), r1 = device tree, r2 = its size in bytes;
 * the MMU, caches, mode and interrupt masks as the firmware left them. The
 * caller has made room for the kernel and, with the MMU off, for the section
 * map in the 16 KiB below it. Never returns. */
func uefi_handoff_entry
    mov     r4, r0                      @ caches_deferred clear: a full clean
    mov     r8, r1
    mov     r6, r2                      @ clean_caches keeps r6
    /* In HYP mode the HYP control register, not SCTLR, enables the CP15
     * barriers that the cleans and the disable use, and the firmware may
     * have left them disabled. */
    mrs     r0, cpsr
    and     r0, r0, #MODE_MASK
    cmp     r0, #MODE_HYP
    bne     5f
    hyp_instructions_begin
    read_cp15 r0, HSCTLR
    orr     r0, r0, #HSCTLR_CP15BEN
    write_cp15 r0, HSCTLR
    isb
    hyp_instructions_end
5:
    /* The search, the table, the disable and clean routines, the hand-over
     * code and this entry, to memory before anything else runs them. */
    adr_far r0, run_cpu_cache_op
    adr     r1, uefi_handoff_end
    bl      clean_caches
    mrs     r0, cpsr
    msr     spsr_cxsf, r0               @ boot_mode_record: the mode at the call
    and     r0, r0, #MODE_MASK
    cmp     r0, #MODE_HYP
    bne     3f
    hyp_instructions_begin
    read_cp15 r1, HSCTLR
    hyp_instructions_end
    tst     r1, #SCTLR_M
    beq     2f
    /* HYP MMU on: the boot core stays in HYP mode on the firmware's
     * translation and caches. The hand-over's hypervisor call then arrives
     * in slot 2 of kernel_entry_vectors, in ARM state. */
    bic     r1, r1, #HSCTLR_TE
    adr_far r0, kernel_entry_vectors
    hyp_instructions_begin
    write_cp15 r1, HSCTLR
    write_cp15 r0, HVBAR
    isb
    hyp_instructions_end
    b       4f
    /* HYP MMU off: the HYP stub and supervisor mode, as from a boot loader;
     * the kernel is entered back in HYP mode. */
2:  mov     r5, r4
    bl      install_hyp_trap_handler    @ changes r4 and r7
    leave_hyp_for_svc r0, r1, 1f
1:  mov     r0, #MODE_HYP
    msr     spsr_cxsf, r0               @ boot_mode_record: HYP alone
    orr     r4, r5, #CACHES_DEFERRED    @ own caches after the zeroing
    b       4f
    /* Any other mode stays, with its interrupt masks. */
3:  read_cp15 r1, SCTLR
    tst     r1, #SCTLR_M
    orreq   r4, r4, #CACHES_DEFERRED    @ MMU off: own caches after the zeroing
4:  mov     r0, r8                      @ the whole tree, when the MMU is on
    add     r1, r8, r6
    bl      clean_caches
    adr_far r0, layout_word_stack_top
    ldr     sp, [r0]
    add     sp, sp, r0
    mvn     r7, #0                      @ machine type 0xFFFFFFFF
    b       fixup_and_zero
uefi_handoff_end:
endfunc uefi_handoff_entry
