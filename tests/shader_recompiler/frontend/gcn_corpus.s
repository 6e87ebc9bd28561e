// Hand-picked GCN (gfx701) instructions covering every encoding, operand kind
// and modifier the decoder handles. The decoder's opcode, operands, length and
// literal must agree with LLVM's assembly of each line.

// SOP2: registers, special registers, inline constants, literals
s_add_u32 s0, s1, s2
s_add_u32 s10, s11, 0x12345678
s_sub_u32 s0, 0x7fffffff, s3
s_add_i32 s5, -16, 64
s_addc_u32 s4, s4, 0
s_subb_u32 vcc_hi, vcc_lo, exec_lo
s_min_i32 s20, s21, -1
s_max_u32 m0, s1, 0.5
s_cselect_b32 s2, s3, 1.0
s_cselect_b64 s[2:3], s[4:5], -4.0
s_and_b32 s1, s2, 0xff00
s_and_b64 s[0:1], exec, vcc
s_or_b64 exec, exec, s[10:11]
s_xor_b64 s[8:9], s[8:9], -1
s_andn2_b64 exec, exec, s[2:3]
s_orn2_b32 s3, s4, s5
s_nand_b64 s[4:5], s[6:7], s[8:9]
s_nor_b32 s1, s1, 2.0
s_xnor_b64 s[10:11], s[12:13], 4.0
s_lshl_b32 s0, s1, 4
s_lshl_b64 s[0:1], s[2:3], 16
s_lshr_b32 s7, s7, s8
s_lshr_b64 s[6:7], s[6:7], 31
s_ashr_i32 s9, s10, 24
s_ashr_i64 s[100:101], s[98:99], 1
s_bfm_b32 s1, 5, 3
s_bfm_b64 s[2:3], s4, s5
s_mul_i32 s11, s12, 0x10000
s_bfe_u32 s1, s2, 0x80008
s_bfe_i32 s3, s4, s5
s_bfe_u64 s[6:7], s[8:9], 0x100010
s_bfe_i64 s[0:1], s[2:3], s4
s_absdiff_i32 s0, s1, -7
s_add_u32 s0, -0.5, -2.0
s_sub_i32 s101, s102, s103
s_mul_i32 s0, 0xdeadbeef, s1

// SOPK
s_movk_i32 s0, 0x1234
s_movk_i32 vcc_lo, 0xffff
s_cmovk_i32 s5, 0x10
s_cmpk_eq_i32 s1, 0x7fff
s_cmpk_lg_u32 s2, 0x0
s_cmpk_gt_i32 s3, 0x8000
s_cmpk_le_u32 s4, 0x5
s_addk_i32 s6, 0x40
s_mulk_i32 s7, 0x3
s_getreg_b32 s2, hwreg(HW_REG_MODE, 0, 32)
s_setreg_b32 hwreg(HW_REG_TRAPSTS, 2, 1), s3
s_setreg_imm32_b32 hwreg(HW_REG_MODE), 0x1ff
s_setreg_imm32_b32 hwreg(HW_REG_MODE, 4, 4), 0xa

// SOP1
s_mov_b32 s0, s1
s_mov_b32 vcc_hi, 0x1234
s_mov_b32 m0, -1
s_mov_b32 s3, 0x3e800000
s_mov_b64 s[0:1], exec
s_mov_b64 exec, s[2:3]
s_mov_b64 vcc, -1
s_cmov_b32 s1, s2
s_cmov_b64 s[4:5], 0
s_not_b32 s2, s3
s_not_b64 s[2:3], s[4:5]
s_wqm_b64 exec, exec
s_brev_b32 s1, 0x80
s_bcnt1_i32_b32 s1, s2
s_bcnt1_i32_b64 s1, exec
s_ff1_i32_b32 s3, s4
s_ff1_i32_b64 s3, vcc
s_flbit_i32_b32 s5, s6
s_flbit_i32 s7, s8
s_sext_i32_i8 s1, s2
s_sext_i32_i16 s1, 0xffff8000
s_bitset0_b32 s1, 3
s_bitset1_b64 s[2:3], 63
s_getpc_b64 s[4:5]
s_setpc_b64 s[4:5]
s_swappc_b64 s[6:7], s[8:9]
s_and_saveexec_b64 s[10:11], vcc
s_or_saveexec_b64 s[12:13], s[14:15]
s_xor_saveexec_b64 s[2:3], -1
s_andn2_saveexec_b64 s[4:5], s[6:7]
s_quadmask_b64 s[0:1], exec
s_movrels_b32 s0, s1
s_movreld_b64 s[0:1], s[2:3]
s_abs_i32 s1, -5

