// The overlay's drawing half: Dear ImGui's Vulkan back end, the frame and
// the status windows (loading screen, performance overlay, enemy health bar,
// background indicator, text-entry and choice prompts). The menu window is
// overlay_menu.cpp.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include <imgui.h>
#include <imgui_impl_vulkan.h>
#include <imgui_internal.h>

#include "shim/game_hooks.h"
#include "shim/overlay.h"
#include "shim/overlay_state.h"
#include "shim/perf_stats.h"
#include "shim/settings.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/device/vk_upscaler_switches.h"

// Starts the performance sampler unless it is running, so BuildOverlayText may call it in each
// frame. vram_usage holds a reference to the instance and not a copy: the instance has to outlive
// the sampler, which is why Shutdown stops it first. The name is read up to its zero, at most 256
// bytes.
void ToviPerfStats::Start(const Vulkan::Instance& instance) {
    if (ToviPerfStatsDetail::Running()) {
        return;
    }
    ToviPerfStatsDetail::SamplerConfig config;
    const char* name = instance.GetProperties().deviceName.data();
    config.gpu_name.assign(name, strnlen(name, 256));
    config.memory_budget = instance.IsMemoryBudgetSupported();
    config.budget_total = instance.GetTotalMemoryBudget();
    config.vram_usage = [&instance] { return instance.GetDeviceMemoryUsage(); };
    ToviPerfStatsDetail::StartWith(std::move(config));
}

namespace ToviOverlay {

namespace {

// The colour attachment format the back end's pipeline is made for.
VkFormat overlay_color_format = VK_FORMAT_UNDEFINED;

constexpr float OverlayMargin = 12.0f;
constexpr float OverlayReferenceHeight = 1080.0f;
constexpr float OverlayMinScale = 0.75f;
constexpr ImVec4 OverlayTitleColour{0.85f, 0.72f, 0.45f, 1.0f};
constexpr ImVec4 OverlaySelectedColour{1.0f, 0.9f, 0.55f, 1.0f};

// The status windows size themselves to their content and take neither input nor focus, so they
// can't pull it away from the menu. The loading screen drops the auto-size flag because its width
// is a share of the viewport.
constexpr ImGuiWindowFlags OverlayStatusFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
    ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoFocusOnAppearing |
    ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus;
constexpr ImGuiWindowFlags OverlayLoadingFlags =
    OverlayStatusFlags & ~ImGuiWindowFlags_AlwaysAutoResize;

PFN_vkVoidFunction OverlayLoadVulkanFunction(const char* name, void* user_data) {
    return VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr(static_cast<VkInstance>(user_data),
                                                               name);
}

const char* OverlayUpscalerLabel(int upscaler) {
    static constexpr const char* labels[] = {"", "FSR 3.1", "FSR 4", "FSR 4.1.1", "TAA", "DLSS"};
    return upscaler >= 1 && upscaler <= 5 ? labels[upscaler] : "";
}

void OverlayDrawLoading(const State& state) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(viewport->Size.x * 0.4f, 0.0f), ImGuiCond_Always);
    ImGui::SetNextWindowBgAlpha(0.0f);
    if (ImGui::Begin("##loading", nullptr, OverlayLoadingFlags)) {
        const u32 done = state.loading_done.load();
        const u32 total = state.loading_total.load();
        ImGui::SetWindowFontScale(1.6f);
        ImGui::TextUnformatted(total > 0 ? "Loading shader cache..." : "Preparing graphics...");
        ImGui::SetWindowFontScale(1.0f);
        // With a total of 0 there is no bar, which also keeps the divisions below from dividing by
        // 0. 150 of 400 is labelled 37%, as the integer division drops the half, while the bar
        // fills to 0.375.
        if (total > 0) {
            char label[64];
            std::snprintf(label, sizeof label, "%u%%",
                          static_cast<u32>(u64{done} * 100 / u64{total}));
            ImGui::ProgressBar(static_cast<float>(done) / static_cast<float>(total),
                               ImVec2(-1.0f, 0.0f), label);
        }
        ImGui::TextDisabled("The first start after an update takes longer.");
    }
    ImGui::End();
}

