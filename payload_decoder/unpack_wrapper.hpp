// Single-call unpack: one XZ stream, whole in memory, straight into its destination.
#pragma once

#include <stdint.h>

extern "C" {
// Receives the address of a NUL-terminated message; the boot core's never returns.
using unpack_error_routine = void (*)(const char* message);

// Decodes the stream at input into output, which must have room for all of
// it. Returns 0, or -1 after reporting the failure through error.
int32_t xz_unpack_buffer(const uint8_t* input, uint32_t input_length, uint8_t* output, unpack_error_routine error);
}

// The same, with the output bounded to output_size bytes: a stream that would
// write further fails as corrupt data. *output_length, when not null, gets
// the decoded length, or after a failure the output handed on before it,
// not counting bytes past the sizes that a block header declares; a stream
// that filled the output gets output_size.
int32_t xz_unpack_buffer_bounded(const uint8_t* input, uint32_t input_length, uint8_t* output,
                                 uint32_t output_size, unpack_error_routine error, uint32_t* output_length);

// The message the wrapper reports for a stream machine result, or null for success.
const char* unpack_result_message(uint32_t result);
