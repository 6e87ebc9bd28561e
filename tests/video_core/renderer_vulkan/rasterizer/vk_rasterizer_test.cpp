// The rasterizer on lavapipe under Xvfb with the validation layer and
// synchronisation validation on, through its probe: construction with its
// switches, the runner's memory hooks (also after destruction), the order of
// the submission hook on stand-in caches, the image dumps, the GPU barriers
// and lazy fences, the A2 stretch services, labels in the validation
// messages, and a viewport taken
// from the registers that puts pixels where the CPU computes them. Any
// validation message fails a test (but the one the markers test provokes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_fixture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace vk_rasterizer_test {

namespace {

using testing_support::ProcessResult;
using vk_probe::Count;
using vk_probe::Has;
using vk_probe::MessengerLines;

class RasterizerProbe : public vk_probe::ProbeTest {
protected:
    ProcessResult Probe(const std::string& mode, std::vector<std::string> env = {}) {
        return vk_probe::RunProbe(
            {.program = TOVI_RASTERIZER_PROBE, .user_folder = "vk_rasterizer_user"}, {mode}, env);
    }
};

TEST_F(RasterizerProbe, ConstructionSeesTheExistingMapping) {
    const ProcessResult run = Probe("construct");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "arena mapped=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "native_pt_on=0 compare=0 seg_on=0 legacy=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "occlusion=0\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "destroyed\n")) << run.out;
    EXPECT_FALSE(Has(run.out + run.err, "NativePt")) << run.out << run.err;
    EXPECT_FALSE(Has(run.out + run.err, "OcclusionQ")) << run.out << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The switches read at construction: the log line each case must (or must
// not) print and what the instance reports.
TEST_F(RasterizerProbe, ConstructionSwitches) {
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {{"ORVANE_NATIVE_PT=1"},
         {"NativePt: mode 1 (needs ORVANE_NATIVE_GPU_DIRECT=1; off)", "native_pt_on=0"},
         {"NativeSeg"}},
        {{"ORVANE_NATIVE_PT=12"}, {"native_pt_on=0"}, {"NativePt"}},
        // GPU mode 1 publishes the record rings' allocator (a ring is
        // imported host memory) and takes it back when the rasterizer goes;
        // the member path of native recording asks for pipelines' stages.
        {{"ORVANE_NATIVE_GPU_DIRECT=1"},
         {"gpu_ring_alloc=1 ring=1 front_stages=0",
          "NativeGpu: record ring of job slot 0 (44 MB) allocated", "after it gpu_ring_alloc=0"},
         {"is not mapped coherent memory"}},
        {{}, {"gpu_ring_alloc=0 ring=0 front_stages=0"}, {"NativeGpu"}},
        {{"ORVANE_NATIVE_REC=2"}, {"gpu_ring_alloc=0 ring=0 front_stages=1"}, {}},
        {{"ORVANE_NATIVE_PT=3"}, {"native_pt_on=0"}, {"NativePt"}},
        {{"ORVANE_NATIVE_SEG=2", "ORVANE_NATIVE_PT=1", "ORVANE_NATIVE_GPU_DIRECT=3"},
         {"NativePt: mode 1\n",
          "NativeSeg: mode 2 (the compare needs ORVANE_NATIVE_PT=2; running "
          "as 1)\n",
          "native_pt_on=1 compare=0 seg_on=1"},
         {"needs ORVANE_NATIVE_GPU_DIRECT"}},
        {{"ORVANE_OCCLUSION_QUERIES=1"},
         {"OcclusionQ: real queries enabled, pool=4096 precise=", "occlusion=1"},
         {}},
        {{"ORVANE_OCCLUSION_QUERIES=1", "TOVI_NULL_GPU=yes"},
         {"occlusion=0", "arena mapped=1"},
         {"OcclusionQ"}},
        {{"ORVANE_TEX_BIND_MEMO=2"},
         {"TexBindMemo: enabled, mode=verify (full path + compare)", "tex_bind_memo=2"},
         {}},
        {{"ORVANE_TEX_BIND_MEMO=1"}, {"TexBindMemo: enabled, mode=memo", "tex_bind_memo=1"}, {}},
        {{"ORVANE_TEX_BIND_MEMO=3"}, {"tex_bind_memo=0"}, {"TexBindMemo"}},
        {{"ORVANE_TEX_BIND_MEMO=0"}, {"tex_bind_memo=0"}, {"TexBindMemo"}},
        {{"ORVANE_TEX_BIND_MEMO=x1"}, {"tex_bind_memo=0"}, {"TexBindMemo"}},
        {{"ORVANE_BIND_MEMO_STATS=1", "ORVANE_TEX_BIND_MEMO=1"},
         {"BindMemoStats: enabled (counters only, behaviour unchanged)",
          "TexBindMemo: off, ORVANE_BIND_MEMO_STATS takes precedence",
          "tex_bind_memo=0 bind_memo_stats=1"},
         {}},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& e : c.env) {
            name += e + " ";
        }
        SCOPED_TRACE(name);
        const ProcessResult run = Probe("construct", c.env);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const std::string all = run.out + run.err;
        for (const std::string& text : c.present) {
            EXPECT_TRUE(Has(all, text)) << text << "\n" << all;
        }
        for (const std::string& text : c.absent) {
            EXPECT_FALSE(Has(all, text)) << text << "\n" << all;
        }
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// The runner's hooks reach the rasterizer: an unmap steps mapped_gen by two
// and tells both caches, a write to mapped memory reaches both caches and
// one to unmapped memory neither, a map steps it by one (also when empty,
// without the erase of the readback path); on the split front a fault in
// mapped memory drains the channel first (not while the front holds the
// pipeline cache's lock); after destruction the hooks reach nothing.
TEST_F(RasterizerProbe, MemoryHooksReachTheRasterizer) {
    const ProcessResult run = Probe("hooks");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "unmap gen+2 mapping+1 events=BufferBeginUnmap(+0x100000,0x100000) "
                             "BufferInvalidate(+0x100000,0x100000,0) TextureUnmap(+0x100000,"
                             "0x100000)\n"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "after unmap: hole=0 left=1 right=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "invalidate mapped=BufferInvalidate(+0x3000,0x2000,0) "
                             "TextureInvalidate(+0x3000,0x2000)\n"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "invalidate hole=[]\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "fault mapped=1 hole=0 read=1 events=BufferInvalidate(+0x10,0x8,1) "
                             "TextureInvalidate(+0x10,0x8) BufferRead(+0x20,0x8)\n"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "front drain(+0x40,0x8,write,15) drain(+0x50,0x4,read,15) \n"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "map gen+1 mapping+1 events=[] whole=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "empty map gen+1 events=[]\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "after destruction gen+0 events=[]\n")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// OnSubmit's steps in order; the fault buffer only while pending; the age
// tick after the collections.
TEST_F(RasterizerProbe, SubmissionHookOrder) {
    const ProcessResult run = Probe("submit");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string steps = "ProcessDownloadImages GarbageCollectImages GarbageCollectSamplers "
                              "AdvanceAgeTick RunBufferCollector";
    EXPECT_TRUE(Has(run.out, "first=ProcessFaultBuffer " + steps + " pending=0\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "second=" + steps + "\n")) << run.out;
    EXPECT_FALSE(Has(run.out, "DumpImages")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// ORVANE_DUMP_IMAGES_AT_S=0: dump 0 at the first submission, dump 1 at the
// first one at least 50 ms later, then none; a piece that is not a
// hexadecimal number is skipped, never taken as address 0.
TEST_F(RasterizerProbe, ImageDumpsAtTheFirstSubmission) {
    const ProcessResult run = Probe(
        "submit", {"ORVANE_DUMP_IMAGES=0x2F9E10000,zz,3059b0000", "ORVANE_DUMP_IMAGES_AT_S=0"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "first=DumpImages(0,0x2f9e10000,0x3059b0000) ProcessFaultBuffer"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "second=ProcessDownloadImages")) << run.out;
    EXPECT_TRUE(Has(run.out, "third=DumpImages(1,0x2f9e10000,0x3059b0000) ProcessDownloadImages"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "fourth=ProcessDownloadImages")) << run.out;
    EXPECT_EQ(Count(run.out, "DumpImages("), 2u) << run.out;
}

TEST_F(RasterizerProbe, BarriersAndLazyFences) {
    const ProcessResult run = Probe("sync");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "lazy tick=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "after flush: tick moved=1 cleared=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "already submitted: no submit=1 cleared=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "deferred ran=1\n")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The A2 stretch services with synchronisation validation: one barrier after
// a write, none after a read, hostile ranges refused.
TEST_F(RasterizerProbe, A2StretchServices) {
    const ProcessResult run = Probe("a2");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "first sync=1 recorded=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "second sync=1 recorded=0\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "refused unmapped=1 empty=1 null=1 recorded=0\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "huge=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "clamped=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "images safe=1 occlusion open=0\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "done\n")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The back's segment calls on the rasterizer: without a colour variant a
// segment is refused with reason 1 (and runs member by member); the
// context's result word stays 0 when nothing replayed the segment; a
// material outside the evaluated record, a short record and a head with
// more stages than a draw has are refused.
TEST_F(RasterizerProbe, SegmentCalls) {
    const ProcessResult run = Probe("segment");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "evaluate=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "material in range=0 slot 7=0 outside=0\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "other record leave=0\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "leave=0\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "short=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "head outside=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "malformed head=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "material after refusal=0\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "done\n")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// With markers on, the validation layer's report names the open labels;
// with markers off (or "no"), no label is recorded.
TEST_F(RasterizerProbe, LabelsReachTheMessenger) {
    struct Case {
        const char* value;
        bool on;
    };
    for (const Case c : {Case{"yes", true}, Case{"true", true}, Case{"1", true}, Case{"0", false},
                         Case{"no", false}}) {
        SCOPED_TRACE(c.value);
        const ProcessResult run = Probe("markers", {std::string("TOVI_VK_MARKERS=") + c.value});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const std::string messages = MessengerLines(run.err, run.out);
        EXPECT_TRUE(Has(messages, "VUID-")) << messages;
        EXPECT_EQ(Has(messages, "[labels: "), c.on) << messages;
        EXPECT_EQ(Has(messages, "gfx:7:9") && Has(messages, "GuestPass"), c.on) << messages;
    }
}

TEST_F(RasterizerProbe, ViewportPutsPixelsWhereTheCpuComputesThem) {
    const ProcessResult run = Probe("viewport");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "viewport=16,36,16,8\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "inside white=128/128 outside black=3968/3968\n")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

} // namespace

} // namespace vk_rasterizer_test
