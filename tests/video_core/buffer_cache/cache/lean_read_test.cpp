// The lean read binding, the native draw path's lookups and the native
// coherent sweep over guest memory, on lavapipe under Xvfb with the
// validation layer and synchronisation validation on, through the upload
// probe. Any validation message fails a test.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/sanitizer.h"
#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_fixture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace lean_read_test {
namespace {

using testing_support::ProcessResult;
using vk_probe::Has;
using vk_probe::MessengerLines;

class LeanRead : public vk_probe::ProbeTest {
protected:
    // The probe places its guest memory below 2^40.
    void SetUp() override {
        if (testing_support::kGuestRangesInShadow) {
            GTEST_SKIP() << testing_support::kGuestRangesInShadowReason;
        }
        ProbeTest::SetUp();
    }
    ProcessResult Probe(std::vector<std::string> args, std::vector<std::string> env = {}) {
        return vk_probe::RunProbe({.program = TOVI_UPLOAD_PROBE}, std::move(args), env);
    }
};

// The value after `key=` on the probe's output, or -1.
long long LeanValue(const std::string& out, const std::string& key) {
    const std::regex pattern{key + "=([0-9]+)"};
    std::smatch match;
    return std::regex_search(out, match, pattern) ? std::stoll(match[1]) : -1;
}

// The configuration the lean path needs.
std::vector<std::string> LeanEnv(const char* mode) {
    return {std::string("ORVANE_LEAN_BIND=") + mode, "ORVANE_LEAN=1", "ORVANE_READ_BIND_MEMO=1",
            "ORVANE_READ_SYNC_FAST=1", "ORVANE_BACK_CLEAN=1"};
}

// A clean range is served by a back-clean query once and by the memo after;
// a CPU write sends the read to the full path, which makes it clean again.
// Every lean answer holds the guest's bytes; in verify mode the full path
// agrees with every lean answer. Under the batch census a lean read that
// meets a recorded segment event makes the draw depend on the segment.
TEST_F(LeanRead, CleanReadsAreServedAndWrittenOnesFallBack) {
    for (const char* mode : {"1", "2"}) {
        SCOPED_TRACE(mode);
        const ProcessResult run = Probe({"lean"}, LeanEnv(mode));
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const char* line :
             {"lean on=1\n", "first=0\n", "clean=1\n", "clean checks=1\n", "memo=1\n",
              "memo hits=1\n", "written=0\n", "after sync=1\n", "wrong answers=0\n",
              "stale slot=1\n", "census beside=0 overlapping=1\n"}) {
            EXPECT_TRUE(Has(run.out, line)) << line << run.out;
        }
        EXPECT_TRUE(
            Has(run.err + run.out, "LeanBind: mode=" + std::string(mode) + " lean read path on"))
            << run.err;
        EXPECT_GT(LeanValue(run.out, "lean reads"), 10) << run.out;
        EXPECT_EQ(LeanValue(run.out, "verify_bad"), 0) << run.out;
        EXPECT_EQ(LeanValue(run.out, "mismatches"), 0) << run.out;
        if (std::string(mode) == "2") {
            EXPECT_GT(LeanValue(run.out, "verify compares"), 10) << run.out;
        }
        EXPECT_FALSE(Has(run.err, "LeanBind verify: lean read")) << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// Any missing piece of the configuration (or a diagnostic that needs the
// full path) keeps the lean path off for the process; every read then takes
// the full path.
TEST_F(LeanRead, ConditionsKeepThePathOff) {
    const std::vector<std::vector<std::string>> cases = {
        {"ORVANE_LEAN_BIND=3"},      {"ORVANE_LEAN=0"},           {"ORVANE_READ_BIND_MEMO=2"},
        {"ORVANE_READ_SYNC_FAST=2"}, {"ORVANE_BUFFER_TRAFFIC=1"}, {"ORVANE_STREAM_MAX_SIZE=64"},
        {"ORVANE_RMEMO_CENSUS=1"},
    };
    for (const std::vector<std::string>& change : cases) {
        SCOPED_TRACE(change[0]);
        // The change replaces the variable of the same name.
        std::vector<std::string> env;
        const std::string name = change[0].substr(0, change[0].find('=') + 1);
        for (const std::string& entry : LeanEnv("1")) {
            if (entry.rfind(name, 0) != 0) {
                env.push_back(entry);
            }
        }
        env.push_back(change[0]);
        const ProcessResult run = Probe({"lean"}, env);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "lean on=0\n")) << run.out;
        EXPECT_TRUE(Has(run.err + run.out, "lean read path off")) << run.err;
        EXPECT_TRUE(Has(run.out, "wrong answers=0\n")) << run.out;
    }
}

