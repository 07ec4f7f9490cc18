// File access: the simple file system on a volume, its files, and the file
// information record.
#pragma once

#include "efi_base.hpp"
#include "efi_runtime_services.hpp"

// Open modes and file attributes.
constexpr uint64_t EFI_FILE_MODE_READ = 0x0000000000000001;
constexpr uint64_t EFI_FILE_MODE_WRITE = 0x0000000000000002;
// Valid only together with both READ and WRITE.
constexpr uint64_t EFI_FILE_MODE_CREATE = 0x8000000000000000;

// Attributes apply only when Open creates the file.
constexpr uint64_t EFI_FILE_READ_ONLY = 0x01;
constexpr uint64_t EFI_FILE_HIDDEN = 0x02;
constexpr uint64_t EFI_FILE_SYSTEM = 0x04;
constexpr uint64_t EFI_FILE_DIRECTORY = 0x10;
constexpr uint64_t EFI_FILE_ARCHIVE = 0x20;

constexpr uint64_t EFI_FILE_PROTOCOL_REVISION = 0x00010000;
constexpr uint64_t EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION = 0x00010000;

// An open file or directory. The asynchronous forms (OpenEx and the rest)
// take a token the stub never builds.
struct EFI_FILE_PROTOCOL {
    // A 64-bit revision comes first, so in the image Open sits at 8 even with 4-byte pointers.
    uint64_t Revision;
    EFI_STATUS (*Open)(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle, const CHAR16* file_name,
                       uint64_t open_mode, uint64_t attributes);
    EFI_STATUS (*Close)(EFI_FILE_PROTOCOL* self);
    EFI_STATUS (*Delete)(EFI_FILE_PROTOCOL* self);
    // buffer_size is in and out. At end of file it comes back as 0. On a directory each call
    // returns one EFI_FILE_INFO, and a buffer that is too small gives EFI_BUFFER_TOO_SMALL with
    // the size needed.
    EFI_STATUS (*Read)(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, void* buffer);
    EFI_STATUS (*Write)(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, const void* buffer);
    EFI_STATUS (*GetPosition)(EFI_FILE_PROTOCOL* self, uint64_t* position);
    EFI_STATUS (*SetPosition)(EFI_FILE_PROTOCOL* self, uint64_t position);
    // A buffer that is too small gives EFI_BUFFER_TOO_SMALL and the size needed, so callers ask
    // twice.
    EFI_STATUS (*GetInfo)(EFI_FILE_PROTOCOL* self, const EFI_GUID* information_type, UINTN* buffer_size,
                          void* buffer);
    EFI_STATUS (*SetInfo)(EFI_FILE_PROTOCOL* self, const EFI_GUID* information_type, UINTN buffer_size,
                          const void* buffer);
    EFI_STATUS (*Flush)(EFI_FILE_PROTOCOL* self);
    EFI_STATUS (*OpenEx)(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle, const CHAR16* file_name,
                         uint64_t open_mode, uint64_t attributes, void* token);
    EFI_STATUS (*ReadEx)(EFI_FILE_PROTOCOL* self, void* token);
    EFI_STATUS (*WriteEx)(EFI_FILE_PROTOCOL* self, void* token);
    EFI_STATUS (*FlushEx)(EFI_FILE_PROTOCOL* self, void* token);
};
static_assert(arm_layout(offsetof(EFI_FILE_PROTOCOL, Open), 8));
static_assert(arm_layout(offsetof(EFI_FILE_PROTOCOL, Close), 12));
static_assert(arm_layout(offsetof(EFI_FILE_PROTOCOL, Read), 20));
static_assert(arm_layout(offsetof(EFI_FILE_PROTOCOL, GetInfo), 36));
// After the 8-byte revision, FlushEx is the thirteenth slot after Open: 8 + 13 * 4 = 60.
static_assert(arm_layout(offsetof(EFI_FILE_PROTOCOL, FlushEx), 60));
static_assert(arm_layout(sizeof(EFI_FILE_PROTOCOL), 64));

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    uint64_t Revision;
    // Returns the volume's root directory, which the caller closes with its Close.
    EFI_STATUS (*OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root);
};
static_assert(arm_layout(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume), 8));
// 8 for the revision plus a 4-byte pointer, padded to 16 by the record's 8-byte alignment.
static_assert(arm_layout(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL), 16));

template <>
inline constexpr EFI_GUID protocol_guid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL> = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// What GetInfo reports under EFI_FILE_INFO_ID: this fixed part, then the
// file's name as NUL-terminated UTF-16. Size counts both.
struct EFI_FILE_INFO {
    // Includes the name that follows, so buffers are sized by this field, not by
    // sizeof(EFI_FILE_INFO).
    uint64_t Size;
    uint64_t FileSize;
    uint64_t PhysicalSize;
    // The asserts fix the three times at (72 - 24) / 3 = 16 bytes each.
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    uint64_t Attribute;
    // CHAR16 FileName[] follows
};
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
// The name starts right after the 80-byte fixed part.
static_assert(sizeof(EFI_FILE_INFO) == 80);

// Passed to GetInfo and SetInfo to select this record.
constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
