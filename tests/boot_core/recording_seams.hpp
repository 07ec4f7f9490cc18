// Host stand-ins for the boot core's message output and fatal halt: the
// output keeps every message in order, and the halt, which never returns in
// the image, leaves the code under test by throwing.
#pragma once

#include <string>
#include <vector>

struct halted {
    std::string message;
};

// Messages handed to message_output since the last clear.
std::vector<std::string>& recorded_messages();
