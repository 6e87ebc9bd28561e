// The obtaining path's censuses driven by injected counts and clocks: the
// read-memo census's line and its cadence, the buffer traffic census's line
// and its cadence, and the buffer sample probe's window lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/buffer_sample_probe.h"
#include "video_core/buffer_cache/cache/read_census.h"

namespace read_census_test {
namespace {

using namespace VideoCore::ReadCensus;

constexpr u64 kMiB = u64{1} << 20;

// Which path and size class one call counts under, by kind.
TEST(RmemoCensus, PathsAndSizeClasses) {
    struct Row {
        bool uploaded;
        u8 last_path;
        u32 path;
    };
    for (const Row& row : {Row{true, 1, kPathUpload}, Row{false, 1, kPathClean},
                           Row{false, 2, kPathWalk0}, Row{false, 0, kPathNonBc}}) {
        EXPECT_EQ(PathOf(row.uploaded, row.last_path), row.path);
    }
    const std::pair<u64, u32> sizes[] = {
        {0, 0},         {kMiB - 1, 0},        {kMiB, 1},       {16 * kMiB - 1, 2},
        {64 * kMiB, 4}, {1024 * kMiB - 1, 5}, {1024 * kMiB, 6}};
    for (const auto& [bytes, size_class] : sizes) {
        EXPECT_EQ(SizeClass(bytes), size_class) << bytes;
    }
    EXPECT_EQ(Stamp(0x10002, 5), (u64{2} << 48) | 5);
    EXPECT_EQ(Stamp(1, u64{1} << 48), u64{1} << 48);
}

// Six outcomes, the sixth reaching an injected threshold: the whole line,
// with the cycles of the sampled calls at 3 time-stamp ticks per ns.
TEST(RmemoCensus, TheLineOfSixCalls) {
    RmemoCounts c;
    c.tsc_start = 1000;
    c.threshold = 6;
    c.drained = 3;
    c.bumps = 7;
    c.resets = 1;
    const RmemoCall calls[] = {
        {kHit, 512 * 1024, false, 0, false, true, 300, 0},
        {kKeyMiss, 2 * kMiB, true, 0, false, false, 0, 0},
        {kKeyMiss, 2 * kMiB, false, 1, false, true, 600, 90},
        {kEpochMiss, 300 * kMiB, false, 2, true, false, 0, 0},
        {kOther, 2048 * kMiB, false, 0, false, true, 900, 0},
    };
    for (const RmemoCall& call : calls) {
        EXPECT_FALSE(CountRmemo(c, call, 4000, 1000, true));
    }
    const auto line = CountRmemo(c, {kHit, 0}, 4000, 1000, true);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line,
              "RmemoCensus: calls hit/key/epoch/other=2/2/1/1 | path clean/walk0/upload/nonbc "
              "key=1/0/1/0 epoch=0/1/0/0 other=0/0/0/1 | epoch own-buffer-clean by path 0/1/0/0 "
              "| size <1/4/16/64/256/1024/more MiB hit=2/0/0/0/0/0/0 key=0/2/0/0/0/0/0 "
              "epoch=0/0/0/0/0/1/0 other=0/0/0/0/0/0/1 | ns hit=100.0 (n=1) miss key=200.0 "
              "epoch=0.0 other=300.0 | clean miss ns key=200.0 check=30.0 epoch=0.0 check=0.0 "
              "other=0.0 check=0.0 (n=1/0/0) | drained=3 bumps=7 resets=1 tsc/ns=3.000");
    EXPECT_EQ(c.threshold, 6 + kReportEvery);
}

// The line comes with the 4,194,304th call and the 8,388,608th, not
// between; with no time passed the ticks per ns are 1; a line not to be
// built moves the threshold all the same.
TEST(RmemoCensus, OneLineEvery4194304Calls) {
    RmemoCounts c;
    c.calls[kHit] = kReportEvery - 2;
    EXPECT_FALSE(CountRmemo(c, {kHit}, 0, 0, true));
    const auto line = CountRmemo(c, {kHit}, 0, 0, true);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("calls hit/key/epoch/other=4194304/0/0/0 "), std::string::npos) << *line;
    EXPECT_NE(line->find(" tsc/ns=1.000"), std::string::npos) << *line;
    c.calls[kKeyMiss] = kReportEvery - 2;
    EXPECT_FALSE(CountRmemo(c, {kKeyMiss}, 0, 0, true));
    EXPECT_FALSE(CountRmemo(c, {kKeyMiss}, 0, 0, false));
    EXPECT_EQ(c.threshold, 3 * kReportEvery);
    EXPECT_EQ(RmemoOnLine(1, 0), "RmemoCensus: on (back_clean=1, pb_census=0; needs 1 / 0)");
}

