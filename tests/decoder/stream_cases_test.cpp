// Every fixture stream through the stream machine and the single-call wrapper.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "crc32.hpp"
#include "decoder_fixtures.hpp"
#include "unpack_wrapper.hpp"
#include "xz_stream.hpp"

namespace {

const std::map<std::string, decode_result> result_by_name = {
    {"decode_stream_end", decode_result::decode_stream_end},
    {"decode_bad_magic", decode_result::decode_bad_magic},
    {"decode_unsupported_options", decode_result::decode_unsupported_options},
    {"decode_corrupt", decode_result::decode_corrupt},
    {"decode_no_progress", decode_result::decode_no_progress},
};

std::string message_for(decode_result r)
{
    const char* m = unpack_result_message(static_cast<uint32_t>(r));
    return m ? m : "";
}

class stream_case : public ::testing::TestWithParam<fixture_row> {};
// Streams that decode to at least one byte.
class valid_stream : public ::testing::TestWithParam<fixture_row> {};

std::vector<fixture_row> valid_rows()
{
    std::vector<fixture_row> rows;
    for (const fixture_row& row : read_table("cases.tsv"))
        if (row.output_file != "-" && std::filesystem::file_size(fixture_path(row.output_file)) != 0)
            rows.push_back(row);
    return rows;
}

std::string row_name(const ::testing::TestParamInfo<fixture_row>& info) { return info.param.name; }

// Decodes in a single call, by the stream machine or by the bounded wrapper,
// into a buffer with a guard zone past the bound.
enum class decoded_by { stream_machine, bounded_wrapper };

struct single_call_outcome {
    decode_result result;  // the stream machine's
    decode_buffers buffers;
    int32_t returned;  // the wrapper's, with the decoded length it gives
    uint32_t length;
    bytes output;
    bool guard_intact;
};

single_call_outcome decode_single_call(const bytes& input, uint32_t output_size,
                                       decoded_by by = decoded_by::stream_machine)
{
    constexpr uint32_t guard = 64;
    single_call_outcome o{};
    o.output.assign(output_size + guard, 0xA5);
    fresh_arena();
    if (by == decoded_by::bounded_wrapper) {
        clear_messages();
        o.returned = xz_unpack_buffer_bounded(input.data(), static_cast<uint32_t>(input.size()), o.output.data(),
                                              output_size, record_message, &o.length);
    } else {
        crc32_table_fill();
        stream_unpacker* s = stream_unpacker_create(decoder_mode::mode_single_call, 0);
        o.buffers =
            decode_buffers{input.data(), 0, static_cast<uint32_t>(input.size()), o.output.data(), 0, output_size};
        o.result = stream_unpacker_run(*s, o.buffers);
        stream_unpacker_release(s);
    }
    o.guard_intact = true;
    for (uint32_t i = output_size; i < output_size + guard; ++i)
        o.guard_intact &= o.output[i] == 0xA5;
    o.output.resize(output_size);
    return o;
}

std::string stage_name(stream_stage stage)
{
    static const char* const names[] = {"stage_stream_header", "stage_block_or_index", "stage_block_header",
                                        "stage_block_body",    "stage_block_padding",  "stage_block_check",
                                        "stage_index",         "stage_index_padding",  "stage_index_crc",
                                        "stage_stream_footer"};
    return names[static_cast<uint32_t>(stage)];
}

std::string chunk_stage_name(lzma2_stage stage)
{
    static const char* const names[] = {"chunk_control",  "chunk_unpacked_hi", "chunk_unpacked_lo",
                                        "chunk_packed_hi", "chunk_packed_lo",  "chunk_properties",
                                        "chunk_rc_start", "chunk_lzma_data",   "chunk_stored_data"};
    return names[static_cast<uint32_t>(stage)];
}

// Each malformed stream fails one test only. Where the result does not tell
// that test from others, the stage it stopped in does (and, where given, how
// much output it had handed on): a stream refused by some other test instead
// stops elsewhere.
void expect_refused_at_its_own_test(const fixture_row& row, const bytes& input)
{
    const size_t at = row.refused_at.find("@out=");
    const std::string stage = row.refused_at.substr(0, at);

    fresh_arena(16u << 20);
    crc32_table_fill();
    stream_unpacker* s = stream_unpacker_create(decoder_mode::mode_arena_dictionary, 8u << 20);
    bytes output(1u << 20);
    decode_buffers b{input.data(), 0, static_cast<uint32_t>(input.size()), output.data(), 0,
                     static_cast<uint32_t>(output.size())};
    EXPECT_EQ(stream_unpacker_run(*s, b), result_by_name.at(row.expected));
    std::string reached = stage_name(s->stage);
    if (s->stage == stream_stage::stage_block_body)
        reached += "/" + chunk_stage_name(s->lzma2_area->chunk_stage);
    EXPECT_EQ(reached, stage) << "refused by a test other than its own";
    if (at != std::string::npos)
        EXPECT_EQ(b.output_pos, std::stoul(row.refused_at.substr(at + 5))) << "output handed on before the refusal";
    stream_unpacker_release(s);
    EXPECT_TRUE(arena_rewound());
}

}  // namespace

