// The demo's pixel program (demo/shaders/pixel.s) with an instruction the
// recompiler has no translation for (S_WQM_B32, a valid encoding): every
// draw that uses it is refused.
  s_mov_b32 m0, s0
  s_wqm_b32 s20, s21
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  v_interp_p1_f32 v4, v0, attr0.z
  v_interp_p2_f32 v4, v1, attr0.z
  v_interp_p1_f32 v5, v0, attr0.w
  v_interp_p2_f32 v5, v1, attr0.w
  exp mrt0 v2, v3, v4, v5 done vm
  s_endpgm
