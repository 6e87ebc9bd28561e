// GCN image instructions through the whole pipeline on lavapipe: images and
// samplers described by T# and S# in user SGPRs, texels compared with a
// reference computed here on the CPU.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/refusal.h"

#include "compute_runner.h"
#include "gcn_compute.h"

namespace {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using spirv_testing::GcnCompute;
using spirv_testing::TestImage;
using spirv_testing::TestSampler;

using spirv_testing::F;
using spirv_testing::Threads;

// The skip and the assertion both return from the function that expands the macro, so it belongs
// directly in a test body. Inside a loop over cases it ends the whole test, not just the current
// case. The last statement has no semicolon, which leaves room for the caller's own.
#define RUN_OR_SKIP(outcome)                                                                       \
    if (!(outcome).assembled) {                                                                    \
        GTEST_SKIP() << "llvm-mc-14 is not installed";                                             \
    }                                                                                              \
    if ((outcome).skipped) {                                                                       \
        GTEST_SKIP() << (outcome).error;                                                           \
    }                                                                                              \
    ASSERT_TRUE((outcome).error.empty()) << (outcome).error

// Reinterprets a raw output word and converts nothing, so a comparison on the result is exact down
// to the last bit, apart from the usual float rules for zeros and NaNs.
f32 AsFloat(u32 bits) {
    return std::bit_cast<f32>(bits);
}

// Bytes with a pattern that differs per texel and per byte.
std::vector<u8> Pattern(size_t bytes, u32 seed) {
    // The same seed gives the same bytes on each run, so a failing texel can be reproduced.
    std::vector<u8> data(bytes);
    u32 state = seed * 0x9E3779B9U + 1;
    for (u8& byte : data) {
        state = state * 1664525U + 1013904223U;
        // The top byte is taken because the low bits of such a generator repeat quickly: with an
        // odd multiplier and an odd increment, bit 0 simply alternates between 0 and 1.
        byte = static_cast<u8>(state >> 24);
    }
    return data;
}

// Words of a float image: each texel's components from its index.
[[maybe_unused]] std::vector<u8> FloatTexels(u32 texels, u32 components, f32 scale) {
    std::vector<u8> data(size_t{texels} * components * 4);
    for (u32 t = 0; t < texels; ++t) {
        for (u32 c = 0; c < components; ++c) {
            const f32 value = static_cast<f32>(t) * scale + static_cast<f32>(c) * 0.25f;
            std::memcpy(&data[(size_t{t} * components + c) * 4], &value, 4);
        }
    }
    return data;
}

// The index counts 32-bit words, not bytes, and index * 4 + 3 must lie inside the vector. The copy
// through memcpy reads the byte array as a word without breaking the aliasing rules.
u32 Word(const std::vector<u8>& bytes, size_t index) {
    u32 word;
    std::memcpy(&word, &bytes[index * 4], 4);
    return word;
}

// GoogleTest builds a new fixture object for each test, so images and buffers added to gcn by one
// test are not there in the next. Tests that loop over cases build a GcnCompute of their own per
// case and take just the profile from this one.
class SpirvImages : public ::testing::Test {
protected:
    // The profile decides which instructions the emitter may choose, and some tests below assert
    // on its flags before they rely on the path those flags select.
    void SetUp() override {
        gcn.profile = spirv_testing::DeviceProfile();
    }
    GcnCompute gcn;
};

// A texel copied from a sampled image to a storage image of the same format
// and shape at the thread's coordinates, its components reversed.
struct LoadStoreCase {
    // Shown through SCOPED_TRACE, so a failure inside the loop says which case it belongs to.
    const char* name;
    ImageType type;
    DataFormat data_format;
    NumberFormat number_format;
    // For the array types depth is the number of layers. The 1D array case has height 1 and depth
    // 4, and its layer coordinate is therefore in v5, not in v6.
    u32 width, height, depth;
    u32 texel_size;     // bytes; 4 components of texel_size / 4 bytes
    const char* coords; // v4..v7 from the thread index v1
    // Adds "da" to the image instructions, which tells them that the address contains a layer.
    bool array;
};

// Each case describes exactly 64 texels (8x8, 64x1, 4x4x4 or 16x4), so the 64 threads copy each
// texel once and the whole destination can be compared.
TEST_F(SpirvImages, LoadAndStoreAcrossFormatsAndDimensions) {
    // The coordinate snippets split the thread index in x, y, z order, which is also the order of
    // the texels in memory. For the 4x4x4 shapes thread 27 gives x = 27 & 3 = 3, y = (27 >> 2) & 3
    // = 2 and z = 27 >> 4 = 1, and 3 + 2 * 4 + 1 * 16 is 27 again. A new case has to keep this
    // mapping one to one.
    const std::vector<LoadStoreCase> cases{
        {"2D rgba8 unorm", ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 8, 8,
         1, 4, "v_and_b32 v4, 7, v1\nv_lshrrev_b32 v5, 3, v1\nv_mov_b32 v6, 0\n", false},
        {"2D rgba8 uint", ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Uint, 8, 8,
         1, 4, "v_and_b32 v4, 7, v1\nv_lshrrev_b32 v5, 3, v1\nv_mov_b32 v6, 0\n", false},
        {"1D rgba32 float", ImageType::Color1D, DataFormat::Format32_32_32_32, NumberFormat::Float,
         64, 1, 1, 16, "v_mov_b32 v4, v1\nv_mov_b32 v5, 0\nv_mov_b32 v6, 0\n", false},
        {"3D rgba16 float", ImageType::Color3D, DataFormat::Format16_16_16_16, NumberFormat::Float,
         4, 4, 4, 8, "v_and_b32 v4, 3, v1\nv_bfe_u32 v5, v1, 2, 2\nv_lshrrev_b32 v6, 4, v1\n",
         false},
        {"2D array rgba32 uint", ImageType::Color2DArray, DataFormat::Format32_32_32_32,
         NumberFormat::Uint, 4, 4, 4, 16,
         "v_and_b32 v4, 3, v1\nv_bfe_u32 v5, v1, 2, 2\nv_lshrrev_b32 v6, 4, v1\n", true},
        {"1D array rgba8 unorm", ImageType::Color1DArray, DataFormat::Format8_8_8_8,
         NumberFormat::Unorm, 16, 1, 4, 4,
         "v_and_b32 v4, 15, v1\nv_lshrrev_b32 v5, 4, v1\nv_mov_b32 v6, 0\n", true},
    };
    for (const LoadStoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new runner per case: the source at s[0:7] and the destination at s[8:15] are
        // registered again with the types of this case.
        GcnCompute run;
        run.profile = gcn.profile;
        // One mip level, tightly packed, so the byte count also gives the offsets used in the
        // comparison below.
        const size_t bytes = size_t{c.width} * c.height * c.depth * c.texel_size;
        TestImage source{c.type, c.data_format,    c.number_format, c.width, c.height, c.depth,
                         1,      Pattern(bytes, 7)};
        if (c.number_format == NumberFormat::Float) {
            // Finite values only: NaNs need not keep their payload.
            for (size_t i = 0; i + 1 < bytes; i += 2) {
                // Clears the sign and the highest exponent bit of each little-endian 16-bit half.
                // A half float is then left with an exponent of at most 15, and a 32-bit float
                // with one of at most 127, so neither can be infinite or NaN. In the lower half of
                // a 32-bit float the mask merely clears two mantissa bits.
                source.texels[i + 1] &= 0x3F;
            }
        }
        // Copied before the move below, since the comparison needs the source bytes after the run.
        const std::vector<u8> input = source.texels;
        // The first argument is the user SGPR at which the T# starts: 0 here for s[0:7], and 8 for
        // the destination in s[8:15].
        run.AddImage(0, std::move(source));
        // The destination starts as 0xCD bytes, so a texel that no thread stores to keeps that
        // filler and fails the comparison instead of looking like a plausible zero.
        const u32 out =
            run.AddImage(8, TestImage{c.type, c.data_format, c.number_format, c.width, c.height,
                                      c.depth, 1, std::vector<u8>(bytes, 0xCD)});
        const std::string da = c.array ? " da" : "";
        // The thread index v1 is s16 * 64 + v0. The wait must stand between the load and the
        // moves, because image_load fills v[8:11] asynchronously. Reversing the components makes
        // the program depend on the order of the channels, which a straight copy would not reveal
        // if load and store were swapped in the same way.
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
image_store v[12:15], v[4:7], s[8:15] dmask:0xf unorm glc)" +
                                    da + "\ns_endpgm\n";
        const auto outcome = run.Run(program);
        RUN_OR_SKIP(outcome);
        const std::vector<u8>& result = run.ImageTexels(out);
        const u32 component = c.texel_size / 4;
        // The comparison is on raw bytes, not on decoded values. That also holds for Unorm, where
        // an 8-bit value n becomes n / 255 as a float and rounds back to the same n when it is
        // stored.
        for (size_t texel = 0; texel < bytes / c.texel_size; ++texel) {
            for (u32 k = 0; k < 4; ++k) {
                // Result component k has to equal source component 3 - k. For texel 5 of an rgba8
                // image and k = 0 this compares source byte 5 * 4 + 3 = 23 with result byte 20.
                const u8* want = &input[texel * c.texel_size + (3 - k) * component];
                const u8* got = &result[texel * c.texel_size + k * component];
                EXPECT_EQ(std::memcmp(want, got, component), 0)
                    << "texel " << texel << " component " << k;
            }
        }
    }
}