// SOPC
s_cmp_eq_i32 s0, s1
s_cmp_lg_i32 s2, 0
s_cmp_gt_i32 s3, -1
s_cmp_ge_i32 s4, 0x12345
s_cmp_lt_i32 0x100, s5
s_cmp_le_i32 m0, 64
s_cmp_eq_u32 vcc_lo, exec_lo
s_cmp_lg_u32 s6, 1.0
s_cmp_gt_u32 s7, s8
s_cmp_ge_u32 s9, s10
s_cmp_lt_u32 s11, 7
s_cmp_le_u32 s12, 0xffffffff
s_bitcmp0_b32 s13, 5
s_bitcmp1_b32 s14, s15
s_bitcmp0_b64 s[2:3], 40
s_bitcmp1_b64 exec, 0
s_setvskip s0, s1

// SOPP
s_nop 0
s_nop 7
s_endpgm
s_branch 5
s_branch -3
s_cbranch_scc0 2
s_cbranch_scc1 0x10
s_cbranch_vccz -1
s_cbranch_vccnz 4
s_cbranch_execz 100
s_cbranch_execnz -100
s_barrier
s_waitcnt 0
s_waitcnt vmcnt(0) lgkmcnt(0)
s_waitcnt expcnt(0)
s_sethalt 1
s_sleep 2
s_setprio 3
s_sendmsg sendmsg(MSG_INTERRUPT)
s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP)
s_sendmsghalt sendmsg(MSG_INTERRUPT)
s_trap 2
s_icache_inv
s_incperflevel 1
s_decperflevel 1
s_ttracedata

// SMRD: immediate, register and literal offsets
s_load_dword s1, s[2:3], 0x4
s_load_dword s0, s[0:1], 0x0
s_load_dwordx2 s[4:5], s[6:7], 0xff
s_load_dwordx4 s[8:11], s[2:3], s4
s_load_dwordx8 s[16:23], s[12:13], 0x10
s_load_dwordx16 s[32:47], s[100:101], 0x20
s_load_dword s1, s[2:3], 0x12345
s_buffer_load_dword s1, s[4:7], 0x8
s_buffer_load_dwordx2 s[2:3], s[8:11], m0
s_buffer_load_dwordx4 s[4:7], s[12:15], 0x1
s_buffer_load_dwordx8 s[8:15], s[16:19], s20
s_buffer_load_dwordx16 s[16:31], s[96:99], 0x40
s_buffer_load_dword s5, s[4:7], 0x10000
s_memtime s[0:1]
s_dcache_inv
s_dcache_inv_vol

