// Bump allocator over the 64 KiB arena above the boot core's stack.
#pragma once

#include <stdint.h>

extern "C" {
// Bounds set by the unpack step before the decoder runs; arena_end 0 means no limit.
extern uint8_t* arena_start;
extern uint8_t* arena_end;
// Bookkeeping owned by the allocator; zero at boot because it lives in the
// zero-initialised data.
extern uint8_t* arena_cursor;
extern int32_t arena_live_blocks;
}

// Returns an 8-byte-aligned block of size bytes, or null. The block is not cleared.
[[nodiscard]] void* arena_alloc(int32_t size);

// Gives a block back; the arena rewinds whole when the last live block goes.
void arena_release(void* block);
