// Submission through the command processor: validation codes, the
// start-of-frame state, the submission lock, submit-and-flip's rewrite of
// the prepare-flip area, compute-queue mapping and the doorbell with ring
// wrap, and end-of-pipe events reaching kernel event queues.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/refusal.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/submission.h"
#include "core/libraries/videoout/video_out.h"
#include "core/libraries/kernel/event_queues.h"
#include "core/libraries/kernel/service.h"
#include "core/platform.h"
#include "liverpool_fixture.h"
#include "video_out_driver.h"

namespace gnm_submission_test {
namespace {

using namespace Libraries::GnmDriver;
using namespace std::chrono_literals;
namespace Kernel = Libraries::Kernel;
constexpr s32 kSubmitError = static_cast<s32>(0x80D11000);

class GnmSubmit : public testing::Test {
 protected:
  void SetUp() override {
    test::SetGuestWindow(0, 0);
    AmdGpu::liverpool = std::make_unique<AmdGpu::Liverpool>();
    raster = std::make_unique<test::RecordingRasterizer>(AmdGpu::liverpool.get());
    AmdGpu::liverpool->SetRasterizer(raster.get());
    RegisterSubmissionLock();
    Kernel::StartKernelService();
  }
  void TearDown() override {
    // The idle interrupt the command processor's thread raises reads the
    // global: the thread ends, and its handler goes until the next test's
    // processor is installed, before the global changes.
    Cp().Stop();
    Platform::IrqC::Instance()->Unregister(Platform::InterruptId::GpuIdle, nullptr);
    AmdGpu::liverpool.reset();
    raster.reset();
    SetSdkVersion(0);
  }
  AmdGpu::Liverpool &Cp() { return *AmdGpu::liverpool; }
  bool WaitIdle() {
    const auto deadline = std::chrono::steady_clock::now() + test::kTestTimeout;
    while (!Cp().Idle()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(200us);
    }
    Cp().SendCommand<true>([] {});
    return true;
  }
  template <typename F>
  static bool WaitUntil(F &&done, std::chrono::nanoseconds bound = test::kTestTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(200us);
    }
    return true;
  }
  s32 Submit(std::vector<u32> &dcb) {
    const u32 *addrs[] = {dcb.data()};
    u32 sizes[] = {static_cast<u32>(dcb.size() * 4)};
    return sceGnmSubmitCommandBuffers(1, addrs, sizes, nullptr, nullptr);
  }
  u32 Context(u32 reg) { return Cp().regs[0xa000 + reg]; }
  // A draw command buffer that waits until the arena's first word is `value`.
  std::vector<u32> WaitForWord0(u32 value) {
    const u64 word = guest.Address(0);
    return {0xc0053c00, 0x13, static_cast<u32>(word), static_cast<u32>(word >> 32), value, ~0u, 10};
  }

