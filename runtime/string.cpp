// String routines of the image.
#include <stddef.h>

#include "runtime_routines.hpp"

extern "C" {

// Counts bytes up to the terminator; s must be terminated, since nothing else bounds the scan.
size_t RUNTIME_NAME(strlen)(const char* s)
{
    size_t n = 0;
    while (s[n] != '\0')
        ++n;
    return n;
}

// Stops at max even without a terminator, so a max of 0 reads no byte at all.
size_t RUNTIME_NAME(strnlen)(const char* s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n] != '\0')
        ++n;
    return n;
}

// Compares as unsigned char, so bytes above 0x7F sort after ASCII, and returns only -1, 0 or 1; if
// b ends first, its 0 differs from a's byte and ends the loop.
int RUNTIME_NAME(strcmp)(const char* a, const char* b)
{
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    while (*x != '\0' && *x == *y) {
        ++x;
        ++y;
    }
    return *x == *y ? 0 : (*x < *y ? -1 : 1);
}

// Ends at the first difference, at a shared terminator or after n bytes; n of 0 gives 0.
int RUNTIME_NAME(strncmp)(const char* a, const char* b, size_t n)
{
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
        if (x[i] == '\0')
            return 0;
    }
    return 0;
}

// The match test comes before the terminator test, so a c of 0 returns the terminator itself.
char* RUNTIME_NAME(strchr)(const char* s, int c)
{
    for (;; ++s) {
        if (*s == static_cast<char>(c))
            return const_cast<char*>(s);
        if (*s == '\0')
            return nullptr;
    }
}

// Keeps the last match, and a c of 0 returns the terminator.
char* RUNTIME_NAME(strrchr)(const char* s, int c)
{
    const char* last = nullptr;
    for (;; ++s) {
        if (*s == static_cast<char>(c))
            last = s;
        if (*s == '\0')
            return const_cast<char*>(last);
    }
}

// Tries each start in turn; the inner loop stops at haystack's terminator because a nonzero needle
// byte never equals 0, so no read passes the haystack's end.
char* RUNTIME_NAME(strstr)(const char* haystack, const char* needle)
{
    if (*needle == '\0')
        return const_cast<char*>(haystack);
    for (; *haystack != '\0'; ++haystack) {
        size_t i = 0;
        while (needle[i] != '\0' && haystack[i] == needle[i])
            ++i;
        if (needle[i] == '\0')
            return const_cast<char*>(haystack);
    }
    return nullptr;
}
}
