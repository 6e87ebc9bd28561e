// The media player's state machine driven by a scripted source: the events
// the game receives, auto start and the choice of streams by language,
// pause and resume, buffering, the end of the file, refused transitions;
// and the game's event callback calling back into the player.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/libraries/avplayer/avplayer_impl.h"
#include "tests/support/event_bound.h"

namespace {

using namespace Libraries::AvPlayer;
using namespace std::chrono_literals;

// What the scripted source answers, and what it was asked.
struct Script {
  // Plain fields such as this one have no lock, so a test sets them before the AddSource that
  // reads them. Only the atomics, and enabled under its mutex, are shared with the player's
  // threads.
  bool init_ok = true;
  bool find_ok = true;
  std::vector<AvPlayerStreamInfo> streams;
  // Guards enabled and nothing else.
  std::mutex mutex;
  std::vector<u32> enabled;
  std::atomic<int> starts{0}, stops{0};
  // Set by Start and cleared by Stop, whose result is the old value. A test may also clear it by
  // hand to play the demuxer.
  std::atomic<bool> running{false};
  std::atomic<u32> video_packets{0};
  std::atomic<bool> eof{false};
  std::atomic<bool> active{true};
  std::atomic<int> pauses{0}, resumes{0};
  std::atomic<int> destroyed{0};
  // Runs in Init, where the real source calls the game's file callbacks.
  std::function<void()> on_init;
};

// Holds a reference to the test's Script instead of its own state, so a test can change the
// answers while the player runs and still read the counters after the source is gone. The Script
// must therefore outlive the source.
class ScriptedSource final : public IMediaSource {
 public:
  explicit ScriptedSource(Script &s) : script{s} {}
  ~ScriptedSource() override { ++script.destroyed; }
  bool Init(const AvPlayerInitData &, std::string_view) override {
    // The hook runs on the thread that called Init and before init_ok is read. The path is
    // ignored, so the names passed to AddSource need no real file.
    if (script.on_init) script.on_init();
    return script.init_ok;
  }
  bool FindStreams() override { return script.find_ok; }
  s32 GetStreamCount() override { return static_cast<s32>(script.streams.size()); }
  bool GetStreamInfo(u32 index, AvPlayerStreamInfo &info) override {
    if (index >= script.streams.size()) return false;
    info = script.streams[index];
    return true;
  }
  // Records each request as it comes, repeats and unknown indices included, so the order in
  // enabled is the order in which the player asked.
  bool EnableStream(u32 index) override {
    std::scoped_lock lock{script.mutex};
    script.enabled.push_back(index);
    return true;
  }
  void SetLooping(bool) override {}
  // The comparison is strict: for n = 10, ten packets are too few and eleven are enough. At the
  // end of the file the answer is true for any n, since no more packets will come to wait for.
  bool HasFrames(u32 n) override { return script.video_packets > n || script.eof; }
  bool Start() override {
    ++script.starts;
    script.running = true;
    return true;
  }
  bool Stop() override {
    ++script.stops;
    // The exchange makes a second Stop in a row return false, as the first one already cleared the
    // flag.
    return script.running.exchange(false);
  }
  void Pause() override { ++script.pauses; }
  void Resume() override { ++script.resumes; }
  // No frames are handed out here; the tests look at states, events and counters.
  bool GetVideoData(AvPlayerFrameInfoEx &) override { return false; }
  bool GetAudioData(AvPlayerFrameInfo &) override { return false; }
  u64 CurrentTime() override { return 0; }
  bool IsActive() override { return script.active; }

 private:
  Script &script;
};

// Copies at most three bytes into a zeroed record, so "eng" fills three and "x" leaves zeros
// behind it. Audio and Unknown streams are written through details.video too; TimedText alone uses
// details.subtitle.
AvPlayerStreamInfo Stream(AvPlayerStreamType type, const char *language) {
  AvPlayerStreamInfo info{};
  info.type = static_cast<u32>(type);
  char *code = type == AvPlayerStreamType::TimedText ? info.details.subtitle.language_code
                                                     : info.details.video.language_code;
  std::memcpy(code, language, std::min<size_t>(std::strlen(language), 3));
  return info;
}

// The player needs allocator callbacks in its record, but the scripted source asks for no memory,
// so returning null costs nothing.
void *Alloc(void *, u32, u32) { return nullptr; }
void Free(void *, void *) {}

class AvPlayerStateTest : public testing::Test {
 protected:
  // One call of the game's callback. The warning is copied out of the event data during the call
  // and is 0 for other events or null data.
  struct Received {
    s32 event;
    s32 source;
    u32 warning;
  };

