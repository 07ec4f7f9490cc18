/*
 * Runs convert_load_options_to_utf8 on load options set in a simulated firmware. Each case checks
 * the text, the reported size, the single pool block that holds the text, and the console message
 * printed when the text is cut. extend_pcr_with_tagged_event stands in for the measurement the
 * conversion requests and appends every request to measurements. SetUp clears that list, so each
 * test sees only its own requests. convert wraps the call: it checks the allocation, copies the
 * text out and frees the block, which lets one test convert many times.
 */
#include <cstring>
#include <string>
#include <vector>

#include "command_line_conversion.hpp"
#include "command_line_options.hpp"
#include "firmware_test.hpp"
#include "tpm_event_log.hpp"

namespace {

// The measurements asked for, in place of the TPM.
struct measurement {
    std::vector<uint8_t> bytes;
    uint32_t event_index;
};
std::vector<measurement> measurements;

}  // namespace

// Defined here so that the conversion's measurement request lands in measurements and never
// reaches a TPM.
EFI_STATUS extend_pcr_with_tagged_event(const void* address, uint32_t length, uint32_t event_index)
{
    const auto* p = static_cast<const uint8_t*>(address);
    // A null address is recorded too, without its bytes: the test then fails rather than crashes.
    measurements.push_back({p ? std::vector<uint8_t>(p, p + length) : std::vector<uint8_t>{}, event_index});
    // The failure status shows the conversion carrying on without the measurement: the tests still
    // expect converted text.
    return EFI_UNSUPPORTED;
}

namespace {

using units = std::u16string;

units repeated(size_t n, char16_t unit) { return units(n, unit); }

class command_line_conversion : public firmware_test {
protected:
    void SetUp() override
    {
        firmware_test::SetUp();
        measurements.clear();
        // console_verbosity is global, and messages_have_their_levels changes it; resetting it
        // keeps the truncation message visible to converts_and_cuts.
        console_verbosity = default_verbosity;
    }

    // The load options as these exact units, without a terminator of their own.
    void set_units(const units& options)
    {
        // The size is in bytes, two per UTF-16 unit; u"a\nb c" gives 10.
        fw.set_load_options_bytes(options.data(), static_cast<uint32_t>(options.size() * 2));
    }

    struct converted {
        std::string text;
        int32_t size;
    };

