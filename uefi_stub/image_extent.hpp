// What the stub knows of the image it runs in and of the kernel it carries,
// from the image's own symbols. In the image image_extent.cpp reads them;
// host tests define running_image_extent themselves.
#pragma once

#include <stdint.h>

struct image_extent {
    uint32_t stack_top;         // run-time address: the decoder's arena lies above it
    uint32_t unpacked_size;     // of the kernel, from payload_size_trailer
    uint32_t kernel_zero_data;  // the kernel's own zero-initialised data above it
};

[[nodiscard]] image_extent running_image_extent();
