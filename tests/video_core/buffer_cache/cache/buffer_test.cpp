// GPU buffers and stream buffers on lavapipe under Xvfb with the validation
// layer and synchronisation validation on, through the buffer probe. Any
// message of the validation layer fails a test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_fixture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace buffer_test {
namespace {

using testing_support::ProcessResult;
using vk_probe::Has;
using vk_probe::MessengerLines;

class GpuBuffer : public vk_probe::ProbeTest {
protected:
    ProcessResult Probe(std::vector<std::string> args) {
        return vk_probe::RunProbe({.program = TOVI_BUFFER_PROBE}, std::move(args));
    }
};

// Whole words only: a trailing partial word keeps its bytes and a fill below
// one word records nothing, never a stop.
TEST_F(GpuBuffer, FillSetsTheWholeWordsOfItsRange) {
    struct Case {
        const char* offset;
        const char* bytes;
        const char* expect;
    };
    for (const Case& c : {Case{"4", "8", "bytes=11111111a5a5a5a5a5a5a5a511111111"},
                          Case{"4", "6", "bytes=11111111a5a5a5a51111111111111111"},
                          Case{"0", "3", "bytes=11111111111111111111111111111111"},
                          Case{"8", "7", "bytes=1111111111111111a5a5a5a511111111"}}) {
        const ProcessResult run = Probe({"fill", c.offset, c.bytes});
        ASSERT_EQ(run.status, 0) << c.offset << " " << c.bytes << run.out << run.err;
        EXPECT_TRUE(Has(run.out, c.expect)) << c.offset << " " << c.bytes << run.out;
        EXPECT_EQ(MessengerLines(run.err, run.out), "");
    }
}

TEST_F(GpuBuffer, FillAtAnOffsetOutsideWordsStops) {
    const ProcessResult run = Probe({"fill", "6", "8"});
    EXPECT_EQ(run.status, 23) << run.out << run.err;
    EXPECT_TRUE(Has(run.out + run.err, "FillBuffer offset must be a multiple of 4 bytes"))
        << run.out << run.err;
    EXPECT_FALSE(Has(run.out, "bytes=")) << run.out;
}

// 64 pieces of 1 MiB, one tick each: the 65th wraps and waits only for the
// first watch of the lap before; a piece larger than the ring is refused
// without wrapping.
TEST_F(GpuBuffer, StreamRingWrapsAndWaitsForTheFirstWatch) {
    const ProcessResult run = Probe({"ring"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "huge=0 offset=0\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "first64=1")) << run.out;
    EXPECT_TRUE(Has(run.out, "before offset=67108864 watches=64 cursor=0 wrap=-1")) << run.out;
    EXPECT_TRUE(Has(run.out, "wrapped ptr=1 offset=0")) << run.out;
    EXPECT_TRUE(Has(run.out, "after offset=0 watches=0 cursor=1 wrap=64")) << run.out;
    EXPECT_TRUE(Has(run.out, "committed offset=1048576 watches=1 cursor=1 wrap=64")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// Commits at one tick share a watch; a map that may not wait refuses a
// piece whose tick is not done but has wrapped, and a later map waits.
TEST_F(GpuBuffer, StreamRingRefusesBusyBytesWithoutWaiting) {
    const ProcessResult run = Probe({"ring-busy"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "same-tick offset=4194304 watches=1 cursor=0 wrap=-1")) << run.out;
    EXPECT_TRUE(Has(run.out, "refused ptr=0 offset=0\nrefused offset=0 watches=0 cursor=0 wrap=1"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "waited ptr=1 offset=0\nwaited offset=0 watches=0 cursor=1 wrap=1"))
        << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

TEST_F(GpuBuffer, DeviceAddressesAndBudgetSummary) {
    const ProcessResult run = Probe({"bda"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "address_nonzero=1")) << run.out;
    EXPECT_TRUE(Has(run.out, "probe=1 heap=0")) << run.out;
    EXPECT_TRUE(Has(run.out, "summary=heap 0 (video): ")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");

    const ProcessResult none = Probe({"bda-none"});
    EXPECT_EQ(none.status, 23) << none.out << none.err;
    EXPECT_TRUE(Has(none.out + none.err, "Can't get BDA from a non BDA buffer")) << none.err;
}

} // namespace
} // namespace buffer_test
