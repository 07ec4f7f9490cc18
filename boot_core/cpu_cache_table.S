/* cpu_cache_table and the search that the three cache operations share.
 *
 * A row matches when (main ID XOR ID value) AND ID mask is 0; the first
 * match wins and the last row matches every processor. Each operation word
 * is an instruction, a branch to the row's routine or a return, and the
 * search enters the row at the word of its operation. The table holds no
 * absolute address: it is used before the pointer fix-up, wherever the image
 * runs. */

#include "asm_macros.inc"
#include "cp15_registers.inc"
#include "cpu_cache_ops.inc"

    .syntax unified
    .arm
    .section .text.caches_mmu.table, "ax", %progbits

/* run_cpu_cache_op: in r3 = offset of the operation's word in a row, lr =
 * the operation's caller. Enters the chosen routine with r9 = main ID and
 * r12 = the row's address. Compares in r1 and r2. */
func run_cpu_cache_op
    read_cp15 r9, MIDR
    adr     r12, cpu_cache_table
1:  ldr     r1, [r12]
    ldr     r2, [r12, #4]
    eor     r1, r1, r9
    tst     r1, r2
    addeq   pc, r12, r3                 @ into the row, at the operation's word
    add     r12, r12, #CPU_CACHE_ROW_SIZE
    b       1b
endfunc run_cpu_cache_op

/* An operation word: a branch to the routine, or a return for none. */
.macro cpu_cache_op routine
    .ifc \routine, none
    ret_lr
    .else
    b       \routine
    .endif
.endm

.macro cpu_cache_row value, mask, enable, disable, clean
    .long   \value, \mask
    cpu_cache_op \enable
    cpu_cache_op \disable
    cpu_cache_op \clean
.endm

    .p2align 2
    .globl cpu_cache_table
    .type cpu_cache_table, %object
cpu_cache_table:
    /*              ID value    ID mask     enable                      disable                 clean */
    cpu_cache_row 0x41000000, 0xff00f000, none,                       none,                   none                    @ 0
    cpu_cache_row 0x41007000, 0xfff8fe00, none,                       none,                   none                    @ 1
    cpu_cache_row 0x41807200, 0xffffff00, mmu_map_enable,             mmu_disable_flush_all,  none                    @ 2
    cpu_cache_row 0x41007400, 0xff00ff00, mpu_unified_enable,         mpu_unified_disable,    mpu_unified_clean       @ 3
    cpu_cache_row 0x41009400, 0xff00ff00, mpu_split_enable,           mpu_split_disable,      mpu_split_clean         @ 4
    cpu_cache_row 0x41069260, 0xff0ffff0, mmu_map_enable,             mmu_disable_flush_all,  clean_by_test_loop      @ 5
    cpu_cache_row 0x00007000, 0x0000f000, none,                       none,                   none                    @ 6
    cpu_cache_row 0x4401a100, 0xffffffe0, mmu_map_enable,             mmu_disable_flush_all,  clean_by_reading        @ 7
    cpu_cache_row 0x6901b110, 0xfffffff0, mmu_map_enable,             mmu_disable_flush_all,  clean_by_reading        @ 8
    cpu_cache_row 0x56056900, 0xffffff00, mmu_map_enable,             mmu_disable_flush_all,  clean_by_reading        @ 9
    cpu_cache_row 0x56158000, 0xfffff000, mmu_map_enable,             mmu_disable_flush_all,  clean_by_test_loop      @ 10
    cpu_cache_row 0x56050000, 0xff0f0000, mmu_map_enable,             mmu_disable_flush_all,  clean_by_test_loop      @ 11
    cpu_cache_row 0x66015261, 0xff01fff1, mmu_map_enable_flush_first, mmu_disable_flush_all,  clean_flush_all         @ 12
    cpu_cache_row 0x00020000, 0x000f0000, mmu_map_enable,             mmu_disable_flush_all,  clean_by_reading        @ 13
    cpu_cache_row 0x00050000, 0x000f0000, mmu_map_enable,             mmu_disable_flush_all,  clean_by_reading        @ 14
    cpu_cache_row 0x00060000, 0x000f0000, mmu_map_enable,             mmu_disable_flush_all,  clean_by_test_loop      @ 15
    cpu_cache_row 0x0007b000, 0x000ff000, mmu_map_enable_unaligned,   mmu_disable_flush_all,  clean_whole_cache       @ 16
    cpu_cache_row 0x000f0000, 0x000f0000, mmu_cpuid_enable,           mmu_cpuid_disable,      clean_range_by_line     @ 17
    cpu_cache_row 0x00000000, 0x00000000, none,                       none,                   none                    @ 18
    .size cpu_cache_table, . - cpu_cache_table
