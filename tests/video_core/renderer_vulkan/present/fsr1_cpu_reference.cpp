// AMD's FSR 1 headers on their CPU path; compiled alone and without this
// tree's warnings (the headers are AMD's as published).
#include "fsr1_cpu_reference.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#define A_CPU 1
#include "ffx_a.h"
#include "ffx_fsr1.h"

namespace fsr1_cpu {

std::array<uint32_t, 16> EasuCon(float in_w, float in_h, float out_w, float out_h) {
    std::array<uint32_t, 16> con{};
    FsrEasuCon(con.data(), con.data() + 4, con.data() + 8, con.data() + 12, in_w, in_h, in_w, in_h,
               out_w, out_h);
    return con;
}

std::array<uint32_t, 4> RcasCon(float attenuation) {
    std::array<uint32_t, 4> con{};
    FsrRcasCon(con.data(), attenuation);
    return con;
}

uint32_t HalfBits(float value) {
    return AU1_AH1_AF1(value);
}

} // namespace fsr1_cpu
