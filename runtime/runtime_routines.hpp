/* The image's memory, string and division routines, declared once for the
 * image (as its C library, through <string.h>) and for the host tests (under
 * the names of runtime_names.hpp). Plain C, since C headers include it. */
#ifndef QUARN_RUNTIME_ROUTINES_H
#define QUARN_RUNTIME_ROUTINES_H

#include <stddef.h>
#include <stdint.h>

#include "runtime_names.hpp"

#ifdef __cplusplus
extern "C" {
#endif

void* RUNTIME_NAME(memcpy)(void* dest, const void* src, size_t n);
void* RUNTIME_NAME(memmove)(void* dest, const void* src, size_t n);
void* RUNTIME_NAME(memset)(void* dest, int c, size_t n);
int RUNTIME_NAME(memcmp)(const void* a, const void* b, size_t n);
void* RUNTIME_NAME(memchr)(const void* s, int c, size_t n);
size_t RUNTIME_NAME(strlen)(const char* s);
size_t RUNTIME_NAME(strnlen)(const char* s, size_t max);
int RUNTIME_NAME(strcmp)(const char* a, const char* b);
int RUNTIME_NAME(strncmp)(const char* a, const char* b, size_t n);
char* RUNTIME_NAME(strchr)(const char* s, int c);
char* RUNTIME_NAME(strrchr)(const char* s, int c);
char* RUNTIME_NAME(strstr)(const char* haystack, const char* needle);

/* The run-time ABI's division: quotient in the low word, remainder in the high. */
uint32_t __aeabi_uidiv(uint32_t n, uint32_t d);
uint64_t __aeabi_uidivmod(uint32_t n, uint32_t d);
int32_t __aeabi_idiv(int32_t n, int32_t d);
uint64_t __aeabi_idivmod(int32_t n, int32_t d);

#ifdef __cplusplus
}
#endif

#endif
