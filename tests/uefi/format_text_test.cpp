/*
 * Checks format_text, a bounded printf-style formatter, against tables of expected output. Most
 * cases format into a buffer large enough that nothing is cut, and compare both the text and the
 * returned length. Other tests cover UTF-16 to UTF-8 conversion, conversions that end the output
 * early, and truncation in small buffers fenced by guard bytes. They also test the saturating
 * width reader read_width_or_precision and the four-digit helpers, and compare random 64-bit
 * values with the host's snprintf. In every bounded case the returned length is the length of the
 * whole text, whatever the buffer size.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "format_text.hpp"

using namespace std::string_literals;

namespace {

// Large enough for every expected text in the tables, so run never sees truncation; the last byte
// is kept for the terminator.
constexpr uint32_t big = 512;

// What one call printed into a large buffer, and the length it returned.
struct formatted {
    std::string format;
    std::string text;
    int32_t length;
};

// Returns the format string as well, so check can name the failing case in its trace.
template <typename... A>
formatted run(const char* format, A... arguments)
{
    char buffer[big];
    const int32_t length = format_text(buffer, big, format, arguments...);
    // The returned length may exceed what was written, so it is clamped to big - 1 (and negatives
    // to 0). Building the string from a count rather than from the NUL keeps embedded NULs, as in
    // "[\0]".
    const size_t stored = length < 0 ? 0 : std::min<size_t>(length, big - 1);
    return {format, std::string(buffer, stored), length};
}

// want.size() doubles as the expected length, so NULs in "s" literals count toward it.
struct expectation {
    formatted got;
    std::string want;
};

// The returned length must equal the bytes produced, not counting the terminator.
void check(const std::vector<expectation>& table)
{
    for (const auto& [got, want] : table) {
        SCOPED_TRACE(got.format);
        EXPECT_EQ(got.text, want);
        EXPECT_EQ(got.length, static_cast<int32_t>(want.size()));
    }
}

TEST(format_text, integers)
{
    // "%08.3d" pads with spaces because a precision overrides the zero flag. With value 0, "%.0d"
    // and "%#.0x" print nothing, but "%#.0o" still prints one 0. "%p" prints at least eight hex
    // digits, and adds a prefix only with '#'. Length modifiers truncate: 0x12345 as %hu keeps
    // 0x2345, which is 9029. A negative "*" width left-justifies, and a negative "*" precision is
    // ignored. "%5%" adds nothing after "%|".
    check({
        {run("%5d", 42), "   42"},
        {run("%-5d|", 42), "42   |"},
        {run("%05d", 42), "00042"},
        {run("%+d", 42), "+42"},
        {run("% d", 42), " 42"},
        {run("%+ d", 42), "+42"},
        {run("%i", -17), "-17"},
        {run("%d", INT32_MIN), "-2147483648"},
        {run("%u", 0xFFFFFFFFu), "4294967295"},
        {run("%+u % u", 7u, 7u), "7 7"},
        {run("%llu", UINT64_MAX), "18446744073709551615"},
        {run("%lld", INT64_MIN), "-9223372036854775808"},
        {run("%llo", UINT64_MAX), "1" + std::string(21, '7')},
        {run("%llx %llX", 0x0123456789ABCDEFull, 0xFEDCBA9876543210ull), "123456789abcdef FEDCBA9876543210"},
        {run("%lu %ld", 4000000000u, -5), "4000000000 -5"},
        {run("%o %x %X", 8u, 255u, 255u), "10 ff FF"},
        // Alternate forms.
        {run("%#x", 0u), "0x0"},
        {run("%#.0x|", 0u), "|"},
        {run("%#X", 0xABu), "0XAB"},
        {run("%#o", 8u), "010"},
        {run("%#o", 0u), "0"},
        {run("%#.0o", 0u), "0"},
        {run("%#.3o", 8u), "010"},
        {run("%#05x", 1u), "0x001"},
        {run("%#d %#u", 5, 5u), "5 5"},
        // Addresses.
        {run("%p", reinterpret_cast<void*>(0x1234)), "00001234"},
        {run("%#p", reinterpret_cast<void*>(0x1234)), "0x00001234"},
        {run("%10p", reinterpret_cast<void*>(0x1234)), "  00001234"},
        {run("%p", reinterpret_cast<void*>(0xDEADBEEF)), "deadbeef"},
        {run("%.2p", reinterpret_cast<void*>(0x1234)), "1234"},
        // Precision and zero padding.
        {run("%.0d|", 0), "|"},
        {run("%+.0d", 0), "+"},
        {run("%d", 0), "0"},
        {run("%08.3d", 5), "     005"},
        {run("%08d", -5), "-0000005"},
        {run("%-08d|", 5), "5       |"},
        {run("%.5d", -42), "-00042"},
        {run("%+06d", 42), "+00042"},
        {run("%.10u", 1u), "0000000001"},
        // Length modifiers.
        {run("%hhu", 0x1FF), "255"},
        {run("%hd", 0xFFFF), "-1"},
        {run("%hhd", 0x80), "-128"},
        {run("%hu", 0x12345), "9029"},
        {run("%hx", 0xABCDEF), "cdef"},
        {run("%.0hhu|", 0), "|"},
        // Widths and precisions through "*".
        {run("%*d|", -5, 42), "42   |"},
        {run("%*d", 5, 42), "   42"},
        {run("%.*d", -3, 42), "42"},
        {run("%0*d", 4, 7), "0007"},
        {run("%-*.*d|", 6, 3, 7), "007   |"},
        {run("%%|%5%"), "%|"},
    });
}

TEST(format_text, characters_and_strings)
{
    // %c stores only the low byte (0x2E9 gives byte 0xE9) and ignores the zero flag and the
    // precision. %c of 0 writes a NUL that counts toward the length, while %lc of 0 writes
    // nothing, although a width still pads. %lc keeps the low 16 bits and encodes them as UTF-8. A
    // null %s prints "(null)" only when the precision leaves room for all six characters;
    // otherwise it prints nothing.
    check({
        {run("%c%c%c", 'o', 0x100 | 'k', 0x2E9), "ok\xE9"},
        {run("%03c", 'a'), "  a"},
        {run("%-3c|", 'a'), "a  |"},
        {run("%.2c", 'a'), "a"},
        {run("[%c]", 0), "[\0]"s},
        {run("[%lc]", 0), "[]"},
        {run("[%3lc]", 0), "[   ]"},
        {run("%lc", 0x20AC), "\xE2\x82\xAC"},
        {run("%lc", 0xE9), "\xC3\xA9"},
        {run("%lc", 0xD800), "\xEF\xBF\xBD"},
        {run("%lc", 0x10041), "A"},  // only the low 16 bits
        {run("%.1lc", 0x20AC), "\xE2\x82\xAC"},  // no limit for a wide character
        {run("%hc%hhc%llc", 'x', 'y', 'z'), "xyz"},
        {run("%s", "text"), "text"},
        {run("%6s|%-6s|", "ab", "cd"), "    ab|cd    |"},
        {run("%06s", "ab"), "    ab"},
        {run("%.2s", "abcdef"), "ab"},
        {run("%.*s", 3, "abcdef"), "abc"},
        {run("%s", static_cast<const char*>(nullptr)), "(null)"},
        {run("[%.5s]", static_cast<const char*>(nullptr)), "[]"},
        {run("%.6s", static_cast<const char*>(nullptr)), "(null)"},
        {run("%ls", static_cast<const char16_t*>(nullptr)), "(null)"},
        {run("[%.5ls]", static_cast<const char16_t*>(nullptr)), "[]"},
        {run("%8s", static_cast<const char*>(nullptr)), "  (null)"},
        {run("%hs%hhs%lls", "a", "b", "c"), "abc"},
    });
}

TEST(format_text, wide_strings)
{
    const char16_t euro_line[] = {0x61, 0x20AC, 0x62, 0};
    const char16_t pair[] = {0xD83D, 0xDE00, 0};
    const char16_t unpaired[] = {0xD800, 0x41, 0xDC00, 0x42, 0};
    const char16_t trailing_high[] = {0x41, 0xD83D, 0};
    const char16_t widths[] = {0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0};
    const char16_t first_and_last_pair[] = {0xD800, 0xDC00, 0xDBFF, 0xDFFF, 0};
    // The precision counts output bytes, and a character is emitted only if all its bytes fit.
    // %.3ls of euro_line stops after "a" because the euro needs bytes 2 to 4. In widths, 0x7F
    // takes one byte, 0x80 and 0x7FF take two each, and 0x800 and 0xFFFF take three each, 11 bytes
    // in all. So %12ls pads one space. %.7ls stops at 5 bytes because the next character would
    // reach 8. %.10ls stops at 8 bytes because the next would reach 11.
    check({
        {run("%ls", u"plain"), "plain"},
        {run("%ls", euro_line), "a\xE2\x82\xAC" "b"},
        {run("%.3ls", euro_line), "a"},
        {run("%.4ls", euro_line), "a\xE2\x82\xAC"},
        {run("%ls", pair), "\xF0\x9F\x98\x80"},
        {run("[%.3ls]", pair), "[]"},
        {run("%.4ls", pair), "\xF0\x9F\x98\x80"},
        {run("%ls", unpaired), "\xEF\xBF\xBD" "A\xEF\xBF\xBD" "B"},
        {run("%ls", trailing_high), "A\xEF\xBF\xBD"},
        {run("%.4ls", trailing_high), "A"},
        {run("%.5ls", trailing_high), "A\xEF\xBF\xBD"},
        {run("%ls", u"\u00e9\u07ff\u0800\uffff"), "\xC3\xA9\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {run("%ls", widths), "\x7F" "\xC2\x80" "\xDF\xBF" "\xE0\xA0\x80" "\xEF\xBF\xBF"},
        {run("%ls", first_and_last_pair), "\xF0\x90\x80\x80" "\xF4\x8F\xBF\xBF"},
        {run("%lc%lc", 0x7F, 0x80), "\x7F" "\xC2\x80"},
        // Measured at each width's edge: the width and the precision count its bytes.
        {run("[%12ls]", widths), "[ \x7F" "\xC2\x80" "\xDF\xBF" "\xE0\xA0\x80" "\xEF\xBF\xBF]"},
        {run("[%.2ls]", widths), "[\x7F]"},
        {run("[%.7ls]", widths), "[\x7F" "\xC2\x80" "\xDF\xBF]"},
        {run("[%.10ls]", widths), "[\x7F" "\xC2\x80" "\xDF\xBF" "\xE0\xA0\x80]"},
        // The width counts bytes of the UTF-8 text.
        {run("%6ls|", euro_line), " a\xE2\x82\xAC" "b|"},
        {run("%-6ls|", euro_line), "a\xE2\x82\xAC" "b |"},
        {run("%0.0ls|", euro_line), "|"},
    });
}

TEST(format_text, unsupported_conversions_end_the_text)
{
    // An unsupported or incomplete directive ends the output at that point. This covers %f, %n,
    // the z, j, L and t modifiers, "%-%" and a lone trailing "%". The text before it stays, and
    // the length counts only that text; later directives such as the final %d are not reached.
    check({
        {run("text %f more", 1.0), "text "},
        {run("a%nb", nullptr), "a"},
        {run("ab%-%cd", 'x'), "ab"},
        {run("%zu", static_cast<size_t>(3)), ""},
        {run("x%jd", 3), "x"},
        {run("x%Lf", 3), "x"},
        {run("x%td", 3), "x"},
        {run("end in a directive %-5"), "end in a directive "},
        {run("trailing %"), "trailing "},
        {run("%d then %q %d", 1, 2), "1 then "},
        {run("%lq"), ""},
    });
}

// A buffer with guard bytes around it: nothing past size may be written.
struct guarded_buffer {
    static constexpr char guard = '#';
    std::vector<char> bytes;
    uint32_t size;
    // Four guard bytes sit on each side; data() points past the leading four.
    explicit guarded_buffer(uint32_t n) : bytes(n + 8, guard), size(n) {}
    char* data() { return bytes.data() + 4; }
    // Returns all size bytes, so untouched guard filler inside the buffer shows where nothing was
    // written.
    std::string stored() const { return std::string(bytes.data() + 4, size); }
    bool guards_intact() const
    {
        for (uint32_t i = 0; i < 4; ++i)
            if (bytes[i] != guard || bytes[size + 4 + i] != guard)
                return false;
        return true;
    }
};

TEST(format_text, bounded_buffer)
{
    const char16_t euro_line[] = {0x61, 0x20AC, 0x62, 0};
    // Truncated output ends with a NUL in the last byte, yet the length is the full count: size 5
    // with "abcdefgh" stores "abcd" plus NUL and returns 8. Size 0 writes nothing. In the "ab%c"
    // case, the %c NUL and the terminator fill bytes 2 and 3 and leave the last two bytes as guard
    // filler.
    struct {
        uint32_t size;
        std::string (*call)(guarded_buffer&, int32_t&);
        std::string stored;  // all size bytes, guard filler included
        int32_t length;
    } const cases[] = {
        {5, [](guarded_buffer& b, int32_t& n) { n = format_text(b.data(), b.size, "abcdefgh"); return b.stored(); },
         "abcd\0"s, 8},
        {1, [](guarded_buffer& b, int32_t& n) { n = format_text(b.data(), b.size, "abc"); return b.stored(); },
         "\0"s, 3},
        {0, [](guarded_buffer& b, int32_t& n) { n = format_text(b.data(), b.size, "abc%d", 12); return b.stored(); },
         ""s, 5},
        {4, [](guarded_buffer& b, int32_t& n) { n = format_text(b.data(), b.size, "%5d", 123); return b.stored(); },
         "  1\0"s, 5},
        {3, [](guarded_buffer& b, int32_t& n) { n = format_text(b.data(), b.size, "%-8s", "ab"); return b.stored(); },
         "ab\0"s, 8},
        {6, [](guarded_buffer& b, int32_t& n) { n = format_text(b.data(), b.size, "ab%c", 0); return b.stored(); },
         "ab\0\0##"s, 3},
        {7, [](guarded_buffer& b, int32_t& n) { n = format_text(b.data(), b.size, "text %f", 1.0); return b.stored(); },
         "text \0#"s, 5},
    };
    for (const auto& c : cases) {
        // Cases carry no name, so the size and length identify them.
        SCOPED_TRACE(testing::Message() << "case with size " << c.size << " and length " << c.length);
        guarded_buffer buffer(c.size);
        int32_t length = 0;
        EXPECT_EQ(c.call(buffer, length), c.stored);
        EXPECT_EQ(length, c.length);
        EXPECT_TRUE(buffer.guards_intact());
    }

    // A multibyte character goes in whole with room for the NUL, or not at all.
    struct {
        uint32_t size;
        std::string stored;
        int32_t length;
    } const wide_cases[] = {
        {4, "a\0#\0"s, 5},
        {5, "a\xE2\x82\xAC\0"s, 5},
        {6, "a\xE2\x82\xAC" "b\0"s, 5},
        {2, "a\0"s, 5},
        {1, "\0"s, 5},
    };
    // euro_line needs 5 bytes. At size 4, "a" fits, but the euro plus a NUL does not fit in the 3
    // bytes left. So a NUL follows "a", byte 2 keeps its filler, and the last byte gets the
    // terminator; the length is still 5.
    for (const auto& c : wide_cases) {
        SCOPED_TRACE(testing::Message() << "wide into size " << c.size);
        guarded_buffer buffer(c.size);
        EXPECT_EQ(format_text(buffer.data(), buffer.size, "%ls", euro_line), c.length);
        EXPECT_EQ(buffer.stored(), c.stored);
        EXPECT_TRUE(buffer.guards_intact());
    }
    // The cut character leaves a NUL even when later text would fit behind it.
    guarded_buffer buffer(4);
    // Output stops at the cut character: "b" would fit at byte 2 but is not written.
    EXPECT_EQ(format_text(buffer.data(), buffer.size, "a%lcb", 0x20AC), 5);
    EXPECT_EQ(buffer.stored(), "a\0#\0"s);
}

TEST(format_text, width_and_precision_digits_saturate)
{
    // Each case gives the number read and how many characters were consumed. Digits are consumed
    // to the end of the run, but the value stops at INT32_MAX, even where 32-bit wrapping would
    // give a small number (4294967298 would give 2). A leading non-digit, a minus sign or an empty
    // text reads 0 and consumes nothing.
    struct {
        const char* text;
        int32_t value;
        size_t used;
    } const cases[] = {
        {"0", 0, 1},
        {"17x", 17, 2},
        {"2147483647", INT32_MAX, 10},
        {"2147483648", INT32_MAX, 10},
        {"4294967298", INT32_MAX, 10},  // wraps to 2 in 32 bits
        {"99999999999999999999d", INT32_MAX, 20},
        {"x12", 0, 0},
        {"-3", 0, 0},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const char* cursor = c.text;
        // No case starts with '*', so no argument list is needed.
        va_list* no_arguments = nullptr;
        EXPECT_EQ(read_width_or_precision(&cursor, no_arguments), c.value);
        EXPECT_EQ(static_cast<size_t>(cursor - c.text), c.used);
    }
    // An overflowing precision is not a small one: the whole string shows.
    check({{run("%.4294967298s", "abcdef"), "abcdef"}});
    // A huge width only counts; the length stops at the largest result.
    char buffer[8];
    // The saturated width fills the 8-byte buffer with 7 spaces and a NUL, and the length stops at
    // INT32_MAX.
    EXPECT_EQ(format_text(buffer, sizeof buffer, "%99999999999d", 5), INT32_MAX);
    EXPECT_STREQ(buffer, "       ");
    // INT32_MIN as a "*" width still means left-justify, and its size saturates rather than
    // overflowing when negated.
    EXPECT_EQ(format_text(buffer, sizeof buffer, "%*d|", INT32_MIN, 5), INT32_MAX);
    EXPECT_STREQ(buffer, "5      ");
}

TEST(format_text, star_reads_the_next_argument)
{
    // read_width_or_precision takes its value from the caller's list.
    auto read_star = [](const char* text, ...) {
        va_list arguments;
        va_start(arguments, text);
        const char* cursor = text;
        // The reader is given the address of the caller's list, so it consumes the argument the
        // '*' stands for.
        const int32_t value = read_width_or_precision(&cursor, &arguments);
        va_end(arguments);
        return std::make_pair(value, cursor - text);
    };
    // One character ('*') is consumed, and the negative value comes back unchanged.
    EXPECT_EQ(read_star("*d", -7), std::make_pair(-7, ptrdiff_t{1}));
}

TEST(format_text, four_digit_groups)
{
    for (uint32_t v = 0; v < 10000; ++v) {
        char digits[5] = {};
        // The pointer is the end of the group: the four digits, leading zeros included, go into
        // the bytes just before it.
        emit_four_digits(digits + 4, v);
        char want[5];
        std::snprintf(want, sizeof want, "%04u", v);
        ASSERT_STREQ(digits, want) << v;
    }
    char digits[5] = {};
    // The low four decimal digits are written, and the rest of the value is returned: 123456789
    // gives "6789" and 12345.
    EXPECT_EQ(emit_low_four_digits(digits + 4, 123456789), 12345u);
    EXPECT_STREQ(digits, "6789");
}

// Decimal, octal and hexadecimal of 64-bit values against the host's printf,
// where the two agree by definition.
TEST(format_text, integers_match_the_host_printf)
{
    // A fixed seed makes any failure repeat on each run.
    std::mt19937_64 random(7);
    const char* const formats[] = {"%llu", "%lld", "%llo", "%llx", "%llX", "%+25lld", "%-22.20llu|", "%020lld", "%u", "%d"};
    for (int i = 0; i < 4000; ++i) {
        // Values of every magnitude, not just huge ones.
        const uint64_t value = random() >> (random() % 64);
        for (const char* format : formats) {
            char want[64];
            char got[64];
            // Only "%u" and "%d" have the conversion at index 1; they take a 32-bit argument, so
            // both formatters get the value truncated.
            const bool narrow = format[1] == 'u' || format[1] == 'd';
            const int want_length = narrow ? std::snprintf(want, sizeof want, format, static_cast<uint32_t>(value))
                                           : std::snprintf(want, sizeof want, format, value);
            const int32_t got_length = narrow ? format_text(got, sizeof got, format, static_cast<uint32_t>(value))
                                              : format_text(got, sizeof got, format, value);
            // ASSERT stops at the first mismatch instead of reporting thousands.
            ASSERT_STREQ(got, want) << format << " of " << value;
            ASSERT_EQ(got_length, want_length);
        }
    }
}

}  // namespace
