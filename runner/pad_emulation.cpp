// What a PC pad, keyboard and mouse lack, made inside the pad sample:
// touchpad taps, swipes and two-finger drags from pseudo-buttons and the
// right stick; the pad held on its side like a spray can (orientation,
// gravity and angular velocity of a synthetic pose), shakes; mouse motion as
// the right stick or as camera deltas in the mouse-aim mailbox that the
// game's camera hook drains on its own thread. All of it runs under the pad
// mutex on the time of the record's timestamp, except the mailbox, which
// is shared with the hook through atomic operations only.
#include <SDL3/SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runner/pad_emulation.h"

namespace {

constexpr float PI = 3.14159265f;
constexpr uint64_t MS = 1000;

// This is handed out as a bare pointer, so the layout is the contract: deltas at offset 0, angles
// at 8, counter at 16. Both camera deltas share one 64-bit atomic so that they are added or
// drained as a pair.
struct mailbox {
  std::atomic<uint64_t> deltas;   // two f32 camera deltas, radians
  float angles[2];                // written by the hook
  std::atomic<uint32_t> counter;  // raised by the hook each time it runs
  uint32_t unused;
};
static_assert(sizeof(mailbox) == 24);
mailbox aim_mailbox;

struct quaternion {
  float x, y, z, w;
};

quaternion operator*(const quaternion &a, const quaternion &b) {
  return {
      a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
      a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

struct emulation {
  int mode;  // -2 unread, -1 automatic, 0 off, 1 on
  bool automatic;
  // Click on a touchpad half.
  int click_side;
  uint64_t press_us, release_us;
  bool two_thumbs;
  // Swipe.
  bool swipe_active, swipe_hold;
  float dir_x, dir_y;
  uint64_t swipe_start, swipe_last;
  uint8_t swipe_id;
  // Two fingers.
  bool two_active;
  float off_x, off_y;
  uint64_t two_update, two_start;
  uint8_t finger_counter;
  // Pose.
  bool spray, chord_down;
  float yaw, pitch, roll;
  quaternion last_q;
  bool pose_started;
  uint64_t first_pose_us, last_pose_us;
  uint64_t shake_until;
  uint64_t z_press;
  bool z_prev;
  bool tilted_last;
  bool spray_read;
  float spray_mouse, spray_stick;
  // Mouse.
  float acc_x, acc_y;
  bool relative_mode, ignore_buttons, minus_prev, equal_prev;
  float aim_sens;
  float mouse_speed;
  bool speed_read;
  uint64_t last_stick_us;
  // Mouse aim.
  bool attached, live, hook_seen;
  volatile uint8_t *no_follow, *invert_x, *invert_y;
  int no_follow_written;
  float sign_x, sign_y;
  uint32_t last_counter;
  uint64_t counter_change_us, last_motion_us;
  double follow_hold_s;
  bool follow_read;
};

emulation e;

void reset() {
  e = emulation{};
  e.mode = -2;
  e.automatic = true;
  e.click_side = -1;
  e.last_q = {0, 0, 0, 1};
  e.spray_mouse = 2.5f;
  e.spray_stick = 30.0f;
  e.aim_sens = 5.12f;
  e.sign_x = -1.0f;
  e.sign_y = 1.0f;
  e.no_follow_written = -1;
}

// Runs reset() during static initialization, because zeroed memory is not a valid start: mode 0
// would mean off instead of unread, and click_side 0 a click on the left half.
struct emulation_init {
  emulation_init() { reset(); }
} emulation_init_once;

bool key_down(const pad_sample_facts &f, int scancode) {
  return f.keys != nullptr && !f.menu && scancode < f.key_count && f.keys[scancode];
}

float env_float(const char *name, float fallback) {
  const char *v = getenv(name);
  if (v == nullptr) return fallback;
  char *end = nullptr;
  const float x = strtof(v, &end);
  return end != v && std::isfinite(x) ? x : fallback;
}

void add_touch(pad_state &r, float x, float y, uint8_t id) {
  if (r.touch_count >= 2) return;
  pad_touch &t = r.touch[r.touch_count++];
  t.x = static_cast<uint16_t>(std::clamp(std::lround(x), 0L, 1919L));
  t.y = static_cast<uint16_t>(std::clamp(std::lround(y), 0L, 942L));
  t.id = id;
}

// 128 gives 0 and 255 gives 1; 0 would give -128/127, about -1.008, so the clamp brings it back to
// -1.
float stick_unit(uint8_t v) {
  return std::clamp((static_cast<float>(v) - 128.0f) / 127.0f, -1.0f, 1.0f);
}

// The hook counts as running while its counter keeps changing; after 250 ms without a change
// pad_mouse_step goes back to moving the right stick. A counter still at its initial value proves
// nothing, hence hook_seen.
void mouse_aim_liveness(const pad_sample_facts &f) {
  if (!e.follow_read) {
    e.follow_read = true;
    e.follow_hold_s = std::clamp(static_cast<double>(env_float("TOVI_MOUSE_AIM_FOLLOW_HOLD", 5.0f)),
                                 0.0, 100000.0);
  }
  const uint32_t counter = aim_mailbox.counter.load(std::memory_order_acquire);
  if (counter == e.last_counter) {
    e.live = e.hook_seen && f.now_us - e.counter_change_us <= 250 * MS;
    // Clears deltas that nobody drains, so the camera does not jump by old motion when the hook
    // resumes.
    if (!e.live) aim_mailbox.deltas.store(0, std::memory_order_release);
  } else {
    e.last_counter = counter;
    e.live = true;
    e.counter_change_us = f.now_us;
    if (!e.hook_seen) printf("Mouse aim: the camera hook runs\n");
    e.hook_seen = true;
  }
  if (e.no_follow != nullptr && e.follow_hold_s > 0) {
    const bool moving = e.last_motion_us != 0 &&
                        static_cast<double>(f.now_us - e.last_motion_us) < e.follow_hold_s * 1e6;
    // Written only when the value changes. With the default hold of 5 s, aim motion at 10 s keeps
    // the flag at 1 until 15 s.
    if (e.no_follow_written != (moving ? 1 : 0)) {
      *e.no_follow = moving ? 1 : 0;
      e.no_follow_written = moving ? 1 : 0;
    }
  }
}

// Adds to what the hook has not drained yet. When the exchange fails, old is reloaded and the sum
// made again, so a drain in between is not undone. The limit of 0.75 radians, about 43 degrees,
// bounds what can pile up on each axis.
void add_camera_deltas(float dx, float dy) {
  uint64_t old = aim_mailbox.deltas.load(std::memory_order_acquire);
  for (;;) {
    float pair[2];
    memcpy(pair, &old, 8);
    pair[0] = std::clamp(pair[0] + dx, -0.75f, 0.75f);
    pair[1] = std::clamp(pair[1] + dy, -0.75f, 0.75f);
    uint64_t next;
    memcpy(&next, pair, 8);
    if (aim_mailbox.deltas.compare_exchange_weak(old, next, std::memory_order_acq_rel)) return;
  }
}

void sensitivity_keys(const pad_sample_facts &f) {
  const bool minus = key_down(f, SDL_SCANCODE_MINUS), equal = key_down(f, SDL_SCANCODE_EQUALS);
  // Acts on the press edge, so a held key makes one step. The factors are inverse (0.8 * 1.25 =
  // 1): one press of each key returns to the same value unless a clamp cut in.
  const bool pressed = (minus && !e.minus_prev) || (equal && !e.equal_prev);
  e.minus_prev = minus;
  e.equal_prev = equal;
  if (!pressed) return;
  const float factor = minus ? 0.8f : 1.25f;
  if (e.tilted_last) {
    e.spray_mouse = std::clamp(e.spray_mouse * factor, 0.25f, 25.0f);
    e.spray_stick = std::clamp(e.spray_stick * factor, 3.0f, 360.0f);
    printf("Spray can: %.2f degrees per 100 px, right stick %.0f degrees a second (- / =)\n",
           static_cast<double>(e.spray_mouse), static_cast<double>(e.spray_stick));
  } else {
    e.aim_sens = std::clamp(e.aim_sens * factor, 0.5f, 100.0f);
    printf("Mouse aim: %.2f degrees per 100 px (- / =)\n", static_cast<double>(e.aim_sens));
  }
  fflush(stdout);
}

}  // namespace

bool pad_emulation_on(void) {
  if (e.mode == -2) {
    const char *v = getenv("TOVI_PAD_EMULATION");
    e.mode = v != nullptr && v[0] == '1' ? 1 : v != nullptr && v[0] == '0' ? 0 : -1;
    printf("Runtime: pad emulation for pads without a touchpad: %s\n", e.mode == 1   ? "on"
                                                                       : e.mode == 0 ? "off"
                                                                                     : "auto");
  }
  return e.mode == 1 || (e.mode == -1 && e.automatic);
}

void pad_emulation_set_auto(bool on) { e.automatic = on; }

bool pad_pose_tilted(void) { return e.tilted_last; }

void pad_touch_reset_click(void) { e.click_side = -1; }

// The mailbox counter goes back to 0 together with last_counter; a leftover value would differ
// from it and pass for a running hook.
void pad_emulation_reset(void) {
  reset();
  aim_mailbox.deltas.store(0);
  aim_mailbox.counter.store(0);
}

void pad_mouse_step(pad_state &r, const pad_sample_facts &f) {
  if (e.attached) mouse_aim_liveness(f);
  if (!f.mouse_focus) {
    e.relative_mode = false;
    e.acc_x = e.acc_y = 0;
    return;
  }
  if (!e.relative_mode) {
    e.relative_mode = true;
    // A button already down when the mouse becomes relative, such as the click that took the
    // focus, must not pull a trigger; buttons count only after all have been released.
    e.ignore_buttons = f.mouse_buttons != 0;
  }
  if (e.ignore_buttons) {
    if (f.mouse_buttons == 0) e.ignore_buttons = false;
  } else {
    if (f.mouse_buttons & SDL_BUTTON_LMASK) {
      r.buttons |= PAD_R2;
      r.triggers[1] = 255;
    }
    if (f.mouse_buttons & SDL_BUTTON_RMASK) {
      r.buttons |= PAD_L2;
      r.triggers[0] = 255;
    }
  }
  sensitivity_keys(f);
  // Summed for pad_pose_step, which uses and clears the total later in the same sample.
  // tilted_last is therefore the previous sample's pose, and while it is set the mouse moves
  // neither camera nor stick.
  e.acc_x += f.mouse_dx;
  e.acc_y += f.mouse_dy;
  if (e.tilted_last) return;
  const bool moved = f.mouse_dx != 0 || f.mouse_dy != 0;
  if (e.attached && e.live) {
    if (!moved) return;
    const float per_pixel = e.aim_sens * 0.017453292f / 100.0f;
    const float sx = (e.invert_x != nullptr && *e.invert_x != 0) ? -e.sign_x : e.sign_x;
    const float sy = (e.invert_y != nullptr && *e.invert_y != 0) ? -e.sign_y : e.sign_y;
    e.last_motion_us = f.now_us;
    add_camera_deltas(f.mouse_dx * per_pixel * sx, f.mouse_dy * per_pixel * sy);
    return;
  }
  if (!e.speed_read) {
    e.speed_read = true;
    const float speed = env_float("TOVI_MOUSE_SPEED", 0);
    e.mouse_speed = speed > 50 ? speed : 900.0f;
  }
  const float dt =
      e.last_stick_us == 0
          ? 0.016f
          : static_cast<float>(static_cast<int64_t>(f.now_us - e.last_stick_us)) / 1e6f;
  e.last_stick_us = f.now_us;
  // After more than a quarter second, or without clock progress, no useful speed can be computed.
  // last_stick_us is already updated, so the next sample can work again.
  if (dt > 0.25f || dt <= 0) return;
  auto axis = [&](float motion, uint8_t &out) {
    if (motion == 0) return;
    // At the default 900 pixels a second to the right v is 1 and the stick 255; to the left v is
    // -1 and the stick 1. An axis without motion keeps the value already in the record.
    const float v = std::clamp(motion / dt / e.mouse_speed, -1.0f, 1.0f);
    out = static_cast<uint8_t>(std::clamp(std::lround(v * 127.0f + 128.0f), 0L, 255L));
  };
  axis(f.mouse_dx, r.sticks[2]);
  axis(f.mouse_dy, r.sticks[3]);
}

void pad_pose_step(pad_state &r, const pad_sample_facts &f) {
  const uint64_t now = f.now_us;
  // Spray chord.
  const bool chord = (pad_emulation_on() && (r.buttons & PAD_L3) && (r.buttons & PAD_R3)) ||
                     (r.buttons & PAD_SPRAY_POSE);
  // The chord toggles on its first sample only, but its bits are removed as long as it is held, so
  // the game sees no stick clicks.
  if (chord) {
    r.buttons &= ~static_cast<uint32_t>(PAD_L3 | PAD_R3 | PAD_SPRAY_POSE);
    if (!e.chord_down) {
      e.spray = !e.spray;
      printf("Runtime: pad tilted (spray can) %s\n", e.spray ? "on" : "off");
    }
  }
  e.chord_down = chord;
  // Z key: held tilts, a short tap shakes.
  const bool z = key_down(f, SDL_SCANCODE_Z);
  if (z && !e.z_prev) e.z_press = now;
  // A press shorter than 250 ms shakes for 600 ms from the release: down at 0 and up at 100 ms
  // shakes until 700 ms.
  if (!z && e.z_prev && now - e.z_press < 250 * MS) e.shake_until = now + 600 * MS;
  e.z_prev = z;
  // The pose.
  bool tilted, shaking = false;
  if (e.spray && (r.buttons & PAD_L1)) {
    r.buttons &= ~static_cast<uint32_t>(PAD_L1 | PAD_SHAKE);
    tilted = shaking = true;
  } else {
    const bool shake_bit = (r.buttons & PAD_SHAKE) != 0;
    r.buttons &= ~static_cast<uint32_t>(PAD_SHAKE);
    if (shake_bit || now < e.shake_until) {
      tilted = shaking = true;
    } else if (f.real_accelerometer && !e.spray && !z) {
      e.acc_x = e.acc_y = 0;
      return;
    } else {
      tilted = e.spray || z;
    }
  }
  float steer_x = 0, steer_y = 0;
  if (tilted && !(r.buttons & PAD_TOUCH_RIGHT)) {
    const float sx = stick_unit(r.sticks[2]), sy = stick_unit(r.sticks[3]);
    const float len = std::sqrt(sx * sx + sy * sy);
    if (len > 0.15f) {
      // Rescales the range beyond the 0.15 dead zone to 0..1 and squares it, for finer steering
      // near the centre: a deflection of 0.575 gives w = 0.5 and a steering length of 0.25.
      const float w = std::min((len - 0.15f) / 0.85f, 1.0f);
      steer_x = sx * w * w / len;
      steer_y = sy * w * w / len;
    }
    r.sticks[2] = r.sticks[3] = 128;
  }
  const float dt =
      e.pose_started ? std::min(static_cast<float>(now - e.last_pose_us) / 1e6f, 0.1f) : 0.0f;
  if (!e.pose_started) {
    e.pose_started = true;
    e.first_pose_us = now;
  }
  float target;
  if (tilted) {
    if (!e.spray_read) {
      e.spray_read = true;
      if (const float v = env_float("TOVI_SPRAY_MOUSE", 0); v > 0)
        e.spray_mouse = std::clamp(v, 0.25f, 25.0f);
      if (const float v = env_float("TOVI_SPRAY_STICK", 0); v > 0)
        e.spray_stick = std::clamp(v, 3.0f, 360.0f);
    }
    const float V = e.spray_stick * PI / 180.0f, W = e.spray_mouse * PI / 180.0f / 100.0f;
    // The stick gives a speed and is multiplied by dt; the mouse gives a distance and is not.
    // Pitch stops at 80 degrees either way, while yaw wraps at half a turn.
    e.yaw -= steer_x * V * dt + e.acc_x * W;
    e.pitch = std::clamp(e.pitch - (W * e.acc_y + V * steer_y * dt), -1.3962635f, 1.3962635f);
    if (e.yaw > PI) e.yaw -= 2 * PI;
    if (e.yaw < -PI) e.yaw += 2 * PI;
    target = PI / 2;
  } else {
    const float decay = std::exp(-dt / 0.15f);
    e.yaw *= decay;
    e.pitch *= decay;
    target = 0;
  }
  e.roll += (target - e.roll) * (1.0f - std::exp(-dt / 0.08f));
  // Yaw about y, then pitch about x, then roll about z, each in the frame the previous one left;
  // another order would give another pose.
  const quaternion q = quaternion{0, std::sin(e.yaw / 2), 0, std::cos(e.yaw / 2)} *
                       quaternion{std::sin(e.pitch / 2), 0, 0, std::cos(e.pitch / 2)} *
                       quaternion{0, 0, std::sin(e.roll / 2), std::cos(e.roll / 2)};
  const float t = static_cast<float>(now - e.first_pose_us) / 1e6f;
  // The shake swings at 5 Hz between 1 and 3.5 times gravity (2.25 plus or minus 1.25).
  const float g = shaking ? (1.25f * std::sin(10.0f * PI * t) + 2.25f) * 9.80665f : 9.80665f;
  const float scale = g * f.unit_scale;
  // The world's up axis seen from the pad, times g: a level pad has all of it on y, a roll of 90
  // degrees (z = w = 0.7071) all of it on x.
  r.acceleration[0] = (2 * q.x * q.y + 2 * q.w * q.z) * scale;
  r.acceleration[1] = (1 - 2 * q.x * q.x - 2 * q.z * q.z) * scale;
  r.acceleration[2] = (2 * q.y * q.z - 2 * q.w * q.x) * scale;
  if (dt > 0) {
    // The turn since the last pose, in the pad's own frame. For a small turn the vector part is
    // half the angle, hence the 2 / dt below.
    quaternion d = quaternion{-e.last_q.x, -e.last_q.y, -e.last_q.z, e.last_q.w} * q;
    // q and -q are the same rotation. When yaw wraps, its half angle jumps by PI and q changes
    // sign; without this flip a tiny turn would read as nearly a full one.
    if (d.w < 0) d = {-d.x, -d.y, -d.z, -d.w};
    r.angular_velocity[0] = 2 * d.x / dt;
    r.angular_velocity[1] = 2 * d.y / dt;
    r.angular_velocity[2] = 2 * d.z / dt;
  } else {
    r.angular_velocity[0] = r.angular_velocity[1] = r.angular_velocity[2] = 0;
  }
  r.orientation[0] = q.x;
  r.orientation[1] = q.y;
  r.orientation[2] = q.z;
  r.orientation[3] = q.w;
  e.last_q = q;
  e.last_pose_us = now;
  if (tilted != e.tilted_last) printf("Runtime: pad %s\n", tilted ? "tilted (spray can)" : "level");
  e.tilted_last = tilted;
  e.acc_x = e.acc_y = 0;
}

void pad_touch_step(pad_state &r, const pad_sample_facts &f) {
  const uint64_t now = f.now_us;
  bool select = (r.buttons & PAD_TOUCH_RIGHT) != 0;
  if (pad_emulation_on() || f.keyboard_touch_held) {
    const float sx = stick_unit(r.sticks[2]), sy = stick_unit(r.sticks[3]);
    const bool two = select && (r.buttons & PAD_R1);
    if (two) {
      if (!e.two_active) {
        e.two_active = true;
        e.off_x = e.off_y = 0;
        e.two_update = e.two_start = now;
        e.click_side = -1;
        e.finger_counter = static_cast<uint8_t>((e.finger_counter + 2) & 0x7f);
        e.swipe_active = false;
        // Keeps a swipe from starting when R1 is let go first and the pseudo-button is still held.
        e.swipe_hold = true;
        printf("Runtime: pad: two fingers on the touchpad\n");
      }
      // Full deflection moves the fingers 1200 units a second, so the limit of 400 is reached in a
      // third of a second. From 520 and 1400 the x ranges are 120..920 and 1000..1800.
      const float dt = static_cast<float>(now - e.two_update) / 1e6f;
      e.two_update = now;
      if (std::fabs(sx) >= 0.15f)
        e.off_x = std::clamp(e.off_x + sx * 1200.0f * dt, -400.0f, 400.0f);
      if (std::fabs(sy) >= 0.15f)
        e.off_y = std::clamp(e.off_y + sy * 1200.0f * dt, -400.0f, 400.0f);
      r.touch_count = 0;
      add_touch(r, 520 + e.off_x, 471 + e.off_y, e.finger_counter);
      add_touch(r, 1400 + e.off_x, 471 + e.off_y,
                static_cast<uint8_t>((e.finger_counter + 1) & 0x7f));
      r.sticks[2] = r.sticks[3] = 128;
      r.buttons &= ~static_cast<uint32_t>(PAD_TOUCH_RIGHT | PAD_R1);
      select = false;
      if (now - e.two_start >= 50 * MS) r.buttons |= PAD_TOUCHPAD;
    } else if (e.two_active) {
      e.two_active = false;
      printf("Runtime: pad: two fingers lifted\n");
    }
    if (select) {
      // 0.36 is 0.6 squared, the deflection that starts a swipe along the stick's larger axis.
      // swipe_hold allows one swipe per press and later hides the held button, so that it does not
      // click as well.
      if (!e.swipe_hold && sx * sx + sy * sy > 0.36f) {
        e.swipe_start = e.swipe_last = now;
        e.swipe_active = e.swipe_hold = true;
        if (std::fabs(sx) > std::fabs(sy)) {
          e.dir_x = sx > 0 ? 1.0f : -1.0f;
          e.dir_y = 0;
        } else {
          e.dir_x = 0;
          e.dir_y = sy > 0 ? 1.0f : -1.0f;
        }
        e.swipe_id = static_cast<uint8_t>((e.swipe_id + 1) & 0x7f);
        e.click_side = -1;
        printf("Runtime: pad: touchpad swipe %s\n", e.dir_x > 0   ? "right"
                                                    : e.dir_x < 0 ? "left"
                                                    : e.dir_y > 0 ? "down"
                                                                  : "up");
      }
      if (e.swipe_active && sx * e.dir_x + sy * e.dir_y > 0.5f) e.swipe_last = now;
      r.sticks[2] = r.sticks[3] = 128;
      if (e.swipe_hold) {
        r.buttons &= ~static_cast<uint32_t>(PAD_TOUCH_RIGHT);
        select = false;
      }
    } else if (!two) {
      e.swipe_hold = false;
    }
    if (e.swipe_active) {
      const uint64_t elapsed = now - e.swipe_start;
      // p runs from -0.5 to 0.5 in 250 ms and then stays: a swipe to the right goes from x 260 to
      // 1660, one down from y 121 to 821.
      const float p = elapsed < 250 * MS ? static_cast<float>(elapsed) / 250000.0f - 0.5f : 0.5f;
      // The finger lifts 50 ms after the later of two moments: the end of the path and the last
      // sample with the stick held in the swipe's direction.
      if (now >= std::max(e.swipe_start + 250 * MS, e.swipe_last) + 50 * MS)
        e.swipe_active = false;
      else
        add_touch(r, e.dir_x * p * 1400.0f + 960.0f, p * e.dir_y * 700.0f + 471.0f, e.swipe_id);
    }
  }
  bool left = (r.buttons & PAD_TOUCH_LEFT) != 0;
  select = (r.buttons & PAD_TOUCH_RIGHT) != 0;
  r.buttons &= ~static_cast<uint32_t>(PAD_TOUCH_LEFT | PAD_TOUCH_RIGHT);
  // A touchpad button with no finger in the record becomes a click on the left half; the bit is
  // removed because the timing below sets it again.
  if ((r.buttons & PAD_TOUCHPAD) && r.touch_count == 0) {
    left = true;
    r.buttons &= ~static_cast<uint32_t>(PAD_TOUCHPAD);
  }
  const bool select_left = select && (r.buttons & PAD_L1);
  const bool right = select && !select_left;
  const bool left_half = left || select_left;
  const bool held = left_half || right;
  if (!held && e.click_side < 0) return;
  if (held && (e.click_side < 0 || e.release_us != 0)) {
    e.click_side = left_half ? 0 : 1;
    e.press_us = now;
    e.release_us = 0;
  }
  if (!held && e.release_us == 0) e.release_us = now;
  // A tap held for 20 ms has its touch from 0, the button from 50 to 100 ms and the touch gone at
  // 200 ms. After a longer hold the button ends at the release and the touch 100 ms later.
  const uint64_t button_end =
      e.release_us != 0 ? std::max(e.press_us + 100 * MS, e.release_us) : UINT64_MAX;
  if (e.release_us != 0 && now >= button_end + 100 * MS) {
    e.click_side = -1;
    if (e.two_thumbs) printf("Runtime: pad: %s\n", "two thumbs lifted");
    e.two_thumbs = false;
    return;
  }
  add_touch(r, e.click_side == 0 ? 480.0f : 1440.0f, 471.0f, r.touch_count);
  const bool thumbs = held && ((select && left) || f.keyboard_touch_held);
  if (thumbs) add_touch(r, e.click_side == 0 ? 1440.0f : 480.0f, 471.0f, r.touch_count);
  if (thumbs != e.two_thumbs)
    printf("Runtime: pad: %s\n",
           thumbs ? "both touchpad halves held (two thumbs)" : "two thumbs lifted");
  e.two_thumbs = thumbs;
  if (now >= e.press_us + 50 * MS && now < button_end) r.buttons |= PAD_TOUCHPAD;
}

extern "C" {

void *runtime_mouse_aim_mailbox(void) { return &aim_mailbox; }

// The pointers are kept and used by later mouse steps, so they must stay valid while sampling
// runs. A null one turns off just its own part: the follow flag or the inversion of that axis.
int runtime_mouse_aim_attach(uint8_t *no_follow, uint8_t *invert_x, uint8_t *invert_y) {
  e.no_follow = no_follow;
  e.invert_x = invert_x;
  e.invert_y = invert_y;
  if (const float s = env_float("TOVI_MOUSE_AIM_SENS", 0); s > 0)
    e.aim_sens = std::clamp(s, 0.5f, 100.0f);
  if (const char *flip = getenv("TOVI_MOUSE_AIM_FLIP"); flip != nullptr) {
    if (strchr(flip, 'x') != nullptr) e.sign_x = -e.sign_x;
    if (strchr(flip, 'y') != nullptr) e.sign_y = -e.sign_y;
  }
  e.attached = true;
  return 0;
}

}  // extern "C"
