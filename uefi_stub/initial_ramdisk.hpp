// The initial RAM disk for the kernel: from the firmware's vendor-media
// LoadFile2 device path, else from the files that "initrd=" names, published
// as a configuration table.
#pragma once

#include <stdint.h>

#include "efi/efi.hpp"

// The GUID of the vendor-media node through which the firmware offers the
// initial RAM disk, and of the table that tells the kernel where it lies.
constexpr EFI_GUID QUARN_EFI_INITRD_MEDIA_GUID = {
    0x5568E427, 0x68FC, 0x4F3D, {0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68}};

// Handed to the kernel in EfiLoaderData pool; never released by the stub.
struct initrd_table_record {
    uint32_t initrd_base;  // address of the first byte
    uint32_t initrd_size;  // bytes
};
static_assert(sizeof(initrd_table_record) == 8);
static_assert(offsetof(initrd_table_record, initrd_size) == 4);

template <> inline constexpr EFI_GUID table_guid<initrd_table_record> = QUARN_EFI_INITRD_MEDIA_GUID;

// The vendor-media node and the end node.
struct ramdisk_device_path {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
} __attribute__((packed));
static_assert(sizeof(ramdisk_device_path) == 24);

extern const ramdisk_device_path ramdisk_media_path;

// Does nothing when "noinitrd" was given. Otherwise loads the initial RAM
// disk below hard_limit from the firmware's route and measures it; when the
// firmware offers none, loads the "initrd=" files of image (a null image
// skips them) with both limits. A disk that was loaded is published and
// *table (when table is given) receives its record.
// EFI_SUCCESS when a disk was published and also when there is none;
// otherwise the failing step's status, after an error message, with nothing
// left allocated or installed.
[[nodiscard]] EFI_STATUS load_initial_ramdisk(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t soft_limit,
                                              uint32_t hard_limit, initrd_table_record** table);
