// The unpack step against a stand-in decoder, to see exactly what it hands
// over and what it does with a failure that the real decoder, whose error
// routine never returns, cannot produce.
#include <gtest/gtest.h>

#include <fstream>

#include "arena.hpp"
#include "fatal_halt.hpp"
#include "image_layout.hpp"
#include "recording_seams.hpp"
#include "unpack_step.hpp"
#include "unpack_wrapper.hpp"

namespace {

struct decoder_call {
    int count = 0;
    const uint8_t* input = nullptr;
    uint32_t input_length = 0;
    uint8_t* output = nullptr;
    unpack_error_routine error = nullptr;
    uint8_t* arena_low = nullptr;
    uint8_t* arena_high = nullptr;
    std::vector<std::string> messages_before;
};

decoder_call call;
int32_t decoder_result = 0;

}  // namespace

int32_t xz_unpack_buffer(const uint8_t* input, uint32_t input_length, uint8_t* output, unpack_error_routine error)
{
    ++call.count;
    call.input = input;
    call.input_length = input_length;
    call.output = output;
    call.error = error;
    call.arena_low = arena_start;
    call.arena_high = arena_end;
    call.messages_before = recorded_messages();
    return decoder_result;
}

namespace {

uint8_t arena[64];
uint8_t output[16];

void reset(int32_t result)
{
    call = {};
    decoder_result = result;
    arena_start = arena_end = nullptr;
    recorded_messages().clear();
}

TEST(unpack_step_handoff, whole_payload_with_trailer_and_the_halt_as_error_routine)
{
    std::ifstream payload(UNPACK_TEST_PAYLOAD, std::ios::binary | std::ios::ate);
    const auto payload_size = static_cast<uint32_t>(payload.tellg());
    ASSERT_GT(payload_size, 4u);
    reset(0);

    EXPECT_EQ(unpack_kernel_payload(output, arena, arena + sizeof arena, 0x0C42), 0);

    ASSERT_EQ(call.count, 1);
    EXPECT_EQ(call.input, kernel_payload_start);
    EXPECT_EQ(call.input_length, payload_size);  // the stream and its 4-byte trailer
    EXPECT_EQ(call.input + call.input_length, payload_size_trailer + 4);
    EXPECT_EQ(call.output, output);
    EXPECT_EQ(call.error, &halt_with_message);
    // The arena is in place before the decoder takes its first block.
    EXPECT_EQ(call.arena_low, arena);
    EXPECT_EQ(call.arena_high, arena + sizeof arena);
    EXPECT_EQ(call.messages_before, std::vector<std::string>{"Uncompressing Quarn..."});
    EXPECT_EQ(recorded_messages(),
              (std::vector<std::string>{"Uncompressing Quarn...", " done, booting the kernel.\n"}));
}

TEST(unpack_step_handoff, failure_result_halts)
{
    reset(-1);
    try {
        unpack_kernel_payload(output, arena, arena + sizeof arena, 0);
        FAIL() << "unpack_kernel_payload returned";
    } catch (const halted& h) {
        EXPECT_EQ(h.message, "decompressor returned an error");
    }
    EXPECT_EQ(call.count, 1);
    EXPECT_EQ(recorded_messages(), std::vector<std::string>{"Uncompressing Quarn..."});
}

}  // namespace
