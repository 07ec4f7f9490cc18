// Not built yet: the plain form the callers rely on, until the memory-map step lands.
#include "page_allocation.hpp"

#include "firmware_access.hpp"

namespace {
uint32_t pages_for(uint32_t size) { return size / efi_page_size + (size % efi_page_size != 0); }
}

EFI_STATUS allocate_pages_below(uint32_t size, uint32_t* address, uint32_t highest_address)
{
    EFI_PHYSICAL_ADDRESS at = ((uint64_t(highest_address) + 1) & ~uint64_t(efi_page_size - 1)) - 1;
    EFI_STATUS status = boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages_for(size), &at);
    if (!efi_is_error(status))
        *address = static_cast<uint32_t>(at);
    return status;
}

void release_pages(uint32_t size, uint32_t address)
{
    if (size != 0)
        (void)boot_services()->FreePages(address, pages_for(size));
}
