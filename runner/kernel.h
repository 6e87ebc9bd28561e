// Kernel family of the runner: the host functions behind the console's
// small kernel services, shared between the kernel and time units (the
// error codes every unit of the family returns: kernel_errors.h).
// Guest-visible structures have the console's layouts; each function uses the
// System V calling convention the game's code calls with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interface/runtime_api.h"
#include "runner/families.h"
#include "runner/kernel_errors.h"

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

// The thread unit's keys and once, which the kernel table serves, are
// declared in thread.h.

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
