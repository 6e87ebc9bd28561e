/*
 * Collects the descriptors of one draw or dispatch: buffers, images and samplers go into arrays
 * held by the binder, and descriptor writes pointing into those arrays gather beside them.
 * BeginResources resets the lists, BindStageBuffers (or RepeatBuffers, from lookups kept by the
 * caller) and BindStageTextures then append stage after stage, and EndDraw clears the images' bind
 * flags. Both stage methods look up every resource first and write descriptors second, since a
 * lookup can change what an earlier one found and a dispatch's stream is chosen in between. The
 * first refusal stays in `skipped` and makes later stages return at once. Stencil planes written
 * through scratch images return to their depth images at the next BeginResources or just before
 * the scheduler flushes.
 */
#include "video_core/renderer_vulkan/binding/vk_rasterizer_binding.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/native_clock.h"
#include "common/switches.h"
#include "core/memory.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/diagnostics/mtb_census.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/buffer_cache/cache/buffer_cache.h"
#include "video_core/buffer_cache/cache/fault_manager.h"
#include "video_core/buffer_cache/tracking/memory_tracker.h"
#include "video_core/renderer_vulkan/diagnostics/vk_draw_cost.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/binding/vk_rasterizer_neo_id.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

using VideoCore::TextureCache;
using BindingType = TextureCache::BindingType;

// Registers read here (flat register-file offsets).
constexpr u32 kTaBcBaseAddr = 0xA020;
constexpr u32 kPaClUcp0X = 0xA16F; // 24 registers: planes 0-5, X Y Z W
// 24 registers of 4 bytes: six planes of four components each.
constexpr u32 kClipPlaneBytes = 96;
constexpr u32 kComputePgmRsrc2 = 0x13; // in the compute-program record
// 64 MiB. The tests against it are strict, so a view of exactly 64 MiB does not count as giant.
constexpr u64 kGiantView = 64ull << 20;
// One byte above 64 MiB, so `size >= kWindowBindSize` selects the same sizes as `size >
// kGiantView`.
constexpr u64 kWindowBindSize = 0x4000001;

// The environment switches of the binder, read together on the first Get(). A later change of the
// environment has no effect.
struct Switches {
    bool raw_write_invalidate;
    bool decode_cache;
    bool decode_verify;
    bool stencil_storage;
    bool buffer_sample;
    // ORVANE_NEO_IDBUF_FILL: the value two-sample R32_UINT images (ID
    // buffers) are cleared to before they are sampled; -1 for none.
    s64 neo_id_fill;
    // Program hashes whose image lookups are logged by BindStageTextures; an empty list turns the
    // tracing off.
    std::vector<u64> traced;
};

// The function-local static is initialised once, also when several threads arrive together, and
// every caller then shares the same constant object.
const Switches& Get() {
    static const Switches switches = [] {
        Switches s{};
        using namespace Common::Switch;
        s.raw_write_invalidate = Flag(Env("ORVANE_RAW_WRITE_INVALIDATE"));
        const char* decode = Env("ORVANE_DECODE_IMAGE_CACHE");
        // On by default: only a value starting with the character 0 turns the decode cache off, so
        // unset and "1" both leave it on.
        s.decode_cache = decode == nullptr || decode[0] != '0';
        s.decode_verify = Flag(Env("ORVANE_DECODE_IMAGE_VERIFY"));
        s.stencil_storage = Flag(Env("ORVANE_STENCIL_STORAGE"));
        const char* sample = Env("ORVANE_BUFFER_SAMPLE");
        // Off when unset. Text that does not begin with a number parses to 0 and also leaves it
        // off; a non-zero number turns it on.
        s.buffer_sample = sample != nullptr && std::strtoll(sample, nullptr, 10) != 0;
        s.neo_id_fill = ParseIdFill(Env("ORVANE_NEO_IDBUF_FILL"));
        const char* trace = Env("ORVANE_TRACE_SHADER");
        if (trace != nullptr) {
            s.traced = ParseTraceHashes(trace);
        }
        return s;
    }();
    return switches;
}

// Lines of ORVANE_TRACE_SHADER in the life of the process.
u32 g_trace_lines = 0;
// The limit is shared by all traced programs together, not granted to each of them.
constexpr u32 kMaxTraceLines = 48;

// Goes on counting after the logging has stopped: only the calls that see an old value below 16
// write a line.
std::atomic<u32> g_write_guard_reports{0};
// One flag per SkipKind, indexed by the enumerator's value, so a new kind must stand before Count
// to get a place.
std::array<std::atomic<bool>, static_cast<size_t>(SkipKind::Count)> g_skip_seen{};

} // namespace

// The layout the backing tracks for the first subresource of `range`.
vk::ImageLayout TrackedLayout(const VideoCore::Image& image,
                              const VideoCore::SubresourceRange& range) {
    const auto& backing = *image.backing;
    // An empty list means that the whole image shares the single state in `backing.state`.
    if (backing.subresource_states.empty()) {
        return backing.state.layout;
    }
    // Subresources are numbered level by level, all layers of a level side by side. With 6 layers,
    // level 2 and layer 1 give 2 * 6 + 1 = 13. A layer count of 0 is taken as 1, as otherwise
    // every level would fall on the same numbers.
    const u32 index = range.base_level * std::max(image.info.layers, 1u) + range.base_layer;
    // Runs are half open: a run with begin 12 and end 18 covers the subresources 12 to 17, so
    // index 13 finds it and index 18 belongs to the next one.
    for (const auto& run : backing.subresource_states) {
        if (index >= run.begin && index < run.end) {
            return run.state.layout;
        }
    }
    // A subresource that no run covers is answered with the state of the whole image.
    return backing.state.layout;
}

// The two bases come first and the two counts second; the values are positional, so swapping any
// of them would still compile and name other subresources.
VideoCore::SubresourceRange ViewRange(const VideoCore::ImageViewInfo& view) {
    return {view.base_level, view.base_layer, view.level_count, view.layer_count};
}

// The switch has no default label, so a compiler can warn about a new SkipKind without a text. The
// return at the end serves values outside the enumeration.
std::string_view SkipMessage(SkipKind kind) {
    switch (kind) {
    case SkipKind::None:
    case SkipKind::Count:
        return "";
    case SkipKind::TooManyBuffers:
        return "Draw skipped: its stages bind more than 40 buffers";
    case SkipKind::TooManyImages:
        return "Draw skipped: its stages bind more than 64 image and sampler descriptors";
    case SkipKind::TooManyDrawImages:
        return "Draw skipped: it uses more than 64 images";
    case SkipKind::StorageAndTarget:
        return "Draw skipped: an image is both written by a shader and a render target";
    case SkipKind::DepthViewLevels:
        return "Draw skipped: its depth target views more than one mip level";
    case SkipKind::UnusableTarget:
        return "Draw skipped: a colour or depth target has no image (a reserved format or tile "
               "mode, or no address)";
    }
    return "";
}

// Returns true only for the call that wrote the log line. None and anything from Count upwards are
// turned away first, because the kind indexes `g_skip_seen`.
bool NoteSkippedDraw(SkipKind kind) {
    if (kind == SkipKind::None || kind >= SkipKind::Count) {
        return false;
    }
    // The exchange sets the flag and reads its old value in one step, so among threads that skip
    // the same kind at once just one logs.
    if (g_skip_seen[static_cast<size_t>(kind)].exchange(true)) {
        return false;
    }
    LOG_WARNING(Render_Vulkan, "{} (further draws of this kind are skipped silently)",
                SkipMessage(kind));
    return true;
}

// Takes the table's size from the end of its furthest range: {first 0, count 3} and {first 3,
// count 5} give 8 bindings, numbered 0 to 7. Without ranges the size is 0 and CheckWritesAgainst
// leaves the writes alone.
u32 CheckWrites(std::span<const BindingRange> ranges, std::vector<vk::WriteDescriptorSet>& writes,
                bool dispatching) {
    u32 table = 0;
    for (const BindingRange& range : ranges) {
        table = std::max<u32>(table, u32{range.first} + range.count);
    }
    return CheckWritesAgainst(table, writes, dispatching);
}

// Removes the writes whose binding number lies at or past `table` and returns how many there were.
// With a table of 8 and writes to 2, 7 and 9, only 9 goes and the result is 1. Dispatches, empty
// lists and a table of 0 pass unchanged with the result 0.
u32 CheckWritesAgainst(u32 table, std::vector<vk::WriteDescriptorSet>& writes, bool dispatching) {
    if (dispatching || writes.empty() || table == 0) {
        return 0;
    }
    u32 outside = 0;
    u32 max_binding = 0;
    for (const vk::WriteDescriptorSet& write : writes) {
        // Only the first binding number of a write is compared; its descriptor count plays no part
        // here.
        outside += write.dstBinding >= table ? 1 : 0;
        max_binding = std::max(max_binding, write.dstBinding);
    }
    if (outside == 0) {
        return 0;
    }
    // At most 16 reports in the life of the process. The line is written before the erase, so its
    // number of writes still includes the dropped ones.
    if (g_write_guard_reports.fetch_add(1, std::memory_order_relaxed) < 16) {
        LOG_CRITICAL(Render_Vulkan,
                     "Graphics push with {} writes outside the {}-binding table (writes {}, max "
                     "binding {}): those writes are dropped",
                     outside, table, writes.size(), max_binding);
    }
    // The remaining writes keep their order, and their pointers to descriptor infos are untouched
    // because only the write records move.
    std::erase_if(
        writes, [table](const vk::WriteDescriptorSet& write) { return write.dstBinding >= table; });
    return outside;
}

// A sampled two-sample R32_UINT image. A storage use is never one, so BindView neither clears nor
// derives an image that the shader binds for storage.
bool IsNeoIdBuffer(const VideoCore::ImageInfo& info, bool storage) {
    return !storage && info.pixel_format == vk::Format::eR32Uint && info.num_samples == 2;
}

// Base 0 lets the text choose its notation: "16" and "0x10" both give 16, while "010" is octal and
// gives 8. Text after the number is ignored. Null, or text with no number at its start, gives -1,
// which callers read as no fill.
s64 ParseIdFill(const char* text) {
    if (text == nullptr) {
        return -1;
    }
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 0);
    return end == text ? -1 : value;
}

// Reads hexadecimal hashes separated by commas, with or without a 0x prefix: "0x1F,2a" gives 0x1F
// and 0x2A. The first entry that does not parse ends the list and the hashes before it are kept.
std::vector<u64> ParseTraceHashes(std::string_view text) {
    std::vector<u64> hashes;
    size_t at = 0;
    while (at < text.size()) {
        // std::from_chars accepts no 0x prefix in base 16: it would read the 0 and stop at the x,
        // so the prefix is stepped over by hand.
        if (text.substr(at, 2) == "0x" || text.substr(at, 2) == "0X") {
            at += 2;
        }
        u64 value = 0;
        const auto [end, error] =
            std::from_chars(text.data() + at, text.data() + text.size(), value, 16);
        // Reached by an entry without hexadecimal digits and by one too large for 64 bits. Blanks
        // are not skipped, so "12, 34" gives only 0x12.
        if (error != std::errc{}) {
            break;
        }
        hashes.push_back(value);
        at = static_cast<size_t>(end - text.data());
        // Only a comma directly behind the digits leads on to another hash.
        if (at >= text.size() || text[at] != ',') {
            break;
        }
        ++at;
    }
    return hashes;
}

// --- decode cache ----------------------------------------------------------

DecodeCache::VerifyCounters& DecodeCache::Counters() {
    // One set for the process, shared by all decode caches and touched only by lookups that
    // verify.
    static VerifyCounters counters;
    return counters;
}

TextureCache::ImageDesc DecodeCache::Build(const AmdGpu::Image& sharp,
                                           const Shader::ImageResource& resource) {
    // The uncached decoding, used by Lookup on a miss and by BindStageTextures when the cache is
    // off. Lookup recognises a resource by its T# words and its depth, array and written bits
    // alone, so any further resource field that changed this result would have to join that key.
    TextureCache::ImageDesc desc;
    desc.info = VideoCore::ImageInfo{sharp, resource};
    desc.view_info = VideoCore::ImageViewInfo{sharp, resource};
    desc.type = resource.is_written ? BindingType::Storage : BindingType::Texture;
    return desc;
}

