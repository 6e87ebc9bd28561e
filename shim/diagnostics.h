// The port's diagnostics, each off unless its switch is set, each costing
// one cached flag test when off:
//   ToviGpuTrace     (TOVI_GPU_TRACE): a numbered trace of the GPU front
//                    end on stderr; its counters, phase, last end-of-pipe
//                    writes and waiting queues are kept always and printed
//                    by tovigpu_dump_gpu_state (the runner's watchdog).
//   ToviLatency      (TOVI_LATENCY): durations of ten kinds of waits,
//                    summed on stdout every five seconds.
//   ToviReadbackDiff (TOVI_READBACK_DIFF): how much of what the GPU writes
//                    back into guest memory differs from what is there.
//   ToviWriteLog     (TOVI_WRITE_LOG): a ring of the last 2^20 writes the
//                    library made into guest memory, printed by
//                    tovigpu_dump_guest_writes (the runner's fault report).
//   ToviRegion       (TOVI_REGION_TRACE): a time line of region-file opens
//                    and first pipeline uses in "region_trace.tsv".
// The two dumps run inside the runner's signal handlers: they format into
// stack buffers, write with write(2), take no lock and read guest memory
// only through the kernel's checked copy.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "common/types.h"

struct ToviGpuTrace {
    enum Counter : u32 {
        GfxSubmits = 0,
        SubmitDone = 1,
        ComputeSubmits = 2,
        ComputeQueuesMapped = 3,
        EopDecodedCount = 4,
        EopWrittenCount = 5,
        Eos = 6,
        WriteData = 7,
        ReleaseMemCount = 8,
        WaitsNotMet = 9,
        CounterCount = 10,
    };
    enum Phase : u32 {
        Idle = 0,
        Processing = 1,
        DrainingDraws = 2,
        WaitingFences = 3,
    };
    static constexpr u32 MaxQueue = 64;

    static bool Enabled();
    [[gnu::format(printf, 1, 2)]] static void Event(const char* format, ...);
    static void Count(Counter counter);
    static u64 Value(Counter counter);
    static void SetPhase(Phase phase);
    static void EopDecoded(u64 address, u64 data, u32 data_sel, u32 int_sel);
    static void EopWritten(u64 address, u64 data, u32 bytes);
    static void ReleaseMem(u32 compute, u64 address, u64 data, u32 data_sel);
    static void WaitBegin(u32 queue, u64 address, u32 reference, u32 mask, u32 function,
                          bool memory);
    static void WaitEnd(u32 queue);
    static void Dump(const char* label, const u32* words, u64 count);

    // Tests: the switch, and the event number back to 0.
    static void SetEnabledForTests(bool on);
    static void ResetEventsForTests();
};

struct ToviLatency {
    enum Kind : u32 {
        ComputeFence = 0,
        GraphicsFence = 1,
        ReadbackToCp = 2,
        ReadbackRecord = 3,
        ReadbackGpuWait = 4,
        ReadbackWriteBack = 5,
        EagerCopyWait = 6,
        ComputeSubmitToFirst = 7,
        ComputeFirstToFence = 8,
        ComputeFenceRecorder = 9,
        KindCount = 10,
    };
    static bool Enabled();
    static s64 Now();
    static void Add(Kind kind, s64 ns);

    // Tests: the switch, and the clock Add reads (null: the steady clock).
    static void SetEnabledForTests(bool on);
    static void SetClockForTests(s64 (*clock)());
};

struct ToviReadbackDiff {
    static bool Enabled();
    static void NoteBinding(u64 start, u64 size, u64 shader, u64 vsharp_size);
    static void NoteApply(u64 address, const void* data, u64 length);

    // Tests: the switch, the guest read (null: the runtime's backing read)
    // and the clock (null: the steady clock).
    static void SetEnabledForTests(bool on);
    static void SetReaderForTests(bool (*read)(u64 address, void* destination, u64 length));
    static void SetClockForTests(s64 (*clock)());
};

struct ToviWriteLog {
    enum Source : u32 {
        Backing = 0,
        WriteData = 1,
        Fence = 2,
        EopDecoded = 3,
        WriteDataDecoded = 4,
        EosDecoded = 5,
    };
    struct Entry {
        u64 address;
        u64 length;
        u64 first;
        u64 tsc;
        u32 source;
        u32 tid;
    };
    static constexpr u64 RingSize = u64{1} << 20;
    static constexpr u64 WatchSize = 256;
    static constexpr u64 WatchedWord = 0x5300000000ull;

    static int Mode();
    static bool Enabled();
    static void Note(u64 address, const void* data, u64 length, Source source);
    static void NoteIntent(u64 address, const void* data, u64 length, Source source);
    static void Record(u64 address, const void* data, u64 length, Source source);

    // What was recorded: the total, entry n (of those retained), the watch
    // count and watch entry n.
    static u64 Total();
    static Entry At(u64 n);
    static u64 WatchTotal();
    static Entry WatchAt(u64 n);

    // Tests: the mode, in place of TOVI_WRITE_LOG.
    static void SetModeForTests(int mode);
};

struct ToviRegion {
    static bool Enabled();
    static void NoteOpen(const char* name);
    static void NotePipeline(char kind, u64 hash, bool flag);
    // Tests: closes the trace and reads the switch and folder again.
    static void ReopenForTests();
};

struct ToviSampler {
    static void RegisterThisThread(const char* name);
    static void ComputeWaiting(int waiting);
};
