// The memory and string routines are the image's C library. Host tests build
// them beside the host's own library, so there they take other names.
#pragma once

#if defined(RUNTIME_HOST_TEST)
#define RUNTIME_NAME(name) runtime_##name
#else
#define RUNTIME_NAME(name) name
#endif
