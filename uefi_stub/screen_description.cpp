/*
 * Describes the firmware's linear framebuffer to the kernel. A zeroed record is allocated and
 * installed as a configuration table, then filled from the current graphics mode, or withdrawn and
 * freed. Channel layouts come from fixed values for the two 8-bit formats, and from the bit masks
 * otherwise.
 */
#include "screen_description.hpp"

#include <string.h>

#include "firmware_access.hpp"

namespace {

// Bit scans of a value that is not 0, as loops: the oldest CPUs the image
// is built for have no count-leading-zeros instruction, and there is no
// library to call instead.
uint32_t lowest_set_bit(uint32_t value)
{
    // Counts trailing zero bits. mask_position_and_width and pixel_depth_from_masks test for 0
    // before calling, because this loop only ends at a set bit.
    uint32_t bit = 0;
    while ((value & 1) == 0) {
        value >>= 1;
        ++bit;
    }
    return bit;
}

uint32_t highest_set_bit(uint32_t value)
{
    // Shifts until nothing is left, so 0x07E0 gives 10 and 1 gives 0.
    uint32_t bit = 0;
    while (value >>= 1)
        ++bit;
    return bit;
}

struct colour_layout {
    uint8_t red_width, red_position;
    uint8_t green_width, green_position;
    uint8_t blue_width, blue_position;
    uint8_t reserved_width, reserved_position;
};

colour_layout layout_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info)
{
    switch (info.PixelFormat) {
    case PixelRedGreenBlueReserved8BitPerColor:
        return {8, 0, 8, 8, 8, 16, 8, 24};
    case PixelBlueGreenRedReserved8BitPerColor:
        return {8, 16, 8, 8, 8, 0, 8, 24};
    default: {
        const EFI_PIXEL_BITMASK& masks = info.PixelInformation;
        colour_layout layout;
        mask_position_and_width(masks.RedMask, &layout.red_position, &layout.red_width);
        mask_position_and_width(masks.GreenMask, &layout.green_position, &layout.green_width);
        mask_position_and_width(masks.BlueMask, &layout.blue_position, &layout.blue_width);
        mask_position_and_width(masks.ReservedMask, &layout.reserved_position, &layout.reserved_width);
        return layout;
    }
    }
}

}  // namespace

framebuffer_record* install_framebuffer_table()
{
    void* pool = nullptr;
    if (efi_is_error(boot_services()->AllocatePool(EfiACPIReclaimMemory, sizeof(framebuffer_record), &pool)))
        return nullptr;
    auto* record = static_cast<framebuffer_record*>(pool);
    // Zeroing is required: unnamed bytes must stay 0, and fill_framebuffer_record ORs flags into
    // feature_bits.
    memset(record, 0, sizeof *record);
    if (efi_is_error(install_table(record))) {
        (void)boot_services()->FreePool(record);
        return nullptr;
    }
    return record;
}

framebuffer_record* display_info_alloc_stub() { return install_framebuffer_table(); }

void remove_framebuffer_table(framebuffer_record* record)
{
    if (record == nullptr)
        return;
    (void)install_table<framebuffer_record>(nullptr);
    (void)boot_services()->FreePool(record);
}

bool fill_framebuffer_record(framebuffer_record* record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode)
{
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = mode->Info;
    if (info == nullptr)
        return false;
    const colour_layout layout = layout_of(*info);
    // 32 bits for the fixed formats; for PixelBitMask, the sum of the four channel widths, e.g.
    // 5+6+5+0 = 16 for RGB565 masks.
    uint32_t depth = 32;
    if (info->PixelFormat == PixelBitMask)
        depth = uint32_t{layout.red_width} + layout.green_width + layout.blue_width + layout.reserved_width;
    // Bits per scan line divided by 8: 1920 pixels at 32 bits give 7680 bytes, while 16384 pixels
    // give 65536 and are rejected.
    const uint64_t line_length = (uint64_t{info->PixelsPerScanLine} * depth) >> 3;
    if (line_length > 0xffff)
        return false;

    // Writing starts only after every check has passed, so a rejected mode leaves the record
    // untouched.
    record->display_kind = display_kind_uefi_framebuffer;
    record->fb_width = static_cast<uint16_t>(info->HorizontalResolution);
    record->fb_height = static_cast<uint16_t>(info->VerticalResolution);
    record->fb_base_low = static_cast<uint32_t>(mode->FrameBufferBase);
    record->fb_base_high = static_cast<uint32_t>(mode->FrameBufferBase >> 32);
    record->fixed_one = 1;
    if (record->fb_base_high != 0)
        record->feature_bits |= feature_base_above_4g;
    record->red_width = layout.red_width;
    record->red_position = layout.red_position;
    record->green_width = layout.green_width;
    record->green_position = layout.green_position;
    record->blue_width = layout.blue_width;
    record->blue_position = layout.blue_position;
    record->reserved_width = layout.reserved_width;
    record->reserved_position = layout.reserved_position;
    record->fb_depth = static_cast<uint16_t>(depth);
    record->fb_line_length = static_cast<uint16_t>(line_length);
    // Computed from the stored 16-bit line length: 7680 bytes times 1080 lines give 8294400.
    record->fb_size = uint32_t{record->fb_line_length} * record->fb_height;
    record->feature_bits |= feature_always;
    return true;
}

uint8_t pixel_depth_from_masks(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask, uint32_t blue_mask,
                               uint32_t reserved_mask)
{
    if (pixel_format != PixelBitMask)
        return 32;
    const uint32_t all = red_mask | green_mask | blue_mask | reserved_mask;
    if (all == 0)
        return 0;
    // The span from the lowest to the highest set bit of all the masks together, gaps included:
    // 0xF800|0x07E0|0x001F is 0xFFFF, giving 15 + 1 - 0 = 16.
    return static_cast<uint8_t>(highest_set_bit(all) + 1 - lowest_set_bit(all));
}

void mask_position_and_width(uint32_t mask, uint8_t* position, uint8_t* width)
{
    // A zero mask gets position and width 0 before the bit scans, which need a set bit to stop;
    // 0x07E0 gives position 5 and width 6.
    if (mask == 0) {
        *position = 0;
        *width = 0;
        return;
    }
    *position = static_cast<uint8_t>(lowest_set_bit(mask));
    *width = static_cast<uint8_t>(highest_set_bit(mask) + 1 - lowest_set_bit(mask));
}