TEST_P(stream_case, stream_machine_gives_expected_result)
{
    const fixture_row& row = GetParam();
    const bytes input = read_fixture(row.stream_file);
    const bool valid = row.output_file != "-";
    const bytes expected = valid ? read_fixture(row.output_file) : bytes{};

    const uint32_t room = valid ? static_cast<uint32_t>(expected.size()) : 1u << 20;
    single_call_outcome o = decode_single_call(input, room);
    EXPECT_EQ(o.result, result_by_name.at(row.expected));
    EXPECT_TRUE(o.guard_intact);
    EXPECT_TRUE(arena_rewound());
    if (valid) {
        EXPECT_EQ(o.buffers.output_pos, expected.size());
        EXPECT_TRUE(o.output == expected) << "decoded bytes differ";
        EXPECT_LE(o.buffers.input_pos, input.size());
        EXPECT_EQ(std::memcmp(input.data() + o.buffers.input_pos - 2, "YZ", 2), 0) << "stopped past the footer";
    } else {
        EXPECT_EQ(o.buffers.input_pos, 0u);
        EXPECT_EQ(o.buffers.output_pos, 0u);
        if (row.refused_at != "-")
            expect_refused_at_its_own_test(row, input);
    }
}

TEST_P(stream_case, wrapper_reports_the_message)
{
    const fixture_row& row = GetParam();
    const bytes input = read_fixture(row.stream_file);
    const bool valid = row.output_file != "-";
    const bytes expected = valid ? read_fixture(row.output_file) : bytes{};
    bytes output(expected.size() + (1u << 20));

    fresh_arena();
    clear_messages();
    // The wrapper builds the CRC-32 table itself, on every call.
    std::fill(std::begin(crc32_table), std::end(crc32_table), 0u);
    const int32_t r = xz_unpack_buffer(input.data(), static_cast<uint32_t>(input.size()), output.data(), record_message);
    EXPECT_EQ(r, valid ? 0 : -1);
    EXPECT_EQ(last_message, message_for(result_by_name.at(row.expected)));
    EXPECT_EQ(messages_reported, valid ? 0 : 1);
    if (!valid)
        EXPECT_EQ(live_blocks_at_message, 0) << "reported before the decoder was released";
    EXPECT_TRUE(arena_rewound());
    if (valid)
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), output.begin()));
}

TEST_P(valid_stream, output_bound_is_honoured)
{
    const fixture_row& row = GetParam();
    const bytes input = read_fixture(row.stream_file);
    const bytes expected = read_fixture(row.output_file);
    // One byte short, the decoder stops at the bound with input left over,
    // and the bounded wrapper refuses the stream; met exactly or with a byte
    // to spare, both decode the whole stream. Neither writes past the bound.
    const std::pair<int, decode_result> bounds[] = {
        {-1, decode_result::decode_no_progress},
        {0, decode_result::decode_stream_end},
        {1, decode_result::decode_stream_end},
    };
    for (const auto& [over, result] : bounds) {
        const auto bound = static_cast<uint32_t>(expected.size() + over);
        const bool whole = result == decode_result::decode_stream_end;
        single_call_outcome o = decode_single_call(input, bound);
        EXPECT_EQ(o.result, result) << "bound " << over;
        EXPECT_TRUE(o.guard_intact) << "bound " << over;
        EXPECT_TRUE(arena_rewound());
        if (whole) {
            EXPECT_EQ(o.buffers.output_pos, expected.size()) << "bound " << over;
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), o.output.begin())) << "bound " << over;
        }

        single_call_outcome w = decode_single_call(input, bound, decoded_by::bounded_wrapper);
        EXPECT_EQ(w.returned, whole ? 0 : -1) << "wrapper, bound " << over;
        EXPECT_EQ(w.length, whole ? expected.size() : bound) << "wrapper, bound " << over;
        EXPECT_EQ(last_message, message_for(result)) << "wrapper, bound " << over;
        EXPECT_TRUE(w.guard_intact) << "wrapper, bound " << over;
        EXPECT_TRUE(arena_rewound());
        if (whole)
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), w.output.begin())) << "wrapper, bound " << over;
    }
}

INSTANTIATE_TEST_SUITE_P(fixtures, stream_case, ::testing::ValuesIn(read_table("cases.tsv")), row_name);
INSTANTIATE_TEST_SUITE_P(fixtures, valid_stream, ::testing::ValuesIn(valid_rows()), row_name);

// A refused stream's length, from the bounded wrapper, is the output handed
// on before the refusal: the blocks before it, and the refused block's part
// up to the uncompressed size its header declares, or none of it once the
// block took more input than its header declares. The blocks hold 3,000 bytes.
TEST(bounded_wrapper, length_of_a_refused_stream_is_how_far_it_got)
{
    const std::pair<const char*, uint32_t> rows[] = {
        {"stream_check_type_4", 0},
        {"block_check_first_byte_wrong", 3000},
        {"index_unpacked_wrong", 3000},
        {"block_unpacked_size_half", 1500},
        {"block_unpacked_size_small", 2999},
        {"block_unpacked_size_large", 3000},
        {"block_packed_size_half", 0},
        // The first block; the literals before the bad match came in the pass
        // that failed and were never handed on.
        {"second_block_match_distance_one_past_written", 3000},
    };
    for (const auto& [name, reached] : rows) {
        const bytes input = read_fixture(std::string(name) + ".xz");
        const single_call_outcome w = decode_single_call(input, 1u << 20, decoded_by::bounded_wrapper);
        EXPECT_EQ(w.returned, -1) << name;
        EXPECT_EQ(w.length, reached) << name;
    }
}

