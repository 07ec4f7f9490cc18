// The screen description: the record's bytes for each pixel format, the bit
// scans of colour masks, and the table's installation and removal.
#include <array>
#include <cstring>

#include "firmware_test.hpp"
#include "screen_description.hpp"

namespace {

using record_bytes = std::array<uint8_t, 64>;

// The record as the kernel reads it: fields by offset and width.
struct expected_record {
    uint16_t width, height, depth;
    uint32_t base_low, size;
    uint16_t line_length;
    std::array<uint8_t, 8> colours;  // red, green, blue, reserved: width then position
    uint32_t feature_bits;
    uint32_t base_high;

    // Builds the expected 64 bytes with every field little-endian and every byte not named here
    // zero. For example, a width of 800 (0x320) puts 0x20 at 0x12 and 0x03 at 0x13.
    record_bytes bytes() const
    {
        record_bytes b{};
        auto put = [&](size_t offset, uint64_t value, size_t width) {
            for (size_t i = 0; i < width; ++i)
                b[offset + i] = uint8_t(value >> 8 * i);
        };
        // The byte at 0x0f is 0x70 in every expected record.
        put(0x0f, 0x70, 1);
        put(0x12, width, 2);
        put(0x14, height, 2);
        put(0x16, depth, 2);
        put(0x18, base_low, 4);
        put(0x1c, size, 4);
        put(0x24, line_length, 2);
        for (size_t i = 0; i < 8; ++i)
            b[0x26 + i] = colours[i];
        // The 16-bit value at 0x32 is 1 in every expected record.
        put(0x32, 1, 2);
        // In the cases, 1 marks a frame buffer below 4 GiB and 3 one at or above it, with
        // base_high non-zero.
        put(0x36, feature_bits, 4);
        put(0x3a, base_high, 4);
        return b;
    }
};

struct mode_case {
    const char* name;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    uint64_t frame_buffer;
    expected_record want;
};

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info(uint32_t w, uint32_t h, EFI_GRAPHICS_PIXEL_FORMAT f, EFI_PIXEL_BITMASK m,
                                          uint32_t ppsl)
{
    return {0, w, h, f, m, ppsl};
}

// Runs fill_framebuffer_record on a copy of the mode information and returns the 64 bytes it left.
// Bytes it did not write stay zero.
record_bytes filled(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& i, uint64_t frame_buffer, bool* ok = nullptr)
{
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION copy = i;
    // The mode's FrameBufferSize is 0, so the record's size can only come from the line length and
    // height.
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{1, 0, &copy, sizeof copy, frame_buffer, 0};
    // The storage is 8-aligned and 3 bytes longer, so the record at +3 is misaligned and still
    // fits.
    alignas(8) uint8_t storage[64 + 3] = {};
    // At an odd address: every field is written without assuming alignment.
    auto* record = reinterpret_cast<framebuffer_record*>(storage + 3);
    const bool result = fill_framebuffer_record(record, &mode);
    if (ok)
        *ok = result;
    record_bytes b;
    std::memcpy(b.data(), record, 64);
    return b;
}

TEST(screen_description, record_for_each_pixel_format)
{
    // Line length is bytes per pixel times pixels per scan line: 800 pixels at 32 bits give 3200
    // bytes, and the size is 3200 × 600. The colours read width then position. For rgb, red is 8
    // at 0, green 8 at 8, blue 8 at 16 and reserved 8 at 24.
    const mode_case cases[] = {
        {"rgb", info(800, 600, PixelRedGreenBlueReserved8BitPerColor, {}, 800), 0x10000000,
         {800, 600, 32, 0x10000000, 3200 * 600, 3200, {8, 0, 8, 8, 8, 16, 8, 24}, 1, 0}},
        {"bgr", info(1024, 768, PixelBlueGreenRedReserved8BitPerColor, {}, 1024), 0x7F000000,
         {1024, 768, 32, 0x7F000000, 4096 * 768, 4096, {8, 16, 8, 8, 8, 0, 8, 24}, 1, 0}},
        {"565", info(640, 480, PixelBitMask, {0xF800, 0x07E0, 0x001F, 0}, 640), 0x40000000,
         {640, 480, 16, 0x40000000, 1280 * 480, 1280, {5, 11, 6, 5, 5, 0, 0, 0}, 1, 0}},
        {"bitmask_x888", info(320, 200, PixelBitMask, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, 320), 0x1000,
         {320, 200, 32, 0x1000, 1280 * 200, 1280, {8, 16, 8, 8, 8, 0, 8, 24}, 1, 0}},
        // The sum of the widths, not the span of the masks.
        {"bitmask_with_gaps", info(100, 10, PixelBitMask, {0x00FF00FF, 0, 0, 0}, 100), 0x1000,
         {100, 10, 24, 0x1000, 300 * 10, 300, {24, 0, 0, 0, 0, 0, 0, 0}, 1, 0}},
        {"no_masks", info(100, 10, PixelBitMask, {}, 100), 0x1000, {100, 10, 0, 0x1000, 0, 0, {}, 1, 0}},
        {"wide_scan_line", info(800, 600, PixelBlueGreenRedReserved8BitPerColor, {}, 832), 0x10000000,
         {800, 600, 32, 0x10000000, 3328 * 600, 3328, {8, 16, 8, 8, 8, 0, 8, 24}, 1, 0}},
        {"at_4_gib", info(800, 600, PixelBlueGreenRedReserved8BitPerColor, {}, 800), 0x100000000,
         {800, 600, 32, 0, 3200 * 600, 3200, {8, 16, 8, 8, 8, 0, 8, 24}, 3, 1}},
        {"above_4_gib", info(800, 600, PixelBlueGreenRedReserved8BitPerColor, {}, 800), 0x12345678ABCDE000,
         {800, 600, 32, 0xABCDE000, 3200 * 600, 3200, {8, 16, 8, 8, 8, 0, 8, 24}, 3, 0x12345678}},
        {"just_below_4_gib", info(800, 600, PixelBlueGreenRedReserved8BitPerColor, {}, 800), 0xFFFFF000,
         {800, 600, 32, 0xFFFFF000, 3200 * 600, 3200, {8, 16, 8, 8, 8, 0, 8, 24}, 1, 0}},
        // The size from the height as stored, in 16 bits.
        {"tall", info(64, 0x10010, PixelRedGreenBlueReserved8BitPerColor, {}, 64), 0x1000,
         {64, 0x10, 32, 0x1000, 256 * 0x10, 256, {8, 0, 8, 8, 8, 16, 8, 24}, 1, 0}},
        // The widest line of 32-bit pixels that fits 16 bits.
        {"16383_pixels", info(16383, 4, PixelRedGreenBlueReserved8BitPerColor, {}, 16383), 0x1000,
         {16383, 4, 32, 0x1000, 65532 * 4, 65532, {8, 0, 8, 8, 8, 16, 8, 24}, 1, 0}},
        // 24-bit pixels: a line of 65535 bytes, the most 16 bits hold, and an odd one.
        {"65535_byte_line", info(21845, 2, PixelBitMask, {0xFF0000, 0xFF00, 0xFF, 0}, 21845), 0x1000,
         {21845, 2, 24, 0x1000, 65535 * 2, 65535, {8, 16, 8, 8, 8, 0, 0, 0}, 1, 0}},
    };
    // SCOPED_TRACE puts the case name into any failure message from this iteration.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        EXPECT_EQ(filled(c.info, c.frame_buffer, &ok), c.want.bytes());
        EXPECT_TRUE(ok);
    }
}

