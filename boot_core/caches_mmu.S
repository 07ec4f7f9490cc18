/* Caches and MMU by CPU type: enable_caches, disable_caches and clean_caches.
 * Register contract: r4 = kernel address (bit 0 = caches_deferred for the
 * clean); r0, r1 = range to clean; r4 - r8 and sp are preserved, no stack is
 * used. The per-processor routines are not built yet: every operation
 * returns at once, so the unpack runs with the caches as they were found. */

#include "asm_macros.inc"

    .syntax unified
    .arm
    .section .text.caches_mmu, "ax", %progbits

func enable_caches
    ret_lr
endfunc enable_caches

func disable_caches
    ret_lr
endfunc disable_caches

func clean_caches
    ret_lr
endfunc clean_caches
