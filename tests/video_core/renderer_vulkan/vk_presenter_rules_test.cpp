// The presenter's decisions without a device: the swapchain's choices of
// divider, present mode, surface format, image count and extent; the frame
// pool's size and the expected frame size; the fit of a frame into the
// swapchain image; screenshot conversions, names and PNG files; the
// post-processing shaders through spirv-val.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <stb_image.h>

#include "support/subprocess.h"
#include "video_core/amdgpu/fatal.h"
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/vk_presenter.h"
#include "video_core/renderer_vulkan/vk_screenshot.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/renderer_vulkan/vk_swapchain.h"

namespace {

using Mode = vk::PresentModeKHR;
namespace Rules = Vulkan::SwapchainRules;

// The support lists the present-mode table chooses from. Vulkan guarantees only Fifo on a surface,
// so kFifoOnly below is the least a device can offer and forces the fallback.
const std::vector<Mode> kAllModes = {Mode::eImmediate, Mode::eMailbox, Mode::eFifo,
                                     Mode::eFifoRelaxed};
const std::vector<Mode> kFifoOnly = {Mode::eFifo};

// The text gives 1 or 2, and a switch that reads as a positive number replaces it, capped at 4:
// "9" gives 4, and "3" over the half refresh text gives 3. Zero, negative numbers and words count
// as unset, so "0", "-2" and "fast" all leave the 2 of the text.
TEST(SwapchainRules, DividerFromTextAndSwitch) {
    struct Case {
        const char* text;
        const char* divider_switch;
        u32 divider;
    } cases[] = {
        {"Fifo", nullptr, 1},
        {"Fifo (half refresh)", nullptr, 2},
        {"Fifo (half refresh)", "3", 3},
        {"Fifo", "9", 4},
        {"Fifo", "4", 4},
        {"Fifo (half refresh)", "0", 2},
        {"Fifo (half refresh)", "-2", 2},
        {"Fifo (half refresh)", "fast", 2},
        {"Immediate", "1", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Rules::Divider(c.text, c.divider_switch), c.divider)
            << c.text << " / " << (c.divider_switch ? c.divider_switch : "unset");
    }
}

// The choice runs in steps that can stack. A name that is not known, case included, becomes
// Mailbox; a mode missing from the supported list then becomes Fifo, so FifoRelaxed with kFifoOnly
// passes through both. A divider above 1 forces Fifo even where the requested Immediate is
// supported.
TEST(SwapchainRules, PresentModeFromTextDividerAndSupport) {
    struct Case {
        const char* text;
        u32 divider;
        const std::vector<Mode>* supported;
        Mode mode;
        const char* logged; // a line the choice logs, or empty
    } cases[] = {
        {"Immediate", 1, &kAllModes, Mode::eImmediate, "Present mode: Immediate"},
        {"Mailbox", 1, &kAllModes, Mode::eMailbox, "Present mode: Mailbox"},
        {"Fifo", 1, &kAllModes, Mode::eFifo, "Present mode: Fifo"},
        {"Fifo (half refresh)", 1, &kAllModes, Mode::eFifo, ""},
        {"FifoRelaxed", 1, &kAllModes, Mode::eMailbox,
         "Unknown present mode FifoRelaxed, defaulting to Mailbox."},
        {"mailbox", 1, &kAllModes, Mode::eMailbox, "Unknown present mode mailbox"},
        {"FifoRelaxed", 1, &kFifoOnly, Mode::eFifo,
         "Requested present mode Mailbox is not supported, falling back to Fifo."},
        {"Immediate", 2, &kAllModes, Mode::eFifo,
         "Present mode: Fifo, every frame held 2 screen refreshes"},
        {"Immediate", 1, &kFifoOnly, Mode::eFifo, "<Warning>"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        const Mode mode = Rules::PresentMode(c.text, c.divider, *c.supported);
        // Ends the capture begun for this row. gtest allows one stderr capture at a time, so each
        // row has to close its own before the next one opens.
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(mode, c.mode) << c.text;
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.text << "\n" << log;
    }
    ::testing::internal::CaptureStderr();
    // The table already checked the mode and the wording for this input; this call checks the
    // severity. An unknown name is logged as an error, while an unsupported mode is only a
    // warning, as the last row shows.
    Rules::PresentMode("FifoRelaxed", 1, kAllModes);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("<Error>"), std::string::npos);
}

// The first usable entry wins and keeps its own colour space, as the Display P3 row shows. Usable
// here means 8-bit RGBA or BGRA Unorm: sRGB and 10-bit entries are passed over even when listed
// first. A lone eUndefined means the surface has no preference, and gives RGBA8 Unorm with the
// sRGB colour space whatever colour space came with it.
TEST(SwapchainRules, SurfaceFormatInTheSurfacesOrder) {
    using F = vk::Format;
    using C = vk::ColorSpaceKHR;
    struct Case {
        std::vector<vk::SurfaceFormatKHR> formats;
        vk::SurfaceFormatKHR chosen;
    } cases[] = {
        {{{F::eUndefined, C::eExtendedSrgbLinearEXT}}, {F::eR8G8B8A8Unorm, C::eSrgbNonlinear}},
        {{{F::eB8G8R8A8Srgb, C::eSrgbNonlinear}, {F::eB8G8R8A8Unorm, C::eSrgbNonlinear}},
         {F::eB8G8R8A8Unorm, C::eSrgbNonlinear}},
        {{{F::eR8G8B8A8Unorm, C::eDisplayP3NonlinearEXT}, {F::eB8G8R8A8Unorm, C::eSrgbNonlinear}},
         {F::eR8G8B8A8Unorm, C::eDisplayP3NonlinearEXT}},
        {{{F::eA2B10G10R10UnormPack32, C::eHdr10St2084EXT}, {F::eB8G8R8A8Unorm, C::eSrgbNonlinear}},
         {F::eB8G8R8A8Unorm, C::eSrgbNonlinear}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Rules::SurfaceFormat(c.formats), c.chosen) << vk::to_string(c.chosen.format);
    }
}

TEST(SwapchainRulesDeathTest, NoUsableOrNoFormatAtAllIsFatal) {
    const std::vector<vk::SurfaceFormatKHR> none;
    EXPECT_FATAL(Rules::SurfaceFormat(none), "Unable to find required swapchain format!");
    // The same entry that is skipped in favour of a later Unorm one in the test above; here
    // nothing follows it, so the search ends in the same fatal message as an empty list.
    const std::vector<vk::SurfaceFormatKHR> other = {
        {vk::Format::eB8G8R8A8Srgb, vk::ColorSpaceKHR::eSrgbNonlinear}};
    EXPECT_FATAL(Rules::SurfaceFormat(other), "Unable to find required swapchain format!");
}

// One image more than the minimum is asked for, capped at the maximum: (2, 2) stays at 2 and (3,
// 8) gives 4. A maximum of 0 means no limit in Vulkan, so it must not be used as a cap: (2, 0)
// gives 3.
TEST(SwapchainRules, ImageCountAndExtent) {
    EXPECT_EQ(Rules::ImageCount(2, 2), 2u);
    EXPECT_EQ(Rules::ImageCount(2, 0), 3u);
    EXPECT_EQ(Rules::ImageCount(3, 8), 4u);
    vk::SurfaceCapabilitiesKHR caps{};
    // A surface that states its extent decides it, and the window size passed in is ignored.
    caps.currentExtent = vk::Extent2D{800, 600};
    EXPECT_EQ(Rules::Extent(caps, 1920, 1080), (vk::Extent2D{800, 600}));
    // All bits set is Vulkan's mark for a surface that takes its size from the swapchain. The
    // window size is then clamped to the limits on each axis separately: 1920x1080 becomes
    // 1600x1080, and 10x2000 becomes 64x1200.
    caps.currentExtent = vk::Extent2D{0xFFFFFFFFu, 0xFFFFFFFFu};
    caps.minImageExtent = vk::Extent2D{64, 64};
    caps.maxImageExtent = vk::Extent2D{1600, 1200};
    EXPECT_EQ(Rules::Extent(caps, 1920, 1080), (vk::Extent2D{1600, 1080}));
    EXPECT_EQ(Rules::Extent(caps, 10, 2000), (vk::Extent2D{64, 1200}));
}

// The switch can only raise the count above the three images, up to 8: "2" still gives 3 and "12"
// gives 8. Unlike the divider's switch, "-1" is not ignored but acts as a huge number and ends at
// the cap; text that is no number leaves the image count.
TEST(PresenterRules, FrameCountWithThreeSwapchainImages) {
    struct Case {
        const char* frames_switch;
        u32 count;
    } cases[] = {{nullptr, 3}, {"5", 5}, {"12", 8}, {"-1", 8}, {"2", 3}, {"x", 3}, {"8", 8}};
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::PresentFrameCount(3, c.frames_switch), c.count)
            << (c.frames_switch ? c.frames_switch : "unset");
    }
}

