// A domain (tessellation evaluation) program that reads one word of an
// output control point from shared memory at the place the tessellation
// constants give (their V# in user data s[4:7]: the control-point stride in
// word 1, the base in word 2) and puts it out as the position.
  s_buffer_load_dword s8, s[4:7], 0x1
  s_buffer_load_dword s9, s[4:7], 0x2
  s_waitcnt lgkmcnt(0)
  v_mul_lo_u32 v4, v3, s8
  v_add_i32 v4, vcc, s9, v4
  ds_read_b32 v5, v4 offset:36
  s_waitcnt lgkmcnt(0)
  exp pos0 v5, v5, v5, v5 done
  s_endpgm
