// Not built yet: no record is made, so the graphics step is skipped.
#include "screen_description.hpp"

framebuffer_record* install_framebuffer_table() { return nullptr; }

framebuffer_record* display_info_alloc_stub() { return install_framebuffer_table(); }

void remove_framebuffer_table(framebuffer_record*) {}
