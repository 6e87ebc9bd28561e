// The Rtc family through the game's imports: record and tick conversions
// with their validation table, POSIX seconds, and the local-time forms under
// fixed time zones, compared with the host's `date` for the same instants.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "family_call.h"
#include "runner/rtc.h"

namespace rtc_test {
namespace {

using tick_t = uint64_t;

// Runs the time zone for the scope of one test.
class Zone {
 public:
  // The old TZ value is copied into old_ before setenv runs, because the pointer from getenv may
  // go stale once the variable is replaced. tzset makes the C library take up the new zone at
  // once.
  explicit Zone(const char *zone) {
    const char *old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // A variable that was unset is removed again and not set to an empty text. Zones in one scope
  // are destroyed in reverse order, so an inner or later one puts back the zone of the one before
  // it.
  ~Zone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_;
  std::string old_;
};

// The host's `date -R` of a POSIX second in a time zone.
std::string DateR(const char *zone, int64_t seconds) {
  // Standard error joins the pipe, so a complaint from the shell or from `date` lands in the
  // returned text and shows up in the failed comparison.
  const std::string command =
      std::string("TZ=") + zone + " date -R -d @" + std::to_string(seconds) + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char line[128] = {};
  // With no output the text is empty, which matches no formatted date. Only the first line is
  // read.
  if (fgets(line, sizeof line, pipe) == nullptr) line[0] = '\0';
  pclose(pipe);
  std::string text = line;
  // The final newline is dropped because the formatted text under test has none.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The tick of a POSIX second; ticks are microseconds since 0001-01-01. A negative second wraps in
// the cast, and the unsigned sum wraps back: TickOf(-1) is RTC_EPOCH_TICK - 1000000. This holds
// for instants from year 1 on.
tick_t TickOf(int64_t seconds) {
  return RTC_EPOCH_TICK + static_cast<uint64_t>(seconds) * RTC_TICKS_PER_SECOND;
}

// Formats a tick in the zone now in force, or the current time for a null tick. A failing call is
// recorded as a test failure and the text is still returned.
std::string Format(const tick_t *tick) {
  char text[64];
  // The filling makes a lost terminator visible: strnlen would then run on into the x characters
  // and the comparison would fail.
  memset(text, 'x', sizeof text);
  EXPECT_EQ(bound<int32_t(char *, const tick_t *)>("sceRtcFormatRFC2822LocalTime")(text, tick), 0);
  return std::string(text, strnlen(text, sizeof text));
}

TEST(Rtc, EveryRowIsReachedByItsImport) { ExpectEveryRowReached(rtc_table(), rtc_table_size()); }

// Each row is converted both ways, so a record and its tick must name each other exactly. The rows
// cover tick 0, the POSIX epoch, the leap day of 2000, the last microsecond of year 9999 and an
// instant before 1970.
TEST(Rtc, RecordsAndTicks) {
  auto get_tick = bound<int32_t(const rtc_date_time *, tick_t *)>("sceRtcGetTick");
  auto set_tick = bound<int32_t(rtc_date_time *, const tick_t *)>("sceRtcSetTick");
  const struct {
    rtc_date_time record;
    tick_t tick;
  } cases[] = {
      {{1, 1, 1, 0, 0, 0, 0}, 0},
      {{1970, 1, 1, 0, 0, 0, 0}, RTC_EPOCH_TICK},
      {{2000, 2, 29, 23, 59, 59, 999999}, TickOf(951868799) + 999999},
      {{2024, 3, 1, 12, 0, 0, 0}, TickOf(1709294400)},
      {{9999, 12, 31, 23, 59, 59, 999999}, TickOf(253402300799) + 999999},
      {{1600, 3, 1, 0, 0, 0, 1}, TickOf(-11670912000) + 1},
  };
  for (const auto &c : cases) {
    // The starting value differs from each expected tick, so a call that reports success without
    // writing fails, also in the row that expects 0.
    tick_t tick = 7;
    EXPECT_EQ(get_tick(&c.record, &tick), 0) << c.record.year;
    EXPECT_EQ(tick, c.tick) << c.record.year;
    rtc_date_time back = {};
    EXPECT_EQ(set_tick(&back, &c.tick), 0);
    EXPECT_EQ(memcmp(&back, &c.record, sizeof back), 0) << c.record.year;
  }
  tick_t tick;
  EXPECT_EQ(get_tick(nullptr, &tick), RTC_NULL_POINTER);
  EXPECT_EQ(get_tick(&cases[0].record, nullptr), RTC_NULL_POINTER);
  EXPECT_EQ(set_tick(nullptr, &tick), RTC_NULL_POINTER);
  // Address 16 is not null but lies in the unmapped lowest page, so comparing with null alone
  // would not catch it.
  EXPECT_EQ(set_tick(reinterpret_cast<rtc_date_time *>(16), &tick), RTC_NULL_POINTER);
  EXPECT_EQ(bound<uint32_t()>("sceRtcGetTickResolution")(), 1000000u);
}

// Fields are checked from year down to microsecond and the first bad one decides the code. Rows
// with several bad fields pin that order: year 10000 with month 0 and hour 99 is a bad year, and
// month 13 with day 0 is a bad month.
TEST(Rtc, ValidationInOrder) {
  auto get_tick = bound<int32_t(const rtc_date_time *, tick_t *)>("sceRtcGetTick");
  const struct {
    rtc_date_time record;
    int32_t result;
  } cases[] = {
      {{0, 1, 1, 0, 0, 0, 0}, RTC_BAD_YEAR},
      {{10000, 0, 0, 99, 99, 99, 9999999}, RTC_BAD_YEAR},
      {{2024, 0, 1, 0, 0, 0, 0}, RTC_BAD_MONTH},
      {{2024, 13, 0, 99, 0, 0, 0}, RTC_BAD_MONTH},
      {{1900, 2, 29, 0, 0, 0, 0}, RTC_BAD_DAY},
      {{2023, 4, 31, 0, 0, 0, 0}, RTC_BAD_DAY},
      {{2023, 4, 0, 0, 0, 0, 0}, RTC_BAD_DAY},
      {{2000, 2, 29, 24, 0, 0, 0}, RTC_BAD_HOUR},
      {{2000, 2, 29, 23, 60, 60, 0}, RTC_BAD_MINUTE},
      {{2000, 2, 29, 23, 59, 60, 0}, RTC_BAD_SECOND},
      {{2000, 2, 29, 23, 59, 59, 1000000}, RTC_BAD_MICROSECOND},
      {{2000, 2, 29, 23, 59, 59, 999999}, 0},
  };
  // The day limit depends on month and year: 29 February is refused in 1900, a century year not
  // divisible by 400, and accepted in 2000. Second 60 is refused, so leap seconds have no record.
  for (const auto &c : cases) {
    tick_t tick;
    EXPECT_EQ(get_tick(&c.record, &tick), c.result)
        << c.record.year << "-" << c.record.month << "-" << c.record.day;
  }
}

// Days count from Sunday as 0: 1970-01-01 was a Thursday and gives 4. The date is validated as in
// a record, with the same error codes.
TEST(Rtc, DayOfWeek) {
  auto day_of_week = bound<int32_t(int32_t, int32_t, int32_t)>("sceRtcGetDayOfWeek");
  const struct {
    int32_t year, month, day, result;
  } cases[] = {
      {1, 1, 1, 1},
      {1970, 1, 1, 4},
      {2000, 2, 29, 2},
      {2024, 3, 1, 5},
      {9999, 12, 31, 5},
      {0, 1, 1, RTC_BAD_YEAR},
      {10000, 1, 1, RTC_BAD_YEAR},
      {2024, 13, 1, RTC_BAD_MONTH},
      {1900, 2, 29, RTC_BAD_DAY},
      {2024, 2, 30, RTC_BAD_DAY},
      {2024, 1, 0, RTC_BAD_DAY},
  };
  for (const auto &c : cases)
    EXPECT_EQ(day_of_week(c.year, c.month, c.day), c.result)
        << c.year << "-" << c.month << "-" << c.day;
}

TEST(Rtc, PosixSeconds) {
  auto set_time = bound<int32_t(rtc_date_time *, int64_t)>("sceRtcSetTime_t");
  auto get_time = bound<int32_t(const rtc_date_time *, int64_t *)>("sceRtcGetTime_t");
  rtc_date_time record;
  EXPECT_EQ(set_time(&record, 1709294400), 0);
  const rtc_date_time expected = {2024, 3, 1, 12, 0, 0, 0};
  EXPECT_EQ(memcmp(&record, &expected, sizeof record), 0);
  int64_t seconds = 0;
  EXPECT_EQ(get_time(&record, &seconds), 0);
  EXPECT_EQ(seconds, 1709294400);
  // A negative second has its own code and is not turned into a date before 1970.
  EXPECT_EQ(set_time(&record, -1), RTC_NEGATIVE_TIME);
  EXPECT_EQ(set_time(nullptr, 5), RTC_NULL_POINTER);
  const rtc_date_time before = {1969, 12, 31, 23, 59, 59, 0};
  // The starting 9 shows that the call writes its result. A valid record before 1970 succeeds and
  // gives 0, where plain arithmetic would give -1.
  seconds = 9;
  EXPECT_EQ(get_time(&before, &seconds), 0);
  EXPECT_EQ(seconds, 0);
  // 1969 is no leap year, so this record is both invalid and before the epoch. Validation comes
  // first: the answer is the day error and not a successful 0.
  const rtc_date_time bad = {1969, 2, 29, 0, 0, 0, 0};
  EXPECT_EQ(get_time(&bad, &seconds), RTC_BAD_DAY);
  EXPECT_EQ(get_time(&before, nullptr), RTC_NULL_POINTER);
}

TEST(Rtc, CurrentClock) {
  // A zone far from UTC tells the two kinds of clock apart: a UTC result that wrongly took local
  // time would be 19800 seconds off, well outside the 60-second windows below.
  Zone zone("Asia/Kolkata");
  tick_t a = 0, b = 0;
  // The host's second is read before the calls and is rounded down, so it is a lower bound for
  // each later reading. The 60 seconds above it leave room for a slow machine.
  const int64_t host = time(nullptr);
  EXPECT_EQ(bound<int32_t(tick_t *)>("sceRtcGetCurrentTick")(&a), 0);
  EXPECT_EQ(bound<int32_t(tick_t *)>("sceRtcGetCurrentNetworkTick")(&b), 0);
  EXPECT_GE(b, a);
  EXPECT_GE(a, TickOf(host));
  EXPECT_LT(a, TickOf(host + 60));
  EXPECT_EQ(bound<int32_t(tick_t *)>("sceRtcGetCurrentTick")(nullptr), RTC_NULL_POINTER);

  auto get_tick = bound<int32_t(const rtc_date_time *, tick_t *)>("sceRtcGetTick");
  rtc_date_time clock;
  tick_t tick;
  // The second argument is an offset from UTC in minutes, independent of TZ: -90 gives a clock
  // 5400 seconds behind the host's UTC time.
  EXPECT_EQ(bound<int32_t(rtc_date_time *, int32_t)>("sceRtcGetCurrentClock")(&clock, -90), 0);
  EXPECT_EQ(get_tick(&clock, &tick), 0);
  EXPECT_GE(tick, TickOf(host - 90 * 60));
  EXPECT_LT(tick, TickOf(host - 90 * 60 + 60));
  EXPECT_EQ(bound<int32_t(rtc_date_time *)>("sceRtcGetCurrentClockLocalTime")(&clock), 0);
  EXPECT_EQ(get_tick(&clock, &tick), 0);
  // Asia/Kolkata is 5 h 30 min ahead of UTC: 5 * 3600 + 30 * 60 = 19800 seconds.
  EXPECT_GE(tick, TickOf(host + 19800));
  EXPECT_LT(tick, TickOf(host + 19800 + 60));
}

// The RFC 2822 text of each instant is what `date -R` prints for it.
TEST(Rtc, Rfc2822MatchesDate) {
  // The zones include offsets that are not whole hours, such as +0530 in Kolkata and +1245 in
  // Chatham, and negative ones, where sign and minutes are easily got wrong.
  const char *zones[] = {"Asia/Kolkata",    "UTC",
                         "Europe/Berlin",   "America/St_Johns",
                         "Pacific/Chatham", "America/Los_Angeles"};
  // Several instants sit at or next to the summer-time changes of Berlin. 2147483648 is the first
  // second past a signed 32-bit time, and the last one is a year before 1970.
  const int64_t instants[] = {0,          1709294400, 951868799,   1000000000,
                              1711846799, 1711846800, 1729990800,  1730000000,
                              4102444800, 2147483648, -86400 * 365};
  for (const char *name : zones) {
    Zone zone(name);
    for (int64_t seconds : instants) {
      // The microseconds must be dropped and not rounded: one more would be the next second, while
      // `date` is asked for this one.
      const tick_t tick = TickOf(seconds) + 999999;
      EXPECT_EQ(Format(&tick), DateR(name, seconds)) << name << " " << seconds;
    }
  }
  Zone zone("Asia/Kolkata");
  const tick_t march = TickOf(1709294400);
  // A fixed text beside the comparison with `date`: 12:00 UTC plus 5 h 30 min is 17:30.
  EXPECT_EQ(Format(&march), "Fri, 01 Mar 2024 17:30:00 +0530");
  // Without a tick: now, which `date` saw a moment earlier or in the same second.
  const int64_t before = time(nullptr);
  const std::string now = Format(nullptr);
  // The second may change between reading the host time and formatting, so the next second is
  // accepted as well.
  EXPECT_TRUE(now == DateR("Asia/Kolkata", before) || now == DateR("Asia/Kolkata", before + 1))
      << now;
  EXPECT_EQ(bound<int32_t(char *, const tick_t *)>("sceRtcFormatRFC2822LocalTime")(nullptr, &march),
            RTC_NULL_POINTER);
}

// Europe/Berlin changes to summer time at 2024-03-31 01:00 UTC and back at
// 2024-10-27 01:00 UTC.
TEST(Rtc, UtcAndLocalAcrossDaylightSaving) {
  Zone zone("Europe/Berlin");
  auto to_local = bound<int32_t(const tick_t *, tick_t *)>("sceRtcConvertUtcToLocalTime");
  auto to_utc = bound<int32_t(const tick_t *, tick_t *)>("sceRtcConvertLocalTimeToUtc");
  const int64_t spring = 1711846800, autumn = 1729990800;
  const struct {
    int64_t utc;
    int64_t local;
  } cases[] = {
      {spring - 1, spring - 1 + 3600}, {spring, spring + 7200},
      {autumn - 1, autumn - 1 + 7200}, {autumn, autumn + 3600},
      {1709294400, 1709294400 + 3600}, {1719835200, 1719835200 + 7200},
  };
  // The first four rows stand one second before and exactly at each change, so the offset must
  // switch on the very second: one hour before spring, two hours from it on.
  for (const auto &c : cases) {
    tick_t local = 0;
    // The 250 microseconds must come through unchanged, as an offset is made of whole seconds.
    const tick_t utc = TickOf(c.utc) + 250;
    EXPECT_EQ(to_local(&utc, &local), 0);
    EXPECT_EQ(local, TickOf(c.local) + 250) << c.utc;
  }
  // Local to UTC takes the offset in force at the instant the local tick
  // names when read as UTC.
  const struct {
    int64_t local;
    int64_t utc;
  } back[] = {
      {spring - 3 * 3600, spring - 4 * 3600},  // 2024-03-30 23:00 local
      {spring + 3 * 3600, spring + 3600},      // 2024-03-31 05:00 local
      {autumn - 3 * 3600, autumn - 5 * 3600},  // 2024-10-26 23:00 local
      {autumn + 3 * 3600, autumn + 2 * 3600},  // 2024-10-27 04:00 local
  };
  // In the second row, spring + 3 h read as UTC is after the change, so 7200 seconds come off and
  // spring + 1 h is left. In the third, autumn - 3 h is still in summer time, which gives autumn -
  // 5 h.
  for (const auto &c : back) {
    tick_t utc = 0;
    const tick_t local = TickOf(c.local);
    EXPECT_EQ(to_utc(&local, &utc), 0);
    EXPECT_EQ(utc, TickOf(c.utc)) << c.local;
  }
  tick_t out;
  EXPECT_EQ(to_local(nullptr, &out), RTC_NULL_POINTER);
  EXPECT_EQ(to_utc(&out, nullptr), RTC_NULL_POINTER);
  // A tick so early that the zone's offset would take it before year 1.
  Zone west("America/Los_Angeles");
  const tick_t first = 5;
  EXPECT_EQ(to_local(&first, &out), 0);
  EXPECT_EQ(out, 0u);
}

// Guest values at the ends of each range. A moment after year 9999 has no
// record: the record calls refuse it as a bad year instead of wrapping the
// year, and the conversions stop at the counter's ends instead of wrapping.
TEST(Rtc, ValuesAtTheEnds) {
  Zone zone("UTC");
  auto set_tick = bound<int32_t(rtc_date_time *, const tick_t *)>("sceRtcSetTick");
  auto set_time = bound<int32_t(rtc_date_time *, int64_t)>("sceRtcSetTime_t");
  const int64_t last_second = 253402300799;  // 9999-12-31 23:59:59
  // The last microsecond that a record can hold; one tick more is already in year 10000.
  const tick_t last = TickOf(last_second) + 999999;
  const struct {
    tick_t tick;
    int32_t result;
  } ticks[] = {
      {0, 0},
      {last, 0},
      {last + 1, RTC_BAD_YEAR},
      {UINT64_MAX, RTC_BAD_YEAR},
      {TickOf(INT64_C(3000000000000)), RTC_BAD_YEAR},  // about year 97000: past a u16 year
  };
  for (const auto &c : ticks) {
    // The sevens are a marker: after a refused call the year must still be 7, so an error does not
    // write a broken year to the caller.
    rtc_date_time record = {7, 7, 7, 7, 7, 7, 7};
    EXPECT_EQ(set_tick(&record, &c.tick), c.result) << c.tick;
    if (c.result != 0) {
      EXPECT_EQ(record.year, 7) << c.tick;
    }
  }
  const struct {
    int64_t seconds;
    int32_t result;
  } seconds[] = {
      {0, 0},
      {last_second, 0},
      {last_second + 1, RTC_BAD_YEAR},
      {INT64_MAX, RTC_BAD_YEAR},
      {INT64_C(18446744073709), RTC_BAD_YEAR},  // seconds x 1,000,000 would wrap the tick
      {-1, RTC_NEGATIVE_TIME},
      {INT64_MIN, RTC_NEGATIVE_TIME},
  };
  // The range has to be checked before the multiplication. 18446744073709 seconds times 1,000,000
  // is just 551,615 below the largest 64-bit value, so adding the epoch's tick would wrap round to
  // an early, valid-looking date.
  for (const auto &c : seconds) {
    rtc_date_time record = {7, 7, 7, 7, 7, 7, 7};
    EXPECT_EQ(set_time(&record, c.seconds), c.result) << c.seconds;
    if (c.result != 0) {
      EXPECT_EQ(record.year, 7) << c.seconds;
    }
  }
  rtc_date_time record;
  ASSERT_EQ(set_time(&record, last_second), 0);
  // POSIX seconds carry no fraction, so the microsecond field is 0 here, unlike in the tick
  // `last`.
  const rtc_date_time end = {9999, 12, 31, 23, 59, 59, 0};
  EXPECT_EQ(memcmp(&record, &end, sizeof record), 0);

  // The text of the first and last moments; past the last, a bad year.
  const tick_t first = 0;
  // The year is padded to four digits.
  EXPECT_EQ(Format(&first), "Mon, 01 Jan 0001 00:00:00 +0000");
  EXPECT_EQ(Format(&last), "Fri, 31 Dec 9999 23:59:59 +0000");
  auto format = bound<int32_t(char *, const tick_t *)>("sceRtcFormatRFC2822LocalTime");
  char text[64];
  const tick_t beyond = UINT64_MAX;
  EXPECT_EQ(format(text, &beyond), RTC_BAD_YEAR);
  {
    // The range check has to follow the zone offset: 23:59:59 on the last day plus 5 h 30 min is
    // 05:29:59 on 1 January 10000.
    Zone east("Asia/Kolkata");  // local time of the last UTC moment is in year 10000
    EXPECT_EQ(format(text, &last), RTC_BAD_YEAR);
  }

  // Conversions saturate at both ends of the counter.
  auto to_local = bound<int32_t(const tick_t *, tick_t *)>("sceRtcConvertUtcToLocalTime");
  auto to_utc = bound<int32_t(const tick_t *, tick_t *)>("sceRtcConvertLocalTimeToUtc");
  {
    Zone east("Asia/Kolkata");
    tick_t out = 1;
    // Adding the eastern offset to the highest tick would wrap to a small one.
    EXPECT_EQ(to_local(&beyond, &out), 0);
    EXPECT_EQ(out, UINT64_MAX);
    // Here the offset is subtracted, so tick 0 would go below zero. The earlier result in `out`
    // was the maximum, so 0 proves a fresh write.
    EXPECT_EQ(to_utc(&first, &out), 0);
    EXPECT_EQ(out, 0u);
  }

  // Zone minutes at the ends of i32 still give a valid record.
  auto clock = bound<int32_t(rtc_date_time *, int32_t)>("sceRtcGetCurrentClock");
  auto get_tick = bound<int32_t(const rtc_date_time *, tick_t *)>("sceRtcGetTick");
  tick_t tick;
  // 2^31 minutes are about 4083 years. Counted back from now that is before year 1, so the clock
  // stops at tick 0.
  EXPECT_EQ(clock(&record, INT32_MIN), 0);
  EXPECT_EQ(get_tick(&record, &tick), 0);
  EXPECT_EQ(tick, 0u);
  // Counted forward, the same span stays below year 10000. The tick depends on the present time,
  // so only the record's validity is checked.
  EXPECT_EQ(clock(&record, INT32_MAX), 0);
  EXPECT_EQ(get_tick(&record, &tick), 0);

  // Day of week: every field at the ends of i32.
  auto day_of_week = bound<int32_t(int32_t, int32_t, int32_t)>("sceRtcGetDayOfWeek");
  EXPECT_EQ(day_of_week(INT32_MIN, 1, 1), RTC_BAD_YEAR);
  EXPECT_EQ(day_of_week(INT32_MAX, 1, 1), RTC_BAD_YEAR);
  EXPECT_EQ(day_of_week(2024, INT32_MIN, 1), RTC_BAD_MONTH);
  EXPECT_EQ(day_of_week(2024, INT32_MAX, 1), RTC_BAD_MONTH);
  EXPECT_EQ(day_of_week(2024, 2, INT32_MIN), RTC_BAD_DAY);
  EXPECT_EQ(day_of_week(2024, 2, INT32_MAX), RTC_BAD_DAY);
}

// Pointers the guest does not own give the null-pointer code; unaligned
// ones work.
TEST(Rtc, PointersTheGuestDoesNotOwn) {
  // Two kinds of bad page are needed: one that can be neither read nor written, for inputs and
  // outputs, and one that can be read but not written, which a check for mere readability would
  // let through as an output.
  void *none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  void *ro = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(none, MAP_FAILED);
  ASSERT_NE(ro, MAP_FAILED);
  auto *none_tick = static_cast<tick_t *>(none);
  auto *ro_tick = static_cast<tick_t *>(ro);
  auto *none_record = static_cast<rtc_date_time *>(none);
  auto *ro_record = static_cast<rtc_date_time *>(ro);
  const tick_t tick = RTC_EPOCH_TICK;
  const rtc_date_time record = {2024, 3, 1, 12, 0, 0, 0};
  tick_t out;
  rtc_date_time record_out;
  EXPECT_EQ(bound<int32_t(tick_t *)>("sceRtcGetCurrentTick")(ro_tick), RTC_NULL_POINTER);
  EXPECT_EQ(bound<int32_t(tick_t *)>("sceRtcGetCurrentNetworkTick")(none_tick), RTC_NULL_POINTER);
  EXPECT_EQ(bound<int32_t(rtc_date_time *, int32_t)>("sceRtcGetCurrentClock")(ro_record, 0),
            RTC_NULL_POINTER);
  EXPECT_EQ(bound<int32_t(rtc_date_time *)>("sceRtcGetCurrentClockLocalTime")(none_record),
            RTC_NULL_POINTER);
  for (const char *name : {"sceRtcConvertUtcToLocalTime", "sceRtcConvertLocalTimeToUtc"}) {
    auto convert = bound<int32_t(const tick_t *, tick_t *)>(name);
    EXPECT_EQ(convert(none_tick, &out), RTC_NULL_POINTER) << name;
    // The input is good here, so the code can only come from the output pointer. The calls below
    // likewise pair one bad pointer with a good one.
    EXPECT_EQ(convert(&tick, ro_tick), RTC_NULL_POINTER) << name;
  }
  auto get_tick = bound<int32_t(const rtc_date_time *, tick_t *)>("sceRtcGetTick");
  EXPECT_EQ(get_tick(none_record, &out), RTC_NULL_POINTER);
  EXPECT_EQ(get_tick(&record, ro_tick), RTC_NULL_POINTER);
  auto set_tick = bound<int32_t(rtc_date_time *, const tick_t *)>("sceRtcSetTick");
  EXPECT_EQ(set_tick(&record_out, none_tick), RTC_NULL_POINTER);
  EXPECT_EQ(set_tick(ro_record, &tick), RTC_NULL_POINTER);
  EXPECT_EQ(bound<int32_t(rtc_date_time *, int64_t)>("sceRtcSetTime_t")(ro_record, 5),
            RTC_NULL_POINTER);
  auto get_time = bound<int32_t(const rtc_date_time *, int64_t *)>("sceRtcGetTime_t");
  int64_t seconds;
  EXPECT_EQ(get_time(none_record, &seconds), RTC_NULL_POINTER);
  EXPECT_EQ(get_time(&record, static_cast<int64_t *>(ro)), RTC_NULL_POINTER);
  auto format = bound<int32_t(char *, const tick_t *)>("sceRtcFormatRFC2822LocalTime");
  char text[64];
  EXPECT_EQ(format(static_cast<char *>(ro), &tick), RTC_NULL_POINTER);
  EXPECT_EQ(format(text, none_tick), RTC_NULL_POINTER);
  // A text whose buffer ends just where the text does, before an unmapped page.
  char *page = static_cast<char *>(
      mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(page, MAP_FAILED);
  // Only the second page loses its access, so a write past the first page's end would fault.
  mprotect(page + 4096, 4096, PROT_NONE);
  {
    Zone utc("UTC");
    // The text has 31 characters and its NUL, so it fills the last 32 bytes of the page. The call
    // must not ask for more room than this, or it would refuse a buffer that fits.
    char *end = page + 4096 - 32;  // "Thu, 01 Jan 1970 00:00:00 +0000" and its NUL
    EXPECT_EQ(format(end, &tick), 0);
    EXPECT_STREQ(end, "Thu, 01 Jan 1970 00:00:00 +0000");
    // One byte further on, the NUL would fall on the closed page, so the whole call is refused.
    EXPECT_EQ(format(end + 1, &tick), RTC_NULL_POINTER);
  }

  // Unaligned records and ticks.
  alignas(8) uint8_t bytes[64] = {};
  // Offsets 1 and 33 in an array aligned to 8 are both odd, so neither the record nor the tick has
  // its natural alignment.
  auto *odd_record = reinterpret_cast<rtc_date_time *>(bytes + 1);
  auto *odd_tick = reinterpret_cast<tick_t *>(bytes + 33);
  memcpy(odd_record, &record, sizeof record);
  EXPECT_EQ(get_tick(odd_record, odd_tick), 0);
  // Results are taken out with memcpy, as reading them directly through a misaligned pointer is
  // undefined in C++.
  memcpy(&out, odd_tick, sizeof out);
  EXPECT_EQ(out, TickOf(1709294400));
  EXPECT_EQ(set_tick(odd_record, odd_tick), 0);
  memcpy(&record_out, odd_record, sizeof record_out);
  EXPECT_EQ(memcmp(&record_out, &record, sizeof record), 0);
  munmap(none, 4096);
  munmap(ro, 4096);
  munmap(page, 8192);
}

}  // namespace
}  // namespace rtc_test
