// The texture cache on lavapipe under Xvfb with the validation layer and
// synchronisation validation, through the texture-cache probe, over guest
// memory held by the test runtime (a shared memory file mapped as the
// guest's view and as the backing). Any validation message fails a test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/types.h"
#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_fixture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace texture_cache_test {
namespace {

using testing_support::ProcessResult;
using vk_probe::Count;
using vk_probe::Has;
using vk_probe::MessengerLines;

class CacheProbe : public vk_probe::ProbeTest {
protected:
    ProcessResult Probe(std::vector<std::string> args, std::vector<std::string> env = {}) {
        return vk_probe::RunProbe({.program = TOVI_TEXTURE_CACHE_PROBE}, std::move(args), env);
    }

    void ExpectLines(const ProcessResult& run, const std::vector<std::string>& lines) {
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
        for (const std::string& line : lines) {
            EXPECT_TRUE(Has(run.out + run.err, line)) << line << "\n" << run.out << run.err;
        }
    }
};

const std::vector<std::string> kLookupLines = {
    "repeat same=1 registered=1 pages=1",
    "point other-type same=1",
    // The compatible image of another format stays registered.
    "exact new=1 old-registered=1",
    "fewer-layers rebuilt=1 old-registered=0",
    "across pages=1,1 ending pages=1,0",
    "check ''",
    "edge 0xfffffff000 same=1 check ''",
    "edge 0x200000000000 same=1 check ''",
    "random ops=100000 check '' end ''",
    "after-churn same=1",
};

// The census of parallel-translatable draws: registration (4), refresh (6)
// and GPU writes (9) note their event and range, an unregistration (5) its
// event only; another thread notes nothing but the invalidation count. With
// ORVANE_DRAW_COST a slow refresh logs a cost line, five per address.
TEST_F(CacheProbe, CensusEventsAndRefreshCost) {
    const ProcessResult run = Probe({"census"}, {"ORVANE_MTB_CENSUS=1", "ORVANE_DRAW_COST=1"});
    ExpectLines(run, {
                         "register event=4 ranges=1 range=1 hits=0",
                         "refresh event=6 ranges=1 range=1 hits=0",
                         "gpu-write event=9 ranges=1 range=1 hits=1",
                         "other-thread event=0 ranges=0 range=0 hits=2",
                         "unmap event=5 ranges=0 range=0 hits=9",
                         "RefreshCost: 0x",
                     });
    EXPECT_EQ(Count(run.err, "RefreshCost: "), 5u) << run.err;
    const ProcessResult off = Probe({"census"});
    ExpectLines(off, {"register event=0 ranges=0", "unmap event=0 ranges=0 range=0 hits=0"});
    EXPECT_EQ(Count(off.err, "RefreshCost: "), 0u) << off.err;
}

// Image dumps: headerless files of level 0 in the log folder that hold the
// image's rows, the large one copied in pieces; no file for a compressed
// image or an address without an image, one per image named twice.
TEST_F(CacheProbe, ImageDumps) {
    const std::string dir = testing_support::ScratchPath("image_dumps");
    std::filesystem::remove_all(dir);
    const ProcessResult run = Probe({"dump"}, {"TOVI_GPU_USER_DIR=" + dir});
    ExpectLines(run, {"dump 64x64 size=16384 equal=1", "dump 512x512 size=1048576 equal=1",
                      "bc-file=0", "ImageDump: wrote " + dir + "/log/imgdump_1_"});
    EXPECT_EQ(Count(run.err, "ImageDump: wrote "), 2u) << run.err;
    std::filesystem::remove_all(dir);
}

// Lookup table, the page-table invariant after 100,000 random registrations
// and removals, and a repeated lookup returning the same id.
TEST_F(CacheProbe, LookupAndRegistration) {
    const ProcessResult run = Probe({"lookup"});
    ExpectLines(run, kLookupLines);
    EXPECT_TRUE(Has(run.err + run.out, "Image overlap resolve failed")) << run.err;
}

// The same stream through the lookup memo with verification: the memo
// answers, and no answer differs from the walk.
TEST_F(CacheProbe, LookupMemoVerifiesSilently) {
    const ProcessResult run =
        Probe({"lookup"}, {"ORVANE_PREPARED_IMAGES=1", "ORVANE_PREPARED_IMAGES_VERIFY=1"});
    ExpectLines(run, kLookupLines);
    EXPECT_TRUE(Has(run.out, "memo calls=")) << run.out;
    EXPECT_FALSE(Has(run.out + run.err, "PreparedImages mismatch")) << run.err;
    EXPECT_FALSE(Has(run.out, "verified=0\n")) << run.out;
}

// Guest bytes, linear and tiled, uploaded and read back equal; a CPU write
// faults, the image turns CPU-dirty and the next refresh uploads the new
// bytes; a grazing write is caught by the hash; unmapping deletes.
TEST_F(CacheProbe, RefreshAndInvalidation) {
    for (const bool outside : {false, true}) {
        std::vector<std::string> env;
        if (outside) {
            env = {"ORVANE_TEX_UNTRACK_OUTSIDE=1", "ORVANE_TEX_INVALIDATE_PRECHECK=1"};
        }
        const ProcessResult run = Probe({"refresh"}, env);
        ExpectLines(run, {
                             "refresh tile=8 equal=1 dirty=0 tracked=1",
                             "refresh tile=14 equal=1 dirty=0 tracked=1",
                             "write invalidations=1 flags=0x2 tracked=0",
                             "after-write uploaded=1 equal=1",
                             "grazed pass=0 flags=0x1 uploaded=1 dirty-after=0",
                             "grazed pass=1 flags=0x1 uploaded=0 dirty-after=0",
                             "unmapped-source dirty=0",
                             "unmap registered=0 page-ids=0",
                             "released pending=0 check ''",
                         });
    }
}

// A tiled image whose source buffer the GPU has just copied its bytes into
// is detiled by a compute pass: the pass waits for the copy, and the next
// copy into the buffer waits for the pass, as the synchronisation checks of
// the validation layer see it (none of their hazards reported); the linear
// image beside it is copied straight from the source. Every texel holds
// the guest's word.
TEST_F(CacheProbe, RefreshReadsASourceTheGpuCopiedOnlyAfterTheCopy) {
    const ProcessResult run = Probe({"refresh-copied"});
    if (!Has(run.err + run.out, "VK_LAYER_KHRONOS_validation")) {
        GTEST_SKIP() << "the Khronos validation layer is not installed: no synchronisation checks";
    }
    EXPECT_EQ(Count(run.err + run.out, "SYNC-HAZARD"), 0u) << run.err;
    ExpectLines(run, {"refresh-copied tile=8 equal=1", "refresh-copied tile=14 equal=1"});
}

// Collection runs on every 4th tick (104, not 101 to 103), oldest first in
// use order (images 0 to 4 were used again later), 10 per pass; under
// pressure a GPU-written linear image is written back and collected, a
// GPU-written tiled one is never collected.
TEST_F(CacheProbe, CollectionByTickAndAge) {
    const ProcessResult run = Probe({"collect"});
    ExpectLines(run, {
                         "tick=101 collected=\n",
                         "tick=102 collected=\n",
                         "tick=103 collected=\n",
                         "tick=104 collected=5,6,7,8,9,10,11,12,13,14,\n",
                         "pressured kept=21, written-back=1",
                     });
}

// The buffer-over-image diagnostic: the same binding logged once, another
// kind of overlap once more, the totals at 1, 2, 4 and 8 bindings.
TEST_F(CacheProbe, BufferWriteOverImageDiagnostic) {
    const ProcessResult run = Probe({"collect"});
    const std::string log = run.out + run.err;
    ExpectLines(run, {"BufferWriteOverImage: MISSED buf=", "formatted=false",
                      "offset=0x100 16x16x1", "BufferWriteOverImage: handled buf=",
                      "totals: written_binds=8 handled=0 "
                      "missed=8"});
    std::size_t lines = 0;
    for (std::size_t pos = 0; (pos = log.find("BufferWriteOverImage: ", pos)) != std::string::npos;
         ++pos) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << log;
    std::size_t totals = 0;
    for (std::size_t pos = 0;
         (pos = log.find("BufferWriteOverImage totals", pos)) != std::string::npos; ++pos) {
        ++totals;
    }
    EXPECT_EQ(totals, 4u) << log;
}

// GPU-written linear images back into guest memory: queued twice and
// written once, larger than the download ring, and without waiting.
TEST_F(CacheProbe, WriteBackRoundTrip) {
    const ProcessResult run = Probe({"writeback"}, {"TOVI_READBACK_LINEAR=1"});
    ExpectLines(run, {
                         "writeback 64x64 wait=1 equal=1",
                         "writeback 1024x512 wait=1 equal=1",
                         "writeback 256x128 wait=0 equal=1",
                         "processed 1024",
                     });
    EXPECT_FALSE(Has(run.err, "ImageDownloadProbe")) << run.err;
}

// With the probe on, the 1024th processing logs one line of statistics.
TEST_F(CacheProbe, WriteBackProbeLine) {
    const ProcessResult run =
        Probe({"writeback"}, {"TOVI_READBACK_LINEAR=1", "ORVANE_IMAGE_DOWNLOAD_PROBE=1"});
    ExpectLines(run, {"ImageDownloadProbe: calls=1024 copies=2 padded_bytes=2113536 multi=0 fits=0 "
                      "max_copies=1 max_bytes=2097152 first_uid=",
                      "size=16x16x1 pitch=16 layers=1 bits=32 tiled=0 block=0 "
                      "format=R8G8B8A8Unorm"});
}

// Sampler reuse, custom border colours keyed by their colour, hostile
// descriptor fields, and a collection that evicts 10.
TEST_F(CacheProbe, SamplerCache) {
    const ProcessResult run = Probe({"samplers"});
    ExpectLines(run, {
                         "reuse same=1 count=1",
                         "border other-table-differs=1 same-table-same=1",
                         "border outside=1",
                         "aniso-7=1",
                         "collect evicted=10 generation+10 touched-kept=1 memo-touch=0",
                     });
}

// A game making more distinct samplers than the device allows between two
// collections: past the limit the default sampler is served, with one
// warning, never a stop or a validation message.
TEST_F(CacheProbe, SamplersBeyondTheLimitTakeTheDefault) {
    const ProcessResult run = Probe({"sampler-limit"});
    ExpectLines(run, {"sampler-limit distinct=9 shared-from=8 count=8 first-kept=1",
                      "sampler-limit evicted-pending=1 after-wait-own=1"});
    EXPECT_EQ(vk_probe::Count(run.err, "Sampler limit of 8 reached"), 1u) << run.err;
}

// Past the device's bound of distinct sampler states new states take the
// default sampler, with one warning; a state already made keeps being
// served its own sampler.
TEST_F(CacheProbe, SamplerStatesPastTheBoundTakeTheDefault) {
    const ProcessResult run = Probe({"sampler-states"});
    ExpectLines(run,
                {"sampler-states own-distinct=1 past-bound-shared=1 known-state-own=1 made=4"});
    EXPECT_EQ(vk_probe::Count(run.err, "distinct states reached on this driver"), 1u) << run.err;
}

// A texture the device cannot allocate, sampled at every draw: the
// allocation (and its error lines) is tried once, then again only after
// 600 refusals or after image memory came back and the free budget holds
// it. The small images a game frees every frame do not make a 256 MiB
// shape retried under a 128 MiB limit; a 40 MiB shape refused beside a
// 16 MiB image is made once that image went. A private image and another
// backing of an image (a scale) take the same memo.
TEST_F(CacheProbe, AnUnallocatableShapeIsNotRetriedAtEveryRequest) {
    const ProcessResult run = Probe({"refused"}, {"TOVI_VMA_HEAP_LIMIT_MB=128"});
    ExpectLines(run, {"refused none=1 tries=1 repeats=4",
                      "refused after-retry-count none=1 tries=2 repeats=599",
                      "refused after-release small=1 none=1 tries=2",
                      "refused fits-again room=1 first_none=1 tries=3 repeat_none=1 made=1 tries=3",
                      "refused private none=3 tries=4 repeats=2",
                      "refused scaled kept=1 tries=5 repeats=2"});
}

// ORVANE_TEX_LOD_BIAS adds to every sampler's bias within the device's
// range (16 on lavapipe); a value that is no finite number adds nothing.
TEST_F(CacheProbe, SamplerLodBiasSwitch) {
    struct Row {
        const char* value;
        const char* bias;
    };
    const Row rows[] = {
        {"-0.5", "bias=0\n"},  {"2", "bias=2.5\n"},   {"1e9", "bias=16\n"},
        {"nan", "bias=0.5\n"}, {"inf", "bias=0.5\n"}, {"junk", "bias=0.5\n"},
    };
    for (const Row& row : rows) {
        const ProcessResult run =
            Probe({"samplers"}, {std::string{"ORVANE_TEX_LOD_BIAS="} + row.value});
        EXPECT_EQ(run.status, 0) << row.value << run.err;
        EXPECT_TRUE(Has(run.out, row.bias)) << row.value << "\n" << run.out;
    }
}

// Replacement pictures pasted at their places, flipped and with "noflip";
// red stays red in a B8G8R8A8 image (its bytes read blue, green, red).
TEST_F(CacheProbe, TextureReplacement) {
    const std::string dir = testing_support::ScratchPath("tex_replace");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const ProcessResult run =
        Probe({"replace", dir}, {"ORVANE_TEX_REPLACE=1", "ORVANE_TEX_REPLACE_DIR=" + dir});
    ExpectLines(run, {
                         "TexReplace: 2 pictures for 1 textures from " + dir,
                         // The first row of the flipped picture lands at the bottom.
                         "replace bgra=0 red=255,0,0 row-of-first=3 green=0,255,0 untouched=1",
                         "replace bgra=1 red=0,0,255 row-of-first=3 green=0,255,0 untouched=1",
                     });
}

// Views: a storage binding marks the image GPU-written, a sampled one does
// not; CMASK, FMASK and HTILE entries are made once and keep their clear
// masks; a stencil plane gets one registered image without a backing whose
// owner follows the depth target; the image at an address is found unless
// the choice is ambiguous; a metadata write done as a clear sets the mask
// whole and is counted, and an image the GPU wrote whole is clean,
// GPU-written and tracked again.
TEST_F(CacheProbe, TextureAndTargetViews) {
    const ProcessResult run = Probe({"views"});
    ExpectLines(run, {
                         "sampled gpu=0 usage=0",
                         "storage gpu=1 usage=0",
                         "cmask gen+2 mask=0xffffffff again-gen+0 mask=0x5 fmask-type=1 usage=4",
                         "htile type=2 mask=0x3 plane images=1 backing=0 registered=1 owner=1",
                         "plane again images=1 epoch+0 switched-owner=1 epoch-bumped=1",
                         "range only=1 gpu-valid=1 target=1 dirty=0 two=1 exact=1 ambiguous=1",
                         "skip cleared=1 missing=0 mask=0xffffffff gen+1 skipped+1",
                         "gpu-written state=7->8 tracked=1 gpu-valid=1",
                         "MetaNew: htile",
                         "Failed to find exact image match for copy addr=",
                     });
}

// Copies level by level, directly and through a buffer (each level at its
// own offset; a buffer too small is refused); CopyMip into one level; the
// sample-count change carries content through the blit helper and back,
// with two backings; resolve and clear; scaled backings.
TEST_F(CacheProbe, CopiesBlitsAndBackings) {
    const ProcessResult run = Probe({"copies"});
    ExpectLines(run, {
                         "copy buffer=0 levels-equal=111",
                         "buffer offsets 0,16384,20480 size=21504",
                         "Image copy through a buffer refused: 21504 bytes needed from offset "
                         "0x10",
                         "copy buffer=1 levels-equal=111",
                         "copymip level1=1 level0-kept=1",
                         "samples backings=2 first-current=1 target-state=1 resolve-equal=1 "
                         "clear-equal=1 pipelines=0,1 gpu=1",
                         // 4 -> 1 reads a multisampled source: a second pipeline.
                         "same-count backings=2 copy-pipelines=2",
                         // 8 samples on lavapipe (1 and 4 for RGBA8): a 4-sample
                         // image counted as 8, reused when asked again.
                         "eight one-and-four=1 count=8 vk=4 backings=3 again=3",
                         "scale same-epoch+0 extent=96x32 undefined=1 back-first=1 backings=2 "
                         "ms-scale=2 ms-back-samples=4 total=4",
                     });
}

// Overlap resolution: a level of a cached chain, a small image merged into
// a new image as its level 1 (or, bound as a target, freed without a copy
// and the merged image marked), a depth request rebuilt over a colour
// image with its bytes, and an image of another block size freed only when
// safe to delete, its GPU-written bytes reaching guest memory first.
TEST_F(CacheProbe, OverlapResolution) {
    const ProcessResult run = Probe({"overlap"});
    ExpectLines(run, {
                         "level2 same=1 base-level=2",
                         "merge bound=0 new=1 small-registered=0 first-registered=0 "
                         "level1-copied=1 small-flags=0 merged-flags=0",
                         "merge bound=1 new=1 small-registered=0 first-registered=0 "
                         "level1-copied=0 small-flags=6 merged-flags=2",
                         "depth-over-color rebuilt=1 color-registered=0 depth=1 equal=1",
                         "block-size old=0 freed=0 new=1 written-back=0 guest-green=0",
                         "block-size old=1 freed=1 new=1 written-back=1 guest-green=1",
                         "check ''",
                     });
}

// A tiled colour target described as stopping at its last row and the
// display buffer at its address, whose description pads the slice to whole
// macro tiles, are the same texels: the flip shows what the GPU drew into
// the target (the larger image takes the target's contents and its
// GPU-written mark), and the target's next lookup finds the flipped image.
TEST_F(CacheProbe, PaddedDisplayBufferShowsTheDrawnTarget) {
    const ProcessResult run = Probe({"padded-display"});
    ExpectLines(run, {
                         "padded-display target-size=3686400 display-size=3932160 "
                         "target-registered=0 drawn=1 gpu-modified=1 target-again=1",
                         "check ''",
                     });
}

// A scaled backing is only for single-level 2D images.
TEST_F(CacheProbe, ScaledBackingOfAChainStops) {
    const ProcessResult run = Probe({"scale-3d"});
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(Has(run.out + run.err, "Scaled backings are single-level 2D images")) << run.err;
}

// Texel buffers over images: with a stand-in for the texture cache, a
// 10-level image over a buffer holding 6 levels gives levels 0 to 5, depth
// without stencil; on the device a texel buffer over a rendered image
// reads the rendered bytes, and none before the GPU wrote the image. The
// command processor's transfers find a GPU-written image from a range
// meeting it anywhere (never a clean one); their write makes it dirty: it
// is found no more and its write-back leaves guest memory alone.
TEST_F(CacheProbe, TexelBufferFromImage) {
    const ProcessResult run = Probe({"texel"});
    ExpectLines(run, {
                         "texel stand-in copied=1 levels=6 depth-only=1 extents=1 offset-ok=1 "
                         "total=1",
                         "texel stand-in none=1",
                         "texel device before-gpu-write=0 copied=1 blue=1",
                         "transfer found=1 whole=1 clean=0 dirty=1 found-after=0 guest-kept=1",
                     });
}

// A colour image read as a 4-sample depth image: sample s of each pixel
// holds channel s of the texel; 8 samples are refused with a message.
TEST_F(CacheProbe, ColorReadAsMultisampledDepth) {
    const ProcessResult run = Probe({"ms-depth"});
    ExpectLines(run, {
                         "ms-depth samples=4 rebuilt=1 rgba-per-sample=1 pipelines=1",
                         "ms-depth samples=8 rebuilt=1",
                         "Depth overlap copy of 8 samples refused",
                     });
}

// A GPU-written tiled image whose element size has no tiling pass, freed by
// an overlap: its guest bytes stay as they were.
TEST_F(CacheProbe, UntileableWrittenImageLeavesGuestBytes) {
    const ProcessResult run = Probe({"odd-writeback"});
    ExpectLines(run, {"odd-writeback bits=96 freed=1 guest-kept=1"});
}

// A block-compressed image narrower than one block (2x2 texels) that is a
// level of a requested chain is merged into it without stopping the process.
TEST_F(CacheProbe, TinyBlockCompressedLevelMerges) {
    const ProcessResult run = Probe({"bc-merge"});
    ExpectLines(run, {"bc-merge level3-offset=1536 small-size=512 new=1 small-registered=0"});
}

// A depth array sampled over a colour image of fewer layers and several
// levels is rebuilt with the layers both hold, without stopping the process.
TEST_F(CacheProbe, DepthArrayOverSingleLayerColourImage) {
    const ProcessResult run = Probe({"depth-layers"});
    ExpectLines(run, {"depth-layers new=1 depth=1 levels=2 layers=4"});
}

// A linear colour target whose size hint is wider than its pitch is
// written back row by row within the pitch, as the guest lays it out.
TEST_F(CacheProbe, WideHintTargetWritesBackWithinItsPitch) {
    const ProcessResult run = Probe({"wide-hint"}, {"TOVI_READBACK_LINEAR=1"});
    ExpectLines(run, {"wide-hint width=128 pitch=64 written-back=1"});
}

// A colour target's use holds until a change it would act on: each row's
// change ends it, the row without a change keeps it (and the view).
TEST_F(CacheProbe, ATargetUseHoldsUntilAChangeItWouldActOn) {
    ExpectLines(Probe({"target-use"}), {
                                           "target-use none holds=1 view-same=1",
                                           "target-use cpu-write holds=0 view-same=1",
                                           "target-use image holds=0 view-same=1",
                                           "target-use metadata holds=0 view-same=1",
                                           "target-use age holds=0 view-same=1",
                                           "target-use other-image holds=0",
                                       });
    // With linear targets written back, no use stands for the next.
    ExpectLines(Probe({"target-use"}, {"TOVI_READBACK_LINEAR=1"}),
                {"target-use none holds=0 view-same=1"});
}

// Shader-written images whose texel rows reach past their guest bytes are
// written back within them (a block-compressed one not at all), never
// stopping the process.
TEST_F(CacheProbe, WriteBackStaysWithinTheGuestBytes) {
    const ProcessResult run = Probe({"writeback-bounds"}, {"TOVI_READBACK_LINEAR=1"});
    ExpectLines(run, {"writeback-bounds bc-kept=1 tall-height=64 held=256 past-kept=1"});
}

// A linear block-compressed array: the guest stores each layer as its block
// rows at the row pitch, so every layer reads back as its own blocks (the
// refresh copies with the guest's block rows as the layer height, not the
// stored level height of at least 32 texels).
TEST_F(CacheProbe, BlockCompressedLinearArrayLayers) {
    const ProcessResult run = Probe({"bc-array"});
    ExpectLines(run, {"bc-array size=1536 layer0=1 layer1=1 layer2=1"});
}

} // namespace
} // namespace texture_cache_test
