// Drives ToviOverlay on the renderer's device (lavapipe, window instance,
// validation layer on) and draws into an offscreen image that is read back;
// reports on standard output. Run under Xvfb by vk_overlay_test.cpp.
//   vk_overlay_probe loading   the loading screen with and without progress
//   vk_overlay_probe text      the overlay text table and an empty overlay
//   vk_overlay_probe scale     the UI scale over output heights
//   vk_overlay_probe health    the enemy health bar's fill and its checks
//   vk_overlay_probe choice    a choice list's pictures and their release
//   vk_overlay_probe menu      every tab under three hook sets, the tab
//                              shortcuts, and the menu closed again
//   vk_overlay_probe restart   the restart line and its button
//   vk_overlay_probe keys      Insert and Escape typed by xdotool into the
//                              window
//   vk_overlay_probe sampler   the performance sampler on this device
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <SDL3/SDL.h>
#include <imgui.h>
#include <vk_mem_alloc.h>

#include "shim/game_hooks.h"
#include "shim/overlay.h"
#include "shim/overlay_state.h"
#include "shim/perf_stats.h"
#include "shim/settings.h"
#include "shim/window.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_upscaler_switches.h"
#include "tests/video_core/renderer_vulkan/vk_host_buffer.h"
#include "tests/video_core/renderer_vulkan/vk_probe_main.h"
#include "support/probe_main.h"
#include "tests/support/event_bound.h"

namespace {

// Runs one named mode of overlay checks on a real Vulkan device and prints the measurements to
// standard output; the mode functions print what they see and return 0, so the judging is left to
// whoever reads the lines. A mode sets values in the shared settings and overlay state, feeds
// input events to the overlay, then draws. DrawFrame renders the overlay into a fresh black image
// and copies it back, and the counting helpers turn the pixels into numbers. Settings and state
// outlive a function, so the modes start from Quiet and undo hooks that refer to their locals. The
// entry point initialises the overlay before the mode and shuts it down after the device is idle.
constexpr vk::Format OverlayProbeFormat = vk::Format::eB8G8R8A8Unorm;

// One frame of the overlay over black, read back as BGRA rows.
struct OverlayProbeImage {
    u32 width = 0;
    u32 height = 0;
    std::vector<u8> bgra;

