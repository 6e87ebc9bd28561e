// The presenter's decisions without a device: the swapchain's choices of
// divider, present mode, surface format, image count and extent; the frame
// pool's size and the expected frame size; the fit of a frame into the
// swapchain image; screenshot conversions, names and PNG files; the host
// passes', the output composite's and the enhancement pass's compose
// shaders through spirv-val; FSR 1's constants against AMD's headers
// on the CPU and its switches; the output composite's size decision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <stb_image.h>

#include "fsr1_cpu_reference.h"
#include "support/subprocess.h"
#include "video_core/amdgpu/fatal.h"
#include "video_core/renderer_vulkan/present/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/present/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/upscale/vk_dlss5.h"
#include "video_core/renderer_vulkan/upscale/vk_dlss_upscale.h"
#include "video_core/renderer_vulkan/present/vk_present_settings.h"
#include "video_core/renderer_vulkan/present/vk_presenter.h"
#include "video_core/renderer_vulkan/present/vk_screenshot.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/renderer_vulkan/present/vk_swapchain.h"

namespace {

using Mode = vk::PresentModeKHR;
namespace Rules = Vulkan::SwapchainRules;

// Holds FIFO relaxed too, so the rows that ask for FifoRelaxed fail on the text itself and not for
// lack of support.
const std::vector<Mode> kAllModes = {Mode::eImmediate, Mode::eMailbox, Mode::eFifo,
                                     Mode::eFifoRelaxed};
// FIFO is the one mode Vulkan requires of every surface, which makes this the smallest list a real
// surface can report and FIFO the natural fallback.
const std::vector<Mode> kFifoOnly = {Mode::eFifo};

// The text gives 1, or 2 for half refresh, and a switch that reads as a positive number replaces
// it. "9" is cut to the upper limit of 4, while "0", "-2" and "fast" leave the text's value in
// place.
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

// Two steps are checked together: the text picks a wanted mode, then the divider and the supported
// list may change it. FifoRelaxed with a FIFO-only surface passes through both, first becoming
// Mailbox as an unknown text and then Fifo. A divider above 1 overrides even a supported
// Immediate, since holding a frame for a number of refreshes needs presents tied to the refresh.
TEST(SwapchainRules, PresentModeFromTextDividerAndSupport) {
    struct Case {
        const char* text;
        u32 divider;
        // A pointer to one of the two lists above, so the rows share them without copying.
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
        // Must stay between the capture's start and its end. GoogleTest allows one stderr capture
        // at a time, so each pass of the loop has to close its own before the next begins.
        const Mode mode = Rules::PresentMode(c.text, c.divider, *c.supported);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(mode, c.mode) << c.text;
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.text << "\n" << log;
    }
    ::testing::internal::CaptureStderr();
    // The returned mode is dropped because the table has covered it. What matters here is the
    // level: an unknown text is logged as an error, while the table's last row expects a warning
    // for a known mode that the surface lacks.
    Rules::PresentMode("FifoRelaxed", 1, kAllModes);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("<Error>"), std::string::npos);
}

// The first acceptable entry of the surface's list wins. An 8-bit sRGB format is passed over
// although it comes first, a 10-bit HDR10 entry likewise, but an RGBA8 UNORM entry in Display P3
// is taken ahead of a later one in plain sRGB space, so the colour space does not rule a format
// out. A lone undefined format means the surface has no preference, and RGBA8 UNORM with the sRGB
// colour space is then chosen.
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

// The DeathTest ending makes GoogleTest run this suite ahead of the ordinary ones, before other
// tests may have started threads.
TEST(SwapchainRulesDeathTest, NoUsableOrNoFormatAtAllIsFatal) {
    const std::vector<vk::SurfaceFormatKHR> none;
    EXPECT_FATAL(Rules::SurfaceFormat(none), "Unable to find required swapchain format!");
    // The list is not empty, but its one entry is an sRGB format. That it is still fatal shows
    // such a format is refused outright and not kept as a last resort.
    const std::vector<vk::SurfaceFormatKHR> other = {
        {vk::Format::eB8G8R8A8Srgb, vk::ColorSpaceKHR::eSrgbNonlinear}};
    EXPECT_FATAL(Rules::SurfaceFormat(other), "Unable to find required swapchain format!");
}

