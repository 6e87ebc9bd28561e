// Prepared members of a GPU-direct run in the rasterizer: at the open, the
// members native recording entered after the opener in its job slot's front
// ring are prepared (vk_native_prep: their user data from the ring entry,
// their buffer descriptors from the payload copy, their ranges in the
// opener's buffers, synchronised once per span with the opener's barriers),
// then written into the run block after the opener (vk_native_prep_table);
// the back confirms each when its draw record arrives, and the draw records
// nothing. Also the installation of native recording's front hooks (the
// pipeline's stages, a member's front half), which let the command
// processor's front build run members straight from their ring entries.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/amdgpu/native/native_rec_front.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/buffer_cache/tracking/memory_tracker.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

namespace NR = AmdGpu::NativeRec;

// Dword indices into the register file: each is used directly as a subscript of regs.reg_array,
// not as a byte offset.
constexpr u32 kNativePrepIndxOffset = 0xA102; // VGT_INDX_OFFSET
constexpr u32 kNativePrepDmaBaseHi = 0xA1F9;  // VGT_DMA_BASE_HI
constexpr u32 kNativePrepDmaBase = 0xA1FA;    // VGT_DMA_BASE
constexpr u32 kNativePrepLookupSite = 23;     // the buffer cache's lookup label
// Stage numbers as GetStage takes them. NativePrepConfirm also indexes its bound stages with them,
// so both orders have to agree.
constexpr u32 kNativePrepPixelStage = 0;
constexpr u32 kNativePrepVertexStage = 3;
// User-data registers per stage. A ring entry holds the vertex stage's 16 first and the pixel
// stage's 16 after them.
constexpr u32 kNativePrepUserRegs = 16;
constexpr u32 kNativePrepVsUserData = 0x2C4C; // SPI_SHADER_USER_DATA_VS_0
constexpr u32 kNativePrepPsUserData = 0x2C0C; // SPI_SHADER_USER_DATA_PS_0

// Handles are carried as plain integers, so run, opener and cache lookups compare by value. A
// stream whose buffer is 0 counts as absent.
u64 NativePrepHandle(vk::Buffer buffer) {
    return reinterpret_cast<u64>(static_cast<VkBuffer>(buffer));
}

// Cuts the size to 32 bits before asking for the mapped part and again afterwards, so the
// narrowing cast never drops high bits. NativePrepReadStages takes a result of 0 as unmapped.
u32 NativePrepClamped(u64 base, u64 size) {
    return static_cast<u32>(std::min<u64>(
        runtime_memory_clamp(base, std::min<u64>(size, 0xFFFFFFFFull)), 0xFFFFFFFFull));
}

// A member's V# of `resource`: inline, or 4 of its stage's flattened words.
AmdGpu::Buffer NativePrepSharpOf(const Shader::BufferResource& resource, std::span<const u32> words,
                                 u64 pgm_base) {
    AmdGpu::Buffer buffer;
    // A nonzero third dword marks a descriptor stored inline in the resource; only then is the
    // program base applied and `words` ignored.
    if (resource.inline_cbuf[2] != 0) {
        buffer.dw = resource.inline_cbuf;
        // The null base is a marker rather than an address. It is left as it is, so that the
        // caller's test for it still matches.
        if (buffer.BaseAddress() != AmdGpu::Buffer::kNullBaseAddress) {
            // An inline base is relative to the program, so the program base is added and the sum
            // wrapped to 40 bits. With pgm_base 0x1234567800 and an inline base of 0x100 the sum
            // is 0x1234567900: dw[0] becomes 0x34567900 and the low byte of dw[1] becomes 0x12,
            // while the other bits of dw[1] are kept.
            const u64 base = (buffer.BaseAddress() + pgm_base) & ((u64{1} << 40) - 1);
            buffer.dw[0] = static_cast<u32>(base);
            buffer.dw[1] = (buffer.dw[1] & ~0xFFu) | static_cast<u32>(base >> 32);
        }
        return buffer;
    }
    // All four words have to lie inside the span: sharp_idx 6 needs 10 words, so a span of 9
    // yields the null descriptor. The sum is taken in 64 bits so that a large index cannot wrap
    // past the test.
    if (u64{resource.sharp_idx} + 4 > words.size()) {
        return AmdGpu::Buffer::Null();
    }
    std::copy_n(words.begin() + resource.sharp_idx, 4, buffer.dw.begin());
    return buffer;
}

// The words a member's stages read: its user-data registers, flattened
// words and program bases, per stage.
struct NativePrepWords {
    // These are views that own nothing. The ring entry and the flat array, or the draw's bound
    // stages, have to outlive them.
    std::span<const u32> vs_user;
    std::span<const u32> ps_user;
    std::span<const u32> vs_flat;
    std::span<const u32> ps_flat;
    u64 vs_pgm_base = 0;
    u64 ps_pgm_base = 0;
};

