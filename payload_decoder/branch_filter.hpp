// ARM branch-converter stage: turns the absolute targets that the encoder
// stored in BL instructions back into relative word offsets.
#pragma once

#include "lzma2_chunks.hpp"

constexpr uint32_t branch_filter_arm = 7;
constexpr uint32_t branch_held_capacity = 16;

struct branch_filter_state {
    uint32_t filter_id;
    decode_result stage_result;
    bool one_shot;
    uint32_t stream_offset;
    uint8_t* saved_output;
    uint32_t saved_output_pos;
    uint32_t saved_output_size;
    uint32_t ready_count;
    uint32_t held_count;
    uint8_t held_bytes[branch_held_capacity];
};

#if defined(__arm__)
static_assert(offsetof(branch_filter_state, stream_offset) == 12);
static_assert(sizeof(branch_filter_state) == 52);
#endif

void branch_filter_reset(branch_filter_state& filter);

// Decodes LZMA2 data through the converter; results as lzma2_decode_chunks.
[[nodiscard]] decode_result branch_filter_decode(branch_filter_state& filter, lzma2_work_area& area,
                                                 decode_buffers& buffers);

// Converts whole words of bytes[0 .. length) in place; returns the bytes dealt with.
uint32_t arm_branch_convert(const branch_filter_state& filter, uint8_t* bytes, uint32_t length);

// Moves converted held bytes to the output.
void branch_filter_flush(branch_filter_state& filter, decode_buffers& buffers);
