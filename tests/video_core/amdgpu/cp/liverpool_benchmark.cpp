// Parse rate of the command processor: long command buffers of the packet
// mix a frame has, drawn from a seeded generator so that no short pattern
// repeats, parsed into a stand-in renderer that only counts. The draw queue
// gets context and shader register runs of varied lengths, index and
// instance setup, indexed and auto draws and no-ops; a compute ring gets
// shader register runs, dispatches, cache flushes, no-ops and label writes.
// Beside each the yardstick: a memcpy of the same bytes. Both rotate over
// copies of the stream larger than the caches, so each pass reads cold
// bytes; the submitter sleeps until the stream's last draw or dispatch.
// Beside both, the floor of a packet-by-packet parser: a bare walk over the
// same streams' packets.
// The draw stream runs through each route of the command processor: in one
// piece (split 0), and split into a front and a back (1 synchronous, 2
// run-ahead), where the front journals the registers and turns each draw
// into a draw record that the back executes into the stand-in.
//
// The split front's posts: a compute stream of WRITE_DATA and RELEASE_MEM
// packets posted to run ahead, beside the same stream drained at every
// packet, and a memcpy of the stream's bytes as the yardstick.
//
// The back's records through the A1 census beside the same records run
// plainly, with a memcpy of their bytes as the yardstick.
//
// The split channel itself: records per second from a producer to a
// consumer thread, beside a std::mutex and condition-variable queue moving
// the same records; and a CallSync round trip beside a condition-variable
// ping-pong between two threads. Beside both, the host's floor for the
// same handover: a bare ring moving the same records, and the split front's
// records of the draw stream replayed through it, alone and at each draw of
// the direct route's parse of the same streams (the composed floor); and the
// split route, the direct route and both floors timed part by part on the
// same streams in one benchmark, whose ratios do not drift with the host.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <span>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <optional>
#include <random>
#include <semaphore>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>

#include "tests/video_core/amdgpu/counting_rasterizer.h"
#include "tests/video_core/amdgpu/pm4_builder.h"
#include "tests/video_core/amdgpu/test_runtime.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/cp/liverpool_common.h"
#include "video_core/amdgpu/cp/rasterizer_interface.h"
#include "video_core/amdgpu/defs/register_copy.h"

namespace {

using AmdGpu::PM4ItOpcode;

using AmdGpuBench::CountingRasterizer;

// A command buffer and what it holds; it ends with a draw or dispatch.
struct Stream {
    std::vector<u32> words;
    u64 packets = 0;
    u64 ends = 0; // draws or dispatches
};

// Writes a stream's packets from a seeded generator.
class StreamWriter {
public:
    explicit StreamWriter(u32 seed) : random(seed) {}

    u32 Below(u32 n) {
        return static_cast<u32>(random() % n);
    }
    std::vector<u32> Values(u32 count, u32 base) {
        std::vector<u32> body(count);
        for (u32& v : body)
            v = base + Below(1024);
        return body;
    }
    void Packet(PM4ItOpcode opcode, const std::vector<u32>& body,
                AmdGpu::PM4ShaderType shader = AmdGpu::PM4ShaderType::Graphics) {
        stream.PacketOf(opcode, body, shader);
        ++result.packets;
    }
    Stream Finish(u64 ends) {
        result.words = stream.Words();
        result.ends = ends;
        return std::move(result);
    }

private:
    std::mt19937 random;
    test::Pm4Stream stream;
    Stream result;
};

// Draws with the state games write around them, varied.
Stream MakeDrawStream(u32 draw_count, u32 seed) {
    StreamWriter w(seed);
    const auto below = [&](u32 n) { return w.Below(n); };
    const auto values = [&](u32 count, u32 base) { return w.Values(count, base); };
    const auto packet = [&](PM4ItOpcode opcode, const std::vector<u32>& body) {
        w.Packet(opcode, body);
    };
    for (u32 i = 0; i < draw_count; ++i) {
        for (u32 n = below(4); n-- > 0;) {
            std::vector<u32> body = values(1 + below(12), i);
            body.insert(body.begin(), 0x200 + below(0x80));
            packet(PM4ItOpcode::SetContextReg, body);
        }
        for (u32 n = 1 + below(3); n-- > 0;) {
            std::vector<u32> body = values(1 + below(16), i);
            body.insert(body.begin(), below(2) == 0 ? 0x0C : 0x4C);
            packet(PM4ItOpcode::SetShReg, body);
        }
        if (below(4) == 0)
            packet(PM4ItOpcode::Nop, values(1 + below(6), 0));
        if (below(3) == 0)
            packet(PM4ItOpcode::NumInstances, {1 + below(2)});
        if (below(2) == 0) {
            packet(PM4ItOpcode::IndexType, {below(2)});
            const u32 count = 3 * (1 + below(200));
            const u64 base = 0x10'0000 + u64{i} * 64;
            packet(PM4ItOpcode::DrawIndex2,
                   {count, static_cast<u32>(base), static_cast<u32>(base >> 32) & 0xFF, count, 0});
        } else {
            packet(PM4ItOpcode::DrawIndexAuto, {3 * (1 + below(200)), 2});
        }
    }
    return w.Finish(draw_count);
}

// The label a compute stream's WRITE_DATA packets write.
alignas(8) u32 g_label = 0;

// Dispatches with the shader registers, cache flushes and label writes a
// compute ring carries around them, varied.
Stream MakeDispatchStream(u32 dispatch_count, u32 seed) {
    constexpr auto kCompute = AmdGpu::PM4ShaderType::Compute;
    StreamWriter w(seed);
    const u64 label = reinterpret_cast<uintptr_t>(&g_label);
    // Compute-program offsets: thread counts, program address, resources.
    constexpr std::array<std::pair<u32, u32>, 3> kSetups = {{{0x207, 3}, {0x20C, 2}, {0x212, 2}}};
    for (u32 i = 0; i < dispatch_count; ++i) {
        for (u32 n = w.Below(3); n-- > 0;) {
            const auto [offset, count] = kSetups[w.Below(3)];
            std::vector<u32> body = w.Values(count, i);
            body.insert(body.begin(), offset);
            w.Packet(PM4ItOpcode::SetShReg, body, kCompute);
        }
        // User data: resource descriptors and constants.
        const u32 first = w.Below(8);
        std::vector<u32> user = w.Values(1 + w.Below(16 - first), i);
        user.insert(user.begin(), 0x240 + first);
        w.Packet(PM4ItOpcode::SetShReg, user, kCompute);
        if (w.Below(4) == 0)
            w.Packet(PM4ItOpcode::AcquireMem, {0x2C400000, 0xFFFFFFFF, 0, 0, 0, 10}, kCompute);
        if (w.Below(8) == 0)
            w.Packet(PM4ItOpcode::Nop, w.Values(1 + w.Below(6), 0), kCompute);
        w.Packet(PM4ItOpcode::DispatchDirect, {1 + w.Below(64), 1 + w.Below(4), 1, 1}, kCompute);
        if (w.Below(16) == 0 && i + 1 < dispatch_count)
            w.Packet(PM4ItOpcode::WriteData,
                     {5u << 8, static_cast<u32>(label), static_cast<u32>(label >> 32), i},
                     kCompute);
    }
    return w.Finish(dispatch_count);
}

// Copies of a stream, each from its own seed, together larger than the
// last-level cache.
struct ColdStreams {
    std::vector<Stream> streams;
    u64 bytes = 0;
    size_t longest = 0;
    ColdStreams(Stream (*make)(u32, u32), u32 count) {
        for (u32 seed = 1; bytes < (64u << 20); ++seed) {
            streams.push_back(make(count, seed));
            bytes += streams.back().words.size() * 4;
            longest = std::max(longest, streams.back().words.size());
        }
    }
};

// CPU time the command processor's threads have run (its front and back
// when split), in nanoseconds (0 when none is found). Beside the real time
// it shows the parse cost on a machine busy with other work, where a thread
// waits for a core.
u64 ProcessorCpuNs() {
    u64 total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("orvane:GpuComma")) {
            std::ifstream schedstat(task.path() / "schedstat");
            u64 ns = 0;
            schedstat >> ns;
            total += ns;
        }
    }
    return total;
}

