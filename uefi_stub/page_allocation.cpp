#include "page_allocation.hpp"

#include "firmware_access.hpp"

void release_pages(uint32_t size, uint32_t address) {
    if (size == 0) return;
    UINTN pages = (uint64_t(size) + efi_page_size - 1) / efi_page_size;
    (void)boot_services()->FreePages(address, pages);
}
