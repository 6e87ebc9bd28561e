// Drives the texture cache on the renderer's device (window instance, the
// validation layer on) over guest memory held by the test runtime, and
// reports on standard output; run under Xvfb by cache_device_test.
//   texture_cache_probe census      census events and refresh cost lines
//   texture_cache_probe dump        image dumps into the log folder
//   texture_cache_probe dump-clear  dumps of cleared colour and depth images
//   texture_cache_probe describe    image descriptions, address lists and
//                                   the churn log
//   texture_cache_probe lookup      lookups, the page-table invariant
//   texture_cache_probe refresh     uploads, CPU-write faults, unmapping
//   texture_cache_probe collect     image collection by tick and LRU order
//   texture_cache_probe writeback   GPU-written images back into guest memory
//   texture_cache_probe samplers    the sampler cache and its collection
//   texture_cache_probe sampler-limit  more distinct samplers than the limit
//   texture_cache_probe writeback-bounds  shader-written images whose rows
//                                   reach past their guest bytes, written back
//   texture_cache_probe replace <dir>  texture replacement from <dir>
//   texture_cache_probe views       texture, target and depth views, metadata
//   texture_cache_probe copies      image copies, the blit helper, backings
//   texture_cache_probe overlap     overlap resolution scenarios
//   texture_cache_probe ms-depth    a colour image read as multisampled depth
//   texture_cache_probe texel       texel buffers filled from images
//   texture_cache_probe scale-3d    a scaled backing of a 3D image (fatal)
//   texture_cache_probe odd-writeback  a GPU-written tiled image of 96-bit
//                                   elements freed by an overlap
//   texture_cache_probe bc-merge    a 2x2 block-compressed image merged as
//                                   level 3 of a new chain
//   texture_cache_probe depth-layers  a depth array read over a colour
//                                   image of one layer and two levels
//   texture_cache_probe target-use  a colour target's use, and the changes
//                                   after which it no longer stands
//   texture_cache_probe wide-hint   a linear colour target whose size hint
//                                   is wider than its pitch, written back
//   texture_cache_probe bc-array    a linear block-compressed array: every
//                                   layer reads back as its guest blocks
//   texture_cache_probe padded-display  a tiled colour target drawn, then
//                                   flipped with its slice padded to tiles
//   texture_cache_probe refused     a shape the device cannot allocate, asked
//                                   for again and again
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <stb_image_write.h>
#include <xxhash.h>

#include "cache_rig.h"
#include "common/path_util.h"
#include "core/libraries/videoout/driver.h"
#include "video_core/amdgpu/diagnostics/mtb_census.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "guest_runtime.h"
#include "shim/window.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/texture_cache/blit_helper.h"
#include "tests/support/probe_main.h"
#include "tests/video_core/renderer_vulkan/vk_probe_main.h"
#include "tests/support/event_bound.h"

