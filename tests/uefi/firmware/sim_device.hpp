// How a simulated device finds itself from the protocol record that the
// stub passes back as "self": the record lies in firmware memory (where the
// stub may keep its address in 32 bits) with a pointer to its device behind
// it. A device object lives in the test and must outlive the stub's calls.
#pragma once

#include "simulated_firmware.hpp"

namespace sim {

template <class Protocol, class Device> struct protocol_slot {
    Protocol protocol;
    Device* device;
};

template <class Device, class Protocol> Protocol* new_protocol(firmware& fw, Device* device) {
    auto* slot = static_cast<protocol_slot<Protocol, Device>*>(fw.firmware_memory(sizeof(protocol_slot<Protocol, Device>)));
    slot->device = device;
    return &slot->protocol;
}

template <class Device, class Protocol> Device& device_of(Protocol* self) {
    return *reinterpret_cast<protocol_slot<Protocol, Device>*>(self)->device;
}

}  // namespace sim
