// The host mirror (ORVANE_HOST_MIRROR): read-only shader bindings served
// straight from the runtime's backing alias of guest memory, imported as
// Vulkan buffers in 1 GiB chunks through VK_EXT_external_memory_host. The
// alias is never protected or unmapped, so the GPU (or lavapipe on the CPU)
// may read it whatever the guest does to its own mapping meanwhile.
#include <algorithm>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "interface/runtime_api.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/cache/cache_switches.h"
#include "video_core/buffer_cache/tracking/range_set.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace VideoCore {

namespace {

// Chunks split the alias by host address, not by guest address: alias 0x840001000 lies in chunk
// 0x840001000 >> 30 = 0x21, at 0x1000 from the chunk's start.
constexpr u64 kMirrorChunkBits = 30;
constexpr u64 kMirrorChunkSize = u64{1} << kMirrorChunkBits;
constexpr u64 kMirrorSummaryCalls = u64{1} << 20;

} // namespace

// With the switch off, the mirror's members keep the values they had. Without the extension the
// other settings are still read, but host_mirror_enabled stays false and the log line gives the
// reason.
void BufferCache::ReadHostMirrorSettings() {
    const CacheSwitches& sw = Switches();
    if (!sw.host_mirror) {
        return;
    }
    host_mirror_enabled = instance.IsExternalMemoryHostSupported();
    host_mirror_max = static_cast<u32>(sw.host_mirror_max);
    host_mirror_texel = sw.host_mirror_texel;
    if (const char* range = sw.host_mirror_range) {
        char* rest = nullptr;
        // Base 0 takes the number's form from its prefix, so "0x1000-0x2000" gives begin 0x1000
        // and end 0x2000. Without a '-' right after the first number, the end is left as it was.
        host_mirror_range_begin = std::strtoull(range, &rest, 0);
        if (rest != nullptr && *rest == '-') {
            host_mirror_range_end = std::strtoull(rest + 1, nullptr, 0);
        }
        LOG_INFO(Render_Vulkan, "ORVANE_HOST_MIRROR_RANGE: {:#x}-{:#x}", host_mirror_range_begin,
                 host_mirror_range_end);
    }
    LOG_INFO(Render_Vulkan, "ORVANE_HOST_MIRROR: {} (max binding {} bytes)",
             host_mirror_enabled ? "on" : "unavailable (VK_EXT_external_memory_host)",
             host_mirror_max);
}

// Turns a guest range into its host address in the alias, first from a small table of known
// regions, then by asking the runtime. The alias argument is written only when the result is true.
// The whole range must lie in one region.
bool BufferCache::MirrorBackingOffset(u64 address, u32 size, u64& alias) {
    const u64 generation = mirror_region_generation.load(std::memory_order_acquire);
    for (const MirrorRegion& region : mirror_regions) {
        // A region with an older stamp is passed over and stays in the table until its slot is
        // reused. For an address past region.end the subtraction wraps and the size test may pass;
        // the last test rejects that case.
        if (region.stamp == generation && region.start <= address && size <= region.end - address &&
            address < region.end) {
            alias = address - region.start + region.alias;
            return true;
        }
    }
    // Not known: the runtime's area holding the address, stamped with the
    // generation read before the lookup (an unmap meanwhile moves it on).
    u64 start = 0;
    u64 end = 0;
    bool backed = false;
    u64 start_alias = 0;
    u64 alias_begin = 0;
    u64 alias_end = 0;
    // The alias is looked up for the area's start rather than for the address, and the whole area
    // must fit in the alias, so the stored entry can answer for any later range inside it.
    if (!runtime_memory_region(address, &start, &end, &backed) || !backed || start > address ||
        end <= address || size > end - address ||
        !runtime_memory_backing_alias(start, &start_alias, &alias_begin, &alias_end) ||
        start_alias < alias_begin || end - start > alias_end - start_alias) {
        return false;
    }
    mirror_regions[mirror_region_next] = {start, end, start_alias, generation};
    // HostMirrorChunk clips its import to these bounds, so a lookup must have succeeded before it
    // is called.
    mirror_alias_begin = alias_begin;
    mirror_alias_end = alias_end;
    // Slots are replaced in turn, the oldest entry first, whether or not it is still valid.
    mirror_region_next = (mirror_region_next + 1) % mirror_regions.size();
    alias = address - start + start_alias;
    return true;
}

