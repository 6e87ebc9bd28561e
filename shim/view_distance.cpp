/*
 * Keeps the game's draw-distance values in the loaded image in step with the settings and applies
 * the optional performance mode. tovi_view_attach stores the image base, tries the patch table for
 * the mode named in the environment, runs one Refresh and starts a detached thread that repeats
 * Refresh with the stored base and mode. Values the image reads by pointer live in atomics here,
 * while the rest is written into the image through the runner's backing functions. The mode is
 * stored only after its patches passed the check, so the LOD cap follows the patches.
 */
#include "shim/view_distance.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "common/thread.h"
#include "interface/runtime_api.h"
#include "shim/settings.h"

#pragma weak runtime_memory_read_backing
#pragma weak runtime_memory_write_backing

namespace {

// Element 0 is stored by Refresh; element 1 keeps its initial 1.0.
std::atomic<float> view_region_params[2] = {1.0f, 1.0f};
std::atomic<float> view_fade_inverse{1.0f};
std::atomic<u64> view_image_base{0};
std::atomic<int> view_performance_mode{0};

// The game's own LOD factors (its 20 capped ones).
constexpr float ViewLodFactors[20] = {1.0f, 0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.5f, 0.4f, 0.4f, 0.3f,
                                      0.2f, 0.2f, 0.2f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
// Offsets from the image base. The LOD table has a stride of 20 bytes with the factor first;
// ViewLodLast is the slot after the 20 capped ones: 0xDA08C0 + 20 * 20 = 0xDA0A50.
constexpr u64 ViewLodTable = 0xDA08C0;
constexpr u64 ViewLodLast = 0xDA0A50;
constexpr u64 ViewBands = 0xDFAA34;
constexpr u64 ViewNearClip = 0xDF9E64;
constexpr u64 ViewFarClip = 0xDF9E68;

// The backing functions are weak symbols, so their address is null in a program that lacks them;
// the access then counts as failed instead of calling null.
bool ViewRead(u64 address, void* destination, u64 length) {
    return runtime_memory_read_backing != nullptr &&
           runtime_memory_read_backing(address, destination, length);
}

bool ViewWrite(u64 address, const void* source, u64 length) {
    return runtime_memory_write_backing != nullptr &&
           runtime_memory_write_backing(address, source, length);
}

// std::clamp would pass a NaN through, so values that are not finite take the fallback: with
// limits 0.25 to 4, 10 becomes 4 and NaN becomes the fallback.
float ViewClamp(float value, float low, float high, float fallback) {
    return std::isfinite(value) ? std::clamp(value, low, high) : fallback;
}

// Writes the float when the image holds another value (or NaN, or cannot
// be read); 1 when it wrote.
u32 ViewPut(u64 address, float value) {
    float held = 0.0f;
    // Comparing first keeps the periodic refresh from writing words that already match.
    if (ViewRead(address, &held, sizeof held) && held == value) {
        return 0;
    }
    return ViewWrite(address, &value, sizeof value) ? 1 : 0;
}

// One patch: the bytes that must be there and the bytes that replace them. Both lists need the
// same length, because the check reads expected.size() bytes and the write covers written.size().
struct ViewPatch {
    u32 offset;
    std::vector<u8> expected;
    std::vector<u8> written;
    const char* name;
};

} // namespace

float* tovi_view_region_params(void) {
    // The caller reads these atomics as plain floats, which works only while the atomic adds no
    // extra storage. The array is static, so the pointer stays valid for the whole run.
    static_assert(sizeof(std::atomic<float>) == sizeof(float));
    return reinterpret_cast<float*>(view_region_params);
}

float* tovi_view_fade_inverse(void) {
    return reinterpret_cast<float*>(&view_fade_inverse);
}

namespace ToviView {

int ModeFromEnvironment() {
    const char* text = std::getenv("TOVI_PERF_MODE");
    // The second variable counts only when the first is unset or empty; a first value of "3" gives
    // mode 0 without looking further.
    if (text == nullptr || text[0] == '\0') {
        text = std::getenv("ORVANE_PERF_MODE");
    }
    const std::string_view mode = text != nullptr ? text : "";
    if (mode == "1" || mode == "low") {
        return 1;
    }
    if (mode == "2" || mode == "office") {
        return 2;
    }
    return 0;
}

bool ApplyPerformanceMode(u64 image_base, int mode) {
    if (mode != 1 && mode != 2) {
        return false;
    }
    // The mode picks the bytes written below: low uses level 1 and 2 slots, office level 2 and 0
    // slots. The cascade patch lies 4 bytes into the LOD table's first entry, which Refresh leaves
    // alone because it writes only the first 4 bytes of each.
    const bool office = mode == 2;
    const u8 level = office ? 2 : 1;
    const u8 slots = office ? 0 : 2;
    std::vector<ViewPatch> table{
        {0x3ED6B0, {0x74, 0x0F}, {0x90, 0x90}, "particle level: always set"},
        {0x3ED6B8, {0, 0, 0, 0}, {level, 0, 0, 0}, "particle level"},
        {0xFE9A2, {0x04}, {slots}, "high-res texture slots (mov)"},
        {0xFE9B2, {0x04}, {slots}, "high-res texture slots (cmp)"},
        {0xDA08C4, {0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}, "sun-shadow cascades"},
    };
    if (office) {
        table.push_back({0x40CA01, {0, 0, 0x80, 0x3F}, {0, 0, 0, 0x3F}, "pedestrian ratio 0"});
        table.push_back({0x40C83F, {0, 0, 0x80, 0x3F}, {0, 0, 0, 0x3F}, "pedestrian ratio 1"});
    }
    // Every location is compared before anything is written, so one mismatch or failed read leaves
    // the image untouched rather than half patched.
    for (const ViewPatch& patch : table) {
        std::vector<u8> held(patch.expected.size());
        if (!ViewRead(image_base + patch.offset, held.data(), held.size()) ||
            held != patch.expected) {
            std::printf("Performance mode: unavailable (%s differs in this eboot.bin)\n",
                        patch.name);
            return false;
        }
    }
    for (const ViewPatch& patch : table) {
        ViewWrite(image_base + patch.offset, patch.written.data(), patch.written.size());
    }
    std::printf("Performance mode: %s (LOD cap %.1f, one sun-shadow cascade less, particles at %s "
                "resolution, %u high-res texture blocks%s)\n",
                office ? "office" : "low", office ? 0.5 : 0.7, office ? "quarter" : "half",
                office ? 0u : 2u, office ? ", half the pedestrians" : "");
    return true;
}

u32 Refresh(u64 image_base, int mode) {
    const ToviSettings& settings = ToviSettings::Get();
    // The cap is applied before the scale, so a scale above 1 can lift a factor past it: in low
    // mode the first factor is min(0.7, 1.0) = 0.7, and scale 2 writes 1.4.
    const float scale = ViewClamp(settings.lod_scale.load(), 0.25f, 4.0f, 1.0f);
    const float cap = mode == 2 ? 0.5f : 0.7f;
    u32 written = 0;
    for (int i = 0; i < 20; ++i) {
        const float factor = mode != 0 ? std::min(cap, ViewLodFactors[i]) : ViewLodFactors[i];
        written += ViewPut(image_base + ViewLodTable + 20 * i, factor * scale);
    }
    written += ViewPut(image_base + ViewLodLast, 0.1f * scale);
    for (int i = 0; i < 6; ++i) {
        written += ViewPut(image_base + ViewBands + 4 * i,
                           ViewClamp(settings.lod_bands[i].load(), 1.0f, 1000000.0f, 400.0f));
    }
    written += ViewPut(image_base + ViewNearClip,
                       ViewClamp(settings.near_clip.load(), 1.0f, 100.0f, 10.0f));
    written += ViewPut(image_base + ViewFarClip,
                       ViewClamp(settings.far_clip.load(), 1000.0f, 10000000.0f, 10000000.0f));
    view_region_params[0].store(ViewClamp(settings.region_lod.load(), 0.0f, 1.0f, 1.0f));
    // Stored as a reciprocal because the reader multiplies: a fade setting of 2 gives 0.5. The
    // lower limit of 0.25 keeps the divisor away from zero.
    view_fade_inverse.store(1.0f / ViewClamp(settings.region_fade.load(), 0.25f, 4.0f, 1.0f));
    return written;
}

int PerformanceMode() {
    return view_performance_mode.load();
}

} // namespace ToviView

void tovi_view_attach(void* image_base) {
    const u64 base = reinterpret_cast<u64>(image_base);
    // Stored before the thread starts, so its first pass already has a base to work on.
    view_image_base.store(base);
    const int mode = ToviView::ModeFromEnvironment();
    if (mode != 0 && ToviView::ApplyPerformanceMode(base, mode)) {
        view_performance_mode.store(mode);
    }
    ToviView::Refresh(base, view_performance_mode.load());
    const ToviSettings& settings = ToviSettings::Get();
    std::printf(
        "Draw distance: LOD scale %.2f, bands %.0f/%.0f/%.0f/%.0f/%.0f/%.0f, region "
        "LOD_ADJUST weight %.2f, FADE_DISTANCE x%.2f, near %.1f, far %.0f, texture LOD "
        "bias %+.2f\n",
        settings.lod_scale.load(), settings.lod_bands[0].load(), settings.lod_bands[1].load(),
        settings.lod_bands[2].load(), settings.lod_bands[3].load(), settings.lod_bands[4].load(),
        settings.lod_bands[5].load(), settings.region_lod.load(), settings.region_fade.load(),
        settings.near_clip.load(), settings.far_clip.load(), settings.mip_lod_bias.load());
    std::fflush(stdout);
    // One refresher per process, however often the runner attaches.
    if (ToviSettings::Get().view_attached.exchange(true)) {
        // The exchange returns the old flag, so only the first caller goes on to start the thread;
        // a later attach still updates the base that thread loads on each pass.
        return;
    }
    std::thread([] {
        Common::SetCurrentThreadName("port:ViewRefresh");
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ToviView::Refresh(view_image_base.load(), view_performance_mode.load());
        }
    }).detach();
}
