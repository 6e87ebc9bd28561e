// The interfaces of the graphics stages read back through spirv-dis: built-
// ins, Locations, interpolation decorations, execution modes; vertex and
// fragment programs from GCN, hull, domain and geometry programs from IR.
// Every module passes spirv-val.
#include <algorithm>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "gcn_compute.h"
#include "support/refusal.h"
#include "gcn_graphics.h"
#include "shader_recompiler/backend/spirv/native_emit.h"
#include "shader_recompiler/frontend/fetch_shader.h"

namespace {

using Shader::LogicalStage;
using Shader::Stage;
using Shader::IR::Attribute;
using spirv_testing::ArrayOf;
using spirv_testing::CountLines;
using spirv_testing::DecorationsOf;
using spirv_testing::FindLine;
using spirv_testing::GcnGraphics;
using spirv_testing::GraphicsOutcome;
using spirv_testing::IrGraphics;
using spirv_testing::PointeeOf;

// Like any macro with GTEST_SKIP or ASSERT, it returns from the test that uses it, which also ends
// a surrounding loop. The order matters: without an assembled program the other fields say
// nothing, and an emission error must fail the test before an empty disassembly can turn it into a
// skip.
#define CHECK_OUTCOME(outcome)                                                                     \
    if (!(outcome).assembled) {                                                                    \
        GTEST_SKIP() << "llvm-mc-14 is not installed";                                             \
    }                                                                                              \
    ASSERT_TRUE((outcome).error.empty()) << (outcome).error;                                       \
    if ((outcome).disassembly.empty()) {                                                           \
        GTEST_SKIP() << "spirv-dis is not installed";                                              \
    }

// Position from the vertex index (a triangle covering the target), also
// exported as parameter 0 and, scaled, as parameter 2.
constexpr const char* kVertexProgram = R"(
v_and_b32 v1, 1, v0
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v1, v1
v_cvt_f32_u32 v2, v2
v_mad_f32 v1, v1, 4.0, -1.0
v_mad_f32 v2, v2, 4.0, -1.0
v_mov_b32 v3, 0
v_mov_b32 v4, 1.0
v_mul_f32 v5, 0.5, v1
exp param0 v1, v2, v3, v4
exp param2 v5, v5, v3, v4
exp pos0 v1, v2, v3, v4 done
s_endpgm
)";

// The same with four clip distances in Position1.
constexpr const char* kVertexClipProgram = R"(
v_and_b32 v1, 1, v0
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v1, v1
v_cvt_f32_u32 v2, v2
v_mad_f32 v1, v1, 4.0, -1.0
v_mad_f32 v2, v2, 4.0, -1.0
v_mov_b32 v3, 0
v_mov_b32 v4, 1.0
v_sub_f32 v5, 1.0, v1
v_sub_f32 v6, 1.0, v2
exp param0 v1, v2, v3, v4
exp pos0 v1, v2, v3, v4
exp pos1 v1, v2, v5, v6 done
s_endpgm
)";

// The common starting point of the graphics tests. Stencil export is on here so that the depth and
// stencil test can switch it off; a test that needs another driver or extension changes its own
// copy.
Shader::Profile BaseProfile() {
    Shader::Profile profile;
    profile.supports_shader_stencil_export = true;
    return profile;
}

// The hardware stage and the logical stage are set separately because they can differ: a domain
// program also runs on the hardware vertex stage, and a vertex program can run on the export or
// local stage.
GcnGraphics VertexStage() {
    GcnGraphics vs;
    vs.stage = Stage::Vertex;
    vs.l_stage = LogicalStage::Vertex;
    return vs;
}

// A fragment program with `inputs` interpolated inputs and one float colour
// target.
GcnGraphics FragmentStage(u32 inputs) {
    GcnGraphics fs;
    fs.stage = Stage::Fragment;
    fs.l_stage = LogicalStage::Fragment;
    auto& info = fs.runtime_info.fs_info;
    info.input_enable = 0x2; // perspective centre barycentrics in v0-v1
    info.input_address = 0x2;
    info.input_count = inputs;
    // Slot i reads parameter i unless the caller changes param_index afterwards. The count must
    // fit the inputs array, which is not checked here.
    for (u32 i = 0; i < inputs; ++i) {
        info.inputs[i].param_index = static_cast<u8>(i);
    }
    // Only target 0 is described, with four 32-bit float channels in their natural order. Tests
    // that export to another target copy this entry to it first.
    auto& color = info.color_buffers[0];
    color.SetDataFormat(AmdGpu::DataFormat::Format32_32_32_32);
    color.SetNumberFormat(AmdGpu::NumberFormat::Float);
    color.SetExportFormat(9);
    color.swizzle = Vulkan::ColorTargetFormat::Identity();
    return fs;
}

TEST(SpirvGraphics, VertexProgramWritesPositionAndParametersAtTheirLocations) {
    Shader::Backend::Bindings bindings{};
    const GraphicsOutcome out = VertexStage().Emit(kVertexProgram, BaseProfile(), bindings);
    CHECK_OUTCOME(out);
    const std::string& dis = out.disassembly;
    EXPECT_NE(FindLine(dis, {"OpEntryPoint Vertex", "\"main\""}), "") << dis;
    EXPECT_EQ(DecorationsOf(dis, "output_position"), std::vector<std::string>{"BuiltIn Position"});
    EXPECT_EQ(DecorationsOf(dis, "vertex_index"), std::vector<std::string>{"BuiltIn VertexIndex"});
    EXPECT_EQ(DecorationsOf(dis, "out_attr0"), std::vector<std::string>{"Location 0"});
    // A Location is the parameter's own number and is not packed: parameter 2 stays at 2 although
    // parameter 1 is missing. The fragment program finds its inputs by the same numbers, so
    // closing the gap would break the match.
    EXPECT_EQ(DecorationsOf(dis, "out_attr2"), std::vector<std::string>{"Location 2"});
    EXPECT_EQ(spirv_testing::IdOfName(dis, "out_attr1"), "") << "parameter 1 is not written";
    EXPECT_EQ(CountLines(dis, "BuiltIn ClipDistance"), 0U);
    // OriginUpperLeft and OriginLowerLeft are execution modes of fragment entry points, so a
    // vertex module must hold neither.
    EXPECT_EQ(CountLines(dis, "Origin"), 0U);
    EXPECT_EQ(CountLines(dis, "OpCapability DrawParameters"), 1U);
}

// Clip distances: the built-in array, or on the NVIDIA driver the attribute
// at Location 0 with the parameters one Location up.
TEST(SpirvGraphics, ClipDistancesGoToTheBuiltInOrToTheAttributeOnNvidia) {
    // An empty list expects no decoration under that name, which is how a row states that the
    // built-in or the attribute is absent. In each row exactly one of the two carries the
    // distances.
    struct Case {
        bool nvidia;
        std::vector<std::string> clip_builtin;
        std::vector<std::string> attribute;
        std::string param0_location;
    };
    const std::vector<Case> cases{
        {false, {"BuiltIn ClipDistance"}, {}, "Location 0"},
        {true, {}, {"Location 0"}, "Location 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nvidia ? "nvidia" : "other drivers");
        GcnGraphics vs = VertexStage();
        // Group 0 describes the export pos1, component by component, because pos0 is the position
        // itself. Without this table the values of pos1 would not be known as clip distances.
        vs.runtime_info.vs_info.outputs[0] = {Shader::Output::ClipDist0, Shader::Output::ClipDist1,
                                              Shader::Output::ClipDist2, Shader::Output::ClipDist3};
        vs.runtime_info.vs_info.output_count = 1;
        Shader::Profile profile = BaseProfile();
        profile.driver_is_nvidia = c.nvidia;
        Shader::Backend::Bindings bindings{};
        const GraphicsOutcome out = vs.Emit(kVertexClipProgram, profile, bindings);
        CHECK_OUTCOME(out);
        EXPECT_EQ(DecorationsOf(out.disassembly, "clip_distances"), c.clip_builtin);
        EXPECT_EQ(DecorationsOf(out.disassembly, "cldist_attr0"), c.attribute);
        EXPECT_EQ(DecorationsOf(out.disassembly, "out_attr0"),
                  std::vector<std::string>{c.param0_location});
        // The capability belongs to the built-in; with the distances in an ordinary attribute it
        // must not be declared.
        EXPECT_EQ(CountLines(out.disassembly, "OpCapability ClipDistance"), c.nvidia ? 0U : 1U);
    }
}

// The clip-distance attribute has four components: distances 4-7 of an
// NVIDIA vertex program are dropped (storing them would index past the
// vector), the built-in array takes all eight elsewhere.
TEST(SpirvGraphics, ClipDistancesPastTheAttributeAreDropped) {
    for (const bool nvidia : {false, true}) {
        SCOPED_TRACE(nvidia ? "nvidia" : "other drivers");
        GcnGraphics vs = VertexStage();
        auto& outputs = vs.runtime_info.vs_info.outputs;
        // The first group maps pos1 to distances 0 to 3 and the second maps pos2 to 4 to 7, so the
        // program below writes all eight.
        outputs[0] = {Shader::Output::ClipDist0, Shader::Output::ClipDist1,
                      Shader::Output::ClipDist2, Shader::Output::ClipDist3};
        outputs[1] = {Shader::Output::ClipDist4, Shader::Output::ClipDist5,
                      Shader::Output::ClipDist6, Shader::Output::ClipDist7};
        vs.runtime_info.vs_info.output_count = 2;
        Shader::Profile profile = BaseProfile();
        profile.driver_is_nvidia = nvidia;
        Shader::Backend::Bindings bindings{};
        const GraphicsOutcome out = vs.Emit(R"(
v_mov_b32 v1, 1.0
exp pos0 v1, v1, v1, v1
exp pos1 v1, v1, v1, v1
exp pos2 v1, v1, v1, v1 done
s_endpgm
)",
                                            profile, bindings);
        CHECK_OUTCOME(out);
        const std::string target =
            spirv_testing::IdOfName(out.disassembly, nvidia ? "cldist_attr0" : "clip_distances");
        ASSERT_NE(target, "");
        // Each component stored goes through one access chain of the float output pointer type, so
        // the number of chains equals the number of distances kept: four of eight on NVIDIA. The
        // space after the id keeps %12 from also matching %123.
        EXPECT_EQ(
            CountLines(out.disassembly, "OpAccessChain " +
                                            spirv_testing::IdOfName(out.disassembly, "output_f32") +
                                            " " + target + " "),
            nvidia ? 4U : 8U);
    }
}

