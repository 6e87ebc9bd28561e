// Extended user data flattening: the slots given to ReadConsts and the
// generated walker, as a table of programs with their expected slots and
// walker text; the walker's bytes against LLVM's assembly of that text; the
// walker run on host tables (which are guest tables in this system); copies
// of a walker; the whole pipeline from GCN words to a tracked buffer.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <unistd.h>

#include "frontend/gcn_asm.h"
#include "pass_fixture.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "shader_recompiler/ir/srt_gvn_table.h"
#include "shader_recompiler/recompiler.h"
#include "x86_asm.h"

namespace {

using namespace pass_testing;
namespace Opt = Shader::Optimization;

// Guest tables the user data points at.
struct Tables {
    std::array<u32, 48> root{100, 101, 102, 103, 104, 105, 0, 0, 108, 109};
    std::array<u32, 16> nested{200, 201, 202, 203};
    std::array<u32, 16> other{300, 301, 302, 303};
};

class FlattenTest : public PassFixture {
public:
    Block* block = NewBlock();
    IREmitter ir{*block};
    Tables tables;
    std::array<u32, 16> user_data{};

    FlattenTest() {
        tables.root[40] = 140;
        for (u32 i = 0; i < 16; ++i) {
            user_data[i] = 0x1000 + i;
        }
        info.user_data = user_data;
        // The root table holds the nested table's address at dwords 6 and 7.
        PutPointer(tables.root.data() + 6, tables.nested.data());
    }

