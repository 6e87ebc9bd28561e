// ToviSettings: the options a player changes in the in-game menu. One
// process-wide record of atomics, loaded once at start-up from "tovi.ini"
// (or the file TOVI_CONFIG names) and then from TOVI_ environment overrides,
// read by the window, presentation, overlay and game-patch code on any
// thread, edited live by the menu and written back by Save.
//
// File format: lines "key=value", no sections, no quoting; "#" starts a
// comment line. Bad values never fail: each key clamps, falls back or
// ignores as its parser says (settings.cpp).
#pragma once

#include <array>
#include <atomic>
#include <string>
#include <string_view>

#include "common/types.h"

namespace ToviGraphics {
// Render-resolution names as the file writes them.
inline constexpr std::array<std::string_view, 6> Resolutions = {"native", "480p",  "720p",
                                                                "1440p",  "1800p", "4K"};
// Display modes as messages name them (the file writes them in lower case).
inline constexpr std::array<const char*, 3> DisplayModeNames = {"Windowed", "Borderless",
                                                                "Fullscreen"};
inline constexpr std::array<int, 5> FpsLimits = {30, 60, 120, 240, 0};
// Output sizes of output_res 0..3.
inline constexpr std::array<std::array<int, 2>, 4> OutputSizes = {
    {{1280, 720}, {1920, 1080}, {2560, 1440}, {3840, 2160}}};
} // namespace ToviGraphics

class ToviSettings {
public:
    // Tri-state switches of the file, in the order Save writes them.
    static constexpr std::array<const char*, 9> TriStateKeys = {
        "wqm",     "lds_small", "lds_multi", "lds_readlane", "lane_divergence",
        "rfl_all", "block1d",   "bc_tiny",   "no_msaa"};
    static constexpr int Unset = -1;

    // The process-wide record, built with the defaults on first use.
    static ToviSettings& Get();
    // Reads the file and the environment overrides into Get().
    static void Load();
    // Rewrites the whole file from Get().
    static void Save();

    // The file's name: TOVI_CONFIG when set and not empty, else "tovi.ini".
    static std::string FileName();

    // The same on any record (tests use records of their own).
    void LoadRecord();
    void SaveRecord() const;
    // One "key=value" pair through the key parser.
    void Apply(std::string_view key, std::string_view value);

    static const char* UpscalerName(int index);
    static const char* PresetName(int preset);
    static float PresetScale(int preset);
    // TOVI_RENDER_RES is set and not empty.
    static bool FixedRenderSession();
    int RenderPreset() const;
    bool ResolutionNeedsRestart() const;
    bool GraphicsNeedRestart() const;
    void ConfigureUpscalerSupport(bool fsr4, bool fsr411);
    void ConfigureDlssSupport(bool available, const char* reason);

