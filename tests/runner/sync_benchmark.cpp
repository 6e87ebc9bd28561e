// The guest synchronisation objects beside their pthread twins, in one run.
// Mutexes beside a plain pthread mutex (and an error-checking one, the host
// type of a statically initialised guest mutex): an uncontended lock and
// unlock, two threads contending for one mutex, and a strict handoff of a
// turn between two threads through a condition variable. Read-write locks
// beside pthread_rwlock_t: a read lock and unlock alone and by four threads
// at once, and a write lock and unlock. Semaphores beside sem_t (a signal
// and a poll) and event flags beside a mutex-guarded pattern with a
// condition variable (a set and a clearing poll; a set and a clearing wait
// for the bit just set, which returns at once). The rwlock, semaphore and
// event flag cases run with 0 and with 1000 other objects of the kind alive.
// The process has had a second thread before any case runs (see main in
// memory_benchmark.cpp), as a game's has.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <semaphore.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "runner/imports.h"
#include "runner/lifecycle.h"
#include "runner/nid_tables.h"

namespace sync_benchmark {
namespace {

using slot_t = uintptr_t;

template <typename F>
F *bound(const char *function) {
  runtime_start(1);
  for (size_t i = 0; i < export_nids_count; ++i) {
    if (strcmp(export_nids[i].function, function) != 0) continue;
    if (void *host = runtime_resolve(export_nids[i].import_name, 0))
      return reinterpret_cast<F *>(host);
  }
  fprintf(stderr, "%s does not resolve\n", function);
  abort();
}

auto *MutexLock = bound<int32_t(slot_t *)>("scePthreadMutexLock");
auto *MutexUnlock = bound<int32_t(slot_t *)>("scePthreadMutexUnlock");
auto *CondWait = bound<int32_t(slot_t *, slot_t *)>("scePthreadCondWait");
auto *CondSignal = bound<int32_t(slot_t *)>("scePthreadCondSignal");
auto *RwRead = bound<int32_t(slot_t *)>("scePthreadRwlockRdlock");
auto *RwWrite = bound<int32_t(slot_t *)>("scePthreadRwlockWrlock");
auto *RwUnlock = bound<int32_t(slot_t *)>("scePthreadRwlockUnlock");
auto *CreateSema =
    bound<int32_t(uint32_t *, const char *, uint32_t, int32_t, int32_t, const void *)>(
        "sceKernelCreateSema");
auto *SignalSema = bound<int32_t(uint32_t, int32_t)>("sceKernelSignalSema");
auto *PollSema = bound<int32_t(uint32_t, int32_t)>("sceKernelPollSema");
auto *CreateFlag = bound<int32_t(uint64_t *, const char *, uint32_t, uint64_t, const void *)>(
    "sceKernelCreateEventFlag");
auto *SetFlag = bound<int32_t(uint64_t, uint64_t)>("sceKernelSetEventFlag");
auto *PollFlag = bound<int32_t(uint64_t, uint64_t, uint32_t, uint64_t *)>("sceKernelPollEventFlag");
auto *WaitFlag =
    bound<int32_t(uint64_t, uint64_t, uint32_t, uint64_t *, uint32_t *)>("sceKernelWaitEventFlag");

constexpr uint32_t FLAG_MULTIPLE = 0x20, WAIT_OR_CLEAR = 0x02 | 0x20, WAIT_AND_CLEAR = 0x01 | 0x20;

// The two kinds side by side.
struct guest_kind {
  slot_t mutex = 0, cond = 0;  // statically initialised
  void lock() { MutexLock(&mutex); }
  void unlock() { MutexUnlock(&mutex); }
  void wait() { CondWait(&cond, &mutex); }
  void signal() { CondSignal(&cond); }
};

struct pthread_kind {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  void lock() { pthread_mutex_lock(&mutex); }
  void unlock() { pthread_mutex_unlock(&mutex); }
  void wait() { pthread_cond_wait(&cond, &mutex); }
  void signal() { pthread_cond_signal(&cond); }
};

// The host type a statically initialised guest mutex becomes.
struct pthread_errorcheck_kind : pthread_kind {
  pthread_errorcheck_kind() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);
  }
};

template <typename Kind>
void Uncontended(benchmark::State &state) {
  static Kind kind;
  for (auto _ : state) {
    kind.lock();
    kind.unlock();
  }
}

template <typename Kind>
void Contended(benchmark::State &state) {
  static Kind kind;
  static uint64_t count;
  for (auto _ : state) {
    kind.lock();
    benchmark::DoNotOptimize(++count);
    kind.unlock();
  }
}

// Each iteration is one pass of the turn to the other thread.
template <typename Kind>
void Handoff(benchmark::State &state) {
  static Kind kind;
  static int turn;
  const int me = state.thread_index();
  if (me == 0) turn = 0;
  for (auto _ : state) {
    kind.lock();
    while (turn != me) kind.wait();
    turn = 1 - me;
    kind.signal();
    kind.unlock();
  }
}

// The measured object is made first and the others after it, so that a
// registry searched newest first has to pass all of them.
template <typename Kind>
Kind &with_others(int64_t others) {
  static Kind measured;
  static std::deque<Kind> rest;
  while (static_cast<int64_t>(rest.size()) < others) rest.emplace_back().touch();
  return measured;
}

struct guest_rwlock {
  slot_t lock = 0;  // made at first use
  void touch() { read(), unlock(); }
  void read() { RwRead(&lock); }
  void write() { RwWrite(&lock); }
  void unlock() { RwUnlock(&lock); }
};

