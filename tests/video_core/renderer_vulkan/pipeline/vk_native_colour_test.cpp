// Native colour variants' rules: the layout key (a golden and the draw
// path's readiness test over the slots), the format-to-kind table from the
// supported-format grid, the claim throttle, the eligibility table in its
// order, the draw-id location, the appended bindings and the bisect switch.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shader_recompiler/ir/attribute.h"
#include "video_core/amdgpu/native/native_seg.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_colour.h"

namespace vk_native_colour_test {

namespace {

using AmdGpu::CpSplit::VertexAttributeDerived;
using AmdGpu::CpSplit::VertexInputsDerived;
using Shader::BufferType;
using Shader::LogicalStage;
using Vulkan::NativeColourFormat;

// Builds one attribute whose address and size differ by location and stride, so that a key that
// took in the guest placement would show up in the tests.
VertexAttributeDerived Attribute(vk::Format format, u32 stride, u8 location, u8 instanced = 0) {
    VertexAttributeDerived a{};
    a.vk_format = static_cast<u32>(format);
    a.stride = stride;
    a.divisor = 1;
    a.location = location;
    a.per_instance = instanced;
    // Guest placement is not part of the layout.
    a.address = 0x1234'5000ull + location * 0x100;
    a.size = stride * 100;
    return a;
}

// Copies the list in order and leaves the remaining array entries zeroed; attribute_count tells
// the code under test where the list ends.
VertexInputsDerived Inputs(std::vector<VertexAttributeDerived> attributes) {
    VertexInputsDerived d{};
    d.attribute_count = static_cast<u32>(attributes.size());
    for (size_t i = 0; i < attributes.size(); ++i) {
        d.attributes[i] = attributes[i];
    }
    return d;
}

TEST(NativeColourLayoutKey, Golden) {
    // R32G32B32_SFLOAT stride 16 at location 0, R8G8B8A8_UNORM stride 4 at
    // location 1; the key computed by hand from the formula.
    const VertexInputsDerived d = Inputs({Attribute(vk::Format::eR32G32B32Sfloat, 16, 0),
                                          Attribute(vk::Format::eR8G8B8A8Unorm, 4, 1)});
    // A fixed value pins the formula itself: a change to the hashed fields, their order or their
    // width fails here even if all keys stay consistent with one another.
    EXPECT_EQ(Vulkan::NativeColourLayoutKey(d), 0xdde59fd4fef76a01ull);
    // No attribute: the offset basis with bit 0 set.
    EXPECT_EQ(Vulkan::NativeColourLayoutKey(Inputs({})), 0xcbf29ce484222325ull);
    // The same as the segment builder's hash with bit 0 set.
    EXPECT_EQ(Vulkan::NativeColourLayoutKey(d),
              AmdGpu::CpSplit::VertexInputsHash(d.attributes.data(), 2).hash | 1);
}

TEST(NativeColourLayoutKey, LayoutPartsOnly) {
    const VertexInputsDerived base = Inputs({Attribute(vk::Format::eR32G32Sfloat, 8, 0)});
    VertexInputsDerived moved = base;
    moved.attributes[0].address += 0x10000;
    moved.attributes[0].size = 4;
    EXPECT_EQ(Vulkan::NativeColourLayoutKey(base), Vulkan::NativeColourLayoutKey(moved));
    VertexInputsDerived strided = base;
    // From 8 to 12 with the format unchanged: the stride alone must give another key, because it
    // changes where each vertex is read from.
    strided.attributes[0].stride = 12;
    EXPECT_NE(Vulkan::NativeColourLayoutKey(base), Vulkan::NativeColourLayoutKey(strided));
    for (const VertexInputsDerived& d : {base, moved, strided}) {
        // Bit 0 keeps a key from ever being 0, the value that marks a free slot.
        EXPECT_EQ(Vulkan::NativeColourLayoutKey(d) & 1, 1u);
    }
}

// Readiness over the slots, as the draw decision asks it.
TEST(NativeColourReady, FollowsStateAndSlots) {
    Vulkan::NativeColourVariants colour;
    const VertexInputsDerived d = Inputs({Attribute(vk::Format::eR32G32Sfloat, 8, 0)});
    const u64 key = Vulkan::NativeColourLayoutKey(d);
    const auto ready = [&] { return Vulkan::NativeColourReady(&colour, d); };
    EXPECT_TRUE(
        Vulkan::NativeColourReady(static_cast<const Vulkan::GraphicsPipeline*>(nullptr), d));
    // A new object has no verdict on its eligibility yet, so the draw is not ready.
    EXPECT_FALSE(ready());
    colour.state = Vulkan::kColourEligible;
    EXPECT_FALSE(ready()) << "a free slot: wait for the claim";
    // The key sits in the third slot with free ones before it, so the search must look at all
    // slots and not stop at the first free one.
    colour.slots[2].key = key;
    EXPECT_TRUE(ready());
    EXPECT_EQ(colour.VariantFor(key), nullptr) << "claimed, not built";
    colour.slots[2].key = 0;
    for (u32 i = 0; i < Vulkan::kNativeColourSlots; ++i) {
        // The shift binds before the OR, so the keys are 0x101, 0x201, 0x301 and 0x401: nonzero,
        // odd like real keys, and different from the key asked for. With no free slot a claim
        // cannot happen, and waiting for one would never end.
        colour.slots[i].key = (u64{i} + 1) << 8 | 1;
    }
    EXPECT_TRUE(ready()) << "all four slots taken by other inputs";
    colour.state = Vulkan::kColourRefused;
    EXPECT_TRUE(ready());
}

// The supported-format grid: per layout, the kind of each number format
// (UNORM, SNORM, USCALED, SSCALED, UINT, SINT, SFLOAT); 0 is not pulled.
struct GridRow {
    u8 bits;
    u8 components;
    std::array<vk::Format, 7> formats;
    std::array<u8, 7> kinds;
};
// Marks a column for which the row has no format. It differs from a real format with kind 0, such
// as R8 USCALED, which is tested and must be turned down.
constexpr vk::Format X = vk::Format::eUndefined;
const GridRow kGrid[] = {
    {8,
     1,
     {vk::Format::eR8Unorm, vk::Format::eR8Snorm, vk::Format::eR8Uscaled, vk::Format::eR8Sscaled,
      vk::Format::eR8Uint, vk::Format::eR8Sint, X},
     {5, 6, 0, 0, 7, 8, 0}},
    {8,
     2,
     {vk::Format::eR8G8Unorm, vk::Format::eR8G8Snorm, vk::Format::eR8G8Uscaled,
      vk::Format::eR8G8Sscaled, vk::Format::eR8G8Uint, vk::Format::eR8G8Sint, X},
     {5, 6, 0, 0, 7, 8, 0}},
    {8,
     4,
     {vk::Format::eR8G8B8A8Unorm, vk::Format::eR8G8B8A8Snorm, vk::Format::eR8G8B8A8Uscaled,
      vk::Format::eR8G8B8A8Sscaled, vk::Format::eR8G8B8A8Uint, vk::Format::eR8G8B8A8Sint, X},
     {5, 6, 9, 10, 7, 8, 0}},
    {0,
     4,
     {vk::Format::eA2B10G10R10UnormPack32, vk::Format::eA2B10G10R10SnormPack32,
      vk::Format::eA2B10G10R10UscaledPack32, vk::Format::eA2B10G10R10SscaledPack32,
      vk::Format::eA2B10G10R10UintPack32, vk::Format::eA2B10G10R10SintPack32, X},
     {5, 6, 9, 10, 7, 8, 0}},
    {16,
     1,
     {vk::Format::eR16Unorm, vk::Format::eR16Snorm, vk::Format::eR16Uscaled,
      vk::Format::eR16Sscaled, vk::Format::eR16Uint, vk::Format::eR16Sint, vk::Format::eR16Sfloat},
     {5, 6, 0, 0, 7, 8, 4}},
    {16,
     2,
     {vk::Format::eR16G16Unorm, vk::Format::eR16G16Snorm, vk::Format::eR16G16Uscaled,
      vk::Format::eR16G16Sscaled, vk::Format::eR16G16Uint, vk::Format::eR16G16Sint,
      vk::Format::eR16G16Sfloat},
     {5, 6, 9, 10, 7, 8, 4}},
    {16,
     3,
     {vk::Format::eR16G16B16Unorm, vk::Format::eR16G16B16Snorm, vk::Format::eR16G16B16Uscaled,
      vk::Format::eR16G16B16Sscaled, vk::Format::eR16G16B16Uint, vk::Format::eR16G16B16Sint,
      vk::Format::eR16G16B16Sfloat},
     {5, 6, 0, 0, 0, 0, 4}},
    {16,
     4,
     {vk::Format::eR16G16B16A16Unorm, vk::Format::eR16G16B16A16Snorm,
      vk::Format::eR16G16B16A16Uscaled, vk::Format::eR16G16B16A16Sscaled,
      vk::Format::eR16G16B16A16Uint, vk::Format::eR16G16B16A16Sint,
      vk::Format::eR16G16B16A16Sfloat},
     {5, 6, 9, 10, 7, 8, 4}},
    {32,
     1,
     {X, X, X, X, vk::Format::eR32Uint, vk::Format::eR32Sint, vk::Format::eR32Sfloat},
     {0, 0, 0, 0, 2, 3, 1}},
    {32,
     2,
     {X, X, X, X, vk::Format::eR32G32Uint, vk::Format::eR32G32Sint, vk::Format::eR32G32Sfloat},
     {0, 0, 0, 0, 2, 3, 1}},
    {32,
     3,
     {X, X, X, X, vk::Format::eR32G32B32Uint, vk::Format::eR32G32B32Sint,
      vk::Format::eR32G32B32Sfloat},
     {0, 0, 0, 0, 2, 3, 1}},
    {32,
     4,
     {X, X, X, X, vk::Format::eR32G32B32A32Uint, vk::Format::eR32G32B32A32Sint,
      vk::Format::eR32G32B32A32Sfloat},
     {0, 0, 0, 0, 2, 3, 1}},
};

TEST(NativeColourFormats, TheSupportedGrid) {
    std::vector<vk::Format> pulled;
    for (const GridRow& row : kGrid) {
        for (size_t column = 0; column < row.formats.size(); ++column) {
            const vk::Format format = row.formats[column];
            // Skipped before the kind is looked at, so a missing format is not counted in either
            // direction.
            if (format == X) {
                continue;
            }
            const auto got = Vulkan::NativeColourFormatOf(format);
            if (row.kinds[column] == 0) {
                EXPECT_FALSE(got.has_value()) << vk::to_string(format);
                continue;
            }
            ASSERT_TRUE(got.has_value()) << vk::to_string(format);
            EXPECT_EQ(*got, (NativeColourFormat{row.kinds[column], row.bits, row.components}))
                << vk::to_string(format);
            pulled.push_back(format);
        }
    }
    // Guards the table itself against lost entries: 4 + 4 + 6 + 6 + 5 + 7 + 3 + 7 from the narrow
    // and packed rows, and 4 * 3 from the 32-bit rows.
    EXPECT_EQ(pulled.size(), 54u);
    // Every other core format (and the packed and 64-bit ones) is not
    // pulled.
    for (u32 value = 0; value <= static_cast<u32>(vk::Format::eAstc12x12SrgbBlock); ++value) {
        const auto format = static_cast<vk::Format>(value);
        if (std::find(pulled.begin(), pulled.end(), format) == pulled.end()) {
            EXPECT_FALSE(Vulkan::NativeColourFormatOf(format).has_value()) << vk::to_string(format);
        }
    }
}

TEST(NativeColourFormats, FetchMaskFollowsTheDiagnosticBits) {
    namespace D = Vulkan::NativeColourDiag;
    // The fields are kind, bits and components. The packed format has 0 bits, so it matches none
    // of the three width switches and needs its own.
    const NativeColourFormat r8{5, 8, 4}, r16{4, 16, 2}, r32{1, 32, 3}, packed{5, 0, 4};
    struct Case {
        u64 diag;
        std::array<bool, 4> keeps; // r8, r16, r32, packed
    };
    // Each width switch must keep its own width and no other. The compare mode keeps all four,
    // like the switch for all formats, although it is a separate bit.
    const Case cases[] = {
        {0, {false, false, false, false}},
        {D::kFetched8, {true, false, false, false}},
        {D::kFetched16, {false, true, false, false}},
        {D::kFetched32, {false, false, true, false}},
        {D::kPackedFetched, {false, false, false, true}},
        {D::kAllFetched, {true, true, true, true}},
        {D::kCompare, {true, true, true, true}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::NativeColourKeepsFetch(r8, c.diag), c.keeps[0]) << c.diag;
        EXPECT_EQ(Vulkan::NativeColourKeepsFetch(r16, c.diag), c.keeps[1]) << c.diag;
        EXPECT_EQ(Vulkan::NativeColourKeepsFetch(r32, c.diag), c.keeps[2]) << c.diag;
        EXPECT_EQ(Vulkan::NativeColourKeepsFetch(packed, c.diag), c.keeps[3]) << c.diag;
    }
}

TEST(NativeColourThrottle, OneClaimPerTwoMilliseconds) {
    Vulkan::NativeColourThrottle throttle;
    const u64 t0 = 5'000'000'000ull;
    EXPECT_TRUE(throttle.TryClaim(t0)) << "the first claim";
    EXPECT_FALSE(throttle.TryClaim(t0)) << "a second preparation at once claims nothing";
    // One nanosecond short of the two milliseconds. Were the claim time moved by this refused
    // attempt, the next one, a nanosecond later, would be refused too.
    EXPECT_FALSE(throttle.TryClaim(t0 + 1'999'999));
    // A refused attempt does not move the claim time.
    EXPECT_TRUE(throttle.TryClaim(t0 + 2'000'000));
    // The interval runs from the second claim at t0 + 2'000'000, so this is again one nanosecond
    // short; exactly two milliseconds is enough.
    EXPECT_FALSE(throttle.TryClaim(t0 + 3'999'999));
    EXPECT_TRUE(throttle.TryClaim(t0 + 4'000'000));
    Vulkan::NativeColourThrottle early;
    // A plain difference from a zeroed last time would give 0 here and refuse, so the first claim
    // needs to be told apart from a claim made at time 0.
    EXPECT_TRUE(early.TryClaim(0)) << "a first claim at time 0";
}

// A buffer that passes each of the buffer rules: guest memory, 32-bit loads, neither written nor
// formatted. The cases then break one property at a time.
Shader::BufferResource Buffer(BufferType type = BufferType::Guest) {
    Shader::BufferResource buffer{};
    buffer.buffer_type = type;
    buffer.used_types = Shader::IR::Type::U32;
    return buffer;
}

// An eligible pipeline: a fragment stage sampling one image, a vertex stage
// reading one guest buffer.
struct Stages {
    Shader::Info fs{};
    Shader::Info vs{};
    Shader::Info extra{};
    Vulkan::StageInfos infos{};
    Vulkan::NativeColourRules rules{};
    Stages() {
        // With one image the stage counts as textured; the cases about untextured shaders take
        // this image away again.
        fs.images.push_back({});
        fs.samplers.push_back({});
        vs.buffers.push_back(Buffer());
        infos[static_cast<size_t>(LogicalStage::Fragment)] = &fs;
        infos[static_cast<size_t>(LogicalStage::Vertex)] = &vs;
    }
};

TEST(NativeColourEligibility, TableInOrder) {
    namespace D = Vulkan::NativeColourDiag;
    // The change edits a fresh eligible pipeline or the stages register. An empty reason means
    // eligible, and the flag is the function's separate output for shaders turned down as
    // untextured.
    struct Case {
        const char* what;
        std::function<void(Stages&, u32&)> change;
        std::string reason;
        bool untextured = false;
    };
    const auto narrow = [](Shader::BufferResource& b) {
        // The used types are a set of bits: 16-bit loads are added next to the 32-bit ones, and
        // the buffer is not switched over to them.
        b.used_types = Shader::IR::Type::U16 | Shader::IR::Type::U32;
    };
    const auto fill = [](Shader::Info& info, size_t count) {
        // Fills up to a total and counts the buffers already there: the vertex stage starts with
        // one, so a count of 38 adds 37.
        while (info.buffers.size() < count) {
            info.buffers.push_back(Buffer());
        }
    };
    const Case cases[] = {
        {"eligible", [](Stages&, u32&) {}, ""},
        {"stages register", [](Stages&, u32& r) { r = 1; }, "stages"},
        {"no ps",
         [](Stages& s, u32&) { s.infos[static_cast<size_t>(LogicalStage::Fragment)] = nullptr; },
         "no vs / ps"},
        {"no vs",
         [](Stages& s, u32&) { s.infos[static_cast<size_t>(LogicalStage::Vertex)] = nullptr; },
         "no vs / ps"},
        {"patched fragment program", [](Stages& s, u32&) { s.rules.fs_patched = true; },
         "shader patch"},
        {"patch before extra stage",
         [](Stages& s, u32&) {
             // Two rules fail at once, and the reason shows which is tested first. The patch must
             // win over the geometry stage.
             s.rules.vs_patched = true;
             s.infos[static_cast<size_t>(LogicalStage::Geometry)] = &s.extra;
         },
         "shader patch"},
        {"ssr dither program with the dither on",
         [](Stages& s, u32&) {
             // The program hash is not a reason by itself: the case after this one keeps the hash,
             // leaves the dither off and is eligible.
             s.fs.pgm_hash = Vulkan::kNativeColourSsrDitherHash;
             s.rules.ssr_dither = true;
         },
         "ssr dither"},
        {"ssr dither program with the dither off",
         [](Stages& s, u32&) { s.fs.pgm_hash = Vulkan::kNativeColourSsrDitherHash; }, ""},
        {"geometry",
         [](Stages& s, u32&) { s.infos[static_cast<size_t>(LogicalStage::Geometry)] = &s.extra; },
         "extra stage"},
        {"tessellation control",
         [](Stages& s, u32&) {
             s.infos[static_cast<size_t>(LogicalStage::TessellationControl)] = &s.extra;
         },
         "extra stage"},
        {"untextured reading a buffer",
         [](Stages& s, u32&) {
             s.fs.images.clear();
             // The buffer gives the shader something to read, which lets the next case pass with
             // the switch on.
             s.fs.buffers.push_back(Buffer());
         },
         "untextured", true},
        {"untextured reading a buffer, switch on",
         [](Stages& s, u32&) {
             s.fs.images.clear();
             s.fs.buffers.push_back(Buffer());
             s.rules.untextured = true;
         },
         ""},
        {"fragment stage reading nothing, switch on",
         [](Stages& s, u32&) {
             s.fs.images.clear();
             // With no image, sampler or buffer left the shader reads nothing, and then the
             // untextured switch does not help.
             s.fs.samplers.clear();
             s.rules.untextured = true;
         },
         "untextured", true},
        {"vs dma", [](Stages& s, u32&) { s.vs.has_readconst = true; }, "dma"},
        {"fs dma", [](Stages& s, u32&) { s.fs.has_readconst = true; }, "dma"},
        {"vs 38 buffers", [&](Stages& s, u32&) { fill(s.vs, 38); }, ""},
        // The stage passes, the pipeline's 39 + 2 does not.
        {"vs 39 buffers", [&](Stages& s, u32&) { fill(s.vs, 39); }, "buffer count"},
        {"vs 40 buffers", [&](Stages& s, u32&) { fill(s.vs, 40); }, "buffer count"},
        {"vs flat user data",
         [](Stages& s, u32&) { s.vs.buffers.push_back(Buffer(BufferType::SrtFlatbuf)); },
         "buffer type"},
        {"vs clip planes",
         [](Stages& s, u32&) { s.vs.buffers.push_back(Buffer(BufferType::ClipPlanes)); }, ""},
        {"vs written", [](Stages& s, u32&) { s.vs.buffers[0].is_written = true; },
         "buffer written"},
        {"vs formatted", [](Stages& s, u32&) { s.vs.buffers[0].is_formatted = true; }, ""},
        {"vs formatted, diag 0x8",
         [](Stages& s, u32&) {
             s.vs.buffers[0].is_formatted = true;
             s.rules.diag = D::kFormattedRefuses;
         },
         "buffer formatted (diag)"},
        {"vs narrow loads", [&](Stages& s, u32&) { narrow(s.vs.buffers[0]); }, ""},
        {"vs narrow loads, diag 0x4",
         [&](Stages& s, u32&) {
             narrow(s.vs.buffers[0]);
             s.rules.diag = D::kNarrowRefusesBoth;
         },
         "buffer narrow loads (diag)"},
        {"vs narrow loads, diag 0x40 (fragment only)",
         [&](Stages& s, u32&) {
             // The same narrow vertex load that bit 0x4 refuses. Bit 0x40 looks at the fragment
             // stage alone, so this pipeline stays eligible.
             narrow(s.vs.buffers[0]);
             s.rules.diag = D::kNarrowRefusesFragment;
         },
         ""},
        {"fs narrow loads, diag 0x40",
         [&](Stages& s, u32&) {
             // The fragment stage starts without buffers, so one is added before its load types
             // can be narrowed.
             s.fs.buffers.push_back(Buffer());
             narrow(s.fs.buffers[0]);
             s.rules.diag = D::kNarrowRefusesFragment;
         },
         "buffer narrow loads (diag)"},
        {"vs 64-bit loads",
         [](Stages& s, u32&) { s.vs.buffers[0].used_types = Shader::IR::Type::U64; },
         "buffer load width"},
        {"fs image written", [](Stages& s, u32&) { s.fs.images[0].is_written = true; },
         "image written"},
        {"vs before fs",
         [](Stages& s, u32&) {
             // Both stages break a rule. The vertex stage's reason must come out, so its resources
             // are tested before those of the fragment stage.
             s.fs.images[0].is_written = true;
             s.vs.buffers[0].is_written = true;
         },
         "buffer written"},
        // 20 + 19 buffers + 2 = 41.
        {"pipeline buffer count",
         [&](Stages& s, u32&) {
             fill(s.vs, 19);
             fill(s.fs, 20);
         },
         "buffer count"},
        {"pipeline buffer count 40",
         [&](Stages& s, u32&) {
             // 19 + 19 + 2 = 40 is the largest total that passes. The ring in the next case takes
             // room of its own, and the same buffers are then refused.
             fill(s.vs, 19);
             fill(s.fs, 19);
         },
         ""},
        {"pipeline buffer count 40 with the ring",
         [&](Stages& s, u32&) {
             fill(s.vs, 19);
             fill(s.fs, 19);
             s.rules.ring = true;
         },
         "buffer count"},
    };
    for (const Case& test : cases) {
        // Made anew for each case, so no change leaks into the next row.
        Stages stages;
        u32 register_value = 0;
        test.change(stages, register_value);
        bool untextured = false;
        EXPECT_EQ(std::string{Vulkan::NativeColourRefusal(register_value, stages.infos,
                                                          stages.rules, untextured)},
                  test.reason)
            << test.what;
        EXPECT_EQ(untextured, test.untextured) << test.what;
    }
}

TEST(NativeColourRules, DrawIdLocation) {
    // The result is the higher of the two locations plus 2, with -1 for a side that uses none: -1
    // + 2 = 1, and 5 + 2 = 7.
    EXPECT_EQ(Vulkan::NativeColourDrawIdLocation(-1, -1), 1u);
    EXPECT_EQ(Vulkan::NativeColourDrawIdLocation(3, 5), 7u);
    EXPECT_EQ(Vulkan::NativeColourDrawIdLocation(27, 2), 29u);
    // 27 + 2 = 29 is the last location that is given out. 28 would need 30 and yields nothing,
    // whichever argument carries it.
    EXPECT_FALSE(Vulkan::NativeColourDrawIdLocation(28, 2).has_value());
    EXPECT_FALSE(Vulkan::NativeColourDrawIdLocation(0, 28).has_value());
}

TEST(NativeColourRules, AppendedBindings) {
    using B = Vulkan::NativeColourBindings;
    // The first argument is where the appended bindings start: the records take it and the vertex
    // buffer the one after.
    const B plain = Vulkan::NativeColourBindingsOf(5, 0, false, 0, 0);
    EXPECT_EQ(plain.records, 5u);
    EXPECT_EQ(plain.vertex_buffer, 6u);
    EXPECT_EQ(plain.compare, B::kNone);
    EXPECT_EQ(plain.table, B::kNone);
    const B compare =
        Vulkan::NativeColourBindingsOf(5, Vulkan::NativeColourDiag::kCompare, true, 0, 0);
    EXPECT_EQ(compare.compare, 7u);
    // The bindings are packed, so an optional one moves those behind it: the table is at 7 without
    // the compare buffer and at 8 with it.
    EXPECT_EQ(compare.table, 8u) << "the table moves to t + 3";
    const B report = Vulkan::NativeColourBindingsOf(5, 0, true, 2, 1);
    EXPECT_EQ(report.table, 7u);
    EXPECT_EQ(report.page_report, 8u);
    EXPECT_EQ(report.second_vertex_buffer, 9u);
    // With 1 instead of 2 as the fourth argument there is no page report, and the second vertex
    // buffer moves down from 9 to 8.
    const B second = Vulkan::NativeColourBindingsOf(5, 0, true, 1, 1);
    EXPECT_EQ(second.page_report, B::kNone);
    EXPECT_EQ(second.second_vertex_buffer, 8u);
}

TEST(NativeColourRules, BisectSwitch) {
    EXPECT_FALSE(Vulkan::ParseNativeColourBisect(nullptr).has_value());
    EXPECT_FALSE(Vulkan::ParseNativeColourBisect("").has_value());
    const auto zero = Vulkan::ParseNativeColourBisect("0");
    // A mask of 0 is a valid setting and differs from no setting, so the result has to be an
    // optional and not a plain pair.
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->mask, 0u);
    EXPECT_EQ(zero->value, 0u);
    const auto odd = Vulkan::ParseNativeColourBisect("1:1");
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->mask, 1u);
    EXPECT_EQ(odd->value, 1u);
    // Each half carries its own base prefix: 0x30 is hexadecimal, and the leading zero makes 010
    // octal, which is 8. The value is kept as written, even though its bit lies outside the mask.
    const auto based = Vulkan::ParseNativeColourBisect("0x30:010");
    ASSERT_TRUE(based.has_value());
    EXPECT_EQ(based->mask, 0x30u);
    EXPECT_EQ(based->value, 8u);
}

