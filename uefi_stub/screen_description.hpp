// The screen description handed to the kernel as a configuration table.
#pragma once

#include "efi_base.hpp"

struct framebuffer_record;

// Allocates, zeroes and installs the record; null when either fails.
[[nodiscard]] framebuffer_record* install_framebuffer_table();
// The entry through which the main sequence reaches install_framebuffer_table.
[[nodiscard]] framebuffer_record* display_info_alloc_stub();
// Uninstalls and releases the record; nothing for null.
void remove_framebuffer_table(framebuffer_record* record);
