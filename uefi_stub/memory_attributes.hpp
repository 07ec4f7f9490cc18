// Mapping an image region's code read-only and executable and its data
// non-executable, through the firmware's memory-attribute protocol where it
// has one.
#pragma once

#include <stdint.h>

// [start, start + length) of which the first code_size bytes are code.
// Failures are warnings; a region whose code part is longer than the whole
// is left alone, and no empty range is sent to the firmware.
void protect_image_range(uint32_t start, uint32_t length, uint32_t code_size);
