/*
 * Picks a graphics output and one of its modes for the framebuffer record.
 * configure_graphics_output loads the protocol's handles into a pool buffer.
 * choose_graphics_output prefers an output that is also a console output device. choose_mode
 * follows video_request: a mode number, a resolution, the largest mode, or a listing. SetMode is
 * called only when the choice differs, and fill_framebuffer_record then describes the current
 * mode. Each look at another mode goes through query_mode, and every failure to choose falls back
 * to the current mode with a logged message.
 */
#include "graphics_output.hpp"

#include "console.hpp"
#include "firmware_access.hpp"
#include "video_options.hpp"

namespace {

// Ten seconds, counted in the microseconds that Stall takes.
constexpr uint32_t key_wait_microseconds = 10000000;

// What the choice of a mode needs of one mode, copied out of its Info.
struct mode_facts {
    uint32_t width;
    uint32_t height;
    uint32_t pixel_format;
    uint8_t depth;
};

// Formats 0 to PixelBitMask (RGB, BGR and bit mask) have a linear framebuffer. PixelBltOnly and
// any value above it are rejected.
bool usable(uint32_t pixel_format) { return pixel_format <= PixelBitMask; }

mode_facts facts_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info)
{
    const EFI_PIXEL_BITMASK& m = info.PixelInformation;
    return {info.HorizontalResolution, info.VerticalResolution, info.PixelFormat,
            pixel_depth_from_masks(info.PixelFormat, m.RedMask, m.GreenMask, m.BlueMask, m.ReservedMask)};
}

// QueryMode for one mode. The Info goes back to the pool as soon as its
// values are copied out, before anything looks at them.
bool query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t mode, mode_facts* facts)
{
    UINTN info_size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
    // A failed query or a null Info makes the caller skip the mode.
    if (efi_is_error(gop->QueryMode(gop, mode, &info_size, &info)) || info == nullptr)
        return false;
    *facts = facts_of(*info);
    (void)boot_services()->FreePool(info);
    return true;
}

// A graphics output whose current mode can be described: a mode record with
// modes and the current one's Info, in a format with a framebuffer.
bool has_usable_current_mode(const EFI_GRAPHICS_OUTPUT_PROTOCOL* gop)
{
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode = gop->Mode;
    return mode != nullptr && mode->MaxMode != 0 && mode->Info != nullptr && usable(mode->Info->PixelFormat);
}

// The first usable graphics output whose handle is a console output device,
// else the first usable one; null without any.
EFI_GRAPHICS_OUTPUT_PROTOCOL* choose_graphics_output(const EFI_GUID* protocol, EFI_HANDLE* handles, UINTN count)
{
    EFI_GRAPHICS_OUTPUT_PROTOCOL* first = nullptr;
    for (UINTN i = 0; i < count; ++i) {
        void* interface = nullptr;
        if (efi_is_error(boot_services()->HandleProtocol(handles[i], protocol, &interface)) || interface == nullptr)
            continue;
        auto* gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(interface);
        if (!has_usable_current_mode(gop))
            continue;
        void* console_out = nullptr;
        // The first usable handle that also carries the console output device protocol is taken at
        // once. Otherwise the first usable one is kept as the fallback.
        if (!efi_is_error(boot_services()->HandleProtocol(handles[i], &console_out_device_guid, &console_out)))
            return gop;
        if (first == nullptr)
            first = gop;
    }
    return first;
}

uint32_t choose_numbered_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t wanted)
{
    const uint32_t current = gop->Mode->Mode;
    if (wanted == current)
        return current;
    // Mode numbers run from 0 to MaxMode - 1. Every rejection returns current, so no SetMode
    // follows.
    if (wanted >= gop->Mode->MaxMode) {
        stub_log(LOG_ERROR "ERROR: Requested mode is invalid\n");
        return current;
    }
    mode_facts facts;
    if (!query_mode(gop, wanted, &facts)) {
        stub_log(LOG_ERROR "ERROR: Couldn't get mode information\n");
        return current;
    }
    if (!usable(facts.pixel_format)) {
        stub_log(LOG_ERROR "ERROR: Invalid PixelFormat\n");
        return current;
    }
    return wanted;
}

bool matches_request(const mode_facts& facts)
{
    // The width is kept in mode_or_width. A negative pixel_format or a zero depth in the request
    // matches any mode.
    return facts.width == video_request.mode_or_width && facts.height == video_request.height &&
           (video_request.pixel_format < 0 ||
            static_cast<uint32_t>(video_request.pixel_format) == facts.pixel_format) &&
           (video_request.depth == 0 || video_request.depth == facts.depth);
}

