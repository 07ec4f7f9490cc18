// The initial RAM disk: loaded below a limit and published for the kernel.
#pragma once

#include <stdint.h>

#include "efi_loaded_image.hpp"

struct initrd_table_record;

// soft_limit and hard_limit are highest addresses; table, when not null,
// receives the installed record.
[[nodiscard]] EFI_STATUS load_initial_ramdisk(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t soft_limit,
                                              uint32_t hard_limit, initrd_table_record** table);
