// Type-3 PM4 opcodes and what the system knows of each, all derived from the
// one table in pm4_opcodes.inc.
#pragma once

#include <array>
#include <string_view>

#include "common/types.h"

namespace AmdGpu {

// Components that act on an opcode (bits of PM4OpcodeInfo::handlers).
enum PM4Handler : u32 {
    kHandlerGraphics = 1u << 0,        // graphics parser
    kHandlerGraphicsWarn = 1u << 1,    // graphics parser, warning only
    kHandlerGraphicsIgnored = 1u << 2, // graphics parser, accepted and ignored
    kHandlerConstant = 1u << 3,        // constant-engine parser
    kHandlerCompute = 1u << 4,         // compute parser
    kHandlerComputeWarn = 1u << 5,     // compute parser, warning only
    kHandlerComputeIgnored = 1u << 6,  // compute parser, accepted and ignored
    kHandlerBack = 1u << 7,            // back action of the split channel
};

// What a parser does around a packet of the opcode (bits of
// PM4OpcodeInfo::flags).
enum PM4Flag : u32 {
    // The submission epoch is kept after the packet (not bumped).
    kFlagKeepsEpoch = 1u << 0,
    // The packet meets the guest: it writes guest memory, signals the guest,
    // or waits on it or on the other engine. Command words a parser copied
    // ahead of it are read again after it (after a WRITE_DATA or a semaphore
    // signal, whose only write is their destination, when that lands in
    // them).
    kFlagMeetsGuest = 1u << 1,
};

enum class PM4ItOpcode : u32 {
#define PM4_OPCODE(enumerator, value, name, handlers, length, fixed, flags, label)                 \
    enumerator = value,
#include "video_core/amdgpu/defs/pm4_opcodes.inc"
#undef PM4_OPCODE
};

struct PM4OpcodeInfo {
    PM4ItOpcode opcode;
    std::string_view name;  // "DRAW_INDEX_2"
    u32 handlers;           // PM4Handler bits
    u32 length;             // smallest whole packet in dwords, header included
    bool fixed_length;      // every packet of the opcode has exactly `length` dwords
    u32 flags;              // PM4Flag bits
    std::string_view label; // draw/dispatch label name, "" for other packets
};

namespace Detail {
inline constexpr u32 G = kHandlerGraphics;
inline constexpr u32 Gw = kHandlerGraphicsWarn;
inline constexpr u32 Gi = kHandlerGraphicsIgnored;
inline constexpr u32 C = kHandlerConstant;
inline constexpr u32 A = kHandlerCompute;
inline constexpr u32 Aw = kHandlerComputeWarn;
inline constexpr u32 Ai = kHandlerComputeIgnored;
inline constexpr u32 B = kHandlerBack;
inline constexpr u32 K = kFlagKeepsEpoch;
inline constexpr u32 S = kFlagMeetsGuest;
} // namespace Detail

// Every known opcode, in value order.
inline constexpr std::array kPM4Opcodes = {
#define PM4_OPCODE(enumerator, value, name, handlers, length, fixed, flags, label)                 \
    PM4OpcodeInfo{PM4ItOpcode::enumerator,                                                         \
                  name,                                                                            \
                  [] {                                                                             \
                      using namespace Detail;                                                      \
                      return u32{handlers};                                                        \
                  }(),                                                                             \
                  length,                                                                          \
                  fixed,                                                                           \
                  [] {                                                                             \
                      using namespace Detail;                                                      \
                      return u32{flags};                                                           \
                  }(),                                                                             \
                  label},
#include "video_core/amdgpu/defs/pm4_opcodes.inc"
#undef PM4_OPCODE
};

namespace Detail {
inline constexpr u8 kNoRow = 0xFF;
constexpr std::array<u8, 256> BuildOpcodeIndex() {
    std::array<u8, 256> index{};
    index.fill(kNoRow);
    for (size_t row = 0; row < kPM4Opcodes.size(); ++row) {
        index[static_cast<u32>(kPM4Opcodes[row].opcode)] = static_cast<u8>(row);
    }
    return index;
}
inline constexpr std::array<u8, 256> kOpcodeIndex = BuildOpcodeIndex();
static_assert(kPM4Opcodes.size() < kNoRow);

constexpr bool Known(u32 value) {
    return value < 256 && kOpcodeIndex[value] != kNoRow;
}
constexpr const PM4OpcodeInfo& Row(PM4ItOpcode opcode) {
    return kPM4Opcodes[kOpcodeIndex[static_cast<u32>(opcode)]];
}
} // namespace Detail

// The row of an opcode value (0-255), or null when the system does not know it.
constexpr const PM4OpcodeInfo* FindOpcode(u32 value) {
    return Detail::Known(value) ? &kPM4Opcodes[Detail::kOpcodeIndex[value]] : nullptr;
}

// Printed name ("SET_SH_REG"); "" for an unknown opcode.
constexpr std::string_view NameOf(PM4ItOpcode opcode) {
    return Detail::Known(static_cast<u32>(opcode)) ? Detail::Row(opcode).name : std::string_view{};
}

// Label name of a draw or dispatch ("DrawIndex2"); "" for other packets.
constexpr std::string_view LabelOf(PM4ItOpcode opcode) {
    return Detail::Known(static_cast<u32>(opcode)) ? Detail::Row(opcode).label : std::string_view{};
}

// True when `handler` (a PM4Handler bit) acts on the opcode.
constexpr bool IsHandledBy(PM4ItOpcode opcode, u32 handler) {
    return Detail::Known(static_cast<u32>(opcode)) && (Detail::Row(opcode).handlers & handler) != 0;
}

// Smallest whole packet of the opcode in dwords (0 for an unknown opcode).
constexpr u32 PacketLength(PM4ItOpcode opcode) {
    return Detail::Known(static_cast<u32>(opcode)) ? Detail::Row(opcode).length : 0;
}

// True when the opcode carries the PM4Flag bit `flag` (false when unknown).
constexpr bool HasFlag(PM4ItOpcode opcode, u32 flag) {
    return Detail::Known(static_cast<u32>(opcode)) && (Detail::Row(opcode).flags & flag) != 0;
}

// What one parser looks up for every packet, indexed by the header's opcode
// byte: one load instead of a search.
struct PM4ParseRow {
    // Smallest packet the parser accepts, header included; 0 when it checks
    // none (NOP, and opcodes it does not act on).
    u16 length = 0;
    // PM4Flag bits.
    u16 flags = 0;
};

namespace Detail {
constexpr std::array<PM4ParseRow, 256> BuildParseRows(u32 handlers) {
    std::array<PM4ParseRow, 256> rows{};
    for (const PM4OpcodeInfo& info : kPM4Opcodes) {
        PM4ParseRow& row = rows[static_cast<u32>(info.opcode)];
        if (info.opcode != PM4ItOpcode::Nop && (info.handlers & handlers) != 0) {
            row.length = static_cast<u16>(info.length);
        }
        row.flags = static_cast<u16>(info.flags);
    }
    return rows;
}
} // namespace Detail

// The rows of the parser that acts on the opcodes of `handlers` (PM4Handler
// bits).
template <u32 handlers>
inline constexpr std::array<PM4ParseRow, 256> kPM4ParseRows = Detail::BuildParseRows(handlers);

} // namespace AmdGpu
