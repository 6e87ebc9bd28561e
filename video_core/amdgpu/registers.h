// The GPU register file: one flat array of 32-bit registers indexed by the
// GCN register offset, so that a SET_*_REG packet is a copy into it, plus the
// per-queue compute-program records kept beside it.
#pragma once

#include <array>
#include <span>

#include "common/types.h"

namespace AmdGpu {

// Registers in the file (0xD000 dwords).
inline constexpr u32 kNumRegs = 0xD000;

// Block bases: a packet's 16-bit offset is added to its block's base.
inline constexpr u32 kConfigRegBase = 0x2000;   // SET_CONFIG_REG
inline constexpr u32 kShRegBase = 0x2C00;       // SET_SH_REG
inline constexpr u32 kContextRegBase = 0xA000;  // SET_CONTEXT_REG, draw and index packets
inline constexpr u32 kUconfigRegBase = 0xC000;  // SET_UCONFIG_REG, draw and index packets

// The compute-program registers: SH offsets 0x200 to 0x24F.
inline constexpr u32 kComputeProgramShOffset = 0x200;
inline constexpr u32 kComputeProgramRegs = 80;
// SET_SH_REG packets starting at these SH offsets go to the compute record.
inline constexpr u32 kComputeProgramFirstShOffset = 0x200;
inline constexpr u32 kComputeProgramLastShOffset = 0x250;

// Queues that keep a compute-program record: 0 graphics, 1-56 compute.
inline constexpr u32 kNumComputeQueues = 56;
inline constexpr u32 kNumQueues = kNumComputeQueues + 1;

// The constant engine's heap (WRITE_CONST_RAM, DUMP_CONST_RAM): not part of
// the register file.
inline constexpr u32 kConstantHeapBytes = 48 * 1024;

// Registers the command processor itself relies on (flat-array offsets).
namespace Reg {
inline constexpr u32 SpiShaderPgmLoPs = 0x2C08;
inline constexpr u32 SpiShaderPgmHiPs = 0x2C09;
inline constexpr u32 SpiShaderPgmLoVs = 0x2C48;
inline constexpr u32 SpiShaderPgmHiVs = 0x2C49;
inline constexpr u32 DbZInfo = 0xA010;
inline constexpr u32 VgtDmaBaseHi = 0xA1F9;
inline constexpr u32 VgtDmaBase = 0xA1FA;
inline constexpr u32 VgtDrawInitiator = 0xA1FC;
inline constexpr u32 VgtDmaMaxSize = 0xA29E;
inline constexpr u32 VgtDmaIndexType = 0xA29F;
inline constexpr u32 CbColor0Base = 0xA318;
inline constexpr u32 CbColor0Cmask = 0xA31F;
inline constexpr u32 CbColorStride = 15; // registers per colour target
inline constexpr u32 NumColorBuffers = 8;
inline constexpr u32 CpStrmoutCntl = 0xC03F;
inline constexpr u32 VgtNumIndices = 0xC24C;
inline constexpr u32 VgtNumInstances = 0xC24D;

constexpr u32 CbColorBase(u32 n) {
    return CbColor0Base + CbColorStride * n;
}
constexpr u32 CbColorCmask(u32 n) {
    return CbColor0Cmask + CbColorStride * n;
}
} // namespace Reg

// The 80 compute-shader registers of one queue, in register order (SH
// offsets 0x200 to 0x24F): dispatch initiator, dimensions x, y, z, ...
struct ComputeProgram {
    std::array<u32, kComputeProgramRegs> regs{};

    static constexpr u32 kDispatchInitiator = 0;
    static constexpr u32 kDimX = 1;
    static constexpr u32 kDimY = 2;
    static constexpr u32 kDimZ = 3;

    u32 DispatchInitiator() const {
        return regs[kDispatchInitiator];
    }
    bool ComputeShaderEnable() const {
        return regs[kDispatchInitiator] & 1;
    }
    u32 DimX() const {
        return regs[kDimX];
    }
    u32 DimY() const {
        return regs[kDimY];
    }
    u32 DimZ() const {
        return regs[kDimZ];
    }

    // Writes `values` from SH offset `sh_offset` (0x200 and up). A write that
    // would leave the record is fatal.
    void Write(u32 sh_offset, std::span<const u32> values);
};
static_assert(sizeof(ComputeProgram) == kComputeProgramRegs * 4);

// Extent of a colour or depth target from the guest's NOP hint: low 16 bits
// width, high 16 bits height; 0 when there is none.
struct CbDbExtent {
    u32 raw = 0;

    u32 Width() const {
        return raw & 0xFFFF;
    }
    u32 Height() const {
        return raw >> 16;
    }
};

// A view of colour target n's 15-register block (CB_COLORn_BASE onwards).
struct ColorBuffer {
    static constexpr u32 kBase = 0;  // CB_COLORn_BASE
    static constexpr u32 kCmask = 7; // CB_COLORn_CMASK
    std::array<u32, Reg::CbColorStride> regs;
};

// One reset write of CLEAR_STATE.
struct RegValue {
    u32 reg;
    u32 value;
};

// Reset values written after zeroing the file (all other registers 0).
std::span<const RegValue> ResetValues();

struct Regs {
    std::array<u32, kNumRegs> reg_array;

    u32& operator[](u32 reg) {
        return reg_array[reg];
    }
    u32 operator[](u32 reg) const {
        return reg_array[reg];
    }

    // Zeroes the file, then writes the reset values. CLEAR_STATE does exactly
    // the same.
    void SetDefaults();

    // Copies `values` to consecutive registers from `reg`. A write that would
    // reach past register 0xCFFF is fatal.
    void Write(u32 reg, std::span<const u32> values);
    // A register read on behalf of a packet; an offset outside the file is
    // fatal.
    u32 Read(u32 reg) const;

    // The 48-bit shader program addresses ((LO | HI << 32) << 8).
    u64 PsProgramAddress() const;
    u64 VsProgramAddress() const;
    // Index base address: VGT_DMA_BASE with the low byte of VGT_DMA_BASE_HI.
    u64 IndexBaseAddress() const;
    const ColorBuffer& GetColorBuffer(u32 n) const;
};
static_assert(sizeof(Regs) == kNumRegs * 4);

// Where a SET_SH_REG packet's values go: offsets 0x200 to 0x250 to the
// queue's compute record (at most 80 values, fatal when they would leave the
// record), any other offset to the file from 0x2C00. Returns true when the
// values went to the compute record.
bool WriteShRegs(Regs& regs, ComputeProgram& program, u32 sh_offset, std::span<const u32> values);

} // namespace AmdGpu
