// The graphics-output protocol: the firmware's linear framebuffer, its modes
// and their pixel layouts.
#pragma once

#include "efi_base.hpp"

// Pixel layouts a mode can have. The two 8-bit formats give the byte order in memory. PixelBitMask
// means PixelInformation holds the layout. PixelBltOnly means the mode has no linear framebuffer
// and can be drawn only through Blt.
enum EFI_GRAPHICS_PIXEL_FORMAT : uint32_t {
    PixelRedGreenBlueReserved8BitPerColor = 0,
    PixelBlueGreenRedReserved8BitPerColor = 1,
    PixelBitMask = 2,
    PixelBltOnly = 3,
    PixelFormatMax = 4,
};

// Each mask marks the bits of one channel within a 32-bit pixel; it is read only when PixelFormat
// is PixelBitMask.
struct EFI_PIXEL_BITMASK {
    uint32_t RedMask;
    uint32_t GreenMask;
    uint32_t BlueMask;
    uint32_t ReservedMask;
};
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16);

// A mode's geometry. Rows may be padded, so a pixel's offset uses PixelsPerScanLine, not
// HorizontalResolution. With 1088 pixels per scan line, pixel (10, 2) of a 4-byte format lies at
// (2 * 1088 + 10) * 4 = 8744 bytes from FrameBufferBase.
struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    uint32_t Version;
    uint32_t HorizontalResolution;
    uint32_t VerticalResolution;
    EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
    EFI_PIXEL_BITMASK PixelInformation;
    uint32_t PixelsPerScanLine;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

// State of the current mode. Valid mode numbers run from 0 to MaxMode - 1, and SetMode replaces
// Info and the framebuffer fields.
struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    uint32_t MaxMode;
    uint32_t Mode;  // the current mode
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;  // of the current mode; belongs to the protocol
    UINTN SizeOfInfo;
    EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};
static_assert(arm_layout(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info), 8));
static_assert(arm_layout(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase), 16));
static_assert(arm_layout(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize), 24));
static_assert(arm_layout(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE), 32));

// One Blt pixel; its byte order, blue first, matches PixelBlueGreenRedReserved8BitPerColor.
struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
    uint8_t Blue;
    uint8_t Green;
    uint8_t Red;
    uint8_t Reserved;
};

// For EfiBltVideoFill, the buffer's first pixel fills the whole destination rectangle. The other
// operations copy rectangles between the Blt buffer and the screen, or within the screen.
enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : uint32_t {
    EfiBltVideoFill = 0,
    EfiBltVideoToBltBuffer = 1,
    EfiBltBufferToVideo = 2,
    EfiBltVideoToVideo = 3,
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    // *info is pool memory that the caller releases with FreePool.
    EFI_STATUS (*QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, uint32_t mode_number, UINTN* size_of_info,
                            EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info);
    EFI_STATUS (*SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, uint32_t mode_number);
    EFI_STATUS (*Blt)(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* buffer,
                      EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN source_x, UINTN source_y,
                      UINTN destination_x, UINTN destination_y, UINTN width, UINTN height, UINTN delta);
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};
static_assert(arm_layout(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode), 12));
static_assert(arm_layout(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL), 16));

template <>
inline constexpr EFI_GUID protocol_guid<EFI_GRAPHICS_OUTPUT_PROTOCOL> = {
    0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};

// Installed by the firmware on the handles of its console output devices.
constexpr EFI_GUID console_out_device_guid = {
    0xD3B36F2C, 0xD551, 0x11D4, {0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
