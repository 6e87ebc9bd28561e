// One shader stage as bound for a draw or dispatch: the stage's Info (not
// owned) and the state its resource descriptors are read from, the stage's
// user data, its flattened user-data buffer and its program base. The
// split command processor's front looks a draw's pipeline up and carries
// these with the draw record, so that the back binds the draw with the
// values the front saw even after the front's next lookup has moved the
// program's Info on. A stage the pipeline lacks is all zero.
#pragma once

#include <span>

#include "common/types.h"
#include "shader_recompiler/ir/info.h"

namespace Shader {

struct BoundStage {
    const Info* info{};
    std::span<const u32> user_data;
    std::span<const u32> flat_buf;
    u64 pgm_base{};

    // The view of an Info as it stands now (the spans point into it).
    static BoundStage Of(const Info& stage) {
        return {&stage, stage.user_data,
                std::span<const u32>{stage.flattened_ud_buf.data(), stage.flattened_ud_buf.size()},
                stage.pgm_base};
    }
};

} // namespace Shader
