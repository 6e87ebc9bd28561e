// The small lowering passes, read-lane elimination and the shared-memory
// passes on hand-built IR.
#include <algorithm>
#include <bit>

#include "pass_fixture.h"

namespace {

using namespace pass_testing;
namespace Opt = Shader::Optimization;

// Base for the tests below. Tests with a single case emit through the ready-made ir, while tests
// that loop over cases clear program.blocks and build a new block with an emitter of their own,
// because ir stays bound to the first block.
class LoweringTest : public PassFixture {
protected:
    // Must stay declared above ir: members are initialised in declaration order, and ir takes its
    // block from this pointer.
    Block* block = NewBlock();
    IREmitter ir{*block};
    Shader::RuntimeInfo runtime_info{};
    Shader::Profile profile{};

    // Walks program.blocks and not the post-order list, so it also works straight after a pass,
    // before MakePostOrder or Clean has run.
    size_t Count(Opcode op) const {
        size_t n = 0;
        for (const Block* b : program.blocks) {
            n += std::ranges::count_if(*b,
                                       [op](const Inst& inst) { return inst.GetOpcode() == op; });
        }
        return n;
    }
    // Folds what the lowering left so constant inputs give constant results.
    void Fold() {
        // The propagation pass takes the post-order list, so that list has to be rebuilt first for
        // the blocks the test has just made.
        MakePostOrder();
        // Folding one instruction can turn the operands of another into constants, so the pass is
        // repeated. The count is fixed; it does not run until nothing changes.
        for (int round = 0; round < 3; ++round) {
            Opt::ConstantPropagationPass(program.post_order_blocks);
        }
        Clean();
    }
};

// With inputs 0 to 2 taken, the added input is Param3 and the count goes from 3 to 4. Each of its
// four components gets its own compare with zero and its own discard, placed after SetExec and
// before the Epilogue.
TEST_F(LoweringTest, ClipDistanceEmulationReadsOneMoreInput) {
    ir.Prologue();
    ir.SetExec(ir.Imm1(true));
    ir.Epilogue();
    info.l_stage = Shader::LogicalStage::Fragment;
    runtime_info.fs_info.input_count = 3;
    runtime_info.fs_info.clip_distance_as_attribute = true;
    Shader::InjectClipDistanceAttributes(program, runtime_info);
    EXPECT_EQ(runtime_info.fs_info.input_count, 4u);
    EXPECT_EQ(Text(), R"(Block $0
         Prologue
         SetExec #true
%1     = GetAttribute Param3, #0, #0 (uses: 1)
%2     = FPOrdLessThan32 %1, #0 (uses: 1)
         DiscardCond %2
%3     = GetAttribute Param3, #1, #0 (uses: 1)
%4     = FPOrdLessThan32 %3, #0 (uses: 1)
         DiscardCond %4
%5     = GetAttribute Param3, #2, #0 (uses: 1)
%6     = FPOrdLessThan32 %5, #0 (uses: 1)
         DiscardCond %6
%7     = GetAttribute Param3, #3, #0 (uses: 1)
%8     = FPOrdLessThan32 %7, #0 (uses: 1)
         DiscardCond %8
         Epilogue

)");
}

// Each call lacks one of the two conditions: first a fragment shader without the flag, then the
// flag on a vertex shader. Neither may touch the program or the input count, so the block keeps
// just its Prologue and SetExec.
TEST_F(LoweringTest, ClipDistanceEmulationOnlyWhenAsked) {
    ir.Prologue();
    ir.SetExec(ir.Imm1(true));
    info.l_stage = Shader::LogicalStage::Fragment;
    Shader::InjectClipDistanceAttributes(program, runtime_info);
    info.l_stage = Shader::LogicalStage::Vertex;
    runtime_info.fs_info.clip_distance_as_attribute = true;
    Shader::InjectClipDistanceAttributes(program, runtime_info);
    EXPECT_EQ(block->size(), 2u);
    EXPECT_EQ(runtime_info.fs_info.input_count, 0u);
}

TEST_F(LoweringTest, Fp64ConversionPairVanishes) {
    const F32 x = ir.GetAttribute(Attribute::Param0, 0);
    ir.Reference(ir.FPConvert(32, ir.FPConvert(64, x)));
    Opt::LowerFp64ToFp32(program);
    // Counted before Clean, which removes the identities. Both conversions must have become one,
    // so that the Reference ends up reading the attribute itself.
    EXPECT_EQ(Count(Opcode::Identity), 2u);
    Clean();
    EXPECT_EQ(Text(), R"(Block $0
%1     = GetAttribute Param0, #0, #0 (uses: 1)
         Reference %1

)");
}

// One number in two layouts: as a 32-bit float, and as the low and high dwords of the same number
// as a double. For -2.5, which is -1.25 * 2^1, the sign and the biased exponent 1024 give 0xC00
// and the fraction .25 gives 0x40000, so hi is 0xC0040000 and lo is 0.
struct DoubleCase {
    f32 value;
    u32 lo;
    u32 hi;
};

TEST_F(LoweringTest, Fp64PackingConvertsTheLayouts) {
    const DoubleCase cases[] = {
        {1.0f, 0x00000000u, 0x3FF00000u},
        {-2.5f, 0x00000000u, 0xC0040000u},
        {0.0f, 0u, 0u},
        {std::bit_cast<f32>(0x7F800000u), 0u, 0x7FF00000u}, // infinity
    };
    for (const DoubleCase& c : cases) {
        program.blocks.clear();
        // The unpack has to be the first instruction emitted into this block, because its operand
        // is later replaced through b->front().
        Block* b = NewBlock();
        IREmitter e{*b};
        // Unpack of a float: the dword pair of the double of that value.
        const Value unpacked = e.UnpackDouble2x32(F64{Value{static_cast<f64>(c.value)}});
        const F64 packed = e.PackDouble2x32(e.CompositeConstruct(e.Imm32(c.lo), e.Imm32(c.hi)));
        e.Reference(e.CompositeExtract(unpacked, 0));
        e.Reference(e.CompositeExtract(unpacked, 1));
        e.Reference(packed);
        // The operand of the unpack is a 32-bit float once lowered.
        b->front().SetArg(0, Value{c.value});
        Opt::LowerFp64ToFp32(program);
        Fold();
        // Collects the operands in the order the References were emitted: low dword, high dword,
        // then the packed value. The checks below index by that order.
        std::vector<Value> refs;
        for (const Inst& inst : *b) {
            if (inst.GetOpcode() == Opcode::Reference) {
                refs.push_back(inst.Arg(0));
            }
        }
        ASSERT_EQ(refs.size(), 3u);
        // Asserted before the values are read, since U32() and F32() are meant for immediates
        // here. A failure prints the IR that did not fold.
        ASSERT_TRUE(refs[0].IsImmediate() && refs[1].IsImmediate() && refs[2].IsImmediate())
            << Text();
        EXPECT_EQ(refs[0].U32(), c.lo);
        EXPECT_EQ(refs[1].U32(), c.hi);
        // Compared as bits, so that a zero of the wrong sign would fail; as floats, 0.0 and -0.0
        // are equal.
        EXPECT_EQ(std::bit_cast<u32>(refs[2].F32()), std::bit_cast<u32>(c.value));
    }
}

// A V# in the shader's own words: base 1 (placeholder), 16 records.
void SetBuffer(Shader::Info& info, u32 dst_sel, AmdGpu::DataFormat dfmt,
               AmdGpu::NumberFormat nfmt) {
    Shader::BufferResource buffer{};
    // The last word holds the selectors in bits 0 to 11, the number format from bit 12 and the
    // data format from bit 15. The number format therefore has to fit in three bits, or it would
    // run into the data format.
    buffer.inline_cbuf = {
        1u, 0u, 16u, dst_sel | (static_cast<u32>(nfmt) << 12) | (static_cast<u32>(dfmt) << 15)};
    // Appended, so the first call on an empty list makes buffer 0, the index the tests use. A test
    // that loops has to clear info.buffers before each case.
    info.buffers.push_back(buffer);
}

// Packs three bits per component with x lowest, so each argument must be below 8. Sel(4, 5, 6, 7)
// is 4 + 40 + 384 + 3584 = 0xFAC.
constexpr u32 Sel(u32 x, u32 y, u32 z, u32 w) {
    return x | (y << 3) | (z << 6) | (w << 9);
}

TEST_F(LoweringTest, TypedSmallFloatLoadSwapsXAndZ) {
    SetBuffer(info, Sel(4, 5, 6, 7), AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Float);
    BufferInstInfo flags{};
    // The instruction's own format differs from the Format32 of the buffer. The single 10_11_11
    // unpack checked below shows that the instruction's format decides the load.
    flags.dfmt = static_cast<u32>(AmdGpu::DataFormat::Format11_11_10);
    flags.nfmt = static_cast<u32>(AmdGpu::NumberFormat::Float);
    ir.Reference(ir.LoadBufferFormat(ir.Imm32(0u), ir.Imm32(0u), flags));
    Opt::LowerBufferFormatToRaw(program);
    Clean();
    EXPECT_EQ(Count(Opcode::UnpackUfloat10_11_11), 1u);
    const Inst& shuffle = *std::ranges::find_if(
        *block, [](const Inst& inst) { return inst.GetOpcode() == Opcode::CompositeShuffleF32x4; });
    // Arguments 2 to 5 are the four shuffle indices. The buffer's selectors are 4, 5, 6, 7, so an
    // unswapped load would give 4 here and 6 for z.
    EXPECT_EQ(shuffle.Arg(2).U32(), 6u);
    EXPECT_EQ(shuffle.Arg(3).U32(), 5u);
    EXPECT_EQ(shuffle.Arg(4).U32(), 4u);
    EXPECT_EQ(shuffle.Arg(5).U32(), 7u);
}

TEST_F(LoweringTest, UntypedDwordLoadFollowsTheSelectors) {
    struct Case {
        u32 dst_sel;
        std::array<u32, 4> expected;
    };
    // The shuffle indices count through both vectors, so 4 is the first component of the loaded
    // one. In the first case the selectors 0, 0 and 1 stay as they are. In the second, w is
    // expected to be 4, the loaded x, and not its selector 7.
    for (const Case& c :
         {Case{Sel(4, 0, 0, 1), {4, 0, 0, 1}}, Case{Sel(4, 5, 6, 7), {4, 5, 6, 4}}}) {
        program.blocks.clear();
        info.buffers.clear();
        Block* b = NewBlock();
        IREmitter e{*b};
        SetBuffer(info, c.dst_sel, AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Float);
        // The flags are left empty, so the format comes from the buffer set up above.
        e.Reference(e.LoadBufferFormat(e.Imm32(0u), e.Imm32(0u), {}));
        Opt::LowerBufferFormatToRaw(program);
        Clean();
        const Inst& shuffle = *std::ranges::find_if(
            *b, [](const Inst& inst) { return inst.GetOpcode() == Opcode::CompositeShuffleF32x4; });
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_EQ(shuffle.Arg(2 + i).U32(), c.expected[i]) << i;
        }
        // Components past the count are 0.0.
        const Inst& vec = *shuffle.Arg(1).InstRecursive();
        // Format32 with Float has one component, so the loaded vector starts with a single F32
        // load and is padded after it.
        EXPECT_EQ(NameOf(vec.Arg(0).InstRecursive()->GetOpcode()), "LoadBufferF32");
        EXPECT_EQ(vec.Arg(1).F32(), 0.0f);
    }
}

