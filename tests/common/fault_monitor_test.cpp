// The fault monitor: its counters and page tables, the page reports, the
// report loop (driven pass by pass, and as the real reporter thread), the
// rate CSV and the game-main census block. Lines go to a sink; the switches
// are set through the test hooks, the environment rules by their readers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fault_monitor.h"
#include "support/subprocess.h"

namespace {

namespace FM = Common::FaultMonitor;

// One second in the nanoseconds ReportAt takes; CensusAt takes ticks instead, so the two must not
// be mixed.
constexpr u64 Second = 1000000000ull;
// The tick rate the expected census texts rest on: a write fault that cost 3500 ticks prints as
// 1.0 us, and TicksPerSecond / 100 spread over a 10 s window prints as 1.0 ms/s.
constexpr u64 TicksPerSecond = 3500000000ull;

// Collects report lines (and whether each was the warning).
struct FaultLines {
    // The real reporter thread pushes lines while a test polls With. Tests that read the vectors
    // directly skip the lock, which holds only because they drive the reports from their own
    // thread.
    std::mutex mutex;
    std::vector<std::string> lines;
    // Kept apart from the report lines, so With does not find a warning.
    std::vector<std::string> warnings;

    // Returns copies of the matching lines in the order they arrived, so the caller can go on
    // using them while a reporter appends more.
    std::vector<std::string> With(const std::string& prefix) {
        std::scoped_lock lock{mutex};
        std::vector<std::string> found;
        for (const std::string& line : lines) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test that does not scan the whole line.
            if (line.rfind(prefix, 0) == 0) {
                found.push_back(line);
            }
        }
        return found;
    }
};

// The monitor's state belongs to the process, so each test starts from empty tables, switches off,
// its own line sink and its own log folder, and TearDown undoes all of it. Marks and tags of a
// thread are not covered here; tests that need them set them on a short-lived thread.
class FaultMonitorTest : public testing::Test {
protected:
    void SetUp() override {
        FM::Testing::ResetTables();
        FM::Testing::SetSwitches({});
        // Several tests store absolute frame numbers in this global counter, so the old value is
        // kept here and put back in TearDown.
        saved_frames = FM::presented_frames.load();
        // The sink captures this fixture, so TearDown has to remove it before the object goes. The
        // second argument, true here, lets report lines through; InfoOffPrintsNothingButResets
        // passes false.
        FM::Testing::SetOutput(
            [this](bool warning, const std::string& line) {
                std::scoped_lock lock{lines.mutex};
                (warning ? lines.warnings : lines.lines).push_back(line);
            },
            true);
        // The process id keeps test processes running side by side apart. CsvLines reads whatever
        // lies in the folder, so a shared one would mix in foreign rows.
        folder = std::filesystem::temp_directory_path() /
                 ("fault_monitor_test_" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        FM::Testing::SetLogFolder(folder.string());
    }
    void TearDown() override {
        FM::Testing::SetOutput(nullptr, false);
        FM::Testing::SetLogFolder("");
        FM::Testing::SetSwitches({});
        FM::Testing::SetIntervalMs(0);
        // EpochLineOrdersOpcodes hands the monitor pointers to its own local variables, which are
        // gone by now; the pointers must be dropped before another report follows them.
        FM::SetEpochSource(nullptr, nullptr, nullptr);
        FM::presented_frames.store(saved_frames);
        FM::Testing::ResetTables();
        std::filesystem::remove_all(folder);
    }

    // Joins the rows of all files in the folder. Row numbers in the tests, with the header at 0,
    // therefore hold only while a test produces a single CSV. Some tests read between two reports,
    // so a row has to be in the file by the time ReportAt returns.
    std::vector<std::string> CsvLines() {
        std::vector<std::string> rows;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::ifstream in{entry.path()};
            for (std::string row; std::getline(in, row);) {
                rows.push_back(row);
            }
        }
        return rows;
    }

    FaultLines lines;
    std::filesystem::path folder;
    u64 saved_frames = 0;
};

// A row has one field more than it has commas; quoting is not handled, so this suits plain numeric
// rows and the header.
size_t Fields(const std::string& row) {
    return static_cast<size_t>(std::count(row.begin(), row.end(), ',')) + 1;
}

// Zero-based column. The index must be below Fields(row): past the end getline extracts nothing
// and the last field read stays in the result.
std::string Field(const std::string& row, size_t index) {
    std::stringstream in{row};
    std::string field;
    for (size_t i = 0; i <= index; ++i) {
        std::getline(in, field, ',');
    }
    return field;
}

// ---- Counters and pages ----

TEST_F(FaultMonitorTest, WatchedWindowBoundsTheGranuleSets) {
    // The window is half open: 0x248000000 is inside and 0x269E00000 is the first address outside,
    // so each edge is tried on both sides.
    const struct {
        u64 address;
        bool counted;
    } cases[] = {
        {0x248000000ull - 1, false},
        {0x248000000ull, true},
        {0x269E00000ull - 1, true},
        {0x269E00000ull, false},
    };
    for (const auto& c : cases) {
        // Without a reset per case the sizes would include the address of the case before.
        FM::Testing::ResetTables();
        FM::RecordWriteFaultPage(c.address);
        const auto sizes = FM::Inspect::GranuleSetSizes();
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(sizes[i], c.counted ? 1u : 0u) << std::hex << c.address << " set " << i;
        }
        // The window limits only the granule sets. The page table records the fault for addresses
        // outside it too, for example page 0x247FFF for the first case.
        ASSERT_TRUE(FM::Inspect::WriteFaultPageOf(c.address >> 12).has_value());
        EXPECT_EQ(FM::Inspect::WriteFaultPageOf(c.address >> 12)->faults, 1u);
    }
}

