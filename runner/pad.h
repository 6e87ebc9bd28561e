// Pad input: the console's Pad library filled from an SDL3 gamepad and the
// keyboard (pad.cpp), with the touchpad, tilt and shake emulation and mouse
// aim inside the same sampling step (pad_emulation.cpp). The console
// functions are reached through `runtime_pad_resolve` (families.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runner/families.h"

enum : int32_t {
  PAD_BAD_ARGUMENT = static_cast<int32_t>(0x80920001),
  PAD_BAD_HANDLE = static_cast<int32_t>(0x80920003),
  PAD_ALREADY_OPEN = static_cast<int32_t>(0x80920004),
  PAD_NOT_INITIALIZED = static_cast<int32_t>(0x80920005),
};

// The console's button bits, and the runner's four pseudo-buttons that the
// emulation consumes before the record reaches the game.
enum : uint32_t {
  PAD_L3 = 0x2,
  PAD_R3 = 0x4,
  PAD_OPTIONS = 0x8,
  PAD_UP = 0x10,
  PAD_RIGHT = 0x20,
  PAD_DOWN = 0x40,
  PAD_LEFT = 0x80,
  PAD_L2 = 0x100,
  PAD_R2 = 0x200,
  PAD_L1 = 0x400,
  PAD_R1 = 0x800,
  PAD_TRIANGLE = 0x1000,
  PAD_CIRCLE = 0x2000,
  PAD_CROSS = 0x4000,
  PAD_SQUARE = 0x8000,
  PAD_TOUCHPAD = 0x100000,
  PAD_SPRAY_POSE = 0x10000000,
  PAD_SHAKE = 0x20000000,
  PAD_TOUCH_LEFT = 0x40000000,
  PAD_TOUCH_RIGHT = 0x80000000,
  PAD_DPAD = PAD_UP | PAD_RIGHT | PAD_DOWN | PAD_LEFT,
};

struct pad_touch {
  uint16_t x, y;  // 0..1919, 0..942
  uint8_t id;
  uint8_t reserved[3];
};

// The console's pad state record (little-endian, 120 bytes).
struct pad_state {
  uint32_t buttons;
  uint8_t sticks[4];  // left x, left y, right x, right y; 128 centre
  uint8_t triggers[2];
  uint8_t padding0[2];
  float orientation[4];  // x, y, z, w
  float acceleration[3];
  float angular_velocity[3];
  uint8_t touch_count;
  uint8_t reserved0[7];
  pad_touch touch[2];
  uint8_t connected;
  uint8_t padding1[3];
  uint64_t timestamp;  // microseconds of the monotonic clock
  uint8_t extension[16];
  uint8_t connected_count;
  uint8_t reserved1[15];
};
static_assert(sizeof(pad_state) == 120);
static_assert(offsetof(pad_state, orientation) == 12 && offsetof(pad_state, touch_count) == 52);
static_assert(offsetof(pad_state, touch) == 60 && offsetof(pad_state, connected) == 76);
static_assert(offsetof(pad_state, timestamp) == 80 && offsetof(pad_state, connected_count) == 104);

// A button name of the maps and the injection file, and its bits.
struct pad_button_name {
  const char *name;
  uint32_t bits;
};
extern const pad_button_name PAD_BUTTON_NAMES[20];
// The bits of a button name (compared without case), or 0.
uint32_t pad_button_bits(const char *name);

// What the sampling step reads besides the gamepad: the clock, the keyboard,
// the mouse and the menu. The runner reads SDL and the graphics library;
// tests put their own in place (null restores the runner's).
struct pad_host {
  uint64_t (*now_us)(void);
  // The keyboard state indexed by SDL scancode, or null when there is none.
  const bool *(*keyboard)(int *count);
  // Relative mouse motion and buttons since the last call (SDL's mask);
  // false when no window has the mouse focus in relative mode.
  bool (*relative_mouse)(float *dx, float *dy, uint32_t *buttons);
  bool (*menu_captures_input)(void);
};
void pad_set_host(const pad_host *host);

// Forgets every state of the family and reads the switches again at their
// next use (between the cases of a test).
void pad_reset_for_test(void);
