// PM4 packet formats: the header, the event codes, the fence fields and the
// dword layout of every packet the system reads or writes. Command buffers
// are little-endian dwords in guest memory, which the host addresses
// directly; a packet record is laid over the packet's first dword.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "common/types.h"
#include "video_core/amdgpu/defs/pm4_opcodes.h"

namespace AmdGpu {

struct Regs;

// Packet type (header bits 30-31).
enum class PM4Type : u32 {
    Type0 = 0, // register writes: not supported
    Type1 = 1, // not supported
    Type2 = 2, // one-dword filler
    Type3 = 3, // command packet
};

// Shader type of a type-3 header (bit 1).
enum class PM4ShaderType : u32 {
    Graphics = 0,
    Compute = 1,
};

// The first dword of every packet.
struct PM4Header {
    u32 raw;

    constexpr PM4Type Type() const {
        return static_cast<PM4Type>(raw >> 30);
    }
    // Count field of a type-0 or type-3 header (bits 16-29).
    constexpr u32 Count() const {
        return (raw >> 16) & 0x3FFF;
    }
    // Type-3 opcode (bits 8-15).
    constexpr PM4ItOpcode Opcode() const {
        return static_cast<PM4ItOpcode>((raw >> 8) & 0xFF);
    }
    constexpr PM4ShaderType ShaderType() const {
        return static_cast<PM4ShaderType>((raw >> 1) & 1);
    }
    constexpr bool Predicate() const {
        return (raw & 1) != 0;
    }
    // Type-0 base register (bits 0-15).
    constexpr u32 BaseReg() const {
        return raw & 0xFFFF;
    }
    // Body dwords of a type-3 packet. The 14-bit mask is part of the format:
    // a count of 0x3FFF gives 0, and the packet is then only its header.
    constexpr u32 NumWords() const {
        return (Count() + 1) & 0x3FFF;
    }
    // Whole type-3 packet in dwords, header included.
    constexpr u32 PacketDwords() const {
        return NumWords() + 1;
    }
};
static_assert(sizeof(PM4Header) == 4 && std::is_trivially_copyable_v<PM4Header>);

// The filler dword (type 2).
inline constexpr u32 kPM4Type2Header = 0x80000000u;
// The type-3 NOP with count 0 that follows render-target setup (the hint).
inline constexpr u32 kPM4NopHintHeader = 0xC0001000u;

// A type-3 header for a packet of `body_dwords` body dwords (1 to 0x4000).
constexpr u32 PM4Type3Header(PM4ItOpcode opcode, u32 body_dwords,
                             PM4ShaderType shader = PM4ShaderType::Graphics,
                             bool predicate = false) {
    return (3u << 30) | (((body_dwords - 1) & 0x3FFF) << 16) |
           ((static_cast<u32>(opcode) & 0xFF) << 8) | (static_cast<u32>(shader) << 1) |
           (predicate ? 1u : 0u);
}

// EVENT_WRITE event types (dw1 bits 0-5), as printed in logs.
#define TOVI_EVENT_TYPES(X)                                                                        \
    X(1, SampleStreamoutStats1)                                                                    \
    X(2, SampleStreamoutStats2)                                                                    \
    X(3, SampleStreamoutStats3)                                                                    \
    X(4, CacheFlushTs)                                                                             \
    X(5, ContextDone)                                                                              \
    X(6, CacheFlush)                                                                               \
    X(7, CsPartialFlush)                                                                           \
    X(8, VgtStreamoutSync)                                                                         \
    X(10, VgtStreamoutReset)                                                                       \
    X(11, EndOfPipeIncrDe)                                                                         \
    X(12, EndOfPipeIbEnd)                                                                          \
    X(13, RstPixCnt)                                                                               \
    X(15, VsPartialFlush)                                                                          \
    X(16, PsPartialFlush)                                                                          \
    X(17, FlushHsOutput)                                                                           \
    X(18, FlushLsOutput)                                                                           \
    X(20, CacheFlushAndInvTsEvent)                                                                 \
    X(21, ZpassDone)                                                                               \
    X(22, CacheFlushAndInvEvent)                                                                   \
    X(23, PerfcounterStart)                                                                        \
    X(24, PerfcounterStop)                                                                         \
    X(25, PipelineStatStart)                                                                       \
    X(26, PipelineStatStop)                                                                        \
    X(27, PerfcounterSample)                                                                       \
    X(28, FlushEsOutput)                                                                           \
    X(29, FlushGsOutput)                                                                           \
    X(30, SamplePipelineStat)                                                                      \
    X(31, SoVgtStreamoutFlush)                                                                     \
    X(32, SampleStreamoutStats)                                                                    \
    X(33, ResetVtxCnt)                                                                             \
    X(36, VgtFlush)                                                                                \
    X(39, ScSendDbVpz)                                                                             \
    X(40, BottomOfPipeTs)                                                                          \
    X(42, DbCacheFlushAndInv)                                                                      \
    X(43, FlushAndInvDbDataTs)                                                                     \
    X(44, FlushAndInvDbMeta)                                                                       \
    X(45, FlushAndInvCbDataTs)                                                                     \
    X(46, FlushAndInvCbMeta)                                                                       \
    X(47, CsDone)                                                                                  \
    X(48, PsDone)                                                                                  \
    X(49, FlushAndInvCbPixelData)                                                                  \
    X(51, ThreadTraceStart)                                                                        \
    X(52, ThreadTraceStop)                                                                         \
    X(54, ThreadTraceFlush)                                                                        \
    X(55, ThreadTraceFinish)                                                                       \
    X(56, PixelPipeStatControl)                                                                    \
    X(57, PixelPipeStatDump)                                                                       \
    X(58, PixelPipeStatReset)

// EVENT_WRITE event indices (dw1 bits 8-11), as printed in logs.
#define TOVI_EVENT_INDICES(X)                                                                      \
    X(0, Other)                                                                                    \
    X(1, ZpassDone)                                                                                \
    X(2, SamplePipelineStat)                                                                       \
    X(3, SampleStreamoutStatSx)                                                                    \
    X(4, CsVsPsPartialFlush)                                                                       \
    X(5, EopReserved)                                                                              \
    X(6, EosReserved)                                                                              \
    X(7, CacheFlush)

#define TOVI_EVENT_ENUM(value, name) name = value,
enum class EventType : u32 { TOVI_EVENT_TYPES(TOVI_EVENT_ENUM) };
enum class EventIndex : u32 { TOVI_EVENT_INDICES(TOVI_EVENT_ENUM) };
#undef TOVI_EVENT_ENUM

// Names as printed ("CsPartialFlush"); "" for a value without a name.
std::string_view NameOf(EventType type);
std::string_view NameOf(EventIndex index);

// dw1 & 0xF3F of the occlusion-query dump: PixelPipeStatDump with ZpassDone.
inline constexpr u32 kOcclusionDumpEvent = 0x139;

// Fence data select (EVENT_WRITE_EOP accepts 0-4, RELEASE_MEM 1-5).
enum class DataSelect : u32 {
    None = 0,              // nothing written
    Data32Low = 1,         // the 32-bit data
    Data64 = 2,            // the 64-bit data
    SystemTimestamp64 = 3, // wall clock, ns since the Unix epoch
    GpuClock64 = 4,        // GPU core clock count derived from the TSC
    GdsMemStore = 5,       // GDS words (RELEASE_MEM only)
};

// EVENT_WRITE_EOP interrupt select (3 is fatal).
enum class InterruptSelect : u32 {
    None = 0,
    IrqOnly = 1,             // requires data select None
    IrqWhenWriteConfirm = 2, // after the write
    IrqUndocumented = 3,
};

// GPU core clock that the emulated GnmDriver reports, in Hz.
inline constexpr u64 kGpuCoreClockHz = 800'000'000;

// TSC reading -> GPU clock count: tsc * gpu_hz / tsc_hz without overflow.
constexpr u64 TscToGpuClock(u64 tsc, u64 tsc_hz, u64 gpu_hz = kGpuCoreClockHz) {
    const u64 whole = tsc / tsc_hz;
    const u64 rest = tsc % tsc_hz;
    return whole * gpu_hz + rest * (gpu_hz / tsc_hz) + rest * (gpu_hz % tsc_hz) / tsc_hz;
}

// Nanoseconds since the Unix epoch from the host system clock (data select 3).
u64 SystemTimestampNs();

// ---------------------------------------------------------------------------
// Packet records. Each is laid over a packet in the command buffer; the
// fields are the packet's dwords in order (dw0 the header). Fields the
// system does not read keep their raw dword.

// NOP payload types (dw1 when the count is above 0).
enum class NopPayload : u32 {
    MarkerPush = 0x68750001, // label of count*2 bytes at dw2
    MarkerPop = 0x68750002,
    ColorMarkerPush = 0x6875000E, // label of count*2 bytes, then a colour
    PatchedFlip = 0x68750776,     // raises the flip interrupt
};

struct PM4CmdNop {
    PM4Header header;
    u32 payload; // dw1: free word (count 0) or the payload type

