// Helpers the command processor's parsers share (not part of its interface).
#pragma once

#include <algorithm>
#include <atomic>
#include <span>
#include <vector>
#include <string_view>

#include "common/switches.h"
#include "common/types.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/defs/pm4_cmds.h"
#include "video_core/amdgpu/defs/register_copy.h"
#include "common/fault_monitor.h"
#include "shim/diagnostics.h"

namespace AmdGpu {

// Notes a wait packet that is not met at once with the GPU trace (queue 0
// graphics, 1..64 compute), for the watchdog's state report.
inline void TraceWaitBegin(u32 queue, const PM4CmdWaitRegMem& wait) {
    ToviGpuTrace::WaitBegin(queue, wait.MemSpace() ? wait.Address() : wait.RegOffset(),
                            wait.reference, wait.mask, wait.control & 7, wait.MemSpace());
}

// Logs the submission size error of a packet of `dwords` dwords that runs
// past the rest of its buffer; returns the empty span that ends the buffer.
std::span<const u32> PacketPastEnd(std::span<const u32> buffer, size_t dwords);

// Advances a command buffer by `dwords`. Past its end: logs the submission
// size error and returns an empty span, which ends the buffer.
inline std::span<const u32> NextPacket(std::span<const u32> buffer, size_t dwords) {
    if (dwords > buffer.size()) [[unlikely]] {
        return PacketPastEnd(buffer, dwords);
    }
    return buffer.subspan(dwords);
}

// True when the next `dwords` dwords of `rest` (the unread part of `buffer`)
// may be read now. Guest memory the guest unmapped, or never mapped, is
// logged with the buffer's address and size (`what` names the buffer) and
// the caller drops the buffer.
bool CommandsReadable(CommandMemory memory, std::span<const u32> buffer, std::span<const u32> rest,
                      size_t dwords, std::string_view what);

// The first `dwords` dwords of `rest` as the parser reads them: guest
// command memory is copied into `copy` in one guest read (a buffer the guest
// unmaps meanwhile cannot fault the parser between a check and its reads),
// the library's own memory is used in place. Null, after the same error line
// as CommandsReadable, when the guest memory is not readable.
const PM4Header* ReadPacket(CommandMemory memory, std::span<const u32> buffer,
                            std::span<const u32> rest, size_t dwords, std::vector<u32>& copy,
                            std::string_view what);

// Logs a packet shorter than the `needed` dwords its parser reads.
void LogPacketTooShort(PM4ItOpcode opcode, u32 packet_dwords, u32 needed);

// Counts a packet dropped because its words ask for what no engine does (a
// header of type 0 or 1, an opcode the parser does not know, a select or
// register outside the hardware's); true when its Error line is to be
// written, with `count` set to the drops so far: the first 16 drops and
// then every power of two, so that a buffer of garbage cannot flood the log.
bool LogThisDrop(u64& count);
// Starts the count of LogThisDrop again (tests that read the drop lines).
void ResetDropCount();

// A header of type 0 or 1 at the start of `rest` (the unread buffer), which
// no parser runs: logs the drop and returns the dwords to skip, the type-0
// packet's own length (at most the rest) or, for type 1, which has no
// length, the whole rest.
size_t DroppedHeaderDwords(PM4Header header, std::span<const u32> rest, std::string_view what);
// Logs the drop of a register packet (SET_*_REG, a NOP carrying context
// registers) whose values would leave the register file or the compute
// record.
void LogRegisterWriteDropped(PM4ItOpcode opcode, u32 reg, size_t count, std::string_view what);
// Logs the drop of a type-3 packet whose opcode the parser does not run;
// `at` is where it lies in command memory.
void LogUnknownOpcode(PM4ItOpcode opcode, u32 packet_dwords, const void* at, std::string_view what);

// True (after logging) when a packet of an opcode that `handlers` act on is
// shorter than the fields its parser reads; such a packet is skipped.
template <u32 handlers>
inline bool PacketTooShort(const PM4Header* header, u32 packet_dwords) {
    const u32 needed = kPM4ParseRows<handlers>[(header->raw >> 8) & 0xFF].length;
    if (packet_dwords >= needed) [[likely]] {
        return false;
    }
    LogPacketTooShort(header->Opcode(), packet_dwords, needed);
    return true;
}

// The words of one command buffer as its parser reads them. Guest command
// memory is copied out in runs ahead of the parser, in one guest read each (ReadPacket says why
// packets are copied): every packet is read once and run from the copy. A run that cannot be read
// whole (the buffer runs off guest memory) is read packet by packet, so the packets before the
// unreadable one still run. The library's own memory is used in place. The parser forgets the copy
// whenever the guest may have written command memory it will read next: after it suspends, after
// posted commands ran and after a packet that meets the guest (kFlagMeetsGuest), but after a
// WRITE_DATA or a semaphore signal only when it lands in the words read ahead (FlagsAfterWrite).
class CommandFetch {
public:
    // The first run of a buffer is kFirstRun dwords. The first after a
    // Forget is as long as the stretches parsed between Forgets have been on
    // average (the newest weighing a quarter), within kFirstRun and kLastRun;
    // the run after it is half that, at least kFirstRun. Each further run
    // doubles, up to kLastRun. A parser that meets the guest often copies
    // little it will not use, and one that meets it at a steady pace reads
    // each stretch in one run.
    static constexpr size_t kFirstRun = 64;
    static constexpr size_t kLastRun = 1024;

