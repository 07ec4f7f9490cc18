/*
 * Formats printf-style text into a bounded byte buffer. format_text_va walks the format, copies
 * plain bytes and hands each "%" to read_directive, which parses flags, width, precision and
 * length into a format_directive. convert then sends the directive to the text path (emit_char and
 * emit_string, which turn UTF-16 into UTF-8 for wide forms) or to emit_integer. Every byte goes
 * through an output whose position keeps counting past the buffer's end, so the result is the full
 * length. All helpers read arguments from one va_list copy passed by pointer, so each va_arg
 * advances the same list in format order.
 */
#include "format_text.hpp"

#include "utf16_units.hpp"

namespace {

// Digits are built from the right in a scratch area this large: a 64-bit
// value in octal has 22 digits.
constexpr uint32_t scratch_size = 22;
constexpr char digit_table[] = "0123456789ABCDEF";
constexpr char lowercase_bit = 0x20;

// The largest count the signed result can carry; widths, precisions and the
// position stop there instead of wrapping.
constexpr uint32_t count_limit = 0x7FFFFFFF;
// Any negative precision, from "*" or an absent one, is stored as this and means no limit.
constexpr int32_t no_precision = -1;

// The first five flags come from the format's flag characters. The last three are set during
// conversion.
constexpr uint32_t flag_zero_pad = 1u << 0;
constexpr uint32_t flag_left = 1u << 1;
constexpr uint32_t flag_plus = 1u << 2;
constexpr uint32_t flag_space = 1u << 3;
constexpr uint32_t flag_alternate = 1u << 4;
constexpr uint32_t flag_signed = 1u << 5;
constexpr uint32_t flag_lowercase = 1u << 6;
constexpr uint32_t flag_wide = 1u << 7;

// l changes only %c and %s, making them wide. For integers only ll reads 64 bits, and l reads 32
// bits like none.
enum class length_modifier { none, h, hh, l, ll };

// After read_directive, width is never negative (a negative "*" width becomes "-"), and precision
// is either non-negative or no_precision.
struct format_directive {
    uint32_t flags;
    int32_t width;
    int32_t precision;
    length_modifier length;
    char conversion;
};

// The destination and the position: the length the text has so far, which
// runs on past the buffer's end.
struct output {
    char* buffer;
    uint32_t size;
    uint32_t position;
};

// Saturating add: a position of 0x7FFFFFFE plus 5 gives 0x7FFFFFFF, so the int32_t cast in
// format_text_va never turns negative.
void advance(output& out, uint32_t count)
{
    out.position = count > count_limit - out.position ? count_limit : out.position + count;
}

// Stores only while the position is inside the buffer. When the text is cut, the closing NUL later
// overwrites the last byte stored here.
void emit(output& out, char byte)
{
    if (out.position < out.size)
        out.buffer[out.position] = byte;
    advance(out, 1);
}

// Stores what fits and only counts the rest, so a huge width costs nothing.
void emit_repeated(output& out, char byte, uint32_t count)
{
    for (; count > 0 && out.position < out.size; --count)
        emit(out, byte);
    advance(out, count);
}

void emit_bytes(output& out, const char* bytes, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        emit(out, bytes[i]);
}

// A multibyte character goes in whole, with room for the NUL after it, or not
// at all: then a NUL marks where it would have started, so the stored text
// never ends in a partial character.
void emit_character(output& out, const uint8_t* bytes, uint32_t count)
{
    // The strict "<" leaves one byte for the NUL. With size 10 and position 7, a 3-byte character
    // needs 10 < 10, which fails, so a NUL goes at 7 instead.
    if (out.position + count < out.size) {
        for (uint32_t i = 0; i < count; ++i)
            out.buffer[out.position + i] = static_cast<char>(bytes[i]);
    } else if (out.position < out.size) {
        out.buffer[out.position] = '\0';
    }
    advance(out, count);
}

// width is non-negative here because read_directive flips negatives. Width 5 and field 3 give 2
// spaces, and a field wider than the width gives none.
uint32_t pad_for(int32_t width, uint32_t field)
{
    const auto w = static_cast<uint32_t>(width);
    return w > field ? w - field : 0;
}

// UTF-8 bytes of units up to their 0 unit, at most limit, without splitting a
// character. A high surrogate is taken only with 4 bytes of the limit left.
uint32_t measure_wide(const char16_t* units, uint32_t limit)
{
    uint32_t count = 0;
    const char16_t* p = units;
    while (count < limit && *p != 0) {
        const uint32_t unit = *p;
        // Three bytes is the default, both for units from 0x800 up and for any unpaired surrogate,
        // which emit_wide writes as U+FFFD in three bytes.
        uint32_t need = 3;
        uint32_t taken = 1;
        if (unit < 0x80) {
            need = 1;
        } else if (unit < 0x800) {
            need = 2;
        } else if (is_high_surrogate(unit)) {
            // A high surrogate ends the count when fewer than 4 bytes are left, even if it is
            // unpaired and would need only 3.
            if (limit - count < 4)
                break;
            if (is_low_surrogate(p[1])) {
                need = 4;
                taken = 2;
            }
        }
        // Stopping here instead of truncating keeps the count on a character boundary. emit_wide
        // relies on this to end exactly at length.
        if (need > limit - count)
            break;
        count += need;
        p += taken;
    }
    return count;
}

// Only called with code points of 0x80 and up, so no one-byte form is needed. Anything from
// 0x10000 gets four bytes.
uint32_t encode_utf8(uint32_t code_point, uint8_t* bytes)
{
    if (code_point < 0x800) {
        bytes[0] = static_cast<uint8_t>(0xC0 | (code_point >> 6));
        bytes[1] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
        return 2;
    }
    if (code_point < 0x10000) {
        bytes[0] = static_cast<uint8_t>(0xE0 | (code_point >> 12));
        bytes[1] = static_cast<uint8_t>(0x80 | ((code_point >> 6) & 0x3F));
        bytes[2] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
        return 3;
    }
    bytes[0] = static_cast<uint8_t>(0xF0 | (code_point >> 18));
    bytes[1] = static_cast<uint8_t>(0x80 | ((code_point >> 12) & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | ((code_point >> 6) & 0x3F));
    bytes[3] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    return 4;
}

// Converts units until length bytes (as measured) are produced. Unpaired
// surrogates become U+FFFD.
void emit_wide(output& out, const char16_t* units, uint32_t length)
{
    const char16_t* p = units;
    // Ends when produced reaches length. measure_wide counted the same byte sizes, so the last
    // character ends exactly there.
    for (uint32_t produced = 0; produced < length;) {
        uint32_t code_point = *p++;
        if (code_point < 0x80) {
            emit(out, static_cast<char>(code_point));
            ++produced;
            continue;
        }
        // For a pair, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four
        // bytes.
        if (is_high_surrogate(code_point) && is_low_surrogate(*p))
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*p++ - 0xDC00);
        else if (is_surrogate(code_point))
            code_point = 0xFFFD;
        uint8_t bytes[4];
        const uint32_t count = encode_utf8(code_point, bytes);
        // Multibyte characters go through emit_character, so a cut never leaves half of one in the
        // buffer.
        emit_character(out, bytes, count);
        produced += count;
    }
}

// The spaces that fill the width around a field of this length: before it,
// or after it with "-".
void emit_padding(output& out, const format_directive& directive, uint32_t field, bool after_field)
{
    // Spaces go before the field without "-" and after it with "-". Each field calls this twice,
    // so exactly one call pads.
    if (((directive.flags & flag_left) != 0) == after_field)
        emit_repeated(out, ' ', pad_for(directive.width, field));
}

void emit_text_field(output& out, const format_directive& directive, const char* text, uint32_t length)
{
    emit_padding(out, directive, length, false);
    emit_bytes(out, text, length);
    emit_padding(out, directive, length, true);
}

void emit_wide_field(output& out, const format_directive& directive, const char16_t* units, uint32_t limit)
{
    // The field length is the UTF-8 byte count, so width and precision count bytes, not UTF-16
    // units.
    const uint32_t length = measure_wide(units, limit);
    emit_padding(out, directive, length, false);
    emit_wide(out, units, length);
    emit_padding(out, directive, length, true);
}

uint32_t limit_of(int32_t precision) { return precision < 0 ? count_limit : static_cast<uint32_t>(precision); }

void emit_string(output& out, const format_directive& directive, va_list* arguments)
{
    const uint32_t limit = limit_of(directive.precision);
    const void* address = va_arg(*arguments, const void*);
    // This check comes before the wide branch, so %ls of null prints the same text. With a
    // precision below 6 the field is empty but still padded to the width.
    if (address == nullptr) {
        // "(null)" only where all of it may show.
        const uint32_t shown = limit >= 6 ? 6 : 0;
        emit_text_field(out, directive, "(null)", shown);
        return;
    }
    if ((directive.flags & flag_wide) != 0) {
        emit_wide_field(out, directive, static_cast<const char16_t*>(address), limit);
        return;
    }
    const auto* text = static_cast<const char*>(address);
    uint32_t length = 0;
    // Reads at most limit bytes, so with a precision the text need not have a NUL within that many
    // bytes.
    while (length < limit && text[length] != '\0')
        ++length;
    emit_text_field(out, directive, text, length);
}

void emit_char(output& out, const format_directive& directive, va_list* arguments)
{
    const int value = va_arg(*arguments, int);
    if ((directive.flags & flag_wide) != 0) {
        // Takes the low 16 bits as one unit. A zero unit gives an empty field, and a lone
        // surrogate becomes U+FFFD.
        const char16_t units[2] = {static_cast<char16_t>(value & 0xFFFF), 0};
        emit_wide_field(out, directive, units, count_limit);
        return;
    }
    const char byte = static_cast<char>(value & 0xFF);
    // Narrow %c stores the low byte as a one-byte field, even when that byte is 0.
    emit_text_field(out, directive, &byte, 1);
}

// The digits of value, right-aligned at end, without leading zeros (none at
// all for 0). Decimal goes through base 10000 limbs so that no 64-bit
// division is needed.
char* decimal_digits(char* end, uint64_t value)
{
    // The value is split into 16-bit limbs weighted 2^16, 2^32 and 2^48, whose base-10000 groups
    // are 6|5536, 42|9496|7296 and 281|4749|7671|0656. Each line below adds one column of those
    // groups. A column sum stays below 13489 × 65535 plus a carry, which fits 32 bits.
    const auto d0 = static_cast<uint32_t>(value & 0xFFFF);
    const auto d1 = static_cast<uint32_t>((value >> 16) & 0xFFFF);
    const auto d2 = static_cast<uint32_t>((value >> 32) & 0xFFFF);
    const auto d3 = static_cast<uint32_t>(value >> 48);
    char* p = end;
    // For example, 70000 is d1 = 1 and d0 = 4464. The first column is 4464 + 5536 = 10000, giving
    // 0000 and carry 1. The next is 1 + 6 = 7, and stripping zeros leaves 70000.
    uint32_t carry = emit_low_four_digits(p, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
    p -= 4;
    carry = emit_low_four_digits(p, carry + 6 * d1 + 9496 * d2 + 7671 * d3);
    p -= 4;
    carry = emit_low_four_digits(p, carry + 42 * d2 + 4749 * d3);
    p -= 4;
    carry = emit_low_four_digits(p, carry + 281 * d3);
    p -= 4;
    // The top carry is at most 1844, reached for 2^64 - 1. So four digits hold it, and 20 digits
    // in all fit the 22-byte scratch.
    emit_four_digits(p, carry);
    p -= 4;
    // Leading zeros are dropped. For 0 every digit goes, and the result is end, with no digits.
    while (p < end && *p == '0')
        ++p;
    return p;
}

char* power_of_two_digits(char* end, uint64_t value, uint32_t bits, char lowercase)
{
    // bits is 3 or 4. Digits are taken from the low end until the value is 0, so 0 gives no
    // digits.
    const uint64_t mask = (1u << bits) - 1;
    char* p = end;
    // OR-ing 0x20 turns "A" to "F" into lowercase and leaves "0" to "9" unchanged, because their
    // codes already have that bit set.
    for (; value != 0; value >>= bits)
        *--p = static_cast<char>(digit_table[value & mask] | lowercase);
    return p;
}

uint64_t fetch_integer(const format_directive& directive, va_list* arguments)
{
    // %p keeps only the pointer's low 32 bits.
    if (directive.conversion == 'p')
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(*arguments, const void*)));
    if (directive.length == length_modifier::ll)
        return va_arg(*arguments, uint64_t);
    // Without ll, one 32-bit argument is read. h or hh then cut it to 16 or 8 bits, and a signed
    // value is sign-extended to 64 bits, so %hhd of 0x1FF gives -1.
    const uint32_t value = va_arg(*arguments, uint32_t);
    const bool is_signed = (directive.flags & flag_signed) != 0;
    if (directive.length == length_modifier::h)
        return is_signed ? static_cast<uint64_t>(static_cast<int16_t>(value)) : static_cast<uint16_t>(value);
    if (directive.length == length_modifier::hh)
        return is_signed ? static_cast<uint64_t>(static_cast<int8_t>(value)) : static_cast<uint8_t>(value);
    return is_signed ? static_cast<uint64_t>(static_cast<int32_t>(value)) : value;
}

