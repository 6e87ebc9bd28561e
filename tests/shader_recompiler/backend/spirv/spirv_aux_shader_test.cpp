// The stand-alone modules: the tessellation stages that draw rect and quad
// lists, and the clip-distance discard fragment shader. Every module passes
// spirv-val; on lavapipe the control shaders' output vertices are captured
// by an evaluation shader of the test's own against a CPU reference, and
// whole draws through the generated stages are checked pixel by pixel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gcn_compute.h"
#include "shader_recompiler/backend/spirv/emit_spirv_aux_tess.h"
#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"
#include "support/vk_render.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace {

using namespace Shader::Backend::SPIRV;
using Shader::FragmentRuntimeInfo;
using Shader::Output;
using Shader::PsInput;

// Compares unequal to everything, itself included. It serves as a vertex coordinate in the capture
// patches and as a clip distance in the discard draws, so results that may carry it go through
// SameFloat and not a bare ==.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

using Vec4 = std::array<float, 4>;

// A compile error is recorded as a failure with the source as its message, and the caller gets an
// empty module. The function returns a value, so the ASSERT macros, which need a void function,
// cannot be used here.
std::vector<u32> Glsl(const std::string& code, vk::ShaderStageFlagBits stage) {
    auto words = Vulkan::CompileGlslToSpirv(code, stage, {});
    EXPECT_TRUE(words.has_value()) << code;
    return words.value_or(std::vector<u32>{});
}

// An input slot: its parameter, use-default and flat flags.
PsInput Input(u8 param, bool uses_default = false, bool flat = false) {
    PsInput input{};
    input.param_index = param;
    input.uses_default = uses_default;
    input.flat = flat;
    return input;
}

// Slot i of the result is inputs[i], and input_count covers exactly the slots given. A test that
// wants a smaller count or the clip-distance attribute changes the returned struct before it
// emits.
FragmentRuntimeInfo Fragment(const std::vector<PsInput>& inputs) {
    FragmentRuntimeInfo fs{};
    for (size_t i = 0; i < inputs.size(); ++i) {
        fs.inputs[i] = inputs[i];
    }
    fs.input_count = static_cast<u32>(inputs.size());
    return fs;
}

// Checks nothing when the validator did not run, so a test that relies on this alone passes on
// such a machine.
void ExpectValid(const std::vector<u32>& words) {
    const auto validation = spirv_testing::Validate(words);
    if (validation.ran) {
        EXPECT_TRUE(validation.valid) << validation.output;
    }
}

// The line of `text` that contains `needle`; empty when none does.
std::string LineOf(const std::string& text, const std::string& needle) {
    // The first matching line wins, and getline has already removed the newline, so a caller can
    // test the end of the result with ends_with.
    std::istringstream lines{text};
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(needle) != std::string::npos) {
            return line;
        }
    }
    return {};
}

// "%N" of the id that OpName gives `name` (spirv-dis --raw-id).
std::string IdNamed(const std::string& text, const std::string& name) {
    // The quotes are part of the needle, so that looking up "plane1" cannot find the line of
    // "plane10".
    const std::string line = LineOf(text, fmt::format("\"{}\"", name));
    const size_t start = line.find('%');
    if (line.find("OpName") == std::string::npos || start == std::string::npos) {
        return {};
    }
    // The id runs from the percent sign up to the next space: a line holding OpName %12 "plane0"
    // gives "%12".
    return line.substr(start, line.find(' ', start) - start);
}

// Takes a Capture or a RenderResult, since both have skipped, why and ok(). Both branches return
// from the enclosing function, so it belongs directly in a test body, and inside a loop a skip
// also ends the remaining cases. The argument is expanded several times: pass a variable, not a
// call that draws.
#define SKIP_OR_ASSERT_DRAWN(result)                                                               \
    do {                                                                                           \
        if ((result).skipped)                                                                      \
            GTEST_SKIP() << (result).why;                                                          \
        ASSERT_TRUE((result).ok()) << (result).why;                                                \
    } while (false)

// ---------------------------------------------------------------------------
// Auxiliary tessellation modules.

struct AuxModuleCase {
    const char* name;
    std::vector<PsInput> inputs;
    u32 input_count;         // below inputs.size(): the rest are ignored
    // One entry for each Location that gets a variable, with no repeats: two slots that read
    // parameter 4 give a single 4. Slots that use their default add nothing, because no value has
    // to travel for them.
    std::vector<u32> passed; // Locations
    bool clip = false;       // the clip distances travel as the attribute
};

// In the second case parameters 7 and 11 use their default, which leaves 0, 5 and 31. With the
// clip-distance attribute at Location 0, parameter 0 moves to 1 and parameter 3 to 4, while
// parameter 6 still adds nothing because it uses its default.
const AuxModuleCase kAuxModuleCases[] = {
    {"positions only", {}, 0, {}},
    {"plain, flat, default, flat default, last parameter",
     {Input(0), Input(5, false, true), Input(7, true, false), Input(11, true, true), Input(31)},
     5,
     {0, 5, 31}},
    {"slots past the count are ignored", {Input(2), Input(3)}, 1, {2}},
    {"a parameter two slots read passes through once",
     {Input(4), Input(4, false, true), Input(1)},
     3,
     {4, 1}},
    {"the clip-distance attribute at 0, parameters one up",
     {Input(0), Input(3, false, true), Input(6, true, true)},
     3,
     {0, 1, 4},
     true},
    {"the clip-distance attribute alone", {}, 0, {0}, true},
};