// The texel (x, y) of level `level` of the mip chain the sampling tests use:
// (100 level + x, y, level, 1).
std::vector<u8> MipChain(u32 size, u32 levels) {
    // The levels follow each other from the largest down, row by row and without padding, at 16
    // bytes per texel. For size 8 and 4 levels that is 64 + 16 + 4 + 1 = 85 texels, or 1360 bytes.
    std::vector<u8> data;
    for (u32 level = 0; level < levels; ++level) {
        // A dimension stops shrinking at 1, so a chain longer than the size allows still gets one
        // texel for each further level.
        const u32 n = std::max(size >> level, 1U);
        for (u32 y = 0; y < n; ++y) {
            for (u32 x = 0; x < n; ++x) {
                // The factor 100 keeps the red values of different levels apart as long as a level
                // is at most 100 texels wide, so a sample from the wrong level shows in red as
                // well as in blue.
                for (const f32 value :
                     {100.0f * level + x, static_cast<f32>(y), static_cast<f32>(level), 1.0f}) {
                    const u32 bits = F(value);
                    data.insert(data.end(), reinterpret_cast<const u8*>(&bits),
                                reinterpret_cast<const u8*>(&bits) + 4);
                }
            }
        }
    }
    return data;
}

// Nearest filtering makes every sample one texel: level 0 at the texel's
// centre, level 1 by an explicit LOD, level 2 by a bias (compute programs
// have no derivatives: the bias is the level), a constant offset of (+1, -1)
// clamped at the edge, and the red components of the 2x2 gather footprint
// around the texel's lower-right corner.
TEST_F(SpirvImages, SamplesAndGathersWithANearestSampler) {
    // A power of two, so that the program can normalise coordinates by multiplying with
    // 0x3e000000, which is 0.125 or 1 / 8, without rounding. The constant, the mask 7 and the
    // shift 3 in the program all have to change with it.
    constexpr u32 Size = 8;
    gcn.AddImage(0, TestImage{ImageType::Color2D, DataFormat::Format32_32_32_32,
                              NumberFormat::Float, Size, Size, 1, 4, MipChain(Size, 4)});
    // The reference values below rest on this default sampler picking the nearest texel and
    // clamping at the edges.
    gcn.AddSampler(8, TestSampler{});
    // Each thread owns 20 words: four samples of four components, then the four gathered values.
    // That is the byte stride 0x50 by which the program multiplies v0.
    const u32 out = gcn.AddBuffer(12, std::vector<u32>(Threads * 20, 0xCDCDCDCDU));
    // Thread 13 is texel (5, 1) and samples at (5.5 / 8, 1.5 / 8). At level 1 that is 2.75 of 4
    // texels, so x = 2, and at level 2 it is 1.375 of 2, so x = 1. The LOD comes after the
    // coordinates in the address, while a bias or an offset comes before them. The offset word
    // 0x3f01 has 1 in its low six bits and 0x3f, which is -1 in six signed bits, from bit 8.
    const auto outcome = gcn.Run(R"(
v_and_b32 v20, 7, v0
v_lshrrev_b32 v21, 3, v0
v_cvt_f32_u32 v4, v20
v_cvt_f32_u32 v5, v21
v_add_f32 v4, 0.5, v4
v_add_f32 v5, 0.5, v5
v_mul_f32 v4, 0x3e000000, v4
v_mul_f32 v5, 0x3e000000, v5
v_mov_b32 v6, 1.0
v_mul_u32_u24 v30, 0x50, v0
image_sample_lz v[8:11], v[4:5], s[0:7], s[8:11] dmask:0xf
s_waitcnt vmcnt(0)
buffer_store_dwordx4 v[8:11], v30, s[12:15], 0 offen
image_sample_l v[8:11], v[4:6], s[0:7], s[8:11] dmask:0xf
s_waitcnt vmcnt(0)
buffer_store_dwordx4 v[8:11], v30, s[12:15], 0 offen offset:16
v_mov_b32 v12, 2.0
v_mov_b32 v13, v4
v_mov_b32 v14, v5
image_sample_b v[8:11], v[12:13], s[0:7], s[8:11] dmask:0xf
s_waitcnt vmcnt(0)
buffer_store_dwordx4 v[8:11], v30, s[12:15], 0 offen offset:32
v_mov_b32 v12, 0x3f01
image_sample_lz_o v[8:11], v[12:14], s[0:7], s[8:11] dmask:0xf
s_waitcnt vmcnt(0)
buffer_store_dwordx4 v[8:11], v30, s[12:15], 0 offen offset:48
v_add_f32 v13, 1.0, v20
v_add_f32 v14, 1.0, v21
v_cvt_f32_u32 v13, v20
v_cvt_f32_u32 v14, v21
v_add_f32 v13, 1.0, v13
v_add_f32 v14, 1.0, v14
v_mul_f32 v13, 0x3e000000, v13
v_mul_f32 v14, 0x3e000000, v14
image_gather4_lz v[8:11], v[13:14], s[0:7], s[8:11] dmask:0x1
s_waitcnt vmcnt(0)
buffer_store_dwordx4 v[8:11], v30, s[12:15], 0 offen offset:64
s_endpgm
)");
    RUN_OR_SKIP(outcome);
    // The reference texel, using the same formula as MipChain. The coordinates are clamped to the
    // size of their own level: thread 0 with the offset asks for (1, -1) and gets (1, 0).
    const auto texel = [](u32 level, s32 x, s32 y) {
        const s32 n = std::max(static_cast<s32>(Size >> level), 1);
        x = std::clamp(x, 0, n - 1);
        y = std::clamp(y, 0, n - 1);
        return std::array<f32, 4>{100.0f * level + x, static_cast<f32>(y), static_cast<f32>(level),
                                  1.0f};
    };
    for (u32 t = 0; t < Threads; ++t) {
        const s32 x = static_cast<s32>(t % Size);
        const s32 y = static_cast<s32>(t / Size);
        // In the order in which the program stores them, at byte offsets 0, 16, 32 and 48. Halving
        // the coordinates with integer division gives the texel of the next level that covers the
        // same place.
        const std::array<std::array<f32, 4>, 4> want{
            texel(0, x, y), texel(1, x / 2, y / 2), texel(2, x / 4, y / 4), texel(0, x + 1, y - 1)};
        for (u32 k = 0; k < want.size(); ++k) {
            for (u32 c = 0; c < 4; ++c) {
                // Exact equality is right here, as nearest sampling returns stored texels and all
                // of the values are small whole numbers.
                EXPECT_EQ(AsFloat(gcn.Output(out)[t * 20 + k * 4 + c]), want[k][c])
                    << "thread " << t << " sample " << k << " component " << c;
            }
        }
        // Gather order: (x0, y1), (x1, y1), (x1, y0), (x0, y0).
        const std::array<f32, 4> gathered{texel(0, x, y + 1)[0], texel(0, x + 1, y + 1)[0],
                                          texel(0, x + 1, y)[0], texel(0, x, y)[0]};
        for (u32 c = 0; c < 4; ++c) {
            EXPECT_EQ(AsFloat(gcn.Output(out)[t * 20 + 16 + c]), gathered[c])
                << "thread " << t << " gather component " << c;
        }
    }
}

