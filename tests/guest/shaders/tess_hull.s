// A hull program that writes one word of its output control point to
// shared memory at the place the tessellation constants give (their V# in
// user data s[4:7]: the control-point stride in word 1, the output base in
// word 3), as a compiled hull program addresses its outputs.
  s_buffer_load_dword s8, s[4:7], 0x1
  s_buffer_load_dword s9, s[4:7], 0x3
  s_waitcnt lgkmcnt(0)
  v_bfe_u32 v2, v1, 8, 5
  v_mul_lo_u32 v2, v2, s8
  v_add_i32 v2, vcc, s9, v2
  ds_write_b32 v2, v0 offset:16
  s_endpgm
