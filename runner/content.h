// System modules, AppContent and the content profile. The console functions
// are reached through `runtime_content_resolve` (families.h).
#pragma once

#include <cstdint>

#include "runner/families.h"

enum : int32_t {
  SYSMODULE_INVALID_ID = static_cast<int32_t>(0x805A1000),
  SYSMODULE_NOT_LOADED = static_cast<int32_t>(0x805A1001),
  APPCONTENT_BAD_PARAMETER = static_cast<int32_t>(0x80D90002),
  APPCONTENT_ALREADY_INITIALIZED = static_cast<int32_t>(0x80D90003),
  APPCONTENT_NO_SUCH_ADDON = static_cast<int32_t>(0x80D90007),
};

// Module id of AppContent.
constexpr uint16_t CONTENT_MODULE_ID = 180;

extern "C" {
// The five values of the content profile; ends the process with 1 after
// "ERROR: invalid or late content profile" when AppContent is already in use
// or the first value is neither 1 nor 3.
void runtime_content_configure(int32_t p0, int32_t p1, int32_t p2, int32_t p3, int32_t p4);
}

// Reads the content profile file ("KXCONT01", exactly 28 bytes) and hands its
// values to runtime_content_configure; loader errors through `fail`.
void content_read_profile(const char *path);
