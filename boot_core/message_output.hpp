// The boot core's message output: there is no output device, so a message's
// characters are taken one by one, in order, and discarded.
#pragma once

extern "C" void message_output(const char* message);
