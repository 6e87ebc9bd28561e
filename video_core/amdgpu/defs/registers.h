// The GPU register file: one flat array of 32-bit registers indexed by the
// GCN register offset, so that a SET_*_REG packet is a copy into it, plus the
// per-queue compute-program records kept beside it.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/defs/pipeline_state.h"
#include "video_core/amdgpu/defs/pixel_format.h"

namespace AmdGpu {

// Registers in the file (0xD000 dwords).
inline constexpr u32 kNumRegs = 0xD000;

// Block bases: a packet's 16-bit offset is added to its block's base.
inline constexpr u32 kConfigRegBase = 0x2000;  // SET_CONFIG_REG
inline constexpr u32 kShRegBase = 0x2C00;      // SET_SH_REG
inline constexpr u32 kContextRegBase = 0xA000; // SET_CONTEXT_REG, draw and index packets
inline constexpr u32 kUconfigRegBase = 0xC000; // SET_UCONFIG_REG, draw and index packets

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

// Registers the pipelines read (draw state and shader programs).
inline constexpr u32 SpiShaderPgmLoGs = 0x2C88;
inline constexpr u32 SpiShaderPgmLoEs = 0x2CC8;
inline constexpr u32 SpiShaderPgmLoHs = 0x2D08;
inline constexpr u32 SpiShaderPgmLoLs = 0x2D48;
// From a stage's PGM_LO: PGM_HI, RSRC1, RSRC2 and its 16 USER_DATA words.
inline constexpr u32 PgmHiFromLo = 1;
inline constexpr u32 PgmRsrc1FromLo = 2;
inline constexpr u32 PgmRsrc2FromLo = 3;
inline constexpr u32 UserDataFromLo = 4;
inline constexpr u32 DbRenderOverride = 0xA003;
inline constexpr u32 DbStencilInfo = 0xA011;
inline constexpr u32 DbZReadBase = 0xA012;
inline constexpr u32 DbStencilReadBase = 0xA013;
inline constexpr u32 CbTargetMask = 0xA08E;
inline constexpr u32 CbShaderMask = 0xA08F;
inline constexpr u32 SpiPsInputCntl0 = 0xA191; // 32 registers
inline constexpr u32 SpiPsInputEna = 0xA1B3;
inline constexpr u32 SpiPsInputAddr = 0xA1B4;
inline constexpr u32 SpiPsInControl = 0xA1B6;
inline constexpr u32 SpiShaderZFormat = 0xA1C4;
inline constexpr u32 SpiShaderColFormat = 0xA1C5;
inline constexpr u32 CbBlend0Control = 0xA1E0; // 8 registers
inline constexpr u32 DbDepthControl = 0xA200;
inline constexpr u32 CbColorControl = 0xA202;
inline constexpr u32 DbShaderControl = 0xA203;
inline constexpr u32 PaClClipCntl = 0xA204;
inline constexpr u32 PaSuScModeCntl = 0xA205;
inline constexpr u32 PaClVsOutCntl = 0xA207;
inline constexpr u32 VgtGsMode = 0xA290;
inline constexpr u32 VgtGsOutPrimType = 0xA29B;
inline constexpr u32 VgtInstanceStepRate0 = 0xA2A8;
inline constexpr u32 VgtInstanceStepRate1 = 0xA2A9;
inline constexpr u32 VgtEsgsRingItemsize = 0xA2AB;
inline constexpr u32 VgtGsMaxVertOut = 0xA2CE;
inline constexpr u32 VgtShaderStagesEn = 0xA2D5;
inline constexpr u32 VgtLsHsConfig = 0xA2D6;
inline constexpr u32 VgtGsVertItemsize = 0xA2D7;
inline constexpr u32 VgtTfParam = 0xA2DB;
inline constexpr u32 VgtGsInstanceCnt = 0xA2E4;
inline constexpr u32 VgtStrmoutConfig = 0xA2E5;
inline constexpr u32 VgtPrimitiveType = 0xC242;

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
    static constexpr u32 kNumThreadX = 7;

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
    // COMPUTE_NUM_THREAD_X: threads per group in X (16 bits).
    u32 NumThreadX() const {
        return regs[kNumThreadX] & 0xFFFF;
    }

