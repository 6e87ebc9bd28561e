// The early compute service's forced bindings: the flag the service sets
// while it executes a record on the back, which sends the bindings made on
// that thread through their full synchronisation, and the counts of those
// synchronisations the buffer cache keeps, which the service reads into
// the lean statistics window.
#pragma once

#include "common/types.h"

namespace VideoCore {

// Forces the binding path's synchronisation (its lane census notes count as
// lane notes without the lane). Initial-exec (the library is loaded with the
// program): the obtaining path's short test reads it with one load.
[[gnu::tls_model("initial-exec")]] inline thread_local bool t_force_binding_sync = false;
// The reads that took the full synchronisation because of it, and the
// bytes those synchronisations uploaded.
inline thread_local u64 t_forced_binding_checks = 0;
inline thread_local u64 t_forced_binding_bytes = 0;

} // namespace VideoCore
