/*
 * Tests the boot-time command-line handling: a tokenizer that splits a writable line in place into
 * a name and an optional value, apply_option_tokens, which turns those tokens into the installed
 * global option_flags, and apply_command_line_options, which copies at most 1023 bytes into a
 * firmware pool buffer before tokenizing it. Helpers for character classes, whitespace skipping,
 * numbers with bases or size suffixes, and integer lists are checked on their own. Parsing writes
 * shared global state, so the fixture reinstalls default flags around every test. Most checks are
 * tables of cases run in a loop under SCOPED_TRACE.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "command_line_options.hpp"
#include "firmware_test.hpp"
#include "option_flags.hpp"
#include "video_options.hpp"

namespace {

class command_line_options : public firmware_test {
protected:
    // Defaults are installed after the base setup, and in TearDown before the base teardown, so
    // the reset stays inside the base fixture's lifetime and no test's parsing leaks into the
    // next.
    void SetUp() override
    {
        firmware_test::SetUp();
        option_flags{}.install();
    }
    void TearDown() override
    {
        option_flags{}.install();
        firmware_test::TearDown();
    }
};

// Parses from a fresh default state and returns the flags left installed. The line is copied first
// because apply_option_tokens needs a mutable buffer: it cuts tokens with NULs, as the "ab  cd"
// check further down shows.
option_flags flags_after(const std::string& line)
{
    option_flags{}.install();
    std::string copy = line;
    apply_option_tokens(copy.data());
    return option_flags::current();
}

// The defaults with a few fields changed.
option_flags with(void (*change)(option_flags&))
{
    // Captureless lambdas convert to this function pointer, so each table row states only the
    // fields it changes from a default-constructed option_flags.
    option_flags f;
    change(f);
    return f;
}

// The rows pin down several rules. Names and values match case-sensitively. The value given to
// quiet or noinitrd is ignored. A later token overrides an earlier one for the same field. A bare
// "--" ends option processing, while "--=1" does not. Quotes keep spaces inside one token. Byte
// 0xA0 separates tokens like a space.
TEST_F(command_line_options, option_table)
{
    const option_flags defaults;
    const option_flags quiet = with([](option_flags& f) { f.verbosity = quiet_verbosity; });
    const option_flags debug = with([](option_flags& f) { f.verbosity = debug_verbosity; });
    const option_flags efi_empty = defaults;  // no_chunk 0 and soft_reserve_opt_out 0, as they start
    // In "efi=nochunk efi=novamap", the second efi= clears no_chunk again while no_virtual_map
    // survives. Within one efi list, no_disable_early_pci_dma wins on either side, but across two
    // efi tokens the later one wins. Only efifb:auto and efifb:list change video_kind.
    struct {
        const char* line;
        option_flags want;
    } const cases[] = {
        {"", defaults},
        {"   \t ", defaults},
        {"quiet", quiet},
        {"quiet=0", quiet},
        {"QUIET", defaults},
        {"root=/dev/sda1 quiet console=ttyAMA0", quiet},
        {"efi=debug", debug},
        {"efi=Debug", defaults},
        {"efi", defaults},
        {"efi=", efi_empty},
        {"quiet efi=debug", debug},
        {"efi=debug quiet", quiet},
        {"efi=novamap,nochunk", with([](option_flags& f) { f.no_virtual_map = 1; f.no_chunk = 1; })},
        {"efi=nochunk efi=novamap", with([](option_flags& f) { f.no_virtual_map = 1; })},
        {"efi=novamap efi=nochunk", with([](option_flags& f) { f.no_virtual_map = 1; f.no_chunk = 1; })},
        {"efi=disable_early_pci_dma", with([](option_flags& f) { f.quiesce_pci_dma = 1; })},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", defaults},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", defaults},
        {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", defaults},
        {"efi=no_disable_early_pci_dma efi=disable_early_pci_dma", with([](option_flags& f) { f.quiesce_pci_dma = 1; })},
        {"efi=debugx,nochunky,xnovamap", defaults},
        {"efi=,debug,", debug},
        {"noinitrd", with([](option_flags& f) { f.skip_initrd = 1; })},
        {"noinitrd=no", with([](option_flags& f) { f.skip_initrd = 1; })},
        {"nokaslr", defaults},  // already set from the start
        {"-- quiet", defaults},
        {"--=1 quiet", quiet},
        {"noinitrd -- quiet efi=debug", with([](option_flags& f) { f.skip_initrd = 1; })},
        {"\"efi=debug\"", debug},
        {"efi=debug\"", defaults},  // no opening quote: the value is debug" with its quote
        {"efi=\"debug,novamap\"", with([](option_flags& f) { f.verbosity = debug_verbosity; f.no_virtual_map = 1; })},
        {"quiet\tnoinitrd", with([](option_flags& f) { f.verbosity = quiet_verbosity; f.skip_initrd = 1; })},
        {"x\xA0quiet", quiet},
        {"\"a quiet\" b", defaults},
        {"video=efifb:auto", with([](option_flags& f) { f.video_kind = video_auto; })},
        {"video=\"efifb:list\"", with([](option_flags& f) { f.video_kind = video_list; })},
        {"video=efifb", defaults},
        {"video=vesafb:auto", defaults},
        {"video", defaults},
        {"video=efifb:auto video=efifb:list", with([](option_flags& f) { f.video_kind = video_list; })},
    };
    // All rows share one EXPECT, so SCOPED_TRACE tags a failure with the line that caused it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(flags_after(c.line), c.want);
    }
}

// An efi= token with an empty value still clears no_chunk and soft_reserve_opt_out when they were
// already set, which is why the table's efi_empty row equals the defaults.
TEST_F(command_line_options, efi_resets_chunk_and_soft_reserve_flags)
{
    option_flags before;
    before.no_chunk = 1;
    before.soft_reserve_opt_out = 1;
    before.no_virtual_map = 1;
    // Installing makes these the current flags that apply_option_tokens starts from, in place of
    // the defaults the fixture installed.
    before.install();
    std::string line = "efi=";
    apply_option_tokens(line.data());
    option_flags want;
    want.no_virtual_map = 1;  // nothing here clears it
    EXPECT_EQ(option_flags::current(), want);
}

// apply_command_line_options takes a const line, so it parses a pool copy. It makes one
// AllocatePool of EfiLoaderData and one FreePool, and leaves no pool live.
TEST_F(command_line_options, apply_works_on_a_private_copy)
{
    const std::string line = "\"efi=debug\" quiet=1 noinitrd";
    EXPECT_EQ(apply_command_line_options(line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(line, "\"efi=debug\" quiet=1 noinitrd");  // the kernel gets it unchanged
    EXPECT_EQ(option_flags::current(),
              with([](option_flags& f) { f.verbosity = quiet_verbosity; f.skip_initrd = 1; }));
    const auto allocations = fw.calls_of("AllocatePool");
    ASSERT_EQ(allocations.size(), 1u);
    EXPECT_EQ(allocations[0].args.at(0), uint64_t{EfiLoaderData});
    // The line is 28 bytes, so the request is 29, leaving room for the terminating NUL.
    EXPECT_EQ(allocations[0].args.at(1), line.size() + 1);
    EXPECT_EQ(fw.count("FreePool"), 1u);
    EXPECT_TRUE(fw.live_pool().empty());
}

// Each line is the letters plus " quiet", six bytes more. Only the first 1023 bytes are copied,
// and the pool size is the copied length plus one. 1010 letters give a 1016-byte line and a
// 1017-byte pool. 1018 letters make 1024 bytes, so the cut drops the final 'e'. At 1100 letters,
// quiet lies wholly past the limit.
TEST_F(command_line_options, apply_looks_at_the_first_1023_bytes)
{
    struct {
        size_t letters;  // before " quiet"
        int32_t verbosity;
        uint64_t copy_size;
    } const cases[] = {
        {1100, default_verbosity, 1024},
        {1010, quiet_verbosity, 1017},
        {1017, quiet_verbosity, 1024},   // the line is 1023 bytes: all of it
        {1018, default_verbosity, 1024}, // "quie" is all that is left of the option
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.letters);
        option_flags{}.install();
        const size_t pool_calls = fw.count("AllocatePool");
        EXPECT_EQ(apply_command_line_options((std::string(c.letters, 'a') + " quiet").c_str()), EFI_SUCCESS);
        EXPECT_EQ(console_verbosity, c.verbosity);
        EXPECT_EQ(fw.calls_of("AllocatePool").at(pool_calls).args.at(1), c.copy_size);
    }
    EXPECT_TRUE(fw.live_pool().empty());
}

// A null line returns EFI_SUCCESS without any firmware call, and an empty line leaves no pool
// buffer behind. When AllocatePool fails, its status is returned, no option from the line is
// applied, and nothing is freed because nothing was allocated.
TEST_F(command_line_options, apply_without_a_line_or_without_memory)
{
    EXPECT_EQ(apply_command_line_options(nullptr), EFI_SUCCESS);
    EXPECT_TRUE(fw.calls().empty());

    EXPECT_EQ(apply_command_line_options(""), EFI_SUCCESS);
    EXPECT_TRUE(fw.live_pool().empty());

    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    const size_t releases = fw.count("FreePool");
    EXPECT_EQ(apply_command_line_options("quiet efi=novamap"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(option_flags::current(), option_flags{});
    EXPECT_EQ(fw.count("FreePool"), releases);
}

using token = std::pair<std::string, std::optional<std::string>>;

// Walks a line the way a caller does: skip leading whitespace, then call split_next_argument until
// the NUL. A null value becomes nullopt, distinct from the empty value left by a trailing '='.
// EXPECT_GT catches a call that makes no progress. The text is taken by value because the splitter
// writes into it.
std::vector<token> split_all(std::string text)
{
    std::vector<token> tokens;
    char* position = skip_whitespace(text.data());
    while (*position != '\0') {
        char* param = nullptr;
        char* value = nullptr;
        char* next = split_next_argument(position, &param, &value);
        EXPECT_GT(next, position);
        tokens.emplace_back(param, value ? std::optional<std::string>(value) : std::nullopt);
        position = next;
    }
    return tokens;
}

// The first '=' splits name from value, so "a==b" gives value "=b", though a leading '=' stays in
// the name. Quotes toggle a state in which whitespace does not split. A leading quote is dropped,
// and a quote ending the token is dropped only when the token began with one, so in "\"p\"=s" the
// inner quote stays in the name. Byte 0xA0 splits even inside a two-byte sequence, while 0x80 and
// 0x9F do not.
TEST_F(command_line_options, split_next_argument)
{
    const auto none = std::nullopt;
    struct {
        const char* text;
        std::vector<token> want;
    } const cases[] = {
        {"=x a==b", {{"=x", none}, {"a", "=b"}}},
        {"t=\"u v\"", {{"t", "u v"}}},
        {"\"w x\"", {{"w x", none}}},
        {"\"p\"=s", {{"p\"", "s"}}},
        {"a\tb\nc", {{"a", none}, {"b", none}, {"c", none}}},
        {"a\xC3\xA0" "b", {{"a\xC3", none}, {"b", none}}},
        {"k=v=w", {{"k", "v=w"}}},
        {"k=", {{"k", ""}}},
        {"k=\"", {{"k", ""}}},
        {"\"\"", {{"", none}}},
        {"\"", {{"", none}}},
        {"\"open quote stays open", {{"open quote stays open", none}}},
        {"a=\"b\"c d", {{"a", "b\"c"}, {"d", none}}},
        {"efi=debug\"", {{"efi", "debug\""}}},  // the closing quote goes only with an opening one
        {"ab\" c\" d", {{"ab\" c\"", none}, {"d", none}}},  // no opening quote: the closing one stays
        {"x=\"1 2\" y", {{"x", "1 2"}, {"y", none}}},
        {"  lead  trail  ", {{"lead", none}, {"trail", none}}},
        {"say=\"a=b\"", {{"say", "a=b"}}},
        {"\x80\x9F", {{"\x80\x9F", none}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_all(c.text), c.want);
    }
    // The next token's position, and the cut that ends the first one.
    std::string text = "ab  cd";
    char* param = nullptr;
    char* value = nullptr;
    // For "ab  cd", the NUL at index 2 ends "ab", and the returned pointer skips the following
    // spaces to 'c' at index 4. With no '=', value stays null.
    char* next = split_next_argument(text.data(), &param, &value);
    EXPECT_EQ(next, text.data() + 4);
    EXPECT_EQ(text[2], '\0');
    EXPECT_EQ(value, nullptr);
}

// Matching is by whole comma-separated item and is case-sensitive, so "debugx" and "Debug" miss.
// An empty word matches only an empty item bounded by a comma, as in "a,,b" or ","; an empty list
// has no items at all.
TEST_F(command_line_options, list_contains_option)
{
    struct {
        const char* list;
        const char* word;
        int want;
    } const cases[] = {
        {"debugx,debug", "debug", 1}, {",debug", "debug", 1}, {"debug,", "debug", 1},
        {"debugx", "debug", 0},       {"", "debug", 0},       {"debu", "debug", 0},
        {"a,Debug", "debug", 0},      {"a,,b", "", 1},        {"a,b", "", 0},
        {",", "", 1},                 {"", "", 0},            {"x,debug,y", "debug", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.list << "\" \"" << c.word << '"');
        EXPECT_EQ(list_contains_option(c.list, c.word), c.want);
    }
}

// All 256 byte values are checked. Whitespace is exactly 0x09–0x0D, 0x20 and 0xA0, and hex digits
// are ASCII only. Above ASCII, 0xA1–0xBF are punctuation, and 0xD7 and 0xF7 are punctuation rather
// than letters.
TEST_F(command_line_options, character_classes)
{
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        // The cast hands bytes of 0x80 and up to the routines as they would arrive from a string,
        // negative where char is signed.
        const char c = static_cast<char>(b);
        const bool space = (b >= 0x09 && b <= 0x0D) || b == 0x20 || b == 0xA0;
        const bool hex = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'F') || (b >= 'a' && b <= 'f');
        EXPECT_EQ(is_whitespace(c), space);
        EXPECT_EQ(is_hex_digit(c), hex);
        const uint8_t classes = char_class_table[b];
        if (b < 0x80) {
            // The ASCII half agrees with the C library's classes.
            EXPECT_EQ((classes & char_upper) != 0, std::isupper(b) != 0);
            EXPECT_EQ((classes & char_lower) != 0, std::islower(b) != 0);
            EXPECT_EQ((classes & char_digit) != 0, std::isdigit(b) != 0);
            EXPECT_EQ((classes & char_control) != 0, std::iscntrl(b) != 0);
            EXPECT_EQ((classes & char_punct) != 0, std::ispunct(b) != 0);
        } else if (b < 0xA0) {
            EXPECT_EQ(classes, 0);
        } else {
            // Latin-1: letters from 0xC0 but for the two signs 0xD7 and 0xF7.
            const bool letter = b >= 0xC0 && b != 0xD7 && b != 0xF7;
            EXPECT_EQ((classes & (char_upper | char_lower)) != 0, letter);
            EXPECT_EQ((classes & char_punct) != 0, !letter && b != 0xA0);
        }
    }
    // 0x20 and 0xA0 carry exactly the same two bits, space and hard space.
    EXPECT_EQ(char_class_table[0xDF] & char_lower, char_lower);
    EXPECT_EQ(char_class_table[0xDE] & char_upper, char_upper);
    EXPECT_EQ(char_class_table[0xA0], char_space | char_hard_space);
    EXPECT_EQ(char_class_table[0x20], char_space | char_hard_space);
}

TEST_F(command_line_options, skip_whitespace)
{
    const char text[] = " \t\n\v\f\r\xA0x ";
    // The first seven bytes are all whitespace, 0xA0 included, so the result is the 'x' at index
    // 7. From the space at index 8, it stops on the NUL at index 9 rather than running past it.
    EXPECT_EQ(skip_whitespace(text), text + 7);
    EXPECT_EQ(skip_whitespace(text + 8), text + 9);  // stops at the NUL
}

// Each case gives the input, the base (0 picks it from the prefix), the expected value, and how
// far end should move.
struct number_case {
    const char* text;
    uint32_t base;
    uint64_t value;
    size_t used;
};

// Base 0 reads a 0x or 0X prefix as hex, another leading 0 as octal, and anything else as decimal.
// A prefix with no hex digit after it is consumed only in base 16: "0xg" uses 1 character in base
// 0 but 2 in base 16. Sign and leading whitespace are refused. Overflow wraps modulo 2^64 and
// reading continues, so 2^64 + 1 comes back as 1 with all 20 digits used. The second call checks
// that a null end pointer is accepted.
TEST_F(command_line_options, parse_unsigned_number)
{
    const number_case cases[] = {
        {"0x1f", 0, 31, 4},
        {"0X1F", 0, 31, 4},
        {"017", 0, 15, 3},
        {"08", 0, 0, 1},
        {"0xg", 0, 0, 1},
        {"19a", 0, 19, 2},
        {"18446744073709551617", 0, 1, 20},
        {"  5", 0, 0, 0},
        {"-5", 0, 0, 0},
        {"+5", 0, 0, 0},
        {"0xg", 16, 0, 2},
        {"0x", 16, 0, 2},
        {"ff", 16, 255, 2},
        {"0x10", 10, 0, 1},
        {"777", 8, 511, 3},
        {"1234567890", 10, 1234567890, 10},
        {"0xFFFFFFFFFFFFFFFF", 0, UINT64_MAX, 18},
        {"0", 0, 0, 1},
        {"", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" base " << c.base);
        const char* end = nullptr;
        EXPECT_EQ(parse_unsigned_number(c.text, &end, c.base), c.value);
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.used);
        EXPECT_EQ(parse_unsigned_number(c.text, nullptr, c.base), c.value);
    }
}

// parse_signed_number accepts a minus sign and prefixes, and its result is 32 bits wide, so
// "4294967295" gives -1. parse_size_with_suffix reads a number, then one optional K, M, G, T, P or
// E in either case, shifting by 10 up to 60 bits and consuming the letter. "12x" stops before the
// x, and a bare "K" consumes its letter while yielding 0.
TEST_F(command_line_options, offered_number_routines)
{
    const char* end = nullptr;
    EXPECT_EQ(parse_signed_number("-0x10", &end, 0), -16);
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(parse_signed_number("4294967295", nullptr, 0), -1);
    EXPECT_EQ(parse_signed_number("-2147483648", nullptr, 0), INT32_MIN);

    struct {
        const char* text;
        uint64_t value;
        size_t used;
    } const sizes[] = {
        {"4K", 4096, 2},           {"4k", 4096, 2},        {"2M,", 2u << 20, 2},  {"1G", 1u << 30, 2},
        {"1t", 1ull << 40, 2},     {"1P", 1ull << 50, 2},  {"1e", 1ull << 60, 2}, {"0x10m", 16u << 20, 5},
        {"12", 12, 2},             {"12x", 12, 2},         {"K", 0, 1},
    };
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_size_with_suffix(c.text, &end), c.value);
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.used);
    }

    // soft_reserve_allowed returns the inverse of the global soft_reserve_opt_out.
    soft_reserve_opt_out = 0;
    EXPECT_EQ(soft_reserve_allowed(), 1);
    soft_reserve_opt_out = 1;
    EXPECT_EQ(soft_reserve_allowed(), 0);
}

// The result tells what follows the number: 0 means no number, 2 a comma (which is consumed), 3 a
// hyphen (left unconsumed, so "4-6" moves 1), and 1 anything else. A lone minus is consumed even
// with no digit after it. A failed read of non-empty text stores 0, while an empty string stores
// nothing.
TEST_F(command_line_options, read_option_integer)
{
    struct {
        const char* text;
        int result;
        int32_t value;   // what lands in the integer; 99 when nothing is stored
        size_t moved;
    } const cases[] = {
        {"12", 1, 12, 2},   {"12,3", 2, 12, 3},  {"4-6", 3, 4, 1},   {"-7", 1, -7, 2},
        {"0x1f;", 1, 31, 4}, {"x", 0, 0, 0},     {"-x", 0, 0, 1},    {"", 0, 99, 0},
        {"-3-1", 3, -3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const char* cursor = c.text;
        int32_t value = 99;
        EXPECT_EQ(read_option_integer(&cursor, &value), c.result);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(static_cast<size_t>(cursor - c.text), c.moved);
    }
    // A null cursor gives 0, and a null value pointer is accepted, with the result still reporting
    // the comma.
    const char* null_cursor = nullptr;
    EXPECT_EQ(read_option_integer(&null_cursor, nullptr), 0);
    const char* cursor = "5,";
    EXPECT_EQ(read_option_integer(&cursor, nullptr), 2);
}

// integers[0] receives how many values were read, and the values go from integers[1] on, so a
// count of 3 leaves room for two. "a-b" expands to every value from a to b, while a range with b
// below a ends the list with 0 counted. A space also ends the list; the returned pointer is where
// reading stopped.
TEST_F(command_line_options, read_option_integer_list)
{
    struct {
        const char* text;
        int32_t count;
        std::vector<int32_t> want;  // integers[0] onwards, as far as the count reaches
        size_t used;
    } const cases[] = {
        {"1,2,3", 10, {3, 1, 2, 3}, 5},
        {"1,4-6,9", 10, {5, 1, 4, 5, 6, 9}, 7},
        {"1,2,3,4", 3, {2, 1, 2}, 4},       // two slots; reading stops after the second value
        {"3-7", 4, {4, 3, 4, 5}, 2},         // the range does not fit: more counted than stored
        {"5-2,9", 10, {0}, 2},               // a backward range ends the list
        {"4-4", 10, {1, 4}, 3},
        {"x", 10, {0}, 0},
        {"7 8", 10, {1, 7}, 1},
        {"1,2,3", 0, {3}, 5},               // count 0: only the number, each value in integers[0]
        {"-2--1", 10, {2, -2, -1}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " count " << c.count);
        // Every slot starts at -99, so any write beyond what the count allows shows up in the
        // check below.
        std::vector<int32_t> integers(12, -99);
        const char* end = read_option_integer_list(c.text, c.count, integers.data());
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.used);
        EXPECT_EQ(std::vector<int32_t>(integers.begin(), integers.begin() + c.want.size()), c.want);
        if (c.count > 0)
            EXPECT_EQ(integers[c.count], -99) << "a slot past count was written";
    }
    // A range so wide that the count overflows 32 bits does not wrap the index.
    std::vector<int32_t> integers(4, -99);
    // Slots 1 to 3 still receive INT32_MIN, INT32_MIN + 1 and INT32_MIN + 2, in order.
    read_option_integer_list("-2147483648-2147483647", 4, integers.data());
    EXPECT_EQ(integers[0], -1);  // 2^32 - 1 values, in 32 bits
    EXPECT_EQ(integers[3], INT32_MIN + 2);
}

}  // namespace
