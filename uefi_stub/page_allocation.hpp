// Page allocation of the stub. Sizes are in bytes, rounded up to whole pages.
#pragma once

#include <stdint.h>

// Gives back ceil(size / 4096) pages at address; nothing for size 0. The
// firmware's answer is not looked at.
void release_pages(uint32_t size, uint32_t address);
