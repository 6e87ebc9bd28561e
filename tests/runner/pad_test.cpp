// Pad input through the game's imports. The gamepad is an SDL3 virtual
// joystick that this test attaches and drives; the clock, the keyboard, the
// mouse and the menu are put in place by the test (pad_set_host), so the
// touchpad and pose state machines run on exact times. Recording, replay
// and injection files are written to scratch paths, damaged ones included.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "family_call.h"
#include "interface/runtime_api.h"
#include "runner/pad.h"
#include "support/subprocess.h"
#include "tests/support/event_bound.h"

namespace {

using init_fn = int32_t();
using open_fn = int32_t(int32_t, int32_t, int32_t, const void *);
using handle_fn = int32_t(int32_t, int32_t, int32_t);
using close_fn = int32_t(int32_t);
using read_state_fn = int32_t(int32_t, void *);
using read_fn = int32_t(int32_t, void *, int32_t);
using info_fn = int32_t(int32_t, void *);
using light_fn = int32_t(int32_t, const uint8_t *);
using switch_fn = int32_t(int32_t, bool);

// Each member looks up its import by name when a calls object is built, so the tests go through
// the same entry points as a game. Light bar and vibration share one signature, a handle and a
// byte pointer.
struct calls {
  init_fn *init = bound<init_fn>("scePadInit");
  open_fn *open = bound<open_fn>("scePadOpen");
  handle_fn *get_handle = bound<handle_fn>("scePadGetHandle");
  close_fn *close = bound<close_fn>("scePadClose");
  read_state_fn *read_state = bound<read_state_fn>("scePadReadState");
  read_fn *read = bound<read_fn>("scePadRead");
  info_fn *info = bound<info_fn>("scePadGetControllerInformation");
  light_fn *light = bound<light_fn>("scePadSetLightBar");
  light_fn *vibration = bound<light_fn>("scePadSetVibration");
  switch_fn *motion = bound<switch_fn>("scePadSetMotionSensorState");
  close_fn *reset_orientation = bound<close_fn>("scePadResetOrientation");
};

// The function-local static binds the imports on the first call and keeps them. They are plain
// function pointers, so pad_reset_for_test between tests does not call for a new lookup.
const calls &Pad() {
  static const calls c;
  return c;
}

// The test's clock, keyboard, mouse and menu.
uint64_t now_us = 1000000;
// Indexed by SDL scancode and handed out by Keyboard without a copy, so a change made here is what
// the next read sees.
bool keys[SDL_SCANCODE_COUNT];
bool menu = false;
bool mouse_focus = false;
// Motion still to be delivered: a test sets it before a read, and the Mouse call made in that read
// consumes it.
float mouse_dx, mouse_dy;
uint32_t mouse_buttons;

uint64_t Now() { return now_us; }
const bool *Keyboard(int *count) {
  *count = SDL_SCANCODE_COUNT;
  return keys;
}
// Motion is relative, so it is cleared once reported; otherwise a single push would count again in
// every later read. Buttons are a level and stay as set. The result says whether the mouse belongs
// to the window.
bool Mouse(float *dx, float *dy, uint32_t *buttons) {
  *dx = mouse_dx;
  *dy = mouse_dy;
  *buttons = mouse_buttons;
  mouse_dx = mouse_dy = 0;
  return mouse_focus;
}
bool Menu() { return menu; }
// The initialisers are positional, so their order has to follow pad_host. It lives at namespace
// scope because pad_set_host is given its address and the hooks are used long after SetUp has
// returned.
constexpr pad_host TEST_HOST = {Now, Keyboard, Mouse, Menu};

// A file that cannot be opened yields an empty string, which fails the comparison in the caller.
// Binary mode keeps the bytes exactly as written.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PadTest : public ::testing::Test {
 protected:
  // The variables go first, so that neither the shell nor an earlier test can steer this one.
  // Tests set their own after SetUp has run, which works because maps and file names take effect
  // at the first read and not at init or open.
  void SetUp() override {
    for (const char *v : {"TOVI_PAD_MAP", "TOVI_KEY_MAP", "TOVI_PAD_RECORD", "TOVI_PAD_REPLAY",
                          "TOVI_PAD_FILE", "TOVI_PAD_EMULATION"})
      unsetenv(v);
    // The reset takes the pad back to its uninitialised state but leaves the host hooks in place:
    // later tests reset in mid-test and go on driving the same clock and keys.
    pad_reset_for_test();
    pad_set_host(&TEST_HOST);
    memset(keys, 0, sizeof keys);
    menu = mouse_focus = false;
    now_us = 1000000;
    Pad().init();
    // An assertion that ends the test, because Read uses handle 1 without looking at what open
    // returned.
    ASSERT_EQ(Pad().open(1, 0, 0, nullptr), 1);
  }
  void TearDown() override { pad_set_host(nullptr); }

  // The record is filled with 0xcd first, so a field that the read leaves alone shows up as 205
  // and cannot pass for a zero.
  pad_state Read() {
    pad_state r;
    memset(&r, 0xcd, sizeof r);
    EXPECT_EQ(Pad().read_state(1, &r), 0);
    return r;
  }
  // Reads at the given time (milliseconds after the test's start).
  pad_state At(uint64_t ms) {
    // The offset of 1000000 matches the clock that SetUp sets, so At(0) does not move time and
    // At(20) puts the clock at 1020000 microseconds.
    now_us = 1000000 + ms * 1000;
    return Read();
  }
};

TEST(PadList, ServesItsList) { ExpectFamilyServesItsList("pad", runtime_pad_resolve, false); }