// Returns the chunk's buffer, importing it on first use, or null if it can't be imported. The
// index comes straight from a host address, so the table can be long and mostly empty: alias
// 0x7f0000000000 needs 130049 entries.
Buffer* BufferCache::HostMirrorChunk(u64 chunk) {
    if (mirror_chunks.size() <= chunk) {
        mirror_chunks.resize(chunk + 1);
    }
    MirrorChunk& entry = mirror_chunks[chunk];
    if (entry.buffer != nullptr) {
        return entry.buffer.get();
    }
    if (entry.import_attempted) {
        return nullptr;
    }
    // Set before the attempt, so every failing return below leaves it set and later calls get null
    // at once instead of repeating the import and its log line. Success clears it, as the buffer
    // itself then answers.
    entry.import_attempted = true;
    // The chunk imports the part of the alias it holds (every chunk, the one
    // below 1 GiB included), at the device's import alignment.
    const u64 chunk_address = chunk << kMirrorChunkBits;
    const u64 alias_begin = mirror_alias_begin;
    const u64 alias_end = mirror_alias_end;
    const u64 align =
        std::max<u64>(instance.GetPhysicalDevice()
                          .getProperties2<vk::PhysicalDeviceProperties2,
                                          vk::PhysicalDeviceExternalMemoryHostPropertiesEXT>()
                          .get<vk::PhysicalDeviceExternalMemoryHostPropertiesEXT>()
                          .minImportedHostPointerAlignment,
                      4096);
    // The start is rounded up and the end down, as pointer and size of an import must both be
    // multiples of the alignment. With 0x1000 and an alias of 0x40000800 to 0x50000900, chunk 1
    // imports 0x40001000 to 0x50000000.
    const u64 base = (std::max(chunk_address, alias_begin) + align - 1) & ~(align - 1);
    const u64 limit = std::min(chunk_address + kMirrorChunkSize, alias_end) & ~(align - 1);
    if (base >= limit) {
        LOG_ERROR(Render_Vulkan, "HostMirror: chunk {} holds no importable part of the alias",
                  chunk);
        return nullptr;
    }
    const u64 size = limit - base;
    const vk::Device device = instance.GetDevice();
    void* const pointer = reinterpret_cast<void*>(base);
    const auto properties = device.getMemoryHostPointerPropertiesEXT(
        vk::ExternalMemoryHandleTypeFlagBits::eHostAllocationEXT, pointer);
    if (properties.result != vk::Result::eSuccess || properties.value.memoryTypeBits == 0) {
        LOG_ERROR(Render_Vulkan, "HostMirror: chunk {} pointer properties failed ({}), bits={:#x}",
                  chunk, static_cast<s32>(properties.result), properties.value.memoryTypeBits);
        return nullptr;
    }
    const u32 bits = properties.value.memoryTypeBits;
    const vk::PhysicalDeviceMemoryProperties memory =
        instance.GetPhysicalDevice().getMemoryProperties();
    u32 type = ~0u;
    for (u32 i = 0; i < memory.memoryTypeCount; ++i) {
        // The first type that both accepts this pointer and is host-visible is taken; ~0u remains
        // if there is none.
        if ((bits >> i) & 1 &&
            (memory.memoryTypes[i].propertyFlags & vk::MemoryPropertyFlagBits::eHostVisible)) {
            type = i;
            break;
        }
    }
    if (type == ~0u) {
        LOG_ERROR(Render_Vulkan, "HostMirror: no host-visible type in {:#x}", bits);
        return nullptr;
    }
    const vk::ExternalMemoryBufferCreateInfo external{
        vk::ExternalMemoryHandleTypeFlagBits::eHostAllocationEXT};
    const vk::BufferCreateInfo info{{},
                                    size,
                                    vk::BufferUsageFlagBits::eTransferSrc |
                                        vk::BufferUsageFlagBits::eUniformBuffer |
                                        vk::BufferUsageFlagBits::eStorageBuffer,
                                    vk::SharingMode::eExclusive,
                                    0,
                                    nullptr,
                                    &external};
    // This handle is a plain one and must be destroyed by hand if the import fails, while
    // memory_handle frees its memory itself.
    auto [created, handle] = device.createBuffer(info);
    if (created != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "HostMirror: vkCreateBuffer failed ({})",
                  static_cast<s32>(created));
        return nullptr;
    }
    const vk::ImportMemoryHostPointerInfoEXT import{
        vk::ExternalMemoryHandleTypeFlagBits::eHostAllocationEXT, pointer};
    auto [allocated, memory_handle] = device.allocateMemoryUnique({size, type, &import});
    // Holds the first failure of allocation or binding, so one branch handles both.
    vk::Result bound = allocated;
    if (allocated == vk::Result::eSuccess) {
        bound = device.bindBufferMemory(handle, *memory_handle, 0);
    }
    if (bound != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "HostMirror: import of chunk {} failed ({})", chunk,
                  static_cast<s32>(bound));
        device.destroyBuffer(handle);
        return nullptr;
    }
    entry.buffer.reset();
    // The entry keeps the memory, which must live as long as the buffer bound to it.
    entry.memory = std::move(memory_handle);
    entry.buffer = std::make_unique<Buffer>(instance, scheduler, handle, 0, size);
    entry.base = base;
    entry.size = size;
    entry.import_attempted = false;
    LOG_INFO(Render_Vulkan, "HostMirror: imported backing chunk {} ({:#x}+{:#x}) as memory type {}",
             chunk, base, size, type);
    return entry.buffer.get();
}

