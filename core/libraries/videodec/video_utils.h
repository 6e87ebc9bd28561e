// The video decoder library's copy of a decoded NV12 picture into a frame
// buffer with a 64-byte pitch.
#pragma once

#include "common/types.h"

struct AVFrame;

namespace Libraries::Videodec {

// Bytes a buffer for a w x h picture needs: pitch (w rounded up to 64) times
// plane height (h rounded up to 16) times 3/2.
u64 NV12BufferSize(u32 width, u32 height);

// Copies an NV12 picture into `dst` (luma rows at the 64-byte pitch, then
// interleaved chroma) and pads the planes to the rounded height by
// repeating the last row. Returns false, writing nothing, when the buffer is
// smaller than NV12BufferSize.
bool CopyNV12Data(u8* dst, u64 dst_size, const AVFrame& src);

} // namespace Libraries::Videodec
