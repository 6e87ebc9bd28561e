// The Rtc library on the host's wall clock. Ticks are UTC microseconds since
// 0001-01-01 in the proleptic Gregorian calendar; local time is the host's
// time zone rules (TZ) at the instant in question. No state, no lock.
#include "runner/rtc.h"

#include <ctime>
#include <cstdio>
#include <cstring>

#include "runner/guest_copy.h"

namespace {

// There are 62135596800 seconds between tick 0 and 1970. The type is signed so that subtracting it
// can give negative POSIX seconds for earlier moments.
constexpr int64_t EPOCH_SECONDS = static_cast<int64_t>(RTC_EPOCH_TICK / RTC_TICKS_PER_SECOND);
constexpr uint64_t TICKS_PER_DAY = 86400ull * RTC_TICKS_PER_SECOND;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t EPOCH_DAYS = EPOCH_SECONDS / 86400;

// Indexed by weekday(), so Sunday must stay first. Fixed English names keep the RFC 2822 text
// independent of the host's locale.
const char *const day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be 1 to 12, since it indexes the table; callers check it before the day
// for that reason.
unsigned days_in_month(int64_t year, unsigned month) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a civil date (years begin in March).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  // January and February count as the last months of the previous year, which puts the leap day at
  // the year's end, where it shifts no later month.
  year -= month <= 2;
  // Division truncates toward zero, so the 399 makes negative years round down: year -1 lands in
  // era -1, not 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  // The 153/5 expression gives the days before a month counted from March: April (1) gives 155 / 5
  // = 31, May (2) gives 308 / 5 = 61.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 400 years hold 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01.
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

void civil_from_days(int64_t days, int64_t *year, unsigned *month, unsigned *day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned day_of_era = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out before dividing by 365. For the era's last day, 146096 - 100 + 4 - 1 =
  // 145999, which gives year 399 rather than 400.
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Inverts the month formula of days_from_civil: day 31 gives 157 / 153 = 1, April, and the day
  // becomes 31 - 31 + 1 = 1.
  const unsigned mp = (5 * day_of_year + 2) / 153;
  *day = day_of_year - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int64_t>(year_of_era) + era * 400 + (*month <= 2);
}

// 0 (Sunday) .. 6 of a day counted from 0001-01-01, a Monday.
unsigned weekday(uint64_t days) { return static_cast<unsigned>((days + 1) % 7); }

uint64_t now_tick() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return RTC_EPOCH_TICK + static_cast<uint64_t>(now.tv_sec) * RTC_TICKS_PER_SECOND +
         static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// Dividing before subtracting rounds down on both sides of 1970: one microsecond before the epoch
// gives -1, not 0.
int64_t tick_seconds(uint64_t tick) {
  return static_cast<int64_t>(tick / RTC_TICKS_PER_SECOND) - EPOCH_SECONDS;
}

// The last tick a record can hold: 9999-12-31 23:59:59.999999.
constexpr uint64_t LAST_TICK = RTC_EPOCH_TICK + 253402300800ull * RTC_TICKS_PER_SECOND - 1;

// A tick moved by a number of seconds; a moment before year 1 stays at 0 and
// one past the counter's end stays at its end.
uint64_t shift(uint64_t tick, int64_t seconds) {
  // The product fits for the offsets passed here: even a 32-bit count of minutes comes to about
  // 1.3e17 ticks.
  const int64_t delta = seconds * static_cast<int64_t>(RTC_TICKS_PER_SECOND);
  if (delta < 0 && static_cast<uint64_t>(-delta) > tick) return 0;
  if (delta > 0 && static_cast<uint64_t>(delta) > UINT64_MAX - tick) return UINT64_MAX;
  // A negative delta wraps as unsigned, and the modular sum subtracts it: 5000000 moved by -3
  // seconds gives 2000000. The checks above exclude a wrapped result.
  return tick + static_cast<uint64_t>(delta);
}

bool read_tick(const uint64_t *guest, uint64_t *tick) {
  return guest != nullptr && guest_copy_in(tick, guest, sizeof *tick);
}

// A null pointer and a failed copy give the same code.
int32_t put_tick(uint64_t *guest, uint64_t tick) {
  if (guest == nullptr || !guest_copy_out(guest, &tick, sizeof tick)) return RTC_NULL_POINTER;
  return 0;
}

// A moment after year 9999 has no record (its year would not fit); a
// record the guest does not own is still reported first.
int32_t put_record(rtc_date_time *guest, uint64_t tick) {
  if (guest == nullptr) return RTC_NULL_POINTER;
  if (tick > LAST_TICK) {
    // The probe only tests whether the record can be read; its contents are dropped and the
    // guest's record stays unchanged.
    rtc_date_time probe;
    return guest_copy_in(&probe, guest, sizeof probe) ? RTC_BAD_YEAR : RTC_NULL_POINTER;
  }
  const rtc_date_time record = rtc_tick_to_record(tick);
  if (!guest_copy_out(guest, &record, sizeof record)) return RTC_NULL_POINTER;
  return 0;
}

// A validated guest record as a tick; 0 or the error code.
int32_t read_record(const rtc_date_time *guest, uint64_t *tick) {
  // Checking and converting work on one private copy, so a guest thread changing its record
  // meanwhile cannot slip in unchecked fields.
  rtc_date_time record;
  if (guest == nullptr || !guest_copy_in(&record, guest, sizeof record)) return RTC_NULL_POINTER;
  // The conversion relies on this check: a month of 0 would otherwise count as December of the
  // year before.
  if (const int32_t error = rtc_check(record)) return error;
  *tick = rtc_record_to_tick(record);
  return 0;
}

int32_t get_current_tick(uint64_t *out) { return put_tick(out, now_tick()); }

int32_t get_current_clock(rtc_date_time *out, int32_t zone_minutes) {
  // Widening before the multiplication matters, as the guest's minutes are not range-checked and
  // times 60 could overflow 32 bits.
  return put_record(out, shift(now_tick(), static_cast<int64_t>(zone_minutes) * 60));
}

int32_t get_current_clock_local(rtc_date_time *out) {
  // One clock reading serves both the offset and the time, so they belong to the same instant.
  const uint64_t tick = now_tick();
  return put_record(out, shift(tick, rtc_local_offset(tick_seconds(tick))));
}

// The input is copied before the output is written, so both pointers may name the same tick.
int32_t utc_to_local(const uint64_t *utc, uint64_t *out) {
  uint64_t tick;
  if (!read_tick(utc, &tick)) return RTC_NULL_POINTER;
  return put_tick(out, shift(tick, rtc_local_offset(tick_seconds(tick))));
}

int32_t local_to_utc(const uint64_t *local, uint64_t *out) {
  uint64_t tick;
  if (!read_tick(local, &tick)) return RTC_NULL_POINTER;
  return put_tick(out, shift(tick, -rtc_local_offset(tick_seconds(tick))));
}

int32_t day_of_week(int32_t year, int32_t month, int32_t day) {
  if (year < 1 || year > 9999) return RTC_BAD_YEAR;
  if (month < 1 || month > 12) return RTC_BAD_MONTH;
  // The sign is tested before the cast, which would turn a negative day into a large unsigned one.
  if (day < 1 || static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)))
    return RTC_BAD_DAY;
  // Adding EPOCH_DAYS makes the count start at year 1 and never negative. For 1970-01-01, (719162
  // + 1) % 7 = 4, a Thursday.
  return static_cast<int32_t>(weekday(static_cast<uint64_t>(
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
      EPOCH_DAYS)));
}