// A plain TEST without the fixture, since SetUp would already have called init and open. The
// checks walk through the states in order: uninitialised, initialised but closed, open, and closed
// again.
TEST(PadCalls, OpenReadAndErrors) {
  pad_reset_for_test();
  pad_set_host(&TEST_HOST);
  const calls &p = Pad();
  // The arguments are valid here, so the missing init is the only thing that can be refused.
  EXPECT_EQ(p.open(1, 0, 0, nullptr), PAD_NOT_INITIALIZED);
  EXPECT_EQ(p.get_handle(1, 0, 0), PAD_NOT_INITIALIZED);
  EXPECT_EQ(p.init(), 0);
  const struct {
    // Each row differs from the valid triple 1, 0, 0 in one place, so a failure points at the
    // argument that was let through.
    int32_t user, type, index, expected;
  } bad[] = {{2, 0, 0, PAD_BAD_ARGUMENT}, {1, 1, 0, PAD_BAD_ARGUMENT}, {1, 0, 1, PAD_BAD_ARGUMENT}};
  // Nothing is open yet, still get_handle answers with the argument error: arguments are judged
  // before the open state.
  for (const auto &b : bad) {
    EXPECT_EQ(p.open(b.user, b.type, b.index, nullptr), b.expected);
    EXPECT_EQ(p.get_handle(b.user, b.type, b.index), b.expected);
  }
  // With good arguments the same call now reports that there is no handle, which also shows that
  // the refused opens above opened nothing.
  EXPECT_EQ(p.get_handle(1, 0, 0), PAD_BAD_HANDLE);
  pad_state r;
  EXPECT_EQ(p.read_state(1, &r), PAD_BAD_HANDLE);
  // Type 2 is accepted like type 0 and leads to the same handle. The next line opens type 0 and is
  // told the pad is already open, so the two types share one pad.
  EXPECT_EQ(p.open(1, 2, 0, nullptr), 1);
  EXPECT_EQ(p.open(1, 0, 0, nullptr), PAD_ALREADY_OPEN);
  EXPECT_EQ(p.get_handle(1, 2, 0), 1);  // still open
  EXPECT_EQ(p.read_state(2, &r), PAD_BAD_HANDLE);
  EXPECT_EQ(p.read_state(1, nullptr), PAD_BAD_ARGUMENT);

  pad_state records[3];
  memset(records, 0xcd, sizeof records);
  // The count is checked as well as the pointer: 65 and 0 are refused although the buffer is good,
  // and a null buffer is refused although the count is good.
  EXPECT_EQ(p.read(1, records, 65), PAD_BAD_ARGUMENT);
  EXPECT_EQ(p.read(1, records, 0), PAD_BAD_ARGUMENT);
  EXPECT_EQ(p.read(1, nullptr, 1), PAD_BAD_ARGUMENT);
  // The result is the number of records written, not the number asked for: one current state, even
  // with room for three.
  EXPECT_EQ(p.read(1, records, 3), 1);
  EXPECT_EQ(records[0].connected, 1);
  EXPECT_EQ(records[1].connected, 0xcd);  // only the first record is filled

  // The record at rest, byte for byte where the values are exact.
  now_us = 7000000;
  // The new time makes the timestamp check below meaningful: the record carries the host clock's
  // microseconds unchanged.
  EXPECT_EQ(p.read_state(1, &r), 0);
  EXPECT_EQ(r.buttons, 0u);
  // Eight bytes from the start of sticks: four axes centred at 0x80 = 128, then four zero bytes.
  // This also pins the layout, because the comparison runs on past the four stick values.
  EXPECT_EQ(memcmp(r.sticks, "\x80\x80\x80\x80\0\0\0\0", 8), 0);
  EXPECT_EQ(r.orientation[3], 1.0f);
  EXPECT_NEAR(r.acceleration[1], 1.0f, 1e-6);  // 1 g in units of g
  EXPECT_EQ(r.touch_count, 0);
  EXPECT_EQ(r.connected, 1);
  EXPECT_EQ(r.timestamp, 7000000u);
  EXPECT_EQ(r.connected_count, 1);
  const uint8_t zeros[16] = {};
  EXPECT_EQ(memcmp(r.extension, zeros, 16), 0);
  EXPECT_EQ(memcmp(r.reserved1, zeros, 15), 0);

  // Filled with 0xcd for the same reason as the records; the check of byte 27 shows that the call
  // writes up to the end of the block.
  uint8_t info[28];
  memset(info, 0xcd, sizeof info);
  EXPECT_EQ(p.info(1, info), 0);
  float density;
  uint16_t size[2];
  // The fields are copied out because a byte array need not be aligned for a float. The density is
  // at offset 0 and the two touchpad sizes are at offsets 4 and 6.
  memcpy(&density, info, 4);
  memcpy(size, info + 4, 4);
  EXPECT_EQ(density, 44.86f);
  // The sizes agree with the touch coordinates in the gamepad test, where the last column is 1919
  // and the last row 942.
  EXPECT_EQ(size[0], 1920);
  EXPECT_EQ(size[1], 943);
  EXPECT_EQ(info[8], 2);
  EXPECT_EQ(info[9], 2);
  EXPECT_EQ(info[10], 0);
  EXPECT_EQ(info[11], 1);
  EXPECT_EQ(info[12], 1);
  EXPECT_EQ(info[27], 0);
  EXPECT_EQ(p.info(1, nullptr), PAD_BAD_ARGUMENT);
  const uint8_t colour[3] = {1, 2, 3};
  EXPECT_EQ(p.light(1, colour), 0);
  EXPECT_EQ(p.light(1, nullptr), PAD_BAD_ARGUMENT);
  EXPECT_EQ(p.vibration(1, colour), 0);
  EXPECT_EQ(p.close(1), 0);
  // The first close ended the handle, so a second one is an error and not a silent success.
  EXPECT_EQ(p.close(1), PAD_BAD_HANDLE);
  // There is no TearDown in a plain TEST, so the hooks have to be taken out by hand.
  pad_set_host(nullptr);
}

// ------------------------------------------------------------ the gamepad

struct virtual_pad {
  // SDL never gives 0 to a joystick, so 0 stands for "not attached" here and for failure in
  // Attach.
  SDL_JoystickID id = 0;
  SDL_Joystick *joystick = nullptr;

  // Returns false as soon as SDL refuses a step, and the callers then skip their test, since a
  // build or system without virtual joysticks says nothing about the pad code.
  bool Attach() {
    if (!SDL_InitSubSystem(SDL_INIT_GAMEPAD)) return false;
    SDL_VirtualJoystickTouchpadDesc touchpad{};
    touchpad.nfingers = 2;
    SDL_VirtualJoystickDesc desc;
    // This clears the whole structure and stores its size as the version SDL checks, so it has to
    // come before the fields are filled in.
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    // With every standard axis and button present, Axis and Button can pass SDL's gamepad enum
    // values straight on as joystick indexes.
    desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
    desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
    desc.ntouchpads = 1;
    desc.touchpads = &touchpad;
    desc.name = "Tovi virtual pad";
    id = SDL_AttachVirtualJoystick(&desc);
    if (id == 0) return false;
    // The virtual setters work on an open joystick, not on its id, so the handle is kept for the
    // whole test.
    joystick = SDL_OpenJoystick(id);
    return joystick != nullptr;
  }
  // Triggers take the gamepad's reading (0..32767): SDL reads a virtual
  // joystick's trigger axis from its whole range.
  void Axis(SDL_GamepadAxis axis, int16_t value) {
    // Stretches 0..32767 over the signed range: 3968 becomes 2 * 3968 - 32767 = -24831, and 32767
    // stays 32767. Zero is handled apart, as the formula would give -32767, one step above the
    // released position. Trigger values must not be negative: -1 would give -32769, which does not
    // fit in 16 bits.
    const bool trigger =
        axis == SDL_GAMEPAD_AXIS_LEFT_TRIGGER || axis == SDL_GAMEPAD_AXIS_RIGHT_TRIGGER;
    SDL_SetJoystickVirtualAxis(
        joystick, axis,
        trigger ? static_cast<int16_t>(value == 0 ? -32768 : 2 * value - 32767) : value);
  }
  // SDL applies the new value at its next joystick update, so tests set the buttons first and then
  // read.
  void Button(SDL_GamepadButton button, bool down) {
    SDL_SetJoystickVirtualButton(joystick, button, down);
  }
};

