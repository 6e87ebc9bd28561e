// The GPU's interrupt lines. The command processor raises them; the emulated
// graphics and video-output libraries register what happens then.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <queue>
#include <string_view>
#include <unordered_map>

#include "common/singleton.h"
#include "common/types.h"

namespace Platform {

enum class InterruptId : u32 {
    Compute0RelMem = 0,
    Compute1RelMem = 1,
    Compute2RelMem = 2,
    Compute3RelMem = 3,
    Compute4RelMem = 4,
    Compute5RelMem = 5,
    Compute6RelMem = 6,
    GfxFlip = 8,
    GpuIdle = 9,
    GfxEop = 64,
};

// The highest id a handler may be registered for or signalled.
inline constexpr u32 kMaxInterruptId = 64;

// Name of an id; empty for ids without one.
std::string_view InterruptName(InterruptId id);

using IrqHandler = std::function<void(InterruptId)>;

class IrqController {
public:
    // Adds the persistent handler of `owner` for `id`. A second handler of
    // the same owner for the same id is fatal.
    void Register(InterruptId id, IrqHandler handler, void* owner);

    // Queues a handler that runs once, at a later signal of `id`.
    void RegisterOnce(InterruptId id, IrqHandler handler);

    // Removes the owner's persistent handler for `id`, if there is one.
    void Unregister(InterruptId id, void* owner);

    // Runs every persistent handler of `id`, then the oldest one-shot handler
    // if any. Handlers run under the id's mutex and must not register,
    // unregister or signal the same id.
    void Signal(InterruptId id);

private:
    struct IrqContext {
        std::mutex m_lock;
        std::unordered_map<void*, IrqHandler> persistent_handlers;
        std::queue<IrqHandler> one_time_subscribers;
    };

    std::array<IrqContext, kMaxInterruptId + 1> irq_contexts;
};

using IrqC = Common::Singleton<IrqController>;

} // namespace Platform