Traffic::Bind TrafficBind(u64 address, u64 size, u32 kind, bool other, bool dirty, u64 uploaded) {
    Traffic::Bind bind;
    bind.address = address;
    bind.size = size;
    bind.kind = kind;
    bind.other = other;
    bind.dirty = dirty;
    bind.uploaded = uploaded;
    return bind;
}

// 1,024 bindings over two 16 MiB regions in ten frames: the 1,024th brings
// the whole line; 1,024 more within 2 s bring none, the next 1,024 after it
// do, with the frames since the last line.
TEST(BufferTraffic, TheLineEvery1024CallsAndTwoSeconds) {
    constexpr u64 kSecond = 1'000'000'000;
    Traffic traffic;
    const u64 now = 10 * kSecond;
    for (u32 i = 0; i < 1000; ++i) {
        EXPECT_FALSE(traffic.Note(TrafficBind(0x1000000 + i * 256, 256, 0, i < 10, false, 0), now,
                                  10, true));
    }
    for (u32 i = 0; i < 23; ++i) {
        EXPECT_FALSE(traffic.Note(TrafficBind(0x2000000 + i * 4096, 4096, 1, false, true, 4096),
                                  now, 10, true));
    }
    const auto line =
        traffic.Note(TrafficBind(0x1800000, 2 * kMiB, 2, false, false, 0), now, 10, true);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "BufferTraffic: frames=10 binds/frame=102 dirty/frame=2 upload=9kB/frame "
                     "regions=2 | size(<=256,4K,64K,1M,16M,>16M) binds/frame 100(d0,up0k) "
                     "2(d2,up9k) 0(d0,up0k) 0(d0,up0k) 0(d0,up0k) 0(d0,up0k) | top regions "
                     "base:ro/texel/written(other) dirty up_kB bound_MB per frame: "
                     "0x1000000:100/0/0(1) d0 up0 b0.2 0x2000000:0/2/0(0) d2 up9 b0.0");
    for (u32 i = 0; i < 1024; ++i) {
        EXPECT_FALSE(traffic.Note(TrafficBind(0x1000000, 64, 0, false, false, 0),
                                  now + 2 * kSecond - 1, 12, true));
    }
    for (u32 i = 0; i < 1023; ++i) {
        EXPECT_FALSE(traffic.Note(TrafficBind(0x1000000, 64, 0, false, false, 0), now + 3 * kSecond,
                                  12, true));
    }
    const auto next =
        traffic.Note(TrafficBind(0x1000000, 64, 0, false, false, 0), now + 3 * kSecond, 12, true);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->rfind("BufferTraffic: frames=2 binds/frame=1024 ", 0), 0u) << *next;
    EXPECT_NE(next->find("regions=1 "), std::string::npos) << *next;
}

// A sampled read of 256 bytes by a storage binding, served by the memo
// path: 1 us in all, 0.5 us of it synchronising.
Common::BufferSampleProbe SampledRead() {
    Common::BufferSampleProbe record;
    record.sampled = 1;
    record.kind = 0;
    record.caller = 2;
    record.size = 256;
    record.start_ns = 0;
    record.sync_ns = 500;
    record.memo = 1;
    return record;
}

