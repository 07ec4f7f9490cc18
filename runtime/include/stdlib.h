/* Only what the device-tree library's headers expect to find here. */
#ifndef QUARN_RUNTIME_STDLIB_H
#define QUARN_RUNTIME_STDLIB_H

#include <stddef.h>

#endif
