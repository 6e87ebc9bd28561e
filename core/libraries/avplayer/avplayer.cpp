// The media-player entry points: each looks its handle up among the live
// players (an unknown handle is refused like a null one) and forwards to
// the player. The game's records, texts and out records are copied through
// the guest copies; one it cannot pass that way is refused like a null one.
// See avplayer.h.
#include "core/libraries/avplayer/avplayer.h"

#include <array>
#include <exception>
#include <string>
#include <utility>

#include "common/logging/log.h"
#include "core/libraries/avplayer/avplayer_impl.h"
#include "core/libraries/guest_args.h"
#include "core/libraries/registration.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::AvPlayer {

namespace {

// Checks the four function pointers only; object_ptr may be null. Both init entry points call this
// before a player is created.
bool HasAllocators(const AvPlayerMemAllocator& memory) {
    if (memory.allocate == nullptr || memory.deallocate == nullptr ||
        memory.allocate_texture == nullptr || memory.deallocate_texture == nullptr) {
        LOG_ERROR(Lib_AvPlayer, "All allocators are required for AvPlayer Initialisation.");
        return false;
    }
    return true;
}

// Longest source path or URI taken, in bytes.
constexpr size_t kMaxPath = 4095;

// Whether the default language of an init record (4 bytes when the pointer
// is set) can be read; the state copies it when it is built.
bool LanguageReadable(const char* language) {
    // The bytes read here are discarded, as only readability matters. A null pointer passes,
    // because the language is optional.
    std::array<char, 4> code;
    if (language != nullptr && !GuestLoad(language, code)) {
        LOG_ERROR(Lib_AvPlayer, "The default language is not readable.");
        return false;
    }
    return true;
}

// Runs `fill` on a host copy of the game's record (read first, so the bytes
// it leaves stay the game's) and writes the copy back; `refused` when the
// record cannot be read or written.
template <typename T, typename Fill>
auto FillGuestRecord(T* guest, Fill fill, decltype(fill(std::declval<T&>())) refused) {
    T copy;
    if (!GuestLoad(guest, copy)) {
        return refused;
    }
    // The copy is written back whatever fill returns, so changes made by a fill that reports
    // failure also reach the game. The result of fill is returned only if that write succeeds.
    const auto result = fill(copy);
    return GuestStore(guest, copy) ? result : refused;
}

} // namespace

// Takes the path into a local buffer of 4096 bytes, 4095 for the text and one for the terminator.
// Only a GuestText result of 1 counts as readable, and the log line prints a placeholder
// otherwise, so an unfilled buffer is never printed.
s32 sceAvPlayerAddSource(SceAvPlayerHandle handle, const char* filename) {
    std::array<char, kMaxPath + 1> path;
    const bool readable = GuestText(filename, path.data(), kMaxPath) == 1;
    LOG_TRACE(Lib_AvPlayer, "filename = {}", readable ? path.data() : "(unreadable)");
    auto player = FindPlayer(handle);
    if (!player || !readable) {
        return kErrorInvalidParams;
    }
    return player->AddSource(path.data());
}

s32 sceAvPlayerAddSourceEx(SceAvPlayerHandle handle, u32 uri_type,
                           const AvPlayerSourceDetails* details) {
    LOG_TRACE(Lib_AvPlayer, "called");
    auto player = FindPlayer(handle);
    AvPlayerSourceDetails record;
    // The tests run left to right, so the record's fields are looked at only once GuestLoad has
    // filled it. The length limit comes before the string is allocated: 4095 is accepted, 4096 is
    // refused, and the game cannot request a larger allocation.
    if (!player || uri_type != 0 || !GuestLoad(details, record) || record.uri == nullptr ||
        record.uri_length > kMaxPath) {
        return kErrorInvalidParams;
    }
    // The URI is copied by its stated length, so the game's text needs no terminator.
    std::string uri(record.uri_length, '\0');
    if (!GuestRead(record.uri, uri.data(), uri.size())) {
        return kErrorInvalidParams;
    }
    return player->AddSourceEx(uri, record.source_type);
}

// Reports success without doing anything; there is no handle to check.
s32 sceAvPlayerChangeStream() {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return 0;
}

// DestroyPlayer does its own lookup, so its false result is what turns an unknown handle into an
// error.
s32 sceAvPlayerClose(SceAvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    return DestroyPlayer(handle) ? 0 : kErrorInvalidParams;
}

