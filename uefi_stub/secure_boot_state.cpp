#include "secure_boot_state.hpp"

#include "console.hpp"
#include "firmware_access.hpp"

namespace {

// Reads a variable of exactly one byte; a longer one fails.
[[nodiscard]] EFI_STATUS read_byte_variable(const CHAR16* name, const EFI_GUID& vendor, uint32_t* attributes,
                                            uint8_t* value)
{
    UINTN size = sizeof *value;
    return runtime_services()->GetVariable(name, &vendor, attributes, &size, value);
}

}  // namespace

secure_boot_state query_secure_boot_state()
{
    uint8_t secure_boot = 1;  // counts as on should a read succeed without filling it
    const EFI_STATUS status = read_byte_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
    if (status == EFI_NOT_FOUND)
        return secure_boot_disabled;
    if (efi_is_error(status)) {
        stub_log(LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return secure_boot_undetermined;
    }

    uint8_t setup_mode = 0;  // a failed read counts as 0
    (void)read_byte_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1)
        return secure_boot_disabled;

    // Only the volatile form counts: a stored one may outlive the loader that set it.
    uint32_t attributes = 0;
    uint8_t loader_state = 0;
    if (!efi_is_error(read_byte_variable(u"MokSBStateRT", mok_variable_guid, &attributes, &loader_state)) &&
        (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && loader_state == 1)
        return secure_boot_disabled;

    stub_log(LOG_INFO "UEFI Secure Boot is enabled.\n");
    return secure_boot_enabled;
}