namespace texture_cache_probe {

namespace {

using namespace cache_rig;

void Fill(u8* bytes, u64 size, u32 seed) {
    u32 state = 0x9E3779B9u ^ seed;
    for (u64 i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<u8>(state);
    }
}

bool Registered(TextureCache& cache, Common::SlotId id) {
    return (cache.GetImage(id).flags & ImageFlagBits::Registered) != 0;
}

int Lookup(const Vulkan::Instance& instance) {
    test::BackedArena arena{64 * kMiB};
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    const u64 a = arena.Address(kMiB);
    auto first = Rgba8(a, 64, 64);
    const Common::SlotId id = cache.FindImage(first);
    auto again = Rgba8(a, 64, 64);
    printf("repeat same=%d registered=%d pages=%zu\n", cache.FindImage(again) == id ? 1 : 0,
           Registered(cache, id) ? 1 : 0, cache.PageIds(a >> 20).size());

    // A 1x1x1 request stands for an image of another type.
    auto point = Rgba8(arena.Address(3 * kMiB), 1, 1);
    const Common::SlotId point_id = cache.FindImage(point);
    auto point_array = Rgba8(arena.Address(3 * kMiB), 1, 1);
    point_array.info.type = ImageType::Color2DArray;
    printf("point other-type same=%d\n", cache.FindImage(point_array) == point_id ? 1 : 0);

    // Exact format: a compatible image of another format stays registered.
    auto srgb = Rgba8(a, 64, 64, kLinear, 1, 1, NumberFormat::Srgb);
    const Common::SlotId exact = cache.FindImage(srgb, true);
    printf("exact new=%d old-registered=%d\n", exact != id ? 1 : 0, Registered(cache, id) ? 1 : 0);

    // Fewer layers than asked: the found image is freed and rebuilt.
    const u64 b = arena.Address(8 * kMiB);
    auto one_layer = Rgba8(b, 32, 32, kLinear, 1, 1);
    const Common::SlotId small = cache.FindImage(one_layer);
    auto two_layers = Rgba8(b, 32, 32, kLinear, 1, 2);
    two_layers.info.type = one_layer.info.type;
    two_layers.info.guest_size = one_layer.info.guest_size;
    const Common::SlotId grown = cache.FindImage(two_layers);
    printf("fewer-layers rebuilt=%d old-registered=%d\n", grown != small ? 1 : 0,
           Registered(cache, small) ? 1 : 0);

    // A request across a 1 MiB boundary is listed in both pages; one ending
    // on the boundary only below it.
    auto across = Rgba8(arena.Address(12 * kMiB - 2048), 32, 32);
    const Common::SlotId across_id = cache.FindImage(across);
    auto ending = Rgba8(arena.Address(14 * kMiB - 4096), 32, 32);
    const Common::SlotId ending_id = cache.FindImage(ending);
    const auto listed = [&](u64 address, Common::SlotId want) {
        const auto ids = cache.PageIds(address >> 20);
        return std::count(ids.begin(), ids.end(), want.index);
    };
    printf("across pages=%ld,%ld ending pages=%ld,%ld\n",
           listed(arena.Address(11 * kMiB), across_id), listed(arena.Address(12 * kMiB), across_id),
           listed(arena.Address(13 * kMiB), ending_id),
           listed(arena.Address(14 * kMiB), ending_id));
    printf("check '%s'\n", cache.CheckPageTable().c_str());

    // Descriptors naming memory at and past the end of the address space.
    for (const u64 address : {(u64{1} << 40) - 4096, u64{1} << 45}) {
        auto edge = Rgba8(address, 64, 64);
        const Common::SlotId edge_id = cache.FindImage(edge);
        auto edge_again = Rgba8(address, 64, 64);
        printf("edge %#llx same=%d check '%s'\n", (unsigned long long)address,
               cache.FindImage(edge_again) == edge_id ? 1 : 0, cache.CheckPageTable().c_str());
    }

    // Random registrations and removals of a set of images.
    std::mt19937 random{1234};
    std::vector<Common::SlotId> ids;
    std::vector<TextureCache::ImageDesc> descs;
    for (u32 i = 0; i < 128; ++i) {
        // Apart, so that no lookup of the set frees another of it; 1 to 3
        // pages each.
        const u64 address = arena.Address(16 * kMiB + u64{i} * 320 * 1024);
        const u32 side = 1u << (random() % 8);
        descs.push_back(Rgba8(address, side, side * (1 + random() % 4)));
        ids.push_back(cache.FindImage(descs.back()));
    }
    std::string bad;
    {
        TextureCache::CacheLock lock{cache};
        for (u32 op = 0; op < 100'000 && bad.empty(); ++op) {
            const Common::SlotId pick = ids[random() % ids.size()];
            if (Registered(cache, pick)) {
                cache.UnregisterImage(pick);
            } else {
                cache.RegisterImage(pick);
            }
            if (op % 10'000 == 9'999) {
                bad = cache.CheckPageTable();
            }
        }
        for (const Common::SlotId pick : ids) {
            if (!Registered(cache, pick)) {
                cache.RegisterImage(pick);
            }
        }
    }
    printf("random ops=100000 check '%s' end '%s'\n", bad.c_str(), cache.CheckPageTable().c_str());
    // Repeated lookups find the same image (the first stores the memo entry,
    // the next ones hit it when the memo is on).
    bool same = true;
    for (u32 i = 0; i < 3; ++i) {
        auto again_desc = descs[0];
        same = same && cache.FindImage(again_desc) == ids[0];
    }
    printf("after-churn same=%d\n", same ? 1 : 0);
    const auto* memo = cache.Prepared();
    if (memo != nullptr) {
        printf("memo calls=%llu verified=%llu\n", (unsigned long long)memo->calls,
               (unsigned long long)memo->verified);
    }
    rig.Submit();
    return 0;
}

int Refresh(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    test::ForwardGuestFaults();
    Rig rig{instance};
    TextureCache& cache = rig.cache;

    // Linear and tiled images read back as their guest bytes.
    for (const u32 tile : {kLinear, kThin}) {
        const u64 offset = tile == kLinear ? kMiB : 2 * kMiB;
        auto desc = Rgba8(arena.Address(offset), 64, 64, tile);
        Fill(arena.At(offset), desc.info.guest_size, tile);
        const Common::SlotId id = cache.FindImage(desc);
        cache.UpdateImage(id);
        const auto texels = rig.ReadBack(id);
        bool equal = true;
        if (tile == kLinear) {
            equal = std::memcmp(texels.data(), arena.At(offset), texels.size()) == 0;
        } else {
            // The guest bytes detiled by the tile manager on their own, row by
            // row, equal the image's texels.
            const u32 size = desc.info.guest_size;
            const u32 pitch = desc.info.mips[0].pitch;
            Buffer guest{instance,
                         rig.scheduler,
                         MemoryUsage::Upload,
                         0,
                         vk::BufferUsageFlagBits::eStorageBuffer,
                         size};
            std::memcpy(guest.MappedData(), arena.At(offset), size);
            Buffer linear{instance,
                          rig.scheduler,
                          MemoryUsage::Download,
                          0,
                          vk::BufferUsageFlagBits::eTransferDst,
                          size};
            const auto [detiled, at] = cache.Tiles().DetileImage(guest.Handle(), 0, desc.info);
            rig.scheduler.Record(
                [detiled = detiled, at = at, &linear, size](vk::CommandBuffer cmd) {
                    const vk::MemoryBarrier2 barrier{
                        vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                        vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead};
                    vk::DependencyInfo dependency{};
                    dependency.memoryBarrierCount = 1;
                    dependency.pMemoryBarriers = &barrier;
                    cmd.pipelineBarrier2(dependency);
                    cmd.copyBuffer(detiled, linear.Handle(), vk::BufferCopy{at, 0, size});
                });
            rig.Submit();
            for (u32 y = 0; y < 64 && equal; ++y) {
                equal = std::memcmp(texels.data() + y * 64 * 4,
                                    linear.MappedData() + u64{y} * pitch * 4, 64 * 4) == 0;
            }
        }
        printf("refresh tile=%u equal=%d dirty=%u tracked=%d\n", tile, equal ? 1 : 0,
               cache.GetImage(id).flags & ImageFlagBits::Dirty,
               cache.GetImage(id).track_addr != 0 ? 1 : 0);
    }

    // A CPU write to the image's bytes faults once, turns it CPU-dirty and
    // untracked; the next refresh uploads the new bytes.
    auto desc = Rgba8(arena.Address(4 * kMiB), 32, 32);
    Fill(arena.At(4 * kMiB), desc.info.guest_size, 7);
    const Common::SlotId id = cache.FindImage(desc);
    cache.UpdateImage(id);
    rig.Submit();
    volatile u8* texel = arena.At(4 * kMiB + 100);
    *texel = 0x5A;
    *texel = 0x5B;
    Image& image = cache.GetImage(id);
    printf("write invalidations=%d flags=%#x tracked=%d\n", rig.rasterizer.invalidations,
           image.flags & ImageFlagBits::Dirty, image.track_addr != 0 ? 1 : 0);
    const u64 obtained = rig.buffers.obtained;
    cache.UpdateImage(id);
    const auto after = rig.ReadBack(id);
    printf("after-write uploaded=%llu equal=%d\n",
           (unsigned long long)(rig.buffers.obtained - obtained),
           std::memcmp(after.data(), arena.At(4 * kMiB), after.size()) == 0 ? 1 : 0);

    // A small image on a page written beside it: MaybeCpuDirty with the hash
    // of all its bytes, which the first refresh cannot compare with its
    // 8x8 sample (it uploads and keeps the sample's hash); after a second
    // grazing write the sample is unchanged and nothing is uploaded.
    auto grazed = Rgba8(arena.Address(5 * kMiB + 0x100), 8, 8);
    Fill(arena.At(5 * kMiB + 0x100), grazed.info.guest_size, 9);
    const Common::SlotId grazed_id = cache.FindImage(grazed);
    cache.UpdateImage(grazed_id);
    rig.Submit();
    for (u32 pass = 0; pass < 2; ++pass) {
        *arena.At(5 * kMiB + 0x800 + pass * 8) = 1;
        const u32 grazed_flags = cache.GetImage(grazed_id).flags & ImageFlagBits::Dirty;
        const u64 before_grazed = rig.buffers.obtained;
        cache.UpdateImage(grazed_id);
        rig.Submit();
        printf("grazed pass=%u flags=%#x uploaded=%llu dirty-after=%u\n", pass, grazed_flags,
               (unsigned long long)(rig.buffers.obtained - before_grazed),
               cache.GetImage(grazed_id).flags & ImageFlagBits::Dirty);
    }

    // An image over unmapped memory reads as zeros and stops nothing.
    auto nowhere = Rgba8(u64{1} << 39, 16, 16);
    const Common::SlotId nowhere_id = cache.FindImage(nowhere);
    cache.UpdateImage(nowhere_id);
    printf("unmapped-source dirty=%u\n", cache.GetImage(nowhere_id).flags & ImageFlagBits::Dirty);

    // Unmapping one byte of an image deletes it.
    cache.UnmapMemory(arena.Address(4 * kMiB + desc.info.guest_size - 1), 1);
    printf("unmap registered=%d page-ids=%zu\n", Registered(cache, id) ? 1 : 0,
           cache.PageIds(arena.Address(4 * kMiB) >> 20).size());
    rig.Submit();
    rig.scheduler.Finish();
    rig.scheduler.PopPendingOperations();
    printf("released pending=%llu check '%s'\n", (unsigned long long)cache.PendingReleases(),
           cache.CheckPageTable().c_str());
    return 0;
}

int Collect(const Vulkan::Instance& instance) {
    test::BackedArena arena{64 * kMiB};
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    constexpr u64 kNever = ~u64{0};
    cache.SetImageThresholds({kNever, kNever, kNever});
    while (cache.GcTick() < 80) {
        cache.OnSubmit();
    }
    std::vector<Common::SlotId> ids;
    for (u32 i = 0; i < 30; ++i) {
        auto desc = Rgba8(arena.Address(u64{i} * kMiB), 16, 16);
        ids.push_back(cache.FindImage(desc));
    }
    while (cache.GcTick() < 85) {
        cache.OnSubmit();
    }
    for (u32 i = 0; i < 5; ++i) {
        auto desc = Rgba8(arena.Address(u64{i} * kMiB), 16, 16);
        cache.FindImage(desc);
    }
    while (cache.GcTick() < 101) {
        cache.OnSubmit();
    }
    cache.SetImageThresholds({0, kNever, kNever});
    const auto alive = [&] {
        std::string list;
        for (u32 i = 0; i < ids.size(); ++i) {
            if (!Registered(cache, ids[i])) {
                list += std::to_string(i) + ",";
            }
        }
        return list;
    };
    for (u64 tick = 101; tick <= 104; ++tick) {
        cache.OnSubmit();
        printf("tick=%llu collected=%s\n", (unsigned long long)tick, alive().c_str());
    }

    // Under pressure images unused for 80 ticks go, a GPU-written linear one
    // after its write-back; a GPU-written tiled one stays.
    cache.SetImageThresholds({kNever, kNever, kNever});
    while (cache.GcTick() < 168) {
        cache.OnSubmit();
    }
    Image& linear = cache.GetImage(ids[20]);
    const u64 size = linear.info.guest_size;
    Buffer source{
        instance, rig.scheduler, MemoryUsage::Upload, 0, vk::BufferUsageFlagBits::eTransferSrc,
        size};
    Fill(source.MappedData(), size, 20);
    vk::BufferImageCopy region{};
    region.bufferRowLength = linear.info.pitch;
    region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    region.imageExtent = vk::Extent3D{16, 16, 1};
    linear.Upload({&region, 1}, source.Handle(), 0, size);
    linear.flags |= ImageFlagBits::GpuModified;
    Image& tiled = cache.GetImage(ids[21]);
    tiled.info.tile_mode = TileMode::Thin2DThin;
    tiled.flags = (tiled.flags & ~ImageFlagBits::Dirty) | ImageFlagBits::GpuModified;
    cache.SetImageThresholds({0, 0, kNever});
    cache.OnSubmit();
    rig.Submit();
    rig.scheduler.Finish();
    const u8* guest = arena.At(20 * kMiB);
    for (long i = 0; i < testing_support::kEventBound / std::chrono::milliseconds(1) &&
                     std::memcmp(guest, source.MappedData(), size) != 0;
         ++i) {
        usleep(1000);
    }
    std::string kept;
    for (u32 i = 0; i < ids.size(); ++i) {
        if (Registered(cache, ids[i])) {
            kept += std::to_string(i) + ",";
        }
    }
    printf("pressured kept=%s written-back=%d\n", kept.c_str(),
           std::memcmp(guest, source.MappedData(), size) == 0 ? 1 : 0);

    // Shader-written buffers over an image: one line per kind of overlap,
    // totals at the 1st, 2nd, 4th and 8th binding.
    const u64 over = arena.Address(21 * kMiB);
    for (u32 i = 0; i < 8; ++i) {
        cache.DiagBufferWriteOverImages(over + 256, 512, false);
    }
    cache.DiagBufferWriteOverImages(over, 512, true);
    rig.Submit();
    return 0;
}

// Linear and tiled images whose guest bytes the GPU has just copied into
// their source buffer: the copy, the tiled image's detile pass and the
// upload run in order (the validation layer's synchronisation checks say
// whether they do), and every texel holds the one word the bytes repeat.
int RefreshCopied(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    Buffer copied{instance,
                  rig.scheduler,
                  MemoryUsage::DeviceLocal,
                  0,
                  vk::BufferUsageFlagBits::eStorageBuffer |
                      vk::BufferUsageFlagBits::eUniformTexelBuffer |
                      vk::BufferUsageFlagBits::eTransferDst | vk::BufferUsageFlagBits::eTransferSrc,
                  kMiB};
    rig.buffers.copied_source = &copied;
    constexpr u32 kWord = 0x80C0'40A0u;
    for (const u32 tile : {kLinear, kThin}) {
        const u64 offset = tile == kLinear ? kMiB : 2 * kMiB;
        auto desc = Rgba8(arena.Address(offset), 64, 64, tile);
        auto* words = reinterpret_cast<u32*>(arena.At(offset));
        std::fill(words, words + desc.info.guest_size / 4, kWord);
        // Twice: the second copy overwrites what the first refresh read.
        bool equal = true;
        for (int round = 0; round < 2; ++round) {
            const Common::SlotId id = cache.FindImage(desc);
            cache.UpdateImage(id);
            const auto texels = rig.ReadBack(id);
            for (u64 i = 0; i + 4 <= texels.size() && equal; i += 4) {
                u32 texel = 0;
                std::memcpy(&texel, texels.data() + i, 4);
                equal = texel == kWord;
            }
            cache.GetImage(id).flags |= ImageFlagBits::CpuDirty;
        }
        printf("refresh-copied tile=%u equal=%d\n", tile, equal ? 1 : 0);
    }
    rig.buffers.copied_source = nullptr;
    rig.scheduler.Finish();
    return 0;
}

int Writeback(const Vulkan::Instance& instance) {
    test::BackedArena arena{64 * kMiB};
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    struct Case {
        u32 width, height;
        bool wait;
    };
    // 1024x512 texels are 2 MiB, twice the download ring.
    const Case cases[] = {{64, 64, true}, {1024, 512, true}, {256, 128, false}};
    u64 offset = kMiB;
    for (const Case& c : cases) {
        auto desc = Rgba8(arena.Address(offset), c.width, c.height);
        const Common::SlotId id = cache.FindImage(desc);
        Image& image = cache.GetImage(id);
        const u64 size = u64{c.width} * c.height * 4;
        Buffer source{
            instance, rig.scheduler, MemoryUsage::Upload, 0, vk::BufferUsageFlagBits::eTransferSrc,
            size};
        Fill(source.MappedData(), size, c.width);
        vk::BufferImageCopy region{};
        region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        region.imageExtent = vk::Extent3D{c.width, c.height, 1};
        image.Upload({&region, 1}, source.Handle(), 0, size);
        image.flags |= ImageFlagBits::GpuModified;
        if (c.wait) {
            cache.QueueImageDownload(id);
            cache.QueueImageDownload(id);
            cache.ProcessDownloadImages();
        } else {
            cache.DownloadImageMemory(id, false);
            rig.Submit();
            rig.scheduler.Finish();
            // The write runs on the scheduler's priority thread.
            for (long i = 0; i < testing_support::kEventBound / std::chrono::milliseconds(1) &&
                             std::memcmp(arena.At(offset), source.MappedData(), size);
                 ++i) {
                usleep(1000);
            }
        }
        printf("writeback %ux%u wait=%d equal=%d\n", c.width, c.height, c.wait ? 1 : 0,
               std::memcmp(arena.At(offset), source.MappedData(), size) == 0 ? 1 : 0);
        offset += 4 * kMiB;
    }
    // A queued image that lost GpuModified is skipped and the set emptied;
    // 1024 processings make one probe line when the probe is on.
    auto plain = Rgba8(arena.Address(offset), 16, 16);
    const Common::SlotId plain_id = cache.FindImage(plain);
    for (u32 i = 0; i < 1024; ++i) {
        cache.QueueImageDownload(plain_id);
        cache.ProcessDownloadImages();
    }
    printf("processed 1024\n");
    return 0;
}

AmdGpu::Sampler SamplerWords(u32 lod_bias, u32 border_type, u32 border_ptr, u32 aniso = 0) {
    AmdGpu::Sampler sampler{};
    sampler.dw[0] = aniso << 9;
    sampler.dw[1] = 0xFFF << 12;
    const u32 filter = aniso != 0 ? 3u : 1u;
    sampler.dw[2] = (lod_bias & 0x3FFF) | filter << 20 | filter << 22;
    sampler.dw[3] = border_ptr | border_type << 30;
    return sampler;
}

int Samplers(const Vulkan::Instance& instance) {
    test::BackedArena arena{4 * kMiB};
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    // A descriptor bias of 0.5 (128 / 256) with the switch's bias added.
    const VideoCore::Sampler biased{instance, SamplerWords(128, 0, 0), 0};
    printf("bias=%g\n", static_cast<double>(biased.create_info.mipLodBias));
    const vk::Sampler plain = cache.GetSampler(SamplerWords(0, 0, 0), 0);
    printf("reuse same=%d count=%llu\n", cache.GetSampler(SamplerWords(0, 0, 0), 0) == plain,
           (unsigned long long)cache.SamplerCount());

    // Custom border colours from two tables.
    const float red[4] = {1, 0, 0, 1};
    const float blue[4] = {0, 0, 1, 1};
    std::memcpy(arena.At(0x1000 + 2 * 16), red, 16);
    std::memcpy(arena.At(0x2000 + 2 * 16), blue, 16);
    const u64 table_a = arena.Address(0x1000) >> 8;
    const u64 table_b = arena.Address(0x2000) >> 8;
    const auto custom = SamplerWords(0, 3, 2);
    const vk::Sampler first = cache.GetSampler(custom, table_a);
    const vk::Sampler second = cache.GetSampler(custom, table_b);
    const vk::Sampler first_again = cache.GetSampler(custom, table_a);
    printf("border other-table-differs=%d same-table-same=%d\n", first != second ? 1 : 0,
           first == first_again ? 1 : 0);
    // A table outside guest memory reads as transparent black.
    const vk::Sampler outside = cache.GetSampler(SamplerWords(0, 3, 5), u64{1} << 38);
    printf("border outside=%d\n", outside ? 1 : 0);
    // Anisotropy ratios beyond the table.
    const vk::Sampler aniso = cache.GetSampler(SamplerWords(0, 0, 0, 7), 0);
    printf("aniso-7=%d\n", aniso ? 1 : 0);

    // Eviction: 12 samplers at tick 20, two touched at tick 30, collection at
    // tick 36 between the low and mid thresholds.
    cache.SetSamplerThresholds({~u64{0}, ~u64{0}, ~u64{0}});
    while (cache.GcTick() < 20) {
        cache.OnSubmit();
    }
    std::vector<u64> lru_ids;
    for (u32 i = 0; i < 12; ++i) {
        cache.GetSampler(SamplerWords(16 + i, 0, 0), 0);
    }
    while (cache.GcTick() < 30) {
        cache.OnSubmit();
    }
    cache.GetSampler(SamplerWords(16, 0, 0), 0);
    cache.GetSampler(SamplerWords(17, 0, 0), 0);
    while (cache.GcTick() < 36) {
        cache.OnSubmit();
    }
    const u64 memo = cache.SamplerLruId(SamplerWords(16, 0, 0), 0);
    const u64 generation = cache.SamplerGeneration();
    const u64 count = cache.SamplerCount();
    cache.SetSamplerThresholds({5, 1000, 2000});
    cache.GarbageCollectSamplers();
    printf("collect evicted=%llu generation+%llu touched-kept=%d memo-touch=%d\n",
           (unsigned long long)(count - cache.SamplerCount()),
           (unsigned long long)(cache.SamplerGeneration() - generation),
           cache.SamplerLruId(SamplerWords(17, 0, 0), 0) != ~u64{0} ? 1 : 0,
           cache.TouchSamplers({&memo, 1}, generation) ? 1 : 0);
    rig.Submit();
    return 0;
}

// More distinct samplers in one tick than the cache's limit (8 here): the
// ones past it are the default sampler; once collection has evicted some and
// the GPU has passed their last use, a new descriptor gets its own again.
int SamplerLimit(const Vulkan::Instance& instance) {
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    const vk::Sampler first = cache.GetSampler(SamplerWords(0, 0, 0), 0);
    cache.SetSamplerLimit(8);
    std::vector<vk::Sampler> handles{first};
    for (u32 i = 1; i <= 20; ++i) {
        const vk::Sampler handle = cache.GetSampler(SamplerWords(i, 0, 0), 0);
        if (!handle || cache.GetSampler(SamplerWords(i, 0, 0), 0) != handle) {
            return 3;
        }
        handles.push_back(handle);
    }
    // Samplers 1 to 7 have their own; 8 to 20 share the default one.
    const vk::Sampler shared = handles.back();
    const auto distinct = [&] {
        std::vector<vk::Sampler> sorted = handles;
        std::sort(sorted.begin(), sorted.end());
        return std::unique(sorted.begin(), sorted.end()) - sorted.begin();
    };
    printf("sampler-limit distinct=%zu shared-from=%zu count=%llu first-kept=%d\n",
           static_cast<size_t>(distinct()),
           static_cast<size_t>(std::find(handles.begin(), handles.end(), shared) - handles.begin()),
           (unsigned long long)cache.SamplerCount(),
           cache.GetSampler(SamplerWords(0, 0, 0), 0) == first ? 1 : 0);
    // Collection at tick 20 evicts the 8 of tick 0; until the GPU passes
    // their last use they still count.
    while (cache.GcTick() < 20) {
        cache.OnSubmit();
    }
    cache.SetSamplerThresholds({1, 1000, 2000});
    cache.GarbageCollectSamplers();
    const vk::Sampler before_wait = cache.GetSampler(SamplerWords(100, 0, 0), 0);
    rig.Submit();
    rig.scheduler.PopPendingOperations();
    const vk::Sampler after_wait = cache.GetSampler(SamplerWords(101, 0, 0), 0);
    printf("sampler-limit evicted-pending=%d after-wait-own=%d\n", before_wait == shared ? 1 : 0,
           after_wait != shared && after_wait ? 1 : 0);
    rig.Submit();
    return 0;
}

// A bound of four more sampler states than made so far: four new states
// get samplers of their own, the states past the bound share the default
// sampler, and a descriptor of another kind whose state is one already
// made (LOD biases past the device's largest, clamped alike) still gets its
// own.
int SamplerStates(const Vulkan::Instance& instance) {
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    const u64 start = cache.SamplerStateCount();
    cache.SetSamplerStateBound(start + 4);
    std::vector<vk::Sampler> own;
    for (const u32 bias : {1u, 2u, 3u, 0x1F00u}) {
        own.push_back(cache.GetSampler(SamplerWords(bias, 0, 0), 0));
    }
    const vk::Sampler past_a = cache.GetSampler(SamplerWords(4, 0, 0), 0);
    const vk::Sampler past_b = cache.GetSampler(SamplerWords(5, 0, 0), 0);
    const vk::Sampler known = cache.GetSampler(SamplerWords(0x1F80, 0, 0), 0);
    std::vector<vk::Sampler> sorted = own;
    std::sort(sorted.begin(), sorted.end());
    const bool distinct = std::unique(sorted.begin(), sorted.end()) == sorted.end() &&
                          std::find(own.begin(), own.end(), vk::Sampler{}) == own.end();
    const bool shared =
        past_a == past_b && past_a && std::find(own.begin(), own.end(), past_a) == own.end();
    const bool known_own =
        known && known != past_a && std::find(own.begin(), own.end(), known) == own.end();
    printf("sampler-states own-distinct=%d past-bound-shared=%d known-state-own=%d made=%llu\n",
           distinct ? 1 : 0, shared ? 1 : 0, known_own ? 1 : 0,
           (unsigned long long)(cache.SamplerStateCount() - start));
    rig.Submit();
    return 0;
}

// Level `level` of the image copied out tightly packed.
std::vector<u8> ReadLevel(Rig& rig, Common::SlotId id, u32 level, u32 texel_bytes,
                          vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor) {
    Image& image = rig.cache.GetImage(id);
    const u32 w = std::max(1u, image.info.width >> level);
    const u32 h = std::max(1u, image.info.height >> level);
    const u64 size = u64{w} * h * texel_bytes;
    Buffer target{rig.instance,
                  rig.scheduler,
                  MemoryUsage::Download,
                  0,
                  vk::BufferUsageFlagBits::eTransferDst,
                  size};
    vk::BufferImageCopy region{};
    region.imageSubresource = {aspect, level, 0, 1};
    region.imageExtent = vk::Extent3D{w, h, 1};
    image.Download({&region, 1}, target.Handle(), 0, size);
    rig.Submit();
    return std::vector<u8>(target.MappedData(), target.MappedData() + size);
}

// The guest bytes of level `level` of a linear RGBA8 image, rows packed.
std::vector<u8> GuestLevel(const u8* base, const ImageInfo& info, u32 level) {
    const ImageInfo::MipInfo& mip = info.mips[level];
    const u32 w = std::max(1u, info.width >> level);
    const u32 h = std::max(1u, info.height >> level);
    std::vector<u8> out;
    for (u32 y = 0; y < h; ++y) {
        const u8* row = base + mip.offset + u64{y} * mip.pitch * 4;
        out.insert(out.end(), row, row + u64{w} * 4);
    }
    return out;
}

Common::SlotId Filled(Rig& rig, const test::BackedArena& arena, u64 offset,
                      TextureCache::ImageDesc& desc, u32 seed) {
    Fill(arena.backing + offset, desc.info.guest_size, seed);
    const Common::SlotId id = rig.cache.FindImage(desc);
    rig.cache.UpdateImage(id);
    return id;
}

TextureCache::ImageDesc DepthDesc(u64 address, u32 width, u32 height, bool stencil) {
    auto desc = Rgba8(address, width, height);
    desc.info.pixel_format = stencil ? vk::Format::eD32SfloatS8Uint : vk::Format::eD32Sfloat;
    desc.info.props.is_depth = 1;
    desc.info.props.has_stencil = stencil ? 1 : 0;
    desc.view_info.format = desc.info.pixel_format;
    return desc;
}

int Views(const Vulkan::Instance& instance) {
    test::BackedArena arena{32 * kMiB};
    test::ForwardGuestFaults();
    Rig rig{instance};
    TextureCache& cache = rig.cache;

    // A sampled binding changes neither flags nor usage; a storage one
    // marks the image GPU-written.
    auto tex = Rgba8(arena.Address(kMiB), 16, 16);
    const Common::SlotId tex_id = cache.FindImage(tex);
    cache.FindTexture(tex_id, tex);
    const Image& texture = cache.GetImage(tex_id);
    printf("sampled gpu=%d usage=%u\n", (texture.flags & ImageFlagBits::GpuModified) ? 1 : 0,
           texture.usage);
    tex.type = TextureCache::BindingType::Storage;
    cache.FindTexture(tex_id, tex);
    printf("storage gpu=%d usage=%u\n", (texture.flags & ImageFlagBits::GpuModified) ? 1 : 0,
           texture.usage);

    // CMASK and FMASK entries: made once, kept with their clear masks.
    auto rt = Rgba8(arena.Address(2 * kMiB), 32, 32);
    rt.type = TextureCache::BindingType::RenderTarget;
    rt.info.cmask_address = arena.Address(3 * kMiB);
    rt.info.fmask_address = arena.Address(3 * kMiB + 4096);
    const Common::SlotId rt_id = cache.FindImage(rt);
    const u64 g0 = cache.MetadataGeneration();
    cache.FindRenderTarget(rt_id, rt);
    const u64 g1 = cache.MetadataGeneration();
    const u32 first_mask = cache.FindMetadata(rt.info.cmask_address)->clear_mask;
    cache.SetMetadataClearMask(rt.info.cmask_address, 0x5);
    cache.FindRenderTarget(rt_id, rt);
    const auto fmask = cache.FindMetadata(rt.info.fmask_address);
    printf("cmask gen+%llu mask=%#x again-gen+%llu mask=%#x fmask-type=%u usage=%u\n",
           (unsigned long long)(g1 - g0), first_mask,
           (unsigned long long)(cache.MetadataGeneration() - g1),
           cache.FindMetadata(rt.info.cmask_address)->clear_mask,
           fmask ? static_cast<u32>(fmask->type) : 99, cache.GetImage(rt_id).usage);

    // Depth target: the HTILE entry takes the image's clear mask; the
    // stencil plane gets a registered image without a backing, found again.
    const u64 stencil = arena.Address(6 * kMiB);
    auto dt = DepthDesc(arena.Address(4 * kMiB), 32, 32, true);
    dt.type = TextureCache::BindingType::DepthTarget;
    dt.info.htile_address = arena.Address(5 * kMiB);
    dt.info.htile_clear_mask = 0x3;
    dt.info.stencil_address = stencil;
    dt.info.stencil_size = 32 * 32;
    const Common::SlotId dt_id = cache.FindImage(dt);
    cache.FindDepthTarget(dt_id, dt);
    const auto htile = cache.FindMetadata(dt.info.htile_address);
    const auto plane_ids = cache.PageIds(stencil >> 20);
    const Image& plane = cache.GetImage(Common::SlotId{plane_ids.at(0)});
    printf("htile type=%u mask=%#x plane images=%zu backing=%d registered=%d owner=%d\n",
           htile ? static_cast<u32>(htile->type) : 99, htile ? htile->clear_mask : 0,
           plane_ids.size(), plane.HasBacking() ? 1 : 0,
           Registered(cache, Common::SlotId{plane_ids[0]}) ? 1 : 0,
           plane.stencil_owner == dt_id.index ? 1 : 0);
    const u64 e0 = VideoCore::g_image_epoch.load();
    cache.FindDepthTarget(dt_id, dt);
    const u64 e1 = VideoCore::g_image_epoch.load();
    auto dt2 = DepthDesc(arena.Address(7 * kMiB), 32, 32, true);
    dt2.type = TextureCache::BindingType::DepthTarget;
    dt2.info.stencil_address = stencil;
    dt2.info.stencil_size = 32 * 32;
    const Common::SlotId dt2_id = cache.FindImage(dt2);
    cache.FindDepthTarget(dt2_id, dt2);
    printf("plane again images=%zu epoch+%llu switched-owner=%d epoch-bumped=%d\n",
           cache.PageIds(stencil >> 20).size(), (unsigned long long)(e1 - e0),
           plane.stencil_owner == dt2_id.index ? 1 : 0,
           VideoCore::g_image_epoch.load() > e1 ? 1 : 0);

    // The image that starts at an address: the only one whatever its size;
    // among several, the one of the size asked, else none with a warning.
    const Common::SlotId only = cache.FindImageFromRange(arena.Address(kMiB), 12345, false);
    const Common::SlotId valid = cache.FindImageFromRange(arena.Address(kMiB), 12345, true);
    const Common::SlotId clean_rt = cache.FindImageFromRange(arena.Address(2 * kMiB), 1, true);
    auto small = Rgba8(arena.Address(8 * kMiB), 16, 16);
    auto large = Rgba8(arena.Address(8 * kMiB), 32, 32);
    const Common::SlotId small_id = cache.FindImage(small);
    const Common::SlotId large_id = cache.FindImage(large);
    const Common::SlotId exact =
        cache.FindImageFromRange(arena.Address(8 * kMiB), large.info.guest_size, false);
    const Common::SlotId ambiguous = cache.FindImageFromRange(arena.Address(8 * kMiB), 7, false);
    // Images never refreshed are dirty: not GPU-valid.
    const Common::SlotId dirty =
        cache.FindImageFromRange(arena.Address(8 * kMiB), large.info.guest_size, true);
    printf("range only=%d gpu-valid=%d target=%d dirty=%d two=%d exact=%d ambiguous=%d\n",
           only == tex_id ? 1 : 0, valid == tex_id ? 1 : 0, clean_rt == rt_id ? 1 : 0,
           dirty ? 1 : 0, small_id != large_id && Registered(cache, small_id) ? 1 : 0,
           exact == large_id ? 1 : 0, ambiguous ? 0 : 1);

    // A compute pass's work on the cache: a metadata write done as a clear
    // sets the entry's mask whole (the generation moves, the skip is
    // counted); the never-refreshed image written whole by the GPU becomes
    // clean and GPU-written, tracked, and is found as GPU-valid.
    cache.SetMetadataClearMask(rt.info.cmask_address, 0x5);
    const u64 g2 = cache.MetadataGeneration();
    const u64 skipped = cache.SkippedMetadataUpdates();
    const bool cleared = cache.SkipMetadataUpdate(rt.info.cmask_address);
    const bool missing = cache.SkipMetadataUpdate(arena.Address(9 * kMiB));
    const Image& written = cache.GetImage(large_id);
    const u32 state_before = written.flags & 0xF;
    cache.MarkGpuWritten(large_id);
    const Common::SlotId found =
        cache.FindImageFromRange(arena.Address(8 * kMiB), large.info.guest_size, true);
    printf("skip cleared=%d missing=%d mask=%#x gen+%llu skipped+%llu\n", cleared ? 1 : 0,
           missing ? 1 : 0, cache.FindMetadata(rt.info.cmask_address)->clear_mask,
           (unsigned long long)(cache.MetadataGeneration() - g2),
           (unsigned long long)(cache.SkippedMetadataUpdates() - skipped));
    printf("gpu-written state=%u->%u tracked=%d gpu-valid=%d\n", state_before, written.flags & 0xF,
           written.track_addr == written.info.guest_address &&
                   written.track_addr_end == written.info.guest_address + written.info.guest_size
               ? 1
               : 0,
           found == large_id ? 1 : 0);
    rig.Submit();
    return 0;
}

int Copies(const Vulkan::Instance& instance) {
    test::BackedArena arena{64 * kMiB};
    Rig rig{instance};
    TextureCache& cache = rig.cache;

    // Pattern copies level by level: directly, and through a buffer with
    // each level at its own offset.
    auto src_desc = Rgba8(arena.Address(kMiB), 64, 64, kLinear, 3);
    const Common::SlotId src = Filled(rig, arena, kMiB, src_desc, 11);
    for (const bool through_buffer : {false, true}) {
        const u64 offset = through_buffer ? 3 * kMiB : 2 * kMiB;
        auto dst_desc = Rgba8(arena.Address(offset), 64, 64, kLinear, 3);
        const Common::SlotId dst = Filled(rig, arena, offset, dst_desc, 12);
        Image& target = cache.GetImage(dst);
        if (through_buffer) {
            const auto layout =
                VideoCore::ComputeBufferCopyLayout(cache.GetImage(src).info, target.info);
            const auto scratch = cache.Tiles().PassScratchBuffer(static_cast<u32>(layout.size));
            target.CopyImageWithBuffer(cache.GetImage(src), scratch.buffer, 0, layout.size);
            printf("buffer offsets %llu,%llu,%llu size=%llu\n",
                   (unsigned long long)layout.offsets[0], (unsigned long long)layout.offsets[1],
                   (unsigned long long)layout.offsets[2], (unsigned long long)layout.size);
            // Too small a buffer is refused.
            target.CopyImageWithBuffer(cache.GetImage(src), scratch.buffer, 16, layout.size);
        } else {
            target.CopyImage(cache.GetImage(src));
        }
        std::string equal;
        for (u32 level = 0; level < 3; ++level) {
            const bool same = ReadLevel(rig, dst, level, 4) ==
                              GuestLevel(arena.backing + kMiB, cache.GetImage(src).info, level);
            equal += same ? "1" : "0";
        }
        printf("copy buffer=%d levels-equal=%s\n", through_buffer ? 1 : 0, equal.c_str());
    }

    // CopyMip: a 32x32 image into level 1 of a 64x64 chain.
    auto chain_desc = Rgba8(arena.Address(4 * kMiB), 64, 64, kLinear, 2);
    const Common::SlotId chain = Filled(rig, arena, 4 * kMiB, chain_desc, 13);
    auto mip_desc = Rgba8(arena.Address(5 * kMiB), 32, 32);
    const Common::SlotId mip = Filled(rig, arena, 5 * kMiB, mip_desc, 14);
    cache.GetImage(chain).CopyMip(cache.GetImage(mip), 1, 0);
    printf("copymip level1=%d level0-kept=%d\n",
           ReadLevel(rig, chain, 1, 4) ==
                   GuestLevel(arena.backing + 5 * kMiB, cache.GetImage(mip).info, 0)
               ? 1
               : 0,
           ReadLevel(rig, chain, 0, 4) ==
                   GuestLevel(arena.backing + 4 * kMiB, cache.GetImage(chain).info, 0)
               ? 1
               : 0);

    // Sample counts 1 -> 4 -> 1: two backings; the content carried into the
    // 4-sample backing resolves to the source.
    auto ms_desc = Rgba8(arena.Address(6 * kMiB), 32, 32);
    const Common::SlotId ms = Filled(rig, arena, 6 * kMiB, ms_desc, 15);
    Image& ms_image = cache.GetImage(ms);
    const auto original = ReadLevel(rig, ms, 0, 4);
    ms_image.SetBackingSamples(4, true);
    const bool ms_state = ms_image.backing->state.layout ==
                          (Vulkan::GeneralLayouts() ? vk::ImageLayout::eGeneral
                                                    : vk::ImageLayout::eColorAttachmentOptimal);
    auto resolved_desc = Rgba8(arena.Address(7 * kMiB), 32, 32);
    const Common::SlotId resolved = Filled(rig, arena, 7 * kMiB, resolved_desc, 16);
    const VideoCore::SubresourceRange whole{};
    cache.GetImage(resolved).Resolve(ms_image, whole, whole);
    const bool resolve_equal = ReadLevel(rig, resolved, 0, 4) == original;
    const auto [depth_pls, copy_pls] = cache.Blits().PipelineCounts();
    // A cleared multisampled image resolves to the clear colour.
    ms_image.Clear(vk::ClearValue{vk::ClearColorValue{1.0f, 0.0f, 1.0f, 1.0f}}, whole);
    cache.GetImage(resolved).Resolve(ms_image, whole, whole);
    const auto cleared = ReadLevel(rig, resolved, 0, 4);
    const bool clear_equal = cleared[0] == 255 && cleared[1] == 0 && cleared[2] == 255 &&
                             cleared[3] == 255 &&
                             std::equal(cleared.begin(), cleared.end() - 4, cleared.begin() + 4);
    ms_image.SetBackingSamples(1, true);
    printf("samples backings=%zu first-current=%d target-state=%d resolve-equal=%d "
           "clear-equal=%d pipelines=%zu,%zu gpu=%d\n",
           ms_image.backing_images.size(),
           ms_image.backing == &ms_image.backing_images.front() ? 1 : 0, ms_state ? 1 : 0,
           resolve_equal ? 1 : 0, clear_equal ? 1 : 0, depth_pls, copy_pls,
           (cache.GetImage(resolved).flags & 0xF) == ImageFlagBits::GpuModified ? 1 : 0);
    ms_image.SetBackingSamples(1, true);
    printf("same-count backings=%zu copy-pipelines=%zu\n", ms_image.backing_images.size(),
           cache.Blits().PipelineCounts().second);
    // Eight samples where the device offers only 1 and 4 for the format: a
    // 4-sample Vulkan image whose backing counts as 8; asking again reuses it.
    const bool one_and_four =
        ms_image.supported_samples == (vk::SampleCountFlagBits::e1 | vk::SampleCountFlagBits::e4);
    ms_image.SetBackingSamples(8, false);
    const u32 eight_count = ms_image.backing->num_samples;
    const vk::SampleCountFlagBits eight_vk = ms_image.backing->image.CreateInfo().samples;
    const std::size_t eight_backings = ms_image.backing_images.size();
    ms_image.SetBackingSamples(1, false);
    ms_image.SetBackingSamples(8, false);
    printf("eight one-and-four=%d count=%u vk=%u backings=%zu again=%zu\n", one_and_four ? 1 : 0,
           eight_count, static_cast<u32>(eight_vk), eight_backings, ms_image.backing_images.size());
    ms_image.SetBackingSamples(1, false);

    // Scaled backings: 1 -> 2 -> 1 -> 2 makes one scaled backing of twice
    // the guest size; a 4-sample image gets a 4-sample scaled backing.
    auto scaled_desc = Rgba8(arena.Address(8 * kMiB), 48, 16);
    const Common::SlotId scaled = Filled(rig, arena, 8 * kMiB, scaled_desc, 17);
    Image& scaled_image = cache.GetImage(scaled);
    const u64 e0 = VideoCore::g_image_epoch.load();
    scaled_image.SetBackingScale(1);
    const u64 e1 = VideoCore::g_image_epoch.load();
    scaled_image.SetBackingScale(2);
    const vk::Extent3D extent = scaled_image.backing->image.CreateInfo().extent;
    const bool undefined = scaled_image.backing->state.layout == vk::ImageLayout::eUndefined;
    scaled_image.SetBackingScale(1);
    const bool first = scaled_image.backing == &scaled_image.backing_images.front();
    scaled_image.SetBackingScale(2);
    const std::size_t after = scaled_image.backing_images.size();
    scaled_image.SetBackingSamples(4, false);
    const u32 scaled_samples_scale = scaled_image.backing->scale;
    scaled_image.SetBackingScale(1);
    printf("scale same-epoch+%llu extent=%ux%u undefined=%d back-first=%d backings=%zu "
           "ms-scale=%u ms-back-samples=%u total=%zu\n",
           (unsigned long long)(e1 - e0), extent.width, extent.height, undefined ? 1 : 0,
           first ? 1 : 0, after, scaled_samples_scale, scaled_image.backing->num_samples,
           scaled_image.backing_images.size());
    rig.Submit();
    return 0;
}

int Overlap(const Vulkan::Instance& instance) {
    test::BackedArena arena{64 * kMiB};
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    const auto age = [&] {
        for (u32 i = 0; i < 40; ++i) {
            rig.Submit();
        }
    };

    // A level-2 request inside a mipmapped image: the cached image, with
    // the view's base level 2.
    auto chain = Rgba8(arena.Address(kMiB), 64, 64, kLinear, 4);
    const Common::SlotId chain_id = cache.FindImage(chain);
    auto level2 = Rgba8(arena.Address(kMiB) + chain.info.mips[2].offset, 16, 16);
    const Common::SlotId level2_id = cache.FindImage(level2);
    printf("level2 same=%d base-level=%u\n", level2_id == chain_id ? 1 : 0,
           level2.view_info.base_level);

    // A small image that is level 1 of a new merged image is copied into it
    // and freed; bound as a target it is freed without a copy.
    for (const bool bound : {false, true}) {
        const u64 offset = bound ? 4 * kMiB : 2 * kMiB;
        auto whole = Rgba8(arena.Address(offset), 64, 64, kLinear, 2);
        auto first = Rgba8(arena.Address(offset), 64, 64);
        const Common::SlotId first_id = Filled(rig, arena, offset, first, 21);
        auto small = Rgba8(arena.Address(offset) + whole.info.mips[1].offset, 32, 32);
        Fill(arena.backing + offset + whole.info.mips[1].offset, small.info.guest_size, 22);
        const Common::SlotId small_id = cache.FindImage(small);
        cache.UpdateImage(small_id);
        const auto small_bytes = ReadLevel(rig, small_id, 0, 4);
        // The small image holds newer bytes than guest memory.
        Fill(arena.backing + offset + whole.info.mips[1].offset, small.info.guest_size, 23);
        Image& small_image = cache.GetImage(small_id);
        if (bound) {
            small_image.bind_flags = 2;
        }
        const Common::SlotId merged = cache.FindImage(whole);
        const bool level1 = ReadLevel(rig, merged, 1, 4) == small_bytes;
        printf("merge bound=%d new=%d small-registered=%d first-registered=%d level1-copied=%d "
               "small-flags=%u merged-flags=%u\n",
               bound ? 1 : 0, merged != first_id && merged != small_id ? 1 : 0,
               Registered(cache, small_id) ? 1 : 0, Registered(cache, first_id) ? 1 : 0,
               level1 ? 1 : 0, small_image.bind_flags, cache.GetImage(merged).bind_flags);
    }

    // A sampled depth request over a colour image at the same address is
    // rebuilt as a depth image holding the colour image's bytes.
    {
        auto color = Rgba8(arena.Address(6 * kMiB), 32, 32);
        color.info.pixel_format = vk::Format::eR32Sfloat;
        std::vector<float> values(32 * 32);
        for (u32 i = 0; i < values.size(); ++i) {
            values[i] = static_cast<float>(i) / 1024.0f;
        }
        std::memcpy(arena.backing + 6 * kMiB, values.data(), values.size() * 4);
        const Common::SlotId color_id = cache.FindImage(color);
        cache.UpdateImage(color_id);
        auto depth = DepthDesc(arena.Address(6 * kMiB), 32, 32, false);
        const Common::SlotId depth_id = cache.FindImage(depth);
        const auto bytes = ReadLevel(rig, depth_id, 0, 4, vk::ImageAspectFlagBits::eDepth);
        printf("depth-over-color rebuilt=%d color-registered=%d depth=%d equal=%d route=%s\n",
               depth_id != color_id ? 1 : 0, Registered(cache, color_id) ? 1 : 0,
               cache.GetImage(depth_id).info.props.is_depth ? 1 : 0,
               std::memcmp(bytes.data(), values.data(), bytes.size()) == 0 ? 1 : 0,
               instance.IsMaintenance8Supported() ? "direct" : "buffer");
    }

    // Another block size at the same address: the cached image is freed
    // only when safe to delete; a GPU-written one is written back first.
    for (const bool old : {false, true}) {
        const u64 offset = old ? 10 * kMiB : 8 * kMiB;
        auto rgba = Rgba8(arena.Address(offset), 64, 64);
        const Common::SlotId rgba_id = Filled(rig, arena, offset, rgba, 31);
        Image& image = cache.GetImage(rgba_id);
        image.Clear(vk::ClearValue{vk::ClearColorValue{0.0f, 1.0f, 0.0f, 1.0f}}, {});
        image.flags = (image.flags & ~u32{ImageFlagBits::Dirty}) | ImageFlagBits::GpuModified;
        if (old) {
            age();
        }
        auto narrow = Rgba8(arena.Address(offset), 64, 64);
        narrow.info.num_bits = 16;
        narrow.info.pixel_format = vk::Format::eR16Unorm;
        const u64 before = cache.OverlapWriteBacks();
        const Common::SlotId narrow_id = cache.FindImage(narrow);
        const u8* guest = arena.backing + offset;
        const bool green = guest[0] == 0 && guest[1] == 255 && guest[2] == 0 && guest[3] == 255;
        printf("block-size old=%d freed=%d new=%d written-back=%llu guest-green=%d\n", old ? 1 : 0,
               Registered(cache, rgba_id) ? 0 : 1, narrow_id != rgba_id ? 1 : 0,
               (unsigned long long)(cache.OverlapWriteBacks() - before), green ? 1 : 0);
    }
    printf("check '%s'\n", cache.CheckPageTable().c_str());
    rig.Submit();
    return 0;
}

// A texture cache stand-in that answers with one image and records what the
// buffer cache asks it to copy.
class StandInImages final : public VideoCore::TexelImageSource {
public:
    std::optional<Found> FindTexelImage(u64, u64) override {
        return found;
    }
    void TileTexelImage(u32, std::span<vk::BufferImageCopy> regions, vk::Buffer, u32 offset,
                        u32 size) override {
        seen.assign(regions.begin(), regions.end());
        seen_offset = offset;
        seen_size = size;
    }
    ImageRanges FindWrittenImages(u64, u64) override {
        return {};
    }
    void NoteTransferWrite(u64, u64, bool) override {}
    void NoteImageBytesInBuffers(u64, u64) override {}
    std::optional<Found> found;
    std::vector<vk::BufferImageCopy> seen;
    u32 seen_offset = 0;
    u32 seen_size = 0;
};

int Texel(const Vulkan::Instance& instance) {
    test::BackedArena arena{32 * kMiB};
    test::ForwardGuestFaults();
    Rig rig{instance};
    VideoCore::BufferCache buffers{instance, rig.scheduler, nullptr, &rig.cache, rig.pages};

    // A 10-level depth-stencil image whose buffer holds levels 0 to 5 only:
    // those six are copied, depth aspect only, with at least 1 texel a side.
    {
        auto chain = Rgba8(arena.Address(4 * kMiB), 512, 512, kLinear, 10);
        Buffer& buffer = buffers.GetBuffer(buffers.FindBuffer(arena.Address(4 * kMiB), 2 * kMiB));
        const u64 address = buffer.CpuAddr() + buffer.SizeBytes() - chain.info.mips[6].offset;
        chain.info.guest_address = address;
        StandInImages stand_in;
        stand_in.found = VideoCore::TexelImageSource::Found{
            7, chain.info, vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil};
        buffers.SetTexelImageSource(&stand_in);
        const bool copied = buffers.SynchronizeBufferFromImage(buffer, address, 4096);
        bool depth_only = true;
        bool extents = true;
        for (const vk::BufferImageCopy& region : stand_in.seen) {
            depth_only =
                depth_only && region.imageSubresource.aspectMask == vk::ImageAspectFlagBits::eDepth;
            const u32 m = region.imageSubresource.mipLevel;
            extents = extents && region.imageExtent.width == std::max(1u, 512u >> m) &&
                      region.bufferOffset == chain.info.mips[m].offset &&
                      region.bufferRowLength == chain.info.mips[m].pitch;
        }
        printf("texel stand-in copied=%d levels=%zu depth-only=%d extents=%d offset-ok=%d "
               "total=%u\n",
               copied ? 1 : 0, stand_in.seen.size(), depth_only ? 1 : 0, extents ? 1 : 0,
               stand_in.seen_offset == address - buffer.CpuAddr() ? 1 : 0,
               stand_in.seen_size == chain.info.mips[6].offset ? 1 : 0);
        stand_in.found.reset();
        printf("texel stand-in none=%d\n",
               buffers.SynchronizeBufferFromImage(buffer, address, 4096) ? 0 : 1);
        buffers.SetTexelImageSource(&rig.cache);
    }

    // On the device: a texel buffer over a rendered image reads its bytes.
    const u64 offset = 12 * kMiB;
    auto desc = Rgba8(arena.Address(offset), 64, 64);
    const Common::SlotId id = Filled(rig, arena, offset, desc, 41);
    Image& image = rig.cache.GetImage(id);
    const bool before = buffers.SynchronizeBufferFromImage(
        buffers.GetBuffer(buffers.FindBuffer(arena.Address(offset), desc.info.guest_size)),
        arena.Address(offset), desc.info.guest_size);
    image.Clear(vk::ClearValue{vk::ClearColorValue{0.0f, 0.0f, 1.0f, 1.0f}}, {});
    image.flags = (image.flags & ~u32{ImageFlagBits::Dirty}) | ImageFlagBits::GpuModified;
    Buffer& buffer =
        buffers.GetBuffer(buffers.FindBuffer(arena.Address(offset), desc.info.guest_size));
    const bool copied =
        buffers.SynchronizeBufferFromImage(buffer, arena.Address(offset), desc.info.guest_size);
    const u64 size = desc.info.guest_size;
    Buffer readback{
        instance, rig.scheduler, MemoryUsage::Download, 0, vk::BufferUsageFlagBits::eTransferDst,
        size};
    const u64 src_offset = arena.Address(offset) - buffer.CpuAddr();
    {
        const auto borrow = rig.scheduler.BorrowCommandBuffer();
        const vk::BufferMemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eAllCommands,
                                               vk::AccessFlagBits2::eMemoryWrite,
                                               vk::PipelineStageFlagBits2::eCopy,
                                               vk::AccessFlagBits2::eTransferRead,
                                               VK_QUEUE_FAMILY_IGNORED,
                                               VK_QUEUE_FAMILY_IGNORED,
                                               buffer.Handle(),
                                               0,
                                               VK_WHOLE_SIZE};
        vk::DependencyInfo dependency{};
        dependency.bufferMemoryBarrierCount = 1;
        dependency.pBufferMemoryBarriers = &barrier;
        (*borrow).pipelineBarrier2(dependency);
        (*borrow).copyBuffer(buffer.Handle(), readback.Handle(),
                             vk::BufferCopy{src_offset, 0, size});
    }
    rig.Submit();
    bool blue = true;
    for (u64 i = 0; i < size; i += 4) {
        const u8* texel = readback.MappedData() + i;
        blue = blue && texel[0] == 0 && texel[1] == 0 && texel[2] == 255 && texel[3] == 255;
    }
    printf("texel device before-gpu-write=%d copied=%d blue=%d\n", before ? 1 : 0, copied ? 1 : 0,
           blue ? 1 : 0);
    rig.Submit();