u64 sceAvPlayerCurrentTime(SceAvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    auto player = FindPlayer(handle);
    if (!player) {
        // The return type is unsigned and 64 bits wide, so the error is sign-extended: 0x806A0001
        // becomes 0xFFFFFFFF806A0001. Truncating the result to 32 bits gives back the original
        // code.
        return static_cast<u64>(static_cast<s64>(kErrorInvalidParams));
    }
    return player->CurrentTime();
}

// Leaves the stream as it is; only the handle decides the result.
s32 sceAvPlayerDisableStream(SceAvPlayerHandle handle, u32) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return FindPlayer(handle) ? 0 : kErrorInvalidParams;
}

s32 sceAvPlayerEnableStream(SceAvPlayerHandle handle, u32 stream_id) {
    LOG_TRACE(Lib_AvPlayer, "stream_id = {}", stream_id);
    auto player = FindPlayer(handle);
    return player ? player->EnableStream(stream_id) : kErrorInvalidParams;
}

// The handle is tested first, so the game's record is neither read nor written for an unknown
// player. False therefore stands for a bad handle, an unusable record or a false result from the
// player.
bool sceAvPlayerGetAudioData(SceAvPlayerHandle handle, AvPlayerFrameInfo* info) {
    LOG_TRACE(Lib_AvPlayer, "called");
    auto player = FindPlayer(handle);
    return player &&
           FillGuestRecord(
               info, [&](AvPlayerFrameInfo& copy) { return player->GetAudioData(copy); }, false);
}

s32 sceAvPlayerGetStreamInfo(SceAvPlayerHandle handle, u32 stream_id, AvPlayerStreamInfo* info) {
    LOG_TRACE(Lib_AvPlayer, "stream_id = {}", stream_id);
    auto player = FindPlayer(handle);
    if (!player) {
        return kErrorInvalidParams;
    }
    // The lambda's s32 result and the refusal code share one return path, so an unusable record
    // gives the same error as an unknown handle.
    return FillGuestRecord(
        info, [&](AvPlayerStreamInfo& copy) { return player->GetStreamInfo(stream_id, copy); },
        kErrorInvalidParams);
}

bool sceAvPlayerGetVideoData(SceAvPlayerHandle handle, AvPlayerFrameInfo* info) {
    LOG_TRACE(Lib_AvPlayer, "called");
    auto player = FindPlayer(handle);
    return player &&
           FillGuestRecord(
               info, [&](AvPlayerFrameInfo& copy) { return player->GetVideoData(copy); }, false);
}

// Differs from sceAvPlayerGetVideoData only in the record type, which picks the matching
// GetVideoData overload of the player.
bool sceAvPlayerGetVideoDataEx(SceAvPlayerHandle handle, AvPlayerFrameInfoEx* info) {
    LOG_TRACE(Lib_AvPlayer, "called");
    auto player = FindPlayer(handle);
    return player &&
           FillGuestRecord(
               info, [&](AvPlayerFrameInfoEx& copy) { return player->GetVideoData(copy); }, false);
}

// No error code can be returned here, so a null handle stands for an unreadable record, a missing
// allocator or an unreadable language. The checks end before CreatePlayer, so a refused call has
// nothing to undo.
SceAvPlayerHandle sceAvPlayerInit(const AvPlayerInitData* data) {
    LOG_TRACE(Lib_AvPlayer, "called");
    AvPlayerInitData init;
    if (!GuestLoad(data, init) || !HasAllocators(init.memory_replacement) ||
        !LanguageReadable(init.default_language)) {
        return nullptr;
    }
    return CreatePlayer(init);
}

// Translates the extended record into a plain AvPlayerInitData and creates the player from that.
// this_size is not consulted, and debug_level, which the extended record lacks here, stays 0 from
// the value-initialisation.
s32 sceAvPlayerInitEx(const AvPlayerInitDataEx* data, SceAvPlayerHandle* handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    AvPlayerInitDataEx record;
    if (data == nullptr || handle == nullptr || !GuestLoad(data, record) ||
        !HasAllocators(record.memory_replacement)) {
        return kErrorInvalidParams;
    }
    AvPlayerInitData init{};
    init.memory_replacement = record.memory_replacement;
    init.file_replacement = record.file_replacement;
    init.event_replacement = record.event_replacement;
    init.default_language = record.default_language;
    init.num_output_video_framebuffers = record.num_output_video_framebuffers;
    init.auto_start = record.auto_start;
    if (!LanguageReadable(init.default_language)) {
        return kErrorInvalidParams;
    }
    SceAvPlayerHandle player = CreatePlayer(init);
    // The game learns the handle only through this write. If it fails nobody could ever close the
    // player, so it is destroyed before the error is returned.
    if (!GuestStore(handle, player)) {
        DestroyPlayer(player);
        return kErrorInvalidParams;
    }
    return 0;
}