    // Returns the four bytes of a pixel in blue, green, red, alpha order. Rows are packed without
    // padding, so pixel (3, 2) of a 640 wide image starts at byte (2 * 640 + 3) * 4 = 5132. There
    // is no range check: x and y must lie inside the image.
    const u8* At(u32 x, u32 y) const {
        return &bgra[(static_cast<size_t>(y) * width + x) * 4];
    }
    // Pixels of the dark style's progress-bar fill (orange).
    size_t Orange() const {
        // Byte i + 2 is red and byte i is blue. Red must be above 200, green from 141 to 199 and
        // blue below 40, so white text, with its high blue, is not counted.
        size_t orange = 0;
        for (size_t i = 0; i < bgra.size(); i += 4) {
            orange += (bgra[i + 2] > 200 && bgra[i + 1] > 140 && bgra[i + 1] < 200 && bgra[i] < 40)
                          ? 1
                          : 0;
        }
        return orange;
    }
    // Counts pixels that differ visibly from the black clear. A channel must exceed 8, which
    // leaves out near-black values, and alpha is ignored because the clear already sets it to 1.
    size_t Lit() const {
        size_t lit = 0;
        for (size_t i = 0; i < bgra.size(); i += 4) {
            lit += (bgra[i] > 8 || bgra[i + 1] > 8 || bgra[i + 2] > 8) ? 1 : 0;
        }
        return lit;
    }
};

// Draws one overlay frame and blocks until the GPU has finished it. The image, view, pool and
// fence are made per call and destroyed before returning, so frames share no pixels; what carries
// over from one call to the next is the overlay's own state.
OverlayProbeImage DrawFrame(const Vulkan::Instance& instance, u32 width, u32 height) {
    const vk::Device device = instance.GetDevice();
    vk::ImageCreateInfo image_info{};
    image_info.imageType = vk::ImageType::e2D;
    image_info.format = OverlayProbeFormat;
    image_info.extent = vk::Extent3D{width, height, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    // One usage per step below: transfer destination for the clear, colour attachment for the
    // overlay, transfer source for the copy.
    image_info.usage = vk::ImageUsageFlagBits::eColorAttachment |
                       vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst;
    VmaAllocationCreateInfo alloc_info{};
    alloc_info.usage = VMA_MEMORY_USAGE_AUTO;
    VkImage raw_image{};
    VmaAllocation allocation{};
    const VkImageCreateInfo raw_info = image_info;
    vmaCreateImage(instance.GetAllocator(), &raw_info, &alloc_info, &raw_image, &allocation,
                   nullptr);
    const vk::Image image{raw_image};
    const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    const vk::ImageView view =
        device.createImageView({{}, image, vk::ImageViewType::e2D, OverlayProbeFormat, {}, range})
            .value;
    // Four bytes per pixel, matching the 8-bit BGRA format; the width is widened first so that the
    // product is computed in 64 bits.
    vk_probe::HostBuffer readback{instance, vk::DeviceSize{width} * height * 4};
    const vk::CommandPool pool =
        device.createCommandPool({{}, instance.GetGraphicsQueueFamilyIndex()}).value;
    const vk::CommandBuffer cmd =
        device.allocateCommandBuffers({pool, vk::CommandBufferLevel::ePrimary, 1}).value[0];
    static_cast<void>(cmd.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
    // Moves the whole image between layouts. The access and stage pairs order the writes of one
    // step before the reads or writes of the next.
    const auto barrier = [&](vk::ImageLayout from, vk::ImageLayout to, vk::AccessFlags src,
                             vk::AccessFlags dst, vk::PipelineStageFlags src_stage,
                             vk::PipelineStageFlags dst_stage) {
        const vk::ImageMemoryBarrier b{
            src, dst, from, to, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image, range};
        cmd.pipelineBarrier(src_stage, dst_stage, {}, {}, {}, b);
    };
    // The undefined old layout lets the driver discard the contents, which is fine for an image
    // just created and about to be cleared.
    barrier(vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal, {},
            vk::AccessFlagBits::eTransferWrite, vk::PipelineStageFlagBits::eTopOfPipe,
            vk::PipelineStageFlagBits::eTransfer);
    cmd.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal,
                        vk::ClearColorValue{std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f}}, range);
    // The overlay blends over the cleared pixels, so the barrier covers attachment reads as well
    // as writes.
    barrier(vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eColorAttachmentOptimal,
            vk::AccessFlagBits::eTransferWrite,
            vk::AccessFlagBits::eColorAttachmentRead | vk::AccessFlagBits::eColorAttachmentWrite,
            vk::PipelineStageFlagBits::eTransfer,
            vk::PipelineStageFlagBits::eColorAttachmentOutput);
    ToviOverlay::Render(static_cast<VkCommandBuffer>(cmd), static_cast<VkImageView>(view), width,
                        height);
    barrier(vk::ImageLayout::eColorAttachmentOptimal, vk::ImageLayout::eTransferSrcOptimal,
            vk::AccessFlagBits::eColorAttachmentWrite, vk::AccessFlagBits::eTransferRead,
            vk::PipelineStageFlagBits::eColorAttachmentOutput,
            vk::PipelineStageFlagBits::eTransfer);
    // A row length and image height of 0 mean tightly packed rows, the layout that At relies on.
    const vk::BufferImageCopy copy{
        0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {0, 0, 0}, {width, height, 1}};
    cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, readback.Get(), copy);
    // Waiting on the fence does not by itself make transfer writes visible to the CPU; this
    // barrier does, so the mapped bytes can be read after the wait.
    const vk::MemoryBarrier host{vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eHostRead};
    cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost, {},
                        host, {}, {});
    static_cast<void>(cmd.end());
    const vk::Fence fence = device.createFence({}).value;
    {
        // Vulkan requires access to a queue to be externally synchronised, so the submit takes the
        // mutex shared with the scheduler. The lock ends before the wait below and does not hold
        // up other submissions.
        std::scoped_lock lock{Vulkan::Scheduler::submit_mutex};
        const vk::SubmitInfo submit{{}, {}, cmd};
        static_cast<void>(instance.GetGraphicsQueue().submit(submit, fence));
    }
    // Has to come before both the read of the buffer and the destruction of the objects, as the
    // command buffer uses them until the fence signals.
    static_cast<void>(device.waitForFences(fence, true, UINT64_MAX));
    OverlayProbeImage result{width, height, {}};
    result.bgra.assign(readback.Data(), readback.Data() + size_t{width} * height * 4);
    device.destroyFence(fence);
    device.destroyCommandPool(pool);
    device.destroyImageView(view);
    vmaDestroyImage(instance.GetAllocator(), raw_image, allocation);
    return result;
}

// Windows that size themselves stay hidden on the frame they appear in:
// the second frame is the one shown.
OverlayProbeImage Draw(const Vulkan::Instance& instance, u32 width, u32 height) {
    // This frame is drawn for its effect on the overlay's state; its pixels are dropped.
    DrawFrame(instance, width, height);
    return DrawFrame(instance, width, height);
}

