// A draw's world for the A2 translator over stand-ins: the caches and
// device facts (`A2StandIn`), the native-record switches the translator
// checks (`A2SwitchScope`), and `A2Rig`: a register file, a vertex stage
// reading one buffer, one vertex stream, 16-bit indices, the ring entry the
// driver wrote for the draw in a ring of this process, and a translator
// over them. Shared by the translator's tests and benchmark.
#pragma once

#include <algorithm>
#include <bit>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/startup_switches.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/a2/vk_a2.h"

namespace VideoCore {
extern int g_native_pass;
extern bool g_native_colour;
extern u64 g_native_colour_diag;
} // namespace VideoCore
namespace AmdGpu::NativeRec {
extern int g_gpu_mode;
}
namespace Shader {
extern bool g_native_ring;
extern int g_native_pt;
extern int g_native_seg;
} // namespace Shader

namespace a2_rig {

namespace A2 = Vulkan::A2;
namespace NR = AmdGpu::NativeRec;

template <typename H>
H Fake(uintptr_t v) {
    return reinterpret_cast<H>(v);
}

class A2StandIn final : public A2::A2Sources {
public:
    std::vector<A2::A2CachedBuffer> buffers;
    std::map<const void*, A2::A2Variant> variants;
    u64 completed = 0;
    bool vertex_input_dynamic = true;
    bool maintenance7 = true;
    bool pools_ok = true;
    bool arena_ok = true; // false: no mapped coherent arena can be made
    std::vector<u8> arena_memory;
    u32 secondaries_allocated = 0;
    VkBuffer record_buffer = Fake<VkBuffer>(0x7100); // null: the ring's records are host-only
    std::vector<u8> record_ring_memory;              // the worker-record ring (ORVANE_NR_WORKER=1)

    A2::A2DeviceFacts Device() override {
        return {vertex_input_dynamic, maintenance7, 256};
    }
    u64 CompletedTick() override {
        return completed;
    }
    bool FindBuffer(u64 address, A2::A2CachedBuffer& out) override {
        for (const auto& b : buffers) {
            if (address >= b.guest_base && address < b.guest_base + b.size) {
                out = b;
                return true;
            }
        }
        return false;
    }
    A2::A2Variant Variant(const void* pipeline) override {
        const auto it = variants.find(pipeline);
        return it == variants.end() ? A2::A2Variant{} : it->second;
    }
    VkBuffer PageTableBuffer() override {
        return Fake<VkBuffer>(0x7000);
    }
    VkBuffer GpuRecordBuffer(u32) override {
        return record_buffer;
    }
    u64 PageTableAddress() override {
        return 0x12'3456'7000;
    }
    u64 FaultAddress() override {
        return 0xAB'CDEF'1000;
    }
    bool MakeArena(u64 bytes, A2::A2Arena& arena) override {
        if (!arena_ok) {
            return false;
        }
        arena_memory.assign(bytes, 0);
        arena.buffer = Fake<VkBuffer>(0x7200);
        arena.host = arena_memory.data();
        arena.address = 0x1'0000'0000;
        return true;
    }
    u8* MakeRecordRing(u64 bytes, VkBuffer& buffer) override {
        record_ring_memory.assign(bytes, 0);
        buffer = Fake<VkBuffer>(0x7300);
        return record_ring_memory.data();
    }
    // Guest memory: everything is mapped except `unmapped` (begin, end).
    std::array<u64, 2> unmapped{};
    u64 MappedBytes(u64 address, u64 size) override {
        return address >= unmapped[0] && address < unmapped[1] ? 0 : size;
    }
    // Lane probes (none: the probe is off) and their generation.
    std::vector<std::array<u64, 2>> probes;
    u64 probe_generation = 0;
    u64 LaneProbeGeneration() override {
        return probe_generation;
    }
    bool LaneProbeRanges(std::vector<std::array<u64, 2>>& ranges) override {
        ranges = probes;
        return !ranges.empty();
    }
    // The texture table (null records: off).
    A2::A2TextureTable table;
    bool TextureTable(A2::A2TextureTable& out) override {
        out = table;
        return table.records != nullptr;
    }
    // The indexed indirect draws' index capacity (0: the register's count).
    u32 index_capacity = 0;
    u32 IndirectIndexCapacity(const AmdGpu::Regs&) override {
        return index_capacity;
    }
    bool MakeSecondaryPools(A2::SecondaryRing& ring) override {
        if (!pools_ok) {
            return false;
        }
        ring.allocate = [this](VkCommandPool) {
            return Fake<VkCommandBuffer>(0x9000 + ++secondaries_allocated);
        };
        return true;
    }
};

inline constexpr u32 kA2Ring = 3;
inline constexpr u32 kA2FirstIndexWord = 100;
inline constexpr u64 kA2Front = 0xABC;

// Switches the translator checks, set for the test and put back after.
struct A2SwitchScope {
    int pass = VideoCore::g_native_pass;
    int coherent = VideoCore::g_native_coherent;
    bool colour = VideoCore::g_native_colour;
    u64 diag = VideoCore::g_native_colour_diag;
    int gpu_mode = NR::g_gpu_mode;
    bool ring = Shader::g_native_ring;
    int pt = Shader::g_native_pt;
    int seg = Shader::g_native_seg;
    A2SwitchScope() {
        VideoCore::g_native_pass = 1;
        VideoCore::g_native_coherent = 1;
        VideoCore::g_native_colour = true;
        VideoCore::g_native_colour_diag = 0;
        NR::g_gpu_mode = 1;
        Shader::g_native_ring = true;
        Shader::g_native_pt = 1;
        Shader::g_native_seg = 0;
    }
    ~A2SwitchScope() {
        VideoCore::g_native_pass = pass;
        VideoCore::g_native_coherent = coherent;
        VideoCore::g_native_colour = colour;
        VideoCore::g_native_colour_diag = diag;
        NR::g_gpu_mode = gpu_mode;
        Shader::g_native_ring = ring;
        Shader::g_native_pt = pt;
        Shader::g_native_seg = seg;
    }
};

// One draw's world: a register file, a vertex stage reading one buffer, a
// vertex stream, 16-bit indices, the native ring entry the driver wrote,
// and the caches holding all three ranges. `colour` gives the pipeline a
// colour variant with a fragment stage sampling one image.
struct A2Rig {
    A2SwitchScope switches;
    std::unique_ptr<AmdGpu::Regs> regs = std::make_unique<AmdGpu::Regs>();
    A2StandIn sources;
    A2::A2Arena arena;
    std::vector<NR::RingEntry> ring = std::vector<NR::RingEntry>(NR::kRingRecords);
    std::vector<NR::RunUnion> unions = std::vector<NR::RunUnion>(1);
    // The ring's GPU records (zero pages until written).
    std::unique_ptr<u8, void (*)(void*)> gpu_recs{
        static_cast<u8*>(std::calloc(u64{NR::kRingRecords} * NR::GpuRecord::Bytes, 1)), &std::free};
    NR::RingEntry* saved_ring;
    NR::RunUnion* saved_unions;
    u8* saved_recs;
    u64 saved_next;
    Shader::Info vs;
    Shader::Info fs;
    std::vector<u32> vs_flat;
    std::vector<u32> fs_flat;
    AmdGpu::CpSplit::BoundStages stages{};
    AmdGpu::CpSplit::VertexInputsPayload vi{};
    A2::DrawIn draw;
    NR::DrawRecord rec{};
    int pipeline_token = 0;
    int variant_token = 0;
    std::unique_ptr<A2::StretchTranslator> translator;

