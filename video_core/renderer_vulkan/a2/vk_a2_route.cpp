/*
 * Connects the A2 route to the main rasterizer: an adapter hands the back's requests to the
 * rasterizer, and the install step plugs the adapter, the workers' context and the command
 * processor's hooks together. During installation the worker services go in before the back's
 * services and modes, and the executor hooks are set near the end. At run time the back calls the
 * adapter through its interface, and the adapter forwards to the rasterizer, its scheduler or its
 * bindless table. Finished stretches reach the scheduler as recorded closures that share ownership
 * of their commands, and the tick returned with them names the submission they went into.
 */
#include "video_core/renderer_vulkan/a2/vk_a2_route.h"

#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "shim/window.h"
#include "video_core/amdgpu/channel/a2_slots.h"
#include "video_core/amdgpu/channel/split_records.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/lean/lean_front.h"
#include "video_core/renderer_vulkan/a2/vk_a2_back.h"
#include "video_core/renderer_vulkan/a2/vk_a2_lean_replay.h"
#include "video_core/renderer_vulkan/a2/vk_a2_lean_xl.h"
#include "video_core/renderer_vulkan/a2/vk_a2_workers.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/native/vk_a2_slot_verify.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_bindless.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan::A2 {

namespace {

using AmdGpu::CpSplit::RecordHeader;

// The rasterizer's services.
class A2RasterizerServices final : public BackServices {
public:
    explicit A2RasterizerServices(Rasterizer& rasterizer_) : rasterizer{rasterizer_} {}

    // The back may ask for a cut at any time, but the request goes through only in early-cut mode
    // 2; in the other modes it does nothing.
    void MaybeEarlyCut() override {
        if (Rasterizer::EarlyCutMode() == 2) {
            rasterizer.MaybeEarlyCut(true);
        }
    }
    bool OcclusionActive() override {
        return rasterizer.A2OcclusionOpen();
    }
    bool SyncTexel(u64 address, u64 size) override {
        return rasterizer.A2SyncTexel(address, size);
    }
    u64 BufferGeneration() override {
        return rasterizer.GetBufferCache().Generation();
    }
    bool IndirectRecordsBounded(std::span<const std::array<u64, 2>> records) override {
        return rasterizer.A2IndirectRecordsBounded(records);
    }
    void SwitchStream0() override {
        rasterizer.GetScheduler().SwitchStream(0);
    }
    void GlobalBarrier() override {
        rasterizer.A2GlobalBarrier();
    }
    void BeginStretch(const void* pipeline) override {
        rasterizer.A2BeginStretch(static_cast<const GraphicsPipeline*>(pipeline));
    }
    void EndStretch() override {
        rasterizer.A2EndStretch();
    }
    // Three conditions must hold together: the bind memo is in mode 1, its statistics are off, and
    // the binder has no writebacks pending. A change in one of them turns the answer, so it
    // describes the moment of the call.
    bool ColourAllowed() override {
        return rasterizer.TexBindMemoMode() == 1 && !rasterizer.BindMemoStats() &&
               rasterizer.Binder().Writebacks().empty();
    }
    u64 BindlessSetIndex() override {
        return rasterizer.BindlessState().table.CurrentCopy();
    }
    // The 32 indices of 4 bytes fill the 128-byte block exactly. Block and image ids are written
    // even when the rasterizer reports failure, so the caller has to test the result before using
    // them. Ids are appended, which keeps those already in the caller's vector.
    bool ResolveMaterial(const MaterialEntry& entry, const AmdGpu::CpSplit::BoundStages& stages,
                         std::array<u8, 128>& block, std::array<u32, 2>& pair,
                         std::vector<u32>& image_ids) override {
        std::array<u32, 32> indices{};
        ids.clear();
        const bool ok = rasterizer.A2ResolveMaterial(
            static_cast<const GraphicsPipeline*>(entry.pipeline),
            static_cast<const Shader::Info*>(stages[0].info), indices.data(), pair[0], pair[1], ids,
            entry.hash0, entry.hash1, entry.dwords,
            static_cast<const Shader::Info*>(stages[AmdGpu::CpSplit::kVertexStage].info));
        std::memcpy(block.data(), indices.data(), block.size());
        for (const Common::SlotId id : ids) {
            image_ids.push_back(id.index);
        }
        return ok;
    }
    // Unlike ResolveMaterial, a miss returns before the block and the image ids are touched, so
    // the caller can go on to a full resolve with both unchanged.
    bool MaterialMemo(const MaterialEntry& entry, std::array<u8, 128>& block,
                      std::array<u32, 2>& pair, std::vector<u32>& image_ids) override {
        std::array<u32, 32> indices{};
        ids.clear();
        if (!rasterizer.A2MaterialMemo(static_cast<const GraphicsPipeline*>(entry.pipeline),
                                       entry.hash0, entry.hash1, entry.dwords, indices.data(),
                                       pair[0], pair[1], ids)) {
            return false;
        }
        std::memcpy(block.data(), indices.data(), block.size());
        for (const Common::SlotId id : ids) {
            image_ids.push_back(id.index);
        }
        return true;
    }
    VkDescriptorSet BindlessCommit() override {
        return rasterizer.A2BindlessCommit();
    }
    // The back keeps bare indices, so the slot ids are rebuilt in the scratch vector before the
    // rasterizer is asked about them.
    bool ImagesSafe(std::span<const u32> image_ids) override {
        ids.clear();
        for (const u32 id : image_ids) {
            ids.push_back(Common::SlotId{id});
        }
        return rasterizer.A2ImagesSafe(ids);
    }
    // The closure owns a share of the commands, which keeps them alive until the scheduler has run
    // and dropped it, whatever the back does with its own pointer.
    u64 RecordReplay(std::shared_ptr<StretchCmds> cmds, VkDescriptorSet set) override {
        const Instance* instance = &rasterizer.GetInstance();
        Scheduler& scheduler = rasterizer.GetScheduler();
        // The stretch sets its own vertex input.
        scheduler.MarkVertexInputStale();
        scheduler.Record([cmds = std::move(cmds), set, instance](vk::CommandBuffer cmd) {
            A2ReplayStretch(*cmds, set, cmd, *instance);
        });
        return scheduler.CurrentTick();
    }
    // Metadata and samplers have separate generations. Both must equal what the table last saw;
    // one being ahead is enough to make the table out of date.
    bool TableGenerationsCurrent() override {
        RasterizerBindless& bindless = rasterizer.BindlessState();
        return bindless.MetadataGeneration() == bindless.table.SeenMetadataGeneration() &&
               bindless.SamplerGeneration() == bindless.table.SeenSamplerGeneration();
    }
    void TexTableTouch() override {
        rasterizer.A2TexTableTouch();
    }
    // Compares the pass open now with the one the secondary was begun for, by which attachments
    // are present. A stretch with two inherited colours, the second VK_FORMAT_UNDEFINED, fits a
    // pass with two attachments where colour 0 has a view and colour 1 has none.
    bool SecondaryFits(const Stretch& stretch) override {
        const Scheduler::RecordState& state = rasterizer.GetScheduler().CurrentState();
        const RenderState& pass = state.render_state;
        // The size test comes before the loop because the loop indexes the pass's colour array
        // with the stretch's count.
        if (!state.is_rendering || stretch.inherit_colour_count > std::size(pass.color) ||
            pass.num_color_attachments != stretch.inherit_colour_count) {
            return false;
        }
        for (u32 i = 0; i < stretch.inherit_colour_count; ++i) {
            if (static_cast<bool>(pass.color[i].view) !=
                (stretch.inherit_colour[i] != VK_FORMAT_UNDEFINED)) {
                return false;
            }
        }
        return pass.has_depth == (stretch.inherit_depth != VK_FORMAT_UNDEFINED) &&
               pass.has_stencil == (stretch.inherit_stencil != VK_FORMAT_UNDEFINED);
    }
    u64 RecordSecondary(std::shared_ptr<StretchCmds> cmds, VkCommandBuffer secondary) override {
        Scheduler& scheduler = rasterizer.GetScheduler();
        // After a secondary command buffer the vertex input state is undefined.
        scheduler.MarkVertexInputStale();
        scheduler.Record([cmds = std::move(cmds), secondary](vk::CommandBuffer cmd) {
            // The slots are written when the closure runs, ahead of the execute command that is
            // recorded for the same stretch.
            WriteSlots(*cmds);
            cmd.executeCommands(vk::CommandBuffer{secondary});
        });
        return scheduler.CurrentTick();
    }

private:
    Rasterizer& rasterizer;
    // Scratch for the three methods that translate image ids. Each clears it first, and reusing it
    // saves an allocation per call; two of them must not run at the same time on one object.
    std::vector<Common::SlotId> ids;
};

} // namespace