void OverlayDrawPerformance(const ToviSettings& settings) {
    const std::string text = BuildOverlayText();
    if (text.empty()) {
        return;
    }
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const int corner = settings.overlay_corner.load();
    const float m = OverlayMargin * GetState().ui_scale;
    // Corners count 0 top left, 1 top right, 2 bottom left, 3 bottom right. The pivot is the same
    // corner of the window, so longer text grows into the picture. Corner 3 at 1920 x 1080 and
    // scale 1 puts the window's bottom right corner at 1908, 1068.
    const bool right = corner == 1 || corner == 3;
    const bool top = corner < 2;
    const ImVec2 position{right ? viewport->Pos.x + viewport->Size.x - m : viewport->Pos.x + m,
                          top ? viewport->Pos.y + m : viewport->Pos.y + viewport->Size.y - m};
    ImGui::SetNextWindowPos(position, ImGuiCond_Always,
                            ImVec2(right ? 1.0f : 0.0f, top ? 0.0f : 1.0f));
    ImGui::SetNextWindowBgAlpha(static_cast<float>(settings.overlay_opacity.load()) / 100.0f);
    if (ImGui::Begin("##fps", nullptr, OverlayStatusFlags)) {
        ImGui::SetWindowFontScale(static_cast<float>(settings.overlay_scale.load()) / 100.0f);
        ImGui::TextUnformatted(text.c_str());
    }
    ImGui::End();
}

// Draws the bar for slot 1 until just under four seconds after a change of its counter was last
// seen. The change is noted before the setting is tested, so a hit seen while the bar is switched
// off ages as usual and does not start its time when the bar is switched on.
void OverlayDrawHealthBar(State& state, const ToviSettings& settings) {
    ToviActorSlot& slot = tovi_actor_slots[1];
    const u32 counter = slot.counter.load(std::memory_order_acquire);
    const auto now = Now();
    if (counter != state.health_counter) {
        state.health_counter = counter;
        state.health_changed = now;
    }
    const float h = std::atomic_ref<float>{slot.health}.load(std::memory_order_relaxed);
    const float max = std::atomic_ref<float>{slot.max_health}.load(std::memory_order_relaxed);
    // Implausible values hide the bar, as does a counter of 0. Health may exceed the maximum by a
    // thousandth: with a maximum of 1000, 1000.5 still passes and the clamp further down draws a
    // full bar, while 1002 hides it. A health of 0 passes and gives an empty bar.
    if (!settings.enemy_health_bar.load() || counter == 0 ||
        now - state.health_changed > std::chrono::nanoseconds(3'999'999'999) || !std::isfinite(h) ||
        h < 0.0f || !std::isfinite(max) || max <= 0.0f || max >= 10'000'000.0f ||
        h > 1.001f * max) {
        return;
    }
    const float s = state.ui_scale;
    const float cx = ImGui::GetIO().DisplaySize.x / 2.0f;
    const float w = 130.0f * s;
    ImDrawList* draw = ImGui::GetForegroundDrawList();
    draw->AddRectFilled(ImVec2(cx - w - s, 36.0f * s - s), ImVec2(cx + w + s, 41.0f * s + s),
                        IM_COL32(0, 0, 0, 140), 2.0f * s);
    const float f = std::min(1.0f, std::max(0.0f, h / max));
    // The fill shrinks from both ends towards the centre: at half health and scale 1 it reaches
    // 65, half of 130, to each side.
    draw->AddRectFilled(ImVec2(cx - w * f, 36.0f * s), ImVec2(cx + w * f, 41.0f * s),
                        IM_COL32(70, 190, 80, 220), 2.0f * s);
    char figures[48];
    // Health is rounded up, so that 0.3 reads as 1 and 0 is shown just when none is left.
    std::snprintf(figures, sizeof figures, "%.0f / %.0f", std::ceil(h), max);
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize() * 0.9f;
    const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, figures);
    const ImVec2 at{cx - extent.x / 2.0f, 45.0f * s};
    draw->AddText(font, size, ImVec2(at.x + s, at.y + s), IM_COL32(0, 0, 0, 160), figures);
    draw->AddText(font, size, at, IM_COL32(225, 235, 220, 220), figures);
}

void OverlayDrawBackground(const State& state) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float m = OverlayMargin * state.ui_scale;
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + m, viewport->Pos.y + viewport->Size.y - m),
                            ImGuiCond_Always, ImVec2(0.0f, 1.0f));
    ImGui::SetNextWindowBgAlpha(0.35f);
    if (ImGui::Begin("##background_loading", nullptr, OverlayStatusFlags)) {
        // The total can drop to 0 between Render's check and this load; the floor of 1 prevents a
        // division by 0.
        const u64 total = std::max<u64>(state.background_total.load(), 1);
        ImGui::TextDisabled("Loading shader cache %u%%",
                            static_cast<u32>(u64{state.background_done.load()} * 100 / total));
    }
    ImGui::End();
}

