// Not built yet: reserves nothing, which the caller's release then matches.
#include "kernel_placement.hpp"

EFI_STATUS reserve_kernel_region(uint32_t* kernel_address, uint32_t* reserve_addr, uint32_t* reservation_size) {
    *kernel_address = 0;
    *reserve_addr = 0;
    *reservation_size = 0;
    return EFI_SUCCESS;
}