// The window of 16,384 sampled calls: the 16,383rd brings nothing, the
// 16,384th one line per kind and one per kind, caller and size class with
// calls; the window then starts again, the total and sequence go on.
TEST(BufferSample, TheWindowOf16384SampledCalls) {
    using Probe = Common::BufferSampleProbe;
    Probe::ThreadCounters counters;
    for (u64 i = 0; i + 1 < Probe::kWindow; ++i) {
        Probe record = SampledRead();
        EXPECT_TRUE(record.Finish(counters, 1000, 77, true).empty());
    }
    Probe written;
    written.sampled = 1;
    written.kind = 2;
    written.caller = 0;
    written.size = 65537;
    written.start_ns = 1000;
    written.buffer_fallback = 1;
    written.find_ns = 800;
    written.sync_ns = 2000;
    written.upload_ns = 1500;
    written.gpu_range_add_ns = 300;
    written.walk = 1;
    written.uploaded_bytes = 4096;
    written.upload_ranges = 1;
    const std::vector<std::string> lines = written.Finish(counters, 6000, 77, true);
    const std::vector<std::string> expected = {
        "BufferSample seq=1 window_count=16384 total_count=16384 kind=ro calls=16383 "
        "call_bytes=4194048 span=1.000us find=0.000us sync=0.500us upload=0.000us "
        "texel_alias=0.000us gpu_range_add=0.000us stream=0 buffer_fallback=0 "
        "upload_path=memo:16383,coarse:0,walk:0 uploaded_bytes=0 upload_ranges=0 "
        "sample_every=128 steady_clock_mark_overhead_included=true",
        "BufferSample seq=1 window_count=16384 total_count=16384 kind=ro_texel calls=0 "
        "call_bytes=0 span=0.000us find=0.000us sync=0.000us upload=0.000us "
        "texel_alias=0.000us gpu_range_add=0.000us stream=0 buffer_fallback=0 "
        "upload_path=memo:0,coarse:0,walk:0 uploaded_bytes=0 upload_ranges=0 "
        "sample_every=128 steady_clock_mark_overhead_included=true",
        "BufferSample seq=1 window_count=16384 total_count=16384 kind=written calls=1 "
        "call_bytes=65537 span=5.000us find=0.800us sync=2.000us upload=1.500us "
        "texel_alias=0.000us gpu_range_add=0.300us stream=0 buffer_fallback=1 "
        "upload_path=memo:0,coarse:0,walk:1 uploaded_bytes=4096 upload_ranges=1 "
        "sample_every=128 steady_clock_mark_overhead_included=true",
        "BufferSizeSample seq=1 window_count=16384 total_count=16384 sample_every=128 "
        "presented_frames=77 kind=ro caller=storage size=le4k calls=16383 call_bytes=4194048 "
        "stream=0 span_ns=16383000 sync_ns=8191500 upload_ns=0 uploaded_bytes=0 "
        "upload_ranges=0 dirty_calls=0 dirty_span_ns=0 dirty_sync_ns=0 dirty_upload_ns=0 "
        "nested_timings=true",
        "BufferSizeSample seq=1 window_count=16384 total_count=16384 sample_every=128 "
        "presented_frames=77 kind=written caller=other size=gt64k calls=1 call_bytes=65537 "
        "stream=0 span_ns=5000 sync_ns=2000 upload_ns=1500 uploaded_bytes=4096 "
        "upload_ranges=1 dirty_calls=1 dirty_span_ns=5000 dirty_sync_ns=2000 "
        "dirty_upload_ns=1500 nested_timings=true"};
    EXPECT_EQ(lines, expected);
    // Closed once: a second finish adds nothing.
    EXPECT_TRUE(written.Finish(counters, 9000, 77, true).empty());
    EXPECT_EQ(counters.window_count, 0u);
    EXPECT_EQ(counters.total_count, Probe::kWindow);
    for (u64 i = 0; i + 1 < Probe::kWindow; ++i) {
        Probe record = SampledRead();
        EXPECT_TRUE(record.Finish(counters, 1000, 78, false).empty());
    }
    // The line is not built when Info is not logged; the window ends anyway.
    Probe last = SampledRead();
    EXPECT_TRUE(last.Finish(counters, 1000, 78, false).empty());
    EXPECT_EQ(counters.seq, 2u);
    EXPECT_EQ(counters.total_count, 2 * Probe::kWindow);
    // An unsampled record counts nothing.
    Probe unsampled;
    EXPECT_TRUE(unsampled.Finish(counters, 1000, 78, true).empty());
    EXPECT_EQ(counters.window_count, 0u);
}

// Off, the record is never sampled and the thread's generator stays put;
// on, about one call in 128 is sampled, each with its shape.
TEST(BufferSample, TheSwitchAndTheOneIn128Decision) {
    using Probe = Common::BufferSampleProbe;
    const u32 state = Probe::RandomState();
    Probe off;
    off.Open(false, true, false, 2, 100);
    EXPECT_EQ(off.sampled, 0);
    EXPECT_EQ(Probe::RandomState(), state);
    u32 sampled = 0;
    for (u32 i = 0; i < 128 * 64; ++i) {
        Probe on;
        on.Open(true, false, true, 1, 20000);
        if (on.sampled != 0) {
            ++sampled;
            EXPECT_EQ(on.kind, 1);
            EXPECT_EQ(on.caller, 1);
            EXPECT_EQ(Probe::SizeClass(on.size), 2u);
        }
    }
    EXPECT_GT(sampled, 32u);
    EXPECT_LT(sampled, 128u);
}

} // namespace
} // namespace read_census_test
