// Entries of the IR passes. Each pass lives in a file of its own named after
// it and rewrites the program (or a list of its blocks) in place;
// Shader::TranslateProgram (recompiler.cpp) calls them in order.
#pragma once

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace AmdGpu {
struct Buffer;
struct Image;
}

namespace Shader::Gcn {
struct Block;
}

namespace Shader::IR {
struct SrtGvnTable;
}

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

// 64-bit float operations become their 32-bit twins.
void LowerFp64ToFp32(IR::Program& program);
// The dword pair (low, high) of the double equal to a 32-bit float.
IR::Value F32ToPackedF64(IR::IREmitter& ir, const IR::Value& value);
// Format buffer loads and stores become raw accesses with packing.
void LowerBufferFormatToRaw(IR::Program& program);
// User clip planes of a vertex program become clip distances.
void LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info);
// ReadLane of a traceable constant lane takes the scalar written there.
void ReadLaneEliminationPass(IR::Program& program);
// Tessellation: the region of the shared-memory layout an access touches.
enum class AttributeRegion : u32 {
    InputControlPoint = 0,
    OutputControlPoint = 1,
    PatchConstant = 2,
};
// Finds the tessellation constants' V#, folds reads of its words and marks
// the shared accesses they address (hull and domain programs).
void TessellationPreprocess(IR::Program& program, RuntimeInfo& runtime_info);
// Control-point and patch-constant accesses and factor stores of a hull
// program become the tessellation interface.
void HullShaderTransform(IR::Program& program, const RuntimeInfo& runtime_info);
// Control-point and patch-constant reads of a domain program.
void DomainShaderTransform(const IR::Program& program, const RuntimeInfo& runtime_info);
AttributeRegion GetAttributeRegionKind(const IR::Inst& inst, const Info& info,
                                       const RuntimeInfo& runtime_info);
// The address without its summands that are whole multiples of the stride.
IR::U32 StripStrideTerms(IR::IREmitter& ir, const IR::U32& address, u32 stride);
IR::F32 ReadControlPointDword(IR::IREmitter& ir, IR::U32 address, u32 stride, bool second,
                              bool output);
void WriteTessDword(IR::IREmitter& ir, IR::U32 address, const IR::U32& value,
                    AttributeRegion region, bool second, const RuntimeInfo& runtime_info);
IR::Patch MapTessFactorToPatch(u32 index, u32 tess_type);

// Ring and local shared-memory hand-over between stages becomes attribute
// reads and writes (local, export and geometry programs).
void RingAccessElimination(IR::Program& program, const RuntimeInfo& runtime_info);

// Shared memory: one element type where possible, a storage buffer where
// the device cannot hold it, barriers for 64-thread groups.
IR::Type CalculateSharedMemoryTypes(const IR::Program& program);
IR::Type CalculateSpecialSharedAtomicTypes(const IR::Program& program);
void SharedMemorySimplifyPass(IR::Program& program, const Profile& profile);
void SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info,
                               const Profile& profile);
void SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                             const Profile& profile);

// Extended user data: every ReadConst at an immediate offset under a
// user-data pointer gets a flat-buffer slot (its flag word), and the program a
// generated walker that copies those words (Info::srt_info).
void FlattenExtendedUserdataPass(IR::Program& program);
// Value number of a value for the flattening (equal reads share one).
u32 ComputeInstValueNumber(IR::SrtGvnTable& table, const IR::Value& value);

// Resource tracking: descriptors to Info entries, addresses to elements.
using SharpSources = boost::container::small_vector<const IR::Inst*, 4>;
void ResourceTrackingPass(IR::Program& program, const Profile& profile);
bool IsBufferInstruction(const IR::Inst& inst);
bool IsSharpSource(const IR::Inst* inst);
u32 SharpLocationFromSource(const IR::Inst* inst);
SharpSources FindSharpSources(const IR::Inst* inst, u32 pc);
bool IsCfgBlockDominatedBy(const Gcn::Block* dominator, const Gcn::Block* block,
                           const Gcn::Block* use);
u32 TrackSharp(const IR::Inst* inst, const IR::Block& use_block, u32 pc);
IR::U32 GetBufferAddressComponent(const IR::Inst& inst, u32 comp);
IR::U32 CalculateBufferAddress(IR::IREmitter& ir, const IR::Inst& inst, const Info& info,
                               const AmdGpu::Buffer& sharp, u32 stride);
void PatchBufferArgs(IR::Block& block, IR::Inst& inst, Info& info);
bool IsImageInstruction(const IR::Inst& inst);
// A sampler's first word chosen between itself and itself with the
// anisotropy cleared (by a field of its second word being 0): the word it
// was chosen from and true.
std::pair<const IR::Inst*, bool> TryDisableAnisoLod0(const IR::Inst* inst);
// AND/OR masks applied to a sampler's first word: the source and the
// folded masks (and | or << 32), or the instruction and 0xFFFFFFFF.
std::pair<const IR::Inst*, u64> PeelSamplerWord0Masks(const IR::Inst* inst);
IR::Value FixCubeCoords(IR::IREmitter& ir, const AmdGpu::Image& image, const IR::Value& x,
                        const IR::Value& y, const IR::Value& face);
void PatchImageArgs(IR::Block& block, IR::Inst& inst, Info& info);
void PatchImageSampleArgs(IR::Block& block, IR::Inst& inst, Info& info, const ImageResource& image,
                          const AmdGpu::Image& sharp);

// Records what the finished program uses in its Info.
void CollectShaderInfoPass(IR::Program& program, const Profile& profile);
// The facts of one instruction.
void Visit(Info& info, const IR::Inst& inst);

} // namespace Shader::Optimization

namespace Shader {

// A fragment program that emulates clip distances reads them as one more
// input and discards the fragment when one is negative.
void InjectClipDistanceAttributes(IR::Program& program, RuntimeInfo& runtime_info);

// ORVANE_ASC_NODMA: compute programs whose constants are all at immediate
// offsets are translated without direct memory access and pinned.
bool NoDmaMode();
// TOVI_DIRECT_MEMORY_ACCESS: ReadConst may read guest memory directly.
bool IsDirectMemoryAccessEnabled();
// Pages the device-address page table covers: 2^(bits - 14), bits from
// ORVANE_PT_BITS (36 to 40), else the device's automatic choice
// (VideoCore::g_pt_auto_bits). Fixed on first use.
u32 BdaNumPages();
// The same for a switch value (may be null) and automatic bits.
u32 BdaNumPagesFor(const char* pt_bits, u32 auto_bits);
// Adds a program hash to the no-DMA pinned set.
void NoteNoDmaPinned(u64 pgm_hash);
// Whether a program hash is pinned (always false without NoDmaMode).
bool NoDmaPinnedHash(u64 pgm_hash);

} // namespace Shader
