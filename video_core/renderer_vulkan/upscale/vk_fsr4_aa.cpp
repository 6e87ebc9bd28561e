// The FSR 4 front end: asset loading, back-end and model lifetimes, the
// staging copies around one model frame, GPU timing and the failure policy.
#include "video_core/renderer_vulkan/upscale/vk_fsr4_aa.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/renderer_vulkan/upscale/vk_fsr4_backend.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan::Fsr4Aa {

namespace {

// The count, the two byte sizes and the file order in CreateBackend belong together: sixteen
// shaders come first, then the initializers at index 16 and the pre-weights at 17. A weight file
// of another size is refused before its data reaches the back end.
constexpr u32 kFsr4Assets = 18;
constexpr u64 kFsr4InitializerBytes = 89'216;
constexpr u64 kFsr4PreWeightBytes = 1'024;
// Two timestamps a frame make 32 slots, and the mask 62 in ReadTimer and Record is derived from
// this number. Changing one without the other makes the query index run past the pool or share
// slots too early.
constexpr u32 kFsr4Queries = 64;
constexpr u32 kFsr4ReportFrames = 600;

// Indexed by the value PresetIndex returns, so the order has to follow its thresholds from the
// smallest ratio to the largest.
constexpr std::string_view kFsr4PresetDisplay[] = {"Native AA", "Quality", "Balanced",
                                                   "Performance", "Ultra Performance"};

// The UNORM twin of an sRGB format (none for other formats).
std::optional<vk::Format> Fsr4UnormTwin(vk::Format format) {
    // Each twin keeps the channel order and the bits per texel, which is what lets Copy move the
    // texels as raw bytes between the two formats. A format without a case here is blitted
    // directly.
    switch (format) {
    case vk::Format::eR8G8B8A8Srgb:
        return vk::Format::eR8G8B8A8Unorm;
    case vk::Format::eB8G8R8A8Srgb:
        return vk::Format::eB8G8R8A8Unorm;
    case vk::Format::eA8B8G8R8SrgbPack32:
        return vk::Format::eA8B8G8R8UnormPack32;
    default:
        return std::nullopt;
    }
}

// Leaves `out` untouched on failure, so CreateBackend can try a second path with the same vector.
bool Fsr4ReadFile(const std::string& path, std::vector<u8>& out) {
    const std::optional<std::string> bytes = Common::FS::ReadRegularFile(path);
    if (!bytes) {
        return false;
    }
    out.assign(bytes->begin(), bytes->end());
    return true;
}

// Depth inputs whose depth (or only) aspect copies out as 4 bytes a texel,
// the layout of the R32 staging image.
bool DepthCopyable(vk::Format format) {
    switch (format) {
    case vk::Format::eD32Sfloat:
    case vk::Format::eD32SfloatS8Uint:
    case vk::Format::eX8D24UnormPack32:
    case vk::Format::eD24UnormS8Uint:
    case vk::Format::eR32Sfloat:
    case vk::Format::eR32Uint:
        return true;
    default:
        return false;
    }
}

// The R32 formats are colour images to Vulkan, so naming the depth aspect for them would be
// invalid. For the packed depth-stencil formats the depth aspect alone is copied, without the
// stencil.
vk::ImageAspectFlags DepthAspect(vk::Format format) {
    return format == vk::Format::eR32Sfloat || format == vk::Format::eR32Uint
               ? vk::ImageAspectFlagBits::eColor
               : vk::ImageAspectFlagBits::eDepth;
}

constexpr vk::ImageSubresourceRange kFsr4ColourRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
constexpr vk::ImageSubresourceLayers kFsr4ColourLayers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};

} // namespace

u32 PresetIndex(vk::Extent2D input, vk::Extent2D output) {
    const double iw = input.width == 0 ? 1.0 : input.width;
    const double ih = input.height == 0 ? 1.0 : input.height;
    const double r = std::max(output.width / iw, output.height / ih);
    // The margin above 1.0 lets sizes that differ by a few pixels of rounding still count as
    // native: 1900 to 1920 is about 1.01.
    if (r <= 1.05) {
        return 0;
    }
    if (r <= 1.6) {
        return 1;
    }
    if (r <= 1.85) {
        return 2;
    }
    return r <= 2.5 ? 3 : 4;
}

// An index past the table gives "?" instead of reading out of bounds.
std::string_view PresetDisplayName(u32 preset) {
    return preset < std::size(kFsr4PresetDisplay) ? kFsr4PresetDisplay[preset] : "?";
}

// Unset or empty text keeps the default 0.2. Text that does not begin with a number parses as 0,
// which turns sharpening off in Record, and "3" is clamped to 1.
float SharpnessFrom(const char* text) {
    float value = 0.2f;
    if (text != nullptr && *text != '\0') {
        value = std::strtof(text, nullptr);
    }
    return std::clamp(value, 0.0f, 1.0f);
}

// The first character alone decides: "+" or "+1" gives 1, while unset, empty or any other text
// gives -1. Record multiplies the motion scale of both axes by it.
float MotionSignFrom(const char* text) {
    return text != nullptr && text[0] == '+' ? 1.0f : -1.0f;
}

