// libFuzzer target: any input through the single-call path, output bounded.
// Every outcome must be success or one of the decoder's messages, with the
// arena given back and nothing written past the bound.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "arena.hpp"
#include "unpack_wrapper.hpp"

namespace {

constexpr uint32_t output_bound = 1u << 20;
constexpr uint32_t guard_size = 4096;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    alignas(8) static uint8_t arena[0x10000];
    static uint8_t* output = static_cast<uint8_t*>(std::malloc(output_bound + guard_size));
    std::memset(output + output_bound, 0x5A, guard_size);
    arena_start = arena;
    arena_end = arena + sizeof arena;
    arena_cursor = nullptr;
    arena_live_blocks = 0;

    uint32_t decoded = 0;
    xz_unpack_buffer_bounded(data, static_cast<uint32_t>(size), output, output_bound, accept_message, &decoded);

    if (arena_live_blocks != 0 || arena_cursor != arena_start || decoded > output_bound)
        std::abort();
    for (uint32_t i = 0; i < guard_size; ++i)
        if (output[output_bound + i] != 0x5A)
            std::abort();
    return 0;
}
