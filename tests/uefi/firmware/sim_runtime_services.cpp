// Runtime services: variables in memory, the virtual address map (recorded,
// accepted once), a fixed time; the rest answer EFI_UNSUPPORTED. Their log
// names start with "Runtime.", which stay allowed after ExitBootServices.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim_internal.hpp"

namespace sim {

namespace {

// A null name becomes an empty string, so the log record always has text to hold.
std::u16string name_of(const CHAR16* name) { return name ? std::u16string(name) : std::u16string(); }

call variable_call(const char* service, const CHAR16* name, const EFI_GUID* vendor, std::vector<uint64_t> args) {
    call c{service, std::move(args)};
    c.text = name_of(name);
    if (vendor) c.guid = *vendor;
    return c;
}

EFI_STATUS unsupported(const char* service) {
    firmware& fw = active();
    if (auto injected = fw.enter({service, {}})) return *injected;
    return fw.finish(EFI_UNSUPPORTED);
}

}  // namespace

void services::install_runtime(EFI_RUNTIME_SERVICES& rs) {
    // Variables are keyed by the name and the GUID's text form. Attributes are written before the
    // size check, so even an EFI_BUFFER_TOO_SMALL answer carries them.
    rs.GetVariable = [](const CHAR16* name, const EFI_GUID* vendor, uint32_t* attributes, UINTN* size, void* data) {
        firmware& fw = active();
        if (auto injected = fw.enter(variable_call("Runtime.GetVariable", name, vendor, {size ? *size : 0})))
            return *injected;
        if (!name || !vendor || !size) return fw.finish(EFI_INVALID_PARAMETER);
        auto it = fw.variables.find({name_of(name), guid_text(*vendor)});
        if (it == fw.variables.end()) return fw.finish(EFI_NOT_FOUND);
        const auto& v = it->second;
        if (attributes) *attributes = v.attributes;
        // When overstated_size gives a value, as many data bytes as fit are copied, none without a
        // buffer. That value then replaces *size, with success.
        if (auto reported = fw.overstated_size(*size)) {
            const size_t fits = data ? std::min<size_t>(*size, v.data.size()) : 0;
            if (fits) std::memcpy(data, v.data.data(), fits);
            *size = *reported;
            return fw.finish(EFI_SUCCESS);
        }
        // Example: a 5-byte variable asked for with size 2 gets size 5 and EFI_BUFFER_TOO_SMALL.
        if (*size < v.data.size()) {
            *size = v.data.size();
            return fw.finish(EFI_BUFFER_TOO_SMALL);
        }
        // A null data pointer is accepted only for an empty value.
        if (!data && !v.data.empty()) return fw.finish(EFI_INVALID_PARAMETER);
        if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
        *size = v.data.size();
        return fw.finish(EFI_SUCCESS);
    };
    rs.SetVariable = [](const CHAR16* name, const EFI_GUID* vendor, uint32_t attributes, UINTN size, const void* data) {
        firmware& fw = active();
        if (auto injected = fw.enter(variable_call("Runtime.SetVariable", name, vendor, {attributes, size})))
            return *injected;
        // An empty name is invalid as well as a null one, and data may be null only when size is
        // 0.
        if (!name || !*name || !vendor || (size && !data)) return fw.finish(EFI_INVALID_PARAMETER);
        // Runtime access without boot-service access is rejected.
        if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
            return fw.finish(EFI_INVALID_PARAMETER);
        auto key = std::make_pair(name_of(name), guid_text(*vendor));
        // erase returns how many entries went, so deleting an absent variable answers
        // EFI_NOT_FOUND.
        if (size == 0 || attributes == 0) {  // a deletion
            return fw.finish(fw.variables.erase(key) ? EFI_SUCCESS : EFI_NOT_FOUND);
        }
        auto bytes = static_cast<const uint8_t*>(data);
        // A write replaces the whole value and its attributes; nothing is appended to the old
        // data.
        fw.variables[key] = {attributes, std::vector<uint8_t>(bytes, bytes + size)};
        return fw.finish(EFI_SUCCESS);
    };
    rs.GetNextVariableName = [](UINTN*, CHAR16*, EFI_GUID*) { return unsupported("Runtime.GetNextVariableName"); };
    rs.SetVirtualAddressMap = [](UINTN map_size, UINTN descriptor_size, uint32_t version, EFI_MEMORY_DESCRIPTOR* map) {
        firmware& fw = active();
        if (auto injected = fw.enter({"Runtime.SetVirtualAddressMap", {map_size, descriptor_size, version, as_value(map)}}))
            return *injected;
        // The map is accepted only after ExitBootServices and only once; any later call answers
        // EFI_UNSUPPORTED.
        if (!fw.exited || !fw.virtual_maps.empty()) return fw.finish(EFI_UNSUPPORTED);
        if (!map || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR)) return fw.finish(EFI_INVALID_PARAMETER);
        auto bytes = reinterpret_cast<const uint8_t*>(map);
        // map_size raw bytes are copied as given; version is only logged.
        fw.virtual_maps.emplace_back(bytes, bytes + map_size);
        return fw.finish(EFI_SUCCESS);
    };
    rs.ConvertPointer = [](UINTN, void**) { return unsupported("Runtime.ConvertPointer"); };
    rs.GetTime = [](EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities) {
        firmware& fw = active();
        if (auto injected = fw.enter({"Runtime.GetTime", {}})) return *injected;
        // The time is the same fixed value on every call, and capabilities are written only when
        // asked for.
        if (!time) return fw.finish(EFI_INVALID_PARAMETER);
        *time = {2024, 1, 1, 0, 0, 0, 0, 0, 0x7FF, 0, 0};
        if (capabilities) *capabilities = {1, 50000000, 0};
        return fw.finish(EFI_SUCCESS);
    };
    rs.SetTime = [](EFI_TIME*) { return unsupported("Runtime.SetTime"); };
    rs.GetWakeupTime = [](BOOLEAN*, BOOLEAN*, EFI_TIME*) { return unsupported("Runtime.GetWakeupTime"); };
    rs.SetWakeupTime = [](BOOLEAN, EFI_TIME*) { return unsupported("Runtime.SetWakeupTime"); };
    rs.GetNextHighMonotonicCount = [](uint32_t*) { return unsupported("Runtime.GetNextHighMonotonicCount"); };
    rs.ResetSystem = [](EFI_RESET_TYPE type, EFI_STATUS status, UINTN, const void*) {
        // Any injected status is ignored. The throw unwinds the test, since the service must not
        // return to the stub.
        active().enter({"Runtime.ResetSystem", {type, status}});
        throw std::runtime_error("simulated firmware: ResetSystem does not return");
    };
    rs.UpdateCapsule = [](EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS) {
        return unsupported("Runtime.UpdateCapsule");
    };
    rs.QueryCapsuleCapabilities = [](EFI_CAPSULE_HEADER**, UINTN, uint64_t*, EFI_RESET_TYPE*) {
        return unsupported("Runtime.QueryCapsuleCapabilities");
    };
    rs.QueryVariableInfo = [](uint32_t, uint64_t*, uint64_t*, uint64_t*) { return unsupported("Runtime.QueryVariableInfo"); };
}

}  // namespace sim
