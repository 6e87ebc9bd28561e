// Vulkan::Scheduler on lavapipe under Xvfb with the validation layer on
// (synchronisation validation too for the transfer runs), through the
// scheduler probe. Any message of the validation layer fails a test.
#include <gtest/gtest.h>
#include <algorithm>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "video_core/renderer_vulkan/device/vk_descriptor_heap.h"
#include "video_core/renderer_vulkan/vk_probe_fixture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace vk_scheduler_test {

namespace {

using testing_support::ProcessResult;
using vk_probe::Has;
using vk_probe::MessengerLines;

// Switch sets the scheduler runs under: on the calling thread, through the
// recording worker, and with the worker submitting too.
const std::vector<std::string> kDirect = {};
const std::vector<std::string> kWorker = {"ORVANE_ASYNC_RECORDING=1"};
const std::vector<std::string> kAsync = {"ORVANE_ASYNC_RECORDING=1", "ORVANE_ASYNC_SUBMIT=1"};

class VulkanScheduler : public vk_probe::ProbeTest {
protected:
    ProcessResult Probe(std::vector<std::string> args, std::vector<std::string> env = {}) {
        return vk_probe::RunProbe({.program = TOVI_SCHEDULER_PROBE, .sync_validation = false},
                                  std::move(args), env);
    }
};

std::vector<std::string> With(std::vector<std::string> env, const std::string& extra) {
    env.push_back(extra);
    return env;
}

TEST_F(VulkanScheduler, FillFlushAndWaitReachAHostBuffer) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
        const char* routes;
    };
    // "11" is not "1": the worker stays off.
    const Case cases[] = {
        {"direct", {"ORVANE_ASYNC_RECORDING=11"}, "worker=0 async_submit=0"},
        {"worker", kWorker, "worker=1 async_submit=0"},
        {"async", With(kAsync, "ORVANE_REC_CHUNKS=1"), "worker=1 async_submit=1"}};
    for (const Case& c : cases) {
        const ProcessResult run = Probe({"fill"}, With(c.env, "TOVI_VK_VALIDATION_SYNC=1"));
        ASSERT_EQ(run.status, 0) << c.name << "\n" << run.out << run.err;
        EXPECT_TRUE(Has(run.out, std::string("fill=a5c3e1f0 first=f0 ") + c.routes))
            << c.name << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << c.name;
        if (std::string(c.name) == "async") {
            EXPECT_TRUE(
                Has(run.err, "AsyncRecording: enabled, ordered primary command worker, 2 chunks"))
                << run.err;
            EXPECT_TRUE(Has(run.err, "AsyncSubmit: the recording worker ends and submits batches"))
                << run.err;
        }
    }
}

// Ticks: one per submission, waits that submit the open batch first.
// Pending operations: nothing before its tick, then in queue order;
// priority operations on their thread; leftovers destroyed unrun.
TEST_F(VulkanScheduler, TicksAndPendingOperations) {
    for (const auto& env :
         {kDirect, kAsync, With(kDirect, "ORVANE_PENDING_OPS_LOCK=1"),
          With(kAsync, "ORVANE_POP_FASTPATH=1"), With(kAsync, "ORVANE_PAR_REC=2")}) {
        const ProcessResult run = Probe({"ticks", "pending"}, env);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const char* line :
             {"first=1\n", "one_per_submission=1 after=51\n", "done50=1\n",
              "waited_open=1 current=52\n", "finish_done=1\n", "before_submit=0\n",
              "after_t0=a:1,b,\n", "after_t1=3 last=c\n", "priority=1\n", "unrun=0 released=1\n"}) {
            EXPECT_TRUE(Has(run.out, line)) << line << run.out;
        }
        const auto sets = [&env](const char* name) {
            return std::any_of(env.begin(), env.end(),
                               [name](const std::string& entry) { return Has(entry, name); });
        };
        // The fast path may leave an empty queue's pop without a refresh.
        if (!sets("ORVANE_POP_FASTPATH")) {
            EXPECT_TRUE(Has(run.out, "empty_pop_refreshes=01\n")) << run.out;
        }
        if (sets("ORVANE_PENDING_OPS_LOCK")) {
            EXPECT_TRUE(Has(run.out, "other_thread=01\n")) << run.out;
        }
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

TEST_F(VulkanScheduler, AsynchronousRecordingAndSubmissionMatchSynchronous) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
    };
    const Case cases[] = {
        {"direct", kDirect},
        {"worker", kWorker},
        {"async", kAsync},
        {"async-coalesced",
         With(With(kAsync, "ORVANE_TRANSFER_COALESCE=1"), "ORVANE_REC_CHUNKS=2")},
        {"lanes", With(kAsync, "ORVANE_PAR_REC=3")},
        {"mtb-p1", With(kAsync, "ORVANE_MTB_P1=1")},
        {"lanes-mtb-p1", With(With(kAsync, "ORVANE_PAR_REC=2"), "ORVANE_MTB_P1=1")},
    };
    std::string reference;
    for (const Case& c : cases) {
        const std::string path = testing_support::ScratchPath(std::string("workload-") + c.name);
        const ProcessResult run =
            Probe({"workload", path}, With(c.env, "TOVI_VK_VALIDATION_SYNC=1"));
        ASSERT_EQ(run.status, 0) << c.name << "\n" << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "deferred=0,1,2,3,4,5,6,7,8,9,10,11,\n")) << c.name << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << c.name;
        const std::string bytes = ReadFile(path);
        std::remove(path.c_str());
        ASSERT_EQ(bytes.size(), 2u << 16) << c.name;
        if (reference.empty()) {
            reference = bytes;
        } else {
            EXPECT_TRUE(bytes == reference) << c.name << " differs from the synchronous run";
        }
        // With coalescing the copies of a round share one group, and the
        // read of what the group wrote puts one barrier inside it.
        const bool coalesced = Has(c.name, "coalesced");
        EXPECT_TRUE(Has(run.out, coalesced ? "transfer_groups=12 tt_barriers=12\n"
                                           : "transfer_groups=0 tt_barriers=0\n"))
            << c.name << run.out;
    }
}

