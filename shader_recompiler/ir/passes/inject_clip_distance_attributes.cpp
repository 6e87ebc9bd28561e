// Clip-distance emulation for fragment programs: the pipeline passes the
// four clip distances as one extra interpolated input, and the fragment is
// discarded when any of them is negative.
#include <algorithm>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader {

void InjectClipDistanceAttributes(IR::Program& program, RuntimeInfo& runtime_info) {
    auto& fs = runtime_info.fs_info;
    if (!fs.clip_distance_as_attribute || program.info.l_stage != LogicalStage::Fragment ||
        program.blocks.empty()) {
        return;
    }
    ASSERT_MSG(fs.input_count < 32, "No input left for the clip distances ({} in use)",
               fs.input_count);
    IR::Block& first = *program.blocks.front();
    auto it = std::ranges::find_if(
        first, [](const IR::Inst& inst) { return inst.GetOpcode() == IR::Opcode::Prologue; });
    // The translator's prologue is followed by its SetExec; the reads go
    // after that.
    for (int step = 0; step < 2 && it != first.end(); ++step) {
        ++it;
    }
    IR::IREmitter ir{first, it};
    const IR::Attribute attribute = IR::Attribute::Param0 + static_cast<int>(fs.input_count);
    for (u32 comp = 0; comp < 4; ++comp) {
        const IR::F32 distance = ir.GetAttribute(attribute, comp, 0);
        ir.Discard(ir.FPLessThan(distance, ir.Imm32(0.0f), true));
    }
    ++fs.input_count;
}

} // namespace Shader
