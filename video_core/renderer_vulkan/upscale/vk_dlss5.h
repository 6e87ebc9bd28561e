// The DLSS 5 enhancement pass: an optional neural pass after the DLSS
// upscaler (mode 1) over NVIDIA's NGX runtime. No runtime is part of this
// system: nothing looks for, loads or calls one, so the pass never reaches
// its running state (3). What runs here is the model search, the settings
// and their file "dlss5-settings.ini", the states with their status texts,
// the parameter object the runtime would read, the build rate limit, and the
// compose step's shaders; the per-frame operations return no result.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/device/vk_upscaler_switches.h"
#include "video_core/renderer_vulkan/upscale/vk_dlss.h"

namespace Vulkan {
class Instance;
}

namespace Vulkan::Dlss5 {

// --- settings -------------------------------------------------------------

// 21 fields of 4 bytes (a bool in the first byte of its slot); the file's
// keys are the field names.
struct Settings {
    bool enabled = true;
    s32 style = 0;                // 0..2
    float intensity = 1.0f;       // 0..1
    float local_structure = 1.0f; // 0..1
    float local_tone = 1.0f;      // 0..1
    bool skin_follows = true;
    float skin_structure = 1.0f; // 0..1
    bool auto_mask = true;
    s32 preset = 0; // 0..15
    bool ui_correction = false;
    s32 mv_mode = 0; // 0..2
    bool video = false;
    float video_depth = 0.5f; // 0..1
    bool video_fresh = false;
    s32 passes = 1;          // 1..3
    float transfer = 1.0f;   // 0..1.5
    float colour = 1.0f;     // 0..1
    float saturation = 1.0f; // 0.5..1.5
    float max_ratio = 8.0f;  // 1.1..8
    bool compare = false;
    float split = 0.5f; // 0..1
};
static_assert(sizeof(Settings) == 84);

Settings DefaultSettings();
Settings GetSettings();
// Replaces the record; the generation advances when `rebuild` is set or a
// field from `style` to `mv_mode` changed; `save` writes the file.
void SetSettings(const Settings& settings, bool rebuild, bool save);
// Flips `enabled`, writes the file and returns the new value.
bool ToggleEnabled();
// Advanced by each change that needs the model rebuilt.
u32 SettingsGeneration();

// The settings file's text: its lines over the defaults (blanks removed,
// unknown keys and lines without "=" or starting with "#" skipped, values
// clamped); and the text written for a record.
Settings ParseSettingsText(const std::string& text);
std::string SettingsFileText(const Settings& settings);

// --- states ---------------------------------------------------------------

enum class State : s32 {
    NotLookedFor = 0,
    NotFound = 1,
    Starting = 2,
    Running = 3,
    Off = 4,
};

struct Status {
    s32 state = 0;
    std::string text;
    std::string model_folder;
    float gpu_ms_avg = 0.0f;
    float gpu_ms_max = 0.0f;
    u64 gameplay_frames = 0;
    u32 width = 0;
    u32 height = 0;
    bool gameplay_active = false;
    s32 passes_run = 0;
    u64 video_frames = 0;
    bool video_active = false;
    u32 vram_used_mb = 0;
    u32 vram_budget_mb = 0;
    u32 model_copies = 0;
};

// The model search, once: true when both model files were found (mode 1
// only; ORVANE_DLSS5 beginning with 0 skips it; folders ORVANE_DLSS5_DIR,
// "dlss5", "../../dlss5").
bool Wanted();
Status GetStatus();
// Switches the enhancement pass off with a reason (in its starting state:
// one Warning, state 4).
void Disable(const std::string& reason);
// Releases the pass's GPU objects when it runs; nothing otherwise.
void Shutdown();
// Disable and Shutdown, as the device takes them in mode 1 (the presenter
// hands them to its instance).
inline constexpr DeviceCalls kDeviceCalls{&Disable, &Shutdown};
// "VK_NVX_binary_import" and "VK_NVX_image_view_handle" (nobody asks for
// them; the device is created without them).
const std::vector<const char*>& DeviceExtensions();
// Where a runtime would be bound to the device: does nothing.
void DeviceCreated(vk::Instance instance, vk::PhysicalDevice physical_device, vk::Device device);

// --- runtime interface ----------------------------------------------------

// NGX's parameter interface: named values with a type tag (0 u64, 1 float,
// 2 double, 3 u32, 4 i32, 5 pointer) in 17 virtual slots, and the names a
// get missed (the first 64 reported once each).
class NgxParameters {
public:
    static constexpr u32 kSuccess = 1;
    static constexpr u32 kFail = 0xBAD00000;

