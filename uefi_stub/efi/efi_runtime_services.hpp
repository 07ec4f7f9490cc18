// The runtime services: time, variables, the virtual address map, reset;
// and the configuration table through which firmware declares which of them
// it supports after the exit from boot services.
#pragma once

#include "efi_base.hpp"
#include "efi_memory.hpp"

// Expected in Hdr.Signature of the runtime services table; comparing the two tells whether a
// pointer really reaches this table.
constexpr uint64_t EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544E5552;

// Calendar time as the clock reports it. The pad bytes keep the record at 16 bytes, with
// Nanosecond aligned at offset 8.
struct EFI_TIME {
    uint16_t Year;
    uint8_t Month;
    uint8_t Day;
    uint8_t Hour;
    uint8_t Minute;
    uint8_t Second;
    uint8_t Pad1;
    uint32_t Nanosecond;
    // Offset from UTC in minutes, hence signed.
    int16_t TimeZone;
    uint8_t Daylight;
    uint8_t Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

// What the clock can do; SetsToZero says whether SetTime clears the parts of the time below its
// resolution.
struct EFI_TIME_CAPABILITIES {
    uint32_t Resolution;
    uint32_t Accuracy;
    BOOLEAN SetsToZero;
};

// Argument to ResetSystem: a cold or warm restart, power off, or a platform-defined reset
// described by its data.
enum EFI_RESET_TYPE : uint32_t {
    EfiResetCold = 0,
    EfiResetWarm = 1,
    EfiResetShutdown = 2,
    EfiResetPlatformSpecific = 3,
};

// Variable attributes.
constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x01;
// Attribute bits combine by OR: a persistent variable readable both during boot and at runtime
// takes 0x01 | 0x02 | 0x04 = 0x07.
constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x02;
constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x04;
constexpr uint32_t EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x08;
constexpr uint32_t EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20;
constexpr uint32_t EFI_VARIABLE_APPEND_WRITE = 0x40;

// The vendor GUID of the variables that UEFI itself defines.
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

// Only pointers to capsules appear below, so the header stays incomplete.
struct EFI_CAPSULE_HEADER;

// Table of runtime services. Unlike the boot services, its pointers stay callable after
// ExitBootServices, at virtual addresses once SetVirtualAddressMap has run.
struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;

    EFI_STATUS (*GetTime)(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities);
    EFI_STATUS (*SetTime)(EFI_TIME* time);
    EFI_STATUS (*GetWakeupTime)(BOOLEAN* enabled, BOOLEAN* pending, EFI_TIME* time);
    EFI_STATUS (*SetWakeupTime)(BOOLEAN enable, EFI_TIME* time);

    // map_size is the descriptor count times descriptor_size; for example, 5 descriptors of 48
    // bytes make 240. The descriptors carry the VirtualStart of each runtime region.
    EFI_STATUS (*SetVirtualAddressMap)(UINTN map_size, UINTN descriptor_size, uint32_t descriptor_version,
                                       EFI_MEMORY_DESCRIPTOR* virtual_map);
    EFI_STATUS (*ConvertPointer)(UINTN debug_disposition, void** address);

    // On entry, *data_size is the buffer's capacity. If it is too small, the call answers
    // EFI_BUFFER_TOO_SMALL and sets *data_size to the size needed.
    EFI_STATUS (*GetVariable)(const CHAR16* name, const EFI_GUID* vendor, uint32_t* attributes,
                              UINTN* data_size, void* data);
    EFI_STATUS (*GetNextVariableName)(UINTN* name_size, CHAR16* name, EFI_GUID* vendor);
    EFI_STATUS (*SetVariable)(const CHAR16* name, const EFI_GUID* vendor, uint32_t attributes,
                              UINTN data_size, const void* data);

    EFI_STATUS (*GetNextHighMonotonicCount)(uint32_t* high_count);
    // Returns nothing, since a reset does not come back to the caller.
    void (*ResetSystem)(EFI_RESET_TYPE type, EFI_STATUS status, UINTN data_size, const void* data);