// The member's pushed user data and the guest base and clamped size of
// each covered slot from its stages' words, stage by stage as the binding
// walks them; `formatted` receives the covered formatted slots. 0 or the
// stop (3: another stage than pixel and vertex, 4: a slot above 39 or an
// invalid or unmapped buffer).
u32 NativePrepReadStages(const GraphicsPipeline& pipeline, u64 slot_mask,
                         const NativePrepWords& words, NativePrepEntry& out, u64& formatted) {
    // Both counters run on across stages, and the pixel stage (0) is walked before the vertex
    // stage (3). If the pixel stage has two buffers they take slots 0 and 1, and the vertex
    // stage's first buffer is slot 2. On a stop `out` is left partly filled, so callers must not
    // use it.
    u32 pushed = 0;
    u32 slot = 0;
    for (u32 i = 0; i < 5; ++i) {
        const Shader::Info* info = pipeline.GetStage(static_cast<Shader::LogicalStage>(i));
        if (info == nullptr) {
            continue;
        }
        if (i != kNativePrepPixelStage && i != kNativePrepVertexStage) {
            return kNativePrepProgram;
        }
        const bool vertex = i == kNativePrepVertexStage;
        const std::span<const u32> regs = vertex ? words.vs_user : words.ps_user;
        const std::span<const u32> flat = vertex ? words.vs_flat : words.ps_flat;
        const u64 pgm_base = vertex ? words.vs_pgm_base : words.ps_pgm_base;
        // Walks the set bits from the lowest up and packs the registers without gaps: mask 0b1011
        // pushes registers 0, 1 and 3 as words 0, 1 and 2. A register outside the stage's span
        // pushes 0, which keeps the later words in their places.
        for (u32 mask = info->ud_mask; mask != 0; mask &= mask - 1) {
            const u32 reg = static_cast<u32>(std::countr_zero(mask));
            // Tested before the write, so a pipeline that pushes more words than user_data holds
            // stops here instead of writing past the array.
            if (pushed == out.user_data.size()) {
                return kNativePrepProgram;
            }
            out.user_data[pushed++] = reg < regs.size() ? regs[reg] : 0;
        }
        for (const Shader::BufferResource& resource : info->buffers) {
            // The slot number advances for uncovered buffers too, since slot_mask and the opener's
            // arrays are numbered over all buffers of the walk.
            const u32 s = slot++;
            if (s >= 40) {
                return kNativePrepSlot;
            }
            if ((slot_mask >> s & 1) == 0) {
                continue;
            }
            const AmdGpu::Buffer sharp = NativePrepSharpOf(resource, flat, pgm_base);
            const u64 base = sharp.BaseAddress();
            const u64 size = sharp.GetSize();
            if (base == 0 || base == AmdGpu::Buffer::kNullBaseAddress || size == 0 ||
                size > 0xFFFFFFFFull) {
                return kNativePrepSlot;
            }
            const u32 clamped = NativePrepClamped(base, size);
            if (clamped == 0) {
                return kNativePrepSlot;
            }
            // The guest base is stored as the descriptor gives it, but the size is the clamped
            // one. The constructor of the services clamps the opener's sizes the same way, which
            // makes the two comparable.
            out.slot_base[s] = base;
            out.slot_size[s] = clamped;
            formatted |= u64{resource.is_formatted ? 1u : 0u} << s;
        }
    }
    return 0;
}

// The stages' part of preparation on the rasterizer's caches: a member's
// user data from its ring entry, its buffer descriptors from the flattened
// words of its payload copy, its streams from the vertex-inputs block
// there; ranges are looked up among the cached buffers (nothing created)
// and spans synchronised through the buffer cache, their barriers going
// with the opener's.
class NativePrepRasterizerServices final : public NativePrepServices {
public:
    NativePrepRasterizerServices(VideoCore::BufferCache& cache_, const GraphicsPipeline& pipeline_,
                                 const NativePrepOpener& opener_, u32 index_offset_reg_,
                                 Pipeline::BufferBarriers& barriers_, NativeRangeCache& ranges_)
        : cache{cache_}, pipeline{pipeline_}, opener{opener_},
          index_offset_reg{index_offset_reg_}, barriers{barriers_}, ranges{ranges_} {
        // The opener's formatted buffers as its stages show them now: a
        // member must read the same.
        u32 slot = 0;
        // The slot count has to follow the same walk as NativePrepReadStages. Unformatted buffers
        // are therefore counted although nothing is stored for them, and their entries stay 0.
        for (u32 i = 0; i < 5; ++i) {
            const Shader::Info* info = pipeline.GetStage(static_cast<Shader::LogicalStage>(i));
            if (info == nullptr) {
                continue;
            }
            for (const Shader::BufferResource& resource : info->buffers) {
                if (slot < 40 && resource.is_formatted) {
                    const AmdGpu::Buffer sharp = resource.GetSharp(*info);
                    opener_base[slot] = sharp.BaseAddress();
                    opener_size[slot] = NativePrepClamped(sharp.BaseAddress(), sharp.GetSize());
                }
                ++slot;
            }
        }
    }