bool sceAvPlayerIsActive(SceAvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    auto player = FindPlayer(handle);
    return player && player->IsActive();
}

// Logs the requested time and leaves the playback position alone; a known handle still gets 0.
s32 sceAvPlayerJumpToTime(SceAvPlayerHandle handle, u64 time) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called, time (msec) = {}", time);
    return FindPlayer(handle) ? 0 : kErrorInvalidParams;
}

s32 sceAvPlayerPause(SceAvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    auto player = FindPlayer(handle);
    return player ? player->Pause() : kErrorInvalidParams;
}

// The whole 132-byte record must be readable, since it is copied before the player sees it.
s32 sceAvPlayerPostInit(SceAvPlayerHandle handle, const AvPlayerPostInitData* data) {
    LOG_TRACE(Lib_AvPlayer, "called");
    auto player = FindPlayer(handle);
    AvPlayerPostInitData record;
    if (!player || !GuestLoad(data, record)) {
        return kErrorInvalidParams;
    }
    return player->PostInit(record);
}

s32 sceAvPlayerResume(SceAvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    auto player = FindPlayer(handle);
    return player ? player->Resume() : kErrorInvalidParams;
}

s32 sceAvPlayerSetAvSyncMode(SceAvPlayerHandle handle, AvPlayerAvSyncMode mode) {
    LOG_TRACE(Lib_AvPlayer, "called");
    auto player = FindPlayer(handle);
    return player ? player->SetAvSyncMode(mode) : kErrorInvalidParams;
}

s32 sceAvPlayerSetLogCallback(void*, void*) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return 0;
}

// The player answers with a bool, which is mapped here: false becomes kErrorOperationFailed,
// keeping it distinct from the invalid-handle error.
s32 sceAvPlayerSetLooping(SceAvPlayerHandle handle, bool looping) {
    LOG_TRACE(Lib_AvPlayer, "called, looping = {}", looping);
    auto player = FindPlayer(handle);
    if (!player) {
        return kErrorInvalidParams;
    }
    return player->SetLooping(looping) ? 0 : kErrorOperationFailed;
}

// The speed is logged but not applied, whatever its value.
s32 sceAvPlayerSetTrickSpeed(SceAvPlayerHandle handle, s32 speed) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called speed = {}", speed);
    return FindPlayer(handle) ? 0 : kErrorInvalidParams;
}

s32 sceAvPlayerStart(SceAvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    auto player = FindPlayer(handle);
    return player ? player->Start() : kErrorInvalidParams;
}

s32 sceAvPlayerStop(SceAvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    auto player = FindPlayer(handle);
    if (!player) {
        return kErrorInvalidParams;
    }
    // Stop may throw, and the caller is the game, which expects a result code. Exceptions derived
    // from std::exception are therefore logged and turned into kErrorOperationFailed here.
    try {
        return player->Stop();
    } catch (const std::exception& error) {
        LOG_ERROR(Lib_AvPlayer, "Stop failed: {}", error.what());
        return kErrorOperationFailed;
    }
}

// A negative result is an error code, so callers must test the sign before using it as a count.
s32 sceAvPlayerStreamCount(SceAvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    auto player = FindPlayer(handle);
    return player ? player->GetStreamCount() : kErrorInvalidParams;
}

s32 sceAvPlayerVprintf(const char*, va_list) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return 0;
}

// Builds a table of identifier and address pairs, then adds each row to the resolver as a function
// of libSceAvPlayer.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    struct Row {
        const char* nid;
        const void* function;
    };
// Each ROW line of the included list expands to one table initialiser. The name argument is
// dropped, so only the identifier and the function's address take effect. Adding an entry point
// means adding a ROW line there, with the function declared before this point.
#define ROW(nid, name, function) {nid, reinterpret_cast<const void*>(&function)},
    static const Row kRows[] = {
#include "core/libraries/avplayer/entry_points.inc"
    };
#undef ROW
    for (const Row& row : kRows) {
        sym->AddSymbol(row.nid, "libSceAvPlayer", "libSceAvPlayer",
                       Core::Loader::SymbolType::Function, reinterpret_cast<u64>(row.function));
    }
}

} // namespace Libraries::AvPlayer