TEST_F(VulkanScheduler, PoolsWaitForTheWorkTheyMayStillHold) {
    const ProcessResult run = Probe({"pools"}, With(kDirect, "TOVI_VK_VALIDATION_SYNC=1"));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Three pools retired with a tick no submission took: destroying the
    // heap waits only for the batch that was submitted.
    EXPECT_TRUE(Has(run.out, "heap_pending=3 batches=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "pools=done\n")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// Layouts an empty pool holds fewer than a full batch of come in smaller
// batches; one it cannot hold even once stops with what it needs.
TEST_F(VulkanScheduler, LargeLayoutsComeInSmallerBatches) {
    const ProcessResult run = Probe({"heap-batches", "ub1", "ub17", "sb100", "si20", "si32"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // 512 uniform buffers, 256 storage buffers, 32 storage images a pool.
    for (const char* line :
         {"ub1 sets=40 distinct=40 batch=32\n", "ub17 sets=40 distinct=40 batch=16\n",
          "sb100 sets=40 distinct=40 batch=2\n", "si20 sets=40 distinct=40 batch=1\n",
          "si32 sets=40 distinct=40 batch=1\n", "heap=done\n"}) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    struct Case {
        const char* layout;
        const char* needs;
    };
    const Case cases[] = {{"sb257", "needs 257 StorageBuffer per set"},
                          {"si33", "needs 33 StorageImage per set"},
                          {"ub513", "needs 513 UniformBuffer per set"}};
    for (const Case& c : cases) {
        const ProcessResult misfit = Probe({"heap-batches", "ub17", c.layout});
        EXPECT_EQ(misfit.status, 23) << c.layout << misfit.out << misfit.err;
        EXPECT_TRUE(Has(misfit.out, "ub17 sets=40 distinct=40 batch=16\n"))
            << c.layout << misfit.out;
        const std::string all = misfit.out + misfit.err;
        EXPECT_TRUE(Has(all, c.needs)) << c.layout << all;
        EXPECT_TRUE(Has(all, "an empty descriptor pool holds 512 UniformBuffer, 256 StorageBuffer, "
                             "256 SampledImage, 32 StorageImage, 32 Sampler in 1024 sets"))
            << c.layout << all;
    }
}

TEST_F(VulkanScheduler, RefusedSubmissionStopsInsteadOfLeavingWaitersHanging) {
    struct Case {
        const char* result;
        std::vector<std::string> env;
        const char* message;
    };
    const Case cases[] = {
        {"memory", kDirect,
         "Failed to submit to the graphics queue: vk::Result=ErrorOutOfDeviceMemory"},
        {"lost", kAsync, "Device lost during submit"},
        // A lane's submission is checked like the worker's.
        {"memory", With(kAsync, "ORVANE_PAR_REC=2"),
         "Failed to submit to the graphics queue: vk::Result=ErrorOutOfDeviceMemory"},
        {"lost", With(kAsync, "ORVANE_PAR_REC=3"), "Device lost during submit"},
    };
    for (const Case& c : cases) {
        const ProcessResult run = Probe({"submit-fail", c.result}, c.env);
        EXPECT_EQ(run.status, 23) << c.result << "\n" << run.out << run.err;
        EXPECT_TRUE(Has(run.err, std::string("Assertion Failed!\n") + c.message)) << run.err;
        EXPECT_TRUE(Has(run.err, "STOP: GPU library assertion failed (see GPU log above)"))
            << run.err;
        EXPECT_FALSE(Has(run.out, "waited")) << run.out;
        if (std::string(c.result) == "lost") {
            EXPECT_TRUE(Has(run.err, "DeviceFault: no report")) << run.err;
        }
    }
}

TEST_F(VulkanScheduler, DroppedBatchGivesItsErrorToTheWaiter) {
    for (const auto& env : {kWorker, kAsync}) {
        const ProcessResult run = Probe({"worker-error"}, env);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "error=recording failed\ndestroyed priority=0\n")) << run.out;
    }
}

// ORVANE_PAR_REC: a lane count up to 4, only with recording and submission
// asynchronous and neither the async-compute stream nor batch timing on.
TEST_F(VulkanScheduler, RecordingLaneCount) {
    struct Case {
        std::vector<std::string> env;
        const char* lanes;
        const char* warning;
    };
    const Case cases[] = {
        {With(kAsync, "ORVANE_PAR_REC=9"), "lanes=4", nullptr},
        {With(kAsync, "ORVANE_PAR_REC=3"), "lanes=3", nullptr},
        {With(kAsync, "ORVANE_PAR_REC=1"), "lanes=1", nullptr},
        {With(kAsync, "ORVANE_PAR_REC=0"), "lanes=0", nullptr},
        {With(kAsync, "ORVANE_PAR_REC="), "lanes=0", nullptr},
        {With(kAsync, "ORVANE_PAR_REC=x"), "lanes=0", nullptr},
        {kAsync, "lanes=0", nullptr},
        {With(kWorker, "ORVANE_PAR_REC=3"), "lanes=0",
         "ParRec: 3 lanes requested, off because ORVANE_ASYNC_SUBMIT is off"},
        {With(With(kAsync, "ORVANE_PAR_REC=2"), "ORVANE_GPU_BATCH_TIMING=1"), "lanes=0",
         "ParRec: 2 lanes requested, off because ORVANE_GPU_BATCH_TIMING is on"},
        // Without asynchronous recording nothing is considered.
        {{"ORVANE_PAR_REC=3"}, "lanes=0", nullptr},
    };
    for (const Case& c : cases) {
        const ProcessResult run = Probe({"fill"}, c.env);
        std::string name;
        for (const std::string& e : c.env) {
            name += e + " ";
        }
        ASSERT_EQ(run.status, 0) << name << "\n" << run.out << run.err;
        EXPECT_TRUE(Has(run.out, std::string("fill=a5c3e1f0 first=f0 "))) << name << run.out;
        EXPECT_TRUE(Has(run.out, std::string(c.lanes) + "\n")) << name << run.out;
        EXPECT_EQ(Has(run.err, "ParRec: "),
                  c.warning != nullptr || std::string(c.lanes) != "lanes=0")
            << name << run.err;
        if (c.warning != nullptr) {
            EXPECT_TRUE(Has(run.err, c.warning)) << name << run.err;
        }
        if (std::string(c.lanes) != "lanes=0") {
            const std::string n = std::string(c.lanes).substr(6);
            EXPECT_TRUE(Has(run.err, "ParRec: " + n + " recording lanes (batch k on lane k % " + n +
                                         ", submitted in batch order)"))
                << name << run.err;
        }
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << name;
    }
}

// Batch k runs on lane k % 3 and the queue sees the batches in order: batch
// 4, recorded while batch 3 still records on its lane, waits for it.
TEST_F(VulkanScheduler, LanesSubmitInBatchOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
        const char* lane_of;
    };
    const Case cases[] = {
        {"three-lanes", With(kAsync, "ORVANE_PAR_REC=3"),
         "lane_of_batch=0,1,2,0,1,2,0,1,2,0,1,2,\n"},
        {"one-lane", With(kAsync, "ORVANE_PAR_REC=1"), "lane_of_batch=0,0,0,0,0,0,0,0,0,0,0,0,\n"},
        {"no-lanes", kAsync, "lane_of_batch=-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,\n"},
    };
    for (const Case& c : cases) {
        const ProcessResult run = Probe({"lanes"}, With(c.env, "TOVI_VK_VALIDATION_SYNC=1"));
        ASSERT_EQ(run.status, 0) << c.name << "\n" << run.out << run.err;
        for (const std::string& line :
             {std::string(c.lane_of), std::string("values=1,2,3,4,5,6,7,8,9,10,11,12, shared=12\n"),
              std::string("ordered=0,1,2,3,4,5,6,7,8,9,10,11,\n"),
              std::string("signalled=0,1,2,3,4,5,6,7,8,9,10,11,\n"),
              std::string("timeline=11\n")}) {
            EXPECT_TRUE(Has(run.out, line)) << c.name << " " << line << run.out;
        }
        if (std::string(c.name) == "three-lanes") {
            EXPECT_TRUE(Has(run.out, "batch4_recorded_before_batch3_submitted=1 lane_turn=12\n"))
                << run.out;
            EXPECT_TRUE(Has(run.out, "lane1_waited=1\n")) << run.out;
        }
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << c.name;
    }
}

// A submission made in a borrow submits the current batch on its lane at
// once, while an earlier lane submission is held back by the submit mutex.
TEST_F(VulkanScheduler, SynchronousLaneSubmissionInABorrow) {
    const ProcessResult run =
        Probe({"lane-borrow"}, With(With(kAsync, "ORVANE_PAR_REC=2"), "TOVI_VK_VALIDATION_SYNC=1"));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "borrow_sync=done words=11,22,33 lane_turn=3\n")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// A command that throws on a lane stops the process with its message; the
// lanes waiting for the failed batch's turn give up instead of hanging.
TEST_F(VulkanScheduler, ThrowOnALaneIsFatal) {
    for (const char* lanes : {"ORVANE_PAR_REC=3", "ORVANE_PAR_REC=1"}) {
        const ProcessResult run = Probe({"lane-throw"}, With(kAsync, lanes));
        EXPECT_EQ(run.status, 23) << lanes << "\n" << run.out << run.err;
        const std::string lane = std::string(lanes) == "ORVANE_PAR_REC=3" ? "1" : "0";
        EXPECT_TRUE(Has(run.err, "Assertion Failed!\nParRec: a command failed on lane " + lane +
                                     ": injected lane failure"))
            << lanes << run.err;
        EXPECT_TRUE(Has(run.err, "STOP: GPU library assertion failed (see GPU log above)"))
            << run.err;
        EXPECT_FALSE(Has(run.out, "waited")) << run.out;
    }
}

// MtbP1: the back's thread installs its context once; another thread's
// install is refused; a batch submitted by another thread takes the
// reserved tick, which counts one mismatch and reserves the next tick.
TEST_F(VulkanScheduler, TranslatingRecordContext) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
        const char* install;
        const char* counts;
    };
    const Case cases[] = {
        {"on", With(kAsync, "ORVANE_MTB_P1=1"),
         "install=1 flushed=1 again=1 same_tick=1 other_thread=0\n",
         "mismatches=1 batches=3 words=1,2,3,4\n"},
        {"lanes", With(With(kAsync, "ORVANE_MTB_P1=1"), "ORVANE_PAR_REC=3"),
         "install=1 flushed=1 again=1 same_tick=1 other_thread=0\n",
         "mismatches=1 batches=3 words=1,2,3,4\n"},
        {"off", kAsync, "install=0 flushed=0 again=0 same_tick=1 other_thread=0\n",
         "mismatches=0 batches=0 words=1,2,3,4\n"},
    };
    for (const Case& c : cases) {
        const ProcessResult run = Probe({"mtb"}, With(c.env, "TOVI_VK_VALIDATION_SYNC=1"));
        ASSERT_EQ(run.status, 0) << c.name << "\n" << run.out << run.err;
        EXPECT_TRUE(Has(run.out, c.install)) << c.name << run.out;
        EXPECT_TRUE(Has(run.out, c.counts)) << c.name << run.out;
        EXPECT_EQ(Has(run.err, "MtbP1: translating context installed at tick"),
                  std::string(c.name) != "off")
            << c.name << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << c.name;
    }
    // Refused without asynchronous submission.
    const ProcessResult refused = Probe({"mtb"}, With(kWorker, "ORVANE_MTB_P1=1"));
    ASSERT_EQ(refused.status, 0) << refused.out << refused.err;
    EXPECT_TRUE(Has(refused.err, "MtbP1: off because ORVANE_ASYNC_SUBMIT is off")) << refused.err;
    EXPECT_TRUE(Has(refused.out, "install=0")) << refused.out;
}