// Sizes and level counts: a sampled image at a level, a 2D array, a 3D and a
// 1D image, and a storage image (whose size has no level).
TEST_F(SpirvImages, QueriesSizesAndLevels) {
    // The case type is local to the test. The image carries a full set of texel bytes for its
    // levels, although the query reads none of them.
    struct Case {
        const char* name;
        TestImage image;
        bool array;
        // A store to the image in the program is what turns it from a sampled into a storage
        // image.
        bool written;
        // Passed in v4 to image_get_resinfo. It selects the level whose size is returned and has
        // no effect on the level count.
        u32 level;
        // Width, height, depth or layer count, and number of levels. Dimensions the type lacks are
        // 0, not 1.
        std::array<u32, 4> want;
    };
    // The first case has levels of 8x4, 4x2 and 2x1. Asked at level 1 it reports 4 by 2, but still
    // all 3 levels. The 1D case reports 0 for the height although its description says 1.
    const std::vector<Case> cases{
        {"2D at level 1",
         {ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 8, 4, 1, 3,
          std::vector<u8>(8 * 4 * 4 + 4 * 2 * 4 + 2 * 1 * 4)},
         false,
         false,
         1,
         {4, 2, 0, 3}},
        {"2D array",
         {ImageType::Color2DArray, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 4, 4, 5, 1,
          std::vector<u8>(4 * 4 * 5 * 4)},
         true,
         false,
         0,
         {4, 4, 5, 1}},
        {"3D",
         {ImageType::Color3D, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 4, 2, 3, 1,
          std::vector<u8>(4 * 2 * 3 * 4)},
         false,
         false,
         0,
         {4, 2, 3, 1}},
        {"1D",
         {ImageType::Color1D, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 16, 1, 1, 2,
          std::vector<u8>(16 * 4 + 8 * 4)},
         false,
         false,
         0,
         {16, 0, 0, 2}},
        {"storage 2D",
         {ImageType::Color2D, DataFormat::Format32, NumberFormat::Uint, 8, 4, 1, 1,
          std::vector<u8>(8 * 4 * 4)},
         false,
         true,
         0,
         {8, 4, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GcnCompute run;
        run.profile = gcn.profile;
        run.AddImage(0, c.image);
        // Four words per thread, matching the shift of v0 by 4 that makes the byte offset.
        const u32 out = run.AddBuffer(12, std::vector<u32>(Threads * 4, 0xCDCDCDCDU));
        const std::string da = c.array ? " da" : "";
        // A written image is a storage image: thread 0 stores to texel 0.
        const std::string write =
            c.written ? "v_mov_b32 v10, 0\nv_mov_b32 v11, 0\nv_mov_b32 v12, 0\n"
                        "v_cmp_eq_u32 vcc, 0, v0\ns_and_saveexec_b64 s[20:21], vcc\n"
                        "image_store v12, v[10:11], s[0:7] dmask:0x1 unorm glc\n"
                        "s_mov_b64 exec, s[20:21]\n"
                      : "";
        // The optional store runs with exec narrowed to thread 0, and exec is restored before the
        // query. Without the restore the other threads would skip both the query and the buffer
        // store, and their words would keep the value 0xCDCDCDCD.
        const auto outcome =
            run.Run(write + "v_mov_b32 v4, " + std::to_string(c.level) +
                    "\nimage_get_resinfo v[8:11], v4, s[0:7] dmask:0xf unorm" + da + R"(
v_lshlrev_b32 v2, 4, v0
s_waitcnt vmcnt(0)
buffer_store_dwordx4 v[8:11], v2, s[12:15], 0 offen
s_endpgm
)");
        RUN_OR_SKIP(outcome);
        // The query does not depend on the thread, so all threads must report the same four words.
        for (u32 t = 0; t < Threads; ++t) {
            for (u32 k = 0; k < 4; ++k) {
                EXPECT_EQ(run.Output(out)[t * 4 + k], c.want[k]) << "thread " << t;
            }
        }
    }
}

// Every image atomic of the instruction set on its own texel of an R32
// unsigned image, from all 64 threads at once.
TEST_F(SpirvImages, AtomicsOnAStorageImage) {
    struct Case {
        const char* instruction;
        const char* data; // v8 from the thread index v0 (v9 is the comparand)
        u32 initial;
        // Receives the texel's final value and the value each thread got back, indexed by thread.
        // The order of the threads is not known, so a check may depend only on what holds for any
        // order.
        std::function<void(u32 final_value, const std::vector<u32>& old)> check;
    };
    // Applies the operation for the threads in index order. This predicts the final value only for
    // operations whose result does not depend on the order, such as addition and xor.
    const auto fold = [](u32 init, std::function<u32(u32, u32)> op, std::function<u32(u32)> value) {
        u32 acc = init;
        for (u32 t = 0; t < Threads; ++t) {
            acc = op(acc, value(t));
        }
        return acc;
    };
    // Makes a check of the final value alone. The wanted value is captured by copy, because the
    // returned function runs long after this call has ended.
    const auto final_is = [](u32 want) {
        return [want](u32 got, const std::vector<u32>&) { EXPECT_EQ(got, want); };
    };
    // The data of the signed cases, t - 40 as raw bits: -40 for thread 0 up to 23 for thread 63.
    const auto s32v = [](u32 t) { return static_cast<u32>(static_cast<s32>(t) - 40); };
    // The data is chosen so that a wrong comparison shows. The signed minimum must be -40 and the
    // maximum 23, where unsigned comparisons would end at 0 and 0xFFFFFFFF. For "and" and "or"
    // each thread clears or sets bit t % 32, so all 32 bits are needed for the result. The xor of
    // 0 to 63 is 0, which brings the initial value back.
    const std::vector<Case> cases{
        {"image_atomic_add", "v_add_i32 v8, vcc, 1, v0", 1000,
         [&](u32 got, const std::vector<u32>& old) {
             // The threads add 1 to 64, together 2080, so the texel ends at 3080.
             EXPECT_EQ(got, fold(1000, std::plus<u32>{}, [](u32 t) { return t + 1; }));
             // Each thread saw what the threads before it had added.
             EXPECT_EQ(std::count(old.begin(), old.end(), 1000U), 1);
             // Each addend is at least 1, so the texel grows with each addition and no old value
             // can occur twice. Two equal old values would mean that two threads read the texel
             // before either had written it.
             std::vector<u32> sorted = old;
             std::sort(sorted.begin(), sorted.end());
             EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
         }},
        {"image_atomic_umin", "v_add_i32 v8, vcc, 5, v0", 50, final_is(5)},
        {"image_atomic_umax", "v_mul_u32_u24 v8, 3, v0", 7, final_is(63 * 3)},
        {"image_atomic_smin", "v_subrev_i32 v8, vcc, 40, v0", 3, final_is(s32v(0))},
        {"image_atomic_smax", "v_subrev_i32 v8, vcc, 40, v0", 0xFFFFFF00U, final_is(s32v(63))},
        {"image_atomic_and", "v_bfe_u32 v8, v0, 0, 5\nv_lshlrev_b32 v8, v8, 1\nv_not_b32 v8, v8",
         0xFFFFFFFFU, final_is(0)},
        {"image_atomic_or", "v_bfe_u32 v8, v0, 0, 5\nv_lshlrev_b32 v8, v8, 1", 0,
         final_is(0xFFFFFFFFU)},
        {"image_atomic_xor", "v_mov_b32 v8, v0", 0x12345678U,
         final_is(fold(0x12345678U, std::bit_xor<u32>{}, [](u32 t) { return t; }))},
        {"image_atomic_inc", "v_mov_b32 v8, 10", 0,
         [](u32 got, const std::vector<u32>& old) {
             // 0, 1, ..., 10, 0, 1, ...: each old value once per round.
             EXPECT_EQ(got, Threads % 11);
             // The list is sorted because it is unknown which thread got which value. 64 steps in
             // a ring of 11 are five full rounds and nine more, so 0 to 8 occur six times, 9 and
             // 10 five times, and the texel ends at 64 % 11 = 9.
             std::vector<u32> sorted = old;
             std::sort(sorted.begin(), sorted.end());
             std::vector<u32> want;
             for (u32 i = 0; i < Threads; ++i) {
                 want.push_back(i % 11);
             }
             std::sort(want.begin(), want.end());
             EXPECT_EQ(sorted, want);
         }},
        {"image_atomic_dec", "v_mov_b32 v8, 10", 3,
         [](u32 got, const std::vector<u32>& old) {
             // 3, 2, 1, 0, 10, 9, ...: 64 steps from 3 in a ring of 11.
             EXPECT_EQ(got, (3 + 11 * 6 - Threads) % 11);
             // Adding 11 * 6 keeps the unsigned subtraction from wrapping for all 64 steps. Step 0
             // gives 69 % 11 = 3, step 3 gives 0 and step 4 gives 65 % 11 = 10, and the value left
             // after the last step is 5.
             std::vector<u32> sorted = old;
             std::sort(sorted.begin(), sorted.end());
             std::vector<u32> want;
             for (u32 i = 0; i < Threads; ++i) {
                 want.push_back((3 + 11 * 6 - i) % 11);
             }
             std::sort(want.begin(), want.end());
             EXPECT_EQ(sorted, want);
         }},
        {"image_atomic_swap", "v_add_i32 v8, vcc, 100, v0", 7,
         [](u32 got, const std::vector<u32>& old) {
             // Each value put into the texel is either returned to a later thread or left there at
             // the end. The old values and the final one together must therefore be the initial 7
             // and 100 to 163, each once.
             std::vector<u32> all = old;
             all.push_back(got);
             std::sort(all.begin(), all.end());
             std::vector<u32> want{7};
             for (u32 t = 0; t < Threads; ++t) {
                 want.push_back(100 + t);
             }
             std::sort(want.begin(), want.end());
             EXPECT_EQ(all, want);
         }},
        {"image_atomic_cmpswap", "v_add_i32 v8, vcc, 200, v0\nv_mov_b32 v9, 9", 9,
         [](u32 got, const std::vector<u32>& old) {
             // Exactly one thread saw the comparand and stored its value.
             const auto winners = std::count(old.begin(), old.end(), 9U);
             // The new values are 200 to 263 and never equal the comparand 9, so after the first
             // exchange no other can succeed.
             EXPECT_EQ(winners, 1);
             // The position in the list is the index of the thread, and that thread offered 200
             // plus its index.
             const auto winner = std::find(old.begin(), old.end(), 9U) - old.begin();
             EXPECT_EQ(got, 200U + static_cast<u32>(winner));
         }},
    };
    // The image is 8 texels wide, so case k's texel (k % 8, k / 8) is simply word k of the data.
    std::vector<u8> texels(8 * 8 * 4, 0);
    for (u32 k = 0; k < cases.size(); ++k) {
        std::memcpy(&texels[k * 4], &cases[k].initial, 4);
    }
    const u32 image = gcn.AddImage(0, TestImage{ImageType::Color2D, DataFormat::Format32,
                                                NumberFormat::Uint, 8, 8, 1, 1, texels});
    // Each thread has a row of 16 words with one column per case, hence the shift of v0 by 6 to
    // get bytes. The table may not grow beyond 16 cases without a wider row, or a thread would
    // write into the row of the next one.
    const u32 out = gcn.AddBuffer(12, std::vector<u32>(Threads * 16, 0xCDCDCDCDU));
    std::string program = "v_lshlrev_b32 v2, 6, v0\n";
    for (u32 k = 0; k < cases.size(); ++k) {
        // Compare-and-swap takes its new value and its comparand from two registers, v8 and v9,
        // and so needs the wider register range and a dmask with two bits.
        const bool swap = std::string{cases[k].instruction} == "image_atomic_cmpswap";
        // The glc flag makes the atomic return the old value in v8, overwriting the operand there.
        // The wait is needed before the buffer store reads it, and before the next case loads v8
        // with its own operand.
        program += fmt::format("v_mov_b32 v4, {}\nv_mov_b32 v5, {}\n{}\n"
                               "{} {}, v[4:5], s[0:7] dmask:{} unorm glc\n"
                               "s_waitcnt vmcnt(0)\n"
                               "buffer_store_dword v8, v2, s[12:15], 0 offen offset:{}\n",
                               k % 8, k / 8, cases[k].data, cases[k].instruction,
                               swap ? "v[8:9]" : "v8", swap ? "0x3" : "0x1", k * 4);
    }
    program += "s_endpgm\n";
    const auto outcome = gcn.Run(program);
    RUN_OR_SKIP(outcome);
    for (u32 k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].instruction);
        std::vector<u32> old(Threads);
        for (u32 t = 0; t < Threads; ++t) {
            // Collects column k over all rows, which puts the old values in thread order for the
            // check.
            old[t] = gcn.Output(out)[t * 16 + k];
        }
        cases[k].check(Word(gcn.ImageTexels(image), k), old);
    }
}

