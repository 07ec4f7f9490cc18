#include "console.hpp"

#include <stdarg.h>

#include "command_line_options.hpp"
#include "firmware_access.hpp"
#include "format_text.hpp"
#include "utf16_units.hpp"

namespace {

// 127 units of text and the terminator; a chunk goes out once more than 125
// are held, so a CR LF pair or a surrogate pair always fits whole.
constexpr uint32_t chunk_units = 128;
constexpr uint32_t chunk_flush_above = 125;
constexpr uint32_t message_buffer_size = 256;
constexpr int32_t no_level = -1;

uint32_t leading_ones(uint8_t byte)
{
    uint32_t n = 0;
    for (; n < 8 && (byte & (0x80u >> n)) != 0; ++n) {
    }
    return n;
}

uint32_t continuation_bytes_needed(uint32_t code_point)
{
    if (code_point < 0x80)
        return 0;
    if (code_point < 0x800)
        return 1;
    return code_point < 0x10000 ? 2 : 3;
}

// A sequence of n bytes (n from 2 to 4) at p, or false when it is malformed,
// overlong, a surrogate or beyond U+10FFFF.
bool decode_sequence(const uint8_t* p, uint32_t n, uint32_t* code_point)
{
    uint32_t value = p[0] & (0x7Fu >> n);
    for (uint32_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return false;  // a NUL fails here too
        value = (value << 6) | (p[i] & 0x3F);
    }
    if (value >= 0x110000 || is_surrogate(value) || continuation_bytes_needed(value) != n - 1)
        return false;
    *code_point = value;
    return true;
}

int32_t message_level(const char* format)
{
    if (format[0] == '\x01' && format[1] >= '0' && format[1] <= '7')
        return format[1] - '0';
    return no_level;
}

}  // namespace

EFI_STATUS console_write_ucs2(const CHAR16* text)
{
    // The firmware allows no console output once an exit has been attempted.
    if (exit_boot_services_attempted)
        return EFI_UNSUPPORTED;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = firmware_system_table->ConOut;
    return out->OutputString(out, text);
}

void console_write_utf8(const char* text)
{
    CHAR16 units[chunk_units];
    uint32_t held = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    while (*p != 0) {
        const uint8_t byte = *p;
        if (byte == '\n')
            units[held++] = u'\r';
        const uint32_t n = leading_ones(byte);
        uint32_t code_point = 0;
        if (n >= 2 && n <= 4 && decode_sequence(p, n, &code_point)) {
            if (code_point < 0x10000) {
                units[held++] = static_cast<CHAR16>(code_point);
            } else {
                units[held++] = static_cast<CHAR16>(0xD7C0 + (code_point >> 10));
                units[held++] = static_cast<CHAR16>(0xDC00 + (code_point & 0x3FF));
            }
            p += n;
        } else {
            // Shown as Latin-1; the bytes of a failed sequence are looked at one by one.
            units[held++] = byte;
            ++p;
        }
        if (held > chunk_flush_above || *p == 0) {
            units[held] = 0;
            (void)console_write_ucs2(units);
            held = 0;
        }
    }
}

int32_t stub_log(const char* format, ...)
{
    const int32_t level = message_level(format);
    if (console_verbosity <= level)
        return 0;
    if (level != no_level)
        console_write_utf8("EFI stub: ");
    const char* text = format;
    if (text[0] == '\x01' && ((text[1] >= '0' && text[1] <= '7') || text[1] == 'c'))
        text += 2;

    char message[message_buffer_size];
    va_list arguments;
    va_start(arguments, format);
    const int32_t length = format_text_va(message, message_buffer_size, text, arguments);
    va_end(arguments);
    console_write_utf8(message);
    if (length > static_cast<int32_t>(message_buffer_size - 1)) {
        console_write_utf8("[Message truncated]\n");
        return -1;
    }
    return length;
}

EFI_STATUS wait_for_keypress(uint32_t timeout, EFI_INPUT_KEY* key)
{
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = firmware_system_table->ConIn;
    if (in == nullptr)
        return EFI_UNSUPPORTED;
    EFI_BOOT_SERVICES* bs = boot_services();
    EFI_EVENT timer = nullptr;
    EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (efi_is_error(status))
        return status;
    // Microseconds to units of 100 ns.
    status = bs->SetTimer(timer, TimerRelative, static_cast<uint64_t>(timeout) * 10);
    if (efi_is_error(status)) {
        (void)bs->CloseEvent(timer);
        return status;
    }
    EFI_EVENT events[2] = {in->WaitForKey, timer};
    UINTN index = 0;
    status = bs->WaitForEvent(2, events, &index);
    if (!efi_is_error(status))
        status = index == 0 ? in->ReadKeyStroke(in, key) : EFI_TIMEOUT;
    (void)bs->CloseEvent(timer);
    return status;
}