// GPU batch timing: a reader more than 1024 batches behind skips the
// batches whose slots were reused and counts them; the report comes when
// the (injected) clock has moved 10 seconds, never by waiting.
TEST_F(VulkanScheduler, GpuBatchTimer) {
    const ProcessResult run = Probe({"batch-timer"}, With(With(kAsync, "ORVANE_GPU_BATCH_TIMING=1"),
                                                          "TOVI_VK_VALIDATION_SYNC=1"));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "behind: read=1024 overwritten=76 skipped=0 exact=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "timer=1\n")) << run.out;
    EXPECT_TRUE(Has(run.err, "GpuBatchTiming: on (timestamps around every batch)")) << run.err;
    // The first window ends at the first batch read after the clock moved;
    // the second, open one is reported when the scheduler goes, and none
    // after it.
    const std::size_t line = run.err.find("GpuBatchTiming: batches=");
    ASSERT_NE(line, std::string::npos) << run.err;
    const std::size_t last = run.err.find("GpuBatchTiming: batches=", line + 1);
    ASSERT_NE(last, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("GpuBatchTiming: batches=", last + 1), std::string::npos) << run.err;
    EXPECT_TRUE(Has(run.err, "render_begins=0 buf_barrier_calls=0 buf_barriers=0 "
                             "img_barrier_calls=0 img_barriers=0 overwritten=0"))
        << run.err;
    // Nothing ended a pass or moved an image in the first window: no break
    // site. The second window's three passes each ended at the probe's one
    // site, the second resumed the first.
    EXPECT_TRUE(Has(run.err, "GpuBreakSites:\n")) << run.err;
    EXPECT_NE(run.err.find("render_begins=3 buf_barrier_calls=0", last), std::string::npos)
        << run.err;
    EXPECT_TRUE(std::regex_search(run.err.substr(last),
                                  std::regex{"GpuBreakSites: \\| vk_scheduler_probe\\.cpp:[0-9]+ "
                                             "ends=3 resumed=1 same\\[w2r/w2w/r2w/r2r\\]=0/0/0/0 "
                                             "relayout\\[w2r/w2w/r2w/r2r\\]=0/0/0/0\n"}))
        << run.err;
    EXPECT_FALSE(Has(run.err, "GpuBatchI1:")) << run.err;
    // The job of the second window: one batch ahead, its own batch timed
    // (no draws or dispatches in either); reported with its window only.
    EXPECT_TRUE(Has(run.out, "queued=1\n")) << run.out;
    const std::size_t mix = run.err.find("BatchMix[hle_memset]: jobs=1 own_batch_jobs=1 "
                                         "ahead_batches=1.00 untimed=0.00 ");
    ASSERT_NE(mix, std::string::npos) << run.err;
    EXPECT_GT(mix, last) << run.err;
    EXPECT_TRUE(Has(run.err, "n_gfx/disp/mixed/neither=0.00/0.00/0.00/1.00 ")) << run.err;
    EXPECT_TRUE(Has(run.err, "hist[0,1,2,3,4-7,8-15,16-31,32+]=0/1/0/0/0/0/0/0 ")) << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    // With the log threshold above Info the windows and the job's mix are
    // still taken and reset, and nothing is printed.
    const ProcessResult quiet = Probe(
        {"batch-timer"}, With(With(kAsync, "ORVANE_GPU_BATCH_TIMING=1"), "TOVI_GPU_LOG=warning"));
    ASSERT_EQ(quiet.status, 0) << quiet.out << quiet.err;
    EXPECT_TRUE(Has(quiet.out, "timer=1\n")) << quiet.out;
    EXPECT_TRUE(Has(quiet.out, "queued=1\n")) << quiet.out;
    for (const char* line : {"GpuBatchTiming: batches=", "GpuBreakSites:", "BatchMix["}) {
        EXPECT_FALSE(Has(quiet.err, line)) << line << quiet.err;
    }
    // Without the switch the scheduler has no timer.
    const ProcessResult off = Probe({"batch-timer"}, kAsync);
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    EXPECT_TRUE(Has(off.out, "timer=0\n")) << off.out;
    EXPECT_FALSE(Has(off.err, "GpuBatchTiming: batches=")) << off.err;
}