  test::InterruptLog interrupts;
  test::GuestArena guest;
  std::unique_ptr<test::RecordingRasterizer> raster;
};

TEST_F(GnmSubmit, ValidationCodes) {
  std::vector<u32> fill(0x3FFFFC / 4, 0x80000000);  // type-2 fillers
  std::vector<u32> one = {0xc0001000, 0};
  const u32 *addrs[] = {fill.data()};
  u32 sizes[] = {0x3FFFFC};
  u32 too_big[] = {0x3FFFFD};
  u32 zero[] = {0};
  const u32 *ccb[] = {one.data()};
  u32 ccb_too_big[] = {0x3FFFFD};
  EXPECT_EQ(sceGnmSubmitCommandBuffers(1, nullptr, sizes, nullptr, nullptr), kSubmitError);
  EXPECT_EQ(sceGnmSubmitCommandBuffers(1, addrs, nullptr, nullptr, nullptr), kSubmitError);
  EXPECT_EQ(sceGnmSubmitCommandBuffers(1, addrs, zero, nullptr, nullptr), kSubmitError);
  EXPECT_EQ(sceGnmSubmitCommandBuffers(1, addrs, too_big, nullptr, nullptr), kSubmitError);
  EXPECT_EQ(sceGnmSubmitCommandBuffers(1, addrs, sizes, ccb, ccb_too_big), kSubmitError);
  const u32 *null_dcb[] = {nullptr};  // an address of 0 with a size
  EXPECT_EQ(sceGnmSubmitCommandBuffers(1, null_dcb, sizes, nullptr, nullptr), kSubmitError);
  EXPECT_EQ(Cp().GetStats().gfx_submits.load(), 0u);  // nothing queued
  EXPECT_EQ(sceGnmSubmitCommandBuffers(1, addrs, sizes, nullptr, nullptr), 0);
  EXPECT_EQ(sceGnmSubmitCommandBuffers(0, addrs, sizes, nullptr, nullptr), 0);
  EXPECT_TRUE(WaitIdle());
  EXPECT_EQ(Cp().GetStats().gfx_submits.load(), 2u);  // start of frame, then the buffer
  // The frame ends here: the next test's first submission starts one.
  EXPECT_EQ(sceGnmSubmitDone(), 0);
}

// The start-of-frame state precedes the first submission of each frame
// and follows the SDK version.
TEST_F(GnmSubmit, StartOfFrameStateOncePerFrame) {
  SetSdkVersion(0x4000000);
  std::vector<u32> dcb = {0xc0016900, 0x293, 0x1234};
  ASSERT_EQ(Submit(dcb), 0);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Context(0x293), 0x1234u);
  EXPECT_EQ(Cp().regs[0x2c00 + 0x047], 0x1cu);  // from the 350 table
  EXPECT_EQ(Context(0x2aa), 0xffu);
  std::vector<u32> second = {0xc0001000, 0};
  ASSERT_EQ(Submit(second), 0);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Context(0x293), 0x1234u);  // not reset within the frame
  EXPECT_EQ(sceGnmSubmitDone(), 0);
  ASSERT_EQ(Submit(second), 0);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Context(0x293), 0x6020000u);  // the next frame starts over
}

