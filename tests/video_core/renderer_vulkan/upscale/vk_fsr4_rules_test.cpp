// FSR 4 without a device: the front end's preset, sharpness and motion-sign
// rules; the model's asset tiers and names, pass and auto-exposure
// schedules, scratch sizes, preset choice and jitter sequence; the back
// end's binding table, its shader layout check over the generated
// stand-in shaders and planted binding errors, and its pipeline statistics
// line; and the draw notes that find the jitter phase and the upscaler's
// inputs (guest memory read through the checked path, also for a weights
// V# in a table the program's walker reads).
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/object_pool.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"
#include "tests/video_core/renderer_vulkan/upscale/fsr4_assets.h"
#include "tests/video_core/texture_cache/guest_runtime.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/upscale/vk_dlss.h"
#include "video_core/renderer_vulkan/upscale/vk_fsr4_aa.h"
#include "video_core/renderer_vulkan/upscale/vk_fsr4_backend.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_upscaler_notes.h"

namespace {

using Vulkan::Fsr4Aa::PresetIndex;

// --- front end -----------------------------------------------------------------

TEST(Fsr4FrontEnd, PresetAndTierFollowTheSizes) {
    struct Case {
        vk::Extent2D input;
        vk::Extent2D output;
        uint32_t preset;
        const char* name;
        const char* tier;
    };
    // The larger of the two axis ratios picks the preset, and the upper bounds are inclusive.
    // 1000x1000 to 1051x1000 grows on one axis only, yet 1.051 is past 1.05 and gives preset 1.
    // 2500/1000 is still preset 3, and 2501/1000 is the first to give 4. The tier looks at the
    // output alone: 1920x1200 leaves the 1080 tier because of its height, though nothing is
    // scaled.
    const Case cases[] = {
        {{1000, 1000}, {1050, 1050}, 0, "Native AA", "1080"},
        {{1000, 1000}, {1051, 1000}, 1, "Quality", "1080"},
        {{1000, 1000}, {1600, 1000}, 1, "Quality", "1080"},
        {{1000, 1000}, {1850, 1000}, 2, "Balanced", "1080"},
        {{1920, 1080}, {3840, 2160}, 3, "Performance", "2160"},
        {{1000, 1000}, {2500, 1000}, 3, "Performance", "2160"},
        {{1000, 1000}, {2501, 1000}, 4, "Ultra Performance", "2160"},
        {{1920, 1200}, {1920, 1200}, 0, "Native AA", "2160"},
        {{0, 0}, {2, 1}, 3, "Performance", "1080"},
        {{3840, 2160}, {7680, 4320}, 3, "Performance", "4320"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.output.width) + "x" + std::to_string(c.output.height));
        EXPECT_EQ(PresetIndex(c.input, c.output), c.preset);
        EXPECT_EQ(Vulkan::Fsr4Aa::PresetDisplayName(c.preset), c.name);
        EXPECT_STREQ(ffxFsr4V07SelectAssetTier(c.output.width, c.output.height), c.tier);
    }
    // The 7680x4320 case above is the largest size with a tier. One pixel more in width, or a zero
    // height, gives a null name, so a caller has to test the result before using it as a string.
    EXPECT_EQ(ffxFsr4V07SelectAssetTier(7681, 100), nullptr);
    EXPECT_EQ(ffxFsr4V07SelectAssetTier(100, 0), nullptr);
}

TEST(Fsr4FrontEnd, SharpnessAndMotionSignSwitches) {
    // An unset switch gives the default of 0.2. Numbers are clamped to 0..1, so "-1" ends at 0 and
    // "3" at 1.
    EXPECT_FLOAT_EQ(Vulkan::Fsr4Aa::SharpnessFrom(nullptr), 0.2f);
    EXPECT_FLOAT_EQ(Vulkan::Fsr4Aa::SharpnessFrom(""), 0.2f);
    EXPECT_FLOAT_EQ(Vulkan::Fsr4Aa::SharpnessFrom("0"), 0.0f);
    EXPECT_FLOAT_EQ(Vulkan::Fsr4Aa::SharpnessFrom("-1"), 0.0f);
    EXPECT_FLOAT_EQ(Vulkan::Fsr4Aa::SharpnessFrom("3"), 1.0f);
    EXPECT_FLOAT_EQ(Vulkan::Fsr4Aa::SharpnessFrom("0.5"), 0.5f);
    // The sign is negative by default, and "1" keeps it so: a plain positive number does not flip
    // the motion vectors, while "+" does.
    EXPECT_FLOAT_EQ(Vulkan::Fsr4Aa::MotionSignFrom(nullptr), -1.0f);
    EXPECT_FLOAT_EQ(Vulkan::Fsr4Aa::MotionSignFrom("1"), -1.0f);
    EXPECT_FLOAT_EQ(Vulkan::Fsr4Aa::MotionSignFrom("+"), 1.0f);
}

// --- model helpers ---------------------------------------------------------------

TEST(Fsr4Model, AssetSetNamesTheEighteenFiles) {
    FfxFsr4AssetSet set{};
    // Eighteen names are one pre pass, twelve model passes, one post pass, two weight files and
    // the two shared shaders. Array indices start at 0 but file names at 1, so passes[11] is
    // "pass12".
    ASSERT_TRUE(ffxFsr4V07BuildAssetSet(3, 3840, 2160, &set));
    EXPECT_EQ(set.preset, 3u);
    EXPECT_STREQ(set.tier, "2160");
    EXPECT_STREQ(set.pre, "fsr4_model_v07_i8_performance_2160_pre.spv");
    EXPECT_STREQ(set.passes[0], "fsr4_model_v07_i8_performance_2160_pass1.spv");
    EXPECT_STREQ(set.passes[11], "fsr4_model_v07_i8_performance_2160_pass12.spv");
    EXPECT_STREQ(set.post, "fsr4_model_v07_i8_performance_2160_post.spv");
    // The two .bin names carry the preset but no tier, so the output sizes of one preset share
    // their weights. The RCAS and SPD names below carry neither.
    EXPECT_STREQ(set.initializers, "fsr4_model_v07_i8_performance_initializers.bin");
    EXPECT_STREQ(set.pre_weights, "fsr4_model_v07_i8_performance_pre_weights.bin");
    EXPECT_STREQ(set.rcas, "rcas.spv");
    EXPECT_STREQ(set.spd, "spd_auto_exposure.spv");
    // Preset 5 is the last one with a name, so 6 is refused, as are a zero dimension and a null
    // result pointer.
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(6, 1920, 1080, &set));
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(0, 0, 1080, &set));
    EXPECT_FALSE(ffxFsr4V07BuildAssetSet(0, 1920, 1080, nullptr));
}

