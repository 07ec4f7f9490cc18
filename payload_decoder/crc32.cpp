#include "crc32.hpp"

#include "target_choices.hpp"

extern "C" {
uint32_t crc32_table[256];
}

namespace {

constexpr uint32_t crc32_polynomial = 0xEDB88320;
// Below this length one lane is as fast as four plus the join.
constexpr uint32_t lane_threshold = 4096;

// One table step per byte on the inverted register.
inline uint32_t crc32_bytes(uint32_t c, const uint8_t* data, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i)
        c = crc32_table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c;
}

// Product of two polynomials modulo the CRC polynomial, in the reflected
// representation where bit 31 is x^0.
uint32_t multiply_mod_p(uint32_t a, uint32_t b)
{
    uint32_t product = 0;
    for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if (a & m)
            product ^= b;
        b = (b & 1) ? (b >> 1) ^ crc32_polynomial : b >> 1;
    }
    return product;
}

// The register after running over length zero bytes from c: c times x^(8 length).
uint32_t shift_over_zeros(uint32_t c, uint32_t length)
{
    uint32_t power = 1u << 23;  // x^8
    for (; length != 0; length >>= 1) {
        if (length & 1)
            c = multiply_mod_p(power, c);
        power = multiply_mod_p(power, power);
    }
    return c;
}

// One lane a word at a time: the byte steps of a word need one load and one
// XOR for the word instead of a load and an XOR for each byte. Fewest
// instructions, for ARM, where the figure that counts is instructions; on
// long ranges the host's processors prefer the four independent lanes below.
uint32_t crc32_words(uint32_t c, const uint8_t* data, uint32_t length)
{
    const uint32_t head = (0u - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data))) & 3;
    if (length <= head)
        return crc32_bytes(c, data, length);
    c = crc32_bytes(c, data, head);
    data += head;
    length -= head;
    const uint8_t* const words_end = data + (length & ~3u);
    for (; data != words_end; data += 4) {
        uint32_t w;
        __builtin_memcpy(&w, __builtin_assume_aligned(data, 4), 4);  // little-endian, aligned
        c ^= w;
        c = crc32_table[c & 0xFF] ^ (c >> 8);
        c = crc32_table[c & 0xFF] ^ (c >> 8);
        c = crc32_table[c & 0xFF] ^ (c >> 8);
        c = crc32_table[c & 0xFF] ^ (c >> 8);
    }
    return crc32_bytes(c, data, length & 3);
}

constexpr bool crc32_four_lanes = !decoder_arm_choices;

}  // namespace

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
    if (!crc32_four_lanes || length < lane_threshold)
        return ~crc32_words(c, data, length);

    // Each step of one lane waits for the last; four independent lanes over
    // four quarters keep the processor busy. The register is linear in its
    // start value and the data, so the lanes started from zero join exactly:
    // R(c, A B) = R(c, A) shifted over |B| zero bytes, XOR R(0, B).
    const uint32_t quarter = length / 4;
    const uint8_t* a = data;
    const uint8_t* b = a + quarter;
    const uint8_t* d = b + quarter;
    const uint8_t* e = d + quarter;
    uint32_t cb = 0, cd = 0, ce = 0;
    for (uint32_t i = 0; i < quarter; ++i) {
        c = crc32_table[(c ^ a[i]) & 0xFF] ^ (c >> 8);
        cb = crc32_table[(cb ^ b[i]) & 0xFF] ^ (cb >> 8);
        cd = crc32_table[(cd ^ d[i]) & 0xFF] ^ (cd >> 8);
        ce = crc32_table[(ce ^ e[i]) & 0xFF] ^ (ce >> 8);
    }
    const uint32_t last = length - 3 * quarter;
    ce = crc32_bytes(ce, e + quarter, last - quarter);
    c = shift_over_zeros(c, quarter) ^ cb;
    c = shift_over_zeros(c, quarter) ^ cd;
    c = shift_over_zeros(c, last) ^ ce;
    return ~c;
}
