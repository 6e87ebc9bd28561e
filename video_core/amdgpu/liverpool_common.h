// Helpers the command processor's parsers share (not part of its interface).
#pragma once

#include <span>
#include <vector>
#include <string_view>

#include "common/types.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace AmdGpu {

// Advances a command buffer by `dwords`. Past its end: logs the submission
// size error and returns an empty span, which ends the buffer.
std::span<const u32> NextPacket(std::span<const u32> buffer, size_t dwords);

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

// True (after logging) when a packet of an opcode that `handlers` act on is
// shorter than the fields its parser reads; such a packet is skipped.
bool PacketTooShort(const PM4Header* header, u32 packet_dwords, u32 handlers);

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
bool HostMarkersEnabled();

} // namespace AmdGpu
