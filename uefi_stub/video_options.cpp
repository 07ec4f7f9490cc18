/*
 * Reads comma-separated items from a text into the shared video_request record.
 * parse_video_options tries, at each item, the mode form, then the resolution form, then the words
 * "auto" and "list". Each of these returns where the next item starts, or null when the item does
 * not match or does not end at a comma or NUL. When all of them fail, skip_item steps past the
 * item so the loop still moves on.
 */
#include "video_options.hpp"

#include <string.h>

#include "command_line_options.hpp"

// Zero-initialised, so kind starts as video_none until an item is accepted.
video_request_record video_request = {};

int has_prefix(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Where the next item starts when an item ends at p: past its ",", or at the
// NUL. Null when the item goes on, which makes it malformed.
const char* after_item(const char* p)
{
    if (*p == '\0')
        return p;
    return *p == ',' ? p + 1 : nullptr;
}

const char* mode_item(const char* p)
{
    if (!has_prefix(p, "mode="))
        return nullptr;
    const char* end = p;
    const uint64_t mode = parse_unsigned_number(p + 5, &end, 0);
    const char* next = after_item(end);
    if (next == nullptr)
        return nullptr;
    // Fields are written only once the item is known to end cleanly, so a malformed item leaves
    // video_request unchanged.
    video_request.kind = video_mode;
    video_request.mode_or_width = static_cast<uint32_t>(mode);
    return next;
}

const char* resolution_item(const char* p)
{
    if (!is_ascii_digit(*p))
        return nullptr;
    const char* q = p;
    const uint64_t width = parse_unsigned_number(p, &q, 10);
    // Example: "1024x768-rgb" gives width 1024, height 768, pixel_format 0 and depth 0, while
    // "1024x768-32" gives depth 32 and pixel_format -1.
    if (q[0] != 'x' || !is_ascii_digit(q[1]))
        return nullptr;
    const uint64_t height = parse_unsigned_number(q + 1, &q, 10);
    int32_t pixel_format = -1;
    uint8_t depth = 0;
    if (*q == '-') {
        ++q;
        if (has_prefix(q, "rgb")) {
            pixel_format = 0;
            q += 3;
        } else if (has_prefix(q, "bgr")) {
            pixel_format = 1;
            q += 3;
        } else if (is_ascii_digit(*q)) {
            depth = static_cast<uint8_t>(parse_unsigned_number(q, &q, 10));
        } else {
            return nullptr;
        }
    }
    const char* next = after_item(q);
    if (next == nullptr)
        return nullptr;
    video_request.kind = video_resolution;
    video_request.mode_or_width = static_cast<uint32_t>(width);
    video_request.height = static_cast<uint32_t>(height);
    video_request.pixel_format = pixel_format;
    video_request.depth = depth;
    return next;
}

const char* word_item(const char* p, const char* word, video_kind kind)
{
    if (!has_prefix(p, word))
        return nullptr;
    const char* next = after_item(p + strlen(word));
    // A word followed by more text, such as "autox", sets nothing and returns null.
    if (next != nullptr)
        video_request.kind = kind;
    return next;
}

const char* skip_item(const char* p)
{
    while (*p != '\0' && *p != ',')
        ++p;
    return *p == ',' ? p + 1 : p;
}

}  // namespace

void parse_video_options(const char* text)
{
    const char* p = text;
    while (*p != '\0') {
        const char* next = mode_item(p);
        if (next == nullptr)
            next = resolution_item(p);
        if (next == nullptr)
            next = word_item(p, "auto", video_auto);
        if (next == nullptr)
            next = word_item(p, "list", video_list);
        // Each accepted item overwrites kind, so "auto,list" ends as video_list, and fields the
        // last item does not set keep their earlier values.
        p = next != nullptr ? next : skip_item(p);
    }
}
