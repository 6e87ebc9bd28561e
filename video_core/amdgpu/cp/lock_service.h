// The lock service of the command processor's back: a thread that waits
// for the pipeline cache's lock keeps serving the commands other threads
// post to the back (one of which may hold the lock while it waits for the
// back: the front's lookups, which a guest-memory fault resolved on the back
// can stop, and the lean workers). The back loop installs it on its thread
// in every lean mode; the MTB translation worker installs one that hands
// the wait to the back, which serves while the worker waits.
#pragma once

namespace AmdGpu {

using LockService = void (*)(void* context);
inline thread_local LockService t_lock_service = nullptr;
inline thread_local void* t_lock_service_ctx = nullptr;

// The lock on whose waiter's behalf this thread serves (null: none): the
// waiter's own thread while its hook runs, or a thread the waiter hands its
// wait to (the back, running the posted commands for its waiting
// translation worker). The work it runs may hold the lock shared, or be
// what a holder waits for: its shared requests are let in past a waiting
// writer (which waits for those holders, or is that waiter), as readers
// share. The pipeline cache's lock compares it with itself.
inline thread_local const void* t_lock_serving = nullptr;

// Marks the thread as serving on behalf of a waiter of `lock` for the
// scope's life; the mark before it comes back at its end.
class LockServing {
public:
    explicit LockServing(const void* lock) : was{t_lock_serving} {
        t_lock_serving = lock;
    }
    ~LockServing() {
        t_lock_serving = was;
    }
    LockServing(const LockServing&) = delete;
    LockServing& operator=(const LockServing&) = delete;

private:
    const void* was;
};

} // namespace AmdGpu
