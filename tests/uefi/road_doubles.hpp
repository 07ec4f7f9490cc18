// Stand-ins for what the UEFI road's steps reach outside the stub's host
// code: the boot core's hand-off entry and stack-guard routines (ARM code),
// the system registers, the image's own symbols, and the steps that other
// work builds (Secure Boot state, files named on the command line, PCI
// quiescing, the CPU state at the hand-off). Each group lives in a file of
// its own, so that a test links only the ones whose real code it does not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "efi/efi.hpp"
#include "kernel_size.hpp"
#include "secure_boot_state.hpp"

// ---- handoff_doubles.cpp: uefi_handoff_entry and the stack guard's entry ----
// What uefi_handoff_entry was given; it throws this instead of returning.
struct handoff_reached {
    uint32_t kernel_address;
    const void* tree;
    uint32_t tree_size;
    bool guard_entry_as_linked;  // restore_stack_guard_entry_as_linked came last
};

struct stack_guard_entry_log {
    bool at_run_time = false;  // pointed at the guard's run-time address now
    unsigned pointed = 0;
    unsigned restored = 0;
};
extern stack_guard_entry_log guard_entry;

// ---- cpu_register_doubles.cpp: the registers that read_cpsr() etc. answer ----
struct cpu_registers {
    uint32_t cpsr = 0x600F0113;  // the firmware measured here: SVC, MMU on
    uint32_t sctlr = 0x00C5187D;
    uint32_t hsctlr = 0;
    uint32_t id_mmfr0 = 0x10201105;
    unsigned hsctlr_reads_outside_hyp = 0;  // would be undefined on the CPU
};
extern cpu_registers registers;

// ---- kernel_size_double.cpp ----
extern kernel_size test_kernel_size;

// ---- road_step_doubles.cpp: the steps that other work builds ----
struct road_steps {
    secure_boot_state secure_boot = secure_boot_disabled;
    // load_files_named_by_option for "dtb=": the bytes it loads into pages
    // below its hard limit, or a status it fails with.
    std::vector<uint8_t> dtb_file;
    EFI_STATUS dtb_status = EFI_SUCCESS;
    void (*while_loading)() = nullptr;  // runs inside the load, after the runtime-map buffer
    std::vector<std::string> calls;
    size_t virtual_maps_at_handoff_record = 0;  // SetVirtualAddressMap calls before record_handoff_cpu_state
    size_t firmware_calls_at_pci_stop = 0;       // the firmware's calls before stop_pci_bus_masters
};
extern road_steps road;
