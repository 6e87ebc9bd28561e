// The image churn log: see image_churn.h.
#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_churn.h"

namespace VideoCore {

// The first event at an address creates its entry at zero, and an event that does not begin with
// 'R' reads the count without raising it. Register, Unregister, Register, Unregister, Register at
// one address makes the count 1, 1, 2, 2, 3, so the fifth event is the first to return non-zero,
// and the Unregister after it returns 3 as well.
u32 ImageChurnCounter::Note(std::string_view event, u64 address) {
    std::scoped_lock lock{mutex};
    u32& count = counts[address];
    if (!event.empty() && event.front() == 'R') {
        ++count;
    }
    if (count < kFirstLoggedCount || lines >= kMaxLines) {
        return 0;
    }
    // Spent under the same lock as the test above, so two threads cannot both take the last line.
    ++lines;
    return count;
}

u32 ImageChurnCounter::Lines() const {
    std::scoped_lock lock{mutex};
    return lines;
}

void LogImageChurn(std::string_view event, const Image& image) {
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_IMAGE_CHURN_LOG"));
    if (!on) {
        return;
    }
    // Built on the first call that gets past the switch, so a run without the log never creates
    // the map.
    static ImageChurnCounter counter;
    const ImageInfo& info = image.info;
    const u32 count = counter.Note(event, info.guest_address);
    if (count == 0 || !Common::Log::ShouldLog(Common::Log::Level::Warning)) {
        return;
    }
    LOG_WARNING(Render_Vulkan,
                "ImageChurn: {} #{} addr={:#x} size={:#x} {}x{}x{} {} samples={} type={} tile={} "
                "layers={} mips={} depth={} uid={}",
                event, count, info.guest_address, info.guest_size, info.width, info.height,
                info.depth, vk::to_string(info.pixel_format), info.num_samples,
                static_cast<u32>(info.type), static_cast<u32>(info.tile_mode), info.layers,
                info.levels, info.props.is_depth ? 1 : 0, image.uid);
}

} // namespace VideoCore
