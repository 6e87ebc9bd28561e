// The demo's fetch subroutine (demo/shaders/fetch.s) with a vertex offset:
// the vertex index in v0 is raised by the user-data word s4 before both
// attributes are read into v[4:7] and v[8:11].
  s_load_dwordx4 s[8:11], s[2:3], 0x0
  s_load_dwordx4 s[12:15], s[2:3], 0x4
  v_add_i32 v0, vcc, s4, v0
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
  buffer_load_format_xyzw v[8:11], v0, s[12:15], 0 idxen
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[0:1]
