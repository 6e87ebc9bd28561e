// The player object behind a media-player handle: the game's init data, the
// copy the state and the source see (memory and file callbacks routed
// through the player), the file mutex and the player's state. Handles are
// looked up in the table of live players, never taken on trust.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "core/libraries/avplayer/avplayer_state.h"

namespace Libraries::AvPlayer {

class AvPlayer {
public:
    explicit AvPlayer(const AvPlayerInitData& data, AvPlayerState::SourceFactory factory = {});

    s32 AddSource(std::string_view path);
    s32 AddSourceEx(std::string_view path, AvPlayerSourceType source_type);
    s32 GetStreamCount();
    s32 GetStreamInfo(u32 index, AvPlayerStreamInfo& info);
    s32 EnableStream(u32 index);
    s32 Start();
    s32 Pause();
    s32 Resume();
    s32 Stop();
    s32 SetAvSyncMode(AvPlayerAvSyncMode mode);
    bool SetLooping(bool looping);
    bool GetVideoData(AvPlayerFrameInfo& info);
    bool GetVideoData(AvPlayerFrameInfoEx& info);
    bool GetAudioData(AvPlayerFrameInfo& info);
    bool IsActive();
    u64 CurrentTime();
    s32 PostInit(const AvPlayerPostInitData& data);

    AvPlayerState& State() {
        return *state;
    }
    const AvPlayerInitData& StubbedInitData() const {
        return init_data;
    }
    // Gives the game's file back (its close callback, once per open) and
    // refuses every later file call without reaching the game. For a player
    // that outlives the call that closes it: no file callback of the game
    // runs after that call has returned.
    void CloseGameFile();

    static void* Allocate(void* object, u32 alignment, u32 size);
    static void Deallocate(void* object, void* memory);
    static void* AllocateTexture(void* object, u32 alignment, u32 size);
    static void DeallocateTexture(void* object, void* memory);
    static s32 OpenFile(void* object, const char* path);
    static s32 CloseFile(void* object);
    static s32 ReadOffsetFile(void* object, u8* buffer, u64 position, u32 length);
    static u64 SizeFile(void* object);

private:
    AvPlayerInitData StubInitData(const AvPlayerInitData& data);

    AvPlayerInitData init_data;
    AvPlayerInitData game_init_data;
    // Held around each call of the game's file callbacks. Recursive: the
    // game may close the player from inside one of them.
    std::recursive_mutex file_mutex;
    // Files the game's open callback opened and its close callback has not
    // closed yet; set once the game's file is given back (under the mutex).
    u32 open_files = 0;
    bool file_given_back = false;
    std::unique_ptr<AvPlayerState> state;
};

// The table of live players: a handle is the player's address.
AvPlayer* CreatePlayer(const AvPlayerInitData& data, AvPlayerState::SourceFactory factory = {});
// The live player of a handle (kept alive while the result is held), or null.
std::shared_ptr<AvPlayer> FindPlayer(const void* handle);
// Removes the player from the table; it is destroyed once no call uses it.
bool DestroyPlayer(const void* handle);

} // namespace Libraries::AvPlayer
