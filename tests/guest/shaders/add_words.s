// A compute program of 64 threads a group: word i of the output buffer
// becomes word i of the input buffer plus the addend, i the thread's global
// index (group * 64 + thread). User data: s[0:3] the input V#, s[4:7] the
// output V#, s8 the addend; the group id X arrives in s9.
  s_lshl_b32 s10, s9, 6
  v_add_i32 v1, vcc, s10, v0
  v_lshlrev_b32 v2, 2, v1
  buffer_load_dword v3, v2, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, s8, v3
  buffer_store_dword v3, v2, s[4:7], 0 offen
  s_endpgm
