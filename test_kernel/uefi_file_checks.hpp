// What the UEFI stub hands over from files: the initial RAM disk, through
// its configuration table, and the device tree's own model.
#pragma once

#include <stdint.h>

#include "report_line.hpp"
#include "uefi_tables.hpp"

// "initrd=none", or the disk's base, size and CRC-32; then the root's
// "model" ("model=none" without one).
void report_loaded_files(line_buffer& b, uint32_t tree, const memory_map& map, uint32_t system_table);