// The constants the stores into the variable named `name` index it with
// (the first index of each OpAccessChain on it), sorted.
std::vector<u32> ElementsStored(const std::string& dis, const std::string& name) {
    // Works in two steps, since a chain names its index by id and not by value. From
    // "OpAccessChain %7 %20 %31" it takes %31, then finds "%31 = OpConstant %6 3" and records 3.
    // An index that is not a plain numeric constant is left out. An element addressed twice
    // appears twice, which the geometry check relies on.
    const std::string id = spirv_testing::IdOfName(dis, name);
    std::vector<u32> elements;
    // A variable that is not in the module yields an empty list, so a caller can compare it
    // directly with "nothing stored".
    if (id.empty()) {
        return elements;
    }
    const std::regex chain{"OpAccessChain %[0-9]+ " + id + " (%[0-9]+)"};
    for (auto it = std::sregex_iterator(dis.begin(), dis.end(), chain);
         it != std::sregex_iterator(); ++it) {
        std::smatch constant;
        // The leading percent sign is part of the captured id, so %5 cannot match inside %15.
        const std::regex value{(*it)[1].str() + " = OpConstant %[0-9]+ ([0-9]+)\\n"};
        if (std::regex_search(dis, constant, value)) {
            elements.push_back(static_cast<u32>(std::stoul(constant[1].str())));
        }
    }
    std::ranges::sort(elements);
    return elements;
}

// The output groups that export the distances whose bits are set: group
// k / 4, component k % 4 (ClipDist k wins where both bits are set).
std::array<std::array<Shader::Output, 4>, 3> DistanceOutputs(u32 clips, u32 culls) {
    std::array<std::array<Shader::Output, 4>, 3> outputs{};
    for (u32 k = 0; k < 8; ++k) {
        // Adding k to the first enumerator relies on the eight clip values, and the eight cull
        // values, being consecutive in the enum. With clips 0x1 and culls 0x2, bit 0 gives
        // ClipDist0 at [0][0] and bit 1 gives CullDist1 at [0][1]. A base of 0 means that neither
        // bit is set and leaves the entry at its zero value.
        const u32 base = ((clips >> k) & 1)   ? static_cast<u32>(Shader::Output::ClipDist0)
                         : ((culls >> k) & 1) ? static_cast<u32>(Shader::Output::CullDist0)
                                              : 0;
        if (base != 0) {
            outputs[k / 4][k % 4] = static_cast<Shader::Output>(base + k);
        }
    }
    return outputs;
}

// A program of `stage` writing the position and the clip and cull
// distances whose bits are set in the masks, its output groups exporting
// them.
IrGraphics DistanceProgram(Stage stage, LogicalStage l_stage, u32 clips, u32 culls) {
    IrGraphics program{stage, l_stage};
    // The record of the program's own stage (the stages share the bytes).
    if (stage == Stage::Geometry) {
        // A triangle comes in and a triangle strip goes out, as the geometry interface test shows
        // for codes 4 and 2. One output vertex is enough for the single EmitVertex below, and an
        // item size of 4 words covers the position alone.
        auto& gs = program.runtime_info.gs_info;
        gs.outputs = DistanceOutputs(clips, culls);
        gs.input_primitive = 4;
        gs.output_primitives[0] = 2;
        gs.max_output_vertices = 1;
        gs.esgs_item_size = 4;
    } else {
        // The values are the byte stride of a control point, then type, topology and partitioning.
        // The domain test shows what the last three mean here: triangles, clockwise order and
        // equal spacing.
        program.runtime_info.te_info = {16, 1, 2, 0};
        program.runtime_info.vs_info.outputs = DistanceOutputs(clips, culls);
    }
    auto& ir = program.ir;
    for (u32 comp = 0; comp < 4; ++comp) {
        ir.SetAttribute(Attribute::Position0, ir.Imm32(0.5f), comp);
    }
    // The component passed is the distance's own number k, not its place in the array. Packing is
    // left to the emitter, so clip distance 2 alone is written as component 2 here and has to come
    // out as element 0.
    for (u32 k = 0; k < 8; ++k) {
        if ((clips >> k) & 1) {
            ir.SetAttribute(Attribute::ClipDistance, ir.Imm32(static_cast<float>(k)), k);
        }
        if ((culls >> k) & 1) {
            ir.SetAttribute(Attribute::CullDistance, ir.Imm32(-static_cast<float>(k)), k);
        }
    }
    // A geometry program outputs a vertex only when it emits one, so the stores above need this
    // call to take effect; the other stages hand over their outputs when they end.
    if (l_stage == LogicalStage::Geometry) {
        ir.EmitVertex();
        ir.EmitPrimitive();
    }
    return program;
}

// Clip and cull distances: each built-in array holds the distances written,
// in the order of their numbers, so that together they stay within the 8
// every device takes (clip distance 0 and cull distance 7 make two
// elements, not sixteen); the stores index the arrays by that order.
TEST(SpirvGraphics, ClipAndCullArraysHoldTheDistancesWritten) {
    // The lengths are the number of bits set in each mask: culls 0x88 are distances 3 and 7, so
    // two elements, stored at 0 and 1. The NVIDIA row differs for clips only: its built-in length
    // is 0, and the attribute keeps the distances' own numbers, 1 and 3 for mask 0xA, without
    // packing them.
    struct Row {
        const char* name;
        Stage stage;
        LogicalStage l_stage;
        bool nvidia;
        u32 clips, culls;
        u32 clip_length, cull_length; // 0: no built-in
        std::vector<u32> attribute;   // components of "cldist_attr0" stored
    };
    const std::vector<Row> rows{
        {"vertex, clip 0 and cull 1",
         Stage::Vertex,
         LogicalStage::Vertex,
         false,
         0x1,
         0x2,
         1,
         1,
         {}},
        {"vertex, clip 0-3 and cull 4-7",
         Stage::Vertex,
         LogicalStage::Vertex,
         false,
         0x0F,
         0xF0,
         4,
         4,
         {}},
        {"vertex, clip 0-7", Stage::Vertex, LogicalStage::Vertex, false, 0xFF, 0, 8, 0, {}},
        {"vertex, cull 5 only", Stage::Vertex, LogicalStage::Vertex, false, 0, 0x20, 0, 1, {}},
        {"domain, clip 2", Stage::Vertex, LogicalStage::TessellationEval, false, 0x4, 0, 1, 0, {}},
        {"geometry, clip 0 and 1, cull 3 and 7",
         Stage::Geometry,
         LogicalStage::Geometry,
         false,
         0x3,
         0x88,
         2,
         2,
         {}},
        {"nvidia vertex, clip 1 and 3 as the attribute, cull 0-5",
         Stage::Vertex,
         LogicalStage::Vertex,
         true,
         0xA,
         0x3F,
         0,
         6,
         {1, 3}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        IrGraphics program = DistanceProgram(row.stage, row.l_stage, row.clips, row.culls);
        Shader::Profile profile = BaseProfile();
        profile.driver_is_nvidia = row.nvidia;
        const GraphicsOutcome out = program.Emit(profile);
        ASSERT_TRUE(out.error.empty()) << out.error;
        if (out.disassembly.empty()) {
            GTEST_SKIP() << "spirv-dis is not installed";
        }
        const std::string& dis = out.disassembly;
        const std::string f32 = spirv_testing::IdOfName(dis, "f32_id");
        // Checks one of the two built-in arrays: its decoration, its exact length and which
        // elements are stored. A length of 0 expects that the variable does not exist at all. An
        // ASSERT in here leaves only the lambda, so the other array and the checks after it still
        // run.
        const auto expect_array = [&](const char* name, const char* builtin, u32 length) {
            SCOPED_TRACE(name);
            if (length == 0) {
                EXPECT_EQ(spirv_testing::IdOfName(dis, name), "");
                return;
            }
            EXPECT_EQ(DecorationsOf(dis, name), std::vector<std::string>{builtin});
            // Both lookups give an empty string when they find nothing, and two empty strings are
            // equal. This assertion keeps the comparison on the next line from passing in that
            // way.
            ASSERT_NE(PointeeOf(dis, name), "");
            EXPECT_EQ(PointeeOf(dis, name), ArrayOf(dis, f32, length)) << dis;
            // A packed array of n distances is written at 0 to n - 1, each element once.
            std::vector<u32> elements(length);
            std::iota(elements.begin(), elements.end(), 0U);
            if (row.l_stage == LogicalStage::Geometry) {
                // Each vertex emitted clears the array for the next one.
                const std::string after = dis.substr(dis.find("OpEmitVertex"));
                // Only the text after the first OpEmitVertex is searched. The program emits a
                // single vertex and writes its distances before it, so chains found here belong to
                // the clearing.
                const std::regex chain{"OpAccessChain %[0-9]+ " +
                                       spirv_testing::IdOfName(dis, name) + " "};
                EXPECT_EQ(std::distance(std::sregex_iterator(after.begin(), after.end(), chain),
                                        std::sregex_iterator()),
                          static_cast<std::ptrdiff_t>(length));
                // The clearing addresses each element a second time. For two distances the
                // expected list grows from 0, 1 to 0, 1, 0, 1 and is sorted to 0, 0, 1, 1, the
                // order ElementsStored returns.
                for (u32 element = 0; element < length; ++element) {
                    elements.push_back(element);
                }
                std::ranges::sort(elements);
            }
            EXPECT_EQ(ElementsStored(dis, name), elements);
        };
        expect_array("clip_distances", "BuiltIn ClipDistance", row.clip_length);
        expect_array("cull_distances", "BuiltIn CullDistance", row.cull_length);
        EXPECT_EQ(CountLines(dis, "OpCapability CullDistance"), row.cull_length != 0 ? 1U : 0U);
        // On rows that do not use the attribute the expected list is empty, which also holds when
        // the variable is missing.
        EXPECT_EQ(ElementsStored(dis, "cldist_attr0"), row.attribute);
    }
}

// More than 8 distances in all cannot be declared: the program is refused.
TEST(SpirvGraphicsRefusal, MoreThanEightClipAndCullDistancesAreRefused) {
    // The masks give clips 0 to 4 and culls 4 to 7. Distance 4 is in both; the output table can
    // name it only as a clip, but the program writes both attributes, so the count is 5 + 4 = 9,
    // one over the limit.
    IrGraphics program = DistanceProgram(Stage::Vertex, LogicalStage::Vertex, 0x1F, 0xF0);
    EXPECT_REFUSED((void)program.Emit(BaseProfile()),
                   "5 clip and 4 cull distances written; a vertex carries at most 8 in all");
}

// A native variant with the draw-id pass-through: the vertex stage reads
// DrawIndex and hands it to the fragment stage at the record's Location.
TEST(SpirvGraphics, NativeDrawIdTravelsFromVertexToFragment) {
    Shader::NativeEmit record{};
    record.active = true;
    record.draw_id_passthrough = true;
    record.draw_id_location = 5;
    record.records_binding = 7;
    Shader::Backend::Bindings bindings{};
    GraphicsOutcome vs;
    GraphicsOutcome fs;
    {
        // Both stages are emitted while the scope is alive, so they are given the same record and
        // have to agree on its Location. The outcomes are declared outside the block because they
        // are checked after the scope has ended.
        Shader::NativeEmitScope scope{record};
        vs = VertexStage().Emit(kVertexProgram, BaseProfile(), bindings);
        fs = FragmentStage(1).Emit(R"(
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
exp mrt0 v2, v2, v2, v2 done
s_endpgm
)",
                                   BaseProfile(), bindings);
    }
    CHECK_OUTCOME(vs);
    CHECK_OUTCOME(fs);
    EXPECT_EQ(DecorationsOf(vs.disassembly, "draw_index"),
              std::vector<std::string>{"BuiltIn DrawIndex"});
    // The draw index is an integer, and Vulkan requires integer fragment inputs to be Flat, as
    // they cannot be interpolated.
    EXPECT_EQ(DecorationsOf(vs.disassembly, "native_draw_out"),
              (std::vector<std::string>{"Location 5", "Flat"}));
    EXPECT_EQ(DecorationsOf(fs.disassembly, "native_draw_in"),
              (std::vector<std::string>{"Location 5", "Flat"}));
    // The parameter keeps its own Location: the draw id sits at 5 beside it and does not shift it,
    // unlike the clip-distance attribute.
    EXPECT_EQ(DecorationsOf(fs.disassembly, "fs_in_attr0"), std::vector<std::string>{"Location 0"});
}

