// A simulated memory-attribute protocol: every range answers the same
// attributes to GetMemoryAttributes; changes are logged, not applied.
//
// Calls are logged as "MemoryAttribute.Get" (base, length),
// "MemoryAttribute.Set" and "MemoryAttribute.Clear" (base, length,
// attributes).
#pragma once

#include "sim_device.hpp"

namespace sim {

class memory_attribute {
public:
    memory_attribute(firmware& fw, uint64_t attributes);
    memory_attribute(const memory_attribute&) = delete;
    memory_attribute& operator=(const memory_attribute&) = delete;

    uint64_t attributes;
    EFI_HANDLE handle;
    EFI_MEMORY_ATTRIBUTE_PROTOCOL* protocol;

private:
    firmware& fw;
};

}  // namespace sim
