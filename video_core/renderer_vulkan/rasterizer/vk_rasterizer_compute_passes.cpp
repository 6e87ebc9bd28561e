// Compute passes carried out on the cached images or surface metadata
// instead of being dispatched: a buffer copy between two cached images, a
// write of surface metadata and a fill of an image's memory. The decisions
// (ComputePasses) ask their questions of a ComputePassCache; the rasterizer
// answers them over the texture cache, the buffer cache's device-local
// stream ring and guest memory.
#include <cstring>

#include "common/logging/log.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/defs/pixel_format.h"
#include "video_core/renderer_vulkan/rasterizer/vk_compute_passes.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

namespace Vulkan {

namespace ComputePasses {

namespace {

using ImageId = ComputePassCache::ImageId;

// The compute program's information when the dispatch is one of a compute
// pipeline, else null.
const Shader::Info* PassComputeInfo(const Dispatch& dispatch) {
    // The empty Dispatch that PassDispatch returns for a graphics pipeline stops here, which makes
    // the pass functions answer false without checks of their own.
    if (dispatch.info == nullptr || dispatch.program == nullptr ||
        dispatch.info->stage != Shader::Stage::Compute) {
        return nullptr;
    }
    return dispatch.info;
}

// A direct dispatch of 64-thread groups, some of them in each dimension (a
// dispatch of no groups does nothing, so it is no pass either), over a
// program with exactly two buffers and no images.
const Shader::Info* PassTwoBufferShader(const Dispatch& dispatch) {
    const Shader::Info* info = PassComputeInfo(dispatch);
    // An indirect dispatch takes its group counts from memory, so the counts in the registers,
    // which the size checks of the passes rely on, would not describe it.
    if (info == nullptr || dispatch.indirect) {
        return nullptr;
    }
    const AmdGpu::ComputeProgram& program = *dispatch.program;
    if (program.NumThreadX() != kPassThreads || program.DimX() == 0 || program.DimY() == 0 ||
        program.DimZ() == 0) {
        return nullptr;
    }
    // The callers index buffers 0 and 1 without a further check, so the count of exactly two must
    // hold here.
    if (info->buffers.size() != 2 || !info->images.empty()) {
        return nullptr;
    }
    return info;
}

} // namespace

// Two images of the same kind need equal formats. When one is depth and the other colour, the
// colour format must promote to exactly the depth format; the arguments are sorted first, so the
// answer does not depend on which side is depth.
bool FormatsCopyAlike(vk::Format a, bool a_depth, vk::Format b, bool b_depth) {
    if (a_depth == b_depth) {
        return a == b;
    }
    const vk::Format colour = a_depth ? b : a;
    const vk::Format depth = a_depth ? a : b;
    return VideoCore::PromoteFormatToDepth(colour) == depth;
}

bool TwoBufferPass(const Dispatch& dispatch) {
    return PassTwoBufferShader(dispatch) != nullptr;
}

// Answers true only once the copy has been recorded, so the caller may drop the dispatch; a false
// answer means neither image was copied to and the dispatch must run.
bool ImageCopy(const Dispatch& dispatch, ComputePassCache& cache) {
    const Shader::Info* info = PassTwoBufferShader(dispatch);
    if (info == nullptr) {
        return false;
    }
    const Shader::BufferResource& first = info->buffers[0];
    const Shader::BufferResource& second = info->buffers[1];
    // Both buffers must be formatted and exactly one written. Either may come first, and the
    // written one is taken as the destination below.
    if (!first.is_formatted || !second.is_formatted || first.is_written == second.is_written) {
        return false;
    }
    const AmdGpu::Buffer first_sharp = first.GetSharp(*info);
    const AmdGpu::Buffer second_sharp = second.GetSharp(*info);
    const u64 size = first_sharp.GetSize();
    // The copy must be as long as the groups can move: with DimX at 10, the size has to be at
    // least 10 and below 11 times kCopyBytesPerGroup, as the division rounds down.
    if (second_sharp.GetSize() != size || size / kCopyBytesPerGroup != dispatch.program->DimX()) {
        return false;
    }
    const AmdGpu::Buffer& source_sharp = first.is_written ? second_sharp : first_sharp;
    const AmdGpu::Buffer& destination_sharp = first.is_written ? first_sharp : second_sharp;
    // The source's newest contents must be on the GPU: an image that guest
    // memory has overtaken would copy stale texels. The destination is
    // overwritten whole, whatever its state.
    const ImageId source = cache.FindImage(source_sharp.BaseAddress(), size, true);
    if (source == ComputePassCache::kNoImage) {
        return false;
    }
    const ImageId destination = cache.FindImage(destination_sharp.BaseAddress(), size, false);
    // Both ranges can lead to the same cached image, and an image cannot be copied whole onto
    // itself.
    if (destination == ComputePassCache::kNoImage || destination == source) {
        return false;
    }
    cache.NoteUse(source);
    cache.NoteUse(destination);
    // The facts are copies and can be empty if an image is no longer live, so both are tested
    // before use.
    const auto from = cache.Facts(source);
    const auto to = cache.Facts(destination);
    if (!from || !to) {
        return false;
    }
    // The bytes move unchanged only between images that lay them out alike:
    // differently tiled or formatted images make it a dispatch.
    if (from->guest_size != size || to->guest_size != size || from->pitch != to->pitch ||
        from->num_bits != to->num_bits || from->tile_mode != to->tile_mode ||
        !FormatsCopyAlike(from->format, from->is_depth, to->format, to->is_depth)) {
        return false;
    }
    // Only a copy between depth and colour depends on the device. Where it cannot be done directly
    // it goes through a buffer, and that path may decline before recording anything, which leaves
    // the work to the dispatch.
    if (from->is_depth != to->is_depth && !cache.DirectDepthColorCopy()) {
        if (!cache.CopyImageThroughBuffer(destination, source)) {
            return false;
        }
    } else {
        cache.CopyImage(destination, source);
    }
    // Done after the copy: the destination now holds contents that guest memory lacks, and the
    // cache has to know that the GPU side is the newer one.
    cache.MarkGpuWritten(destination);
    return true;
}

// Works in two walks over the buffers. The first only asks questions, the second may change the
// metadata state, so the reasons to refuse have to be settled before the second begins.
bool MetaClear(const Dispatch& dispatch, ComputePassCache& cache) {
    const Shader::Info* info = PassComputeInfo(dispatch);
    if (info == nullptr) {
        return false;
    }
    const auto guest = [](const Shader::BufferResource& buffer) {
        return buffer.buffer_type == Shader::BufferType::Guest;
    };
    // A shader that reads metadata does more than clear it.
    for (const Shader::BufferResource& buffer : info->buffers) {
        if (guest(buffer) && !buffer.is_written &&
            cache.HasMetadata(buffer.GetSharp(*info).BaseAddress())) {
            return false;
        }
    }
    if (info->has_bitwise_xor) {
        return false;
    }
    for (const Shader::BufferResource& buffer : info->buffers) {
        // The first written buffer whose address the cache accepts as metadata decides the answer
        // and ends the walk.
        if (guest(buffer) && buffer.is_written &&
            cache.ClearMetadata(buffer.GetSharp(*info).BaseAddress())) {
            LOG_TRACE(Render_Vulkan, "Metadata update skipped");
            return true;
        }
    }
    return false;
}

// Collects what MetaClear's answer depends on, so that two dispatches can be compared without
// asking the cache. A read buffer at A followed by a written one at B gives bases {A, B}, count 2
// and written 0b10.
bool ReadMetaBases(const Dispatch& dispatch, MetaBases& out) {
    const Shader::Info* info = PassComputeInfo(dispatch);
    // Cleared before the early return, so a failed read never leaves the bases of an earlier
    // dispatch behind.
    out = {};
    if (info == nullptr) {
        return false;
    }
    out.info = info;
    out.bitwise_xor = info->has_bitwise_xor;
    for (const Shader::BufferResource& buffer : info->buffers) {
        if (buffer.buffer_type != Shader::BufferType::Guest) {
            continue;
        }
        // More guest buffers than the array holds make the read fail. `out` is then only partly
        // filled and must not be compared.
        if (out.count == out.bases.size()) {
            return false;
        }
        // The bit is taken from the count before the next line advances it, so bit i belongs to
        // bases[i]. Skipped buffers use up neither a bit nor an entry.
        out.written |= buffer.is_written ? 1u << out.count : 0u;
        out.bases[out.count++] = buffer.GetSharp(*info).BaseAddress();
    }
    return true;
}

// Recognises a fill by its fixed buffer order: a raw, read-only value first and a formatted,
// written target second. Unlike ImageCopy, the reverse order is not accepted.
bool ImageClear(const Dispatch& dispatch, ComputePassCache& cache) {
    const Shader::Info* info = PassTwoBufferShader(dispatch);
    if (info == nullptr) {
        return false;
    }
    const Shader::BufferResource& value_buffer = info->buffers[0];
    const Shader::BufferResource& target_buffer = info->buffers[1];
    if (value_buffer.is_formatted || value_buffer.is_written || !target_buffer.is_formatted ||
        !target_buffer.is_written) {
        return false;
    }
    const AmdGpu::Buffer value_sharp = value_buffer.GetSharp(*info);
    const AmdGpu::Buffer target_sharp = target_buffer.GetSharp(*info);
    // The format serves only to find the element width. Either spelling adds up to 32 bits, so the
    // exchange does not change the size that is checked below.
    AmdGpu::DataFormat format = target_sharp.GetDataFormat();
    if (format == AmdGpu::DataFormat::Format11_11_10) {
        format = AmdGpu::DataFormat::Format10_11_11;
    } else if (format == AmdGpu::DataFormat::Format10_10_10_2) {
        format = AmdGpu::DataFormat::Format2_10_10_10;
    }
    const u32 bits = AmdGpu::NumBitsPerBlock(format);
    if (bits == 0 || value_sharp.GetSize() != kFillValueBytes) {
        return false;
    }
    const u64 size = target_sharp.GetSize();
    // The groups must fill the target exactly. For 32-bit elements and DimX of 100 that is 100 * 4
    // * kFillElementsPerGroup bytes. The product is widened to 64 bits first so that large
    // dispatches do not wrap.
    if (u64{dispatch.program->DimX()} * (bits / 8) * kFillElementsPerGroup != size) {
        return false;
    }
    const ImageId image = cache.FindImage(target_sharp.BaseAddress(), size, false);
    if (image == ComputePassCache::kNoImage) {
        return false;
    }
    cache.NoteUse(image);
    const auto facts = cache.Facts(image);
    // Equal sizes ensure that clearing the whole image touches no more and no less than the
    // dispatch would. Depth and block-compressed images are refused because Vulkan's colour clear
    // does not take them.
    if (!facts || facts->guest_size != size || facts->num_bits != bits || facts->is_depth ||
        facts->block_compressed) {
        return false;
    }
    // The value is read after the other checks, and unreadable guest memory ends the attempt
    // before the image has been changed.
    std::array<u32, 4> value{};
    if (!cache.ReadGuest(value_sharp.BaseAddress(), value.data(), sizeof(value))) {
        return false;
    }
    cache.ClearImage(image, value);
    cache.MarkGpuWritten(image);
    return true;
}

} // namespace ComputePasses

namespace {

// The compute passes' questions answered over the rasterizer's caches.
class CompPassCaches final : public ComputePassCache {
public:
    // Holds only references and keeps nothing between questions, so the callers below build one on
    // the stack for a single pass.
    CompPassCaches(VideoCore::TextureCache& textures_, VideoCore::BufferCache& buffers_,
                   const Instance& instance_)
        : textures{textures_}, buffers{buffers_}, instance{instance_} {}

