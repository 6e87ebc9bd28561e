// The port's write diagnostics as the memory bridge calls them: the guest
// write log (TOVI_WRITE_LOG) and the readback comparison
// (TOVI_READBACK_DIFF). Neither is recorded in this build: both calls return
// at once.
#pragma once

#include "common/types.h"

namespace ToviWriteLog {
// Where a logged write came from.
enum Source : int { Backing = 0 };
// Records a guest write (address, first bytes, length, source).
void Note(u64 address, const void* data, u64 length, int source);
} // namespace ToviWriteLog

namespace ToviReadbackDiff {
// Compares bytes about to be written with guest memory.
void NoteApply(u64 address, const void* data, u64 length);
} // namespace ToviReadbackDiff