TEST(Fsr4Model, PassScheduleOfADisplaySize) {
    FfxFsr4Schedule s{};
    ASSERT_TRUE(ffxFsr4BuildDot4Schedule(1920, 1080, &s));
    // Both sizes are rounded up to a multiple of 8. 1920 and 1080 are multiples already and stay;
    // further down 1921 becomes 1928 and 1 becomes 8.
    EXPECT_EQ(s.width8, 1920u);
    EXPECT_EQ(s.height8, 1080u);
    // Entries are in pass order: 0 is the pre pass, 1 to 12 the model passes, 13 the post pass and
    // 14 RCAS. The counts round up. 1920x1080 over 16x16 is 120 by 67.5, so 68 rows; entry 9 is
    // the same size over 64x64, 30 by 16.875, so 17 rows. Rounding down would leave the bottom
    // edge of the picture undone.
    const std::array<std::array<uint32_t, 2>, 15> want{{{120, 68},
                                                        {15, 540},
                                                        {15, 540},
                                                        {8, 270},
                                                        {8, 270},
                                                        {8, 270},
                                                        {4, 135},
                                                        {4, 135},
                                                        {4, 135},
                                                        {30, 17},
                                                        {8, 270},
                                                        {8, 270},
                                                        {15, 540},
                                                        {120, 68},
                                                        {120, 68}}};
    for (uint32_t e = 0; e < 15; ++e) {
        SCOPED_TRACE(e);
        EXPECT_EQ(s.groups[e][0], want[e][0]);
        EXPECT_EQ(s.groups[e][1], want[e][1]);
        EXPECT_EQ(s.groups[e][2], 1u);
    }
    ASSERT_TRUE(ffxFsr4BuildDot4Schedule(1921, 1, &s));
    EXPECT_EQ(s.width8, 1928u);
    EXPECT_EQ(s.height8, 8u);
    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(7681, 10, &s));
    EXPECT_FALSE(ffxFsr4BuildDot4Schedule(10, 10, nullptr));
}

TEST(Fsr4Model, ScratchSizesAndTiers) {
    // The size moves in steps with the tier, not with the pixel count: a width of 1921 instead of
    // 1920 selects the 2160 tier and needs about four times the memory. The height does the same,
    // as 3840x2161 shows.
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(1920, 1080), 20'880'256u);
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(1921, 1080), 83'232'256u);
    EXPECT_STREQ(ffxFsr4V07SelectAssetTier(1921, 1080), "2160");
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(3840, 2161), 332'352'256u);
    // Zero is the answer for a size that cannot be served, either a zero dimension or a height
    // past 4320. A caller must not take it for an allocation of no bytes.
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(0, 1080), 0u);
    EXPECT_EQ(ffxFsr4GetDot4ScratchSize(1920, 4321), 0u);
}

TEST(Fsr4Model, AutoExposureSchedule) {
    FfxFsr4SpdSchedule s{};
    // One group covers 64x64 pixels, rounded up: 1920/64 is 30 and 1080/64 is 16.875, so 17, which
    // makes 30 x 17 = 510 groups. The mip count is the whole part of log2 of the larger side, 10
    // for 1920.
    ASSERT_TRUE(ffxFsr4BuildSpdSchedule(1920, 1080, &s));
    EXPECT_EQ(s.groups[0], 30u);
    EXPECT_EQ(s.groups[1], 17u);
    EXPECT_EQ(s.group_count, 510u);
    EXPECT_EQ(s.mips, 10u);
    ASSERT_TRUE(ffxFsr4BuildSpdSchedule(1, 1, &s));
    EXPECT_EQ(s.mips, 0u);
    // 8192 is 2 to the 13th, so the mip count is held at 12 here. The size is also past the 7680
    // limit of the model's own schedule, which does not apply to auto exposure.
    ASSERT_TRUE(ffxFsr4BuildSpdSchedule(8192, 8192, &s));
    EXPECT_EQ(s.mips, 12u);
    EXPECT_FALSE(ffxFsr4BuildSpdSchedule(0, 10, &s));
}

TEST(Fsr4Model, PresetChoiceAndNames) {
    // The arguments are the render width, the output width and the switch for dynamic resolution.
    // 1920/1280 is 1.5 and gives quality, 1920/960 is 2 and gives performance, 1920/640 is 3 and
    // gives ultra performance.
    EXPECT_EQ(ffxFsr4SelectModelPreset(1280, 1920, false), 1u);
    EXPECT_STREQ(ffxFsr4ModelPresetName(1), "quality");
    EXPECT_EQ(ffxFsr4SelectModelPreset(1920, 1920, false), 0u);
    EXPECT_STREQ(ffxFsr4ModelPresetName(0), "native");
    // The switch wins over the ratio: equal widths would give preset 0, but with it set the answer
    // is 5.
    EXPECT_EQ(ffxFsr4SelectModelPreset(1920, 1920, true), 5u);
    EXPECT_STREQ(ffxFsr4ModelPresetName(5), "drs");
    // A render width of 0 falls back to preset 0. The front end's PresetIndex differs here, as it
    // answered 3 for a zero input size.
    EXPECT_EQ(ffxFsr4SelectModelPreset(0, 1920, false), 0u);
    EXPECT_EQ(ffxFsr4SelectModelPreset(640, 1920, false), 4u);
    EXPECT_EQ(ffxFsr4SelectModelPreset(960, 1920, false), 3u);
    EXPECT_STREQ(ffxFsr4ModelPresetName(6), "unknown");
}