    converted convert()
    {
        // -7 is a value no conversion reports, so pool_exhaustion_gives_no_text can tell that the
        // size was left unwritten.
        int32_t size = -7;
        char* text = convert_load_options_to_utf8(fw.loaded_image, &size);
        EXPECT_NE(text, nullptr);
        if (text == nullptr)
            return {"", size};
        // One block of exactly the reported size, holding the text and its NUL.
        const auto pool = fw.live_pool();
        // A single live block also shows that the conversion freed any other block it used.
        EXPECT_EQ(pool.size(), 1u);
        if (pool.size() == 1) {
            EXPECT_EQ(pool[0].address, reinterpret_cast<uintptr_t>(text));
            EXPECT_EQ(pool[0].size, static_cast<uint64_t>(size));
            EXPECT_EQ(pool[0].type, EfiLoaderData);
        }
        // The size may exceed the text: with an unpaired high surrogate before a line feed the
        // text is "a", yet the size is 5.
        EXPECT_LE(std::strlen(text) + 1, static_cast<size_t>(size));
        converted result{text, size};
        // Freeing here empties the pool again, so the single-block check holds for each case in a
        // loop.
        EXPECT_EQ(bs().FreePool(text), EFI_SUCCESS);
        return result;
    }
};

struct conversion_case {
    const char* name;
    units options;
    std::string text;
    int32_t size;
    // A cut of 0 means nothing survived the cut; -1 means the text fit and no message is printed.
    int32_t cut;  // the length the message names; -1 without a message
};

TEST_F(command_line_conversion, converts_and_cuts)
{
    const std::string letters_1000(1000, 'a');
    const std::string letters_1023(1023, 'a');
    // The cases show a limit of 1023 text bytes plus the NUL. 1023 letters give size 1024, while
    // 1024 letters overflow with nowhere to cut. "limit reached on a pair" is 2 + 1019 + 4 = 1025
    // bytes, so the text is cut at the space and "x" remains. The "mixed widths" sizes add up as 1
    // + 3 + 4 + 3 + 1 + NUL = 13.
    const conversion_case cases[] = {
        {"empty", u"", "", 1, -1},
        {"ascii", u"root=/dev/vda quiet", "root=/dev/vda quiet", 20, -1},
        {"stops at a line feed", u"a\nb c", "a", 2, -1},
        {"stops at a 0 unit", units(u"a\0b c", 5), "a", 2, -1},
        {"mixed widths", {0x61, 0x20AC, 0xD83D, 0xDE00, 0xD800, 0x62},
         "a\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD" "b", 13, -1},
        {"two-byte units", {0xE9, 0x7FF}, "\xC3\xA9\xDF\xBF", 5, -1},
        {"either side of each width", {0x7F, 0x80, 0x7FF, 0x800, 0xFFFF},
         "\x7F" "\xC2\x80" "\xDF\xBF" "\xE0\xA0\x80" "\xEF\xBF\xBF", 12, -1},
        {"the first and the last pair", {0xD800, 0xDC00, 0xDBFF, 0xDFFF}, "\xF0\x90\x80\x80" "\xF4\x8F\xBF\xBF", 9, -1},
        {"either side of the surrogates", {0xD7FF, 0xE000}, "\xED\x9F\xBF" "\xEE\x80\x80", 7, -1},
        {"lone low surrogate", {0xDC00, 0x41}, "\xEF\xBF\xBD" "A", 5, -1},
        {"high surrogate last", {0x61, 0xD83D}, "a", 2, -1},
        // Counted as U+FFFD, but the conversion leaves it out: it wants 4 bytes for a high surrogate.
        {"unpaired high surrogate before a line feed", {0x61, 0xD83D, 0x0A}, "a", 5, -1},
        {"unpaired high surrogate before 0", {0x61, 0xD83D, 0x00, 0x62}, "a", 5, -1},
        {"1023 letters", repeated(1023, 'a'), letters_1023, 1024, -1},
        {"1024 letters", repeated(1024, 'a'), "", 1, 0},
        {"cut at the last space", repeated(1000, 'a') + u" " + repeated(30, 'b'), letters_1000, 1001, 1000},
        {"reaches the limit on the space", repeated(1023, 'a') + u" b", letters_1023, 1024, 1023},
        {"cut at the last of several", u"x y\tz " + repeated(1100, 'c'), "x y\tz", 6, 5},
        {"quoted whitespace does not count",
         u"\"" + repeated(500, 'a') + u" " + repeated(600, 'b') + u"\"", "", 1, 0},
        {"whitespace after the quote closes", u"\"a b\" " + repeated(1100, 'c'), "\"a b\"", 6, 5},
        {"limit reached on a three-byte character", repeated(1021, 'a') + u"\u20AC", "", 1, 0},
        {"limit reached on a pair", u"x " + repeated(1019, 'a') + u"\U0001F600", "x", 2, 1},
        {"no-break space is no cut point", repeated(10, 'a') + u"\u00A0" + repeated(1100, 'b'), "", 1, 0},
        {"carriage return is a cut point", u"a\rb" + repeated(1100, 'b'), "a", 2, 1},
        {"line feed ends before the limit", u"a b\n" + repeated(1100, 'b'), "a b", 4, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing per case means each expected message is compared alone.
        fw.clear_console();
        set_units(c.options);
        const converted got = convert();
        EXPECT_EQ(got.text, c.text);
        EXPECT_EQ(got.size, c.size);
        const std::string message =
            c.cut < 0 ? "" : "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(c.cut) +
                                 " bytes\r\n";
        EXPECT_EQ(fw.console_utf8(), message);
    }
}

TEST_F(command_line_conversion, measures_the_raw_load_options_first)
{
    const units options = u"a\nb c";
    set_units(options);
    convert();
    ASSERT_EQ(measurements.size(), 1u);
    EXPECT_EQ(measurements[0].event_index, 1u);
    const auto* raw = reinterpret_cast<const uint8_t*>(options.data());
    // u"a\nb c" is 5 units, or 10 bytes. The conversion stops at the line feed, but the
    // measurement takes all 10 bytes.
    EXPECT_EQ(measurements[0].bytes, std::vector<uint8_t>(raw, raw + 10));  // all of it, also past the line feed

    // An odd size: every byte measured, the last one not converted.
    measurements.clear();
    // 5 bytes hold two whole units and half of a third: all 5 bytes are measured, "ab" is
    // converted, and the size is 2 + NUL = 3.
    fw.set_load_options_bytes(u"abc", 5);
    const auto got = convert();
    EXPECT_EQ(got.text, "ab");
    EXPECT_EQ(got.size, 3);
    ASSERT_EQ(measurements.size(), 1u);
    EXPECT_EQ(measurements[0].bytes.size(), 5u);

    // A line of 20 units: 40 bytes measured, 20 converted.
    measurements.clear();
    set_units(u"01234567890123456789");
    EXPECT_EQ(convert().size, 21);
    ASSERT_EQ(measurements.size(), 1u);
    EXPECT_EQ(measurements[0].bytes.size(), 40u);
}

TEST_F(command_line_conversion, no_load_options)
{
    fw.set_load_options_bytes(nullptr, 0);
    auto got = convert();
    EXPECT_EQ(got.text, "");
    EXPECT_EQ(got.size, 1);

    fw.loaded_image->LoadOptions = nullptr;
    fw.loaded_image->LoadOptionsSize = 40;
    got = convert();
    EXPECT_EQ(got.text, "");
    EXPECT_EQ(got.size, 1);
    // The recorder also stores requests with a null address, so an empty list means neither call
    // asked for a measurement.
    EXPECT_TRUE(measurements.empty());
    EXPECT_EQ(fw.console_utf8(), "");
}

TEST_F(command_line_conversion, reads_no_unit_past_the_size)
{
    // "abcd" in memory, of which the size names two units.
    auto* memory = static_cast<char16_t*>(fw.firmware_memory(8));
    std::memcpy(memory, u"abcd", 8);
    fw.loaded_image->LoadOptions = memory;
    fw.loaded_image->LoadOptionsSize = 4;
    EXPECT_EQ(convert().text, "ab");
    fw.loaded_image->LoadOptionsSize = 6;
    EXPECT_EQ(convert().text, "abc");
}

TEST_F(command_line_conversion, pool_exhaustion_gives_no_text)
{
    set_units(u"quiet");
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    int32_t size = -7;
    EXPECT_EQ(convert_load_options_to_utf8(fw.loaded_image, &size), nullptr);
    EXPECT_EQ(size, -7);
    EXPECT_TRUE(fw.live_pool().empty());
    EXPECT_EQ(fw.console_utf8(), "");
    // One recorded measurement with a failed allocation shows that measuring comes before the pool
    // allocation.
    EXPECT_EQ(measurements.size(), 1u);  // measured before
}

TEST_F(command_line_conversion, the_hook_changes_nothing)
{
    void* options = fw.loaded_image->LoadOptions;
    uint32_t size = 12;
    // 12 is an arbitrary size; the hook must hand back the same pointer and size and call no
    // firmware service.
    load_options_hook(&options, &size);
    EXPECT_EQ(options, fw.loaded_image->LoadOptions);
    EXPECT_EQ(size, 12u);
    EXPECT_TRUE(fw.calls().empty());
}

}  // namespace
