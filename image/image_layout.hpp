// The image layout's constants for C++ code.
#pragma once

#include <stdint.h>

#include "image_layout.h"

constexpr uint32_t kernel_offset = KERNEL_OFFSET;
constexpr uint32_t arena_size = ARENA_SIZE;
constexpr uint32_t stack_size = STACK_SIZE;
constexpr uint32_t section_map_size = SECTION_MAP_SIZE;
constexpr uint32_t ram_guess_mask = RAM_GUESS_MASK;

extern "C" {
// The payload: the XZ stream, then payload_size_trailer (unpacked size, little-endian).
extern const uint8_t kernel_payload_start[];
extern const uint8_t payload_size_trailer[];
extern const uint8_t kernel_payload_end[];
}
