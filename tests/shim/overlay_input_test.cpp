// The overlay's input half without a device: a Dear ImGui context stands in
// for the initialised overlay, and synthetic SDL events go to HandleEvent
// (keys, pad, mouse), the choice list and the exported entry points. The
// real window's events under Xvfb are in the overlay probe's test.
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "interface/tovigpu_api.h"
#include "shim/overlay.h"
#include "shim/overlay_state.h"
#include "shim/settings.h"
#include "shim/startup.h"
#include "shim/window.h"
#include "support/subprocess.h"

namespace {

// Builds a keyboard event by hand. SDL_Event is a union, so the whole of it is zeroed first and a
// field the handler reads but the test did not set is 0 instead of stack rubbish. The event type
// and key.down both come from `down`, so they cannot disagree; `repeat` marks the auto-repeat of a
// held key, which several tests expect to be treated differently from a first press.
SDL_Event Key(SDL_Keycode key, bool down = true, bool repeat = false) {
  SDL_Event event;
  std::memset(&event, 0, sizeof event);
  event.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
  event.key.key = key;
  event.key.down = down;
  event.key.repeat = repeat;
  return event;
}

// Same scheme for a gamepad button: type and gbutton.down agree, and the rest, including the
// joystick id, stays 0.
SDL_Event Pad(u8 button, bool down = true) {
  SDL_Event event;
  std::memset(&event, 0, sizeof event);
  event.type = down ? SDL_EVENT_GAMEPAD_BUTTON_DOWN : SDL_EVENT_GAMEPAD_BUTTON_UP;
  event.gbutton.button = button;
  event.gbutton.down = down;
  return event;
}

// Axis motion on the left trigger. SDL reports triggers from 0 to 32767, so the values used in the
// tests (16000, 16001, 30000) lie on both sides of about half travel.
SDL_Event Trigger(s16 value) {
  SDL_Event event;
  std::memset(&event, 0, sizeof event);
  event.type = SDL_EVENT_GAMEPAD_AXIS_MOTION;
  event.gaxis.axis = SDL_GAMEPAD_AXIS_LEFT_TRIGGER;
  event.gaxis.value = value;
  return event;
}

// Serves presses, wheel and motion alike. The button byte is written whatever the type; with the
// default 0 it leaves the zeroed union unchanged for wheel and motion. button.down stays false
// even for a press, so a test that expects a press relies on the event type alone.
SDL_Event Mouse(SDL_EventType type, u8 button = 0) {
  SDL_Event event;
  std::memset(&event, 0, sizeof event);
  event.type = type;
  event.button.button = button;
  return event;
}

// The overlay keeps one State for the whole process, so each test must start from known values and
// must not leave anything pointing into its fixture, which is destroyed when the test ends.
class OverlayInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the settings at a scratch file, replacing any inherited value, so a save triggered by
    // a test goes there. OverlaySaveTest looks for the same file name.
    setenv("TOVI_CONFIG", testing_support::ScratchPath("overlay_input.ini").c_str(), 1);
    ToviOverlay::State &state = ToviOverlay::GetState();
    // Held to the end of SetUp: it covers the context creation as well as the fields below that
    // are not atomic.
    std::scoped_lock lock{state.mutex};
    // The context outlives a test, since TearDown does not destroy it; only the first test in the
    // process creates one.
    if (ImGui::GetCurrentContext() == nullptr) {
      ToviOverlay::CreateContextLocked();
    }
    state.initialized.store(true);
    state.menu_open.store(false);
    state.choice_open.store(false);
    state.text_active.store(false);
    // Both chord halves must be cleared: R3AndL2Chord ends with the two still held, and a later
    // test would otherwise inherit half a chord.
    state.r3_held = false;
    state.l2_held = false;
    state.settings_changed = false;
    state.aa_mode = 0;
    // Lends the State a pointer to this fixture's flag, which is how a test sees the Home key's
    // effect. TearDown has to take it back.
    state.aa_user_on = &user_on;
    user_on.store(true);
    ImGui::GetIO().ClearEventsQueue();
  }

  // Drops the borrowed pointer before user_on is destroyed with the fixture, and closes whatever a
  // failed test left open. `initialized` stays as it is, because SetUp stores it again.
  void TearDown() override {
    ToviOverlay::State &state = ToviOverlay::GetState();
    state.menu_open.store(false);
    state.choice_open.store(false);
    state.aa_user_on = nullptr;
  }

  static bool MenuOpen() { return ToviOverlay::GetState().menu_open.load(); }

  // Sets the flag directly, without going through HandleEvent, so nothing tied to opening or
  // closing by key takes place.
  static void SetMenu(bool open) { ToviOverlay::GetState().menu_open.store(open); }

  std::atomic<bool> user_on{true};
};