// The clip-distance attribute starts at zero like the built-in array, so
// distances the program leaves unwritten never clip; the drop of distances
// 4-7 is reported once, not on every store.
TEST(SpirvGraphics, ClipDistanceAttributeStartsAtZeroAndWarnsOnce) {
    ::testing::internal::CaptureStderr();
    std::vector<std::string> disassemblies;
    // Two emissions in one process are the least that can show whether the message is repeated.
    for (int round = 0; round < 2; ++round) {
        GcnGraphics vs = VertexStage();
        auto& outputs = vs.runtime_info.vs_info.outputs;
        // Only distance 1 of the first group is exported. Distances 0, 2 and 3 are never stored,
        // so they depend on the initial value of the variable.
        outputs[0] = {Shader::Output::None, Shader::Output::ClipDist1, Shader::Output::None,
                      Shader::Output::None};
        outputs[1] = {Shader::Output::ClipDist4, Shader::Output::ClipDist5,
                      Shader::Output::ClipDist6, Shader::Output::ClipDist7};
        vs.runtime_info.vs_info.output_count = 2;
        Shader::Profile profile = BaseProfile();
        profile.driver_is_nvidia = true;
        Shader::Backend::Bindings bindings{};
        const GraphicsOutcome out = vs.Emit(R"(
v_mov_b32 v1, 1.0
exp pos0 v1, v1, v1, v1
exp pos1 v1, v1, v1, v1
exp pos2 v1, v1, v1, v1 done
s_endpgm
)",
                                            profile, bindings);
        // The outcome is tested by hand first, because CHECK_OUTCOME returns from the test. The
        // capture has to be closed before that, or stderr would stay redirected for the tests that
        // follow.
        if (!out.assembled || !out.error.empty() || out.disassembly.empty()) {
            const std::string log = ::testing::internal::GetCapturedStderr();
            CHECK_OUTCOME(out);
        }
        disassemblies.push_back(out.disassembly);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    size_t warnings = 0;
    // Restarting one character after each hit finds the next one, so the loop counts occurrences
    // and not lines.
    for (size_t at = log.find("Clip distances 4-7"); at != std::string::npos;
         at = log.find("Clip distances 4-7", at + 1)) {
        ++warnings;
    }
    // Zero is accepted as well as one. The report is made once per process, and an earlier test
    // that drops distances 4 to 7 may already have used it.
    EXPECT_LE(warnings, 1U) << log;
    const std::string& dis = disassemblies[0];
    const std::string id = spirv_testing::IdOfName(dis, "cldist_attr0");
    ASSERT_NE(id, "") << dis;
    const std::string variable = FindLine(dis, {id + " = OpVariable"});
    ASSERT_NE(variable, "") << dis;
    // Pointer type, storage class, initializer.
    const std::string initializer = variable.substr(variable.rfind(' ') + 1);
    ASSERT_EQ(initializer.rfind('%', 0), 0U) << variable;
    EXPECT_NE(FindLine(dis, {initializer + " = OpConstantComposite"}), "") << dis;
}

// The Locations of the user variables (no built-ins) of one storage class.
std::set<u32> LocationsOf(const std::string& disassembly, const std::string& storage) {
    // The first pass collects the ids of the variables in the given storage class, the second
    // keeps the Location decorations of those ids. Built-ins drop out because they carry no
    // Location. As a set the result ignores order and repeats, which lets one stage's outputs be
    // compared directly with the next stage's inputs.
    std::set<std::string> ids;
    const std::regex variable{"(%[0-9]+) = OpVariable %[0-9A-Za-z_]+ " + storage + "\\b"};
    for (auto it = std::sregex_iterator(disassembly.begin(), disassembly.end(), variable);
         it != std::sregex_iterator(); ++it) {
        ids.insert((*it)[1].str());
    }
    std::set<u32> locations;
    const std::regex location{"OpDecorate (%[0-9]+) Location ([0-9]+)"};
    for (auto it = std::sregex_iterator(disassembly.begin(), disassembly.end(), location);
         it != std::sregex_iterator(); ++it) {
        if (ids.contains((*it)[1].str())) {
            locations.insert(static_cast<u32>(std::stoul((*it)[2].str())));
        }
    }
    return locations;
}

// The last stage before the rasterizer and the fragment program agree on
// every Location for each draw state (G, L, U, D) on the NVIDIA driver
// (other drivers never take the attribute): the vertex program runs last without
// geometry and tessellation, the domain program with tessellation alone,
// the geometry program whenever it runs. Each writes Position, parameters 0
// and 2, and the clip distances its pipeline gives it (D from the outputs,
// U lowered into vertex and domain programs); the fragment program reads
// parameters 0 and 2, its clip-distance flag from the shared rule.
TEST(SpirvGraphics, LastStageAndFragmentAgreeOnLocationsForEveryDrawState) {
    // Indexed by the flag: element 0 reads its parameters at their own Locations, element 1 behind
    // the clip-distance attribute. The fragment module depends on the draw state only through this
    // flag, so two modules serve all sixteen states.
    std::array<GraphicsOutcome, 2> fragments;
    for (const bool attribute : {false, true}) {
        GcnGraphics fs = FragmentStage(2);
        // Slot 1 reads parameter 2, so the slot number and the parameter number differ. An emitter
        // that used the slot as the Location would fail here.
        fs.runtime_info.fs_info.inputs[1].param_index = 2;
        fs.runtime_info.fs_info.clip_distance_as_attribute = attribute;
        Shader::Backend::Bindings bindings{};
        fragments[attribute] = fs.Emit(R"(
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr1.y
v_interp_p2_f32 v3, v1, attr1.y
exp mrt0 v2, v3, v3, v3 done vm
s_endpgm
)",
                                       BaseProfile(), bindings);
        CHECK_OUTCOME(fragments[attribute]);
    }
    // Without the NVIDIA driver the shared rule has to answer no for each combination of the four
    // state bits.
    for (u32 state = 0; state < 16; ++state) {
        const Shader::ClipDistanceRoute route{(state & 1) != 0, (state & 2) != 0, (state & 4) != 0,
                                              (state & 8) != 0};
        EXPECT_FALSE(Shader::ClipDistanceAsAttribute(false, route)) << state;
    }
    for (u32 state = 0; state < 16; ++state) {
        // The four bits of state fill the route's fields in their declared order, so 0 to 15
        // covers each combination once. The values are read back by field name below, which keeps
        // the trace label and the expectations right even if the fields are reordered.
        const Shader::ClipDistanceRoute route{(state & 1) != 0, (state & 2) != 0, (state & 4) != 0,
                                              (state & 8) != 0};
        const bool u = route.user_clip_planes;
        const bool d = route.clip_distances;
        const bool g = route.geometry;
        const bool l = route.tessellation;
        SCOPED_TRACE(fmt::format("G={} L={} U={} D={}", g, l, u, d));
        Shader::Profile profile = BaseProfile();
        profile.driver_is_nvidia = true;
        const bool attribute = Shader::ClipDistanceAsAttribute(true, route);
        // The clip distances the last stage writes.
        const bool clips = g ? d : (u || d);
        const Stage stage = g ? Stage::Geometry : Stage::Vertex;
        const LogicalStage l_stage = g   ? LogicalStage::Geometry
                                     : l ? LogicalStage::TessellationEval
                                         : LogicalStage::Vertex;
        IrGraphics last{stage, l_stage};
        std::array<std::array<Shader::Output, 4>, 3> outputs{};
        if (d) {
            outputs[0] = {Shader::Output::ClipDist0, Shader::Output::ClipDist1,
                          Shader::Output::ClipDist2, Shader::Output::ClipDist3};
        }
        auto& ir = last.ir;
        // Writes one complete vertex. A geometry program copies the position of its input vertex
        // v; the other stages store the constants 0 to 3 and ignore v. The clip distances are
        // written only if this state has them, so the module shows what the last stage really
        // stores.
        const auto write_vertex = [&](u32 v) {
            for (u32 c = 0; c < 4; ++c) {
                const auto value = g ? ir.GetAttribute(Attribute::Position0, c, v)
                                     : ir.Imm32(static_cast<float>(c));
                ir.SetAttribute(Attribute::Position0, value, c);
                ir.SetAttribute(Attribute::Param0, value, c);
                ir.SetAttribute(Attribute::Param0 + 2, value, c);
                if (clips) {
                    ir.SetAttribute(Attribute::ClipDistance, value, c);
                }
            }
        };
        if (g) {
            auto& gs = last.runtime_info.gs_info;
            gs.input_primitive = 4;
            gs.output_primitives[0] = 2;
            gs.max_output_vertices = 3;
            gs.esgs_item_size = 4;
            gs.outputs = outputs;
            gs.tessellation = l;
            for (u32 v = 0; v < 3; ++v) {
                write_vertex(v);
                ir.EmitVertex();
            }
            ir.EmitPrimitive();
        } else {
            // One output group is counted when the distances are exported. The mask 0b000101
            // enables planes 0 and 2, standing for user clip planes that are in use.
            auto& vs = last.runtime_info.vs_info;
            vs.outputs = outputs;
            vs.output_count = d ? 1 : 0;
            vs.clip_plane_mask = u ? 0b000101 : 0;
            if (l) {
                last.runtime_info.te_info = {16, 1, 2, 0};
            }
            write_vertex(0);
        }
        const GraphicsOutcome out = last.Emit(profile);
        ASSERT_TRUE(out.error.empty()) << out.error;
        if (out.disassembly.empty()) {
            GTEST_SKIP() << "spirv-dis is not installed";
        }
        const std::string& dis = out.disassembly;
        const GraphicsOutcome& fs = fragments[attribute];
        EXPECT_EQ(LocationsOf(dis, "Output"), LocationsOf(fs.disassembly, "Input")) << dis;
        // The attribute takes Location 0 and moves each parameter up by one, so parameters 0 and 2
        // land at 1 and 3. Comparing with fixed sets as well as with the fragment inputs catches
        // an error that both stages share.
        const std::set<u32> expected = attribute ? std::set<u32>{0, 1, 3} : std::set<u32>{0, 2};
        EXPECT_EQ(LocationsOf(dis, "Output"), expected) << dis;
        EXPECT_EQ(DecorationsOf(dis, "cldist_attr0"),
                  attribute ? std::vector<std::string>{"Location 0"} : std::vector<std::string>{});
        // Clip distances written go where the fragment program looks.
        const std::string target =
            spirv_testing::IdOfName(dis, attribute ? "cldist_attr0" : "clip_distances");
        // The target is missing only when no distances are written and the attribute is not used.
        // Once the attribute is chosen it must exist even if this stage writes no distance,
        // because the fragment program still reads Location 0.
        EXPECT_EQ(target.empty(), !clips && !attribute) << dis;
        if (clips) {
            // Three vertices with four distances each make 12 stores in a geometry program.
            // Clearing the built-in array adds four more per vertex, 24 in all. The other stages
            // write their single vertex, so four.
            EXPECT_EQ(CountLines(dis, "OpAccessChain " +
                                          spirv_testing::IdOfName(dis, "output_f32") + " " +
                                          target + " "),
                      // A geometry program clears the built-in array after
                      // each vertex it emits (the attribute in one store).
                      g ? (attribute ? 12U : 24U) : 4U)
                << dis;
        }
        EXPECT_EQ(DecorationsOf(dis, "clip_distances"),
                  clips && !attribute ? std::vector<std::string>{"BuiltIn ClipDistance"}
                                      : std::vector<std::string>{});
    }
}