void emit_integer(output& out, format_directive directive, va_list* arguments)
{
    const char conversion = directive.conversion;
    const bool hexadecimal = conversion == 'x' || conversion == 'X' || conversion == 'p';
    // Only octal and hex keep "#". d and i become signed.
    if (conversion == 'd' || conversion == 'i')
        directive.flags = (directive.flags | flag_signed) & ~flag_alternate;
    if (conversion == 'u')
        directive.flags &= ~flag_alternate;
    if (conversion == 'x' || conversion == 'p')
        directive.flags |= flag_lowercase;
    // %p shows at least 8 hex digits unless a precision is given.
    if (conversion == 'p' && directive.precision < 0)
        directive.precision = 8;

    uint64_t value = fetch_integer(directive, arguments);
    char sign = 0;
    if ((directive.flags & flag_signed) != 0) {
        if (static_cast<int64_t>(value) < 0) {
            sign = '-';
            // Negating as unsigned gives the magnitude of every negative value, including
            // INT64_MIN. Its 0x8000000000000000 stays put and prints as 9223372036854775808.
            value = 0 - value;
        } else if ((directive.flags & flag_plus) != 0) {
            sign = '+';
        } else if ((directive.flags & flag_space) != 0) {
            sign = ' ';
        }
    }

    char scratch[scratch_size];
    char* const end = scratch + scratch_size;
    const char lowercase = (directive.flags & flag_lowercase) != 0 ? lowercase_bit : 0;
    const char* first = conversion == 'o' ? power_of_two_digits(end, value, 3, 0)
                        : hexadecimal     ? power_of_two_digits(end, value, 4, lowercase)
                                          : decimal_digits(end, value);
    const auto digits = static_cast<uint32_t>(end - first);

    // Precision is the minimum digit count, 1 by default, so 0 prints one zero through
    // emit_repeated. Precision 0 with value 0 prints no digits.
    uint32_t positions = directive.precision < 0 ? 1 : static_cast<uint32_t>(directive.precision);
    if (positions < digits)
        positions = digits;
    uint32_t prefix = 0;
    // %#o of 8 has digits "10" and 2 positions, so one more position gives "010". Hex gets "0x"
    // only when some position is printed, so precision 0 with value 0 prints neither.
    if ((directive.flags & flag_alternate) != 0) {
        if (conversion == 'o' && positions == digits)
            ++positions;  // the leading 0 of the octal form
        else if (hexadecimal && positions > 0)
            prefix = 2;
    }
    const uint32_t sign_length = sign != 0 ? 1 : 0;
    // Zero padding fills the width with digit positions after the sign and prefix. %+05d of 42 has
    // room 4 and prints +0042, and %08x of 0xBEEF prints 0000beef.
    if ((directive.flags & flag_zero_pad) != 0) {
        const uint32_t room = pad_for(directive.width, sign_length + prefix);
        if (room > positions)
            positions = room;
    }

    const uint32_t field = sign_length + prefix + positions;
    emit_padding(out, directive, field, false);
    if (sign != 0)
        emit(out, sign);
    if (prefix != 0) {
        emit(out, '0');
        emit(out, conversion == 'X' ? 'X' : 'x');
    }
    // positions is never below digits, so this subtraction cannot wrap.
    emit_repeated(out, '0', positions - digits);
    emit_bytes(out, first, digits);
    emit_padding(out, directive, field, true);
}

