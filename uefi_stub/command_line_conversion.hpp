// The firmware's load options (UTF-16, not necessarily terminated) turned
// into the stub's UTF-8 command line of at most 1023 bytes.
#pragma once

#include <stdint.h>

// The converted line must stay below this many bytes.
constexpr uint32_t command_line_size_limit = 1024;

struct command_line_length {
    uint32_t length;  // UTF-8 bytes to convert
    bool truncated;   // the line reached the limit and was cut at its last unquoted whitespace
};

// The UTF-8 length of units up to a 0 unit, a line feed or unit_count:
// 1 to 3 bytes a unit, 4 a surrogate pair, 3 a lone surrogate (which becomes
// U+FFFD), nothing for a high surrogate that is the last unit.
[[nodiscard]] command_line_length measure_command_line(const char16_t* units, uint32_t unit_count);
