// What the stub knows of the kernel that the image carries, from the image's
// own symbols. In the image image_extent.cpp reads them; host tests define
// running_image_extent themselves.
#pragma once

#include <stdint.h>

struct image_extent {
    uint32_t unpacked_size;     // of the kernel, from payload_size_trailer
    uint32_t kernel_zero_data;  // the kernel's own zero-initialised data above it
};

[[nodiscard]] image_extent running_image_extent();