// Attributes of the fetch subroutine: Location = semantic, the family by
// the descriptor's (or the load's own) number and data formats, per-instance
// attributes by their name.
TEST(SpirvGraphics, VertexAttributesTakeTheirFamilyFromTheFormat) {
    using AmdGpu::DataFormat;
    using AmdGpu::NumberFormat;
    // The attribute's semantic is its row number. The index register decides the name: 3 selects
    // the per-instance form, 0 the per-vertex form. The last field names the vector type that the
    // variable has to point to.
    struct Row {
        DataFormat data;
        NumberFormat number;
        u8 index_vgpr;
        const char* name;
        const char* type;
    };
    const std::vector<Row> rows{
        {DataFormat::Format32_32_32_32, NumberFormat::Float, 0, "vs_in_attr0", "f32vec4_id"},
        {DataFormat::Format8_8_8_8, NumberFormat::Uint, 3, "vs_instance_attr1", "u32vec4_id"},
        {DataFormat::Format8, NumberFormat::Float, 0, "vs_in_attr2", "u32vec4_id"},
        {DataFormat::Format16_16, NumberFormat::Sint, 0, "vs_in_attr3", "i32vec4_id"},
        {DataFormat::Format32_32, NumberFormat::Unorm, 0, "vs_in_attr4", "u32vec4_id"},
        {DataFormat::Format8_8_8_8, NumberFormat::Unorm, 0, "vs_in_attr5", "f32vec4_id"},
        {DataFormat::Format16_16, NumberFormat::SnormNz, 0, "vs_in_attr6", "i32vec4_id"},
    };
    Shader::Gcn::FetchShaderData fetch;
    GcnGraphics vs = VertexStage();
    vs.input_vgpr_count = 3;
    std::string program = "s_swappc_b64 s[0:1], s[0:1]\n";
    for (u8 i = 0; i < rows.size(); ++i) {
        // Each attribute gets four registers of its own from v8 on: attribute 0 fills v8 to v11
        // and attribute 6 fills v32 to v35. The low registers are left for the vertex and instance
        // indices.
        const u8 vgpr = static_cast<u8>(8 + 4 * i);
        fetch.attributes.push_back(
            {i, vgpr, 4, 104, static_cast<u8>(4 * i), rows[i].index_vgpr, 0, 0, 0});
        // The third descriptor word as the test builds it: selectors 4, 5, 6 and 7 in three bits
        // each, which together make 0xFAC and keep the channels in their order, then the number
        // format from bit 12 and the data format from bit 15.
        const u32 word3 = 4 | (5 << 3) | (6 << 6) | (7 << 9) |
                          (static_cast<u32>(rows[i].number) << 12) |
                          (static_cast<u32>(rows[i].data) << 15);
        // The key repeats the 104 and the offset 4 * i given to the fetch attribute above, so the
        // two have to change together. For attribute 2 it is (104 << 8) | 8 = 26632.
        vs.vs_sharps.push_back({(104U << 8) | (4U * i), {0, 0, 16, word3}});
        // Exporting all four registers makes the program read each attribute, so its input
        // variable has a use in the module.
        program +=
            fmt::format("exp param{} v{}, v{}, v{}, v{}\n", i, vgpr, vgpr + 1, vgpr + 2, vgpr + 3);
    }
    program += "exp pos0 v8, v9, v10, v11 done\ns_endpgm\n";
    vs.fetch = &fetch;
    Shader::Backend::Bindings bindings{};
    const GraphicsOutcome out = vs.Emit(program, BaseProfile(), bindings);
    CHECK_OUTCOME(out);
    for (u32 i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const std::string id = spirv_testing::IdOfName(out.disassembly, rows[i].name);
        ASSERT_NE(id, "") << out.disassembly;
        EXPECT_EQ(DecorationsOf(out.disassembly, rows[i].name),
                  std::vector<std::string>{fmt::format("Location {}", i)});
        // Guards the comparison below: if neither the variable's type nor the named type were
        // found, both sides would be empty and count as equal.
        EXPECT_NE(PointeeOf(out.disassembly, rows[i].name), "");
        EXPECT_EQ(PointeeOf(out.disassembly, rows[i].name),
                  spirv_testing::IdOfName(out.disassembly, rows[i].type))
            << out.disassembly;
    }
    EXPECT_NE(FindLine(out.disassembly, {"BuiltIn InstanceIndex"}), "");
}

// Fragment inputs: Location = parameter index (+1 with the clip-distance
// attribute), interpolation decorations from how the program reads them,
// default-valued inputs declared only when flat.
TEST(SpirvGraphics, FragmentInputsFollowTheirParametersAndInterpolation) {
    // Slot 1 is read with v_interp_mov_f32, which takes a vertex value and does not interpolate,
    // and the other slots with the usual p1 and p2 pair. The vm flag on the export passes a valid
    // mask, which matters for the demote counts below.
    constexpr const char* program = R"(
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_mov_f32 v3, p0, attr1.y
v_interp_p1_f32 v4, v0, attr2.z
v_interp_p2_f32 v4, v1, attr2.z
v_interp_p1_f32 v5, v0, attr3.w
v_interp_p2_f32 v5, v1, attr3.w
v_add_f32 v2, v2, v4
v_add_f32 v3, v3, v5
exp mrt0 v2, v3, v4, v5 done vm
s_endpgm
)";
    for (const bool clip : {false, true}) {
        SCOPED_TRACE(clip ? "clip distances as an attribute" : "plain");
        GcnGraphics fs = FragmentStage(4);
        auto& info = fs.runtime_info.fs_info;
        info.inputs[0].param_index = 5;
        // The fields are parameter, default flag, flat flag and the choice of default value. Slot
        // 2 names parameter 7, yet because its default flag is set and it is not flat, it is read
        // as a constant and no variable may appear.
        info.inputs[1] = {2, false, true, 0}; // flat, parameter 2
        info.inputs[2] = {7, true, false, 3}; // default (1, 1, 1, 1): nothing declared
        info.inputs[3].param_index = 9;
        info.clip_distance_as_attribute = clip;
        Shader::Backend::Bindings bindings{};
        const GraphicsOutcome out = fs.Emit(program, BaseProfile(), bindings);
        CHECK_OUTCOME(out);
        const std::string& dis = out.disassembly;
        // The shift caused by the clip-distance attribute: parameter 5 is expected at Location 5
        // or 6, parameter 2 at 2 or 3, and parameter 9 at 9 or 10.
        const u32 c = clip ? 1 : 0;
        EXPECT_EQ(DecorationsOf(dis, "fs_in_attr0"),
                  std::vector<std::string>{fmt::format("Location {}", 5 + c)});
        EXPECT_EQ(DecorationsOf(dis, "fs_in_attr1"),
                  (std::vector<std::string>{fmt::format("Location {}", 2 + c), "Flat"}));
        EXPECT_EQ(spirv_testing::IdOfName(dis, "fs_in_attr2"), "");
        EXPECT_EQ(DecorationsOf(dis, "fs_in_attr3"),
                  std::vector<std::string>{fmt::format("Location {}", 9 + c)});
        EXPECT_EQ(DecorationsOf(dis, "cldist_attr0"),
                  clip ? std::vector<std::string>{"Location 0"} : std::vector<std::string>{});
        // The attribute is added to the returned stage record as one more input, so the count goes
        // from 4 to 5. Code that sizes something by input_count has to use the record after this
        // step.
        EXPECT_EQ(out.runtime_info.fs_info.input_count, 4U + c);
        EXPECT_EQ(DecorationsOf(dis, "frag_color0"), std::vector<std::string>{"Location 0"});
        EXPECT_NE(FindLine(dis, {"OpExecutionMode", "OriginUpperLeft"}), "");
        // Each clip distance below zero discards; the export's valid mask
        // (every lane live here) folds away.
        EXPECT_EQ(CountLines(dis, "OpCapability DemoteToHelperInvocation"), clip ? 1U : 0U);
        EXPECT_EQ(CountLines(dis, "OpDemoteToHelperInvocation"), clip ? 4U : 0U);
    }
}

