// The VideoOut entry points: argument checks in the console's order, each
// refusal with its own code, then the driver. See video_out.h.
#include "core/libraries/videoout/video_out.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "common/assert.h"
#include "common/elf_info.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "common/switches.h"
#include "core/libraries/guest_args.h"
#include "core/loader/symbols_resolver.h"
#include "core/platform.h"
#include "shim/settings.h"

namespace Libraries::VideoOut {

namespace {

using Filter = OrbisKernelEvent::Filter;

// Fed only by sceVideoOutGetFlipStatus, so a stall can be noticed only while the guest keeps
// polling its flip status.
FlipStallWatch flip_stall_watch;

// The open port of handle 1, or null.
VideoOutPort* OpenPort(s32 handle) {
    // Looked up on every call, because the driver is null until RegisterLib has run and SetDriver
    // can replace it.
    VideoOutDriver* driver = Driver();
    VideoOutPort* port = driver != nullptr ? driver->GetPort(handle) : nullptr;
    return port != nullptr && port->is_open ? port : nullptr;
}

// The port of handle 1 whether open or not, or null.
VideoOutPort* AnyPort(s32 handle) {
    VideoOutDriver* driver = Driver();
    return driver != nullptr ? driver->GetPort(handle) : nullptr;
}

// Until the title's info is filled it counts as having no HDR support: the capability query then
// leaves its HDR bit out and a request for colorimetry 12 changes nothing.
bool TitleSupportsHdr() {
    const auto* info = Common::Singleton<Common::ElfInfo>::Instance();
    return info->filled && (info->attributes & 0x20000000) != 0;
}

// Shared by the flip and vblank calls. An event is registered in two places: the kernel queue gets
// the event record, and the port's list gets the queue handle through which the driver finds the
// queues to trigger. AnyPort is used, so a port that is not open takes events too.
s32 AddEvent(s64 queue_handle, s32 handle, void* udata, u64 ident) {
    LOG_INFO(Lib_VideoOut, "handle = {}", handle);
    VideoOutPort* port = AnyPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    auto queue = Kernel::GetEqueue(queue_handle);
    if (queue == nullptr) {
        return kErrorInvalidEventQueue;
    }
    Kernel::EqueueEvent event{};
    event.event.ident = ident;
    event.event.filter = Filter::VideoOut;
    event.event.flags = OrbisKernelEvent::kAdd;
    event.event.udata = reinterpret_cast<u64>(udata);
    // The queue holds the event before its handle is listed, so a trigger that finds the handle
    // also finds the event.
    queue->AddEvent(event);
    // The two lists have different owners: flip events belong to the port mutex, vblank events to
    // the vo mutex. Any ident other than the flip one lands in the vblank list.
    if (ident == kFlipEventIdent) {
        std::scoped_lock lock{port->port_mutex};
        port->flip_events.push_back(queue_handle);
    } else {
        std::scoped_lock vo{port->mutex};
        port->vblank_events.push_back(queue_handle);
    }
    return 0;
}

// Undoes AddEvent with the same checks and the same choice of list and mutex. A queue that was
// never added is no error as far as the list goes: nothing is erased and 0 is returned.
s32 DeleteEvent(s64 queue_handle, s32 handle, u64 ident) {
    VideoOutPort* port = AnyPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    auto queue = Kernel::GetEqueue(queue_handle);
    if (queue == nullptr) {
        return kErrorInvalidEventQueue;
    }
    queue->RemoveEvent(ident, Filter::VideoOut);
    // Takes out one entry per call, the oldest: a list of 7, 9, 7 becomes 9, 7 when queue 7 is
    // deleted.
    auto erase_first = [queue_handle](std::vector<s64>& list) {
        if (auto it = std::find(list.begin(), list.end(), queue_handle); it != list.end()) {
            list.erase(it);
        }
    };
    if (ident == kFlipEventIdent) {
        std::scoped_lock lock{port->port_mutex};
        erase_first(port->flip_events);
    } else {
        std::scoped_lock vo{port->mutex};
        erase_first(port->vblank_events);
    }
    return 0;
}

} // namespace

// The first argument is ignored. The bus type is checked before the index, and both before the
// driver, so bad arguments get kErrorInvalidValue even when there is no driver.
s32 sceVideoOutOpen(s32, s32 bus_type, s32 index, const void* param) {
    LOG_INFO(Lib_VideoOut, "called");
    if (bus_type != 0) {
        LOG_ERROR(Lib_VideoOut, "Bus type {} is not the main output", bus_type);
        return kErrorInvalidValue;
    }
    if (index != 0) {
        LOG_ERROR(Lib_VideoOut, "Index != 0");
        return kErrorInvalidValue;
    }
    VideoOutDriver* driver = Driver();
    if (driver == nullptr) {
        return kErrorResourceBusy;
    }
    const int handle = driver->Open(static_cast<const ServiceThreadParams*>(param));
    // A negative result is the driver's error code and goes to the guest unchanged; anything else
    // is the handle.
    if (handle < 0) {
        LOG_ERROR(Lib_VideoOut, "All available handles are open");
    }
    return handle;
}

s32 sceVideoOutClose(s32 handle) {
    if (VideoOutDriver* driver = Driver()) {
        driver->Close(handle);
    }
    return 0;
}

// The pointers are checked before the handle: a call with a null address list and a bad handle
// gets kErrorInvalidAddress. sceVideoOutSubmitChangeBufferAttribute checks in the opposite order.
s32 sceVideoOutRegisterBuffers(s32 handle, s32 start_index, void* const* addresses, s32 buffer_num,
                               const BufferAttribute* attribute) {
    if (addresses == nullptr || attribute == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Addresses are null");
        return kErrorInvalidAddress;
    }
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid handle = {}", handle);
        return kErrorInvalidHandle;
    }
    // A non-null port was reached through Driver(), which is why the result is used here without a
    // null check.
    return Driver()->RegisterBuffers(port, start_index, addresses, buffer_num, attribute);
}

