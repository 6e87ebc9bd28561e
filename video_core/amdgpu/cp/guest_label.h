// The guest-label count: raised by one each time the command processor makes
// a fence value, label or interrupt visible to the guest
// (FenceReadProtectsAtLabel and the submission's idle point). The buffer
// cache's deferred-copy census reads it to tell whether the guest could have
// seen the GPU's progress between queueing a copy and making it.
#pragma once

#include <atomic>

#include "common/types.h"

namespace VideoCore {

inline std::atomic<u64> g_guest_label_seq{0};

} // namespace VideoCore