    CommandFetch(CommandMemory memory, std::span<const u32> buffer, std::string_view what)
        : memory{memory}, buffer{buffer}, what{what}, stretch_at{reinterpret_cast<uintptr_t>(
                                                          buffer.data())} {}

    // The first dword of `rest` (the unread part of the buffer); null, after
    // the error line of ReadPacket, when it cannot be read. `ahead` is set to
    // the dwords from there on that were read with it: a packet no longer
    // than that is read whole, and Packet is needed only for a longer one.
    const u32* Header(std::span<const u32> rest, size_t& ahead) {
        if (memory == CommandMemory::Library) {
            ahead = rest.size();
            return rest.data();
        }
        const uintptr_t offset = reinterpret_cast<uintptr_t>(rest.data()) - copied_at;
        if (offset < copied * 4) [[likely]] {
            ahead = copied - offset / 4;
            return copy.data() + offset / 4;
        }
        const u32* words = Fetch(rest, 1);
        ahead = copied;
        return words;
    }
    const u32* Header(std::span<const u32> rest) {
        size_t ahead = 0;
        return Header(rest, ahead);
    }
    // The `dwords` dwords of the packet at the start of `rest` whose header
    // Header returned as `header`; its first dword is that header even if
    // the guest rewrote it since, so that the packet's fields agree with the
    // length it was read with. Null (logged) when it cannot be read.
    const u32* Packet(std::span<const u32> rest, u32 header, size_t dwords) {
        if (memory == CommandMemory::Library) {
            return rest.data();
        }
        // A packet inside the run its header came from is that run's words.
        const uintptr_t offset = reinterpret_cast<uintptr_t>(rest.data()) - copied_at;
        if (offset < copied * 4 && dwords <= copied - offset / 4) [[likely]] {
            return copy.data() + offset / 4;
        }
        return Refetch(rest, header, dwords);
    }
    // Packet for a packet longer than the `ahead` dwords Header read with its
    // header `words`: the common case is one compare, inline.
    const u32* Packet(std::span<const u32> rest, const u32* words, size_t ahead, size_t dwords) {
        if (dwords <= ahead) [[likely]] {
            return words;
        }
        return Refetch(rest, *words, dwords);
    }
    // Command memory is read again from the next packet on.
    void Forget() {
        copied = 0;
        run = 0;
    }
    // True when any of the guest bytes [address, address + bytes) lies in
    // the words read ahead (a range that wraps past the top of the address
    // space included): either the range starts inside the words, or the
    // words start inside the range, both counted modulo 2^64.
    bool Holds(u64 address, u64 bytes) const {
        const u64 from = copied_at;
        const u64 length = u64{copied} * 4;
        return bytes != 0 && (address - from < length || from - address < bytes);
    }
    // After a packet whose only write to guest memory is the `bytes` at
    // `address`: the words read ahead are read again only when the write
    // lands in them, so that the packets after it run what it wrote. A
    // write elsewhere cannot change them, and a guest thread that the write
    // releases is not ordered before the parser's next read unless the
    // parser waits for it, which makes it read again anyway. Returns the
    // packet's flags without kFlagMeetsGuest when nothing is to be read
    // again.
    u32 FlagsAfterWrite(u32 flags, u64 address, u64 bytes) const {
        if (Holds(address, bytes) || forget_after_every_write.load(std::memory_order_relaxed))
            [[unlikely]] {
            return flags;
        }
        return flags & ~u32{kFlagMeetsGuest};
    }
    // Tests: read again after every such write, as after any packet that
    // meets the guest (the rule the narrowed one is checked against).
    static inline std::atomic<bool> forget_after_every_write{false};

private:
    // A new run read from the packet on, its first dword `header`.
    const u32* Refetch(std::span<const u32> rest, u32 header, size_t dwords);
    // Reads a new run into the copy from the start of `rest`, at least
    // `dwords` long: copy.data(), or null (logged) when it cannot be read.
    const u32* Fetch(std::span<const u32> rest, size_t dwords);

