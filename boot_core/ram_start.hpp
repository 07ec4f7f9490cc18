// The start of RAM from the boot loader's device tree. Runs before the
// pointer fix-up: it uses no global data, only the stack and read-only
// lookups in the tree.
#pragma once

#include <stdint.h>

// Returns the lowest RAM bank start (clipped to "/chosen"'s usable-memory
// range when one is given) rounded up to 2 MiB, or the guess when there is
// no usable tree (none, a boot-tag list, or one that does not hold together:
// device_tree_structure.hpp), no qualifying bank, or no usable range and the
// guess lies inside a bank. The tree's totalsize bytes must be readable.
extern "C" uint32_t ram_start_from_device_tree(uint32_t guess, const void* tree);

// "#address-cells" or "#size-cells" of the root node; 1 when absent.
uint32_t read_root_cell_count(const void* tree, const char* name);

// count big-endian cells as one value: two cells give 64 bits, else the first.
uint64_t read_cells_value(const uint8_t* cells, uint32_t count);
