// Device paths: a packed sequence of nodes, each led by this 4-byte header
// with its total length, ended by an end node.
#pragma once

#include "efi_base.hpp"

struct EFI_DEVICE_PATH_PROTOCOL {
    uint8_t Type;
    uint8_t SubType;
    uint8_t Length[2];  // little-endian, the whole node including this header
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);

template <>
inline constexpr EFI_GUID protocol_guid<EFI_DEVICE_PATH_PROTOCOL> = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// Node types and the subtypes used here.
constexpr uint8_t HARDWARE_DEVICE_PATH = 0x01;
constexpr uint8_t ACPI_DEVICE_PATH = 0x02;
constexpr uint8_t MESSAGING_DEVICE_PATH = 0x03;
constexpr uint8_t MEDIA_DEVICE_PATH = 0x04;
constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7F;

constexpr uint8_t MEDIA_VENDOR_DP = 0x03;
constexpr uint8_t MEDIA_FILEPATH_DP = 0x04;
constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
constexpr uint8_t END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;

constexpr uint16_t device_path_node_length(const EFI_DEVICE_PATH_PROTOCOL* node) {
    return uint16_t(node->Length[0] | node->Length[1] << 8);
}

constexpr bool is_device_path_end(const EFI_DEVICE_PATH_PROTOCOL* node) {
    return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// A vendor-defined media node: the header and the vendor's GUID.
struct VENDOR_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    EFI_GUID Guid;
} __attribute__((packed));
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);