// The result is the largest frame of the given aspect that fits the window, so one side always
// equals the window's. For 4:3 in 2560x1440 the height limits: 1440 * 4 / 3 = 1920. For 16:9 in
// 1920x1200 the width does: 1920 * 9 / 16 = 1080.
TEST(PresenterRules, ExpectedSizeKeepsTheGamesAspect) {
    EXPECT_EQ(Vulkan::ExpectedGameSize(16.0f / 9.0f, 2560, 1440),
              (std::pair<u32, u32>{2560, 1440}));
    EXPECT_EQ(Vulkan::ExpectedGameSize(4.0f / 3.0f, 2560, 1440), (std::pair<u32, u32>{1920, 1440}));
    EXPECT_EQ(Vulkan::ExpectedGameSize(16.0f / 9.0f, 1920, 1200),
              (std::pair<u32, u32>{1920, 1080}));
    EXPECT_EQ(Vulkan::ExpectedGameSize(16.0f / 9.0f, 640, 480), (std::pair<u32, u32>{640, 360}));
}

// The aspect is the guest buffer's: a 1x16384 or 16384x1 buffer in a
// 1280x800 window, and aspects that are no number (a 0x0 buffer) or
// infinite, still give a frame of at least one texel each way.
TEST(PresenterRules, ExpectedSizeOfExtremeAspectsKeepsATexel) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // At 1/16384 the width would be 800 / 16384, about 0.05, and must be raised to 1, since an
    // image cannot have a zero side. Zero, negative, infinite and NaN aspects have no meaningful
    // fit and give the whole window. NaN compares false with everything, so a plain "not above
    // zero" test would let it through.
    const struct {
        float aspect;
        std::pair<u32, u32> size;
    } cases[] = {
        {1.0f / 16384.0f, {1, 800}}, {16384.0f, {1280, 1}}, {0.0f, {1280, 800}},
        {nan, {1280, 800}},          {inf, {1280, 800}},    {-1.0f, {1280, 800}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Vulkan::ExpectedGameSize(c.aspect, 1280, 800), c.size) << c.aspect;
    }
}

