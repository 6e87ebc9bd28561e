// The replay of a lean job's stretch during the back's follow, over a real
// job channel, a job slot holding what a lean worker published, and
// stand-in renderer services: what is replayed once, what falls back, and
// what mode 2 hands to the verification instead.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/lean/lean_pool.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/amdgpu/channel/split_records.h"
#include "video_core/renderer_vulkan/a2/vk_a2_lean_replay.h"
#include "video_core/renderer_vulkan/a2/vk_a2_lean_verify.h"
#include "video_core/renderer_vulkan/native/vk_a2_slot_verify.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

namespace {

namespace A2 = Vulkan::A2;
namespace Lean = AmdGpu::Lean;
using AmdGpu::LeanReplay;
using AmdGpu::CpSplit::Channel;
using AmdGpu::CpSplit::RecordHeader;
using AmdGpu::CpSplit::RecordType;

const void* const kLrPipeline = reinterpret_cast<const void*>(0x5100);
constexpr u64 kLrTick = 42;
constexpr u64 kLrEpoch = 9;
constexpr u32 kLrDeltaReg = 0xA100;

class LrServices final : public A2::BackServices {
public:
    bool OcclusionActive() override {
        return occlusion;
    }
    bool SyncTexel(u64, u64) override {
        ++syncs;
        return texel_ok;
    }
    u64 BufferGeneration() override {
        return generation;
    }
    bool IndirectRecordsBounded(std::span<const std::array<u64, 2>> records) override {
        asked_records.assign(records.begin(), records.end());
        return records_bounded;
    }
    void SwitchStream0() override {}
    void GlobalBarrier() override {}
    void BeginStretch(const void* pipeline) override {
        begun.push_back(pipeline);
        if (on_begin) {
            on_begin();
        }
    }
    void EndStretch() override {
        ++ended;
    }
    bool ColourAllowed() override {
        return true;
    }
    u64 BindlessSetIndex() override {
        return 0;
    }
    bool ResolveMaterial(const A2::MaterialEntry&, const AmdGpu::CpSplit::BoundStages&,
                         std::array<u8, 128>& block, std::array<u32, 2>& pair,
                         std::vector<u32>&) override {
        ++resolves;
        if (on_resolve) {
            on_resolve();
        }
        block.fill(0x33);
        pair = {1, 0};
        return true;
    }
    bool MaterialMemo(const A2::MaterialEntry&, std::array<u8, 128>& block,
                      std::array<u32, 2>& pair, std::vector<u32>&) override {
        if (!memo_hit) {
            return false;
        }
        ++memo_hits;
        block.fill(0x55);
        pair = {1, 0};
        return true;
    }
    VkDescriptorSet BindlessCommit() override {
        return VK_NULL_HANDLE;
    }
    bool ImagesSafe(std::span<const u32> ids) override {
        safe_asked.emplace_back(ids.begin(), ids.end());
        return true;
    }
    u64 RecordReplay(std::shared_ptr<A2::StretchCmds> cmds, VkDescriptorSet) override {
        recorded.push_back(cmds.get());
        return kLrTick;
    }
    bool TableGenerationsCurrent() override {
        return tables_current;
    }
    void TexTableTouch() override {
        ++touches;
    }
    bool SecondaryFits(const A2::Stretch&) override {
        return pass_fits;
    }
    u64 RecordSecondary(std::shared_ptr<A2::StretchCmds> cmds, VkCommandBuffer buffer) override {
        secondaries.push_back({cmds.get(), buffer});
        return kLrTick;
    }