uint32_t flag_of(char c)
{
    switch (c) {
    case '-': return flag_left;
    case '+': return flag_plus;
    case ' ': return flag_space;
    case '#': return flag_alternate;
    case '0': return flag_zero_pad;
    default: return 0;
    }
}

bool is_supported_conversion(char c)
{
    switch (c) {
    case 'c': case 's': case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p':
        return true;
    default:
        return false;
    }
}

// Reads the directive after a "%"; false when it ends in no supported
// conversion, which ends the whole text.
bool read_directive(const char** cursor, va_list* arguments, format_directive& directive)
{
    const char* c = *cursor;
    directive.flags = 0;
    // flag_of returns 0 at the first non-flag character, which ends the loop. A repeated flag just
    // sets its bit again.
    for (uint32_t flag = flag_of(*c); flag != 0; flag = flag_of(*++c))
        directive.flags |= flag;

    directive.width = read_width_or_precision(&c, arguments);
    if (directive.width < 0) {
        directive.flags |= flag_left;
        // A negative "*" width means left-aligned with its magnitude. INT32_MIN, whose negation
        // would overflow, becomes INT32_MAX.
        directive.width = directive.width == INT32_MIN ? INT32_MAX : -directive.width;
    }
    // "-" overrides "0". For integers a precision does the same below.
    if ((directive.flags & flag_left) != 0)
        directive.flags &= ~flag_zero_pad;

    directive.precision = no_precision;
    if (*c == '.') {
        ++c;
        // A "." with no digits reads 0, so "%.s" prints nothing. A negative "*" precision counts
        // as absent.
        directive.precision = read_width_or_precision(&c, arguments);
        if (directive.precision >= 0)
            directive.flags &= ~flag_zero_pad;
        else
            directive.precision = no_precision;
    }

    directive.length = length_modifier::none;
    if (*c == 'h' || *c == 'l') {
        // A doubled letter makes hh or ll. A mixed pair such as "hl" leaves the "l" as the
        // conversion, which is then rejected.
        const bool doubled = c[1] == c[0];
        if (*c == 'h')
            directive.length = doubled ? length_modifier::hh : length_modifier::h;
        else
            directive.length = doubled ? length_modifier::ll : length_modifier::l;
        c += doubled ? 2 : 1;
    }

    directive.conversion = *c;
    // On rejection the cursor is not moved and format_text_va stops at this "%". Any "*" arguments
    // read so far are already consumed.
    if (!is_supported_conversion(directive.conversion))
        return false;
    *cursor = c + 1;
    return true;
}

