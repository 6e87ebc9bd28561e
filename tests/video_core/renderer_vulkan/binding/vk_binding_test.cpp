// Resource binding on lavapipe under Xvfb with the validation layer and
// synchronisation validation on, through the binding probe: guest buffers at
// unaligned offsets read through the bound descriptors and push offsets, the
// special buffers, texture numbering with per-level views and a nearest
// lookup, a stencil written through its scratch image reaching its depth
// image, and the PS4 Pro ID buffer derived from depth. Any validation
// message fails a test.
#include <gtest/gtest.h>

#include <string>

#include "common/types.h"
#include <vector>

#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_fixture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace vk_binding_test {

namespace {

using testing_support::ProcessResult;
using vk_probe::Count;
using vk_probe::Has;
using vk_probe::MessengerLines;

// The refusal lines by kind number (as vk_rasterizer_binding writes them).
std::string SkipMessageText(u32 kind) {
    return kind == 4 ? "Draw skipped: an image is both written by a shader and a render target"
                     : "Draw skipped: its depth target views more than one mip level";
}

class Binding : public vk_probe::ProbeTest {
protected:
    ProcessResult Probe(std::vector<std::string> args, std::vector<std::string> env = {}) {
        return vk_probe::RunProbe({.program = TOVI_BINDING_PROBE}, std::move(args), env);
    }

    // One stage bound with a hostile descriptor: the process goes on, the
    // result line says how it was bound, and the validation layer is silent.
    void ExpectHostile(const std::string& which, const std::string& expected) {
        const ProcessResult run = Probe({"hostile", which});
        EXPECT_EQ(run.status, 0) << which << "\n" << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "hostile " + which + " " + expected)) << which << "\n"
                                                                       << run.out << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << which;
    }
};

// lavapipe's own alignment is small: 64 and 256 make every offset unaligned.
TEST_F(Binding, GuestBuffersAtUnalignedOffsets) {
    struct Row {
        const char* alignment;
        const char* adjusts;
    };
    const Row rows[] = {
        {"64", "adjust0=4 adjust1=56 adjust2=48 adjust3=16"},
        {"256", "adjust0=4 adjust1=56 adjust2=240 adjust3=16"},
    };
    for (const Row& row : rows) {
        const ProcessResult run = Probe({"buffers", row.alignment});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, std::string{"bound=1 binding=4 slot=4 alignment="} +
                                     row.alignment + " numbering=1"))
            << run.out;
        EXPECT_TRUE(Has(run.out, row.adjusts)) << run.out;
        EXPECT_TRUE(Has(run.out, "aligned=1\nmatch=1")) << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

