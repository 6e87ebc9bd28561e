// offset_vertex.s with the colour's red and green scaled by the first
// texel of a formatted buffer: user data s[8:11] hold its V#, read before
// the fetch subroutine (demo/shaders/fetch.s), which uses s[8:15]. s[0:1]
// hold the subroutine's address, s[2:3] the vertex-buffer table, s[4:7]
// the V# of the draw's constant block (words 0 and 1 added to the
// position's x and y, words 2 and 3 the colour's red and green).
  v_mov_b32 v12, 0
  buffer_load_format_xyzw v[12:15], v12, s[8:11], 0 idxen
  s_waitcnt vmcnt(0)
  s_swappc_b64 s[0:1], s[0:1]
  s_buffer_load_dwordx4 s[16:19], s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v4, s16, v4
  v_add_f32 v5, s17, v5
  v_mul_f32 v8, s18, v12
  v_mul_f32 v9, s19, v13
  exp pos0 v4, v5, v6, v7 done
  exp param0 v8, v9, v10, v11
  s_endpgm
