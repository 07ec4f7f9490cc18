// The PE/COFF entry point. The UEFI boot stub is not part of the image yet:
// started as an EFI application, the image declines with EFI_UNSUPPORTED.
#include <stdint.h>

namespace {
constexpr uint32_t efi_unsupported = 0x80000003;
}

extern "C" uint32_t efi_pe_entry(void*, void*) { return efi_unsupported; }
