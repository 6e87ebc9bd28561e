// The upscaler's tap shaders in the guest tests (assembled twice, with the
// edges and the resolve shader's hashes): the colour texture (T# in user
// data s[0:7]) and the motion vectors (T# in s[8:15]) sampled at parameter
// 0's x and y through a zero S# (point sampling) built in s[20:23]; the
// primitive mask follows the user data in s16. The colour goes to colour
// target 0; the motion sample is added times zero, so that both textures
// are the program's.
  s_mov_b32 m0, s16
  s_mov_b32 s20, 0
  s_mov_b32 s21, 0
  s_mov_b32 s22, 0
  s_mov_b32 s23, 0
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  image_sample v[4:7], v[2:3], s[0:7], s[20:23] dmask:0xf
  image_sample v[8:11], v[2:3], s[8:15], s[20:23] dmask:0xf
  s_waitcnt vmcnt(0)
  v_mac_f32 v4, 0, v8
  exp mrt0 v4, v5, v6, v7 done vm
  s_endpgm
