// What the test kernel checks when the UEFI boot stub started it: the device
// tree's "/chosen", the system table, the UEFI memory map and the stub's
// configuration tables.
#pragma once

#include <stdint.h>

#include "report_line.hpp"

// Reports "uefi=no" and holds when the tree carries no system table (the
// boot-loader road). Otherwise reports what it finds and holds only when all
// of it makes sense: r1 = 0xFFFFFFFF, the system table's signature, a memory
// map whose descriptors are sound and cover the kernel, the tree and the map
// itself, the boot memory-map, memory-reservation and CPU-state tables, and
// a CPU state at the hand-off in the mode the kernel was entered in.
bool check_uefi_road(line_buffer& b, uint32_t r1, uint32_t tree, uint32_t kernel_address, uint32_t cpsr);
