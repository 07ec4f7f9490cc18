// Base types of the UEFI interface: integers of pointer size, status codes,
// handles, GUIDs and the header of the firmware's service tables.
//
// In the image every record has the 32-bit ARM layout (4-byte pointers and
// sizes, 64-bit members 8-byte aligned); the same definitions compile for the
// host tests with native pointers, where UINTN is the pointer size too.
// arm_layout() lets each record state its ARM sizes and offsets next to it;
// they are checked only where pointers have 4 bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

using UINTN = uintptr_t;
using INTN = intptr_t;
using BOOLEAN = uint8_t;
using CHAR16 = char16_t;
using EFI_STATUS = UINTN;
using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_TPL = UINTN;
using EFI_PHYSICAL_ADDRESS = uint64_t;
using EFI_VIRTUAL_ADDRESS = uint64_t;

// True where the image's layout applies, or trivially on a 64-bit host.
constexpr bool arm_layout(size_t found, size_t arm) { return sizeof(void*) != 4 || found == arm; }

static_assert(sizeof(UINTN) == sizeof(void*));

// ---- status codes: errors have the top bit of UINTN set ----
constexpr EFI_STATUS efi_error_bit = EFI_STATUS(1) << (8 * sizeof(EFI_STATUS) - 1);
constexpr EFI_STATUS efi_error(EFI_STATUS code) { return efi_error_bit | code; }
constexpr bool efi_is_error(EFI_STATUS status) { return (status & efi_error_bit) != 0; }
// A status as the 32-bit firmware has it, also on a 64-bit host: the form
// that messages print.
constexpr uint32_t status_code_32(EFI_STATUS status)
{
    return (efi_is_error(status) ? 0x80000000u : 0) | static_cast<uint32_t>(status & 0x7FFFFFFF);
}

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = efi_error(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = efi_error(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = efi_error(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = efi_error(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = efi_error(5);
constexpr EFI_STATUS EFI_NOT_READY = efi_error(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = efi_error(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = efi_error(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = efi_error(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = efi_error(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = efi_error(11);
constexpr EFI_STATUS EFI_NO_MEDIA = efi_error(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = efi_error(13);
constexpr EFI_STATUS EFI_NOT_FOUND = efi_error(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = efi_error(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = efi_error(16);
constexpr EFI_STATUS EFI_NO_MAPPING = efi_error(17);
constexpr EFI_STATUS EFI_TIMEOUT = efi_error(18);
constexpr EFI_STATUS EFI_NOT_STARTED = efi_error(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = efi_error(20);
constexpr EFI_STATUS EFI_ABORTED = efi_error(21);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = efi_error(26);

// ---- GUIDs ----
struct EFI_GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);

constexpr bool operator==(const EFI_GUID& a, const EFI_GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

// The GUID of a protocol, tied to the protocol's record type, so that a
// lookup cannot cast to a type other than the one its GUID names. Each
// protocol's header specialises it; a type without one does not compile.
template <class Protocol> struct guid_not_defined_for;
template <class Protocol> inline constexpr EFI_GUID protocol_guid = guid_not_defined_for<Protocol>::value;

// The same for records that the firmware or the stub publish as
// configuration tables.
template <class Table> inline constexpr EFI_GUID table_guid = guid_not_defined_for<Table>::value;

// ---- the header of the system table and the service tables ----
struct EFI_TABLE_HEADER {
    uint64_t Signature;
    uint32_t Revision;
    uint32_t HeaderSize;
    uint32_t CRC32;
    uint32_t Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