class Upscaler::Impl {
public:
    Impl(const Instance& instance_, Scheduler& scheduler_)
        : instance{instance_}, scheduler{scheduler_}, device{instance_.GetDevice()},
          depth_buffer{instance_.GetDevice(), instance_.GetAllocator()} {}

    // The generations need explicit teardown because their contexts are plain handles that no
    // destructor releases. `current` may be null here after a failed CreateBackend, which
    // DestroyGeneration accepts.
    ~Impl() {
        DestroyGeneration(current);
        for (RetiredGeneration& retired : retired_generations) {
            DestroyGeneration(retired.generation);
        }
    }

    bool Record(vk::CommandBuffer cmdbuf, const Input& colour, const Input& motion,
                const Input& depth, const Output& output, float jitter_x, float jitter_y,
                bool reset);

    // Text of the last failure, empty after a successful frame. Fail also compares against it to
    // avoid logging the same reason every frame.
    std::string problem;

private:
    // A texture owned by this class, with the layout it will have once the commands recorded so
    // far have run. The format and size are kept so that Ensure can tell whether it still fits.
    struct StageImage {
        StageImage(vk::Device device, VmaAllocator allocator) : image{device, allocator} {}
        VideoCore::UniqueImage image;
        vk::UniqueImageView view;
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
        vk::Format format{};
        u32 width = 0;
        u32 height = 0;
    };
    // A frame number begun in the back end, paired with the scheduler tick after which the GPU is
    // done with it. The number goes back to the back end when the tick has passed.
    struct PendingFrame {
        u64 frame;
        u64 tick;
    };
    // One back end with its model context and the scratch block it lives
    // in; a size change retires it whole until the GPU passed its last use.
    struct Generation {
        // The back end is given a pointer into this vector, so it must not be resized and must
        // outlive the context. Holding the Generation by unique_ptr keeps this address and that of
        // `backend` fixed when ownership moves to the retired list.
        std::vector<u8> scratch;
        FfxFsr4Table backend{};
        // This flag and `provider_created` record how far creation got, so that teardown destroys
        // just the contexts that exist.
        bool backend_created = false;
        FfxFsr4V07Context* provider = nullptr;
        bool provider_created = false;
        std::deque<PendingFrame> pending;
    };
    struct RetiredGeneration {
        u64 tick;
        std::unique_ptr<Generation> generation;
    };
    struct RetiredImage {
        u64 tick;
        std::unique_ptr<StageImage> image;
    };
    struct RetiredBuffer {
        u64 tick;
        VideoCore::UniqueBuffer buffer;
    };

    void Fail(const std::string& text, bool permanent);
    bool CreateBackend(vk::Extent2D input, vk::Extent2D output);
    void DestroyGeneration(std::unique_ptr<Generation>& generation);
    bool TickDone(u64 tick);
    void ReadTimer();
    StageImage& Ensure(std::unique_ptr<StageImage>& slot, vk::Format format, vk::Extent2D extent,
                       bool with_view);
    void Move(vk::CommandBuffer cmdbuf, StageImage& image, vk::ImageLayout to);
    void Blit(vk::CommandBuffer cmdbuf, vk::Image src, vk::Image dst, vk::Extent2D src_extent,
              vk::Extent2D dst_extent);
    void Copy(vk::CommandBuffer cmdbuf, vk::Image src, vk::Image dst, vk::Extent2D extent);

    const Instance& instance;
    Scheduler& scheduler;
    vk::Device device;
    std::unique_ptr<Generation> current;
    // Entries are appended with the current tick, so the oldest is at the front and ReadTimer can
    // stop at the first one the GPU has not passed. The retired images and buffers work the same
    // way.
    std::deque<RetiredGeneration> retired_generations;
    // The output and colour sizes that `current` was built for. They are written after a
    // successful creation, and Record compares them to decide on a rebuild.
    vk::Extent2D output_size{};
    vk::Extent2D input_size{};
    // Set by a permanent failure and not cleared again, so Record gives up at once from then on
    // instead of reading the assets again every frame.
    bool failed = false;
    // Runs on across back-end changes, which keeps the query slots cycling in order while the same
    // pool serves each new generation.
    u64 next_frame = 1;
    std::unique_ptr<StageImage> colour_stage;
    std::unique_ptr<StageImage> motion_stage;
    std::unique_ptr<StageImage> depth_stage;
    std::unique_ptr<StageImage> output_stage;
    std::unique_ptr<StageImage> colour_linear;
    std::unique_ptr<StageImage> output_linear;
    VideoCore::UniqueBuffer depth_buffer;
    u64 depth_buffer_size = 0;
    std::deque<RetiredImage> retired_images;
    std::deque<RetiredBuffer> retired_buffers;
    vk::UniqueQueryPool query_pool;
    float timestamp_period = 0.0f;
    double total_ms = 0.0;
    double max_ms = 0.0;
    u32 timed_frames = 0;
};

// A repeated reason is logged once: the text has to differ from `problem`, which a successful
// frame empties. A permanent failure also blocks later frames, while a temporary one lets the next
// Record try again.
void Upscaler::Impl::Fail(const std::string& text, bool permanent) {
    if (text != problem) {
        LOG_WARNING(Render_Vulkan, "FSR 4 unavailable: {} - the game's own anti-aliasing stays",
                    text);
        std::printf("FSR 4: %s\n", text.c_str());
        std::fflush(stdout);
    }
    problem = text;
    if (permanent) {
        failed = true;
    }
}

