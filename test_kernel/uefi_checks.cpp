/*
 * Checks and reports what the UEFI boot stub handed over, starting from the flattened device tree
 * in r2. walk_tree bounds the structure and strings blocks from the tree header, next_tag steps
 * through tags inside those bounds, and node_property finds a property of the root or of one of
 * its direct children. The /chosen properties locate the system table and memory map; the
 * descriptor helpers walk that map at desc_size steps, reading fields by raw address through le32
 * and le64. check_uefi_road reports each finding as a key=value line and folds the checks into one
 * verdict.
 */
#include "uefi_checks.hpp"

#include "uefi_file_checks.hpp"
#include "uefi_periphery_checks.hpp"
#include "uefi_tables.hpp"

namespace {

constexpr uint32_t fdt_magic = 0xD00DFEED;
constexpr uint32_t oldest_tree_version = 16;
constexpr uint32_t sized_structure_version = 17;  // the header gives the structure block's size
// Tree offsets and sizes are added in 64 bits and clipped here, so a large header value cannot
// wrap past the 32-bit address space.
constexpr uint64_t address_space_end = 1ull << 32;

constexpr uint32_t system_table_signature_low = 0x20494249;  // "IBI SYST"
constexpr uint32_t system_table_signature_high = 0x54535953;
constexpr uint32_t system_table_entries = 64;  // NumberOfTableEntries, 32-bit layout
constexpr uint32_t system_table_tables = 68;   // ConfigurationTable
// A 16-byte GUID followed by a 32-bit table pointer, read at entry + 16.
constexpr uint32_t configuration_entry_size = 20;

constexpr uint32_t loader_code = 1;
constexpr uint32_t loader_data = 2;
constexpr uint32_t acpi_reclaim = 9;
constexpr uint32_t memory_types = 16;
// The fields read lie at offsets 0 (type), 8 (physical start), 16 (virtual start), 24 (page count)
// and 32 (attributes), so a descriptor needs at least 40 bytes.
constexpr uint32_t descriptor_bytes = 40;
constexpr uint64_t runtime_attribute = 1ull << 63;
constexpr uint64_t runtime_virtual_base = 0x20000000;

// The stub's tables, by GUID in memory order.
constexpr uint8_t memory_map_guid[16] = {0x3F, 0x68, 0x0F, 0x80, 0x8B, 0xD0, 0x3A, 0x42,
                                         0xA2, 0x93, 0x96, 0x5C, 0x3C, 0x6F, 0xE2, 0xB4};
constexpr uint8_t reservation_guid[16] = {0xC6, 0xB0, 0x8E, 0x88, 0xDE, 0x8E, 0xF5, 0x4F,
                                          0xA8, 0xF0, 0x9A, 0xEE, 0x5C, 0xB9, 0x77, 0xC2};
constexpr uint8_t cpu_state_guid[16] = {0xAA, 0xE4, 0x79, 0xEF, 0x3D, 0x3C, 0x89, 0x49,
                                        0xB9, 0x02, 0x07, 0xA9, 0x43, 0xE5, 0x50, 0xD2};

// be32 reads the tree's big-endian words; le64 joins two le32 words with the lower address as the
// low half.
uint32_t be32(const volatile uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint64_t le64(uint32_t address) { return le32(address) | uint64_t(le32(address + 4)) << 32; }

uint64_t min64(uint64_t a, uint64_t b) { return a < b ? a : b; }

// One past the first zero in [at, end), or 0 when the text from at does not end there.
uint64_t past_zero(uint64_t at, uint64_t end) {
    // A hit returns at + 1, which is never 0, so 0 can mean "unterminated".
    for (; at < end; ++at)
        if (bytes_at(uint32_t(at))[0] == 0) return at + 1;
    return 0;
}

// Equal only when a ends exactly where b does, so "chosen" does not match "chosenx".
bool same_text(const volatile uint8_t* a, const char* b) {
    for (; *b; ++a, ++b)
        if (*a != uint8_t(*b)) return false;
    return *a == 0;
}

}  // namespace

uint32_t le32(uint32_t address) { return *reinterpret_cast<const volatile uint32_t*>(address); }
const volatile uint8_t* bytes_at(uint32_t address) { return reinterpret_cast<const volatile uint8_t*>(address); }

// Header words: total size at 4, structure offset at 8, strings offset at 12, version at 20,
// strings size at 32, structure size at 36. An old version or a structure block past the tree's
// end gives at == end, so the first next_tag call returns false. For example, a tree at 0x48000000
// with total size 0x2000 ends at 0x48002000.
tree_walk walk_tree(uint32_t tree) {
    const uint64_t start = tree;
    const uint64_t end_of_tree = min64(start + be32(bytes_at(tree + 4)), address_space_end);
    const uint64_t structure = start + be32(bytes_at(tree + 8));
    const uint32_t version = be32(bytes_at(tree + 20));
    if (version < oldest_tree_version || structure > end_of_tree) return {structure, structure, 0, 0};
    const uint64_t end = version >= sized_structure_version
                             ? min64(structure + be32(bytes_at(tree + 36)), end_of_tree)
                             : end_of_tree;
    const uint64_t strings = start + be32(bytes_at(tree + 12));
    return {structure, end, strings, min64(strings + be32(bytes_at(tree + 32)), end_of_tree)};
}

// Yields begin-node, end-node and property tags; any malformed or other tag sets at to end, so
// every later call also returns false.
bool next_tag(tree_walk& w, tree_tag& tag) {
    for (;;) {
        if (w.at + 4 > w.end) break;
        tag.kind = be32(bytes_at(uint32_t(w.at)));
        w.at += 4;
        if (tag.kind == fdt_nop) continue;
        if (tag.kind == fdt_end_node) return true;
        if (tag.kind == fdt_begin_node) {
            tag.name = uint32_t(w.at);
            const uint64_t past = past_zero(w.at, w.end);
            if (past == 0) break;
            // Names are padded to four bytes: "cpus" at 0x100 ends past 0x105, and the next tag
            // starts at 0x108.
            w.at = (past + 3) & ~3ull;
            return true;
        }
        if (tag.kind != fdt_prop || w.at + 8 > w.end) break;
        tag.length = be32(bytes_at(uint32_t(w.at)));
        const uint64_t name = w.strings + be32(bytes_at(uint32_t(w.at + 4)));
        const uint64_t value = w.at + 8;
        // The value must fit in the structure block and the name must be terminated inside the
        // strings block before either is handed out.
        if (value + tag.length > w.end || past_zero(name, w.strings_end) == 0) break;
        tag.name = uint32_t(name);
        tag.value = uint32_t(value);
        w.at = (value + tag.length + 3) & ~3ull;
        return true;
    }
    w.at = w.end;
    return false;
}

// Found by walking the structure block.
property node_property(uint32_t tree, const char* node_name, const char* name) {
    // Root properties sit at depth 1 and a named node's at depth 2, so only direct children of the
    // root can match.
    const int wanted_depth = node_name[0] ? 2 : 1;
    int depth = 0;
    bool in_node = false;
    tree_walk w = walk_tree(tree);
    tree_tag tag;
    while (next_tag(w, tag)) {
        if (tag.kind == fdt_begin_node) {
            ++depth;
            in_node = depth == wanted_depth && same_text(bytes_at(tag.name), node_name);
        } else if (tag.kind == fdt_end_node) {
            --depth;
            // Back at depth 1 after a child node, further root properties count again only when
            // the root is what is searched.
            in_node = depth == wanted_depth && wanted_depth == 1;
        } else if (in_node && same_text(bytes_at(tag.name), name)) {
            // The first match wins; {0, 0} means absent, so callers test value.
            return {tag.value, tag.length};
        }
    }
    return {0, 0};
}

namespace {

property chosen_property(uint32_t tree, const char* name) { return node_property(tree, "chosen", name); }

// Big-endian over at most eight bytes: a 4-byte cell gives 32 bits, an 8-byte one 64 bits.
uint64_t property_value(const property& p) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < p.length && i < 8; ++i) v = v << 8 | bytes_at(p.value)[i];
    return v;
}

