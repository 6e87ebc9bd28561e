// GCN image instructions through the whole pipeline on lavapipe: images and
// samplers described by T# and S# in user SGPRs, texels compared with a
// reference computed here on the CPU.
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "compute_runner.h"
#include "gcn_compute.h"

namespace {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using spirv_testing::GcnCompute;
using spirv_testing::TestImage;
using spirv_testing::TestSampler;

constexpr u32 Threads = GcnCompute::GroupSize;

#define RUN_OR_SKIP(outcome)                                                                   \
    if (!(outcome).assembled) {                                                                \
        GTEST_SKIP() << "llvm-mc-14 is not installed";                                         \
    }                                                                                          \
    if ((outcome).skipped) {                                                                   \
        GTEST_SKIP() << (outcome).error;                                                       \
    }                                                                                          \
    ASSERT_TRUE((outcome).error.empty()) << (outcome).error

u32 F(f32 value) {
    return std::bit_cast<u32>(value);
}

f32 AsFloat(u32 bits) {
    return std::bit_cast<f32>(bits);
}

// Bytes with a pattern that differs per texel and per byte.
std::vector<u8> Pattern(size_t bytes, u32 seed) {
    std::vector<u8> data(bytes);
    u32 state = seed * 0x9E3779B9U + 1;
    for (u8& byte : data) {
        state = state * 1664525U + 1013904223U;
        byte = static_cast<u8>(state >> 24);
    }
    return data;
}

// Words of a float image: each texel's components from its index.
std::vector<u8> FloatTexels(u32 texels, u32 components, f32 scale) {
    std::vector<u8> data(size_t{texels} * components * 4);
    for (u32 t = 0; t < texels; ++t) {
        for (u32 c = 0; c < components; ++c) {
            const f32 value = static_cast<f32>(t) * scale + static_cast<f32>(c) * 0.25f;
            std::memcpy(&data[(size_t{t} * components + c) * 4], &value, 4);
        }
    }
    return data;
}

u32 Word(const std::vector<u8>& bytes, size_t index) {
    u32 word;
    std::memcpy(&word, &bytes[index * 4], 4);
    return word;
}

class SpirvImages : public ::testing::Test {
protected:
    void SetUp() override {
        gcn.profile = spirv_testing::DeviceProfile();
    }
    GcnCompute gcn;
};

// A texel copied from a sampled image to a storage image of the same format
// and shape at the thread's coordinates, its components reversed.
struct LoadStoreCase {
    const char* name;
    ImageType type;
    DataFormat data_format;
    NumberFormat number_format;
    u32 width, height, depth;
    u32 texel_size; // bytes; 4 components of texel_size / 4 bytes
    const char* coords; // v4..v7 from the thread index v1
    bool array;
};

TEST_F(SpirvImages, LoadAndStoreAcrossFormatsAndDimensions) {
    const std::vector<LoadStoreCase> cases{
        {"2D rgba8 unorm", ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm,
         8, 8, 1, 4,
         "v_and_b32 v4, 7, v1\nv_lshrrev_b32 v5, 3, v1\nv_mov_b32 v6, 0\n", false},
        {"2D rgba8 uint", ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Uint, 8,
         8, 1, 4, "v_and_b32 v4, 7, v1\nv_lshrrev_b32 v5, 3, v1\nv_mov_b32 v6, 0\n", false},
        {"1D rgba32 float", ImageType::Color1D, DataFormat::Format32_32_32_32,
         NumberFormat::Float, 64, 1, 1, 16, "v_mov_b32 v4, v1\nv_mov_b32 v5, 0\nv_mov_b32 v6, 0\n",
         false},
        {"3D rgba16 float", ImageType::Color3D, DataFormat::Format16_16_16_16,
         NumberFormat::Float, 4, 4, 4, 8,
         "v_and_b32 v4, 3, v1\nv_bfe_u32 v5, v1, 2, 2\nv_lshrrev_b32 v6, 4, v1\n", false},
        {"2D array rgba32 uint", ImageType::Color2DArray, DataFormat::Format32_32_32_32,
         NumberFormat::Uint, 4, 4, 4, 16,
         "v_and_b32 v4, 3, v1\nv_bfe_u32 v5, v1, 2, 2\nv_lshrrev_b32 v6, 4, v1\n", true},
        {"1D array rgba8 unorm", ImageType::Color1DArray, DataFormat::Format8_8_8_8,
         NumberFormat::Unorm, 16, 1, 4, 4,
         "v_and_b32 v4, 15, v1\nv_lshrrev_b32 v5, 4, v1\nv_mov_b32 v6, 0\n", true},
    };
    for (const LoadStoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        GcnCompute run;
        run.profile = gcn.profile;
        const size_t bytes = size_t{c.width} * c.height * c.depth * c.texel_size;
        TestImage source{c.type, c.data_format, c.number_format, c.width, c.height, c.depth, 1,
                         Pattern(bytes, 7)};
        if (c.number_format == NumberFormat::Float) {
            // Finite values only: NaNs need not keep their payload.
            for (size_t i = 0; i + 1 < bytes; i += 2) {
                source.texels[i + 1] &= 0x3F;
            }
        }
        const std::vector<u8> input = source.texels;
        run.AddImage(0, std::move(source));
        const u32 out = run.AddImage(
            8, TestImage{c.type, c.data_format, c.number_format, c.width, c.height, c.depth, 1,
                         std::vector<u8>(bytes, 0xCD)});
        const std::string da = c.array ? " da" : "";
        const std::string program = std::string{R"(
s_lshl_b32 s17, s16, 6
v_add_i32 v1, vcc, s17, v0
)"} + c.coords + "v_mov_b32 v7, 0\n" +
                                    "image_load v[8:11], v[4:7], s[0:7] dmask:0xf unorm" + da +
                                    R"(
s_waitcnt vmcnt(0)
v_mov_b32 v12, v11
v_mov_b32 v13, v10
v_mov_b32 v14, v9
v_mov_b32 v15, v8
image_store v[12:15], v[4:7], s[8:15] dmask:0xf unorm glc)" + da +
                                    "\ns_endpgm\n";
        const auto outcome = run.Run(program);
        RUN_OR_SKIP(outcome);
        const std::vector<u8>& result = run.ImageTexels(out);
        const u32 component = c.texel_size / 4;
        for (size_t texel = 0; texel < bytes / c.texel_size; ++texel) {
            for (u32 k = 0; k < 4; ++k) {
                const u8* want = &input[texel * c.texel_size + (3 - k) * component];
                const u8* got = &result[texel * c.texel_size + k * component];
                EXPECT_EQ(std::memcmp(want, got, component), 0)
                    << "texel " << texel << " component " << k;
            }
        }
    }
}

} // namespace