// The async-compute stream and lane run behind the submission seam (lavapipe
// has one queue): the probe's seam notes each segment and hands it to the
// scheduler's one-queue seam. Submissions are logged "<signal><waits>":
// m<k> the k-th main batch, a<k> segment k.
const std::vector<std::string> kAscStream = With(kAsync, "ORVANE_ASC_STREAM=1");
const std::vector<std::string> kAscLane = With(kAsync, "ORVANE_ASC_LANE=1");

// Stream 1 twice opens one segment; each main submission cuts the open
// segment first and waits for it; with stream 1 still selected the next
// segment is open at once; segments without a main dependency wait for
// nothing. The link ring answers an overwritten tick with the evicted
// value, a tick not yet submitted with the last segment, and a recent one
// exactly.
TEST_F(VulkanScheduler, AsyncComputeStreamSegmentsAndLinkRing) {
    const ProcessResult run = Probe({"asc-stream"}, With(kAscStream, "TOVI_VK_VALIDATION_SYNC=1"));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* line : {
             "mode=stream\n",
             "first_segment=1:1 stream=1\n",
             "after_cut=1:3 last=2\n",
             "words=7,8,9,10,\n",
             "submits=a1,m1wa1,a2,m2wa2,a3,m3wa3,\nseam=1:0,2:0,3:0,\n",
             "ring: old=4 evicted_hits+1 recent=5 exact_hits+0 future=5 fallback_hits+1 last=5 "
             "done_old=1 done_zero=1\n",
             "distance=5/0/0/0 parked=0\n",
             "words=7,8,9,10,0,12,13,\n",
         }) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_TRUE(Has(run.err, "AscStream: enabled")) << run.err;
    EXPECT_TRUE(Has(run.err, "AscSeam: segments go through the submission seam")) << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    // Off by default: without the switch (or without asynchronous
    // submission) there is no stream.
    for (const auto& env : {kAsync, With(kWorker, "ORVANE_ASC_STREAM=1")}) {
        const ProcessResult off = Probe({"asc-stream"}, env);
        ASSERT_EQ(off.status, 0) << off.out << off.err;
        EXPECT_TRUE(Has(off.out, "mode=off\n")) << off.out;
    }
}