    // Fills `out` for one ring entry and returns 0, or returns the reason preparation has to stop.
    // The payload is copied out of the ring first, and every later step works on the copies in
    // `flat` and `inputs`.
    u32 Member(const NR::DrawRecord& entry, NativePrepEntry& out) override {
        // The top four bits of the tag name the ring whose payload is read: a tag of 0x30000012
        // gives ring 3.
        const u32 ring = entry.tag >> 28;
        // The payload: the flattened words of both stages, padding to 8
        // bytes, then the vertex-inputs block.
        if (entry.layout_bytes > NR::kMemberMaxVertexInputs || entry.layout_bytes % 4 != 0) {
            return kNativePrepVertex;
        }
        // Five vertex words and four pixel words make 36 bytes, so the vertex-inputs block is read
        // from offset 40, the next multiple of 8.
        const u64 flat_bytes = 4 * u64{entry.vs_ud_dwords + entry.ps_ud_dwords};
        if (!NR::ReadPayload(ring, entry, 0, flat.data(), flat_bytes) ||
            !NR::ReadPayload(ring, entry, (flat_bytes + 7) & ~u64{7}, inputs.data(),
                             entry.layout_bytes)) {
            return kNativePrepEntry;
        }
        const std::span<const u32> user{entry.user_data};
        NativePrepWords words;
        words.vs_user = user.subspan(0, kNativePrepUserRegs);
        words.ps_user = user.subspan(kNativePrepUserRegs, kNativePrepUserRegs);
        // The pixel words follow directly after the vertex words in `flat`, not at a fixed half of
        // the array.
        words.vs_flat = std::span<const u32>{flat.data(), entry.vs_ud_dwords};
        words.ps_flat = std::span<const u32>{flat.data() + entry.vs_ud_dwords, entry.ps_ud_dwords};
        // Program registers hold the address divided by 256; the value is widened before the shift
        // so that the high bits survive. 0x01234567 becomes 0x123456700.
        words.vs_pgm_base = u64{entry.vs_program} << 8;
        words.ps_pgm_base = u64{entry.ps_program} << 8;
        u64 formatted = 0;
        if (const u32 stop =
                NativePrepReadStages(pipeline, opener.slot_mask, words, out, formatted)) {
            return stop;
        }
        // Only formatted slots are tied to the opener's base and size. Covered slots without a
        // format may point elsewhere for each member.
        for (u64 mask = formatted; mask != 0; mask &= mask - 1) {
            const u32 s = static_cast<u32>(std::countr_zero(mask));
            if (out.slot_base[s] != opener_base[s] || out.slot_size[s] != opener_size[s]) {
                return kNativePrepFormatted;
            }
        }
        const std::span<const u8> block{inputs.data(), entry.layout_bytes};

        // Draw offsets: the index-offset register, or the member's vertex
        // offset user data; an instance offset is not representable.
        const auto* fetch = pipeline.FetchShader().get();
        // User data is looked up among the first 16 words, the vertex stage's. A register number
        // that is negative or above 15 reads as 0, so a fetch shader without an offset register
        // counts as having offset 0.
        const auto read = [&](s8 reg) -> u32 {
            return reg >= 0 && static_cast<u32>(reg) < kNativePrepUserRegs ? user[reg] : 0;
        };
        // The register wins when it is nonzero; the fetch shader's offset register is consulted
        // only when it is 0. The value is taken as signed, so 0xFFFFFFFF means a vertex base of
        // -1.
        out.vertex_base = static_cast<s32>(index_offset_reg);
        if (fetch != nullptr) {
            if (out.vertex_base == 0 && fetch->vertex_offset_sgpr >= 0) {
                out.vertex_base = static_cast<s32>(read(fetch->vertex_offset_sgpr));
            }
            if (read(fetch->instance_offset_sgpr) != 0) {
                return kNativePrepVertex;
            }
        }

        // The vertex-inputs block: the opener's streams, present where the
        // opener's are, with its strides.
        AmdGpu::CpSplit::VertexInputsHead head;
        // The head is copied out because the block is a plain byte buffer. Its counts are then
        // held against the entry's length: 16 bytes of head, 32 per attribute and 16 per binding.
        // Three attributes with two bindings need 16 + 96 + 32 = 144 bytes, and any other length
        // stops preparation.
        std::memcpy(&head, block.data(), sizeof(head));
        if (head.attribute_count != opener.stream_count || head.attribute_count > 16 ||
            entry.layout_bytes !=
                u64{head.attribute_count} * 32 + u64{head.binding_count} * 16 + 16) {
            return kNativePrepVertex;
        }
        for (u32 k = 0; k < head.attribute_count; ++k) {
            AmdGpu::CpSplit::VertexAttributeDerived attribute;
            std::memcpy(&attribute, block.data() + 16 + 32 * u64{k}, sizeof(attribute));
            // An attribute without a range has no stream behind it. It has to be missing in the
            // opener as well, where a missing stream has buffer 0.
            const bool present =
                attribute.range_index != AmdGpu::CpSplit::VertexInputsDerived::kNoRange;
            if (present != (opener.stream_buffer[k] != 0) ||
                attribute.stride != opener.stream_stride[k]) {
                return kNativePrepVertex;
            }
            if (present) {
                out.stream_base[k] = attribute.address;
                out.stream_size[k] = attribute.size;
            }
        }
        // Taken last, once slots and streams are filled in. NativePrepConfirm builds an entry from
        // the draw record with the same stage reader and the same stream rule and hashes it again,
        // so a change to how these fields are filled has to be made in both places or members stop
        // matching.
        out.words_hash = NativePrepMemberHash(out, opener.slot_mask);
        return 0;
    }

