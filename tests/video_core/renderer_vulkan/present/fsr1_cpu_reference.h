// FSR 1's constant setup as AMD's headers compute it on the CPU (ffx_a.h and
// ffx_fsr1.h built with A_CPU), the reference of the FSR 1 pass's constants.
#pragma once

#include <array>
#include <cstdint>

namespace fsr1_cpu {

// FsrEasuCon for a whole input image: con0..con3 in order.
std::array<uint32_t, 16> EasuCon(float in_w, float in_h, float out_w, float out_h);
// FsrRcasCon for `attenuation` stops.
std::array<uint32_t, 4> RcasCon(float attenuation);
// The headers' table conversion of a float to half bits (AU1_AH1_AF1).
uint32_t HalfBits(float value);

} // namespace fsr1_cpu
