// Types shared by every stage of the payload decoder.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Result of every decoder stage. The values are fixed: the wrapper maps them
// to messages and tests name them by number.
enum class decode_result : uint32_t {
    decode_ok = 0,
    decode_stream_end = 1,
    decode_unsupported_check = 2,  // reserved, never produced
    decode_out_of_memory = 3,
    decode_over_limit = 4,
    decode_bad_magic = 5,
    decode_unsupported_options = 6,
    decode_corrupt = 7,
    decode_no_progress = 8,
};

enum class decoder_mode : uint32_t {
    mode_single_call = 0,       // output buffer is the dictionary; the boot image's mode
    mode_preallocated = 1,      // multi-call, caller-supplied window
    mode_arena_dictionary = 2,  // multi-call, window taken from the arena
};

// The buffer pair handed through the stream machine to the filter and LZMA2 stages.
struct decode_buffers {
    const uint8_t* input;
    uint32_t input_pos;
    uint32_t input_size;
    uint8_t* output;
    uint32_t output_pos;
    uint32_t output_size;
};

#if defined(__arm__)
static_assert(sizeof(decode_buffers) == 24);
static_assert(offsetof(decode_buffers, output) == 12);
#endif