    // True only if the buffer the cache finds is the expected one and contains the whole range.
    // `base` is written only then and receives the buffer's guest start, not the start of the
    // range.
    bool Holds(u64 buffer, u64 begin, u64 end, u64& base) override {
        // An inverted range would wrap in the subtraction below, and a begin of 0 stands for no
        // address.
        if (end < begin || begin == 0) {
            return false;
        }
        VideoCore::Buffer* found = cache.NativeBufferAt(begin, end - begin, kNativePrepLookupSite);
        if (found == nullptr || NativePrepHandle(found->Handle()) != buffer ||
            begin < found->CpuAddr() || end > found->CpuAddr() + found->SizeBytes()) {
            return false;
        }
        base = found->CpuAddr();
        return true;
    }

    // Through the runs' buffer range cache.
    bool HoldsAt(u32 memo, u64 buffer, u64 begin, u64 end, u64& base) override {
        return ranges.Holds(memo, buffer, begin, end, lookup, base);
    }

    // Returns false if the span turns out to lie in another buffer than the one it was planned
    // for.
    bool Sync(const NativePrepSpan& span) override {
        // Indexed by the span's kind: 0 is read by shaders, 1 as vertices, and 2 or anything
        // higher as indices.
        static constexpr std::array<VideoCore::NativeRunAccess, 3> kAccess = {
            VideoCore::NativeRunAccess::ShaderRead, VideoCore::NativeRunAccess::VertexRead,
            VideoCore::NativeRunAccess::IndexRead};
        VideoCore::BufferBarriers placed;
        VideoCore::Buffer* found =
            cache.NativeRunSpan(span.begin, span.end, kAccess[std::min<u32>(span.kind, 2)], &placed,
                                0, true, -1, nullptr);
        // The barriers are handed over before the result is judged, because the synchronisation
        // has been done even if the buffer is not the expected one.
        barriers.insert(barriers.end(), placed.begin(), placed.end());
        return found != nullptr && NativePrepHandle(found->Handle()) == span.buffer;
    }

private:
    // Has to stay declared ahead of `lookup`, whose initialiser uses it: members are initialised
    // in the order of their declaration.
    VideoCore::BufferCache& cache;
    const GraphicsPipeline& pipeline;
    const NativePrepOpener& opener;
    u32 index_offset_reg;
    Pipeline::BufferBarriers& barriers;
    NativeRangeCache& ranges;
    // The buffer cache's answer for the range cache.
    class Lookup final : public NativeRangeCache::Lookup {
    public:
        explicit Lookup(VideoCore::BufferCache& cache_) : cache{cache_} {}
        // Answers with the found buffer's full extent rather than the range asked for, and with an
        // empty result when there is none.
        NativeRangeBuffer BufferAt(u64 begin, u64 end) override {
            VideoCore::Buffer* found =
                cache.NativeBufferAt(begin, end - begin, kNativePrepLookupSite);
            if (found == nullptr) {
                return {};
            }
            return {NativePrepHandle(found->Handle()), found->CpuAddr(),
                    found->CpuAddr() + found->SizeBytes()};
        }

    private:
        VideoCore::BufferCache& cache;
    } lookup{cache};
    // The opener's formatted buffers by slot, filled once in the constructor and compared by
    // Member.
    std::array<u64, 40> opener_base{};
    std::array<u32, 40> opener_size{};
    // Scratch copies of one member's payload, overwritten by each call of Member. The spans Member
    // builds point into them and do not outlive the call.
    std::array<u32, 2 * NR::kMemberMaxFlat> flat{};
    std::array<u8, NR::kMemberMaxVertexInputs> inputs{};
};

// The batch of the thread that executes draws.
thread_local std::vector<NativePrepEntry> t_native_prep_batch;

// The rasterizer native recording's front hooks serve (the process has
// one with a command processor).
std::atomic<Rasterizer*> g_native_rec_rasterizer{nullptr};

// True only for a pipeline with a vertex stage and no tessellation or geometry stage; a pixel
// stage is optional, so *pixel may be null even then. Both outputs are written whatever the
// result. The shader in the vertex position must also have been built as a vertex shader, hence
// the second test.
bool NativeRecStagesOf(const void* pipeline, const void** vertex, const void** pixel) {
    const auto* graphics = static_cast<const GraphicsPipeline*>(pipeline);
    const Shader::Info* vs = graphics->GetStage(Shader::LogicalStage::Vertex);
    *vertex = vs;
    *pixel = graphics->GetStage(Shader::LogicalStage::Fragment);
    if (vs == nullptr || vs->stage != Shader::Stage::Vertex) {
        return false;
    }
    for (const auto stage :
         {Shader::LogicalStage::TessellationControl, Shader::LogicalStage::TessellationEval,
          Shader::LogicalStage::Geometry}) {
        if (graphics->GetStage(stage) != nullptr) {
            return false;
        }
    }
    return true;
}

