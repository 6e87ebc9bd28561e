// The host side of the console's video-out library: one port (handle 1) with
// up to 16 display buffers in up to 4 attribute groups, a label word per
// buffer, the queue of prepared flips and the present thread
// "orvane:PresentThread", which paces vblanks, presents at most one flip
// every flip rate + 1 vblanks and triggers the flip and vblank events.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/types.h"
#include "core/libraries/videoout/presenter.h"
#include "video_core/amdgpu/cp/liverpool.h"

namespace Libraries::VideoOut {

inline constexpr u32 kBufferLabels = AmdGpu::VideoOutLabels::kNumLabels;
inline constexpr u32 kMaxGroups = 4;
// The largest width, height and pitch (pixels) of a display buffer: the
// console GPU's largest surface side, which every Vulkan device this runs
// on holds as an image side too. 0 and anything larger are refused with
// kErrorInvalidValue.
inline constexpr u32 kMaxBufferSide = 16384;
// A flip is refused while this many are pending (blank flips never are).
inline constexpr s32 kMaxPendingFlips = 17;

// The library's error codes.
inline constexpr s32 kErrorInvalidValue = static_cast<s32>(0x80290001);
inline constexpr s32 kErrorInvalidAddress = static_cast<s32>(0x80290002);
inline constexpr s32 kErrorInvalidPixelFormat = static_cast<s32>(0x80290003);
inline constexpr s32 kErrorInvalidPitch = static_cast<s32>(0x80290004);
inline constexpr s32 kErrorInvalidTilingMode = static_cast<s32>(0x80290007);
inline constexpr s32 kErrorInvalidAspectRatio = static_cast<s32>(0x80290008);
inline constexpr s32 kErrorResourceBusy = static_cast<s32>(0x80290009);
inline constexpr s32 kErrorInvalidIndex = static_cast<s32>(0x8029000A);
inline constexpr s32 kErrorInvalidHandle = static_cast<s32>(0x8029000B);
inline constexpr s32 kErrorInvalidEventQueue = static_cast<s32>(0x8029000C);
inline constexpr s32 kErrorInvalidEvent = static_cast<s32>(0x8029000D);
inline constexpr s32 kErrorNoEmptySlot = static_cast<s32>(0x8029000F);
inline constexpr s32 kErrorSlotOccupied = static_cast<s32>(0x80290010);
inline constexpr s32 kErrorFlipQueueFull = static_cast<s32>(0x80290012);

// Event idents in the kernel event queues (filter VideoOut).
inline constexpr u64 kFlipEventIdent = 6;
inline constexpr u64 kVblankEventIdent = 7;

enum class PixelFormat : u32 {
    A8R8G8B8Srgb = 0x80000000,
    A8B8G8R8Srgb = 0x80002200,
    A2R10G10B10Srgb = 0x88000000,
    A2R10G10B10 = 0x88060000,
    A2R10G10B10Bt2020Pq = 0x88740000,
    A16R16G16B16Float = 0xC1060000,
};

// The format's name; "Unknown" for a code that names none.
std::string_view GetPixelFormatString(PixelFormat format);
bool IsKnownPixelFormat(PixelFormat format);

// The guest's description of a buffer group.
struct BufferAttribute {
    PixelFormat pixel_format;
    u32 tiling_mode; // 0 tiled, 1 linear
    u32 aspect_ratio;
    u32 width;
    u32 height;
    u32 pitch_in_pixel;
    u32 option;
    u32 reserved0;
    u64 reserved1;
};
static_assert(sizeof(BufferAttribute) == 40);

struct BufferAttributeGroup {
    bool is_occupied = false;
    BufferAttribute attrib{};
};

struct FlipStatus {
    u64 count;
    u64 process_time;
    u64 tsc;
    s64 flip_arg;
    u64 submit_tsc;
    u64 reserved0;
    s32 gc_queue_num;
    s32 flip_pending_num;
    s32 current_buffer;
    u32 reserved1;
};
static_assert(sizeof(FlipStatus) == 64);

struct SceVideoOutVblankStatus {
    u64 count;
    u64 process_time;
    u64 tsc;
    u64 reserved;
    u8 flags;
    u8 pad[7];
};
static_assert(sizeof(SceVideoOutVblankStatus) == 40);

#pragma pack(push, 4)
struct SceVideoOutResolutionStatus {
    s32 full_width;
    s32 full_height;
    s32 pane_width;
    s32 pane_height;
    u64 refresh_rate;
    float screen_size_in_inch;
    u16 flags;
    u8 reserved[14];
};
#pragma pack(pop)
static_assert(sizeof(SceVideoOutResolutionStatus) == 44);

struct ServiceThreadParams;

struct VideoOutPort : AmdGpu::VideoOutLabels {
    struct Slot {
        s32 group_index = -1;
        u64 address = 0;
    };