const TextureCache::ImageDesc& DecodeCache::Lookup(u32 stage, u32 index, const AmdGpu::Image& sharp,
                                                   const Shader::ImageResource& resource,
                                                   bool verify) {
    // Direct mapped: a stage past the last one shares the last row, and slots kSlots apart share
    // an entry. Sharing costs only misses, since the T# and key are compared below. The returned
    // reference holds its contents only until another lookup replaces the entry, so callers copy
    // the description before changing it.
    Entry& entry = entries[std::min(stage, kStages - 1)][index % kSlots];
    // Three resource bits in one byte: a written array image, not depth, gives 2 | 4 = 6.
    const u8 key = static_cast<u8>((resource.is_depth ? 1 : 0) | (resource.is_array ? 2 : 0) |
                                   (resource.is_written ? 4 : 0));
    // `valid` is tested first because a never-filled entry could otherwise match a T# and key that
    // equal its initial contents.
    last_hit = entry.valid != 0 && entry.key == key && entry.tsharp == sharp.dw;
    if (!last_hit) {
        entry.tsharp = sharp.dw;
        entry.key = key;
        entry.desc = Build(sharp, resource);
        entry.valid = 1;
    }
    // Compares the entry with a fresh decoding after the refill above, so a hit checks the kept
    // description and a miss checks that two decodings of the same input agree.
    if (verify) {
        const TextureCache::ImageDesc fresh = Build(sharp, resource);
        ASSERT_MSG(fresh.type == entry.desc.type && fresh.view_info == entry.desc.view_info &&
                       fresh.info == entry.desc.info,
                   "Decoded image description differs from a fresh one at stage {} slot {}", stage,
                   index);
        VerifyCounters& counters = Counters();
        counters.hits += last_hit ? 1 : 0;
        // The counters restart after each report, so a percentage covers one period of
        // kVerifyPeriod calls and not the whole run.
        if (++counters.calls == kVerifyPeriod) {
            LOG_INFO(Render_Vulkan, "DecodeImageVerify: calls={} hits={} ({:.1f}%)", counters.calls,
                     counters.hits,
                     100.0 * static_cast<double>(counters.hits) /
                         static_cast<double>(counters.calls));
            counters = {};
        }
    }
    return entry.desc;
}

TextureLookupShape& ThreadLookupShape() {
    // Each thread counts for itself, which needs no locking; the totals logged by
    // BindStageTextures are therefore those of one thread.
    static thread_local TextureLookupShape shape;
    return shape;
}

// --- binder ------------------------------------------------------------------

ResourceBinder::ResourceBinder(const Services& services_, u32 storage_alignment)
    : services{services_}, alignment{storage_alignment} {
    // A constructor argument of 0 asks for the device's own storage-buffer offset alignment.
    if (alignment == 0 && services.instance != nullptr) {
        alignment =
            static_cast<u32>(services.instance->GetLimits().minStorageBufferOffsetAlignment);
    }
    // The second pass divides by the alignment, so it must not stay 0 when there is no device to
    // ask.
    alignment = std::max(alignment, 1u);
    if (services.instance != nullptr) {
        storage_range_limit = services.instance->GetLimits().maxStorageBufferRange;
    }
    // Room for every buffer and image descriptor a draw may have. A write covers at least one
    // descriptor, so the list does not need to grow while a draw stays within those limits.
    descriptor_writes.reserve(kMaxDrawBuffers + kMaxDrawImageDescriptors);
    lookup_census = Get().buffer_sample;
}

ResourceBinder::~ResourceBinder() {
    // The hook captures `this`, so it must leave the scheduler before the binder is gone. A binder
    // that never queued a writeback installed none and leaves the scheduler's hook as it is.
    if (flush_hook_installed) {
        services.scheduler->SetBeforeFlush({});
    }
}

void ResourceBinder::BeginResources(bool dispatch) {
    // Must come before any lookup of the new draw: storage writes of earlier draws may still sit
    // in stencil scratch images, and a depth image sampled now has to show them.
    FlushStencilWritebacks();
    // Resetting the counts is enough for the descriptor arrays; their old contents stay until they
    // are overwritten.
    buffer_descriptor_count = 0;
    image_descriptor_count = 0;
    draw_image_count = 0;
    descriptor_writes.clear();
    buffer_barriers.clear();
    // -1 says that no clip-plane buffer is bound; otherwise BindSpecial stores its position in
    // `buffer_descriptors`.
    clip_plane_descriptor = -1;
    giant_view_bound = false;
    heap_window_binds.clear();
    dispatching = dispatch;
    // A refusal lasts for one draw: from here on the stage methods bind again.
    skipped = SkipKind::None;
    // With the descriptor heaps every image and sampler takes its slot while
    // it is bound, inside the room the draw's begin makes.
    native = Vulkan::NativeBindings::Get();
    if (native != nullptr) {
        native->BeginDraw();
    }
    tex_memo_draw_misses = 0;
}

// The smaller reset for buffers alone. Unlike BeginResources it leaves the draw's image list,
// `skipped`, the native bindings and pending stencil writebacks untouched. `keep_barriers` carries
// over the barriers already collected, which would otherwise be dropped.
void ResourceBinder::BeginDirectBuffers(bool keep_barriers) {
    buffer_descriptor_count = 0;
    image_descriptor_count = 0;
    descriptor_writes.clear();
    if (!keep_barriers) {
        buffer_barriers.clear();
    }
    clip_plane_descriptor = -1;
    dispatching = false;
}

// Binds one buffer that does not come from a guest V# at a binding number chosen by the caller.
// False means that the draw's buffer list is full, and nothing was appended.
bool ResourceBinder::AppendDirectSpecial(const Shader::Info& info,
                                         const Shader::BufferResource& resource, u32 binding) {
    if (buffer_descriptor_count >= kMaxDrawBuffers) {
        return false;
    }
    // BindSpecial appends exactly one descriptor whether or not it found a buffer, so the last
    // entry belongs to this resource. Its result can be ignored: a missing buffer is written as a
    // null descriptor.
    BindSpecial(info, resource);
    AppendWrite(binding, 1, vk::DescriptorType::eStorageBuffer,
                &buffer_descriptors[buffer_descriptor_count - 1], nullptr);
    return true;
}

void ResourceBinder::Refuse(SkipKind kind) {
    // The first reason is the one callers see. A later refusal of the same draw is still passed to
    // NoteSkippedDraw, so its kind gets its one log line.
    if (skipped == SkipKind::None) {
        skipped = kind;
    }
    NoteSkippedDraw(kind);
}

// Does not check for room: the callers compare the count with kMaxDrawBuffers before they append.
// VK_WHOLE_SIZE is the largest 64-bit value and is tested first, as it would otherwise look like a
// range above the device's limit and be cut.
void ResourceBinder::AppendBufferDescriptor(vk::Buffer buffer, u64 offset, u64 range) {
    // A range within the device's limit (nearly every one) is kept without
    // the call that cuts and counts the others.
    const u64 kept = range == VK_WHOLE_SIZE || range <= storage_range_limit
                         ? range
                         : ClampDescriptorRange(range, storage_range_limit);
    buffer_descriptors[buffer_descriptor_count++] = vk::DescriptorBufferInfo{buffer, offset, kept};
}

// Places `size` bytes in the stream ring at the binder's alignment and returns where they lie. A
// null `source` asks for zeros. When the ring has no room to map, the result has no buffer and
// BindSpecial turns it into a null descriptor.
ResourceBinder::Special ResourceBinder::StreamUpload(const void* source, u32 size,
                                                     bool from_guest) {
    AmdGpu::MtbCensus::NoteEvent(AmdGpu::MtbCensus::StreamAlloc);
    VideoCore::StreamBuffer& ring = services.buffers->StreamRing();
    const auto [pointer, offset] = ring.Map(size, alignment, true);
    if (pointer == nullptr) {
        return {};
    }
    if (source == nullptr) {
        // Zeros are written explicitly because the mapped bytes may be whatever an earlier use of
        // the ring left there.
        std::memset(pointer, 0, size);
    } else if (from_guest && runtime_memory_is_mapped(reinterpret_cast<u64>(source), 1)) {
        Core::Memory()->CopySparseMemory(reinterpret_cast<u64>(source), pointer, size);
    } else {
        std::memcpy(pointer, source, size);
    }
    // Commit follows the copy, so the bytes are in place before the ring counts the mapping as
    // done.
    ring.Commit();
    return {ring.Handle(), offset, size};
}

// Handles every binding without a cache buffer, and appends exactly one descriptor in each case,
// which the callers rely on when they take the last entry. Guest buffers that were null, unmapped
// or empty land in the default case and get a null descriptor. Returns whether a real buffer was
// bound.
bool ResourceBinder::BindSpecial(const Shader::Info& info, const Shader::BufferResource& resource) {
    using Shader::BufferType;
    Special special{};
    VideoCore::BufferCache* cache = services.buffers;
    switch (resource.buffer_type) {
    case BufferType::SrtFlatbuf: {
        // The flattened user data counts 4-byte words: 20 words make an 80-byte upload. An empty
        // one uploads nothing and is bound as null.
        const u32 size = static_cast<u32>(info.flattened_ud_buf.size()) * 4;
        if (cache != nullptr && size != 0) {
            special = StreamUpload(info.flattened_ud_buf.data(), size, false);
        }
        break;
    }
    case BufferType::BdaPagetable:
        if (cache != nullptr) {
            VideoCore::Buffer& table = cache->PageTableBuffer();
            special = {table.Handle(), 0, table.SizeBytes()};
        }
        break;
    case BufferType::FaultBuffer:
        if (cache != nullptr) {
            VideoCore::Buffer& faults = cache->Faults().Bitmap();
            special = {faults.Handle(), 0, faults.SizeBytes()};
        }
        break;
    case BufferType::GdsBuffer:
        if (cache != nullptr) {
            VideoCore::Buffer& gds = cache->GdsBuffer();
            // Only a binding on the main stream stamps the ticks. It counts as both a read and a
            // write whatever the shader does, so `read_tick` is the last main-stream use, which
            // ChooseAscStream asks for before it moves a dispatch to the async stream.
            if (services.scheduler != nullptr && VideoCore::g_record_stream == 0) {
                const u64 tick = services.scheduler->CurrentTick();
                VideoCore::StampUse(gds.read_tick, gds.prev_read_tick, tick);
                VideoCore::StampUse(gds.write_tick, gds.prev_write_tick, tick);
                gds.NoteAscDependency(gds.CpuAddr(), gds.SizeBytes(), 1);
            }
            special = {gds.Handle(), 0, gds.SizeBytes()};
        }
        break;
    case BufferType::SsboShmem:
        if (cache != nullptr && services.compute != nullptr) {
            const AmdGpu::ComputeProgram& cs = *services.compute;
            // Nine bits of the register give the shared memory in units of 512 bytes, and the
            // product of the three dimensions multiplies it. A field of 2 with dimensions 4, 2 and
            // 1 gives 1024 * 8 = 8192 bytes. A product of 0 leaves the binding null.
            const u32 lds = (cs.regs[kComputePgmRsrc2] >> 15) & 0x1FF;
            const u32 size = cs.DimX() * cs.DimY() * cs.DimZ() * (lds * 512);
            if (size != 0) {
                special = StreamUpload(nullptr, size, false);
            }
        }
        break;
    case BufferType::ClipPlanes:
        if (cache != nullptr && services.regs != nullptr &&
            ((*services.regs)[AmdGpu::Reg::PaClClipCntl] & 0x3F) != 0) {
            std::array<u32, kClipPlaneBytes / 4> planes{};
            for (u32 i = 0; i < planes.size(); ++i) {
                // All six planes are copied even if just one is enabled, so each plane keeps its
                // fixed place in the buffer.
                planes[i] = (*services.regs)[kPaClUcp0X + i];
            }
            special = StreamUpload(planes.data(), kClipPlaneBytes, false);
            if (special.buffer) {
                // Taken before the append at the end of this method, so the count is still the
                // index that this descriptor is about to receive.
                clip_plane_descriptor = static_cast<s32>(buffer_descriptor_count);
            }
        }
        break;
    default:
        break;
    }
    // A range of 0 is no valid descriptor: such a binding is null.
    if (!special.buffer || special.size == 0) {
        // Vulkan requires a null buffer descriptor to carry offset 0 and VK_WHOLE_SIZE.
        AppendBufferDescriptor(VK_NULL_HANDLE, 0, VK_WHOLE_SIZE);
        return false;
    }
    AppendBufferDescriptor(special.buffer, special.offset, special.size);
    return true;
}

