/*
 * Both reports end in halt_with_message, each with a fixed message.
 */
#include "fatal_halt.hpp"

void report_division_by_zero() { halt_with_message("Attempting division by 0!"); }

void report_buffer_overflow(const char*) { halt_with_message("detected buffer overflow"); }
