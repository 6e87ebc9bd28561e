// A vertex program whose constant block's V# lies two tables deep: user
// data s[0:1] hold the fetch subroutine's address, s[2:3] the vertex-buffer
// table, s[4:5] a pointer to a table whose words 0 and 1 point at the V# of
// the draw's constant block (words 0 and 1 added to the position's x and y,
// words 2 and 3 the colour's red and green). The subroutine
// (demo/shaders/fetch.s) leaves the position in v[4:7] and the colour in
// v[8:11] and uses s[8:15].
  s_swappc_b64 s[0:1], s[0:1]
  s_load_dwordx2 s[24:25], s[4:5], 0x0
  s_waitcnt lgkmcnt(0)
  s_load_dwordx4 s[20:23], s[24:25], 0x0
  s_waitcnt lgkmcnt(0)
  s_buffer_load_dwordx4 s[16:19], s[20:23], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v4, s16, v4
  v_add_f32 v5, s17, v5
  v_mov_b32 v8, s18
  v_mov_b32 v9, s19
  exp pos0 v4, v5, v6, v7 done
  exp param0 v8, v9, v10, v11
  s_endpgm
