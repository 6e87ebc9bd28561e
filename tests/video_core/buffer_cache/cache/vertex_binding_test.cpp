// The draws' vertex binding from front-derived records, on lavapipe under
// Xvfb through the upload probe: mode 1 binds what the ordinary binding
// binds and records the vertex input state only when the descriptor id or
// the command buffer changed; mode 2 binds as without and reports each
// kind of difference between the record and the back's own derivation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sanitizer.h"
#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_fixture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace vertex_binding_test {
namespace {

using testing_support::ProcessResult;
using vk_probe::MessengerLines;

class VertexBinding : public vk_probe::ProbeTest {
protected:
    void SetUp() override {
        if (testing_support::kGuestRangesInShadow) {
            GTEST_SKIP() << testing_support::kGuestRangesInShadowReason;
        }
        ProbeTest::SetUp();
    }
};

TEST_F(VertexBinding, FrontDerivedRecordsBindAsTheFetchAndReportTheirDifferences) {
    const ProcessResult run =
        vk_probe::RunProbe({.program = TOVI_UPLOAD_PROBE}, {"front-derive"},
                           {"ORVANE_KEEP_BOUND=0", "ORVANE_PB_CENSUS=1", "TOVI_GPU_LOG=info"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string& out = run.out;
    // One merged range [a, a + 0x648) for the interleaved pair; the third
    // attribute has none.
    EXPECT_NE(out.find("record attributes=3 ranges=1 range=0+0x648\n"), std::string::npos) << out;
    // The ordinary binding: the state and the bind, a barrier for the
    // GPU-written range, offsets 8 bytes apart, a null binding.
    EXPECT_NE(out.find("plain commands=2 barriers=1 count=3 offsets="), std::string::npos) << out;
    EXPECT_NE(out.find(" null=1\n"), std::string::npos) << out;
    // Mode 1: the same binding; the second draw of the id records only its
    // bind.
    EXPECT_NE(out.find("derived first=2 second=1 barriers=1 same=1 reused=1 id=7\n"),
              std::string::npos)
        << out;
    // After a submission, with another id and after a borrowed command
    // buffer the state is recorded again.
    EXPECT_NE(out.find("derived after_submit=2 other_id=2 after_borrow=2\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("without record id=0 next=2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("skip off first=2 second=2\n"), std::string::npos) << out;
    // No attributes: the empty state only.
    EXPECT_NE(out.find("empty commands=1\n"), std::string::npos) << out;
    // Mode 2: one mismatch per changed record, the binding the back's own,
    // and only a verified record's id remembered.
    struct Case {
        const char* name;
        const char* line;   // the probe's line
        const char* report; // the warning's check and index
    };
    const Case cases[] = {
        {"none", "verify none mismatches=0 same=1 id=7\n", nullptr},
        {"attribute count", "verify attribute-count mismatches=1 same=1 id=0\n",
         "FrontDerive mismatch: attribute count 0 (front block: 2 attributes, 1 ranges, desc_id 7; "
         "back derivation: 3 attributes, 1 ranges)"},
        // A changed range list also differs from the back's merge.
        {"range count", "verify range-count mismatches=2 same=1 id=0\n",
         "FrontDerive mismatch: range count 0 (front block: 3 attributes, 2 ranges, desc_id 7; "
         "back derivation: 3 attributes, 1 ranges)"},
        {"attribute description", "verify attribute-description mismatches=1 same=1 id=0\n",
         "FrontDerive mismatch: attribute description 1 "},
        {"attribute buffer", "verify attribute-buffer mismatches=1 same=1 id=0\n",
         "FrontDerive mismatch: attribute buffer 0 "},
        {"range", "verify range mismatches=2 same=1 id=0\n", "FrontDerive mismatch: range 0 "},
        {"merged ranges", "verify range mismatches=2 same=1 id=0\n",
         "FrontDerive mismatch: merged ranges 0 (front block: 3 attributes, 1 ranges, desc_id 7; "
         "back derivation: 3 attributes, 1 ranges)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        if (c.report != nullptr) {
            EXPECT_NE(run.err.find(c.report), std::string::npos) << run.err;
        }
    }
    // A kept state whose descriptions changed under the same id: the
    // record's attributes and the kept arrays both differ.
    EXPECT_NE(out.find("verify skip mismatches=2 checks=8\n"), std::string::npos) << out;
    EXPECT_NE(run.err.find("FrontDerive mismatch: skip arrays 0 "), std::string::npos) << run.err;
    // The window of what the probe bound, at its end.
    EXPECT_NE(run.err.find("FrontDerive: mode=2 draws="), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" mismatches_total=9 "), std::string::npos) << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

} // namespace
} // namespace vertex_binding_test
