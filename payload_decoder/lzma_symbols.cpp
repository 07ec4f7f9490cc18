#include "lzma_symbols.hpp"

#include "target_choices.hpp"

namespace {

constexpr uint32_t top_value = 1u << 24;
constexpr uint32_t probability_bits = 11;
constexpr uint32_t probability_one = 1u << probability_bits;
constexpr uint32_t adapt_shift = 5;

constexpr uint32_t state_after_literal(uint32_t state)
{
    return state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
}

// The two ways a run goes through the symbols. The careful way serves every
// mode and every position. The one-window way serves the single call away
// from the ends: the window is the destination, so it never wraps and
// filled_upto is write_pos (kept in write_pos alone until the run ends);
// something has been written since the dictionary reset; stop_at lies at
// least max_match_length ahead, so that no symbol reaches it and no match is
// left pending; and a symbol begins only before the input limit, so that one
// byte more than a symbol reads may be looked at. Both decode every symbol
// with decode_symbol below.
enum class run_way { careful, one_window };

constexpr uint32_t max_match_length = 273;

// The range coder, window and model live in locals while a run lasts so that
// the compiler keeps them in registers; the record is written back on every exit.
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
    uint32_t state;
    uint32_t rep0;
    // The older distances change only with matches and reps: they stay in
    // the record, which leaves a register free for the hot fields on ARM.
    uint32_t* older;  // recent_dist[1 .. 3] as older[0 .. 2]
};

// Facts of one run that no symbol changes.
struct symbol_model {
    uint16_t* probs;
    uint32_t dictionary_bytes;
    uint32_t lc;
    uint32_t lp_mask;
    uint32_t pb_mask;
};

// On the host the one-window way normalises, and both ways decode the bits
// inside trees, without a branch; on ARM the branch forms are shorter.
constexpr bool branch_free_bits = !decoder_arm_choices;

template <run_way way>
[[gnu::always_inline]] inline void coder_normalise(symbol_run& r)
{
    if constexpr (branch_free_bits && way == run_way::one_window) {
        // Looks at the next byte whether it is taken or not.
        const uint32_t take = r.range < top_value;
        const uint32_t shift = take << 3;
        r.range <<= shift;
        r.code = (r.code << shift) | (*r.in & (0u - take));
        r.in += take;
    } else if (r.range < top_value) {
        r.range <<= 8;
        r.code = (r.code << 8) | *r.in++;
    }
}