TEST_F(OverlayInputTest, KeyTable) {
  // One event with the state before it and the expected state after it. `consumed` is the expected
  // return value of HandleEvent: true means the event must not reach the game.
  struct Row {
    const char *name;
    SDL_Event event;
    bool open_before;
    int aa_mode;
    bool open_after;
    bool consumed;
    bool user_on_after;
  };
  const std::vector<Row> rows = {
      {"Insert opens", Key(SDLK_INSERT), false, 0, true, true, true},
      {"Insert closes", Key(SDLK_INSERT), true, 0, false, true, true},
      {"Insert repeat toggles nothing", Key(SDLK_INSERT, true, true), false, 0, false, false, true},
      {"Escape closes", Key(SDLK_ESCAPE), true, 0, false, true, true},
      {"Escape passes while closed", Key(SDLK_ESCAPE), false, 0, false, false, true},
      {"Y is the mouse camera", Key(SDLK_Y), false, 0, false, true, true},
      {"F7 is the mouse camera", Key(SDLK_F7), false, 0, false, true, true},
      {"Y repeat passes", Key(SDLK_Y, true, true), false, 0, false, false, true},
      {"Y types while open", Key(SDLK_Y), true, 0, true, true, true},
      {"Home in mode 0 passes", Key(SDLK_HOME), false, 0, false, false, true},
      {"Home in mode 1 toggles", Key(SDLK_HOME), false, 1, false, true, false},
      {"Home in mode 3 toggles", Key(SDLK_HOME), false, 3, false, true, false},
      {"Home repeat in mode 3 passes", Key(SDLK_HOME, true, true), false, 3, false, false, true},
      {"Home while open is a menu key", Key(SDLK_HOME), true, 3, true, true, true},
      {"other key passes while closed", Key(SDLK_A), false, 0, false, false, true},
      {"unmapped key consumed while open", Key(SDLK_A), true, 0, true, true, true},
      {"key up consumed while open", Key(SDLK_TAB, false), true, 0, true, true, true},
      {"mouse passes while closed", Mouse(SDL_EVENT_MOUSE_BUTTON_DOWN, 1), false, 0, false, false,
       true},
      {"mouse wheel consumed while open", Mouse(SDL_EVENT_MOUSE_WHEEL), true, 0, true, true, true},
      {"motion passes while closed", Mouse(SDL_EVENT_MOUSE_MOTION), false, 0, false, false, true},
  };
  // The menu flag, the mode and user_on are all set again for each row, so rows do not depend on
  // their order. Without the user_on reset, the first Home row that toggles it to false would
  // spoil the rows that follow.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SetMenu(row.open_before);
    ToviOverlay::GetState().aa_mode = row.aa_mode;
    user_on.store(true);
    EXPECT_EQ(ToviOverlay::HandleEvent(row.event), row.consumed);
    EXPECT_EQ(MenuOpen(), row.open_after);
    EXPECT_EQ(user_on.load(), row.user_on_after);
  }
}

TEST_F(OverlayInputTest, F12CountsOneGameImageScreenshot) {
  // Drains requests counted before this test, as the final check needs an exact number.
  VideoCore::ConsumeScreenshotRequests();
  EXPECT_TRUE(ToviOverlay::HandleEvent(Key(SDLK_F12)));
  EXPECT_FALSE(ToviOverlay::HandleEvent(Key(SDLK_F12, true, true)));
  SetMenu(true);
  EXPECT_TRUE(ToviOverlay::HandleEvent(Key(SDLK_F12)));
  // The first press and the press with the menu open count one each and the repeat counts none,
  // which makes 2.
  EXPECT_EQ(VideoCore::ConsumeScreenshotRequests(), 2u);
}

