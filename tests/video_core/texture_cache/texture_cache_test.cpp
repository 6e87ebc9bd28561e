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
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace {

using testing_support::ProcessResult;
using testing_support::RunProgram;
using vk_probe::Has;
using vk_probe::MessengerLines;

class CacheProbe : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(TOVI_XVFB_RUN).empty()) {
            GTEST_SKIP() << "xvfb-run is not installed (scripts/setup.sh installs xvfb)";
        }
        std::string why;
        if (!testing_support::VulkanAvailable(&why)) {
            GTEST_SKIP() << why;
        }
    }

    ProcessResult Probe(std::vector<std::string> args, std::vector<std::string> env = {}) {
        env.push_back("TOVI_GPU_LOG=info");
        env.push_back("SDL_VIDEO_DRIVER=x11");
        env.push_back("TOVI_CONFIG=/nonexistent/tovi.ini");
        env.push_back("TOVI_VK_VALIDATION_SYNC=1");
        env.push_back("TOVI_GPU_USER_DIR=" + testing_support::ScratchPath("vk_user"));
        std::vector<std::string> command = {TOVI_XVFB_RUN, "-a", "-s", "-screen 0 640x480x24",
                                            TOVI_TEXTURE_CACHE_PROBE};
        command.insert(command.end(), args.begin(), args.end());
        return RunProgram(command, env);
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

} // namespace
