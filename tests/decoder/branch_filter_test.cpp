/*
 * Runs arm_branch_convert over short byte rows placed at chosen stream offsets. Each row checks
 * both the rewritten bytes and the count it returns.
 */
#include <gtest/gtest.h>

#include "branch_filter.hpp"
#include "decoder_fixtures.hpp"

TEST(arm_branch_convert, words_at_block_offsets)
{
    // Each unconditional BL word has (position + 8) / 4 subtracted from its 24-bit field. Position
    // is stream_offset plus the word's index, so at 0x1000 the value 0x410 minus 0x402 gives 0x0E.
    // The count is the length rounded down to whole words, so 10 bytes give 8.
    const struct {
        uint32_t stream_offset;
        bytes in;
        bytes out;
        uint32_t count;
    } rows[] = {
        {0, {0x00, 0x00, 0x00, 0xEB}, {0xFE, 0xFF, 0xFF, 0xEB}, 4},
        {4, {0x00, 0x00, 0x00, 0xEB}, {0xFD, 0xFF, 0xFF, 0xEB}, 4},
        {0, {0, 0, 0, 0, 0x02, 0, 0, 0xEB, 0, 0}, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xEB, 0, 0}, 8},
        {0, {0x00, 0x00, 0xEB}, {0x00, 0x00, 0xEB}, 0},
        // 0xEB as a fourth byte off the word grid, conditional BL and BLX: unchanged
        {0, {0, 0, 0, 0, 0, 0, 0xEB, 0}, {0, 0, 0, 0, 0, 0, 0xEB, 0}, 8},
        {0, {1, 0, 0, 0x0B, 1, 0, 0, 0xFA, 1, 0, 0, 0xFB}, {1, 0, 0, 0x0B, 1, 0, 0, 0xFA, 1, 0, 0, 0xFB}, 12},
        {0x1000, {0x10, 0x04, 0x00, 0xEB}, {0x0E, 0x00, 0x00, 0xEB}, 4},
    };
    for (const auto& row : rows) {
        branch_filter_state f{};
        branch_filter_reset(f);
        // The offset is set after the reset, so each row starts from the position it names.
        f.stream_offset = row.stream_offset;
        bytes b = row.in;
        EXPECT_EQ(arm_branch_convert(f, b.data(), static_cast<uint32_t>(b.size())), row.count);
        EXPECT_EQ(b, row.out);
    }
}