TEST(AuxTessShader, ModulesAcrossInputsAndTypesPassValidation) {
    for (const AuxModuleCase& c : kAuxModuleCases) {
        FragmentRuntimeInfo fs = Fragment(c.inputs);
        // Replaces the count Fragment took from the vector's size. In the case with ignored slots
        // two inputs are filled in but the count is 1, so parameter 3 must leave no trace in the
        // module.
        fs.input_count = c.input_count;
        fs.clip_distance_as_attribute = c.clip;
        for (const AuxShaderType type :
             {AuxShaderType::RectToQuadControl, AuxShaderType::QuadReorderControl,
              AuxShaderType::CornerSelectEvaluation}) {
            SCOPED_TRACE(fmt::format("{}, type {}", c.name, u32(type)));
            const std::vector<u32> words = EmitAuxilaryTessShader(type, fs);
            ExpectValid(words);
            const std::string text = spirv_testing::Disassemble(words);
            // Without a disassembly only the validation above counts; the text checks below are
            // passed over for this module.
            if (text.empty()) {
                continue;
            }
            // Each passed Location decorates one input and one output variable, hence twice the
            // number of entries. An extra variable for a default or repeated slot would raise the
            // count even though the named checks below still hold.
            EXPECT_EQ(spirv_testing::CountLines(text, "Location"), 2 * c.passed.size()) << text;
            for (const u32 location : c.passed) {
                EXPECT_EQ(spirv_testing::CountLines(text, fmt::format("\"in_attr{}\"", location)),
                          1u);
                EXPECT_EQ(spirv_testing::CountLines(text, fmt::format("\"out_attr{}\"", location)),
                          1u);
            }
            // The two control modules declare the four output vertices, and the evaluation module
            // declares the domain, spacing and winding. Each kind is also checked for not carrying
            // the other's modes.
            const bool control = type != AuxShaderType::CornerSelectEvaluation;
            EXPECT_EQ(spirv_testing::CountLines(text, "OpEntryPoint TessellationControl"),
                      control ? 1u : 0u);
            EXPECT_EQ(spirv_testing::CountLines(text, "OutputVertices 4"), control ? 1u : 0u);
            EXPECT_EQ(spirv_testing::CountLines(text, "OpEntryPoint TessellationEvaluation"),
                      control ? 0u : 1u);
            for (const char* mode : {"Quads", "SpacingEqual", "VertexOrderCw"}) {
                EXPECT_EQ(spirv_testing::CountLines(text, mode), control ? 0u : 1u) << mode;
            }
        }
    }
}

// Parameter 31 one Location up, behind the clip-distance attribute, is past
// the last Location: a clean stop.
TEST(AuxTessShaderDeathTest, LastParameterBehindTheClipAttributeStops) {
    // The threadsafe style starts the test binary afresh for the child process instead of only
    // forking it, which matters once other threads may exist, such as those of a graphics driver.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FragmentRuntimeInfo fs = Fragment({Input(31)});
    fs.clip_distance_as_attribute = true;
    // 31 + 1 = 32, one past the highest Location, 31. The message names the slot (0) and the
    // parameter (31) separately, so both numbers are part of what is checked.
    EXPECT_DEATH((void)EmitAuxilaryTessShader(AuxShaderType::RectToQuadControl, fs),
                 "Fragment input 0 reads parameter 31 at Location 32");
}

// One patch of the capture draw: its input vertices (position and the
// passed-through attributes).
struct Patch {
    const char* name;
    // Must hold as many vertices as the control shader takes per patch: 3 for RectToQuadControl, 4
    // for QuadReorderControl. The attributes are not stored here; AttributeOf derives them from
    // the patch and vertex index.
    std::vector<Vec4> positions;
};

// The attribute slots of the capture draws: parameter 3 (plain) and
// parameter 9 (flat) pass through; parameters 4 and 7 use their default
// (flat or not), so they have no variables.
const std::vector<PsInput> kCaptureInputs = {Input(3), Input(4, true, false), Input(9, false, true),
                                             Input(7, true, true)};
// These are the parameters of kCaptureInputs that do not use their default, in slot order. The
// test's vertex and evaluation shaders declare their variables from this list while the control
// shader is generated from kCaptureInputs, so the two lists and kCaptureAttrs have to change
// together.
constexpr u32 kCaptureLocations[] = {3, 9};
constexpr u32 kCaptureAttrs = 2;

// Attribute j of input vertex k of patch p: distinct, exact values.
Vec4 AttributeOf(size_t patch, u32 vertex, u32 attr) {
    // Patch 2, vertex 1, attribute 1 gives 200 + 10 + 1000 = 1210, so the value is {1211, 1212,
    // 1213, 1214}. These are small whole numbers that a float holds exactly. They stay distinct
    // for up to ten patches: patch 10 with attribute 0 would repeat patch 0 with attribute 1.
    const float base = float(patch * 100 + vertex * 10 + attr * 1000);
    return {base + 1, base + 2, base + 3, base + 4};
}

