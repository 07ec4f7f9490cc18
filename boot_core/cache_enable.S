/* enable_caches and its routines: the caches on behind a flat section map
 * (processors with an MMU) or behind protection region 7 over the whole
 * address space (processors with a protection unit), as cpu_cache_table
 * chooses for the processor.
 *
 * Register contract of the operation: in r4 = kernel address, bit 0 clear.
 * Keeps r4, r5, r7, r8 and sp; may change r0-r3, r6, r9-r12, lr and the
 * flags. No stack, no global data; the only memory written is the section
 * map in the 16 KiB below the kernel address. The routines are entered by
 * run_cpu_cache_op with r9 = main ID and r12 = the row, and return to the
 * operation's caller; those that call subroutines keep lr in r12. */

#include "asm_macros.inc"
#include "cp15_registers.inc"
#include "cpu_cache_ops.inc"

    .syntax unified
    .arm
    .section .text.caches_mmu.enable, "ax", %progbits

#define MAP_ATTRIBUTES        0x1e    /* C, B, bit 4: cacheable sections */
#define CPUID_MAP_ATTRIBUTES  0x0e    /* C, B: the CPUID scheme's XN bit stays clear */
#define ID_MMFR0_VMSA         0xF
#define TTBCR_EAE             (1 << 31)
#define TTBCR_N_PD0           0x17    /* N (bits 2:0) and PD0 (bit 4) */
#define MPU_REGION_ALL        0x3f    /* base 0, 4 GiB, enabled */
#define MPU_REGION7_BIT       0x80
#define MPU_REGION7_FULL      0xc000

func enable_caches
    mov     r3, #CPU_CACHE_ROW_ENABLE
    b       run_cpu_cache_op
endfunc enable_caches

/* mmu_map_enable_unaligned (row 16): alignment checks off and the unaligned
 * access model on first, then everything of mmu_map_enable. */
func mmu_map_enable_unaligned
    read_cp15 r0, SCTLR
    bic     r0, r0, #SCTLR_A
    orr     r0, r0, #SCTLR_U
    write_cp15 r0, SCTLR
endfunc mmu_map_enable_unaligned        @ falls into mmu_map_enable

/* mmu_map_enable (rows 2, 5, 7-11, 13-15): section map, write buffer
 * drained and TLBs invalidated, then the MMU, caches and write buffer on. */
func mmu_map_enable
    mov     r12, lr
    mov     r6, #MAP_ATTRIBUTES
    bl      build_section_map
    mov     r0, #0
    write_cp15_barrier r0, DRAIN_WRITE_BUFFER
    write_cp15 r0, INVALIDATE_TLBS
    read_cp15 r0, SCTLR
    orr     r0, r0, #(SCTLR_I | SCTLR_RR)
    orr     r0, r0, #(SCTLR_CP15BEN | (1 << 4))
map_enable_finish:
    bl      mmu_enable_tail
    mov     r0, #0
    write_cp15 r0, INVALIDATE_TLBS
    ret_to  r12
endfunc mmu_map_enable

/* mmu_map_enable_flush_first (row 12): both caches invalidated before the
 * MMU goes on; only the instruction-cache bit is added here. */
func mmu_map_enable_flush_first
    mov     r12, lr
    mov     r6, #MAP_ATTRIBUTES
    bl      build_section_map
    mov     r0, #0
    write_cp15 r0, INVALIDATE_BOTH_CACHES
    write_cp15_barrier r0, DRAIN_WRITE_BUFFER
    write_cp15 r0, INVALIDATE_TLBS
    read_cp15 r0, SCTLR
    orr     r0, r0, #SCTLR_I
    b       map_enable_finish
endfunc mmu_map_enable_flush_first

/* mmu_cpuid_enable (row 17): processors of the CPUID scheme. With VMSA
 * (ID_MMFR0 bits 3:0 not 0) a section map with short descriptors, domain 0
 * client; without it only the caches go on and the MMU stays off, and no
 * map, TLB or translation register is touched. r11 holds the VMSA field. */
