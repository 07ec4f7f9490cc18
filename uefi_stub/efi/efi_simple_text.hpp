// The firmware console: simple text input (ConIn) and output (ConOut).
#pragma once

#include "efi_base.hpp"

// One keystroke. A printable key sets UnicodeChar; a key without a character sets ScanCode and
// leaves UnicodeChar 0.
struct EFI_INPUT_KEY {
    uint16_t ScanCode;
    CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4);

// Scan codes of the keys that have no character.
constexpr uint16_t SCAN_NULL = 0x00;
constexpr uint16_t SCAN_UP = 0x01;
constexpr uint16_t SCAN_DOWN = 0x02;
constexpr uint16_t SCAN_ESC = 0x17;

// ReadKeyStroke answers EFI_NOT_READY when no key is waiting; WaitForKey is the event to wait on
// until one arrives.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, BOOLEAN extended_verification);
    EFI_STATUS (*ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, EFI_INPUT_KEY* key);
    EFI_EVENT WaitForKey;
};
static_assert(arm_layout(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey), 8));
static_assert(arm_layout(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL), 12));

template <>
inline constexpr EFI_GUID protocol_guid<EFI_SIMPLE_TEXT_INPUT_PROTOCOL> = {
    0x387477C1, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// State of the console: Mode is the current text mode out of MaxMode, and Attribute holds the
// current colours. The trailing BOOLEAN is padded, making the record 24 bytes.
struct SIMPLE_TEXT_OUTPUT_MODE {
    int32_t MaxMode;
    int32_t Mode;
    int32_t Attribute;
    int32_t CursorColumn;
    int32_t CursorRow;
    BOOLEAN CursorVisible;
};
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24);

// Text output. Strings are null-terminated CHAR16, and a line break needs both a carriage return
// and a line feed.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN extended_verification);
    EFI_STATUS (*OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* text);
    EFI_STATUS (*TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* text);
    // Gives the columns and rows of a text mode; asking for a mode the console lacks returns an
    // error.
    EFI_STATUS (*QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN mode, UINTN* columns, UINTN* rows);
    EFI_STATUS (*SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN mode);
    // The foreground colour sits in the low four bits and the background above them, so 0x0F
    // writes white on black.
    EFI_STATUS (*SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN attribute);
    EFI_STATUS (*ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self);
    EFI_STATUS (*SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN column, UINTN row);
    EFI_STATUS (*EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN visible);
    SIMPLE_TEXT_OUTPUT_MODE* Mode;
};
// Offsets pinned so each call goes through the slot the firmware filled.
static_assert(arm_layout(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString), 4));
static_assert(arm_layout(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode), 36));
static_assert(arm_layout(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL), 40));

template <>
inline constexpr EFI_GUID protocol_guid<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL> = {
    0x387477C2, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
