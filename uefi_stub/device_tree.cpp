#include "device_tree.hpp"

#include <libfdt.h>
#include <string.h>

#include "command_line_files.hpp"
#include "console.hpp"
#include "firmware_access.hpp"
#include "page_allocation.hpp"
#include "secure_boot_state.hpp"
#include "stack_guard_entry.hpp"

namespace {

// Windows may nest: only the outermost changes the table.
uint32_t library_window_depth = 0;

constexpr uint32_t no_limit = 0xFFFFFFFF;
constexpr CHAR16 dtb_option[] = {u'd', u't', u'b', u'='};
constexpr uint8_t placeholder[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The tree's packed size, or 0 when it fails either check. Our own walk
// comes first: the library's full check trusts lengths and names too, and
// may then never end. After it the library's check adds its own rules (an
// unnamed root, nothing after it but the end).
uint64_t checked_packed_size(const void* tree, uint32_t size) {
    const uint64_t packed = device_tree_packed_size(tree);
    return packed != 0 && fdt_check_full(tree, size) == 0 ? packed : 0;
}

// The source (or, without one, an empty tree with two address and size
// cells) in the buffer; false after the messages that explain why not. A
// file tree may lie at address 0, so a null source is not "no source".
bool copy_or_create(bool have_source, const void* source, uint32_t source_size, void* tree) {
    if (!have_source) {
        if (fdt_create_empty_tree(tree, kernel_tree_size) != 0) return false;
        uint8_t two[4];
        write_be(two, 2, 4);
        int root = fdt_path_offset(tree, "/");
        (void)fdt_setprop(tree, root, "#address-cells", two, 4);
        (void)fdt_setprop(tree, root, "#size-cells", two, 4);
        return true;
    }
    // A loaded file holds at least a header before its header is read.
    bool known = source_size != 0;
    if (known && source_size < sizeof(fdt_header)) {
        stub_log(LOG_ERROR "ERROR: Truncated device tree! foo!\n");
        return false;
    }
    uint32_t total = read_be32(static_cast<const uint8_t*>(source) + 4);
    bool header_valid = fdt_check_header(source) == 0;
    if (header_valid && known && source_size < total) {
        stub_log(LOG_ERROR "ERROR: Truncated device tree! foo!\n");
        return false;
    }
    // The header check bounds the blocks only. Opening and packing trust the
    // rest: a property length that wraps the walk back onto its own tag,
    // names past a strings block that the copy leaves behind, a reservation
    // list without its end.
    const uint64_t packed = header_valid ? checked_packed_size(source, total) : 0;
    if (packed == 0) {
        stub_log(LOG_ERROR "ERROR: Device Tree header not valid!\n");
        return false;
    }
    // Too large for the buffer, as the copy would find; but the library adds
    // this size up in an int, which blocks that overlap can wrap past its
    // own check, to copy more than the buffer holds.
    if (packed > kernel_tree_size) return false;
    return fdt_open_into(source, tree, kernel_tree_size) == 0;
}

// "/chosen" with the command line, the system table and the four
// memory-map placeholders, at the lengths the exit overwrites in place.
bool write_chosen(void* tree, const char* command_line) {
    int chosen = fdt_subnode_offset(tree, 0, "chosen");
    if (chosen < 0) chosen = fdt_add_subnode(tree, 0, "chosen");
    if (chosen < 0) return false;
    if (command_line && command_line[0] &&
        fdt_setprop(tree, chosen, "bootargs", command_line, int(strlen(command_line) + 1)) != 0)
        return false;

    chosen = fdt_subnode_offset(tree, 0, "chosen");
    uint8_t system_table[8];
    write_be(system_table, uintptr_t(firmware_system_table), 8);
    return fdt_setprop(tree, chosen, "quarn,uefi-system-table", system_table, 8) == 0 &&
           fdt_setprop(tree, chosen, "quarn,uefi-mmap-start", placeholder, 8) == 0 &&
           fdt_setprop(tree, chosen, "quarn,uefi-mmap-size", placeholder, 4) == 0 &&
           fdt_setprop(tree, chosen, "quarn,uefi-mmap-desc-size", placeholder, 4) == 0 &&
           fdt_setprop(tree, chosen, "quarn,uefi-mmap-desc-ver", placeholder, 4) == 0;
}

}  // namespace

device_tree_library_window::device_tree_library_window() {
    if (library_window_depth++ == 0) point_stack_guard_entry_at_run_time();
}

device_tree_library_window::~device_tree_library_window() {
    if (--library_window_depth == 0) restore_stack_guard_entry_as_linked();
}

void write_be(uint8_t* out, uint64_t value, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; ++i) out[i] = uint8_t(value >> (8 * (bytes - 1 - i)));
}

const void* device_tree_from_firmware(uint32_t* size) {
    device_tree_library_window window;
    const void* tree = find_configuration_table(device_tree_table_guid);
    if (!tree) return nullptr;
    if (fdt_check_header(tree) != 0) {
        stub_log(LOG_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *size = read_be32(static_cast<const uint8_t*>(tree) + 4);
    return tree;
}

EFI_STATUS build_kernel_device_tree(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const char* command_line,
                                    uint32_t* file_tree_address, uint32_t* file_tree_size, uint32_t* kernel_tree) {
    device_tree_library_window window;
    *file_tree_address = 0;
    *file_tree_size = 0;

    if (query_secure_boot_state() == secure_boot_disabled) {
        EFI_STATUS status = load_files_named_by_option(loaded_image, dtb_option, sizeof dtb_option, no_limit, no_limit,
                                                       file_tree_address, file_tree_size);
        if (status != EFI_SUCCESS && status != EFI_NOT_READY) {
            stub_log(LOG_ERROR "ERROR: Failed to load device tree!\n");
            return EFI_LOAD_ERROR;
        }
    } else if (command_line && strstr(command_line, "dtb=")) {
        stub_log(LOG_ERROR "ERROR: Ignoring DTB from command line.\n");
    }

    const void* source = nullptr;
    uint32_t source_size = 0;
    bool have_source = true;
    if (*file_tree_size != 0) {
        stub_log(LOG_INFO "Using DTB from command line\n");
        source = address_pointer(*file_tree_address);
        source_size = *file_tree_size;
    } else if ((source = device_tree_from_firmware(&source_size))) {
        stub_log(LOG_INFO "Using DTB from configuration table\n");
    } else {
        have_source = false;
        stub_log(LOG_INFO "Generating empty DTB\n");
    }
    stub_log(LOG_INFO "Exiting boot services...\n");

    uint32_t buffer = 0;
    if (allocate_pages_below(kernel_tree_size, &buffer, no_limit) != EFI_SUCCESS) {
        stub_log(LOG_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
        return EFI_LOAD_ERROR;
    }
    void* tree = address_pointer(buffer);
    bool built = copy_or_create(have_source, source, source_size, tree);
    if (built) {
        for (int n = fdt_num_mem_rsv(tree); n > 0; --n) (void)fdt_del_mem_rsv(tree, n - 1);
        built = write_chosen(tree, command_line);
    }
    if (built) {
        (void)fdt_pack(tree);
        // The kernel gets no tree that would not pass as a source.
        built = checked_packed_size(tree, kernel_tree_size) != 0;
    }
    if (!built) {
        stub_log(LOG_ERROR "ERROR: Unable to construct new device tree.\n");
        release_pages(kernel_tree_size, buffer);
        return EFI_LOAD_ERROR;
    }
    *kernel_tree = buffer;
    return EFI_SUCCESS;
}