// Carries the command processor's draw over to the rasterizer's own type and back by copying
// bytes, so the two structures have to keep the same size and layout. The copy back happens on
// failure too, which means the caller sees whatever PrepareMemberFront changed. With no rasterizer
// installed the draw is left untouched.
bool NativeRecPrepareMember(const AmdGpu::Liverpool&, AmdGpu::CpSplit::SplitDraw& draw) {
    Rasterizer* rasterizer = g_native_rec_rasterizer.load(std::memory_order_acquire);
    if (rasterizer == nullptr) {
        return false;
    }
    Rasterizer::SplitDraw split;
    std::memcpy(&split, &draw, sizeof(split));
    const bool ok = rasterizer->PrepareMemberFront(split, split.pipeline);
    std::memcpy(&draw, &split, sizeof(draw));
    return ok;
}

} // namespace

// Below mode 2 nothing is installed. Otherwise the rasterizer is stored before the hooks are set,
// since NativeRecPrepareMember returns false while the pointer is null; the release here pairs
// with its acquire load.
void InstallNativeRecHooks(Rasterizer& rasterizer) {
    if (AmdGpu::NativeRec::g_mode < 2) {
        return;
    }
    g_native_rec_rasterizer.store(&rasterizer, std::memory_order_release);
    AmdGpu::SplitRecordHooks& hooks = AmdGpu::Liverpool::split_record_hooks;
    hooks.native_stages = &NativeRecStagesOf;
    hooks.prepare_member = &NativeRecPrepareMember;
}

// Clears the pointer only if it still names this rasterizer, so tearing down an old one does not
// unhook another installed after it. The stages hook stays set: it works from its pipeline
// argument and uses no rasterizer.
void RemoveNativeRecHooks(Rasterizer& rasterizer) {
    Rasterizer* expected = &rasterizer;
    if (!g_native_rec_rasterizer.compare_exchange_strong(expected, nullptr,
                                                         std::memory_order_acq_rel)) {
        return;
    }
    AmdGpu::SplitRecordHooks& hooks = AmdGpu::Liverpool::split_record_hooks;
    if (hooks.prepare_member == &NativeRecPrepareMember) {
        hooks.prepare_member = nullptr;
    }
}

// Collects the opener's state, lets NativePrepare fill this thread's batch, and leaves the count
// and first member for NativePrepWriteRun, which has to run on the same thread. No table is valid
// between the two calls.
void Rasterizer::NativePrepareRun(const GraphicsPipeline& pipeline,
                                  const AmdGpu::CpSplit::VertexInputsPayload& payload,
                                  const std::array<u32, 40>& offsets,
                                  const std::array<u32, 40>& ranges) {
    // Cleared before the conditions are tested, so that an early return leaves neither an earlier
    // run's table nor a count for NativePrepWriteRun to use.
    native_prep.valid = false;
    native_prep_count = 0;
    const int gpu_mode = AmdGpu::NativeRec::g_gpu_mode;
    if (Core::Switches::native_rec_prep == 0 || AmdGpu::NativeRec::g_mode < 2 || rec_tag == 0 ||
        Core::Switches::native_rec_run != 0 || native_run.legacy || gpu_mode == 1 ||
        gpu_mode == 3 || native_run.fetch_mask != 0) {
        return;
    }
    ++native_stats.prep_tries;
    const AmdGpu::Regs& regs = Registers();
    NativePrepOpener opener;
    opener.tag = rec_tag;
    opener.member = rec_member;
    opener.key = rec_key;
    opener.pipeline = reinterpret_cast<u64>(&pipeline);
    opener.block_empty = true;
    opener.colour = native_run.colour;
    opener.index_size = native_run.index_size;
    opener.index_offset_reg = regs.reg_array[kNativePrepIndxOffset];
    opener.slot_mask = native_run.slot_mask;
    opener.offset = offsets;
    opener.range = ranges;
    // Capped at the 16 streams handled here. An opener with 20 attributes is entered as 16, and a
    // member with 20 then fails the count comparison in Member.
    opener.stream_count = std::min<u32>(payload.attribute_count, 16);
    for (u32 k = 0; k < opener.stream_count; ++k) {
        opener.stream_buffer[k] = native_run.stream_buffer[k];
        // Saturates instead of truncating, so an offset beyond 32 bits cannot turn into a small
        // one that looks usable.
        opener.stream_offset[k] =
            static_cast<u32>(std::min<u64>(native_run.stream_offset[k], 0xFFFFFFFFull));
        opener.stream_stride[k] = native_run.stream_stride[k];
        opener.stream_instance[k] = payload.attributes[k].per_instance;
        opener.stream_binding[k] = payload.attributes[k].location;
    }
    opener.slot_buffer = native_run.slot_buffer;
    opener.index_buffer = native_run.index_buffer;
    // The range cache holds buffer handles and addresses, so it is brought to the buffer cache's
    // current generation before any member is looked up through it.
    native_ring.ranges.Sync(buffer_cache.Generation());
    // The services keep references to `opener` and the pipeline, so the opener has to be complete
    // by now; the constructor already reads the opener's formatted buffers. Barriers from Sync
    // land in the binder's list with the opener's.
    NativePrepRasterizerServices services{
        buffer_cache,      pipeline, opener, opener.index_offset_reg, binder->buffer_barriers,
        native_ring.ranges};
    const NativePrepResult result = NativePrepare(opener, services, t_native_prep_batch);
    NativePrepPhases& phases = native_ring.phases;
    // Cycles are added only for timed preparations, which are counted apart from prep_tries; a
    // mean has to be taken over prep_timed.
    if (result.timed) {
        ++phases.prep_timed;
        for (u32 i = 0; i < phases.prep_cycles.size(); ++i) {
            phases.prep_cycles[i] += result.cycles[i];
        }
    }
    const NativeRangeCache::Counts& counts = native_ring.ranges.Statistics();
    phases.range_memo_hits = counts.memo_hits;
    phases.range_entry_hits = counts.entry_hits;
    phases.range_lookups = counts.lookups;
    native_stats.prep_looked += result.looked;
    native_stats.prep_spans += result.spans.Count();
    if (result.stop < native_stats.prep_stops.size()) {
        // The count is compared before it is raised, so each stop reason is logged the first time
        // only.
        if (native_stats.prep_stops[result.stop]++ == 0) {
            LOG_INFO(Render_Vulkan,
                     "NativePrep: preparation stopped for reason {} after {} members", result.stop,
                     result.prepared);
        }
    }
    native_prep_count = result.prepared;
    native_prep_first = result.first;
    // Read after NativePrepare, because its spans are synchronised through the buffer cache.
    // NativePrepConfirm reads both again and hands them to NativePrepCheckState with the table.
    native_prep.dirty_epoch = VideoCore::g_dirty_epoch.load(std::memory_order_acquire);
    native_prep.bc_gen = buffer_cache.Generation();
}

