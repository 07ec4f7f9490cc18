// The image's own memory, string and division routines as the host tests
// see them: built with RUNTIME_HOST_TEST, the C library ones carry a
// runtime_ prefix so that the host's library stays available beside them.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
void* runtime_memcpy(void* dest, const void* src, size_t n);
void* runtime_memmove(void* dest, const void* src, size_t n);
void* runtime_memset(void* dest, int c, size_t n);
int runtime_memcmp(const void* a, const void* b, size_t n);
void* runtime_memchr(const void* s, int c, size_t n);
size_t runtime_strlen(const char* s);
size_t runtime_strnlen(const char* s, size_t max);
int runtime_strcmp(const char* a, const char* b);
int runtime_strncmp(const char* a, const char* b, size_t n);
char* runtime_strchr(const char* s, int c);
char* runtime_strrchr(const char* s, int c);
char* runtime_strstr(const char* haystack, const char* needle);

uint32_t __aeabi_uidiv(uint32_t n, uint32_t d);
uint64_t __aeabi_uidivmod(uint32_t n, uint32_t d);
int32_t __aeabi_idiv(int32_t n, int32_t d);
uint64_t __aeabi_idivmod(int32_t n, int32_t d);
}

inline int sign(int v) { return (v > 0) - (v < 0); }
