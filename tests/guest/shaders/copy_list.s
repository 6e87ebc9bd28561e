// A buffer-copy program driven by a list: group g reads entry g of the list
// (destination element, source element, element count - 1; 12 bytes) and
// its threads t <= count - 1 copy source element (source + t) to
// destination element (destination + t). User data: s[0:3] the list's V#
// (stride 12), s[4:7] the source's and s[8:11] the destination's (both of
// the element's stride); the group id X arrives in s12. Its record carries
// the hash the host recognises, so the host does the copy instead; run as a
// shader it does the same.
  v_mov_b32 v1, s12
  buffer_load_dwordx3 v[2:4], v1, s[0:3], 0 idxen
  s_waitcnt vmcnt(0)
  v_cmp_le_u32 vcc, v0, v4
  s_and_saveexec_b64 s[14:15], vcc
  v_add_i32 v5, vcc, v3, v0
  buffer_load_dword v6, v5, s[4:7], 0 idxen
  v_add_i32 v7, vcc, v2, v0
  s_waitcnt vmcnt(0)
  buffer_store_dword v6, v7, s[8:11], 0 idxen
  s_or_b64 exec, exec, s[14:15]
  s_endpgm
