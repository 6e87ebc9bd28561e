// The refusal of a fetch subroutine no vertex program of this system can be
// built from: one that loads more than kMaxFetchAttributes attributes, adds
// an index offset to a VGPR other than the vertex (0) or instance (3) index,
// or names a scalar register past s103. Decoding the subroutine
// (DecodeFetchShader, and ParseFetchShader through it) throws it; the
// pipeline cache refuses the stage (the draw is skipped) with its message,
// so guest code never stops the process there.
#pragma once

#include "common/types.h"
#include "video_core/amdgpu/defs/guest_data_refused.h"

namespace Shader::Gcn {

// Attributes a subroutine may load: the vertex program's inputs.
inline constexpr u32 kMaxFetchAttributes = 32;

class FetchShaderRefused : public AmdGpu::GuestDataRefused {
public:
    using AmdGpu::GuestDataRefused::GuestDataRefused;
};

} // namespace Shader::Gcn