int32_t get_tick(const rtc_date_time *record, uint64_t *out) {
  uint64_t tick;
  if (const int32_t error = read_record(record, &tick)) return error;
  return put_tick(out, tick);
}

int32_t set_tick(rtc_date_time *out, const uint64_t *tick) {
  uint64_t value;
  if (!read_tick(tick, &value)) return RTC_NULL_POINTER;
  return put_record(out, value);
}

uint32_t tick_resolution() { return RTC_TICKS_PER_SECOND; }

int32_t set_time_t(rtc_date_time *out, int64_t seconds) {
  if (out == nullptr) return RTC_NULL_POINTER;
  if (seconds < 0) return RTC_NEGATIVE_TIME;
  // Compared in seconds, before multiplying, so a huge input cannot overflow. The largest accepted
  // value is 253402300799.
  if (static_cast<uint64_t>(seconds) > (LAST_TICK - RTC_EPOCH_TICK) / RTC_TICKS_PER_SECOND)
    return RTC_BAD_YEAR;
  return put_record(out, RTC_EPOCH_TICK + static_cast<uint64_t>(seconds) * RTC_TICKS_PER_SECOND);
}

int32_t get_time_t(const rtc_date_time *record, int64_t *out) {
  uint64_t tick;
  if (out == nullptr) return RTC_NULL_POINTER;
  if (const int32_t error = read_record(record, &tick)) return error;
  // Moments before 1970 are reported as 0 with success, not as an error; fractions of a second are
  // dropped.
  const int64_t seconds = tick < RTC_EPOCH_TICK ? 0 : tick_seconds(tick);
  if (!guest_copy_out(out, &seconds, sizeof seconds)) return RTC_NULL_POINTER;
  return 0;
}

int32_t format_rfc2822_local(char *out, const uint64_t *utc) {
  if (out == nullptr) return RTC_NULL_POINTER;
  // A null `utc` means the current time; otherwise the read replaces this value.
  uint64_t tick = now_tick();
  if (utc != nullptr && !read_tick(utc, &tick)) return RTC_NULL_POINTER;
  const int64_t offset = rtc_local_offset(tick_seconds(tick));
  const uint64_t local = shift(tick, offset);
  // Keeps the year within four digits and within what the record can hold.
  if (local > LAST_TICK) return RTC_BAD_YEAR;
  const rtc_date_time r = rtc_tick_to_record(local);
  const int64_t magnitude = offset < 0 ? -offset : offset;
  char text[64];
  // An offset of -16200 prints as -0430. Offsets of -1 to -59 seconds have no whole minute and
  // take a plus sign, because RFC 2822 gives -0000 a meaning of its own.
  snprintf(text, sizeof text, "%s, %02u %s %04u %02u:%02u:%02u %c%02d%02d",
           day_names[weekday(local / TICKS_PER_DAY)], r.day, month_names[r.month - 1], r.year,
           r.hour, r.minute, r.second, offset <= -60 ? '-' : '+',
           static_cast<int>(magnitude / 3600), static_cast<int>(magnitude % 3600 / 60));
  // Copies the text and its terminator only, so the guest's buffer needs 32 bytes for the usual
  // form and not the 64 of the local one.
  if (!guest_copy_out(out, text, strlen(text) + 1)) return RTC_NULL_POINTER;
  return 0;
}