// A dispatch's buffer binding chooses the stream: a candidate records on
// the async stream (its fill goes through the seam's segment), a
// non-candidate on the main stream; the choice's wait raise reaches the
// segment (reason 323), is held below the open main batch (which waits for
// the segment) and is never lowered. Without the stream mode the binding
// switches nothing, and the bytes are the same.
TEST_F(VulkanScheduler, DispatchBindingChoosesTheStream) {
    const ProcessResult run = Probe({"asc-choice"}, With(kAscStream, "TOVI_VK_VALIDATION_SYNC=1"));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* line : {
             "mode=stream\n",
             "candidate=1 bound=1 stream=1 recorded=1 planned=1\n",
             "raised=1 again=0 reason=323 dependency=-1\n",
             "candidate=0 bound=1 stream=0 recorded=0 planned=0\n",
             "submits=m1,a1wm1,m2wa1,m3, seam=1:1,\n",
             "words=31,32,30,\n",
         }) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    const ProcessResult off = Probe({"asc-choice"}, kAsync);
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    for (const char* line : {"mode=off\n", "candidate=1 bound=1 stream=0 recorded=0 planned=1\n",
                             "candidate=0 bound=1 stream=0 recorded=0 planned=0\n",
                             "submits=m1,m2,m3, seam=\n", "words=31,32,30,\n"}) {
        EXPECT_TRUE(Has(off.out, line)) << line << off.out;
    }
}

// A pending operation waits for the segment linked to its tick even when
// the main tick is done (main batches here never wait for segments); the
// tick counts as retired for the bindless rotation and the heap rings only
// once that segment is done too.
TEST_F(VulkanScheduler, PendingOperationsWaitForLinkedSegments) {
    const ProcessResult run = Probe({"asc-held"}, With(kAscStream, "ORVANE_ASC_NO_I1=1"));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* line :
         {"held: ran=0 done=0\n", "released: ran=1 done=1 word=0,0,0,0,11,\n",
          "retired refreshes>0=1 blocked>0=1\n", "retired: held=0 released=1\n"}) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The descriptor-heap bindings' device over the scheduler, with stand-in
