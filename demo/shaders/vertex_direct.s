// The demo's vertex program without a fetch subroutine: user data s[2:3]
// hold the vertex-buffer table. It loads the two V#s (position, colour) and
// reads both attributes of the vertex in v0 as raw dwords, through the
// shader's own buffer bindings rather than vertex inputs; the position goes
// out as is, the colour as parameter 0.
  s_load_dwordx4 s[8:11], s[2:3], 0x0
  s_load_dwordx4 s[12:15], s[2:3], 0x4
  s_waitcnt lgkmcnt(0)
  buffer_load_dwordx4 v[4:7], v0, s[8:11], 0 idxen
  buffer_load_dwordx4 v[8:11], v0, s[12:15], 0 idxen
  s_waitcnt vmcnt(0)
  exp pos0 v4, v5, v6, v7 done
  exp param0 v8, v9, v10, v11
  s_endpgm