TEST(NativeColourRules, BuiltLinesCadence) {
    u32 logged = 0;
    for (u32 n = 1; n <= 256; ++n) {
        logged += Vulkan::NativeColourBuiltLogged(n) ? 1 : 0;
    }
    // The first 64 are each logged, later ones at multiples of 64, which keeps the log short; 65
    // is the first to be left out.
    EXPECT_EQ(logged, 64u + 3u); // 1..64, then 128, 192, 256
    EXPECT_FALSE(Vulkan::NativeColourBuiltLogged(65));
}

} // namespace

} // namespace vk_native_colour_test

namespace vk_native_colour_test {
namespace {

// The bindless decision of a colour variant, its reasons in the order the
// rules test them (the first failing one is kept for the job).
TEST(NativeColourBindless, ReasonsInOrder) {
    // Each change works on the eligible Stages above and on facts that start with the tables ready
    // and room for 16 images and samplers.
    struct Case {
        const char* what;
        std::function<void(Stages&, Vulkan::NativeColourBindlessFacts&)> change;
        std::string reason;
    };
    const auto images = [](Shader::Info& info, size_t count) {
        // Counts the images already there, so the fragment stage, which starts with one, ends up
        // with exactly the given number; the vertex stage starts with none.
        while (info.images.size() < count) {
            info.images.push_back({});
        }
    };
    const auto samplers = [](Shader::Info& info, size_t count) {
        while (info.samplers.size() < count) {
            info.samplers.push_back({});
        }
    };
    using Facts = Vulkan::NativeColourBindlessFacts;
    const Case cases[] = {
        {"tables ready", [](Stages&, Facts&) {}, ""},
        {"no tables", [](Stages&, Facts& f) { f.tables_ready = false; }, "support / stages"},
        {"no tables before a vertex image",
         [&](Stages& s, Facts& f) {
             // Both the missing tables and the vertex image would be refused, and the missing
             // tables must be named first.
             f.tables_ready = false;
             images(s.vs, 1);
         },
         "support / stages"},
        {"vertex image without vertex tables", [&](Stages& s, Facts&) { images(s.vs, 1); },
         "vs images / samplers"},
        {"vertex sampler without vertex tables", [&](Stages& s, Facts&) { samplers(s.vs, 1); },
         "vs images / samplers"},
        {"vertex image with vertex tables",
         [&](Stages& s, Facts& f) {
             f.vertex_tables = true;
             images(s.vs, 1);
         },
         ""},
        // (A stage's resource lists hold 16 entries: the block is made
        // smaller here.)
        {"a full block of images",
         [&](Stages& s, Facts& f) {
             // Exactly as many images as the block holds still fit: 6 of 6 pass here, while 7 are
             // refused in the next case.
             f.block_images = 6;
             images(s.fs, 6);
         },
         ""},
        {"one image past the block",
         [&](Stages& s, Facts& f) {
             f.block_images = 6;
             images(s.fs, 7);
         },
         "fs > image / sampler slots"},
        {"vertex and fragment images together past the block",
         [&](Stages& s, Facts& f) {
             f.vertex_tables = true;
             f.block_images = 8;
             // Each stage fits by itself, but they share one block: 5 + 4 = 9 is more than 8. The
             // reason names the fragment stage even so.
             images(s.fs, 5);
             images(s.vs, 4);
         },
         "fs > image / sampler slots"},
        {"one sampler past the block",
         [&](Stages& s, Facts& f) {
             f.block_samplers = 3;
             samplers(s.fs, 4);
         },
         "fs > image / sampler slots"},
        {"written vertex image",
         [&](Stages& s, Facts& f) {
             f.vertex_tables = true;
             images(s.vs, 1);
             s.vs.images[0].is_written = true;
         },
         "vs image written / atomic / mip fallback"},
        {"atomic vertex image",
         [&](Stages& s, Facts& f) {
             f.vertex_tables = true;
             images(s.vs, 1);
             s.vs.images[0].is_atomic = true;
         },
         "vs image written / atomic / mip fallback"},
        {"vertex image with a mip fallback",
         [&](Stages& s, Facts& f) {
             f.vertex_tables = true;
             images(s.vs, 1);
             // Any nonzero mode refuses: this case uses 2, while the fragment cases use 1.
             s.vs.images[0].mip_fallback_mode = 2;
         },
         "vs image written / atomic / mip fallback"},
        {"written fragment image", [](Stages& s, Facts&) { s.fs.images[0].is_written = true; },
         "fs image written / atomic"},
        {"atomic fragment image", [](Stages& s, Facts&) { s.fs.images[0].is_atomic = true; },
         "fs image written / atomic"},
        {"written image before a mip fallback",
         [&](Stages& s, Facts&) {
             images(s.fs, 2);
             // The image with the fallback comes first in the list and the written one second. The
             // expected reason shows that all fragment images are tested for writes before any of
             // them is tested for a fallback.
             s.fs.images[0].mip_fallback_mode = 1;
             s.fs.images[1].is_written = true;
         },
         "fs image written / atomic"},
        {"fragment mip fallback", [](Stages& s, Facts&) { s.fs.images[0].mip_fallback_mode = 1; },
         "fs mip fallback"},
    };
    for (const Case& test : cases) {
        Stages stages;
        // The vertex tables are left at their default, which is off, so a case with vertex images
        // has to turn them on to reach the later rules.
        Facts facts{.tables_ready = true, .block_images = 16, .block_samplers = 16};
        test.change(stages, facts);
        EXPECT_EQ(std::string{Vulkan::NativeColourBindlessRefusal(stages.vs, stages.fs, facts)},
                  test.reason)
            << test.what;
    }
}

} // namespace
} // namespace vk_native_colour_test