TEST(SwapchainRules, ImageCountAndExtent) {
    // One image more than the surface's minimum is wanted, within its maximum: 2 + 1 is cut back
    // to 2 here.
    EXPECT_EQ(Rules::ImageCount(2, 2), 2u);
    // A maximum of 0 is Vulkan's way of saying there is no limit, so it must not be used as a
    // clamp; 2 + 1 stays 3.
    EXPECT_EQ(Rules::ImageCount(2, 0), 3u);
    EXPECT_EQ(Rules::ImageCount(3, 8), 4u);
    vk::SurfaceCapabilitiesKHR caps{};
    // When the surface states an extent it has to be used as it is, and the window's 1920x1080 is
    // ignored.
    caps.currentExtent = vk::Extent2D{800, 600};
    EXPECT_EQ(Rules::Extent(caps, 1920, 1080), (vk::Extent2D{800, 600}));
    // All bits set is Vulkan's mark for a surface whose size follows the swapchain. The window's
    // size then counts, clamped to the limits below.
    caps.currentExtent = vk::Extent2D{0xFFFFFFFFu, 0xFFFFFFFFu};
    caps.minImageExtent = vk::Extent2D{64, 64};
    caps.maxImageExtent = vk::Extent2D{1600, 1200};
    // Width and height are clamped separately, with no regard for the aspect: 1920 drops to 1600
    // while 1080 already lies between 64 and 1200.
    EXPECT_EQ(Rules::Extent(caps, 1920, 1080), (vk::Extent2D{1600, 1080}));
    // Both limits in one call: 10 is raised to 64 and 2000 lowered to 1200.
    EXPECT_EQ(Rules::Extent(caps, 10, 2000), (vk::Extent2D{64, 1200}));
}

// The pool has at least as many frames as the three swapchain images and at most 8. "2" is raised
// to 3, "12" lowered to 8, and text that is no number counts as unset. "-1" ends at the upper
// limit, not the lower one.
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

// The result is the largest size of the given aspect that fits the window, so one side always
// equals the window's. A 4:3 game in 2560x1440 keeps the height and gets 1440 * 4 / 3 = 1920
// across; a 16:9 game in 1920x1200 keeps the width and gets 1920 * 9 / 16 = 1080 lines.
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
    // With the aspect 1/16384 the width would be 800 / 16384, about 0.05, and with 16384 the
    // height would be 1280 / 16384, about 0.08. Both would become 0, an image extent Vulkan does
    // not allow, so they are raised to 1. Zero, negative, infinite and NaN aspects have no usable
    // fit and take the whole window.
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

// The bars are half the space left over. 1920x1080 in 1920x1200 leaves 120 lines, so the frame
// runs from 60 to 1140; 1440x1080 in 1920x1080 leaves 480 columns, so it runs from 240 to 1680.
// The 1910 wide target differs from the source's aspect by about 0.5 %, and the frame is stretched
// over it.
TEST(PresenterRules, FitPlacesTheFrameCentredWithBars) {
    struct Case {
        s32 sw, sh, dw, dh;
        // Two opposite corners of the target rectangle, not a corner and a size; the second lies
        // one past the last pixel, as in a Vulkan blit.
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
        // The whole source is read whatever the target, so fitting never crops. The depth runs
        // from 0 to 1, which Vulkan requires when blitting 2D images.
        EXPECT_EQ(blit.srcOffsets[1], (vk::Offset3D{c.sw, c.sh, 1}));
        EXPECT_EQ(blit.dstOffsets[0], (vk::Offset3D{c.x0, c.y0, 0})) << c.sw << "x" << c.sh;
        EXPECT_EQ(blit.dstOffsets[1], (vk::Offset3D{c.x1, c.y1, 1})) << c.sw << "x" << c.sh;
        // A zeroed blit structure would have no layers, which is not valid in Vulkan, so the
        // helper has to fill this in.
        EXPECT_EQ(blit.dstSubresource.layerCount, 1u);
    }
}

