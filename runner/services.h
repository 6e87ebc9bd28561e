// System services that an offline single-player run only needs to answer
// plausibly: one user (id 1) always logged in, system parameters, a network
// that is never reachable, a network-service account that is signed out,
// trophies without a store, a PlayGo installation that is always complete,
// and absent devices. The common dialogs (dialogs.h) are bound through the
// same resolver, `runtime_services_resolve` (families.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runner/families.h"

enum : int32_t {
  USER_BAD_ARGUMENT = static_cast<int32_t>(0x80960005),
  USER_NO_EVENT = static_cast<int32_t>(0x80960007),
  USER_BUFFER_TOO_SMALL = static_cast<int32_t>(0x8096000A),
  SYSTEM_BAD_ARGUMENT = static_cast<int32_t>(0x80A10003),
  SYSTEM_NO_EVENT = static_cast<int32_t>(0x80A10004),
  NET_BAD_FAMILY = static_cast<int32_t>(0x80410116),
  NET_UNREACHABLE = static_cast<int32_t>(0x80410133),
  NETCTL_BAD_ARGUMENT = static_cast<int32_t>(0x80412107),
  NETCTL_NOT_CONNECTED = static_cast<int32_t>(0x80412108),
  HTTP_FAILED = static_cast<int32_t>(0x80431063),
  HTTP_BAD_ARGUMENT = static_cast<int32_t>(0x80431077),
  NP_BAD_ARGUMENT = static_cast<int32_t>(0x80550003),
  NP_SIGNED_OUT = static_cast<int32_t>(0x80550006),
  NP_IDS_DIFFER = static_cast<int32_t>(0x80550609),
  TROPHY_BAD_ARGUMENT = static_cast<int32_t>(0x80551604),
  PLAYGO_BAD_HANDLE = static_cast<int32_t>(0x80B20009),
  PLAYGO_BAD_ARGUMENT = static_cast<int32_t>(0x80B2000A),
  PLAYGO_BAD_SIZE = static_cast<int32_t>(0x80B2000B),
  PLAYGO_BAD_CHUNK = static_cast<int32_t>(0x80B2000C),
  VOICE_BAD_ARGUMENT = static_cast<int32_t>(0x8029000B),
  AUDIOIN_NO_DEVICE = static_cast<int32_t>(0x80260109),
  MOUSE_BAD_ARGUMENT = static_cast<int32_t>(0x80DF0001),
  DISCMAP_NOT_FOUND = static_cast<int32_t>(0x81100004),
};

// The family's own name table and the dialog rows bound with it, for tests.
size_t services_table_size(void);
const runtime_function *services_table(void);