    // The transfers' questions: a range meeting a GPU-written image finds it
    // (whole) wherever it meets it, a clean image is never found; a
    // transfer's write into the buffers makes it dirty, so that it is found
    // no more and its queued write-back leaves guest memory alone.
    {
        const u64 at = 16 * kMiB;
        auto drawn_desc = Rgba8(arena.Address(at), 64, 64);
        const Common::SlotId drawn_id = Filled(rig, arena, at, drawn_desc, 43);
        Image& drawn = rig.cache.GetImage(drawn_id);
        drawn.Clear(vk::ClearValue{vk::ClearColorValue{0.0f, 1.0f, 0.0f, 1.0f}}, {});
        drawn.flags = (drawn.flags & ~u32{ImageFlagBits::Dirty}) | ImageFlagBits::GpuModified;
        auto clean_desc = Rgba8(arena.Address(at + kMiB), 64, 64);
        Filled(rig, arena, at + kMiB, clean_desc, 44);
        const u64 inside = arena.Address(at) + 1000;
        const auto found = rig.cache.FindWrittenImages(inside, 8);
        const bool whole = found.size() == 1 && found[0].address == arena.Address(at) &&
                           found[0].size == drawn.info.guest_size;
        const auto clean = rig.cache.FindWrittenImages(arena.Address(at + kMiB), 8);
        rig.cache.NoteTransferWrite(inside, 8, true);
        const bool dirty = (drawn.flags & ImageFlagBits::GpuDirty) != 0;
        const auto after = rig.cache.FindWrittenImages(inside, 8);
        std::vector<u8> guest(arena.backing + at, arena.backing + at + drawn.info.guest_size);
        rig.cache.QueueImageDownload(drawn_id);
        rig.cache.ProcessDownloadImages();
        const bool kept = std::memcmp(guest.data(), arena.backing + at, guest.size()) == 0;
        printf("transfer found=%zu whole=%d clean=%zu dirty=%d found-after=%zu guest-kept=%d\n",
               found.size(), whole ? 1 : 0, clean.size(), dirty ? 1 : 0, after.size(),
               kept ? 1 : 0);
    }
    rig.Submit();
    return 0;
}

// Every sample of a multisampled D32 image, read by a compute pass
// (texelFetch of each sample), in pixel order.
std::vector<float> ReadDepthSamples(Rig& rig, Image& image, u32 samples) {
    const vk::Device device = rig.instance.GetDevice();
    constexpr std::string_view kSource = R"(#version 450
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform texture2DMS depth;
layout(set = 0, binding = 1, std430) buffer Out { float values[]; };
layout(push_constant) uniform Params { uint width; uint samples; };
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    for (uint s = 0; s < samples; ++s) {
        values[(uint(p.y) * width + uint(p.x)) * samples + s] = texelFetch(depth, p, int(s)).r;
    }
}
)";
    const vk::ShaderModule module =
        Vulkan::Compile(kSource, vk::ShaderStageFlagBits::eCompute, device);
    const std::array bindings = {
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage, 1,
                                       vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageBuffer, 1,
                                       vk::ShaderStageFlagBits::eCompute}};
    const vk::DescriptorSetLayout set_layout =
        device
            .createDescriptorSetLayout(
                {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings})
            .value;
    const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, 8};
    const vk::PipelineLayout layout = device.createPipelineLayout({{}, set_layout, push}).value;
    const vk::ComputePipelineCreateInfo pipeline_info{
        {}, {{}, vk::ShaderStageFlagBits::eCompute, module, "main"}, layout};
    const vk::Pipeline pipeline = device.createComputePipeline({}, pipeline_info).value;
    const vk::ImageViewCreateInfo view_info{{},
                                            image.GetImage(),
                                            vk::ImageViewType::e2D,
                                            image.info.pixel_format,
                                            {},
                                            {vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1}};
    const vk::ImageView view = device.createImageView(view_info).value;
    const u32 w = image.info.width;
    const u32 h = image.info.height;
    const u64 size = u64{w} * h * samples * 4;
    Buffer out{rig.instance,
               rig.scheduler,
               MemoryUsage::Download,
               0,
               vk::BufferUsageFlagBits::eStorageBuffer,
               size};
    image.Transit(vk::ImageLayout::eShaderReadOnlyOptimal, vk::AccessFlagBits2::eShaderRead);
    {
        const auto borrow = rig.scheduler.BorrowCommandBuffer();
        const vk::CommandBuffer cmdbuf = *borrow;
        const vk::DescriptorImageInfo image_write{{}, view, image.backing->state.layout};
        const vk::DescriptorBufferInfo buffer_write{out.Handle(), 0, size};
        const std::array writes = {
            vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &image_write},
            vk::WriteDescriptorSet{
                {}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &buffer_write}};
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        const std::array<u32, 2> params = {w, samples};
        cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, 8, params.data());
        cmdbuf.dispatch(w, h, 1);
    }
    rig.Submit();
    std::vector<float> values(u64{w} * h * samples);
    std::memcpy(values.data(), out.MappedData(), size);
    device.destroyImageView(view);
    device.destroyPipeline(pipeline);
    device.destroyPipelineLayout(layout);
    device.destroyDescriptorSetLayout(set_layout);
    device.destroyShaderModule(module);
    return values;
}

