// The draw cost census (ORVANE_PB_CENSUS): for every draw of the draw tail
// it finds the draw's class (from draws the draw-repeat memo served down to
// pure draws, for which nothing the draw depends on changed), counts how
// recently each of twelve invalidation sources changed before the draw,
// compares the draw's vertex and index input with the previous draw's, and
// times one draw in 64 at six points of the tail. It also counts direct
// dispatches, timing one in 64. The first multiple of 4,096 draws opens the
// window silently; from then on one "PbCensus:" line is printed at the first
// multiple of 4,096 draws at least five seconds after the window began.
//
// The census holds no Vulkan object and reads no cache: the rasterizer's
// glue (vk_rasterizer_diag.cpp) hands it the values it observes, and the
// clocks are injectable, so tests drive it with made-up draws. Each drawing
// thread has its own census (Thread()): the split back and the MtbP1
// worker instance never share one.
#pragma once

#include <array>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"

namespace Vulkan::PbCensus {

constexpr u32 kClasses = 10;
constexpr u32 kSources = 12;
constexpr u32 kObservedSources = 11;
constexpr u64 kTimedEvery = 64;
constexpr u64 kCheckEvery = 4096;
constexpr u64 kWindowNs = 5'000'000'000ull;
constexpr size_t kMaxPayloadBytes = 1552;
constexpr std::array<u64, 6> kDistances{1, 2, 4, 8, 16, 64};

inline constexpr std::array<const char*, kClasses> kClassNames{
    "repeat", "static",  "rs_miss",    "tex_miss", "gen",
    "upload", "written", "rmemo_miss", "pure_rec", "pure"};
inline constexpr std::array<const char*, kSources> kSourceNames{
    "dirty",    "image",     "bufgen",    "texgen", "smpgen", "border",
    "gpuclear", "faultjobs", "metaclear", "ctx",    "tick",   "memo"};

// Pipeline traits (computed once per pipeline, from its stages).
enum Trait : u8 {
    kTraitDma = 1,
    kTraitWritesBuffer = 2,
    kTraitFormattedRead = 4,
    kTraitSpecialBuffer = 8,
    kTraitClipBuffer = 16,
    kTraitWritesImage = 32,
    kTraitsUnknown = 255,
};

// What the caches show at Begin and at points 2, 3 and 4.
struct Snapshot {
    u64 position{};
    u64 upload{};
    u64 mapping{};
    u64 prepared{};
    u64 rmemo_miss{};
};

// The draw's vertex and index buffers as the buffer cache bound them.
struct VertexRecord {
    u64 cycles{};
    u32 count{};
    s32 gpu_modified{};
    std::array<u64, 32> handles{};
    u64 index_handle{};
    u32 index_offset{};
};

// A draw's resource key (bit 1 of the switch): the words of its stages'
// V#s, T#s, S#s and user-data registers, and each item's stage and length.
struct ResourceKey {
    struct Item {
        u8 stage;
        u16 words;
    };
    std::vector<u32> words;
    std::vector<Item> items;
};

// What End reads.
struct EndInputs {
    const void* pipeline{};
    u8 traits{};
    bool clip_planes{};
    bool memo_hit{};
    bool repeat_applied{};
    u32 tex_memo_misses{};
    // The vertex-inputs payload (empty on the direct path) and its two
    // counts (attributes, buffers).
    std::span<const u8> payload;
    u32 payload_attributes{};
    u32 payload_buffers{};
    bool is_indexed{};
    std::array<u64, 4> index_tuple{};
    u64 position{};
    u64 memo_max{};
    u64 frames{};
    u64 back_idle_ticks{};
    // The draw's resource key with bit 1, else null.
    const ResourceKey* key{};
};

class Census {
public:
    // The clocks (tests put their own here).
    static inline u64 (*tsc)() = nullptr;
    static inline u64 (*now_ns)() = nullptr;

