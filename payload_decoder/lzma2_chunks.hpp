// LZMA2 layer: block set-up, chunk framing, stored chunks and the output window.
#pragma once

#include "decode_types.hpp"

// Offsets of the LZMA model's probability tables inside one array.
constexpr uint32_t match_flag = 0;         // [state][pos_state]
constexpr uint32_t rep_flag = 192;         // [state]
constexpr uint32_t rep0_flag = 204;
constexpr uint32_t rep1_flag = 216;
constexpr uint32_t rep2_flag = 228;
constexpr uint32_t rep0_long_flag = 240;   // [state][pos_state]
constexpr uint32_t slot_tree = 432;        // [length class][64]
constexpr uint32_t mid_distance_bits = 688;
constexpr uint32_t align_tree = 802;
constexpr uint32_t match_lengths = 818;
constexpr uint32_t rep_lengths = 1332;
constexpr uint32_t literal_tables = 1846;  // [16][768]
constexpr uint32_t probability_count = 14134;

// Layout of one length_probs block (offsets from its start).
constexpr uint32_t first_choice = 0;
constexpr uint32_t second_choice = 1;
constexpr uint32_t short_trees = 2;     // [16][8]
constexpr uint32_t medium_trees = 130;  // [16][8]
constexpr uint32_t long_tree = 258;     // [256]
constexpr uint32_t length_probs_size = 514;

static_assert(literal_tables + 16 * 768 == probability_count);
static_assert(rep_lengths + length_probs_size == literal_tables);
static_assert(long_tree + 256 == length_probs_size);

enum class lzma2_stage : uint32_t {
    chunk_control = 0,
    chunk_unpacked_hi = 1,
    chunk_unpacked_lo = 2,
    chunk_packed_hi = 3,
    chunk_packed_lo = 4,
    chunk_properties = 5,
    chunk_rc_start = 6,
    chunk_lzma_data = 7,
    chunk_stored_data = 8,
};

constexpr uint32_t staged_capacity = 63;  // 3 x the 21 bytes one run may read past its limit

struct lzma2_work_area {
    uint32_t coder_range;
    uint32_t coder_code;
    uint32_t coder_start_left;
    const uint8_t* coder_input;
    uint32_t coder_input_pos;
    uint32_t coder_input_limit;
    // window group, in this order
    uint8_t* window_base;
    uint32_t flushed_upto;
    uint32_t write_pos;
    uint32_t filled_upto;
    uint32_t stop_at;
    uint32_t window_end;
    uint32_t dictionary_bytes;
    uint32_t dictionary_cap;
    uint32_t dictionary_held;
    decoder_mode window_mode;
    lzma2_stage chunk_stage;
    lzma2_stage stage_after_sizes;
    uint32_t unpacked_left;
    uint32_t packed_left;
    uint8_t dict_reset_due;
    uint8_t props_due;
    uint32_t recent_dist[4];
    uint32_t coder_state;
    uint32_t pending_length;
    uint32_t lc_value;
    uint32_t lp_low_mask;
    uint32_t pb_low_mask;
    uint16_t probabilities[probability_count];
    uint32_t staged_count;
    uint8_t staged[staged_capacity];
};

#if defined(__arm__)
static_assert(offsetof(lzma2_work_area, window_base) == 24);
static_assert(offsetof(lzma2_work_area, probabilities) == 120);
static_assert(sizeof(lzma2_work_area) == 28456);
#endif

// Per-block set-up from the block header's dictionary property p.
[[nodiscard]] decode_result lzma2_block_setup(lzma2_work_area& area, uint32_t p);

// Decodes the block body's LZMA2 chunks: decode_ok (needs more input or output
// room), decode_stream_end (end byte 0x00 read) or decode_corrupt.
[[nodiscard]] decode_result lzma2_decode_chunks(lzma2_work_area& area, decode_buffers& buffers);