void OverlayDrawTextEntry(const State& state) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + viewport->Size.x * 0.5f,
                                   viewport->Pos.y + viewport->Size.y * 0.42f),
                            ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(viewport->Size.x * 0.32f, 0.0f),
                                        ImVec2(viewport->Size.x * 0.8f, FLT_MAX));
    ImGui::SetNextWindowBgAlpha(0.92f);
    if (ImGui::Begin("##text_entry", nullptr, OverlayStatusFlags)) {
        ImGui::TextColored(OverlayTitleColour, "%s", state.text_title.c_str());
        ImGui::Separator();
        ImGui::SetWindowFontScale(1.4f);
        ImGui::Text("%s_", state.text_text.c_str());
        ImGui::SetWindowFontScale(1.0f);
        ImGui::Separator();
        ImGui::TextDisabled("Keyboard: type, Backspace to erase, Enter = OK, Esc = cancel");
        switch (GlyphSet()) {
        case Glyphs::Xbox:
            ImGui::TextDisabled("Controller: A = OK, B = cancel");
            break;
        case Glyphs::Nintendo:
            ImGui::TextDisabled("Controller: B = OK, A = cancel");
            break;
        case Glyphs::PlayStation:
            ImGui::TextDisabled("Controller: Cross (A) = OK, Circle (B) = cancel");
            break;
        }
    }
    ImGui::End();
}

void OverlayDrawChoice(const State& state) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(viewport->Size.x * 0.36f, 0.0f),
                                        ImVec2(viewport->Size.x * 0.8f, viewport->Size.y * 0.8f));
    ImGui::SetNextWindowBgAlpha(0.94f);
    if (ImGui::Begin("##choice", nullptr, OverlayStatusFlags)) {
        ImGui::TextColored(OverlayTitleColour, "%s", state.choice_title.c_str());
        ImGui::Separator();
        // One picture is enough to switch to the layout with thumbnails; rows without one then get
        // an empty block of the same size, so that the names stay in line.
        const bool pictures =
            std::any_of(state.picture_textures.begin(), state.picture_textures.end(),
                        [](const ImTextureData* texture) { return texture != nullptr; });
        const float s = state.ui_scale;
        const ImVec2 thumbnail{228.0f * s, 128.0f * s};
        const int selected = state.choice_selection.load();
        for (size_t i = 0; i < state.choice_items.size(); ++i) {
            ImGui::PushID(static_cast<int>(i));
            ImGui::BeginGroup();
            ImTextureData* texture =
                i < state.picture_textures.size() ? state.picture_textures[i] : nullptr;
            if (texture != nullptr) {
                ImGui::ImageWithBg(texture->GetTexRef(), thumbnail, ImVec2(0.0f, 0.0f),
                                   ImVec2(1.0f, 1.0f), ImVec4(0.0f, 0.0f, 0.0f, 0.0f),
                                   ImVec4(1.0f, 1.0f, 1.0f, 1.0f));
            } else if (pictures) {
                ImGui::Dummy(thumbnail);
            }
            if (pictures) {
                ImGui::SameLine();
            }
            const bool is_selected = static_cast<int>(i) == selected;
            if (is_selected) {
                ImGui::TextColored(OverlaySelectedColour, "> %s", state.choice_items[i].c_str());
            } else {
                ImGui::Text("  %s", state.choice_items[i].c_str());
            }
            ImGui::EndGroup();
            if (is_selected) {
                if (pictures) {
                    const ImVec2 min = ImGui::GetItemRectMin();
                    const ImVec2 max = ImGui::GetItemRectMax();
                    ImGui::GetWindowDrawList()->AddRect(ImVec2(min.x - 3.0f * s, min.y - 3.0f * s),
                                                        ImVec2(max.x + 3.0f * s, max.y + 3.0f * s),
                                                        IM_COL32(255, 230, 140, 255), 0.0f, 0,
                                                        2.0f * s);
                }
                // The window takes no input of its own, so the list has to scroll itself to keep
                // the selected row in view, centred where possible.
                ImGui::SetScrollHereY(0.5f);
            }
            ImGui::PopID();
        }
        ImGui::Separator();
        switch (GlyphSet()) {
        case Glyphs::Xbox:
            ImGui::TextDisabled("Up/Down or D-pad: choose   Enter or A: OK   Esc or B: cancel");
            break;
        case Glyphs::Nintendo:
            ImGui::TextDisabled("Up/Down or D-pad: choose   Enter or B: OK   Esc or A: cancel");
            break;
        case Glyphs::PlayStation:
            ImGui::TextDisabled(
                "Up/Down or D-pad: choose   Enter or Cross (A): OK   Esc or Circle (B): cancel");
            break;
        }
    }
    ImGui::End();
}

} // namespace

