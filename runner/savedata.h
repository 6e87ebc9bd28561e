// Save data: save games as host folders under the user directory, mounted
// into the guest's file namespace as "/savedata0".."/savedata15", with their
// "param.bin" records, icons and the per-title save data memory file. The
// console functions are reached through `runtime_savedata_resolve`
// (families.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runner/families.h"

enum : int32_t {
  SAVEDATA_BAD_PARAMETER = static_cast<int32_t>(0x809F0000),
  SAVEDATA_NOT_INITIALIZED = static_cast<int32_t>(0x809F0001),
  SAVEDATA_NOT_MOUNTED = static_cast<int32_t>(0x809F0004),
  SAVEDATA_EXISTS = static_cast<int32_t>(0x809F0007),
  SAVEDATA_NOT_FOUND = static_cast<int32_t>(0x809F0008),
  SAVEDATA_INTERNAL = static_cast<int32_t>(0x809F000B),
  SAVEDATA_NO_MOUNT_POINT = static_cast<int32_t>(0x809F000C),
  SAVEDATA_MOUNTED = static_cast<int32_t>(0x809F000D),
  SAVEDATA_BAD_USER = static_cast<int32_t>(0x809F0011),
  SAVEDATA_NO_MEMORY = static_cast<int32_t>(0x809F0012),
};

enum { SAVEDATA_SLOTS = 16, SAVEDATA_TITLE_MAX = 15, SAVEDATA_NAME_MAX = 31 };

// "param.bin": the console's save-data parameter record.
struct savedata_param {
  char title[128];
  char subtitle[128];
  char detail[1024];
  uint32_t user_parameter;
  uint8_t reserved[4];
  int64_t modification_time;
  uint8_t reserved2[32];
};
static_assert(sizeof(savedata_param) == 1328);

extern "C" {
// A non-empty valid title replaces the configured one ("UNKNOWN" at first);
// a title that is not a plain folder name is refused with a message.
void runtime_savedata_configure(const char *title);
// "param.bin" of a save under the configured title; 0 or -1.
int runtime_savedata_param(int32_t user_id, const char *save_name, savedata_param *out);
// The path of a save's "icon0.png" under the configured title; 0 or -1.
int runtime_savedata_icon(int32_t user_id, const char *save_name, char *buffer, size_t size);
}

// Save names: 1 to 31 characters, no "/" or "\", not beginning with ".", no
// "..". Titles follow the same rules with at most 15 characters.
bool savedata_valid_name(const char *name);
bool savedata_valid_title(const char *title);

// The family's name table, for tests.
size_t savedata_table_size(void);
const runtime_function *savedata_table(void);
