// Not built yet: there is no initial RAM disk to load.
#include "initial_ramdisk.hpp"

EFI_STATUS load_initial_ramdisk(EFI_LOADED_IMAGE_PROTOCOL*, uint32_t, uint32_t, initrd_table_record**) {
    return EFI_SUCCESS;
}