    virtual ~NgxParameters() = default;
    virtual void Set(const char* name, void* value);
    virtual void Set(const char* name, const void* value);
    virtual void SetResource(const char* name, void* value);
    virtual void Set(const char* name, s32 value);
    virtual void Set(const char* name, u32 value);
    virtual void Set(const char* name, double value);
    virtual void Set(const char* name, float value);
    virtual void Set(const char* name, u64 value);
    virtual u32 Get(const char* name, void** value) const;
    virtual u32 Get(const char* name, const void** value) const;
    virtual u32 GetResource(const char* name, void** value) const;
    virtual u32 Get(const char* name, s32* value) const;
    virtual u32 Get(const char* name, u32* value) const;
    virtual u32 Get(const char* name, double* value) const;
    virtual u32 Get(const char* name, float* value) const;
    virtual u32 Get(const char* name, u64* value) const;
    virtual void Reset();

    const std::set<std::string>& Missed() const {
        return missed;
    }

private:
    struct Value {
        u8 tag = 0;
        u64 bits = 0;
    };
    void Store(const char* name, u8 tag, u64 bits);
    const Value* Find(const char* name) const;

    std::map<std::string, Value> values;
    mutable std::set<std::string> missed;
};

// The feature build rate limit: at most 12 builds within 10 s; the 13th
// pauses builds for 10 s (Warning, status text). Times in steady-clock ms.
class BuildLimiter {
public:
    // Whether a build may start at `now_ms`; records it when it may.
    bool Admit(u64 now_ms);

private:
    std::deque<u64> history;
    u64 paused_until = 0;
};

// The runtime's entry table: create, evaluate and release a feature, and
// the runtime's last error code. Empty in this system (nothing loads a
// runtime); the test seam below fills it with a stand-in.
struct Runtime {
    // A feature handle, 0 when the build failed.
    u64 (*create)(vk::CommandBuffer cmdbuf, NgxParameters& params, u32 width, u32 height,
                  const Settings& settings) = nullptr;
    // 1 when `output` (GENERAL layout) now holds the model's answer.
    u32 (*evaluate)(vk::CommandBuffer cmdbuf, u64 feature, NgxParameters& params,
                    const Dlss::EvalImage& color, const Dlss::EvalImage& depth,
                    const Dlss::EvalImage& motion, float mv_scale_x, float mv_scale_y,
                    const Dlss::EvalImage& output, bool reset, const Settings& settings) = nullptr;
    void (*release)(u64 feature) = nullptr;
    const u32* last_error = nullptr;
};

// --- frame passes ---------------------------------------------------------

// Advanced by the draw path at each resolve step.
extern std::atomic<u64> g_resolves;
// Steady-clock ms of the video decoder's last decoded frame; nothing writes
// it yet, so no frame is taken for a video here.
extern std::atomic<u64> g_last_decode_ms;

// The gameplay pass at the resolve: the enhanced frame, or nothing (always
// nothing while the pass is not running).
std::optional<Dlss::EvalImage> Apply(const Instance& instance, vk::CommandBuffer cmdbuf,
                                     const Dlss::EvalImage& color, const Dlss::EvalImage& motion,
                                     const Dlss::EvalImage& depth, bool reset);
// Whether the presented frame is a full-screen video to enhance (false
// while the pass is not running).
bool VideoFrame(u64 previous_resolves);
// The video pass: the composed frame's view, or nothing.
std::optional<vk::ImageView> ApplyVideo(const Instance& instance, vk::CommandBuffer cmdbuf,
                                        vk::ImageView view, u32 width, u32 height,
                                        bool source_is_linear);

// The compose step's parameters (32 bytes of push constants).
struct ComposeParams {
    u32 mode = 0; // 0 encode a game frame, 1 a video frame, 2/3 compose
    u32 source_is_linear = 0;
    u32 compare = 0;
    float split = 0.5f;
    float transfer = 1.0f;
    float colour = 1.0f;
    float max_ratio = 8.0f;
    float saturation = 1.0f;
};
static_assert(sizeof(ComposeParams) == 32);

// The compose step's two pipelines (the default full-screen draw into an
// R16G16B16A16_SFLOAT attachment, and the compute variant chosen by
// ORVANE_DLSS5_COMPUTE), built together on first use.
class ComposeStep {
public:
    explicit ComposeStep(vk::Device device);
    ~ComposeStep();
    ComposeStep(const ComposeStep&) = delete;
    ComposeStep& operator=(const ComposeStep&) = delete;