// Every pixel format the video-out library registers (its six codes) has a
// view format: a flip of a registered 16-bit float buffer is shown too.
TEST(PresenterRules, FrameViewFormats) {
    // The two 8-bit codes get sRGB views, so sampling them yields linear values, while the 10-bit
    // and float codes below get views that return the values as stored.
    EXPECT_EQ(Vulkan::GetFrameViewFormat(0x80000000), vk::Format::eB8G8R8A8Srgb);
    EXPECT_EQ(Vulkan::GetFrameViewFormat(0x80002200), vk::Format::eR8G8B8A8Srgb);
    // Three different codes share one view format, so the code cannot be recovered from the
    // format.
    for (u32 code : {0x88000000u, 0x88060000u, 0x88740000u}) {
        EXPECT_EQ(Vulkan::GetFrameViewFormat(code), vk::Format::eA2R10G10B10UnormPack32);
    }
    EXPECT_EQ(Vulkan::GetFrameViewFormat(0xC1060000), vk::Format::eR16G16B16A16Sfloat);
}

TEST(PresenterRulesDeathTest, UnknownFrameViewFormatIsFatal) {
    // The message prints the code in decimal: 0x12345678 is 305419896.
    EXPECT_FATAL(Vulkan::GetFrameViewFormat(0x12345678), "Unknown format=305419896");
}

// One pixel of each format and what it becomes in RGBA8.
TEST(Screenshots, ConversionTable) {
    using F = vk::Format;
    // Packed formats are defined on a 32-bit word, and the readback is bytes, so the word is laid
    // out lowest byte first as it lies in little-endian memory.
    const auto word = [](u32 w) {
        return std::vector<u8>{u8(w), u8(w >> 8), u8(w >> 16), u8(w >> 24)};
    };
    const u32 pq100 = 520; // PQ code of about 100 cd/m2
    struct Case {
        const char* what;
        // The bytes of one pixel as read back. Their alpha is 0, 7 or 4, or zero in the 10-bit
        // words, and every expected result still has alpha 255: the stored alpha is discarded and
        // the image is opaque.
        std::vector<u8> source;
        F format;
        // Whether the values are PQ coded. Without it the 10-bit channels are merely rescaled: 512
        // * 255 / 1023 is 127.6, which rounds to 128. The same word is used for both channel
        // orders, so its full top channel comes out as red in one and blue in the other. With PQ,
        // 100 cd/m2 is taken as white, and brighter pixels clip to it.
        bool pq;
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
    // Four bytes are also too few for a pixel of four 16-bit floats, yet the log is expected to
    // name the format, so the format is judged whether or not the size fits.
    EXPECT_FALSE(
        Vulkan::ConvertToRgba8(std::vector<u8>(4), 1, 1, F::eR16G16B16A16Sfloat, false, out));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "Unsupported screenshot format: R16G16B16A16Sfloat"),
              std::string::npos);
    ::testing::internal::CaptureStderr();
    // Two pixels of four bytes need 8. A short buffer must be refused before conversion, which
    // would otherwise read past its end.
    EXPECT_FALSE(Vulkan::ConvertToRgba8(std::vector<u8>(7), 2, 1, F::eR8G8B8A8Unorm, false, out));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "Screenshot readback buffer size mismatch (have 7, need 8)"),
              std::string::npos);
}

TEST(Screenshots, SerialsAndNames) {
    // Letters, digits, hyphens and underscores stay; the slash, the blank and the dot each become
    // an underscore. Without this a slash in a serial would split the file name into directories.
    EXPECT_EQ(Vulkan::SanitizeScreenshotSerial("AB/CD 1"), "AB_CD_1");
    EXPECT_EQ(Vulkan::SanitizeScreenshotSerial("ABCD12345"), "ABCD12345");
    EXPECT_EQ(Vulkan::SanitizeScreenshotSerial("a-b_c.d"), "a-b_c_d");
    EXPECT_EQ(Vulkan::SanitizeScreenshotSerial(""), "UNKNOWN");
    const auto paths = Vulkan::MakeScreenshotPaths("game", 3);
    ASSERT_EQ(paths.size(), 3u);
    // Reads the counter from the end of the name, where ".png" takes 4 characters and the six
    // digits before it make 10. "..._game_000017.png" gives 17.
    const auto number = [](const std::filesystem::path& p) {
        const std::string name = p.filename().string();
        return std::stoull(name.substr(name.size() - 10, 6));
    };
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string name = paths[i].filename().string();
        EXPECT_EQ(name.rfind("UNKNOWN_", 0), 0u) << name;
        EXPECT_NE(name.find("_game_"), std::string::npos) << name;
        // The sample name serves for its length alone. The date, time, milliseconds and counter
        // change from run to run, but their widths are fixed.
        EXPECT_EQ(name.size(), std::string("UNKNOWN_20250302_140307_042_game_000017.png").size());
        // Compared with the first path and not with a constant, because the counter carries on
        // from whatever the process has already named.
        EXPECT_EQ(number(paths[i]), number(paths[0]) + i);
        EXPECT_EQ(paths[i].parent_path().filename(), "screenshots");
    }
    // The counter is shared between tags: after three "game" paths, the first "hud" path is three
    // further on. Two names made within the same millisecond therefore still differ.
    EXPECT_EQ(number(Vulkan::MakeScreenshotPaths("hud", 1).front()), number(paths[0]) + 3);
}