    ImageId FindImage(u64 address, u64 size, bool gpu_valid_only) override {
        const Common::SlotId id = textures.FindImageFromRange(address, size, gpu_valid_only);
        return id ? id.index : kNoImage;
    }
    // The values are copied out while the lock is held, so they stay usable after it is released
    // even if the image then goes away.
    std::optional<ImageFacts> Facts(ImageId image) override {
        VideoCore::TextureCache::CacheLock lock{textures};
        if (!textures.IsImageLive(Common::SlotId{image})) {
            return std::nullopt;
        }
        const VideoCore::ImageInfo& info = textures.GetImage(Common::SlotId{image}).info;
        return ImageFacts{info.guest_size,
                          info.pitch,
                          info.num_bits,
                          info.props.is_depth != 0,
                          info.props.is_block_compressed != 0,
                          info.tile_mode,
                          info.pixel_format};
    }
    // Does not test that the image is live, so the id must come straight from a successful
    // FindImage, as it does in the passes.
    void NoteUse(ImageId image) override {
        textures.GetImage(Common::SlotId{image}).access_tick = textures.AgeTick();
    }
    bool HasMetadata(u64 address) override {
        return textures.FindMetadata(address).has_value();
    }
    bool ClearMetadata(u64 address) override {
        return textures.SkipMetadataUpdate(address);
    }
    // Maintenance8 is the Vulkan extension that allows image copies between depth and matching
    // colour formats.
    bool DirectDepthColorCopy() override {
        return instance.IsMaintenance8Supported();
    }
    void CopyImage(ImageId destination, ImageId source) override {
        Image(destination).CopyImage(Image(source));
    }
    bool CopyImageThroughBuffer(ImageId destination, ImageId source) override {
        VideoCore::Image& to = Image(destination);
        VideoCore::Image& from = Image(source);
        // The copy stages at the start of the device-local stream ring; a
        // copy larger than the ring stays a dispatch.
        VideoCore::StreamBuffer& ring = buffers.DeviceStreamRing();
        // The size is checked before anything is recorded, so false leaves both images as they
        // were. A copy exactly as large as the ring still fits.
        if (VideoCore::ComputeBufferCopyLayout(from.info, to.info).size > ring.SizeBytes()) {
            return false;
        }
        to.CopyImageWithBuffer(from, ring.Handle(), 0, ring.SizeBytes());
        return true;
    }
    // The four words go into the clear colour as unsigned integers, so their bits are passed on
    // without conversion. The range spans every mip level and layer, matching the whole-image size
    // check in ImageClear.
    void ClearImage(ImageId image, const std::array<u32, 4>& value) override {
        VideoCore::Image& target = Image(image);
        vk::ClearValue clear{};
        clear.color = vk::ClearColorValue{value};
        target.Clear(clear,
                     VideoCore::SubresourceRange{0, 0, target.info.levels, target.info.layers});
    }
    void MarkGpuWritten(ImageId image) override {
        textures.MarkGpuWritten(Common::SlotId{image});
    }
    bool ReadGuest(u64 address, void* destination, size_t bytes) override {
        return AmdGpu::GuestMemory::Read(address, destination, bytes);
    }

private:
    VideoCore::Image& Image(ImageId image) {
        return textures.GetImage(Common::SlotId{image});
    }