// NativeBufferAt and NativeRunSpan: address 0, empty pages, pages past 2^40
// and retired buffers give null; spans up to 64 MiB of one buffer are found
// (with or without synchronisation), longer ones, reversed ones, ones past
// the buffer or starting in unmapped memory are not. Index and vertex reads
// get a barrier only when written; shader reads take the caller's size.
TEST_F(LeanRead, NativeLookupsOverATableOfSpans) {
    const ProcessResult run = Probe({"native"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_FALSE(Has(run.out, "WRONG")) << run.out;
    for (const char* line : {
             "at zero=1\n",
             "at buffer=1\n",
             "at empty page=1\n",
             "at 2^40=1\n",
             "span 64 MiB sync=1 ok\n",
             "span 64 MiB + 1 sync=1 ok\n",
             "span unmapped tail sync=1 ok\n",
             "span mapped head sync=1 ok\n",
             "span wraps sync=0 ok\n",
             // Index read, not written: no barrier, the flag untouched.
             "access 2 hint 0 found=1 barriers=0 written=0 flag=1",
             "access 2 hint 1 found=1 barriers=1 written=1 flag=1",
             // Vertex read: the flag receives the answer.
             "access 1 hint 0 found=1 barriers=0 written=0 flag=0",
             "access 1 hint 1 found=1 barriers=1 written=0 flag=1",
             "access 0 hint 0 found=1 barriers=1 written=0 flag=1 size=0x800\n",
             "retired at=1\n",
             "retired span=1\n",
         }) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// Coherence points: the first sweeps every buffer and arms the fast return;
// two writes of pages 10-12 and 12-15 are one run; a bounded point takes
// the command processor's later writes but leaves a guest thread's for the
// next point; more than 32,768 markings make a full sweep. In verify mode a
// read of a range written after the point counts as late, never bad.
TEST_F(LeanRead, CoherencePointsUploadWhatTheCpuWrote) {
    for (const char* mode : {"1", "2"}) {
        SCOPED_TRACE(mode);
        const ProcessResult run = Probe(
            {"coherent"}, {std::string("ORVANE_NATIVE_COHERENT=") + mode, "ORVANE_BACK_CLEAN=1"});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const char* line :
             {"armed=1 full=1 match=1\n", "merged runs=1 match=1\n", "skip=1 same=1\n",
              "cp page=1 guest page=0\n", "next point guest page=1\n", "overrun full=1 match=1\n",
              "final match=1\n"}) {
            EXPECT_TRUE(Has(run.out, line)) << line << run.out;
        }
        EXPECT_EQ(LeanValue(run.out, "bounded cursor moved"), 0) << run.out;
        EXPECT_EQ(LeanValue(run.out, "peeked"), 1) << run.out;
        EXPECT_EQ(LeanValue(run.out, " bad"), 0) << run.out;
        EXPECT_EQ(LeanValue(run.out, " cp"), 0) << run.out;
        if (std::string(mode) == "2") {
            EXPECT_EQ(LeanValue(run.out, "late"), 1) << run.out;
            EXPECT_GT(LeanValue(run.out, "verify checked"), 20) << run.out;
        }
        EXPECT_FALSE(Has(run.err, "NativeCoherent verify: BAD")) << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// Lane uploads of the sweep (ORVANE_LANE_UPLOADS on the async-compute lane
// with its write-after-read waits): a lane-synchronised buffer in a lane
// probe, written by the CPU and not read in the current batch, is uploaded
// on the lane after the point; one outside every probe, and one read in the
// current batch, stay on the main stream. The point leaves the main stream
// recording, and every buffer holds the guest's bytes.
TEST_F(LeanRead, CoherencePointsUploadLaneBuffersOnTheLane) {
    for (const char* mode : {"1", "2"}) {
        SCOPED_TRACE(mode);
        const ProcessResult run =
            Probe({"coherent-lane"},
                  {std::string("ORVANE_NATIVE_COHERENT=") + mode, "ORVANE_BACK_CLEAN=1",
                   "ORVANE_LANE_UPLOADS=1", "TOVI_GPU_LOG=info"});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        if (Has(run.out, "lane scheduler=0\n")) {
            GTEST_SKIP() << "the async-compute lane was refused";
        }
        for (const char* line : {"written: lane buffers=1 points=1 bytes=0x2000 kept=1 stream=0\n",
                                 "written match lane=1 main=1\n",
                                 "read in batch: lane buffers=0 points=0 bytes=0 kept=1 stream=0\n",
                                 "read in batch match=1\n"}) {
            EXPECT_TRUE(Has(run.out, line)) << line << run.out;
        }
        EXPECT_TRUE(Has(run.err + run.out, "q22: ORVANE_LANE_UPLOADS=1")) << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// A read binding of 0 bytes after a coherence point (a vertex range the
// game unmapped) at a page-aligned address, past guest memory and inside
// it, is served without a cached buffer of 0 bytes, whose allocation would
// stop the process.
TEST_F(LeanRead, AnEmptyBindingAfterACoherencePointIsServed) {
    const ProcessResult run =
        Probe({"coherent-empty"}, {"ORVANE_NATIVE_COHERENT=1", "ORVANE_BACK_CLEAN=1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "armed=1\n")) << run.out;
    size_t served = 0;
    for (size_t at = run.out.find("empty binding served=1\n"); at != std::string::npos;
         at = run.out.find("empty binding served=1\n", at + 1)) {
        ++served;
    }
    EXPECT_EQ(served, 2u) << run.out;
    EXPECT_FALSE(Has(run.err, "Allocation failed")) << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// Without the dirty log (ORVANE_BACK_CLEAN unset) the mode stays inert: one
// Critical line, no point armed, every read synchronised as usual.
TEST_F(LeanRead, CoherentModeNeedsTheDirtyLog) {
    const ProcessResult run = Probe({"coherent"}, {"ORVANE_NATIVE_COHERENT=1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "armed=0 full=0")) << run.out;
    EXPECT_TRUE(Has(run.out, "skip=0 same=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "final match=1\n")) << run.out;
    const std::string all = run.err + run.out;
    const std::string warning = "NativeCoherent: needs ORVANE_BACK_CLEAN=1";
    const size_t first = all.find(warning);
    EXPECT_NE(first, std::string::npos) << all;
    EXPECT_EQ(all.find(warning, first + 1), std::string::npos) << all;
}

} // namespace
} // namespace lean_read_test
