// Guest time: process clocks, the guest time-stamp counter, clock ids,
// sleeps and the time zone. The guest TSC is a virtual 1 GHz counter of the
// nanoseconds since process start unless TOVI_TSC is exactly "host".
#include <sys/time.h>
#include <x86intrin.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sched.h>

#include "runner/guest_copy.h"
#include "runner/kernel.h"
#include "runner/lifecycle.h"
#include "interface/runtime_api.h"

namespace {

constexpr uint64_t NS_PER_SECOND = 1000000000u;

uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * NS_PER_SECOND + static_cast<uint64_t>(ts.tv_nsec);
}

// Written once by remember_start before ordinary static constructors run, and only read
// afterwards, so readers take no lock.
uint64_t process_start_ns;

// Runs before any static initialiser of the program, so that every process
// time counts from the same reading.
__attribute__((constructor(101))) void remember_start() { process_start_ns = monotonic_ns(); }

// tsc_host and tsc_rate change only inside this once-call. Each reader calls tsc_init first, so it
// sees the finished pair without further locking.
std::once_flag tsc_once;
bool tsc_host = false;
uint64_t tsc_rate = NS_PER_SECOND;

// Picks the counter that read_tsc and tsc_frequency both use. Unless host mode is chosen and its
// measurement succeeds, the defaults stay: the virtual counter at 1 GHz.
void tsc_init() {
  std::call_once(tsc_once, [] {
    const char *mode = getenv("TOVI_TSC");
    if (mode == nullptr || strcmp(mode, "host") != 0) return;
    // The host rate is measured by spinning for at least 100 ms between two paired readings of the
    // clock and the cycle counter. The first caller pays this delay, and threads arriving
    // meanwhile wait in call_once.
    const uint64_t ns0 = monotonic_ns();
    const uint64_t cycles0 = __rdtsc();
    uint64_t ns1 = ns0;
    while (ns1 - ns0 < 100000000u) ns1 = monotonic_ns();
    const uint64_t cycles1 = __rdtsc();
    // The product needs 128 bits: in 64 bits it would wrap above about 18.4 billion cycles, which
    // a 3 GHz host passes if this thread is held up for a little over six seconds.
    const unsigned __int128 scaled =
        static_cast<unsigned __int128>(cycles1 - cycles0) * NS_PER_SECOND / (ns1 - ns0);
    // Rounds to the nearest 100 kHz to hide measurement noise: 2995212345 becomes 2995262345 after
    // the addition, then 29952 steps, then 2995200000.
    const uint64_t rate = (static_cast<uint64_t>(scaled) + 50000u) / 100000u * 100000u;
    // A rate below 50 kHz rounds to zero. Returning here keeps the virtual counter, so the guest
    // never gets a frequency of 0 to divide by.
    if (rate == 0) return;
    tsc_rate = rate;
    tsc_host = true;
    printf("Runtime: guest TSC is the host's (%.1f MHz)\n", static_cast<double>(rate) / 1e6);
  });
}

// Console clock id -> host clock; false for ids the console rejects.
bool host_clock(int32_t clock_id, clockid_t *host) {
  // The unsigned cast turns negative ids into huge ones, so the single upper bound below rejects
  // them too: -1 becomes 4294967295.
  const uint32_t id = static_cast<uint32_t>(clock_id);
  switch (id) {
    case 0:
    case 9:
    case 10:
      *host = CLOCK_REALTIME;
      return true;
    case 2:
    case 15:
      *host = CLOCK_PROCESS_CPUTIME_ID;
      return true;
    case 14:
      *host = CLOCK_THREAD_CPUTIME_ID;
      return true;
    case 13:
      *host = CLOCK_REALTIME_COARSE;
      return true;
    case 1:
    case 3:
    case 6:
      return false;
    default:
      break;
  }
  // The ids that get past this test are 4, 5, 7, 8, 11, 12 and 16 to 19, and all of them read the
  // monotonic clock.
  if (id >= 20) return false;
  *host = CLOCK_MONOTONIC;
  return true;
}