// Both the current and the network tick are served by the host's clock.
const runtime_function rtc_functions[] = {
    {"sceRtcGetCurrentTick", runtime_host(get_current_tick)},
    {"sceRtcGetCurrentNetworkTick", runtime_host(get_current_tick)},
    {"sceRtcGetCurrentClock", runtime_host(get_current_clock)},
    {"sceRtcGetCurrentClockLocalTime", runtime_host(get_current_clock_local)},
    {"sceRtcConvertUtcToLocalTime", runtime_host(utc_to_local)},
    {"sceRtcConvertLocalTimeToUtc", runtime_host(local_to_utc)},
    {"sceRtcGetDayOfWeek", runtime_host(day_of_week)},
    {"sceRtcGetTick", runtime_host(get_tick)},
    {"sceRtcSetTick", runtime_host(set_tick)},
    {"sceRtcGetTickResolution", runtime_host(tick_resolution)},
    {"sceRtcSetTime_t", runtime_host(set_time_t)},
    {"sceRtcGetTime_t", runtime_host(get_time_t)},
    {"sceRtcFormatRFC2822LocalTime", runtime_host(format_rfc2822_local)},
};
// Adding or removing a row stops the build until this count is changed too.
static_assert(sizeof rtc_functions / sizeof rtc_functions[0] == 13);

}  // namespace

int32_t rtc_check(const rtc_date_time &r) {
  if (r.year < 1 || r.year > 9999) return RTC_BAD_YEAR;
  if (r.month < 1 || r.month > 12) return RTC_BAD_MONTH;
  // Relies on the month check above, since days_in_month indexes by month.
  if (r.day < 1 || r.day > days_in_month(r.year, r.month)) return RTC_BAD_DAY;
  if (r.hour > 23) return RTC_BAD_HOUR;
  if (r.minute >= 60) return RTC_BAD_MINUTE;
  // A second of 60 is refused, so leap seconds cannot be expressed.
  if (r.second >= 60) return RTC_BAD_SECOND;
  if (r.microsecond >= RTC_TICKS_PER_SECOND) return RTC_BAD_MICROSECOND;
  return 0;
}

// Needs a record that passed rtc_check; 0001-01-01 00:00:00 gives 0.
uint64_t rtc_record_to_tick(const rtc_date_time &r) {
  const uint64_t days = static_cast<uint64_t>(days_from_civil(r.year, r.month, r.day) + EPOCH_DAYS);
  return days * TICKS_PER_DAY +
         (static_cast<uint64_t>(r.hour) * 3600 + r.minute * 60u + r.second) * RTC_TICKS_PER_SECOND +
         r.microsecond;
}

// The year is narrowed to 16 bits, so callers in this file first refuse ticks past LAST_TICK.
// RTC_EPOCH_TICK + 3661000005 gives 1970-01-01 01:01:01 and 5 microseconds.
rtc_date_time rtc_tick_to_record(uint64_t tick) {
  const uint64_t days = tick / TICKS_PER_DAY;
  const uint64_t of_day = tick % TICKS_PER_DAY;
  int64_t year;
  unsigned month, day;
  civil_from_days(static_cast<int64_t>(days) - EPOCH_DAYS, &year, &month, &day);
  const uint64_t seconds = of_day / RTC_TICKS_PER_SECOND;
  return rtc_date_time{static_cast<uint16_t>(year),
                       static_cast<uint16_t>(month),
                       static_cast<uint16_t>(day),
                       static_cast<uint16_t>(seconds / 3600),
                       static_cast<uint16_t>(seconds % 3600 / 60),
                       static_cast<uint16_t>(seconds % 60),
                       static_cast<uint32_t>(of_day % RTC_TICKS_PER_SECOND)};
}

int64_t rtc_local_offset(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm local;
  // When the host cannot express the moment, local time falls back to UTC.
  if (localtime_r(&t, &local) == nullptr) return 0;
  // Positive east of UTC, with daylight saving included when it applies at that moment.
  return local.tm_gmtoff;
}

// Counts rows, not bytes, and bounds the indexes into what rtc_table returns.
size_t rtc_table_size(void) { return sizeof rtc_functions / sizeof rtc_functions[0]; }
const runtime_function *rtc_table(void) { return rtc_functions; }

extern "C" void *runtime_rtc_resolve(const char *name) {
  return runtime_lookup(rtc_functions, rtc_table_size(), name);
}
