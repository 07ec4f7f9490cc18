// The loaded-image protocol: what the firmware knows about a started image,
// its load options (the command line) among them.
#pragma once

#include "efi_base.hpp"
#include "efi_device_path.hpp"
#include "efi_memory.hpp"

// Declared only, so the loaded-image record can point at the system table without including its
// header.
struct EFI_SYSTEM_TABLE;

struct EFI_LOADED_IMAGE_PROTOCOL {
    uint32_t Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE* SystemTable;
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL* FilePath;
    void* Reserved;
    // The count is in bytes, so 20 bytes of load options hold 10 CHAR16 characters when they form
    // a UCS-2 command line.
    uint32_t LoadOptionsSize;  // bytes
    void* LoadOptions;
    // Where the firmware placed the image in memory and how many bytes it spans.
    void* ImageBase;
    uint64_t ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    EFI_STATUS (*Unload)(EFI_HANDLE image);
};
// These offsets pin the record to the firmware's layout; a field moved or resized here would
// misread every later one.
static_assert(arm_layout(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle), 12));
static_assert(arm_layout(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize), 24));
static_assert(arm_layout(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions), 28));
static_assert(arm_layout(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase), 32));
static_assert(arm_layout(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize), 40));
static_assert(arm_layout(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType), 48));
static_assert(arm_layout(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload), 56));
static_assert(arm_layout(sizeof(EFI_LOADED_IMAGE_PROTOCOL), 64));

constexpr uint32_t EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

template <>
inline constexpr EFI_GUID protocol_guid<EFI_LOADED_IMAGE_PROTOCOL> = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