struct pthread_rwlock {
  pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
  void touch() { read(), unlock(); }
  void read() { pthread_rwlock_rdlock(&lock); }
  void write() { pthread_rwlock_wrlock(&lock); }
  void unlock() { pthread_rwlock_unlock(&lock); }
};

struct guest_sema {
  uint32_t id = 0;
  guest_sema() { CreateSema(&id, "bench", 1, 0, 1 << 20, nullptr); }
  void touch() {}
  void signal() { SignalSema(id, 1); }
  int32_t poll() { return PollSema(id, 1); }
};

struct host_sema {
  sem_t sema;
  host_sema() { sem_init(&sema, 0, 0); }
  void touch() {}
  void signal() { sem_post(&sema); }
  int32_t poll() { return sem_trywait(&sema); }
};

struct guest_flag {
  uint64_t id = 0;
  guest_flag() { CreateFlag(&id, "bench", FLAG_MULTIPLE, 0, nullptr); }
  void touch() {}
  void set() { SetFlag(id, 1); }
  int32_t poll() {
    uint64_t seen = 0;
    return PollFlag(id, 1, WAIT_OR_CLEAR, &seen);
  }
  int32_t wait() {
    uint64_t seen = 0;
    return WaitFlag(id, 1, WAIT_AND_CLEAR, &seen, nullptr);
  }
};

// A pattern under a mutex whose changes wake a condition variable: what an
// event flag is made of on the host.
struct host_flag {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  uint64_t pattern = 0;
  void touch() {}
  void set() {
    pthread_mutex_lock(&mutex);
    pattern |= 1;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&mutex);
  }
  int32_t poll() {
    pthread_mutex_lock(&mutex);
    const bool hit = (pattern & 1) != 0;
    pattern &= ~uint64_t{1};
    pthread_mutex_unlock(&mutex);
    return hit ? 0 : 1;
  }
  int32_t wait() {
    pthread_mutex_lock(&mutex);
    while ((pattern & 1) == 0) pthread_cond_wait(&changed, &mutex);
    pattern &= ~uint64_t{1};
    pthread_mutex_unlock(&mutex);
    return 0;
  }
};

template <typename Kind>
void RwReadLock(benchmark::State &state) {
  Kind &kind = with_others<Kind>(state.range(0));
  for (auto _ : state) {
    kind.read();
    kind.unlock();
  }
}

template <typename Kind>
void RwWriteLock(benchmark::State &state) {
  Kind &kind = with_others<Kind>(state.range(0));
  for (auto _ : state) {
    kind.write();
    kind.unlock();
  }
}

template <typename Kind>
void SemaSignalPoll(benchmark::State &state) {
  Kind &kind = with_others<Kind>(state.range(0));
  for (auto _ : state) {
    kind.signal();
    benchmark::DoNotOptimize(kind.poll());
  }
}

template <typename Kind>
void FlagSetPoll(benchmark::State &state) {
  Kind &kind = with_others<Kind>(state.range(0));
  for (auto _ : state) {
    kind.set();
    benchmark::DoNotOptimize(kind.poll());
  }
}

template <typename Kind>
void FlagSetWait(benchmark::State &state) {
  Kind &kind = with_others<Kind>(state.range(0));
  for (auto _ : state) {
    kind.set();
    benchmark::DoNotOptimize(kind.wait());
  }
}

BENCHMARK_TEMPLATE(Uncontended, guest_kind);
BENCHMARK_TEMPLATE(Uncontended, pthread_kind);
BENCHMARK_TEMPLATE(Uncontended, pthread_errorcheck_kind);
BENCHMARK_TEMPLATE(Contended, guest_kind)->Threads(2)->UseRealTime();
BENCHMARK_TEMPLATE(Contended, pthread_kind)->Threads(2)->UseRealTime();
BENCHMARK_TEMPLATE(Contended, pthread_errorcheck_kind)->Threads(2)->UseRealTime();
BENCHMARK_TEMPLATE(Handoff, guest_kind)->Threads(2)->UseRealTime();
BENCHMARK_TEMPLATE(Handoff, pthread_kind)->Threads(2)->UseRealTime();
BENCHMARK_TEMPLATE(Handoff, pthread_errorcheck_kind)->Threads(2)->UseRealTime();
BENCHMARK_TEMPLATE(RwReadLock, guest_rwlock)->Arg(0)->Arg(1000);
BENCHMARK_TEMPLATE(RwReadLock, pthread_rwlock)->Arg(0)->Arg(1000);
BENCHMARK_TEMPLATE(RwReadLock, guest_rwlock)->Arg(0)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(RwReadLock, pthread_rwlock)->Arg(0)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(RwWriteLock, guest_rwlock)->Arg(0)->Arg(1000);
BENCHMARK_TEMPLATE(RwWriteLock, pthread_rwlock)->Arg(0)->Arg(1000);
BENCHMARK_TEMPLATE(SemaSignalPoll, guest_sema)->Arg(0)->Arg(1000);
BENCHMARK_TEMPLATE(SemaSignalPoll, host_sema)->Arg(0)->Arg(1000);
BENCHMARK_TEMPLATE(FlagSetPoll, guest_flag)->Arg(0)->Arg(1000);
BENCHMARK_TEMPLATE(FlagSetPoll, host_flag)->Arg(0)->Arg(1000);
BENCHMARK_TEMPLATE(FlagSetWait, guest_flag)->Arg(0)->Arg(1000);
BENCHMARK_TEMPLATE(FlagSetWait, host_flag)->Arg(0)->Arg(1000);

}  // namespace
}  // namespace sync_benchmark
