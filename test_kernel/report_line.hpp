// The test kernel's report: one "key=value" line at a time through ARM
// semihosting, which works on every QEMU machine.
#pragma once

#include <stdint.h>

// Hidden, so that the position-independent code reaches it relative to the
// program counter rather than through a global offset table.
extern "C" [[gnu::visibility("hidden")]] uint32_t semihosting_call(uint32_t operation, const void* argument);

constexpr uint32_t sys_write0 = 0x04;

struct line_buffer {
    char text[512];
    uint32_t length;
};

inline void put(line_buffer& b, const char* s)
{
    while (*s && b.length + 1 < sizeof b.text)
        b.text[b.length++] = *s++;
}

inline void put_hex(line_buffer& b, uint32_t v)
{
    put(b, "0x");
    for (int shift = 28; shift >= 0; shift -= 4) {
        const char digit[2] = {"0123456789abcdef"[(v >> shift) & 0xF], 0};
        put(b, digit);
    }
}

inline void emit(line_buffer& b)
{
    put(b, "\n");
    b.text[b.length] = '\0';
    semihosting_call(sys_write0, b.text);
    b.length = 0;
}

inline void field(line_buffer& b, const char* key, uint32_t value)
{
    put(b, key);
    put(b, "=");
    put_hex(b, value);
    emit(b);
}

inline void flag(line_buffer& b, const char* key, bool on, const char* yes, const char* no)
{
    put(b, key);
    put(b, "=");
    put(b, on ? yes : no);
    emit(b);
}