    constexpr NopPayload PayloadType() const {
        return static_cast<NopPayload>(payload);
    }
    // Label of a marker push: count*2 bytes from dw2. Empty for the one
    // header whose count the body does not follow (count 0x3FFF, no body).
    std::string_view Label() const {
        if (header.NumWords() == 0) {
            return {};
        }
        return {reinterpret_cast<const char*>(&payload + 1), header.Count() * 2u};
    }
    // Colour after the label of a colour marker; 0 when the packet is too
    // short to hold one.
    u32 Color() const;

    // The shader setters' Update variants carry context-register writes in
    // NOPs: payload 0xc01e0000 plus the register offset, then the values.
    static constexpr u32 kContextRegsTag = 0xc01e0000;
    constexpr bool CarriesContextRegs() const {
        return header.NumWords() >= 2 && (payload & 0xFFFF0000) == kContextRegsTag;
    }
    constexpr u32 ContextRegOffset() const {
        return payload & 0xFFFF;
    }
    // Values after the payload: the body less its first dword.
    std::span<const u32> ContextRegValues() const {
        return {&payload + 1, header.NumWords() - 1u};
    }
};

struct PM4CmdSetBase {
    PM4Header header;
    u32 base_index_raw; // bits 0-3 base index
    u32 address_lo;
    u32 address_hi;