// Asks the known state first and refreshes the semaphore only when that does not already show the
// tick as done, so the common case avoids the extra query. It never blocks.
bool Upscaler::Impl::TickDone(u64 tick) {
    MasterSemaphore& semaphore = *scheduler.GetMasterSemaphore();
    if (semaphore.IsTickDone(tick)) {
        return true;
    }
    semaphore.Refresh();
    return semaphore.IsTickDone(tick);
}

// Because it takes the submit mutex, callers must not already hold it. A null pointer is accepted,
// and the pointer is null on return.
void Upscaler::Impl::DestroyGeneration(std::unique_ptr<Generation>& generation) {
    if (!generation) {
        return;
    }
    // Tearing a back end down waits for the device to go idle, which needs
    // every queue left alone meanwhile: the presenter and the scheduler
    // submit only under this mutex.
    std::scoped_lock lock{Scheduler::submit_mutex};
    // The model context was created on top of the back end, so it goes first. The scratch memory
    // is freed last, by the reset, once neither context can use it.
    if (generation->provider_created) {
        ffxFsr4V07DestroyContext(&generation->provider);
    }
    if (generation->backend_created) {
        ffxFsr4VkDestroyContext(generation->backend.context);
    }
    generation.reset();
}

// Collects whatever the GPU has finished, without waiting: it returns frame slots to the back end,
// reads their timings, then frees retired objects. Record calls it before asking for a new frame,
// and again after each wait, since this is what makes a slot free.
void Upscaler::Impl::ReadTimer() {
    while (current && !current->pending.empty()) {
        const PendingFrame frame = current->pending.front();
        if (!TickDone(frame.tick)) {
            break;
        }
        ffxFsr4VkRetireFrame(&current->backend, frame.frame);
        if (query_pool) {
            // Maps a frame to an even index from 0 to 62, with the end stamp at the next odd one.
            // Frame 1 uses queries 2 and 3, frame 32 uses 0 and 1, and frame 33 returns to 2 and
            // 3. Record has to compute the same index.
            const u32 q = static_cast<u32>((frame.frame * 2) & 62);
            u64 stamps[2]{};
            const vk::Result result =
                device.getQueryPoolResults(*query_pool, q, 2, sizeof(stamps), stamps, sizeof(u64),
                                           vk::QueryResultFlagBits::e64);
            // A frame given up after its first timestamp has no second one, so the read does not
            // succeed and the frame is left out of the average. The comparison also keeps the
            // unsigned subtraction from wrapping.
            if (result == vk::Result::eSuccess && stamps[1] > stamps[0]) {
                // The period is in nanoseconds per tick: 2,000,000 ticks at a period of 1.0 make 2
                // ms.
                const double ms =
                    static_cast<double>(stamps[1] - stamps[0]) * timestamp_period / 1'000'000.0;
                total_ms += ms;
                max_ms = std::max(max_ms, ms);
                // Counts measured frames, not presented ones, so the divisor matches the number of
                // samples in the sum. The sums then start afresh, and each report covers its own
                // 600 frames.
                if (++timed_frames == kFsr4ReportFrames) {
                    const double average = total_ms / kFsr4ReportFrames;
                    LOG_WARNING(Render_Vulkan,
                                "FSR 4: {:.2f} ms per frame on the GPU (max {:.2f}, 600 frames)",
                                average, max_ms);
                    std::printf("FSR 4: %.2f ms per frame on the GPU (max %.2f)\n", average,
                                max_ms);
                    std::fflush(stdout);
                    total_ms = max_ms = 0.0;
                    timed_frames = 0;
                }
            }
        }
        current->pending.pop_front();
    }
    while (!retired_images.empty() && TickDone(retired_images.front().tick)) {
        retired_images.pop_front();
    }
    while (!retired_buffers.empty() && TickDone(retired_buffers.front().tick)) {
        retired_buffers.pop_front();
    }
    while (!retired_generations.empty() && TickDone(retired_generations.front().tick)) {
        DestroyGeneration(retired_generations.front().generation);
        retired_generations.pop_front();
    }
}

