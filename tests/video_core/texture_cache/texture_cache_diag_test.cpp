// The texture cache's diagnostics on lavapipe under Xvfb with the
// validation layer, through the texture-cache probe: image dumps of cleared
// images, the upscaler search's descriptions and address lists, and the
// image churn log. Any validation message fails a test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/types.h"
#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_fixture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace texture_cache_diag_test {
namespace {

using testing_support::ProcessResult;
using vk_probe::Count;
using vk_probe::Has;
using vk_probe::MessengerLines;

class CacheDiag : public vk_probe::ProbeTest {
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

// A dump file is width x height x bytes per texel and holds the clear
// bytes: RGBA8 colour, and the depth aspect of D32S8 at 4 bytes a texel;
// the 512x512 image comes through the 1 MiB ring in two pieces of 256 rows.
// Listed addresses without an image (in the arena, unmapped, at and above
// 2^40, the top of the address space) and an unmapped image write nothing.
TEST_F(CacheDiag, DumpsHoldTheClearBytes) {
    const std::string dir = testing_support::ScratchPath("image_dumps_clear");
    std::filesystem::remove_all(dir);
    const ProcessResult run = Probe({"dump-clear"}, {"TOVI_GPU_USER_DIR=" + dir});
    ExpectLines(run, {"clear colour size=6144 clear=1\n", "clear large size=1048576 clear=1\n",
                      "clear depth name=imgdump_ size=2048 clear=1\n",
                      "pieces=4 rows-per-piece=256\n", "files=3\n"});
    EXPECT_EQ(Count(run.err, "ImageDump: wrote "), 3u) << run.err;
    EXPECT_TRUE(Has(run.err, "_32x16_D32SfloatS8Uint_")) << run.err;
    std::filesystem::remove_all(dir);
}

// Descriptions: two images at one address in page-list order with their
// access ticks, "none" for an address without an image and for addresses
// at and above 2^40; recent images newest first, at most the count asked
// for; address lists of one format newest first.
TEST_F(CacheDiag, DescriptionsAndAddressLists) {
    const ProcessResult run = Probe({"describe"});
    ExpectLines(run, {});
    // Access ticks as the probe reports them.
    const std::size_t at = run.out.find("ticks first=");
    ASSERT_NE(at, std::string::npos) << run.out;
    unsigned long long first = 0, second = 0, third = 0;
    ASSERT_EQ(std::sscanf(run.out.c_str() + at, "ticks first=%llu second=%llu third=%llu", &first,
                          &second, &third),
              3);
    EXPECT_LT(second, first);
    EXPECT_LT(first, third);
    const std::size_t churn = run.out.find("churn addr=0x");
    ASSERT_NE(churn, std::string::npos) << run.out;
    unsigned long long churn_addr = 0;
    ASSERT_EQ(std::sscanf(run.out.c_str() + churn, "churn addr=%llx", &churn_addr), 1);
    const unsigned long long a = churn_addr - 7 * (1ull << 20);
    const unsigned long long b = a + (1ull << 20);
    const auto text = [](const char* format, auto... values) {
        char buffer[512];
        std::snprintf(buffer, sizeof(buffer), format, values...);
        return std::string(buffer);
    };
    EXPECT_TRUE(Has(run.out, text("at a 'R8G8B8A8Unorm 64x64 (used %llu), R8G8B8A8Srgb 64x64 "
                                  "(used %llu)'\n",
                                  first, second)))
        << run.out;
    EXPECT_TRUE(Has(run.out, "at a+256 'none'\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "at 0x10000000000 'none'\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "at 0xffffffffffffffff 'none'\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "recent 0 'none'\n")) << run.out;
    EXPECT_TRUE(Has(run.out, text("recent 2 '%#llx R8G8B8A8Unorm (%llu), %#llx R8G8B8A8Unorm "
                                  "(%llu)'\n",
                                  b, third, a, first)))
        << run.out;
    EXPECT_TRUE(Has(run.out, text("recent 24 '%#llx R8G8B8A8Unorm (%llu), %#llx R8G8B8A8Unorm "
                                  "(%llu), %#llx R8G8B8A8Srgb (%llu)'\n",
                                  b, third, a, first, a, second)))
        << run.out;
    EXPECT_TRUE(Has(run.out, "recent 32x32 'none'\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "find unorm '0x200000,0x100000' srgb '0x100000' r16g16 ''\n"))
        << run.out;
    // The churn log is off by default.
    EXPECT_EQ(Count(run.err, ": ImageChurn: "), 0u) << run.err;
}

// With ORVANE_IMAGE_CHURN_LOG=1 an image registered and unmapped four
// times at one address logs from its third registration on: Register #3,
// Unregister #3, Register #4, Unregister #4; "abc" leaves the log off.
TEST_F(CacheDiag, ChurnLogFromTheThirdRegistration) {
    const ProcessResult run = Probe({"describe"}, {"ORVANE_IMAGE_CHURN_LOG=1"});
    ExpectLines(run, {});
    const std::size_t churn = run.out.find("churn addr=0x");
    ASSERT_NE(churn, std::string::npos) << run.out;
    unsigned long long address = 0;
    ASSERT_EQ(std::sscanf(run.out.c_str() + churn, "churn addr=%llx", &address), 1);
    char at[32];
    std::snprintf(at, sizeof(at), "addr=%#llx ", address);
    EXPECT_EQ(Count(run.err, ": ImageChurn: "), 4u) << run.err;
    for (const char* event : {"Register #3 ", "Unregister #3 ", "Register #4 ", "Unregister #4 "}) {
        EXPECT_TRUE(Has(run.err, std::string("ImageChurn: ") + event + at +
                                     "size=0x400 16x16x1 R8G8B8A8Unorm samples=1 type="))
            << event << run.err;
    }
    EXPECT_FALSE(Has(run.err, "ImageChurn: Register #2")) << run.err;
    const ProcessResult off = Probe({"describe"}, {"ORVANE_IMAGE_CHURN_LOG=abc"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(Count(off.err, ": ImageChurn: "), 0u) << off.err;
}

} // namespace
} // namespace texture_cache_diag_test
