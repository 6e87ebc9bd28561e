// The enhancement pass's frame passes: the gameplay pass at the draw path's
// resolve, the video-frame classification and the video pass, over the
// runtime's entry table. Nothing in this system binds a runtime, so the
// pass never runs them past their first check; the test seam binds a
// stand-in runtime to exercise them.
#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/renderer_vulkan/upscale/vk_dlss5.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_upscaler_switches.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan::Dlss5 {

namespace {

// One image of a stream with its view and current layout.
struct Dlss5Image {
    // Starts out empty; Dlss5CreateImage makes the image and view and fills in the rest.
    Dlss5Image(vk::Device device, VmaAllocator allocator) : image{device, allocator} {}
    VideoCore::UniqueImage image;
    // Declared after `image`, so the view is destroyed before the image it looks at.
    vk::UniqueImageView view;
    vk::Format format = vk::Format::eR16G16B16A16Sfloat;
    // The layout the image will have once the commands recorded so far have run. Code that calls
    // Dlss5Layout directly and ends in a different layout has to update it, or the next transition
    // starts from the wrong one.
    vk::ImageLayout layout = vk::ImageLayout::eUndefined;
    u32 width = 0;
    u32 height = 0;
};
using Dlss5ImagePtr = std::unique_ptr<Dlss5Image>;

// A stream ("gameplay" or "video"): its features per pass and its images.
struct Dlss5Stream {
    const char* name = "";
    // One handle per chained model pass; 0 means there is none.
    std::array<u64, 3> feature{};
    // The settings generation each feature was built for. It is wider than the 32-bit generation
    // and signed, so -1 can never match a real one.
    std::array<s64, 3> feature_generation{-1, -1, -1};
    // The frame counter at the build. Apply uses it to leave a second or third pass out of the
    // frame that built it.
    std::array<u64, 3> built_frame{};
    // Set by a build and cleared at that feature's next evaluation, which is told to drop its
    // history.
    std::array<bool, 3> reset_pending{};
    // `input` is what the model reads and `composed` the finished frame. `encoded` and `answer`
    // are created only for path 2, which keeps copies apart from the images the model touches.
    Dlss5ImagePtr input, composed, encoded, answer;
    std::array<Dlss5ImagePtr, 3> pass;
    u32 width = 0;
    u32 height = 0;
    // While this equals the current generation the stream stays off; a change that advances the
    // generation lets it start again.
    s64 stopped_generation = -1;
    // Evaluation failures in a row. A success or a new build sets it back to 0.
    u32 failures = 0;
    bool reset_pending_stream = false;
    // These three fields cap the number of passes after a later pass failed. The cap holds for one
    // generation and one `passes` setting; `passes` is compared separately because changing it
    // alone does not advance the generation.
    s64 fallback_generation = -1;
    s32 fallback_passes = 0;
    s32 allowed = 3;
    // The starting value also forces a reset on the first evaluation: adding 1 wraps it to 0,
    // while the counter is at least 1 by then.
    u64 last_frame = ~0ULL; // frame counter of the last evaluation
};

Dlss5Stream Dlss5NamedStream(const char* name) {
    Dlss5Stream stream;
    stream.name = name;
    return stream;
}

// The frame passes' state (under `pass_mutex`). The runtime table stays
// empty unless a runtime binding (here only the test seam) fills it.
struct Dlss5Frames {
    // Taken by Apply, ApplyVideo, the release and several test seams; the helpers that build,
    // evaluate and retire expect it to be held already.
    std::mutex pass_mutex;
    Runtime runtime;
    // One object serves both streams, so what one evaluation leaves in it would be seen by the
    // next.
    NgxParameters params;
    vk::Device device;
    VmaAllocator allocator = nullptr;
    Testing::PassSwitches switches;
    // Counts runs of Dlss5Start, from gameplay and video together. A run of one pass therefore
    // breaks the other's sequence and makes it reset.
    u64 frame = 0;
    Dlss5Stream gameplay = Dlss5NamedStream("gameplay");
    Dlss5Stream video = Dlss5NamedStream("video");
    // Each entry pairs the frame counter at retirement with the object. Entries are appended as
    // the counter grows, so the front is the oldest.
    std::deque<std::pair<u64, u64>> feature_queue;
    std::deque<std::pair<u64, Dlss5ImagePtr>> image_queue;
    BuildLimiter limiter;
    std::unique_ptr<ComposeStep> compose;
    Dlss5ImagePtr video_depth, video_motion;
    // Lies outside the setting's range of 0 to 1, so it matches no real depth.
    float video_depth_value = -1.0f;
    u64 (*now_ms)() = nullptr;
    u64 placeholder = 4096; // feature handles without a model
};

// Allocated once and never deleted, so no destructor touches Vulkan objects at program exit, when
// the device may be gone. Dlss5ReleaseAll is what frees the contents.
Dlss5Frames& Frames() {
    static Dlss5Frames* const frames = new Dlss5Frames;
    return *frames;
}

bool Dlss5Running() {
    return Internal::RunningState();
}

} // namespace

