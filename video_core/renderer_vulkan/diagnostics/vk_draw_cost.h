// The draw path's cost censuses (ORVANE_DRAW_COST), fed with time-stamp
// counter cycles and a steady clock the caller reads, so that tests drive
// them with made-up figures:
//   DrawCostCensus      every draw split into eight stages, by draw class and
//                       pipeline; a report of nine kinds of lines every 2^20
//                       costed draws of a thread ("NoteDrawCost")
//   slow textures       a draw whose texture binding took more than 175,000
//                       cycles: a "DrawCostSlowTex" line, five per fragment
//                       shader and thread
//   DispatchCostCensus  every dispatch's cycles by compute pipeline; a
//                       report every 262,144 costed dispatches of a thread
//                       ("NoteDispatchCost")
// Each thread that draws or dispatches has its own census (ThreadDraw,
// ThreadDispatch): two rasterizer instances on two threads never share one.
// The censuses only count and format; the rasterizer's glue
// (vk_rasterizer_diag.cpp) reads the clocks and logs the lines.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/native_clock.h"
#include "common/types.h"

namespace Vulkan::DrawCost {

constexpr u64 kSlowTexCycles = 175'000;
constexpr u32 kSlowTexLines = 5;
constexpr u64 kDrawWindow = u64{1} << 20;
constexpr u64 kDispatchWindow = u64{1} << 18;
constexpr size_t kTopPipelines = 30;
constexpr size_t kTopDispatchPipelines = 20;

inline constexpr std::array<const char*, 8> kStageNames{"prep",  "buf",     "tex",  "bind_other",
                                                        "begin", "vtx_idx", "emit", "tail"};
inline constexpr std::array<const char*, 8> kSubNames{"buf_find", "buf_special", "buf_cache",
                                                      "tex_key",  "tex_valid",   "tex_emit",
                                                      "tex_miss", "tex_empty"};
inline constexpr std::array<const char*, 4> kClassNames{"full_untextured", "repeat_untextured",
                                                        "full_textured", "repeat_textured"};

// One costed draw.
struct DrawSample {
    const void* pipeline{};
    u64 fs_hash{};
    u64 vs_hash{};
    u32 colour_mask{};
    bool depth_only{};
    bool repeat{};
    bool textured{};
    std::array<u64, 8> cycles{};
    std::array<u64, 8> sub{};
};

// The buffer binding counters of the thread (cycles), read at a report.
struct BindingClass {
    u64 find{};
    u64 walk{};
    u64 sync_rest{};
    u64 obtain_other{};
    u64 barrier_written{};
    u64 count{};
};

// What a report reads besides the census: the back's idle cycles and the
// thread's dispatch totals (both running totals; the report takes the
// change since the window began), the buffer binding counters and the
// read-binding repeats.
struct ReportInputs {
    u64 back_idle_cycles{};
    u64 dispatch_cycles{};
    u64 dispatch_count{};
    std::array<BindingClass, 2> bindings{}; // 0 read, 1 written
    u64 special_bindings{};
    u64 read_lookups{};
    u64 read_repeats{};
    u64 read_clean_repeats{};
    u64 read_distinct{};
};

class DrawCostCensus {
public:
    // Counts one draw; true when the window is complete (call Report).
    bool Note(const DrawSample& draw, u64 tsc, u64 ns);
    // The report's lines (built only when `build`), then the next window
    // starts at (tsc, ns).
    std::vector<std::string> Report(const ReportInputs& inputs, u64 tsc, u64 ns, bool build);

