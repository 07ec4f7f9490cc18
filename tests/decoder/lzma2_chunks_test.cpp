// The LZMA2 chunk machine driven directly with block bodies.
#include <gtest/gtest.h>

#include "decoder_fixtures.hpp"
#include "lzma2_chunks.hpp"

namespace {

// Pairs the result with the buffer positions the decode left, so tests can see how far input and
// output got.
struct chunk_outcome {
    decode_result result;
    decode_buffers buffers;
};

// One block body, single call, into output of the given room.
chunk_outcome decode_body(const bytes& body, bytes& output, uint32_t room, uint32_t dictionary_property = 16)
{
    // The work area is static and shared by every call, so each call sets the mode and runs block
    // setup on it again before decoding.
    static lzma2_work_area area;
    area.window_mode = decoder_mode::mode_single_call;
    EXPECT_EQ(lzma2_block_setup(area, dictionary_property), decode_result::decode_ok);
    chunk_outcome o{};
    // Input runs from 0 to the body's length. Output starts at 0 with only room bytes allowed,
    // which may be fewer than the vector holds.
    o.buffers = decode_buffers{body.data(), 0, static_cast<uint32_t>(body.size()), output.data(), 0, room};
    o.result = lzma2_decode_chunks(area, o.buffers);
    return o;
}

bytes stored_chunk(uint8_t control, const bytes& data)
{
    // A stored chunk's header is the control byte, then the size minus one as two big-endian
    // bytes. For example, 300 bytes give 0x01 0x2B.
    bytes c{control, static_cast<uint8_t>((data.size() - 1) >> 8), static_cast<uint8_t>(data.size() - 1)};
    c.insert(c.end(), data.begin(), data.end());
    return c;
}

bytes concat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(lzma2_chunks, end_byte_alone)
{
    bytes out(16);
    // The 0x00 byte ends the body at once, so one byte is read, the trailing 0x55 is left unread
    // and nothing is written.
    chunk_outcome o = decode_body({0x00, 0x55}, out, 16);
    EXPECT_EQ(o.result, decode_result::decode_stream_end);
    EXPECT_EQ(o.buffers.input_pos, 1u);
    EXPECT_EQ(o.buffers.output_pos, 0u);
}

TEST(lzma2_chunks, stored_chunk_control_bytes)
{
    const bytes a(300, 'a');
    const bytes b(70, 'b');
    // Controls 0x01 and 0x02 are stored chunks, and 0x03 to 0x7F are refused. 0xE1 is 225, past
    // the largest properties byte of 224. The value 58 decodes to lc 4, lp 1, pb 1, and lc plus lp
    // is more than 4.
    const struct {
        bytes body;
        decode_result result;
    } rows[] = {
        {concat({stored_chunk(0x01, a), stored_chunk(0x02, b), {0x00}}), decode_result::decode_stream_end},
        {concat({stored_chunk(0x02, a), {0x00}}), decode_result::decode_corrupt},  // first chunk keeps the dictionary
        {concat({stored_chunk(0x01, a), stored_chunk(0x01, b), {0x00}}), decode_result::decode_stream_end},
        {concat({stored_chunk(0x01, a), {0x03}}), decode_result::decode_corrupt},
        {concat({stored_chunk(0x01, a), {0x7F}}), decode_result::decode_corrupt},
        {concat({stored_chunk(0x01, a), {0x80, 0, 0, 0, 9}}), decode_result::decode_corrupt},  // no properties yet
        {concat({stored_chunk(0x01, a), {0xA0, 0, 0, 0, 9}}), decode_result::decode_corrupt},
        {concat({stored_chunk(0x01, a), {0xC0, 0, 0, 0, 3, 0x5D}}), decode_result::decode_corrupt},  // 4 packed bytes
        {concat({stored_chunk(0x01, a), {0xC0, 0, 0, 0, 9, 0xE1}}), decode_result::decode_corrupt},  // properties 225
        {concat({stored_chunk(0x01, a), {0xC0, 0, 0, 0, 9, 58}}), decode_result::decode_corrupt},    // lc 4 + lp 1
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        bytes out(1024);
        EXPECT_EQ(decode_body(rows[i].body, out, 1024).result, rows[i].result) << "row " << i;
    }
    bytes out(1024);
    // The first row is decoded again to check its output: 300 'a' bytes, then 70 'b' bytes, 370
    // bytes in all.
    chunk_outcome o = decode_body(rows[0].body, out, 1024);
    EXPECT_EQ(o.buffers.output_pos, 370u);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), out.begin()));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), out.begin() + 300));
}

TEST(lzma2_chunks, block_bodies_end_as_expected)
{
    // Each row of raw.tsv names a block body, whether it must end the stream or be corrupt, and
    // the expected output file, or "-" when the body must fail.
    for (const fixture_row& row : read_table("raw.tsv")) {
        const bytes body = read_fixture(row.stream_file);
        bytes out(1u << 17);
        chunk_outcome o = decode_body(body, out, static_cast<uint32_t>(out.size()));
        EXPECT_EQ(o.result, row.expected == "decode_stream_end" ? decode_result::decode_stream_end
                                                                : decode_result::decode_corrupt)
            << row.name;
        // Even a corrupt body must not move input_pos past the bytes given.
        EXPECT_LE(o.buffers.input_pos, body.size()) << row.name << ": read past the input";
        if (row.output_file != "-") {
            const bytes expected = read_fixture(row.output_file);
            EXPECT_EQ(o.buffers.output_pos, expected.size()) << row.name;
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << row.name;
        }
    }
}