// Whole descriptors in the map, or 0 when its size is not a multiple of the
// descriptor size (counted: the kernel has no division routine).
uint32_t descriptor_count(const memory_map& m) {
    // Size 120 with descriptors of 40 gives 3; size 100 steps 0, 40, 80, 120 and, missing 100,
    // gives 0.
    uint32_t n = 0, at = 0;
    for (; at < m.size; at += m.desc_size) ++n;
    return at == m.size ? n : 0;
}

bool covers(const memory_map& m, uint32_t address, uint32_t type) {
    for (uint32_t at = m.start; at < m.start + m.size; at += m.desc_size) {
        // Regions are whole 4096-byte pages from the start at 8, in 64 bits, so the end cannot
        // wrap.
        const uint64_t start = le64(at + 8), end = start + le64(at + 24) * 4096;
        if (le32(at) == type && start <= address && address < end) return true;
    }
    return false;
}

}  // namespace

// A virtual address that SetVirtualAddressMap gave a runtime region, such as
// the system table's pointer to its configuration tables, as physical.
uint32_t physical_address(const memory_map& m, uint32_t address) {
    // Only runtime regions are mapped; virtual 0x20010000 over physical 0x8F010000 turns
    // 0x20010040 into 0x8F010040, and an address outside them is returned unchanged.
    for (uint32_t at = m.start; at < m.start + m.size; at += m.desc_size) {
        if (!(le64(at + 32) & runtime_attribute)) continue;
        const uint64_t v = le64(at + 16), bytes = le64(at + 24) * 4096;
        if (v <= address && address < v + bytes) return uint32_t(address - v + le64(at + 8));
    }
    return address;
}

