// The graphics step of the boot: one graphics output among the firmware's
// handles, the mode that video_request asks for (or a listing of all modes),
// and the screen description of the mode that is current afterwards.
#pragma once

#include "efi/efi.hpp"
#include "screen_description.hpp"

// record: the zeroed, installed screen description; protocol: the
// graphics-output GUID; buffer_size: the bytes of handles that LocateHandle
// reported with EFI_BUFFER_TOO_SMALL. EFI_SUCCESS once a usable graphics
// output was found and described (also when the requested mode could not be
// had); EFI_NOT_FOUND without one; EFI_UNSUPPORTED when its mode cannot be
// described; else the status of the pool or of LocateHandle. On every answer
// but EFI_SUCCESS the record is untouched.
[[nodiscard]] EFI_STATUS configure_graphics_output(framebuffer_record* record, const EFI_GUID* protocol,
                                                   UINTN buffer_size);
