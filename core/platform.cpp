/*
 * Delivers interrupts to registered handlers. Each interrupt id has its own lock, a table of
 * persistent handlers keyed by owner and a queue of one-time handlers. Signal runs every
 * persistent handler of the id and then at most one from the queue, all on the calling thread.
 */
#include "core/platform.h"

#include "common/assert.h"
#include "common/logging/log.h"

namespace Platform {

std::string_view InterruptName(InterruptId id) {
    switch (id) {
    case InterruptId::Compute0RelMem:
        return "Compute0RelMem";
    case InterruptId::Compute1RelMem:
        return "Compute1RelMem";
    case InterruptId::Compute2RelMem:
        return "Compute2RelMem";
    case InterruptId::Compute3RelMem:
        return "Compute3RelMem";
    case InterruptId::Compute4RelMem:
        return "Compute4RelMem";
    case InterruptId::Compute5RelMem:
        return "Compute5RelMem";
    case InterruptId::Compute6RelMem:
        return "Compute6RelMem";
    case InterruptId::GfxFlip:
        return "GfxFlip";
    case InterruptId::GpuIdle:
        return "GpuIdle";
    case InterruptId::GfxEop:
        return "GfxEop";
    }
    // Reached only by a value that matches no case, since each case returns.
    return "";
}

void IrqController::Register(InterruptId id, IrqHandler handler, void* owner) {
    const u32 index = static_cast<u32>(id);
    ASSERT_MSG(index <= kMaxInterruptId, "Invalid IRQ number");
    auto& irq = irq_contexts[index];
    std::scoped_lock lock{irq.m_lock};
    // An owner can hold one handler per interrupt, but may register for several interrupts.
    ASSERT_MSG(!irq.persistent_handlers.contains(owner), "The handler is already registered!");
    irq.persistent_handlers.emplace(owner, std::move(handler));
}

void IrqController::RegisterOnce(InterruptId id, IrqHandler handler) {
    const u32 index = static_cast<u32>(id);
    ASSERT_MSG(index <= kMaxInterruptId, "Invalid IRQ number");
    auto& irq = irq_contexts[index];
    std::scoped_lock lock{irq.m_lock};
    irq.one_time_subscribers.push(std::move(handler));
}

void IrqController::Unregister(InterruptId id, void* owner) {
    const u32 index = static_cast<u32>(id);
    ASSERT_MSG(index <= kMaxInterruptId, "Invalid IRQ number");
    auto& irq = irq_contexts[index];
    // Waits for a Signal of this id running on another thread, so the owner's handler is not in
    // progress there once this returns.
    std::scoped_lock lock{irq.m_lock};
    irq.persistent_handlers.erase(owner);
}

void IrqController::Signal(InterruptId id) {
    const u32 index = static_cast<u32>(id);
    ASSERT_MSG(index <= kMaxInterruptId, "Unexpected IRQ signaled");
    auto& irq = irq_contexts[index];
    // Held while the handlers run, so other threads that register, unregister or signal this id
    // wait for them.
    std::scoped_lock lock{irq.m_lock};
    LOG_TRACE(Core, "IRQ signaled: {}", InterruptName(id));
    for (auto& [owner, handler] : irq.persistent_handlers) {
        handler(id);
    }
    // Takes only the oldest entry: two RegisterOnce calls need two signals, the first serving the
    // earlier call.
    if (!irq.one_time_subscribers.empty()) {
        IrqHandler handler = std::move(irq.one_time_subscribers.front());
        irq.one_time_subscribers.pop();
        handler(id);
    }
}

} // namespace Platform