// 0, or the guest errno of a failed reading.
int clock_read(int32_t clock_id, guest_timespec *out) {
  clockid_t host;
  // host is set only when host_clock returns true, so it must not be used before this test has
  // passed.
  if (out == nullptr || !host_clock(clock_id, &host)) return GUEST_EINVAL;
  timespec ts;
  if (clock_gettime(host, &ts) != 0) return runtime_guest_errno(errno);
  // Clock 13 reports whole seconds only, so its nanoseconds are replaced with 0.
  const guest_timespec reading{ts.tv_sec, clock_id == 13 ? 0 : ts.tv_nsec};
  return guest_write(out, reading) ? 0 : GUEST_EFAULT;
}

// Sleeps the whole interval, resuming after signal interruptions.
void sleep_for(timespec request) {
  // nanosleep fills this in only when a signal cuts the sleep short. Any other failure ends the
  // loop, because its remaining time would be meaningless.
  timespec remaining;
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

// The guest's sleep request read into `copy`: 0, or the guest errno.
int read_request(const guest_timespec *request, guest_timespec *copy) {
  if (request == nullptr) return GUEST_EINVAL;
  // The request is copied once, and both the range check and the sleep use the copy, so another
  // guest thread changing the original cannot slip in an unchecked value.
  if (!guest_read(copy, request)) return GUEST_EFAULT;
  // 999999999 nanoseconds is accepted and 1000000000 is not. A zero interval is valid.
  return copy->tv_sec >= 0 && copy->tv_nsec >= 0 && copy->tv_nsec <= 999999999 ? 0 : GUEST_EINVAL;
}

// 0, or the guest errno when the remaining time cannot be written.
int sleep_request(const guest_timespec &request, guest_timespec *remaining) {
  // Checked before sleeping, so a bad pointer fails at once instead of after the whole interval.
  if (remaining != nullptr && !guest_writable(remaining, sizeof *remaining)) return GUEST_EFAULT;
  sleep_for(timespec{static_cast<time_t>(request.tv_sec), static_cast<long>(request.tv_nsec)});
  // sleep_for resumes after signals, so there is no time left to report.
  if (remaining != nullptr) guest_write(remaining, guest_timespec{0, 0});
  return 0;
}

void sleep_us(uint32_t microseconds) {
  // Splits the interval to keep the nanoseconds below one second: 2500000 gives 2 s and 500000 *
  // 1000 = 500000000 ns.
  sleep_for(timespec{static_cast<time_t>(microseconds / 1000000u),
                     static_cast<long>(microseconds % 1000000u) * 1000});
}

int32_t local_minutes_west() {
  const time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  // tm_gmtoff counts seconds east of UTC while the guest wants minutes west, hence the sign
  // change: 7200 gives -120 and -18000 gives 300. The offset is the one in force now, daylight
  // saving included.
  return static_cast<int32_t>(-local.tm_gmtoff / 60);
}

// gettimeofday by its own NID: the host's structures, written through the
// guest-copy path.
int guest_gettimeofday(struct timeval *time, struct timezone *zone) {
  // The host fills these locals rather than the guest's memory, so a bad guest pointer ends in
  // EFAULT from guest_write.
  struct timeval now_time {};
  struct timezone now_zone {};
  if (gettimeofday(&now_time, &now_zone) != 0) {
    perror("STOP: host gettimeofday failed");
    runtime_exit(21);
  }
  // Either pointer may be null. The time is written first, so it has already been stored when the
  // zone turns out to be unwritable.
  if ((time != nullptr && !guest_write(time, now_time)) ||
      (zone != nullptr && !guest_write(zone, now_zone)))
    return posix_fail(GUEST_EFAULT);
  return 0;
}

}  // namespace

int32_t kernel_clock_gettime(int32_t clock_id, guest_timespec *out) {
  const int error = clock_read(clock_id, out);
  // The kernel calls return the errno added to KERNEL_ERROR_BASE, while their posix twins pass the
  // same errno to posix_fail.
  return error == 0 ? 0 : KERNEL_ERROR_BASE + error;
}

int posix_clock_gettime(int32_t clock_id, guest_timespec *out) {
  const int error = clock_read(clock_id, out);
  return error == 0 ? 0 : posix_fail(error);
}