// heap entry points (lavapipe has no descriptor heaps): each host write
// hands one descriptor of the layout's size with its records chained (view,
// usage, minimum LOD; sampler, custom border colour, its registered index),
// the null descriptors go first, a border colour is registered without its
// chain, the heaps are bound once per command buffer with their reserved
// ranges, and a draw's tick counts as done only once the GPU passed it.
TEST_F(VulkanScheduler, NativeBindingsDeviceOverTheScheduler) {
    const ProcessResult run = Probe({"native-heap"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string usage = std::to_string(VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO);
    const std::string min_lod =
        std::to_string(VK_STRUCTURE_TYPE_IMAGE_VIEW_MIN_LOD_CREATE_INFO_EXT);
    const std::string border =
        std::to_string(VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT);
    const std::string index = std::to_string(Vulkan::DescriptorHeapExt::kBorderColorIndexType);
    const std::string expected = "resource count=1 type=7 host=48 address=0x123400 range=256\n"
                                 "resource count=1 type=6 host=48 address=0x5600 range=64\n"
                                 "resource count=1 type=2 host=48 layout=5 view=5+" +
                                 usage +
                                 "\n"
                                 "resource count=1 type=3 host=48 layout=1 view=5+" +
                                 usage + "+" + min_lod +
                                 "\n"
                                 "sampler count=1 host=16\n"
                                 "sampler count=1 host=16+" +
                                 border + "+" + index +
                                 " index=7\n"
                                 "null writes:\n"
                                 "resource count=1 type=7 host=32 null\n"
                                 "resource count=1 type=6 host=32 null\n"
                                 "resource count=1 type=2 host=48 null\n"
                                 "resource count=1 type=3 host=48 null\n"
                                 "registered=1 index=5\n"
                                 "tick done before the flush=0\n"
                                 "tick done after the finish=1\n"
                                 "heap binds=2 draws=2\n"
                                 "register chain=no request=0 red=0.500000\n"
                                 "bind sampler address=0x20000000 size=0x2040 reserved=0+64\n"
                                 "bind resource address=0x10000000 size=0x240200 reserved=0+256\n"
                                 "bind sampler address=0x20000000 size=0x2040 reserved=0+64\n"
                                 "bind resource address=0x10000000 size=0x240200 reserved=0+256\n";
    EXPECT_TRUE(Has(run.out, expected)) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The main wait of each ORVANE_ASC_I1 mode with two segments submitted and
// the buffer cache asking for the first: every submitted segment ("1",
// absent, "2" and any other character), precisely ("0", and always in
// lane mode), none with ORVANE_ASC_NO_I1. A second submission with nothing
// new waits for nothing; "0" and "2" keep the statistics. A flush counts a
// wait unfinished (and precise, when the segment it waits for precisely is
// unfinished too) only while the GPU has not ended that segment: how many
// do depends on the device's pace against the CPU's (with "0" the main
// stream waits only for the first segment, so up to 3 flushes find the
// second unfinished; a machine busy elsewhere may find none). A precise
// unfinished wait is always an unfinished one.
TEST_F(VulkanScheduler, AsyncComputeMainWaitModes) {
    struct Case {
        std::vector<std::string> env;
        const char* submits;
        const char* stats;
    };
    const char* kNoStats = "stats: main_flushes=0 unfinished=0 precise=0\n";
    const Case cases[] = {
        {kAscStream, "submits=a1,a2,m1wa2,m2,m3,\n", kNoStats},
        {With(kAscStream, "ORVANE_ASC_I1=1"), "submits=a1,a2,m1wa2,m2,m3,\n", kNoStats},
        {With(kAscStream, "ORVANE_ASC_I1=0"), "submits=a1,a2,m1wa1,m2,m3,\n",
         "stats: main_flushes=3 unfinished=([0-3]) precise=([01])\n"},
        {With(kAscStream, "ORVANE_ASC_I1=2"), "submits=a1,a2,m1wa2,m2,m3,\n",
         "stats: main_flushes=3 unfinished=([01]) precise=([01])\n"},
        {With(kAscStream, "ORVANE_ASC_I1=x"), "submits=a1,a2,m1wa2,m2,m3,\n", kNoStats},
        {With(kAscStream, "ORVANE_ASC_NO_I1=1"), "submits=a1,a2,m1,m2,m3,\n", kNoStats},
        {kAscLane, "submits=a1,a2,m1wa1,m2,m3,\n", kNoStats},
    };
    for (const Case& c : cases) {
        const ProcessResult run = Probe({"asc-waits"}, c.env);
        const std::string name = c.env.back();
        ASSERT_EQ(run.status, 0) << name << "\n" << run.out << run.err;
        EXPECT_TRUE(Has(run.out, c.submits)) << name << run.out;
        std::smatch stats;
        EXPECT_TRUE(std::regex_search(run.out, stats, std::regex(c.stats))) << name << run.out;
        if (stats.size() == 3) {
            EXPECT_LE(stats.str(2), stats.str(1)) << name << run.out;
        }
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << name;
    }
}

// The lane, inline and with its recorder thread: LaneWaitTick's derived
// reasons, clamps and counts (dependencies printed relative to the open
// main tick); LaneCutForFlush submits a segment waiting for a submitted
// batch before the main wait (the batch waits for it) and one waiting for
// the batch being submitted after it (it goes to the queue after that
// batch); a fallback keeps a segment open for the next main submission.
TEST_F(VulkanScheduler, AsyncComputeLaneWaitsAndCuts) {
    const std::string kinds[] = {
        "zero: dep=-3 reason=0 value=0 submitted=0 open=0 kinds=0/0/0/0 clamped=0\n",
        "submitted: dep=-2 reason=255 value=5 submitted=1 open=0 kinds=0/0/0/0 clamped=0\n",
        "same: dep=-2 reason=255 value=5 submitted=1 open=0 kinds=0/0/0/0 clamped=0\n",
        "clamped: dep=-1 reason=320 value=7 submitted=2 open=0 kinds=0/0/0/0 clamped=1\n",
        "open: dep=0 reason=321 value=8 submitted=2 open=1 kinds=0/1/0/0 clamped=1\n",
        "open_again: dep=0 reason=321 value=8 submitted=2 open=1 kinds=0/1/0/0 clamped=1\n",
        "kind2: dep=0 reason=256 value=1 submitted=3 open=2 kinds=1/1/0/0 clamped=1\n",
        "kind2_clamp2: dep=-1 reason=322 value=0 submitted=4 open=2 kinds=1/1/0/0 clamped=2\n",
        "kind4: dep=0 reason=322 value=1 submitted=5 open=3 kinds=1/1/1/0 clamped=2\n",
        "kind9: dep=0 reason=255 value=1 submitted=6 open=4 kinds=1/1/1/1 clamped=2\n",
        "given: dep=0 reason=17 value=1 submitted=7 open=5 kinds=1/1/1/1 clamped=2\n",
        "submitted_batch: submits=a12wm6,m7wa12,m8, seam=12:6, deferred=5 waiting=1\n",
        "fallback: label=0 open=1 submits=a14wm10,m11wa14,m12, calls=1/1\n",
        "words=21,22,23,\n",
    };
    // The segment that waits for the batch being submitted goes to the
    // queue after it; with the recorder thread it may also follow the next.
    const std::string open_batch[] = {
        "open_batch: submits=m9,a13wm9,m10, seam=13:9, deferred=6 waiting=1\n",
        "open_batch: submits=m9,m10,a13wm9, seam=13:9, deferred=6 waiting=1\n",
    };
    for (const char* recorder : {"ORVANE_LANE_RECORDER=0", "ORVANE_LANE_RECORDER=1"}) {
        const ProcessResult run =
            Probe({"asc-lane"}, With(With(kAscLane, recorder), "TOVI_VK_VALIDATION_SYNC=1"));
        ASSERT_EQ(run.status, 0) << recorder << "\n" << run.out << run.err;
        const bool on = std::string(recorder).back() == '1';
        EXPECT_TRUE(Has(run.out, std::string("mode=lane recorder=") + (on ? "1" : "0"))) << run.out;
        for (const std::string& line : kinds) {
            EXPECT_TRUE(Has(run.out, line)) << recorder << " " << line << run.out;
        }
        EXPECT_TRUE(Has(run.out, open_batch[0]) || (on && Has(run.out, open_batch[1])))
            << recorder << run.out;
        // Descriptors pushed between the lane's dispatches reach each its own
        // dispatch; with the recorder thread they go to it like every other
        // lane command (the pipeline, three pushes, three dispatches and
        // the segment's submission).
        EXPECT_TRUE(Has(run.out, std::string("pushes=31,31,31, recorder_commands=") +
                                     (on ? "8" : "0") + "\n"))
            << recorder << run.out;
        EXPECT_EQ(Has(run.err, "AscLane: q12 lane recorder thread on"), on) << run.err;
        EXPECT_TRUE(Has(run.err, "AscLane: on (early ASC records inline on the back, queue 1 "
                                 "of family 0, no I1, 0 recording lanes)"))
            << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << recorder;
    }
}

// The lane upload FIFO's submissions, case by case, without and with
// batching: a segment cut with the FIFO idle reaches its queue during the
// cut (inline); one cut behind a queued job (pushed, or deferred) only after
// that job ran (deferred). Each segment's fill lands. The FIFO's line at the
// scheduler's end counts the jobs (two gated jobs, two queued submits) and
// both kinds of submits.
TEST_F(VulkanScheduler, LaneUploadSegmentsGoInlineOrBehindTheQueuedJobs) {
    const std::string cases[] = {
        "idle: at_cut=seg, after= deferred=+0 inline=+1\n",
        "behind_push: at_cut= after=job,seg, deferred=+1 inline=+0\n",
        "behind_defer: at_cut= after=job,seg, deferred=+1 inline=+0\n",
        "drained: at_cut=seg, after= deferred=+0 inline=+1\n",
        "words=100,101,102,103,\n",
    };
    for (const char* batching : {"ORVANE_LANE_UP_BATCH=0", "ORVANE_LANE_UP_BATCH=1"}) {
        std::vector<std::string> env = With(kAscLane, "ORVANE_LANE_DEFER_UPLOAD=2");
        env.insert(env.end(), {batching, "TOVI_GPU_LOG=info", "TOVI_VK_VALIDATION_SYNC=1"});
        const ProcessResult run = Probe({"asc-lane-uploads"}, env);
        ASSERT_EQ(run.status, 0) << batching << "\n" << run.out << run.err;
        const bool batched = std::string(batching).back() == '1';
        EXPECT_TRUE(Has(run.out, std::string("mode=lane uploads=1 batching=") +
                                     (batched ? "1" : "0") + "\n"))
            << run.out;
        for (const std::string& line : cases) {
            EXPECT_TRUE(Has(run.out, line)) << batching << " " << line << run.out;
        }
        EXPECT_TRUE(Has(run.err, "q36: ORVANE_LANE_DEFER_UPLOAD=2 (lane uploads: protect + copy "
                                 "and the lane submit on the LaneUpload FIFO; recording stays on "
                                 "the back)"))
            << run.err;
        EXPECT_TRUE(
            Has(run.err, "q36 LaneUpload (last window): jobs 4 (submits 2, inline submits "))
            << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << batching;
    }
    // With the lane recorder on, the recorder does that work: no FIFO.
    std::vector<std::string> env = With(kAscLane, "ORVANE_LANE_DEFER_UPLOAD=2");
    env.push_back("ORVANE_LANE_RECORDER=1");
    const ProcessResult recorder = Probe({"asc-lane-uploads"}, env);
    ASSERT_EQ(recorder.status, 0) << recorder.out << recorder.err;
    EXPECT_TRUE(Has(recorder.out, "mode=lane uploads=0 ")) << recorder.out;
    EXPECT_FALSE(Has(recorder.err, "q36: ORVANE_LANE_DEFER_UPLOAD")) << recorder.err;
}

// The lane's censuses, fed by the lane's submissions and raises and by a
// fault copy: nothing before the injected counter passes their period, then
// the segment and wait lines (four segments) and the copy lines (two
// copies). Off by default.
TEST_F(VulkanScheduler, LaneCensusLines) {
    const std::vector<std::string> on =
        With(With(With(kAscLane, "ORVANE_LANE_SEG_CENSUS=1"), "ORVANE_LANE_WAIT_CENSUS=1"),
             "TOVI_GPU_LOG=info");
    const ProcessResult run = Probe({"asc-census"}, With(on, "TOVI_VK_VALIDATION_SYNC=1"));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "mode=lane census=1\n")) << run.out;
    EXPECT_TRUE(Has(run.err, "q59: ORVANE_LANE_WAIT_CENSUS=1 (frame label 0x248000000)"))
        << run.err;
    for (const char* line : {
             "q26 LaneSegCensus (~5 s): segments 4 waiting on an unfinished main batch ",
             "q59 LaneWaitCensus (~5 s): waiting segments resolved ",
             "q33 LaneCopyCensus (~5 s): lane fault copies 2 held behind an unfinished main "
             "batch ",
             "q34 holding draws:",
             "q35 H5 s15 by group and flips 0/1/2/3+: held copies unk:0/0/0/0 same:0/0/0/0 "
             "other:0/0/0/0 | waiting segments",
             "q39 LaneProducerSuper (~5 s): 4 MiB blocks skipped 0 | verify compares 0 "
             "mismatches 0 (mode 0)",
         }) {
        EXPECT_TRUE(Has(run.err, line)) << line << "\n" << run.err;
        EXPECT_EQ(run.err.find(line), run.err.rfind(line)) << line;
    }
    EXPECT_TRUE(Has(run.out, "before the period ends")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    const ProcessResult off = Probe({"asc-census"}, With(kAscLane, "TOVI_GPU_LOG=info"));
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    EXPECT_TRUE(Has(off.out, "mode=lane census=0\n")) << off.out;
    EXPECT_FALSE(Has(off.err, "LaneSegCensus")) << off.err;
    EXPECT_FALSE(Has(off.err, "LaneCopyCensus")) << off.err;
}

// A refused segment submission stops the process with its result: its
// value would never be signalled and every waiter would hang.
TEST_F(VulkanScheduler, RefusedSegmentSubmissionStops) {
    struct Case {
        const char* result;
        const char* message;
    };
    const Case cases[] = {
        {"lost", "Assertion Failed!\nDevice lost during ASC submit (q12f: value 1 wait_main 0 "
                 "main gpu 0 asc gpu 0 recorder thread false)"},
        {"oom", "Assertion Failed!\nFailed to submit to the async-compute queue: "
                "vk::Result=ErrorOutOfDeviceMemory (segment 1, main dependency 0)"},
    };
    for (const Case& c : cases) {
        for (const auto& env : {kAscStream, kAscLane}) {
            const ProcessResult run = Probe({"asc-refused", c.result}, env);
            EXPECT_EQ(run.status, 23) << c.result << "\n" << run.out << run.err;
            EXPECT_TRUE(Has(run.err, c.message)) << c.result << run.err;
            EXPECT_TRUE(Has(run.err, "STOP: GPU library assertion failed")) << run.err;
            EXPECT_FALSE(Has(run.out, "waited")) << run.out;
        }
    }
}

// The recording lanes' statistics line comes once every 16,384 lane
// submissions: from one line to the next, 16,383 submissions bring none.
TEST_F(VulkanScheduler, ParRecLineEvery16384Submissions) {
    const ProcessResult run =
        Probe({"parrec-period"}, With(With(kAsync, "ORVANE_PAR_REC=2"), "TOVI_GPU_LOG=info"));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "first_line_within=1 before_second=16383 after_second=0 lanes=2\n"))
        << run.out;
    size_t lines = 0;
    for (size_t at = run.err.find("ParRec: lanes=2 window_ms="); at != std::string::npos;
         at = run.err.find("ParRec: lanes=2 window_ms=", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << run.err;
    EXPECT_TRUE(Has(run.err, " | lane0 submits=")) << run.err;
    EXPECT_TRUE(Has(run.err, " | lane1 submits=")) << run.err;
}

TEST_F(VulkanScheduler, FullSubmitInfoIsRefusedNotOverrun) {
    const ProcessResult run = Probe({"submit-overflow"});
    EXPECT_EQ(run.status, 23) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "caller_signals=3\n")) << run.out;
    EXPECT_TRUE(Has(run.err, "Assertion Failed!\nSubmit info holds 3 signal semaphores already"))
        << run.err;
    EXPECT_FALSE(Has(run.out, "submitted")) << run.out;
}