class PadGamepad : public PadTest {
 protected:
  virtual_pad pad;
  // The gamepad is attached before the pad is opened. The skip returns from SetUp, so without a
  // virtual joystick neither the rest of the setup nor the test body runs.
  void SetUp() override {
    if (!pad.Attach()) GTEST_SKIP() << "SDL has no virtual joystick here: " << SDL_GetError();
    PadTest::SetUp();
  }
};

TEST_F(PadGamepad, SticksTriggersButtonsAndTouchpadFillTheRecord) {
  struct row {
    const char *what;
    std::vector<std::pair<SDL_GamepadAxis, int16_t>> axes;
    std::vector<SDL_GamepadButton> buttons;
    uint32_t expected_buttons;
    // In the order left x, left y, right x, right y, with 0 for left or up and 255 for right or
    // down.
    uint8_t sticks[4];
    uint8_t triggers[2];
  };
  // Half way gives 188 and not about 192 because travel counts from the edge of the dead zone:
  // (16384 - 1638) / (32767 - 1638) * 127 is about 60, added to 128. A trigger's byte is its
  // reading divided by 128, rounded down: 3968 gives 31 and sets the button, 3967 gives 30 and
  // does not.
  const row rows[] = {
      {"rest", {}, {}, 0, {128, 128, 128, 128}, {0, 0}},
      {"inside the dead zone",
       {{SDL_GAMEPAD_AXIS_LEFTX, 1000}, {SDL_GAMEPAD_AXIS_RIGHTY, -1638}},
       {},
       0,
       {128, 128, 128, 128},
       {0, 0}},
      {"fully pushed and pulled",
       {{SDL_GAMEPAD_AXIS_LEFTX, 32767},
        {SDL_GAMEPAD_AXIS_LEFTY, -32768},
        {SDL_GAMEPAD_AXIS_RIGHTX, -32767},
        {SDL_GAMEPAD_AXIS_RIGHTY, 32767}},
       {},
       0,
       {255, 0, 0, 255},
       {0, 0}},
      {"half way", {{SDL_GAMEPAD_AXIS_LEFTX, 16384}}, {}, 0, {188, 128, 128, 128}, {0, 0}},
      {"triggers at their thresholds",
       {{SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 3968}, {SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 3967}},
       {},
       PAD_L2,
       {128, 128, 128, 128},
       {31, 30}},
      {"R2 past its threshold",
       {{SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 3968}},
       {},
       PAD_R2,
       {128, 128, 128, 128},
       {0, 31}},
      {"face buttons, shoulders, options",
       {},
       {SDL_GAMEPAD_BUTTON_SOUTH, SDL_GAMEPAD_BUTTON_EAST, SDL_GAMEPAD_BUTTON_WEST,
        SDL_GAMEPAD_BUTTON_NORTH, SDL_GAMEPAD_BUTTON_LEFT_SHOULDER,
        SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, SDL_GAMEPAD_BUTTON_START},
       PAD_CROSS | PAD_CIRCLE | PAD_SQUARE | PAD_TRIANGLE | PAD_L1 | PAD_R1 | PAD_OPTIONS,
       {128, 128, 128, 128},
       {0, 0}},
      {"d-pad",
       {},
       {SDL_GAMEPAD_BUTTON_DPAD_UP, SDL_GAMEPAD_BUTTON_DPAD_LEFT},
       PAD_UP | PAD_LEFT,
       {128, 128, 128, 128},
       {0, 0}},
  };
  uint64_t ms = 0;
  for (const row &r : rows) {
    // A virtual joystick keeps the last value it was given, so everything goes back to rest before
    // the row is applied; otherwise one row's input would leak into the next.
    for (int a = 0; a < SDL_GAMEPAD_AXIS_COUNT; ++a) pad.Axis(static_cast<SDL_GamepadAxis>(a), 0);
    for (int b = 0; b < SDL_GAMEPAD_BUTTON_COUNT; ++b)
      pad.Button(static_cast<SDL_GamepadButton>(b), false);
    for (const auto &[axis, value] : r.axes) pad.Axis(axis, value);
    for (SDL_GamepadButton b : r.buttons) pad.Button(b, true);
    ms += 1000;  // the touchpad emulation forgets every click in between
    const pad_state s = At(ms);
    EXPECT_EQ(s.buttons, r.expected_buttons) << r.what;
    EXPECT_EQ(memcmp(s.sticks, r.sticks, 4), 0)
        << r.what << ": " << int(s.sticks[0]) << " " << int(s.sticks[1]) << " " << int(s.sticks[2])
        << " " << int(s.sticks[3]);
    EXPECT_EQ(memcmp(s.triggers, r.triggers, 2), 0)
        << r.what << ": " << int(s.triggers[0]) << " " << int(s.triggers[1]);
    EXPECT_EQ(s.connected_count, 1) << r.what;
  }
  // Two fingers on the real touchpad.
  for (int b = 0; b < SDL_GAMEPAD_BUTTON_COUNT; ++b)
    pad.Button(static_cast<SDL_GamepadButton>(b), false);
  // Both products end in one half, 959.5 and 235.5, and are rounded up.
  SDL_SetJoystickVirtualTouchpad(pad.joystick, 0, 0, true, 0.5f, 0.25f, 1.0f);
  // An x of 1.2 lies beyond the right edge and has to end at the last column, not outside the
  // touchpad.
  SDL_SetJoystickVirtualTouchpad(pad.joystick, 0, 1, true, 1.2f, 1.0f, 1.0f);
  const pad_state s = At(ms + 1000);
  ASSERT_EQ(s.touch_count, 2);
  EXPECT_EQ(s.touch[0].x, 960);  // round(0.5 x 1919)
  EXPECT_EQ(s.touch[0].y, 236);  // round(0.25 x 942)
  EXPECT_EQ(s.touch[0].id, 0);
  EXPECT_EQ(s.touch[1].x, 1919);
  EXPECT_EQ(s.touch[1].y, 942);
  EXPECT_EQ(s.touch[1].id, 1);
}

