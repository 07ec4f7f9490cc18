// The graphics mode: chooses and sets a mode of the graphics output and
// describes it in the screen description.
#pragma once

#include "efi_base.hpp"

struct framebuffer_record;

// protocol is the graphics-output GUID; handle_buffer_size the bytes of
// handles that LocateHandle reported with EFI_BUFFER_TOO_SMALL.
[[nodiscard]] EFI_STATUS configure_graphics_output(framebuffer_record* record, const EFI_GUID* protocol,
                                                   UINTN handle_buffer_size);
