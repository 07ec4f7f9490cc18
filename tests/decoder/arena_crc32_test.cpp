/*
 * Checks how the bump arena rounds block sizes, bounds blocks by arena_end and rewinds. It also
 * checks the CRC-32 table and crc32_continue against the standard check value and a byte-at-a-time
 * reference.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crc32.hpp"
#include "decoder_fixtures.hpp"

TEST(arena, negative_size_changes_nothing)
{
    fresh_arena();
    // A negative size is refused before the cursor is set, so the arena stays as fresh_arena left
    // it.
    EXPECT_EQ(arena_alloc(-1), nullptr);
    EXPECT_EQ(arena_cursor, nullptr);
    EXPECT_EQ(arena_live_blocks, 0);
}

TEST(arena, zero_size_block_is_aligned_and_counted)
{
    fresh_arena();
    ASSERT_NE(arena_alloc(3), nullptr);
    void* b = arena_alloc(0);
    // The 3-byte block is rounded up to 8 bytes. The empty block therefore starts at offset 8 and
    // still counts as live.
    EXPECT_EQ(b, arena_start + 8);
    EXPECT_EQ(arena_live_blocks, 2);
}

TEST(arena, blocks_are_eight_byte_aligned_and_distinct)
{
    fresh_arena();
    auto* a = static_cast<uint8_t*>(arena_alloc(5));
    auto* b = static_cast<uint8_t*>(arena_alloc(17));
    auto* c = static_cast<uint8_t*>(arena_alloc(1));
    EXPECT_EQ(a, arena_start);
    EXPECT_EQ(b, a + 8);
    // The 5-byte block rounds to 8 and the 17-byte block to 24, so each block starts one rounded
    // span after the one before.
    EXPECT_EQ(c, b + 24);
}

TEST(arena, end_test_and_failure_until_rewound)
{
    fresh_arena(64);
    void* first = arena_alloc(63);
    ASSERT_NE(first, nullptr);
    arena_release(first);
    EXPECT_TRUE(arena_rewound());

    EXPECT_EQ(arena_alloc(64), nullptr);  // a block must end before arena_end
    EXPECT_EQ(arena_alloc(8), nullptr);   // the cursor stayed past the end
    fresh_arena(64);
    void* a = arena_alloc(32);
    ASSERT_NE(a, nullptr);
    // With 32 of 64 bytes taken, a 40-byte block would end at 72, past the end. After that refusal
    // even 8 bytes are refused while a block is live.
    EXPECT_EQ(arena_alloc(40), nullptr);
    EXPECT_EQ(arena_alloc(8), nullptr);
    arena_release(a);  // last live block: the arena comes back whole
    EXPECT_TRUE(arena_rewound());
    EXPECT_NE(arena_alloc(8), nullptr);
}

TEST(arena, zero_end_means_no_limit)
{
    fresh_arena();
    arena_end = nullptr;
    // With a null end there is no bound check, so even a block of nearly 2 GiB is handed out.
    EXPECT_NE(arena_alloc(0x7FFFFFF0), nullptr);
    EXPECT_NE(arena_alloc(0x10), nullptr);
}

TEST(crc32, standard_value_and_continuation)
{
    crc32_table_fill();
    const char* text = "123456789";
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    // 0xCBF43926 is the well-known CRC-32 check value for the ASCII digits 1 to 9.
    EXPECT_EQ(crc32_continue(0, p, 9), 0xCBF43926u);
    // Feeding the result for the first four bytes back in as prev gives the same value as one pass
    // over all nine bytes.
    EXPECT_EQ(crc32_continue(crc32_continue(0, p, 4), p + 4, 5), 0xCBF43926u);
    EXPECT_EQ(crc32_continue(0x12345678, p, 0), 0x12345678u);
    EXPECT_EQ(crc32_table[1], 0x77073096u);
    EXPECT_EQ(crc32_table[255], 0x2D02EF8Du);
}

TEST(crc32, long_ranges_match_the_byte_wise_rule)
{
    crc32_table_fill();
    std::vector<uint8_t> data(70000);
    uint32_t x = 12345;
    // A linear congruential step fills the buffer with repeatable bytes taken from bits 16 to 23.
    for (auto& b : data)
        b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    // The reference inverts prev, folds in one byte per table lookup, then inverts again.
    auto byte_wise = [](uint32_t prev, const uint8_t* p, size_t n) {
        uint32_t c = ~prev;
        for (size_t i = 0; i < n; ++i)
            c = crc32_table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
        return ~c;
    };
    for (uint32_t length : {4095u, 4096u, 4097u, 4099u, 10000u, 65537u, 70000u})
        for (uint32_t prev : {0u, 0xFFFFFFFFu, 0x1234ABCDu})
            EXPECT_EQ(crc32_continue(prev, data.data(), length), byte_wise(prev, data.data(), length))
                << length << " from " << prev;
    // Short ranges go a word at a time from the first aligned byte: every
    // start alignment and every tail length.
    for (uint32_t start = 0; start < 8; ++start)
        for (uint32_t length = 0; length < 40; ++length)
            EXPECT_EQ(crc32_continue(7, data.data() + start, length), byte_wise(7, data.data() + start, length))
                << length << " at " << start;
}