    // Records the step into `destination` (GENERAL layout, R16G16B16A16
    // float, `width` x `height`); the sources are sampled in GENERAL. Modes
    // 0 and 1 read `source` alone.
    void Record(vk::CommandBuffer cmdbuf, bool compute, const ComposeParams& params,
                vk::ImageView source, vk::ImageView frame_input, vk::ImageView answer,
                vk::ImageView destination, u32 width, u32 height) const;

private:
    vk::Device device;
    vk::UniqueSampler sampler;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
    vk::UniqueDescriptorSetLayout draw_set_layout;
    vk::UniquePipelineLayout draw_layout;
    vk::UniquePipeline draw_pipeline;
};

// The compose shaders (GLSL): the fragment and the compute variant.
extern const char* const kComposeFrag;
extern const char* const kComposeComp;

// --- between the pass's state and its frame passes ------------------------

namespace Internal {
// Set by a runtime binding: releases the frame passes' features, images and
// pipelines; Shutdown calls it before leaving state 3.
extern void (*g_release_frames)();
// Whether the pass is in state 3 (one atomic load).
bool RunningState();
// The settings and their generation, read together.
void Snapshot(Settings& settings, u32& generation);
// Changes the status under the state mutex.
void EditStatus(const std::function<void(Status&)>& edit);
} // namespace Internal

// --- test seams -------------------------------------------------------------

namespace Testing {
// Back to load: state 0, no search, defaults, generation 0, no folder.
void ResetForTest();
// Runs the model search as for `mode` with the working directory `cwd`.
bool SearchForTest(int mode, const std::filesystem::path& cwd);
// Enters `state` (standing in for a runtime binding, which would enter 3).
void SetStateForTest(State state);
// Binds `runtime` on `instance`'s device and enters state 3, as a runtime
// binding would; the pass switches are taken from `switches` instead of the
// environment. Shutdown() leaves it again.
struct PassSwitches {
    bool reset = false;
    bool compute = false;
    int path = 0;
    bool video = true;
    bool nomodel = false;
};
// The switches from their texts (null: unset): ORVANE_DLSS5_RESET,
// _NOMODEL and _COMPUTE on when beginning with "1", _PATH 1 or 2 when
// beginning with "1" or "2" (else 0), _VIDEO off when beginning with "0".
PassSwitches PassSwitchesFrom(const char* reset, const char* nomodel, const char* compute,
                              const char* path, const char* video);
// The same from the environment, as a runtime binding reads them once.
PassSwitches PassSwitchesFromEnvironment();
void BindRuntimeForTest(const Instance& instance, const Runtime& runtime,
                        const PassSwitches& switches);
// The pass switches, as read from the environment at a runtime binding.
void SetSwitchesForTest(const PassSwitches& switches);
// The steady clock in ms that the passes read (null: the real one); also
// starts VideoFrame's classification afresh.
void SetClockForTest(u64 (*now_ms)());
// Features and images waiting in the release queues.
std::size_t QueuedFeaturesForTest();
std::size_t QueuedImagesForTest();
} // namespace Testing

} // namespace Vulkan::Dlss5
