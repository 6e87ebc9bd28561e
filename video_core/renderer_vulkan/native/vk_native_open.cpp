// The device-free decisions of a colour run's opening (see vk_native_open.h).
#include "video_core/renderer_vulkan/native/vk_native_join.h"
#include "video_core/renderer_vulkan/native/vk_native_open.h"
#include "video_core/renderer_vulkan/binding/vk_rasterizer_binding.h"

namespace Vulkan {

// Decides, without touching a device, whether a colour run may open, and fills the vertex-stream
// part of its run and member record. Both functions stop at the first condition that fails and
// return its refusal line, so a draw with several obstacles is counted under the earliest one; 0
// lets the open go on.
s32 NativeColourOpenLine(const NativeColourOpenFacts& facts) {
    if (facts.tex_bind_memo_mode != 1 || facts.bind_memo_stats || facts.stencil_writebacks ||
        !facts.image_key) {
        return NativeOpenLine::kColourPrecondition;
    }
    if (facts.attachment_feedback) {
        return NativeOpenLine::kFeedback;
    }
    for (const u8 flags : facts.image_bind_flags) {
        const bool sampled_target = (flags & (BindFlag::Sampled | BindFlag::Target)) ==
                                    (BindFlag::Sampled | BindFlag::Target);
        if (sampled_target || (flags & BindFlag::Storage) != 0) {
            return NativeOpenLine::kSampledTarget;
        }
    }
    return 0;
}

s32 NativeColourStreams(std::span<const NativeColourStream> streams, NativeRun& run,
                        NativeMemberRecord& record) {
    for (const NativeColourStream& stream : streams) {
        if (stream.per_instance || stream.binding >= 16) {
            return NativeOpenLine::kStreams;
        }
        // A stream without a buffer leaves its mask bit and record words alone, but its binding
        // was still checked above.
        if (stream.buffer == 0) {
            continue;
        }
        // A zero `vbuf` means no buffer chosen yet: the first bound stream picks it and later ones
        // must match. Streams before a refusal have already been written to `run` and `record`.
        if ((run.vbuf != 0 && run.vbuf != stream.buffer) || stream.offset > 0xFFFFFFFFull) {
            return NativeOpenLine::kStreamBuffers;
        }
        run.vbuf = stream.buffer;
        run.vbuf_mask |= 1u << stream.binding;
        record.vbuf_offset[stream.binding] = static_cast<u32>(stream.offset);
        record.vbuf_bound[stream.binding] = 0xFFFFFFFFu;
    }
    return 0;
}

} // namespace Vulkan