void Rasterizer::NativePrepWriteRun() {
    // Taking the count also resets it, so a second call without a new preparation writes nothing.
    const u32 count = std::exchange(native_prep_count, 0);
    native_prep.valid = false;
    if (count == 0) {
        return;
    }
    // Only the first `count` entries belong to this preparation; the batch may be longer. Switch
    // value 2 asks for compare-only, where members are captured instead of written.
    NativePrepWrite(std::span<const NativePrepEntry>{t_native_prep_batch}.first(count), count,
                    Core::Switches::native_rec_prep == 2, rec_tag, native_prep_first, native_run,
                    native_prep, native_stats);
    // Bit 0 of native_prep_logged marks this message as given. Bit 1 belongs to the first
    // confirmation, and the bits from 2 up to the refusal reasons.
    if (native_prep.valid && (native_prep_logged & 1) == 0) {
        native_prep_logged |= 1;
        LOG_INFO(Render_Vulkan, "NativePrep: first run with {} prepared members ({})",
                 native_prep.count, native_prep.compare_only ? "captured" : "written");
    }
}

// Translates the draw record into the rasterizer's types for NativePrepConfirm. True means the
// prepared member stands for the draw, and only then is last_draw_kind set.
bool Rasterizer::NativePrepConfirmRecord(const AmdGpu::CpSplit::SplitDraw& draw,
                                         const AmdGpu::CpSplit::BoundStages& stages, bool plain,
                                         const AmdGpu::CpSplit::VertexInputsHead* inputs) {
    if (!native_prep.valid) {
        return false;
    }
    const auto* payload = reinterpret_cast<const AmdGpu::CpSplit::VertexInputsPayload*>(inputs);
    // An attribute count above the array's capacity cannot be walked, so the draw is treated as
    // having no payload.
    if (payload != nullptr &&
        payload->attribute_count > AmdGpu::CpSplit::VertexInputsDerived::kMaxAttributes) {
        payload = nullptr;
    }
    SplitDraw split;
    std::memcpy(&split, &draw, sizeof(split));
    BoundStages bound{};
    for (size_t i = 0; i < bound.size(); ++i) {
        const AmdGpu::CpSplit::BoundStage& stage = stages[i];
        bound[i] = {static_cast<const Shader::Info*>(stage.info), stage.user_data, stage.flat,
                    stage.pgm_base};
    }
    if (!NativePrepConfirm(split, bound, plain, payload)) {
        return false;
    }
    last_draw_kind = native_run.colour ? 5 : 4;
    return true;
}

