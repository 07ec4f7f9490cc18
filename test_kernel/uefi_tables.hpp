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

struct memory_map {
    uint32_t start, size, desc_size, desc_ver;
};

// A virtual address that SetVirtualAddressMap gave a runtime region, as physical.
uint32_t physical_address(const memory_map& m, uint32_t address);

// The VendorTable of the system table's configuration table with this GUID
// (its 16 bytes as they lie in memory), or 0.
uint32_t configuration_table(const memory_map& m, uint32_t system_table, const uint8_t* guid);
