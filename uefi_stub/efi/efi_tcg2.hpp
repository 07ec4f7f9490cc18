// The TCG2 protocol through which the firmware reaches the TPM: its event
// log, and measurements that extend a PCR and log an event.
#pragma once

#include "efi_base.hpp"

using EFI_TCG2_EVENT_LOG_FORMAT = uint32_t;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

// Event types of the logs.
constexpr uint32_t EV_NO_ACTION = 3;
constexpr uint32_t EV_EVENT_TAG = 6;

// Digest algorithms of the crypto-agile log.
constexpr uint16_t TPM_ALG_SHA1 = 0x0004;
constexpr uint16_t TPM_ALG_SHA256 = 0x000B;
constexpr uint16_t TPM_ALG_SHA384 = 0x000C;
constexpr uint16_t TPM_ALG_SHA512 = 0x000D;

// The event that HashLogExtendEvent logs: a packed header, then the event
// data. Its 32-bit fields from offset 10 on are not aligned.
constexpr uint32_t tcg2_event_header_offset = 4;
constexpr uint32_t tcg2_event_header_size = 14;
constexpr uint16_t tcg2_event_header_version = 1;
constexpr uint32_t tcg2_event_data_offset = tcg2_event_header_offset + tcg2_event_header_size;

struct EFI_TCG2_PROTOCOL {
    // Not used by the stub: its capability record is left undeclared.
    EFI_STATUS (*GetCapability)(EFI_TCG2_PROTOCOL* self, void* capability);
    EFI_STATUS (*GetEventLog)(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                              EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last_entry, BOOLEAN* truncated);
    // event: an EFI_TCG2_EVENT as laid out above.
    EFI_STATUS (*HashLogExtendEvent)(EFI_TCG2_PROTOCOL* self, uint64_t flags, EFI_PHYSICAL_ADDRESS data,
                                     uint64_t data_length, void* event);
    EFI_STATUS (*SubmitCommand)(EFI_TCG2_PROTOCOL* self, uint32_t input_size, uint8_t* input, uint32_t output_size,
                                uint8_t* output);
    EFI_STATUS (*GetActivePcrBanks)(EFI_TCG2_PROTOCOL* self, uint32_t* banks);
    EFI_STATUS (*SetActivePcrBanks)(EFI_TCG2_PROTOCOL* self, uint32_t banks);
    EFI_STATUS (*GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL* self, uint32_t* operation_present,
                                               uint32_t* response);
};
static_assert(arm_layout(offsetof(EFI_TCG2_PROTOCOL, GetEventLog), 4));
static_assert(arm_layout(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent), 8));
static_assert(arm_layout(sizeof(EFI_TCG2_PROTOCOL), 28));

template <>
inline constexpr EFI_GUID protocol_guid<EFI_TCG2_PROTOCOL> = {
    0x607F766C, 0x7455, 0x42BE, {0x93, 0x0B, 0xE4, 0xD7, 0x6D, 0xB2, 0x72, 0x0F}};

// The events logged after the firmware's GetEventLog was first called:
// version u64 at 0, number of events u64 at 8, crypto-agile events from 16.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
    uint64_t Version;
    uint64_t NumberOfEvents;
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16);

template <>
inline constexpr EFI_GUID table_guid<EFI_TCG2_FINAL_EVENTS_TABLE> = {
    0x1E2ED096, 0x30E2, 0x4254, {0xBD, 0x89, 0x86, 0x3B, 0xBE, 0xF8, 0x23, 0x25}};