// A single-sample RGBA32F colour image read as a 4-sample depth image at
// its address: sample s of each pixel is channel s of its texel; 8 samples
// are refused.
int MsDepth(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    for (const u32 samples : {4u, 8u}) {
        const u64 offset = samples == 4 ? kMiB : 4 * kMiB;
        auto color = Rgba8(arena.Address(offset), 16, 16);
        color.info.pixel_format = vk::Format::eR32G32B32A32Sfloat;
        color.info.num_bits = 128;
        color.info.guest_size = 16 * 16 * 16;
        std::vector<float> texels(16 * 16 * 4);
        for (u32 i = 0; i < texels.size(); ++i) {
            texels[i] = static_cast<float>(i % 4 + 1) / 8.0f + static_cast<float>(i / 4) / 4096.0f;
        }
        std::memcpy(arena.backing + offset, texels.data(), texels.size() * 4);
        const Common::SlotId color_id = cache.FindImage(color);
        cache.UpdateImage(color_id);
        auto depth = DepthDesc(arena.Address(offset), 16, 16, false);
        depth.info.num_samples = samples;
        depth.info.num_bits = 128 / samples;
        depth.info.pixel_format = samples == 4 ? vk::Format::eD32Sfloat : vk::Format::eD16Unorm;
        const Common::SlotId depth_id = cache.FindImage(depth);
        if (samples != 4) {
            printf("ms-depth samples=%u rebuilt=%d\n", samples, depth_id != color_id ? 1 : 0);
            continue;
        }
        const std::vector<float> values = ReadDepthSamples(rig, cache.GetImage(depth_id), 4);
        printf("ms-depth samples=4 rebuilt=%d rgba-per-sample=%d pipelines=%zu\n",
               depth_id != color_id ? 1 : 0, values == texels ? 1 : 0,
               cache.Blits().PipelineCounts().first);
    }
    rig.Submit();
    return 0;
}

