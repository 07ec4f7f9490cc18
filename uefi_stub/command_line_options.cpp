/*
 * Reads the stub's own options out of a UTF-8 command line into the global flags, and supplies the
 * byte-class table and number parsers that option values use. apply_command_line_options copies
 * the line into pool memory, and apply_option_tokens walks that copy with split_next_argument,
 * which cuts each token in place. "efi=" lists go through list_contains_option and "video=efifb:"
 * values to parse_video_options. Each recognised token overwrites what earlier ones set, so a
 * later token wins.
 */
#include "command_line_options.hpp"

#include <string.h>

#include "firmware_access.hpp"
#include "video_options.hpp"

int32_t console_verbosity = default_verbosity;
uint8_t skip_initrd = 0;
uint8_t no_virtual_map = 0;
uint8_t quiesce_pci_dma = 0;
uint8_t no_chunk_flag = 0;
uint8_t nokaslr_flag = 1;
uint8_t soft_reserve_opt_out = 0;

namespace {

// One- and two-letter aliases keep each table row to sixteen readable entries; bytes 0x80 to 0x9F
// carry no class bits at all, so they are neither whitespace nor digits.
constexpr uint8_t C = char_control;
constexpr uint8_t CS = char_control | char_space;
constexpr uint8_t SP = char_space | char_hard_space;
constexpr uint8_t P = char_punct;
constexpr uint8_t D = char_digit;
constexpr uint8_t UX = char_upper | char_hex_letter;
constexpr uint8_t U = char_upper;
constexpr uint8_t LX = char_lower | char_hex_letter;
constexpr uint8_t L = char_lower;

}  // namespace

// A plain byte array, reached relative to the program counter like any constant.
const uint8_t char_class_table[256] = {
    C,  C,  C,  C,  C,  C,  C,  C,  C,  CS, CS, CS, CS, CS, C,  C,   // 0x00
    C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,  C,   // 0x10
    SP, P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,   // 0x20
    D,  D,  D,  D,  D,  D,  D,  D,  D,  D,  P,  P,  P,  P,  P,  P,   // 0x30
    P,  UX, UX, UX, UX, UX, UX, U,  U,  U,  U,  U,  U,  U,  U,  U,   // 0x40
    U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  P,  P,  P,  P,  P,   // 0x50
    P,  LX, LX, LX, LX, LX, LX, L,  L,  L,  L,  L,  L,  L,  L,  L,   // 0x60
    L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  P,  P,  P,  P,  C,   // 0x70
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   // 0x80
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   // 0x90
    SP, P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,   // 0xA0
    P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,  P,   // 0xB0
    U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,  U,   // 0xC0
    U,  U,  U,  U,  U,  U,  U,  P,  U,  U,  U,  U,  U,  U,  U,  L,   // 0xD0
    L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,  L,   // 0xE0
    L,  L,  L,  L,  L,  L,  L,  P,  L,  L,  L,  L,  L,  L,  L,  L,   // 0xF0
};

// The NUL byte has only the control bit, so the loop always stops at the end of the string.
const char* skip_whitespace(const char* text)
{
    while (is_whitespace(*text))
        ++text;
    return text;
}

// Example: for `initrd="a b" x` the quote toggles quoting, so the inner space does not end the
// token. The "=" splits it, the value's surrounding quotes are cut off, param becomes "initrd",
// value becomes "a b", and the returned position is at "x".
char* split_next_argument(char* text, char** param, char** value)
{
    const bool began_with_quote = *text == '"';
    bool quoting = began_with_quote;
    if (began_with_quote)
        ++text;

    char* separator = nullptr;
    uint32_t length = 0;
    for (; text[length] != '\0'; ++length) {
        const char c = text[length];
        if (!quoting && is_whitespace(c))
            break;
        // A quote anywhere in the token toggles quoting, not just a leading one, so a quoted value
        // after "=" may hold spaces.
        if (c == '"')
            quoting = !quoting;
        // An "=" in first place names nothing; a later one may still separate.
        if (c == '=' && separator == nullptr && length > 0)
            separator = text + length;
    }

    *param = text;
    *value = nullptr;
    if (separator != nullptr) {
        *separator = '\0';
        *value = separator + 1;
        if (**value == '"') {
            ++*value;
            // Only a quote in the token's last byte is removed; quotes inside the value stay.
            if (text[length - 1] == '"')
                text[length - 1] = '\0';
        }
    }
    if (began_with_quote && length > 0 && text[length - 1] == '"')
        text[length - 1] = '\0';

    char* next = text + length;
    // At the end of the line, next stays on the NUL so the caller's loop ends; otherwise the
    // whitespace byte becomes the token's terminator.
    if (*next != '\0')
        *next++ = '\0';
    return skip_whitespace(next);
}

