// A compute program of 64 threads a group that reads word i of the input
// buffer and writes nothing (i the thread's global index): its dispatch
// leaves no memory another queue or the CPU sees changed. User data as in
// add_words.s: s[0:3] the input V#; the group id X arrives in s9.
  s_lshl_b32 s10, s9, 6
  v_add_i32 v1, vcc, s10, v0
  v_lshlrev_b32 v2, 2, v1
  buffer_load_dword v3, v2, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  s_endpgm
