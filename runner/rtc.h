// The Rtc library: the host's wall clock as the console's tick count (UTC
// microseconds since 0001-01-01), its date-time record, POSIX seconds and
// RFC 2822 text. The console functions are reached through
// `runtime_rtc_resolve` (families.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runner/families.h"

enum : int32_t {
  RTC_NULL_POINTER = static_cast<int32_t>(0x80B50002),
  RTC_NEGATIVE_TIME = static_cast<int32_t>(0x80B50003),
  RTC_BAD_YEAR = static_cast<int32_t>(0x80B50008),
  RTC_BAD_MONTH = static_cast<int32_t>(0x80B50009),
  RTC_BAD_DAY = static_cast<int32_t>(0x80B5000A),
  RTC_BAD_HOUR = static_cast<int32_t>(0x80B5000B),
  RTC_BAD_MINUTE = static_cast<int32_t>(0x80B5000C),
  RTC_BAD_SECOND = static_cast<int32_t>(0x80B5000D),
  RTC_BAD_MICROSECOND = static_cast<int32_t>(0x80B5000E),
};

// Ticks a second, and the tick of 1970-01-01 00:00:00.
constexpr uint64_t RTC_TICKS_PER_SECOND = 1000000;
constexpr uint64_t RTC_EPOCH_TICK = 62135596800000000ull;

// The console's date-time record.
struct rtc_date_time {
  uint16_t year;
  uint16_t month;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint32_t microsecond;
};
static_assert(sizeof(rtc_date_time) == 16);

// 0, or the error code of the first field out of range.
int32_t rtc_check(const rtc_date_time &record);
uint64_t rtc_record_to_tick(const rtc_date_time &record);
rtc_date_time rtc_tick_to_record(uint64_t tick);
// The host's offset from UTC, in seconds, at a POSIX second.
int64_t rtc_local_offset(int64_t seconds);

// The family's name table, for tests.
size_t rtc_table_size(void);
const runtime_function *rtc_table(void);
