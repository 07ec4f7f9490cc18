// The unpack step of the start-up line.
#pragma once

#include <stdint.h>

// Unpacks the kernel payload to output with the decoder working in the arena
// [arena_low, arena_high). Returns 0 once the whole payload is unpacked; any
// failure ends in halt_with_message. machine_type is not used here.
extern "C" int32_t unpack_kernel_payload(uint8_t* output, uint8_t* arena_low, uint8_t* arena_high,
                                         uint32_t machine_type);
