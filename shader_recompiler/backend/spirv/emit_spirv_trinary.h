// Minimum, maximum and median of three, shared by the integer and float
// emitters: the AMD trinary instruction where the device has it, else
// two-operand instructions of the same family.
#pragma once

#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

// min(a, min(b, c)) or max(a, max(b, c)) through `pair`, or `trinary`.
template <typename Trinary, typename Pair>
Id EmitTrinary(EmitContext& ctx, Id type, Id a, Id b, Id c, Trinary trinary, Pair pair) {
    if (ctx.profile.supports_trinary_minmax) {
        return (ctx.*trinary)(type, a, b, c);
    }
    return (ctx.*pair)(type, a, (ctx.*pair)(type, b, c));
}

// max(min(a, b), min(max(a, b), c)), or `mid`.
template <typename Mid, typename Min, typename Max>
Id EmitMedian(EmitContext& ctx, Id type, Id a, Id b, Id c, Mid mid, Min min, Max max) {
    if (ctx.profile.supports_trinary_minmax) {
        return (ctx.*mid)(type, a, b, c);
    }
    const Id upper = (ctx.*min)(type, (ctx.*max)(type, a, b), c);
    return (ctx.*max)(type, (ctx.*min)(type, a, b), upper);
}

} // namespace Shader::Backend::SPIRV