// Parses the cold streams one per iteration through `submit`.
template <typename Submit>
void ParseStreams(benchmark::State& state, const ColdStreams& cold, CountingRasterizer& raster,
                  AmdGpu::Liverpool& liverpool, Submit&& submit) {
    u64 packets = 0, ends = 0, bytes = 0;
    size_t next = 0;
    const u64 cpu_before = ProcessorCpuNs();
    const test::BackingReads reads_before = test::BackingReadsSoFar();
    for (auto _ : state) {
        const Stream& stream = cold.streams[next];
        next = (next + 1) % cold.streams.size();
        raster.target = ends + stream.ends;
        submit(stream.words);
        raster.reached.acquire();
        while (!liverpool.Idle()) {
            std::this_thread::yield();
        }
        packets += stream.packets;
        ends += stream.ends;
        bytes += stream.words.size() * 4;
    }
    state.SetBytesProcessed(static_cast<s64>(bytes));
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    // The processor thread's CPU milliseconds per stream.
    state.counters["cp_cpu_ms"] =
        benchmark::Counter(static_cast<double>(ProcessorCpuNs() - cpu_before) / 1e6,
                           benchmark::Counter::kAvgIterations);
    // The guest-memory reads of command words: how many per stream, and
    // the bytes they copied over the stream's bytes.
    const test::BackingReads reads = test::BackingReadsSoFar();
    state.counters["reads"] = benchmark::Counter(
        static_cast<double>(reads.reads - reads_before.reads), benchmark::Counter::kAvgIterations);
    state.counters["read_bytes_x"] =
        static_cast<double>(reads.bytes - reads_before.bytes) / static_cast<double>(bytes);
    if (raster.done != ends) {
        state.SkipWithError("draws or dispatches lost");
    }
}