    explicit A2Rig(bool colour = false) {
        saved_ring = NR::g_rings[kA2Ring].exchange(ring.data());
        saved_unions = NR::g_unions[kA2Ring].exchange(unions.data());
        saved_recs = NR::g_gpu_recs[kA2Ring].exchange(gpu_recs.get());
        saved_next = NR::g_job_next[kA2Ring].value.load();
        std::fill_n(regs->WritableWords(), AmdGpu::kNumRegs, 0u);
        (*regs)[AmdGpu::Reg::VgtNumIndices] = 6;
        (*regs)[AmdGpu::Reg::VgtNumInstances] = 1;
        (*regs)[AmdGpu::Reg::VgtDmaBase] = 0x300000;
        (*regs)[0xA00D] = (64u << 16) | 64u; // screen scissor 64 x 64
        sources.buffers = {
            {Fake<VkBuffer>(0x10), 0x100000, 0x10000, 0, false},
            {Fake<VkBuffer>(0x20), 0x200000, 0x10000, 0, false},
            {Fake<VkBuffer>(0x30), 0x300000, 0x10000, 0, false},
        };
        // The vertex stage: one guest buffer (V# at 0x100000, 4 x 16 bytes).
        Shader::BufferResource res{};
        res.sharp_idx = 0;
        res.buffer_type = Shader::BufferType::Guest;
        vs.buffers.push_back(res);
        vs_flat = {0x100000, 16u << 16, 4, 0};
        stages[AmdGpu::CpSplit::kVertexStage] = {&vs, {}, vs_flat, 0};
        vi.attribute_count = 1;
        vi.attributes[0].vk_format = VK_FORMAT_R32G32B32A32_SFLOAT;
        vi.attributes[0].stride = 16;
        vi.attributes[0].divisor = 1;
        vi.attributes[0].location = 0;
        vi.attributes[0].address = 0x200000;
        vi.attributes[0].size = 1024;
        A2::A2Variant variant;
        variant.present = true;
        variant.id = &variant_token;
        variant.pipeline = Fake<VkPipeline>(0x500);
        variant.layout = Fake<VkPipelineLayout>(0x600);
        if (colour) {
            Shader::ImageResource image{};
            image.sharp_idx = 0;
            fs.images.push_back(image);
            fs_flat = {1, 2, 3, 4, 5, 6, 7, 8};
            stages[0] = {&fs, {}, fs_flat, 0};
            // A colour variant: records, vertex buffer, table.
            variant.colour = true;
            variant.record_binding = 2;
            variant.second_binding = 3;
            variant.const_binding = 4;
        } else {
            // A native variant: records, then its table.
            A2::SetNativeBindings(variant, 1, 2, A2::GraphicsPipelineNoBinding);
        }
        sources.variants[&pipeline_token] = variant;
        draw.pipeline = &pipeline_token;
        draw.indexed = 1;
        draw.stages = &stages;
        draw.vertex_inputs = &vi;
        draw.ring_word = kA2Ring << 28;
        draw.index_word = kA2FirstIndexWord;
        draw.front_pipeline = kA2Front;
        draw.sequence = 1;
        rec.derived = 1;
        rec.pipeline = kA2Front;
        rec.index_addr = 0x300000;
        rec.index_count = 6;
        rec.instance_count = 1;
        rec.vb_count = 1;
        rec.vb_addr[0] = 0x200000;
        rec.item_word = 0x80000000u; // material not hashed
    }
    ~A2Rig() {
        translator.reset();
        NR::g_rings[kA2Ring].store(saved_ring);
        NR::g_unions[kA2Ring].store(saved_unions);
        NR::g_gpu_recs[kA2Ring].store(saved_recs);
        NR::g_job_next[kA2Ring].value.store(saved_next);
    }
    A2::A2Variant& Variant() {
        return sources.variants[&pipeline_token];
    }
    // The GPU record the game's thread completes beside the entry: the
    // stages' pushed user-data words and their guest buffers' addresses
    // (from the flat words at publication); `edit_gpu_record` then changes
    // it.
    std::function<void(u8* record)> edit_gpu_record;
    void WriteGpuRecord(u32 number) {
        u8* record = gpu_recs.get() + u64{number & 0xFFFF} * NR::GpuRecord::Bytes;
        std::fill_n(record, NR::GpuRecord::Bytes, u8{0});
        u32 pushed = 0;
        u32 slot = 0;
        for (const AmdGpu::CpSplit::BoundStage& stage : stages) {
            const auto* info = static_cast<const Shader::Info*>(stage.info);
            if (info == nullptr) {
                continue;
            }
            for (u32 mask = info->ud_mask; mask != 0; mask &= mask - 1) {
                const u32 reg = static_cast<u32>(std::countr_zero(mask));
                const u32 value = reg < stage.user_data.size() ? stage.user_data[reg] : 0;
                if (pushed < 16) {
                    std::memcpy(record + NR::GpuRecord::PushData + 4 * pushed, &value, 4);
                }
                ++pushed;
            }
            for (const Shader::BufferResource& res : info->buffers) {
                const u32 c = slot++;
                if (res.buffer_type != Shader::BufferType::Guest || c >= 40 ||
                    u64{res.sharp_idx} + 2 > stage.flat.size()) {
                    continue;
                }
                const u64 address = (stage.flat[res.sharp_idx] |
                                     u64{stage.flat[res.sharp_idx + 1] & 0xFFFF} << 32) &
                                    ((u64{1} << 40) - 1);
                const u32 low = static_cast<u32>(address);
                std::memcpy(record + NR::GpuRecord::BufferLow + 4 * c, &low, 4);
                record[NR::GpuRecord::BufferHigh + c] = static_cast<u8>(address >> 32);
            }
        }
        if (edit_gpu_record) {
            edit_gpu_record(record);
        }
    }
    void Publish() {
        WriteGpuRecord(draw.index_word);
        rec.stamp = draw.index_word + 1;
        NR::BeginRecord(ring[draw.index_word & 0xFFFF]);
        NR::PublishRecord(ring[draw.index_word & 0xFFFF], rec);
        NR::g_job_next[kA2Ring].value.store(draw.index_word + 1);
    }
    A2::StretchTranslator& Translator() {
        if (!translator) {
            A2::WorkerContext context;
            context.arena = &arena;
            context.sources = &sources;
            context.worker_index = 16;
            translator = std::make_unique<A2::StretchTranslator>(context);
        }
        return *translator;
    }
    bool Take() {
        Publish();
        return Translator().TakeDraw(*regs, draw);
    }
    // The next draw of the same job stream.
    void Next() {
        ++draw.index_word;
        ++draw.sequence;
    }
    const u32* Commands(const A2::StretchBatch& b) const {
        return reinterpret_cast<const u32*>(sources.arena_memory.data() + b.commands_offset);
    }
};

} // namespace a2_rig
