// Tessellation transforms on hull- and domain-style programs: the
// tessellation constants' V# is located, its words folded and the shared
// accesses marked; control points, patch constants and factor stores
// become the tessellation interface. The constants live in memory below
// 2^40, where the V# can point.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "frontend/gcn_asm.h"
#include "pass_fixture.h"
#include "shader_recompiler/recompiler.h"

namespace {

using namespace pass_testing;
namespace Opt = Shader::Optimization;
using Shader::LogicalStage;
using Shader::Stage;

// One page below 2^40 for the nine words of the tessellation constants.
class LowPage {
public:
    // Sixteen addresses are tried, 2^32 + k * 2^36 for k = 0 to 15, so one occupied range does not
    // decide the outcome. When none can be had, base stays null and TessTest::SetUp skips the
    // test.
    LowPage() {
        for (uintptr_t hint = uintptr_t{1} << 32; hint < (uintptr_t{1} << 40);
             hint += uintptr_t{1} << 36) {
            void* const page = ::mmap(reinterpret_cast<void*>(hint), 4096, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            // MAP_FIXED_NOREPLACE refuses an occupied range, but a kernel that does not know the
            // flag takes the address as a mere hint and may map the page elsewhere. Only an exact
            // match shows that the page is where it was asked for; a mapping at another address is
            // released before the next try.
            if (page == reinterpret_cast<void*>(hint)) {
                base = static_cast<u32*>(page);
                return;
            }
            if (page != MAP_FAILED) {
                ::munmap(page, 4096);
            }
        }
    }
    ~LowPage() {
        if (base != nullptr) {
            ::munmap(base, 4096);
        }
    }
    // Start of the page, owned by this object, or null when no address could be mapped.
    u32* base = nullptr;
};

// Fixture with a program of one block, the user data and the page of constants. A test emits
// instructions through ir and then runs the passes through Preprocess, HullText or DomainText. It
// starts as a hull program with tess_type 1 and three output control points; a test that needs
// something else changes the fields before the passes run.
class TessTest : public PassFixture {
protected:
    Block* block = NewBlock();
    IREmitter ir{*block};
    Shader::RuntimeInfo runtime_info{};
    // info.user_data is a view of this vector, so slots that Constants writes later are seen by
    // the passes. Resizing the vector would leave that view dangling.
    std::vector<u32> user_data = std::vector<u32>(16, 0u);
    LowPage page;

    TessTest() {
        Hull();
        info.user_data = user_data;
        runtime_info.hs_info.tess_type = 1;
        runtime_info.hs_info.output_control_points = 3;
        // The program begins with Prologue and SetExec, which is why PassthroughTest can expect
        // the instruction the transform inserts at index 2.
        ir.Prologue();
        ir.SetExec(ir.Imm1(true));
    }
    // A skip raised in SetUp also keeps the test body from running; the body may call Constants,
    // which would write through a null base.
    void SetUp() override {
        if (page.base == nullptr) {
            GTEST_SKIP() << "no free page below 2^40";
        }
        // Inputs of 32 bytes, outputs of 64, output base 0.
        Constants({32, 64, 0, 0, 0, 0, 0, 0, 0});
    }
    // Sets the stage in info and runtime_info together, so the passes cannot find a hull program
    // in one and a domain program in the other.
    void Hull() {
        info.stage = Stage::Hull;
        info.l_stage = LogicalStage::TessellationControl;
        runtime_info.stage = Stage::Hull;
    }
    void Domain() {
        info.stage = Stage::Vertex;
        info.l_stage = LogicalStage::TessellationEval;
        runtime_info.stage = Stage::Vertex;
    }
    // The constants, and their V# in user data s4-s7 (or `at`).
    void Constants(const std::array<u32, 9>& words, u32 at = 4) {
        // There is one page, so a second call overwrites the words of the first; only the user
        // data slots differ with `at`.
        std::memcpy(page.base, words.data(), sizeof(words));
        const auto address = reinterpret_cast<uintptr_t>(page.base);
        user_data[at] = static_cast<u32>(address);
        user_data[at + 1] = static_cast<u32>(address >> 32);
        // The address is below 2^40, so word 1 holds at most 0xFF and its upper bits stay 0. The
        // record count is 9, one for each word, and word 3 keeps the 0 the vector was filled with.
        user_data[at + 2] = 9;
    }
    // Each call emits four new GetUserData instructions, so two V#s built for the same slots share
    // no instruction and can be matched only by the slots they read.
    Value Sharp(u32 at = 4) {
        return ir.CompositeConstruct(ir.GetUserData(Sgpr(at)), ir.GetUserData(Sgpr(at + 1)),
                                     ir.GetUserData(Sgpr(at + 2)), ir.GetUserData(Sgpr(at + 3)));
    }
    // `word` is a dword index, not a byte offset. In the hull tests word 0 is the size of an input
    // control point, word 1 the size of an output control point, word 3 the start of the output
    // control points and word 5 the start of the patch constants.
    U32 Const(u32 word, u32 at = 4) {
        return ir.ReadConstBuffer(Sharp(at), ir.Imm32(word));
    }
    // Bits 8 to 12 of the packed invocation word, the number of the output control point this
    // invocation writes. HullProgramThroughTheTranslation extracts the same field with v_bfe_u32.
    U32 ControlPoint() {
        return ir.BitFieldExtract(ir.GetAttributeU32(Attribute::PackedHullInvocationInfo),
                                  ir.Imm32(8u), ir.Imm32(5u));
    }
    // The post order has to be built first, and blocks or branches added after this call are not
    // in it. Tests call this step alone to look at the marks, or to expect a stop, before a
    // transform rewrites the accesses.
    void Preprocess() {
        MakePostOrder();
        Opt::TessellationPreprocess(program, runtime_info);
    }
    // Propagation comes after the transform, so that address arithmetic on immediates is folded to
    // plain attribute and component numbers before the text is compared.
    std::string HullText() {
        Preprocess();
        Opt::HullShaderTransform(program, runtime_info);
        Opt::ConstantPropagationPass(program.post_order_blocks);
        Clean();
        return Text();
    }
    std::string DomainText() {
        Preprocess();
        Opt::DomainShaderTransform(program, runtime_info);
        Opt::ConstantPropagationPass(program.post_order_blocks);
        Clean();
        return Text();
    }
    // Emits a store of one to four factors at byte `offset` from the factor buffer's base. Four
    // bytes make one factor, so offset 16 begins at factor 4. The V# comes from s8-s11, apart from
    // the constants' V# in s4-s7.
    void FactorStore(int dwords, u32 offset, const Value& data) {
        BufferInstInfo flags{};
        flags.offset = offset;
        ir.StoreBufferU32(
            dwords, Sharp(8),
            ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u),
                                  ir.GetAttributeU32(Attribute::TessFactorsBufferBase)),
            data, flags);
    }
};