// Checks in two steps: first the draw itself against the table, then, after the pending
// housekeeping, the state around it. True means nothing is left to record; on false the draw still
// has to go the ordinary way, whether it was refused or is only being compared.
bool Rasterizer::NativePrepConfirm(const SplitDraw& draw, const BoundStages& stages, bool plain,
                                   const AmdGpu::CpSplit::VertexInputsPayload* payload) {
    if (!native_prep.valid) {
        return false;
    }
    NativePrepDraw in;
    in.rec_tag = rec_tag;
    in.rec_member = rec_member;
    in.rec_key = rec_key;
    in.plain = plain;
    in.draw_class = draw.draw_class;
    in.skip = draw.skip;
    in.indexed = draw.indexed != 0;
    in.indirect = draw.indirect != 0;
    in.pipeline = draw.pipeline;
    // The payload is read without a test further down, so a draw without one has to be turned away
    // by NativePrepCheckDraw on this flag.
    in.payload = payload != nullptr;
    in.payload_key = payload != nullptr ? payload->layout_generation : 0;
    if (const u32 refusal = NativePrepCheckDraw(native_prep, native_run, in);
        refusal != kNativePrepConfirmed) {
        NativePrepRefuseLogged(refusal);
        return false;
    }
    // The housekeeping the draw's execution would have done.
    buffer_cache.CommitDeletes();
    scheduler.PopPendingOperations();

    const AmdGpu::Regs& regs = Registers();
    NativePrepState state;
    NativeJoinState& join = state.join;
    join.recorded = scheduler.RecordedCount();
    join.tick = scheduler.CurrentTick();
    join.tex_gen = PreparedGeneration();
    join.tex_meta_gen = texture_cache.MetadataGeneration();
    join.image_epoch = VideoCore::g_image_epoch.load(std::memory_order_relaxed);
    join.ctx_stamp = liverpool != nullptr ? liverpool->ContextChangeCounter() : 0;
    // A pointer to the live registers, not a copy; it has to be used before they change again.
    join.ctx_window = &regs.reg_array[kNativeCtxBase];
    // The eight colour extents and the depth extent make nine words. Without a command processor
    // they keep their initial values and the context stamp is 0.
    if (liverpool != nullptr) {
        for (u32 n = 0; n < 8; ++n) {
            join.draw_words[n] = liverpool->ColorExtent(n).raw;
        }
        join.draw_word8 = liverpool->DepthExtent().raw;
    }
    // Only the low two bits give the type: 0 means two-byte indices, any other value four-byte
    // ones.
    join.index_size = (regs.reg_array[AmdGpu::Reg::VgtDmaIndexType] & 3) != 0 ? 4 : 2;
    join.query_open = GetOcclusionQueries() != nullptr;
    state.colour_ok = (VideoCore::g_native_colour_diag & 1) == 0 && tex_bind_memo_mode == 1;
    state.dirty_epoch = VideoCore::g_dirty_epoch.load(std::memory_order_acquire);
    state.bc_gen = buffer_cache.Generation();
    state.index_count = regs.reg_array[AmdGpu::Reg::VgtNumIndices];
    state.instance_count = DrawRules::InstanceCount(regs);
    // A 40-bit address: the low byte of the high register above the low register with bit 0
    // cleared. High 0x12 and low 0x34567801 give 0x1234567800. The draw's own index offset is not
    // included here but goes into the address below.
    state.index_address = u64{regs.reg_array[kNativePrepDmaBaseHi] & 0xFF} << 32 |
                          (regs.reg_array[kNativePrepDmaBase] & ~1u);
    state.first_index_address = VideoCore::IndexBufferRange(regs, draw.index_offset).address;
    // Ring members: the user-data registers their stages read still hold
    // what they held when the ring run was prepared.
    if (native_prep.ring_written) {
        // Registers no stage reads are skipped, as their masks have no bit for them, so a change
        // there costs nothing. A difference only clears the flag; the decision falls in
        // NativePrepCheckState.
        for (u32 i = 0; i < kNativePrepUserRegs; ++i) {
            if (((native_ring.ud_mask_vs >> i & 1) != 0 &&
                 regs.reg_array[kNativePrepVsUserData + i] != native_ring.ud_vs[i]) ||
                ((native_ring.ud_mask_ps >> i & 1) != 0 &&
                 regs.reg_array[kNativePrepPsUserData + i] != native_ring.ud_ps[i])) {
                state.ring_ud_same = false;
            }
        }
    }
    // What the back's record of the draw reads, as the preparation hashed
    // the member's ring entry and payload copy.
    {
        const Shader::BoundStage& vs = stages[kNativePrepVertexStage];
        const Shader::BoundStage& ps = stages[kNativePrepPixelStage];
        NativePrepWords words;
        words.vs_user = vs.user_data;
        words.ps_user = ps.user_data;
        words.vs_flat = vs.flat_buf;
        words.ps_flat = ps.flat_buf;
        words.vs_pgm_base = vs.pgm_base;
        words.ps_pgm_base = ps.pgm_base;
        NativePrepEntry member;
        u64 formatted = 0;
        if (NativePrepReadStages(*draw.pipeline, native_run.slot_mask, words, member, formatted) ==
            0) {
            // The same presence rule and limit of 16 as in Member, since the hash below is
            // compared with the one taken there.
            for (u32 k = 0; k < std::min<u32>(payload->attribute_count, 16); ++k) {
                const AmdGpu::CpSplit::VertexAttributeDerived& attribute = payload->attributes[k];
                if (attribute.range_index != AmdGpu::CpSplit::VertexInputsDerived::kNoRange) {
                    member.stream_base[k] = attribute.address;
                    member.stream_size[k] = attribute.size;
                }
            }
            state.words_hash = NativePrepMemberHash(member, native_run.slot_mask);
            if (native_prep.ring_written && !NativeRingMemberCurrent(member)) {
                state.ring_ud_same = false;
            }
        } else {
            // The words could not be read, so there is nothing to hash. The complement of the
            // expected hash differs from it in every bit, which makes certain that the comparison
            // fails. The hashes are indexed from the run's first prepared member.
            state.words_hash = ~native_prep.words_hashes[native_prep.next - native_prep.first];
            state.ring_ud_same = false;
        }
    }
    if (const u32 refusal =
            NativePrepCheckState(native_prep, {native_run, native_ctx}, state, native_stats);
        refusal != kNativePrepConfirmed) {
        NativePrepRefuseLogged(refusal);
        return false;
    }
    if (!NativePrepAccept(native_prep, native_run, native_stats)) {
        // Compare-only: the draw joins the ordinary way and is compared
        // with its captured member there.
        return false;
    }
    if ((native_prep_logged & 2) == 0) {
        native_prep_logged |= 2;
        LOG_INFO(Render_Vulkan, "NativePrep: first prepared member confirmed (draw {} of the run)",
                 native_run.draws_written);
    }
    ++static_key_serial;
    last_draw_route = native_run.colour ? 2 : 1;
    draw_report.path = AmdGpu::DrawPath::ColourJoin;
    draw_report.native_opens = native_stats.opens;
    Scheduler::RecordState& target = scheduler.CurrentState();
    // The draw recorded no commands of its own but still counts towards the batch, so the flush
    // threshold is reached as with ordinary draws.
    ++target.batch_draws;
    ++target.batch_work;
    // A threshold of 0 turns this off. With 64, the draw that brings batch_work to 64 causes the
    // flush. `target` refers to the scheduler's current state and is not used after it.
    if (draw_switches.flush_every_ops != 0 && target.batch_work >= draw_switches.flush_every_ops) {
        scheduler.forced_flushes.fetch_add(1, std::memory_order_relaxed);
        scheduler.Flush();
    }
    // One summary for every 262144 joins keeps the log small on this per-draw path.
    if (native_stats.joins % 262144 == 0) {
        NativeLog();
    }
    return true;
}