func mmu_cpuid_enable
    mov     r12, lr
    read_cp15 r0, SCTLR
    tst     r0, #SCTLR_CP15BEN
    bne     1f
    orr     r0, r0, #SCTLR_CP15BEN
    write_cp15 r0, SCTLR
    isb_after_cp15ben r1
1:  read_cp15 r11, ID_MMFR0
    ands    r11, r11, #ID_MMFR0_VMSA
    movne   r6, #CPUID_MAP_ATTRIBUTES
    blne    build_section_map
    mov     r0, #0
    write_cp15_barrier r0, DRAIN_WRITE_BUFFER
    cmp     r11, #0
    write_cp15_if ne, r0, INVALIDATE_TLBS
    read_cp15 r0, SCTLR                 @ the flags still say VMSA from here on
    bic     r0, r0, #SCTLR_TRE
    bic     r0, r0, #SCTLR_A
    orr     r0, r0, #(SCTLR_I | SCTLR_RR)
    orr     r0, r0, #(SCTLR_C | SCTLR_W | SCTLR_CP15BEN | (1 << 4))
    orr     r0, r0, #SCTLR_U
    orrne   r0, r0, #SCTLR_M
    read_cp15_if ne, r1, TTBCR          @ short descriptors, TTBR0 for everything
    bicne   r1, r1, #TTBCR_EAE
    bicne   r1, r1, #TTBCR_N_PD0
    write_cp15_if ne, r3, TTBR0
    mvnne   r2, #2                      @ DACR 0xfffffffd: domain 0 client, 1-15 manager
    write_cp15_if ne, r2, DACR
    write_cp15_if ne, r1, TTBCR
    mov     r1, #0
    write_cp15_barrier r1, CP15_ISB
    write_cp15 r0, SCTLR
    read_cp15 r0, SCTLR
    write_cp15_barrier r1, CP15_ISB
    ret_to  r12
endfunc mmu_cpuid_enable

/* mpu_split_enable (row 4): region 7 covers everything, cacheable,
 * bufferable and fully accessible on both sides; then the protection unit,
 * both caches and the write buffer on. */
func mpu_split_enable
    mov     r0, #MPU_REGION_ALL
    write_cp15 r0, MPU_REGION7_DATA
    write_cp15 r0, MPU_REGION7_INSN
    mov     r0, #MPU_REGION7_BIT
    write_cp15 r0, MPU_DATA_CACHEABLE
    write_cp15 r0, MPU_INSN_CACHEABLE
    write_cp15 r0, MPU_BUFFERABLE
    mov     r0, #MPU_REGION7_FULL
    write_cp15 r0, MPU_INSN_ACCESS
    write_cp15 r0, MPU_DATA_ACCESS
    mov     r0, #0
    write_cp15_barrier r0, DRAIN_WRITE_BUFFER
    write_cp15 r0, INVALIDATE_ICACHE
    write_cp15 r0, INVALIDATE_DCACHE
    read_cp15 r0, SCTLR
    orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_CP15BEN)
    orr     r0, r0, #SCTLR_I
    write_cp15 r0, SCTLR
    mov     r0, #0
    write_cp15 r0, INVALIDATE_ICACHE
    write_cp15 r0, INVALIDATE_DCACHE
    ret_lr
endfunc mpu_split_enable

/* mpu_unified_enable (row 3): the same for a unified cache, one region. */
func mpu_unified_enable
    mov     r0, #MPU_REGION_ALL
    write_cp15 r0, MPU_REGION7_DATA
    mov     r0, #MPU_REGION7_BIT
    write_cp15 r0, MPU_DATA_CACHEABLE
    write_cp15 r0, MPU_BUFFERABLE
    mov     r0, #MPU_REGION7_FULL
    write_cp15 r0, MPU_DATA_ACCESS
    mov     r0, #0
    write_cp15 r0, INVALIDATE_UNIFIED_CACHE
    read_cp15 r0, SCTLR
    orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
    write_cp15 r0, SCTLR
    mov     r0, #0
    write_cp15 r0, INVALIDATE_UNIFIED_CACHE
    ret_lr
endfunc mpu_unified_enable
