// The system table that the firmware hands to an image's entry point, and
// the configuration tables it lists.
#pragma once

#include "efi_base.hpp"
#include "efi_boot_services.hpp"
#include "efi_runtime_services.hpp"
#include "efi_simple_text.hpp"

// Expected in Hdr.Signature of the system table passed to the entry point.
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;

// One entry of ConfigurationTable; VendorTable is found by matching VendorGuid, for example
// against a table_guid value.
struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    void* VendorTable;
};
static_assert(arm_layout(sizeof(EFI_CONFIGURATION_TABLE), 20));

// The firmware's root table. ConIn, ConOut, StdErr and BootServices are for use before
// ExitBootServices; RuntimeServices remains usable after it.
struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16* FirmwareVendor;
    uint32_t FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
    EFI_RUNTIME_SERVICES* RuntimeServices;
    EFI_BOOT_SERVICES* BootServices;
    // Number of entries in the ConfigurationTable array.
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
// Offsets pinned to the firmware's layout of this table.
static_assert(arm_layout(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor), 24));
static_assert(arm_layout(offsetof(EFI_SYSTEM_TABLE, ConIn), 36));
static_assert(arm_layout(offsetof(EFI_SYSTEM_TABLE, ConOut), 44));
static_assert(arm_layout(offsetof(EFI_SYSTEM_TABLE, RuntimeServices), 56));
static_assert(arm_layout(offsetof(EFI_SYSTEM_TABLE, BootServices), 60));
static_assert(arm_layout(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries), 64));
static_assert(arm_layout(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable), 68));
static_assert(arm_layout(sizeof(EFI_SYSTEM_TABLE), 72));
