// The Rtc family through the game's imports: record and tick conversions
// with their validation table, POSIX seconds, and the local-time forms under
// fixed time zones, compared with the host's `date` for the same instants.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "family_call.h"
#include "runner/rtc.h"

namespace {

using tick_t = uint64_t;

// Runs the time zone for the scope of one test.
class Zone {
 public:
  explicit Zone(const char *zone) {
    const char *old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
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
  const std::string command =
      std::string("TZ=") + zone + " date -R -d @" + std::to_string(seconds) + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char line[128] = {};
  if (fgets(line, sizeof line, pipe) == nullptr) line[0] = '\0';
  pclose(pipe);
  std::string text = line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

tick_t TickOf(int64_t seconds) {
  return RTC_EPOCH_TICK + static_cast<uint64_t>(seconds) * RTC_TICKS_PER_SECOND;
}

std::string Format(const tick_t *tick) {
  char text[64];
  memset(text, 'x', sizeof text);
  EXPECT_EQ(bound<int32_t(char *, const tick_t *)>("sceRtcFormatRFC2822LocalTime")(text, tick), 0);
  return std::string(text, strnlen(text, sizeof text));
}

TEST(Rtc, EveryRowIsReachedByItsImport) { ExpectEveryRowReached(rtc_table(), rtc_table_size()); }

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
  EXPECT_EQ(set_tick(reinterpret_cast<rtc_date_time *>(16), &tick), RTC_NULL_POINTER);
  EXPECT_EQ(bound<uint32_t()>("sceRtcGetTickResolution")(), 1000000u);
}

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
  for (const auto &c : cases) {
    tick_t tick;
    EXPECT_EQ(get_tick(&c.record, &tick), c.result)
        << c.record.year << "-" << c.record.month << "-" << c.record.day;
  }
}

TEST(Rtc, DayOfWeek) {
  auto day_of_week = bound<int32_t(int32_t, int32_t, int32_t)>("sceRtcGetDayOfWeek");
  const struct {
    int32_t year, month, day, result;
  } cases[] = {
      {1, 1, 1, 1},        {1970, 1, 1, 4},          {2000, 2, 29, 2},
      {2024, 3, 1, 5},     {9999, 12, 31, 5},        {0, 1, 1, RTC_BAD_YEAR},
      {10000, 1, 1, RTC_BAD_YEAR}, {2024, 13, 1, RTC_BAD_MONTH}, {1900, 2, 29, RTC_BAD_DAY},
      {2024, 2, 30, RTC_BAD_DAY},  {2024, 1, 0, RTC_BAD_DAY},
  };
  for (const auto &c : cases)
    EXPECT_EQ(day_of_week(c.year, c.month, c.day), c.result) << c.year << "-" << c.month << "-" << c.day;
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
  EXPECT_EQ(set_time(&record, -1), RTC_NEGATIVE_TIME);
  EXPECT_EQ(set_time(nullptr, 5), RTC_NULL_POINTER);
  const rtc_date_time before = {1969, 12, 31, 23, 59, 59, 0};
  seconds = 9;
  EXPECT_EQ(get_time(&before, &seconds), 0);
  EXPECT_EQ(seconds, 0);
  const rtc_date_time bad = {1969, 2, 29, 0, 0, 0, 0};
  EXPECT_EQ(get_time(&bad, &seconds), RTC_BAD_DAY);
  EXPECT_EQ(get_time(&before, nullptr), RTC_NULL_POINTER);
}

TEST(Rtc, CurrentClock) {
  Zone zone("Asia/Kolkata");
  tick_t a = 0, b = 0;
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
  EXPECT_EQ(bound<int32_t(rtc_date_time *, int32_t)>("sceRtcGetCurrentClock")(&clock, -90), 0);
  EXPECT_EQ(get_tick(&clock, &tick), 0);
  EXPECT_GE(tick, TickOf(host - 90 * 60));
  EXPECT_LT(tick, TickOf(host - 90 * 60 + 60));
  EXPECT_EQ(bound<int32_t(rtc_date_time *)>("sceRtcGetCurrentClockLocalTime")(&clock), 0);
  EXPECT_EQ(get_tick(&clock, &tick), 0);
  EXPECT_GE(tick, TickOf(host + 19800));
  EXPECT_LT(tick, TickOf(host + 19800 + 60));
}

// The RFC 2822 text of each instant is what `date -R` prints for it.
TEST(Rtc, Rfc2822MatchesDate) {
  const char *zones[] = {"Asia/Kolkata", "UTC", "Europe/Berlin", "America/St_Johns",
                         "Pacific/Chatham", "America/Los_Angeles"};
  const int64_t instants[] = {0,          1709294400, 951868799,  1000000000, 1711846799,
                              1711846800, 1729990800, 1730000000, 4102444800, 2147483648,
                              -86400 * 365};
  for (const char *name : zones) {
    Zone zone(name);
    for (int64_t seconds : instants) {
      const tick_t tick = TickOf(seconds) + 999999;
      EXPECT_EQ(Format(&tick), DateR(name, seconds)) << name << " " << seconds;
    }
  }
  Zone zone("Asia/Kolkata");
  const tick_t march = TickOf(1709294400);
  EXPECT_EQ(Format(&march), "Fri, 01 Mar 2024 17:30:00 +0530");
  // Without a tick: now, which `date` saw a moment earlier or in the same second.
  const int64_t before = time(nullptr);
  const std::string now = Format(nullptr);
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
      {spring - 1, spring - 1 + 3600},  {spring, spring + 7200},
      {autumn - 1, autumn - 1 + 7200},  {autumn, autumn + 3600},
      {1709294400, 1709294400 + 3600},  {1719835200, 1719835200 + 7200},
  };
  for (const auto &c : cases) {
    tick_t local = 0;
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
      {spring - 3 * 3600, spring - 4 * 3600},      // 2024-03-30 23:00 local
      {spring + 3 * 3600, spring + 3600},          // 2024-03-31 05:00 local
      {autumn - 3 * 3600, autumn - 5 * 3600},      // 2024-10-26 23:00 local
      {autumn + 3 * 3600, autumn + 2 * 3600},      // 2024-10-27 04:00 local
  };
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

}  // namespace
