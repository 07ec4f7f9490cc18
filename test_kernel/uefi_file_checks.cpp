/*
 * Reports the initial RAM disk that a UEFI configuration table describes, as its base, size and a
 * CRC-32 of its bytes, and then the device tree root's "model" text.
 */
#include "uefi_file_checks.hpp"

namespace {

// The initial RAM disk's table GUID, as its 16 bytes lie in memory.
constexpr uint8_t initrd_table_guid[16] = {0x27, 0xE4, 0x68, 0x55, 0xFC, 0x68, 0x3D, 0x4F,
                                           0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68};

// Bitwise, low bit first CRC-32 over n bytes from address: it starts from all ones, XORs in the
// polynomial whenever the bit shifted out was set, and inverts at the end, so n of 0 gives 0.
uint32_t crc32(uint32_t address, uint32_t n)
{
    uint32_t c = 0xFFFFFFFF;
    for (uint32_t i = 0; i < n; ++i) {
        c ^= bytes_at(address)[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320 & (0u - (c & 1)));
    }
    return ~c;
}

}  // namespace

void report_loaded_files(line_buffer& b, uint32_t tree, const memory_map& map, uint32_t system_table)
{
    if (const uint32_t record = configuration_table(map, system_table, initrd_table_guid)) {
        // The table record holds the disk's base at +0 and its size at +4, both little-endian.
        const uint32_t base = le32(record), size = le32(record + 4);
        field(b, "initrd_base", base);
        field(b, "initrd_size", size);
        field(b, "initrd_crc", crc32(base, size));
    } else {
        flag(b, "initrd", false, "", "none");
    }
    const property model = node_property(tree, "", "model");
    // The model is passed on as a C string only when it has bytes and its last byte is a zero, so
    // the text cannot run past the property.
    const bool terminated = model.value != 0 && model.length != 0 && bytes_at(model.value)[model.length - 1] == 0;
    flag(b, "model", terminated, reinterpret_cast<const char*>(model.value), "none");
}