// Arguments: draws per stream, split mode.
void BM_ParseDrawStream(benchmark::State& state) {
    const ColdStreams cold(MakeDrawStream, static_cast<u32>(state.range(0)));
    CountingRasterizer raster;
    AmdGpu::Liverpool liverpool{static_cast<int>(state.range(1))};
    liverpool.SetRasterizer(&raster);
    ParseStreams(state, cold, raster, liverpool,
                 [&](std::span<const u32> words) { liverpool.SubmitGfx(words, {}); });
}
BENCHMARK(BM_ParseDrawStream)
    ->ArgNames({"draws", "split"})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->Args({20000, 2})
    ->MinTime(1.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One mapped compute ring; each stream is submitted as a range of it, and
// the read pointer follows every packet as on the console.
void BM_ParseDispatchStream(benchmark::State& state) {
    const ColdStreams cold(MakeDispatchStream, static_cast<u32>(state.range(0)));
    CountingRasterizer raster;
    AmdGpu::Liverpool liverpool;
    liverpool.SetRasterizer(&raster);
    alignas(64) static u32 read_ptr = 0;
    const u32 vqid =
        liverpool.MapComputeQueue(reinterpret_cast<uintptr_t>(cold.streams[0].words.data()),
                                  &read_ptr, static_cast<u32>(cold.longest), 0);
    ParseStreams(state, cold, raster, liverpool,
                 [&](std::span<const u32> words) { liverpool.SubmitAsc(vqid, words); });
}
BENCHMARK(BM_ParseDispatchStream)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Yardstick: copying the same cold bytes.
void BM_MemcpySameBytes(benchmark::State& state, Stream (*make)(u32, u32)) {
    const ColdStreams cold(make, static_cast<u32>(state.range(0)));
    std::vector<u32> copy;
    for (const Stream& stream : cold.streams) {
        copy.resize(std::max(copy.size(), stream.words.size()));
    }
    u64 bytes = 0;
    size_t next = 0;
    for (auto _ : state) {
        const Stream& stream = cold.streams[next];
        next = (next + 1) % cold.streams.size();
        std::memcpy(copy.data(), stream.words.data(), stream.words.size() * 4);
        benchmark::ClobberMemory();
        bytes += stream.words.size() * 4;
    }
    state.SetBytesProcessed(static_cast<s64>(bytes));
}
BENCHMARK_CAPTURE(BM_MemcpySameBytes, draw, MakeDrawStream)
    ->Arg(20000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MemcpySameBytes, dispatch, MakeDispatchStream)
    ->Arg(20000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The floor of a parser that takes packets one by one, beside the parse
// and its memcpy: a walk over the same cold streams, in place, that reads
// each header, jumps on its opcode and, with `values` 1, copies a register
// packet's values into a register file as the parsers do (0: adds its first
// value). No checks, no guest-copy path, no draw or dispatch calls: what
// is left is the serial chain from one header to the next and the jump on a
// randomly mixed opcode. With `values` 2 it copies the values as with 1 but
// takes every packet's words from the parsers' own command fetch (the
// guest-copy path, read ahead in runs): the floor of a parser that reads
// guest command memory through that path, still with no check of its own.
void BM_WalkPackets(benchmark::State& state, Stream (*make)(u32, u32)) {
    const ColdStreams cold(make, static_cast<u32>(state.range(0)));
    const bool values = state.range(1) != 0;
    const bool fetched = state.range(1) == 2;
    // Room for any offset of the two blocks the streams write.
    std::vector<u32> file(AmdGpu::kNumRegs + 0x10000);
    constexpr u32 kContextAt = AmdGpu::kContextRegBase;
    constexpr u32 kShAt = AmdGpu::kShRegBase;
    u64 bytes = 0;
    u64 ends = 0;
    size_t next = 0;
    for (auto _ : state) {
        const Stream& stream = cold.streams[next];
        next = (next + 1) % cold.streams.size();
        const u32* const base = stream.words.data();
        const size_t size = stream.words.size();
        std::optional<AmdGpu::CommandFetch> fetch;
        if (fetched) {
            fetch.emplace(AmdGpu::CommandMemory::Guest, std::span{base, size}, "walk");
        }
        for (size_t at = 0; at < size;) {
            // The packet's words, as the parsers take them when fetched.
            const u32* packet = base + at;
            u32 dwords;
            if (fetched) {
                const std::span<const u32> rest{base + at, size - at};
                size_t ahead = 0;
                const u32* const first = fetch->Header(rest, ahead);
                dwords = first ? AmdGpu::PM4Header{*first}.PacketDwords() : 0;
                packet = first ? fetch->Packet(rest, first, ahead, dwords) : nullptr;
                if (!packet) {
                    state.SkipWithError("the command fetch could not read the stream");
                    return;
                }
            } else {
                dwords = AmdGpu::PM4Header{*packet}.PacketDwords();
            }
            const AmdGpu::PM4Header header{packet[0]};
            switch (header.Opcode()) {
            case PM4ItOpcode::SetContextReg:
            case PM4ItOpcode::SetShReg: {
                u32* const to = file.data() + (packet[1] & 0xFFFF) +
                                (header.Opcode() == PM4ItOpcode::SetShReg ? kShAt : kContextAt);
                if (values) {
                    AmdGpu::CopyRegisterValues(to, packet + 2, dwords - 2);
                } else {
                    *to += packet[2];
                }
                break;
            }
            case PM4ItOpcode::DrawIndex2:
            case PM4ItOpcode::DrawIndexAuto:
            case PM4ItOpcode::DispatchDirect:
                ++ends;
                benchmark::DoNotOptimize(ends);
                break;
            default:
                file[0] += packet[1];
                break;
            }
            at += dwords;
        }
        benchmark::ClobberMemory();
        bytes += size * 4;
    }
    state.SetBytesProcessed(static_cast<s64>(bytes));
    benchmark::DoNotOptimize(file.data());
    if (ends != state.iterations() * cold.streams[0].ends) {
        state.SkipWithError("draws or dispatches lost");
    }
}
BENCHMARK_CAPTURE(BM_WalkPackets, draw, MakeDrawStream)
    ->ArgNames({"draws", "values"})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->Args({20000, 2})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WalkPackets, dispatch, MakeDispatchStream)
    ->ArgNames({"dispatches", "values"})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->Args({20000, 2})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The split channel -----------------------------------------------------------

constexpr u32 kBenchRecordBytes = 64;
constexpr u32 kBenchRecordsPerPass = 100'000;

// Records through the channel: this thread writes and publishes every 16
// records; a consumer thread checks and retires them, reporting them done
// one by one or in batches of 16 (the argument, ORVANE_CP_SPLIT_DONE_BATCH).
// Each pass ends when the consumer has taken them all. `Emit` writes one
// pass: through the channel itself or through a run of it.
template <typename Emit>
void ChannelRecords(benchmark::State& state, Emit&& emit) {
    using AmdGpu::CpSplit::Channel;
    Channel channel{1u << 20};
    channel.SetDoneBatch(static_cast<u32>(state.range(0)));
    std::atomic<u64> sum{0};
    std::jthread consumer{[&](std::stop_token stop) {
        const std::atomic<u32> none{0};
        u64 local = 0;
        for (;;) {
            const AmdGpu::CpSplit::RecordHeader* header = channel.Next();
            if (header == nullptr) {
                if (channel.HasFrontExited() && channel.Next() == nullptr) {
                    break;
                }
                channel.WaitForWork(none, stop);
                continue;
            }
            u64 first = 0;
            std::memcpy(&first, header->Payload(), 8);
            local += first;
            channel.Done(header);
        }
        sum.store(local);
    }};
    u64 records = 0;
    for (auto _ : state) {
        emit(channel, records);
        channel.WaitDone(channel.CommittedSeq());
        records += kBenchRecordsPerPass;
    }
    channel.FrontExited();
    consumer.join();
    state.SetItemsProcessed(static_cast<s64>(records));
    if (sum.load() != records * (records - 1) / 2) {
        state.SkipWithError("records lost");
    }
}

// One pass of records written through `writer` (the channel or a run).
template <typename Writer>
void EmitBenchRecords(Writer& writer, u64 first) {
    using AmdGpu::CpSplit::RecordType;
    for (u32 i = 0; i < kBenchRecordsPerPass; ++i) {
        auto* payload = static_cast<u8*>(writer.Reserve(RecordType::Callable, kBenchRecordBytes));
        const u64 value = first + i;
        std::memcpy(payload, &value, 8);
        std::memset(payload + 8, 0x5A, kBenchRecordBytes - 8);
        writer.Commit();
        if ((i & 15) == 15) {
            writer.Publish();
        }
    }
    writer.Publish();
}

void BM_ChannelRecords(benchmark::State& state) {
    ChannelRecords(state, [](AmdGpu::CpSplit::Channel& channel, u64 first) {
        EmitBenchRecords(channel, first);
    });
}
BENCHMARK(BM_ChannelRecords)
    ->ArgName("done_batch")
    ->Arg(1)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same records written through a run of the channel, which keeps the
// write position and sequence out of the channel between publishes.
void BM_ChannelRunRecords(benchmark::State& state) {
    ChannelRecords(state, [](AmdGpu::CpSplit::Channel& channel, u64 first) {
        AmdGpu::CpSplit::Channel::Run run{channel};
        EmitBenchRecords(run, first);
    });
}
BENCHMARK(BM_ChannelRunRecords)
    ->ArgName("done_batch")
    ->Arg(1)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Yardstick: the same records through a std::mutex and condition-variable
// queue (the consumer is notified at every 16th record, as the channel
// publishes).
void BM_MutexQueueRecords(benchmark::State& state) {
    struct Record {
        std::array<u8, kBenchRecordBytes> bytes;
    };
    std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable drained;
    std::deque<Record> queue;
    bool done = false;
    u64 taken = 0;
    std::atomic<u64> sum{0};
    std::thread consumer{[&] {
        u64 local = 0;
        std::unique_lock lock{mutex};
        for (;;) {
            ready.wait(lock, [&] { return !queue.empty() || done; });
            if (queue.empty()) {
                break;
            }
            const Record record = queue.front();
            queue.pop_front();
            u64 first = 0;
            std::memcpy(&first, record.bytes.data(), 8);
            local += first;
            ++taken;
            if (queue.empty()) {
                drained.notify_one();
            }
        }
        sum.store(local);
    }};
    u64 records = 0;
    for (auto _ : state) {
        for (u32 i = 0; i < kBenchRecordsPerPass; ++i) {
            Record record;
            const u64 value = records + i;
            std::memcpy(record.bytes.data(), &value, 8);
            std::memset(record.bytes.data() + 8, 0x5A, kBenchRecordBytes - 8);
            {
                std::scoped_lock lock{mutex};
                queue.push_back(record);
            }
            if ((i & 15) == 15) {
                ready.notify_one();
            }
        }
        records += kBenchRecordsPerPass;
        std::unique_lock lock{mutex};
        ready.notify_one();
        drained.wait(lock, [&] { return taken == records; });
    }
    {
        std::scoped_lock lock{mutex};
        done = true;
    }
    ready.notify_one();
    consumer.join();
    state.SetItemsProcessed(static_cast<s64>(records));
    if (sum.load() != records * (records - 1) / 2) {
        state.SkipWithError("records lost");
    }
}
BENCHMARK(BM_MutexQueueRecords)->UseRealTime()->Unit(benchmark::kMillisecond);

// The host's floor for the channel's handover: a bare single-producer,
// single-consumer ring (none of the channel's code) moving records of the
// same sizes with the same cadence. A record is a 16-byte header (its size,
// a type and a running number) and its payload, at a 16-byte aligned ring
// position; a record that does not fit before the ring's end is preceded by
// padding. The producer publishes with a full barrier, as the channel did
// when these floors were written; the consumer gives back each record's
// space at once and reports the records done with a full barrier every
// `done_batch` records or when it has taken all it saw. How the consumer
// looks for work is the argument `poll`: 0 re-reads the published end
// before every record, 1 re-reads it only when it has taken all it saw, with
// a pause between looks.
// With `kAsChannel` the ring does three things as the channel does now: it
// publishes with a release store (the channel's parking protocol makes
// that enough there; this consumer never parks), it finds a position in
// the ring with a mask, not a division (the capacity is a power of two),
// and it asks for the lines a little ahead of its records for writing.
struct BareRingHeader {
    u32 size;
    u32 type;
    u64 seq;
};

template <bool kAsChannel>
class BasicBareRing {
public:
    using Header = BareRingHeader;
    static constexpr u32 kPadding = 0;
    static constexpr u64 kWriteAhead = AmdGpu::CpSplit::Channel::kWriteAhead;

    BasicBareRing(u32 capacity_, u32 done_batch_, bool poll_each_record_)
        : storage(capacity_ + 64), capacity{capacity_}, done_batch{done_batch_},
          poll_each_record{poll_each_record_} {
        ring = reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(storage.data()) + 63) &
                                     ~uintptr_t{63});
        if (kAsChannel && (capacity & (capacity - 1)) != 0) {
            std::abort();
        }
    }

    // Producer ----------------------------------------------------------------

    // A record of `size` bytes (a multiple of 16) to fill; `Commit` ends it.
    u8* Reserve(u32 size) {
        if (Offset(write_pos) + size > capacity) {
            const u32 rest = capacity - static_cast<u32>(Offset(write_pos));
            WaitForSpace(write_pos + rest);
            const Header pad{rest, kPadding, 0};
            std::memcpy(ring + Offset(write_pos), &pad, sizeof(pad));
            write_pos += rest;
        }
        WaitForSpace(write_pos + size);
        return ring + Offset(write_pos);
    }
    void Commit(u32 size) {
        if constexpr (kAsChannel) {
            for (u64 line = (write_pos + kWriteAhead + 63) & ~u64{63};
                 line < write_pos + size + kWriteAhead; line += 64) {
                asm volatile("prefetchw %0" ::"m"(*(ring + Offset(line))));
            }
        }
        write_pos += size;
        ++seq;
    }
    void Publish() {
        if constexpr (kAsChannel) {
            published.store(write_pos, std::memory_order_release);
        } else {
            published.exchange(write_pos, std::memory_order_seq_cst);
        }
    }
    u64 Seq() const {
        return seq;
    }
    // Waits until the consumer has done the record numbered `through`.
    void WaitDone(u64 through) {
        while (cached_done_seq < through) {
            cached_done_seq = done_seq.load(std::memory_order_acquire);
            if (cached_done_seq < through) {
                _mm_pause();
            }
        }
    }
    void Stop() {
        stop.store(true, std::memory_order_release);
    }
    // Lets a consumer run again after `Stop`.
    void Resume() {
        stop.store(false, std::memory_order_release);
    }

    // Consumer ----------------------------------------------------------------

    // Runs `take` on every record from the ring position `from` until
    // `Stop`, and returns the position it stopped at (where the next run
    // begins, after `Resume`).
    template <typename Take>
    u64 Consume(Take&& take, u64 from = 0) {
        u64 read = from;
        u64 seen = from;
        u32 pending = 0;
        u64 last_seq = 0;
        for (;;) {
            if (read == seen || poll_each_record) {
                seen = published.load(std::memory_order_acquire);
            }
            if (read == seen) {
                if (pending != 0) {
                    done_seq.exchange(last_seq, std::memory_order_seq_cst);
                    pending = 0;
                }
                if (stop.load(std::memory_order_acquire)) {
                    return read;
                }
                _mm_pause();
                continue;
            }
            Header header;
            std::memcpy(&header, ring + Offset(read), sizeof(header));
            if (header.type != kPadding) {
                take(header, ring + Offset(read) + sizeof(Header));
                last_seq = header.seq;
                ++pending;
            }
            read += header.size;
            done_pos.store(read, std::memory_order_release);
            if (pending != 0 && (pending >= done_batch || read == seen)) {
                done_seq.exchange(last_seq, std::memory_order_seq_cst);
                pending = 0;
            }
        }
    }

