#include "lzma_symbols.hpp"

namespace {

constexpr uint32_t top_value = 1u << 24;
constexpr uint32_t probability_bits = 11;
constexpr uint32_t probability_one = 1u << probability_bits;
constexpr uint32_t adapt_shift = 5;

constexpr uint32_t state_after_literal(uint32_t state)
{
    return state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
}

// The range coder and window live in locals while a run lasts so that the
// compiler keeps them in registers; the record is written back on every exit.
struct symbol_run {
    uint32_t range;
    uint32_t code;
    const uint8_t* in;  // next input byte
    uint8_t* window;
    uint32_t write_pos;
    uint32_t filled_upto;
    uint32_t stop_at;
    uint32_t window_end;
    uint32_t pending_length;
};

[[gnu::always_inline]] inline void coder_normalise(symbol_run& r)
{
    if (r.range < top_value) {
        r.range <<= 8;
        r.code = (r.code << 8) | *r.in++;
    }
}

[[gnu::always_inline]] inline uint32_t coder_decode_bit(symbol_run& r, uint16_t& p)
{
    coder_normalise(r);
    uint32_t bound = (r.range >> probability_bits) * p;
    if (r.code < bound) {
        r.range = bound;
        p = static_cast<uint16_t>(p + ((probability_one - p) >> adapt_shift));
        return 0;
    }
    r.range -= bound;
    r.code -= bound;
    p = static_cast<uint16_t>(p - (p >> adapt_shift));
    return 1;
}

[[gnu::always_inline]] inline uint32_t coder_decode_tree(symbol_run& r, uint16_t* probs, uint32_t bits)
{
    uint32_t s = 1;
    for (uint32_t i = 0; i < bits; ++i)
        s = 2 * s + coder_decode_bit(r, probs[s]);
    return s - (1u << bits);
}

[[gnu::always_inline]] inline uint32_t coder_decode_reverse_tree(symbol_run& r, uint16_t* probs, uint32_t bits)
{
    uint32_t s = 1;
    uint32_t v = 0;
    for (uint32_t i = 0; i < bits; ++i) {
        uint32_t b = coder_decode_bit(r, probs[s]);
        s = 2 * s + b;
        v += b << i;
    }
    return v;
}

[[gnu::always_inline]] inline uint32_t coder_decode_direct_bits(symbol_run& r, uint32_t v, uint32_t bits)
{
    for (uint32_t i = 0; i < bits; ++i) {
        coder_normalise(r);
        r.range >>= 1;
        r.code -= r.range;
        uint32_t mask = 0u - (r.code >> 31);  // all ones when the bit is 0
        r.code += r.range & mask;
        v = 2 * v + (mask + 1);
    }
    return v;
}

// Returns 2 to 273.
[[gnu::always_inline]] inline uint32_t decode_match_length(symbol_run& r, uint16_t* length_probs, uint32_t pos_state)
{
    if (coder_decode_bit(r, length_probs[first_choice]) == 0)
        return 2 + coder_decode_tree(r, length_probs + short_trees + 8 * pos_state, 3);
    if (coder_decode_bit(r, length_probs[second_choice]) == 0)
        return 10 + coder_decode_tree(r, length_probs + medium_trees + 8 * pos_state, 3);
    return 18 + coder_decode_tree(r, length_probs + long_tree, 8);
}

// Multi-call modes only: the match source runs over the window's end.
[[gnu::noinline]] void copy_wrapping(uint8_t* out, const uint8_t* window, uint32_t from, uint32_t window_end,
                                     uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = window[from];
        if (++from == window_end)
            from = 0;
    }
}

// Copies as much of the pending match at distance d + 1 as fits below stop_at.
[[gnu::always_inline]] inline void window_copy_match(symbol_run& r, uint32_t d)
{
    uint32_t n = r.stop_at - r.write_pos;
    if (n > r.pending_length)
        n = r.pending_length;
    r.pending_length -= n;
    uint32_t from = r.write_pos - d - 1;
    if (d >= r.write_pos)
        from += r.window_end;
    uint8_t* out = r.window + r.write_pos;
    r.write_pos += n;
    if (from + n <= r.window_end) {
        // Forwards, as if byte by byte: a match longer than its distance repeats
        // its pattern. Whole 8-byte steps are taken once the distance allows it.
        // In a wrapped window the source may lie up to 7 bytes ahead of the
        // write position; a step that moves its 8 bytes as a unit is still exact.
        const uint8_t* src = r.window + from;
        const uint32_t distance = d + 1;
        if (distance == 1) {
            __builtin_memset(out, *src, n);
        } else {
            uint32_t i = 0;
            if (distance >= 8)
                for (; i + 8 <= n; i += 8)
                    __builtin_memmove(out + i, src + i, 8);
            for (; i < n; ++i)
                out[i] = src[i];
        }
    } else {
        copy_wrapping(out, r.window, from, r.window_end, n);
    }
    if (r.filled_upto < r.write_pos)
        r.filled_upto = r.write_pos;
}

}  // namespace