void convert(output& out, format_directive directive, va_list* arguments)
{
    if (directive.conversion == 'c' || directive.conversion == 's') {
        // Wide only with "l"; of the flags only "-" counts for text.
        const bool wide = directive.length == length_modifier::l;
        directive.flags = (directive.flags & flag_left) | (wide ? flag_wide : 0);
        if (directive.conversion == 'c')
            emit_char(out, directive, arguments);
        else
            emit_string(out, directive, arguments);
        return;
    }
    emit_integer(out, directive, arguments);
}

}  // namespace

int32_t read_width_or_precision(const char** cursor, va_list* arguments)
{
    const char* c = *cursor;
    // "*" returns the int as given, negatives included. read_directive decides what the sign
    // means.
    if (*c == '*') {
        *cursor = c + 1;
        return va_arg(*arguments, int);
    }
    if (*c < '0' || *c > '9')
        return 0;
    uint32_t value = 0;
    for (; *c >= '0' && *c <= '9'; ++c) {
        const uint32_t digit = static_cast<uint32_t>(*c - '0');
        // Checked before multiplying: once value exceeds (0x7FFFFFFF - digit) / 10 it stays at
        // 0x7FFFFFFF, so "99999999999" reads as 2147483647.
        value = value > (count_limit - digit) / 10 ? count_limit : value * 10 + digit;
    }
    *cursor = c;
    return static_cast<int32_t>(value);
}