// Asks the buffer cache once and keeps the answer for the binder's life: `lean_read` is negative
// until asked, then 0 or 1. Without a buffer cache the answer is 0.
bool ResourceBinder::LeanRead() {
    if (lean_read < 0) [[unlikely]] {
        lean_read = services.buffers != nullptr && services.buffers->LeanReadOk() ? 1 : 0;
    }
    return lean_read != 0;
}

namespace {

// The four words of two V#s are the same (inline: a library compare costs
// more than the compare).
[[gnu::always_inline]] inline bool SameWords(const u32* a, const std::array<u32, 4>& b) {
    // Each XOR is 0 only for equal words, and the OR is 0 only if all four are, so a single test
    // decides.
    return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) == 0;
}

// True when the V# words `resource` reads from the stage's flattened user
// data are those of `kept` (a V# GetSharp answered), so that GetSharp answers
// `kept` again: a V# read there is its four words, or the null buffer for
// words that are no buffer (a valid `kept` is those words; the null one is
// no buffer and answers itself). False for a V# read elsewhere.
[[gnu::always_inline]] inline bool SharpWordsAre(const Shader::Info& info,
                                                 const Shader::BufferResource& resource,
                                                 const AmdGpu::Buffer& kept) {
    // A V# with this word set is given inline by the resource and does not come from the flattened
    // user data, so those words say nothing about it.
    if (resource.inline_cbuf[2] != 0) {
        return false;
    }
    // The sum is formed as size_t so that a large index cannot wrap around. With 16 words, index
    // 12 still reads words 12 to 15, while index 14 would need 18 words and stands for the null
    // buffer.
    if (static_cast<size_t>(resource.sharp_idx) + 4 > info.flattened_ud_buf.size()) {
        // No words there: the null buffer.
        static const AmdGpu::Buffer null_sharp = AmdGpu::Buffer::Null();
        return SameWords(null_sharp.dw.data(), kept.dw);
    }
    return SameWords(info.flattened_ud_buf.data() + resource.sharp_idx, kept.dw);
}

} // namespace

// Binds all buffers of one stage in two passes: the first resolves each V# to a guest range and a
// cache buffer, the second obtains the buffers and appends descriptors, offsets and barriers.
// `bindings` carries the binding and offset numbers on from stage to stage. False means that
// nothing was appended, because the draw was already refused or this stage does not fit.
bool ResourceBinder::BindStageBuffers(const Shader::Info& info, Shader::Backend::Bindings& bindings,
                                      PushData& push_data) {
    if (skipped != SkipKind::None) {
        return false;
    }
    // Both limits span all stages of the draw: the descriptor list and the offset slots in the
    // push data. They are checked before anything is written, so a refusal leaves the lists and
    // `bindings` as they were.
    const size_t count = info.buffers.size();
    if (buffer_descriptor_count + count > kMaxDrawBuffers ||
        bindings.buffer_index + count > Shader::kMaxBufferOffsets) {
        Refuse(SkipKind::TooManyBuffers);
        return false;
    }

    // First pass: the guest range of every guest buffer, looked up.
    const bool cost = Core::Switches::draw_cost;
    const u64 call_start = cost ? Common::FencedRDTSC() : 0;
    buffer_binding_count = 0;
    // The lean read path (ORVANE_LEAN_BIND): read-only, non-texel buffers
    // through the read-bind memo and the back-clean tracker.
    const bool lean = LeanRead();
    // Must be read before the first lookup, since the stream choice compares it with the
    // generation afterwards to notice that the lookups changed the cache's buffers.
    const u64 generation_at_start =
        dispatching && services.buffers != nullptr ? services.buffers->Generation() : 0;
    // A draw takes the lookups of its stage's last draw again where they
    // hold (the census that notes each lookup and the cost census that
    // times them look up in full).
    KeptLookups* const keep =
        lookup_repeat && !dispatching && !cost && !Core::Switches::static_key_census &&
                services.buffers != nullptr && services.mapping_epoch != nullptr
            ? &kept_lookups[std::min(static_cast<u32>(info.l_stage), kLookupStages - 1)]
            : nullptr;
    // Generation and mapping epoch are read ahead of the lookups. A change during the pass then
    // shows as a mismatch, and lookups made under the old state are not taken for current ones.
    const u64 generation = keep != nullptr ? services.buffers->Generation() : 0;
    const u64 mapping =
        keep != nullptr ? services.mapping_epoch->load(std::memory_order_acquire) : 0;
    // The number of leading bindings that may be taken again, 0 if either counter has moved. With
    // 5 kept and 7 bound now, indices 0 to 4 are compared and indices 5 and 6 are looked up.
    const u32 reusable =
        keep != nullptr && keep->generation == generation && keep->mapping == mapping ? keep->count
                                                                                      : 0;
    u32 reused = 0;
    for (const Shader::BufferResource& resource : info.buffers) {
        const u32 index = buffer_binding_count++;
        BufferBinding& binding = buffer_bindings[index];
        // The buffer type has to match as well as the V#, because only guest buffers are looked
        // up: the same words under another type lead to a different result.
        const BufferBinding* const kept =
            index < reusable && keep->types[index] == resource.buffer_type ? &keep->lookups[index]
                                                                           : nullptr;
        // The V# is read in full unless its words show it is the kept one.
        const bool same_words = kept != nullptr && SharpWordsAre(info, resource, kept->vsharp);
        const AmdGpu::Buffer sharp = same_words ? kept->vsharp : resource.GetSharp(info);
        // Two ways to the same answer: the cheap word compare succeeded, or it could not tell and
        // the V# read in full turned out equal to the kept one.
        if (same_words || (kept != nullptr && SameWords(kept->vsharp.dw.data(), sharp.dw))) {
            binding = *kept;
            ++reused;
            // BeginResources cleared `giant_view_bound`, so a repeated lookup has to raise it
            // again like a fresh one.
            if (binding.buffer_id && resource.is_formatted && binding.size > kGiantView) {
                giant_view_bound = true;
                if (Core::Switches::native_timing) {
                    NoteGiantView(info, resource, binding);
                }
            }
            continue;
        }
        // Starts as a null binding with size 0 and no buffer. Every `continue` below leaves it so,
        // and the second pass then sends it to BindSpecial.
        binding = {0, sharp, Common::SlotId{}};
        const u64 base = sharp.BaseAddress();
        const u32 size = Shader::BufferBindingSize(sharp);
        if (resource.buffer_type != Shader::BufferType::Guest || base == 0 || size == 0 ||
            base == AmdGpu::Buffer::kNullBaseAddress || services.buffers == nullptr) {
            continue;
        }
        // The range is cut to its mapped, backed prefix; nothing of it
        // backed leaves the binding null.
        const u64 clamped = runtime_memory_clamp(base, size);
        if (clamped == 0) {
            continue;
        }
        binding.size = clamped;
        // The narrowing loses nothing: the clamp only shortens a range whose size was 32 bits wide
        // to begin with.
        binding.buffer_id =
            lean ? services.buffers->FindBufferHinted(base, static_cast<u32>(clamped))
                 : services.buffers->FindBuffer(base, static_cast<u32>(clamped));
        if (resource.is_formatted && clamped > kGiantView) {
            giant_view_bound = true;
            if (Core::Switches::native_timing) {
                NoteGiantView(info, resource, binding);
            }
        }
        // Buffers inside the heap window are noted by slot index for the static-key census; it has
        // no influence on the binding.
        if (Core::Switches::static_key_census && !dispatching && binding.buffer_id &&
            BindStats::InHeapWindow(base)) {
            BindStats::StaticKeyHeapBuffers().insert(binding.buffer_id.index);
        }
    }
    lookup_repeats += reused;
    // If every binding was repeated, the kept lookups already describe this stage and are left
    // alone. Otherwise the whole set is written again, including the entries that were reused.
    if (keep != nullptr && reused != count) {
        // Lookups made while the buffer cache changed its buffers are not
        // kept.
        const bool holds = services.buffers->Generation() == generation;
        // When the generation moved during the pass the count becomes 0, so the next draw looks
        // everything up, even though the key stored here is the one from before the lookups.
        keep->generation = generation;
        keep->mapping = mapping;
        keep->count = holds ? static_cast<u32>(count) : 0;
        for (u32 i = 0; holds && i < count; ++i) {
            keep->types[i] = info.buffers[i].buffer_type;
            keep->lookups[i] = buffer_bindings[i];
        }
    }
    u64 find_share = 0;
    if (cost) {
        const u64 find = Common::FencedRDTSC() - call_start;
        BindStats::ThreadDrawCost().find_cycles += find;
        // The lookups are timed as one block, so each binding is charged the mean: 900 cycles over
        // 3 buffers make 300 each. A stage without buffers must not divide.
        find_share = count != 0 ? find / count : 0;
    }

    if (dispatching) {
        // Has to stand between the passes: it needs the ranges and buffers found above, and it
        // settles the stream before the second pass obtains buffers and collects barriers.
        ChooseAscStream(info, generation_at_start);
    }
    BindBufferDescriptors(info, bindings, push_data, lean, find_share);
    return true;
}

// Binds a stage from lookups that the caller kept, skipping the first pass. The ranges and buffer
// ids are taken on trust, so the caller must know that neither the V#s nor the cache's buffers
// have changed. False refuses nothing: `skipped` stays as it was, and so do the lists.
bool ResourceBinder::RepeatBuffers(const Shader::Info& info, std::span<const BufferBinding> kept,
                                   Shader::Backend::Bindings& bindings, PushData& push_data) {
    const size_t count = info.buffers.size();
    if (skipped != SkipKind::None || kept.size() != count ||
        buffer_descriptor_count + count > kMaxDrawBuffers ||
        bindings.buffer_index + count > Shader::kMaxBufferOffsets) {
        return false;
    }
    const bool lean = LeanRead();
    const u64 generation_at_start =
        dispatching && services.buffers != nullptr ? services.buffers->Generation() : 0;
    // Copied into the binder's own array because the stream choice, the second pass and
    // NoteAscAccesses all read the bindings from there.
    std::copy(kept.begin(), kept.end(), buffer_bindings.begin());
    buffer_binding_count = static_cast<u32>(count);
    for (u32 i = 0; i < buffer_binding_count; ++i) {
        const Shader::BufferResource& resource = info.buffers[i];
        if (buffer_bindings[i].buffer_id && resource.is_formatted &&
            buffer_bindings[i].size > kGiantView) {
            giant_view_bound = true;
            if (Core::Switches::native_timing) {
                NoteGiantView(info, resource, buffer_bindings[i]);
            }
        }
    }
    if (dispatching) {
        ChooseAscStream(info, generation_at_start);
    }
    BindBufferDescriptors(info, bindings, push_data, lean, 0);
    return true;
}

// A view of the binder's own array: the next stage that binds overwrites it, so lookups meant for
// RepeatBuffers later must be copied out.
std::span<const BufferBinding> ResourceBinder::BufferLookups() const {
    return {buffer_bindings.data(), buffer_binding_count};
}

void ResourceBinder::BindBufferDescriptors(const Shader::Info& info,
                                           Shader::Backend::Bindings& bindings, PushData& push_data,
                                           bool lean, u64 find_share) {
    // The switches and probes that measure, time or note bindings, read
    // once: without any of them the pass is the one that reads none.
    const bool watched = Core::Switches::draw_cost || Core::Switches::bind_region_census ||
                         Core::Switches::draw_repeat == 2 || Core::Switches::native_timing ||
                         Core::Switches::draw_repeat_heap || bind_probe.probe_active ||
                         bind_probe.probe_cycles_on;
    if (watched) {
        BindBufferDescriptorsAs<true>(info, bindings, push_data, lean, find_share);
    } else {
        BindBufferDescriptorsAs<false>(info, bindings, push_data, lean, find_share);
    }
}

