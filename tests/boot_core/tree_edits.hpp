// Sound flattened device trees made unsound in one way each, or rewritten
// in an older version, or given reservations: the header stays sound, the
// blocks do not hold together. Shared by the tests of both roads' reading
// of a tree.
#pragma once

#include <gtest/gtest.h>
#include <libfdt.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_tree_builder.hpp"

// Where the header holds each block's offset.
constexpr uint32_t structure_offset_field = 8, strings_offset_field = 12, reservations_offset_field = 16;

inline void store_be32(bytes& tree, uint32_t offset, uint32_t value)
{
    const bytes v = cells({value});
    std::copy(v.begin(), v.end(), tree.begin() + offset);
}

// The structure-block offsets of a sound tree's property tags, in order.
inline std::vector<uint32_t> property_tags(const bytes& tree)
{
    std::vector<uint32_t> out;
    for (int at = 0, next = 0;; at = next) {
        const uint32_t tag = fdt_next_tag(tree.data(), at, &next);
        if (tag == FDT_END)
            return out;
        if (tag == FDT_PROP)
            out.push_back(uint32_t(at));
    }
}

// Where in the file a property's tag lies: the first, the middle or the
// last of the structure block, or the first of a name.
enum class which_property { first, middle, last };
inline uint32_t property_tag(const bytes& tree, which_property which)
{
    const std::vector<uint32_t> tags = property_tags(tree);
    const size_t index = which == which_property::first ? 0
                         : which == which_property::last ? tags.size() - 1
                                                         : tags.size() / 2;
    return fdt_off_dt_struct(tree.data()) + tags[index];
}
inline uint32_t property_tag(const bytes& tree, const char* name)
{
    for (const uint32_t at : property_tags(tree)) {
        const char* found = nullptr;
        fdt_getprop_by_offset(tree.data(), int(at), &found, nullptr);
        if (found && std::strcmp(found, name) == 0)
            return fdt_off_dt_struct(tree.data()) + at;
    }
    throw std::runtime_error(std::string("no property ") + name);
}

// The property with its declared length replaced.
template <typename Which>
bytes with_property_length(bytes tree, Which which, uint32_t length)
{
    store_be32(tree, property_tag(tree, which) + 4, length);
    return tree;
}

// The first property named by an offset past the strings block.
inline bytes with_a_name_outside_the_strings(bytes tree)
{
    store_be32(tree, property_tag(tree, which_property::first) + 8, 0x7FFFFFF0);
    return tree;
}

// The root's closing tag, just before the end tag, made a no-op.
inline bytes with_the_root_left_open(bytes tree)
{
    store_be32(tree, fdt_off_dt_struct(tree.data()) + fdt_size_dt_struct(tree.data()) - 8, FDT_NOP);
    return tree;
}

// The structure block ending inside the name of the node named: its name
// then has no end within the block.
inline bytes with_a_node_name_cut(bytes tree, const std::string& name)
{
    bytes begin = cells({FDT_BEGIN_NODE});
    begin.insert(begin.end(), name.c_str(), name.c_str() + name.size() + 1);
    const auto at = std::search(tree.begin() + fdt_off_dt_struct(tree.data()), tree.end(), begin.begin(), begin.end());
    if (at == tree.end())
        throw std::runtime_error("no node " + name);
    fdt_set_size_dt_struct(tree.data(), uint32_t(at - tree.begin()) + 4 + 2 - fdt_off_dt_struct(tree.data()));
    return tree;
}

// The reservation block moved past a gap behind the strings: one entry that
// is not the terminating one (its size is not 0), then the file's end. The
// library would take the block's length as negative and, the blocks then
// looking out of order, move that many bytes.
inline bytes without_the_reservation_terminator(bytes tree)
{
    const uint32_t at = (uint32_t(tree.size()) + 0x100) & ~7u;
    tree.resize(at);
    tree.resize(at + 16, 0x11);
    fdt_set_off_mem_rsvmap(tree.data(), at);
    fdt_set_totalsize(tree.data(), uint32_t(tree.size()));
    return tree;
}

// The tree's first bytes, as many as its header now says it has.
inline bytes with_a_totalsize_of(bytes tree, uint32_t size)
{
    fdt_set_totalsize(tree.data(), size);
    tree.resize(size);
    return tree;
}

// The tree with two memory reservations, as a firmware or a loader leaves them.
inline bytes with_two_reservations(bytes tree)
{
    tree.resize(tree.size() + 64);
    EXPECT_EQ(fdt_open_into(tree.data(), tree.data(), int(tree.size())), 0);
    EXPECT_EQ(fdt_add_mem_rsv(tree.data(), 0x48000000, 0x1000), 0);
    EXPECT_EQ(fdt_add_mem_rsv(tree.data(), 0x49000000, 0x2000), 0);
    EXPECT_EQ(fdt_pack(tree.data()), 0);
    tree.resize(fdt_totalsize(tree.data()));
    return tree;
}

// The tree labelled with another version, its layout unchanged.
inline bytes of_version(bytes tree, uint32_t version)
{
    fdt_set_version(tree.data(), version);
    fdt_set_last_comp_version(tree.data(), version);
    return tree;
}

// The oldest version taken: its header ends before the structure block's
// size, which a reader then finds by walking the block.
inline bytes of_version_16(bytes tree)
{
    tree = of_version(tree, 16);
    fdt_set_size_dt_struct(tree.data(), 0);
    return tree;
}

// Version 16 does not bound names by the strings block's declared size.
inline bytes of_version_16_with_strings_of(bytes tree, uint32_t size)
{
    tree = of_version_16(tree);
    fdt_set_size_dt_strings(tree.data(), size);
    return tree;
}

// The tree with `gap` bytes put in before the block whose offset the header
// holds at `field`, the blocks after it moved along.
inline bytes with_a_gap_before(bytes tree, uint32_t field, uint32_t gap)
{
    const uint32_t at = fdt32_ld(reinterpret_cast<const fdt32_t*>(tree.data() + field));
    tree.insert(tree.begin() + at, gap, 0);
    for (const uint32_t offset_field : {structure_offset_field, strings_offset_field, reservations_offset_field}) {
        const uint32_t offset = fdt32_ld(reinterpret_cast<const fdt32_t*>(tree.data() + offset_field));
        if (offset >= at)
            store_be32(tree, offset_field, offset + gap);
    }
    fdt_set_totalsize(tree.data(), uint32_t(tree.size()));
    return tree;
}
