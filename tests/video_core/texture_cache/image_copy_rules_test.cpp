// Image copies and the blit helper without a device: the blit shaders
// compile with glslang and pass spirv-val; layer counts are coerced between
// image types as the copy rules say; a copy through a buffer gives every
// level its own aligned offset and sizes the buffer for all of them; the
// memo of image descriptions the device refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/image.h"
#include <vulkan/vulkan_format_traits.hpp>

namespace image_copy_rules_test {
namespace {

using AmdGpu::ImageType;
using VideoCore::BlitHelper;
using VideoCore::ImageInfo;

TEST(BlitShaders, CompileAndValidate) {
    if (std::string(TOVI_SPIRV_VAL).empty()) {
        GTEST_SKIP() << "spirv-val is not installed";
    }
    struct Case {
        const char* name;
        std::string_view source;
        vk::ShaderStageFlagBits stage;
        std::vector<std::string> defines;
    };
    const std::vector<Case> cases = {
        {"full-screen triangle", BlitHelper::VertexSource(), vk::ShaderStageFlagBits::eVertex, {}},
        {"full-screen triangle, instance as layer",
         BlitHelper::VertexSource(),
         vk::ShaderStageFlagBits::eVertex,
         {"INSTANCE_AS_LAYER"}},
        {"colour to depth",
         BlitHelper::ColorToDepthSource(),
         vk::ShaderStageFlagBits::eFragment,
         {}},
        {"copy from multisampled",
         BlitHelper::CopySource(),
         vk::ShaderStageFlagBits::eFragment,
         {"SRC_MSAA"}},
        {"copy from single-sampled",
         BlitHelper::CopySource(),
         vk::ShaderStageFlagBits::eFragment,
         {}},
    };
    const std::string path = testing_support::ScratchPath("blit_shader.spv");
    for (const Case& c : cases) {
        const auto words = Vulkan::CompileGlslToSpirv(c.source, c.stage, c.defines);
        ASSERT_TRUE(words.has_value()) << c.name;
        {
            std::ofstream out{path, std::ios::binary};
            out.write(reinterpret_cast<const char*>(words->data()),
                      static_cast<std::streamsize>(words->size() * 4));
        }
        const testing_support::ProcessResult run =
            testing_support::RunProgram({TOVI_SPIRV_VAL, "--target-env", "vulkan1.3", path});
        EXPECT_EQ(run.status, 0) << c.name << "\n" << run.out << run.err;
    }
    std::remove(path.c_str());
}

TEST(BlitHelper, SampleCounts) {
    EXPECT_EQ(BlitHelper::ToSampleCount(1), vk::SampleCountFlagBits::e1);
    EXPECT_EQ(BlitHelper::ToSampleCount(4), vk::SampleCountFlagBits::e4);
    EXPECT_EQ(BlitHelper::ToSampleCount(16), vk::SampleCountFlagBits::e16);
    EXPECT_DEATH(BlitHelper::ToSampleCount(3), "Unknown samples count = 3");
}

ImageInfo Info(ImageType type, u32 layers, u32 depth = 1) {
    ImageInfo info;
    info.type = type;
    info.layers = layers;
    info.depth = depth;
    return info;
}

TEST(CopyLayers, CoercedBetweenTypes) {
    struct Case {
        const char* name;
        ImageInfo src, dst;
        u32 depth;
        u32 src_layers, dst_layers;
    };
    const std::vector<Case> cases = {
        {"2D 6 layers into 3D depth 4", Info(ImageType::Color2DArray, 6),
         Info(ImageType::Color3D, 1, 4), 4, 4, 1},
        {"2D 6 layers into 3D at level 1", Info(ImageType::Color2DArray, 6),
         Info(ImageType::Color3D, 1, 4), 2, 2, 1},
        {"3D depth 8 into 2D 8 layers", Info(ImageType::Color3D, 1, 8),
         Info(ImageType::Color2DArray, 8), 8, 1, 8},
        {"3D into 2D at level 1", Info(ImageType::Color3D, 1, 8), Info(ImageType::Color2DArray, 8),
         4, 1, 4},
        {"2D 4 layers into 2D 6 layers", Info(ImageType::Color2DArray, 4),
         Info(ImageType::Color2DArray, 6), 1, 4, 4},
        {"3D claiming 2 layers", Info(ImageType::Color3D, 2, 4), Info(ImageType::Color3D, 1, 4), 4,
         1, 1},
        {"1D against 2D keeps both", Info(ImageType::Color1DArray, 3),
         Info(ImageType::Color2DArray, 5), 1, 3, 5},
    };
    for (const Case& c : cases) {
        const auto [s, d] = VideoCore::SanitizeCopyLayers(c.src, c.dst, c.depth);
        EXPECT_EQ(s, c.src_layers) << c.name;
        EXPECT_EQ(d, c.dst_layers) << c.name;
    }
}

TEST(CopyThroughBuffer, EveryLevelAtItsOwnOffset) {
    struct Case {
        const char* name;
        vk::Format src_format, dst_format;
        u32 width, height, levels, layers;
    };
    const std::vector<Case> cases = {
        {"rgba8 chain", vk::Format::eR8G8B8A8Unorm, vk::Format::eR8G8B8A8Unorm, 64, 64, 7, 1},
        {"depth from colour, layered", vk::Format::eR32Sfloat, vk::Format::eD32Sfloat, 100, 30, 4,
         3},
        {"depth-stencil", vk::Format::eD32SfloatS8Uint, vk::Format::eR32Uint, 17, 9, 5, 1},
        {"12-byte texels", vk::Format::eR32G32B32Sfloat, vk::Format::eR32G32B32Sfloat, 33, 7, 6, 1},
        {"block compressed", vk::Format::eBc1RgbaUnormBlock, vk::Format::eBc1RgbaUnormBlock, 64, 64,
         7, 1},
    };
    for (const Case& c : cases) {
        ImageInfo src;
        src.pixel_format = c.src_format;
        src.width = c.width;
        src.height = c.height;
        src.levels = c.levels;
        src.layers = c.layers;
        ImageInfo dst = src;
        dst.pixel_format = c.dst_format;
        dst.levels = c.levels + 2; // only the shared levels are laid out
        const VideoCore::BufferCopyLayout layout = VideoCore::ComputeBufferCopyLayout(src, dst);
        EXPECT_EQ(layout.levels, c.levels) << c.name;
        EXPECT_EQ(layout.layers, c.layers) << c.name;
        const u64 texel = vk::blockSize(c.src_format) == 5 ? 4 : vk::blockSize(c.src_format);
        const auto extent = vk::blockExtent(c.src_format);
        u64 end = 0;
        for (u32 m = 0; m < layout.levels; ++m) {
            const u64 w = (std::max(1u, c.width >> m) + extent[0] - 1) / extent[0];
            const u64 h = (std::max(1u, c.height >> m) + extent[1] - 1) / extent[1];
            const u64 bytes = w * h * c.layers * texel;
            EXPECT_GE(layout.offsets[m], end) << c.name << " level " << m;
            EXPECT_EQ(layout.offsets[m] % 16, 0u) << c.name << " level " << m;
            EXPECT_EQ(layout.offsets[m] % texel, 0u) << c.name << " level " << m;
            end = layout.offsets[m] + bytes;
        }
        EXPECT_EQ(layout.size, end) << c.name;
    }
}

// The allocator a memo entry belongs to (only compared).
const int kAllocator = 0;
const void* const kOwner = &kAllocator;

vk::ImageCreateInfo Described(u32 width, vk::Format format = vk::Format::eR8G8B8A8Unorm) {
    vk::ImageCreateInfo ci{};
    ci.imageType = vk::ImageType::e2D;
    ci.format = format;
    ci.extent = vk::Extent3D{width, width, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.usage = vk::ImageUsageFlagBits::eSampled;
    return ci;
}

// A refused description is refused again without an allocation until image
// memory came back and a heap's free budget holds it (the budget is asked
// only when memory came back, once per return), or until the retry count;
// other descriptions, and a changed field, are not refused.
TEST(RefusedImageMemo, RefusesARepeatUntilItMayFitOrTheRetryCount) {
    using Memo = VideoCore::RefusedImageMemo;
    constexpr u64 kSize = 256ull << 20;
    u32 budget_asks = 0;
    u64 free_bytes = 64ull << 20;
    const auto free_budget = [&] {
        ++budget_asks;
        return free_bytes;
    };
    Memo memo;
    const vk::ImageCreateInfo huge = Described(8192);
    EXPECT_FALSE(memo.Refuses(huge, kOwner, 0, free_budget)); // nothing noted yet
    memo.Note(huge, kOwner, kSize, 100);
    EXPECT_TRUE(memo.Refuses(huge, kOwner, 100, free_budget));
    EXPECT_FALSE(memo.Refuses(Described(4096), kOwner, 100, free_budget)) << "another size";
    EXPECT_FALSE(memo.Refuses(Described(8192, vk::Format::eR8Unorm), kOwner, 100, free_budget))
        << "another format";
    EXPECT_FALSE(memo.Refuses(huge, &budget_asks, 100, free_budget)) << "another allocator";
    EXPECT_EQ(budget_asks, 0u);

    // Small images come back every frame: not enough budget, still refused,
    // and the budget is asked once per return.
    EXPECT_TRUE(memo.Refuses(huge, kOwner, 200, free_budget));
    EXPECT_TRUE(memo.Refuses(huge, kOwner, 200, free_budget));
    EXPECT_EQ(budget_asks, 1u);
    EXPECT_EQ(memo.Repeats(), 3u);

    // Enough budget after a return: the next request allocates (and the
    // entry is gone).
    free_bytes = kSize;
    EXPECT_FALSE(memo.Refuses(huge, kOwner, 300, free_budget));
    EXPECT_FALSE(memo.Refuses(huge, kOwner, 300, free_budget));

    // Without any return, the retry count lets one request through.
    memo.Note(huge, kOwner, kSize, 300);
    u32 refused = 0;
    while (memo.Refuses(huge, kOwner, 300, free_budget)) {
        ++refused;
    }
    EXPECT_EQ(refused, Memo::kRetry - 1);
    EXPECT_EQ(memo.Repeats(), 3u + Memo::kRetry - 1);
}

// The memo keeps the last 16 descriptions: a 17th refusal pushes the oldest
// out.
TEST(RefusedImageMemo, KeepsTheLastSixteen) {
    VideoCore::RefusedImageMemo memo;
    const auto none = [] { return u64{0}; };
    for (u32 i = 0; i < 17; ++i) {
        memo.Note(Described(1024 + i), kOwner, 1, 0);
    }
    EXPECT_FALSE(memo.Refuses(Described(1024), kOwner, 0, none));
    for (u32 i = 1; i < 17; ++i) {
        EXPECT_TRUE(memo.Refuses(Described(1024 + i), kOwner, 0, none)) << i;
    }
}

} // namespace
} // namespace image_copy_rules_test
