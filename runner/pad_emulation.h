// The emulation steps inside one pad sample (pad_emulation.cpp), called by
// the sampling step of pad.cpp under the pad mutex in this order: mouse,
// then (after the injected input is merged) pose, then touchpad.
#pragma once

#include <cstdint>

#include "runner/pad.h"

struct pad_sample_facts {
  uint64_t now_us;   // the record's timestamp
  const bool *keys;  // keyboard state by scancode, or null
  int key_count;
  bool menu;                 // the menu holds the input
  bool real_accelerometer;   // an open gamepad's accelerometer, motion switch on
  bool keyboard_touch_held;  // a key mapped to the touchpad right half is down
  float unit_scale;          // acceleration unit (g or m/s^2)
  // Relative mouse motion and buttons since the last sample; focus is false
  // unless a window has the mouse in relative mode.
  bool mouse_focus;
  float mouse_dx, mouse_dy;
  uint32_t mouse_buttons;
};

// The touchpad emulation switch ("TOVI_PAD_EMULATION", or the automatic
// choice that gamepad discovery sets).
bool pad_emulation_on(void);
const char *pad_emulation_mode(void);
void pad_emulation_set_auto(bool on);

// Mouse aim and mouse-to-stick (sampling step 9).
void pad_mouse_step(pad_state &record, const pad_sample_facts &facts);
// Spray chord, Z key, the pad's pose and its motion fields (step 12).
void pad_pose_step(pad_state &record, const pad_sample_facts &facts);
// Taps, swipes and two-finger drags from the pseudo-buttons and the stick.
void pad_touch_step(pad_state &record, const pad_sample_facts &facts);
// The click in progress is dropped (the menu took the input).
void pad_touch_reset_click(void);
// The spray pose is on (for the motion log lines).
bool pad_pose_tilted(void);

void pad_emulation_reset(void);
