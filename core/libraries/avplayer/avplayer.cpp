// The media-player entry points: each looks its handle up among the live
// players (an unknown handle is refused like a null one) and forwards to
// the player. See avplayer.h.
#include "core/libraries/avplayer/avplayer.h"

#include <exception>
#include <string>

#include "common/logging/log.h"
#include "core/libraries/avplayer/avplayer_impl.h"
#include "core/libraries/registration.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::AvPlayer {

namespace {

bool HasAllocators(const AvPlayerMemAllocator& memory) {
    if (memory.allocate == nullptr || memory.deallocate == nullptr ||
        memory.allocate_texture == nullptr || memory.deallocate_texture == nullptr) {
        LOG_ERROR(Lib_AvPlayer, "All allocators are required for AvPlayer Initialisation.");
        return false;
    }
    return true;
}

} // namespace

s32 sceAvPlayerAddSource(SceAvPlayerHandle handle, const char* filename) {
    LOG_TRACE(Lib_AvPlayer, "filename = {}", filename != nullptr ? filename : "(null)");
    auto player = FindPlayer(handle);
    if (!player || filename == nullptr) {
        return kErrorInvalidParams;
    }
    return player->AddSource(filename);
}

s32 sceAvPlayerAddSourceEx(SceAvPlayerHandle handle, u32 uri_type,
                           const AvPlayerSourceDetails* details) {
    LOG_TRACE(Lib_AvPlayer, "called");
    auto player = FindPlayer(handle);
    if (!player || uri_type != 0 || details == nullptr || details->uri == nullptr) {
        return kErrorInvalidParams;
    }
    return player->AddSourceEx(std::string_view{details->uri, details->uri_length},
                               details->source_type);
}

s32 sceAvPlayerChangeStream() {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return 0;
}

s32 sceAvPlayerClose(SceAvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    return DestroyPlayer(handle) ? 0 : kErrorInvalidParams;
}

u64 sceAvPlayerCurrentTime(SceAvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    auto player = FindPlayer(handle);
    if (!player) {
        return static_cast<u64>(static_cast<s64>(kErrorInvalidParams));
    }
    return player->CurrentTime();
}

s32 sceAvPlayerDisableStream(SceAvPlayerHandle handle, u32) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return FindPlayer(handle) ? 0 : kErrorInvalidParams;
}

s32 sceAvPlayerEnableStream(SceAvPlayerHandle handle, u32 stream_id) {
    LOG_TRACE(Lib_AvPlayer, "stream_id = {}", stream_id);
    auto player = FindPlayer(handle);
    return player ? player->EnableStream(stream_id) : kErrorInvalidParams;
}

bool sceAvPlayerGetAudioData(SceAvPlayerHandle handle, AvPlayerFrameInfo* info) {
    LOG_TRACE(Lib_AvPlayer, "called");
    auto player = FindPlayer(handle);
    return player && info != nullptr && player->GetAudioData(*info);
}

s32 sceAvPlayerGetStreamInfo(SceAvPlayerHandle handle, u32 stream_id, AvPlayerStreamInfo* info) {
    LOG_TRACE(Lib_AvPlayer, "stream_id = {}", stream_id);
    auto player = FindPlayer(handle);
    if (!player || info == nullptr) {
        return kErrorInvalidParams;
    }
    return player->GetStreamInfo(stream_id, *info);
}

bool sceAvPlayerGetVideoData(SceAvPlayerHandle handle, AvPlayerFrameInfo* info) {
    LOG_TRACE(Lib_AvPlayer, "called");
    auto player = FindPlayer(handle);
    return player && info != nullptr && player->GetVideoData(*info);
}

bool sceAvPlayerGetVideoDataEx(SceAvPlayerHandle handle, AvPlayerFrameInfoEx* info) {
    LOG_TRACE(Lib_AvPlayer, "called");
    auto player = FindPlayer(handle);
    return player && info != nullptr && player->GetVideoData(*info);
}

SceAvPlayerHandle sceAvPlayerInit(const AvPlayerInitData* data) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (data == nullptr || !HasAllocators(data->memory_replacement)) {
        return nullptr;
    }
    return CreatePlayer(*data);
}

s32 sceAvPlayerInitEx(const AvPlayerInitDataEx* data, SceAvPlayerHandle* handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    if (data == nullptr || handle == nullptr || !HasAllocators(data->memory_replacement)) {
        return kErrorInvalidParams;
    }
    AvPlayerInitData init{};
    init.memory_replacement = data->memory_replacement;
    init.file_replacement = data->file_replacement;
    init.event_replacement = data->event_replacement;
    init.default_language = data->default_language;
    init.num_output_video_framebuffers = data->num_output_video_framebuffers;
    init.auto_start = data->auto_start;
    *handle = CreatePlayer(init);
    return 0;
}

bool sceAvPlayerIsActive(SceAvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    auto player = FindPlayer(handle);
    return player && player->IsActive();
}

s32 sceAvPlayerJumpToTime(SceAvPlayerHandle handle, u64 time) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called, time (msec) = {}", time);
    return FindPlayer(handle) ? 0 : kErrorInvalidParams;
}

s32 sceAvPlayerPause(SceAvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    auto player = FindPlayer(handle);
    return player ? player->Pause() : kErrorInvalidParams;
}

s32 sceAvPlayerPostInit(SceAvPlayerHandle handle, const AvPlayerPostInitData* data) {
    LOG_TRACE(Lib_AvPlayer, "called");
    auto player = FindPlayer(handle);
    if (!player || data == nullptr) {
        return kErrorInvalidParams;
    }
    return player->PostInit(*data);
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

s32 sceAvPlayerSetLooping(SceAvPlayerHandle handle, bool looping) {
    LOG_TRACE(Lib_AvPlayer, "called, looping = {}", looping);
    auto player = FindPlayer(handle);
    if (!player) {
        return kErrorInvalidParams;
    }
    return player->SetLooping(looping) ? 0 : kErrorOperationFailed;
}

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
    try {
        return player->Stop();
    } catch (const std::exception& error) {
        LOG_ERROR(Lib_AvPlayer, "Stop failed: {}", error.what());
        return kErrorOperationFailed;
    }
}

s32 sceAvPlayerStreamCount(SceAvPlayerHandle handle) {
    LOG_TRACE(Lib_AvPlayer, "called");
    auto player = FindPlayer(handle);
    return player ? player->GetStreamCount() : kErrorInvalidParams;
}

s32 sceAvPlayerVprintf(const char*, va_list) {
    LOG_ERROR(Lib_AvPlayer, "(STUBBED) called");
    return 0;
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    struct Row {
        const char* nid;
        const void* function;
    };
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
