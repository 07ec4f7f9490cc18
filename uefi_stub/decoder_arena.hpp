// The boot core's decoder works in the 64 KiB directly above its stack,
// which lies past the image that the firmware allocated. The firmware hands
// that memory out to anyone: the stub takes its pages before anything else
// can, so that nothing the kernel receives lies there while it is unpacked.
#pragma once

#include <stdint.h>

#include "efi_base.hpp"

constexpr uint32_t decoder_arena_size = 0x10000;

// Allocates the whole pages from the first page boundary at or above
// stack_top to the arena's end. Returns AllocatePages' status, after its
// message when the pages are taken already.
[[nodiscard]] EFI_STATUS claim_decoder_arena(uint32_t stack_top);

// Gives the pages back; nothing when none are held.
void release_decoder_arena();