// VOP1
v_nop
v_mov_b32 v0, v1
v_mov_b32 v255, s103
v_mov_b32 v1, 0x3f800000
v_mov_b32 v2, 1.0
v_mov_b32 v3, -4.0
v_mov_b32 v4, 64
v_mov_b32 v5, -16
v_mov_b32 v6, vcc_lo
v_mov_b32 v7, exec_hi
v_mov_b32 v8, m0
v_mov_b32 v9, 0x12345678
v_readfirstlane_b32 s1, v2
v_readfirstlane_b32 m0, v3
v_cvt_i32_f64 v1, v[2:3]
v_cvt_f64_i32 v[4:5], v6
v_cvt_f32_i32 v7, v8
v_cvt_f32_u32 v9, s10
v_cvt_u32_f32 v11, v12
v_cvt_i32_f32 v13, 0.5
v_cvt_f16_f32 v14, v15
v_cvt_f32_f16 v16, v17
v_cvt_rpi_i32_f32 v18, v19
v_cvt_flr_i32_f32 v20, v21
v_cvt_off_f32_i4 v22, v23
v_cvt_f32_f64 v24, v[25:26]
v_cvt_f64_f32 v[26:27], v28
v_cvt_f32_ubyte0 v1, v2
v_cvt_f32_ubyte3 v1, s2
v_cvt_u32_f64 v1, v[2:3]
v_cvt_f64_u32 v[2:3], v4
v_trunc_f64 v[0:1], v[2:3]
v_ceil_f64 v[0:1], v[2:3]
v_rndne_f64 v[0:1], s[2:3]
v_floor_f64 v[0:1], v[2:3]
v_fract_f32 v1, v2
v_trunc_f32 v1, v2
v_ceil_f32 v1, v2
v_rndne_f32 v1, v2
v_floor_f32 v1, 0x40490fdb
v_exp_f32 v1, v2
v_log_clamp_f32 v1, v2
v_log_f32 v1, v2
v_rcp_f32 v1, v2
v_rcp_iflag_f32 v1, v2
v_rsq_f32 v1, v2
v_rcp_f64 v[0:1], v[2:3]
v_rsq_f64 v[0:1], v[2:3]
v_sqrt_f32 v1, v2
v_sqrt_f64 v[0:1], v[2:3]
v_sin_f32 v1, v2
v_cos_f32 v1, v2
v_not_b32 v1, v2
v_bfrev_b32 v1, v2
v_ffbh_u32 v1, v2
v_ffbl_b32 v1, v2
v_ffbh_i32 v1, v2
v_frexp_exp_i32_f64 v1, v[2:3]
v_frexp_mant_f64 v[0:1], v[2:3]
v_fract_f64 v[0:1], v[2:3]
v_frexp_exp_i32_f32 v1, v2
v_frexp_mant_f32 v1, v2
v_clrexcp
v_movreld_b32 v1, v2
v_movrels_b32 v1, v2
v_movrelsd_b32 v1, v2
v_log_legacy_f32 v1, v2
v_exp_legacy_f32 v1, v2

// VOP2
v_cndmask_b32 v1, v2, v3, vcc
v_cndmask_b32 v1, 0, v3, vcc
v_readlane_b32 s1, v2, s3
v_readlane_b32 s4, v5, 7
v_writelane_b32 v1, s2, 3
v_writelane_b32 v1, 0x1234, 9
v_add_f32 v1, v2, v3
v_add_f32 v1, 0.5, v3
v_add_f32 v1, s2, v3
v_add_f32 v1, 0x40400000, v3
v_sub_f32 v4, v5, v6
v_subrev_f32 v4, v5, v6
v_mac_legacy_f32 v1, v2, v3
v_mul_legacy_f32 v1, v2, v3
v_mul_f32 v1, v2, v3
v_mul_f32 v1, -1.0, v3
v_mul_i32_i24 v1, v2, v3
v_mul_hi_i32_i24 v1, v2, v3
v_mul_u32_u24 v1, v2, v3
v_mul_hi_u32_u24 v1, v2, v3
v_min_legacy_f32 v1, v2, v3
v_max_legacy_f32 v1, v2, v3
v_min_f32 v1, v2, v3
v_max_f32 v1, v2, v3
v_min_i32 v1, v2, v3
v_max_i32 v1, -3, v3
v_min_u32 v1, v2, v3
v_max_u32 v1, v2, v3
v_lshr_b32 v1, v2, v3
v_lshrrev_b32 v1, 16, v3
v_ashr_i32 v1, v2, v3
v_ashrrev_i32 v1, 31, v3
v_lshl_b32 v1, v2, v3
v_lshlrev_b32 v1, 2, v3
v_and_b32 v1, 0xffff, v3
v_or_b32 v1, v2, v3
v_xor_b32 v1, v2, v3
v_bfm_b32 v1, v2, v3
v_mac_f32 v1, v2, v3
v_madmk_f32 v0, v1, 0x41200000, v2
v_madak_f32 v0, v1, v2, 0x41200000
v_madmk_f32 v10, 0.5, 0x3f000000, v11
v_bcnt_u32_b32 v1, v2, v3
v_mbcnt_lo_u32_b32 v1, -1, 0
v_mbcnt_hi_u32_b32 v1, -1, v1
v_add_i32 v1, vcc, v2, v3
v_add_i32 v1, vcc, 0x100, v3
v_sub_i32 v1, vcc, v2, v3
v_subrev_i32 v1, vcc, v2, v3
v_addc_u32 v1, vcc, v2, v3, vcc
v_subb_u32 v1, vcc, v2, v3, vcc
v_subbrev_u32 v1, vcc, v2, v3, vcc
v_ldexp_f32 v1, v2, v3
v_cvt_pkaccum_u8_f32 v1, v2, v3
v_cvt_pknorm_i16_f32 v1, v2, v3
v_cvt_pknorm_u16_f32 v1, v2, v3
v_cvt_pkrtz_f16_f32 v1, v2, v3
v_cvt_pk_u16_u32 v1, v2, v3
v_cvt_pk_i16_i32 v1, v2, v3