s32 sceVideoOutUnregisterBuffers(s32 handle, s32 attribute_index) {
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    return Driver()->UnregisterBuffers(port, attribute_index);
}

// Only fills the guest's record; no port is involved. The values are stored as given, even a pixel
// format that names none, and since the call returns nothing, a failed write shows only in the
// log.
void sceVideoOutSetBufferAttribute(BufferAttribute* attribute, PixelFormat pixel_format,
                                   u32 tiling_mode, u32 aspect_ratio, u32 width, u32 height,
                                   u32 pitch_in_pixel) {
    LOG_INFO(Lib_VideoOut,
             "pixelFormat = {}, tilingMode = {}, aspectRatio = {}, width = {}, height = {}, "
             "pitchInPixel = {}",
             GetPixelFormatString(pixel_format), tiling_mode, aspect_ratio, width, height,
             pitch_in_pixel);
    if (attribute == nullptr) {
        return;
    }
    // The whole record is built on the host and stored in one go, with option and both reserved
    // fields set to 0, so nothing the guest left in them survives.
    const BufferAttribute filled{
        pixel_format, tiling_mode, aspect_ratio, width, height, pitch_in_pixel, 0, 0, 0};
    if (!GuestStore(attribute, filled)) {
        LOG_ERROR(Lib_VideoOut, "Attribute record at {:#x} is not writable",
                  reinterpret_cast<uintptr_t>(attribute));
    }
}

s32 sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attribute_index,
                                           const BufferAttribute* attribute) {
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    if (attribute == nullptr) {
        return kErrorInvalidAddress;
    }
    return Driver()->ChangeBufferAttribute(port, attribute_index, attribute);
}

s32 sceVideoOutSubmitFlip(s32 handle, s32 buffer_index, s32 flip_mode, s64 flip_arg) {
    // A port that is not open has nothing to flip, not even a blank flip.
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid handle = {}", handle);
        return kErrorInvalidHandle;
    }
    // Another mode is only logged; the flip goes ahead as with mode 1.
    if (flip_mode != 1) {
        LOG_WARNING(Lib_VideoOut, "flipmode = {}", flip_mode);
    }
    // Accepted are -1, the blank flip, and 0 to 15. The cast keeps the comparison signed; against
    // the unsigned constant, -1 would turn into a huge number and be refused.
    if (buffer_index < -1 || buffer_index >= static_cast<s32>(kBufferLabels)) {
        LOG_ERROR(Lib_VideoOut, "Invalid bufferIndex = {}", buffer_index);
        return kErrorInvalidIndex;
    }
    // A blank flip has no slot to look up. GroupOf needs the port mutex, and the lock ends with
    // this block because SubmitFlip takes that mutex itself and a std::mutex cannot be locked
    // twice by one thread.
    if (buffer_index != -1) {
        std::scoped_lock lock{port->port_mutex};
        if (port->GroupOf(buffer_index) == nullptr) {
            LOG_ERROR(Lib_VideoOut, "Slot in bufferIndex = {} is not registered", buffer_index);
            return kErrorInvalidIndex;
        }
    }
    LOG_DEBUG(Lib_VideoOut, "bufferIndex = {}, flipMode = {}, flipArg = {}", buffer_index,
              flip_mode, flip_arg);
    if (!Driver()->SubmitFlip(port, buffer_index, flip_arg, false)) {
        LOG_ERROR(Lib_VideoOut, "Flip queue is full");
        return kErrorFlipQueueFull;
    }
    return 0;
}

