// The stack guard's entry in global_offset_table, for code that calls the
// prebuilt device-tree library before fixup_and_zero: the RAM-start search
// and the UEFI boot stub.
//
// The library is built with stack protection and reads __stack_chk_guard
// through global_offset_table. Until fixup_and_zero the table holds link
// addresses, so a call before the fix-up would read the guard at its link
// address: a low address that need not be memory at all, and is not the
// image's. Around its library calls, such code points the guard's entry at
// the guard's run-time address, and afterwards puts it back exactly as
// linked, because fixup_and_zero adds the load displacement to every entry
// once. The table lies in .data, which is writable wherever the image runs;
// the guard itself lies in the zero-initialised data, which is not zeroed
// yet but reads the same at a routine's entry and exit.
//
// Both follow the procedure-call standard, use no stack and no global data,
// and may be called at any load address, with the MMU on or off.
#pragma once

extern "C" {
// The guard's entry := the guard's run-time address. Call before the first
// library call.
void point_stack_guard_entry_at_run_time();
// The guard's entry := the guard's link address, as the fix-up expects it.
// Call after the last library call and before uefi_handoff_entry or
// fixup_and_zero; no library call may follow until the fix-up.
void restore_stack_guard_entry_as_linked();
}