uint32_t configuration_table(const memory_map& m, uint32_t system_table, const uint8_t* guid) {
    // The table pointer is translated first; the pointer found in a matching entry is returned as
    // stored, and 0 means no entry carried the GUID.
    const uint32_t count = le32(system_table + system_table_entries);
    const uint32_t tables = physical_address(m, le32(system_table + system_table_tables));
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t entry = tables + i * configuration_entry_size;
        bool same = true;
        for (uint32_t k = 0; k < 16 && same; ++k) same = bytes_at(entry)[k] == guid[k];
        if (same) return le32(entry + 16);
    }
    return 0;
}

namespace {

// Descriptors of known types, whole pages, no two overlapping.
bool descriptors_sound(const memory_map& m) {
    for (uint32_t a = m.start; a < m.start + m.size; a += m.desc_size) {
        const uint64_t start = le64(a + 8), pages = le64(a + 24);
        if (le32(a) >= memory_types || pages == 0 || start % 4096) return false;
        // Each later descriptor is tested once against this one, as half-open ranges, so regions
        // that only touch do not overlap.
        for (uint32_t o = a + m.desc_size; o < m.start + m.size; o += m.desc_size) {
            const uint64_t other = le64(o + 8);
            if (other < start + pages * 4096 && start < other + le64(o + 24) * 4096) return false;
        }
    }
    return true;
}

// How the runtime regions' virtual addresses were set: each the same as its
// physical address, each moved to 512 MiB and above keeping its offset in
// its 64 KiB, or each all ones (no virtual map could be set).
const char* runtime_virtual_kind(const memory_map& m) {
    bool physical = false, remapped = false, unmapped = false, other = false;
    for (uint32_t at = m.start; at < m.start + m.size; at += m.desc_size) {
        if (!(le64(at + 32) & runtime_attribute)) continue;
        const uint64_t p = le64(at + 8), v = le64(at + 16);
        if (v == p)
            physical = true;
        else if (v == ~uint64_t(0))
            unmapped = true;
        else if (v >= runtime_virtual_base && v % 0x10000 == p % 0x10000)
            remapped = true;
        else
            other = true;
    }
    // Adding the flags counts the kinds seen; "none" means no runtime regions.
    if (other || physical + remapped + unmapped > 1) return "mixed";
    return physical ? "physical" : remapped ? "remapped" : unmapped ? "unmapped" : "none";
}

// The regions of loader code (the image that the firmware started among
// them) as START+PAGES, comma-separated, in hexadecimal.
void report_loader_code(line_buffer& b, const memory_map& m) {
    put(b, "loader_code=");
    bool first = true;
    for (uint32_t at = m.start; at < m.start + m.size; at += m.desc_size) {
        if (le32(at) != loader_code) continue;
        if (!first) put(b, ",");
        first = false;
        // Only the low 32 bits of the start and the page count are printed.
        put_hex(b, uint32_t(le64(at + 8)));
        put(b, "+");
        put_hex(b, uint32_t(le64(at + 24)));
    }
    if (first) put(b, "none");
    emit(b);
}

void put_bytes_hex(line_buffer& b, uint32_t address, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        // Two digits per byte, high nibble first.
        const char digits[3] = {"0123456789abcdef"[bytes_at(address)[i] >> 4], "0123456789abcdef"[bytes_at(address)[i] & 15], 0};
        put(b, digits);
    }
}

}  // namespace

