// A simulated random-number generator. GetRNG hands out the bytes 1, 2, 3,
// ... in order (wrapping), with the raw algorithm or, when that is not
// supported, only with the default one; any other algorithm is unsupported.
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
    uint8_t next = 1;
};

}  // namespace sim
