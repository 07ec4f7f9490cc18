/* The stack guard's entry in global_offset_table, for code that calls the
 * prebuilt device-tree library before fixup_and_zero. The library reads
 * __stack_chk_guard through the table, whose entries hold link addresses
 * until the fix-up: without this the library would read the guard at its
 * link address, a low address that need not be memory at all. See
 * stack_guard_entry.hpp. Both routines follow the procedure-call standard,
 * use no stack and change only r0-r3. */

#include "asm_macros.inc"

    .syntax unified
    .arm
    .text

/* rd := run-time address of the guard's table entry, found as the library
 * finds it: the table's run-time start plus the entry's offset. Changes rt. */
.macro stack_guard_entry rd, rt
    adr_far \rd, _GLOBAL_OFFSET_TABLE_
    ldr     \rt, 8007f
    add     \rd, \rd, \rt
    b       8008f
8007:
    .long   __stack_chk_guard(GOT)
8008:
.endm

func point_stack_guard_entry_at_run_time
    stack_guard_entry r0, r1
    adr_far r1, __stack_chk_guard
    str     r1, [r0]
    ret_lr
endfunc point_stack_guard_entry_at_run_time

func restore_stack_guard_entry_as_linked
    stack_guard_entry r0, r1
    adr_far r1, __stack_chk_guard
    adr_far r2, layout_words
    ldr     r3, [r2]                    @ layout_words' link address
    sub     r2, r2, r3                  @ the load displacement
    sub     r1, r1, r2                  @ the guard's link address
    str     r1, [r0]
    ret_lr
endfunc restore_stack_guard_entry_as_linked
