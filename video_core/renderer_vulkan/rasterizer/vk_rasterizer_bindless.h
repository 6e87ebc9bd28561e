// The bindless table and the A2 material layer over the rasterizer's
// texture cache, scheduler and device: the services they ask for, and the
// objects, made on the rasterizer's first bindless resolve.
#pragma once

#include <functional>

#include "video_core/renderer_vulkan/binding/vk_a2_material.h"
#include "video_core/renderer_vulkan/binding/vk_bindless_table.h"

namespace VideoCore {
class TextureCache;
}

namespace Vulkan {

class Instance;
class Scheduler;

class RasterizerBindless final : public A2MaterialServices {
public:
    // `close_run` closes the rasterizer's open native run (the material
    // resolves run on the thread that owns it).
    RasterizerBindless(const Instance& instance, Scheduler& scheduler,
                       VideoCore::TextureCache& textures, const u32* border_register,
                       std::function<void()> close_run);

    u64 MetadataGeneration() override;
    u64 SamplerGeneration() override;
    u64 PreparedGeneration() override;
    bool Facts(u32 id, BindlessImageFacts& facts) override;
    void StampHit(u32 id) override;
    BindlessFound Find(const BindlessImageRequest& request) override;
    u64 Sampler(const std::array<u32, 4>& ssharp, u64& lru_id) override;
    bool TouchSamplers(std::span<const u64> lru_ids, u64 generation) override;
    void WriteImage(u32 copy, u32 slot, u64 view, u32 layout) override;
    void WriteSampler(u32 copy, u32 slot, u64 sampler) override;
    bool TickDone(u64 tick) override;
    u64 CurrentTick() override;
    void KillTable() override;
    void ResetCopy(u32 copy) override;

    u64 GcTick() override;
    u64 AgeTick() override;
    void StampImage(u32 id) override;
    void StampUse(u32 id) override;
    bool Traits(u32 id, A2ImageTraits& traits) override;
    void NoteTableStamp(u32 id, u64 gen) override;
    bool TouchSamplersIfCurrent(std::span<const u64> lru_ids, u64 generation) override;
    void CloseNativeRun() override;

    BindlessTable table;
    A2Materials materials;

private:
    const Instance& instance;
    Scheduler& scheduler;
    VideoCore::TextureCache& textures;
    const u32* border_register;
    std::function<void()> close_run;
};

} // namespace Vulkan