// Sets up the ImGui context, the Vulkan functions and then the back end, which needs both. If one
// of the last two fails, the context is destroyed again and initialized stays false, so Render
// draws nothing and a later call may try again.
void Init(const Vulkan::Instance& instance, u32 format, u32 image_count) {
    State& state = GetState();
    std::scoped_lock lock{state.mutex};
    if (state.initialized.load()) {
        return;
    }
    CreateContextLocked();
    const VkInstance vk_instance = static_cast<VkInstance>(instance.GetInstance());
    bool ok =
        ImGui_ImplVulkan_LoadFunctions(VK_API_VERSION_1_3, OverlayLoadVulkanFunction, vk_instance);
    if (ok) {
        // The set-up info points to this variable, so it lives at namespace scope and not on the
        // stack. It must match the format of the images passed to Render.
        overlay_color_format = static_cast<VkFormat>(format);
        ImGui_ImplVulkan_InitInfo info{};
        info.ApiVersion = VK_API_VERSION_1_3;
        info.Instance = vk_instance;
        info.PhysicalDevice = static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice());
        info.Device = static_cast<VkDevice>(instance.GetDevice());
        info.QueueFamily = instance.GetGraphicsQueueFamilyIndex();
        info.Queue = static_cast<VkQueue>(instance.GetGraphicsQueue());
        // With no pool given, the back end makes its own from DescriptorPoolSize. It wants a
        // minimum image count of at least 2, so an image_count of 1 is raised.
        info.DescriptorPool = VK_NULL_HANDLE;
        info.DescriptorPoolSize = 128;
        info.MinImageCount = std::max<u32>(image_count, 2);
        info.ImageCount = info.MinImageCount;
        info.UseDynamicRendering = true;
        info.PipelineRenderingCreateInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
        info.PipelineRenderingCreateInfo.colorAttachmentCount = 1;
        info.PipelineRenderingCreateInfo.pColorAttachmentFormats = &overlay_color_format;
        // The back end's set-up submits to the graphics queue.
        std::scoped_lock submit{Vulkan::Scheduler::submit_mutex};
        ok = ImGui_ImplVulkan_Init(&info);
    }
    if (!ok) {
        std::printf("Overlay: ImGui Vulkan backend init failed\n");
        std::fflush(stdout);
        DestroyContextLocked();
        return;
    }
    state.instance = &instance;
    // The mode is read once, while the two flags are kept as pointers, so BuildOverlayText sees
    // them change during play.
    state.aa_mode = Vulkan::Dlss::Mode();
    state.aa_user_on = &Vulkan::Dlss::g_user_on;
    state.aa_ready = &Vulkan::Dlss::g_ready;
    state.initialized.store(true);
    CountInit();
    std::printf("Overlay: menu ready (Insert or R3+L2)\n");
    std::fflush(stdout);
}

// The sampler goes first because its callback uses the instance. initialized is cleared under the
// mutex that Render holds while drawing, so no frame is half drawn at this point and later ones
// return early. The back end has to go before the ImGui context that holds its state.
void Shutdown() {
    ToviPerfStats::Stop();
    State& state = GetState();
    std::scoped_lock lock{state.mutex};
    if (!state.initialized.load()) {
        return;
    }
    state.initialized.store(false);
    {
        std::scoped_lock submit{Vulkan::Scheduler::submit_mutex};
        ImGui_ImplVulkan_Shutdown();
    }
    DestroyContextLocked();
    state.instance = nullptr;
    state.menu_open.store(false);
    // A new context starts with an unscaled style, and Render scales by the ratio to this value,
    // so it has to go back to 1.
    state.ui_scale = 1.0f;
}

