/*
 * Decodes LZMA2 chunk framing as a resumable state machine kept in area.chunk_stage, so each call
 * can stop on any byte boundary and pick up there with the next buffers. lzma2_block_setup runs
 * first for each block; it sizes the window and requires the first chunk to reset the dictionary.
 * In each chunk the control byte picks between a stored copy and LZMA data, and says which
 * dictionary, state or property resets apply. LZMA data goes to lzma_decode_symbols, either
 * straight from the caller's input or through the small staged buffer near the input's end, so the
 * symbol decoder never reads past either buffer. window_flush then moves the decoded bytes to the
 * output.
 */
#include "lzma2_chunks.hpp"

#include "arena.hpp"
#include "lzma_symbols.hpp"

namespace {

// One symbol reads at most 20 input bytes and the closing normalisation one more.
constexpr uint32_t symbol_read_max = 21;
// Most bytes held in staged before a decode; 42 plus the 21 bytes one run may read past its limit
// fills all 63 of staged_capacity.
constexpr uint32_t staging_window = 2 * symbol_read_max;
// Largest byte whose pb (b / 45) is still 4: 224 / 45 = 4, while 225 would give 5.
constexpr uint32_t max_properties_byte = 224;
// p = 39 gives 3 << 30, the largest size that fits in 32 bits; p = 40 would shift 2 past bit 31.
constexpr uint32_t max_dictionary_property = 39;

constexpr uint32_t min(uint32_t a, uint32_t b) { return a < b ? a : b; }

void coder_reset(lzma2_work_area& area)
{
    // A full range and five start bytes still to read; chunk_rc_start consumes them.
    area.coder_range = 0xFFFFFFFF;
    area.coder_code = 0;
    area.coder_start_left = 5;
}

void lzma_state_reset(lzma2_work_area& area)
{
    area.coder_state = 0;
    for (uint32_t& d : area.recent_dist)
        d = 0;
    area.pending_length = 0;
    // 0x400 is half of the 11-bit probability scale (2048), so every bit starts out equally
    // likely.
    for (uint16_t& p : area.probabilities)
        p = 0x400;
    coder_reset(area);
}

void dictionary_reset(lzma2_work_area& area, const decode_buffers& buffers)
{
    area.dict_reset_due = 0;
    // After a reset the next LZMA chunk must bring new properties, that is, a control byte of 0xC0
    // or more.
    area.props_due = 1;
    if (area.window_mode == decoder_mode::mode_single_call) {
        // The destination itself is the window, from the current output position on.
        area.window_base = buffers.output + buffers.output_pos;
        area.window_end = buffers.output_size - buffers.output_pos;
    }
    area.flushed_upto = 0;
    area.write_pos = 0;
    area.stop_at = 0;
    area.filled_upto = 0;
}

void window_flush(lzma2_work_area& area, decode_buffers& buffers)
{
    // Bytes decoded since the last flush; n is taken before write_pos wraps, so the copy below
    // still reads from flushed_upto onwards.
    const uint32_t n = area.write_pos - area.flushed_upto;
    // In the single call the bytes already sit in the output, so only the positions move.
    if (area.window_mode == decoder_mode::mode_single_call) {
        area.flushed_upto = area.write_pos;
    } else {
        // stop_at never lies past window_end, so write_pos at window_end means the window is full
        // and the next symbol writes at 0.
        if (area.write_pos == area.window_end)
            area.write_pos = 0;
        __builtin_memcpy(buffers.output + buffers.output_pos, area.window_base + area.flushed_upto, n);
        area.flushed_upto = area.write_pos;
    }
    buffers.output_pos += n;
    // unpacked_left counts the chunk's bytes not yet handed to the output, so reaching 0 marks the
    // chunk's end.
    area.unpacked_left -= n;
}

// Tail step: the last 20 or fewer input bytes of the chunk go to staged.
void stage_input_tail(lzma2_work_area& area, decode_buffers& buffers)
{
    // Called once 20 or fewer bytes remain in the input. Those bytes, capped at the chunk's end,
    // are all consumed into staged so that the next call can finish them together with fresh
    // input.
    const uint32_t k = min(buffers.input_size - buffers.input_pos, area.packed_left);
    __builtin_memcpy(area.staged, buffers.input + buffers.input_pos, k);
    area.staged_count = k;
    buffers.input_pos += k;
}

enum class pass_outcome { another_pass, need_more, chunk_done, corrupt };

// Direct path: symbols decode in place from the caller's input.
bool decode_direct(lzma2_work_area& area, decode_buffers& buffers)
{
    const uint32_t input_left = buffers.input_size - buffers.input_pos;
    area.coder_input = buffers.input;
    area.coder_input_pos = buffers.input_pos;
    // When the chunk's end plus 21 bytes of margin lie inside the input, the limit is the chunk's
    // end. Otherwise it is 21 bytes short of the input's end, so a symbol begun at the limit still
    // reads only inside the input. Callers enter with more than 20 bytes left, so input_size - 21
    // is not below input_pos.
    area.coder_input_limit = area.packed_left + symbol_read_max <= input_left
                                 ? buffers.input_pos + area.packed_left
                                 : buffers.input_size - symbol_read_max;
    if (!lzma_decode_symbols(area))
        return false;
    const uint32_t used = area.coder_input_pos - buffers.input_pos;
    // Reading past the chunk's packed size means the data is corrupt.
    if (used > area.packed_left)
        return false;
    area.packed_left -= used;
    buffers.input_pos = area.coder_input_pos;
    if (buffers.input_size - buffers.input_pos <= 20)
        stage_input_tail(area, buffers);
    return true;
}

pass_outcome lzma_data_pass(lzma2_work_area& area, decode_buffers& buffers)
{
    const uint32_t room = buffers.output_size - buffers.output_pos;
    const uint32_t m = min(room, area.unpacked_left);
    // Writing stops at the smaller of output room and the chunk's remaining bytes, capped at the
    // window's end; e.g. window_end 4096, write_pos 4000 and m 500 give stop_at 4096.
    area.stop_at = area.window_end - area.write_pos > m ? area.write_pos + m : area.window_end;

    // The staged path is taken while bytes are held from an earlier call; n tops staged up to 42
    // bytes without going past the chunk.
    if (area.staged_count != 0 || area.packed_left == 0) {
        const uint32_t held = area.staged_count;
        const uint32_t n =
            min(min(staging_window - held, buffers.input_size - buffers.input_pos), area.packed_left - held);
        __builtin_memcpy(area.staged + held, buffers.input + buffers.input_pos, n);
        const uint32_t t = held + n;
        bool decode = true;
        if (t == area.packed_left) {
            // All that is left of the chunk is staged: the zero fill stands in for
            // whatever lies past its last byte.
            __builtin_memset(area.staged + t, 0, staged_capacity - t);
            area.coder_input_limit = t;
        } else if (t <= 20) {
            area.staged_count = t;
            buffers.input_pos += n;
            decode = false;
        } else {
            // 21 bytes short of what is staged, so that the run's overreach stays within the
            // staged bytes.
            area.coder_input_limit = t - symbol_read_max;
        }
        if (decode) {
            area.coder_input = area.staged;
            area.coder_input_pos = 0;
            if (!lzma_decode_symbols(area))
                return pass_outcome::corrupt;
            const uint32_t used = area.coder_input_pos;
            if (used > t)
                return pass_outcome::corrupt;
            area.packed_left -= used;
            // The run ended inside the bytes held before; the unused ones slide to the front.
            // input_pos is not advanced, so the n bytes just copied are copied again on the next
            // pass.
            if (used < held) {
                area.staged_count = held - used;
                __builtin_memmove(area.staged, area.staged + used, area.staged_count);
            } else {
                // Every held byte was used, plus used - held of the bytes just copied; decoding
                // then goes on from the caller's input.
                buffers.input_pos += used - held;
                area.staged_count = 0;
                if (buffers.input_size - buffers.input_pos > 20) {
                    if (!decode_direct(area, buffers))
                        return pass_outcome::corrupt;
                } else {
                    stage_input_tail(area, buffers);
                }
            }
        }
    } else if (buffers.input_size - buffers.input_pos > 20) {
        if (!decode_direct(area, buffers))
            return pass_outcome::corrupt;
    } else {
        stage_input_tail(area, buffers);
    }

    window_flush(area, buffers);

    if (area.unpacked_left == 0) {
        // A chunk ends correctly only with all its packed bytes read, no match still pending and
        // the range coder's code back at zero.
        if (area.packed_left != 0 || area.pending_length != 0 || area.coder_code != 0)
            return pass_outcome::corrupt;
        return pass_outcome::chunk_done;
    }
    if (buffers.output_pos == buffers.output_size)
        return pass_outcome::need_more;
    // More input is needed unless all that remains of the chunk is already staged, in which case
    // another pass can finish it.
    if (buffers.input_pos == buffers.input_size && area.staged_count < area.packed_left)
        return pass_outcome::need_more;
    return pass_outcome::another_pass;
}

// Stored chunk: copied once, straight into the window (the output in the single call).
bool copy_stored_data(lzma2_work_area& area, decode_buffers& buffers)
{
    while (area.packed_left != 0) {
        if (buffers.output_pos == buffers.output_size)
            return false;
        // n is capped by window room, output room, what is left of the chunk and the input at
        // hand.
        const uint32_t n = min(min(area.window_end - area.write_pos, buffers.output_size - buffers.output_pos),
                               min(area.packed_left, buffers.input_size - buffers.input_pos));
        area.packed_left -= n;
        const uint8_t* from = buffers.input + buffers.input_pos;
        __builtin_memmove(area.window_base + area.write_pos, from, n);
        area.write_pos += n;
        if (area.filled_upto < area.write_pos)
            area.filled_upto = area.write_pos;
        if (area.window_mode != decoder_mode::mode_single_call) {
            if (area.write_pos == area.window_end)
                area.write_pos = 0;
            // Multi-call modes keep the window as history and also hand the bytes to the output
            // now, so flushed_upto follows write_pos.
            __builtin_memmove(buffers.output + buffers.output_pos, from, n);
        }
        area.flushed_upto = area.write_pos;
        buffers.output_pos += n;
        buffers.input_pos += n;
        // Output full or input used up mid-chunk returns false; chunk_stage stays at stored data,
        // so the next call resumes the copy.
        if (area.packed_left != 0 && buffers.input_pos == buffers.input_size)
            return false;
    }
    area.chunk_stage = lzma2_stage::chunk_control;
    return true;
}

}  // namespace

