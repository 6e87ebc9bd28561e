// The demo's pixel program (demo/shaders/pixel.s) after a jump to an address
// the program computes at run time (S_SETPC_B64 of a register pair not
// formed from the program counter), a control-flow structure the
// recompiler does not build: every draw that uses it is refused.
  s_mov_b32 m0, s0
  s_cmp_eq_u32 s0, 0
  s_cbranch_scc1 skip
  s_setpc_b64 s[20:21]
skip:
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