namespace {

// The declarations and instructions the image emitters choose, read back
// through spirv-dis (ids by their debug names).
struct ChoiceCase {
    const char* name;
    std::function<void(GcnCompute&)> setup;
    const char* program;
    std::vector<const char*> present;
    std::vector<const char*> absent{};
};

TestImage Image(ImageType type, DataFormat data, NumberFormat num, u32 depth = 1,
                u32 levels = 1) {
    return TestImage{type, data, num, 8, 8, depth, levels, {}};
}

// The image's T# in s[0:7], a sampler's S# in s[8:11]; results in v8 are
// kept by a store to the buffer in s[12:15].
constexpr const char* kKeep = R"(
s_waitcnt vmcnt(0)
v_lshlrev_b32 v2, 2, v0
buffer_store_dword v8, v2, s[12:15], 0 offen
s_endpgm
)";

void RunChoiceCases(const std::vector<ChoiceCase>& cases) {
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        GcnCompute gcn;
        gcn.AddBuffer(12, std::vector<u32>(Threads));
        c.setup(gcn);
        const auto outcome = gcn.Emit(std::string{c.program} + kKeep);
        if (!outcome.assembled) {
            GTEST_SKIP() << "llvm-mc-14 is not installed";
        }
        ASSERT_TRUE(outcome.error.empty()) << outcome.error;
        const auto validation = spirv_testing::Validate(outcome.spirv);
        ASSERT_TRUE(!validation.ran || validation.valid) << validation.output;
        const std::string text = spirv_testing::Disassemble(outcome.spirv, false);
        if (text.empty()) {
            GTEST_SKIP() << "spirv-dis is not installed";
        }
        for (const char* line : c.present) {
            EXPECT_GE(spirv_testing::CountLines(text, line), 1U) << line << "\n" << text;
        }
        for (const char* line : c.absent) {
            EXPECT_EQ(spirv_testing::CountLines(text, line), 0U) << line << "\n" << text;
        }
    }
}

// The coordinates in v[4:7].
constexpr const char* kCoords = R"(
v_and_b32 v4, 7, v0
v_lshrrev_b32 v5, 3, v0
v_mov_b32 v6, 0
v_mov_b32 v7, 1
)";

std::string With(const char* body) {
    return std::string{kCoords} + body;
}