int Scale3D(const Vulkan::Instance& instance) {
    test::BackedArena arena{4 * kMiB};
    Rig rig{instance};
    auto desc = Rgba8(arena.Address(kMiB), 16, 16, kLinear, 2);
    const Common::SlotId id = rig.cache.FindImage(desc);
    rig.cache.GetImage(id).SetBackingScale(2);
    return 0;
}

int Replace(const Vulkan::Instance& instance, const std::string& dir) {
    test::BackedArena arena{4 * kMiB};
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    u32 status = 0;
    for (const bool bgra : {false, true}) {
        const u64 offset = bgra ? 2 * kMiB : kMiB;
        auto desc = Rgba8(arena.Address(offset), 32, 32);
        if (bgra) {
            desc.info.pixel_format = vk::Format::eB8G8R8A8Unorm;
        }
        Fill(arena.At(offset), desc.info.guest_size, 3);
        const u64 key = XXH3_64bits(arena.At(offset), desc.info.guest_size);
        if (!bgra) {
            // Red 8x4 from the bottom (flipped), green 4x4 from the top.
            std::vector<u8> red(8 * 4 * 4), green(4 * 4 * 4);
            for (u32 i = 0; i < 32; ++i) {
                red[i * 4] = 255, red[i * 4 + 3] = 255;
                red[i * 4 + 1] = static_cast<u8>(i / 8);
            }
            for (u32 i = 0; i < 16; ++i) {
                green[i * 4 + 1] = 255, green[i * 4 + 3] = 255;
            }
            stbi_write_png((dir + "/red.png").c_str(), 8, 4, 4, red.data(), 32);
            stbi_write_png((dir + "/green.png").c_str(), 4, 4, 4, green.data(), 16);
            std::ofstream manifest{dir + "/replacements.txt"};
            manifest << "# glyphs\n\n";
            manifest << std::hex << key << std::dec << " 32 32 0 0 red.png\n";
            manifest << "0x" << std::hex << key << std::dec << " 32 32 8 0 green.png noflip\n";
        }
        const Common::SlotId id = cache.FindImage(desc);
        cache.UpdateImage(id);
        const auto texels = rig.ReadBack(id);
        const auto at = [&](u32 x, u32 y) { return &texels[(y * 32 + x) * 4]; };
        const u8* guest = arena.At(offset);
        const bool untouched = std::memcmp(at(20, 10), guest + (10 * 32 + 20) * 4, 4) == 0;
        const u8* r = at(0, 31);
        const u8* g = at(8, 0);
        printf("replace bgra=%d red=%u,%u,%u row-of-first=%u green=%u,%u,%u untouched=%d\n",
               bgra ? 1 : 0, r[0], r[1], r[2], at(0, 28)[1], g[0], g[1], g[2], untouched ? 1 : 0);
    }
    rig.Submit();
    return static_cast<int>(status);
}

