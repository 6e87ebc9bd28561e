/*
 * Decodes the parts of PM4 packets that need a check, a memory access or a name table. The methods
 * read the packet's dwords in place and keep no state between calls. For a register or memory
 * wait, Test rejects malformed packets, Read fetches and masks the polled value, and
 * WaitRegMemCompare decides. A bad wait or fence command is reported or logged, while an address
 * asked of the wrong kind of packet trips an assertion.
 */
#include "video_core/amdgpu/defs/pm4_cmds.h"

#include <chrono>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/defs/registers.h"

namespace AmdGpu {

std::string_view NameOf(EventType type) {
    switch (type) {
#define TOVI_EVENT_CASE(value, name)                                                               \
    case EventType::name:                                                                          \
        return #name;
        TOVI_EVENT_TYPES(TOVI_EVENT_CASE)
#undef TOVI_EVENT_CASE
    }
    // Reached by field values without an enumerator, such as event type 9, because the type is
    // cast straight from six packet bits.
    return {};
}

std::string_view NameOf(EventIndex index) {
    switch (index) {
#define TOVI_EVENT_CASE(value, name)                                                               \
    case EventIndex::name:                                                                         \
        return #name;
        TOVI_EVENT_INDICES(TOVI_EVENT_CASE)
#undef TOVI_EVENT_CASE
    }
    return {};
}

u64 SystemTimestampNs() {
    // The clock's tick length depends on the platform, hence the cast to nanoseconds. Wall time
    // can also step backwards when the host clock is set.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

u32 PM4CmdNop::Color() const {
    // The label takes count*2 bytes from dw2; the colour follows it inside
    // the body, which holds count*4 bytes after dw1.
    const u32 label_bytes = header.Count() * 2u;
    const u32 body_bytes_after_payload = header.Count() * 4u;
    // With count 2 the label takes 4 bytes and the colour the other 4 of 8, which just fits. With
    // count 1 it would need 2 + 4 bytes of 4, so the result is 0.
    if (header.NumWords() == 0 || label_bytes + sizeof(u32) > body_bytes_after_payload) {
        return 0;
    }
    u32 color;
    // An odd count puts the colour off a dword boundary (count 3: byte 6), so it is copied
    // bytewise.
    std::memcpy(&color, reinterpret_cast<const u8*>(&payload + 1) + label_bytes, sizeof(color));
    return color;
}

u64 PM4CmdSetBase::Address() const {
    ASSERT_MSG((BaseIndex() & 0xE) == 0, "SET_BASE: unsupported base index {}", BaseIndex());
    // The high half is widened before the shift; shifting a 32-bit value by 32 is undefined.
    return address_lo | u64{address_hi} << 32;
}

u64 PM4CmdEventWrite::Address() const {
    const u32 index = static_cast<u32>(event.Index());
    ASSERT_MSG(index >= 1 && index <= 3, "EVENT_WRITE: event index {} carries no address", index);
    return address_lo | u64{address_hi} << 32;
}

// The reference is not masked: with mask 0xFF and reference 0x100, Equal can never pass and
// LessThan always does. Callers must screen out Reserved, which ends in UNREACHABLE.
bool WaitRegMemCompare(PM4CmdWaitRegMem::Function function, u32 value, u32 reference) {
    using Function = PM4CmdWaitRegMem::Function;
    switch (function) {
    case Function::Always:
        return true;
    case Function::LessThan:
        return value < reference;
    case Function::LessThanEqual:
        return value <= reference;
    case Function::Equal:
        return value == reference;
    case Function::NotEqual:
        return value != reference;
    case Function::GreaterThanEqual:
        return value >= reference;
    case Function::GreaterThan:
        return value > reference;
    case Function::Reserved:
        break;
    }
    UNREACHABLE();
}

std::optional<u32> PM4CmdWaitRegMem::Read(const Regs& regs) const {
    u32 value;
    if (!MemSpace()) {
        if (RegOffset() >= kNumRegs) {
            return std::nullopt;
        }
        value = regs.Read(RegOffset());
    } else if (!GuestMemory::Load32(Address(), &value)) {
        // Other threads change polled words, and may unmap them.
        return std::nullopt;
    }
    return value & mask;
}

PM4CmdWaitRegMem::Poll PM4CmdWaitRegMem::Test(const Regs& regs) const {
    // Must precede Read, which returns no value for a bad register too; after this check, an empty
    // result means the memory load failed.
    if (CompareFunction() == Function::Reserved || (!MemSpace() && RegOffset() >= kNumRegs)) {
        return Poll::Malformed;
    }
    const std::optional<u32> value = Read(regs);
    if (!value) {
        return Poll::Unreadable;
    }
    return WaitRegMemCompare(CompareFunction(), *value, reference) ? Poll::Passed : Poll::Waiting;
}

void PM4CmdEventWriteEos::SignalFence() const {
    switch (GetCommand()) {
    case Command::GdsStore:
        // Stored by the caller once the GPU has finished.
        return;
    case Command::SignalFence: {
        const u32 value = DataDWord();
        // A failed write is only logged; the caller gets no result to check.
        if (!GuestMemory::Write(Address(), &value, sizeof(value))) {
            LOG_ERROR(Render, "EVENT_WRITE_EOS fence at {:#x} is not in guest memory; not written",
                      Address());
        }
        return;
    }
    }
    // The guest's command field: a command no engine has writes nothing.
    LOG_ERROR(Render, "EVENT_WRITE_EOS with unknown command {}; nothing written",
              static_cast<u32>(GetCommand()));
}

} // namespace AmdGpu
