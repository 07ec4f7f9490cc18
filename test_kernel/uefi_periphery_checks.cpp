#include "uefi_periphery_checks.hpp"

namespace {

// ---- report lines ----

void put_hex_digits(line_buffer& b, uint32_t value, int digits)
{
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        const char digit[2] = {"0123456789abcdef"[(value >> shift) & 0xF], 0};
        put(b, digit);
    }
}

void report_bytes(line_buffer& b, const char* key, const uint8_t* bytes, uint32_t count)
{
    put(b, key);
    put(b, "=");
    for (uint32_t i = 0; i < count; ++i)
        put_hex_digits(b, bytes[i], 2);
    emit(b);
}

// ---- memory ----

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
const uint8_t* at(uint32_t address) { return reinterpret_cast<const uint8_t*>(address); }

bool same(const uint8_t* a, const char* b, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        if (a[i] != static_cast<uint8_t>(b[i]))
            return false;
    return true;
}

uint32_t length_of(const char* s)
{
    uint32_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// ---- the device tree ----

constexpr uint32_t fdt_begin_node = 1;
constexpr uint32_t fdt_end_node = 2;
constexpr uint32_t fdt_prop = 3;
constexpr uint32_t fdt_nop = 4;

struct tree_facts {
    uint64_t system_table = 0;
    uint64_t mmap_start = 0;
    uint32_t mmap_size = 0;
    uint32_t mmap_desc_size = 0;
    uint64_t ecam_base = 0;
    bool have_ecam = false;
};

bool is_named(const uint8_t* name, const char* wanted) { return same(name, wanted, length_of(wanted) + 1); }

bool string_list_has(const uint8_t* value, uint32_t length, const char* wanted)
{
    const uint32_t n = length_of(wanted);
    for (uint32_t i = 0; i < length;) {
        uint32_t j = i;
        while (j < length && value[j])
            ++j;
        if (j - i == n && same(value + i, wanted, n))
            return true;
        i = j + 1;
    }
    return false;
}

// One walk over the tree: "/chosen"'s properties and the first generic
// ECAM host bridge's "reg" (with two address and two size cells).
tree_facts read_tree(uint32_t address)
{
    tree_facts facts;
    const uint8_t* tree = at(address);
    const uint8_t* p = tree + be32(tree + 8);
    const uint8_t* strings = tree + be32(tree + 12);
    int depth = 0;
    bool in_chosen = false;
    bool node_is_ecam = false;
    const uint8_t* node_reg = nullptr;
    for (;;) {
        const uint32_t token = be32(p);
        p += 4;
        if ((token == fdt_begin_node || token == fdt_end_node) && node_is_ecam && node_reg && !facts.have_ecam) {
            facts.ecam_base = be64(node_reg);
            facts.have_ecam = true;
        }
        if (token == fdt_begin_node) {
            const char* name = reinterpret_cast<const char*>(p);
            const uint32_t n = length_of(name);
            ++depth;
            in_chosen = depth == 2 && n == 6 && same(p, "chosen", 6);
            node_is_ecam = false;
            node_reg = nullptr;
            p += (n + 4) & ~3u;
        } else if (token == fdt_end_node) {
            node_is_ecam = false;
            node_reg = nullptr;
            in_chosen = false;
            if (--depth == 0)
                break;
        } else if (token == fdt_prop) {
            const uint32_t length = be32(p);
            const uint8_t* name = strings + be32(p + 4);
            const uint8_t* value = p + 8;
            if (in_chosen && is_named(name, "quarn,uefi-system-table"))
                facts.system_table = be64(value);
            else if (in_chosen && is_named(name, "quarn,uefi-mmap-start"))
                facts.mmap_start = be64(value);
            else if (in_chosen && is_named(name, "quarn,uefi-mmap-size"))
                facts.mmap_size = be32(value);
            else if (in_chosen && is_named(name, "quarn,uefi-mmap-desc-size"))
                facts.mmap_desc_size = be32(value);
            else if (is_named(name, "compatible"))
                node_is_ecam = string_list_has(value, length, "pci-host-ecam-generic");
            else if (is_named(name, "reg") && length >= 16)
                node_reg = value;
            p += 8 + ((length + 3) & ~3u);
        } else if (token != fdt_nop) {
            break;
        }
    }
    return facts;
}

// ---- configuration tables ----

struct guid_bytes {
    uint8_t b[16];
};

// A GUID as the firmware stores it: the first three fields little-endian.
constexpr guid_bytes guid(uint32_t d1, uint16_t d2, uint16_t d3, uint64_t d4)
{
    guid_bytes g{};
    for (int i = 0; i < 4; ++i)
        g.b[i] = static_cast<uint8_t>(d1 >> 8 * i);
    g.b[4] = static_cast<uint8_t>(d2);
    g.b[5] = static_cast<uint8_t>(d2 >> 8);
    g.b[6] = static_cast<uint8_t>(d3);
    g.b[7] = static_cast<uint8_t>(d3 >> 8);
    for (int i = 0; i < 8; ++i)
        g.b[8 + i] = static_cast<uint8_t>(d4 >> (56 - 8 * i));
    return g;
}

constexpr guid_bytes event_log_guid = guid(0xB7799CB0, 0xECA2, 0x4943, 0x96671FAE07B747FA);
constexpr guid_bytes final_events_guid = guid(0x1E2ED096, 0x30E2, 0x4254, 0xBD89863BBEF82325);
constexpr guid_bytes random_seed_guid = guid(0x1CE1E5BC, 0x7CEB, 0x42F2, 0x81E58AADF180F57B);
constexpr guid_bytes screen_guid = guid(0xE03FC20A, 0x85DC, 0x406E, 0xB90E4AB502371D95);

constexpr uint64_t memory_runtime = 0x8000000000000000;

// The firmware converts the system table's own pointers when the stub sets
// the virtual map: such an address goes back to its physical one through
// the runtime descriptors of the memory map.
uint32_t physical(const tree_facts& facts, uint32_t address)
{
    if (facts.mmap_start == 0 || facts.mmap_desc_size < 40)
        return address;
    for (uint32_t offset = 0; offset + facts.mmap_desc_size <= facts.mmap_size; offset += facts.mmap_desc_size) {
        const uint8_t* d = at(static_cast<uint32_t>(facts.mmap_start)) + offset;
        const uint64_t physical_start = le32(d + 8) | uint64_t(le32(d + 12)) << 32;
        const uint64_t virtual_start = le32(d + 16) | uint64_t(le32(d + 20)) << 32;
        const uint64_t bytes = (le32(d + 24) | uint64_t(le32(d + 28)) << 32) * 4096;
        const uint64_t attribute = le32(d + 32) | uint64_t(le32(d + 36)) << 32;
        if ((attribute & memory_runtime) && address >= virtual_start && address - virtual_start < bytes)
            return static_cast<uint32_t>(physical_start + (address - virtual_start));
    }
    return address;
}

struct configuration {
    const uint8_t* entries = nullptr;
    uint32_t count = 0;
};

const uint8_t* find_table(const configuration& tables, const guid_bytes& wanted)
{
    for (uint32_t i = 0; i < tables.count; ++i) {
        const uint8_t* entry = tables.entries + 20 * i;
        bool match = true;
        for (int k = 0; k < 16; ++k)
            match = match && entry[k] == wanted.b[k];
        if (match)
            return at(le32(entry + 16));
    }
    return nullptr;
}

// ---- the TPM ----

constexpr uint32_t ev_event_tag = 6;
constexpr uint16_t sha256 = 0x000B;
constexpr uint32_t initrd_tag = 0x8F3B22EC;
constexpr uint32_t load_options_tag = 0x8F3B22ED;

struct algorithm_list {
    const uint8_t* entries = nullptr;
    uint32_t count = 0;
};

uint16_t digest_size(const algorithm_list& algorithms, uint16_t id)
{
    for (uint32_t i = 0; i < algorithms.count; ++i)
        if (le16(algorithms.entries + 4 * i) == id)
            return le16(algorithms.entries + 4 * i + 2);
    return 0xFFFF;
}

// Reports the SHA-256 digests of the stub's tagged events among count
// crypto-agile events from p (at most end, when end is not null).
void report_tagged_events(line_buffer& b, const algorithm_list& algorithms, const uint8_t* p, uint32_t count, const uint8_t* end,
                          const char* where)
{
    for (uint32_t e = 0; e < count && (end == nullptr || p < end); ++e) {
        const uint32_t pcr = le32(p);
        const uint32_t type = le32(p + 4);
        const uint32_t digests = le32(p + 8);
        if (digests != algorithms.count)
            return;
        const uint8_t* q = p + 12;
        const uint8_t* sha256_digest = nullptr;
        for (uint32_t d = 0; d < digests; ++d) {
            const uint16_t id = le16(q);
            const uint16_t size = digest_size(algorithms, id);
            if (size == 0xFFFF)
                return;
            if (id == sha256)
                sha256_digest = q + 2;
            q += 2 + size;
        }
        const uint32_t data_size = le32(q);
        const uint8_t* data = q + 4;
        if (pcr == 9 && type == ev_event_tag && data_size >= 8 && sha256_digest) {
            const uint32_t tag = le32(data);
            put(b, tag == load_options_tag ? "tpm_load_options_sha256_" : tag == initrd_tag ? "tpm_initrd_sha256_"
                                                                                            : "tpm_tag_sha256_");
            put(b, where);
            put(b, "=");
            for (uint32_t i = 0; i < 32; ++i)
                put_hex_digits(b, sha256_digest[i], 2);
            emit(b);
        }
        p = data + data_size;
    }
}

void report_tpm(line_buffer& b, const configuration& tables)
{
    const uint8_t* record = find_table(tables, event_log_guid);
    if (!record)
        return;
    const uint32_t log_size = le32(record);
    field(b, "tpm_log_size", log_size);
    field(b, "tpm_final_events_size", le32(record + 4));
    field(b, "tpm_log_format", record[8]);
    const uint8_t* log = record + 9;
    if (record[8] != 2 || log_size < 60 || !same(log + 32, "Spec ID Event03", 16))
        return;
    const algorithm_list algorithms = {log + 60, le32(log + 56)};
    field(b, "tpm_algorithms", algorithms.count);
    const uint8_t* after_spec_id = log + 32 + le32(log + 28);
    report_tagged_events(b, algorithms, after_spec_id, 0xFFFFFFFF, log + log_size, "log");
    const uint8_t* final_events = find_table(tables, final_events_guid);
    if (final_events) {
        field(b, "tpm_final_events", le32(final_events + 8));
        report_tagged_events(b, algorithms, final_events + 16, le32(final_events + 8), nullptr, "final");
    }
}

// ---- the random seed and the screen ----

void report_random_seed(line_buffer& b, const configuration& tables)
{
    const uint8_t* record = find_table(tables, random_seed_guid);
    if (!record)
        return;
    const uint32_t size = le32(record);
    field(b, "rng_seed_size", size);
    report_bytes(b, "rng_seed", record + 4, size < 200 ? size : 200);  // as much as a line holds
}

void report_screen(line_buffer& b, const configuration& tables)
{
    const uint8_t* r = find_table(tables, screen_guid);
    if (!r)
        return;
    field(b, "screen_kind", r[0x0f]);
    field(b, "screen_width", le16(r + 0x12));
    field(b, "screen_height", le16(r + 0x14));
    field(b, "screen_depth", le16(r + 0x16));
    field(b, "screen_base", le32(r + 0x18));
    field(b, "screen_size", le32(r + 0x1c));
    field(b, "screen_line_length", le16(r + 0x24));
    report_bytes(b, "screen_colours", r + 0x26, 8);
    field(b, "screen_features", le32(r + 0x36));
}

// ---- PCI ----

uint32_t config_read(uint32_t ecam, uint32_t bus, uint32_t device, uint32_t function, uint32_t offset)
{
    return *reinterpret_cast<const volatile uint32_t*>(ecam + (bus << 20 | device << 15 | function << 12 | offset));
}

// Every function on the first buses: "pci_BB_DD_F=IIIIIIII/CCCC/MMMM", the
// device and vendor IDs, the class word and the command register.
void report_pci(line_buffer& b, const tree_facts& facts)
{
    if (!facts.have_ecam || facts.ecam_base >> 32)
        return;
    const auto ecam = static_cast<uint32_t>(facts.ecam_base);
    for (uint32_t bus = 0; bus < 4; ++bus)
        for (uint32_t device = 0; device < 32; ++device)
            for (uint32_t function = 0; function < 8; ++function) {
                const uint32_t id = config_read(ecam, bus, device, function, 0);
                if ((id & 0xFFFF) == 0xFFFF) {
                    if (function == 0)
                        break;
                    continue;
                }
                    put(b, "pci_");
                put_hex_digits(b, bus, 2);
                put(b, "_");
                put_hex_digits(b, device, 2);
                put(b, "_");
                put_hex_digits(b, function, 1);
                put(b, "=");
                put_hex_digits(b, id, 8);
                put(b, "/");
                put_hex_digits(b, config_read(ecam, bus, device, function, 8) >> 16, 4);
                put(b, "/");
                put_hex_digits(b, config_read(ecam, bus, device, function, 4) & 0xFFFF, 4);
                emit(b);
                const bool multifunction = (config_read(ecam, bus, device, 0, 0xC) >> 16) & 0x80;
                if (function == 0 && !multifunction)
                    break;
            }
}

}  // namespace

void report_uefi_periphery(line_buffer& b, uint32_t device_tree)
{
    const tree_facts facts = read_tree(device_tree);
    report_pci(b, facts);
    if (facts.system_table == 0 || facts.system_table >> 32)
        return;
    const uint8_t* system_table = at(static_cast<uint32_t>(facts.system_table));
    const configuration tables = {at(physical(facts, le32(system_table + 68))), le32(system_table + 64)};
    field(b, "uefi_configuration_tables", tables.count);
    report_tpm(b, tables);
    report_random_seed(b, tables);
    report_screen(b, tables);
}
