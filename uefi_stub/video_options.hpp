// The graphics mode the command line asks for: the items of a "video" option
// whose value starts with "efifb:", read into video_request for the
// graphics step of the boot.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum video_kind : uint32_t {
    video_none = 0,
    video_mode = 1,        // mode_or_width is a mode number
    video_resolution = 2,  // mode_or_width x height, with pixel_format and depth
    video_auto = 3,        // the largest usable mode
    video_list = 4,        // list the modes and wait for a key
};

// Each accepted item sets kind and only the fields of its own form.
struct video_request_record {
    uint32_t kind;
    uint32_t mode_or_width;
    uint32_t height;
    int32_t pixel_format;  // -1 any, 0 red-green-blue, 1 blue-green-red
    uint8_t depth;         // bits per pixel; 0 any
};
static_assert(sizeof(video_request_record) == 20);
static_assert(offsetof(video_request_record, pixel_format) == 12);
static_assert(offsetof(video_request_record, depth) == 16);

extern video_request_record video_request;

// 1 when text begins with all of prefix, else 0.
[[nodiscard]] int has_prefix(const char* text, const char* prefix);

// Reads the comma-separated items after "efifb:" ("mode=N", "WxH[-rgb|-bgr|-D]",
// "auto", "list"); malformed items are skipped. Keeps no pointer into text.
void parse_video_options(const char* text);
