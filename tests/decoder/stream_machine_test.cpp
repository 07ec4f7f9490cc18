// Stream-machine pieces and the two multi-call modes.
#include <gtest/gtest.h>

#include <algorithm>

#include "crc32.hpp"
#include "decoder_fixtures.hpp"
#include "xz_stream.hpp"

TEST(read_multibyte_integer, encodings)
{
    const struct {
        bytes in;
        decode_result result;
        uint64_t value;
        uint32_t consumed;
    } rows[] = {
        {{0x00}, decode_result::decode_stream_end, 0, 1},
        {{0x7F}, decode_result::decode_stream_end, 127, 1},
        {{0x80, 0x01}, decode_result::decode_stream_end, 128, 2},
        {{0xFF, 0xFF, 0x03, 0xAA}, decode_result::decode_stream_end, 0xFFFF, 3},
        {{0x80, 0x00}, decode_result::decode_corrupt, 0, 2},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, decode_result::decode_stream_end, 1ull << 56, 9},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, decode_result::decode_stream_end, (1ull << 63) - 1, 9},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00}, decode_result::decode_corrupt, 0, 9},
        {{0x80}, decode_result::decode_ok, 0, 1},
        {{}, decode_result::decode_ok, 0, 0},
    };
    for (const auto& row : rows) {
        stream_unpacker s{};
        uint32_t pos = 0;
        EXPECT_EQ(read_multibyte_integer(s, row.in.data(), pos, static_cast<uint32_t>(row.in.size())), row.result);
        EXPECT_EQ(pos, row.consumed);
        if (row.result == decode_result::decode_stream_end) {
            EXPECT_EQ(s.number, row.value);
            EXPECT_EQ(s.shift_pos, 0u);
        }
    }
}

TEST(read_multibyte_integer, resumes_across_buffers)
{
    stream_unpacker s{};
    const uint8_t first[] = {0x81, 0x82};
    const uint8_t second[] = {0x03};
    uint32_t pos = 0;
    EXPECT_EQ(read_multibyte_integer(s, first, pos, 2), decode_result::decode_ok);
    pos = 0;
    EXPECT_EQ(read_multibyte_integer(s, second, pos, 1), decode_result::decode_stream_end);
    EXPECT_EQ(s.number, 1u + (2u << 7) + (3u << 14));
}

namespace {

// Feeds a stream in small, uneven pieces into small output buffers, as a
// multi-call caller would.
struct multi_call_outcome {
    decode_result result;
    bytes output;
    size_t input_used;
};

// Stops early, after the first call that leaves the decoder in the state
// that stop looks for.
using decoder_state_test = bool (*)(const stream_unpacker&);

multi_call_outcome decode_in_pieces(stream_unpacker* s, const bytes& input, size_t in_step, size_t out_step,
                                    decoder_state_test stop = nullptr)
{
    multi_call_outcome o{decode_result::decode_ok, {}, 0};
    bytes chunk(out_step);
    size_t fed = 0;
    decode_buffers b{input.data(), 0, 0, chunk.data(), 0, static_cast<uint32_t>(out_step)};
    for (int calls = 0; calls < 10'000'000; ++calls) {
        if (b.input_pos == b.input_size && fed < input.size()) {
            const size_t n = std::min(in_step, input.size() - fed);
            b.input = input.data() + fed;
            b.input_pos = 0;
            b.input_size = static_cast<uint32_t>(n);
            fed += n;
        }
        o.result = stream_unpacker_run(*s, b);
        o.output.insert(o.output.end(), chunk.begin(), chunk.begin() + b.output_pos);
        b.output_pos = 0;
        if (o.result != decode_result::decode_ok || (stop != nullptr && stop(*s)))
            break;
    }
    o.input_used = fed - (b.input_size - b.input_pos);
    return o;
}

}  // namespace

