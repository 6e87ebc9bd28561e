// The segment continuation census of the runs' opens (see
// vk_native_seg_cont.h).
#include <cstring>
#include <vector>

#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/native/vk_native_join.h"
#include "video_core/renderer_vulkan/native/vk_native_seg_cont.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

// Reduces the state behind each segment open to comparable 64-bit hashes and counts which parts
// moved since the open before it. GroupBytes collects field values as raw bytes and NativeFnv1a
// folds them into one word; NativeDynGroupHashes and NativeTargetsHash use both to produce parts
// of a NativeSegContKey. NativeSegContNote compares such a key with the one held in
// NativeSegContState, updates the counters and then keeps the new key, so opens have to be noted
// in the order they happen.
constexpr u64 kFnvBasis = 0xcbf29ce484222325ull;
constexpr u64 kFnvPrime = 0x100000001b3ull;

// The bytes of one group, value by value.
class GroupBytes {
public:
    template <typename T>
    GroupBytes& Add(const T& value) {
        // Values are compared by their bytes, so 0.0f and -0.0f hash differently, and padding
        // inside a T would be hashed along with its fields.
        static_assert(std::is_trivially_copyable_v<T>);
        const auto* at = reinterpret_cast<const u8*>(&value);
        bytes.insert(bytes.end(), at, at + sizeof(T));
        return *this;
    }
    u64 Hash() const {
        return NativeFnv1a(bytes);
    }

private:
    std::vector<u8> bytes;
};

// Takes the four operations only: a draw that changes just the stencil reference or a mask leaves
// the StencilOps hash alone and moves StencilRef or StencilMasks.
GroupBytes& AddStencilOps(GroupBytes& bytes, const StencilFace& face) {
    return bytes.Add(face.fail_op).Add(face.pass_op).Add(face.depth_fail_op).Add(face.compare_op);
}

} // namespace

u64 NativeFnv1a(std::span<const u8> bytes) {
    u64 hash = kFnvBasis;
    for (const u8 byte : bytes) {
        // The XOR comes before the multiplication, which wraps modulo 2^64. An empty span returns
        // kFnvBasis.
        hash = (hash ^ byte) * kFnvPrime;
    }
    return hash;
}

// Each group is hashed from its own fresh GroupBytes, so a changed field moves one entry of the
// result and the census can name it. A group added to the enum without a put here would stay 0 and
// never count as changed.
std::array<u64, kNativeDynGroups> NativeDynGroupHashes(const DynamicState& s) {
    std::array<u64, kNativeDynGroups> out{};
    const auto put = [&](NativeDynGroup group, const GroupBytes& bytes) {
        out[static_cast<u32>(group)] = bytes.Hash();
    };
    {
        GroupBytes bytes;
        bytes.Add(static_cast<u32>(s.viewports.size()));
        for (const vk::Viewport& viewport : s.viewports) {
            bytes.Add(viewport.x).Add(viewport.y).Add(viewport.width).Add(viewport.height);
            bytes.Add(viewport.minDepth).Add(viewport.maxDepth);
        }
        put(NativeDynGroup::Viewport, bytes);
    }
    {
        GroupBytes bytes;
        bytes.Add(static_cast<u32>(s.scissors.size()));
        for (const vk::Rect2D& rect : s.scissors) {
            bytes.Add(rect.offset.x)
                .Add(rect.offset.y)
                .Add(rect.extent.width)
                .Add(rect.extent.height);
        }
        put(NativeDynGroup::Scissor, bytes);
    }
    {
        GroupBytes bytes;
        bytes.Add(s.depth_test_enable).Add(s.depth_write_enable).Add(s.depth_compare_op);
        bytes.Add(s.depth_bounds_test_enable).Add(s.min_depth_bounds).Add(s.max_depth_bounds);
        put(NativeDynGroup::Depth, bytes);
    }
    {
        GroupBytes bytes;
        bytes.Add(s.depth_bias_enable).Add(s.depth_bias_constant).Add(s.depth_bias_clamp);
        bytes.Add(s.depth_bias_slope);
        put(NativeDynGroup::Bias, bytes);
    }
    {
        GroupBytes bytes;
        bytes.Add(s.stencil_test_enable);
        AddStencilOps(bytes, s.front);
        AddStencilOps(bytes, s.back);
        put(NativeDynGroup::StencilOps, bytes);
    }
    {
        GroupBytes bytes;
        bytes.Add(s.front.reference).Add(s.back.reference);
        put(NativeDynGroup::StencilRef, bytes);
    }
    {
        GroupBytes bytes;
        bytes.Add(s.front.write_mask).Add(s.front.compare_mask);
        bytes.Add(s.back.write_mask).Add(s.back.compare_mask);
        put(NativeDynGroup::StencilMasks, bytes);
    }
    {
        GroupBytes bytes;
        bytes.Add(static_cast<u32>(s.cull_mode)).Add(s.front_face);
        put(NativeDynGroup::CullFace, bytes);
    }
    {
        GroupBytes bytes;
        bytes.Add(s.blend_constants);
        put(NativeDynGroup::BlendConstants, bytes);
    }
    {
        GroupBytes bytes;
        for (const vk::ColorComponentFlags mask : s.color_write_masks) {
            bytes.Add(static_cast<u32>(mask));
        }
        put(NativeDynGroup::ColourWriteMasks, bytes);
    }
    {
        GroupBytes bytes;
        bytes.Add(s.primitive_restart_enable).Add(s.rasterizer_discard_enable).Add(s.line_width);
        bytes.Add(static_cast<u32>(s.feedback_loop_aspects))
            .Add(s.render_scale)
            .Add(s.scissors_off);
        put(NativeDynGroup::Other, bytes);
    }
    return out;
}

