/*
 * Tests the console layer against the simulated firmware. UTF-8 text becomes UTF-16 with CR LF and
 * goes out in bounded chunks, and raw UCS-2 writes pass the firmware status back. The leveled log
 * is checked for its header, verbosity filter, formatting and 255-byte cut, and a timed wait for a
 * key for its firmware calls and clock. The console fixture resets the shared console_verbosity
 * around each test, so a case that changes it cannot leak into the next. The keypress fixture also
 * checks that the timer event the wait opens is closed again.
 */
#include <string>
#include <vector>

#include "command_line_options.hpp"
#include "console.hpp"
#include "firmware_test.hpp"

namespace {

class console : public firmware_test {
protected:
    void SetUp() override
    {
        firmware_test::SetUp();
        // console_verbosity is global state read by stub_log, so it is set here and again in
        // TearDown so that no test inherits another's level.
        console_verbosity = default_verbosity;
    }
    void TearDown() override
    {
        console_verbosity = default_verbosity;
        firmware_test::TearDown();
    }

    // Returns the length of each OutputString call's text in order, so tests can see where the
    // writer split its output.
    std::vector<size_t> chunk_sizes() const
    {
        std::vector<size_t> sizes;
        for (const auto& s : fw.output_strings())
            sizes.push_back(s.size());
        return sizes;
    }
};

TEST_F(console, utf8_becomes_utf16_with_cr_lf)
{
    struct {
        const char* bytes;
        std::u16string units;
    } const cases[] = {
        {"a\nb", {0x61, 0x0D, 0x0A, 0x62}},
        {"\n\n", {0x0D, 0x0A, 0x0D, 0x0A}},
        {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
        {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
        {"\xE2\x82\xAC", {0x20AC}},
        {"\xC3\xA9\xDF\xBF", {0xE9, 0x7FF}},
        {"\x7F" "\xC2\x80", {0x7F, 0x80}},           // either side of each width
        {"\xDF\xBF\xE0\xA0\x80", {0x7FF, 0x800}},
        {"\xEF\xBF\xBF\xF0\x90\x80\x80", {0xFFFF, 0xD800, 0xDC00}},
        {"\xED\x9F\xBF\xEE\x80\x80", {0xD7FF, 0xE000}}, // either side of the surrogates
        {"\xC1\xBF", {0xC1, 0xBF}},                  // overlong U+007F
        {"\xED\xBF\xBF", {0xED, 0xBF, 0xBF}},        // the last encoded surrogate
        {"\xC0\x80", {0xC0, 0x80}},                  // overlong
        {"\xE0\x9F\xBF", {0xE0, 0x9F, 0xBF}},        // overlong three-byte form
        {"\xF0\x8F\xBF\xBF", {0xF0, 0x8F, 0xBF, 0xBF}},
        {"\xED\xA0\x80", {0xED, 0xA0, 0x80}},        // an encoded surrogate
        {"\xF4\x90\x80\x80", {0xF4, 0x90, 0x80, 0x80}},  // above U+10FFFF
        {"\x80", {0x80}},
        {"\xE2\x82", {0xE2, 0x82}},                  // cut short by the end
        {"\xE2\x82" "A", {0xE2, 0x82, 0x41}},
        {"\xF8\x88\x80\x80\x80", {0xF8, 0x88, 0x80, 0x80, 0x80}},  // five-byte lead
        {"\xF8\x90\x80\x80", {0xF8, 0x90, 0x80, 0x80}},  // five leading ones, even before a valid tail
        {"\xFF\xFE", {0xFF, 0xFE}},
        {"\xC3\n", {0xC3, 0x0D, 0x0A}},
        {"x\xC3\xA9\xE2\x82\xACy", {0x78, 0xE9, 0x20AC, 0x79}},
    };
    // The captured console is cleared per case so each comparison sees only that case's units;
    // malformed bytes are expected to come through one unit per byte with their byte value.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        fw.clear_console();
        console_write_utf8(c.bytes);
        EXPECT_EQ(fw.console(), c.units);
    }
}

TEST_F(console, utf8_goes_out_in_chunks_of_at_most_127_units)
{
    // The ordinary chunk holds at most 126 units: 300 units split as 126 + 126 + 48.
    console_write_utf8(std::string(300, 'a').c_str());
    EXPECT_EQ(chunk_sizes(), (std::vector<size_t>{126, 126, 48}));

    // A line feed arriving with 125 units held goes out with its carriage return.
    fw.clear_console();
    // The held 125 units plus the two-unit CR LF make 127, the one case above 126, so the pair is
    // never split across calls.
    console_write_utf8((std::string(125, 'b') + "\nc").c_str());
    EXPECT_EQ(chunk_sizes(), (std::vector<size_t>{127, 1}));
    EXPECT_EQ(fw.output_strings()[0].substr(125), u"\r\n");

    // So does a surrogate pair.
    fw.clear_console();
    console_write_utf8((std::string(125, 'b') + "\xF0\x9F\x98\x80" "c").c_str());
    EXPECT_EQ(chunk_sizes(), (std::vector<size_t>{127, 1}));

    fw.clear_console();
    // Exactly 126 units fit one call with nothing left for a second.
    console_write_utf8((std::string(126, 'b')).c_str());
    EXPECT_EQ(chunk_sizes(), (std::vector<size_t>{126}));

    fw.clear_console();
    // An empty string makes no OutputString call at all.
    console_write_utf8("");
    EXPECT_TRUE(fw.output_strings().empty());
}

TEST_F(console, console_write_ucs2_passes_the_status_back)
{
    EXPECT_EQ(console_write_ucs2(u"one"), EFI_SUCCESS);
    // Only the next OutputString call fails, so "two" is attempted, counted as the second call,
    // but not captured.
    fw.fail("ConOut.OutputString", EFI_DEVICE_ERROR);
    EXPECT_EQ(console_write_ucs2(u"two"), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.console(), u"one");
    EXPECT_EQ(fw.count("ConOut.OutputString"), 2u);
}

// result is what stub_log returns: the byte count of the message after its level prefix, with "\n"
// counted as one byte although CR LF is printed, or 0 when the filter drops it.
struct log_case {
    int32_t verbosity;
    std::string format;
    std::u16string printed;
    int32_t result;
};

TEST_F(console, levels_headers_and_the_filter)
{
    // Worked from the first case: "ERROR: Failed to parse options\n" is 30 bytes of text plus the
    // line feed, so 31. A level marker whose digit is not a known level, or a lone 0x01, is
    // printed as plain text. Continuations and plain text get no header and pass at verbosity 0,
    // but not at -1. A bare LOG_INFO prints only the header and returns 0.
    const log_case cases[] = {
        {7, LOG_ERROR "ERROR: Failed to parse options\n", u"EFI stub: ERROR: Failed to parse options\r\n", 31},
        {7, LOG_INFO "Booting\n", u"EFI stub: Booting\r\n", 8},
        {7, LOG_DEBUG "DEBUG: x\n", u"", 0},
        {10, LOG_DEBUG "DEBUG: x\n", u"EFI stub: DEBUG: x\r\n", 9},
        {4, LOG_INFO "info\n", u"", 0},
        {4, LOG_WARNING "WARNING: w\n", u"", 0},
        {4, LOG_ERROR "ERROR: e\n", u"EFI stub: ERROR: e\r\n", 9},
        {4, "\x01" "0" "emergency", u"EFI stub: emergency", 9},
        {1, "\x01" "0" "emergency", u"EFI stub: emergency", 9},
        {0, "\x01" "0" "emergency", u"", 0},
        {7, LOG_CONTINUATION "more\n", u"more\r\n", 5},
        {0, LOG_CONTINUATION "more", u"more", 4},
        {0, "plain", u"plain", 5},
        {-1, "plain", u"", 0},
        {7, "\x01" "8" "x", u"\x01" "8x", 3},
        {7, "\x01" "x", u"\x01x", 2},
        {7, "\x01", u"\x01", 1},
        {7, "", u"", 0},
        {7, LOG_INFO, u"EFI stub: ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "verbosity " << c.verbosity << ", "
                                        << testing::PrintToString(c.format));
        fw.clear_console();
        console_verbosity = c.verbosity;
        EXPECT_EQ(stub_log(c.format.c_str()), c.result);
        EXPECT_EQ(fw.console(), c.printed);
    }
}

TEST_F(console, messages_are_formatted)
{
    // The count covers the formatted text, so "%d" of 1000 adds four bytes, and the header is not
    // counted.
    EXPECT_EQ(stub_log(LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", 1000), 57);
    EXPECT_EQ(fw.console(), u"EFI stub: ERROR: Command line is too long: truncated to 1000 bytes\r\n");
    fw.clear_console();
    // "%.0hhu" of zero prints nothing, which is why the line ends at "bgr".
    EXPECT_EQ(stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", 2u, '*', ' ', 1024u, 768u, "bgr", 0), 37);
    EXPECT_EQ(fw.console(), u"Mode   2 * : Resolution 1024x768-bgr\r\n");
    fw.clear_console();
    // Wide text is counted in UTF-8 bytes: each é is two bytes, t and the line feed one each, so
    // 6.
    EXPECT_EQ(stub_log(LOG_INFO "%ls\n", u"\u00e9t\u00e9"), 6);
    EXPECT_EQ(fw.console(), u"EFI stub: \u00e9t\u00e9\r\n");
}

TEST_F(console, long_messages_are_cut_at_255_bytes)
{
    const std::string a255(255, 'a');
    // 255 bytes is the most that passes whole; the header is not part of the limit.
    EXPECT_EQ(stub_log(LOG_INFO "%s", a255.c_str()), 255);
    EXPECT_EQ(fw.console(), u"EFI stub: " + std::u16string(255, 'a'));

    fw.clear_console();
    // One byte over returns -1, keeps the first 255 bytes and appends the truncation notice with
    // its own CR LF.
    EXPECT_EQ(stub_log(LOG_INFO "%s", (a255 + "b").c_str()), -1);
    EXPECT_EQ(fw.console(), u"EFI stub: " + std::u16string(255, 'a') + u"[Message truncated]\r\n");

    // A character from a wide conversion is never split: it is left out whole.
    fw.clear_console();
    // 253 bytes leave room for two, and the euro sign needs three in UTF-8, so none of it is kept.
    EXPECT_EQ(stub_log("%s%ls", std::string(253, 'a').c_str(), u"\u20ac"), -1);
    EXPECT_EQ(fw.console(), std::u16string(253, 'a') + u"[Message truncated]\r\n");

    // Multibyte text of the format or of %s is cut as bytes and shows as Latin-1.
    fw.clear_console();
    // The same three bytes coming from the format string are cut after two, and each kept byte
    // shows as its own Latin-1 unit.
    EXPECT_EQ(stub_log("%s\xE2\x82\xAC", std::string(253, 'a').c_str()), -1);
    EXPECT_EQ(fw.console(), std::u16string(253, 'a') + u"\u00e2\u0082[Message truncated]\r\n");
}

TEST_F(console, output_failures_are_ignored)
{
    // Every OutputString call fails, yet stub_log still returns the message length and still makes
    // both calls.
    fw.fail_always("ConOut.OutputString", EFI_DEVICE_ERROR);
    EXPECT_EQ(stub_log(LOG_ERROR "ERROR: e\n"), 9);
    EXPECT_EQ(fw.count("ConOut.OutputString"), 2u);  // the header and the text
}

TEST_F(console, nothing_is_written_once_the_exit_was_attempted)
{
    // Once this shared flag is set, every console path stops calling the firmware: stub_log still
    // returns its count, and the UCS-2 writer reports EFI_UNSUPPORTED.
    exit_boot_services_attempted = true;
    EXPECT_EQ(stub_log(LOG_ERROR "ERROR: Exit boot services failed.\n"), 34);
    console_write_utf8("text");
    EXPECT_EQ(console_write_ucs2(u"text"), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.count("ConOut.OutputString"), 0u);
}

class keypress : public console {
protected:
    // Passed to wait_for_keypress in microseconds; the simulated clock counts 100 ns units, so the
    // expected end time is ten times this value.
    static constexpr uint32_t ten_seconds = 10'000'000;  // microseconds
    // A sentinel that no test presses: finding it unchanged proves the key was never written.
    static constexpr EFI_INPUT_KEY untouched = {0x7777, u'?'};
    EFI_INPUT_KEY key = untouched;
    size_t events_before = 0;

    void SetUp() override
    {
        console::SetUp();
        // Counted before the test so that TearDown can require that the wait closed every event it
        // opened.
        events_before = fw.open_events();
    }
    void TearDown() override
    {
        EXPECT_EQ(fw.open_events(), events_before) << "the timer event was not closed";
        console::TearDown();
    }
};

bool same_key(const EFI_INPUT_KEY& a, const EFI_INPUT_KEY& b)
{
    return a.ScanCode == b.ScanCode && a.UnicodeChar == b.UnicodeChar;
}

TEST_F(keypress, times_out_without_a_key)
{
    EXPECT_EQ(wait_for_keypress(ten_seconds, &key), EFI_TIMEOUT);
    EXPECT_TRUE(same_key(key, untouched));
    // The clock advanced exactly to the timer's deadline and no further.
    EXPECT_EQ(fw.now(), 100'000'000u);  // ten seconds in units of 100 ns
    EXPECT_EQ(fw.call_names(), (std::vector<std::string>{"CreateEvent", "SetTimer", "WaitForEvent", "CloseEvent"}));
    const sim::call create = fw.calls_of("CreateEvent").at(0);
    EXPECT_EQ(create.args, (std::vector<uint64_t>{EVT_TIMER, 0, 0, 0}));
    const sim::call timer = fw.calls_of("SetTimer").at(0);
    EXPECT_EQ(timer.args.at(1), uint64_t{TimerRelative});
    EXPECT_EQ(timer.args.at(2), 100'000'000u);
    const sim::call wait = fw.calls_of("WaitForEvent").at(0);
    // Two events are waited on together: the key event and the timer.
    EXPECT_EQ(wait.args.at(0), 2u);
}

struct key_case {
    const char* name;
    EFI_INPUT_KEY pressed;
    // readable_at and wait_ends_at are both times on the simulated clock in 100 ns units.
    uint64_t readable_at;  // in units of 100 ns
    EFI_STATUS status;
    uint64_t wait_ends_at;
};

// Lets gtest print a parameter as its name instead of as raw bytes.
void PrintTo(const key_case& c, std::ostream* out) { *out << c.name; }

class keypress_outcome : public keypress, public testing::WithParamInterface<key_case> {};

// The key's event is waited on first: when it fires together with the timer,
// the key is read.
TEST_P(keypress_outcome, the_first_event_ends_the_wait)
{
    const key_case& c = GetParam();
    fw.press_key(c.pressed, c.readable_at);
    EXPECT_EQ(wait_for_keypress(ten_seconds, &key), c.status);
    EXPECT_TRUE(same_key(key, c.status == EFI_SUCCESS ? c.pressed : untouched));
    EXPECT_EQ(fw.now(), c.wait_ends_at);
}

// A key readable at exactly 100'000'000, the deadline, is still read because the key event is
// checked first; one unit later the timer wins, and the clock stops at the deadline.
INSTANTIATE_TEST_SUITE_P(
    keys, keypress_outcome,
    testing::Values(key_case{"waiting_returns_at_once", {0, u'x'}, 0, EFI_SUCCESS, 0},
                    key_case{"pressed_later_ends_the_wait_then", {SCAN_UP, 0}, 20'000'000, EFI_SUCCESS, 20'000'000},
                    key_case{"arriving_as_the_time_runs_out_is_read", {0, u'y'}, 100'000'000, EFI_SUCCESS,
                             100'000'000},
                    key_case{"arriving_after_the_time_out_is_not", {0, u'z'}, 100'000'001, EFI_TIMEOUT,
                             100'000'000}),
    [](const testing::TestParamInfo<key_case>& info) { return std::string(info.param.name); });

TEST_F(keypress, the_longest_time_out_does_not_overflow)
{
    // 0xFFFFFFFF microseconds times 10 is 42'949'672'950, beyond 32 bits, so the conversion must
    // be done in 64 bits to reach this time.
    EXPECT_EQ(wait_for_keypress(0xFFFFFFFF, &key), EFI_TIMEOUT);
    EXPECT_EQ(fw.now(), uint64_t{0xFFFFFFFF} * 10);
}

TEST_F(keypress, without_con_in_nothing_is_created)
{
    fw.system_table->ConIn = nullptr;
    // Without ConIn the wait gives up before creating any event, so there is nothing to close.
    EXPECT_EQ(wait_for_keypress(ten_seconds, &key), EFI_UNSUPPORTED);
    EXPECT_TRUE(fw.calls().empty());
}

struct failure_case {
    const char* service;
    std::vector<std::string> calls;
};

class keypress_failure : public keypress, public testing::WithParamInterface<failure_case> {};

TEST_P(keypress_failure, is_returned_and_the_timer_closed)
{
    fw.press_key({0, u'k'});
    fw.fail(GetParam().service, EFI_DEVICE_ERROR);
    EXPECT_EQ(wait_for_keypress(ten_seconds, &key), EFI_DEVICE_ERROR);
    EXPECT_TRUE(same_key(key, untouched));
    EXPECT_EQ(fw.call_names(), GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    each_call, keypress_failure,
    testing::Values(
        failure_case{"CreateEvent", {"CreateEvent"}},
        failure_case{"SetTimer", {"CreateEvent", "SetTimer", "CloseEvent"}},
        failure_case{"WaitForEvent", {"CreateEvent", "SetTimer", "WaitForEvent", "CloseEvent"}},
        failure_case{"ConIn.ReadKeyStroke",
                     {"CreateEvent", "SetTimer", "WaitForEvent", "ConIn.ReadKeyStroke", "CloseEvent"}}),
    [](const testing::TestParamInfo<failure_case>& info) {
        // gtest test names may hold only letters, digits and underscores, so the dot in
        // "ConIn.ReadKeyStroke" is replaced.
        std::string name = info.param.service;
        for (char& c : name)
            if (c == '.')
                c = '_';
        return name;
    });

}  // namespace
