// Guest threads and TLS, called through the thread family's NID table (and
// the kernel table for keys and once) as the game's imports are.
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runner/kernel.h"
#include "interface/runtime_api.h"
#include "runner/thread.h"
#include "runner/kernel_function.h"
#include "tests/support/event_bound.h"

namespace thread_test {
namespace {

// Looks a function up in the thread family's table by id and library. A name that does not resolve
// records a test failure but does not stop the test, so a caller that goes on to call the null
// result would crash after the message.
template <typename F>
F *nid(const char *name) {
  void *function = runtime_thread_resolve(name);
  if (function == nullptr) ADD_FAILURE() << name << " does not resolve";
  return reinterpret_cast<F *>(function);
}

// Under AddressSanitizer the low map's range lies in the sanitizer's shadow
// memory: a thread gets no stack there and runs on a host stack, and the
// checks of its mapped stack skip with this reason (elsewhere they fail).
constexpr bool kNoLowMap =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif
constexpr const char *kNoLowMapReason =
    "no stack in the low map (its range lies in AddressSanitizer's shadow memory): the thread "
    "ran on a host stack";

using attr_handle = thread_attr_record *;
using entry_fn = void *(void *);
using create_fn = int32_t(guest_thread **, const attr_handle *, entry_fn *, void *, const char *);
using join_fn = int32_t(guest_thread *, void **);

// The unary plus turns the lambda into a plain function pointer. The lookup happens inside each
// call, not while the program's globals are set up, so an id that does not resolve is reported in
// the test that uses it.
auto *thread_create =
    +[](guest_thread **out, const attr_handle *attr, entry_fn *entry, void *arg, const char *name) {
      return nid<create_fn>("6UgtwV+0zb4#libkernel")(out, attr, entry, arg, name);
    };
auto *thread_join =
    +[](guest_thread *t, void **value) { return nid<join_fn>("onNY9Byn-W8#libkernel")(t, value); };
auto *thread_detach =
    +[](guest_thread *t) { return nid<int32_t(guest_thread *)>("4qGrR6eoP9Y#libkernel")(t); };
auto *thread_self = +[] { return nid<guest_thread *()>("aI+OeCz8xrQ#libkernel")(); };

// A plain move cannot read the GS base itself, so the control block keeps its own address in its
// first word, and loading gs:0 yields that address. On a thread whose GS base has not been set up
// this load would fault.
void *read_gs0() {
  void *tcb;
  asm volatile("mov %%gs:0, %0" : "=r"(tcb));
  return tcb;
}

// Runs `entry(arg)` on a new guest thread and returns its exit value.
void *run_thread(entry_fn *entry, void *arg = nullptr, const attr_handle *attr = nullptr) {
  // ASSERT macros need a function that returns void, so this helper uses EXPECT: a failed create
  // or join is recorded and the caller still gets a value, null unless the join stored one.
  guest_thread *t = nullptr;
  EXPECT_EQ(thread_create(&t, attr, entry, arg, "test"), 0);
  void *value = nullptr;
  EXPECT_EQ(thread_join(t, &value), 0);
  return value;
}

// msync answers ENOMEM when some page of the range is not mapped, so a single missing page makes
// the whole range count as unmapped. Other errors count as mapped. The memory itself is not read,
// so an address already given back can be probed.
bool mapped(void *address, size_t length) {
  return msync(address, length, MS_ASYNC) == 0 || errno != ENOMEM;
}

TEST(GuestThreads, TheFamilyTableBindsEveryNid) {
  const char *nids[] = {"aI+OeCz8xrQ", "EotR8a3ASf4", "9BcDykPmo1I", "nsYoNRywwNg", "62KCwEMmzcM",
                        "x1X76arYMxU", "8+s5BzZjxSg", "UTXzJbWhhTE", "-Wreprtu0Qs", "4+h9EzwKF4I",
                        "DzES9hQF4f4", "3qxgM4ezETA", "eXbUSpEaTsA", "JaRMy+QcpeU", "-fA+7ZlGDQs",
                        "FXPWHNk8Of0", "El+cQ20DynU", "6UgtwV+0zb4", "onNY9Byn-W8", "4qGrR6eoP9Y",
                        "3kg7rT0NQIs", "T72hz6ffq08", "1tKyG7RlMJo", "W0Hpm2X0uPE", "bt3CTBKmGyI",
                        "rcrVFJsQWRY", "GBUY7ywdULE", "3PtV6p3QNX4", "wtkt-teR1so", "zHchY8ft5pk",
                        "E+tyo3lp5Lw", "2Q0z6rnBrTE", "euKRgm0Vn2M", "OxhIB8LB-PQ", "Jmi+9w9u0E4",
                        "h9CcP3J0oVM", "FJrT5LuUBAU"};
  // The library suffix is part of the key: the same id must resolve under libkernel and must not
  // resolve under libc.
  for (const char *n : nids) {
    EXPECT_NE(runtime_thread_resolve((std::string(n) + "#libkernel").c_str()), nullptr) << n;
    EXPECT_EQ(runtime_thread_resolve((std::string(n) + "#libc").c_str()), nullptr) << n;
  }
  // Both self calls and both exit calls share their host functions.
  EXPECT_EQ(runtime_thread_resolve("aI+OeCz8xrQ#libkernel"),
            runtime_thread_resolve("EotR8a3ASf4#libkernel"));
  EXPECT_EQ(runtime_thread_resolve("3kg7rT0NQIs#libkernel"),
            runtime_thread_resolve("FJrT5LuUBAU#libkernel"));
  // The table is keyed by id and library, so a plain symbol name finds nothing in it.
  EXPECT_EQ(runtime_thread_resolve("scePthreadCreate"), nullptr);
}

// The checks run on the new thread because the GS base belongs to each thread. Word 0 of the
// control block is its own address, word 1 points to memory whose first byte is zero, and word 2
// is the thread's record. A failed check comes back as null; the address returned on success is
// only compared with null, since the thread is gone by then.
TEST(GuestThreads, EachThreadReadsItsOwnControlBlockThroughGs) {
  void *seen = run_thread([](void *) -> void * {
    void **tcb = static_cast<void **>(read_gs0());
    guest_thread *self = thread_self();
    const bool ok = tcb == self->tcb && tcb[0] == tcb && tcb[2] == self &&
                    static_cast<const uint8_t *>(tcb[1])[0] == 0;
    return ok ? tcb : nullptr;
  });
  ASSERT_NE(seen, nullptr);
}

// Static TLS: file part from the template, the rest zero, before the
// control block.
TEST(GuestThreads, TlsStartsFromTheTemplate) {
  static const uint8_t image[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                    13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  // 40 bytes at an alignment of 16 round up to 48, so the block covers the 48 bytes just below the
  // control block: 24 bytes copied from the image, then 24 zero bytes.
  runtime_set_main_tls(image, sizeof(image), 40, 16);  // rounded: 48 bytes
  struct result {
    uint8_t block[48];
    uint64_t first_word_through_gs;
  };
  static result seen[2];
  auto body = [](void *arg) -> void * {
    result *out = static_cast<result *>(arg);
    const uint8_t *tcb = static_cast<const uint8_t *>(read_gs0());
    // The copy is taken before the write below, so the result holds what the thread started with.
    memcpy(out->block, tcb - 48, 48);
    asm volatile("mov %%gs:-48, %0" : "=r"(out->first_word_through_gs));
    // Writes stay private to the thread.
    uint8_t *mine = const_cast<uint8_t *>(tcb - 48);
    // The second thread starts after this write by the first. It must still find 1 in its first
    // byte, which shows that neither the template nor a reused block carries the 0xFF over.
    mine[0] = 0xFF;
    return nullptr;
  };
  run_thread(body, &seen[0]);
  run_thread(body, &seen[1]);
  // Takes the template away again, so that threads of later tests do not start with this image.
  runtime_set_main_tls(nullptr, 0, 0, 0);
  for (const result &r : seen) {
    EXPECT_EQ(memcmp(r.block, image, 24), 0);
    for (int i = 24; i < 48; ++i) EXPECT_EQ(r.block[i], 0) << i;
    uint64_t expected;
    // memcpy builds the expected word from the first eight image bytes in the machine's own byte
    // order, the same order in which the load at gs:-48 read them.
    memcpy(&expected, image, 8);
    EXPECT_EQ(r.first_word_through_gs, expected);
  }
}

TEST(GuestThreads, CreateReportsTheStackAndReturnsIt) {
  attr_handle attr = nullptr;
  ASSERT_EQ(nid<int32_t(attr_handle *)>("nsYoNRywwNg#libkernel")(&attr), 0);
  // Below the 16 KiB minimum of the attribute: keeps 1 MiB.
  EXPECT_EQ(nid<int32_t(attr_handle *, uint64_t)>("UTXzJbWhhTE#libkernel")(&attr, 4096),
            KERNEL_EINVAL);
  // 16384 is the smallest size the attribute accepts, yet the thread gets more: the report line
  // below shows that creation raised it to 65536.
  ASSERT_EQ(nid<int32_t(attr_handle *, uint64_t)>("UTXzJbWhhTE#libkernel")(&attr, 16384), 0);
  // The temporary array lives until the end of the full expression, so its pointer is valid for
  // the whole call. The 321 comes back as the priority in the report line.
  EXPECT_EQ(nid<int32_t(attr_handle *, const int32_t *)>("DzES9hQF4f4#libkernel")(
                &attr, std::array<int32_t, 1>{321}.data()),
            0);
  guest_thread *t = nullptr;
  testing::internal::CaptureStdout();
  ASSERT_EQ(thread_create(
                &t, &attr, [](void *) -> void * { return nullptr; }, nullptr,
                "a thread name that is longer than thirty-one characters"),
            0);
  // The name is cut to 31 characters, which ends this one after "longer th".
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Runtime: guest thread 'a thread name that is longer th' created (stack=65536, "
            "prio=321)\n");
  // Skipping leaves the test at once, so the thread is joined and the attribute destroyed first.
  if (kNoLowMap && t->stack == nullptr) {
    ASSERT_EQ(thread_join(t, nullptr), 0);
    nid<int32_t(attr_handle *)>("62KCwEMmzcM#libkernel")(&attr);
    GTEST_SKIP() << kNoLowMapReason;
  }
  ASSERT_NE(t->stack, nullptr);
  // The mapping is larger than the usable size in the report: 65536 + 262144 = 327680 bytes.
  EXPECT_EQ(t->stack_length, 65536u + 262144u);
  // Kept before the join, which gives the mapping back. Afterwards the address is only probed
  // through mapped.
  void *stack = t->stack;
  ASSERT_EQ(thread_join(t, nullptr), 0);
  EXPECT_FALSE(mapped(stack, 65536 + 262144)) << "joined thread's stack is still mapped";
  EXPECT_EQ(nid<int32_t(attr_handle *)>("62KCwEMmzcM#libkernel")(&attr), 0);
}

TEST(GuestThreads, DetachedThreadsGiveTheirStacksBack) {
  attr_handle attr = nullptr;
  ASSERT_EQ(nid<int32_t(attr_handle *)>("nsYoNRywwNg#libkernel")(&attr), 0);
  // Detach state 1 creates the thread detached, which is why the join further down is refused.
  ASSERT_EQ(nid<int32_t(attr_handle *, int32_t)>("-Wreprtu0Qs#libkernel")(&attr, 1), 0);
  // Static, because a lambda used as a plain thread entry cannot capture. Both threads wait on it,
  // so their stacks are still in use while the test looks at them.
  static std::atomic<int> release{0};
  release = 0;
  auto body = [](void *) -> void * {
    while (release.load() == 0) usleep(1000);
    return nullptr;
  };
  guest_thread *detached_at_start = nullptr, *detached_later = nullptr;
  ASSERT_EQ(thread_create(&detached_at_start, &attr, body, nullptr, nullptr), 0);
  ASSERT_EQ(thread_create(&detached_later, nullptr, body, nullptr, nullptr), 0);
  // A null name gives the record the default name "guest".
  EXPECT_STREQ(detached_at_start->name, "guest");
  ASSERT_EQ(thread_detach(detached_later), 0);
  // Detaching works once per thread, and a detached thread cannot be joined, whether it was
  // detached at creation or later. Both mistakes answer EINVAL, not ESRCH, because the record is
  // still known.
  EXPECT_EQ(thread_detach(detached_later), KERNEL_EINVAL);
  EXPECT_EQ(thread_join(detached_at_start, nullptr), KERNEL_EINVAL);
  void *stacks[2] = {detached_at_start->stack, detached_later->stack};
  // One length serves both threads: the first uses an initialised attribute with its size
  // untouched, the second uses none, and both ways give the default of 1 MiB.
  const size_t length = detached_later->stack_length;
  if (kNoLowMap && stacks[0] == nullptr) {
    // The threads must be let go before the skip leaves the test, or they would poll the flag
    // until the process ends.
    release = 1;
    nid<int32_t(attr_handle *)>("62KCwEMmzcM#libkernel")(&attr);
    GTEST_SKIP() << kNoLowMapReason;
  }
  ASSERT_NE(stacks[0], nullptr);
  EXPECT_TRUE(mapped(stacks[0], length));
  release = 1;
  // The stacks go back once the host threads have ended (bounded wait).
  for (long i = 0; i < testing_support::kEventBound / std::chrono::milliseconds(1) &&
                   (mapped(stacks[0], length) || mapped(stacks[1], length));
       ++i) {
    // A thread cannot unmap the stack it is running on, so another thread has to collect it, and
    // the loop asks for that on each turn. Each turn sleeps at least a millisecond, so the number
    // of turns, the bound divided by one millisecond, waits at least the whole bound.
    usleep(1000);
    thread_reap_stacks();
  }
  EXPECT_FALSE(mapped(stacks[0], length));
  EXPECT_FALSE(mapped(stacks[1], length));
  // The record can still be read after its thread has ended and its stack is gone.
  EXPECT_TRUE(detached_at_start->exited);
  nid<int32_t(attr_handle *)>("62KCwEMmzcM#libkernel")(&attr);
}

// Behaviours a planted fault once slipped past, and the whole stack length
// given back: one row each.
guest_thread *g_stored_handle = nullptr;
// At namespace scope, because the rows of the table below are lambdas without captures and so are
// the thread bodies inside them.
std::atomic<int> g_release_gap_thread{0};

// Each row is a function of its own that returns void. A failed ASSERT or a skip inside a row
// therefore leaves only that row, and the loop goes on to the next one.
TEST(GuestThreads, Gaps) {
  struct Case {
    const char *what;
    void (*check)();
  };
  const Case cases[] = {
      {"a stack size off the 16 KiB grid is mapped and given back whole",
       [] {
         attr_handle attr = nullptr;
         ASSERT_EQ(nid<int32_t(attr_handle *)>("nsYoNRywwNg#libkernel")(&attr), 0);
         // 100000 is six steps of 16384 plus 1696, so it is off the grid and must be rounded up.
         ASSERT_EQ(nid<int32_t(attr_handle *, uint64_t)>("UTXzJbWhhTE#libkernel")(&attr, 100000),
                   0);
         guest_thread *t = nullptr;
         testing::internal::CaptureStdout();
         ASSERT_EQ(thread_create(
                       &t, &attr, [](void *) -> void * { return nullptr; }, nullptr, nullptr),
                   0);
         testing::internal::GetCapturedStdout();
         if (kNoLowMap && t->stack == nullptr) {
           ASSERT_EQ(thread_join(t, nullptr), 0);
           nid<int32_t(attr_handle *)>("62KCwEMmzcM#libkernel")(&attr);
           GTEST_SKIP() << kNoLowMapReason;
         }
         ASSERT_NE(t->stack, nullptr);
         const size_t length = t->stack_length;
         EXPECT_EQ(length % (16 * 1024), 0u);
         // 100000 + 262144 is 362144, and the next multiple of 16384 is 376832, so together the
         // two checks accept nothing shorter than 376832 bytes.
         EXPECT_GE(length, 100000u + 262144u);
         auto *stack = static_cast<uint8_t *>(t->stack);
         ASSERT_EQ(thread_join(t, nullptr), 0);
         // Only the last page is probed, because mapped answers false as soon as any page is
         // missing. Giving back the unrounded 362144 bytes would free pages up to 364544 and leave
         // the end of a 376832-byte mapping in place, which a probe of the whole range would not
         // notice.
         EXPECT_FALSE(mapped(stack + length - 4096, 4096)) << "the stack's last page stays mapped";
         nid<int32_t(attr_handle *)>("62KCwEMmzcM#libkernel")(&attr);
       }},
      {"attributes of another thread after it is detached",
       [] {
         // Reset first, so that the thread waits even when the test is repeated in one process.
         // The wait keeps the thread alive while its attributes are read.
         g_release_gap_thread = 0;
         guest_thread *t = nullptr;
         testing::internal::CaptureStdout();
         ASSERT_EQ(thread_create(
                       &t, nullptr,
                       [](void *) -> void * {
                         while (g_release_gap_thread.load() == 0) usleep(1000);
                         return nullptr;
                       },
                       nullptr, nullptr),
                   0);
         testing::internal::GetCapturedStdout();
         ASSERT_EQ(thread_detach(t), 0);
         attr_handle attr = nullptr;
         ASSERT_EQ(nid<int32_t(attr_handle *)>("nsYoNRywwNg#libkernel")(&attr), 0);
         auto *attr_get = nid<int32_t(guest_thread *, attr_handle *)>("x1X76arYMxU#libkernel");
         EXPECT_EQ(attr_get(t, &attr), 0);
         // The thread was created without attributes, so the 1 can only come from the detach call
         // made after it started. The stack size checked next is the default.
         EXPECT_EQ(attr->values.detach_state, 1u);
         EXPECT_EQ(attr->values.stack_size, 1024u * 1024u);
         // Lets the thread end. It is detached, so nothing joins it, and it does not use the
         // attribute destroyed next.
         g_release_gap_thread = 1;
         nid<int32_t(attr_handle *)>("62KCwEMmzcM#libkernel")(&attr);
       }},
      {"the handle is stored before the thread runs",
       [] {
         g_stored_handle = nullptr;
         testing::internal::CaptureStdout();
         // The global itself is the output argument, so the new thread sees exactly what create
         // has stored by the time its body runs. Were the handle stored after the start, the
         // comparison could read null and the exit value would be 0.
         ASSERT_EQ(thread_create(
                       &g_stored_handle, nullptr,
                       [](void *) -> void * {
                         // The first thing the thread does: read its handle.
                         return reinterpret_cast<void *>(
                             static_cast<intptr_t>(g_stored_handle == thread_self()));
                       },
                       nullptr, nullptr),
                   0);
         testing::internal::GetCapturedStdout();
         void *same = nullptr;
         ASSERT_EQ(thread_join(g_stored_handle, &same), 0);
         EXPECT_EQ(same, reinterpret_cast<void *>(1));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.check();
  }
}

TEST(GuestThreads, JoinErrors) {
  guest_thread *t = nullptr;
  // The exit value 0x55 travels through the join. The second join below answers EINVAL, not ESRCH,
  // so the record stays known after the first one.
  ASSERT_EQ(thread_create(
                &t, nullptr, [](void *) -> void * { return (void *)0x55; }, nullptr, nullptr),
            0);
  void *value = nullptr;
  ASSERT_EQ(thread_join(t, &value), 0);
  EXPECT_EQ(value, (void *)0x55);
  EXPECT_EQ(thread_join(t, &value), KERNEL_EINVAL);
  EXPECT_EQ(thread_detach(t), KERNEL_EINVAL);

  // Joining itself: deadlock.
  EXPECT_EQ(
      run_thread([](void *) -> void * {
        return reinterpret_cast<void *>(static_cast<intptr_t>(thread_join(thread_self(), nullptr)));
      }),
      reinterpret_cast<void *>(static_cast<intptr_t>(KERNEL_EDEADLK)));
  // Host-owned and unknown threads: no such thread.
  EXPECT_EQ(thread_join(thread_self(), nullptr), KERNEL_ESRCH);
  // A zeroed record that no create or attach call has made known, so calls that look it up answer
  // ESRCH.
  guest_thread unknown{};
  EXPECT_EQ(thread_join(&unknown, nullptr), KERNEL_ESRCH);
  EXPECT_EQ(thread_detach(&unknown), KERNEL_ESRCH);
  EXPECT_EQ(thread_create(
                nullptr, nullptr, [](void *) -> void * { return nullptr; }, nullptr, nullptr),
            KERNEL_EINVAL);
  EXPECT_EQ(thread_create(&t, nullptr, nullptr, nullptr, nullptr), KERNEL_EINVAL);
  // Passes the zeroed thread record off as an attribute record. It lacks the magic value that init
  // writes, so create must refuse it.
  attr_handle dead = &reinterpret_cast<thread_attr_record &>(unknown);
  EXPECT_EQ(thread_create(
                &t, &dead, [](void *) -> void * { return nullptr; }, nullptr, nullptr),
            KERNEL_EINVAL);

  // POSIX forms answer the errno number.
  auto *posix_join = nid<int(guest_thread *, void **)>("h9CcP3J0oVM#libkernel");
  // 3 and 22 are the plain errno numbers ESRCH and EINVAL, where the other form returns
  // KERNEL_ESRCH and KERNEL_EINVAL.
  EXPECT_EQ(posix_join(&unknown, nullptr), 3);
  EXPECT_EQ(posix_join(t, nullptr), 22);
}

TEST(GuestThreads, ExitRunsKeyDestructors) {
  static uint32_t key = 0;
  static std::atomic<int> destroyed{0};
  destroyed = 0;
  // The destructor adds the value it is given, so a total of 5 shows both that it ran once and
  // that it received the value the thread had set.
  ASSERT_EQ(
      kernel<int32_t(uint32_t *, void (*)(void *))>("scePthreadKeyCreate")(
          &key,
          [](void *value) { destroyed += static_cast<int>(reinterpret_cast<intptr_t>(value)); }),
      0);
  void *value = run_thread([](void *) -> void * {
    kernel<int32_t(uint32_t, const void *)>("scePthreadSetspecific")(key, (void *)5);
    // Ends the thread from inside its body. The join must hand over 0x77 and not the null of the
    // return below, and the destructor has to have run by the time the join returns.
    nid<void(void *)>("3kg7rT0NQIs#libkernel")((void *)0x77);
    return nullptr;  // not reached
  });
  EXPECT_EQ(value, (void *)0x77);
  EXPECT_EQ(destroyed.load(), 5);
  EXPECT_EQ(kernel<int32_t(uint32_t)>("scePthreadKeyDelete")(key), 0);
}

TEST(GuestThreadsDeathTest, ExitOnAHostThreadStops) {
  // The threadsafe style runs the test program afresh for the child instead of only forking, which
  // matters here because other tests in this process start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The anchors require the stop line to be all that the child writes to standard error.
  EXPECT_EXIT(nid<void(void *)>("FJrT5LuUBAU#libkernel")(nullptr), testing::ExitedWithCode(21),
              "^STOP: pthread_exit on host-owned/main thread\n$");
}

TEST(GuestThreads, PriorityAffinityAndNames) {
  // The test's own thread serves as the subject, so what is changed on it here is shared with
  // later tests; priority and affinity are put back at the end.
  guest_thread *self = thread_self();
  auto *get_prio = nid<int32_t(guest_thread *, int32_t *)>("1tKyG7RlMJo#libkernel");
  auto *set_prio = nid<int32_t(guest_thread *, int32_t)>("W0Hpm2X0uPE#libkernel");
  auto *set_aff = nid<int32_t(guest_thread *, uint64_t)>("bt3CTBKmGyI#libkernel");
  auto *get_aff = nid<int32_t(guest_thread *, uint64_t *)>("rcrVFJsQWRY#libkernel");
  auto *rename = nid<int32_t(guest_thread *, const char *)>("GBUY7ywdULE#libkernel");
  auto *equal = nid<int32_t(guest_thread *, guest_thread *)>("3PtV6p3QNX4#libkernel");
  int32_t prio = 0;
  EXPECT_EQ(get_prio(self, &prio), 0);
  EXPECT_EQ(prio, 700);
  EXPECT_EQ(set_prio(self, 256), 0);
  EXPECT_EQ(get_prio(self, &prio), 0);
  EXPECT_EQ(prio, 256);
  EXPECT_EQ(get_prio(self, nullptr), KERNEL_EINVAL);
  uint64_t mask = 0;
  EXPECT_EQ(get_aff(self, &mask), 0);
  EXPECT_EQ(mask, 0x7Fu);
  EXPECT_EQ(set_aff(self, 0x3), 0);
  EXPECT_EQ(get_aff(self, &mask), 0);
  EXPECT_EQ(mask, 0x3u);
  EXPECT_EQ(get_aff(self, nullptr), KERNEL_EINVAL);
  guest_thread unknown{};
  EXPECT_EQ(get_prio(&unknown, &prio), KERNEL_ESRCH);
  EXPECT_EQ(set_aff(&unknown, 1), KERNEL_ESRCH);
  EXPECT_EQ(rename(&unknown, "x"), KERNEL_ESRCH);
  EXPECT_EQ(rename(self, nullptr), KERNEL_EINVAL);

  // The rename below also changes the host thread's name, so the present one is kept and restored
  // afterwards.
  char saved[16];
  pthread_getname_np(pthread_self(), saved, sizeof(saved));
  EXPECT_EQ(rename(self, "renamed-guest-thread-with-a-long-name"), 0);
  // Two limits apply to the same name: the record keeps 31 characters, while the host thread name
  // holds 15 plus the terminating zero, as Linux allows.
  EXPECT_STREQ(self->name, "renamed-guest-thread-with-a-lon");
  char host_name[16];
  pthread_getname_np(pthread_self(), host_name, sizeof(host_name));
  EXPECT_STREQ(host_name, "renamed-guest-t");
  pthread_setname_np(pthread_self(), saved);
  EXPECT_EQ(equal(self, self), 1);
  // Comparing handles does not look them up: an unknown record gives 0, not an error.
  EXPECT_EQ(equal(self, &unknown), 0);
  set_prio(self, 700);
  set_aff(self, 0x7F);
}

TEST(GuestThreads, Attributes) {
  auto *init = nid<int32_t(attr_handle *)>("nsYoNRywwNg#libkernel");
  auto *destroy = nid<int32_t(attr_handle *)>("62KCwEMmzcM#libkernel");
  auto *get_detach = nid<int32_t(const attr_handle *, int32_t *)>("JaRMy+QcpeU#libkernel");
  auto *get_stack = nid<int32_t(const attr_handle *, uint64_t *)>("-fA+7ZlGDQs#libkernel");
  auto *get_param = nid<int32_t(const attr_handle *, int32_t *)>("FXPWHNk8Of0#libkernel");
  auto *get_aff = nid<int32_t(const attr_handle *, uint64_t *)>("8+s5BzZjxSg#libkernel");
  EXPECT_EQ(init(nullptr), KERNEL_EINVAL);
  attr_handle attr = nullptr;
  ASSERT_EQ(init(&attr), 0);
  EXPECT_EQ(attr->magic, 0x41545452u);
  // Starts at -1 so that a getter that reports success without writing anything cannot pass the
  // check for 0.
  int32_t i32 = -1;
  uint64_t u64 = 0;
  EXPECT_EQ(get_detach(&attr, &i32), 0);
  EXPECT_EQ(i32, 0);
  EXPECT_EQ(get_stack(&attr, &u64), 0);
  EXPECT_EQ(u64, 1024u * 1024u);
  EXPECT_EQ(get_param(&attr, &i32), 0);
  EXPECT_EQ(i32, 700);
  EXPECT_EQ(get_aff(&attr, &u64), 0);
  EXPECT_EQ(u64, 0x7Fu);
  EXPECT_EQ(attr->values.policy, 1u);
  EXPECT_EQ(attr->values.inherit, 4u);
  EXPECT_EQ(attr->values.guard_size, 4096u);
  EXPECT_EQ(get_stack(&attr, nullptr), KERNEL_EINVAL);

  // Setters: {nid, value, accepted}.
  struct setter_case {
    const char *nid;
    int64_t value;
    bool accepted;
  };
  // The rows run in order on one attribute, so a refused value must leave the earlier accepted one
  // in place. Policy takes 3, then refuses 0 and 4, and is still 3 in the checks below; a stack
  // size of 16383, one below the minimum, leaves 1 MiB.
  const setter_case setters[] = {
      {"-Wreprtu0Qs#libkernel", 1, true},   {"-Wreprtu0Qs#libkernel", 2, false},
      {"4+h9EzwKF4I#libkernel", 3, true},   {"4+h9EzwKF4I#libkernel", 0, false},
      {"4+h9EzwKF4I#libkernel", 4, false},  {"eXbUSpEaTsA#libkernel", 0, true},
      {"eXbUSpEaTsA#libkernel", 1, false},  {"UTXzJbWhhTE#libkernel", 16383, false},
      {"3qxgM4ezETA#libkernel", 0x1, true}, {"El+cQ20DynU#libkernel", 0, true},
  };
  for (const setter_case &c : setters) {
    // One signature serves setters of different argument widths: in the x86-64 calling convention
    // an integer argument travels in the same register, and a narrower parameter reads its low
    // part.
    EXPECT_EQ(nid<int32_t(attr_handle *, int64_t)>(c.nid)(&attr, c.value),
              c.accepted ? 0 : KERNEL_EINVAL)
        << c.nid << " " << c.value;
  }
  EXPECT_EQ(attr->values.detach_state, 1u);
  EXPECT_EQ(attr->values.policy, 3u);
  EXPECT_EQ(attr->values.inherit, 0u);
  EXPECT_EQ(attr->values.stack_size, 1024u * 1024u);
  EXPECT_EQ(attr->values.affinity, 1u);
  EXPECT_EQ(attr->values.guard_size, 0u);
  EXPECT_EQ(nid<int32_t(attr_handle *, const int32_t *)>("DzES9hQF4f4#libkernel")(&attr, nullptr),
            KERNEL_EINVAL);

  // attr_get copies a thread's fields, detach state from the thread.
  guest_thread *self = thread_self();
  auto *attr_get = nid<int32_t(guest_thread *, attr_handle *)>("x1X76arYMxU#libkernel");
  ASSERT_EQ(attr_get(self, &attr), 0);
  // The setters above left 1 here, so the 0 shows that the copy overwrites what the attribute
  // held.
  EXPECT_EQ(attr->values.detach_state, 0u);
  EXPECT_EQ(attr->values.priority, self->attr.priority);
  EXPECT_EQ(attr_get(nullptr, &attr), KERNEL_EINVAL);
  guest_thread unknown{};
  EXPECT_EQ(attr_get(&unknown, &attr), KERNEL_ESRCH);

  // Destroy sets the caller's handle to null, so a second copy is needed to show that a handle
  // kept from before the destroy is refused.
  attr_handle copy = attr;
  ASSERT_EQ(destroy(&attr), 0);
  EXPECT_EQ(attr, nullptr);
  EXPECT_EQ(destroy(&copy), KERNEL_EINVAL);
  EXPECT_EQ(get_stack(&copy, &u64), KERNEL_EINVAL);

  // POSIX forms.
  auto *posix_init = nid<int(attr_handle *)>("wtkt-teR1so#libkernel");
  auto *posix_set_detach = nid<int(attr_handle *, int32_t)>("E+tyo3lp5Lw#libkernel");
  auto *posix_set_stack = nid<int(attr_handle *, uint64_t)>("2Q0z6rnBrTE#libkernel");
  auto *posix_set_param = nid<int(attr_handle *, const int32_t *)>("euKRgm0Vn2M#libkernel");
  auto *posix_destroy = nid<int(attr_handle *)>("zHchY8ft5pk#libkernel");
  ASSERT_EQ(posix_init(&attr), 0);
  // Detach state 5 is out of range, 100 bytes is below the minimum stack size, and a null
  // parameter is refused; each answers 22, the number of EINVAL.
  EXPECT_EQ(posix_set_detach(&attr, 5), 22);
  EXPECT_EQ(posix_set_stack(&attr, 100), 22);
  EXPECT_EQ(posix_set_param(&attr, nullptr), 22);
  EXPECT_EQ(posix_set_stack(&attr, 1 << 20), 0);
  EXPECT_EQ(posix_destroy(&attr), 0);
  EXPECT_EQ(posix_destroy(&attr), 22);
}

TEST(GuestThreads, PosixCreateNamesItsThreads) {
  using posix_create_fn = int(guest_thread **, const attr_handle *, entry_fn *, void *);
  using posix_create_name_fn =
      int(guest_thread **, const attr_handle *, entry_fn *, void *, const char *);
  auto *create = nid<posix_create_fn>("OxhIB8LB-PQ#libkernel");
  auto *create_name = nid<posix_create_name_fn>("Jmi+9w9u0E4#libkernel");
  auto *join = nid<int(guest_thread *, void **)>("h9CcP3J0oVM#libkernel");
  // The body returns the host's name for its thread. It is duplicated on the heap because the
  // local array ends with the thread, and the test frees it after the join.
  entry_fn *body = [](void *) -> void * {
    char name[16];
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return strdup(name);
  };
  guest_thread *t = nullptr;
  void *name = nullptr;
  ASSERT_EQ(create(&t, nullptr, body, nullptr), 0);
  // This form takes no name, so the record and the host thread are both called "posix".
  EXPECT_STREQ(t->name, "posix");
  ASSERT_EQ(join(t, &name), 0);
  EXPECT_STREQ(static_cast<char *>(name), "posix");
  free(name);
  ASSERT_EQ(create_name(&t, nullptr, body, nullptr, "port:worker-with-long-name"), 0);
  ASSERT_EQ(join(t, &name), 0);
  // The host name keeps 15 characters: "port:" is 5, "worker-" brings it to 12, and "wit" fills
  // the rest.
  EXPECT_STREQ(static_cast<char *>(name), "port:worker-wit");
  free(name);
  EXPECT_EQ(create(nullptr, nullptr, body, nullptr), 22);
}

TEST(GuestKeys, CreateSetGetDelete) {
  auto *create = kernel<int32_t(uint32_t *, void (*)(void *))>("scePthreadKeyCreate");
  auto *remove = kernel<int32_t(uint32_t)>("scePthreadKeyDelete");
  auto *set = kernel<int32_t(uint32_t, const void *)>("scePthreadSetspecific");
  auto *get = kernel<void *(uint32_t)>("scePthreadGetspecific");
  EXPECT_EQ(create(nullptr, nullptr), KERNEL_EINVAL);
  uint32_t key = 0;
  ASSERT_EQ(create(&key, nullptr), 0);
  // Valid keys are 1 to 255, so 0 and 256 below probe the first index outside on either side.
  EXPECT_GE(key, 1u);
  EXPECT_LE(key, 255u);
  EXPECT_EQ(set(key, (void *)0x10), 0);
  EXPECT_EQ(get(key), (void *)0x10);
  // Starts as a non-null value, so the null expected below must come from the lookup on the other
  // thread: a value set on one thread is not seen on another.
  void *other = (void *)1;
  std::thread([&] { other = get(key); }).join();
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(get(0), nullptr);
  EXPECT_EQ(get(256), nullptr);
  EXPECT_EQ(set(0, nullptr), KERNEL_EINVAL);
  EXPECT_EQ(set(256, nullptr), KERNEL_EINVAL);
  ASSERT_EQ(remove(key), 0);
  // The value stays, the slot is free.
  EXPECT_EQ(get(key), (void *)0x10);
  EXPECT_EQ(remove(key), KERNEL_EINVAL);
  // Set checks that the key is in use, while the get above still answered with the old value after
  // the delete.
  EXPECT_EQ(set(key, nullptr), KERNEL_EINVAL);
  EXPECT_EQ(remove(0), KERNEL_EINVAL);
  EXPECT_EQ(remove(256), KERNEL_EINVAL);

  // POSIX forms.
  EXPECT_EQ(kernel<int(uint32_t)>("pthread_key_delete")(key), 22);
  EXPECT_EQ(kernel<int(uint32_t, const void *)>("pthread_setspecific")(key, nullptr), 22);
  EXPECT_EQ(kernel<int(uint32_t *, void (*)(void *))>("pthread_key_create")(nullptr, nullptr), 22);
}

TEST(GuestKeys, AllSlotsTaken) {
  auto *create = kernel<int32_t(uint32_t *, void (*)(void *))>("scePthreadKeyCreate");
  auto *remove = kernel<int32_t(uint32_t)>("scePthreadKeyDelete");
  std::vector<uint32_t> taken;
  uint32_t key = 0;
  while (create(&key, nullptr) == 0) taken.push_back(key);
  // With the table full, this form answers with a code whose low byte, 0x23, is 35, the same
  // number the POSIX form returns next.
  EXPECT_EQ(create(&key, nullptr), static_cast<int32_t>(0x80020023u));
  EXPECT_EQ(kernel<int(uint32_t *, void (*)(void *))>("pthread_key_create")(&key, nullptr), 35);
  // An upper limit and not an exact count, because keys made elsewhere in the process may already
  // hold some of the slots.
  EXPECT_LE(taken.size(), 255u);
  // The lowest free index is taken first.
  ASSERT_FALSE(taken.empty());
  // One index from the middle is freed while the others stay taken, so the next create has to
  // return that very index.
  const uint32_t freed = taken[taken.size() / 2];
  ASSERT_EQ(remove(freed), 0);
  ASSERT_EQ(create(&key, nullptr), 0);
  EXPECT_EQ(key, freed);
  // The freed index was taken again above, so each entry of the list is in use once more. Giving
  // them all back leaves slots for the tests that follow.
  for (uint32_t k : taken) remove(k);
}

// A destructor that sets its key again runs on the next pass; four passes at
// most.
TEST(GuestKeys, DestructorPasses) {
  auto *create = kernel<int32_t(uint32_t *, void (*)(void *))>("scePthreadKeyCreate");
  auto *remove = kernel<int32_t(uint32_t)>("scePthreadKeyDelete");
  // Static, because the destructors and the thread body are plain functions that cannot capture.
  static uint32_t sticky = 0, once = 0, no_destructor = 0;
  static std::atomic<int> sticky_runs{0}, once_runs{0};
  sticky_runs = 0;
  once_runs = 0;
  ASSERT_EQ(create(&sticky,
                   [](void *v) {
                     ++sticky_runs;
                     key_set(sticky, v);
                   }),
            0);
  ASSERT_EQ(create(&once, [](void *) { ++once_runs; }), 0);
  // A value under a key without a destructor must be passed over at thread exit, not called
  // through a null pointer.
  ASSERT_EQ(create(&no_destructor, nullptr), 0);
  run_thread([](void *) -> void * {
    key_set(sticky, (void *)1);
    key_set(once, (void *)2);
    key_set(no_destructor, (void *)3);
    return nullptr;
  });
  // Each run of the sticky destructor sets the value again, so the passes end only at their limit
  // of four. The other key's value is not set again, so its destructor runs in one pass only.
  EXPECT_EQ(sticky_runs.load(), 4);
  EXPECT_EQ(once_runs.load(), 1);
  // A null value runs nothing; runtime_thread_keys_cleanup serves host threads.
  std::thread([] {
    key_set(once, nullptr);
    runtime_thread_keys_cleanup();
    // The first cleanup saw a null value and ran nothing. This value brings the total from 1 to 2,
    // and the cleanup leaves null behind, so a further one would find nothing to run.
    key_set(once, (void *)9);
    runtime_thread_keys_cleanup();
    EXPECT_EQ(key_get(once), nullptr);
  }).join();
  EXPECT_EQ(once_runs.load(), 2);
  remove(sticky);
  remove(once);
  remove(no_destructor);
}

TEST(GuestOnce, RunsExactlyOnce) {
  auto *once = kernel<int32_t(int32_t *, void (*)())>("scePthreadOnce");
  auto *posix_once = kernel<int(int32_t *, void (*)())>("pthread_once");
  static int32_t control = 0;
  static std::atomic<int> runs{0};
  control = 0;
  runs = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      EXPECT_EQ(once(&control,
                     [] {
                       // The sleep holds the routine open long enough for the other callers to
                       // arrive while it runs. They must wait for its end, or they would read a
                       // count of 0 after their call.
                       usleep(10000);
                       ++runs;
                     }),
                0);
      // Every caller returns after the function has finished.
      EXPECT_EQ(runs.load(), 1);
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  // A word whose routine has finished holds 1.
  EXPECT_EQ(control, 1);
  EXPECT_EQ(once(nullptr, [] {}), KERNEL_EINVAL);
  EXPECT_EQ(once(&control, nullptr), KERNEL_EINVAL);
  EXPECT_EQ(posix_once(nullptr, [] {}), 22);
  // Another word has a state of its own, so the same counter goes up to 2.
  int32_t fresh = 0;
  EXPECT_EQ(posix_once(&fresh, [] { ++runs; }), 0);
  EXPECT_EQ(runs.load(), 2);
}

// Callers racing on fresh words, round after round: the routine runs once
// per word however the callers' probes and swaps interleave.
TEST(GuestOnce, RacingCallersOnFreshWords) {
  auto *once = kernel<int32_t(int32_t *, void (*)())>("scePthreadOnce");
  static std::atomic<int> runs{0};
  for (int round = 0; round < 300; ++round) {
    // A new word each round, so each round races through the first call again.
    int32_t control = 0;
    runs = 0;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        // Spins instead of sleeping, so that the four callers reach the word as close together as
        // possible once the flag is set.
        while (!go.load()) {}
        EXPECT_EQ(once(&control, [] { ++runs; }), 0);
      });
    }
    go = true;
    // All threads are joined before the ASSERTs: leaving the test while one is still joinable
    // would end the process.
    for (std::thread &t : threads) t.join();
    ASSERT_EQ(runs.load(), 1) << "round " << round;
    ASSERT_EQ(control, 1);
  }
}

TEST(GuestHostThreads, AttachGivesAGuestIdentity) {
  struct seen_state {
    int length;
    guest_thread *record;
    void *gs0;
    std::string name;
    int32_t *err;
  };
  auto attach = [](const char *name) {
    seen_state s{};
    // Each attach happens on a new host thread, which leaves the identity of the test's own thread
    // alone.
    std::thread([&] {
      s.length = runtime_thread_attach_host(name);
      s.record = runtime_thread_current();
      s.gs0 = read_gs0();
      // Copied into a string at once, because the second attach below overwrites the name in the
      // record.
      s.name = s.record->name;
      s.err = runtime_errno();
      *s.err = 99;
      // A second attach renames the same record.
      runtime_thread_attach_host("again");
      EXPECT_EQ(runtime_thread_current(), s.record);
      EXPECT_STREQ(s.record->name, "again");
    }).join();
    return s;
  };
  *runtime_errno() = 0;
  const seen_state plain = attach(nullptr);
  // Attach returns the length of the name it kept: 4 for the default "host", and 31 for the
  // 40-character name further down, which is cut.
  EXPECT_EQ(plain.length, 4);
  EXPECT_EQ(plain.name, "host");
  // The host thread has ended by now, yet its record and control block can still be read.
  EXPECT_TRUE(plain.record->host_owned);
  EXPECT_EQ(plain.gs0, plain.record->tcb);
  EXPECT_EQ(static_cast<void **>(plain.record->tcb)[2], plain.record);

  const seen_state named = attach("port:hle-with-a-name-of-forty-chars-long");
  EXPECT_EQ(named.length, 31);
  EXPECT_EQ(named.name, "port:hle-with-a-name-of-forty-c");
  EXPECT_NE(named.record, plain.record);
  // Each thread has its own guest errno.
  EXPECT_EQ(*runtime_errno(), 0);
  // __error is the same per-thread word.
  EXPECT_EQ(nid<int32_t *()>("9BcDykPmo1I#libkernel")(), runtime_errno());

  // A host-owned record cannot be joined, but it can be detached.
  EXPECT_EQ(thread_join(named.record, nullptr), KERNEL_ESRCH);
}

TEST(GuestHostThreads, AttachMainNamesTheRecord) {
  // Runs on a thread of its own, so that the test's thread is not the one renamed to "main".
  std::thread([] {
    guest_thread *record = static_cast<guest_thread *>(runtime_thread_attach_main());
    EXPECT_STREQ(record->name, "main");
    EXPECT_EQ(record, runtime_thread_current());
    EXPECT_EQ(read_gs0(), record->tcb);
  }).join();
}

TEST(ModuleTls, BlocksPerThreadFromTheTemplate) {
  static const uint8_t image[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  runtime_set_module_tls(3, image, sizeof(image), 32);
  struct tls_index {
    uint64_t module, offset;
  };
  // The block is 32 bytes long, so offset 31 is its last byte.
  tls_index first{3, 0}, last{3, 31};
  // Two threads alive at once, each with its own block.
  uint8_t *b = nullptr;
  uint8_t b0 = 0;
  std::thread([&] {
    uint8_t *a = static_cast<uint8_t *>(guest_tls_get_addr(&first));
    EXPECT_EQ(static_cast<uint8_t *>(guest_tls_get_addr(&last)), a + 31);
    EXPECT_EQ(memcmp(a, image, 8), 0);
    for (int i = 8; i < 32; ++i) EXPECT_EQ(a[i], 0);
    a[0] = 0x42;
    EXPECT_EQ(*static_cast<uint8_t *>(guest_tls_get_addr(&first)), 0x42);
    // The inner thread starts while the outer one is still alive. Its block therefore cannot reuse
    // the outer one's memory, and two different addresses really mean two blocks.
    std::thread([&] {
      b = static_cast<uint8_t *>(guest_tls_get_addr(&first));
      b0 = b[0];
    }).join();
    EXPECT_NE(a, b);
  }).join();
  // The first thread had already written 0x42 to its own first byte, so the 9 shows that the
  // second block was filled from the template.
  EXPECT_EQ(b0, 9);
  // libc's slot is module id 2.
  runtime_set_libc_tls(image + 4, 4, 4);
  tls_index libc{2, 1};
  EXPECT_EQ(*static_cast<uint8_t *>(guest_tls_get_addr(&libc)), 4);
}

// A game thread's blocks of module TLS end with it: many short threads that
// each touch a 64 KiB module leave the heap about where it was.
TEST(ModuleTls, BlocksEndWithTheirThreads) {
  static const uint8_t image[16] = {1};
  runtime_set_module_tls(6, image, sizeof(image), 64 * 1024);
  static struct { uint64_t module, offset; } index{6, 0};
  entry_fn *touch = +[](void *) -> void * { return guest_tls_get_addr(&index); };
  // Counts the bytes in use inside the allocator's arenas and those it maps separately, so a block
  // shows up whichever way it was allocated.
  auto heap = [] {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long>(m.uordblks + m.hblkhd);
  };
  guest_thread *t = nullptr;
  // One thread runs before the first measurement, so that memory allocated once and kept does not
  // count as growth.
  ASSERT_EQ(thread_create(&t, nullptr, touch, nullptr, "module tls"), 0);
  ASSERT_EQ(thread_join(t, nullptr), 0);
  const long before = heap();
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(thread_create(&t, nullptr, touch, nullptr, "module tls"), 0);
    ASSERT_EQ(thread_join(t, nullptr), 0);
  }
  // If the blocks stayed behind, 64 threads of 64 KiB each would add 4 MiB. The limit of 1 MiB is
  // well below that and leaves room for small records that remain.
  EXPECT_LT(heap() - before, 1024 * 1024);
}

TEST(ModuleTlsDeathTest, UnsupportedIdsAndOffsetsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static const uint8_t image[4] = {};
  EXPECT_EXIT(runtime_set_module_tls(8, image, 4, 4), testing::ExitedWithCode(21),
              "^STOP: unsupported TLS module id\n$");
  EXPECT_EXIT(runtime_set_module_tls(1, image, 4, 4), testing::ExitedWithCode(21),
              "^STOP: unsupported TLS module id\n$");
  struct tls_index {
    uint64_t module, offset;
  };
  // Module 4 gets no template in this child, offset 16 is one past the last byte of module 5's
  // 16-byte block, and 1 and 8 are ids that setting a template refuses too.
  for (tls_index index : {tls_index{4, 0}, tls_index{5, 16}, tls_index{1, 0}, tls_index{8, 0}}) {
    EXPECT_EXIT(
        {
          runtime_set_module_tls(5, image, 4, 16);
          guest_tls_get_addr(&index);
        },
        testing::ExitedWithCode(21), "^STOP: unsupported TLS module/offset\n$")
        << index.module << "+" << index.offset;
  }
}

TEST(GuestThreads, ReportLine) {
  testing::internal::CaptureStdout();
  runtime_thread_report();
  const std::string line = testing::internal::GetCapturedStdout();
  // The counts depend on which tests ran before in the same process, so only the form of the line
  // is checked, and the match covers all of the output.
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      line, "Runtime: guest threads created=[0-9]+, exited=[0-9]+, joined=[0-9]+\n"))
      << line;
}

}  // namespace
}  // namespace thread_test