    bool occlusion = false;
    bool texel_ok = true;
    u64 generation = 0;
    // The indirect records asked about, and the answer.
    std::vector<std::array<u64, 2>> asked_records;
    bool records_bounded = true;
    u32 syncs = 0;
    u32 resolves = 0;
    u32 ended = 0;
    std::vector<const void*> begun;
    std::vector<const A2::StretchCmds*> recorded;
    // The descriptor-heap commits asked for, and their answer.
    std::vector<const A2::StretchCmds*> committed;
    bool commit_ok = true;
    // The secondaries executed, and whether the rendering fits theirs.
    std::vector<std::pair<const A2::StretchCmds*, VkCommandBuffer>> secondaries;
    bool pass_fits = true;
    // The texture cache's table generations, the table's touches, and what
    // happens as a stretch's rendering begins.
    bool tables_current = true;
    u32 touches = 0;
    std::vector<std::vector<u32>> safe_asked;
    std::function<void()> on_begin;
    std::function<void()> on_resolve;
    // Whether the material memo answers, and how often it did.
    bool memo_hit = false;
    u32 memo_hits = 0;
};

// A job channel with two draw records (sequence numbers `first` and the
// next) and the stretch a worker published over them, with one delta.
struct LrJob {
    Channel job{Channel::kMinCapacity};
    Lean::JobSlot slot;
    LrServices services;
    std::unique_ptr<AmdGpu::Regs> mirror = std::make_unique<AmdGpu::Regs>();
    u64 epoch = 0;
    const RecordHeader* first = nullptr;
    u64 first_pos = 0;
    A2::Stretch* stretch = nullptr;
    // The stretch stays readable after a case drops the slot's hold on it.
    std::shared_ptr<A2::Stretch> kept;
    // ORVANE_TEX_TABLE and ORVANE_TEX_TABLE_V2 as the replay sees them.
    u32 tex_mode = 0;
    bool tex_v2 = false;

