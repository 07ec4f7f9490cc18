#include "command_line_conversion.hpp"

#include "command_line_options.hpp"
#include "console.hpp"
#include "firmware_access.hpp"
#include "format_text.hpp"
#include "tpm_event_log.hpp"
#include "utf16_units.hpp"

namespace {

constexpr uint32_t load_options_event = 1;
// The converted line must stay below this many bytes.
constexpr uint32_t command_line_size_limit = 1024;

struct command_line_length {
    uint32_t length;  // UTF-8 bytes to convert
    bool truncated;   // the line reached the limit and was cut at its last unquoted whitespace
};

// The UTF-8 length of units up to a 0 unit, a line feed or unit_count:
// 1 to 3 bytes a unit, 4 a surrogate pair, 3 a lone surrogate (which becomes
// U+FFFD), nothing for a high surrogate that is the last unit.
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

}  // namespace

char* convert_load_options_to_utf8(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, int32_t* size)
{
    const uint32_t options_size = loaded_image->LoadOptionsSize;
    const auto* options = static_cast<const CHAR16*>(loaded_image->LoadOptions);
    // Measured as the firmware gives them, whatever the conversion keeps.
    if (options_size != 0 && options != nullptr)
        (void)extend_pcr_with_tagged_event(options, options_size, load_options_event);

    command_line_length measured = {0, false};
    if (options != nullptr)
        measured = measure_command_line(options, options_size / 2);
    if (measured.truncated)
        stub_log(LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", measured.length);

    const uint32_t buffer_size = measured.length + 1;
    void* buffer = nullptr;
    if (efi_is_error(boot_services()->AllocatePool(EfiLoaderData, buffer_size, &buffer)))
        return nullptr;
    auto* text = static_cast<char*>(buffer);
    // The precision stops the conversion at the counted bytes, never inside a character.
    (void)format_text(text, buffer_size, "%.*ls", static_cast<int>(measured.length), options);
    *size = static_cast<int32_t>(buffer_size);
    return text;
}

void load_options_hook(void**, uint32_t*) {}
