/*
 * Test doubles for the handoff: the stack-guard calls record the guard entry's state and count
 * each switch, and the handoff entry throws its arguments instead of leaving.
 */
#include "road_doubles.hpp"
#include "stack_guard_entry.hpp"
#include "uefi_handoff.hpp"

stack_guard_entry_log guard_entry;

void point_stack_guard_entry_at_run_time() {
    guard_entry.at_run_time = true;
    ++guard_entry.pointed;
}

void restore_stack_guard_entry_as_linked() {
    guard_entry.at_run_time = false;
    ++guard_entry.restored;
}

void uefi_handoff_entry(uint32_t kernel_address, const void* tree, uint32_t tree_size) {
    // The last field is true only if the guard was restored as linked before the handoff.
    throw handoff_reached{kernel_address, tree, tree_size, !guard_entry.at_run_time};
}