// Counts every refusal but logs each reason once, under bit 2 + refusal: reason 3 uses bit 5.
// Reasons have to stay below 30 for the shift to fit in 32 bits.
void Rasterizer::NativePrepRefuseLogged(u32 refusal) {
    NativePrepRefuse(native_prep, refusal, native_stats);
    if ((native_prep_logged >> (2 + refusal) & 1) == 0) {
        native_prep_logged |= 1u << (2 + refusal);
        LOG_INFO(Render_Vulkan,
                 "NativePrep: first prepared member refused for reason {}; it executes", refusal);
    }
}

// Compare-only counterpart of the confirmation: takes the record and command the ordinary join has
// just produced and holds them against the member captured for the same draw. Draws with another
// tag, or not next in line, are ignored and leave the table as it is.
void Rasterizer::NativePrepCompareJoined(const NativeMemberRecord& record,
                                         const NativeDrawCommand& command) {
    NativePrepTable& table = native_prep;
    if (!table.valid || !table.compare_only || rec_tag != table.tag || rec_member != table.next) {
        return;
    }
    const u32 p = table.next - table.first;
    // A position outside the captured words closes the table, so no later draw is compared against
    // it. The product is formed in 64 bits to keep it from wrapping.
    if (p >= table.count || u64{p + 1} * kNativePrepCapturedWords > table.captured.size()) {
        table.valid = false;
        return;
    }
    // Each captured member takes a fixed number of dwords: its record first, then its draw command
    // from dword kRecordBytes / 4.
    const u32* at = table.captured.data() + u64{p} * kNativePrepCapturedWords;
    NativeMemberRecord prepared;
    NativeDrawCommand prepared_draw;
    std::memcpy(&prepared, at, sizeof(prepared));
    std::memcpy(&prepared_draw, at + NativeRunBlock::kRecordBytes / 4, sizeof(prepared_draw));
    const std::string text =
        NativePrepCompare(prepared, prepared_draw, record, command, native_run.slot_mask,
                          native_run.colour, p, table.count, native_stats);
    // Logged once, for captured ring members only; an empty text means no difference was found.
    if (native_ring.captured && (native_ring_logged & 2) == 0) {
        native_ring_logged |= 2;
        LOG_INFO(Render_Vulkan, "NativeGpu: first ring member compared with the joined draw: {}",
                 text.empty() ? "alike" : text);
    }
    // `end` is exclusive: with first 5 and end 8, members 5, 6 and 7 are compared, and the table
    // closes when `next` reaches 8.
    if (++table.next >= table.end) {
        table.valid = false;
    }
}

} // namespace Vulkan
