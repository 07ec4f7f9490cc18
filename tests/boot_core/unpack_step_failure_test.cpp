// Built once for each damaged payload: a changed byte inside the stream, or
// (with UNPACK_WRONG_MAGIC) a changed magic.
#include <gtest/gtest.h>

#include "recording_seams.hpp"
#include "unpack_step.hpp"

namespace {

#if defined(UNPACK_WRONG_MAGIC)
constexpr const char* decoder_message = "Input is not in the XZ format (wrong magic bytes)";
#else
constexpr const char* decoder_message = "XZ-compressed data is corrupt";
#endif

TEST(unpack_step_failure, damaged_payload_halts_with_the_decoders_message)
{
    alignas(8) static uint8_t arena[64 * 1024];
    // Room well beyond the kernel: damaged data may decode to more than it.
    static uint8_t output[1 << 20];
    recorded_messages().clear();

    try {
        unpack_kernel_payload(output, arena, arena + sizeof arena, 0);
        FAIL() << "unpack_kernel_payload returned";
    } catch (const halted& h) {
        EXPECT_EQ(h.message, decoder_message);
    }
    EXPECT_EQ(recorded_messages(), std::vector<std::string>{"Uncompressing Quarn..."});
}

}  // namespace