// The patches are filled only when the draw succeeded. After a skip or an error the vector is
// empty, so callers check the result before they index it.
struct Capture {
    bool skipped{};
    std::string why;
    // [patch][output vertex][0 position, 1.. attributes]
    std::vector<std::array<std::array<Vec4, 1 + kCaptureAttrs>, 4>> patches;

    bool ok() const {
        return !skipped && why.empty();
    }
};

// Draws the patches through the control shader of `type` and a test
// evaluation shader that stores the control shader's four output vertices
// of each patch in a storage buffer.
Capture CaptureControl(AuxShaderType type, const std::vector<Patch>& patches) {
    const u32 size = type == AuxShaderType::RectToQuadControl ? 3 : 4;
    vk_testing::RenderJob job;
    std::string vs = "#version 450\nlayout(location = 0) in vec4 position;\n";
    std::string vs_body = "void main() {\n    gl_Position = position;\n";
    std::string tes = "#version 450\nlayout(quads, equal_spacing, cw) in;\n"
                      "layout(std430, set = 0, binding = 0) buffer Capture { vec4 data[]; };\n";
    // Each patch owns 4 * 3 = 12 vec4s in the buffer, three per output vertex with the position
    // first. Patch 2, vertex 1, attribute 1 lands at 24 + 3 + 2 = 29. The evaluation shader runs
    // several times per patch, but each run stores the same values in the same places.
    std::string tes_body = fmt::format("void main() {{\n    int base = gl_PrimitiveID * {};\n"
                                       "    for (int v = 0; v < 4; ++v) {{\n"
                                       "        data[base + v * {}] = gl_in[v].gl_Position;\n",
                                       4 * (1 + kCaptureAttrs), 1 + kCaptureAttrs);
    for (u32 j = 0; j < kCaptureAttrs; ++j) {
        const u32 location = kCaptureLocations[j];
        vs += fmt::format("layout(location = {}) in vec4 attr{};\n", 1 + j, j);
        vs += fmt::format("layout(location = {}) out vec4 out{};\n", location, j);
        vs_body += fmt::format("    out{} = attr{};\n", j, j);
        tes += fmt::format("layout(location = {}) in vec4 in{}[];\n", location, j);
        tes_body += fmt::format("        data[base + v * {} + {}] = in{}[v];\n", 1 + kCaptureAttrs,
                                1 + j, j);
    }
    vs += vs_body + "}\n";
    // Every tessellated vertex gets the same position, so the triangles have no area and cover no
    // pixels. The storage buffer is the only result of this draw.
    tes += tes_body + "    }\n    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);\n}\n";

    job.vertex = Glsl(vs, vk::ShaderStageFlagBits::eVertex);
    job.tess_control = EmitAuxilaryTessShader(type, Fragment(kCaptureInputs));
    ExpectValid(job.tess_control);
    job.tess_eval = Glsl(tes, vk::ShaderStageFlagBits::eTessellationEvaluation);
    job.fragment = Glsl("#version 450\nlayout(location = 0) out vec4 colour;\n"
                        "void main() { colour = vec4(1.0); }\n",
                        vk::ShaderStageFlagBits::eFragment);
    job.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    job.patch_control_points = size;
    // One vertex is three tightly packed vec4s, 48 bytes: the position at offset 0 and the two
    // attributes at 16 and 32. The loop that fills vertex_data appends them in this same order.
    job.stride = sizeof(Vec4) * (1 + kCaptureAttrs);
    job.attributes.push_back({0, VK_FORMAT_R32G32B32A32_SFLOAT, 0});
    for (u32 j = 0; j < kCaptureAttrs; ++j) {
        job.attributes.push_back(
            {1 + j, VK_FORMAT_R32G32B32A32_SFLOAT, u32(sizeof(Vec4) * (1 + j))});
    }
    for (size_t p = 0; p < patches.size(); ++p) {
        EXPECT_EQ(patches[p].positions.size(), size) << patches[p].name;
        for (u32 k = 0; k < size; ++k) {
            std::vector<Vec4> vertex = {patches[p].positions[k]};
            for (u32 j = 0; j < kCaptureAttrs; ++j) {
                vertex.push_back(AttributeOf(p, k, j));
            }
            const auto* bytes = reinterpret_cast<const u8*>(vertex.data());
            job.vertex_data.insert(job.vertex_data.end(), bytes,
                                   bytes + vertex.size() * sizeof(Vec4));
        }
    }
    job.vertex_count = u32(patches.size()) * size;
    // Four words per vec4 make 48 words per patch. The fill pattern equals no expected value, so a
    // slot that the evaluation shader does not write shows up as a mismatch rather than as a
    // plausible zero.
    std::vector<u32> data(patches.size() * 4 * (1 + kCaptureAttrs) * 4, 0xdeadbeef);
    job.buffers = {&data};
    const vk_testing::RenderResult result = vk_testing::Render(job);
    Capture capture;
    capture.skipped = result.skipped;
    capture.why = result.why;
    if (!result.ok()) {
        return capture;
    }
    capture.patches.resize(patches.size());
    // The nested arrays have the same order and size as the buffer (patch, output vertex, slot,
    // component), so a flat copy puts every value in its place. A change to the index arithmetic
    // in the evaluation shader has to be matched in Capture::patches.
    std::memcpy(capture.patches.data(), data.data(), data.size() * sizeof(u32));
    return capture;
}