// A guest buffer longer than the storage-buffer range (a 4 KiB limit set
// on the binder) is bound cut to it, counted and logged once; the shorter
// ones keep their ranges and the sum the shader reads is right.
TEST_F(Binding, ABufferPastTheStorageRangeIsCutToIt) {
    const ProcessResult run = Probe({"range-limit"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // 16 KiB from a 64-aligned offset 4 bytes early; 64 bytes plus their
    // adjusts for the others.
    EXPECT_TRUE(Has(run.out, "bound=1 cut=1 range0=4096 range1=120 range2=112 range3=80\n"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "match=1\n")) << run.out;
    EXPECT_EQ(vk_probe::Count(run.err, "cut to the device's 0x1000-byte storage-buffer range"), 1u)
        << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// A draw's stage takes its kept lookups again only while its bindings' types
// and V# words, the buffer cache's generation and the memory map are those
// they were made under; after every change it binds what a binder without
// them binds.
TEST_F(Binding, KeptLookupsSeeEveryChangeTheyKeyOn) {
    const ProcessResult run = Probe({"lookup-repeat"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    struct Row {
        const char* name;
        u32 repeats;
    };
    const Row rows[] = {
        {"first", 0},     {"again", 0},  {"steady", 3}, {"base", 2},       {"records", 2},
        {"again2", 3},    {"grown", 2},  {"again3", 0}, {"generation", 0}, {"mapping", 0},
        {"type", 2},      {"stage", 0},  {"again4", 3}, {"nobuffer", 2},   {"again5", 3},
        {"nobuffer2", 3}, {"buffer", 2}, {"inline", 2}, {"again6", 3},     {"inline2", 2},
        {"outside", 2},   {"again7", 3}, {"inside", 2}, {"joined", 2},     {"again8", 0},
    };
    for (const Row& row : rows) {
        EXPECT_TRUE(Has(run.out, std::string{row.name} +
                                     " same=1 repeats=" + std::to_string(row.repeats) + "\n"))
            << row.name << "\n"
            << run.out;
    }
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

TEST_F(Binding, SpecialBuffers) {
    const ProcessResult run = Probe({"specials"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // 4 x 2 x 1 groups with LDS_SIZE 8: 32,768 zero bytes; no clip plane
    // enabled: null; plane 0 enabled: all six planes.
    EXPECT_TRUE(Has(run.out, "ucp=0 flat=96 table=1 fault=1 gds=1 shared=32768 clip=-1,-1 "
                             "guest=-1 clip_index=-1\nflat words=1 shared zero=1\n"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "ucp=1 flat=96 table=1 fault=1 gds=1 shared=32768 clip=96,96 "
                             "guest=-1 clip_index=6\nflat words=1 shared zero=1 planes=1\n"))
        << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// With ORVANE_DRAW_COST the texture binding leaves its first pass, view
// lookup and transition cycles and its slowest image (one of the two
// textures); without it, none.
TEST_F(Binding, TexturesNumberingViewsAndNearestLookup) {
    const ProcessResult timed = Probe({"textures"}, {"ORVANE_DRAW_COST=1"});
    ASSERT_EQ(timed.status, 0) << timed.out << timed.err;
    EXPECT_TRUE(Has(timed.out, "cost first_pass=1 view=1 transit=1 slowest=1 ")) << timed.out;
    EXPECT_TRUE(Has(timed.out, "nearest=1 level_widths=16,2")) << timed.out;
    EXPECT_EQ(MessengerLines(timed.err, timed.out), "");
    const ProcessResult run = Probe({"textures"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "cost first_pass=0 view=0 transit=0 slowest=0 0x0 "
                             "layout_before=Undefined\n"))
        << run.out;
    // Bindings 5, 6 to 8, 9, then 10; the next stage's per-level resource
    // over levels 2 to 5 takes four one-level views and one write of count
    // 4, and one whose last level lies below its base level one.
    EXPECT_TRUE(Has(run.out, "bound=1,1 running=10,15 writes=5 5:1:SampledImage "
                             "6:3:SampledImage 9:1:Sampler 10:4:SampledImage "
                             "14:1:SampledImage\nnumbering=1\n"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "views 2+1 3+1 4+1 5+1 draw_images=9")) << run.out;
    EXPECT_TRUE(Has(run.out, "nearest=1 level_widths=16,2")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

TEST_F(Binding, StencilThroughScratchReachesItsDepthImage) {
    for (const char* how : {"next", "submit"}) {
        const ProcessResult run = Probe({"stencil", how});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "scratch same=1 is_scratch=1 depth_is_scratch=0")) << run.out;
        EXPECT_EQ(Count(run.out + run.err, "StencilStorage: scratch"), 1u) << run.err;
        EXPECT_TRUE(Has(run.out, "pending=1\npending after=0\nstencil home=1")) << how << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << how;
    }
}

// Four images in each of 20 draws of a traced shader: tracing stops for
// good after 48 lines; a shader not in the list is never traced.
TEST_F(Binding, TraceLinesStopAt48) {
    const ProcessResult run = Probe({"trace"}, {"ORVANE_TRACE_SHADER=1a2b,0x3c4d"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Count(run.err, "TraceShader 0x3c4d: slot "), 48u) << run.err;
    EXPECT_EQ(Count(run.err, "TraceShader 0x5e6f"), 0u) << run.err;
    EXPECT_TRUE(Has(run.err, "TraceShader 0x3c4d: slot 3 type 0 T# ")) << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

TEST_F(Binding, RenderingBegin) {
    const ProcessResult run = Probe({"render"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Extents: 16 >> 3 gives 2; 4 >> 3 is raised to 1. The CMASK clear loads
    // as the colour buffer's clear value once; builds of one state are equal.
    EXPECT_TRUE(Has(run.out, "16x16 level 3: extent 2x2x1 colours=1 clear=1,0 value=1 same=1"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "4x4 level 3: extent 1x1x1 colours=1 clear=0,0 value=0 same=1"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "sampled+storage skipped=4\ndepth levels skipped=5\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "replaced depth skipped=0 draw_images=1 has_depth=1 view=1 width=32 "
                             "layout=DepthAttachmentOptimal"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "empty colours=0 layers=1")) << run.out;
    EXPECT_EQ(Count(run.err, "Attachment-less draw (usually guest intent, see notes): "
                             "mrt_mask=0x0 color_writes_disabled=true"),
              2u)
        << run.err;
    EXPECT_EQ(Count(run.err, SkipMessageText(4)), 1u) << run.err;
    EXPECT_EQ(Count(run.err, SkipMessageText(5)), 1u) << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The depth-target lookup links a stencil plane to its depth image: a read
// of the plane then binds the depth image, a write a scratch image.
TEST_F(Binding, StencilPlanesFollowTheirDepthLinks) {
    const ProcessResult run = Probe({"links"}, {"ORVANE_STENCIL_STORAGE=1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "unlinked bound=1 depth=0 scratch=0 mask=0\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "read bound=1 depth=1 scratch=0 mask=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "write bound=1 depth=0 scratch=1 mask=1\n")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The water-reflection scaling: with scale 2 the reflection's colour and
// depth render at twice their size, the blur that follows takes the scale
// and gives it back in another pass, and a pass of mixed scales has none.
// Without the switches nothing is scaled; with NO_BLUR the blur is skipped.
TEST_F(Binding, WaterReflectionScale) {
    struct Row {
        std::vector<std::string> env;
        std::vector<std::string> lines;
        u32 log_lines;
    };
    const Row rows[] = {
        {{"ORVANE_WATER_REFLECTION_SCALE=2"},
         {"reflection: extent 960x540 render_scale=2 suppress=0 colour_scale=2 depth_scale=2\n",
          "blur: extent 960x540 render_scale=2 suppress=0 colour_scale=2\n",
          "after: extent 480x270 render_scale=0 suppress=0 colour_scale=1\n",
          "mixed: extent 480x270 render_scale=0 suppress=0 colour_scale=2\n",
          "counters depth=1 colour=1 scaled_passes=2 mixed=1 scratch_switches=2 "
          "skipped_blurs=0\naddresses=3\n"},
         3},
        {{"ORVANE_WATER_REFLECTION_SCALE=2", "ORVANE_WATER_REFLECTION_NO_BLUR=1"},
         {"blur: extent 960x540 render_scale=2 suppress=1 colour_scale=2\n", "skipped_blurs=1\n"},
         3},
        {{"ORVANE_WATER_REFLECTION_SCALE=9"},
         {"reflection: extent 480x270 render_scale=0 suppress=0 colour_scale=1 depth_scale=1\n",
          "blur: extent 480x270 render_scale=0 suppress=0 colour_scale=1\n",
          "counters depth=0 colour=0 scaled_passes=0 mixed=0 scratch_switches=0 "
          "skipped_blurs=0\naddresses=0\n"},
         0},
    };
    for (const Row& row : rows) {
        const ProcessResult run = Probe({"water"}, row.env);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const std::string& line : row.lines) {
            EXPECT_TRUE(Has(run.out, line)) << row.env[0] << " " << line << run.out;
        }
        EXPECT_EQ(Count(run.err, "WaterScale: x2 "), row.log_lines) << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << row.env[0];
    }
    const ProcessResult run = Probe({"water"}, {"ORVANE_WATER_REFLECTION_SCALE=2"});
    EXPECT_TRUE(Has(run.err, "WaterScale: x2 depth ")) << run.err;
    EXPECT_TRUE(Has(run.err, "480x270 D32Sfloat | switches depth=1 colour=0 ")) << run.err;
    EXPECT_TRUE(Has(run.err, "WaterScale: x2 blur scratch ")) << run.err;
}

// Each binder keeps its own pass chain (the MtbP1 worker's binder beside the
// main one, on threads of their own): a blur after another binder's scaled
// pass is not scaled, one after its own binder's is.
TEST_F(Binding, WaterBlurFollowsItsOwnBindersPass) {
    const ProcessResult run = Probe({"water-binders"}, {"ORVANE_WATER_REFLECTION_SCALE=2"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "A reflection: render_scale=2 colour_scale=2\n"
                             "B blur: render_scale=0 colour_scale=1\n"
                             "A blur: render_scale=2 colour_scale=2\n"))
        << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The bind probe marks the binding that uploaded and times only bindings
// that are not plain reads; the draw-cost sums carry the buffer cache's walk
// and rest cycles of every obtain; the async-compute censuses count behind
// their switch ("1": the waits, "2": also the range-conflict shadow).
TEST_F(Binding, MeasuresOfTheBufferBinding) {
    const std::string probe = "probe uploaded=1,0,1,0 cycles=1\n";
    const std::string quiet = "idle cycles=0 uploaded=0\nreads cycles=0 uploaded=0,0\n";
    struct Row {
        std::vector<std::string> env;
        std::string cost;
        std::string census;
    };
    const Row rows[] = {
        {{},
         "cost read=0 written=0 special=0 walk=0,0 rest=0,0\n",
         "i2 waits=0 log=0 no_overlap=0 shadow candidates=0 open=0 range=0 k13=0 asked=0\n"},
        {{"ORVANE_DRAW_COST=1", "ORVANE_ASC_V2_CENSUS=1"},
         "cost read=2 written=1 special=1 walk=1,1 rest=1,1\n",
         "i2 waits=3 log=2 no_overlap=1 shadow candidates=0 open=0 range=0 k13=0 asked=0\n"},
        {{"ORVANE_ASC_V2_CENSUS=2"},
         "cost read=0 written=0 special=0 walk=0,0 rest=0,0\n",
         "i2 waits=3 log=2 no_overlap=1 shadow candidates=1 open=1 range=1 k13=1 asked=3\n"},
    };
    for (const Row& row : rows) {
        const std::string name = row.env.empty() ? "none" : row.env.back();
        const ProcessResult run = Probe({"measures"}, row.env);
        ASSERT_EQ(run.status, 0) << name << "\n" << run.out << run.err;
        EXPECT_TRUE(Has(run.out, probe + row.cost + row.census + quiet)) << name << "\n" << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << name;
    }
}

// A two-sample R32_UINT ID buffer read by a shader is derived from the last
// two-sample depth target (sample 0 at depth 0.25, sample 1 at 0.75): with
// parity 1 row 0 pairs each ID sample with the same depth sample and row 1
// crosses them, parity 0 the other way round; the mask keeps the depth's
// high bits. With no depth target, or one of another size, the ID buffer
// keeps its contents; without the switch the fill value is written instead.
// A device without two-sample images (lavapipe has 1 and 4) refuses the
// pass with one warning, and the binding goes on.
TEST_F(Binding, NeoIdBufferDerivedFromDepth) {
    const std::string kept = "row0=0000d00d,0000d00d row1=0000d00d,0000d00d by_row=1\n";
    const std::string straight = "row0=3e800000,3f400000 row1=3f400000,3e800000 by_row=1\n";
    struct Row {
        std::vector<std::string> env;
        std::string sample_locs;
        std::string none;
        std::string derived;
        std::string log;
    };
    const Row rows[] = {
        {{"ORVANE_NEO_IDBUF_DERIVE=1"},
         "0x3",
         kept,
         "runs=1 " + straight,
         " parity 1 (x0y0 0x3) mask 0xfffff000 run 1"},
        {{"ORVANE_NEO_IDBUF_DERIVE=1"},
         "0xc",
         kept,
         "runs=1 row0=3f400000,3e800000 row1=3e800000,3f400000 by_row=1\n",
         " parity 0 (x0y0 0xc) mask 0xfffff000 run 1"},
        {{"ORVANE_NEO_IDBUF_DERIVE=1", "ORVANE_NEO_IDBUF_PARITY=3",
          "ORVANE_NEO_IDBUF_MASK=0xFF000000"},
         "0xc",
         kept,
         "runs=1 row0=3e000000,3f000000 row1=3f000000,3e000000 by_row=1\n",
         " parity 1 (x0y0 0xc) mask 0xff000000 run 1"},
        {{"ORVANE_NEO_IDBUF_FILL=7"},
         "0x3",
         "row0=00000007,00000007 row1=00000007,00000007 by_row=1\n",
         "runs=0 row0=00000007,00000007 row1=00000007,00000007 by_row=1\n",
         ""},
    };
    const std::string refused = "NeoIdDerive: the device has no two-sample depth sampling or "
                                "storage images; ID buffers are not derived";
    for (const Row& row : rows) {
        const std::string name = row.env.back() + " " + row.sample_locs;
        const ProcessResult run = Probe({"neoid", row.sample_locs}, row.env);
        ASSERT_EQ(run.status, 0) << name << "\n" << run.out << run.err;
        const bool derives = !row.log.empty();
        const bool supported = Has(run.out, "supported=1\n");
        EXPECT_TRUE(Has(run.out, std::string{"small stamped="} + (derives ? "1" : "0")))
            << name << "\n"
            << run.out;
        // Called alone over a depth image of another size: nothing recorded,
        // the depth image's use stamped.
        EXPECT_TRUE(Has(run.out, "mismatch borrows=0 recorded=0 stamped=1\n")) << name << "\n"
                                                                               << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << name;
        if (!supported) {
            EXPECT_TRUE(Has(run.out, "supported=0\nnone bound=1 runs=0\nderived bound=1 "
                                     "runs=0\nmismatch borrows=0 recorded=0 stamped=1\nother size "
                                     "bound=1 runs=0\n"))
                << name << "\n"
                << run.out;
            EXPECT_EQ(Count(run.err, refused), derives ? 1u : 0u) << name << run.err;
            EXPECT_EQ(Count(run.err, "NeoIdDerive: pipeline created"), 0u) << name;
            continue;
        }
        EXPECT_TRUE(Has(run.out, "none bound=1 runs=0 " + row.none)) << name << "\n" << run.out;
        EXPECT_TRUE(Has(run.out, "derived bound=1 " + row.derived)) << name << "\n" << run.out;
        EXPECT_TRUE(Has(run.out, "other size bound=1 " + row.derived)) << name << "\n" << run.out;
        EXPECT_EQ(Count(run.err, "NeoIdDerive: pipeline created"), derives ? 1u : 0u) << name;
        EXPECT_EQ(Count(run.err, "NeoIdDerive: depth "), derives ? 1u : 0u) << name << run.err;
        if (derives) {
            EXPECT_TRUE(Has(run.err, " 16x16 2s -> id 0x")) << name << "\n" << run.err;
            EXPECT_TRUE(Has(run.err, row.log)) << name << "\n" << run.err;
        }
    }
}

// The derivation's compute pass against a reference worked out from the
// pairing rule, over 33x9 pixels (five groups across, the last with one
// column in the image) whose every depth sample holds its own value: the
// parity from the sample locations (0x3: sample 0 right of the centre) or
// from the switch, which wins and whose low bit alone counts; the default
// mask folds two depths that differ only in their low 12 bits (a stripe of
// 11 columns, 99 pixels) into one ID, a full mask keeps them apart. The
// switches are read once per process, so each row is a process of its own.
// lavapipe has no two-sample images: there the pass runs at four samples and
// samples 2 and 3 must keep their cleared value.
TEST_F(Binding, NeoIdPassMatchesReference) {
    struct Row {
        std::vector<std::string> env;
        std::string sample_locs;
        std::string settings;
        std::string result;
    };
    const std::string straight = "row0=straight row1=crossed mismatches=0 ";
    const std::string crossed = "row0=crossed row1=straight mismatches=0 ";
    const Row rows[] = {
        {{}, "0x3", "parity=1 mask=fffff000", straight + "equal_pairs=99"},
        {{}, "0xc", "parity=0 mask=fffff000", crossed + "equal_pairs=99"},
        {{"ORVANE_NEO_IDBUF_PARITY=0"},
         "0x3",
         "parity=0 mask=fffff000",
         crossed + "equal_pairs=99"},
        {{"ORVANE_NEO_IDBUF_PARITY=3"},
         "0xc",
         "parity=1 mask=fffff000",
         straight + "equal_pairs=99"},
        {{"ORVANE_NEO_IDBUF_MASK=0xFFFFFFFF"},
         "0x3",
         "parity=1 mask=ffffffff",
         straight + "equal_pairs=0"},
    };
    for (const Row& row : rows) {
        const std::string name =
            (row.env.empty() ? "no switch" : row.env[0]) + " " + row.sample_locs;
        const ProcessResult run = Probe({"neoid-pass", row.sample_locs}, row.env);
        ASSERT_EQ(run.status, 0) << name << "\n" << run.out << run.err;
        if (Has(run.out, "skip: ")) {
            GTEST_SKIP() << run.out;
        }
        EXPECT_TRUE(Has(run.out, "samples=2 " + row.settings + "\n") ||
                    Has(run.out, "samples=4 " + row.settings + "\n"))
            << name << "\n"
            << run.out;
        EXPECT_TRUE(Has(run.out, row.result + "\n")) << name << "\n" << run.out;
        EXPECT_TRUE(Has(run.out, "views=2 kept=1 renewed=1 views=3\n")) << name << "\n" << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "") << name;
    }
}

TEST_F(Binding, MovieQuadClearsToBlack) {
    const ProcessResult run = Probe({"movie"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "matching: clear=1 value=0,0,0,1\n")) << run.out;
    for (const char* row :
         {"another corner", "no reshaped quad", "60 bytes", "another pixel shader"}) {
        EXPECT_TRUE(Has(run.out, std::string{row} + ": clear=0 value=0,0,0,0\n")) << run.out;
    }
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

} // namespace

// Descriptors a game could write with fields at their extremes: each binds
// (as the null image where the rules have no image for it) without ending
// the process and without a validation message.
TEST_F(Binding, HostileDescriptorsBindWithoutStopping) {
    struct Row {
        const char* which;
        const char* expected;
    };
    const Row rows[] = {
        {"plain", "bound=1 null=0"},
        // The image rules refuse these: a null binding.
        {"tile-27", "bound=1 null=1"},
        {"depth-of-rgba", "bound=1 null=1"},
        {"depth-of-r16f", "bound=1 null=1"},
        // Reserved component selects and mip filter.
        {"swizzle-2", "bound=1 null=0"},
        {"swizzle-3", "bound=1 null=0"},
        {"mip-filter-3", "bound=1 null=0"},
        {"min-lod-above-max", "bound=1 null=0"},
        // A multisampled array read as an array: a 2D-array view.
        {"msaa-array", "bound=1 null=0"},
        {"base-above-last", "bound=1 null=0"},
        {"top-of-space", "bound=1 null=0"},
    };
    for (const Row& row : rows) {
        ExpectHostile(row.which, row.expected);
    }
}

// An image of more layers or depth slices than the device offers has no
// Vulkan image: it binds as the null image, with one warning.
TEST_F(Binding, DescriptorsBeyondTheDeviceLimitsBindWithoutStopping) {
    ExpectHostile("layers-8192", "bound=1 null=1");
    ExpectHostile("depth-8192", "bound=1 null=1");
}

} // namespace vk_binding_test
