// The runner's game hooks: places of the loaded game code rewritten so that
// the graphics library's menu can act on the running game, each found by a
// unique byte pattern or a fixed offset and proved by its bytes before it is
// touched. Guest code is read through the checked guest copy; a window that
// does not lie inside the image and one of its segments counts as not
// matching, and a hook that does not match leaves the code untouched.
#pragma once

#include <cstdint>

#include "runner/loader.h"

// A byte pattern: hexadecimal pairs in lower case or "??", separated by
// spaces, at most 64 bytes; the match is reported at its start + adjust.
struct tovi_signature {
  const char *pattern;
  uint32_t adjust;
};

// The offset of the single match of the signature in the buffer, or all
// ones when the pattern is malformed, longer than the buffer, not found or
// found more than once.
extern "C" uint64_t tovi_signature_find(const uint8_t *buffer, uint64_t size,
                                        const tovi_signature *signature);

// The hooks in order, then the library's game patches (only with the
// graphics library). Before the instruction rewrite.
void game_hooks_apply(const boot_segment *segments, uint64_t segment_count);

// The red-zone guard of the text and sprite quads (TOVI_REDZONE_GUARD "1"),
// after the instruction rewrite; digest is the FNV-1a state of the expected
// stretch (0: unknown, the guard is skipped).
void game_hooks_redzone_guard(const boot_segment *segments, uint64_t segment_count,
                              uint64_t digest);

// The FNV-1a state of a buffer after the last byte's exclusive-or, before
// its final multiplication.
uint64_t game_hooks_stretch_digest(const uint8_t *bytes, uint64_t length);
