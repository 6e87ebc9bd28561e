// The console's media-player library "libSceAvPlayer" as the game calls
// it: the 26 entry points and RegisterLib.
#pragma once

#include <cstdarg>

#include "core/libraries/avplayer/avplayer_common.h"

namespace Core::Loader {
// Only a pointer to the resolver is needed here, so users of this header do not pull in the
// loader.
class SymbolsResolver;
}

namespace Libraries::AvPlayer {

using SceAvPlayerHandle = void*;

s32 sceAvPlayerAddSource(SceAvPlayerHandle handle, const char* filename);
// Only uri_type 0 is accepted. The URI is given by pointer and length inside the record.
s32 sceAvPlayerAddSourceEx(SceAvPlayerHandle handle, u32 uri_type,
                           const AvPlayerSourceDetails* details);
s32 sceAvPlayerChangeStream();
s32 sceAvPlayerClose(SceAvPlayerHandle handle);
// Errors come back in the same u64 as the time, so compare against the sign-extended code first.
u64 sceAvPlayerCurrentTime(SceAvPlayerHandle handle);
s32 sceAvPlayerDisableStream(SceAvPlayerHandle handle, u32 stream_id);
s32 sceAvPlayerEnableStream(SceAvPlayerHandle handle, u32 stream_id);
// Fills the record and returns true on success; false carries no reason.
bool sceAvPlayerGetAudioData(SceAvPlayerHandle handle, AvPlayerFrameInfo* info);
s32 sceAvPlayerGetStreamInfo(SceAvPlayerHandle handle, u32 stream_id, AvPlayerStreamInfo* info);
bool sceAvPlayerGetVideoData(SceAvPlayerHandle handle, AvPlayerFrameInfo* info);
bool sceAvPlayerGetVideoDataEx(SceAvPlayerHandle handle, AvPlayerFrameInfoEx* info);
// Returns null on failure. A handle obtained here or from sceAvPlayerInitEx stays valid until
// sceAvPlayerClose.
SceAvPlayerHandle sceAvPlayerInit(const AvPlayerInitData* data);
// Writes the new handle through the second argument, which must not be null, and returns 0 or an
// error code.
s32 sceAvPlayerInitEx(const AvPlayerInitDataEx* data, SceAvPlayerHandle* handle);
bool sceAvPlayerIsActive(SceAvPlayerHandle handle);
s32 sceAvPlayerJumpToTime(SceAvPlayerHandle handle, u64 time);
s32 sceAvPlayerPause(SceAvPlayerHandle handle);
s32 sceAvPlayerPostInit(SceAvPlayerHandle handle, const AvPlayerPostInitData* data);
s32 sceAvPlayerResume(SceAvPlayerHandle handle);
s32 sceAvPlayerSetAvSyncMode(SceAvPlayerHandle handle, AvPlayerAvSyncMode mode);
s32 sceAvPlayerSetLogCallback(void* callback, void* user_data);
s32 sceAvPlayerSetLooping(SceAvPlayerHandle handle, bool looping);
s32 sceAvPlayerSetTrickSpeed(SceAvPlayerHandle handle, s32 speed);
s32 sceAvPlayerStart(SceAvPlayerHandle handle);
s32 sceAvPlayerStop(SceAvPlayerHandle handle);
s32 sceAvPlayerStreamCount(SceAvPlayerHandle handle);
s32 sceAvPlayerVprintf(const char* format, va_list args);

// Must run before the game's imports of this library can be resolved through sym.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::AvPlayer
