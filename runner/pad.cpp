// Pad input. Each read of the game samples one record: the first SDL
// gamepad and the keyboard through remappable maps, stick dead zones and
// triggers, the real touchpad and motion sensors, then the recording, the
// injection file and replay, and the emulation steps (pad_emulation.cpp).
// Everything runs under the pad mutex on the game's thread that reads.
//
// The recording, replay and injection files are outside input: every word
// and line is length-checked and parsed without overflow; a line or word
// that does not fit is reported by name and skipped (injection) or ends the
// reading (replay), and never reaches past its buffer.
#include "runner/pad.h"

#include <SDL3/SDL.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "runner/file.h"
#include "runner/guest_copy.h"
#include "runner/pad_emulation.h"

// A weak symbol has a null address when nothing in the link defines it, so library_menu tests the
// address before it calls.
extern "C" int tovigpu_overlay_captures_input(void) __attribute__((weak));
extern "C" {
// Raised by F10; whoever takes thread snapshots reads it.
uint32_t runtime_snapshot_request;
}

// "touchpad" and "touchpad_left" share the same bits. The names serve both the remap variables and
// the injection file.
const pad_button_name PAD_BUTTON_NAMES[20] = {
    {"cross", PAD_CROSS},
    {"circle", PAD_CIRCLE},
    {"square", PAD_SQUARE},
    {"triangle", PAD_TRIANGLE},
    {"l1", PAD_L1},
    {"r1", PAD_R1},
    {"l2", PAD_L2},
    {"r2", PAD_R2},
    {"l3", PAD_L3},
    {"r3", PAD_R3},
    {"options", PAD_OPTIONS},
    {"touchpad", PAD_TOUCH_LEFT},
    {"touchpad_left", PAD_TOUCH_LEFT},
    {"touchpad_right", PAD_TOUCH_RIGHT},
    {"up", PAD_UP},
    {"down", PAD_DOWN},
    {"left", PAD_LEFT},
    {"right", PAD_RIGHT},
    {"shake", PAD_SHAKE},
    {"spray_pose", PAD_SPRAY_POSE},
};

// Ignores case, so "Cross" and "CROSS" match too. 0 means no such name, which is how the remap and
// injection parsers detect an unknown word.
uint32_t pad_button_bits(const char *name) {
  for (const pad_button_name &b : PAD_BUTTON_NAMES)
    if (strcasecmp(b.name, name) == 0) return b.bits;
  return 0;
}