// With Watched false, `cost`, `measured`, `probe_timed` and `window` are constant false, so the
// measuring branches drop out of the loop. A new switch read in here also has to join the
// `watched` test in BindBufferDescriptors, or it goes unseen when no other one is set.
template <bool Watched>
void ResourceBinder::BindBufferDescriptorsAs(const Shader::Info& info,
                                             Shader::Backend::Bindings& bindings,
                                             PushData& push_data, bool lean, u64 find_share) {
    // Second pass: descriptors, offsets, barriers and writes. A binding is
    // measured only for the switches and probes that read its measure.
    const bool cost = Watched && Core::Switches::draw_cost;
    // Native timing is part of this condition because the window note below takes the upload count
    // from `measure`.
    const bool measured = Watched && (cost || Core::Switches::bind_region_census ||
                                      Core::Switches::draw_repeat == 2 ||
                                      Core::Switches::native_timing || bind_probe.probe_active);
    for (u32 i = 0; i < buffer_binding_count; ++i) {
        const Shader::BufferResource& resource = info.buffers[i];
        const BufferBinding& binding = buffer_bindings[i];
        const Measure measure = measured ? BeginMeasure(binding) : Measure{};
        const bool probe_timed =
            Watched && bind_probe.probe_cycles_on &&
            (resource.buffer_type != Shader::BufferType::Guest || resource.is_written);
        const u64 probe_start = probe_timed ? Common::FencedRDTSC() : 0;
        VideoCore::Buffer* bound = nullptr;
        // No cache buffer: a special resource or a null guest buffer. It still gets a descriptor,
        // a binding number and an offset slot.
        if (!binding.buffer_id) {
            BindSpecial(info, resource);
        } else {
            const u64 base = binding.vsharp.BaseAddress();
            const u32 size = static_cast<u32>(binding.size);
            const bool window = Watched && Core::Switches::native_timing && resource.is_formatted &&
                                binding.size >= kWindowBindSize;
            const u64 window_recorded = window ? services.scheduler->RecordedCount() : 0;
            // The buffer cache times its synchronisation into these (read
            // only with the draw cost census).
            u64 unused_walk = 0;
            u64 unused_rest = 0;
            u64& walk = cost ? *VideoCore::DiagSyncWalkCycles() : unused_walk;
            u64& sync_rest = cost ? *VideoCore::DiagSyncRestCycles() : unused_rest;
            if (cost) {
                // Cleared for each binding, so that after the obtain the two counters hold the
                // share of this buffer alone.
                walk = 0;
                sync_rest = 0;
            }
            const u64 t0 = cost || window ? Common::FencedRDTSC() : 0;
            std::pair<VideoCore::Buffer*, u32> obtained{nullptr, 0};
            // The lean path takes only raw, read-only buffers and may decline with a null buffer.
            // The full ObtainBuffer then runs, as it does at once for written and formatted ones.
            if (lean && !resource.is_written && !resource.is_formatted) {
                obtained = services.buffers->ObtainReadLean(base, size, binding.buffer_id);
            }
            if (obtained.first == nullptr) {
                obtained = services.buffers->ObtainBuffer(base, size, resource.is_written,
                                                          resource.is_formatted, binding.buffer_id,
                                                          Common::BufferSampleCaller::Storage);
            }
            const auto [buffer, offset] = obtained;
            bound = buffer;
            const u64 t1 = cost || window ? Common::FencedRDTSC() : 0;
            if (Watched && bind_probe.probe_active) {
                // The upload total is compared before and after the obtain: any growth means that
                // this binding made the cache upload guest data.
                bind_probe.probe_uploaded[i] =
                    services.buffers->UploadBytesTotal() != measure.uploaded ? 1 : 0;
            }
            if (window) {
                const auto line = BindStats::Window().Note(
                    t1 - t0, services.buffers->UploadBytesTotal() - measure.uploaded,
                    services.scheduler->RecordedCount() != window_recorded);
                if (line && Common::Log::ShouldLog(Common::Log::Level::Info)) {
                    LOG_INFO(Render_Vulkan, "{}", *line);
                }
            }
            // A storage-buffer offset must be a multiple of the device's alignment. The descriptor
            // therefore starts at the multiple below, and the remainder goes into the push data
            // for the shader to add. With alignment 64 and offset 200, `adjust` is 8 and the
            // descriptor starts at 192.
            const u32 adjust = offset % alignment;
            Shader::AddOffset(
                std::span<u8, Shader::kPushDataBytes>{reinterpret_cast<u8*>(&push_data),
                                                      Shader::kPushDataBytes},
                bindings.buffer_index, adjust);
            // The range grows by the same remainder so that it still ends at the last byte of the
            // buffer: 100 bytes with an adjust of 8 need a range of 108.
            AppendBufferDescriptor(buffer->Handle(), offset - adjust, u64{size} + adjust);
            const u64 access = resource.is_written ? u64{VK_ACCESS_2_SHADER_WRITE_BIT}
                                                   : u64{VK_ACCESS_2_SHADER_READ_BIT};
            // The chain number travels as an opaque pointer value and points to nothing. Draws
            // pass null and dispatch number 0, since chains exist only between dispatches.
            const void* scope =
                dispatching ? reinterpret_cast<const void*>(static_cast<uintptr_t>(dispatch_chain))
                            : nullptr;
            if (const auto barrier =
                    buffer->GetBarrier(access, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, scope,
                                       dispatching ? dispatch_number : 0)) {
                buffer_barriers.push_back(*barrier);
            }
            // An image over the written range would go on showing its old contents, so the texture
            // cache is told. Formatted writes always do this; raw ones only with
            // ORVANE_RAW_WRITE_INVALIDATE.
            if (resource.is_written && services.textures != nullptr) {
                if (TextureCache::BufferImageAliasDiag()) {
                    services.textures->DiagBufferWriteOverImages(base, size, resource.is_formatted);
                }
                if (resource.is_formatted || Get().raw_write_invalidate) {
                    services.textures->InvalidateMemoryFromGPU(base, size);
                }
            }
            if (cost) {
                BindStats::DrawCost::Class& sums =
                    BindStats::ThreadDrawCost().classes[resource.is_written ? 1 : 0];
                sums.find_share += find_share;
                sums.walk += walk;
                sums.sync_rest += sync_rest;
                // What remains of the obtain once the cache's own timings are taken out: 900
                // cycles with 300 for the walk and 200 for the rest leave 400. If the two parts
                // exceed the whole, 0 is added, as the unsigned difference would wrap.
                const u64 obtain = t1 - t0;
                const u64 known = walk + sync_rest;
                sums.obtain_other += obtain > known ? obtain - known : 0;
                sums.barrier_written += Common::FencedRDTSC() - t1;
                ++sums.count;
                if (Core::Switches::draw_cost_repeat && !resource.is_written &&
                    services.scheduler != nullptr) {
                    BindStats::ThreadReadRepeat().Note(
                        services.scheduler->CurrentTick(), binding.buffer_id.index, base, size,
                        VideoCore::g_dirty_epoch.load(std::memory_order_relaxed));
                }
            }
        }
        // Every resource takes a number, null ones included, so the numbers follow the order of
        // `info.buffers`. The write points at the descriptor just appended, which must stay in
        // place until the writes have been used.
        const u32 number = bindings.binding++;
        AppendWrite(number, 1, vk::DescriptorType::eStorageBuffer,
                    &buffer_descriptors[buffer_descriptor_count - 1], nullptr);
        // Remembers the descriptor index and the offset slot of this buffer together, so the slot
        // has to be read before `buffer_index` moves on below.
        if (Watched && Core::Switches::draw_repeat_heap && !dispatching && bound != nullptr &&
            BindStats::InHeapWindow(binding.vsharp.BaseAddress())) {
            heap_window_binds.push_back(
                {buffer_descriptor_count - 1, bindings.buffer_index, bound, alignment});
        }
        if (probe_timed) {
            bind_probe.probe_cycles += Common::FencedRDTSC() - probe_start;
        }
        if (measured) {
            EndMeasure(measure, resource, binding, i);
        }
        // Special and null buffers use up an offset slot too, although nothing is added to it
        // here; skipping it would shift the offsets of all buffers that follow.
        ++bindings.buffer_index;
    }
}

// Logs a view above 64 MiB together with the image found at its base, if there is one. It only
// reports and changes no binding.
void ResourceBinder::NoteGiantView(const Shader::Info& info, const Shader::BufferResource& resource,
                                   const BufferBinding& binding) {
    const u64 base = binding.vsharp.BaseAddress();
    // The pair of base address and program hash is the key: a view bound every frame by the same
    // shader is logged once, and another shader over the same base gets its own line.
    if (!BindStats::Giants().Insert(base, info.pgm_hash)) {
        return;
    }
    std::string image_text = "none";
    if (services.textures != nullptr) {
        const Common::SlotId id = services.textures->FindImageFromRange(base, binding.size, false);
        if (id) {
            const VideoCore::Image& image = services.textures->GetImage(id);
            image_text = fmt::format("{:#x}+{:#x} {}x{}x{} {} target={} ", image.info.guest_address,
                                     image.info.guest_size, image.info.width, image.info.height,
                                     image.info.depth, vk::to_string(image.info.pixel_format),
                                     (image.bind_flags & BindFlag::Target) != 0 ? 1 : 0);
        }
    }
    const AmdGpu::Buffer& sharp = binding.vsharp;
    LOG_WARNING(Render_Vulkan,
                "GiantView: base {:#x} size {:#x} stride {} num_records {:#x} dfmt {} nfmt {} "
                "swizzle {} written {} | shader {:#x} stage {} | image at base: {}",
                base, binding.size, sharp.Stride(), sharp.NumRecords(),
                static_cast<u32>(sharp.GetDataFormat()), static_cast<u32>(sharp.GetNumberFormat()),
                sharp.SwizzleEnable() ? 1 : 0, resource.is_written ? 1 : 0, info.pgm_hash,
                static_cast<u32>(info.stage), image_text);
}

bool ResourceBinder::AscFlushMain() {
    // Read once for the process; only the first character counts.
    static const bool flush = [] {
        const char* value = Common::Switch::Env("ORVANE_ASC_STREAM");
        return value != nullptr && value[0] == '2';
    }();
    return flush;
}