  // A player whose game callback records events (none when `with_callback`
  // is false); `auto_start` sets the record's byte.
  AvPlayer &Make(bool with_callback, bool auto_start = false, const char *language = nullptr) {
    AvPlayerInitData init{};
    init.memory_replacement = {nullptr, &Alloc, &Free, &Alloc, &Free};
    if (with_callback) {
      // The fixture's address comes back as the first argument of OnEvent, which is how the static
      // function finds the test.
      init.event_replacement = {this, &OnEvent};
    }
    init.auto_start = auto_start;
    init.default_language = language;
    // Each call of the factory builds a new source over the same script, so counters add up across
    // the sources of one test.
    handle = CreatePlayer(
        init, [this](AvPlayerStateCallback &) { return std::make_unique<ScriptedSource>(script); });
    return *FindPlayer(handle);
  }
  void TearDown() override {
    // The player has to go before the fixture's members, because its callback and its source still
    // point at them. A test that closes the player itself sets handle to null to keep this from
    // closing it again.
    if (handle != nullptr) DestroyPlayer(handle);
  }
  static void OnEvent(void *object, s32 event, s32 source, void *data) {
    auto *self = static_cast<AvPlayerStateTest *>(object);
    // The hook runs before the event is recorded and without the mutex, so it may call into the
    // player and cause further events. It also means that an event visible in Events() has already
    // finished its hook.
    if (self->on_event) self->on_event(event);
    std::scoped_lock lock{self->mutex};
    self->received.push_back(
        {event, source, data != nullptr && event == 32 ? *static_cast<u32 *>(data) : 0});
  }
  // Returns a copy taken under the lock, so a test can compare it while the controller thread goes
  // on recording.
  std::vector<s32> Events() {
    std::scoped_lock lock{mutex};
    std::vector<s32> ids;
    for (const auto &r : received) ids.push_back(r.event);
    return ids;
  }
  template <typename F>
  static bool WaitUntil(F &&done) {
    // Polls each millisecond up to a fixed bound on the steady clock. The condition is tested
    // before the deadline, so one that came true during the last sleep still counts.
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kEventBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  AvState StateOf(AvPlayer &player) { return player.State().CurrentState(); }

  Script script;
  std::mutex mutex;
  std::vector<Received> received;
  std::function<void(s32)> on_event;
  AvPlayer *handle = nullptr;
};

constexpr s32 kStop = 1, kReady = 2, kPlay = 3, kPause = 4, kBuffering = 5, kWarning = 32;

// With neither a callback nor auto_start the player must start by itself, as there is no one to
// tell that it is ready. AddSource returns before that happens, hence the wait.
TEST_F(AvPlayerStateTest, NoCallbackMeansAutoStart) {
  script.streams = {Stream(AvPlayerStreamType::Video, "")};
  script.video_packets = 50;  // no buffering after the start
  AvPlayer &player = Make(false);
  EXPECT_EQ(StateOf(player), AvState::Initial);
  ASSERT_EQ(player.AddSource("/app0/a.mp4"), 0);
  ASSERT_TRUE(WaitUntil([&] { return StateOf(player) == AvState::Play; }));
  EXPECT_EQ(script.starts.load(), 1);
}

TEST_F(AvPlayerStateTest, AutoStartHidesReadyAndChoosesByLanguage) {
  script.streams = {
      Stream(AvPlayerStreamType::Video, "fra"), Stream(AvPlayerStreamType::Audio, "jpn"),
      Stream(AvPlayerStreamType::Audio, "eng"), Stream(AvPlayerStreamType::Audio, "eng"),
      Stream(AvPlayerStreamType::Unknown, "eng")};
  script.video_packets = 50;  // no buffering after the start
  AvPlayer &player = Make(true, true, "eng");
  ASSERT_EQ(player.AddSource("/app0/a.mp4"), 0);
  ASSERT_TRUE(WaitUntil([&] { return !Events().empty(); }));
  // Leaves time for a stray Ready or a second event to show up before the list is compared
  // exactly.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Events(), std::vector<s32>{kPlay});
  std::scoped_lock lock{script.mutex};
  // Video stream 0 is taken although "fra" does not match "eng". Audio streams 2 and 3 both match
  // and the later one wins; the Unknown stream 4 is left out despite its language.
  EXPECT_EQ(script.enabled, (std::vector<u32>{0, 3}));  // the last matching audio stream
  EXPECT_EQ(received[0].source, 0);
}

TEST_F(AvPlayerStateTest, WithoutALanguageTheFirstStreamOfEachKind) {
  script.streams = {
      Stream(AvPlayerStreamType::Audio, "jpn"), Stream(AvPlayerStreamType::Video, "x"),
      Stream(AvPlayerStreamType::Audio, "eng"), Stream(AvPlayerStreamType::Video, "y")};
  AvPlayer &player = Make(false);
  ASSERT_EQ(player.AddSource("/app0/a.mp4"), 0);
  // With no packets the player may go from Play to Buffering at once, so the test waits for the
  // source's start count and not for a state. The streams are enabled by then.
  ASSERT_TRUE(WaitUntil([&] { return script.starts == 1; }));
  std::scoped_lock lock{script.mutex};
  EXPECT_EQ(script.enabled, (std::vector<u32>{1, 0}));  // video first, then audio
}

TEST_F(AvPlayerStateTest, PauseResumeAndRestart) {
  script.streams = {Stream(AvPlayerStreamType::Video, "")};
  script.video_packets = 50;
  AvPlayer &player = Make(true);
  ASSERT_EQ(player.AddSource("/app0/a.mp4"), 0);
  // Waits for the recorded event, not just the state, so that Ready is sure to stand before the
  // events of the calls below.
  ASSERT_TRUE(WaitUntil([&] { return Events() == std::vector<s32>{kReady}; }));
  EXPECT_EQ(StateOf(player), AvState::Ready);
  testing::internal::CaptureStderr();
  // In Ready there is nothing to pause or resume. Both calls fail with a log line and must not
  // reach the source, which the counts of 1 further down confirm.
  EXPECT_EQ(player.Pause(), kErrorOperationFailed);
  EXPECT_EQ(player.Resume(), kErrorOperationFailed);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Could not pause playback."), std::string::npos);
  EXPECT_NE(log.find("Could not resume playback."), std::string::npos);
  ASSERT_EQ(player.Start(), 0);
  ASSERT_EQ(player.Pause(), 0);
  EXPECT_EQ(StateOf(player), AvState::Pause);
  ASSERT_EQ(player.Resume(), 0);
  EXPECT_EQ(StateOf(player), AvState::Play);
  ASSERT_EQ(player.Start(), 0);  // while playing: stop, then play again
  // Ready comes from AddSource, then Start, Pause and Resume give one event each, and the second
  // Start gives Stop and Play. There is no wait, so each call must deliver its events before it
  // returns.
  EXPECT_EQ(Events(), (std::vector<s32>{kReady, kPlay, kPause, kPlay, kStop, kPlay}));
  EXPECT_EQ(script.pauses.load(), 1);
  EXPECT_EQ(script.resumes.load(), 1);
  EXPECT_EQ(player.Stop(), 0);
  EXPECT_EQ(player.Stop(), kErrorOperationFailed);  // already stopped
  // The script still answers that it is active, so the false comes from the player's own state
  // after the stop.
  EXPECT_FALSE(player.IsActive());
}

// The script begins with no packets, so playback falls into Buffering soon after Start and stays
// there until enough have arrived.
TEST_F(AvPlayerStateTest, BufferingEndsAtElevenPackets) {
  script.streams = {Stream(AvPlayerStreamType::Video, "")};
  AvPlayer &player = Make(true);
  ASSERT_EQ(player.AddSource("/app0/a.mp4"), 0);
  ASSERT_TRUE(WaitUntil([&] { return StateOf(player) == AvState::Ready; }));
  ASSERT_EQ(player.Start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return StateOf(player) == AvState::Buffering; }));
  script.video_packets = 10;
  // Gives the controller time to leave Buffering too early, which ten packets must not allow.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(StateOf(player), AvState::Buffering);
  script.video_packets = 11;
  ASSERT_TRUE(WaitUntil([&] { return StateOf(player) == AvState::Play; }));
  // The state changes before its event reaches the game, so seeing Play is not enough: the fourth
  // event needs its own wait.
  ASSERT_TRUE(WaitUntil([&] { return Events().size() == 4; }));
  // Start's StatePlay is sent after its lock is released, so the controller's
  // StateBuffering may reach the game first.
  std::vector<s32> events = Events();
  EXPECT_EQ(events.front(), kReady);
  EXPECT_EQ(events.back(), kPlay);
  // Sorting drops the order of the middle two events, which may come either way round, and still
  // checks that there is one Buffering and two Plays.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<s32>{kReady, kPlay, kPlay, kBuffering}));
}