decode_result lzma2_block_setup(lzma2_work_area& area, uint32_t p)
{
    if (p > max_dictionary_property)
        return decode_result::decode_unsupported_options;
    // E.g. p = 0 gives 2 << 11 = 4096 bytes, p = 1 gives 3 << 11 = 6144 and p = 39 gives 3 << 30.
    area.dictionary_bytes = (2 + (p & 1)) << (p / 2 + 11);
    if (area.window_mode != decoder_mode::mode_single_call) {
        if (area.dictionary_bytes > area.dictionary_cap)
            return decode_result::decode_over_limit;
        area.window_end = area.dictionary_bytes;
        // The arena window is replaced only when a block asks for more than is held, so a later
        // smaller block reuses it.
        if (area.window_mode == decoder_mode::mode_arena_dictionary && area.dictionary_bytes > area.dictionary_held) {
            area.dictionary_held = area.dictionary_bytes;
            if (area.window_base != nullptr)
                arena_release(area.window_base);
            area.window_base = static_cast<uint8_t*>(arena_alloc(static_cast<int32_t>(area.dictionary_bytes)));
            if (area.window_base == nullptr) {
                area.dictionary_held = 0;
                return decode_result::decode_out_of_memory;
            }
        }
        // A preallocated decoder that was never given its window cannot decode.
        if (area.window_base == nullptr)
            return decode_result::decode_out_of_memory;
    }
    area.chunk_stage = lzma2_stage::chunk_control;
    // The block's first chunk must reset the dictionary; any other control byte is rejected as
    // corrupt.
    area.dict_reset_due = 1;
    area.staged_count = 0;
    return decode_result::decode_ok;
}

