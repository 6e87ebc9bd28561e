// The stage buffer binding's optional measurements. Each is switched on by
// an environment variable read at load (Core::Switches) and only observes:
// none changes what is bound.
//   ORVANE_NATIVE_TIMING       GiantView lines (formatted views over 64 MiB)
//                              and WindowBind timing of their obtains
//   ORVANE_BIND_REGION_CENSUS  binding cost per 16 MiB guest region
//   ORVANE_DRAW_COST           per-thread cycle sums of the bindings (the
//                              draw path reports them)
//   ORVANE_DRAW_COST_REPEAT    read bindings repeated within one tick
//   ORVANE_DRAW_REPEAT=2       a trace token per binding that recorded
//   ORVANE_DRAW_REPEAT_HEAP    records of bindings in the heap window
//   ORVANE_STATIC_KEY_CENSUS   the heap-window buffers of graphics draws
//   ORVANE_ASC_V2_CENSUS       the waits (1, 2) and range conflicts (2) of
//                              the async-compute stream choice
// The process-wide records assume one binding thread at a time; the
// per-thread ones are thread-local.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/types.h"

namespace VideoCore {
class Buffer;
}

namespace Vulkan::BindStats {

// The heap window: the 64 MiB of guest memory [0x248000000, 0x24C000000),
// V# bases whose bits 26 to 39 are 0x92.
constexpr bool InHeapWindow(u64 base) {
    return ((base >> 26) & 0x3FFF) == 0x92;
}

// One binding into the heap window (ORVANE_DRAW_REPEAT_HEAP).
struct HeapWindowBind {
    u32 descriptor_index{};
    u32 buffer_slot{};
    VideoCore::Buffer* buffer{};
    u32 alignment{};
};

// Appends " b{index}:{heap|static}{,fmt}{,wr}{,sp}@{base}+{size}" to the
// draw-repeat trace.
void AppendRepeatToken(std::string& trace, u32 index, u64 base, u64 size, bool formatted,
                       bool written, bool special);
// This thread's draw-repeat trace (the draw path empties it per draw).
std::string& ThreadRepeatTrace();

// Read bindings seen again within one scheduler tick.
struct ReadRepeat {
    std::unordered_map<u64, u64> epochs;
    u64 tick = ~u64{0};
    u64 lookups{};
    u64 repeats{};
    u64 clean_repeats{};
    u64 distinct{};

    // One read binding of [base, base + size) of `buffer_id` at `tick`, the
    // guest memory's dirty epoch being `epoch`.
    void Note(u64 tick, u32 buffer_id, u64 base, u64 size, u64 epoch);
};
ReadRepeat& ThreadReadRepeat();

// The GiantView lines: one per (base, program) pair, 24 pairs at most.
class GiantViews {
public:
    static constexpr size_t kMaxPairs = 24;
    // True when the pair is new and there was room for it.
    bool Insert(u64 base, u64 program) {
        return seen.size() < kMaxPairs && seen.insert({base, program}).second;
    }

private:
    std::set<std::pair<u64, u64>> seen;
};
GiantViews& Giants();

// The obtains of formatted views over 64 MiB (ORVANE_NATIVE_TIMING).
struct WindowBind {
    static constexpr u64 kPeriod = u64{1} << 18;
    u64 binds{};
    u64 cycles{};
    u64 max_cycles{};
    u64 uploading{};
    u64 uploaded_bytes{};
    u64 uploading_cycles{};
    u64 recorded{};

    // One obtain of `cycles` that uploaded `uploaded` bytes; every `period`
    // binds, the line, and the counters start again.
    std::optional<std::string> Note(u64 cycles, u64 uploaded, bool recorded_commands,
                                    u64 period = kPeriod);
};
WindowBind& Window();

// The binding cost per 16 MiB guest region (ORVANE_BIND_REGION_CENSUS).
class RegionCensus {
public:
    static constexpr u64 kPeriod = 4'194'304;
    static constexpr size_t kMaxListed = 24;
    struct Stats {
        u64 bindings{};
        u64 cycles{};
        u64 uploading{};
        u64 formatted{};
        u64 written{};
        u64 bytes{};
        u64 images{};
    };
    struct Binding {
        u64 base{};
        u64 cycles{};
        bool uploading{};
        bool formatted{};
        bool written{};
        u64 bytes{};
    };