// VOPC
v_cmp_f_f32 vcc, v1, v2
v_cmp_lt_f32 vcc, v1, v2
v_cmp_eq_f32 vcc, 0, v2
v_cmp_le_f32 vcc, s1, v2
v_cmp_gt_f32 vcc, 0x3f000000, v2
v_cmp_lg_f32 vcc, v1, v2
v_cmp_ge_f32 vcc, v1, v2
v_cmp_o_f32 vcc, v1, v2
v_cmp_u_f32 vcc, v1, v2
v_cmp_nge_f32 vcc, v1, v2
v_cmp_neq_f32 vcc, v1, v2
v_cmp_tru_f32 vcc, v1, v2
v_cmpx_lt_f32 vcc, v1, v2
v_cmpx_neq_f32 vcc, v1, v2
v_cmp_eq_f64 vcc, v[1:2], v[3:4]
v_cmpx_gt_f64 vcc, v[1:2], v[3:4]
v_cmps_lt_f32 vcc, v1, v2
v_cmpsx_eq_f32 vcc, v1, v2
v_cmps_ge_f64 vcc, v[1:2], v[3:4]
v_cmpsx_tru_f64 vcc, v[1:2], v[3:4]
v_cmp_f_i32 vcc, v1, v2
v_cmp_lt_i32 vcc, -1, v2
v_cmp_eq_i32 vcc, v1, v2
v_cmp_ne_i32 vcc, v1, v2
v_cmp_class_f32 vcc, v1, v2
v_cmpx_eq_i32 vcc, v1, v2
v_cmpx_class_f32 vcc, v1, v2
v_cmp_lt_i64 vcc, v[1:2], v[3:4]
v_cmp_class_f64 vcc, v[1:2], v3
v_cmpx_ge_i64 vcc, v[1:2], v[3:4]
v_cmp_gt_u32 vcc, v1, v2
v_cmp_ge_u32 vcc, 0x1000, v2
v_cmpx_lt_u32 vcc, v1, v2
v_cmpx_ne_u32 vcc, v1, v2
v_cmp_le_u64 vcc, v[1:2], v[3:4]
v_cmpx_eq_u64 vcc, v[1:2], v[3:4]

