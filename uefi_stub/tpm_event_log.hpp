// The TPM event log for the kernel, and measurements into the TPM, both
// through the firmware's TCG2 protocol; without it both do nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/efi.hpp"

// The copy of the firmware's event log that the kernel gets, in
// EfiACPIReclaimMemory pool of log_size + 12 bytes.
struct event_log_record {
    uint32_t log_size;           // bytes of log_bytes
    uint32_t final_events_size;  // bytes of the final-events table's events when the log was copied
    uint8_t log_format;          // 1: TCG 1.2 (SHA-1 events); 2: crypto-agile
    uint8_t log_bytes[];         // from the first event's start to the last one's end, then 3 zero bytes
};
static_assert(offsetof(event_log_record, log_format) == 8);
static_assert(offsetof(event_log_record, log_bytes) == 9);
constexpr uint32_t event_log_record_overhead = 12;

template <>
inline constexpr EFI_GUID table_guid<event_log_record> = {
    0xB7799CB0, 0xECA2, 0x4943, {0x96, 0x67, 0x1F, 0xAE, 0x07, 0xB7, 0x47, 0xFA}};

// One measurement the stub makes: its PCR, its tagged-event ID and its
// description, whose length counts the terminating zero.
struct measured_event {
    uint32_t pcr_index;
    uint32_t event_id;
    uint32_t description_length;
    char description[52];
};
static_assert(sizeof(measured_event) == 64);

constexpr uint32_t measured_initrd_event = 0;
constexpr uint32_t measured_load_options_event = 1;
constexpr uint32_t measured_event_count = 2;
extern const measured_event measured_event_table[measured_event_count];

// The size of the tagged event built for a row: the protocol's event header
// and the tagged event's ID, size and data.
constexpr uint32_t tagged_event_size(const measured_event& row) { return 26 + row.description_length; }

// Copies the firmware's event log (crypto-agile, else TCG 1.2) into an
// event_log_record and installs it. Nothing is reported back.
void publish_tpm_event_log();

// Measures length bytes at address into the row's PCR as the tagged event of
// row event_index. EFI_UNSUPPORTED without the TCG2 protocol (silently);
// EFI_INVALID_PARAMETER for an index past the table; else the status of the
// pool or of HashLogExtendEvent.
[[nodiscard]] EFI_STATUS extend_pcr_with_tagged_event(const void* address, uint32_t length, uint32_t event_index);

// The size of a crypto-agile event, from the digest sizes that the
// header event at the start of the log lists; 0 when that event or
// this one fails a test, or when its size does not fit 32 bits.
[[nodiscard]] uint32_t crypto_agile_event_size(const uint8_t* event, const uint8_t* log_location);