    // One graphics buffer binding at time `tsc` (monotonic `ns`); every
    // `period` bindings, the census line, and the window starts again.
    std::optional<std::string> Note(const Binding& binding, u64 tsc, u64 ns, u64 period = kPeriod);
    // An image binding of the texture bind memo at `address`.
    void NoteImage(u64 address);

private:
    std::string Line(u64 tsc, u64 ns) const;

    std::unordered_map<u32, Stats> regions;
    u64 start_tsc{};
    u64 start_ns{};
    bool started{};
    u64 buffer_bindings{};
    u64 image_bindings{};
};
RegionCensus& Regions();

// Per-thread cycle sums of the bindings (ORVANE_DRAW_COST), by class: read
// (0) and written (1) cache bindings. A class's walk and sync_rest are the
// buffer cache's timing of its synchronisation during the obtain
// (VideoCore::DiagSyncWalkCycles, DiagSyncRestCycles); obtain_other is the
// rest of the obtain.
struct DrawCost {
    struct Class {
        u64 find_share{};
        u64 walk{};
        u64 sync_rest{};
        u64 obtain_other{};
        u64 barrier_written{};
        u64 count{};
    };
    u64 find_cycles{};
    std::array<Class, 2> classes{};
    u64 special_bindings{};
    u64 special_cycles{};
    u64 cache_cycles{};
};
DrawCost& ThreadDrawCost();

// The heap-window buffers bound by this thread's graphics draws in the
// static-key census's window (ORVANE_STATIC_KEY_CENSUS).
std::unordered_set<u32>& StaticKeyHeapBuffers();

// The waits of the async-compute stream choice judged per range
// (ORVANE_ASC_V2_CENSUS "1" or "2"): for every wait tick, how the buffer's
// graphics access log of that tick answers for the binding's range. The
// counts are never reset.
struct AscI2Census {
    static constexpr u64 kPeriod = u64{1} << 20;
    u64 flushed_waits{};
    u64 with_log{};
    u64 no_range_overlap{};

    // One wait: `answer` -1 when the tick has no log, 1 when the range
    // conflicts, 0 when it does not. Every `period` waits, the line.
    std::optional<std::string> Note(int answer, u64 period = kPeriod);
    // One wait for tick `tick` on `buffer` over [base, base + size): any
    // overlapping entry conflicts when `last_use_pair` (the wait was for
    // the buffer's last use), else only a written one.
    std::optional<std::string> NoteWait(const VideoCore::Buffer& buffer, u64 tick, u64 base,
                                        u64 size, bool last_use_pair, u64 period = kPeriod);
};
AscI2Census& AscI2();

// The range-conflict shadow of the async-compute stream choice
// (ORVANE_ASC_V2_CENSUS "2"): for every candidate dispatch, whether a buffer
// it binds is still open on the main stream and the kind of the first
// range conflict. Nothing is reset.
struct AscRangeShadow {
    static constexpr u64 kPeriod = 65'536;
    static constexpr size_t kTopKeys = 8;
    u64 candidates{};
    u64 per_buffer_open_conflicts{};
    u64 range_open_conflicts{};
    std::array<u64, 256> kinds{};
    std::unordered_map<u64, u64> keys;

    // One candidate: `open` when a buffer's last use is at or after the
    // current tick; `kind` (0 none) and `detail` of its first conflicting
    // binding. Every `period` candidates, the line.
    std::optional<std::string> Note(bool open, u8 kind, u64 detail, u64 period = kPeriod);

    // One candidate over `count` bindings with a buffer and a size, in
    // order: `last_use(i)` is the last-use tick of binding i's buffer and
    // `conflict(i, detail)` the buffer cache's range conflict of binding i
    // at `tick` (asked until one answers a kind).
    template <typename LastUse, typename Conflict>
    std::optional<std::string> Candidate(size_t count, u64 tick, LastUse&& last_use,
                                         Conflict&& conflict, u64 period = kPeriod) {
        bool open = false;
        u8 kind = 0;
        u64 detail = 0;
        for (size_t i = 0; i < count; ++i) {
            open = open || last_use(i) >= tick;
            if (kind == 0) {
                u64 found = 0;
                kind = conflict(i, found);
                detail = kind != 0 ? found : 0;
            }
        }
        return Note(open, kind, detail, period);
    }
};
AscRangeShadow& AscShadow();

} // namespace Vulkan::BindStats
