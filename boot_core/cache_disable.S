/* disable_caches and its routines: the MMU (or protection unit) and the
 * data cache off for the kernel. None clears the instruction-cache bit: an
 * instruction cache that is on stays on for the kernel.
 *
 * Register contract: r4 is not read. Keeps r4-r8 and sp; may change r0-r3,
 * r9-r12 and the flags; out r9 = main ID. No stack, writes no memory. */

#include "asm_macros.inc"
#include "cp15_registers.inc"
#include "cpu_cache_ops.inc"

    .syntax unified
    .arm
    .section .text.caches_mmu.disable, "ax", %progbits

func disable_caches
    mov     r3, #CPU_CACHE_ROW_DISABLE
    b       run_cpu_cache_op
endfunc disable_caches

/* mmu_disable_flush_all (rows 2, 5, 7-16): MMU, data cache and write buffer
 * off, both caches and the TLBs invalidated. */
func mmu_disable_flush_all
    read_cp15 r0, SCTLR
    bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
    write_cp15 r0, SCTLR
    mov     r0, #0
    write_cp15 r0, INVALIDATE_BOTH_CACHES
    write_cp15 r0, INVALIDATE_TLBS
    ret_lr
endfunc mmu_disable_flush_all

/* mmu_cpuid_disable (row 17): MMU and data cache off; the write-buffer bit
 * stays as it is. */
func mmu_cpuid_disable
    read_cp15 r0, SCTLR
    bic     r0, r0, #(SCTLR_M | SCTLR_C)
    write_cp15 r0, SCTLR
    mov     r0, #0
    write_cp15 r0, INVALIDATE_TLBS
    write_cp15 r0, INVALIDATE_BRANCH_PREDICTOR
    write_cp15_barrier r0, DRAIN_WRITE_BUFFER
    write_cp15_barrier r0, CP15_ISB
    ret_lr
endfunc mmu_cpuid_disable

/* mpu_split_disable (row 4). */
func mpu_split_disable
    read_cp15 r0, SCTLR
    bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
    write_cp15 r0, SCTLR
    mov     r0, #0
    write_cp15_barrier r0, DRAIN_WRITE_BUFFER
    write_cp15 r0, INVALIDATE_DCACHE
    write_cp15 r0, INVALIDATE_ICACHE
    ret_lr
endfunc mpu_split_disable

/* mpu_unified_disable (row 3). */
func mpu_unified_disable
    read_cp15 r0, SCTLR
    bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
    write_cp15 r0, SCTLR
    mov     r0, #0
    write_cp15 r0, INVALIDATE_UNIFIED_CACHE
    ret_lr
endfunc mpu_unified_disable
