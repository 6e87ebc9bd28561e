// The demo's pixel program for the quad: parameter 0's x and y are the
// texture coordinates (perspective I, J in v0, v1), the T# is in user data
// s[0:7] and the S# in s[8:11], the primitive mask follows in s12. The
// texel at the pixel centre goes to colour target 0 as four 32-bit floats.
  s_mov_b32 m0, s12
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  image_sample v[4:7], v[2:3], s[0:7], s[8:11] dmask:0xf
  s_waitcnt vmcnt(0)
  exp mrt0 v4, v5, v6, v7 done vm
  s_endpgm
