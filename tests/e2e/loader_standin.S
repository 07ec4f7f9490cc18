/* A boot-loader stand-in for the end-to-end tests: enters the image at a
 * chosen offset, in a chosen mode, with chosen r1 and r2. The test harness
 * fills the parameter block (found by its "QLDR" tag) in a copy of this file.
 * It also answers the semihosting request 0x17 (enter supervisor mode) as a
 * debug monitor would, since QEMU does not, and counts the requests. */

    .syntax unified
    .arm
    .text
    .globl _start
_start:
    mrs     r0, cpsr
    and     r0, r0, #0x1F
    cmp     r0, #0x1A
    beq     enter                       @ reset in HYP mode: enter as we are
    ldr     r0, param_flags
    tst     r0, #2                      @ bit 1: serve requests (needs VBAR, ARMv7)
    beq     enter
    adr     r0, standin_vectors
    mcr     p15, 0, r0, c12, c0, 0      @ VBAR
    adr     sp, standin_stack_top       @ the SVC stack of the request handler
enter:
    ldr     r4, param_mode
    ldr     r0, param_flags
    tst     r0, #1                      @ bit 0: enter with IRQ and FIQ unmasked
    orreq   r4, r4, #0xC0
    ldr     r3, param_image
    ldr     r0, param_offset
    add     r3, r3, r0
    ldr     r1, param_r1
    ldr     r2, param_r2
    and     r0, r4, #0x1F
    cmp     r0, #0x1A
    msrne   cpsr_c, r4                  @ only r0 - r7 survive into FIQ mode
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
 * mode. Anything else spins, and so does a second request. */
svc_handler:
    cmp     r0, #0x17
    bne     .
    push    {r1}
    ldr     r1, param_requests
    add     r1, r1, #1
    str     r1, param_requests
    cmp     r1, #1
    pop     {r1}
    bne     .
    mov     pc, lr

    .p2align 4
    .ascii  "QLDR"
param_image:    .long 0
param_offset:   .long 0
param_mode:     .long 0x13
param_r1:       .long 0
param_r2:       .long 0
param_flags:    .long 0
param_requests: .long 0

    .p2align 3
    .space  256
standin_stack_top:
