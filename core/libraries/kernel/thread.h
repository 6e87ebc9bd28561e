// The host thread of an emulated library: a stoppable thread attached to
// the runtime as the guest thread "port:hle" before its body runs (its body
// may call the game's own functions), with a finished flag shared with the
// running body. Join may be called by several threads at once and by the
// thread itself; the thread is released (joined or detached) exactly once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace Libraries::Kernel {

class Thread {
public:
    Thread() = default;
    ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts `body` on a new thread; a thread held before is stopped and
    // joined first.
    void Run(std::function<void(std::stop_token)> body);
    // Returns once the body has finished, also after the body detached
    // itself (from the thread itself: detaches it and returns at once).
    void Join();
    bool Joinable();
    void RequestStop();

private:
    std::mutex mutex;
    std::jthread thread;
    // The running body's thread; kept after the body detaches itself.
    std::thread::id body_id;
    std::stop_source stop{std::nostopstate};
    std::shared_ptr<std::atomic<bool>> finished;
};

} // namespace Libraries::Kernel
