/*
 * Decodes one XZ stream as a state machine whose stage, kept in stream_unpacker, moves from the
 * stream header through each block's header, body, padding and check, then the index, its padding
 * and CRC, and finally the footer. Fixed-size headers are gathered into the staging buffer before
 * they are parsed, so a multi-call stream may stop anywhere inside them. running_crc and shift_pos
 * are shared: the CRC comparison and the variable-length integer reader both use shift_pos, and
 * running_crc holds first a block's output CRC and then the index CRC. Block and index size sums
 * are built the same way and must agree before the footer is read. Callers create the unpacker,
 * attach a window in preallocated mode, run it (once in single-call mode, which resets first) and
 * release it.
 */
#include "xz_stream.hpp"

#include "arena.hpp"
#include "crc32.hpp"

namespace {

constexpr uint8_t stream_magic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr uint8_t footer_magic[2] = {0x59, 0x5A};  // "YZ"
constexpr uint8_t filter_id_arm = 0x07;
constexpr uint8_t filter_id_lzma2 = 0x21;
constexpr uint8_t block_flag_packed_size = 0x40;
constexpr uint8_t block_flag_unpacked_size = 0x80;
// Bit 0 selects one extra filter ahead of LZMA2, and 0x40 and 0x80 announce the optional sizes;
// any of the bits in this mask rejects the block.
constexpr uint8_t block_flags_unsupported = 0x3E;

uint32_t read_le32(const uint8_t* p)
{
    // p[3] is widened before the shift so that its top bit lands in an unsigned value; for
    // example, bytes 01 02 03 04 give 0x04030201.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put_le(uint8_t* p, uint64_t v, int bytes)
{
    // Writes the low `bytes` bytes of v, least significant first.
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Chains the sums into their CRC after each addition, so that the index must
// list the blocks' sizes in the blocks' order.
void sums_update_crc(size_sums& sums)
{
    // The image holds both 8-byte totals, the previous CRC and four zero bytes, and the new CRC
    // continues from the previous one.
    uint8_t image[24];
    put_le(image, sums.unpadded_total, 8);
    put_le(image + 8, sums.unpacked_total, 8);
    put_le(image + 16, sums.sums_crc, 4);
    put_le(image + 20, 0, 4);
    sums.sums_crc = crc32_continue(sums.sums_crc, image, sizeof image);
}

bool sums_equal(const size_sums& a, const size_sums& b)
{
    return a.unpadded_total == b.unpadded_total && a.unpacked_total == b.unpacked_total && a.sums_crc == b.sums_crc;
}

// Compares a stored little-endian CRC-32 with running_crc, a byte at a time so
// that a multi-call stream may stop inside it.
enum class crc_compare { matched, need_input, mismatch };

crc_compare compare_stored_crc(stream_unpacker& s, decode_buffers& b)
{
    // Byte k of the stored CRC must equal bits 8k..8k+7 of running_crc, so 0x11223344 is expected
    // as 44 33 22 11; shift_pos records how many bytes have already matched.
    while (s.shift_pos < 32) {
        if (b.input_pos == b.input_size)
            return crc_compare::need_input;
        if (b.input[b.input_pos] != ((s.running_crc >> s.shift_pos) & 0xFF))
            return crc_compare::mismatch;
        ++b.input_pos;
        s.shift_pos += 8;
    }
    // Clearing both values lets the next block check or the index CRC start from zero.
    s.running_crc = 0;
    s.shift_pos = 0;
    return crc_compare::matched;
}

decode_result parse_stream_header(stream_unpacker& s)
{
    const uint8_t* h = s.staging;
    for (int i = 0; i < 6; ++i)
        if (h[i] != stream_magic[i])
            return decode_result::decode_bad_magic;
    // The CRC is checked before the option bytes, so a damaged header reports corruption rather
    // than unsupported settings.
    if (crc32_continue(0, h + 6, 2) != read_le32(h + 8))
        return decode_result::decode_corrupt;
    if (h[6] != 0 || h[7] > 15)
        return decode_result::decode_unsupported_options;
    s.check_kind = h[7];
    // Only check kinds up to check_crc32 are decoded, although any value up to 15 is a well-formed
    // header.
    if (s.check_kind > check_crc32)
        return decode_result::decode_unsupported_options;
    return decode_result::decode_ok;
}

decode_result parse_block_header(stream_unpacker& s)
{
    // From here staging_need marks the end of the CRC-covered bytes, which is also where the
    // fields end.
    s.staging_need -= 4;
    if (crc32_continue(0, s.staging, s.staging_need) != read_le32(s.staging + s.staging_need))
        return decode_result::decode_corrupt;

    // Field parsing starts after byte 0 (the size byte) and byte 1 (the flags).
    s.staging_pos = 2;
    const uint8_t flags = s.staging[1];
    if (flags & block_flags_unsupported)
        return decode_result::decode_unsupported_options;

    s.declared_packed = size_absent;
    if (flags & block_flag_packed_size) {
        // A size that runs past the field area leaves the integer unfinished, and that counts as
        // corruption.
        if (read_multibyte_integer(s, s.staging, s.staging_pos, s.staging_need) != decode_result::decode_stream_end)
            return decode_result::decode_corrupt;
        s.declared_packed = s.number;
    }
    s.declared_unpacked = size_absent;
    if (flags & block_flag_unpacked_size) {
        if (read_multibyte_integer(s, s.staging, s.staging_pos, s.staging_need) != decode_result::decode_stream_end)
            return decode_result::decode_corrupt;
        s.declared_unpacked = s.number;
    }

    s.filter_on = flags & 1;
    // With one extra filter it must be the ARM branch filter with an empty property field.
    if (s.filter_on) {
        if (s.staging_need - s.staging_pos < 2)
            return decode_result::decode_unsupported_options;
        if (s.staging[s.staging_pos++] != filter_id_arm)
            return decode_result::decode_unsupported_options;
        branch_filter_reset(*s.branch_filter);
        if (s.staging[s.staging_pos++] != 0)
            return decode_result::decode_unsupported_options;
    }

    if (s.staging_need - s.staging_pos < 2)
        return decode_result::decode_corrupt;
    if (s.staging[s.staging_pos++] != filter_id_lzma2)
        return decode_result::decode_unsupported_options;
    if (s.staging[s.staging_pos++] != 0x01)
        return decode_result::decode_unsupported_options;
    // LZMA2 takes one property byte, which is handed to lzma2_block_setup.
    if (s.staging_pos == s.staging_need)
        return decode_result::decode_corrupt;
    const decode_result setup = lzma2_block_setup(*s.lzma2_area, s.staging[s.staging_pos++]);
    if (setup != decode_result::decode_ok)
        return setup;

    // Whatever follows the filter list up to the CRC must be zero padding.
    while (s.staging_pos < s.staging_need)
        if (s.staging[s.staging_pos++] != 0)
            return decode_result::decode_unsupported_options;

    // Rewinding staging lets the next header or the footer be gathered from byte 0.
    s.staging_pos = 0;
    s.seen_packed = 0;
    s.seen_unpacked = 0;
    s.stage = stream_stage::stage_block_body;
    return decode_result::decode_ok;
}

decode_result decode_block_body(stream_unpacker& s, decode_buffers& b)
{
    // The marks let this call's consumed input and written output be added to the block's running
    // counts.
    s.input_mark = b.input_pos;
    s.output_mark = b.output_pos;
    const decode_result result = s.filter_on ? branch_filter_decode(*s.branch_filter, *s.lzma2_area, b)
                                             : lzma2_decode_chunks(*s.lzma2_area, b);
    s.seen_packed += b.input_pos - s.input_mark;
    s.seen_unpacked += b.output_pos - s.output_mark;
    // The declared sizes are tested after every call, so an overrun is caught before the block
    // ends: with a declared unpacked size of 100, calls writing 60 and then 50 bytes fail on the
    // second.
    if (s.seen_packed > s.declared_packed || s.seen_unpacked > s.declared_unpacked)
        return decode_result::decode_corrupt;
    // Only output written during this call is fed to the CRC, which therefore covers the block's
    // output exactly once.
    if (s.check_kind == check_crc32)
        s.running_crc = crc32_continue(s.running_crc, b.output + s.output_mark, b.output_pos - s.output_mark);
    if (result != decode_result::decode_stream_end)
        return result;

    if ((s.declared_packed != size_absent && s.declared_packed != s.seen_packed) ||
        (s.declared_unpacked != size_absent && s.declared_unpacked != s.seen_unpacked))
        return decode_result::decode_corrupt;
    // The unpadded size is header, compressed data and check, without block padding; the padding
    // stage adds that padding to seen_packed only after this sum is taken.
    s.block_sums.unpadded_total += s.header_bytes + s.seen_packed + (s.check_kind == check_crc32 ? 4 : 0);
    s.block_sums.unpacked_total += s.seen_unpacked;
    sums_update_crc(s.block_sums);
    ++s.blocks_seen;
    s.stage = stream_stage::stage_block_padding;
    return decode_result::decode_ok;
}

decode_result decode_index_fields(stream_unpacker& s, decode_buffers& b)
{
    do {
        const decode_result r = read_multibyte_integer(s, b.input, b.input_pos, b.input_size);
        // On running out of input, the index bytes read so far are counted and hashed before the
        // call leaves, since the next call moves input_mark to its new entry position.
        if (r != decode_result::decode_stream_end) {
            index_account_input(s, b);
            return r;
        }
        switch (s.index_stage) {
        // The record count must equal the blocks decoded; a count of 0 ends the loop at once.
        case index_count_field:
            s.records_left = s.number;
            if (s.number != s.blocks_seen)
                return decode_result::decode_corrupt;
            s.index_stage = index_unpadded_field;
            break;
        case index_unpadded_field:
            s.index_sums.unpadded_total += s.number;
            s.index_stage = index_unpacked_field;
            break;
        // Each record is an unpadded size followed by an unpacked size, and the sums CRC is
        // chained per record, as sums_update_crc is chained per block.
        default:
            s.index_sums.unpacked_total += s.number;
            sums_update_crc(s.index_sums);
            --s.records_left;
            s.index_stage = index_unpadded_field;
            break;
        }
    } while (s.records_left != 0);
    s.stage = stream_stage::stage_index_padding;
    return decode_result::decode_ok;
}

decode_result parse_stream_footer(const stream_unpacker& s)
{
    const uint8_t* f = s.staging;
    // The footer is the CRC32 in bytes 0-3 over bytes 4-9, the backward size in 4-7, the flags in
    // 8-9 and the magic in 10-11.
    if (f[10] != footer_magic[0] || f[11] != footer_magic[1])
        return decode_result::decode_corrupt;
    if (crc32_continue(0, f + 4, 6) != read_le32(f))
        return decode_result::decode_corrupt;
    // The stored backward size is the index size (with its CRC) / 4 - 1, which is index_bytes / 4.
    if (s.index_bytes / 4 != read_le32(f + 4))
        return decode_result::decode_corrupt;
    // The footer flags must repeat the header's, whose second byte is the check kind.
    if (f[8] != 0 || f[9] != s.check_kind)
        return decode_result::decode_corrupt;
    return decode_result::decode_stream_end;
}

// Carries out stages from s.stage on until the call leaves; decode_ok means
// the stage needs more input (or output room).
decode_result run_stages(stream_unpacker& s, decode_buffers& b)
{
    for (;;) {
        switch (s.stage) {
        case stream_stage::stage_stream_header: {
            if (!gather_header_bytes(s, b))
                return decode_result::decode_ok;
            s.stage = stream_stage::stage_block_or_index;
            const decode_result r = parse_stream_header(s);
            if (r != decode_result::decode_ok)
                return r;
            break;
        }
        case stream_stage::stage_block_or_index: {
            // A zero byte starts the index, and it is counted in the index size and CRC because
            // input_mark points at it.
            if (b.input_pos == b.input_size)
                return decode_result::decode_ok;
            const uint8_t first = b.input[b.input_pos];
            if (first == 0x00) {
                s.input_mark = b.input_pos++;
                s.stage = stream_stage::stage_index;
            } else {
                // The size byte stays in the input and becomes staging byte 0.
                s.header_bytes = s.staging_need = (first + 1u) * 4;
                s.staging_pos = 0;
                s.stage = stream_stage::stage_block_header;
            }
            break;
        }
        case stream_stage::stage_block_header: {
            if (!gather_header_bytes(s, b))
                return decode_result::decode_ok;
            const decode_result r = parse_block_header(s);
            if (r != decode_result::decode_ok)
                return r;
            break;
        }
        case stream_stage::stage_block_body: {
            const decode_result r = decode_block_body(s, b);
            // Staying in the body with decode_ok means the body needs more input or output room,
            // so the call ends.
            if (r != decode_result::decode_ok || s.stage == stream_stage::stage_block_body)
                return r;
            break;
        }
        case stream_stage::stage_block_padding:
            // The compressed data is padded with zero bytes to a multiple of 4; seen_packed 13
            // needs 3 bytes.
            while (s.seen_packed & 3) {
                if (b.input_pos == b.input_size)
                    return decode_result::decode_ok;
                if (b.input[b.input_pos] != 0)
                    return decode_result::decode_corrupt;
                ++b.input_pos;
                ++s.seen_packed;
            }
            s.stage = stream_stage::stage_block_check;
            break;
        case stream_stage::stage_block_check:
            // With no check, the block ends with its padding.
            if (s.check_kind == check_crc32) {
                const crc_compare c = compare_stored_crc(s, b);
                if (c == crc_compare::need_input)
                    return decode_result::decode_ok;
                if (c == crc_compare::mismatch)
                    return decode_result::decode_corrupt;
            }
            s.stage = stream_stage::stage_block_or_index;
            break;
        case stream_stage::stage_index: {
            const decode_result r = decode_index_fields(s, b);
            if (r != decode_result::decode_ok || s.stage == stream_stage::stage_index)
                return r;
            break;
        }
        case stream_stage::stage_index_padding:
            // The index is padded to a multiple of 4 counted from its zero indicator byte; the
            // count joins the bytes already accounted with those read since input_mark.
            while ((s.index_bytes + b.input_pos - s.input_mark) & 3) {
                if (b.input_pos == b.input_size) {
                    index_account_input(s, b);
                    return decode_result::decode_ok;
                }
                if (b.input[b.input_pos] != 0)
                    return decode_result::decode_corrupt;
                ++b.input_pos;
            }
            index_account_input(s, b);
            // The totals and order-sensitive CRCs from the blocks and from the index must match
            // exactly.
            if (!sums_equal(s.block_sums, s.index_sums))
                return decode_result::decode_corrupt;
            s.stage = stream_stage::stage_index_crc;
            break;
        case stream_stage::stage_index_crc: {
            // running_crc now covers the whole index up to its stored CRC.
            const crc_compare c = compare_stored_crc(s, b);
            if (c == crc_compare::need_input)
                return decode_result::decode_ok;
            if (c == crc_compare::mismatch)
                return decode_result::decode_corrupt;
            // The footer has the same size as the stream header.
            s.staging_need = stream_header_size;
            s.stage = stream_stage::stage_stream_footer;
            break;
        }
        case stream_stage::stage_stream_footer:
            if (!gather_header_bytes(s, b))
                return decode_result::decode_ok;
            // The footer ends the run: decode_stream_end on success, with nothing after it read.
            return parse_stream_footer(s);
        }
    }
}

}  // namespace

// Takes three arena objects, releasing those already taken when a later one fails, so a null
// return leaves nothing held.
stream_unpacker* stream_unpacker_create(decoder_mode mode, uint32_t dictionary_limit)
{
    auto* s = static_cast<stream_unpacker*>(arena_alloc(sizeof(stream_unpacker)));
    if (s == nullptr)
        return nullptr;
    s->run_mode = mode;
    auto* filter = static_cast<branch_filter_state*>(arena_alloc(sizeof(branch_filter_state)));
    if (filter == nullptr) {
        s->branch_filter = nullptr;
        arena_release(s);
        return nullptr;
    }
    // In single-call mode the branch filter is told that all of the stream arrives at once.
    filter->one_shot = mode == decoder_mode::mode_single_call;
    s->branch_filter = filter;
    auto* area = static_cast<lzma2_work_area*>(arena_alloc(sizeof(lzma2_work_area)));
    if (area == nullptr) {
        s->lzma2_area = nullptr;
        arena_release(filter);
        arena_release(s);
        return nullptr;
    }
    area->dictionary_cap = dictionary_limit;
    // Cleared in every mode, so that release never looks at an unset window.
    area->window_base = nullptr;
    area->dictionary_held = 0;
    area->window_mode = mode;
    s->lzma2_area = area;
    stream_unpacker_reset(*s);
    return s;
}

void stream_unpacker_attach_window(stream_unpacker& s, uint8_t* window)
{
    // In any other mode the window is left as it is.
    if (s.run_mode == decoder_mode::mode_preallocated)
        s.lzma2_area->window_base = window;
}

// Clears only the stream-level state; the LZMA2 area and branch filter are reset when each block
// header is parsed, and input_mark is set by each run.
void stream_unpacker_reset(stream_unpacker& s)
{
    s.stalled_before = false;
    s.running_crc = 0;
    s.stage = stream_stage::stage_stream_header;
    s.shift_pos = 0;
    s.seen_packed = 0;
    s.seen_unpacked = 0;
    s.blocks_seen = 0;
    s.block_sums = size_sums{};
    s.index_stage = index_count_field;
    s.index_bytes = 0;
    s.records_left = 0;
    s.index_sums = size_sums{};
    s.staging_pos = 0;
    s.staging_need = stream_header_size;
}

// s must not be null, since its area is read unconditionally.
void stream_unpacker_release(stream_unpacker* s)
{
    // Only an arena-taken window belongs to the decoder; a preallocated one is the caller's.
    lzma2_work_area* area = s->lzma2_area;
    if (area->window_mode == decoder_mode::mode_arena_dictionary && area->window_base != nullptr)
        arena_release(area->window_base);
    arena_release(area);
    arena_release(s->branch_filter);
    arena_release(s);
}

bool gather_header_bytes(stream_unpacker& s, decode_buffers& buffers)
{
    // Copies as many bytes as are available, but no more than the header still needs: with 12
    // needed and 5 available, 5 are copied and the call returns false, and the next call copies
    // the other 7.
    uint32_t n = buffers.input_size - buffers.input_pos;
    if (n > s.staging_need - s.staging_pos)
        n = s.staging_need - s.staging_pos;
    __builtin_memcpy(s.staging + s.staging_pos, buffers.input + buffers.input_pos, n);
    s.staging_pos += n;
    buffers.input_pos += n;
    if (s.staging_pos != s.staging_need)
        return false;
    // Rewinding lets the parsers read the header from byte 0.
    s.staging_pos = 0;
    return true;
}

decode_result read_multibyte_integer(stream_unpacker& s, const uint8_t* bytes, uint32_t& pos, uint32_t size)
{
    // A nonzero shift_pos means a number left unfinished by the previous call is being continued.
    if (s.shift_pos == 0)
        s.number = 0;
    for (;;) {
        // Running out returns decode_ok with the partial number and shift kept for the next call.
        if (pos >= size)
            return decode_result::decode_ok;
        const uint8_t b = bytes[pos++];
        s.number |= static_cast<uint64_t>(b & 0x7F) << s.shift_pos;
        if ((b & 0x80) == 0) {
            // A final zero byte after a continuation byte is a padded encoding and is rejected, so
            // 0x80 0x00 fails while 0x80 0x01 gives 128.
            if (b == 0 && s.shift_pos != 0)
                return decode_result::decode_corrupt;
            s.shift_pos = 0;
            return decode_result::decode_stream_end;
        }
        s.shift_pos += 7;
        // Reaching a shift of 63 means a tenth byte would be needed, which is rejected.
        if (s.shift_pos == 63)
            return decode_result::decode_corrupt;
    }
}

void index_account_input(stream_unpacker& s, const decode_buffers& buffers)
{
    // Counts and hashes the index bytes read since input_mark; callers use it only when the call
    // is about to leave the index stages or when they end.
    const uint32_t used = buffers.input_pos - s.input_mark;
    s.index_bytes += used;
    s.running_crc = crc32_continue(s.running_crc, buffers.input + s.input_mark, used);
}

decode_result stream_unpacker_run(stream_unpacker& s, decode_buffers& buffers)
{
    // Each single call starts from the stream header, so the whole stream must be present in this
    // one buffer.
    if (s.run_mode == decoder_mode::mode_single_call)
        stream_unpacker_reset(s);
    s.input_mark = buffers.input_pos;
    const uint32_t entry_input = buffers.input_pos;
    const uint32_t entry_output = buffers.output_pos;

    decode_result result = run_stages(s, buffers);

    if (s.run_mode == decoder_mode::mode_single_call) {
        if (result == decode_result::decode_stream_end)
            return result;
        // In single-call mode, waiting for input means the stream is truncated, and input left
        // unread means the output filled up.
        if (result == decode_result::decode_ok)
            result = buffers.input_pos == buffers.input_size ? decode_result::decode_corrupt
                                                             : decode_result::decode_no_progress;
        // A failed single call reports no input consumed and no output written.
        buffers.input_pos = entry_input;
        buffers.output_pos = entry_output;
        return result;
    }

    if (result == decode_result::decode_ok) {
        // One call that makes no progress still returns decode_ok; only a second such call in a
        // row returns decode_no_progress.
        if (buffers.input_pos == entry_input && buffers.output_pos == entry_output) {
            result = s.stalled_before ? decode_result::decode_no_progress : decode_result::decode_ok;
            s.stalled_before = true;
        } else {
            s.stalled_before = false;
        }
    } else {
        s.stalled_before = false;
    }
    return result;
}
