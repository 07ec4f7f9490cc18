#include "arena.hpp"

extern "C" {
uint8_t* arena_start;
uint8_t* arena_end;
uint8_t* arena_cursor;
int32_t arena_live_blocks;
}

void* arena_alloc(int32_t size)
{
    if (size < 0)
        return nullptr;
    uintptr_t base = reinterpret_cast<uintptr_t>(arena_cursor != nullptr ? arena_cursor : arena_start);
    uintptr_t block = (base + 7) & ~static_cast<uintptr_t>(7);
    // The cursor moves before the end test: after one failure every later request
    // fails too, until the live count drops to zero and rewinds the arena.
    arena_cursor = reinterpret_cast<uint8_t*>(block + static_cast<uint32_t>(size));
    if (arena_end != nullptr && arena_cursor >= arena_end)
        return nullptr;
    ++arena_live_blocks;
    return reinterpret_cast<void*>(block);
}

void arena_release(void*)
{
    if (--arena_live_blocks == 0)
        arena_cursor = arena_start;
}
