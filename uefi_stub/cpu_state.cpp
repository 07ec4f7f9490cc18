/*
 * Logs the entry mode and MMU state, then stores the entry status and control registers in a pool
 * record published as a configuration table. The hand-off pair is filled in later by
 * record_handoff_cpu_state, which must come after a successful check. Each failure path frees the
 * pool and sets register_snapshot_ptr back to null. A failed ID_MMFR0 check also calls
 * install_table with null for the same type.
 */
#include "cpu_state.hpp"

#include "console.hpp"
#include "cpu_registers.hpp"
#include "firmware_access.hpp"

register_snapshot* register_snapshot_ptr = nullptr;

namespace {

// ID_MMFR0 bits 3-0, as a signed field: 5 and above have the long-descriptor
// translation tables this kernel is built for.
constexpr int32_t vmsa_with_large_physical_addresses = 5;

// Only the mode field is compared, so every other mode counts as not HYP, and the log then prints
// "SVC".
bool in_hyp_mode(uint32_t cpsr) { return (cpsr & cpsr_mode_mask) == cpsr_mode_hyp; }

// HYP mode has its own control register, HSCTLR; any other mode reads SCTLR.
uint32_t control_register(uint32_t cpsr) { return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr(); }

int32_t virtual_memory_system(uint32_t id_mmfr0) {
    int32_t field = int32_t(id_mmfr0 & 0xF);
    // Sign-extends the 4-bit field: 5 stays 5, 0xF becomes -1 and 8 becomes -8, so those fail the
    // >= 5 check.
    return field >= 8 ? field - 16 : field;
}

}  // namespace

EFI_STATUS check_cpu_and_record_entry_state() {
    uint32_t cpsr = read_cpsr();
    uint32_t control = control_register(cpsr);
    stub_log(LOG_INFO "Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
             (control & sctlr_mmu_enable) ? "en" : "dis");

    EFI_STATUS status =
        boot_services()->AllocatePool(EfiLoaderData, sizeof(register_snapshot), reinterpret_cast<void**>(&register_snapshot_ptr));
    if (status != EFI_SUCCESS) {
        stub_log(LOG_ERROR "ERROR: allocate_pool() failed\n");
        return status;
    }
    register_snapshot_ptr->entry_cpsr = cpsr;
    register_snapshot_ptr->entry_sctlr = control;

    status = install_table(register_snapshot_ptr);
    if (status != EFI_SUCCESS) {
        stub_log(LOG_ERROR "ERROR: install_configuration_table() failed\n");
        (void)boot_services()->FreePool(register_snapshot_ptr);
        register_snapshot_ptr = nullptr;
        return status;
    }

    if (virtual_memory_system(read_id_mmfr0()) >= vmsa_with_large_physical_addresses) return EFI_SUCCESS;
    stub_log(LOG_ERROR "ERROR: This LPAE kernel is not supported by your CPU\n");
    (void)install_table<register_snapshot>(nullptr);
    (void)boot_services()->FreePool(register_snapshot_ptr);
    register_snapshot_ptr = nullptr;
    return EFI_UNSUPPORTED;
}

// Dereferences register_snapshot_ptr without a test, so check_cpu_and_record_entry_state must have
// succeeded first.
void record_handoff_cpu_state() {
    uint32_t cpsr = read_cpsr();
    register_snapshot_ptr->handoff_cpsr = cpsr;
    register_snapshot_ptr->handoff_sctlr = control_register(cpsr);
}
