/*
 * Simulates a graphics output device. The constructor builds the protocol, its mode record and one
 * information record for the current mode, then installs the protocol on a new handle. The
 * function slots are lambdas that find this object again from the protocol pointer. switch_to
 * rewrites that information record and the frame buffer size, both at construction and on each
 * successful SetMode. QueryMode instead copies a mode's information into fresh caller-owned pool,
 * so its answer never aliases the current-mode record. Each service first lets the firmware's
 * enter inject a status and returns through finish.
 */
#include "sim_graphics_output.hpp"

#include <cstring>

#include "sim_internal.hpp"

namespace sim {

graphics_output::graphics_output(firmware& fw, std::vector<gop_mode> mode_list, uint32_t current, bool console_out,
                                 uint64_t frame_buffer)
    : modes(std::move(mode_list)), fw(fw) {
    protocol = new_protocol<graphics_output, EFI_GRAPHICS_OUTPUT_PROTOCOL>(fw, this);
    mode = fw.create<EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE>();
    current_info = fw.create<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION>();
    mode->MaxMode = static_cast<uint32_t>(modes.size());
    mode->Info = current_info;
    mode->SizeOfInfo = sizeof *current_info;
    mode->FrameBufferBase = frame_buffer;
    protocol->Mode = mode;
    // This must come after mode and current_info are set, since switch_to writes through both.
    switch_to(current);

    protocol->QueryMode = [](EFI_GRAPHICS_OUTPUT_PROTOCOL* self, uint32_t number, UINTN* size,
                             EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
        auto& gop = device_of<graphics_output>(self);
        if (auto injected = gop.fw.enter({"GOP.QueryMode", {number}})) return *injected;
        // The checks follow enter, so a call with bad arguments is still logged and can still be
        // failed by a rule; with three modes, number 3 is already rejected.
        if (!size || !info || number >= gop.modes.size()) return gop.fw.finish(EFI_INVALID_PARAMETER);
        auto* out = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(services::caller_pool(gop.fw, sizeof **info));
        *out = information(gop.modes[number]);
        *info = out;
        *size = sizeof *out;
        return gop.fw.finish(EFI_SUCCESS);
    };
    protocol->SetMode = [](EFI_GRAPHICS_OUTPUT_PROTOCOL* self, uint32_t number) {
        auto& gop = device_of<graphics_output>(self);
        if (auto injected = gop.fw.enter({"GOP.SetMode", {number}})) return *injected;
        // Unlike QueryMode, an out-of-range number here answers EFI_UNSUPPORTED and leaves the
        // current mode untouched.
        if (number >= gop.modes.size()) return gop.fw.finish(EFI_UNSUPPORTED);
        gop.switch_to(number);
        return gop.fw.finish(EFI_SUCCESS);
    };
    // Blt draws nothing: it is logged with no arguments and succeeds unless a rule fails it.
    protocol->Blt = [](EFI_GRAPHICS_OUTPUT_PROTOCOL* self, EFI_GRAPHICS_OUTPUT_BLT_PIXEL*,
                       EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN) {
        auto& gop = device_of<graphics_output>(self);
        if (auto injected = gop.fw.enter({"GOP.Blt", {}})) return *injected;
        return gop.fw.finish(EFI_SUCCESS);
    };

    handle = fw.new_handle();
    fw.install(handle, protocol);
    // The console-out-device GUID gets an 8-byte block of firmware memory as its interface.
    if (console_out) fw.install_protocol(handle, con_out_device_guid, fw.firmware_memory(8));
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION graphics_output::information(const gop_mode& m) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    info.HorizontalResolution = m.width;
    info.VerticalResolution = m.height;
    info.PixelFormat = m.format;
    info.PixelInformation = m.masks;
    // A mode of width 800 with pixels_per_line 0 reports 800 pixels per scan line, while 832 stays
    // 832.
    info.PixelsPerScanLine = m.pixels_per_line ? m.pixels_per_line : m.width;
    return info;
}

void graphics_output::switch_to(uint32_t number) {
    mode->Mode = number;
    if (number >= modes.size()) return;  // a test's broken record: the Info stays as it was
    *current_info = information(modes[number]);
    // Four bytes per pixel whatever the format. Widening to UINTN before multiplying keeps the
    // product out of 32-bit arithmetic: 1024 per line × 768 rows × 4 gives 3145728.
    mode->FrameBufferSize = UINTN{current_info->PixelsPerScanLine} * current_info->VerticalResolution * 4;
}

}  // namespace sim
