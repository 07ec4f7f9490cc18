// The boot core's entry for the UEFI boot stub (boot_core/uefi_handoff.S).
#pragma once

#include <stdint.h>

// Unpacks the kernel at kernel_address (the stub's 2 MiB-aligned kernel base
// + 0x8000) and enters it with r0 = 0, r1 = 0xFFFFFFFF, r2 = tree. Called
// once boot services are gone, with the MMU, caches, CPU mode and interrupt
// masks as the firmware left them. The caller has made room: the kernel's
// range is free and clear of the image, its zero-initialised data, stack and
// arena, and, when the MMU is off, so are the 16 KiB below kernel_address,
// where the boot core then builds its section map. The stack guard's entry
// in global_offset_table must hold its link address again
// (restore_stack_guard_entry_as_linked, stack_guard_entry.hpp).
extern "C" [[noreturn]] void uefi_handoff_entry(uint32_t kernel_address, const void* tree, uint32_t tree_size);
