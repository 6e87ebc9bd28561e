// The video-out driver: buffer registration, flip submission and the present
// thread. See driver.h.
#include "core/libraries/videoout/driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/assert.h"
#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "common/thread.h"
#include "core/libraries/guest_args.h"
#include "core/libraries/kernel/equeue.h"
#include "interface/runtime_api.h"
#include "shim/settings.h"

namespace Libraries::VideoOut {

namespace {

using Kernel::OrbisKernelEvent;

// This table is also the list of accepted formats: IsKnownPixelFormat searches it, so a format
// added here passes CheckAttribute from then on.
constexpr std::pair<PixelFormat, std::string_view> kPixelFormatNames[] = {
    {PixelFormat::A8R8G8B8Srgb, "A8R8G8B8Srgb"},
    {PixelFormat::A8B8G8R8Srgb, "A8B8G8R8Srgb"},
    {PixelFormat::A2R10G10B10Srgb, "A2R10G10B10Srgb"},
    {PixelFormat::A2R10G10B10, "A2R10G10B10"},
    {PixelFormat::A2R10G10B10Bt2020Pq, "A2R10G10B10Bt2020Pq"},
    {PixelFormat::A16R16G16B16Float, "A16R16G16B16Float"},
};

// Read from the environment once, at the first call. When on, a buffer's label is cleared as soon
// as its frame is prepared (SubmitFlipInternal) and Flip no longer clears the previous one;
// exactly one of the two places does the release.
bool EarlyRelease() {
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_VO_EARLY_RELEASE"));
    return on;
}

bool FrameStats() {
    static const bool on = Common::Switch::Flag(Common::Switch::Env("TOVI_FRAME_STATS"));
    return on;
}

// The checks RegisterBuffers and ChangeBufferAttribute share (reserved
// members, aspect ratio, pitch, tiling, pixel format, size).
int CheckAttribute(const BufferAttribute& attribute) {
    // The first failed check decides the code returned, so the order of the checks matters to a
    // game that passes several bad values.
    if (attribute.reserved0 != 0 || attribute.reserved1 != 0) {
        LOG_ERROR(Lib_VideoOut, "Invalid reserved members");
        return kErrorInvalidValue;
    }
    if (attribute.aspect_ratio != 0) {
        LOG_ERROR(Lib_VideoOut, "Invalid aspect ratio = {}", attribute.aspect_ratio);
        return kErrorInvalidAspectRatio;
    }
    if (attribute.pitch_in_pixel < attribute.width) {
        LOG_ERROR(Lib_VideoOut, "Buffer width {} is larger than pitch {}", attribute.width,
                  attribute.pitch_in_pixel);
        return kErrorInvalidPitch;
    }
    if (attribute.tiling_mode > 1) {
        LOG_ERROR(Lib_VideoOut, "Invalid tilingMode = {}", attribute.tiling_mode);
        return kErrorInvalidTilingMode;
    }
    // A format the library does not know cannot be composed: refused here
    // rather than stopping the process when its name is printed.
    if (!IsKnownPixelFormat(attribute.pixel_format)) {
        LOG_ERROR(Lib_VideoOut, "Invalid pixelFormat = {:#x}",
                  static_cast<u32>(attribute.pixel_format));
        return kErrorInvalidPixelFormat;
    }
    // A size no device holds (its image could not be made at the flip):
    // refused here, where the game gets a code for it.
    const auto side_ok = [](u32 side) { return side != 0 && side <= kMaxBufferSide; };
    // A width of 0 gets past the pitch test above, since no pitch is smaller than it, and is
    // caught here.
    if (!side_ok(attribute.width) || !side_ok(attribute.height) ||
        !side_ok(attribute.pitch_in_pixel)) {
        LOG_ERROR(Lib_VideoOut, "Invalid buffer size {}x{} (pitch {}): sides run from 1 to {}",
                  attribute.width, attribute.height, attribute.pitch_in_pixel, kMaxBufferSide);
        return kErrorInvalidValue;
    }
    return 0;
}

// Handles are looked up anew each time, so one whose queue is no longer found is skipped.
void TriggerAll(const std::vector<s64>& handles, u64 ident, u64 hint) {
    for (const s64 handle : handles) {
        if (auto queue = Kernel::GetEqueue(handle)) {
            queue->TriggerEvent(ident, OrbisKernelEvent::Filter::VideoOut, hint);
        }
    }
}

// The only owner of the driver; Driver() lends out a plain pointer that is valid until the next
// SetDriver.
std::unique_ptr<VideoOutDriver> driver;

} // namespace

std::string_view GetPixelFormatString(PixelFormat format) {
    for (const auto& [code, name] : kPixelFormatNames) {
        if (code == format) {
            return name;
        }
    }
    return "Unknown";
}

// "Unknown" doubles as the not-found mark, so no entry of the name table may use that text.
bool IsKnownPixelFormat(PixelFormat format) {
    return GetPixelFormatString(format) != "Unknown";
}

// Goes from slot to group and returns null for an index out of range, a free slot or a group no
// longer occupied. The result points into `groups`: hold port_mutex while calling, and copy the
// group before letting go of the lock, as SubmitFlipInternal does.
const BufferAttributeGroup* VideoOutPort::GroupOf(s32 index) const {
    if (index < 0 || index >= static_cast<s32>(kBufferLabels)) {
        return nullptr;
    }
    const s32 group = slots[index].group_index;
    if (group < 0 || group >= static_cast<s32>(kMaxGroups) || !groups[group].is_occupied) {
        return nullptr;
    }
    return &groups[group];
}

// Keeps a reference to the presenter, which must outlive the driver because the destructor still
// hands frames back to it. The thread starts last, since it reads the port from its first tick.
// Without it, nothing here calls Vblank, and queued flips stay queued.
VideoOutDriver::VideoOutDriver(u32 width, u32 height, PresenterInterface& presenter_,
                               bool start_thread)
    : presenter{presenter_} {
    main_port.resolution.full_width = static_cast<s32>(width);
    main_port.resolution.full_height = static_cast<s32>(height);
    main_port.resolution.pane_width = static_cast<s32>(width);
    main_port.resolution.pane_height = static_cast<s32>(height);
    main_port.resolution.refresh_rate = 3;
    main_port.resolution.screen_size_in_inch = 50.0f;
    main_port.flip_status.flip_arg = -1;
    main_port.flip_status.current_buffer = -1;
    if (start_thread) {
        present_thread = std::jthread([this](std::stop_token stoken) { PresentThread(stoken); });
    }
}

// The thread is joined first, so it cannot take a request while the queue is emptied. Frames that
// were prepared but not presented go back to the presenter.
VideoOutDriver::~VideoOutDriver() {
    StopPresentThread();
    while (!requests.empty()) {
        if (requests.front().frame != nullptr) {
            presenter.ReleaseFrame(requests.front().frame);
        }
        requests.pop();
    }
}

void VideoOutDriver::StopPresentThread() {
    if (present_thread.joinable()) {
        present_thread.request_stop();
        present_thread.join();
    }
}

int VideoOutDriver::Open(const ServiceThreadParams*) {
    // The exchange tests and claims the port in one step: of two callers at once, one gets handle
    // 1 and the other the busy code. GetPort accepts no other handle.
    if (main_port.is_open.exchange(true)) {
        return kErrorResourceBusy;
    }
    if (AmdGpu::liverpool) {
        AmdGpu::liverpool->SetVideoOutPort(&main_port);
    }
    return 1;
}

void VideoOutDriver::Close(s32) {
    // Lock order: the driver's mutex comes before the port's two locks. SubmitFlipInternal and
    // Vblank therefore release one kind before taking the other. The two port locks are not nested
    // in each other either, which is why the steps below use separate blocks.
    std::scoped_lock lock{mutex};
    VideoOutPort& port = main_port;
    std::vector<s64> flip_events;
    std::vector<s64> vblank_events;
    port.is_open = false;
    port.flip_rate = 0;
    {
        std::scoped_lock vo{port.mutex};
        port.vblank_status = {};
        port.buffer_labels.fill(0);
    }
    {
        std::scoped_lock port_lock{port.port_mutex};
        port.prev_index = -1;
        port.groups = {};
        port.flip_status = {};
        port.flip_status.flip_arg = -1;
        port.flip_status.current_buffer = -1;
        port.slots = {};
        // The lists are swapped out under their locks and walked later, so RemoveEvent is called
        // with neither port lock held. Requests already queued are left in place; later ticks
        // drain them.
        flip_events.swap(port.flip_events);
    }
    {
        std::scoped_lock vo{port.mutex};
        vblank_events.swap(port.vblank_events);
    }
    for (const s64 handle : flip_events) {
        if (auto queue = Kernel::GetEqueue(handle)) {
            queue->RemoveEvent(kFlipEventIdent, OrbisKernelEvent::Filter::VideoOut);
        }
    }
    for (const s64 handle : vblank_events) {
        if (auto queue = Kernel::GetEqueue(handle)) {
            queue->RemoveEvent(kVblankEventIdent, OrbisKernelEvent::Filter::VideoOut);
        }
    }
}

VideoOutPort* VideoOutDriver::GetPort(s32 handle) {
    return handle == 1 ? &main_port : nullptr;
}

// Works in two phases. All checks and the claim of a group and its slots happen under port_mutex,
// and nothing is written until every check has passed, so a refused call leaves the port as it
// was. Labels and presenter follow after the lock is dropped. On success the result is the group
// index, which UnregisterBuffers and ChangeBufferAttribute take as `attribute_index`.
int VideoOutDriver::RegisterBuffers(VideoOutPort* port, s32 start_index, void* const* addresses,
                                    s32 buffer_num, const BufferAttribute* attribute) {
    // The record and the addresses are guest memory another guest thread may
    // write: each is read once, and only the copies are checked and used.
    BufferAttribute attrib;
    if (!GuestLoad(attribute, attrib)) {
        LOG_ERROR(Lib_VideoOut, "Attribute record at {:#x} is not readable",
                  reinterpret_cast<uintptr_t>(attribute));
        return kErrorInvalidAddress;
    }
    std::array<u64, kBufferLabels> buffer_addresses{};
    s32 group_index = -1;
    {
        std::scoped_lock lock{port->port_mutex};
        // The lowest free group is taken, so an index freed by UnregisterBuffers is given out
        // again.
        for (u32 i = 0; i < kMaxGroups; ++i) {
            if (!port->groups[i].is_occupied) {
                group_index = static_cast<s32>(i);
                break;
            }
        }
        if (group_index < 0) {
            return kErrorNoEmptySlot;
        }
        // As unsigned values, negative arguments become huge: -1 turns into 4294967295 and fails
        // the limit. Each value is tested alone before the sum, because the sum can wrap:
        // 4294967295 + 2 gives 1, which would pass.
        const u32 start = static_cast<u32>(start_index);
        const u32 count = static_cast<u32>(buffer_num);
        if (count > kBufferLabels || start > kBufferLabels || start + count > kBufferLabels) {
            LOG_ERROR(Lib_VideoOut,
                      "Attempted to register too many buffers startIndex = {}, bufferNum = {}",
                      start_index, buffer_num);
            return kErrorInvalidValue;
        }
        // One occupied slot in the range refuses the whole call; buffers are not registered in
        // part.
        for (u32 i = start; i < start + count; ++i) {
            if (port->slots[i].group_index >= 0) {
                return kErrorSlotOccupied;
            }
        }
        if (const int result = CheckAttribute(attrib); result != 0) {
            return result;
        }
        LOG_INFO(Lib_VideoOut,
                 "startIndex = {}, bufferNum = {}, pixelFormat = {}, aspectRatio = {}, "
                 "tilingMode = {}, width = {}, height = {}, pitchInPixel = {}, option = {:#x}",
                 start_index, buffer_num, GetPixelFormatString(attrib.pixel_format),
                 attrib.aspect_ratio, attrib.tiling_mode, attrib.width, attrib.height,
                 attrib.pitch_in_pixel, attrib.option);
        if (!GuestRead(addresses, buffer_addresses.data(), u64{count} * sizeof(u64))) {
            LOG_ERROR(Lib_VideoOut, "Address array at {:#x} of {} buffers is not readable",
                      reinterpret_cast<uintptr_t>(addresses), count);
            return kErrorInvalidAddress;
        }
        port->groups[group_index].attrib = attrib;
        port->groups[group_index].is_occupied = true;
        for (s32 i = 0; i < buffer_num; ++i) {
            // Addresses count from 0 and slots from start_index: with start 2 and three buffers,
            // addresses 0 to 2 go to slots 2 to 4.
            port->slots[start_index + i] = {group_index, buffer_addresses[i]};
        }
    }
    const BufferAttributeGroup group{true, attrib};
    for (s32 i = 0; i < buffer_num; ++i) {
        const s32 slot = start_index + i;
        const u64 address = buffer_addresses[i];
        {
            std::scoped_lock vo{port->mutex};
            // A label of 0 marks the buffer as free, so a value left from an earlier use of the
            // slot does not hold up its first frame.
            __atomic_store_n(&port->buffer_labels[slot], 0, __ATOMIC_RELEASE);
            port->cv.notify_one();
        }
        presenter.RegisterDisplayBuffer(group, address);
        LOG_INFO(Lib_VideoOut, "buffers[{}] = {:#x}", slot, address);
    }
    return group_index;
}

int VideoOutDriver::UnregisterBuffers(VideoOutPort* port, s32 attribute_index) {
    std::scoped_lock lock{port->port_mutex};
    // The cast turns a negative index into a large one, so a single comparison covers both ends of
    // the range.
    if (static_cast<u32>(attribute_index) >= kMaxGroups ||
        !port->groups[attribute_index].is_occupied) {
        LOG_ERROR(Lib_VideoOut, "Invalid attribute index {}", attribute_index);
        return kErrorInvalidValue;
    }
    port->groups[attribute_index].is_occupied = false;
    // The slots keep their old addresses, but GroupOf no longer reaches them. A flip whose frame
    // is already prepared still shows its picture; one not yet prepared shows black.
    for (auto& slot : port->slots) {
        if (slot.group_index == attribute_index) {
            slot.group_index = -1;
        }
    }
    return 0;
}

int VideoOutDriver::ChangeBufferAttribute(VideoOutPort* port, s32 attribute_index,
                                          const BufferAttribute* attribute) {
    // Read once: the copy is what is checked and stored.
    BufferAttribute attrib;
    if (!GuestLoad(attribute, attrib)) {
        return kErrorInvalidAddress;
    }
    std::scoped_lock lock{port->port_mutex};
    if (static_cast<u32>(attribute_index) >= kMaxGroups ||
        !port->groups[attribute_index].is_occupied) {
        LOG_ERROR(Lib_VideoOut, "Invalid attribute index {}", attribute_index);
        return kErrorInvalidValue;
    }
    if (const int result = CheckAttribute(attrib); result != 0) {
        return result;
    }
    LOG_INFO(Lib_VideoOut,
             "attributeIndex = {}, pixelFormat = {}, aspectRatio = {}, tilingMode = {}, "
             "width = {}, height = {}, pitchInPixel = {}, option = {:#x}",
             attribute_index, GetPixelFormatString(attrib.pixel_format), attrib.aspect_ratio,
             attrib.tiling_mode, attrib.width, attrib.height, attrib.pitch_in_pixel, attrib.option);
    // Slots and addresses stay as they are. Frames prepared from now on use the new attributes,
    // while a flip that has already copied the group in SubmitFlipInternal keeps the old ones.
    port->groups[attribute_index].attrib = attrib;
    return 0;
}

// Accepts a flip in two steps: it is first counted in flip_status under port_mutex, then its frame
// is prepared and queued by SubmitFlipInternal. True means accepted, not shown; Flip takes the
// flip off the pending count when it is presented.
bool VideoOutDriver::SubmitFlip(VideoOutPort* port, s32 index, s64 flip_arg, bool eop) {
    {
        // Check and count share one lock, so two callers cannot both take the last place. Waiting
        // end-of-pipe flips fill places too: 3 pending and 2 waiting count as 5 against the limit.
        // A blank flip (index -1) is not refused for a full queue, yet it is counted as pending.
        std::scoped_lock lock{port->port_mutex};
        if (eop) {
            // Its place was reserved when it was submitted: it moves from
            // the waiting count to the pending one and is not checked again.
            --port->eop_flips_waiting;
            ++port->flip_status.gc_queue_num;
        } else if (index != -1 &&
                   port->flip_status.flip_pending_num + port->eop_flips_waiting.load() >=
                       kMaxPendingFlips) {
            LOG_ERROR(Lib_VideoOut, "Flip queue is full");
            return false;
        }
        ++port->flip_status.flip_pending_num;
        port->flip_status.submit_tsc = runtime_read_tsc();
    }
    AmdGpu::Liverpool* cp = AmdGpu::liverpool.get();
    // Code already on the command processor's thread, or acting for it, prepares the frame
    // directly, as does an end-of-pipe flip or a process without a command processor. Other
    // callers hand the work over as a command.
    if (eop || cp == nullptr || cp->IsCpThread() || Common::FaultMonitor::t_acting_cp) {
        SubmitFlipInternal(port, index, flip_arg, eop);
    } else {
        // The command captures plain values and pointers, nothing from this stack frame, so it may
        // run after SubmitFlip has returned; driver and port must still exist then.
        cp->SendCommand(
            [this, port, index, flip_arg, eop] { SubmitFlipInternal(port, index, flip_arg, eop); });
    }
    return true;
}

void VideoOutDriver::SubmitFlipInternal(VideoOutPort* port, s32 index, s64 flip_arg, bool eop) {
    Vulkan::Frame* frame = nullptr;
    if (index == -1) {
        frame = presenter.PrepareBlankFrame(false);
    } else {
        std::optional<BufferAttributeGroup> group;
        u64 address = 0;
        {
            // Group and address are copied as a pair under the lock, so they belong to the same
            // registration. The frame is prepared after the lock is dropped, which keeps that work
            // from blocking other users of the port.
            std::scoped_lock lock{port->port_mutex};
            if (const BufferAttributeGroup* g = port->GroupOf(index)) {
                group = *g;
                address = port->slots[index].address;
            }
        }
        if (group) {
            frame = presenter.PrepareFrame(*group, address);
        } else {
            // The buffers were unregistered or the port closed after the
            // flip was submitted: black is shown so the flip still completes.
            LOG_ERROR(Lib_VideoOut, "Trying to flip an unregistered buffer {}", index);
            frame = presenter.PrepareBlankFrame(false);
        }
        if (EarlyRelease()) {
            ReleaseLabel(port, index);
        }
    }
    // Requests are shown in the order they are pushed here, which is the order in which their
    // preparation finished.
    std::scoped_lock lock{mutex};
    requests.push({frame, port, flip_arg, index, eop});
}

void VideoOutDriver::ReleaseLabel(VideoOutPort* port, s32 index) {
    std::scoped_lock vo{port->mutex};
    // While the hold count is above 0 the label stays set. This call does not come back to it
    // later, so clearing it is left to whoever drops the hold.
    if (port->eop_label_holds[index] > 0) {
        return;
    }
    __atomic_store_n(&port->buffer_labels[index], 0, __ATOMIC_RELEASE);
    port->cv.notify_one();
}

// Shows one request and completes it in a fixed order: present the picture, update the flip
// status, clear the label of the buffer it replaced, then trigger the flip events. A game woken by
// the event thus already sees the new status.
void VideoOutDriver::Flip(const Request& request) {
    VideoOutPort* port = request.port;
    if (presenter.HdrSupported()) {
        presenter.SetHdr(port->is_hdr.load());
    }
    const u32 divider = presenter.VsyncDivider();
    presenter.Present(request.frame, false, divider >= 2);
    // With a divider of 3 the loop runs for i = 1 and 2, so the picture goes out up to three
    // times. The frame is released here only on this path and only after the repeats; the last
    // argument of Present told the presenter which path is in use.
    if (divider >= 2) {
        for (u32 i = 1; i < divider; ++i) {
            if (Vulkan::Frame* last = presenter.PrepareLastFrame()) {
                presenter.Present(last, true, false);
            }
        }
        presenter.ReleaseFrame(request.frame);
    }
    s64 flip_arg = 0;
    s32 previous = -1;
    std::vector<s64> flip_events;
    {
        std::scoped_lock lock{port->port_mutex};
        FlipStatus& status = port->flip_status;
        Common::FaultMonitor::present_count.fetch_add(1, std::memory_order_relaxed);
        // Added before the pending count is lowered below, so the flip now being shown is included
        // in the total.
        Common::FaultMonitor::flip_pending_total.fetch_add(
            static_cast<u64>(status.flip_pending_num), std::memory_order_relaxed);
        ++status.count;
        status.process_time = runtime_process_time_us();
        status.tsc = runtime_read_tsc();
        status.flip_arg = request.flip_arg;
        status.current_buffer = request.index;
        // Close clears the counts while flips are still queued: those
        // drain without taking them below 0.
        if (request.eop && status.gc_queue_num > 0) {
            --status.gc_queue_num;
        }
        if (status.flip_pending_num > 0) {
            --status.flip_pending_num;
        }
        flip_arg = request.flip_arg;
        // Copied so that the queues can be triggered after port_mutex is released.
        flip_events = port->flip_events;
        // After buffer 0, a flip to buffer 1 yields previous = 0, and label 0 is the one to clear.
        // A blank flip stores -1, as Close does, so the flip after it has no label to clear.
        previous = std::exchange(port->prev_index, request.index);
    }
    // The buffer shown until now is released before the game hears of the
    // flip: a game that answers the flip event by submitting that buffer's
    // next frame at once finds its label set by its own packets, never
    // cleared behind them.
    if (!EarlyRelease() && previous != -1) {
        ReleaseLabel(port, previous);
    }
    // The flip argument sits above the low 16 bits: an argument of 5 gives 0x50000 combined with
    // the event ident. The top 16 bits of the 64-bit argument are shifted out.
    TriggerAll(flip_events, kFlipEventIdent, (static_cast<u64>(flip_arg) << 16) | kFlipEventIdent);
    if (FrameStats()) {
        NoteFrameStats();
    }
}

// Called once per completed flip; prints a summary and starts a new window at the first flip that
// finds the window at least five seconds old.
void VideoOutDriver::NoteFrameStats() {
    const auto now = std::chrono::steady_clock::now();
    if (last_flip_time) {
        const double ms = std::chrono::duration<double, std::milli>(now - *last_flip_time).count();
        worst_interval_ms = std::max(worst_interval_ms, ms);
        // The limit lies just above the 33.33 ms of a steady 30 FPS, so such frames are not
        // counted as long.
        if (ms > 33.4) {
            ++long_frames;
        }
    } else {
        // The first flip has no earlier one to measure from, so it only opens the window, though
        // it is counted in window_flips.
        stats_window_start = now;
    }
    last_flip_time = now;
    ++window_flips;
    const double window_s = std::chrono::duration<double>(now - stats_window_start).count();
    if (window_s >= 5.0) {
        // Divides by the real length of the window, which can exceed five seconds when flips are
        // rare: 300 flips in 6 s print 50.0 FPS.
        std::printf("Frame stats: %.1f FPS, worst frame %.1f ms, %u frames over 33 ms\n",
                    window_flips / window_s, worst_interval_ms, long_frames);
        std::fflush(stdout);
        stats_window_start = now;
        worst_interval_ms = 0;
        long_frames = 0;
        window_flips = 0;
    }
}

void VideoOutDriver::DrawBlankFrame() {
    presenter.Present(presenter.PrepareBlankFrame(false), false, false);
}

void VideoOutDriver::DrawLastFrame() {
    // Without a last frame to repeat, nothing is presented.
    if (Vulkan::Frame* frame = presenter.PrepareLastFrame()) {
        presenter.Present(frame, true, false);
    }
}

// Counts only flips whose frames are prepared. One still on its way through SendCommand is missing
// here but already part of flip_pending_num.
size_t VideoOutDriver::QueuedRequests() {
    std::scoped_lock lock{mutex};
    return requests.size();
}

// One tick of the emulated display: shows at most one queued flip if the flip rate allows it on
// this tick, then triggers the vblank events and advances the counter. The vblank part runs on
// every tick, with or without a flip.
void VideoOutDriver::Vblank(bool late) {
    VideoOutPort& port = main_port;
    // The rate is widened before adding 1, so no rate the game sets can
    // make the divisor 0.
    const s64 divisor = static_cast<s64>(port.flip_rate.load()) + 1;
    u64 count = 0;
    {
        std::scoped_lock vo{port.mutex};
        count = port.vblank_status.count;
    }
    // A flip rate of 1 gives a divisor of 2, so flips are taken at counts 0, 2, 4 and so on, every
    // second tick. The test for a positive divisor comes first and keeps the modulo from dividing
    // by 0.
    if (divisor > 0 && static_cast<s64>(count % static_cast<u64>(divisor)) == 0) {
        std::optional<Request> request;
        {
            // The lock covers only taking the request. Flip runs without it, so new flips can be
            // queued while this one is presented.
            std::scoped_lock lock{mutex};
            if (!requests.empty()) {
                request = requests.front();
                requests.pop();
            }
        }
        if (request && request->frame != nullptr) {
            Flip(*request);
        } else if (late && !port.is_open) {
            DrawBlankFrame();
        }
    }
    std::scoped_lock vo{port.mutex};
    // The event carries the count before it is raised, the same number the flip test above used:
    // the tick at count 5 sends 0x50000 combined with the ident. Unlike in Flip, the handles are
    // walked in place, with port.mutex held.
    TriggerAll(port.vblank_events, kVblankEventIdent,
               (port.vblank_status.count << 16) | kVblankEventIdent);
    ++port.vblank_status.count;
    port.vblank_status.process_time = runtime_process_time_us();
    port.vblank_status.tsc = runtime_read_tsc();
    port.vblank_cv.notify_all();
}

// The environment value wins if it is above 0, then the FPS limit, then 240; the result is clamped
// last. No variable and a limit of 60 give 60, a limit of 20 gives 30, and text such as "abc"
// parses as 0 and falls through to the limit. `clamped` reports only the upper bound, not a raise
// to 30.
u32 VblankFrequencyFrom(const char* vblank_hz, int fps_limit, bool* clamped) {
    long hz = 0;
    if (vblank_hz != nullptr) {
        hz = std::strtol(vblank_hz, nullptr, 10);
    }
    if (hz <= 0) {
        hz = fps_limit <= 0 ? 240 : fps_limit;
    }
    if (clamped != nullptr) {
        *clamped = hz > static_cast<long>(kMaxVblankHz);
    }
    return static_cast<u32>(std::clamp(hz, 30L, static_cast<long>(kMaxVblankHz)));
}

u32 GetVblankFrequency() {
    // The variable is read once, but the FPS limit is asked for on every call, which lets
    // PresentThread follow a change while running.
    static const char* const vblank_hz = Common::Switch::Env("TOVI_VBLANK_HZ");
    static std::atomic<bool> warned{false};
    bool clamped = false;
    const u32 hz = VblankFrequencyFrom(vblank_hz, ToviFpsLimit(), &clamped);
    // PresentThread calls this on each tick; the exchange keeps the warning to one per process.
    if (clamped && !warned.exchange(true)) {
        LOG_WARNING(Lib_VideoOut, "Vblank rate above {} Hz; {} Hz is used", kMaxVblankHz,
                    kMaxVblankHz);
    }
    return hz;
}

void VideoOutDriver::PresentThread(std::stop_token stoken) {
    Common::SetCurrentThreadName("orvane:PresentThread");
    u32 frequency = GetVblankFrequency();
    // The rate is at least 30, so this cannot divide by 0; 60 Hz gives a period of 16,666,666 ns.
    auto period = std::chrono::nanoseconds{1'000'000'000 / frequency};
    Common::AccurateTimer timer{period};
    while (!stoken.stop_requested()) {
        // The period is fixed when a timer is built, so a new rate needs a new timer.
        if (const u32 now = GetVblankFrequency(); now != frequency) {
            frequency = now;
            period = std::chrono::nanoseconds{1'000'000'000 / frequency};
            timer = Common::AccurateTimer{period};
            LOG_INFO(Lib_VideoOut, "vblank_frequency now {} Hz", frequency);
        }
        timer.Start();
        // A negative credit is passed on as `late`, which lets Vblank draw a blank frame when the
        // port is closed and there is no flip to show. The stop token is looked at only between
        // ticks.
        Vblank(timer.Credit().count() < 0);
        timer.End();
    }
}

// Meant to be called repeatedly with a clock in milliseconds; returns a line only when a stall
// begins or ends. If the last change was seen at 10,000 with a flip pending, a call at 13,000 is
// still silent, 13,001 reports the stall once, and a new flip seen at 15,000 reports it cleared
// after 5000 ms.
std::optional<std::string> FlipStallWatch::Observe(const FlipStatus& status, u64 now_ms) {
    std::optional<std::string> line;
    const bool seen = last_change_ms.load() != 0;
    // The first call, an empty queue and a moved flip count all restart the clock. Time therefore
    // runs from the last call that saw one of these, not from when the pending flip was submitted.
    if (!seen || status.flip_pending_num < 1 || status.count != last_count.load()) {
        if (stalled.load() && seen) {
            line = fmt::format("FlipStall: cleared after {} ms", now_ms - last_change_ms.load());
        }
        last_count.store(status.count);
        // 0 marks "never seen"; a clock reading 0 is taken as 1.
        last_change_ms.store(now_ms == 0 ? 1 : now_ms);
        stalled.store(false);
        return line;
    }
    const u64 elapsed = now_ms - last_change_ms.load();
    if (!stalled.load() && elapsed > 3000) {
        stalled.store(true);
        line = fmt::format("FlipStall: {} flip(s) pending for {} ms (flip count {}, gc queue "
                           "{}, buffer {}; ms since a live render-size change: {})",
                           status.flip_pending_num, elapsed, status.count, status.gc_queue_num,
                           status.current_buffer, 9223372036854775807LL);
    }
    return line;
}

VideoOutDriver* Driver() {
    return driver.get();
}

void SetDriver(std::unique_ptr<VideoOutDriver> next) {
    // The new driver is in place before the old one is destroyed, so Driver() does not return the
    // old one while its thread is joined and its frames are released. Pointers obtained earlier
    // dangle once this returns.
    auto previous = std::exchange(driver, std::move(next));
    previous.reset();
}

} // namespace Libraries::VideoOut
