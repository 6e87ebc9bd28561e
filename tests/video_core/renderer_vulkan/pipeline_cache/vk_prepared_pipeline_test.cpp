// The prepared-pipeline fast path's device-free parts: the switches, the
// draw state snapshot and its hash, and the table's way choice (free ways,
// stale ways, round robin through one counter, least recently used).
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_prepared_pipeline.h"

namespace vk_prepared_pipeline_test {

namespace {

namespace Reg = AmdGpu::Reg;
using Vulkan::PreparedGraphicsState;
using Vulkan::PreparedPipelineOptions;
using Vulkan::PreparedPipelineTable;

std::unique_ptr<AmdGpu::Regs> DrawRegs() {
    auto regs = std::make_unique<AmdGpu::Regs>();
    regs->SetDefaults();
    (*regs)[Reg::VgtPrimitiveType] = 4; // triangle list
    (*regs)[Reg::SpiPsInControl] = 2;
    (*regs)[Reg::SpiPsInputCntl0] = 0;
    (*regs)[Reg::SpiPsInputCntl0 + 1] = 1;
    (*regs)[Reg::CbTargetMask] = 0xF;
    (*regs)[Reg::CbColorBase(0)] = 0x1000;
    (*regs)[Reg::CbColorBase(0) + AmdGpu::ColorBuffer::kInfo] = 10u << 2 | 4u << 8; // 8_8_8_8
    (*regs)[Reg::CbBlend0Control] = 1u << 30;
    return regs;
}

// ORVANE_PREPARED_WAYS: unset 4, 0 or no number 1, above 32 capped.
TEST(PreparedPipelineOptions, WaysPerSet) {
    struct Case {
        const char* value;
        u64 ways;
    };
    const Case cases[] = {{nullptr, 4}, {"0", 1}, {"abc", 1}, {"7", 7}, {"32", 32}, {"100", 32}};
    for (const Case& c : cases) {
        if (c.value != nullptr) {
            setenv("ORVANE_PREPARED_WAYS", c.value, 1);
        } else {
            unsetenv("ORVANE_PREPARED_WAYS");
        }
        const PreparedPipelineOptions options = PreparedPipelineOptions::FromEnvironment();
        EXPECT_EQ(options.Ways(), c.ways) << (c.value ? c.value : "unset");
        PreparedPipelineTable table{options};
        EXPECT_FALSE(table.Created());
        table.Create();
        EXPECT_EQ(table.Size(), 1024 * c.ways);
    }
    unsetenv("ORVANE_PREPARED_WAYS");
}

// The switches' readings: exactly "1" for the path and verify mode, a
// leading "1" for tags and LRU.
TEST(PreparedPipelineOptions, SwitchReadings) {
    setenv("ORVANE_PREPARED_PIPELINES", "10", 1);
    setenv("ORVANE_PREPARED_PIPELINES_VERIFY", "1", 1);
    setenv("ORVANE_PREPARED_TAGS", "10", 1);
    setenv("ORVANE_PREPARED_LRU", "0", 1);
    PreparedPipelineOptions options = PreparedPipelineOptions::FromEnvironment();
    EXPECT_FALSE(options.enabled);
    EXPECT_TRUE(options.verify);
    EXPECT_TRUE(options.tags);
    EXPECT_FALSE(options.lru);
    setenv("ORVANE_PREPARED_PIPELINES", "1", 1);
    setenv("ORVANE_PREPARED_LRU", "1", 1);
    options = PreparedPipelineOptions::FromEnvironment();
    EXPECT_TRUE(options.enabled);
    EXPECT_TRUE(options.lru);
    for (const char* name : {"ORVANE_PREPARED_PIPELINES", "ORVANE_PREPARED_PIPELINES_VERIFY",
                             "ORVANE_PREPARED_TAGS", "ORVANE_PREPARED_LRU"}) {
        unsetenv(name);
    }
}

// A draw with another stage enabled, or with more than 32 interpolants, has
// no prepared state; 32 is accepted.
TEST(PreparedGraphicsState, RefusedDraws) {
    PreparedGraphicsState state{};
    auto regs = DrawRegs();
    EXPECT_TRUE(PreparedGraphicsState::FromRegs(state, *regs, 1, 2));
    (*regs)[Reg::SpiPsInControl] = 32;
    EXPECT_TRUE(PreparedGraphicsState::FromRegs(state, *regs, 1, 2));
    (*regs)[Reg::SpiPsInControl] = 33;
    EXPECT_FALSE(PreparedGraphicsState::FromRegs(state, *regs, 1, 2));
    (*regs)[Reg::SpiPsInControl] = 2;
    for (const u32 stages : {0x45u, 0xADu, 0xB0u}) {
        (*regs)[Reg::VgtShaderStagesEn] = stages;
        EXPECT_FALSE(PreparedGraphicsState::FromRegs(state, *regs, 1, 2)) << stages;
    }
}

// Every byte is written: a fill over stale bytes equals a fill over zeros;
// unbound targets and unused input controls read zero whatever their
// registers hold.
TEST(PreparedGraphicsState, FillsEveryByte) {
    auto regs = DrawRegs();
    (*regs)[Reg::CbColorBase(3) + AmdGpu::ColorBuffer::kInfo] = 0x1234; // no base: unbound
    (*regs)[Reg::SpiPsInputCntl0 + 5] = 0x77;                           // past the count
    PreparedGraphicsState dirty;
    std::memset(static_cast<void*>(&dirty), 0xAB, sizeof(dirty));
    PreparedGraphicsState clean{};
    ASSERT_TRUE(PreparedGraphicsState::FromRegs(dirty, *regs, 0x2222, 0x1111));
    ASSERT_TRUE(PreparedGraphicsState::FromRegs(clean, *regs, 0x2222, 0x1111));
    EXPECT_EQ(std::memcmp(&dirty, &clean, sizeof(dirty)), 0);
    EXPECT_EQ(clean.bound_targets, 1u);
    EXPECT_EQ(clean.targets[3].info, 0u);
    EXPECT_EQ(clean.ps_input_controls[5], 0u);
    EXPECT_EQ(clean.ps_input_controls[1], 1u);
    EXPECT_EQ(clean.ps_hash, 0x2222u);
    EXPECT_EQ(clean.vs_hash, 0x1111u);
    // Depth base presence: 3, less 1 without a depth read base, less 2
    // without a stencil one.
    EXPECT_EQ(clean.depth_base_presence, 0u);
    (*regs)[Reg::DbZReadBase] = 0x10;
    ASSERT_TRUE(PreparedGraphicsState::FromRegs(clean, *regs, 0x2222, 0x1111));
    EXPECT_EQ(clean.depth_base_presence, 1u);
    (*regs)[Reg::DbStencilReadBase] = 0x10;
    ASSERT_TRUE(PreparedGraphicsState::FromRegs(clean, *regs, 0x2222, 0x1111));
    EXPECT_EQ(clean.depth_base_presence, 3u);
}

// The hash reads the programs, target 0's blend and format, the primitive
// type, the depth control, the target mask and the depth info; other
// fields leave it alone (they still decide equality).
TEST(PreparedGraphicsState, HashReadsItsFields) {
    auto regs = DrawRegs();
    PreparedGraphicsState base{};
    ASSERT_TRUE(PreparedGraphicsState::FromRegs(base, *regs, 0x2222, 0x1111));
    const u64 hash = PreparedGraphicsState::Hash(base);
    struct Case {
        const char* name;
        void (*change)(PreparedGraphicsState&);
        bool changes_hash;
    };
    const Case cases[] = {
        {"pixel hash", [](PreparedGraphicsState& s) { s.ps_hash ^= 1; }, true},
        {"vertex hash", [](PreparedGraphicsState& s) { s.vs_hash ^= 1; }, true},
        {"blend 0", [](PreparedGraphicsState& s) { s.targets[0].blend_control ^= 1; }, true},
        {"format 0", [](PreparedGraphicsState& s) { s.targets[0].info ^= 4; }, true},
        {"primitive", [](PreparedGraphicsState& s) { s.primitive_type = 5; }, true},
        {"depth control", [](PreparedGraphicsState& s) { s.depth_shader_control ^= 1; }, true},
        {"target mask", [](PreparedGraphicsState& s) { s.target_mask ^= 0xF0; }, true},
        {"depth info", [](PreparedGraphicsState& s) { s.depth_z_info ^= 1; }, true},
        {"step rate", [](PreparedGraphicsState& s) { s.step_rate_0 = 9; }, false},
        {"blend 1", [](PreparedGraphicsState& s) { s.targets[1].blend_control = 9; }, false},
        {"input control", [](PreparedGraphicsState& s) { s.ps_input_controls[0] = 9; }, false},
    };
    for (const Case& c : cases) {
        PreparedGraphicsState changed = base;
        c.change(changed);
        EXPECT_EQ(PreparedGraphicsState::Hash(changed) != hash, c.changes_hash) << c.name;
        EXPECT_FALSE(changed == base) << c.name;
    }
}

struct TableFixture {
    explicit TableFixture(u64 ways, bool lru) : table{Options(ways, lru)} {
        table.Create();
    }
    static PreparedPipelineOptions Options(u64 ways, bool lru) {
        PreparedPipelineOptions options;
        options.ways_raw = ways;
        options.lru = lru;
        return options;
    }
    // Fills every way of the set of `hash` as a current entry.
    void FillSet(u64 hash, u64 generation) {
        for (u64 way = 0; way < table.Ways(); ++way) {
            auto& entry = table.Entry(table.SetStart(hash) + way);
            entry.valid = true;
            entry.generation = generation;
            entry.last_use = table.Tick();
        }
    }
    PreparedPipelineTable table;
};

// Free and stale ways are taken first, without an eviction.
TEST(PreparedPipelineTable, FreeAndStaleWaysFirst) {
    TableFixture t{4, false};
    const u64 evictions = Vulkan::PreparedStats().evictions;
    const size_t first = t.table.SetStart(5);
    EXPECT_EQ(t.table.ChooseWay(5, 1), first);
    t.FillSet(5, 1);
    t.table.Entry(first + 2).generation = 0; // stale
    EXPECT_EQ(t.table.ChooseWay(5, 1), first + 2);
    t.table.Entry(first + 2).generation = 1;
    t.table.Entry(first + 1).valid = false;
    EXPECT_EQ(t.table.ChooseWay(5, 1), first + 1);
    EXPECT_EQ(Vulkan::PreparedStats().evictions, evictions);
}

// Round robin: one counter for the whole table walks the ways, whatever set
// the evictions happen in.
TEST(PreparedPipelineTable, RoundRobinThroughOneCounter) {
    TableFixture t{4, false};
    t.FillSet(5, 1);
    t.FillSet(6, 1);
    const u64 evictions = Vulkan::PreparedStats().evictions;
    EXPECT_EQ(t.table.ChooseWay(5, 1), t.table.SetStart(5) + 0);
    EXPECT_EQ(t.table.ChooseWay(6, 1), t.table.SetStart(6) + 1);
    EXPECT_EQ(t.table.ChooseWay(5, 1), t.table.SetStart(5) + 2);
    EXPECT_EQ(Vulkan::PreparedStats().evictions, evictions + 3);
}

// LRU: the way with the oldest stamp; with a single way, that way.
TEST(PreparedPipelineTable, LeastRecentlyUsed) {
    TableFixture t{4, true};
    t.FillSet(5, 1);
    const size_t first = t.table.SetStart(5);
    t.table.Entry(first + 0).last_use = t.table.Tick();
    t.table.Entry(first + 1).last_use = t.table.Tick();
    // Way 2 holds the oldest stamp now.
    EXPECT_EQ(t.table.ChooseWay(5, 1), first + 2);
    TableFixture single{1, true};
    single.FillSet(5, 1);
    EXPECT_EQ(single.table.ChooseWay(5, 1), single.table.SetStart(5));
}

// Tags: with them on, a way is examined only when its tag is the hash.
TEST(PreparedPipelineTable, TagsGateTheWays) {
    PreparedPipelineOptions options;
    options.tags = true;
    PreparedPipelineTable tagged{options};
    tagged.Create();
    const size_t index = tagged.SetStart(77);
    EXPECT_FALSE(tagged.TagMatches(index, 77));
    tagged.SetTag(index, 77);
    EXPECT_TRUE(tagged.TagMatches(index, 77));
    PreparedPipelineTable untagged{PreparedPipelineOptions{}};
    untagged.Create();
    EXPECT_TRUE(untagged.TagMatches(index, 77));
}

} // namespace

} // namespace vk_prepared_pipeline_test
