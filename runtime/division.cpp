// Integer division of the ARM run-time ABI, for processors without a divide
// instruction. A zero divisor ends in the boot core's fatal halt.
#include <stdint.h>

#include "runtime_routines.hpp"

extern "C" {

[[noreturn]] void report_division_by_zero();

[[noreturn]] void __aeabi_idiv0() { report_division_by_zero(); }
[[noreturn]] void __aeabi_ldiv0() { report_division_by_zero(); }

namespace {

// Quotient in the low word, remainder in the high word: returned in r0 and r1.
uint64_t divide_unsigned(uint32_t n, uint32_t d)
{
    if (d == 0)
        __aeabi_idiv0();
    uint32_t q = 0;
    uint32_t r = 0;
    for (int bit = 31; bit >= 0; --bit) {
        r = (r << 1) | ((n >> bit) & 1);
        if (r >= d) {
            r -= d;
            q |= 1u << bit;
        }
    }
    return q | (static_cast<uint64_t>(r) << 32);
}

}  // namespace

uint32_t __aeabi_uidiv(uint32_t n, uint32_t d) { return static_cast<uint32_t>(divide_unsigned(n, d)); }

uint64_t __aeabi_uidivmod(uint32_t n, uint32_t d) { return divide_unsigned(n, d); }

// Rounds toward zero; the remainder takes the dividend's sign.
uint64_t __aeabi_idivmod(int32_t n, int32_t d)
{
    const uint32_t un = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
    const uint32_t ud = d < 0 ? 0u - static_cast<uint32_t>(d) : static_cast<uint32_t>(d);
    const uint64_t qr = divide_unsigned(un, ud);
    uint32_t q = static_cast<uint32_t>(qr);
    uint32_t r = static_cast<uint32_t>(qr >> 32);
    if ((n < 0) != (d < 0))
        q = 0u - q;
    if (n < 0)
        r = 0u - r;
    return q | (static_cast<uint64_t>(r) << 32);
}

int32_t __aeabi_idiv(int32_t n, int32_t d) { return static_cast<int32_t>(static_cast<uint32_t>(__aeabi_idivmod(n, d))); }
}