// VOP3a: VOP3-only operations, modifiers, compares to scalar registers
v_mad_legacy_f32 v0, v1, v2, v3
v_mad_f32 v0, v1, v2, v3
v_mad_f32 v0, |v1|, v2, v3 clamp mul:2
v_mad_f32 v0, -v1, -v2, -v3 div:2
v_mad_f32 v0, s1, 1.0, v3 mul:4
v_mad_i32_i24 v0, v1, v2, v3
v_mad_u32_u24 v0, v1, v2, 0
v_cubeid_f32 v0, v1, v2, v3
v_cubesc_f32 v0, v1, v2, v3
v_cubetc_f32 v0, v1, v2, v3
v_cubema_f32 v0, v1, v2, v3
v_bfe_u32 v0, v1, 8, 8
v_bfe_i32 v0, v1, v2, 16
v_bfi_b32 v0, v1, v2, v3
v_fma_f32 v0, v1, v2, v3
v_fma_f64 v[0:1], v[2:3], v[4:5], v[6:7]
v_lerp_u8 v0, v1, v2, v3
v_alignbit_b32 v0, v1, v2, 16
v_alignbyte_b32 v0, v1, v2, 3
v_mullit_f32 v0, v1, v2, v3
v_min3_f32 v0, v1, v2, v3
v_min3_i32 v0, v1, v2, v3
v_min3_u32 v0, v1, v2, v3
v_max3_f32 v0, |v1|, |v2|, |v3|
v_max3_i32 v0, v1, v2, v3
v_max3_u32 v0, v1, v2, v3
v_med3_f32 v0, v1, 0, 1.0
v_med3_i32 v0, v1, v2, v3
v_med3_u32 v0, v1, v2, v3
v_sad_u8 v0, v1, v2, v3
v_sad_hi_u8 v0, v1, v2, v3
v_sad_u16 v0, v1, v2, v3
v_sad_u32 v0, v1, v2, v3
v_cvt_pk_u8_f32 v0, v1, v2, v3
v_div_fixup_f32 v0, v1, v2, v3
v_div_fixup_f64 v[0:1], v[2:3], v[4:5], v[6:7]
v_lshl_b64 v[0:1], v[2:3], v4
v_lshr_b64 v[0:1], v[2:3], 32
v_ashr_i64 v[0:1], s[2:3], v4
v_add_f64 v[0:1], v[2:3], v[4:5]
v_add_f64 v[0:1], -v[2:3], |v[4:5]|
v_mul_f64 v[0:1], v[2:3], 0.5
v_min_f64 v[0:1], v[2:3], v[4:5]
v_max_f64 v[0:1], v[2:3], v[4:5]
v_ldexp_f64 v[0:1], v[2:3], v4
v_mul_lo_u32 v0, v1, v2
v_mul_hi_u32 v0, v1, s2
v_mul_lo_i32 v0, v1, v2
v_mul_hi_i32 v0, v1, v2
v_div_fmas_f32 v0, v1, v2, v3
v_div_fmas_f64 v[0:1], v[2:3], v[4:5], v[6:7]
v_msad_u8 v0, v1, v2, v3
v_qsad_pk_u16_u8 v[0:1], v[2:3], v4, v[6:7]
v_mqsad_pk_u16_u8 v[0:1], v[2:3], v4, v[6:7]
v_trig_preop_f64 v[0:1], v[2:3], v4
v_mqsad_u32_u8 v[0:3], v[4:5], v6, v[8:11]
v_cmp_eq_f32_e64 s[2:3], v1, v2
v_cmp_lt_f32_e64 s[4:5], -v1, |v2|
v_cmp_gt_i32_e64 vcc, v1, 5
v_cmp_ne_u32_e64 s[10:11], s1, v2
v_cmpx_eq_u32_e64 s[0:1], v1, 0
v_cmp_class_f32_e64 s[6:7], v1, 3
v_cmp_lt_f64_e64 s[8:9], v[2:3], v[4:5]
v_cmp_eq_u64_e64 s[0:1], v[2:3], 0
v_mov_b32_e64 v1, v2
v_mov_b32_e64 v1, s2
v_cvt_f32_i32_e64 v1, v2 clamp
v_rcp_f32_e64 v1, -v2
v_sqrt_f32_e64 v1, |v2| mul:2
v_trunc_f64_e64 v[0:1], v[2:3]
v_floor_f64_e64 v[0:1], -v[2:3]
v_cvt_f32_ubyte0_e64 v1, v2
v_nop_e64
v_clrexcp_e64
v_readlane_b32 s1, v2, s3
v_add_f32_e64 v1, v2, v3
v_add_f32_e64 v1, -v2, |v3| clamp
v_mul_f32_e64 v1, s2, s2
v_mul_f32_e64 v1, 0.5, v3 div:2
v_min_f32_e64 v1, v2, v3 mul:4
v_and_b32_e64 v1, s2, 0x40
v_lshlrev_b32_e64 v1, 4, s2
v_cndmask_b32_e64 v1, v2, v3, s[4:5]
v_cndmask_b32_e64 v1, 0, 1.0, s[6:7]
v_mac_f32_e64 v1, v2, v3
v_ldexp_f32_e64 v1, v2, v3
v_log_legacy_f32_e64 v1, v2

