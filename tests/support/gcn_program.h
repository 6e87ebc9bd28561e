// Guest programs and register files for pipeline tests: GCN text assembled
// by LLVM's assembler (llvm-mc-14, bonaire), placed in guest memory with the
// binary-info record ("OrbShdr", length, hash) behind the code, and a
// register file filled for a vertex-plus-pixel draw or a dispatch.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/defs/registers.h"

namespace gcn_fixture {

// The stages of a plain draw: a vertex program exporting a position and one
// parameter made from the vertex index, a pixel program writing 1.0 to
// target 0.
inline constexpr const char* kPlainVertexText = R"(
    v_cvt_f32_u32 v1, v0
    v_mov_b32 v2, 1.0
    exp pos0 v1, v1, v1, v2 done
    exp param0 v1, v1, v1, v2
    s_endpgm
)";
inline constexpr const char* kPlainPixelText = R"(
    v_mov_b32 v0, 1.0
    exp mrt0 v0, v0, v0, v0 done vm
    s_endpgm
)";

struct Assembled {
    bool available = false; // false: llvm-mc is missing (skip the test)
    std::string error;      // the assembler's diagnostics
    std::vector<u32> words;

    bool ok() const {
        return available && error.empty();
    }
};
Assembled Assemble(const std::string& source);

// Host memory that stands for guest memory (guest addresses are host
// addresses): one block below 2^40, so that 40-bit descriptor addresses
// reach it; handed out in aligned pieces, zero-filled.
class GuestArena {
public:
    explicit GuestArena(u64 bytes = u64{1} << 20);
    // Hands out pieces of [base, base + bytes), memory the caller owns and
    // keeps (nothing is unmapped here).
    struct Borrowed {};
    GuestArena(u64 base, u64 bytes, Borrowed);
    ~GuestArena();
    GuestArena(const GuestArena&) = delete;
    GuestArena& operator=(const GuestArena&) = delete;

    // Copies `words` in at the next `align`-byte boundary; returns the
    // address.
    u64 Place(std::span<const u32> words, u64 align = 256);
    // Reserves zeroed bytes.
    u64 Reserve(u64 bytes, u64 align = 256);
    u64 Base() const {
        return base;
    }
    u64 Size() const {
        return size;
    }
    template <typename T = u32>
    T* At(u64 address) const {
        return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
    }

private:
    u64 base{};
    u64 size{};
    u64 used{};
    bool owned{true};
};

struct GuestProgram {
    u64 address{};       // 256-byte aligned
    u32 length_dwords{}; // the code's words, as the record gives them
    u64 hash{};
    u64 record{}; // address of the binary-info record
};

// Places `code` behind a S_MOV_B32 VCC_HI whose literal leads to the record
// (as compiled programs start), pads it to an even word count and appends
// the record: "OrbShdr", version 7, length << 10, a zero word, the hash and
// a checksum word.
GuestProgram PlaceProgram(GuestArena& arena, std::span<const u32> code, u64 hash);
// The same without the leading move: the record is found by searching.
GuestProgram PlaceProgramWithoutHeader(GuestArena& arena, std::span<const u32> code, u64 hash);

// Writes a stage's PGM_LO/HI, RSRC1/RSRC2 and user data (PGM_LO register
// `pgm_lo`, e.g. AmdGpu::Reg::SpiShaderPgmLoVs).
void SetStageProgram(AmdGpu::Regs& regs, u32 pgm_lo, const GuestProgram& program, u32 rsrc1,
                     u32 rsrc2, std::span<const u32> user_data = {});

// A register file after CLEAR_STATE with a vertex and a pixel program bound
// and the state of a plain draw: triangle lists, colour target 0 an RGBA8
// unorm target at 0x100000 (all components written, export format 32_ABGR),
// one interpolated input, no depth buffer.
std::unique_ptr<AmdGpu::Regs> VertexPixelDraw(const GuestProgram& vs, const GuestProgram& ps,
                                              std::span<const u32> vs_user_data = {},
                                              std::span<const u32> ps_user_data = {});

// A compute record with the program, 64x1x1 threads and its user data.
AmdGpu::ComputeProgram Dispatch(const GuestProgram& cs, std::span<const u32> user_data = {});

} // namespace gcn_fixture
