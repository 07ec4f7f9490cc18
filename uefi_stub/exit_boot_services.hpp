// The last stretch: the kernel's device tree, the exit from boot services,
// the runtime virtual map and the hand-off to the boot core.
#pragma once

#include <stdint.h>

#include "efi/efi.hpp"
#include "memory_map.hpp"

// What the exit callback works on, between the last read of the memory map
// and ExitBootServices: everything it writes is allocated beforehand.
struct exit_context {
    memory_map_snapshot* memory_map;  // set by the callback
    uint8_t* runtime_map;             // null with no_virtual_map
    uint32_t runtime_count;           // descriptors copied by the last callback
    void* device_tree;                // the kernel tree, 2 MiB
    uint32_t runtime_capacity;        // bytes of runtime_map
    bool runtime_complete;            // every runtime descriptor was copied
};

using exit_callback = EFI_STATUS (*)(memory_map_snapshot* snapshot, exit_context* context);

// Returns only when the boot fails: EFI_LOAD_ERROR, or the runtime-map
// buffer's status. Sets exit_boot_services_attempted before it first calls
// ExitBootServices; from then on it makes no boot-service call but
// GetMemoryMap and ExitBootServices, and prints nothing.
[[nodiscard]] EFI_STATUS finish_device_tree_and_leave_firmware(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                                               uint32_t kernel_address, char* command_line);

// A pool buffer the size of the whole memory map now, for the runtime map;
// *buffer_size its bytes. EFI_LOAD_ERROR when the sizing call does not
// answer EFI_BUFFER_TOO_SMALL, else the pool's status.
[[nodiscard]] EFI_STATUS allocate_runtime_map_buffer(uint8_t** buffer, uint32_t* buffer_size);

// Takes the final memory map, installed as the boot memory map, lets the
// callback work on it and leaves boot services, reading the map once more
// and calling the callback again when the first exit answers
// EFI_INVALID_PARAMETER. EFI_SUCCESS means boot services are gone.
[[nodiscard]] EFI_STATUS leave_boot_services(EFI_HANDLE image, exit_context* context, exit_callback callback);

// The exit callback: the runtime map, and the memory map's place, size,
// descriptor size and version into "/chosen" in place. Allocates nothing and
// calls no boot service.
[[nodiscard]] EFI_STATUS patch_chosen_memory_map(memory_map_snapshot* snapshot, exit_context* context);
