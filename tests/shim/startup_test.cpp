// What start-up keeps for the rest of the library: screenshot requests and
// the terminate handler's description of the exception in flight.
#include <gtest/gtest.h>

#include <stdexcept>

#include "shim/startup.h"

namespace shim_startup_test {
namespace {

// Consuming returns the counts and clears them, so the order of the calls matters: each
// expectation depends on what the earlier ones took.
TEST(Startup, ScreenshotRequestsAreCountedAndTakenOnce) {
  using VideoCore::ScreenshotRequest;
  VideoCore::RequestScreenshot(ScreenshotRequest::GameOnly);
  VideoCore::RequestScreenshot(ScreenshotRequest::GameOnly);
  VideoCore::RequestScreenshot(ScreenshotRequest::WithOverlays);
  VideoCore::RequestScreenshot(static_cast<ScreenshotRequest>(3));  // nothing
  // Game-only requests are counted in the low 32 bits and those with overlays in the high 32: two
  // and one give 0x100000002. The value 3 adds to neither.
  EXPECT_EQ(VideoCore::ConsumeScreenshotRequests(), (uint64_t{1} << 32) | 2);
  EXPECT_EQ(VideoCore::ConsumeScreenshotRequests(), 0u);
  VideoCore::RequestScreenshot(ScreenshotRequest::WithOverlays);
  // Taking one kind must leave the other pending, so the overlay request is still there for the
  // next call.
  EXPECT_EQ(VideoCore::ConsumeGameOnlyScreenshotRequests(), 0u);
  EXPECT_EQ(VideoCore::ConsumeWithOverlaysScreenshotRequests(), 1u);
  EXPECT_EQ(VideoCore::ConsumeWithOverlaysScreenshotRequests(), 0u);
  EXPECT_FALSE(VideoCore::IsRenderDocLoaded());
}

TEST(Startup, TerminateDescribesTheExceptionInFlight) {
  EXPECT_EQ(ToviStartup::DescribeCurrentException(), "no exception in flight");
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    EXPECT_EQ(ToviStartup::DescribeCurrentException(), "exception: boom");
  }
  try {
    // An int has no what(), so only the fixed text can be given.
    throw 7;
  } catch (...) {
    EXPECT_EQ(ToviStartup::DescribeCurrentException(), "exception of unknown type");
  }
}

// The statement runs in a child process, so the replaced terminate handler does not reach the
// other tests. The pattern is matched against the child's standard error.
TEST(StartupDeathTest, TerminateStopsWithItsLine) {
  EXPECT_EXIT(
      {
        std::set_terminate(&ToviStartup::OnTerminate);
        try {
          throw std::logic_error("bad state");
        } catch (...) {
          // Called inside the handler, where the exception is still current and can be described.
          std::terminate();
        }
      },
      testing::KilledBySignal(SIGABRT), "STOP: std::terminate \\(exception: bad state\\)");
}

}  // namespace
}  // namespace shim_startup_test