namespace {

// Has to hold the larger default map, 23 key pairs, plus whatever remapping adds, because
// read_maps copies the defaults without a bounds check.
constexpr int MAP_MAX = 48;
constexpr uint64_t LIST_EVERY_US = 3000000;
// At most one stat of the injection file per 20 ms, however often the game reads the pad.
constexpr uint64_t FILE_CHECK_US = 20000;
constexpr size_t WORD_MAX = 63;
constexpr size_t INJECT_FILE_MAX = 65536;
// Counts the characters without the newline; the line buffer adds two bytes, for the newline and
// the NUL.
constexpr size_t REPLAY_LINE_MAX = 255;
constexpr size_t REPLAY_SAMPLES_MAX = 1u << 20;

// The source is an SDL gamepad button in pad_map and an SDL scancode in key_map; the target is a
// set of PAD_ bits.
struct map_pair {
  int32_t source;
  uint32_t target;
};
struct button_map {
  map_pair pairs[MAP_MAX];
  int count;
};

// L2 and R2 have no row here because sample_gamepad derives them from the trigger axes. A remap
// can still add a button for them.
constexpr map_pair DEFAULT_PAD_MAP[] = {
    {SDL_GAMEPAD_BUTTON_SOUTH, PAD_CROSS},       {SDL_GAMEPAD_BUTTON_EAST, PAD_CIRCLE},
    {SDL_GAMEPAD_BUTTON_WEST, PAD_SQUARE},       {SDL_GAMEPAD_BUTTON_NORTH, PAD_TRIANGLE},
    {SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, PAD_L1},  {SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, PAD_R1},
    {SDL_GAMEPAD_BUTTON_LEFT_STICK, PAD_L3},     {SDL_GAMEPAD_BUTTON_RIGHT_STICK, PAD_R3},
    {SDL_GAMEPAD_BUTTON_START, PAD_OPTIONS},     {SDL_GAMEPAD_BUTTON_BACK, PAD_TOUCH_RIGHT},
    {SDL_GAMEPAD_BUTTON_TOUCHPAD, PAD_TOUCHPAD}, {SDL_GAMEPAD_BUTTON_DPAD_UP, PAD_UP},
    {SDL_GAMEPAD_BUTTON_DPAD_DOWN, PAD_DOWN},    {SDL_GAMEPAD_BUTTON_DPAD_LEFT, PAD_LEFT},
    {SDL_GAMEPAD_BUTTON_DPAD_RIGHT, PAD_RIGHT},  {SDL_GAMEPAD_BUTTON_MISC1, PAD_SHAKE},
};

// Several keys may share a target, as Space and keypad 2 do for cross. The stick keys WASD and
// IJKL are not in this map; sample_keyboard reads them directly.
constexpr map_pair DEFAULT_KEY_MAP[] = {
    {SDL_SCANCODE_SPACE, PAD_CROSS},    {SDL_SCANCODE_LSHIFT, PAD_CIRCLE},
    {SDL_SCANCODE_C, PAD_SQUARE},       {SDL_SCANCODE_F, PAD_TRIANGLE},
    {SDL_SCANCODE_Q, PAD_L1},           {SDL_SCANCODE_E, PAD_R1},
    {SDL_SCANCODE_1, PAD_L2},           {SDL_SCANCODE_3, PAD_R2},
    {SDL_SCANCODE_U, PAD_L3},           {SDL_SCANCODE_O, PAD_R3},
    {SDL_SCANCODE_RETURN, PAD_OPTIONS}, {SDL_SCANCODE_R, PAD_TOUCH_RIGHT},
    {SDL_SCANCODE_G, PAD_TOUCH_LEFT},   {SDL_SCANCODE_UP, PAD_UP},
    {SDL_SCANCODE_DOWN, PAD_DOWN},      {SDL_SCANCODE_LEFT, PAD_LEFT},
    {SDL_SCANCODE_RIGHT, PAD_RIGHT},    {SDL_SCANCODE_KP_2, PAD_CROSS},
    {SDL_SCANCODE_KP_6, PAD_CIRCLE},    {SDL_SCANCODE_KP_4, PAD_SQUARE},
    {SDL_SCANCODE_KP_8, PAD_TRIANGLE},  {SDL_SCANCODE_X, PAD_SHAKE},
    {SDL_SCANCODE_H, PAD_SPRAY_POSE},
};

struct replay_sample {
  uint32_t ms, buttons;
  uint8_t values[6];  // sticks, then triggers
};

// Everything the pad remembers between calls. It is guarded by pad_mutex, and reset_state sets the
// starting values that are not zero.
struct family_state {
  bool initialized, opened;
  bool sdl_tried, sdl_ok;
  SDL_Gamepad *gamepad;
  uint32_t sensors;  // 1 accelerometer, 2 gyroscope
  int gamepads_opened;
  uint64_t first_call_us, last_list_us;
  bool listed;
  // -1 until the first listing, so that even a first count of zero is printed.
  int joystick_count;
  // The colour the game asked for, kept apart from light_applied, the colour the gamepad last
  // accepted, so that it survives a missing or replaced gamepad.
  uint8_t light[3];
  bool light_set, light_applied_valid;
  uint8_t light_applied[3];
  int lightbar_switch;  // -1 unread, 0 off, 1 on
  bool motion_on;
  // Orientation as a unit quaternion in x, y, z, w order; the identity has q[3] = 1.
  float q[4];
  // Time of the last orientation step; 0 means there is none, so the next sample adds no rotation.
  uint64_t q_time;
  button_map pad_map, key_map;
  bool maps_read;
  bool f9_down, f10_down;
  // Recording.
  bool record_read;
  char record_path[1024];
  FILE *record;
  uint64_t record_start;
  bool recorded_any;
  uint32_t last_buttons;
  uint8_t last_values[6];
  // Injection file.
  bool inject_read;
  char inject_path[1024];
  uint64_t inject_checked_us;
  timespec inject_mtime;
  bool inject_seen;
  uint32_t injected_buttons;
  // -1 leaves the stick alone; 0 to 255 overrides it.
  int injected_sticks[4];
  // Replay.
  bool replay_loaded, replay_running, replay_finished_told;
  std::vector<replay_sample> replay;
  uint64_t replay_start;
  size_t reads;
  // Set while a menu holds the input. Buttons then stay hidden from the game until one sample has
  // none pressed.
  bool release_pending;
  int logged[3];  // last value logged per state call, -1 none
  uint32_t resets;
  float stick_zone;
  bool stick_zone_read;
  float unit_scale;
  bool unit_read;
};

// Not recursive: the exported calls take it once, and the helpers they use rely on it being held
// and must not lock it again.
std::mutex pad_mutex;
family_state state;

// The file and the gamepad are raw pointers that the destructor would not release, so both are
// closed before the record is destroyed and rebuilt in place.
void reset_state() {
  if (state.record != nullptr) fclose(state.record);
  if (state.gamepad != nullptr) SDL_CloseGamepad(state.gamepad);
  state.~family_state();
  new (&state) family_state{};
  state.motion_on = true;
  state.q[3] = 1.0f;
  state.joystick_count = -1;
  state.lightbar_switch = -1;
  for (int &v : state.injected_sticks) v = -1;
  for (int &v : state.logged) v = -1;
}

// Sets the non-zero defaults during static initialisation. It must stay below state, since objects
// in one source file are constructed in order of definition.
struct family_init {
  family_init() { reset_state(); }
} family_init_once;

// The monotonic clock doesn't jump when the wall clock is set, which the intervals and recording
// times computed from it depend on.
uint64_t monotonic_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// Null without SDL video, which key and sample_keyboard take as no key held.
const bool *sdl_keyboard(int *count) {
  if (!SDL_WasInit(SDL_INIT_VIDEO)) return nullptr;
  return SDL_GetKeyboardState(count);
}

bool sdl_relative_mouse(float *dx, float *dy, uint32_t *buttons) {
  if (!SDL_WasInit(SDL_INIT_VIDEO)) return false;
  *buttons = SDL_GetRelativeMouseState(dx, dy);
  // SDL has by now handed over the motion gathered since the last call and reset it, so movement
  // made without focus is discarded rather than delivered later as one jump. The result is true
  // only if the window under the mouse is in relative mode.
  SDL_Window *focus = SDL_GetMouseFocus();
  return focus != nullptr && SDL_GetWindowRelativeMouseMode(focus);
}

bool library_menu() {
  return tovigpu_overlay_captures_input != nullptr && tovigpu_overlay_captures_input() != 0;
}

// The outside world as four function pointers. pad_set_host can swap them, so a test can supply
// its own clock, keys, mouse and menu state.
constexpr pad_host SDL_HOST = {monotonic_us, sdl_keyboard, sdl_relative_mouse, library_menu};
pad_host host_in_use = SDL_HOST;

// Accepts a null array and any scancode, so callers need no checks of their own.
bool key(const bool *keys, int count, int scancode) {
  return keys != nullptr && scancode >= 0 && scancode < count && keys[scancode];
}

// ---------------------------------------------------------------- maps

void trim(char *&s) {
  while (*s == ' ' || *s == '\t') ++s;
  // The end is cut by writing NULs into the string itself, so the text has to be writable.
  char *end = s + strlen(s);
  while (end > s && (end[-1] == ' ' || end[-1] == '\t')) *--end = '\0';
}

// Makes source the only input for target. Other uses of the source stay, except shake, which gives
// way: with "cross=x" in the key map, Space and keypad 2 lose cross, X loses shake, and X then
// drives cross alone. If a target is listed twice, the last entry wins.
void add_pair(button_map &map, int32_t source, uint32_t target) {
  int kept = 0;
  for (int i = 0; i < map.count; ++i) {
    const map_pair &p = map.pairs[i];
    if (p.target == target || (p.target == PAD_SHAKE && p.source == source)) continue;
    map.pairs[kept++] = p;
  }
  map.count = kept;
  if (map.count < MAP_MAX) map.pairs[map.count++] = {source, target};
}

// "target=source,..." into the map; the number of pairs taken. A map too
// long for the copy is refused whole rather than cut in the middle of a pair.
int apply_remap(button_map &map, const char *text, bool keyboard) {
  if (text == nullptr) return 0;
  char copy[1024];
  if (strlen(text) >= sizeof copy) {
    printf("Runtime: %s is longer than %zu characters; ignored\n",
           keyboard ? "TOVI_KEY_MAP" : "TOVI_PAD_MAP", sizeof copy - 1);
    return 0;
  }
  // strtok_r and trim write into the text, and the string from getenv must not be modified.
  snprintf(copy, sizeof copy, "%s", text);
  int taken = 0;
  char *save = nullptr;
  for (char *entry = strtok_r(copy, ",", &save); entry != nullptr;
       entry = strtok_r(nullptr, ",", &save)) {
    trim(entry);
    // strtok_r already skips empty entries such as "a=b,,c=d"; this catches those made only of
    // blanks.
    if (*entry == '\0') continue;
    char *equals = strchr(entry, '=');
    if (equals == nullptr) {
      printf("Runtime: pad map: ignored '%s' (expected button=name)\n", entry);
      continue;
    }
    *equals = '\0';
    char *target = entry, *source = equals + 1;
    trim(target);
    trim(source);
    const uint32_t bits = pad_button_bits(target);
    int32_t code = -1;
    if (*source != '\0') {
      code = keyboard ? static_cast<int32_t>(SDL_GetScancodeFromName(source))
                      : static_cast<int32_t>(SDL_GetGamepadButtonFromString(source));
      // The unknown scancode is 0, which would pass the code < 0 test below, so it is turned into
      // -1. SDL's invalid gamepad button is already negative.
      if (keyboard && code == SDL_SCANCODE_UNKNOWN) code = -1;
    }
    if (bits == 0 || code < 0) {
      printf("Runtime: pad map: ignored '%s=%s'\n", target, source);
      continue;
    }
    add_pair(map, code, bits);
    ++taken;
  }
  return taken;
}

// Runs once, so later changes to the variables have no effect until a reset. The defaults go in
// first and the remaps edit them, so targets that a variable doesn't name keep their usual inputs.
void read_maps() {
  if (state.maps_read) return;
  state.maps_read = true;
  state.pad_map.count = state.key_map.count = 0;
  for (const map_pair &p : DEFAULT_PAD_MAP) state.pad_map.pairs[state.pad_map.count++] = p;
  for (const map_pair &p : DEFAULT_KEY_MAP) state.key_map.pairs[state.key_map.count++] = p;
  const int pads = apply_remap(state.pad_map, getenv("TOVI_PAD_MAP"), false);
  const int keys = apply_remap(state.key_map, getenv("TOVI_KEY_MAP"), true);
  if (pads + keys > 0)
    printf("Runtime: pad map: %d gamepad and %d keyboard buttons remapped\n", pads, keys);
}

// ---------------------------------------------------------------- gamepad

void apply_light_bar() {
  // Read on first use; only a value that starts with '0' turns the light bar off.
  if (state.lightbar_switch < 0) {
    const char *v = getenv("TOVI_LIGHTBAR");
    state.lightbar_switch = v != nullptr && v[0] == '0' ? 0 : 1;
  }
  // With no gamepad the wanted colour simply stays stored, and discover_gamepad sends it when one
  // is opened.
  if (state.lightbar_switch == 0 || state.gamepad == nullptr || !state.light_set) return;
  if (state.light_applied_valid && memcmp(state.light, state.light_applied, 3) == 0) return;
  // The colour is marked as applied only on success, so a failed attempt is made again at the next
  // call.
  if (SDL_SetGamepadLED(state.gamepad, state.light[0], state.light[1], state.light[2])) {
    memcpy(state.light_applied, state.light, 3);
    state.light_applied_valid = true;
  }
}

// Looks at most every 3 seconds and prints only when the number of joysticks has changed, so
// steady polling doesn't flood the log.
void list_joysticks(uint64_t now) {
  if (state.listed && now - state.last_list_us < LIST_EVERY_US) return;
  state.listed = true;
  state.last_list_us = now;
  int count = 0;
  SDL_JoystickID *ids = SDL_GetJoysticks(&count);
  if (count != state.joystick_count) {
    state.joystick_count = count;
    printf("Runtime: %d joystick(s) seen by SDL%s\n", count,
           count > 0 ? ":" : " (no controller connected or visible)");
    for (int i = 0; i < count; ++i) {
      const char *name = SDL_GetJoystickNameForID(ids[i]);
      printf("Runtime:   %s, %04x:%04x, %s\n", name != nullptr ? name : "?",
             SDL_GetJoystickVendorForID(ids[i]), SDL_GetJoystickProductForID(ids[i]),
             SDL_IsGamepad(ids[i]) ? "gamepad" : "not a gamepad (no SDL mapping)");
    }
  }
  SDL_free(ids);
}

// Keeps state.gamepad pointing at a connected gamepad or null. It runs for each sample, so a
// gamepad plugged in during the game is picked up by the next read.
void discover_gamepad(uint64_t now) {
  if (!state.sdl_tried) {
    // Starting SDL's gamepad support is tried once; after a failure the function returns early
    // until the state is reset.
    state.sdl_tried = true;
    state.first_call_us = now;
    state.sdl_ok = SDL_WasInit(SDL_INIT_GAMEPAD) || SDL_InitSubSystem(SDL_INIT_GAMEPAD);
  }
  if (!state.sdl_ok) return;
  SDL_UpdateGamepads();
  list_joysticks(now);
  // A lost gamepad is closed and its sensor bits cleared, then the search below looks for another
  // one in the same call.
  if (state.gamepad != nullptr && !SDL_GamepadConnected(state.gamepad)) {
    SDL_CloseGamepad(state.gamepad);
    state.gamepad = nullptr;
    state.sensors = 0;
  }
  if (state.gamepad != nullptr) return;
  int count = 0;
  SDL_JoystickID *ids = SDL_GetGamepads(&count);
  // Only the first gamepad listed is used. ids must still be freed, whether or not opening worked.
  if (count > 0) state.gamepad = SDL_OpenGamepad(ids[0]);
  SDL_free(ids);
  if (state.gamepad == nullptr) return;
  // Counts every opening, reconnections included; the game sees it as the connected count.
  ++state.gamepads_opened;
  const char *name = SDL_GetGamepadName(state.gamepad);
  printf("Runtime: gamepad connected: %s\n", name != nullptr ? name : "?");
  // A bit is set only if the sensor exists and could be enabled, because SDL leaves gamepad
  // sensors off by default.
  state.sensors = 0;
  if (SDL_GamepadHasSensor(state.gamepad, SDL_SENSOR_ACCEL) &&
      SDL_SetGamepadSensorEnabled(state.gamepad, SDL_SENSOR_ACCEL, true))
    state.sensors |= 1;
  if (SDL_GamepadHasSensor(state.gamepad, SDL_SENSOR_GYRO) &&
      SDL_SetGamepadSensorEnabled(state.gamepad, SDL_SENSOR_GYRO, true))
    state.sensors |= 2;
  printf("Runtime: gamepad motion sensors: %s%s%s\n", state.sensors & 1 ? "accelerometer " : "",
         state.sensors & 2 ? "gyroscope" : "", state.sensors == 0 ? "none" : "");
  const bool touchpad = SDL_GetNumGamepadTouchpads(state.gamepad) > 0;
  // Emulation is wanted as soon as either real input is missing, the touchpad or the
  // accelerometer.
  pad_emulation_set_auto(!touchpad || (state.sensors & 1) == 0);
  printf("Runtime: gamepad %s: touchpad emulation (Select + right stick, L3+R3 spray) %s\n",
         touchpad ? "with a touchpad" : "without a touchpad", pad_emulation_on() ? "on" : "off");
  // The new gamepad has not received the colour yet. Without this, apply_light_bar would find it
  // equal to the last one applied and skip it.
  state.light_applied_valid = false;
  apply_light_bar();
}

// Maps an axis to 0..255, stretching what lies outside the dead zone over the full range so there
// is no jump at its edge. With the default zone 0.05, 16384 is about 0.500; less the zone that is
// 0.450, divided by 0.95 it is 0.474, and 127.5 + 60.4 rounds to 188.
uint8_t stick_byte(int16_t axis) {
  if (!state.stick_zone_read) {
    state.stick_zone_read = true;
    state.stick_zone = 0.05f;
    if (const char *v = getenv("TOVI_STICK_DEADZONE"); v != nullptr) {
      char *end = nullptr;
      const float z = strtof(v, &end);
      // NaN and infinity are refused because clamp can't repair a NaN. The limit of 0.5 keeps the
      // divisor 1 - zone well away from zero.
      if (end != v && std::isfinite(z)) state.stick_zone = std::clamp(z, 0.0f, 0.5f);
    }
  }
  const float zone = state.stick_zone;
  float v = static_cast<float>(axis) / 32767.0f;
  v = std::clamp(v, -1.0f, 1.0f);  // -32768 reads as fully pulled
  // Rest is exactly 128, the value sample starts with, and not the 127.5 midpoint of the formula.
  if (std::fabs(v) <= zone) return 128;
  v += v > 0 ? -zone : zone;
  const float byte = std::round(127.5f + v / (1.0f - zone) * 127.5f);
  return static_cast<uint8_t>(std::clamp(byte, 0.0f, 255.0f));
}

// Fills in the sticks, triggers and touches and adds to the buttons. Without a gamepad the record
// keeps its neutral values.
void sample_gamepad(pad_state &r) {
  SDL_Gamepad *gp = state.gamepad;
  if (gp == nullptr) return;
  uint32_t mapped = 0;
  for (int i = 0; i < state.pad_map.count; ++i)
    if (SDL_GetGamepadButton(gp, static_cast<SDL_GamepadButton>(state.pad_map.pairs[i].source)))
      mapped |= state.pad_map.pairs[i].target;
  r.buttons |= mapped;
  const SDL_GamepadAxis sticks[4] = {SDL_GAMEPAD_AXIS_LEFTX, SDL_GAMEPAD_AXIS_LEFTY,
                                     SDL_GAMEPAD_AXIS_RIGHTX, SDL_GAMEPAD_AXIS_RIGHTY};
  for (int i = 0; i < 4; ++i) r.sticks[i] = stick_byte(SDL_GetGamepadAxis(gp, sticks[i]));
  // Negative readings count as released. Dividing by 128 takes the full pull of 32767 to 255.
  const int l2 = std::max<int>(0, SDL_GetGamepadAxis(gp, SDL_GAMEPAD_AXIS_LEFT_TRIGGER));
  const int r2 = std::max<int>(0, SDL_GetGamepadAxis(gp, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER));
  r.triggers[0] = static_cast<uint8_t>(l2 / 128);
  r.triggers[1] = static_cast<uint8_t>(r2 / 128);
  // Both tests have the same threshold: a byte above 30 means an axis of at least 31 * 128 = 3968,
  // which is also the first value above 3967.
  if (r.triggers[0] > 30) r.buttons |= PAD_L2;
  if (r2 > 3967) r.buttons |= PAD_R2;
  // A plain button mapped to L2 or R2 has no travel, so it counts as a full pull.
  if (mapped & PAD_L2) r.triggers[0] = 255;
  if (mapped & PAD_R2) r.triggers[1] = 255;
  if (SDL_GetNumGamepadTouchpads(gp) > 0) {
    const int fingers = SDL_GetNumGamepadTouchpadFingers(gp, 0);
    // Lifted fingers are skipped, so the second finger alone lands in slot 0 but keeps id 1. The
    // record holds two touches at most.
    for (int f = 0; f < fingers && r.touch_count < 2; ++f) {
      bool down = false;
      float x = 0, y = 0, pressure = 0;
      if (!SDL_GetGamepadTouchpadFinger(gp, 0, f, &down, &x, &y, &pressure) || !down) continue;
      pad_touch &t = r.touch[r.touch_count++];
      // SDL gives positions from 0 to 1; they become 0..1919 by 0..942, which matches the 1920 by
      // 943 that pad_information reports.
      t.x = static_cast<uint16_t>(std::clamp(std::round(x * 1919.0f), 0.0f, 1919.0f));
      t.y = static_cast<uint16_t>(std::clamp(std::round(y * 942.0f), 0.0f, 942.0f));
      t.id = static_cast<uint8_t>(f);
    }
  }
}

// Returns whether a key mapped to the touchpad right half is down.
bool sample_keyboard(pad_state &r, const bool *keys, int count) {
  if (keys == nullptr) return false;
  uint32_t mapped = 0;
  for (int i = 0; i < state.key_map.count; ++i)
    if (key(keys, count, state.key_map.pairs[i].source)) mapped |= state.key_map.pairs[i].target;
  // Runs after sample_gamepad: keys add to its buttons, while a held stick key replaces the
  // gamepad's value on that axis.
  r.buttons |= mapped;
  if (mapped & PAD_L2) r.triggers[0] = 255;
  if (mapped & PAD_R2) r.triggers[1] = 255;
  // Opposite keys together give 127; with neither held, the value from the gamepad stays.
  auto axis = [&](int low, int high, uint8_t &out) {
    const bool a = key(keys, count, low), b = key(keys, count, high);
    if (a || b) out = a && b ? 127 : a ? 0 : 255;
  };
  axis(SDL_SCANCODE_A, SDL_SCANCODE_D, r.sticks[0]);
  axis(SDL_SCANCODE_W, SDL_SCANCODE_S, r.sticks[1]);
  axis(SDL_SCANCODE_J, SDL_SCANCODE_L, r.sticks[2]);
  axis(SDL_SCANCODE_I, SDL_SCANCODE_K, r.sticks[3]);
  // While such a key is held, the arrows and WASD steer the right stick instead of the d-pad and
  // left stick. R with Left, for example, clears the d-pad bits, centres the left stick and sets
  // the right stick's x to 0.
  const bool touch = (mapped & PAD_TOUCH_RIGHT) != 0;
  if (touch) {
    const bool left = key(keys, count, SDL_SCANCODE_LEFT) || key(keys, count, SDL_SCANCODE_A);
    const bool right = key(keys, count, SDL_SCANCODE_RIGHT) || key(keys, count, SDL_SCANCODE_D);
    const bool up = key(keys, count, SDL_SCANCODE_UP) || key(keys, count, SDL_SCANCODE_W);
    const bool down = key(keys, count, SDL_SCANCODE_DOWN) || key(keys, count, SDL_SCANCODE_S);
    if (left || right || up || down) {
      r.buttons &= ~static_cast<uint32_t>(PAD_DPAD);
      r.sticks[0] = r.sticks[1] = 128;
      if (left || right) r.sticks[2] = left && right ? 127 : left ? 0 : 255;
      if (up || down) r.sticks[3] = up && down ? 127 : up ? 0 : 255;
    }
  }
  return touch;
}

// ---------------------------------------------------------------- files

void read_path(const char *variable, char (&out)[1024]) {
  // An empty result stands for both an unset and an overlong variable, and callers treat either as
  // the feature being off.
  const char *v = getenv(variable);
  if (v == nullptr || strlen(v) >= sizeof out) {
    if (v != nullptr)
      printf("Runtime: %s is longer than %zu characters; ignored\n", variable, sizeof out - 1);
    out[0] = '\0';
    return;
  }
  snprintf(out, sizeof out, "%s", v);
}

// Opens a pad file; anything but a regular file (a FIFO or a device would
// block the pad's reader, with its mutex held, or never end) is refused, as
// is a link at the name of the recording. Null with the reason in *why.
FILE *open_regular(const char *path, bool write, const char **why) {
  const Common::FS::GuardedFile file =
      write ? Common::FS::OpenRegularForWrite(path, Common::FS::WriteMode::Truncate)
            : Common::FS::OpenRegularForRead(path);
  if (!file.IsOpen()) {
    *why = file.Refused() ? "not a regular file" : strerror(file.error);
    return nullptr;
  }
  FILE *f = nullptr;
  // Clears the status flags, O_NONBLOCK among them, so that reads and writes through the stream
  // block as usual. Once fdopen succeeds, the stream owns the descriptor and fclose closes it.
  if (fcntl(file.fd, F_SETFL, 0) == 0 && (f = fdopen(file.fd, write ? "w" : "r")) != nullptr)
    return f;
  *why = strerror(errno);
  // fdopen leaves the descriptor open when it fails, so it is closed here, after errno has been
  // read, since close may change it.
  close(file.fd);
  return nullptr;
}

// A word of a file for a message: printable characters only.
const char *shown(const char *word, char (&out)[WORD_MAX + 1]) {
  size_t i = 0;
  for (; word[i] != '\0' && i < WORD_MAX; ++i)
    out[i] = isprint(static_cast<unsigned char>(word[i])) ? word[i] : '?';
  out[i] = '\0';
  return out;
}

// Writes a line only when a button, stick or trigger has changed, since a replay holds each sample
// until the next. The eight numbers are milliseconds since the start, buttons, four sticks and two
// triggers, as load_replay expects.
void record_line(const pad_state &r, uint64_t now) {
  const uint8_t values[6] = {r.sticks[0], r.sticks[1],   r.sticks[2],
                             r.sticks[3], r.triggers[0], r.triggers[1]};
  if (state.recorded_any && r.buttons == state.last_buttons &&
      memcmp(values, state.last_values, 6) == 0)
    return;
  state.recorded_any = true;
  state.last_buttons = r.buttons;
  memcpy(state.last_values, values, 6);
  fprintf(state.record, "%u %u %u %u %u %u %u %u\n",
          static_cast<unsigned>((now - state.record_start) / 1000), r.buttons, values[0], values[1],
          values[2], values[3], values[4], values[5]);
  // Flushed line by line, so what was recorded is still in the file if the process ends abruptly.
  fflush(state.record);
}

void toggle_recording(uint64_t now) {
  if (!state.record_read) {
    state.record_read = true;
    read_path("TOVI_PAD_RECORD", state.record_path);
  }
  // Without a recording path, F9 does nothing.
  if (state.record_path[0] == '\0') return;
  if (state.record != nullptr) {
    fclose(state.record);
    state.record = nullptr;
    printf("Runtime: pad recording stopped (%s)\n", state.record_path);
    return;
  }
  const char *why = nullptr;
  state.record = open_regular(state.record_path, true, &why);
  if (state.record == nullptr) {
    printf("Runtime: pad recording cannot create %s (%s)\n", state.record_path, why);
    return;
  }
  state.record_start = now;
  // Forces the first sample out even if it equals the last one of an earlier recording.
  state.recorded_any = false;
  printf("Runtime: pad recording started (%s, F9 stops)\n", state.record_path);
}

// One decimal number of at most max, the whole text; false otherwise.
bool decimal(const char *text, uint64_t max, uint64_t *out) {
  // Requiring a digit first rejects empty text, blanks and signs.
  if (*text < '0' || *text > '9') return false;
  uint64_t v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    v = v * 10 + static_cast<uint64_t>(*text - '0');
    // Checked after every digit, so v never exceeds max before the next multiplication. With max
    // at 0xffffffff, the largest intermediate value is 42949672959, far inside 64 bits.
    if (v > max) return false;
  }
  if (*text != '\0') return false;
  *out = v;
  return true;
}