TEST_F(OverlayInputTest, R3AndL2Chord) {
  // L2 at 16000 is not past the threshold: R3 does nothing.
  EXPECT_FALSE(ToviOverlay::HandleEvent(Trigger(16000)));
  // The press is not consumed but is remembered: the trigger event below completes the chord
  // without a second press of R3.
  EXPECT_FALSE(ToviOverlay::HandleEvent(Pad(SDL_GAMEPAD_BUTTON_RIGHT_STICK)));
  EXPECT_FALSE(MenuOpen());
  // 16001 while R3 is held toggles.
  EXPECT_TRUE(ToviOverlay::HandleEvent(Trigger(16001)));
  EXPECT_TRUE(MenuOpen());
  // Holding both: more trigger motion toggles nothing.
  EXPECT_FALSE(ToviOverlay::HandleEvent(Trigger(30000)));
  EXPECT_TRUE(MenuOpen());
  // R3 released (consumed while open) and pressed again with L2 held.
  EXPECT_TRUE(ToviOverlay::HandleEvent(Pad(SDL_GAMEPAD_BUTTON_RIGHT_STICK, false)));
  // L2 was last reported at 30000 and never released, so this press alone completes the chord and
  // closes the menu.
  EXPECT_TRUE(ToviOverlay::HandleEvent(Pad(SDL_GAMEPAD_BUTTON_RIGHT_STICK)));
  EXPECT_FALSE(MenuOpen());
  // Other axes pass.
  SDL_Event stick = Trigger(30000);
  // The same value that counts as a pulled trigger, now on a stick axis, so only the axis can make
  // the difference.
  stick.gaxis.axis = SDL_GAMEPAD_AXIS_LEFTX;
  EXPECT_FALSE(ToviOverlay::HandleEvent(stick));
  // Pad buttons pass while closed.
  EXPECT_FALSE(ToviOverlay::HandleEvent(Pad(SDL_GAMEPAD_BUTTON_SOUTH)));
}

TEST_F(OverlayInputTest, MouseButtonsWhileOpen) {
  SetMenu(true);
  // SDL numbers the buttons left 1, middle 2, right 3, while Dear ImGui uses left 0, right 1,
  // middle 2. The last two therefore swap order instead of just shifting down by one.
  const std::pair<u8, int> mapping[] = {{1, 0}, {2, 2}, {3, 1}};
  for (const auto &[sdl, imgui] : mapping) {
    // Empties the queue so that the entry at index 0 is the one made by this press.
    ImGui::GetIO().ClearEventsQueue();
    EXPECT_TRUE(ToviOverlay::HandleEvent(Mouse(SDL_EVENT_MOUSE_BUTTON_DOWN, sdl)));
    ImGuiContext &g = *ImGui::GetCurrentContext();
    // An assertion that stops the test, because the next lines index the queue and must not run on
    // an empty one.
    ASSERT_EQ(g.InputEventsQueue.Size, 1);
    EXPECT_EQ(g.InputEventsQueue[0].MouseButton.Button, imgui);
    EXPECT_TRUE(g.InputEventsQueue[0].MouseButton.Down);
  }
  ImGui::GetIO().ClearEventsQueue();
  // A button outside the mapping is still kept from the game while the menu is open, but nothing
  // is queued for Dear ImGui.
  EXPECT_TRUE(ToviOverlay::HandleEvent(Mouse(SDL_EVENT_MOUSE_BUTTON_DOWN, 4)));
  EXPECT_EQ(ImGui::GetCurrentContext()->InputEventsQueue.Size, 0);
}

