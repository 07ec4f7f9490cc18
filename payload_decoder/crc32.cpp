#include "crc32.hpp"

extern "C" {
uint32_t crc32_table[256];
}

constexpr uint32_t crc32_polynomial = 0xEDB88320;

void crc32_table_fill()
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c >> 1) ^ ((c & 1) ? crc32_polynomial : 0);
        crc32_table[i] = c;
    }
}

uint32_t crc32_continue(uint32_t previous, const uint8_t* data, uint32_t length)
{
    uint32_t c = ~previous;
    for (uint32_t i = 0; i < length; ++i)
        c = crc32_table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}
