// Whether a module from the pipeline store that marks page faults is in
// use: the warm-up notes it, the GPU fault buffer's parser reads it.
#pragma once

#include <atomic>

namespace VideoCore {

inline std::atomic<bool> g_stored_fault_markers{false};

// A module from the pipeline store that marks page faults is in use: an
// older build may have written it without the chunk summary's marks, so
// from now on every parser run reads the whole bitmap. Any thread.
inline void NoteStoredFaultMarker() {
    g_stored_fault_markers.store(true, std::memory_order_relaxed);
}
inline bool StoredFaultMarkers() {
    return g_stored_fault_markers.load(std::memory_order_relaxed);
}
// For tests.
inline void ForgetStoredFaultMarkers() {
    g_stored_fault_markers.store(false, std::memory_order_relaxed);
}

} // namespace VideoCore
