/* halt_with_message: the single fatal path of the boot core and the decoder.
 * The message goes to the message output between its frame, then the CPU
 * spins with the message's address in r0, for whoever inspects the halted
 * processor. Mode, interrupt masks and caches stay as they are. */

#include "asm_macros.inc"

    .syntax unified
    .arm
    .text

func halt_with_message
    mov     r4, r0
    adr     r0, halt_frame_before
    bl      message_output
    mov     r0, r4
    bl      message_output
    adr     r0, halt_frame_after
    bl      message_output
    mov     r0, r4
    .globl halt_spin
halt_spin:
    b       halt_spin
halt_frame_before:
    .asciz  "\n\n"
halt_frame_after:
    .asciz  "\n\n -- System halted"
    .p2align 2
endfunc halt_with_message