int posix_clock_getres(int32_t clock_id, guest_timespec *out) {
  clockid_t host;
  // A null out is allowed here, unlike in clock_read, but the id is still checked.
  if (!host_clock(clock_id, &host)) return posix_fail(GUEST_EINVAL);
  timespec ts;
  if (clock_getres(host, &ts) != 0) return posix_fail(runtime_guest_errno(errno));
  if (out != nullptr && !guest_write(out, guest_timespec{ts.tv_sec, ts.tv_nsec}))
    return posix_fail(GUEST_EFAULT);
  return 0;
}

// Whole microseconds, rounded down: 1234567 ns gives 1234.
uint64_t process_time(void) { return process_time_counter() / 1000u; }
uint64_t process_time_counter(void) { return monotonic_ns() - process_start_ns; }
uint64_t process_time_frequency(void) { return NS_PER_SECOND; }

uint64_t read_tsc(void) {
  tsc_init();
  // The source must match the rate tsc_frequency reports, otherwise the guest would turn ticks
  // into wrong times.
  return tsc_host ? __rdtsc() : process_time_counter();
}

uint64_t tsc_frequency(void) {
  tsc_init();
  return tsc_rate;
}

int32_t kernel_usleep(uint32_t microseconds) {
  sleep_us(microseconds);
  return 0;
}

int posix_usleep(uint32_t microseconds) {
  sleep_us(microseconds);
  return 0;
}

unsigned posix_sleep(uint32_t seconds) {
  sleep_for(timespec{static_cast<time_t>(seconds), 0});
  // The result is the number of seconds left unslept, which is 0 because sleep_for continues after
  // a signal.
  return 0;
}

int32_t kernel_nanosleep(const guest_timespec *request, guest_timespec *remaining) {
  guest_timespec copy{};
  int error = read_request(request, &copy);
  if (error == 0) error = sleep_request(copy, remaining);
  // A failure is reported twice, as the guest errno and as the returned kernel code.
  if (error != 0) {
    *runtime_errno() = error;
    return KERNEL_ERROR_BASE + error;
  }
  return 0;
}

int posix_nanosleep(const guest_timespec *request, guest_timespec *remaining) {
  guest_timespec copy{};
  int error = read_request(request, &copy);
  if (error == 0) error = sleep_request(copy, remaining);
  return error == 0 ? 0 : posix_fail(error);
}

int32_t kernel_gettimezone(guest_timezone *out) {
  if (out == nullptr) return KERNEL_EINVAL;
  return guest_write(out, guest_timezone{local_minutes_west(), 0}) ? 0 : KERNEL_EFAULT;
}

// 0, or the guest errno when an out record cannot be written.
static int time_of_day(guest_timeval *time, guest_timezone *zone) {
  // Both pointers are optional, and with both null the call succeeds without doing anything.
  if (time != nullptr) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    if (!guest_write(time, guest_timeval{tv.tv_sec, tv.tv_usec})) return GUEST_EFAULT;
  }
  if (zone != nullptr && !guest_write(zone, guest_timezone{local_minutes_west(), 0}))
    return GUEST_EFAULT;
  return 0;
}

int posix_gettimeofday(guest_timeval *time, guest_timezone *zone) {
  const int error = time_of_day(time, zone);
  return error == 0 ? 0 : posix_fail(error);
}

int32_t kernel_gettimeofday(guest_timeval *out) {
  if (out == nullptr) return KERNEL_EINVAL;
  const int error = time_of_day(out, nullptr);
  return error == 0 ? 0 : KERNEL_ERROR_BASE + error;
}

int64_t posix_time(int64_t *out) {
  const int64_t now = ::time(nullptr);
  if (out != nullptr && !guest_write(out, now)) return posix_fail(GUEST_EFAULT);
  return now;
}

extern "C" {

uint64_t runtime_read_tsc(void) { return read_tsc(); }
uint64_t runtime_tsc_frequency(void) { return tsc_frequency(); }
uint64_t runtime_process_time_us(void) { return process_time(); }
uint64_t runtime_process_time_counter(void) { return process_time_counter(); }

void *runtime_time_resolve(const char *name) {
  // Only this exact name is served here; null tells the caller that the name is not in this table.
  if (strcmp(name, "n88vx3C5nW8#libkernel") == 0)
    return reinterpret_cast<void *>(&guest_gettimeofday);
  return nullptr;
}

// The time family keeps no counters of its own.
void runtime_time_report(void) {}

}  // extern "C"