bool SameFloat(float a, float b) {
    // Two NaNs count as equal because some patches carry a NaN that must come through unchanged.
    // Plain == also treats 0.0 and -0.0 as the same.
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

void ExpectVec4(const Vec4& got, const Vec4& want, const std::string& what) {
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(SameFloat(got[i], want[i]))
            << what << " component " << i << ": got " << got[i] << ", want " << want[i];
    }
}

// The rect rule on the CPU: output vertex i takes input vertex
// (corner + i) % 3 for i < 3; output 3 is s0*v0 + (s1*v1 + s2*v2).
std::array<std::array<Vec4, 1 + kCaptureAttrs>, 4> RectReference(size_t patch,
                                                                 const std::vector<Vec4>& p) {
    // A vertex is a corner when it shares x with one of the other two and y with the other. For
    // (0,0), (1,0), (0,1), vertices 0 and 1 agree in y and vertices 2 and 0 agree in x, so c0
    // holds and the other two do not.
    const auto eq = [&](int a, int b, int i) { return p[a][i] == p[b][i]; };
    const bool c0 = (eq(0, 1, 0) && eq(2, 0, 1)) || (eq(0, 1, 1) && eq(2, 0, 0));
    const bool c1 = (eq(1, 2, 0) && eq(0, 1, 1)) || (eq(1, 2, 1) && eq(0, 1, 0));
    const bool c2 = (eq(2, 0, 0) && eq(1, 2, 1)) || (eq(2, 0, 1) && eq(1, 2, 0));
    // More than one test can hold when vertices coincide, so the order matters: vertex 1 first,
    // then vertex 2. Vertex 0 is also the fallback when no test holds, and c0 therefore affects
    // only the sign below.
    const int corner = c1 ? 1 : (c2 ? 2 : 0);
    // Each sign follows its own test and not the chosen corner. With three equal vertices at (2,
    // 2, 0, 1) all signs are -1 and the fourth vertex is (-6, -6, 0, -3); with no corner all are
    // +1 and it is the plain sum.
    const float s[3] = {c0 ? -1.0f : 1.0f, c1 ? -1.0f : 1.0f, c2 ? -1.0f : 1.0f};
    std::array<std::array<Vec4, 1 + kCaptureAttrs>, 3> in{};
    for (u32 k = 0; k < 3; ++k) {
        in[k][0] = p[k];
        for (u32 j = 0; j < kCaptureAttrs; ++j) {
            in[k][1 + j] = AttributeOf(patch, k, j);
        }
    }
    std::array<std::array<Vec4, 1 + kCaptureAttrs>, 4> out{};
    for (int i = 0; i < 3; ++i) {
        // A rotation and not a swap, so the cyclic order of the input triangle is kept: corner 2
        // gives the inputs 2, 0, 1.
        out[i] = in[(corner + i) % 3];
    }
    // The same signs apply to the position, w included, and to every attribute, flat or not. In
    // patch 0 the first component of attribute 0 is -1 + (11 + 21) = 31.
    for (u32 slot = 0; slot < 1 + kCaptureAttrs; ++slot) {
        for (int c = 0; c < 4; ++c) {
            out[3][slot][c] =
                s[0] * in[0][slot][c] + (s[1] * in[1][slot][c] + s[2] * in[2][slot][c]);
        }
    }
    return out;
}

TEST(AuxTessShader, RectControlOrdersTheCornersAndComputesTheFourth) {
    // Two cases are easy to misread. The NaN one fails the x comparison that would make vertex 0 a
    // corner, so every sign is +1 and the fourth x is NaN. In the z and w one the corner is still
    // vertex 0, and the fourth vertex gets z = -0.5 + 0.25 = -0.25 and w = -1 + 2 + 3 = 4.
    const std::vector<Patch> patches = {
        {"corner at vertex 0", {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}}},
        {"corner at vertex 1", {{1, 0, 0, 1}, {0, 0, 0, 1}, {0, 1, 0, 1}}},
        {"corner at vertex 2", {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 0, 1}}},
        {"vertex 1 wins over 2", {{0, 0, 0, 1}, {0, 1, 0, 1}, {0, 1, 0, 1}}},
        {"vertex 2 wins over 0", {{0, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 0, 1}}},
        {"all equal: vertex 1, every sign -1", {{2, 2, 0, 1}, {2, 2, 0, 1}, {2, 2, 0, 1}}},
        {"no corner: vertex 0, every sign +1", {{0, 0, 0, 1}, {1, 1, 0, 1}, {2, 3, 0, 1}}},
        {"a NaN coordinate is never equal", {{NaN, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}}},
        {"z and w take no part", {{0, 0, 0.5f, 1}, {1, 0, 0.25f, 2}, {0, 1, 0, 3}}},
        {"equal z alone makes no corner", {{0, 0, 5, 0}, {1, 2, 5, 0}, {3, 4, 5, 0}}},
    };
    const Capture capture = CaptureControl(AuxShaderType::RectToQuadControl, patches);
    SKIP_OR_ASSERT_DRAWN(capture);
    for (size_t p = 0; p < patches.size(); ++p) {
        // The patch's index in the list is also its gl_PrimitiveID in the draw and the seed of its
        // attributes, so p must mean the same in all three places.
        const auto want = RectReference(p, patches[p].positions);
        for (int v = 0; v < 4; ++v) {
            for (u32 slot = 0; slot < 1 + kCaptureAttrs; ++slot) {
                ExpectVec4(capture.patches[p][v][slot], want[v][slot],
                           fmt::format("{}: output vertex {} slot {}", patches[p].name, v, slot));
            }
        }
    }
    // The first case spelled out: the corner first, (1, 1) last.
    ExpectVec4(capture.patches[0][0][0], {0, 0, 0, 1}, "corner");
    ExpectVec4(capture.patches[0][3][0], {1, 1, 0, 1}, "fourth corner");
}

