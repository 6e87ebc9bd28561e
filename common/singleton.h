// The process-wide instance of a class, created on first use and destroyed
// at exit.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace Common {

template <typename T>
class Singleton {
public:
    // Returns the instance, creating it (value-initialised) when absent. Safe
    // to call from several threads at once.
    static T* Instance() {
        if (T* existing = s_ready.load(std::memory_order_acquire)) {
            return existing;
        }
        std::scoped_lock lock{s_create_mutex};
        if (!m_instance) {
            m_instance = std::make_unique<T>();
        }
        s_ready.store(m_instance.get(), std::memory_order_release);
        return m_instance.get();
    }

    // The owning pointer; null until the first Instance call.
    static inline std::unique_ptr<T> m_instance;

private:
    static inline std::atomic<T*> s_ready{nullptr};
    static inline std::mutex s_create_mutex;
};

} // namespace Common
