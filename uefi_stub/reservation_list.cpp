/*
 * Allocates a 16-byte memory-reservation list head from EfiLoaderData pool, zeroes it into an
 * empty list and installs it under its table GUID; each failure is only logged.
 */
#include "reservation_list.hpp"

#include "console.hpp"
#include "firmware_access.hpp"

void install_reservation_list_head() {
    reservation_list_head* head = nullptr;
    if (boot_services()->AllocatePool(EfiLoaderData, sizeof *head, reinterpret_cast<void**>(&head)) != EFI_SUCCESS) {
        stub_log(LOG_ERROR "ERROR: Failed to allocate memreserve entry!\n");
        return;
    }
    *head = {0, 0, 0};
    // On failure the record stays allocated: nothing releases it.
    if (install_table(head) != EFI_SUCCESS) stub_log(LOG_ERROR "ERROR: Failed to install memreserve config table!\n");
}