TEST_F(AvPlayerStateTest, ResumeOfAPauseTakenWhileBuffering) {
  script.streams = {Stream(AvPlayerStreamType::Video, "")};
  AvPlayer &player = Make(true);
  ASSERT_EQ(player.AddSource("/app0/a.mp4"), 0);
  ASSERT_TRUE(WaitUntil([&] { return StateOf(player) == AvState::Ready; }));
  ASSERT_EQ(player.Start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return StateOf(player) == AvState::Buffering; }));
  ASSERT_EQ(player.Pause(), 0);
  testing::internal::CaptureStderr();
  // Resume aims for the state that the pause interrupted, here Buffering, and the transition table
  // refuses that from Pause. The call still returns 0 and the game gets the Buffering event, while
  // the state stays Pause.
  EXPECT_EQ(player.Resume(), 0);
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find("Invalid state transition: Pause -> Buffering"),
      std::string::npos);
  EXPECT_EQ(StateOf(player), AvState::Pause);
  EXPECT_EQ(Events().back(), kBuffering);
}

TEST_F(AvPlayerStateTest, EndOfFileSendsStopOnce) {
  script.streams = {Stream(AvPlayerStreamType::Video, "")};
  script.video_packets = 50;
  AvPlayer &player = Make(true);
  ASSERT_EQ(player.AddSource("/app0/a.mp4"), 0);
  ASSERT_TRUE(WaitUntil([&] { return StateOf(player) == AvState::Ready; }));
  ASSERT_EQ(player.Start(), 0);
  // Set before OnEOF so that HasFrames is already true and the player does not turn to buffering
  // for want of packets.
  script.eof = true;
  script.running = false;  // the demuxer released the threads
  player.State().OnEOF();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(Events(), (std::vector<s32>{kReady, kPlay}));  // frames still to deliver
  // The source now has nothing left to deliver, and this is what lets the Stop event out.
  script.active = false;
  ASSERT_TRUE(WaitUntil([&] { return Events().size() == 3; }));
  // A second wait, to catch a Stop that would be sent again on a later round of the controller.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(Events(), (std::vector<s32>{kReady, kPlay, kStop}));
  EXPECT_EQ(StateOf(player), AvState::EndOfFile);
  EXPECT_EQ(player.Pause(), 0);  // at the end of the file: nothing to do
  EXPECT_EQ(player.Stop(), kErrorOperationFailed);
  EXPECT_EQ(player.Start(), kErrorOperationFailed);
}

