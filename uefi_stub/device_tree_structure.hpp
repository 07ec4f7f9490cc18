// A flattened device tree's blocks walked by the stub itself, before the
// device-tree library walks them: the library trusts lengths and names that
// a tree from a file or the firmware may get wrong.
#pragma once

#include <stdint.h>

// True when the tree at `tree`, whose totalsize bytes are readable, holds
// together: a version of 16 or later whose blocks lie within its totalsize,
// a reservation list that ends within it, and a structure walk in which every
// tag moves forward within the structure block, nodes nest and close, and
// every name (with its terminating zero) lies inside the strings block. Such a tree is copied, edited and packed by
// the library without a name or value changing.
[[nodiscard]] bool device_tree_holds_together(const void* tree);
