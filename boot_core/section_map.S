/* The flat section map that the MMU enable routines run behind, and the
 * last steps that turn the MMU on. */

#include "asm_macros.inc"
#include "cp15_registers.inc"
#include "image_layout.h"

    .syntax unified
    .arm
    .section .text.caches_mmu.section_map, "ax", %progbits

#define SECTION_OUTSIDE   0xc12       /* full access, section, bit 4 (XN), uncached */
#define SECTION_FULL      0xc00       /* full access */
#define SECTION_ATTR_MASK 0x1c        /* bits 4:2: XN, C, B */
#define SECTION_XN        0x10
#define WINDOW_SIZE       0x10000000  /* 256 MiB */
#define LAST_SECTION      0xfff

/* build_section_map: a first-level table of 4096 identity sections at
 * (r4 - 0x4000) rounded down to 16 KiB. Sections in the cacheable window
 * (256 MiB from the map's address rounded down to 256 KiB, wrapping to
 * nothing in the topmost 256 MiB) get the attributes r6; the rest are
 * uncached and execute-never. Every section that holds the running image's
 * code, and the one after this routine's own, get r6 too wherever they lie:
 * the start-up line, the decoder and the routines run from them with the MMU
 * on, also when the image lies outside the window.
 * In: r4 = kernel address (bit 0 clear), r6 = attributes (0x1e or 0x0e).
 * Out: r3 = map address, r9 = window base. Changes r0, r1, r2, r10. */
func build_section_map
    sub     r3, r4, #SECTION_MAP_SIZE
    mov     r3, r3, lsr #14
    mov     r3, r3, lsl #14             @ map: 16 KiB aligned, ends at or below r4
    mov     r9, r3, lsr #18
    mov     r9, r9, lsl #18             @ W
    add     r10, r9, #WINDOW_SIZE       @ E, modulo 2^32
    mov     r0, #SECTION_FULL
    orr     r0, r0, #(SECTION_OUTSIDE & 0xff)
    mov     r1, r3
1:  cmp     r0, r9                      @ inside when W <= d and d <= E
    cmphs   r10, r0
    bic     r0, r0, #SECTION_ATTR_MASK
    orrhs   r0, r0, r6
    orrlo   r0, r0, #SECTION_XN
    str     r0, [r1], #4
    adds    r0, r0, #0x100000
    bcc     1b                          @ until the base wraps past section 4095

    /* The running image's code, from its first routine to its end, and at
     * least up to the section after this routine's; never past the map. */
    adr_far r0, boot_core_entry
    mov     r0, r0, lsr #20             @ first section
    adr_far r1, image_code_end
    sub     r1, r1, #1
    mov     r1, r1, lsr #20             @ last section of code
    adr     r2, build_section_map
    mov     r2, r2, lsr #20
    add     r2, r2, #1
    cmp     r1, r2
    movlo   r1, r2
    cmp     r1, #(LAST_SECTION + 1)
    movhs   r1, #(LAST_SECTION & 0xff0)
    orrhs   r1, r1, #(LAST_SECTION & 0xf)
2:  mov     r2, r0, lsl #20
    orr     r2, r2, #SECTION_FULL
    orr     r2, r2, r6
    str     r2, [r3, r0, lsl #2]
    add     r0, r0, #1
    cmp     r0, r1
    bls     2b
    ret_lr
endfunc build_section_map

/* mmu_enable_tail: MMU, data cache and write buffer on behind the map.
 * In: r0 = control value without bits 0, 2 and 3; r3 = map address.
 * Changes r0 and r1. The control register is written, read back and
 * returned from within one 32-byte-aligned block, and the return takes the
 * value read back as an operand, so it cannot complete before the read. */
func mmu_enable_tail
    orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
    write_cp15 r3, TTBR0
    mvn     r1, #0                      @ every domain manager
    write_cp15 r1, DACR
    b       mmu_enable_block
    .p2align 5                          @ the gap is never executed
mmu_enable_block:
    write_cp15 r0, SCTLR
    read_cp15 r0, SCTLR
    sub     pc, lr, r0, lsr #32         @ lr - 0
endfunc mmu_enable_tail
