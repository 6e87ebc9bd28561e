// shaders/add_words.s through formatted buffer accesses: word i of the
// output buffer becomes word i of the input buffer plus the addend, read
// and written as 32-bit unsigned elements of 4-byte records by index.
// User data: s[0:3] the input V#, s[4:7] the output V# (stride 4), s8 the
// addend; the group id X arrives in s9.
  s_lshl_b32 s10, s9, 6
  v_add_i32 v1, vcc, s10, v0
  buffer_load_format_x v3, v1, s[0:3], 0 idxen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, s8, v3
  buffer_store_format_x v3, v1, s[4:7], 0 idxen
  s_endpgm