TEST_F(GnmSubmit, SubmitDoneLocksWhileTheGpuIsBusy) {
  guest.AtomicStore<u32>(0, 0);
  std::vector<u32> dcb = WaitForWord0(1);
  ASSERT_EQ(Submit(dcb), 0);
  EXPECT_EQ(sceGnmAreSubmitsAllowed(), 1);
  EXPECT_EQ(sceGnmSubmitDone(), 0);
  EXPECT_EQ(sceGnmAreSubmitsAllowed(), 0);
  std::atomic<bool> submitted{false};
  // The buffer outlives the processor's read of it.
  std::vector<u32> nop = {0xc0001000, 0};
  std::thread next([&] {
    Submit(nop);
    submitted = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(submitted.load());  // waits for the GPU-idle interrupt
  guest.AtomicStore<u32>(0, 1);
  next.join();
  EXPECT_TRUE(submitted.load());
  EXPECT_EQ(sceGnmAreSubmitsAllowed(), 1);
  ASSERT_TRUE(WaitIdle());
  // With an idle processor, submit-done leaves the lock open.
  EXPECT_EQ(sceGnmSubmitDone(), 0);
  EXPECT_EQ(sceGnmAreSubmitsAllowed(), 1);
  EXPECT_GE(SubmitDoneCount(), 2u);
}

TEST_F(GnmSubmit, TheIdleInterruptOfAnEarlierPassLeavesTheLockClosed) {
  // The processor's idle pass for one submit-done is still in its flush
  // when the game queues a wait that never ends and calls submit-done
  // again, which closes the lock. The earlier pass's GPU-idle interrupt
  // comes after that: it must not open the lock for the wait, whose own
  // drain does.
  std::atomic<int> passes{0};
  std::atomic<bool> release{false};
  raster->on_submit = [&] {
    if (passes.fetch_add(1) == 0) {
      while (!release.load()) std::this_thread::sleep_for(100us);
    }
  };
  EXPECT_EQ(sceGnmSubmitDone(), 0);  // idle: the lock stays open
  ASSERT_TRUE(WaitUntil([&] { return passes.load() == 1; }));
  EXPECT_EQ(sceGnmAreSubmitsAllowed(), 1);

  guest.AtomicStore<u32>(0, 0);
  std::vector<u32> dcb = WaitForWord0(1);
  ASSERT_EQ(Submit(dcb), 0);
  EXPECT_EQ(sceGnmSubmitDone(), 0);
  EXPECT_EQ(sceGnmAreSubmitsAllowed(), 0);
  release = true;
  ASSERT_TRUE(interrupts.WaitFor(9));  // the earlier pass ends
  // A command runs on the processor's thread after the pass has returned.
  Cp().SendCommand<true>([] {});
  EXPECT_EQ(sceGnmAreSubmitsAllowed(), 0);

  guest.AtomicStore<u32>(0, 1);
  EXPECT_TRUE(WaitUntil([] { return sceGnmAreSubmitsAllowed() == 1; }));
  EXPECT_EQ(passes.load(), 2);
  ASSERT_TRUE(WaitIdle());
}

// A compute ring that waits for ever runs beside the graphics queue: once
// the graphics work is done, submit-done leaves the lock open (or the idle
// interrupt opens it) and the next frames' submissions and end-of-pipe
// interrupts go through, while the ring still waits.
TEST_F(GnmSubmit, AComputeRingWaitingForEverHoldsNoFrameBack) {
  guest.AtomicStore<u32>(0, 0);
  const u64 ring = (guest.Address(0x1000) + 0xFF) & ~0xFFull;
  const std::vector<u32> wait = WaitForWord0(1);
  std::memcpy(reinterpret_cast<void *>(ring), wait.data(), wait.size() * 4);
  u32 read_ptr = 0;
  const int vqid = sceGnmMapComputeQueue(0, 0, ring, 256, &read_ptr);
  ASSERT_GE(vqid, 1);
  sceGnmDingDong(vqid, static_cast<u32>(wait.size()));
  for (u32 frame = 1; frame <= 3; ++frame) {
    SCOPED_TRACE(frame);
    const u64 label = guest.Address(0x100);
    std::vector<u32> dcb = {0xc0044700,
                            0x514,
                            static_cast<u32>(label),
                            static_cast<u32>(label >> 32) | 2u << 24 | 1u << 29,
                            frame,
                            0};
    std::atomic<bool> submitted{false};
    std::thread game([&] {
      submitted = Submit(dcb) == 0;
      sceGnmSubmitDone();
    });
    EXPECT_TRUE(WaitUntil([&] { return guest.AtomicLoad<u32>(0x100) == frame; }));
    game.join();
    EXPECT_TRUE(submitted.load());
    EXPECT_TRUE(WaitUntil([] { return sceGnmAreSubmitsAllowed() == 1; }));
  }
  EXPECT_FALSE(Cp().Idle());  // the ring still waits
  EXPECT_EQ(Cp().PendingGraphicsSubmits(), 0u);
  guest.AtomicStore<u32>(0, 1);
  ASSERT_TRUE(WaitIdle());

  // The queue's number mapped again on a ring of NOPs: its doorbell starts
  // at the new ring's first dword.
  EXPECT_EQ(sceGnmUnmapComputeQueue(static_cast<u32>(vqid)), 0);
  auto *nops = reinterpret_cast<u32 *>(ring);
  for (u32 i = 0; i < 256; i += 2) {
    nops[i] = 0xc0001000;
    nops[i + 1] = 0;
  }
  ASSERT_EQ(sceGnmMapComputeQueue(0, 0, ring, 256, &read_ptr), vqid);
  sceGnmDingDong(static_cast<u32>(vqid), 4);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(__atomic_load_n(&read_ptr, __ATOMIC_ACQUIRE), 4u);
}

TEST_F(GnmSubmit, SubmitAndFlipRewritesThePrepareFlipArea) {
  namespace VideoOut = Libraries::VideoOut;
  // The port is opened on this test's command processor, with buffer 2
  // registered for the flip.
  test::VideoOut();
  VideoOut::sceVideoOutClose(1);
  ASSERT_EQ(VideoOut::sceVideoOutOpen(255, 0, 0, nullptr), 1);
  VideoOut::BufferAttribute attribute{};
  VideoOut::sceVideoOutSetBufferAttribute(&attribute, VideoOut::PixelFormat::A8R8G8B8Srgb, 1, 0, 64,
                                          64, 64);
  void *buffers[] = {reinterpret_cast<void *>(guest.Address(0x2000))};
  ASSERT_EQ(VideoOut::sceVideoOutRegisterBuffers(1, 2, buffers, 1, &attribute), 0);
  u64 labels = 0;
  ASSERT_EQ(VideoOut::sceVideoOutGetBufferLabelAddress(1, &labels), 16);
  auto *vo_labels = reinterpret_cast<u64 *>(labels);
  const u64 game_label = guest.Address(0x40);
  std::vector<u32> dcb(80, 0x80000000);
  u32 *area = dcb.data() + 16;
  area[0] = 0xC03E1000;
  area[1] = 0x68750781;
  area[2] = static_cast<u32>(game_label) | 1;  // low bits are cleared
  area[3] = static_cast<u32>(game_label >> 32);
  area[4] = 0x5151;
  area[5] = 0x14;  // bottom-of-pipe timestamp event
  area[6] = 0x3;
  std::vector<u32> original = dcb;
  u32 *addrs[] = {dcb.data()};
  u32 sizes[] = {80 * 4};
  // A handle other than 1 refuses the flip: nothing rewritten or queued.
  testing::internal::CaptureStderr();
  EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, addrs, sizes, nullptr, nullptr, 2, 2, 0, 0),
            Libraries::VideoOut::kErrorInvalidHandle);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Flip request failed"), std::string::npos);
  EXPECT_EQ(dcb, original);

  vo_labels[2] = 7;
  ASSERT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, addrs, sizes, nullptr, nullptr, 1, 2, 0, 0), 0);
  const u64 label = labels + 16;
  const std::vector<u32> head(area, area + 7);
  EXPECT_EQ(head, (std::vector<u32>{0xC0033700, 0x500, static_cast<u32>(label),
                                    static_cast<u32>(label >> 32), 1, 0xC0331000, 0x68750776}));
  const std::vector<u32> tail(area + 58, area + 64);
  EXPECT_EQ(tail, (std::vector<u32>{
                      0xC0044700, 0x14 | 0x500 | (3 << 12), static_cast<u32>(game_label),
                      (static_cast<u32>(game_label >> 32) & 0xFFFF) | 0x22000000, 0x5151, 0}));
  ASSERT_TRUE(interrupts.WaitFor(64));
  EXPECT_EQ(interrupts.Work(), (std::vector<u32>{8, 64}));
  EXPECT_EQ(guest.Load<u32>(0x40), 0x5151u);
  // The GPU wrote 1 before the flip interrupt; the buffer may be written
  // again once the next flip is on screen.
  ASSERT_TRUE(WaitUntil([&] { return VideoOut::sceVideoOutIsFlipPending(1) == 0; }));
  EXPECT_EQ(__atomic_load_n(&vo_labels[2], __ATOMIC_ACQUIRE), 1u);
  ASSERT_EQ(VideoOut::sceVideoOutSubmitFlip(1, -1, 1, 0), 0);
  EXPECT_TRUE(WaitUntil([&] { return __atomic_load_n(&vo_labels[2], __ATOMIC_ACQUIRE) == 0; }));
  VideoOut::sceVideoOutClose(1);
}