TEST(AuxTessShader, QuadControlReordersTheVertices) {
    const std::vector<Patch> patches = {
        {"first", {{0, 0, 0, 1}, {1, 0, 0, 1}, {2, 0, 0, 1}, {3, 0, 0, 1}}},
        {"second", {{-1, -2, 0.5f, 1}, {NaN, 4, 0, 1}, {5, 6, 0, 1}, {7, 8, 0, 1}}},
    };
    const Capture capture = CaptureControl(AuxShaderType::QuadReorderControl, patches);
    SKIP_OR_ASSERT_DRAWN(capture);
    // Entry v is the input vertex that output v copies. Attributes follow the same order as
    // positions and nothing is computed, so the NaN of the second patch's vertex 1 must appear
    // unchanged in output 0.
    constexpr u32 order[4] = {1, 2, 0, 3};
    for (size_t p = 0; p < patches.size(); ++p) {
        for (u32 v = 0; v < 4; ++v) {
            const std::string what = fmt::format("{}: output vertex {}", patches[p].name, v);
            ExpectVec4(capture.patches[p][v][0], patches[p].positions[order[v]], what);
            for (u32 j = 0; j < kCaptureAttrs; ++j) {
                ExpectVec4(capture.patches[p][v][1 + j], AttributeOf(p, order[v], j), what);
            }
        }
    }
}

// Whole draws through both generated stages: a smooth attribute that is
// the position's (x, y) in 0..1 (exact at every corner, so the pixels show
// whether each corner came out where it belongs) and a flat one per
// primitive.
constexpr const char* kGradientVertex = R"(#version 450
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 flat_colour;
layout(location = 2) out vec4 gradient;
layout(location = 6) out vec4 identity;
void main() {
    gl_Position = position;
    gradient = vec4((position.xy + 1.0) * 0.5, 0.0, 1.0);
    identity = flat_colour;
})";

// Red and green show the interpolated position, blue and alpha the flat colour's last two
// components; its first two do not reach the target. Locations 2 and 6 are the parameters
// DrawQuads gives the generated stages, and 6 is flat on both sides.
constexpr const char* kGradientFragment = R"(#version 450
layout(location = 2) in vec4 gradient;
layout(location = 6) flat in vec4 identity;
layout(location = 0) out vec4 colour;
void main() { colour = vec4(gradient.xy, identity.zw); })";

struct QuadDraw {
    AuxShaderType control;
    std::vector<Vec4> positions; // and one flat colour per primitive
    std::vector<Vec4> colours;
};

