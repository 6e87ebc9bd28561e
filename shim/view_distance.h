// Draw distance and performance mode: the parameter blocks the runner's
// region-LOD and fade caves read, and the attach that applies the
// performance-mode patch table once and keeps the game's LOD factors, LOD
// bands and clip planes at the settings' values (a refresher thread puts
// them back every 100 ms). The image is read and written through the
// runner's backing copy at offsets the runner checked before it attached.
#pragma once

#include "common/types.h"
#include "interface/tovigpu_api.h"

// Two floats: the region weight and the neutral value (1.0, never changed).
TOVIGPU_EXPORT float* tovi_view_region_params(void);
// One float the fade cave multiplies its quotient by.
TOVIGPU_EXPORT float* tovi_view_fade_inverse(void);
// Called once by the runner with the image base after its caves are in.
TOVIGPU_EXPORT void tovi_view_attach(void* image_base);

namespace ToviView {
// 0 off, 1 low, 2 office, from TOVI_PERF_MODE (or ORVANE_PERF_MODE when
// that is unset or empty).
int ModeFromEnvironment();
// Checks and writes the performance-mode table for a mode (not 0) and
// prints the outcome; true when written.
bool ApplyPerformanceMode(u64 image_base, int mode);
// One refresh pass over the image with the performance mode given; the
// count of 32-bit words written.
u32 Refresh(u64 image_base, int mode);
// The mode attach fixed (0 before).
int PerformanceMode();
} // namespace ToviView