TEST_F(TessTest, HullProgramBecomesTheTessellationInterface) {
    // An output control point dword at attribute 1, component 1 of this
    // invocation's control point; a 64-bit patch constant at byte 8; an
    // input control point read at byte 4 of control point 2.
    const U32 out = ir.IAdd(ir.IAdd(ir.IMul(ControlPoint(), Const(1)), Const(3)), ir.Imm32(20u));
    // Byte 20 lies in attribute 20 / 16 = 1, and the remaining 4 bytes make component 1. The
    // product of control point and word 1 disappears from the result, because the output write
    // names no control point: it goes to the invocation's own.
    ir.WriteShared(32, ir.GetVectorReg(Vgpr(0)), out);
    const U32 low = ir.GetVectorReg(Vgpr(2));
    const U32 high = ir.GetVectorReg(Vgpr(3));
    // Patch constants are numbered by dword: byte 8 is Component2, and the upper half at byte 12
    // is Component3. The packed pair is taken apart again, so each half is cast and stored by
    // itself.
    ir.WriteShared(64, ir.PackUint2x32(ir.CompositeConstruct(low, high)),
                   ir.IAdd(Const(5), ir.Imm32(8u)));
    // Reference gives the loaded value a use, so that cleaning cannot drop the load. The address
    // is 2 * 32 + 4 = 68, which with 32 bytes to a control point is control point 2, attribute 0,
    // component 1.
    ir.Reference(
        U32{ir.LoadShared(32, false, ir.IAdd(ir.IMul(ir.Imm32(2u), Const(0)), ir.Imm32(4u)))});
    EXPECT_EQ(HullText(), R"(Block $0
         Prologue
%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
         SetTcsGenericAttribute %2, #1, #1
%3     = GetVectorRegister VGPR2 (uses: 1)
%4     = GetVectorRegister VGPR3 (uses: 1)
%5     = BitCastF32U32 %3 (uses: 1)
         SetPatch Component2, %5
%6     = BitCastF32U32 %4 (uses: 1)
         SetPatch Component3, %6
%7     = GetTessGenericAttribute #2, #0, #1 (uses: 1)
%8     = BitCastU32F32 %7 (uses: 1)
         Reference %8

)");
    // Here the V# lies in the user data itself: the offset is its first slot and the base is 104.
    // ConstantsFromAFlattenedTable shows the other form, where the base is the register holding a
    // table's pointer and the offset counts dwords in that table.
    EXPECT_EQ(info.tess_consts_dword_offset, 4);
    EXPECT_EQ(info.tess_consts_ptr_base, 104);
    // Word 0, the size of an input control point, is kept under the name tess_patch_stride.
    EXPECT_EQ(runtime_info.hs_info.tess_patch_stride, 32u);
    EXPECT_EQ(runtime_info.hs_info.tess_cp_stride, 64u);
    EXPECT_EQ(runtime_info.hs_info.tess_output_base, 0u);
}

