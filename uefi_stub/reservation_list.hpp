// The memory-reservation list head handed to the kernel as a configuration
// table: an empty list, all fields zero.
#pragma once

#include "efi/efi_base.hpp"

struct reservation_list_head {
    int32_t size;
    int32_t count;
    uint64_t next;
};
static_assert(offsetof(reservation_list_head, next) == 8 && sizeof(reservation_list_head) == 16);

constexpr EFI_GUID reservation_table_guid = {
    0x888EB0C6, 0x8EDE, 0x4FF5, {0xA8, 0xF0, 0x9A, 0xEE, 0x5C, 0xB9, 0x77, 0xC2}};
template <> inline constexpr EFI_GUID table_guid<reservation_list_head> = reservation_table_guid;

// Allocates and installs the head. A failure is reported and not returned:
// the boot goes on without it.
void install_reservation_list_head();
