/*
 * Implements the simulated TPM and the helpers that build event-log bytes. The constructor wires
 * the protocol's three services to this object through device_of and installs it on a new handle.
 * Logs and the final-events table are placed in firmware memory with poisoned margins around them.
 * The event builders produce little-endian byte strings that joined concatenates.
 */
#include "sim_tcg2.hpp"

#include <cstring>

#include "sim_poisoning.hpp"

namespace sim {

namespace {

// Little-endian: the least significant byte goes first.
void put32(bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> 8 * i));
}
void put16(bytes& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
// p[3] is widened to uint32_t before the shift to 24, so its top bit cannot overflow a signed int.
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

}  // namespace

tcg2::tcg2(firmware& fw) : fw(fw) {
    protocol = new_protocol<tcg2, EFI_TCG2_PROTOCOL>(fw, this);
    protocol->GetEventLog = [](EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                               EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last_entry, BOOLEAN* truncated) {
        auto& tpm = device_of<tcg2>(self);
        if (auto injected = tpm.fw.enter({"TCG2.GetEventLog", {format}})) return *injected;
        auto it = tpm.logs.find(format);
        // A format without a log, or a null location or last_entry, answers EFI_INVALID_PARAMETER,
        // and truncated is always 0.
        if (it == tpm.logs.end() || !location || !last_entry) return tpm.fw.finish(EFI_INVALID_PARAMETER);
        *location = it->second.location;
        *last_entry = it->second.last_entry;
        if (truncated) *truncated = 0;
        return tpm.fw.finish(EFI_SUCCESS);
    };
    protocol->HashLogExtendEvent = [](EFI_TCG2_PROTOCOL* self, uint64_t flags, EFI_PHYSICAL_ADDRESS data,
                                      uint64_t length, void* event) {
        auto& tpm = device_of<tcg2>(self);
        if (auto injected = tpm.fw.enter({"TCG2.HashLogExtendEvent", {flags, data, length}})) return *injected;
        auto* e = static_cast<const uint8_t*>(event);
        // The event's first 4 bytes are its total size and the next 4 its header size. Exactly
        // that total size of event bytes and length bytes from the data address are copied, so
        // both must be readable.
        if (!e || get32(e) < tcg2_event_data_offset || get32(e + 4) != tcg2_event_header_size)
            return tpm.fw.finish(EFI_INVALID_PARAMETER);
        auto* d = reinterpret_cast<const uint8_t*>(uintptr_t(data));
        tpm.measurements.push_back({flags, data, bytes(d, d + length), bytes(e, e + get32(e))});
        return tpm.fw.finish(EFI_SUCCESS);
    };
    protocol->GetCapability = [](EFI_TCG2_PROTOCOL* self, void*) {
        auto& tpm = device_of<tcg2>(self);
        if (auto injected = tpm.fw.enter({"TCG2.GetCapability", {}})) return *injected;
        return tpm.fw.finish(EFI_UNSUPPORTED);
    };
    handle = fw.new_handle();
    fw.install(handle, protocol);
}

void tcg2::set_log(uint32_t format, const bytes& log, std::optional<int64_t> last_entry) {
    // The log sits 64 bytes into a block 128 bytes larger. Example: a 100-byte log gets 228 bytes,
    // with offsets 0-63 and 164-227 poisoned.
    auto* at = static_cast<uint8_t*>(fw.firmware_memory(log.size() + 128)) + 64;
    std::memcpy(at, log.data(), log.size());
    poison(uintptr_t(at) - 64, 64);  // nothing of the log's neighbours is the stub's to read
    poison(uintptr_t(at) + log.size(), 64);
    uint64_t location = uintptr_t(at);
    // The last entry is an offset added to the log's address; without one it is 0.
    logs[format] = {location, last_entry ? location + *last_entry : 0};
}

void tcg2::answer_location_zero(uint32_t format) { logs[format] = {0, 0}; }

void tcg2::set_final_events(const bytes& events, uint64_t count) {
    // The header is followed by the events and a poisoned 64-byte tail. The table is registered as
    // a configuration table so the stub finds it through the system table.
    auto* at = static_cast<uint8_t*>(fw.firmware_memory(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) + events.size() + 64));
    final_events = reinterpret_cast<EFI_TCG2_FINAL_EVENTS_TABLE*>(at);
    final_events->Version = 1;
    final_events->NumberOfEvents = count;
    std::memcpy(at + sizeof *final_events, events.data(), events.size());
    poison(uintptr_t(at) + sizeof *final_events + events.size(), 64);
    fw.add_configuration_table(tcg2_final_events_guid, final_events);
}

// Layout: PCR, type, digest, data size, data. With the default 20-byte digest an event is 32 bytes
// plus its data.
bytes tcg_event(uint32_t pcr, uint32_t type, const bytes& data, const bytes& digest) {
    bytes out;
    put32(out, pcr);
    put32(out, type);
    out.insert(out.end(), digest.begin(), digest.end());
    put32(out, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

bytes header_event(const std::vector<algorithm>& algorithms) {
    // The 16 bytes include the literal's terminating NUL.
    bytes data(reinterpret_cast<const uint8_t*>("Spec ID Event03"), reinterpret_cast<const uint8_t*>("Spec ID Event03") + 16);
    put32(data, 0);                                  // platform class
    data.insert(data.end(), {0, 2, 0, 2});           // version 2.0, errata 0, UINTN of 2 words
    put32(data, uint32_t(algorithms.size()));
    for (auto a : algorithms) {
        put16(data, a.id);
        put16(data, a.digest_size);
    }
    data.push_back(0);  // no vendor information
    return tcg_event(0, EV_NO_ACTION, data);
}

// Each digest is its algorithm ID followed by digest_size copies of fill. Example: 32- and 48-byte
// digests with 3 data bytes give 12 + 34 + 50 + 4 + 3 = 103 bytes.
bytes agile_event(uint32_t pcr, uint32_t type, const std::vector<algorithm>& digests, const bytes& data, uint8_t fill) {
    bytes out;
    put32(out, pcr);
    put32(out, type);
    put32(out, uint32_t(digests.size()));
    for (auto d : digests) {
        put16(out, d.id);
        out.insert(out.end(), d.digest_size, fill);
    }
    put32(out, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

bytes joined(std::initializer_list<bytes> parts) {
    bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace sim