// The jitter sequence, and a phase count of 0 answered as an invalid
// argument instead of a division by zero.
TEST(Fsr4Model, JitterQueries) {
    int32_t count = 0;
    // The query answers through the pointer stored in it, so each call below overwrites `count`.
    // The count is 8 times the squared width ratio: 1920/960 is 2, and 8 x 4 is 32.
    FfxFsr4PhaseCountQueryDesc q{{kFfxFsr4PhaseCountQuery, nullptr}, 1920, 960, &count};
    EXPECT_EQ(ffxFsr4V07Query(nullptr, &q.header), 0);
    EXPECT_EQ(count, 32);
    q.second_width = 1920;
    EXPECT_EQ(ffxFsr4V07Query(nullptr, &q.header), 0);
    EXPECT_EQ(count, 8);
    // A zero divisor is answered like a ratio of 1, with 8 phases and a success code.
    q.second_width = 0;
    EXPECT_EQ(ffxFsr4V07Query(nullptr, &q.header), 0);
    EXPECT_EQ(count, 8);
    // 8 x 100000 squared would overflow 32 bits; the count stops at 256.
    q.first_width = 100000;
    q.second_width = 1;
    EXPECT_EQ(ffxFsr4V07Query(nullptr, &q.header), 0);
    EXPECT_EQ(count, 256);

    float x = 9.0f;
    float y = 9.0f;
    // The offsets are the Halton sequence in bases 2 and 3, read at index + 1 and moved down by
    // 0.5. Index 0 reads element 1, which is 1/2 and 1/3, so x is 0 and y is 1/3 - 0.5. Index 1
    // reads element 2, 1/4 and 2/3.
    FfxFsr4JitterQueryDesc j{{kFfxFsr4JitterQuery, nullptr}, 0, 8, &x, &y};
    EXPECT_EQ(ffxFsr4V07Query(nullptr, &j.header), 0);
    EXPECT_FLOAT_EQ(x, 0.0f);
    EXPECT_FLOAT_EQ(y, static_cast<float>(1.0 / 3.0 - 0.5));
    j.index = 1;
    EXPECT_EQ(ffxFsr4V07Query(nullptr, &j.header), 0);
    EXPECT_FLOAT_EQ(x, -0.25f);
    EXPECT_FLOAT_EQ(y, static_cast<float>(2.0 / 3.0 - 0.5));
    // A negative index is not wrapped into the sequence. Both axes come back as 0 - 0.5, whereas
    // wrapping -3 to 5 in a cycle of 8 would give 6 in base 2, or 0.375 - 0.5 for x.
    j.index = -3;
    EXPECT_EQ(ffxFsr4V07Query(nullptr, &j.header), 0);
    EXPECT_FLOAT_EQ(x, -0.5f);
    EXPECT_FLOAT_EQ(y, -0.5f);
    j.index = 5;
    j.phase_count = 0;
    // The marker value shows that a refused query leaves its output alone: x is still 9
    // afterwards.
    x = y = 9.0f;
    EXPECT_EQ(ffxFsr4V07Query(nullptr, &j.header), kFfxFsr4Invalid);
    EXPECT_FLOAT_EQ(x, 9.0f);
    EXPECT_EQ(ffxFsr4V07Query(nullptr, nullptr), kFfxFsr4Invalid);
}

TEST(Fsr4Model, RcasScaleAsHalf) {
    // These are the ends of the sharpness range under 2^(2s - 2): s = 0 gives 0.25 and s = 1 gives
    // 1.0. A half keeps its exponent with a bias of 15 above ten mantissa bits, so 0.25 is 13 <<
    // 10 = 0x3400. For s = 0.2 the value is about 1.3195 x 2^-2, and 0.3195 x 1024 is 327 = 0x147
    // on top of 0x3400.
    EXPECT_EQ(Vulkan::Fsr4Backend::RcasHalf(0.25f), 0x3400);
    EXPECT_EQ(Vulkan::Fsr4Backend::RcasHalf(1.0f), 0x3C00);
    // 2^(2 x 0.2 - 2), truncated.
    EXPECT_EQ(Vulkan::Fsr4Backend::RcasHalf(std::exp2(-1.6f)), 0x3547);
}

TEST(Fsr4Model, ContextArgumentsAreChecked) {
    FfxFsr4V07Context* context = nullptr;
    FfxFsr4CreateDesc desc{{kFfxFsr4CreateDescType, nullptr}, 0, 64, 64, 64, 64};
    // Without a back end, a call with good arguments has to end in Failed. The two calls with a
    // null argument must answer Invalid instead, which keeps a caller's mistake apart from a
    // missing back end.
    ffxFsr4V07SetBackendInterface(nullptr);
    EXPECT_EQ(ffxFsr4V07CreateContext(nullptr, &desc.header, nullptr), kFfxFsr4Invalid);
    EXPECT_EQ(ffxFsr4V07CreateContext(&context, nullptr, nullptr), kFfxFsr4Invalid);
    EXPECT_EQ(ffxFsr4V07CreateContext(&context, &desc.header, nullptr), kFfxFsr4Failed);
    EXPECT_EQ(ffxFsr4V07DestroyContext(nullptr), kFfxFsr4Invalid);
    // No context was ever created, so the pointer is good but the handle behind it is null.
    // Destroy and dispatch both have to refuse that, not just a null pointer.
    EXPECT_EQ(ffxFsr4V07DestroyContext(&context), kFfxFsr4Invalid);
    EXPECT_EQ(ffxFsr4V07Dispatch(&context, &desc.header), kFfxFsr4Invalid);
}

// --- back end without a device ------------------------------------------------------