TEST(multi_call, arena_dictionary_decodes_in_small_pieces)
{
    // Each stream decodes in an arena of exactly its three records and the
    // windows its blocks take, so that its high-water mark is that sum: a
    // window is taken again only for a larger dictionary, and one given back
    // stays spent while the records live. The two ARM blocks again at small
    // input steps: the first one's last bytes are held when its end comes.
    const struct {
        const char* name;
        size_t in_step;
        size_t out_step;
        uint32_t windows;
    } rows[] = {
        {"text_check_crc32", 1, 2, 8u << 20},
        {"arm_filter_odd_tail", 7, 3, 1u << 20},
        {"arm_filter_two_blocks", 13, 4, 1u << 20},
        {"arm_filter_two_blocks", 1, 4, 1u << 20},
        {"arm_filter_two_blocks", 1, 9, 1u << 20},
        {"arm_filter_two_blocks", 2, 5, 1u << 20},
        {"arm_filter_two_blocks", 4, 6, 1u << 20},
        {"stored_chunks", 333, 4, 64u << 10},
        {"props_lc0_lp4_pb4", 5, 1, 1u << 20},
        {"blocks_with_sizes", 4093, 4, 8u << 20},
        {"stored_then_lzma_state_reset", 1021, 2, 1u << 20},
        {"empty_stream_none", 1, 2, 0},
        {"blocks_dictionary_grows", 701, 2, (4u + 8u) << 10},  // 4, 8, 6 and 8 KiB
    };
    for (const auto& row : rows) {
        const bytes input = read_fixture(std::string(row.name) + ".xz");
        const bytes expected = read_fixture(std::string(row.name) + ".out");
        const std::string where =
            std::string(row.name) + " steps " + std::to_string(row.in_step) + "/" + std::to_string(row.out_step);
        const uint32_t high_water = decoder_records_size + row.windows;
        fresh_arena(high_water + 1);  // a block must end before arena_end
        crc32_table_fill();
        stream_unpacker* s = stream_unpacker_create(decoder_mode::mode_arena_dictionary, 8u << 20);
        ASSERT_NE(s, nullptr);
        multi_call_outcome o = decode_in_pieces(s, input, row.in_step, row.out_step);
        EXPECT_EQ(arena_cursor - arena_start, high_water) << where;
        stream_unpacker_release(s);
        EXPECT_EQ(o.result, decode_result::decode_stream_end) << where;
        EXPECT_TRUE(o.output == expected) << where;
        EXPECT_TRUE(arena_rewound()) << where;
    }
}

TEST(multi_call, preallocated_window)
{
    const bytes input = read_fixture("chunks_continue_model.xz");
    const bytes expected = read_fixture("chunks_continue_model.out");
    static uint8_t window[4u << 20];
    fresh_arena();
    crc32_table_fill();
    stream_unpacker* s = stream_unpacker_create(decoder_mode::mode_preallocated, sizeof window);
    ASSERT_NE(s, nullptr);
    stream_unpacker_attach_window(*s, window);
    multi_call_outcome o = decode_in_pieces(s, input, 65536, 100000);
    stream_unpacker_release(s);
    EXPECT_EQ(o.result, decode_result::decode_stream_end);
    EXPECT_TRUE(o.output == expected);
    EXPECT_TRUE(arena_rewound());
}

TEST(multi_call, dictionary_refusals)
{
    const bytes input = read_fixture("text_check_crc32.xz");  // an 8 MiB dictionary
    const struct {
        decoder_mode mode;
        uint32_t cap;
        uint32_t arena;
        decode_result expected;
    } rows[] = {
        {decoder_mode::mode_arena_dictionary, (8u << 20) - 1, 16u << 20, decode_result::decode_over_limit},
        {decoder_mode::mode_preallocated, (8u << 20) - 1, 16u << 20, decode_result::decode_over_limit},
        {decoder_mode::mode_arena_dictionary, 8u << 20, 0x10000, decode_result::decode_out_of_memory},
        {decoder_mode::mode_preallocated, 8u << 20, 0x10000, decode_result::decode_out_of_memory},  // no window given
    };
    for (const auto& row : rows) {
        fresh_arena(row.arena);
        crc32_table_fill();
        stream_unpacker* s = stream_unpacker_create(row.mode, row.cap);
        ASSERT_NE(s, nullptr);
        multi_call_outcome o = decode_in_pieces(s, input, input.size(), 4096);
        stream_unpacker_release(s);
        EXPECT_EQ(o.result, row.expected);
        EXPECT_TRUE(arena_rewound());
    }
}