// Works in two stages. The call itself checks the slot, reserves a place under the flip limit and
// puts a hold on the buffer's label; the interrupt handler later reads the label, drops the hold
// and submits the flip. The index is unsigned, so -1 arrives as 4294967295 and is refused: there
// is no blank end-of-pipe flip.
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buffer_index, u32, s64 flip_arg, void**) {
    VideoOutPort* port = AnyPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    // The handler reads the buffer's label: an index past the 16 labels is
    // refused here.
    if (buffer_index >= kBufferLabels) {
        LOG_ERROR(Lib_VideoOut, "Invalid bufferIndex = {}", buffer_index);
        return kErrorInvalidIndex;
    }
    // The slot is checked now, as for a plain flip, and the flip limit too,
    // counting the flips still waiting for their interrupt: the interrupt
    // then never meets a full queue.
    {
        std::scoped_lock lock{port->port_mutex};
        if (port->GroupOf(static_cast<s32>(buffer_index)) == nullptr) {
            LOG_ERROR(Lib_VideoOut, "Slot in bufferIndex = {} is not registered", buffer_index);
            return kErrorInvalidIndex;
        }
        // With 10 flips pending and 7 waiting the sum is 17 and the call is refused; with 6
        // waiting it passes and the place is taken.
        if (port->flip_status.flip_pending_num + port->eop_flips_waiting.load() >=
            kMaxPendingFlips) {
            LOG_ERROR(Lib_VideoOut, "Flip queue is full");
            return kErrorFlipQueueFull;
        }
        // Raised under the same lock as the check, so two threads cannot both take the last free
        // place.
        ++port->eop_flips_waiting;
    }
    const s32 index = static_cast<s32>(buffer_index);
    {
        // The hold must be in place before the handler is registered: an interrupt that came first
        // would lower a count not yet raised. The port mutex has been released by now, so the two
        // mutexes are not nested here.
        std::scoped_lock vo{port->mutex};
        ++port->eop_label_holds[index];
    }
    // The index and flip argument are captured by value because this call has returned by the time
    // the interrupt comes.
    Platform::IrqC::Instance()->RegisterOnce(
        Platform::InterruptId::GfxFlip, [port, index, flip_arg](Platform::InterruptId irq) {
            ASSERT_MSG(irq == Platform::InterruptId::GfxFlip, "An unexpected IRQ occured");
            // The label is read and the hold dropped together: a release of an
            // older flip of this buffer cannot come between them.
            u64 label = 0;
            {
                std::scoped_lock vo{port->mutex};
                label = __atomic_load_n(&port->buffer_labels[index], __ATOMIC_ACQUIRE);
                --port->eop_label_holds[index];
            }
            // 1 is the value the flip's own label write leaves, and a release writes 0. Reading 0
            // here means the interrupt came without its flip's write, or after the label had
            // already been released.
            ASSERT_MSG(label == 1, "Out of order flip IRQ");
            // The driver is looked up again at interrupt time, since it may have changed since the
            // submission. The guest call has long returned, so a failure can only be logged.
            VideoOutDriver* driver = Driver();
            if (driver == nullptr || !driver->SubmitFlip(port, index, flip_arg, true)) {
                LOG_ERROR(Lib_VideoOut, "EOP flip submission failed");
            }
        });
    return 0;
}