    EFI_STATUS (*UpdateCapsule)(EFI_CAPSULE_HEADER** capsules, UINTN count, EFI_PHYSICAL_ADDRESS scatter_list);
    EFI_STATUS (*QueryCapsuleCapabilities)(EFI_CAPSULE_HEADER** capsules, UINTN count,
                                           uint64_t* maximum_capsule_size, EFI_RESET_TYPE* reset_type);
    EFI_STATUS (*QueryVariableInfo)(uint32_t attributes, uint64_t* maximum_storage_size,
                                    uint64_t* remaining_storage_size, uint64_t* maximum_variable_size);
};
// Offsets pinned so each service pointer is read from the slot the firmware filled.
static_assert(arm_layout(offsetof(EFI_RUNTIME_SERVICES, GetTime), 24));
static_assert(arm_layout(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap), 40));
static_assert(arm_layout(offsetof(EFI_RUNTIME_SERVICES, GetVariable), 48));
static_assert(arm_layout(offsetof(EFI_RUNTIME_SERVICES, SetVariable), 56));
static_assert(arm_layout(offsetof(EFI_RUNTIME_SERVICES, ResetSystem), 64));
static_assert(arm_layout(sizeof(EFI_RUNTIME_SERVICES), 80));

// Which runtime services remain usable after the exit from boot services.
struct EFI_RT_PROPERTIES_TABLE {
    uint16_t Version;
    uint16_t Length;
    // One bit per service, as in the EFI_RT_SUPPORTED_ values below; a clear bit marks a service
    // unusable after the exit from boot services.
    uint32_t RuntimeServicesSupported;
};
static_assert(offsetof(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported) == 4);
static_assert(sizeof(EFI_RT_PROPERTIES_TABLE) == 8);

template <>
inline constexpr EFI_GUID table_guid<EFI_RT_PROPERTIES_TABLE> = {
    0xEB66918A, 0x7EEF, 0x402A, {0x84, 0x2E, 0x93, 0x1D, 0x21, 0xC3, 0x8A, 0xE9}};

constexpr uint16_t EFI_RT_PROPERTIES_TABLE_VERSION = 0x1;

// Bits of RuntimeServicesSupported; all fourteen services form the mask.
constexpr uint32_t EFI_RT_SUPPORTED_GET_TIME = 0x0001;
constexpr uint32_t EFI_RT_SUPPORTED_SET_TIME = 0x0002;
constexpr uint32_t EFI_RT_SUPPORTED_GET_WAKEUP_TIME = 0x0004;
constexpr uint32_t EFI_RT_SUPPORTED_SET_WAKEUP_TIME = 0x0008;
constexpr uint32_t EFI_RT_SUPPORTED_GET_VARIABLE = 0x0010;
constexpr uint32_t EFI_RT_SUPPORTED_GET_NEXT_VARIABLE_NAME = 0x0020;
constexpr uint32_t EFI_RT_SUPPORTED_SET_VARIABLE = 0x0040;
constexpr uint32_t EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x0080;
constexpr uint32_t EFI_RT_SUPPORTED_CONVERT_POINTER = 0x0100;
constexpr uint32_t EFI_RT_SUPPORTED_GET_NEXT_HIGH_MONOTONIC_COUNT = 0x0200;
constexpr uint32_t EFI_RT_SUPPORTED_RESET_SYSTEM = 0x0400;
constexpr uint32_t EFI_RT_SUPPORTED_UPDATE_CAPSULE = 0x0800;
constexpr uint32_t EFI_RT_SUPPORTED_QUERY_CAPSULE_CAPABILITIES = 0x1000;
constexpr uint32_t EFI_RT_SUPPORTED_QUERY_VARIABLE_INFO = 0x2000;
// The fourteen bits 0x0001 through 0x2000 together: 2^14 - 1 = 0x3FFF.
constexpr uint32_t EFI_RT_SUPPORTED_ALL = 0x3FFF;
