/*
 * Turns a rendered Vulkan image into PNG files in two stages, so that recording a command buffer
 * does not wait for the GPU or the disk. CaptureScreenshot records a copy of the image into a
 * host-readable buffer and fixes the file names. DeferScreenshotSave then hands the collected
 * readbacks to the scheduler, whose deferred operation converts the pixels to 8-bit RGBA and
 * writes them out. The buffer holds the picture only once the GPU has executed the copy, so the
 * saving must not run earlier. The file-name counter and the two lookup tables are shared by all
 * captures.
 */
#include "video_core/renderer_vulkan/present/vk_screenshot.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <system_error>

#include <fmt/format.h>
#include <stb_image_write.h>

#include "common/elf_info.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

// Runs on across all kinds of capture and starts again at 0 with each process; the timestamp in
// the name tells runs apart.
std::atomic<u64> screenshot_counter{0};

// SMPTE ST 2084 (PQ) EOTF of the code values i/1023, in cd/m2.
const std::array<float, 1024>& PqTable() {
    // Built once, on first use; C++ makes the initialisation of a local static thread-safe. Code 0
    // gives 0, and code 1023 gives p = 1, hence a quotient of 1 and 10000 cd/m2.
    static const std::array<float, 1024> table = [] {
        std::array<float, 1024> t{};
        constexpr double m1 = 0.1593017578125, m2 = 78.84375;
        constexpr double c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
        for (u32 i = 0; i < t.size(); ++i) {
            const double e = std::min(i / 1023.0, 1.0);
            const double p = std::pow(e, 1.0 / m2);
            const double l =
                10000.0 * std::pow(std::max(p - c1, 0.0) / std::max(c2 - c3 * p, 1e-6), 1.0 / m1);
            t[i] = static_cast<float>(l);
        }
        return t;
    }();
    return table;
}

// 10-bit values scaled to bytes, rounded to the nearest.
const std::array<u8, 1024>& TenBitTable() {
    static const std::array<u8, 1024> table = [] {
        std::array<u8, 1024> t{};
        for (u32 i = 0; i < t.size(); ++i) {
            // Adding 511, just under half the divisor, makes the integer division round: 512 gives
            // 131071 / 1023 = 128, and 1023 gives 255.
            t[i] = static_cast<u8>((i * 255 + 511) / 1023);
        }
        return t;
    }();
    return table;
}

// Linear luminance (cd/m2) to an sRGB byte, 100 cd/m2 white, with a soft
// roll-off of highlights.
u8 PqChannelToByte(float luminance) {
    // Negative input, which the colour matrix can produce, becomes 0. The curve 2x / (x + 1)
    // reaches 1 at x = 1, so 100 cd/m2 and anything brighter end at 255, while 25 cd/m2 gives y =
    // 0.4 and the byte 170.
    const float x = std::max(luminance, 0.0f) / 100.0f;
    const float y = std::min(std::max(2.0f * x / (x + 1.0f), 0.0f), 1.0f);
    const float encoded = y <= 0.0031308f ? 12.92f * y : 1.055f * std::pow(y, 0.41666666f) - 0.055f;
    return static_cast<u8>(std::min(std::max(encoded, 0.0f), 1.0f) * 255.0f + 0.5f);
}

std::string TimestampText() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y%m%d_%H%M%S", &local);
    // strftime stops at whole seconds, so the milliseconds are taken from the same time point and
    // padded to three digits.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    return fmt::format("{}_{:03}", text, ms);
}

} // namespace

// Defined here, where buffer.h is included, because destroying or replacing the owned buffer needs
// the complete Buffer type.
ScreenshotReadback::ScreenshotReadback() = default;
ScreenshotReadback::ScreenshotReadback(ScreenshotReadback&&) noexcept = default;
ScreenshotReadback& ScreenshotReadback::operator=(ScreenshotReadback&&) noexcept = default;
ScreenshotReadback::~ScreenshotReadback() = default;

// The result is never empty and holds only ASCII letters, digits, '-' and '_', so it cannot add a
// path separator to a file name. Each other byte becomes one '_', which keeps the length: "AB/1 2"
// gives "AB_1_2".
std::string SanitizeScreenshotSerial(std::string_view serial) {
    if (serial.empty()) {
        return "UNKNOWN";
    }
    std::string out{serial};
    for (char& c : out) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!keep) {
            c = '_';
        }
    }
    return out;
}