vk_testing::RenderResult DrawQuads(const QuadDraw& draw) {
    const u32 size = draw.control == AuxShaderType::RectToQuadControl ? 3 : 4;
    // Parameter 2 smooth, parameter 6 flat.
    const FragmentRuntimeInfo fs = Fragment({Input(2), Input(6, false, true)});
    vk_testing::RenderJob job;
    job.vertex = Glsl(kGradientVertex, vk::ShaderStageFlagBits::eVertex);
    job.tess_control = EmitAuxilaryTessShader(draw.control, fs);
    job.tess_eval = EmitAuxilaryTessShader(AuxShaderType::CornerSelectEvaluation, fs);
    ExpectValid(job.tess_control);
    ExpectValid(job.tess_eval);
    job.fragment = Glsl(kGradientFragment, vk::ShaderStageFlagBits::eFragment);
    job.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    job.patch_control_points = size;
    job.stride = 2 * sizeof(Vec4);
    job.attributes = {{0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                      {1, VK_FORMAT_R32G32B32A32_SFLOAT, sizeof(Vec4)}};
    for (size_t i = 0; i < draw.positions.size(); ++i) {
        // All vertices of a primitive get the same colour, so the result does not depend on which
        // vertex supplies the flat value. In a rect list, vertex 4 takes colour 4 / 3 = 1.
        const Vec4 vertex[2] = {draw.positions[i], draw.colours[i / size]};
        const auto* bytes = reinterpret_cast<const u8*>(vertex);
        job.vertex_data.insert(job.vertex_data.end(), bytes, bytes + sizeof(vertex));
    }
    // Counts input vertices, not patches: two rects make 6.
    job.vertex_count = u32(draw.positions.size());
    return vk_testing::Render(job);
}

// The pixel a covered pixel must have: the gradient at its centre (within
// one step of rounding) and the primitive's flat blue and alpha.
void ExpectCovered(const vk_testing::Image& image, u32 x, u32 y, float blue, float alpha) {
    const u32 pixel = image.Rgba8(x, y);
    // The vertex shader maps NDC -1..1 to 0..1, so the gradient at a pixel centre is its fraction
    // of the width. For x = 3 of 16 that is 3.5 / 16 * 255 = 55.8, rounded to 56. Red sits in the
    // lowest byte and alpha in the highest.
    const int want_r = int(std::lround((x + 0.5f) / image.width * 255.0f));
    const int want_g = int(std::lround((y + 0.5f) / image.height * 255.0f));
    EXPECT_NEAR(int(pixel & 0xff), want_r, 1) << x << "," << y;
    EXPECT_NEAR(int((pixel >> 8) & 0xff), want_g, 1) << x << "," << y;
    // Compared exactly, as a flat value is not interpolated. The colours used fall on whole steps:
    // 1.0 is 255, 0.6 is 153 and 0.4 is 102.
    EXPECT_EQ((pixel >> 16) & 0xff, u32(std::lround(blue * 255.0f))) << x << "," << y;
    EXPECT_EQ(pixel >> 24, u32(std::lround(alpha * 255.0f))) << x << "," << y;
}

TEST(AuxTessShader, RectListDrawsItsRectangles) {
    // The top-left quadrant with its corner first, the bottom-right one
    // with its corner last.
    const QuadDraw draw{
        AuxShaderType::RectToQuadControl,
        {{-1, -1, 0, 1}, {0, -1, 0, 1}, {-1, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 0, 1}},
        {{0, 0, 1, 1}, {0, 0, 0, 0.6f}}};
    const vk_testing::RenderResult result = DrawQuads(draw);
    SKIP_OR_ASSERT_DRAWN(result);
    // The loops assume a 16 by 16 target, where NDC 0 falls between pixels 7 and 8. The second
    // rect is (1,0), (0,1), (0,0), so its corner is vertex 2 and the fourth point is (1,0) + (0,1)
    // - (0,0) = (1,1).
    const vk_testing::Image& image = result.targets[0];
    for (u32 y = 0; y < 16; ++y) {
        for (u32 x = 0; x < 16; ++x) {
            if (x < 8 && y < 8) {
                ExpectCovered(image, x, y, 1.0f, 1.0f);
            } else if (x >= 8 && y >= 8) {
                ExpectCovered(image, x, y, 0.0f, 0.6f);
            } else {
                // The two remaining quadrants must still hold zero. A fourth corner in the wrong
                // place would colour pixels here or leave gaps in the covered quadrants.
                EXPECT_EQ(image.Rgba8(x, y), 0u) << x << "," << y;
            }
        }
    }
}

TEST(AuxTessShader, QuadListDrawsItsQuad) {
    // The whole target, given so that only the 1, 2, 0, 3 order puts
    // opposite corners at domain corners 0 and 3 (the identity order draws
    // a bow tie).
    const QuadDraw draw{AuxShaderType::QuadReorderControl,
                        {{-1, 1, 0, 1}, {-1, -1, 0, 1}, {1, -1, 0, 1}, {1, 1, 0, 1}},
                        {{0, 0, 1, 0.4f}}};
    // After the reorder the control points are (-1,-1), (1,-1), (-1,1), (1,1), row by row. Every
    // pixel is expected to be covered, so a gap along the shared diagonal would fail as well.
    const vk_testing::RenderResult result = DrawQuads(draw);
    SKIP_OR_ASSERT_DRAWN(result);
    for (u32 y = 0; y < 16; ++y) {
        for (u32 x = 0; x < 16; ++x) {
            ExpectCovered(result.targets[0], x, y, 1.0f, 0.4f);
        }
    }
}

// ---------------------------------------------------------------------------
// The clip-distance discard fragment shader.

VertexOutputGroups Groups(std::initializer_list<std::tuple<u32, u32, Output>> entries) {
    // Places each output at [group][component] and leaves the other entries value-initialised. A
    // second entry for the same place would replace the first.
    VertexOutputGroups outputs{};
    for (const auto& [group, component, output] : entries) {
        outputs[group][component] = output;
    }
    return outputs;
}

// The plane number is group * 4 + component, while the attribute component is the number of the
// clip distance. ClipDist1 at group 1, component 2 is therefore plane6 and reads component 1,
// written {6, 1}.
struct DiscardModuleCase {
    const char* name;
    VertexOutputGroups outputs;
    // "plane{}" names with the attribute component each one reads.
    std::vector<std::pair<u32, u32>> planes;
};

// Only ClipDist0 to ClipDist3 have a component in the attribute. In the last case ClipDist5 at
// component 0 gives no plane, and ClipDist3 at component 1 gives plane1, which reads component 3.
const DiscardModuleCase kDiscardModuleCases[] = {
    {"no clip distances", {}, {}},
    {"group 0", Groups({{0, 0, Output::ClipDist0}, {0, 2, Output::PointSize}}), {{0, 0}}},
    {"group 1 reads its distance's component", Groups({{1, 2, Output::ClipDist1}}), {{6, 1}}},
    {"two in one group and one in another",
     Groups({{0, 1, Output::ClipDist2}, {0, 3, Output::ClipDist0}, {2, 0, Output::ClipDist3}}),
     {{1, 2}, {3, 0}, {8, 3}}},
    {"groups 1 and 2",
     Groups({{1, 3, Output::ClipDist0}, {2, 2, Output::ClipDist1}}),
     {{7, 0}, {10, 1}}},
    {"cull distances are not clip distances", Groups({{0, 0, Output::CullDist0}}), {}},
    {"a distance past the attribute's four components does not clip",
     Groups({{0, 0, Output::ClipDist5}, {0, 1, Output::ClipDist3}}),
     {{1, 3}}},
};

TEST(DiscardFragmentShader, ModulesPassValidationAndReadTheAttribute) {
    for (const DiscardModuleCase& c : kDiscardModuleCases) {
        SCOPED_TRACE(c.name);
        const std::vector<u32> words = EmitDiscardFragmentShader(c.outputs);
        ExpectValid(words);
        const std::string text = spirv_testing::Disassemble(words);
        if (text.empty()) {
            continue;
        }
        const bool reads = !c.planes.empty();
        EXPECT_EQ(spirv_testing::CountLines(text, "OpEntryPoint Fragment"), 1u);
        EXPECT_EQ(spirv_testing::CountLines(text, "OriginUpperLeft"), 1u);
        // The attribute's Location is the only decoration expected. Without planes the module has
        // no input at all, so it can be paired with a vertex shader that writes no attribute.
        EXPECT_EQ(spirv_testing::CountLines(text, "OpDecorate"), reads ? 1u : 0u) << text;
        EXPECT_EQ(spirv_testing::CountLines(text, "Location 0"), reads ? 1u : 0u) << text;
        EXPECT_EQ(spirv_testing::CountLines(text, "\"ccdist0_in\""), reads ? 1u : 0u);
        EXPECT_EQ(spirv_testing::CountLines(text, "OpDemoteToHelperInvocation"), c.planes.size());
        // One comparison and one demote per plane. The comparison is the ordered one, which is
        // false when an operand is NaN, and -0.0 is not less than 0.0; the draw cases below rely
        // on both.
        EXPECT_EQ(spirv_testing::CountLines(text, "OpFOrdLessThan"), c.planes.size());
        for (const auto& [name, component] : c.planes) {
            // %N = OpCompositeExtract %f32 %ccdist0 <component>, named "planeN".
            const std::string id = IdNamed(text, fmt::format("plane{}", name));
            ASSERT_FALSE(id.empty()) << text;
            // The percent sign in front and the space behind delimit the id, so %1 does not match
            // the line that defines %11.
            EXPECT_EQ(spirv_testing::CountLines(text, id + " = OpCompositeExtract"), 1u);
            const std::string extract = LineOf(text, id + " = OpCompositeExtract");
            EXPECT_TRUE(extract.ends_with(fmt::format(" {}", component))) << extract;
        }
    }
}

TEST(DiscardFragmentShader, ClipDistancesInMoreThanTwoGroupsStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The limit counts groups, not distances: three distances spread over two groups are drawn
    // normally in the draw cases further down.
    const VertexOutputGroups outputs =
        Groups({{0, 0, Output::ClipDist0}, {1, 1, Output::ClipDist1}, {2, 2, Output::ClipDist2}});
    // EXPECT_EXIT checks the exit code as well as the message, so a crash that happened to print
    // the same text would not pass.
    EXPECT_EXIT((void)EmitDiscardFragmentShader(outputs), testing::ExitedWithCode(23),
                "Assertion Failed!\nmore than 2 clip planes locations");
}

// The vertex side of a draw whose clip distances travel as an attribute:
// "cldist_attr0" at Location 0, component k = clip distance k, here
// kx * x + ky * y + k0 over a quad covering the target (depth 0.5).
constexpr const char* kClipVertex = R"(#version 450
layout(push_constant) uniform Plane { vec4 kx; vec4 ky; vec4 k0; } plane;
layout(location = 0) out vec4 cldist_attr0;
void main() {
    const vec2 corners[6] = vec2[](vec2(-1, -1), vec2(1, -1), vec2(-1, 1),
                                   vec2(1, -1), vec2(1, 1), vec2(-1, 1));
    vec2 q = corners[gl_VertexIndex];
    gl_Position = vec4(q, 0.5, 1.0);
    cldist_attr0 = plane.kx * q.x + plane.ky * q.y + plane.k0;
})";