// The frame is scaled until one side meets the window, and the rest is split into two equal bars:
// 1080 lines in 1200 leave 120, so y runs from 60 to 1140. In the 1910x1080 row the aspects differ
// by about 0.5 %, and the frame is stretched over the whole image instead.
TEST(PresenterRules, FitPlacesTheFrameCentredWithBars) {
    struct Case {
        s32 sw, sh, dw, dh;
        // Corners of the destination rectangle; x1 and y1 are exclusive, as in a Vulkan blit.
        s32 x0, y0, x1, y1;
    } cases[] = {
        {1920, 1080, 1920, 1200, 0, 60, 1920, 1140},
        {1280, 720, 1920, 1080, 0, 0, 1920, 1080},
        {1440, 1080, 1920, 1080, 240, 0, 1680, 1080},
        {1920, 1080, 1910, 1080, 0, 0, 1910, 1080}, // within 1 %: no bars
        {640, 360, 640, 480, 0, 60, 640, 420},
        {640, 360, 640, 360, 0, 0, 640, 360},
    };
    for (const Case& c : cases) {
        const vk::ImageBlit blit = Vulkan::MakeImageBlitFit(c.sw, c.sh, c.dw, c.dh);
        // The source is taken whole in every row, so bars come only from the destination
        // rectangle. The depth of 1 is what a blit of a 2D image requires.
        EXPECT_EQ(blit.srcOffsets[1], (vk::Offset3D{c.sw, c.sh, 1}));
        EXPECT_EQ(blit.dstOffsets[0], (vk::Offset3D{c.x0, c.y0, 0})) << c.sw << "x" << c.sh;
        EXPECT_EQ(blit.dstOffsets[1], (vk::Offset3D{c.x1, c.y1, 1})) << c.sw << "x" << c.sh;
        EXPECT_EQ(blit.dstSubresource.layerCount, 1u);
    }
}

// Every pixel format the video-out library registers (its six codes) has a
// view format: a flip of a registered 16-bit float buffer is shown too.
TEST(PresenterRules, FrameViewFormats) {
    EXPECT_EQ(Vulkan::GetFrameViewFormat(0x80000000), vk::Format::eB8G8R8A8Srgb);
    EXPECT_EQ(Vulkan::GetFrameViewFormat(0x80002200), vk::Format::eR8G8B8A8Srgb);
    // Three codes share one view format. Vulkan has no sRGB variant of the packed 10-bit formats,
    // so unlike the two 8-bit codes above these get a Unorm view.
    for (u32 code : {0x88000000u, 0x88060000u, 0x88740000u}) {
        EXPECT_EQ(Vulkan::GetFrameViewFormat(code), vk::Format::eA2R10G10B10UnormPack32);
    }
    EXPECT_EQ(Vulkan::GetFrameViewFormat(0xC1060000), vk::Format::eR16G16B16A16Sfloat);
}