// Returns `count` names that differ only in their number, or an empty list when the folder is
// unavailable. A count of 0 also gives an empty list, which CaptureScreenshot takes as a failure.
std::vector<std::filesystem::path> MakeScreenshotPaths(std::string_view kind, u32 count) {
    const std::filesystem::path& folder =
        Common::FS::GetUserPath(Common::FS::PathType::ScreenshotsDir);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) {
        LOG_ERROR(Render_Vulkan, "Screenshot folder {} cannot be created ({}): capture skipped",
                  Common::FS::PathToUTF8String(folder), ec.message());
        return {};
    }
    const auto* info = Common::Singleton<Common::ElfInfo>::Instance();
    const std::string serial = SanitizeScreenshotSerial(info->filled ? info->GameSerial() : "");
    const std::string stamp = TimestampText();
    // Reserves the whole block of numbers in one atomic step, so calls on different threads cannot
    // get overlapping ones. With the counter at 5 and a count of 2, this call uses 5 and 6 and the
    // next starts at 7.
    const u64 first = screenshot_counter.fetch_add(count);
    std::vector<std::filesystem::path> paths;
    paths.reserve(count);
    for (u32 i = 0; i < count; ++i) {
        paths.push_back(folder / fmt::format("{}_{}_{}_{:06}.png", serial, stamp, kind, first + i));
    }
    return paths;
}

// Expects tightly packed rows of 4-byte texels; a longer source is accepted and its tail ignored.
// On failure `out` is left as it was. `hdr_pq` matters only for the 10-bit formats.
bool ConvertToRgba8(std::span<const u8> source, u32 width, u32 height, vk::Format format,
                    bool hdr_pq, std::vector<u8>& out) {
    // Widened before multiplying, so that large sizes do not wrap in 32 bits.
    const u64 need = u64{width} * height * 4;
    if (source.size() < need) {
        LOG_ERROR(Render_Vulkan, "Screenshot readback buffer size mismatch (have {}, need {})",
                  source.size(), need);
        return false;
    }
    bool ten_bit_rgb = false;
    switch (format) {
    case vk::Format::eR8G8B8A8Unorm:
    case vk::Format::eR8G8B8A8Srgb:
    case vk::Format::eB8G8R8A8Unorm:
    case vk::Format::eB8G8R8A8Srgb:
        break;
    case vk::Format::eA2R10G10B10UnormPack32:
        ten_bit_rgb = true;
        break;
    case vk::Format::eA2B10G10R10UnormPack32:
        break;
    default:
        LOG_WARNING(Render_Vulkan, "Unsupported screenshot format: {}", vk::to_string(format));
        return false;
    }
    out.resize(need);
    const bool bgra = format == vk::Format::eB8G8R8A8Unorm || format == vk::Format::eB8G8R8A8Srgb;
    const bool ten_bit = format == vk::Format::eA2R10G10B10UnormPack32 ||
                         format == vk::Format::eA2B10G10R10UnormPack32;
    for (u64 at = 0; at < need; at += 4) {
        const u8* px = source.data() + at;
        u8* dst = out.data() + at;
        if (!ten_bit) {
            dst[0] = bgra ? px[2] : px[0];
            dst[1] = px[1];
            dst[2] = bgra ? px[0] : px[2];
            // Source alpha is dropped and the PNG is made opaque, here and for the 10-bit formats
            // below.
            dst[3] = 255;
            continue;
        }
        // Assembles the packed texel from little-endian bytes. The top two bits, the alpha, are
        // left out; red sits in bits 20 to 29 for A2R10G10B10 and in bits 0 to 9 for A2B10G10R10.
        const u32 w = u32{px[0]} | u32{px[1]} << 8 | u32{px[2]} << 16 | u32{px[3]} << 24;
        const u32 low = w & 0x3FF, mid = (w >> 10) & 0x3FF, high = (w >> 20) & 0x3FF;
        const u32 r = ten_bit_rgb ? high : low;
        const u32 g = mid;
        const u32 b = ten_bit_rgb ? low : high;
        if (!hdr_pq) {
            const auto& table = TenBitTable();
            dst[0] = table[r];
            dst[1] = table[g];
            dst[2] = table[b];
        } else {
            const auto& pq = PqTable();
            const float lr = pq[r], lg = pq[g], lb = pq[b];
            // The channels are mixed as linear light, before the sRGB encoding. Each row sums to
            // about 1, so equal inputs stay a neutral grey.
            dst[0] = PqChannelToByte(1.6605f * lr - 0.5876f * lg - 0.0728f * lb);
            dst[1] = PqChannelToByte(-0.1246f * lr + 1.1329f * lg - 0.0083f * lb);
            dst[2] = PqChannelToByte(-0.0182f * lr - 0.1006f * lg + 1.1187f * lb);
        }
        dst[3] = 255;
    }
    return true;
}

// Reads the mapped memory directly, so the buffer must exist and the GPU copy into it must be
// complete.
bool ConvertReadbackToRgba8(const ScreenshotReadback& readback, std::vector<u8>& out) {
    const std::span<const u8> bytes{readback.buffer->MappedData(),
                                    static_cast<size_t>(readback.buffer->SizeBytes())};
    return ConvertToRgba8(bytes, readback.width, readback.height, readback.format, readback.hdr_pq,
                          out);
}