// The same quad at the same depth as kClipVertex, but with no output and no push constants, for
// draws whose fragment shader reads no attribute.
constexpr const char* kPlainVertex = R"(#version 450
void main() {
    const vec2 corners[6] = vec2[](vec2(-1, -1), vec2(1, -1), vec2(-1, 1),
                                   vec2(1, -1), vec2(1, 1), vec2(-1, 1));
    gl_Position = vec4(corners[gl_VertexIndex], 0.5, 1.0);
})";

// Component k of kx, ky and k0 together describes clip distance k. The expectation is a plain
// function pointer, so the lambdas in the table cannot capture anything.
struct DiscardDrawCase {
    const char* name;
    VertexOutputGroups outputs;
    Vec4 kx, ky, k0;
    // Whether the pixel whose centre is at NDC (x, y) survives.
    bool (*kept)(float x, float y);
};

const DiscardDrawCase kDiscardDrawCases[] = {
    {"group 0: x >= 0 kept",
     Groups({{0, 0, Output::ClipDist0}}),
     {1, 0, 0, 0},
     {},
     {},
     [](float x, float) { return x >= 0; }},
    {"group 1 reads the component of its distance",
     Groups({{1, 2, Output::ClipDist1}}),
     {0, -1, 0, 0},
     {},
     {-1, 0, -1, -1}, // the other components are negative everywhere
     [](float x, float) { return x <= 0; }},
    {"groups 0 and 2",
     Groups({{0, 1, Output::ClipDist2}, {2, 3, Output::ClipDist3}}),
     {0, 0, 1, 0},
     {0, 0, 0, 1},
     {},
     [](float x, float y) { return x >= 0 && y >= 0; }},
    {"groups 1 and 2, any negative plane demotes",
     Groups({{1, 0, Output::ClipDist0}, {1, 1, Output::ClipDist1}, {2, 3, Output::ClipDist2}}),
     {1, 0, 0, 0},
     {0, 1, -1, 0},
     {0.5f, 0.5f, 0, 0},
     [](float x, float y) { return x >= -0.5f && y >= -0.5f && y <= 0; }},
    {"0.0 keeps",
     Groups({{0, 0, Output::ClipDist0}}),
     {},
     {},
     {0, 0, 0, 0},
     [](float, float) { return true; }},
    {"-0.0 keeps",
     Groups({{0, 0, Output::ClipDist0}}),
     {},
     {},
     {-0.0f, 0, 0, 0},
     [](float, float) { return true; }},
    {"NaN keeps",
     Groups({{0, 0, Output::ClipDist0}}),
     {},
     {},
     {NaN, 0, 0, 0},
     [](float, float) { return true; }},
    {"negative demotes",
     Groups({{0, 0, Output::ClipDist0}}),
     {},
     {},
     {-1, 0, 0, 0},
     [](float, float) { return false; }},
    {"no clip distances", {}, {}, {}, {}, [](float, float) { return true; }},
};