void InstallRoute(Rasterizer& rasterizer, AmdGpu::Liverpool& liverpool) {
    if (Mode() == 0 || liverpool.SplitChannel() == nullptr) {
        return;
    }
    // The back receives a raw pointer, so the object has static storage and outlives this call. It
    // holds a reference to the rasterizer, which therefore has to outlive the back's use of it.
    static std::unique_ptr<A2RasterizerServices> services;
    services = std::make_unique<A2RasterizerServices>(rasterizer);
    WorkerServices workers;
    workers.context.instance = &rasterizer.GetInstance();
    workers.context.scheduler = &rasterizer.GetScheduler();
    workers.context.buffer_cache = &rasterizer.GetBufferCache();
    workers.context.gpu_rings = rasterizer.A2RecordRings();
    // Returns a view over the key's own bytes without copying them, so the span must not be kept
    // longer than the pipeline.
    workers.pipeline_key = [](const void* pipeline) {
        const GraphicsPipelineKey& key = static_cast<const GraphicsPipeline*>(pipeline)->Key();
        return std::span<const u8>{reinterpret_cast<const u8*>(&key), sizeof(key)};
    };
    SetWorkerServices(std::move(workers));
    SetBackServices(services.get(), nullptr);
    SetBackMode(Mode());
    // Set on the installed services, because the local struct was moved from above and no longer
    // reaches the workers.
    GetWorkerServices().mode = Mode();
    // Mode 2: the draw path's bindless writes into GPU-direct records are
    // compared with what the stretches filed.
    GetSlotVerifyMap().SetRingChecks(Mode() == 2);
    // The lean follow replays (mode 2: verifies) its workers' stretches.
    InstallLeanFollowHooks(rasterizer.GetBufferCache());
    AmdGpu::Liverpool::split_executors.a2_execute = [](AmdGpu::Liverpool& self,
                                                       const RecordHeader& header) {
        AmdGpu::A2Execute(self, header);
    };
    AmdGpu::Liverpool::split_executors.a2_shutdown = [](AmdGpu::Liverpool&) {
        AmdGpu::A2Shutdown();
        LogLastWindow();
    };
    // The window's close ends the process without the back's end.
    Frontend::AddCloseReport(&LogLastWindow);
    // With the lean pre-parser's two-level mode its workers translate too.
    AmdGpu::Lean::SetTranslatorFactory(&MakeLeanTranslator);
}

} // namespace Vulkan::A2