// A GPU-written tiled image of 96-bit elements (no tiling pass exists for
// them) freed by a request of another block size: guest memory keeps its
// bytes rather than taking what no pass produced.
int OddWriteback(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    TextureCache::ImageDesc odd;
    odd.info = ImageInfo{Descriptor(arena.Address(kMiB), DataFormat::Format32_32_32,
                                    NumberFormat::Float, 32, 32, 0, kThin, ImageType::Color2D),
                         false};
    const Common::SlotId id = Filled(rig, arena, kMiB, odd, 5);
    const std::vector<u8> before(arena.At(kMiB), arena.At(kMiB) + odd.info.guest_size);
    Image& image = cache.GetImage(id);
    image.flags = (image.flags & ~u32{ImageFlagBits::Dirty}) | ImageFlagBits::GpuModified;
    for (u32 i = 0; i < 40; ++i) {
        rig.Submit();
    }
    auto rgba = Rgba8(arena.Address(kMiB), 32, 32, kThin);
    const Common::SlotId other = cache.FindImage(rgba);
    const bool kept = std::memcmp(arena.backing + kMiB, before.data(), before.size()) == 0;
    printf("odd-writeback bits=%u freed=%d guest-kept=%d\n", odd.info.num_bits,
           other != id && !Registered(cache, id) ? 1 : 0, kept ? 1 : 0);
    rig.Submit();
    return 0;
}

// A block-compressed chain of 16x16 texels (4 levels) requested over a
// cached 16x16 image at its start and a cached 2x2 image (one block, the
// guest pitch of level 3) at its level 3: the small image becomes level 3.
int BcMerge(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    const auto bc1 = [&](u64 offset, u32 side, u32 last_level, u32 pitch) {
        AmdGpu::Image sharp =
            Descriptor(arena.Address(offset), DataFormat::FormatBc1, NumberFormat::Unorm, side,
                       side, last_level, kLinear, ImageType::Color2D);
        sharp.dw[4] = (sharp.dw[4] & ~(0x3FFFu << 13)) | (pitch - 1) << 13;
        TextureCache::ImageDesc desc;
        desc.info = ImageInfo{sharp, false};
        return desc;
    };
    auto whole = bc1(kMiB, 16, 3, 16);
    auto first = bc1(kMiB, 16, 0, 16);
    const Common::SlotId first_id = Filled(rig, arena, kMiB, first, 41);
    const u32 level3 = whole.info.mips[3].offset;
    auto small = bc1(kMiB + level3, 2, 0, whole.info.mips[3].pitch);
    const Common::SlotId small_id = Filled(rig, arena, kMiB + level3, small, 42);
    const Common::SlotId merged = cache.FindImage(whole);
    printf("bc-merge level3-offset=%u small-size=%u new=%d small-registered=%d\n", level3,
           small.info.guest_size, merged != first_id && merged != small_id ? 1 : 0,
           Registered(cache, small_id) ? 1 : 0);
    rig.Submit();
    return 0;
}

// A 2-level R32 colour image of one layer, then a depth texture of 2 levels
// and 4 layers at its address: the depth image is rebuilt with the colour
// image's contents (through a buffer without the direct depth-colour copy).
int DepthLayers(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    const u64 a = arena.Address(kMiB);
    TextureCache::ImageDesc colour;
    colour.info = ImageInfo{Descriptor(a, DataFormat::Format32, NumberFormat::Float, 64, 64, 1,
                                       kLinear, ImageType::Color2D),
                            false};
    const Common::SlotId colour_id = Filled(rig, arena, kMiB, colour, 51);
    TextureCache::ImageDesc depth;
    depth.info = ImageInfo{Descriptor(a, DataFormat::Format32, NumberFormat::Float, 64, 64, 1,
                                      kLinear, ImageType::Color2DArray, 3),
                           true};
    const Common::SlotId depth_id = cache.FindImage(depth);
    const Image& found = cache.GetImage(depth_id);
    printf("depth-layers new=%d depth=%d levels=%u layers=%u\n", depth_id != colour_id ? 1 : 0,
           found.info.props.is_depth ? 1 : 0, found.info.levels, found.info.layers);
    rig.Submit();
    return 0;
}

// A linear colour target of pitch 64 whose hint says 128x16, written by the
// GPU and written back (TOVI_READBACK_LINEAR).
int WideHint(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    AmdGpu::ColorBuffer cb{};
    cb.regs[0] = static_cast<u32>(arena.Address(kMiB) >> 8);
    cb.regs[1] = 64 / 8 - 1;
    cb.regs[2] = 64 * 64 / 64 - 1;
    cb.regs[AmdGpu::ColorBuffer::kInfo] = 10u << 2; // Format8_8_8_8 Unorm
    cb.regs[AmdGpu::ColorBuffer::kAttrib] = kLinear;
    TextureCache::ImageDesc rt;
    rt.info = ImageInfo{cb, AmdGpu::CbDbExtent{128 | 16u << 16}};
    rt.view_info = VideoCore::ImageViewInfo{cb};
    rt.type = TextureCache::BindingType::RenderTarget;
    const Common::SlotId id = cache.FindImage(rt);
    cache.FindRenderTarget(id, rt);
    cache.ProcessDownloadImages();
    printf("wide-hint width=%u pitch=%u written-back=1\n", rt.info.width, rt.info.pitch);
    rig.Submit();
    return 0;
}