// How the program interpolates an input decides its decorations: the
// barycentric input its J register comes from (perspective or not, centre,
// centroid or sample).
TEST(SpirvGraphics, InterpolationDecorationsFollowTheBarycentricInput) {
    struct Row {
        const char* name;
        u32 input_address;
        std::vector<std::string> decorations;
    };
    const std::vector<Row> rows{
        {"perspective centre", 1U << 1, {"Location 0"}},
        {"perspective sample", 1U << 0, {"Location 0", "Sample"}},
        {"perspective centroid", 1U << 2, {"Location 0", "Centroid"}},
        {"linear centre", 1U << 5, {"Location 0", "NoPerspective"}},
        {"linear sample", 1U << 4, {"Location 0", "NoPerspective", "Sample"}},
        {"linear centroid", 1U << 6, {"Location 0", "NoPerspective", "Centroid"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GcnGraphics fs = FragmentStage(1);
        // One barycentric pair is enabled at a time, so it is the first to be loaded and lies in
        // v0 and v1 whichever bit is set. The same program therefore serves each row, and only the
        // origin of v1 changes.
        fs.runtime_info.fs_info.input_address = row.input_address;
        fs.runtime_info.fs_info.input_enable = row.input_address;
        Shader::Backend::Bindings bindings{};
        const GraphicsOutcome out = fs.Emit(R"(
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
exp mrt0 v2, v2, v2, v2 done
s_endpgm
)",
                                            BaseProfile(), bindings);
        CHECK_OUTCOME(out);
        EXPECT_EQ(DecorationsOf(out.disassembly, "fs_in_attr0"), row.decorations);
    }
}

// Flat inputs read per vertex: with the KHR barycentrics an array of three
// vertices decorated PerVertexKHR; with the AMD explicit vertex parameters
// the input is decorated ExplicitInterpAMD and the prologue reads its three
// vertices with InterpolateAtVertexAMD.
TEST(SpirvGraphics, PerVertexInputsWithBarycentricExtensions) {
    // Slot 0 is interpolated as usual and serves as the control. Slot 1 is read at two parameter
    // points, p0 and p20, which calls for values of single vertices.
    constexpr const char* program = R"(
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_mov_f32 v3, p0, attr1.y
v_interp_mov_f32 v4, p20, attr1.z
v_add_f32 v2, v2, v3
v_add_f32 v2, v2, v4
exp mrt0 v2, v2, v2, v2 done
s_endpgm
)";
    // Both extensions at once take the AMD path throughout.
    const std::vector<std::pair<bool, bool>> profiles{{false, true}, {true, false}, {true, true}};
    for (const auto& [amd, khr] : profiles) {
        SCOPED_TRACE(amd ? (khr ? "both" : "AMD explicit vertex parameters") : "KHR barycentrics");
        GcnGraphics fs = FragmentStage(2);
        // The flat flag on slot 1 is what turns it into an input read per vertex when one of the
        // extensions is present.
        fs.runtime_info.fs_info.inputs[1].flat = true;
        Shader::Profile profile = BaseProfile();
        profile.supports_explicit_vertex_parameter = amd;
        profile.supports_fragment_shader_barycentric = khr;
        Shader::Backend::Bindings bindings{};
        const GraphicsOutcome out = fs.Emit(program, profile, bindings);
        CHECK_OUTCOME(out);
        const std::string& dis = out.disassembly;
        if (amd) {
            EXPECT_EQ(DecorationsOf(dis, "fs_in_attr1"),
                      (std::vector<std::string>{"Location 1", "ExplicitInterpAMD"}));
            // One read for each of the three vertices, made in the prologue. The program itself
            // has two per-vertex reads, so the count would be different if they fetched the values
            // on their own.
            EXPECT_EQ(CountLines(dis, "InterpolateAtVertexAMD"), 3U) << dis;
            EXPECT_EQ(CountLines(dis, "OpExtension \"SPV_AMD_shader_explicit_vertex_parameter\""),
                      1U);
        } else {
            // The variable has another name on this path, with the suffix _p. A lookup of the
            // plain name would find nothing here.
            EXPECT_EQ(DecorationsOf(dis, "fs_in_attr1_p"),
                      (std::vector<std::string>{"Location 1", "PerVertexKHR"}));
            EXPECT_EQ(CountLines(dis, "OpCapability FragmentBarycentricKHR"), 1U);
        }
        EXPECT_EQ(DecorationsOf(dis, "fs_in_attr0"), std::vector<std::string>{"Location 0"});
    }
}

// Two input slots that name one parameter share one variable (two inputs
// at one Location would make the module invalid).
TEST(SpirvGraphics, SlotsReadingOneParameterShareItsInput) {
    GcnGraphics fs = FragmentStage(3);
    auto& info = fs.runtime_info.fs_info;
    // Slots 0 and 2 both name parameter 4. The variable is named after the first slot that needs
    // it, so fs_in_attr0 stands for both and fs_in_attr2 must not exist.
    info.inputs[0].param_index = 4;
    info.inputs[1].param_index = 1;
    info.inputs[2].param_index = 4;
    Shader::Backend::Bindings bindings{};
    const GraphicsOutcome out = fs.Emit(R"(
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr1.y
v_interp_p2_f32 v3, v1, attr1.y
v_interp_p1_f32 v4, v0, attr2.z
v_interp_p2_f32 v4, v1, attr2.z
exp mrt0 v2, v3, v4, v4 done
s_endpgm
)",
                                        BaseProfile(), bindings);
    CHECK_OUTCOME(out);
    EXPECT_EQ(DecorationsOf(out.disassembly, "fs_in_attr0"),
              std::vector<std::string>{"Location 4"});
    EXPECT_EQ(DecorationsOf(out.disassembly, "fs_in_attr1"),
              std::vector<std::string>{"Location 1"});
    EXPECT_EQ(spirv_testing::IdOfName(out.disassembly, "fs_in_attr2"), "");
}

// Colour targets: the number format picks the vector family, dual-source
// blending puts both targets at Location 0 with Index 0 and 1.
TEST(SpirvGraphics, ColourTargetsByNumberFormatAndDualSource) {
    constexpr const char* program = R"(
v_mov_b32 v2, 1.0
exp mrt0 v2, v2, v2, v2
exp mrt1 v2, v2, v2, v2 done
s_endpgm
)";
    // target1 is the decoration list of the second colour output. Without dual-source blending it
    // has only its own Location; with it, the target moves to Location 0 and the Index tells the
    // two sources apart.
    struct Case {
        AmdGpu::NumberFormat format;
        bool dual;
        const char* type;
        std::vector<std::string> target1;
    };
    const std::vector<Case> cases{
        {AmdGpu::NumberFormat::Float, false, "f32vec4_id", {"Location 1"}},
        {AmdGpu::NumberFormat::Uint, false, "u32vec4_id", {"Location 1"}},
        {AmdGpu::NumberFormat::Sint, false, "i32vec4_id", {"Location 1"}},
        {AmdGpu::NumberFormat::Float, true, "f32vec4_id", {"Location 0", "Index 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        GcnGraphics fs = FragmentStage(0);
        auto& info = fs.runtime_info.fs_info;
        info.dual_source_blend = c.dual;
        // Target 1 becomes a copy of target 0, and both get the format of the row. In the first
        // pass the entry is copied onto itself, which changes nothing.
        for (u32 i = 0; i < 2; ++i) {
            info.color_buffers[i] = info.color_buffers[0];
            info.color_buffers[i].SetNumberFormat(c.format);
        }
        Shader::Backend::Bindings bindings{};
        const GraphicsOutcome out = fs.Emit(program, BaseProfile(), bindings);
        CHECK_OUTCOME(out);
        EXPECT_EQ(DecorationsOf(out.disassembly, "frag_color1"), c.target1);
        EXPECT_NE(PointeeOf(out.disassembly, "frag_color1"), "");
        EXPECT_EQ(PointeeOf(out.disassembly, "frag_color1"),
                  spirv_testing::IdOfName(out.disassembly, c.type))
            << out.disassembly;
        // The program exports float bits, 1.0, to a target of integer type. They have to be
        // reinterpreted with OpBitcast, because a numeric conversion would change the stored
        // pattern.
        if (c.format != AmdGpu::NumberFormat::Float) {
            EXPECT_GE(CountLines(out.disassembly, "OpBitcast"), 1U) << "stored as bit patterns";
        }
    }
}

// Dual-source blending takes Index from the order of the targets written,
// not from their numbers: MRT0 and MRT2 are sources 0 and 1.
TEST(SpirvGraphics, DualSourceIndexFollowsTheOrderOfTheTargets) {
    GcnGraphics fs = FragmentStage(0);
    auto& info = fs.runtime_info.fs_info;
    info.dual_source_blend = true;
    // Only entry 2 is filled beside entry 0, so target 1 is a true gap. An Index taken from the
    // target number would be 2, while dual-source blending knows only 0 and 1.
    info.color_buffers[2] = info.color_buffers[0];
    Shader::Backend::Bindings bindings{};
    const GraphicsOutcome out = fs.Emit(R"(
v_mov_b32 v2, 1.0
exp mrt0 v2, v2, v2, v2
exp mrt2 v2, v2, v2, v2 done
s_endpgm
)",
                                        BaseProfile(), bindings);
    CHECK_OUTCOME(out);
    EXPECT_EQ(DecorationsOf(out.disassembly, "frag_color0"),
              (std::vector<std::string>{"Location 0", "Index 0"}));
    EXPECT_EQ(DecorationsOf(out.disassembly, "frag_color2"),
              (std::vector<std::string>{"Location 0", "Index 1"}));
}

// Depth, sample mask and stencil outputs; DepthReplacing with a depth
// export; the stencil output only where the device exports stencil.
TEST(SpirvGraphics, DepthStencilAndSampleMaskOutputs) {
    constexpr const char* program = R"(
v_mov_b32 v2, 0.25
v_mov_b32 v3, 3
v_mov_b32 v4, 1
exp mrtz v2, v3, v4, off done
s_endpgm
)";
    for (const bool stencil : {true, false}) {
        GcnGraphics fs = FragmentStage(0);
        // The export carries depth in v2, stencil in v3 and the sample mask in v4, with the fourth
        // channel off, so all three outputs come from one instruction.
        fs.runtime_info.fs_info.z_export_format = 9;
        fs.runtime_info.fs_info.export_flags = 0x7;
        Shader::Profile profile = BaseProfile();
        profile.supports_shader_stencil_export = stencil;
        Shader::Backend::Bindings bindings{};
        const GraphicsOutcome out = fs.Emit(program, profile, bindings);
        CHECK_OUTCOME(out);
        EXPECT_EQ(DecorationsOf(out.disassembly, "frag_depth"),
                  std::vector<std::string>{"BuiltIn FragDepth"});
        EXPECT_EQ(DecorationsOf(out.disassembly, "sample_mask"),
                  std::vector<std::string>{"BuiltIn SampleMask"});
        // Without device support the stencil variable must be missing altogether, while depth and
        // sample mask stay as they are.
        EXPECT_EQ(DecorationsOf(out.disassembly, "frag_stencil_ref"),
                  stencil ? std::vector<std::string>{"BuiltIn FragStencilRefEXT"}
                          : std::vector<std::string>{});
        EXPECT_NE(FindLine(out.disassembly, {"OpExecutionMode", "DepthReplacing"}), "");
    }
}

