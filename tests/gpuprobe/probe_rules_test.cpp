/*
 * Checks the rules that pick a GPU and decide on live resolution changes, using device records
 * built by hand, so no Vulkan driver is needed. The choice is tested first on its own and then
 * with a requested id, which falls back to the automatic choice when it cannot be used. The
 * live-resolution test passes the decision on to the function that words the report, so both must
 * agree. The tests share only the constants below and can run in any order.
 */
#include "gpuprobe/probe_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using probe::Device;
using probe::DeviceType;

// Vulkan's version packing: the major number starts at bit 22 and the minor at bit 12, so 1.2 is
// 4194304 + 8192 = 4202496.
constexpr uint32_t V12 = (1u << 22) | (2u << 12);
constexpr uint32_t V13 = (1u << 22) | (3u << 12);
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t MiB = 1ull << 20;

struct ChoiceCase {
  const char *what;
  std::vector<Device> devices;
  size_t expected;
};

TEST(ProbeRules, AutomaticChoice) {
  // The cases fix the order of the criteria: API version, then device type, then heap size, then
  // the lower index. Several give the loser the bigger heap, such as 16 GiB on API 1.2 against 1
  // GiB on API 1.3, so that a wrong order shows. Other and Virtual rank alike, which leaves the
  // heap to decide.
  const ChoiceCase cases[] = {
      {"larger heap wins between equal discrete GPUs",
       {{V13, DeviceType::Discrete, 8 * GiB}, {V13, DeviceType::Discrete, 12 * GiB}},
       1},
      {"equal heaps keep the lower index",
       {{V13, DeviceType::Discrete, 8 * GiB}, {V13, DeviceType::Discrete, 8 * GiB}},
       0},
      {"API 1.3 integrated beats API 1.2 discrete",
       {{V12, DeviceType::Discrete, 16 * GiB}, {V13, DeviceType::Integrated, 1 * GiB}},
       1},
      {"discrete beats integrated at equal API",
       {{V13, DeviceType::Integrated, 32 * GiB}, {V13, DeviceType::Discrete, 1 * GiB}},
       1},
      {"non-CPU beats CPU",
       {{V13, DeviceType::Cpu, 64 * GiB}, {V13, DeviceType::Integrated, 0}},
       1},
      {"CPU device alone is chosen", {{V13, DeviceType::Cpu, 0}}, 0},
      {"heap decides last",
       {{V13, DeviceType::Other, 2 * GiB}, {V13, DeviceType::Virtual, 3 * GiB}},
       1},
  };
  for (const ChoiceCase &c : cases) {
    EXPECT_EQ(probe::AutoChoice(c.devices.data(), c.devices.size()), c.expected) << c.what;
  }
}

TEST(ProbeRules, GpuIdChoice) {
  // The automatic choice here is device 1, so an index of 0 can only come from the id itself. That
  // is how "abc" and the empty string are seen to count as 0, while an unset id, "-1" and "7" fall
  // back to 1. Of these only "7" is flagged as outside the list.
  const std::vector<Device> two = {{V12, DeviceType::Integrated, GiB},
                                   {V13, DeviceType::Discrete, GiB}};
  const std::vector<Device> one = {{V13, DeviceType::Cpu, GiB}};
  struct Case {
    const char *gpu_id;
    const std::vector<Device> *devices;
    size_t index;
    bool outside;
  } cases[] = {
      {nullptr, &two, 1, false}, {"0", &two, 0, false}, {"1", &two, 1, false},
      {"1", &one, 0, true},      {"7", &two, 1, true},  {"-1", &two, 1, false},
      {"abc", &two, 0, false},   {"", &two, 0, false},
  };
  for (const Case &c : cases) {
    probe::Choice got = probe::ChooseDevice(c.gpu_id, c.devices->data(), c.devices->size());
    EXPECT_EQ(got.index, c.index) << (c.gpu_id ? c.gpu_id : "(unset)");
    EXPECT_EQ(got.outside_list, c.outside) << (c.gpu_id ? c.gpu_id : "(unset)");
  }
}

TEST(ProbeRules, Texts) {
  EXPECT_STREQ(probe::TypeText(DeviceType::Discrete), "discrete");
  EXPECT_STREQ(probe::TypeText(DeviceType::Integrated), "integrated");
  EXPECT_STREQ(probe::TypeText(DeviceType::Cpu), "other");
  EXPECT_STREQ(probe::TypeText(DeviceType::Virtual), "other");
  const struct {
    uint32_t id;
    const char *text;
  } drivers[] = {{0, "on"}, {1, "off"}, {2, "on"}, {5, "off"}, {10, "on"}};
  for (const auto &d : drivers) EXPECT_STREQ(probe::DriverText(d.id), d.text) << d.id;
}

TEST(ProbeRules, LiveResolution) {
  // The limit is 7680 MiB, or 7.5 GiB, and counts as enough; one MiB less is refused. The later
  // rows each break another condition: 8 GiB without the extension, then 16 GiB on an integrated
  // device.
  const struct {
    DeviceType type;
    uint64_t local;
    bool barycentric;
    bool allowed;
    const char *line;
  } cases[] = {
      {DeviceType::Discrete, 7680 * MiB, true, true,
       "GPU: dev, discrete, 7680 MiB: live resolution changes on\n"},
      {DeviceType::Discrete, 7679 * MiB, true, false,
       "GPU: dev, discrete, 7679 MiB: live resolution changes off (startup resolution patch)\n"},
      // An 8 GiB NVIDIA GPU without the barycentric extension.
      {DeviceType::Discrete, 8 * GiB, false, false,
       "GPU: dev, discrete, 8192 MiB: live resolution changes off (startup resolution patch)\n"},
      {DeviceType::Integrated, 16 * GiB, true, false,
       "GPU: dev, integrated or other, 16384 MiB: live resolution changes off (startup resolution "
       "patch)\n"},
      {DeviceType::Cpu, 0, true, false,
       "GPU: dev, integrated or other, 0 MiB: live resolution changes off (startup resolution "
       "patch)\n"},
  };
  for (const auto &c : cases) {
    const bool allowed = probe::LiveAllowed(c.type, c.local, c.barycentric);
    EXPECT_EQ(allowed, c.allowed) << c.line;
    // The line takes the decision just computed, not the expected one, so a wrong decision fails
    // here too.
    EXPECT_EQ(probe::LiveLine("dev", c.type, c.local, allowed), c.line);
  }
}

}  // namespace