bool check_uefi_road(line_buffer& b, uint32_t r1, uint32_t tree, uint32_t kernel_address, uint32_t cpsr) {
    // A tree that is not the stub's is not a failure: only "uefi=no" is reported and the road
    // passes.
    if (tree == 0 || tree % 4 || be32(bytes_at(tree)) != fdt_magic || !chosen_property(tree, "quarn,uefi-system-table").value) {
        flag(b, "uefi", false, "yes", "no");
        return true;
    }
    flag(b, "uefi", true, "yes", "no");
    field(b, "tree_size", be32(bytes_at(tree + 4)));

    // The command line, as hex: it may hold spaces.
    const property args = chosen_property(tree, "bootargs");
    put(b, "bootargs=");
    // length - 1 drops the terminating zero, so an empty command line reports none.
    if (args.value && args.length > 1) put_bytes_hex(b, args.value, args.length - 1);
    else put(b, "none");
    emit(b);

    const uint64_t system_table = property_value(chosen_property(tree, "quarn,uefi-system-table"));
    // The table must lie below 4 GiB and begin with the two signature words.
    const bool system_table_ok = system_table >> 32 == 0 && le32(uint32_t(system_table)) == system_table_signature_low &&
                                 le32(uint32_t(system_table) + 4) == system_table_signature_high;
    field(b, "system_table", uint32_t(system_table));
    flag(b, "system_table_signature", system_table_ok, "ok", "bad");
    if (!system_table_ok) return false;
    const uint32_t st = uint32_t(system_table);

    const uint64_t start = property_value(chosen_property(tree, "quarn,uefi-mmap-start"));
    const memory_map map = {uint32_t(start), uint32_t(property_value(chosen_property(tree, "quarn,uefi-mmap-size"))),
                            uint32_t(property_value(chosen_property(tree, "quarn,uefi-mmap-desc-size"))),
                            uint32_t(property_value(chosen_property(tree, "quarn,uefi-mmap-desc-ver")))};
    field(b, "mmap_start", map.start);
    field(b, "mmap_size", map.size);
    field(b, "mmap_desc_size", map.desc_size);
    field(b, "mmap_desc_ver", map.desc_ver);
    // desc_size is tested before descriptor_count runs, so that count never steps by less than 40.
    const bool shape_ok = start >> 32 == 0 && map.desc_size >= descriptor_bytes && map.desc_size % 8 == 0 &&
                          descriptor_count(map) != 0 && map.desc_ver == 1;
    // The kernel and the tree must each lie in a loader-data region, and the map itself in an
    // ACPI-reclaim region.
    const bool mmap_ok = shape_ok && descriptors_sound(map) && covers(map, kernel_address, loader_data) &&
                         covers(map, tree, loader_data) && covers(map, map.start, acpi_reclaim);
    flag(b, "mmap", mmap_ok, "ok", "bad");
    if (shape_ok) {
        field(b, "mmap_descriptors", descriptor_count(map));
        put(b, "runtime_virtual=");
        put(b, runtime_virtual_kind(map));
        emit(b);
        report_loader_code(b, map);
    }

    // The boot memory map is the block whose descriptors "/chosen" points to.
    const uint32_t map_table = configuration_table(map, st, memory_map_guid);
    // The map table holds size, descriptor size and version in three words, with the descriptors
    // 24 bytes after its start.
    const bool map_table_ok = map_table && map_table + 24 == map.start && le32(map_table) == map.size &&
                              le32(map_table + 4) == map.desc_size && le32(map_table + 8) == map.desc_ver;
    flag(b, "mmap_table", map_table_ok, "ok", "bad");

    const uint32_t reservation = configuration_table(map, st, reservation_guid);
    const bool reservation_ok = reservation && le32(reservation) == 0 && le32(reservation + 4) == 0 &&
                                le64(reservation + 8) == 0;
    flag(b, "memreserve_table", reservation_ok, "ok", "bad");

    const uint32_t cpu = configuration_table(map, st, cpu_state_guid);
    bool cpu_ok = cpu != 0;
    if (cpu_ok) {
        field(b, "entry_cpsr", le32(cpu));
        field(b, "entry_sctlr", le32(cpu + 4));
        field(b, "handoff_cpsr", le32(cpu + 8));
        field(b, "handoff_sctlr", le32(cpu + 12));
        // Only the handoff mode is compared with the entry CPSR's mode; the SCTLR values are
        // reported but not checked.
        cpu_ok = (le32(cpu + 8) & 0x1F) == (cpsr & 0x1F);
    }
    flag(b, "cpu_state_table", cpu_ok, "ok", "bad");

    // These add report lines; the verdict below does not use them.
    report_loaded_files(b, tree, map, st);
    report_uefi_periphery(b, tree, map, st);

    // r1 must hold all ones as well as every table check above.
    const bool pass = r1 == 0xFFFFFFFF && mmap_ok && map_table_ok && reservation_ok && cpu_ok;
    flag(b, "uefi_verdict", pass, "pass", "fail");
    return pass;
}
