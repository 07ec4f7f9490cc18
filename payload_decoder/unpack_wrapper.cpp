#include "unpack_wrapper.hpp"

#include "crc32.hpp"
#include "xz_stream.hpp"

const char* unpack_result_message(uint32_t result)
{
    // A switch, not a table of pointers: the image has no relocations, and
    // string addresses must stay relative to the program counter.
    switch (static_cast<decode_result>(result)) {
    case decode_result::decode_stream_end:
        return nullptr;
    case decode_result::decode_out_of_memory:
        return "XZ decompressor ran out of memory";
    case decode_result::decode_bad_magic:
        return "Input is not in the XZ format (wrong magic bytes)";
    case decode_result::decode_unsupported_options:
        return "Input was encoded with settings that are not supported by this XZ decoder";
    case decode_result::decode_corrupt:
    case decode_result::decode_no_progress:
        return "XZ-compressed data is corrupt";
    default:
        return "Bug in the XZ decompressor";
    }
}

namespace {

// How far a single call's output got before it stopped, as a decoder that
// tested each block's declared sizes as it went would have handed it on: the
// finished blocks and, when it stopped inside a block body, that block's part
// up to the uncompressed size its header declares, or none of that part once
// the block took more input than its declared compressed size (where it did
// is not known). The output starts at 0 and only block bodies write to it.
uint32_t output_reached(const stream_unpacker& s)
{
    uint64_t current = 0;
    if (s.stage == stream_stage::stage_block_body && s.seen_packed <= s.declared_packed)
        current = s.seen_unpacked < s.declared_unpacked ? s.seen_unpacked : s.declared_unpacked;
    return static_cast<uint32_t>(s.block_sums.unpacked_total + current);
}

}  // namespace

int32_t xz_unpack_buffer_bounded(const uint8_t* input, uint32_t input_length, uint8_t* output,
                                 uint32_t output_size, unpack_error_routine error, uint32_t* output_length)
{
    if (output_length != nullptr)
        *output_length = 0;
    crc32_table_fill();
    stream_unpacker* s = stream_unpacker_create(decoder_mode::mode_single_call, 0);
    if (s == nullptr) {
        error(unpack_result_message(static_cast<uint32_t>(decode_result::decode_out_of_memory)));
        return -1;
    }
    // A null input is treated as an empty one rather than read.
    static const uint8_t no_input = 0;
    decode_buffers buffers{input != nullptr ? input : &no_input, 0, input != nullptr ? input_length : 0,
                           output, 0, output_size};
    const decode_result result = stream_unpacker_run(*s, buffers);
    const uint32_t reached = output_reached(*s);
    stream_unpacker_release(s);
    const char* message = unpack_result_message(static_cast<uint32_t>(result));
    if (output_length != nullptr)
        *output_length = reached;
    if (message == nullptr)
        return 0;
    error(message);
    return -1;
}

int32_t xz_unpack_buffer(const uint8_t* input, uint32_t input_length, uint8_t* output, unpack_error_routine error)
{
    return xz_unpack_buffer_bounded(input, input_length, output, 0xFFFFFFFF, error, nullptr);
}
