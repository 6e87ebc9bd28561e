// What the graphics driver's builders share: header constants, the default
// register-state tables (written once, copied by the builders and the
// start-of-frame state), the per-thread draw tag and the hooks of the draw
// path.
#pragma once

#include <span>
#include <vector>

#include "common/types.h"

namespace Libraries::GnmDriver {

// Copies `count` dwords formed on the host to dword `first` of the game's
// command span through the guest copy; false, with an error line naming the
// span, when it is not writable guest memory.
bool WriteSpan(u32* cmdbuf, u32 first, const u32* words, u32 count);

// Type-3 header of a NOP whose body is `body` dwords.
constexpr u32 NopHeader(u32 body) {
    return 0xc0001000u | ((body - 1) << 16);
}

inline constexpr u32 kSetContextReg1 = 0xc0016900;
inline constexpr u32 kSetContextReg2 = 0xc0026900;
inline constexpr u32 kSetShReg1 = 0xc0017600;
inline constexpr u32 kSetShReg2 = 0xc0027600;
inline constexpr u32 kSetShReg3 = 0xc0037600;
// First body dword of a NOP that carries context-register writes.
inline constexpr u32 kNopContextRegs = 0xc01e0000;

// Which default register table: the hardware state and its variants, and
// the context state of SDK 4.00 and later.
enum class DefaultState { Base, V175, V200, V350, Context400 };

// The register packets of a default table (without prefix or trailing NOP).
std::span<const u32> DefaultStateTable(DefaultState which);
// CLEAR_STATE followed by the hardware-state table that the SDK version
// selects: queued before each frame's first graphics submission.
std::span<const u32> StartOfFrameState(u32 sdk_version);

// Draw tags: bits 31-28 the thread's slot (1-15), bits 27-0 its shader-set
// counter.
u32 FormDrawTag();
// The per-thread counter the vertex and pixel shader setters advance.
u32& ShaderSetCounter();
bool DrawTagsOn();
bool DrawGapWalkOn();

// Records the draw whose packet of `size` dwords starts at the game's
// `packet` (native_rec.cpp): the record's number, or -1 for slot 15.
s32 NativeRecDraw(const u32* packet, u64 index_addr, u32 index_count, u32 tag, u32 size,
                  bool indirect);

// The draw census and the draw-gap walk (draw diagnostics).
void DrawThreadCensusNote();
void DrawGapWalk(const u32* packet);
// The shader setters' part of the draw-gap walk: where the gap starts, which
// user-data registers the stage's shader reads.
void DrawGapNoteShader(const u32* span_end, u32 stage, const u32* regs);

} // namespace Libraries::GnmDriver
