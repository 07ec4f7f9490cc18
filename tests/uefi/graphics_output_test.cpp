// The graphics step: which graphics output, which mode for each request,
// the listing with its waits, and the screen description that results.
#include <cstring>
#include <memory>

#include "command_line_options.hpp"
#include "console.hpp"
#include "firmware_test.hpp"
#include "graphics_output.hpp"
#include "firmware/sim_graphics_output.hpp"
#include "video_options.hpp"

namespace {

using sim::gop_mode;

constexpr EFI_GRAPHICS_PIXEL_FORMAT rgb = PixelRedGreenBlueReserved8BitPerColor;
constexpr EFI_GRAPHICS_PIXEL_FORMAT bgr = PixelBlueGreenRedReserved8BitPerColor;
// The masks span 16 bits; the depth-16 request picks the mode that uses them.
constexpr EFI_PIXEL_BITMASK rgb565 = {0xF800, 0x07E0, 0x001F, 0};
// Includes a reserved byte above the three colours.
constexpr EFI_PIXEL_BITMASK xrgb8888 = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};

// The modes of the firmware's ramfb device.
const std::vector<gop_mode> ramfb_modes = {{640, 480, bgr}, {800, 600, bgr}, {1024, 768, bgr}};

class graphics : public firmware_test {
protected:
    // Zero until configure_graphics_output fills it; record_untouched checks that failures leave
    // it so.
    framebuffer_record* record = nullptr;

    // console_verbosity and video_request are globals, so each test resets them. The console is
    // cleared after the table is installed, so a test sees only its own output.
    void SetUp() override
    {
        firmware_test::SetUp();
        console_verbosity = default_verbosity;
        video_request = {};
        record = install_framebuffer_table();
        ASSERT_NE(record, nullptr);
        fw.clear_console();
    }
    void TearDown() override
    {
        // Cleared before the base checks for misuse, so no request carries into the next test.
        video_request = {};
        firmware_test::TearDown();
    }