// Float minimum and maximum on a float image without device float atomics:
// one integer atomic on the bit pattern, chosen by the sign.
TEST_F(SpirvImages, FloatAtomicsOnTheBitPattern) {
    // If the device had float atomics, the emitter could choose them and the results would say
    // nothing about the integer path. The test then fails here rather than passing for the wrong
    // reason.
    ASSERT_FALSE(gcn.profile.supports_image_fp32_atomic_min_max);
    std::vector<u8> texels(8 * 8 * 4, 0);
    // One positive and one negative start for each operation. Between positive floats the bit
    // patterns sort like integers, while between negative ones the larger unsigned pattern is the
    // smaller number: -5.0 is 0xC0A00000 and -2.0 is 0xC0000000. A minimum with a negative operand
    // is therefore an unsigned maximum, and with a positive operand a signed minimum.
    const std::array<f32, 4> initial{1.0f, 1.0f, -2.0f, -2.0f};
    for (u32 k = 0; k < initial.size(); ++k) {
        std::memcpy(&texels[k * 4], &initial[k], 4);
    }
    const u32 image = gcn.AddImage(0, TestImage{ImageType::Color2D, DataFormat::Format32,
                                                NumberFormat::Float, 8, 8, 1, 1, texels});
    // Thread t offers (t - 20) / 4: negative and positive values.
    const auto outcome = gcn.Run(R"(
v_mov_b32 v5, 0
v_subrev_i32 v8, vcc, 20, v0
v_cvt_f32_i32 v8, v8
v_mul_f32 v8, 0.25, v8
v_mov_b32 v9, v8
v_mov_b32 v10, v8
v_mov_b32 v11, v8
v_mov_b32 v4, 0
image_atomic_fmin v8, v[4:5], s[0:7] dmask:0x1 unorm
v_mov_b32 v4, 1
image_atomic_fmax v9, v[4:5], s[0:7] dmask:0x1 unorm
v_mov_b32 v4, 2
image_atomic_fmin v10, v[4:5], s[0:7] dmask:0x1 unorm
v_mov_b32 v4, 3
image_atomic_fmax v11, v[4:5], s[0:7] dmask:0x1 unorm
s_endpgm
)");
    RUN_OR_SKIP(outcome);
    // The atomics run without glc and return nothing, so the evidence is the final texels. The
    // offers run from (0 - 20) / 4 = -5.0 to (63 - 20) / 4 = 10.75, which lie beyond both start
    // values on either side.
    const std::vector<u8>& result = gcn.ImageTexels(image);
    EXPECT_EQ(AsFloat(Word(result, 0)), -5.0f);
    EXPECT_EQ(AsFloat(Word(result, 1)), 43.0f / 4);
    EXPECT_EQ(AsFloat(Word(result, 2)), -5.0f);
    EXPECT_EQ(AsFloat(Word(result, 3)), 43.0f / 4);
}

// Stores at a level chosen per thread on a device without load/store LOD:
// the image is bound as one view per level.
TEST_F(SpirvImages, StoresPerMipLevelThroughPerLevelViews) {
    // A device that can store with a LOD would need no views per level, and the test would no
    // longer cover them.
    ASSERT_FALSE(gcn.profile.supports_image_load_store_lod);
    constexpr u32 Size = 16;
    // The three levels have 256, 64 and 16 texels of four bytes, 1344 bytes in all.
    const size_t bytes = (16 * 16 + 8 * 8 + 4 * 4) * 4;
    const u32 image =
        gcn.AddImage(0, TestImage{ImageType::Color2D, DataFormat::Format32, NumberFormat::Uint,
                                  Size, Size, 1, 3, std::vector<u8>(bytes, 0)});
    // Group g = t / 16 writes level g (group 3: level 0 again, four rows
    // further down) at (t & 3, (t >> 2) & 3) the value t + 1.
    const auto outcome = gcn.Run(R"(
v_lshrrev_b32 v10, 4, v0
v_cmp_eq_u32 vcc, 3, v10
v_cndmask_b32 v6, v10, 0, vcc
v_and_b32 v4, 3, v0
v_bfe_u32 v5, v0, 2, 2
v_cndmask_b32 v11, 0, 4, vcc
v_add_i32 v5, vcc, v5, v11
v_add_i32 v8, vcc, 1, v0
image_store_mip v8, v[4:7], s[0:7] dmask:0x1 unorm glc
s_endpgm
)");
    RUN_OR_SKIP(outcome);
    // Starts from zeros like the image, so texels that no thread writes are checked as well. The
    // stored t + 1 keeps thread 0 apart from this background.
    std::vector<u32> want(bytes / 4, 0);
    // Word offsets of the levels in the packed texel data: 16 * 16 = 256, then 8 * 8 = 64 more.
    const std::array<size_t, 3> level_start{0, 256, 256 + 64};
    const std::array<u32, 3> width{16, 8, 4};
    for (u32 t = 0; t < Threads; ++t) {
        const u32 group = t / 16;
        // Thread 53 is in group 3, so it writes level 0 at x = 1 and y = 1 + 4 = 5. The value 54
        // is then expected in word 5 * 16 + 1 = 81, outside the rows that group 0 fills.
        const u32 level = group == 3 ? 0 : group;
        const u32 x = t & 3;
        const u32 y = ((t >> 2) & 3) + (group == 3 ? 4 : 0);
        want[level_start[level] + y * width[level] + x] = t + 1;
    }
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(Word(gcn.ImageTexels(image), i), want[i]) << "word " << i;
    }
    // The single array type in the module is the array of views, which shows that the stores went
    // through it.
    EXPECT_EQ(spirv_testing::CountLines(outcome.disassembly, "OpTypeArray"), 1U);
}