// Serves both the overlay and the menu's preview. Frame times come from Render's smoothed value,
// hardware figures from the sampler's latest result. An empty text makes OverlayDrawPerformance
// draw no window.
std::string BuildOverlayText() {
    State& state = GetState();
    const ToviSettings& settings = ToviSettings::Get();
    const u32 items = settings.overlay_mask.load();
    // 0x78 is 8 + 16 + 32 + 64: GPU, CPU, RAM and VRAM. A mask of 7 needs just Render's timing and
    // the upscaler name, so the sampler isn't started for it.
    if ((items & 0x78) != 0 && state.instance != nullptr) {
        ToviPerfStats::Start(*state.instance);
    }
    ToviPerfStats stats = ToviPerfStats::Latest();
    stats.fps = state.smoothed_ms > 0.0f ? 1000.0f / state.smoothed_ms : 0.0f;
    stats.frame_ms = state.smoothed_ms;
    stats.upscaler = OverlayUpscalerLabel(settings.upscaler.load());
    bool show_upscaler = (items & 4) != 0;
    // In modes 1 and 3 the line is shown even if its bit is off. The upscaler's name appears when
    // the flags say both ready and switched on; otherwise "Game AA" does.
    if (state.aa_mode == 1 || state.aa_mode == 3) {
        const bool on = state.aa_ready != nullptr && state.aa_ready->load() &&
                        state.aa_user_on != nullptr && state.aa_user_on->load();
        stats.upscaler = on ? (state.aa_mode == 3 ? "FSR 4" : "DLSS") : "Game AA";
        show_upscaler = true;
    }
    const bool one_line = settings.overlay_layout.load() == 0;
    std::string text;
    char item[160];
    if ((items & 1) != 0) {
        std::snprintf(item, sizeof item, "%.0f FPS", stats.fps);
        AppendOverlayItem(text, one_line, item);
    }
    if ((items & 2) != 0) {
        std::snprintf(item, sizeof item, "%.1f ms", stats.frame_ms);
        AppendOverlayItem(text, one_line, item);
    }
    if (show_upscaler) {
        std::snprintf(item, sizeof item, "%s",
                      stats.upscaler.empty() ? "Native" : stats.upscaler.c_str());
        AppendOverlayItem(text, one_line, item);
    }
    if ((items & 8) != 0) {
        const char* name = stats.gpu_name.empty() ? "GPU" : stats.gpu_name.c_str();
        if (stats.gpu_busy < 0.0f) {
            std::snprintf(item, sizeof item, "%s n/a", name);
        } else {
            std::snprintf(item, sizeof item, "%s %.0f%%", name, stats.gpu_busy);
        }
        AppendOverlayItem(text, one_line, item);
    }
    if ((items & 16) != 0) {
        if (stats.cpu_busy < 0.0f) {
            std::snprintf(item, sizeof item, "CPU n/a");
        } else {
            std::snprintf(item, sizeof item, "CPU %.0f%%", stats.cpu_busy);
        }
        AppendOverlayItem(text, one_line, item);
    }
    // Negative used memory is printed as "n/a", like a negative GPU or CPU figure above. A
    // negative total just drops the second number: "VRAM 6.2 GB" in place of "VRAM 6.2 / 16.0 GB".
    const auto memory = [&](const char* name, double used, double total) {
        if (used < 0.0) {
            std::snprintf(item, sizeof item, "%s n/a", name);
        } else if (total < 0.0) {
            std::snprintf(item, sizeof item, "%s %.1f GB", name, used);
        } else {
            std::snprintf(item, sizeof item, "%s %.1f / %.1f GB", name, used, total);
        }
        AppendOverlayItem(text, one_line, item);
    };
    if ((items & 32) != 0) {
        memory("RAM", stats.ram_game_gib, stats.ram_total_gib);
    }
    if ((items & 64) != 0) {
        memory("VRAM", stats.vram_used_gib, stats.vram_total_gib);
    }
    return text;
}

// The separator goes in front of an item and not after it, so the text has none at its ends: 60
// FPS and 16.7 ms get one between them.
void AppendOverlayItem(std::string& text, bool one_line, const char* item) {
    if (!text.empty()) {
        text += one_line ? "   " : "\n";
    }
    text += item;
}

