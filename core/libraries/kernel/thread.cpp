#include "core/libraries/kernel/thread.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "interface/runtime_api.h"

namespace Libraries::Kernel {

Thread::~Thread() {
    RequestStop();
    Join();
}

void Thread::Run(std::function<void(std::stop_token)> body) {
    if (Joinable()) {
        RequestStop();
        Join();
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::scoped_lock lock{mutex};
    finished = flag;
    thread = std::jthread([body = std::move(body), flag](std::stop_token stoken) {
        runtime_thread_attach_host("port:hle");
        body(stoken);
        flag->store(true, std::memory_order_release);
    });
    body_id = thread.get_id();
    stop = thread.get_stop_source();
}

bool Thread::Joinable() {
    std::scoped_lock lock{mutex};
    return thread.joinable();
}

void Thread::RequestStop() {
    std::scoped_lock lock{mutex};
    // Also reaches a body that detached itself.
    stop.request_stop();
}

void Thread::Join() {
    std::shared_ptr<std::atomic<bool>> flag;
    bool released = false;
    {
        std::scoped_lock lock{mutex};
        if (body_id == std::this_thread::get_id()) {
            if (thread.joinable()) {
                thread.detach();
            }
            return;
        }
        if (finished == nullptr) {
            return;
        }
        flag = finished;
        if (!thread.joinable()) {
            // Released already (joined, or detached by its own body, which
            // may still run): wait until the body has finished.
            released = true;
        }
    }
    // Waiting happens without the lock, so that the thread can still detach
    // itself from its own body; only one caller then releases it.
    while (!flag->load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    if (released) {
        return;
    }
    std::scoped_lock lock{mutex};
    if (!thread.joinable() || finished != flag) {
        return; // released by another caller, or by the thread itself
    }
    try {
        thread.join();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "HLE thread: join failed (%s); waiting for it to finish\n",
                     error.what());
        for (int i = 0; i < 5000 && !flag->load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        if (thread.joinable()) {
            thread.detach();
        }
    }
}

} // namespace Libraries::Kernel
