// The rasterizer's caches driven from several threads at once on lavapipe
// under Xvfb with the validation layer on, through the cache stress probe:
// the command-processor thread looks up, uploads, refreshes and has the GPU
// write buffers and images while guest threads store into and load from
// their pages (real faults through the page manager's handler), another
// thread looks images up by range, and a mapper unmaps and maps other cached
// memory. No guest store may be lost, no load may see bytes nobody wrote,
// the texture cache's page table stays consistent, and no validation message
// appears. scripts/tsan.sh runs these under ThreadSanitizer
// (TOVI_STRESS_ITERATIONS bounds the guest threads' accesses).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_fixture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace {

using testing_support::ProcessResult;
using vk_probe::Has;
using vk_probe::MessengerLines;

class CacheStress : public vk_probe::ProbeTest {};

struct Case {
    const char* mode;
    std::vector<std::string> env;
    const char* line;
};

void RunCase(const Case& c) {
    SCOPED_TRACE(c.mode);
    const ProcessResult run = vk_probe::RunProbe(
        {.program = TOVI_CACHE_STRESS_PROBE, .user_folder = "vk_cache_stress_user"}, {c.mode},
        c.env);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, c.line)) << run.out;
    EXPECT_TRUE(Has(run.out, "end\n")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

TEST_F(CacheStress, ImagesKeepEveryGuestByte) {
    RunCase({"images", {}, "images lost=0 bad=0 accesses=all writes=some reads=none check ''\n"});
}

TEST_F(CacheStress, ModesKeepEveryGuestByte) {
    const Case cases[] = {
        // Write faults only: GPU-written pages are downloaded on a write.
        {"buffers", {}, "buffers lost=0 bad=0 accesses=all writes=some reads=none\n"},
        // Read protection of GPU-written pages: loads fault too.
        {"buffers",
         {"TOVI_READBACKS=2"},
         "buffers lost=0 bad=0 accesses=all writes=some reads=some\n"},
        {"map",
         {"TOVI_READBACKS=2"},
         "map lost=0 bad=0 accesses=all writes=some reads=some check '' cycles=some\n"},
    };
    for (const Case& c : cases) {
        RunCase(c);
    }
}

} // namespace
