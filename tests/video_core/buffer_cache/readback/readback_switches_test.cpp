// The readback path's switches, each in a fresh process (they are read once
// per process): the probe prints what the readers return.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/subprocess.h"

namespace readback_switches_test {
namespace {

// Runs the probe program once for each row of a table, with that row's environment, and searches
// what it printed. A row names one line expected on standard output and, where a message matters,
// a piece of text expected on standard error. Since each row gets its own process, rows can give
// the same variable different values and do not affect one another. A new switch needs a print in
// the probe and rows here, at least one for its default and one for a changed value.
struct Case {
    // Entries have the form NAME=value; with an empty list the row checks the default.
    std::vector<std::string> env;
    // Written without the line end, which the test adds before searching.
    const char* line;              // expected on standard output
    // Null leaves standard error unchecked. Otherwise any part of the message will do, as in the
    // row that gives only the first digits of its number.
    const char* message = nullptr; // expected on standard error
};

// Several numbers are picked so that a careless conversion would give an accepted value.
// 4294967298 is 2^32 + 2 and would become 2 if cut to 32 bits, but the row expects the default 1.
// 18446744073709813760 is 2^64 + 262144, and -18446744073709289472 is 262144 - 2^64, so both would
// wrap to the valid window 262144. Other rows check units and limits: 64 MB is 64 * 1048576 =
// 67108864 bytes, and a spin of 250000 us is held to 100000 us, printed as 100000000 ns. The
// untrack fence reads 1 only in the row that also turns on deferred read protection.
const Case kCases[] = {
    {{}, "readbacks=1"},
    {{"TOVI_READBACKS=2"}, "readbacks=2"},
    {{"TOVI_READBACKS=two"}, "readbacks=0"},
    {{"TOVI_READBACKS=2", "ORVANE_CACHE_READBACKS_MODE=1"}, "readbacks=2"},
    // A number cut from int's range or followed by text keeps the default.
    {{"TOVI_READBACKS=4294967298"},
     "readbacks=1",
     "TOVI_READBACKS=4294967298 ignored (a whole number from -2147483648 to 2147483647); "
     "using 1"},
    {{"TOVI_READBACKS=99999999999999999999"}, "readbacks=1", "TOVI_READBACKS=9999"},
    {{"TOVI_READBACKS=2x"}, "readbacks=1", "TOVI_READBACKS=2x ignored"},
    {{}, "read_fault_window=65536"},
    {{"ORVANE_READ_FAULT_WIDEN_SIZE=0x40000"},
     "read_fault_window=262144",
     "BufferCache: read-fault window overridden to 262144 bytes"},
    {{"ORVANE_READ_FAULT_WIDEN_SIZE=1048576"}, "read_fault_window=1048576"},
    {{"ORVANE_READ_FAULT_WIDEN_SIZE=131072"},
     "read_fault_window=65536",
     "Invalid read-fault window override; retaining 64 KiB"},
    {{"ORVANE_READ_FAULT_WIDEN_SIZE=262144k"},
     "read_fault_window=65536",
     "Invalid read-fault window override; retaining 64 KiB"},
    {{"ORVANE_READ_FAULT_WIDEN_SIZE="},
     "read_fault_window=65536",
     "Invalid read-fault window override; retaining 64 KiB"},
    // Out of range, garbage, or not only a number: the warning and 64 KiB.
    {{"ORVANE_READ_FAULT_WIDEN_SIZE=0"},
     "read_fault_window=65536",
     "Invalid read-fault window override; retaining 64 KiB"},
    {{"ORVANE_READ_FAULT_WIDEN_SIZE=1"},
     "read_fault_window=65536",
     "Invalid read-fault window override; retaining 64 KiB"},
    {{"ORVANE_READ_FAULT_WIDEN_SIZE=99999999999999999999999"},
     "read_fault_window=65536",
     "Invalid read-fault window override; retaining 64 KiB"},
    {{"ORVANE_READ_FAULT_WIDEN_SIZE=18446744073709813760"},
     "read_fault_window=65536",
     "Invalid read-fault window override; retaining 64 KiB"},
    {{"ORVANE_READ_FAULT_WIDEN_SIZE=-18446744073709289472"},
     "read_fault_window=65536",
     "Invalid read-fault window override; retaining 64 KiB"},
    {{"ORVANE_READ_FAULT_WIDEN_SIZE= 262144"},
     "read_fault_window=65536",
     "Invalid read-fault window override; retaining 64 KiB"},
    {{"ORVANE_READ_FAULT_WIDEN_SIZE=wide"},
     "read_fault_window=65536",
     "Invalid read-fault window override; retaining 64 KiB"},
    {{"ORVANE_READ_FAULT_WIDEN_SIZE=0x10000"},
     "read_fault_window=65536",
     "BufferCache: read-fault window overridden to 65536 bytes"},
    {{}, "fault_staging=2097152"},
    {{"ORVANE_FAULT_STAGING_MB=1"}, "fault_staging=2097152"},
    {{"ORVANE_FAULT_STAGING_MB=65"}, "fault_staging=2097152"},
    {{"ORVANE_FAULT_STAGING_MB=64"}, "fault_staging=67108864"},
    {{"ORVANE_FAULT_STAGING_MB=8"}, "fault_staging=8388608"},
    {{"ORVANE_FAULT_STAGING_MB=8M"}, "fault_staging=2097152", "ORVANE_FAULT_STAGING_MB=8M ignored"},
    {{"ORVANE_FAULT_STAGING_MB=-8"}, "fault_staging=2097152", "ORVANE_FAULT_STAGING_MB=-8 ignored"},
    {{}, "spin_wait_ns=0"},
    {{"ORVANE_READBACK_SPIN_WAIT=25"}, "spin_wait_ns=25000"},
    {{"ORVANE_READBACK_SPIN_WAIT=x"}, "spin_wait_ns=0"},
    {{"ORVANE_READBACK_SPIN_WAIT=-1"}, "spin_wait_ns=0", "ORVANE_READBACK_SPIN_WAIT=-1 ignored"},
    {{"ORVANE_READBACK_SPIN_WAIT=25us"},
     "spin_wait_ns=0",
     "ORVANE_READBACK_SPIN_WAIT=25us ignored"},
    {{}, "lane_defer_upload=0"},
    {{"ORVANE_LANE_DEFER_UPLOAD=2"}, "lane_defer_upload=2"},
    {{"ORVANE_LANE_DEFER_UPLOAD=1"}, "lane_defer_upload=0"},
    {{"ORVANE_LANE_DEFER_UPLOAD=2"}, "backing_write_hook=0"},
    {{"ORVANE_LANE_DEFER_UPLOAD=3"}, "backing_write_hook=1"},
    {{"ORVANE_READ_PRODUCER_STATS=1"}, "read_producer_stats=1"},
    {{"ORVANE_READ_FAULT_RIP=10"}, "read_fault_rip=1"},
    {{"ORVANE_READ_FAULT_RIP=0"}, "read_fault_rip=0"},
    {{"ORVANE_DEFER_READ_PROTECT=1"}, "defer_read_protect=1"},
    {{"ORVANE_READ_UNTRACK_FENCE=1"}, "read_untrack_fence=0"},
    {{"ORVANE_READ_UNTRACK_FENCE=1", "ORVANE_DEFER_READ_PROTECT=1"}, "read_untrack_fence=1"},
    {{"ORVANE_EXPOSURE_STALE_READ=1"},
     "exposure_stale_read=1",
     "ORVANE_EXPOSURE_STALE_READ=1: exposure metering reads do not wait for the GPU (r20)"},
    {{}, "protect_steal=0"},
    {{"ORVANE_PROTECT_STEAL=2"},
     "protect_steal=2",
     "ProtectQueue: ORVANE_PROTECT_STEAL=2 (notify only when idle, fence applies unclaimed "
     "batches)"},
    {{"ORVANE_PROTECT_STEAL=1"},
     "protect_steal=1",
     "ProtectQueue: ORVANE_PROTECT_STEAL=1 (notify only when idle)"},
    {{"ORVANE_PROTECT_STEAL=3"}, "protect_steal=0"},
    {{"ORVANE_PROTECT_SPIN_US=250000"},
     "protect_spin_ns=100000000",
     "ProtectQueue: ORVANE_PROTECT_SPIN_US=100000 (Protector polls before blocking)"},
    {{"ORVANE_PROTECT_SPIN_US=20"}, "protect_spin_ns=20000"},
    // A negative spin is not the maximum: it warns and leaves the spin off.
    {{"ORVANE_PROTECT_SPIN_US=-5"},
     "protect_spin_ns=0",
     "ORVANE_PROTECT_SPIN_US=-5 ignored (a whole number from 0 to 9223372036854775807); "
     "using 0"},
    {{"ORVANE_PROTECT_SPIN_US=20ms"}, "protect_spin_ns=0", "ORVANE_PROTECT_SPIN_US=20ms ignored"},
    {{"ORVANE_PROTECT_WAKE_STATS=1"}, "protect_wake_stats=1"},
};

TEST(ReadbackSwitches, ReadOncePerProcess) {
    const std::string probe = TOVI_READBACK_SWITCH_PROBE;
    for (const Case& c : kCases) {
        // A copy, because the table is const and the log level still has to be added.
        std::vector<std::string> env = c.env;
        // Set for every row, so the messages searched for below are all produced under the same
        // log level.
        env.emplace_back("TOVI_GPU_LOG=info");
        const auto result = testing_support::RunProgram({probe}, env);
        // A probe that failed has no output worth comparing, so this ends the whole test; the
        // checks below only record a failure and let the remaining rows run.
        ASSERT_EQ(result.status, 0) << result.err;
        // Names the row by its environment in a failure, as the loop gives no other hint of which
        // one it was.
        const std::string where = ::testing::PrintToString(c.env);
        // The added line end stops a value from matching the start of a longer one:
        // "fault_staging=2097152" must not be found in a line that goes on with more digits.
        EXPECT_NE(result.out.find(std::string{c.line} + "\n"), std::string::npos) << where << "\n"
                                                                                  << result.out;
        if (c.message != nullptr) {
            EXPECT_NE(result.err.find(c.message), std::string::npos) << where << "\n" << result.err;
        }
    }
}

} // namespace
} // namespace readback_switches_test