// With TOVI_OVERLAY_PICTURE set, the image is also written there as PNG
// (for a person to look at).
void Keep(const OverlayProbeImage& image, const char* name) {
    const char* folder = std::getenv("TOVI_OVERLAY_PICTURE");
    if (folder == nullptr) {
        return;
    }
    // Works on a copy, so the caller can still count pixels in BGRA order. Swapping bytes 0 and 2
    // of each pixel gives the RGBA order the encoder takes.
    std::vector<u8> rgba(image.bgra);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        std::swap(rgba[i], rgba[i + 2]);
    }
    const std::vector<u8> png = ToviPng::EncodeRgba(rgba.data(), static_cast<int>(image.width),
                                                    static_cast<int>(image.height));
    const std::string path = std::string{folder} + "/" + name + ".png";
    // A folder that cannot be written skips the picture without failing the probe.
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(png.data(), 1, png.size(), file);
        std::fclose(file);
    }
}

// The common starting point of the drawing modes: frame rate text, health bar hook and loading
// screen off. Other settings, such as the overlay mask, keep their values, so a mode has to set
// those it depends on.
void Quiet() {
    ToviSettings& settings = ToviSettings::Get();
    settings.show_fps.store(false);
    settings.health_bar_hook.store(false);
    ToviOverlay::SetLoading(false, 0, 0);
}

// Prints lit and orange pixel counts for the loading screen without a total, at 500 of 1000 and at
// 1000 of 1000. The lit count covers text and bar together, while the orange count isolates the
// fill, so a change in progress can be told from a change in text.
int Loading(const Vulkan::Instance& instance) {
    Quiet();
    printf("empty lit=%zu\n", Draw(instance, 640, 360).Lit());
    // A total of 0 is the case without progress.
    ToviOverlay::SetLoading(true, 0, 0);
    const OverlayProbeImage plain = Draw(instance, 640, 360);
    ToviOverlay::SetLoading(true, 500, 1000);
    const OverlayProbeImage progress = Draw(instance, 640, 360);
    Keep(progress, "loading");
    ToviOverlay::SetLoading(true, 1000, 1000);
    const OverlayProbeImage full = Draw(instance, 640, 360);
    printf("loading plain=%zu progress=%zu full=%zu\n", plain.Lit(), progress.Lit(), full.Lit());
    printf("bar plain=%zu progress=%zu full=%zu\n", plain.Orange(), progress.Orange(),
           full.Orange());
    Quiet();
    return 0;
}

// Prints the text built for a table of settings without drawing, then draws to see how the item
// mask affects the picture and the sampler.
int Text(const Vulkan::Instance& instance) {
    Quiet();
    ToviSettings& settings = ToviSettings::Get();
    ToviOverlay::State& state = ToviOverlay::GetState();
    struct Row {
        int upscaler;
        u32 items;
        int mode;
        bool ready;
        int layout;
    };
    // Rows that differ in one field show what that field does: the two with mode 3 differ in the
    // ready flag alone. The item value is a bit mask, so 5 is bits 0 and 2, and 4 is bit 2.
    const Row rows[] = {{0, 4, 0, false, 0}, {5, 4, 0, false, 0}, {2, 0, 0, false, 0},
                        {2, 0, 1, true, 0},  {2, 0, 3, true, 0},  {2, 0, 3, false, 0},
                        {9, 5, 0, false, 0}, {0, 5, 0, false, 1}};
    for (const Row& row : rows) {
        settings.upscaler.store(row.upscaler);
        settings.overlay_mask.store(row.items);
        settings.overlay_layout.store(row.layout);
        state.aa_mode = row.mode;
        Vulkan::Dlss::g_ready.store(row.ready);
        Vulkan::Dlss::g_user_on.store(true);
        std::string text = ToviOverlay::BuildOverlayText();
        // Keeps the output at one line per row, since the text itself may span several lines.
        for (char& c : text) {
            c = c == '\n' ? '|' : c;
        }
        printf("text upscaler=%d items=%u mode=%d ready=%d layout=%d: [%s]\n", row.upscaler,
               row.items, row.mode, row.ready ? 1 : 0, row.layout, text.c_str());
    }
    // Puts back the mode and ready flag changed by the last rows before frames are drawn.
    state.aa_mode = 0;
    Vulkan::Dlss::g_ready.store(false);
    settings.show_fps.store(true);
    settings.overlay_mask.store(0);
    printf("overlay items=0 lit=%zu\n", Draw(instance, 640, 360).Lit());
    settings.overlay_mask.store(1);
    printf("overlay items=1 lit=%zu\n", Draw(instance, 640, 360).Lit());
    // 0x78 sets bits 3 to 6. The sampler's state is read after a frame has been drawn with these
    // items; a single frame is enough, as no pixels are looked at.
    settings.overlay_mask.store(0x78);
    DrawFrame(instance, 640, 360);
    printf("sampler running=%d\n", ToviPerfStatsDetail::Running() ? 1 : 0);
    Quiet();
    return 0;
}