// The store itself must go, and with it the vector built for it, which then has no user. Only the
// empty block is left in the text.
TEST_F(LoweringTest, StoreThroughAnInvalidFormatWritesNothing) {
    SetBuffer(info, 0, AmdGpu::DataFormat::FormatInvalid, AmdGpu::NumberFormat::Unorm);
    const Value data =
        ir.CompositeConstruct(ir.Imm32(1.0f), ir.Imm32(1.0f), ir.Imm32(1.0f), ir.Imm32(1.0f));
    ir.StoreBufferFormat(ir.Imm32(0u), ir.Imm32(0u), data, {});
    Opt::LowerBufferFormatToRaw(program);
    MakePostOrder();
    Clean();
    EXPECT_EQ(Text(), "Block $0\n\n");
}

TEST_F(LoweringTest, UserClipPlanesOnePlaneEntryTwoDistances) {
    info.stage = Shader::Stage::Vertex;
    runtime_info.vs_info.clip_plane_mask = 0b100001;
    for (u32 c = 0; c < 4; ++c) {
        ir.SetAttribute(Attribute::Position0, ir.Imm32(1.0f), c);
    }
    ir.Epilogue();
    Opt::LowerUserClipPlanes(program, runtime_info);
    // The second call has an empty plane mask and must add nothing. If it did, the single buffer
    // and the two distances checked below would no longer match.
    Opt::LowerUserClipPlanes(program, Shader::RuntimeInfo{});
    ASSERT_EQ(info.buffers.size(), 1u);
    EXPECT_EQ(info.buffers[0].buffer_type, Shader::BufferType::ClipPlanes);
    // The third word is the record count, as in SetBuffer.
    EXPECT_EQ(info.buffers[0].inline_cbuf[2], 96u);
    std::vector<u32> comps;
    for (const Inst& inst : *block) {
        if (inst.GetOpcode() == Opcode::SetAttribute &&
            inst.Arg(0).Attribute() == Attribute::ClipDistance) {
            comps.push_back(inst.Arg(2).U32());
        }
    }
    // Each distance keeps the number of its plane as the component: mask 0b100001 gives 0 and 5,
    // not a packed 0 and 1.
    EXPECT_EQ(comps, (std::vector<u32>{0, 5}));
    // The distances have to be written ahead of the Epilogue, which must stay the last
    // instruction.
    EXPECT_EQ(block->back().GetOpcode(), Opcode::Epilogue);
}