    // The first run after a Forget, read from `at`.
    size_t RestartRun(uintptr_t at);

    CommandMemory memory;
    std::span<const u32> buffer;
    std::string_view what;
    std::vector<u32> copy;
    // Guest address of copy[0] and the dwords copied from there.
    uintptr_t copied_at = 0;
    size_t copied = 0;
    // Dwords the next run reads; 0 after a Forget, until the next run sizes
    // itself by the stretches before it (RestartRun).
    size_t run = kFirstRun;
    // Guest address where the stretch being parsed began: the buffer's
    // start, then the point of the last Forget from which a run was read.
    uintptr_t stretch_at;
    // The stretches' running mean in dwords (at most kLastRun), 0 before
    // the first.
    size_t stretch_mean = 0;
};

// The guest bytes from its address on that a WRITE_DATA may write: its data
// words, or one word for a packet that writes one address or carries none.
inline u64 WrittenBytes(const PM4CmdWriteData& write) {
    return u64{std::max(write.NumDataDwords(), 1u)} * 4;
}
// The counter a MEM_SEMAPHORE signal writes.
inline constexpr u64 kSemaphoreBytes = 8;

// The steps after a packet of `dwords` dwords (a COND_EXEC's skipped words
// included) at the start of `buffer`: the submission epoch is bumped unless
// the opcode keeps it, and command words read ahead are forgotten after a
// packet that meets the guest. Returns the rest of the buffer.
inline std::span<const u32> AfterPacket(CommandFetch& fetch, std::span<const u32> buffer,
                                        PM4ItOpcode opcode, u32 flags, size_t dwords) {
    if ((flags & kFlagKeepsEpoch) == 0) {
        BumpSubmitEpoch(static_cast<u32>(opcode));
    }
    if ((flags & kFlagMeetsGuest) != 0) {
        fetch.Forget();
    }
    return NextPacket(buffer, dwords);
}

// Why RunGfxPackets handed a draw command buffer back to its task.
enum class GfxStop : u8 {
    End,    // the buffer ended, was dropped, or the processor stops
    Yield,  // the ASC yield: the task suspends before the next packet
    Packet, // the packet at the front may suspend the task, which runs it
};

// The parse state of one draw command buffer, kept in its task across
// suspensions. RunGfxPackets works on it from locals between them.
struct GfxRun {
    GfxRun(std::span<const u32> dcb, CommandMemory memory, Task* ce_task, bool host_markers,
           bool guest_markers, bool asc_yield)
        : dcb{dcb}, given{dcb}, memory{memory}, fetch{memory, dcb, "Draw command buffer"},
          ce_task{ce_task}, host_markers{host_markers},
          guest_markers{guest_markers}, asc_yield{asc_yield} {}

    std::span<const u32> dcb;   // the unread part, from the packet being run
    std::span<const u32> given; // the buffer as submitted
    CommandMemory memory;
    CommandFetch fetch;
    Task* ce_task; // the constant engine beside the buffer, or null
    bool host_markers;
    bool guest_markers;
    bool asc_yield;
    // Set with GfxStop::Yield: the packet after the suspension runs without
    // asking again.
    bool yielded = false;
    // With GfxStop::Packet: the packet (from its header on, as read) and its
    // length.
    const PM4Header* header = nullptr;
    u32 packet_dwords = 0;
};

// One level of indirect-buffer nesting, counted for as long as it lives: a
// task destroyed while its child runs gives its level back too.
class NestingLevel {
public:
    explicit NestingLevel(u32& depth) : depth{depth} {
        ++depth;
    }
    ~NestingLevel() {
        --depth;
    }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;

private:
    u32& depth;
};

// TOVI_VK_MARKERS: host and guest debug scopes (read once, off when unset).
// Inline: the compute parser asks at every dispatch.
inline bool HostMarkersEnabled() {
    static const bool enabled = ToviEnvFlag("TOVI_VK_MARKERS", false);
    return enabled;
}

} // namespace AmdGpu
