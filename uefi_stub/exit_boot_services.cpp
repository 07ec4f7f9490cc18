// Not built yet: the boot cannot be finished, so the stub returns to the
// firmware through its failure path.
#include "exit_boot_services.hpp"

EFI_STATUS finish_device_tree_and_leave_firmware(EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL*, uint32_t, char*) {
    return EFI_UNSUPPORTED;
}