TEST_F(FaultMonitorTest, PageFaultingTwiceInOneFrameAndInTwoFrames) {
    // Addresses 0x1000, 0x1008 and 0x1010 all shift down to page 1. Two faults in frame 40 give
    // faults 2 and frames 1; the one in frame 41 makes that 3 and 2, because the frame count moves
    // only when the frame differs from last_frame.
    FM::presented_frames.store(40);
    FM::RecordWriteFaultPage(0x1000);
    FM::RecordWriteFaultPage(0x1008);
    auto page = FM::Inspect::WriteFaultPageOf(1);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->faults, 2u);
    EXPECT_EQ(page->frames, 1u);
    EXPECT_EQ(page->last_frame, 40);
    FM::presented_frames.store(41);
    FM::RecordWriteFaultPage(0x1010);
    page = FM::Inspect::WriteFaultPageOf(1);
    EXPECT_EQ(page->faults, 3u);
    EXPECT_EQ(page->frames, 2u);
    EXPECT_EQ(page->last_frame, 41);
}

TEST_F(FaultMonitorTest, FirstFaultOnlySetsTheFrameMarker) {
    // A frame's pages are added to the totals when a fault of a later frame arrives. After the
    // fault in frame 7 nothing is totalled yet; the fault in frame 8 closes frame 7 with its one
    // page, and frame 8 itself stays open.
    FM::presented_frames.store(7);
    FM::RecordWriteFaultPage(0x248001000ull);
    FM::NoteWriteFaultCensus(0x248001000ull, 10, 1);
    EXPECT_EQ(FM::Inspect::GranuleFrames(), 0u);
    EXPECT_EQ(FM::Inspect::CensusPages()[0], 0u);
    FM::presented_frames.store(8);
    FM::RecordWriteFaultPage(0x248002000ull);
    FM::NoteWriteFaultCensus(0x248002000ull, 10, 1);
    EXPECT_EQ(FM::Inspect::GranuleFrames(), 1u);
    EXPECT_EQ(FM::Inspect::GranuleTotals()[0], 1u);
    EXPECT_EQ(FM::Inspect::CensusPages()[0], 1u);
    EXPECT_EQ(FM::Inspect::CensusPages()[2], 1u);
}

TEST_F(FaultMonitorTest, KindsAndClassesAreMasked) {
    // Kind 23 is folded onto slot 7 rather than indexing past the table. The two calls land on
    // different sides of WaitCount although neither runs on a marked thread: the function called
    // decides the side.
    FM::NoteGnmWait(23, 100);
    FM::NoteGameMainWait(23, 100);
    EXPECT_EQ(FM::Inspect::WaitCount(7, false), 1u);
    EXPECT_EQ(FM::Inspect::WaitCount(7, true), 1u);
    // Class 10 is folded onto class 2. Here the side follows the thread's mark, and this thread
    // has none, so the game-main count stays 0.
    FM::NoteWriteFaultCensus(0x5000, 5, 10);
    EXPECT_EQ(FM::Inspect::WriteFaultCensusCount(2, false), 1u);
    EXPECT_EQ(FM::Inspect::WriteFaultCensusCount(2, true), 0u);
}

TEST_F(FaultMonitorTest, ReadbackClassFaultsNeedThePageSwitch) {
    // With the switches off, a class 2 fault leaves no entry in the readback page table.
    FM::NoteWriteFaultCensus(0x9000, 5, 2);
    EXPECT_FALSE(FM::Inspect::ReadbackFaultPageOf(9).has_value());
    FM::Testing::SetSwitches({.census = true, .write_pages = true});
    // The game-main mark stays with the thread that sets it. Using a thread that ends at once
    // keeps the test thread unmarked, so the fault after the join raises faults to 2 but leaves
    // game_main at 1.
    std::thread{[] {
        FM::MarkGameMainThread();
        // Class 3 carries the readback bit 2 together with bit 1; the extra bit does not keep the
        // fault out of the readback table.
        FM::NoteWriteFaultCensus(0x9000, 5, 2 | 1);
    }}.join();
    FM::NoteWriteFaultCensus(0x9000, 5, 2);
    ASSERT_TRUE(FM::Inspect::ReadbackFaultPageOf(9).has_value());
    EXPECT_EQ(FM::Inspect::ReadbackFaultPageOf(9)->faults, 2u);
    EXPECT_EQ(FM::Inspect::ReadbackFaultPageOf(9)->game_main, 1u);
}

TEST_F(FaultMonitorTest, NativeRecordsFlushEvery256Calls) {
    // Calls are batched per thread, so a new thread is needed to start the batch at zero. After
    // 255 calls the shared count still reads 0, and the 256th publishes all 256 together.
    std::thread{[] {
        for (int i = 0; i < 255; ++i) {
            FM::NoteNativeRecCycles(10);
        }
        EXPECT_EQ(FM::Inspect::NativeRecCalls(false), 0u);
        FM::NoteNativeRecCycles(10);
        EXPECT_EQ(FM::Inspect::NativeRecCalls(false), 256u);
        EXPECT_EQ(FM::Inspect::NativeRecCalls(true), 0u);
    }}.join();
}

TEST_F(FaultMonitorTest, JobCensusNeedsTheCensus) {
    // Both variables have to be on. A value counts as on when it starts with 1, so "10" and "12"
    // pass and "0" does not.
    const struct {
        const char* job;
        const char* census;
        bool expected;
    } cases[] = {
        {nullptr, "1", false}, {"1", nullptr, false}, {"1", "0", false},
        {"1", "10", true},     {"0", "1", false},     {"12", "1", true},
    };
    for (const auto& c : cases) {
        for (const auto& [name, value] : {std::pair{"ORVANE_JOB_CENSUS", c.job},
                                          std::pair{"ORVANE_GAME_MAIN_CENSUS", c.census}}) {
            // A null entry has to remove the variable, or the value set by the case before would
            // still be read.
            if (value != nullptr) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        }
        EXPECT_EQ(FM::JobCensusEnabled(), c.expected)
            << (c.job ? c.job : "unset") << " / " << (c.census ? c.census : "unset");
    }
    // TearDown does not touch the environment, so the variables are cleared here for the tests
    // that follow.
    unsetenv("ORVANE_JOB_CENSUS");
    unsetenv("ORVANE_GAME_MAIN_CENSUS");
}