// Depth-compare samples of a depth texture (D32) with each compare function
// of the S#: at level 0 (nearest: one texel, 1.0 or 0.0) and the four
// comparisons of a gather's footprint, against the compare function applied
// here (levels are the fragment stage's test). Each thread brings its own reference
// in its first output word: its texel's depth, or a little above or below.
TEST_F(SpirvImages, DepthCompareSamplesFollowTheSamplersFunction) {
    constexpr u32 Size = 8;
    // Level 0 holds 1 / 256 to 64 / 256 and level 1 starts at 65 / 256, so no depth occurs in both
    // levels. All of them are exact in a 32-bit float, which the Equal and NotEqual cases depend
    // on.
    const auto depth_at = [](u32 level, s32 x, s32 y) {
        const s32 n = static_cast<s32>(Size >> level);
        x = std::clamp(x, 0, n - 1);
        y = std::clamp(y, 0, n - 1);
        return static_cast<f32>(level * 64 + static_cast<u32>(y) * 8 + static_cast<u32>(x) + 1) /
               256.0f;
    };
    std::vector<u8> texels;
    for (u32 level = 0; level < 2; ++level) {
        const u32 n = Size >> level;
        for (u32 y = 0; y < n; ++y) {
            for (u32 x = 0; x < n; ++x) {
                const u32 bits = F(depth_at(level, static_cast<s32>(x), static_cast<s32>(y)));
                texels.insert(texels.end(), reinterpret_cast<const u8*>(&bits),
                              reinterpret_cast<const u8*>(&bits) + 4);
            }
        }
    }
    // Each thread has 8 words: the reference in word 0, the sample's result in word 1 and the
    // gather's in words 2 to 5. The last two stay unused and round the row up to 32 bytes, so that
    // a shift by 5 addresses it.
    std::vector<u32> words(Threads * 8, 0xCDCDCDCDU);
    std::vector<f32> refs(Threads);
    for (u32 t = 0; t < Threads; ++t) {
        const f32 own = depth_at(0, static_cast<s32>(t % Size), static_cast<s32>(t / Size));
        // Neighbouring depths differ by 1 / 256, so a shift of 1 / 512 puts the reference halfway
        // between two of them: it is unequal to all texels yet still orders correctly against its
        // own. Threads 0, 1 and 2 take the equal, the higher and the lower reference.
        refs[t] = t % 3 == 0 ? own : t % 3 == 1 ? own + 1.0f / 512 : own - 1.0f / 512;
        words[t * 8] = F(refs[t]);
    }
    using AmdGpu::DepthCompare;
    // The reference is the left operand and the texel the right one. Swapping them would invert
    // Less and Greater. Functions without a case of their own let nothing pass.
    const auto passes = [](DepthCompare op, f32 ref, f32 texel) {
        switch (op) {
        case DepthCompare::Less:
            return ref < texel;
        case DepthCompare::Equal:
            return ref == texel;
        case DepthCompare::LessEqual:
            return ref <= texel;
        case DepthCompare::Greater:
            return ref > texel;
        case DepthCompare::NotEqual:
            return ref != texel;
        case DepthCompare::GreaterEqual:
            return ref >= texel;
        case DepthCompare::Always:
            return true;
        default:
            return false;
        }
    };
    // v4 the reference, v[5:6] the texel's centre; the gather's v[9:10]
    // the texel's lower-right corner.
    const std::string program = R"(
v_and_b32 v20, 7, v0
v_lshrrev_b32 v21, 3, v0
v_lshlrev_b32 v2, 5, v0
buffer_load_dword v4, v2, s[12:15], 0 offen
v_cvt_f32_u32 v5, v20
v_cvt_f32_u32 v6, v21
v_add_f32 v5, 0.5, v5
v_add_f32 v6, 0.5, v6
v_mul_f32 v5, 0x3e000000, v5
v_mul_f32 v6, 0x3e000000, v6
s_waitcnt vmcnt(0)
image_sample_c_lz v31, v[4:6], s[0:7], s[8:11] dmask:0x1
v_mov_b32 v8, v4
v_add_f32 v9, 0x3e000000, v5
v_add_f32 v10, 0x3e000000, v6
v_add_f32 v9, 0xbd800000, v9
v_add_f32 v10, 0xbd800000, v10
image_gather4_c_lz v[32:35], v[8:10], s[0:7], s[8:11] dmask:0x1
s_waitcnt vmcnt(0)
buffer_store_dword v31, v2, s[12:15], 0 offen offset:4
buffer_store_dwordx4 v[32:35], v2, s[12:15], 0 offen offset:8
s_endpgm
)";
    for (const DepthCompare op : {DepthCompare::Less, DepthCompare::Equal, DepthCompare::NotEqual,
                                  DepthCompare::GreaterEqual}) {
        SCOPED_TRACE(fmt::format("compare function {}", static_cast<u32>(op)));
        // The compare function is part of the S#, so each function gets a runner with its own
        // descriptors.
        GcnCompute run;
        run.profile = gcn.profile;
        TestImage image{ImageType::Color2D,
                        DataFormat::Format32,
                        NumberFormat::Float,
                        Size,
                        Size,
                        1,
                        2,
                        texels};
        // The format fields above are those of an ordinary one-channel float image, so the use as
        // a depth texture has to be stated separately, before the image is moved away.
        image.depth_texture = true;
        run.AddImage(0, std::move(image));
        run.AddSampler(8, TestSampler{.compare = op});
        // Each function starts from the same words, with the references in place and the result
        // words holding 0xCDCDCDCD.
        const u32 out = run.AddBuffer(12, words);
        const auto outcome = run.Run(program);
        RUN_OR_SKIP(outcome);
        const auto result = [&](bool pass) { return pass ? 1.0f : 0.0f; };
        for (u32 t = 0; t < Threads; ++t) {
            const s32 x = static_cast<s32>(t % Size);
            const s32 y = static_cast<s32>(t / Size);
            const f32 ref = refs[t];
            // Thread 0 has the reference 1 / 256, equal to its own texel. With Less the sample
            // gives 0, and the gather gives 1, 1, 1, 0, as its neighbours hold 9, 10 and 2 of 256.
            const std::array<f32, 5> want{
                result(passes(op, ref, depth_at(0, x, y))),
                // Gather order: (x0, y1), (x1, y1), (x1, y0), (x0, y0).
                result(passes(op, ref, depth_at(0, x, y + 1))),
                result(passes(op, ref, depth_at(0, x + 1, y + 1))),
                result(passes(op, ref, depth_at(0, x + 1, y))),
                result(passes(op, ref, depth_at(0, x, y))),
            };
            for (u32 k = 0; k < want.size(); ++k) {
                // The results begin at word 1 of the row, after the reference.
                EXPECT_EQ(AsFloat(run.Output(out)[t * 8 + 1 + k]), want[k])
                    << "thread " << t << " value " << k << " reference " << ref;
            }
        }
    }
}

