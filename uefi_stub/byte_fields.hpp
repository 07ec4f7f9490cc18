// Little-endian fields at any byte offset, read and written a byte at a
// time: records that the firmware or the kernel define packed (event-log
// entries, the tagged event, the screen description) have 16- and 32-bit
// fields at offsets that a wider access may not reach on the CPU, and the
// image is built without unaligned accesses.
#pragma once

#include <stdint.h>

inline uint16_t load_le16(const void* at)
{
    const auto* p = static_cast<const uint8_t*>(at);
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t load_le32(const void* at)
{
    const auto* p = static_cast<const uint8_t*>(at);
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void store_le16(void* at, uint16_t value)
{
    auto* p = static_cast<uint8_t*>(at);
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

inline void store_le32(void* at, uint32_t value)
{
    auto* p = static_cast<uint8_t*>(at);
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}
