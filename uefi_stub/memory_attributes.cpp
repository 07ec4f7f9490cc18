/*
 * Maps the code part of an image region read-only, then either makes that code executable or makes
 * the data after it non-executable, depending on whether the firmware reports XP for the whole
 * region; a missing protocol or an empty or inconsistent range does nothing.
 */
#include "memory_attributes.hpp"

#include "console.hpp"
#include "firmware_access.hpp"

void protect_image_range(uint32_t start, uint32_t length, uint32_t code_size)
{
    EFI_MEMORY_ATTRIBUTE_PROTOCOL* memory = nullptr;
    if (efi_is_error(locate_protocol(&memory)) || memory == nullptr || length == 0 || code_size > length)
        return;
    uint64_t attributes = 0;
    EFI_STATUS status = memory->GetMemoryAttributes(memory, start, length, &attributes);
    if (efi_is_error(status)) {
        stub_log(LOG_WARNING "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                 static_cast<unsigned long>(status_code_32(status)));
        return;
    }
    if (code_size != 0 && efi_is_error(memory->SetMemoryAttributes(memory, start, code_size, EFI_MEMORY_RO))) {
        stub_log(LOG_WARNING "WARNING: Failed to remap code region read-only\n");
        return;
    }
    // A region already marked XP only needs XP cleared on the code; otherwise XP is added to the
    // data after code_size, summed in 64 bits so that start plus code_size cannot wrap.
    if ((attributes & EFI_MEMORY_XP) != 0) {
        if (code_size != 0 && efi_is_error(memory->ClearMemoryAttributes(memory, start, code_size, EFI_MEMORY_XP)))
            stub_log(LOG_WARNING "WARNING: Failed to remap code region executable\n");
    } else if (length != code_size &&
               efi_is_error(memory->SetMemoryAttributes(memory, uint64_t{start} + code_size, length - code_size,
                                                        EFI_MEMORY_XP))) {
        stub_log(LOG_WARNING "WARNING: Failed to remap data region non-executable\n");
    }
}