private:
    u64 Offset(u64 pos) const {
        if constexpr (kAsChannel) {
            return pos & (capacity - 1);
        } else {
            return pos % capacity;
        }
    }
    void WaitForSpace(u64 end) {
        while (end - cached_done_pos > capacity) {
            cached_done_pos = done_pos.load(std::memory_order_acquire);
            if (end - cached_done_pos > capacity) {
                _mm_pause();
            }
        }
    }

    std::vector<u8> storage;
    u8* ring = nullptr;
    const u32 capacity;
    const u32 done_batch;
    const bool poll_each_record;
    // Producer.
    alignas(64) u64 write_pos = 0;
    u64 seq = 0;
    u64 cached_done_pos = 0;
    u64 cached_done_seq = 0;
    alignas(64) std::atomic<u64> published{0};
    alignas(64) std::atomic<u64> done_pos{0};
    alignas(64) std::atomic<u64> done_seq{0};
    alignas(64) std::atomic<bool> stop{false};
};
using BareRing = BasicBareRing<false>;
using ChannelLikeRing = BasicBareRing<true>;

// The floor of `BM_ChannelRecords`: the same records (64-byte payloads, one
// published every 16, 100,000 a pass, a ring of 1 MB), the consumer adding
// each record's first payload word. Arguments: done batch, poll.
void BM_FloorRingRecords(benchmark::State& state) {
    constexpr u32 kSize = sizeof(BareRing::Header) + kBenchRecordBytes;
    BareRing ring{1u << 20, static_cast<u32>(state.range(0)), state.range(1) == 0};
    std::atomic<u64> sum{0};
    std::thread consumer{[&] {
        u64 local = 0;
        ring.Consume([&](const BareRing::Header&, const u8* payload) {
            u64 first = 0;
            std::memcpy(&first, payload, 8);
            local += first;
        });
        sum.store(local);
    }};
    u64 records = 0;
    for (auto _ : state) {
        for (u32 i = 0; i < kBenchRecordsPerPass; ++i) {
            u8* record = ring.Reserve(kSize);
            const BareRing::Header header{kSize, 1, ring.Seq() + 1};
            std::memcpy(record, &header, sizeof(header));
            const u64 value = records + i;
            std::memcpy(record + 16, &value, 8);
            std::memset(record + 24, 0x5A, kBenchRecordBytes - 8);
            ring.Commit(kSize);
            if ((i & 15) == 15) {
                ring.Publish();
            }
        }
        ring.Publish();
        ring.WaitDone(ring.Seq());
        records += kBenchRecordsPerPass;
    }
    ring.Stop();
    consumer.join();
    state.SetItemsProcessed(static_cast<s64>(records));
    if (sum.load() != records * (records - 1) / 2) {
        state.SkipWithError("records lost");
    }
}
BENCHMARK(BM_FloorRingRecords)
    ->ArgNames({"done_batch", "poll"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({16, 0})
    ->Args({16, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The records the split front (run-ahead) writes for draw streams, as it
// publishes them: every record's bytes in order, where each publish and each
// stream ends, and which publish carries each draw.
struct SplitRecordTrace {
    std::vector<u8> bytes;
    std::vector<u64> publish_ends;
    std::vector<size_t> stream_ends;    // indices into `publish_ends`
    std::vector<size_t> draw_publishes; // per draw, an index into `publish_ends`
    std::vector<size_t> stream_draws;   // per stream, its draws' end in `draw_publishes`
    u64 records = 0;
    u64 draws = 0;

    // Where the bytes of publish `index` begin.
    u64 PublishBegin(size_t index) const {
        return index == 0 ? 0 : publish_ends[index - 1];
    }
    // The first publish of stream `index`.
    size_t StreamBegin(size_t index) const {
        return index == 0 ? 0 : stream_ends[index - 1];
    }
    // The first draw of stream `index`.
    size_t StreamFirstDraw(size_t index) const {
        return index == 0 ? 0 : stream_draws[index - 1];
    }
};

struct TraceCapture {
    AmdGpu::CpSplit::Channel* channel = nullptr;
    u64 pos = 0;
    SplitRecordTrace* trace = nullptr;
};

// At each publish, before the back can take them: copies the records
// committed since the last one.
void CaptureAtPublish(void* context) {
    using AmdGpu::CpSplit::RecordHeader;
    using AmdGpu::CpSplit::RecordType;
    auto& capture = *static_cast<TraceCapture*>(context);
    const u64 end = capture.channel->CommittedPos();
    while (capture.pos < end) {
        const u8* at = capture.channel->RingAt(capture.pos);
        RecordHeader header;
        std::memcpy(&header, at, sizeof(header));
        if (header.Type() != RecordType::Padding) {
            capture.trace->bytes.insert(capture.trace->bytes.end(), at, at + header.size);
            ++capture.trace->records;
            if (header.Type() == RecordType::Draw) {
                ++capture.trace->draws;
                capture.trace->draw_publishes.push_back(capture.trace->publish_ends.size());
            }
        }
        capture.pos += header.size;
    }
    capture.trace->publish_ends.push_back(capture.trace->bytes.size());
}

// Runs the draw streams through the split front (run-ahead), in order, and
// keeps the records it publishes.
SplitRecordTrace TraceSplitRecords(std::span<const Stream> streams) {
    SplitRecordTrace trace;
    CountingRasterizer raster;
    AmdGpu::Liverpool liverpool{2};
    liverpool.SetRasterizer(&raster);
    AmdGpu::CpSplit::Channel& channel = *liverpool.SplitChannel();
    TraceCapture capture{&channel, channel.CommittedPos(), &trace};
    channel.SetHooks(nullptr, &CaptureAtPublish, &capture);
    u64 ends = 0;
    for (const Stream& stream : streams) {
        ends += stream.ends;
        raster.target = ends;
        liverpool.SubmitGfx(stream.words, {});
        raster.reached.acquire();
        while (!liverpool.Idle()) {
            std::this_thread::yield();
        }
        trace.stream_ends.push_back(trace.publish_ends.size());
        trace.stream_draws.push_back(trace.draw_publishes.size());
    }
    channel.SetHooks(nullptr, nullptr, nullptr);
    return trace;
}

// The same for `count` of the draw streams `BM_ParseDrawStream` parses
// (seeds 1 to `count`).
SplitRecordTrace TraceSplitRecords(u32 draws, u32 count) {
    std::vector<Stream> streams;
    for (u32 seed = 1; seed <= count; ++seed) {
        streams.push_back(MakeDrawStream(draws, seed));
    }
    return TraceSplitRecords(streams);
}

// True when every traced stream has the draws of its stream, one record each.
bool TraceMatchesStreams(const SplitRecordTrace& trace, std::span<const Stream> streams) {
    if (trace.stream_draws.size() != streams.size()) {
        return false;
    }
    for (size_t i = 0; i < streams.size(); ++i) {
        if (trace.stream_draws[i] - trace.StreamFirstDraw(i) != streams[i].ends) {
            return false;
        }
    }
    return true;
}

// Writes a trace's records into a bare ring as the split front published
// them: each record under the ring's own header, a publish where the front
// published, and at most `kDepth` draws ahead of the consumer, as the
// run-ahead depth allows.
template <typename Ring>
class FloorWriter {
public:
    static constexpr u32 kDepth = 64;

    FloorWriter(Ring& ring_, const SplitRecordTrace& trace_) : ring{ring_}, trace{trace_} {}

    // Writes the trace's publishes `first` to `last` (not included).
    void WritePublishes(size_t first, size_t last) {
        using AmdGpu::CpSplit::RecordHeader;
        using AmdGpu::CpSplit::RecordType;
        u64 at = trace.PublishBegin(first);
        for (size_t publish = first; publish < last; ++publish) {
            const u64 end = trace.publish_ends[publish];
            bool draw = false;
            while (at < end) {
                RecordHeader header;
                std::memcpy(&header, trace.bytes.data() + at, sizeof(header));
                u8* record = ring.Reserve(header.size);
                const BareRingHeader head{header.size, header.type, ring.Seq() + 1};
                std::memcpy(record, &head, sizeof(head));
                std::memcpy(record + 16, trace.bytes.data() + at + 16, header.size - 16);
                ring.Commit(header.size);
                at += header.size;
                ++records;
                if (header.Type() == RecordType::Draw) {
                    draw = true;
                    ++draw_records;
                }
            }
            ring.Publish();
            if (draw) {
                draw_seqs[draws % draw_seqs.size()] = ring.Seq();
                ++draws;
                if (draws > kDepth) {
                    ring.WaitDone(draw_seqs[(draws - kDepth - 1) % draw_seqs.size()]);
                }
            }
        }
    }
    // Waits until the consumer has done every record written.
    void WaitAll() {
        ring.WaitDone(ring.Seq());
    }
    u64 DrawRecords() const {
        return draw_records;
    }

private:
    Ring& ring;
    const SplitRecordTrace& trace;
    // The running number of each of the last draws' records.
    std::array<u64, kDepth + 1> draw_seqs{};
    u64 draws = 0;
    u64 draw_records = 0;
    u64 records = 0;
};

// What the counting back does with a floor record: copies a register run
// into the register file, counts a draw.
inline void FloorTake(std::vector<u32>& file, u64& draws, const BareRingHeader& header,
                      const u8* payload) {
    using AmdGpu::CpSplit::RecordType;
    if (header.type == static_cast<u32>(RecordType::RegWrites)) {
        u32 reg = 0;
        u32 count = 0;
        std::memcpy(&reg, payload, 4);
        std::memcpy(&count, payload + 4, 4);
        if (u64{reg} + count <= file.size()) {
            AmdGpu::CopyRegisterValues(file.data() + reg, reinterpret_cast<const u32*>(payload + 8),
                                       count);
        }
    } else if (header.type == static_cast<u32>(RecordType::Draw)) {
        ++draws;
    }
}

// The floor of `BM_ParseDrawStream/split:2`: the split front's records for
// the same streams (traced from it, four streams rotated, larger than the
// last-level cache) written into a bare ring of the split channel's size
// with its publishes, at most 64 draws ahead of the consumer as the run-ahead
// depth allows; the consumer does what the counting back does with them:
// copies each register run into a register file and counts the draws. Each pass is one stream and
// ends when the consumer has done its last record. Argument: poll.
void BM_FloorRingDraws(benchmark::State& state) {
    const SplitRecordTrace trace = TraceSplitRecords(static_cast<u32>(state.range(0)), 4);
    BareRing ring{AmdGpu::Liverpool::kSplitChannelBytes, 1, state.range(1) == 0};
    alignas(64) std::atomic<u64> draws_done{0};
    std::thread consumer{[&] {
        std::vector<u32> file(AmdGpu::kNumRegs);
        u64 draws = 0;
        ring.Consume([&](const BareRing::Header& header, const u8* payload) {
            FloorTake(file, draws, header, payload);
        });
        benchmark::DoNotOptimize(file.data());
        draws_done.store(draws);
    }};
    FloorWriter<BareRing> writer{ring, trace};
    size_t stream = 0;
    for (auto _ : state) {
        writer.WritePublishes(trace.StreamBegin(stream), trace.stream_ends[stream]);
        stream = (stream + 1) % trace.stream_ends.size();
        writer.WaitAll();
    }
    ring.Stop();
    consumer.join();
    state.counters["records_per_draw"] =
        static_cast<double>(trace.records) / static_cast<double>(std::max<u64>(trace.draws, 1));
    state.counters["draws/s"] =
        benchmark::Counter(static_cast<double>(writer.DrawRecords()), benchmark::Counter::kIsRate);
    if (draws_done.load() != writer.DrawRecords()) {
        state.SkipWithError("draws lost");
    }
}
BENCHMARK(BM_FloorRingDraws)
    ->ArgNames({"draws", "poll"})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The direct route's back for the composed floor: at each draw it writes
// into the floor's ring what the split front published for that draw (the
// publishes since the previous draw's, through the one carrying this draw),
// and after the stream's last draw the rest of the stream's publishes, then
// waits until the consumer has done them all. Draws beyond the trace are
// counted and write nothing.
template <typename Ring>
class FloorParseRasterizer : public CountingRasterizer {
public:
    FloorParseRasterizer(FloorWriter<Ring>& writer_, const SplitRecordTrace& trace_)
        : writer{writer_}, trace{trace_} {}

    // Before stream `index` of the trace is submitted.
    void BeginStream(size_t index) {
        next_publish = trace.StreamBegin(index);
        last_publish = trace.stream_ends[index];
        next_draw = trace.StreamFirstDraw(index);
        last_draw = trace.stream_draws[index];
    }

    void Draw(bool, u32) override {
        if (next_draw != last_draw) {
            const size_t through = trace.draw_publishes[next_draw++] + 1;
            if (through > next_publish) {
                writer.WritePublishes(next_publish, through);
                next_publish = through;
            }
            if (next_draw == last_draw) {
                writer.WritePublishes(next_publish, last_publish);
                next_publish = last_publish;
                writer.WaitAll();
            }
        }
        if (++done == target) {
            reached.release();
        }
    }

private:
    FloorWriter<Ring>& writer;
    const SplitRecordTrace& trace;
    size_t next_publish = 0;
    size_t last_publish = 0;
    size_t next_draw = 0;
    size_t last_draw = 0;
};

// The composed floor of `BM_ParseDrawStream/split:2`: the direct route
// parses the row's streams (all of them, the same rotation) and writes, at
// each draw, that draw's records as the split front published them (traced
// from it on the same streams) into the bare ring of `BM_FloorRingDraws`,
// with its publishes, depth and consumer. It is the split front's work
// without building the records: the parse and the same ring traffic,
// interleaved at draw granularity. Arguments: poll; 1 for a ring that
// publishes as the channel does now (`kAsChannel`), 0 for the one of
// `BM_FloorRingDraws`.
template <typename Ring>
void FloorParseRingDraws(benchmark::State& state) {
    const ColdStreams cold(MakeDrawStream, static_cast<u32>(state.range(0)));
    const SplitRecordTrace trace = TraceSplitRecords(cold.streams);
    if (!TraceMatchesStreams(trace, cold.streams)) {
        state.SkipWithError("the traced draws differ from the streams'");
        return;
    }
    Ring ring{AmdGpu::Liverpool::kSplitChannelBytes, 1, state.range(1) == 0};
    alignas(64) std::atomic<u64> draws_done{0};
    std::thread consumer{[&] {
        std::vector<u32> file(AmdGpu::kNumRegs);
        u64 draws = 0;
        ring.Consume([&](const BareRingHeader& header, const u8* payload) {
            FloorTake(file, draws, header, payload);
        });
        benchmark::DoNotOptimize(file.data());
        draws_done.store(draws);
    }};
    FloorWriter<Ring> writer{ring, trace};
    FloorParseRasterizer<Ring> raster{writer, trace};
    AmdGpu::Liverpool liverpool{0};
    liverpool.SetRasterizer(&raster);
    size_t next = 0;
    ParseStreams(state, cold, raster, liverpool, [&](std::span<const u32> words) {
        raster.BeginStream(next);
        next = (next + 1) % cold.streams.size();
        liverpool.SubmitGfx(words, {});
    });
    ring.Stop();
    consumer.join();
    if (draws_done.load() != writer.DrawRecords() || writer.DrawRecords() != raster.done) {
        state.SkipWithError("draws lost");
    }
}
void BM_FloorParseRingDraws(benchmark::State& state) {
    if (state.range(2) != 0) {
        FloorParseRingDraws<ChannelLikeRing>(state);
    } else {
        FloorParseRingDraws<BareRing>(state);
    }
}
BENCHMARK(BM_FloorParseRingDraws)
    ->ArgNames({"draws", "poll", "as_channel"})
    ->Args({20000, 0, 0})
    ->Args({20000, 1, 0})
    ->Args({20000, 1, 1})
    ->MinTime(1.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A consumer of the floor's ring that runs only between `Start` and `Stop`
// and sleeps otherwise, so that it takes no core from what is measured
// beside the floor.
template <typename Ring>
class ParkedFloorConsumer {
public:
    explicit ParkedFloorConsumer(Ring& ring_) : ring{ring_}, thread{[this] { Run(); }} {}
    ~ParkedFloorConsumer() {
        quit = true;
        go.release();
        thread.join();
    }
    // Returns once the consumer is looking for records.
    void Start() {
        ring.Resume();
        go.release();
        running.acquire();
    }
    // Once the producer has seen every record done.
    void Stop() {
        ring.Stop();
        parked.acquire();
    }
    // The draws it has counted (between runs).
    u64 Draws() const {
        return draws;
    }

private:
    void Run() {
        std::vector<u32> file(AmdGpu::kNumRegs);
        u64 read = 0;
        for (;;) {
            go.acquire();
            if (quit) {
                return;
            }
            running.release();
            u64 counted = draws;
            read =
                ring.Consume([&](const BareRingHeader& header,
                                 const u8* payload) { FloorTake(file, counted, header, payload); },
                             read);
            benchmark::DoNotOptimize(file.data());
            draws = counted;
            parked.release();
        }
    }

    Ring& ring;
    u64 draws = 0;
    bool quit = false;
    std::binary_semaphore go{0};
    std::binary_semaphore running{0};
    std::binary_semaphore parked{0};
    std::thread thread;
};

// Drops `bytes` at `data` from every cache level.
void EvictFromCaches(const void* data, size_t bytes) {
    const auto begin = reinterpret_cast<uintptr_t>(data) & ~uintptr_t{63};
    const auto end = reinterpret_cast<uintptr_t>(data) + bytes;
    for (uintptr_t line = begin; line < end; line += 64) {
        _mm_clflush(reinterpret_cast<const void*>(line));
    }
    _mm_mfence();
}

// Returns once the processor has finished everything and its threads sleep.
// The split back spins a while before it sleeps; the pause outlasts that.
void Settle(const AmdGpu::Liverpool& liverpool) {
    while (!liverpool.Idle() || !liverpool.LoopParked()) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// `BM_ParseDrawStream/split:2` and its yardstick and floors in one run, part
// by part on the same stream: each iteration takes the next of the row's
// streams through split 2, through split 0, through the composed floor of
// `BM_FloorParseRingDraws` and through the plain floor of `BM_FloorRingDraws`
// (both floors poll 1), each timed alone with the others' threads asleep,
// each after an untimed run of the stream before it, and each reading its
// stream and records cold, as the rows do. The host's speed changes between
// runs (the plain floor alone has measured 2.7 ms in one and 6 ms in
// another); the parts of one iteration share it, so their ratios hold across
// runs. Counters: each part's milliseconds a stream, the ratios of their
// sums, and the split front's waits for the back in the timed split 2 parts.
// Arguments: draws per stream; 1 for floors whose ring publishes as the
// channel does now, 0 for the ring of `BM_FloorRingDraws`.
template <typename Ring>
void SplitFloorsInterleaved(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const ColdStreams cold(MakeDrawStream, static_cast<u32>(state.range(0)));
    const SplitRecordTrace trace = TraceSplitRecords(cold.streams);
    if (!TraceMatchesStreams(trace, cold.streams)) {
        state.SkipWithError("the traced draws differ from the streams'");
        return;
    }
    Ring ring{AmdGpu::Liverpool::kSplitChannelBytes, 1, false};
    ParkedFloorConsumer<Ring> consumer{ring};
    FloorWriter<Ring> writer{ring, trace};
    CountingRasterizer split2_raster;
    CountingRasterizer split0_raster;
    FloorParseRasterizer<Ring> composed_raster{writer, trace};
    AmdGpu::Liverpool split2{2};
    AmdGpu::Liverpool split0{0};
    AmdGpu::Liverpool composed{0};
    split2.SetRasterizer(&split2_raster);
    split0.SetRasterizer(&split0_raster);
    composed.SetRasterizer(&composed_raster);

    enum Part { Split2, Split0, Composed, Floor, kParts };
    std::array<double, kParts> ns{};
    const auto liverpool_of = [&](Part part) -> AmdGpu::Liverpool& {
        return part == Split2 ? split2 : part == Split0 ? split0 : composed;
    };
    // One run of a stream through a part, in nanoseconds.
    const auto run = [&](Part part, size_t index) {
        const Stream& stream = cold.streams[index];
        if (part == Floor) {
            const Clock::time_point start = Clock::now();
            writer.WritePublishes(trace.StreamBegin(index), trace.stream_ends[index]);
            writer.WaitAll();
            return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        }
        AmdGpu::Liverpool& liverpool = liverpool_of(part);
        CountingRasterizer& raster = part == Split2   ? split2_raster
                                     : part == Split0 ? split0_raster
                                                      : composed_raster;
        if (part == Composed) {
            composed_raster.BeginStream(index);
        }
        raster.target = raster.done + stream.ends;
        const Clock::time_point start = Clock::now();
        liverpool.SubmitGfx(stream.words, {});
        raster.reached.acquire();
        while (!liverpool.Idle()) {
            std::this_thread::yield();
        }
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    };
    const auto evict = [&](size_t index) {
        const Stream& stream = cold.streams[index];
        const u64 records_begin = trace.PublishBegin(trace.StreamBegin(index));
        const u64 records_end = trace.PublishBegin(trace.stream_ends[index]);
        EvictFromCaches(stream.words.data(), stream.words.size() * 4);
        EvictFromCaches(trace.bytes.data() + records_begin, records_end - records_begin);
    };
    // The split front's waits for the back in the timed split 2 parts, at
    // the run-ahead depth and for ring space, from its window counts (a part
    // in which the window restarted is left out of them). The counts are
    // read while the front is idle between the two streams.
    const AmdGpu::CpSplit::Channel& channel = *split2.SplitChannel();
    u64 depth_waits = 0;
    u64 depth_wait_cycles = 0;
    u64 full_waits = 0;
    u64 full_wait_cycles = 0;
    u64 front_parks = 0;
    // The split back's waits for work, those of them that slept, and the
    // publishes that woke it, in the same parts.
    u64 back_idle_waits = 0;
    u64 back_parks = 0;
    u64 back_wakes = 0;
    u64 counted_streams = 0;
    double counted_ns = 0;
    u64 counted_cycles = 0;
    // The stream before the timed one first, untimed and straight before
    // it: the part's ring and threads are then where its own row leaves
    // them between two streams (a pause would let the split back sleep).
    // Both streams are read cold; the part's threads sleep after it.
    const auto timed_part = [&](Part part, size_t before, size_t index) {
        evict(before);
        evict(index);
        const bool floor = part == Composed || part == Floor;
        if (floor) {
            consumer.Start();
        }
        run(part, before);
        const AmdGpu::CpSplit::Channel::Stats stats = channel.GetStats();
        const u64 idle_waits_before = channel.BackIdleWaits();
        const u64 parks_before = channel.BackParks();
        const u64 tsc = __rdtsc();
        const double part_ns = run(part, index);
        const u64 cycles = __rdtsc() - tsc;
        const AmdGpu::CpSplit::Channel::Stats after = channel.GetStats();
        const u64 idle_waits_after = channel.BackIdleWaits();
        const u64 parks_after = channel.BackParks();
        if (part == Split2 && after.depth_waits >= stats.depth_waits &&
            after.depth_wait_cycles >= stats.depth_wait_cycles &&
            after.full_waits >= stats.full_waits &&
            after.full_wait_cycles >= stats.full_wait_cycles &&
            after.front_parks >= stats.front_parks && after.back_wakes >= stats.back_wakes) {
            front_parks += after.front_parks - stats.front_parks;
            back_idle_waits += idle_waits_after - idle_waits_before;
            back_parks += parks_after - parks_before;
            back_wakes += after.back_wakes - stats.back_wakes;
            depth_waits += after.depth_waits - stats.depth_waits;
            depth_wait_cycles += after.depth_wait_cycles - stats.depth_wait_cycles;
            full_waits += after.full_waits - stats.full_waits;
            full_wait_cycles += after.full_wait_cycles - stats.full_wait_cycles;
            counted_cycles += cycles;
            counted_ns += part_ns;
            ++counted_streams;
        }
        if (floor) {
            consumer.Stop();
        }
        if (part != Floor) {
            Settle(liverpool_of(part));
        }
        return part_ns;
    };
    u64 ends = 0;
    size_t next = 0;
    for (auto _ : state) {
        const size_t index = next;
        const size_t before = (index + cold.streams.size() - 1) % cold.streams.size();
        next = (next + 1) % cold.streams.size();
        double iteration = 0;
        for (const Part part : {Split2, Split0, Composed, Floor}) {
            const double part_ns = timed_part(part, before, index);
            ns[part] += part_ns;
            iteration += part_ns;
        }
        ends += cold.streams[before].ends + cold.streams[index].ends;
        state.SetIterationTime(iteration / 1e9);
    }
    const double iterations =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["split2_ms"] = ns[Split2] / iterations / 1e6;
    state.counters["split0_ms"] = ns[Split0] / iterations / 1e6;
    state.counters["composed_ms"] = ns[Composed] / iterations / 1e6;
    state.counters["floor_ms"] = ns[Floor] / iterations / 1e6;
    state.counters["split2/split0"] = ns[Split2] / ns[Split0];
    state.counters["split2/composed"] = ns[Split2] / ns[Composed];
    state.counters["composed/split0"] = ns[Composed] / ns[Split0];
    state.counters["floor/split0"] = ns[Floor] / ns[Split0];
    // Split 2's time a stream beyond the composed floor.
    state.counters["beyond_ms"] = (ns[Split2] - ns[Composed]) / iterations / 1e6;
    // The split front's waits for the back, a stream.
    if (counted_streams != 0 && counted_cycles != 0) {
        const double parts = static_cast<double>(counted_streams);
        const double ns_per_cycle = counted_ns / static_cast<double>(counted_cycles);
        state.counters["depth_waits"] = static_cast<double>(depth_waits) / parts;
        state.counters["depth_wait_ms"] =
            static_cast<double>(depth_wait_cycles) * ns_per_cycle / parts / 1e6;
        state.counters["full_waits"] = static_cast<double>(full_waits) / parts;
        // Waits that outlasted the spin and slept.
        state.counters["front_parks"] = static_cast<double>(front_parks) / parts;
        state.counters["full_wait_ms"] =
            static_cast<double>(full_wait_cycles) * ns_per_cycle / parts / 1e6;
        state.counters["back_idle_waits"] = static_cast<double>(back_idle_waits) / parts;
        state.counters["back_parks"] = static_cast<double>(back_parks) / parts;
        state.counters["back_wakes"] = static_cast<double>(back_wakes) / parts;
    }
    if (split2_raster.done != ends || split0_raster.done != ends || composed_raster.done != ends ||
        writer.DrawRecords() != 2 * ends || consumer.Draws() != 2 * ends) {
        state.SkipWithError("draws lost");
    }
}
void BM_SplitFloorsInterleaved(benchmark::State& state) {
    if (state.range(1) != 0) {
        SplitFloorsInterleaved<ChannelLikeRing>(state);
    } else {
        SplitFloorsInterleaved<BareRing>(state);
    }
}
BENCHMARK(BM_SplitFloorsInterleaved)
    ->ArgNames({"draws", "as_channel"})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->MinTime(1.0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A compute stream of WRITE_DATA and RELEASE_MEM packets (alternating),
// writing and releasing into `targets`.
std::vector<u32> MakeWriteReleaseStream(u32 packets, std::vector<u64>& targets) {
    test::Pm4Stream stream;
    targets.assign(packets, 0);
    for (u32 i = 0; i < packets; ++i) {
        const u64 address = reinterpret_cast<uintptr_t>(&targets[i]);
        if (i % 2 == 0) {
            stream.WriteData(address, {i});
        } else {
            stream.ReleaseMem(address, i, 2, 0);
        }
    }
    return stream.Words();
}
constexpr u32 kFrontStreamPackets = 4096;

// Front time per packet through the split front (run-ahead), or drained at
// every packet (`drained`); each pass ends with one drain.
void BM_FrontPostedStream(benchmark::State& state, bool drained) {
    using AmdGpu::CpSplit::DrainReason;
    std::vector<u64> targets;
    const std::vector<u32> words = MakeWriteReleaseStream(kFrontStreamPackets, targets);
    AmdGpu::Liverpool liverpool{2};
    CountingRasterizer raster;
    liverpool.SetRasterizer(&raster);
    AmdGpu::CpSplit::Channel& channel = *liverpool.SplitChannel();
    u64 packets = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < words.size();) {
            const auto* header = reinterpret_cast<const AmdGpu::PM4Header*>(&words[at]);
            const AmdGpu::Liverpool::SplitSpan rest{reinterpret_cast<uintptr_t>(&words[at]),
                                                    words.size() - at};
            const u64 index = packets % kFrontStreamPackets;
            const u64 address = reinterpret_cast<uintptr_t>(&targets[index]);
            if (header->Opcode() == PM4ItOpcode::WriteData) {
                liverpool.RunAscPacket(header, rest, address, 4, DrainReason::AscWdataGuard);
            } else {
                liverpool.RunFence(header, rest, address, AmdGpu::CpSplit::kPacketFromCompute,
                                   DrainReason::CallAscRelease);
            }
            if (drained) {
                channel.Sync(DrainReason::PktOther);
            }
            at += header->PacketDwords();
            ++packets;
        }
        channel.Sync(DrainReason::PktOther);
    }
    state.SetItemsProcessed(static_cast<s64>(packets));
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * words.size() * 4));
    if (targets.back() != kFrontStreamPackets - 1) {
        state.SkipWithError("the back did not run the stream");
    }
}
BENCHMARK_CAPTURE(BM_FrontPostedStream, run_ahead, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_FrontPostedStream, drained_each_packet, true)->UseRealTime();

// Yardstick: a memcpy of the stream's bytes.
void BM_FrontStreamMemcpy(benchmark::State& state) {
    std::vector<u64> targets;
    const std::vector<u32> words = MakeWriteReleaseStream(kFrontStreamPackets, targets);
    std::vector<u32> copy(words.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), words.data(), words.size() * 4);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<s64>(state.iterations() * kFrontStreamPackets));
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * words.size() * 4));
}
BENCHMARK(BM_FrontStreamMemcpy)->UseRealTime();

