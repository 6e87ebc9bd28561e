// The import set of the 1.07 update through the game's imports: kernel
// queries, the time-zone conversions across daylight-saving changes, the
// error dialog and the network-service variants.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "family_call.h"
#include "runner/tovi107.h"

namespace tovi107_test {
namespace {

// Calls functions by their import names through `bound` and checks return codes, values written to
// out parameters and printed lines. `Code` turns an error written as unsigned hex into the signed
// result the calls return, so 0x80020016 becomes -2147352554. The dialog test depends on call
// order, since its status changes with open and terminate. The conversion test sets the process's
// TZ and calls tzset before it converts, and reads results through the two record types.
constexpr int32_t Code(uint32_t code) { return static_cast<int32_t>(code); }

struct local_record {
  int64_t seconds;
  int32_t zone_seconds;
  int32_t daylight_seconds;
};

// `minutes_west` counts west of UTC as positive, so a zone two hours east is -120. `daylight` is a
// 0 or 1 flag here, not a number of seconds.
struct zone_record {
  int32_t minutes_west;
  int32_t daylight;
};

TEST(Update107, EveryRowIsReachedByItsImport) {
  ExpectEveryRowReached(tovi107_table(), tovi107_table_size());
}

TEST(Update107, FixedAnswers) {
  EXPECT_EQ(bound<int32_t()>("sceKernelIsNeoMode")(), 0);
  auto aperture = bound<int32_t(int32_t, uint64_t *, uint64_t *)>("sceKernelGetPrtAperture");
  // Both outs start at 9 so that the zeros expected below must have been written by the call. The
  // same start value shows further down that a refused index leaves them alone.
  uint64_t address = 9, size = 9;
  EXPECT_EQ(aperture(2, &address, &size), 0);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(aperture(3, &address, &size), Code(0x80020016));
  for (int32_t index : {-1, INT32_MIN, INT32_MAX}) {
    address = size = 9;
    EXPECT_EQ(aperture(index, &address, &size), Code(0x80020016)) << index;
    EXPECT_EQ(address, 9u) << index;
  }
  EXPECT_EQ(aperture(0, nullptr, &size), Code(0x80020016));
  testing::internal::CaptureStderr();
  EXPECT_EQ(bound<int32_t(uint64_t)>("sceKernelGetModuleInfoForUnwind")(0x1234), Code(0x80020003));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Runtime: sceKernelGetModuleInfoForUnwind(0x1234) not implemented (C++ exception?)\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(bound<int32_t()>("sceKernelInternalMemoryGetModuleSegmentInfo")(), Code(0x80020003));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Runtime: sceKernelInternalMemoryGetModuleSegmentInfo (01.07)\n");

  uint8_t trace[32];
  // The 0xAA fill makes the zero expected at offset 12 a value the call stored, not leftover stack
  // contents.
  memset(trace, 0xAA, sizeof trace);
  EXPECT_EQ(bound<int32_t(void *)>("sceLibcHeapGetTraceInfo")(trace), 0);
  int32_t field12;
  const uint64_t *mask;
  const uint8_t *table;
  memcpy(&field12, trace + 12, 4);
  memcpy(&mask, trace + 16, 8);
  memcpy(&table, trace + 24, 8);
  EXPECT_EQ(field12, 0);
  EXPECT_EQ(*mask, 0u);
  // The OR is zero only if both bytes are, and it reads the first and last of 512, so the table
  // behind the pointer must be at least that long.
  EXPECT_EQ(table[0] | table[511], 0);
  EXPECT_EQ(bound<int32_t(void *)>("sceLibcHeapGetTraceInfo")(nullptr), -1);

  EXPECT_EQ(bound<int32_t()>("sceHttpSetChunkedTransferEnabled")(), 0);
  for (const char *name : {"sceNpCheckNpAvailabilityA", "sceNpGetAccountCountryA",
                           "sceNpGetAccountIdA", "sceNpGetGamePresenceStatusA"})
    EXPECT_EQ(bound<int32_t()>(name)(), Code(0x80550006)) << name;
  EXPECT_EQ(bound<int32_t()>("sceNpRegisterGamePresenceCallbackA")(), 257);
  EXPECT_EQ(bound<int32_t()>("sceNpRegisterStateCallbackA")(), 258);
  EXPECT_EQ(bound<int32_t()>("sceDiscMap_7C980FFB0AA27E7A")(), Code(0x81100004));
}

TEST(Update107, ErrorDialog) {
  auto status = bound<int32_t()>("sceErrorDialogGetStatus");
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(bound<int32_t()>("sceErrorDialogInitialize")(), 0);
  EXPECT_EQ(bound<int32_t()>("sceErrorDialogUpdateStatus")(), 1);
  uint8_t parameter[16] = {};
  const uint32_t code = 0x80551604;
  // The error code sits at byte 8 of the parameter block, where the dialog reads it for its
  // printed line.
  memcpy(parameter + 8, &code, 4);
  testing::internal::CaptureStdout();
  EXPECT_EQ(bound<int32_t(const void *)>("sceErrorDialogOpen")(parameter), 0);
  EXPECT_EQ(bound<int32_t(const void *)>("sceErrorDialogOpen")(nullptr), 0);
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      "Runtime: sceErrorDialogOpen(error 0x80551604)\nRuntime: sceErrorDialogOpen(error 0)\n");
  EXPECT_EQ(status(), 3);
  EXPECT_EQ(bound<int32_t()>("sceErrorDialogTerminate")(), 0);
  EXPECT_EQ(status(), 0);
}

// Europe/Berlin: CET (UTC+1), summer time (UTC+2) from 2024-03-31 01:00 UTC
// to 2024-10-27 01:00 UTC.
TEST(Update107, ConversionsAcrossDaylightSaving) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  auto to_local = bound<int32_t(int64_t, int64_t *, local_record *, int64_t *)>(
      "sceKernelConvertUtcToLocaltime");
  auto to_utc = bound<int32_t(int64_t, int64_t, int64_t *, zone_record *, int32_t *)>(
      "sceKernelConvertLocaltimeToUtc");
  const int64_t spring = 1711846800, autumn = 1729990800;
  const struct {
    int64_t t;
    int64_t offset, daylight;
  } cases[] = {
      {spring - 1, 3600, 0}, {spring, 7200, 3600},     {autumn - 1, 7200, 3600},
      {autumn, 3600, 0},     {1719835200, 7200, 3600},
  };
  for (const auto &c : cases) {
    // -1 is neither of the expected daylight values, 0 and 3600, so an out left unwritten fails.
    int64_t local = 0, daylight = -1;
    local_record record = {};
    EXPECT_EQ(to_local(c.t, &local, &record, &daylight), 0) << c.t;
    EXPECT_EQ(local, c.t + c.offset) << c.t;
    EXPECT_EQ(record.seconds, c.t);
    // The zone field stays at the standard offset in summer and the daylight field carries the
    // rest: 3600 + 3600 gives the 7200 of the summer rows.
    EXPECT_EQ(record.zone_seconds, 3600) << c.t;
    EXPECT_EQ(record.daylight_seconds, c.daylight) << c.t;
    EXPECT_EQ(daylight, c.daylight) << c.t;
    int64_t utc = 0;
    zone_record zone = {};
    int32_t daylight32 = -1;
    EXPECT_EQ(to_utc(c.t, 0, &utc, &zone, &daylight32), 0);
    // The offset is the one in force when `c.t` itself is read as a UTC moment. For `spring` that
    // is 7200, so the result is 1711846800 - 7200 = 1711839600.
    EXPECT_EQ(utc, c.t - c.offset) << c.t;
    EXPECT_EQ(zone.minutes_west, -c.offset / 60) << c.t;
    EXPECT_EQ(zone.daylight, c.daylight ? 1 : 0) << c.t;
    EXPECT_EQ(daylight32, c.daylight) << c.t;
  }
  // Outs are optional.
  EXPECT_EQ(to_local(spring, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(to_utc(spring, 0, nullptr, nullptr, nullptr), 0);
  // A moment the host cannot convert.
  EXPECT_EQ(to_local(INT64_MAX, nullptr, nullptr, nullptr), Code(0x80020016));
  for (int64_t t : {INT64_MIN, INT64_MAX}) {
    int64_t utc = 5;
    EXPECT_EQ(to_local(t, &utc, nullptr, nullptr), Code(0x80020016)) << t;
    EXPECT_EQ(to_utc(t, 0, &utc, nullptr, nullptr), Code(0x80020016)) << t;
    EXPECT_EQ(utc, 5) << t;
  }
  // tzset makes the C library read the new TZ, so the same function must now give 5 h 30 min,
  // 19800 seconds.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  int64_t local = 0;
  EXPECT_EQ(to_local(1709294400, &local, nullptr, nullptr), 0);
  EXPECT_EQ(local, 1709294400 + 19800);
}

}  // namespace
}  // namespace tovi107_test
