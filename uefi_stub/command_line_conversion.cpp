#include "command_line_conversion.hpp"

#include "command_line_options.hpp"

namespace {

bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

command_line_length measure_command_line(const char16_t* units, uint32_t unit_count)
{
    uint32_t count = 0;
    uint32_t cut_point = 0;  // the length before the last unquoted whitespace
    bool quoting = false;
    for (uint32_t i = 0; i < unit_count; ++i) {
        const uint32_t unit = units[i];
        if (unit == 0 || unit == '\n')
            break;
        if (unit < 0x80) {
            if (unit == '"')
                quoting = !quoting;
            else if (!quoting && is_whitespace(static_cast<char>(unit)))
                cut_point = count;
            count += 1;
        } else if (unit < 0x800) {
            count += 2;
        } else if (is_high_surrogate(unit) && i + 1 == unit_count) {
            // A pair cut off by the end of the options: dropped.
        } else if (is_high_surrogate(unit) && is_low_surrogate(units[i + 1])) {
            count += 4;
            ++i;
        } else {
            count += 3;
        }
        if (count >= command_line_size_limit)
            return {cut_point, true};
    }
    return {count, false};
}