// Global data share accesses in a hull program are not the tessellation
// interface: one addressed through the constants keeps its GDS mark apart
// from the region mark, and both stay shared accesses that resource
// tracking turns into accesses of the GDS buffer.
TEST_F(TessTest, GlobalDataShareAccessesStayOutOfTheInterface) {
    ir.WriteShared(32, ir.GetVectorReg(Vgpr(0)),
                   ir.IAdd(ir.IMul(ControlPoint(), Const(1)), Const(3)));
    ir.WriteShared(32, ir.GetVectorReg(Vgpr(1)), ir.IAdd(Const(3), ir.Imm32(4u)), true);
    ir.Reference(U32{ir.LoadShared(32, false, ir.Imm32(8u), true)});
    Inst* gds_write = nullptr;
    Inst* gds_read = nullptr;
    // Before preprocessing the local write has flags 0 and the GDS write has its bit set, so the
    // flags tell the two writes apart. The pointers are taken now because the region marks added
    // later make the flags of both nonzero.
    for (Inst& inst : *block) {
        if (inst.GetOpcode() == Opcode::WriteSharedU32 && inst.Flags() != 0) {
            gds_write = &inst;
        } else if (inst.GetOpcode() == Opcode::LoadSharedU32) {
            gds_read = &inst;
        }
    }
    ASSERT_NE(gds_write, nullptr);
    ASSERT_NE(gds_read, nullptr);
    const std::string text = HullText();
    EXPECT_EQ(gds_write->GetOpcode(), Opcode::WriteSharedU32) << text;
    // This address goes through word 3, so the write carries a region mark too and only its GDS
    // bit is compared. The read has an immediate address that no walk reaches, so its flags must
    // equal the GDS bit alone.
    EXPECT_EQ(gds_write->Flags() & Shader::IR::SharedGdsFlag, 1u);
    EXPECT_EQ(gds_read->GetOpcode(), Opcode::LoadSharedU32) << text;
    EXPECT_EQ(gds_read->Flags(), Shader::IR::SharedGdsFlag);
    EXPECT_EQ(text.find("SetPatch"), std::string::npos) << text;
    EXPECT_EQ(text.find("ReadTcsGenericOuputAttribute"), std::string::npos) << text;
    EXPECT_NE(text.find("SetTcsGenericAttribute"), std::string::npos) << text;
    Shader::Profile profile{};
    Opt::ResourceTrackingPass(program, profile);
    // Both accesses share one binding, so a single buffer is listed and the store and the load
    // below both name index 0.
    ASSERT_EQ(info.buffers.size(), 1u);
    EXPECT_EQ(info.buffers[0].buffer_type, Shader::BufferType::GdsBuffer);
    Clean();
    const std::string tracked = Text();
    EXPECT_NE(tracked.find("StoreBufferU32 #0, "), std::string::npos) << tracked;
    EXPECT_NE(tracked.find("LoadBufferU32 #0, "), std::string::npos) << tracked;
}

// A local access the walks reach keeps the region mark above the GDS bit.
TEST_F(TessTest, RegionMarkLeavesTheGlobalDataShareBitClear) {
    ir.WriteShared(32, ir.GetVectorReg(Vgpr(0)), ir.IAdd(Const(5), ir.Imm32(4u)));
    ir.WriteShared(32, ir.GetVectorReg(Vgpr(1)), ir.IAdd(Const(3), ir.Imm32(4u)));
    std::vector<Inst*> writes;
    for (Inst& inst : *block) {
        if (inst.GetOpcode() == Opcode::WriteSharedU32) {
            writes.push_back(&inst);
        }
    }
    ASSERT_EQ(writes.size(), 2u);
    Preprocess();
    // Word 5 in the address leads to the mark 2 and word 3 to the mark 1. GetAttributeRegionKind
    // reads them back as a patch constant and an output control point.
    EXPECT_EQ(writes[0]->Flags(), 2u << Shader::IR::SharedRegionShift);
    EXPECT_EQ(writes[1]->Flags(), 1u << Shader::IR::SharedRegionShift);
    EXPECT_EQ(Opt::GetAttributeRegionKind(*writes[0], info, runtime_info),
              Opt::AttributeRegion::PatchConstant);
    EXPECT_EQ(Opt::GetAttributeRegionKind(*writes[1], info, runtime_info),
              Opt::AttributeRegion::OutputControlPoint);
}

TEST_F(TessTest, SixtyFourBitOutputReadTakesTwoComponents) {
    Constants({32, 64, 0, 0, 0, 0, 0, 0, 0});
    // Byte 24 is inside the first 64 bytes, so the control point is 0; 24 / 16 gives attribute 1,
    // and the remaining 8 bytes give component 2. The second dword, at byte 28, is component 3.
    const U32 address = ir.IAdd(Const(3), ir.Imm32(24u));
    ir.Reference(ir.LoadShared(64, false, address));
    const std::string text = HullText();
    EXPECT_NE(text.find("ReadTcsGenericOuputAttribute #0, #1, #2"), std::string::npos) << text;
    EXPECT_NE(text.find("ReadTcsGenericOuputAttribute #0, #1, #3"), std::string::npos) << text;
}

