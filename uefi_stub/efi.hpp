// All UEFI definitions the stub uses.
#pragma once

#include "efi_base.hpp"
#include "efi_boot_services.hpp"
#include "efi_device_path.hpp"
#include "efi_device_path_text.hpp"
#include "efi_events.hpp"
#include "efi_file.hpp"
#include "efi_graphics_output.hpp"
#include "efi_load_file.hpp"
#include "efi_loaded_image.hpp"
#include "efi_memory.hpp"
#include "efi_runtime_services.hpp"
#include "efi_simple_text.hpp"
#include "efi_system_table.hpp"
