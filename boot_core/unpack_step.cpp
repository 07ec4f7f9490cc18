#include "unpack_step.hpp"

#include "arena.hpp"
#include "fatal_halt.hpp"
#include "image_layout.hpp"
#include "message_output.hpp"
#include "unpack_wrapper.hpp"

int32_t unpack_kernel_payload(uint8_t* output, uint8_t* arena_low, uint8_t* arena_high, uint32_t)
{
    arena_start = arena_low;
    arena_end = arena_high;
    message_output("Uncompressing Quarn...");
    // The input runs to the end of the size trailer; the decoder stops at the
    // end of the stream and never reads it.
    const uint32_t length = static_cast<uint32_t>(kernel_payload_end - kernel_payload_start);
    if (xz_unpack_buffer(kernel_payload_start, length, output, halt_with_message) != 0)
        halt_with_message("decompressor returned an error");
    message_output(" done, booting the kernel.\n");
    return 0;
}