// The message prints the code in decimal: 0x12345678 is 305419896.
TEST(PresenterRulesDeathTest, UnknownFrameViewFormatIsFatal) {
    EXPECT_FATAL(Vulkan::GetFrameViewFormat(0x12345678), "Unknown format=305419896");
}

// One pixel of each format and what it becomes in RGBA8.
TEST(Screenshots, ConversionTable) {
    using F = vk::Format;
    // Splits a packed pixel into bytes, lowest first, as it lies in little-endian memory: 1023 <<
    // 20 | 512 << 10 is 0x3FF80000 and becomes 00 00 F8 3F.
    const auto word = [](u32 w) {
        return std::vector<u8>{u8(w), u8(w >> 8), u8(w >> 16), u8(w >> 24)};
    };
    const u32 pq100 = 520; // PQ code of about 100 cd/m2
    // The two 10-bit rows feed the same word to both layouts: red sits in bits 20 to 29 of
    // A2R10G10B10 but in bits 0 to 9 of A2B10G10R10, so the outputs mirror each other. 512 of 1023
    // scales to 127.6 and rounds to 128. Eight-bit sRGB sources are copied without applying a
    // curve.
    struct Case {
        const char* what;
        std::vector<u8> source;
        F format;
        // Set when the source holds PQ codes, which are decoded to light before scaling. About 100
        // cd/m2 maps to 255, so brighter codes such as 769, about 1000 cd/m2, clip to white.
        bool pq;
        // Alpha is 255 whatever the source held, so a screenshot is never transparent.
        std::vector<u8> rgba;
    } cases[] = {
        {"RGBA", {10, 20, 30, 0}, F::eR8G8B8A8Unorm, false, {10, 20, 30, 255}},
        {"RGBA sRGB", {10, 20, 30, 7}, F::eR8G8B8A8Srgb, false, {10, 20, 30, 255}},
        {"BGRA", {10, 20, 30, 0}, F::eB8G8R8A8Unorm, false, {30, 20, 10, 255}},
        {"BGRA sRGB", {1, 2, 3, 4}, F::eB8G8R8A8Srgb, false, {3, 2, 1, 255}},
        {"10-bit RGB order",
         word(1023u << 20 | 512u << 10 | 0u),
         F::eA2R10G10B10UnormPack32,
         false,
         {255, 128, 0, 255}},
        {"10-bit BGR order",
         word(1023u << 20 | 512u << 10 | 0u),
         F::eA2B10G10R10UnormPack32,
         false,
         {0, 128, 255, 255}},
        {"PQ 100 cd/m2",
         word(pq100 << 20 | pq100 << 10 | pq100),
         F::eA2B10G10R10UnormPack32,
         true,
         {255, 255, 255, 255}},
        {"PQ black", word(0), F::eA2B10G10R10UnormPack32, true, {0, 0, 0, 255}},
        {"PQ 1000 cd/m2 clips",
         word(769u << 20 | 769u << 10 | 769u),
         F::eA2R10G10B10UnormPack32,
         true,
         {255, 255, 255, 255}},
    };
    for (const Case& c : cases) {
        std::vector<u8> out;
        ASSERT_TRUE(Vulkan::ConvertToRgba8(c.source, 1, 1, c.format, c.pq, out)) << c.what;
        EXPECT_EQ(out, c.rgba) << c.what;
    }
    std::vector<u8> out;
    ::testing::internal::CaptureStderr();
    // Four bytes fit a 1x1 image at four bytes a pixel, so the refusal is due to the format alone.
    EXPECT_FALSE(
        Vulkan::ConvertToRgba8(std::vector<u8>(4), 1, 1, F::eR16G16B16A16Sfloat, false, out));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "Unsupported screenshot format: R16G16B16A16Sfloat"),
              std::string::npos);
    ::testing::internal::CaptureStderr();
    // Two pixels need 2 * 1 * 4 = 8 bytes; a buffer one byte short is refused rather than read
    // past its end.
    EXPECT_FALSE(Vulkan::ConvertToRgba8(std::vector<u8>(7), 2, 1, F::eR8G8B8A8Unorm, false, out));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "Screenshot readback buffer size mismatch (have 7, need 8)"),
              std::string::npos);
}