    // Stores a 64-bit address as two dwords; the high dword carries junk in
    // its top half, which the walker's 48-bit mask drops.
    static void PutPointer(u32* at, const void* pointer) {
        const u64 address = reinterpret_cast<u64>(pointer);
        at[0] = static_cast<u32>(address);
        at[1] = static_cast<u32>(address >> 32) | 0xBEEF0000u;
    }
    void PointUserData(u32 reg, const void* pointer) {
        PutPointer(user_data.data() + reg, pointer);
    }
    Value UserPointer(u32 reg) {
        return ir.CompositeConstruct(ir.GetUserData(Sgpr(reg)), ir.GetUserData(Sgpr(reg + 1)));
    }
    Inst* Read(const Value& base, u32 offset) {
        return ir.ReadConst(base, Imm(offset)).InstRecursive();
    }
    // A pointer loaded as dword `low` of `low_base` and dword `high` of
    // `high_base`, in that order.
    Value Pair(const Value& low_base, u32 low, const Value& high_base, u32 high) {
        const Value low_word = ir.ReadConst(low_base, Imm(low));
        return ir.CompositeConstruct(low_word, ir.ReadConst(high_base, Imm(high)));
    }
    // The table whose address is at dwords `offset`, `offset + 1` of `base`.
    Value Nested(const Value& base, u32 offset) {
        return Pair(base, offset, base, offset + 1);
    }
    void Run() {
        MakePostOrder();
        Opt::FlattenExtendedUserdataPass(program);
    }
    std::vector<u8> WalkerBytes() const {
        const auto* code = reinterpret_cast<const u8*>(info.srt_info.walker_func);
        return {code, code + info.srt_info.walker_code_size};
    }
    std::vector<u32> FlatTail() const {
        return {info.flattened_ud_buf.begin() + 16, info.flattened_ud_buf.end()};
    }
};

// A flat word not compared (a pointer word, which differs per run).
constexpr u32 kAnyWord = 0xFFFFFFFF;

// One table of the expected walker: read through the qword at dword
// `pointer` of the table above it (of the user data, for a root), its
// dwords copied to flat-buffer slots (`copies`: dword, slot), then the
// tables below it walked.
struct Walk {
    u32 pointer;
    std::vector<std::pair<u32, u32>> copies;
    std::vector<Walk> below{};
};

// `[base]`, or `[base + bytes]`.
std::string At(const std::string& base, u32 bytes) {
    return "[" + base + (bytes == 0 ? "" : " + " + std::to_string(bytes)) + "]";
}

void AppendWalk(std::string& text, const Walk& walk) {
    text += "push rdi\nmov rdi, qword ptr " + At("rdi", walk.pointer * 4) +
            "\nmov r10, 0xFFFFFFFFFFFF\nand rdi, r10\n";
    for (const auto& [dword, slot] : walk.copies) {
        text += "mov r10d, dword ptr " + At("rdi", dword * 4) + "\nmov dword ptr " +
                At("rsi", slot * 4) + ", r10d\n";
    }
    for (const Walk& below : walk.below) {
        AppendWalk(text, below);
    }
    text += "pop rdi\n";
}

// The walker's text (Intel syntax) over its root tables, in order. For
// example Walker({{4, {{6, 16}}}}) is
//   push rdi
//   mov rdi, qword ptr [rdi + 16]      the table at user data 4 and 5
//   mov r10, 0xFFFFFFFFFFFF
//   and rdi, r10                       its address's low 48 bits
//   mov r10d, dword ptr [rdi + 24]     its dword 6
//   mov dword ptr [rsi + 64], r10d     to flat-buffer slot 16
//   pop rdi
//   ret
std::string Walker(const std::vector<Walk>& roots) {
    std::string text;
    for (const Walk& root : roots) {
        AppendWalk(text, root);
    }
    return text + "ret";
}

struct FlattenCase {
    const char* name;
    // Builds the program; returns the reads whose slots are checked.
    std::function<std::vector<Inst*>(FlattenTest&)> build;
    std::vector<u32> slots;
    std::string walker; // empty: no walker
    std::vector<u32> flat_tail;
};

const FlattenCase kFlattenCases[] = {
    {"TwoOffsetsUnderOnePointerAscend",
     [](FlattenTest& t) {
         t.PointUserData(4, t.tables.root.data());
         const Value base = t.UserPointer(4);
         return std::vector{t.Read(base, 2), t.Read(base, 0)};
     },
     {17, 16},
     Walker({{4, {{0, 16}, {2, 17}}}}),
     {100, 102}},
    {"EqualReadsShareASlot",
     [](FlattenTest& t) {
         t.PointUserData(4, t.tables.root.data());
         // The second pointer pair is built anew from the same registers.
         return std::vector{t.Read(t.UserPointer(4), 3), t.Read(t.UserPointer(4), 1),
                            t.Read(t.UserPointer(4), 3)};
     },
     {17, 16, 17},
     Walker({{4, {{1, 16}, {3, 17}}}}),
     {101, 103}},
    {"NestedTableAfterTheRootsCopies",
     [](FlattenTest& t) {
         t.PointUserData(2, t.tables.root.data());
         const Value root = t.UserPointer(2);
         Inst* const nested = t.Read(t.Nested(root, 6), 1);
         return std::vector{nested, t.Read(root, 8)};
     },
     {19, 18},
     Walker({{2, {{6, 16}, {7, 17}, {8, 18}}, {Walk{6, {{1, 19}}}}}}),
     {kAnyWord, kAnyWord, 108, 201}},
    {"RootsInAscendingRegisterOrder",
     [](FlattenTest& t) {
         t.PointUserData(8, t.tables.other.data());
         t.PointUserData(0, t.tables.root.data());
         Inst* const high = t.Read(t.UserPointer(8), 0);
         return std::vector{high, t.Read(t.UserPointer(0), 40)};
     },
     {17, 16},
     Walker({{0, {{40, 16}}}, {8, {{0, 17}}}}),
     {140, 300}},
    {"NoReadConstNoWalker", [](FlattenTest&) { return std::vector<Inst*>{}; }, {}, "", {}},
    {"NonImmediateOffsetKeepsItsFlags",
     [](FlattenTest& t) {
         const Value offset = t.ir.GetUserData(Sgpr(9));
         return std::vector{t.ir.ReadConst(t.UserPointer(4), U32{offset}).InstRecursive()};
     },
     {0},
     "",
     {}},
    {"OffsetOutOfReachKeepsItsFlags",
     [](FlattenTest& t) { return std::vector{t.Read(t.UserPointer(4), 0x20000000)}; },
     {0},
     "",
     {}},
    // Bases the walker cannot read from: each read is left as it is.
    {"ConstantPointerIsLeftUnflattened",
     [](FlattenTest& t) {
         return std::vector{t.Read(t.ir.CompositeConstruct(Imm(0x1000), Imm(0)), 0)};
     },
     {0},
     "",
     {}},
    // The walker would read the pointer as the qword at register 15, one
    // word past the user data.
    {"PointerAtTheLastRegisterIsLeftUnflattened",
     [](FlattenTest& t) {
         const Value last = t.ir.GetUserData(Sgpr(15));
         return std::vector{t.Read(t.ir.CompositeConstruct(last, last), 0)};
     },
     {0},
     "",
     {}},
    {"PointerOfTwoUnrelatedRegistersIsLeftUnflattened",
     [](FlattenTest& t) {
         t.PointUserData(4, t.tables.root.data());
         return std::vector{t.Read(
             t.ir.CompositeConstruct(t.ir.GetUserData(Sgpr(4)), t.ir.GetUserData(Sgpr(9))), 0)};
     },
     {0},
     "",
     {}},
    // The table starts 16 bytes after the user-data address: the walker
    // would read the unadjusted address.
    {"OffsetAddedToAPointerIsLeftUnflattened",
     [](FlattenTest& t) {
         t.PointUserData(4, t.tables.root.data());
         const U32 low = t.ir.IAdd(U32{t.ir.GetUserData(Sgpr(4))}, Imm(16));
         return std::vector{t.Read(t.ir.CompositeConstruct(low, t.ir.GetUserData(Sgpr(5))), 0),
                            t.Read(t.ir.CompositeConstruct(t.ir.GetUserData(Sgpr(5)), low), 1)};
     },
     {0, 0},
     "",
     {}},
    // A loaded pointer whose high half is not the next word of the low
    // half's table: the walker would read the qword at the low word. The
    // halves themselves are still copied.
    {"LoadedPointerOfTwoUnrelatedWordsIsLeftUnflattened",
     [](FlattenTest& t) {
         t.PointUserData(4, t.tables.root.data());
         const Value root = t.UserPointer(4);
         return std::vector{t.Read(t.Pair(root, 6, root, 9), 0)};
     },
     {0},
     Walker({{4, {{6, 16}, {9, 17}}}}),
     {kAnyWord, 109}},
    {"LoadedPointerWithSwappedHalvesIsLeftUnflattened",
     [](FlattenTest& t) {
         t.PointUserData(4, t.tables.root.data());
         const Value root = t.UserPointer(4);
         return std::vector{t.Read(t.Pair(root, 7, root, 6), 0)};
     },
     {0},
     Walker({{4, {{6, 16}, {7, 17}}}}),
     {kAnyWord, kAnyWord}},
    // The high half is word 7 of another table.
    {"LoadedPointerHalvesFromTwoTablesAreLeftUnflattened",
     [](FlattenTest& t) {
         t.PointUserData(4, t.tables.root.data());
         t.PointUserData(8, t.tables.other.data());
         return std::vector{t.Read(t.Pair(t.UserPointer(4), 6, t.UserPointer(8), 7), 0)};
     },
     {0},
     Walker({{4, {{6, 16}}}, {8, {{7, 17}}}}),
     {kAnyWord, 0}},
    // Consecutive words of one table, the pair built anew for each half.
    {"LoadedPointerOfConsecutiveWordsIsWalked",
     [](FlattenTest& t) {
         t.PointUserData(4, t.tables.root.data());
         return std::vector{t.Read(t.Pair(t.UserPointer(4), 6, t.UserPointer(4), 7), 1)};
     },
     {18},
     Walker({{4, {{6, 16}, {7, 17}}, {Walk{6, {{1, 18}}}}}}),
     {kAnyWord, kAnyWord, 201}},
    // The same through a phi: the phi is not numbered as the user data.
    {"OffsetAddedBeforeAPhiIsLeftUnflattened",
     [](FlattenTest& t) {
         t.PointUserData(4, t.tables.root.data());
         const U32 low = t.ir.IAdd(U32{t.ir.GetUserData(Sgpr(4))}, Imm(16));
         Inst* const phi =
             &*t.block->PrependNewInst(t.block->end(), Shader::IR::Opcode::Phi, {}, u32(Type::U32));
         phi->AddPhiOperand(t.block, low);
         const Value high = t.ir.GetUserData(Sgpr(5));
         Inst* const bad = t.Read(t.ir.CompositeConstruct(Value{phi}, high), 2);
         return std::vector{bad, t.Read(t.UserPointer(4), 2)};
     },
     {0, 16},
     Walker({{4, {{2, 16}}}}),
     {102}},
};

class FlattenCaseTest : public FlattenTest, public ::testing::WithParamInterface<FlattenCase> {};

TEST_P(FlattenCaseTest, SlotsWalkerAndFlatBuffer) {
    const FlattenCase& c = GetParam();
    std::vector<Inst*> reads = c.build(*this);
    Run();
    ASSERT_EQ(reads.size(), c.slots.size());
    for (size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i]->Flags(), c.slots[i]) << "read " << i;
    }
    if (std::string_view{c.walker}.empty()) {
        EXPECT_EQ(info.srt_info.walker_func, nullptr);
        EXPECT_EQ(info.srt_info.walker_code_size, 0u);
        EXPECT_EQ(info.srt_info.flattened_bufsize_dw, 16u);
        EXPECT_EQ(info.flattened_ud_buf, std::vector<u32>(user_data.begin(), user_data.end()));
        return;
    }
    EXPECT_EQ(info.srt_info.flattened_bufsize_dw, 16 + c.flat_tail.size());
    std::vector<u32> tail = FlatTail();
    ASSERT_EQ(tail.size(), c.flat_tail.size());
    for (size_t i = 0; i < tail.size(); ++i) {
        if (c.flat_tail[i] != kAnyWord) {
            EXPECT_EQ(tail[i], c.flat_tail[i]) << "flat word " << 16 + i;
        }
    }
    X86_ASSEMBLE_OR_SKIP(expected, c.walker);
    EXPECT_EQ(WalkerBytes(), expected.bytes);
    EXPECT_EQ(std::vector<u32>(info.flattened_ud_buf.begin(), info.flattened_ud_buf.begin() + 16),
              std::vector<u32>(user_data.begin(), user_data.end()));
}

