// The performance sampler: the /proc parse, the GPU-use sources (a test sysfs
// root, a stand-in NVML library built beside the tests) and the running
// sampler's CPU figure with one thread spinning. Its VRAM figures on lavapipe
// are checked by the overlay probe.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/resource.h>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "shim/perf_stats.h"
#include "support/subprocess.h"
#include "tests/support/event_bound.h"

namespace {

using ToviPerfStatsDetail::GpuSource;

// Missing parent folders are created first, so a test can name a deep sysfs path under an empty
// root. The stream truncates an existing file, so a second call with the same path replaces the
// reading; the sysfs test uses this to change card1's value between reads.
void WriteFile(const std::filesystem::path &path, const char *text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream{path} << text;
}

TEST(PerfStatsTest, ParsesCpuTicksAfterTheLastParenthesis) {
  // The process name holds spaces and parentheses itself, so counting fields from the left would
  // go astray. After the last ")" come the state letter and ten numbers, then the two tick counts
  // that are added: 500 + 70 = 570. The 1 and 2 that follow must stay out of the sum.
  EXPECT_EQ(
      ToviPerfStatsDetail::ParseCpuTicks("4242 (a (b) c) R 1 2 3 4 5 6 7 8 9 10 500 70 1 2 20 0"),
      570u);
  // A line with too few fields, with no parenthesis or with nothing after it gives 0 ticks.
  EXPECT_EQ(ToviPerfStatsDetail::ParseCpuTicks("4242 (x) R 1 2"), 0u);
  EXPECT_EQ(ToviPerfStatsDetail::ParseCpuTicks("no parenthesis"), 0u);
  EXPECT_EQ(ToviPerfStatsDetail::ParseCpuTicks("1 (x)"), 0u);
}

TEST(PerfStatsTest, SysfsSourceTakesTheFirstCard) {
  const std::filesystem::path root = testing_support::ScratchPath("perf_sysfs");
  // The numbering starts at 1 and has a gap, so the search must not depend on a card0 or on
  // consecutive numbers.
  WriteFile(root / "class/drm/card1/device/gpu_busy_percent", "42\n");
  WriteFile(root / "class/drm/card3/device/gpu_busy_percent", "7\n");
  GpuSource source = ToviPerfStatsDetail::ChooseGpuSource(root.string(), nullptr);
  ASSERT_EQ(source.kind, GpuSource::Kind::Sysfs);
  EXPECT_NE(source.path.find("card1"), std::string::npos);
  EXPECT_EQ(ToviPerfStatsDetail::ReadGpuBusy(source), 42.0f);
  // The source was chosen once and is not chosen again: each read has to fetch the file's present
  // contents. A negative number, a word and a missing file all become -1, the mark for "no
  // figure", so -4 is not passed on as it stands.
  WriteFile(root / "class/drm/card1/device/gpu_busy_percent", "-4\n");
  EXPECT_EQ(ToviPerfStatsDetail::ReadGpuBusy(source), -1.0f);
  WriteFile(root / "class/drm/card1/device/gpu_busy_percent", "busy\n");
  EXPECT_EQ(ToviPerfStatsDetail::ReadGpuBusy(source), -1.0f);
  std::filesystem::remove(root / "class/drm/card1/device/gpu_busy_percent");
  EXPECT_EQ(ToviPerfStatsDetail::ReadGpuBusy(source), -1.0f);
}

TEST(PerfStatsTest, NvmlSourceWhenNoCardAndItsInitWorks) {
  const std::string empty_root = testing_support::ScratchPath("perf_no_sysfs");
  // No such library: no source.
  EXPECT_EQ(ToviPerfStatsDetail::ChooseGpuSource(empty_root, "libnot-there.so.1").kind,
            GpuSource::Kind::None);
  // The stand-in's first initialisation fails: no source for that run.
  GpuSource failed = ToviPerfStatsDetail::ChooseGpuSource(empty_root, TOVI_NVML_STAND_IN);
  EXPECT_EQ(failed.kind, GpuSource::Kind::None);
  EXPECT_EQ(ToviPerfStatsDetail::ReadGpuBusy(failed), -1.0f);
  GpuSource working = ToviPerfStatsDetail::ChooseGpuSource(empty_root, TOVI_NVML_STAND_IN);
  ASSERT_EQ(working.kind, GpuSource::Kind::Nvml);
  EXPECT_EQ(ToviPerfStatsDetail::ReadGpuBusy(working), 57.0f);
}

TEST(PerfStatsTest, SamplerMeasuresOneSpinningThread) {
  // Stopping first clears what an earlier sampler may have published. Zeros and an empty name then
  // mean "no sample yet", while -1 means "sampled, but no figure"; the wait below relies on the
  // name being empty until a sample arrives.
  ToviPerfStats::Stop();
  const ToviPerfStats zero = ToviPerfStats::Latest();
  EXPECT_EQ(zero.cpu_busy, 0.0f);
  EXPECT_EQ(zero.vram_used_gib, 0.0);
  EXPECT_TRUE(zero.gpu_name.empty());

  std::atomic<bool> spin{true};
  std::thread spinner{[&spin] {
    volatile u64 sink = 0;
    // Relaxed order is enough, as the flag only ends the loop and hands over no other data.
    while (spin.load(std::memory_order_relaxed)) {
      sink = sink + 1;
    }
  }};
  // With no card under the root and no NVML library, the GPU and VRAM figures must come out as -1.
  ToviPerfStatsDetail::SamplerConfig config;
  config.gpu_name = "Test GPU";
  config.sysfs_root = testing_support::ScratchPath("perf_no_sysfs_either");
  config.nvml = "libnot-there.so.1";
  ToviPerfStatsDetail::StartWith(config);
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kEventBound;
  // The first sample has no CPU figure yet.
  ToviPerfStats first;
  // Polling every 20 ms catches the first sample well before the next round, 500 ms later, can
  // replace it.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    first = ToviPerfStats::Latest();
  } while (first.gpu_name.empty() && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(first.gpu_name, "Test GPU");
  EXPECT_EQ(first.cpu_busy, -1.0f);
  EXPECT_EQ(first.gpu_busy, -1.0f);
  EXPECT_EQ(first.vram_used_gib, -1.0);
  EXPECT_EQ(first.vram_total_gib, -1.0);
  EXPECT_GT(first.ram_game_gib, 0.0);
  EXPECT_GT(first.ram_total_gib, first.ram_game_gib);
  // Two more rounds: the figure covers the last 500 ms. On an idle machine
  // the spinner takes a whole CPU, about 100 / N percent; on a busy one
  // less, so the figure is held against the CPU time this process really
  // got meanwhile.
  const auto cpu_seconds = [] {
    // User and system time of the whole process, spinner included, in seconds: 1 s and 200000 us
    // give 1.2.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const double cpu_before = cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const ToviPerfStats later = ToviPerfStats::Latest();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  // Used time is counted in CPUs: 1.2 s of CPU time over 1.2 s of wall time is 1.0. The spinner
  // must still be running up to this point.
  const double used = (cpu_seconds() - cpu_before) / wall;
  spin.store(false);
  spinner.join();
  ToviPerfStats::Stop();
  // hardware_concurrency may return 0 when the count is unknown, which would make the divisions
  // below fail.
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  // With 8 CPUs and 1.0 used, 12.5 percent is expected and a sample from 5.25 to 19.75 passes.
  const double expected = used * 100.0 / cpus;
  EXPECT_LE(expected, 100.0 / cpus + 3.0);
  EXPECT_GE(later.cpu_busy, expected * 0.5 - 1.0) << cpus << " CPUs, " << used << " used";
  EXPECT_LE(later.cpu_busy, expected * 1.5 + 1.0) << cpus << " CPUs, " << used << " used";
}

TEST(PerfStatsTest, VramFiguresOnlyWithTheBudgetExtension) {
  ToviPerfStatsDetail::SamplerConfig config;
  config.memory_budget = true;
  // 6 << 30 bytes are 6 GiB and 3 << 29 bytes are 1.5 GiB. Both are exact in binary, so the
  // results can be compared without a tolerance.
  config.budget_total = 6ull << 30;
  config.vram_usage = [] { return u64{3} << 29; };
  config.nvml = "libnot-there.so.1";
  ToviPerfStatsDetail::StartWith(config);
  ToviPerfStats sample;
  const auto deadline = std::chrono::steady_clock::now() + testing_support::kEventBound;
  while (sample.vram_total_gib == 0.0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sample = ToviPerfStats::Latest();
  }
  ToviPerfStats::Stop();
  EXPECT_EQ(sample.vram_used_gib, 1.5);
  EXPECT_EQ(sample.vram_total_gib, 6.0);
}

}  // namespace