// VOP3b: scalar carry / flag destinations
v_add_i32_e64 v0, s[4:5], v1, v2
v_add_i32_e64 v0, vcc, v1, 7
v_sub_i32_e64 v0, s[16:17], v1, v2
v_subrev_i32_e64 v0, s[100:101], v1, v2
v_addc_u32_e64 v0, s[4:5], v1, v2, s[6:7]
v_subb_u32_e64 v0, s[8:9], v1, v2, vcc
v_subbrev_u32_e64 v0, s[20:21], v1, v2, s[22:23]
v_div_scale_f32 v0, vcc, v1, v2, v3
v_div_scale_f32 v0, s[16:17], -v1, v2, v1
v_div_scale_f64 v[0:1], s[2:3], v[4:5], v[6:7], v[4:5]
v_mad_u64_u32 v[0:1], s[2:3], v4, v5, v[6:7]
v_mad_i64_i32 v[0:1], s[18:19], v4, v5, v[6:7]

// VINTRP
v_interp_p1_f32 v0, v1, attr0.x
v_interp_p2_f32 v0, v1, attr0.y
v_interp_p1_f32 v2, v3, attr31.w
v_interp_p2_f32 v4, v5, attr7.z
v_interp_mov_f32 v0, p10, attr0.x
v_interp_mov_f32 v1, p20, attr2.y
v_interp_mov_f32 v2, p0, attr3.w

// DS
ds_add_u32 v1, v2
ds_sub_u32 v1, v2 offset:4
ds_inc_u32 v1, v2 offset:65535
ds_min_i32 v1, v2
ds_max_u32 v1, v2 gds
ds_and_b32 v1, v2
ds_mskor_b32 v1, v2, v3
ds_write_b32 v1, v2
ds_write_b32 v1, v2 offset:16
ds_write2_b32 v1, v2, v3 offset0:4 offset1:8
ds_write2st64_b32 v1, v2, v3 offset1:1
ds_cmpst_b32 v1, v2, v3
ds_cmpst_f32 v1, v2, v3
ds_min_f32 v1, v2
ds_nop
ds_gws_init v1 gds
ds_gws_sema_v gds
ds_gws_barrier v1 gds
ds_write_b8 v1, v2
ds_write_b16 v1, v2 offset:2
ds_add_rtn_u32 v10, v1, v2
ds_max_rtn_i32 v10, v1, v2
ds_wrxchg_rtn_b32 v10, v1, v2
ds_wrxchg2_rtn_b32 v[10:11], v1, v2, v3 offset0:1 offset1:2
ds_cmpst_rtn_b32 v10, v1, v2, v3
ds_wrap_rtn_b32 v10, v1, v2, v3
ds_swizzle_b32 v10, v1 offset:0x801f
ds_read_b32 v10, v1
ds_read_b32 v10, v1 offset:256
ds_read2_b32 v[10:11], v1 offset0:2 offset1:3
ds_read2st64_b32 v[10:11], v1 offset1:4
ds_read_i8 v10, v1
ds_read_u8 v10, v1
ds_read_i16 v10, v1
ds_read_u16 v10, v1
ds_consume v10
ds_append v10 offset:4
ds_ordered_count v10, v1 offset:772 gds
ds_add_u64 v1, v[2:3]
ds_min_i64 v1, v[2:3]
ds_write_b64 v1, v[2:3] offset:8
ds_write2_b64 v1, v[2:3], v[4:5] offset0:1 offset1:2
ds_cmpst_f64 v1, v[2:3], v[4:5]
ds_add_rtn_u64 v[10:11], v1, v[2:3]
ds_read_b64 v[10:11], v1
ds_read2_b64 v[10:13], v1 offset1:1
ds_read2st64_b64 v[10:13], v1 offset1:1
ds_condxchg32_rtn_b64 v[10:11], v1, v[2:3]
ds_add_src2_u32 v1
ds_max_src2_f32 v1 offset:4
ds_write_src2_b32 v1
ds_and_src2_b64 v1
ds_write_src2_b64 v1 offset:8
ds_write_b96 v1, v[2:4]
ds_write_b128 v1, v[2:5]
ds_read_b96 v[10:12], v1
ds_read_b128 v[10:13], v1 offset:16

