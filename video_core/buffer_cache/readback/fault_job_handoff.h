// The two hand-offs of a fault job between its guest thread and the
// command-processor thread, each one 32-bit atomic moved by compare-and-swap
// from 0 (sequentially consistent): whoever wins does the step, the other
// side spins (pause, then yield after 4095 passes) until the winner has
// stored its final value.
//   submission  0 unsubmitted -> 1 guest submitting -> 2 guest submitted,
//               or 0 -> 3 command processor submitting -> 4 submitted
//   guest copy  0 none -> 1 guest copying -> 2 guest copied,
//               or 0 -> 3 closed (the command processor publishes)
#pragma once

#include <atomic>

#include <sched.h>

#include "common/types.h"

namespace VideoCore {

// One pass of a hand-off spin: pause for the first 4095 passes, then yield.
inline void HandOffPause(u32 pass) {
    if (pass < 4096) {
        __builtin_ia32_pause();
    } else {
        sched_yield();
    }
}

} // namespace VideoCore

namespace VideoCore::HandOff {

enum Submit : s32 {
    Unsubmitted = 0,
    GuestSubmitting = 1,
    GuestSubmitted = 2,
    CpSubmitting = 3,
    Submitted = 4
};
enum Copy : s32 { CopyNone = 0, GuestCopying = 1, GuestCopied = 2, CopyClosed = 3 };

// The command processor's side: submits an unsubmitted job itself (true),
// or returns once a guest's submission is complete (false). `waits` counts
// one per call that had to spin.
template <typename SubmitFn>
bool TakeOverSubmission(std::atomic<s32>& state, SubmitFn&& submit, std::atomic<u64>& waits) {
    for (u32 pass = 0;; ++pass) {
        s32 seen = state.load();
        if (seen == Unsubmitted) {
            if (state.compare_exchange_strong(seen, CpSubmitting)) {
                submit();
                state.exchange(Submitted);
                return true;
            }
            continue;
        }
        if (seen == GuestSubmitted || seen == Submitted) {
            return false;
        }
        if (pass == 0) {
            waits.fetch_add(1, std::memory_order_relaxed);
        }
        HandOffPause(pass + 1);
    }
}

// The guest's claim of the submission: true unless the command processor
// took it first. Whoever makes the claimed submission stores the tick and
// then GuestSubmitted.
inline bool ClaimGuestSubmission(std::atomic<s32>& state) {
    s32 expected = Unsubmitted;
    return state.compare_exchange_strong(expected, GuestSubmitting);
}

// The guest's side: submits unless the command processor took it first.
template <typename SubmitFn>
bool GuestSubmission(std::atomic<s32>& state, SubmitFn&& submit) {
    if (!ClaimGuestSubmission(state)) {
        return false;
    }
    submit();
    state.exchange(GuestSubmitted);
    return true;
}

// The command processor's side of the copy: closes the door; true when the
// guest had copied already.
inline bool CloseCopy(std::atomic<s32>& state, std::atomic<u64>& waits) {
    for (u32 pass = 0;; ++pass) {
        s32 seen = state.load();
        if (seen == CopyNone) {
            if (state.compare_exchange_strong(seen, CopyClosed)) {
                return false;
            }
            continue;
        }
        if (seen == GuestCopied) {
            return true;
        }
        if (seen == CopyClosed) {
            return false;
        }
        if (pass == 0) {
            waits.fetch_add(1, std::memory_order_relaxed);
        }
        HandOffPause(pass + 1);
    }
}

// The guest's copy, unless the door is closed: 1 copied, 0 closed first,
// -1 another copy is (or was) made.
template <typename CopyFn>
int GuestCopy(std::atomic<s32>& state, CopyFn&& copy) {
    s32 expected = CopyNone;
    if (!state.compare_exchange_strong(expected, GuestCopying)) {
        return expected == CopyClosed ? 0 : -1;
    }
    copy();
    state.exchange(GuestCopied);
    return 1;
}

// As GuestCopy, but `copy` may decline (returns false) once the claim is
// held: the claim is given back (0 again), so the command processor closes
// the door and copies itself. 2: declined.
template <typename CopyFn>
int GuestCopyOrLeave(std::atomic<s32>& state, CopyFn&& copy) {
    s32 expected = CopyNone;
    if (!state.compare_exchange_strong(expected, GuestCopying)) {
        return expected == CopyClosed ? 0 : -1;
    }
    if (!copy()) {
        state.exchange(CopyNone);
        return 2;
    }
    state.exchange(GuestCopied);
    return 1;
}

} // namespace VideoCore::HandOff
