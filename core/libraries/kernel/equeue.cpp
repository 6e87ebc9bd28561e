/*
 * Keeps a process-wide table of event queues by handle and implements the queues: registering
 * events, arming timers, marking events triggered and handing them to waiting threads. An added
 * timer event is armed through an asio timer, whose callback looks the queue up again by handle,
 * triggers the event and wakes a waiter, which copies the record out. Very short high-resolution
 * timers take another path: they sit in their own map and the waiting thread polls them. The table
 * has one mutex and each queue its own, and the two are not held together here. Deleting a queue
 * takes it out of the table before closing it.
 */
#include "core/libraries/kernel/equeue.h"

#include <sched.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/libraries/kernel/service.h"
#include "core/platform.h"

namespace Libraries::Kernel {

namespace {

using Clock = std::chrono::steady_clock;
constexpr s64 kMaxNs = std::numeric_limits<s64>::max();

// Handles come from one counter, whichever call creates the queue.
std::atomic<s32> next_handle{0x40000};

// The table is never destroyed: a queue's timers must not outlive the
// kernel service's I/O context, which static destruction may end first.
struct QueueTable {
    std::mutex mutex;
    std::unordered_map<s32, EqueuePtr> queues;
};
// The function-local static is built once, on first use, even when several threads arrive
// together.
QueueTable& Table() {
    static auto* table = new QueueTable;
    return *table;
}

EqueuePtr Insert(EqueuePtr queue) {
    auto& table = Table();
    std::scoped_lock lock{table.mutex};
    // The key is the handle cut to 32 bits, the same cut that lookup and deletion make.
    table.queues[static_cast<s32>(queue->Handle())] = queue;
    return queue;
}

// Now plus `interval` nanoseconds, saturated at the clock's limits.
Clock::time_point SaturatedAdd(Clock::time_point base, s64 interval) {
    const s64 count = base.time_since_epoch().count();
    s64 sum;
    // The sum can only pass the upper limit with a positive interval and the lower one with a
    // negative interval, so the sign picks the limit.
    if (__builtin_add_overflow(count, interval, &sum)) {
        return interval > 0 ? Clock::time_point::max() : Clock::time_point::min();
    }
    return Clock::time_point{Clock::duration{sum}};
}

// A time value in nanoseconds, saturated; 0 for none or a negative one.
s64 IntervalNs(const FixedTime* time) {
    // For example, 1 second with a fraction of 2^63 (half a second) gives 1,000,000,000 +
    // 500,000,000 ns.
    if (time == nullptr || time->seconds < 0) {
        return 0;
    }
    s64 ns;
    // From 9,223,372,037 seconds on, the product no longer fits in 64 signed bits and the result
    // becomes kMaxNs.
    if (__builtin_mul_overflow(time->seconds, s64{1'000'000'000}, &ns) ||
        __builtin_add_overflow(ns, static_cast<s64>(time->FractionNanoseconds()), &ns)) {
        return kMaxNs;
    }
    return ns;
}

u64 ReadTscFenced() {
    // RDTSC may be reordered with its neighbours; the fences keep earlier instructions before the
    // read and later ones after it.
    _mm_lfence();
    const u64 tsc = __rdtsc();
    _mm_lfence();
    return tsc;
}

} // namespace

FixedTime FixedTime::FromTimespec(s64 seconds, s64 nanoseconds) {
    // The factor is 2^64 / 10^9 rounded down. Nanoseconds must lie in 0 to 999,999,999: the
    // product then fits in 64 bits, and nothing is carried into the seconds.
    return {seconds, static_cast<u64>(nanoseconds) * 18446744073ull};
}

u64 FixedTime::FractionNanoseconds() const {
    // Only the top 32 bits are used, so the product stays below 2^62 and cannot overflow. Both
    // roundings go down: 500,000,000 ns converted by FromTimespec comes back as 499,999,999.
    return ((fraction >> 32) * 1'000'000'000ull) >> 32;
}

std::string_view FilterName(OrbisKernelEvent::Filter filter) {
    using F = OrbisKernelEvent::Filter;
    // There is no default case: a guest can pass a number outside the enumeration, which falls
    // through to the empty view below.
    switch (filter) {
    case F::None:
        return "None";
    case F::Read:
        return "Read";
    case F::Write:
        return "Write";
    case F::Aio:
        return "Aio";
    case F::Vnode:
        return "Vnode";
    case F::Proc:
        return "Proc";
    case F::Signal:
        return "Signal";
    case F::Timer:
        return "Timer";
    case F::Fs:
        return "Fs";
    case F::Lio:
        return "Lio";
    case F::User:
        return "User";
    case F::Polling:
        return "Polling";
    case F::VideoOut:
        return "VideoOut";
    case F::GraphicsCore:
        return "GraphicsCore";
    case F::HrTimer:
        return "HrTimer";
    }
    return {};
}

// The kevent call checks this before it touches the queue, so changes with other filters are not
// registered.
bool SupportedEqueueFilter(OrbisKernelEvent::Filter filter) {
    using F = OrbisKernelEvent::Filter;
    return filter == F::HrTimer || filter == F::GraphicsCore || filter == F::VideoOut ||
           filter == F::User || filter == F::Timer;
}

EqueueInternal::~EqueueInternal() = default;

// The mutex must be held. The pointer goes into the events vector, so it is good only until an
// event is added or erased, and not beyond the lock.
EqueueEvent* EqueueInternal::Find(u64 ident, Filter filter) {
    const auto it = std::find_if(events.begin(), events.end(), [&](const EqueueEvent& e) {
        return e.event.ident == ident && e.event.filter == filter;
    });
    return it == events.end() ? nullptr : &*it;
}

// The caller's event is changed and, for a new registration, moved from. For an HrTimer the
// address in data is read before the call returns, so the interval may live on the caller's stack.
// A closed queue refuses the event.
bool EqueueInternal::AddEvent(EqueueEvent& event) {
    const Filter filter = event.event.filter;
    const u64 ident = event.event.ident;
    {
        std::scoped_lock lock{mutex};
        if (closed) {
            return false;
        }
        if (filter == Filter::HrTimer) {
            event.timer_interval = IntervalNs(reinterpret_cast<const FixedTime*>(event.event.data));
        } else if (filter == Filter::Timer) {
            // Whole milliseconds; a period of 0 would re-fire at its own
            // expiry without end, so the shortest period is 1 ms. A period
            // beyond the nanosecond range saturates instead of wrapping into
            // a negative one that fires at once.
            const u64 ms = std::max<u64>(event.event.data, 1);
            // The limit is 9,223,372,036,854 ms, the largest count whose product with 1,000,000
            // still fits.
            event.timer_interval = ms > static_cast<u64>(kMaxNs / 1'000'000)
                                       ? kMaxNs
                                       : static_cast<s64>(ms) * 1'000'000;
        }
        // An update keeps the entry and its running timer. A periodic timer keeps its current
        // expiry and uses the new interval when it is next re-armed.
        if (EqueueEvent* existing = Find(ident, filter)) {
            existing->timer_interval = event.timer_interval;
            existing->event.udata = event.event.udata;
            return true;
        }
        // From here on data is a result, such as the number of expiries, so the period or interval
        // address must be gone. The interval has to be worked out before this.
        event.event.data = 0;
        event.event.flags &= ~OrbisKernelEvent::kAdd;
        // Everything but a User event resets on delivery. A User event does so only if its caller
        // set kClear; otherwise it stays triggered and each later collection returns it again.
        if (filter != Filter::User) {
            event.event.flags |= OrbisKernelEvent::kClear;
        }
        events.push_back(std::move(event));
    }
    // The timer is armed after the block above has released the mutex, because ScheduleEvent locks
    // it again and std::mutex is not recursive. The entry must already be in the list, since
    // ScheduleEvent finds it there.
    if (filter == Filter::HrTimer) {
        return ScheduleEvent(ident, filter, HrTimerCallback);
    }
    if (filter == Filter::Timer) {
        return ScheduleEvent(ident, filter, PeriodicTimerCallback);
    }
    return true;
}

bool EqueueInternal::ScheduleEvent(u64 ident, Filter filter, TimerCallback callback) {
    std::scoped_lock lock{mutex};
    EqueueEvent* event = Find(ident, filter);
    if (event == nullptr) {
        return false;
    }
    ASSERT(filter == Filter::Timer || filter == Filter::HrTimer);
    if (!event->timer) {
        event->timer = std::make_unique<boost::asio::steady_timer>(
            io_context, SaturatedAdd(Clock::now(), event->timer_interval));
    } else {
        // Counting from the last expiry rather than from now keeps late callbacks from adding up:
        // with a 10 ms period, an expiry due at 10 ms but handled at 13 ms is followed by one at
        // 20 ms.
        event->timer->expires_at(SaturatedAdd(event->timer->expiry(), event->timer_interval));
    }
    // The handler carries the handle and a copy of the record, not pointers: the queue may be
    // deleted and the vector may move its entries before the timer expires. The copy's flags are
    // those at the time of arming.
    const s64 queue_handle = handle;
    const OrbisKernelEvent copy = event->event;
    event->timer->async_wait([queue_handle, copy, callback](const boost::system::error_code& ec) {
        // Destroying the timer, as RemoveEvent and Close do, ends the pending wait with this code.
        // A handler already queued as expired can still run, so the callbacks must cope with an
        // event that is gone.
        if (ec == boost::asio::error::operation_aborted) {
            LOG_DEBUG(Kernel_Event, "Timer cancelled");
            return;
        }
        if (ec) {
            LOG_ERROR(Kernel_Event, "Timer callback error: {}", ec.message());
            return;
        }
        callback(queue_handle, copy);
    });
    KernelSignalRequest();
    return true;
}

bool EqueueInternal::RemoveEvent(u64 ident, Filter filter) {
    std::scoped_lock lock{mutex};
    const auto it = std::find_if(events.begin(), events.end(), [&](const EqueueEvent& e) {
        return e.event.ident == ident && e.event.filter == filter;
    });
    if (it == events.end()) {
        return false;
    }
    // Erasing the entry destroys its timer, which cancels a pending wait.
    events.erase(it);
    return true;
}

// What trigger_data means depends on the filter: new user data for User, a packed value for
// VideoOut, nothing for timers, and the new data for the rest.
bool EqueueInternal::TriggerEvent(u64 ident, Filter filter, u64 trigger_data) {
    bool matched = false;
    {
        std::scoped_lock lock{mutex};
        for (auto& e : events) {
            if (e.event.ident != ident || e.event.filter != filter) {
                continue;
            }
            matched = true;
            e.is_triggered = true;
            switch (filter) {
            case Filter::User:
                e.event.udata = trigger_data;
                break;
            case Filter::VideoOut:
                // When the low byte does not match the ident, the event is still triggered but its
                // data stays as it was.
                if (trigger_data != 0 && (trigger_data & 0xFF) == e.event.ident &&
                    e.event.ident != 0xFE) {
                    // Bits 12 to 15 count triggers since the last delivery and stop at 15. With
                    // ident 6 and trigger_data 0xAB0006, the first trigger stores 0xAB1000 plus
                    // the low 12 bits of the time-stamp counter, and the second 0xAB2000 plus new
                    // ones.
                    const u64 count = std::min<u64>(((e.event.data >> 12) & 0xF) + 1, 15);
                    e.event.data =
                        (ReadTscFenced() & 0xFFF) | (count << 12) | (trigger_data & ~0xFFFFull);
                }
                break;
            case Filter::Timer:
            case Filter::HrTimer:
                // Expiries that nobody collects add up: two before a wait arrive as one record
                // with data 2.
                ++e.event.data;
                break;
            default:
                e.event.data = trigger_data;
                break;
            }
        }
    }
    // Waiters look at the events again after waking, so a wake-up with nothing matched does no
    // harm.
    cv.notify_one();
    return matched;
}

bool EqueueInternal::EventExists(u64 ident, Filter filter) {
    std::scoped_lock lock{mutex};
    return Find(ident, filter) != nullptr;
}

int EqueueInternal::GetTriggeredEvents(OrbisKernelEvent* out, int num) {
    int count = 0;
    for (auto it = events.begin(); it != events.end() && count < num;) {
        if (!it->is_triggered) {
            ++it;
            continue;
        }
        // The record is copied out before the reset below, so the caller gets the count that the
        // reset clears. Events beyond num stay triggered for a later call.
        out[count++] = it->event;
        if ((it->event.flags & OrbisKernelEvent::kClear) != 0) {
            it->is_triggered = false;
            it->event.fflags = 0;
            it->event.data = 0;
        }
        if ((it->event.flags & OrbisKernelEvent::kOneShot) != 0) {
            // A one-shot event leaves the queue with its delivery, and its timer goes with it.
            it = events.erase(it);
        } else {
            ++it;
        }
    }
    return count;
}

int EqueueInternal::WaitForEvents(OrbisKernelEvent* out, int num, std::optional<u64> timeout_us) {
    if (timeout_us && *timeout_us == 0) {
        std::scoped_lock lock{mutex};
        return GetTriggeredEvents(out, num);
    }
    if (HasSmallTimers()) {
        // No time-out is passed on as 0, which WaitForSmallTimer takes as no deadline. A real
        // time-out of 0 has already returned above, so the two cannot be confused.
        return WaitForSmallTimer(out, num, timeout_us.value_or(0));
    }
    std::unique_lock lock{mutex};
    if (timeout_us) {
        // The time-out is capped at 9,223,372,036,854,775 us so that multiplying by 1000 stays
        // within s64; SaturatedAdd then guards the sum.
        const auto deadline = SaturatedAdd(
            Clock::now(), static_cast<s64>(std::min<u64>(*timeout_us, ~0ull / 2000)) * 1000);
        while (!closed) {
            // Events are collected before sleeping, since one triggered before this call sends no
            // further notification. The same check covers spurious wake-ups.
            const int count = GetTriggeredEvents(out, num);
            if (count > 0) {
                return count;
            }
            cv.wait_until(lock, deadline);
            if (Clock::now() >= deadline) {
                break;
            }
        }
        // One last look after the deadline, so that an event triggered just as time ran out is
        // still delivered.
        return closed ? 0 : GetTriggeredEvents(out, num);
    }
    while (!closed) {
        const int count = GetTriggeredEvents(out, num);
        if (count > 0) {
            return count;
        }
        cv.wait(lock);
    }
    return 0;
}

bool EqueueInternal::AddSmallTimer(EqueueEvent& event) {
    // The start time is taken before the lock, so time spent waiting for the mutex counts towards
    // the interval.
    const auto now = Clock::now();
    const u64 interval =
        static_cast<u64>(IntervalNs(reinterpret_cast<const FixedTime*>(event.event.data)));
    std::scoped_lock lock{mutex};
    // The time value lives on the caller's stack: the delivered record
    // carries the expiry count instead, as a regular one-shot timer does.
    OrbisKernelEvent record = event.event;
    record.data = 1;
    // Adding the same ident again replaces the entry and restarts its interval.
    small_timers[record.ident] = SmallTimer{record, now, interval};
    return true;
}

int EqueueInternal::WaitForSmallTimer(OrbisKernelEvent* out, int num, u64 timeout_us) {
    // With no room for an event the count could not rise above 0, and without a deadline the loop
    // would not end until the queue was closed.
    ASSERT(num >= 1);
    const auto start = Clock::now();
    const std::optional<Clock::time_point> deadline =
        timeout_us == 0
            ? std::nullopt
            : std::optional{SaturatedAdd(
                  start, static_cast<s64>(std::min<u64>(timeout_us, ~0ull / 2000)) * 1000)};
    while (true) {
        const auto now = Clock::now();
        int count = 0;
        {
            // The lock is taken anew on each pass and dropped before yielding, so other threads
            // can add or remove timers or close the queue meanwhile.
            std::scoped_lock lock{mutex};
            if (closed) {
                return 0;
            }
            for (auto it = small_timers.begin(); it != small_timers.end() && count < num;) {
                const auto elapsed =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now - it->second.added);
                // A timer added after now was read but before the lock was taken has a negative
                // elapsed time; cast to unsigned, it would look long expired.
                if (elapsed.count() >= 0 &&
                    static_cast<u64>(elapsed.count()) >= it->second.interval_ns) {
                    out[count++] = it->second.event;
                    it = small_timers.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (count > 0) {
            return count;
        }
        if (deadline && now >= *deadline) {
            return 0;
        }
        sched_yield();
    }
}

bool EqueueInternal::HasSmallTimers() {
    std::scoped_lock lock{mutex};
    return !small_timers.empty();
}

bool EqueueInternal::RemoveSmallTimer(u64 ident) {
    std::scoped_lock lock{mutex};
    return small_timers.erase(ident) != 0;
}

void EqueueInternal::Close() {
    // The events move into a local vector so that their timers are destroyed at the end of the
    // function, after the mutex is released.
    std::vector<EqueueEvent> dropped;
    {
        std::scoped_lock lock{mutex};
        // Set under the same mutex that waiters and AddEvent hold while they check it: no waiter
        // misses the notification, and no event is registered after the list is emptied.
        closed = true;
        dropped.swap(events);
        small_timers.clear();
    }
    cv.notify_all();
}

bool EqueueInternal::Closed() {
    std::scoped_lock lock{mutex};
    return closed;
}

bool EqueueInternal::ClaimInterrupt(u32 id) {
    std::scoped_lock lock{mutex};
    if (closed || std::find(interrupts.begin(), interrupts.end(), id) != interrupts.end()) {
        return false;
    }
    interrupts.push_back(id);
    return true;
}

void EqueueInternal::ReleaseInterrupt(u32 id) {
    std::scoped_lock lock{mutex};
    std::erase(interrupts, id);
}

std::vector<u32> EqueueInternal::TakeInterrupts() {
    std::scoped_lock lock{mutex};
    // The stored list is left empty, so each claimed id is handed out once.
    return std::exchange(interrupts, {});
}

EqueuePtr GetEqueue(s64 handle) {
    auto& table = Table();
    std::scoped_lock lock{table.mutex};
    const auto it = table.queues.find(static_cast<s32>(handle));
    // The shared pointer is copied under the table's lock, so the caller's queue stays alive even
    // if its handle is deleted right afterwards.
    return it == table.queues.end() ? nullptr : it->second;
}

EqueuePtr CreateEqueue(const std::string& name) {
    const s32 handle = next_handle.fetch_add(1);
    return Insert(std::make_shared<EqueueInternal>(handle, name));
}

EqueuePtr CreateNamedByHandle(const char* format) {
    const s32 handle = next_handle.fetch_add(1);
    // The format must take exactly one int. Handle 262144 with "kqueue%i" gives "kqueue262144"; a
    // name longer than 31 characters is cut.
    char name[32];
    std::snprintf(name, sizeof(name), format, handle);
    return Insert(std::make_shared<EqueueInternal>(handle, name));
}

bool DeleteEqueue(s64 handle) {
    EqueuePtr queue;
    {
        auto& table = Table();
        std::scoped_lock lock{table.mutex};
        const auto it = table.queues.find(static_cast<s32>(handle));
        if (it == table.queues.end()) {
            return false;
        }
        // Once the entry is out, new lookups fail, and of two threads deleting the same handle
        // only one gets the queue. The table's lock ends here, before the queue's own is taken.
        queue = std::move(it->second);
        table.queues.erase(it);
    }
    // End-of-pipe handlers that still name the queue go first, so that no
    // interrupt reaches it once it is gone.
    for (u32 id : queue->TakeInterrupts()) {
        Platform::IrqC::Instance()->Unregister(static_cast<Platform::InterruptId>(id), queue.get());
    }
    queue->Close();
    return true;
}

void PeriodicTimerCallback(s64 handle, const OrbisKernelEvent& event) {
    const EqueuePtr queue = GetEqueue(handle);
    // The event may have been removed, or the queue deleted, after this expiry was queued; then
    // the chain of re-arms stops here.
    if (!queue || !queue->EventExists(event.ident, event.filter)) {
        return;
    }
    queue->TriggerEvent(event.ident, OrbisKernelEvent::Filter::Timer, 0);
    if ((event.flags & OrbisKernelEvent::kOneShot) == 0) {
        // If the event is removed between the trigger and this call, ScheduleEvent does not find
        // it and arms nothing.
        queue->ScheduleEvent(event.ident, event.filter, PeriodicTimerCallback);
    }
}

void HrTimerCallback(s64 handle, const OrbisKernelEvent& event) {
    const EqueuePtr queue = GetEqueue(handle);
    if (!queue) {
        return;
    }
    // There is no re-arming, so the timer expires once. If the event is already gone, the trigger
    // matches nothing.
    queue->TriggerEvent(event.ident, OrbisKernelEvent::Filter::HrTimer, 0);
}

} // namespace Libraries::Kernel
