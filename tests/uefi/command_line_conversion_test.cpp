#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line_conversion.hpp"
#include "format_text.hpp"

namespace {

using units = std::u16string;

units repeated(size_t n, char16_t unit) { return units(n, unit); }

struct converted {
    std::string text;
    int32_t size;  // length + 1, as the caller is told
    bool truncated;
};

// Measures and converts as the load-options conversion does.
converted convert(const units& options)
{
    const command_line_length measured = measure_command_line(options.data(), static_cast<uint32_t>(options.size()));
    std::vector<char> buffer(measured.length + 1, '#');
    format_text(buffer.data(), measured.length + 1, "%.*ls", static_cast<int>(measured.length), options.data());
    return {std::string(buffer.data()), static_cast<int32_t>(measured.length + 1), measured.truncated};
}

struct conversion_case {
    const char* name;
    units options;
    std::string text;
    int32_t size;
    bool truncated;
};

TEST(command_line_conversion, converts_and_cuts)
{
    const std::string letters_1000(1000, 'a');
    const std::string letters_1023(1023, 'a');
    const conversion_case cases[] = {
        {"empty", u"", "", 1, false},
        {"ascii", u"root=/dev/vda quiet", "root=/dev/vda quiet", 20, false},
        {"stops at a line feed", u"a\nb c", "a", 2, false},
        {"stops at a 0 unit", units(u"a\0b c", 5), "a", 2, false},
        {"mixed widths", {0x61, 0x20AC, 0xD83D, 0xDE00, 0xD800, 0x62},
         "a\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD" "b", 13, false},
        {"two-byte units", {0xE9, 0x7FF}, "\xC3\xA9\xDF\xBF", 5, false},
        {"lone low surrogate", {0xDC00, 0x41}, "\xEF\xBF\xBD" "A", 5, false},
        {"high surrogate last", {0x61, 0xD83D}, "a", 2, false},
        // Counted as U+FFFD, but the conversion leaves it out: it wants 4 bytes for a high surrogate.
        {"unpaired high surrogate before a line feed", {0x61, 0xD83D, 0x0A}, "a", 5, false},
        {"unpaired high surrogate before 0", {0x61, 0xD83D, 0x00, 0x62}, "a", 5, false},
        {"1023 letters", repeated(1023, 'a'), letters_1023, 1024, false},
        {"1024 letters", repeated(1024, 'a'), "", 1, true},
        {"cut at the last space", repeated(1000, 'a') + u" " + repeated(30, 'b'), letters_1000, 1001, true},
        {"reaches the limit on the space", repeated(1023, 'a') + u" b", letters_1023, 1024, true},
        {"cut at the last of several", u"x y\tz " + repeated(1100, 'c'), "x y\tz", 6, true},
        {"quoted whitespace does not count", u"\"" + repeated(500, 'a') + u" " + repeated(600, 'b') + u"\"", "",
         1, true},
        {"whitespace after the quote closes", u"\"a b\" " + repeated(1100, 'c'), "\"a b\"", 6, true},
        {"limit reached on a three-byte character", repeated(1021, 'a') + u"\u20AC", "", 1, true},
        {"limit reached on a pair", u"x " + repeated(1019, 'a') + u"\U0001F600", "x", 2, true},
        {"no-break space is no cut point", repeated(10, 'a') + u"\u00A0" + repeated(1100, 'b'), "", 1, true},
        {"carriage return is a cut point", u"a\rb" + repeated(1100, 'b'), "a", 2, true},
        {"line feed ends before the limit", u"a b\n" + repeated(1100, 'b'), "a b", 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const converted got = convert(c.options);
        EXPECT_EQ(got.text, c.text);
        EXPECT_EQ(got.size, c.size);
        EXPECT_EQ(got.truncated, c.truncated);
    }
}

TEST(command_line_conversion, reads_no_unit_past_the_count)
{
    // The count ends the text as a 0 unit would; what follows is never looked at.
    const units options = u"ab\xD83D\xDE00";
    EXPECT_EQ(measure_command_line(options.data(), 2).length, 2u);
    EXPECT_EQ(measure_command_line(options.data(), 3).length, 2u);  // the high surrogate is last: dropped
    EXPECT_EQ(measure_command_line(options.data(), 4).length, 6u);
    EXPECT_EQ(measure_command_line(nullptr, 0).length, 0u);
}

}  // namespace