// Vulkan allows only the upper-left origin: a translation asking for the lower
// left still gets a valid module.
TEST(SpirvGraphics, FragmentOriginIsUpperLeftInVulkan) {
    for (const bool lower_left : {false, true}) {
        const Shader::Profile profile = BaseProfile();
        GcnGraphics stage = FragmentStage(0);
        stage.extras.lower_left_origin = lower_left;
        Shader::Backend::Bindings bindings{};
        const GraphicsOutcome out = stage.Emit(
            "v_mov_b32 v2, 1.0\nexp mrt0 v2, v2, v2, v2 done\ns_endpgm\n", profile, bindings);
        CHECK_OUTCOME(out);
        EXPECT_NE(FindLine(out.disassembly, {"OpExecutionMode", "OriginUpperLeft"}), "");
        EXPECT_EQ(CountLines(out.disassembly, "OriginLowerLeft"), 0U);
        // The program exports no depth and kills no pixel, so neither of these may be declared
        // just because the stage is a fragment stage.
        EXPECT_EQ(CountLines(out.disassembly, "DepthReplacing"), 0U);
        EXPECT_EQ(CountLines(out.disassembly, "DemoteToHelperInvocation"), 0U);
    }
}

// The vertex epilogue: the depth-range conversion stores z' = (z + w) / 2,
// the clip-space conversion reads the viewport scale and offset from the
// push data (members 0-3) and divides by the half viewport.
TEST(SpirvGraphics, VertexEpilogueConvertsDepthAndScreenPositions) {
    // Each conversion writes the position back once, so having both gives two stores. Only the
    // clip-space conversion divides, once for x and once for y, which is why divides stays at 2
    // when the depth conversion is added.
    struct Case {
        bool depth;
        bool clip;
        size_t stores;
        size_t divides;
    };
    for (const Case& c : {Case{false, false, 0, 0}, Case{true, false, 1, 0},
                          Case{false, true, 1, 2}, Case{true, true, 2, 2}}) {
        SCOPED_TRACE(fmt::format("depth {} clip {}", c.depth, c.clip));
        GcnGraphics vs = VertexStage();
        vs.runtime_info.vs_info.convert_depth_range = c.depth;
        vs.runtime_info.vs_info.clip_disable = c.clip;
        Shader::Profile profile = BaseProfile();
        profile.max_viewport_width = 16384;
        profile.max_viewport_height = 8192;
        Shader::Backend::Bindings bindings{};
        const GraphicsOutcome out = vs.Emit(kVertexProgram, profile, bindings);
        CHECK_OUTCOME(out);
        const std::string position = spirv_testing::IdOfName(out.disassembly, "output_position");
        // Counts stores to the whole position variable. The program's own export does not show up
        // here, as the case with neither conversion proves with its count of 0, so what is counted
        // belongs to the epilogue.
        EXPECT_EQ(CountLines(out.disassembly, "OpStore " + position + " "), c.stores);
        EXPECT_EQ(CountLines(out.disassembly, "OpFDiv"), c.divides);
        if (c.clip) {
            const std::string f32 = spirv_testing::IdOfName(out.disassembly, "f32_id");
            // Half of the maximum viewport: 16384 / 2 = 8192 for the width and 8192 / 2 = 4096 for
            // the height. The two limits differ in the profile so that swapping them would be
            // noticed.
            EXPECT_NE(FindLine(out.disassembly, {"OpConstant " + f32 + " 8192"}), "");
            EXPECT_NE(FindLine(out.disassembly, {"OpConstant " + f32 + " 4096"}), "");
        }
    }
}

// The position fix-ups belong to the last stage before the rasterizer: a
// vertex or domain program on the hardware vertex stage at its end, a
// geometry program at every vertex it emits (each conversion stores the
// position once, before the vertex goes out), never a program on the
// export stage, which a geometry program follows.
TEST(SpirvGraphics, PositionFixUpsRunInTheLastStageBeforeTheRasterizer) {
    struct Row {
        const char* name;
        Stage stage;
        LogicalStage l_stage;
        bool vertex_flags, geometry_flags;
        std::string sequence; // conversion stores (S) and OpEmitVertex (E) in order
        size_t divides;
    };
    const std::vector<Row> rows{
        {"vertex program", Stage::Vertex, LogicalStage::Vertex, true, false, "SS", 2},
        {"vertex program on the export stage", Stage::Export, LogicalStage::Vertex, true, false, "",
         0},
        {"domain program on the vertex stage", Stage::Vertex, LogicalStage::TessellationEval, true,
         false, "SS", 2},
        {"domain program on the export stage", Stage::Export, LogicalStage::TessellationEval, true,
         false, "", 0},
        {"geometry program", Stage::Geometry, LogicalStage::Geometry, false, true, "SSESSE", 4},
        {"geometry program without its flags", Stage::Geometry, LogicalStage::Geometry, true, false,
         "EE", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        IrGraphics program{row.stage, row.l_stage};
        // Each stage reads its own record (the records share their bytes):
        // a geometry program has only the geometry flags.
        auto& rt = program.runtime_info;
        if (row.stage == Stage::Geometry) {
            // One flag drives both conversions, so a geometry row expects either two stores before
            // each vertex or none.
            rt.gs_info.convert_depth_range = rt.gs_info.clip_disable = row.geometry_flags;
            rt.gs_info.input_primitive = 4;
            rt.gs_info.output_primitives[0] = 2;
            rt.gs_info.max_output_vertices = 2;
            rt.gs_info.esgs_item_size = 4;
        } else {
            rt.te_info = {16, 1, 2, 0};
            // Set on every row that is not geometry, including those on the export stage. There
            // the conversions are requested and still must not appear, since the position is only
            // input for the geometry program that follows.
            rt.vs_info.convert_depth_range = rt.vs_info.clip_disable = row.vertex_flags;
        }
        auto& ir = program.ir;
        // Two vertices are needed to show that the conversion runs at each emit and not once for
        // the program; the number equals max_output_vertices above.
        const u32 vertices = row.l_stage == LogicalStage::Geometry ? 2 : 1;
        for (u32 v = 0; v < vertices; ++v) {
            for (u32 comp = 0; comp < 4; ++comp) {
                ir.SetAttribute(Attribute::Position0, ir.Imm32(static_cast<float>(v + comp)), comp);
            }
            if (row.l_stage == LogicalStage::Geometry) {
                ir.EmitVertex();
            }
        }
        Shader::Profile profile = BaseProfile();
        profile.max_viewport_width = 16384;
        profile.max_viewport_height = 8192;
        const GraphicsOutcome out = program.Emit(profile);
        ASSERT_TRUE(out.error.empty()) << out.error;
        if (out.disassembly.empty()) {
            GTEST_SKIP() << "spirv-dis is not installed";
        }
        const std::string position = spirv_testing::IdOfName(out.disassembly, "output_position");
        ASSERT_NE(position, "");
        std::string sequence;
        // Reads the module line by line, so the letters keep the order of the instructions.
        // "SSESSE" is two stores, an emit, two stores, an emit; a conversion placed after its emit
        // would give "ESS" in some part and fail.
        std::istringstream lines{out.disassembly};
        for (std::string line; std::getline(lines, line);) {
            if (line.find("OpStore " + position + " ") != std::string::npos) {
                sequence += 'S';
            } else if (line.find("OpEmitVertex") != std::string::npos) {
                sequence += 'E';
            }
        }
        EXPECT_EQ(sequence, row.sequence);
        // Two divisions for each converted vertex, so four for the two vertices of the geometry
        // program.
        EXPECT_EQ(CountLines(out.disassembly, "OpFDiv"), row.divides);
    }
}

// Locations end at 31: a parameter moved up behind the clip-distance
// attribute, or a fragment input reading parameter 31 behind it, is refused
// instead of declaring Location 32.
TEST(SpirvGraphicsRefusal, LocationThirtyTwoBehindTheClipAttributeIsRefused) {
    Shader::Profile nvidia = BaseProfile();
    nvidia.driver_is_nvidia = true;
    // One clip distance is enough to make the attribute take Location 0 on this driver. Parameter
    // 31 alone would still fit, but moved up by one it needs Location 32.
    IrGraphics vs = DistanceProgram(Stage::Vertex, LogicalStage::Vertex, 0x1, 0);
    vs.ir.SetAttribute(Attribute::Param0 + 31, vs.ir.Imm32(1.0f), 0);
    EXPECT_REFUSED((void)vs.Emit(nvidia),
                   "Parameter 31 would take Location 32 behind the clip-distance attribute");

    // The same limit seen from the fragment side. No driver flag is set here, because the flag in
    // the stage record decides whether the inputs move.
    GcnGraphics fs = FragmentStage(1);
    fs.runtime_info.fs_info.inputs[0].param_index = 31;
    fs.runtime_info.fs_info.clip_distance_as_attribute = true;
    Shader::Backend::Bindings bindings{};
    EXPECT_REFUSED((void)fs.Emit(R"(
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
exp mrt0 v2, v2, v2, v2 done
s_endpgm
)",
                                 BaseProfile(), bindings),
                   "Fragment input 0 reads parameter 31 at Location 32 behind the clip-distance "
                   "attribute");
}

// A vertex index on an input that is not per vertex names nothing: it is
// refused instead of reading the interpolated value.
TEST(SpirvGraphicsRefusal, VertexIndexOnAnInterpolatedInputIsRefused) {
    IrGraphics ir_fs{Stage::Fragment, LogicalStage::Fragment};
    // Borrows the input, barycentric and colour target settings of a one-input fragment program,
    // so the vertex index is the only unusual thing left in this one.
    ir_fs.runtime_info.fs_info = FragmentStage(1).runtime_info.fs_info;
    // The last argument of GetAttribute is the vertex. Input 0 is not flat here, so it has a
    // single interpolated value and no vertex 1 to read.
    ir_fs.ir.SetAttribute(Attribute::RenderTarget0, ir_fs.ir.GetAttribute(Attribute::Param0, 0, 1),
                          0);
    EXPECT_REFUSED((void)ir_fs.Emit(BaseProfile()),
                   "Param0 read at vertex 1 from an input that is not per vertex");
}

// ---- Hull, domain and geometry programs built in IR -----------------------

using Shader::IR::Patch;

// A hull program: copies its input control point's first attribute to its
// output control point, writes the tessellation levels and one generic
// patch attribute.
IrGraphics HullProgram(u32 input_stride, u32 output_stride, u32 output_base, u32 outputs) {
    // The strides are in bytes, and an attribute of four floats takes 16 of them. The input always
    // has three control points, which the pass-through case makes visible.
    IrGraphics hs{Stage::Hull, LogicalStage::TessellationControl};
    auto& info = hs.runtime_info.hs_info;
    info.input_control_points = 3;
    info.output_control_points = outputs;
    info.tess_patch_stride = input_stride;
    info.tess_cp_stride = output_stride;
    info.tess_output_base = output_base;
    auto& ir = hs.ir;
    // The invocation number selects the input control point, so each invocation copies attribute 0
    // of the point with its own number.
    const auto invocation = ir.GetAttributeU32(Attribute::InvocationId);
    for (u32 c = 0; c < 4; ++c) {
        ir.SetTcsGenericAttribute(ir.GetTessGenericAttribute(invocation, ir.Imm32(0U), ir.Imm32(c)),
                                  ir.Imm32(0U), ir.Imm32(c));
    }
    // Patch values 0 to 5 are the tessellation levels, four outer and two inner, so the generic
    // components begin at 6. That is the offset added wherever a test names a generic component.
    for (u32 level = 0; level < 6; ++level) {
        ir.SetPatch(static_cast<Patch>(level), ir.Imm32(4.0f));
    }
    // Generic component 9: slot 2, component 1.
    ir.SetPatch(static_cast<Patch>(6 + 9), ir.Imm32(0.5f));
    return hs;
}

