/*
 * Finishes the kernel's device tree, leaves the firmware's boot services and jumps to the kernel.
 * finish_device_tree_and_leave_firmware builds the tree and, unless no_virtual_map is set, a pool
 * buffer for the runtime map. leave_boot_services then optionally stops PCI bus masters, snapshots
 * the memory map and runs patch_chosen_memory_map on it before ExitBootServices, repeating both
 * once if the map key went stale. exit_context carries the map, the runtime map and the tree from
 * that callback to hand_over, which never returns. Memory is given back only while
 * exit_boot_services_attempted is false.
 */
#include "exit_boot_services.hpp"

#include <libfdt.h>

#include "command_line_options.hpp"
#include "console.hpp"
#include "cpu_state.hpp"
#include "device_tree.hpp"
#include "firmware_access.hpp"
#include "page_allocation.hpp"
#include "pci_quiescing.hpp"
#include "runtime_map.hpp"
#include "uefi_handoff.hpp"

namespace {

// Overwrites an existing property with value in big-endian, bytes wide (4 or 8): 0x1000 in 4 bytes
// becomes 00 00 10 00. Written in place, the tree keeps its size, so the property must already
// have exactly that length.
int set_in_place(void* tree, int node, const char* name, uint64_t value, uint32_t bytes) {
    uint8_t be[8];
    write_be(be, value, bytes);
    return fdt_setprop_inplace(tree, node, name, be, int(bytes));
}

// Boot services are gone: the runtime virtual map, the CPU state and the
// boot core. The runtime map is set with the descriptor size by which it
// was copied, the final map's.
[[noreturn]] void hand_over(const exit_context& context, uint32_t kernel_address) {
    memory_map_snapshot* map = context.memory_map;
    if (!no_virtual_map) {
        // If the runtime map is incomplete or SetVirtualAddressMap fails, the snapshot's runtime
        // regions go through mark_runtime_regions_unmapped instead. The size passed is
        // runtime_count * desc_size: 5 entries of 48 bytes make 240.
        bool mapped = context.runtime_complete &&
                      runtime_services()->SetVirtualAddressMap(
                          context.runtime_count * map->desc_size, map->desc_size, map->desc_ver,
                          reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(context.runtime_map)) == EFI_SUCCESS;
        if (!mapped) mark_runtime_regions_unmapped(snapshot_descriptors(map), map->map_size, map->desc_size);
    }
    record_handoff_cpu_state();
    // The third argument is the tree's total size, the big-endian word at offset 4 of its header.
    uefi_handoff_entry(kernel_address, context.device_tree,
                       read_be32(static_cast<const uint8_t*>(context.device_tree) + 4));
}

}  // namespace

EFI_STATUS allocate_runtime_map_buffer(uint8_t** buffer, uint32_t* buffer_size) {
    UINTN size = 0;
    UINTN desc_size = 0;
    // Only EFI_BUFFER_TOO_SMALL yields a size; any other answer ends in EFI_LOAD_ERROR. The buffer
    // is sized for the whole map, and the runtime entries are a subset of it.
    if (query_memory_map_size(&size, &desc_size) != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
    EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, size, reinterpret_cast<void**>(buffer));
    if (status == EFI_SUCCESS) *buffer_size = uint32_t(size);
    return status;
}

EFI_STATUS patch_chosen_memory_map(memory_map_snapshot* snapshot, exit_context* context) {
    device_tree_library_window window;
    context->memory_map = snapshot;
    // Runs between reading the map and ExitBootServices, so it only fills the preallocated runtime
    // buffer and edits the tree in place. runtime_complete records whether the runtime entries fit
    // in runtime_capacity.
    context->runtime_complete = build_runtime_map(snapshot_descriptors(snapshot), snapshot->map_size,
                                                  snapshot->desc_size, context->runtime_map,
                                                  context->runtime_capacity, &context->runtime_count);
    void* tree = context->device_tree;
    int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen < 0) return EFI_LOAD_ERROR;
    // The map's address takes 8 bytes; its size, descriptor size and version take 4 each.
    if (set_in_place(tree, chosen, "quarn,uefi-mmap-start", uintptr_t(snapshot_descriptors(snapshot)), 8) != 0 ||
        set_in_place(tree, chosen, "quarn,uefi-mmap-size", snapshot->map_size, 4) != 0 ||
        set_in_place(tree, chosen, "quarn,uefi-mmap-desc-size", snapshot->desc_size, 4) != 0 ||
        set_in_place(tree, chosen, "quarn,uefi-mmap-desc-ver", snapshot->desc_ver, 4) != 0)
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

EFI_STATUS leave_boot_services(EFI_HANDLE image, exit_context* context, exit_callback callback) {
    if (quiesce_pci_dma) stop_pci_bus_masters();
    memory_map_snapshot* snapshot = nullptr;
    EFI_STATUS status = snapshot_memory_map(&snapshot, true);
    if (status != EFI_SUCCESS) return status;
    status = callback(snapshot, context);
    // The exit has not been tried yet, so the snapshot can still be given back.
    if (status != EFI_SUCCESS) {
        (void)install_table<memory_map_snapshot>(nullptr);
        (void)boot_services()->FreePool(snapshot);
        return status;
    }

    // Set before the call: from here on, failure paths give no memory back.
    exit_boot_services_attempted = true;
    status = boot_services()->ExitBootServices(image, snapshot->map_key);
    // Only EFI_INVALID_PARAMETER, a stale map key, gets the single retry. Success and every other
    // error return unchanged.
    if (status != EFI_INVALID_PARAMETER) return status;

    // The map changed after it was read: once more, with nothing but
    // GetMemoryMap and ExitBootServices allowed now.
    status = refill_memory_map(snapshot);
    if (status != EFI_SUCCESS) return status;
    status = callback(snapshot, context);
    if (status != EFI_SUCCESS) return status;
    return boot_services()->ExitBootServices(image, snapshot->map_key);
}

EFI_STATUS finish_device_tree_and_leave_firmware(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                                 uint32_t kernel_address, char* command_line) {
    uint8_t* runtime_map = nullptr;
    uint32_t runtime_capacity = 0;
    if (!no_virtual_map) {
        EFI_STATUS status = allocate_runtime_map_buffer(&runtime_map, &runtime_capacity);
        if (status != EFI_SUCCESS) {
            stub_log(LOG_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
            stub_log(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
            return status;
        }
    }

    uint32_t file_tree = 0;
    uint32_t file_tree_size = 0;
    uint32_t tree = 0;
    if (build_kernel_device_tree(loaded_image, command_line, &file_tree, &file_tree_size, &tree) == EFI_SUCCESS) {
        exit_context context = {nullptr, runtime_map, 0, address_pointer(tree), runtime_capacity, true};
        if (leave_boot_services(image, &context, patch_chosen_memory_map) == EFI_SUCCESS)
            hand_over(context, kernel_address);
        stub_log(LOG_ERROR "ERROR: Exit boot services failed.\n");
        if (!exit_boot_services_attempted) release_pages(kernel_tree_size, tree);
    }

    // After an exit attempt the firmware takes nothing back and prints
    // nothing (the console knows it too).
    if (!exit_boot_services_attempted) {
        release_pages(file_tree_size, file_tree);
        if (runtime_map) (void)boot_services()->FreePool(runtime_map);
    }
    stub_log(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
    return EFI_LOAD_ERROR;
}