    // Only this base index (the draw-index-indirect patch table) is accepted.
    static constexpr u32 kPatchTableBase = 1;

    constexpr u32 BaseIndex() const {
        return base_index_raw & 0xF;
    }
    // Asserts that bits 1-3 of the base index are clear.
    u64 Address() const;
};
using SetBasePacket = PM4CmdSetBase;

struct PM4CmdClearState {
    PM4Header header;
    u32 dummy;
};

struct PM4CmdIndexBufferSize {
    PM4Header header;
    u32 num_indices;
};

struct PM4CmdIndexBase {
    PM4Header header;
    u32 addr_lo;
    u32 addr_hi_raw; // bits 0-7

    constexpr u32 AddrHi() const {
        return addr_hi_raw & 0xFF;
    }
    constexpr u64 Address() const {
        return addr_lo | u64{AddrHi()} << 32;
    }
};

struct PM4CmdIndexType {
    PM4Header header;
    u32 index_type;
};

struct PM4CmdNumInstances {
    PM4Header header;
    u32 num_instances;
};

struct PM4CmdDrawIndex2 {
    PM4Header header;
    u32 max_size;
    u32 index_base_lo;
    u32 index_base_hi_raw; // bits 0-7
    u32 index_count;
    u32 draw_initiator;

    constexpr u32 IndexBaseHi() const {
        return index_base_hi_raw & 0xFF;
    }
};

struct PM4CmdDrawIndexOffset2 {
    PM4Header header;
    u32 max_size;
    u32 index_offset;
    u32 index_count;
    u32 draw_initiator;
};

struct PM4CmdDrawIndexAuto {
    PM4Header header;
    u32 index_count;
    u32 draw_initiator;
};

// DRAW_INDIRECT and DRAW_INDEX_INDIRECT.
struct PM4CmdDrawIndirect {
    PM4Header header;
    u32 data_offset; // bytes from the indirect-arguments address
    u32 base_vtx_loc;
    u32 start_inst_loc;
    u32 draw_initiator;