TEST(stream_truncation, every_cut_is_corrupt_data)
{
    for (const char* name : {"text_check_crc32", "arm_filter_odd_tail", "empty_stream_crc32"}) {
        const bytes full = read_fixture(std::string(name) + ".xz");
        bytes output(1u << 20);
        for (size_t len = 0; len < full.size(); ++len) {
            const bytes cut(full.begin(), full.begin() + static_cast<long>(len));
            fresh_arena();
            clear_messages();
            ASSERT_EQ(xz_unpack_buffer(cut.data(), static_cast<uint32_t>(len), output.data(), record_message), -1)
                << name << " cut at " << len;
            ASSERT_EQ(last_message, "XZ-compressed data is corrupt") << name << " cut at " << len;
            ASSERT_TRUE(arena_rewound());
        }
    }
}

TEST(stream_truncation, bytes_after_the_footer_are_never_read)
{
    // The input length runs far past the stream into memory that is not there;
    // a read past the footer would fault under the sanitizers.
    const bytes full = read_fixture("text_check_crc32.xz");
    const bytes expected = read_fixture("text_check_crc32.out");
    bytes output(expected.size());
    fresh_arena();
    clear_messages();
    EXPECT_EQ(xz_unpack_buffer(full.data(), static_cast<uint32_t>(full.size() + 4096), output.data(), record_message), 0);
    EXPECT_EQ(output, expected);
}

TEST(stream_header_tests, block_header_crc_is_tested_before_the_body)
{
    // One CRC bit off, the header otherwise intact: nothing may be decoded.
    single_call_outcome o = decode_single_call(read_fixture("block_header_crc_one_bit.xz"), 1u << 16);
    EXPECT_EQ(o.result, decode_result::decode_corrupt);
    EXPECT_TRUE(std::all_of(o.output.begin(), o.output.end(), [](uint8_t b) { return b == 0xA5; }));
}

TEST(wrapper, message_for_every_result)
{
    const std::pair<uint32_t, const char*> table[] = {
        {0, "Bug in the XZ decompressor"},
        {1, nullptr},
        {2, "Bug in the XZ decompressor"},
        {3, "XZ decompressor ran out of memory"},
        {4, "Bug in the XZ decompressor"},
        {5, "Input is not in the XZ format (wrong magic bytes)"},
        {6, "Input was encoded with settings that are not supported by this XZ decoder"},
        {7, "XZ-compressed data is corrupt"},
        {8, "XZ-compressed data is corrupt"},
        {9, "Bug in the XZ decompressor"},
        {0xFFFFFFFF, "Bug in the XZ decompressor"},
    };
    for (const auto& [result, message] : table) {
        const char* got = unpack_result_message(result);
        if (message == nullptr)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, message) << "result " << result;
    }
}

TEST(wrapper, arena_running_out_at_each_record)
{
    const bytes input = read_fixture("text_check_crc32.xz");
    bytes output(1u << 20);
    const uint32_t main_size = arena_span(sizeof(stream_unpacker));
    const uint32_t filter_size = arena_span(sizeof(branch_filter_state));
    const struct {
        uint32_t arena_size;
        bool rewound_after;  // a failure at the first record leaves the cursor past the end
    } rows[] = {
        {static_cast<uint32_t>(sizeof(stream_unpacker)), false},
        {main_size + static_cast<uint32_t>(sizeof(branch_filter_state)), true},
        {main_size + filter_size + static_cast<uint32_t>(sizeof(lzma2_work_area)), true},
    };
    for (const auto& row : rows) {
        fresh_arena(row.arena_size);
        clear_messages();
        EXPECT_EQ(xz_unpack_buffer(input.data(), static_cast<uint32_t>(input.size()), output.data(), record_message), -1);
        EXPECT_EQ(last_message, "XZ decompressor ran out of memory") << row.arena_size;
        EXPECT_EQ(arena_live_blocks, 0);
        EXPECT_EQ(arena_cursor == arena_start, row.rewound_after) << row.arena_size;
    }
    fresh_arena(decoder_records_size + 1);
    EXPECT_EQ(xz_unpack_buffer(input.data(), static_cast<uint32_t>(input.size()), output.data(), record_message), 0);
    // The three records take less than half of the 64 KiB arena.
    EXPECT_LT(decoder_records_size, 0x8000u);
}

TEST(wrapper, null_input_is_corrupt_data)
{
    fresh_arena();
    clear_messages();
    uint8_t out[4];
    EXPECT_EQ(xz_unpack_buffer(nullptr, 100, out, record_message), -1);
    EXPECT_EQ(last_message, "XZ-compressed data is corrupt");
}