// Returns the image in `slot`, replacing it when the format or size differs. A new image starts in
// the undefined layout with no contents, so the caller has to Move it and fill it before reading.
// The reference stays valid until the next Ensure call that replaces the same slot.
Upscaler::Impl::StageImage& Upscaler::Impl::Ensure(std::unique_ptr<StageImage>& slot,
                                                   vk::Format format, vk::Extent2D extent,
                                                   bool with_view) {
    if (slot && slot->format == format && slot->width == extent.width &&
        slot->height == extent.height) {
        return *slot;
    }
    if (slot) {
        // Earlier commands, perhaps still unsubmitted, may use the old image, so it is kept until
        // the current tick has passed instead of being destroyed here.
        retired_images.push_back({scheduler.CurrentTick(), std::move(slot)});
    }
    slot = std::make_unique<StageImage>(device, instance.GetAllocator());
    vk::ImageUsageFlags usage =
        vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst;
    // Images with a view are read or written by the model's shaders. Those without one serve as a
    // stop between a copy and a blit and need no shader usage.
    if (with_view) {
        usage |= vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;
    }
    const vk::Image image =
        slot->image.Create(vk::ImageCreateInfo{{},
                                               vk::ImageType::e2D,
                                               format,
                                               vk::Extent3D{extent.width, extent.height, 1},
                                               1,
                                               1,
                                               vk::SampleCountFlagBits::e1,
                                               vk::ImageTiling::eOptimal,
                                               usage});
    if (with_view && image) {
        slot->view = device
                         .createImageViewUnique(
                             {{}, image, vk::ImageViewType::e2D, format, {}, kFsr4ColourRange})
                         .value;
    }
    slot->format = format;
    slot->width = extent.width;
    slot->height = extent.height;
    return *slot;
}

// Records a barrier from the tracked layout to `to` and updates the tracking, so calls must follow
// the order in which the commands will execute. Both sides name compute and transfer work, so one
// barrier fits every step here and also orders this frame after the previous one's use of the
// image.
void Upscaler::Impl::Move(vk::CommandBuffer cmdbuf, StageImage& image, vk::ImageLayout to) {
    const vk::AccessFlags access =
        vk::AccessFlagBits::eShaderRead | vk::AccessFlagBits::eShaderWrite |
        vk::AccessFlagBits::eTransferRead | vk::AccessFlagBits::eTransferWrite;
    const vk::PipelineStageFlags stages =
        vk::PipelineStageFlagBits::eComputeShader | vk::PipelineStageFlagBits::eTransfer;
    const vk::ImageMemoryBarrier barrier{access,
                                         access,
                                         image.layout,
                                         to,
                                         VK_QUEUE_FAMILY_IGNORED,
                                         VK_QUEUE_FAMILY_IGNORED,
                                         image.image.Get(),
                                         kFsr4ColourRange};
    cmdbuf.pipelineBarrier(stages, stages, {}, {}, {}, barrier);
    image.layout = to;
}

// Converts between colour formats as it transfers, which a copy cannot do. The source must be in
// the transfer source layout and the destination in the transfer destination layout. The callers
// pass equal extents, so nearest filtering takes each texel one to one.
void Upscaler::Impl::Blit(vk::CommandBuffer cmdbuf, vk::Image src, vk::Image dst,
                          vk::Extent2D src_extent, vk::Extent2D dst_extent) {
    const vk::ImageBlit region{
        kFsr4ColourLayers,
        {vk::Offset3D{0, 0, 0},
         vk::Offset3D{static_cast<s32>(src_extent.width), static_cast<s32>(src_extent.height), 1}},
        kFsr4ColourLayers,
        {vk::Offset3D{0, 0, 0},
         vk::Offset3D{static_cast<s32>(dst_extent.width), static_cast<s32>(dst_extent.height), 1}}};
    cmdbuf.blitImage(src, vk::ImageLayout::eTransferSrcOptimal, dst,
                     vk::ImageLayout::eTransferDstOptimal, region, vk::Filter::eNearest);
}

// Moves raw texels without conversion, so both formats need the same texel size. The layouts
// required are those of Blit.
void Upscaler::Impl::Copy(vk::CommandBuffer cmdbuf, vk::Image src, vk::Image dst,
                          vk::Extent2D extent) {
    const vk::ImageCopy region{
        kFsr4ColourLayers, {}, kFsr4ColourLayers, {}, vk::Extent3D{extent.width, extent.height, 1}};
    cmdbuf.copyImage(src, vk::ImageLayout::eTransferSrcOptimal, dst,
                     vk::ImageLayout::eTransferDstOptimal, region);
}