// A bit whose value steers what comes next: decoded with a branch.
template <run_way way>
[[gnu::always_inline]] inline uint32_t coder_decode_bit(symbol_run& r, uint16_t& p)
{
    coder_normalise<way>(r);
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

// A bit inside a tree, which only adds to a number and cannot be predicted.
// The same rule as coder_decode_bit: moving p towards 31 by (31 - p) >> 5,
// arithmetically, is p - (p >> 5).
template <run_way way>
[[gnu::always_inline]] inline uint32_t coder_decode_tree_bit(symbol_run& r, uint16_t& p)
{
    if constexpr (!branch_free_bits)
        return coder_decode_bit<way>(r, p);
    coder_normalise<way>(r);
    const uint32_t prob = p;
    const uint32_t bound = (r.range >> probability_bits) * prob;
    const uint32_t bit = r.code >= bound;
    const uint32_t mask = 0u - bit;
    r.range = (bound & ~mask) | ((r.range - bound) & mask);
    r.code -= bound & mask;
    const int32_t target = static_cast<int32_t>(probability_one - (mask & (probability_one - 31)));
    p = static_cast<uint16_t>(static_cast<int32_t>(prob) + ((target - static_cast<int32_t>(prob)) >> adapt_shift));
    return bit;
}

template <run_way way>
[[gnu::always_inline]] inline uint32_t coder_decode_tree(symbol_run& r, uint16_t* probs, uint32_t bits)
{
    uint32_t s = 1;
    for (uint32_t i = 0; i < bits; ++i)
        s = 2 * s + coder_decode_tree_bit<way>(r, probs[s]);
    return s - (1u << bits);
}

template <run_way way>
[[gnu::always_inline]] inline uint32_t coder_decode_reverse_tree(symbol_run& r, uint16_t* probs, uint32_t bits)
{
    uint32_t s = 1;
    uint32_t v = 0;
    for (uint32_t i = 0; i < bits; ++i) {
        uint32_t b = coder_decode_tree_bit<way>(r, probs[s]);
        s = 2 * s + b;
        v += b << i;
    }
    return v;
}

template <run_way way>
[[gnu::always_inline]] inline uint32_t coder_decode_direct_bits(symbol_run& r, uint32_t v, uint32_t bits)
{
    for (uint32_t i = 0; i < bits; ++i) {
        coder_normalise<way>(r);
        r.range >>= 1;
        r.code -= r.range;
        uint32_t mask = 0u - (r.code >> 31);  // all ones when the bit is 0
        r.code += r.range & mask;
        v = 2 * v + (mask + 1);
    }
    return v;
}

// Returns 2 to 273.
template <run_way way>
[[gnu::always_inline]] inline uint32_t decode_match_length(symbol_run& r, uint16_t* length_probs, uint32_t pos_state)
{
    if (coder_decode_bit<way>(r, length_probs[first_choice]) == 0)
        return 2 + coder_decode_tree<way>(r, length_probs + short_trees + 8 * pos_state, 3);
    if (coder_decode_bit<way>(r, length_probs[second_choice]) == 0)
        return 10 + coder_decode_tree<way>(r, length_probs + medium_trees + 8 * pos_state, 3);
    return 18 + coder_decode_tree<way>(r, length_probs + long_tree, 8);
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

// Forwards, as if byte by byte: a match longer than its distance repeats its
// pattern. Whole 8-byte steps are taken once the distance allows it. In a
// wrapped window the source may lie up to 7 bytes ahead of the write
// position; a step that moves its 8 bytes as a unit is still exact.
[[gnu::always_inline]] inline void copy_forwards(uint8_t* out, const uint8_t* src, uint32_t distance, uint32_t n)
{
    if (distance == 1) {
        __builtin_memset(out, *src, n);
        return;
    }
    uint32_t i = 0;
    if (distance >= 8)
        for (; i + 8 <= n; i += 8)
            __builtin_memmove(out + i, src + i, 8);
    for (; i < n; ++i)
        out[i] = src[i];
}

// The one-window way's copy: the source lies wholly behind the write position
// and n is at most max_match_length. With the distance at least 8, wide
// steps, the last one ending exactly at the match's end: it may write a byte
// again, with the value it has already, but never one beyond the match.
// Without unaligned access (ARM) wide steps are byte copies anyway.
constexpr bool copy_in_words = !decoder_arm_choices;

[[gnu::always_inline]] inline void copy_from_behind(uint8_t* out, const uint8_t* src, uint32_t distance, uint32_t n)
{
    if (!copy_in_words || distance < 8) {
        copy_forwards(out, src, distance, n);
        return;
    }
    if (n >= 8) {
        for (uint32_t i = 0; i + 8 < n; i += 8)
            __builtin_memcpy(out + i, src + i, 8);
        __builtin_memcpy(out + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
        __builtin_memcpy(out, src, 4);
        __builtin_memcpy(out + n - 4, src + n - 4, 4);
    } else {
        out[0] = src[0];
        out[n / 2] = src[n / 2];
        out[n - 1] = src[n - 1];
    }
}

// Copies as much of the pending match at distance d + 1 as fits below stop_at.
template <run_way way>
[[gnu::always_inline]] inline void window_copy_match(symbol_run& r, uint32_t d)
{
    uint8_t* out = r.window + r.write_pos;
    if constexpr (way == run_way::one_window) {
        const uint32_t n = r.pending_length;
        r.pending_length = 0;
        copy_from_behind(out, out - d - 1, d + 1, n);
        r.write_pos += n;
        return;
    }
    uint32_t n = r.stop_at - r.write_pos;
    if (n > r.pending_length)
        n = r.pending_length;
    r.pending_length -= n;
    uint32_t from = r.write_pos - d - 1;
    if (d >= r.write_pos)
        from += r.window_end;
    r.write_pos += n;
    if (from + n <= r.window_end)
        copy_forwards(out, r.window + from, d + 1, n);
    else
        copy_wrapping(out, r.window, from, r.window_end, n);
    if (r.filled_upto < r.write_pos)
        r.filled_upto = r.write_pos;
}

// Distances are kept minus one: valid when within the bytes written since the
// dictionary reset and within the declared dictionary.
template <run_way way>
[[gnu::always_inline]] inline bool distance_valid(const symbol_run& r, const symbol_model& m)
{
    const uint32_t filled = way == run_way::one_window ? r.write_pos : r.filled_upto;
    return r.rep0 < filled && r.rep0 < m.dictionary_bytes;
}

// Decodes one symbol and writes what it can below stop_at; false when its
// distance fails the test.
template <run_way way>
[[gnu::always_inline]] inline bool decode_symbol(symbol_run& r, const symbol_model& m)
{
    uint16_t* const probs = m.probs;
    const uint32_t pos_state = r.write_pos & m.pb_mask;
    if (coder_decode_bit<way>(r, probs[match_flag + r.state * 16 + pos_state]) == 0) {
        uint32_t prev = 0;
        if constexpr (way == run_way::one_window)
            prev = r.window[r.write_pos - 1];
        else if (r.filled_upto != 0)
            prev = r.window[r.write_pos != 0 ? r.write_pos - 1 : r.window_end - 1];
        uint16_t* table = probs + literal_tables + 768 * ((prev >> (8 - m.lc)) + ((r.write_pos & m.lp_mask) << m.lc));
        uint32_t s = 1;
        if (r.state < 7) {
#pragma clang loop unroll(full)
            for (int bit = 0; bit < 8; ++bit)
                s = 2 * s + coder_decode_tree_bit<way>(r, table[s]);
        } else {
            uint32_t match_byte = 0;
            if constexpr (way == run_way::one_window) {
                // A state of 7 or more follows a match whose distance passed the test.
                match_byte = r.window[r.write_pos - r.rep0 - 1];
            } else if (r.filled_upto != 0) {
                uint32_t from = r.write_pos - r.rep0 - 1;
                if (r.rep0 >= r.write_pos)
                    from += r.window_end;
                match_byte = r.window[from];
            }
            uint32_t mbits = match_byte << 1;
            uint32_t off = 0x100;
            // Eight bits, as for a plain literal: s reaches 0x100 after the eighth.
#pragma clang loop unroll(full)
            for (int bit = 0; bit < 8; ++bit) {
                const uint32_t mb = mbits & off;
                mbits <<= 1;
                const uint32_t b = coder_decode_tree_bit<way>(r, table[off + mb + s]);
                s = 2 * s + b;
                // off stays while the bits agree with the match byte, and is 0 from the first disagreement.
                off = b ? mb : (off & ~mb);
            }
        }
        r.window[r.write_pos++] = static_cast<uint8_t>(s - 0x100);
        if constexpr (way == run_way::careful)
            if (r.filled_upto < r.write_pos)
                r.filled_upto = r.write_pos;
        r.state = state_after_literal(r.state);
        return true;
    }

    if (coder_decode_bit<way>(r, probs[rep_flag + r.state]) == 0) {
        // New match.
        r.state = r.state < 7 ? 7 : 10;
        r.older[2] = r.older[1];
        r.older[1] = r.older[0];
        r.older[0] = r.rep0;
        r.pending_length = decode_match_length<way>(r, probs + match_lengths, pos_state);
        const uint32_t length_class = (r.pending_length < 5 ? r.pending_length : 5) - 2;
        const uint32_t slot = coder_decode_tree<way>(r, probs + slot_tree + 64 * length_class, 6);
        if (slot < 4) {
            r.rep0 = slot;
        } else {
            const uint32_t k = slot / 2 - 1;
            const uint32_t base = (2 + (slot & 1)) << k;
            if (slot < 14) {
                r.rep0 = base + coder_decode_reverse_tree<way>(r, probs + mid_distance_bits + base - slot - 1, k);
            } else {
                uint32_t v = coder_decode_direct_bits<way>(r, 2 + (slot & 1), k - 4);
                r.rep0 = (v << 4) + coder_decode_reverse_tree<way>(r, probs + align_tree, 4);
            }
        }
    } else if (coder_decode_bit<way>(r, probs[rep0_flag + r.state]) == 0) {
        if (coder_decode_bit<way>(r, probs[rep0_long_flag + r.state * 16 + pos_state]) == 0) {
            // Short rep: one byte at rep0, no length.
            r.state = r.state < 7 ? 9 : 11;
            r.pending_length = 1;
        } else {
            r.state = r.state < 7 ? 8 : 11;
            r.pending_length = decode_match_length<way>(r, probs + rep_lengths, pos_state);
        }
    } else {
        uint32_t taken;
        if (coder_decode_bit<way>(r, probs[rep1_flag + r.state]) == 0) {
            taken = r.older[0];
        } else if (coder_decode_bit<way>(r, probs[rep2_flag + r.state]) == 0) {
            taken = r.older[1];
            r.older[1] = r.older[0];
        } else {
            taken = r.older[2];
            r.older[2] = r.older[1];
            r.older[1] = r.older[0];
        }
        r.older[0] = r.rep0;
        r.rep0 = taken;
        r.state = r.state < 7 ? 8 : 11;
        r.pending_length = decode_match_length<way>(r, probs + rep_lengths, pos_state);
    }

    if (!distance_valid<way>(r, m))
        return false;
    window_copy_match<way>(r, r.rep0);
    return true;
}

}  // namespace

#if defined(DECODER_WAY_SWITCH)
bool one_window_way_enabled = true;
#endif

bool lzma_decode_symbols(lzma2_work_area& area)
{
    symbol_run run{area.coder_range,       area.coder_code,       area.coder_input + area.coder_input_pos,
                   area.window_base,       area.write_pos,        area.filled_upto,
                   area.stop_at,           area.window_end,       area.pending_length,
                   area.coder_state,       area.recent_dist[0],   area.recent_dist + 1};
    const symbol_model model{area.probabilities, area.dictionary_bytes, area.lc_value, area.lp_low_mask,
                             area.pb_low_mask};
    // A symbol begins only while the next byte lies at or before the limit.
    const uint8_t* const input_limit = area.coder_input + area.coder_input_limit;
    bool distance_ok = true;

    if (run.write_pos >= run.stop_at)
        goto finished;
    if (run.pending_length != 0) {
        if (!distance_valid<run_way::careful>(run, model)) {
            distance_ok = false;
            goto leave;
        }
        window_copy_match<run_way::careful>(run, run.rep0);
        if (run.write_pos >= run.stop_at)
            goto finished;
    }

    while (run.in <= input_limit) {
        if (area.window_mode == decoder_mode::mode_single_call && run.write_pos != 0 && one_window_way_enabled) {
            while (run.in < input_limit && run.stop_at - run.write_pos > max_match_length) {
                if (!decode_symbol<run_way::one_window>(run, model)) {
                    distance_ok = false;
                    goto leave_one_window;
                }
            }
            run.filled_upto = run.write_pos;
            if (run.in > input_limit)
                break;
        }
        if (!decode_symbol<run_way::careful>(run, model)) {
            distance_ok = false;
            goto leave;
        }
        if (run.write_pos >= run.stop_at)
            goto finished;
    }

finished:
    coder_normalise<run_way::careful>(run);
    goto leave;
leave_one_window:
    run.filled_upto = run.write_pos;
leave:
    area.coder_range = run.range;
    area.coder_code = run.code;
    area.coder_input_pos = static_cast<uint32_t>(run.in - area.coder_input);
    area.write_pos = run.write_pos;
    area.filled_upto = run.filled_upto;
    area.pending_length = run.pending_length;
    area.coder_state = run.state;
    area.recent_dist[0] = run.rep0;
    return distance_ok;
}
