#include "initial_ramdisk.hpp"

#include "command_line_files.hpp"
#include "command_line_options.hpp"
#include "console.hpp"
#include "firmware_access.hpp"
#include "page_allocation.hpp"
#include "tpm_event_log.hpp"

const ramdisk_device_path ramdisk_media_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, QUARN_EFI_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

namespace {

constexpr uint32_t initrd_event = 0;
constexpr CHAR16 initrd_option[] = u"initrd=";
constexpr int32_t initrd_option_bytes = sizeof initrd_option - sizeof(CHAR16);
static_assert(initrd_option_bytes == 14);

// Where a loaded disk lies, and the byte count its pages were allocated for.
struct loaded_ramdisk {
    uint32_t address;
    uint32_t size;
    uint32_t allocated;
};

EFI_STATUS failed(EFI_STATUS status)
{
    stub_log(LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", static_cast<unsigned long>(status_code_32(status)));
    return status;
}

// The firmware's route. EFI_NOT_FOUND when it offers no initial RAM disk (or
// no pages for it below the limit).
[[nodiscard]] EFI_STATUS load_from_firmware(uint32_t hard_limit, loaded_ramdisk* disk)
{
    auto* rest = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(&ramdisk_media_path.vendor.Header);
    EFI_HANDLE handle = nullptr;
    EFI_LOAD_FILE2_PROTOCOL* load_file = nullptr;
    EFI_STATUS status = boot_services()->LocateDevicePath(&protocol_guid<EFI_LOAD_FILE2_PROTOCOL>, &rest, &handle);
    if (!efi_is_error(status))
        status = handle_protocol(handle, &load_file);
    if (efi_is_error(status))
        return status;

    UINTN size = 0;
    if (load_file->LoadFile(load_file, rest, false, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    const auto allocated = static_cast<uint32_t>(size);
    uint32_t address = 0;
    status = allocate_pages_below(allocated, &address, hard_limit);
    if (efi_is_error(status))
        return status;
    status = load_file->LoadFile(load_file, rest, false, &size,
                                 reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
    if (efi_is_error(status)) {
        release_pages(allocated, address);
        return EFI_LOAD_ERROR;
    }
    // A report of more than the buffer holds counts as the buffer: the pages
    // beyond it are not the stub's to publish or measure.
    const uint32_t delivered = size < allocated ? static_cast<uint32_t>(size) : allocated;
    *disk = {address, delivered, allocated};
    return EFI_SUCCESS;
}

// Installs the record for the disk; on failure the disk's pages go too.
[[nodiscard]] EFI_STATUS publish(const loaded_ramdisk& disk, initrd_table_record** table)
{
    void* pool = nullptr;
    EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, sizeof(initrd_table_record), &pool);
    if (!efi_is_error(status)) {
        auto* record = static_cast<initrd_table_record*>(pool);
        record->initrd_base = disk.address;
        record->initrd_size = disk.size;
        status = install_table(record);
        if (!efi_is_error(status)) {
            if (table != nullptr)
                *table = record;
            return EFI_SUCCESS;
        }
        (void)boot_services()->FreePool(record);
    }
    // By the size the pages were allocated for: a firmware may deliver fewer bytes.
    release_pages(disk.allocated, disk.address);
    return failed(status);
}

}  // namespace

EFI_STATUS load_initial_ramdisk(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t soft_limit, uint32_t hard_limit,
                                initrd_table_record** table)
{
    if (skip_initrd != 0)
        return EFI_SUCCESS;

    loaded_ramdisk disk = {};
    EFI_STATUS status = load_from_firmware(hard_limit, &disk);
    if (!efi_is_error(status)) {
        stub_log(LOG_INFO "Loaded initrd from QUARN_EFI_INITRD_MEDIA_GUID device path\n");
        if (disk.size != 0 && extend_pcr_with_tagged_event(reinterpret_cast<const void*>(uintptr_t(disk.address)),
                                                           disk.size, initrd_event) == EFI_SUCCESS)
            stub_log(LOG_INFO "Measured initrd data into PCR 9\n");
        return publish(disk, table);
    }
    if (status != EFI_NOT_FOUND)
        return failed(status);

    if (image == nullptr)
        return EFI_SUCCESS;
    status = load_files_named_by_option(image, initrd_option, initrd_option_bytes, soft_limit, hard_limit,
                                        &disk.address, &disk.size);
    if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED)
        return EFI_SUCCESS;
    if (efi_is_error(status))
        return failed(status);
    stub_log(LOG_INFO "Loaded initrd from command line option\n");
    disk.allocated = disk.size;
    return publish(disk, table);
}