// Example: for list "novamap,nochunk" and word "nochunk", the first item fails the compare, the
// scan moves past the comma, and the second item matches and is followed by the NUL, giving 1.
// Word "no" would match neither item, because the byte after it must be a comma or the NUL.
int list_contains_option(const char* list, const char* word)
{
    const size_t word_length = strlen(word);
    for (const char* item = list; *item != '\0';) {
        if (strncmp(item, word, word_length) == 0 && (item[word_length] == ',' || item[word_length] == '\0'))
            return 1;
        while (*item != '\0' && *item != ',')
            ++item;
        if (*item == ',')
            ++item;
    }
    return 0;
}

namespace {

bool is_token(const char* param, const char* name) { return strcmp(param, name) == 0; }

void apply_efi_items(const char* list)
{
    // no_chunk_flag is set afresh from each "efi=" list, so only the last such token decides it.
    no_chunk_flag = list_contains_option(list, "nochunk") ? 1 : 0;
    if (list_contains_option(list, "novamap"))
        no_virtual_map = 1;
    soft_reserve_opt_out = 0;
    if (list_contains_option(list, "disable_early_pci_dma"))
        quiesce_pci_dma = 1;
    // Tested after the enabling item, so a list that holds both items leaves quiesce_pci_dma at 0.
    if (list_contains_option(list, "no_disable_early_pci_dma"))
        quiesce_pci_dma = 0;
    if (list_contains_option(list, "debug"))
        console_verbosity = debug_verbosity;
}

}  // namespace

void apply_option_tokens(char* line)
{
    char* position = skip_whitespace(line);
    while (*position != '\0') {
        char* param = nullptr;
        char* value = nullptr;
        position = split_next_argument(position, &param, &value);
        // The rows in order; a token that matches none is the kernel's alone.
        if (is_token(param, "--")) {
            // Only a bare "--" ends the scan; "--=x" is skipped like any unknown token.
            if (value == nullptr)
                return;
        } else if (is_token(param, "nokaslr")) {
            nokaslr_flag = 1;
        } else if (is_token(param, "quiet")) {
            console_verbosity = quiet_verbosity;
        } else if (is_token(param, "noinitrd")) {
            skip_initrd = 1;
        } else if (is_token(param, "efi")) {
            if (value != nullptr)
                apply_efi_items(value);
        } else if (is_token(param, "video")) {
            if (value != nullptr && has_prefix(value, "efifb:"))
                parse_video_options(value + 6);
        }
    }
}

EFI_STATUS apply_command_line_options(const char* text)
{
    if (text == nullptr)
        return EFI_SUCCESS;
    // Lines longer than the limit are cut, so the allocation is at most 1024 bytes.
    const size_t length = strnlen(text, option_line_limit);
    void* buffer = nullptr;
    const EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, length + 1, &buffer);
    if (efi_is_error(status))
        return status;
    // The tokens are cut out of the copy; the line stays as the kernel gets it.
    auto* copy = static_cast<char*>(buffer);
    memcpy(copy, text, length);
    // Needed because the cut copy may end mid-line, where the source has no terminator.
    copy[length] = '\0';
    apply_option_tokens(copy);
    (void)boot_services()->FreePool(copy);
    return EFI_SUCCESS;
}

// ---- numbers ----

namespace {

// OR-ing in 0x20 folds upper-case letters to lower case, so 'F' gives 'f' - 'a' + 10 = 15. It is
// only called after is_hex_digit has accepted c.
uint32_t digit_value(char c) { return c <= '9' ? static_cast<uint32_t>(c - '0') : static_cast<uint32_t>((c | 0x20) - 'a' + 10); }

bool has_hex_prefix(const char* text) { return text[0] == '0' && (text[1] | 0x20) == 'x'; }

}  // namespace