TEST(DiscardFragmentShader, DrawsKeepExactlyTheFragmentsWithNoNegativeDistance) {
    for (const DiscardDrawCase& c : kDiscardDrawCases) {
        SCOPED_TRACE(c.name);
        // Picks the vertex shader and decides whether push constants are sent. It must agree with
        // whether the generated shader declares its input, so a case whose only clip distances lie
        // past ClipDist3 would not fit this test.
        const bool reads = std::ranges::any_of(c.outputs, [](const auto& group) {
            return std::ranges::any_of(group, [](Output output) {
                return output >= Output::ClipDist0 && output <= Output::ClipDist7;
            });
        });
        vk_testing::RenderJob job;
        job.vertex = Glsl(reads ? kClipVertex : kPlainVertex, vk::ShaderStageFlagBits::eVertex);
        job.fragment = EmitDiscardFragmentShader(c.outputs);
        ExpectValid(job.fragment);
        job.vertex_count = 6;
        job.targets = {};
        job.depth = VK_FORMAT_D32_SFLOAT;
        // There is no colour target, so depth alone shows which fragments survived: a kept one
        // writes the quad's 0.5, a demoted one leaves the clear value 1.0.
        job.clear_depth = 1.0f;
        if (reads) {
            // The order is that of the Plane block, kx, ky, k0, twelve words in all. The values go
            // over as raw bits, so NaN and the sign of -0.0 reach the shader unchanged.
            for (const Vec4* k : {&c.kx, &c.ky, &c.k0}) {
                for (const float value : *k) {
                    job.push_data.push_back(std::bit_cast<u32>(value));
                }
            }
        }
        const vk_testing::RenderResult result = vk_testing::Render(job);
        SKIP_OR_ASSERT_DRAWN(result);
        for (u32 y = 0; y < job.height; ++y) {
            for (u32 x = 0; x < job.width; ++x) {
                // The NDC position of the pixel centre: column 0 of 16 gives 0.5 / 16 * 2 - 1 =
                // -0.9375. Row 0 likewise has y near -1, which is the direction the kept functions
                // assume.
                const float nx = (x + 0.5f) / job.width * 2 - 1;
                const float ny = (y + 0.5f) / job.height * 2 - 1;
                // An exact comparison works because 0.5 and 1.0 are both exact in a 32-bit float
                // depth buffer.
                EXPECT_EQ(result.depth.Depth(x, y), c.kept(nx, ny) ? 0.5f : 1.0f) << x << "," << y;
            }
        }
    }
}

} // namespace
