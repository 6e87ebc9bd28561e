// The add program (shaders/add_words.s) subtracting instead: word i of the
// output buffer becomes word i of the input buffer minus the addend. The
// same user data and group id.
  s_lshl_b32 s10, s9, 6
  v_add_i32 v1, vcc, s10, v0
  v_lshlrev_b32 v2, 2, v1
  buffer_load_dword v3, v2, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_subrev_i32 v3, vcc, s8, v3
  buffer_store_dword v3, v2, s[4:7], 0 offen
  s_endpgm
