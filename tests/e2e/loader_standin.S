/* A boot-loader stand-in for the end-to-end tests: enters the image at a
 * chosen offset, in a chosen mode, with chosen r1 and r2. The test harness
 * fills the parameter block (found by its "QLDR" tag) in a copy of this file.
 * Before the entry it can change control-register bits and the translation
 * table base control, fill a stretch of memory with a pattern, and, reset in
 * HYP mode, put values into the HYP registers that a reset does not give
 * and set HSCTLR bits. Outside HYP mode the mode word also gives the
 * asynchronous-abort mask.
 * It also answers the semihosting request 0x17 (enter supervisor mode) as a
 * debug monitor would, since QEMU does not, counts the requests, and uses
 * r1-r3 and r12 while at it. With FLAG_HANDOFF it calls the UEFI hand-off
 * entry instead (handoff_caller.S). */

    .syntax unified
    .arm
    .text

#define FLAG_UNMASK       (1 << 0)      /* enter with IRQ and FIQ unmasked */
#define FLAG_SERVE        (1 << 1)      /* serve semihosting requests (needs VBAR, ARMv7) */
#define FLAG_DIRTY_HYP    (1 << 2)      /* non-reset HYP registers */
#define FLAG_HANDOFF      (1 << 3)      /* call uefi_handoff_entry */
#define FILL_PATTERN      0xFEEDFACE

    .globl _start
_start:
    adr     sp, standin_stack_top       @ this mode's stack, and the request handler's
    ldr     r4, param_flags
    mrs     r0, cpsr
    and     r0, r0, #0x1F
    cmp     r0, #0x1A
    bne     1f
    tst     r4, #FLAG_DIRTY_HYP         @ reset in HYP mode: enter as we are
    blne    dirty_hyp_state
    ldr     r0, param_hsctlr_set        @ HYP control bits the entry must clear or keep
    cmp     r0, #0
    blne    set_hsctlr_bits
    b       2f
1:  tst     r4, #FLAG_SERVE
    adrne   r0, standin_vectors
    mcrne   p15, 0, r0, c12, c0, 0      @ VBAR

2:  mrc     p15, 0, r0, c1, c0, 0       @ SCTLR bits as the scenario wants them
    ldr     r1, param_sctlr_clear
    bic     r0, r0, r1
    ldr     r1, param_sctlr_set
    orr     r0, r0, r1
    mcr     p15, 0, r0, c1, c0, 0
    ldr     r0, param_ttbcr             @ translation table base control, when given
    cmp     r0, #0
    mcrne   p15, 0, r0, c2, c0, 2

    ldr     r0, param_fill_at           @ memory that must show what the boot wrote
    ldr     r1, param_fill_bytes
    add     r1, r1, r0
    ldr     r2, =FILL_PATTERN
3:  cmp     r0, r1
    strlo   r2, [r0], #4
    blo     3b

    ldr     r4, param_mode
    ldr     r0, param_flags
    tst     r0, #FLAG_UNMASK
    orreq   r4, r4, #0xC0
    mrs     r0, cpsr                    @ reset in HYP mode: stay there
    and     r0, r0, #0x1F
    cmp     r0, #0x1A
    msrne   cpsr_cx, r4                 @ only r0 - r7 survive into FIQ mode
    ldr     r0, param_flags
    bne     4f
    tst     r0, #FLAG_UNMASK            @ in HYP mode the masks alone, all three
    blne    unmask_in_hyp
    ldr     r0, param_flags
4:
    tst     r0, #FLAG_HANDOFF
    adrne   r0, param_image
    adrne   r1, standin_stack_top
    bne     handoff_caller
    ldr     r3, param_image
    ldr     r0, param_offset
    add     r3, r3, r0
    ldr     r1, param_r1
    ldr     r2, param_r2
    ldr     r0, =0xDEADBEEF             @ r0 is not part of the entry contract
    mov     pc, r3

    .ltorg
    .p2align 5
standin_vectors:
    b       .                           @ reset
    b       .                           @ undefined instruction
    b       svc_handler                 @ supervisor call
    b       .                           @ prefetch abort
    b       .                           @ data abort
    b       .
    b       .                           @ IRQ
    b       .                           @ FIQ