    // Writes `values` from SH offset `sh_offset` (0x200 and up). A write that
    // would leave the record is fatal. Inline: register packets write per
    // packet, and the check is two compares.
    void Write(u32 sh_offset, std::span<const u32> values) {
        const u32 first = sh_offset - kComputeProgramShOffset;
        if (sh_offset < kComputeProgramShOffset || first > kComputeProgramRegs ||
            values.size() > kComputeProgramRegs - first) [[unlikely]] {
            WritePastEnd(sh_offset, values.size());
        }
        // A plain loop: for a record this small the compiler makes a memcpy
        // a string move, whose start-up costs more than the few values a
        // packet carries.
        u32* const to = regs.data() + first;
        for (size_t i = 0; i < values.size(); ++i) {
            to[i] = values[i];
        }
    }

private:
    // The fatal error of a write that would leave the record.
    [[noreturn]] static void WritePastEnd(u32 sh_offset, size_t count);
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
    static constexpr u32 kBase = 0;        // CB_COLORn_BASE
    static constexpr u32 kView = 3;        // CB_COLORn_VIEW
    static constexpr u32 kInfo = 4;        // CB_COLORn_INFO
    static constexpr u32 kAttrib = 5;      // CB_COLORn_ATTRIB
    static constexpr u32 kCmask = 7;       // CB_COLORn_CMASK
    static constexpr u32 kClearWord0 = 11; // CB_COLORn_CLEAR_WORD0
    static constexpr u32 kClearWord1 = 12; // CB_COLORn_CLEAR_WORD1
    std::array<u32, Reg::CbColorStride> regs;

    u32 Base() const {
        return regs[kBase];
    }
    u32 Info() const {
        return regs[kInfo];
    }
    // INFO bits 2-6.
    DataFormat GetDataFormat() const {
        return static_cast<DataFormat>((regs[kInfo] >> 2) & 0x1F);
    }
    // INFO bits 8-10: the number type, 6 standing for Srgb.
    NumberFormat GetNumberFormat() const {
        const u32 type = (regs[kInfo] >> 8) & 7;
        return static_cast<NumberFormat>(type == 6 ? 9 : type);
    }
    // INFO bits 11-12: 0 standard, 1 alternate, 2 standard reversed, 3
    // alternate reversed.
    u32 CompSwap() const {
        return (regs[kInfo] >> 11) & 3;
    }
    bool LinearGeneral() const {
        return (regs[kInfo] >> 7) & 1;
    }
    bool BlendBypass() const {
        return (regs[kInfo] >> 16) & 1;
    }
    // ATTRIB bits 15-16: log2 of the fragment count.
    u32 NumFragmentsLog2() const {
        return (regs[kAttrib] >> 15) & 3;
    }
    // Guest address: BASE in 256-byte units, plus the low byte of VIEW for
    // a linear-general target.
    u64 Address() const {
        return (u64{regs[kBase]} << 8) + (LinearGeneral() ? (regs[kView] & 0xFF) : 0);
    }
    // The component mapping of the target's format and swap. A format
    // without components takes the four-component mapping of its swap.
    CompMapping Swizzle() const;
};

// One reset write of CLEAR_STATE.
struct RegValue {
    u32 reg;
    u32 value;
};

// Reset values written after zeroing the file (all other registers 0).
std::span<const RegValue> ResetValues();

// The registers draw and index packets write themselves (Regs::SetDrawArgument).
inline constexpr std::array<u32, 7> kDrawArgumentRegs{
    Reg::VgtDmaBaseHi,    Reg::VgtDmaBase,    Reg::VgtDrawInitiator, Reg::VgtDmaMaxSize,
    Reg::VgtDmaIndexType, Reg::VgtNumIndices, Reg::VgtNumInstances};

// The register file's words. Reads index them directly; every write goes
// through Regs, which raises its write generation.
class RegisterWords {
public:
    const u32& operator[](size_t i) const {
        return words[i];
    }
    const u32* data() const {
        return words.data();
    }
    auto begin() const {
        return words.cbegin();
    }
    auto end() const {
        return words.cend();
    }
    static constexpr size_t size() {
        return kNumRegs;
    }
    bool operator==(const RegisterWords&) const = default;

private:
    friend struct Regs;
    std::array<u32, kNumRegs> words;
};

// A fresh write generation for a register file made now: its writes count up
// from it, and no other file ever had it (a file made where another was
// cannot be taken for it).
u64 FreshRegsGeneration();