decode_result lzma2_decode_chunks(lzma2_work_area& area, decode_buffers& buffers)
{
    for (;;) {
        // With the input used up, only the LZMA data stage can still progress, from staged bytes
        // or output room.
        if (buffers.input_pos >= buffers.input_size && area.chunk_stage != lzma2_stage::chunk_lzma_data)
            return decode_result::decode_ok;

        switch (area.chunk_stage) {
        case lzma2_stage::chunk_control: {
            // 0x00 ends the stream; 0x01 and 0x02 are stored chunks, with and without a dictionary
            // reset; 0x80 to 0xFF are LZMA chunks whose bits 5 and 6 select no reset, a state
            // reset, new properties, or new properties with a dictionary reset, and whose low 5
            // bits are bits 16 to 20 of the unpacked size minus one.
            const uint32_t c = buffers.input[buffers.input_pos++];
            if (c == 0x00)
                return decode_result::decode_stream_end;
            if (c == 0x01 || c >= 0xE0)
                dictionary_reset(area, buffers);
            else if (area.dict_reset_due)
                return decode_result::decode_corrupt;
            if (c >= 0x80) {
                if (c >= 0xC0) {
                    area.props_due = 0;
                    area.stage_after_sizes = lzma2_stage::chunk_properties;
                } else {
                    if (area.props_due)
                        return decode_result::decode_corrupt;
                    if (c >= 0xA0)
                        lzma_state_reset(area);
                    area.stage_after_sizes = lzma2_stage::chunk_rc_start;
                }
                // E.g. c = 0xE3 followed by 0x12 and 0x34 gives (3 << 16) + (0x12 << 8) + 0x34 + 1
                // = 0x31235 bytes.
                area.unpacked_left = (c & 0x1F) << 16;
                area.chunk_stage = lzma2_stage::chunk_unpacked_hi;
            } else if (c > 0x02) {
                return decode_result::decode_corrupt;
            } else {
                area.stage_after_sizes = lzma2_stage::chunk_stored_data;
                area.chunk_stage = lzma2_stage::chunk_packed_hi;
            }
            break;
        }
        case lzma2_stage::chunk_unpacked_hi:
            area.unpacked_left += static_cast<uint32_t>(buffers.input[buffers.input_pos++]) << 8;
            area.chunk_stage = lzma2_stage::chunk_unpacked_lo;
            break;
        case lzma2_stage::chunk_unpacked_lo:
            area.unpacked_left += static_cast<uint32_t>(buffers.input[buffers.input_pos++]) + 1;
            area.chunk_stage = lzma2_stage::chunk_packed_hi;
            break;
        case lzma2_stage::chunk_packed_hi:
            area.packed_left = static_cast<uint32_t>(buffers.input[buffers.input_pos++]) << 8;
            area.chunk_stage = lzma2_stage::chunk_packed_lo;
            break;
        case lzma2_stage::chunk_packed_lo:
            area.packed_left += static_cast<uint32_t>(buffers.input[buffers.input_pos++]) + 1;
            area.chunk_stage = area.stage_after_sizes;
            break;
        case lzma2_stage::chunk_properties: {
            const uint32_t b = buffers.input[buffers.input_pos++];
            if (b > max_properties_byte)
                return decode_result::decode_corrupt;
            // b = (pb * 5 + lp) * 9 + lc; e.g. 0x5D = 93 gives pb 2, lp 0 and lc 3.
            const uint32_t pb = b / 45;
            const uint32_t lp = (b % 45) / 9;
            const uint32_t lc = b % 9;
            if (lc + lp > 4)
                return decode_result::decode_corrupt;
            area.lc_value = lc;
            area.lp_low_mask = (1u << lp) - 1;
            area.pb_low_mask = (1u << pb) - 1;
            lzma_state_reset(area);
            area.chunk_stage = lzma2_stage::chunk_rc_start;
            // The chunk's packed size must hold the range coder's five start bytes.
            if (area.packed_left <= 4)
                return decode_result::decode_corrupt;
            break;
        }
        case lzma2_stage::chunk_rc_start:
            if (area.packed_left <= 4)
                return decode_result::decode_corrupt;
            // Can stop between any two of the five start bytes and continue next call; after five
            // shifts only the last four bytes remain in the 32-bit code.
            while (area.coder_start_left != 0) {
                if (buffers.input_pos >= buffers.input_size)
                    return decode_result::decode_ok;
                area.coder_code = (area.coder_code << 8) + buffers.input[buffers.input_pos++];
                --area.coder_start_left;
            }
            area.packed_left -= 5;
            area.chunk_stage = lzma2_stage::chunk_lzma_data;
            break;
        case lzma2_stage::chunk_lzma_data:
            switch (lzma_data_pass(area, buffers)) {
            case pass_outcome::another_pass:
                break;
            case pass_outcome::chunk_done:
                area.chunk_stage = lzma2_stage::chunk_control;
                // Each following chunk reads five fresh start bytes, even when it keeps the state
                // and the probabilities.
                coder_reset(area);
                break;
            case pass_outcome::need_more:
                return decode_result::decode_ok;
            case pass_outcome::corrupt:
                return decode_result::decode_corrupt;
            }
            break;
        case lzma2_stage::chunk_stored_data:
            if (!copy_stored_data(area, buffers))
                return decode_result::decode_ok;
            break;
        }
    }
}
