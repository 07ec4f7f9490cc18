// XZ stream machine: stream header, blocks, index and footer of one .xz stream.
#pragma once

#include "branch_filter.hpp"
#include "lzma2_chunks.hpp"

enum class stream_stage : uint32_t {
    stage_stream_header = 0,
    stage_block_or_index = 1,
    stage_block_header = 2,
    stage_block_body = 3,
    stage_block_padding = 4,
    stage_block_check = 5,
    stage_index = 6,
    stage_index_padding = 7,
    stage_index_crc = 8,
    stage_stream_footer = 9,
};

constexpr uint32_t index_count_field = 0;
constexpr uint32_t index_unpadded_field = 1;
constexpr uint32_t index_unpacked_field = 2;

constexpr uint32_t check_none = 0;
constexpr uint32_t check_crc32 = 1;
constexpr uint32_t stream_header_size = 12;
constexpr uint32_t staging_capacity = 1024;  // the largest block header, (255 + 1) x 4
constexpr uint64_t size_absent = ~static_cast<uint64_t>(0);

// Running sums that let the index be matched against the blocks.
struct size_sums {
    uint64_t unpadded_total;
    uint64_t unpacked_total;
    uint32_t sums_crc;
};

struct stream_unpacker {
    stream_stage stage;
    uint32_t shift_pos;
    uint64_t number;
    uint32_t input_mark;
    uint32_t output_mark;
    uint32_t running_crc;
    uint32_t check_kind;
    decoder_mode run_mode;
    bool stalled_before;
    uint64_t declared_packed;
    uint64_t declared_unpacked;
    uint32_t header_bytes;
    uint64_t seen_packed;
    uint64_t seen_unpacked;
    uint64_t blocks_seen;
    size_sums block_sums;
    uint32_t index_stage;
    uint64_t index_bytes;
    uint64_t records_left;
    size_sums index_sums;
    uint32_t staging_pos;
    uint32_t staging_need;
    uint8_t staging[staging_capacity];
    lzma2_work_area* lzma2_area;
    branch_filter_state* branch_filter;
    bool filter_on;
};

#if defined(__arm__)
static_assert(offsetof(stream_unpacker, number) == 8);
static_assert(offsetof(stream_unpacker, staging) == 168);
static_assert(sizeof(stream_unpacker) == 1208);
#endif

// Takes the three decoder records from the arena; null when it cannot.
[[nodiscard]] stream_unpacker* stream_unpacker_create(decoder_mode mode, uint32_t dictionary_limit);

// Gives a preallocated-mode decoder its window, which must hold dictionary_limit bytes.
void stream_unpacker_attach_window(stream_unpacker& s, uint8_t* window);

void stream_unpacker_reset(stream_unpacker& s);

[[nodiscard]] decode_result stream_unpacker_run(stream_unpacker& s, decode_buffers& buffers);

void stream_unpacker_release(stream_unpacker* s);

// Reads one .xz variable-length integer into s.number, resumably.
[[nodiscard]] decode_result read_multibyte_integer(stream_unpacker& s, const uint8_t* bytes, uint32_t& pos,
                                                   uint32_t size);

// True once staging holds staging_need bytes.
[[nodiscard]] bool gather_header_bytes(stream_unpacker& s, decode_buffers& buffers);

// Counts the index bytes taken since input_mark into index_bytes and the index CRC-32.
void index_account_input(stream_unpacker& s, const decode_buffers& buffers);