// MUBUF
buffer_load_format_x v1, v2, s[4:7], s3 idxen
buffer_load_format_xy v[1:2], v2, s[4:7], 0 idxen
buffer_load_format_xyz v[1:3], v2, s[8:11], s3 offen offset:12
buffer_load_format_xyzw v[1:4], v[2:3], s[4:7], s3 idxen offen
buffer_store_format_x v1, v2, s[4:7], s3 idxen
buffer_store_format_xyzw v[1:4], v2, s[4:7], s3 idxen glc
buffer_load_ubyte v1, v2, s[4:7], s3 offen
buffer_load_sbyte v1, v2, s[4:7], s3 offen
buffer_load_ushort v1, v2, s[4:7], s3 offen
buffer_load_sshort v1, v2, s[4:7], s3 offen
buffer_load_dword v1, v2, s[4:7], s3 offen offset:4
buffer_load_dword v1, off, s[4:7], s3 offset:4095
buffer_load_dword v1, v2, s[96:99], m0 offen glc slc
buffer_load_dwordx2 v[1:2], v2, s[4:7], s3 offen
buffer_load_dwordx3 v[1:3], v2, s[4:7], s3 offen
buffer_load_dwordx4 v[1:4], v2, s[4:7], s3 offen
buffer_load_dword v1, v[2:3], s[4:7], 0 addr64
buffer_store_byte v1, v2, s[4:7], s3 offen
buffer_store_short v1, v2, s[4:7], s3 offen
buffer_store_dword v1, v2, s[4:7], s3 offen
buffer_store_dwordx2 v[1:2], v2, s[4:7], s3 offen
buffer_store_dwordx3 v[1:3], v2, s[4:7], s3 offen
buffer_store_dwordx4 v[1:4], v2, s[4:7], s3 offen glc
buffer_atomic_swap v1, v2, s[4:7], s3 offen
buffer_atomic_cmpswap v[1:2], v2, s[4:7], s3 offen glc
buffer_atomic_add v1, v2, s[4:7], s3 offen
buffer_atomic_sub v1, v2, s[4:7], s3 offen
buffer_atomic_smin v1, v2, s[4:7], s3 offen
buffer_atomic_umax v1, v2, s[4:7], s3 offen
buffer_atomic_and v1, v2, s[4:7], s3 offen
buffer_atomic_or v1, v2, s[4:7], s3 offen
buffer_atomic_xor v1, v2, s[4:7], s3 offen
buffer_atomic_inc v1, v2, s[4:7], s3 offen
buffer_atomic_dec v1, v2, s[4:7], s3 offen
buffer_atomic_add_x2 v[1:2], v2, s[4:7], s3 offen
buffer_atomic_cmpswap_x2 v[1:4], v2, s[4:7], s3 offen
buffer_atomic_umin_x2 v[1:2], v2, s[4:7], s3 offen
buffer_wbinvl1_vol
buffer_wbinvl1

