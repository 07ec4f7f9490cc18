// The image's own memory, string and division routines as the host tests
// see them: built with RUNTIME_HOST_TEST, the C library ones carry a
// runtime_ prefix so that the host's library stays available beside them.
#pragma once

#include "runtime_routines.hpp"

inline int sign(int v) { return (v > 0) - (v < 0); }