    static constexpr u32 kArgsSize = 16;        // non-indexed argument record
    static constexpr u32 kIndexedArgsSize = 20; // indexed argument record
};

// DRAW_INDIRECT_MULTI and DRAW_INDEX_INDIRECT_MULTI.
struct PM4CmdDrawIndirectMulti {
    PM4Header header;
    u32 data_offset;
    u32 base_vtx_loc;
    u32 start_inst_loc;
    u32 count;
    u32 stride;
    u32 draw_initiator;
};

struct PM4CmdDrawIndexIndirectCountMulti {
    PM4Header header;
    u32 data_offset;
    u32 base_vtx_loc;
    u32 start_inst_loc;
    u32 flags; // bit 30 count-indirect enable
    u32 max_count;
    u32 count_addr_lo;
    u32 count_addr_hi;
    u32 stride;
    u32 draw_initiator;

    constexpr bool CountIndirectEnable() const {
        return (flags >> 30) & 1;
    }
    // Address of the draw count; 0 unless the count is indirect.
    constexpr u64 CountAddress() const {
        return CountIndirectEnable() ? count_addr_lo | u64{count_addr_hi} << 32 : 0;
    }
};

struct PM4CmdDispatchDirect {
    PM4Header header;
    u32 dim_x;
    u32 dim_y;
    u32 dim_z;
    u32 dispatch_initiator; // bit 0 compute shader enable

    constexpr bool ComputeShaderEnable() const {
        return dispatch_initiator & 1;
    }
};

// DISPATCH_INDIRECT. On the graphics queue dw1 is the byte offset of the
// 12-byte argument record from the indirect-arguments address; on a compute
// queue dw1 and dw2 bits 0-15 are the record's full address.
struct PM4CmdDispatchIndirect {
    PM4Header header;
    u32 data_offset_or_addr_lo;
    u32 addr_hi_raw;

    static constexpr u32 kArgsSize = 12;

    constexpr u32 DataOffset() const {
        return data_offset_or_addr_lo;
    }
    constexpr u64 ArgsAddress() const {
        return data_offset_or_addr_lo | u64{addr_hi_raw & 0xFFFF} << 32;
    }
};

// SET_CONFIG_REG, SET_CONTEXT_REG, SET_SH_REG, SET_UCONFIG_REG.
struct PM4CmdSetData {
    PM4Header header;
    u32 reg_offset_raw; // bits 0-15 offset from the block base

    constexpr u32 RegOffset() const {
        return reg_offset_raw & 0xFFFF;
    }
    // Register values that follow (dw2 onwards).
    constexpr u32 NumValues() const {
        const u32 words = header.NumWords();
        return words > 0 ? words - 1 : 0;
    }
    const u32* Values() const {
        return &reg_offset_raw + 1;
    }
};

struct PM4CmdSetQueueReg {
    PM4Header header;
    u32 reg_raw; // bits 0-7 register offset, bits 16-25 virtual queue id

    constexpr u32 RegOffset() const {
        return reg_raw & 0xFF;
    }
    constexpr u32 Vqid() const {
        return (reg_raw >> 16) & 0x3FF;
    }
};

// INDIRECT_BUFFER and INDIRECT_BUFFER_CONST.
struct PM4CmdIndirectBuffer {
    PM4Header header;
    u32 ibase_lo; // not masked
    u32 ibase_hi_raw;
    u32 ib_size_raw; // bits 0-19 size in dwords

    constexpr u64 Address() const {
        return ibase_lo | u64{ibase_hi_raw & 0xFFFF} << 32;
    }
    constexpr u32 IbSize() const {
        return ib_size_raw & 0xFFFFF;
    }
};

struct PM4CmdCondExec {
    PM4Header header;
    u32 bool_addr_lo;   // bits 0-1 cleared before use
    u32 hi_raw;         // bits 0-15 address high, bits 28-31 command (must be 0)
    u32 exec_count_raw; // bits 0-13 dwords to skip

