#include "ram_start.hpp"

#include <libfdt.h>
#include <string.h>

#include "device_tree_structure.hpp"

namespace {

constexpr uint32_t ram_start_alignment_mask = 0x1FFFFF;  // 2 MiB

bool has_tree_magic(const void* tree)
{
    const auto* p = static_cast<const uint8_t*>(tree);
    return p[0] == 0xD0 && p[1] == 0x0D && p[2] == 0xFE && p[3] == 0xED;
}

// A property value holding a string that ends within its own length, so that
// comparing it never reads past the property.
bool is_string(const void* value, int length)
{
    return value != nullptr && length > 0 && memchr(value, '\0', static_cast<size_t>(length)) != nullptr;
}

}  // namespace

uint32_t read_root_cell_count(const void* tree, const char* name)
{
    const int root = fdt_path_offset(tree, "/");
    if (root < 0)
        return 1;
    int length = 0;
    const void* value = fdt_getprop(tree, root, name, &length);
    if (value == nullptr || length < 4)
        return 1;
    return read_be32(value);
}

uint64_t read_cells_value(const uint8_t* cells, uint32_t count)
{
    if (count > 1)
        return (static_cast<uint64_t>(read_be32(cells)) << 32) | read_be32(cells + 4);
    return read_be32(cells);
}

uint32_t ram_start_from_device_tree(uint32_t guess, const void* tree)
{
    if (tree == nullptr || !has_tree_magic(tree))
        return guess;
    // A tree that does not hold together is not used: the library's lookups
    // would trust its lengths and names, and may then never end or read past it.
    if (device_tree_packed_size(tree) == 0)
        return guess;
    const uint32_t ac = read_root_cell_count(tree, "#address-cells");
    const uint32_t sc = read_root_cell_count(tree, "#size-cells");
    // Counts of 0 leave an entry without an address or a size: unusable too.
    if (ac > 2 || sc > 2 || ac == 0 || sc == 0)
        return guess;
    const uint32_t entry_cells = ac + sc;

    bool have_range = false;
    uint32_t usable_base = 0;
    uint64_t usable_end = 0;
    const int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen >= 0) {
        int length = 0;
        const auto* range =
            static_cast<const uint8_t*>(fdt_getprop(tree, chosen, "quarn,usable-memory-range", &length));
        if (range != nullptr && length >= static_cast<int>(4 * entry_cells)) {
            const uint64_t size = read_cells_value(range + 4 * ac, sc);
            if (size == 0)
                return guess;
            if (ac == 2 && read_be32(range) != 0)
                return guess;  // above 4 GiB
            usable_base = read_be32(range + 4 * (ac - 1));
            usable_end = usable_base + size;
            have_range = true;
        }
    }

    int node = fdt_next_node(tree, -1, nullptr);
    if (node < 0)
        return guess;
    uint32_t lowest = 0xFFFFFFFF;
    for (; node >= 0; node = fdt_next_node(tree, node, nullptr)) {
        int type_length = 0;
        const void* type = fdt_getprop(tree, node, "device_type", &type_length);
        if (!is_string(type, type_length) || strcmp(static_cast<const char*>(type), "memory") != 0)
            continue;
        int length = 0;
        const void* value = fdt_getprop(tree, node, "quarn,usable-memory", &length);
        if (value == nullptr)
            value = fdt_getprop(tree, node, "reg", &length);
        // A length below 0 is no property, whatever was checked before.
        if (value == nullptr || length < 0 || static_cast<uint32_t>(length >> 2) < entry_cells)
            continue;
        const auto* entry = static_cast<const uint8_t*>(value);
        const auto* end = entry + (length & ~3);
        for (; static_cast<uint32_t>(end - entry) / 4 >= entry_cells; entry += 4 * entry_cells) {
            const uint64_t size = read_cells_value(entry + 4 * ac, sc);
            if (size == 0)
                continue;
            if (ac == 2 && read_be32(entry) != 0)
                continue;  // a bank above 4 GiB
            const uint32_t base = read_be32(entry + 4 * (ac - 1));
            const uint64_t bank_end = base + size;
            if (have_range) {
                const uint32_t s = base > usable_base ? base : usable_base;
                const uint64_t t = bank_end < usable_end ? bank_end : usable_end;
                if (s < t && s < lowest)
                    lowest = s;
            } else {
                if (base <= guess && guess < bank_end)
                    return guess;
                if (base < lowest)
                    lowest = base;
            }
        }
    }
    // Rounding up from the topmost 2 MiB would leave the 32-bit range.
    if (lowest == 0xFFFFFFFF || lowest > ~ram_start_alignment_mask)
        return guess;
    return ((lowest - 1) | ram_start_alignment_mask) + 1;
}