struct Regs {
    RegisterWords reg_array;

    Regs() = default;
    // A copy is a file of its own: it has the words and a fresh generation.
    Regs(const Regs& other) : reg_array{other.reg_array} {}
    Regs& operator=(const Regs& other) {
        reg_array = other.reg_array;
        ++write_generation;
        return *this;
    }

    u32 operator[](u32 reg) const {
        return reg_array[reg];
    }
    // A register of a writable file, counted as written (write it at once;
    // the command processor reads through the const form).
    u32& operator[](u32 reg) {
        ++write_generation;
        return reg_array.words[reg];
    }
    // Writes one register.
    void Set(u32 reg, u32 value) {
        reg_array.words[reg] = value;
        ++write_generation;
    }
    // Writes one of the registers a draw or index packet carries itself
    // (kDrawArgumentRegs). These count in their own generation: a draw
    // stream writes them at every draw, and what is derived from the rest of
    // the file (the stages of a draw) does not read them.
    template <u32 reg>
    void SetDrawArgument(u32 value) {
        static_assert(std::ranges::find(kDrawArgumentRegs, reg) != kDrawArgumentRegs.end());
        reg_array.words[reg] = value;
        ++draw_argument_generation;
    }
    // The words, to write at once (counted as written).
    u32* WritableWords() {
        ++write_generation;
        return reg_array.words.data();
    }
    // Raised by every write of the file but SetDrawArgument: while it holds,
    // no register of this file changed since it was read but, perhaps, a
    // draw argument (a lookup that read the other registers then has its
    // answer for the same file).
    u64 WriteGeneration() const {
        return write_generation;
    }
    // Raised by every SetDrawArgument (the draw arguments' other writers
    // raise WriteGeneration).
    u64 DrawArgumentGeneration() const {
        return draw_argument_generation;
    }

    // Zeroes the file, then writes the reset values. CLEAR_STATE does exactly
    // the same.
    void SetDefaults();

    // Copies `values` to consecutive registers from `reg`. A write that would
    // reach past register 0xCFFF is fatal. Inline: every register packet
    // writes through here.
    void Write(u32 reg, std::span<const u32> values) {
        if (reg > kNumRegs || values.size() > kNumRegs - reg) [[unlikely]] {
            WritePastEnd(reg, values.size());
        }
        if (!values.empty()) {
            std::memcpy(reg_array.words.data() + reg, values.data(), values.size_bytes());
        }
        ++write_generation;
    }
    // A register read on behalf of a packet; an offset outside the file is
    // fatal.
    u32 Read(u32 reg) const;

    // The 48-bit shader program addresses ((LO | HI << 32) << 8).
    u64 PsProgramAddress() const;
    u64 VsProgramAddress() const;
    // Index base address: VGT_DMA_BASE with the low byte of VGT_DMA_BASE_HI.
    u64 IndexBaseAddress() const;
    // Inline: the key passes ask for every target several times per draw.
    const ColorBuffer& GetColorBuffer(u32 n) const {
        if (n >= Reg::NumColorBuffers) [[unlikely]] {
            NoSuchColorBuffer(n);
        }
        return *reinterpret_cast<const ColorBuffer*>(&reg_array[Reg::CbColorBase(n)]);
    }

private:
    // The fatal error of a colour target past the eighth.
    [[noreturn]] static void NoSuchColorBuffer(u32 n);
    // The fatal error of a write past the file's end.
    [[noreturn]] static void WritePastEnd(u32 reg, size_t count);

    u64 write_generation = FreshRegsGeneration();
    u64 draw_argument_generation = 0;
};
static_assert(sizeof(RegisterWords) == kNumRegs * 4);

// Where a SET_SH_REG packet's values go: offsets 0x200 to 0x250 to the
// queue's compute record (at most 80 values, fatal when they would leave the
// record), any other offset to the file from 0x2C00. Returns true when the
// values went to the compute record.
inline bool WriteShRegs(Regs& regs, ComputeProgram& program, u32 sh_offset,
                        std::span<const u32> values) {
    if (sh_offset - kComputeProgramFirstShOffset <=
        kComputeProgramLastShOffset - kComputeProgramFirstShOffset) {
        program.Write(sh_offset, values);
        return true;
    }
    regs.Write(kShRegBase + sh_offset, values);
    return false;
}

} // namespace AmdGpu
