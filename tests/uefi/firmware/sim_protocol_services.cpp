// Handles, protocols, device paths, configuration tables, and the boot
// services the stub has no use for (logged, answering EFI_UNSUPPORTED).
#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "sim_internal.hpp"
#include "sim_poisoning.hpp"

namespace sim {

namespace {

// Builds the log record for a service that takes a GUID. A null GUID only leaves the record's guid
// unset here; the service itself rejects the null afterwards, so an invalid call is still logged.
call with_guid(std::string service, const EFI_GUID* guid, std::vector<uint64_t> args) {
    call c{std::move(service), std::move(args)};
    if (guid) c.guid = *guid;
    return c;
}

// Collects, in list order, the address of each handle record that carries protocol, or of every
// record when type is AllHandles. Record addresses serve as EFI_HANDLE values, which holds because
// std::list never moves its elements. protocol is dereferenced only when type is not AllHandles,
// so callers reject a null protocol for ByProtocol first.
std::vector<EFI_HANDLE> handles_with(firmware& fw, const EFI_GUID* protocol, EFI_LOCATE_SEARCH_TYPE type,
                                     std::list<handle_record>& handles) {
    std::vector<EFI_HANDLE> out;
    for (auto& h : handles)
        if (type == AllHandles || fw.find_protocol(&h, *protocol)) out.push_back(&h);
    return out;
}

// The number of bytes of path before its end node.
size_t device_path_bytes(const EFI_DEVICE_PATH_PROTOCOL* path) {
    size_t n = 0;
    for (auto* p = reinterpret_cast<const uint8_t*>(path);; ) {
        auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(p);
        uint16_t length = device_path_node_length(node);
        // A node shorter than its own 4-byte header also ends the walk, so a zero-length node
        // cannot loop forever. Example: a 12-byte node, then a 6-byte node, then the end node
        // gives 18.
        if (node->Type == END_DEVICE_PATH_TYPE || length < 4) return n;
        n += length;
        p += length;
    }
}

// Used by every service the stub is not expected to call. The call is still logged and can have a
// status injected; otherwise it answers EFI_UNSUPPORTED.
EFI_STATUS unsupported(const char* service) {
    firmware& fw = active();
    if (auto injected = fw.enter({service, {}})) return *injected;
    return fw.finish(EFI_UNSUPPORTED);
}

// Bitwise reflected CRC-32 with polynomial 0xEDB88320, starting from all ones and complemented at
// the end. This is the standard CRC-32, whose check value for the ASCII digits 123456789 is
// 0xCBF43926.
uint32_t crc32_of(const void* data, size_t size) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= static_cast<const uint8_t*>(data)[i];
        // -(crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
        // XORed in only on odd values, without a branch.
        for (int b = 0; b < 8; ++b) crc = crc >> 1 ^ (0xEDB88320 & -(crc & 1));
    }
    return ~crc;
}

}  // namespace

// The handle value is logged before any check. A non-null *handle must be one of the firmware's
// records; a null one asks for a new handle.
EFI_STATUS services::install_multiple(EFI_HANDLE* handle, ...) {
    firmware& fw = active();
    if (auto injected = fw.enter({"InstallMultipleProtocolInterfaces", {as_value(handle ? *handle : nullptr)}}))
        return *injected;
    if (!handle || (*handle && !handle_of(fw, *handle))) return fw.finish(EFI_INVALID_PARAMETER);
    std::vector<std::pair<EFI_GUID, void*>> pairs;
    va_list args;
    va_start(args, handle);
    while (auto* guid = va_arg(args, const EFI_GUID*)) pairs.emplace_back(*guid, va_arg(args, void*));
    va_end(args);
    // Every pair is checked before any is installed, so a clash leaves the existing handle
    // unchanged and answers EFI_ALREADY_STARTED.
    for (auto& [g, iface] : pairs)
        if (*handle && fw.find_protocol(*handle, g)) return fw.finish(EFI_ALREADY_STARTED);
    // The new handle is made only after the checks pass, so a failing call creates none.
    if (!*handle) *handle = fw.new_handle();
    for (auto& [g, iface] : pairs) fw.install_protocol(*handle, g, iface);
    return fw.finish(EFI_SUCCESS);
}

