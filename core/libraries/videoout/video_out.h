// The console's video-out library "libSceVideoOut" as the game calls it:
// the 27 registered entry points, the end-of-pipe flip that the graphics
// driver calls directly, and RegisterLib, which creates the driver.
#pragma once

#include <optional>
#include <string>

#include "common/types.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/videoout/driver.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::VideoOut {

struct SceVideoOutColorSettings {
    float gamma[3];
    u32 reserved[3];
};

struct SceVideoOutDeviceCapabilityInfo {
    u64 capability;
};

// Starts with its size; byte 6 selects the colour mode (0xFF any, 12 HDR).
struct Mode {
    u32 size;
    u8 encoding;
    u8 range;
    u8 colorimetry;
    u8 depth;
    u64 refresh_rate;
    u64 resolution;
    u8 reserved[8];
};

using Kernel::OrbisKernelEvent;

s32 sceVideoOutOpen(s32 user_id, s32 bus_type, s32 index, const void* param);
s32 sceVideoOutClose(s32 handle);
s32 sceVideoOutRegisterBuffers(s32 handle, s32 start_index, void* const* addresses, s32 buffer_num,
                               const BufferAttribute* attribute);
s32 sceVideoOutUnregisterBuffers(s32 handle, s32 attribute_index);
void sceVideoOutSetBufferAttribute(BufferAttribute* attribute, PixelFormat pixel_format,
                                   u32 tiling_mode, u32 aspect_ratio, u32 width, u32 height,
                                   u32 pitch_in_pixel);
s32 sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attribute_index,
                                           const BufferAttribute* attribute);
s32 sceVideoOutSubmitFlip(s32 handle, s32 buffer_index, s32 flip_mode, s64 flip_arg);
// Registers the flip to run when the GPU raises the flip interrupt at the
// end of the command buffer that flips `buffer_index`.
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buffer_index, u32 flip_mode, s64 flip_arg,
                             void** unused);
s32 sceVideoOutSetFlipRate(s32 handle, s32 rate);
s32 sceVideoOutIsFlipPending(s32 handle);
s32 sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status);
s32 sceVideoOutGetVblankStatus(s32 handle, SceVideoOutVblankStatus* status);
s32 sceVideoOutGetResolutionStatus(s32 handle, SceVideoOutResolutionStatus* status);
// The address of the port's 16 labels; returns 16.
s32 sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_addr);
// The address of the port's 16 labels, or 0 for a handle that names no
// port: what the entry point above hands the game, for the library's own
// callers (the entry point writes through the guest copies).
u64 BufferLabelsAddress(s32 handle);
s32 sceVideoOutGetDeviceCapabilityInfo(s32 handle, SceVideoOutDeviceCapabilityInfo* info);
s32 sceVideoOutWaitVblank(s32 handle);
s32 sceVideoOutAddFlipEvent(s64 queue, s32 handle, void* udata);
s32 sceVideoOutAddVblankEvent(s64 queue, s32 handle, void* udata);
s32 sceVideoOutDeleteFlipEvent(s64 queue, s32 handle);
s32 sceVideoOutDeleteVblankEvent(s64 queue, s32 handle);
s32 sceVideoOutGetEventId(const OrbisKernelEvent* event);
s32 sceVideoOutGetEventData(const OrbisKernelEvent* event, s64* data);
s32 sceVideoOutGetEventCount(const OrbisKernelEvent* event);
s32 sceVideoOutColorSettingsSetGamma(SceVideoOutColorSettings* settings, float gamma);
s32 sceVideoOutAdjustColor(s32 handle, const SceVideoOutColorSettings* settings);
void sceVideoOutModeSetAny_(Mode* mode, u32 size);
s32 sceVideoOutConfigureOutputMode_(s32 handle, u32 reserved, const Mode* mode, const void* options,
                                    u32, u32);
s32 sceVideoOutSetWindowModeMargins(s32 handle, s32 top, s32 bottom);

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::VideoOut