// A CallSync round trip: the back runs a callable while this thread waits.
void BM_CallSyncRoundTrip(benchmark::State& state) {
    using AmdGpu::CpSplit::Channel;
    Channel channel{1u << 20};
    std::jthread back{[&](std::stop_token stop) {
        const std::atomic<u32> none{0};
        for (;;) {
            const AmdGpu::CpSplit::RecordHeader* header = channel.Next();
            if (header == nullptr) {
                if (channel.HasFrontExited() && channel.Next() == nullptr) {
                    break;
                }
                channel.WaitForWork(none, stop);
                continue;
            }
            Channel::RunCallable(*header);
            channel.Done(header);
        }
    }};
    u64 calls = 0;
    for (auto _ : state) {
        auto call = [&calls] { ++calls; };
        channel.CallSync(call, AmdGpu::CpSplit::DrainReason::Call);
    }
    channel.FrontExited();
    back.join();
    state.SetItemsProcessed(static_cast<s64>(calls));
}
BENCHMARK(BM_CallSyncRoundTrip)->UseRealTime();

// Yardstick: one round of a condition-variable ping-pong between two
// threads.
void BM_CondVarPingPong(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable cv;
    u64 ping = 0;
    u64 pong = 0;
    bool done = false;
    std::thread other{[&] {
        std::unique_lock lock{mutex};
        for (;;) {
            cv.wait(lock, [&] { return ping != pong || done; });
            if (done) {
                break;
            }
            pong = ping;
            cv.notify_all();
        }
    }};
    for (auto _ : state) {
        std::unique_lock lock{mutex};
        ++ping;
        cv.notify_all();
        cv.wait(lock, [&] { return pong == ping; });
    }
    {
        std::scoped_lock lock{mutex};
        done = true;
    }
    cv.notify_all();
    other.join();
    state.SetItemsProcessed(static_cast<s64>(ping));
}
BENCHMARK(BM_CondVarPingPong)->UseRealTime();

} // namespace