s32 sceVideoOutSetFlipRate(s32 handle, s32 rate) {
    LOG_TRACE(Lib_VideoOut, "called");
    VideoOutPort* port = AnyPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    // A flip is taken every rate + 1 vblanks: a negative rate has no
    // meaning (and -1 would divide by zero).
    if (rate < 0) {
        LOG_ERROR(Lib_VideoOut, "Invalid flip rate = {}", rate);
        return kErrorInvalidValue;
    }
    // Rate 0 allows a flip at every vblank, rate 1 at every second one: at 60 vblanks a second
    // that is at most 30 flips.
    port->flip_rate = rate;
    return 0;
}

// Returns the number of pending flips, not just yes or no. End-of-pipe flips still waiting for
// their interrupt are not in it, although they count against the flip limit.
s32 sceVideoOutIsFlipPending(s32 handle) {
    LOG_TRACE(Lib_VideoOut, "called");
    VideoOutPort* port = AnyPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    std::scoped_lock lock{port->port_mutex};
    return port->flip_status.flip_pending_num;
}

s32 sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status) {
    if (status == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Flip status is null");
        return kErrorInvalidAddress;
    }
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid port handle = {}", handle);
        return kErrorInvalidHandle;
    }
    // Copied under the lock so that the fields belong to one moment, then written to guest memory
    // with the mutex free, so a slow or failing guest write does not hold up the flips.
    FlipStatus copy;
    {
        std::scoped_lock lock{port->port_mutex};
        copy = port->flip_status;
    }
    if (!GuestStore(status, copy)) {
        LOG_ERROR(Lib_VideoOut, "Flip status at {:#x} is not writable",
                  reinterpret_cast<uintptr_t>(status));
        return kErrorInvalidAddress;
    }
    const FlipStatus* const shown = &copy;
    // The steady clock never jumps when the system time is set, so the stall watch measures true
    // elapsed time.
    const u64 now_ms = static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
    if (auto line = flip_stall_watch.Observe(*shown, now_ms)) {
        LOG_WARNING(Lib_VideoOut, "{}", *line);
    }
    LOG_TRACE(Lib_VideoOut,
              "count = {}, processTime = {}, tsc = {}, submitTsc = {}, flipArg = {}, gcQueueNum "
              "= {}, flipPendingNum = {}, currentBuffer = {}",
              shown->count, shown->process_time, shown->tsc, shown->submit_tsc, shown->flip_arg,
              shown->gc_queue_num, shown->flip_pending_num, shown->current_buffer);
    return 0;
}

// Unlike the flip status, this is answered for a port that is not open too. The vblank record is
// guarded by the vo mutex, not the port mutex.
s32 sceVideoOutGetVblankStatus(s32 handle, SceVideoOutVblankStatus* status) {
    if (status == nullptr) {
        return kErrorInvalidAddress;
    }
    VideoOutPort* port = AnyPort(handle);
    if (port == nullptr) {
        LOG_ERROR(Lib_VideoOut, "Invalid port handle = {}", handle);
        return kErrorInvalidHandle;
    }
    SceVideoOutVblankStatus copy;
    {
        std::scoped_lock vo{port->mutex};
        copy = port->vblank_status;
    }
    return GuestStore(status, copy) ? 0 : kErrorInvalidAddress;
}

// The handle is checked before the pointer here, the reverse of sceVideoOutGetFlipStatus.
s32 sceVideoOutGetResolutionStatus(s32 handle, SceVideoOutResolutionStatus* status) {
    LOG_INFO(Lib_VideoOut, "called");
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    if (status == nullptr) {
        return kErrorInvalidAddress;
    }
    return GuestWrite(status, &port->resolution, sizeof(*status)) ? 0 : kErrorInvalidAddress;
}

// Gives 0 when there is no port; a port that is not open still has its labels.
u64 BufferLabelsAddress(s32 handle) {
    VideoOutPort* port = AnyPort(handle);
    return port != nullptr ? reinterpret_cast<u64>(port->buffer_labels.data()) : 0;
}

s32 sceVideoOutGetBufferLabelAddress(s32 handle, u64* label_addr) {
    if (label_addr == nullptr) {
        return kErrorInvalidAddress;
    }
    VideoOutPort* port = AnyPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    if (!GuestStore(label_addr, reinterpret_cast<u64>(port->buffer_labels.data()))) {
        return kErrorInvalidAddress;
    }
    // Success is the number of labels, 16, not 0: a caller must test for a negative value to find
    // an error.
    return static_cast<s32>(kBufferLabels);
}