// A vertex carries at most 8 clip and cull distances: the planes take the
// room the program's own cull distances leave, lowest planes first.
TEST_F(LoweringTest, UserClipPlanesLeaveRoomForTheCullDistances) {
    using Shader::Output;
    // The fourth row shows both rules at work: 0b101101 enables planes 0, 2, 3 and 5, and five
    // cull distances leave 8 - 5 = 3 places, so plane 5 is dropped.
    struct Row {
        u32 enables;
        u32 culls;
        std::vector<u32> planes;
    };
    for (const Row& row :
         {Row{0b111111, 0, {0, 1, 2, 3, 4, 5}}, Row{0b111111, 2, {0, 1, 2, 3, 4, 5}},
          Row{0b111111, 4, {0, 1, 2, 3}}, Row{0b101101, 5, {0, 2, 3}}, Row{0b111111, 8, {}}}) {
        SCOPED_TRACE(row.culls);
        program.blocks.clear();
        info.buffers.clear();
        Block* b = NewBlock();
        IREmitter e{*b};
        info.stage = Shader::Stage::Vertex;
        // Clears the outputs of the previous row, whose cull distances would otherwise still be
        // counted.
        runtime_info.vs_info = {};
        runtime_info.vs_info.clip_plane_mask = row.enables;
        // Two outputs of four components give the eight slots that the largest row needs.
        runtime_info.vs_info.output_count = 2;
        for (u32 k = 0; k < row.culls; ++k) {
            // Fills the slots in order: k = 5 lands in output 1, component 1. The cast relies on
            // the CullDist values following one another in the enum.
            runtime_info.vs_info.outputs[k / 4][k % 4] =
                static_cast<Output>(static_cast<u32>(Output::CullDist0) + k);
        }
        for (u32 c = 0; c < 4; ++c) {
            e.SetAttribute(Attribute::Position0, e.Imm32(1.0f), c);
        }
        e.Epilogue();
        Opt::LowerUserClipPlanes(program, runtime_info);
        std::vector<u32> planes;
        for (const Inst& inst : *b) {
            if (inst.GetOpcode() == Opcode::SetAttribute &&
                inst.Arg(0).Attribute() == Attribute::ClipDistance) {
                planes.push_back(inst.Arg(2).U32());
            }
        }
        EXPECT_EQ(planes, row.planes);
    }
}

