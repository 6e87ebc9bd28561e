// The A2 stretch workers ("orvane:A2Worker{}"): each takes DCBs from the
// slot table by ticket, replays the records the front published for the DCB
// on a private register file, hands runs of draws that can share one
// rendering pass to its stretch translator and publishes each finished
// stretch in the DCB's slot with its side record. Workers never record
// Vulkan commands and never execute records.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "video_core/amdgpu/channel/a2_slots.h"
#include "video_core/renderer_vulkan/a2/vk_a2.h"

namespace Vulkan::A2 {

// What a worker hands its draws to: the real translator, or a stand-in.
class WorkerTranslator {
public:
    virtual ~WorkerTranslator() = default;
    // True when the draw joined the open stretch or opened one.
    virtual bool Take(const AmdGpu::Regs& regs, const DrawIn& draw) = 0;
    // Ends the open stretch; null when it holds no draw.
    virtual std::unique_ptr<Stretch> End() = 0;
    // The real translator behind it (its statistics), or null.
    virtual StretchTranslator* Real() {
        return nullptr;
    }
};

// What the workers need of the renderer, set before the pool starts.
struct WorkerServices {
    // Worker i's translator; when unset, a StretchTranslator over `context`.
    std::function<std::unique_ptr<WorkerTranslator>(u32 index)> make_translator;
    WorkerContext context;
    // The 344-byte key of a graphics pipeline (the attachment description
    // and the render key read it); empty when unknown.
    std::function<std::span<const u8>(const void* pipeline)> pipeline_key;
    // The TSC (a stand-in clock in tests).
    u64 (*tsc)() = nullptr;
    // Runs with the ticket between a worker's look at the slot of its
    // ticket and its hold on the ring at the DCB's begin record (a test's
    // pause; unset in the product).
    std::function<void(u32 ticket)> before_hold;
    // The A2 mode (2: the render key of each stretch's first draw).
    u32 mode = 0;
};
void SetWorkerServices(WorkerServices services);
WorkerServices& GetWorkerServices();

// The render-target registers a stretch's draws must agree on: 0xA000-0xA01F,
// 0xA080-0xA09F, 0xA200-0xA20F and 0xA318-0xA38F (200 dwords).
inline constexpr u32 kRenderTargetDwords = 200;
using RenderTargetWords = std::array<u32, kRenderTargetDwords>;
void ReadRenderTargetWords(const AmdGpu::Regs& regs, RenderTargetWords& out);
bool TouchesRenderTargets(u32 first, u32 end);

// The 88-byte attachment description of a pipeline key (zero for a key of
// fewer than 337 bytes).
using AttachmentDescription = std::array<u8, 88>;
AttachmentDescription AttachmentOf(std::span<const u8> key);

// Starts `count` workers on `channel` (the back, at its first A2 record).
void StartWorkers(AmdGpu::CpSplit::Channel& channel, u32 count);

// The refusal counts of every worker's translator since the pool started,
// those of workers that have ended included.
std::array<u64, kRefusalCount> CumulativeRefusals();

} // namespace Vulkan::A2
