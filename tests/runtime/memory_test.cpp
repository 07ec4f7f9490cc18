/*
 * Checks the runtime's memcpy, memmove, memset, memcmp and memchr against the host C library. Each
 * case runs both versions on identical copies of a buffer, or on the same inputs, then compares
 * the whole buffers and the returned pointers, or the signs, or the match offsets. pattern fills
 * the 96-byte buffers so that a misplaced or skipped byte changes the comparison. The compare and
 * search cases give the runtime versions guarded_bytes copies holding only the first n bytes,
 * whose last byte is the last readable one, so a read past n cannot go unnoticed.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "guarded_bytes.hpp"
#include "runtime_under_test.hpp"

using namespace std::string_literals;

namespace {

using buffer = std::array<uint8_t, 96>;

// Distinct bytes, half of them above 0x7F.
buffer pattern(uint8_t seed)
{
    buffer b;
    // Because 67 is odd, i * 67 takes a different value modulo 256 for every i below 256, so all
    // 96 bytes differ. For seed 1 the bytes run 1, 68, 135, 202, 13.
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(seed + i * 67);
    return b;
}

TEST(runtime_memory, memcpy_any_alignment_and_length)
{
    // Offsets 0 to 4 place dest and src at every pairing of positions relative to the 8-byte
    // alignment, and the lengths straddle word sizes. The largest reach, 4 + 64, stays inside the
    // 96 bytes.
    for (size_t dest_offset : {0, 1, 2, 3, 4})
        for (size_t src_offset : {0, 1, 2, 3, 4})
            for (size_t n : {0, 1, 3, 4, 5, 7, 8, 9, 31, 64}) {
                SCOPED_TRACE(testing::Message() << "dest+" << dest_offset << " src+" << src_offset << " n=" << n);
                alignas(8) buffer src = pattern(1);
                alignas(8) buffer mine = pattern(200);
                // host starts equal to mine, so comparing the whole arrays also catches a write
                // outside [dest, dest + n).
                alignas(8) buffer host = mine;
                EXPECT_EQ(runtime_memcpy(mine.data() + dest_offset, src.data() + src_offset, n),
                          mine.data() + dest_offset);
                std::memcpy(host.data() + dest_offset, src.data() + src_offset, n);
                EXPECT_EQ(mine, host);
            }
}

struct move_case {
    size_t dest;
    size_t src;
    size_t n;
};

TEST(runtime_memory, memmove_overlap_both_directions)
{
    // Every case stays inside the buffer; the farthest, {60, 1, 30}, ends at 90. With {5, 2, 20},
    // a copy running upward would overwrite position 5 before reading it as a source byte, so only
    // a copy from the end matches the host.
    const move_case cases[] = {
        {5, 2, 20},  {4, 0, 32}, {1, 0, 40},  {8, 0, 64},    // forward overlap, dest above src
        {2, 5, 20},  {0, 4, 32}, {0, 1, 40},  {0, 8, 64},    // backward overlap, dest below src
        {3, 3, 10},  {0, 0, 0},  {7, 3, 0},                  // same place, nothing to move
        {20, 0, 20}, {0, 20, 20}, {60, 1, 30}, {1, 60, 30},  // touching or apart
    };
    for (const move_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "dest " << c.dest << " src " << c.src << " n " << c.n);
        alignas(8) buffer mine = pattern(9);
        alignas(8) buffer host = mine;
        EXPECT_EQ(runtime_memmove(mine.data() + c.dest, mine.data() + c.src, c.n), mine.data() + c.dest);
        std::memmove(host.data() + c.dest, host.data() + c.src, c.n);
        EXPECT_EQ(mine, host);
    }
}

TEST(runtime_memory, memset_stores_the_low_byte)
{
    for (size_t offset : {0, 1, 3})
        for (size_t n : {0, 1, 5, 33})
            for (int c : {0, 0x7F, 0xAB, 0x1FF, -1, -128}) {
                SCOPED_TRACE(testing::Message() << "offset " << offset << " n " << n << " c " << c);
                buffer mine = pattern(3);
                buffer host = mine;
                EXPECT_EQ(runtime_memset(mine.data() + offset, c, n), mine.data() + offset);
                std::memset(host.data() + offset, c, n);
                EXPECT_EQ(mine, host);
            }
}

struct compare_case {
    std::string a;
    std::string b;
    size_t n;
};

TEST(runtime_memory, memcmp_sign_as_unsigned_bytes)
{
    const compare_case cases[] = {
        {"abcdef"s, "abcdef"s, 6},
        {"abcdef"s, "abcdeg"s, 6},
        {"bbcdef"s, "abcdef"s, 6},
        {"\x80"s, "\x7f"s, 1},            // above 0x7F compares as larger
        {"\x01"s, "\xff"s, 1},
        {"a\0b"s, "a\0c"s, 3},             // zero bytes do not end the comparison
        {"abcX"s, "abcY"s, 3},             // the difference lies beyond n
        {"x"s, "y"s, 0},
    };
    for (const compare_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " a[0] " << int(uint8_t(c.a[0])));
        // Only n bytes are copied, so in the {"abcX", "abcY", 3} case the differing byte is absent
        // and any read of it hits the guard.
        const guarded_bytes a(c.a.substr(0, c.n));
        const guarded_bytes b(c.b.substr(0, c.n));
        const int host = std::memcmp(c.a.data(), c.b.data(), c.n);
        // Only the sign is compared, because memcmp promises no particular magnitude.
        EXPECT_EQ(sign(runtime_memcmp(a.data(), b.data(), c.n)), sign(host));
    }
}

struct search_case {
    std::string s;
    int c;
    size_t n;
};

TEST(runtime_memory, memchr_first_match_within_bound)
{
    const search_case cases[] = {
        {"abcabc"s, 'b', 6},
        {"abcabc"s, 'c', 3},              // match in the last byte
        {"abcabc"s, 'z', 6},
        {"abcabc"s, 'c', 2},              // match only beyond n
        {"ab\0cd"s, 0, 5},
        {"ab\0cd"s, 'd', 5},              // zero bytes do not end the search
        {"x\x80y"s, 0x80, 3},
        {"x\xffy"s, -1, 3},               // c is taken as unsigned char
        {"xAy"s, 0x141, 3},
        {"abc"s, 'a', 0},
    };
    for (const search_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "c " << c.c << " n " << c.n);
        const guarded_bytes s(c.s.substr(0, c.n));
        const void* host = std::memchr(c.s.data(), c.c, c.n);
        const void* mine = runtime_memchr(s.data(), c.c, c.n);
        // The two calls search different buffers, so matches are compared as offsets from each
        // buffer's start.
        if (host == nullptr)
            EXPECT_EQ(mine, nullptr);
        else
            EXPECT_EQ(static_cast<const char*>(mine) - s.data(), static_cast<const char*>(host) - c.s.data());
    }
}

}  // namespace