// MTBUF
tbuffer_load_format_x v1, v2, s[4:7], s3 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_FLOAT] idxen
tbuffer_load_format_xy v[1:2], v2, s[4:7], 0 format:[BUF_DATA_FORMAT_16_16,BUF_NUM_FORMAT_UNORM] offen offset:8
tbuffer_load_format_xyz v[1:3], v2, s[4:7], s3 format:[BUF_DATA_FORMAT_32_32_32,BUF_NUM_FORMAT_UINT] idxen
tbuffer_load_format_xyzw v[1:4], v[2:3], s[4:7], s3 format:[BUF_DATA_FORMAT_32_32_32_32,BUF_NUM_FORMAT_FLOAT] idxen offen
tbuffer_store_format_x v1, v2, s[4:7], s3 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_UINT] offen
tbuffer_store_format_xy v[1:2], v2, s[4:7], s3 format:[BUF_DATA_FORMAT_32_32,BUF_NUM_FORMAT_FLOAT] offen
tbuffer_store_format_xyz v[1:3], v2, s[4:7], s3 format:[BUF_DATA_FORMAT_32_32_32,BUF_NUM_FORMAT_FLOAT] offen
tbuffer_store_format_xyzw v[1:4], v2, s[8:11], s3 format:[BUF_DATA_FORMAT_8_8_8_8,BUF_NUM_FORMAT_UNORM] offen glc

// MIMG
image_load v[0:3], v[4:5], s[8:15] dmask:0xf unorm
image_load v0, v[4:5], s[8:15] dmask:0x1 unorm
image_load_mip v[0:3], v[4:7], s[8:15] dmask:0xf unorm
image_store v[0:3], v[4:5], s[8:15] dmask:0xf unorm
image_store_mip v[0:1], v[4:7], s[16:23] dmask:0x3 unorm glc
image_get_resinfo v[0:3], v4, s[8:15] dmask:0xf
image_atomic_add v0, v[4:5], s[8:15] dmask:0x1 unorm glc
image_atomic_cmpswap v[0:1], v[4:5], s[8:15] dmask:0x3 unorm glc
image_atomic_smax v0, v[4:5], s[8:15] dmask:0x1 unorm
image_atomic_umin v0, v[4:5], s[8:15] dmask:0x1 unorm
image_sample v[0:3], v[4:5], s[8:15], s[16:19] dmask:0xf
image_sample v0, v[4:5], s[8:15], s[16:19] dmask:0x1
image_sample_cl v[0:3], v[4:6], s[8:15], s[16:19] dmask:0xf
image_sample_d v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf
image_sample_l v[0:3], v[4:6], s[8:15], s[16:19] dmask:0xf
image_sample_b v[0:3], v[4:6], s[8:15], s[16:19] dmask:0xf
image_sample_lz v[0:3], v[4:5], s[8:15], s[16:19] dmask:0xf da
image_sample_c v[0:3], v[4:6], s[8:15], s[16:19] dmask:0xf
image_sample_c_lz v0, v[4:6], s[8:15], s[16:19] dmask:0x1
image_sample_o v[0:3], v[4:6], s[8:15], s[16:19] dmask:0xf
image_sample_c_b_cl_o v[0:3], v[4:8], s[8:15], s[16:19] dmask:0xf
image_sample_cd v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf
image_sample_c_cd_cl_o v[0:3], v[4:11], s[8:15], s[96:99] dmask:0xf
image_gather4 v[0:3], v[4:5], s[8:15], s[16:19] dmask:0x1
image_gather4_lz v[0:3], v[4:5], s[8:15], s[16:19] dmask:0x2
image_gather4_c v[0:3], v[4:6], s[8:15], s[16:19] dmask:0x4
image_gather4_c_lz_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0x8
image_get_lod v[0:1], v[4:5], s[8:15], s[16:19] dmask:0x3

// EXP
exp mrt0 v0, v1, v2, v3
exp mrt0 v0, v1, v2, v3 done vm
exp mrt7 v4, off, v5, off
exp mrtz v1, off, off, off done
exp null v0, v0, v0, v0 done
exp pos0 v10, v11, v12, v13
exp pos3 v1, v2, v3, v4 done
exp param0 v20, v21, v22, v23
exp param31 v1, v2, off, off
exp mrt1 v0, v1, v0, v1 compr