    // As the main sequence calls it: after LocateHandle reported the size.
    EFI_STATUS configure()
    {
        UINTN size = 0;
        const EFI_GUID* guid = &protocol_guid<EFI_GRAPHICS_OUTPUT_PROTOCOL>;
        if (bs().LocateHandle(ByProtocol, guid, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
            return EFI_NOT_FOUND;
        const size_t calls_before = fw.calls().size();
        const EFI_STATUS status = configure_graphics_output(record, guid, size);
        // Whatever happened, only the record is left in the pool: the
        // handle buffer and every mode's information went back.
        EXPECT_EQ(fw.live_pool().size(), 1u);
        // Every path, including the failing ones, makes at least one firmware call.
        EXPECT_GT(fw.calls().size(), calls_before);
        return status;
    }

    bool record_untouched() const
    {
        // A failed step must not write even part of the record.
        uint8_t zero[64] = {};
        return std::memcmp(record, zero, sizeof zero) == 0;
    }

    // The first argument of QueryMode and SetMode is the mode number.
    static std::vector<uint64_t> numbers(const std::vector<sim::call>& calls)
    {
        std::vector<uint64_t> out;
        for (const auto& c : calls)
            out.push_back(c.args.at(0));
        return out;
    }
    std::vector<uint64_t> queried() const { return numbers(fw.calls_of("GOP.QueryMode")); }
    std::vector<uint64_t> set() const { return numbers(fw.calls_of("GOP.SetMode")); }
};

// ---- which graphics output ----

TEST_F(graphics, the_console_out_device_is_preferred_even_when_it_comes_second)
{
    sim::graphics_output first(fw, ramfb_modes, 0, false, 0x10000000);
    sim::graphics_output second(fw, ramfb_modes, 2, true, 0x20000000);
    // The second output is chosen despite its position because it is the console out device. Its
    // current mode 2 (1024 wide) is kept because there is no request.
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(record->fb_base_low, 0x20000000u);
    EXPECT_EQ(record->fb_width, 1024);
}

TEST_F(graphics, without_a_console_out_device_the_first_usable_one_is_taken)
{
    // Its only mode is blt-only, so it is passed over; the next output, with current mode 0 (640
    // wide), is taken.
    sim::graphics_output blt_only(fw, {{800, 600, PixelBltOnly}}, 0, false, 0x30000000);
    sim::graphics_output first(fw, ramfb_modes, 0, false, 0x10000000);
    sim::graphics_output second(fw, ramfb_modes, 1, false, 0x20000000);
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(record->fb_base_low, 0x10000000u);
    EXPECT_EQ(record->fb_width, 640);
}

TEST_F(graphics, a_blt_only_current_mode_is_never_chosen_even_on_the_console)
{
    // The current mode, not any usable mode, decides: mode 1 here is usable, but mode 0 is
    // current.
    sim::graphics_output blt_console(fw, {{800, 600, PixelBltOnly}, {640, 480, bgr}}, 0, true, 0x30000000);
    sim::graphics_output plain(fw, ramfb_modes, 1, false, 0x10000000);
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(record->fb_base_low, 0x10000000u);
}

TEST_F(graphics, outputs_without_modes_or_mode_information_are_passed_over)
{
    sim::graphics_output no_mode(fw, ramfb_modes, 1, true, 0x30000000);
    no_mode.protocol->Mode = nullptr;
    sim::graphics_output no_info(fw, ramfb_modes, 1, true, 0x40000000);
    no_info.mode->Info = nullptr;
    sim::graphics_output no_modes(fw, ramfb_modes, 1, true, 0x50000000);
    no_modes.mode->MaxMode = 0;
    sim::graphics_output usable(fw, ramfb_modes, 1, false, 0x10000000);
    // A listing request makes the step also walk the chosen output's modes; the key queued
    // beforehand ends the wait at once.
    video_request = {video_list, 0, 0, 0, 0};
    fw.press_key({0, u' '});
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(record->fb_base_low, 0x10000000u);
}

TEST_F(graphics, no_usable_output_is_not_found_and_the_record_stays_zero)
{
    sim::graphics_output blt_only(fw, {{800, 600, PixelBltOnly}}, 0, true);
    sim::graphics_output broken(fw, ramfb_modes, 0);
    broken.mode->Info = nullptr;
    // Nothing is printed when there is nothing to configure.
    EXPECT_EQ(configure(), EFI_NOT_FOUND);
    EXPECT_TRUE(record_untouched());
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(graphics, a_failing_protocol_lookup_passes_the_handle_over)
{
    sim::graphics_output first(fw, ramfb_modes, 0, false, 0x10000000);
    sim::graphics_output second(fw, ramfb_modes, 1, false, 0x20000000);
    // Only the first handle's graphics protocol lookup fails.
    fw.fail_when("HandleProtocol", EFI_UNSUPPORTED, [&](const sim::call& c) {
        return c.args.at(0) == uintptr_t(first.handle) && c.guid == sim::guid_of<EFI_GRAPHICS_OUTPUT_PROTOCOL>;
    });
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(record->fb_base_low, 0x20000000u);
}

TEST_F(graphics, pool_and_handle_search_failures_are_returned)
{
    sim::graphics_output gop(fw, ramfb_modes, 1);
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(configure(), EFI_OUT_OF_RESOURCES);
    fw.fail("LocateHandle", EFI_DEVICE_ERROR, 2);  // the sizing call passes, the second fails
    EXPECT_EQ(configure(), EFI_DEVICE_ERROR);
    EXPECT_TRUE(record_untouched());
    // Both failures come before any mode is examined.
    EXPECT_EQ(fw.count("GOP.QueryMode") + fw.count("GOP.SetMode"), 0u);
}

// The graphics output that decides, first or last in the handle buffer.
enum class output_kind { console, plain, blt_only };

// chosen is the index of the output expected to win.
struct handle_order_case {
    const char* name;
    std::vector<output_kind> outputs;
    size_t chosen;
};

// Shows the case name in gtest output instead of raw bytes.
void PrintTo(const handle_order_case& c, std::ostream* out) { *out << c.name; }

class handle_order : public graphics, public testing::WithParamInterface<handle_order_case> {};

TEST_P(handle_order, decides_wherever_it_stands)
{
    std::vector<std::unique_ptr<sim::graphics_output>> outputs;
    for (const output_kind kind : GetParam().outputs) {
        // Each output gets a distinct frame buffer base, so the record's base shows which index
        // was chosen: index 2 gives 0x30000000.
        const uint64_t frame_buffer = 0x10000000 * (outputs.size() + 1);
        if (kind == output_kind::blt_only)
            outputs.push_back(std::make_unique<sim::graphics_output>(fw, std::vector<gop_mode>{{800, 600, PixelBltOnly}},
                                                                     0, false, frame_buffer));
        else
            outputs.push_back(std::make_unique<sim::graphics_output>(fw, ramfb_modes, 1, kind == output_kind::console,
                                                                     frame_buffer));
    }
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(record->fb_base_low, 0x10000000 * (GetParam().chosen + 1));
}

using enum output_kind;
// The last argument turns each case's name into the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    buffers, handle_order,
    testing::Values(handle_order_case{"console_out_device_first", {console, plain, plain}, 0},
                    handle_order_case{"console_out_device_last", {plain, plain, console}, 2},
                    handle_order_case{"only_usable_one_first", {plain, blt_only, blt_only}, 0},
                    handle_order_case{"only_usable_one_last", {blt_only, blt_only, plain}, 2}),
    [](const testing::TestParamInfo<handle_order_case>& info) { return std::string(info.param.name); });

// ---- which mode ----

struct mode_request_case {
    const char* name;
    // The empty request keeps the current mode.
    video_request_record request;
    std::vector<gop_mode> modes;
    uint32_t current;
    uint32_t chosen;
    std::u16string message;  // printed, if any
};

void PrintTo(const mode_request_case& c, std::ostream* out) { *out << c.name; }

class mode_choice : public graphics, public testing::WithParamInterface<mode_request_case> {};

TEST_P(mode_choice, picks_the_mode)
{
    const auto& c = GetParam();
    // A single console output, so only the mode choice varies.
    sim::graphics_output gop(fw, c.modes, c.current, true);
    video_request = c.request;
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(gop.current(), c.chosen);
    // SetMode is called only when the chosen mode differs from the current one.
    EXPECT_EQ(set(), c.chosen == c.current ? std::vector<uint64_t>{} : std::vector<uint64_t>{c.chosen});
    EXPECT_EQ(fw.console(), c.message);
    EXPECT_EQ(record->fb_width, c.modes[c.chosen].width);
    EXPECT_EQ(record->fb_height, c.modes[c.chosen].height);
}

// Modes 0, 2, 3 and 5 share 1024x768 but differ in format; mode 4 is the largest but cannot be
// used.
const std::vector<gop_mode> mixed_modes = {
    {1024, 768, bgr},               // 0
    {800, 600, rgb},                // 1
    {1024, 768, PixelBitMask, rgb565},  // 2
    {1024, 768, rgb},               // 3
    {1280, 1024, PixelBltOnly},     // 4
    {1024, 768, PixelBitMask, xrgb8888},  // 5
};

video_request_record numbered(uint32_t n) { return {video_mode, n, 0, 0, 0}; }
// A format of -1 and a depth of 0 accept any value; in the cases below, format 0 selects the rgb
// mode and 1 the bgr one.
video_request_record resolution(uint32_t w, uint32_t h, int32_t format = -1, uint8_t depth = 0)
{
    return {video_resolution, w, h, format, depth};
}
constexpr video_request_record automatic = {video_auto, 0, 0, 0, 0};

// Some choices traced through mixed_modes with current mode 1. Any format at 1024x768 takes mode
// 0, the first match. Depth 16 takes mode 2, through its rgb565 masks, and depth 24 matches
// nothing. For automatic with current mode 2, mode 0 wins: its area equals mode 2's but its depth
// is greater, and it has a lower number than mode 3.
INSTANTIATE_TEST_SUITE_P(
    requests, mode_choice,
    testing::Values(
        mode_request_case{"none", {}, ramfb_modes, 1, 1, u""},
        mode_request_case{"mode_2", numbered(2), ramfb_modes, 1, 2, u""},
        mode_request_case{"mode_0", numbered(0), ramfb_modes, 1, 0, u""},
        mode_request_case{"mode_past_the_last", numbered(3), ramfb_modes, 1, 1,
                          u"EFI stub: ERROR: Requested mode is invalid\r\n"},
        mode_request_case{"mode_huge", numbered(0xFFFFFFFF), ramfb_modes, 1, 1,
                          u"EFI stub: ERROR: Requested mode is invalid\r\n"},
        mode_request_case{"mode_blt_only", numbered(4), mixed_modes, 1, 1,
                          u"EFI stub: ERROR: Invalid PixelFormat\r\n"},
        mode_request_case{"mode_bitmask", numbered(2), mixed_modes, 1, 2, u""},
        mode_request_case{"resolution_any_format", resolution(1024, 768), mixed_modes, 1, 0, u""},
        mode_request_case{"resolution_rgb", resolution(1024, 768, 0), mixed_modes, 1, 3, u""},
        mode_request_case{"resolution_bgr", resolution(1024, 768, 1), mixed_modes, 1, 0, u""},
        mode_request_case{"resolution_depth_16", resolution(1024, 768, -1, 16), mixed_modes, 1, 2, u""},
        mode_request_case{"resolution_depth_32", resolution(1024, 768, -1, 32), mixed_modes, 1, 0, u""},
        mode_request_case{"resolution_depth_24", resolution(1024, 768, -1, 24), mixed_modes, 1, 1,
                          u"EFI stub: ERROR: Couldn't find requested mode\r\n"},
        // The current mode satisfies it: kept although mode 0 matches too.
        mode_request_case{"resolution_current", resolution(1024, 768), mixed_modes, 3, 3, u""},
        mode_request_case{"resolution_blt_only", resolution(1280, 1024), mixed_modes, 1, 1,
                          u"EFI stub: ERROR: Couldn't find requested mode\r\n"},
        mode_request_case{"resolution_last_mode", resolution(1024, 768), ramfb_modes, 0, 2, u""},
        mode_request_case{"resolution_missing", resolution(1920, 1080), ramfb_modes, 1, 1,
                          u"EFI stub: ERROR: Couldn't find requested mode\r\n"},
        mode_request_case{"auto_largest", automatic, ramfb_modes, 1, 2, u""},
        // Equal area: the greater depth; the blt-only 1280x1024 never counts.
        mode_request_case{"auto_deeper", automatic, mixed_modes, 2, 0, u""},
        mode_request_case{"auto_current_wins_ties", automatic, mixed_modes, 3, 3, u""},
        mode_request_case{"auto_larger_area_beats_depth",
                          automatic,
                          {{800, 600, bgr}, {1024, 768, PixelBitMask, rgb565}},
                          0,
                          1,
                          u""},
        mode_request_case{"auto_lower_number_wins_ties", automatic,
                          {{640, 480, bgr}, {1024, 768, bgr}, {1024, 768, rgb}}, 0, 1, u""}),
    [](const testing::TestParamInfo<mode_request_case>& info) { return std::string(info.param.name); });

TEST_F(graphics, the_current_mode_number_asks_the_firmware_nothing)
{
    // Mode 1 is already current.
    sim::graphics_output gop(fw, ramfb_modes, 1, true);
    video_request = numbered(1);
    EXPECT_EQ(configure(), EFI_SUCCESS);
    // The current mode's description comes without a QueryMode call.
    EXPECT_TRUE(queried().empty());
    EXPECT_TRUE(set().empty());
}

TEST_F(graphics, the_mode_is_judged_by_values_copied_before_its_information_is_released)
{
    // Released pool is overwritten by the firmware: reading the pixel format
    // after the release would see garbage and refuse a good mode.
    sim::graphics_output gop(fw, ramfb_modes, 1, true);
    video_request = numbered(2);
    EXPECT_EQ(configure(), EFI_SUCCESS);
    // Only the requested mode is queried and set.
    EXPECT_EQ(queried(), (std::vector<uint64_t>{2}));
    EXPECT_EQ(set(), (std::vector<uint64_t>{2}));
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(graphics, a_failing_query_of_the_requested_mode_keeps_the_current_one)
{
    sim::graphics_output gop(fw, ramfb_modes, 1, true);
    video_request = numbered(2);
    fw.fail("GOP.QueryMode", EFI_DEVICE_ERROR);
    EXPECT_EQ(configure(), EFI_SUCCESS);
    // With no information on mode 2 there is no change.
    EXPECT_EQ(gop.current(), 1u);
    EXPECT_EQ(fw.console(), u"EFI stub: ERROR: Couldn't get mode information\r\n");
}

TEST_F(graphics, failing_queries_pass_modes_over_in_searches)
{
    sim::graphics_output gop(fw, mixed_modes, 1, true);
    // Only the query of mode 0 fails.
    fw.fail_when("GOP.QueryMode", EFI_DEVICE_ERROR, [](const sim::call& c) { return c.args.at(0) == 0; });
    video_request = resolution(1024, 768);
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(gop.current(), 2u);
    // Mode 0 fails and mode 2 matches. Mode 1 is current and is not queried; it is 800x600, so it
    // does not match.
    EXPECT_EQ(queried(), (std::vector<uint64_t>{0, 2}));

    video_request = automatic;
    // Puts the output back in mode 1 directly, bypassing the step.
    gop.protocol->SetMode(gop.protocol, 1);
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(gop.current(), 3u);  // mode 0 would have won on depth had it answered
}

TEST_F(graphics, a_failing_set_mode_still_describes_the_mode_that_stayed)
{
    sim::graphics_output gop(fw, ramfb_modes, 1, true);
    video_request = numbered(2);
    fw.fail("GOP.SetMode", EFI_DEVICE_ERROR);
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(fw.console(), u"EFI stub: ERROR: Failed to set requested mode\r\n");
    // The record describes mode 1, which stayed current.
    EXPECT_EQ(record->fb_width, 800);
    EXPECT_EQ(record->fb_height, 600);
}

TEST_F(graphics, the_record_describes_the_mode_set)
{
    sim::graphics_output gop(fw, ramfb_modes, 1, true, 0x7E000000);
    video_request = resolution(1024, 768);
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(record->display_kind, 0x70);
    EXPECT_EQ(record->fb_width, 1024);
    EXPECT_EQ(record->fb_height, 768);
    EXPECT_EQ(record->fb_depth, 32);
    // Four bytes per pixel: 1024 times 4 is 4096 bytes per line, and the size is 4096 times 768.
    EXPECT_EQ(record->fb_line_length, 4096);
    EXPECT_EQ(record->fb_size, 4096u * 768);
    EXPECT_EQ(record->fb_base_low, 0x7E000000u);
    // The bgr pixel format puts red at bit 16 and blue at bit 0.
    EXPECT_EQ(record->red_position, 16);
    EXPECT_EQ(record->blue_position, 0);
    EXPECT_EQ(uint32_t{record->feature_bits}, 1u);  // a copy: the field is unaligned
}

TEST_F(graphics, a_mode_whose_scan_line_the_record_cannot_hold_is_not_described)
{
    // 16384 pixels at four bytes make 65536 bytes per line, which the record cannot hold. The step
    // returns EFI_UNSUPPORTED instead of writing a partial record.
    sim::graphics_output gop(fw, {{16384, 16, rgb}}, 0, true);
    EXPECT_EQ(configure(), EFI_UNSUPPORTED);
    EXPECT_TRUE(record_untouched());
}

// ---- the listing ----

class mode_listing : public graphics {
protected:
    // Mode 5 has a pixel format outside the known ones, and mode 6 has bit masks that are all
    // zero.
    const std::vector<gop_mode> modes = {
        {640, 480, bgr}, {800, 600, bgr}, {1024, 768, rgb}, {1024, 768, PixelBitMask, rgb565},
        {1280, 1024, PixelBltOnly}, {320, 200, EFI_GRAPHICS_PIXEL_FORMAT(7)}, {320, 240, PixelBitMask, {}},
    };
    // '*' marks the current mode and '-' the unusable ones: blt-only and unknown formats. The
    // rgb565 mode shows its depth 16, and the all-zero masks show no suffix.
    const std::u16string listing =
        u"Available graphics modes are 0-6\r\n"
        u"  * = current mode\r\n"
        u"  - = unusable mode\r\n"
        u"Mode   0   : Resolution 640x480-bgr\r\n"
        u"Mode   1 * : Resolution 800x600-bgr\r\n"
        u"Mode   2   : Resolution 1024x768-rgb\r\n"
        u"Mode   3   : Resolution 1024x768-16\r\n"
        u"Mode   4  -: Resolution 1280x1024-blt\r\n"
        u"Mode   5  -: Resolution 320x200-xxx\r\n"
        u"Mode   6   : Resolution 320x240-\r\n"
        u"\r\nPress any key to continue (or wait 10 seconds)\r\n";
    static constexpr uint64_t ten_seconds = 100'000'000;  // in units of 100 ns

    void SetUp() override
    {
        graphics::SetUp();
        // Every listing test requests the listing.
        video_request = {video_list, 0, 0, 0, 0};
    }
};

TEST_F(mode_listing, lists_every_mode_and_returns_at_a_key)
{
    sim::graphics_output gop(fw, modes, 1, true);
    fw.press_key({0, u'x'});
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(fw.console(), listing);
    // A key already waiting ends the wait without time passing.
    EXPECT_EQ(fw.now(), 0u);
    EXPECT_TRUE(set().empty());
    // Listing changes nothing: the current 800x600 mode is described.
    EXPECT_EQ(record->fb_width, 800);
}

TEST_F(mode_listing, prints_at_every_verbosity)
{
    sim::graphics_output gop(fw, modes, 1, true);
    // The listing ignores the quiet setting.
    console_verbosity = quiet_verbosity;
    fw.press_key({0, u'x'});
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(fw.console(), listing);
}

TEST_F(mode_listing, waits_ten_seconds_without_a_key)
{
    sim::graphics_output gop(fw, modes, 1, true);
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(fw.console(), listing);
    // The wait is a timer that runs out, not a Stall.
    EXPECT_EQ(fw.now(), ten_seconds);
    EXPECT_EQ(fw.count("Stall"), 0u);
}

TEST_F(mode_listing, a_key_that_cannot_be_read_costs_ten_more_seconds)
{
    sim::graphics_output gop(fw, modes, 1, true);
    fw.press_key({0, u'x'}, ten_seconds / 2);
    fw.fail("ConIn.ReadKeyStroke", EFI_DEVICE_ERROR);
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(fw.console(), listing + u"EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n");
    // The key arrives at five seconds but cannot be read, and ten more seconds follow.
    EXPECT_EQ(fw.now(), ten_seconds / 2 + ten_seconds);
    ASSERT_EQ(fw.count("Stall"), 1u);
    // Stall takes microseconds: 10'000'000 is ten seconds.
    EXPECT_EQ(fw.calls_of("Stall").at(0).args.at(0), 10'000'000u);
}

TEST_F(mode_listing, a_failing_timer_stalls_instead)
{
    sim::graphics_output gop(fw, modes, 1, true);
    // Without a timer event, the ten seconds are spent in a single Stall.
    fw.fail("CreateEvent", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(fw.now(), ten_seconds);
    EXPECT_EQ(fw.count("Stall"), 1u);
}

TEST_F(mode_listing, a_mode_that_cannot_be_queried_has_no_line)
{
    sim::graphics_output gop(fw, ramfb_modes, 1, true);
    fw.fail_when("GOP.QueryMode", EFI_DEVICE_ERROR, [](const sim::call& c) { return c.args.at(0) == 1; });
    fw.press_key({0, u'x'});
    EXPECT_EQ(configure(), EFI_SUCCESS);
    // The header still gives the full range 0-2; only the mode that failed to answer loses its
    // line.
    EXPECT_EQ(fw.console(), u"Available graphics modes are 0-2\r\n"
                            u"  * = current mode\r\n"
                            u"  - = unusable mode\r\n"
                            u"Mode   0   : Resolution 640x480-bgr\r\n"
                            u"Mode   2   : Resolution 1024x768-bgr\r\n"
                            u"\r\nPress any key to continue (or wait 10 seconds)\r\n");
}

}  // namespace
