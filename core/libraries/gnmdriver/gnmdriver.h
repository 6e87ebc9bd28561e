// The console's graphics driver library (GnmDriver): packet builders for
// draws, dispatches, waits, markers, default state and shader setup, the
// submission of command buffers and compute rings, end-of-pipe events, and
// the stubs of the rest. Every entry point keeps its console name.
#pragma once

#include "common/types.h"

namespace Libraries::Kernel {
struct OrbisKernelEvent;
}

namespace Vulkan {
class Presenter;
}

namespace Libraries::GnmDriver {

// The window's presenter, made by RegisterLib; null without a window.
extern Vulkan::Presenter* presenter;

// Ends the GPU's work for good before the process exits, in this order:
// the presenter refuses further frames, the present thread and then the
// command processor's thread end, the GPU is waited for, and the colour
// compiler's thread and the fault monitor's reporter end. Called by
// the runner before it exits (tovigpu_shutdown) and, for any other exit,
// at exit; the first call does the work, later ones wait until it is done.
// Exit runs its handlers newest first, so the Vulkan driver's own
// handlers (registered when it loaded, after this library's) run first:
// from then on none of the library's threads may still be inside it. So
// the presenter and the caches it owns are never destroyed: the process
// ends with them.
void Shutdown();
// Prints the library's lines of the runner's final report: once the
// graphics side `started`, the draws skipped because their input went in
// pieces on every binding pass and the indirect calls whose counts were
// clamped on the GPU; then, always, what the library refused of the game's
// values (Common::Refusals: draws and dispatches skipped, compute-queue
// mappings refused, precompiled programs skipped, variants not built).
// Process-wide counts, read while the GPU may still work.
void Report(bool started);

// Result of a refused packet builder.
inline constexpr s32 kRefused = -1;
// Result of the embedded shader setters for an id they do not hold.
inline constexpr s32 kUnknownShader = static_cast<s32>(0x8eee00ff);

// The game's SDK version as recorded at registration; tests may set it.
u32 SdkVersion();
void SetSdkVersion(u32 version);

// Entry points specified with the registration.
u64 sceGnmGetGpuCoreClockFrequency();
u64 sceGnmGetTheTessellationFactorRingBufferBaseAddress();
int sceGnmLogicalCuMaskToPhysicalCuMask(u64 unused, u32 logical_cu_mask);

// End-of-pipe events.
s32 sceGnmAddEqEvent(s64 equeue, u64 id, void* udata);
s32 sceGnmDeleteEqEvent(s64 equeue, u64 id);
int sceGnmGetEqEventType(const Kernel::OrbisKernelEvent* event);

// Draw, dispatch, wait, marker, vertex-grouping and default-state builders.
s32 sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, u64 index_addr, u32 flags, u32 type);
s32 sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags);
s32 sceGnmDrawIndexOffset(u32* cmdbuf, u32 size, u32 start_index, u32 index_count, u32 flags);
s32 sceGnmDrawIndexIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 stage, u32 vertex_sgpr,
                            u32 instance_sgpr, u32 flags);
s32 sceGnmDrawIndexIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 count, u32 stage,
                                 u32 vertex_sgpr, u32 instance_sgpr, u32 flags);
s32 sceGnmDrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                      u64 count_addr, u32 stage, u32 vertex_sgpr, u32 instance_sgpr,
                                      u32 flags);
s32 sceGnmDrawIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 stage, u32 vertex_sgpr,
                       u32 instance_sgpr, u32 flags);
s32 sceGnmDrawIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 count, u32 stage,
                            u32 vertex_sgpr, u32 instance_sgpr, u32 flags);
s32 sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 threads_x, u32 threads_y, u32 threads_z,
                         u32 flags);
s32 sceGnmDispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 flags);
s32 sceGnmDispatchIndirectOnMec(u32* cmdbuf, u32 size, u64 args, u32 flags);
s32 sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 size, u64 address, u32 mask, u32 compare_func,
                               u32 reference);
