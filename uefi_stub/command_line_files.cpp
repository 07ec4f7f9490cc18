// Not built yet: no file is loaded, as if the option were not given.
#include "command_line_files.hpp"

EFI_STATUS load_files_named_by_option(EFI_LOADED_IMAGE_PROTOCOL*, const CHAR16*, int32_t, uint32_t, uint32_t,
                                      uint32_t* address, uint32_t* size) {
    *address = 0;
    *size = 0;
    return EFI_NOT_READY;
}