TEST_F(FaultMonitorTest, GameMainGpuWaitKeysBySite) {
    // The tag and the early flag are set on a thread of their own, so the test thread's values
    // stay as they were.
    std::thread{[] {
        FM::t_gpu_wait_tag = 3;
        FM::NoteGameMainGpuWait(700);
        FM::NoteGameMainGpuWait(300);
        FM::t_gpu_wait_tag = 1;
        FM::t_gpu_wait_early = 1;
        FM::NoteGameMainGpuWait(5);
    }}.join();
    // Waits are keyed by the pair of tag and early flag: site (3, 0) holds two waits of 700 + 300
    // = 1000 ticks, site (1, 1) holds one, and the overall count is 3.
    EXPECT_EQ(FM::Inspect::GameMainGpuWait(3, 0)[0], 2u);
    EXPECT_EQ(FM::Inspect::GameMainGpuWait(3, 0)[1], 1000u);
    EXPECT_EQ(FM::Inspect::GameMainGpuWait(1, 1)[0], 1u);
    EXPECT_EQ(FM::Inspect::GameMainGpuWaitCount(), 3u);
}

// Eight threads record pages, census faults, waits and native records at
// once (run under ThreadSanitizer by scripts/tsan.sh) while a reporter
// formats the tables.
TEST_F(FaultMonitorTest, EightRecordingThreads) {
    FM::Testing::SetSwitches({.census = true, .job_census = true, .write_pages = true});
    constexpr int Threads = 8;
    // 2048 is 8 batches of 256, so each thread's native records are fully published when it ends
    // and the totals can be compared exactly.
    constexpr int Rounds = 2048;
    std::atomic<bool> done{false};
    // Runs until the recorders are joined, so formatting overlaps the recording. It may call only
    // functions that leave the tables in place; FormatWriteFaultPages, which empties its table,
    // would spoil the counts.
    std::thread reader{[&] {
        while (!done.load()) {
            static_cast<void>(FM::FormatReadFaultPages());
            static_cast<void>(FM::Inspect::GranuleSetSizes());
            static_cast<void>(FM::Inspect::PlacementByKind(FM::PlacementKind::A2Worker));
        }
    }};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([t] {
            // Thread 0 is both the game main thread and an A2Worker. Native records split by the
            // first mark, emulation placement samples by the second.
            if (t == 0) {
                FM::MarkGameMainThread();
            }
            FM::MarkPlacementKind(t % 2 == 0 ? FM::PlacementKind::A2Worker
                                             : FM::PlacementKind::LeanWorker);
            for (int i = 0; i < Rounds; ++i) {
                // All threads cycle through the same 64 pages inside the watched window, so they
                // compete for the same entries.
                const u64 address = 0x248000000ull + (static_cast<u64>(i % 64) << 12);
                FM::RecordReadFaultPage(address);
                FM::RecordWriteFaultPage(address);
                FM::NoteWriteFaultCensus(address, 1, static_cast<u8>(i & 7));
                FM::NoteGnmWait(FM::WaitGnmSubmit, 2);
                FM::NoteNativeRecCycles(3);
                FM::NoteGameMainGpuWait(4);
                FM::SampleEmuPlacement(0);
                // One thread alone advances the frame, at i = 0, 256, ... 1792, which is 8 times.
                // The end-of-frame work thus runs while the other threads are still recording.
                if (t == 1 && i % 256 == 0) {
                    FM::presented_frames.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    done = true;
    reader.join();
    // Each page gets 8 * 2048 / 64 = 256 faults; the sum of 16384 shows that no increment was
    // lost.
    u64 reads = 0;
    for (u64 page = 0; page < 64; ++page) {
        reads += FM::Inspect::ReadFaultCount((0x248000000ull >> 12) + page);
    }
    EXPECT_EQ(reads, u64{Threads} * Rounds);
    EXPECT_EQ(FM::Inspect::WaitCount(FM::WaitGnmSubmit, false), u64{Threads} * Rounds);
    // Thread 0 adds to the game-main side and the others to the other side, so only the sum covers
    // all eight.
    EXPECT_EQ(FM::Inspect::NativeRecCalls(true) + FM::Inspect::NativeRecCalls(false),
              u64{Threads} * Rounds);
    EXPECT_EQ(FM::Inspect::GameMainGpuWaitCount(), u64{Threads} * Rounds);
    // Half the threads carry each mark, so each kind has 4 * 2048 = 8192 guest or emulation
    // samples, all of them in the first element.
    EXPECT_EQ(FM::Inspect::PlacementByKind(FM::PlacementKind::A2Worker)[0],
              u64{Threads / 2} * Rounds);
    EXPECT_EQ(FM::Inspect::PlacementByKind(FM::PlacementKind::LeanWorker)[0],
              u64{Threads / 2} * Rounds);
}

// Placement samples: each thread's own count, the guest groups and the
// emulation kinds its mark names; a thread without a mark counts only in
// its own count, and nothing counts while the census is off. The census
// block prints and then resets both lines.
TEST_F(FaultMonitorTest, PlacementSamplesByThreadKind) {
    // The guest and emu columns say how many samples each thread takes. The emulation counts 3, 2,
    // 1 and 4 differ, so a sample booked under the wrong kind changes a printed number.
    const struct {
        const char* name;
        bool game_main;
        FM::PlacementKind mark;
        u32 guest;
        u32 emu;
    } threads[] = {
        {"A2 worker", false, FM::PlacementKind::A2Worker, 0, 3},
        {"front", false, FM::PlacementKind::Front, 0, 2},
        {"lean worker", false, FM::PlacementKind::LeanWorker, 0, 1},
        {"unmarked emulation", false, FM::PlacementKind::None, 0, 4},
        {"game main", true, FM::PlacementKind::None, 2, 0},
        {"job worker", false, FM::PlacementKind::JobWorker, 1, 0},
        {"other guest", false, FM::PlacementKind::None, 1, 0},
    };
    const auto run = [&](bool census) {
        FM::Testing::SetSwitches({.census = census});
        for (const auto& t : threads) {
            // The mark and the thread's own count stay with the thread, so each row gets a fresh
            // one. It is joined before the next starts, which also keeps the captured row valid.
            std::thread{[&t, census] {
                if (t.game_main) {
                    FM::MarkGameMainThread();
                }
                FM::MarkPlacementKind(t.mark);
                for (u32 i = 0; i < t.guest; ++i) {
                    FM::SampleGuestPlacement();
                }
                for (u32 i = 0; i < t.emu; ++i) {
                    FM::SampleEmuPlacement(5);
                }
                // Guest samples first, emulation samples second; with the census off the thread's
                // own count stays at zero as well.
                const std::array<u32, 2> own{census ? t.guest : 0u, census ? t.emu : 0u};
                EXPECT_EQ(FM::Inspect::ThreadPlacementSamples(), own) << t.name;
            }}.join();
        }
    };
    run(false);
    EXPECT_EQ(FM::Inspect::PlacementGroups(), (std::array<u64, 4>{}));
    EXPECT_EQ(FM::Inspect::PlacementByKind(FM::PlacementKind::A2Worker), (std::array<u64, 2>{}));
    // The groups read game main P and E, then other guests P and E. Game main gives 2; the job
    // worker and the other guest give 1 each, so 2 as well. The 4 samples of the unmarked
    // emulation thread appear in none of the printed counts.
    run(true);
    // Every core is a performance core on this platform.
    EXPECT_EQ(FM::Inspect::PlacementGroups(), (std::array<u64, 4>{2, 0, 2, 0}));
    // The first call only opens the window and the second, 10 s later, prints it. The samples
    // taken before the opening are still in the block.
    FM::Testing::CensusAt(1000);
    FM::Testing::CensusAt(1000 + 10 * TicksPerSecond);
    EXPECT_EQ(lines.With("GameMain census placement (every 64th guest mutex lock)"),
              std::vector<std::string>{
                  "GameMain census placement (every 64th guest mutex lock): Game:Main P 100.0% E "
                  "0.0% (n 2) | other guest threads P 100.0% E 0.0% (n 2)"});
    EXPECT_EQ(lines.With("GameMain census placement by thread kind"),
              std::vector<std::string>{
                  "GameMain census placement by thread kind: | Game:Main P 100.0% (n 2) | "
                  "JobWorker P 100.0% (n 1) | other guest P 100.0% (n 1) | LeanWorker P 100.0% (n "
                  "1) | A2Worker P 100.0% (n 3) | front P 100.0% (n 2)"});
    // Taken by the block: the next one starts from zero.
    EXPECT_EQ(FM::Inspect::PlacementGroups(), (std::array<u64, 4>{}));
    // An empty window still prints its line, and kinds without samples show 0.0% rather than the
    // result of a division by zero.
    FM::Testing::CensusAt(1000 + 20 * TicksPerSecond);
    const auto kinds = lines.With("GameMain census placement by thread kind");
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_EQ(kinds[1], "GameMain census placement by thread kind: | Game:Main P 0.0% (n 0) | "
                        "JobWorker P 0.0% (n 0) | other guest P 0.0% (n 0) | LeanWorker P 0.0% "
                        "(n 0) | A2Worker P 0.0% (n 0) | front P 0.0% (n 0)");
}

// ---- Page reports ----

TEST_F(FaultMonitorTest, ReadFaultPagesTopSix) {
    EXPECT_EQ(FM::FormatReadFaultPages(), "no read faults");
    // 6 + 3 + 1 = 10 faults, so the shares come out as 60, 30 and 10 percent, in falling order.
    for (const auto& [page, count] : {std::pair{0x10u, 6}, {0x20u, 3}, {0x30u, 1}}) {
        for (int i = 0; i < count; ++i) {
            FM::RecordReadFaultPage(u64{page} << 12);
        }
    }
    EXPECT_EQ(FM::FormatReadFaultPages(),
              "3 distinct pages, top 3 = 100.0% | 0x10000=60.0% 0x20000=30.0% 0x30000=10.0%");
    // Read again: the table is kept.
    EXPECT_EQ(FM::FormatReadFaultPages().rfind("3 distinct pages", 0), 0u);
    // Five more pages with one fault each make 8 pages and 15 faults. The top six hold 6 + 3 + 1 +
    // 1 + 1 + 1 = 13 of them, which is 86.7%.
    for (u64 page = 0x40; page < 0x45; ++page) {
        FM::RecordReadFaultPage(page << 12);
    }
    const std::string eight = FM::FormatReadFaultPages();
    EXPECT_EQ(eight.rfind("8 distinct pages, top 6 = 86.7% |", 0), 0u) << eight;
    // One equals sign follows "top 6" and one belongs to each of the six listed pages, so 7 means
    // the list stops at six.
    EXPECT_EQ(std::count(eight.begin(), eight.end(), '='), 7) << eight;
}

// Faults page `page` once in each of `frames` frames from frame `first`.
void FaultInFrames(u64 page, u64 first, u64 frames) {
    // Stores the frame counter outright, so calls with the same first frame go back and place
    // their pages in the same frames. The counter is left at the last frame used.
    for (u64 f = 0; f < frames; ++f) {
        FM::presented_frames.store(first + f);
        FM::RecordWriteFaultPage(page << 12);
    }
}

TEST_F(FaultMonitorTest, WriteFaultPagesPresenceClassesAndSpans) {
    // Four pages in all 10 frames, one in 8 and one in 1 give 40 + 8 + 1 = 49 faults, hence 4.9
    // per frame over 6 pages. The page in 1 of 10 frames sits exactly on 10% and belongs to the
    // second class, so the classes read 0/1/1/4.
    for (const u64 page : {0x100ull, 0x101ull, 0x102ull, 0x200ull}) {
        FaultInFrames(page, 100, 10);
    }
    FaultInFrames(0x300, 100, 8);
    FaultInFrames(0x400, 100, 1);
    // The last two arguments are submit counts for the same 10 frames: 20 gives 2.00 and 5 gives
    // 0.50 per frame. Only the pages in the top class form hot spans: 0x100 to 0x102 adjoin and
    // print as one span of 3 pages, 0x200 stands alone.
    const std::string ten = FM::FormatWriteFaultPages(10, 20, 5);
    EXPECT_EQ(ten.rfind("frames=10 faults/frame=4.9 distinct_pages=6 "
                        "pages/frame(<10%,10-50,50-90,>=90% of frames)=0/1/1/4 ",
                        0),
              0u)
        << ten;
    EXPECT_NE(ten.find("hot_refaults_per_page_frame=1.00 hot_spans=2 gfx_submits/frame=2.00 "
                       "asc_submits/frame=0.50 top_spans: 0x100000+3p 0x200000+1p |"),
              std::string::npos)
        << ten;
    // The table was emptied; over 20 frames a page seen in one is class 0.
    FaultInFrames(0x500, 200, 1);
    const std::string twenty = FM::FormatWriteFaultPages(20, 0, 0);
    EXPECT_NE(twenty.find("=1/0/0/0 fault_share=100.0/0.0/0.0/0.0%"), std::string::npos) << twenty;
}

TEST_F(FaultMonitorTest, NoFramesKeepsTheReadbackTable) {
    FM::Testing::SetSwitches({.census = true, .write_pages = true});
    FM::RecordWriteFaultPage(0x7000);
    FM::NoteWriteFaultCensus(0x7000, 1, 2);
    // With zero frames there is nothing to divide by. The write table is emptied anyway, while the
    // readback table is kept for the next call with frames, where its one fault over 2 frames
    // reads 0.50 and the table is then emptied.
    EXPECT_EQ(FM::FormatWriteFaultPages(0, 3, 3), "no frames");
    EXPECT_FALSE(FM::Inspect::WriteFaultPageOf(7).has_value());
    EXPECT_TRUE(FM::Inspect::ReadbackFaultPageOf(7).has_value());
    const std::string text = FM::FormatWriteFaultPages(2, 0, 0);
    EXPECT_NE(text.find("readback-class faults/frame=0.50 pages=1 top_pages(faults/frame, "
                        "Game:Main): 0x7000:0.50/0.00 rb_regions16M: 0x0:0.50"),
              std::string::npos)
        << text;
    EXPECT_FALSE(FM::Inspect::ReadbackFaultPageOf(7).has_value());
}

TEST_F(FaultMonitorTest, EmptyTableWithFramesHasEverySection) {
    // No faults means every share and average has a zero divisor or a zero total; each section is
    // still printed, with zeros.
    EXPECT_EQ(FM::FormatWriteFaultPages(5, 0, 0),
              "frames=5 faults/frame=0.0 distinct_pages=0 "
              "pages/frame(<10%,10-50,50-90,>=90% of frames)=0/0/0/0 "
              "fault_share=0.0/0.0/0.0/0.0% hot_refaults_per_page_frame=0.00 hot_spans=0 "
              "gfx_submits/frame=0.00 asc_submits/frame=0.00 top_spans: | span per frame: "
              "pages=0.0 blocks64K=0.0 blocks256K=0.0 blocks1M=0.0 (frames 0) | "
              "readback-class faults/frame=0.00 pages=0 top_pages(faults/frame, Game:Main): "
              "rb_regions16M: regions16M=0 top_regions:");
}

// ---- Report loop ----

TEST_F(FaultMonitorTest, IntervalSwitch) {
    // Text that gives no positive number falls back to 15000. A positive number is limited to 250
    // through 600000, so "100" is raised to 250 while "0" takes the default. Trailing text is
    // ignored: "2000x" reads as 2000.
    const struct {
        const char* text;
        u64 ms;
    } cases[] = {{nullptr, 15000}, {"abc", 15000}, {"0", 15000},        {"-5", 15000},
                 {"100", 250},     {"250", 250},   {"9999999", 600000}, {"2000x", 2000}};
    for (const auto& c : cases) {
        EXPECT_EQ(FM::ParseReportInterval(c.text), c.ms) << (c.text ? c.text : "unset");
    }
}

TEST_F(FaultMonitorTest, CsvHeaderAndOneRowPerReport) {
    // The report flagged as first sets the starting point and writes the header but no row, so
    // three calls leave three lines in the file. Elapsed time counts from it: 3 s - 1 s = 2.0.
    FM::Testing::ReportAt(Second, true);
    FM::Testing::ReportAt(2 * Second, false);
    FM::Testing::ReportAt(3 * Second, false);
    const std::vector<std::string> rows = CsvLines();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(Fields(rows[0]), 103u);
    EXPECT_EQ(rows[0].rfind("elapsed_s,fps,read_per_s,", 0), 0u);
    // The two closing column names with their comma are 37 characters long. They are columns 101
    // and 102, which FaultsWithoutFrames reads by index.
    EXPECT_EQ(rows[0].substr(rows[0].size() - 37), "upload_kb_per_frame,uploads_per_frame");
    EXPECT_EQ(Fields(rows[1]), 103u);
    EXPECT_EQ(Field(rows[2], 0), "2.0");
    ASSERT_EQ(lines.With("FaultMonitor: rate CSV at ").size(), 1u);
    EXPECT_EQ(lines.With("FaultMonitor: reporting every ").size(), 1u);
}

TEST_F(FaultMonitorTest, FirstReportWithoutFaults) {
    FM::Testing::ReportAt(Second, true);
    // One second with no faults and no frames still gives a rate line, with zeros; the page line
    // is left out when there is no fault to list.
    FM::Testing::ReportAt(2 * Second, false);
    const auto rates = lines.With("FaultRate: ");
    ASSERT_EQ(rates.size(), 1u);
    EXPECT_NE(rates[0].find("fps=0.0 read=0/s write=0/s jit=0/s"), std::string::npos) << rates[0];
    EXPECT_TRUE(lines.With("FaultPages: ").empty());
}

TEST_F(FaultMonitorTest, FaultsWithoutFrames) {
    FM::Testing::ReportAt(Second, true);
    // Added after the first report, so the second one sees 10 write faults and 1 read fault in
    // exactly one second and prints them as 10/s and 1/s. The per-frame figure is 0, as no frame
    // was presented.
    FM::guest_write_faults.fetch_add(10);
    FM::RecordReadFaultPage(0x3000);
    FM::guest_read_faults.fetch_add(1);
    FM::sync_upload_bytes.fetch_add(4096);
    FM::sync_upload_calls.fetch_add(2);
    FM::Testing::ReportAt(2 * Second, false);
    const auto rates = lines.With("FaultRate: ");
    ASSERT_EQ(rates.size(), 1u);
    EXPECT_NE(rates[0].find("read=1/s write=10/s jit=0/s | per_frame=0 "), std::string::npos)
        << rates[0];
    EXPECT_EQ(lines.With("FaultPages: ").size(), 1u);
    const std::vector<std::string> rows = CsvLines();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(Field(rows[1], 3), "10.0");
    EXPECT_EQ(Field(rows[1], 101), "0.0");
    EXPECT_EQ(Field(rows[1], 102), "0.00");
    // The uploads wait for a report with frames.
    FM::presented_frames.fetch_add(2);
    FM::Testing::ReportAt(3 * Second, false);
    const std::vector<std::string> later = CsvLines();
    ASSERT_EQ(later.size(), 3u);
    EXPECT_EQ(Field(later[2], 101), "2.0");
    EXPECT_EQ(Field(later[2], 102), "1.00");
}

TEST_F(FaultMonitorTest, EpochLineOrdersOpcodes) {
    std::atomic<u64> epoch{0};
    std::array<std::atomic<u64>, 256> reasons{};
    bool enabled = true;
    FM::SetEpochSource(&epoch, reasons.data(), &enabled);
    FM::Testing::ReportAt(Second, true);
    // The reasons add up to the 18 epochs: 18 / 4 frames = 4.5, and 8, 8 and 2 bumps give 2.0, 2.0
    // and 0.5. On a tie the higher opcode comes first, so 0x22 stands before 0x10.
    reasons[0x10] += 8;
    reasons[0x22] += 8;
    reasons[0x05] += 2;
    epoch += 18;
    FM::presented_frames.fetch_add(4);
    FM::Testing::ReportAt(2 * Second, false);
    const auto epochs = lines.With("EpochDefer: ");
    ASSERT_EQ(epochs.size(), 1u);
    EXPECT_NE(epochs[0].find("epochs/frame=4.5 "), std::string::npos) << epochs[0];
    EXPECT_NE(epochs[0].find("bumps/frame by opcode: op0x22=2.0 op0x10=2.0 op0x5=0.5"),
              std::string::npos)
        << epochs[0];
    // The flag was handed over by address, so a change to it reaches the monitor without another
    // SetEpochSource call.
    enabled = false;
    FM::presented_frames.fetch_add(4);
    FM::Testing::ReportAt(3 * Second, false);
    EXPECT_EQ(lines.With("EpochDefer: ").size(), 1u);
}

TEST_F(FaultMonitorTest, HeapWriteBlockLine) {
    FM::Testing::ReportAt(Second, true);
    // Changed without frames: saved, not logged.
    FM::heap_block_widened.fetch_add(3);
    FM::Testing::ReportAt(2 * Second, false);
    EXPECT_TRUE(lines.With("HeapWriteBlock: ").empty());
    // Frames and a change: logged.
    FM::heap_block_kept.fetch_add(2);
    FM::presented_frames.fetch_add(2);
    FM::Testing::ReportAt(3 * Second, false);
    const auto heap = lines.With("HeapWriteBlock: ");
    ASSERT_EQ(heap.size(), 1u);
    EXPECT_NE(heap[0].find("widened/frame=0.0 kept_single/frame=1.0 "), std::string::npos)
        << heap[0];
    // Frames, nothing changed: no line.
    FM::presented_frames.fetch_add(2);
    FM::Testing::ReportAt(4 * Second, false);
    EXPECT_EQ(lines.With("HeapWriteBlock: ").size(), 1u);
}

TEST_F(FaultMonitorTest, UnwritableLogFolderWarnsAndGoesOn) {
    // No folder can be created below /proc/self, so opening the CSV fails whatever rights the test
    // runs with.
    FM::Testing::SetLogFolder("/proc/self/no-such-folder");
    FM::frame_max_ns.store(5);
    FM::Testing::ReportAt(Second, true);
    ASSERT_EQ(lines.warnings.size(), 1u);
    EXPECT_EQ(lines.warnings[0].rfind("FaultMonitor: could not open /proc/self/no-such-folder/"
                                      "fault_rate_",
                                      0),
              0u);
    FM::Testing::ReportAt(2 * Second, false);
    EXPECT_EQ(lines.With("FaultRate: ").size(), 1u);
    // Without rows the frame-time counters are not taken.
    EXPECT_EQ(FM::frame_max_ns.exchange(0), 5u);
}

TEST_F(FaultMonitorTest, InfoOffPrintsNothingButResets) {
    // Same sink, but report lines are switched off. The CSV goes on, which is why a header and one
    // row are expected at the end, and the idle and frame-time counters are taken although nothing
    // is printed.
    FM::Testing::SetOutput(
        [this](bool warning, const std::string& line) {
            std::scoped_lock lock{lines.mutex};
            (warning ? lines.warnings : lines.lines).push_back(line);
        },
        false);
    FM::Testing::SetSwitches({.write_pages = true});
    FM::Testing::ReportAt(Second, true);
    FM::front_idle_ns.fetch_add(123);
    FM::frame_max_ns.store(9);
    FM::RecordWriteFaultPage(0x4000);
    FM::presented_frames.fetch_add(1);
    FM::Testing::ReportAt(2 * Second, false);
    EXPECT_TRUE(lines.lines.empty());
    EXPECT_EQ(FM::front_idle_ns.load(), 0u);
    EXPECT_EQ(FM::frame_max_ns.load(), 0u);
    // The write table waits for a logged report.
    EXPECT_TRUE(FM::Inspect::WriteFaultPageOf(4).has_value());
    EXPECT_EQ(CsvLines().size(), 2u);
}

// The reporter thread itself: it reports at its interval and stops at once
// when the reporter goes.
TEST_F(FaultMonitorTest, ReporterThreadReportsAndStops) {
    FM::Testing::SetIntervalMs(250);
    {
        // The reporter lives only in this block: leaving it ends the thread, so the checks below
        // run on a settled set of lines.
        FM::Reporter reporter;
        while (lines.With("FaultRate: ").empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
        }
    }
    EXPECT_EQ(lines.With("FaultMonitor: reporting every 250 ms").size(), 1u);
    EXPECT_EQ(lines
                  .With("FaultMonitor: timers=false details=false (disabled columns are "
                        "unavailable)")
                  .size(),
              1u);
    // At least the header and one row; a further report may have fitted in before the reporter
    // ended.
    EXPECT_GE(CsvLines().size(), 2u);
}

// Stop ends the reporter Start made, before the process exits (the
// graphics library's shutdown calls it: exit destroys what the thread
// reads); a second Stop does nothing. In a child process, since the
// reporter Start makes is the process's.
TEST_F(FaultMonitorTest, StopEndsTheReporterStartMade) {
    // The threadsafe style runs the test program anew for the child, which then starts without
    // threads or monitor state from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child only. The lines it collects are lost to the parent, so the verdict travels
    // in the exit code.
    const auto start_and_stop = [&] {
        FM::Testing::SetIntervalMs(250);
        FM::Start();
        while (lines.With("FaultRate: ").empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
        }
        FM::Stop();
        FM::Stop();
        // A reporter still running writes a rate line each 250 ms.
        const size_t rate_lines = lines.With("FaultRate: ").size();
        // 600 ms covers two intervals of 250 ms, so a reporter that was still running would have
        // added a line.
        std::this_thread::sleep_for(std::chrono::milliseconds{600});
        // _exit skips static destructors and exit handlers, so nothing but Stop can have ended the
        // reporter.
        _exit(lines.With("FaultRate: ").size() == rate_lines ? 0 : 1);
    };
    EXPECT_EXIT(start_and_stop(), testing::ExitedWithCode(0), "");
}

// ---- Census ----

TEST_F(FaultMonitorTest, CensusWindowSwitch) {
    // Unset means 10 s, but an empty text reads as zero and is raised to the lower limit of 0.5;
    // 1000 is cut to the upper limit of 600.
    const struct {
        const char* text;
        double seconds;
    } cases[] = {{nullptr, 10.0}, {"", 0.5}, {"0.1", 0.5}, {"1000", 600.0}, {"2.5", 2.5}};
    for (const auto& c : cases) {
        if (c.text != nullptr) {
            setenv("ORVANE_GAME_MAIN_CENSUS_WINDOW_S", c.text, 1);
        } else {
            unsetenv("ORVANE_GAME_MAIN_CENSUS_WINDOW_S");
        }
        EXPECT_EQ(FM::CensusWindowSeconds(), c.seconds) << (c.text ? c.text : "unset");
    }
    unsetenv("ORVANE_GAME_MAIN_CENSUS_WINDOW_S");
}

TEST_F(FaultMonitorTest, CensusBlock) {
    // Off: nothing, not even the arming.
    FM::Testing::CensusAt(1000);
    EXPECT_TRUE(lines.lines.empty());
    FM::Testing::SetSwitches({.census = true, .job_census = true});
    const u64 start = 1000;
    // The first call with the census on opens the window and prints nothing.
    FM::Testing::CensusAt(start);
    EXPECT_TRUE(lines.lines.empty());
    // Over the 10 s window the 1 ms GPU wait prints as 0.1 ms/s and the 10 ms wait and queue time
    // as 1.0 ms/s each. A single event in 10 s rounds to 0/s, so the rates show 0 beside times
    // that are not.
    std::thread{[] {
        FM::MarkGameMainThread();
        FM::t_gpu_wait_tag = 3;
        FM::NoteGameMainGpuWait(TicksPerSecond / 1000);
        FM::NoteGameMainWait(FM::WaitSendCommand + 2, TicksPerSecond / 100);
        FM::g_sc_queue_ticks[2] += TicksPerSecond / 100;
        FM::NoteWriteFaultCensus(0x8000, 3500, 1);
    }}.join();
    // Comes from an unmarked thread, so it counts for all guest threads only. Their mean is (1.0 +
    // 2.0) / 2 = 1.5 us, while Game:Main keeps its own 1.0 us and shows the texture class with no
    // cost.
    FM::NoteWriteFaultCensus(0x9000, 7000, 4);
    // Before the window ends: nothing.
    FM::Testing::CensusAt(start + 9 * TicksPerSecond);
    EXPECT_TRUE(lines.lines.empty());
    FM::Testing::CensusAt(start + 10 * TicksPerSecond);
    const auto main = lines.With("GameMain census: ");
    ASSERT_EQ(main.size(), 1u);
    EXPECT_EQ(main[0].rfind("GameMain census: window 10.0s | Game:Main CPU -1 ms/s, blocked -1 "
                            "ms/s | waits equeue 0.0 ms/s (0/s) cond 0.0 ms/s (0/s)",
                            0),
              0u)
        << main[0];
    // The kinds that recorded nothing are printed too. The leading space makes the label match as
    // a whole word.
    for (const char* label :
         {"evflag", "sema", "sleep", "mutex", "join", "gnm SubmitDone idle-wait",
          "gnm submit idle-wait", "gnm DingDong idle-wait", "SendCommand fault-prepare",
          "SendCommand retry-settle", "SendCommand other"}) {
        EXPECT_NE(main[0].find(std::string{" "} + label + " 0.0 ms/s (0/s)"), std::string::npos)
            << label;
    }
    EXPECT_NE(main[0].find(" SendCommand fault-finish 1.0 ms/s (0/s) SendCommand other"),
              std::string::npos)
        << main[0];
    EXPECT_NE(main[0].find(" | q13 SendCommand queue/run ms/s: prepare 0.0/0.0 settle 0.0/0.0 "
                           "finish 1.0/0.0 other 0.0/0.0 | total timed waits 1 ms/s |"),
              std::string::npos)
        << main[0];
    // The owner texts list the classes any thread faulted in, each with the
    // group's own rate and cost.
    EXPECT_NE(main[0].find("write faults on Game:Main 0/s = 0.0 ms/s (1.0 us each), by owner: "
                           "buffer 0/s 1.0us texture 0/s 0.0us | all guest threads 0/s = 0.0 "
                           "ms/s (1.5 us each), by owner: buffer 0/s 1.0us texture 0/s 2.0us |"),
              std::string::npos)
        << main[0];
    EXPECT_NE(main[0].find("Game:Main rest (CPU - write faults) -1 ms/s"), std::string::npos);
    const auto gpu = lines.With("GameMain census GPU waits on Game:Main");
    ASSERT_EQ(gpu.size(), 1u);
    EXPECT_NE(gpu[0].find("7 texture dl sync, 0 untagged): [0xa003 0x0 0x0 0x0] 0.1 ms/s 0/s"),
              std::string::npos)
        << gpu[0];
    EXPECT_EQ(lines.With("GameMain census gnm idle waits, all threads: gnm SubmitDone").size(), 1u);
    EXPECT_EQ(lines.With("GameMain census placement").size(), 2u);
    EXPECT_EQ(lines.With("GameMain census RIP").size(), 2u);
    EXPECT_EQ(lines.With("GameMain census delay(): ").size(), 1u);
    EXPECT_EQ(lines.With("JobCensus ").size(), 5u);
    // Everything was taken: the next window starts from zero.
    EXPECT_EQ(FM::Inspect::GameMainGpuWaitCount(), 0u);
    EXPECT_EQ(FM::Inspect::WriteFaultCensusCount(1, true), 0u);
}

TEST_F(FaultMonitorTest, CensusWithoutJobCensusWritesNoJobLines) {
    FM::Testing::SetSwitches({.census = true});
    FM::Testing::CensusAt(1000);
    std::thread{[] { FM::NoteNativeRecCycles(1); }}.join();
    // 11 s instead of 10: a check that comes after the end of the window closes it just as well.
    FM::Testing::CensusAt(1000 + 11 * TicksPerSecond);
    EXPECT_EQ(lines.With("GameMain census: ").size(), 1u);
    EXPECT_TRUE(lines.With("JobCensus").empty());
}

// The page manager records every read fault from its SIGSEGV handler: the
// record neither allocates nor builds the monitor's state there, even as
// the program's first use of it (a fresh program takes one real fault).
TEST(FaultMonitorSignals, ReadFaultRecordAllocatesNothing) {
    // A child process is needed because the earlier tests here have already used the monitor, so
    // its first use cannot be observed in this one.
    const testing_support::ProcessResult run =
        testing_support::RunProgram({TOVI_FAULT_MONITOR_ALLOC_PROBE});
    EXPECT_EQ(run.status, 0) << run.err;
    // Compares the first line with its newline. If there is no newline, npos + 1 wraps to 0 and
    // the empty text fails the comparison.
    EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), "read=0 allocations=0 recorded=1\n")
        << run.err;
}

// The write-fault page table and the write-fault census (behind
// ORVANE_WRITE_FAULT_PAGES and ORVANE_GAME_MAIN_CENSUS) record from the
// same handler without allocating, also when a frame holds more pages than
// their tables: three frames of 70,000 pages each. The granule and census
// counts stay exact (the first two frames are complete).
TEST(FaultMonitorSignals, WriteFaultRecordsAllocateNothing) {
    const testing_support::ProcessResult run =
        testing_support::RunProgram({TOVI_FAULT_MONITOR_ALLOC_PROBE},
                                    {"ORVANE_WRITE_FAULT_PAGES=1", "ORVANE_GAME_MAIN_CENSUS=1"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The third frame is still open, so two frames count: 2 * 70,000 = 140,000 pages. 70,000 pages
    // of 4 KB touch 274 blocks of 1 MB, and twice that is 548.
    EXPECT_EQ(run.out, "read=0 allocations=0 recorded=1\n"
                       "write allocations=0 first=3/3 readback=3/3 granule frames=2 pages=140000 "
                       "1M=548 census frames=2 main=140000 all=140000\n")
        << run.err;
}

} // namespace

namespace {

// What one posted command added: the queue and run ticks of its kind and the
// game-main waits of that kind.
struct PostedTimes {
    u64 queued;
    u64 ran;
    u64 waits;
    // Counted by the command itself, so it shows that the command ran exactly once even where
    // nothing is timed.
    u32 runs;
};

PostedTimes PostOnce(bool game_main, s32 sendcmd_kind) {
    PostedTimes out{};
    // A fresh thread keeps the game-main mark and the command kind away from the test thread. It
    // is joined before out is returned.
    std::thread{[&] {
        if (game_main) {
            FM::MarkGameMainThread();
        }
        FM::t_sendcmd_kind = sendcmd_kind;
        const u32 k = static_cast<u32>(sendcmd_kind) & 3;
        // The totals belong to the process and may hold ticks from earlier posts, so the result is
        // the difference around this one.
        const u64 queued = FM::g_sc_queue_ticks[k].load();
        const u64 ran = FM::g_sc_run_ticks[k].load();
        const u64 waits = FM::Inspect::WaitCount(FM::WaitSendCommand + k, true);
        // The frame runs on another thread, as on the command processor,
        // and takes at least one tick.
        FM::PostTimed([](auto& frame) { std::thread{[&] { frame(); }}.join(); },
                      [&] {
                          ++out.runs;
                          const u64 t = Common::FencedRDTSC();
                          // Waits for the counter to move, so the run time cannot be zero and a
                          // nonzero check is enough.
                          while (Common::FencedRDTSC() == t) {
                          }
                      });
        out.queued = FM::g_sc_queue_ticks[k].load() - queued;
        out.ran = FM::g_sc_run_ticks[k].load() - ran;
        out.waits = FM::Inspect::WaitCount(FM::WaitSendCommand + k, true) - waits;
    }}.join();
    return out;
}

} // namespace

// A command posted from the game's main thread with the census on adds its
// queued and running ticks and one wait, at the low two bits of its kind;
// from another thread, or with the census off, it only runs.
TEST_F(FaultMonitorTest, PostedCommandsOfTheGameMainThreadAreTimedByKind) {
    struct Case {
        bool census;
        bool game_main;
        s32 kind;
        bool timed;
    };
    // Kind 7 has low bits 3 and must be booked in slot 3. The last two cases each lack one
    // condition, the thread or the census, so their ticks and waits must stay unchanged.
    for (const Case c : {Case{true, true, 2, true}, Case{true, true, 7, true},
                         Case{true, false, 1, false}, Case{false, true, 0, false}}) {
        SCOPED_TRACE(testing::Message() << c.census << c.game_main << c.kind);
        FM::Testing::SetSwitches({.census = c.census});
        const PostedTimes t = PostOnce(c.game_main, c.kind);
        EXPECT_EQ(t.runs, 1u);
        EXPECT_EQ(t.waits, c.timed ? 1u : 0u);
        EXPECT_EQ(t.queued != 0, c.timed);
        EXPECT_EQ(t.ran != 0, c.timed);
    }
}
