// A simulated TPM behind the TCG2 protocol: an event log in either format
// that GetEventLog hands out from firmware memory, an optional final-events
// table as the test sets it, and a record of every HashLogExtendEvent (the
// data hashed and the event passed).
//
// Calls are logged as "TCG2.GetEventLog" (format) and
// "TCG2.HashLogExtendEvent" (flags, data address, data length).
//
// Builders of log events in the two formats are below.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "sim_device.hpp"

namespace sim {

using bytes = std::vector<uint8_t>;

class tcg2 {
public:
    explicit tcg2(firmware& fw);
    tcg2(const tcg2&) = delete;
    tcg2& operator=(const tcg2&) = delete;

    // The log that GetEventLog answers for format: its bytes, and the offset
    // of its last entry from its start (none: a last-entry address of 0). A
    // format without a log answers EFI_INVALID_PARAMETER.
    void set_log(uint32_t format, const bytes& log, std::optional<int64_t> last_entry);
    uint64_t log_address(uint32_t format) const { return logs.at(format).location; }
    // Answer GetEventLog with success but a location of 0.
    void answer_location_zero(uint32_t format);

    // Installs the final-events table with these events and this count.
    void set_final_events(const bytes& events, uint64_t count);
    EFI_TCG2_FINAL_EVENTS_TABLE* final_events = nullptr;

    struct measurement {
        uint64_t flags;
        uint64_t data_address;
        bytes data;
        bytes event;  // as many bytes as its Size field says
    };
    std::vector<measurement> measurements;

    EFI_HANDLE handle;
    EFI_TCG2_PROTOCOL* protocol;

private:
    struct log_image {
        uint64_t location;
        uint64_t last_entry;
    };
    firmware& fw;
    std::map<uint32_t, log_image> logs;
};

// ---- events ----
// A TCG 1.2 event: PCR, type, SHA-1 digest, data.
bytes tcg_event(uint32_t pcr, uint32_t type, const bytes& data, const bytes& digest = bytes(20, 0));
struct algorithm {
    uint16_t id;
    uint16_t digest_size;
};
// The header event that starts a crypto-agile log.
bytes header_event(const std::vector<algorithm>& algorithms);
// A crypto-agile event with one digest per algorithm ID (filled with fill).
bytes agile_event(uint32_t pcr, uint32_t type, const std::vector<algorithm>& digests, const bytes& data,
                  uint8_t fill = 0x5A);
bytes joined(std::initializer_list<bytes> parts);

}  // namespace sim