TEST(Fsr4Backend, ScratchBlockBelowItsSizeIsRefusedFirst) {
    std::vector<uint8_t> scratch(kFfxFsr4ScratchSize - 1);
    FfxFsr4VkCreateInfo info{};
    // The handles are made up and only serve to be non-null. The size of the scratch block must
    // therefore be checked before either handle reaches a Vulkan call, or this test would crash.
    info.device = reinterpret_cast<VkDevice>(uintptr_t{1});
    info.physical_device = reinterpret_cast<VkPhysicalDevice>(uintptr_t{1});
    info.scratch = scratch.data();
    info.scratch_size = scratch.size();
    FfxFsr4Table table{};
    // A non-null value put here beforehand makes it visible that a failed creation clears the
    // field. It also leaves the table without a context for the calls below.
    table.context = &table;
    EXPECT_EQ(ffxFsr4VkCreateContext(&info, &table), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(table.context, nullptr);
    EXPECT_EQ(ffxFsr4VkCreateContext(nullptr, &table), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(ffxFsr4VkGetScratchMemorySize(), 7'088'896u);
    // Every exported entry answers a table without a context.
    EXPECT_EQ(ffxFsr4VkBeginFrame(&table, 1), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(ffxFsr4VkRetireFrame(nullptr, 1), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(ffxFsr4VkGetImage(&table, 0), VK_NULL_HANDLE);
    EXPECT_EQ(ffxFsr4VkGetWidth(nullptr, 0), 0u);
    // Starts at a value other than 0 to prove that the failing call writes the size as well as
    // returning null.
    uint64_t size = 5;
    EXPECT_EQ(ffxFsr4VkGetModelInitializer(&table, &size), nullptr);
    EXPECT_EQ(size, 0u);
}

// The binding table as written in the back end's description: per shader
// kind, the descriptor type of each binding 0 to 43 (-1 none).
TEST(Fsr4Backend, BindingTable) {
    using Vulkan::Fsr4Backend::ExpectedBinding;
    for (uint32_t b = 0; b < 44; ++b) {
        // Shader 5 stands for the model passes, which use four storage buffers at 0 to 3 and
        // nothing else.
        EXPECT_EQ(ExpectedBinding(5, b), b <= 3 ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER : -1) << b;
        for (const uint32_t s : {0u, 13u, 14u, 15u}) {
            // Stays -1 for bindings 36 to 42, a gap in the image passes' table between the uniform
            // buffer, the sampler and the last uniform buffer at 43.
            int want = -1;
            if (b <= 20) {
                want = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
            } else if (b <= 31 || b == 33) {
                want = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
            } else if (b == 32) {
                // Binding 32 is the one slot whose type depends on the image pass: RCAS (14) has a
                // storage image there, while 0, 13 and 15 have a storage buffer.
                want =
                    s == 14 ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            } else if (b == 34 || b == 43) {
                want = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            } else if (b == 35) {
                want = VK_DESCRIPTOR_TYPE_SAMPLER;
            }
            EXPECT_EQ(ExpectedBinding(s, b), want) << s << " " << b;
        }
    }
}

// Builds a statistic as a driver would return it. The value is a union, so only the member that
// belongs to `format` is written. Signed values are negated, so the caller's 5 is stored as -5 and
// could not pass for an unsigned number if it were printed by mistake.
VkPipelineExecutableStatisticKHR
Statistic(const char* name, VkPipelineExecutableStatisticFormatKHR format, uint64_t value) {
    VkPipelineExecutableStatisticKHR stat{};
    stat.sType = VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR;
    std::snprintf(stat.name, sizeof(stat.name), "%s", name);
    stat.format = format;
    if (format == VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_BOOL32_KHR) {
        stat.value.b32 = static_cast<VkBool32>(value);
    } else if (format == VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_FLOAT64_KHR) {
        stat.value.f64 = static_cast<double>(value);
    } else if (format == VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_INT64_KHR) {
        stat.value.i64 = -static_cast<int64_t>(value);
    } else {
        stat.value.u64 = value;
    }
    return stat;
}

// TOVI_FSR4_STATS: booleans and unsigned 64-bit values are printed, the
// other formats left out.
TEST(Fsr4Backend, PipelineStatisticsLine) {
    using Vulkan::Fsr4Backend::PipelineStatisticsLine;
    constexpr auto kBool = VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_BOOL32_KHR;
    constexpr auto kU64 = VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR;
    constexpr auto kI64 = VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_INT64_KHR;
    constexpr auto kF64 = VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_FLOAT64_KHR;
    struct Case {
        uint32_t number;
        std::vector<VkPipelineExecutableStatisticKHR> stats;
        const char* line;
    };
    // The largest 64-bit value shows that numbers are printed unsigned and in full. Skipped
    // statistics leave no gap: a list with only a float gives the same bare line as an empty list,
    // without a trailing space. Order is kept, so "Uniform" follows "Code size" directly.
    const Case cases[] = {
        {0, {}, "FSR 4 pass 0:\n"},
        {13,
         {Statistic("Registers", kU64, 48), Statistic("Spilled", kBool, 1)},
         "FSR 4 pass 13: Registers=48 Spilled=1\n"},
        {15,
         {Statistic("Code size", kU64, 18446744073709551615ull), Statistic("Ratio", kF64, 2),
          Statistic("Delta", kI64, 5), Statistic("Uniform", kBool, 0)},
         "FSR 4 pass 15: Code size=18446744073709551615 Uniform=0\n"},
        {4, {Statistic("Ratio", kF64, 2)}, "FSR 4 pass 4:\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            PipelineStatisticsLine(c.number, c.stats.data(), static_cast<uint32_t>(c.stats.size())),
            c.line);
    }
    // The longest name a driver can give (255 characters) is printed whole.
    const std::string longest(255, 'n');
    // The name field holds 256 bytes, so 255 characters and the terminator fill it exactly and
    // snprintf cuts nothing off.
    const auto stat = Statistic(longest.c_str(), kU64, 7);
    EXPECT_EQ(PipelineStatisticsLine(1, &stat, 1), "FSR 4 pass 1: " + longest + "=7\n");
}

VkResult CheckShader(const std::vector<uint32_t>& code, uint32_t number) {
    // The size is in bytes, hence the factor of 4. The struct only points at the caller's words,
    // which is enough as it is gone when the call returns. `number` selects the binding rules the
    // code is held against.
    const FfxFsr4VkShader shader{code.data(), code.size() * 4, nullptr};
    return ffxFsr4VkValidateShaderLayout(&shader, number);
}

// Turns a failed compile into an empty vector. Callers assert that it is not empty first, so a
// mistake in a test's GLSL is reported as such and not counted as a layout that was rejected.
std::vector<uint32_t> CompileOrEmpty(const std::string& source) {
    return fsr4_assets::Compile(source, "main").value_or(std::vector<uint32_t>{});
}

TEST(Fsr4Backend, LayoutCheckAcceptsTheGeneratedShaders) {
    const auto& shaders = fsr4_assets::Shaders();
    // Has to hold before the loop, which indexes the list up to 15.
    ASSERT_EQ(shaders.size(), 16u);
    for (uint32_t s = 0; s < 16; ++s) {
        EXPECT_EQ(CheckShader(shaders[s], s), VK_SUCCESS) << s;
    }
    // A model pass is no image pass and the other way round.
    EXPECT_EQ(CheckShader(shaders[1], 0), VK_ERROR_INVALID_SHADER_NV);
    EXPECT_EQ(CheckShader(shaders[0], 1), VK_ERROR_INVALID_SHADER_NV);
    // Shader numbers run from 0 to 15, so 16 has no binding rules and is refused although the code
    // itself passes as shader 0.
    EXPECT_EQ(CheckShader(shaders[0], 16), VK_ERROR_INVALID_SHADER_NV);
}

TEST(Fsr4Backend, LayoutCheckRejectsPlantedBindingErrors) {
    // Shared start of each source below. A binding declared without a set lands in set 0, the set
    // the check expects.
    const std::string head = "#version 450\nlayout(local_size_x = 1) in;\n";
    struct Case {
        const char* what;
        std::string body;
        uint32_t shader;
        VkResult want;
    };
    // Sources that append this must name their image `img`.
    const std::string use_image = "void main() { imageStore(img, ivec2(0), vec4(0)); }\n";
    // Most errors sit next to a variant that passes, so that the verdict can only come from the
    // planted difference: the same image at 32 is right for RCAS and wrong for the pre pass, and a
    // model pass may use binding 3 but not 4. Binding 44 is past the end of the table, while 36
    // lies inside it but has no type. A combined sampler is refused at 3 because a plain sampled
    // image belongs there.
    const Case cases[] = {
        {"storage image at 21", "layout(binding = 21) uniform writeonly image2D img;\n" + use_image,
         0, VK_SUCCESS},
        {"set 1", "layout(set = 1, binding = 21) uniform writeonly image2D img;\n" + use_image, 0,
         VK_ERROR_INVALID_SHADER_NV},
        {"binding 44", "layout(binding = 44) uniform writeonly image2D img;\n" + use_image, 0,
         VK_ERROR_INVALID_SHADER_NV},
        {"binding 36", "layout(binding = 36) uniform writeonly image2D img;\n" + use_image, 0,
         VK_ERROR_INVALID_SHADER_NV},
        {"sampled image where a storage image belongs",
         "layout(binding = 21) uniform texture2D tex;\nlayout(binding = 35) uniform sampler s;\n"
         "layout(binding = 22) uniform writeonly image2D img;\n"
         "void main() { imageStore(img, ivec2(0), texelFetch(sampler2D(tex, s), ivec2(0), 0)); "
         "}\n",
         0, VK_ERROR_INVALID_SHADER_NV},
        {"a binding twice",
         "layout(binding = 21) uniform writeonly image2D img;\n"
         "layout(binding = 21) uniform writeonly image2D img2;\n"
         "void main() { imageStore(img, ivec2(0), vec4(0)); imageStore(img2, ivec2(0), vec4(0)); "
         "}\n",
         0, VK_ERROR_INVALID_SHADER_NV},
        {"storage image at 32 in RCAS",
         "layout(binding = 32) uniform writeonly image2D img;\n" + use_image, 14, VK_SUCCESS},
        {"storage image at 32 in the pre pass",
         "layout(binding = 32) uniform writeonly image2D img;\n" + use_image, 0,
         VK_ERROR_INVALID_SHADER_NV},
        {"model pass with binding 4",
         "layout(binding = 4) buffer B { uint d[]; } b;\nvoid main() { b.d[0] = 1u; }\n", 3,
         VK_ERROR_INVALID_SHADER_NV},
        {"model pass with binding 3",
         "layout(binding = 3) buffer B { uint d[]; } b;\nvoid main() { b.d[0] = 1u; }\n", 3,
         VK_SUCCESS},
        {"combined image sampler",
         "layout(binding = 3) uniform sampler2D tex;\n"
         "layout(binding = 21) uniform writeonly image2D img;\n"
         "void main() { imageStore(img, ivec2(0), texelFetch(tex, ivec2(0), 0)); }\n",
         0, VK_ERROR_INVALID_SHADER_NV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint32_t> code = CompileOrEmpty(head + c.body);
        ASSERT_FALSE(code.empty());
        EXPECT_EQ(CheckShader(code, c.shader), c.want);
    }
    // A binding without its DescriptorSet decoration: the decoration
    // removed from a good shader's words.
    std::vector<uint32_t> code = CompileOrEmpty(head + cases[0].body);
    ASSERT_FALSE(code.empty());
    // SPIR-V instructions start after a header of five words. The first word of each holds its
    // length in words in the upper half and its opcode in the lower, so 0x00040047 is an
    // OpDecorate (71) of four words: opcode, target, decoration, value. Stepping by the length
    // lands on the next instruction.
    for (size_t at = 5; at < code.size();) {
        const uint32_t count = code[at] >> 16;
        if ((code[at] & 0xFFFF) == 71 && count >= 4 && code[at + 2] == 34) {
            // Only the decoration word changes. The length stays 4, so the stream can still be
            // walked and the refusal comes from the absent set rather than from broken framing.
            code[at + 2] = 0; // RelaxedPrecision instead of DescriptorSet
        }
        at += count;
    }
    EXPECT_EQ(CheckShader(code, 0), VK_ERROR_INVALID_SHADER_NV);
}

TEST(Fsr4Backend, LayoutCheckRejectsDamagedWords) {
    const std::vector<uint32_t>& good = fsr4_assets::Shaders()[13];
    ASSERT_FALSE(good.empty());
    // Each check below starts from a fresh copy of the good shader, so one kind of damage is
    // tested at a time.
    std::vector<uint32_t> code = good;
    code[0] = 0x12345678;
    EXPECT_EQ(CheckShader(code, 13), VK_ERROR_INVALID_SHADER_NV);
    code = good;
    // Word 3 of the header is the id bound, one more than the highest id in use. Zero can hold no
    // id, and further down 1,048,577 is one past 2^20. A reader that sizes a table by this word
    // needs both limits.
    code[3] = 0;
    EXPECT_EQ(CheckShader(code, 13), VK_ERROR_INVALID_SHADER_NV);
    code = good;
    code[3] = 1'048'577;
    EXPECT_EQ(CheckShader(code, 13), VK_ERROR_INVALID_SHADER_NV);
    code = good;
    code.push_back(4u << 16 | 1u); // four words claimed, one present
    EXPECT_EQ(CheckShader(code, 13), VK_ERROR_INVALID_SHADER_NV);
    code = good;
    code[5] = 0xFFFF0000 | (code[5] & 0xFFFF); // a word count past the end
    EXPECT_EQ(CheckShader(code, 13), VK_ERROR_INVALID_SHADER_NV);
    // Four words are less than the header, so there is not even a first instruction to look at.
    code.assign(good.begin(), good.begin() + 4);
    EXPECT_EQ(CheckShader(code, 13), VK_ERROR_INVALID_SHADER_NV);
    // Two bytes short of a whole word: a size that is no multiple of 4 is refused instead of being
    // rounded.
    const FfxFsr4VkShader odd{good.data(), good.size() * 4 - 2, nullptr};
    EXPECT_EQ(ffxFsr4VkValidateShaderLayout(&odd, 13), VK_ERROR_INVALID_SHADER_NV);
    EXPECT_EQ(ffxFsr4VkValidateShaderLayout(nullptr, 13), VK_ERROR_INVALID_SHADER_NV);
}

// --- draw notes ------------------------------------------------------------------------

using namespace Vulkan::Dlss;

// The registers hold a program address without its low 8 bits, so these addresses end in 00. Any
// lower bits would be lost in DrawOf and the program would not be recognised.
constexpr u64 kWeightsProgram = 0x12345600;
constexpr u64 kEdgesProgram = 0x22345600;
constexpr u64 kResolveProgram = 0x32345600;
// Index of the pixel stage's first user-data register; dword n of the user data is at kUserData +
// n.
constexpr u32 kUserData = AmdGpu::Reg::SpiShaderPgmLoPs + AmdGpu::Reg::UserDataFromLo;

// Guest memory for the notes: one page of a test arena below 2^40, the
// rest of the address space unmapped.
struct NoteMemory {
    u64 Address(u64 offset = 0) const {
        return arena.Address(offset);
    }
    test::BackedArena arena{4096};
    // Must stay below `arena`: members are initialised in the order they are declared, and this
    // one calls into the arena. Tests write through this pointer and put Address() into registers.
    u8* bytes = arena.At(0);
};

// A register file that is zero except for the pixel program's address, which is split as the
// hardware does: bits 8 to 39 in the low register, the rest in the high one. 0x12345600 becomes
// 0x123456 and 0. User data that a test does not set therefore reads as 0.
std::unique_ptr<AmdGpu::Regs> DrawOf(u64 program) {
    auto regs = std::make_unique<AmdGpu::Regs>();
    std::fill_n(regs->WritableWords(), AmdGpu::kNumRegs, 0);
    (*regs)[AmdGpu::Reg::SpiShaderPgmLoPs] = static_cast<u32>(program >> 8);
    (*regs)[AmdGpu::Reg::SpiShaderPgmHiPs] = static_cast<u32>(program >> 40);
    return regs;
}

// The weights shader's constant buffer: a V# in user data 4..7 over
// `stride` x `count` bytes at `base`.
void SetWeightsBuffer(AmdGpu::Regs& regs, u64 base, u32 stride, u32 count) {
    regs[kUserData + 4] = static_cast<u32>(base);
    // The stride shares this word with the upper address bits and starts at bit 16, so the base
    // must stay below 2^48. The fourth word of the V# is left as it is.
    regs[kUserData + 5] = static_cast<u32>(base >> 32) | stride << 16;
    regs[kUserData + 6] = count;
}

TEST(UpscalerDrawNotes, JitterPhaseFromTheWeightsBuffer) {
    NoteMemory memory;
    g_weights_ps.store(kWeightsProgram);
    // Dword of the user data where the V# starts, matching SetWeightsBuffer. With no walker set,
    // the V# is taken straight from the registers.
    g_weights_ud.store(4);
    g_weights_walker.store(nullptr);
    struct Case {
        float x;
        float y;
        float w;
        u32 stride;
        u32 count;
        u8 phase;
    };
    // With y and w at 0, x selects the phase: 1, 2 and 0 give 1, 2 and 3, and other values give 0.
    // The row with 99.5 in w gives phase 4 and takes x and y as the jitter. The last four rows
    // test the buffer size: the third float ends at 0x38 + 4 = 60 bytes, so 59 is too small and 60
    // enough. With a stride of 0 the count is itself the size in bytes.
    const Case cases[] = {
        {1.0f, 0.0f, 0.0f, 4, 16, 1},  {2.0f, 0.0f, 0.0f, 4, 16, 2},   {0.0f, 0.0f, 0.0f, 4, 16, 3},
        {0.5f, 0.0f, 0.0f, 4, 16, 0},  {1.5f, 0.0f, 0.0f, 4, 16, 0},   {2.5f, 0.0f, 0.0f, 4, 16, 0},
        {-0.5f, 0.0f, 0.0f, 4, 16, 0}, {0.3f, -0.7f, 99.5f, 4, 16, 4}, {1.0f, 0.0f, 0.0f, 59, 1, 0},
        {1.0f, 0.0f, 0.0f, 60, 1, 1},  {1.0f, 0.0f, 0.0f, 0, 59, 0},   {1.0f, 0.0f, 0.0f, 0, 60, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + " w " + std::to_string(c.w) + " stride " +
                     std::to_string(c.stride) + " count " + std::to_string(c.count));
        std::memcpy(memory.bytes + 0x30, &c.x, 4);
        std::memcpy(memory.bytes + 0x34, &c.y, 4);
        std::memcpy(memory.bytes + 0x38, &c.w, 4);
        auto regs = DrawOf(kWeightsProgram);
        SetWeightsBuffer(*regs, memory.Address(), c.stride, c.count);
        // No case expects 7, so a draw that leaves the phase untouched cannot pass as one that set
        // it to 0.
        t_phase = 7;
        NoteDraw(*regs);
        EXPECT_EQ(t_phase, c.phase);
        if (c.phase == 4) {
            EXPECT_FLOAT_EQ(t_jitter[0], c.x);
            EXPECT_FLOAT_EQ(t_jitter[1], c.y);
        }
    }
    // A base outside guest memory is not read: phase 0, no fault.
    for (const u64 base : {u64{0x10000}, u64{0xFFFFFFFF00}, memory.Address(4096 - 0x30)}) {
        auto regs = DrawOf(kWeightsProgram);
        // The third base lies inside the mapped page, but the constants at +0x30 begin exactly at
        // its end. Checking only the base address would let that read through.
        SetWeightsBuffer(*regs, base, 4, 16);
        t_phase = 7;
        NoteDraw(*regs);
        EXPECT_EQ(t_phase, 0) << std::hex << base;
    }
    // A V# past the user data without a walker: phase 0.
    g_weights_ud.store(14);
    t_phase = 7;
    // A V# at dword 14 covers 14 to 17, two more than the 16 user-data registers hold. Only a
    // walker could supply the rest.
    NoteDraw(*DrawOf(kWeightsProgram));
    EXPECT_EQ(t_phase, 0);
    // Another program leaves the phase as it was.
    t_phase = 2;
    NoteDraw(*DrawOf(0x44445500));
    EXPECT_EQ(t_phase, 2);
    // The notes are globals shared by the tests in this process. With the program cleared, later
    // draws do not match it.
    g_weights_ps.store(0);
}

// A program's walker for a table whose address is in user data 0/1: table
// words 0..3 land in flat words 16..19, past the 16 user-data registers.
Shader::PersistentSrtInfo WeightsTableWalker() {
    namespace IR = Shader::IR;
    Common::ObjectPool<IR::Inst> inst_pool{64};
    Common::ObjectPool<IR::Block> block_pool{4};
    Shader::Info info;
    // A readable table while the pass runs the new walker once.
    std::array<u32, 64> table{};
    // The pass calls the walker it has just built, so user data 0 and 1 need a real host address
    // at that moment. The contents are zeros and do not matter.
    const u64 table_address = reinterpret_cast<u64>(table.data());
    std::array<u32, 16> user_data{};
    user_data[0] = static_cast<u32>(table_address);
    user_data[1] = static_cast<u32>(table_address >> 32);
    info.user_data = user_data;
    IR::Program program{info};
    IR::Block* const block = block_pool.Create(inst_pool);
    program.blocks.push_back(block);
    // The block has to be in both lists by hand, as no control-flow pass runs here to fill them.
    program.post_order_blocks.push_back(block);
    IR::IREmitter ir{*block};
    // Low and high half of the table address as one pair, the form in which ReadConst takes its
    // base. The offsets below count dwords, so 0 to 3 are the four words of one V#.
    const IR::Value root =
        ir.CompositeConstruct(ir.GetUserData(IR::ScalarReg{0}), ir.GetUserData(IR::ScalarReg{1}));
    for (const u32 offset : {0u, 1u, 2u, 3u}) {
        (void)ir.ReadConst(root, IR::U32{IR::Value{offset}});
    }
    Shader::Optimization::FlattenExtendedUserdataPass(program);
    // Only this result leaves the function. The IR, its pools and the local table are gone when
    // NoteDraw runs the walker, which then takes the table address from the draw's registers.
    return info.srt_info;
}

// The weights V# past the user data: the walk reads its table through
// checked guest reads; a table that is unmapped, past 2^40 or runs off the
// end of guest memory gives phase 0 without a fault.
TEST(UpscalerDrawNotes, WeightsPastTheUserDataThroughTheCheckedWalk) {
    NoteMemory memory;
    const Shader::PersistentSrtInfo srt = WeightsTableWalker();
    ASSERT_NE(srt.walker_func, nullptr);
    // 16 user-data registers and the four table words make 20, the least that holds a V# at flat
    // word 16.
    ASSERT_GE(srt.flattened_bufsize_dw, 20u);
    g_weights_ps.store(kWeightsProgram);
    // The index now counts in the flat list, where 16 is the first word after the user data, so
    // the walker is needed to reach it.
    g_weights_ud.store(16);
    g_weights_flat_dw.store(srt.flattened_bufsize_dw);
    g_weights_walker_size.store(srt.walker_code_size);
    g_weights_walker.store(srt.walker_func);
    // The constants at 0x100 (x = 1.0 at +0x30: phase 1); V#s naming them
    // at 0x800, naming an unmapped buffer at 0x900.
    const float one = 1.0f;
    std::memcpy(memory.bytes + 0x130, &one, 4);
    // Writes a V# into guest memory with a stride of 4 and 16 records, 64 bytes in all, enough for
    // the 60 that the constants need.
    const auto put_sharp = [&](u64 offset, u64 base) {
        const u32 words[4] = {static_cast<u32>(base), static_cast<u32>(base >> 32) | 4u << 16, 16,
                              0};
        std::memcpy(memory.bytes + offset, words, sizeof(words));
    };
    put_sharp(0x800, memory.Address(0x100));
    put_sharp(0x900, 0x10000);
    struct Case {
        const char* name;
        u64 table;
        u8 phase;
    };
    // Each failing row breaks a different step. At 0x900 the table can be read but the buffer it
    // names cannot. At 4096 - 8 the first two words are mapped and the last two are not, so the
    // check must cover the whole read. The address past 2^40 needs the high register to be taken
    // into account.
    const Case cases[] = {
        {"table in guest memory", memory.Address(0x800), 1},
        {"constants unmapped", memory.Address(0x900), 0},
        {"table unmapped", 0x10000, 0},
        {"table past 2^40", (u64{1} << 40) + 0x800, 0},
        {"table across the end of guest memory", memory.Address(4096 - 8), 0},
        {"table at 0", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto regs = DrawOf(kWeightsProgram);
        (*regs)[kUserData] = static_cast<u32>(c.table);
        (*regs)[kUserData + 1] = static_cast<u32>(c.table >> 32);
        t_phase = 7;
        NoteDraw(*regs);
        EXPECT_EQ(t_phase, c.phase);
    }
    // A flat list too short for the V#: phase 0.
    g_weights_flat_dw.store(19);
    // Uses the table that gave phase 1 above, so only the length is at fault: words 16 to 19 need
    // a list of 20, and it is now 19.
    auto regs = DrawOf(kWeightsProgram);
    (*regs)[kUserData] = static_cast<u32>(memory.Address(0x800));
    (*regs)[kUserData + 1] = static_cast<u32>(memory.Address(0x800) >> 32);
    t_phase = 7;
    NoteDraw(*regs);
    EXPECT_EQ(t_phase, 0);
    // Puts the shared notes back to empty, so that no later draw runs this walker.
    g_weights_walker.store(nullptr);
    g_weights_walker_size.store(0);
    g_weights_flat_dw.store(0);
    g_weights_ud.store(0);
    g_weights_ps.store(0);
}

// An 8-word image T# at user data `dword`: base, data format and number
// format, width and height.
void SetTexture(AmdGpu::Regs& regs, u32 dword, u64 base, u32 dfmt, u32 nfmt, u32 width,
                u32 height) {
    // The address is stored without its low 8 bits, 32 bits here and 6 more in the next word, so
    // `base` must be a multiple of 256.
    regs[kUserData + dword] = static_cast<u32>(base >> 8);
    regs[kUserData + dword + 1] = (static_cast<u32>(base >> 40) & 0x3F) | dfmt << 20 | nfmt << 26;
    // Sizes are stored less one, with the height from bit 14 on: 1280x720 is kept as 1279 and 719.
    // A size of 0 would wrap and spill into other fields.
    regs[kUserData + dword + 2] = (width - 1) | (height - 1) << 14;
    // The top four bits hold the resource type, 9 for a 2D image. The remaining four words are not
    // written and stay 0 after DrawOf.
    regs[kUserData + dword + 3] = 0x80000000u | 9u << 28;
}

// Stands in for a recompiled pixel shader. Each dword given becomes an image whose T# starts at
// that place in the user data, which is how a tap finds the descriptors in a later draw.
Shader::Info TapInfo(u64 hash, std::vector<u32> dwords) {
    Shader::Info info{};
    info.stage = Shader::Stage::Fragment;
    info.l_stage = Shader::LogicalStage::Fragment;
    info.pgm_hash = hash;
    for (const u32 d : dwords) {
        Shader::ImageResource image{};
        image.sharp_idx = d;
        info.images.push_back(image);
    }
    return info;
}

TEST(UpscalerDrawNotes, TapDrawsNoteTheInputs) {
    g_edges_tap.Clear();
    g_resolve_tap.Clear();
    // Ties the program address to the shader with this hash, so that NoteDraw can match a draw by
    // address. A T# is eight dwords long, so two of them at 0 and 8 fill the 16 user-data
    // registers.
    g_edges_tap.Note(TapInfo(EdgesShaderHash, {0, 8}), kEdgesProgram);
    g_resolve_tap.Note(TapInfo(ResolveShaderHash, {0, 8}), kResolveProgram);
    g_inputs_seen.store(false);
    {
        auto regs = DrawOf(kEdgesProgram);
        SetTexture(*regs, 0, 0x7770000, 10, 0, 64, 32);
        SetTexture(*regs, 8, 0x8880000, 10, 0, 64, 32);
        (*regs)[AmdGpu::Reg::DbZReadBase] = 0x99900;
        NoteDraw(*regs);
        EXPECT_EQ(g_color_addr.load(), 0x7770000u);
        EXPECT_TRUE(g_inputs_seen.load());
        // The depth register also leaves out the low 8 bits: 0x99900 << 8 is 0x9990000.
        EXPECT_EQ(g_depth_addr.load(), 0x9990000u);
    }
    {
        // The first image of format 10 is the colour; images of other
        // formats are passed over.
        auto regs = DrawOf(kEdgesProgram);
        SetTexture(*regs, 0, 0x1110000, 5, 7, 64, 32);
        SetTexture(*regs, 8, 0x2220000, 10, 0, 64, 32);
        NoteDraw(*regs);
        EXPECT_EQ(g_color_addr.load(), 0x2220000u);
        // This draw's depth base is 0, and the address from the block before survives. The blocks
        // depend on one another in this order.
        EXPECT_EQ(g_depth_addr.load(), 0x9990000u);
    }
    {
        auto regs = DrawOf(kResolveProgram);
        SetTexture(*regs, 0, 0x3330000, 10, 0, 64, 32);
        // For the resolve program the image of format 5 with number format 7 is the motion input,
        // and its size is taken as the game's render size. The 64x32 image before it must not be
        // used for either.
        SetTexture(*regs, 8, 0x4440000, 5, 7, 1280, 720);
        (*regs)[AmdGpu::Reg::CbColor0Base] = 0x55500;
        (*regs)[AmdGpu::Reg::CbColor0Base + 3] = 0x12;
        (*regs)[AmdGpu::Reg::CbColor0Base + 4] = 0x80;
        NoteDraw(*regs);
        EXPECT_EQ(g_motion_addr.load(), 0x4440000u);
        EXPECT_EQ(g_game_width.load(), 1280u);
        EXPECT_EQ(g_game_height.load(), 720u);
        // 0x55500 << 8 is 0x5550000, and the 0x12 written three registers after the base shows up
        // in the low bits. The next block leaves that register at 0 and gets the bare base.
        EXPECT_EQ(g_hud_addr.load(), 0x5550012u);
    }
    {
        // No 16_16 float image: the HUD address is still noted.
        auto regs = DrawOf(kResolveProgram);
        (*regs)[AmdGpu::Reg::CbColor0Base] = 0x66600;
        NoteDraw(*regs);
        // The user data is zero here, so no image qualifies and the motion address of the previous
        // block is kept rather than cleared.
        EXPECT_EQ(g_motion_addr.load(), 0x4440000u);
        EXPECT_EQ(g_hud_addr.load(), 0x6660000u);
    }
    g_edges_tap.Clear();
    g_resolve_tap.Clear();
    // Puts the starting values back, because the addresses and the game size are globals that
    // outlive this test.
    g_color_addr.store(kReferenceColourAddr);
    g_motion_addr.store(kReferenceMotionAddr);
    g_depth_addr.store(kReferenceDepthAddr);
    g_hud_addr.store(0);
    g_game_width.store(1920);
    g_game_height.store(1080);
    g_inputs_seen.store(false);
}

} // namespace
