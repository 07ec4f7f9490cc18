#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "guarded_bytes.hpp"
#include "runtime_under_test.hpp"

namespace {

// A string whose terminating zero is the last readable byte.
struct guarded_string : guarded_bytes {
    explicit guarded_string(const std::string& s) : guarded_bytes(s + '\0') {}
};

// Offset of a result into its string, or -1 for null.
ptrdiff_t offset(const char* result, const char* s) { return result == nullptr ? -1 : result - s; }

TEST(runtime_string, strlen_and_strnlen)
{
    for (const char* s : {"", "a", "hello", "\x80\xff"}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(runtime_strlen(guarded_string(s).data()), std::strlen(s));
    }
    struct {
        const char* s;
        size_t max;
    } const cases[] = {{"hello", 0}, {"hello", 3}, {"hello", 5}, {"hello", 6}, {"hello", SIZE_MAX}, {"", 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.s << " max " << c.max);
        EXPECT_EQ(runtime_strnlen(guarded_string(c.s).data(), c.max), strnlen(c.s, c.max));
    }
    // No terminator within the bound: not a byte past it may be read.
    EXPECT_EQ(runtime_strnlen(guarded_bytes("abcd").data(), 4), 4u);
    EXPECT_EQ(runtime_strnlen(guarded_bytes("abcd").data(), 2), 2u);
}

struct compare_case {
    const char* a;
    const char* b;
    size_t n;  // for strncmp
};

const compare_case compare_cases[] = {
    {"", "", 1},
    {"abc", "abc", 8},       // equal and shorter than n: stops at the zero
    {"abc", "abd", 3},
    {"abd", "abc", 3},
    {"abc", "abd", 2},       // the difference lies beyond n
    {"abc", "abcd", 8},      // a prefix is smaller
    {"abcd", "abc", 8},
    {"", "a", 1},
    {"\x80", "a", 1},        // bytes above 0x7F compare as unsigned
    {"a", "\xff", 1},
    {"x\x80", "x\x7f", 2},
    {"abc", "xyz", 0},
};

TEST(runtime_string, strcmp_and_strncmp_sign)
{
    for (const compare_case& c : compare_cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.a << "\" \"" << c.b << "\" n " << c.n);
        const guarded_string a(c.a), b(c.b);
        EXPECT_EQ(sign(runtime_strcmp(a.data(), b.data())), sign(std::strcmp(c.a, c.b)));
        EXPECT_EQ(sign(runtime_strncmp(a.data(), b.data(), c.n)), sign(std::strncmp(c.a, c.b, c.n)));
    }
    // Unterminated within n: strncmp reads no further than n.
    EXPECT_EQ(runtime_strncmp(guarded_bytes("abcd").data(), guarded_bytes("abcd").data(), 4), 0);
    EXPECT_LT(runtime_strncmp(guarded_bytes("abcd").data(), guarded_bytes("abce").data(), 4), 0);
}

struct char_case {
    const char* s;
    int c;
};

TEST(runtime_string, strchr_and_strrchr)
{
    const char_case cases[] = {
        {"hello", 'l'}, {"hello", 'h'}, {"hello", 'o'}, {"hello", 'z'},
        {"hello", '\0'},          // finds the terminator
        {"", '\0'},    {"", 'a'},
        {"a\x80" "b\x80", 0x80},  // a byte above 0x7F
        {"hello", 'l' + 256},     // c is taken as a char
    };
    for (const char_case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.s << "\" c " << c.c);
        const guarded_string s(c.s);
        EXPECT_EQ(offset(runtime_strchr(s.data(), c.c), s.data()), offset(std::strchr(c.s, c.c), c.s));
        EXPECT_EQ(offset(runtime_strrchr(s.data(), c.c), s.data()), offset(std::strrchr(c.s, c.c), c.s));
    }
}

TEST(runtime_string, strstr)
{
    const compare_case cases[] = {
        {"hello", "", 0},        // an empty needle matches at once
        {"", "", 0},
        {"", "a", 0},
        {"hello", "hello", 0},
        {"hello", "lo", 0},      // at the very end
        {"hello", "lox", 0},     // runs off the end of the haystack
        {"hello", "hellos", 0},  // longer than the haystack
        {"aaab", "aab", 0},      // a partial match first
        {"abcabd", "abd", 0},
        {"abcabc", "ca", 0},
        {"hello", "xyz", 0},
    };
    for (const compare_case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.a << "\" \"" << c.b << '"');
        const guarded_string haystack(c.a), needle(c.b);
        EXPECT_EQ(offset(runtime_strstr(haystack.data(), needle.data()), haystack.data()),
                  offset(std::strstr(c.a, c.b), c.a));
    }
}

}  // namespace
