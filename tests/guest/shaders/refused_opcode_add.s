// The add program (add_words.s) with an instruction the recompiler has no
// translation for (S_WQM_B32, a valid encoding): every dispatch of it is
// refused. User data as add_words.s's.
  s_lshl_b32 s10, s9, 6
  s_wqm_b32 s11, s10
  v_add_i32 v1, vcc, s10, v0
  v_lshlrev_b32 v2, 2, v1
  buffer_load_dword v3, v2, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, s8, v3
  buffer_store_dword v3, v2, s[4:7], 0 offen
  s_endpgm