    SceVideoOutResolutionStatus resolution{};
    std::array<Slot, kBufferLabels> slots{};
    std::array<BufferAttributeGroup, kMaxGroups> groups{};
    FlipStatus flip_status{};
    SceVideoOutVblankStatus vblank_status{};
    // Queues whose flip events (port mutex) and vblank events (vo mutex)
    // the driver triggers, in order of addition; a queue added twice is
    // listed twice.
    std::vector<s64> flip_events;
    std::vector<s64> vblank_events;
    // Vblanks (waited with the vo mutex, `mutex`).
    std::condition_variable vblank_cv;
    // Flip status and attribute changes.
    std::mutex port_mutex;
    std::atomic<s32> flip_rate{0};
    // The buffer shown by the last flip (port mutex).
    s32 prev_index = -1;
    std::atomic<bool> is_open{false};
    std::atomic<bool> is_hdr{false};
    // End-of-pipe flips registered with the interrupt line and not yet
    // raised; they count against the flip limit with the pending flips, and
    // SubmitFlip moves one to the pending count under the port mutex.
    std::atomic<s32> eop_flips_waiting{0};
    // Per buffer, the end-of-pipe flips whose interrupt has not come yet
    // (vo mutex). The GPU may write such a flip's label at any time before
    // its interrupt; while one waits, the release of an older flip of the
    // same buffer leaves the label alone, so the interrupt finds the label
    // its own flip wrote.
    std::array<s32, kBufferLabels> eop_label_holds{};

    // The buffer's group, or null when the slot is free (port mutex held).
    const BufferAttributeGroup* GroupOf(s32 index) const;
};

class VideoOutDriver {
public:
    struct Request {
        Vulkan::Frame* frame = nullptr;
        VideoOutPort* port = nullptr;
        s64 flip_arg = 0;
        s32 index = -1;
        bool eop = false;
    };

    // Without `start_thread` no present thread runs: the caller drives the
    // vblanks with Vblank (tests).
    VideoOutDriver(u32 width, u32 height, PresenterInterface& presenter, bool start_thread = true);
    ~VideoOutDriver();

    // Ends the present thread and waits for it: no vblank, flip or present
    // happens after this returns. Safe to call again.
    void StopPresentThread();

    VideoOutDriver(const VideoOutDriver&) = delete;
    VideoOutDriver& operator=(const VideoOutDriver&) = delete;

    int Open(const ServiceThreadParams* params);
    void Close(s32 handle);
    VideoOutPort* GetPort(s32 handle);

    int RegisterBuffers(VideoOutPort* port, s32 start_index, void* const* addresses, s32 buffer_num,
                        const BufferAttribute* attribute);
    int UnregisterBuffers(VideoOutPort* port, s32 attribute_index);
    int ChangeBufferAttribute(VideoOutPort* port, s32 attribute_index,
                              const BufferAttribute* attribute);

    // Counts the flip as pending and has it prepared (at once on the
    // command-processor thread, else posted to it); false when the queue is
    // full, counting the end-of-pipe flips still waiting. An end-of-pipe
    // flip reserved its place when it was submitted and is never refused.
    bool SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool eop = false);
    void SubmitFlipInternal(VideoOutPort* port, s32 index, s64 flip_arg, bool eop = false);

    // One vblank: takes and presents a request when the count is a multiple
    // of flip rate + 1, triggers the vblank events and counts the vblank.
    // `late` (the pacing credit is negative) lets a closed port show black.
    void Vblank(bool late);
    void Flip(const Request& request);
    void DrawBlankFrame();
    void DrawLastFrame();

    // Requests prepared and not yet presented.
    size_t QueuedRequests();

private:
    void PresentThread(std::stop_token stoken);
    // Writes 0 to the buffer's label unless an end-of-pipe flip of that
    // buffer still waits for its interrupt.
    void ReleaseLabel(VideoOutPort* port, s32 index);
    void NoteFrameStats();

    PresenterInterface& presenter;
    std::mutex mutex;
    VideoOutPort main_port;
    std::queue<Request> requests;
    // Frame statistics (TOVI_FRAME_STATS), present thread only.
    std::optional<std::chrono::steady_clock::time_point> last_flip_time;
    std::chrono::steady_clock::time_point stats_window_start;
    double worst_interval_ms = 0;
    u32 long_frames = 0;
    u32 window_flips = 0;
    std::jthread present_thread;
};

// The highest vblank rate: a higher one is taken as this (the period would
// round to nothing, or the rate not fit 32 bits).
inline constexpr u32 kMaxVblankHz = 1000;

// The vblank rate: TOVI_VBLANK_HZ when it is a number above 0, else the
// frame-rate limit, 240 when that is 0 or below; 1 to 30 become 30, and
// above kMaxVblankHz kMaxVblankHz (`clamped` then set).
u32 VblankFrequencyFrom(const char* vblank_hz, int fps_limit, bool* clamped = nullptr);
u32 GetVblankFrequency();

// The flip-stall watch of the flip-status call: the state is process-wide
// and kept in atomics. Observe returns the line to log, if any.
class FlipStallWatch {
public:
    std::optional<std::string> Observe(const FlipStatus& status, u64 now_ms);

private:
    std::atomic<u64> last_count{0};
    std::atomic<u64> last_change_ms{0};
    std::atomic<bool> stalled{false};
};

// The library's driver (created by RegisterLib), or null.
VideoOutDriver* Driver();
// Replaces the driver (the old one is destroyed after the new is in place).
void SetDriver(std::unique_ptr<VideoOutDriver> driver);

} // namespace Libraries::VideoOut
