// Ring access elimination: shared-memory writes of a local program, ES-GS
// ring stores of an export program, ring loads and GS-VS ring stores of a
// geometry program (with the copy program assembled by LLVM), against the
// attributes they become; and an export and a geometry program through the
// whole translation.
#include <map>

#include "frontend/gcn_asm.h"
#include "pass_fixture.h"
#include "shader_recompiler/recompiler.h"

namespace {

using namespace pass_testing;
namespace Opt = Shader::Optimization;

// The fixture tests emit a few IR instructions into one block by hand, set the stage and ring
// sizes in runtime_info, run the pass, then compare the printed block or the message it stops
// with. Sizes, output mappings and the copy program must be in place before the pass runs. A
// layout the pass rejects ends the process, so those tests call it inside EXPECT_EXIT, where only
// a child process dies. Derived fixtures add a table of export offsets and a copy program for
// geometry rings; the last two tests start from machine code instead.
class RingAccessTest : public PassFixture {
protected:
    // Must stay declared before ir: members are initialised in declaration order, and the emitter
    // is bound to *block.
    Block* block = NewBlock();
    IREmitter ir{*block};
    Shader::RuntimeInfo runtime_info{};

    explicit RingAccessTest(Shader::Stage stage = Shader::Stage::Export) {
        SetStage(stage);
    }
    // The stage is held in both info and runtime_info; setting them together keeps them equal when
    // a test leaves the constructor's default of Export.
    void SetStage(Shader::Stage stage) {
        info.stage = stage;
        runtime_info.stage = stage;
    }
    // Four user-data registers form the buffer descriptor. Once an access becomes an attribute
    // nothing uses them, and cleaning drops them from the printed text.
    Value RingSharp() {
        return ir.CompositeConstruct(ir.GetUserData(Sgpr(8)), ir.GetUserData(Sgpr(9)),
                                     ir.GetUserData(Sgpr(10)), ir.GetUserData(Sgpr(11)));
    }
    // slc and glc together select the ring path. OrdinaryBufferStoresAreLeftAlone sets glc alone
    // and expects its store to survive, so both must stay set here.
    BufferInstInfo Ring(u32 offset, bool idxen = false) {
        BufferInstInfo flags{};
        flags.slc = 1;
        flags.glc = 1;
        flags.offset = offset;
        flags.idxen = idxen;
        return flags;
    }
    // The three address components are zero, which leaves the immediate offset as the whole ring
    // address: the argument is exactly the byte the pass decodes.
    void StoreRing(u32 offset, const Value& value) {
        ir.StoreBufferU32(1, RingSharp(),
                          ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u)), value,
                          Ring(offset));
    }
    // Cleaning comes after the pass because it removes what the pass left without uses. The value
    // numbers in the expected texts count the instructions that remain, so a change in what is
    // cleaned away renumbers them.
    std::string RunAndPrint() {
        Opt::RingAccessElimination(program, runtime_info);
        MakePostOrder();
        Clean();
        return Text();
    }
};

TEST_F(RingAccessTest, LocalSixtyFourBitWriteIsTwoComponentsOfAParameter) {
    SetStage(Shader::Stage::Local);
    const U32 low = ir.GetVectorReg(Vgpr(0));
    const U32 high = ir.GetVectorReg(Vgpr(1));
    // Byte 40 is parameter 40 / 16 = 2, component (40 % 16) / 4 = 2. The value covers two dwords,
    // so its high half goes to component 3.
    ir.WriteShared(64, ir.PackUint2x32(ir.CompositeConstruct(low, high)), ir.Imm32(40u));
    EXPECT_EQ(RunAndPrint(), R"(Block $0
%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = GetVectorRegister VGPR1 (uses: 1)
%3     = CompositeConstructU32x2 %1, %2 (uses: 1)
%4     = PackUint2x32 %3 (uses: 1)
%5     = UnpackUint2x32 %4 (uses: 2)
%6     = CompositeExtractU32x2 %5, #0 (uses: 1)
%7     = BitCastF32U32 %6 (uses: 1)
         SetAttribute Param2, %7, #2
%8     = CompositeExtractU32x2 %5, #1 (uses: 1)
%9     = BitCastF32U32 %8 (uses: 1)
         SetAttribute Param2, %9, #3

)");
}