// A multisampled image read sample by sample: each thread names its sample
// through the FMask, whose reads give the identity mapping (the FMask is
// never bound: nibble s is s), and loads that sample of its texel.
TEST_F(SpirvImages, MultisampledReadsTakeTheSampleTheProgramNames) {
    constexpr u32 Size = 4;
    constexpr u32 Samples = 4;
    // Texel (x, y) sample s: (x, y, s, 100 + 16 y + 4 x + s).
    std::vector<u8> texels;
    // The samples of a texel lie next to each other, with x outside them and y outermost. The
    // components repeat the position and the sample, so a wrong read shows which of them was mixed
    // up.
    for (u32 y = 0; y < Size; ++y) {
        for (u32 x = 0; x < Size; ++x) {
            for (u32 s = 0; s < Samples; ++s) {
                for (const f32 value :
                     {static_cast<f32>(x), static_cast<f32>(y), static_cast<f32>(s),
                      static_cast<f32>(100 + 16 * y + 4 * x + s)}) {
                    const u32 bits = F(value);
                    texels.insert(texels.end(), reinterpret_cast<const u8*>(&bits),
                                  reinterpret_cast<const u8*>(&bits) + 4);
                }
            }
        }
    }
    // levels 3: log2 of four samples, plus one.
    gcn.AddImage(0, TestImage{ImageType::Color2DMsaa, DataFormat::Format32_32_32_32,
                              NumberFormat::Float, Size, Size, 1, 3, texels});
    // The FMask's T# (short form): an FMask data format of a 2D image.
    gcn.AddImage(8,
                 TestImage{ImageType::Color2D,
                           static_cast<DataFormat>(47),
                           NumberFormat::Uint,
                           Size,
                           Size,
                           1,
                           1,
                           {}},
                 true);
    // The short T# takes four registers, s[8:11], which leaves s[12:15] for this buffer. That is
    // why the FMask load in the program has the r128 flag.
    const u32 out = gcn.AddBuffer(12, std::vector<u32>(Threads * 4, 0xCDCDCDCDU));
    // Thread t: texel (t & 3, (t >> 2) & 3), sample t >> 4.
    const auto outcome = gcn.Run(R"(
v_and_b32 v4, 3, v0
v_bfe_u32 v5, v0, 2, 2
v_lshrrev_b32 v20, 4, v0
image_load v[8:9], v[4:5], s[8:15] dmask:0x3 unorm r128
s_waitcnt vmcnt(0)
v_lshlrev_b32 v21, 2, v20
v_bfe_u32 v6, v8, v21, 4
image_load v[10:13], v[4:6], s[0:7] dmask:0xf unorm
v_lshlrev_b32 v2, 4, v0
s_waitcnt vmcnt(0)
buffer_store_dwordx4 v[10:13], v2, s[12:15], 0 offen
s_endpgm
)");
    RUN_OR_SKIP(outcome);
    // The indices are taken apart exactly as in the program, so both have to change together.
    for (u32 t = 0; t < Threads; ++t) {
        const u32 x = t & 3;
        const u32 y = (t >> 2) & 3;
        const u32 s = t >> 4;
        const std::array<f32, 4> want{static_cast<f32>(x), static_cast<f32>(y), static_cast<f32>(s),
                                      static_cast<f32>(100 + 16 * y + 4 * x + s)};
        for (u32 c = 0; c < 4; ++c) {
            EXPECT_EQ(AsFloat(gcn.Output(out)[t * 4 + c]), want[c])
                << "thread " << t << " component " << c;
        }
    }
    // The sample count is not queried, because by default the index reaches the fetch as the
    // program gives it. The wrapping variant has its own test further down.
    EXPECT_EQ(spirv_testing::CountLines(outcome.disassembly, "OpImageQuerySamples"), 0U);
}

} // namespace

