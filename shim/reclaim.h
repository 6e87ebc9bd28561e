// ToviReclaim: moves the destruction of large shared objects off the threads
// that drop them. With TOVI_ASYNC_FREE on (read once, on first use; on when
// it begins with '1') a thread hands over the last reference of an object
// and a detached thread at idle priority destroys it later; off, the
// reference is dropped at once on the caller's thread.
#pragma once

#include <memory>

namespace ToviReclaim {

bool Enabled();

// Takes ownership of `reference`. Only a last reference is handed over: a
// null one, or one whose object has other owners, is simply dropped.
void Later(std::shared_ptr<const void> reference);

} // namespace ToviReclaim
