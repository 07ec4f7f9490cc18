// libFuzzer target: any input through the single-call path, output bounded.
// Every outcome must be success or one of the decoder's messages, with the
// arena given back and nothing touched outside the destination. The input is
// decoded twice, once as the image does and once with the symbol decoder's
// one-window way turned off: result, decoded size and every byte of the
// destination must be the same.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "arena.hpp"
#include "lzma_symbols.hpp"
#include "unpack_wrapper.hpp"

namespace {

constexpr uint32_t output_bound = 1u << 20;
constexpr uint32_t guard_size = 4096;
constexpr uint8_t guard_fill = 0x5A;

void accept_message(const char* message)
{
    static const char* const known[] = {
        "XZ decompressor ran out of memory",
        "Input is not in the XZ format (wrong magic bytes)",
        "Input was encoded with settings that are not supported by this XZ decoder",
        "XZ-compressed data is corrupt",
    };
    for (const char* k : known)
        if (std::strcmp(message, k) == 0)
            return;
    std::abort();  // includes "Bug in the XZ decompressor"
}

// Guard zones in front of and behind the destination: poisoned, so that any
// read or write there stops the run, and filled, so that a write is seen even
// where the poison is not checked.
uint8_t* guarded_output()
{
    auto* b = static_cast<uint8_t*>(std::malloc(guard_size + output_bound + guard_size));
    std::memset(b, guard_fill, guard_size);
    std::memset(b + guard_size + output_bound, guard_fill, guard_size);
    ASAN_POISON_MEMORY_REGION(b, guard_size);
    ASAN_POISON_MEMORY_REGION(b + guard_size + output_bound, guard_size);
    return b + guard_size;
}

bool guards_intact(const uint8_t* output)
{
    const uint8_t* zones[] = {output - guard_size, output + output_bound};
    for (const uint8_t* z : zones) {
        ASAN_UNPOISON_MEMORY_REGION(z, guard_size);
        for (uint32_t i = 0; i < guard_size; ++i)
            if (z[i] != guard_fill)
                return false;
        ASAN_POISON_MEMORY_REGION(z, guard_size);
    }
    return true;
}

struct outcome {
    int32_t result;
    uint32_t decoded;
};

outcome decode_into(uint8_t* output, const uint8_t* data, size_t size, bool one_window)
{
    alignas(8) static uint8_t arena[0x10000];
    arena_start = arena;
    arena_end = arena + sizeof arena;
    arena_cursor = nullptr;
    arena_live_blocks = 0;
    one_window_way_enabled = one_window;
    // What an earlier input left must not tell the two runs apart.
    std::memset(output, 0, output_bound);
    outcome o{0, 0};
    o.result = xz_unpack_buffer_bounded(data, static_cast<uint32_t>(size), output, output_bound, accept_message,
                                        &o.decoded);
    if (arena_live_blocks != 0 || arena_cursor != arena_start || o.decoded > output_bound || !guards_intact(output))
        std::abort();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static uint8_t* const fast = guarded_output();
    static uint8_t* const careful = guarded_output();
    const outcome a = decode_into(fast, data, size, true);
    const outcome b = decode_into(careful, data, size, false);
    if (a.result != b.result || a.decoded != b.decoded || std::memcmp(fast, careful, output_bound) != 0)
        std::abort();
    return 0;
}
