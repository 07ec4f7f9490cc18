// Seed material for the kernel's random number generator: the firmware's
// generator, the "RandomSeed" variable and a seed that an earlier boot stage
// left, joined into one configuration table. No seed byte is ever printed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.hpp"

// EfiACPIReclaimMemory pool; the pool may be longer than 4 + seed_size.
struct random_seed_record {
    uint32_t seed_size;
    uint8_t seed_bytes[];  // generator bytes, then the variable's, then an earlier seed's
};
static_assert(offsetof(random_seed_record, seed_bytes) == 4);

// The table's GUID, which is also the vendor GUID of "RandomSeed".
template <>
inline constexpr EFI_GUID table_guid<random_seed_record> = {
    0x1CE1E5BC, 0x7CEB, 0x42F2, {0x81, 0xE5, 0x8A, 0xAD, 0xF1, 0x80, 0xF5, 0x7B}};

constexpr uint32_t generator_seed_size = 32;
// An earlier seed larger than this is replaced, not taken in.
constexpr uint32_t earlier_seed_limit = 512;

// Installs a new random_seed_record in place of an earlier one. EFI_SUCCESS
// when it did; else a failure status, with the earlier record left as it was.
[[nodiscard]] EFI_STATUS collect_random_seed();

// size bytes at buffer from the firmware's default generator: GetRNG's
// status, or LocateProtocol's without a generator.
[[nodiscard]] EFI_STATUS read_rng_bytes(uint32_t size, uint8_t* buffer);
