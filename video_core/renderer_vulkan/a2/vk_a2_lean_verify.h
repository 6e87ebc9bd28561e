// Stretch verification on the back in A2 mode 2: the lean workers still
// build stretches, the back executes every record itself, and each stretch
// that would have been replayed is checked against the back's own register
// mirror and buffer cache while its draws run: the register run before it
// (pre-deltas), its render key, the buffer slots and user data the worker
// bound, its clip planes, and the register state after its last draw
// (deltas). Nothing is repaired: the results are counters and the first 16
// Warning lines of each kind.
//
// The inherited-slot records of `StretchCmds` hold {draw sequence, slot
// address, slot size, worker offset << 32 | worker size}; the formatted
// ones {draw sequence, slot address, low 32 bits of the worker's buffer
// base}.
#pragma once

#include <atomic>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/channel/lean_stretch.h"
#include "video_core/renderer_vulkan/a2/vk_a2.h"

namespace AmdGpu {
struct Regs;
}
namespace AmdGpu::Lean {
struct JobSlot;
}

namespace Vulkan::A2 {

struct LeanVerifyCounters {
    std::atomic<u64> pre_delta_words{0};
    std::atomic<u64> pre_delta_bad{0};
    std::atomic<u64> render_key{0};
    std::atomic<u64> render_key_bad{0};
    std::atomic<u64> inherited_words{0};
    std::atomic<u64> inherited_bad{0};
    std::atomic<u64> user_data_words{0};
    std::atomic<u64> user_data_bad{0};
    std::atomic<u64> formatted_words{0};
    std::atomic<u64> formatted_bad{0};
    std::atomic<u64> clip_planes{0};
    std::atomic<u64> clip_bad{0};
    std::atomic<u64> delta_words{0};
    std::atomic<u64> delta_bad{0};
    std::atomic<u64> buffer_skipped{0};
    std::atomic<u64> verify_skipped{0};
};
inline LeanVerifyCounters g_lean_verify;

// What the checks read beside the mirror: the buffer cache and guest memory
// (the real ones in the product, stand-ins in tests).
class LeanVerifySources {
public:
    virtual ~LeanVerifySources() = default;
    // The buffer cache's buffer-structure generation.
    virtual u64 BufferGeneration() = 0;
    // The guest base of the cached buffer holding `address` (caller tag
    // `tag`); false when none does.
    virtual bool BufferAt(u64 address, u32 tag, u64& guest_base) = 0;
    // How many bytes from `address`, at most `size`, are mapped guest memory.
    virtual u64 Clamp(u64 address, u64 size) = 0;
    // The graphics pipeline key's bytes of a draw record's pipeline.
    virtual std::span<const u8> PipelineKey(const void* pipeline) = 0;
};

// One follow's verification: the stretch and side being verified (none
// while `stretch` is null) and the forward-only list positions.
struct LeanVerifyState {
    const Stretch* stretch = nullptr;
    const AmdGpu::Lean::StretchSide* side = nullptr;
    size_t inherited = 0;
    size_t formatted = 0;
    size_t clip = 0;
};

// Starts verifying `stretch` (its first draw record is the next checked).
void LeanVerifyStart(LeanVerifyState& state, const Stretch& stretch,
                     const AmdGpu::Lean::StretchSide& side);
// A stretch whose replay attempt fell back in mode 2 is not verified.
void LeanVerifySkipped();
// The checks of draw record `draw` before it runs, against `mirror`.
void LeanVerifyDraw(LeanVerifyState& state, const AmdGpu::Regs& mirror,
                    const AmdGpu::CpSplit::RecordHeader& draw, LeanVerifySources& sources);
// After `draw` ran: at the stretch's last draw, the delta check, and the
// verification ends.
void LeanVerifyAfter(LeanVerifyState& state, const AmdGpu::Regs& mirror,
                     const AmdGpu::CpSplit::RecordHeader& draw);

// The follow's verification hook: the checks of `draw` (after it ran with
// `after`) for stretch `index` of the job slot, starting the verification
// at the stretch's first draw.
void LeanVerifyFollow(LeanVerifyState& state, const AmdGpu::Lean::JobSlot& slot, u32 index,
                      const AmdGpu::Regs& mirror, const AmdGpu::CpSplit::RecordHeader& draw,
                      bool after, LeanVerifySources& sources);

} // namespace Vulkan::A2
