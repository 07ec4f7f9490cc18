/*
 * Checks the runtime's ARM EABI division helpers against C's own operators, including the edge
 * cases near the type limits. The divmod helpers pack both answers into one 64-bit value: the
 * quotient in the low 32 bits and the remainder in the high 32 bits. A zero divisor goes through
 * report_division_by_zero, which this file defines to count the call and throw, so each test can
 * see the report and carry on.
 */
#include <gtest/gtest.h>

#include <climits>

#include "runtime_under_test.hpp"

namespace {

struct division_by_zero_reported {};
// Counted so that reports_zero_divisor can require exactly one report per division, not merely a
// throw.
int zero_reports = 0;

}  // namespace

// The boot core's hook ends in the halt; here it leaves the division by throwing.
extern "C" [[noreturn]] void report_division_by_zero()
{
    ++zero_reports;
    // Throwing keeps the [[noreturn]] promise, since control leaves the division without ever
    // returning into it.
    throw division_by_zero_reported{};
}

namespace {

// The low half holds the quotient and the high half the remainder; for 7 / 2 the packed value is
// 0x0000000100000003, giving 3 and 1.
uint32_t low(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t high(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

TEST(runtime_division, unsigned_quotient_and_remainder)
{
    const struct {
        uint32_t n, d;
    } cases[] = {
        {0, 1}, {1, 1}, {7, 2}, {5, 7}, {100, 10}, {UINT32_MAX, 1}, {UINT32_MAX, 2}, {UINT32_MAX, UINT32_MAX},
        {UINT32_MAX - 1, UINT32_MAX}, {UINT32_MAX, 0x80000000}, {UINT32_MAX, 0x80000001}, {0x80000000, 3},
        {0x12345678, 0x1234}, {0xFFFF0000, 0xFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " / " << c.d);
        EXPECT_EQ(__aeabi_uidiv(c.n, c.d), c.n / c.d);
        const uint64_t qr = __aeabi_uidivmod(c.n, c.d);
        EXPECT_EQ(low(qr), c.n / c.d);
        EXPECT_EQ(high(qr), c.n % c.d);
    }
}

TEST(runtime_division, signed_truncates_toward_zero)
{
    const struct {
        int32_t n, d, q, r;
    } cases[] = {
        {7, 2, 3, 1},
        {-7, 2, -3, -1},  // the remainder takes the dividend's sign
        {7, -2, -3, 1},
        {-7, -2, 3, -1},
        {0, -5, 0, 0},
        {6, -3, -2, 0},
        {1, -1, -1, 0},
        {INT32_MIN, -1, INT32_MIN, 0},  // the one quotient that does not fit wraps
        {INT32_MIN, 1, INT32_MIN, 0},
        {INT32_MIN, 2, INT32_MIN / 2, 0},
        {INT32_MIN, 3, INT32_MIN / 3, INT32_MIN % 3},
        {INT32_MIN, INT32_MAX, -1, -1},
        {INT32_MIN, INT32_MIN, 1, 0},
        {INT32_MAX, INT32_MIN, 0, INT32_MAX},
        {-1, INT32_MIN, 0, -1},
        {INT32_MAX, -1, -INT32_MAX, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " / " << c.d);
        EXPECT_EQ(__aeabi_idiv(c.n, c.d), c.q);
        const uint64_t qr = __aeabi_idivmod(c.n, c.d);
        EXPECT_EQ(static_cast<int32_t>(low(qr)), c.q);
        EXPECT_EQ(static_cast<int32_t>(high(qr)), c.r);
        if (c.d != -1) {  // C leaves INT32_MIN / -1 undefined
            EXPECT_EQ(c.q, c.n / c.d);
            EXPECT_EQ(c.r, c.n % c.d);
        }
    }
}

// Runs a division and tells whether it reported a zero divisor.
template <typename Division>
bool reports_zero_divisor(Division division)
{
    const int before = zero_reports;
    try {
        division();
    } catch (const division_by_zero_reported&) {
        // A true result needs both the marker exception and a count that rose by one.
        return zero_reports == before + 1;
    }
    // The division returned normally, so the zero divisor went unreported.
    return false;
}

TEST(runtime_division, zero_divisor_is_reported)
{
    for (uint32_t n : {0u, 1u, UINT32_MAX}) {
        SCOPED_TRACE(n);
        // The quotient is thrown away, because only whether the hook fires is being tested.
        EXPECT_TRUE(reports_zero_divisor([n] { __aeabi_uidiv(n, 0); }));
        EXPECT_TRUE(reports_zero_divisor([n] { __aeabi_uidivmod(n, 0); }));
    }
    for (int32_t n : {0, 1, -1, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(reports_zero_divisor([n] { __aeabi_idiv(n, 0); }));
        EXPECT_TRUE(reports_zero_divisor([n] { __aeabi_idivmod(n, 0); }));
    }
}

}  // namespace