    constexpr u64 Address() const {
        return (bool_addr_lo & ~3u) | u64{hi_raw & 0xFFFF} << 32;
    }
    constexpr u32 Command() const {
        return hi_raw >> 28;
    }
    constexpr u32 ExecCount() const {
        return exec_count_raw & 0x3FFF;
    }
};

struct PM4CmdMemSemaphore {
    PM4Header header;
    u32 addr_lo; // bits 0-2 cleared
    u32 hi_raw;  // bits 0-7 address high, bit 20 signal type, bits 29-31 select

    enum class Select : u32 { Wait = 7, Signal = 6 };

    constexpr u64 Address() const {
        return (addr_lo & ~7u) | u64{hi_raw & 0xFF} << 32;
    }
    // 1: signalling sets the semaphore to 1; 0: it increments it.
    constexpr u32 SignalType() const {
        return (hi_raw >> 20) & 1;
    }
    constexpr bool IsSignal() const {
        return (hi_raw >> 29) == static_cast<u32>(Select::Signal);
    }
};

struct PM4CmdWaitRegMem {
    PM4Header header;
    u32 control; // bits 0-2 function, bit 4 memory space
    u32 poll_addr_lo;
    u32 poll_addr_hi;
    u32 reference;
    u32 mask;
    u32 poll_interval;

    enum class Function : u32 {
        Always = 0,
        LessThan = 1,
        LessThanEqual = 2,
        Equal = 3,
        NotEqual = 4,
        GreaterThanEqual = 5,
        GreaterThan = 6,
        Reserved = 7,
    };

    constexpr Function CompareFunction() const {
        return static_cast<Function>(control & 7);
    }
    // True: poll guest memory; false: poll a register of the register file.
    constexpr bool MemSpace() const {
        return (control >> 4) & 1;
    }
    constexpr u64 Address() const {
        return (poll_addr_lo & ~3u) | u64{poll_addr_hi} << 32;
    }
    constexpr u32 RegOffset() const {
        return poll_addr_lo & 0xFFFF;
    }
    // The value polled, masked; none when the guest word cannot be read
    // (read again at every call) or the register offset lies outside the
    // register file.
    std::optional<u32> Read(const Regs& regs) const;
    enum class Poll { Passed, Waiting, Unreadable, Malformed };
    // The wait condition on the polled value. Malformed: the reserved
    // function 7, or a register outside the file (the guest's words ask
    // for what no engine polls); the wait is not made.
    Poll Test(const Regs& regs) const;
};

// Unsigned comparison of WAIT_REG_MEM: (value & mask) against reference.
bool WaitRegMemCompare(PM4CmdWaitRegMem::Function function, u32 masked_value, u32 reference);

struct PM4CmdRewind {
    PM4Header header;
    u32 valid_raw; // bit 31 valid

    constexpr bool Valid() const {
        return valid_raw >> 31;
    }
};

struct PM4CmdWriteData {
    PM4Header header;
    u32 control; // bits 8-11 destination select, bit 16 write to one address, bits 30-31 engine
    u32 dst_addr_lo;
    u32 dst_addr_hi;

    // Destination selects that write memory (the only ones executed).
    static constexpr u32 kDstMemory = 5;
    static constexpr u32 kDstMemoryAsync = 2;

    constexpr u32 DstSel() const {
        return (control >> 8) & 0xF;
    }
    constexpr bool WrOneAddr() const {
        return (control >> 16) & 1;
    }
    constexpr u32 EngineSel() const {
        return control >> 30;
    }
    constexpr u64 Address() const {
        return dst_addr_lo | u64{dst_addr_hi} << 32;
    }
    // Data dwords (count - 2); 0 for a packet too short to carry data.
    constexpr u32 NumDataDwords() const {
        const u32 words = header.NumWords();
        return words > 3 ? words - 3 : 0;
    }
    const u32* Data() const {
        return &dst_addr_hi + 1;
    }
};

struct PM4CmdCopyData {
    PM4Header header;
    u32 control; // only logged

    constexpr u32 SrcSel() const {
        return control & 0xF;
    }
    constexpr u32 DstSel() const {
        return (control >> 8) & 0xF;
    }
    constexpr bool CountSel() const {
        return (control >> 16) & 1;
    }
    constexpr bool WrConfirm() const {
        return (control >> 20) & 1;
    }
    constexpr u32 EngineSel() const {
        return control >> 30;
    }
};

// Event type and index as EVENT_WRITE, EOP, EOS and RELEASE_MEM carry them.
struct PM4EventControl {
    u32 raw;

