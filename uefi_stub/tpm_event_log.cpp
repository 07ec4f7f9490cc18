#include "tpm_event_log.hpp"

#include <string.h>

#include "byte_fields.hpp"
#include "console.hpp"
#include "firmware_access.hpp"

const measured_event measured_event_table[measured_event_count] = {
    {9, 0x8F3B22EC, 13, "Quarn initrd"},
    {9, 0x8F3B22ED, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

// A TCG 1.2 event: PCR index, event type, SHA-1 digest, event-data size and
// the event data.
constexpr uint32_t tcg_event_type_offset = 4;
constexpr uint32_t tcg_event_digest_offset = 8;
constexpr uint32_t tcg_event_digest_size = 20;
constexpr uint32_t tcg_event_data_size_offset = 28;
constexpr uint32_t tcg_event_data_offset = 32;

// The data of the header event that starts a crypto-agile log: the
// signature, then after eight bytes of versions the algorithm count and one
// (ID, digest size) entry for each.
constexpr char header_signature[16] = "Spec ID Event03";
constexpr uint32_t header_count_offset = tcg_event_data_offset + 24;
constexpr uint32_t header_entries_offset = header_count_offset + 4;
constexpr uint32_t header_entry_size = 4;

// A crypto-agile event: PCR index, event type, digest count, then the
// digests, each led by its 16-bit algorithm ID.
constexpr uint32_t agile_digest_count_offset = 8;
constexpr uint32_t agile_digests_offset = 12;

struct digest_algorithms {
    const uint8_t* entries;
    uint32_t count;
};

const uint8_t* at_address(EFI_PHYSICAL_ADDRESS address)
{
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(static_cast<uint32_t>(address)));
}

uint64_t tcg_event_size(const uint8_t* event)
{
    return uint64_t{tcg_event_data_offset} + load_le32(event + tcg_event_data_size_offset);
}

// The digest algorithms of a sound header event. Its algorithm
// entries must lie inside its own event data.
bool read_header_event(const uint8_t* event, digest_algorithms* algorithms)
{
    if (load_le32(event) != 0 || load_le32(event + tcg_event_type_offset) != EV_NO_ACTION)
        return false;
    for (uint32_t i = 0; i < tcg_event_digest_size; ++i)
        if (event[tcg_event_digest_offset + i] != 0)
            return false;
    const uint32_t data_size = load_le32(event + tcg_event_data_size_offset);
    const uint32_t fixed_part = header_entries_offset - tcg_event_data_offset;
    if (data_size < fixed_part || memcmp(event + tcg_event_data_offset, header_signature, sizeof header_signature) != 0)
        return false;
    const uint32_t count = load_le32(event + header_count_offset);
    if (count == 0 || count > (data_size - fixed_part) / header_entry_size)
        return false;
    *algorithms = {event + header_entries_offset, count};
    return true;
}

bool digest_size_of(const digest_algorithms& algorithms, uint16_t id, uint32_t* size)
{
    for (uint32_t i = 0; i < algorithms.count; ++i) {
        const uint8_t* entry = algorithms.entries + i * header_entry_size;
        if (load_le16(entry) == id) {
            *size = load_le16(entry + 2);
            return true;
        }
    }
    return false;
}

// From the log's first byte to the end of its last event, in 64 bits: 0 for
// a log without a last entry, or one whose last entry lies before its start.
uint64_t event_log_size(const uint8_t* log, const uint8_t* last_event, uint8_t format)
{
    if (last_event == nullptr || last_event < log)
        return 0;
    uint64_t last_size;
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 || last_event == log)
        last_size = tcg_event_size(last_event);  // a crypto-agile log's first event has the older form
    else
        last_size = crypto_agile_event_size(last_event, log);
    return static_cast<uint64_t>(last_event - log) + last_size;
}

// The bytes of the final-events table's events, up to the first that fails
// a test or would carry the sum past 32 bits.
uint32_t final_events_size(const uint8_t* log)
{
    const auto* table = find_table<EFI_TCG2_FINAL_EVENTS_TABLE>();
    if (table == nullptr || table->NumberOfEvents == 0)
        return 0;
    const auto count = static_cast<int32_t>(static_cast<uint32_t>(table->NumberOfEvents));
    const uint8_t* events = reinterpret_cast<const uint8_t*>(table) + sizeof *table;
    uint32_t sum = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t size = crypto_agile_event_size(events + sum, log);
        if (size == 0 || size > UINT32_MAX - sum)
            break;
        sum += size;
    }
    return sum;
}

