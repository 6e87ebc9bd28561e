// What the graphics driver asks of the video-out library: the address of the
// port's buffer labels and the flip that an end-of-pipe interrupt performs.
// Until the video-out library is built, weak stand-ins answer for its one
// port (handle 1): 16 labels, and a flip that releases its buffer's label
// at the next flip interrupt.
#pragma once

#include "common/types.h"

namespace Libraries::VideoOut {

inline constexpr u32 kBufferLabels = 16;
// Result for a handle that names no port.
inline constexpr s32 kErrorInvalidHandle = static_cast<s32>(0x8029000B);

s32 sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_addr);
// Queues the flip of `buffer` to run at the next GfxFlip interrupt.
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buffer, u32 flip_mode, s64 flip_arg, void** unk);

} // namespace Libraries::VideoOut