// An injected stick value: an optionally negative decimal number, clamped
// to 0..255 however many digits it has.
bool stick_value(const char *text, int *out) {
  const bool negative = *text == '-';
  if (negative) ++text;
  if (*text < '0' || *text > '9') return false;
  int v = 0;
  // Capping at 1000 keeps v * 10 + 9 at or below 10009 for any number of digits, while everything
  // above 255 still ends as 255. So "300" gives 255 and "-5" gives 0.
  for (; *text >= '0' && *text <= '9'; ++text) v = std::min(v * 10 + (*text - '0'), 1000);
  if (*text != '\0') return false;
  *out = negative ? 0 : std::min(v, 255);
  return true;
}

// One line of at most size - 1 bytes (its newline included) into line,
// NUL-terminated; its length counts any NUL bytes inside it. 0 at the end.
size_t read_line(FILE *f, char *line, size_t size) {
  // Counting bytes instead of using strlen lets the caller find a NUL inside the line. A full
  // buffer ends the read without a newline, which is how an overlong line shows.
  size_t n = 0;
  int c = 0;
  while (n + 1 < size && (c = getc_unlocked(f)) != EOF) {
    line[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  line[n] = '\0';
  return n;
}

void load_replay() {
  // Set before any work, so a file that can't be opened is not tried again for later replays.
  state.replay_loaded = true;
  char path[1024];
  read_path("TOVI_PAD_REPLAY", path);
  state.replay.clear();
  const char *why = nullptr;
  FILE *f = path[0] != '\0' ? open_regular(path, false, &why) : nullptr;
  if (path[0] != '\0' && f == nullptr)
    printf("Runtime: pad replay cannot open %s (%s)\n", path, why);
  char line[REPLAY_LINE_MAX + 2];
  size_t number = 0, n = 0;
  while (f != nullptr && (n = read_line(f, line, sizeof line)) != 0) {
    ++number;
    why = nullptr;
    // 255 characters and a newline fill the 256 bytes read_line can return; 256 bytes without a
    // newline mean the line goes on.
    if (n == REPLAY_LINE_MAX + 1 && line[n - 1] != '\n')
      why = "longer than 255 characters";
    else if (memchr(line, '\0', n) != nullptr)
      why = "holds a NUL byte";
    replay_sample s{};
    if (why == nullptr) {
      char *save = nullptr;
      uint64_t v[8];
      int fields = 0;
      for (char *word = strtok_r(line, " \t\r\n", &save); word != nullptr;
           word = strtok_r(nullptr, " \t\r\n", &save)) {
        // The time and the buttons may use 32 bits; sticks and triggers must fit a byte.
        const uint64_t max = fields < 2 ? 0xffffffffull : 255;
        // The count is tested first, so a ninth word is refused before &v[fields] could point past
        // the array.
        if (fields == 8 || !decimal(word, max, &v[fields])) {
          fields = -1;
          break;
        }
        ++fields;
      }
      // Times may repeat but not go back, because apply_replay searches the samples as a sorted
      // list.
      if (fields != 8)
        why = "not eight numbers in range";
      else if (!state.replay.empty() && v[0] < state.replay.back().ms)
        why = "earlier than the line before";
      else if (state.replay.size() == REPLAY_SAMPLES_MAX)
        why = "beyond 1048576 samples";
      s.ms = static_cast<uint32_t>(v[0]);
      s.buttons = static_cast<uint32_t>(v[1]);
      for (int i = 0; i < 6 && why == nullptr; ++i) s.values[i] = static_cast<uint8_t>(v[2 + i]);
    }
    // The samples before the bad line are kept and can still be played.
    if (why != nullptr) {
      printf("Runtime: pad replay %s: line %zu %s; the replay ends before it\n", path, number, why);
      break;
    }
    state.replay.push_back(s);
  }
  if (f != nullptr) fclose(f);
  printf("Runtime: pad replay of %zu samples from %s\n", state.replay.size(),
         path[0] != '\0' ? path : "(unset)");
}

// Reads the injection file again whenever its modification time changes. The values it sets stay
// in force for every sample until the next change.
void read_injection(uint64_t now) {
  if (!state.inject_read) {
    state.inject_read = true;
    read_path("TOVI_PAD_FILE", state.inject_path);
  }
  if (state.inject_path[0] == '\0') return;
  if (state.inject_checked_us != 0 && now - state.inject_checked_us < FILE_CHECK_US) return;
  state.inject_checked_us = now;
  struct stat st;
  // When the file can't be examined, the function returns before touching anything, so the last
  // injected values remain.
  if (stat(state.inject_path, &st) != 0) return;
  if (state.inject_seen && st.st_mtim.tv_sec == state.inject_mtime.tv_sec &&
      st.st_mtim.tv_nsec == state.inject_mtime.tv_nsec)
    return;
  state.inject_seen = true;
  state.inject_mtime = st.st_mtim;
  // Each reading replaces the one before it: a button missing from the new text is released, and
  // an empty file releases everything.
  state.injected_buttons = 0;
  for (int &v : state.injected_sticks) v = -1;
  const char *why = nullptr;
  FILE *f = open_regular(state.inject_path, false, &why);
  if (f == nullptr) {
    printf("Runtime: pad file %s cannot be opened (%s)\n", state.inject_path, why);
    return;
  }
  // Static to keep 64 KB off the game thread's stack; the pad mutex makes sharing it possible. The
  // extra byte shows whether the file is longer than the limit.
  static char text[INJECT_FILE_MAX + 1];
  const size_t n = fread(text, 1, INJECT_FILE_MAX + 1, f);
  fclose(f);
  size_t end = n;
  if (n > INJECT_FILE_MAX) {
    printf("Runtime: pad file %s is longer than %zu bytes; the rest is ignored\n",
           state.inject_path, INJECT_FILE_MAX);
    end = INJECT_FILE_MAX;
  }
  char word[WORD_MAX + 1], show[WORD_MAX + 1];
  for (size_t i = 0; i < end;) {
    while (i < end && isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t len = 0;
    while (i + len < end && !isspace(static_cast<unsigned char>(text[i + len]))) ++len;
    if (len == 0) break;
    // The whole word is skipped; parsing only its first 63 characters could match something that
    // was never written.
    if (len > WORD_MAX) {
      memcpy(word, text + i, WORD_MAX);
      word[WORD_MAX] = '\0';
      printf("Runtime: pad file: ignored a word longer than %zu characters ('%s...')\n", WORD_MAX,
             shown(word, show));
      i += len;
      continue;
    }
    memcpy(word, text + i, len);
    word[len] = '\0';
    i += len;
    // The comparisons below stop at a NUL, so a word such as "cross", NUL, "x" would otherwise
    // pass as cross.
    if (memchr(word, '\0', len) != nullptr || strlen(word) != len) {
      printf("Runtime: pad file: ignored '%s'\n", shown(word, show));
      continue;
    }
    static const char *const STICKS[4] = {"lx=", "ly=", "rx=", "ry="};
    int stick = -1;
    for (int s = 0; s < 4; ++s)
      if (strncmp(word, STICKS[s], 3) == 0) stick = s;
    if (stick >= 0) {
      int value = 0;
      if (stick_value(word + 3, &value))
        state.injected_sticks[stick] = value;
      else
        printf("Runtime: pad file: ignored '%s'\n", shown(word, show));
    } else if (strcmp(word, "replay") == 0) {
      // Ignored while a replay is running. Once it has finished, changing the file with the word
      // still in it starts it again from the samples already in memory.
      if (!state.replay_running) {
        if (!state.replay_loaded) load_replay();
        state.replay_running = true;
        state.replay_finished_told = false;
        state.replay_start = now;
      }
    } else if (const uint32_t bits = pad_button_bits(word); bits != 0) {
      state.injected_buttons |= bits;
    } else {
      printf("Runtime: pad file: ignored '%s'\n", shown(word, show));
    }
  }
  printf("Runtime: pad file: buttons 0x%x sticks %d %d %d %d\n", state.injected_buttons,
         state.injected_sticks[0], state.injected_sticks[1], state.injected_sticks[2],
         state.injected_sticks[3]);
}

void apply_replay(pad_state &r, uint64_t now) {
  if (!state.replay_running) return;
  const uint64_t t = (now - state.replay_start) / 1000;
  // The last sample is held for 500 ms before live input returns: if it is at 2000 ms, the replay
  // ends at 2501. An empty replay ends at once.
  if (state.replay.empty() || t > static_cast<uint64_t>(state.replay.back().ms) + 500) {
    state.replay_running = false;
    if (!state.replay_finished_told) printf("Runtime: pad replay finished\n");
    state.replay_finished_told = true;
    return;
  }
  // Finds the first sample later than t, so the one before it is in force. With samples at 0, 100
  // and 250 and t = 120, that is the one at 100; among equal times the last wins.
  const auto after =
      std::upper_bound(state.replay.begin(), state.replay.end(), t,
                       [](uint64_t value, const replay_sample &s) { return value < s.ms; });
  // Before the first sample's time, live input passes through.
  if (after == state.replay.begin()) return;
  const replay_sample &s = *(after - 1);
  // Replaces the live buttons, sticks and triggers outright; touches and motion stay as sampled.
  r.buttons = s.buttons;
  memcpy(r.sticks, s.values, 4);
  memcpy(r.triggers, s.values + 4, 2);
}

// ---------------------------------------------------------------- sampling

float unit_scale() {
  if (!state.unit_read) {
    state.unit_read = true;
    const char *v = getenv("TOVI_PAD_ACCEL_UNITS");
    // 0.10197162 is 1 / 9.80665, which turns SDL's metres per second squared into multiples of
    // gravity; "ms2" leaves the values as they are.
    state.unit_scale = v != nullptr && strcmp(v, "ms2") == 0 ? 1.0f : 0.10197162f;
  }
  return state.unit_scale;
}

// Advances the orientation by one Euler step, q + dt / 2 * (q times the angular velocity). The
// first sample and gaps of more than a second add no rotation, since one velocity can't stand for
// so long a time. At 1 rad/s about z, 10 ms add 0.005 to the z part of the identity.
void integrate_orientation(pad_state &r, uint64_t now) {
  float *q = state.q;
  if (state.q_time != 0 && now > state.q_time && now - state.q_time <= 1000000) {
    const float dt = static_cast<float>(now - state.q_time) / 1e6f;
    const float wx = r.angular_velocity[0], wy = r.angular_velocity[1], wz = r.angular_velocity[2];
    // q (x) (wx, wy, wz, 0)
    const float dx = q[3] * wx + q[1] * wz - q[2] * wy;
    const float dy = q[3] * wy + q[2] * wx - q[0] * wz;
    const float dz = q[3] * wz + q[0] * wy - q[1] * wx;
    const float dw = -q[0] * wx - q[1] * wy - q[2] * wz;
    float n[4] = {q[0] + 0.5f * dt * dx, q[1] + 0.5f * dt * dy, q[2] + 0.5f * dt * dz,
                  q[3] + 0.5f * dt * dw};
    // Each step lengthens the quaternion a little, so it is scaled back to length 1.
    const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2] + n[3] * n[3]);
    if (len > 0)
      for (int i = 0; i < 4; ++i) q[i] = n[i] / len;
  }
  state.q_time = now;
  memcpy(r.orientation, q, sizeof r.orientation);
}

void sample(pad_state &r) {
  const uint64_t now = host_in_use.now_us();
  // Clears the padding as well, because the record is later copied to the game as raw bytes.
  memset(&r, 0, sizeof r);
  memset(r.sticks, 128, 4);
  r.orientation[3] = 1.0f;
  // The game is told that a pad is connected even when only the keyboard is there, and the count
  // below is at least 1 to match.
  r.connected = 1;
  r.timestamp = now;
  discover_gamepad(now);
  r.connected_count = static_cast<uint8_t>(state.gamepads_opened > 0 ? state.gamepads_opened : 1);
  const float scale = unit_scale();
  // What a pad lying still would read: gravity on y, which is 1.0 in the default units. It remains
  // if there is no working accelerometer.
  r.acceleration[1] = 9.80665f * scale;
  const bool motion = state.gamepad != nullptr && state.motion_on;
  if (motion && (state.sensors & 1)) {
    float a[3];
    if (SDL_GetGamepadSensorData(state.gamepad, SDL_SENSOR_ACCEL, a, 3))
      for (int i = 0; i < 3; ++i) r.acceleration[i] = a[i] * scale;
  }
  if (motion && (state.sensors & 2))
    SDL_GetGamepadSensorData(state.gamepad, SDL_SENSOR_GYRO, r.angular_velocity, 3);
  // Needs the angular velocity filled in just above, so it has to follow the gyroscope read.
  integrate_orientation(r, now);

  pad_sample_facts facts{};
  facts.now_us = now;
  facts.unit_scale = scale;
  facts.real_accelerometer = motion && (state.sensors & 1);
  facts.menu = host_in_use.menu_captures_input();
  int key_count = 0;
  const bool *keys = host_in_use.keyboard(&key_count);
  facts.keys = keys;
  facts.key_count = key_count;
  if (!facts.menu) {
    const bool f10 = key(keys, key_count, SDL_SCANCODE_F10);
    // Acts only on the change from up to down; a held F10 asks for one snapshot.
    if (f10 && !state.f10_down) {
      __atomic_store_n(&runtime_snapshot_request, 1u, __ATOMIC_RELEASE);
      printf("Runtime: F10: thread snapshot requested\n");
    }
    state.f10_down = f10;
    read_maps();
    sample_gamepad(r);
    facts.keyboard_touch_held = sample_keyboard(r, keys, key_count);
    facts.mouse_focus =
        host_in_use.relative_mouse(&facts.mouse_dx, &facts.mouse_dy, &facts.mouse_buttons);
    pad_mouse_step(r, facts);
  }
  // Asked a second time, so a menu that opened during the sampling above still clears this
  // record's buttons. Recording, injection and replay are skipped while it is open.
  if (host_in_use.menu_captures_input()) {
    state.release_pending = true;
    pad_touch_reset_click();
    r.buttons = 0;
    return;
  }
  const bool f9 = key(keys, key_count, SDL_SCANCODE_F9);
  if (f9 && !state.f9_down) toggle_recording(now);
  state.f9_down = f9;
  // Comes before injection and replay, so a recording holds only what the gamepad, keyboard and
  // mouse produced.
  if (state.record != nullptr) record_line(r, now);
  // Has to precede apply_replay, so that a "replay" word takes effect in this same sample, at time
  // 0.
  read_injection(now);
  apply_replay(r, now);
  // Injected input goes on after the replay, which overwrites the buttons, sticks and triggers, so
  // both can be used together.
  r.buttons |= state.injected_buttons;
  if (state.injected_buttons & PAD_L2) r.triggers[0] = 255;
  if (state.injected_buttons & PAD_R2) r.triggers[1] = 255;
  for (int i = 0; i < 4; ++i)
    if (state.injected_sticks[i] >= 0) r.sticks[i] = static_cast<uint8_t>(state.injected_sticks[i]);
  // The emulation steps come after injection and replay, so buttons from those sources can drive
  // them too.
  pad_pose_step(r, facts);
  pad_touch_step(r, facts);
  // Last of all, so it also covers buttons set by the steps above. The button that closed a menu
  // thus never reaches the game: buttons stay 0 until a sample finds all of them up.
  if (state.release_pending) {
    if (r.buttons == 0) state.release_pending = false;
    r.buttons = 0;
  }
}

// ---------------------------------------------------------------- calls

bool handle_ok(int32_t handle) { return handle == 1 && state.opened; }

int32_t pad_init() {
  std::lock_guard<std::mutex> lock(pad_mutex);
  state.initialized = true;
  return 0;
}

// There is one pad: user 1, index 0, type 0 or 2, and its handle is always 1. The checks run in a
// fixed order, so bad arguments are reported even when the pad is already open.
int32_t pad_open(int32_t user, int32_t type, int32_t index, const void *) {
  std::lock_guard<std::mutex> lock(pad_mutex);
  if (!state.initialized) return PAD_NOT_INITIALIZED;
  if (user != 1 || index != 0 || (type != 0 && type != 2)) return PAD_BAD_ARGUMENT;
  if (state.opened) return PAD_ALREADY_OPEN;
  state.opened = true;
  printf("Runtime: pad opened for user 1 (SDL gamepad or keyboard)\n");
  return 1;
}

// Only looks the handle up; a pad that has not been opened gives PAD_BAD_HANDLE.
int32_t pad_get_handle(int32_t user, int32_t type, int32_t index) {
  std::lock_guard<std::mutex> lock(pad_mutex);
  if (!state.initialized) return PAD_NOT_INITIALIZED;
  if (user != 1 || index != 0 || (type != 0 && type != 2)) return PAD_BAD_ARGUMENT;
  return state.opened ? 1 : PAD_BAD_HANDLE;
}

int32_t pad_close(int32_t handle) {
  std::lock_guard<std::mutex> lock(pad_mutex);
  if (!handle_ok(handle)) return PAD_BAD_HANDLE;
  // The SDL gamepad and all other state stay, so the pad can be opened again without another
  // pad_init.
  state.opened = false;
  return 0;
}

int32_t pad_read_state(int32_t handle, void *record) {
  std::lock_guard<std::mutex> lock(pad_mutex);
  if (!handle_ok(handle)) return PAD_BAD_HANDLE;
  if (record == nullptr) return PAD_BAD_ARGUMENT;
  pad_state r;
  sample(r);
  ++state.reads;
  // The record is built in a local and copied out in one go, so a bad guest address becomes an
  // error code.
  return guest_copy_out(record, &r, sizeof r) ? 0 : PAD_BAD_ARGUMENT;
}

int32_t pad_read(int32_t handle, void *records, int32_t count) {
  std::lock_guard<std::mutex> lock(pad_mutex);
  if (!handle_ok(handle)) return PAD_BAD_HANDLE;
  if (records == nullptr || count < 1 || count > 64) return PAD_BAD_ARGUMENT;
  pad_state r;
  sample(r);
  ++state.reads;
  // Delivers one fresh sample however many records were asked for, and returns that count, where
  // pad_read_state returns 0.
  return guest_copy_out(records, &r, sizeof r) ? 1 : PAD_BAD_ARGUMENT;
}

int32_t pad_information(int32_t handle, void *out) {
  std::lock_guard<std::mutex> lock(pad_mutex);
  if (!handle_ok(handle)) return PAD_BAD_HANDLE;
  if (out == nullptr) return PAD_BAD_ARGUMENT;
  // The game may ask before its first read, so the gamepad is looked for here to make the count
  // current.
  discover_gamepad(host_in_use.now_us());
  uint8_t info[28] = {};
  const float density = 44.86f;
  const uint16_t width = 1920, height = 943;
  memcpy(info, &density, 4);
  memcpy(info + 4, &width, 2);
  memcpy(info + 6, &height, 2);
  info[8] = 2;
  info[9] = 2;
  info[10] = 0;  // connection type
  info[11] = static_cast<uint8_t>(state.gamepads_opened > 0 ? state.gamepads_opened : 1);
  info[12] = 1;
  return guest_copy_out(out, info, sizeof info) ? 0 : PAD_BAD_ARGUMENT;
}

int32_t pad_set_light_bar(int32_t handle, const uint8_t *colour) {
  std::lock_guard<std::mutex> lock(pad_mutex);
  if (!handle_ok(handle)) return PAD_BAD_HANDLE;
  uint8_t rgb[4];
  if (colour == nullptr || !guest_copy_in(rgb, colour, 3)) return PAD_BAD_ARGUMENT;
  // Stored even if no gamepad is present, for discover_gamepad to apply later.
  memcpy(state.light, rgb, 3);
  state.light_set = true;
  apply_light_bar();
  return 0;
}

int32_t pad_reset_light_bar(int32_t handle) {
  std::lock_guard<std::mutex> lock(pad_mutex);
  if (!handle_ok(handle)) return PAD_BAD_HANDLE;
  state.light[0] = state.light[1] = 0;
  state.light[2] = 255;
  state.light_set = true;
  apply_light_bar();
  return 0;
}

// Serves two calls that have no effect here beyond checking the handle.
int32_t pad_light_bar_nothing(int32_t handle) {
  std::lock_guard<std::mutex> lock(pad_mutex);
  return handle_ok(handle) ? 0 : PAD_BAD_HANDLE;
}

int32_t pad_set_vibration(int32_t handle, const uint8_t *motors) {
  std::lock_guard<std::mutex> lock(pad_mutex);
  if (!handle_ok(handle)) return PAD_BAD_HANDLE;
  uint8_t m[2];
  if (motors == nullptr || !guest_copy_in(m, motors, 2)) return PAD_BAD_ARGUMENT;
  if (state.gamepad != nullptr)
    SDL_RumbleGamepad(state.gamepad, static_cast<uint16_t>(m[0] * 257),
                      static_cast<uint16_t>(m[1] * 257), 1000);
  return 0;
}

// Shared by three switches, with which as the index into WHAT and state.logged. A line is printed
// only when the value changes, and the initial -1 lets the first call through.
int32_t log_state_call(int32_t handle, bool on, int which) {
  static const char *const WHAT[3] = {"motion sensors", "tilt correction",
                                      "angular velocity deadband"};
  std::lock_guard<std::mutex> lock(pad_mutex);
  if (!handle_ok(handle)) return PAD_BAD_HANDLE;
  if (state.logged[which] != (on ? 1 : 0)) {
    state.logged[which] = on ? 1 : 0;
    printf("Runtime: pad: game set %s %s%s\n", WHAT[which], on ? "on" : "off",
           pad_pose_tilted() ? " (pad tilted)" : "");
  }
  // Only the motion switch changes the samples; the other two are just logged.
  if (which == 0) state.motion_on = on;
  return 0;
}

int32_t pad_motion(int32_t handle, bool on) { return log_state_call(handle, on, 0); }
int32_t pad_tilt(int32_t handle, bool on) { return log_state_call(handle, on, 1); }
int32_t pad_deadband(int32_t handle, bool on) { return log_state_call(handle, on, 2); }

int32_t pad_reset_orientation(int32_t handle) {
  std::lock_guard<std::mutex> lock(pad_mutex);
  if (!handle_ok(handle)) return PAD_BAD_HANDLE;
  ++state.resets;
  // Limits the log to the first 20 resets for games that call this often.
  if (state.resets <= 20)
    printf("Runtime: pad: game reset the orientation (%u)%s\n", state.resets,
           pad_pose_tilted() ? " with the pad tilted" : "");
  state.q[0] = state.q[1] = state.q[2] = 0;
  state.q[3] = 1;
  // Makes the next sample only note the time, so that no turn from before the reset is added to
  // the fresh orientation.
  state.q_time = 0;
  return 0;
}

const runtime_function pad_functions[] = {
    {"scePadInit", runtime_host(pad_init)},
    {"scePadOpen", runtime_host(pad_open)},
    {"scePadGetHandle", runtime_host(pad_get_handle)},
    {"scePadClose", runtime_host(pad_close)},
    {"scePadReadState", runtime_host(pad_read_state)},
    {"scePadRead", runtime_host(pad_read)},
    {"scePadGetControllerInformation", runtime_host(pad_information)},
    {"scePadSetLightBar", runtime_host(pad_set_light_bar)},
    {"scePadResetLightBar", runtime_host(pad_reset_light_bar)},
    {"scePadSetLightBarBlinking", runtime_host(pad_light_bar_nothing)},
    {"scePadSetLightBarBaseBrightness", runtime_host(pad_light_bar_nothing)},
    {"scePadSetVibration", runtime_host(pad_set_vibration)},
    {"scePadSetMotionSensorState", runtime_host(pad_motion)},
    {"scePadSetTiltCorrectionState", runtime_host(pad_tilt)},
    {"scePadSetAngularVelocityDeadbandState", runtime_host(pad_deadband)},
    {"scePadResetOrientation", runtime_host(pad_reset_orientation)},
};

// Names what is printed on a button, which differs between gamepads for the same position: south
// may be "a", "b" or "cross".
const char *label(SDL_GamepadButtonLabel l) {
  switch (l) {
    case SDL_GAMEPAD_BUTTON_LABEL_A:
      return "a";
    case SDL_GAMEPAD_BUTTON_LABEL_B:
      return "b";
    case SDL_GAMEPAD_BUTTON_LABEL_X:
      return "x";
    case SDL_GAMEPAD_BUTTON_LABEL_Y:
      return "y";
    case SDL_GAMEPAD_BUTTON_LABEL_CROSS:
      return "cross";
    case SDL_GAMEPAD_BUTTON_LABEL_CIRCLE:
      return "circle";
    case SDL_GAMEPAD_BUTTON_LABEL_SQUARE:
      return "square";
    case SDL_GAMEPAD_BUTTON_LABEL_TRIANGLE:
      return "triangle";
    default:
      return "unknown";
  }
}

}  // namespace