TEST_F(OverlayInputTest, ChoiceListWrapsAcceptsAndCancels) {
  // Three items have indices 0 to 2, so a default of 3 is out of range and falls back to 0.
  ToviOverlay::BeginChoice("Saves", {"a", "b", "c"}, {}, 3);
  EXPECT_EQ(ToviOverlay::GetState().choice_selection.load(), 0);  // default = count
  // -1 means the list is still open with no answer yet.
  EXPECT_EQ(ToviOverlay::PollChoice(), -1);
  // Up from index 0 wraps to the last item, 2; the repeated Down after it wraps from 2 back to 0.
  EXPECT_TRUE(ToviOverlay::HandleEvent(Key(SDLK_UP)));
  EXPECT_EQ(ToviOverlay::GetState().choice_selection.load(), 2);
  EXPECT_TRUE(ToviOverlay::HandleEvent(Key(SDLK_DOWN, true, true)));  // repeats move too
  EXPECT_EQ(ToviOverlay::GetState().choice_selection.load(), 0);
  EXPECT_TRUE(ToviOverlay::HandleEvent(Pad(SDL_GAMEPAD_BUTTON_DPAD_DOWN)));
  // S moves down like the arrow key: the pad press went from 0 to 1, and this goes from 1 to 2.
  EXPECT_TRUE(ToviOverlay::HandleEvent(Key(SDLK_S)));
  EXPECT_EQ(ToviOverlay::GetState().choice_selection.load(), 2);
  // Every key-down is swallowed; Insert and R3+L2 open no menu.
  EXPECT_TRUE(ToviOverlay::HandleEvent(Key(SDLK_A)));
  EXPECT_TRUE(ToviOverlay::HandleEvent(Key(SDLK_INSERT)));
  EXPECT_TRUE(ToviOverlay::HandleEvent(Key(SDLK_A, false)));
  // Trigger motion is not swallowed by the list, unlike the R3 press that follows; together they
  // would toggle the menu if no list were open.
  EXPECT_FALSE(ToviOverlay::HandleEvent(Trigger(30000)));
  EXPECT_TRUE(ToviOverlay::HandleEvent(Pad(SDL_GAMEPAD_BUTTON_RIGHT_STICK)));
  EXPECT_FALSE(MenuOpen());
  EXPECT_FALSE(ToviOverlay::HandleEvent(Mouse(SDL_EVENT_MOUSE_MOTION)));
  EXPECT_TRUE(ToviOverlay::CapturesInput());
  EXPECT_EQ(tovigpu_overlay_captures_input(), 1);
  EXPECT_TRUE(ToviOverlay::HandleEvent(Key(SDLK_RETURN)));
  // Accepting makes the poll return the selected index, and the overlay stops capturing input.
  EXPECT_EQ(ToviOverlay::PollChoice(), 2);
  EXPECT_EQ(tovigpu_overlay_captures_input(), 0);

  // Each way to cancel gets a fresh list. The poll then gives -2, distinct from -1 for pending and
  // from any index, and the default of -1 starts at item 0.
  for (const SDL_Event &cancel :
       {Key(SDLK_BACKSPACE), Key(SDLK_ESCAPE), Pad(SDL_GAMEPAD_BUTTON_EAST)}) {
    ToviOverlay::BeginChoice("Saves", {"a", "b"}, {}, -1);
    EXPECT_EQ(ToviOverlay::GetState().choice_selection.load(), 0);
    EXPECT_TRUE(ToviOverlay::HandleEvent(cancel));
    EXPECT_EQ(ToviOverlay::PollChoice(), -2);
    EXPECT_FALSE(ToviOverlay::GetState().choice_open.load());
  }
  // A default inside the range is kept: the pad's south button accepts item 1 without any
  // movement.
  ToviOverlay::BeginChoice("Saves", {"a", "b"}, {}, 1);
  EXPECT_TRUE(ToviOverlay::HandleEvent(Pad(SDL_GAMEPAD_BUTTON_SOUTH)));
  EXPECT_EQ(ToviOverlay::PollChoice(), 1);
}

// The pictures are matched to the three items by count: two are padded to three and four are cut
// to three, so an item index is also valid for the pictures.
TEST_F(OverlayInputTest, ChoicePicturesFollowTheItems) {
  std::vector<ToviPng::Image> two(2);
  ToviOverlay::BeginChoice("t", {"a", "b", "c"}, std::move(two), 0);
  EXPECT_EQ(ToviOverlay::GetState().pending_pictures.size(), 3u);
  std::vector<ToviPng::Image> four(4);
  ToviOverlay::BeginChoice("t", {"a", "b", "c"}, std::move(four), 0);
  EXPECT_EQ(ToviOverlay::GetState().pending_pictures.size(), 3u);
  ToviOverlay::HandleEvent(Key(SDLK_ESCAPE));
}