// ReadLane(WriteLane(WriteLane(v, a, 3), b, 5), lane)
TEST_F(LoweringTest, ReadLaneTakesTheWrittenScalar) {
    // Lane 5 is answered by the outer write. Lane 3 has to pass over that write to reach the inner
    // one. Lane 7 is written by neither, so its ReadLane must remain.
    for (const auto& [lane, expected] : {std::pair{3u, "SGPR1"}, {5u, "SGPR2"}, {7u, ""}}) {
        program.blocks.clear();
        Block* b = NewBlock();
        IREmitter e{*b};
        const U32 v = e.GetUserData(Sgpr(0));
        const U32 chain = e.WriteLane(e.WriteLane(v, e.GetUserData(Sgpr(1)), e.Imm32(3u)),
                                      e.GetUserData(Sgpr(2)), e.Imm32(5u));
        e.Reference(e.ReadLane(chain, e.Imm32(lane)));
        Opt::ReadLaneEliminationPass(program);
        Clean();
        const Inst& ref = b->back();
        const Inst* value = ref.Arg(0).InstRecursive();
        if (*expected == '\0') {
            EXPECT_EQ(value->GetOpcode(), Opcode::ReadLane);
        } else {
            ASSERT_EQ(value->GetOpcode(), Opcode::GetUserData);
            EXPECT_EQ(fmt::format("{}", value->Arg(0).ScalarReg()), expected);
        }
    }
}

