// A flattened device tree's blocks walked by the stub itself, before the
// device-tree library walks them: the library trusts lengths and names that
// a tree from a file or the firmware may get wrong.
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
// strings block. Such a tree is copied, edited
// and packed by the library without a name or value changing.
[[nodiscard]] uint64_t device_tree_packed_size(const void* tree);
