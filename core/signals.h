// The library's guest-fault handlers, asked in ascending key order when the
// runner forwards an access fault. Key 0 is the page manager's, key 1 the
// extended-user-data walker's.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "common/singleton.h"
#include "common/types.h"

namespace Core {

// Takes the faulting thread's signal context and the fault address; true
// when it handled the fault (the instruction is then run again).
using AccessViolationHandler = bool (*)(void* context, void* fault_address);

class SignalDispatch {
public:
    SignalDispatch() = default;
    ~SignalDispatch();

    // Inserts `handler` under `key`; a key already present keeps its handler
    // and the call returns false.
    bool RegisterAccessViolationHandler(AccessViolationHandler handler, u32 key);

    // Asks the handlers in key order; 1 at the first that takes the fault,
    // else 0. Takes no lock: safe inside a signal handler on any thread.
    int HandleFault(void* context, void* fault_address) const;

private:
    struct Entry {
        u32 key;
        AccessViolationHandler handler;
    };
    // An immutable, key-ordered array, published whole. Arrays replaced by a
    // registration are kept (a walk may still read them); there are at most
    // a handful.
    struct Entries {
        const Entries* previous;
        std::vector<Entry> list;
    };

    std::atomic<const Entries*> current{nullptr};
    std::mutex register_mutex;
};

// tovigpu_handle_fault. The registry is created when the library loads; this
// only reads it, so it is safe inside a signal handler.
int HandleGuestFault(void* context, u64 fault_address);

} // namespace Core
