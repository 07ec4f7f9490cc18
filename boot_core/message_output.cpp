#include "message_output.hpp"

void message_output(const char* message)
{
    // Read through a volatile pointer so that each character is really taken.
    for (const volatile char* p = message; *p != '\0'; ++p) {
    }
}
