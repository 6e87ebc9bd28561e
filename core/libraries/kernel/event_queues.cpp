/*
 * Offers the event queues to the guest: calls to create, delete and wait on queues, and to add,
 * trigger and remove their events. Each call turns a handle into a shared queue pointer, copies
 * guest arguments into host memory through checked accessors, and leaves the work to the queue.
 * The posix calls report failure as -1 with the guest's errno set, while most sceKernel calls
 * return an error code directly. Both kinds of wait go through one helper that collects events in
 * a host array before writing them out. The last function enters the calls in the symbol table.
 */
#include "core/libraries/kernel/event_queues.h"

#include <cstring>
#include <vector>

#include "common/logging/log.h"
#include "core/libraries/guest_args.h"
#include "core/libraries/registration.h"
#include "core/loader/symbols_resolver.h"
#include "interface/runtime_api.h"

namespace ToviFreeze {
// Both hooks are optional. sceKernelWaitEqueue calls them around its wait, on the waiting thread.
void (*begin_hook)(const char*, u64, const char*, u64) = nullptr;
void (*end_hook)() = nullptr;
} // namespace ToviFreeze

namespace Libraries::Kernel {

namespace {

using Filter = OrbisKernelEvent::Filter;

// An event record as the add calls build it: the id sign-extended.
EqueueEvent MakeEvent(int id, Filter filter, u16 flags, u64 data, u64 udata) {
    EqueueEvent event;
    // An id of -1 becomes 0xFFFFFFFFFFFFFFFF. The calls that trigger or delete an event must widen
    // the id in the same way, or they would not find it.
    event.event.ident = static_cast<u64>(static_cast<s64>(id));
    event.event.filter = filter;
    event.event.flags = flags;
    event.event.data = data;
    event.event.udata = udata;
    return event;
}

s32 AddUser(s64 handle, int id, u16 flags) {
    const EqueuePtr queue = GetEqueue(handle);
    if (!queue) {
        return kErrorEbadf;
    }
    EqueueEvent event = MakeEvent(id, Filter::User, flags, 0, 0);
    // For a User event, AddEvent fails only when the queue has been closed, which can happen
    // between the lookup and this call.
    return queue->AddEvent(event) ? 0 : kErrorEnomem;
}

// Tells an unknown queue (EBADF) from an unknown event (ENOENT). High-resolution timers have their
// own delete call, because the short ones are kept apart from the other events.
s32 Remove(s64 handle, int id, Filter filter) {
    const EqueuePtr queue = GetEqueue(handle);
    if (!queue) {
        return kErrorEbadf;
    }
    return queue->RemoveEvent(static_cast<u64>(static_cast<s64>(id)), filter) ? 0 : kErrorEnoent;
}

void SetErrno(int value) {
    // Without an errno location the value is dropped, and the guest sees only the -1.
    if (s32* guest_errno = runtime_errno()) {
        *guest_errno = value;
    }
}

// Events one wait returns at most; more stay triggered for the next wait.
constexpr int kMaxEventsPerWait = 256;

// Waits into a host array and copies the events out. The guest's array is
// probed first (what it holds is written back), so an array that is not
// writable for the events a wait may return is refused before any event is
// taken from the queue. -1 for such an array, else the number of events.
int WaitIntoGuest(EqueueInternal& queue, OrbisKernelEvent* events, int capacity,
                  std::optional<u64> timeout_us) {
    // The capacity must be at least 1, which both callers ensure: a negative one would turn into a
    // huge array size below. With the limit of 256, the array takes at most 8192 bytes.
    const int n = std::min(capacity, kMaxEventsPerWait);
    std::vector<OrbisKernelEvent> host(static_cast<size_t>(n));
    const u64 bytes = sizeof(OrbisKernelEvent) * static_cast<u64>(n);
    if (!GuestRead(events, host.data(), bytes) || !GuestWrite(events, host.data(), bytes)) {
        LOG_ERROR(Kernel_Event, "Event array at {:#x} for {} events is not writable",
                  reinterpret_cast<uintptr_t>(events), n);
        return -1;
    }
    // The queue fills host memory, so its mutex is not held while guest memory is written.
    const int written = queue.WaitForEvents(host.data(), n, timeout_us);
    // Only the records delivered are written. They have already been taken from the queue, so a
    // failure here cannot put them back.
    if (!GuestWrite(events, host.data(), sizeof(OrbisKernelEvent) * static_cast<u64>(written))) {
        LOG_ERROR(Kernel_Event, "Event array at {:#x} is no longer writable; {} events lost",
                  reinterpret_cast<uintptr_t>(events), written);
        return -1;
    }
    return written;
}

} // namespace

int posix_kqueue() {
    const EqueuePtr queue = CreateNamedByHandle("kqueue%i");
    LOG_INFO(Kernel_Event, "kqueue created with name {}", queue->Name());
    // Handles are counted in 32 bits, so the cast loses nothing.
    return static_cast<int>(queue->Handle());
}

// Applies the changes in order, then waits for events if the caller gave room for them. A failing
// change ends the call with -1, and the changes before it stay in force.
int posix_kevent(int queue_handle, const OrbisKernelEvent* changes, u64 change_count,
                 OrbisKernelEvent* events, u64 event_capacity, const OrbisKernelTimespec* timeout) {
    LOG_INFO(Kernel_Event, "called, eq = {}, nchanges = {}, nevents = {}", queue_handle,
             change_count, event_capacity);
    const EqueuePtr queue = GetEqueue(queue_handle);
    if (!queue) {
        // This is EBADF. The other errno values set below are EFAULT (14), ENOMEM (12) and ENOENT
        // (2).
        SetErrno(9);
        return -1;
    }
    for (u64 i = 0; changes != nullptr && i < change_count; ++i) {
        OrbisKernelEvent change;
        // Each change is copied once and only the copy is used, so a guest thread that rewrites
        // the array meanwhile cannot alter a change halfway through.
        if (!GuestLoad(changes + i, change)) {
            LOG_ERROR(Kernel_Event, "Change {} at {:#x} is not readable", i,
                      reinterpret_cast<uintptr_t>(changes + i));
            SetErrno(14);
            return -1;
        }
        if (!SupportedEqueueFilter(change.filter)) {
            LOG_ERROR(Kernel_Event, "Unsupported event filter {}", FilterName(change.filter));
            // An unsupported filter is logged and skipped; it does not fail the call.
            continue;
        }
        // Adding, deleting and triggering are checked one after another, not as alternatives. A
        // User change with kAdd in its flags and kTriggerUser in its fflags is registered and
        // triggered by the same record.
        if ((change.flags & OrbisKernelEvent::kAdd) != 0) {
            EqueueEvent event;
            event.event = change;
            // A high-resolution timer's data is the address of its interval:
            // read it here, where an address the guest cannot read is its
            // error and not a fault of the host.
            FixedTime interval{};
            if (change.filter == Filter::HrTimer && change.data != 0) {
                if (!runtime_guest_read(change.data, &interval, sizeof(interval))) {
                    LOG_ERROR(Kernel_Event, "Unreadable timer interval at {:#x}", change.data);
                    SetErrno(14);
                    return -1;
                }
                // The guest address is replaced by that of the host copy; AddEvent clears it
                // before storing the event.
                event.event.data = reinterpret_cast<u64>(&interval);
            }
            if (!queue->AddEvent(event)) {
                SetErrno(12);
                return -1;
            }
        }
        if ((change.flags & OrbisKernelEvent::kDelete) != 0) {
            if (!queue->RemoveEvent(change.ident, change.filter)) {
                SetErrno(2);
                return -1;
            }
        }
        // The fflags must equal the trigger value exactly. The change's udata replaces the one
        // stored in the event, so waiters receive the value from the trigger.
        if (change.filter == Filter::User && change.fflags == OrbisKernelEvent::kTriggerUser) {
            if (!queue->TriggerEvent(change.ident, Filter::User, change.udata)) {
                SetErrno(2);
                return -1;
            }
        } else if (change.fflags != 0) {
            LOG_ERROR(Kernel_Event, "Unhandled fflags {:#x} for event filter {}", change.fflags,
                      FilterName(change.filter));
        }
    }
    // With no room for events the call only applies changes and does not wait.
    if (event_capacity == 0 || events == nullptr) {
        return 0;
    }
    // Left empty when the guest passes no time-out, which waits without limit.
    std::optional<u64> timeout_us;
    if (timeout != nullptr) {
        OrbisKernelTimespec time;
        if (!GuestLoad(timeout, time)) {
            SetErrno(14);
            return -1;
        }
        // In 64 bits: a time-out of more than 71 minutes must not wrap into
        // a short one. A negative time is a poll.
        const s64 seconds = time.tv_sec < 0 ? 0 : time.tv_sec;
        const s64 nanoseconds = time.tv_nsec < 0 ? 0 : time.tv_nsec;
        u64 micros;
        // 1 s and 500,000,000 ns give 1,500,000 us. Parts of a microsecond are cut off, so 999 ns
        // alone becomes 0 and polls. A value too large for 64 bits becomes the largest one, which
        // the wait caps again.
        if (__builtin_mul_overflow(static_cast<u64>(seconds), 1'000'000ull, &micros) ||
            __builtin_add_overflow(micros, static_cast<u64>(nanoseconds) / 1000, &micros)) {
            micros = ~0ull;
        }
        timeout_us = micros;
    }
    // Limited before the cast, because a count above 0x7fffffff could turn negative as an int.
    const int capacity =
        event_capacity > 0x7fffffff ? 0x7fffffff : static_cast<int>(event_capacity);
    const int written = WaitIntoGuest(*queue, events, capacity, timeout_us);
    if (written < 0) {
        SetErrno(14);
        return -1;
    }
    // 0 means that the time ran out or that the queue was closed during the wait.
    return written;
}

s32 sceKernelCreateEqueue(s64* handle, const char* name) {
    if (handle == nullptr) {
        LOG_ERROR(Kernel_Event, "Event queue is null!");
        return kErrorEinval;
    }
    if (name == nullptr) {
        LOG_ERROR(Kernel_Event, "Event queue name is null!");
        return kErrorEinval;
    }
    // Room for 32 characters and the terminator.
    char text[33];
    const int read = GuestText(name, text, 32);
    if (read == 0) {
        return kErrorEfault;
    }
    if (read < 0) {
        LOG_ERROR(Kernel_Event, "Event queue name exceeds 32 bytes!");
        return kErrorEnametoolong;
    }
    // The handle is written last: probed first, so no queue is made for a
    // caller that cannot receive it.
    s64 probe;
    if (!GuestLoad(handle, probe) || !GuestStore(handle, probe)) {
        return kErrorEfault;
    }
    LOG_INFO(Kernel_Event, "name = {}", text);
    const EqueuePtr queue = CreateEqueue(text);
    const s64 created = queue->Handle();
    if (!GuestStore(handle, created)) {
        // The guest never learned this handle and could not delete the queue itself, so it is
        // removed here.
        DeleteEqueue(created);
        return kErrorEfault;
    }
    return 0;
}

// Threads still waiting in the queue are woken, and sceKernelWaitEqueue returns EBADF to them.
s32 sceKernelDeleteEqueue(s64 handle) {
    return DeleteEqueue(handle) ? 0 : kErrorEbadf;
}

// Waits until at least one event is triggered, the time runs out or the queue is deleted. The
// arguments are checked before the wait, because events taken from the queue cannot be returned to
// it.
s32 sceKernelWaitEqueue(s64 handle, OrbisKernelEvent* events, int capacity, int* count,
                        u32* timeout_us) {
    const EqueuePtr queue = GetEqueue(handle);
    if (!queue) {
        return kErrorEbadf;
    }
    LOG_TRACE(Kernel_Event, "equeue = {} num = {}", queue->Name(), capacity);
    if (events == nullptr) {
        return kErrorEfault;
    }
    if (capacity < 1) {
        // A capacity below 1 still sets the count to 0 before the call is refused.
        if (count != nullptr && !GuestStore(count, 0)) {
            return kErrorEfault;
        }
        return kErrorEinval;
    }
    // No pointer means no limit, and a value of 0 means a poll. A poll that finds nothing returns
    // ETIMEDOUT like any other wait that ran out.
    std::optional<u64> timeout;
    if (timeout_us != nullptr) {
        u32 micros;
        if (!GuestLoad(timeout_us, micros)) {
            return kErrorEfault;
        }
        timeout = micros;
    }
    // The count is written after the wait: probed now, like the events.
    int count_probe = 0;
    if (count != nullptr && (!GuestLoad(count, count_probe) || !GuestStore(count, count_probe))) {
        return kErrorEfault;
    }
    // The hook is read once, so the end hook runs only if the begin hook ran, even when the hooks
    // are installed during the wait.
    const auto begin = ToviFreeze::begin_hook;
    if (begin != nullptr) {
        begin(timeout_us != nullptr ? "event queue (timed)" : "event queue",
              static_cast<u64>(handle), queue->Name().c_str(), 0);
    }
    const int written = WaitIntoGuest(*queue, events, capacity, timeout);
    if (begin != nullptr && ToviFreeze::end_hook != nullptr) {
        // Called before the result is examined, so that a failed wait also ends what the begin
        // hook started.
        ToviFreeze::end_hook();
    }
    if (written < 0) {
        return kErrorEfault;
    }
    if (count != nullptr && !GuestStore(count, written)) {
        return kErrorEfault;
    }
    // The local shared pointer keeps the queue object alive after deletion, so it can still be
    // asked. Events collected before the deletion are reported as a success.
    if (written == 0 && queue->Closed()) {
        // The queue was deleted while this thread waited in it.
        return kErrorEbadf;
    }
    return written == 0 ? kErrorEtimedout : 0;
}

// Without kClear the event stays triggered after delivery, so later waits return it again until it
// is deleted.
s32 sceKernelAddUserEvent(s64 handle, int id) {
    return AddUser(handle, id, OrbisKernelEvent::kAdd);
}

// With kClear, delivery resets the event, and it must be triggered again before another wait
// returns it.
s32 sceKernelAddUserEventEdge(s64 handle, int id) {
    return AddUser(handle, id, OrbisKernelEvent::kAdd | OrbisKernelEvent::kClear);
}

s32 sceKernelAddHRTimerEvent(s64 handle, int id, OrbisKernelTimespec* interval, void* udata) {
    const EqueuePtr queue = GetEqueue(handle);
    if (!queue) {
        return kErrorEbadf;
    }
    if (interval == nullptr) {
        return kErrorEinval;
    }
    OrbisKernelTimespec given;
    if (!GuestLoad(interval, given)) {
        return kErrorEfault;
    }
    // Lives on this stack frame. Both add calls below read it before they return and store a
    // record without its address.
    FixedTime time = FixedTime::FromTimespec(given.tv_sec, given.tv_nsec);
    // One-shot: delivery removes the timer, so it has to be added again for another expiry.
    EqueueEvent event =
        MakeEvent(id, Filter::HrTimer, OrbisKernelEvent::kAdd | OrbisKernelEvent::kOneShot,
                  reinterpret_cast<u64>(&time), reinterpret_cast<u64>(udata));
    // Up to 1,199,999 ns the timer is polled by the waiting thread; from 1,200,000 ns on it uses
    // an asio timer. The sign is tested first, because a negative value cast to unsigned would be
    // huge.
    if (given.tv_sec == 0 && given.tv_nsec >= 0 &&
        static_cast<u64>(given.tv_nsec) <= kSmallTimerMaxNs) {
        return queue->AddSmallTimer(event) ? 0 : kErrorEnomem;
    }
    return queue->AddEvent(event) ? 0 : kErrorEnomem;
}

s32 sceKernelDeleteHRTimerEvent(s64 handle, int id) {
    const EqueuePtr queue = GetEqueue(handle);
    if (!queue) {
        return kErrorEbadf;
    }
    // Widened as MakeEvent does, to match the stored ident.
    const u64 ident = static_cast<u64>(static_cast<s64>(id));
    if (queue->HasSmallTimers()) {
        return queue->RemoveSmallTimer(ident) ? 0 : kErrorEnoent;
    }
    return queue->RemoveEvent(ident, Filter::HrTimer) ? 0 : kErrorEnoent;
}

s32 sceKernelAddTimerEvent(s64 handle, int id, u32 microseconds, void* udata) {
    const EqueuePtr queue = GetEqueue(handle);
    if (!queue) {
        return kErrorEbadf;
    }
    // The queue counts periods in whole milliseconds: 16,667 us become 16 ms. Anything under 1000
    // us becomes 0, which AddEvent raises to 1 ms.
    EqueueEvent event = MakeEvent(id, Filter::Timer, OrbisKernelEvent::kAdd, microseconds / 1000,
                                  reinterpret_cast<u64>(udata));
    return queue->AddEvent(event) ? 0 : kErrorEnomem;
}

s32 sceKernelDeleteTimerEvent(s64 handle, int id) {
    return Remove(handle, id, Filter::Timer);
}

// The udata given here replaces the event's own and is what the waiter receives. An id that was
// not added as a User event gives ENOENT.
s32 sceKernelTriggerUserEvent(s64 handle, int id, void* udata) {
    const EqueuePtr queue = GetEqueue(handle);
    if (!queue) {
        return kErrorEbadf;
    }
    return queue->TriggerEvent(static_cast<u64>(static_cast<s64>(id)), Filter::User,
                               reinterpret_cast<u64>(udata))
               ? 0
               : kErrorEnoent;
}

s32 sceKernelDeleteUserEvent(s64 handle, int id) {
    return Remove(handle, id, Filter::User);
}

namespace {
// The event record at a guest address; zeros when it cannot be read.
OrbisKernelEvent EventAt(const OrbisKernelEvent* event) {
    OrbisKernelEvent copy{};
    if (event != nullptr && !GuestLoad(event, copy)) {
        // Cleared again, so that a failed load cannot leave part of a record behind.
        copy = {};
    }
    return copy;
}
} // namespace

u64 sceKernelGetEventId(const OrbisKernelEvent* event) {
    // An unreadable or null record also gives 0, the same as an event with id 0.
    return EventAt(event).ident;
}

int sceKernelGetEventFilter(const OrbisKernelEvent* event) {
    // The filter is a signed 16-bit value and keeps its sign: Timer gives -7, and an unreadable
    // record gives 0.
    return static_cast<int>(EventAt(event).filter);
}

u64 sceKernelGetEventData(const OrbisKernelEvent* event) {
    // For timer events this is the number of expiries since the last delivery.
    return EventAt(event).data;
}

void* sceKernelGetEventUserData(const OrbisKernelEvent* event) {
    // For a User event this is the value passed by its latest trigger.
    return reinterpret_cast<void*>(EventAt(event).udata);
}

void RegisterEventQueue(Core::Loader::SymbolsResolver* sym) {
    struct Row {
        const char* nid;
        const char* library;
        const void* function;
    };
    // One row per exported call; a new call needs a row here before it can be resolved. The two
    // posix calls belong to a different library from the rest.
    static const Row kRows[] = {
        {"nh2IFMgKTv8", "libScePosix", reinterpret_cast<const void*>(&posix_kqueue)},
        {"RW-GEfpnsqg", "libScePosix", reinterpret_cast<const void*>(&posix_kevent)},
        {"D0OdFMjp46I", "libkernel", reinterpret_cast<const void*>(&sceKernelCreateEqueue)},
        {"jpFjmgAC5AE", "libkernel", reinterpret_cast<const void*>(&sceKernelDeleteEqueue)},
        {"fzyMKs9kim0", "libkernel", reinterpret_cast<const void*>(&sceKernelWaitEqueue)},
        {"vz+pg2zdopI", "libkernel", reinterpret_cast<const void*>(&sceKernelGetEventUserData)},
        {"4R6-OvI2cEA", "libkernel", reinterpret_cast<const void*>(&sceKernelAddUserEvent)},
        {"WDszmSbWuDk", "libkernel", reinterpret_cast<const void*>(&sceKernelAddUserEventEdge)},
        {"R74tt43xP6k", "libkernel", reinterpret_cast<const void*>(&sceKernelAddHRTimerEvent)},
        {"J+LF6LwObXU", "libkernel", reinterpret_cast<const void*>(&sceKernelDeleteHRTimerEvent)},
        {"57ZK+ODEXWY", "libkernel", reinterpret_cast<const void*>(&sceKernelAddTimerEvent)},
        {"YWQFUyXIVdU", "libkernel", reinterpret_cast<const void*>(&sceKernelDeleteTimerEvent)},
        {"F6e0kwo4cnk", "libkernel", reinterpret_cast<const void*>(&sceKernelTriggerUserEvent)},
        {"LJDwdSNTnDg", "libkernel", reinterpret_cast<const void*>(&sceKernelDeleteUserEvent)},
        {"mJ7aghmgvfc", "libkernel", reinterpret_cast<const void*>(&sceKernelGetEventId)},
        {"23CPPI1tyBY", "libkernel", reinterpret_cast<const void*>(&sceKernelGetEventFilter)},
        {"kwGyyjohI50", "libkernel", reinterpret_cast<const void*>(&sceKernelGetEventData)},
    };
    for (const Row& row : kRows) {
        // The module name is the same for all rows; only the library differs.
        sym->AddSymbol(row.nid, row.library, "libkernel", Core::Loader::SymbolType::Unknown,
                       reinterpret_cast<u64>(row.function));
    }
}

} // namespace Libraries::Kernel
