// Native draw recording on the game's threads (see native_rec.cpp and
// video_core/amdgpu/native/native_rec.h for the records and their readers).
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"

namespace Shader {
struct Info;
namespace Gcn {
struct FetchShaderData;
}
} // namespace Shader

namespace Libraries::GnmDriver {

// Walks the packets from the thread's cursor up to the guest address `end`:
// low byte 1 when the walk landed on `end` (the byte above: the gap in KiB),
// 0 when it did not (no cursor, `end` before it, more than 1024 dwords, a
// type-0/1 packet, a packet passing `end`, memory the game cannot read).
u32 NativeRecWalkGap(u64 end);

// The shader setters' part: walk up to the setter's span, move the cursor
// past it, mark the shader set, take the stage's user-SGPR count from the
// block's rsrc2 (word 3); stage 0 vertex, 1 pixel.
void NoteShaderSetNative(const u32* cmdbuf, u32 size, u32 mark, u32 stage, const u32* block);
// A setter that gives no span: the shader-set mark and a count of 0.
void NoteShaderSetNativeOther(u32 stage);

// The last shader hash and program word the vertex (0) and pixel (1)
// setters saw on this thread.
u64 NativeShaderHash(u32 stage);
u32 NativeProgramWord(u32 stage);

// Resource-format key of a stage over its flattened user data (the 16
// registers, then the extended words): what its vertex attributes, buffers,
// images and samplers decide of how the compiled program converts and
// swizzles what it reads. No user-data word enters it as such: a program's
// compiled form depends on its descriptors only (its Info lists no words of
// its own).
u64 StageFormatKey(const Shader::Info& info, std::span<const u32> flat,
                   const Shader::Gcn::FetchShaderData* fetch, u64 program_base);

// The two item hashes of a GPU-direct record over descriptor dwords.
u64 NativeRecItemHashA(std::span<const u32> items);
u64 NativeRecItemHashB(std::span<const u32> items);

// The outcome of this thread's last GPU-direct completion.
struct NativeRecOutcome {
    u8 outcome = 0;
    u8 kill_reason = 0;
};
NativeRecOutcome NativeRecLastOutcome();
void NativeRecBumpIndirect(u32 index);

// The counters (process-wide totals since the last report).
struct NativeRecCounters {
    std::array<u64, 12> job_side{};
    std::array<u64, 5> derive{};
    std::array<u64, 36> ud_detail{};
    std::array<u64, 260> off_whitelist{};
    std::array<u64, 8> gpu_exit{};
    std::array<u64, 6> indirect{};
    u64 draws = 0;
    u32 last_marker = 0;
    // The per-thread counter blocks of all groups (ORVANE_NR_SHARDED).
    u64 sharded_blocks = 0;
};
// The counts of every group since the last report (process-wide counters
// and per-thread blocks together; the indirect records' since the start).
NativeRecCounters NativeRecCounts();
// The report's six lines as the next report would print them, taking the
// counts it takes (tests).
std::vector<std::string> NativeRecReportNow();

// Tests: forget this thread's recording state (cursor, seen registers, head,
// payload offset; its slot and memory stay), and move its payload offset.
void NativeRecForgetThread();
void NativeRecSetPayloadOffset(u64 offset);
u64 NativeRecPayloadOffset();

} // namespace Libraries::GnmDriver