// A submit-and-flip whose submission is refused queues no flip and leaves
// its area as it was: the next frame's flip interrupt runs only its own
// flip (a stale one would find its buffer's label unwritten).
TEST_F(GnmSubmit, RefusedSubmitAndFlipLeavesNoFlipBehind) {
  namespace VideoOut = Libraries::VideoOut;
  test::VideoOut();
  VideoOut::sceVideoOutClose(1);
  ASSERT_EQ(VideoOut::sceVideoOutOpen(255, 0, 0, nullptr), 1);
  VideoOut::BufferAttribute attribute{};
  VideoOut::sceVideoOutSetBufferAttribute(&attribute, VideoOut::PixelFormat::A8R8G8B8Srgb, 1, 0, 64,
                                          64, 64);
  void *buffers[] = {reinterpret_cast<void *>(guest.Address(0x2000)),
                     reinterpret_cast<void *>(guest.Address(0x6000))};
  ASSERT_EQ(VideoOut::sceVideoOutRegisterBuffers(1, 5, buffers, 2, &attribute), 0);
  u64 labels = 0;
  ASSERT_GE(VideoOut::sceVideoOutGetBufferLabelAddress(1, &labels), 0);
  auto *vo_labels = reinterpret_cast<u64 *>(labels);
  std::vector<u32> dcb(64, 0x80000000);
  dcb[0] = 0xC03E1000;
  dcb[1] = 0x68750777;
  const std::vector<u32> original = dcb;
  std::vector<u32> first = {0xc0001000, 0};
  u32 *addrs[] = {first.data(), dcb.data()};
  u32 zero_first[] = {0, 64 * 4};
  u32 *null_first[] = {nullptr, dcb.data()};
  u32 sizes[] = {2 * 4, 64 * 4};
  vo_labels[5] = 7;
  EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(2, addrs, zero_first, nullptr, nullptr, 1, 5, 0, 0),
            kSubmitError);
  EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(2, null_first, sizes, nullptr, nullptr, 1, 5, 0, 0),
            kSubmitError);
  EXPECT_EQ(dcb, original);
  ASSERT_EQ(sceGnmSubmitAndFlipCommandBuffers(2, addrs, sizes, nullptr, nullptr, 1, 6, 0, 0), 0);
  ASSERT_TRUE(interrupts.WaitFor(8));
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(WaitUntil([&] { return VideoOut::sceVideoOutIsFlipPending(1) == 0; }));
  EXPECT_EQ(__atomic_load_n(&vo_labels[6], __ATOMIC_ACQUIRE), 1u);  // its own flip's buffer
  EXPECT_EQ(__atomic_load_n(&vo_labels[5], __ATOMIC_ACQUIRE), 7u);  // untouched
  VideoOut::sceVideoOutClose(1);
}

