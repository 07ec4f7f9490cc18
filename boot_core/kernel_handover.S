/* The hand-over to the kernel, and the HYP vectors it is entered through
 * when the image was entered in HYP mode. */

#include "asm_macros.inc"
#include "cp15_registers.inc"

    .syntax unified
    .arm
    .section .text.kernel_handover, "ax", %progbits

/* kernel_entry_vectors: HYP vector table for the hand-over. Slot 2 (an HVC
 * taken in HYP mode) turns the HYP MMU off first; slot 5 (an HVC from
 * supervisor mode) enters the kernel; any other exception spins in its slot. */
    .p2align 5
func kernel_entry_vectors
    b       .                           @ 0 reset
    b       .                           @ 1 undefined instruction
    b       hyp_mmu_off_then_jump       @ 2 hypervisor call in HYP mode
    b       .                           @ 3 prefetch abort
    b       .                           @ 4 data abort
    b       jump_to_kernel              @ 5 HYP trap
    b       .                           @ 6 IRQ
    b       .                           @ 7 FIQ
endfunc kernel_entry_vectors

/* jump_to_kernel: the kernel entry contract. In: r4 kernel address, r7
 * machine type, r8 device tree. Never returns. */
func jump_to_kernel
    mov     r0, #0
    mov     r1, r7
    mov     r2, r8
    mov     pc, r4
endfunc jump_to_kernel

/* hyp_mmu_off_then_jump: in HYP mode, HYP MMU and data cache off, then the kernel. */
func hyp_mmu_off_then_jump
    hyp_instructions_begin
    read_cp15 r0, HSCTLR
    bic     r0, r0, #(SCTLR_M | SCTLR_C)
    write_cp15 r0, HSCTLR
    isb
    hyp_instructions_end
    b       jump_to_kernel
endfunc hyp_mmu_off_then_jump