// Settles which stream a dispatch is recorded on. A lane dispatch goes to the async stream unless
// its arguments or a texel buffer keep it on the main one; a candidate outside the lane is decided
// by DecideAscStream; any other dispatch just switches to its stream. A demotion clears the
// candidate mark, the tick and the chain, so the rest of the dispatch treats it as a main-stream
// one.
void ResourceBinder::ChooseAscStream(const Shader::Info& info, u64 generation_at_start) {
    Scheduler* scheduler = services.scheduler;
    if (scheduler == nullptr) {
        return;
    }
    // All three must hold: the dispatch is a candidate, the scheduler is in lane mode, and this
    // thread is recording early on the lane with its bindings synchronised at once.
    const bool lane =
        asc_candidate == 1 && scheduler->IsAscLane() && VideoCore::t_force_binding_sync;
    // With neither the lane nor an async stream there is nothing to choose, and no switch is
    // recorded.
    if (!lane && !scheduler->IsAscStream()) {
        return;
    }
    VideoCore::BufferCache* cache = services.buffers;
    // The facts keep the order of `buffer_bindings`, so an index handed to a hook fits both
    // arrays.
    std::array<AscChoiceBinding, kMaxDrawBuffers> facts{};
    for (u32 i = 0; i < buffer_binding_count; ++i) {
        const Shader::BufferResource& resource = info.buffers[i];
        const BufferBinding& binding = buffer_bindings[i];
        facts[i] = {static_cast<bool>(binding.buffer_id),
                    binding.vsharp.BaseAddress(),
                    binding.size,
                    resource.is_written,
                    resource.is_formatted,
                    resource.buffer_type == Shader::BufferType::GdsBuffer};
    }
    const std::span<const AscChoiceBinding> bindings{facts.data(), buffer_binding_count};
    // The census of a candidate's bindings (ORVANE_ASC_V2_CENSUS), before
    // the choice.
    if (asc_candidate == 1 && Core::Switches::asc_v2_census && cache != nullptr) {
        for (u32 i = 0; i < buffer_binding_count; ++i) {
            if (facts[i].size != 0) {
                cache->CensusAscBinding(buffer_bindings[i].buffer_id, facts[i].base, facts[i].size,
                                        facts[i].written);
            }
        }
        if (Core::Switches::asc_v2_shadow) {
            NoteAscShadow(info, scheduler->CurrentTick(),
                          [cache](Common::SlotId id, u64 base, u64 size, bool written, u64 tick,
                                  u64& detail) -> u8 {
                              detail = 0;
                              if (!id || !cache->IsLive(id)) {
                                  return 0;
                              }
                              const int conflict =
                                  cache->GetBuffer(id).GfxConflict(tick, base, size, written);
                              return conflict > 0 ? 1 : 0;
                          });
        }
    }
    const auto image_at = [&](u64 base, u64 size) {
        return services.textures != nullptr &&
               static_cast<bool>(services.textures->FindImageFromRange(base, size, true));
    };
    // `read_tick` is enough, because BindSpecial stamps read and write together for each
    // main-stream binding of the GDS buffer.
    const auto gds_last_use = [&] { return cache != nullptr ? cache->GdsBuffer().read_tick : 0; };

    // Group counts a shader wrote reach the dispatch through the clamp pass,
    // which runs on the main stream: the dispatch stays there.
    const bool args_gpu_written =
        cache != nullptr && dispatch_args_size != 0 &&
        cache->IsRegionGpuModified(dispatch_args_address, dispatch_args_size);
    if (lane) {
        // The dispatch was planned for the lane but has to wait for the clamp pass on the main
        // stream. Its plan is undone before anything is bound, and the fallback is noted under the
        // planned-on-main site.
        if (args_gpu_written) {
            asc_candidate = 0;
            asc_tick = 0;
            dispatch_chain = 0;
            scheduler->LaneFallbackMain();
            NoteLaneKept(kLaneKeptPlannedOnMain, info.pgm_hash);
            return;
        }
        // A formatted buffer that is only read may lie over a cached image. That use stays on the
        // main stream, just as the ordinary choice has a demotion reason for it; one such binding
        // is enough to send the whole dispatch back.
        for (const AscChoiceBinding& binding : bindings) {
            if (binding.formatted && !binding.written && binding.has_buffer && binding.size != 0 &&
                image_at(binding.base, binding.size)) {
                asc_candidate = 0;
                asc_tick = 0;
                dispatch_chain = 0;
                scheduler->LaneFallbackMain();
                NoteLaneKept(kLaneKeptPlannedOnMain, info.pgm_hash);
                return;
            }
        }
        scheduler->SwitchStream(1);
        asc_recorded = true;
        for (const AscChoiceBinding& binding : bindings) {
            if (binding.gds) {
                // The lane does not go through DecideAscStream, so the wait for the last
                // main-stream use of the GDS buffer has to be raised here.
                scheduler->LaneWaitTick(gds_last_use(), 3, 1, -1, 0);
            }
        }
        return;
    }
    if (asc_candidate != 1) {
        scheduler->SwitchStream(asc_candidate);
        return;
    }

    // The caches as the choice sees them.
    struct Hooks final : AscChoiceHooks {
        // Holds references to the binder, the cache and the lambdas above, so an instance must not
        // outlive this call; it exists only while DecideAscStream runs.
        ResourceBinder& binder;
        VideoCore::BufferCache& cache;
        decltype(image_at)& image;
        decltype(gds_last_use)& gds;
        std::span<const AscChoiceBinding> facts;
        Hooks(ResourceBinder& binder_, VideoCore::BufferCache& cache_, decltype(image_at)& image_,
              decltype(gds_last_use)& gds_, std::span<const AscChoiceBinding> facts_)
            : binder{binder_}, cache{cache_}, image{image_}, gds{gds_}, facts{facts_} {}
        // Valid only for a binding that has a cache buffer, which `has_buffer` in the facts tells.
        VideoCore::Buffer& BufferOf(u32 index) {
            return cache.GetBuffer(binder.buffer_bindings[index].buffer_id);
        }
        u64 Generation() override {
            return cache.Generation();
        }
        bool ImageAt(u64 base, u64 size) override {
            return image(base, size);
        }
        AscBufferTicks Ticks(u32 index) override {
            const VideoCore::Buffer& buffer = BufferOf(index);
            // The order is that of AscBufferTicks: use, the use before it, write, the write before
            // it.
            return {buffer.read_tick, buffer.prev_read_tick, buffer.write_tick,
                    buffer.prev_write_tick};
        }
        u8 RangeConflict(u32 index, u64 tick) override {
            VideoCore::Buffer& buffer = BufferOf(index);
            const BufferBinding& binding = binder.buffer_bindings[index];
            const u64 now = binder.services.scheduler->CurrentTick();
            // `asc_seen_buffers` holds the serials of buffers already examined. On the first
            // meeting, a buffer used in the current tick is entered as accessed in whole, before
            // its ranges are asked about below.
            if (binder.asc_seen_buffers.insert(buffer.serial).second && buffer.read_tick >= now) {
                buffer.NoteGfxWholeAccess(buffer.read_tick, 13);
            }
            // Three outcomes: above 0 is a conflict, 0 is none, and below 0 means there is no list
            // for that tick. In the last case a buffer last used at tick 41 conflicts for tick 40,
            // while one last used at 39 does not.
            const int conflict = buffer.GfxConflict(tick, binding.vsharp.BaseAddress(),
                                                    binding.size, facts[index].written);
            // Without an access list for the tick the buffer's use tick decides.
            return conflict > 0 || (conflict < 0 && buffer.read_tick >= tick) ? 1 : 0;
        }
        bool CpuModified(u64 base, u64 size) override {
            return cache.Tracker().IsRegionCpuModified(base, size);
        }
        u64 ArgsLastUse() override {
            // The lookup may create the buffer, so asking this question can itself change the
            // buffer cache.
            const Common::SlotId id = cache.FindBuffer(binder.dispatch_args_address,
                                                       static_cast<u32>(binder.dispatch_args_size));
            return cache.GetBuffer(id).read_tick;
        }
        u64 GdsLastUse() override {
            return gds();
        }
        void NoteWait(u32 index, u64 tick, bool last_use_pair) override {
            binder.NoteAscWait(index, tick, last_use_pair);
        }
    };
    const u64 tick = scheduler->CurrentTick();
    AscChoice choice{};
    if (cache == nullptr) {
        // Without a buffer cache no buffer can be in use by main-stream work: the dispatch goes to
        // the async stream with nothing to wait for.
        choice = {true, false, 0, 0};
    } else {
        Hooks hooks{*this, *cache, image_at, gds_last_use, bindings};
        choice = DecideAscStream({bindings, generation_at_start, tick, dispatch_args_size,
                                  Core::Switches::asc_range, AscFlushMain(), args_gpu_written},
                                 hooks);
    }
    // The dispatch returns to the main stream. Its chain becomes 0 because the number was given
    // for the async stream, and the reason is counted under its AscDemote index.
    if (!choice.to_async) {
        asc_candidate = 0;
        asc_tick = 0;
        dispatch_chain = 0;
        ++asc_demotions.demoted_to_main;
        ++asc_demotions.reasons[choice.reason];
        scheduler->SwitchStream(0);
        return;
    }
    u64 wait = choice.wait;
    if (choice.flush) {
        // Read before the flush, since the flush submits the work of this tick and moves on to
        // another. The async stream must wait for the submitted work: a choice that asked for tick
        // 17 while the current one is 20 ends up waiting for 20.
        const u64 before = scheduler->CurrentTick();
        scheduler->Flush();
        wait = std::max(wait, before);
        ++asc_demotions.main_flushes;
    }
    scheduler->SwitchStream(1);
    scheduler->RaiseAscWait(wait, kAscChoiceWaitReason);
    asc_recorded = true;
}

// Enters the ranges used by an async dispatch into their buffers with its tick. It reads the
// bindings left by the last stage bound, so it has to run before another stage replaces them.
// Buffers that have died since and empty ranges are passed over.
void ResourceBinder::NoteAscAccesses(const Shader::Info& info, u64 tick) {
    VideoCore::BufferCache* cache = services.buffers;
    if (cache == nullptr) {
        return;
    }
    const u32 count = std::min<u32>(buffer_binding_count, static_cast<u32>(info.buffers.size()));
    for (u32 i = 0; i < count; ++i) {
        const BufferBinding& binding = buffer_bindings[i];
        if (!binding.buffer_id || binding.size == 0 || !cache->IsLive(binding.buffer_id)) {
            continue;
        }
        cache->GetBuffer(binding.buffer_id)
            .NoteAscAccess(binding.vsharp.BaseAddress(), binding.size,
                           info.buffers[i].is_written ? 1 : 0, tick);
    }
}

// Serves the census alone: without its switch, or for an index with no cache buffer, it does
// nothing and the stream choice is unaffected.
void ResourceBinder::NoteAscWait(u32 index, u64 tick, bool last_use_pair) {
    if (!Core::Switches::asc_v2_census || services.buffers == nullptr ||
        index >= buffer_binding_count || !buffer_bindings[index].buffer_id) {
        return;
    }
    const BufferBinding& binding = buffer_bindings[index];
    const auto line =
        BindStats::AscI2().NoteWait(services.buffers->GetBuffer(binding.buffer_id), tick,
                                    binding.vsharp.BaseAddress(), binding.size, last_use_pair);
    if (line && Common::Log::ShouldLog(Common::Log::Level::Info)) {
        LOG_INFO(Render_Vulkan, "{}", *line);
    }
}

// Feeds the shadow statistics: each candidate's buffers are judged by last-use tick and by the
// given range check, side by side. The result is only logged and never enters the choice.
void ResourceBinder::NoteAscShadow(const Shader::Info& info, u64 tick,
                                   const RangeConflictFn& conflict) {
    if (!Core::Switches::asc_v2_shadow || services.buffers == nullptr) {
        return;
    }
    // The positions of the bindings that have a buffer and a size. The callbacks below receive a
    // position in this shorter list and translate it back: with bindings 0, 2 and 5 bound, k = 1
    // means binding 2.
    boost::container::small_vector<u32, kMaxDrawBuffers> bound;
    for (u32 i = 0; i < buffer_binding_count && i < info.buffers.size(); ++i) {
        if (buffer_bindings[i].buffer_id && buffer_bindings[i].size != 0) {
            bound.push_back(i);
        }
    }
    const auto line = BindStats::AscShadow().Candidate(
        bound.size(), tick,
        [&](size_t k) {
            return services.buffers->GetBuffer(buffer_bindings[bound[k]].buffer_id).read_tick;
        },
        [&](size_t k, u64& detail) {
            const BufferBinding& binding = buffer_bindings[bound[k]];
            return conflict(binding.buffer_id, binding.vsharp.BaseAddress(), binding.size,
                            info.buffers[bound[k]].is_written != 0, tick, detail);
        });
    if (line && Common::Log::ShouldLog(Common::Log::Level::Info)) {
        LOG_INFO(Render_Vulkan, "{}", *line);
    }
}

// Takes the readings that EndMeasure subtracts from. The clock and the command count are read only
// for the switches that use them, so the conditions in both methods have to agree; otherwise a
// difference would be formed from a start of 0.
ResourceBinder::Measure ResourceBinder::BeginMeasure(const BufferBinding& binding) const {
    Measure measure{};
    const bool cache_binding = static_cast<bool>(binding.buffer_id);
    const bool region = Core::Switches::bind_region_census && !dispatching && cache_binding;
    if (Core::Switches::draw_cost || region) {
        measure.start = Common::FencedRDTSC();
    }
    if (services.buffers != nullptr) {
        measure.uploaded = services.buffers->UploadBytesTotal();
    }
    if (Core::Switches::draw_repeat == 2 && services.scheduler != nullptr) {
        measure.recorded = services.scheduler->RecordedCount();
    }
    return measure;
}

