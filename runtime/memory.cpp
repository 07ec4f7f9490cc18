// Memory routines of the image, with the ARM run-time ABI's entry points that
// the compiler calls for block copies and clears.
#include <stddef.h>
#include <stdint.h>

#include "runtime_routines.hpp"

extern "C" {

void* RUNTIME_NAME(memcpy)(void* dest, const void* src, size_t n)
{
    auto* d = static_cast<uint8_t*>(dest);
    const auto* s = static_cast<const uint8_t*>(src);
    // Word steps when both sides allow them; the image is built without
    // unaligned access.
    if (((reinterpret_cast<uintptr_t>(d) | reinterpret_cast<uintptr_t>(s)) & 3) == 0) {
        for (; n >= 4; n -= 4, d += 4, s += 4)
            *reinterpret_cast<uint32_t*>(d) = *reinterpret_cast<const uint32_t*>(s);
    }
    while (n--)
        *d++ = *s++;
    return dest;
}

void* RUNTIME_NAME(memmove)(void* dest, const void* src, size_t n)
{
    auto* d = static_cast<uint8_t*>(dest);
    const auto* s = static_cast<const uint8_t*>(src);
    if (d <= s || d >= s + n)
        return RUNTIME_NAME(memcpy)(dest, src, n);
    while (n--)
        d[n] = s[n];
    return dest;
}

void* RUNTIME_NAME(memset)(void* dest, int c, size_t n)
{
    auto* d = static_cast<uint8_t*>(dest);
    while (n--)
        *d++ = static_cast<uint8_t>(c);
    return dest;
}

int RUNTIME_NAME(memcmp)(const void* a, const void* b, size_t n)
{
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

void* RUNTIME_NAME(memchr)(const void* s, int c, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(s);
    for (size_t i = 0; i < n; ++i)
        if (p[i] == static_cast<uint8_t>(c))
            return const_cast<uint8_t*>(p + i);
    return nullptr;
}

#if !defined(RUNTIME_HOST_TEST)
// The run-time ABI's variants; the 4 and 8 forms promise aligned pointers,
// which the plain routines do not need. memset's ABI form takes its arguments
// in another order.
void __aeabi_memcpy(void* d, const void* s, size_t n) { RUNTIME_NAME(memcpy)(d, s, n); }
void __aeabi_memcpy4(void* d, const void* s, size_t n) { RUNTIME_NAME(memcpy)(d, s, n); }
void __aeabi_memcpy8(void* d, const void* s, size_t n) { RUNTIME_NAME(memcpy)(d, s, n); }
void __aeabi_memmove(void* d, const void* s, size_t n) { RUNTIME_NAME(memmove)(d, s, n); }
void __aeabi_memmove4(void* d, const void* s, size_t n) { RUNTIME_NAME(memmove)(d, s, n); }
void __aeabi_memmove8(void* d, const void* s, size_t n) { RUNTIME_NAME(memmove)(d, s, n); }
void __aeabi_memset(void* d, size_t n, int c) { RUNTIME_NAME(memset)(d, c, n); }
void __aeabi_memset4(void* d, size_t n, int c) { RUNTIME_NAME(memset)(d, c, n); }
void __aeabi_memset8(void* d, size_t n, int c) { RUNTIME_NAME(memset)(d, c, n); }
void __aeabi_memclr(void* d, size_t n) { RUNTIME_NAME(memset)(d, 0, n); }
void __aeabi_memclr4(void* d, size_t n) { RUNTIME_NAME(memset)(d, 0, n); }
void __aeabi_memclr8(void* d, size_t n) { RUNTIME_NAME(memset)(d, 0, n); }
#endif
}
