// The library's one user-facing fatal notice: video memory could not be
// allocated. Shown at most once per process; the caller then fails its
// allocation its own way.
#pragma once

#include <string>

#include "common/types.h"

namespace Common::ReleaseMode {

// Shows the notice for a request of `requested_bytes` (in whole MiB) in an
// error message box; later calls return at once.
void ShowOutOfMemoryNotice(u64 requested_bytes);

// The notice's text for a request.
std::string OutOfMemoryText(u64 requested_bytes);

inline constexpr const char* kOutOfMemoryTitle = "Valdrun Brann: out of memory";

// Replaces the message box (for tests). Null restores it.
using NoticeShower = void (*)(const char* title, const char* text);
void SetNoticeShowerForTesting(NoticeShower shower);

} // namespace Common::ReleaseMode
