// The flattened device tree for the kernel: its source (a "dtb=" file when
// Secure Boot is off, else the firmware's tree, else none), a copy of it or
// an empty tree in a 2 MiB buffer, and "/chosen" with the command line, the
// system table and placeholders for the memory map.
#pragma once

#include <stdint.h>

#include "device_tree_structure.hpp"
#include "efi/efi.hpp"

constexpr EFI_GUID device_tree_table_guid = {
    0xB1B621D5, 0xF19C, 0x41A5, {0x83, 0x0B, 0xD9, 0x15, 0x2C, 0x69, 0xAA, 0xE0}};

// The kernel tree's buffer, which stays this long after packing.
constexpr uint32_t kernel_tree_size = 0x200000;

// The prebuilt device-tree library reads its stack guard through
// global_offset_table, which holds link addresses while the stub runs:
// every routine of the stub that calls the library holds one of these, so
// that the guard is read where it lies and the table is as linked again
// when the outermost one ends.
struct device_tree_library_window {
    device_tree_library_window();
    ~device_tree_library_window();
    device_tree_library_window(const device_tree_library_window&) = delete;
    device_tree_library_window& operator=(const device_tree_library_window&) = delete;
};

// Builds and packs the kernel tree in a fresh 2 MiB buffer (*kernel_tree).
// *file_tree_address and *file_tree_size describe a tree loaded from "dtb="
// files (both zero when none), set as soon as it is loaded, so that the
// caller can release it whatever happens later. Returns EFI_SUCCESS, or
// EFI_LOAD_ERROR after its messages with the buffer already released.
[[nodiscard]] EFI_STATUS build_kernel_device_tree(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, const char* command_line,
                                                  uint32_t* file_tree_address, uint32_t* file_tree_size,
                                                  uint32_t* kernel_tree);

// The firmware's tree when it has one with a valid header, with its
// totalsize in *size; else null.
[[nodiscard]] const void* device_tree_from_firmware(uint32_t* size);

// The low bytes of value, big-endian, into out[0..bytes).
void write_be(uint8_t* out, uint64_t value, uint32_t bytes);
