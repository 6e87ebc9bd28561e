// The demo's fetch subroutine: the vertex program calls it with the
// return address in s[0:1] and the vertex-buffer table in s[2:3]. It
// loads two V#s from the table (position, colour) and reads both
// attributes of the vertex in v0 into v[4:7] and v[8:11].
  s_load_dwordx4 s[8:11], s[2:3], 0x0
  s_load_dwordx4 s[12:15], s[2:3], 0x4
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
  buffer_load_format_xyzw v[8:11], v0, s[12:15], 0 idxen
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[0:1]