void ResourceBinder::EndMeasure(const Measure& measure, const Shader::BufferResource& resource,
                                const BufferBinding& binding, u32 index) {
    const bool cache_binding = static_cast<bool>(binding.buffer_id);
    const u64 base = binding.vsharp.BaseAddress();
    if (Core::Switches::draw_cost) {
        BindStats::DrawCost& draw_cost = BindStats::ThreadDrawCost();
        const u64 cycles = Common::FencedRDTSC() - measure.start;
        if (cache_binding) {
            draw_cost.cache_cycles += cycles;
        } else {
            ++draw_cost.special_bindings;
            draw_cost.special_cycles += cycles;
        }
    }
    if (Core::Switches::bind_region_census && !dispatching && cache_binding) {
        // The region census gets both a cycle stamp, for the cost of the binding, and a
        // steady-clock time in nanoseconds.
        const u64 now = Common::FencedRDTSC();
        const u64 ns = static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
        const BindStats::RegionCensus::Binding note{base,
                                                    now - measure.start,
                                                    services.buffers->UploadBytesTotal() !=
                                                        measure.uploaded,
                                                    resource.is_formatted != 0,
                                                    resource.is_written != 0,
                                                    binding.size};
        const auto line = BindStats::Regions().Note(note, now, ns);
        if (line && Common::Log::ShouldLog(Common::Log::Level::Info)) {
            LOG_INFO(Render_Vulkan, "{}", *line);
        }
    }
    // A changed count means that this binding recorded commands. Barriers collected by the second
    // pass do not show up here, as they only wait in `buffer_barriers`.
    if (Core::Switches::draw_repeat == 2 && services.scheduler != nullptr &&
        services.scheduler->RecordedCount() != measure.recorded) {
        // A binding without a cache buffer has no looked-up size, so the size its V# states is
        // reported instead.
        const u64 size = cache_binding ? binding.size : Shader::BufferBindingSize(binding.vsharp);
        BindStats::AppendRepeatToken(BindStats::ThreadRepeatTrace(), index, base, size,
                                     resource.is_formatted != 0, resource.is_written != 0,
                                     resource.buffer_type != Shader::BufferType::Guest);
    }
}

// --- textures ----------------------------------------------------------------

void ResourceBinder::MarkStencilMerge(Common::SlotId id) {
    // Marks a colour image that stands at a known stencil-plane address, so that what a shader
    // stores into it can be merged into the depth image later. BindStageTextures calls this for
    // storage bindings that ResolveDepthLink did not redirect.
    TextureCache& cache = *services.textures;
    VideoCore::Image& image = cache.GetImage(id);
    if (TextureCache::StencilPlaneMerge() && image.info.props.is_depth == 0 &&
        cache.IsStencilMergeAddress(image.info.guest_address)) {
        image.stencil_merge_pending = 1;
    }
}