// The handle is ignored. Only the capability field is written, and it is written as 0 when nothing
// applies.
s32 sceVideoOutGetDeviceCapabilityInfo(s32, SceVideoOutDeviceCapabilityInfo* info) {
    if (info == nullptr) {
        return kErrorInvalidAddress;
    }
    u64 capability = 0;
    // Both sides have to agree: the presenter must be able to output HDR and the title must
    // declare it. With the headless presenter the bit is therefore never set.
    if (Presenter().HdrSupported() && TitleSupportsHdr()) {
        capability |= 0x80;
    }
    return GuestStore(&info->capability, capability) ? 0 : kErrorInvalidAddress;
}

s32 sceVideoOutWaitVblank(s32 handle) {
    VideoOutPort* port = OpenPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    std::unique_lock vo{port->mutex};
    // The count is read under the mutex that the wait releases, so a vblank cannot slip in unseen
    // between the two. Comparing counts also sends a spurious wakeup back to sleep: entered at
    // 100, the call returns once the count is no longer 100.
    const u64 count = port->vblank_status.count;
    port->vblank_cv.wait(vo, [port, count] { return port->vblank_status.count != count; });
    return 0;
}

s32 sceVideoOutAddFlipEvent(s64 queue, s32 handle, void* udata) {
    return AddEvent(queue, handle, udata, kFlipEventIdent);
}

s32 sceVideoOutAddVblankEvent(s64 queue, s32 handle, void* udata) {
    return AddEvent(queue, handle, udata, kVblankEventIdent);
}

s32 sceVideoOutDeleteFlipEvent(s64 queue, s32 handle) {
    return DeleteEvent(queue, handle, kFlipEventIdent);
}

s32 sceVideoOutDeleteVblankEvent(s64 queue, s32 handle) {
    return DeleteEvent(queue, handle, kVblankEventIdent);
}

s32 sceVideoOutGetEventId(const OrbisKernelEvent* guest_event) {
    // The event is copied out of guest memory first, so the filter and the ident checked below
    // come from the same snapshot.
    OrbisKernelEvent copy;
    if (!GuestLoad(guest_event, copy)) {
        return kErrorInvalidAddress;
    }
    const OrbisKernelEvent* const event = &copy;
    if (event->filter != Filter::VideoOut) {
        return kErrorInvalidEvent;
    }
    // Only the low 16 bits select the id: an ident of 0x10006 is treated as 6 and gives 0. Idents
    // 6 and 7 are those registered by AddEvent.
    switch (event->ident & 0xFFFF) {
    case 6:
        return 0;
    case 7:
        return 1;
    case 89:
        return 2;
    case 81:
        return 8;
    case 88:
        return 12;
    case 99:
        return 1;
    default:
        return kErrorInvalidEvent;
    }
}

s32 sceVideoOutGetEventData(const OrbisKernelEvent* guest_event, s64* data) {
    OrbisKernelEvent event;
    if (data == nullptr || !GuestLoad(guest_event, event)) {
        return kErrorInvalidAddress;
    }
    if (event.filter != Filter::VideoOut) {
        return kErrorInvalidEvent;
    }
    // The low 16 bits of the event's data are dropped and the rest is the result: 0x50003 gives 5.
    return GuestStore(data, static_cast<s64>(event.data >> 16)) ? 0 : kErrorInvalidAddress;
}

s32 sceVideoOutGetEventCount(const OrbisKernelEvent* guest_event) {
    OrbisKernelEvent event;
    if (!GuestLoad(guest_event, event)) {
        return kErrorInvalidAddress;
    }
    if (event.filter != Filter::VideoOut) {
        return kErrorInvalidEvent;
    }
    return 0;
}

// The range, 0.1 to 2.0 with both ends allowed, is checked before the pointer, so a bad gamma with
// null settings gets kErrorInvalidValue. Only the first gamma entry is written.
s32 sceVideoOutColorSettingsSetGamma(SceVideoOutColorSettings* settings, float gamma) {
    // Written so that NaN is refused too.
    if (!(gamma >= 0.1f && gamma <= 2.0f)) {
        return kErrorInvalidValue;
    }
    if (settings == nullptr) {
        return kErrorInvalidAddress;
    }
    return GuestStore(&settings->gamma[0], gamma) ? 0 : kErrorInvalidAddress;
}