// Returns the chunk's buffer and the range's offset in it, or null and 0 on a miss. The tests on
// size and address come first, then the image and modification lookups, and last the runtime
// lookup and a possible import.
std::pair<Buffer*, u32> BufferCache::TryHostMirror(u64 address, u32 size, bool texel) {
    HostMirrorCounters& stats = mirror_stats;
    ++stats.calls;
    // Runs after the call's own counter is raised, on hits and misses alike. The chunks figure is
    // the table's length, not the number of imports.
    const auto summary = [&] {
        if (stats.calls % kMirrorSummaryCalls != 0) {
            return;
        }
        LOG_INFO(Render_Vulkan,
                 "HostMirror: calls={} hits={} ({:.1f}%) clean={} gpu={} nobacking={} "
                 "straddle={} toobig={} (max {:#x}) outside={} image={} chunks={} "
                 "avg_hit_bytes={:.0f}",
                 stats.calls, stats.hits, 100.0 * stats.hits / stats.calls, stats.clean, stats.gpu,
                 stats.nobacking, stats.straddle, stats.toobig, stats.toobig_max, stats.outside,
                 stats.image, mirror_chunks.size(),
                 stats.hits != 0 ? static_cast<double>(stats.hit_bytes) / stats.hits : 0.0);
    };
    const auto miss = [&] {
        summary();
        return std::pair<Buffer*, u32>{nullptr, 0};
    };
    // The range is half-open and counts as configured only if begin is below end. For
    // 0x1000-0x2000, one byte at 0x1fff overlaps and one at 0x2000 does not.
    const bool configured = host_mirror_range_begin < host_mirror_range_end;
    const bool overlaps = configured && address < host_mirror_range_end &&
                          host_mirror_range_begin < address + u64{size};
    if (size > host_mirror_max) {
        ++stats.toobig;
        stats.toobig_max = std::max<u64>(stats.toobig_max, size);
        // The budget is shared with the texel message below, which may go on to a higher count, so
        // these lines can't use it all up.
        if (overlaps && stats.log_budget <= 11) {
            ++stats.log_budget;
            LOG_INFO(Render_Vulkan, "HostMirror: too big {:#x}+{:#x}", address, size);
        }
        return miss();
    }
    if (configured && !overlaps) {
        ++stats.outside;
        return miss();
    }
    // The address is tested before the subtraction, which would otherwise wrap. An empty range
    // must stop here, as the straddle test uses alias + size - 1.
    if (size == 0 || address >= kAddressLimit || size > kAddressLimit - address) {
        ++stats.nobacking;
        return miss();
    }
    if (texel && texel_images != nullptr && texel_images->FindTexelImage(address, size)) {
        ++stats.image;
        return miss();
    }
    // Without a configured range, only regions the CPU has modified are served. Inside a
    // configured range this test is skipped, so clean regions can be served too.
    if (!configured && !memory_tracker->IsRegionCpuModified(address, size)) {
        ++stats.clean;
        return miss();
    }
    if (memory_tracker->IsRegionGpuModified(address, size)) {
        ++stats.gpu;
        // Tried at GPU misses 1, 16385, 32769 and so on, and logged only if that miss is a texel
        // binding. The text names the first four ranges; the totals cover them all.
        if (texel && stats.gpu % 16384 == 1 && stats.log_budget <= 15) {
            ++stats.log_budget;
            u64 ranges = 0;
            u64 bytes = 0;
            std::string text;
            gpu_ranges.ForEachInRange(address, size, [&](u64 start, u64 end) {
                if (ranges < 4) {
                    text += fmt::format(" {:#x}+{:#x}", start, end - start);
                }
                ++ranges;
                bytes += end - start;
            });
            LOG_INFO(Render_Vulkan,
                     "HostMirror: texel {:#x}+{:#x} blocked by {} GPU ranges, {} KB:{}", address,
                     size, ranges, bytes / 1024, text);
        }
        return miss();
    }
    u64 alias = 0;
    if (!MirrorBackingOffset(address, size, alias)) {
        ++stats.nobacking;
        return miss();
    }
    // The first and last byte share a chunk only if they agree in bit 30 and above. Alias
    // 0x3fffff00 with size 0x200 ends at 0x400000ff, the XOR is 0x7fffffff, and it misses; with
    // size 0x100 the XOR is 0xff and it passes.
    if (((alias + size - 1) ^ alias) >= kMirrorChunkSize) {
        ++stats.straddle;
        return miss();
    }
    Buffer* const buffer = HostMirrorChunk(alias >> kMirrorChunkBits);
    if (buffer == nullptr) {
        return miss();
    }
    // Taken after HostMirrorChunk, which may resize the table.
    const MirrorChunk& chunk = mirror_chunks[alias >> kMirrorChunkBits];
    if (alias < chunk.base || alias + size > chunk.base + chunk.size) {
        // The part of the chunk beyond the imported alias.
        ++stats.nobacking;
        return miss();
    }
    ++stats.hits;
    stats.hit_bytes += size;
    summary();
    // The offset counts from the imported base, not from the chunk's start: base 0x40001000 and
    // alias 0x40003000 give 0x2000. It fits in 32 bits, as a chunk is at most 1 GiB.
    return {buffer, static_cast<u32>(alias - chunk.base)};
}

} // namespace VideoCore
