/* The boot-loader road from the header's branch to the kernel: CPU mode,
 * kernel address, overlap test and self-relocation, pointer fix-up and
 * zeroing, unpack, hand-over.
 *
 * Until fixup_and_zero this code uses no global: only program-counter
 * relative constants (layout_words) and, from choose_kernel_address on, the
 * stack; the one exception is the stack guard's entry in the global offset
 * table, pointed at the guard's run-time address for the RAM-start search
 * and put back as linked before the fix-up. The state travels in registers
 * across calls without a frame:
 *   r4  kernel address; bit 0 = caches_deferred (caches still to be turned on)
 *   r7  machine type for the kernel
 *   r8  device tree or boot-tag list for the kernel
 *   sp  stack top
 *   SPSR of the running mode = boot_mode_record (the CPSR at entry)
 * The routines here must stay in this order, and everything the line needs
 * once the kernel address is known lies at or above fixup_and_zero: the
 * unpacked kernel may overwrite what lies below it. */

#include "asm_macros.inc"
#include "image_layout.h"
#include "cpu_modes.inc"

    .syntax unified
    .arm
    .section .text.startup_line, "ax", %progbits

/* Reads the unpacked size from payload_size_trailer one byte at a time (it
 * may lie at any alignment). Changes rd, t1 and t2. */
