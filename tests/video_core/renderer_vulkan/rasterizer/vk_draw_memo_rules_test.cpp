// The draw path's memos as pure rules: the texture bind memo's switches,
// key hash, record choice (linear and hashed, with their victims) and
// statistics line; the draw-repeat memo's pipeline eligibility, strikes and
// cool-down and its key, its flat census (liftable pipelines, the census
// key and its counts over a scripted stream) and the "recorded by" text of
// its verify mismatches; the input-repeat statistics of split draw
// records.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "video_core/renderer_vulkan/diagnostics/vk_rasterizer_binding_stats.h"
#include "video_core/renderer_vulkan/binding/vk_rasterizer_memo_stats.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_repeat.h"
#include "video_core/renderer_vulkan/binding/vk_rasterizer_tex_memo.h"

namespace vk_draw_memo_rules_test {

namespace {

using namespace Vulkan;

TEST(TexMemoSwitches, WaysAndTransitSkip) {
    struct Row {
        const char* text;
        u32 ways;
    };
    const std::vector<Row> rows = {{nullptr, 1}, {"0", 1},   {"1", 1}, {"7", 7},
                                   {"32", 32},   {"40", 32}, {"x", 1}, {"99999999999", 32}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text == nullptr ? "unset" : row.text);
        EXPECT_EQ(TexMemo::WaysOf(row.text), row.ways);
    }
    EXPECT_EQ(TexMemo::TransitSkipOf(nullptr), 0u);
    EXPECT_EQ(TexMemo::TransitSkipOf("1"), 1u);
    EXPECT_EQ(TexMemo::TransitSkipOf("2"), 2u);
    EXPECT_EQ(TexMemo::TransitSkipOf("junk"), 0u);
}

struct Key {
    u64 border;
    std::vector<u32> images;
    std::vector<u32> samplers;
};

Key MakeKey(u32 seed, u32 images = 1, u32 samplers = 1) {
    Key key{seed * 3ull, {}, {}};
    for (u32 i = 0; i < images * 8; ++i) {
        key.images.push_back(seed * 100 + i);
    }
    for (u32 i = 0; i < samplers * 4; ++i) {
        key.samplers.push_back(seed * 1000 + i);
    }
    return key;
}

// Looks `key` up and, on a miss, fills the chosen record with it (as a
// binding would).
bool Use(TexMemoSet& set, u32 ways, u64 clock, const Key& key, bool hashed, u32* index = nullptr) {
    const TexMemo::Found found =
        hashed ? TexMemo::FindHashed(set, ways, clock, key.border, key.images, key.samplers)
               : TexMemo::FindLinear(set, ways, clock, key.border, key.images, key.samplers);
    if (!found.hit) {
        TexMemoRecord& record = set.records[found.index];
        record.valid = 1;
        record.border = key.border;
        record.image_key = key.images;
        record.sampler_key = key.samplers;
    }
    if (index != nullptr) {
        *index = found.index;
    }
    return found.hit;
}

TEST(TexMemoRecords, OneWayMissesAlternatingKeysEveryTime) {
    for (const bool hashed : {false, true}) {
        SCOPED_TRACE(hashed ? "hashed" : "linear");
        TexMemoSet set;
        const Key a = MakeKey(1);
        const Key b = MakeKey(2);
        u64 clock = 0;
        for (u32 i = 0; i < 8; ++i) {
            EXPECT_FALSE(Use(set, 1, ++clock, i % 2 == 0 ? a : b, hashed));
        }
        EXPECT_TRUE(Use(set, 1, ++clock, b, hashed));
    }
}

TEST(TexMemoRecords, TheLeastRecentlyUsedRecordIsTheVictim) {
    for (const bool hashed : {false, true}) {
        SCOPED_TRACE(hashed ? "hashed" : "linear");
        TexMemoSet set;
        const Key a = MakeKey(1), b = MakeKey(2), c = MakeKey(3);
        u64 clock = 0;
        u32 where_a = 0;
        EXPECT_FALSE(Use(set, 2, ++clock, a, hashed, &where_a));
        EXPECT_FALSE(Use(set, 2, ++clock, b, hashed));
        EXPECT_TRUE(Use(set, 2, ++clock, a, hashed)); // b is now the older
        u32 where_c = 0;
        EXPECT_FALSE(Use(set, 2, ++clock, c, hashed, &where_c));
        EXPECT_NE(where_c, where_a);
        EXPECT_TRUE(Use(set, 2, ++clock, a, hashed));
        EXPECT_FALSE(Use(set, 2, ++clock, b, hashed));
    }
}

TEST(TexMemoRecords, ABorderOrKeyLengthDifferenceMisses) {
    TexMemoSet set;
    u64 clock = 0;
    Key a = MakeKey(1);
    EXPECT_FALSE(Use(set, 4, ++clock, a, false));
    Key other_border = a;
    other_border.border ^= 1;
    EXPECT_FALSE(Use(set, 4, ++clock, other_border, false));
    Key shorter = a;
    shorter.samplers.clear();
    EXPECT_FALSE(Use(set, 4, ++clock, shorter, false));
    EXPECT_TRUE(Use(set, 4, ++clock, a, false));
}

TEST(TexMemoRecords, CollidingHashesStillCompareTheWholeKey) {
    TexMemoSet set;
    const Key a = MakeKey(1);
    const Key b = MakeKey(2);
    u32 where = 0;
    EXPECT_FALSE(Use(set, 1, 1, a, true, &where));
    // Record 0 holds a; make its stored hash that of b, as a collision would.
    set.keys[where] = TexMemo::KeyHash(b.border, b.images, b.samplers);
    EXPECT_FALSE(Use(set, 1, 2, b, true));
    EXPECT_NE(TexMemo::KeyHash(0, {}, {}), 0u);
    EXPECT_EQ(TexMemo::KeyHash(a.border, a.images, a.samplers) & 1, 1u);
    EXPECT_NE(TexMemo::KeyHash(a.border, a.images, a.samplers),
              TexMemo::KeyHash(b.border, b.images, b.samplers));
}

TEST(TexMemoStats, SummaryLineWithZeroDenominators) {
    TexMemo::Stats stats;
    EXPECT_EQ(TexMemo::SummaryLine(stats, 1, 0),
              "TexBindMemo: mode=memo frames=0 stages=0 tex_stages=0 key=0.0% hit=0.0% "
              "hit_all=0.0% hits/frame=0 transits/hit=0.000 images/hit=0.00 samplers/hit=0.00 "
              "miss(key/excluded/tex_gen/smp_gen/uid/backing/dirty_image/flags/assoc/refused)=0/0/"
              "0/0/0/0/0/0/0/0 verified=0 mismatches=0 (shape=0 id=0 view=0 layout=0 sampler=0 "
              "write=0 bound=0 state=0) total(stages/hits/verified/mismatches)=0/0/0/0");
    stats.stages = 10;
    stats.empty = 2;
    stats.key_matches = 6;
    stats.hits = 4;
    stats.images = 8;
    stats.misses[0] = 2;
    stats.total_stages = 10;
    stats.total_hits = 4;
    const std::string line = TexMemo::SummaryLine(stats, 2, 2);
    EXPECT_NE(line.find("mode=verify frames=2 stages=10 tex_stages=8 key=75.0% hit=50.0% "
                        "hit_all=60.0% hits/frame=2 transits/hit=0.000 images/hit=2.00"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("=2/0/0/0/0/0/0/0/0/0 "), std::string::npos) << line;
    stats.transit_sites = 8;
    stats.transit_skipped = 2;
    EXPECT_EQ(TexMemo::TransitLine(stats, 1),
              "TexTransitSkip: mode=1 hit_transit_sites=8 skipped=2 (25.0%) mismatches=0");
}

// The input-repeat statistics over a scripted stream: a draw counts as
// same-pipeline after a draw of its pipeline, as same-input when its words
// are the previous draw's too, and as unchanged when none of the four
// marks moved; each moved mark counts once per same-input draw. The
// 2,097,152nd draw gives the DrawRepeat line (percentages of all draws,
// the broken-by ones of the same-input draws) and every count restarts.
TEST(InputRepeatStats, CountsAndTheWindowLine) {
    RepeatRules::InputRepeatStats stats;
    int a = 0;
    int b = 0;
    const std::vector<u32> words{1, 2, 3};
    const std::vector<u32> other{1, 2, 4};
    const RepeatRules::InputRepeatMarks marks{10, 20, 30, 40};
    struct Step {
        const void* pipeline;
        const std::vector<u32>* words;
        RepeatRules::InputRepeatMarks marks;
    };
    const std::vector<Step> steps{
        {&a, &words, marks},            // first: nothing repeated
        {&a, &words, marks},            // same inputs, unchanged
        {&a, &other, marks},            // same pipeline only
        {&a, &other, {11, 20, 30, 41}}, // same inputs; epoch and tick moved
        {&b, &other, {11, 20, 30, 41}}, // another pipeline
        {&b, &other, {11, 21, 31, 41}}, // same inputs; both generations moved
        {nullptr, &other, {11, 21, 31, 41}},
        {nullptr, &other, {11, 21, 31, 41}}, // no pipeline never repeats
    };
    for (const Step& step : steps) {
        EXPECT_FALSE(stats.Note(step.pipeline, *step.words, step.marks, true).has_value());
    }
    const RepeatRules::InputRepeatStats::Counters& c = stats.Current();
    EXPECT_EQ(c.draws, 8u);
    EXPECT_EQ(c.same_pipeline, 4u);
    EXPECT_EQ(c.same_inputs, 3u);
    EXPECT_EQ(c.unchanged, 1u);
    EXPECT_EQ(c.broken, (std::array<u64, 4>{1, 1, 1, 1}));

    // Up to the window's end with the same draw (all same inputs,
    // unchanged).
    std::optional<std::string> line;
    for (u64 i = c.draws; i < RepeatRules::kInputRepeatWindow && !line; ++i) {
        line = stats.Note(&b, other, {11, 21, 31, 41}, true);
    }
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "DrawRepeat: draws=2097152 same_pipeline=100.0% same_inputs=100.0% "
                     "same_inputs_and_unchanged=100.0% | of same-input draws broken by: "
                     "dirty_epoch=0.0% buffer_gen=0.0% texture_gen=0.0% tick=0.0% | input words "
                     "per draw=3");
    EXPECT_EQ(stats.Current().draws, 0u);
    EXPECT_EQ(stats.Current().same_inputs, 0u);
    // The next draw still compares with the last one.
    stats.Note(&b, other, {11, 21, 31, 41}, true);
    EXPECT_EQ(stats.Current().unchanged, 1u);
}

TEST(RepeatRules, FourStrikesGiveTwentyEightGatedDraws) {
    RepeatBytes bytes;
    EXPECT_FALSE(RepeatRules::Gated(bytes));
    EXPECT_FALSE(RepeatRules::Strike(bytes));
    EXPECT_FALSE(RepeatRules::Strike(bytes));
    EXPECT_FALSE(RepeatRules::Strike(bytes));
    EXPECT_TRUE(RepeatRules::Strike(bytes));
    EXPECT_EQ(bytes.strikes, 0);
    u32 gated = 0;
    while (RepeatRules::Gated(bytes)) {
        ++gated;
    }
    EXPECT_EQ(gated, 28u);
    EXPECT_FALSE(RepeatRules::Gated(bytes));
}

TEST(RepeatRules, PipelineEligibility) {
    using Shader::BufferType;
    struct Row {
        const char* name;
        BufferType type;
        bool written;
        bool formatted;
        bool image_written;
        bool dma;
        u8 eligibility;
        u8 reason;
        u8 special;
    };
    const std::vector<Row> rows = {
        {"guest", BufferType::Guest, false, false, false, false, 1, 0, 0},
        {"written", BufferType::Guest, true, false, false, false, 0, RepeatRules::Written, 0},
        {"formatted", BufferType::Guest, false, true, false, false, 0, RepeatRules::Formatted, 0},
        {"flat", BufferType::SrtFlatbuf, false, false, false, false, 0, RepeatRules::Flatbuf, 0},
        {"gds", BufferType::GdsBuffer, false, false, false, false, 0, RepeatRules::Special, 4},
        {"clip planes", BufferType::ClipPlanes, false, false, false, false, 2, 0, 0},
        {"image written", BufferType::Guest, false, false, true, false, 0,
         RepeatRules::ImageWritten, 0},
        {"dma first", BufferType::Guest, true, false, false, true, 0, RepeatRules::Dma, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Shader::Info vertex{};
        Shader::BufferResource buffer{};
        buffer.buffer_type = row.type;
        buffer.is_written = row.written;
        buffer.is_formatted = row.formatted;
        vertex.buffers.push_back(buffer);
        if (row.dma) {
            vertex.dma_decision = true;
        }
        Shader::Info pixel{};
        Shader::ImageResource image{};
        image.is_written = row.image_written;
        pixel.images.push_back(image);
        const std::array<const Shader::Info*, 5> stages{&pixel, nullptr, nullptr, &vertex, nullptr};
        RepeatBytes bytes;
        RepeatRules::Evaluate(stages, false, bytes);
        EXPECT_EQ(bytes.eligibility, row.eligibility);
        EXPECT_EQ(bytes.reason, row.reason);
        EXPECT_EQ(bytes.special_type, row.special);
    }
}

TEST(RepeatRules, KeyHoldsTheDescriptorsAndUsedUserData) {
    std::vector<u32> user(16);
    for (u32 i = 0; i < user.size(); ++i) {
        user[i] = 0x100 + i;
    }
    Shader::Info info{Shader::Stage::Fragment, Shader::LogicalStage::Fragment, 0, 0, user};
    info.ud_mask = 0b1010;
    std::vector<u32> key;
    ASSERT_TRUE(RepeatRules::AppendStageKey(info, key));
    EXPECT_EQ(key, (std::vector<u32>{0x101, 0x103}));
    // A stage of every image, buffer and sampler it can hold fits once, not
    // twice.
    Shader::Info full{};
    while (!full.images.full()) {
        full.images.push_back({});
    }
    while (!full.buffers.full()) {
        full.buffers.push_back({});
    }
    key.clear();
    ASSERT_TRUE(RepeatRules::AppendStageKey(full, key));
    EXPECT_EQ(key.size(), 64u * 8 + 40 * 4);
    EXPECT_FALSE(RepeatRules::AppendStageKey(full, key));
}

// The heap mode lets formatted buffers repeat; everything else is judged
// as without it.
TEST(RepeatRules, HeapModeAllowsFormattedBuffers) {
    Shader::Info vertex{};
    Shader::BufferResource buffer{};
    buffer.is_formatted = true;
    vertex.buffers.push_back(buffer);
    const std::array<const Shader::Info*, 5> stages{nullptr, nullptr, nullptr, &vertex, nullptr};
    RepeatBytes off;
    RepeatRules::Evaluate(stages, false, off);
    EXPECT_EQ(off.eligibility, 0);
    EXPECT_EQ(off.reason, RepeatRules::Formatted);
    RepeatBytes on;
    RepeatRules::Evaluate(stages, true, on);
    EXPECT_EQ(on.eligibility, 1);
    EXPECT_EQ(on.reason, 0);
    vertex.buffers[0].is_written = true;
    RepeatBytes written;
    RepeatRules::Evaluate(stages, true, written);
    EXPECT_EQ(written.reason, RepeatRules::Written);
}

// A V# of `records` records of `stride` bytes at `base`.
std::array<u32, 4> HeapSharp(u64 base, u32 stride, u32 records) {
    return {static_cast<u32>(base), static_cast<u32>(base >> 32) | stride << 16, records, 0x1234};
}

// One stage binding `sharps` (buffer i from flattened words 4i).
Shader::Info HeapStage(const std::vector<std::array<u32, 4>>& sharps, bool formatted,
                       Shader::BufferType type = Shader::BufferType::Guest) {
    Shader::Info info{};
    for (size_t i = 0; i < sharps.size(); ++i) {
        Shader::BufferResource buffer{};
        buffer.sharp_idx = static_cast<u32>(info.flattened_ud_buf.size());
        buffer.is_formatted = formatted;
        buffer.buffer_type = type;
        info.buffers.push_back(buffer);
        info.flattened_ud_buf.insert(info.flattened_ud_buf.end(), sharps[i].begin(),
                                     sharps[i].end());
    }
    info.user_data = std::vector<u32>(16, 0x55);
    info.ud_mask = 0b11;
    return info;
}

TEST(RepeatRules, HeapKeyReplacesHeapWindowAddresses) {
    constexpr u64 kWindow = 0x2'4800'0000ull;
    constexpr u64 kOutside = 0x1'0000'0000ull;
    struct Row {
        const char* name;
        u64 base;
        u32 records;
        bool formatted;
        Shader::BufferType type;
        bool image_at_base;
        // The key of the same stage with the base moved by 0x1000 is the
        // same one.
        bool moves_freely;
        size_t heap_buffers;
        bool image_backed;
    };
    using Shader::BufferType;
    const std::vector<Row> rows = {
        {"heap window", kWindow + 0x100, 64, false, BufferType::Guest, false, true, 1, false},
        {"window's last page", 0x2'4BFF'E000ull, 64, false, BufferType::Guest, false, true, 1,
         false},
        {"outside", kOutside, 64, false, BufferType::Guest, false, false, 0, false},
        {"past the window", 0x2'4C00'0000ull, 64, false, BufferType::Guest, false, false, 0, false},
        {"empty", kWindow, 0, false, BufferType::Guest, false, false, 0, false},
        {"formatted in the window", kWindow, 64, true, BufferType::Guest, false, true, 1, true},
        {"formatted over 64 MiB", kOutside, (64u << 20) / 16 + 1, true, BufferType::Guest, false,
         false, 0, true},
        {"formatted at an image", kOutside, 64, true, BufferType::Guest, true, false, 0, true},
        {"raw at an image", kOutside, 64, false, BufferType::Guest, true, false, 0, false},
        {"clip planes", kWindow, 64, false, BufferType::ClipPlanes, false, false, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto is_image = [&row](u64 base) { return row.image_at_base && base == row.base; };
        const Shader::Info stage =
            HeapStage({HeapSharp(row.base, 16, row.records)}, row.formatted, row.type);
        RepeatRules::HeapKey heap;
        std::vector<u32> key;
        ASSERT_TRUE(RepeatRules::AppendStageKeyHeap(stage, key, heap, is_image));
        ASSERT_TRUE(RepeatRules::AppendHeapKeyEnd(heap, key));
        EXPECT_EQ(heap.heap_buffers.size(), row.heap_buffers);
        EXPECT_EQ(heap.image_backed, row.image_backed);
        EXPECT_EQ(heap.buffers, 1u);
        // Four descriptor words, no user data, the mask and the count.
        ASSERT_EQ(key.size(), 4u + 3u);
        EXPECT_EQ(key[4], row.heap_buffers != 0 ? 1u : 0u);
        EXPECT_EQ(key[5], 0u);
        EXPECT_EQ(key[6], 1u);
        if (row.heap_buffers != 0) {
            EXPECT_EQ(heap.heap_buffers[0].BaseAddress(), row.base);
            EXPECT_EQ(key[0], 1u);
        }
        const Shader::Info moved =
            HeapStage({HeapSharp(row.base + 0x1000, 16, row.records)}, row.formatted, row.type);
        RepeatRules::HeapKey heap2;
        std::vector<u32> key2;
        ASSERT_TRUE(RepeatRules::AppendStageKeyHeap(moved, key2, heap2, nullptr));
        ASSERT_TRUE(RepeatRules::AppendHeapKeyEnd(heap2, key2));
        EXPECT_EQ(key == key2, row.moves_freely);
    }
    // The mask holds each heap-window buffer's index among the draw's
    // buffers, over every stage; a size change is a key change.
    const Shader::Info first =
        HeapStage({HeapSharp(kOutside, 16, 8), HeapSharp(kWindow, 16, 8)}, false);
    const Shader::Info second = HeapStage({HeapSharp(kWindow + 64, 16, 8)}, false);
    RepeatRules::HeapKey heap;
    std::vector<u32> key;
    ASSERT_TRUE(RepeatRules::AppendStageKeyHeap(first, key, heap, nullptr));
    ASSERT_TRUE(RepeatRules::AppendStageKeyHeap(second, key, heap, nullptr));
    ASSERT_TRUE(RepeatRules::AppendHeapKeyEnd(heap, key));
    EXPECT_EQ(heap.heap_mask, 0b110u);
    EXPECT_EQ(heap.buffers, 3u);
    EXPECT_EQ(key.back(), 3u);
    const Shader::Info longer = HeapStage({HeapSharp(kWindow, 16, 9)}, false);
    std::vector<u32> a;
    std::vector<u32> b;
    RepeatRules::HeapKey ha;
    RepeatRules::HeapKey hb;
    ASSERT_TRUE(RepeatRules::AppendStageKeyHeap(second, a, ha, nullptr));
    ASSERT_TRUE(RepeatRules::AppendStageKeyHeap(longer, b, hb, nullptr));
    EXPECT_NE(a, b);
    // The words past kKeyWords do not fit.
    Shader::Info full{};
    while (!full.images.full()) {
        full.images.push_back({});
    }
    while (!full.buffers.full()) {
        full.buffers.push_back({});
    }
    std::vector<u32> big;
    RepeatRules::HeapKey hf;
    ASSERT_TRUE(RepeatRules::AppendStageKeyHeap(full, big, hf, nullptr));
    EXPECT_FALSE(RepeatRules::AppendStageKeyHeap(full, big, hf, nullptr));
    big.resize(RepeatRules::kKeyWords - 2);
    EXPECT_FALSE(RepeatRules::AppendHeapKeyEnd(hf, big));
}

// The key marks a heap-window buffer by its index in 64 bits; past index
// 63 only its placeholder words would remain, the same as those of a V#
// based at 1, so two draws with a heap buffer and such a V# in swapped
// places would share a key and the repeat would bind the stored slot. A
// heap buffer past index 63 leaves the draw without a key.
TEST(RepeatRules, AHeapBufferPastIndex63LeavesTheDrawWithoutAKey) {
    constexpr u64 kWindow = 0x2'4800'0000ull;
    constexpr u64 kOutside = 0x1'0000'0000ull;
    const std::vector<std::array<u32, 4>> outside(40, HeapSharp(kOutside, 16, 8));
    const Shader::Info full = HeapStage(outside, false);
    std::vector<std::array<u32, 4>> near = outside;
    near[23] = HeapSharp(kWindow, 16, 8); // index 63: kept in the mask
    std::vector<std::array<u32, 4>> heap_then_one = outside;
    heap_then_one[24] = HeapSharp(kWindow, 16, 8); // index 64
    heap_then_one[25] = HeapSharp(1, 16, 8);
    std::vector<std::array<u32, 4>> one_then_heap = outside;
    one_then_heap[24] = HeapSharp(1, 16, 8);
    one_then_heap[25] = HeapSharp(kWindow + 0x100, 16, 8); // index 65
    const auto build = [&](const std::vector<std::array<u32, 4>>& second, std::vector<u32>& key) {
        RepeatRules::HeapKey heap;
        key.clear();
        return RepeatRules::AppendStageKeyHeap(full, key, heap, nullptr) &&
               RepeatRules::AppendStageKeyHeap(HeapStage(second, false), key, heap, nullptr) &&
               RepeatRules::AppendHeapKeyEnd(heap, key);
    };
    std::vector<u32> key;
    EXPECT_TRUE(build(near, key));
    EXPECT_TRUE(build(outside, key));
    std::vector<u32> a;
    std::vector<u32> b;
    const bool keyed_a = build(heap_then_one, a);
    const bool keyed_b = build(one_then_heap, b);
    EXPECT_FALSE(keyed_a);
    EXPECT_FALSE(keyed_b);
    if (keyed_a && keyed_b) {
        EXPECT_NE(a, b);
    }
}

TEST(RepeatRules, HeapEntryLiesInTheStoredBuffer) {
    constexpr u64 kBuffer = 0x2'4800'0000ull;
    constexpr u64 kSize = 0x10000;
    const vk::Buffer handle{reinterpret_cast<VkBuffer>(0x1234)};
    struct Row {
        const char* name;
        u64 base;
        u64 mapped;
        u32 alignment;
        u64 limit;
        bool ok;
        u64 offset;
        u64 range;
        u8 misalignment;
    };
    const std::vector<Row> rows = {
        {"at the start", kBuffer, 256, 16, ~0ull, true, 0, 256, 0},
        {"aligned inside", kBuffer + 0x100, 256, 16, ~0ull, true, 0x100, 256, 0},
        {"misaligned by 4", kBuffer + 0x104, 256, 16, ~0ull, true, 0x100, 260, 4},
        {"misaligned by 252", kBuffer + 0x1FC, 16, 256, ~0ull, true, 0x100, 268, 252},
        {"misaligned by 2", kBuffer + 0x102, 256, 16, ~0ull, false, 0, 0, 0},
        {"ends at the end", kBuffer + kSize - 256, 256, 16, ~0ull, true, kSize - 256, 256, 0},
        {"crosses the end", kBuffer + kSize - 128, 256, 16, ~0ull, false, 0, 0, 0},
        {"past the end", kBuffer + kSize, 16, 16, ~0ull, false, 0, 0, 0},
        {"before the start", kBuffer - 16, 16, 16, ~0ull, false, 0, 0, 0},
        {"nothing mapped", kBuffer, 0, 16, ~0ull, false, 0, 0, 0},
        {"range limit", kBuffer, 0x8000, 16, 0x4000, true, 0, 0x4000, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AmdGpu::Buffer sharp{};
        sharp.dw = HeapSharp(row.base, 16, 16);
        const auto entry = RepeatRules::HeapEntry(sharp, row.mapped, handle, kBuffer, kSize,
                                                  row.alignment, row.limit);
        ASSERT_EQ(entry.has_value(), row.ok);
        if (entry) {
            EXPECT_EQ(entry->buffer, handle);
            EXPECT_EQ(entry->offset, row.offset);
            EXPECT_EQ(entry->range, row.range);
            EXPECT_EQ(entry->misalignment, row.misalignment);
        }
    }
}

// Heap entries of values the table above leaves out: alignments of 1, 0,
// 3, 256 and 512, a buffer based exactly at the stored buffer's end or one
// byte before it, a mapped size of all ones or of the widest V#'s 32-bit
// size (stride 0x3FFF x 0xFFFFFFFF records: 0xFFFFC001), an empty stored
// buffer. Nothing outside the stored buffer is taken.
TEST(RepeatRules, HeapEntryOfHostileValues) {
    constexpr u64 kBuffer = 0x2'4800'0000ull;
    constexpr u64 kSize = 0x10000;
    const vk::Buffer handle{reinterpret_cast<VkBuffer>(0x1234)};
    struct Row {
        const char* name;
        u64 base;
        u64 mapped;
        u32 alignment;
        u64 size;
        bool ok;
        u64 offset;
        u8 misalignment;
    };
    const std::vector<Row> rows = {
        {"alignment 1, any byte", kBuffer + 0x103, 16, 1, kSize, true, 0x103, 0},
        {"alignment 0", kBuffer, 16, 0, kSize, false, 0, 0},
        {"alignment 3, misaligned by 1", kBuffer + 4, 16, 3, kSize, false, 0, 0},
        {"alignment 3, aligned", kBuffer + 3, 16, 3, kSize, true, 3, 0},
        {"alignment 256, misaligned by 254", kBuffer + 0x1FE, 16, 256, kSize, false, 0, 0},
        {"alignment 256, misaligned by 255", kBuffer + 0x1FF, 1, 256, kSize, false, 0, 0},
        {"alignment 512, misaligned by 256", kBuffer + 0x100, 16, 512, kSize, false, 0, 0},
        {"alignment 512, misaligned by 252", kBuffer + 0xFC, 16, 512, kSize, true, 0, 252},
        {"based at the end", kBuffer + kSize, 1, 1, kSize, false, 0, 0},
        {"one byte before the end", kBuffer + kSize - 1, 1, 1, kSize, true, kSize - 1, 0},
        {"two bytes from one before the end", kBuffer + kSize - 1, 2, 1, kSize, false, 0, 0},
        {"all ones mapped", kBuffer, ~0ull, 16, kSize, false, 0, 0},
        {"the widest V#'s size", kBuffer, 0xFFFF'C001, 16, kSize, false, 0, 0},
        {"an empty stored buffer", kBuffer, 1, 16, 0, false, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AmdGpu::Buffer sharp{};
        sharp.dw = HeapSharp(row.base, 16, 16);
        const auto entry = RepeatRules::HeapEntry(sharp, row.mapped, handle, kBuffer, row.size,
                                                  row.alignment, ~0ull);
        ASSERT_EQ(entry.has_value(), row.ok);
        if (entry) {
            EXPECT_EQ(entry->offset, row.offset);
            EXPECT_EQ(entry->misalignment, row.misalignment);
            EXPECT_EQ(entry->range, row.mapped + row.misalignment);
            EXPECT_LE(entry->offset + entry->range, row.size);
        }
    }
}

// Which pipelines the flat census takes: eligible ones (class 0) and those
// whose every obstacle is a flat buffer (class 1, liftable); the liftable
// byte is only computed with the census on.
TEST(RepeatRules, FlatCensusTakesEligibleAndFlatOnlyPipelines) {
    using Shader::BufferType;
    struct Row {
        const char* name;
        std::vector<BufferType> buffers;
        bool written;
        bool census;
        u8 eligibility;
        u8 liftable;
        int klass;
    };
    const std::vector<Row> rows = {
        {"guest", {BufferType::Guest}, false, true, 1, 0, 0},
        {"clip planes", {BufferType::Guest, BufferType::ClipPlanes}, false, true, 2, 0, 0},
        {"flat only", {BufferType::SrtFlatbuf, BufferType::Guest}, false, true, 0, 1, 1},
        {"two flat", {BufferType::SrtFlatbuf, BufferType::SrtFlatbuf}, false, true, 0, 1, 1},
        {"flat, census off", {BufferType::SrtFlatbuf}, false, false, 0, 0, -1},
        {"flat and gds", {BufferType::SrtFlatbuf, BufferType::GdsBuffer}, false, true, 0, 0, -1},
        {"gds then flat", {BufferType::GdsBuffer, BufferType::SrtFlatbuf}, false, true, 0, 0, -1},
        {"flat and image written", {BufferType::SrtFlatbuf}, true, true, 0, 0, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Shader::Info vertex{};
        for (const BufferType type : row.buffers) {
            Shader::BufferResource buffer{};
            buffer.buffer_type = type;
            vertex.buffers.push_back(buffer);
        }
        Shader::Info pixel{};
        Shader::ImageResource image{};
        image.is_written = row.written;
        pixel.images.push_back(image);
        const std::array<const Shader::Info*, 5> stages{&pixel, nullptr, nullptr, &vertex, nullptr};
        RepeatBytes bytes;
        RepeatRules::Evaluate(stages, false, bytes, row.census);
        EXPECT_EQ(bytes.eligibility, row.eligibility);
        EXPECT_EQ(bytes.liftable, row.liftable);
        EXPECT_EQ(RepeatRules::CensusClass(bytes), row.klass);
    }
    RepeatBytes unevaluated;
    EXPECT_EQ(RepeatRules::CensusClass(unevaluated), -1);
}

// The census key: per stage the descriptors, the used user data, the marker
// and the user-data words past the first 16.
TEST(RepeatRules, FlatCensusKey) {
    std::vector<u32> user(20);
    for (u32 i = 0; i < user.size(); ++i) {
        user[i] = 0x100 + i;
    }
    Shader::Info info{Shader::Stage::Vertex, Shader::LogicalStage::Vertex, 0, 0, user};
    info.ud_mask = 0b101;
    Shader::BufferResource buffer{};
    buffer.inline_cbuf = {0x1000, 0, 0x40, 0};
    info.buffers.push_back(buffer);
    std::vector<u32> key;
    RepeatRules::AppendCensusKey(info, key);
    EXPECT_EQ(key, (std::vector<u32>{0x1000, 0, 0x40, 0, 0x100, 0x102, RepeatRules::kCensusMarker,
                                     0x110, 0x111, 0x112, 0x113}));
    Shader::Info short_user{Shader::Stage::Vertex, Shader::LogicalStage::Vertex, 0, 0,
                            std::span<const u32>{user}.first(16)};
    key.clear();
    RepeatRules::AppendCensusKey(short_user, key);
    EXPECT_EQ(key, (std::vector<u32>{RepeatRules::kCensusMarker}));
}

// A scripted stream through the census (draw numbers as the memo counts
// them; ineligible draws are never noted, they only break the chain): the
// counts per class, the formatted bindings and those at a cached image.
TEST(RepeatRules, FlatCensusCountsAScriptedStream) {
    constexpr u64 kImageAt = 0x20000;
    std::vector<u32> user(20, 0);
    // Eligible: a guest buffer and an image (textured).
    Shader::Info elig_vs{Shader::Stage::Vertex, Shader::LogicalStage::Vertex, 0, 0, user};
    Shader::BufferResource guest{};
    guest.inline_cbuf = {0x1000, 0, 0x40, 0};
    elig_vs.buffers.push_back(guest);
    Shader::Info elig_ps{Shader::Stage::Fragment, Shader::LogicalStage::Fragment, 0, 0, user};
    elig_ps.images.push_back({});
    // Liftable: a flat buffer and a formatted guest buffer at the image's
    // address (formatted is an obstacle of the memo, so this one is for the
    // counters only), no image; its flat contents are read through user
    // data word 17.
    Shader::Info flat_vs{Shader::Stage::Vertex, Shader::LogicalStage::Vertex, 0, 0, user};
    Shader::BufferResource flat{};
    flat.buffer_type = Shader::BufferType::SrtFlatbuf;
    flat_vs.buffers.push_back(flat);
    Shader::BufferResource formatted{};
    formatted.is_formatted = true;
    formatted.inline_cbuf = {static_cast<u32>(kImageAt), 0, 0x40, 0};
    flat_vs.buffers.push_back(formatted);
    formatted.inline_cbuf[0] = 0x30000;
    flat_vs.buffers.push_back(formatted);

    const std::array<const Shader::Info*, 5> elig{&elig_ps, nullptr, nullptr, &elig_vs, nullptr};
    const std::array<const Shader::Info*, 5> lift{nullptr, nullptr, nullptr, &flat_vs, nullptr};
    const int kElig = 0;
    const int kLift = 1;
    const void* const pe = &elig;
    const void* const pl = &lift;
    const auto is_image = [](u64 base) { return base == kImageAt; };
    FlatCensusChain chain;
    FlatCensusCounters c{};
    RepeatSnapshot snap{};
    const auto note = [&](const std::array<const Shader::Info*, 5>& stages, const void* pipeline,
                          u64 draw, int klass) {
        NoteFlatCensus(chain, c, stages, pipeline, draw, snap, klass, is_image);
    };
    note(elig, pe, 1, kElig); // first: nothing before
    note(elig, pe, 2, kElig); // same, match
    snap.dirty_epoch = 1;
    note(elig, pe, 3, kElig); // same, the snapshot moved
    note(lift, pl, 4, kLift); // another pipeline
    note(lift, pl, 5, kLift); // same, match
    user[17] = 7;             // the flat buffer's contents moved
    note(lift, pl, 6, kLift); // same, key differs
    // draw 7: an ineligible pipeline, not noted
    note(lift, pl, 8, kLift); // not the preceding draw
    note(lift, pl, 9, kLift); // same, match
    note(elig, pe, 10, kElig);
    note(lift, pl, 11, kLift);
    note(elig, pe, 12, -1); // not a census class: nothing counted

    EXPECT_EQ(c.draws, (std::array<u64, 2>{4, 6}));
    EXPECT_EQ(c.textured, (std::array<u64, 2>{4, 0}));
    EXPECT_EQ(c.same, (std::array<u64, 2>{2, 3}));
    EXPECT_EQ(c.match, (std::array<u64, 2>{1, 2}));
    EXPECT_EQ(c.match_textured, (std::array<u64, 2>{1, 0}));
    EXPECT_EQ(c.formatted, 12u);   // two a liftable draw
    EXPECT_EQ(c.image_backed, 6u); // one of them at the image
    EXPECT_EQ(c.special_types, (std::array<u64, 8>{}));
}

// What a verify mismatch says recorded during the full binding.
TEST(RepeatRules, RecordedByText) {
    EXPECT_EQ(RepeatRules::RecordedBy(""), " (outside the bindings)");
    std::string trace;
    BindStats::AppendRepeatToken(trace, 2, 0x1000, 0x40, false, false, false);
    RepeatRules::AppendTextureToken(trace, 0);
    RepeatRules::AppendTextureToken(trace, 3);
    EXPECT_EQ(RepeatRules::RecordedBy(trace), " b2:static@0x1000+0x40 tex(stage 0) tex(stage 3)");
}

// The static-key census's heap-window buffer ids belong to the thread
// whose draws bound them: the MtbP1 worker instance binds on its own thread.
TEST(StaticKeyHeapBuffers, EveryThreadKeepsItsOwnSet) {
    BindStats::StaticKeyHeapBuffers().insert(7);
    size_t other = 1;
    std::thread([&] {
        other = BindStats::StaticKeyHeapBuffers().size();
        BindStats::StaticKeyHeapBuffers().insert(9);
    }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_TRUE(BindStats::StaticKeyHeapBuffers().contains(7));
    EXPECT_FALSE(BindStats::StaticKeyHeapBuffers().contains(9));
    BindStats::StaticKeyHeapBuffers().clear();
}

TEST(BindMemoStats, StageClasses) {
    EXPECT_EQ(BindMemo::ClassOf(3), 0u); // vs
    EXPECT_EQ(BindMemo::ClassOf(0), 1u); // ps
    EXPECT_EQ(BindMemo::ClassOf(5), 2u); // cs
    EXPECT_EQ(BindMemo::ClassOf(1), 3u);
    EXPECT_EQ(BindMemo::ClassOf(4), 3u);
}

// A window without a timed call and without a presented frame: timed=0,
// frames=0 and every cost and per-frame value 0.
TEST(BindMemoStats, AWindowWithoutTimedCallsOrFramesLogsZeroes) {
    BindMemo::Window w;
    w.binds = BindMemo::kWindow;
    w.draws = 100;
    w.stages = 200;
    w.whole_key = 50;
    w.whole_would = 25;
    w.class_stages = {100, 100, 0, 0};
    w.class_key = {50, 100, 0, 0};
    w.class_would = {25, 0, 0, 0};
    w.buf_key = 150;
    w.buf_would = 100;
    w.buf_miss = {10, 20, 0, 20};
    w.mm_buf = 1;
    w.mm_smp = 2;
    const BindMemo::Baselines base{5, 1, 1, 1, 1000, 1000};
    const BindMemo::Baselines now{5, 9, 1, 1, 2000, 3000};
    const auto lines = BindMemo::SummaryLines(w, base, now);
    EXPECT_EQ(lines[0],
              "BindMemoStats: binds=262144 draws=100 frames=0 stages=200 "
              "stage_key(vs/ps/cs/other)=50.0/100.0/0.0/0.0% "
              "stage_would(vs/ps/cs/other)=25.0/0.0/0.0/0.0% whole_draw(key/would)=50.0/25.0% "
              "slot_key(buf/img/smp)=0.0/0.0/0.0% dma_stages=0");
    EXPECT_EQ(lines[1],
              "BindMemoStats: buf key=75.0% would=50.0% miss(excluded/buf_gen/tex_gen/dirty_page)="
              "10/20/0/20 tex key=0.0% would=0.0% transit_needed=0 "
              "miss(excluded/tex_gen/smp_gen/uid/backing/dirty_image/flags)=0/0/0/0/0/0/0 "
              "mismatches=3 (buf=1 upload=0 img=0 smp=2) layout_diff=0 "
              "gens/frame(buf/tex/smp)=0.00/0.000/0.000");
    EXPECT_EQ(lines[2],
              "BindMemoCost: timed=0 tsc_read_ns=0.0 ns full_buf(hit/miss)=0/0 fixed_buf_hit=0 "
              "full_tex(hit/miss)=0/0 key(buf/tex)=0.0/0.0 check(buf/tex)=0.0/0.0 "
              "replay(buf/tex)=0.0/0.0 save_per_hit(buf/tex)=0/0 gross_us_frame(buf/tex)=0/0 "
              "est_save_us_frame(buf/tex/total)=0/0/0");
}

// Timed calls at 2 ns a tick: the averages less the time-point overhead.
TEST(BindMemoStats, CostsAreAveragesLessTheTimePointOverhead) {
    BindMemo::Window w;
    w.stages = 4;
    w.timed = 2;
    w.tsc_overhead = 10; // 10 ns a time point
    w.full_buf_hit_n = 2;
    w.full_buf_hit = 200; // 200 ns a binding
    w.full_buf_hit_fixed = 40;
    w.buf_key = 2;
    w.buf_would = 2;
    const BindMemo::Baselines base{0, 0, 0, 0, 0, 0};
    const BindMemo::Baselines now{2, 0, 0, 0, 1000, 2000};
    const auto lines = BindMemo::SummaryLines(w, base, now);
    EXPECT_NE(lines[2].find("timed=2 tsc_read_ns=10.0 ns full_buf(hit/miss)=190/0 "
                            "fixed_buf_hit=40 "),
              std::string::npos)
        << lines[2];
    // save = 190 - 40 = 150 a hit; 2 hits over 2 frames.
    EXPECT_NE(lines[2].find("save_per_hit(buf/tex)=150/0 gross_us_frame(buf/tex)=0/0"),
              std::string::npos)
        << lines[2];
}

} // namespace

} // namespace vk_draw_memo_rules_test
