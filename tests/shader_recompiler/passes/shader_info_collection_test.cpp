// Shader info collection: what each instruction records, the ReadConst
// decisions under the direct-memory and no-DMA switches, and a full
// resource list.
#include <cstdlib>
#include <functional>

#include "common/page_table_bits.h"
#include "pass_fixture.h"

namespace {

using namespace pass_testing;
using Shader::Optimization::CollectShaderInfoPass;

// The tests emit instructions into one block, run the collection pass and read what it added to
// info. Constant reads get the most attention: two environment switches, the stage and whether the
// offset is known decide if a read needs the flat buffer alone or also the page table and the
// fault buffer. The switches are cached for the life of a process, so tests that set them do so in
// a child and report through its exit code. The page-count tests cover the number that sizes the
// page table.
class InfoCollectionTest : public PassFixture {
protected:
    Block* block = NewBlock();
    IREmitter ir{*block};

    // A ReadConst whose offset resolved to `dword_offset` (0: dynamic).
    void ReadConst(u32 dword_offset) {
        // The pass only analyses the read, so this address need not point at real memory.
        const Value base = ir.CompositeConstruct(ir.Imm32(0x1000u), ir.Imm32(0u));
        const U32 value = ir.ReadConst(base, ir.Imm32(dword_offset));
        // No earlier pass runs here to resolve the offset, so its result is put into the flags by
        // hand.
        value.InstRaw()->SetFlags(dword_offset);
    }
    // Call this after the last instruction is emitted: the pass records what the block holds at
    // that moment.
    void Run() {
        MakePostOrder();
        CollectShaderInfoPass(program, Shader::Profile{});
    }
};

TEST_F(InfoCollectionTest, RecordsWhatInstructionsUse) {
    (void)ir.GetAttribute(Attribute::Param0, 2);
    (void)ir.GetAttributeU32(Attribute::Param0, 0);
    ir.SetAttribute(Attribute::RenderTarget0, ir.Imm32(1.0f), 3);
    (void)ir.GetUserData(Sgpr(35));
    (void)ir.GetPatch(static_cast<Patch>(6 + 4 * 2));
    ir.SetPatch(Patch::TessellationLodLeft, ir.Imm32(1.0f));
    ir.SetPatch(Patch::TessellationLodInteriorV, ir.Imm32(1.0f));
    ir.SetPatch(static_cast<Patch>(6 + 4 * 5 + 1), ir.Imm32(1.0f));
    (void)ir.LoadShared(16, false, ir.Imm32(0u));
    (void)ir.SharedAtomicIAdd(ir.Imm32(0u), ir.Imm64(u64{1}), false);
    (void)ir.BitwiseXor(ir.Imm32(1u), ir.GetUserData(Sgpr(0)));
    ir.Discard();
    Run();
    // Bit n stands for component n: reads of components 2 and 0 give 0b101, the write of component
    // 3 gives 0b1000.
    EXPECT_EQ(info.loads[static_cast<size_t>(Attribute::Param0)], 0b101);
    EXPECT_EQ(info.stores[static_cast<size_t>(Attribute::RenderTarget0)], 0b1000);
    // Register 35 is expected on bit 3 (35 - 32); register 0, read as an operand of the xor, gives
    // bit 0.
    EXPECT_EQ(info.ud_mask, (1u << 3) | 1u);
    // Generic patches start at 6 and have four components each. The read at 14 is patch (14 - 6) /
    // 4 = 2, the write at 27 is patch 21 / 4 = 5, and both go into the same mask.
    EXPECT_EQ(info.uses_patches, (1u << 2) | (1u << 5));
    EXPECT_TRUE(info.stores_tess_level_outer);
    EXPECT_TRUE(info.stores_tess_level_inner);
    // U16 comes from the 16-bit load and U64 from the atomic add, so the types of different shared
    // accesses accumulate.
    EXPECT_EQ(info.shared_types, Type::U16 | Type::U64);
    EXPECT_TRUE(info.uses_shared_int64_atomics);
    EXPECT_TRUE(info.has_bitwise_xor);
    EXPECT_TRUE(info.has_discard);
    EXPECT_FALSE(info.has_readconst);
    EXPECT_TRUE(info.buffers.empty());
}

// Reading a tessellation level marks no generic patch (levels 0-5 are
// built-ins, below the first generic patch 6).
TEST_F(InfoCollectionTest, TessellationLevelReadsMarkNoPatch) {
    for (u32 level = 0; level < 6; ++level) {
        (void)ir.GetPatch(static_cast<Patch>(level));
    }
    Run();
    EXPECT_EQ(info.uses_patches, 0u);
}

TEST_F(InfoCollectionTest, ReadConstWithoutDirectAccessUsesTheFlatBuffer) {
    ReadConst(4);
    ReadConst(0);
    Run();
    // Fatal on purpose, since the checks below index the first entry. One entry serves both the
    // known and the dynamic offset.
    ASSERT_EQ(info.buffers.size(), 1u);
    EXPECT_EQ(info.buffers[0].buffer_type, Shader::BufferType::SrtFlatbuf);
    EXPECT_EQ(info.buffers[0].used_types, Type::U32);
    EXPECT_EQ(info.buffers[0].inline_cbuf, (std::array<u32, 4>{1u, 0u, 0xFFFFFFFFu, 0u}));
    EXPECT_FALSE(info.has_readconst);
    EXPECT_EQ(info.readconst_types, 0u);
}

// A full list stops through the assertion path with its message.
TEST_F(InfoCollectionTest, FullBufferListStopsWithAMessage) {
    // Filling the list to capacity makes the flat buffer that ReadConst needs the one entry too
    // many.
    for (size_t i = 0; i < info.buffers.capacity(); ++i) {
        info.buffers.push_back({});
    }
    ReadConst(4);
    EXPECT_EXIT(Run(), ::testing::ExitedWithCode(23), "Resource list is full \\(40 entries\\)");
}

// The page table's page count: ORVANE_PT_BITS when it is a number from 36
// to 40, else the device's automatic bits.
TEST(BdaPageCount, SwitchElseAutomaticBits) {
    struct Row {
        const char* pt_bits;
        u32 auto_bits;
        u32 pages;
    };
    // The page count is 2 to the power (bits - 14): 36 gives 2^22 and 40 gives 2^26. The texts 35,
    // 41, empty and abc are not accepted, so those rows expect the count of auto_bits.
    const Row rows[] = {
        {nullptr, 37, 1u << 23}, {nullptr, 40, 1u << 26}, {"36", 37, 1u << 22},
        {"40", 37, 1u << 26},    {"35", 37, 1u << 23},    {"41", 40, 1u << 26},
        {"", 37, 1u << 23},      {"abc", 37, 1u << 23},
    };
    for (const Row& row : rows) {
        // A null char pointer must not be streamed, so the unset row prints a placeholder.
        EXPECT_EQ(Shader::BdaNumPagesFor(row.pt_bits, row.auto_bits), row.pages)
            << (row.pt_bits ? row.pt_bits : "(unset)") << " / " << row.auto_bits;
    }
}

// Without the switch, a device under 10 GiB (37 bits) gets a 2^23-page
// table, and the page-table buffer and the shaders' clamps follow it.
TEST(BdaPageCount, FollowsTheAutomaticBitsOnFirstUse) {
    // The threadsafe style starts the test binary again instead of only forking, so a page count
    // cached by an earlier test isn't inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsetenv("ORVANE_PT_BITS");
            VideoCore::g_pt_auto_bits.store(37);
            std::exit(Shader::BdaNumPages() == (1u << 23) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The switches are read once per process, so each case runs in a fresh
// child with its environment.
struct SwitchCase {
    const char* name;
    const char* dma;
    const char* nodma;
    Shader::Stage stage;
    u32 dword_offset;
    // One is the flat buffer alone; three adds the page table and the fault buffer, in that order.
    size_t buffers;
    bool has_readconst;
    // Expected in two places: the flag in info and the lookup by program hash.
    bool pinned;
};

class InfoSwitchTest : public InfoCollectionTest,
                       public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(InfoSwitchTest, DecidesHowConstantsAreRead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SwitchCase& c = GetParam();
    // The environment is set before Run, ahead of the first read of the switches. The child exits
    // with 0 only if every condition holds; with three buffers that includes a page table of 8
    // bytes per page.
    EXPECT_EXIT(
        {
            ::setenv("TOVI_DIRECT_MEMORY_ACCESS", c.dma, 1);
            ::setenv("ORVANE_ASC_NODMA", c.nodma, 1);
            info.stage = c.stage;
            info.pgm_hash = 0x5678;
            ReadConst(c.dword_offset);
            Run();
            const bool ok = info.buffers.size() == c.buffers &&
                            info.has_readconst == c.has_readconst &&
                            info.translated_without_dma == c.pinned &&
                            Shader::NoDmaPinnedHash(0x5678) == c.pinned &&
                            (c.buffers < 3 ||
                             (info.buffers[1].buffer_type == Shader::BufferType::BdaPagetable &&
                              info.buffers[1].inline_cbuf[2] == Shader::BdaNumPages() * 8 &&
                              info.buffers[2].buffer_type == Shader::BufferType::FaultBuffer));
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The second and third rows differ only in the offset: a dynamic one still needs direct access, a
// known one is pinned to the flat buffer. The fourth changes only the stage and isn't pinned. In
// the last, direct access is already off, so nothing is pinned either.
const SwitchCase kSwitchCases[] = {
    {"DirectAccess", "1", "0", Shader::Stage::Fragment, 4, 3, true, false},
    {"DirectAccessDynamicOffset", "1", "1", Shader::Stage::Compute, 0, 3, true, false},
    {"NoDmaPinsImmediateComputeReads", "1", "1", Shader::Stage::Compute, 4, 1, false, true},
    {"NoDmaLeavesOtherStages", "1", "1", Shader::Stage::Vertex, 4, 3, true, false},
    {"NoDirectAccess", "0", "1", Shader::Stage::Fragment, 4, 1, false, false},
};

INSTANTIATE_TEST_SUITE_P(Switches, InfoSwitchTest, ::testing::ValuesIn(kSwitchCases),
                         [](const auto& info) { return std::string{info.param.name}; });

} // namespace