bool ResourceBinder::ResolveDepthLink(TextureBind& bind, u32 entry) {
    TextureCache& cache = *services.textures;
    VideoCore::Image& image = cache.GetImage(bind.image_id);
    if (image.stencil_owner == ~0u) {
        return false;
    }
    const Common::SlotId depth_id{image.stencil_owner};
    // A slot index can be given to another image once its owner is gone. The link holds only if
    // the slot is live, the uid is the one recorded and the image is still registered.
    const bool valid = cache.IsImageLive(depth_id) &&
                       cache.GetImage(depth_id).uid == image.stencil_owner_uid &&
                       (cache.GetImage(depth_id).flags & VideoCore::Registered) != 0;
    if (!valid) {
        // The link is cut so that later lookups stop at the first test, and the global image epoch
        // moves because this image now resolves differently.
        image.stencil_owner = ~0u;
        image.stencil_owner_uid = 0;
        VideoCore::g_image_epoch.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // One bit per texture entry of the stage: entry 5 sets 0x20. The index is taken modulo 64 to
    // keep the shift within the width of the mask.
    stencil_redirect_mask |= u64{1} << (entry & 63);
    VideoCore::Image& depth = cache.GetImage(depth_id);
    depth.access_tick = cache.AgeTick();
    if (Get().stencil_storage && bind.desc.type == BindingType::Storage) {
        const u32 scratch = StencilScratchFor(depth_id.index, bind.desc.info);
        if (scratch == Common::SlotId::INVALID_INDEX) {
            // No scratch image (its allocation failed, logged): the storage
            // use writes the depth image's stand-in as it is.
            return false;
        }
        bind.image_id = Common::SlotId{scratch};
        // A pair already waiting for its writeback has had the plane copied in. Copying it again
        // would overwrite what shaders have stored in the scratch image since then.
        const bool pending = std::ranges::any_of(stencil_writebacks, [&](const auto& pair) {
            return pair.scratch_id == scratch && pair.depth_id == depth_id.index;
        });
        if (!pending) {
            // The plane is copied in first, because a shader may write only some texels and the
            // writeback later returns the whole plane.
            CopyStencilPlane(depth_id.index, scratch);
            QueueWriteback(scratch, depth_id.index);
        }
        return true;
    }
    // A read needs no scratch image: the depth image is bound itself.
    bind.image_id = depth_id;
    return true;
}

// Turns one resolved binding into a view, brings the image into the layout its use needs and
// reports that layout. It runs after every lookup of the stage, because the choice depends on the
// bind flags they collect. A null view with the general layout means that the image could not be
// found again.
vk::ImageView ResourceBinder::BindView(TextureBind& bind, vk::ImageLayout& layout) {
    TextureCache& cache = *services.textures;
    // Scratch images are private to the binder and cannot be found through a description, so they
    // skip the replacement check and take their view from the image directly.
    const bool scratch = IsStencilScratch(bind.image_id.index);
    if (!scratch) {
        VideoCore::Image& first = cache.GetImage(bind.image_id);
        // A later lookup of the same draw may have replaced an image that was found earlier. The
        // binding is looked up again, as a view of the old image would show outdated contents.
        if ((first.bind_flags & BindFlag::Replaced) != 0) {
            texture_rebind_seen = true;
            first.bind_flags = 0;
            bind.image_id = cache.FindImage(bind.desc);
            if (!bind.image_id) {
                // The image standing for it now cannot be allocated (logged):
                // the null image.
                layout = vk::ImageLayout::eGeneral;
                return VK_NULL_HANDLE;
            }
        }
    }
    // EndDraw resets the bind flags of the images in this list. There is no bounds check here:
    // BindStageTextures made sure of the room with its count of lookups.
    draw_images[draw_image_count++] = bind.image_id;
    VideoCore::Image& image = cache.GetImage(bind.image_id);
    image.access_tick = cache.AgeTick();
    const auto range = ViewRange(bind.desc.view_info);
    // The draw cost census times the view lookup and the transition, and
    // keeps the slowest binding with the layout it found.
    const bool cost = Core::Switches::draw_cost;
    const u64 cost_start = cost ? Common::FencedRDTSC() : 0;
    const vk::ImageLayout layout_before = cost ? TrackedLayout(image, range) : vk::ImageLayout{};
    VideoCore::ImageView& view = scratch ? image.FindView(bind.desc.view_info, true)
                                         : cache.FindTexture(bind.image_id, bind.desc);
    const u64 cost_looked = cost ? Common::FencedRDTSC() : 0;

    const bool storage = bind.desc.type == BindingType::Storage;
    const bool depth = image.info.props.is_depth != 0;
    using A = vk::AccessFlagBits2;
    // Must happen before the transition below: clearing and deriving leave the image in a transfer
    // or general layout, and the transition then makes their writes visible to sampling. Deriving
    // takes precedence over the fixed fill value.
    if (IsNeoIdBuffer(image.info, storage)) {
        if (Core::Switches::neo_idbuf_derive) {
            DeriveNeoIdBuffer(image);
        } else if (Get().neo_id_fill >= 0) {
            ClearIdBuffer(image, static_cast<u32>(Get().neo_id_fill));
        }
    }
    // The draw samples this image and also renders to it or writes it, so a read-only layout is
    // not allowed. A target gets the feedback-loop layout where the device supports it and the
    // general layout otherwise. The transition covers the whole image, as the other use may touch
    // subresources outside this view.
    if ((image.bind_flags & (BindFlag::Target | BindFlag::Storage)) != 0 && !depth) {
        const bool feedback = (image.bind_flags & BindFlag::Target) != 0 &&
                              services.instance != nullptr &&
                              services.instance->IsAttachmentFeedbackLoopSupported();
        image.Transit(feedback ? vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT
                               : vk::ImageLayout::eGeneral,
                      A::eShaderRead | A::eColorAttachmentRead | A::eColorAttachmentWrite, {});
    } else if (storage) {
        image.Transit(vk::ImageLayout::eGeneral, A::eShaderRead | A::eShaderWrite, range);
    } else if (depth) {
        // Depth images come here even when their flags also name a target, because the branch
        // above leaves them out.
        image.Transit(vk::ImageLayout::eDepthStencilReadOnlyOptimal, A::eShaderRead, range);
    } else {
        image.Transit(vk::ImageLayout::eShaderReadOnlyOptimal, A::eShaderRead, range);
    }
    image.usage |= storage ? ImageUse::AsStorage : ImageUse::AsTexture;
    if (cost) {
        const u64 now = Common::FencedRDTSC();
        DrawCost::BindingCycles& b = DrawCost::ThreadBinding();
        b.view_lookup += cost_looked - cost_start;
        b.transition += now - cost_looked;
        // Keeps the details of the slowest binding seen, including the layout read before the
        // transition, which tells whether one was needed.
        if (now - cost_start > b.slowest.cycles) {
            b.slowest = {now - cost_start,
                         image.info.guest_address,
                         image.info.width,
                         image.info.height,
                         image.info.layers,
                         static_cast<u32>(image.info.pixel_format),
                         depth,
                         image.info.props.is_tiled != 0,
                         static_cast<u32>(layout_before)};
        }
    }
    // Read back from the tracked state rather than repeated from the branches, so the descriptor
    // names the layout that the image really has for this range.
    layout = TrackedLayout(image, range);
    // Comes last because the heap slot depends on the final layout. A view that is not retained
    // leaves `bound_native_slot` at the null slot set by the caller.
    if (native != nullptr && view.native.retained) {
        bound_native_slot =
            native->ImageIndex(view.native, view.Handle(), static_cast<u32>(layout), storage);
    }
    return view.Handle();
}

// Fills the first level and layer of an ID buffer with one value. The image stays in the transfer
// layout; the transition in BindView makes it readable.
void ResourceBinder::ClearIdBuffer(VideoCore::Image& image, u32 value) {
    Scheduler& scheduler = *services.scheduler;
    // Vulkan does not allow an image clear inside a rendering scope.
    scheduler.EndRendering();
    image.Transit(vk::ImageLayout::eTransferDstOptimal, vk::AccessFlagBits2::eTransferWrite, {});
    const vk::ImageLayout layout = image.backing->state.layout;
    const vk::ClearColorValue color{std::array<u32, 4>{value, value, value, value}};
    const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    Scheduler::CommandBufferBorrow borrow = scheduler.BorrowCommandBuffer();
    borrow.Get().clearColorImage(image.GetImage(), layout, color, range);
}

// Computes the contents of a two-sample ID buffer from the depth image described by `neo_depth`.
// Each test that fails returns before anything is recorded, so the ID buffer then keeps its
// contents, and BindView does not fall back to the fixed fill value.
void ResourceBinder::DeriveNeoIdBuffer(VideoCore::Image& id_image) {
    if (neo_depth.address == 0 || services.textures == nullptr || services.scheduler == nullptr) {
        return;
    }
    TextureCache& cache = *services.textures;
    const Common::SlotId depth_id = FindRegisteredDepthImage(
        cache, neo_depth.address, neo_depth.width, neo_depth.height, neo_depth.depth);
    if (!depth_id) {
        return;
    }
    VideoCore::Image& depth = cache.GetImage(depth_id);
    depth.access_tick = cache.AgeTick();
    // The views are two-sample views, so both backings must hold two
    // samples too (a backing may stand for another sample count).
    if (depth.info.num_samples != 2 || depth.info.width != id_image.info.width ||
        depth.info.height != id_image.info.height || depth.backing->num_samples != 2 ||
        id_image.backing->num_samples != 2) {
        return;
    }
    const Instance& instance = *services.instance;
    if (!NeoId::DeviceTakesTwoSamples(instance.GetLimits(), instance.GetFeatures())) {
        static bool told = false;
        // The exchange returns the old value, so the message appears once, although this return is
        // taken for every ID buffer on such a device.
        if (!std::exchange(told, true)) {
            LOG_WARNING(Render_Vulkan, "NeoIdDerive: the device has no two-sample depth sampling "
                                       "or storage images; ID buffers are not derived");
        }
        return;
    }
    // The Vulkan images themselves: the cache makes an image of fewer
    // samples when the format takes no two (its backing still counts the
    // guest's), and a depth image in another format when the device lacks
    // the guest's (D16 with stencil); the views follow the real images.
    const vk::ImageCreateInfo& depth_ci = depth.backing->image.CreateInfo();
    const vk::ImageCreateInfo& id_ci = id_image.backing->image.CreateInfo();
    if (depth_ci.samples != vk::SampleCountFlagBits::e2 ||
        id_ci.samples != vk::SampleCountFlagBits::e2) {
        static bool told = false;
        if (!std::exchange(told, true)) {
            LOG_WARNING(Render_Vulkan,
                        "NeoIdDerive: depth {} or ID buffer {} has no two-sample Vulkan image "
                        "({} and {} samples); ID buffers over it are not derived",
                        vk::to_string(depth_ci.format), vk::to_string(id_ci.format),
                        static_cast<u32>(depth_ci.samples), static_cast<u32>(id_ci.samples));
        }
        return;
    }
    // Created by the first derivation that passes every test above, so a run without ID buffers
    // never builds the pipeline.
    if (!neo_id) {
        neo_id = std::make_shared<NeoIdDerive>(instance.GetDevice());
        LOG_INFO(Render_Vulkan, "NeoIdDerive: pipeline created");
    }
    const u32 mask = NeoId::MaskSwitch();
    const u32 parity = NeoId::Parity(NeoId::ParitySwitch(), neo_depth.sample_locs);
    // The serial goes with the handle because a driver may give a destroyed image's handle to a
    // new image, and the handle alone could then stand for a view of the old one.
    const vk::ImageView depth_view =
        neo_id->DepthView(depth.GetImage(), depth.backing->image.Serial(), depth_ci.format);
    const vk::ImageView id_view =
        neo_id->IdView(id_image.GetImage(), id_image.backing->image.Serial());

    Scheduler& scheduler = *services.scheduler;
    // The barriers and the derivation are recorded outside any rendering scope. Both images go to
    // the general layout in whole, one to be read and the other to be written.
    scheduler.EndRendering();
    depth.Transit(vk::ImageLayout::eGeneral, vk::AccessFlagBits2::eShaderRead, {});
    id_image.Transit(vk::ImageLayout::eGeneral, vk::AccessFlagBits2::eShaderWrite, {});
    {
        Scheduler::CommandBufferBorrow borrow = scheduler.BorrowCommandBuffer();
        neo_id->Record(borrow.Get(), depth_view, id_view, id_image.info.width, id_image.info.height,
                       parity, mask);
    }
    const u64 run = ++neo_id->runs;
    if (NeoId::LogsRun(run)) {
        LOG_INFO(Render_Vulkan,
                 "NeoIdDerive: depth {:#x} {}x{} 2s -> id {:#x} parity {} (x0y0 {:#x}) mask {:#x} "
                 "run {}",
                 neo_depth.address, depth.info.width, depth.info.height,
                 id_image.info.guest_address, parity, neo_depth.sample_locs, mask, run);
    }
}

u64 ResourceBinder::NeoIdRuns() const {
    return neo_id ? neo_id->runs : 0;
}

// Binds the images and samplers of one stage in steps: count the descriptors and check for room,
// look up every image, create views and layouts, then append the writes. False after a refusal
// leaves the descriptor lists as they were.
bool ResourceBinder::BindStageTextures(const Shader::Info& info,
                                       Shader::Backend::Bindings& bindings) {
    if (skipped != SkipKind::None) {
        return false;
    }
    const Switches& switches = Get();
    const u32 stage = static_cast<u32>(info.l_stage);

    // Room: every descriptor of the stage must fit the draw's lists.
    u32 total = 0;
    u32 lookups = 0;
    boost::container::small_vector<AmdGpu::Image, 8> sharps;
    boost::container::small_vector<u32, 8> counts;
    // Reads every T# once and counts before binding anything. A null image takes one descriptor
    // but needs no lookup, so descriptors and lookups are counted apart.
    for (const Shader::ImageResource& resource : info.images) {
        const AmdGpu::Image sharp = resource.GetSharp(info);
        if (!Common::g_lean && services.textures != nullptr && sharp.Address() != 0 &&
            services.textures->FindMetadata(sharp.Address())) {
            LOG_WARNING(Render_Vulkan, "Unexpected metadata read by a shader (texture)");
        }
        const bool null = sharp.Address() == 0 || sharp.GetDataFormat() == AmdGpu::DataFormat{};
        const u32 count = null ? 1 : Shader::ImageDescriptorCount(resource, sharp);
        sharps.push_back(sharp);
        counts.push_back(count);
        total += count;
        lookups += null ? 0 : count;
    }
    // Samplers share the descriptor list with the images and count too: 50 descriptors already
    // there, 10 new images and 5 samplers make 65, one more than the 64 that the refusal message
    // names.
    if (image_descriptor_count + total + info.samplers.size() > kMaxDrawImageDescriptors) {
        Refuse(SkipKind::TooManyImages);
        return false;
    }
    // This check is what lets BindView append to `draw_images` without testing for room.
    if (draw_image_count + lookups > kMaxDrawImages) {
        Refuse(SkipKind::TooManyDrawImages);
        return false;
    }
    // A stage with only null images and samplers can be bound without a texture cache.
    if (lookups != 0 && services.textures == nullptr) {
        return false;
    }

    // First pass: one texture binding per descriptor, looked up.
    const bool cost = Core::Switches::draw_cost;
    const u64 first_pass_start = cost ? Common::FencedRDTSC() : 0;
    texture_bind_count = 0;
    for (u32 i = 0; i < info.images.size(); ++i) {
        const Shader::ImageResource& resource = info.images[i];
        const AmdGpu::Image& sharp = sharps[i];
        if (sharp.Address() == 0 || sharp.GetDataFormat() == AmdGpu::DataFormat{}) {
            // A null binding keeps the binding type of its resource, so that
            // a written resource gets a null storage image.
            TextureBind& bind = texture_binds[texture_bind_count++];
            // The entry still holds the binding of an earlier stage or draw, so it is cleared
            // before its type is set.
            bind = {};
            bind.desc.type = resource.is_written ? BindingType::Storage : BindingType::Texture;
            continue;
        }
        const TextureCache::ImageDesc& desc =
            switches.decode_cache
                ? decode_cache.Lookup(stage, i, sharp, resource, switches.decode_verify)
                : DecodeCache::Build(sharp, resource);
        if (desc.info.guest_address == 0 || !services.textures->FitsDevice(desc.info)) {
            // A descriptor the image rules refuse, or one beyond what the
            // device holds, describes the null image.
            for (u32 k = 0; k < counts[i]; ++k) {
                // All counts[i] entries have to be filled, null or not: the passes below step
                // through the list by that count, and a missing entry would shift every later
                // image.
                TextureBind& bind = texture_binds[texture_bind_count++];
                bind = {};
                bind.desc.type = desc.type;
            }
            continue;
        }
        for (u32 k = 0; k < counts[i]; ++k) {
            const u32 entry = texture_bind_count;
            TextureBind& bind = texture_binds[texture_bind_count++];
            // A copy, so the level changes below do not reach the description kept in the decode
            // cache.
            bind.desc = desc;
            if (resource.mip_fallback_mode == 1) {
                // In this mode each descriptor shows a single level: with base level 2 and three
                // descriptors, they show levels 2, 3 and 4.
                bind.desc.view_info.base_level += k;
                bind.desc.view_info.level_count = 1;
            } else if (resource.mip_fallback_mode == 2) {
                // In this mode the shader always reads one fixed level, counted from the base
                // level of the T#.
                bind.desc.view_info.base_level += resource.constant_mip_index;
                bind.desc.view_info.level_count = 1;
            }
            bind.image_id = services.textures->FindImage(bind.desc);
            if (!bind.image_id) {
                // The device cannot allocate the image (logged): the null
                // image.
                bind = {};
                bind.desc.type = desc.type;
                continue;
            }
            TextureCache& cache = *services.textures;
            VideoCore::Image& found = cache.GetImage(bind.image_id);
            // The line shows the description asked for next to the image that was found, before
            // any redirect to a depth or scratch image.
            if (!switches.traced.empty() && g_trace_lines < kMaxTraceLines &&
                std::ranges::find(switches.traced, info.pgm_hash) != switches.traced.end()) {
                ++g_trace_lines;
                LOG_WARNING(Render_Vulkan,
                            "TraceShader {:#x}: slot {} type {} T# {:#x} {}x{} {} -> image {:#x} "
                            "{}x{} {} samples {} uid {} flags {:#x}",
                            info.pgm_hash, i, static_cast<u32>(bind.desc.type),
                            bind.desc.info.guest_address, bind.desc.info.width,
                            bind.desc.info.height, vk::to_string(bind.desc.info.pixel_format),
                            found.info.guest_address, found.info.width, found.info.height,
                            vk::to_string(found.info.pixel_format), found.info.num_samples,
                            found.uid, found.flags);
            }
            // Only a storage image that kept its own identity is a candidate for the stencil
            // merge; a redirected one already has its way back to the depth image.
            if (!ResolveDepthLink(bind, entry) && bind.desc.type == BindingType::Storage) {
                MarkStencilMerge(bind.image_id);
            }
            // Fetched anew because the redirect may have changed `bind.image_id`; the flags belong
            // on the image that is actually bound.
            VideoCore::Image& image = cache.GetImage(bind.image_id);
            // An image that an earlier binding of the draw already uses and that this one writes
            // gets the storage flag, which makes BindView choose a layout fit for both uses. A
            // storage image bound once has only the Sampled flag and takes the plain storage
            // branch there.
            if ((image.bind_flags & BindFlag::Sampled) != 0 && resource.is_written) {
                image.bind_flags |= BindFlag::Storage;
            }
            image.bind_flags |= BindFlag::Sampled;
        }
    }
    if (switches.buffer_sample) {
        TextureLookupShape& shape = ThreadLookupShape();
        ++shape.stages;
        shape.nonempty += lookups != 0 ? 1 : 0;
        shape.lookups += lookups;
        // One line per 1,048,576 stages bound by this thread.
        if (shape.stages % (1u << 20) == 0) {
            LOG_INFO(Render_Vulkan,
                     "TextureLookupShape: stages={} nonempty={} lookups={} "
                     "(cumulative)",
                     shape.stages, shape.nonempty, shape.lookups);
        }
    }

    if (cost) {
        DrawCost::ThreadBinding().first_pass += Common::FencedRDTSC() - first_pass_start;
    }

    // Second pass: views, layouts and image descriptors.
    const u32 first_descriptor = image_descriptor_count;
    // Starts only when all lookups of the stage are done, so that replacements and bind flags from
    // its last image already count for its first.
    for (u32 e = 0; e < texture_bind_count; ++e) {
        TextureBind& bind = texture_binds[e];
        // The null image's heap slot: 1 storage, 0 sampled.
        const u32 null_slot = bind.desc.type == BindingType::Storage ? 1 : 0;
        // `native_slots` runs parallel to `image_descriptors`: the same index names a descriptor
        // and its heap slot.
        native_slots[image_descriptor_count] = null_slot;
        vk::DescriptorImageInfo& out = image_descriptors[image_descriptor_count++];
        if (!bind.image_id) {
            out =
                vk::DescriptorImageInfo{VK_NULL_HANDLE, VK_NULL_HANDLE, vk::ImageLayout::eGeneral};
            continue;
        }
        vk::ImageLayout layout{};
        bound_native_slot = null_slot;
        const vk::ImageView view = BindView(bind, layout);
        out = vk::DescriptorImageInfo{VK_NULL_HANDLE, view, layout};
        // The count has already moved on, hence the minus one. When BindView came back without a
        // view, the null slot is stored.
        native_slots[image_descriptor_count - 1] = view ? bound_native_slot : null_slot;
    }

    // Descriptor writes: one per image resource over its descriptors.
    u32 d = first_descriptor;
    u32 e = 0;
    // A resource with n descriptors makes one write and uses up n binding numbers. Counts of 1, 3
    // and 1 from binding 4 on start at 4, 5 and 8 and leave 9 as the next number. All entries of a
    // resource share their type, so the first one decides.
    for (u32 i = 0; i < info.images.size(); ++i) {
        const u32 n = counts[i];
        const bool storage = texture_binds[e].desc.type == BindingType::Storage;
        AppendWrite(bindings.binding, n,
                    storage ? vk::DescriptorType::eStorageImage : vk::DescriptorType::eSampledImage,
                    nullptr, &image_descriptors[d]);
        bindings.binding += n;
        d += n;
        e += n;
    }

    // Samplers.
    for (const Shader::SamplerResource& resource : info.samplers) {
        const AmdGpu::Sampler sharp = Shader::ReadSamplerSharp(resource, info);
        vk::Sampler sampler{};
        u32 slot = ~u32{0};
        if (services.textures != nullptr) {
            // The register with the border colour table's address goes along with the S#; without
            // registers 0 is passed.
            const u64 border = services.regs != nullptr ? (*services.regs)[kTaBcBaseAddr] : 0;
            sampler = services.textures->GetSampler(sharp, border, native ? &slot : nullptr);
        }
        // `slot` keeps its initial all-ones value when the texture cache assigns none, as when the
        // heaps are off, and slot 0 is stored instead.
        native_slots[image_descriptor_count] = slot == ~u32{0} ? 0 : slot;
        vk::DescriptorImageInfo& out = image_descriptors[image_descriptor_count++];
        out = vk::DescriptorImageInfo{sampler, VK_NULL_HANDLE, vk::ImageLayout::eGeneral};
        AppendWrite(bindings.binding++, 1, vk::DescriptorType::eSampler, nullptr, &out);
    }
    return true;
}

// For images that a draw uses beyond its shader bindings. Being in the list gets their bind flags
// cleared by EndDraw; a full list refuses the draw.
bool ResourceBinder::AddDrawImage(Common::SlotId id) {
    if (draw_image_count >= kMaxDrawImages) {
        Refuse(SkipKind::TooManyDrawImages);
        return false;
    }
    draw_images[draw_image_count++] = id;
    return true;
}

// Reports the guest ranges of the draw's images to the census. It reads `draw_images`, so it has
// to run before EndDraw empties the list.
void ResourceBinder::NoteImageReads() const {
    if (!AmdGpu::MtbCensus::g_enabled || services.textures == nullptr) {
        return;
    }
    for (u32 i = 0; i < draw_image_count; ++i) {
        const VideoCore::ImageInfo& info = services.textures->GetImage(draw_images[i]).info;
        AmdGpu::MtbCensus::NoteRead(info.guest_address, info.guest_size);
    }
}

void ResourceBinder::EndDraw() {
    if (services.textures == nullptr) {
        draw_image_count = 0;
        return;
    }
    // Flags left standing would make the next draw take a plainly sampled image for a target or
    // storage image and choose its layout accordingly. An image may have been deleted since it was
    // bound, so only live ones are touched.
    for (u32 i = 0; i < draw_image_count; ++i) {
        if (services.textures->IsImageLive(draw_images[i])) {
            services.textures->GetImage(draw_images[i]).bind_flags = 0;
        }
    }
    draw_image_count = 0;
}

// --- stencil scratch images ---------------------------------------------------

u32 ResourceBinder::StencilScratchFor(u32 depth_id, const VideoCore::ImageInfo& info) {
    // Returns the scratch image that takes storage writes for a depth image's stencil plane: the
    // one already assigned, a matching one taken over, or a new one. SlotId::INVALID_INDEX means
    // that the allocation failed.
    TextureCache& cache = *services.textures;
    VideoCore::Image& depth = cache.GetImage(Common::SlotId{depth_id});
    depth.access_tick = cache.AgeTick();
    const u64 uid = depth.uid;
    for (const StencilScratch& entry : stencil_scratches) {
        // The uid is compared too, because the slot index alone could by now belong to another
        // depth image.
        if (entry.depth_id == depth_id && entry.depth_uid == uid) {
            return entry.scratch_id;
        }
    }
    // A depth image that was created again gets a new uid but keeps its guest address. The scratch
    // image of the same address, size and format is handed on to it instead of allocating another.
    // Each scratch examined is stamped, so that its age is counted from now.
    for (StencilScratch& entry : stencil_scratches) {
        VideoCore::Image& scratch = cache.GetImage(Common::SlotId{entry.scratch_id});
        scratch.access_tick = cache.AgeTick();
        if (scratch.info.guest_address == info.guest_address && scratch.info.width == info.width &&
            scratch.info.height == info.height && scratch.info.depth == info.depth &&
            scratch.info.pixel_format == info.pixel_format) {
            entry.depth_id = depth_id;
            entry.depth_uid = uid;
            return entry.scratch_id;
        }
    }
    const Common::SlotId id = cache.CreatePrivateImage(info);
    if (!id) {
        return Common::SlotId::INVALID_INDEX;
    }
    // `stencil_scratches` and `scratch_staging` grow together: StagingFor finds a buffer by the
    // position of its scratch image, so an entry must never be added to or removed from one list
    // alone.
    stencil_scratches.push_back({depth_id, uid, id.index});
    VideoCore::Image& scratch = cache.GetImage(id);
    // One byte per texel with a minimum of 4: a 1920x1080 plane needs 2,073,600 bytes.
    scratch_staging.push_back(std::make_unique<VideoCore::Buffer>(
        *services.instance, *services.scheduler, VideoCore::MemoryUsage::DeviceLocal, 0,
        vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst,
        std::max<u64>(u64{scratch.info.width} * scratch.info.height, 4)));
    scratch.access_tick = cache.AgeTick();
    LOG_WARNING(Render_Vulkan,
                "StencilStorage: scratch {} ({}x{} {}) for depth {:#x} ({}x{} {}, "
                "{} samples)",
                id.index, scratch.info.width, scratch.info.height,
                vk::to_string(scratch.info.pixel_format), depth.info.guest_address,
                depth.info.width, depth.info.height, vk::to_string(depth.info.pixel_format),
                depth.info.num_samples);
    return id.index;
}

// Copies a stencil plane in either direction between a depth image and its scratch image. The
// tracked layouts are updated along the way, so the next use of either image makes its own
// transition.
void ResourceBinder::CopyStencilPlane(u32 source_id, u32 destination_id) {
    TextureCache& cache = *services.textures;
    VideoCore::Image& source = cache.GetImage(Common::SlotId{source_id});
    VideoCore::Image& destination = cache.GetImage(Common::SlotId{destination_id});
    source.access_tick = cache.AgeTick();
    destination.access_tick = source.access_tick;
    // The depth image has a stencil aspect and is copied through it; an image without one holds
    // the plane as colour.
    const auto aspect = [](const VideoCore::Image& image) {
        return (image.aspect_mask & vk::ImageAspectFlagBits::eStencil)
                   ? vk::ImageAspectFlagBits::eStencil
                   : vk::ImageAspectFlagBits::eColor;
    };
    const vk::ImageAspectFlagBits src_aspect = aspect(source);
    const vk::ImageAspectFlagBits dst_aspect = aspect(destination);
    // Cut to the smaller of the two images, so neither side is read or written out of bounds when
    // their sizes differ. Only the first level and layer are copied.
    const vk::Extent3D extent{std::min(source.info.width, destination.info.width),
                              std::min(source.info.height, destination.info.height), 1};
    Scheduler& scheduler = *services.scheduler;
    // Image and buffer copies are not allowed inside a rendering scope, so an open one is closed
    // before the transitions.
    scheduler.EndRendering();
    source.Transit(vk::ImageLayout::eTransferSrcOptimal, vk::AccessFlagBits2::eTransferRead, {});
    destination.Transit(vk::ImageLayout::eTransferDstOptimal, vk::AccessFlagBits2::eTransferWrite,
                        {});
    const vk::Image src = source.GetImage();
    const vk::Image dst = destination.GetImage();
    // Read after the transitions, so that the copies name the layouts the images are in by then.
    const vk::ImageLayout src_layout = source.backing->state.layout;
    const vk::ImageLayout dst_layout = destination.backing->state.layout;
    Scheduler::CommandBufferBorrow borrow = scheduler.BorrowCommandBuffer();
    const vk::CommandBuffer cmdbuf = borrow.Get();
    if (src_aspect == dst_aspect) {
        cmdbuf.copyImage(
            src, src_layout, dst, dst_layout,
            vk::ImageCopy{{src_aspect, 0, 0, 1}, {}, {dst_aspect, 0, 0, 1}, {}, extent});
        return;
    }
    // A stencil aspect and a colour aspect cannot meet in one image copy:
    // the plane goes through the scratch image's staging buffer, one byte
    // per texel.
    VideoCore::Buffer& staging =
        StagingFor(IsStencilScratch(source_id) ? source_id : destination_id);
    // The staging buffer may still be in use by an earlier copy of the same scratch image, such as
    // the one that brought the plane in. Its reads and writes must finish before the buffer is
    // filled again.
    const vk::MemoryBarrier2 before{
        vk::PipelineStageFlagBits2::eTransfer,
        vk::AccessFlagBits2::eTransferRead | vk::AccessFlagBits2::eTransferWrite,
        vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, before});
    cmdbuf.copyImageToBuffer(src, src_layout, staging.Handle(),
                             vk::BufferImageCopy{0, 0, 0, {src_aspect, 0, 0, 1}, {}, extent});
    // Makes the plane just written to the buffer visible to the copy that reads it back out.
    const vk::MemoryBarrier2 between{
        vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
        vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, between});
    cmdbuf.copyBufferToImage(staging.Handle(), dst, dst_layout,
                             vk::BufferImageCopy{0, 0, 0, {dst_aspect, 0, 0, 1}, {}, extent});
}

