/* The test kernel's entry: records the registers and CPU state exactly as the
 * boot image handed them over, sets a stack in its own zero-initialised data
 * and runs the checks. Position independent: it runs at any address. */

    .syntax unified
    .arm
    .section .text.start, "ax", %progbits

    .globl test_kernel_start
test_kernel_start:
    b       1f
    .ascii  "QTK1"                      @ marks the file as this test kernel
1:  mov     r4, r0
    mov     r5, r1
    mov     r6, r2
    adr     r7, test_kernel_start
    mrs     r8, cpsr
    mrc     p15, 0, r9, c1, c0, 0       @ SCTLR
    mov     r10, #0
    and     r0, r8, #0x1F
    cmp     r0, #0x1A                   @ HYP mode: HSCTLR too
    bne     2f
    .arch armv7-a
    .arch_extension virt
    mrc     p15, 4, r10, c1, c0, 0
    .arch QUARN_ARCH
2:  adr     r0, stack_top_offset
    ldr     r1, [r0]
    add     sp, r0, r1
    sub     sp, sp, #32                 @ the entry record, on the new stack
    stmia   sp, {r4 - r10}
    mov     r0, sp
    bl      test_kernel_main            @ never returns
3:  b       3b

    .p2align 2
stack_top_offset:
    .long   test_kernel_stack_top - stack_top_offset

/* semihosting_call(operation, argument): the ARM semihosting trap. */
    .text
    .globl semihosting_call
semihosting_call:
    push    {r4, lr}
    svc     #0x123456
    pop     {r4, lr}
#if __ARM_ARCH >= 5 || defined(__ARM_ARCH_4T__)
    bx      lr
#else
    mov     pc, lr
#endif