    constexpr EventType Type() const {
        return static_cast<EventType>(raw & 0x3F);
    }
    constexpr EventIndex Index() const {
        return static_cast<EventIndex>((raw >> 8) & 0xF);
    }
};

struct PM4CmdEventWrite {
    PM4Header header;
    PM4EventControl event;
    u32 address_lo; // only for event indices 1-3
    u32 address_hi;

    constexpr bool IsOcclusionDump() const {
        return (event.raw & 0xF3F) == kOcclusionDumpEvent;
    }
    // Asserts event index 1 to 3 (the only ones carrying an address).
    u64 Address() const;
};

struct PM4CmdEventWriteEop {
    PM4Header header;
    PM4EventControl event;
    u32 address_lo;
    u32 hi_raw; // bits 0-15 address high, bits 24-25 interrupt select, bits 29-31 data select
    u32 data_lo;
    u32 data_hi;

    constexpr u64 Address() const {
        return address_lo | u64{hi_raw & 0xFFFF} << 32;
    }
    constexpr InterruptSelect IntSel() const {
        return static_cast<InterruptSelect>((hi_raw >> 24) & 3);
    }
    constexpr DataSelect DataSel() const {
        return static_cast<DataSelect>(hi_raw >> 29);
    }
    constexpr u32 DataDWord() const {
        return data_lo;
    }
    constexpr u64 DataQWord() const {
        return data_lo | u64{data_hi} << 32;
    }
};

struct PM4CmdEventWriteEos {
    PM4Header header;
    PM4EventControl event;
    u32 address_lo;
    u32 hi_raw; // bits 0-15 address high, bits 29-31 command
    u32 data;   // command 2: data; command 1: GDS offset (0-15), size (16-31)

    enum class Command : u32 {
        GdsStore = 1,
        SignalFence = 2,
    };

    constexpr u64 Address() const {
        return address_lo | u64{hi_raw & 0xFFFF} << 32;
    }
    constexpr Command GetCommand() const {
        return static_cast<Command>(hi_raw >> 29);
    }
    constexpr u32 DataDWord() const {
        return data;
    }
    constexpr u32 GdsOffset() const {
        return data & 0xFFFF;
    }
    constexpr u32 GdsSize() const {
        return data >> 16;
    }

    // Command 2 writes the data to the address (guest-memory write path);
    // command 1 does nothing here (the GDS word is stored by the caller once
    // the GPU has finished); any other command is fatal.
    void SignalFence() const;
};
using EventWriteEosPacket = PM4CmdEventWriteEos;

struct PM4CmdReleaseMem {
    PM4Header header;
    PM4EventControl event;
    u32 control; // bits 24-26 interrupt select, bits 29-31 data select
    u32 address_lo;
    u32 address_hi;
    u32 data_lo;
    u32 data_hi;

    // Interrupt selects: 0 none, 2 and 3 raise the queue's interrupt.
    constexpr u32 IntSel() const {
        return (control >> 24) & 7;
    }
    constexpr DataSelect DataSel() const {
        return static_cast<DataSelect>(control >> 29);
    }
    constexpr u64 Address() const {
        return address_lo | u64{address_hi} << 32;
    }
    constexpr u32 DataDWord() const {
        return data_lo;
    }
    constexpr u64 DataQWord() const {
        return data_lo | u64{data_hi} << 32;
    }
    constexpr u32 GdsOffset() const {
        return data_lo & 0xFFFF;
    }
    constexpr u32 GdsSize() const {
        return data_lo >> 16;
    }
};

struct PM4CmdDmaData {
    PM4Header header;
    u32 control; // bits 20-21 destination select, bits 29-30 source select
    u32 src_addr_lo_or_data;
    u32 src_addr_hi;
    u32 dst_addr_lo;
    u32 dst_addr_hi;
    u32 command; // bits 0-20 byte count

    enum class DstSel : u32 { Memory = 0, Gds = 1, Reserved = 2, MemoryUsingL2 = 3 };
    enum class SrcSel : u32 { Memory = 0, Gds = 1, Data = 2, MemoryUsingL2 = 3 };

