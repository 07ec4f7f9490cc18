// A simulated random-number generator. GetRNG with the raw algorithm hands
// out the bytes 1, 2, 3, ... in order (wrapping), and with the default one
// (a null algorithm) 0xFF, 0xFE, 0xFD, ...: a seed shows which it came from.
// Without raw support only the default one answers; any other algorithm is
// unsupported.
//
// Calls are logged as "RNG.GetRNG" with (1 for the default algorithm else 0,
// length) and the algorithm's GUID.
#pragma once

#include <vector>

#include "sim_device.hpp"

namespace sim {

class rng {
public:
    explicit rng(firmware& fw, bool raw_supported = true);
    rng(const rng&) = delete;
    rng& operator=(const rng&) = delete;

    bool raw_supported;
    std::vector<uint8_t> produced;  // every byte handed out, in order
    EFI_HANDLE handle;
    EFI_RNG_PROTOCOL* protocol;

private:
    firmware& fw;
    uint8_t next_raw = 1;
    uint8_t next_default = 0xFF;
};

}  // namespace sim
