// Stand-ins for the boot steps that later work fills in (kernel placement,
// CPU check, screen description and graphics mode, TPM log, initial RAM
// disk, random seed, and the final device-tree-and-exit step), so that the
// entry and the main sequence can be driven through every row of their
// failure table. They act on the simulated firmware the way the real steps
// would: the placement takes its 34 MiB of pages and keeps 32 MiB, the screen
// description is a pool block installed as a configuration table.
#pragma once

#include <string>
#include <vector>

#include "efi/efi.hpp"
#include "kernel_placement.hpp"

struct framebuffer_record;

struct step_plan {
    // what the doubles do
    EFI_STATUS placement = EFI_SUCCESS;
    EFI_STATUS cpu_check = EFI_SUCCESS;
    bool screen_record = true;           // install_framebuffer_table yields a record
    EFI_STATUS graphics = EFI_SUCCESS;   // configure_graphics_output
    EFI_STATUS finish = EFI_UNSUPPORTED;
    bool finish_attempts_exit = false;   // the final step fails after calling ExitBootServices
    // With firmware that lacks SetVirtualAddressMap, the runtime-services
    // properties show in the calls where no_virtual_map is first found set.
    bool trace_properties = false;
    bool properties_traced = false;

    // what they saw
    std::vector<std::string> calls;
    uint32_t reserve_addr = 0;
    uint32_t kernel_address = 0;
    framebuffer_record* screen = nullptr;
    const EFI_GUID* graphics_protocol = nullptr;
    UINTN graphics_handle_bytes = 0;
    EFI_LOADED_IMAGE_PROTOCOL* initrd_image = nullptr;
    uint32_t initrd_soft_limit = 0;
    uint32_t initrd_hard_limit = 0;
    EFI_HANDLE finish_image = nullptr;
    EFI_LOADED_IMAGE_PROTOCOL* finish_loaded_image = nullptr;
    uint32_t finish_kernel_address = 0;
    std::string finish_command_line;
    uint8_t finish_no_virtual_map = 0;  // as the final step found it
};

extern step_plan steps;

// Adds a step to steps.calls: each stand-in does, and so may a test that
// watches a real step through the firmware's calls.
void note_step(std::string name);

constexpr uint32_t kernel_reservation_pages = kernel_reservation_size / 4096;

// The GUID under which the screen-description double installs its record.
constexpr EFI_GUID screen_double_guid = {0x5C4EE0D0, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
