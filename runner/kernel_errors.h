// The kernel family's error codes in both flavours: the console's codes
// (0x80020000 plus the console's errno) and the POSIX flavour (the guest
// errno set, -1 returned). Every unit of the family returns them; the
// thread unit includes only this of the kernel.
#pragma once

#include <cstdint>

#include "interface/runtime_api.h"

// Console error codes of the kernel: 0x80020000 plus the console's errno.
constexpr int32_t KERNEL_ERROR_BASE = static_cast<int32_t>(0x80020000u);
constexpr int32_t KERNEL_EINVAL = static_cast<int32_t>(0x80020016u);
constexpr int32_t KERNEL_ENOMEM = static_cast<int32_t>(0x8002000Cu);
constexpr int32_t KERNEL_ESRCH = static_cast<int32_t>(0x80020003u);
constexpr int32_t KERNEL_EDEADLK = static_cast<int32_t>(0x8002000Bu);
constexpr int32_t KERNEL_EFAULT = static_cast<int32_t>(0x8002000Eu);
constexpr int32_t KERNEL_EAGAIN = static_cast<int32_t>(0x80020023u);

// The POSIX flavour of a console result: the console's errno number.
inline int posix_code(int32_t code) { return code & 0xFFFF; }

// The POSIX flavour of a failure: sets the guest errno, returns -1.
inline int posix_fail(int guest_errno) {
  *runtime_errno() = guest_errno;
  return -1;
}

// Console (BSD) errno numbers the kernel family sets itself.
constexpr int GUEST_EIO = 5;
constexpr int GUEST_ENOMEM = 12;
constexpr int GUEST_EFAULT = 14;
constexpr int GUEST_EINVAL = 22;
