// Drives the texture cache on the renderer's device (window instance, the
// validation layer on) over guest memory held by the test runtime, and
// reports on standard output; run under Xvfb by texture_cache_test.
//   texture_cache_probe lookup      lookups, the page-table invariant
//   texture_cache_probe refresh     uploads, CPU-write faults, unmapping
//   texture_cache_probe collect     image collection by tick and LRU order
//   texture_cache_probe writeback   GPU-written images back into guest memory
//   texture_cache_probe samplers    the sampler cache and its collection
//   texture_cache_probe replace <dir>  texture replacement from <dir>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <stb_image_write.h>
#include <xxhash.h>

#include "cache_rig.h"
#include "guest_runtime.h"
#include "shim/window.h"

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
    for (u32 i = 0; i < 5000 && std::memcmp(guest, source.MappedData(), size) != 0; ++i) {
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
            for (u32 i = 0; i < 5000 && std::memcmp(arena.At(offset), source.MappedData(), size);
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

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string mode = argv[1];
    Frontend::StartWindowThread("Tovi texture cache probe", 320, 200);
    Frontend::WindowSDL* window = g_window.load();
    int status = 2;
    {
        Vulkan::Instance instance{*window, -1, true, false};
        if (mode == "lookup") {
            status = Lookup(instance);
        } else if (mode == "refresh") {
            status = Refresh(instance);
        } else if (mode == "collect") {
            status = Collect(instance);
        } else if (mode == "writeback") {
            status = Writeback(instance);
        } else if (mode == "samplers") {
            status = Samplers(instance);
        } else if (mode == "replace" && argc >= 3) {
            status = Replace(instance, argv[2]);
        }
        static_cast<void>(instance.GetDevice().waitIdle());
    }
    printf("end\n");
    fflush(stdout);
    _exit(status);
}
