/*
 * Applies the ARM branch conversion to LZMA2 output: each little-endian word whose top byte marks
 * an unconditional BL gets its 24-bit field replaced by (field * 4 - (position + 8)) / 4, where
 * position is the word's offset in the stream. branch_filter_decode has lzma2_decode_chunks write
 * into the caller's output where there is room and converts whole words there. A 1-to-3-byte tail
 * is carried in held_bytes to the next call. When room is short, it decodes into held_bytes
 * instead and flushes out the converted front, counted by ready_count.
 */
#include "branch_filter.hpp"

namespace {

constexpr uint8_t bl_always = 0xEB;  // fourth byte of BL with condition "always"

uint32_t convert_held(branch_filter_state& filter, uint8_t* bytes, uint32_t length)
{
    // Any other filter id converts nothing, so no bytes count as converted and stream_offset stays
    // put.
    if (filter.filter_id != branch_filter_arm)
        return 0;
    const uint32_t count = arm_branch_convert(filter, bytes, length);
    // stream_offset is the stream position of the next unconverted byte, the base of each word's
    // position in arm_branch_convert.
    filter.stream_offset += count;
    return count;
}

}  // namespace

// one_shot and the saved output fields are left as they were.
void branch_filter_reset(branch_filter_state& filter)
{
    filter.filter_id = branch_filter_arm;
    filter.stage_result = decode_result::decode_ok;
    filter.stream_offset = 0;
    filter.ready_count = 0;
    filter.held_count = 0;
}

uint32_t arm_branch_convert(const branch_filter_state& filter, uint8_t* bytes, uint32_t length)
{
    // Only whole words are converted; the 0 to 3 bytes after them are left to the caller, which
    // keeps them for the next call.
    const uint32_t whole = length & ~3u;
    // Most words are not branches: the scan is kept to a load, a compare and
    // the step, with the word's offset worked out only for a branch.
    uint8_t* const end = bytes + whole;
    for (uint8_t* w = bytes; w != end; w += 4) {
        if (w[3] != bl_always)
            continue;
        const uint32_t at = filter.stream_offset + static_cast<uint32_t>(w - bytes);
        const uint32_t field = w[0] | (w[1] << 8) | (static_cast<uint32_t>(w[2]) << 16);
        // For field 0x10 at position 0x20: 0x40 - 0x28 = 0x18, so 0x06 is written; the subtraction
        // wraps and only the low 24 bits are stored, so a target before the word becomes a
        // negative 24-bit offset.
        const uint32_t v = (field * 4 - (at + 8)) >> 2;
        w[0] = static_cast<uint8_t>(v);
        w[1] = static_cast<uint8_t>(v >> 8);
        w[2] = static_cast<uint8_t>(v >> 16);
    }
    return whole;
}

void branch_filter_flush(branch_filter_state& filter, decode_buffers& buffers)
{
    // Only as much as the room allows goes out; the rest stays ready, and the unconverted tail
    // behind it shifts down with it.
    uint32_t n = buffers.output_size - buffers.output_pos;
    if (n > filter.ready_count)
        n = filter.ready_count;
    __builtin_memcpy(buffers.output + buffers.output_pos, filter.held_bytes, n);
    buffers.output_pos += n;
    filter.ready_count -= n;
    filter.held_count -= n;
    __builtin_memmove(filter.held_bytes, filter.held_bytes + n, filter.held_count);
}

decode_result branch_filter_decode(branch_filter_state& filter, lzma2_work_area& area, decode_buffers& buffers)
{
    // Converted bytes left from an earlier call go out first; while room is still short, nothing
    // new is decoded.
    if (filter.ready_count != 0) {
        branch_filter_flush(filter, buffers);
        if (filter.ready_count != 0)
            return decode_result::decode_ok;
        if (filter.stage_result == decode_result::decode_stream_end)
            return filter.stage_result;
    }

    // With room for the held tail and more, the tail goes to the output first, so LZMA2 continues
    // after it and the tail's word is completed and converted in place.
    if (filter.held_count == 0 || filter.held_count < buffers.output_size - buffers.output_pos) {
        uint32_t start = buffers.output_pos;
        __builtin_memcpy(buffers.output + buffers.output_pos, filter.held_bytes, filter.held_count);
        buffers.output_pos += filter.held_count;
        filter.stage_result = lzma2_decode_chunks(area, buffers);
        if (filter.stage_result == decode_result::decode_stream_end) {
            // A block tail of 1 to 3 bytes stays as decoded.
            convert_held(filter, buffers.output + start, buffers.output_pos - start);
            return filter.stage_result;
        }
        if (filter.stage_result != decode_result::decode_ok)
            return filter.stage_result;
        // In the single call the block either ends in that one LZMA2 call or fails.
        if (filter.one_shot)
            return decode_result::decode_ok;
        // The unconverted 0 to 3 bytes after the converted words go back to held_bytes, and the
        // output position backs up over them.
        start += convert_held(filter, buffers.output + start, buffers.output_pos - start);
        filter.held_count = buffers.output_pos - start;
        buffers.output_pos = start;
        __builtin_memcpy(filter.held_bytes, buffers.output + start, filter.held_count);
        // Room beyond the tail: return and let the next call go on; otherwise the room is too
        // small and decoding continues into held_bytes below.
        if (buffers.output_pos + filter.held_count < buffers.output_size)
            return decode_result::decode_ok;
    }

    if (buffers.output_pos < buffers.output_size) {
        // Too little output room for a whole word: decode into the held bytes.
        filter.saved_output = buffers.output;
        filter.saved_output_pos = buffers.output_pos;
        filter.saved_output_size = buffers.output_size;
        buffers.output = filter.held_bytes;
        buffers.output_pos = filter.held_count;
        buffers.output_size = branch_held_capacity;
        filter.stage_result = lzma2_decode_chunks(area, buffers);
        filter.held_count = buffers.output_pos;
        buffers.output = filter.saved_output;
        buffers.output_pos = filter.saved_output_pos;
        buffers.output_size = filter.saved_output_size;
        // Results ordered after decode_stream_end are failures and end the call.
        if (filter.stage_result > decode_result::decode_stream_end)
            return filter.stage_result;
        filter.ready_count +=
            convert_held(filter, filter.held_bytes + filter.ready_count, filter.held_count - filter.ready_count);
        // At the stream end, the 1-to-3-byte tail becomes ready unconverted.
        if (filter.stage_result == decode_result::decode_stream_end)
            filter.ready_count = filter.held_count;
        branch_filter_flush(filter, buffers);
        // Bytes still ready report ok, so the next call flushes them before the stage result is
        // passed on.
        return filter.ready_count != 0 ? decode_result::decode_ok : filter.stage_result;
    }
    // With no output room at all, nothing is decoded and the last stage result is returned.
    return filter.stage_result;
}
