// The sampler cache: one Vulkan sampler per distinct descriptor and custom
// border colour, evicted oldest first when their number nears the device's
// limit; an evicted sampler is destroyed once the GPU is past its last use.
// On a driver that holds only so many sampler states, new states past that
// bound share the default sampler.
#include <cstring>

#include <xxhash.h>

#include "common/logging/log.h"
#include "core/memory.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

u64 TextureCache::SamplerKey(const AmdGpu::Sampler& sampler, BorderColorBuffer border) const {
    const u64 key = XXH3_64bits(sampler.dw.data(), sizeof(sampler.dw));
    const SamplerParams params = DescribeSampler(sampler, border);
    if (params.border != vk::BorderColor::eFloatCustomEXT) {
        return key;
    }
    // A custom border colour is part of what the sampler is: the same
    // descriptor over another colour table is another sampler.
    std::array<u8, 16> color{};
    Core::Memory()->TryReadGuest(params.border_address, color.data(), color.size());
    return XXH3_64bits_withSeed(color.data(), color.size(), key);
}

vk::Sampler TextureCache::GetSampler(const AmdGpu::Sampler& sampler, BorderColorBuffer border,
                                     u32* slot) {
    const u64 key = SamplerKey(sampler, border);
    std::scoped_lock lock{sampler_mutex};
    // The sampler's heap slot with native bindings (taken under the lock:
    // the map may move its samplers); without them none.
    Vulkan::NativeBindings* const bindings =
        slot != nullptr ? Vulkan::NativeBindings::Get() : nullptr;
    const auto served = [&](Sampler& served_sampler) {
        if (slot != nullptr) {
            *slot = bindings != nullptr && served_sampler.native.retained
                        ? bindings->SamplerIndex(served_sampler.native, served_sampler.Handle())
                        : ~u32{0};
        }
        return served_sampler.Handle();
    };
    auto found = samplers.find(key);
    if (found != samplers.end()) {
        sampler_lru.Touch(found->second.lru_id, gc_tick);
        return served(found.value());
    }
    // A game that makes more distinct samplers than the device allows
    // between two collections samples with the default one meanwhile.
    const u64 held = samplers.size() + doomed_samplers->load(std::memory_order_acquire);
    if (held >= sampler_limit) {
        if (!sampler_limit_logged) {
            sampler_limit_logged = true;
            LOG_WARNING(Render_Vulkan,
                        "Sampler limit of {} reached: new samplers are served the default one "
                        "until older ones are collected (logged once)",
                        sampler_limit);
        }
        return served(*default_sampler);
    }
    Sampler created{instance, sampler, border};
    if (!created.Handle()) {
        return served(*default_sampler);
    }
    // A state past the device's bound is dropped before any command names
    // it: the driver only takes in a state when a draw binds it.
    if (!sampler_states.Admit(created.StateFingerprint())) {
        if (!sampler_states_logged) {
            sampler_states_logged = true;
            LOG_WARNING(Render_Vulkan,
                        "Sampler limit of {} distinct states reached on this driver: new "
                        "states are served the default sampler (logged once)",
                        sampler_states.Bound());
        }
        return served(*default_sampler);
    }
    found = samplers.emplace(key, std::move(created)).first;
    const u64 item = sampler_lru.NewItem();
    sampler_lru.Insert(item, key, gc_tick);
    found.value().lru_id = item;
    return served(found.value());
}

u64 TextureCache::SamplerLruId(const AmdGpu::Sampler& sampler, BorderColorBuffer border) {
    const u64 key = SamplerKey(sampler, border);
    std::scoped_lock lock{sampler_mutex};
    const auto found = samplers.find(key);
    return found == samplers.end() ? ~u64{0} : found->second.lru_id;
}

bool TextureCache::TouchSamplers(std::span<const u64> ids, u64 generation) {
    if (ids.empty()) {
        return true;
    }
    std::scoped_lock lock{sampler_mutex};
    if (generation != sampler_generation.load(std::memory_order_acquire)) {
        return false;
    }
    for (const u64 id : ids) {
        sampler_lru.Touch(id, gc_tick);
    }
    return true;
}

u64 TextureCache::SamplerCount() const {
    std::scoped_lock lock{sampler_mutex};
    return samplers.size();
}

void TextureCache::EvictSamplers(u64 cutoff, u64 budget) {
    const Common::LruCache<u64>::Item* item = sampler_lru.Head();
    while (item != nullptr && item->tick <= cutoff && budget != 0) {
        --budget;
        const Common::LruCache<u64>::Item* next = item->next;
        sampler_generation.fetch_add(1, std::memory_order_acq_rel);
        const auto found = samplers.find(item->value);
        if (found != samplers.end()) {
            const u64 index = found->second.lru_id;
            // Work recorded before now may still sample with it.
            auto doomed = std::make_unique<Sampler>(std::move(found.value()));
            samplers.erase(found);
            doomed_samplers->fetch_add(1, std::memory_order_acq_rel);
            scheduler.DeferOperation([doomed = std::move(doomed), count = doomed_samplers] {
                count->fetch_sub(1, std::memory_order_acq_rel);
            });
            sampler_lru.Free(index);
        }
        item = next;
    }
}

void TextureCache::GarbageCollectSamplers() {
    std::scoped_lock lock{sampler_mutex};
    const u64 count = samplers.size();
    sampler_count = count;
    if (count < sampler_thresholds.low) {
        return;
    }
    const bool pressured = count >= sampler_thresholds.mid;
    const u64 window = pressured ? 80 : 16;
    EvictSamplers(gc_tick >= window ? gc_tick - window : 0, pressured ? 20 : 10);
    if (count >= sampler_thresholds.high) {
        EvictSamplers(gc_tick >= 160 ? gc_tick - 160 : 0, 40);
    }
}

} // namespace VideoCore
