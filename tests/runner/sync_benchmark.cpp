// The guest mutex beside a plain pthread mutex (and an error-checking one,
// the host type of a statically initialised guest mutex), in one run: an uncontended
// lock and unlock, two threads contending for one mutex, and a strict
// handoff of a turn between two threads through a condition variable.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runner/imports.h"
#include "runner/lifecycle.h"
#include "runner/nid_tables.h"

namespace {

using slot_t = uintptr_t;

template <typename F>
F *bound(const char *function) {
  runtime_start(1);
  for (size_t i = 0; i < export_nids_count; ++i) {
    if (strcmp(export_nids[i].function, function) != 0) continue;
    if (void *host = runtime_resolve(export_nids[i].import_name, 0)) return reinterpret_cast<F *>(host);
  }
  fprintf(stderr, "%s does not resolve\n", function);
  abort();
}

auto *MutexLock = bound<int32_t(slot_t *)>("scePthreadMutexLock");
auto *MutexUnlock = bound<int32_t(slot_t *)>("scePthreadMutexUnlock");
auto *CondWait = bound<int32_t(slot_t *, slot_t *)>("scePthreadCondWait");
auto *CondSignal = bound<int32_t(slot_t *)>("scePthreadCondSignal");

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

BENCHMARK_TEMPLATE(Uncontended, guest_kind);
BENCHMARK_TEMPLATE(Uncontended, pthread_kind);
BENCHMARK_TEMPLATE(Uncontended, pthread_errorcheck_kind);
BENCHMARK_TEMPLATE(Contended, guest_kind)->Threads(2)->UseRealTime();
BENCHMARK_TEMPLATE(Contended, pthread_kind)->Threads(2)->UseRealTime();
BENCHMARK_TEMPLATE(Contended, pthread_errorcheck_kind)->Threads(2)->UseRealTime();
BENCHMARK_TEMPLATE(Handoff, guest_kind)->Threads(2)->UseRealTime();
BENCHMARK_TEMPLATE(Handoff, pthread_kind)->Threads(2)->UseRealTime();
BENCHMARK_TEMPLATE(Handoff, pthread_errorcheck_kind)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
