// The demo's vertex program: user data s[0:1] hold the fetch subroutine's
// address, s[2:3] the vertex-buffer table. The subroutine leaves the
// position in v[4:7] and the colour in v[8:11]; the position goes out as
// is, the colour as parameter 0.
  s_swappc_b64 s[0:1], s[0:1]
  exp pos0 v4, v5, v6, v7 done
  exp param0 v8, v9, v10, v11
  s_endpgm
