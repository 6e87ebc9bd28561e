// The demo's compute program: it turns the triangle. One group of 64
// threads, of which threads 0 to 2 take a vertex each (v0 holds the thread
// id). User data: s[0:3] the V# of the triangle as the demo keeps it
// (demo/triangle.h: x and y in pixels about the turning point, z, w, the
// colour), s[4:7] the V# of the vertex buffer the draw reads, s[8:11] the
// V# of the frame's constants: the angle in turns, the centre x and y and
// the scale x and y in clip units. Both buffers hold 32 bytes a vertex.
  v_cmp_gt_u32 vcc, 3, v0
  s_and_saveexec_b64 s[12:13], vcc
  s_cbranch_execz done
  s_buffer_load_dwordx4 s[16:19], s[8:11], 0x0
  s_buffer_load_dword s20, s[8:11], 0x4
  v_lshlrev_b32 v1, 5, v0
  buffer_load_dwordx4 v[2:5], v1, s[0:3], 0 offen
  buffer_load_dwordx4 v[6:9], v1, s[0:3], 0 offen offset:16
  s_waitcnt vmcnt(0) lgkmcnt(0)
  v_sin_f32 v10, s16
  v_cos_f32 v11, s16
  // x' = x cos - y sin, y' = x sin + y cos
  v_mul_f32 v12, v2, v11
  v_mul_f32 v13, v3, v10
  v_sub_f32 v12, v12, v13
  v_mul_f32 v13, v2, v10
  v_mul_f32 v14, v3, v11
  v_add_f32 v13, v13, v14
  // clip x = centre x + x' * scale x, clip y = centre y + y' * scale y
  v_mul_f32 v12, s19, v12
  v_add_f32 v14, s17, v12
  v_mul_f32 v13, s20, v13
  v_add_f32 v15, s18, v13
  v_mov_b32 v16, v4
  v_mov_b32 v17, v5
  buffer_store_dwordx4 v[14:17], v1, s[4:7], 0 offen
  buffer_store_dwordx4 v[6:9], v1, s[4:7], 0 offen offset:16
done:
  s_endpgm