u32 sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf, u32 size);
u32 sceGnmDrawInitToDefaultContextStateInternalSize();
s32 sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size);
s32 sceGnmInsertPopMarker(u32* cmdbuf, u32 size);
s32 sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* marker);
s32 sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* marker);
s32 sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* marker, u32 color);
s32 sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 vo_handle, u32 buf_idx);
s32 sceGnmSetVgtControl(u32* cmdbuf, u32 size, u32 prim_group_sz_minus_one,
                        u32 partial_vs_wave_mode, u32 wd_switch_only_on_eop_mode);
s32 sceGnmResetVgtControl(u32* cmdbuf, u32 size);
void sceGnmDrawIndexMultiInstanced();
void sceGnmDrawIndirectCountMulti();

// Shader setup builders.
s32 sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 shader_modifier);
s32 sceGnmUpdateVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 shader_modifier);
s32 sceGnmSetPsShader(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmUpdatePsShader(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmUpdatePsShader350(u32* cmdbuf, u32 size, const u32* ps_regs);
s32 sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* cs_regs);
s32 sceGnmSetCsShaderWithModifier(u32* cmdbuf, u32 size, const u32* cs_regs, u32 modifier);
s32 sceGnmSetEsShader(u32* cmdbuf, u32 size, const u32* es_regs, u32 shader_modifier);
s32 sceGnmSetGsShader(u32* cmdbuf, u32 size, const u32* gs_regs);
s32 sceGnmUpdateGsShader(u32* cmdbuf, u32 size, const u32* gs_regs);
s32 sceGnmSetHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 param4);
s32 sceGnmUpdateHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 ls_hs_config);
s32 sceGnmSetLsShader(u32* cmdbuf, u32 size, const u32* ls_regs, u32 shader_modifier);
s32 sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 shader_modifier);
s32 sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 shader_modifier);
s32 sceGnmSetGsRingSizes();

// Submission, compute queues and workloads.
s32 sceGnmSubmitCommandBuffers(u32 count, const u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes,
                               const u32* ccb_gpu_addrs[], u32* ccb_sizes_in_bytes);
s32 sceGnmSubmitCommandBuffersForWorkload(u64 workload, u32 count, const u32* dcb_gpu_addrs[],
                                          u32* dcb_sizes_in_bytes, const u32* ccb_gpu_addrs[],
                                          u32* ccb_sizes_in_bytes);
s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes,
                                      u32* ccb_gpu_addrs[], u32* ccb_sizes_in_bytes, u32 vo_handle,
                                      u32 buf_idx, u32 flip_mode, s64 flip_arg);
s32 sceGnmSubmitAndFlipCommandBuffersForWorkload(u64 workload, u32 count, u32* dcb_gpu_addrs[],
                                                 u32* dcb_sizes_in_bytes, u32* ccb_gpu_addrs[],
                                                 u32* ccb_sizes_in_bytes, u32 vo_handle,
                                                 u32 buf_idx, u32 flip_mode, s64 flip_arg);
s32 sceGnmSubmitDone();
int sceGnmAreSubmitsAllowed();
int sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, u64 ring_base_addr, u32 ring_size_dw,
                          u32* read_ptr_addr);
int sceGnmMapComputeQueueWithPriority(u32 pipe_id, u32 queue_id, u64 ring_base_addr,
                                      u32 ring_size_dw, u32* read_ptr_addr, u32 pipe_priority);
int sceGnmUnmapComputeQueue(u32 vqid);
void sceGnmDingDong(u32 gnm_vqid, u32 next_offs_dw);
void sceGnmDingDongForWorkload(u32 gnm_vqid, u32 next_offs_dw, u64 workload_id);
int sceGnmCreateWorkloadStream(u64 name, u32* workload_stream);
int sceGnmBeginWorkload(u32 workload_stream, u64* workload);
int sceGnmEndWorkload(u64 workload);

} // namespace Libraries::GnmDriver
