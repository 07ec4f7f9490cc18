// The memory that the kernel carried in the image needs, from the image's
// own symbols. In the image kernel_size.cpp reads them; host tests define
// carried_kernel_size themselves.
#pragma once

#include <stdint.h>

struct kernel_size {
    uint32_t unpacked;   // payload_size_trailer
    uint32_t zero_data;  // the kernel's own zero-initialised data above it
};

[[nodiscard]] kernel_size carried_kernel_size();
