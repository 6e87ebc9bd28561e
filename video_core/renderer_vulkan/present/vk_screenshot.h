// Screenshots: a game-only shot is the flipped game image as the game drew
// it, captured when the flip is prepared; a with-overlays shot is the
// swapchain image after the overlay, captured when the frame is presented.
// A capture copies the image into a host-visible buffer on the GPU and
// queues the saving (conversion to 8-bit RGBA, PNG encoding, file writes)
// on the capturing scheduler's priority thread once the GPU is done with
// the copy. N requests taken together give N consecutively numbered files
// of one picture.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace VideoCore {
class Buffer;
}

namespace Vulkan {

class Instance;
class Scheduler;

// One pending capture: the picture goes to the first path, copies of the
// file to the others.
struct ScreenshotReadback {
    ScreenshotReadback();
    ScreenshotReadback(ScreenshotReadback&&) noexcept;
    ScreenshotReadback& operator=(ScreenshotReadback&&) noexcept;
    ~ScreenshotReadback();

    std::vector<std::filesystem::path> paths;
    std::unique_ptr<VideoCore::Buffer> buffer;
    u32 width = 0;
    u32 height = 0;
    vk::Format format = vk::Format::eUndefined;
    bool hdr_pq = false;
};

// The serial with every character other than an ASCII letter, digit, "-"
// or "_" replaced by "_"; "UNKNOWN" when empty.
std::string SanitizeScreenshotSerial(std::string_view serial);

// `count` paths in the screenshots folder, numbered consecutively from the
// process-wide counter; the kind is "game" or "hud". Empty (with an Error
// line) when the folder cannot be created: the capture is then skipped.
std::vector<std::filesystem::path> MakeScreenshotPaths(std::string_view kind, u32 count);

// Converts tightly packed 4-byte pixels of `format` into RGBA8 (alpha 255).
// False, with the reason logged, for a short source or another format.
bool ConvertToRgba8(std::span<const u8> source, u32 width, u32 height, vk::Format format,
                    bool hdr_pq, std::vector<u8>& out);
bool ConvertReadbackToRgba8(const ScreenshotReadback& readback, std::vector<u8>& out);

// Writes a 4-channel 8-bit PNG; false when nothing could be written.
bool WriteScreenshotPng(const std::filesystem::path& path, const u8* bytes, int width, int height);

void SavePendingScreenshots(std::vector<ScreenshotReadback>& readbacks);

// Records the copy of `image` (already in TRANSFER_SRC_OPTIMAL) into a new
// readback for `count` requests of `kind`; false when the paths could not
// be made (nothing recorded).
bool CaptureScreenshot(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf,
                       vk::Image image, u32 width, u32 height, vk::Format format, bool hdr_pq,
                       std::string_view kind, u32 count, std::vector<ScreenshotReadback>& captures);

// Hands the captures to the scheduler's priority thread, which saves them
// once the GPU has passed the current tick.
void DeferScreenshotSave(Scheduler& scheduler, std::vector<ScreenshotReadback>&& captures);

} // namespace Vulkan