// The lane comes from user data and is not known when the pass runs. It may or may not be 3, so
// taking the written scalar could give a wrong value.
TEST_F(LoweringTest, ReadLaneOfARuntimeLaneStays) {
    const U32 v = ir.WriteLane(ir.GetUserData(Sgpr(0)), ir.GetUserData(Sgpr(1)), ir.Imm32(3u));
    ir.Reference(ir.ReadLane(v, ir.GetUserData(Sgpr(4))));
    Opt::ReadLaneEliminationPass(program);
    EXPECT_EQ(Count(Opcode::ReadLane), 1u);
}

// entry: WriteLane(u, a, 2); loop: phi(entry, WriteLane(phi, b, 2)) read at
// lane 2 -> a new scalar phi (a, b) with the same predecessors.
TEST_F(LoweringTest, ReadLaneThroughALoopPhi) {
    Block* loop = NewBlock();
    block->AddBranch(loop);
    loop->AddBranch(loop);
    const U32 first = ir.WriteLane(ir.GetUserData(Sgpr(0)), ir.GetUserData(Sgpr(1)), ir.Imm32(2u));
    // Created without operands, because the value coming back round the loop is itself built from
    // this phi. The operands are added once both values exist. It also has to come before the
    // emitter's instructions, as phis stand at the head of a block.
    Inst* phi = &*loop->PrependNewInst(loop->end(), Opcode::Phi, {}, u32(Type::U32));
    IREmitter l{*loop};
    l.Reference(l.ReadLane(U32{Value{phi}}, l.Imm32(2u)));
    const U32 next = l.WriteLane(U32{Value{phi}}, l.GetUserData(Sgpr(2)), l.Imm32(2u));
    phi->AddPhiOperand(block, first);
    phi->AddPhiOperand(loop, next);
    Opt::ReadLaneEliminationPass(program);
    Clean();
    // The vector phi and its write feed only each other: a dead cycle that
    // dead-code elimination leaves.
    EXPECT_EQ(Text(), R"(Block $0
%1     = GetUserData SGPR1 (uses: 2)
%2     = GetUserData SGPR0 (uses: 1)
%3     = WriteLane %2, %1, #2 (uses: 1)

Block $1
%4     = Phi [ {Block $0}, %1 ], [ {Block $1}, %5 ] (uses: 1)
%6     = Phi [ {Block $0}, %3 ], [ {Block $1}, %7 ] (uses: 1)
         Reference %4
%5     = GetUserData SGPR2 (uses: 2)
%7     = WriteLane %6, %5, #2 (uses: 1)

)");
}