TEST_F(PadGamepad, PadMapRemapsAndReportsWhatItIgnores) {
  // The left side names the pad button, the right side SDL's name for the gamepad button. Blanks
  // around names are dropped and the empty pair between the two commas is passed over in silence.
  // Of the rest, foo is no pad button and square has no equals sign, which leaves the two pairs
  // that the summary counts.
  setenv("TOVI_PAD_MAP", " cross = b , foo=a, square,,r2=x", 1);
  // The capture starts before the first read, because that read is what parses the map and reports
  // the gamepad.
  testing::internal::CaptureStdout();
  pad.Button(SDL_GAMEPAD_BUTTON_EAST, true);
  const pad_state s = At(0);
  const std::string out = testing::internal::GetCapturedStdout();
  // SDL names the east button "b": it now gives CROSS (and still CIRCLE).
  EXPECT_EQ(s.buttons, static_cast<uint32_t>(PAD_CROSS | PAD_CIRCLE));
  EXPECT_NE(out.find("Runtime: pad map: ignored 'foo=a'\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Runtime: pad map: ignored 'square' (expected button=name)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Runtime: pad map: 2 gamepad and 0 keyboard buttons remapped\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Runtime: gamepad connected: Tovi virtual pad\n"), std::string::npos) << out;
  pad.Button(SDL_GAMEPAD_BUTTON_EAST, false);
  pad.Button(SDL_GAMEPAD_BUTTON_SOUTH, true);  // no longer CROSS
  EXPECT_EQ(At(1000).buttons, 0u);
  pad.Button(SDL_GAMEPAD_BUTTON_SOUTH, false);
  pad.Button(SDL_GAMEPAD_BUTTON_WEST, true);  // "x": R2 from the map, analog 255
  const pad_state r2 = At(2000);
  // A remapped target loses its old source, but a source keeps its other targets: west still gives
  // SQUARE while it now gives R2 too. A button has no pull to measure, so the analog value goes
  // straight to 255.
  EXPECT_EQ(r2.buttons, static_cast<uint32_t>(PAD_SQUARE | PAD_R2));
  EXPECT_EQ(r2.triggers[1], 255);
}

