/*
 * Reserves the memory the kernel will be unpacked into. It checks the carried kernel's size
 * against kernel_room, then takes kernel_request_size bytes at the lowest free address. From there
 * it picks a 2 MiB-aligned kernel_base and frees the head and the tail, so that only
 * kernel_reservation_size bytes from reserve_addr stay allocated.
 */
#include "kernel_placement.hpp"

#include "console.hpp"
#include "firmware_access.hpp"
#include "kernel_size.hpp"
#include "page_allocation.hpp"

namespace {

// The largest distance above a 2 MiB boundary at which kernel_base is that
// boundary: reserve_addr then still lies in the allocation.
constexpr uint32_t round_down_threshold = reserve_offset;

// Frees whole pages only; a zero length, as for an absent head, sends nothing to the firmware.
void free_pages(uint32_t address, uint32_t bytes) {
    if (bytes) (void)boot_services()->FreePages(address, bytes / efi_page_size);
}

}  // namespace

EFI_STATUS reserve_kernel_region(uint32_t* kernel_address, uint32_t* reserve_addr, uint32_t* reservation_size) {
    kernel_size kernel = carried_kernel_size();
    uint64_t need = uint64_t(kernel.unpacked) + kernel.zero_data;
    if (need > kernel_room) {
        stub_log(LOG_ERROR "ERROR: Uncompressed kernel needs 0x%llx bytes, its memory holds 0x%lx\n",
                 (unsigned long long)need, (unsigned long)kernel_room);
        return EFI_BAD_BUFFER_SIZE;
    }
    uint32_t a = 0;
    EFI_STATUS status = allocate_lowest_pages(kernel_request_size, efi_page_size, &a, 0);
    if (status != EFI_SUCCESS) {
        stub_log(LOG_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
        return status;
    }

    // Example: a = 0x1205000 lies 0x5000 above 0x1200000, over the threshold, so kernel_base
    // becomes 0x1400000, reserve_addr 0x1403000 and the freed head 0x1FE000 bytes; the 2 MiB of
    // slack in the request keeps the reservation's end inside the allocation.
    uint32_t kernel_base = a & ~(kernel_base_alignment - 1);
    if (a - kernel_base > round_down_threshold) {
        kernel_base += kernel_base_alignment;
        stub_log(LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n", (unsigned long)a,
                 (unsigned long)kernel_base);
    }
    uint32_t reserved = kernel_base + reserve_offset;
    free_pages(a, reserved - a);  // the head, when there is one
    free_pages(reserved + kernel_reservation_size, a + kernel_request_size - (reserved + kernel_reservation_size));

    *kernel_address = kernel_base + kernel_offset;
    *reserve_addr = reserved;
    *reservation_size = kernel_reservation_size;
    stub_log(LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n", (unsigned long)*kernel_address,
             (unsigned long)reserved);
    return EFI_SUCCESS;
}