// `bytes` must hold width * height * 4 bytes of RGBA. The image is encoded in memory first, so a
// failed encode leaves an existing file at `path` untouched.
bool WriteScreenshotPng(const std::filesystem::path& path, const u8* bytes, int width, int height) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (bytes == nullptr || width <= 0 || height <= 0) {
        return false;
    }
    std::vector<u8> encoded;
    // The encoder may deliver its output in several pieces, so each one is appended.
    const auto append = [](void* context, void* data, int size) {
        auto* target = static_cast<std::vector<u8>*>(context);
        const u8* begin = static_cast<const u8*>(data);
        target->insert(target->end(), begin, begin + size);
    };
    if (stbi_write_png_to_func(append, &encoded, width, height, 4, bytes, width * 4) == 0) {
        return false;
    }
    // Through "<name>.tmp": never written through a link planted at the name.
    return Common::FS::ReplaceFile(path,
                                   {reinterpret_cast<const char*>(encoded.data()), encoded.size()});
}

// Readbacks are independent: one that fails is logged and skipped, and the next is still tried.
// The pixels are converted once and serve all paths of a readback.
void SavePendingScreenshots(std::vector<ScreenshotReadback>& readbacks) {
    for (const ScreenshotReadback& readback : readbacks) {
        if (readback.paths.empty()) {
            continue;
        }
        std::vector<u8> bytes;
        if (!ConvertReadbackToRgba8(readback, bytes)) {
            continue;
        }
        const int w = static_cast<int>(readback.width);
        const int h = static_cast<int>(readback.height);
        const std::filesystem::path& first = readback.paths.front();
        if (!WriteScreenshotPng(first, bytes.data(), w, h)) {
            LOG_ERROR(Render_Vulkan, "Failed saving screenshot to {}",
                      Common::FS::PathToUTF8String(first));
            // A failure on the first path gives up the remaining paths of this readback, whereas a
            // failure on a later path is only logged.
            continue;
        }
        LOG_INFO(Render_Vulkan, "Saved screenshot: {}", Common::FS::PathToUTF8String(first));
        for (size_t i = 1; i < readback.paths.size(); ++i) {
            const std::filesystem::path& path = readback.paths[i];
            // Written afresh, not copied: a copy would follow a link at the
            // name.
            const bool saved = WriteScreenshotPng(path, bytes.data(), w, h);
            if (saved) {
                LOG_INFO(Render_Vulkan, "Saved screenshot: {}", Common::FS::PathToUTF8String(path));
            } else {
                LOG_ERROR(Render_Vulkan, "Failed saving screenshot to {}",
                          Common::FS::PathToUTF8String(path));
            }
        }
    }
}

// Only records the copy and appends to `captures`, which then owns the destination buffer and must
// outlive the GPU's use of it. The image must already be in the TransferSrcOptimal layout when the
// copy executes, and the command buffer must be outside a render pass. False means that nothing
// was recorded.
bool CaptureScreenshot(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf,
                       vk::Image image, u32 width, u32 height, vk::Format format, bool hdr_pq,
                       std::string_view kind, u32 count,
                       std::vector<ScreenshotReadback>& captures) {
    // The readback holds 4 bytes a texel, what the conversion reads: an
    // image of another texel size (a 16-bit float display buffer) is not
    // copied into it.
    std::vector<u8> probe;
    // With a size of 0 by 0 no bytes are needed, so the empty span passes the size check and only
    // the format decides. Asking before the paths are made means an unsupported format uses up no
    // file numbers.
    if (!ConvertToRgba8(std::span<const u8>{}, 0, 0, format, hdr_pq, probe)) {
        return false;
    }
    std::vector<std::filesystem::path> paths = MakeScreenshotPaths(kind, count);
    if (paths.empty()) {
        return false;
    }
    ScreenshotReadback readback;
    readback.paths = std::move(paths);
    readback.buffer = std::make_unique<VideoCore::Buffer>(
        instance, scheduler, VideoCore::MemoryUsage::Download, 0,
        vk::BufferUsageFlagBits::eTransferDst, u64{width} * height * 4);
    readback.width = width;
    readback.height = height;
    readback.format = format;
    readback.hdr_pq = hdr_pq;
    // Row length and image height stay 0, which Vulkan reads as tightly packed, the layout
    // ConvertToRgba8 walks through. Only mip 0 of layer 0 is copied.
    vk::BufferImageCopy region{};
    region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    region.imageExtent = vk::Extent3D{width, height, 1};
    cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, readback.buffer->Handle(),
                             region);
    captures.push_back(std::move(readback));
    return true;
}

void DeferScreenshotSave(Scheduler& scheduler, std::vector<ScreenshotReadback>&& captures) {
    // Shared ownership makes the lambda copyable although a readback can only be moved, and keeps
    // the buffers alive until the last copy of the lambda is gone.
    auto shared = std::make_shared<std::vector<ScreenshotReadback>>(std::move(captures));
    scheduler.DeferPriorityOperation([shared] { SavePendingScreenshots(*shared); });
}

} // namespace Vulkan
