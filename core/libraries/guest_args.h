// Guest pointer arguments of the hosted libraries: every structure, array or
// output the game hands over by address is copied through the runner's
// fault-free guest copies (`runtime_guest_read`, `runtime_guest_write`),
// never dereferenced. A copy that fails means the guest passed memory it
// cannot access; the entry point answers with its bad-address code.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "common/types.h"
#include "interface/runtime_api.h"

namespace Libraries {

inline bool GuestRead(const void* guest, void* host, u64 bytes) {
    return guest != nullptr && runtime_guest_read(reinterpret_cast<uintptr_t>(guest), host, bytes);
}

inline bool GuestWrite(void* guest, const void* host, u64 bytes) {
    return guest != nullptr && runtime_guest_write(reinterpret_cast<uintptr_t>(guest), host, bytes);
}

// One record or array element by value.
template <typename T>
bool GuestLoad(const void* guest, T& out) {
    static_assert(std::is_trivially_copyable_v<T>);
    return GuestRead(guest, &out, sizeof(T));
}

template <typename T>
bool GuestStore(void* guest, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    return GuestWrite(guest, &value, sizeof(T));
}

// Reads a NUL-terminated guest text of at most `limit` characters into out
// (limit + 1 bytes). Page by page, so a short text just before an unmapped
// page is read. 1 when read, 0 when unreadable, -1 when no NUL comes
// within limit + 1 bytes.
inline int GuestText(const char* guest, char* out, size_t limit) {
    if (guest == nullptr) {
        return 0;
    }
    constexpr u64 kPage = 4096;
    size_t done = 0;
    while (done <= limit) {
        const u64 at = reinterpret_cast<uintptr_t>(guest) + done;
        const size_t piece = std::min<size_t>(kPage - at % kPage, limit + 1 - done);
        if (!runtime_guest_read(at, out + done, piece)) {
            return 0;
        }
        for (size_t i = done; i < done + piece; ++i) {
            if (out[i] == '\0') {
                return 1;
            }
        }
        done += piece;
    }
    out[limit] = '\0';
    return -1;
}

// Marks the calling thread, while it lives, as calling a callback of the
// game's (`what` names it, "media player allocate callback"): when the
// callback's address is no code, the crash report names the game's fault.
class GuestCallback {
public:
    template <typename Function>
    GuestCallback(const char* what, Function* function)
        : outer{runtime_guest_call_swap({what, reinterpret_cast<uintptr_t>(function), true})} {}
    ~GuestCallback() {
        runtime_guest_call_swap(outer);
    }
    GuestCallback(const GuestCallback&) = delete;
    GuestCallback& operator=(const GuestCallback&) = delete;

private:
    runtime_guest_call outer;
};

} // namespace Libraries