// The back's records through the A1 census beside the same records executed
// plainly, and a memcpy of their bytes as the yardstick: 64 DCBs, each a
// DCB-begin record, then 8 register-write records of 16 registers and 8
// draw records into the counting stand-in, alternating. The records are
// executed on the benchmark's thread while the back loop idles.
constexpr u32 kA1BenchDcbs = 64;
constexpr u32 kA1BenchPairs = 8;

std::vector<u64> MakeBackRecords(u64& records) {
    using AmdGpu::CpSplit::RecordHeader;
    using AmdGpu::CpSplit::RecordType;
    std::vector<u8> bytes;
    u64 seq = 0;
    const auto append = [&](RecordType type, const void* payload, u32 payload_bytes) {
        const u32 size = 16 + (payload_bytes + 15) / 16 * 16;
        const size_t at = bytes.size();
        bytes.resize(at + size);
        const RecordHeader header{static_cast<u16>(type), 0, size, ++seq};
        std::memcpy(bytes.data() + at, &header, sizeof(header));
        std::memcpy(bytes.data() + at + 16, payload, payload_bytes);
    };
    for (u32 dcb = 0; dcb < kA1BenchDcbs; ++dcb) {
        const AmdGpu::A1DcbBeginHead begin{0x1000, 64, 0, 0, dcb + 1};
        append(RecordType::DcbBegin, &begin, sizeof(begin));
        for (u32 i = 0; i < kA1BenchPairs; ++i) {
            std::array<u32, 18> run{0xA000 + i * 16, 16};
            for (u32 j = 0; j < 16; ++j) {
                run[2 + j] = dcb * 256 + i * 16 + j;
            }
            append(RecordType::RegWrites, run.data(), sizeof(run));
            AmdGpu::CpSplit::DrawRecordHead draw{};
            draw.draw.args.indexed = 0;
            append(RecordType::Draw, &draw, sizeof(draw));
        }
    }
    records = seq;
    std::vector<u64> words((bytes.size() + 7) / 8);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

void BM_BackRecords(benchmark::State& state, bool through_a1) {
    u64 records = 0;
    const std::vector<u64> words = MakeBackRecords(records);
    AmdGpu::Liverpool liverpool{1};
    CountingRasterizer raster;
    liverpool.SetRasterizer(&raster);
    const u8* begin = reinterpret_cast<const u8*>(words.data());
    const u8* end = begin + words.size() * 8;
    for (auto _ : state) {
        for (const u8* at = begin; at < end;) {
            const auto& header = *reinterpret_cast<const AmdGpu::CpSplit::RecordHeader*>(at);
            if (header.size == 0) {
                break;
            }
            if (through_a1) {
                liverpool.A1Execute(header);
            } else {
                liverpool.ExecuteRecordImpl(header);
            }
            at += header.size;
        }
    }
    state.SetItemsProcessed(static_cast<s64>(state.iterations() * records));
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * words.size() * 8));
    if (raster.done != state.iterations() * kA1BenchDcbs * kA1BenchPairs) {
        state.SkipWithError("the draws did not all run");
    }
}
BENCHMARK_CAPTURE(BM_BackRecords, plain, false);
BENCHMARK_CAPTURE(BM_BackRecords, through_a1, true);

void BM_BackRecordsMemcpy(benchmark::State& state) {
    u64 records = 0;
    const std::vector<u64> words = MakeBackRecords(records);
    std::vector<u64> copy(words.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), words.data(), words.size() * 8);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<s64>(state.iterations() * records));
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * words.size() * 8));
}
BENCHMARK(BM_BackRecordsMemcpy);

BENCHMARK_MAIN();
