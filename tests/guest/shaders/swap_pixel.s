// The demo's pixel program (demo/shaders/pixel.s) with red and blue
// exchanged: parameter 0 interpolated at the pixel centre, written to colour
// target 0 as (z, y, x, w).
  s_mov_b32 m0, s0
  v_interp_p1_f32 v2, v0, attr0.z
  v_interp_p2_f32 v2, v1, attr0.z
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  v_interp_p1_f32 v4, v0, attr0.x
  v_interp_p2_f32 v4, v1, attr0.x
  v_interp_p1_f32 v5, v0, attr0.w
  v_interp_p2_f32 v5, v1, attr0.w
  exp mrt0 v2, v3, v4, v5 done vm
  s_endpgm