// Opening succeeds, so AddSource returns 0; the failed stream search comes later, as a warning
// event and the Error state.
TEST_F(AvPlayerStateTest, StreamsNotFoundWarnAndRefuseASecondSource) {
  script.find_ok = false;
  AvPlayer &player = Make(true);
  ASSERT_EQ(player.AddSource("/app0/a.mp4"), 0);
  ASSERT_TRUE(WaitUntil([&] { return !Events().empty(); }));
  EXPECT_EQ(StateOf(player), AvState::Error);
  {
    // The lock ends with this block, before the player is called again, because OnEvent takes the
    // same mutex.
    std::scoped_lock lock{mutex};
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].event, kWarning);
    EXPECT_EQ(received[0].warning, 0x806A0004u);
  }
  testing::internal::CaptureStderr();
  // The source without streams still holds the only place, unlike one whose Init failed.
  EXPECT_EQ(player.AddSource("/app0/b.mp4"), kErrorOperationFailed);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Only one source is supported."),
            std::string::npos);
}

TEST_F(AvPlayerStateTest, FailedOpenLeavesRoomForAnotherSource) {
  script.init_ok = false;
  AvPlayer &player = Make(true);
  // A failed Init is reported by AddSource itself and leaves no source behind, so the same player
  // accepts the next one even from the Error state.
  EXPECT_EQ(player.AddSource("/app0/a.mp4"), kErrorOperationFailed);
  EXPECT_EQ(StateOf(player), AvState::Error);
  script.init_ok = true;
  EXPECT_EQ(player.AddSource("/app0/a.mp4"), 0);
  EXPECT_EQ(player.AddSource(""), kErrorOperationFailed);
}

