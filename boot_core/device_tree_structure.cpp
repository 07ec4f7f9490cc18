#include "device_tree_structure.hpp"

namespace {

constexpr uint32_t tree_magic = 0xD00DFEED;
// The library opens no older version, and reads none whose oldest
// compatible one is newer.
constexpr uint32_t oldest_version = 16;
constexpr uint32_t newest_readable_version = 17;
// From version 17 on, the header also gives the structure block's size.
constexpr uint32_t sized_structure_version = 17;
constexpr uint32_t version_16_header_size = 36;
constexpr uint32_t version_17_header_size = 40;
// Packed, a tree has the newest header, which ends 8-aligned.
constexpr uint32_t packed_header_size = version_17_header_size;

// Header fields, by offset.
constexpr uint32_t totalsize_at = 4;
constexpr uint32_t structure_offset_at = 8;
constexpr uint32_t strings_offset_at = 12;
constexpr uint32_t reservations_offset_at = 16;
constexpr uint32_t version_at = 20;
constexpr uint32_t last_compatible_version_at = 24;
constexpr uint32_t strings_size_at = 32;
constexpr uint32_t structure_size_at = 36;

constexpr uint32_t reservation_entry_size = 16;
// The library reads tags and reservation entries as aligned records.
constexpr uint32_t structure_alignment = 4;
constexpr uint32_t reservations_alignment = 8;

enum : uint32_t { tag_begin_node = 1, tag_end_node = 2, tag_property = 3, tag_nop = 4, tag_end = 9 };
constexpr uint32_t tag_size = 4;

constexpr uint64_t tag_aligned(uint64_t offset) { return (offset + tag_size - 1) & ~uint64_t(tag_size - 1); }

// The list's bytes with the entry of size 0 that ends it, as the library
// counts them; 0 when it does not end within the tree.
uint64_t reservation_list_size(const uint8_t* tree, uint64_t total) {
    const uint64_t start = read_be32(tree + reservations_offset_at);
    for (uint64_t at = start; at + reservation_entry_size <= total; at += reservation_entry_size)
        if (read_be32(tree + at + 8) == 0 && read_be32(tree + at + 12) == 0) return at + reservation_entry_size - start;
    return 0;
}

// One past the last zero of the strings block: a name that starts before it
// ends inside the block. Found once, so that no name is scanned per property.
uint64_t names_end(const uint8_t* strings, uint64_t size) {
    while (size != 0 && strings[size - 1] != 0) --size;
    return size;
}

// Tag by tag as the library walks them, but with lengths that cannot wrap:
// the offset past the end tag, or 0 when the walk fails. A node's properties
// come before its children: the library looks no further for a property, so
// it would write a second one of a name that comes after a child.
uint64_t structure_end(const uint8_t* structure, uint64_t size, uint64_t names_end) {
    uint64_t at = 0;
    uint32_t depth = 0;
    bool among_properties = false;  // the last tag but NOPs opened a node or was a property
    for (;;) {
        if (at + tag_size > size) return 0;
        const uint32_t tag = read_be32(structure + at);
        at += tag_size;
        if (tag == tag_property && !among_properties) return 0;
        if (tag != tag_nop) among_properties = tag == tag_begin_node || tag == tag_property;
        switch (tag) {
        case tag_begin_node:
            while (at < size && structure[at] != 0) ++at;
            if (at == size) return 0;
            at = tag_aligned(at + 1);
            ++depth;
            break;
        case tag_end_node:
            if (depth == 0) return 0;
            --depth;
            break;
        case tag_property: {
            if (at + 8 > size) return 0;
            const uint32_t length = read_be32(structure + at);
            const uint32_t name = read_be32(structure + at + 4);
            at += 8 + uint64_t(length);
            if (at > size || name >= names_end) return 0;
            at = tag_aligned(at);
            break;
        }
        case tag_nop:
            break;
        case tag_end:
            return depth == 0 ? at : 0;
        default:
            return 0;
        }
    }
}

}  // namespace

uint32_t read_be32(const void* address) {
    const auto* p = static_cast<const uint8_t*>(address);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint64_t device_tree_packed_size(const void* tree) {
    const auto* t = static_cast<const uint8_t*>(tree);
    // The header's own fields only once the tree says it holds them.
    const uint64_t total = read_be32(t + totalsize_at);
    if (read_be32(t) != tree_magic || total < version_16_header_size) return 0;
    const uint32_t version = read_be32(t + version_at);
    if (version < oldest_version || read_be32(t + last_compatible_version_at) > newest_readable_version) return 0;
    const bool sized = version >= sized_structure_version;
    const uint64_t structure_at = read_be32(t + structure_offset_at);
    const uint64_t strings_at = read_be32(t + strings_offset_at);
    const uint64_t strings_size = read_be32(t + strings_size_at);
    if ((sized && total < version_17_header_size) || structure_at > total ||
        strings_at + strings_size > total || (structure_at & (structure_alignment - 1)) != 0 ||
        (read_be32(t + reservations_offset_at) & (reservations_alignment - 1)) != 0)
        return 0;
    // Before version 17 the walk itself finds where the structure ends.
    const uint64_t structure_size = sized ? read_be32(t + structure_size_at) : total - structure_at;
    if (structure_at + structure_size > total) return 0;
    const uint64_t reservations = reservation_list_size(t, total);
    const uint64_t structure = structure_end(t + structure_at, structure_size, names_end(t + strings_at, strings_size));
    if (reservations == 0 || structure == 0) return 0;
    return packed_header_size + reservations + (sized ? structure_size : structure) + strings_size;
}
