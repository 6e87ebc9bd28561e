// Entries of the IR passes. Each pass lives in a file of its own named after
// it and rewrites the program (or a list of its blocks) in place;
// Shader::TranslateProgram (recompiler.cpp) calls them in order.
#pragma once

#include "common/types.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"

namespace Shader::Optimization {

// Register-style reads and writes to SSA values and phis (post-order list).
void SsaRewritePass(IR::BlockList& program);
// Folds one instruction.
void ConstantPropagation(IR::Block& block, IR::Inst& inst);
// Folds every instruction, blocks in reverse post order (post-order list).
void ConstantPropagationPass(IR::BlockList& program);
// Forwards uses of Identity and drops Identity and Void instructions.
void IdentityRemovalPass(IR::BlockList& program);
// Unlinks every unused instruction without side effects.
void DeadCodeEliminationPass(IR::Program& program);

// Records what the finished program uses in its Info.
void CollectShaderInfoPass(IR::Program& program, const Profile& profile);
// The facts of one instruction.
void Visit(Info& info, const IR::Inst& inst);

} // namespace Shader::Optimization

namespace Shader {

// ORVANE_ASC_NODMA: compute programs whose constants are all at immediate
// offsets are translated without direct memory access and pinned.
bool NoDmaMode();
// TOVI_DIRECT_MEMORY_ACCESS: ReadConst may read guest memory directly.
bool IsDirectMemoryAccessEnabled();
// Pages the device-address page table covers: 2^(bits - 14), bits from
// ORVANE_PT_BITS (36 to 40), else 40.
u32 BdaNumPages();
// Adds a program hash to the no-DMA pinned set.
void NoteNoDmaPinned(u64 pgm_hash);
// Whether a program hash is pinned (always false without NoDmaMode).
bool NoDmaPinnedHash(u64 pgm_hash);

} // namespace Shader
