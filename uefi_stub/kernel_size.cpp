#include "kernel_size.hpp"

extern "C" {
extern const uint8_t payload_size_trailer[];
// The KLSZ record: its word 3 is the kernel's zero-initialised data size.
extern const uint32_t image_extension_table[];
}

kernel_size carried_kernel_size() {
    const uint8_t* t = payload_size_trailer;  // at any alignment
    return {uint32_t(t[0]) | uint32_t(t[1]) << 8 | uint32_t(t[2]) << 16 | uint32_t(t[3]) << 24,
            image_extension_table[3]};
}