u64 NativeTargetsHash(const AmdGpu::Regs& regs) {
    GroupBytes bytes;
    for (u32 n = 0; n < 8; ++n) {
        const u32 at = AmdGpu::Reg::CbColor0Base + n * AmdGpu::Reg::CbColorStride;
        const u32 base = regs.reg_array[at + AmdGpu::ColorBuffer::kBase];
        const u32 info = regs.reg_array[at + AmdGpu::ColorBuffer::kInfo];
        // Bits 2 to 6 of the info word: 0x28 gives format 10. The other bits are dropped, so a
        // change there does not count as a change of target.
        const u8 format = static_cast<u8>((info >> 2) & 0x1F);
        bytes.Add(base);
        if (format != 0) {
            bytes.Add(format);
        }
    }
    bytes.Add(regs.reg_array[AmdGpu::Reg::DbZReadBase]);
    return bytes.Hash();
}

u32 NativeSegContNote(NativeSegContState& state, const NativeSegContKey& key, NativeStats& stats) {
    u32 mask = 0;
    if (state.stored) {
        const NativeSegContKey& before = state.previous;
        const bool dynamic = before.dynamic != key.dynamic;
        // Reasons add up: another pipeline plus an ordinary draw in between gives 1 + 8 = 9 and
        // counts in seg_breaks[9]. Five bits make masks 0 to 31, which seg_breaks has to have room
        // for.
        mask = (before.pipeline != key.pipeline ? 1u : 0u) | (dynamic ? 2u : 0u) |
               (before.targets != key.targets ? 4u : 0u) | (state.ordinary_since ? 8u : 0u) |
               (before.depth_extent != key.depth_extent ? 16u : 0u);
        ++stats.seg_later_opens;
        stats.seg_could_continue += mask == 0 ? 1 : 0;
        ++stats.seg_breaks[mask];
        if (dynamic) {
            // One open can count in several groups, so the group counters may add up to more than
            // the number of dynamic breaks.
            for (u32 g = 0; g < kNativeDynGroups; ++g) {
                stats.seg_dyn_groups[g] += before.dynamic[g] != key.dynamic[g] ? 1 : 0;
            }
        }
    }
    // Stored after a break as well, so the next open is measured against its direct predecessor
    // and not against the last one that matched.
    state.stored = true;
    state.previous = key;
    state.ordinary_since = false;
    return mask;
}

} // namespace Vulkan
