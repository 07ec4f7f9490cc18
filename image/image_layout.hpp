// What C++ code sees of the image's layout.
#pragma once

#include <stdint.h>

extern "C" {
// The payload: the XZ stream, then payload_size_trailer (unpacked size, little-endian).
extern const uint8_t kernel_payload_start[];
extern const uint8_t payload_size_trailer[];
extern const uint8_t kernel_payload_end[];
}