TEST(Screenshots, PngDecodesToTheSource) {
    const std::string path = testing_support::ScratchPath("shot.png");
    // 15 pixels of 4 bytes, 60 in all. Steps of 7 wrap past 255 at the 38th byte (37 * 7 = 259
    // gives 3), so neighbouring bytes differ and a swapped channel or a shifted row would show.
    // Alpha varies as well, which proves it is written.
    std::vector<u8> rgba(5 * 3 * 4);
    for (size_t i = 0; i < rgba.size(); ++i) {
        rgba[i] = static_cast<u8>(i * 7);
    }
    ASSERT_TRUE(Vulkan::WriteScreenshotPng(path, rgba.data(), 5, 3));
    int w = 0, h = 0, n = 0;
    // Asking for four channels makes the decoded buffer the same size as the source, whatever the
    // file holds, so the comparison below stays in bounds once width and height match.
    stbi_uc* decoded = stbi_load(path.c_str(), &w, &h, &n, 4);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(std::vector<u8>(decoded, decoded + rgba.size()), rgba);
    // The buffer belongs to stb_image and has to go back through its own call, after the
    // comparison has copied it.
    stbi_image_free(decoded);
    // Removing the good file first gives the last check its meaning: a file at this path
    // afterwards could have come from the failing calls alone.
    std::filesystem::remove(path);
    EXPECT_FALSE(Vulkan::WriteScreenshotPng(path, nullptr, 5, 3));
    EXPECT_FALSE(Vulkan::WriteScreenshotPng(path, rgba.data(), 0, 3));
    // /dev/null is not a directory, so the file cannot be opened there even with full rights,
    // unlike a directory that is merely write-protected.
    EXPECT_FALSE(Vulkan::WriteScreenshotPng("/dev/null/shot.png", rgba.data(), 5, 3));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(HostPasses, ShadersPassSpirvVal) {
    // A machine without the validator skips the test and does not fail it.
    if (std::string(TOVI_SPIRV_VAL).empty()) {
        GTEST_SKIP() << "spirv-val is not installed";
    }
    // Kept in a local because the table stores bare pointers from c_str(); the string has to
    // outlive the loop.
    const std::string fsr = Vulkan::HostPasses::FsrPass::ShaderSource();
    struct Case {
        const char* source;
        vk::ShaderStageFlagBits stage;
        // The FSR source holds both passes, and the define picks which one is compiled, so it
        // appears twice to have each variant validated.
        std::vector<std::string> defines;
    } cases[] = {
        {Vulkan::HostPasses::kFullScreenTriangleVert, vk::ShaderStageFlagBits::eVertex, {}},
        {Vulkan::HostPasses::kPostProcessFrag, vk::ShaderStageFlagBits::eFragment, {}},
        {fsr.c_str(), vk::ShaderStageFlagBits::eCompute, {"SAMPLE_EASU=1"}},
        {fsr.c_str(), vk::ShaderStageFlagBits::eCompute, {"SAMPLE_RCAS=1"}},
        {Vulkan::Dlss::kCompositeShader, vk::ShaderStageFlagBits::eCompute, {}},
        {Vulkan::Dlss5::kComposeFrag, vk::ShaderStageFlagBits::eFragment, {}},
        {Vulkan::Dlss5::kComposeComp, vk::ShaderStageFlagBits::eCompute, {}},
    };
    for (const Case& c : cases) {
        const auto words = Vulkan::CompileGlslToSpirv(c.source, c.stage, c.defines);
        ASSERT_TRUE(words.has_value());
        const std::string path = testing_support::ScratchPath("pp.spv");
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before spirv-val opens it; a named stream would have to be closed first.
        // SPIR-V words are 4 bytes, hence the factor.
        std::ofstream{path, std::ios::binary}.write(reinterpret_cast<const char*>(words->data()),
                                                    words->size() * 4);
        // The target environment adds Vulkan's own rules to the general SPIR-V ones, so a module
        // that is merely well formed is not enough.
        const auto run =
            testing_support::RunProgram({TOVI_SPIRV_VAL, "--target-env", "vulkan1.3", path});
        // Done before the check, so a shader that fails validation leaves no file behind.
        std::filesystem::remove(path);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
    }
}

using Vulkan::HostPasses::FsrPass;

// Takes the first 64 bytes of the constants as 16 raw words. It relies on the EASU values lying
// first in the structure, in the headers' order and without gaps; a field added before them would
// break the comparison. Copying the bytes compares exact bit patterns, not rounded floats.
std::array<uint32_t, 16> EasuWords(const FsrPass::Constants& c) {
    std::array<uint32_t, 16> words{};
    std::memcpy(words.data(), &c, sizeof(words));
    return words;
}

// The pass's EASU constants are bit for bit those of FsrEasuCon for the
// whole input image, at ordinary, odd, extreme and one-sided scales.
TEST(Fsr1, EasuConstantsEqualTheHeaders) {
    // Pairs of input and output size. They include scaling along one axis, a shrink with different
    // factors each way, and odd sizes whose ratios have no exact float, where a different order of
    // operations would change the last bit.
    const vk::Extent2D sizes[][2] = {
        {{960, 540}, {1920, 1080}}, {{1280, 720}, {3840, 2160}},    {{1920, 1080}, {2560, 1440}},
        {{1, 1}, {2, 2}},           {{1919, 1079}, {1920, 1080}},   {{640, 480}, {641, 480}},
        {{3, 16384}, {7, 16384}},   {{16384, 16384}, {7680, 4320}}, {{333, 77}, {4001, 999}},
    };
    for (const auto& [in, out] : sizes) {
        const auto want = fsr1_cpu::EasuCon(float(in.width), float(in.height), float(out.width),
                                            float(out.height));
        EXPECT_EQ(EasuWords(FsrPass::EasuConstants(in, out, false, true)), want)
            << in.width << "x" << in.height << " to " << out.width << "x" << out.height;
    }
}

// Sample.x squares the stored colour: EASU does it only for an HDR frame
// that RCAS does not follow, RCAS for every HDR frame.
TEST(Fsr1, SampleWordSquaresOnlyTheLastHdrStore) {
    // The last two arguments are whether the frame is HDR and whether RCAS follows. The squaring
    // must happen once: if both passes did it, an HDR frame would come out too dark, so EASU
    // leaves it to RCAS when RCAS runs.
    const vk::Extent2D in{960, 540}, out{1920, 1080};
    EXPECT_EQ(FsrPass::EasuConstants(in, out, true, false).sample[0], 1u);
    EXPECT_EQ(FsrPass::EasuConstants(in, out, true, true).sample[0], 0u);
    EXPECT_EQ(FsrPass::EasuConstants(in, out, false, false).sample[0], 0u);
    EXPECT_EQ(FsrPass::RcasConstants(0.25f, true).sample[0], 1u);
    EXPECT_EQ(FsrPass::RcasConstants(0.25f, false).sample[0], 0u);
    const auto rest = FsrPass::RcasConstants(0.25f, true);
    // The unused words must be zero, not leftovers, so that equal settings always give equal
    // constants.
    EXPECT_EQ(rest.const1, (std::array<uint32_t, 4>{}));
    EXPECT_EQ((std::array<uint32_t, 3>{rest.sample[1], rest.sample[2], rest.sample[3]}),
              (std::array<uint32_t, 3>{}));
}

// RCAS: sharpness 2^-attenuation and its half in both halves of word 1, as
// FsrRcasCon gives them, from the sharpest to attenuations whose half is
// denormal, zero or (negative attenuations) beyond half's range.
TEST(Fsr1, RcasConstantsEqualTheHeaders) {
    // 2^-14.5 and 2^-15 lie below the smallest normal half, 2^-14; 2^-24 is the smallest denormal
    // and 2^-30 becomes zero. On the other side 2^15.9 still fits, while 2^16 is beyond the
    // largest half, 65504. At 200 and -200 even the float underflows or overflows.
    for (const float attenuation : {0.0f, 0.25f, 0.001f, 1.0f, 2.0f, 5.0f, 14.5f, 15.0f, 20.0f,
                                    24.0f, 30.0f, 200.0f, -1.0f, -15.9f, -16.0f, -200.0f}) {
        const auto c = FsrPass::RcasConstants(attenuation, false);
        EXPECT_EQ(c.const0, fsr1_cpu::RcasCon(attenuation)) << attenuation;
    }
    const auto sharpest = FsrPass::RcasConstants(0.0f, false);
    // Attenuation 0 gives 2^0 = 1.0, which is 0x3F800000 as a float and 0x3C00 as a half, stored
    // twice in the next word.
    EXPECT_EQ(sharpest.const0[0], 0x3F800000u);
    EXPECT_EQ(sharpest.const0[1], 0x3C003C00u);
}

// The half conversion equals the headers' tables over every exponent, both
// signs, several mantissas, infinities and NaN.
TEST(Fsr1, HalfConversionEqualsTheTables) {
    for (uint32_t sign = 0; sign < 2; ++sign) {
        for (uint32_t exponent = 0; exponent < 256; ++exponent) {
            // A half keeps the top 10 of the 23 mantissa bits. 0x1FFF sets all 13 dropped bits and
            // 0x2000 just the lowest kept one, so any difference in rounding shows here. With
            // exponent 255, mantissa 0 is infinity and the others are NaN.
            for (const uint32_t mantissa : {0u, 1u, 0x1FFFu, 0x2000u, 0x400000u, 0x7FFFFFu}) {
                const uint32_t bits = (sign << 31) | (exponent << 23) | mantissa;
                float value;
                std::memcpy(&value, &bits, 4);
                // Both sides are integer bit patterns, so NaN results can be compared, which as
                // floats would never be equal.
                EXPECT_EQ(FsrPass::HalfBits(value), fsr1_cpu::HalfBits(value)) << std::hex << bits;
            }
        }
    }
}

// The switches are environment variables and so shared by the whole process. The fixture unsets
// all three after each test, also after a failed one, so no value leaks into the next test.
class Fsr1Switches : public ::testing::Test {
protected:
    void TearDown() override {
        for (const char* name : {"TOVI_FSR1", "TOVI_RCAS", "TOVI_RCAS_ATTENUATION"}) {
            unsetenv(name);
        }
    }
    // Null means the variable is absent, which is not the same as present but empty: for RCAS the
    // first is on and the second off.
    static void Set(const char* name, const char* value) {
        if (value == nullptr) {
            unsetenv(name);
        } else {
            // The last argument lets the new value replace the old one; without it every row after
            // the first set value would test that first value again.
            setenv(name, value, 1);
        }
    }
};

// TOVI_FSR1 (off unless set on) and TOVI_RCAS (on unless set off), each a
// flag on when its value begins with 1, t or y.
TEST_F(Fsr1Switches, FlagTables) {
    struct Case {
        const char* value;
        bool fsr1;
        bool rcas;
    } cases[] = {{nullptr, false, true}, {"1", true, true},    {"0", false, false},
                 {"", false, false},     {"yes", true, true},  {"true", true, true},
                 {"no", false, false},   {"2", false, false},  {"10", true, true},
                 {" 1", false, false},   {"off", false, false}};
    for (const Case& c : cases) {
        // One value goes to both variables, so a row differs between them just where the defaults
        // do, when unset. Only the first character counts: "10" is on, while " 1" is off because
        // of its leading blank.
        Set("TOVI_FSR1", c.value);
        Set("TOVI_RCAS", c.value);
        // The environment is read anew on each call; a value cached at the first call would fail
        // the later rows.
        const auto s = Vulkan::PresentSettings::ReadFsrSwitches();
        EXPECT_EQ(s.enable, c.fsr1) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(s.use_rcas, c.rcas) << (c.value ? c.value : "(unset)");
    }
}

// TOVI_RCAS_ATTENUATION: thousandths of a stop, 250 when unset or not a
// whole number.
TEST_F(Fsr1Switches, AttenuationInThousandths) {
    // The number is divided by 1000, and negative ones are kept: "-500" is -0.5. Texts that are
    // not whole numbers part ways: "12x" gives the default 0.25, but "abc", with no digit to begin
    // with, gives 0.
    struct Case {
        const char* value;
        float stops;
    } cases[] = {{nullptr, 0.25f}, {"0", 0.0f},    {"1000", 1.0f}, {"2500", 2.5f},
                 {"-500", -0.5f},  {"12x", 0.25f}, {"abc", 0.0f}};
    for (const Case& c : cases) {
        Set("TOVI_RCAS_ATTENUATION", c.value);
        EXPECT_FLOAT_EQ(Vulkan::PresentSettings::ReadFsrSwitches().rcas_attenuation, c.stops)
            << (c.value ? c.value : "(unset)");
    }
}

// The composite's output: the window scaled, capped at 7680 x 4320, shrunk
// evenly to at most twice the game's size, never below the game's; the HUD
// layer only for a window larger than the game both ways (or forced), a
// ready upscaler and a dynamic colour write mask.
TEST(OutputComposite, SizeAndHudLayerTable) {
    // The 7680x4320 cap works on each side alone and comes before the even shrink: 8000x5000
    // becomes 7680x4320 and then 3840x2160, where shrinking first would give 3456x2160. In the odd
    // row the limit is 666x500; the height needs the stronger factor, 500 / 777, and 1001 times
    // that is 644. Forced rows take the game's size outright. With no game size the limit of twice
    // the game is left out, as it would be zero.
    struct Case {
        const char* name;
        u32 ww, wh, gw, gh;
        float scale;
        bool forced, ready, mask;
        u32 w, h;
        // Losing the layer does not change the size: the rows without an upscaler or a write mask
        // keep 3840x2160.
        bool layer;
    } cases[] = {
        {"twice the game", 3840, 2160, 1920, 1080, 1.0f, false, true, true, 3840, 2160, true},
        {"capped at twice", 3840, 2160, 1280, 720, 1.0f, false, true, true, 2560, 1440, true},
        {"scaled 1.5", 2560, 1440, 1920, 1080, 1.5f, false, true, true, 3840, 2160, true},
        {"window as the game", 1920, 1080, 1920, 1080, 1.0f, false, true, true, 1920, 1080, false},
        {"forced", 1920, 1080, 1920, 1080, 1.0f, true, true, true, 1920, 1080, true},
        {"forced ignores scale", 2560, 1440, 1280, 720, 1.5f, true, true, true, 1280, 720, true},
        {"8000x5000 capped", 8000, 5000, 1920, 1080, 1.0f, false, true, true, 3840, 2160, true},
        {"8000x5000 big game", 8000, 5000, 7680, 4320, 1.0f, false, true, true, 7680, 4320, true},
        {"smaller window", 1280, 720, 1920, 1080, 1.0f, false, true, true, 1920, 1080, false},
        {"wider only", 2560, 1080, 1920, 1080, 1.0f, false, true, true, 2560, 1080, false},
        {"not ready", 3840, 2160, 1920, 1080, 1.0f, false, false, true, 3840, 2160, false},
        {"no write mask", 3840, 2160, 1920, 1080, 1.0f, false, true, false, 3840, 2160, false},
        {"no game size", 3840, 2160, 0, 0, 1.0f, false, true, true, 3840, 2160, true},
        {"odd sizes", 1001, 777, 333, 250, 1.0f, false, true, true, 644, 500, true},
    };
    for (const Case& c : cases) {
        const auto d =
            Vulkan::Dlss::DecideOutput(c.ww, c.wh, c.gw, c.gh, c.scale, c.forced, c.ready, c.mask);
        EXPECT_EQ(d.width, c.w) << c.name;
        EXPECT_EQ(d.height, c.h) << c.name;
        EXPECT_EQ(d.hud_layer, c.layer) << c.name;
    }
}

// ORVANE_DLSS_OUTPUT_SCALE: a number from 1.0 to 2.0; anything else keeps
// the scale.
TEST(OutputComposite, OutputScaleTable) {
    // Values out of range are not clamped: "3" keeps the given scale and does not become 2. NaN is
    // refused as well, though it parses as a number. Text after a valid number is ignored, so
    // "1.25x" is 1.25, unlike "12x" for the attenuation above.
    struct Case {
        const char* text;
        float scale;
    } cases[] = {{nullptr, 1.0f}, {"1.5", 1.5f}, {"2", 2.0f}, {"1", 1.0f},   {"3", 1.0f},
                 {"0.5", 1.0f},   {"abc", 1.0f}, {"", 1.0f},  {"nan", 1.0f}, {"1.25x", 1.25f}};
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(Vulkan::Dlss::ParseOutputScale(c.text, 1.0f), c.scale)
            << (c.text ? c.text : "unset");
    }
}

} // namespace
