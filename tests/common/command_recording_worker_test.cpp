// Common::CommandRecordingWorker without a GPU: record layout, order and
// single destruction of a million commands (also run under ThreadSanitizer
// by scripts/tsan.sh), errors carried back to the producer, chunk hand-over,
// the producer's wait for space, record-context chunk lists and lanes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/command_recording_worker.h"
#include "tests/support/event_bound.h"

namespace {

using Worker = Common::CommandRecordingWorker<128, 65536>;

// A command that checks it runs in order and counts its own destruction;
// a moved-from copy counts nothing.
struct Counted {
    u64 index;
    u64* next;                   // touched by the running thread only
    std::atomic<u32>* destroyed; // per index
    std::atomic<u64>* out_of_order;
    // True for the one instance that still stands for the command; the move constructor passes it
    // on, so temporaries die uncounted.
    bool owner = true;

    Counted(u64 index_, u64* next_, std::atomic<u32>* destroyed_, std::atomic<u64>* out_of_order_)
        : index{index_}, next{next_}, destroyed{destroyed_}, out_of_order{out_of_order_} {}
    Counted(Counted&& other) noexcept
        : index{other.index}, next{other.next}, destroyed{other.destroyed},
          out_of_order{other.out_of_order}, owner{std::exchange(other.owner, false)} {}
    ~Counted() {
        if (owner) {
            destroyed[index].fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Sets the expected index from this command even after a mismatch, so one gap is counted once
    // and not again for every later command.
    void operator()() {
        if (*next != index) {
            out_of_order->fetch_add(1, std::memory_order_relaxed);
        }
        *next = index + 1;
    }
};

TEST(CommandRecordingWorker, Layouts) {
    // Expected offsets for a record placed at start. In the third case the header moves from 3 to
    // 8 and ends at 40, the callable goes to the next multiple of 64, which is 64, and ends at 72,
    // the payload is aligned to 16 at 80, and its 5 bytes end at 85, rounded up to 88. A record
    // ending exactly at 65536 still fits.
    struct Case {
        u64 start, size, align, payload;
        u64 header, callable, payload_at, end;
        bool fits;
    };
    const Case cases[] = {
        {0, 32, 8, 0, 0, 32, 64, 64, true},
        {0, 112, 8, 0, 0, 32, 144, 144, true},
        {3, 8, 64, 5, 8, 64, 80, 88, true},
        {65000, 400, 8, 0, 65000, 65032, 65440, 65440, true},
        {65000, 600, 8, 0, 65000, 65032, 65632, 65632, false},
        {0, 16, 8, 65536 - 48, 0, 32, 48, 65536, true},
    };
    for (const Case& c : cases) {
        const auto layout = Worker::LayoutCommand(c.start, c.size, c.align, c.payload);
        EXPECT_EQ(layout.header, c.header) << c.start << " " << c.size;
        EXPECT_EQ(layout.callable, c.callable) << c.start << " " << c.size;
        EXPECT_EQ(layout.payload, c.payload_at) << c.start << " " << c.size;
        EXPECT_EQ(layout.end, c.end) << c.start << " " << c.size;
        EXPECT_EQ(layout.fits, c.fits) << c.start << " " << c.size;
    }
    // Each case makes a different step of the layout wrap. With start at max - 6, rounding up to 8
    // already overflows; with max - 20 the rounding succeeds but adding the 32-byte header does
    // not. A payload of max - 50 placed at 48 still adds up, and only rounding the end fails.
    struct Overflow {
        u64 start, size, align, payload;
        const char* message;
    };
    const u64 max = ~u64{0};
    const Overflow overflows[] = {
        {max - 6, 8, 8, 0, "command recording worker layout overflow"},
        {max - 20, 8, 8, 0, "command recording worker header overflow"},
        {0, max - 20, 8, 0, "command recording worker callable overflow"},
        {0, max - 40, 8, 0, "command recording worker layout overflow"},
        {0, 8, 8, max - 30, "command recording worker payload overflow"},
        {0, 8, 8, max - 50, "command recording worker end overflow"},
    };
    for (const Overflow& o : overflows) {
        try {
            Worker::LayoutCommand(o.start, o.size, o.align, o.payload);
            ADD_FAILURE() << o.message;
        } catch (const std::length_error& error) {
            EXPECT_STREQ(error.what(), o.message);
        }
    }
}

TEST(CommandRecordingWorker, PoolChunkSwitch) {
    // Numbers are clamped to the range 2 to 64, so "1" gives 2 and "100" gives 64. Unset, "0" and
    // text that is no number all give the default of 10.
    const std::pair<const char*, u64> cases[] = {{nullptr, 10}, {"0", 10},  {"1", 2},
                                                 {"2", 2},      {"64", 64}, {"100", 64},
                                                 {"abc", 10},   {"17", 17}};
    for (const auto& [value, chunks] : cases) {
        EXPECT_EQ(Worker::PoolChunksFrom(value), chunks) << (value ? value : "unset");
    }
}

TEST(CommandRecordingWorker, AMillionCommandsRunInOrderAndAreDestroyedOnce) {
    constexpr u64 kCommands = 1'000'000;
    auto destroyed = std::make_unique<std::atomic<u32>[]>(kCommands);
    std::atomic<u64> out_of_order{0};
    u64 next = 0;
    {
        // Only four chunks serve the million commands, so chunks are reused many times. The inner
        // scope destroys the worker before the checks below, so a second destruction during its
        // teardown would be counted too.
        Worker worker{4, true, 0};
        for (u64 i = 0; i < kCommands; ++i) {
            worker.Append(Counted{i, &next, destroyed.get(), &out_of_order});
            // Flushes ten times over the run, so partly filled chunks are handed over among the
            // full ones.
            if (i % 100'000 == 99'999) {
                worker.FlushChunk(false);
            }
        }
        worker.WaitIdle();
        const auto counters = worker.ReadCounters();
        EXPECT_EQ(counters.appended, kCommands);
        EXPECT_EQ(counters.finished, kCommands);
        EXPECT_GT(counters.chunks_handed, 1000u); // 32 + 24 bytes a record
    }
    EXPECT_EQ(next, kCommands);
    EXPECT_EQ(out_of_order.load(), 0u);
    u64 wrong = 0;
    // Sums up the mismatches so that a failure gives one message and not up to a million.
    for (u64 i = 0; i < kCommands; ++i) {
        wrong += destroyed[i].load() != 1 ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(CommandRecordingWorker, AThrowDropsTheRestAndReachesTheProducerEveryTime) {
    std::vector<int> ran;
    std::atomic<int> destroyed{0};
    // Commands before index 3 record themselves. Command 3 throws before its push_back, so it
    // never shows up in ran, but its destruction is counted like the others.
    struct Step {
        std::vector<int>* ran;
        std::atomic<int>* destroyed;
        int index;
        bool owner = true;
        Step(std::vector<int>* r, std::atomic<int>* d, int i) : ran{r}, destroyed{d}, index{i} {}
        Step(Step&& o) noexcept
            : ran{o.ran}, destroyed{o.destroyed}, index{o.index}, owner{std::exchange(o.owner,
                                                                                      false)} {}
        ~Step() {
            if (owner) {
                ++*destroyed;
            }
        }
        void operator()() {
            if (index == 3) {
                throw std::runtime_error("command 3 failed");
            }
            ran->push_back(index);
        }
    };
    Worker worker{10, false, 0};
    for (int i = 0; i < 10; ++i) {
        worker.Append(Step{&ran, &destroyed, i});
    }
    // Two rounds show that the stored error is not cleared by the first rethrow.
    for (int round = 0; round < 2; ++round) {
        try {
            worker.WaitIdle();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "command 3 failed");
        }
    }
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    // All ten are destroyed, including command 3, which threw, and commands 4 to 9, which were
    // dropped without running.
    EXPECT_EQ(destroyed.load(), 10);
    EXPECT_TRUE(worker.Failed());
    // The next append takes the locked path and rethrows too.
    EXPECT_THROW(worker.Append([] {}), std::runtime_error);
}

// A command whose copy throws (as a captured object's copy may with
// bad_alloc) is not appended; the commands before and after it run in order
// and each is destroyed once. Only the copies made into chunks count.
TEST(CommandRecordingWorker, ACopyThatThrowsLeavesNoHoleInTheChunk) {
    struct Fragile {
        int index;
        std::vector<int>* ran;
        std::atomic<int>* destroyed;
        bool throws;
        // False for the object the test builds itself and true for a copy, so the loop's local
        // command adds nothing to the counts when it goes out of scope.
        bool owner = false;
        Fragile(int i, std::vector<int>* r, std::atomic<int>* d, bool t)
            : index{i}, ran{r}, destroyed{d}, throws{t} {}
        Fragile(const Fragile& o)
            : index{o.index}, ran{o.ran}, destroyed{o.destroyed}, throws{o.throws}, owner{true} {
            // An object whose constructor throws never has its destructor run, so the failing
            // index must stay at a count of 0.
            if (o.throws) {
                throw std::bad_alloc();
            }
        }
        ~Fragile() {
            if (owner) {
                ++destroyed[index];
            }
        }
        void operator()() {
            ran->push_back(index);
        }
    };
    struct Case {
        const char* name;
        bool chunk_list;
        int failing; // first record of a chunk, or one in the middle
    };
    const Case cases[] = {{"append first", false, 0},
                          {"append middle", false, 5},
                          {"chunk list first", true, 0},
                          {"chunk list middle", true, 5}};
    constexpr int kCommands = 12;
    for (const Case& c : cases) {
        // Both are declared before the worker and so outlive it, because the commands hold
        // pointers to them until they are destroyed.
        std::vector<int> ran;
        std::atomic<int> destroyed[kCommands]{};
        Worker worker{10, false, 0};
        Worker::ChunkList list;
        list.worker = &worker;
        for (int i = 0; i < kCommands; ++i) {
            const Fragile command{i, &ran, destroyed, i == c.failing};
            const auto add = [&] {
                if (c.chunk_list) {
                    // The copy is made inside the callback, so the exception leaves from the
                    // middle of Push and not from the evaluation of its arguments.
                    worker.Push<Fragile>(list, 16, [&](std::byte*) { return Fragile(command); });
                } else {
                    worker.Append(command);
                }
            };
            if (i == c.failing) {
                EXPECT_THROW(add(), std::bad_alloc) << c.name;
            } else {
                add();
            }
        }
        // Commands pushed to a list reach the worker only through this submit, whereas appended
        // ones are handed over by WaitIdle at the latest.
        if (c.chunk_list) {
            worker.SubmitChunks(list);
        }
        worker.WaitIdle();
        std::vector<int> expected;
        for (int i = 0; i < kCommands; ++i) {
            if (i != c.failing) {
                expected.push_back(i);
            }
        }
        EXPECT_EQ(ran, expected) << c.name;
        for (int i = 0; i < kCommands; ++i) {
            EXPECT_EQ(destroyed[i].load(), i == c.failing ? 0 : 1) << c.name << " command " << i;
        }
        // A failed copy is reported to the caller on the spot. It must not put the worker into the
        // failed state that a throwing command causes, and the record is left out of the appended
        // count, giving 11 of 12.
        EXPECT_FALSE(worker.Failed()) << c.name;
        EXPECT_EQ(worker.ReadCounters().appended, u64{kCommands - 1}) << c.name;
    }
}

TEST(CommandRecordingWorker, ExactlyFullChunkIsHandedOverAtOnce) {
    Worker worker{10, false, 0};
    std::atomic<int> runs{0};
    // 32-byte header + 8-byte callable + payload padding: 48 bytes a record
    // with a 8-byte payload; 65536 / 64 = 1024 records of 64 bytes.
    struct Hit {
        std::atomic<int>* runs;
        void operator()() {
            ++*runs;
        }
    };
    for (int i = 0; i < 1024; ++i) {
        // Header at 0 to 32, callable at 32 to 40, payload aligned to 48 and ending at 64: each
        // record takes 64 bytes, so 1024 of them fill the chunk with nothing left over.
        worker.Emplace<Hit>(16, [&](std::byte*) { return Hit{&runs}; });
    }
    // Handed over by the 1024th append without a flush.
    for (long spin = 0;
         spin < testing_support::kEventBound / std::chrono::milliseconds{1} && runs.load() != 1024;
         ++spin) {
        // Polls instead of calling WaitIdle, which hands over the current chunk itself and would
        // hide a missing hand-over. One sleep is a millisecond, so the spin limit is the event
        // bound in milliseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    EXPECT_EQ(runs.load(), 1024);
    EXPECT_EQ(worker.ReadCounters().chunks_handed, 1u);
    // A record that cannot fit an empty chunk is refused before anything is written.
    try {
        // The payload alone is as large as a chunk, so with the header in front it cannot fit. The
        // appended count at the end stays at 1024.
        worker.Emplace<Hit>(65536, [&](std::byte*) { return Hit{&runs}; });
        ADD_FAILURE() << "no error";
    } catch (const std::length_error& error) {
        EXPECT_STREQ(error.what(), "command recording worker command exceeds chunk size");
    }
    worker.WaitIdle();
    EXPECT_EQ(worker.ReadCounters().appended, 1024u);
}

TEST(CommandRecordingWorker, ProducerWaitsForAFreeChunk) {
    // Two chunks are the whole pool here, so a blocked chunk 0 leaves the producer just chunk 1 to
    // write into.
    Worker worker{2, true, 0};
    std::atomic<bool> release{false};
    worker.Append([&] {
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    });
    worker.FlushChunk(false); // chunk 0 runs and blocks
    // Chunk 0 is freed 50 ms after this thread began to wait for it,
    // however late that is.
    const pid_t producer = gettid();
    std::thread releaser([&] {
        testing_support::WaitUntilAsleep(producer);
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
        release = true;
    });
    // Chunk 1 fills with large records and is handed over; the next record
    // needs a third chunk and waits for chunk 0 to be freed.
    struct Big {
        u8 bytes[4000];
        void operator()() {}
    };
    // A record takes 32 + 4000 = 4032 bytes, so 16 fit in a chunk. The first 16 fill chunk 1 and
    // the 17th has to wait; 40 records are enough to reach that point with room to spare.
    for (int i = 0; i < 40; ++i) {
        worker.Append(Big{});
    }
    releaser.join();
    worker.WaitIdle();
    // The bound is 10 ms against a release that comes 50 ms after the wait began, which leaves a
    // margin for timing noise.
    EXPECT_GT(worker.ReadCounters().space_wait_ns, 10'000'000u);
}

TEST(CommandRecordingWorker, ContextChunksRunAfterTheCurrentChunk) {
    Worker worker{10, false, 0};
    std::vector<int> order;
    Worker::ChunkList list;
    list.worker = &worker;
    struct Push {
        std::vector<int>* order;
        int value;
        void operator()() {
            order->push_back(value);
        }
    };
    // Pushed before the two appends below but expected to run after them: the list keeps its own
    // chunks, and their place in the order is set by SubmitChunks.
    worker.Push<Push>(list, 0, [&](std::byte*) { return Push{&order, 10}; });
    worker.Push<Push>(list, 0, [&](std::byte*) { return Push{&order, 11}; });
    worker.Append(Push{&order, 1});
    worker.Append(Push{&order, 2});
    EXPECT_EQ(list.pushed, 2u);
    worker.SubmitChunks(list);
    EXPECT_TRUE(list.chunks.empty());
    worker.WaitIdle();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 10, 11}));
    // A discarded list destroys its commands unrun.
    worker.Push<Push>(list, 0, [&](std::byte*) { return Push{&order, 99}; });
    worker.Discard(list);
    // Waits before the size check, so that a discarded command that had been queued after all
    // would have had time to run.
    worker.WaitIdle();
    EXPECT_EQ(order.size(), 4u);
    try {
        // The list path refuses an oversized command as Emplace does, but with a message of its
        // own.
        worker.Push<Push>(list, 65536, [&](std::byte*) { return Push{&order, 0}; });
        ADD_FAILURE() << "no error";
    } catch (const std::length_error& error) {
        EXPECT_STREQ(error.what(), "command recording sink: command exceeds chunk size");
    }
}

// Lane number of the current thread, set by the callback given to the worker; -1 marks a thread
// for which it never ran.
thread_local int t_lane = -1;

TEST(CommandRecordingWorker, BatchesAlternateBetweenTwoLanes) {
    // Two lanes may run commands at the same time, so the shared vector needs a lock. The order of
    // entries across lanes is not fixed, which is why the checks look only at each entry's pairing
    // of batch and lane.
    std::mutex mutex;
    std::vector<std::pair<int, int>> runs; // (batch, lane)
    Worker worker{10, false, 2, [](u64 k) { t_lane = static_cast<int>(k); }};
    for (int batch = 0; batch < 4; ++batch) {
        for (int i = 0; i < 3; ++i) {
            worker.Append([&, batch] {
                std::scoped_lock lock{mutex};
                runs.emplace_back(batch, t_lane);
            });
        }
        // Passing true closes the batch, so the next commands go to the other lane: batches 0 and
        // 2 to lane 0, batches 1 and 3 to lane 1. Each batch is one chunk, giving two chunks a
        // lane.
        worker.FlushChunk(true);
    }
    worker.WaitIdle();
    ASSERT_EQ(runs.size(), 12u);
    for (const auto& [batch, lane] : runs) {
        EXPECT_EQ(lane, batch % 2) << batch;
    }
    EXPECT_EQ(worker.LaneChunksRun(0), 2u);
    EXPECT_EQ(worker.LaneChunksRun(1), 2u);
}

TEST(CommandRecordingWorker, IdleWorkerReturnsAtOnce) {
    Worker worker{10, false, 0};
    worker.WaitIdle();
    // With nothing recorded, the batch counter still advances, but no empty chunk is handed over.
    worker.FlushChunk(true);
    EXPECT_EQ(worker.BatchCounter(), 1u);
    EXPECT_EQ(worker.ReadCounters().chunks_handed, 0u);
}

TEST(CommandRecordingWorker, RecordBytesLineEvery2To21Records) {
    // Nine types; entries are told apart by the address of their name.
    static const std::string long_name = std::string(100, 'x') + "_tail";
    const char* names[9] = {"a", "b", "c", "d", "e", "f", "g", "h", long_name.c_str()};
    testing::internal::CaptureStderr();
    const u64 total = u64{1} << 21;
    for (u64 i = 0; i < total; ++i) {
        const u64 type = i % 9;
        Worker::NoteRecordBytes(names[type], 16 * (type + 1));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // 2097152 = 9 * 233016 + 8: types 0..7 got one record more than type 8.
    u64 sum = 0;
    // The total covers all nine types, including type 0, which the printed line leaves out.
    for (u64 type = 0; type < 9; ++type) {
        sum += (233016 + (type < 8 ? 1 : 0)) * 16 * (type + 1);
    }
    // Entries are sorted by total bytes, largest first, so type 8 leads despite having one record
    // fewer. Its name is 105 characters long and only the last 90 are printed.
    std::string expected = "RECORD_BYTES: records 2097152 bytes " + std::to_string(sum) +
                           " | 233016x 144B " + long_name.substr(long_name.size() - 90);
    // Stops at type 1 because the line holds eight entries, and type 0 with 16 bytes a record has
    // the smallest total.
    for (int type = 7; type >= 1; --type) {
        expected += " | 233017x " + std::to_string(16 * (type + 1)) + "B " + names[type];
    }
    EXPECT_EQ(err, expected + "\n");
}

} // namespace
