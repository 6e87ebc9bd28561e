// A vertex and a pixel program whose data-share words must live in
// registers above the pixel program's allocation, with the colour they
// draw: shared by the recompiler's render test (allocation set by hand) and
// the pipeline cache's (allocation read from SPI_SHADER_PGM_RSRC1_PS).
#pragma once

#include <array>

namespace gcn_fixture {

// A triangle covering the target from the vertex index; parameter 0 is the
// position, parameter 2 half its x.
inline constexpr const char* kCoveringVertexText = R"(
v_and_b32 v1, 1, v0
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v1, v1
v_cvt_f32_u32 v2, v2
v_mad_f32 v1, v1, 4.0, -1.0
v_mad_f32 v2, v2, 4.0, -1.0
v_mov_b32 v3, 0.5
v_mov_b32 v4, 1.0
v_mul_f32 v5, 0.5, v1
exp param0 v1, v2, v3, v4
exp param2 v5, v5, v3, v4
exp pos0 v1, v2, v3, v4 done
s_endpgm
)";

// A fragment program has no shared memory: each data-share word it
// addresses becomes a register of its own above the eight it allocates
// (v0-v7, all in use), so the words written between two interpolations
// (which read the barycentrics in v0 and v1) and read back later leave
// every register of the program as it was. Reads parameter 0.
inline constexpr const char* kDataSharePixelText = R"(
v_mov_b32 v6, 2.0
v_mov_b32 v7, 4.0
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
ds_write_b32 v0, v2 offset:256
v_mul_f32 v4, v2, v7
ds_write_b32 v0, v4 offset:512
v_interp_p1_f32 v3, v0, attr0.y
v_interp_p2_f32 v3, v1, attr0.y
ds_read_b32 v4, v0 offset:256
ds_read_b32 v5, v0 offset:512
s_waitcnt lgkmcnt(0)
v_mul_f32 v2, v2, v6
v_add_f32 v4, v4, v7
v_sub_f32 v5, v5, v3
exp mrt0 v2, v4, v5, v7 done vm
s_endpgm
)";
inline constexpr unsigned kDataSharePixelVgprs = 8;

// What kDataSharePixelText draws at a pixel whose centre is (x, y) in
// normalised device coordinates.
inline std::array<float, 4> DataSharePixelColour(float x, float y) {
    return {2.0f * x, x + 4.0f, 4.0f * x - y, 4.0f};
}

} // namespace gcn_fixture
