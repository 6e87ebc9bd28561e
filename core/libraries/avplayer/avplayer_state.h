// The media player's state machine: the player's one source, its current
// and previous state, the events sent to the game, and the controller
// thread "orvane:AvController", which handles queued events and watches
// buffering and the end of the file. Events reach the game's callback only
// after the source lock is released.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "core/libraries/kernel/thread.h"

namespace Libraries::AvPlayer {

enum class AvState : u32 {
    Unknown = 0,
    Initial = 1,
    AddingSource = 2,
    Ready = 3,
    Play = 4,
    Stop = 5,
    EndOfFile = 6,
    Pause = 7,
    C0x08 = 8,
    Jump = 9,
    TrickMode = 10,
    C0x0B = 11,
    Buffering = 12,
    Starting = 13,
    Error = 14,
};

enum class AvPlayerEvents : s32 {
    StateStop = 1,
    StateReady = 2,
    StatePlay = 3,
    StatePause = 4,
    StateBuffering = 5,
    TimedTextDelivery = 16,
    WarningId = 32,
    Encryption = 48,
    DrmError = 64,
};

std::string_view AvStateName(AvState state);
std::string_view AvEventName(AvPlayerEvents event);
// Whether a validated change from `from` to `to` is allowed.
bool IsStateTransitionValid(AvState from, AvState to);

class AvPlayerState final : public AvPlayerStateCallback {
public:
    using SourceFactory = std::function<std::unique_ptr<IMediaSource>(AvPlayerStateCallback&)>;

    // Without a factory the source is an AvPlayerSource.
    explicit AvPlayerState(const AvPlayerInitData& init_data, SourceFactory factory = {});
    ~AvPlayerState() override;

    void PostInit(const AvPlayerPostInitData& post_init_data);
    bool AddSource(std::string_view path, AvPlayerSourceType source_type);
    s32 GetStreamCount();
    bool GetStreamInfo(u32 index, AvPlayerStreamInfo& info);
    bool EnableStream(u32 index);
    bool Start();
    bool Stop();
    bool Pause();
    bool Resume();
    void SetAvSyncMode(AvPlayerAvSyncMode mode);
    bool SetLooping(bool looping);
    bool GetVideoData(AvPlayerFrameInfo& info);
    bool GetVideoData(AvPlayerFrameInfoEx& info);
    bool GetAudioData(AvPlayerFrameInfo& info);
    bool IsActive();
    u64 CurrentTime();

    AvState CurrentState() const {
        return current_state.load();
    }
    AvState PreviousState() const {
        return previous_state.load();
    }

    // True on the controller thread, where the game's event callback runs.
    bool OnControllerThread() const;
    // True on the controller or on the source's demuxer or decoders, where
    // the game's file callbacks run.
    bool OnPlayerThread() const;
    // The player closed from one of its own threads: `owner` (the player's
    // last reference) is released on the controller once its body has
    // returned, and the controller takes no further event.
    void ReleaseOnControllerExit(std::shared_ptr<void> owner);

    // AvPlayerStateCallback
    AvPlayerAvSyncMode GetSyncMode() override;
    void OnWarning(u32 code) override;
    void OnError() override;
    void OnEOF() override;

private:
    struct Event {
        enum class Kind : u32 { Warning = 22, AddSource = 40 } kind;
        u32 payload;
    };
    // Events decided under the source lock and sent after it is released.
    using Pending = std::vector<AvPlayerEvents>;

    static void AutoPlayEventCallback(void* object, s32 event_id, s32 source_id, void* data);
    static void DefaultEventCallback(void* object, s32 event_id, s32 source_id, void* data);

    bool SetState(AvState state);
    void SetStateDirect(AvState state);
    void EmitEvent(AvPlayerEvents event, void* data = nullptr);
    void EmitAll(const Pending& events);
    // The event of a state (Ready, Play, Stop, Pause, Buffering), if any.
    void OnPlaybackStateChanged(AvState state, Pending& pending);
    bool StopLocked(Pending& pending);
    void AddSourceEvent();
    void WarningEvent(u32 code);
    void AvControllerThread(std::stop_token stoken);
    void ProcessEvent();
    void UpdateBufferingState();
    void UpdateEndOfFileState();

    SourceFactory make_source;
    std::unique_ptr<IMediaSource> source;
    AvPlayerInitData init_data{};
    AvPlayerPostInitData post_init_data{};
    void* game_event_object = nullptr;
    AvPlayerEventCallback game_event_callback = nullptr;
    bool auto_start = false;
    char default_language[4]{};
    std::atomic<AvPlayerAvSyncMode> sync_mode{0};
    std::atomic<AvState> current_state{AvState::Unknown};
    std::atomic<AvState> previous_state{AvState::Unknown};
    std::atomic<bool> stop_reported{false};
    std::shared_mutex source_mutex;
    std::mutex state_mutex;
    std::mutex event_processing_mutex;
    std::atomic<std::thread::id> controller_id{};
    std::atomic<bool> closing{false};
    std::mutex release_mutex;
    std::shared_ptr<void> release_on_exit;
    Kernel::Thread controller_thread;
    LockedQueue<Event> event_queue;
};

} // namespace Libraries::AvPlayer
