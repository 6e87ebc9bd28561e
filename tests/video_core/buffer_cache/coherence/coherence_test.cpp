// CPU writes to GPU-cached memory and CPU reads of GPU-written memory on
// lavapipe under Xvfb with the validation layer and synchronisation
// validation on, through the coherence probe: guest memory is the runner's,
// accesses are real loads and stores whose faults go through the page
// manager's handler. Any validation message fails a test.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/sanitizer.h"
#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_fixture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace coherence_test {
namespace {

using testing_support::ProcessResult;
using vk_probe::Has;
using vk_probe::MessengerLines;

class Coherence : public vk_probe::ProbeTest {
protected:
    // The probe places its guest memory below 2^40.
    void SetUp() override {
        if (testing_support::kGuestRangesInShadow) {
            GTEST_SKIP() << testing_support::kGuestRangesInShadowReason;
        }
        ProbeTest::SetUp();
    }
    ProcessResult Probe(const std::string& mode, std::vector<std::string> env = {}) {
        return vk_probe::RunProbe({.program = TOVI_COHERENCE_PROBE}, {mode}, env);
    }

    void ExpectLines(const ProcessResult& run, std::initializer_list<const char*> lines) {
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const char* line : lines) {
            EXPECT_TRUE(Has(run.out, line)) << line << "\n" << run.out;
        }
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
};

// A store to a watched page faults once, lifts the watch and leaves the
// page CPU-modified. A store into a page the GPU wrote brings the GPU's
// bytes down first: the page holds the guest's bytes where it stored, the
// GPU's where the GPU wrote, and its old bytes elsewhere.
TEST_F(Coherence, WritesLiftWatchesAndKeepGpuBytes) {
    ExpectLines(Probe("writes"),
                {"watched before=1 after=0 cpu=1 faults=1 stored=1\n",
                 "gpu page [0,0x100)=1 [0x100,0x400)=1 [0x400,0x408)=1 [0x408,0x900)=1 "
                 "[0x900,0x1000)=1\n",
                 "gpu before=1 watched=1 after=0 watch=0 cpu=1\n"});
}

// With read protection of GPU-written pages (TOVI_READBACKS=2) a load sees
// the GPU's bytes; only the GPU-written bytes of the page change, and
// another 64 KiB window stays protected until it is read.
TEST_F(Coherence, ReadsSeeGpuBytes) {
    ExpectLines(Probe("reads", {"TOVI_READBACKS=2"}),
                {"read value=0xc3c3c3c3 protected before=1 after=0 gpu=0\n",
                 "read page [0,0x200)=1 [0x200,0x600)=1 [0x600,0x1000)=1\n",
                 "window first=0x5a5a5a5a other protected=1 holds=1\n"});
}

// A read of bytes an async-compute lane segment wrote comes down behind
// that segment on the synchronous road, also when the segment reaches the
// queue late (the seam holds it, as a late lane recorder thread would): the
// read's main batch waits for the segment, never runs before it, and the
// guest sees the segment's bytes. With the lane recorder thread, the same.
TEST_F(Coherence, ReadsOfLaneWritesWaitForTheLaneSegment) {
    for (const char* recorder : {"ORVANE_LANE_RECORDER=0", "ORVANE_LANE_RECORDER=1"}) {
        SCOPED_TRACE(recorder);
        ExpectLines(Probe("lane-writer",
                          {"TOVI_READBACKS=2", "ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1",
                           "ORVANE_ASC_SEAM=1", "ORVANE_ASC_LANE=1", recorder}),
                    {"lane=1\n",
                     "lane read segment=1 value=0x6d6d6d6d main_batch_before_segment=0\n",
                     "lane page [0,0x1000)=1\n"});
    }
}

// A read of bytes an open lane segment wrote, on the offloaded road: its
// preparation cuts the segment before the download (the guest sees the
// segment's bytes), and the lanes' counters count that cut, also as the
// lean statistics window reads them.
TEST_F(Coherence, ReadsOfAnOpenLaneSegmentCutItFirstAndCountTheCut) {
    ExpectLines(Probe("lane-pre-cut",
                      {"TOVI_READBACKS=2", "ORVANE_READBACK_OFFLOAD=1", "ORVANE_ASYNC_RECORDING=1",
                       "ORVANE_ASYNC_SUBMIT=1", "ORVANE_ASC_SEAM=1", "ORVANE_ASC_LANE=1"}),
                {"lane=1\n", "lane pre-cut open=1 value=0x6e6e6e6e open_after=0 cuts=1 hook=1\n"});
}

// A compute release's label promises the lane segment's writes to whatever
// runs past it: a graphics copy of what the segment wrote, recorded after
// the release, runs in a main batch that waits for the segment, also when
// the segment reaches the queue late (the seam holds it), and the guest
// reads the segment's bytes in the copy. With the lane recorder thread, the
// same.
TEST_F(Coherence, CopiesPastAComputeLabelWaitForTheLaneSegment) {
    for (const char* recorder : {"ORVANE_LANE_RECORDER=0", "ORVANE_LANE_RECORDER=1"}) {
        SCOPED_TRACE(recorder);
        ExpectLines(Probe("lane-label",
                          {"TOVI_READBACKS=2", "ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1",
                           "ORVANE_ASC_SEAM=1", "ORVANE_ASC_LANE=1", recorder}),
                    {"lane=1\n", "lane label=1 copy value=0x5c5c5c5c main_batch_before_segment=0\n",
                     "copy page [0,0x1000)=1\n"});
    }
}

// Four threads read GPU-written pages at once, each its own window and all
// one shared page.
TEST_F(Coherence, ReadsFromFourThreads) {
    ExpectLines(Probe("threads", {"TOVI_READBACKS=2"}), {"threads good=4 rest=1 gpu=0\n"});
}

// The same through the fault jobs (readback offload, with and without the
// fast lane and the prebatch lists): every thread sees the GPU's bytes, the
// job counters add up (each job published, none vetoed or read
// synchronously, none left live), and with verification no job differs
// from its second readback.
TEST_F(Coherence, ReadsFromFourThreadsThroughFaultJobs) {
    const std::vector<std::string> cases[] = {
        {"TOVI_READBACKS=2", "ORVANE_READBACK_OFFLOAD=1", "ORVANE_READBACK_OFFLOAD_PROFILE=1",
         "ORVANE_READBACK_OFFLOAD_VERIFY=1"},
        {"TOVI_READBACKS=2", "ORVANE_READBACK_OFFLOAD=1", "ORVANE_READBACK_OFFLOAD_PROFILE=1",
         "ORVANE_READBACK_FAST_LANE=1", "ORVANE_READBACK_PREBATCH=1"},
    };
    for (const auto& env : cases) {
        SCOPED_TRACE(env.back());
        const ProcessResult run = Probe("threads", env);
        ExpectLines(run, {"threads good=4 rest=1 gpu=0\n"});
        const auto at = run.out.find("threads counters ");
        ASSERT_NE(at, std::string::npos) << run.out;
        unsigned long long jobs = 0, ok = 0, vetoes = 9, fallbacks = 9, verify = 0, bad = 9,
                           live = 9;
        ASSERT_EQ(std::sscanf(run.out.c_str() + at,
                              "threads counters jobs=%llu ok=%llu vetoes=%llu fallbacks=%llu "
                              "verify=%llu verify_bad=%llu live=%llu",
                              &jobs, &ok, &vetoes, &fallbacks, &verify, &bad, &live),
                  7)
            << run.out;
        EXPECT_GE(jobs, 4u);
        EXPECT_EQ(ok, jobs);
        EXPECT_EQ(vetoes, 0u);
        EXPECT_EQ(fallbacks, 0u);
        EXPECT_EQ(bad, 0u);
        EXPECT_EQ(live, 0u);
        if (env.back() == "ORVANE_READBACK_OFFLOAD_VERIFY=1") {
            EXPECT_EQ(verify, jobs);
        }
    }
}

// Fault jobs prepared by the read path take each route: the batch without
// readback queues; the fast lane for bytes no batch in flight wrote; the
// batch for bytes the batch being recorded wrote; readback queue 0 (on the
// graphics queue, no wait) without the fast lane. With every slot held, and
// for a window beside an unmapped range, the read goes the synchronous
// road. Each read sees the GPU's bytes; no job is left live.
TEST_F(Coherence, FaultJobsTakeEachRoute) {
    ExpectLines(Probe("routes", {"TOVI_READBACKS=2", "ORVANE_READBACK_OFFLOAD=1",
                                 "ORVANE_READBACK_FAST_LANE=1", "ORVANE_READBACK_PREBATCH=1",
                                 "ORVANE_READBACK_OFFLOAD_PROFILE=1"}),
                {"no queues route=batch value_ok=1 holds=1 stayed=0\n",
                 "settled route=fast-lane value_ok=1 holds=1 stayed=0\n",
                 "recorded route=batch value_ok=1 holds=1 stayed=1\n",
                 "lane0 route=lane0 value_ok=1 holds=1 stayed=0\n",
                 "busy slots route=none value_ok=1 holds=1 stayed=0\n",
                 "unmapped neighbour route=none value_ok=1 holds=1 stayed=0\n",
                 "routes jobs=4 ok=4 cap=1 map=1 fast=1 lane0=1 batch=2 live=0\n"});
}

// Fault copies recorded asynchronously (ORVANE_ASYNC_SUBMIT with the
// recording worker): 1,365 copies travel with the command, 1,366 are
// recorded through a borrowed command buffer; with a command buffer already
// borrowed the copies go into it. Each way the staging buffer holds the
// copied bytes and nothing else.
TEST_F(Coherence, FaultCopiesInlineOrThroughABorrow) {
    ExpectLines(Probe("record-split", {"ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1"}),
                {"record count=1365 borrowed=0 async=1 recorded=1 borrows=0 match=1\n",
                 "record count=1366 borrowed=0 async=1 recorded=0 borrows=1 match=1\n",
                 "record count=8 borrowed=1 async=0 recorded=1 borrows=0 match=1\n"});
}

// Reads of the first and the last byte of guest memory that ends inside a
// 64 KiB window, by each road (synchronous, through fault jobs) and window
// width: the window past the end is no harm, only the GPU's bytes change.
TEST_F(Coherence, ReadsAtTheEdgesOfGuestMemory) {
    const std::vector<std::string> cases[] = {
        {"TOVI_READBACKS=2"},
        {"TOVI_READBACKS=2", "ORVANE_READ_FAULT_WIDEN_SIZE=0x100000"},
        {"TOVI_READBACKS=2", "ORVANE_READBACK_OFFLOAD=1"},
        {"TOVI_READBACKS=2", "ORVANE_READBACK_OFFLOAD=1", "ORVANE_READ_FAULT_WIDEN_SIZE=0x100000"},
    };
    for (const auto& env : cases) {
        SCOPED_TRACE(env.back());
        ExpectLines(Probe("edges", env), {"edges first=0x6b last=0x4d rest=1 gpu=0\n"});
    }
}

// Fault windows (64 KiB by default; reads of up to 4 KiB take the widen
// size), fault copies and the staging pool.
TEST_F(Coherence, FaultWindowsAndCopies) {
    struct Case {
        std::vector<std::string> env;
        std::vector<const char*> lines;
    };
    const Case cases[] = {
        {{},
         {"window byte at start: 0+0x10000\n", "window 4 bytes inside: 0x10000+0x10000\n",
          "window 4096 bytes: 0x20000+0x10000\n", "window 4097 bytes: 0x20000+0x10000\n",
          "window past the end: 0xffff0+0x20\n", "window write: 0x12344+0x4\n"}},
        {{"ORVANE_READ_FAULT_WIDEN_SIZE=0x40000"},
         {"window byte at start: 0+0x40000\n", "window 4 bytes inside: 0+0x40000\n",
          "window 4096 bytes: 0+0x40000\n", "window 4097 bytes: 0x20000+0x10000\n"}},
        {{"ORVANE_READ_FAULT_WIDEN_SIZE=0x100000"},
         {"window 4 bytes inside: 0+0x100000\n", "window 4097 bytes: 0x20000+0x10000\n"}},
        {{"ORVANE_READ_FAULT_WIDEN_SIZE=300000"},
         {"window 4 bytes inside: 0x10000+0x10000\n",
          "Invalid read-fault window override; retaining 64 KiB"}},
    };
    for (const Case& c : cases) {
        const ProcessResult run = Probe("windows", c.env);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const char* line : c.lines) {
            EXPECT_TRUE(Has(run.out + run.err, line))
                << (c.env.empty() ? "" : c.env[0]) << ": " << line << "\n"
                << run.out;
        }
        EXPECT_TRUE(Has(run.out, "copies apart: 0@0+10 0xb@64+9 end=128\n")) << run.out;
        EXPECT_TRUE(Has(run.out, "copies touching: 0x1000@128+20 end=192\n")) << run.out;
        EXPECT_TRUE(Has(run.out, "copies page granular: 0@0+10 0xb@64+9 end=128\n")) << run.out;
        EXPECT_TRUE(Has(run.out, "copies cpu owned: end=64\n")) << run.out;
        EXPECT_TRUE(Has(run.out, "copies both pages: 0@0+10 0xb@64+9 0x1000@128+20 end=192\n"))
            << run.out;
        EXPECT_TRUE(Has(run.out, "staging made=9 tenth=0 again=1 size=2097152 created=9\n"))
            << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// A write and an unmap over 40 MiB of GPU-written bytes (more than the
// 32 MiB download ring) bring every byte down, in pieces; so does a
// multi-buffer window of 40 MiB.
TEST_F(Coherence, DownloadsLargerThanTheRing) {
    const ProcessResult run = Probe("big", {"ORVANE_READBACK_OFFLOAD=0"});
    ExpectLines(run, {"big write holds=1 gpu=0 cpu=1 calls=1\n", "big unmap holds=1 gpu=0\n",
                      "big window any=1 holds=1 gpu=0\n"});
    EXPECT_FALSE(Has(run.out + run.err, "Assertion Failed")) << run.err;
}

// The unmapped-range list (kept with the readback offload on), and an
// unmap over a pending fault job settles it first.
TEST_F(Coherence, UnmapsListRangesAndSettleJobs) {
    ExpectLines(Probe("unmap", {"ORVANE_READBACK_OFFLOAD=1"}),
                {"empty unmap list=0 generations=1,1\n", "adjacent: [0,0x1fff]\n",
                 "apart: [0,0x1fff] [0x4000,0x4fff]\n",
                 "mapped middle: [0,0x7ff] [0x1000,0x1fff] [0x4000,0x4fff]\n", "erased:\n",
                 "overlap page=1 apart=0\n", "settled state=3 live=0 retry=0 free=1\n"});
    // With the offload off the list stays empty and nothing is settled.
    const ProcessResult off = Probe("unmap", {"ORVANE_READBACK_OFFLOAD=0"});
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    EXPECT_TRUE(Has(off.out, "adjacent:\n")) << off.out;
    EXPECT_TRUE(Has(off.out, "settled state=1 ")) << off.out;
}

// An unmap of 4 GiB with one GPU-written page in it brings that page's bytes
// down without making buffers for the rest of the range.
TEST_F(Coherence, WideUnmapMakesNoBuffersForItsRange) {
    ExpectLines(Probe("unmap-wide"), {"wide unmap holds=1 gpu=0 grown_mib=0\n"});
}

// A job that is still live after the settle (taken by someone else) stops
// the unmap with the fatal assertion.
TEST_F(Coherence, UnmapOverALiveJobIsFatal) {
    const ProcessResult run = Probe("unmap-live", {"ORVANE_READBACK_OFFLOAD=1"});
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_TRUE(Has(run.out, "unmapping\n")) << run.out;
    EXPECT_FALSE(Has(run.out, "returned\n")) << run.out;
    EXPECT_TRUE(Has(run.out + run.err, "GPU unmap reentered an active readback publication"))
        << run.out << run.err;
}

// A fault job's copies, recorded into the main stream, bring the GPU's
// bytes of every region to its place in the staging buffer and nothing
// else; with the source's own barrier given, GPU work on the source that
// follows is ordered after them.
TEST_F(Coherence, FaultJobCopiesReachTheStagingBuffer) {
    ExpectLines(Probe("async-copies"),
                {"async copies after=0 match=1\n", "async copies after=1 match=1\n"});
}

// Fault jobs made by a stand-in preparer: publication writes the GPU's
// bytes into guest memory and clears their GPU-modified marks; a settle
// leaves the job published for its finish; a GPU write after preparation
// vetoes it (a retry, or the synchronous road), and with the GPU write log
// only when the write touched the job's window; on a readback queue the
// guest's own submission and the command processor's takeover each submit
// once; a guest copy is not written again; verification reports a planted
// difference and nothing otherwise; a finish for a lost id falls back.
TEST_F(Coherence, FaultJobsPublishVetoAndHandOver) {
    const ProcessResult run = Probe("jobs", {"TOVI_READBACKS=2"});
    ExpectLines(
        run, {"prepared state=pending copies=1 live=1 holds=0\n",
              "published retry=0 state=free live=0 holds=1 gpu=0\n",
              "settled state=published holds=1\n", "finish after settle retry=0 state=free\n",
              "veto retry=1 seq_vetoes=1 sync_fallbacks=0 holds22=0 state=free\n",
              "veto retry=0 seq_vetoes=1 sync_fallbacks=1 holds22=1 state=free\n",
              "logged write at +0x10000 retry=0 clean=1 touched=0 holds11=1 holds22=0\n",
              "logged write at +0x800 retry=0 clean=0 touched=1 holds11=1 holds22=1\n",
              "guest submit submits=1 takeovers=0 holds=1 guest_thread_submits=0 served=1\n",
              "cp takeover submits=1 takeovers=1 state=published holds=1\n",
              "closed submits state=4 takeovers=2\n", "guest copied holds=1 state=2\n",
              "after finish holds66=1 gpu=0\n", "late copy closed=1 copies=1\n",
              "incoherent left=1 copied=0 state=0 holds=0\n", "incoherent after finish holds=1\n",
              "verify clean=0 planted=2 empty=1\n", "missing retry=0 holds=1\n"});
    EXPECT_TRUE(Has(run.out + run.err, "verify mismatch at")) << run.err;
    EXPECT_TRUE(Has(run.out + run.err, "no independent readback for 0x0:0x0; vetoed")) << run.err;
    EXPECT_TRUE(Has(run.out + run.err, "ReadbackOffload: job 99999 missing at finish")) << run.err;
}

// The exposure stale-read service (ORVANE_EXPOSURE_STALE_READ): a read over
// a pending prefetch job whose copies lie in a live exposure-metering range
// returns at once with the stale guest bytes; the job is released and its
// window leaves the GPU-modified state, and the job's publication writes
// the GPU's bytes later. Without a metering range, or one 4 presented
// frames old, the read joins the job and counts a hot job not released.
// With the switch off nothing is served stale or counted.
TEST_F(Coherence, ExposureReadsTakeTheStaleBytes) {
    ExpectLines(Probe("stale", {"TOVI_READBACKS=2", "ORVANE_READBACK_OFFLOAD=1",
                                "ORVANE_EXPOSURE_STALE_READ=1"}),
                {"metered joined=0 released=1 counted_released=1 counted_kept=0 gpu=0 stale=1\n",
                 "metered published holds=1 gpu=0\n",
                 "unmetered joined=1 released=0 counted_released=0 counted_kept=1 gpu=1 stale=1\n",
                 "unmetered published holds=1 gpu=0\n",
                 "aged joined=1 released=0 counted_released=0 counted_kept=1 gpu=1 stale=1\n",
                 "aged published holds=1 gpu=0\n", "stale live=0 in_flight=0\n"});
    ExpectLines(Probe("stale", {"TOVI_READBACKS=2", "ORVANE_READBACK_OFFLOAD=1"}),
                {"metered joined=1 released=0 counted_released=0 counted_kept=0 gpu=1 stale=1\n",
                 "metered published holds=1 gpu=0\n"});
}

// Uploads keep the page watch's promise: a 1 MiB range (its staging copy in
// chunks on the copy pool) is watched after its upload, a store after the
// upload is uploaded by the next synchronisation (its one page), and
// stores from another thread racing with upload after upload are all in
// the buffer once the stores stop and one more upload has run.
TEST_F(Coherence, UploadsLoseNoRacingStore) {
    ExpectLines(Probe("upload-race"),
                {"race first=1 watch=1\n", "race after store bytes=0x1000 seen=1\n",
                 "race uploads during stores=1 held=1\n"});
}

} // namespace
} // namespace coherence_test