bool lzma_decode_symbols(lzma2_work_area& area)
{
    symbol_run run{area.coder_range,     area.coder_code,  area.coder_input + area.coder_input_pos,
                   area.window_base,     area.write_pos,   area.filled_upto,
                   area.stop_at,         area.window_end,  area.pending_length};
    // A symbol begins only while the next byte lies at or before the limit.
    const uint8_t* const input_limit = area.coder_input + area.coder_input_limit;
    const uint32_t dictionary_bytes = area.dictionary_bytes;
    const uint32_t lc = area.lc_value;
    const uint32_t lp_mask = area.lp_low_mask;
    const uint32_t pb_mask = area.pb_low_mask;
    uint16_t* const probs = area.probabilities;
    uint32_t state = area.coder_state;
    uint32_t rep0 = area.recent_dist[0];
    uint32_t rep1 = area.recent_dist[1];
    uint32_t rep2 = area.recent_dist[2];
    uint32_t rep3 = area.recent_dist[3];
    bool distance_ok = true;

    if (run.write_pos >= run.stop_at)
        goto finished;
    if (run.pending_length != 0) {
        if (rep0 >= run.filled_upto || rep0 >= dictionary_bytes) {
            distance_ok = false;
            goto leave;
        }
        window_copy_match(run, rep0);
        if (run.write_pos >= run.stop_at)
            goto finished;
    }

    while (run.in <= input_limit) {
        const uint32_t pos_state = run.write_pos & pb_mask;
        if (coder_decode_bit(run, probs[match_flag + state * 16 + pos_state]) == 0) {
            uint32_t prev = 0;
            if (run.filled_upto != 0)
                prev = run.window[run.write_pos != 0 ? run.write_pos - 1 : run.window_end - 1];
            uint16_t* table =
                probs + literal_tables + 768 * ((prev >> (8 - lc)) + ((run.write_pos & lp_mask) << lc));
            uint32_t s = 1;
            if (state < 7) {
                for (int bit = 0; bit < 8; ++bit)
                    s = 2 * s + coder_decode_bit(run, table[s]);
            } else {
                uint32_t match_byte = 0;
                if (run.filled_upto != 0) {
                    uint32_t from = run.write_pos - rep0 - 1;
                    if (rep0 >= run.write_pos)
                        from += run.window_end;
                    match_byte = run.window[from];
                }
                uint32_t m = match_byte << 1;
                uint32_t off = 0x100;
                do {
                    uint32_t mb = m & off;
                    m <<= 1;
                    uint32_t b = coder_decode_bit(run, table[off + mb + s]);
                    s = 2 * s + b;
                    off = b ? mb : (off & ~mb);
                } while (s < 0x100);
            }
            run.window[run.write_pos++] = static_cast<uint8_t>(s - 0x100);
            if (run.filled_upto < run.write_pos)
                run.filled_upto = run.write_pos;
            state = state_after_literal(state);
            if (run.write_pos >= run.stop_at)
                goto finished;
            continue;
        }

        if (coder_decode_bit(run, probs[rep_flag + state]) == 0) {
            // New match.
            state = state < 7 ? 7 : 10;
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            run.pending_length = decode_match_length(run, probs + match_lengths, pos_state);
            const uint32_t length_class = (run.pending_length < 5 ? run.pending_length : 5) - 2;
            const uint32_t slot = coder_decode_tree(run, probs + slot_tree + 64 * length_class, 6);
            if (slot < 4) {
                rep0 = slot;
            } else {
                const uint32_t k = slot / 2 - 1;
                const uint32_t base = (2 + (slot & 1)) << k;
                if (slot < 14) {
                    rep0 = base + coder_decode_reverse_tree(run, probs + mid_distance_bits + base - slot - 1, k);
                } else {
                    uint32_t v = coder_decode_direct_bits(run, 2 + (slot & 1), k - 4);
                    rep0 = (v << 4) + coder_decode_reverse_tree(run, probs + align_tree, 4);
                }
            }
        } else if (coder_decode_bit(run, probs[rep0_flag + state]) == 0) {
            if (coder_decode_bit(run, probs[rep0_long_flag + state * 16 + pos_state]) == 0) {
                // Short rep: one byte at rep0, no length.
                state = state < 7 ? 9 : 11;
                run.pending_length = 1;
            } else {
                state = state < 7 ? 8 : 11;
                run.pending_length = decode_match_length(run, probs + rep_lengths, pos_state);
            }
        } else {
            uint32_t taken;
            if (coder_decode_bit(run, probs[rep1_flag + state]) == 0) {
                taken = rep1;
            } else if (coder_decode_bit(run, probs[rep2_flag + state]) == 0) {
                taken = rep2;
                rep2 = rep1;
            } else {
                taken = rep3;
                rep3 = rep2;
                rep2 = rep1;
            }
            rep1 = rep0;
            rep0 = taken;
            state = state < 7 ? 8 : 11;
            run.pending_length = decode_match_length(run, probs + rep_lengths, pos_state);
        }

        // Distances are kept minus one: valid when within the bytes written since
        // the dictionary reset and within the declared dictionary.
        if (rep0 >= run.filled_upto || rep0 >= dictionary_bytes) {
            distance_ok = false;
            goto leave;
        }
        window_copy_match(run, rep0);
        if (run.write_pos >= run.stop_at)
            goto finished;
    }

finished:
    coder_normalise(run);
leave:
    area.coder_range = run.range;
    area.coder_code = run.code;
    area.coder_input_pos = static_cast<uint32_t>(run.in - area.coder_input);
    area.write_pos = run.write_pos;
    area.filled_upto = run.filled_upto;
    area.pending_length = run.pending_length;
    area.coder_state = state;
    area.recent_dist[0] = rep0;
    area.recent_dist[1] = rep1;
    area.recent_dist[2] = rep2;
    area.recent_dist[3] = rep3;
    return distance_ok;
}
