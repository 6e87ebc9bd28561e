// The running binding counters of one pipeline, carried through the SPIR-V
// emission of its stages so that each stage's numbers continue where the
// previous stage's stopped.
#pragma once

#include "common/types.h"

namespace Shader::Backend {

struct Bindings {
    // Next descriptor binding of set 0: every buffer (all its views), image
    // and sampler takes one.
    u32 binding{};
    // Next buffer index: each buffer resource takes one (its byte offset in
    // the push data is indexed by it).
    u32 buffer_index{};
    // Push-data word at which the next stage's user-data registers begin.
    u32 user_data{};
};

} // namespace Shader::Backend