.macro read_unpacked_size rd, t1, t2
    ldr     \t1, layout_word_trailer
    adr     \t2, layout_word_trailer
    add     \t1, \t1, \t2
    ldrb    \rd, [\t1]
    ldrb    \t2, [\t1, #1]
    orr     \rd, \rd, \t2, lsl #8
    ldrb    \t2, [\t1, #2]
    orr     \rd, \rd, \t2, lsl #16
    ldrb    \t2, [\t1, #3]
    orr     \rd, \rd, \t2, lsl #24
.endm

/* rd := stack top, from its distance to layout word 5. Changes t. */
.macro load_stack_top rd, t
    ldr     \rd, layout_word_stack_top
    adr     \t, layout_word_stack_top
    add     \rd, \rd, \t
.endm

/* Z set when boot_mode_record (this mode's SPSR) says HYP. Changes rd. */
.macro test_entered_in_hyp rd
    mrs     \rd, spsr
    and     \rd, \rd, #MODE_MASK
    cmp     \rd, #MODE_HYP
.endm

/* boot_core_entry: from the header's branch, in any mode, MMU off.
 * In: r1 machine type, r2 device tree or boot tags. Out: supervisor mode with
 * IRQ and FIQ masked, r7 and r8 set, SPSR = the CPSR at entry. */
func boot_core_entry
    mrs     r6, cpsr                    @ the status at entry
    bl      install_hyp_trap_handler    @ acts in HYP mode only; changes r4, r7
    mov     r7, r1
    mov     r5, r2                      @ kept from the monitor, which may use r0-r3
    tst     r6, #3                      @ user mode: ask the debug monitor for SVC
    moveq   r0, #SEMIHOSTING_ENTER_SVC
    svceq   #SEMIHOSTING_SVC

    mrs     r1, cpsr                    @ now to supervisor mode
    and     r1, r1, #MODE_MASK
    cmp     r1, #MODE_HYP
    bne     1f
    leave_hyp_for_svc r0, r1, 2f
1:  mrs     r0, cpsr                    @ any privileged mode: mode and masks
    bic     r0, r0, #MODE_MASK
    orr     r0, r0, #SVC_MODE_CONTROL
    msr     cpsr_c, r0                  @ the asynchronous-abort mask stays
2:  msr     spsr_cxsf, r6               @ boot_mode_record
    mov     r8, r5                      @ after the switch: FIQ mode banks r8
endfunc boot_core_entry

/* choose_kernel_address: RAM start from the device tree (or the guess), the
 * kernel address 0x8000 above it, and the caches now or deferred.
 * In: r8 tree. Out: r4, sp. Falls into relocation_reentry. */
func choose_kernel_address
    load_stack_top sp, r1
    /* The device-tree library reads its stack guard through the global
     * offset table, which holds link addresses until the fix-up. */
    bl      point_stack_guard_entry_at_run_time
    adr     r0, choose_kernel_address
    and     r0, r0, #RAM_GUESS_MASK     @ guess: running address rounded down to 128 MiB
    mov     r1, r8
    bl      ram_start_from_device_tree  @ caches off, before the fix-up, stack only
    add     r4, r0, #KERNEL_OFFSET
    bl      restore_stack_guard_entry_as_linked  @ as fixup_and_zero expects it

    /* Caches now when the section map below the kernel address cannot touch
     * the running image: the kernel lies at or below this test, or at or
     * beyond the bound of layout word 7 (past the zero data, stack and arena). */
    adr     r0, early_cache_test
early_cache_test:
    cmp     r0, r4
    bhs     1f
    ldr     r0, layout_word_cache_bound
cache_bound_add:
    add     r0, r0, pc                  @ pc reads 8 bytes below relocation_reentry
    cmp     r4, r0
    orrlo   r4, r4, #1                  @ caches_deferred
1:  blhs    enable_caches               @ HS from either comparison
endfunc choose_kernel_address

/* relocation_reentry and the overlap test: entered from above, and once more
 * inside a relocated copy. In: r4, r7, r8. Uses r4 with its deferred bit. */
func relocation_reentry
    .if relocation_reentry - cache_bound_add != 16
    .error "the cache-bound add must read pc = relocation_reentry - 8"
    .endif
    load_stack_top sp, r0
    read_unpacked_size r9, r0, r1
    add     r0, sp, #(ARENA_SIZE + SECTION_MAP_SIZE)
    cmp     r4, r0
    bhs     fixup_and_zero              @ kernel above stack, arena and section map
    add     r0, r4, r9
    adr     r1, fixup_and_zero
    cmp     r0, r1
    bls     fixup_and_zero              @ kernel ends below everything still needed
endfunc relocation_reentry
    .if relocation_reentry - cache_bound_add != 16
    .error "the cache-bound add must read pc = relocation_reentry - 8"
    .endif

/* relocate_above_kernel: copies the image from relocation_reentry (rounded
 * down to 32) to the end of the file, 0x900 above the kernel's end, and
 * continues in the copy. In: r4, r7, r8, r9 = unpacked size. */
func relocate_above_kernel
    add     r6, r4, r9
    add     r6, r6, #RELOCATION_GAP
    bic     r6, r6, #0xFF               @ dest
    adr     r5, relocation_reentry
    bic     r5, r5, #31                 @ src
    sub     r6, r6, r5                  @ r6 = displacement of the copy

    test_entered_in_hyp r0
    bne     1f
    adr_far r0, hyp_trap_vectors        @ HYP vectors as they will lie in the copy
    add     r0, r0, r6
    bl      hyp_call_vector_base

1:  ldr     r0, layout_word_image_end   @ end of the file, run-time
    adr     r1, layout_word_stack_top
    add     r0, r0, r1
    sub     r0, r0, r5
    add     r0, r0, #31
    bic     r0, r0, #31                 @ length, whole 32-byte blocks
    mov     lr, r5                      @ lowest source block
    add     r5, r5, r0                  @ source end
    add     sp, r5, r6                  @ destination end (the stack is not in use)
    /* Highest block first: the move is upward and may overlap its source. */
copy_blocks:
    ldmdb   r5!, {r0 - r3, r9 - r12}
    stmdb   sp!, {r0 - r3, r9 - r12}
    cmp     r5, lr
    bhi     copy_blocks

    add     r0, lr, r6                  @ clean the copy and its data and stack area
    load_stack_top r1, r2
    add     r1, r1, r6
    bl      clean_caches                @ keeps r4 - r8
    adr     r0, relocation_reentry
    add     r0, r0, r6
    mov     pc, r0
endfunc relocate_above_kernel

/* fixup_and_zero: adds the load displacement to the global pointers once and
 * clears the zero-initialised data. Reached from the overlap test or from the
 * UEFI hand-off entry; in: r4, r7, r8, sp. */
func fixup_and_zero
    adr     r0, layout_words
    ldr     r1, [r0]
    subs    r1, r0, r1                  @ load displacement of the running image
    ldr     r2, [r0, #4]                @ zero data start
    ldr     r3, [r0, #8]                @ zero data end
    ldr     r9, [r0, #12]               @ global_offset_table
    ldr     r10, [r0, #16]              @ its end
    beq     2f                          @ displacement 0: the table stays as linked
    add     r2, r2, r1
    add     r3, r3, r1
    add     r9, r9, r1
    add     r10, r10, r1
1:  cmp     r9, r10
    ldrlo   r11, [r9]
    addlo   r11, r11, r1
    strlo   r11, [r9], #4
    blo     1b
2:  mov     r0, #0                      @ 16 bytes a step; the last may pass the end by 12
    mov     r1, #0
    mov     r11, #0
    mov     r12, #0
3:  stmia   r2!, {r0, r1, r11, r12}
    cmp     r2, r3
    blo     3b
endfunc fixup_and_zero

/* unpack_and_enter: deferred caches, unpack, clean, caches off, kernel. */
func unpack_and_enter
    tst     r4, #1
    bic     r4, r4, #1
    blne    enable_caches
    mov     r0, r4
    mov     r1, sp
    add     r2, sp, #ARENA_SIZE
    mov     r3, r7
    bl      unpack_kernel_payload       @ returns only after a complete unpack
    read_unpacked_size r1, r0, r2
    mov     r0, r4
    add     r1, r4, r1
    bl      clean_caches
    bl      disable_caches
    test_entered_in_hyp r0
    bne     jump_to_kernel
    /* Back to HYP: the stub points the HYP vectors at kernel_entry_vectors,
     * then the hypervisor call enters the kernel through slot 5. */
    adr_far r0, kernel_entry_vectors
    bl      hyp_call_vector_base
    hyp_instructions_begin
    hvc     #0
    hyp_instructions_end
endfunc unpack_and_enter

/* layout_words: every address the line needs, in the form its user wants. */
    .p2align 2
    .globl layout_words
    .type layout_words, %object
layout_words:
    .long   layout_words                        @ 0: own link address
    .long   zero_data_start                     @ 1: link addresses
    .long   zero_data_end                       @ 2
    .long   global_offset_table                 @ 3
    .long   global_offset_table_end             @ 4
    .globl layout_word_stack_top
layout_word_stack_top:
    .long   stack_top - layout_word_stack_top   @ 5: distances from word 5
layout_word_image_end:
    .long   zero_data_start - layout_word_stack_top  @ 6
layout_word_cache_bound:
    .long   zero_data_end + EARLY_CACHE_MARGIN - relocation_reentry  @ 7
layout_word_trailer:
    .long   payload_size_trailer - layout_word_trailer  @ 8
    .size layout_words, . - layout_words
