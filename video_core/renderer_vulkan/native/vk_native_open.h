// The decisions of a colour run's opening that need no device: the colour
// preconditions (the texture bind memo's mode, no bind-memo statistics, no
// pending stencil write-back, an image key, no feedback loop, no image both
// sampled and a target, no storage image) and the vertex streams a colour
// variant pulls from one buffer (their binding offsets and limits in the
// opener's member record). Each refusal is the open-fail table's line.
#pragma once

#include <array>
#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/native/vk_native_run.h"

namespace Vulkan {

// What the colour preconditions look at.
struct NativeColourOpenFacts {
    u32 tex_bind_memo_mode{};  // ORVANE_TEX_BIND_MEMO
    bool bind_memo_stats{};    // ORVANE_BIND_MEMO_STATS
    bool stencil_writebacks{}; // a stencil write-back is pending
    bool image_key{};          // the opener's image key was built
    bool attachment_feedback{};
    std::span<const u8> image_bind_flags; // bind flags of the draw's images
};
// 0 when a colour run may open, else the refusal line (5063, 5068, 5074).
s32 NativeColourOpenLine(const NativeColourOpenFacts& facts);

// One vertex stream of the opener: the payload attribute's binding and
// per-instance flag, the join record's buffer (0: none) and offset.
struct NativeColourStream {
    u32 binding{};
    bool per_instance{};
    u64 buffer{};
    u64 offset{};
};
// Vertex streams of a colour run: every stream with a buffer lies in the
// run's one vertex buffer (`vbuf`), its binding's bit set in `vbuf_mask`,
// its offset and the limit 0xFFFFFFFF in the binding's words of the
// member record. 0, or the refusal line (5182 per-instance or binding 16 or
// more, 5188 a second buffer or an offset past 32 bits).
s32 NativeColourStreams(std::span<const NativeColourStream> streams, NativeRun& run,
                        NativeMemberRecord& record);

} // namespace Vulkan
