// The submission lock of the graphics driver: after a frame's submit-done
// found the command processor busy, later submissions wait until it raises
// its GPU-idle interrupt.
#pragma once

#include "common/types.h"

namespace Libraries::GnmDriver {

// Registers the GPU-idle handler that opens the lock (once per registration
// of the library).
void RegisterSubmissionLock();
// Returns when the lock is open; under the game-main census the wait is
// timed as the given wait kind (the entry point that waits).
void WaitSubmissionUnlock(u32 census_kind);
// Counts of completed submit-done calls (the frame count).
u64 SubmitDoneCount();

} // namespace Libraries::GnmDriver