// The timing and the restart count come first and run even when nothing is visible, so the average
// is current when the overlay appears. From the lock on, the overlay mutex is held to the end,
// through drawing and recording.
void Render(VkCommandBuffer_T* cmdbuf, VkImageView_T* view, u32 width, u32 height) {
    CountRender();
    State& state = GetState();
    const auto now = std::chrono::steady_clock::now();
    const float dt = std::chrono::duration<float, std::milli>(now - state.previous_frame).count();
    state.previous_frame = now;
    const bool dt_valid = dt > 0.0f && dt < 1000.0f;
    if (dt_valid) {
        // A moving average with 5% weight for the new frame: 16 ms followed by a frame of 36 ms
        // gives 15.2 + 1.8 = 17 ms. 0 means no sample yet, so the first one is taken whole. Gaps
        // of a second or more are left out, as a pause would distort the average.
        state.smoothed_ms = state.smoothed_ms == 0.0f ? dt : 0.95f * state.smoothed_ms + 0.05f * dt;
    }
    ConfirmRestart();
    if (!Visible()) {
        return;
    }
    std::scoped_lock lock{state.mutex};
    // Tested under the mutex, since Shutdown may have run while this thread waited for it, and the
    // calls below need the ImGui context.
    if (!state.initialized.load()) {
        return;
    }
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
    io.DeltaTime = dt_valid ? dt / 1000.0f : 1.0f / 60.0f;
    // A height of 1440 gives 1.33; 720 would give 0.67 and is raised to 0.75, which keeps the text
    // from getting too small.
    const float s = std::max(OverlayMinScale, static_cast<float>(height) / OverlayReferenceHeight);
    if (std::fabs(s - state.ui_scale) > 0.01f) {
        ImGuiStyle& style = ImGui::GetStyle();
        // ScaleAllSizes multiplies the current sizes, so it gets the ratio of new to old scale:
        // from 1.0 to 1.5 by 1.5, and from there to 0.75 by 0.5. Passing s itself would pile up
        // over several changes. The font scale is set outright.
        style.ScaleAllSizes(s / state.ui_scale);
        style.FontScaleMain = s;
        state.ui_scale = s;
    }
    UpdateChoiceTextures();
    ImGui_ImplVulkan_NewFrame();
    ImGui::NewFrame();

    const ToviSettings& settings = ToviSettings::Get();
    const bool loading = state.loading.load();
    // Read once before DrawMenu, so when the player closes the menu in this frame the other
    // windows come back in the next one. The performance overlay gives way to the menu's preview,
    // and an open choice list waits until the menu is closed.
    const bool menu = state.menu_open.load();
    if (loading) {
        OverlayDrawLoading(state);
    }
    if (menu) {
        DrawMenu();
    }
    if (settings.show_fps.load() && !menu) {
        OverlayDrawPerformance(settings);
    }
    if (!loading && !menu && settings.health_bar_hook.load()) {
        OverlayDrawHealthBar(state, settings);
    }
    if (state.background_total.load() != 0 && !loading && !menu) {
        OverlayDrawBackground(state);
    }
    if (state.text_active.load()) {
        OverlayDrawTextEntry(state);
    }
    if (state.choice_open.load() && !menu) {
        OverlayDrawChoice(state);
    }
    ImGui::Render();

    const vk::CommandBuffer cmd{cmdbuf};
    vk::RenderingAttachmentInfo attachment{};
    attachment.imageView = vk::ImageView{view};
    attachment.imageLayout = vk::ImageLayout::eColorAttachmentOptimal;
    // Load keeps the game's image under the overlay; clearing would erase it.
    attachment.loadOp = vk::AttachmentLoadOp::eLoad;
    attachment.storeOp = vk::AttachmentStoreOp::eStore;
    vk::RenderingInfo rendering{};
    rendering.renderArea = vk::Rect2D{{0, 0}, {width, height}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    cmd.beginRendering(rendering);
    {
        // RenderDrawData can upload textures, which submits to the graphics queue, so other
        // submissions have to wait. The mutex is taken after the overlay mutex, the order that
        // Init and Shutdown also use; the reverse could deadlock.
        std::scoped_lock submit{Vulkan::Scheduler::submit_mutex};
        ImDrawData* data = ImGui::GetDrawData();
        if (data != nullptr && data->Valid) {
            ImGui_ImplVulkan_RenderDrawData(data, cmdbuf);
        }
    }
    cmd.endRendering();
}

} // namespace ToviOverlay