// Two game threads ending the process at once: the library's shutdown
// returns to the second caller too only once the command processor has
// stopped (returning at once, its exit would run the exit handlers while
// the library's threads still run inside the driver). The command
// processor is held inside a command until both callers had a chance to
// return; the shutdown is a process's last, so it runs in a child.
TEST_F(GnmSubmit, ASecondShutdownReturnsOnlyOnceTheFirstHasEnded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto two_exits = [&] {
    std::atomic<bool> held{false}, release{false};
    Cp().SendCommand([&] {
      held.store(true);
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
    const bool cp_held = WaitUntil([&] { return held.load(); });
    std::atomic<int> returned{0}, early{0};
    const auto end = [&] {
      Shutdown();
      early += release.load() ? 0 : 1;
      ++returned;
    };
    std::thread first{end}, second{end};
    // A caller that returns early does so at once; both stay inside while
    // the command processor is held.
    WaitUntil([&] { return returned.load() == 2; }, 200ms);
    release.store(true);
    first.join();
    second.join();
    _exit(cp_held && early.load() == 0 ? 0 : 1);
  };
  EXPECT_EXIT(two_exits(), testing::ExitedWithCode(0), "");
}

TEST_F(GnmSubmit, ComputeQueueMappingCodes) {
  u32 read_ptr = 99;
  const u64 ring = guest.Address(0x1000);
  struct Case {
    u32 pipe, queue;
    u64 base;
    u32 size;
    u32 *rptr;
    int expected;
  } cases[] = {
      {7, 0, ring, 1024, &read_ptr, static_cast<int>(0x80D17000)},
      {0, 8, ring, 1024, &read_ptr, static_cast<int>(0x80D17001)},
      {0, 0, ring, 0, &read_ptr, static_cast<int>(0x80D17002)},
      {0, 0, ring, 48, &read_ptr, static_cast<int>(0x80D17002)},
      {0, 0, 0x10080, 1024, &read_ptr, static_cast<int>(0x80D17003)},
      {0, 0, ring, 1024, reinterpret_cast<u32 *>(reinterpret_cast<uintptr_t>(&read_ptr) + 2),
       static_cast<int>(0x80D17004)},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(sceGnmMapComputeQueue(c.pipe, c.queue, c.base, c.size, c.rptr), c.expected);
  }
  EXPECT_EQ(read_ptr, 99u);
  EXPECT_EQ(sceGnmMapComputeQueue(0, 0, ring, 1024, &read_ptr), 1);
  EXPECT_EQ(read_ptr, 0u);
  EXPECT_EQ(sceGnmMapComputeQueueWithPriority(1, 0, ring, 1024, &read_ptr, 5), 2);
  EXPECT_EQ(sceGnmMapComputeQueue(1, 0, ring, 1024, &read_ptr), 3);
  EXPECT_EQ(sceGnmUnmapComputeQueue(2), 0);
  EXPECT_EQ(sceGnmMapComputeQueue(6, 7, ring, 1024, &read_ptr), 2);
  EXPECT_EQ(sceGnmUnmapComputeQueue(40), 0);  // not mapped: nothing
}

// The hardware has 56 compute queues (7 pipes of 8): a 57th mapping is
// answered with the queue error, counted for the runtime report, and leaves
// its read pointer and the mapped queues alone; an unmapped queue's number is
// handed out again.
TEST_F(GnmSubmit, AFiftySeventhComputeQueueIsRefusedWithTheQueueError) {
  Common::ResetRefusals();
  const u64 ring = guest.Address(0x1000);
  std::vector<int> vqids;
  for (u32 i = 0; i < 56; ++i) {
    vqids.push_back(sceGnmMapComputeQueue(i / 8, i % 8, ring, 1024, nullptr));
    EXPECT_EQ(vqids.back(), static_cast<int>(i) + 1);
  }
  u32 read_ptr = 99;
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, ring, 1024, &read_ptr), static_cast<int>(0x80D17001));
  }
  EXPECT_EQ(read_ptr, 99u);
  EXPECT_EQ(Common::Refusals().queue_maps.load(), 2u);
  EXPECT_NE(Cp().FindAscQueue(56), nullptr);
  EXPECT_EQ(Cp().FindAscQueue(57), nullptr);
  EXPECT_EQ(sceGnmUnmapComputeQueue(20), 0);
  EXPECT_EQ(sceGnmMapComputeQueue(2, 3, ring, 1024, &read_ptr), 20);
  EXPECT_EQ(read_ptr, 0u);
  EXPECT_EQ(sceGnmMapComputeQueue(2, 3, ring, 1024, nullptr), static_cast<int>(0x80D17001));
  // All unmapped: the last one given back is handed out first.
  for (const int vqid : vqids) {
    EXPECT_EQ(sceGnmUnmapComputeQueue(static_cast<u32>(vqid)), 0);
  }
  EXPECT_EQ(sceGnmMapComputeQueue(0, 0, ring, 1024, nullptr), 56);
  EXPECT_EQ(sceGnmUnmapComputeQueue(56), 0);
}

