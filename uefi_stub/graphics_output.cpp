// Not built yet: the mode is left as it is.
#include "graphics_output.hpp"

EFI_STATUS configure_graphics_output(framebuffer_record*, const EFI_GUID*, UINTN) { return EFI_SUCCESS; }
