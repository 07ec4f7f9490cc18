/*
 * Builds the simulated RNG device. It makes the protocol structure tied to this object and fills
 * GetRNG and GetInfo with captureless lambdas that find the object again through device_of. It
 * then installs the protocol on a new handle.
 */
#include "sim_rng.hpp"

namespace sim {

rng::rng(firmware& fw, bool raw_supported) : raw_supported(raw_supported), fw(fw) {
    protocol = new_protocol<rng, EFI_RNG_PROTOCOL>(fw, this);
    protocol->GetRNG = [](EFI_RNG_PROTOCOL* self, const EFI_RNG_ALGORITHM* algorithm, UINTN length, uint8_t* value) {
        auto& r = device_of<rng>(self);
        call c{"RNG.GetRNG", {algorithm ? 0u : 1u, length}};
        if (algorithm) c.guid = *algorithm;
        if (auto injected = r.fw.enter(std::move(c))) return *injected;
        if (!value || length == 0) return r.fw.finish(EFI_INVALID_PARAMETER);
        // A non-null algorithm is answered only when it is the raw one and raw support is on.
        if (algorithm && !(r.raw_supported && *algorithm == raw_algorithm_guid)) return r.fw.finish(EFI_UNSUPPORTED);
        for (UINTN i = 0; i < length; ++i) {
            // The counters are uint8_t, so raw wraps from 255 to 0 and default from 0 to 255.
            value[i] = algorithm ? r.next_raw++ : r.next_default--;
            r.produced.push_back(value[i]);
        }
        return r.fw.finish(EFI_SUCCESS);
    };
    protocol->GetInfo = [](EFI_RNG_PROTOCOL* self, UINTN*, EFI_RNG_ALGORITHM*) {
        auto& r = device_of<rng>(self);
        if (auto injected = r.fw.enter({"RNG.GetInfo", {}})) return *injected;
        return r.fw.finish(EFI_UNSUPPORTED);
    };
    handle = fw.new_handle();
    fw.install(handle, protocol);
}

}  // namespace sim