// Finds the staging buffer by the position of its scratch image in the parallel list. One side of
// a mixed copy must be a scratch image, as it is for the callers in ResolveDepthLink and
// FlushStencilWritebacks; anything else ends in the assertion.
VideoCore::Buffer& ResourceBinder::StagingFor(u32 scratch_id) {
    for (size_t i = 0; i < stencil_scratches.size(); ++i) {
        if (stencil_scratches[i].scratch_id == scratch_id) {
            return *scratch_staging[i];
        }
    }
    UNREACHABLE_MSG("Stencil copy without a scratch image ({})", scratch_id);
}

// Remembers that a scratch image has to return to its depth image. It does not look for
// duplicates; ResolveDepthLink calls it only for a pair that is not yet waiting.
void ResourceBinder::QueueWriteback(u32 scratch_id, u32 depth_id) {
    stencil_writebacks.push_back({scratch_id, depth_id});
    // Installed with the first writeback and kept until the binder is destroyed. It puts the
    // copies into the command buffer before it is submitted, so the depth image is up to date for
    // whatever follows the flush.
    if (!flush_hook_installed && services.scheduler != nullptr) {
        services.scheduler->SetBeforeFlush([this] { FlushStencilWritebacks(); });
        flush_hook_installed = true;
    }
}

bool ResourceBinder::IsStencilScratch(u32 image_id) const {
    return std::ranges::any_of(stencil_scratches, [image_id](const StencilScratch& entry) {
        return entry.scratch_id == image_id;
    });
}

void ResourceBinder::FlushStencilWritebacks() {
    if (stencil_writebacks.empty()) {
        return;
    }
    // The list is taken first: the copies may flush, which runs this again.
    const auto pending = std::move(stencil_writebacks);
    // A moved-from vector is valid but its contents are unspecified; clearing it guarantees that a
    // nested call finds an empty list and returns.
    stencil_writebacks.clear();
    for (const StencilWriteback& pair : pending) {
        // A depth image deleted in the meantime has no plane left to update, so its writeback is
        // dropped.
        if (services.textures->IsImageLive(Common::SlotId{pair.depth_id})) {
            CopyStencilPlane(pair.scratch_id, pair.depth_id);
        }
    }
}

} // namespace Vulkan