TEST_F(OverlayInputTest, CapturesInputInEachState) {
  EXPECT_EQ(tovigpu_overlay_captures_input(), 0);
  SetMenu(true);
  EXPECT_EQ(tovigpu_overlay_captures_input(), 1);
  // Closes the menu first, so that the next 1 can only come from the text entry.
  SetMenu(false);
  ToviOverlay::SetTextEntry(true, "Name", "x");
  EXPECT_EQ(tovigpu_overlay_captures_input(), 1);
  EXPECT_EQ(ToviOverlay::GetTextEntry().title, "Name");
  ToviOverlay::SetTextEntry(false, "", "");
  EXPECT_EQ(tovigpu_overlay_captures_input(), 0);
}

TEST_F(OverlayInputTest, ChoiceEntryPoint) {
  // Without a window no list opens.
  const char *items[] = {"a", nullptr, "c"};
  EXPECT_EQ(tovigpu_choice_begin("t", items, nullptr, 3, 0), 0);
  // A window stands in (the entry point only asks whether one exists).
  static int stand_in;
  // The address of a static int posing as a window must never be dereferenced, so it is only
  // stored around the calls below.
  g_window.store(reinterpret_cast<Frontend::WindowSDL *>(&stand_in));
  // With a window present, the 0 here and on the next line can only be due to the count, which has
  // to be positive.
  EXPECT_EQ(tovigpu_choice_begin("t", items, nullptr, 0, 0), 0);
  EXPECT_EQ(tovigpu_choice_begin("t", items, nullptr, -5, 0), 0);
  // A null item text is an empty item; a missing picture leaves the item
  // without one; a null title is empty.
  const char *pictures[] = {"/nonexistent/icon0.png", nullptr, nullptr};
  // A default of 7 is beyond the three items, so the selection starts at 0. The picture file that
  // cannot be read does not stop the list from opening.
  EXPECT_EQ(tovigpu_choice_begin(nullptr, items, pictures, 3, 7), 1);
  // Removed straight after the last call that needs it, before any event is handled.
  g_window.store(nullptr);
  ToviOverlay::State &state = ToviOverlay::GetState();
  EXPECT_EQ(state.choice_title, "");
  EXPECT_EQ(state.choice_items, (std::vector<std::string>{"a", "", "c"}));
  ASSERT_EQ(state.pending_pictures.size(), 3u);
  EXPECT_TRUE(state.pending_pictures[0].Empty());
  EXPECT_EQ(state.choice_selection.load(), 0);
  EXPECT_EQ(tovigpu_choice_poll(), -1);
  // Down moves from 0 to 1 and Space accepts, hence the 1 from the poll.
  ToviOverlay::HandleEvent(Key(SDLK_DOWN));
  ToviOverlay::HandleEvent(Key(SDLK_SPACE));
  EXPECT_EQ(tovigpu_choice_poll(), 1);
}

TEST(OverlayRowsTest, ClampsAndComboSelection) {
  EXPECT_EQ(ToviOverlay::ClampMultiplier(500.0f), 100.0f);
  EXPECT_EQ(ToviOverlay::ClampMultiplier(0.0f), 0.1f);
  EXPECT_EQ(ToviOverlay::ClampMultiplier(-3.0f), 0.1f);
  EXPECT_EQ(ToviOverlay::ClampMultiplier(2.5f), 2.5f);
  // Values that are not finite become 1.0, so infinity does not end up at the upper limit of 100
  // as 500 does.
  EXPECT_EQ(ToviOverlay::ClampMultiplier(std::numeric_limits<float>::quiet_NaN()), 1.0f);
  EXPECT_EQ(ToviOverlay::ClampMultiplier(std::numeric_limits<float>::infinity()), 1.0f);
  EXPECT_EQ(ToviOverlay::ClampPercent(400, 50, 300), 300);
  EXPECT_EQ(ToviOverlay::ClampPercent(10, 50, 300), 50);
  EXPECT_EQ(ToviOverlay::ClampPercent(-1, 0, 100), 0);
  EXPECT_EQ(ToviOverlay::ClampPercent(70, 0, 100), 70);
  // A value outside the table shows the first entry; the last match wins.
  EXPECT_EQ(ToviOverlay::ComboSelection(0, ToviGraphics::FpsLimits.data(), 5), 4);
  EXPECT_EQ(ToviOverlay::ComboSelection(120, ToviGraphics::FpsLimits.data(), 5), 2);
  EXPECT_EQ(ToviOverlay::ComboSelection(75, ToviGraphics::FpsLimits.data(), 5), 0);
  // With no table the value is itself the index: 2 of 3 entries is kept, while 7 is out of range
  // and gives 0.
  EXPECT_EQ(ToviOverlay::ComboSelection(2, nullptr, 3), 2);
  EXPECT_EQ(ToviOverlay::ComboSelection(7, nullptr, 3), 0);
  const int twice[] = {5, 6, 5};
  EXPECT_EQ(ToviOverlay::ComboSelection(5, twice, 3), 2);
}

