/*
 * Claims the page-rounded span from stack_top up to decoder_arena_size past it at that fixed
 * address, keeping its start and byte size so release_decoder_arena can return those pages.
 */
#include "decoder_arena.hpp"

#include "console.hpp"
#include "firmware_access.hpp"
#include "page_allocation.hpp"

namespace {

constexpr uint64_t page_mask = efi_page_size - 1;

uint32_t arena_pages_start = 0;
uint32_t arena_pages_size = 0;

}  // namespace

EFI_STATUS claim_decoder_arena(uint32_t stack_top) {
    // The page holding the stack top is the image's own.
    uint64_t start = (uint64_t(stack_top) + page_mask) & ~page_mask;
    // With 4 KiB pages, a stack_top of 0x80012345 gives a start of 0x80013000 and an end of
    // 0x80023000, which is 16 pages.
    uint64_t end = (uint64_t(stack_top) + decoder_arena_size + page_mask) & ~page_mask;
    EFI_PHYSICAL_ADDRESS at = start;
    EFI_STATUS status =
        boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, UINTN((end - start) / efi_page_size), &at);
    if (status != EFI_SUCCESS) {
        stub_log(LOG_ERROR "ERROR: Unable to allocate the decompressor's memory at 0x%lx\n", (unsigned long)start);
        return status;
    }
    arena_pages_start = uint32_t(start);
    arena_pages_size = uint32_t(end - start);
    return EFI_SUCCESS;
}

void release_decoder_arena() {
    release_pages(arena_pages_size, arena_pages_start);
    arena_pages_size = 0;
}