TEST(Screenshots, SerialsAndNames) {
    EXPECT_EQ(Vulkan::SanitizeScreenshotSerial("AB/CD 1"), "AB_CD_1");
    EXPECT_EQ(Vulkan::SanitizeScreenshotSerial("ABCD12345"), "ABCD12345");
    // Hyphens and underscores survive along with letters and digits; other characters, such as the
    // dot here, become underscores.
    EXPECT_EQ(Vulkan::SanitizeScreenshotSerial("a-b_c.d"), "a-b_c_d");
    EXPECT_EQ(Vulkan::SanitizeScreenshotSerial(""), "UNKNOWN");
    const auto paths = Vulkan::MakeScreenshotPaths("game", 3);
    ASSERT_EQ(paths.size(), 3u);
    // Reads the counter from the end of the name: the last ten characters are six digits and
    // ".png".
    const auto number = [](const std::filesystem::path& p) {
        const std::string name = p.filename().string();
        return std::stoull(name.substr(name.size() - 10, 6));
    };
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string name = paths[i].filename().string();
        EXPECT_EQ(name.rfind("UNKNOWN_", 0), 0u) << name;
        EXPECT_NE(name.find("_game_"), std::string::npos) << name;
        // Only the length of this sample matters: the time and counter fields have fixed widths,
        // so each name must be as long as it.
        EXPECT_EQ(name.size(), std::string("UNKNOWN_20250302_140307_042_game_000017.png").size());
        EXPECT_EQ(number(paths[i]), number(paths[0]) + i);
        EXPECT_EQ(paths[i].parent_path().filename(), "screenshots");
    }
    // One counter serves both kinds of screenshot, so the hud file continues after the three game
    // files. Comparing with paths[0] keeps the test independent of numbers used up earlier in the
    // process.
    EXPECT_EQ(number(Vulkan::MakeScreenshotPaths("hud", 1).front()), number(paths[0]) + 3);
}

TEST(Screenshots, PngDecodesToTheSource) {
    const std::string path = testing_support::ScratchPath("shot.png");
    std::vector<u8> rgba(5 * 3 * 4);
    for (size_t i = 0; i < rgba.size(); ++i) {
        // The values wrap past 255 from the 38th byte on (37 * 7 = 259 is stored as 3).
        // Neighbouring bytes differ, so swapped channels, flipped rows or a dropped alpha would
        // show in the comparison.
        rgba[i] = static_cast<u8>(i * 7);
    }
    ASSERT_TRUE(Vulkan::WriteScreenshotPng(path, rgba.data(), 5, 3));
    int w = 0, h = 0, n = 0;
    // The last argument makes stb_image return four channels whatever the file holds, which
    // matches the layout of rgba.
    stbi_uc* decoded = stbi_load(path.c_str(), &w, &h, &n, 4);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(std::vector<u8>(decoded, decoded + rgba.size()), rgba);
    stbi_image_free(decoded);
    // Removed before the refused writes, so that the final check shows that neither the null
    // pixels nor the zero width left a file behind.
    std::filesystem::remove(path);
    EXPECT_FALSE(Vulkan::WriteScreenshotPng(path, nullptr, 5, 3));
    EXPECT_FALSE(Vulkan::WriteScreenshotPng(path, rgba.data(), 0, 3));
    // /dev/null is not a directory, so the file cannot be created even when the tests run as root.
    EXPECT_FALSE(Vulkan::WriteScreenshotPng("/dev/null/shot.png", rgba.data(), 5, 3));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(PostProcessing, ShadersPassSpirvVal) {
    if (std::string(TOVI_SPIRV_VAL).empty()) {
        GTEST_SKIP() << "spirv-val is not installed";
    }
    struct Case {
        const char* source;
        vk::ShaderStageFlagBits stage;
    } cases[] = {{Vulkan::HostPasses::kFullScreenTriangleVert, vk::ShaderStageFlagBits::eVertex},
                 {Vulkan::HostPasses::kPostProcessFrag, vk::ShaderStageFlagBits::eFragment}};
    for (const Case& c : cases) {
        const auto words = Vulkan::CompileGlslToSpirv(c.source, c.stage, {});
        ASSERT_TRUE(words.has_value());
        const std::string path = testing_support::ScratchPath("pp.spv");
        // The stream is a temporary, destroyed at the end of this statement; that flushes and
        // closes the file before spirv-val opens it. SPIR-V words are 32 bits, hence the 4.
        std::ofstream{path, std::ios::binary}.write(reinterpret_cast<const char*>(words->data()),
                                                    words->size() * 4);
        const auto run =
            testing_support::RunProgram({TOVI_SPIRV_VAL, "--target-env", "vulkan1.3", path});
        // Removed before the status is checked; both shaders use the same path, one after the
        // other.
        std::filesystem::remove(path);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
    }
}

} // namespace
