// gpuprobe run for real on the machine's Vulkan (lavapipe in CI).
#include <gtest/gtest.h>

#include <regex>

#include "support/subprocess.h"

namespace {

using testing_support::BuiltProgram;
using testing_support::RunProgram;

class GpuProbe : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so a machine without Vulkan reports
  // skips, not failures.
  void SetUp() override {
    std::string why;
    if (!testing_support::VulkanAvailable(&why)) GTEST_SKIP() << why;
  }
  std::string probe = BuiltProgram("gpuprobe");
};

TEST_F(GpuProbe, ListMarksTheChosenDevice) {
  for (const char *gpu_id : {"TOVI_GPU_ID", "TOVI_GPU_ID=7"}) {
    auto r = RunProgram({probe, "--list"}, {gpu_id});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::regex line(R"((\d+)\t([^\t\n]+)\t(discrete|integrated|other)\t(on|off)\t([01])\n)");
    int lines = 0, chosen = 0;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it) {
      EXPECT_EQ(std::stoi((*it)[1]), lines);
      chosen += (*it)[5] == "1";
      ++lines;
    }
    EXPECT_GE(lines, 1) << r.out;
    EXPECT_EQ(chosen, 1) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;  // the list ignores TOVI_GPU_ID
  }
}

TEST_F(GpuProbe, BlitCheckReports) {
  // The empty string stands for no argument at all; both runs must give the same kind of report.
  for (const char *mode : {"", "--help"}) {
    std::vector<std::string> args = {probe};
    if (*mode) args.push_back(mode);
    auto r = RunProgram(args, {"TOVI_GPU_ID"});
    const std::regex ok(R"(GPU scene scaling: .+ supports live presets\n)");
    const std::regex lacks(
        R"(GPU scene scaling: .+ lacks blit support for (RGBA8|RGBA8 sRGB|B10G11R11|RGBA16F|D32S8)\n)");
    // Either outcome passes, since blit support depends on the driver, but status and text must
    // agree. Success must be the whole of stderr; a failure may have other text around it.
    if (r.status == 0) {
      EXPECT_TRUE(std::regex_match(r.err, ok)) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(std::regex_search(r.err, lacks)) << r.err;
    }
  }
}

TEST_F(GpuProbe, LiveResolutionOnSoftwareDevice) {
  auto r = RunProgram({probe, "--live-resolution"}, {"TOVI_GPU_ID"});
  EXPECT_EQ(r.status, 0);
  // lavapipe is a CPU device: never live.
  EXPECT_EQ(r.out, "0\n");
  EXPECT_TRUE(std::regex_match(
      r.err,
      std::regex(
          R"(GPU: .+, (discrete|integrated or other), \d+ MiB: live resolution changes off \(startup resolution patch\)\n)")))
      << r.err;
}

TEST_F(GpuProbe, GpuIdOutsideTheListFallsBack) {
  auto listed = RunProgram({probe, "--list"});
  // One newline per device makes this the device count. With one device the id tried is 7, while
  // the only valid index is 0.
  const size_t count = static_cast<size_t>(std::count(listed.out.begin(), listed.out.end(), '\n'));
  auto r = RunProgram({probe, "--live-resolution"}, {"TOVI_GPU_ID=" + std::to_string(count + 6)});
  EXPECT_EQ(r.status, 0);
  // rfind from position 0 tests that stderr starts with this message.
  EXPECT_EQ(r.err.rfind("GPU: TOVI_GPU_ID is outside the device list; choosing automatically\n", 0),
            0u)
      << r.err;
  // A negative id must not bring up the out-of-list message.
  auto negative = RunProgram({probe, "--live-resolution"}, {"TOVI_GPU_ID=-1"});
  EXPECT_EQ(negative.err.find("outside the device list"), std::string::npos);
}

TEST_F(GpuProbe, NoDeviceMessage) {
  // An ICD list that names no driver leaves the loader without devices.
  auto r = RunProgram({probe, "--list"},
                      {"VK_ICD_FILENAMES=/nonexistent.json", "VK_DRIVER_FILES=/nonexistent.json"});
  EXPECT_EQ(r.status, 1);
  // Loaders differ: some refuse the instance when there is no driver, others create it and list no
  // devices.
  EXPECT_TRUE(r.err == "GPU scene scaling: no Vulkan device\n" ||
              r.err == "GPU scene scaling: cannot create Vulkan instance\n")
      << r.err;
}

}  // namespace
