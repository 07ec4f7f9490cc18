/*
 * Reports, one key=value line each, what the UEFI stub left in configuration tables and what the
 * device tree says of PCI. It covers the TPM event-log header, the SHA-256 digests of the stub's
 * tagged PCR-9 events, the random seed, the screen description and each answering PCI function
 * under the first ECAM-compatible node. Each table is looked up by GUID through
 * configuration_table, and a report writes nothing when its table is absent. All memory is read a
 * byte at a time through bytes_at, so no read needs alignment.
 */
#include "uefi_periphery_checks.hpp"

namespace {

// The tables' GUIDs, as their 16 bytes lie in memory.
constexpr uint8_t event_log_guid[16] = {0xB0, 0x9C, 0x79, 0xB7, 0xA2, 0xEC, 0x43, 0x49,
                                        0x96, 0x67, 0x1F, 0xAE, 0x07, 0xB7, 0x47, 0xFA};
constexpr uint8_t final_events_guid[16] = {0x96, 0xD0, 0x2E, 0x1E, 0xE2, 0x30, 0x54, 0x42,
                                           0xBD, 0x89, 0x86, 0x3B, 0xBE, 0xF8, 0x23, 0x25};
constexpr uint8_t random_seed_guid[16] = {0xBC, 0xE5, 0xE1, 0x1C, 0xEB, 0x7C, 0xF2, 0x42,
                                          0x81, 0xE5, 0x8A, 0xAD, 0xF1, 0x80, 0xF5, 0x7B};
constexpr uint8_t screen_guid[16] = {0x0A, 0xC2, 0x3F, 0xE0, 0xDC, 0x85, 0x6E, 0x40,
                                     0xB9, 0x0E, 0x4A, 0xB5, 0x02, 0x37, 0x1D, 0x95};

// These are compared with an event's type word and digest IDs, and the two tags with the first
// word of an event's data.
constexpr uint32_t ev_event_tag = 6;
constexpr uint16_t sha256 = 0x000B;
constexpr uint32_t initrd_tag = 0x8F3B22EC;
constexpr uint32_t load_options_tag = 0x8F3B22ED;

// The word is built from four byte reads in any alignment. p[3] is widened first because shifting
// the promoted int by 24 would overflow for bytes of 0x80 and above.
uint32_t le32_at(uint32_t address)
{
    const volatile uint8_t* p = bytes_at(address);
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16_at(uint32_t address) { return uint16_t(bytes_at(address)[0] | bytes_at(address)[1] << 8); }
// Big-endian, as device-tree cells are stored.
uint32_t be32_at(uint32_t address)
{
    const volatile uint8_t* p = bytes_at(address);
    return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// Writes the low digits nibbles of value, most significant first, in lower case. For example, 0x1A
// with 2 digits takes shifts 4 and 0 and gives "1a".
void put_hex_digits(line_buffer& b, uint32_t value, int digits)
{
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        const char digit[2] = {"0123456789abcdef"[(value >> shift) & 0xF], 0};
        put(b, digit);
    }
}

void put_bytes(line_buffer& b, uint32_t address, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        put_hex_digits(b, bytes_at(address)[i], 2);
}

void report_bytes(line_buffer& b, const char* key, uint32_t address, uint32_t count)
{
    put(b, key);
    put(b, "=");
    put_bytes(b, address, count);
    emit(b);
}

// Compares exactly count bytes, zeros included. The 16 used for the log signature therefore take
// in its terminating zero.
bool same_text(uint32_t address, const char* text, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        if (bytes_at(address)[i] != uint8_t(text[i]))
            return false;
    return true;
}

// ---- the TPM ----

struct algorithm_list {
    // This is the address of the first 4-byte entry (a 16-bit algorithm ID, then its 16-bit digest
    // size) and how many entries follow.
    uint32_t entries;
    uint32_t count;
};

// Stores the digest size of id. It returns false for an unknown ID, so the caller stops rather
// than stepping by a wrong size.
bool digest_size(const algorithm_list& algorithms, uint16_t id, uint32_t* size)
{
    for (uint32_t i = 0; i < algorithms.count; ++i)
        if (le16_at(algorithms.entries + 4 * i) == id) {
            *size = le16_at(algorithms.entries + 4 * i + 2);
            return true;
        }
    return false;
}

// "tpm_<event>_sha256_<where>=<digest>" for each of the stub's tagged PCR-9
// events among count crypto-agile events from at (up to end when not 0).
void report_tagged_events(line_buffer& b, const algorithm_list& algorithms, uint32_t at, uint32_t count,
                          uint32_t end, const char* where)
{
    // For the log, count is all ones and end bounds the walk. For the final events, end is 0 and
    // count bounds it.
    for (uint32_t e = 0; e < count && (end == 0 || at < end); ++e) {
        // Every event must carry one digest per algorithm of the header. Any other count ends the
        // walk, because later events could no longer be found.
        if (le32_at(at + 8) != algorithms.count)
            return;
        // The digests start 12 bytes in, after the PCR index, event type and digest count. digest
        // stays 0 unless a SHA-256 one is among them.
        uint32_t q = at + 12, digest = 0;
        for (uint32_t d = 0; d < algorithms.count; ++d) {
            const uint16_t id = le16_at(q);
            uint32_t size;
            if (!digest_size(algorithms, id, &size))
                return;
            if (id == sha256)
                digest = q + 2;
            q += 2 + size;
        }
        // The data size follows the last digest, and the data comes right after it.
        const uint32_t data_size = le32_at(q), data = q + 4;
        // Only PCR 9 events of type ev_event_tag, with at least 8 data bytes and a SHA-256 digest,
        // are reported.
        if (le32_at(at) == 9 && le32_at(at + 4) == ev_event_tag && data_size >= 8 && digest) {
            const uint32_t tag = le32_at(data);
            // Unknown tags are still reported, under "tpm_tag".
            put(b, tag == load_options_tag ? "tpm_load_options" : tag == initrd_tag ? "tpm_initrd" : "tpm_tag");
            put(b, "_sha256_");
            put(b, where);
            put(b, "=");
            put_bytes(b, digest, 32);
            emit(b);
        }
        at = data + data_size;
    }
}

void report_tpm(line_buffer& b, const memory_map& map, uint32_t system_table)
{
    const uint32_t record = configuration_table(map, system_table, event_log_guid);
    if (!record)
        return;
    // The stub's record holds the log size at +0, the final-events size at +4, a format byte at +8
    // and the log itself from +9.
    const uint32_t log_size = le32_at(record), format = bytes_at(record + 8)[0], log = record + 9;
    field(b, "tpm_log_size", log_size);
    field(b, "tpm_final_events_size", le32_at(record + 4));
    field(b, "tpm_log_format", format);
    // Only a format 2 log is walked, and only when it is long enough to reach the algorithm list
    // and its first event's data opens at log + 32 with the 16-byte signature.
    if (format != 2 || log_size < 60 || !same_text(log + 32, "Spec ID Event03", 16))
        return;
    // The algorithm count lies 24 bytes into the first event's data, at log + 56, and its entries
    // follow at log + 60.
    const algorithm_list algorithms = {log + 60, le32_at(log + 56)};
    // The first event's data size at log + 28 tells where the crypto-agile events begin: right
    // after that data, which starts at log + 32.
    report_tagged_events(b, algorithms, log + 32 + le32_at(log + 28), 0xFFFFFFFF, log + log_size, "log");
    if (const uint32_t final_events = configuration_table(map, system_table, final_events_guid)) {
        // This table keeps its event count at +8 and its events from +16.
        field(b, "tpm_final_events", le32_at(final_events + 8));
        report_tagged_events(b, algorithms, final_events + 16, le32_at(final_events + 8), 0, "final");
    }
}

// ---- the random seed and the screen ----

void report_random_seed(line_buffer& b, const memory_map& map, uint32_t system_table)
{
    const uint32_t record = configuration_table(map, system_table, random_seed_guid);
    if (!record)
        return;
    const uint32_t size = le32_at(record);
    field(b, "rng_seed_size", size);
    report_bytes(b, "rng_seed", record + 4, size < 200 ? size : 200);  // as much as a line holds
}

void report_screen(line_buffer& b, const memory_map& map, uint32_t system_table)
{
    const uint32_t r = configuration_table(map, system_table, screen_guid);
    if (!r)
        return;
    // Each field is read at a fixed offset of the record, 16 or 32 bits little-endian; the eight
    // colour bytes are reported as hex.
    field(b, "screen_kind", bytes_at(r + 0x0f)[0]);
    field(b, "screen_width", le16_at(r + 0x12));
    field(b, "screen_height", le16_at(r + 0x14));
    field(b, "screen_depth", le16_at(r + 0x16));
    field(b, "screen_base", le32_at(r + 0x18));
    field(b, "screen_size", le32_at(r + 0x1c));
    field(b, "screen_line_length", le16_at(r + 0x24));
    report_bytes(b, "screen_colours", r + 0x26, 8);
    field(b, "screen_features", le32_at(r + 0x36));
}

// ---- PCI ----

bool is_text(uint32_t address, const char* text)
{
    uint32_t i = 0;
    for (; text[i]; ++i)
        if (bytes_at(address)[i] != uint8_t(text[i]))
            return false;
    return bytes_at(address)[i] == 0;
}

// The configuration space of the first node compatible with
// "pci-host-ecam-generic": the first address of its "reg" (two cells each
// for address and size); 0 without one, or above 4 GiB.
uint32_t ecam_base(uint32_t tree)
{
    // sizeof counts the terminating zero (22 bytes), so a match needs the whole string and its
    // zero inside the property.
    constexpr char ecam_generic[] = "pci-host-ecam-generic";
    bool ecam = false;
    uint32_t reg = 0;
    tree_walk w = walk_tree(tree);
    tree_tag tag;
    while (next_tag(w, tag)) {
        // A begin or end tag closes the run of properties being read, so that node is judged
        // before anything is reset.
        if (tag.kind != fdt_prop) {
            if (ecam && reg)
                return be32_at(reg) == 0 ? be32_at(reg + 4) : 0;
            // Only a new node clears the findings; an end tag leaves them as they are.
            if (tag.kind == fdt_begin_node) {
                ecam = false;
                reg = 0;
            }
        } else if (is_text(tag.name, "compatible")) {
            // Each string of the list that fits in the property, its zero too.
            for (uint32_t i = 0; i + sizeof ecam_generic <= tag.length; ++i)
                ecam = ecam || ((i == 0 || bytes_at(tag.value)[i - 1] == 0) && is_text(tag.value + i, ecam_generic));
        } else if (is_text(tag.name, "reg") && tag.length >= 16) {
            // 16 bytes hold one whole address and size pair of two cells each.
            reg = tag.value;
        }
    }
    // The walk ended, or the tree stopped holding together, without a node that had both.
    return 0;
}

// Bus sits from bit 20, device from bit 15 and function from bit 12. For example, bus 1, device 2,
// function 3, offset 8 gives ecam + 0x113008.
uint32_t config_read(uint32_t ecam, uint32_t bus, uint32_t device, uint32_t function, uint32_t offset)
{
    return le32(ecam + (bus << 20 | device << 15 | function << 12 | offset));
}

// "pci_BB_DD_F=IIIIIIII/CCCC/MMMM" for each function on the first buses: its
// device and vendor IDs, its class word and its command register.
void report_pci(line_buffer& b, uint32_t tree)
{
    const uint32_t ecam = ecam_base(tree);
    if (!ecam)
        return;
    // Only buses 0 to 3 are scanned, 32 devices each.
    for (uint32_t bus = 0; bus < 4; ++bus)
        for (uint32_t device = 0; device < 32; ++device) {
            // Bit 7 of the header-type byte at offset 0xE marks a multi-function device, and only
            // then are functions 1 to 7 probed.
            const bool multifunction = (config_read(ecam, bus, device, 0, 0xC) >> 16) & 0x80;
            for (uint32_t function = 0; function < (multifunction ? 8u : 1u); ++function) {
                const uint32_t id = config_read(ecam, bus, device, function, 0);
                // A vendor ID of 0xFFFF means nothing answers at this function.
                if ((id & 0xFFFF) == 0xFFFF)
                    continue;
                put(b, "pci_");
                put_hex_digits(b, bus, 2);
                put(b, "_");
                put_hex_digits(b, device, 2);
                put(b, "_");
                put_hex_digits(b, function, 1);
                put(b, "=");
                put_hex_digits(b, id, 8);
                put(b, "/");
                // The upper half of the word at offset 8: class and subclass.
                put_hex_digits(b, config_read(ecam, bus, device, function, 8) >> 16, 4);
                put(b, "/");
                // The command register, the low half of the word at offset 4.
                put_hex_digits(b, config_read(ecam, bus, device, function, 4) & 0xFFFF, 4);
                emit(b);
            }
        }
}

}  // namespace

void report_uefi_periphery(line_buffer& b, uint32_t tree, const memory_map& map, uint32_t system_table)
{
    report_tpm(b, map, system_table);
    report_random_seed(b, map, system_table);
    report_screen(b, map, system_table);
    report_pci(b, tree);
}