TEST_F(RingAccessTest, LocalWriteAtAComputedAddressStops) {
    SetStage(Shader::Stage::Local);
    // The address comes from a register, so no parameter number can be worked out during
    // translation.
    ir.WriteShared(32, ir.GetVectorReg(Vgpr(1)), ir.GetVectorReg(Vgpr(0)));
    EXPECT_EXIT(Opt::RingAccessElimination(program, runtime_info), ::testing::ExitedWithCode(23),
                "Shared memory write of a local program at a computed address");
}

struct ExportCase {
    u32 offset;
    const char* expected;
};

class ExportRingTest : public RingAccessTest, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(ExportRingTest, StoreOffsetNamesTheAttribute) {
    // The size counts dwords: 12 of them are 48 bytes, room for Position0 and two parameters, so
    // the largest offset in the table, 36, is inside the vertex.
    runtime_info.es_info.esgs_item_size = 12;
    StoreRing(GetParam().offset, ir.GetVectorReg(Vgpr(0)));
    const std::string text = RunAndPrint();
    EXPECT_NE(text.find(GetParam().expected), std::string::npos) << text;
    EXPECT_EQ(text.find("StoreBuffer"), std::string::npos) << text;
}

// Position0 takes the first 16 bytes and each parameter 16 more. Byte 12 is component 12 / 4 = 3
// of the position; byte 36 is 20 bytes past it, so parameter 20 / 16 = 1 with 4 bytes left over,
// component 1.
const ExportCase kExportCases[] = {
    {12, "SetAttribute Position0, %2, #3"},
    {16, "SetAttribute Param0, %2, #0"},
    {36, "SetAttribute Param1, %2, #1"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ExportRingTest, ::testing::ValuesIn(kExportCases),
                         [](const auto& info) {
                             // GoogleTest needs these names to be unique and made of letters,
                             // digits or underscores, so an offset may appear only once in the
                             // table.
                             return "Offset" + std::to_string(info.param.offset);
                         });

TEST_F(RingAccessTest, ExportStoreBeyondTheVertexStops) {
    // Four dwords are 16 bytes: offsets 0 to 15 belong to the vertex and 16 is the first one
    // outside.
    runtime_info.es_info.esgs_item_size = 4;
    StoreRing(16, ir.GetVectorReg(Vgpr(0)));
    EXPECT_EXIT(Opt::RingAccessElimination(program, runtime_info), ::testing::ExitedWithCode(23),
                "Export ring store at byte 16 of a 16-byte vertex");
}

TEST_F(RingAccessTest, OrdinaryBufferStoresAreLeftAlone) {
    runtime_info.es_info.esgs_item_size = 4;
    BufferInstInfo flags{};
    flags.glc = 1;
    ir.StoreBufferU32(1, RingSharp(),
                      ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u)),
                      ir.GetVectorReg(Vgpr(0)), flags);
    EXPECT_NE(RunAndPrint().find("StoreBufferU32"), std::string::npos);
}

// Ring offsets past the last parameter stop instead of aliasing the
// built-ins and the per-attribute tables behind them.
TEST_F(RingAccessTest, LocalWritePastTheLastParameterStops) {
    SetStage(Shader::Stage::Local);
    // 0x410 is 1040, and 1040 / 16 = 65.
    ir.WriteShared(32, ir.GetVectorReg(Vgpr(0)), ir.Imm32(0x410u));
    EXPECT_EXIT(Opt::RingAccessElimination(program, runtime_info), ::testing::ExitedWithCode(23),
                "Ring access at parameter 65");
}

TEST_F(RingAccessTest, ExportStorePastTheLastParameterStops) {
    // The vertex is made huge so that the size check passes and the parameter check is the one
    // that stops. 0xFF0 is 4080; 4080 / 16 = 255, less one slot for Position0 gives 254.
    runtime_info.es_info.esgs_item_size = 0x10000;
    StoreRing(0xFF0, ir.GetVectorReg(Vgpr(0)));
    EXPECT_EXIT(Opt::RingAccessElimination(program, runtime_info), ::testing::ExitedWithCode(23),
                "Ring access at parameter 254");
}

