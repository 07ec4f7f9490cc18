#include "page_allocation.hpp"

#include "firmware_access.hpp"

namespace {
UINTN pages_for(uint32_t size) { return (uint64_t(size) + efi_page_size - 1) / efi_page_size; }
}  // namespace

// Not built yet: the plain allocation that the file loaders rely on.
EFI_STATUS allocate_pages_below(uint32_t size, uint32_t* address, uint32_t highest_address) {
    EFI_PHYSICAL_ADDRESS at = ((uint64_t(highest_address) + 1) & ~uint64_t(efi_page_size - 1)) - 1;
    EFI_STATUS status = boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages_for(size), &at);
    if (status == EFI_SUCCESS) *address = uint32_t(at);
    return status;
}

void release_pages(uint32_t size, uint32_t address) {
    if (size == 0) return;
    (void)boot_services()->FreePages(address, pages_for(size));
}
