// The options the stub itself obeys, read out of the UTF-8 command line into
// the option flags below; the kernel gets the whole line regardless. Also the
// small text routines that the tokeniser and the "video" option use.
#pragma once

#include <stdint.h>

#include "efi/efi.hpp"

// ---- option flags, read by later steps of the boot ----
// A leveled message prints only when its level is below this.
extern int32_t console_verbosity;
extern uint8_t skip_initrd;
extern uint8_t no_virtual_map;
extern uint8_t quiesce_pci_dma;
extern uint8_t no_chunk_flag;
extern uint8_t nokaslr_flag;
extern uint8_t soft_reserve_opt_out;

constexpr int32_t default_verbosity = 7;
constexpr int32_t quiet_verbosity = 4;
constexpr int32_t debug_verbosity = 10;

// No more of a line than this is looked at.
constexpr uint32_t option_line_limit = 1023;

// Applies the options of a NUL-terminated line (null: none) to the flags,
// working on a private copy of its first 1023 bytes in pool memory. Returns
// EFI_SUCCESS, or the pool's status when there is no room for the copy.
[[nodiscard]] EFI_STATUS apply_command_line_options(const char* text);

// ---- character classes of Latin-1, one byte of class bits per byte value ----
constexpr uint8_t char_upper = 0x01;
constexpr uint8_t char_lower = 0x02;
constexpr uint8_t char_digit = 0x04;
constexpr uint8_t char_control = 0x08;
constexpr uint8_t char_punct = 0x10;
constexpr uint8_t char_space = 0x20;      // 0x09-0x0D, 0x20, 0xA0
constexpr uint8_t char_hex_letter = 0x40;
constexpr uint8_t char_hard_space = 0x80; // 0x20, 0xA0
extern const uint8_t char_class_table[256];

inline bool is_whitespace(char c) { return (char_class_table[static_cast<uint8_t>(c)] & char_space) != 0; }
inline bool is_hex_digit(char c)
{
    return (char_class_table[static_cast<uint8_t>(c)] & (char_digit | char_hex_letter)) != 0;
}

// The first position at or after text that is not whitespace.
const char* skip_whitespace(const char* text);
inline char* skip_whitespace(char* text) { return const_cast<char*>(skip_whitespace(static_cast<const char*>(text))); }

// Cuts the param[=value] token at text in place, honouring double quotes;
// *value is null without "=". Returns where the next token starts (or the NUL).
char* split_next_argument(char* text, char** param, char** value);

// 1 when one comma-separated item of list equals word exactly, else 0.
[[nodiscard]] int list_contains_option(const char* list, const char* word);

// Applies every known option of line, which it cuts up in place; stops at "--".
void apply_option_tokens(char* line);

// ---- numbers ----
// Digits in base 8, 10 or 16, or 0 for automatic ("0x" hexadecimal, a leading
// "0" octal, else decimal); wraps in 64 bits. *end, when end is not null,
// gets the first byte not used.
[[nodiscard]] uint64_t parse_unsigned_number(const char* text, const char** end, uint32_t base);
// The same with an optional leading "-", in 32 bits.
[[nodiscard]] int32_t parse_signed_number(const char* text, const char** end, uint32_t base);

// Reads one integer at *cursor into *integer. Returns 0 when there was none,
// 2 after a "," (skipped), 3 before a "-" (a range), 1 otherwise.
int read_option_integer(const char** cursor, int32_t* integer);
// Reads a list such as "1,4-6,9" into integers[1] onwards, at most count - 1
// values (no limit, storing each in integers[0], when count is 0), with the
// number of values in integers[0]. Returns the position where reading stopped.
const char* read_option_integer_list(const char* text, int32_t count, int32_t* integers);
// A number with an optional K, M, G, T, P or E suffix (powers of 1024).
[[nodiscard]] uint64_t parse_size_with_suffix(const char* text, const char** end);
[[nodiscard]] int soft_reserve_allowed();
