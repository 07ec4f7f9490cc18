// The boot core's fatal path and the reports that end in it.
#pragma once

extern "C" {
// Frames the message on the message output and spins forever.
[[noreturn]] void halt_with_message(const char* message);
// Divide-by-zero hook of the division routines.
[[noreturn]] void report_division_by_zero();
// A failed bound test of a string length; name is not read.
[[noreturn]] void report_buffer_overflow(const char* name);
}