TEST(PadDescribe, NamesTheVirtualGamepad) {
  virtual_pad pad;
  if (!pad.Attach()) GTEST_SKIP() << "SDL has no virtual joystick here: " << SDL_GetError();
  testing::internal::CaptureStdout();
  EXPECT_EQ(runtime_pad_describe(), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  // A search from the end limited to position 0 is a starts-with test. The type's value is left
  // open, and the rest of the line is matched separately.
  EXPECT_EQ(out.rfind("Gamepad: type=", 0), 0u) << out;
  EXPECT_NE(out.find(" south=a east=b west=x north=y name=Tovi virtual pad\n"), std::string::npos)
      << out;
}

// ------------------------------------------------------------ the keyboard

TEST_F(PadTest, KeyboardMapAndStickKeys) {
  // The right side is an SDL key name. Two pairs are usable; bogus is no pad button and NoSuchKey
  // no key, and each bad pair is reported without spoiling the others.
  setenv("TOVI_KEY_MAP", "cross=Return,l2=K,bogus=Space,r1=NoSuchKey", 1);
  testing::internal::CaptureStdout();
  keys[SDL_SCANCODE_RETURN] = true;  // OPTIONS still, and now CROSS
  keys[SDL_SCANCODE_SPACE] = true;   // no longer CROSS: a new pair replaces its target's
  const pad_state s = At(0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.buttons, static_cast<uint32_t>(PAD_CROSS | PAD_OPTIONS)) << std::hex << s.buttons;
  EXPECT_NE(out.find("Runtime: pad map: ignored 'bogus=Space'\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Runtime: pad map: ignored 'r1=NoSuchKey'\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Runtime: pad map: 0 gamepad and 2 keyboard buttons remapped\n"),
            std::string::npos)
      << out;
  memset(keys, 0, sizeof keys);

  struct row {
    std::vector<SDL_Scancode> down;
    uint32_t buttons;
    uint8_t sticks[4];
    uint8_t triggers[2];
  };
  // Stick keys work independently of the map, so K moves the stick although it is now L2 as well.
  // Opposite keys cancel to 127, not to the resting 128, which fits the middle of 0 and 255
  // rounded down.
  const row rows[] = {
      {{SDL_SCANCODE_K}, PAD_L2, {128, 128, 128, 255}, {255, 0}},  // K: L2 and right y
      {{SDL_SCANCODE_3}, PAD_R2, {128, 128, 128, 128}, {0, 255}},
      {{SDL_SCANCODE_A}, 0, {0, 128, 128, 128}, {0, 0}},
      {{SDL_SCANCODE_A, SDL_SCANCODE_D}, 0, {127, 128, 128, 128}, {0, 0}},
      {{SDL_SCANCODE_W, SDL_SCANCODE_L, SDL_SCANCODE_I}, 0, {128, 0, 255, 0}, {0, 0}},
      {{SDL_SCANCODE_UP, SDL_SCANCODE_KP_4}, PAD_UP | PAD_SQUARE, {128, 128, 128, 128}, {0, 0}},
  };
  uint64_t ms = 0;
  for (const row &r : rows) {
    // The table holds only the keys that are down, so those of the row before have to be let go
    // first.
    memset(keys, 0, sizeof keys);
    for (SDL_Scancode k : r.down) keys[k] = true;
    ms += 1000;
    const pad_state p = At(ms);
    EXPECT_EQ(p.buttons, r.buttons) << SDL_GetScancodeName(r.down[0]);
    EXPECT_EQ(memcmp(p.sticks, r.sticks, 4), 0) << SDL_GetScancodeName(r.down[0]);
    EXPECT_EQ(memcmp(p.triggers, r.triggers, 2), 0) << SDL_GetScancodeName(r.down[0]);
  }
}

// A map too long for its copy is refused whole, not cut inside a pair.
TEST_F(PadTest, AKeyMapLongerThan1023CharactersIsRefused) {
  // Each repeated pair has 13 characters, so the loop stops after 79 of them at 1027, and the last
  // pair brings the map to 1031, past the limit of 1023.
  std::string map;
  while (map.size() < 1020) map += "cross=Return,";
  map += "l2=K";  // would be cut in two
  setenv("TOVI_KEY_MAP", map.c_str(), 1);
  testing::internal::CaptureStdout();
  keys[SDL_SCANCODE_RETURN] = true;
  keys[SDL_SCANCODE_K] = true;
  const pad_state s = At(0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Runtime: TOVI_KEY_MAP is longer than 1023 characters; ignored\n"),
            std::string::npos)
      << out;
  // Not one pair may be applied, not even those that lie wholly within the limit, so the summary
  // line must be absent as well.
  EXPECT_EQ(out.find("remapped"), std::string::npos) << out;
  // The default map: Return is OPTIONS only, K no button.
  EXPECT_EQ(s.buttons, static_cast<uint32_t>(PAD_OPTIONS)) << std::hex << s.buttons;
}

// Without the wait, the press that picks something in the menu would also act in the game once the
// menu closes. The release has to be seen by a read, which is why there is one with the key up
// before the key is pressed again.
TEST_F(PadTest, TheMenuTakesTheInputAndButtonsWaitForARelease) {
  keys[SDL_SCANCODE_SPACE] = true;
  EXPECT_EQ(At(0).buttons, static_cast<uint32_t>(PAD_CROSS));
  menu = true;
  EXPECT_EQ(At(10).buttons, 0u);
  menu = false;
  EXPECT_EQ(At(20).buttons, 0u);  // still held since the menu: not passed on
  keys[SDL_SCANCODE_SPACE] = false;
  EXPECT_EQ(At(30).buttons, 0u);
  keys[SDL_SCANCODE_SPACE] = true;
  EXPECT_EQ(At(40).buttons, static_cast<uint32_t>(PAD_CROSS));
}

// ------------------------------------------------------------ files

TEST_F(PadTest, RecordingThenReplayThroughTheInjectionFile) {
  // Recording and replay are given the same path, so the test plays back exactly what it wrote.
  const std::string record = testing_support::ScratchPath("pad-record.txt");
  const std::string inject = testing_support::ScratchPath("pad-inject.txt");
  setenv("TOVI_PAD_RECORD", record.c_str(), 1);
  setenv("TOVI_PAD_REPLAY", record.c_str(), 1);
  setenv("TOVI_PAD_FILE", inject.c_str(), 1);
  testing::internal::CaptureStdout();
  // F9 acts on the press and not while held, so it has to be released and seen up before the
  // second press at 500 ms can stop the recording.
  keys[SDL_SCANCODE_F9] = true;
  At(0);  // starts recording: the first line at 0 ms
  keys[SDL_SCANCODE_F9] = false;
  At(5);  // unchanged: no line
  keys[SDL_SCANCODE_SPACE] = true;
  At(100);
  keys[SDL_SCANCODE_D] = true;
  At(250);
  At(260);
  keys[SDL_SCANCODE_SPACE] = keys[SDL_SCANCODE_D] = false;
  At(400);
  keys[SDL_SCANCODE_F9] = true;
  At(500);  // stops
  keys[SDL_SCANCODE_F9] = false;
  // Each line holds the milliseconds since the start, the buttons in decimal (16384 is 0x4000,
  // CROSS), four sticks and two triggers. A line is written only when the input changes, so the
  // reads at 5 and 260 ms leave no trace.
  EXPECT_EQ(Slurp(record),
            "0 0 128 128 128 128 0 0\n"
            "100 16384 128 128 128 128 0 0\n"
            "250 16384 255 128 128 128 0 0\n"
            "400 0 128 128 128 128 0 0\n");

  // "replay" in the injection file plays it back on the clock.
  std::ofstream(inject) << "replay\n";
  // The read that finds the word sets the replay's zero, so recorded time 100 falls due at 1100
  // and not at 1099. Each sample holds until the next one is due.
  const pad_state before = At(1000);  // t = 0: first line
  EXPECT_EQ(before.buttons, 0u);
  EXPECT_EQ(At(1099).buttons, 0u);
  EXPECT_EQ(At(1100).buttons, static_cast<uint32_t>(PAD_CROSS));
  const pad_state pushed = At(1250);
  EXPECT_EQ(pushed.buttons, static_cast<uint32_t>(PAD_CROSS));
  EXPECT_EQ(pushed.sticks[0], 255);
  // W would push the left stick's y to 0, so the 128 seen below can only come from the replay.
  keys[SDL_SCANCODE_W] = true;  // live input is replaced while the replay runs
  EXPECT_EQ(At(1399).sticks[1], 128);
  // The last line belongs to 400 ms, which is 1400 on this clock. The replay holds it for 500 ms
  // more, 1900 included, and hands back to the keyboard at 1901. The unchanged injection file does
  // not start it again.
  EXPECT_EQ(At(1900).sticks[1], 128);  // 500 ms after the last line: still replaying
  EXPECT_EQ(At(1901).sticks[1], 0);    // finished: live input again
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Runtime: pad recording started (" + record + ", F9 stops)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Runtime: pad recording stopped (" + record + ")\n"), std::string::npos);
  EXPECT_NE(out.find("Runtime: pad replay of 4 samples from " + record + "\n"), std::string::npos)
      << out;
  // A stick shown as -1 is one that the file does not set, so a file holding only the word replay
  // reports no buttons and four times -1.
  EXPECT_NE(out.find("Runtime: pad file: buttons 0x0 sticks -1 -1 -1 -1\n"), std::string::npos);
  EXPECT_NE(out.find("Runtime: pad replay finished\n"), std::string::npos) << out;
  unlink(record.c_str());
  unlink(inject.c_str());
}

TEST_F(PadTest, InjectedButtonsAndSticks) {
  const std::string inject = testing_support::ScratchPath("pad-inject.txt");
  setenv("TOVI_PAD_FILE", inject.c_str(), 1);
  // Words may be split by blanks or line ends, letter case does not matter, and the last word
  // needs no newline. A stick value of 300 is held to 255, and the button word r2 also pulls its
  // analog trigger fully.
  std::ofstream(inject) << "r2 lx=300\n ry=7 TRIANGLE";
  testing::internal::CaptureStdout();
  const pad_state s = At(0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.buttons, static_cast<uint32_t>(PAD_R2 | PAD_TRIANGLE));
  EXPECT_EQ(s.triggers[1], 255);
  EXPECT_EQ(s.sticks[0], 255);
  EXPECT_EQ(s.sticks[3], 7);
  EXPECT_NE(out.find("Runtime: pad file: buttons 0x1200 sticks 255 -1 -1 7\n"), std::string::npos)
      << out;
  // Within 20 ms the file is not looked at again.
  std::ofstream(inject) << "cross";
  // The two writes may be so close in real time that the file's time stamp does not differ. A
  // fixed, far-off modification time makes the change visible on any file system; the access time
  // is left alone.
  struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  utimensat(AT_FDCWD, inject.c_str(), later, 0);
  EXPECT_EQ(At(19).buttons, static_cast<uint32_t>(PAD_R2 | PAD_TRIANGLE));
  // At 20 ms the file is read again, and its new content replaces the old as a whole: R2 and
  // TRIANGLE are gone and the left stick is back at its centre.
  EXPECT_EQ(At(20).buttons, static_cast<uint32_t>(PAD_CROSS));
  EXPECT_EQ(At(20).sticks[0], 128);
  unlink(inject.c_str());
}

struct damaged_file {
  const char *what;
  // A std::string rather than a C string, because some cases contain NUL bytes and need their
  // explicit length.
  std::string text;
  const char *message;  // a line the runner prints
  uint32_t buttons;     // what stays usable (replay: the samples kept)
};

TEST_F(PadTest, DamagedInjectionFilesAreReportedAndSkipped) {
  const std::string inject = testing_support::ScratchPath("pad-inject.txt");
  setenv("TOVI_PAD_FILE", inject.c_str(), 1);
  // Each text mixes damage with a good word, and the good word must survive. In the huge file l1
  // comes after 70000 blanks, beyond the 65536 bytes that are read, so only R1 counts. A number
  // with 23 digits must end at 255 rather than overflow into some other value.
  const damaged_file cases[] = {
      {"unknown word", "cross jump", "Runtime: pad file: ignored 'jump'\n", PAD_CROSS},
      {"stick without a number", "lx= ly=12a circle", "Runtime: pad file: ignored 'ly=12a'\n",
       PAD_CIRCLE},
      {"word longer than 63", std::string(200, 'x') + " square",
       "Runtime: pad file: ignored a word longer than 63 characters", PAD_SQUARE},
      {"binary bytes", std::string("\x01\xff\x00\x7f l1 ", 8), "Runtime: pad file: ignored '",
       PAD_L1},
      {"huge file", "r1 " + std::string(70000, ' ') + "l1",
       "longer than 65536 bytes; the rest is ignored", PAD_R1},
      {"many digits", "lx=99999999999999999999999 cross", "sticks 255 -1 -1 -1", PAD_CROSS},
  };
  uint64_t ms = 0;
  for (const damaged_file &c : cases) {
    std::ofstream(inject, std::ios::binary | std::ios::trunc) << c.text;
    // Each round gets its own modification time, 1000, 1100 and so on, so the rewritten file
    // counts as changed. The 100 ms step below also takes the clock past the 20 ms between two
    // looks at the file.
    struct timespec stamp[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(1000 + ms), 0}};
    utimensat(AT_FDCWD, inject.c_str(), stamp, 0);
    testing::internal::CaptureStdout();
    ms += 100;
    const pad_state s = At(ms);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.buttons, c.buttons) << c.what;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
  }
  unlink(inject.c_str());
}

