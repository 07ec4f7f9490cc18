// Console output and leveled messages on the firmware console, and waiting
// for a key.
//
// A message is a format string (format_text.hpp) that may begin with a level
// prefix: 0x01 and a digit from "0" to "7". It prints, after "EFI stub: ",
// only when its level is below console_verbosity. The level's word is part of
// the message itself ("ERROR: ...", "WARNING: ...", "DEBUG: ..."). 0x01 "c"
// marks a continuation: no level, no header. Text without a prefix has no
// level and always prints.
#pragma once

#include <stdint.h>

#include "efi/efi.hpp"

// Level prefixes, to be joined to the message text: stub_log(LOG_ERROR "ERROR: ...\n").
#define LOG_ERROR "\x01" "3"
#define LOG_WARNING "\x01" "4"
#define LOG_INFO "\x01" "6"
#define LOG_DEBUG "\x01" "7"
#define LOG_CONTINUATION "\x01" "c"

// Hands a UTF-16 string to ConOut's OutputString once; returns its status.
// Once an exit from boot services has been attempted it writes nothing and
// answers EFI_UNSUPPORTED.
EFI_STATUS console_write_ucs2(const CHAR16* text);

// Writes UTF-8 text in chunks of at most 127 units, each line feed as CR LF.
// Bytes that start no valid sequence show as the Latin-1 character of the
// same value.
void console_write_utf8(const char* text);

// Filters, formats (at most 255 bytes) and prints a message. Returns 0 when
// it was filtered out, else its length, or -1 when it was cut; a cut message
// is followed by "[Message truncated]\n".
int32_t stub_log(const char* format, ...);

// Waits for a key, at most timeout microseconds. EFI_SUCCESS with *key read;
// EFI_TIMEOUT with *key untouched; EFI_UNSUPPORTED without ConIn; else the
// status of the firmware call that failed.
[[nodiscard]] EFI_STATUS wait_for_keypress(uint32_t timeout, EFI_INPUT_KEY* key);
