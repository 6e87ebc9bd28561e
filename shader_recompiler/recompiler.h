// The shader recompiler's middle end: decode, structure and translate one GCN
// program, then run the IR passes in their fixed order.
#pragma once

#include <span>

#include "common/types.h"
#include "shader_recompiler/ir/object_pool.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

// The caller's object pools; every IR object of a translation lives here
// until the next translation on the same pools.
struct Pools {
    static constexpr u32 InstPoolSize = 8192;
    static constexpr u32 BlockPoolSize = 32;

    Common::ObjectPool<IR::Inst> inst_pool{InstPoolSize};
    Common::ObjectPool<IR::Block> block_pool{BlockPoolSize};

    void ReleaseContents() {
        inst_pool.ReleaseContents();
        block_pool.ReleaseContents();
    }
};

// Translates `code` (the program's words from its first instruction) into an
// optimised IR program, filling `info`. The program's blocks and
// instructions stay valid until the next translation on `pools`.
[[nodiscard]] IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info,
                                           RuntimeInfo& runtime_info, const Profile& profile,
                                           const ProfileExtras& extras = {});

// Text of the GCN dump: one line per decoded instruction.
[[nodiscard]] std::string DumpGcnText(std::span<const Gcn::GcnInst> insts);

} // namespace Shader
