/*
 * These tests check that parse_video_options reads comma-separated items into the global
 * video_request. Each recognised item overwrites only the fields it names, while unrecognised or
 * malformed items change nothing. The after helper seeds the global with a fully set record first,
 * so each case shows exactly which fields one text touches. The equality and printing operators
 * let EXPECT_EQ compare records and show them on failure. has_prefix is checked on its own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <tuple>

#include "video_options.hpp"

namespace {

auto fields(const video_request_record& r)
{
    // Unary plus promotes depth to int, so it compares and prints as a number.
    return std::make_tuple(r.kind, r.mode_or_width, r.height, r.pixel_format, +r.depth);
}

}  // namespace

bool operator==(const video_request_record& a, const video_request_record& b) { return fields(a) == fields(b); }

std::ostream& operator<<(std::ostream& out, const video_request_record& r)
{
    return out << "{kind " << r.kind << ", mode_or_width " << r.mode_or_width << ", height " << r.height
               << ", pixel_format " << r.pixel_format << ", depth " << +r.depth << "}";
}

namespace {

// What an earlier option left: a resolution request with every field set.
constexpr video_request_record earlier = {video_resolution, 640, 480, 1, 16};

// Parsing writes into the global record, so it is seeded first; fields an item does not touch keep
// start's values.
video_request_record after(const char* text, video_request_record start = earlier)
{
    video_request = start;
    parse_video_options(text);
    return video_request;
}

// A mode item sets only the kind and the number, so height, format and depth keep earlier's
// values.
video_request_record mode(uint32_t n) { return {video_mode, n, 480, 1, 16}; }
video_request_record resolution(uint32_t w, uint32_t h, int32_t format, uint8_t depth)
{
    return {video_resolution, w, h, format, depth};
}
// auto and list set only the kind.
video_request_record kind_only(uint32_t kind) { return {kind, 640, 480, 1, 16}; }

TEST(video_options, items)
{
    struct {
        const char* text;
        video_request_record want;
    } const cases[] = {
        {"", earlier},
        {"mode=", mode(0)},
        {"mode=,", mode(0)},
        {"mode=2", mode(2)},
        {"mode=0x10", mode(16)},
        {"mode=0X10", mode(16)},
        {"mode=010", mode(8)},
        {"mode=3x", earlier},
        {"mode=4294967298", mode(2)},  // low 32 bits
        {"1024x768", resolution(1024, 768, -1, 0)},
        {"1024x768-rgb", resolution(1024, 768, 0, 0)},
        {"1024x768-bgr", resolution(1024, 768, 1, 0)},
        {"1024x768-24", resolution(1024, 768, -1, 24)},
        {"1024x768-288", resolution(1024, 768, -1, 32)},
        {"010x020-030", resolution(10, 20, -1, 30)},  // decimal, leading zeros and all
        {"9x9-9", resolution(9, 9, -1, 9)},            // the highest digit wherever one must start
        {"0x10x768", earlier},
        {"1024x768-", earlier},
        {"1024x768-rgbx", earlier},
        {"1024x768-RGB", earlier},
        {"1024x", earlier},
        {"x768", earlier},
        {"1024X768", earlier},
        {"1024x768x", earlier},
        {"auto", kind_only(video_auto)},
        {"list", kind_only(video_list)},
        {"autox", earlier},
        {"lists", earlier},
        {"800x600,auto", {video_auto, 800, 600, -1, 0}},
        {"auto,800x600", resolution(800, 600, -1, 0)},
        {",,mode=2", mode(2)},
        {"mode=1,,bogus,list", {video_list, 1, 480, 1, 16}},
        {"list,mode=7x,auto,", kind_only(video_auto)},
        {"1920x1080-bgr,mode=3", {video_mode, 3, 1080, 1, 0}},
    };
    // The cases pin down number handling: 4294967298 is 2^32 + 2 and keeps its low 32 bits, 2.
    // Depth 288 is 0x120, whose low eight bits give 32, and mode=010 reads as octal 8. Items apply
    // left to right, so "1920x1080-bgr,mode=3" keeps height 1080, format 1 and depth 0 from the
    // resolution.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(after(c.text), c.want);
    }
}

TEST(video_options, later_options_override_item_by_item)
{
    // The second call keeps the first call's height, format and depth, since "bogus" is skipped
    // and mode=5 changes only the kind and the number.
    video_request = {};
    parse_video_options("1024x768-rgb");
    parse_video_options("bogus,mode=5");
    EXPECT_EQ(video_request, (video_request_record{video_mode, 5, 768, 0, 0}));
}

TEST(video_options, keeps_no_pointer_into_the_text)
{
    video_request = {};
    std::string text = "640x480-bgr";
    parse_video_options(text.data());
    // The text is overwritten after parsing, so the result must not depend on reading it later.
    std::memset(text.data(), 'z', text.size());
    EXPECT_EQ(video_request, resolution(640, 480, 1, 0));
}

TEST(video_options, has_prefix)
{
    // Matching is case-sensitive and needs the whole prefix; an empty prefix matches any string,
    // including an empty one.
    EXPECT_EQ(has_prefix("efifb:auto", "efifb:"), 1);
    EXPECT_EQ(has_prefix("efifb:", "efifb:"), 1);
    EXPECT_EQ(has_prefix("efifb", "efifb:"), 0);
    EXPECT_EQ(has_prefix("anything", ""), 1);
    EXPECT_EQ(has_prefix("", ""), 1);
    EXPECT_EQ(has_prefix("EFIFB:", "efifb:"), 0);
}

}  // namespace
