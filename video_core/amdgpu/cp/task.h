// The resumable parsing task of one command buffer: a C++20 coroutine that
// runs packets until it must wait (for guest memory, another engine or a
// child buffer) and then suspends, handing the thread back to the command
// processor's loop.
#pragma once

#include <coroutine>
#include <exception>
#include <utility>

#include "common/assert.h"

namespace AmdGpu {

class Task {
public:
    struct promise_type {
        // Why the task last suspended: true when it waits for something only
        // another thread (or the GPU) can change, so the loop may back off.
        bool waiting = false;

        Task get_return_object() {
            return Task{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        // Nothing runs until the owner resumes the task.
        std::suspend_always initial_suspend() noexcept {
            return {};
        }
        // Finished tasks stay suspended so that done() can be asked; the
        // owner destroys them.
        std::suspend_always final_suspend() noexcept {
            return {};
        }
        void return_void() noexcept {}
        void unhandled_exception() noexcept {
            try {
                std::rethrow_exception(std::current_exception());
            } catch (const std::exception& e) {
                UNREACHABLE_MSG("Unhandled exception: {}", e.what());
            } catch (...) {
                UNREACHABLE_MSG("Unhandled exception: {}", "unknown");
            }
        }
    };
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle handle) : handle{handle} {}
    Task(Task&& other) noexcept : handle{std::exchange(other.handle, {})} {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            Destroy();
            handle = std::exchange(other.handle, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        Destroy();
    }

    explicit operator bool() const {
        return static_cast<bool>(handle);
    }
    // Runs the parser until its next suspension point.
    void Resume() {
        handle.promise().waiting = false;
        handle.resume();
    }
    bool Done() const {
        return handle.done();
    }
    // True when the task suspended on a wait (not on a yield or a child).
    bool Waiting() const {
        return handle && !handle.done() && handle.promise().waiting;
    }
    // Frees the task's frame; a suspended task is not resumed again.
    void Destroy() {
        if (handle) {
            std::exchange(handle, {}).destroy();
        }
    }

private:
    Handle handle{};
};

// Suspends the current task. A waiting suspension tells the loop that only
// another thread can make this task progress.
struct TaskSuspend {
    bool waiting = false;

    bool await_ready() const noexcept {
        return false;
    }
    void await_suspend(Task::Handle handle) const noexcept {
        handle.promise().waiting = waiting;
    }
    void await_resume() const noexcept {}
};

inline constexpr TaskSuspend kYield{false};
inline constexpr TaskSuspend kWait{true};

} // namespace AmdGpu
