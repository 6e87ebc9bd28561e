// The thread that submits the readback slots guest threads claimed
// (ORVANE_FAULT_GUEST_SUBMIT). A guest thread comes from its fault handler,
// where a driver call (a queue submission may allocate or lock) is not
// safe: it claims its job's submission by compare-and-swap, then hands the
// job's slot here with one atomic OR and a futex wake, both safe in a
// signal handler, and waits for the job's submit state. This thread makes
// the submission, stores the tick and publishes the submitted state.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "common/types.h"

namespace VideoCore {

class FaultSubmitter {
public:
    // `submit` (job slot) runs on the submitter's thread.
    explicit FaultSubmitter(std::function<void(u32)> submit);
    // Serves what was requested, then stops and joins the thread.
    ~FaultSubmitter();
    FaultSubmitter(const FaultSubmitter&) = delete;
    FaultSubmitter& operator=(const FaultSubmitter&) = delete;

    // Asks for job slot `slot` (below 32) to be submitted. Safe in a signal
    // handler: no lock, no allocation, no call but the futex wake.
    void Request(u32 slot);
    // Submissions made so far.
    u64 Served() const {
        return served.load(std::memory_order_acquire);
    }

private:
    void Loop();

    std::function<void(u32)> submit;
    std::atomic<u32> pending{0};
    std::atomic<u32> wake{0};
    std::atomic<bool> stopping{false};
    std::atomic<u64> served{0};
    std::thread thread;
};

} // namespace VideoCore
