// LZMA symbol decoder: range coder, literals, matches and repeated matches,
// written straight into the LZMA2 output window.
#pragma once

#include "lzma2_chunks.hpp"

// Decodes symbols until write_pos reaches stop_at or coder_input_pos passes
// coder_input_limit (true, coder normalised), or a distance fails its test (false).
// The caller guarantees that coder_input is readable up to coder_input_limit + 20.
[[nodiscard]] bool lzma_decode_symbols(lzma2_work_area& area);

#if defined(DECODER_WAY_SWITCH)
// Fuzzing builds only: false makes the single call take the careful way
// throughout, so that both ways can be run over the same stream and compared.
extern bool one_window_way_enabled;
#else
constexpr bool one_window_way_enabled = true;
#endif
