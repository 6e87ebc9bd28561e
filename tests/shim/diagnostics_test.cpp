// The port's diagnostics: the GPU trace and its state dump, the latency
// statistics with a stand-in clock, the readback comparison with a stand-in
// guest read, the region trace's file, and the guest-write log with its
// dump from a made-up signal context. Output is captured from the standard
// streams the diagnostics write to.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interface/tovigpu_api.h"
#include "shim/diagnostics.h"

namespace {

// "%#llx" of a value.
std::string fmt_hex(u64 value) {
  // Room for "0x", sixteen digits and the terminator. The # flag puts no prefix on zero, so 0
  // becomes "0", as the register check in the signal context test expects.
  char text[24];
  std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(value));
  return text;
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, so the line counts below are
// counts of printed lines.
std::vector<std::string> SplitLines(const std::string &text) {
  std::vector<std::string> lines;
  std::stringstream in{text};
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Counts lines and not occurrences: a line that holds the part twice adds 1.
size_t CountContaining(const std::vector<std::string> &lines, const std::string &part) {
  size_t n = 0;
  for (const std::string &line : lines) {
    n += line.find(part) != std::string::npos ? 1 : 0;
  }
  return n;
}

// A page that was mapped and is not any more.
u64 UnmappedPage() {
  void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(page, MAP_FAILED);
  munmap(page, 4096);
  return reinterpret_cast<u64>(page);
}

// ---- GPU trace ----

TEST(GpuTrace, EventsAfter4000AreSampled) {
  ToviGpuTrace::SetEnabledForTests(true);
  // Numbering starts again at 0, so the event numbers below do not depend on the tests run before.
  ToviGpuTrace::ResetEventsForTests();
  testing::internal::CaptureStderr();
  for (int i = 0; i <= 4352; ++i) {
    ToviGpuTrace::Event("event %d", i);
  }
  const std::vector<std::string> lines = SplitLines(testing::internal::GetCapturedStderr());
  ToviGpuTrace::SetEnabledForTests(false);
  // Events 0 to 3999 all print, and after them only multiples of 256: 4096 and 4352. That makes
  // 4000 + 2 lines; 4000 itself is no multiple of 256 and is left out.
  ASSERT_EQ(lines.size(), 4002u);
  EXPECT_EQ(CountContaining(lines, " #3999: event 3999"), 1u);
  EXPECT_EQ(CountContaining(lines, " #4000: "), 0u);
  EXPECT_EQ(CountContaining(lines, " #4095: "), 0u);
  EXPECT_EQ(CountContaining(lines, " #4096: event 4096"), 1u);
  EXPECT_EQ(CountContaining(lines, " #4352: event 4352"), 1u);
  // rfind with position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(lines[0].rfind("GPU trace ", 0), 0u);
  EXPECT_NE(lines[0].find(" ms #0: event 0"), std::string::npos) << lines[0];
}

TEST(GpuTrace, OffPrintsNothing) {
  ToviGpuTrace::SetEnabledForTests(false);
  testing::internal::CaptureStderr();
  ToviGpuTrace::Event("not printed");
  // The null pointer with a count of 3 shows that the switch is checked before any word is read.
  ToviGpuTrace::Dump("words", nullptr, 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(GpuTrace, WaitsBegunAndEnded) {
  ToviGpuTrace::SetEnabledForTests(true);
  ToviGpuTrace::ResetEventsForTests();
  // The counter runs on through the whole process, so the test compares with its value at the
  // start.
  const u64 waits = ToviGpuTrace::Value(ToviGpuTrace::WaitsNotMet);
  testing::internal::CaptureStderr();
  // Queue 65 is ignored: it prints nothing and does not count. Of the three ends only the first
  // for queue 2 prints, because the second finds no wait open and queue 7 never began one. That
  // leaves two lines and one counted wait.
  ToviGpuTrace::WaitBegin(65, 0x1000, 1, 0xff, 3, true);
  ToviGpuTrace::WaitBegin(2, 0x2000, 5, 0xffffffff, 3, true);
  ToviGpuTrace::WaitEnd(2);
  ToviGpuTrace::WaitEnd(2);
  ToviGpuTrace::WaitEnd(7);
  const std::vector<std::string> lines = SplitLines(testing::internal::GetCapturedStderr());
  ToviGpuTrace::SetEnabledForTests(false);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("WAIT_REG_MEM compute 2: memory 0x2000 & 0xffffffff == 0x5"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("WAIT_REG_MEM compute 2 met after "), std::string::npos) << lines[1];
  EXPECT_EQ(ToviGpuTrace::Value(ToviGpuTrace::WaitsNotMet), waits + 1);
}

TEST(GpuTrace, DumpOfWords) {
  std::array<u32, 300> words;
  for (u32 i = 0; i < words.size(); ++i) {
    words[i] = 0xabc00000u + i;
  }
  ToviGpuTrace::SetEnabledForTests(true);
  ToviGpuTrace::ResetEventsForTests();
  testing::internal::CaptureStderr();
  ToviGpuTrace::Dump("ten", words.data(), 10);
  std::vector<std::string> lines = SplitLines(testing::internal::GetCapturedStderr());
  // Eight words go on a row: ten words need a header and two rows, the second holding just two
  // words without padding.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(": ten: 10 dwords at 0x"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("(first 128)"), std::string::npos);
  EXPECT_NE(lines[1].find(":   +000: abc00000 abc00001 abc00002 abc00003 abc00004 abc00005 "
                          "abc00006 abc00007"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[2].substr(lines[2].find("  +")), "  +008: abc00008 abc00009");
  testing::internal::CaptureStderr();
  ToviGpuTrace::Dump("many", words.data(), 300);
  lines = SplitLines(testing::internal::GetCapturedStderr());
  ToviGpuTrace::SetEnabledForTests(false);
  // The dump stops at 128 words, which is 16 rows and a header. Row offsets are word indices in
  // hexadecimal, so the last row starts at word 120, printed as +078.
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_NE(lines[0].find(" (first 128)"), std::string::npos);
  EXPECT_NE(lines[16].find("  +078: abc00078"), std::string::npos) << lines[16];
}

TEST(GpuTrace, StateDumpReadsWaitedWordsSafely) {
  static u32 word = 0x2a;
  const u64 unmapped = UnmappedPage();
  ToviGpuTrace::Count(ToviGpuTrace::SubmitDone);
  // The frame count and the "submit done" line of the dump have to show the same counter.
  const u64 frames = tovigpu_frame_count();
  ToviGpuTrace::SetPhase(ToviGpuTrace::Processing);
  ToviGpuTrace::ReleaseMem(1, 0x5000, 0x77, 2);
  // The last argument tells memory (true) from a register (false), and the one before it picks the
  // comparison: 3 prints as ==, 4 as != and 6 as >. The four waits cover a readable word, an
  // unmapped one, a register and address 0; the dump shows a current value only for the first and
  // "unreadable" for the second.
  ToviGpuTrace::WaitBegin(0, reinterpret_cast<u64>(&word), 1, 0xff, 3, true);
  ToviGpuTrace::WaitBegin(3, unmapped + 8, 1, 0xff, 3, true);
  ToviGpuTrace::WaitBegin(4, 0x1234, 1, 0xff, 6, false);
  ToviGpuTrace::WaitBegin(5, 0, 1, 0xff, 4, true);
  // Capturing starts after the waits have begun, so whatever they print is not among the 19 lines:
  // 15 of general state and one for each waiting queue.
  testing::internal::CaptureStderr();
  tovigpu_dump_gpu_state();
  const std::vector<std::string> lines = SplitLines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[0].rfind("GPU state at ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("  command thread: processing command buffers for ", 0), 0u);
  EXPECT_EQ(lines[3], "  submit done: " + std::to_string(frames));
  EXPECT_EQ(lines[11], "  waits not met at once: " +
                           std::to_string(ToviGpuTrace::Value(ToviGpuTrace::WaitsNotMet)));
  EXPECT_EQ(lines[14], "  last RELEASE_MEM: address 0x5000 data 0x77 (select 2, 1)");
  EXPECT_NE(lines[15].find("queue gfx 0 WAITING "), std::string::npos) << lines[15];
  EXPECT_NE(lines[15].find(" == 0x1 (now 0x2a)"), std::string::npos) << lines[15];
  EXPECT_NE(lines[16].find("queue compute 3 WAITING "), std::string::npos) << lines[16];
  EXPECT_NE(lines[16].find("(now unreadable)"), std::string::npos) << lines[16];
  EXPECT_NE(lines[17].find("register 0x1234 & 0xff > 0x1"), std::string::npos) << lines[17];
  EXPECT_EQ(lines[17].find("(now"), std::string::npos);
  EXPECT_NE(lines[18].find("memory 0 & 0xff != 0x1"), std::string::npos) << lines[18];
  EXPECT_EQ(lines[18].find("(now"), std::string::npos) << lines[18];
  // The waits are kept in process-wide state. Ending them lets the next dump report that no queue
  // waits, and leaves none behind for later tests.
  for (const u32 queue : {0u, 3u, 4u, 5u}) {
    ToviGpuTrace::WaitEnd(queue);
  }
  // A phase the dump has no name for prints as "?".
  ToviGpuTrace::SetPhase(ToviGpuTrace::Phase(9));
  testing::internal::CaptureStderr();
  tovigpu_dump_gpu_state();
  const std::vector<std::string> idle = SplitLines(testing::internal::GetCapturedStderr());
  EXPECT_EQ(idle[1].rfind("  command thread: ? for ", 0), 0u);
  EXPECT_EQ(idle.back(), "  no queue is in a WAIT_REG_MEM");
}

// ---- Latency ----

s64 g_latency_now = 0;
s64 LatencyClock() { return g_latency_now; }

TEST(Latency, FiveSecondWindows) {
  ToviLatency::SetEnabledForTests(true);
  ToviLatency::SetClockForTests(&LatencyClock);
  testing::internal::CaptureStdout();
  g_latency_now = 1000;
  ToviLatency::Add(ToviLatency::GraphicsFence, 1000);  // starts the window
  // One nanosecond short of five seconds after the window began, so the next samples must not
  // print a report yet.
  g_latency_now += 4999999999ll;
  ToviLatency::Add(ToviLatency::GraphicsFence, 2000);
  ToviLatency::Add(ToviLatency::GraphicsFence, -5);  // ignored
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  // Now exactly five seconds have passed, and the sample that ends the window is still part of it:
  // 1000, 2000 and 3000 ns give 3 samples, an average of 2.0 us and a maximum of 3.0 us. The total
  // of 0.006 ms rounds to 0.0, and the -5 is left out.
  g_latency_now += 1;
  ToviLatency::Add(ToviLatency::GraphicsFence, 3000);
  const std::string report = testing::internal::GetCapturedStdout();
  char expected[256];
  std::snprintf(expected, sizeof expected,
                "Latency (5 s):\n  %-40s %7llu x, avg %8.1f us, max %8.1f us, total %7.1f ms\n",
                "graphics fence (submit -> written)", 3ull, 2.0, 3.0, 0.0);
  EXPECT_EQ(report, expected);
  // A window in which several threads add prints one report.
  testing::internal::CaptureStdout();
  // The clock is moved before the threads start and then stands still, so they read it without a
  // race and no second window can end. Just one of the 400 samples may print the report.
  g_latency_now += 6000000000ll;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) {
        ToviLatency::Add(ToviLatency::ReadbackGpuWait, 10);
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  const std::string reports = testing::internal::GetCapturedStdout();
  EXPECT_EQ(CountContaining(SplitLines(reports), "Latency (5 s):"), 1u) << reports;
  ToviLatency::SetClockForTests(nullptr);
  ToviLatency::SetEnabledForTests(false);
}

// ---- Readback comparison ----

std::array<u8, 3 * 4096> g_guest{};
const u64 GuestBase = 0x700000000ull;
bool GuestRead(u64 address, void *destination, u64 length) {
  // A range that is only partly inside fails as a whole and copies nothing.
  if (address < GuestBase || address + length > GuestBase + g_guest.size()) {
    return false;
  }
  std::memcpy(destination, g_guest.data() + (address - GuestBase), length);
  return true;
}
s64 g_diff_now = 0;
s64 DiffClock() { return g_diff_now; }

TEST(ReadbackDiff, PiecesBindingsAndReport) {
  ToviReadbackDiff::SetEnabledForTests(true);
  ToviReadbackDiff::SetReaderForTests(&GuestRead);
  ToviReadbackDiff::SetClockForTests(&DiffClock);
  testing::internal::CaptureStdout();
  g_diff_now = 1;
  std::array<u8, 10> bytes{};
  // Crossing a page boundary: two unchanged pieces, outside any binding.
  ToviReadbackDiff::NoteApply(GuestBase + 4090, bytes.data(), bytes.size());
  // One byte differs: the piece is changed; in the binding.
  ToviReadbackDiff::NoteBinding(GuestBase + 4096, 0x1000, 0xabc, 0x2000);
  // The same start again joins the entry above: the report shows one binding, bound 2 times, still
  // with 4 KiB.
  ToviReadbackDiff::NoteBinding(GuestBase + 4096, 0x800, 0xabc, 0x2000);
  bytes[3] = 1;
  ToviReadbackDiff::NoteApply(GuestBase + 4200, bytes.data(), bytes.size());
  // Not backed: not counted.
  ToviReadbackDiff::NoteApply(GuestBase - 8, bytes.data(), 4);
  // A binding seventeen starts below the piece is not searched.
  ToviReadbackDiff::NoteBinding(GuestBase + 8192, 0x1000, 1, 0);
  // These sixteen one-byte bindings start nearer to the piece at 8192 + 100 than the large one
  // does, so the search gives up before reaching it and the piece counts as outside.
  for (u64 i = 1; i <= 16; ++i) {
    ToviReadbackDiff::NoteBinding(GuestBase + 8192 + i, 1, 1, 0);
  }
  bytes[3] = 0;
  ToviReadbackDiff::NoteApply(GuestBase + 8192 + 100, bytes.data(), bytes.size());
  // The window is five seconds long, and the apply that ends it is still counted. The unbacked one
  // is not, which leaves 4 applies with 2 + 1 + 1 + 1 = 5 pages, of which 4 are unchanged (80%).
  g_diff_now += 5000000000ll;
  ToviReadbackDiff::NoteApply(GuestBase + 10, bytes.data(), 4);
  const std::vector<std::string> lines = SplitLines(testing::internal::GetCapturedStdout());
  // Only the binding that got a page back is listed; the seventeen around the third page are not.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "Readback diff (5 s): 4 applies, 5 pages back from the GPU, 4 unchanged "
            "(80%), 0.0 MB unchanged / 0.0 MB changed; outside written bindings: 4 "
            "unchanged, 0 changed");
  EXPECT_EQ(lines[1],
            "  binding 0x700001000 +4 KiB (V# 8 KiB, shader 0xabc): bound for writes 2 "
            "times, pages back unchanged 0, changed 1");
  ToviReadbackDiff::SetClockForTests(nullptr);
  ToviReadbackDiff::SetReaderForTests(nullptr);
  ToviReadbackDiff::SetEnabledForTests(false);
}

// ---- Region trace ----

TEST(RegionTrace, OpensAndPipelines) {
  // The process id keeps test runs at the same time out of each other's folder.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("region_trace_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  setenv("TOVI_REGION_TRACE", "1", 1);
  setenv("TOVI_GPU_USER_DIR", folder.c_str(), 1);
  // The environment is read again here, so the variables have to be set first.
  ToviRegion::ReopenForTests();
  EXPECT_TRUE(ToviRegion::Enabled());
  // Only the first of these is logged, and without its folder. A bare extension, an extension in
  // capitals and a null path leave no line.
  ToviRegion::NoteOpen("/app0/region/a_01.xpps");
  ToviRegion::NoteOpen(".xpps");
  ToviRegion::NoteOpen("a.XPPS");
  ToviRegion::NoteOpen(nullptr);
  // A pipeline is logged once for each kind and hash: the second 'g' is dropped even though its
  // flag differs, while 'c' with the same hash gets its own line. The flag is written as r for
  // true and m for false.
  ToviRegion::NotePipeline('g', 0x1234, true);
  ToviRegion::NotePipeline('g', 0x1234, false);
  ToviRegion::NotePipeline('c', 0x1234, false);
  std::ifstream in{folder / "region_trace.tsv"};
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Keeps the letter with its tab and whatever follows the second tab, which drops the column
    // between them from the comparison.
    lines.push_back(line.substr(0, 2) + line.substr(line.find('\t', 2) + 1));
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"O\ta_01.xpps", "P\tg\t0x1234\tr", "P\tc\t0x1234\tm"}));
  // With the folder empty the file goes to the current folder; off, none.
  const std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path(folder);
  // With the old file gone, finding one after the reopen proves that it was newly made.
  std::filesystem::remove(folder / "region_trace.tsv");
  setenv("TOVI_GPU_USER_DIR", "", 1);
  ToviRegion::ReopenForTests();
  EXPECT_TRUE(std::filesystem::exists(folder / "region_trace.tsv"));
  std::filesystem::remove(folder / "region_trace.tsv");
  unsetenv("TOVI_REGION_TRACE");
  ToviRegion::ReopenForTests();
  EXPECT_FALSE(ToviRegion::Enabled());
  EXPECT_FALSE(std::filesystem::exists(folder / "region_trace.tsv"));
  // Leaves the folder before it is deleted, so later tests do not run in a current folder that no
  // longer exists.
  std::filesystem::current_path(here);
  unsetenv("TOVI_GPU_USER_DIR");
  std::filesystem::remove_all(folder);
}

// ---- Guest-write log ----

TEST(WriteLog, ModesFirstBytesAndTheWatchedWord) {
  // Mode 2 logs intents and skips Note, mode 1 logs what Note is given, and mode 0 logs nothing.
  ToviWriteLog::SetModeForTests(2);
  // The total runs on across tests, and the total before a write is the index of its entry.
  const u64 total = ToviWriteLog::Total();
  const u8 three[3] = {1, 2, 3};
  ToviWriteLog::Note(0x1000, three, 3, ToviWriteLog::Backing);
  EXPECT_EQ(ToviWriteLog::Total(), total);
  ToviWriteLog::NoteIntent(0x1000, three, 3, ToviWriteLog::Fence);
  ASSERT_EQ(ToviWriteLog::Total(), total + 1);
  // The bytes are taken in little-endian order, and those past a short write are zero: 1, 2, 3
  // become 0x030201.
  EXPECT_EQ(ToviWriteLog::At(total).first, 0x030201u);
  EXPECT_EQ(ToviWriteLog::At(total).source, ToviWriteLog::Fence);
  EXPECT_EQ(ToviWriteLog::At(total).tid, static_cast<u32>(gettid()));
  ToviWriteLog::SetModeForTests(1);
  const u64 watches = ToviWriteLog::WatchTotal();
  std::array<u8, 80> data{};
  const u64 word = ToviWriteLog::WatchedWord;
  // Bytes 4..11 of a write to an address ending in 4: aligned in guest
  // memory.
  std::memcpy(data.data() + 4, &word, 8);
  // Offset 4 of a write to 0x2004 is guest address 0x2008, a multiple of 8. Alignment goes by the
  // guest address and not by the offset in the data.
  ToviWriteLog::Note(0x2004, data.data(), 16, ToviWriteLog::Backing);
  ASSERT_EQ(ToviWriteLog::WatchTotal(), watches + 1);
  EXPECT_EQ(ToviWriteLog::WatchAt(watches).address, 0x2008u);
  EXPECT_EQ(ToviWriteLog::WatchAt(watches).first, word);
  // Bytes 0..7 of the same write: not aligned in guest memory.
  data.fill(0);
  std::memcpy(data.data(), &word, 8);
  ToviWriteLog::Note(0x2004, data.data(), 16, ToviWriteLog::Backing);
  EXPECT_EQ(ToviWriteLog::WatchTotal(), watches + 1);
  // Longer than 64 bytes: recorded, not scanned.
  ToviWriteLog::Note(0x2000, data.data(), 80, ToviWriteLog::Backing);
  EXPECT_EQ(ToviWriteLog::WatchTotal(), watches + 1);
  EXPECT_EQ(ToviWriteLog::At(ToviWriteLog::Total() - 1).length, 80u);
  ToviWriteLog::SetModeForTests(0);
  ToviWriteLog::Note(0x2000, data.data(), 8, ToviWriteLog::Backing);
  // The 8-byte write was not logged, so the newest entry is still the one of 80 bytes.
  EXPECT_EQ(ToviWriteLog::At(ToviWriteLog::Total() - 1).length, 80u);
}

TEST(WriteLog, RingWrapsAfterTwoToTheTwenty) {
  const u64 start = ToviWriteLog::Total();
  const u64 value = 0x11;
  // This test sets no mode, and the one before it leaves 0, so Record has to log whatever the mode
  // is.
  ToviWriteLog::Record(0xAAAA000, &value, 8, ToviWriteLog::Backing);
  for (u64 i = 1; i < ToviWriteLog::RingSize; ++i) {
    ToviWriteLog::Record(0xB000000 + i * 8, &value, 8, ToviWriteLog::Backing);
  }
  // Exactly RingSize writes are in the log, so the first has not been replaced. One more lands in
  // its slot, and the old index then reads the new entry, while the total goes on counting past
  // the ring's size.
  EXPECT_EQ(ToviWriteLog::At(start).address, 0xAAAA000u);
  ToviWriteLog::Record(0xCCCC000, &value, 8, ToviWriteLog::Backing);
  EXPECT_EQ(ToviWriteLog::Total(), start + ToviWriteLog::RingSize + 1);
  EXPECT_EQ(ToviWriteLog::At(start).address, 0xCCCC000u);
}

TEST(WriteLog, DumpFromASignalContext) {
  ToviWriteLog::SetModeForTests(1);
  static u64 block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // RAX points into a mapped static block, so the memory around it can be read for the dump.
  const u64 rax = reinterpret_cast<u64>(&block[6]);
  const u64 value = 0x53;
  ToviWriteLog::Note(rax, &value, 8, ToviWriteLog::Backing);
  // Zeroed, so registers that are not set below, such as rcx, print as 0.
  ucontext_t context{};
  context.uc_mcontext.gregs[REG_RAX] = static_cast<greg_t>(rax);
  context.uc_mcontext.gregs[REG_RBX] = 0x1111;
  context.uc_mcontext.gregs[REG_R15] = 0x1f;
  testing::internal::CaptureStderr();
  tovigpu_dump_guest_writes(&context);
  std::vector<std::string> lines = SplitLines(testing::internal::GetCapturedStderr());
  // Eight lines for registers and eighteen for the window around RAX, then at least two more.
  ASSERT_GE(lines.size(), 8u + 18u + 2u);
  EXPECT_EQ(lines[0], "Write log: rax=" + fmt_hex(rax));
  EXPECT_EQ(lines[1], "Write log: rbx=0x1111");
  EXPECT_EQ(lines[2], "Write log: rcx=0");
  EXPECT_EQ(lines[7], "Write log: r15=0x1f");
  // No other test writes to this block, so the count is exact. The two checks after it are lower
  // bounds, since entries of earlier tests may match them too.
  EXPECT_EQ(CountContaining(lines, "Write log: in block backing " + fmt_hex(rax) +
                                       " +8 first "
                                       "0x53 tid "),
            1u);
  EXPECT_GE(CountContaining(lines, "Write log: value 0x53 backing "), 1u);
  EXPECT_GE(CountContaining(lines, "Write log: near backing "), 1u);
  EXPECT_EQ(lines.back(), "Write log: " + std::to_string(ToviWriteLog::Total()) + " writes logged");
  // RAX in memory that is not mapped: the window says so, no fault.
  const u64 gone = UnmappedPage();
  // The middle of the page, so that the whole window on both sides of RAX falls in unmapped memory
  // and all eighteen lines say unreadable.
  context.uc_mcontext.gregs[REG_RAX] = static_cast<greg_t>(gone + 2048);
  testing::internal::CaptureStderr();
  tovigpu_dump_guest_writes(&context);
  lines = SplitLines(testing::internal::GetCapturedStderr());
  EXPECT_EQ(CountContaining(lines, "] = unreadable"), 18u);
  // Mode 0: nothing.
  ToviWriteLog::SetModeForTests(0);
  testing::internal::CaptureStderr();
  tovigpu_dump_guest_writes(&context);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