    u64 Costed() const {
        return costed;
    }

private:
    struct Entry {
        u64 n{};
        std::array<u64, 8> cycles{};
        u64 fs_hash{};
        u64 vs_hash{};
        u32 colour_mask{};
        bool depth_only{};
    };
    struct Class {
        u64 n{};
        std::array<u64, 8> cycles{};
        std::array<u64, 8> sub{};
    };
    std::array<Class, 4> classes{};
    std::unordered_map<const void*, Entry> pipelines;
    bool started = false;
    u64 start_tsc{};
    u64 start_ns{};
    u64 start_back_idle{};
    u64 start_dispatch_cycles{};
    u64 start_dispatch_count{};
    u64 costed{};
};

// The slow-texture report of one thread.
struct SlowTexture {
    u64 fs_hash{};
    u64 tex_cycles{};
    u64 first_pass{};
    u64 find_texture{};
    u64 transit{};
    u64 image_address{};
    u32 width{};
    u32 height{};
    u32 depth{};
    std::string_view format = "none";
    bool depth_image{};
    bool tiled{};
    std::string_view layout_before = "none";
    u64 image_cycles{};
};
class SlowTextures {
public:
    // A draw's texture binding: above 175,000 cycles it is counted for its
    // fragment shader, and the first five of each shader give the line.
    std::optional<std::string> Note(const SlowTexture& draw);

private:
    std::unordered_map<u64, u64> reports;
};

// One dispatch's cost note.
struct DispatchSample {
    const void* pipeline{};
    u64 cs_hash{};
    u32 buffers{};
    u32 images{};
    u64 cycles{};
    u64 buffer_cycles{};
    u64 texture_cycles{};
};

class DispatchCostCensus {
public:
    // Counts one costed dispatch (a null pipeline only in the thread
    // totals); the report's lines when the window is complete (built only
    // when `build`).
    std::vector<std::string> Note(const DispatchSample& dispatch, u64 tsc, u64 ns, bool build);

    u64 total_cycles{};
    u64 total_count{};

private:
    struct Entry {
        u64 n{};
        u64 cycles{};
        u64 buffer_cycles{};
        u64 texture_cycles{};
        u64 cs_hash{};
        u32 buffers{};
        u32 images{};
    };
    std::unordered_map<const void*, Entry> pipelines;
    u64 window{};
    bool started = false;
    u64 start_tsc{};
    u64 start_ns{};
};

// The calling thread's censuses.
DrawCostCensus& ThreadDraw();
SlowTextures& ThreadSlowTextures();
DispatchCostCensus& ThreadDispatch();

// The texture binding phases of the bind memo, in the order of the last
// five sub-costs (tex_key ... tex_empty).
enum TexturePhase : u32 { kTexKey, kTexValid, kTexEmit, kTexMiss, kTexEmpty, kTexturePhases };

// The slowest image binding of a draw's second texture pass: its cycles,
// the image and the layout it was tracked in before the binding (Vulkan
// format and layout values).
struct SlowestImage {
    u64 cycles{};
    u64 address{};
    u32 width{};
    u32 height{};
    u32 layers{};
    u32 format{};
    bool depth{};
    bool tiled{};
    u32 layout_before{};
};

// The binding cycles of the thread's current draw or dispatch, added by
// resource binding while ORVANE_DRAW_COST is on and read (then zeroed) by
// the draw and dispatch cost notes.
struct BindingCycles {
    u64 buffers{};
    u64 textures{};
    // The texture bind memo's phases.
    std::array<u64, kTexturePhases> texture_phases{};
    // Stage texture binding: its first pass, its view lookups and its
    // transitions, and its slowest image.
    u64 first_pass{};
    u64 view_lookup{};
    u64 transition{};
    SlowestImage slowest{};
};
BindingCycles& ThreadBinding();

// Splits a span of time-stamp-counter cycles into phases: `Mark` adds the
// cycles since the previous mark to a phase, and at the end the rest goes
// to `last` (on every way out). Counts nothing when off.
class PhaseClock {
public:
    PhaseClock(bool on_, std::array<u64, kTexturePhases>& phases_, u32 last_)
        : on{on_}, phases{phases_}, last{last_}, mark{on_ ? Common::FencedRDTSC() : 0} {}
    ~PhaseClock() {
        Mark(last);
    }
    PhaseClock(const PhaseClock&) = delete;
    PhaseClock& operator=(const PhaseClock&) = delete;

    void Mark(u32 phase) {
        if (on) {
            const u64 now = Common::FencedRDTSC();
            phases[phase] += now - mark;
            mark = now;
        }
    }
    void EndIn(u32 phase) {
        last = phase;
    }

private:
    bool on;
    std::array<u64, kTexturePhases>& phases;
    u32 last;
    u64 mark;
};

// Runs `bind`; with `on`, its time-stamp-counter cycles are added to
// `counter`.
template <typename Bind>
bool TimedIf(bool on, u64& counter, Bind&& bind) {
    if (!on) {
        return bind();
    }
    const u64 start = Common::FencedRDTSC();
    const bool result = bind();
    counter += Common::FencedRDTSC() - start;
    return result;
}

} // namespace Vulkan::DrawCost
