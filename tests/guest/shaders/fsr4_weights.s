// The upscaler's jitter source in the guest tests (assembled with the
// weights shader's hash): one word of the constant buffer whose V# is in
// user data s[0:3] as the colour of target 0; the primitive mask follows in
// s4.
  s_mov_b32 m0, s4
  s_buffer_load_dword s5, s[0:3], 0x0
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, s5
  v_mov_b32 v3, 1.0
  exp mrt0 v2, v2, v2, v3 done vm
  s_endpgm
