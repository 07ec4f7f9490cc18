/*
 * Simulates the memory-attribute protocol on its own handle. Get answers the single stored
 * attributes value for any nonzero range. Set and Clear only check the length and never change
 * that value, so a test learns what was asked from the call log.
 */
#include "sim_memory_attribute.hpp"

namespace sim {

memory_attribute::memory_attribute(firmware& fw, uint64_t attributes) : attributes(attributes), fw(fw) {
    protocol = new_protocol<memory_attribute, EFI_MEMORY_ATTRIBUTE_PROTOCOL>(fw, this);
    protocol->GetMemoryAttributes = [](EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base,
                                       uint64_t length, uint64_t* out) {
        auto& m = device_of<memory_attribute>(self);
        if (auto injected = m.fw.enter({"MemoryAttribute.Get", {base, length}})) return *injected;
        // A zero length or a null out pointer is rejected, but only after logging, so the call
        // still shows in the log.
        if (!out || length == 0) return m.fw.finish(EFI_INVALID_PARAMETER);
        *out = m.attributes;
        return m.fw.finish(EFI_SUCCESS);
    };
    protocol->SetMemoryAttributes = [](EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base,
                                       uint64_t length, uint64_t attributes) {
        auto& m = device_of<memory_attribute>(self);
        if (auto injected = m.fw.enter({"MemoryAttribute.Set", {base, length, attributes}})) return *injected;
        // Any base and attributes are accepted, and the stored value stays the same, so a later
        // Get still answers the constructor's attributes.
        return m.fw.finish(length == 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
    };
    protocol->ClearMemoryAttributes = [](EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base,
                                         uint64_t length, uint64_t attributes) {
        auto& m = device_of<memory_attribute>(self);
        if (auto injected = m.fw.enter({"MemoryAttribute.Clear", {base, length, attributes}})) return *injected;
        return m.fw.finish(length == 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
    };
    handle = fw.new_handle();
    fw.install(handle, protocol);
}

}  // namespace sim
