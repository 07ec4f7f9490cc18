// A flattened device tree's blocks walked by our own code, before the
// device-tree library walks them: the library trusts lengths and names that
// a tree from a boot loader, a file or the firmware may get wrong. Runs
// before the pointer fix-up on the boot-loader road, so it uses no global
// data, only its stack frame, and writes nothing.
#pragma once

#include <stdint.h>

// For the tree at `tree`, whose totalsize bytes are readable: the bytes its
// blocks take once packed one after another (the header, the reservation
// list with its end, the structure block, to its end tag before version
// 17, and the strings block), or 0 when it does not hold together. It holds
// together when it is of version 16 or later, its blocks lie within its
// totalsize, the structure and reservation blocks are aligned as the
// library's records need (4 and 8), the reservation list ends within it, and
// a walk of the structure block in which every tag moves forward stays
// within the block, with nodes that nest and close, each node's properties
// before its children, and every name (with its terminating zero) inside the
// strings block. Such a tree is read by the library as it stands, and
// copied, edited and packed without a name or value changing.
[[nodiscard]] uint64_t device_tree_packed_size(const void* tree);

// The big-endian 32-bit word at address, which may lie at any alignment.
[[nodiscard]] uint32_t read_be32(const void* address);
