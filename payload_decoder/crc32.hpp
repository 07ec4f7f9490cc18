// CRC-32 (reflected polynomial 0xEDB88320) in continuing form, table driven.
#pragma once

#include <stdint.h>

extern "C" uint32_t crc32_table[256];

// Builds crc32_table; must run before crc32_continue.
void crc32_table_fill();

// CRC-32 of length bytes at data, continuing from previous (0 to start).
[[nodiscard]] uint32_t crc32_continue(uint32_t previous, const uint8_t* data, uint32_t length);