class SharedMemoryTest : public LoweringTest {
protected:
    SharedMemoryTest() {
        info.stage = Shader::Stage::Compute;
    }
};

// Byte 6 is the upper half of the dword at byte 4, so the And with 65535 clears that half and the
// Or adds 7 shifted left by 16. Atomics leave the lower half intact even if another thread changes
// it meanwhile, which a plain load and store would not. The load at byte 4 takes bits 0 to 15 of
// the same dword.
TEST_F(SharedMemoryTest, SixteenBitWritesBecomeDwordHalves) {
    ir.WriteShared(16, ir.Imm16(u16{7}), ir.Imm32(6u));
    ir.Reference(ir.LoadShared(16, false, ir.Imm32(4u)));
    Opt::SharedMemorySimplifyPass(program, profile);
    Fold();
    EXPECT_EQ(Text(), R"(Block $0
%1     = ConvertU32U16 #7 (uses: 1)
%2     = SharedAtomicAnd32 #4, #65535 (uses: 0)
%3     = ShiftLeftLogical32 %1, #16 (uses: 1)
%4     = SharedAtomicOr32 #4, %3 (uses: 0)
%5     = LoadSharedU32 #4 (uses: 1)
%6     = BitFieldUExtract %5, #0, #16 (uses: 1)
%7     = ConvertU16U32 %6 (uses: 1)
         Reference %7

)");
}

// The 64-bit write must keep its width next to a 64-bit atomic, yet the 16-bit write in the same
// program must still be lowered.
TEST_F(SharedMemoryTest, SixtyFourBitAccessesStayWithSixtyFourBitAtomics) {
    ir.WriteShared(64, ir.Imm64(u64{1}), ir.Imm32(8u));
    (void)ir.SharedAtomicIAdd(ir.Imm32(0u), ir.Imm64(u64{1}), false);
    ir.WriteShared(16, ir.Imm16(u16{1}), ir.Imm32(2u));
    Opt::SharedMemorySimplifyPass(program, profile);
    EXPECT_EQ(Count(Opcode::WriteSharedU64), 1u);
    EXPECT_EQ(Count(Opcode::WriteSharedU16), 0u);
}

// Buffer accesses address elements of their own width: a dword access at
// shared byte 8 of workgroup w is dword (w * size + 8) / 4 of the buffer.
TEST_F(SharedMemoryTest, StorageBufferIsAddressedInElements) {
    // Twice the limit set on the next line, so the shared memory has to move into a storage
    // buffer.
    runtime_info.cs_info.shared_memory_size = 32768;
    profile.max_shared_memory_size = 16384;
    ir.Reference(ir.LoadShared(32, false, ir.Imm32(8u)));
    ir.WriteShared(64, ir.Imm64(u64{5}), ir.Imm32(16u));
    Opt::SharedMemoryToStoragePass(program, runtime_info, profile);
    Clean();
    ASSERT_EQ(info.buffers.size(), 1u);
    EXPECT_EQ(info.buffers[0].buffer_type, Shader::BufferType::SsboShmem);
    // One buffer serves both widths, so its used types are the union of the two. For workgroup 1
    // the dword load has index (32768 + 8) / 4 = 8194 and the 64-bit store has index (32768 + 16)
    // / 8 = 4098.
    EXPECT_EQ(info.buffers[0].used_types, Type::U32 | Type::U64);
    EXPECT_EQ(Text(), R"(Block $0
%1     = GetAttributeU32 WorkgroupIndex, #0 (uses: 1)
%2     = IMul32 %1, #32768 (uses: 1)
%3     = IAdd32 %2, #8 (uses: 1)
%4     = ShiftRightLogical32 %3, #2 (uses: 1)
%5     = LoadBufferU32 #0, %4 (uses: 1)
         Reference %5
%6     = GetAttributeU32 WorkgroupIndex, #0 (uses: 1)
%7     = IMul32 %6, #32768 (uses: 1)
%8     = IAdd32 %7, #16 (uses: 1)
%9     = ShiftRightLogical32 %8, #3 (uses: 1)
         StoreBufferU64 #0, %9, #5

)");
}