    VideoCore::TextureCache& textures;
    VideoCore::BufferCache& buffers;
    const Instance& instance;
};

} // namespace

// The register pointer is borrowed from the command processor's current compute state, so the
// result is meant for the dispatch at hand and not for keeping. `pipeline` must not be null.
ComputePasses::Dispatch Rasterizer::PassDispatch(const Pipeline* pipeline) const {
    if (!pipeline->IsCompute() || liverpool == nullptr) {
        return {};
    }
    return {pipeline->GetStage(Shader::LogicalStage::Compute), &liverpool->BackCsRegs(),
            in_indirect_dispatch};
}

bool Rasterizer::IsComputeImageCopy(const ComputePasses::Dispatch& dispatch) {
    CompPassCaches caches{texture_cache, buffer_cache, instance};
    return ComputePasses::ImageCopy(dispatch, caches);
}

bool Rasterizer::IsComputeMetaClear(const ComputePasses::Dispatch& dispatch) {
    // The last dispatch that wrote no metadata, over the same program and
    // guest buffers while no metadata entry came or went, means this one
    // writes none either.
    MetaClearMemo& memo = meta_clear_memo;
    ComputePasses::MetaBases bases;
    const bool read = ComputePasses::ReadMetaBases(dispatch, bases);
    // Read before MetaClear runs, so metadata that comes or goes in the meantime leaves an older
    // number in the memo and the next lookup misses.
    const u64 keys = texture_cache.MetadataKeysGeneration();
    if (read && memo.valid && memo.keys_generation == keys && memo.bases == bases) {
        return false;
    }
    CompPassCaches caches{texture_cache, buffer_cache, instance};
    const bool cleared = ComputePasses::MetaClear(dispatch, caches);
    // Only a negative answer is remembered, because a positive one changes metadata state and has
    // to be carried out again each time. If a dispatch misses at generation 5, repeating it at 5
    // returns false at once, while at 6 the cache is asked again. A partial read is never marked
    // valid.
    memo.valid = read && !cleared;
    memo.keys_generation = keys;
    memo.bases = bases;
    // Advances whenever the memo is rewritten and stays put when the memo answers.
    ++memo.serial;
    return cleared;
}

bool Rasterizer::IsComputeImageClear(const ComputePasses::Dispatch& dispatch) {
    CompPassCaches caches{texture_cache, buffer_cache, instance};
    return ComputePasses::ImageClear(dispatch, caches);
}

} // namespace Vulkan
