// The media player's state machine. See avplayer_state.h.
#include "core/libraries/avplayer/avplayer_state.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "common/logging/log.h"
#include "common/thread.h"
#include "core/libraries/guest_args.h"

namespace Libraries::AvPlayer {

namespace {

// Drives one media source through a set of states and reports the changes to the game. A call such
// as Start or Pause works on the source under source_mutex, changes the state under state_mutex
// and gathers its events in a Pending list that is sent once the source lock is gone. AddSource
// opens the file and queues an event; the controller thread then finds the streams and moves to
// Ready. While its queue is empty, that thread polls for missing frames and for the end of
// playback. In auto-start mode the StateReady event is answered here, by picking streams and
// calling Start, instead of being passed to the game.
constexpr std::string_view kStateNames[] = {
    "Unknown", "Initial", "AddingSource", "Ready", "Play",      "Stop",     "EndOfFile", "Pause",
    "C0x08",   "Jump",    "TrickMode",    "C0x0B", "Buffering", "Starting", "Error"};

// The language code of a stream (video and audio at offset 20, subtitles at
// offset 8), as a text of at most 4 bytes.
std::string_view StreamLanguage(const AvPlayerStreamInfo& info) {
    const char* code = info.type == static_cast<u32>(AvPlayerStreamType::TimedText)
                           ? info.details.subtitle.language_code
                           : info.details.video.language_code;
    // The length is capped because a code that fills its 4 bytes has no terminator.
    return {code, strnlen(code, 4)};
}

} // namespace

std::string_view AvStateName(AvState state) {
    const auto index = static_cast<u32>(state);
    // The table is indexed by the enum's value, so its order must match AvState; a value past
    // Error (14) gives an empty name.
    return index < std::size(kStateNames) ? kStateNames[index] : "";
}

std::string_view AvEventName(AvPlayerEvents event) {
    switch (event) {
    case AvPlayerEvents::StateStop:
        return "StateStop";
    case AvPlayerEvents::StateReady:
        return "StateReady";
    case AvPlayerEvents::StatePlay:
        return "StatePlay";
    case AvPlayerEvents::StatePause:
        return "StatePause";
    case AvPlayerEvents::StateBuffering:
        return "StateBuffering";
    case AvPlayerEvents::TimedTextDelivery:
        return "TimedTextDelivery";
    case AvPlayerEvents::WarningId:
        return "WarningId";
    case AvPlayerEvents::Encryption:
        return "Encryption";
    case AvPlayerEvents::DrmError:
        return "DrmError";
    }
    return "";
}

// Each case lists the states a move is refused from; targets without a case, such as Ready or
// Stop, are accepted from anywhere. Play does not refuse Starting, which is what lets Start go
// Stop -> Starting -> Play although Stop -> Play is refused. SetState applies this check,
// SetStateDirect does not.
bool IsStateTransitionValid(AvState from, AvState to) {
    using S = AvState;
    auto refused = [from](std::initializer_list<S> states) {
        return std::find(states.begin(), states.end(), from) != states.end();
    };
    switch (to) {
    case S::Play:
        return !refused({S::Stop, S::EndOfFile, S::Error});
    case S::Pause:
        return !refused({S::Stop, S::EndOfFile, S::Starting, S::Error});
    case S::Jump:
        return !refused({S::Stop, S::EndOfFile, S::TrickMode, S::Starting, S::Error});
    case S::TrickMode:
        return !refused({S::Stop, S::EndOfFile, S::Jump, S::Starting, S::Error});
    case S::Buffering:
        return !refused({S::Stop, S::EndOfFile, S::Pause, S::Starting, S::Error});
    default:
        return true;
    }
}

AvPlayerState::AvPlayerState(const AvPlayerInitData& data, SourceFactory factory)
    : make_source{std::move(factory)}, init_data{data} {
    if (!make_source) {
        make_source = [](AvPlayerStateCallback& state) {
            return std::make_unique<AvPlayerSource>(state);
        };
    }
    game_event_object = data.event_replacement.object_ptr;
    game_event_callback = data.event_replacement.event_callback;
    // Without a game callback nobody could answer StateReady, so playback then starts by itself
    // even if auto_start was not asked for.
    if (game_event_callback == nullptr || data.auto_start) {
        auto_start = true;
        init_data.event_replacement.event_callback = &AutoPlayEventCallback;
    } else {
        init_data.event_replacement.event_callback = &DefaultEventCallback;
    }
    // The source is handed this modified init_data, so an event sent through it arrives at the
    // static callbacks with this object. The game's own object and callback were saved above and
    // are used by DefaultEventCallback alone.
    init_data.event_replacement.object_ptr = this;
    // The game's language code; one it cannot read leaves no language.
    if (!GuestRead(data.default_language, default_language, sizeof(default_language))) {
        std::memset(default_language, 0, sizeof(default_language));
    }
    // Set before the thread starts, so the controller does not see Unknown.
    SetStateDirect(AvState::Initial);
    controller_thread.Run([this](std::stop_token stoken) {
        AvControllerThread(stoken);
        std::shared_ptr<void> owner;
        {
            std::scoped_lock lock{release_mutex};
            owner = std::move(release_on_exit);
        }
        // Releasing `owner` may destroy this state: nothing touches it after.
    });
}

bool AvPlayerState::OnControllerThread() const {
    // Until the controller has stored its id, controller_id holds the default id, which equals
    // that of no running thread.
    return controller_id.load() == std::this_thread::get_id();
}

bool AvPlayerState::OnPlayerThread() const {
    return OnControllerThread() || SourceThreadOwner() == this;
}

void AvPlayerState::ReleaseOnControllerExit(std::shared_ptr<void> owner) {
    {
        std::scoped_lock lock{release_mutex};
        release_on_exit = std::move(owner);
    }
    // Set after the owner is stored: the controller may leave its loop as soon as it sees this
    // flag, and would then find no owner to release.
    closing = true;
}

AvPlayerState::~AvPlayerState() {
    std::unique_ptr<IMediaSource> taken;
    {
        // The exclusive lock waits for calls still using the source under the shared lock; calls
        // that come later find it null and fail.
        std::unique_lock lock{source_mutex};
        taken = std::move(source);
    }
    // Destroyed (stopped, its buffers returned to the game) outside the lock.
    taken.reset();
    controller_thread.RequestStop();
    controller_thread.Join();
    event_queue.Clear();
}

void AvPlayerState::PostInit(const AvPlayerPostInitData& data) {
    post_init_data = data;
}

// Returns true once the file is open and the AddSource event is queued. The streams are not known
// yet at that point: Ready, or Error, follows later from ProcessEvent.
bool AvPlayerState::AddSource(std::string_view path, AvPlayerSourceType) {
    if (path.empty()) {
        LOG_ERROR(Lib_AvPlayer, "File path is empty.");
        return false;
    }
    {
        // An early check that avoids opening a file for nothing. The lock is dropped before the
        // open, so the test is repeated under the exclusive lock below.
        std::shared_lock lock{source_mutex};
        if (source) {
            LOG_ERROR(Lib_AvPlayer, "Only one source is supported.");
            return false;
        }
    }
    // The file is opened (the game's open, size and read callbacks) before
    // the source is shared, without the lock: a callback may call back into
    // the player.
    std::unique_ptr<IMediaSource> opened = make_source(*this);
    if (!opened->Init(init_data, path)) {
        SetStateDirect(AvState::Error);
        return false;
    }
    {
        std::unique_lock lock{source_mutex};
        if (!source) {
            source = std::move(opened);
        }
    }
    // A moved-from unique_ptr is null, so a pointer still set here means that the slot was already
    // taken.
    if (opened) {
        // Another source came first; this one closes outside the lock.
        LOG_ERROR(Lib_AvPlayer, "Only one source is supported.");
        return false;
    }
    // Queued after the source is in place, since the controller looks for streams in `source` as
    // soon as it takes the event.
    AddSourceEvent();
    return true;
}

s32 AvPlayerState::GetStreamCount() {
    std::shared_lock lock{source_mutex};
    if (!source) {
        LOG_ERROR(Lib_AvPlayer, "Could not get stream count. No source.");
        // AutoPlayEventCallback treats this like a source with no streams and stops.
        return -1;
    }
    return source->GetStreamCount();
}

bool AvPlayerState::GetStreamInfo(u32 index, AvPlayerStreamInfo& info) {
    std::shared_lock lock{source_mutex};
    if (!source) {
        LOG_ERROR(Lib_AvPlayer, "Could not get stream {} info. No source.", index);
        return false;
    }
    return source->GetStreamInfo(index, info);
}

bool AvPlayerState::EnableStream(u32 index) {
    std::shared_lock lock{source_mutex};
    return source && source->EnableStream(index);
}

// The caller holds source_mutex, shared or exclusive, and sends `pending` after releasing it.
// Returns false, with state and events unchanged, if there is no source, the player is already in
// Stop, or the source refuses to stop.
bool AvPlayerState::StopLocked(Pending& pending) {
    if (!source || current_state == AvState::Stop || !source->Stop()) {
        return false;
    }
    SetStateDirect(AvState::Stop);
    // Keeps UpdateEndOfFileState from sending another StateStop for this run; Start clears it
    // again.
    stop_reported = true;
    pending.push_back(AvPlayerEvents::StateStop);
    return true;
}

bool AvPlayerState::Start() {
    Pending pending;
    bool started = false;
    {
        std::unique_lock lock{source_mutex};
        const AvState now = current_state;
        // From any state but Ready and Stop the running playback is stopped first. A Start during
        // Pause thus sends StateStop and then StatePlay, in that order. Without a source
        // StopLocked fails, which ends up in this error branch.
        if (now != AvState::Ready && now != AvState::Stop && !StopLocked(pending)) {
            LOG_ERROR(Lib_AvPlayer, "Could not start playback.");
        } else if (source) {
            // A new run may report its own end, so the flag is cleared before the source starts.
            stop_reported = false;
            // Unchecked on purpose of the state table: Play is refused from Stop but accepted from
            // Starting.
            SetStateDirect(AvState::Starting);
            if (source->Start()) {
                SetState(AvState::Play);
                pending.push_back(AvPlayerEvents::StatePlay);
                started = true;
            } else {
                LOG_ERROR(Lib_AvPlayer, "Could not start playback.");
                SetStateDirect(AvState::Error);
            }
        }
    }
    // Also needed when the start failed, because the StateStop of the earlier playback may be
    // waiting in the list.
    EmitAll(pending);
    return started;
}

bool AvPlayerState::Stop() {
    Pending pending;
    bool stopped = false;
    {
        std::shared_lock lock{source_mutex};
        stopped = StopLocked(pending);
    }
    EmitAll(pending);
    return stopped;
}

bool AvPlayerState::Pause() {
    Pending pending;
    {
        std::shared_lock lock{source_mutex};
        const AvState now = current_state;
        if (now == AvState::EndOfFile) {
            // Pausing after the end of the file counts as success, but changes nothing and sends
            // no event.
            return true;
        }
        if (!source || now == AvState::Pause || now == AvState::Ready || now == AvState::Initial ||
            now == AvState::Unknown || now == AvState::AddingSource) {
            LOG_ERROR(Lib_AvPlayer, "Could not pause playback.");
            return false;
        }
        // A refused move (from Stop, say) leaves the source's clock running.
        if (!IsStateTransitionValid(now, AvState::Pause)) {
            LOG_ERROR(Lib_AvPlayer, "Invalid state transition: {} -> {}", AvStateName(now),
                      AvStateName(AvState::Pause));
            return false;
        }
        source->Pause();
        // The check above ran without state_mutex, and the source's OnEOF or OnError can change
        // the state in between. SetState tests again under that mutex; if it refuses, the source's
        // pause is undone.
        if (!SetState(AvState::Pause)) {
            source->Resume();
            return false;
        }
        pending.push_back(AvPlayerEvents::StatePause);
    }
    EmitAll(pending);
    return true;
}

bool AvPlayerState::Resume() {
    Pending pending;
    {
        std::shared_lock lock{source_mutex};
        if (!source || current_state != AvState::Pause) {
            LOG_ERROR(Lib_AvPlayer, "Could not resume playback.");
            return false;
        }
        source->Resume();
        // Read before SetState, which overwrites previous_state with Pause. After Play -> Pause
        // this holds Play, so playback returns to Play and StatePlay is sent.
        const AvState previous = previous_state;
        SetState(previous);
        OnPlaybackStateChanged(previous, pending);
    }
    EmitAll(pending);
    return true;
}

void AvPlayerState::SetAvSyncMode(AvPlayerAvSyncMode mode) {
    sync_mode = mode;
}

bool AvPlayerState::SetLooping(bool looping) {
    std::shared_lock lock{source_mutex};
    if (!source) {
        LOG_ERROR(Lib_AvPlayer, "Could not set loop flag. No source.");
        return false;
    }
    source->SetLooping(looping);
    return true;
}

bool AvPlayerState::GetVideoData(AvPlayerFrameInfo& info) {
    std::shared_lock lock{source_mutex};
    if (!source) {
        return false;
    }
    AvPlayerFrameInfoEx ex{};
    if (!source->GetVideoData(ex)) {
        return false;
    }
    // Clears bytes 8 to 39 before the fields are filled, so parts of the details not copied below
    // read as zero. It has to come before the assignments or it could wipe them. When no frame is
    // available, `info` is left untouched.
    std::memset(reinterpret_cast<u8*>(&info) + 8, 0, 32);
    info.data = ex.data;
    info.timestamp = ex.timestamp;
    info.details.video.width = ex.width;
    info.details.video.height = ex.height;
    info.details.video.aspect_ratio = ex.aspect_ratio;
    return true;
}

bool AvPlayerState::GetVideoData(AvPlayerFrameInfoEx& info) {
    std::shared_lock lock{source_mutex};
    return source && source->GetVideoData(info);
}

bool AvPlayerState::GetAudioData(AvPlayerFrameInfo& info) {
    std::shared_lock lock{source_mutex};
    return source && source->GetAudioData(info);
}

bool AvPlayerState::IsActive() {
    std::shared_lock lock{source_mutex};
    const AvState now = current_state;
    // Stop and Error count as inactive whatever the source itself would answer.
    if (!source || now == AvState::Stop || now == AvState::Error) {
        return false;
    }
    return source->IsActive();
}

u64 AvPlayerState::CurrentTime() {
    std::shared_lock lock{source_mutex};
    if (!source) {
        LOG_ERROR(Lib_AvPlayer, "Could not get current time. No source.");
        return 0;
    }
    return source->CurrentTime();
}

// Reads an atomic and takes no lock, so the source can call it even while a player call holds
// source_mutex.
AvPlayerAvSyncMode AvPlayerState::GetSyncMode() {
    return sync_mode;
}

void AvPlayerState::OnWarning(u32 code) {
    WarningEvent(code);
}

// Only queues the code. ProcessEvent sends it from the controller thread, so whoever raises a
// warning does not run the game's callback.
void AvPlayerState::WarningEvent(u32 code) {
    event_queue.Push({Event::Kind::Warning, code});
}

void AvPlayerState::OnError() {
    SetStateDirect(AvState::Error);
}

// Changes the state and sends nothing. The controller notices EndOfFile on a later poll and
// reports StateStop once the source is no longer active.
void AvPlayerState::OnEOF() {
    SetStateDirect(AvState::EndOfFile);
}

// The check and the change happen under one hold of state_mutex, so no other change can slip in
// between. A refused move leaves both the current and the previous state as they were.
bool AvPlayerState::SetState(AvState state) {
    std::scoped_lock lock{state_mutex};
    const AvState now = current_state;
    if (!IsStateTransitionValid(now, state)) {
        LOG_ERROR(Lib_AvPlayer, "Invalid state transition: {} -> {}", AvStateName(now),
                  AvStateName(state));
        return false;
    }
    previous_state = now;
    current_state = state;
    return true;
}

// Skips the transition table, for moves that must succeed from any state, such as Error, Stop or
// EndOfFile. It still records the previous state.
void AvPlayerState::SetStateDirect(AvState state) {
    std::scoped_lock lock{state_mutex};
    previous_state = current_state.load();
    current_state = state;
}

// Only adds the matching event to the list; the state itself is changed by the caller. States such
// as Starting or Jump add nothing.
void AvPlayerState::OnPlaybackStateChanged(AvState state, Pending& pending) {
    switch (state) {
    case AvState::Ready:
        pending.push_back(AvPlayerEvents::StateReady);
        break;
    case AvState::Play:
        pending.push_back(AvPlayerEvents::StatePlay);
        break;
    case AvState::Stop:
        pending.push_back(AvPlayerEvents::StateStop);
        break;
    case AvState::Pause:
        pending.push_back(AvPlayerEvents::StatePause);
        break;
    case AvState::Buffering:
        pending.push_back(AvPlayerEvents::StateBuffering);
        break;
    default:
        break;
    }
}

// Must be called without source_mutex: the callback may call back into the player, and the
// auto-start one takes that mutex shared in GetStreamCount and exclusively in Start, which would
// deadlock.
void AvPlayerState::EmitEvent(AvPlayerEvents event, void* data) {
    LOG_INFO(Lib_AvPlayer, "Sending event to the game: id = {}", AvEventName(event));
    init_data.event_replacement.event_callback(this, static_cast<s32>(event), 0, data);
}

void AvPlayerState::EmitAll(const Pending& events) {
    for (const AvPlayerEvents event : events) {
        EmitEvent(event);
    }
}

// `object` is this player, not the game's object, which is put back here. The source id passed on
// is 0 whatever came in, and without a game callback the event is dropped.
void AvPlayerState::DefaultEventCallback(void* object, s32 event_id, s32, void* data) {
    auto* self = static_cast<AvPlayerState*>(object);
    if (self->game_event_callback != nullptr) {
        const GuestCallback mark{"media player event callback", self->game_event_callback};
        self->game_event_callback(self->game_event_object, event_id, 0, data);
    }
}

// StateReady is handled here and not forwarded; other events go on to the game's callback if there
// is one. No streams, or a stream whose info cannot be read, leads to Stop instead of Start.
void AvPlayerState::AutoPlayEventCallback(void* object, s32 event_id, s32 source_id, void* data) {
    auto* self = static_cast<AvPlayerState*>(object);
    if (event_id != static_cast<s32>(AvPlayerEvents::StateReady)) {
        DefaultEventCallback(object, event_id, source_id, data);
        return;
    }
    const s32 count = self->GetStreamCount();
    if (count <= 0) {
        self->Stop();
        return;
    }
    // One choice for each stream type from 0 to 2, the values that index this array; streams of a
    // higher type are skipped.
    std::optional<u32> chosen[3];
    const std::string_view language{self->default_language, strnlen(self->default_language, 4)};
    for (s32 i = 0; i < count; ++i) {
        AvPlayerStreamInfo info{};
        if (!self->GetStreamInfo(static_cast<u32>(i), info)) {
            self->Stop();
            return;
        }
        if (info.type > 2) {
            continue;
        }
        auto& slot = chosen[info.type];
        if (!slot) {
            slot = static_cast<u32>(i);
        }
        // The first stream of a type is the fallback, and a language match replaces it, so the
        // last match wins. With streams 1 "fre", 2 "eng" and 3 "eng" of one type and the language
        // "eng", the slot goes 1, 2, 3. An empty language is excluded, or it would match streams
        // that carry no code.
        if (!language.empty() && language == StreamLanguage(info)) {
            slot = static_cast<u32>(i);
        }
    }
    for (const auto& index : chosen) {
        if (index) {
            self->EnableStream(*index);
        }
    }
    self->Start();
}

void AvPlayerState::AddSourceEvent() {
    // The state is set before the push. The other way round, the controller could already have
    // reached Ready and this would set it back to AddingSource.
    SetStateDirect(AvState::AddingSource);
    event_queue.Push({Event::Kind::AddSource, 0});
}

void AvPlayerState::AvControllerThread(std::stop_token stoken) {
    Common::SetCurrentThreadName("orvane:AvController");
    controller_id = std::this_thread::get_id();
    // `closing` is tested between events, so the event being handled finishes but no further one
    // is taken.
    while (!stoken.stop_requested() && !closing) {
        // Queued events go first; buffering and the end of the file are looked at only when the
        // queue is empty, after a 5 ms sleep that keeps the thread from spinning.
        if (event_queue.Size() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
            UpdateBufferingState();
        } else {
            ProcessEvent();
        }
    }
}

void AvPlayerState::ProcessEvent() {
    std::scoped_lock processing{event_processing_mutex};
    auto event = event_queue.Pop();
    if (!event) {
        return;
    }
    switch (event->kind) {
    case Event::Kind::Warning: {
        u32 code = event->payload;
        // The game receives a pointer to this local, which is valid only for the duration of the
        // callback.
        EmitEvent(AvPlayerEvents::WarningId, &code);
        break;
    }
    case Event::Kind::AddSource: {
        bool found = false;
        {
            std::unique_lock lock{source_mutex};
            // Also false when the source is already gone, as the destructor takes it before
            // stopping this thread.
            found = source && source->FindStreams();
        }
        if (found) {
            // Ready must be set before the event goes out: Start, called by the auto-start
            // callback, would otherwise see AddingSource and try to stop the source first.
            SetState(AvState::Ready);
            EmitEvent(AvPlayerEvents::StateReady);
        } else {
            // Goes into the queue and reaches the game on a later pass of the loop, when the state
            // is already Error.
            OnWarning(static_cast<u32>(kErrorNotSupported));
            SetStateDirect(AvState::Error);
        }
        break;
    }
    }
}

void AvPlayerState::UpdateBufferingState() {
    const AvState now = current_state;
    Pending pending;
    if (now == AvState::EndOfFile) {
        UpdateEndOfFileState();
        return;
    }
    if (now == AvState::Buffering) {
        {
            std::shared_lock lock{source_mutex};
            // Buffering begins when HasFrames(0) fails but ends only when HasFrames(10) succeeds.
            // The two different limits keep the state from flipping back and forth on every poll.
            if (!source || !source->HasFrames(10)) {
                return;
            }
            const AvState previous = previous_state;
            // A previous state up to TrickMode (10) resumes as Play. The usual case is Play (4),
            // from which the branch below enters Buffering.
            if (static_cast<u32>(previous) <= 10) {
                SetState(AvState::Play);
                pending.push_back(AvPlayerEvents::StatePlay);
            } else {
                SetState(previous);
                OnPlaybackStateChanged(previous, pending);
            }
        }
        EmitAll(pending);
    } else if (now == AvState::Play) {
        {
            std::shared_lock lock{source_mutex};
            if (!source || source->HasFrames(0)) {
                return;
            }
            SetState(AvState::Buffering);
            pending.push_back(AvPlayerEvents::StateBuffering);
        }
        EmitAll(pending);
    }
}

void AvPlayerState::UpdateEndOfFileState() {
    bool report = false;
    {
        std::shared_lock lock{source_mutex};
        // The exchange stands last so that the flag is used up only once the source has become
        // inactive. It makes StateStop go out once per run, although this is polled repeatedly
        // while the state stays EndOfFile.
        report = source && !source->IsActive() && !stop_reported.exchange(true);
    }
    if (report) {
        EmitEvent(AvPlayerEvents::StateStop);
    }
}

} // namespace Libraries::AvPlayer