// The copy program: s2 = 256 holds Position1.x, 256 + `second` holds
// Param0.x; the ring stride is second / 64 vertices.
std::vector<u32> CopyProgram(u32 second) {
    // Assembled once per layout: the assembler is a process of its own.
    static std::map<u32, std::vector<u32>> assembled_layouts;
    if (const auto it = assembled_layouts.find(second); it != assembled_layouts.end()) {
        return it->second;
    }
    // The loads differ in their soffset, and that number becomes the key of the attribute the
    // loaded value is exported to: with second = 256 the keys are 256 and 512. s_movk_i32
    // sign-extends 16 bits, so 256 + second has to stay below 32768.
    const auto assembled =
        gcn_test::Assemble("s_mov_b32 vcc_hi, 0x1234\n"
                           "s_movk_i32 s2, 0x100\n"
                           "s_movk_i32 s3, " +
                           std::to_string(256 + second) +
                           "\n"
                           "buffer_load_dword v1, v0, s[8:11], s2 offen glc slc\n"
                           "buffer_load_dword v2, v0, s[8:11], s3 offen glc slc\n"
                           "exp pos1 v1, off, off, off\n"
                           "exp param0 v2, off, off, off\n"
                           "s_endpgm\n");
    EXPECT_TRUE(assembled.ok()) << assembled.error;
    // The caller gets its own copy of the words, so a fixture can replace them without touching
    // the cached layout.
    return assembled_layouts[second] = assembled.Words();
}

bool AssemblerAvailable() {
    static const bool available = gcn_test::Assemble("s_nop 0").available;
    return available;
}

class GeometryRingTest : public RingAccessTest {
protected:
    // Has to outlive the pass, since runtime_info keeps only the raw address and length of these
    // words.
    std::vector<u32> copy;

    GeometryRingTest() : RingAccessTest(Shader::Stage::Geometry) {}
    void SetUp() override {
        // GTEST_SKIP returns only from the function it stands in, but in SetUp it also keeps the
        // test body from running.
        if (!AssemblerAvailable()) {
            GTEST_SKIP() << "llvm-mc-14 is not installed";
        }
        // 256 / 64 = 4 vertices, the same as max_output_vertices below, so the two sources agree
        // unless a test changes one of them.
        UseCopy(256);
        runtime_info.gs_info.max_output_vertices = 4;
        runtime_info.gs_info.gs_vert_item_size = 8;
    }
    // Assigning to copy can move its storage, so the address and size are renewed together. The
    // size counts 32-bit words, not bytes.
    void UseCopy(u32 second) {
        copy = CopyProgram(second);
        runtime_info.gs_info.copy_shader_address = reinterpret_cast<u64>(copy.data());
        runtime_info.gs_info.copy_shader_size = copy.size();
    }
    // Vertices are 4 apart in vertex_offset and dwords 256 apart in soffset. Reference gives the
    // loaded value a use, so that cleaning keeps it in the printed text.
    void LoadRing(u32 vertex_offset, u32 soffset) {
        ir.Reference(ir.LoadBufferU32(
            1, RingSharp(),
            ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(vertex_offset), ir.Imm32(soffset)),
            Ring(0)));
    }
};

TEST_F(GeometryRingTest, InputReadsNameAttributeComponentAndVertex) {
    // 1536 / 256 is dword 6; four dwords belong to Position0, which leaves Param0 component 2, and
    // 8 / 4 is vertex 2. The next load is dword 256 / 256 = 1, Position0 component 1, of vertex 4
    // / 4 = 1.
    LoadRing(8, 1024 + 512);
    LoadRing(4, 256);
    EXPECT_EQ(RunAndPrint(), R"(Block $0
%1     = GetAttribute Param0, #2, #2 (uses: 1)
%2     = BitCastU32F32 %1 (uses: 1)
         Reference %2
%3     = GetAttribute Position0, #1, #1 (uses: 1)
%4     = BitCastU32F32 %3 (uses: 1)
         Reference %4

)");
    // The copy program's two exports are mapped even though this program stores nothing to the
    // output ring.
    EXPECT_EQ(info.gs_copy_data.attr_map.size(), 2u);
}