void build_tagged_event(uint8_t* event, const measured_event& row)
{
    store_le32(event, tagged_event_size(row));
    store_le32(event + tcg2_event_header_offset, tcg2_event_header_size);
    store_le16(event + 8, tcg2_event_header_version);
    store_le32(event + 10, row.pcr_index);
    store_le32(event + 14, EV_EVENT_TAG);
    store_le32(event + tcg2_event_data_offset, row.event_id);
    store_le32(event + tcg2_event_data_offset + 4, row.description_length);
    memcpy(event + tcg2_event_data_offset + 8, row.description, row.description_length);
}

}  // namespace

uint32_t crypto_agile_event_size(const uint8_t* event, const uint8_t* log_location)
{
    digest_algorithms algorithms;
    if (!read_header_event(log_location, &algorithms))
        return 0;
    const uint32_t digest_count = load_le32(event + agile_digest_count_offset);
    if (digest_count != algorithms.count)
        return 0;
    uint64_t offset = agile_digests_offset;
    for (uint32_t i = 0; i < digest_count; ++i) {
        uint32_t digest_size;
        if (!digest_size_of(algorithms, load_le16(event + offset), &digest_size))
            return 0;
        offset += 2 + digest_size;
    }
    const uint32_t data_size = load_le32(event + offset);
    if (load_le32(event + tcg_event_type_offset) == 0 && data_size == 0)
        return 0;
    const uint64_t size = offset + 4 + data_size;
    return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}

void publish_tpm_event_log()
{
    EFI_TCG2_PROTOCOL* tcg2 = nullptr;
    if (efi_is_error(locate_protocol(&tcg2)) || tcg2 == nullptr)
        return;
    EFI_PHYSICAL_ADDRESS location = 0;
    EFI_PHYSICAL_ADDRESS last_entry = 0;
    BOOLEAN truncated = 0;
    uint8_t format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    EFI_STATUS status = tcg2->GetEventLog(tcg2, format, &location, &last_entry, &truncated);
    if (efi_is_error(status) || location == 0) {
        format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        status = tcg2->GetEventLog(tcg2, format, &location, &last_entry, &truncated);
        if (efi_is_error(status) || location == 0)
            return;
    }

    const uint8_t* log = at_address(location);
    const uint64_t log_size = event_log_size(log, at_address(last_entry), format);
    void* pool = nullptr;
    // A log too large for the record's 32-bit size fits no pool either.
    if (log_size > UINT32_MAX - event_log_record_overhead ||
        efi_is_error(boot_services()->AllocatePool(
            EfiACPIReclaimMemory, static_cast<UINTN>(log_size) + event_log_record_overhead, &pool))) {
        stub_log(LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
        return;
    }
    auto* record = static_cast<event_log_record*>(pool);
    memset(record, 0, static_cast<size_t>(log_size) + event_log_record_overhead);
    record->log_size = static_cast<uint32_t>(log_size);
    record->final_events_size = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? final_events_size(log) : 0;
    record->log_format = format;
    memcpy(record->log_bytes, log, static_cast<size_t>(log_size));
    if (efi_is_error(install_table(record)))
        (void)boot_services()->FreePool(record);
}

EFI_STATUS extend_pcr_with_tagged_event(const void* address, uint32_t length, uint32_t event_index)
{
    EFI_TCG2_PROTOCOL* tcg2 = nullptr;
    (void)locate_protocol(&tcg2);
    if (tcg2 == nullptr)
        return EFI_UNSUPPORTED;
    EFI_STATUS status = EFI_INVALID_PARAMETER;
    if (event_index < measured_event_count) {
        const measured_event& row = measured_event_table[event_index];
        void* event = nullptr;
        status = boot_services()->AllocatePool(EfiLoaderData, tagged_event_size(row), &event);
        if (!efi_is_error(status)) {
            build_tagged_event(static_cast<uint8_t*>(event), row);
            status = tcg2->HashLogExtendEvent(tcg2, 0, reinterpret_cast<uintptr_t>(address), length, event);
            (void)boot_services()->FreePool(event);
        }
    }
    if (efi_is_error(status))
        stub_log(LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", event_index,
                 static_cast<unsigned long>(status_code_32(status)));
    return status;
}