TEST_F(AvPlayerStateTest, WarningsReachTheGameWithTheirCode) {
  AvPlayer &player = Make(true);
  // No source is needed for a warning. It is delivered to the game later, so the test waits for
  // it.
  player.State().OnWarning(0x806A00A1);
  ASSERT_TRUE(WaitUntil([&] { return !Events().empty(); }));
  std::scoped_lock lock{mutex};
  EXPECT_EQ(received[0].event, kWarning);
  EXPECT_EQ(received[0].warning, 0x806A00A1u);
}

// The game's callback runs without the source lock: calling back into the
// player from it (here on every event, Start's StatePlay included, which
// used to be sent under the exclusive lock) neither blocks nor fails.
TEST_F(AvPlayerStateTest, CallbacksMayCallBackIntoThePlayer) {
  script.streams = {Stream(AvPlayerStreamType::Video, ""), Stream(AvPlayerStreamType::Audio, "")};
  script.video_packets = 50;
  AvPlayer &player = Make(true);
  // Atomic because the hook runs on the controller thread for some events and on the test's own
  // thread for others.
  std::atomic<int> answers{0};
  on_event = [&](s32) {
    if (player.GetStreamCount() == 2 && player.EnableStream(0) == 0) ++answers;
  };
  ASSERT_EQ(player.AddSource("/app0/a.mp4"), 0);
  ASSERT_TRUE(WaitUntil([&] { return StateOf(player) == AvState::Ready; }));
  ASSERT_EQ(player.Start(), 0);
  ASSERT_EQ(player.Pause(), 0);
  ASSERT_EQ(player.Resume(), 0);
  ASSERT_EQ(player.Start(), 0);
  ASSERT_EQ(player.Stop(), 0);
  EXPECT_EQ(Events(), (std::vector<s32>{kReady, kPlay, kPause, kPlay, kStop, kPlay, kStop}));
  // One successful answer for each of the seven events. The hook finishes before its event is
  // recorded, so the count is complete once the list is.
  EXPECT_EQ(answers.load(), 7);
}

// The game's file callbacks run while the source opens its file, outside
// the source lock: one that calls back into the player is answered (a child
// process with a time limit: a lock held across the callback would hang).
TEST_F(AvPlayerStateTest, FileCallbacksWhileAddingMayCallBackIntoThePlayer) {
  // In this style the child runs the test binary afresh up to the EXPECT_EXIT, instead of going on
  // from a fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells which step went wrong: 2 the first source was refused, 3 the hook got a
  // wrong answer, 4 the second source was accepted or opened. A hang ends in the alarm's signal,
  // which is not an exit with code 0.
  const auto add = [this]() -> int {
    ::alarm(20);
    AvPlayer &player = Make(true);
    int answers = 0;
    script.on_init = [&] {
      // Each expected answer adds 1 and each wrong one 10, so 2 means that both were right and the
      // hook ran once; one wrong answer gives 11.
      answers += player.IsActive() ? 10 : 1;
      answers += player.GetStreamCount() < 0 ? 1 : 10;
    };
    if (player.AddSource("/app0/a.mp4") != 0) return 2;
    // No source yet while the file opens: neither answer sees one.
    if (answers != 2) return 3;
    script.on_init = nullptr;
    // A second source is refused before anything is opened.
    script.on_init = [&] { answers = -1; };
    // If the second source were opened, the hook would set answers to -1; a value still at 2 shows
    // that Init was not reached.
    if (player.AddSource("/app0/b.mp4") == 0 || answers != 2) return 4;
    return 0;
  };
  // std::exit leaves the child without running TearDown. The parent does not call Make, so its
  // handle stays null and there is no player to close.
  EXPECT_EXIT(std::exit(add()), testing::ExitedWithCode(0), "");
}

