// Process clock shared with the graphics library.
#include <ctime>

#include "runner/runtime_api.h"

namespace {

uint64_t monotonic_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

const uint64_t process_start_us = monotonic_us();

}  // namespace

extern "C" uint64_t runtime_process_time_us(void) { return monotonic_us() - process_start_us; }