    LrJob() {
        std::fill_n(mirror->WritableWords(), AmdGpu::kNumRegs, 0u);
        first_pos = job.CommittedPos();
        first = Draw();
        Draw();
        job.Publish();
        slot.stretches.resize(Lean::kJobStretches);
        slot.sides.resize(Lean::kJobStretches);
        auto translated = std::make_shared<A2::Stretch>();
        translated->first_sequence = first->seq;
        translated->last_sequence = first->seq + 1;
        translated->draws = 2;
        translated->cmds = std::make_shared<A2::StretchCmds>();
        translated->tick = A2::NewTickCell();
        stretch = translated.get();
        kept = translated;
        auto published = std::make_unique<Lean::PublishedStretch>();
        published->first_sequence = translated->first_sequence;
        published->last_sequence = translated->last_sequence;
        published->draws = 2;
        published->tick = translated->tick;
        published->translated = translated;
        slot.stretches[0] = std::move(published);
        slot.sides[0].deltas = {{kLrDeltaReg, 5}, {kLrDeltaReg, 6}};
        slot.sides[0].state_word = 11;
        slot.stretch_count.store(1);
    }
    const RecordHeader* Draw() {
        auto* out = static_cast<u8*>(
            job.Reserve(RecordType::Draw, sizeof(AmdGpu::CpSplit::DrawRecordHead)));
        AmdGpu::CpSplit::DrawRecordHead head{};
        head.draw.pipeline = kLrPipeline;
        head.draw.args.indexed = 1;
        head.context_epoch = kLrEpoch;
        std::memcpy(out, &head, sizeof(head));
        job.Commit();
        return reinterpret_cast<const RecordHeader*>(out - sizeof(RecordHeader));
    }
    LeanReplay Replay(u32 mode) {
        A2::LeanReplayBack back{mirror.get(),
                                &epoch,
                                &job,
                                [this](A2::StretchCmds& cmds) {
                                    services.committed.push_back(&cmds);
                                    return services.commit_ok;
                                },
                                tex_mode,
                                tex_v2};
        return A2::LeanReplayStretch(services, mode, back, slot, 0, *first);
    }
};

using AmdGpu::LeanStats::L3;

struct LrCase {
    const char* what;
    u32 mode;
    void (*set)(LrJob&);
    LeanReplay outcome;
    L3 counted; // the lean statistics' counter the outcome raises by one
};

const LrCase kLrCases[] = {
    {"replayed", 1, [](LrJob&) {}, LeanReplay::Replayed, L3::Published},
    {"an occlusion query is open", 1, [](LrJob& j) { j.services.occlusion = true; },
     LeanReplay::Fallback, L3::RejectedOcclusion},
    {"the buffer structure moved", 1, [](LrJob& j) { j.services.generation = 3; },
     LeanReplay::Fallback, L3::RejectedBufferGen},
    {"a texel range that cannot be synchronised", 1,
     [](LrJob& j) {
         j.stretch->texel_ranges = {{0x1000, 64}};
         j.services.texel_ok = false;
     },
     LeanReplay::Fallback, L3::FormattedRejected},
    {"a texel range synchronised", 1,
     [](LrJob& j) {
         j.stretch->texel_ranges = {{0x1000, 64}};
     },
     LeanReplay::Replayed, L3::FormattedTexelSyncs},
    // Indirect records: drawn as they are only while the renderer vouches
    // for them (no shader wrote them, their counts within their indices);
    // else the draw path's clamp pass bounds them, record by record.
    {"indirect records the renderer vouches for", 1,
     [](LrJob& j) {
         j.stretch->indirect_records = {{0x8000, 6}, {0x8020, 9}};
     },
     LeanReplay::Replayed, L3::Published},
    {"an indirect record a shader wrote or past its indices", 1,
     [](LrJob& j) {
         j.stretch->indirect_records = {{0x8000, 6}};
         j.services.records_bounded = false;
     },
     LeanReplay::Fallback, L3::Count},
    {"a material read from the job's draw record", 1,
     [](LrJob& j) {
         j.stretch->materials = {{kLrPipeline, j.first_pos, 1, 2, 8}};
     },
     LeanReplay::Replayed, L3::MaterialResolves},
    // The memo answers without the draw record, even where none is.
    {"a material the memo knows", 1,
     [](LrJob& j) {
         j.stretch->materials = {{kLrPipeline, j.first_pos + 4096, 1, 2, 8}};
         j.services.memo_hit = true;
     },
     LeanReplay::Replayed, L3::MaterialResolves},
    {"a material whose position holds no draw record", 1,
     [](LrJob& j) {
         j.stretch->materials = {{kLrPipeline, j.first_pos + 4096, 1, 2, 8}};
     },
     LeanReplay::Fallback, L3::RejectedMaterial},
    {"nine materials", 1,
     [](LrJob& j) {
         j.stretch->materials.assign(9, {kLrPipeline, j.first_pos, 1, 2, 8});
     },
     LeanReplay::Fallback, L3::RejectedMaterial},
    {"a material with a border-colour delta", 1,
     [](LrJob& j) {
         j.stretch->materials = {{kLrPipeline, j.first_pos, 1, 2, 8}};
         j.slot.sides[0].deltas.push_back({0xA020, 1});
     },
     LeanReplay::Fallback, L3::RejectedMaterial},
    // The descriptor heap of a batch's pipeline is exhausted: its batches
    // would bind no set.
    {"a descriptor-heap set that cannot be committed", 1,
     [](LrJob& j) { j.services.commit_ok = false; }, LeanReplay::Fallback, L3::RejectedMaterial},
    {"no translated stretch travels", 1, [](LrJob& j) { j.slot.stretches[0]->translated.reset(); },
     LeanReplay::Fallback, L3::Count},
    {"mode 2 verifies", 2, [](LrJob&) {}, LeanReplay::Verify, L3::Count},
    {"mode 2 with an open occlusion query", 2, [](LrJob& j) { j.services.occlusion = true; },
     LeanReplay::Fallback, L3::RejectedOcclusion},
};

TEST(A2LeanReplay, EachStretchIsReplayedOnceOrLeftToItsRecords) {
    for (const LrCase& c : kLrCases) {
        LrJob j;
        c.set(j);
        const u64 skipped = A2::g_lean_verify.verify_skipped.load();
        const u64 published = AmdGpu::LeanStats::g_l3.Get(L3::Published);
        const u64 counted = c.counted == L3::Count ? 0 : AmdGpu::LeanStats::g_l3.Get(c.counted);
        EXPECT_EQ(j.Replay(c.mode), c.outcome) << c.what;
        const bool replayed = c.outcome == LeanReplay::Replayed;
        // The renderer is asked about the stretch's indirect records, and
        // only when it has some.
        EXPECT_EQ(j.services.asked_records, j.stretch->indirect_records) << c.what;
        // Replayed: one command recorded with the stretch's commands, the
        // tick in its cell, the mirror at the stretch's last draw.
        EXPECT_EQ(j.services.recorded.size(), replayed ? 1u : 0u) << c.what;
        // Mode 1 commits the stretch's heap sets once it got past its
        // checks and materials, before anything is recorded.
        const bool commits = replayed || !j.services.commit_ok;
        EXPECT_EQ(j.services.committed.size(), commits ? 1u : 0u) << c.what;
        if (replayed) {
            EXPECT_EQ(j.services.committed[0], j.stretch->cmds.get()) << c.what;
            EXPECT_EQ(j.services.recorded[0], j.stretch->cmds.get()) << c.what;
            EXPECT_EQ(j.services.begun, std::vector<const void*>{kLrPipeline}) << c.what;
            EXPECT_EQ(j.services.ended, 1u) << c.what;
        }
        if (j.services.memo_hit) {
            // The memo's block, without a resolution of the back's own.
            EXPECT_EQ(j.services.memo_hits, 1u) << c.what;
            EXPECT_EQ(j.services.resolves, 0u) << c.what;
            EXPECT_EQ(j.stretch->cmds->variant_blocks[0][0], 0x55) << c.what;
        }
        EXPECT_EQ(j.stretch->tick->load(), replayed ? kLrTick : 0u) << c.what;
        EXPECT_EQ((*j.mirror)[kLrDeltaReg], replayed ? 6u : 0u) << c.what;
        EXPECT_EQ(j.epoch, replayed ? 11u : 0u) << c.what;
        EXPECT_EQ(AmdGpu::LeanStats::g_l3.Get(L3::Published) - published, replayed ? 1u : 0u)
            << c.what;
        if (c.counted != L3::Count) {
            EXPECT_EQ(AmdGpu::LeanStats::g_l3.Get(c.counted) - counted, 1u) << c.what;
        }
        // Mode 2 verifies what it can and counts what it cannot.
        const bool unverified = c.mode == 2 && c.outcome == LeanReplay::Fallback;
        EXPECT_EQ(A2::g_lean_verify.verify_skipped.load() - skipped, unverified ? 1u : 0u)
            << c.what;
    }
}

// A stretch with a secondary command buffer replays by executing it where
// the rendering in progress has its attachments and, when it has materials,
// the bindless set it was recorded with is still the current one; else its
// batches are recorded, and the reason is counted.
TEST(A2LeanReplay, ASecondaryIsExecutedOnlyWhereItsSetAndRenderingFit) {
    const VkCommandBuffer buffer = reinterpret_cast<VkCommandBuffer>(0x5EC0);
    struct Case {
        const char* what;
        void (*set)(LrJob&);
        bool executes;
        std::atomic<u64>* counted;
    };
    const Case cases[] = {
        {"the rendering and the set fit", [](LrJob&) {}, true, &A2::g_sec_c.executed},
        {"with materials on the secondary's set",
         [](LrJob& j) {
             j.stretch->materials = {{kLrPipeline, j.first_pos, 1, 2, 8}};
         },
         true, &A2::g_sec_c.executed},
        {"with materials after the set moved",
         [](LrJob& j) {
             j.stretch->materials = {{kLrPipeline, j.first_pos, 1, 2, 8}};
             j.stretch->secondary_set = 1;
         },
         false, &A2::g_sec_c.closure_set_moved},
        // Without materials the set does not matter.
        {"without materials after the set moved", [](LrJob& j) { j.stretch->secondary_set = 1; },
         true, &A2::g_sec_c.executed},
        {"a rendering of other attachments", [](LrJob& j) { j.services.pass_fits = false; }, false,
         &A2::g_sec_c.closure_pass_differs},
    };
    for (const Case& c : cases) {
        LrJob j;
        j.stretch->secondary = buffer;
        c.set(j);
        const u64 counted = c.counted->load();
        EXPECT_EQ(j.Replay(1), LeanReplay::Replayed) << c.what;
        EXPECT_EQ(c.counted->load() - counted, 1u) << c.what;
        EXPECT_EQ(j.services.secondaries.size(), c.executes ? 1u : 0u) << c.what;
        EXPECT_EQ(j.services.recorded.size(), c.executes ? 0u : 1u) << c.what;
        if (c.executes) {
            EXPECT_EQ(j.services.secondaries[0].first, j.stretch->cmds.get()) << c.what;
            EXPECT_EQ(j.services.secondaries[0].second, buffer) << c.what;
        }
        EXPECT_EQ(j.stretch->tick->load(), kLrTick) << c.what;
    }
}

// With secondaries on (ORVANE_A2_SEC, which ctest sets for this test), a
// stretch the worker recorded none for replays its batches and counts a
// closure without a secondary; off, nothing is counted.
TEST(A2LeanReplay, WithSecondariesOnAStretchWithoutOneCountsItsClosure) {
    if (!A2::SecondaryMode()) {
        GTEST_SKIP() << "needs ORVANE_A2_SEC=1 in the environment (ctest sets it)";
    }
    LrJob j;
    const u64 none = A2::g_sec_c.closure_none.load();
    EXPECT_EQ(j.Replay(1), LeanReplay::Replayed);
    EXPECT_EQ(A2::g_sec_c.closure_none.load() - none, 1u);
    EXPECT_EQ(j.services.recorded.size(), 1u);
    EXPECT_TRUE(j.services.secondaries.empty());
}

// A material the worker resolved through the texture table stands in for
// the back's own while the table's generation, the bindless set, the
// texture cache's generations and (with image epochs, once an image was
// killed) the images' epochs are those it was resolved under; else the
// back resolves it itself. The table's verify mode resolves it again and
// compares; a table that moves as the rendering begins sends the stretch
// back to its records.
TEST(A2LeanReplay, MaterialsTheWorkerResolvedStandInWhileTheTableHolds) {
    using AmdGpu::LeanStats::Back;
    using AmdGpu::LeanStats::BackCumulative;
    namespace Tex = VideoCore::TexTable;
    constexpr u32 kImage = 7;
    struct Case {
        const char* what;
        void (*set)(LrJob&);
        LeanReplay outcome;
        bool resolved_by_back;
        Back counted; // raised by one (Back::Count: none of the window's)
        BackCumulative verified = BackCumulative::Count;
    };
    const Case cases[] = {
        {"current", [](LrJob&) {}, LeanReplay::Replayed, false, Back::TexPrePublished},
        {"the texture cache's generations moved",
         [](LrJob& j) { j.services.tables_current = false; }, LeanReplay::Replayed, true,
         Back::TexRejectedGen},
        {"another bindless set", [](LrJob& j) { j.stretch->bindless_set = 1; },
         LeanReplay::Replayed, true, Back::TexRejectedGen},
        {"an unknown bindless set", [](LrJob& j) { j.stretch->bindless_set = -1; },
         LeanReplay::Replayed, true, Back::TexRejectedGen},
        {"the table's generation moved", [](LrJob& j) { ++j.stretch->table_generation; },
         LeanReplay::Replayed, true, Back::TexRejectedGen},
        // With image epochs: no kill since, or the image's epoch unchanged.
        {"epochs, no kill since",
         [](LrJob& j) { j.stretch->image_epochs = {u64{kImage} << 32 | 99}; }, LeanReplay::Replayed,
         false, Back::TexPrePublished},
        {"epochs, a kill but the image's epoch holds",
         [](LrJob& j) {
             --j.stretch->kill_sequence;
             j.stretch->image_epochs = {u64{kImage} << 32 | Tex::g_img_ep[kImage].load()};
         },
         LeanReplay::Replayed, false, Back::TexPrePublished},
        {"epochs, the image was killed",
         [](LrJob& j) {
             --j.stretch->kill_sequence;
             j.stretch->image_epochs = {u64{kImage} << 32 | (Tex::g_img_ep[kImage].load() + 1)};
         },
         LeanReplay::Replayed, true, Back::TexRejectedGen},
        {"the table moves as the rendering begins",
         [](LrJob& j) { j.services.on_begin = [] { ++Tex::g_gen; }; }, LeanReplay::Fallback, false,
         Back::TexRejectedGen},
        // Verify mode: the back's block is the worker's (the stand-in
        // resolves every material to 0x33 with one image), or not.
        {"verify, alike",
         [](LrJob& j) {
             j.tex_mode = 2;
             j.stretch->cmds->variant_blocks[0].fill(0x33);
             j.stretch->material_counts = {{1, 0}};
         },
         LeanReplay::Replayed, true, Back::Count, BackCumulative::TexVerify},
        {"verify, other counts and slots", [](LrJob& j) { j.tex_mode = 2; }, LeanReplay::Replayed,
         true, Back::Count, BackCumulative::TexVerifyBad},
        {"verify, the table moved meanwhile",
         [](LrJob& j) {
             j.tex_mode = 2;
             j.services.on_resolve = [] { ++Tex::g_gen; };
         },
         LeanReplay::Replayed, true, Back::TexStale},
    };
    for (const Case& c : cases) {
        LrJob j;
        j.tex_mode = 1;
        j.tex_v2 = true;
        A2::Stretch& s = *j.stretch;
        s.materials = {{kLrPipeline, j.first_pos, 1, 2, 8}};
        s.resolved_mask = 1;
        s.material_counts = {{2, 1}};
        s.bindless_set = 0;
        s.table_generation = Tex::g_gen.load();
        s.kill_sequence = Tex::g_kill_seq.load();
        s.cmds->variant_blocks[0].fill(0x44);
        c.set(j);
        AmdGpu::LeanStats::BackCounters& window = AmdGpu::LeanStats::BackBlock();
        const u64 counted = c.counted == Back::Count ? 0 : window.back.Get(c.counted);
        const u64 checks = window.cumulative.Get(BackCumulative::TexVerify);
        const u64 bad = window.cumulative.Get(BackCumulative::TexVerifyBad);
        EXPECT_EQ(j.Replay(1), c.outcome) << c.what;
        EXPECT_EQ(j.services.resolves, c.resolved_by_back ? 1u : 0u) << c.what;
        // The block the stretch binds: the worker's, or the back's own.
        EXPECT_EQ(s.cmds->variant_blocks[0][0], c.resolved_by_back ? 0x33 : 0x44) << c.what;
        if (c.counted != Back::Count) {
            EXPECT_EQ(window.back.Get(c.counted) - counted, 1u) << c.what;
        }
        // Verify mode compares what it resolved again, unless the table
        // moved meanwhile.
        const bool compared = c.verified != BackCumulative::Count;
        EXPECT_EQ(window.cumulative.Get(BackCumulative::TexVerify) - checks, compared ? 1u : 0u)
            << c.what;
        EXPECT_EQ(window.cumulative.Get(BackCumulative::TexVerifyBad) - bad,
                  c.verified == BackCumulative::TexVerifyBad ? 1u : 0u)
            << c.what;
        EXPECT_EQ(j.services.touches, 1u) << c.what;
        // With image epochs, the images of the worker's materials are
        // checked for safety beside the back's own.
        if (c.outcome == LeanReplay::Replayed && !c.resolved_by_back && !s.image_epochs.empty()) {
            ASSERT_EQ(j.services.safe_asked.size(), 1u) << c.what;
            EXPECT_EQ(j.services.safe_asked[0], std::vector<u32>{kImage}) << c.what;
        }
    }
}

// Mode 2 resolves a stretch's materials as mode 1 would, files what the
// stretch would write into its GPU-direct records for the draw path to
// compare, and records nothing.
TEST(A2LeanReplay, ModeTwoFilesTheStretchsRecordWrites) {
    LrJob j;
    j.stretch->materials = {{kLrPipeline, j.first_pos, 1, 2, 8}};
    j.stretch->cmds->slot_writes = {{0x30000000, 17, 0}};
    A2::SlotVerifyMap& map = A2::GetSlotVerifyMap();
    map.Clear();
    EXPECT_EQ(j.Replay(2), LeanReplay::Verify);
    EXPECT_EQ(j.services.resolves, 1u);
    EXPECT_TRUE(j.services.recorded.empty());
    const A2::SlotVerifyEntry* entry = map.Find(0x30000000, 17);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->block[0], 0x33);
    EXPECT_EQ(entry->pair[0], 1u);
    map.Clear();
}

