// The screen description for the kernel: one 64-byte record that says where
// the firmware's linear framebuffer lies and how its pixels are laid out,
// published as a configuration table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.hpp"

// Packed and little-endian; the offsets are the format the kernel reads, and
// every byte not named here stays 0.
struct framebuffer_record {
    uint8_t zero_00[0x0f];
    uint8_t display_kind;
    uint8_t zero_10[2];
    uint16_t fb_width;
    uint16_t fb_height;
    uint16_t fb_depth;  // bits per pixel
    uint32_t fb_base_low;
    uint32_t fb_size;  // fb_line_length x fb_height
    uint8_t zero_20[4];
    uint16_t fb_line_length;  // bytes per scan line
    uint8_t red_width;
    uint8_t red_position;
    uint8_t green_width;
    uint8_t green_position;
    uint8_t blue_width;
    uint8_t blue_position;
    uint8_t reserved_width;
    uint8_t reserved_position;
    uint8_t zero_2e[4];
    uint16_t fixed_one;
    uint8_t zero_34[2];
    uint32_t feature_bits;
    uint32_t fb_base_high;
    uint8_t zero_3e[2];
} __attribute__((packed));
static_assert(sizeof(framebuffer_record) == 64);
static_assert(offsetof(framebuffer_record, display_kind) == 0x0f);
static_assert(offsetof(framebuffer_record, fb_width) == 0x12);
static_assert(offsetof(framebuffer_record, fb_depth) == 0x16);
static_assert(offsetof(framebuffer_record, fb_base_low) == 0x18);
static_assert(offsetof(framebuffer_record, fb_size) == 0x1c);
static_assert(offsetof(framebuffer_record, fb_line_length) == 0x24);
static_assert(offsetof(framebuffer_record, red_width) == 0x26);
static_assert(offsetof(framebuffer_record, reserved_position) == 0x2d);
static_assert(offsetof(framebuffer_record, fixed_one) == 0x32);
static_assert(offsetof(framebuffer_record, feature_bits) == 0x36);
static_assert(offsetof(framebuffer_record, fb_base_high) == 0x3a);

template <>
inline constexpr EFI_GUID table_guid<framebuffer_record> = {
    0xE03FC20A, 0x85DC, 0x406E, {0xB9, 0x0E, 0x4A, 0xB5, 0x02, 0x37, 0x1D, 0x95}};

constexpr uint8_t display_kind_uefi_framebuffer = 0x70;
constexpr uint32_t feature_always = 0x1;
constexpr uint32_t feature_base_above_4g = 0x2;

// 64 zeroed bytes of EfiACPIReclaimMemory pool, installed under the record's
// GUID; null when the pool or the installation failed (nothing is then held).
[[nodiscard]] framebuffer_record* install_framebuffer_table();
// The entry through which the main sequence creates the record.
[[nodiscard]] framebuffer_record* display_info_alloc_stub();

// Removes the table and releases the record; nothing for a null record.
void remove_framebuffer_table(framebuffer_record* record);

// Describes the current mode of mode in the zeroed record. False, with the
// record untouched, when the mode has no information or its scan line does
// not fit the record's 16 bits: the kernel must not get a framebuffer
// described with a line length and size of 0.
[[nodiscard]] bool fill_framebuffer_record(framebuffer_record* record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode);

// Bits per pixel: 32 for every format but PixelBitMask; for that, the span
// from the lowest to the highest bit set in any mask (0 for no bits).
[[nodiscard]] uint8_t pixel_depth_from_masks(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask,
                                             uint32_t blue_mask, uint32_t reserved_mask);

// The lowest set bit of mask and the span up to its highest; both 0 for 0.
void mask_position_and_width(uint32_t mask, uint8_t* position, uint8_t* width);