TEST(OverlayRowsTest, RestartLineSingularAndPlural) {
  EXPECT_EQ(ToviOverlay::RestartLineText(1),
            "1 change needs a restart (unsaved progress is lost).");
  EXPECT_EQ(ToviOverlay::RestartLineText(2),
            "2 changes need a restart (unsaved progress is lost).");
}

TEST(OverlayStateTest, ChoiceResultBeforeAnyList) {
  // A State of its own, because the shared one may hold a result from an earlier list.
  const ToviOverlay::State fresh;
  EXPECT_EQ(fresh.choice_result.load(), -1);
}

// The settings file after a menu change and after the restart's 600th frame.
class OverlaySaveTest : public OverlayInputTest {
 protected:
  // Must name the same file as TOVI_CONFIG in SetUp, or the existence checks would look at the
  // wrong place.
  std::string File() { return testing_support::ScratchPath("overlay_input.ini"); }
  bool Exists() {
    std::FILE *file = std::fopen(File().c_str(), "r");
    if (file == nullptr) {
      return false;
    }
    std::fclose(file);
    return true;
  }
};

TEST_F(OverlaySaveTest, ClosingWithAChangeRewritesTheFile) {
  // Removes a file left by an earlier test or run, which would make the existence checks
  // meaningless.
  std::remove(File().c_str());
  ToviOverlay::HandleEvent(Key(SDLK_INSERT));
  ToviOverlay::HandleEvent(Key(SDLK_ESCAPE));
  EXPECT_FALSE(Exists());  // nothing changed
  ToviOverlay::HandleEvent(Key(SDLK_INSERT));
  // Stands for an edit made in the menu. It is set after opening, and this time Insert does the
  // closing, so both closing keys are exercised.
  ToviOverlay::GetState().settings_changed = true;
  ToviOverlay::HandleEvent(Key(SDLK_INSERT));
  EXPECT_TRUE(Exists());
  EXPECT_FALSE(ToviOverlay::GetState().settings_changed);
}

TEST_F(OverlaySaveTest, RestartConfirmedOnThe600thFrameOutsideLoading) {
  std::remove(File().c_str());
  ToviSettings &settings = ToviSettings::Get();
  settings.restart_unconfirmed.store(true);
  ToviOverlay::State &state = ToviOverlay::GetState();
  state.restart_confirm_frames = 0;
  ToviOverlay::SetLoading(true, 0, 0);
  // More calls than the 600 needed, so counting loading frames would already confirm here and fail
  // the checks below.
  for (int i = 0; i < 1000; ++i) {
    ToviOverlay::ConfirmRestart();  // loading frames do not count
  }
  ToviOverlay::SetLoading(false, 0, 0);
  // Stops one frame short: after 599 counted frames nothing is confirmed or written.
  for (int i = 0; i < 599; ++i) {
    ToviOverlay::ConfirmRestart();
  }
  EXPECT_TRUE(settings.restart_unconfirmed.load());
  EXPECT_FALSE(Exists());
  // Capture starts just before the 600th call, so the comparison covers that call's output alone.
  testing::internal::CaptureStdout();
  ToviOverlay::ConfirmRestart();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(settings.restart_unconfirmed.load());
  EXPECT_TRUE(Exists());
  EXPECT_EQ(out, "Settings: graphics options confirmed after restart\n");
}

TEST_F(OverlayInputTest, NothingBeforeInitialisation) {
  // Undoes what SetUp stored. Insert opens the menu in KeyTable, so here only the missing
  // initialisation can hold it back; the next SetUp sets the flag again.
  ToviOverlay::GetState().initialized.store(false);
  EXPECT_FALSE(ToviOverlay::HandleEvent(Key(SDLK_INSERT)));
  EXPECT_FALSE(MenuOpen());
  EXPECT_FALSE(ToviOverlay::Visible());
}

}  // namespace