// Rows of a change after a colour target's use: whether the use still
// holds (a repeated use would change nothing and find the view it found)
// after each, the use made again before the next row. Every change a use
// acts on ends it: the guest's write to the target's bytes, another image
// registered, a metadata entry added, the next age step; so do a use asked
// for another image and, with TOVI_READBACK_LINEAR, every use of a linear
// target (each queues its download).
int TargetUse(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    const auto target = [&](u64 offset, u32 cmask) {
        AmdGpu::ColorBuffer cb{};
        cb.regs[0] = static_cast<u32>(arena.Address(offset) >> 8);
        cb.regs[1] = 64 / 8 - 1;
        cb.regs[2] = 64 * 64 / 64 - 1;
        cb.regs[AmdGpu::ColorBuffer::kInfo] = 10u << 2; // Format8_8_8_8 Unorm
        cb.regs[AmdGpu::ColorBuffer::kAttrib] = kLinear;
        cb.regs[AmdGpu::ColorBuffer::kCmask] = cmask;
        TextureCache::ImageDesc rt;
        rt.info = ImageInfo{cb, AmdGpu::CbDbExtent{}};
        rt.view_info = VideoCore::ImageViewInfo{cb};
        rt.type = TextureCache::BindingType::RenderTarget;
        return rt;
    };
    TextureCache::ImageDesc rt = target(kMiB, 0);
    const Common::SlotId id = cache.FindImage(rt);
    TextureCache::TargetUse use;
    const vk::ImageView first = cache.FindRenderTarget(id, rt, use).Handle();
    Common::SlotId other_id{};
    u32 offsets = 0;
    const auto another_image = [&] {
        TextureCache::ImageDesc other = target(2 * kMiB + u64{++offsets} * 64 * 1024, 0);
        other_id = cache.FindImage(other);
    };
    struct Row {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Row> rows = {
        {"none", [] {}},
        {"cpu-write",
         [&] {
             arena.backing[kMiB + 100] ^= 0xFF;
             cache.InvalidateMemory(arena.Address(kMiB + 100), 1);
         }},
        {"image", another_image},
        {"metadata",
         [&] {
             TextureCache::ImageDesc with_cmask =
                 target(4 * kMiB, static_cast<u32>(arena.Address(6 * kMiB) >> 8));
             const Common::SlotId cmask_id = cache.FindImage(with_cmask);
             cache.FindRenderTarget(cmask_id, with_cmask);
         }},
        {"age", [&] { cache.AdvanceAgeTick(); }},
    };
    for (const Row& row : rows) {
        TextureCache::TargetUse now;
        const vk::ImageView view = cache.FindRenderTarget(id, rt, now).Handle();
        row.change();
        printf("target-use %s holds=%d view-same=%d\n", row.name,
               cache.TargetUseHolds(id, now) ? 1 : 0, view == first ? 1 : 0);
    }
    if (!other_id) {
        another_image();
    }
    TextureCache::TargetUse now;
    cache.FindRenderTarget(id, rt, now);
    printf("target-use other-image holds=%d\n", cache.TargetUseHolds(other_id, now) ? 1 : 0);
    rig.Submit();
    return 0;
}

// A 1280x720 colour target, 2D display tiled, described as stopping at
// row 720 (its last macro-tile row not padded), drawn by the GPU (a green
// clear), then flipped as the video-out buffer at its address, whose
// description pads the slice to whole macro tiles: the same texels with a
// larger description. The flip's image holds what the GPU drew, and the
// target's next lookup finds that image again.
int PaddedDisplay(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    constexpr u32 kWidth = 1280, kHeight = 720;
    const u64 address = arena.Address(kMiB);
    std::memset(arena.backing + kMiB, 0x40, 4 * kMiB);
    AmdGpu::ColorBuffer cb{};
    cb.regs[0] = static_cast<u32>(address >> 8);
    cb.regs[1] = kWidth / 8 - 1;
    cb.regs[2] = kWidth * kHeight / 64 - 1;
    cb.regs[AmdGpu::ColorBuffer::kInfo] = 10u << 2 | 6u << 8; // Format8_8_8_8 Srgb
    cb.regs[AmdGpu::ColorBuffer::kAttrib] = static_cast<u32>(TileMode::Display2DThin);
    const auto target_desc = [&] {
        TextureCache::ImageDesc rt;
        rt.info = ImageInfo{cb, AmdGpu::CbDbExtent{kWidth | kHeight << 16}};
        rt.view_info = VideoCore::ImageViewInfo{cb};
        rt.type = TextureCache::BindingType::RenderTarget;
        rt.info.guest_size = kWidth * kHeight * 4;
        rt.info.mips[0].size = rt.info.guest_size;
        rt.info.mips[0].height = kHeight;
        return rt;
    };
    auto rt = target_desc();
    const Common::SlotId target = cache.FindImage(rt);
    cache.FindRenderTarget(target, rt);
    cache.GetImage(target).Clear(vk::ClearValue{vk::ClearColorValue{0.0f, 1.0f, 0.0f, 1.0f}}, {});

    Libraries::VideoOut::BufferAttributeGroup group;
    group.attrib.pixel_format = static_cast<Libraries::VideoOut::PixelFormat>(0x80000000u);
    group.attrib.tiling_mode = 0;
    group.attrib.width = kWidth;
    group.attrib.height = kHeight;
    TextureCache::ImageDesc display;
    display.info = ImageInfo{group, address};
    const Common::SlotId shown = cache.FindImage(display);
    cache.UpdateImage(shown);
    const std::vector<u8> texels = rig.ReadBack(shown);
    bool drawn = texels.size() == u64{kWidth} * kHeight * 4;
    for (u64 i = 0; drawn && i < texels.size(); i += 4) {
        drawn =
            texels[i] == 0 && texels[i + 1] == 255 && texels[i + 2] == 0 && texels[i + 3] == 255;
    }
    auto again = target_desc();
    const Common::SlotId target_again = cache.FindImage(again);
    printf("padded-display target-size=%u display-size=%u target-registered=%d drawn=%d "
           "gpu-modified=%d target-again=%d\n",
           rt.info.guest_size, display.info.guest_size, Registered(cache, target) ? 1 : 0,
           drawn ? 1 : 0, (cache.GetImage(shown).flags & ImageFlagBits::GpuModified) != 0 ? 1 : 0,
           target_again == shown ? 1 : 0);
    printf("check '%s'\n", cache.CheckPageTable().c_str());
    rig.Submit();
    return 0;
}

// Shader-written images whose texel rows reach past their guest bytes,
// written back with TOVI_READBACK_LINEAR: a linear BC1 texture (rows of
// texels are not its rows of blocks) keeps its guest bytes; a tiled target
// 8 texels wide whose size hint is taller than its slice writes back the
// rows its slice holds and not a byte past them.
int WritebackBounds(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    // Written as a shader would leave it: GPU-modified and queued.
    const auto written = [&](TextureCache::ImageDesc desc) {
        const Common::SlotId id = cache.FindImage(desc);
        cache.UpdateImage(id);
        cache.GetImage(id).flags |= VideoCore::ImageFlagBits::GpuModified;
        cache.QueueImageDownload(id);
        cache.ProcessDownloadImages();
        rig.Submit();
    };

    TextureCache::ImageDesc bc;
    bc.info = ImageInfo{Descriptor(arena.Address(kMiB), DataFormat::FormatBc1, NumberFormat::Unorm,
                                   16, 16, 0, kLinear, ImageType::Color2D),
                        false};
    Fill(arena.At(kMiB), 4 * bc.info.guest_size, 3);
    const std::vector<u8> bc_before(arena.At(kMiB), arena.At(kMiB) + 4 * bc.info.guest_size);
    written(bc);
    const bool bc_kept = std::memcmp(bc_before.data(), arena.At(kMiB), bc_before.size()) == 0;

    AmdGpu::ColorBuffer cb{};
    const u64 target = arena.Address(4 * kMiB);
    cb.regs[0] = static_cast<u32>(target >> 8);
    cb.regs[1] = 8 / 8 - 1;
    cb.regs[2] = 8 * 8 / 64 - 1;                    // one 8x8 tile per slice
    cb.regs[AmdGpu::ColorBuffer::kInfo] = 10u << 2; // Format8_8_8_8 Unorm
    cb.regs[AmdGpu::ColorBuffer::kAttrib] = 10;     // Display2DThin
    TextureCache::ImageDesc tall;
    tall.info = ImageInfo{cb, AmdGpu::CbDbExtent{8 | 64u << 16}};
    tall.view_info = VideoCore::ImageViewInfo{cb};
    const u32 held = tall.info.guest_size;
    Fill(arena.At(4 * kMiB), held, 5);
    std::memset(arena.At(4 * kMiB + held), 0xEE, 4096);
    written(tall);
    bool past_kept = true;
    for (u32 i = 0; i < 4096; ++i) {
        past_kept = past_kept && arena.At(4 * kMiB + held)[i] == 0xEE;
    }
    printf("writeback-bounds bc-kept=%d tall-height=%u held=%u past-kept=%d\n", bc_kept ? 1 : 0,
           tall.info.height, held, past_kept ? 1 : 0);
    return 0;
}

// A linear BC1 array of 16x16 texels (4x4 blocks, a guest row pitch of 16
// blocks, 4 block rows per layer): each layer's blocks read back equal to
// its guest bytes.
int BcArray(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    constexpr u32 kLayers = 3;
    TextureCache::ImageDesc desc;
    desc.info =
        ImageInfo{Descriptor(arena.Address(kMiB), DataFormat::FormatBc1, NumberFormat::Unorm, 16,
                             16, 0, kLinear, ImageType::Color2DArray, kLayers - 1),
                  false};
    const u32 size = desc.info.guest_size;
    Fill(arena.At(kMiB), size, 7);
    // Bytes after the image differ from it.
    std::memset(arena.At(kMiB + size), 0xEE, size);
    const Common::SlotId id = cache.FindImage(desc);
    cache.UpdateImage(id);
    Image& image = cache.GetImage(id);
    constexpr u64 kLayerBlocks = 4 * 4 * 8;
    Buffer target{instance,
                  rig.scheduler,
                  MemoryUsage::Download,
                  0,
                  vk::BufferUsageFlagBits::eTransferDst,
                  kLayerBlocks * kLayers};
    vk::BufferImageCopy region{};
    region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, kLayers};
    region.imageExtent = vk::Extent3D{16, 16, 1};
    image.Download({&region, 1}, target.Handle(), 0, kLayerBlocks * kLayers);
    rig.Submit();
    const u32 layer_bytes = size / kLayers;
    const u32 row_bytes = layer_bytes / 4;
    printf("bc-array size=%u", size);
    for (u32 layer = 0; layer < kLayers; ++layer) {
        bool equal = true;
        for (u32 row = 0; row < 4; ++row) {
            equal = equal &&
                    std::memcmp(target.MappedData() + layer * kLayerBlocks + row * 32,
                                arena.At(kMiB + layer * layer_bytes + row * row_bytes), 32) == 0;
        }
        printf(" layer%u=%d", layer, equal ? 1 : 0);
    }
    printf("\n");
    return 0;
}

} // namespace

// The census of parallel-translatable draws and the refresh cost lines
// (ORVANE_MTB_CENSUS=1, ORVANE_DRAW_COST=1): the event each step notes on
// the command-processor thread, and nothing noted on another thread.
int Census(const Vulkan::Instance& instance) {
    namespace Census = AmdGpu::MtbCensus;
    test::BackedArena arena{16 * kMiB};
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    const auto report = [&](const char* step, u64 address, u64 size) {
        const bool range = !Census::g_draw_events.empty() &&
                           Census::g_draw_events.back().begin == address &&
                           Census::g_draw_events.back().end == address + size;
        printf("%s event=%u ranges=%zu range=%d hits=%llu\n", step, Census::g_draw_event,
               Census::g_draw_events.size(), range ? 1 : 0,
               static_cast<unsigned long long>(Census::g_invalidate_hits));
        Census::g_draw_event = 0;
        Census::g_draw_events.clear();
    };
    Common::FaultMonitor::t_is_cp_thread = true;
    auto desc = Rgba8(arena.Address(8 * kMiB), 1024, 1024);
    const u64 address = desc.info.guest_address;
    const u64 size = desc.info.guest_size;
    const Common::SlotId id = cache.FindImage(desc);
    report("register", address, size);
    cache.UpdateImage(id);
    report("refresh", address, size);
    cache.InvalidateMemoryFromGPU(address, size);
    report("gpu-write", address, size);
    Common::FaultMonitor::t_is_cp_thread = false;
    cache.InvalidateMemoryFromGPU(address, size);
    report("other-thread", address, size);
    Common::FaultMonitor::t_is_cp_thread = true;
    // Seven slow refreshes of one address: five cost lines.
    for (u32 i = 0; i < 7; ++i) {
        cache.InvalidateMemoryFromGPU(address, size);
        cache.UpdateImage(id);
        rig.Submit();
    }
    Census::g_draw_event = 0;
    Census::g_draw_events.clear();
    cache.UnmapMemory(address, size);
    report("unmap", address, size);
    rig.Submit();
    return 0;
}