// Prints the scale, font scale and spacing after a frame at each height. The frames share the
// overlay's state, so the order matters: 1085 and 1100 follow 1080 and probe small steps of about
// 0.5% and 1.9% from it.
int Scale(const Vulkan::Instance& instance) {
    Quiet();
    ToviSettings::Get().show_fps.store(true);
    ToviSettings::Get().overlay_mask.store(1);
    ToviOverlay::State& state = ToviOverlay::GetState();
    // The spacing before this mode draws its first frame is the reference; the values printed
    // below are ratios to it, so a spacing twice as wide prints 2.0000.
    const float spacing = [] {
        std::scoped_lock lock{ToviOverlay::GetState().mutex};
        return ImGui::GetStyle().ItemSpacing.x;
    }();
    for (const u32 height : {540u, 2160u, 1080u, 1085u, 1100u}) {
        DrawFrame(instance, 320, height);
        // Taken after the frame is drawn and released at the end of the iteration, so the lock is
        // not held while the overlay renders.
        std::scoped_lock lock{state.mutex};
        printf("scale height=%u s=%.4f font=%.4f spacing=%.4f\n", height, state.ui_scale,
               ImGui::GetStyle().FontScaleMain, ImGui::GetStyle().ItemSpacing.x / spacing);
    }
    Quiet();
    return 0;
}

// The fill's width on row 38: pixels clearly green.
u32 HealthFill(const OverlayProbeImage& image) {
    // Counts matching pixels anywhere on the row, not one unbroken run. The image must be at least
    // 39 pixels high; the callers draw at 1920 by 1080.
    u32 width = 0;
    for (u32 x = 0; x < image.width; ++x) {
        const u8* p = image.At(x, 38);
        width += (p[1] > 120 && p[0] < 100 && p[2] < 100) ? 1 : 0;
    }
    return width;
}

