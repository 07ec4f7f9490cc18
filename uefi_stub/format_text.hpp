// The stub's own printf-style formatting into a bounded buffer. Text is
// bytes; the wide conversions (%ls, %lc) turn UTF-16 into UTF-8. Supported:
// %c %s %d %i %u %o %x %X %p %%, the flags "-+ #0", width and precision
// (digits or "*"), and the length modifiers h, hh, l and ll. Anything else
// ends the text where its "%" stands.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// Formats into buffer, storing at most size - 1 bytes and a NUL (nothing at
// all when size is 0). Returns the length of the whole text, also when it was
// cut, so a result of size or more means the text did not fit.
int32_t format_text_va(char* buffer, uint32_t size, const char* format, va_list arguments);
int32_t format_text(char* buffer, uint32_t size, const char* format, ...);

// A width or precision at *cursor: its decimal digits (the cursor moves past
// them; a value beyond INT32_MAX saturates there), or "*" and the next int
// argument, or 0 with the cursor left alone.
int32_t read_width_or_precision(const char** cursor, va_list* arguments);

// The four decimal digits of value (below 10000), leading zeros included, in
// the four bytes before end.
void emit_four_digits(char* end, uint32_t value);

// value modulo 10000 as four digits before end; returns value / 10000.
uint32_t emit_low_four_digits(char* end, uint32_t value);