TEST_F(GeometryRingTest, OutputKeyIsTheRecordOffsetOfTheDword) {
    // V = 4, D = 8: offset 24 is dword 1 of vertex 2 -> key 256 (Position1.x,
    // the point size here); offset 32 -> key 512 (Param0.x).
    runtime_info.gs_info.outputs[0][0] = Shader::Output::PointSize;
    // One dword of all four vertices spans 4 * 4 = 16 bytes here and 4 * 64 = 256 in the keys: 24
    // / 16 = 1 gives key 256, 32 / 16 = 2 gives key 512.
    StoreRing(24, ir.GetVectorReg(Vgpr(0)));
    StoreRing(32, ir.GetVectorReg(Vgpr(1)));
    const std::string text = RunAndPrint();
    EXPECT_NE(text.find("SetAttribute PointSize, %2, #0"), std::string::npos) << text;
    EXPECT_NE(text.find("SetAttribute Param0, %4, #0"), std::string::npos) << text;
    EXPECT_EQ(text.find("StoreBuffer"), std::string::npos) << text;
}

TEST_F(GeometryRingTest, UnmappedPositionComponentIsSkippedWithAWarning) {
    // The key is found in the copy map, but outputs names nothing for Position1.x, so there is no
    // attribute to write and translation carries on.
    StoreRing(24, ir.GetVectorReg(Vgpr(0)));
    ::testing::internal::CaptureStderr();
    const std::string text = RunAndPrint();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("The x component of Position1 isn't mapped, skipping"), std::string::npos)
        << log;
    EXPECT_EQ(text.find("SetAttribute"), std::string::npos) << text;
}

TEST_F(GeometryRingTest, FewerCopyVerticesInScenarioThreeWinWithAWarning) {
    UseCopy(128); // two vertices; Param0.x at 384
    runtime_info.gs_info.gs_mode = 3;
    // V = 2, D = 8: offset 24 -> record offset 24 -> key 384.
    StoreRing(24, ir.GetVectorReg(Vgpr(0)));
    ::testing::internal::CaptureStderr();
    // With two vertices a dword spans 8 bytes, so 24 / 8 = 3 and 3 * 128 = 384. Four vertices
    // would have given key 256, Position1.x, so finding Param0 proves the smaller count was used.
    const std::string text = RunAndPrint();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("MAX_VERT_OUT 4 is larger than actual output vertices 2"), std::string::npos)
        << log;
    EXPECT_NE(text.find("SetAttribute Param0, %2, #0"), std::string::npos) << text;
}

TEST_F(GeometryRingTest, MoreDwordsInTheCopyProgramWin) {
    // No ring store is emitted: the two sizes are compared even when the program has none.
    runtime_info.gs_info.gs_vert_item_size = 1;
    ::testing::internal::CaptureStderr();
    (void)RunAndPrint();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("VERT_ITEMSIZE 1 is different than actual number of dwords per vertex 2"),
              std::string::npos)
        << log;
}

TEST_F(GeometryRingTest, EmptyRingStopsInsteadOfDividingByZero) {
    runtime_info.gs_info.max_output_vertices = 0;
    // With second at 0 both loads share one soffset and the stride is 0, so neither the copy
    // program nor max_output_vertices supplies a vertex count.
    UseCopy(0);
    StoreRing(24, ir.GetVectorReg(Vgpr(0)));
    EXPECT_EXIT(Opt::RingAccessElimination(program, runtime_info), ::testing::ExitedWithCode(23),
                "Geometry ring of 0 vertices of 8 dwords");
}

TEST_F(GeometryRingTest, InputReadPastTheLastParameterStops) {
    // 0x100000 / 256 is dword 4096, slot 4096 / 4 = 1024, less one for Position0 gives 1023.
    LoadRing(0, 0x100000);
    EXPECT_EXIT(Opt::RingAccessElimination(program, runtime_info), ::testing::ExitedWithCode(23),
                "Ring access at parameter 1023");
}

TEST_F(GeometryRingTest, RingOfFourGigabytesDoesNotWrapToZero) {
    // 4 * 2^30 vertices is 2^32: a zero modulus in 32 bits.
    runtime_info.gs_info.max_output_vertices = 0x40000000;
    // One dword now spans 2^32 bytes, so byte 24 is still in dword 0 and its key is 0, which the
    // copy program doesn't have. The expected message is a regular expression, hence the escaped
    // parentheses.
    StoreRing(24, ir.GetVectorReg(Vgpr(0)));
    EXPECT_EXIT(Opt::RingAccessElimination(program, runtime_info), ::testing::ExitedWithCode(23),
                "Geometry ring store at byte 24 has no attribute in the copy shader \\(key 0\\)");
}