// A store of `dwords` factors at byte `offset` under one tess_type, with the names of the patches
// expected from it in the order they are written.
struct FactorCase {
    const char* name;
    u32 tess_type;
    int dwords;
    u32 offset;
    std::vector<std::string> patches;
};

class FactorStoreTest : public TessTest, public ::testing::WithParamInterface<FactorCase> {};

TEST_P(FactorStoreTest, FactorsBecomePatches) {
    const FactorCase& c = GetParam();
    runtime_info.hs_info.tess_type = c.tess_type;
    // Factor 0 is a float cast to bits, the others bits of user data; the
    // V# is found from the LDS write through a read of the constants.
    ir.WriteShared(32, ir.Imm32(0u), ir.IAdd(Const(3), ir.Imm32(0u)));
    const U32 bits = ir.GetUserData(Sgpr(0));
    const F32 x = ir.GetAttribute(Attribute::TessellationEvaluationPointU);
    std::array<Value, 4> data;
    for (int i = 0; i < c.dwords; ++i) {
        data[i] = i == 0 ? Value{ir.BitCast<U32>(x)} : Value{bits};
    }
    // A store of one dword takes the bare value; wider stores take a composite with one component
    // for each dword.
    const Value packed = c.dwords == 1   ? data[0]
                         : c.dwords == 2 ? ir.CompositeConstruct(data[0], data[1])
                         : c.dwords == 3
                             ? ir.CompositeConstruct(data[0], data[1], data[2])
                             : ir.CompositeConstruct(data[0], data[1], data[2], data[3]);
    FactorStore(c.dwords, c.offset, packed);
    // The transform is called directly, with neither propagation nor cleaning before the loop, so
    // the arguments of SetPatch can be compared by identity with the instructions behind x and
    // bits.
    Preprocess();
    Opt::HullShaderTransform(program, runtime_info);
    std::vector<std::string> patches;
    for (const Inst& inst : *block) {
        if (inst.GetOpcode() != Opcode::SetPatch) {
            continue;
        }
        patches.emplace_back(NameOf(inst.Arg(0).Patch()));
        // The float a factor was cast from is stored itself, other bits
        // through a new cast.
        const Value factor = inst.Arg(1);
        // The name was added just above, so size 1 means the first factor, the one made from a
        // float.
        if (patches.size() == 1) {
            EXPECT_EQ(factor.InstRecursive(), x.InstRecursive());
        } else {
            ASSERT_EQ(factor.InstRecursive()->GetOpcode(), Opcode::BitCastF32U32);
            EXPECT_EQ(factor.InstRecursive()->Arg(0).InstRecursive(), bits.InstRecursive());
        }
    }
    EXPECT_EQ(patches, c.patches) << Text();
    Clean();
    // The factors leave the program as patches, so no buffer store may remain beside them.
    EXPECT_EQ(Text().find("StoreBuffer"), std::string::npos) << Text();
}

