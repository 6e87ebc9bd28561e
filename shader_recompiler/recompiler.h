// The shader recompiler's middle end: decode, structure and translate one GCN
// program, then run the IR passes in their fixed order.
#pragma once

#include <optional>
#include <span>

#include "common/refusal.h"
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
//
// A program the recompiler cannot translate is refused: any failed check of
// the translation throws Common::Refusal (common/refusal.h) to the caller,
// which skips the draw or dispatch. A refusal of the code itself (an
// instruction without a translation, a malformed encoding, a control-flow
// structure it does not build) is remembered for the run under the
// program's hash and the digest of its words, and answered again at once.
[[nodiscard]] IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info,
                                           RuntimeInfo& runtime_info, const Profile& profile,
                                           const ProfileExtras& extras = {});

// The refusal of the code `code` of program `hash` earlier in the run, if
// there was one.
[[nodiscard]] std::optional<Common::Refusal> RememberedRefusal(u64 hash, std::span<const u32> code);
// The number of programs remembered as refused, and (tests) forgetting them.
[[nodiscard]] size_t RefusedProgramCount();
void ForgetRefusedPrograms();

// Text of the GCN dump: one line per decoded instruction.
[[nodiscard]] std::string DumpGcnText(std::span<const Gcn::GcnInst> insts);

} // namespace Shader