// Feeds health values through an actor slot and measures the bar, then checks how the bar ages by
// moving a substitute clock instead of sleeping.
int Health(const Vulkan::Instance& instance) {
    Quiet();
    ToviSettings& settings = ToviSettings::Get();
    ToviOverlay::State& state = ToviOverlay::GetState();
    auto now = std::chrono::steady_clock::now();
    // The clock reads the local variable by reference, so adding to it moves the overlay's time.
    // That also means the clock must be cleared before this function returns.
    state.clock = [&now] { return now; };
    settings.health_bar_hook.store(true);
    settings.enemy_health_bar.store(true);
    ToviActorSlot& slot = tovi_actor_slots[1];
    const float nan = std::nanf("");
    struct Row {
        const char* name;
        float health, max;
    };
    // Valid and invalid values sit on both sides of the limits: 100.1 of 100 is a ratio of 1.001,
    // while 101 of 100 is 1.01. NaN appears once as health and once as the maximum, because
    // comparisons with it are false.
    const Row rows[] = {{"half", 50.0f, 100.0f},      {"full", 100.0f, 100.0f},
                        {"over", 100.1f, 100.0f},     {"quarter", 250.0f, 1000.0f},
                        {"nan", nan, 100.0f},         {"negative", -1.0f, 100.0f},
                        {"max zero", 0.0f, 0.0f},     {"max huge", 5.0f, 10'000'000.0f},
                        {"too high", 101.0f, 100.0f}, {"max nan", 5.0f, nan}};
    u32 counter = 0;
    for (const Row& row : rows) {
        slot.health = row.health;
        slot.max_health = row.max;
        // Stored after both values, with a new number per row, so that a row counts as a new
        // report even when the clock stands still.
        slot.counter.store(++counter);
        printf("health %s fill=%u\n", row.name, HealthFill(DrawFrame(instance, 1920, 1080)));
    }
    // A valid report after the rejected-looking rows starts the ageing check. The ten rows used
    // counters 1 to 10, so this one is 11, and it stays 11 for the next two frames: time is then
    // the one thing that changes.
    slot.health = 50.0f;
    slot.max_health = 100.0f;
    slot.counter.store(++counter);
    printf("health fresh fill=%u\n", HealthFill(DrawFrame(instance, 1920, 1080)));
    // 3.999999 s after the report, just short of four seconds.
    now += std::chrono::nanoseconds(3'999'999'000);
    printf("health 3.999s fill=%u\n", HealthFill(DrawFrame(instance, 1920, 1080)));
    // Adds 1 ms for a total of 4.000999 s, just past four seconds.
    now += std::chrono::milliseconds(1);
    printf("health 4s fill=%u\n", HealthFill(DrawFrame(instance, 1920, 1080)));
    // Returns the slot's counter to zero and drops the clock, whose lambda refers to a local.
    slot.counter.store(0);
    state.clock = nullptr;
    settings.enemy_health_bar.store(false);
    Quiet();
    return 0;
}

// SDL_Event is a union, so the whole of it is zeroed first; modifiers, repeat and window id are
// then 0. The event is passed straight to the overlay and does not go through SDL's queue.
SDL_Event OverlayProbeKey(SDL_Keycode key) {
    SDL_Event event;
    std::memset(&event, 0, sizeof event);
    event.type = SDL_EVENT_KEY_DOWN;
    event.key.key = key;
    event.key.down = true;
    return event;
}

// Event type and down flag are set together so that they agree; the other fields stay zero.
SDL_Event OverlayProbePad(u8 button, bool down) {
    SDL_Event event;
    std::memset(&event, 0, sizeof event);
    event.type = down ? SDL_EVENT_GAMEPAD_BUTTON_DOWN : SDL_EVENT_GAMEPAD_BUTTON_UP;
    event.gbutton.button = button;
    event.gbutton.down = down;
    return event;
}

// Opens a list with pictures, closes it with Escape, and draws until its textures have been
// released; then opens a list without pictures.
int Choice(const Vulkan::Instance& instance) {
    Quiet();
    ToviOverlay::State& state = ToviOverlay::GetState();
    // Two pictures for three entries, so the last entry has none. Each holds 16 * 8 * 4 = 512
    // bytes of opaque red, a colour that can be counted in the frame.
    std::vector<ToviPng::Image> pictures(2);
    for (ToviPng::Image& picture : pictures) {
        picture.width = 16;
        picture.height = 8;
        for (int i = 0; i < 16 * 8; ++i) {
            picture.rgba.insert(picture.rgba.end(), {255, 0, 0, 255}); // red
        }
    }
    ToviOverlay::BeginChoice("Choose a save", {"Slot one", "Slot two", "New save"},
                             std::move(pictures), 1);
    const OverlayProbeImage image = Draw(instance, 1280, 720);
    Keep(image, "choice");
    // Counts nearly pure red, which shows that the pictures reached the screen and not just that
    // textures exist.
    size_t red = 0;
    for (size_t i = 0; i < image.bgra.size(); i += 4) {
        red += (image.bgra[i + 2] > 200 && image.bgra[i + 1] < 40 && image.bgra[i] < 40) ? 1 : 0;
    }
    size_t textures = 0;
    {
        // The lock guards the texture list while it is walked; null entries are not counted.
        std::scoped_lock lock{state.mutex};
        for (const ImTextureData* texture : state.picture_textures) {
            textures += texture != nullptr ? 1 : 0;
        }
    }
    printf("choice lit=%zu red=%zu textures=%zu\n", image.Lit(), red, textures);
    ToviOverlay::HandleEvent(OverlayProbeKey(SDLK_ESCAPE));
    printf("choice result=%d retired=%zu\n", ToviOverlay::PollChoice(),
           state.retired_textures.size());
    int frames = 0;
    // Textures are retired over later frames, so frames have to be drawn for the flag to clear.
    // The limit of 10 keeps the probe from hanging: if the flag stays set, the line shows
    // frames=10 and retiring=1.
    while (state.textures_retiring.load() && frames < 10) {
        DrawFrame(instance, 1280, 720);
        ++frames;
    }
    printf("choice freed frames=%d retiring=%d visible=%d\n", frames,
           state.textures_retiring.load() ? 1 : 0, ToviOverlay::Visible() ? 1 : 0);
    // A list without pictures.
    ToviOverlay::BeginChoice("Plain", {"a", "b"}, {}, 0);
    printf("choice plain lit=%zu\n", Draw(instance, 1280, 720).Lit());
    ToviOverlay::HandleEvent(OverlayProbeKey(SDLK_RETURN));
    Quiet();
    return 0;
}

// Opens the menu by key, draws each tab under each hook set, then switches tabs by pad and
// keyboard and closes the menu. The later parts depend on the tab left by the earlier ones.
int Menu(const Vulkan::Instance& instance) {
    Quiet();
    ToviSettings& settings = ToviSettings::Get();
    ToviOverlay::State& state = ToviOverlay::GetState();
    struct Hooks {
        const char* name;
        u32 cheats;
        bool orbs, pickup, damage, actor, max_orbs;
    };
    // The sets run from no hooks through a single one to all of them; 0x7F sets the lowest seven
    // cheat bits.
    const Hooks hook_sets[] = {{"none", 0, false, false, false, false, false},
                               {"damage", 0, false, false, true, false, false},
                               {"max-orbs", 0x7F, true, true, true, true, true}};
    ToviOverlay::HandleEvent(OverlayProbeKey(SDLK_INSERT));
    printf("menu open=%d\n", state.menu_open.load() ? 1 : 0);
    for (const Hooks& hooks : hook_sets) {
        settings.cheat_hooks.store(hooks.cheats);
        settings.orb_hook.store(hooks.orbs);
        settings.pickup_hook.store(hooks.pickup);
        settings.damage_hook.store(hooks.damage);
        settings.health_bar_hook.store(hooks.actor);
        settings.cheats[4].store(hooks.max_orbs ? 1 : 0);
        for (int tab = 0; tab < 4; ++tab) {
            {
                // The block releases the mutex before the frame is drawn; the request is picked up
                // by drawing.
                std::scoped_lock lock{state.mutex};
                state.requested_tab = tab;
            }
            // Drawn once to let the tab change take effect; the frame after it is the one
            // measured.
            DrawFrame(instance, 1280, 720);
            const OverlayProbeImage image = DrawFrame(instance, 1280, 720);
            Keep(image, (std::string{"menu_"} + hooks.name + "_" + std::to_string(tab)).c_str());
            const size_t lit = image.Lit();
            printf("menu hooks=%s tab=%d stored=%d lit=%zu\n", hooks.name, tab,
                   settings.menu_tab.load(), lit);
        }
    }
    settings.cheats[4].store(0);
    // R1 on the last tab wraps to the first; L1 on the first to the last.
    for (const auto& [from, button] : {std::pair{3, SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER},
                                       std::pair{0, SDL_GAMEPAD_BUTTON_LEFT_SHOULDER}}) {
        {
            // Sets the starting tab through the same request, so the shortcut begins from a known
            // tab whatever the previous step left.
            std::scoped_lock lock{state.mutex};
            state.requested_tab = from;
        }
        DrawFrame(instance, 1280, 720);
        // Press and release are separated by a frame, so the overlay sees the button down in one
        // frame and up in the next.
        ToviOverlay::HandleEvent(OverlayProbePad(static_cast<u8>(button), true));
        DrawFrame(instance, 1280, 720);
        ToviOverlay::HandleEvent(OverlayProbePad(static_cast<u8>(button), false));
        DrawFrame(instance, 1280, 720);
        printf("menu shortcut from=%d to=%d\n", from, settings.menu_tab.load());
    }
    // E and Q switch tabs as R1 and L1 do.
    const auto press = [&](SDL_Keycode key) {
        // Sends the key down, draws, sends the same key up, and draws again, so a following press
        // is a new one and not a held key.
        ToviOverlay::HandleEvent(OverlayProbeKey(key));
        DrawFrame(instance, 1280, 720);
        SDL_Event up = OverlayProbeKey(key);
        up.type = SDL_EVENT_KEY_UP;
        up.key.down = false;
        ToviOverlay::HandleEvent(up);
        DrawFrame(instance, 1280, 720);
    };
    // Relies on the L1 case above having wrapped from tab 0 to tab 3; the "from" values in these
    // two lines are fixed text, not read back. E should then wrap to 0, which is where Q starts.
    press(SDLK_E);
    printf("menu E from=3 to=%d\n", settings.menu_tab.load());
    press(SDLK_Q);
    printf("menu Q from=0 to=%d\n", settings.menu_tab.load());
    ToviOverlay::HandleEvent(OverlayProbeKey(SDLK_ESCAPE));
    printf("menu open=%d after escape\n", state.menu_open.load() ? 1 : 0);
    printf("menu closed lit=%zu\n", Draw(instance, 1280, 720).Lit());
    Quiet();
    return 0;
}

// Whether the overlay's mouse, as the last frame saw it, is inside `rect`
// with the left button in the state `down`.
bool MouseOn(const std::array<float, 4>& rect, bool down) {
    // ImGui's input state belongs to the overlay's frames, so it is read under the overlay's
    // mutex. The left and top edges count as inside, the right and bottom edges do not.
    std::scoped_lock lock{ToviOverlay::GetState().mutex};
    const ImGuiIO& io = ImGui::GetIO();
    return io.MousePos.x >= rect[0] && io.MousePos.x < rect[2] && io.MousePos.y >= rect[1] &&
           io.MousePos.y < rect[3] && io.MouseDown[0] == down;
}

// A click at the middle of the restart button as drawn last; true when the
// overlay saw the press and the release on the button.
bool ClickRestart(const Vulkan::Instance& instance) {
    // Copied from the last frame drawn, so the menu with the button must have been drawn before
    // the call. The corners are left, top, right, bottom: {100, 40, 220, 64} gives a click at
    // (160, 52).
    const std::array<float, 4> rect = ToviOverlay::GetState().restart_button;
    SDL_Event event;
    std::memset(&event, 0, sizeof event);
    event.type = SDL_EVENT_MOUSE_MOTION;
    event.motion.x = (rect[0] + rect[2]) / 2.0f;
    event.motion.y = (rect[1] + rect[3]) / 2.0f;
    ToviOverlay::HandleEvent(event);
    // Motion, press and release each get their own frame, so the button is hovered before it is
    // pressed and seen held before it is let go.
    DrawFrame(instance, 1280, 720);
    std::memset(&event, 0, sizeof event);
    event.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
    event.button.button = 1;
    ToviOverlay::HandleEvent(event);
    DrawFrame(instance, 1280, 720);
    const bool pressed = MouseOn(rect, true);
    event.type = SDL_EVENT_MOUSE_BUTTON_UP;
    ToviOverlay::HandleEvent(event);
    DrawFrame(instance, 1280, 720);
    // Both halves are needed: a pointer that moved off between press and release would make the
    // result false and explain a missing restart call.
    return pressed && MouseOn(rect, false);
}

// The probe's window is a real X window: its event thread hands the
// overlay the motion of the server's own pointer, which the probe does not
// move. When the window changes size under that pointer (as a display mode
// change does) the server reports it at a new place, at a moment the probe
// does not choose, and a report landing between the probe's motion and its
// press moves the click off the button. While the restart probe clicks,
// the window's queue drops pointer events; the probe's own go straight to
// the overlay.
constexpr u32 PointerEvents[] = {SDL_EVENT_MOUSE_MOTION, SDL_EVENT_MOUSE_BUTTON_DOWN,
                                 SDL_EVENT_MOUSE_BUTTON_UP, SDL_EVENT_MOUSE_WHEEL};

// SDL keeps this switch per event type for the whole process, so a caller that turns the pointer
// off has to turn it on again.
void WindowPointer(bool enabled) {
    for (const u32 type : PointerEvents) {
        SDL_SetEventEnabled(type, enabled);
    }
}

// Counts pending restart changes as settings move away from a baseline and back, and clicks the
// button without and with the restart command variable.
int Restart(const Vulkan::Instance& instance) {
    Quiet();
    WindowPointer(false);
    ToviSettings& settings = ToviSettings::Get();
    ToviOverlay::State& state = ToviOverlay::GetState();
    // The baseline for the counts below: vsync on and no frame limit. The end of the function
    // returns to these values and prints the count again.
    settings.vsync.store(true);
    settings.fps_limit.store(0);
    unsetenv("TOVI_RESTART_COMMAND");
    int calls = 0;
    // Stands in for the real restart and captures a local counter, so it is cleared before the
    // function returns.
    state.restart = [&calls] {
        // The settings file is written before the restart.
        std::string text;
        if (std::FILE* file = std::fopen(ToviSettings::FileName().c_str(), "r")) {
            char buffer[8192];
            // Reads at most 8192 bytes. If the file cannot be opened the text stays empty and the
            // line prints 0.
            text.assign(buffer, std::fread(buffer, 1, sizeof buffer, file));
            std::fclose(file);
        }
        printf("restart called, file has restart_unconfirmed=1: %d\n",
               text.find("restart_unconfirmed=1\n") != std::string::npos ? 1 : 0);
        ++calls;
    };
    ToviOverlay::HandleEvent(OverlayProbeKey(SDLK_INSERT));
    Draw(instance, 1280, 720);
    printf("restart changes=%d\n", ToviOverlay::RestartChanges());
    settings.display_mode.store(1);
    printf("restart display mode changes=%d\n", ToviOverlay::RestartChanges());
    // Undone before the next change, so the display mode does not enter the later counts.
    settings.display_mode.store(0);
    settings.vsync.store(false);
    // Draws the menu with the pending change before ClickRestart, which aims at the button's
    // position in the last frame.
    Draw(instance, 1280, 720);
    printf("restart vsync changes=%d\n", ToviOverlay::RestartChanges());
    const bool first = ClickRestart(instance);
    printf("restart without command calls=%d on_button=%d\n", calls, first ? 1 : 0);
    // The final 1 overwrites an existing value. From here the click runs with the variable
    // present, unlike the first one.
    setenv("TOVI_RESTART_COMMAND", "", 1);
    settings.fps_limit.store(60);
    Draw(instance, 1280, 720);
    printf("restart both changes=%d\n", ToviOverlay::RestartChanges());
    const bool second = ClickRestart(instance);
    printf("restart with command calls=%d unconfirmed=%d on_button=%d\n", calls,
           settings.restart_unconfirmed.load() ? 1 : 0, second ? 1 : 0);
    settings.vsync.store(true);
    settings.fps_limit.store(0);
    printf("restart back changes=%d\n", ToviOverlay::RestartChanges());
    settings.restart_unconfirmed.store(false);
    ToviOverlay::HandleEvent(OverlayProbeKey(SDLK_ESCAPE));
    state.restart = nullptr;
    WindowPointer(true);
    return 0;
}

// Exercises the path from the X server through the window's event thread to the overlay, where the
// other modes call the overlay directly.
int Keys(const Vulkan::Instance& instance) {
    Quiet();
    ToviOverlay::State& state = ToviOverlay::GetState();
    // Waits for the window by its title, focuses it and types the key. The title must match the
    // one passed to ProbeMain. The steps are joined by &&, so the key is not typed if focusing
    // fails, and the status returned shows it.
    const auto type = [](const char* key) {
        const std::string command =
            std::string{"id=$(xdotool search --sync --name 'Tovi overlay probe' | head -1) && "
                        "xdotool windowfocus --sync \"$id\" && xdotool key "} +
            key + " >/dev/null 2>&1";
        return std::system(command.c_str());
    };
    // The key arrives on another thread, so the flag is polled every 10 ms up to the bound; a
    // bound of 5 s would be 500 polls. Returns the flag as it stands, so a timeout shows up as the
    // wrong value in the output.
    const auto wait_for = [&state](bool open) {
        for (long i = 0; i < testing_support::kEventBound / std::chrono::milliseconds(10) &&
                         state.menu_open.load() != open;
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return state.menu_open.load();
    };
    const int first = type("Insert");
    printf("keys insert status=%d open=%d\n", first, wait_for(true) ? 1 : 0);
    DrawFrame(instance, 640, 360);
    const int second = type("Escape");
    printf("keys escape status=%d open=%d\n", second, wait_for(false) ? 1 : 0);
    return 0;
}

// Starts the sampler and polls until a sample names the GPU, or the bound runs out. It is left
// running on purpose of the check after Shutdown, which prints whether it still runs.
int Sampler(const Vulkan::Instance& instance) {
    ToviPerfStats::Start(instance);
    ToviPerfStats sample;
    for (long i = 0; i < testing_support::kEventBound / std::chrono::milliseconds(10) &&
                     sample.gpu_name.empty();
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sample = ToviPerfStats::Latest();
    }
    printf("sampler budget=%d name=%d vram_used=%.1f vram_total=%.1f\n",
           instance.IsMemoryBudgetSupported() ? 1 : 0, sample.gpu_name.empty() ? 0 : 1,
           sample.vram_used_gib, sample.vram_total_gib);
    return 0;
}

} // namespace

TOVI_PROBE_MAIN(vk_overlay_probe) {
    vk_probe::ProbeMain(
        argc, argv, "Tovi overlay probe",
        [](const Vulkan::Instance& instance, const std::string& mode) {
            // The format must be the one DrawFrame creates its images with, as the overlay renders
            // into them.
            ToviOverlay::Init(instance, static_cast<u32>(OverlayProbeFormat), 3);
            printf("init count=%u\n", ToviOverlay::InitCount());
            // The exit status for an unknown mode; the modes themselves replace it with 0.
            int status = 2;
            if (mode == "loading") {
                status = Loading(instance);
            } else if (mode == "text") {
                status = Text(instance);
            } else if (mode == "scale") {
                status = Scale(instance);
            } else if (mode == "health") {
                status = Health(instance);
            } else if (mode == "choice") {
                status = Choice(instance);
            } else if (mode == "menu") {
                status = Menu(instance);
            } else if (mode == "restart") {
                status = Restart(instance);
            } else if (mode == "keys") {
                status = Keys(instance);
            } else if (mode == "sampler") {
                status = Sampler(instance);
            }
            // The GPU must be done with the overlay's resources before Shutdown destroys them.
            static_cast<void>(instance.GetDevice().waitIdle());
            ToviOverlay::Shutdown();
            printf("shutdown sampler=%d\n", ToviPerfStatsDetail::Running() ? 1 : 0);
            return status;
        },
        640, 360);
}
