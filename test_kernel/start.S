/* The test kernel's entry: records the registers and CPU state exactly as the
 * boot image handed them over, sets a stack in its own zero-initialised data
 * and runs the checks. Position independent: it runs at any address. Also
 * the readers of the system registers the checks report. */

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
    mov     r11, #0
    mov     r12, #0
    and     r0, r8, #0x1F
    cmp     r0, #0x10                   @ user and system mode have no SPSR
    cmpne   r0, #0x1F
    mrsne   r11, spsr                   @ what the boot core left in its mode's SPSR
    cmp     r0, #0x1A                   @ HYP mode: HSCTLR and SPSR_svc too
    bne     2f
    .arch armv7-a
    .arch_extension virt
    mrc     p15, 4, r10, c1, c0, 0
    mrs     r12, SPSR_svc
    .arch QUARN_ARCH
2:  adr     r0, stack_top_offset
    ldr     r1, [r0]
    add     sp, r0, r1
    sub     sp, sp, #40                 @ the entry record, on the new stack
    stmia   sp, {r4 - r12}
    mov     r0, sp
    bl      test_kernel_main            @ never returns
3:  b       3b

    .p2align 2
stack_top_offset:
    .long   test_kernel_stack_top - stack_top_offset

    .text

.macro return
#if __ARM_ARCH >= 5 || defined(__ARM_ARCH_4T__)
    bx      lr
#else
    mov     pc, lr
#endif
.endm

/* semihosting_call(operation, argument): the ARM semihosting trap. */
    .globl semihosting_call
semihosting_call:
    push    {r4, lr}
    svc     #0x123456
    pop     {r4, lr}
    return

/* read_main_id(): MIDR. */
    .globl read_main_id
read_main_id:
    mrc     p15, 0, r0, c0, c0, 0
    return

/* read_hyp_registers(out[9]), in HYP mode: HVBAR, HCR, HCPTR, HSTR, HDCR,
 * VPIDR, VMPIDR, MPIDR, ID_PFR1. */
    .globl read_hyp_registers
read_hyp_registers:
    .arch armv7-a
    .arch_extension virt
    mrc     p15, 4, r1, c12, c0, 0
    mrc     p15, 4, r2, c1, c1, 0
    mrc     p15, 4, r3, c1, c1, 2
    mrc     p15, 4, r12, c1, c1, 3
    stmia   r0!, {r1 - r3, r12}
    mrc     p15, 4, r1, c1, c1, 1
    mrc     p15, 4, r2, c0, c0, 0
    mrc     p15, 4, r3, c0, c0, 5
    mrc     p15, 0, r12, c0, c0, 5
    stmia   r0!, {r1 - r3, r12}
    mrc     p15, 0, r1, c0, c1, 1
    str     r1, [r0]
    .arch QUARN_ARCH
    return

/* read_gic_hyp_registers(out[2]), in HYP mode with the GIC system-register
 * interface: ICC_HSRE, ICH_HCR. */
    .globl read_gic_hyp_registers
read_gic_hyp_registers:
    mrc     p15, 4, r1, c12, c9, 5
    mrc     p15, 4, r2, c12, c11, 0
    stmia   r0, {r1, r2}
    return

/* read_protection_registers(out[7]), on a protection-unit processor: region
 * 7 data and instruction, data and instruction cacheable bits, bufferable
 * bits, data and instruction access permissions. */
    .globl read_protection_registers
read_protection_registers:
    mrc     p15, 0, r1, c6, c7, 0
    mrc     p15, 0, r2, c6, c7, 1
    mrc     p15, 0, r3, c2, c0, 0
    mrc     p15, 0, r12, c2, c0, 1
    stmia   r0!, {r1 - r3, r12}
    mrc     p15, 0, r1, c3, c0, 0
    mrc     p15, 0, r2, c5, c0, 0
    mrc     p15, 0, r3, c5, c0, 1
    stmia   r0, {r1 - r3}
    return
