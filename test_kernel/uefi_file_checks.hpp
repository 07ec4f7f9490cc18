// What the UEFI stub hands over from files: the initial RAM disk, through
// its configuration table, and the device tree's own model.
#pragma once

#include <stdint.h>

struct uefi_file_report {
    bool from_uefi;   // "/chosen" names a UEFI system table
    bool has_initrd;  // the system table lists the initial RAM disk's table
    uint32_t initrd_base;
    uint32_t initrd_size;
    const char* model;  // the root's "model", or null
};

uefi_file_report read_uefi_files(uint32_t device_tree);
