// Guest bytes as the texture cache reads them: always through the runner's
// backing mapping, never through the guest's own pages, so that a page the
// cache itself protects never faults back into the cache while it holds its
// lock. Bytes that cannot be read count as zeros.
#pragma once

#include "common/types.h"

namespace VideoCore {

// XXH3-64 of [address, address + size), read in pieces.
u64 HashGuestBytes(u64 address, u64 size);

} // namespace VideoCore