namespace {

// A multi-call decoder of either mode, with its window where the mode wants
// it: in a fresh arena, or where the arena's cursor stands.
stream_unpacker* multi_call_decoder(decoder_mode mode, bool in_fresh_arena = true)
{
    static uint8_t window[4u << 20];
    if (in_fresh_arena)
        fresh_arena(16u << 20);
    crc32_table_fill();
    stream_unpacker* s = stream_unpacker_create(mode, sizeof window);
    if (s != nullptr)
        stream_unpacker_attach_window(*s, window);
    return s;
}

uint32_t le32_at(const bytes& b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

}  // namespace

TEST(multi_call, stalled_calls_give_no_progress_on_the_second)
{
    // A call that makes progress ends a row of stalls, and so do a reset and
    // a decoder created where one had stalled: the next stall is the first
    // again. The memory is filled with other bytes before that create, so
    // that a field it leaves as it finds it shows.
    const bytes input = read_fixture("arm_filter_two_blocks.xz");
    const bytes expected = read_fixture("arm_filter_two_blocks.out");
    for (decoder_mode mode : {decoder_mode::mode_preallocated, decoder_mode::mode_arena_dictionary}) {
        const std::string where = "mode " + std::to_string(static_cast<uint32_t>(mode));
        stream_unpacker* s = multi_call_decoder(mode);
        ASSERT_NE(s, nullptr);
        bytes out(16);
        decode_buffers b{input.data(), 0, 40, out.data(), 0, 0};  // no output room at all
        EXPECT_EQ(stream_unpacker_run(*s, b), decode_result::decode_ok) << where;  // header and block header taken
        b.input_size = b.input_pos;
        EXPECT_EQ(stream_unpacker_run(*s, b), decode_result::decode_ok) << where;
        b.input_size = static_cast<uint32_t>(input.size());
        b.output_size = 1;
        EXPECT_EQ(stream_unpacker_run(*s, b), decode_result::decode_ok) << where;
        ASSERT_EQ(b.output_pos, 1u) << where;
        b.input_size = b.input_pos;
        EXPECT_EQ(stream_unpacker_run(*s, b), decode_result::decode_ok) << where;
        EXPECT_EQ(stream_unpacker_run(*s, b), decode_result::decode_no_progress) << where;

        decode_buffers nothing{input.data(), 0, 0, out.data(), 0, static_cast<uint32_t>(out.size())};
        stream_unpacker_reset(*s);
        EXPECT_EQ(stream_unpacker_run(*s, nothing), decode_result::decode_ok) << where << ", reset";
        EXPECT_EQ(stream_unpacker_run(*s, nothing), decode_result::decode_no_progress) << where << ", reset";

        const auto used = static_cast<size_t>(arena_cursor - arena_start);
        stream_unpacker_release(s);
        std::fill_n(arena_start, used, 0xA5);
        stream_unpacker* again = multi_call_decoder(mode, false);
        ASSERT_EQ(again, s) << where << ": created elsewhere";
        EXPECT_EQ(stream_unpacker_run(*again, nothing), decode_result::decode_ok) << where << ", created again";
        multi_call_outcome o = decode_in_pieces(again, input, 7, 5);
        stream_unpacker_release(again);
        EXPECT_EQ(o.result, decode_result::decode_stream_end) << where << ", created again";
        EXPECT_TRUE(o.output == expected) << where << ", created again";
        EXPECT_TRUE(arena_rewound()) << where;
    }
}

TEST(multi_call, reset_mid_stream_decodes_a_new_stream_whole)
{
    // A decoder stopped inside one stream and reset decodes another from its
    // start, byte for byte: nothing that the first stream left in the stream
    // machine, the ARM converter or the LZMA2 stage may reach the second,
    // whose first block has the ARM converter, sizes and a check.
    const bytes second = read_fixture("arm_filter_two_blocks.xz");
    const bytes expected = read_fixture("arm_filter_two_blocks.out");
    const struct {
        const char* left;  // what the first stream leaves in the decoder
        const char* first;
        decoder_state_test stopped;
    } rows[] = {
        {"half a stream header", "text_without_sizes",
         [](const stream_unpacker& s) { return s.stage == stream_stage::stage_stream_header && s.staging_pos != 0; }},
        {"half a block header", "blocks_dictionary_grows",
         [](const stream_unpacker& s) { return s.stage == stream_stage::stage_block_header && s.staging_pos != 0; }},
        {"ARM bytes held, converted up to an offset", "arm_filter_two_blocks",
         [](const stream_unpacker& s) {
             return s.stage == stream_stage::stage_block_body && s.branch_filter->held_count != 0 &&
                    s.branch_filter->stream_offset != 0;
         }},
        {"ARM bytes converted, not yet handed on", "arm_filter_odd_tail",
         [](const stream_unpacker& s) {
             return s.stage == stream_stage::stage_block_body && s.branch_filter->ready_count != 0;
         }},
        {"LZMA2 bytes staged, under other properties", "props_lc0_lp4_pb4",
         [](const stream_unpacker& s) {
             return s.stage == stream_stage::stage_block_body &&
                    s.lzma2_area->chunk_stage == lzma2_stage::chunk_lzma_data && s.lzma2_area->staged_count != 0;
         }},
        {"a stored chunk half copied", "stored_chunks",
         [](const stream_unpacker& s) {
             return s.stage == stream_stage::stage_block_body &&
                    s.lzma2_area->chunk_stage == lzma2_stage::chunk_stored_data && s.lzma2_area->packed_left != 0;
         }},
        {"half a block check", "blocks_dictionary_grows",
         [](const stream_unpacker& s) {
             return s.stage == stream_stage::stage_block_check && s.blocks_seen > 1 && s.shift_pos != 0;
         }},
        {"index records half read", "blocks_dictionary_grows",
         [](const stream_unpacker& s) {
             return s.stage == stream_stage::stage_index && s.index_stage == index_unpacked_field &&
                    s.index_bytes != 0;
         }},
        {"half the index CRC-32", "blocks_dictionary_grows",
         [](const stream_unpacker& s) { return s.stage == stream_stage::stage_index_crc && s.shift_pos != 0; }},
        {"half a stream footer", "blocks_dictionary_grows",
         [](const stream_unpacker& s) { return s.stage == stream_stage::stage_stream_footer && s.staging_pos != 0; }},
    };
    for (decoder_mode mode : {decoder_mode::mode_preallocated, decoder_mode::mode_arena_dictionary}) {
        for (const auto& row : rows) {
            const std::string where = std::string(row.left) + ", mode " + std::to_string(static_cast<uint32_t>(mode));
            stream_unpacker* s = multi_call_decoder(mode);
            ASSERT_NE(s, nullptr);
            const multi_call_outcome cut = decode_in_pieces(s, read_fixture(std::string(row.first) + ".xz"), 3, 5,
                                                            row.stopped);
            const bool stopped_there = cut.result == decode_result::decode_ok && row.stopped(*s);
            EXPECT_TRUE(stopped_there) << where << ": the first stream never stopped there";
            if (stopped_there) {
                stream_unpacker_reset(*s);
                const multi_call_outcome o = decode_in_pieces(s, second, 7, 5);
                EXPECT_EQ(o.result, decode_result::decode_stream_end) << where;
                EXPECT_TRUE(o.output == expected) << where;
            }
            stream_unpacker_release(s);
            EXPECT_TRUE(arena_rewound()) << where;
        }
    }
}

TEST(multi_call, match_distances_at_the_limits)
{
    // Distance equal to the bytes written decodes, one more is corrupt; matches
    // as far back as a 4 KiB window reaches copy from at or just ahead of the
    // write position.
    const std::pair<const char*, bool> rows[] = {
        {"match_distance_equals_written", true},
        {"match_distance_one_past_written", false},
        {"second_block_match_distance_equals_written", true},
        {"second_block_match_distance_one_past_written", false},
        {"dictionary_4k_matches_at_its_size", true},
    };
    for (decoder_mode mode : {decoder_mode::mode_preallocated, decoder_mode::mode_arena_dictionary}) {
        for (const auto& [name, valid] : rows) {
            for (size_t step : {size_t{3}, size_t{1} << 20}) {
                const bytes input = read_fixture(std::string(name) + ".xz");
                stream_unpacker* s = multi_call_decoder(mode);
                ASSERT_NE(s, nullptr);
                multi_call_outcome o = decode_in_pieces(s, input, step, step == 3 ? 5 : 1u << 20);
                stream_unpacker_release(s);
                const std::string where = std::string(name) + " mode " +
                                          std::to_string(static_cast<uint32_t>(mode)) + " step " + std::to_string(step);
                if (valid) {
                    EXPECT_EQ(o.result, decode_result::decode_stream_end) << where;
                    EXPECT_TRUE(o.output == read_fixture(std::string(name) + ".out")) << where;
                } else {
                    EXPECT_EQ(o.result, decode_result::decode_corrupt) << where;
                }
                EXPECT_TRUE(arena_rewound()) << where;
            }
        }
    }
}

TEST(multi_call, block_header_crc_stops_right_after_the_header)
{
    const bytes input = read_fixture("block_header_crc_one_bit.xz");
    const uint32_t header_end = 12 + (input[12] + 1u) * 4;
    stream_unpacker* s = multi_call_decoder(decoder_mode::mode_arena_dictionary);
    bytes out(1u << 16, 0xA5);
    decode_buffers b{input.data(), 0, static_cast<uint32_t>(input.size()), out.data(), 0,
                     static_cast<uint32_t>(out.size())};
    EXPECT_EQ(stream_unpacker_run(*s, b), decode_result::decode_corrupt);
    EXPECT_EQ(b.input_pos, header_end);
    EXPECT_EQ(b.output_pos, 0u);
    EXPECT_EQ(s->stage, stream_stage::stage_block_header);
    stream_unpacker_release(s);
}

TEST(multi_call, index_record_count_is_refused_as_soon_as_it_is_read)
{
    // One block, an index that claims two records: the input ends right after
    // the count field, and the call must not wait for the records.
    const bytes input = read_fixture("index_count_too_high.xz");
    const size_t index_start = input.size() - 12 - (le32_at(input, input.size() - 8) + 1) * 4;
    ASSERT_EQ(input[index_start], 0x00);
    ASSERT_EQ(input[index_start + 1], 2);
    stream_unpacker* s = multi_call_decoder(decoder_mode::mode_arena_dictionary);
    bytes out(1u << 16);
    decode_buffers b{input.data(), 0, static_cast<uint32_t>(index_start + 2), out.data(), 0,
                     static_cast<uint32_t>(out.size())};
    EXPECT_EQ(stream_unpacker_run(*s, b), decode_result::decode_corrupt);
    stream_unpacker_release(s);
}

TEST(multi_call, small_window_wraps_in_every_step)
{
    // A 4 KiB window under a few hundred KiB of text, branch-filtered code
    // and stored chunks, and under matches placed on its wrap: output steps
    // on the window's size and just off it, one input byte per call with room
    // to spare, and one output byte per call. The preallocated window is
    // exactly 4 KiB, so that the sanitizers see a read outside it.
    const std::pair<size_t, size_t> steps[] = {
        {1u << 20, 4096}, {1u << 20, 4095}, {1u << 20, 4097}, {1, 1u << 20}, {1u << 20, 1}, {7, 4096}, {4093, 13},
    };
    for (const char* name : {"window_4k_text_arm_and_stored", "window_4k_wrap_edges"}) {
        const bytes input = read_fixture(std::string(name) + ".xz");
        const bytes expected = read_fixture(std::string(name) + ".out");
        for (decoder_mode mode : {decoder_mode::mode_preallocated, decoder_mode::mode_arena_dictionary}) {
            for (const auto& [in_step, out_step] : steps) {
                std::vector<uint8_t> window(4096);
                fresh_arena(1u << 20);
                crc32_table_fill();
                stream_unpacker* s = stream_unpacker_create(mode, 4096);
                ASSERT_NE(s, nullptr);
                stream_unpacker_attach_window(*s, window.data());
                multi_call_outcome o = decode_in_pieces(s, input, in_step, out_step);
                stream_unpacker_release(s);
                const std::string where = std::string(name) + " mode " + std::to_string(static_cast<uint32_t>(mode)) +
                                          " steps " + std::to_string(in_step) + "/" + std::to_string(out_step);
                EXPECT_EQ(o.result, decode_result::decode_stream_end) << where;
                EXPECT_TRUE(o.output == expected) << where;
                EXPECT_TRUE(arena_rewound()) << where;
            }
        }
    }
}

TEST(multi_call, declared_sizes_are_refused_as_soon_as_passed)
{
    // Each block declares half its real size: the call that takes the block
    // past it refuses the stream, long before the block's end.
    for (const char* name : {"block_packed_size_half", "block_unpacked_size_half"}) {
        const bytes input = read_fixture(std::string(name) + ".xz");
        stream_unpacker* s = multi_call_decoder(decoder_mode::mode_arena_dictionary);
        multi_call_outcome o = decode_in_pieces(s, input, 16, 1u << 16);
        stream_unpacker_release(s);
        EXPECT_EQ(o.result, decode_result::decode_corrupt) << name;
        EXPECT_LT(o.input_used, input.size() * 3 / 4) << name;
    }
}
