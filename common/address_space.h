// Reserving address space and committing it in place.
#pragma once

#include "common/types.h"

namespace Common {

// An inaccessible private mapping of `size` bytes without swap reservation,
// or null.
void* ReserveAddressSpace(u64 size);
// Makes [base + offset, base + offset + size) readable and writable.
bool CommitAddressSpace(void* base, u64 offset, u64 size);
// Unmaps the range; 0 on success.
int ReleaseAddressSpace(void* base, u64 size);
// The system page size.
u64 AddressSpacePageSize();

} // namespace Common