// Dynamic state on the direct route: a commit with nothing but postponed
// states (or bits that name no state) dirty records nothing and keeps them;
// a change after it (a viewport, the depth test with its postponed compare
// op, the line width) is recorded by the next commit; the stencil test
// switched on, off and on again across command buffers records what waited
// for it each time.
TEST_F(VulkanScheduler, DirectCommitRecordsOnlyWhatIsDirty) {
    const ProcessResult run = Probe({"direct-commits"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string expected[] = {
        "first: viewports 10,20,100,50; dirty=0\n",
        "again:  dirty=0\n",
        "postponed:  dirty=110\n",
        "stray:  dirty=80000110\n",
        "viewport: viewports 1,2,30,40; dirty=80000110\n",
        "depth_on: depth_test 1;depth_op 7; dirty=80000100\n",
        "line: line; dirty=80000100\n",
        "after:  dirty=80000100\n",
        // Stencil references and a depth compare op wait for their tests;
        // each test's switch records what waited for it, and a new command
        // buffer gets every state again.
        "stencil_waits: depth_test 0; dirty=8810\n",
        "stencil_on: stencil_test 1;stencil_ref both 3; dirty=10\n",
        "stencil_off: stencil_test 0; dirty=10\n",
        "new_buffer: viewports 1,2,30,40;scissors;depth_test 0;depth_write 0;bias 0;"
        "stencil_test 0;restart;discard;cull;front_face;blend;line; dirty=",
        "both_on: depth_test 1;depth_op 4;stencil_test 1;stencil_op both;stencil_ref both 3;"
        "stencil_write both;stencil_compare both; dirty=",
    };
    std::size_t at = 0;
    for (const std::string& part : expected) {
        const std::size_t found = run.out.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << "\n" << run.out;
        at = found + part.size();
    }
}

// The vkCmd calls that passes, dynamic state, push descriptors, draw
// packets and transfer groups produce, logged by the probe instead of run.
TEST_F(VulkanScheduler, RecordedCommands) {
    const ProcessResult run = Probe({"commands"}, With(kWorker, "ORVANE_DRAW_PACKET_DELTA=1"));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::string reads;
    for (int i = 0; i < 64; ++i) {
        reads += "copy;";
    }
    const std::string expected[] = {
        "construct: \n",
        // One begin for the same pass; any differing byte ends and begins.
        "same_pass_twice: begin 640x480 flags=0;\n",
        "unused_byte_differs: end;begin 640x480 flags=0;\n",
        "end_twice: end;\n",
        // Each pass begun has an id of its own, open until the pass ends.
        "pass ids none=1 same=1 other=1 ended=1 again=1 zero_open=0\n",
        "pass_ids_end: begin 640x480 flags=0;end;\n",
        "plain: viewports 10,20,100,50;scissors 5,6,30,40;\n",
        "scale2: begin 640x480 flags=0;viewports 20,40,200,100;scissors 10,12,60,80;\n",
        // 16000 + 1000 scaled twice would reach past 32767.
        "clamped: viewports 32000,0,767,100;\nclamps=1\n",
        "suppressed: end;begin 640x480 flags=0;scissors 0,0,0,0;viewports 16000,0,1000,50;\n",
        // The compare op waits for the depth test.
        "postponed=10 would_record=1\n",
        "depth_on: depth_test 1;depth_op 7;\n",
        "stencil_equal: stencil_test 1;stencil_ref both 7;\n",
        "stencil_apart: stencil_ref front 7;stencil_ref back 9;\n",
        // Commits of changed state with only a postponed state dirty.
        "unchanged: \n",
        "push: push_descriptors set=0 b2x2:256+64:512+32;\n",
        // The second packet keeps the first one's descriptors.
        "two_alike_packets: push_constants 120 3;push_descriptors set=0 b0x1:0+128;bind 0;draw 3 1 "
        "0;"
        "push_constants 120 6;bind 0;draw 6 1 0;\n",
        "after_push: push_descriptors set=0 b0x1:0+128;push_constants 120 9;"
        "push_descriptors set=0 b0x1:0+128;bind 0;draw 9 1 0;\n",
        "compute_packets: push_constants 120 0;push_descriptors set=0 b0x1:0+128;bind 1;dispatch "
        "4,2,1;"
        "push_constants 120 0;push_descriptors set=0 b0x1:0+128;bind 1;dispatch 4,2,1;\n",
        "ordered: ordered;ordered_arrays 3 6;\n",
        "disjoint_copies: barrier open buffers=0;copy;copy;barrier close buffers=0;other;\n",
        "read_after_write: barrier open buffers=0;copy;barrier tt buffers=0;copy;\n",
        // The 65th read overflows the group's list.
        "sixty_five_reads: barrier close buffers=0;other;barrier open buffers=0;" + reads +
            "barrier tt buffers=0;copy;\n",
        "ran_during_borrow=during_borrow;\n",
        "recorded_delta=2 borrows=2\n",
    };
    std::size_t at = 0;
    for (const std::string& part : expected) {
        const std::size_t found = run.out.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << "\n" << run.out;
        at = found + part.size();
    }
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    // The unchanged commits print nothing of their own.
    EXPECT_TRUE(Has(run.err, "unchanged commits begin\nunchanged commits end\n")) << run.err;
}

TEST_F(VulkanScheduler, KeptArraysEmitWhateverDiffers) {
    const ProcessResult run = Probe({"kept-arrays"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "first=1 same=0 same_again=0 split=1 split_again=0 byte=1 longer=1 "
                             "empty=1 empty_again=0 other_slot=1 other_slot_again=0 "
                             "new_buffer=1 new_buffer_again=0 skipped=6\n"))
        << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

TEST_F(VulkanScheduler, RefusedDrawPackets) {
    struct Case {
        const char* which;
        std::vector<std::string> env;
        const char* message;
    };
    const Case cases[] = {
        {"65-writes", kWorker, "Draw packet rebuilt 4294967295 of 65 writes"},
        {"one", kDirect, "Draw packets need the recording worker"},
    };
    for (const Case& c : cases) {
        const ProcessResult run = Probe({"packet", c.which}, c.env);
        EXPECT_EQ(run.status, 23) << c.which << "\n" << run.out << run.err;
        EXPECT_TRUE(Has(run.err, std::string("Assertion Failed!\n") + c.message)) << run.err;
        EXPECT_FALSE(Has(run.out, "recorded")) << run.out;
    }
}

} // namespace

} // namespace vk_scheduler_test