void pad_set_host(const pad_host *host) {
  std::lock_guard<std::mutex> lock(pad_mutex);
  // The table is copied, so the caller's struct may go away, but its functions must stay callable.
  // Null brings SDL back.
  host_in_use = host != nullptr ? *host : SDL_HOST;
}

void pad_reset_for_test(void) {
  std::lock_guard<std::mutex> lock(pad_mutex);
  // Both halves are reset under one lock, so no read can see fresh pad state with old emulation
  // state.
  reset_state();
  pad_emulation_reset();
}

extern "C" {

void *runtime_pad_resolve(const char *name) {
  return runtime_lookup(pad_functions, sizeof pad_functions / sizeof pad_functions[0], name);
}

void runtime_pad_report(void) {
  std::lock_guard<std::mutex> lock(pad_mutex);
  const char *name = state.gamepad != nullptr ? SDL_GetGamepadName(state.gamepad) : nullptr;
  printf("Runtime: pad reads=%zu, gamepad=%s\n", state.reads,
         state.gamepad != nullptr ? (name != nullptr ? name : "?") : "none");
}

// Stands apart from the game's pad: it opens its own gamepad and touches neither state nor the
// mutex. Returns 1 if a gamepad was found and 0 otherwise.
int runtime_pad_describe(void) {
  if (!SDL_InitSubSystem(SDL_INIT_GAMEPAD)) {
    printf("Gamepad: none\n");
    return 0;
  }
  SDL_Gamepad *gp = nullptr;
  // A gamepad may take a moment to appear after SDL starts, so up to 30 tries are made 10 ms
  // apart, about 290 ms of waiting in all.
  for (int attempt = 0; attempt < 30 && gp == nullptr; ++attempt) {
    if (attempt > 0) SDL_Delay(10);
    SDL_PumpEvents();
    SDL_UpdateGamepads();
    int count = 0;
    SDL_JoystickID *ids = SDL_GetGamepads(&count);
    if (count > 0) gp = SDL_OpenGamepad(ids[0]);
    SDL_free(ids);
  }
  if (gp == nullptr) {
    printf("Gamepad: none\n");
    SDL_QuitSubSystem(SDL_INIT_GAMEPAD);
    return 0;
  }
  const char *type = SDL_GetGamepadStringForType(SDL_GetGamepadType(gp));
  const char *name = SDL_GetGamepadName(gp);
  printf("Gamepad: type=%s south=%s east=%s west=%s north=%s name=%s\n",
         type != nullptr && *type != '\0' ? type : "unknown",
         label(SDL_GetGamepadButtonLabel(gp, SDL_GAMEPAD_BUTTON_SOUTH)),
         label(SDL_GetGamepadButtonLabel(gp, SDL_GAMEPAD_BUTTON_EAST)),
         label(SDL_GetGamepadButtonLabel(gp, SDL_GAMEPAD_BUTTON_WEST)),
         label(SDL_GetGamepadButtonLabel(gp, SDL_GAMEPAD_BUTTON_NORTH)),
         name != nullptr ? name : "unknown");
  // The gamepad is closed before the subsystem it belongs to is released; the quit balances the
  // SDL_InitSubSystem above.
  SDL_CloseGamepad(gp);
  SDL_QuitSubSystem(SDL_INIT_GAMEPAD);
  return 1;
}

}  // extern "C"
