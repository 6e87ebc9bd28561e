#include "core/libraries/videodec/video_utils.h"

#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

namespace Libraries::Videodec {

namespace {
u32 AlignUp(u32 value, u32 alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// Copies `rows` rows of `width` bytes; one block when both sides are packed
// at that width.
void CopyPlane(u8* dst, u32 dst_pitch, const u8* src, int src_pitch, u32 width, u32 rows) {
    if (dst_pitch == width && src_pitch == static_cast<int>(width)) {
        std::memcpy(dst, src, static_cast<size_t>(width) * rows);
        return;
    }
    for (u32 r = 0; r < rows; ++r) {
        std::memcpy(dst + static_cast<size_t>(r) * dst_pitch,
                    src + static_cast<ptrdiff_t>(r) * src_pitch, width);
    }
}
} // namespace

u64 NV12BufferSize(u32 width, u32 height) {
    return static_cast<u64>(AlignUp(width, 64)) * AlignUp(height, 16) * 3 / 2;
}

bool CopyNV12Data(u8* dst, u64 dst_size, const AVFrame& src) {
    const u32 w = static_cast<u32>(src.width);
    const u32 h = static_cast<u32>(src.height);
    const u32 pitch = AlignUp(w, 64);
    const u32 plane_height = AlignUp(h, 16);
    if (w == 0 || h == 0 || dst_size < NV12BufferSize(w, h)) {
        return false;
    }
    u8* luma = dst;
    u8* chroma = dst + static_cast<size_t>(plane_height) * pitch;
    // The picture's line sizes decide, also when the width equals the
    // pitch: a decoder may pad its rows.
    CopyPlane(luma, pitch, src.data[0], src.linesize[0], w, h);
    // One chroma pair per two-by-two block: an odd width or height still
    // has a pair for its last column and row (the plane is (w + 1) / 2 pairs
    // wide and (h + 1) / 2 rows high). An odd width is below its pitch, an
    // odd height below its plane height, so the rounded-up plane fits.
    const u32 chroma_width = (w + 1) / 2 * 2;
    const u32 chroma_rows = (h + 1) / 2;
    CopyPlane(chroma, pitch, src.data[1], src.linesize[1], chroma_width, chroma_rows);
    for (u32 r = h; r < plane_height; ++r) {
        std::memcpy(luma + static_cast<size_t>(r) * pitch,
                    luma + static_cast<size_t>(h - 1) * pitch, w);
    }
    for (u32 r = chroma_rows; r < plane_height / 2; ++r) {
        std::memcpy(chroma + static_cast<size_t>(r) * pitch,
                    chroma + static_cast<size_t>(chroma_rows - 1) * pitch, chroma_width);
    }
    return true;
}

} // namespace Libraries::Videodec
