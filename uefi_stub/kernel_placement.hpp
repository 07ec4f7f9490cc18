// Where the kernel will be unpacked: the kernel address and the reservation
// that keeps its memory allocated until the hand-off. The image itself is not
// moved; the boot core unpacks the kernel from it to the kernel address.
#pragma once

#include <stdint.h>

#include "efi/efi_base.hpp"

constexpr uint32_t kernel_request_size = 34u << 20;      // taken at 4 KiB alignment
constexpr uint32_t kernel_reservation_size = 32u << 20;  // kept from reserve_addr
constexpr uint32_t kernel_base_alignment = 2u << 20;
constexpr uint32_t reserve_offset = 0x3000;  // reserve_addr above kernel_base
constexpr uint32_t kernel_offset = 0x8000;   // kernel address above kernel_base

// The most the unpacked kernel and its own zero-initialised data may take
// from the kernel address, within the reservation.
constexpr uint32_t kernel_room = kernel_reservation_size - (kernel_offset - reserve_offset);

// Refuses a kernel that does not fit the reservation, then chooses the
// kernel address and reserves its memory from reserve_addr on; the caller
// releases the reservation_size bytes at reserve_addr when the boot fails.
// On failure nothing is held.
[[nodiscard]] EFI_STATUS reserve_kernel_region(uint32_t* kernel_address, uint32_t* reserve_addr,
                                               uint32_t* reservation_size);
