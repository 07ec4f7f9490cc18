// Readers of what the UEFI boot stub hands over, shared by the checks:
// device-tree properties, the UEFI memory map and configuration tables.
#pragma once

#include <stdint.h>

uint32_t le32(uint32_t address);
const volatile uint8_t* bytes_at(uint32_t address);

struct property {
    uint32_t value;  // address, 0 when missing
    uint32_t length;
};

// A property of the root (node_name "") or of one of its children.
property node_property(uint32_t tree, const char* node_name, const char* name);

// A walk of a device tree's structure block, tag by tag, in which no length
// can wrap and nothing is read past the blocks: any tree is read to its end
// tag, or to where it stops holding together.
constexpr uint32_t fdt_begin_node = 1;
constexpr uint32_t fdt_end_node = 2;
constexpr uint32_t fdt_prop = 3;
constexpr uint32_t fdt_nop = 4;

struct tree_walk {
    uint64_t at, end;             // the structure block still to read
    uint64_t strings, strings_end;
};
struct tree_tag {
    uint32_t kind;                // fdt_begin_node, fdt_end_node or fdt_prop
    uint32_t name;                // a node's or a property's, with its zero inside its block
    uint32_t value, length;       // a property's, inside the structure block
};

// A walk of the tree at this address, of version 16 or later; empty else.
tree_walk walk_tree(uint32_t tree);
// The next tag but NOPs; false at the end tag and wherever the walk would
// leave its blocks, and from then on.
bool next_tag(tree_walk& w, tree_tag& tag);

struct memory_map {
    uint32_t start, size, desc_size, desc_ver;
};

// A virtual address that SetVirtualAddressMap gave a runtime region, as physical.
uint32_t physical_address(const memory_map& m, uint32_t address);

// The VendorTable of the system table's configuration table with this GUID
// (its 16 bytes as they lie in memory), or 0.
uint32_t configuration_table(const memory_map& m, uint32_t system_table, const uint8_t* guid);