TEST(lzma2_chunks, output_room_exact_one_short_and_one_over)
{
    for (const fixture_row& row : read_table("raw.tsv")) {
        if (row.output_file == "-")
            continue;
        const bytes body = read_fixture(row.stream_file);
        const bytes expected = read_fixture(row.output_file);
        const uint32_t n = static_cast<uint32_t>(expected.size());
        // The 8 bytes beyond the data are filled with 0xEE, so a write past the room given can be
        // seen.
        bytes out(n + 8, 0xEE);
        chunk_outcome exact = decode_body(body, out, n);
        EXPECT_EQ(exact.result, decode_result::decode_stream_end) << row.name;
        EXPECT_EQ(exact.buffers.input_pos, body.size()) << row.name;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << row.name;

        bytes over(n + 8, 0xEE);
        // One byte more room than needed must still stop at n and leave byte n alone.
        chunk_outcome roomier = decode_body(body, over, n + 1);
        EXPECT_EQ(roomier.result, decode_result::decode_stream_end) << row.name;
        EXPECT_EQ(roomier.buffers.output_pos, n) << row.name;
        EXPECT_EQ(over[n], 0xEE) << row.name << ": wrote past the data";

        bytes short_out(n + 8, 0xEE);
        // With one byte too little room the decoder returns decode_ok, waiting for room, after
        // writing exactly n - 1 bytes.
        chunk_outcome shorter = decode_body(body, short_out, n - 1);
        EXPECT_EQ(shorter.result, decode_result::decode_ok) << row.name;
        EXPECT_EQ(shorter.buffers.output_pos, n - 1) << row.name;
        EXPECT_EQ(short_out[n - 1], 0xEE) << row.name << ": wrote past the room";
    }
}

TEST(lzma2_chunks, input_cut_inside_compressed_data_stages_the_tail)
{
    const bytes body = read_fixture("lzma_chunk.lzma2");
    bytes out(1u << 16);
    // The cuts fall early in the chunk, in the middle and two bytes before its end. Each must
    // return decode_ok having taken every byte given.
    for (uint32_t cut : {7u, 30u, static_cast<uint32_t>(body.size() / 2), static_cast<uint32_t>(body.size() - 2)}) {
        const bytes head(body.begin(), body.begin() + cut);
        chunk_outcome o = decode_body(head, out, static_cast<uint32_t>(out.size()));
        EXPECT_EQ(o.result, decode_result::decode_ok) << cut;
        EXPECT_EQ(o.buffers.input_pos, cut) << cut;
    }
}

TEST(lzma2_chunks, cut_input_decodes_as_far_in_every_mode)
{
    // The single call decodes most symbols another way than the multi-call
    // modes; cut short, both must stop after the same symbol, with the same bytes.
    const bytes body = read_fixture("lzma_chunk.lzma2");
    // Cuts start at 30 and step by 37 through the body. The same cut input goes through the
    // single-call path and the arena-dictionary path.
    for (uint32_t cut = 30; cut < body.size(); cut += 37) {
        const bytes head(body.begin(), body.begin() + cut);
        bytes single(1u << 16);
        chunk_outcome one = decode_body(head, single, static_cast<uint32_t>(single.size()));

        // The 2 MiB arena covers a 1 MiB dictionary cap. The area starts with no window and no
        // dictionary bytes held, so setup builds the window in the arena.
        fresh_arena(2u << 20);
        static lzma2_work_area area;
        area.window_mode = decoder_mode::mode_arena_dictionary;
        area.dictionary_cap = 1u << 20;
        area.window_base = nullptr;
        area.dictionary_held = 0;
        ASSERT_EQ(lzma2_block_setup(area, 16), decode_result::decode_ok);
        bytes multi(1u << 16);
        decode_buffers b{head.data(), 0, cut, multi.data(), 0, static_cast<uint32_t>(multi.size())};
        EXPECT_EQ(lzma2_decode_chunks(area, b), one.result) << cut;
        EXPECT_EQ(b.output_pos, one.buffers.output_pos) << cut;
        // Both outputs start zeroed at 64 KiB, so equal vectors mean the same bytes were written
        // and nothing was written past them.
        EXPECT_TRUE(multi == single) << cut;
    }
}

TEST(lzma2_chunks, dictionary_property_limits)
{
    static lzma2_work_area area;
    area.window_mode = decoder_mode::mode_single_call;
    // Property 39 gives 3 << 30 bytes, the largest size. Property 40 is refused.
    EXPECT_EQ(lzma2_block_setup(area, 39), decode_result::decode_ok);
    EXPECT_EQ(area.dictionary_bytes, 3u << 30);
    EXPECT_EQ(lzma2_block_setup(area, 40), decode_result::decode_unsupported_options);
    // An even property p gives 2^(p/2 + 12) bytes and an odd one gives 3 × 2^((p - 1)/2 + 11). So
    // 1 gives 6144 and 26 gives 2^25.
    const std::pair<uint32_t, uint32_t> sizes[] = {{0, 4096}, {1, 6144}, {2, 8192}, {26, 32u << 20}};
    for (const auto& [p, size] : sizes) {
        ASSERT_EQ(lzma2_block_setup(area, p), decode_result::decode_ok);
        EXPECT_EQ(area.dictionary_bytes, size) << p;
    }
}