TEST_F(GnmSubmit, DoorbellWrapsTheRing) {
  // A ring of 1024 dwords of two-dword NOPs.
  const u64 ring = (guest.Address(0x1000) + 0xFF) & ~0xFFull;
  auto *words = reinterpret_cast<u32 *>(ring);
  for (u32 i = 0; i < 1024; i += 2) {
    words[i] = 0xc0001000;
    words[i + 1] = 0;
  }
  u32 read_ptr = 0;
  const int vqid = sceGnmMapComputeQueue(0, 0, ring, 1024, &read_ptr);
  ASSERT_GE(vqid, 1);
  const auto &stats = Cp().GetStats();
  const u64 start = stats.asc_submits.load();
  sceGnmDingDong(vqid, 1000);
  EXPECT_EQ(stats.asc_submits.load() - start, 1u);
  sceGnmDingDong(vqid, 24);  // wrapped: 1000..1023, then 0..23
  EXPECT_EQ(stats.asc_submits.load() - start, 3u);
  sceGnmDingDong(vqid, 24);  // unchanged: nothing
  EXPECT_EQ(stats.asc_submits.load() - start, 3u);
  sceGnmDingDong(vqid, 0);  // up to the end of the ring
  EXPECT_EQ(stats.asc_submits.load() - start, 4u);
  sceGnmDingDong(0, 8);   // vqid 0: nothing
  sceGnmDingDong(57, 8);  // beyond the queues: nothing
  EXPECT_EQ(stats.asc_submits.load() - start, 4u);
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(WaitUntil([&] { return __atomic_load_n(&read_ptr, __ATOMIC_ACQUIRE) == 0; }));
}