TEST(screen_description, a_scan_line_beyond_16_bits_is_not_described)
{
    // The first line needs 16384 × 4 = 65536 bytes. In the second, 0x40000000 × 4 wraps 32 bits to
    // 0, and it must still be refused.
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION too_wide[] = {
        info(16384, 4, PixelRedGreenBlueReserved8BitPerColor, {}, 16384),  // 65536 bytes
        info(800, 600, PixelBlueGreenRedReserved8BitPerColor, {}, 0x40000000),  // the product wraps 32 bits
    };
    for (const auto& i : too_wide) {
        bool ok = true;
        // On refusal the record must stay all zero, not partly filled.
        EXPECT_EQ(filled(i, 0x1000, &ok), record_bytes{});
        EXPECT_FALSE(ok);
    }
}

TEST(screen_description, a_mode_without_information_is_not_described)
{
    // A null Info pointer leaves nothing to describe, so the fill fails and display_kind keeps its
    // zero.
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{1, 0, nullptr, 0, 0x1000, 0};
    framebuffer_record record{};
    EXPECT_FALSE(fill_framebuffer_record(&record, &mode));
    EXPECT_EQ(record.display_kind, 0);
}

// For the three fixed formats, depth is 32 whatever the masks hold. For PixelBitMask, the cases
// expect the span from the lowest to the highest set bit across all four masks: 0x80000000 with 1
// gives 32, and 0x0F00 gives 4.
TEST(screen_description, depth_from_masks)
{
    struct {
        uint32_t format;
        EFI_PIXEL_BITMASK masks;
        uint8_t depth;
    } const cases[] = {
        {PixelRedGreenBlueReserved8BitPerColor, {}, 32},
        {PixelBlueGreenRedReserved8BitPerColor, {1, 2, 3, 4}, 32},
        {PixelBltOnly, {}, 32},
        {PixelBitMask, {0xF800, 0x07E0, 0x001F, 0}, 16},
        {PixelBitMask, {}, 0},
        {PixelBitMask, {0x00FF00FF, 0, 0, 0}, 24},
        {PixelBitMask, {0x3FF00000, 0x000FFC00, 0x000003FF, 0}, 30},
        {PixelBitMask, {0x80000000, 0, 0, 1}, 32},
        {PixelBitMask, {0x0F00, 0, 0, 0}, 4},  // the span only, wherever it starts
    };
    for (const auto& c : cases) {
        const auto& m = c.masks;
        EXPECT_EQ(pixel_depth_from_masks(c.format, m.RedMask, m.GreenMask, m.BlueMask, m.ReservedMask), c.depth)
            << "format " << c.format << " masks " << m.RedMask << " " << m.GreenMask << " " << m.BlueMask << " "
            << m.ReservedMask;
    }
}