    // dw4 of a DMA_DATA that does nothing, whatever its other fields say.
    static constexpr u32 kNoopDstLo = 0x3022C;

    constexpr DstSel DstSelect() const {
        return static_cast<DstSel>((control >> 20) & 3);
    }
    constexpr SrcSel SrcSelect() const {
        return static_cast<SrcSel>((control >> 29) & 3);
    }
    constexpr bool IsNoop() const {
        return dst_addr_lo == kNoopDstLo;
    }
    constexpr u64 SrcAddress() const {
        return src_addr_lo_or_data | u64{src_addr_hi} << 32;
    }
    constexpr u32 Data() const {
        return src_addr_lo_or_data;
    }
    constexpr u64 DstAddress() const {
        return dst_addr_lo | u64{dst_addr_hi} << 32;
    }
    constexpr u32 NumBytes() const {
        return command & 0x1FFFFF;
    }
};

struct PM4CmdAcquireMem {
    PM4Header header;
    u32 cp_coher_cntl;
    u32 cp_coher_size_lo;
    u32 cp_coher_size_hi;
    u32 cp_coher_base_lo;
    u32 cp_coher_base_hi;
    u32 poll_interval;
};

struct PM4CmdContextControl {
    PM4Header header;
    u32 load_control;
    u32 shadow_enable;
};

// STRMOUT_BUFFER_UPDATE source select (dw1 bits 1-2).
enum class SourceSelect : u32 {
    BufferOffset = 0,
    VgtStrmoutBufferFilledSize = 1,
    SrcAddress = 2,
    None = 3,
};

struct PM4CmdStrmoutBufferUpdate {
    PM4Header header;
    u32 control; // only logged

    constexpr bool UpdateMemory() const {
        return control & 1;
    }
    constexpr SourceSelect SourceSel() const {
        return static_cast<SourceSelect>((control >> 1) & 3);
    }
    constexpr u32 BufferSelect() const {
        return (control >> 8) & 3;
    }
};

struct PM4CmdWriteConstRam {
    PM4Header header;
    u32 offset_raw; // bits 0-15 byte offset into the constant heap

    constexpr u32 Offset() const {
        return offset_raw & 0xFFFF;
    }
    constexpr u32 NumDwords() const {
        const u32 words = header.NumWords();
        return words > 0 ? words - 1 : 0;
    }
    const u32* Data() const {
        return &offset_raw + 1;
    }
};

struct PM4CmdDumpConstRam {
    PM4Header header;
    u32 offset_raw; // bits 0-15 byte offset into the constant heap
    u32 num_dw_raw; // bits 0-14 dword count
    u32 addr_lo;
    u32 addr_hi;