// With the back-cycle accounts on, a replayed stretch adds its four phases
// (material resolve, pass begin, record, delta) to the back's window; a
// stretch that falls back before its materials adds none. ctest runs this
// with ORVANE_BACK_CYCLES=1.
TEST(A2LeanReplay, AReplayAddsItsPhasesToTheBacksWindow) {
    if (!Vulkan::BackCyclesEnabled()) {
        GTEST_SKIP() << "needs ORVANE_BACK_CYCLES=1 in the environment (ctest sets it)";
    }
    using AmdGpu::LeanStats::Back;
    const Back phases[] = {Back::MaterialResolveCycles, Back::PassBeginCycles, Back::RecordCycles,
                           Back::DeltaCycles};
    const auto read = [&] {
        std::vector<u64> v;
        for (const Back phase : phases) {
            v.push_back(AmdGpu::LeanStats::BackBlock().back.Get(phase));
        }
        return v;
    };
    {
        LrJob j;
        j.services.occlusion = true;
        const std::vector<u64> before = read();
        EXPECT_EQ(j.Replay(1), LeanReplay::Fallback);
        EXPECT_EQ(read(), before);
    }
    LrJob j;
    j.stretch->materials = {{kLrPipeline, j.first_pos, 1, 2, 8}};
    const std::vector<u64> before = read();
    EXPECT_EQ(j.Replay(1), LeanReplay::Replayed);
    const std::vector<u64> after = read();
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_GT(after[i], before[i]) << "phase " << i;
    }
}

} // namespace
