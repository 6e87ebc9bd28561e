// The buffer cache's uploads, buffer entries and command-processor
// transfers over guest memory on lavapipe under Xvfb with the validation
// layer and synchronisation validation on, through the upload probe. Any
// validation message fails a test.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/sanitizer.h"
#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_fixture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace upload_test {
namespace {

using testing_support::ProcessResult;
using testing_support::RunProgram;
using vk_probe::Count;
using vk_probe::Has;
using vk_probe::MessengerLines;

class Upload : public vk_probe::ProbeTest {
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

// The command processor's main-stream reads stamp the lane probes: a read
// binding (site 15), a GPU copy's source (14), a fault download's copies
// (11), a lean read binding (17), a native lookup (the caller's site over
// the whole buffer, or 12 over its range alone) and a native run span (13);
// a written binding is no read, and with the probes off nothing is stamped.
TEST_F(Upload, MainStreamReadsStampTheLaneProbes) {
    const ProcessResult run = Probe({"lane-touch"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* line : {
             "off read binding site=0 stamped=0\n",
             "off written binding site=0 stamped=0\n",
             "off copy source site=0 stamped=0\n",
             "off download site=0 stamped=0\n",
             "on read binding site=15 stamped=1\n",
             "on written binding site=0 stamped=0\n",
             "on copy source site=14 stamped=1\n",
             "on download site=11 stamped=1\n",
             "off lean read site=0 stamped=0\n",
             "off native lookup site=0 stamped=0\n",
             "off native exact site=0 stamped=0\n",
             "off native run span site=0 stamped=0\n",
             "on lean read site=17 stamped=1\n",
             "on native lookup site=31 stamped=1\n",
             "on native exact site=12 stamped=1\n",
             "on native run span site=13 stamped=1\n",
         }) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The value after `key=` on the probe's output, or -1.
long long Value(const std::string& out, const std::string& key) {
    const std::regex pattern{key + "=([0-9]+)"};
    std::smatch match;
    return std::regex_search(out, match, pattern) ? std::stoll(match[1]) : -1;
}

// Only the dirty pages travel; an uploaded page is watched again, and a
// guest write lifts the watch and makes it CPU-modified.
TEST_F(Upload, DirtyPagesAreUploadedOnce) {
    const ProcessResult run = Probe({"sync"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* line : {
             "first bytes=0x8000 match=1\n",
             "watch=1\n",
             "again bytes=0\n",
             "after write watch=0 cpu=1\n",
             "dirty bytes=0x1000 match=1 watch=1\n",
             "two runs bytes=0x2000 uploads=1 match=1\n",
             "gpu before=0\n",
             "gpu after=1 rest=0\n",
             "edge bytes=0x8000 match=1\n",
             "obtain texel=0 again bytes=0\n",
             "obtain texel=0 dirty bytes=0x1000 match=1\n",
             "obtain texel=1 again bytes=0\n",
             "obtain texel=1 dirty bytes=0x1000 match=1\n",
         }) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// A clean read of a known buffer takes the short path (no upload, the same
// buffer and offset); a switch turned on after start, a guest write, a hint
// naming a replaced buffer and a written range each take the full path.
TEST_F(Upload, ObtainShortPathLeavesForTheFullPath) {
    const ProcessResult run = Probe({"obtain-fast"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* line : {
             "fast clean bytes=0 same=1\n",
             "fast switch=force-binding-sync counted=1 off=0 same=1\n",
             "fast switch=read-bind-memo counted=1 off=0 same=1\n",
             "fast switch=read-sync-fast counted=1 off=0 same=1\n",
             "fast dirty bytes=0x1000 match=1\n",
             "fast forced dirty bytes=0x1000\n",
             "fast forced clean bytes=0\n",
             "fast old hint joined=1 new=1 offset=1\n",
             "fast written gpu=1\n",
         }) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// A written range bound again through the same buffer with nothing changed
// is answered without the full path; a CPU write anywhere (in the range, on
// another page of its buffer, elsewhere), a submission, a grown or a new
// buffer, a read-back of the range (its write submitted or not), a GPU map
// or unmap, the switch off (ORVANE_WRITTEN_AGAIN=0), a forced
// synchronisation or the census each send the next binding down the full
// path, which uploads what the CPU wrote; a binding on another stream
// leaves the answer, and a write list the GPU-write note keeps still gets
// the answered write, as the granule clock (on with the native GPU-direct
// route) gets the range's granule stamped written. After every row the
// range is GPU-modified, the buffer holds the guest bytes and the answer is
// the buffer the cache holds the range in.
TEST_F(Upload, AWrittenRangeBoundAgainIsAnsweredUntilAnInputOfItChanges) {
    struct Row {
        const char* change;
        int between; // GPU-modified right after the change
        int answered;
        const char* bytes;
        int moved;
    };
    const std::vector<Row> rows = {
        {"none", 1, 1, "0", 0},
        {"cpu-in-range", 1, 0, "0x1000", 0},
        {"cpu-other-page", 1, 0, "0", 0},
        {"cpu-elsewhere", 1, 0, "0", 0},
        {"submit", 1, 0, "0", 0},
        {"grown", 1, 0, "0", 1},
        {"new-buffer", 1, 0, "0", 0},
        {"read-back", 0, 0, "0", 0},
        {"read-back-pending", 0, 0, "0", 0},
        {"other-stream", 1, 1, "0", 0},
        {"unmap", 1, 0, "0", 0},
        {"switch-off", 1, 0, "0", 0},
        {"forced-sync", 1, 0, "0", 0},
        {"census", 1, 0, "0", 0},
        {"prebatch-notes", 1, 1, "0", 0},
        {"granule-clock", 1, 1, "0", 0},
    };
    const ProcessResult run = Probe({"written-again"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const Row& row : rows) {
        const std::string line =
            std::string{"again "} + row.change +
            ": repeated=1 between=" + std::to_string(row.between) +
            " answered=" + std::to_string(row.answered) +
            " noted=" + (std::string{row.change} == "prebatch-notes" ? "1" : "0") +
            " bytes=" + row.bytes + " gpu=1 match=1 holder=1 moved=" + std::to_string(row.moved) +
            " granule=" + (std::string{row.change} == "granule-clock" ? "1" : "0") + "\n";
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// With ORVANE_DEFERRED_PROTECT=1 (and a recording worker) the recording
// thread reads the guest bytes: those changed after queuing are uploaded,
// by the copy between barriers or, with ORVANE_TRANSFER_COALESCE, by the
// transfer. A label passes before the bytes change: the deferred-copy
// census counts the copy as changed after a label and warns once.
TEST_F(Upload, DeferredUploadsCarryTheLatestBytes) {
    struct Case {
        std::vector<std::string> env;
        const char* line;
        const char* census; // the census and form counts, "" without the census
    };
    const char* const warning = "DeferredCopyCensus: bound guest bytes changed after a label: "
                                "0x1000020000+0x4000 (labels between record and copy: 1)";
    const Case cases[] = {
        {{"ORVANE_ASYNC_RECORDING=1", "ORVANE_DEFERRED_PROTECT=1"},
         "uploaded new=1 old=0 watch=1\n",
         ""},
        {{"ORVANE_ASYNC_RECORDING=1", "ORVANE_DEFERRED_PROTECT=0"},
         "uploaded new=0 old=1 watch=1\n",
         ""},
        {{"ORVANE_DEFERRED_PROTECT=1"}, "uploaded new=0 old=1 watch=1\n", ""},
        {{"ORVANE_ASYNC_RECORDING=1", "ORVANE_DEFERRED_PROTECT=1", "ORVANE_DEFERRED_COPY_CENSUS=1"},
         "uploaded new=1 old=0 watch=1\n",
         "census copies=1 bound=1 changed=1 after_label=1 changed_after_label=1 max_between=1 | "
         "uploads as transfers=0 between barriers=1\n"},
        {{"ORVANE_ASYNC_RECORDING=1", "ORVANE_DEFERRED_PROTECT=1", "ORVANE_DEFERRED_COPY_CENSUS=1",
          "ORVANE_TRANSFER_COALESCE=1"},
         "uploaded new=1 old=0 watch=1\n",
         "census copies=1 bound=1 changed=1 after_label=1 changed_after_label=1 max_between=1 | "
         "uploads as transfers=1 between barriers=0\n"},
        // An immediate upload queues nothing for the census.
        {{"ORVANE_DEFERRED_PROTECT=1", "ORVANE_DEFERRED_COPY_CENSUS=1"},
         "uploaded new=0 old=1 watch=1\n",
         "census copies=0 bound=0 changed=0 after_label=0 changed_after_label=0 max_between=0 | "
         "uploads as transfers=0 between barriers=0\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> env = c.env;
        env.push_back(
            "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT");
        const ProcessResult run = Probe({"deferred"}, env);
        ASSERT_EQ(run.status, 0) << c.env.back() << run.out << run.err;
        EXPECT_TRUE(Has(run.out, c.line)) << c.env.back() << run.out;
        if (*c.census != '\0') {
            EXPECT_TRUE(Has(run.out, c.census)) << c.env.back() << run.out;
            const bool changed = Has(c.census, "changed=1");
            EXPECT_EQ(Has(run.err, warning), changed) << c.env.back() << run.err;
        }
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << c.env.back();
    }
}

// The verifying memo modes run the full path after every hit: a scripted
// workload of reads, written bindings, guest writes and a new tick finds
// no hit that would have uploaded.
TEST_F(Upload, MemoVerifyModesFindNoBadHit) {
    for (const char* read_mode : {"ORVANE_READ_BIND_MEMO=2", "ORVANE_READ_BIND_MEMO=4"}) {
        const ProcessResult run = Probe({"memos"}, {read_mode, "ORVANE_WRITTEN_RUN_MEMO=2"});
        ASSERT_EQ(run.status, 0) << read_mode << run.out << run.err;
        EXPECT_GT(Value(run.out, "read lookups=[0-9]+ hits"), 0) << read_mode << run.out;
        EXPECT_GT(Value(run.out, "run calls=[0-9]+ hits"), 0) << read_mode << run.out;
        EXPECT_FALSE(Has(run.out, "memo answer differs")) << run.out;
        EXPECT_EQ(Value(run.out, "read lookups=[0-9]+ hits=[0-9]+ verify_bad"), 0) << run.out;
        EXPECT_EQ(Value(run.out, "run calls=[0-9]+ hits=[0-9]+ verify_bad"), 0) << run.out;
        EXPECT_TRUE(Has(run.out, "match=1")) << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << read_mode;
    }
    // Trusting modes answer hits without a synchronisation and stay current.
    const ProcessResult run =
        Probe({"memos"}, {"ORVANE_READ_BIND_MEMO=1", "ORVANE_WRITTEN_RUN_MEMO=1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "match=1")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The read-memo census counts each memo outcome of the obtaining path: key
// misses, a hit, epoch misses (one whose buffer no CPU write touched since
// its entry was stored) and a read the memo does not take; the CPU write it
// learns from the dirty log. The reads return the same bytes as without it,
// and the census says once that it is on; "abc" leaves it off.
TEST_F(Upload, ReadMemoCensusCountsEachOutcome) {
    const std::vector<std::string> on = {"ORVANE_RMEMO_CENSUS=1", "ORVANE_BACK_CLEAN=1",
                                         "ORVANE_READ_BIND_MEMO=1", "TOVI_GPU_LOG=info"};
    const ProcessResult run = Probe({"rmemo"}, on);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "rmemo calls=1/2/2/1 own_clean=1 bumped=1 drained=1 apart=1 "
                             "match=1\n"))
        << run.out;
    EXPECT_EQ(Count(run.err, "RmemoCensus: on (back_clean=1, pb_census=0; needs 1 / 0)"), 1u)
        << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    const ProcessResult off = Probe({"rmemo"}, {"ORVANE_RMEMO_CENSUS=abc", "ORVANE_BACK_CLEAN=1",
                                                "ORVANE_READ_BIND_MEMO=1", "TOVI_GPU_LOG=info"});
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    EXPECT_TRUE(Has(off.out, "rmemo calls=0/0/0/0 own_clean=0 bumped=0 drained=0 apart=1 "
                             "match=1\n"))
        << off.out;
    EXPECT_FALSE(Has(off.err, "RmemoCensus:")) << off.err;
}

// Reads through the back-clean query (ORVANE_BACK_CLEAN) on a scripted
// workload of CPU writes, reads and written bindings: every read matches
// guest memory, a read met clean uploads nothing, and mode 2 finds no
// mismatch in it. A page the tracker is wrongly told is clean stays stale in
// mode 1; mode 2 reports it and uploads it.
TEST_F(Upload, BackCleanQueryOnAScriptedWorkload) {
    struct Case {
        const char* mode;
        const char* fault;
        long long mismatches;
    };
    const Case cases[] = {
        {"ORVANE_BACK_CLEAN=0", "fault bytes=0x1000 match=1\n", 0},
        {"ORVANE_BACK_CLEAN=1", "fault bytes=0 match=0\n", 0},
        {"ORVANE_BACK_CLEAN=2", "fault bytes=0x1000 match=1\n", 1},
    };
    for (const Case& c : cases) {
        const ProcessResult run = Probe({"backclean"}, {c.mode});
        ASSERT_EQ(run.status, 0) << c.mode << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "workload match=1 clean_bytes=0\n")) << c.mode << run.out;
        EXPECT_TRUE(Has(run.out, c.fault)) << c.mode << run.out;
        const long long queries = Value(run.out, "queries");
        EXPECT_EQ(queries > 0, std::string{c.mode} != "ORVANE_BACK_CLEAN=0") << run.out;
        EXPECT_GT(Value(run.out, "clean"), queries > 0 ? 0 : -1) << run.out;
        EXPECT_EQ(Value(run.out, "mismatches"), c.mismatches) << c.mode << run.out;
        EXPECT_EQ(Value(run.out, "resets"), 0) << run.out;
        EXPECT_EQ(Has(run.out + run.err, "BackClean mismatch: "), c.mismatches != 0) << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << c.mode;
    }
}

// Read-sync-fast answers a read the back-clean tracker knows clean without
// synchronising, in mode 1 only with ORVANE_BACK_CLEAN=1. Mode 2 takes the
// full path after each clean answer: with the verifying tracker
// (ORVANE_BACK_CLEAN=2) a page wrongly known clean is uploaded, counted bad
// and logged, and a page a guest write reaches after the clean answer is
// uploaded and counted raced, not logged; mode 1 trusts the tracker and
// keeps the stale bytes, as the tracker does. Texel reads and written
// bindings are not checked.
TEST_F(Upload, ReadSyncFastAnswersCleanReadsAndItsVerifyFindsAWrongOne) {
    struct Case {
        std::vector<std::string> env;
        const char* counts;
        const char* fault;
        const char* race;
    };
    const char* const none = "syncfast checks=0 clean=0 raced=0 bad=0\n";
    const char* const stale = "syncfast fault bytes=0 match=0\n";
    const char* const uploaded = "syncfast fault bytes=0x1000 match=1\n";
    // The stale page stays stale; with it uploaded the race read is
    // current, by its own upload in mode 2.
    const char* const race_stale = "syncfast race bytes=0 match=0\n";
    const char* const race_current = "syncfast race bytes=0 match=1\n";
    const char* const race_uploaded = "syncfast race bytes=0x1000 match=1\n";
    const Case cases[] = {
        {{"ORVANE_READ_SYNC_FAST=0", "ORVANE_BACK_CLEAN=1"}, none, stale, race_stale},
        {{"ORVANE_READ_SYNC_FAST=1", "ORVANE_BACK_CLEAN=1"},
         "syncfast checks=6 clean=4 raced=0 bad=0\n",
         stale,
         race_stale},
        {{"ORVANE_READ_SYNC_FAST=1", "ORVANE_BACK_CLEAN=2"},
         "syncfast checks=6 clean=0 raced=0 bad=0\n",
         uploaded,
         race_current},
        {{"ORVANE_READ_SYNC_FAST=2", "ORVANE_BACK_CLEAN=2"},
         "syncfast checks=6 clean=4 raced=1 bad=1\n",
         uploaded,
         race_uploaded},
        {{"ORVANE_READ_SYNC_FAST=abc", "ORVANE_BACK_CLEAN=1"}, none, stale, race_stale},
    };
    for (const Case& c : cases) {
        const std::string name = c.env[0] + " " + c.env[1];
        const ProcessResult run = Probe({"syncfast"}, c.env);
        ASSERT_EQ(run.status, 0) << name << run.out << run.err;
        EXPECT_TRUE(Has(run.out, c.counts)) << name << run.out;
        EXPECT_TRUE(Has(run.out, "syncfast match=1 clean bytes=0 dirty bytes=0x1000\n"))
            << name << run.out;
        EXPECT_TRUE(Has(run.out, c.fault)) << name << run.out;
        EXPECT_TRUE(Has(run.out, c.race)) << name << run.out;
        // Only the wrong answer is logged, never the raced one.
        const bool bad = std::string{c.counts}.find("bad=1") != std::string::npos;
        EXPECT_EQ(Count(run.err, "ReadSyncFast verify: clean answer"), bad ? 1u : 0u)
            << name << run.err;
        EXPECT_EQ(Count(run.err, "ReadSyncFast verify: clean answer, full path walked (bc=2) and "
                                 "uploaded 4096 bytes at "),
                  bad ? 1u : 0u)
            << name << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << name;
    }
}

// ORVANE_UPLOAD_AHEAD: a 4 KiB upload also synchronises up to 256 pages
// after it (upload_bytes_last keeps the 4 KiB), an upload over 16 KiB or one
// ending at the buffer's end does not; ORVANE_UPLOAD_AHEAD_STATS counts each
// upload and transfer and whether a command came between two transfers.
TEST_F(Upload, UploadAheadAndTransferStatistics) {
    struct Case {
        const char* pages;
        std::vector<const char*> lines;
    };
    const Case cases[] = {
        {"ORVANE_UPLOAD_AHEAD=0",
         {"small last=0x1000 total=0x1000 calls=0 ahead_bytes=0\n",
          "ahead pages clean bytes=0x100000\n"}},
        {"ORVANE_UPLOAD_AHEAD=3", {"small last=0x1000 total=0x4000 calls=1 ahead_bytes=0x3000\n"}},
        {"ORVANE_UPLOAD_AHEAD=300",
         {"small last=0x1000 total=0x101000 calls=1 ahead_bytes=0x100000\n", "match=1\n",
          "ahead pages clean bytes=0\n"}},
    };
    for (const Case& c : cases) {
        const ProcessResult run = Probe({"ahead"}, {c.pages, "ORVANE_UPLOAD_AHEAD_STATS=1"});
        ASSERT_EQ(run.status, 0) << c.pages << run.out << run.err;
        for (const char* line : c.lines) {
            EXPECT_TRUE(Has(run.out, line)) << c.pages << ": " << line << run.out;
        }
        EXPECT_TRUE(Has(run.out, "large last=0x5000 calls=0\n")) << run.out;
        EXPECT_TRUE(Has(run.out, "at end calls=0\n")) << run.out;
        EXPECT_TRUE(Has(run.out, "adjacent=1 after_command=0 ")) << run.out;
        EXPECT_EQ(Value(run.out, "transfers"), Value(run.out, "uploads")) << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << c.pages;
    }
}

// ORVANE_HOST_MIRROR on lavapipe (VK_EXT_external_memory_host): a
// read-only storage binding in the 1 GiB-aligned arena imports its chunk and
// reads the guest's bytes through it; other callers, written, clean,
// GPU-written and too-big ranges are refused; an unmap drops the region
// entries and the next binding finds its region again.
TEST_F(Upload, HostMirrorServesReadBindings) {
    const ProcessResult run =
        Probe({"mirror"}, {"ORVANE_HOST_MIRROR=1", "ORVANE_HOST_MIRROR_MAX=0x1000"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* line : {
             "hit offset=0x3000 size=0x800000 match=1 cached=0\n",
             "other=0 written=0\n",
             "exact=1 again=1 again_offset=0x303000\n",
             "calls=6 hits=3 clean=1 gpu=1 toobig=1 nobacking=0\n",
         }) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_TRUE(Has(run.out + run.err, "HostMirror: imported backing chunk ")) << run.err;
    EXPECT_TRUE(Has(run.out + run.err, "ORVANE_HOST_MIRROR: on (max binding 4096 bytes)"))
        << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    // Off by default.
    const ProcessResult off = Probe({"mirror"});
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    EXPECT_TRUE(Has(off.out, "mirror off\n")) << off.out;
}

// The host mirror over guest memory below 1 GiB: the chunk there imports
// the part of the backing alias it holds (2 MiB), neither 0 bytes nor the
// whole chunk, and a binding through it reads the guest's bytes.
TEST_F(Upload, HostMirrorImportsTheChunkBelowOneGiB) {
    const ProcessResult run = Probe({"mirror-low"}, {"ORVANE_HOST_MIRROR=1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    if (Has(run.out, "no room below 1 GiB\n")) {
        GTEST_SKIP() << "no free address below 1 GiB";
    }
    EXPECT_TRUE(Has(run.out, "low chunk hits=1 size=0x200000 offset=0x3000 match=1 cached=0\n"))
        << run.out;
    EXPECT_TRUE(Has(run.out + run.err, "HostMirror: imported backing chunk 0 ")) << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// ORVANE_STREAM_MAX_SIZE=256: 256 bytes go through the stream ring, 257
// do not, nor a written range or GPU-written bytes.
TEST_F(Upload, StreamCopyThreshold) {
    const ProcessResult run = Probe({"stream"}, {"ORVANE_STREAM_MAX_SIZE=256"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out + run.err, "BufferCache: stream-copy max size overridden to 256"));
    EXPECT_TRUE(Has(run.out, "256 stream=1 match=1 registered=0\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "257 stream=0\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "written stream=0\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "gpu-modified stream=0\n")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The paths of an image upload's buffer: a covering cached buffer (after
// its dirty pages were uploaded), the upload ring for a range no buffer
// covers (no buffer created), the general path for GPU-written bytes.
TEST_F(Upload, ImageUploadPaths) {
    const ProcessResult run = Probe({"image"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "inside cached=1 offset=0x2000 match=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "straddle upload=1 created=0 match=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "gpu-modified upload=0 covers=1 offset_ok=1\n")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// Fills and copies on both paths: whole words only, memmove for overlaps,
// nothing outside mapped memory or the GDS, the writer code restored.
TEST_F(Upload, FillsAndCopies) {
    const ProcessResult run = Probe({"transfers"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* line : {
             "cpu fill 6=01020304eeeeeeee\n",
             "cpu fill 3=eeeeeeee\n",
             "cpu fill misaligned unchanged=1\n",
             "cpu fill past end=eeeeeeee01020304\n",
             "cpu fill unmapped survived=1\n",
             "cpu copy forward overlap=0001020300010203040506070c0d0e0f\n",
             "cpu copy backward overlap=0405060708090a0b08090a0b0c0d0e0f\n",
             "cpu copy unmapped survived=1 end=0001020300010203\n",
             "gpu fill 6=01020304 tail kept=1 guest kept=1\n",
             "gpu copy equal=1\n",
             "gds to guest=a4a3a2a1a4a3a2a1\n",
             "guest to gds=01020304 gpu-modified gds=0\n",
             "gds bounds survived=1\n",
             "cpu bytes to gpu range=5a5a5a5a5a5a5a5a\n",
             "writer=0\n",
         }) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_TRUE(Has(run.out + run.err, "the address is not dword aligned; not filled"));
    EXPECT_TRUE(Has(run.out + run.err, "leaves the GDS; not copied"));
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// Bits for pages p and p + 1 become one 32 KiB buffer, created on the
// command-processor side once the submit completed; a page above the page
// table is reported and left alone.
TEST_F(Upload, FaultBitsBecomeBuffers) {
    const ProcessResult run = Probe({"faults"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* line : {
             "empty total=0 registered=0\n",
             "before processing registered=0\n",
             "pair total=2 one=1 buffer=0+0x8000\n",
             "high total=3 registered=0x8000\n",
             "nine submits slot busy=1\n",
         }) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_TRUE(Has(run.out + run.err, "Accessed non-GPU cached memory at 0x")) << run.err;
    EXPECT_TRUE(Has(run.out + run.err, "above the page table (ORVANE_PT_BITS) - it reads 0"));
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The parser reads only the chunks that the summary names, and finds every
// mark there: in the bitmap's first and last page, in pages of the first,
// a middle and the last summary word at once, and nothing when nothing is
// marked or when everything was already taken. A bitmap bit without its
// summary bit waits until a mark in its chunk sets the summary, unless a
// stored module that marks faults is in use: then the whole bitmap is read.
TEST_F(Upload, FaultMarksAreFoundWhereverTheyLie) {
    const ProcessResult run = Probe({"fault-spots"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* line : {
             "spots none delta=0\n",
             "spots first delta=1\n",
             "spots last delta=1\n",
             "spots arena-first delta=1\n",
             "spots arena-last delta=1\n",
             "spots spread delta=5\n",
             "spots after-spread delta=0\n",
             "spots bitmap-only delta=0\n",
             "spots summary-later delta=2\n",
             "spots stored-bitmap-only delta=2\n",
             "spots forgotten-bitmap-only delta=0\n",
             "spots buffers=1,1\n",
         }) {
        EXPECT_TRUE(Has(run.out, line)) << line << run.out;
    }
    EXPECT_TRUE(Has(run.out + run.err, "above the page table (ORVANE_PT_BITS) - it reads 0"));
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// Ranges that a DMA packet or the index registers name outside the guest
// address space (at 0, at or above 2^40, running past 2^40, a count of
// 2^32-1 running past guest memory) never stop the process nor reach past a
// buffer's end; the cache goes on serving.
TEST_F(Upload, RangesOutsideGuestMemorySurvive) {
    for (const char* name : {"index-null", "index-above", "index-all-ones", "copy-to-null",
                             "copy-from-above", "copy-to-above", "copy-across-end",
                             "fill-across-end", "vertex-partial", "vertex-above"}) {
        const ProcessResult run = Probe({"hostile", name});
        EXPECT_EQ(run.status, 0) << name << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "survived match=1\n")) << name << run.out << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << name;
    }
}

// An image range that runs past 2^40 over GPU-written pages below it gets a
// buffer that covers all of the image's bytes (the GPU's below the limit,
// zeros past it), never one that ends at 2^40.
TEST_F(Upload, ImageRangeAcrossTheAddressLimitIsCovered) {
    const ProcessResult run = Probe({"hostile", "image-across-end"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "image covered=1\n")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

TEST(FaultParser, SpirvValidates) {
    if (std::string(TOVI_SPIRV_VAL).empty()) {
        GTEST_SKIP() << "spirv-val is not installed";
    }
    const std::string path = testing_support::ScratchPath("fault_parser.spv");
    const ProcessResult made = RunProgram({TOVI_UPLOAD_PROBE, "parser", path}, {});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const ProcessResult checked =
        RunProgram({TOVI_SPIRV_VAL, "--target-env", "vulkan1.2", path}, {});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

// In the slow suite. 600 MiB: larger than the 512 MiB upload ring. A temporary buffer takes
// it, or 256 MiB pieces when the test switch says so; an image range larger
// than the ring gets a temporary buffer of its own.
TEST_F(Upload, LargerThanTheRing) {
    for (const char* pieces : {"ORVANE_UPLOAD_PIECES_TEST=0", "ORVANE_UPLOAD_PIECES_TEST=1"}) {
        const ProcessResult run = Probe({"big"}, {pieces});
        ASSERT_EQ(run.status, 0) << pieces << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "image temporary=1 offset=0 match=1\n")) << run.out;
        EXPECT_TRUE(Has(run.out, "big bytes=600 MiB\n")) << run.out;
        EXPECT_TRUE(Has(run.out, "big match=1\n")) << run.out;
        const bool forced = std::string(pieces).back() == '1';
        EXPECT_EQ(Has(run.out + run.err, "Large upload of 600 MB in 3 pieces of up to 256 MB "
                                         "(ORVANE_UPLOAD_PIECES_TEST)"),
                  forced)
            << run.out << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << pieces;
    }
}

} // namespace
} // namespace upload_test