// The first factor is offset / 4. Four dwords at byte 0 are triangle factors 0 to 3, the last of
// them the inside factor; two dwords at byte 16 are quad factors 4 and 5, both inside factors;
// byte 4 is isoline factor 1. The same index can therefore mean another patch under another
// tess_type.
const FactorCase kFactorCases[] = {
    {"TrianglesFourAtZero",
     1,
     4,
     0,
     {"TessellationLodLeft", "TessellationLodTop", "TessellationLodRight",
      "TessellationLodInteriorU"}},
    {"QuadsInsideFactors", 2, 2, 16, {"TessellationLodInteriorU", "TessellationLodInteriorV"}},
    {"IsolinesOne", 0, 1, 4, {"TessellationLodTop"}},
};
INSTANTIATE_TEST_SUITE_P(Cases, FactorStoreTest, ::testing::ValuesIn(kFactorCases),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(TessTest, IsolineFactorTwoStops) {
    runtime_info.hs_info.tess_type = 0;
    ir.WriteShared(32, ir.Imm32(1u), ir.IAdd(Const(3), ir.Imm32(0u)));
    // Byte 8 is factor 8 / 4 = 2, one past the two factors an isoline has.
    FactorStore(1, 8, ir.Imm32(1u));
    Preprocess();
    // EXPECT_EXIT runs its statement in a child process and matches the child's error output with
    // the pattern, so the program in this process stays unchanged. Preprocess has already returned
    // here, which pins the stop to the transform.
    EXPECT_EXIT(Opt::HullShaderTransform(program, runtime_info), ::testing::ExitedWithCode(23),
                "Tessellation factor 2 of an isoline");
}

// Constants that give output control points no bytes would divide by 0.
TEST_F(TessTest, OutputControlPointsOfNoBytesStop) {
    Constants({32, 0, 0, 0, 0, 0, 0, 0, 0});
    // The register term keeps the offset from being known, so the address cannot be split into
    // control point and attribute without using word 1, which is 0 here.
    ir.WriteShared(32, ir.GetVectorReg(Vgpr(0)), ir.IAdd(Const(3), ir.GetVectorReg(Vgpr(1))));
    Preprocess();
    EXPECT_EXIT(Opt::HullShaderTransform(program, runtime_info), ::testing::ExitedWithCode(23),
                "Control points of 0 bytes");
}

TEST_F(TessTest, StripStrideTerms) {
    const U32 stride = ir.Imm32(64u);
    // A term equal to the stride is one whole control point and is removed; with no term left the
    // result is the immediate 0.
    EXPECT_TRUE(Opt::StripStrideTerms(ir, stride, 64).IsImmediate());
    EXPECT_EQ(Opt::StripStrideTerms(ir, stride, 64).U32(), 0u);
    const U32 plain = ir.IAdd(ir.GetVectorReg(Vgpr(0)), ir.Imm32(4u));
    // An address without a stride term must come back as the same value, with no instruction added
    // to the block.
    const size_t before = block->Instructions().size();
    EXPECT_EQ(Opt::StripStrideTerms(ir, plain, 64), plain);
    EXPECT_EQ(block->Instructions().size(), before);
    const U32 mixed =
        ir.IAdd(ir.IMul(ir.BitFieldExtract(ir.GetVectorReg(Vgpr(1)), ir.Imm32(0u), ir.Imm32(24u)),
                        ir.Imm32(64u)),
                plain);
    // The product with 64 is dropped and the register plus 4 remains, so the result is again an
    // addition and not an immediate.
    const U32 stripped = Opt::StripStrideTerms(ir, mixed, 64);
    ASSERT_FALSE(stripped.IsImmediate());
    EXPECT_EQ(stripped.InstRecursive()->GetOpcode(), Opcode::IAdd32);
}

// The size of an input control point and the number of components copied for it. The size is
// rounded up to attributes of 16 bytes with four components each: 20 bytes become 32, two
// attributes, so 8 copies; 512 bytes are 32 attributes, so 128 copies.
struct PassthroughCase {
    u32 input_bytes;
    size_t copies;
};

class PassthroughTest : public TessTest, public ::testing::WithParamInterface<PassthroughCase> {};

TEST_P(PassthroughTest, InputControlPointIsCopied) {
    const u32 bytes = GetParam().input_bytes;
    Constants({bytes, bytes, 0, 0, 0, 0, 0, 0, 0});
    // With one output control point and equal sizes, the transform emits the copies itself. This
    // also explains why a size of 0 is accepted here while OutputControlPointsOfNoBytesStop stops
    // on it: the output access is taken as a patch constant and needs no division by the size.
    runtime_info.hs_info.output_control_points = 1;
    // Marked as an output access, which is a patch constant here.
    ir.WriteShared(32, ir.Imm32(7u), ir.IAdd(Const(3), ir.Imm32(4u)));
    ir.Reference(ControlPoint());
    Preprocess();
    Opt::HullShaderTransform(program, runtime_info);
    // The invocation is read after the prologue's SetExec even when nothing
    // is copied.
    const std::vector<std::string> names = OpNamesOf(*block);
    // Prologue and SetExec are entries 0 and 1, and the GetUserData reads emitted by the test came
    // right after them. An attribute read at entry 2 must therefore have been inserted in front by
    // the transform.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[2], "GetAttributeU32");
    // Each copied component takes one write here and one read below, so both counts equal
    // `copies`.
    EXPECT_EQ(static_cast<size_t>(std::count(names.begin(), names.end(), "SetTcsGenericAttribute")),
              GetParam().copies);
    EXPECT_EQ(
        static_cast<size_t>(std::count(names.begin(), names.end(), "GetTessGenericAttribute")),
        GetParam().copies);
    Clean();
    const std::string text = Text();
    // Byte 4 becomes patch Component1, and the number of the only control point folds to 0.
    EXPECT_NE(text.find("SetPatch Component1, "), std::string::npos) << text;
    EXPECT_NE(text.find("Reference #0"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, PassthroughTest,
                         ::testing::Values(PassthroughCase{20, 8}, PassthroughCase{0, 0},
                                           PassthroughCase{512, 128}),
                         [](const auto& info) {
                             return "Input" + std::to_string(info.param.input_bytes) + "Bytes";
                         });

// An input control point past the last parameter (or one whose size wraps
// the rounding) is stopped, not copied hundreds of millions of times.
class PassthroughStopTest : public TessTest, public ::testing::WithParamInterface<u32> {};

// 528 bytes are 33 attributes, one more than the 32 of the largest size PassthroughTest copies;
// 0xFFFFFFF0 bytes would be 268,435,455 attributes. The message gives the size in decimal, which
// is what to_string puts into the pattern.
TEST_P(PassthroughStopTest, InputPastTheParametersStops) {
    const u32 bytes = GetParam();
    Constants({bytes, bytes, 0, 0, 0, 0, 0, 0, 0});
    runtime_info.hs_info.output_control_points = 1;
    ir.WriteShared(32, ir.Imm32(7u), ir.IAdd(Const(3), ir.Imm32(4u)));
    Preprocess();
    EXPECT_EXIT(Opt::HullShaderTransform(program, runtime_info), ::testing::ExitedWithCode(23),
                "Input control point of " + std::to_string(bytes) + " bytes");
}

INSTANTIATE_TEST_SUITE_P(Cases, PassthroughStopTest, ::testing::Values(528u, 0xFFFFFFF0u),
                         [](const auto& info) {
                             return "Input" + std::to_string(info.param) + "Bytes";
                         });

// The last generic patch component is at byte 476; the second half of a
// 64-bit write there is past it.
TEST_F(TessTest, PatchConstantPastTheLastComponentStops) {
    const U32 low = ir.GetVectorReg(Vgpr(2));
    const U32 high = ir.GetVectorReg(Vgpr(3));
    // This write is just inside the limit: byte 476 is component 476 / 4 = 119. The message names
    // byte 480, so the stop belongs to the upper half of the 64-bit write that follows.
    ir.WriteShared(32, low, ir.IAdd(Const(5), ir.Imm32(476u)));
    ir.WriteShared(64, ir.PackUint2x32(ir.CompositeConstruct(low, high)),
                   ir.IAdd(Const(5), ir.Imm32(476u)));
    Preprocess();
    EXPECT_EXIT(Opt::HullShaderTransform(program, runtime_info), ::testing::ExitedWithCode(23),
                "Patch constant at byte 480");
}

// `s_add_u32 s0, s0, s0` forty times over: 2^40 paths to one value.
TEST_F(TessTest, DoublingChainsStopInsteadOfWalkingEveryPath) {
    U32 uses = Const(3);
    U32 summands = ir.GetVectorReg(Vgpr(0));
    U32 factors = ir.GetVectorReg(Vgpr(1));
    for (int i = 0; i < 40; ++i) {
        uses = ir.IAdd(uses, uses);
        factors = ir.IMul(factors, factors);
        // Seven doublings make 2^7 = 128 terms, twice the limit of 64, while the expanded sum has
        // only 127 additions and 128 leaves. These 255 nodes stay below the limit of 256 steps, so
        // the limit on terms is the one that ends this walk.
        if (i < 7) {
            summands = ir.IAdd(summands, summands);
        }
    }
    ir.WriteShared(32, ir.Imm32(1u), uses);
    // The three expectations can share one block, because each stop happens in a child process of
    // its own.
    EXPECT_EXIT(Preprocess(), ::testing::ExitedWithCode(23),
                "Uses of a tessellation constant take more than 8192 steps to walk");
    EXPECT_EXIT(Opt::StripStrideTerms(ir, summands, 64), ::testing::ExitedWithCode(23),
                "Control-point address of more than 64 terms");
    // A product is one term however deep its factors go, so counting terms does not end this walk
    // and the limit on steps has to.
    EXPECT_EXIT(Opt::StripStrideTerms(ir, factors, 64), ::testing::ExitedWithCode(23),
                "Control-point address terms take more than 256 steps to walk");
}

TEST_F(TessTest, PackedInvocationFields) {
    const U32 packed = ir.GetAttributeU32(Attribute::PackedHullInvocationInfo);
    ir.Reference(ir.BitFieldExtract(packed, ir.Imm32(0u), ir.Imm32(8u)));
    ir.Reference(ir.BitFieldExtract(packed, ir.Imm32(8u), ir.Imm32(5u)));
    // This write has no part in the fields themselves. It leads the preprocessing to the
    // constants' V#, without which it stops.
    ir.WriteShared(32, ir.Imm32(1u), ir.IAdd(Const(3), ir.Imm32(0u)));
    // One field folds to 0 and the other becomes a read of InvocationId, so both forms of
    // Reference have to appear in the text.
    const std::string text = HullText();
    EXPECT_NE(text.find("Reference #0"), std::string::npos) << text;
    EXPECT_NE(text.find("Reference %"), std::string::npos) << text;
    EXPECT_NE(text.find("GetAttributeU32 InvocationId"), std::string::npos) << text;
}

TEST_F(TessTest, ConstantsFromAFlattenedTable) {
    // The V# lies at dword 6 of the table user data s2-s3 points at.
    std::array<u32, 16> table{};
    const auto address = reinterpret_cast<uintptr_t>(page.base);
    table[6] = static_cast<u32>(address);
    table[7] = static_cast<u32>(address >> 32);
    const auto table_address = reinterpret_cast<uintptr_t>(table.data());
    user_data[2] = static_cast<u32>(table_address);
    user_data[3] = static_cast<u32>(table_address >> 32);
    const U32 word0 = ir.ReadConst(
        ir.CompositeConstruct(ir.GetUserData(Sgpr(2)), ir.GetUserData(Sgpr(3))), ir.Imm32(6u));
    // Word 1 of this V# is the immediate 0, although the page lies at or above 2^32 and its
    // address needs an upper half. The stride of 64 can be found only if the address is read from
    // the table itself, where dword 7 holds that half.
    const Value sharp = ir.CompositeConstruct(word0, ir.Imm32(0u), ir.Imm32(9u), ir.Imm32(0u));
    ir.WriteShared(32, ir.Imm32(1u),
                   ir.IAdd(ir.ReadConstBuffer(sharp, ir.Imm32(3u)), ir.Imm32(0u)));
    Preprocess();
    EXPECT_EQ(info.tess_consts_dword_offset, 6);
    // s2 holds the table's pointer, so the base is 2. The V# that SetUp left in s4-s7 is not used
    // by this program and must not be reported.
    EXPECT_EQ(info.tess_consts_ptr_base, 2);
    EXPECT_EQ(runtime_info.hs_info.tess_cp_stride, 64u);
}

TEST_F(TessTest, WithoutAnAccessThroughTheConstantsStops) {
    // The address is a plain immediate, so no shared access leads to a V# for the constants.
    ir.WriteShared(32, ir.Imm32(1u), ir.Imm32(0u));
    EXPECT_EXIT(Preprocess(), ::testing::ExitedWithCode(23), "Assertion Failed!");
}

TEST_F(TessTest, TwoLocationsAreAmbiguous) {
    // Both V#s point at the same page with the same words. What makes them ambiguous is where they
    // lie, slot 4 against slot 8, not what they describe.
    Constants({32, 64, 0, 0, 0, 0, 0, 0, 0}, 4);
    Constants({32, 64, 0, 0, 0, 0, 0, 0, 0}, 8);
    ir.WriteShared(32, ir.Imm32(1u), ir.IAdd(Const(3, 4), ir.Imm32(0u)));
    Block* second = NewBlock();
    // The branch makes the second block reachable, so that the post order takes it in. Const
    // writes through ir into the first block, so the read in this one is built by hand through
    // ir2.
    block->AddBranch(second);
    IREmitter ir2{*second};
    ir2.WriteShared(
        32, ir2.Imm32(1u),
        ir2.IAdd(ir2.ReadConstBuffer(
                     ir2.CompositeConstruct(ir2.GetUserData(Sgpr(8)), ir2.GetUserData(Sgpr(9)),
                                            ir2.GetUserData(Sgpr(10)), ir2.GetUserData(Sgpr(11))),
                     ir2.Imm32(3u)),
                 ir2.Imm32(0u)));
    EXPECT_EXIT(Preprocess(), ::testing::ExitedWithCode(23), "TessConstants V# is ambiguous");
}

TEST_F(TessTest, DynamicIndexStops) {
    // A constant can be folded only when its word is known during translation, and an index from a
    // register names no word.
    ir.WriteShared(32, ir.Imm32(1u),
                   ir.IAdd(ir.ReadConstBuffer(Sharp(), ir.GetVectorReg(Vgpr(0))), ir.Imm32(0u)));
    EXPECT_EXIT(Preprocess(), ::testing::ExitedWithCode(23),
                "Tessellation constant read with dynamic index");
}

TEST_F(TessTest, OtherWordsAndOtherSharpsStay) {
    ir.WriteShared(32, ir.Imm32(1u), ir.IAdd(Const(3), ir.Imm32(0u)));
    for (u32 word : {4u, 6u, 7u, 8u}) {
        ir.Reference(Const(word));
    }
    ir.Reference(Const(1, 8));
    Preprocess();
    size_t reads = 0;
    for (const Inst& inst : *block) {
        reads += inst.GetOpcode() == Opcode::ReadConstBuffer ? 1 : 0;
    }
    // Six reads were emitted. Word 3 is folded; words 4, 6, 7 and 8 stay, and so does word 1
    // through s8, because a word number has its meaning only with the V# located as the
    // constants'.
    EXPECT_EQ(reads, 5u);
}

TEST_F(TessTest, InputSizeInADomainProgramStops) {
    Domain();
    // This load through word 3 locates the constants, so that the stop comes from the read of word
    // 0, the input control point size.
    ir.Reference(U32{ir.LoadShared(32, false, ir.IAdd(Const(3), ir.Imm32(0u)))});
    ir.Reference(Const(0));
    EXPECT_EXIT(Preprocess(), ::testing::ExitedWithCode(23), "Assertion Failed!");
}

TEST_F(TessTest, PhiReachedThroughTwoOperandsIsAmbiguous) {
    Block* merge = NewBlock();
    block->AddBranch(merge);
    const U32 a = Const(2);
    const U32 b = Const(3);
    Inst* phi = &*merge->PrependNewInst(merge->end(), Opcode::Phi, {}, u32(Type::U32));
    phi->AddPhiOperand(block, a);
    // The two words enter the phi through separate operands, so the address is based on one or the
    // other and the access has no single region. The next test adds the words first, and one
    // operand carries both.
    phi->AddPhiOperand(block, b);
    IREmitter m{*merge};
    m.WriteShared(32, m.Imm32(1u), U32{Value{phi}});
    EXPECT_EXIT(Preprocess(), ::testing::ExitedWithCode(23),
                "LDS instruction 0x[0-9a-f]+ accesses ambiguous attribute type");
}

TEST_F(TessTest, PhiReachedTwiceThroughOneOperandIsNot) {
    Block* merge = NewBlock();
    block->AddBranch(merge);
    const U32 sum = ir.IAdd(Const(2), Const(3));
    Inst* phi = &*merge->PrependNewInst(merge->end(), Opcode::Phi, {}, u32(Type::U32));
    phi->AddPhiOperand(block, sum);
    IREmitter m{*merge};
    m.WriteShared(32, m.Imm32(1u), U32{Value{phi}});
    Preprocess();
    // Each walk marked the access once (the mark sits above the GDS bit).
    const Inst& write = *std::prev(merge->end());
    EXPECT_EQ(write.GetOpcode(), Opcode::WriteSharedU32);
    EXPECT_EQ(write.Flags(), 2u << Shader::IR::SharedRegionShift);
}

TEST_F(TessTest, DomainProgramReadsControlPointsAndPatches) {
    Domain();
    Constants({0, 48, 0, 0, 0, 0, 0, 0, 0});
    // The control point number comes from a register here, so it has to be recovered from the
    // address by dividing by the 48 bytes of a control point; that is the UDiv32 the text must
    // hold.
    const U32 cp = ir.IAdd(ir.IMul(ir.GetVectorReg(Vgpr(3)), Const(1)), Const(2));
    ir.Reference(U32{ir.LoadShared(32, false, ir.IAdd(cp, ir.Imm32(36u)))});
    const Value patch = ir.LoadShared(64, false, ir.IAdd(Const(5), ir.Imm32(8u)));
    ir.Reference(patch);
    // This address does not come from the constants, so the write belongs to no region and must
    // pass through the transform unchanged.
    ir.WriteShared(32, ir.Imm32(1u), ir.Imm32(0u));
    const std::string text = DomainText();
    // For a domain program the control point size goes to te_info, not to hs_info.
    EXPECT_EQ(runtime_info.te_info.tess_cp_stride, 48u);
    EXPECT_NE(text.find("UDiv32"), std::string::npos) << text;
    EXPECT_NE(text.find("GetTessGenericAttribute %"), std::string::npos) << text;
    EXPECT_NE(text.find("GetPatch Component2"), std::string::npos) << text;
    EXPECT_NE(text.find("GetPatch Component3"), std::string::npos) << text;
    EXPECT_NE(text.find("WriteSharedU32 #0, #1"), std::string::npos) << text;
}

// A hull program assembled by LLVM through the whole translation: the
// stride and output base come from the constants' V# in s[4:7], the control
// point from the packed invocation word; the LDS write becomes a write of
// attribute 1, component 0 of the invocation's output control point.
TEST_F(TessTest, HullProgramThroughTheTranslation) {
    GCN_ASSEMBLE_OR_SKIP(assembled, R"(
s_mov_b32 vcc_hi, 0x1234
s_buffer_load_dword s8, s[4:7], 0x1
s_buffer_load_dword s9, s[4:7], 0x3
s_waitcnt lgkmcnt(0)
v_bfe_u32 v2, v1, 8, 5
v_mul_lo_u32 v2, v2, s8
v_add_i32 v2, vcc, s9, v2
ds_write_b32 v2, v0 offset:16
s_endpgm
)");
    // Eight user data registers, s0-s7, take in the V# at s4-s7.
    runtime_info.user_data_count = 8;
    runtime_info.allocated_vgpr_count = 8;
    Shader::Profile profile{};
    Shader::Pools pools;
    const std::vector<u32> words = assembled.Words();
    // The blocks are made from the assembled words in their own pools, so the fixture's block and
    // ir play no part; its info, runtime_info and page do.
    const auto translated = Shader::TranslateProgram(words, pools, info, runtime_info, profile);
    const std::string text = Print(translated.blocks);
    EXPECT_EQ(runtime_info.hs_info.tess_cp_stride, 64u);
    EXPECT_EQ(info.tess_consts_dword_offset, 4);
    EXPECT_NE(text.find("SetTcsGenericAttribute %"), std::string::npos) << text;
    // The LDS offset 16 gives attribute 16 / 16 = 1 and component 0. The loads of dwords 1 and 3
    // are folded to 64 and 0, which is why no constant read may be left below.
    EXPECT_NE(text.find(", #1, #0"), std::string::npos) << text;
    EXPECT_EQ(text.find("WriteShared"), std::string::npos) << text;
    EXPECT_EQ(text.find("ReadConstBuffer"), std::string::npos) << text;
}

} // namespace