// Image dumps into the log folder: a small and a large image (the large one
// in several pieces of the download ring) read back as their guest rows; a
// block-compressed image and an address without an image give no file; an
// address named twice dumps once.
int Dump(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    std::vector<u64> addresses;
    std::vector<Common::SlotId> ids;
    for (const auto& [offset, side] : {std::pair{kMiB, 64u}, std::pair{4 * kMiB, 512u}}) {
        auto desc = Rgba8(arena.Address(offset), side, side);
        Fill(arena.At(offset), desc.info.guest_size, side);
        ids.push_back(cache.FindImage(desc));
        cache.UpdateImage(ids.back());
        addresses.push_back(desc.info.guest_address);
    }
    TextureCache::ImageDesc bc;
    bc.info = ImageInfo{Descriptor(arena.Address(8 * kMiB), DataFormat::FormatBc1,
                                   NumberFormat::Unorm, 64, 64, 0, kLinear, ImageType::Color2D),
                        false};
    const Common::SlotId bc_id = cache.FindImage(bc);
    cache.UpdateImage(bc_id);
    addresses.push_back(bc.info.guest_address);
    addresses.push_back(addresses.front());
    addresses.push_back(arena.Address(12 * kMiB));
    cache.DebugDumpImages(addresses, 1);
    const auto folder = Common::FS::GetUserPath(Common::FS::PathType::LogDir);
    for (const Common::SlotId id : ids) {
        const Image& image = cache.GetImage(id);
        std::ifstream file{folder / TextureCache::DumpFileName(1, image), std::ios::binary};
        const std::vector<u8> bytes((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
        const u64 row = u64{image.info.width} * 4;
        bool equal = bytes.size() == row * image.info.height;
        const u8* guest = arena.At(image.info.guest_address - arena.Address(0));
        for (u32 y = 0; equal && y < image.info.height; ++y) {
            equal = std::memcmp(bytes.data() + y * row,
                                guest + u64{y} * image.info.mips[0].pitch * 4, row) == 0;
        }
        printf("dump %ux%u size=%zu equal=%d\n", image.info.width, image.info.height, bytes.size(),
               equal ? 1 : 0);
    }
    printf("bc-file=%d\n",
           std::filesystem::exists(folder / TextureCache::DumpFileName(1, cache.GetImage(bc_id)))
               ? 1
               : 0);
    return 0;
}

// Dumps of cleared images: a colour image and a D32S8 depth image hold
// their clear bytes (the depth aspect, 4 bytes a texel); a 512x512 image
// goes through the rig's 1 MiB download ring in pieces of 256 rows; listed
// addresses without an image (in the arena, unmapped, at and above 2^40)
// and an image deleted before the dump write nothing.
int DumpClear(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    const auto made = [&](TextureCache::ImageDesc desc) {
        const Common::SlotId id = cache.FindImage(desc);
        cache.UpdateImage(id);
        return id;
    };
    const Common::SlotId colour = made(Rgba8(arena.Address(kMiB), 48, 32));
    const Common::SlotId large = made(Rgba8(arena.Address(4 * kMiB), 512, 512));
    const Common::SlotId depth = made(DepthDesc(arena.Address(2 * kMiB), 32, 16, true));
    const Common::SlotId gone = made(Rgba8(arena.Address(3 * kMiB), 16, 16));
    const vk::ClearValue rgba{vk::ClearColorValue{0.25f, 0.5f, 0.75f, 1.0f}};
    cache.GetImage(colour).Clear(rgba, {});
    cache.GetImage(large).Clear(rgba, {});
    {
        Image& image = cache.GetImage(depth);
        image.Transit(vk::ImageLayout::eTransferDstOptimal, vk::AccessFlagBits2::eTransferWrite);
        rig.scheduler.EndRendering();
        const auto borrow = rig.scheduler.BorrowCommandBuffer();
        const vk::ImageSubresourceRange range{
            vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil, 0, 1, 0, 1};
        borrow.Get().clearDepthStencilImage(image.GetImage(), vk::ImageLayout::eTransferDstOptimal,
                                            vk::ClearDepthStencilValue{0.25f, 7}, range);
    }
    const u64 gone_address = cache.GetImage(gone).info.guest_address;
    cache.UnmapMemory(gone_address, 1);
    const std::vector<u64> addresses = {
        arena.Address(kMiB), arena.Address(2 * kMiB), arena.Address(4 * kMiB),
        gone_address,        arena.Address(5 * kMiB), 0x7F00000000ull,
        u64{1} << 40,        (u64{1} << 40) + kMiB,   ~u64{0},
    };
    const u64 pieces = cache.DumpPieces();
    cache.DebugDumpImages(addresses, 0);
    const auto folder = Common::FS::GetUserPath(Common::FS::PathType::LogDir);
    const auto read = [&](Common::SlotId id) {
        std::ifstream file{folder / TextureCache::DumpFileName(0, cache.GetImage(id)),
                           std::ios::binary};
        return std::vector<u8>((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    };
    const auto all = [](const std::vector<u8>& bytes, std::span<const u8> unit) {
        bool same = !bytes.empty() && bytes.size() % unit.size() == 0;
        for (std::size_t i = 0; same && i < bytes.size(); ++i) {
            same = bytes[i] == unit[i % unit.size()];
        }
        return same;
    };
    const u8 rgba_bytes[] = {0x40, 0x80, 0xBF, 0xFF};
    u8 depth_bytes[4];
    const float quarter = 0.25f;
    std::memcpy(depth_bytes, &quarter, 4);
    const std::vector<u8> colour_file = read(colour);
    const std::vector<u8> large_file = read(large);
    const std::vector<u8> depth_file = read(depth);
    printf("clear colour size=%zu clear=%d\n", colour_file.size(), all(colour_file, rgba_bytes));
    printf("clear large size=%zu clear=%d\n", large_file.size(), all(large_file, rgba_bytes));
    printf("clear depth name=%s size=%zu clear=%d\n",
           TextureCache::DumpFileName(0, cache.GetImage(depth)).substr(0, 8).c_str(),
           depth_file.size(), all(depth_file, depth_bytes));
    printf("pieces=%llu rows-per-piece=%u\n",
           static_cast<unsigned long long>(cache.DumpPieces() - pieces),
           TextureCache::DumpRowsPerPiece(512 * 4, rig.buffers.download.SizeBytes()));
    u32 files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files += entry.path().filename().string().starts_with("imgdump_") ? 1 : 0;
    }
    printf("files=%u\n", files);
    return 0;
}

// The upscaler search's descriptions and address lists over two images at
// one address and a newer one elsewhere, and the churn log over an image
// registered and unmapped four times.
int Describe(const Vulkan::Instance& instance) {
    test::BackedArena arena{16 * kMiB};
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    const u64 a = arena.Address(kMiB);
    const u64 b = arena.Address(2 * kMiB);
    auto unorm = Rgba8(a, 64, 64);
    const Common::SlotId first = cache.FindImage(unorm);
    auto srgb = Rgba8(a, 64, 64, kLinear, 1, 1, NumberFormat::Srgb);
    const Common::SlotId second = cache.FindImage(srgb, true);
    auto other = Rgba8(b, 64, 64);
    const Common::SlotId third = cache.FindImage(other);
    // Access ticks are the scheduler's: a submission between the stamps.
    rig.Submit();
    cache.StampImage(first);
    rig.Submit();
    cache.StampImage(third);
    printf("ticks first=%llu second=%llu third=%llu\n",
           static_cast<unsigned long long>(cache.GetImage(first).access_tick),
           static_cast<unsigned long long>(cache.GetImage(second).access_tick),
           static_cast<unsigned long long>(cache.GetImage(third).access_tick));
    printf("at a '%s'\n", cache.DescribeImagesAt(a).c_str());
    printf("at a+256 '%s'\n", cache.DescribeImagesAt(a + 256).c_str());
    for (const u64 address : {u64{1} << 40, ~u64{0}}) {
        printf("at %#llx '%s'\n", static_cast<unsigned long long>(address),
               cache.DescribeImagesAt(address).c_str());
    }
    printf("recent 0 '%s'\n", cache.DescribeRecentImages(64, 64, 0).c_str());
    printf("recent 2 '%s'\n", cache.DescribeRecentImages(64, 64, 2).c_str());
    printf("recent 24 '%s'\n", cache.DescribeRecentImages(64, 64, 24).c_str());
    printf("recent 32x32 '%s'\n", cache.DescribeRecentImages(32, 32, 24).c_str());
    const auto list = [&](vk::Format format) {
        std::string text;
        for (const u64 address : cache.FindAddressesOf(64, 64, format)) {
            text += fmt::format("{}{:#x}", text.empty() ? "" : ",", address - arena.Address(0));
        }
        return text;
    };
    printf("find unorm '%s' srgb '%s' r16g16 '%s'\n", list(vk::Format::eR8G8B8A8Unorm).c_str(),
           list(vk::Format::eR8G8B8A8Srgb).c_str(), list(vk::Format::eR16G16Sfloat).c_str());

    const u64 c = arena.Address(8 * kMiB);
    printf("churn addr=%#llx\n", static_cast<unsigned long long>(c));
    for (u32 i = 0; i < 4; ++i) {
        auto desc = Rgba8(c, 16, 16);
        cache.FindImage(desc);
        cache.UnmapMemory(c, 1);
        rig.Submit();
    }
    return 0;
}

// A 256 MiB texture (run with every heap limited to 128 MiB) asked for at
// every draw: the allocation is tried once, then again only after image
// memory came back or after the retry count of refusals.
int Refused(const Vulkan::Instance& instance) {
    test::BackedArena arena{64 * kMiB};
    Rig rig{instance};
    TextureCache& cache = rig.cache;
    const auto huge = [&] {
        TextureCache::ImageDesc desc;
        desc.info =
            ImageInfo{Descriptor(arena.Address(0), DataFormat::Format8_8_8_8, NumberFormat::Unorm,
                                 8192, 8192, 0, kLinear, ImageType::Color2D, 0),
                      false};
        return desc;
    };
    const auto ask = [&](u32 times) {
        bool none = true;
        for (u32 i = 0; i < times; ++i) {
            auto desc = huge();
            none = none && !cache.FindImage(desc);
        }
        return none;
    };
    const u64 base = VideoCore::ImageAllocationFailures();
    const auto tries = [&] {
        return (unsigned long long)(VideoCore::ImageAllocationFailures() - base);
    };
    bool none = ask(5);
    printf("refused none=%d tries=%llu repeats=%llu\n", none ? 1 : 0, tries(),
           (unsigned long long)cache.RefusedRepeats());
    none = ask(596);
    printf("refused after-retry-count none=%d tries=%llu repeats=%llu\n", none ? 1 : 0, tries(),
           (unsigned long long)cache.RefusedRepeats());

    const auto release = [&](u64 address) {
        cache.UnmapMemory(address, 1);
        rig.Submit();
        rig.scheduler.Finish();
        rig.scheduler.PopPendingOperations();
        cache.PendingReleases();
    };
    // A small image's memory comes back (as a game's do every frame): the
    // shape is larger than any free budget, so it is still refused.
    auto small = Rgba8(arena.Address(32 * kMiB), 16, 16);
    const bool small_made = bool(cache.FindImage(small));
    release(arena.Address(32 * kMiB));
    none = ask(1);
    printf("refused after-release small=%d none=%d tries=%llu\n", small_made ? 1 : 0, none ? 1 : 0,
           tries());

    // A shape refused for want of room (40 MiB beside 16 MiB and the rig's
    // buffers under the 128 MiB limit) is refused again at once, and tried
    // again (and made) once the other's memory came back.
    auto room = Rgba8(arena.Address(0), 2048, 2048);
    const bool room_made = bool(cache.FindImage(room));
    const auto wide = [&] { return Rgba8(arena.Address(16 * kMiB), 2048, 5120); };
    auto first = wide();
    const bool first_none = !cache.FindImage(first);
    const unsigned long long first_tries = tries();
    auto repeat = wide();
    const bool repeat_none = !cache.FindImage(repeat);
    release(arena.Address(0));
    auto after = wide();
    const bool after_made = bool(cache.FindImage(after));
    printf("refused fits-again room=%d first_none=%d tries=%llu repeat_none=%d made=%d "
           "tries=%llu\n",
           room_made ? 1 : 0, first_none ? 1 : 0, first_tries, repeat_none ? 1 : 0,
           after_made ? 1 : 0, tries());

    // A private image (the stencil scratch's) of a shape the device refuses
    // takes the same memo: one allocation for three requests.
    const u64 repeats = cache.RefusedRepeats();
    auto scratch = huge();
    scratch.info.height = 8000;
    u32 private_none = 0;
    for (u32 i = 0; i < 3; ++i) {
        private_none += cache.CreatePrivateImage(scratch.info) ? 0 : 1;
    }
    printf("refused private none=%u tries=%llu repeats=%llu\n", private_none, tries(),
           (unsigned long long)(cache.RefusedRepeats() - repeats));

    // So does another backing of an image: a scale the device cannot hold
    // is tried once; the image keeps its backing.
    auto plain = Rgba8(arena.Address(40 * kMiB), 1000, 1000);
    const Common::SlotId plain_id = cache.FindImage(plain);
    if (!plain_id) {
        printf("refused scaled no image\n");
        return 0;
    }
    VideoCore::Image& image = cache.GetImage(plain_id);
    const u64 scaled_repeats = cache.RefusedRepeats();
    for (u32 i = 0; i < 3; ++i) {
        image.SetBackingScale(8);
    }
    printf("refused scaled kept=%d tries=%llu repeats=%llu\n", image.backing->scale == 1 ? 1 : 0,
           tries(), (unsigned long long)(cache.RefusedRepeats() - scaled_repeats));
    return 0;
}

TOVI_PROBE_MAIN(texture_cache_probe) {
    vk_probe::ProbeMain(argc, argv, "Tovi texture cache probe",
                        [&](const Vulkan::Instance& instance, const std::string& mode) {
                            if (mode == "dump") {
                                return Dump(instance);
                            } else if (mode == "dump-clear") {
                                return DumpClear(instance);
                            } else if (mode == "describe") {
                                return Describe(instance);
                            } else if (mode == "census") {
                                return Census(instance);
                            } else if (mode == "lookup") {
                                return Lookup(instance);
                            } else if (mode == "refresh") {
                                return Refresh(instance);
                            } else if (mode == "refresh-copied") {
                                return RefreshCopied(instance);
                            } else if (mode == "collect") {
                                return Collect(instance);
                            } else if (mode == "writeback") {
                                return Writeback(instance);
                            } else if (mode == "samplers") {
                                return Samplers(instance);
                            } else if (mode == "writeback-bounds") {
                                return WritebackBounds(instance);
                            } else if (mode == "sampler-limit") {
                                return SamplerLimit(instance);
                            } else if (mode == "sampler-states") {
                                return SamplerStates(instance);
                            } else if (mode == "views") {
                                return Views(instance);
                            } else if (mode == "copies") {
                                return Copies(instance);
                            } else if (mode == "overlap") {
                                return Overlap(instance);
                            } else if (mode == "ms-depth") {
                                return MsDepth(instance);
                            } else if (mode == "texel") {
                                return Texel(instance);
                            } else if (mode == "odd-writeback") {
                                return OddWriteback(instance);
                            } else if (mode == "bc-merge") {
                                return BcMerge(instance);
                            } else if (mode == "depth-layers") {
                                return DepthLayers(instance);
                            } else if (mode == "target-use") {
                                return TargetUse(instance);
                            } else if (mode == "wide-hint") {
                                return WideHint(instance);
                            } else if (mode == "bc-array") {
                                return BcArray(instance);
                            } else if (mode == "scale-3d") {
                                return Scale3D(instance);
                            } else if (mode == "padded-display") {
                                return PaddedDisplay(instance);
                            } else if (mode == "refused") {
                                return Refused(instance);
                            } else if (mode == "replace" && argc >= 3) {
                                return Replace(instance, argv[2]);
                            }
                            return 2;
                        });
}

} // namespace texture_cache_probe
