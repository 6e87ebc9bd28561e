// Per-thread state and switches of the readback offload that several
// folders share. Its load-time switches (g_enabled, g_latency_enabled, ...)
// are start-up switch rows (core/startup_switches.inc).
#pragma once

#include <atomic>

#include "common/switches.h"
#include "common/types.h"

namespace Common::ReadbackOffload {

// With latency recording on: the faulting instruction's address while the
// guest fault handler runs the rasterizer (bit 63 set for a write), else 0.
inline thread_local u64 t_read_fault_rip = 0;

// Set while a host implementation of a guest memset runs (the batch-mix
// address class of a fault it takes): the page manager's fault handler sets
// it for the handling of a fault inside the fill the runner announced last
// on this thread.
inline thread_local bool t_in_hle_memset = false;

// The fill [begin, end) the runner announced last on this thread: it offers
// every guest memset of 64 bytes or more to the library (tovigpu_cpu_write
// with a fill byte) and, declined, fills with the host's memset at once. A
// copy offered afterwards ends the record.
inline thread_local u64 t_hle_fill_begin = 0;
inline thread_local u64 t_hle_fill_end = 0;
inline void NoteHleFill(u64 begin, u64 length) {
    t_hle_fill_begin = begin;
    t_hle_fill_end = length <= ~u64{0} - begin ? begin + length : ~u64{0};
}
inline void EndHleFill() {
    t_hle_fill_begin = 0;
    t_hle_fill_end = 0;
}
// A fault at `address` lies in the announced fill.
inline bool InHleFill(u64 address) {
    return address >= t_hle_fill_begin && address < t_hle_fill_end;
}

// The fault-job latency counters of ORVANE_READBACK_LATENCY (nanosecond
// sums; VideoCore::BufferCache::RecordFaultLatency counts, the
// "ReadbackLatency" line averages them): jobs timed through their flush,
// jobs also timed by the tick poller, side-queue jobs and the others.
struct Latency {
    std::atomic<u64> timed{0};
    std::atomic<u64> hop_ns{0};
    std::atomic<u64> prep_ns{0};
    std::atomic<u64> flush_ns{0};
    std::atomic<u64> wait_ns{0};
    std::atomic<u64> finish_ns{0};
    std::atomic<u64> total_ns{0};
    std::atomic<u64> tick_timed{0};
    std::atomic<u64> ahead_ns{0};
    std::atomic<u64> own_ns{0};
    std::atomic<u64> wake_ns{0};
    std::atomic<u64> batch_draws{0};
    std::atomic<u64> in_flight{0};
    std::atomic<u64> free_at_wait{0};
    std::atomic<u64> side{0};
    std::atomic<u64> side_wait_ns{0};
    std::atomic<u64> side_total_ns{0};
    std::atomic<u64> other{0};
    // Steady-clock time of the next line (0: the first call logs).
    std::atomic<u64> next_line_ns{0};
};
inline Latency g_latency;

// ORVANE_READBACK_SPIN_WAIT: how long a guest thread waiting for a
// main-stream tick spins before it blocks; decimal microseconds, read once
// (a negative value or text after the number warns and gives 0).
inline u64 SpinWaitNs() {
    static const u64 ns =
        static_cast<u64>(Common::Switch::WholeNumber("ORVANE_READBACK_SPIN_WAIT", 0, 0,
                                                     static_cast<s64>(~u64{0} / 1000))) *
        1000;
    return ns;
}

// With latency recording on (g_latency_enabled): the draw scheduler's tick
// at the newest graphics label the back wrote (WRITE_DATA, EVENT_WRITE_EOP,
// EVENT_WRITE_EOS); the readback jobs' latency records take it.
inline std::atomic<u64> g_last_gfx_label_tick{0};

// The fault regime's cumulative counts, printed by the split channel's
// statistics window ("FaultRegime"): read-fault jobs, jobs vetoed by a newer
// sequence, synchronous fallbacks, and exact reads that found their range
// clean, touched or overrun. The readback offload's paths raise them.
struct Regime {
    std::atomic<u64> jobs{0};
    std::atomic<u64> seq_vetoes{0};
    std::atomic<u64> sync_fallbacks{0};
    std::atomic<u64> exact_clean{0};
    std::atomic<u64> exact_touched{0};
    std::atomic<u64> exact_overrun{0};
};
inline Regime g_regime;

// ORVANE_ASC_SPAN_STATS: on only for the value "1" exactly (read at load; the
// measuring tests turn it on for a case).
inline bool g_asc_span_stats = Common::Switch::Exact(Common::Switch::Env("ORVANE_ASC_SPAN_STATS"));

// The open async-compute span of one compute queue (the compute work since
// the queue's last release), with ORVANE_ASC_SPAN_STATS on: while the queue's dispatch
// executes, the buffer bindings its thread makes fold in what they bind; the
// queue's release takes the span (AmdGpu::AscSpanStats). The fields are
// atomic: a fold racing the release lands in the closing span or the next.
struct AscSpan {
    struct Totals {
        u64 bindings = 0;
        u64 bytes = 0;
        u64 newest_access = 0;
        u64 newest_write = 0;
    };

    std::atomic<u64> bindings{0};
    std::atomic<u64> bytes{0};
    std::atomic<u64> newest_access{0};
    std::atomic<u64> newest_write{0};

    void Fold(u64 bound_bytes, u64 last_access_tick, u64 last_write_tick) {
        bindings.fetch_add(1, std::memory_order_relaxed);
        bytes.fetch_add(bound_bytes, std::memory_order_relaxed);
        RaiseTo(newest_access, last_access_tick);
        RaiseTo(newest_write, last_write_tick);
    }
    // What the span holds; the span is left empty.
    Totals Take() {
        Totals totals;
        totals.bindings = bindings.exchange(0, std::memory_order_relaxed);
        totals.bytes = bytes.exchange(0, std::memory_order_relaxed);
        totals.newest_access = newest_access.exchange(0, std::memory_order_relaxed);
        totals.newest_write = newest_write.exchange(0, std::memory_order_relaxed);
        return totals;
    }

private:
    static void RaiseTo(std::atomic<u64>& word, u64 value) {
        u64 held = word.load(std::memory_order_relaxed);
        while (held < value &&
               !word.compare_exchange_weak(held, value, std::memory_order_relaxed)) {
        }
    }
};

// The span the calling thread's bindings fold into: set while this thread
// executes a compute queue's dispatch (AscSpanScope), else null.
inline thread_local AscSpan* t_asc_span = nullptr;

// Folds one binding into the calling thread's open span; false when the
// thread executes no compute dispatch (the binding is the main queue's).
inline bool FoldIntoAscSpan(u64 bound_bytes, u64 last_access_tick, u64 last_write_tick) {
    AscSpan* const span = t_asc_span;
    if (span == nullptr) {
        return false;
    }
    span->Fold(bound_bytes, last_access_tick, last_write_tick);
    return true;
}

// Makes `span` the calling thread's open span for a scope (null: no span,
// as for the graphics queue's dispatches or with the statistics off).
class AscSpanScope {
public:
    explicit AscSpanScope(AscSpan* span) : previous{t_asc_span}, set{span != nullptr} {
        if (set) {
            t_asc_span = span;
        }
    }
    ~AscSpanScope() {
        if (set) {
            t_asc_span = previous;
        }
    }
    AscSpanScope(const AscSpanScope&) = delete;
    AscSpanScope& operator=(const AscSpanScope&) = delete;

private:
    AscSpan* previous;
    bool set;
};

} // namespace Common::ReadbackOffload
