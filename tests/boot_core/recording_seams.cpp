/*
 * Each message passed to message_output is appended to one function-local vector, and
 * halt_with_message throws halted carrying its message instead of returning.
 */
#include "recording_seams.hpp"

#include "fatal_halt.hpp"
#include "message_output.hpp"

std::vector<std::string>& recorded_messages()
{
    static std::vector<std::string> messages;
    return messages;
}

void message_output(const char* message) { recorded_messages().emplace_back(message); }

void halt_with_message(const char* message) { throw halted{message}; }