void emit_four_digits(char* end, uint32_t value)
{
    // Writes end[-1] back to end[-4], lowest digit first. For 1234, 1234 × 3277 >> 15 is 123,
    // which leaves the digit 4.
    for (int i = 1; i <= 4; ++i) {
        // Exact division by 10 for every value below 16389.
        const uint32_t quotient = (value * 3277) >> 15;
        end[-i] = static_cast<char>('0' + (value - quotient * 10));
        value = quotient;
    }
}

uint32_t emit_low_four_digits(char* end, uint32_t value)
{
    // value may be a column sum above 9999. The quotient becomes the next column's carry.
    const uint32_t quotient = value / 10000;
    emit_four_digits(end, value - quotient * 10000);
    return quotient;
}

int32_t format_text_va(char* buffer, uint32_t size, const char* format, va_list arguments)
{
    va_list args;
    // The copy is passed by pointer to every helper, so each va_arg advances one list in format
    // order.
    va_copy(args, arguments);
    output out{buffer, size, 0};
    const char* f = format;
    while (*f != '\0') {
        if (*f != '%') {
            emit(out, *f++);
            continue;
        }
        // "%%" stores one "%" and uses no argument.
        if (f[1] == '%') {
            emit(out, '%');
            f += 2;
            continue;
        }
        const char* cursor = f + 1;
        format_directive directive;
        // An unsupported or missing conversion ends the text at its "%".
        if (!read_directive(&cursor, &args, directive))
            break;
        convert(out, directive, &args);
        f = cursor;
    }
    va_end(args);
    // The NUL goes after the text, or on the last byte when the text was cut. With size 10 and a
    // 15-byte text, bytes 0 to 8 hold text, byte 9 holds the NUL, and 15 is returned.
    if (size > 0)
        buffer[out.position < size - 1 ? out.position : size - 1] = '\0';
    return static_cast<int32_t>(out.position);
}

int32_t format_text(char* buffer, uint32_t size, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int32_t length = format_text_va(buffer, size, format, arguments);
    va_end(arguments);
    return length;
}