TEST_F(GnmSubmit, WorkloadAnswers) {
  u32 stream = 0;
  u64 workload = 9;
  EXPECT_EQ(sceGnmCreateWorkloadStream(0, &stream), 3);
  EXPECT_EQ(sceGnmCreateWorkloadStream(1, nullptr), 3);
  EXPECT_EQ(sceGnmCreateWorkloadStream(1, &stream), 0);
  EXPECT_EQ(stream, 1u);
  EXPECT_EQ(sceGnmBeginWorkload(0, nullptr), 3);
  EXPECT_EQ(sceGnmBeginWorkload(16, &workload), 1);
  EXPECT_EQ(workload, 0u);
  EXPECT_EQ(sceGnmBeginWorkload(3, &workload), 0);
  EXPECT_EQ(workload, 1u);
  EXPECT_EQ(sceGnmEndWorkload(0), 2);
  EXPECT_EQ(sceGnmEndWorkload(0x1000000000000000ull), 2);
  EXPECT_EQ(sceGnmEndWorkload(1), 0);
}

// End-of-pipe events: the GPU's interrupt triggers the queue's event.
TEST_F(GnmSubmit, EndOfPipeEventWakesTheQueue) {
  s64 handle = 0, other = 0;
  ASSERT_EQ(Kernel::sceKernelCreateEqueue(&handle, "eop"), 0);
  ASSERT_EQ(Kernel::sceKernelCreateEqueue(&other, "eop2"), 0);
  int cookie = 0;
  ASSERT_EQ(sceGnmAddEqEvent(handle, 64, &cookie), 0);
  ASSERT_EQ(sceGnmAddEqEvent(other, 64, nullptr), 0);
  ASSERT_EQ(sceGnmAddEqEvent(handle, 8, nullptr), 0);  // flips never trigger it
  // Errors the game hears about instead of a stop.
  EXPECT_EQ(sceGnmAddEqEvent(handle, 64, nullptr), Kernel::kErrorEexist);
  EXPECT_EQ(sceGnmAddEqEvent(handle, 65, nullptr), Kernel::kErrorEinval);
  EXPECT_EQ(sceGnmAddEqEvent(0x7fff0000, 64, nullptr), Kernel::kErrorEbadf);
  EXPECT_EQ(sceGnmDeleteEqEvent(handle, 5), 0);                        // never added
  std::vector<u32> dcb = {0xc0044700, 0x514,     0, 0x01000000, 0, 0,  // EOP, interrupt only
                          0xc0001000, 0x68750776};                     // flip marker
  ASSERT_EQ(Submit(dcb), 0);
  Kernel::OrbisKernelEvent out[4]{};
  int count = 0;
  u32 timeout = 5'000'000;
  ASSERT_EQ(Kernel::sceKernelWaitEqueue(handle, out, 4, &count, &timeout), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(out[0].ident, 64u);
  EXPECT_EQ(out[0].filter, Kernel::OrbisKernelEvent::Filter::GraphicsCore);
  EXPECT_EQ(out[0].udata, reinterpret_cast<u64>(&cookie));
  EXPECT_EQ(sceGnmGetEqEventType(&out[0]), 64);
  ASSERT_EQ(Kernel::sceKernelWaitEqueue(other, out, 4, &count, &timeout), 0);
  EXPECT_EQ(count, 1);
  ASSERT_TRUE(WaitIdle());
  u32 poll = 0;
  EXPECT_EQ(Kernel::sceKernelWaitEqueue(handle, out, 4, &count, &poll), Kernel::kErrorEtimedout);
  // Deleting the queue without deleting its events leaves no handler that
  // reaches it; the id can be added again on a new queue.
  ASSERT_EQ(Kernel::sceKernelDeleteEqueue(handle), 0);
  ASSERT_EQ(Submit(dcb), 0);
  ASSERT_TRUE(WaitIdle());
  s64 again = 0;
  ASSERT_EQ(Kernel::sceKernelCreateEqueue(&again, "again"), 0);
  EXPECT_EQ(sceGnmAddEqEvent(again, 64, nullptr), 0);
  EXPECT_EQ(sceGnmDeleteEqEvent(again, 64), 0);
  EXPECT_EQ(sceGnmAddEqEvent(again, 64, nullptr), 0);  // deleted: may be added again
  EXPECT_EQ(sceGnmDeleteEqEvent(other, 64), 0);
  Kernel::sceKernelDeleteEqueue(other);
  Kernel::sceKernelDeleteEqueue(again);
}

}  // namespace
}  // namespace gnm_submission_test