// Builds a complete generation aside and stores it in `current` only at the end, so a failure at
// any step leaves no half-made back end in use. Every failure here is permanent, because the same
// files and device would be tried again on each frame. It reads all the assets from disk on the
// calling thread.
bool Upscaler::Impl::CreateBackend(vk::Extent2D input, vk::Extent2D output) {
    const u32 preset = PresetIndex(input, output);
    FfxFsr4AssetSet assets{};
    if (!ffxFsr4V07BuildAssetSet(preset, output.width, output.height, &assets)) {
        Fail("output size is not supported by the v07 model", true);
        return false;
    }
    const char* dir_env = Common::Switch::Env("TOVI_FSR4_DIR");
    const std::string directory =
        std::string{dir_env != nullptr && *dir_env != '\0' ? dir_env : "fsr4_shaders"} + "/";
    // The order is a contract with the checks below, with `entries` and with the shader table: pre
    // pass, twelve model passes, three further shaders, then the two weight files.
    const char* names[kFsr4Assets] = {};
    names[0] = assets.pre;
    for (u32 pass = 0; pass < 12; ++pass) {
        names[1 + pass] = assets.passes[pass];
    }
    names[13] = assets.post;
    names[14] = assets.rcas;
    names[15] = assets.spd;
    names[16] = assets.initializers;
    names[17] = assets.pre_weights;
    std::vector<std::vector<u8>> files(kFsr4Assets);
    for (u32 i = 0; i < kFsr4Assets; ++i) {
        // The "opt/" folder is tried first for each file, and the plain folder is used when the
        // file is absent there, so the two sets can be mixed. The failure message names the plain
        // path.
        if (!Fsr4ReadFile(directory + "opt/" + names[i], files[i]) &&
            !Fsr4ReadFile(directory + names[i], files[i])) {
            Fail("missing " + directory + names[i] + " (launcher: Graphics > Download FSR 4)",
                 true);
            return false;
        }
        if (i == 16 && files[i].size() != kFsr4InitializerBytes) {
            Fail("model weights have an unexpected size", true);
            return false;
        }
        if (i == 17 && files[i].size() != kFsr4PreWeightBytes) {
            Fail("model weights have an unexpected size", true);
            return false;
        }
        // SPIR-V is a stream of 32-bit words, and the bytes are handed over below as a uint32_t
        // pointer, so a size that is not a multiple of four cannot be a whole module.
        if (i < 16 && files[i].size() % 4 != 0) {
            Fail("invalid SPIR-V asset", true);
            return false;
        }
    }
    // Entry point names in the same order as the first sixteen files: index 1 is
    // "fsr4_model_v07_i8_pass1" and index 12 ends in "pass12". Being static, the strings outlive
    // the pointers taken from them with c_str.
    static const std::array<std::string, 16> entries = [] {
        std::array<std::string, 16> list;
        list[0] = "main";
        for (u32 pass = 1; pass <= 12; ++pass) {
            list[pass] = fmt::format("fsr4_model_v07_i8_pass{}", pass);
        }
        list[13] = list[14] = list[15] = "main";
        return list;
    }();
    auto generation = std::make_unique<Generation>();
    generation->scratch.assign(kFfxFsr4ScratchSize, 0);
    FfxFsr4VkCreateInfo info{};
    info.device = static_cast<VkDevice>(device);
    info.physical_device = static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice());
    for (u32 s = 0; s < kFfxFsr4Shaders; ++s) {
        info.shaders[s] = {reinterpret_cast<const uint32_t*>(files[s].data()), files[s].size(),
                           entries[s].c_str()};
    }
    info.initializer = files[16].data();
    info.initializer_size = files[16].size();
    info.pre_weights = files[17].data();
    info.pre_weights_size = files[17].size();
    info.scratch = generation->scratch.data();
    info.scratch_size = generation->scratch.size();
    if (const VkResult result = ffxFsr4VkCreateContext(&info, &generation->backend);
        result != VK_SUCCESS) {
        Fail(fmt::format("Vulkan backend creation failed ({})", static_cast<s32>(result)), true);
        return false;
    }
    // From here on a failure must go through DestroyGeneration, since simply dropping the
    // generation would leak the Vulkan context.
    generation->backend_created = true;
    // The pool is made once and shared by later generations. Timing is optional: without a pool,
    // or with a timestamp period of zero, the upscaler runs and the measurements are skipped.
    if (!query_pool) {
        timestamp_period = instance.GetPhysicalDevice().getProperties().limits.timestampPeriod;
        auto pool = device.createQueryPoolUnique(
            vk::QueryPoolCreateInfo{{}, vk::QueryType::eTimestamp, kFsr4Queries});
        if (pool.result == vk::Result::eSuccess && timestamp_period > 0.0f) {
            query_pool = std::move(pool.value);
        }
    }
    FfxFsr4CreateDesc desc{};
    desc.header.type = kFfxFsr4CreateDescType;
    desc.flags = kFfxFsr4DepthInverted;
    // The maximum sizes are rounded up to a multiple of 8: a width of 1366 becomes 1368, and 1080
    // stays 1080. The dispatch is still given the unrounded sizes.
    desc.max_render_width = (input.width + 7) & ~7u;
    desc.max_render_height = (input.height + 7) & ~7u;
    desc.max_display_width = (output.width + 7) & ~7u;
    desc.max_display_height = (output.height + 7) & ~7u;
    // The interface is set just for the creation call and cleared straight after, before the
    // result is looked at, so that the failure path does not leave a pointer to a destroyed back
    // end behind.
    ffxFsr4V07SetBackendInterface(&generation->backend);
    const int32_t code = ffxFsr4V07CreateContext(&generation->provider, &desc.header, nullptr);
    ffxFsr4V07SetBackendInterface(nullptr);
    if (code != 0) {
        Fail(fmt::format("provider context creation failed ({})", static_cast<u32>(code)), true);
        DestroyGeneration(generation);
        return false;
    }
    generation->provider_created = true;
    current = std::move(generation);
    output_size = output;
    input_size = input;
    const std::string_view name = PresetDisplayName(preset);
    LOG_WARNING(Render_Vulkan, "FSR 4: v07 INT8 {} running, {} tier, {}x{} -> {}x{}", name,
                assets.tier, input.width, input.height, output.width, output.height);
    std::printf("FSR 4: v07 INT8 %.*s, %s tier, %ux%u -> %ux%u\n", static_cast<int>(name.size()),
                name.data(), assets.tier, input.width, input.height, output.width, output.height);
    std::fflush(stdout);
    return true;
}

