// A simulated graphics output: a list of modes, the current one, and a
// handle that may also carry the console-out-device GUID. QueryMode hands out
// pool that the caller owns; SetMode switches the mode record.
//
// Calls are logged as "GOP.QueryMode" and "GOP.SetMode" with the mode number.
#pragma once

#include <vector>

#include "sim_device.hpp"

namespace sim {

struct gop_mode {
    uint32_t width;
    uint32_t height;
    EFI_GRAPHICS_PIXEL_FORMAT format = PixelBlueGreenRedReserved8BitPerColor;
    EFI_PIXEL_BITMASK masks = {};
    uint32_t pixels_per_line = 0;  // 0: the width
};

class graphics_output {
public:
    graphics_output(firmware& fw, std::vector<gop_mode> modes, uint32_t current, bool console_out = false,
                    uint64_t frame_buffer = 0x80000000);
    graphics_output(const graphics_output&) = delete;
    graphics_output& operator=(const graphics_output&) = delete;

    EFI_HANDLE handle;
    EFI_GRAPHICS_OUTPUT_PROTOCOL* protocol;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode;  // the protocol's record; a test may break it
    std::vector<gop_mode> modes;

    uint32_t current() const { return mode->Mode; }

private:
    void switch_to(uint32_t number);
    static EFI_GRAPHICS_OUTPUT_MODE_INFORMATION information(const gop_mode& m);

    firmware& fw;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* current_info;
};

}  // namespace sim