TEST(SpirvImageChoices, DeclarationsFollowTheDescriptorAndTheUse) {
    const auto storage = [](ImageType type, DataFormat data, NumberFormat num, u32 depth = 1) {
        return [=](GcnCompute& gcn) { gcn.AddImage(0, Image(type, data, num, depth)); };
    };
    const std::string load = With("image_load v[8:11], v[4:7], s[0:7] dmask:0xf unorm");
    const std::string load_da = With("image_load v[8:11], v[4:7], s[0:7] dmask:0xf unorm da");
    const std::string store =
        With("image_store v[8:11], v[4:7], s[0:7] dmask:0xf unorm glc");
    const std::string atomic =
        With("image_atomic_add v8, v[4:7], s[0:7] dmask:0x1 unorm glc");
    const std::vector<ChoiceCase> cases{
        {"a read-only image is sampled, bound after the buffer in set 0, named after its descriptor",
         storage(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm),
         load.c_str(),
         {"OpTypeImage %f32_id 2D 0 0 0 1 Unknown", "OpDecorate %cs_img0 Binding 1",
          "OpDecorate %cs_img0 DescriptorSet 0", "OpImageFetch %f32vec4_id"},
         {"OpImageRead", "OpBitcast %f32vec4_id"}},
        {"a written image is a storage image without a format",
         storage(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm),
         store.c_str(),
         {"OpTypeImage %f32_id 2D 0 0 0 2 Unknown", "OpImageWrite",
          "OpCapability StorageImageWriteWithoutFormat"}},
        {"a cube is a 2D array",
         storage(ImageType::Cube, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 6),
         load_da.c_str(), {"OpTypeImage %f32_id 2D 0 1 0 1 Unknown"}},
        {"a 2D array not used as an array is a 2D image",
         storage(ImageType::Color2DArray, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 4),
         load.c_str(), {"OpTypeImage %f32_id 2D 0 0 0 1 Unknown"}},
        {"a 3D image", storage(ImageType::Color3D, DataFormat::Format8_8_8_8, NumberFormat::Unorm),
         load.c_str(), {"OpTypeImage %f32_id 3D 0 0 0 1 Unknown"}},
        {"a 1D array", storage(ImageType::Color1DArray, DataFormat::Format8_8_8_8,
                                NumberFormat::Unorm, 4),
         load_da.c_str(), {"OpTypeImage %f32_id 1D 0 1 0 1 Unknown"}},
        {"a 1D block-compressed image is 2D",
         storage(ImageType::Color1D, DataFormat::FormatBc1, NumberFormat::Unorm), load.c_str(),
         {"OpTypeImage %f32_id 2D 0 0 0 1 Unknown"}},
        {"Unorm with 32-bit components reads unsigned integers, bitcast to floats",
         storage(ImageType::Color2D, DataFormat::Format32_32, NumberFormat::Unorm), load.c_str(),
         {"OpTypeImage %u32_id 2D 0 0 0 1 Unknown", "OpImageFetch %u32vec4_id",
          "OpBitcast %f32vec4_id"}},
        {"Sint reads signed integers",
         storage(ImageType::Color2D, DataFormat::Format32, NumberFormat::Sint), load.c_str(),
         {"OpTypeImage %i32_id 2D 0 0 0 1 Unknown", "OpImageFetch %i32vec4_id"}},
        {"an sRGB BC4 image reads floats",
         storage(ImageType::Color2D, DataFormat::FormatBc4, NumberFormat::Srgb), load.c_str(),
         {"OpTypeImage %f32_id 2D 0 0 0 1 Unknown"}},
        {"an atomic Format32 Uint image has the format R32ui",
         storage(ImageType::Color2D, DataFormat::Format32, NumberFormat::Uint), atomic.c_str(),
         {"OpTypeImage %u32_id 2D 0 0 0 2 R32ui", "OpImageTexelPointer", "OpAtomicIAdd"}},
        {"an atomic Format32 Sint image is R32i with signed texel pointers",
         storage(ImageType::Color2D, DataFormat::Format32, NumberFormat::Sint), atomic.c_str(),
         {"OpTypeImage %i32_id 2D 0 0 0 2 R32i", "OpTypePointer Image %i32_id",
          "OpAtomicIAdd %i32_id"}},
        {"an atomic Format32 Float image without float atomics is R32ui",
         storage(ImageType::Color2D, DataFormat::Format32, NumberFormat::Float), atomic.c_str(),
         {"OpTypeImage %u32_id 2D 0 0 0 2 R32ui"}},
    };
    RunChoiceCases(cases);
}

} // namespace
