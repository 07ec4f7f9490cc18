// A flattened device tree as a reader of its blocks sees it, read here
// without the device-tree library: its nodes in order, each with its depth,
// name and properties in order, NOP tags and reservations left out. Names
// are read wherever the tree's offsets point within its totalsize, as a
// version-16 reader finds them, so a copy whose names moved reads apart
// from its source. The stub's kernel tree is its source listed so, with
// "/chosen" written as the stub writes it.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct listed_node {
    int depth;
    std::string name;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> properties;
    bool operator==(const listed_node&) const = default;
};
using tree_listing = std::vector<listed_node>;

namespace tree_listing_detail {

inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The zero-terminated text at [at, end), or nullopt when it does not end there.
inline std::optional<std::string> text_at(const uint8_t* base, uint64_t at, uint64_t end) {
    if (at >= end) return std::nullopt;
    const void* zero = std::memchr(base + at, 0, end - at);
    if (!zero) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(base + at));
}

}  // namespace tree_listing_detail

// The nodes of the tree at blob, of which `available` bytes may be read;
// nullopt when its blocks cannot be read whole (or a property comes before
// any node, or the root does not close before the end).
inline std::optional<tree_listing> list_tree(const void* blob, uint64_t available) {
    using namespace tree_listing_detail;
    const auto* t = static_cast<const uint8_t*>(blob);
    if (available < 40 || be32(t) != 0xD00DFEED) return std::nullopt;
    const uint64_t total = be32(t + 4), structure = be32(t + 8), strings = be32(t + 12);
    const uint32_t version = be32(t + 20);
    if (total > available || structure > total) return std::nullopt;
    const uint64_t end = version >= 17 ? structure + be32(t + 36) : total;
    if (end > total) return std::nullopt;

    tree_listing nodes;
    std::vector<size_t> open;  // indexes of the nodes not yet closed
    for (uint64_t at = structure;;) {
        if (at + 4 > end) return std::nullopt;
        const uint32_t tag = be32(t + at);
        at += 4;
        if (tag == 1) {
            auto name = text_at(t, at, end);
            if (!name) return std::nullopt;
            at = structure + ((at - structure + name->size() + 1 + 3) & ~uint64_t(3));
            nodes.push_back({int(open.size()), *name, {}});
            open.push_back(nodes.size() - 1);
        } else if (tag == 2) {
            if (open.empty()) return std::nullopt;
            open.pop_back();
        } else if (tag == 3) {
            if (open.empty() || at + 8 > end) return std::nullopt;
            const uint64_t length = be32(t + at);
            auto name = text_at(t, strings + be32(t + at + 4), total);
            at += 8;
            if (!name || at + length > end) return std::nullopt;
            nodes[open.back()].properties.emplace_back(*name, std::vector<uint8_t>(t + at, t + at + length));
            at = structure + ((at - structure + length + 3) & ~uint64_t(3));
        } else if (tag == 9) {
            if (!open.empty()) return std::nullopt;
            return nodes;
        } else if (tag != 4) {
            return std::nullopt;
        }
    }
}

// What the stub makes of a source: "/chosen" (the root's first child named
// "chosen", with or without a unit address; else a new one, the root's first
// child) gets "bootargs" when the line is not empty, the system table's
// address and the four memory-map placeholders. A property already there is
// replaced where it stands; the library puts a new one first in its node.
inline tree_listing with_chosen_written(tree_listing nodes, const std::string& command_line, uint64_t system_table) {
    using value = std::vector<uint8_t>;
    size_t chosen = 0;
    for (size_t i = 1; i < nodes.size() && nodes[i].depth > 0 && !chosen; ++i)
        if (nodes[i].depth == 1 && nodes[i].name.rfind("chosen", 0) == 0 &&
            (nodes[i].name.size() == 6 || nodes[i].name[6] == '@'))
            chosen = i;
    if (!chosen) {
        chosen = 1;
        nodes.insert(nodes.begin() + 1, listed_node{1, "chosen", {}});
    }
    value table(8);
    for (int i = 0; i < 8; ++i) table[i] = uint8_t(system_table >> (56 - 8 * i));
    std::vector<std::pair<std::string, value>> written;
    if (!command_line.empty()) {
        value line(command_line.begin(), command_line.end());
        line.push_back(0);
        written.emplace_back("bootargs", line);
    }
    written.emplace_back("quarn,uefi-system-table", table);
    written.emplace_back("quarn,uefi-mmap-start", value(8, 0xFF));
    written.emplace_back("quarn,uefi-mmap-size", value(4, 0xFF));
    written.emplace_back("quarn,uefi-mmap-desc-size", value(4, 0xFF));
    written.emplace_back("quarn,uefi-mmap-desc-ver", value(4, 0xFF));
    auto& properties = nodes[chosen].properties;
    for (auto& [name, v] : written) {
        auto same = properties.begin();
        while (same != properties.end() && same->first != name) ++same;
        if (same != properties.end())
            same->second = v;
        else
            properties.insert(properties.begin(), {name, v});
    }
    return nodes;
}

// One line a node, for a failure's message.
inline std::string describe(const tree_listing& nodes) {
    std::string out;
    for (const auto& n : nodes) {
        out += std::string(2 * n.depth, ' ') + (n.name.empty() ? "/" : n.name) + " {";
        for (const auto& [name, v] : n.properties) out += " " + name + "[" + std::to_string(v.size()) + "]";
        out += " }\n";
    }
    return out;
}
