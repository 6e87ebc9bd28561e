// The game's own code and constants edited once at start-up
// (`tovigpu_apply_game_patches`, called by the runner after its game hooks,
// while the image is still writable and no game thread runs), the values
// they publish for the renderer and the `MemoryPatcher` helpers that read
// them. Every read and write of the image is bounded by the image's length
// from the start-up record and goes through the runner's backing copy: a
// window that does not lie inside the image counts as not matching.
#pragma once

#include <atomic>
#include <functional>

#include "common/types.h"
#include "interface/tovigpu_api.h"

#define TOVI_PATCH_EXPORT __attribute__((visibility("default")))

TOVIGPU_EXPORT void tovigpu_apply_game_patches(void);

namespace ToviShape {
// The effective screen shape (width / height) the render-shape patch chose.
inline std::atomic<double> g_aspect{16.0 / 9.0};
} // namespace ToviShape

namespace MemoryPatcher {
// No live resize exists on this platform: fixed results.
TOVI_PATCH_EXPORT bool LiveResizeAvailable();
TOVI_PATCH_EXPORT void OnSubmitDone();
TOVI_PATCH_EXPORT bool TakeLivePurge(u64* purge);
TOVI_PATCH_EXPORT void RequeueLivePurge();
TOVI_PATCH_EXPORT bool InLiveResizeWindow();
TOVI_PATCH_EXPORT s64 MsSinceLiveResize();
// True when width / height lies within 3% of the published shape.
TOVI_PATCH_EXPORT bool IsRenderShaped(u32 width, u32 height);
// The movie quad's half extents; true when the movie patch was written.
TOVI_PATCH_EXPORT bool MovieFitRect(float& x, float& y);
// The game's quality value (image +0xF39978), or -1 without an image.
TOVI_PATCH_EXPORT s32 GameQualityLevel();
} // namespace MemoryPatcher

namespace VideoCore {
// Called once per frame from game code when the arena-discard patch is
// written (through ToviGamePatches::ArenaDiscardStub, never directly).
void ParticleArenaDiscardHook();
// Calls of the hook so far.
u64 ParticleArenaDiscardCalls();
} // namespace VideoCore

namespace ToviGamePatches {
// The window size as ToviShape::ScreenPixels reports it.
using ScreenQuery = std::function<bool(int& width, int& height)>;
// The four steps in order, with the given window size query.
void Apply(const ScreenQuery& screen);
// The address the arena-discard patch loads: a stub that keeps every
// register and flag a callee may change (RCX, RDX, R8-R11, the vector
// registers with MXCSR and the x87 state, the flags), aligns the stack and
// calls VideoCore::ParticleArenaDiscardHook. RAX, RDI and RSI are the
// patched code's own.
const void* ArenaDiscardStub();
// A function the hook calls after counting (null: none); for tests.
void SetArenaDiscardObserver(void (*observer)());
// Back to the state before any patch (published values, late-read flag).
void Reset();
} // namespace ToviGamePatches