namespace {

// Reads the replaceable clock if one is set. Callers compare differences between readings only, so
// its starting point is irrelevant.
u64 Dlss5Now(const Dlss5Frames& pass) {
    if (pass.now_ms) {
        return pass.now_ms();
    }
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// EvalImage carries handles as plain 64-bit numbers; Apply and Dlss5Evaluate cast them back. The
// number owns nothing.
u64 Dlss5Handle(vk::Image image) {
    return reinterpret_cast<u64>(static_cast<VkImage>(image));
}

u64 Dlss5Handle(vk::ImageView view) {
    return reinterpret_cast<u64>(static_cast<VkImageView>(view));
}

// Describes an image as it is at this moment. The layout is copied, so call this after the
// transition that the reader relies on, and keep the image alive while the description is in use.
Dlss::EvalImage Dlss5Eval(const Dlss5Image& owned) {
    Dlss::EvalImage eval;
    eval.image = Dlss5Handle(owned.image.Get());
    eval.view = Dlss5Handle(*owned.view);
    eval.format = static_cast<u32>(owned.format);
    eval.layout = static_cast<u32>(owned.layout);
    // The sum of the five usage flags Dlss5CreateImage requests: 1 + 2 + 4 + 8 + 16. Change both
    // together.
    eval.usage = 31;
    eval.width = owned.width;
    eval.height = owned.height;
    return eval;
}

// Between steps the images stay in GENERAL, so no layout change orders the work. This barrier
// makes one step's writes visible to the next, whichever stage does either.
void Dlss5FullBarrier(vk::CommandBuffer cmdbuf) {
    const vk::MemoryBarrier barrier{vk::AccessFlagBits::eMemoryWrite,
                                    vk::AccessFlagBits::eMemoryRead |
                                        vk::AccessFlagBits::eMemoryWrite};
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                           vk::PipelineStageFlagBits::eAllCommands, {}, barrier, {}, {});
}

// Covers colour, the first mip level and the first layer. Coming from the undefined layout it
// discards the contents. It takes a bare handle, so it works on the caller's images too and leaves
// Dlss5Image's `layout` to its users.
void Dlss5Layout(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout from,
                 vk::ImageLayout to) {
    const vk::ImageMemoryBarrier barrier{vk::AccessFlagBits::eMemoryWrite,
                                         vk::AccessFlagBits::eMemoryRead |
                                             vk::AccessFlagBits::eMemoryWrite,
                                         from,
                                         to,
                                         VK_QUEUE_FAMILY_IGNORED,
                                         VK_QUEUE_FAMILY_IGNORED,
                                         image,
                                         {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                           vk::PipelineStageFlagBits::eAllCommands, {}, {}, {}, barrier);
}

// Records nothing when the image is already in GENERAL, so it cannot stand in for a barrier
// between two uses.
void Dlss5ToGeneral(vk::CommandBuffer cmdbuf, Dlss5Image& owned) {
    if (owned.layout != vk::ImageLayout::eGeneral) {
        Dlss5Layout(cmdbuf, owned.image.Get(), owned.layout, vk::ImageLayout::eGeneral);
        owned.layout = vk::ImageLayout::eGeneral;
    }
}

// A copy between two images kept in GENERAL, through the transfer layouts.
void Dlss5CopyGeneral(vk::CommandBuffer cmdbuf, vk::Image from, vk::Image to,
                      const vk::ImageCopy& region) {
    // The transitions also order the copy: the first two wait for earlier writes, the last two
    // make the result visible. Both images end where they began, so their recorded `layout` stays
    // right.
    Dlss5Layout(cmdbuf, from, vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal);
    Dlss5Layout(cmdbuf, to, vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferDstOptimal);
    cmdbuf.copyImage(from, vk::ImageLayout::eTransferSrcOptimal, to,
                     vk::ImageLayout::eTransferDstOptimal, region);
    Dlss5Layout(cmdbuf, from, vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral);
    Dlss5Layout(cmdbuf, to, vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral);
}

// Returns null when the image cannot be made, which callers have to check; a failing view asserts
// instead. The new image has undefined contents and layout. The usage flags cover both compose
// variants as well as the copies and clears.
Dlss5ImagePtr Dlss5CreateImage(Dlss5Frames& pass, const char* label, vk::Format format, u32 width,
                               u32 height) {
    auto owned = std::make_unique<Dlss5Image>(pass.device, pass.allocator);
    const vk::ImageCreateInfo info{
        {},
        vk::ImageType::e2D,
        format,
        vk::Extent3D{width, height, 1},
        1,
        1,
        vk::SampleCountFlagBits::e1,
        vk::ImageTiling::eOptimal,
        vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
            vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
            vk::ImageUsageFlagBits::eColorAttachment,
        vk::SharingMode::eExclusive,
        {},
        vk::ImageLayout::eUndefined};
    const vk::Image image = owned->image.Create(info);
    if (!image) {
        return nullptr;
    }
    SetObjectName(pass.device, image, label);
    auto view = pass.device.createImageViewUnique({{},
                                                   image,
                                                   vk::ImageViewType::e2D,
                                                   format,
                                                   {},
                                                   {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
    ASSERT_MSG(view.result == vk::Result::eSuccess, "Failed to {}: vk::Result={}",
               "create dlss5 view", vk::to_string(view.result));
    owned->view = std::move(view.value);
    owned->format = format;
    owned->width = width;
    owned->height = height;
    LOG_INFO(Render_Vulkan, "DLSS 5: {} {}x{} = image {:#x}", label, width, height,
             Dlss5Handle(image));
    return owned;
}

// Moving the pointer out leaves the caller's null, which is how Dlss5EnsureImages knows to create
// a new image. An image already null is skipped.
void Dlss5RetireImage(Dlss5Frames& pass, Dlss5ImagePtr& owned) {
    if (owned) {
        pass.image_queue.emplace_back(pass.frame, std::move(owned));
    }
}

// Queues the handle rather than releasing it, since command buffers recorded earlier may still use
// it. The count of model copies drops only at the real release. Calling it twice is harmless
// because the slot is cleared.
void Dlss5RetireFeature(Dlss5Frames& pass, Dlss5Stream& stream, int p) {
    if (stream.feature[p] != 0) {
        pass.feature_queue.emplace_back(pass.frame, stream.feature[p]);
    }
    stream.feature[p] = 0;
    stream.feature_generation[p] = -1;
}

// Drops features and images together and zeroes the size. The stop and fallback fields are kept,
// so a resize does not restart a stream the model has refused.
void Dlss5RetireStream(Dlss5Frames& pass, Dlss5Stream& stream) {
    for (int p = 0; p < 3; ++p) {
        Dlss5RetireFeature(pass, stream, p);
        Dlss5RetireImage(pass, stream.pass[p]);
    }
    Dlss5RetireImage(pass, stream.input);
    Dlss5RetireImage(pass, stream.composed);
    Dlss5RetireImage(pass, stream.encoded);
    Dlss5RetireImage(pass, stream.answer);
    stream.width = 0;
    stream.height = 0;
}

void Dlss5ReleaseFeature(Dlss5Frames& pass, u64 feature) {
    if (pass.runtime.release) {
        pass.runtime.release(feature);
    }
    // Runs with the pass mutex held and takes the state mutex inside it. Code that already holds
    // the state mutex must not wait for the pass mutex, or the two could block each other.
    Internal::EditStatus([](Status& status) {
        if (status.model_copies > 0) {
            --status.model_copies;
        }
    });
}

// Releases what was retired 64 or more frames ago (everything when `drain`).
void Dlss5Pump(Dlss5Frames& pass, bool drain) {
    // Something retired at count 100 goes once the counter reaches 164. The queue is in order, so
    // the loop can stop at the first entry that is too young. With `drain` the age is ignored, and
    // the GPU must already be finished with the objects.
    while (!pass.feature_queue.empty() &&
           (drain || pass.frame >= pass.feature_queue.front().first + 64)) {
        Dlss5ReleaseFeature(pass, pass.feature_queue.front().second);
        pass.feature_queue.pop_front();
    }
    while (!pass.image_queue.empty() &&
           (drain || pass.frame >= pass.image_queue.front().first + 64)) {
        pass.image_queue.pop_front();
    }
}

// In the build's log line -1 stands for skin following the general structure setting.
float Dlss5Skin(const Settings& settings) {
    return settings.skin_follows ? -1.0f : settings.skin_structure;
}

// Makes sure pass `p` has a feature for this generation and returns true when it does. The size is
// not compared here: Dlss5EnsureImages retires the features when it changes, which empties the
// slot and leads to a new build.
bool Dlss5Build(Dlss5Frames& pass, vk::CommandBuffer cmdbuf, Dlss5Stream& stream, int p,
                const Settings& settings, s64 generation, u32 width, u32 height) {
    if (stream.feature[p] != 0 && stream.feature_generation[p] == generation) {
        return true;
    }
    // Asked before the old feature is retired. A refusal is no failure of the model: nothing is
    // stopped and the next frame simply tries again.
    if (!pass.limiter.Admit(Dlss5Now(pass))) {
        return false;
    }
    Dlss5RetireFeature(pass, stream, p);
    u64 feature = 0;
    if (pass.switches.nomodel) {
        pass.placeholder += 16; // 4112, 4128, ...
        feature = pass.placeholder;
    } else if (pass.runtime.create) {
        feature = pass.runtime.create(cmdbuf, pass.params, width, height, settings);
    }
    if (feature == 0) {
        const u32 code = pass.runtime.last_error ? *pass.runtime.last_error : 0;
        LOG_ERROR(Render_Vulkan, "DLSS 5: the model would not build {} pass {} ({:#x}) at {}x{}",
                  stream.name, p + 1, code, width, height);
        // A later pass can be given up while the earlier ones go on: if index 1 fails, `allowed`
        // becomes 1 and one pass keeps running. Without the first pass there is nothing to show,
        // so the stream stops until the generation changes.
        if (p > 0) {
            stream.fallback_generation = generation;
            stream.fallback_passes = settings.passes;
            stream.allowed = p;
        } else {
            stream.stopped_generation = generation;
            Internal::EditStatus([code](Status& status) {
                status.text = fmt::format("The model refused these settings (code {:#x}). Change "
                                          "a setting or press Defaults.",
                                          code);
            });
        }
        return false;
    }
    u32 copies = 0;
    {
        // The new count is read in the same edit that raises it, so the log line shows the number
        // belonging to this build.
        Internal::EditStatus([&copies](Status& status) { copies = ++status.model_copies; });
    }
    stream.feature[p] = feature;
    stream.feature_generation[p] = generation;
    stream.built_frame[p] = pass.frame;
    // A new feature has no history from earlier frames, so its first evaluation must not rely on
    // any.
    stream.reset_pending[p] = true;
    stream.failures = 0;
    LOG_INFO(
        Render_Vulkan,
        "DLSS 5: {} pass {} up at {}x{} (style {}, network {}, intensity {:.2f}, structure "
        "{:.2f}, tone {:.2f}, skin {:.2f}, auto mask {}) | model copies alive {}, VRAM {} / {} "
        "MB",
        stream.name, p + 1, width, height, settings.style, settings.preset, settings.intensity,
        settings.local_structure, settings.local_tone, Dlss5Skin(settings), settings.auto_mask,
        copies, 0, 0);
    return true;
}

// Returns 1 on success; callers treat every other value as a failure. An empty `evaluate` entry
// gives 0.
u32 Dlss5Evaluate(Dlss5Frames& pass, vk::CommandBuffer cmdbuf, Dlss5Stream& stream, int p,
                  const Dlss::EvalImage& color, const Dlss::EvalImage& depth,
                  const Dlss::EvalImage& motion, float mv_x, float mv_y,
                  const Dlss::EvalImage& output, bool reset, const Settings& settings) {
    if (pass.switches.nomodel) {
        // No model: the colour input is the answer.
        const vk::ImageCopy region{{vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                   {},
                                   {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                   {},
                                   {output.width, output.height, 1}};
        // Both images have to be in GENERAL here, as they would be for the model. The copy covers
        // the output's size, which equals the input's in both passes.
        Dlss5CopyGeneral(cmdbuf, vk::Image{reinterpret_cast<VkImage>(color.image)},
                         vk::Image{reinterpret_cast<VkImage>(output.image)}, region);
        return 1;
    }
    const u32 result =
        pass.runtime.evaluate
            ? pass.runtime.evaluate(cmdbuf, stream.feature[p], pass.params, color, depth, motion,
                                    mv_x, mv_y, output, reset, settings)
            : 0;
    // The parameter object outlives this call and is shared by both streams, so its image names
    // are set back to null rather than left pointing at images that may be retired. The cast
    // selects the pointer overload of Set.
    for (const char* name : {"DLSSNR.Color", "DLSSNR.Depth", "DLSSNR.MVec", "DLSSNR.Output"}) {
        pass.params.Set(name, static_cast<void*>(nullptr));
    }
    return result;
}

// A failure of the first (or the single video) pass.
void Dlss5EvaluateFailed(Dlss5Frames& pass, Dlss5Stream& stream, s64 generation, u32 code) {
    // Failures 1 to 7 are logged and cost their frame. The eighth in a row also retires the
    // stream's features and stops it for this generation, so an evaluation that keeps failing is
    // not repeated forever.
    ++stream.failures;
    if (stream.failures <= 8) {
        LOG_ERROR(Render_Vulkan, "DLSS 5: {} evaluate failed ({:#x})", stream.name, code);
    }
    if (stream.failures >= 8) {
        for (int p = 0; p < 3; ++p) {
            Dlss5RetireFeature(pass, stream, p);
        }
        stream.stopped_generation = generation;
        Internal::EditStatus([code](Status& status) {
            status.text =
                fmt::format("The model stopped (evaluate {:#x}). Change a setting to retry.", code);
        });
    }
}

// Creates what is missing for `n` passes and leaves existing images alone. It reports no failure
// itself; callers ask Dlss5ImagesReady afterwards.
void Dlss5EnsureImages(Dlss5Frames& pass, Dlss5Stream& stream, u32 width, u32 height, int n) {
    if (!stream.input || stream.width != width || stream.height != height) {
        if (stream.input) {
            // The features go too, because they were built for the old size. The old images wait
            // in the queue, since earlier frames may still be using them.
            Dlss5RetireStream(pass, stream);
        }
        constexpr auto kFormat = vk::Format::eR16G16B16A16Sfloat;
        stream.input = Dlss5CreateImage(pass, "DLSS 5 input", kFormat, width, height);
        stream.composed = Dlss5CreateImage(pass, "DLSS 5 composed", kFormat, width, height);
        stream.width = width;
        stream.height = height;
        LOG_INFO(Render_Vulkan, "DLSS 5: {} images {}x{}", stream.name, width, height);
    }
    // Only path 2 needs the extra pair, so the other paths do not pay for two more full-size
    // images.
    if (pass.switches.path == 2) {
        if (!stream.encoded) {
            stream.encoded = Dlss5CreateImage(pass, "DLSS 5 encoded",
                                              vk::Format::eR16G16B16A16Sfloat, width, height);
        }
        if (!stream.answer) {
            stream.answer = Dlss5CreateImage(pass, "DLSS 5 answer", vk::Format::eR16G16B16A16Sfloat,
                                             width, height);
        }
    }
    for (int p = 0; p < n; ++p) {
        if (!stream.pass[p]) {
            stream.pass[p] = Dlss5CreateImage(pass, "DLSS 5 pass", vk::Format::eR16G16B16A16Sfloat,
                                              width, height);
        }
    }
}

// Checks the images that each path needs. Callers on path 2 test `encoded` themselves.
bool Dlss5ImagesReady(const Dlss5Stream& stream, int n) {
    if (!stream.input || !stream.composed) {
        return false;
    }
    for (int p = 0; p < n; ++p) {
        if (!stream.pass[p]) {
            return false;
        }
    }
    return true;
}

void Dlss5Copy(vk::CommandBuffer cmdbuf, Dlss5Image& from, Dlss5Image& to) {
    const vk::ImageCopy region{{vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                               {},
                               {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                               {},
                               {from.width, from.height, 1}};
    Dlss5CopyGeneral(cmdbuf, from.image.Get(), to.image.Get(), region);
    Dlss5FullBarrier(cmdbuf);
}

// Turns the switches into the 4-byte numbers the shader block expects. Gameplay uses modes 0 and
// 2, video 1 and 3; the shader reads `linear` in mode 1 only.
ComposeParams Dlss5Params(const Settings& settings, u32 mode, bool linear) {
    ComposeParams params;
    params.mode = mode;
    params.source_is_linear = linear ? 1 : 0;
    params.compare = settings.compare ? 1 : 0;
    params.split = settings.split;
    params.transfer = settings.transfer;
    params.colour = settings.colour;
    params.max_ratio = settings.max_ratio;
    params.saturation = settings.saturation;
    return params;
}

// The common start of both passes under the pass mutex; false outside state 3.
bool Dlss5Start(Dlss5Frames& pass, Settings& settings, s64& generation) {
    // The counter moves before the pass decides whether it has work, so retired objects still grow
    // old while enhancement is disabled or stopped.
    ++pass.frame;
    Dlss5Pump(pass, false);
    u32 current = 0;
    // A copy is taken once, so a settings change during the pass cannot mix old and new values
    // within one frame.
    Internal::Snapshot(settings, current);
    generation = current;
    return true;
}

} // namespace

namespace {

// Retires both streams and the video images and releases everything at
// once (the runtime binding's part of Shutdown).
void Dlss5ReleaseAll() {
    // Taking the mutex lets a pass that is still recording finish first. Everything is first moved
    // to the queues and then drained without the 64-frame wait, so the GPU must be idle with
    // respect to these objects.
    Dlss5Frames& pass = Frames();
    std::scoped_lock serial{pass.pass_mutex};
    Dlss5RetireStream(pass, pass.gameplay);
    Dlss5RetireStream(pass, pass.video);
    Dlss5RetireImage(pass, pass.video_depth);
    Dlss5RetireImage(pass, pass.video_motion);
    Dlss5Pump(pass, true);
    // The step's pipelines belong to the current device; the next pass builds new ones for
    // whatever device is bound then.
    pass.compose.reset();
}

} // namespace

// --- frame passes ---------------------------------------------------------

std::optional<Dlss::EvalImage> Apply(const Instance&, vk::CommandBuffer cmdbuf,
                                     const Dlss::EvalImage& color, const Dlss::EvalImage& motion,
                                     const Dlss::EvalImage& depth, bool reset) {
    // Prepares the images and features, encodes the colour image, runs up to three model passes
    // and composes the answer over the frame. When nothing is returned, there is no enhanced image
    // for this frame. A returned image belongs to the stream and is overwritten by later calls.
    Dlss5Frames& pass = Frames();
    // Tested without the lock, so a pass that is not running costs one atomic load. The state may
    // change while waiting for the mutex, hence the second test.
    if (!Dlss5Running()) {
        return std::nullopt;
    }
    std::scoped_lock serial{pass.pass_mutex};
    if (!Dlss5Running()) {
        return std::nullopt; // shut down meanwhile
    }
    Settings settings;
    s64 generation = 0;
    Dlss5Start(pass, settings, generation);
    Dlss5Stream& stream = pass.gameplay;
    Dlss5Stream& video = pass.video;
    // Frees the video stream's model copies after more than 600 counted frames without a video
    // evaluation: last used at 100, retired at 701. Its images are kept.
    if (video.feature[0] != 0 && video.last_frame != ~0ULL && pass.frame - video.last_frame > 600) {
        for (int p = 0; p < 3; ++p) {
            Dlss5RetireFeature(pass, video, p);
        }
    }
    // Disabling keeps the features, so switching back on needs no rebuild if the generation is
    // unchanged. The model has missed frames meanwhile, so a reset is noted for its return.
    if (!settings.enabled || stream.stopped_generation == generation) {
        stream.reset_pending_stream = true;
        Internal::EditStatus([](Status& status) {
            status.gameplay_active = false;
            status.video_active = false;
            status.passes_run = 0;
        });
        return std::nullopt;
    }
    // Path 1 runs a single pass whatever the setting says, and its result skips the compose step.
    const bool path1 = pass.switches.path == 1;
    const int count = path1 ? 1 : std::clamp(settings.passes, 1, 3);
    Dlss5EnsureImages(pass, stream, color.width, color.height, count);
    if (!pass.compose) {
        pass.compose = std::make_unique<ComposeStep>(pass.device);
    }
    // Lowering the pass count gives back the model copies above it, while their images stay for a
    // later increase.
    for (int p = count; p < 3; ++p) {
        Dlss5RetireFeature(pass, stream, p);
    }
    if (!Dlss5ImagesReady(stream, count) || (pass.switches.path == 2 && !stream.encoded)) {
        return std::nullopt;
    }
    int limit = 3;
    // The cap from an earlier failure holds only for the same generation and pass count. Otherwise
    // it is lifted and the passes are tried afresh.
    if (stream.fallback_generation == generation && stream.fallback_passes == settings.passes) {
        limit = stream.allowed;
        if (limit <= 0) {
            return std::nullopt;
        }
    } else {
        stream.fallback_generation = -1;
        stream.allowed = 3;
    }
    const u32 width = color.width;
    const u32 height = color.height;
    if (!Dlss5Build(pass, cmdbuf, stream, 0, settings, generation, width, height)) {
        return std::nullopt;
    }
    const bool built0 = stream.built_frame[0] == pass.frame;
    int run = 1;
    // At most one feature is built per call, and a later pass first runs in the frame after its
    // build. With three passes and nothing built yet: frame 1 builds and runs the first; frame 2
    // builds the second and runs one; frame 3 builds the third and runs two; frame 4 runs three.
    if (count >= 2 && limit >= 2 && !built0 &&
        Dlss5Build(pass, cmdbuf, stream, 1, settings, generation, width, height) &&
        stream.built_frame[1] != pass.frame) {
        run = 2;
        if (count >= 3 && limit >= 3 &&
            Dlss5Build(pass, cmdbuf, stream, 2, settings, generation, width, height) &&
            stream.built_frame[2] != pass.frame) {
            run = 3;
        }
    }
    bool eval_reset = reset;
    // History is only usable if the previous counted frame was also evaluated by this stream. A
    // new first feature, a disabled spell, or a video pass or early return in between breaks that.
    if (built0 || stream.reset_pending_stream || stream.last_frame + 1 != pass.frame) {
        eval_reset = true;
    }
    stream.reset_pending_stream = false;
    if (pass.switches.reset) {
        eval_reset = true;
    }
    stream.last_frame = pass.frame;
    const vk::Image color_image{reinterpret_cast<VkImage>(color.image)};
    const vk::ImageView color_view{reinterpret_cast<VkImageView>(color.view)};
    const auto color_layout = static_cast<vk::ImageLayout>(color.layout);

    if (path1) {
        // The game's image is borrowed, so it goes back to the layout it arrived in after the
        // copy.
        Dlss5Layout(cmdbuf, color_image, color_layout, vk::ImageLayout::eTransferSrcOptimal);
        Dlss5Layout(cmdbuf, stream.input->image.Get(), stream.input->layout,
                    vk::ImageLayout::eTransferDstOptimal);
        const vk::ImageCopy region{{vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                   {},
                                   {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                   {},
                                   {width, height, 1}};
        cmdbuf.copyImage(color_image, vk::ImageLayout::eTransferSrcOptimal,
                         stream.input->image.Get(), vk::ImageLayout::eTransferDstOptimal, region);
        Dlss5Layout(cmdbuf, color_image, vk::ImageLayout::eTransferSrcOptimal, color_layout);
        Dlss5Layout(cmdbuf, stream.input->image.Get(), vk::ImageLayout::eTransferDstOptimal,
                    vk::ImageLayout::eGeneral);
        // The transitions above went through Dlss5Layout, which does not record the result, so it
        // is noted here.
        stream.input->layout = vk::ImageLayout::eGeneral;
        Dlss5ToGeneral(cmdbuf, *stream.pass[0]);
        const u32 result = Dlss5Evaluate(pass, cmdbuf, stream, 0, Dlss5Eval(*stream.input), depth,
                                         motion, 0.0f, 0.0f, Dlss5Eval(*stream.pass[0]),
                                         eval_reset || stream.reset_pending[0], settings);
        stream.reset_pending[0] = false;
        if (result != 1) {
            Dlss5EvaluateFailed(pass, stream, generation, result);
            return std::nullopt;
        }
        stream.failures = 0;
        Dlss5FullBarrier(cmdbuf);
        Internal::EditStatus([width, height](Status& status) {
            const u64 frames = ++status.gameplay_frames;
            // Logs the first frame and then each 1800th, so a running pass does not flood the log.
            if (frames == 1 || frames % 1800 == 0) {
                LOG_INFO(Render_Vulkan, "DLSS 5: running ({} gameplay frames, round 1 path)",
                         frames);
            }
            status.gameplay_active = true;
            status.passes_run = 1;
            status.width = width;
            status.height = height;
        });
        return Dlss5Eval(*stream.pass[0]);
    }

    // Encode, the model passes, compose.
    const bool path2 = pass.switches.path == 2;
    Dlss5ToGeneral(cmdbuf, *stream.input);
    Dlss5ToGeneral(cmdbuf, *stream.composed);
    for (int p = 0; p < run; ++p) {
        Dlss5ToGeneral(cmdbuf, *stream.pass[p]);
    }
    if (path2) {
        Dlss5ToGeneral(cmdbuf, *stream.encoded);
        Dlss5ToGeneral(cmdbuf, *stream.answer);
    }
    const bool color_general = color_layout == vk::ImageLayout::eGeneral;
    if (!color_general) {
        Dlss5Layout(cmdbuf, color_image, color_layout, vk::ImageLayout::eGeneral);
    }
    // On path 2 the frame is encoded into its own image and copied to the model's input. The final
    // compose then reads the encoded image, not the one the model was given.
    Dlss5Image& frame_input = path2 ? *stream.encoded : *stream.input;
    // Mode 0 reads the source alone; the repeated view only fills the other two parameters.
    pass.compose->Record(cmdbuf, pass.switches.compute, Dlss5Params(settings, 0, false), color_view,
                         color_view, color_view, *frame_input.view, width, height);
    if (!color_general) {
        Dlss5Layout(cmdbuf, color_image, vk::ImageLayout::eGeneral, color_layout);
    }
    Dlss5FullBarrier(cmdbuf);
    if (path2) {
        Dlss5Copy(cmdbuf, *stream.encoded, *stream.input);
    }
    float mv_x = 0.0f;
    float mv_y = 0.0f;
    // At 1920 x 1080, mode 0 hands over -1920 and -1080 as motion scales, mode 1 hands over -1 for
    // both, and mode 2 leaves both at 0.
    if (settings.mv_mode == 0) {
        mv_x = -static_cast<float>(width);
        mv_y = -static_cast<float>(height);
    } else if (settings.mv_mode == 1) {
        mv_x = -1.0f;
        mv_y = -1.0f;
    }
    int done = 0;
    for (int p = 0; p < run; ++p) {
        // The passes form a chain: the first reads the encoded frame and each later one reads the
        // output of the pass before it, so the barrier after a success is needed before the next
        // step.
        const Dlss5Image& source = p == 0 ? *stream.input : *stream.pass[p - 1];
        const u32 result = Dlss5Evaluate(pass, cmdbuf, stream, p, Dlss5Eval(source), depth, motion,
                                         mv_x, mv_y, Dlss5Eval(*stream.pass[p]),
                                         eval_reset || stream.reset_pending[p], settings);
        stream.reset_pending[p] = false;
        if (result == 1) {
            Dlss5FullBarrier(cmdbuf);
            done = p + 1;
            continue;
        }
        // Without a first answer there is nothing to compose. If a later pass fails, the frame is
        // still finished with the answers so far: a failure at index 1 leaves `done` at 1.
        if (p == 0) {
            Dlss5EvaluateFailed(pass, stream, generation, result);
            return std::nullopt;
        }
        LOG_ERROR(Render_Vulkan,
                  "DLSS 5: gameplay pass {} evaluate failed ({:#x}) - running {} pass(es)", p + 1,
                  result, p);
        Dlss5RetireFeature(pass, stream, p);
        // When the second pass fails, the third loses its input, so its model copy is retired as
        // well.
        if (p != 2) {
            Dlss5RetireFeature(pass, stream, 2);
        }
        stream.fallback_generation = generation;
        stream.fallback_passes = settings.passes;
        stream.allowed = p;
        break;
    }
    stream.failures = 0;
    // `done` is at least 1 here, because a failing first pass has already returned.
    Dlss5Image* answer = stream.pass[done - 1].get();
    if (path2) {
        Dlss5Copy(cmdbuf, *answer, *stream.answer);
        answer = stream.answer.get();
    }
    // Mode 2 lays the answer's light and colour over the encoded frame and swaps red and blue back
    // to the order of the game's images.
    pass.compose->Record(cmdbuf, pass.switches.compute, Dlss5Params(settings, 2, false),
                         *frame_input.view, *frame_input.view, *answer->view,
                         *stream.composed->view, width, height);
    Dlss5FullBarrier(cmdbuf);
    Internal::EditStatus([done, width, height](Status& status) {
        const u64 frames = ++status.gameplay_frames;
        if (frames == 1 || frames % 1800 == 0) {
            LOG_INFO(Render_Vulkan,
                     "DLSS 5: running ({} gameplay frames, {} passes) | model copies alive {}, "
                     "VRAM {} / {} MB",
                     frames, done, status.model_copies, status.vram_used_mb, status.vram_budget_mb);
        }
        status.gameplay_active = true;
        status.passes_run = done;
        status.width = width;
        status.height = height;
    });
    return Dlss5Eval(*stream.composed);
}

namespace {

struct Dlss5Kinds {
    // The settled kind, an index into kDlss5KindNames; `last_raw` and `run` track the unsettled
    // reading of recent frames.
    int kind = 0;
    int last_raw = -1;
    u32 run = 0;
    u64 frames = 0;
    // When the resolve count was last seen to change, in the clock of Dlss5Now.
    u64 last_move_ms = 0;
};

Dlss5Kinds& Dlss5KindState() {
    static Dlss5Kinds kinds;
    return kinds;
}

constexpr std::array<const char*, 3> kDlss5KindNames{"game-rendered", "video cutscene",
                                                     "no T2x resolve, no video"};

} // namespace

bool VideoFrame(u64 previous_resolves) {
    Dlss5Frames& pass = Frames();
    // Returning here leaves the classification as it was, so frames seen while the upscaler is off
    // or not ready are not counted.
    if (!Dlss5Running() || !Dlss::g_ready.load() || !Dlss::g_user_on.load()) {
        return false;
    }
    Dlss5Kinds& kinds = Dlss5KindState();
    const u64 now = Dlss5Now(pass);
    int raw = 2;
    // A changed resolve count means the game drew the frame. A video needs 500 ms without a
    // resolve and a decode less than 250 ms old: with the last resolve at 1000, a decode at 1400
    // and now at 1600, the gaps are 600 and 200, so the reading is 1. Otherwise it stays 2.
    if (g_resolves.load() != previous_resolves) {
        kinds.last_move_ms = now;
        raw = 0;
    } else if (now - kinds.last_move_ms >= 500 && now - g_last_decode_ms.load() < 250) {
        raw = 1;
    }
    kinds.run = raw == kinds.last_raw ? kinds.run + 1 : 1;
    kinds.last_raw = raw;
    // The kind changes only after three equal readings in a row, so a single odd frame does not
    // switch it back and forth.
    if (kinds.run >= 3 && raw != kinds.kind) {
        LOG_INFO(Render_Vulkan, "DLSS 5: frames now {} (after {} {} flips)", kDlss5KindNames[raw],
                 kinds.frames, kDlss5KindNames[kinds.kind]);
        kinds.kind = raw;
        kinds.frames = 1;
    } else {
        ++kinds.frames;
    }
    const Settings settings = GetSettings();
    // The settled kind lags behind by up to two frames. Testing the time since the last resolve
    // again ends the video pass on the first game-drawn frame.
    return kinds.kind == 1 && now - kinds.last_move_ms >= 500 && settings.enabled &&
           settings.video && pass.switches.video;
}

std::optional<vk::ImageView> ApplyVideo(const Instance&, vk::CommandBuffer cmdbuf,
                                        vk::ImageView view, u32 width, u32 height,
                                        bool source_is_linear) {
    // The video counterpart of Apply: one model pass, with constant depth and motion in place of
    // the game's. It does not test `enabled` or `video`; VideoFrame does that, so it should be
    // asked first.
    Dlss5Frames& pass = Frames();
    if (!Dlss5Running() || pass.switches.path == 1) {
        return std::nullopt;
    }
    std::scoped_lock serial{pass.pass_mutex};
    if (!Dlss5Running()) {
        return std::nullopt; // shut down meanwhile
    }
    Settings settings;
    s64 generation = 0;
    Dlss5Start(pass, settings, generation);
    Dlss5Stream& stream = pass.video;
    if (stream.stopped_generation == generation) {
        return std::nullopt;
    }
    // Has to be worked out before Dlss5EnsureImages, which stores the new size in the stream.
    const bool resized = stream.width != width || stream.height != height;
    Dlss5EnsureImages(pass, stream, width, height, 1);
    if (!pass.compose) {
        pass.compose = std::make_unique<ComposeStep>(pass.device);
    }
    if (!Dlss5ImagesReady(stream, 1) || (pass.switches.path == 2 && !stream.encoded)) {
        return std::nullopt;
    }
    // A video has no depth or motion of its own, so two constant images stand in. They are reused
    // until the size or the depth setting changes, and the old pair is retired because earlier
    // frames may still read it.
    if (resized || !pass.video_depth || pass.video_depth_value != settings.video_depth) {
        Dlss5RetireImage(pass, pass.video_depth);
        Dlss5RetireImage(pass, pass.video_motion);
        pass.video_depth =
            Dlss5CreateImage(pass, "DLSS 5 video depth", vk::Format::eR32Sfloat, width, height);
        pass.video_motion =
            Dlss5CreateImage(pass, "DLSS 5 video motion", vk::Format::eR16G16Sfloat, width, height);
        if (!pass.video_depth || !pass.video_motion) {
            return std::nullopt;
        }
        Dlss5ToGeneral(cmdbuf, *pass.video_depth);
        Dlss5ToGeneral(cmdbuf, *pass.video_motion);
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        // Every pixel gets the same depth, and motion is zero throughout. Clearing needs GENERAL
        // or the transfer layout, so the transitions come first.
        cmdbuf.clearColorImage(
            pass.video_depth->image.Get(), vk::ImageLayout::eGeneral,
            vk::ClearColorValue{std::array<float, 4>{settings.video_depth, 0.0f, 0.0f, 0.0f}},
            range);
        cmdbuf.clearColorImage(pass.video_motion->image.Get(), vk::ImageLayout::eGeneral,
                               vk::ClearColorValue{std::array<float, 4>{}}, range);
        // The model reads both images later in this command buffer, so the clears must be finished
        // and visible by then.
        Dlss5FullBarrier(cmdbuf);
        pass.video_depth_value = settings.video_depth;
    }
    if (!Dlss5Build(pass, cmdbuf, stream, 0, settings, generation, width, height)) {
        return std::nullopt;
    }
    const bool path2 = pass.switches.path == 2;
    Dlss5ToGeneral(cmdbuf, *stream.input);
    Dlss5ToGeneral(cmdbuf, *stream.composed);
    Dlss5ToGeneral(cmdbuf, *stream.pass[0]);
    if (path2) {
        Dlss5ToGeneral(cmdbuf, *stream.encoded);
        Dlss5ToGeneral(cmdbuf, *stream.answer);
    }
    Dlss5Image& frame_input = path2 ? *stream.encoded : *stream.input;
    // Mode 1 encodes to sRGB only if the source is linear and does not swap channels. The caller's
    // view is sampled in GENERAL and no transition is recorded for it, so it must already be in
    // that layout.
    pass.compose->Record(cmdbuf, pass.switches.compute, Dlss5Params(settings, 1, source_is_linear),
                         view, view, view, *frame_input.view, width, height);
    Dlss5FullBarrier(cmdbuf);
    if (path2) {
        Dlss5Copy(cmdbuf, *stream.encoded, *stream.input);
    }
    // `video_fresh` treats each frame as the start of a new sequence. The other conditions cover a
    // gap in the counted frames, a new feature and the test switch.
    bool eval_reset = settings.video_fresh || stream.last_frame + 1 != pass.frame ||
                      stream.reset_pending[0] || pass.switches.reset;
    stream.last_frame = pass.frame;
    stream.reset_pending[0] = false;
    Dlss::EvalImage depth = Dlss5Eval(*pass.video_depth);
    const u32 result = Dlss5Evaluate(pass, cmdbuf, stream, 0, Dlss5Eval(*stream.input), depth,
                                     Dlss5Eval(*pass.video_motion), 0.0f, 0.0f,
                                     Dlss5Eval(*stream.pass[0]), eval_reset, settings);
    if (result != 1) {
        Dlss5EvaluateFailed(pass, stream, generation, result);
        Internal::EditStatus([](Status& status) { status.video_active = false; });
        return std::nullopt;
    }
    stream.failures = 0;
    Dlss5FullBarrier(cmdbuf);
    Dlss5Image* answer = stream.pass[0].get();
    if (path2) {
        Dlss5Copy(cmdbuf, *answer, *stream.answer);
        answer = stream.answer.get();
    }
    // Mode 3 composes like mode 2 but returns linear values in normal channel order.
    pass.compose->Record(cmdbuf, pass.switches.compute, Dlss5Params(settings, 3, source_is_linear),
                         *frame_input.view, *frame_input.view, *answer->view,
                         *stream.composed->view, width, height);
    // The result is handed out ready for sampling. Recording the new layout lets the next video
    // frame move the image back to GENERAL before writing to it.
    Dlss5Layout(cmdbuf, stream.composed->image.Get(), vk::ImageLayout::eGeneral,
                vk::ImageLayout::eShaderReadOnlyOptimal);
    stream.composed->layout = vk::ImageLayout::eShaderReadOnlyOptimal;
    Internal::EditStatus([width, height](Status& status) {
        const u64 frames = ++status.video_frames;
        if (frames == 1 || frames % 1800 == 0) {
            LOG_INFO(Render_Vulkan, "DLSS 5: video frames {} ({}x{})", frames, width, height);
        }
        status.video_active = true;
    });
    // The view still belongs to the stream: the next video pass writes to the same image, and a
    // resize retires it.
    return *stream.composed->view;
}

// --- test seams -------------------------------------------------------------

namespace Testing {

PassSwitches PassSwitchesFrom(const char* reset, const char* nomodel, const char* compute,
                              const char* path, const char* video) {
    using Common::Switch::BeginsWith;
    PassSwitches switches;
    switches.reset = BeginsWith(reset, '1');
    switches.nomodel = BeginsWith(nomodel, '1');
    switches.compute = BeginsWith(compute, '1');
    switches.path = BeginsWith(path, '1') ? 1 : BeginsWith(path, '2') ? 2 : 0;
    // The only switch that is on when unset, hence the reversed test.
    switches.video = !BeginsWith(video, '0');
    return switches;
}

PassSwitches PassSwitchesFromEnvironment() {
    using Common::Switch::Env;
    // The five texts have the same type, so the compiler would not notice two of them swapped; the
    // order has to follow PassSwitchesFrom.
    return PassSwitchesFrom(Env("ORVANE_DLSS5_RESET"), Env("ORVANE_DLSS5_NOMODEL"),
                            Env("ORVANE_DLSS5_COMPUTE"), Env("ORVANE_DLSS5_PATH"),
                            Env("ORVANE_DLSS5_VIDEO"));
}

void BindRuntimeForTest(const Instance& instance, const Runtime& runtime,
                        const PassSwitches& switches) {
    // Runs first so that existing features are released through the table that created them. It
    // takes the pass mutex itself, so it must stay outside the locked block below.
    Dlss5ReleaseAll();
    Dlss5Frames& pass = Frames();
    {
        std::scoped_lock serial{pass.pass_mutex};
        pass.runtime = runtime;
        pass.device = instance.GetDevice();
        pass.allocator = instance.GetAllocator();
        pass.switches = switches;
        // Fresh streams also forget stops, fallbacks and failure counts from the previous binding.
        // The frame counter goes on from where it was.
        pass.gameplay = Dlss5NamedStream("gameplay");
        pass.video = Dlss5NamedStream("video");
        pass.limiter = BuildLimiter{};
        pass.placeholder = 4096;
        pass.video_depth_value = -1.0f;
        Dlss5KindState() = Dlss5Kinds{};
    }
    // The release hook and the table are in place before state 3 is entered, because from then on
    // the passes run and Shutdown may call the hook.
    Internal::g_release_frames = Dlss5ReleaseAll;
    SetStateForTest(State::Running);
}

void SetSwitchesForTest(const PassSwitches& switches) {
    Dlss5Frames& pass = Frames();
    std::scoped_lock serial{pass.pass_mutex};
    pass.switches = switches;
}

void SetClockForTest(u64 (*now_ms)()) {
    Frames().now_ms = now_ms;
    // Times noted with the old clock cannot be compared with the new one, so the classification
    // starts again.
    Dlss5KindState() = Dlss5Kinds{};
}

// Counts features that are retired but not yet released; those still held by a stream are not
// included.
std::size_t QueuedFeaturesForTest() {
    Dlss5Frames& pass = Frames();
    std::scoped_lock serial{pass.pass_mutex};
    return pass.feature_queue.size();
}

std::size_t QueuedImagesForTest() {
    Dlss5Frames& pass = Frames();
    std::scoped_lock serial{pass.pass_mutex};
    return pass.image_queue.size();
}

} // namespace Testing

} // namespace Vulkan::Dlss5
