// The lock service of the command processor's back: a thread that waits
// for the pipeline cache's lock keeps serving the commands other threads
// post to the back (one of which may hold the lock while it waits for the
// back: the front's lookups, which a guest-memory fault resolved on the back
// can stop, and the lean workers). The back loop installs it on its thread
// in every lean mode.
#pragma once

namespace AmdGpu {

using LockService = void (*)(void* context);
inline thread_local LockService t_lock_service = nullptr;
inline thread_local void* t_lock_service_ctx = nullptr;

} // namespace AmdGpu