TEST(SpirvGraphics, HullProgramInterfaceAndOutputVertices) {
    // The first four numbers go into HullProgram, the others are expected. Items are strides
    // rounded up to 16 bytes: 32 gives 2, 48 gives 3 and 20 gives 2. The pass-through case asks
    // for one output point but gets three, the number of input points. With equal strides and four
    // outputs the requested number stays, so equal strides alone do not make a pass-through.
    struct Case {
        const char* name;
        u32 input_stride, output_stride, output_base, outputs;
        u32 in_items, out_items, output_points;
        u32 output_vertices;
    };
    const std::vector<Case> cases{
        {"own outputs", 32, 48, 64, 4, 2, 3, 4, 4},
        {"pass-through", 16, 16, 0, 1, 1, 1, 3, 3},
        {"equal strides, four outputs", 16, 16, 0, 4, 1, 1, 4, 4},
        {"unaligned stride", 20, 20, 16, 2, 2, 2, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IrGraphics hs = HullProgram(c.input_stride, c.output_stride, c.output_base, c.outputs);
        const GraphicsOutcome out = hs.Emit(BaseProfile());
        ASSERT_TRUE(out.error.empty()) << out.error;
        if (out.disassembly.empty()) {
            GTEST_SKIP() << "spirv-dis is not installed";
        }
        const std::string& dis = out.disassembly;
        EXPECT_NE(FindLine(dis, {"OpEntryPoint TessellationControl"}), "");
        EXPECT_NE(
            FindLine(dis, {"OpExecutionMode", fmt::format("OutputVertices {}", c.output_vertices)}),
            "")
            << dis;
        EXPECT_EQ(CountLines(dis, "OpCapability Tessellation"), 1U);
        EXPECT_EQ(DecorationsOf(dis, "in_attrs"), std::vector<std::string>{"Location 0"});
        EXPECT_EQ(DecorationsOf(dis, "out_attrs"), std::vector<std::string>{"Location 0"});
        // Arrays of control points of attributes.
        const std::string vec4 = spirv_testing::IdOfName(dis, "f32vec4_id");
        EXPECT_NE(PointeeOf(dis, "in_attrs"), "");
        EXPECT_NE(PointeeOf(dis, "out_attrs"), "");
        // The outer size of the input is 32, the largest patch Vulkan guarantees, and does not
        // follow the three input control points. The output array below is sized by its actual
        // number of points.
        EXPECT_EQ(PointeeOf(dis, "in_attrs"), ArrayOf(dis, ArrayOf(dis, vec4, c.in_items), 32));
        EXPECT_EQ(PointeeOf(dis, "out_attrs"),
                  ArrayOf(dis, ArrayOf(dis, vec4, c.out_items), c.output_points))
            << dis;
        EXPECT_EQ(DecorationsOf(dis, "tess_level_outer"),
                  (std::vector<std::string>{"BuiltIn TessLevelOuter", "Patch"}));
        EXPECT_EQ(DecorationsOf(dis, "tess_level_inner"),
                  (std::vector<std::string>{"BuiltIn TessLevelInner", "Patch"}));
        // Patch attributes follow the per-vertex ones in the same Location space. A stride of 48
        // fills Locations 0 to 2, so slot 2 is at 3 + 2 = 5; a stride of 20 is rounded up to two
        // Locations and puts it at 4.
        EXPECT_EQ(DecorationsOf(dis, "patch_out2"),
                  (std::vector<std::string>{
                      fmt::format("Location {}", (c.output_stride + 15) / 16 + 2), "Patch"}));
        EXPECT_EQ(DecorationsOf(dis, "invocation_id"),
                  std::vector<std::string>{"BuiltIn InvocationId"});
    }
}

// Output control points outside 1-32 (the registers allow 0-63) are refused
// before a module Vulkan cannot take is made.
TEST(SpirvGraphicsRefusal, HullOutputControlPointsOutsideTheLimitAreRefused) {
    // 0 and 33 lie just outside the accepted range on either side, and 63 is the largest value the
    // register can hold.
    for (const u32 outputs : {0U, 33U, 63U}) {
        SCOPED_TRACE(outputs);
        IrGraphics hs = HullProgram(32, 48, 64, outputs);
        EXPECT_REFUSED((void)hs.Emit(BaseProfile()),
                       fmt::format("Hull program with {} output control points", outputs));
    }
}

// Generic patch attributes end at slot 29 (120 components, what every
// device takes per patch): slot 29 is declared, slot 30 is refused.
TEST(SpirvGraphicsRefusal, GenericPatchSlotsEndAtTwentyNine) {
    IrGraphics last = HullProgram(16, 16, 16, 3);
    // Component 4 * 29 + 3 = 119 is the last of the 120. The stride of 16 takes one Location, so
    // slot 29 ends up at 1 + 29 = 30.
    last.ir.SetPatch(static_cast<Patch>(6 + 4 * 29 + 3), last.ir.Imm32(1.0f));
    const GraphicsOutcome out = last.Emit(BaseProfile());
    ASSERT_TRUE(out.error.empty()) << out.error;
    // Without spirv-dis only this lookup is left out. The test does not skip, since the refusals
    // below need no disassembly.
    if (!out.disassembly.empty()) {
        EXPECT_EQ(DecorationsOf(out.disassembly, "patch_out29"),
                  (std::vector<std::string>{"Location 30", "Patch"}));
    }
    for (const bool control : {true, false}) {
        SCOPED_TRACE(control ? "hull" : "domain");
        IrGraphics past = control ? HullProgram(16, 16, 16, 3)
                                  : IrGraphics{Stage::Vertex, LogicalStage::TessellationEval};
        past.runtime_info.te_info = {16, 1, 2, 0};
        // Component 120, the first one past the end, which would open slot 30.
        const auto component = static_cast<Patch>(6 + 4 * 30);
        // The limit holds in both directions: the hull program writes the component and the domain
        // program reads it.
        if (control) {
            past.ir.SetPatch(component, past.ir.Imm32(1.0f));
        } else {
            past.ir.SetAttribute(Attribute::Position0, past.ir.GetPatch(component), 0);
        }
        EXPECT_REFUSED((void)past.Emit(BaseProfile()),
                       "is past the 120 generic patch components a stage can carry");
    }
}

// A domain program: reads the tessellation coordinate, a control point
// attribute and a generic patch attribute, writes the position and a
// parameter.
TEST(SpirvGraphics, DomainProgramInterfaceAndExecutionModes) {
    // As the rows show, type 0, 1 and 2 are isolines, triangles and quads, and topology 3 is
    // counter-clockwise. Partitioning 0 and 1 both give equal spacing, 2 the odd and 3 the even
    // fractional spacing. Topology 0 asks for points and keeps the clockwise order beside
    // PointMode.
    struct Case {
        u32 type, topology, partitioning;
        std::vector<std::string> modes;
    };
    const std::vector<Case> cases{
        {1, 3, 0, {"Triangles", "SpacingEqual", "VertexOrderCcw"}},
        {2, 2, 1, {"Quads", "SpacingEqual", "VertexOrderCw"}},
        {0, 1, 2, {"Isolines", "SpacingFractionalOdd", "VertexOrderCw"}},
        {1, 2, 3, {"Triangles", "SpacingFractionalEven", "VertexOrderCw"}},
        // Points from the tessellator: PointMode, or the patch is drawn as
        // triangles.
        {1, 0, 0, {"Triangles", "SpacingEqual", "VertexOrderCw", "PointMode"}},
        {2, 0, 1, {"Quads", "SpacingEqual", "VertexOrderCw", "PointMode"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modes[0] + " " + c.modes[1]);
        IrGraphics ds{Stage::Vertex, LogicalStage::TessellationEval};
        // A stride of 48 bytes reserves three Locations for the control point attributes, which is
        // why patch slot 3 is expected at 3 + 3 = 6 below.
        ds.runtime_info.te_info = {48, c.type, c.topology, c.partitioning};
        auto& ir = ds.ir;
        const auto u = ir.GetAttribute(Attribute::TessellationEvaluationPointU);
        const auto v = ir.GetAttribute(Attribute::TessellationEvaluationPointV);
        // The arguments are control point, attribute and component, so this reads component 0 of
        // attribute 2 at point 1. Attribute 2 is the last one that fits the stride.
        const auto x = ir.GetTessGenericAttribute(ir.Imm32(1U), ir.Imm32(2U), ir.Imm32(0U));
        const auto p = ir.GetPatch(static_cast<Patch>(6 + 4 * 3 + 2));
        ir.SetAttribute(Attribute::Position0, u, 0);
        ir.SetAttribute(Attribute::Position0, v, 1);
        ir.SetAttribute(Attribute::Position0, x, 2);
        ir.SetAttribute(Attribute::Position0, ir.Imm32(1.0f), 3);
        ir.SetAttribute(Attribute::Param0 + 1, p, 0);
        const GraphicsOutcome out = ds.Emit(BaseProfile());
        ASSERT_TRUE(out.error.empty()) << out.error;
        if (out.disassembly.empty()) {
            GTEST_SKIP() << "spirv-dis is not installed";
        }
        const std::string& dis = out.disassembly;
        EXPECT_NE(FindLine(dis, {"OpEntryPoint TessellationEvaluation"}), "");
        for (const std::string& mode : c.modes) {
            EXPECT_NE(FindLine(dis, {"OpExecutionMode", mode}), "") << mode << "\n" << dis;
        }
        // Checked on each row, because a stray PointMode would turn a filled patch into points
        // without making the module invalid.
        EXPECT_EQ(CountLines(dis, "PointMode"), c.topology == 0 ? 1U : 0U);
        EXPECT_EQ(DecorationsOf(dis, "tess_coord"), std::vector<std::string>{"BuiltIn TessCoord"});
        EXPECT_EQ(DecorationsOf(dis, "in_attrs"), std::vector<std::string>{"Location 0"});
        EXPECT_EQ(DecorationsOf(dis, "patch_in3"),
                  (std::vector<std::string>{"Location 6", "Patch"}));
        EXPECT_EQ(DecorationsOf(dis, "out_attr1"), std::vector<std::string>{"Location 1"});
        EXPECT_EQ(DecorationsOf(dis, "output_position"),
                  std::vector<std::string>{"BuiltIn Position"});
    }
}

// Tessellation levels read back: a domain program reads the level inputs
// (declared on first use), a hull program its own outputs.
TEST(SpirvGraphics, TessellationLevelsReadBack) {
    IrGraphics ds{Stage::Vertex, LogicalStage::TessellationEval};
    ds.runtime_info.te_info = {16, 1, 3, 0};
    auto& ir = ds.ir;
    // One outer and one inner level are read, so both level variables have to be declared although
    // nothing else in the program mentions them.
    ir.SetAttribute(Attribute::Position0, ir.GetPatch(Patch::TessellationLodTop), 0);
    ir.SetAttribute(Attribute::Position0, ir.GetPatch(Patch::TessellationLodInteriorV), 1);
    const GraphicsOutcome out = ds.Emit(BaseProfile());
    ASSERT_TRUE(out.error.empty()) << out.error;
    if (out.disassembly.empty()) {
        GTEST_SKIP() << "spirv-dis is not installed";
    }
    EXPECT_EQ(DecorationsOf(out.disassembly, "tess_level_outer"),
              (std::vector<std::string>{"BuiltIn TessLevelOuter", "Patch"}));
    EXPECT_EQ(DecorationsOf(out.disassembly, "tess_level_inner"),
              (std::vector<std::string>{"BuiltIn TessLevelInner", "Patch"}));
    // SPIR-V requires input variables to be listed on the entry point. A variable that is created
    // only when first used must still reach that list, so its id is looked for on the OpEntryPoint
    // line.
    EXPECT_NE(
        FindLine(out.disassembly, {"OpEntryPoint TessellationEvaluation",
                                   spirv_testing::IdOfName(out.disassembly, "tess_level_outer")}),
        "");

    IrGraphics hs = HullProgram(16, 16, 16, 3);
    // HullProgram has already written the levels, so the left one is read back as the program's
    // own output and stored in generic component 0.
    hs.ir.SetPatch(static_cast<Patch>(6), hs.ir.GetPatch(Patch::TessellationLodLeft));
    const GraphicsOutcome hull = hs.Emit(BaseProfile());
    ASSERT_TRUE(hull.error.empty()) << hull.error;
}

// A geometry program: reads positions through "gl_in" and a parameter per
// vertex, emits vertices of its output primitive.
TEST(SpirvGraphics, GeometryProgramInterfaceAndExecutionModes) {
    // Codes 4, 3 and 1 are triangles, lines and points, and 12 and 10 their forms with adjacency,
    // with six and four vertices. Code 17 is also taken in as triangles with three vertices.
    // Output codes 0, 1 and 2 are points, line strip and triangle strip.
    struct Case {
        u32 input;
        u32 output;
        u32 vertices_in;
        std::vector<std::string> modes;
    };
    const std::vector<Case> cases{
        {4, 2, 3, {"Triangles", "OutputTriangleStrip"}},
        {3, 1, 2, {"InputLines", "OutputLineStrip"}},
        {1, 0, 1, {"InputPoints", "OutputPoints"}},
        {17, 2, 3, {"Triangles", "OutputTriangleStrip"}},
        {12, 2, 6, {"InputTrianglesAdjacency", "OutputTriangleStrip"}},
        {10, 1, 4, {"InputLinesAdjacency", "OutputLineStrip"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modes[0]);
        IrGraphics gs{Stage::Geometry, LogicalStage::Geometry};
        auto& info = gs.runtime_info.gs_info;
        info.input_primitive = c.input;
        info.output_primitives[0] = c.output;
        info.max_output_vertices = 3;
        info.invocation_count = 2;
        info.esgs_item_size = 12; // position and two parameters
        auto& ir = gs.ir;
        for (u32 v = 0; v < c.vertices_in; ++v) {
            for (u32 comp = 0; comp < 4; ++comp) {
                ir.SetAttribute(Attribute::Position0,
                                ir.GetAttribute(Attribute::Position0, comp, v), comp);
            }
            // Reads only parameter 1. The test still expects gs_in_attr0 below, because the inputs
            // are declared from the item size: 12 words hold the position and two parameters, so
            // attributes 0 and 1 exist and attribute 2 does not.
            ir.SetAttribute(Attribute::Param0, ir.GetAttribute(Attribute::Param0 + 1, 2, v), 0);
            ir.SetAttribute(
                Attribute::Param0,
                ir.BitCast<Shader::IR::F32>(ir.GetAttributeU32(Attribute::InvocationId)), 1);
            ir.EmitVertex();
        }
        ir.EmitPrimitive();
        const GraphicsOutcome out = gs.Emit(BaseProfile());
        ASSERT_TRUE(out.error.empty()) << out.error;
        if (out.disassembly.empty()) {
            GTEST_SKIP() << "spirv-dis is not installed";
        }
        const std::string& dis = out.disassembly;
        EXPECT_NE(FindLine(dis, {"OpEntryPoint Geometry"}), "");
        for (const std::string& mode : c.modes) {
            EXPECT_NE(FindLine(dis, {"OpExecutionMode", mode}), "") << mode << "\n" << dis;
        }
        EXPECT_NE(FindLine(dis, {"OpExecutionMode", "OutputVertices 3"}), "");
        EXPECT_NE(FindLine(dis, {"OpExecutionMode", "Invocations 2"}), "");
        EXPECT_EQ(DecorationsOf(dis, "gs_in_attr0"), std::vector<std::string>{"Location 0"});
        EXPECT_EQ(DecorationsOf(dis, "gs_in_attr1"), std::vector<std::string>{"Location 1"});
        EXPECT_EQ(spirv_testing::IdOfName(dis, "gs_in_attr2"), "");
        EXPECT_NE(FindLine(dis, {"OpMemberDecorate", "0 BuiltIn Position"}), "");
        // The type of gl_in must be found before it is compared, or two failed lookups would count
        // as equal. Its length is the vertex count of the input primitive, which bounds the vertex
        // indices the program may use.
        EXPECT_NE(PointeeOf(dis, "gl_in"), "");
        EXPECT_EQ(PointeeOf(dis, "gl_in"),
                  ArrayOf(dis, spirv_testing::IdOfName(dis, "gl_PerVertex"), c.vertices_in))
            << dis;
        EXPECT_EQ(DecorationsOf(dis, "invocation_id"),
                  std::vector<std::string>{"BuiltIn InvocationId"});
        EXPECT_EQ(CountLines(dis, "OpEmitVertex"), c.vertices_in);
        EXPECT_EQ(CountLines(dis, "OpEndPrimitive"), 1U);
    }
}

// Output vertices outside 1-1024 and invocations outside 1-32 are refused.
TEST(SpirvGraphicsRefusal, GeometryOutputVerticesAndInvocationsOutsideTheLimitsAreRefused) {
    struct Row {
        u32 vertices, invocations;
        const char* message;
    };
    // Each row breaks one limit and keeps the other value valid, so the message shows which check
    // answered. For invocations the values are the direct neighbours of the range 1 to 32.
    const std::vector<Row> rows{
        {0, 1, "Geometry program with 0 output vertices"},
        {2047, 1, "Geometry program with 2047 output vertices"},
        {4, 0, "Geometry program with 0 invocations"},
        {4, 33, "Geometry program with 33 invocations"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        IrGraphics gs{Stage::Geometry, LogicalStage::Geometry};
        auto& info = gs.runtime_info.gs_info;
        info.input_primitive = 4;
        info.output_primitives[0] = 2;
        info.max_output_vertices = row.vertices;
        info.invocation_count = row.invocations;
        info.esgs_item_size = 4;
        auto& ir = gs.ir;
        ir.SetAttribute(Attribute::Position0, ir.GetAttribute(Attribute::Position0, 0, 0), 0);
        ir.EmitVertex();
        EXPECT_REFUSED((void)gs.Emit(BaseProfile()), row.message);
    }
}

// A vertex index past the input primitive's vertices is refused instead of
// reading past "gl_in".
TEST(SpirvGraphicsRefusal, GeometryVertexPastTheInputPrimitiveIsRefused) {
    IrGraphics gs{Stage::Geometry, LogicalStage::Geometry};
    auto& info = gs.runtime_info.gs_info;
    info.input_primitive = 1; // points: one vertex
    info.output_primitives[0] = 0;
    info.max_output_vertices = 1;
    // Eight words are the position and one parameter, so both attributes read below exist and only
    // the vertex number is wrong.
    info.esgs_item_size = 8;
    auto& ir = gs.ir;
    // With one input vertex the only valid index is 0. This read uses vertex 2 and the next one
    // vertex 1; the expected message names vertex 2, the first of the two in program order.
    ir.SetAttribute(Attribute::Position0, ir.GetAttribute(Attribute::Position0, 0, 2), 0);
    ir.SetAttribute(Attribute::Param0, ir.GetAttribute(Attribute::Param0, 0, 1), 0);
    ir.EmitVertex();
    EXPECT_REFUSED((void)gs.Emit(BaseProfile()), "Geometry input vertex 2 of a primitive of 1");
}

// A local program writes its parameters into "out_attrs"[p][c], sized by
// its output stride.
TEST(SpirvGraphics, LocalProgramWritesTheControlPointArray) {
    IrGraphics ls{Stage::Local, LogicalStage::Vertex};
    // 40 bytes are rounded up to three attributes of 16 bytes, so the array has three elements.
    // Parameter 2, written below, is the last one that fits.
    ls.runtime_info.ls_info.ls_stride = 40;
    auto& ir = ls.ir;
    ir.SetAttribute(Attribute::Param0 + 2, ir.Imm32(2.0f), 3);
    ir.SetAttribute(Attribute::Position0, ir.Imm32(0.0f), 0);
    const GraphicsOutcome out = ls.Emit(BaseProfile());
    ASSERT_TRUE(out.error.empty()) << out.error;
    if (out.disassembly.empty()) {
        GTEST_SKIP() << "spirv-dis is not installed";
    }
    EXPECT_EQ(DecorationsOf(out.disassembly, "out_attrs"), std::vector<std::string>{"Location 0"});
    EXPECT_NE(PointeeOf(out.disassembly, "out_attrs"), "");
    // A plain array of vectors without an outer array of control points, because each invocation
    // of this stage writes a single vertex. The hull program's own arrays have that second level.
    EXPECT_EQ(PointeeOf(out.disassembly, "out_attrs"),
              ArrayOf(out.disassembly, spirv_testing::IdOfName(out.disassembly, "f32vec4_id"), 3));
    // The parameter lives inside out_attrs, so it must not get a variable of its own as it would
    // in a vertex program that runs before the rasterizer.
    EXPECT_EQ(spirv_testing::IdOfName(out.disassembly, "out_attr2"), "");
}

} // namespace
