// Where the kernel will be unpacked: the kernel address and the reservation
// that keeps its memory allocated until the hand-off.
#pragma once

#include <stdint.h>

#include "efi_base.hpp"

// Chooses the kernel address and reserves the memory from reserve_addr on;
// the caller releases the reservation_size bytes at reserve_addr when the
// boot fails.
[[nodiscard]] EFI_STATUS reserve_kernel_region(uint32_t* kernel_address, uint32_t* reserve_addr,
                                               uint32_t* reservation_size);
