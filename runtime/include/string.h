/* The image's own string routines (no C library is linked). */
#ifndef QUARN_RUNTIME_STRING_H
#define QUARN_RUNTIME_STRING_H

#include "../runtime_routines.hpp"

#endif
