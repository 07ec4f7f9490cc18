/* clean_caches and its routines: the data cache written back to memory and
 * the instruction side made to see what was written, so that code just
 * copied or unpacked can run.
 *
 * Register contract: in r4 = kernel address with bit 0 = caches_deferred,
 * r0 = first byte of the range, r1 = one past its last byte. Keeps r4-r8
 * and sp; may change r0-r3, r9-r12 and the flags; out r9 = main ID. No
 * stack, writes no memory. With caches_deferred set the caches are not on
 * yet, and each routine leaves out its data-cache work. Only
 * clean_range_by_line uses the range, which it finds in r0 and r11. */

#include "asm_macros.inc"
#include "cp15_registers.inc"
#include "cpu_cache_ops.inc"

    .syntax unified
    .arm
    .section .text.caches_mmu.clean, "ax", %progbits

#define ID_MMFR1_WHOLE_CACHE_OPS  0xF0000   /* L1 cache clean by set and way */
#define CTR_DMINLINE_SHIFT        16
#define CACHE_SEGMENTS            7         /* segments 7..0 */
#define CACHE_INDICES             63        /* indices 63..0 per segment */

func clean_caches
    mov     r11, r1                     @ the search compares in r1 and r2
    mov     r3, #CPU_CACHE_ROW_CLEAN
    b       run_cpu_cache_op
endfunc clean_caches

/* clean_range_by_line (row 17): by address over the range, or the whole
 * cache where the processor cleans it in one operation. CP15 barriers are
 * enabled first, even when deferred, for the barriers at the end. */
func clean_range_by_line
    read_cp15 r1, SCTLR
    tst     r1, #SCTLR_CP15BEN
    bne     1f
    orr     r1, r1, #SCTLR_CP15BEN
    write_cp15 r1, SCTLR
    isb_after_cp15ben r2
1:  tst     r4, #CACHES_DEFERRED
    bne     3f
    read_cp15 r1, ID_MMFR1
    tst     r1, #ID_MMFR1_WHOLE_CACHE_OPS
    movne   r1, #0
    write_cp15_if ne, r1, CLEAN_INVALIDATE_DCACHE
    bne     3f
    cmp     r11, r0
    bls     3f                          @ an empty range cleans nothing
    read_cp15 r1, CTR
    mov     r1, r1, lsr #CTR_DMINLINE_SHIFT
    and     r1, r1, #0xF
    mov     r2, #4
    mov     r2, r2, lsl r1              @ the smallest data-cache line, in bytes
    sub     r1, r2, #1
    bic     r0, r0, r1                  @ the line of the first byte
    sub     r11, r11, #1
    bic     r11, r11, r1                @ the line of the last byte
2:  write_cp15 r0, CLEAN_INVALIDATE_DCACHE_LINE
    cmp     r0, r11                     @ compared before the step: no wrap at the top
    addlo   r0, r0, r2
    blo     2b
3:  mov     r1, #0
    write_cp15_barrier r1, DRAIN_WRITE_BUFFER
    write_cp15 r1, INVALIDATE_ICACHE
    write_cp15_barrier r1, DRAIN_WRITE_BUFFER
    write_cp15_barrier r1, CP15_ISB
    ret_lr
endfunc clean_range_by_line

/* clean_by_reading (rows 7, 8, 9, 13, 14): reads twice the data cache's size
 * from this routine's own code, which evicts every dirty line; 64 KiB in
 * 32-byte steps on a processor without a cache type register (which reads
 * as the main ID, r9). */
func clean_by_reading
    tst     r4, #CACHES_DEFERRED
    bne     2f
    mov     r1, #0x10000                @ size
    mov     r2, #32                     @ step
    read_cp15 r3, CTR
    cmp     r3, r9
    beq     reading_walk
    mov     r10, r3, lsr #18            @ size field, bits 20:18
    and     r10, r10, #7
    mov     r1, #0x400
    mov     r1, r1, lsl r10
    tst     r3, #(1 << 14)              @ the 1.5 multiplier
    addne   r1, r1, r1, lsr #1
    mov     r10, r3, lsr #12            @ line length, bits 13:12
    and     r10, r10, #3
    mov     r2, #8
    mov     r2, r2, lsl r10
reading_walk:                           @ r1 = bytes to read, r2 = step
    adr     r0, clean_by_reading
    bic     r0, r0, #0x3F
    add     r1, r1, r0
3:  ldr     r3, [r0], r2
    cmp     r0, r1
    blo     3b
    mov     r0, #0
    write_cp15 r0, INVALIDATE_ICACHE
    write_cp15 r0, INVALIDATE_DCACHE
    write_cp15_barrier r0, DRAIN_WRITE_BUFFER
2:  ret_lr
endfunc clean_by_reading

/* clean_by_test_loop (rows 5, 10, 11, 15): test, clean and invalidate until
 * no dirty line is left. */
func clean_by_test_loop
    tst     r4, #CACHES_DEFERRED
    bne     2f
1:  read_cp15 APSR_nzcv, TEST_CLEAN_INVALIDATE_DCACHE
    bne     1b
    mov     r0, #0
    write_cp15 r0, INVALIDATE_ICACHE
    write_cp15_barrier r0, DRAIN_WRITE_BUFFER
2:  ret_lr
endfunc clean_by_test_loop

/* clean_flush_all (row 12). */
func clean_flush_all
    tst     r4, #CACHES_DEFERRED
    bne     1f
    mov     r0, #0
    write_cp15 r0, CLEAN_INVALIDATE_DCACHE
    write_cp15 r0, INVALIDATE_ICACHE
    write_cp15_barrier r0, DRAIN_WRITE_BUFFER
1:  ret_lr
endfunc clean_flush_all

/* clean_whole_cache (row 16): the instruction cache is invalidated and the
 * write buffer drained even when deferred. */
func clean_whole_cache
    mov     r0, #0
    tst     r4, #CACHES_DEFERRED
    write_cp15_if eq, r0, CLEAN_INVALIDATE_DCACHE
    write_cp15 r0, INVALIDATE_ICACHE
    write_cp15_if eq, r0, CLEAN_INVALIDATE_UNIFIED_CACHE
    write_cp15_barrier r0, DRAIN_WRITE_BUFFER
    ret_lr
endfunc clean_whole_cache

/* mpu_split_clean (row 4): every line by segment and index, 8 x 64. */
func mpu_split_clean
    tst     r4, #CACHES_DEFERRED
    bne     3f
    mov     r1, #CACHE_SEGMENTS
1:  mov     r2, #CACHE_INDICES
2:  mov     r3, r2, lsl #26
    orr     r3, r3, r1, lsl #5
    write_cp15 r3, CLEAN_INVALIDATE_DCACHE_ENTRY
    subs    r2, r2, #1
    bpl     2b
    subs    r1, r1, #1
    bpl     1b
    mov     r0, #0
    write_cp15 r0, INVALIDATE_ICACHE
    write_cp15_barrier r0, DRAIN_WRITE_BUFFER
3:  ret_lr
endfunc mpu_split_clean

/* mpu_unified_clean (row 3): the unified cache invalidated. */
func mpu_unified_clean
    tst     r4, #CACHES_DEFERRED
    bne     1f
    mov     r0, #0
    write_cp15 r0, INVALIDATE_UNIFIED_CACHE
1:  ret_lr
endfunc mpu_unified_clean
