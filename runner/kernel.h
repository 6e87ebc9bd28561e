// Kernel family of the runner: the host functions behind the console's
// small kernel services, shared between the kernel, time and thread units.
// Guest-visible structures have the console's layouts; each function uses the
// System V calling convention the game's code calls with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interface/runtime_api.h"
#include "runner/families.h"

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

// {seconds, nanoseconds} and {seconds, microseconds} as the guest sees them.
struct guest_timespec {
  int64_t tv_sec;
  int64_t tv_nsec;
};
struct guest_timeval {
  int64_t tv_sec;
  int64_t tv_usec;
};
struct guest_timezone {
  int32_t minutes_west;
  int32_t daylight;
};

// Time unit (kernel_time.cpp).
int32_t kernel_clock_gettime(int32_t clock_id, guest_timespec *out);
int posix_clock_gettime(int32_t clock_id, guest_timespec *out);
int posix_clock_getres(int32_t clock_id, guest_timespec *out);
uint64_t process_time(void);
uint64_t process_time_counter(void);
uint64_t process_time_frequency(void);
uint64_t read_tsc(void);
uint64_t tsc_frequency(void);
int32_t kernel_usleep(uint32_t microseconds);
int posix_usleep(uint32_t microseconds);
unsigned posix_sleep(uint32_t seconds);
int32_t kernel_nanosleep(const guest_timespec *request, guest_timespec *remaining);
int posix_nanosleep(const guest_timespec *request, guest_timespec *remaining);
int32_t kernel_gettimezone(guest_timezone *out);
int posix_gettimeofday(guest_timeval *time, guest_timezone *zone);
int32_t kernel_gettimeofday(guest_timeval *out);
int64_t posix_time(int64_t *out);

// Thread unit (thread.cpp): keys and once, served through the kernel table.
int32_t key_create(uint32_t *key, void (*destructor)(void *));
int32_t key_delete(uint32_t key);
int32_t key_set(uint32_t key, const void *value);
void *key_get(uint32_t key);
int posix_key_create(uint32_t *key, void (*destructor)(void *));
int posix_key_delete(uint32_t key);
int posix_key_set(uint32_t key, const void *value);
int32_t thread_once(int32_t *control, void (*function)(void));
int posix_once(int32_t *control, void (*function)(void));

// Number of host functions in the kernel family's name table.
size_t kernel_table_size(void);
// The kernel family's name table (for tests and the import listing).
const runtime_function *kernel_table(void);

extern "C" {
// Reports of the kernel and time families (they keep no counters; the final
// report does not call them).
void runtime_kernel_report(void);
void runtime_time_report(void);
}
