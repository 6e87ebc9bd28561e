// The common dialogs: message, profile and store dialogs finish at once; the
// save-data list becomes the menu's choice list and text entry the menu's
// text field (or `TOVI_IME_TEXT`). Bound through the services resolver.
// Driven from the game's threads only; no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runner/families.h"

enum : int32_t {
  DIALOG_NOT_INITIALIZED = static_cast<int32_t>(0x80B80003),
  DIALOG_ALREADY_INITIALIZED = static_cast<int32_t>(0x80B80004),
  DIALOG_NOT_FINISHED = static_cast<int32_t>(0x80B80005),
  DIALOG_BAD_PARAMETER = static_cast<int32_t>(0x80B8000A),
  DIALOG_NOT_RUNNING = static_cast<int32_t>(0x80B8000B),
  DIALOG_NULL_ARGUMENT = static_cast<int32_t>(0x80B8000D),
  IME_BUSY = static_cast<int32_t>(0x80BC0003),
  IME_BAD_PARAMETER = static_cast<int32_t>(0x80BC0004),
  IME_NOT_FINISHED = static_cast<int32_t>(0x80BC0101),
};

// Dialog status values.
enum : int32_t { DIALOG_NONE = 0, DIALOG_INITIALIZED = 1, DIALOG_RUNNING = 2, DIALOG_FINISHED = 3 };

size_t dialog_table_size(void);
const runtime_function *dialog_table(void);

// UTF-16 units (up to `limit`, stopping at a 0 unit) to UTF-8 in out
// (size bytes, always NUL-terminated; stops when fewer than 5 bytes remain).
void dialog_utf16_to_utf8(const uint16_t *units, size_t limit, char *out, size_t size);
// UTF-8 to at most `limit` UTF-16 units followed by a 0 unit (out holds
// limit + 1 units); a surrogate pair that does not fit is left out with
// everything after it. Returns the number of units before the 0.
size_t dialog_utf8_to_utf16(const char *text, uint16_t *out, size_t limit);
