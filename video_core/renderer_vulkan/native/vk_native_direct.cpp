// The checks of the direct path of colour runs (see vk_native_direct.h).
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/renderer_vulkan/native/vk_native_direct.h"

namespace Vulkan {

NativeDirectMode NativeDirectModeOf(int value) {
    switch (value) {
    case 0:
        return NativeDirectMode::Off;
    case 2:
        return NativeDirectMode::Compare;
    default:
        // Any other non-zero value makes draws candidates and opens runs.
        return NativeDirectMode::Open;
    }
}

NativeDirectFront NativeDirectReadFront(const AmdGpu::NativeRec::RingEntry* ring, u32 member) {
    NativeDirectFront front;
    // Set before the read so that NativeDirectFrontFail can tell a missing ring (fail 1) from an
    // entry that could not be read (fail 2).
    front.ring = ring != nullptr;
    AmdGpu::NativeRec::DrawRecord record;
    if (!AmdGpu::NativeRec::ReadRecord(ring, member, record)) {
        return front;
    }
    front.published = true;
    front.key = record.packet;
    front.kind = record.exit_state;
    front.zero_word = record.zero0;
    return front;
}

u32 NativeDirectFrontFail(const NativeDirectFront& front, u64 key, bool stencil_pending) {
    if (!front.ring) {
        return kDirectNoFrontRing;
    }
    // The key and kind keep their defaults when the read failed, so `published` is tested first; a
    // pending stencil writeback is reported only when the entry itself passes.
    if (!front.published || front.key != key || front.kind != AmdGpu::NativeRec::kExitDone) {
        return kDirectFrontEntry;
    }
    if (front.zero_word != 0) {
        return kDirectZeroWord;
    }
    return stencil_pending ? kDirectStencil : kDirectOk;
}

u32 NativeDirectResourceFail(const NativeDirectResource& resource) {
    if (resource.type == kDirectClipPlanesType) {
        return kDirectOk;
    }
    if (resource.type != kDirectGuestType || resource.written || resource.inline_sharp) {
        return kDirectBufferType;
    }
    if (resource.base == 0 || resource.size == 0) {
        return kDirectEmptySharp;
    }
    return kDirectOk;
}

u32 NativeDirectSplitOffset(u64 offset, u64 alignment, NativeDirectOffset& out) {
    // With offset 0x1234 and alignment 0x100 the aligned part is 0x1200 and the remainder 0x34
    // (52), which passes; offset 0x1232 leaves 50, not a multiple of 4, and fails. An alignment of
    // 0 leaves the offset whole.
    const u64 adjust = alignment != 0 ? offset % alignment : 0;
    out.aligned = offset - adjust;
    out.adjust = static_cast<u32>(adjust & 0xFFFFFFFF);
    if (out.aligned >= (u64{1} << 32) || adjust > 255 || adjust % 4 != 0) {
        return kDirectOffset;
    }
    return kDirectOk;
}

u32 NativeDirectPeekFail(u32 segment_draws_left, int peek) {
    // An answer of -1 passes, so a run may open while the next draw is still unknown.
    return segment_draws_left == 0 && peek == 0 ? kDirectSingleDraw : kDirectOk;
}

u32 NativeDirectStreamsFail(std::span<const u64> attribute_buffers) {
    for (const u64 buffer : attribute_buffers) {
        // An empty list passes without front() being called; a 0 fails even when all entries are
        // 0.
        if (buffer == 0 || buffer != attribute_buffers.front()) {
            return kDirectStreamBuffers;
        }
    }
    return kDirectOk;
}

} // namespace Vulkan