TEST_F(GeometryRingTest, StoreWithoutACopyEntryStops) {
    // Byte 4 is dword 0 of vertex 1, so its key is 0, while the copy program has only 256 and 512.
    StoreRing(4, ir.GetVectorReg(Vgpr(0)));
    EXPECT_EXIT(Opt::RingAccessElimination(program, runtime_info), ::testing::ExitedWithCode(23),
                "has no attribute in the copy shader");
}

// Whole translations: the export program's ring stores and the geometry
// program's ring loads come out as attributes.
TEST(RingAccessPipeline, ExportProgramWritesAttributes) {
    GCN_ASSEMBLE_OR_SKIP(assembled, R"(
s_mov_b32 vcc_hi, 0x1234
v_mov_b32 v1, 1.0
buffer_store_dword v1, off, s[8:11], 0 offset:16 glc slc
buffer_store_dword v0, off, s[8:11], 0 offset:4 glc slc
s_endpgm
)");
    Shader::Info info{};
    info.stage = Shader::Stage::Export;
    info.l_stage = Shader::LogicalStage::Vertex;
    Shader::RuntimeInfo runtime_info{};
    runtime_info.stage = Shader::Stage::Export;
    runtime_info.allocated_vgpr_count = 8;
    // Eight dwords are 32 bytes, so the stores at 16 and 4 both lie inside the vertex.
    runtime_info.es_info.esgs_item_size = 8;
    Shader::Profile profile{};
    Shader::Pools pools;
    const std::vector<u32> words = assembled.Words();
    const auto program = Shader::TranslateProgram(words, pools, info, runtime_info, profile);
    const std::string text = Print(program.blocks);
    // v1 holds the constant 1.0, which is propagated into the attribute write and printed as an
    // immediate. The program never writes v0, so the Position0 value stays an instruction result,
    // printed with a percent sign.
    EXPECT_NE(text.find("SetAttribute Param0, #1, #0"), std::string::npos) << text;
    EXPECT_NE(text.find("SetAttribute Position0, %"), std::string::npos) << text;
    EXPECT_EQ(text.find("StoreBuffer"), std::string::npos) << text;
    // With the stores gone nothing uses the descriptor in s8 to s11. A buffer would be listed here
    // if resources were collected before ring elimination.
    EXPECT_TRUE(info.buffers.empty());
}

TEST(RingAccessPipeline, GeometryProgramReadsAttributes) {
    GCN_ASSEMBLE_OR_SKIP(assembled, R"(
s_mov_b32 vcc_hi, 0x1234
s_movk_i32 s2, 0x600
buffer_load_dword v4, v1, s[8:11], s2 offen glc slc
s_waitcnt vmcnt(0)
exp param0 v4, v4, v4, v4
s_endpgm
)");
    Shader::Info info{};
    info.stage = Shader::Stage::Geometry;
    info.l_stage = Shader::LogicalStage::Geometry;
    Shader::RuntimeInfo runtime_info{};
    runtime_info.stage = Shader::Stage::Geometry;
    runtime_info.allocated_vgpr_count = 8;
    runtime_info.gs_info.input_primitive = 4; // triangles: v0, v1, v3 hold vertices 0, 1, 2
    // Assembled only after the skip above has ruled out a missing assembler, and kept in a local
    // because TranslateProgram reads it through the raw address.
    const std::vector<u32> copy = CopyProgram(256);
    runtime_info.gs_info.copy_shader_address = reinterpret_cast<u64>(copy.data());
    runtime_info.gs_info.copy_shader_size = copy.size();
    runtime_info.gs_info.max_output_vertices = 4;
    runtime_info.gs_info.gs_vert_item_size = 8;
    Shader::Profile profile{};
    Shader::Pools pools;
    const std::vector<u32> words = assembled.Words();
    const auto program = Shader::TranslateProgram(words, pools, info, runtime_info, profile);
    const std::string text = Print(program.blocks);
    // s2 = 1536: Param0 component 2 of the vertex v1 / 4 names.
    EXPECT_NE(text.find("GetAttribute Param0, #2, #0"), std::string::npos) << text;
    EXPECT_EQ(text.find("LoadBuffer"), std::string::npos) << text;
}

} // namespace
