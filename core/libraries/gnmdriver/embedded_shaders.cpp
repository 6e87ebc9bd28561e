#include "core/libraries/gnmdriver/embedded_shaders.h"

#include "common/assert.h"

namespace Libraries::GnmDriver {

namespace {

// Programs start on 256-byte boundaries: their registers hold the address
// shifted right by 8. Code first, then the seven-dword information block
// ("OrbShdr", version 7, flags and length, two hash dwords, checksum).

// Places the four corners of a screen-covering rectangle by the vertex
// index (x, y of -1 or 1; z 0, w 1) and exports parameter 0 as 1.0.
alignas(256) constexpr u32 kVsCorners[] = {
    0xbeeb03ff, 0x00000007, 0x36020081, 0x34020281, 0x360000c2, 0x4a0202c1, 0x4a0000c1, 0x7e020b01,
    0x7e000b00, 0x7e040280, 0x7e0602f2, 0xf80008cf, 0x03020001, 0xf800020f, 0x03030303, 0xbf810000,
    0x5362724f, 0x07726468, 0x00004047, 0x00000000, 0x47f8c29f, 0x9b2da5cf, 0xff7c5b7d,
};

// Exports zero to the four channels of colour target 0 as packed halves.
alignas(256) constexpr u32 kPsZeroHalf[] = {
    0xbeeb03ff, 0x00000003, 0x7e000280, 0x5e000100, 0xbf800000, 0xf8001c0f, 0x00000000, 0xbf810000,
    0x5362724f, 0x07726468, 0x00002043, 0x00000000, 0xb0a45b2b, 0x1d39766d, 0x72044b7b,
};

// Exports zero to the red and green channels of colour target 0 as 32-bit
// values.
alignas(256) constexpr u32 kPsZeroRg32[] = {
    0xbeeb03ff, 0x00000003, 0x7e040280, 0xf8001803, 0x02020202, 0xbf810000, 0x5362724f,
    0x07726468, 0x00001841, 0x04080002, 0x98b9cb94, 0x00000000, 0x6f130734,
};

u32 Lo(const void* program) {
    return static_cast<u32>(reinterpret_cast<uintptr_t>(program) >> 8);
}
u32 Hi(const void* program) {
    return static_cast<u32>(reinterpret_cast<uintptr_t>(program) >> 40);
}

} // namespace

std::span<const u32> EmbeddedVsProgram() {
    return kVsCorners;
}

std::span<const u32> EmbeddedPsProgram(u32 id) {
    ASSERT(id <= 1);
    return id == 0 ? std::span<const u32>{kPsZeroHalf} : std::span<const u32>{kPsZeroRg32};
}

const std::array<u32, 7>& EmbeddedVsRegs() {
    static const std::array<u32, 7> regs = {Lo(kVsCorners), Hi(kVsCorners), 0xc0000, 4, 0, 4, 0};
    return regs;
}

const std::array<u32, 12>& EmbeddedPsRegs(u32 id) {
    ASSERT(id <= 1);
    static const std::array<std::array<u32, 12>, 2> regs = {{
        {Lo(kPsZeroHalf), Hi(kPsZeroHalf), 0xc0000, 4, 0, 4, 2, 2, 0, 0, 0x10, 0xf},
        {Lo(kPsZeroRg32), Hi(kPsZeroRg32), 0x2000, 0, 0, 2, 2, 2, 0, 0, 0x10, 3},
    }};
    return regs[id];
}

} // namespace Libraries::GnmDriver
