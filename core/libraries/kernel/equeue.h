// The console's kernel event queues: events registered per (ident, filter),
// triggered by timers, users, the video-out driver and the GPU's end-of-pipe
// interrupts, and delivered to waiting game threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/types.h"

namespace Libraries::Kernel {

// The guest's 32-byte event record.
struct OrbisKernelEvent {
    enum class Filter : s16 {
        None = 0,
        Read = -1,
        Write = -2,
        Aio = -3,
        Vnode = -4,
        Proc = -5,
        Signal = -6,
        Timer = -7,
        Fs = -9,
        Lio = -10,
        User = -11,
        Polling = -12,
        VideoOut = -13,
        GraphicsCore = -14,
        HrTimer = -15,
    };

    static constexpr u16 kAdd = 0x0001;
    static constexpr u16 kDelete = 0x0002;
    static constexpr u16 kOneShot = 0x0010;
    static constexpr u16 kClear = 0x0020;
    // fflags of a User change that triggers the event.
    static constexpr u32 kTriggerUser = 0x01000000;

    u64 ident = 0;
    Filter filter = Filter::None;
    u16 flags = 0;
    u32 fflags = 0;
    u64 data = 0;
    u64 udata = 0;
};
static_assert(sizeof(OrbisKernelEvent) == 32);

struct OrbisKernelTimespec {
    s64 tv_sec;
    s64 tv_nsec;
};

// A high-resolution timer's interval as it travels to the queue: seconds and
// a fraction of a second in units of 2^-64 s.
struct FixedTime {
    s64 seconds;
    u64 fraction;

    static FixedTime FromTimespec(s64 seconds, s64 nanoseconds);
    // The fraction in nanoseconds (may lose one or two).
    u64 FractionNanoseconds() const;
};

// Name of a filter as messages print it; empty for values without one.
std::string_view FilterName(OrbisKernelEvent::Filter filter);
// HrTimer, GraphicsCore, VideoOut, User and Timer.
bool SupportedEqueueFilter(OrbisKernelEvent::Filter filter);

// One registered event of a queue.
struct EqueueEvent {
    OrbisKernelEvent event;
    s64 timer_interval = 0; // nanoseconds, Timer and HrTimer only
    std::unique_ptr<boost::asio::steady_timer> timer;
    bool is_triggered = false;
};

class EqueueInternal;
using TimerCallback = void (*)(s64 handle, const OrbisKernelEvent& event);

class EqueueInternal : public std::enable_shared_from_this<EqueueInternal> {
public:
    using Filter = OrbisKernelEvent::Filter;

    EqueueInternal(s64 handle, std::string name) : handle(handle), name(std::move(name)) {}
    ~EqueueInternal();

    s64 Handle() const {
        return handle;
    }
    const std::string& Name() const {
        return name;
    }

    // Registers (or, for an existing ident and filter, updates) the event
    // and arms the timer of Timer and HrTimer events. For an HrTimer the
    // event's data holds the address of a FixedTime.
    bool AddEvent(EqueueEvent& event);
    // Arms (or re-arms one interval after its last expiry) the event's timer.
    bool ScheduleEvent(u64 ident, Filter filter, TimerCallback callback);
    bool RemoveEvent(u64 ident, Filter filter);
    // Marks every (ident, filter) event triggered; wakes one waiter.
    bool TriggerEvent(u64 ident, Filter filter, u64 trigger_data);
    bool EventExists(u64 ident, Filter filter);

    // Waits for triggered events: a time-out of 0 polls, none waits without
    // limit. Returns the number written (0 on a time-out or when the queue
    // was closed while waiting).
    int WaitForEvents(OrbisKernelEvent* out, int num, std::optional<u64> timeout_us);
    // Collects triggered events; the mutex must be held.
    int GetTriggeredEvents(OrbisKernelEvent* out, int num);

    // Short high-resolution timers, polled by the waiter.
    bool AddSmallTimer(EqueueEvent& event);
    int WaitForSmallTimer(OrbisKernelEvent* out, int num, u64 timeout_us);
    bool HasSmallTimers();
    // Erases the small timer of `ident`; false when there is none.
    bool RemoveSmallTimer(u64 ident);

    // Ends every wait on the queue and cancels its timers; called when its
    // handle is deleted (threads still inside a call keep the object alive).
    void Close();
    bool Closed();

    // GPU interrupt ids that name this queue as owner of a handler (so that
    // deleting the queue can remove them). Claim is false for an id already
    // held.
    bool ClaimInterrupt(u32 id);
    void ReleaseInterrupt(u32 id);
    std::vector<u32> TakeInterrupts();

    std::mutex mutex;
    std::condition_variable cv;

private:
    struct SmallTimer {
        OrbisKernelEvent event;
        std::chrono::steady_clock::time_point added;
        u64 interval_ns;
    };

    EqueueEvent* Find(u64 ident, Filter filter);

    s64 handle;
    std::string name;
    std::vector<EqueueEvent> events;
    std::unordered_map<u64, SmallTimer> small_timers;
    std::vector<u32> interrupts;
    bool closed = false;
};

using EqueuePtr = std::shared_ptr<EqueueInternal>;

// The queue of a guest handle (by its low 32 bits), or null.
EqueuePtr GetEqueue(s64 handle);
// Creates a queue under the next handle and enters it in the table.
EqueuePtr CreateEqueue(const std::string& name);
// Creates a queue named from `format` (a printf format taking the handle).
EqueuePtr CreateNamedByHandle(const char* format);
// Removes the handle's queue from the table, removes the interrupt handlers
// it still owns and closes it; false when the table has none.
bool DeleteEqueue(s64 handle);

// Timer callbacks handed to ScheduleEvent.
void PeriodicTimerCallback(s64 handle, const OrbisKernelEvent& event);
void HrTimerCallback(s64 handle, const OrbisKernelEvent& event);

// High-resolution timers up to this many nanoseconds are small timers.
inline constexpr u64 kSmallTimerMaxNs = 1'199'999;

} // namespace Libraries::Kernel
