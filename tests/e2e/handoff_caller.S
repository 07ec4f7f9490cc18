/* The hand-off caller of the end-to-end tests: calls the image's
 * uefi_handoff_entry as the UEFI boot stub does at its end, in one of the
 * four states the entry handles: HYP mode or supervisor mode, each with its
 * MMU off or turned on here behind an identity map of the caller's own
 * (long descriptors in HYP mode, short ones in supervisor mode), caches on.
 * Before that it can use the device-tree library the stub's way: through
 * the image's RAM-start search, between the stack guard's two routines.
 * Entered from loader_standin.S with r0 = its parameter block, r1 = a stack,
 * in the mode and with the interrupt masks the entry is to see. ARMv7 with
 * the virtualisation extensions (QEMU's virt board). */

    .syntax unified
    .arm
    .text
    .arch armv7-a
    .arch_extension virt

#define P_IMAGE          0
#define P_OFFSET         4
#define P_R1             12
#define P_R2             16
#define P_FLAGS          20
#define P_R0             44
#define P_TABLES         48
#define P_GUARD_POINT    52
#define P_GUARD_RESTORE  56
#define P_RAM_START      60
#define P_RAM_RESULT     64
#define FLAG_MMU_ON      (1 << 4)

    .globl handoff_caller
handoff_caller:
    mov     sp, r1
    mov     r11, r0
    ldr     r4, [r11, #P_IMAGE]
    ldr     r0, [r11, #P_RAM_START]
    cmp     r0, #0
    blne    search_between_guard_calls
    ldr     r0, [r11, #P_FLAGS]
    tst     r0, #FLAG_MMU_ON
    beq     1f
    mrs     r0, cpsr
    and     r0, r0, #0x1F
    cmp     r0, #0x1A
    bne     2f
    bl      hyp_mmu_on
    b       1f
2:  bl      svc_mmu_on
1:  ldr     r3, [r11, #P_OFFSET]
    add     r3, r3, r4
    ldr     r0, [r11, #P_R0]
    ldr     r1, [r11, #P_R1]
    ldr     r2, [r11, #P_R2]
    blx     r3                          @ never returns
    b       .

/* The image's RAM-start search on the hand-off's tree, as the stub calls
 * the device-tree library: the guard's entry at its run-time address first,
 * back as linked afterwards. In: r4 = image, r11 = parameters. */
search_between_guard_calls:
    push    {lr}
    ldr     r0, [r11, #P_GUARD_POINT]
    add     r0, r0, r4
    blx     r0
    mov     r0, #0
    ldr     r1, [r11, #P_R1]
    ldr     r3, [r11, #P_RAM_START]
    add     r3, r3, r4
    blx     r3
    str     r0, [r11, #P_RAM_RESULT]
    ldr     r0, [r11, #P_GUARD_RESTORE]
    add     r0, r0, r4
    blx     r0
    pop     {pc}

/* HYP MMU and caches on behind four 1 GiB blocks (long descriptors): the
 * first GiB device memory, the rest normal write-back memory. HSCTLR's
 * Thumb-exception bit is set too, for the entry to clear. */
hyp_mmu_on:
    ldr     r5, [r11, #P_TABLES]
    mov     r6, #0
1:  mov     r0, r6, lsl #30
    orr     r0, r0, #0x740              @ AF, inner shareable, AP read/write
    orr     r0, r0, #1                  @ block
    cmp     r6, #0
    orreq   r0, r0, #(1 << 2)           @ attribute index 1: device
    mov     r1, #0
    add     r2, r5, r6, lsl #3
    strd    r0, r1, [r2]
    add     r6, r6, #1
    cmp     r6, #4
    blo     1b
    ldr     r0, =0x000004FF             @ HMAIR0: 0 normal write-back, 1 device
    mcr     p15, 4, r0, c10, c2, 0
    ldr     r0, =0x80803500             @ HTCR: 4 GiB, inner shareable, write-back walks
    mcr     p15, 4, r0, c2, c0, 2
    mov     r1, #0
    mcrr    p15, 4, r5, r1, c2          @ HTTBR
    isb
    mcr     p15, 4, r0, c8, c7, 0       @ TLBIALLH
    dsb
    isb
    mrc     p15, 4, r0, c1, c0, 0       @ HSCTLR: M, C, I and TE
    orr     r0, r0, #0x1000
    orr     r0, r0, #0x5
    orr     r0, r0, #(1 << 30)
    mcr     p15, 4, r0, c1, c0, 0
    isb
    bx      lr

/* The PL1 MMU and caches on behind 4096 sections (short descriptors),
 * domain 0 client: the first GiB device memory, the rest normal
 * write-back memory. */
svc_mmu_on:
    ldr     r5, [r11, #P_TABLES]
    mov     r6, #0
1:  mov     r0, r6, lsl #20
    orr     r0, r0, #0xC00              @ full access
    cmp     r6, #0x400
    orrlo   r0, r0, #0x6                @ section, B: device
    orrhs   r0, r0, #0xE                @ section, C, B: write-back
    str     r0, [r5, r6, lsl #2]
    add     r6, r6, #1
    cmp     r6, #0x1000
    blo     1b
    mov     r0, #0
    mcr     p15, 0, r0, c2, c0, 2       @ TTBCR: short descriptors, TTBR0 only
    mcr     p15, 0, r5, c2, c0, 0       @ TTBR0
    mov     r0, #1
    mcr     p15, 0, r0, c3, c0, 0       @ DACR: domain 0 client
    mcr     p15, 0, r0, c8, c7, 0       @ TLBIALL
    dsb
    isb
    mrc     p15, 0, r0, c1, c0, 0       @ SCTLR: M, C, I
    orr     r0, r0, #0x1000
    orr     r0, r0, #0x5
    mcr     p15, 0, r0, c1, c0, 0
    isb
    bx      lr
    .ltorg