    // Fields of the file, in the record's order.
    std::atomic<int> upscaler{1};
    std::atomic<int> preset{0};
    std::atomic<bool> sharpen{true};
    std::atomic<float> sharpness{0.3f};
    std::atomic<bool> jitter{true};
    std::atomic<bool> reactive{false};
    std::atomic<bool> object_motion{true};
    std::atomic<float> reactive_scale{1.0f};
    std::atomic<float> reactive_threshold{0.2f};
    std::atomic<float> reactive_max{0.9f};
    std::atomic<int> debug_view{0};
    std::atomic<bool> show_fps{false};
    std::atomic<int> sensor_aim{100};
    std::atomic<bool> graffiti_guide_seen{false};
    // overlay_fps .. overlay_vram as bits 0..6.
    std::atomic<u32> overlay_mask{0x4B};
    std::atomic<int> overlay_scale{100};
    std::atomic<int> overlay_corner{1};
    std::atomic<int> overlay_opacity{50};
    std::atomic<int> overlay_layout{0};
    std::atomic<int> menu_tab{0};
    std::atomic<float> red_orb_multiplier{1.0f};
    std::atomic<float> damage_dealt{1.0f};
    std::atomic<float> damage_taken{1.0f};
    std::atomic<float> green_orb_multiplier{1.0f};
    std::atomic<float> blue_orb_multiplier{1.0f};
    std::atomic<float> gold_orb_multiplier{1.0f};
    // cheat_health .. cheat_double_jumps: one byte each, non-zero on.
    std::array<std::atomic<u8>, 7> cheats{};
    std::atomic<bool> enemy_health_bar{false};
    std::atomic<int> display_mode{0};
    std::atomic<bool> vsync{true};
    std::atomic<int> fps_limit{0};
    std::atomic<bool> async_shaders{true};
    std::atomic<bool> fsr1{false};
    std::atomic<bool> rcas{true};
    std::atomic<int> rcas_strength{60};
    std::atomic<int> frames_queued{1};
    std::atomic<int> render_resolution{0};
    std::atomic<int> engine_fps{120};
    std::atomic<bool> deferred_readback{true};
    std::atomic<bool> stale_readback{false};
    std::atomic<bool> restart_unconfirmed{false};
    std::atomic<bool> fsr4_auto_exposure{true};
    std::atomic<bool> fsr4_invert_jitter{false};
    std::atomic<int> output_res{1};
    std::atomic<int> live_resolution{0};
    std::array<std::atomic<int>, 32> bp;
    std::array<std::atomic<int>, TriStateKeys.size()> tri_states;
    std::atomic<float> lod_scale{1.0f};
    std::atomic<float> region_lod{1.0f};
    std::atomic<float> region_fade{1.0f};
    std::atomic<float> near_clip{10.0f};
    std::atomic<float> far_clip{10000000.0f};
    std::array<std::atomic<float>, 6> lod_bands;
    std::atomic<float> mip_lod_bias{0.0f};
    std::atomic<bool> mouse_enabled{true};
    std::atomic<bool> mouse_invert_y{false};
    std::atomic<float> mouse_sensitivity{1.0f};
    std::atomic<float> mouse_smoothing{0.5f};
    std::atomic<float> mouse_accel{0.0f};
    std::atomic<float> mouse_deadzone{0.1f};
    // Written only by the loader, before other threads start.
    std::string key_map;

    // Captured at the end of Load, for the restart checks.
    std::atomic<int> loaded_preset{0};
    std::atomic<int> loaded_upscaler{1};
    std::atomic<bool> loaded_object_motion{true};
    std::atomic<int> loaded_output_res{1};
    std::atomic<int> loaded_live_resolution{0};
    std::atomic<int> run_render_resolution{0};
    std::atomic<int> run_engine_fps{120};
    std::atomic<bool> run_deferred_readback{true};
    std::atomic<bool> run_stale_readback{false};
    std::atomic<int> effective_engine_fps{120};

    // Output size of output_res.
    std::atomic<int> output_width{1920};
    std::atomic<int> output_height{1080};
    // Written by the presenter at every present.
    std::atomic<int> frame_width{0}, frame_height{0};
    std::atomic<int> swapchain_width{0}, swapchain_height{0};
    // Written by the game-hook exports.
    std::atomic<u32> cheat_hooks{0};
    std::atomic<bool> orb_hook{false}, damage_hook{false}, pickup_hook{false},
        health_bar_hook{false};
    // Set once the game's view image is attached (never saved).
    std::atomic<bool> view_attached{false};
    // Upscaler support and the status texts of their fallbacks.
    std::atomic<bool> fsr4_supported{false}, fsr411_supported{false}, dlss_supported{false};
    std::atomic<const char*> upscaler_status{nullptr};
    std::atomic<const char*> dlss_status{nullptr};

    ToviSettings();

private:
    std::string dlss_reason;
};

bool ToviVsync();
int ToviFpsLimit();
// The primary display's refresh rate when 61 Hz or more, else 60; measured
// once per process (window.cpp).
u32 ToviDisplayRefreshHz();

namespace ToviShape {
// The window's size in pixels (the desktop mode's size in fullscreen);
// false without a window.
bool ScreenPixels(int& width, int& height);
} // namespace ToviShape
