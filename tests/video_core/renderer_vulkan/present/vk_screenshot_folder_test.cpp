// A user folder below a file (TOVI_GPU_USER_DIR=/dev/null/...): no
// screenshots folder can be made, so the capture's paths come back empty
// with an Error line, and nothing throws on the way to the flip.
#include <gtest/gtest.h>

#include <string>

#include "video_core/renderer_vulkan/present/vk_screenshot.h"

TEST(ScreenshotFolder, UncreatableFolderSkipsTheCapture) {
    ::testing::internal::CaptureStderr();
    std::vector<std::filesystem::path> paths;
    EXPECT_NO_THROW(paths = Vulkan::MakeScreenshotPaths("game", 2));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(paths.empty());
    EXPECT_NE(log.find("cannot be created"), std::string::npos) << log;
    EXPECT_NE(log.find("capture skipped"), std::string::npos) << log;
    Vulkan::ScreenshotReadback readback; // no paths: saving skips it
    std::vector<Vulkan::ScreenshotReadback> list;
    list.push_back(std::move(readback));
    EXPECT_NO_THROW(Vulkan::SavePendingScreenshots(list));
}
