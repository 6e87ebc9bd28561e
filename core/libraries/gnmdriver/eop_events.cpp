// End-of-pipe events: a GraphicsCore event in the game's kernel queue and a
// persistent handler of the GPU interrupt with the event's id that triggers
// it.
#include <memory>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/libraries/guest_args.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/event_queues.h"
#include "core/platform.h"

namespace Libraries::GnmDriver {

using Kernel::OrbisKernelEvent;

s32 sceGnmAddEqEvent(s64 equeue, u64 id, void* udata) {
    LOG_TRACE(Lib_GnmDriver, "called");
    const Kernel::EqueuePtr queue = Kernel::GetEqueue(equeue);
    if (!queue) {
        return Kernel::kErrorEbadf;
    }
    const u32 irq = static_cast<u32>(id);
    // An id no interrupt line has, or a second event of this id in the same
    // queue, is the game's error to hear about, not a reason to stop.
    if (irq > Platform::kMaxInterruptId) {
        LOG_ERROR(Lib_GnmDriver, "Event id {} names no GPU interrupt", id);
        return Kernel::kErrorEinval;
    }
    if (!queue->ClaimInterrupt(irq)) {
        LOG_ERROR(Lib_GnmDriver, "Event id {} is already in queue {}", id, queue->Name());
        return Kernel::kErrorEexist;
    }
    Kernel::EqueueEvent event;
    event.event.ident = id;
    event.event.filter = OrbisKernelEvent::Filter::GraphicsCore;
    event.event.flags = OrbisKernelEvent::kAdd;
    event.event.data = id;
    event.event.udata = reinterpret_cast<u64>(udata);
    queue->AddEvent(event);
    const std::weak_ptr<Kernel::EqueueInternal> weak = queue;
    auto* controller = Platform::IrqC::Instance();
    controller->Register(
        static_cast<Platform::InterruptId>(irq),
        [weak, id](Platform::InterruptId raised) {
            ASSERT_MSG(static_cast<u32>(raised) == static_cast<u32>(id),
                       "An unexpected IRQ occured");
            const u32 line = static_cast<u32>(raised);
            if (line > 6 && line != 64) {
                return;
            }
            if (const auto target = weak.lock()) {
                target->TriggerEvent(id, OrbisKernelEvent::Filter::GraphicsCore, id);
            }
        },
        queue.get());
    // A queue deleted meanwhile took its handlers before this one arrived.
    if (queue->Closed()) {
        controller->Unregister(static_cast<Platform::InterruptId>(irq), queue.get());
    }
    return 0;
}

s32 sceGnmDeleteEqEvent(s64 equeue, u64 id) {
    LOG_TRACE(Lib_GnmDriver, "called");
    const Kernel::EqueuePtr queue = Kernel::GetEqueue(equeue);
    if (!queue) {
        return Kernel::kErrorEbadf;
    }
    const u32 irq = static_cast<u32>(id);
    if (irq > Platform::kMaxInterruptId) {
        LOG_ERROR(Lib_GnmDriver, "Event id {} names no GPU interrupt", id);
        return Kernel::kErrorEinval;
    }
    queue->RemoveEvent(id, OrbisKernelEvent::Filter::GraphicsCore);
    Platform::IrqC::Instance()->Unregister(static_cast<Platform::InterruptId>(irq), queue.get());
    queue->ReleaseInterrupt(irq);
    return 0;
}

int sceGnmGetEqEventType(const OrbisKernelEvent* event) {
    LOG_TRACE(Lib_GnmDriver, "called");
    OrbisKernelEvent copy{};
    if (event == nullptr || !GuestLoad(event, copy)) {
        return 0;
    }
    return static_cast<int>(static_cast<u32>(copy.data));
}

} // namespace Libraries::GnmDriver
