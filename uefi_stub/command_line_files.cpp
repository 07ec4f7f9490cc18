#include "command_line_files.hpp"

#include <string.h>

#include "command_line_conversion.hpp"
#include "console.hpp"
#include "firmware_access.hpp"
#include "page_allocation.hpp"

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* device_path_text_cache = nullptr;

namespace {

constexpr uint32_t name_field_units = 256;
constexpr uint32_t name_units_max = name_field_units - 1;

// The name of the file being loaded is built in the name field; the whole
// record is then GetInfo's buffer, which overwrites the name.
struct file_info_buffer {
    EFI_FILE_INFO info;
    CHAR16 name[name_field_units];
};
static_assert(sizeof(file_info_buffer) == 592);

// Every file loaded so far, back to back in one page allocation.
struct file_buffer {
    uint32_t address;    // may be 0: pages there are pages like any other
    uint32_t allocated;  // the byte count its pages were allocated for; 0 while there are none
    uint32_t total;      // bytes loaded
    uint32_t soft_limit;
    uint32_t hard_limit;
};

// Pages for a byte count, counted so that no count near 4 GiB wraps.
uint32_t pages_for(uint32_t bytes) { return bytes / efi_page_size + (bytes % efi_page_size != 0 ? 1 : 0); }

uint8_t* at_address(uint32_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

bool ends_name(CHAR16 unit) { return unit == 0 || unit == u' ' || unit == u'\n'; }

// Copies the name that starts at units (after any '\' or '/') into name,
// terminated; returns the units consumed, the one that ended the name included.
uint32_t take_name(const CHAR16* units, uint32_t left, CHAR16* name)
{
    uint32_t j = 0;
    while (j < left && (units[j] == u'\\' || units[j] == u'/'))
        ++j;
    uint32_t n = 0;
    while (n < name_units_max && j < left) {
        const CHAR16 unit = units[j++];
        if (ends_name(unit))
            break;
        name[n++] = unit;
    }
    name[n] = 0;
    return j;
}

bool is_file_path_node(const EFI_DEVICE_PATH_PROTOCOL* node)
{
    return node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP &&
           device_path_node_length(node) >= sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

// The file that the file-path nodes from node on name, into name (at most
// 255 units, terminated). The firmware converts a text such as
// "HD(...)/boot/initrd.img" into a node for each part, so the parts are
// joined with '\'. A node's text ends at its zero unit or at the node's end;
// it is read bytewise, as nodes need not be aligned.
void take_file_path_nodes(const EFI_DEVICE_PATH_PROTOCOL* node, CHAR16* name)
{
    uint32_t n = 0;
    for (; is_file_path_node(node) && n < name_units_max;
         node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const uint8_t*>(node) +
                                                                   device_path_node_length(node))) {
        const auto* text = reinterpret_cast<const uint8_t*>(node + 1);
        const uint32_t units = (device_path_node_length(node) - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(CHAR16);
        for (uint32_t i = 0; i < units && n < name_units_max; ++i) {
            const CHAR16 unit = CHAR16(text[2 * i] | text[2 * i + 1] << 8);
            if (unit == 0)
                break;
            if (i == 0 && n != 0 && unit != u'\\' && name[n - 1] != u'\\') {
                name[n++] = u'\\';
                if (n == name_units_max)
                    break;
            }
            name[n++] = unit;
        }
    }
    name[n] = 0;
}

[[nodiscard]] EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* file_system, EFI_FILE_PROTOCOL** root)
{
    const EFI_STATUS status = file_system->OpenVolume(file_system, root);
    if (efi_is_error(status))
        stub_log(LOG_ERROR "ERROR: Failed to open volume\n");
    return status;
}

// The volume that starts the converted path, its root in *root; the file
// path that follows the volume replaces the name.
[[nodiscard]] EFI_STATUS open_volume_on_path(EFI_DEVICE_PATH_PROTOCOL* path, CHAR16* name, EFI_FILE_PROTOCOL** root)
{
    EFI_DEVICE_PATH_PROTOCOL* rest = path;
    EFI_HANDLE volume = nullptr;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* file_system = nullptr;
    if (efi_is_error(boot_services()->LocateDevicePath(&protocol_guid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>, &rest,
                                                       &volume)) ||
        efi_is_error(handle_protocol(volume, &file_system)))
        return EFI_NOT_FOUND;

    if (rest->Type != MEDIA_DEVICE_PATH || rest->SubType != MEDIA_FILEPATH_DP) {
        stub_log(LOG_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", rest->Type, rest->SubType);
        return EFI_LOAD_ERROR;
    }
    // A length below the header's own would make the text's length negative.
    const uint32_t length = device_path_node_length(rest);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
        stub_log(LOG_WARNING "WARNING: Invalid device path node length: %u\n", length);
        return EFI_LOAD_ERROR;
    }
    take_file_path_nodes(rest, name);
    return open_volume(file_system, root);
}

// The volume that a device-path text names; EFI_NOT_FOUND or EFI_UNSUPPORTED
// when the text names none.
[[nodiscard]] EFI_STATUS open_named_volume(CHAR16* name, EFI_FILE_PROTOCOL** root)
{
    if (device_path_text_cache == nullptr) {
        EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* found = nullptr;
        if (efi_is_error(locate_protocol(&found)) || found == nullptr)
            return EFI_UNSUPPORTED;
        device_path_text_cache = found;
    }
    EFI_DEVICE_PATH_PROTOCOL* path = device_path_text_cache->ConvertTextToDevicePath(name);
    if (path == nullptr)
        return EFI_NOT_FOUND;
    const EFI_STATUS status = open_volume_on_path(path, name, root);
    // The converted path is ours; the name was copied out of it.
    (void)boot_services()->FreePool(path);
    return status;
}

[[nodiscard]] EFI_STATUS open_image_volume(EFI_LOADED_IMAGE_PROTOCOL* image, EFI_FILE_PROTOCOL** root)
{
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* file_system = nullptr;
    const EFI_STATUS status = handle_protocol(image->DeviceHandle, &file_system);
    if (efi_is_error(status)) {
        stub_log(LOG_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    return open_volume(file_system, root);
}

// Makes room for new_total bytes, keeping what the buffer holds.
[[nodiscard]] EFI_STATUS grow_buffer(file_buffer& files, uint32_t new_total)
{
    uint32_t address = 0;
    EFI_STATUS status;
    if (files.soft_limit < files.hard_limit) {
        status = allocate_pages_below(new_total, &address, files.soft_limit);
        if (status == EFI_OUT_OF_RESOURCES)
            status = allocate_pages_below(new_total, &address, files.hard_limit);
    } else {
        status = allocate_pages_below(new_total, &address, files.hard_limit);
    }
    if (efi_is_error(status)) {
        stub_log(LOG_ERROR "ERROR: Failed to allocate memory for files\n");
        return status;
    }
    if (files.allocated != 0) {
        memcpy(at_address(address), at_address(files.address), files.total);
        release_pages(files.allocated, files.address);
    }
    files.address = address;
    files.allocated = new_total;
    return EFI_SUCCESS;
}

// Appends the open file to the buffer.
[[nodiscard]] EFI_STATUS read_whole_file(EFI_FILE_PROTOCOL* file, file_info_buffer& info, file_buffer& files)
{
    UINTN info_size = sizeof info;
    EFI_STATUS status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, &info);
    if (efi_is_error(status)) {
        stub_log(LOG_ERROR "ERROR: Failed to get file info\n");
        return status;
    }
    // Reading a directory would deliver its entries, not a file.
    if ((info.info.Attribute & EFI_FILE_DIRECTORY) != 0) {
        stub_log(LOG_ERROR "ERROR: Named file is a directory\n");
        return EFI_ACCESS_DENIED;
    }
    // The total is 32 bits: a file of 4 GiB or more, or a sum that wraps,
    // would otherwise be loaded cut short into a buffer too small for it.
    if (info.info.FileSize > UINT32_MAX - files.total) {
        stub_log(LOG_ERROR "ERROR: Files too large to load\n");
        return EFI_OUT_OF_RESOURCES;
    }
    const uint32_t size = static_cast<uint32_t>(info.info.FileSize);
    const uint32_t new_total = files.total + size;
    if (pages_for(new_total) > pages_for(files.total)) {
        status = grow_buffer(files, new_total);
        if (efi_is_error(status))
            return status;
    }

    uint8_t* destination = at_address(files.address) + files.total;
    for (uint32_t done = 0; done < size;) {
        UINTN delivered = size - done;
        status = file->Read(file, &delivered, destination + done);
        // A read that delivers nothing would be asked again without end.
        if (!efi_is_error(status) && delivered == 0)
            status = EFI_DEVICE_ERROR;
        if (efi_is_error(status)) {
            stub_log(LOG_ERROR "ERROR: Failed to read file\n");
            return status;
        }
        // A report of more than was asked for counts as what was asked for.
        done += delivered < size - done ? static_cast<uint32_t>(delivered) : size - done;
    }
    files.total = new_total;
    return EFI_SUCCESS;
}

// Opens the name on the volume it names, or on the image's own, and appends
// the file to the buffer; closes what it opened.
[[nodiscard]] EFI_STATUS load_named_file(EFI_LOADED_IMAGE_PROTOCOL* image, file_info_buffer& info, file_buffer& files)
{
    EFI_FILE_PROTOCOL* root = nullptr;
    EFI_STATUS status = open_named_volume(info.name, &root);
    if (status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED)
        status = open_image_volume(image, &root);
    if (efi_is_error(status))
        return status;

    for (CHAR16* unit = info.name; *unit != 0; ++unit)
        if (*unit == u'/')
            *unit = u'\\';
    EFI_FILE_PROTOCOL* file = nullptr;
    status = root->Open(root, &file, info.name, EFI_FILE_MODE_READ, 0);
    if (efi_is_error(status)) {
        stub_log(LOG_ERROR "ERROR: Failed to open file: %ls\n", info.name);
    } else {
        status = read_whole_file(file, info, files);
        (void)file->Close(file);
    }
    (void)root->Close(root);
    return status;
}

}  // namespace

EFI_STATUS load_files_named_by_option(EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* option, int32_t option_bytes,
                                      uint32_t soft_limit, uint32_t hard_limit, uint32_t* address, uint32_t* size)
{
    if (address == nullptr || size == nullptr)
        return EFI_INVALID_PARAMETER;

    void* options = image->LoadOptions;
    uint32_t options_size = image->LoadOptionsSize;
    load_options_hook(&options, &options_size);
    const CHAR16* units = static_cast<const CHAR16*>(options);
    uint32_t left = units != nullptr ? options_size / 2 : 0;
    const uint32_t option_units = option_bytes > 0 ? static_cast<uint32_t>(option_bytes / 2) : 0;

    file_buffer files = {0, 0, 0, soft_limit, hard_limit};
    file_info_buffer info;
    // An option of no whole unit would match everywhere, or compare a wrapped length.
    for (uint32_t k = 0; option_units != 0 && k + option_units < left;) {
        if (memcmp(units + k, option, static_cast<size_t>(option_bytes)) != 0) {
            ++k;
            continue;
        }
        const uint32_t after_option = k + option_units;
        const uint32_t consumed = after_option + take_name(units + after_option, left - after_option, info.name);
        units += consumed;
        left -= consumed;
        k = 0;
        const EFI_STATUS status = load_named_file(image, info, files);
        if (efi_is_error(status)) {
            if (files.allocated != 0)
                release_pages(files.allocated, files.address);
            return status;
        }
    }
    *address = files.address;
    *size = files.total;
    return files.total != 0 ? EFI_SUCCESS : EFI_NOT_READY;
}