// Position is the lowest set bit and width runs to the highest, gaps included: 0x00010100 gives
// position 8, width 9, and 0 gives 0 and 0.
TEST(screen_description, mask_position_and_width)
{
    struct {
        uint32_t mask;
        uint8_t position, width;
    } const cases[] = {
        {0, 0, 0}, {1, 0, 1}, {0x80000000, 31, 1}, {0xFFFFFFFF, 0, 32}, {0xF800, 11, 5},
        {0x07E0, 5, 6}, {0x00FF00FF, 0, 24}, {0x00010100, 8, 9},
    };
    for (const auto& c : cases) {
        // The 0xEE starting values show that a zero mask still has both outputs written.
        uint8_t position = 0xEE, width = 0xEE;
        mask_position_and_width(c.mask, &position, &width);
        // The unary plus prints the uint8_t values as numbers rather than characters.
        EXPECT_EQ(+position, +c.position) << std::hex << c.mask;
        EXPECT_EQ(+width, +c.width) << std::hex << c.mask;
    }
}

class screen_table : public firmware_test {};

// The record must be listed under the screen table's GUID, come from one 64-byte ACIP-reclaim pool
// block that starts zeroed, and be installed without any console output.
TEST_F(screen_table, installs_64_zeroed_bytes_of_reclaim_pool)
{
    framebuffer_record* record = display_info_alloc_stub();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(fw.configuration_table(sim::screen_table_guid), record);
    ASSERT_EQ(fw.live_pool().size(), 1u);
    EXPECT_EQ(fw.live_pool()[0].size, 64u);
    EXPECT_EQ(fw.live_pool()[0].type, EfiACPIReclaimMemory);
    EXPECT_EQ(sim::guid_text(fw.calls_of("InstallConfigurationTable").at(0).guid),
              "E03FC20A-85DC-406E-B90E-4AB502371D95");
    record_bytes bytes;
    std::memcpy(bytes.data(), record, 64);
    EXPECT_EQ(bytes, record_bytes{});
    EXPECT_EQ(fw.console(), u"");

    // Removal takes the table out and frees the pool block.
    remove_framebuffer_table(record);
    EXPECT_EQ(fw.configuration_table(sim::screen_table_guid), nullptr);
    EXPECT_TRUE(fw.live_pool().empty());
}

TEST_F(screen_table, failures_leave_nothing_behind)
{
    // If the allocation fails, no installation is attempted.
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(install_framebuffer_table(), nullptr);
    EXPECT_EQ(fw.count("InstallConfigurationTable"), 0u);

    // If the installation fails, the pool already allocated must be freed and no table left
    // behind.
    fw.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(install_framebuffer_table(), nullptr);
    EXPECT_TRUE(fw.live_pool().empty());
    EXPECT_EQ(fw.configuration_table(sim::screen_table_guid), nullptr);
    EXPECT_EQ(fw.console(), u"");
}

TEST_F(screen_table, removing_no_record_does_nothing)
{
    // A null record makes no firmware calls at all.
    remove_framebuffer_table(nullptr);
    EXPECT_TRUE(fw.calls().empty());
}

TEST_F(screen_table, removal_ignores_failures)
{
    framebuffer_record* record = install_framebuffer_table();
    ASSERT_NE(record, nullptr);
    // Removal goes through InstallConfigurationTable too; when that call fails, the pool is still
    // freed as the last call and nothing is printed.
    fw.fail("InstallConfigurationTable", EFI_DEVICE_ERROR);
    remove_framebuffer_table(record);
    EXPECT_EQ(fw.call_names().back(), "FreePool");
    EXPECT_TRUE(fw.live_pool().empty());
    EXPECT_EQ(fw.console(), u"");
}

}  // namespace
