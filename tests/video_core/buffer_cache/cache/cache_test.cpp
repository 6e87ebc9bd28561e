// The buffer cache on lavapipe under Xvfb with the validation layer and
// synchronisation validation on, through the cache probe: construction and
// teardown, registration read back through a shader, deletion and slot
// reuse, overlap joins, the hint cache, and the barrier decisions as tables
// of access sequences under both rules. Any validation message fails a test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_fixture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace cache_test {
namespace {

using testing_support::ProcessResult;
using vk_probe::Has;
using vk_probe::MessengerLines;

class Cache : public vk_probe::ProbeTest {
protected:
    ProcessResult Probe(std::vector<std::string> args, std::vector<std::string> env = {}) {
        return vk_probe::RunProbe({.program = TOVI_CACHE_PROBE}, std::move(args), env);
    }
};

TEST_F(Cache, ConstructionLogsThePageTable) {
    const ProcessResult run = Probe({"construct"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out + run.err, "GPU page table: 64 MB (covers 128 GB of guest addresses)"))
        << run.out << run.err;
    // The discard hook's pointer goes with the cache it names.
    EXPECT_TRUE(Has(run.out, "discard names the cache=1\ndiscard after teardown=1")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// Pages 4 and 5, two entries 16 KiB apart read through a shader; an entry
// no buffer covers reads 0; unregistering restores the misses.
TEST_F(Cache, RegistrationWritesAndClearsTheTables) {
    const ProcessResult run = Probe({"register"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "buffer=0x10000+0x8000 bytes=0x8000")) << run.out;
    EXPECT_TRUE(Has(run.out, "pages=0110 registered=1,0,1")) << run.out;
    EXPECT_TRUE(Has(run.out, "table=0,4000,1,1,1,1")) << run.out;
    EXPECT_TRUE(Has(run.out, "after pages=00 bytes=0 zero=1")) << run.out;
    EXPECT_TRUE(Has(run.out, "untouched zero=1")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// Deletion waits for the next draw; the slot returns only once the GPU has
// passed the tick the deletion was handed over at.
TEST_F(Cache, DeletedSlotsComeBackAfterTheirTick) {
    for (const char* at_next_draw :
         {"ORVANE_DELETE_AT_NEXT_DRAW=1", "ORVANE_DELETE_AT_NEXT_DRAW=0"}) {
        const ProcessResult run = Probe({"slots"}, {at_next_draw});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const bool deferred = std::string(at_next_draw).back() == '1';
        EXPECT_TRUE(Has(run.out, deferred ? "pending=1\n" : "pending=0\n")) << run.out;
        EXPECT_TRUE(Has(run.out, "committed pending=0")) << run.out;
        EXPECT_TRUE(Has(run.out, "early reuse=0 live=1")) << run.out;
        EXPECT_TRUE(Has(run.out, "late reuse=1")) << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

TEST_F(Cache, TeardownWithAFaultDownloadInFlightStops) {
    const ProcessResult run = Probe({"teardown-busy"});
    EXPECT_EQ(run.status, 23) << run.out << run.err;
    EXPECT_TRUE(Has(run.out + run.err,
                    "BufferCache destroyed with fault downloads in flight (0 guest waiters)"))
        << run.out << run.err;
    EXPECT_FALSE(Has(run.out, "destroyed\n")) << run.out;
}

// A = [0x100000, +64 KiB) of 0x11 and B = [0x120000, +64 KiB) of 0x22 are
// joined by one lookup that spans both; the new buffer holds both patterns.
TEST_F(Cache, AnOverlapJoinCopiesBothBuffers) {
    const ProcessResult run = Probe({"join"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "joined=0x100000+0x30000 distinct=1 deleted=1,1")) << run.out;
    EXPECT_TRUE(Has(run.out, "patterns=11 score=2")) << run.out;
    EXPECT_TRUE(Has(run.out, "inside=1")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// Two dispatches that read-modify-write one storage buffer: the second
// waits for the first under both rules.
TEST_F(Cache, TwoIncrementsDoubleTheResult) {
    for (const char* smart : {"ORVANE_SMART_BUFFER_BARRIERS=0", "ORVANE_SMART_BUFFER_BARRIERS=1"}) {
        const ProcessResult run = Probe({"increment"}, {smart});
        ASSERT_EQ(run.status, 0) << smart << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "dispatch1 barrier=1")) << smart << run.out;
        EXPECT_TRUE(Has(run.out, "value=7")) << smart << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << smart;
    }
}

// Scores 5, 6, 7 reach 17 at the third buffer: the new end leaps 2 MiB past
// it and the new buffer's score stays 0; scores 5, 6, 5 take no leap and
// leave 5 + 6 + 5 + 3.
TEST_F(Cache, StreamLeaps) {
    const ProcessResult run = Probe({"leap"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "scores 5,6,7: [0x1000000, 0x1410000) score=0")) << run.out;
    EXPECT_TRUE(Has(run.out, "scores 5,6,5: [0x2000000, 0x2210000) score=19")) << run.out;
    EXPECT_TRUE(Has(run.out, "down: [0x2e00000, 0x3018000)")) << run.out;
    EXPECT_TRUE(Has(run.out, "low: [0x8000, 0x10c000)")) << run.out;
    EXPECT_TRUE(Has(run.out, "union: 0x180000000 ids=0")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The table covers 128 GB on lavapipe: a buffer reaching past it writes the
// entries below the end and warns once; later ones are silent.
TEST_F(Cache, BuffersAboveThePageTable) {
    const ProcessResult run = Probe({"above"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "last entry=1")) << run.out;
    const std::string all = run.out + run.err;
    const std::string warning = "GPU page table: a buffer at 0x1fffffc000 is above the table";
    EXPECT_TRUE(Has(all, warning)) << all;
    EXPECT_EQ(all.find("is above the table"), all.rfind("is above the table")) << all;
    EXPECT_TRUE(Has(run.out, "top end=0x10000000000")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");

    const ProcessResult beyond = Probe({"above"}, {"CACHE_PROBE_BEYOND=1"});
    EXPECT_EQ(beyond.status, 23) << beyond.out << beyond.err;
    EXPECT_TRUE(Has(beyond.out + beyond.err,
                    "FindBuffer: address 0x10000000000 beyond the guest address space"))
        << beyond.out << beyond.err;
}

// Unchecked async-compute work under a main-stream barrier is reported at
// the 1st, 2nd, 4th and 8th miss; a dependency check ends the misses.
TEST_F(Cache, AsyncComputeHookMisses) {
    const ProcessResult run = Probe({"hook-miss"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "misses=10")) << run.out;
    const std::string all = run.out + run.err;
    size_t lines = 0;
    for (size_t at = all.find("AscHookMiss: Buffer 0x5000+0x1000"); at != std::string::npos;
         at = all.find("AscHookMiss: Buffer 0x5000+0x1000", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 4u) << all;
}

// Two reports within 60 s log once; the census adds its lines.
TEST_F(Cache, VideoMemoryReports) {
    const ProcessResult run = Probe({"gc"}, {"ORVANE_MEM_CENSUS=1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "reports=1 ")) << run.out;
    const std::string all = run.out + run.err;
    EXPECT_TRUE(Has(all, "VideoMemory: VMA video ")) << all;
    EXPECT_TRUE(Has(all, "MemCensus: buffers 0 MB in 0 (largest 0 MB)")) << all;
    EXPECT_TRUE(Has(all, "MemCensus: video memory - VMA blocks ")) << all;
    EXPECT_FALSE(Has(all, "MemProbe:")) << all; // only with ORVANE_MEM_PROBE
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// With ORVANE_SIM_VRAM_MB 10 MiB below the real heap, the instance makes
// 8 MiB of ballast; the cache fills it with 0x5A5A5A5A before it waits for
// the GPU and says so.
TEST_F(Cache, BallastIsFilledAtConstruction) {
    const ProcessResult heap = Probe({"heap"});
    ASSERT_EQ(heap.status, 0) << heap.out << heap.err;
    unsigned long long heap_mib = 0;
    const size_t at = heap.out.find("heap=");
    ASSERT_NE(at, std::string::npos) << heap.out;
    heap_mib = std::stoull(heap.out.substr(at + 5));
    ASSERT_GT(heap_mib, 64u) << heap.out;
    const ProcessResult run =
        Probe({"ballast"}, {"ORVANE_SIM_VRAM_MB=" + std::to_string(heap_mib - 10)});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string all = run.out + run.err;
    EXPECT_TRUE(Has(all, "ballast 8 MiB of 8 wanted (1 buffers)")) << all;
    EXPECT_TRUE(Has(all, "ORVANE_SIM_VRAM_MB: ballast filled; ")) << all;
    EXPECT_TRUE(Has(run.out, "ballast buffers=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "ballast words=5a5a5a5a,5a5a5a5a")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The memory probe of the census makes, fills and frees a 2 GB upload
// buffer (or says it could not): a slow case, run with TOVI_SLOW_TESTS=1.
TEST_F(Cache, MemoryProbeDuringTheCensus) {
    const char* slow = std::getenv("TOVI_SLOW_TESTS");
    if (slow == nullptr || std::string{slow} != "1") {
        GTEST_SKIP() << "fills 2 GB of host memory: set TOVI_SLOW_TESTS=1";
    }
    const ProcessResult run = Probe({"gc"}, {"ORVANE_MEM_CENSUS=1", "ORVANE_MEM_PROBE=1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string all = run.out + run.err;
    EXPECT_TRUE(Has(all, "MemProbe: private before 0 MB, with a filled 2 GB upload buffer 0 MB, "
                         "after freeing it 0 MB") ||
                Has(all, "MemProbe: no 2 GB upload buffer could be allocated; "))
        << all;
    EXPECT_TRUE(Has(all, "MemCensus: buffers 0 MB in 0 (largest 0 MB)")) << all;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

TEST_F(Cache, HintsFollowTheGeneration) {
    const ProcessResult run = Probe({"hints"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "hits=1 misses=1 same=1")) << run.out;
    EXPECT_TRUE(Has(run.out, "hits=1 misses=2")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

struct BarrierCase {
    const char* name;
    bool smart;
    std::vector<std::string> sequence;
    const char* expected; // one line per access
};

// Access and stage masks (an access is "access/stage[+offset][@scope[#command]]"):
// vertex-attribute read 4 / 2000000000, index read
// 2 / 1000000000, shader read 20, shader write 40, compute 800, transfer
// write 1000 / 1000, all commands 10000. The buffer is 0x10000 bytes.
const BarrierCase kBarrierCases[] = {
    {"plain repeated read",
     false,
     {"4/2000000000", "4/2000000000", "2/1000000000"},
     "10000/19800>2000000000/4@0+10000 q=0,0\n-\n"
     "2000000000/4>1000000000/2@0+10000 q=0,0\n"},
    {"plain offset", false, {"20/800+100"}, "10000/19800>800/20@100+ff00 q=0,0\n"},
    {"plain write after write",
     false,
     {"60/800", "60/800", "60/800"},
     "10000/19800>800/60@0+10000 q=0,0\n800/60>800/60@0+10000 q=0,0\n"
     "800/60>800/60@0+10000 q=0,0\n"},
    {"plain stream swap",
     false,
     {"4/2000000000", "asc", "4/2000000000", "main", "4/2000000000"},
     "10000/19800>2000000000/4@0+10000 q=0,0\n10000/19800>2000000000/4@0+10000 q=0,0\n-\n"},
    {"smart read after write",
     true,
     {"40/800", "20/800", "20/800", "20/80"},
     "10000/10000>800/40@0+10000 q=0,0\n800/40>800/20@0+10000 q=0,0\n-\n"
     "800/40>80/20@0+10000 q=0,0\n"},
    {"smart write after write",
     true,
     {"40/800", "40/800"},
     "10000/10000>800/40@0+10000 q=0,0\n800/40>800/40@0+10000 q=0,0\n"},
    {"smart write after reads",
     true,
     {"40/800", "20/80", "40/800"},
     "10000/10000>800/40@0+10000 q=0,0\n800/40>80/20@0+10000 q=0,0\n"
     "880/40>800/40@0+10000 q=0,0\n"},
    {"smart writes in one scope",
     true,
     {"40/800@a", "40/800@a", "20/800@a", "20/800@b"},
     "10000/10000>800/60@0+10000 q=0,0\n-\n-\n800/40>800/60@0+10000 q=0,0\n"},
    // One scope over several commands (a chain of dispatches): a command's
    // own accesses merge, reads of several commands merge, but a command
    // after another's write waits for it, reading or writing.
    {"smart commands of one scope",
     true,
     {"40/10000@a#1", "40/10000@a#1", "20/10000@a#2", "20/10000@a#3", "40/10000@a#3",
      "20/10000@a#4", "20/10000@a#4"},
     "10000/10000>10000/60@0+10000 q=0,0\n-\n10000/40>10000/60@0+10000 q=0,0\n-\n"
     "10000/40>10000/60@0+10000 q=0,0\n10000/40>10000/60@0+10000 q=0,0\n-\n"},
    {"smart first write of a fresh buffer",
     true,
     {"10000/10000"},
     "10000/10000>10000/10000@0+10000 q=0,0\n"},
};

TEST_F(Cache, BarrierDecisions) {
    for (const BarrierCase& c : kBarrierCases) {
        std::vector<std::string> args{"barriers"};
        args.insert(args.end(), c.sequence.begin(), c.sequence.end());
        const ProcessResult run = Probe(
            args, {c.smart ? "ORVANE_SMART_BUFFER_BARRIERS=1" : "ORVANE_SMART_BUFFER_BARRIERS=0"});
        ASSERT_EQ(run.status, 0) << c.name << run.out << run.err;
        EXPECT_TRUE(Has(run.out, c.expected)) << c.name << "\n" << run.out;
    }
}

TEST_F(Cache, GraphicsAccessLists) {
    const ProcessResult run = Probe({"gfx-list"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "merged=1 [1000,1200)")) << run.out;
    EXPECT_TRUE(Has(run.out, "write appended=2")) << run.out;
    EXPECT_TRUE(Has(run.out, "at1024 whole=0 entries=1024")) << run.out;
    EXPECT_TRUE(Has(run.out, "at1025 whole=1 reason=104 entries=1024")) << run.out;
    EXPECT_TRUE(Has(run.out, "conflict=1,0,-1")) << run.out;
    EXPECT_TRUE(Has(run.out, "tick9 reused whole=0 entries=1 previous=8")) << run.out;
}

TEST_F(Cache, AsyncComputeRecords) {
    const ProcessResult run = Probe({"asc-record"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "wait=10\nknown wait=0")) << run.out;
    EXPECT_TRUE(Has(run.out, "at256 entries=256 per_page=0")) << run.out;
    EXPECT_TRUE(Has(run.out, "at257 entries=0 per_page=1 whole=1")) << run.out;
    EXPECT_TRUE(Has(run.out, "read wait=21")) << run.out;
    EXPECT_TRUE(Has(run.out, "write wait=20")) << run.out;
    EXPECT_TRUE(Has(run.out, "gap wait=0")) << run.out;
}

// The batch-write notes: metering (0x10000 kept, 0x10001 refused), early-cut
// windows, the hot-write trigger (16 frames, not inside the arena), the
// per-tick ring with producers, the pre-batch list, the async-compute ring's
// duplicate test and the lane census off the command processor.
TEST_F(Cache, BatchWriteNotesFeedTheReadbackIndexes) {
    const ProcessResult run =
        Probe({"write-notes"}, {"ORVANE_READBACK_EARLY_CUT=1", "ORVANE_HOT_PAGE_PREFETCH=1",
                                "ORVANE_HOT_PREFETCH_AT_WRITE=1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "metering noted=1 refused=1 entry0=10000-20000")) << run.out;
    EXPECT_TRUE(Has(run.out + run.err, "ExposureStaleRead: metering write 0x10000+0x10000 (kept)"))
        << run.err;
    EXPECT_TRUE(Has(run.out + run.err,
                    "ExposureStaleRead: metering write 0x30000+0x10001 (too large, not tolerant)"))
        << run.err;
    EXPECT_TRUE(Has(run.out, "cut before=0\ncut slot=0 requested=1 mask=1")) << run.out;
    EXPECT_TRUE(Has(run.out, "cut after disarm=0 rearm slot=0")) << run.out;
    EXPECT_TRUE(Has(run.out, "hot frame16 pending=1 page=300000\nhot frame17 pending=0"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "hot inside arena pending=0")) << run.out;
    EXPECT_TRUE(Has(run.out, "ring tag=1 ranges=2 producers=2 prebatch=2 tag=1")) << run.out;
    EXPECT_TRUE(Has(run.out, "newest kind=4 id=88 far kind=255 none kind=0")) << run.out;
    EXPECT_TRUE(Has(run.out, "next tick ranges=1 prebatch=1")) << run.out;
    // 0x700000 + 0x700100 (inside) + 8 others, then 0x700100 again.
    EXPECT_TRUE(Has(run.out, "asc ranges=10")) << run.out;
    EXPECT_TRUE(Has(run.out, "off cp lc13=1 seq moved=0\non cp seq moved=1")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The producer-tick table: 65 MiB pages are stored, 66 or a write past 2^40
// go to the global tick; the early flush needs a fault tick on the page.
TEST_F(Cache, GpuWriteProducersKeepTicksPerMegabyte) {
    const ProcessResult run =
        Probe({"producers"}, {"ORVANE_READBACK_PRODUCER_STATS=1", "ORVANE_READBACK_EARLY_FLUSH=1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "empty global=0 table=0")) << run.out;
    EXPECT_TRUE(Has(run.out, "65 pages first=1 last=1 after=0 global=0")) << run.out;
    EXPECT_TRUE(Has(run.out, "66 pages global=1 table=1")) << run.out;
    EXPECT_TRUE(Has(run.out, "past 2^40 global=1")) << run.out;
    EXPECT_TRUE(Has(run.out, "flush without fault ticks=0\nflush other page=0\nflush same page=1"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "precise table=1")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// A readback queue sharing the graphics queue (lavapipe has one): a copy
// gated on a host-signalled timeline value completes after the signal; with
// 32 submitted batches outstanding the 33rd acquisition waits for the
// oldest; two threads recording and submitting at once stay correct, ticks
// handed out once each; a reserved tick is signalled by its batch.
TEST_F(Cache, ReadbackQueueSlotsAndTimeline) {
    const ProcessResult run = Probe({"readback-queue"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "gated done before signal=0 staged=0")) << run.out;
    EXPECT_TRUE(Has(run.out, "gated after signal staged=1 unsubmitted=0")) << run.out;
    EXPECT_TRUE(Has(run.out, "33rd acquired before signal=0 ticks increasing=1")) << run.out;
    EXPECT_TRUE(Has(run.out, "33rd acquired after signal=1 all staged=1")) << run.out;
    EXPECT_TRUE(Has(run.out, "two threads staged=1 ticks=200")) << run.out;
    EXPECT_TRUE(Has(run.out, "reserved staged=1")) << run.out;
    EXPECT_TRUE(Has(run.out, "recorded reserved ordered=0 staged=1\n"
                             "recorded reserved ordered=1 staged=1"))
        << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The graphics access records a binding on the async-compute path is
// checked against: no record (0, or 254 when the buffer was used at the
// tick), a whole record (255, the first reason kept), a written access
// (its site and tag), site 0 (253), a read only near the range over
// CPU-modified pages (12), nothing near (0).
TEST_F(Cache, RangeConflictCodes) {
    const ProcessResult run = Probe({"range-conflict"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "no record older=0 used=254\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "bound whole=255 tag=13 again tag=13\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "written site=7 tag=1 read any=253 read page=12 apart=0\n"))
        << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

TEST_F(Cache, ReadbackQueueWithEverySlotUnsubmittedStops) {
    const ProcessResult run = Probe({"readback-queue-full"});
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(Has(run.out, "recorded 32")) << run.out;
    EXPECT_TRUE(Has(run.out + run.err, "ReadbackQueue: every slot holds an unsubmitted copy"))
        << run.out << run.err;
}

} // namespace
} // namespace cache_test
