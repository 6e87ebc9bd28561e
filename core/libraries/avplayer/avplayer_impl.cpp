// The player object and the table of live players. See avplayer_impl.h.
#include "core/libraries/avplayer/avplayer_impl.h"

#include <unordered_map>

#include "common/logging/log.h"
#include "core/libraries/guest_args.h"

namespace Libraries::AvPlayer {

namespace {

// Puts a player object between the game and the playback state. CreatePlayer stores each player in
// a table keyed by its address, FindPlayer turns a handle back into a shared reference, and
// DestroyPlayer takes the entry out. Each player hands its state a copy of the init data whose
// callbacks point at the static functions here, and these forward to the game's own callbacks with
// the game's object pointer. File callbacks also pass through file_mutex and the open count, so
// that CloseGameFile can cut them off. The remaining methods forward to the state, several of them
// turning its answer into a result code.
std::mutex players_mutex;
std::unordered_map<const void*, std::shared_ptr<AvPlayer>> players;

AvPlayer* Self(void* object) {
    return static_cast<AvPlayer*>(object);
}

} // namespace

// The state is declared last in the class, so it is destroyed first: callbacks made while it is
// torn down still find game_init_data and the file mutex alive.
AvPlayer::AvPlayer(const AvPlayerInitData& data, AvPlayerState::SourceFactory factory)
    : init_data{StubInitData(data)}, game_init_data{data}, state{std::make_unique<AvPlayerState>(
                                                               init_data, std::move(factory))} {}

// Runs while init_data is being initialised, before game_init_data exists, so it reads only its
// parameter. The callbacks get `this` as their object, which ties the copy to this player's
// address.
AvPlayerInitData AvPlayer::StubInitData(const AvPlayerInitData& data) {
    AvPlayerInitData result = data;
    result.memory_replacement = {this, &Allocate, &Deallocate, &AllocateTexture,
                                 &DeallocateTexture};
    const AvPlayerFileReplacement& file = data.file_replacement;
    // The file callbacks are taken over as a complete set or not at all. With one of the four
    // missing the set is left empty, and the source, seeing no open callback, goes to the host
    // file instead.
    if (file.open != nullptr && file.close != nullptr && file.read_offset != nullptr &&
        file.size != nullptr) {
        result.file_replacement = {this, &OpenFile, &CloseFile, &ReadOffsetFile, &SizeFile};
    } else {
        result.file_replacement = {};
    }
    return result;
}

// Takes no lock and ignores file_given_back, as do the other three memory callbacks: buffers must
// still find their way back to the game after its file has been closed.
void* AvPlayer::Allocate(void* object, u32 alignment, u32 size) {
    const auto& memory = Self(object)->game_init_data.memory_replacement;
    const GuestCallback mark{"media player allocate callback", memory.allocate};
    return memory.allocate(memory.object_ptr, alignment, size);
}

void AvPlayer::Deallocate(void* object, void* memory_ptr) {
    const auto& memory = Self(object)->game_init_data.memory_replacement;
    const GuestCallback mark{"media player deallocate callback", memory.deallocate};
    memory.deallocate(memory.object_ptr, memory_ptr);
}

void* AvPlayer::AllocateTexture(void* object, u32 alignment, u32 size) {
    const auto& memory = Self(object)->game_init_data.memory_replacement;
    const GuestCallback mark{"media player allocate-texture callback", memory.allocate_texture};
    return memory.allocate_texture(memory.object_ptr, alignment, size);
}

void AvPlayer::DeallocateTexture(void* object, void* memory_ptr) {
    const auto& memory = Self(object)->game_init_data.memory_replacement;
    const GuestCallback mark{"media player deallocate-texture callback", memory.deallocate_texture};
    memory.deallocate_texture(memory.object_ptr, memory_ptr);
}

s32 AvPlayer::OpenFile(void* object, const char* path) {
    AvPlayer* self = Self(object);
    std::scoped_lock lock{self->file_mutex};
    if (self->file_given_back) {
        return -1;
    }
    const auto& file = self->game_init_data.file_replacement;
    const GuestCallback mark{"media player file open callback", file.open};
    const s32 result = file.open(file.object_ptr, path);
    // Only a successful open counts, because CloseGameFile calls the game's close callback once
    // for each count left.
    self->open_files += result >= 0 ? 1 : 0;
    return result;
}

s32 AvPlayer::CloseFile(void* object) {
    AvPlayer* self = Self(object);
    std::scoped_lock lock{self->file_mutex};
    if (self->file_given_back || self->open_files == 0) {
        return 0;
    }
    // Counted down before the callback runs. If the game closes the player from inside it,
    // CloseGameFile enters through the recursive mutex and must not close this same file again.
    --self->open_files;
    const auto& file = self->game_init_data.file_replacement;
    const GuestCallback mark{"media player file close callback", file.close};
    return file.close(file.object_ptr);
}

s32 AvPlayer::ReadOffsetFile(void* object, u8* buffer, u64 position, u32 length) {
    AvPlayer* self = Self(object);
    std::scoped_lock lock{self->file_mutex};
    if (self->file_given_back) {
        return -1;
    }
    const auto& file = self->game_init_data.file_replacement;
    const GuestCallback mark{"media player file read callback", file.read_offset};
    return file.read_offset(file.object_ptr, buffer, position, length);
}

u64 AvPlayer::SizeFile(void* object) {
    AvPlayer* self = Self(object);
    std::scoped_lock lock{self->file_mutex};
    if (self->file_given_back) {
        return 0;
    }
    const auto& file = self->game_init_data.file_replacement;
    const GuestCallback mark{"media player file size callback", file.size};
    return file.size(file.object_ptr);
}

// Taking the mutex waits for a file callback that is running on another thread. The flag is set
// under it, so whichever file call gets the mutex next is refused.
void AvPlayer::CloseGameFile() {
    std::scoped_lock lock{file_mutex};
    file_given_back = true;
    const auto& file = game_init_data.file_replacement;
    for (; open_files != 0; --open_files) {
        const GuestCallback mark{"media player file close callback", file.close};
        file.close(file.object_ptr);
    }
}

s32 AvPlayer::AddSource(std::string_view path) {
    return AddSourceEx(path, AvPlayerSourceType::Unknown);
}

// The type given by the caller decides only whether the source is refused: Hls is refused even for
// a path ending in .mp4. The state receives the type derived from the path.
s32 AvPlayer::AddSourceEx(std::string_view path, AvPlayerSourceType source_type) {
    const AvPlayerSourceType derived = GetSourceType(path);
    const AvPlayerSourceType effective =
        source_type == AvPlayerSourceType::Unknown ? derived : source_type;
    if (effective == AvPlayerSourceType::Hls) {
        LOG_ERROR(Lib_AvPlayer, "HTTP Live Streaming is not implemented");
        return kErrorNotSupported;
    }
    return state->AddSource(path, derived) ? 0 : kErrorOperationFailed;
}

s32 AvPlayer::GetStreamCount() {
    const s32 count = state->GetStreamCount();
    return count < 0 ? kErrorOperationFailed : count;
}

s32 AvPlayer::GetStreamInfo(u32 index, AvPlayerStreamInfo& info) {
    return state->GetStreamInfo(index, info) ? 0 : kErrorOperationFailed;
}

s32 AvPlayer::EnableStream(u32 index) {
    return state->EnableStream(index) ? 0 : kErrorOperationFailed;
}

s32 AvPlayer::Start() {
    return state->Start() ? 0 : kErrorOperationFailed;
}

s32 AvPlayer::Pause() {
    return state->Pause() ? 0 : kErrorOperationFailed;
}

s32 AvPlayer::Resume() {
    return state->Resume() ? 0 : kErrorOperationFailed;
}

s32 AvPlayer::Stop() {
    return state->Stop() ? 0 : kErrorOperationFailed;
}

s32 AvPlayer::SetAvSyncMode(AvPlayerAvSyncMode mode) {
    state->SetAvSyncMode(mode);
    return 0;
}

bool AvPlayer::SetLooping(bool looping) {
    return state->SetLooping(looping);
}

bool AvPlayer::GetVideoData(AvPlayerFrameInfo& info) {
    return state->GetVideoData(info);
}

bool AvPlayer::GetVideoData(AvPlayerFrameInfoEx& info) {
    return state->GetVideoData(info);
}

bool AvPlayer::GetAudioData(AvPlayerFrameInfo& info) {
    return state->GetAudioData(info);
}

bool AvPlayer::IsActive() {
    return state->IsActive();
}

u64 AvPlayer::CurrentTime() {
    return state->CurrentTime();
}

s32 AvPlayer::PostInit(const AvPlayerPostInitData& data) {
    state->PostInit(data);
    return 0;
}

// The raw pointer is taken before the shared pointer moves into the table, since it serves as both
// the key and the returned handle.
AvPlayer* CreatePlayer(const AvPlayerInitData& data, AvPlayerState::SourceFactory factory) {
    auto player = std::make_shared<AvPlayer>(data, std::move(factory));
    AvPlayer* handle = player.get();
    std::scoped_lock lock{players_mutex};
    players.emplace(handle, std::move(player));
    return handle;
}

// The reference is copied under the lock, so a DestroyPlayer on another thread cannot free the
// player between the lookup and its use.
std::shared_ptr<AvPlayer> FindPlayer(const void* handle) {
    if (handle == nullptr) {
        return nullptr;
    }
    std::scoped_lock lock{players_mutex};
    const auto it = players.find(handle);
    return it != players.end() ? it->second : nullptr;
}

bool DestroyPlayer(const void* handle) {
    std::shared_ptr<AvPlayer> player;
    {
        std::scoped_lock lock{players_mutex};
        const auto it = players.find(handle);
        if (it == players.end()) {
            return false;
        }
        // Moved out of the table so that the destructor, which may join threads and call the game,
        // does not run under players_mutex.
        player = std::move(it->second);
        players.erase(it);
    }
    // Closed from one of its own threads (the event callback on the
    // controller, a file callback on the demuxer): that thread is still
    // inside the player. The controller releases it once its body has
    // returned; the destruction then stops and joins the source's threads.
    // The game's file goes back now, before this call returns (from inside
    // the game's own file callback when that is where it closes).
    if (player->State().OnPlayerThread()) {
        player->CloseGameFile();
        // The reference to the state is fetched first because the next line empties `player`.
        AvPlayerState& state = player->State();
        state.ReleaseOnControllerExit(std::move(player));
        return true;
    }
    // Destroyed here, outside the table's lock, unless a call still holds
    // it; then the game's file goes back now as well.
    if (player.use_count() > 1) {
        player->CloseGameFile();
    }
    return true;
}

} // namespace Libraries::AvPlayer