/* SVC 0x123456 with r0 = 0x17 from user mode: return to the caller in SVC
 * mode, with r1-r3 and r12 used up as a monitor may. Anything else spins,
 * and so does a second request. */
svc_handler:
    cmp     r0, #0x17
    bne     .
    ldr     r1, param_requests
    add     r1, r1, #1
    str     r1, param_requests
    cmp     r1, #1
    bne     .
    ldr     r1, =0xDEAD0001
    ldr     r2, =0xDEAD0002
    ldr     r3, =0xDEAD0003
    ldr     r12, =0xDEAD000C
    mov     pc, lr
    .ltorg

/* The parameter block; handoff_caller.S reads it by these offsets. */
    .p2align 4
    .ascii  "QLDR"
param_image:        .long 0             @ 0: where the image lies
param_offset:       .long 0             @ 4: entry offset, or uefi_handoff_entry's
param_mode:         .long 0x113         @ 8: mode to enter in, with the A mask (0x100)
param_r1:           .long 0             @ 12
param_r2:           .long 0             @ 16
param_flags:        .long 0             @ 20
param_requests:     .long 0             @ 24: semihosting requests served
param_sctlr_clear:  .long 0             @ 28
param_sctlr_set:    .long 0             @ 32
param_fill_at:      .long 0             @ 36
param_fill_bytes:   .long 0             @ 40
param_r0:           .long 0             @ 44: hand-off: the kernel address
param_tables:       .long 0             @ 48: hand-off: translation tables (16 KiB)
param_guard_point:  .long 0             @ 52: hand-off: image offsets of the stack
param_guard_restore: .long 0            @ 56  guard routines and the RAM-start search,
param_ram_start:    .long 0             @ 60  0 for no library call before the entry
param_ram_result:   .long 0             @ 64: what the search returned
param_ttbcr:        .long 0             @ 68: TTBCR before the entry, 0 for as reset
param_hsctlr_set:   .long 0             @ 72: reset in HYP mode: HSCTLR bits to set

    .p2align 3
    .space  512
standin_stack_top:

/* dirty_hyp_state: in HYP mode, traps and values that a reset does not give,
 * for the HYP stub to clear: virtualisation, coprocessor and CP15 c2 and
 * c15 traps, debug and monitor traps above the counter field, virtual IDs
 * other than the real ones, and the GIC's HYP interface enabled. */
    .arch armv7-a
    .arch_extension virt
/* unmask_in_hyp: IRQ, FIQ and asynchronous aborts unmasked, which a reset
 * in HYP mode leaves masked, so that the image's masking shows. */
unmask_in_hyp:
    cpsie   aif
    bx      lr

/* set_hsctlr_bits(bits): in HYP mode, HSCTLR := HSCTLR OR bits, so that the
 * entry's clearing or keeping of each shows at the kernel. Changes r1. */
set_hsctlr_bits:
    mrc     p15, 4, r1, c1, c0, 0
    orr     r1, r1, r0
    mcr     p15, 4, r1, c1, c0, 0
    isb
    bx      lr

dirty_hyp_state:
    ldr     r0, =0x00080038             @ HCR: TSC, AMO, IMO, FMO
    mcr     p15, 4, r0, c1, c1, 0
    ldr     r0, =0x80100C00             @ HCPTR: TCPAC, TTA, TCP11, TCP10
    mcr     p15, 4, r0, c1, c1, 2
    ldr     r0, =0x00008004             @ HSTR: T15, T2
    mcr     p15, 4, r0, c1, c1, 3
    mrc     p15, 4, r0, c1, c1, 1       @ HDCR: every bit above HPMN
    orr     r0, r0, #0xFE0
    mcr     p15, 4, r0, c1, c1, 1
    ldr     r0, =0x12345678             @ VPIDR
    mcr     p15, 4, r0, c0, c0, 0
    ldr     r0, =0x80000F0F             @ VMPIDR
    mcr     p15, 4, r0, c0, c0, 5
    mrc     p15, 0, r0, c0, c1, 1       @ ID_PFR1: GIC system registers?
    tst     r0, #0xF0000000
    movne   r0, #1
    mcrne   p15, 4, r0, c12, c11, 0     @ ICH_HCR: En
    bx      lr
    .ltorg