// Records one upscaled frame into the caller's command buffer and returns whether `output` will
// hold it. The buffer must be outside a render pass, and the three inputs must be in the transfer
// source layout, where they stay. Every false return comes before the first command that touches
// the output image, so the caller can still fill it another way.
bool Upscaler::Impl::Record(vk::CommandBuffer cmdbuf, const Input& colour, const Input& motion,
                            const Input& depth, const Output& output, float jitter_x,
                            float jitter_y, bool reset) {
    // Both switches are read once, at the first call, and hold for the life of the process.
    static const float mv_sign = MotionSignFrom(Common::Switch::Env("TOVI_FSR4_MV"));
    static const float sharpness = SharpnessFrom(Common::Switch::Env("TOVI_FSR4_SHARPNESS"));
    if (failed) {
        return false;
    }
    if (!DeviceSupported()) {
        Fail("the GPU lacks INT8 dot products / compute derivatives (FSR 4 needs a Radeon RX 7000 "
             "/ 9000 or similar)",
             true);
        return false;
    }
    // Checked before anything is recorded or rebuilt. The failure is temporary, because a later
    // frame may bring a depth image in another format.
    if (!DepthCopyable(depth.format)) {
        Fail(fmt::format("depth input format {} cannot be read as depth",
                         vk::to_string(depth.format)),
             false);
        return false;
    }
    // Only the colour and output sizes are fixed in the back end. Motion and depth may change size
    // without a rebuild, as Ensure replaces their staging images.
    const bool same_sizes = current && output.extent == output_size && colour.extent == input_size;
    if (!same_sizes) {
        if (current) {
            // The old back end may still be named by work recorded into this
            // very command buffer: it is retired with the current tick and
            // destroyed once the GPU has passed it, never by submitting
            // the caller's command buffer and waiting.
            retired_generations.push_back({scheduler.CurrentTick(), std::move(current)});
        }
        if (!CreateBackend(colour.extent, output.extent)) {
            return false;
        }
        // A new model context has no earlier frames to build on, so the history is reset whatever
        // the caller asked for.
        reset = true;
    }
    // Run before the new frame begins, so that slots the GPU has finished with are free and the
    // wait below is seldom needed.
    ReadTimer();
    const u64 frame = next_frame++;
    MasterSemaphore& semaphore = *scheduler.GetMasterSemaphore();
    VkResult begin = ffxFsr4VkBeginFrame(&current->backend, frame);
    while (begin == VK_NOT_READY) {
        // Only a frame whose batch is already in the queue can be waited
        // for; one recorded into the caller's open command buffer cannot.
        if (current->pending.empty() ||
            current->pending.front().tick > semaphore.LastSubmittedTick()) {
            break;
        }
        // Waits for the oldest frame. ReadTimer then retires it and removes it from `pending`, so
        // each turn shortens the list and the loop ends.
        scheduler.WaitMain(current->pending.front().tick);
        ReadTimer();
        begin = ffxFsr4VkBeginFrame(&current->backend, frame);
    }
    // No frame was begun, so nothing is added to `pending`. This frame is skipped and the next one
    // tries again.
    if (begin != VK_SUCCESS) {
        const s32 code = begin == VK_NOT_READY ? 1 : static_cast<s32>(begin);
        Fail(fmt::format("no free provider frame ({})", code), false);
        return false;
    }
    const u32 q = static_cast<u32>((frame * 2) & 62);
    if (query_pool) {
        // Vulkan requires a query to be reset before it is written again. The pair is reused every
        // 32 frames.
        cmdbuf.resetQueryPool(*query_pool, q, 2);
        cmdbuf.writeTimestamp(vk::PipelineStageFlagBits::eAllCommands, *query_pool, q);
    }
    StageImage& colour_in =
        Ensure(colour_stage, vk::Format::eR16G16B16A16Sfloat, colour.extent, true);
    StageImage& motion_in = Ensure(motion_stage, vk::Format::eR16G16Sfloat, motion.extent, true);
    StageImage& depth_in = Ensure(depth_stage, vk::Format::eR32Sfloat, depth.extent, true);
    // Four bytes a texel, computed in 64 bits so that large sizes cannot overflow: 1920x1080 needs
    // 8,294,400 bytes.
    const u64 depth_bytes = u64{depth.extent.width} * depth.extent.height * 4;
    // The buffer only grows. A smaller depth image uses its start, and a larger one replaces it,
    // with the old buffer kept until the GPU has passed the current tick.
    if (depth_buffer_size < depth_bytes || !depth_buffer.buffer) {
        if (depth_buffer.buffer) {
            retired_buffers.push_back({scheduler.CurrentTick(), std::move(depth_buffer)});
        }
        depth_buffer = VideoCore::UniqueBuffer{device, instance.GetAllocator()};
        depth_buffer.Create(vk::BufferCreateInfo{{},
                                                 depth_bytes,
                                                 vk::BufferUsageFlagBits::eTransferSrc |
                                                     vk::BufferUsageFlagBits::eTransferDst},
                            VideoCore::MemoryUsage::DeviceLocal, nullptr);
        depth_buffer_size = depth_bytes;
    }
    StageImage& out_stage =
        Ensure(output_stage, vk::Format::eR16G16B16A16Sfloat, output.extent, true);
    for (const StageImage* image : {&colour_in, &motion_in, &depth_in, &out_stage}) {
        if (!image->image.Get() || !image->view) {
            // The device could not hold a staging image (logged by the
            // allocation); the frame is given up, its slot retired by tick.
            Fail("staging images could not be allocated", false);
            current->pending.push_back({frame, scheduler.CurrentTick()});
            return false;
        }
    }
    // The previous contents are replaced in full, so the images can come from any tracked layout,
    // including undefined when they are new.
    for (StageImage* image : {&colour_in, &motion_in, &depth_in}) {
        Move(cmdbuf, *image, vk::ImageLayout::eTransferDstOptimal);
    }
    // A blit from an sRGB image would decode it to linear light. Copying the bytes into the UNORM
    // twin first keeps the encoded values: a byte of 128 reaches the model as about 0.50, where a
    // direct blit would give about 0.22.
    if (const std::optional<vk::Format> twin = Fsr4UnormTwin(colour.format)) {
        StageImage& linear = Ensure(colour_linear, *twin, colour.extent, false);
        Move(cmdbuf, linear, vk::ImageLayout::eTransferDstOptimal);
        Copy(cmdbuf, colour.image, linear.image.Get(), colour.extent);
        Move(cmdbuf, linear, vk::ImageLayout::eTransferSrcOptimal);
        Blit(cmdbuf, linear.image.Get(), colour_in.image.Get(), colour.extent, colour.extent);
    } else {
        Blit(cmdbuf, colour.image, colour_in.image.Get(), colour.extent, colour.extent);
    }
    Blit(cmdbuf, motion.image, motion_in.image.Get(), motion.extent, motion.extent);
    {
        // Vulkan does not allow a blit from a depth format to a colour one, so the depth goes
        // through a buffer. The row length is left at zero, which means tightly packed rows,
        // matching the size computed above.
        vk::BufferImageCopy region{};
        region.imageSubresource = {DepthAspect(depth.format), 0, 0, 1};
        region.imageExtent = vk::Extent3D{depth.extent.width, depth.extent.height, 1};
        cmdbuf.copyImageToBuffer(depth.image, vk::ImageLayout::eTransferSrcOptimal, *depth_buffer,
                                 region);
        // Without this barrier the second copy could read the buffer before the first has written
        // it.
        const vk::MemoryBarrier barrier{vk::AccessFlagBits::eTransferWrite,
                                        vk::AccessFlagBits::eTransferRead};
        cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                               vk::PipelineStageFlagBits::eTransfer, {}, barrier, {}, {});
        // The same region serves both copies, but the destination is a colour image, so the aspect
        // has to change.
        region.imageSubresource.aspectMask = vk::ImageAspectFlagBits::eColor;
        cmdbuf.copyBufferToImage(*depth_buffer, depth_in.image.Get(),
                                 vk::ImageLayout::eTransferDstOptimal, region);
    }
    // The layout must agree with the one registered with the back end below, and the barrier makes
    // the transfer writes visible to the compute passes.
    for (StageImage* image : {&colour_in, &motion_in, &depth_in}) {
        Move(cmdbuf, *image, vk::ImageLayout::eGeneral);
    }
    Move(cmdbuf, out_stage, vk::ImageLayout::eGeneral);

    const struct {
        const char* name;
        StageImage* image;
        bool write;
    } registrations[] = {{"color", &colour_in, false},
                         {"depth", &depth_in, false},
                         {"motion", &motion_in, false},
                         {"output", &out_stage, true}};
    // Tells the back end how each image is left before the dispatch and how it must be left
    // afterwards. Both are the general layout in the compute stage, so the layout tracked in
    // StageImage stays true and the later Move starts from the right one.
    for (const auto& entry : registrations) {
        FfxFsr4ExternalImageState state{};
        state.size = sizeof(state);
        state.image = static_cast<VkImage>(entry.image->image.Get());
        state.view = static_cast<VkImageView>(*entry.image->view);
        state.layout = state.final_layout = VK_IMAGE_LAYOUT_GENERAL;
        state.stages = state.final_stages = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        state.access = state.final_access =
            entry.write ? VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT
                        : VK_ACCESS_SHADER_READ_BIT;
        if (const VkResult r = ffxFsr4VkSetExternalImageState(&current->backend, &state);
            r != VK_SUCCESS) {
            Fail(fmt::format("external image registration failed ({}, {})", entry.name,
                             static_cast<s32>(r)),
                 false);
            // The frame has already been begun, so it is queued here too. Otherwise ReadTimer
            // would never hand its slot back.
            current->pending.push_back({frame, scheduler.CurrentTick()});
            return false;
        }
    }
    // Describes a stage image by its view and takes the size from the image itself, so a
    // description cannot disagree with what Ensure made. The image must have a view.
    const auto resource = [](const StageImage& image, u32 format, u32 usage) {
        FfxFsr4ExternalResource r{};
        r.handle = reinterpret_cast<u64>(static_cast<VkImageView>(*image.view));
        r.type = 2;
        r.format = format;
        r.width = image.width;
        r.height = image.height;
        r.depth = 1;
        r.mips = 1;
        r.usage = usage;
        return r;
    };
    FfxFsr4DispatchDesc desc{};
    desc.header.type = kFfxFsr4DispatchDescType;
    desc.command_buffer = static_cast<VkCommandBuffer>(cmdbuf);
    desc.colour = resource(colour_in, 4, 4);
    desc.depth = resource(depth_in, 28, 4);
    desc.motion = resource(motion_in, 18, 4);
    desc.output = resource(out_stage, 4, 2);
    desc.jitter[0] = jitter_x;
    desc.jitter[1] = jitter_y;
    // Scales by the size of the motion image, with the sign from the switch: a width of 1920 gives
    // -1920 by default and 1920 with "+".
    desc.motion_scale[0] = mv_sign * static_cast<float>(motion.extent.width);
    desc.motion_scale[1] = mv_sign * static_cast<float>(motion.extent.height);
    desc.render_size[0] = colour.extent.width;
    desc.render_size[1] = colour.extent.height;
    desc.display_size[0] = output.extent.width;
    desc.display_size[1] = output.extent.height;
    desc.sharpening = sharpness > 0.0f ? 1 : 0;
    desc.sharpness = sharpness;
    desc.frame_time_ms = 16.6f;
    desc.pre_exposure = 1.0f;
    desc.reset = reset ? 1 : 0;
    desc.camera_near = 0.1f;
    desc.camera_far = 10000.0f;
    desc.fov_y = 1.0f;
    desc.view_to_metres = 1.0f;
    const int32_t result = ffxFsr4V07Dispatch(&current->provider, &desc.header);
    // Queued before the result is examined, because the slot is taken and commands may have been
    // recorded even when the dispatch fails.
    current->pending.push_back({frame, scheduler.CurrentTick()});
    if (result != 0) {
        Fail(fmt::format("dispatch failed ({})", static_cast<u32>(result)), false);
        return false;
    }
    Move(cmdbuf, out_stage, vk::ImageLayout::eTransferSrcOptimal);
    // The output is borrowed in whatever layout the caller states. It is moved only if that is not
    // already the transfer destination layout, and is put back after the write.
    const bool restore = output.layout != vk::ImageLayout::eTransferDstOptimal;
    // The caller's earlier and later uses of the output are unknown here, so the barrier waits on
    // all commands and covers all memory access.
    const auto output_barrier = [&](vk::ImageLayout from, vk::ImageLayout to) {
        const vk::AccessFlags access =
            vk::AccessFlagBits::eMemoryRead | vk::AccessFlagBits::eMemoryWrite;
        const vk::ImageMemoryBarrier barrier{access,
                                             access,
                                             from,
                                             to,
                                             VK_QUEUE_FAMILY_IGNORED,
                                             VK_QUEUE_FAMILY_IGNORED,
                                             output.image,
                                             kFsr4ColourRange};
        cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                               vk::PipelineStageFlagBits::eAllCommands, {}, {}, {}, barrier);
    };
    if (restore) {
        output_barrier(output.layout, vk::ImageLayout::eTransferDstOptimal);
    }
    // The reverse of the colour input: a blit into an sRGB image would encode values that are
    // already encoded. The conversion to 8 bits goes into the UNORM twin, and the bytes are then
    // copied over unchanged.
    if (const std::optional<vk::Format> twin = Fsr4UnormTwin(output.format)) {
        StageImage& linear = Ensure(output_linear, *twin, output.extent, false);
        Move(cmdbuf, linear, vk::ImageLayout::eTransferDstOptimal);
        Blit(cmdbuf, out_stage.image.Get(), linear.image.Get(), output.extent, output.extent);
        Move(cmdbuf, linear, vk::ImageLayout::eTransferSrcOptimal);
        Copy(cmdbuf, linear.image.Get(), output.image, output.extent);
    } else {
        Blit(cmdbuf, out_stage.image.Get(), output.image, output.extent, output.extent);
    }
    if (restore) {
        output_barrier(vk::ImageLayout::eTransferDstOptimal, output.layout);
    }
    // Written after the last copy, so the measured time covers the staging work as well as the
    // model.
    if (query_pool) {
        cmdbuf.writeTimestamp(vk::PipelineStageFlagBits::eAllCommands, *query_pool, q + 1);
    }
    // Clearing the text marks the upscaler as working and lets the same failure be logged again if
    // it returns later.
    problem.clear();
    return true;
}

Upscaler::Upscaler(const Instance& instance, Scheduler& scheduler)
    : impl{std::make_unique<Impl>(instance, scheduler)} {}

Upscaler::~Upscaler() = default;

bool Upscaler::Record(vk::CommandBuffer cmdbuf, const Input& colour, const Input& motion,
                      const Input& depth, const Output& output, float jitter_x, float jitter_y,
                      bool reset) {
    return impl->Record(cmdbuf, colour, motion, depth, output, jitter_x, jitter_y, reset);
}

// Returns a reference to a string that the next Record call may change, so a caller that needs the
// text for longer has to copy it.
const std::string& Upscaler::Problem() const {
    return impl->problem;
}

} // namespace Vulkan::Fsr4Aa
