// Pipelines on lavapipe under Xvfb with the validation layer, through the
// pipeline probe: compute pipelines built at once and on the compile pool,
// bound through push descriptors and through descriptor sets, dispatched
// and read back; graphics pipelines for a matrix of keys. Any message of the validation layer fails
// a test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace {

using testing_support::ProcessResult;
using testing_support::RunProgram;
using vk_probe::Has;
using vk_probe::MessengerLines;

class VulkanPipelines : public ::testing::Test {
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
        env.push_back("TOVI_GPU_USER_DIR=" + testing_support::ScratchPath("vk_pipeline_user"));
        std::vector<std::string> command = {TOVI_XVFB_RUN, "-a", "-s", "-screen 0 640x480x24",
                                            TOVI_PIPELINE_PROBE};
        command.insert(command.end(), args.begin(), args.end());
        return RunProgram(command, env);
    }
};

TEST_F(VulkanPipelines, ComputeDispatchesMatchTheCpu) {
    struct Case {
        const char* buffers;
        std::vector<std::string> env;
        const char* expect;
    };
    // lavapipe allows 32 push descriptors (and 32 storage buffers per
    // stage): 31 bindings are pushed, 32 go into a descriptor set.
    const Case cases[] = {
        {"2", {}, "buffers=2 push_descriptors=1 deferred=0"},
        {"31", {}, "buffers=31 push_descriptors=1 deferred=0"},
        {"32", {}, "buffers=32 push_descriptors=0 deferred=0"},
        {"2", {"ORVANE_ASYNC_COMPUTE_PIPELINES=1"}, "buffers=2 push_descriptors=1 deferred=1"},
        {"32",
         {"ORVANE_ASYNC_COMPUTE_PIPELINES=1", "ORVANE_ASYNC_COMPUTE_THREADS=2"},
         "buffers=32 push_descriptors=0 deferred=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        const ProcessResult run = Probe({"compute", c.buffers}, c.env);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, std::string("compute ") + c.expect +
                                     " named=cs_0x0000000000c0ffee wrong=0"))
            << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
        if (c.env.size() == 2) {
            EXPECT_TRUE(Has(run.err, "AsyncCompute: 2 compile threads")) << run.err;
        }
    }
}

TEST_F(VulkanPipelines, AKeyMatrixBuildsGraphicsPipelines) {
    const ProcessResult run = Probe({"graphics"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "graphics pipelines=16 built=16 named=fs_0x0000000000000022,"
                             "vs_0x0000000000000011"))
        << run.out;
    // Rectangle and quad lists get the auxiliary tessellation shaders.
    for (const char* line :
         {"graphics rects: built tess=1", "graphics quads: built tess=1",
          "graphics triangles: built tess=0", "graphics 4 samples: built tess=0 samples=4"}) {
        EXPECT_TRUE(Has(run.out, line)) << line << "\n" << run.out;
    }
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

} // namespace