    constexpr u32 Offset() const {
        return offset_raw & 0xFFFF;
    }
    constexpr u32 NumDwords() const {
        return num_dw_raw & 0x7FFF;
    }
    constexpr u64 Address() const {
        return addr_lo | u64{addr_hi} << 32;
    }
};

struct PM4CmdWaitOnDeCounterDiff {
    PM4Header header;
    u32 diff;
};

// Packets whose body the system does not read: header and one body dword.
struct PM4CmdBodyUnread {
    PM4Header header;
    u32 dummy;
};

// Every record matches the length its opcode's row gives.
namespace Detail {
template <typename T>
constexpr bool HasLength(PM4ItOpcode opcode) {
    return sizeof(T) == PacketLength(opcode) * sizeof(u32) && std::is_standard_layout_v<T>;
}
} // namespace Detail
static_assert(Detail::HasLength<PM4CmdNop>(PM4ItOpcode::Nop));
static_assert(Detail::HasLength<PM4CmdSetBase>(PM4ItOpcode::SetBase));
static_assert(Detail::HasLength<PM4CmdClearState>(PM4ItOpcode::ClearState));
static_assert(Detail::HasLength<PM4CmdIndexBufferSize>(PM4ItOpcode::IndexBufferSize));
static_assert(Detail::HasLength<PM4CmdDispatchDirect>(PM4ItOpcode::DispatchDirect));
static_assert(Detail::HasLength<PM4CmdDispatchIndirect>(PM4ItOpcode::DispatchIndirect));
static_assert(Detail::HasLength<PM4CmdBodyUnread>(PM4ItOpcode::SetPredication));
static_assert(Detail::HasLength<PM4CmdCondExec>(PM4ItOpcode::CondExec));
static_assert(Detail::HasLength<PM4CmdDrawIndirect>(PM4ItOpcode::DrawIndirect));
static_assert(Detail::HasLength<PM4CmdDrawIndirect>(PM4ItOpcode::DrawIndexIndirect));
static_assert(Detail::HasLength<PM4CmdIndexBase>(PM4ItOpcode::IndexBase));
static_assert(Detail::HasLength<PM4CmdDrawIndex2>(PM4ItOpcode::DrawIndex2));
static_assert(Detail::HasLength<PM4CmdContextControl>(PM4ItOpcode::ContextControl));
static_assert(Detail::HasLength<PM4CmdIndexType>(PM4ItOpcode::IndexType));
static_assert(Detail::HasLength<PM4CmdDrawIndirectMulti>(PM4ItOpcode::DrawIndirectMulti));
static_assert(Detail::HasLength<PM4CmdDrawIndexAuto>(PM4ItOpcode::DrawIndexAuto));
static_assert(Detail::HasLength<PM4CmdNumInstances>(PM4ItOpcode::NumInstances));
static_assert(Detail::HasLength<PM4CmdIndirectBuffer>(PM4ItOpcode::IndirectBufferConst));
static_assert(Detail::HasLength<PM4CmdStrmoutBufferUpdate>(PM4ItOpcode::StrmoutBufferUpdate));
static_assert(Detail::HasLength<PM4CmdDrawIndexOffset2>(PM4ItOpcode::DrawIndexOffset2));
static_assert(Detail::HasLength<PM4CmdWriteData>(PM4ItOpcode::WriteData));
static_assert(Detail::HasLength<PM4CmdDrawIndirectMulti>(PM4ItOpcode::DrawIndexIndirectMulti));
static_assert(Detail::HasLength<PM4CmdMemSemaphore>(PM4ItOpcode::MemSemaphore));
static_assert(Detail::HasLength<PM4CmdWaitRegMem>(PM4ItOpcode::WaitRegMem));
static_assert(Detail::HasLength<PM4CmdIndirectBuffer>(PM4ItOpcode::IndirectBuffer));
static_assert(Detail::HasLength<PM4CmdCopyData>(PM4ItOpcode::CopyData));
static_assert(Detail::HasLength<PM4CmdBodyUnread>(PM4ItOpcode::PfpSyncMe));
static_assert(Detail::HasLength<PM4CmdEventWriteEop>(PM4ItOpcode::EventWriteEop));
static_assert(Detail::HasLength<PM4CmdEventWriteEos>(PM4ItOpcode::EventWriteEos));
static_assert(Detail::HasLength<PM4CmdReleaseMem>(PM4ItOpcode::ReleaseMem));
static_assert(Detail::HasLength<PM4CmdDmaData>(PM4ItOpcode::DmaData));
static_assert(Detail::HasLength<PM4CmdAcquireMem>(PM4ItOpcode::AcquireMem));
static_assert(Detail::HasLength<PM4CmdRewind>(PM4ItOpcode::Rewind));
static_assert(Detail::HasLength<PM4CmdSetData>(PM4ItOpcode::SetShReg));
static_assert(Detail::HasLength<PM4CmdSetQueueReg>(PM4ItOpcode::SetQueueReg));
static_assert(Detail::HasLength<PM4CmdWriteConstRam>(PM4ItOpcode::WriteConstRam));
static_assert(Detail::HasLength<PM4CmdDumpConstRam>(PM4ItOpcode::DumpConstRam));
static_assert(Detail::HasLength<PM4CmdWaitOnDeCounterDiff>(PM4ItOpcode::WaitOnDeCounterDiff));
static_assert(
    Detail::HasLength<PM4CmdDrawIndexIndirectCountMulti>(PM4ItOpcode::DrawIndexIndirectCountMulti));

} // namespace AmdGpu
