/*
 * Decompresses the test payload with unpack_kernel_payload into a buffer and checks it byte for
 * byte against the uncompressed kernel file. It also checks the two progress messages, that
 * nothing is written past the kernel, and that the arena ends up rewound.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "arena.hpp"
#include "image_layout.hpp"
#include "recording_seams.hpp"
#include "unpack_step.hpp"

namespace {

std::vector<uint8_t> read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(unpack_step, unpacks_the_payload_and_reports_progress)
{
    const std::vector<uint8_t> kernel = read_file(UNPACK_TEST_KERNEL);
    ASSERT_GT(kernel.size(), 4096u);

    // The size trailer behind the stream is what the image build relies on too.
    uint32_t trailer = 0;
    // The trailer is little-endian. Byte 3 is shifted in first, so it ends up in the top eight
    // bits.
    for (int i = 3; i >= 0; --i)
        trailer = (trailer << 8) | payload_size_trailer[i];
    ASSERT_EQ(trailer, kernel.size());

    alignas(8) static uint8_t arena[64 * 1024];
    constexpr uint8_t untouched = 0xA5;
    // The 4096 spare bytes are preset to untouched, so any write past the kernel's length shows up
    // in the check below.
    std::vector<uint8_t> output(kernel.size() + 4096, untouched);
    recorded_messages().clear();

    EXPECT_EQ(unpack_kernel_payload(output.data(), arena, arena + sizeof arena, 0x0C42), 0);

    EXPECT_EQ(recorded_messages(),
              (std::vector<std::string>{"Uncompressing Quarn...", " done, booting the kernel.\n"}));
    EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), output.begin())) << "output differs from the kernel";
    EXPECT_TRUE(std::all_of(output.begin() + kernel.size(), output.end(), [](uint8_t b) { return b == untouched; }))
        << "written past the kernel's end";
    EXPECT_EQ(arena_start, arena);
    EXPECT_EQ(arena_end, arena + sizeof arena);
    // Every block the decoder took has been released, which leaves the cursor back at the arena's
    // start.
    EXPECT_EQ(arena_live_blocks, 0);
    EXPECT_EQ(arena_cursor, arena_start);
}

}  // namespace
