#include "uefi_file_checks.hpp"

namespace {

constexpr uint32_t fdt_begin_node = 1;
constexpr uint32_t fdt_end_node = 2;
constexpr uint32_t fdt_prop = 3;
constexpr uint32_t fdt_nop = 4;

// The initial RAM disk's table GUID, as its 16 bytes lie in memory.
constexpr uint8_t initrd_table_guid[16] = {0x27, 0xE4, 0x68, 0x55, 0xFC, 0x68, 0x3D, 0x4F,
                                           0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68};
// The system table's 32-bit layout: the entry count and the array.
constexpr uint32_t table_count_offset = 64;
constexpr uint32_t table_array_offset = 68;
constexpr uint32_t table_entry_size = 20;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

const uint8_t* at(uint32_t address) { return reinterpret_cast<const uint8_t*>(address); }

bool same_text(const char* a, const char* b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

uint32_t text_length(const char* s)
{
    uint32_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// The value of a property of the root (node "") or of one of its children,
// or null.
const uint8_t* find_property(uint32_t tree, const char* node, const char* name, uint32_t* length)
{
    const uint8_t* structure = at(tree + be32(at(tree + 8)));
    const char* strings = reinterpret_cast<const char*>(at(tree + be32(at(tree + 12))));
    uint32_t depth = 0;
    bool in_node = false;
    for (uint32_t offset = 0;;) {
        const uint32_t token = be32(structure + offset);
        offset += 4;
        if (token == fdt_begin_node) {
            const char* node_name = reinterpret_cast<const char*>(structure + offset);
            ++depth;
            in_node = (depth == 1 && node[0] == 0) || (depth == 2 && same_text(node_name, node));
            offset += (text_length(node_name) + 4) & ~3u;
        } else if (token == fdt_end_node) {
            if (depth-- == 0)
                return nullptr;
            in_node = depth == 1 && node[0] == 0;
        } else if (token == fdt_prop) {
            const uint32_t value_length = be32(structure + offset);
            const char* property = strings + be32(structure + offset + 4);
            if (in_node && same_text(property, name)) {
                *length = value_length;
                return structure + offset + 8;
            }
            offset += 8 + ((value_length + 3) & ~3u);
        } else if (token != fdt_nop) {
            return nullptr;
        }
    }
}

// The UEFI memory map that "/chosen" describes.
struct memory_map {
    uint32_t start;
    uint32_t size;
    uint32_t descriptor_size;
};

// After the runtime virtual map was set, the firmware's pointers are
// virtual: the physical address of one, through the runtime descriptors.
uint32_t physical(const memory_map& map, uint32_t address)
{
    for (uint32_t offset = 0; map.descriptor_size != 0 && offset + map.descriptor_size <= map.size;
         offset += map.descriptor_size) {
        const uint8_t* d = at(map.start + offset);
        const uint32_t physical_start = le32(d + 8);
        const uint32_t virtual_start = le32(d + 16);
        const uint32_t bytes = le32(d + 24) * 4096;
        const bool runtime = (le32(d + 36) & 0x80000000) != 0;
        if (runtime && virtual_start != physical_start && address - virtual_start < bytes)
            return physical_start + (address - virtual_start);
    }
    return address;
}

uint32_t chosen_word(uint32_t tree, const char* name, uint32_t length_wanted)
{
    uint32_t length = 0;
    const uint8_t* value = find_property(tree, "chosen", name, &length);
    return value != nullptr && length == length_wanted ? be32(value + length - 4) : 0;
}

// The VendorTable of the initial RAM disk's configuration table, or 0.
uint32_t find_initrd_table(uint32_t system_table, const memory_map& map)
{
    const uint32_t count = le32(at(system_table + table_count_offset));
    const uint32_t entries = physical(map, le32(at(system_table + table_array_offset)));
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = at(entries + i * table_entry_size);
        bool same = true;
        for (uint32_t k = 0; k < 16; ++k)
            same = same && entry[k] == initrd_table_guid[k];
        if (same)
            return physical(map, le32(entry + 16));
    }
    return 0;
}

}  // namespace

uefi_file_report read_uefi_files(uint32_t device_tree)
{
    uefi_file_report report = {};
    uint32_t length = 0;
    const uint8_t* system_table = find_property(device_tree, "chosen", "quarn,uefi-system-table", &length);
    if (system_table == nullptr || length != 8)
        return report;
    report.from_uefi = true;
    const memory_map map = {chosen_word(device_tree, "quarn,uefi-mmap-start", 8),
                            chosen_word(device_tree, "quarn,uefi-mmap-size", 4),
                            chosen_word(device_tree, "quarn,uefi-mmap-desc-size", 4)};
    if (const uint32_t table = find_initrd_table(be32(system_table + 4), map)) {
        report.has_initrd = true;
        report.initrd_base = le32(at(table));
        report.initrd_size = le32(at(table + 4));
    }
    const uint8_t* model = find_property(device_tree, "", "model", &length);
    if (model != nullptr && length != 0 && model[length - 1] == 0)
        report.model = reinterpret_cast<const char*>(model);
    return report;
}