namespace {

// The declarations and instructions the image emitters choose, read back
// through spirv-dis (ids by their debug names).
struct ChoiceCase {
    // States the expectation in words and labels the failures of the case.
    const char* name;
    // Runs after the result buffer was added and before the program is emitted, so it may also
    // change the profile and the extras.
    std::function<void(GcnCompute&)> setup;
    // Only the part up to the result in v8. RunChoiceCases appends kKeep, which stores v8 and ends
    // the program, so the text here must not end it itself.
    std::string program;
    // Fragments of disassembly lines, each of which must occur at least once.
    std::vector<const char*> present;
    // Fragments that must not occur. The leading space in " Offset %" keeps it from matching
    // "ConstOffset %". The default lets a case leave the list out.
    std::vector<const char*> absent{};
};

// An 8x8 image without texel data, which is enough because these programs are emitted and
// inspected but not run.
TestImage Image(ImageType type, DataFormat data, NumberFormat num, u32 depth = 1, u32 levels = 1) {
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

// The skips and assertions in here return from this function only, so the tests call it as their
// last statement. The first case that cannot be checked ends the loop for the later ones too.
void RunChoiceCases(const std::vector<ChoiceCase>& cases) {
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        GcnCompute gcn;
        // The target of kKeep's store. It takes the first binding, which is why the tables expect
        // the image of s[0:7] at binding 1.
        gcn.AddBuffer(12, std::vector<u32>(Threads));
        c.setup(gcn);
        // Emit stops at the SPIR-V module, so a case can claim features in its profile that the
        // device at hand does not have.
        const auto outcome = gcn.Emit(c.program + kKeep);
        if (!outcome.assembled) {
            GTEST_SKIP() << "llvm-mc-14 is not installed";
        }
        ASSERT_TRUE(outcome.error.empty()) << outcome.error;
        const auto validation = spirv_testing::Validate(outcome.spirv);
        // Passes when the validator did not run. Where it did, an invalid module fails before its
        // text is searched.
        ASSERT_TRUE(!validation.ran || validation.valid) << validation.output;
        const std::string text = spirv_testing::Disassemble(outcome.spirv, false);
        if (text.empty()) {
            GTEST_SKIP() << "spirv-dis is not installed";
        }
        // The whole disassembly goes into the message, since a missing fragment alone does not
        // show what was emitted in its place.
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

// Puts the common coordinates in front: x = v0 & 7, y = v0 >> 3, then 0 and 1. The body comes
// after them and may overwrite any of v4 to v7, for example to set a level or a sample index.
std::string With(const char* body) {
    return std::string{kCoords} + body;
}

TEST(SpirvImageChoices, DeclarationsFollowTheDescriptorAndTheUse) {
    // Registers just an image at s[0:7]. Whether it is declared as a sampled or a storage image
    // follows from what the case's program does with it. The arguments are captured by copy, as
    // the returned function runs later.
    const auto storage = [](ImageType type, DataFormat data, NumberFormat num, u32 depth = 1) {
        return [=](GcnCompute& gcn) { gcn.AddImage(0, Image(type, data, num, depth)); };
    };
    const std::string load = With("image_load v[8:11], v[4:7], s[0:7] dmask:0xf unorm");
    const std::string load_da = With("image_load v[8:11], v[4:7], s[0:7] dmask:0xf unorm da");
    const std::string store = With("image_store v[8:11], v[4:7], s[0:7] dmask:0xf unorm glc");
    const std::string atomic = With("image_atomic_add v8, v[4:7], s[0:7] dmask:0x1 unorm glc");
    // The numbers in the OpTypeImage fragments are depth, arrayed, multisampled and sampled,
    // followed by the format. "2D 0 1 0 1 Unknown" is thus an arrayed image read as sampled, and a
    // 2 in the fourth place is a storage image. The cube and the 2D array cases show that "da" on
    // the instruction matters: without it the array type is declared as a plain 2D image.
    const std::vector<ChoiceCase> cases{
        {"a read-only image is sampled, bound after the buffer in set 0, named after its "
         "descriptor",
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
         load_da.c_str(),
         {"OpTypeImage %f32_id 2D 0 1 0 1 Unknown"}},
        {"a 2D array not used as an array is a 2D image",
         storage(ImageType::Color2DArray, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 4),
         load.c_str(),
         {"OpTypeImage %f32_id 2D 0 0 0 1 Unknown"}},
        {"a 3D image",
         storage(ImageType::Color3D, DataFormat::Format8_8_8_8, NumberFormat::Unorm),
         load.c_str(),
         {"OpTypeImage %f32_id 3D 0 0 0 1 Unknown"}},
        {"a 1D array",
         storage(ImageType::Color1DArray, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 4),
         load_da.c_str(),
         {"OpTypeImage %f32_id 1D 0 1 0 1 Unknown"}},
        {"a 1D block-compressed image is 2D",
         storage(ImageType::Color1D, DataFormat::FormatBc1, NumberFormat::Unorm),
         load.c_str(),
         {"OpTypeImage %f32_id 2D 0 0 0 1 Unknown"}},
        {"Unorm with 32-bit components reads unsigned integers, bitcast to floats",
         storage(ImageType::Color2D, DataFormat::Format32_32, NumberFormat::Unorm),
         load.c_str(),
         {"OpTypeImage %u32_id 2D 0 0 0 1 Unknown", "OpImageFetch %u32vec4_id",
          "OpBitcast %f32vec4_id"}},
        {"Sint reads signed integers",
         storage(ImageType::Color2D, DataFormat::Format32, NumberFormat::Sint),
         load.c_str(),
         {"OpTypeImage %i32_id 2D 0 0 0 1 Unknown", "OpImageFetch %i32vec4_id"}},
        {"an sRGB BC4 image reads floats",
         storage(ImageType::Color2D, DataFormat::FormatBc4, NumberFormat::Srgb),
         load.c_str(),
         {"OpTypeImage %f32_id 2D 0 0 0 1 Unknown"}},
        {"an atomic Format32 Uint image has the format R32ui",
         storage(ImageType::Color2D, DataFormat::Format32, NumberFormat::Uint),
         atomic.c_str(),
         {"OpTypeImage %u32_id 2D 0 0 0 2 R32ui", "OpImageTexelPointer", "OpAtomicIAdd"}},
        {"an atomic Format32 Sint image is R32i with signed texel pointers",
         storage(ImageType::Color2D, DataFormat::Format32, NumberFormat::Sint),
         atomic.c_str(),
         {"OpTypeImage %i32_id 2D 0 0 0 2 R32i", "OpTypePointer Image %i32_id",
          "OpAtomicIAdd %i32_id"}},
        {"an atomic Format32 Float image without float atomics is R32ui",
         storage(ImageType::Color2D, DataFormat::Format32, NumberFormat::Float),
         atomic.c_str(),
         {"OpTypeImage %u32_id 2D 0 0 0 2 R32ui"}},
    };
    RunChoiceCases(cases);
}

TEST(SpirvImageChoices, SamplingOffsetsQueriesAndProfiles) {
    // Like the helper of the test above, plus a sampler in s[8:11] for the programs that sample.
    const auto sampled = [](ImageType type, DataFormat data, NumberFormat num, u32 depth = 1) {
        return [=](GcnCompute& gcn) {
            gcn.AddImage(0, Image(type, data, num, depth));
            gcn.AddSampler(8, TestSampler{});
        };
    };
    const auto rgba8 = sampled(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm);
    const std::string sample = With("image_sample_lz v[8:11], v[4:5], s[0:7], s[8:11] dmask:0xf");
    // The same packed offset as in the nearest-sampler test, here as a literal, so the emitter can
    // see its value. The two variants below take it from v0, which differs per thread and is known
    // only at run time.
    const std::string const_offset =
        With("v_mov_b32 v4, 0x3f01\nimage_sample_lz_o v[8:11], v[4:6], s[0:7], s[8:11] dmask:0xf");
    const std::string runtime_offset =
        With("v_mov_b32 v4, v0\nimage_sample_lz_o v[8:11], v[4:6], s[0:7], s[8:11] dmask:0xf");
    const std::string gather_offset =
        With("v_mov_b32 v4, v0\nimage_gather4_lz_o v[8:11], v[4:6], s[0:7], s[8:11] dmask:0x4");
    const std::string compare = With("image_sample_c v8, v[4:6], s[0:7], s[8:11] dmask:0x1");
    // The dmask decides what is asked for: 0xf includes the fourth result, the level count, while
    // 0x3 stops after width and height.
    const std::string resinfo_levels =
        With("image_get_resinfo v[8:11], v4, s[0:7] dmask:0xf unorm");
    const std::string resinfo_size = With("image_get_resinfo v[8:9], v4, s[0:7] dmask:0x3 unorm");
    // The level v0 & 3 is known only at run time, so the emitter cannot settle on a single level
    // for the store.
    const std::string store_mip =
        With("v_and_b32 v6, 3, v0\n"
             "image_store_mip v[8:11], v[4:7], s[0:7] dmask:0xf unorm glc\n"
             "image_load v[8:11], v[4:7], s[8:15] dmask:0xf unorm");
    const std::string fmin = With("image_atomic_fmin v8, v[4:5], s[0:7] dmask:0x1 unorm glc");
    // Needs no image coordinates and is therefore not wrapped in With.
    const std::string cube_id = "v_cubeid_f32 v8, v0, v0, v0\n";
    const std::vector<ChoiceCase> cases{
        {"a sampler is bound after the images, named after its user-data register",
         rgba8,
         sample.c_str(),
         {"OpDecorate %cs_img0 Binding 1", "OpDecorate %cs_sampsgpr_8 Binding 2",
          "OpDecorate %cs_sampsgpr_8 DescriptorSet 0", "OpTypeSampler", "OpSampledImage",
          "OpImageSampleExplicitLod %f32vec4_id"}},
        {"an unsigned sampled image is sampled as integers and bitcast once",
         sampled(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Uint),
         sample.c_str(),
         {"OpImageSampleExplicitLod %u32vec4_id", "OpBitcast %f32vec4_id"}},
        {"a constant offset is a constant composite",
         rgba8,
         const_offset.c_str(),
         {"ConstOffset %"},
         {" Offset %"}},
        {"a run-time offset of a sample is dropped",
         rgba8,
         runtime_offset.c_str(),
         {"OpImageSampleExplicitLod"},
         {"ConstOffset", " Offset %"}},
        {"a run-time offset of a gather is kept; dmask 4 gathers blue",
         rgba8,
         gather_offset.c_str(),
         {"OpImageGather %f32vec4_id", "%u32_id_2 Offset %", "OpCapability ImageGatherExtended"}},
        {"a depth compare gives (r, 0, 0, 0), at level 0 without derivatives",
         sampled(ImageType::Color2D, DataFormat::Format32, NumberFormat::Float),
         compare.c_str(),
         {"OpImageSampleDrefExplicitLod %f32_id", "%f32_id_0 %f32_id_0 %f32_id_0"},
         {"ImplicitLod"}},
        {"the size at a level and the level count of a sampled image",
         rgba8,
         resinfo_levels.c_str(),
         {"OpImageQuerySizeLod %u32vec2_id", "OpImageQueryLevels"}},
        {"a size query without the level count queries no levels",
         rgba8,
         resinfo_size.c_str(),
         {"OpImageQuerySizeLod %u32vec2_id"},
         {"OpImageQueryLevels"}},
        {"a store at a run-time level without load/store LOD: one view per level, the next "
         "image four bindings on",
         [](GcnCompute& gcn) {
             // Six levels with base level 2 leave levels 2 to 5, so the array has four views. It
             // takes bindings 1 to 4, and the image at s8 follows at binding 5.
             TestImage image =
                 Image(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 1, 6);
             image.base_level = 2;
             gcn.AddImage(0, image);
             gcn.AddImage(8,
                          Image(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm),
                          true);
         },
         store_mip.c_str(),
         {"OpTypeArray", "OpDecorate %cs_img0 Binding 1", "OpDecorate %cs_img8 Binding 5"},
         {"ImageReadWriteLodAMD"}},
        {"a store at a level with load/store LOD",
         [](GcnCompute& gcn) {
             // With this flag the same program has to use the LOD operand, and the array of views
             // from the case before must be gone.
             gcn.profile.supports_image_load_store_lod = true;
             gcn.AddImage(0, Image(ImageType::Color2D, DataFormat::Format8_8_8_8,
                                   NumberFormat::Unorm, 1, 6));
             gcn.AddImage(8,
                          Image(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm),
                          true);
         },
         store_mip.c_str(),
         {"OpCapability ImageReadWriteLodAMD", "SPV_AMD_shader_image_load_store_lod", " Lod %"},
         {"OpTypeArray"}},
        {"a float atomic minimum with device float atomics",
         [](GcnCompute& gcn) {
             // Allows the native float minimum. The image then keeps a float format, whereas the
             // next case declares it as R32ui to reach the bits.
             gcn.profile.supports_image_fp32_atomic_min_max = true;
             gcn.AddImage(0, Image(ImageType::Color2D, DataFormat::Format32, NumberFormat::Float));
         },
         fmin.c_str(),
         {"OpTypeImage %f32_id 2D 0 0 0 2 R32f", "OpAtomicFMinEXT %f32_id",
          "OpCapability AtomicFloat32MinMaxEXT"},
         {"OpAtomicUMax"}},
        {"a float atomic minimum without them acts on the bit pattern",
         [](GcnCompute& gcn) {
             // The profile stays at its default here, so the expected integer atomics depend on
             // that default not claiming float atomics. Both of them are in the module, with a
             // branch on the sign between them.
             gcn.AddImage(0, Image(ImageType::Color2D, DataFormat::Format32, NumberFormat::Float));
         },
         fmin.c_str(),
         {"OpTypeImage %u32_id 2D 0 0 0 2 R32ui", "OpAtomicUMax %u32_id", "OpAtomicSMin %u32_id",
          "OpSelectionMerge"},
         {"OpAtomicFMinEXT"}},
        {"a gather with a depth reference",
         sampled(ImageType::Color2D, DataFormat::Format32, NumberFormat::Float),
         With("image_gather4_c v[8:11], v[4:6], s[0:7], s[8:11] dmask:0x1"),
         {"OpImageDrefGather %f32vec4_id"}},
        {"user derivatives are Grad operands",
         sampled(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm),
         With("v_mov_b32 v12, v4\nv_mov_b32 v13, v5\nv_mov_b32 v8, 0\nv_mov_b32 v9, 0\n"
              "v_mov_b32 v10, 0\nv_mov_b32 v11, 0\n"
              "image_sample_d v[8:11], v[8:13], s[0:7], s[8:11] dmask:0xf"),
         {"OpImageSampleExplicitLod %f32vec4_id", " Grad %"}},
        {"a level-of-detail query without derivatives is 0",
         sampled(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm),
         With("image_get_lod v[8:9], v[4:7], s[0:7], s[8:11] dmask:0x3"),
         {},
         {"OpImageQueryLod"}},
        {"a sampler given as constants is named after its words",
         [](GcnCompute& gcn) {
             // No sampler is registered, since the program itself moves the S# words into s[8:11].
             // The name joins them in pairs with the higher register first: s9 = 0x34 and s8 =
             // 0x12 give 0x3400000012.
             gcn.AddImage(
                 0, Image(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm));
         },
         With("s_mov_b32 s8, 0x12\ns_mov_b32 s9, 0x34\ns_mov_b32 s10, 0x56\n"
              "s_mov_b32 s11, 0x78\n"
              "image_sample_lz v[8:11], v[4:5], s[0:7], s[8:11] dmask:0xf"),
         {"OpName %cs_sampinline_0x3400000012_0x7800000056 \"cs_sampinline:0x3400000012:"
          "0x7800000056\""}},
        {"a multisampled image reads the sample its coordinates name",
         [](GcnCompute& gcn) {
             // The program asks for sample 5 of an image with four. The constant has to arrive at
             // the Sample operand unchanged, without a query of the sample count.
             TestImage image =
                 Image(ImageType::Color2DMsaa, DataFormat::Format8_8_8_8, NumberFormat::Unorm);
             image.levels = 3; // 4 samples
             gcn.AddImage(0, image);
         },
         With("v_mov_b32 v6, 5\nimage_load v[8:11], v[4:7], s[0:7] dmask:0xf unorm"),
         {"OpTypeImage %f32_id 2D 0 0 1 1 Unknown", "OpImageFetch %f32vec4_id",
          " Sample %u32_id_5"},
         {"OpImageQuerySamples"}},
        {"the cube face index with the GCN shader instructions",
         [](GcnCompute& gcn) {
             // The native path needs this setting together with the profile flag below. Asking for
             // it without the flag is refused, as the refusal test checks.
             gcn.extras.native_cube_calc = true;
             gcn.profile.supports_gcn_shader = true;
         },
         cube_id.c_str(),
         {"CubeFaceIndexAMD", "OpExtInstImport \"SPV_AMD_gcn_shader\""}},
    };
    RunChoiceCases(cases);
}

// With ORVANE_MSAA_SAMPLE_WRAP=1 a multisampled read wraps its sample index
// at the image's sample count. The switch is read once per process: the
// check runs in a process of its own.
TEST(SpirvImageChoices, TheSampleWrapSwitchWrapsMultisampledReads) {
    // In this style the child process starts the test program anew and runs this test from its
    // beginning. A plain fork would inherit a switch that an earlier test may already have caused
    // to be read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Set before the child is started, so the variable is in its environment from the beginning.
    setenv("ORVANE_MSAA_SAMPLE_WRAP", "1", 1);
    // Runs in the child, where a failed expectation would not reach the parent's report. The
    // result is therefore folded into the exit code.
    const auto wraps = [] {
        GcnCompute gcn;
        gcn.AddBuffer(12, std::vector<u32>(Threads));
        TestImage image =
            Image(ImageType::Color2DMsaa, DataFormat::Format8_8_8_8, NumberFormat::Unorm);
        // Four samples, so sample 5 has to wrap to 5 % 4 = 1. The module does this at run time: it
        // queries the count and applies OpUMod to the constant 5.
        image.levels = 3;
        gcn.AddImage(0, image);
        const auto outcome = gcn.Emit(
            With("v_mov_b32 v6, 5\nimage_load v[8:11], v[4:7], s[0:7] dmask:0xf unorm") + kKeep);
        const std::string text = spirv_testing::Disassemble(outcome.spirv, false);
        const auto validation = spirv_testing::Validate(outcome.spirv);
        // A missing assembler or disassembler counts as success, because the child has no way to
        // report a skip. Otherwise there must be exactly one query and one modulo.
        const bool ok = !outcome.assembled || text.empty() ||
                        (spirv_testing::CountLines(text, "OpImageQuerySamples") == 1 &&
                         spirv_testing::CountLines(text, "OpUMod %u32_id %u32_id_5") == 1 &&
                         (!validation.ran || validation.valid));
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(wraps(), testing::ExitedWithCode(0), "");
    // Keeps the switch from reaching later tests in this process. EXPECT_EXIT does not return
    // early on failure, so this line is reached either way.
    unsetenv("ORVANE_MSAA_SAMPLE_WRAP");
}

// Conditions the back end cannot emit refuse the program with their report.
TEST(SpirvImageChoices, UnemittableImagesAreRefused) {
    // Emits one program and returns the text of its refusal, or "llvm-mc" as a marker when the
    // assembler was not there to produce a program.
    const auto refusal = [](std::function<void(GcnCompute&)> setup, const std::string& body) {
        GcnCompute gcn;
        gcn.AddBuffer(12, std::vector<u32>(Threads));
        setup(gcn);
        // Starts as true because a refusal leaves Emit before the assignment happens. It becomes
        // false only when Emit returns normally and reports that nothing was assembled.
        bool assembled = true;
        const std::string refused = testing_support::RefusalOf(
            [&] { assembled = gcn.Emit(With(body.c_str()) + kKeep).assembled; });
        // Without llvm-mc nothing was emitted.
        return assembled ? refused : std::string{"llvm-mc"};
    };
    // An atomic makes the image a storage image with an explicit format, and there is none for
    // sRGB bytes.
    const std::string storage = refusal(
        [](GcnCompute& gcn) {
            gcn.AddImage(0,
                         Image(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Srgb));
        },
        "image_atomic_add v8, v[4:5], s[0:7] dmask:0x1 unorm glc");
    // Checking the marker once is enough, since the second refusal below uses the same assembler.
    if (storage == "llvm-mc") {
        GTEST_SKIP() << "llvm-mc-14 is not installed";
    }
    EXPECT_THAT(storage, ::testing::HasSubstr("Unknown storage format"));
    // Native cube instructions are requested while the profile is left without the GCN shader
    // extension that supplies them.
    EXPECT_THAT(refusal([](GcnCompute& gcn) { gcn.extras.native_cube_calc = true; },
                        "v_cubeid_f32 v8, v0, v0, v0"),
                ::testing::HasSubstr("SPIR-V Instruction"));
}

// Each GCN image atomic writes its SPIR-V atomic on a texel pointer.
TEST(SpirvImageChoices, EveryImageAtomicHasItsInstruction) {
    // Increment and decrement wrap at a limit given by the operand, which the plain SPIR-V
    // increment and decrement cannot do, so a compare-exchange is expected for them.
    const std::vector<std::pair<const char*, const char*>> atomics{
        {"image_atomic_add", "OpAtomicIAdd"},
        {"image_atomic_smin", "OpAtomicSMin"},
        {"image_atomic_umin", "OpAtomicUMin"},
        {"image_atomic_smax", "OpAtomicSMax"},
        {"image_atomic_umax", "OpAtomicUMax"},
        {"image_atomic_and", "OpAtomicAnd"},
        {"image_atomic_or", "OpAtomicOr"},
        {"image_atomic_xor", "OpAtomicXor"},
        {"image_atomic_swap", "OpAtomicExchange"},
        {"image_atomic_inc", "OpAtomicCompareExchange"},
        {"image_atomic_dec", "OpAtomicCompareExchange"},
    };
    std::vector<ChoiceCase> cases;
    std::vector<std::string> programs;
    // One place more than the table has, for the compare-and-swap program added after the loop.
    programs.reserve(atomics.size() + 1);
    for (const auto& [instruction, op] : atomics) {
        programs.push_back(
            With((std::string{instruction} + " v8, v[4:5], s[0:7] dmask:0x1 unorm glc").c_str()));
        // The name is a pointer to a string literal from the table and stays valid, while the
        // program text is copied into the case's own string.
        cases.push_back({instruction,
                         [](GcnCompute& gcn) {
                             gcn.AddImage(0, Image(ImageType::Color2D, DataFormat::Format32,
                                                   NumberFormat::Uint));
                         },
                         programs.back().c_str(),
                         {op, "OpImageTexelPointer %_ptr_Image_u32_id %cs_img0"}});
    }
    // Kept out of the table because its form differs: it needs a comparand in v9, the register
    // pair v[8:9] and dmask 0x3.
    programs.push_back(
        With("v_mov_b32 v9, 3\nimage_atomic_cmpswap v[8:9], v[4:5], s[0:7] dmask:0x3 unorm glc"));
    cases.push_back(
        {"image_atomic_cmpswap",
         [](GcnCompute& gcn) {
             gcn.AddImage(0, Image(ImageType::Color2D, DataFormat::Format32, NumberFormat::Uint));
         },
         programs.back().c_str(),
         {"OpAtomicCompareExchange %u32_id"}});
    RunChoiceCases(cases);
}

} // namespace