INSTANTIATE_TEST_SUITE_P(Cases, FlattenCaseTest, ::testing::ValuesIn(kFlattenCases),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(FlattenTest, WalkerCopiesTheTablesWordsAfterTheUserData) {
    PointUserData(2, tables.root.data());
    const Value root = UserPointer(2);
    (void)Read(Nested(root, 6), 1);
    (void)Read(root, 8);
    Run();
    EXPECT_EQ(FlatTail(), (std::vector<u32>{tables.root[6], tables.root[7], 108, 201}));
    // New user data and new table contents: a refresh reads them again.
    tables.root[8] = 7;
    tables.nested[1] = 9;
    user_data[0] = 55;
    info.RefreshFlatBuf();
    EXPECT_EQ(info.flattened_ud_buf[0], 55u);
    EXPECT_EQ(FlatTail(), (std::vector<u32>{tables.root[6], tables.root[7], 7, 9}));
}

TEST_F(FlattenTest, ACopiedWalkerBehavesTheSame) {
    PointUserData(4, tables.root.data());
    (void)Read(UserPointer(4), 5);
    (void)Read(UserPointer(4), 0);
    Run();
    const std::vector<u32> first = info.flattened_ud_buf;
    const std::vector<u8> bytes = WalkerBytes();
    const size_t used_before = Shader::SrtWalkerArenaUsed();
    const Shader::PFN_SrtWalker copy = Shader::RegisterWalkerCode(bytes.data(), bytes.size());
    EXPECT_NE(copy, info.srt_info.walker_func);
    // The copy starts on the next cache line, as every walker does.
    const size_t line = Shader::WalkerAlignment;
    const size_t start = (used_before + line - 1) / line * line;
    EXPECT_EQ(reinterpret_cast<u64>(copy) % line, 0u);
    EXPECT_EQ(Shader::SrtWalkerArenaUsed(), start + bytes.size());
    info.srt_info.walker_func = copy;
    std::ranges::fill(info.flattened_ud_buf, 0u);
    info.RefreshFlatBuf();
    EXPECT_EQ(info.flattened_ud_buf, first);
    EXPECT_EQ(FlatTail(), (std::vector<u32>{100, 105}));
}

TEST_F(FlattenTest, ShortUserDataIsPaddedWithZeros) {
    // Two user-data words given; the walker's pointer in registers 0/1.
    std::array<u32, 2> two{};
    PutPointer(two.data(), tables.root.data());
    info.user_data = two;
    (void)Read(UserPointer(0), 3);
    Run();
    EXPECT_EQ(FlatTail(), (std::vector<u32>{103}));
    EXPECT_EQ(info.flattened_ud_buf.size(), 17u);
}

TEST_F(FlattenTest, ValueNumbersFollowIdentityAndKeys) {
    Shader::IR::SrtGvnTable table;
    const Value a = ir.GetUserData(Sgpr(3));
    const Value b = ir.GetUserData(Sgpr(3));
    const Value c = ir.GetUserData(Sgpr(4));
    const u32 number_a = Opt::ComputeInstValueNumber(table, a);
    EXPECT_EQ(Opt::ComputeInstValueNumber(table, b), number_a);
    EXPECT_NE(Opt::ComputeInstValueNumber(table, c), number_a);
    // Other instructions are each a value of their own.
    const Value sum1 = ir.IAdd(U32{a}, Imm(1));
    const Value sum2 = ir.IAdd(U32{a}, Imm(1));
    EXPECT_NE(Opt::ComputeInstValueNumber(table, sum1), Opt::ComputeInstValueNumber(table, sum2));
    // The first instruction numbered is the representative.
    EXPECT_EQ(table.representatives.at(number_a), a.InstRecursive());
    // An Identity is looked through.
    const Value forwarded{&*block->PrependNewInst(block->end(), Opcode::Identity, {b})};
    EXPECT_EQ(Opt::ComputeInstValueNumber(table, forwarded), number_a);
}

// A pointer half that is a phi of constants has no source: the phi is a
// value of its own and the read is left unflattened, with a warning.
TEST_F(FlattenTest, PhiWithoutASourceIsLeftUnflattened) {
    Block* const merge = NewBlock();
    IREmitter mir{*merge};
    Inst* const phi =
        &*merge->PrependNewInst(merge->end(), Shader::IR::Opcode::Phi, {}, u32(Type::U32));
    phi->AddPhiOperand(block, Imm(0x1000));
    phi->AddPhiOperand(block, Imm(0x2000));
    Inst* const read =
        mir.ReadConst(mir.CompositeConstruct(Value{phi}, mir.GetUserData(Sgpr(5))), Imm(0))
            .InstRecursive();
    Run();
    EXPECT_EQ(read->Flags(), 0u);
    EXPECT_EQ(info.srt_info.walker_func, nullptr);
    EXPECT_EQ(info.srt_info.flattened_bufsize_dw, 16u);
}

TEST_F(FlattenTest, ASecondWalkerForOneInfoStops) {
    PointUserData(4, tables.root.data());
    (void)Read(UserPointer(4), 0);
    info.srt_info.flattened_bufsize_dw = 17;
    EXPECT_EXIT(Run(), ::testing::ExitedWithCode(23), "Assertion Failed!");
}

// p = phi(user-data pointer, the pointer at dwords 0 and 1 of *p): a table
// walked in a loop. With the entry operand first the table is the user
// data's; with the loop operand first the pointer has no root (its words keep
// their flags) and numbering the reads, which depend on the phi, ends.
TEST_F(FlattenTest, PointersThroughALoopPhi) {
    std::array<u32, 4> self{};
    PutPointer(self.data(), self.data());
    self[2] = 77;
    PointUserData(6, self.data());
    for (const bool entry_first : {true, false}) {
        Block* const loop = NewBlock();
        IREmitter lir{*loop};
        Inst* const phi =
            &*loop->PrependNewInst(loop->end(), Shader::IR::Opcode::Phi, {}, u32(Type::U32x2));
        const Value p{phi};
        const Value next =
            lir.CompositeConstruct(lir.ReadConst(p, Imm(0)), lir.ReadConst(p, Imm(1)));
        Inst* const word = lir.ReadConst(p, Imm(2)).InstRecursive();
        word->SetFlags(0u);
        if (entry_first) {
            phi->AddPhiOperand(block, UserPointer(6));
            phi->AddPhiOperand(loop, next);
        } else {
            phi->AddPhiOperand(loop, next);
            phi->AddPhiOperand(block, UserPointer(6));
        }
        info.srt_info = {};
        Run();
        if (entry_first) {
            ASSERT_LT(word->Flags(), info.flattened_ud_buf.size());
            EXPECT_EQ(word->Flags(), 18u);
            EXPECT_EQ(info.flattened_ud_buf.at(word->Flags()), 77u);
        } else {
            EXPECT_EQ(word->Flags(), 0u);
            EXPECT_EQ(info.srt_info.walker_func, nullptr);
        }
        program.blocks.pop_back();
    }
}

// A compute program's info after the whole pipeline over `words`.
Shader::Info TranslateCompute(const std::vector<u32>& words, std::span<const u32> user_data) {
    Shader::Info info;
    info.stage = Shader::Stage::Compute;
    info.l_stage = Shader::LogicalStage::Compute;
    info.user_data = user_data;
    Shader::RuntimeInfo runtime_info;
    runtime_info.stage = Shader::Stage::Compute;
    runtime_info.allocated_vgpr_count = 16;
    runtime_info.user_data_count = 16;
    Shader::Profile profile;
    Shader::Pools pools;
    (void)Shader::TranslateProgram(words, pools, info, runtime_info, profile);
    return info;
}

// Stores a table's address in user data `reg`, `reg + 1`.
void PointAt(std::array<u32, 16>& user_data, u32 reg, const void* table) {
    const u64 address = reinterpret_cast<u64>(table);
    user_data[reg] = static_cast<u32>(address);
    user_data[reg + 1] = static_cast<u32>(address >> 32);
}

// The whole pipeline: s_load reads through the user-data pointer in s[4:5];
// the loaded V# is tracked to its flat-buffer slot.
TEST(FlattenPipeline, ConstantsAndADescriptorFromATable) {
    GCN_ASSEMBLE_OR_SKIP(assembled, R"(
s_mov_b32 vcc_hi, 0x1234
s_load_dword s0, s[4:5], 0x4
s_load_dwordx4 s[8:11], s[4:5], 0x0
s_waitcnt lgkmcnt(0)
v_mov_b32 v1, s0
buffer_store_dword v1, v0, s[8:11], 0 offen
s_endpgm
)");
    std::array<u32, 8> table{0x2000, 0x40000, 64, 0x24000 | (4u << 15), 42};
    std::array<u32, 16> user_data{};
    PointAt(user_data, 4, table.data());
    const Shader::Info info = TranslateCompute(assembled.Words(), user_data);
    ASSERT_NE(info.srt_info.walker_func, nullptr);
    // Offsets 0..4 of the table, in ascending order, after the user data.
    EXPECT_EQ(info.srt_info.flattened_bufsize_dw, 21u);
    EXPECT_EQ(std::vector<u32>(info.flattened_ud_buf.begin() + 16, info.flattened_ud_buf.end()),
              std::vector<u32>(table.begin(), table.begin() + 5));
    ASSERT_GE(info.buffers.size(), 1u);
    EXPECT_EQ(info.buffers[0].sharp_idx, 16u);
    EXPECT_TRUE(info.buffers[0].is_written);
}

// Scalar loads whose address is computed (not a user-data pointer or a loaded
// one as it is): translated with a warning, no walker, the user data as the
// flat buffer.
TEST(FlattenPipeline, ComputedTableAddressesAreLeftUnflattened) {
    struct Case {
        const char* name;
        const char* source;
    };
    const Case cases[] = {
        {"PcRelativeTable", R"(
s_getpc_b64 s[0:1]
s_add_u32 s0, s0, 0x100
s_addc_u32 s1, s1, 0
s_load_dwordx4 s[12:15], s[0:1], 0x0
s_waitcnt lgkmcnt(0)
v_mov_b32 v1, s12
buffer_store_dword v1, v0, s[8:11], 0 offen
s_endpgm
)"},
        {"UserDataPointerPlus16", R"(
s_add_u32 s6, s4, 16
s_addc_u32 s7, s5, 0
s_load_dword s0, s[6:7], 0x0
s_waitcnt lgkmcnt(0)
v_mov_b32 v1, s0
buffer_store_dword v1, v0, s[8:11], 0 offen
s_endpgm
)"},
    };
    std::array<u32, 8> table{1, 2, 3, 4, 5, 6, 7, 8};
    std::array<u32, 16> user_data{};
    PointAt(user_data, 4, table.data());
    const std::array<u32, 4> sharp{0x2000, 0x40000, 64, 0x24000 | (4u << 15)};
    std::ranges::copy(sharp, user_data.begin() + 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GCN_ASSEMBLE_OR_SKIP(assembled, c.source);
        const Shader::Info info = TranslateCompute(assembled.Words(), user_data);
        EXPECT_EQ(info.srt_info.walker_func, nullptr);
        EXPECT_EQ(info.srt_info.flattened_bufsize_dw, 16u);
        EXPECT_EQ(info.flattened_ud_buf, std::vector<u32>(user_data.begin(), user_data.end()));
    }
}

// Flattens one ReadConst with shader dumps on; 0 when the walker dump
// holds the walker's text.
int FlattenWithDump(const std::filesystem::path& dir) {
    ::setenv("TOVI_DUMP_SHADERS", "1", 1);
    ::setenv("TOVI_GPU_USER_DIR", dir.c_str(), 1);
    Common::ObjectPool<Inst> inst_pool{64};
    Common::ObjectPool<Block> block_pool{4};
    Shader::Info info;
    info.stage = Shader::Stage::Vertex;
    info.pgm_hash = 0xcd;
    std::array<u32, 4> table{5, 6, 7, 8};
    std::array<u32, 16> user_data{};
    const u64 address = reinterpret_cast<u64>(table.data());
    user_data[2] = static_cast<u32>(address);
    user_data[3] = static_cast<u32>(address >> 32);
    info.user_data = user_data;
    Program program{info};
    Block* const b = block_pool.Create(inst_pool);
    program.blocks.push_back(b);
    program.post_order_blocks.push_back(b);
    IREmitter e{*b};
    (void)e.ReadConst(e.CompositeConstruct(e.GetUserData(Sgpr(2)), e.GetUserData(Sgpr(3))), Imm(1));
    Opt::FlattenExtendedUserdataPass(program);
    std::ifstream dump(dir / "shader" / "dumps" / "vs_0x00000000000000cd.srtprogram.txt");
    std::stringstream text;
    text << dump.rdbuf();
    const bool same = text.str() == Shader::DisassembleWalker(info.srt_info);
    return same && text.str().starts_with("push rdi\n") && text.str().ends_with("ret\n") ? 0 : 1;
}

// The dump switch is read once per process: the child is a fresh run.
TEST(FlattenPipeline, WalkerDumpWhenSwitchedOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto dir =
        std::filesystem::temp_directory_path() / ("tovi_walker_dump_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    EXPECT_EXIT(std::exit(FlattenWithDump(dir)), ::testing::ExitedWithCode(0), "");
    std::filesystem::remove_all(dir);
}

} // namespace