EFI_STATUS services::uninstall_multiple(EFI_HANDLE, ...) { return unsupported("UninstallMultipleProtocolInterfaces"); }

// A handle is valid only if it equals the address of one of fw.handles' records. Stale or foreign
// pointers are therefore rejected without being dereferenced.
handle_record* services::handle_of(firmware& fw, EFI_HANDLE handle) {
    for (auto& h : fw.handles)
        if (&h == handle) return &h;
    return nullptr;
}

// Fills the table's protocol, image and miscellaneous entries with captureless lambdas, so they
// convert to the table's function pointers; each reaches the firmware through active(). Each
// starts with enter, whose optional result is an injected status returned without running the
// service.
void services::install_protocols(EFI_BOOT_SERVICES& bs) {
    bs.HandleProtocol = [](EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
        firmware& fw = active();
        if (auto injected = fw.enter(with_guid("HandleProtocol", protocol, {as_value(handle)}))) return *injected;
        // The handle is checked through handle_of before the pointers, and a missing protocol then
        // answers EFI_UNSUPPORTED, not EFI_NOT_FOUND.
        if (!handle_of(fw, handle) || !protocol || !interface) return fw.finish(EFI_INVALID_PARAMETER);
        void* found = fw.find_protocol(handle, *protocol);
        if (!found) return fw.finish(EFI_UNSUPPORTED);
        *interface = found;
        return fw.finish(EFI_SUCCESS);
    };
    bs.OpenProtocol = [](EFI_HANDLE handle, const EFI_GUID* protocol, void** interface, EFI_HANDLE agent,
                         EFI_HANDLE controller, uint32_t attributes) {
        firmware& fw = active();
        if (auto injected = fw.enter(with_guid("OpenProtocol", protocol,
                                               {as_value(handle), as_value(agent), as_value(controller), attributes})))
            return *injected;
        // interface may be null only for EFI_OPEN_PROTOCOL_TEST_PROTOCOL. agent and controller are
        // only logged, and no record of the opening is kept.
        if (!handle_of(fw, handle) || !protocol || (!interface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL))
            return fw.finish(EFI_INVALID_PARAMETER);
        void* found = fw.find_protocol(handle, *protocol);
        if (!found) return fw.finish(EFI_UNSUPPORTED);
        if (interface) *interface = found;
        return fw.finish(EFI_SUCCESS);
    };
    bs.CloseProtocol = [](EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent, EFI_HANDLE controller) {
        firmware& fw = active();
        if (auto injected = fw.enter(with_guid("CloseProtocol", protocol,
                                               {as_value(handle), as_value(agent), as_value(controller)})))
            return *injected;
        if (!handle_of(fw, handle) || !protocol) return fw.finish(EFI_INVALID_PARAMETER);
        // With no openings recorded, closing succeeds whenever the protocol is on the handle.
        return fw.finish(fw.find_protocol(handle, *protocol) ? EFI_SUCCESS : EFI_NOT_FOUND);
    };
    bs.LocateHandle = [](EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void* key, UINTN* size,
                         EFI_HANDLE* buffer) {
        firmware& fw = active();
        if (auto injected = fw.enter(with_guid("LocateHandle", protocol,
                                               {type, as_value(key), size ? *size : 0, as_value(buffer)})))
            return *injected;
        // ByRegisterNotify answers EFI_UNSUPPORTED even when size is null; a null size or a
        // ByProtocol search without a GUID is invalid.
        if (!size || (type == ByProtocol && !protocol) || type == ByRegisterNotify)
            return fw.finish(type == ByRegisterNotify ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER);
        auto found = handles_with(fw, protocol, type, fw.handles);
        if (found.empty()) return fw.finish(EFI_NOT_FOUND);
        // Example: two matching handles on a 64-bit host need 16 bytes. A size of 8 gets 16 back
        // with EFI_BUFFER_TOO_SMALL, and a size of 16 with a buffer gets both handles.
        UINTN needed = found.size() * sizeof(EFI_HANDLE);
        if (auto reported = fw.overstated_size(*size)) {
            // When overstated_size gives a value, the bytes that fit are copied, possibly part of
            // a handle: a size of 12 with 16 needed copies 12. That reported value is then written
            // back with success.
            const UINTN fits = buffer ? std::min(*size, needed) : 0;
            if (fits) std::memcpy(buffer, found.data(), fits);
            *size = *reported;
            return fw.finish(EFI_SUCCESS);
        }
        // The size check comes before the buffer check, so a size query with a null buffer and
        // size 0 is answered with the needed size.
        if (*size < needed) {
            *size = needed;
            return fw.finish(EFI_BUFFER_TOO_SMALL);
        }
        if (!buffer) return fw.finish(EFI_INVALID_PARAMETER);
        std::memcpy(buffer, found.data(), needed);
        *size = needed;
        return fw.finish(EFI_SUCCESS);
    };
    bs.LocateHandleBuffer = [](EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void* key, UINTN* count,
                               EFI_HANDLE** buffer) {
        firmware& fw = active();
        if (auto injected = fw.enter(with_guid("LocateHandleBuffer", protocol, {type, as_value(key)})))
            return *injected;
        // Unlike LocateHandle, null arguments are rejected before ByRegisterNotify is answered.
        if (!count || !buffer || (type == ByProtocol && !protocol)) return fw.finish(EFI_INVALID_PARAMETER);
        if (type == ByRegisterNotify) return fw.finish(EFI_UNSUPPORTED);
        auto found = handles_with(fw, protocol, type, fw.handles);
        if (found.empty()) return fw.finish(EFI_NOT_FOUND);
        // The caller owns the buffer and releases it with FreePool.
        auto* out = static_cast<EFI_HANDLE*>(caller_pool(fw, found.size() * sizeof(EFI_HANDLE)));
        // On every failure count and buffer stay as the caller left them.
        if (!out) return fw.finish(EFI_OUT_OF_RESOURCES);
        std::memcpy(out, found.data(), found.size() * sizeof(EFI_HANDLE));
        *count = found.size();
        *buffer = out;
        return fw.finish(EFI_SUCCESS);
    };
    bs.LocateProtocol = [](const EFI_GUID* protocol, void* registration, void** interface) {
        firmware& fw = active();
        if (auto injected = fw.enter(with_guid("LocateProtocol", protocol, {as_value(registration)})))
            return *injected;
        if (!protocol || !interface) return fw.finish(EFI_INVALID_PARAMETER);
        // The first record in list order that carries the protocol wins. registration is only
        // logged, and a miss clears *interface.
        for (auto& h : fw.handles)
            if (void* found = fw.find_protocol(&h, *protocol)) {
                *interface = found;
                return fw.finish(EFI_SUCCESS);
            }
        *interface = nullptr;
        return fw.finish(EFI_NOT_FOUND);
    };
    bs.LocateDevicePath = [](const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** path, EFI_HANDLE* device) {
        firmware& fw = active();
        if (auto injected = fw.enter(with_guid("LocateDevicePath", protocol, {as_value(path ? *path : nullptr)})))
            return *injected;
        if (!protocol || !path || !*path || !device) return fw.finish(EFI_INVALID_PARAMETER);
        // The handle with the protocol whose device path is the longest
        // prefix of the given one; the path is moved past that prefix.
        size_t wanted = device_path_bytes(*path), best = 0;
        EFI_HANDLE best_handle = nullptr;
        for (auto& h : fw.handles) {
            auto* own = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(fw.find_protocol(&h, guid_of<EFI_DEVICE_PATH_PROTOCOL>));
            if (!own || !fw.find_protocol(&h, *protocol)) continue;
            size_t n = device_path_bytes(own);
            // A handle's path counts only if it is no longer than the given path, matches it byte
            // for byte, and is longer than the best so far. On ties the first in list order is
            // kept. A path that is only an end node (n 0) matches anything. Example: a 30-byte
            // path and matching handles of 12 and 24 bytes pick the second and move *path forward
            // 24 bytes.
            if (n <= wanted && (!best_handle || n > best) && std::memcmp(own, *path, n) == 0) {
                best = n;
                best_handle = &h;
            }
        }
        if (!best_handle) return fw.finish(EFI_NOT_FOUND);
        *device = best_handle;
        *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<uint8_t*>(*path) + best);
        return fw.finish(EFI_SUCCESS);
    };
    bs.InstallProtocolInterface = [](EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                     void* interface) {
        firmware& fw = active();
        if (auto injected = fw.enter(with_guid("InstallProtocolInterface", protocol,
                                               {as_value(handle ? *handle : nullptr), type, as_value(interface)})))
            return *injected;
        // Only native interfaces are accepted, and an existing handle must be known.
        if (!handle || !protocol || type != EFI_NATIVE_INTERFACE || (*handle && !handle_of(fw, *handle)))
            return fw.finish(EFI_INVALID_PARAMETER);
        // A protocol already on the handle answers EFI_INVALID_PARAMETER here, where
        // install_multiple answers EFI_ALREADY_STARTED.
        if (*handle && fw.find_protocol(*handle, *protocol)) return fw.finish(EFI_INVALID_PARAMETER);
        if (!*handle) *handle = fw.new_handle();
        fw.install_protocol(*handle, *protocol, interface);
        return fw.finish(EFI_SUCCESS);
    };
    bs.UninstallProtocolInterface = [](EFI_HANDLE handle, const EFI_GUID* protocol, void* interface) {
        firmware& fw = active();
        if (auto injected = fw.enter(with_guid("UninstallProtocolInterface", protocol,
                                               {as_value(handle), as_value(interface)})))
            return *injected;
        handle_record* h = handle_of(fw, handle);
        if (!h || !protocol) return fw.finish(EFI_INVALID_PARAMETER);
        // Both the GUID and the interface pointer must match. Returning right after erase keeps
        // the invalidated iterator from being used, and the handle record stays even with no
        // protocols left.
        for (auto it = h->protocols.begin(); it != h->protocols.end(); ++it)
            if (it->first == *protocol && it->second == interface) {
                h->protocols.erase(it);
                return fw.finish(EFI_SUCCESS);
            }
        return fw.finish(EFI_NOT_FOUND);
    };
    bs.ReinstallProtocolInterface = [](EFI_HANDLE handle, const EFI_GUID* protocol, void* old_interface,
                                       void* new_interface) {
        firmware& fw = active();
        if (auto injected = fw.enter(with_guid("ReinstallProtocolInterface", protocol,
                                               {as_value(handle), as_value(old_interface), as_value(new_interface)})))
            return *injected;
        handle_record* h = handle_of(fw, handle);
        if (!h || !protocol) return fw.finish(EFI_INVALID_PARAMETER);
        // The interface is replaced in place, so the protocol keeps its position on the handle.
        for (auto& [g, iface] : h->protocols)
            if (g == *protocol && iface == old_interface) {
                iface = new_interface;
                return fw.finish(EFI_SUCCESS);
            }
        return fw.finish(EFI_NOT_FOUND);
    };
    bs.InstallMultipleProtocolInterfaces = install_multiple;
    bs.UninstallMultipleProtocolInterfaces = uninstall_multiple;
    bs.ProtocolsPerHandle = [](EFI_HANDLE, EFI_GUID***, UINTN*) { return unsupported("ProtocolsPerHandle"); };
    bs.OpenProtocolInformation = [](EFI_HANDLE, const EFI_GUID*, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY**, UINTN*) {
        return unsupported("OpenProtocolInformation");
    };
    bs.RegisterProtocolNotify = [](const EFI_GUID*, EFI_EVENT, void**) { return unsupported("RegisterProtocolNotify"); };

    bs.InstallConfigurationTable = [](const EFI_GUID* guid, void* table) {
        firmware& fw = active();
        if (auto injected = fw.enter(with_guid("InstallConfigurationTable", guid, {as_value(table)})))
            return *injected;
        if (!guid) return fw.finish(EFI_INVALID_PARAMETER);
        // Example of a removal: with 3 entries, removing index 0 moves 2 entries down, leaves 2,
        // and poisons the freed slot at index 2. The order of the remaining entries is kept, and
        // the stub's reads past NumberOfTableEntries are caught under the sanitizer.
        EFI_SYSTEM_TABLE* st = fw.system_table;
        for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
            if (!(st->ConfigurationTable[i].VendorGuid == *guid)) continue;
            // A known GUID with a table replaces the table pointer; a null table removes the
            // entry.
            if (table) {
                st->ConfigurationTable[i].VendorTable = table;
            } else {
                std::memmove(&st->ConfigurationTable[i], &st->ConfigurationTable[i + 1],
                             (st->NumberOfTableEntries - i - 1) * sizeof(EFI_CONFIGURATION_TABLE));
                --st->NumberOfTableEntries;
                poison(as_value(&st->ConfigurationTable[st->NumberOfTableEntries]), sizeof(EFI_CONFIGURATION_TABLE));
            }
            return fw.finish(EFI_SUCCESS);
        }
        // A null table for an unknown GUID is EFI_NOT_FOUND; otherwise the table is appended
        // through add_configuration_table.
        if (!table) return fw.finish(EFI_NOT_FOUND);
        fw.add_configuration_table(*guid, table);
        return fw.finish(EFI_SUCCESS);
    };

    bs.LoadImage = [](BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, void*, UINTN, EFI_HANDLE*) {
        return unsupported("LoadImage");
    };
    bs.StartImage = [](EFI_HANDLE, UINTN*, CHAR16**) { return unsupported("StartImage"); };
    bs.Exit = [](EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*) { return unsupported("Exit"); };
    bs.UnloadImage = [](EFI_HANDLE) { return unsupported("UnloadImage"); };
    bs.ConnectController = [](EFI_HANDLE, EFI_HANDLE*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN) {
        return unsupported("ConnectController");
    };
    bs.DisconnectController = [](EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
        firmware& fw = active();
        if (auto injected = fw.enter({"DisconnectController", {as_value(controller), as_value(driver), as_value(child)}}))
            return *injected;
        // Only controller is checked; driver and child are logged and nothing is disconnected.
        return fw.finish(handle_of(fw, controller) ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    };
    bs.CreateEventEx = [](uint32_t, EFI_TPL, EFI_EVENT_NOTIFY, const void*, const EFI_GUID*, EFI_EVENT*) {
        return unsupported("CreateEventEx");
    };
    bs.GetNextMonotonicCount = [](uint64_t* count) {
        firmware& fw = active();
        if (auto injected = fw.enter({"GetNextMonotonicCount", {}})) return *injected;
        if (!count) return fw.finish(EFI_INVALID_PARAMETER);
        *count = fw.log.size();
        return fw.finish(EFI_SUCCESS);
    };
    bs.SetWatchdogTimer = [](UINTN timeout, uint64_t code, UINTN size, CHAR16*) {
        firmware& fw = active();
        // The timeout is only logged; no timer runs, and the data string is not recorded.
        if (auto injected = fw.enter({"SetWatchdogTimer", {timeout, code, size}})) return *injected;
        return fw.finish(EFI_SUCCESS);
    };
    bs.CalculateCrc32 = [](const void* data, UINTN size, uint32_t* crc) {
        firmware& fw = active();
        if (auto injected = fw.enter({"CalculateCrc32", {as_value(data), size}})) return *injected;
        // A zero size is rejected like a null pointer.
        if (!data || !crc || size == 0) return fw.finish(EFI_INVALID_PARAMETER);
        *crc = crc32_of(data, size);
        return fw.finish(EFI_SUCCESS);
    };
}

}  // namespace sim