TEST_F(SharedMemoryTest, IncrementAndDecrementKeepTheirWrapLimit) {
    runtime_info.cs_info.shared_memory_size = 32768;
    profile.max_shared_memory_size = 16384;
    ir.Reference(ir.SharedAtomicInc(ir.Imm32(8u), ir.Imm32(7u), false));
    ir.Reference(ir.SharedAtomicDec(ir.Imm32(12u), ir.Imm32(9u), false));
    Opt::SharedMemoryToStoragePass(program, runtime_info, profile);
    Clean();
    const std::string text = Text();
    // Each access works out its own index in four instructions, so the first index is %4, the
    // atomic is %5 and the second index is %9. The last operand is the wrap limit, so #9 in the
    // second line is the limit and not the index.
    EXPECT_NE(text.find("BufferAtomicInc32 #0, %4, #7"), std::string::npos) << text;
    EXPECT_NE(text.find("BufferAtomicDec32 #0, %9, #9"), std::string::npos) << text;
}

// 1024 bytes is below the limit and the only access is 32 bits wide, so the pass must add no
// buffer and leave the load as it was.
TEST_F(SharedMemoryTest, OneTypeWithinTheLimitStaysShared) {
    runtime_info.cs_info.shared_memory_size = 1024;
    profile.max_shared_memory_size = 16384;
    ir.Reference(ir.LoadShared(32, false, ir.Imm32(8u)));
    Opt::SharedMemoryToStoragePass(program, runtime_info, profile);
    EXPECT_TRUE(info.buffers.empty());
    EXPECT_EQ(Count(Opcode::LoadSharedU32), 1u);
}

TEST_F(SharedMemoryTest, BarriersBetweenConflictingAccessesOfSixtyFourThreads) {
    runtime_info.cs_info.shared_memory_size = 256;
    profile.needs_lds_barriers = true;
    ir.Reference(ir.LoadShared(32, false, ir.Imm32(0u)));
    ir.WriteShared(32, ir.Imm32(1u), ir.Imm32(4u));
    ir.Reference(ir.LoadShared(32, false, ir.Imm32(8u)));
    ir.Epilogue();
    // The block is also entered in the program's syntax list by hand, before the barrier pass
    // runs.
    AbstractSyntaxNode node{};
    node.type = AbstractSyntaxNode::Type::Block;
    node.data.block = block;
    program.syntax_list.push_back(node);
    // Both sizes run over the same block, 128 threads first. The expected list holds one set of
    // barriers, so the two runs together must not add a second.
    for (const u32 x : {128u, 64u}) {
        runtime_info.cs_info.workgroup_size = {x, 1, 1};
        Opt::SharedMemoryBarrierPass(program, runtime_info, profile);
    }
    // A barrier stands at each change between reading and writing, although the accesses are to
    // different bytes (0, 4 and 8). One more follows the last load, ahead of the Epilogue.
    EXPECT_EQ(
        OpNamesOf(*block),
        (std::vector<std::string>{"LoadSharedU32", "Reference", "Barrier", "WriteSharedU32",
                                  "Barrier", "LoadSharedU32", "Reference", "Barrier", "Epilogue"}));
}

} // namespace
