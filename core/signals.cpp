#include "core/signals.h"

#include <algorithm>

namespace Core {

SignalDispatch::~SignalDispatch() {
    const Entries* entries = current.load(std::memory_order_acquire);
    while (entries != nullptr) {
        const Entries* previous = entries->previous;
        delete entries;
        entries = previous;
    }
}

bool SignalDispatch::RegisterAccessViolationHandler(AccessViolationHandler handler, u32 key) {
    std::scoped_lock lock{register_mutex};
    const Entries* old_entries = current.load(std::memory_order_relaxed);
    auto* new_entries = new Entries{old_entries, {}};
    if (old_entries != nullptr) {
        for (const Entry& entry : old_entries->list) {
            if (entry.key == key) {
                delete new_entries;
                return false;
            }
        }
        new_entries->list = old_entries->list;
    }
    const auto position =
        std::upper_bound(new_entries->list.begin(), new_entries->list.end(), key,
                         [](u32 value, const Entry& entry) { return value < entry.key; });
    new_entries->list.insert(position, Entry{key, handler});
    // Fully built before it becomes visible to a walk on another thread.
    current.store(new_entries, std::memory_order_release);
    return true;
}

int SignalDispatch::HandleFault(void* context, void* fault_address) const {
    const Entries* entries = current.load(std::memory_order_acquire);
    if (entries == nullptr) {
        return 0;
    }
    for (const Entry& entry : entries->list) {
        if (entry.handler(context, fault_address)) {
            return 1;
        }
    }
    return 0;
}

namespace {
// Made when the library loads, before any fault can be forwarded: the
// runner's signal handler then only reads it (no lock, no allocation there).
SignalDispatch* const g_dispatch = Common::Singleton<SignalDispatch>::Instance();
} // namespace

int HandleGuestFault(void* context, u64 fault_address) {
    return g_dispatch->HandleFault(context, reinterpret_cast<void*>(fault_address));
}

} // namespace Core
