// The user-data registers a shader stage reads, as native draw recording
// compares and carries them: the stage's own mask, its resources' sharps in
// user data, the pointers its generated walker of extended user data
// follows, and for a vertex stage its fetch shader's registers.
#pragma once

#include "common/types.h"

namespace Shader {
struct Info;
namespace Gcn {
struct FetchShaderData;
}
} // namespace Shader

namespace AmdGpu::NativeRec {

// The user-data need mask of a stage: low 16 bits every user-data slot the
// stage reads (its own mask, the slots its resources' sharps occupy, and the
// slots its walker and fetch shader read); high 16 bits the slots reached
// only through the walker and the fetch shader. 0 without `info`;
// 0xFFFFFFFF when the walker code cannot be read. Memoised per thread by
// stage (and whether fetch data is given).
u32 UserDataNeeds(const Shader::Info* info, const Shader::Gcn::FetchShaderData* fetch = nullptr);

// The slots a generated walker reads pointers from (bits 0..15), or
// 0xFFFFFFFF when the code is not of the generator's form.
u32 WalkerNeeds(const u8* code, u64 size);

// Forgets this thread's memoised needs (tests, and a pipeline-cache reset).
void ClearUserDataNeeds();

} // namespace AmdGpu::NativeRec