uint64_t parse_unsigned_number(const char* text, const char** end, uint32_t base)
{
    const char* p = text;
    if (base == 0) {
        // Example: in "0xg" no hex digit follows the "0x", so base 8 is chosen, "0" is read, and
        // *end stops at the 'x'.
        if (has_hex_prefix(p) && is_hex_digit(p[2])) {
            p += 2;
            base = 16;
        } else {
            base = p[0] == '0' ? 8 : 10;
        }
    } else if (base == 16 && has_hex_prefix(p)) {
        p += 2;
    }
    uint64_t value = 0;
    // A digit not below base ends the number, so "089" read in base 8 gives 0 and stops at the
    // '8'.
    for (; is_hex_digit(*p) && digit_value(*p) < base; ++p)
        value = value * base + digit_value(*p);
    if (end != nullptr)
        *end = p;
    return value;
}

int32_t parse_signed_number(const char* text, const char** end, uint32_t base)
{
    if (*text == '-')
        return static_cast<int32_t>(0u - static_cast<uint32_t>(parse_unsigned_number(text + 1, end, base)));
    return static_cast<int32_t>(static_cast<uint32_t>(parse_unsigned_number(text, end, base)));
}

int read_option_integer(const char** cursor, int32_t* integer)
{
    const char* p = *cursor;
    if (p == nullptr || *p == '\0')
        return 0;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    const char* after = p;
    // *cursor and *integer are written even when no digit follows, so a lone "-" leaves the cursor
    // past it and returns 0.
    const auto magnitude = static_cast<uint32_t>(parse_unsigned_number(p, &after, 0));
    *cursor = after;
    if (integer != nullptr)
        *integer = static_cast<int32_t>(negative ? 0u - magnitude : magnitude);
    if (after == p)
        return 0;
    if (*after == ',') {
        *cursor = after + 1;
        return 2;
    }
    // With result 3 the cursor is left on the "-" so that the caller can read the range's end.
    return *after == '-' ? 3 : 1;
}

// Example: "1,4-6,9" with count 10 stores 1 in integers[1], then 4 and 5 through the range loop, 6
// when the range's end is read as the next value, and 9. integers[0] becomes 5.
const char* read_option_integer_list(const char* text, int32_t count, int32_t* integers)
{
    const char* position = text;
    // 64 bits: a wide range may carry the index far beyond any slot.
    int64_t i = 1;
    while (count == 0 || i < count) {
        int32_t* slot = count == 0 ? integers : integers + i;
        const int result = read_option_integer(&position, slot);
        if (result == 0)
            break;
        if (result == 3) {
            const int32_t first = *slot;
            ++position;  // the "-"
            const int32_t last = parse_signed_number(position, nullptr, 0);
            // A descending range such as "6-4" ends the list, with the cursor already past the
            // "-".
            if (last < first)
                break;
            int64_t index = i;
            // index < count keeps writes inside the array, while i still advances by the full
            // width of the range.
            for (int32_t v = first; v < last && index < count; ++v, ++index)
                integers[index] = v;
            i += static_cast<int64_t>(last) - first;
            continue;  // the range's end is read as the next value
        }
        ++i;
        if (result == 1)
            break;
    }
    integers[0] = static_cast<int32_t>(i - 1);
    return position;
}

uint64_t parse_size_with_suffix(const char* text, const char** end)
{
    const char* p = text;
    uint64_t value = parse_unsigned_number(text, &p, 0);
    uint32_t shift = 0;
    // With base 0 a hex number consumes E and e as digits, so "0x1E" is 30, but "1E" is 1 shifted
    // left by 60.
    switch (*p) {
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    case 'T': case 't': shift = 40; break;
    case 'P': case 'p': shift = 50; break;
    case 'E': case 'e': shift = 60; break;
    default: break;
    }
    if (shift != 0) {
        // The shift wraps in 64 bits, so high bits of a large value are lost.
        value <<= shift;
        ++p;
    }
    if (end != nullptr)
        *end = p;
    return value;
}

// Gives 1 while soft_reserve_opt_out is 0; apply_efi_items clears that flag on each "efi=" token.
int soft_reserve_allowed() { return soft_reserve_opt_out == 0 ? 1 : 0; }