TEST_F(PadTest, DamagedReplayFilesEndTheReplayWhereTheDamageIs) {
  const std::string replay = testing_support::ScratchPath("pad-replay.txt");
  const std::string inject = testing_support::ScratchPath("pad-inject.txt");
  // A replay keeps the samples before the damaged line and drops everything from there on. The
  // values sit just outside what is allowed: 256 for a stick, and 4294967296, which is 2 to the
  // power 32, for the time.
  const damaged_file cases[] = {
      {"seven numbers", "0 16384 1 2 3 4 5 6\n10 1 2 3 4 5 6\n",
       "line 2 not eight numbers in range", 1},
      {"stick beyond 255", "0 16384 1 2 3 4 5 6\n10 0 256 2 3 4 5 6\n",
       "line 2 not eight numbers in range", 1},
      {"time beyond 32 bits", "0 16384 1 2 3 4 5 6\n4294967296 0 1 2 3 4 5 6\n",
       "line 2 not eight numbers in range", 1},
      {"time going back", "0 16384 1 2 3 4 5 6\n7 16384 1 2 3 4 5 6\n3 0 1 2 3 4 5 6\n",
       "line 3 earlier than the line before", 2},
      {"line longer than 255", "0 16384 1 2 3 4 5 6\n" + std::string(400, '7') + "\n",
       "line 2 longer than 255 characters", 1},
      {"nine numbers", "0 16384 1 2 3 4 5 6 7\n", "line 1 not eight numbers in range", 0},
      {"binary", std::string("\x00\x01\x02garbage\n", 11), "line 1 holds a NUL byte", 0},
      // A NUL must not hide the rest of its line: neither its length nor
      // its damage.
      {"NUL inside a line",
       "0 16384 1 2 3 4 5 6\n" + std::string("1 0 0 0 0 0 0 0\0", 16) + std::string(40, '9') + "\n",
       "line 2 holds a NUL byte", 1},
      {"empty", "", "pad replay of 0 samples", 0},
  };
  for (const damaged_file &c : cases) {
    // A replay in progress and the injection file already read would carry over into the next
    // case. The reset clears them but also undoes init and open, so both calls are repeated below.
    pad_reset_for_test();
    setenv("TOVI_PAD_REPLAY", replay.c_str(), 1);
    setenv("TOVI_PAD_FILE", inject.c_str(), 1);
    std::ofstream(replay, std::ios::binary | std::ios::trunc) << c.text;
    std::ofstream(inject, std::ios::trunc) << "replay";
    Pad().init();
    Pad().open(1, 0, 0, nullptr);
    testing::internal::CaptureStdout();
    const pad_state s = At(0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
    EXPECT_NE(out.find("Runtime: pad replay of " + std::to_string(c.buttons) + " samples"),
              std::string::npos)
        << c.what << ": " << out;
    // The first sample is due at 0 ms and holds CROSS, so one kept sample is enough to see it.
    // With none kept the idle keyboard shows through.
    EXPECT_EQ(s.buttons, c.buttons ? static_cast<uint32_t>(PAD_CROSS) : 0u) << c.what << out;
  }
  unlink(replay.c_str());
  unlink(inject.c_str());
}

// A FIFO or a device named as a pad file would block the pad's reader in
// its open (or never end): each is refused with a message, as is a link at
// the recording's name (the file it names is left alone). A reader that
// hangs anyway is freed by opening the FIFO here, and the test fails.
TEST_F(PadTest, PadFilesThatAreNotRegularFilesAreRefused) {
  const std::string fifo = testing_support::ScratchPath("pad-fifo");
  const std::string inject = testing_support::ScratchPath("pad-inject.txt");
  const std::string outside = testing_support::ScratchPath("pad-outside.txt");
  const std::string link = testing_support::ScratchPath("pad-record-link");
  // Leftovers of an interrupted run would make mkfifo and symlink fail because the names exist.
  unlink(fifo.c_str());
  unlink(link.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
  std::ofstream(outside, std::ios::trunc) << "outside";
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0) << strerror(errno);
  struct row {
    const char *variable;
    std::string path;
    const char *message;
  };
  // The messages are format strings; the path of the row is put in for %s further down. The last
  // row's link leads to a regular file, so only a check of the link itself can refuse it.
  const row rows[] = {
      {"TOVI_PAD_FILE", fifo, "Runtime: pad file %s cannot be opened (not a regular file)\n"},
      {"TOVI_PAD_REPLAY", fifo, "Runtime: pad replay cannot open %s (not a regular file)\n"},
      {"TOVI_PAD_RECORD", fifo, "Runtime: pad recording cannot create %s (not a regular file)\n"},
      {"TOVI_PAD_RECORD", "/dev/null",
       "Runtime: pad recording cannot create %s (not a regular file)\n"},
      {"TOVI_PAD_RECORD", link, "Runtime: pad recording cannot create %s (not a regular file)\n"},
  };
  for (const row &r : rows) {
    // Each row sets one variable under test, so the three are cleared first; a path left from the
    // row before could give a message of its own.
    pad_reset_for_test();
    for (const char *v : {"TOVI_PAD_RECORD", "TOVI_PAD_REPLAY", "TOVI_PAD_FILE"}) unsetenv(v);
    setenv(r.variable, r.path.c_str(), 1);
    // The replay file is opened only when the injection file asks for it, so this row needs a
    // regular injection file too.
    if (strcmp(r.variable, "TOVI_PAD_REPLAY") == 0) {
      std::ofstream(inject, std::ios::trunc) << "replay";
      setenv("TOVI_PAD_FILE", inject.c_str(), 1);
    }
    Pad().init();
    Pad().open(1, 0, 0, nullptr);
    memset(keys, 0, sizeof keys);
    // The recording file is created when F9 is pressed, so the key is down in the recording rows
    // alone. The reset has forgotten the press of the row before.
    keys[SDL_SCANCODE_F9] = strcmp(r.variable, "TOVI_PAD_RECORD") == 0;
    testing::internal::CaptureStdout();
    std::atomic<bool> done{false};
    // The read runs on its own thread, so that a blocked open leaves this one free to notice it.
    // The keys and variables are set before the thread starts and are not touched until it has
    // been joined.
    std::thread reader([&] {
      At(0);
      done = true;
    });
    // Measured on the real clock, since the test's own clock stands still while the reader works.
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kEventBound;
    while (!done && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool hung = !done;
    // Opening a FIFO for both reading and writing does not block on Linux and supplies the missing
    // other end, so the join below can return.
    if (hung) close(open(fifo.c_str(), O_RDWR));  // frees an open or a read of the FIFO
    reader.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(hung) << r.variable;
    char expected[2048];
    snprintf(expected, sizeof expected, r.message, r.path.c_str());
    EXPECT_NE(out.find(expected), std::string::npos) << r.variable << ": " << out;
  }
  // The text is still there, so the link was neither written through nor followed to truncate its
  // target.
  std::ifstream kept(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "outside");
  unlink(fifo.c_str());
  unlink(inject.c_str());
  unlink(link.c_str());
  unlink(outside.c_str());
}

// ------------------------------------------------------------ emulation

TEST_F(PadTest, AShortTapOfGTouchesTheLeftHalf) {
  setenv("TOVI_PAD_EMULATION", "1", 1);
  keys[SDL_SCANCODE_G] = true;
  struct step {
    uint64_t ms;
    bool g;
    bool touch, button;
  };
  // The steps sit on both sides of each change: the touch lasts from 0 up to 200 ms and the click
  // from 50 up to 100 ms. The key is already up at 30 ms, so the rest of the tap runs by itself.
  const step steps[] = {
      {0, true, true, false},    {30, false, true, false},   {49, false, true, false},
      {50, false, true, true},   {99, false, true, true},    {100, false, true, false},
      {199, false, true, false}, {200, false, false, false}, {300, false, false, false}};
  for (const step &s : steps) {
    keys[SDL_SCANCODE_G] = s.g;
    const pad_state r = At(s.ms);
    EXPECT_EQ(r.touch_count, s.touch ? 1 : 0) << s.ms;
    if (s.touch) {
      // The middle of the left half: a quarter of the width of 1920, and half of the last row,
      // 942.
      EXPECT_EQ(r.touch[0].x, 480) << s.ms;
      EXPECT_EQ(r.touch[0].y, 471) << s.ms;
    }
    EXPECT_EQ((r.buttons & PAD_TOUCHPAD) != 0, s.button) << s.ms;
    EXPECT_EQ(r.buttons & 0xf0000000u, 0u) << "pseudo-buttons never reach the game";
  }
}

TEST_F(PadTest, BackAndAFlickOfTheStickSwipesRight) {
  setenv("TOVI_PAD_EMULATION", "1", 1);
  keys[SDL_SCANCODE_R] = true;  // the touchpad right half ("Select")
  keys[SDL_SCANCODE_L] = true;  // right stick fully right
  const pad_state first = At(0);
  ASSERT_EQ(first.touch_count, 1);
  // The finger travels from 260 to 1660 in 250 ms at an even pace, so at 125 ms it is at 260 +
  // 1400 / 2 = 960, the middle of the touchpad.
  EXPECT_EQ(first.touch[0].x, 260);
  EXPECT_EQ(first.touch[0].y, 471);
  // The push that starts the swipe is withheld from the game, or the camera would turn with it.
  EXPECT_EQ(first.sticks[2], 128);
  // The flick only starts the swipe; with the stick released, the finger still completes its way.
  keys[SDL_SCANCODE_L] = false;
  const pad_state mid = At(125);
  ASSERT_EQ(mid.touch_count, 1);
  EXPECT_EQ(mid.touch[0].x, 960);
  const pad_state end = At(250);
  ASSERT_EQ(end.touch_count, 1);
  EXPECT_EQ(end.touch[0].x, 1660);
  EXPECT_EQ(end.buttons & PAD_TOUCHPAD, 0u);  // no tap while the swipe holds Select
  // The finger rests at its end point for another 50 ms before it lifts.
  EXPECT_EQ(At(299).touch_count, 1);
  EXPECT_EQ(At(300).touch_count, 0);
}

TEST_F(PadTest, BackR1AndTheStickUpMoveTwoFingers) {
  setenv("TOVI_PAD_EMULATION", "1", 1);
  keys[SDL_SCANCODE_R] = keys[SDL_SCANCODE_E] = true;  // Select and R1
  const pad_state start = At(0);
  ASSERT_EQ(start.touch_count, 2);
  // The fingers start 440 to either side of the middle column, 960.
  EXPECT_EQ(start.touch[0].x, 520);
  EXPECT_EQ(start.touch[1].x, 1400);
  EXPECT_EQ(start.touch[0].y, 471);
  EXPECT_EQ(start.buttons & (PAD_R1 | PAD_TOUCHPAD), 0u);
  keys[SDL_SCANCODE_I] = true;  // right stick up
  pad_state r{};
  // Read in 10 ms steps, as a game would, so that the fingers move over many reads. They climb 400
  // rows, from 471 to 71, and the touchpad click, absent at the start, is there at the end.
  for (uint64_t ms = 10; ms <= 1000; ms += 10) r = At(ms);
  ASSERT_EQ(r.touch_count, 2);
  EXPECT_EQ(r.touch[0].y, 71);
  EXPECT_EQ(r.touch[1].y, 71);
  // Touch ids are seven bits wide, so the second finger's id wraps from 127 to 0.
  EXPECT_EQ(r.touch[1].id, (r.touch[0].id + 1) & 0x7f);
  EXPECT_NE(r.buttons & PAD_TOUCHPAD, 0u);
  EXPECT_EQ(r.sticks[3], 128);
}

TEST_F(PadTest, L3AndR3ToggleTheSprayPoseAndItRollsToNinetyDegrees) {
  setenv("TOVI_PAD_EMULATION", "1", 1);
  keys[SDL_SCANCODE_U] = keys[SDL_SCANCODE_O] = true;  // L3 and R3
  testing::internal::CaptureStdout();
  pad_state r = At(0);
  EXPECT_EQ(r.buttons & (PAD_L3 | PAD_R3), 0u);
  // Only a fresh press of both sticks toggles the pose; a toggle on each read would switch it
  // straight off again.
  At(10);  // still the same chord: no second toggle
  keys[SDL_SCANCODE_U] = keys[SDL_SCANCODE_O] = false;
  r = At(90);  // 90 ms in: roll at 1 - e^(-90/80) of 90 degrees
  // The roll is about z, so the angle is twice the arc tangent of the quaternion's z over w. At 90
  // ms it is about 0.675 of a quarter turn, near 61 degrees. The exponential does not depend on
  // how the time is split between reads, so the earlier read at 10 ms does not change the result.
  const float roll = 2 * std::atan2(r.orientation[2], r.orientation[3]);
  EXPECT_NEAR(roll, (1 - std::exp(-90.0f / 80.0f)) * 3.14159265f / 2, 1e-4);
  // After 1100 ms the remainder is e^(-13.75), about a millionth, far inside the tolerance.
  for (uint64_t ms = 100; ms <= 1100; ms += 50) r = At(ms);
  EXPECT_NEAR(r.acceleration[0], 1.0f, 1e-3);  // gravity along x, in g
  EXPECT_NEAR(r.acceleration[1], 0.0f, 1e-3);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Runtime: pad tilted (spray can) on\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Runtime: pad tilted (spray can) off\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Runtime: pad tilted (spray can)\n"), std::string::npos) << out;
}

TEST_F(PadTest, AQuickZTapShakesForSixHundredMilliseconds) {
  keys[SDL_SCANCODE_Z] = true;
  At(0);
  keys[SDL_SCANCODE_Z] = false;
  At(100);  // released after 100 ms: a shake until 700 ms
  // Both start outside the expected range, so the first sample replaces them.
  float low = 100, high = 0;
  // One read per millisecond, so that the peak is not stepped over. The magnitude is used because
  // it holds for whatever direction the shake takes: 1 g at its weakest and 3.5 g at its
  // strongest.
  for (uint64_t ms = 101; ms < 700; ++ms) {
    const pad_state r = At(ms);
    const float g =
        std::sqrt(r.acceleration[0] * r.acceleration[0] + r.acceleration[1] * r.acceleration[1] +
                  r.acceleration[2] * r.acceleration[2]);
    low = std::min(low, g);
    high = std::max(high, g);
  }
  EXPECT_NEAR(low, 1.0f, 0.01f);
  EXPECT_NEAR(high, 3.5f, 0.01f);
  pad_state after{};
  for (uint64_t ms = 800; ms <= 2000; ms += 50) after = At(ms);  // back to level
  EXPECT_NEAR(after.acceleration[1], 1.0f, 1e-3);
}

TEST_F(PadTest, MouseAimFallsBackToTheStickWhenTheHookIsSilent) {
  // It starts at 7, a value that is neither off nor on, so the later 1 must have been written by
  // the pad.
  uint8_t no_follow = 7, invert_x = 0, invert_y = 0;
  runtime_mouse_aim_attach(&no_follow, &invert_x, &invert_y);
  // The mailbox starts with two floats, the camera deltas, and holds a call counter at byte 16.
  // The test plays the hook by raising that counter, which is how the pad knows that someone takes
  // the deltas.
  auto *box = static_cast<uint8_t *>(runtime_mouse_aim_mailbox());
  auto *counter = reinterpret_cast<uint32_t *>(box + 16);
  mouse_focus = true;
  At(0);
  // The hook runs: mouse motion becomes camera deltas.
  __atomic_add_fetch(counter, 1, __ATOMIC_RELEASE);
  mouse_dx = 100;
  const pad_state aimed = At(16);
  float deltas[2];
  memcpy(deltas, box, 8);
  // 100 pixels give 5.12 degrees, about 0.0894 radians, with the sign turned round.
  EXPECT_NEAR(deltas[0], -100 * 5.12f * 0.017453292f / 100, 1e-6);
  EXPECT_EQ(deltas[1], 0.0f);
  // While the hook takes the motion the stick stays centred; otherwise the camera would turn
  // twice.
  EXPECT_EQ(aimed.sticks[2], 128);
  // The counter last moved in the read at 16 ms, so the hook has been silent for 184 ms here and
  // for 254 ms at 270, just over the limit.
  At(200);
  EXPECT_EQ(no_follow, 1);  // the mouse moved within the follow-hold time
  // Silent for more than 250 ms: the deltas go, the stick takes the motion
  // (speed against the time since the previous stick sample).
  At(270);
  memcpy(deltas, box, 8);
  EXPECT_EQ(deltas[0], 0.0f);
  mouse_dx = 7;  // 7 px in 82 ms at 900 px/s
  const pad_state stick = At(352);
  // 7 pixels in 82 ms are about 85 px/s, some 9.5 percent of the 900 px/s that mean full
  // deflection, so the stick moves 12 steps from 128 to 140.
  EXPECT_EQ(stick.sticks[2], 128 + static_cast<int>(std::lround(7 / 0.082 / 900 * 127)));
}

}  // namespace
