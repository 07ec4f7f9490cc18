// Classes of UTF-16 units.
#pragma once

#include <stdint.h>

// High surrogates span 0xD800-0xDBFF and low 0xDC00-0xDFFF; is_surrogate covers both ranges.
inline bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
inline bool is_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
