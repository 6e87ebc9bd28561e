// Native pipeline variants' rules: the eligibility table in its order, the
// records binding, and the native-emit record the switches give.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "shader_recompiler/ir/attribute.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_variant.h"

namespace vk_native_variant_test {

namespace {

using Shader::BufferType;
using Shader::LogicalStage;

// Gives a buffer the rules accept for a vertex stage: guest kind and 32-bit loads. The cases then
// spoil one property at a time.
Shader::BufferResource Buffer(BufferType type = BufferType::Guest) {
    Shader::BufferResource buffer{};
    buffer.buffer_type = type;
    buffer.used_types = Shader::IR::Type::U32;
    return buffer;
}

// An eligible pipeline: a fragment stage without resources and a vertex
// stage reading two guest buffers.
struct Stages {
    Shader::Info fs{};
    Shader::Info vs{};
    // Not entered in infos by the constructor; cases plug it in as a geometry or tessellation
    // stage. It stays empty, so the refusal comes from the stage being present, not from its
    // contents.
    Shader::Info extra{};
    // Holds pointers to the members above, so a copied Stages would still point into the original.
    // The tests build it in place and pass it by reference.
    Vulkan::StageInfos infos{};
    Stages() {
        vs.buffers.push_back(Buffer());
        vs.buffers.push_back(Buffer());
        infos[static_cast<size_t>(LogicalStage::Fragment)] = &fs;
        infos[static_cast<size_t>(LogicalStage::Vertex)] = &vs;
    }
};

TEST(NativeVariant, EligibilityTableInOrder) {
    struct Case {
        const char* what;
        // Gets the eligible stages and the stages register, which starts at 0, and changes
        // whichever the case is about.
        std::function<void(Stages&, u32&)> change;
        std::string reason;
    };
    // An empty reason means the pipeline is accepted. Where a case breaks two rules at once, the
    // expected text shows which rule is tested first, so reordering the checks fails here.
    const Case cases[] = {
        {"eligible", [](Stages&, u32&) {}, ""},
        {"no fragment stage",
         [](Stages& s, u32&) { s.infos[static_cast<size_t>(LogicalStage::Fragment)] = nullptr; },
         ""},
        {"stages register", [](Stages&, u32& stages) { stages = 0x45; }, "stages"},
        {"stages register before no vs",
         [](Stages& s, u32& stages) {
             // Breaks two rules, a nonzero register and a missing vertex stage; "stages" as the
             // answer fixes the register check as the earlier one.
             stages = 1;
             s.infos[static_cast<size_t>(LogicalStage::Vertex)] = nullptr;
         },
         "stages"},
        {"no vs",
         [](Stages& s, u32&) { s.infos[static_cast<size_t>(LogicalStage::Vertex)] = nullptr; },
         "no vs"},
        {"geometry",
         [](Stages& s, u32&) { s.infos[static_cast<size_t>(LogicalStage::Geometry)] = &s.extra; },
         "extra stage"},
        {"tessellation",
         [](Stages& s, u32&) {
             s.infos[static_cast<size_t>(LogicalStage::TessellationEval)] = &s.extra;
         },
         "extra stage"},
        {"fs buffer", [](Stages& s, u32&) { s.fs.buffers.push_back(Buffer()); }, "fs resources"},
        {"fs one user-data register", [](Stages& s, u32&) { s.fs.ud_mask = 1; }, "fs resources"},
        {"fs guest memory", [](Stages& s, u32&) { s.fs.has_readconst = true; }, "fs resources"},
        {"vs image", [](Stages& s, u32&) { s.vs.images.push_back({}); }, "vs images"},
        {"vs sampler", [](Stages& s, u32&) { s.vs.samplers.push_back({}); }, "vs images"},
        {"vs guest memory", [](Stages& s, u32&) { s.vs.has_readconst = true; }, "vs images"},
        {"vs vertex index",
         [](Stages& s, u32&) {
             // One recorded load of the attribute is enough for a refusal, and the reason carries
             // the attribute's name.
             s.vs.loads[static_cast<size_t>(Shader::IR::Attribute::VertexId)] = 1;
         },
         "vs reads VertexId"},
        {"vs no buffer", [](Stages& s, u32&) { s.vs.buffers.clear(); }, "vs buffer count"},
        {"vs 39 buffers",
         [](Stages& s, u32&) {
             // Adds 37 to the two buffers already there. 39 is the largest count accepted.
             while (s.vs.buffers.size() < 39) {
                 s.vs.buffers.push_back(Buffer());
             }
         },
         ""},
        {"vs 40 buffers",
         [](Stages& s, u32&) {
             // One buffer more than the case above, which is the first count refused at the upper
             // end.
             while (s.vs.buffers.size() < 40) {
                 s.vs.buffers.push_back(Buffer());
             }
         },
         "vs buffer count"},
        {"vs clip planes",
         [](Stages& s, u32&) { s.vs.buffers[1] = Buffer(BufferType::ClipPlanes); }, ""},
        {"vs flat user data buffer",
         [](Stages& s, u32&) { s.vs.buffers[1] = Buffer(BufferType::SrtFlatbuf); },
         "vs buffer kind"},
        {"vs written buffer", [](Stages& s, u32&) { s.vs.buffers[0].is_written = true; },
         "vs buffer kind"},
        {"vs texel buffer", [](Stages& s, u32&) { s.vs.buffers[0].is_formatted = true; },
         "vs buffer kind"},
        {"vs 16-bit loads",
         [](Stages& s, u32&) {
             // The mask still contains the accepted 32-bit width, so a single other width beside
             // it is enough to refuse.
             s.vs.buffers[0].used_types = Shader::IR::Type::U16 | Shader::IR::Type::U32;
         },
         "vs buffer load width"},
        {"vs 64-bit loads",
         [](Stages& s, u32&) { s.vs.buffers[1].used_types = Shader::IR::Type::U64; },
         "vs buffer load width"},
        {"kind before width",
         [](Stages& s, u32&) {
             // Buffer 0 has a bad width and buffer 1 a bad kind. A loop testing kind and then
             // width per buffer would stop at buffer 0 with the width reason; the expected answer
             // needs all kinds checked before any width.
             s.vs.buffers[0].used_types = Shader::IR::Type::U8;
             s.vs.buffers[1].is_written = true;
         },
         "vs buffer kind"},
    };
    for (const Case& test : cases) {
        // Built afresh for each case, so no change carries over into the next one.
        Stages stages;
        u32 register_value = 0;
        test.change(stages, register_value);
        // Wrapping the result in a string compares the text and not the pointer.
        EXPECT_EQ(std::string{Vulkan::NativeVariantRefusal(register_value, stages.infos)},
                  test.reason)
            << test.what;
    }
}

TEST(NativeVariant, RecordsBindingFollowsThePipelinesOwn) {
    Stages stages;
    stages.vs.buffers.push_back(Buffer(BufferType::ClipPlanes));
    // The two guest buffers and the clip planes take three bindings, 0 to 2, so the records go to
    // 3. The fragment stage has no resources, so passing it or null gives the same number.
    EXPECT_EQ(Vulkan::NativeVariantRecordsBinding(&stages.fs, stages.vs), 3u);
    EXPECT_EQ(Vulkan::NativeVariantRecordsBinding(nullptr, stages.vs), 3u);
}

TEST(NativeVariant, EmitRecordFromTheSwitches) {
    struct Case {
        Vulkan::NativeVariantSwitches switches;
        bool page_table, report, segments, compare;
    };
    // Level 1 of the page table switches it on without its report, and level 2 adds the report.
    // The last row asks for segments and their comparison with the page table at 0, and both stay
    // off: segments depend on the page table.
    const Case cases[] = {
        // Without the ring nothing past the records is on, whatever the
        // page-table and segment switches say.
        {{.ring = false, .page_table = 2, .segments = 2, .segment_compare = true},
         false,
         false,
         false,
         false},
        {{.ring = true}, false, false, false, false},
        {{.ring = true, .page_table = 1, .segments = 1}, true, false, true, false},
        {{.ring = true, .page_table = 2, .segments = 2, .segment_compare = true},
         true,
         true,
         true,
         true},
        {{.ring = true, .page_table = 0, .segments = 1, .segment_compare = true},
         false,
         false,
         false,
         false},
    };
    for (const Case& test : cases) {
        const Shader::NativeEmit record = Vulkan::NativeVariantEmit(7, test.switches);
        // Holds for the row without the ring as well: the record is active and its bindings are
        // numbered even when nothing else is on.
        EXPECT_TRUE(record.active);
        // The first argument is the records binding and the other two follow it directly, so 7
        // gives 7, 8 and 9 whatever the switches say.
        EXPECT_EQ(record.records_binding, 7u);
        EXPECT_EQ(record.table_binding, 8u);
        EXPECT_EQ(record.page_table_report_binding, 9u);
        EXPECT_EQ(record.ring, test.switches.ring);
        EXPECT_EQ(record.page_table, test.page_table);
        EXPECT_EQ(record.page_table_report, test.report);
        EXPECT_EQ(record.segments, test.segments);
        EXPECT_EQ(record.segment_compare, test.compare);
        // None of the switches tested here may turn these on. They are joined into one check, so a
        // failure does not say which flag was set.
        EXPECT_FALSE(record.vertex_pull || record.draw_id_passthrough || record.vertex_compare ||
                     record.bindless_fragment || record.bindless_vertex ||
                     record.second_vertex_buffer);
    }
}

TEST(NativeVariant, SixtyFourLinesAreShared) {
    u32 allowed = 0;
    // 100 calls go past the limit: with 64 lines, the first 64 are allowed and the other 36
    // refused. The count is kept between calls, so the check needs the whole allowance unspent
    // when it starts.
    for (u32 i = 0; i < 100; ++i) {
        allowed += Vulkan::NativeVariantLineAllowed() ? 1 : 0;
    }
    EXPECT_EQ(allowed, Vulkan::kNativeVariantLines);
}

} // namespace

} // namespace vk_native_variant_test
