// Under AddressSanitizer, the simulated firmware marks the bytes of its
// memory that the stub may not touch: the gaps after its own records and the
// pool blocks, released pool blocks and pages, the part of a caller's
// memory-map buffer past the descriptors written into it, and the like. The
// sanitizer cannot see this memory otherwise, since it is mapped at a fixed
// address and never allocated.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <utility>
#include <vector>

#include "simulated_firmware.hpp"

#ifdef SIMULATED_FIRMWARE_UNDER_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace sim {

#ifdef SIMULATED_FIRMWARE_UNDER_ADDRESS_SANITIZER
// What is marked, to be cleared when the firmware goes: clearing its whole
// memory at once would cost the sanitizer a write of all its shadow.
inline std::vector<std::pair<uint64_t, uint64_t>>& poisoned_ranges() {
    static std::vector<std::pair<uint64_t, uint64_t>> ranges;
    return ranges;
}
#endif

// Only the simulated memory is marked: a caller's buffer elsewhere (a
// test's, on the host's stack or heap) is the host sanitizer's to watch.
inline bool in_simulated_memory(uint64_t at, uint64_t bytes) { return at >= memory_base && at + bytes <= memory_end; }

inline void poison(uint64_t at, uint64_t bytes) {
#ifdef SIMULATED_FIRMWARE_UNDER_ADDRESS_SANITIZER
    if (!in_simulated_memory(at, bytes)) return;
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(at), bytes);
    poisoned_ranges().emplace_back(at, bytes);
#else
    (void)at, (void)bytes;
#endif
}

inline void unpoison(uint64_t at, uint64_t bytes) {
#ifdef SIMULATED_FIRMWARE_UNDER_ADDRESS_SANITIZER
    if (!in_simulated_memory(at, bytes)) return;
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(at), bytes);
#else
    (void)at, (void)bytes;
#endif
}

// Everything marked so far cleared, for the next firmware's mapping.
inline void unpoison_all() {
#ifdef SIMULATED_FIRMWARE_UNDER_ADDRESS_SANITIZER
    for (const auto& [at, bytes] : poisoned_ranges()) ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(at), bytes);
    poisoned_ranges().clear();
#endif
}

// Bytes a test reads where the stub may not, such as a pool block's gap.
#ifdef SIMULATED_FIRMWARE_UNDER_ADDRESS_SANITIZER
__attribute__((no_sanitize("address")))
#endif
inline std::vector<uint8_t> untouchable_bytes(uint64_t at, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < bytes; ++i) out[i] = reinterpret_cast<const volatile uint8_t*>(at)[i];
    return out;
}

}  // namespace sim