// The game closes the player from its own callback, which runs on the
// player's controller thread: the player goes away once the controller has
// left it, not under its feet.
TEST_F(AvPlayerStateTest, CallbackMayCloseThePlayer) {
  // Closes once from the Ready event, while the source is still being set up, and once from a
  // warning sent after the player has settled.
  for (const s32 closing_event : {kReady, kWarning}) {
    script.streams = {Stream(AvPlayerStreamType::Video, "")};
    script.destroyed = 0;
    AvPlayer &player = Make(true);
    std::atomic<int> closed{0};
    on_event = [&, closing_event](s32 event) {
      if (event == closing_event && DestroyPlayer(handle)) ++closed;
    };
    ASSERT_EQ(player.AddSource("/app0/a.mp4"), 0);
    if (closing_event == kWarning) {
      ASSERT_TRUE(WaitUntil([&] { return StateOf(player) == AvState::Ready; }));
      player.State().OnWarning(0x806A00A1);
    }
    // DestroyPlayer returns inside the callback before the player is gone, so the destruction of
    // its source is what shows that it was really released. The player reference must not be used
    // after this.
    ASSERT_TRUE(WaitUntil([&] { return script.destroyed.load() == 1; })) << closing_event;
    EXPECT_EQ(closed.load(), 1);
    // The old pointer serves as a key for the lookup here and is not followed.
    EXPECT_EQ(FindPlayer(handle), nullptr);
    // The hook refers to locals of this round, so it is dropped before they go out of scope.
    on_event = nullptr;
    handle = nullptr;
  }
}

// Each row names a target state and the states from which it is refused; any other pair must be
// accepted. Stop, Ready and Error can be entered from everywhere.
TEST(AvPlayerTransitions, Table) {
  using S = AvState;
  struct Case {
    S to;
    std::vector<S> refused;
  } cases[] = {
      {S::Play, {S::Stop, S::EndOfFile, S::Error}},
      {S::Pause, {S::Stop, S::EndOfFile, S::Starting, S::Error}},
      {S::Jump, {S::Stop, S::EndOfFile, S::TrickMode, S::Starting, S::Error}},
      {S::TrickMode, {S::Stop, S::EndOfFile, S::Jump, S::Starting, S::Error}},
      {S::Buffering, {S::Stop, S::EndOfFile, S::Pause, S::Starting, S::Error}},
      {S::Stop, {}},
      {S::Ready, {}},
      {S::Error, {}},
  };
  for (const Case &c : cases) {
    // Goes through the state values 0 to 14 for each target, so a pair that is wrongly refused
    // fails as surely as one wrongly allowed. For example Pause -> Buffering must be refused and
    // Pause -> Play accepted, which an ordinary Resume relies on.
    for (u32 from = 0; from <= 14; ++from) {
      const bool refused =
          std::find(c.refused.begin(), c.refused.end(), static_cast<S>(from)) != c.refused.end();
      EXPECT_EQ(IsStateTransitionValid(static_cast<S>(from), c.to), !refused)
          << AvStateName(static_cast<S>(from)) << " -> " << AvStateName(c.to);
    }
  }
  EXPECT_EQ(AvStateName(S::EndOfFile), "EndOfFile");
  EXPECT_EQ(AvStateName(S::C0x0B), "C0x0B");
}

}  // namespace