    // A draw begins: `sources` are sources 0-10 as observed now, `rs_store`
    // the render-state memo's store draw.
    void Begin(const std::array<u64, kObservedSources>& sources, u64 rs_store,
               const Snapshot& snapshot);
    // Point 1 (time only), 2, 3 or 4.
    void Point(u32 i, const Snapshot& snapshot);
    // The draw ends; the window line when one is due (built only when
    // `build`).
    std::string End(const EndInputs& in, const VertexRecord& vi, bool build);
    // Dispatch stages 0, 1 and 2 (`written`: the compute stage writes a
    // buffer or an image).
    void Dispatch(u32 stage, bool written);
    // At the end of a run: the line of the window so far, however short
    // (`in` gives the frames, the idle ticks and, with its key, the keys
    // segment); empty when the window counted no draw. The window restarts.
    std::string FinalLine(const EndInputs& in);

    bool Timed() const {
        return timed;
    }
    u64 Draws() const {
        return n;
    }
    // The pipeline's traits slot (kTraitsUnknown until the caller fills it).
    u8& Traits(const void* pipeline) {
        return pipelines[pipeline].traits;
    }

    // Window counters.
    std::array<u64, kClasses> cls{};
    std::array<std::array<u64, 6>, kClasses> acc{};
    std::array<std::array<u64, 6>, kClasses> accnm{};
    std::array<u64, kClasses> obt{};
    std::array<std::array<u64, 5>, kClasses> cyc{};
    std::array<u64, kClasses> smp{};
    std::array<std::array<u64, 6>, kSources> inv_all{};
    std::array<std::array<u64, 6>, kSources> inv_res{};
    std::array<std::array<u64, 6>, kSources> only_res{};
    std::array<std::array<u64, 6>, 2> vi{};
    std::array<std::array<u64, 6>, 2> vk{};
    u64 self_cycles{};
    u64 self_count{};
    std::array<u64, 2> pure_attr{};
    std::array<u64, 6> disp{};
    std::array<u64, 6> keys{};
    std::array<u64, 5> prev_by{};
    std::array<u64, 5> diff{};

private:
    struct PipelineEntry {
        u8 traits = kTraitsUnknown;
        bool pure = false;
        u64 last_draw = 0;
        std::vector<u32> key;
    };
    void NoteKey(const EndInputs& in, u8 traits, u32 cls_index);
    u64 Tsc() const;
    u64 NowNs() const;
    std::string MaybeLog(const EndInputs& in, bool build);
    std::string WindowLine(const EndInputs& in, u64 ns, u64 ticks_now) const;
    void ResetWindow();

    u64 n{};
    // Draws came with their resource keys: the lines carry the keys segment.
    bool keyed{};
    bool timed{};
    std::array<u64, kObservedSources> last_value{};
    std::array<u64, kObservedSources> last_change{};
    std::array<u64, 5> t{};
    u64 begin_cycles{};
    std::array<Snapshot, 5> snaps{};
    u64 rs_store_at_begin{};
    std::vector<u8> prev_payload;
    u64 prev_payload_size{};
    std::array<u64, 4> prev_index{};
    u32 prev_count{};
    std::array<u64, 32> prev_handles{};
    u64 prev_index_handle{};
    u64 prev_index_offset{};
    const void* prev_pipeline{};
    u64 window_ns{};
    u64 window_tsc{};
    u64 window_idle{};
    u64 dispatches{};
    bool dispatch_timed{};
    u64 d0{};
    u64 d1{};
    std::unordered_map<const void*, PipelineEntry> pipelines;
};

// The calling thread's census. A thread's census prints the line of its
// last window when the thread ends.
Census& Thread();

// The last windows' lines of the censuses of the threads alive now (each
// window restarts), for the end of a run once no thread draws any more.
std::vector<std::string> FinalLines(const EndInputs& in);

} // namespace Vulkan::PbCensus