uint32_t choose_resolution_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop)
{
    const uint32_t current = gop->Mode->Mode;
    // The current mode is read from Mode->Info without QueryMode, and it wins when it already
    // matches.
    if (matches_request(facts_of(*gop->Mode->Info)))
        return current;
    for (uint32_t m = 0; m < gop->Mode->MaxMode; ++m) {
        mode_facts facts;
        if (m == current || !query_mode(gop, m, &facts) || !usable(facts.pixel_format))
            continue;
        if (matches_request(facts))
            return m;
    }
    stub_log(LOG_ERROR "ERROR: Couldn't find requested mode\n");
    return current;
}

// The largest area, then the deepest pixels; the current mode wins ties.
uint32_t choose_largest_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop)
{
    const uint32_t current = gop->Mode->Mode;
    const mode_facts current_facts = facts_of(*gop->Mode->Info);
    uint32_t best = current;
    // Area is width times height, so 1920x1080 beats 1600x1200 (2073600 against 1920000). Equal
    // areas go to the greater depth.
    uint32_t best_area = current_facts.width * current_facts.height;
    uint8_t best_depth = current_facts.depth;
    for (uint32_t m = 0; m < gop->Mode->MaxMode; ++m) {
        mode_facts facts;
        if (m == current || !query_mode(gop, m, &facts) || !usable(facts.pixel_format))
            continue;
        const uint32_t area = facts.width * facts.height;
        if (area > best_area || (area == best_area && facts.depth > best_depth)) {
            best = m;
            best_area = area;
            best_depth = facts.depth;
        }
    }
    return best;
}

// The name of a pixel format in the listing, from rows of text rather than
// pointers, which the image could not use before its fix-up.
const char* format_name(uint32_t pixel_format)
{
    // Index 2 is PixelBitMask, which shows its depth instead of a name. Index 4 covers any format
    // above 3.
    static constexpr char names[5][4] = {"rgb", "bgr", "", "blt", "xxx"};
    return names[pixel_format < 4 ? pixel_format : 4];
}

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop)
{
    const uint32_t current = gop->Mode->Mode;
    const uint32_t max = gop->Mode->MaxMode;
    // MaxMode is non-zero for any output that choose_graphics_output returns, so max - 1 does not
    // wrap.
    stub_log("Available graphics modes are 0-%u\n", max - 1);
    console_write_utf8("  * = current mode\n  - = unusable mode\n");
    for (uint32_t m = 0; m < max; ++m) {
        mode_facts facts;
        if (!query_mode(gop, m, &facts))
            continue;
        // %.0hhu prints nothing for 0, so only bit-mask modes show a depth: 1024x768-24 against
        // 1024x768-rgb.
        const unsigned depth = facts.pixel_format == PixelBitMask ? facts.depth : 0;
        stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", m, m == current ? '*' : ' ',
                 usable(facts.pixel_format) ? ' ' : '-', facts.width, facts.height,
                 format_name(facts.pixel_format), depth);
    }
    console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    EFI_INPUT_KEY key;
    const EFI_STATUS status = wait_for_keypress(key_wait_microseconds, &key);
    // A timeout counts as a normal end. Any other failure falls back to a plain ten-second stall.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        stub_log(LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
        (void)boot_services()->Stall(key_wait_microseconds);
    }
}

uint32_t choose_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop)
{
    switch (video_request.kind) {
    case video_mode:
        return choose_numbered_mode(gop, video_request.mode_or_width);
    case video_resolution:
        return choose_resolution_mode(gop);
    case video_auto:
        return choose_largest_mode(gop);
    case video_list:
        list_modes(gop);
        return gop->Mode->Mode;
    default:
        return gop->Mode->Mode;
    }
}

}  // namespace

EFI_STATUS configure_graphics_output(framebuffer_record* record, const EFI_GUID* protocol, UINTN buffer_size)
{
    void* buffer = nullptr;
    EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, buffer_size, &buffer);
    if (efi_is_error(status))
        return status;
    auto* handles = static_cast<EFI_HANDLE*>(buffer);
    // LocateHandle rewrites buffer_size to the bytes it filled, and that gives the handle count
    // below.
    status = boot_services()->LocateHandle(ByProtocol, protocol, nullptr, &buffer_size, handles);
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
    if (!efi_is_error(status)) {
        gop = choose_graphics_output(protocol, handles, buffer_size / sizeof(EFI_HANDLE));
        // Handles with no usable output give EFI_NOT_FOUND. A LocateHandle failure keeps its own
        // status.
        status = EFI_NOT_FOUND;
    }
    if (gop != nullptr) {
        const uint32_t chosen = choose_mode(gop);
        // SetMode runs only when the choice differs. If it fails, the failure is logged and the
        // record describes whatever mode is current.
        if (chosen != gop->Mode->Mode && efi_is_error(gop->SetMode(gop, chosen)))
            stub_log(LOG_ERROR "ERROR: Failed to set requested mode\n");
        status = fill_framebuffer_record(record, gop->Mode) ? EFI_SUCCESS : EFI_UNSUPPORTED;
    }
    (void)boot_services()->FreePool(handles);
    // By here the handle buffer has been freed on every path past its allocation.
    return status;
}
