#include "shim/diagnostics.h"

namespace ToviWriteLog {
void Note(u64, const void*, u64, int) {}
} // namespace ToviWriteLog

namespace ToviReadbackDiff {
void NoteApply(u64, const void*, u64) {}
} // namespace ToviReadbackDiff
