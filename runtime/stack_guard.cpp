// The stack-protector hooks that the distribution's device-tree library is
// built against. A smashed canary is a buffer overflow and ends in the halt.
#include <stdint.h>

extern "C" {

[[noreturn]] void report_buffer_overflow(const char* name);

// Zero-initialised: the guard value is whatever the word holds when a
// protected routine runs, which is the same at its entry and its exit.
uintptr_t __stack_chk_guard;

[[noreturn]] void __stack_chk_fail() { report_buffer_overflow("__stack_chk_fail"); }
}