// The handle is only validated: the gamma goes to the installed presenter, not into the port.
s32 sceVideoOutAdjustColor(s32 handle, const SceVideoOutColorSettings* settings) {
    if (settings == nullptr) {
        return kErrorInvalidAddress;
    }
    if (AnyPort(handle) == nullptr) {
        return kErrorInvalidHandle;
    }
    float gamma;
    if (!GuestLoad(&settings->gamma[0], gamma)) {
        return kErrorInvalidAddress;
    }
    Presenter().SetGamma(gamma);
    return 0;
}

// Sets every byte of the guest's record to 0xFF and then stores the size in it. With size 0
// nothing is filled but the size is still stored.
void sceVideoOutModeSetAny_(Mode* mode, u32 size) {
    if (mode == nullptr) {
        return;
    }
    // The record is filled in pieces: the size is the guest's and may be
    // far larger than the record.
    std::array<u8, 256> ones;
    ones.fill(0xFF);
    const u64 base = reinterpret_cast<uintptr_t>(mode);
    for (u64 done = 0; done < size;) {
        // The last piece is cut to what remains: 600 bytes go out as 256, 256 and 88. If a piece
        // fails, those before it stay written and the size is not stored.
        const u64 piece = std::min<u64>(ones.size(), size - done);
        if (!runtime_guest_write(base + done, ones.data(), piece)) {
            LOG_ERROR(Lib_VideoOut, "Mode record at {:#x} of {} bytes is not writable", base, size);
            return;
        }
        done += piece;
    }
    // Must come after the fill, which would otherwise overwrite the size with 0xFF bytes.
    GuestStore(&mode->size, size);
}

// The checks run handle, reserved, then pointer. Of the copied record only the colorimetry is
// used, and it only switches the port's HDR flag.
s32 sceVideoOutConfigureOutputMode_(s32 handle, u32 reserved, const Mode* mode, const void*, u32,
                                    u32) {
    VideoOutPort* port = AnyPort(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    if (reserved != 0) {
        return kErrorInvalidValue;
    }
    Mode copy;
    if (mode == nullptr || !GuestLoad(mode, copy)) {
        return kErrorInvalidAddress;
    }
    switch (copy.colorimetry) {
    case 0xFF:
        port->is_hdr = false;
        return 0;
    // A title that does not declare HDR support still gets 0 here, but the port's flag stays as it
    // was.
    case 12:
        if (TitleSupportsHdr()) {
            port->is_hdr = true;
        }
        return 0;
    default:
        return kErrorInvalidValue;
    }
}

s32 sceVideoOutSetWindowModeMargins(s32, s32 top, s32 bottom) {
    LOG_ERROR(Lib_VideoOut, "(STUBBED) called top = {}, bottom = {}", top, bottom);
    return 0;
}

namespace {
u32 EnvDimension(const char* name, u32 fallback) {
    const char* value = Common::Switch::Env(name);
    if (value == nullptr) {
        return fallback;
    }
    // strtol reads the leading number and stops there: "1280x720" gives 1280. Text without a
    // number gives 0, which falls back like a negative value does.
    const long parsed = std::strtol(value, nullptr, 10);
    return parsed > 0 ? static_cast<u32>(parsed) : fallback;
}
} // namespace

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    // Static, so the environment is read at the first registration only; later calls reuse the
    // same size.
    static const u32 width = EnvDimension("TOVI_INTERNAL_WIDTH", 1920);
    static const u32 height = EnvDimension("TOVI_INTERNAL_HEIGHT", 1080);
    // The driver is in place before the symbols are added, so a guest call resolved through them
    // finds one. It keeps the presenter it is given here: one installed later with SetPresenter
    // reaches the capability and gamma calls, which ask Presenter() each time, but not this
    // driver.
    SetDriver(std::make_unique<VideoOutDriver>(width, height, Presenter()));
    struct Row {
        const char* nid;
        const void* function;
    };
// Turns each row of the included list into a table entry. The name argument is there for readers
// of the list and is dropped; only the nid and the function's address are kept.
#define ROW(nid, name, function) {nid, reinterpret_cast<const void*>(&function)},
    static const Row kRows[] = {
#include "core/libraries/videoout/entry_points.inc"
    };
#undef ROW
    for (const Row& row : kRows) {
        sym->AddSymbol(row.nid, "libSceVideoOut", "libSceVideoOut",
                       Core::Loader::SymbolType::Unknown, reinterpret_cast<u64>(row.function));
    }
}

} // namespace Libraries::VideoOut
