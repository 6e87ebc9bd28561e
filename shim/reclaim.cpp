/*
 * Passes last references through a mutex-guarded list to one detached thread, which sleeps until
 * the list holds something and then drops it all. Later starts that thread on the first reference
 * it accepts, so a run with the switch off never has it.
 */
#include "shim/reclaim.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/switches.h"
#include "common/thread.h"

namespace ToviReclaim {

namespace {

// Never destroyed: the detached thread may still wait on it at exit.
struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::shared_ptr<const void>> pending;
};

State& TheState() {
    static State* state = new State;
    return *state;
}

void ReclaimThread() {
    Common::SetCurrentThreadName("port:Reclaim");
    sched_param param{};
    if (sched_setscheduler(0, SCHED_IDLE, &param) != 0) {
        // Where the idle class is refused, this thread alone gets the weakest nice value.
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
    }
    State& state = TheState();
    for (;;) {
        std::vector<std::shared_ptr<const void>> taken;
        {
            std::unique_lock lock{state.mutex};
            state.cv.wait(lock, [&] { return !state.pending.empty(); });
            // Taking the whole list lets the destructors run with the mutex released, so callers
            // of Later don't wait for them and a destructor may itself call Later.
            taken.swap(state.pending);
        }
        taken.clear();
    }
}

} // namespace

bool Enabled() {
    static const bool enabled = Common::Switch::Flag(Common::Switch::Env("TOVI_ASYNC_FREE"));
    return enabled;
}

void Later(std::shared_ptr<const void> reference) {
    if (!reference || !Enabled() || reference.use_count() > 1) {
        return;
    }
    static std::once_flag started;
    std::call_once(started, [] { std::thread(ReclaimThread).detach(); });
    State& state = TheState();
    {
        std::scoped_lock lock{state.mutex};
        state.pending.push_back(std::move(reference));
    }
    state.cv.notify_one();
}

} // namespace ToviReclaim
