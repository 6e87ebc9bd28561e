// Pixel programs for the translation benchmark: scalar and vector arithmetic,
// branches and nested loops, each ending in a colour export. Programs are
// separated by s_endpgm.

s_mov_b32 vcc_hi, 0x1000
s_mov_b32 s0, 0
s_mov_b32 s1, 1
s_mov_b32 s2, 2
s_mov_b32 s3, 3
s_mov_b32 s4, 4
s_mov_b32 s5, 5
s_mov_b32 s6, 6
s_mov_b32 s7, 7
s_mov_b32 s8, 8
s_mov_b32 s9, 9
s_mov_b32 s10, 10
s_mov_b32 s11, 11
s_lshl_b32 s2, s6, 1
s_add_u32 s8, s1, s5
v_mul_f32 v0, v0, v3
s_add_u32 s1, s6, s6
s_add_u32 s3, s1, s8
v_add_f32 v0, s9, v1
s_and_b32 s10, s10, 243
s_add_u32 s9, s9, s6
s_add_u32 s3, s0, s8
s_and_b32 s4, s6, 139
s_add_u32 s9, s4, s8
s_mul_i32 s2, s1, s9
v_mul_f32 v2, v3, v5
s_add_u32 s8, s11, s1
v_mul_f32 v0, v1, v3
v_add_f32 v2, s8, v6
s_lshl_b32 s7, s9, 3
s_lshl_b32 s3, s2, 7
s_and_b32 s1, s9, 135
v_add_f32 v5, s11, v7
s_cmp_lt_u32 s1, s2
s_cbranch_scc1 p0_else
s_lshl_b32 s9, s1, 5
v_add_f32 v2, s5, v2
v_add_f32 v6, s0, v2
s_add_u32 s8, s9, s5
s_lshl_b32 s11, s5, 4
v_mul_f32 v7, v1, v1
s_lshl_b32 s7, s11, 1
s_add_u32 s11, s11, s4
s_mul_i32 s9, s10, s7
s_lshl_b32 s11, s6, 3
s_add_u32 s7, s5, s2
v_mul_f32 v1, v7, v0
s_and_b32 s4, s2, 64
v_add_f32 v6, s7, v1
s_and_b32 s7, s6, 72
s_branch p0_end
p0_else:
s_and_b32 s6, s8, 181
v_add_f32 v5, s10, v6
s_and_b32 s2, s1, 39
s_and_b32 s10, s3, 125
v_mul_f32 v2, v4, v4
s_add_u32 s2, s6, s8
s_lshl_b32 s9, s9, 2
s_mul_i32 s8, s9, s10
s_mul_i32 s11, s0, s7
s_mul_i32 s8, s6, s6
v_add_f32 v6, s1, v7
s_mul_i32 s6, s0, s3
s_add_u32 s3, s7, s2
s_add_u32 s5, s9, s0
s_add_u32 s0, s9, s2
p0_end:
v_mul_f32 v1, v5, v1
s_add_u32 s1, s3, s9
v_add_f32 v2, s10, v4
s_lshl_b32 s9, s5, 1
s_add_u32 s7, s7, s7
v_add_f32 v4, s1, v2
s_add_u32 s11, s5, s11
s_lshl_b32 s7, s11, 5
s_add_u32 s3, s8, s5
s_and_b32 s11, s8, 195
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm

s_mov_b32 vcc_hi, 0x1001
s_mov_b32 s0, 0
s_mov_b32 s1, 1
s_mov_b32 s2, 2
s_mov_b32 s3, 3
s_mov_b32 s4, 4
s_mov_b32 s5, 5
s_mov_b32 s6, 6
s_mov_b32 s7, 7
s_mov_b32 s8, 8
s_mov_b32 s9, 9
s_mov_b32 s10, 10
s_mov_b32 s11, 11
v_mul_f32 v4, v2, v1
s_mul_i32 s4, s8, s5
s_and_b32 s5, s3, 139
v_mul_f32 v5, v2, v3
v_mul_f32 v3, v3, v6
s_mul_i32 s3, s3, s8
v_add_f32 v5, s11, v0
s_add_u32 s4, s7, s4
s_and_b32 s11, s9, 115
s_mul_i32 s5, s5, s1
s_and_b32 s1, s3, 51
s_lshl_b32 s3, s7, 5
s_add_u32 s7, s10, s5
s_mul_i32 s1, s10, s1
v_add_f32 v3, s3, v7
s_and_b32 s6, s10, 23
s_mul_i32 s6, s7, s6
s_mul_i32 s1, s11, s2
s_and_b32 s2, s0, 152
v_add_f32 v2, s2, v1
s_mov_b32 s20, 0
p1_loop:
v_mul_f32 v7, v2, v5
s_and_b32 s8, s8, 6
s_add_u32 s11, s10, s1
v_mul_f32 v3, v2, v6
s_and_b32 s3, s0, 55
s_lshl_b32 s8, s3, 3
s_lshl_b32 s8, s6, 1
s_mul_i32 s5, s7, s10
v_mul_f32 v0, v6, v0
s_and_b32 s8, s2, 131
s_add_u32 s7, s2, s9
s_add_u32 s2, s2, s2
v_add_f32 v1, s11, v1
v_mul_f32 v0, v5, v2
v_mul_f32 v0, v0, v7
s_add_u32 s8, s0, s3
s_and_b32 s4, s0, 130
v_add_f32 v0, s0, v1
v_add_f32 v5, s9, v0
v_mul_f32 v0, v3, v3
s_add_u32 s20, s20, 1
s_cmp_lt_u32 s20, 8
s_cbranch_scc1 p1_loop
s_lshl_b32 s7, s8, 7
v_add_f32 v0, s3, v3
v_mul_f32 v4, v0, v3
v_add_f32 v2, s6, v1
v_add_f32 v7, s5, v1
s_mul_i32 s3, s6, s1
s_and_b32 s10, s4, 230
s_and_b32 s11, s10, 94
s_and_b32 s4, s2, 57
s_mul_i32 s1, s6, s7
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm

s_mov_b32 vcc_hi, 0x1002
s_mov_b32 s0, 0
s_mov_b32 s1, 1
s_mov_b32 s2, 2
s_mov_b32 s3, 3
s_mov_b32 s4, 4
s_mov_b32 s5, 5
s_mov_b32 s6, 6
s_mov_b32 s7, 7
s_mov_b32 s8, 8
s_mov_b32 s9, 9
s_mov_b32 s10, 10
s_mov_b32 s11, 11
s_and_b32 s10, s3, 181
v_add_f32 v0, s6, v5
v_add_f32 v3, s5, v5
s_add_u32 s11, s5, s0
s_lshl_b32 s8, s7, 6
s_add_u32 s6, s5, s8
v_mul_f32 v4, v0, v1
s_add_u32 s3, s1, s1
s_lshl_b32 s4, s0, 3
s_and_b32 s6, s10, 104
s_and_b32 s8, s8, 127
s_mul_i32 s5, s1, s4
s_add_u32 s11, s2, s6
s_add_u32 s4, s0, s10
s_add_u32 s4, s1, s9
s_and_b32 s1, s4, 117
s_add_u32 s5, s8, s6
s_lshl_b32 s9, s2, 5
s_mul_i32 s3, s1, s2
s_lshl_b32 s0, s2, 3
s_mov_b32 s20, 0
p2_outer:
s_mov_b32 s21, 0
p2_inner:
s_mul_i32 s4, s8, s3
s_lshl_b32 s7, s8, 2
s_lshl_b32 s5, s0, 1
s_add_u32 s0, s11, s8
v_mul_f32 v3, v0, v7
s_and_b32 s7, s1, 210
s_mul_i32 s6, s10, s7
v_mul_f32 v6, v0, v4
s_mul_i32 s3, s3, s5
s_and_b32 s11, s11, 36
v_add_f32 v5, s0, v2
s_add_u32 s1, s10, s11
s_add_u32 s21, s21, 1
s_cmp_lt_u32 s21, 4
s_cbranch_scc1 p2_inner
s_lshl_b32 s6, s2, 1
s_mul_i32 s6, s8, s10
s_lshl_b32 s9, s3, 3
s_add_u32 s7, s2, s2
s_lshl_b32 s7, s0, 3
s_lshl_b32 s8, s5, 1
s_lshl_b32 s3, s5, 1
s_lshl_b32 s6, s1, 3
s_add_u32 s20, s20, 1
s_cmp_lt_u32 s20, 3
s_cbranch_scc1 p2_outer
v_mul_f32 v2, v3, v3
v_mul_f32 v0, v1, v4
s_add_u32 s2, s6, s9
s_add_u32 s6, s0, s4
s_lshl_b32 s10, s3, 5
v_mul_f32 v2, v2, v3
v_mul_f32 v6, v5, v3
v_add_f32 v2, s4, v3
v_mul_f32 v2, v2, v0
s_mul_i32 s8, s10, s6
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm

s_mov_b32 vcc_hi, 0x1003
s_mov_b32 s0, 0
s_mov_b32 s1, 1
s_mov_b32 s2, 2
s_mov_b32 s3, 3
s_mov_b32 s4, 4
s_mov_b32 s5, 5
s_mov_b32 s6, 6
s_mov_b32 s7, 7
s_mov_b32 s8, 8
s_mov_b32 s9, 9
s_mov_b32 s10, 10
s_mov_b32 s11, 11
s_mul_i32 s11, s8, s2
v_mul_f32 v0, v1, v0
s_mul_i32 s9, s11, s10
s_mul_i32 s10, s3, s1
s_add_u32 s0, s2, s10
s_lshl_b32 s1, s6, 5
s_add_u32 s10, s0, s10
v_mul_f32 v2, v3, v7
s_lshl_b32 s0, s7, 6
v_mul_f32 v0, v1, v2
v_mul_f32 v1, v3, v3
v_add_f32 v4, s1, v4
s_and_b32 s11, s3, 190
s_mul_i32 s7, s7, s6
s_add_u32 s7, s10, s4
s_add_u32 s9, s10, s10
s_and_b32 s1, s9, 85
s_lshl_b32 s10, s11, 3
v_mul_f32 v1, v2, v0
v_add_f32 v0, s7, v4
s_cmp_lt_u32 s1, s2
s_cbranch_scc1 p3_else
s_mul_i32 s1, s11, s3
s_mul_i32 s7, s4, s11
v_mul_f32 v4, v7, v7
v_add_f32 v1, s8, v3
s_lshl_b32 s1, s7, 3
v_add_f32 v1, s8, v7
s_lshl_b32 s6, s3, 1
v_mul_f32 v1, v2, v3
v_mul_f32 v4, v5, v2
v_mul_f32 v2, v0, v4
s_add_u32 s11, s5, s3
v_add_f32 v7, s6, v0
s_and_b32 s0, s7, 116
v_add_f32 v4, s11, v2
v_add_f32 v5, s6, v5
s_branch p3_end
p3_else:
s_add_u32 s5, s0, s5
s_lshl_b32 s6, s1, 6
s_add_u32 s11, s4, s4
s_lshl_b32 s1, s6, 7
v_mul_f32 v1, v5, v6
s_lshl_b32 s0, s4, 1
s_mul_i32 s4, s10, s2
s_and_b32 s4, s6, 81
s_and_b32 s5, s6, 208
s_mul_i32 s6, s8, s8
s_and_b32 s11, s1, 239
s_mul_i32 s6, s7, s9
s_and_b32 s10, s4, 13
v_mul_f32 v2, v2, v7
v_add_f32 v5, s4, v4
p3_end:
s_lshl_b32 s11, s11, 3
v_add_f32 v2, s3, v4
v_add_f32 v0, s10, v6
s_add_u32 s2, s10, s2
s_add_u32 s3, s8, s7
v_mul_f32 v3, v7, v5
v_add_f32 v6, s2, v0
s_and_b32 s3, s1, 88
v_mul_f32 v1, v5, v3
s_lshl_b32 s4, s9, 1
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm

s_mov_b32 vcc_hi, 0x1004
s_mov_b32 s0, 0
s_mov_b32 s1, 1
s_mov_b32 s2, 2
s_mov_b32 s3, 3
s_mov_b32 s4, 4
s_mov_b32 s5, 5
s_mov_b32 s6, 6
s_mov_b32 s7, 7
s_mov_b32 s8, 8
s_mov_b32 s9, 9
s_mov_b32 s10, 10
s_mov_b32 s11, 11
s_mul_i32 s6, s6, s6
s_mul_i32 s8, s3, s6
s_lshl_b32 s5, s0, 3
v_mul_f32 v5, v2, v2
v_mul_f32 v0, v2, v3
s_add_u32 s4, s3, s6
v_add_f32 v2, s7, v6
s_lshl_b32 s0, s2, 4
s_mul_i32 s7, s9, s7
s_add_u32 s1, s6, s8
v_add_f32 v7, s3, v1
s_and_b32 s2, s2, 249
s_mul_i32 s1, s11, s11
s_mul_i32 s7, s1, s8
s_add_u32 s0, s2, s3
v_mul_f32 v0, v2, v3
s_lshl_b32 s2, s10, 5
s_mul_i32 s6, s11, s1
s_add_u32 s1, s4, s8
v_mul_f32 v3, v6, v4
s_mov_b32 s20, 0
p4_loop:
s_and_b32 s9, s0, 138
s_lshl_b32 s7, s4, 6
s_and_b32 s7, s8, 141
s_and_b32 s0, s6, 167
s_lshl_b32 s0, s0, 4
s_mul_i32 s10, s6, s1
s_lshl_b32 s3, s10, 3
s_and_b32 s7, s0, 87
s_mul_i32 s6, s5, s10
v_add_f32 v3, s0, v4
s_mul_i32 s8, s1, s3
v_add_f32 v3, s4, v3
s_and_b32 s7, s3, 195
s_lshl_b32 s1, s9, 5
s_and_b32 s3, s7, 234
s_mul_i32 s0, s9, s2
v_add_f32 v0, s3, v0
v_mul_f32 v2, v6, v0
s_mul_i32 s0, s2, s6
v_add_f32 v3, s5, v3
s_add_u32 s20, s20, 1
s_cmp_lt_u32 s20, 8
s_cbranch_scc1 p4_loop
s_add_u32 s1, s2, s5
s_and_b32 s2, s10, 192
v_add_f32 v0, s4, v2
s_mul_i32 s6, s5, s5
v_add_f32 v2, s1, v0
s_add_u32 s4, s1, s5
v_add_f32 v1, s8, v3
v_add_f32 v5, s4, v6
s_add_u32 s0, s11, s7
s_and_b32 s5, s8, 50
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm

s_mov_b32 vcc_hi, 0x1005
s_mov_b32 s0, 0
s_mov_b32 s1, 1
s_mov_b32 s2, 2
s_mov_b32 s3, 3
s_mov_b32 s4, 4
s_mov_b32 s5, 5
s_mov_b32 s6, 6
s_mov_b32 s7, 7
s_mov_b32 s8, 8
s_mov_b32 s9, 9
s_mov_b32 s10, 10
s_mov_b32 s11, 11
s_lshl_b32 s5, s11, 1
s_mul_i32 s6, s3, s10
v_add_f32 v0, s6, v0
v_add_f32 v1, s0, v4
s_and_b32 s11, s1, 87
s_lshl_b32 s4, s5, 1
s_lshl_b32 s11, s11, 3
s_lshl_b32 s4, s0, 7
v_mul_f32 v2, v1, v0
s_and_b32 s1, s7, 245
v_add_f32 v6, s4, v6
v_add_f32 v2, s7, v2
s_add_u32 s11, s4, s11
s_and_b32 s9, s3, 221
s_lshl_b32 s7, s5, 1
v_mul_f32 v3, v6, v2
s_and_b32 s6, s1, 9
v_add_f32 v0, s8, v5
s_and_b32 s6, s1, 68
v_mul_f32 v1, v3, v1
s_mov_b32 s20, 0
p5_outer:
s_mov_b32 s21, 0
p5_inner:
v_add_f32 v7, s11, v7
s_and_b32 s3, s2, 118
v_mul_f32 v2, v3, v3
v_mul_f32 v2, v1, v4
s_lshl_b32 s4, s9, 3
s_lshl_b32 s11, s4, 4
s_and_b32 s2, s3, 40
s_lshl_b32 s9, s3, 1
v_add_f32 v4, s3, v0
v_mul_f32 v3, v2, v1
s_mul_i32 s7, s0, s1
s_add_u32 s7, s3, s7
s_add_u32 s21, s21, 1
s_cmp_lt_u32 s21, 4
s_cbranch_scc1 p5_inner
s_lshl_b32 s0, s4, 1
s_add_u32 s3, s9, s9
s_and_b32 s1, s5, 222
s_and_b32 s7, s9, 199
s_mul_i32 s0, s1, s10
v_mul_f32 v3, v1, v5
s_and_b32 s0, s5, 37
s_add_u32 s3, s4, s0
s_add_u32 s20, s20, 1
s_cmp_lt_u32 s20, 3
s_cbranch_scc1 p5_outer
v_mul_f32 v3, v2, v3
s_add_u32 s5, s6, s10
s_lshl_b32 s2, s9, 1
s_and_b32 s0, s7, 124
s_add_u32 s6, s1, s6
s_mul_i32 s8, s2, s10
v_mul_f32 v1, v2, v2
v_add_f32 v3, s4, v6
s_lshl_b32 s10, s4, 1
s_lshl_b32 s11, s9, 4
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm

s_mov_b32 vcc_hi, 0x1006
s_mov_b32 s0, 0
s_mov_b32 s1, 1
s_mov_b32 s2, 2
s_mov_b32 s3, 3
s_mov_b32 s4, 4
s_mov_b32 s5, 5
s_mov_b32 s6, 6
s_mov_b32 s7, 7
s_mov_b32 s8, 8
s_mov_b32 s9, 9
s_mov_b32 s10, 10
s_mov_b32 s11, 11
v_add_f32 v0, s5, v2
s_and_b32 s6, s11, 53
s_add_u32 s6, s2, s6
s_add_u32 s1, s6, s9
s_lshl_b32 s7, s2, 1
s_add_u32 s8, s2, s10
v_add_f32 v1, s9, v1
s_lshl_b32 s11, s8, 2
s_lshl_b32 s4, s2, 2
s_add_u32 s1, s6, s7
s_and_b32 s4, s2, 250
v_add_f32 v5, s0, v1
s_mul_i32 s6, s1, s11
v_mul_f32 v3, v2, v2
s_and_b32 s9, s6, 217
s_and_b32 s7, s2, 56
s_add_u32 s6, s8, s2
v_add_f32 v5, s1, v2
s_and_b32 s11, s3, 227
v_mul_f32 v2, v0, v2
s_cmp_lt_u32 s1, s2
s_cbranch_scc1 p6_else
s_lshl_b32 s1, s6, 4
v_mul_f32 v2, v4, v2
v_add_f32 v4, s9, v3
v_add_f32 v6, s10, v5
v_add_f32 v0, s7, v2
s_add_u32 s0, s9, s7
v_add_f32 v3, s7, v1
v_add_f32 v2, s7, v6
s_add_u32 s1, s2, s5
v_add_f32 v5, s1, v7
v_mul_f32 v0, v2, v0
s_add_u32 s10, s2, s1
s_mul_i32 s5, s11, s8
s_add_u32 s0, s8, s6
s_mul_i32 s2, s0, s1
s_branch p6_end
p6_else:
v_mul_f32 v3, v3, v1
s_and_b32 s2, s7, 245
s_and_b32 s10, s11, 17
s_lshl_b32 s9, s4, 3
v_mul_f32 v4, v7, v2
s_lshl_b32 s8, s7, 5
s_lshl_b32 s9, s8, 3
s_lshl_b32 s0, s3, 4
s_and_b32 s10, s4, 84
v_add_f32 v2, s4, v1
v_mul_f32 v0, v2, v5
v_add_f32 v0, s8, v1
s_mul_i32 s1, s4, s8
s_mul_i32 s6, s11, s5
s_lshl_b32 s6, s5, 2
p6_end:
s_lshl_b32 s5, s1, 2
s_and_b32 s9, s11, 76
v_mul_f32 v4, v4, v2
v_mul_f32 v2, v5, v3
s_add_u32 s11, s0, s3
s_and_b32 s4, s9, 111
v_add_f32 v0, s5, v0
s_and_b32 s7, s3, 168
s_add_u32 s0, s0, s0
v_mul_f32 v5, v4, v1
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm

s_mov_b32 vcc_hi, 0x1007
s_mov_b32 s0, 0
s_mov_b32 s1, 1
s_mov_b32 s2, 2
s_mov_b32 s3, 3
s_mov_b32 s4, 4
s_mov_b32 s5, 5
s_mov_b32 s6, 6
s_mov_b32 s7, 7
s_mov_b32 s8, 8
s_mov_b32 s9, 9
s_mov_b32 s10, 10
s_mov_b32 s11, 11
v_mul_f32 v5, v0, v3
v_add_f32 v1, s4, v1
s_and_b32 s3, s5, 213
v_add_f32 v2, s2, v0
s_and_b32 s11, s2, 25
s_add_u32 s10, s2, s10
s_lshl_b32 s6, s4, 1
s_mul_i32 s8, s5, s9
s_mul_i32 s9, s7, s9
v_mul_f32 v3, v7, v3
s_and_b32 s0, s0, 137
s_add_u32 s6, s2, s3
s_and_b32 s0, s1, 157
v_mul_f32 v2, v3, v2
v_add_f32 v3, s8, v1
s_mul_i32 s8, s10, s10
v_add_f32 v1, s2, v0
s_lshl_b32 s1, s4, 1
s_mul_i32 s7, s11, s8
s_add_u32 s6, s6, s11
s_mov_b32 s20, 0
p7_loop:
v_add_f32 v1, s11, v2
v_add_f32 v2, s3, v1
s_lshl_b32 s3, s10, 1
s_lshl_b32 s11, s11, 6
s_add_u32 s4, s10, s8
s_mul_i32 s6, s10, s8
s_lshl_b32 s4, s10, 1
v_mul_f32 v0, v2, v4
s_and_b32 s11, s3, 192
s_lshl_b32 s3, s6, 5
s_and_b32 s6, s10, 252
s_mul_i32 s8, s7, s7
v_mul_f32 v3, v0, v0
v_add_f32 v3, s3, v1
s_lshl_b32 s3, s6, 5
s_add_u32 s9, s2, s2
s_add_u32 s0, s1, s1
v_mul_f32 v2, v5, v2
s_mul_i32 s0, s0, s0
s_and_b32 s11, s10, 11
s_add_u32 s20, s20, 1
s_cmp_lt_u32 s20, 8
s_cbranch_scc1 p7_loop
s_mul_i32 s1, s11, s0
s_add_u32 s9, s5, s3
v_mul_f32 v2, v1, v3
v_add_f32 v1, s3, v3
s_and_b32 s1, s0, 244
s_mul_i32 s1, s10, s10
s_lshl_b32 s7, s1, 1
s_mul_i32 s3, s4, s5
s_lshl_b32 s6, s4, 3
s_lshl_b32 s4, s0, 7
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm

s_mov_b32 vcc_hi, 0x1008
s_mov_b32 s0, 0
s_mov_b32 s1, 1
s_mov_b32 s2, 2
s_mov_b32 s3, 3
s_mov_b32 s4, 4
s_mov_b32 s5, 5
s_mov_b32 s6, 6
s_mov_b32 s7, 7
s_mov_b32 s8, 8
s_mov_b32 s9, 9
s_mov_b32 s10, 10
s_mov_b32 s11, 11
s_lshl_b32 s5, s9, 4
s_lshl_b32 s9, s11, 7
v_add_f32 v0, s6, v0
s_add_u32 s5, s7, s11
s_add_u32 s8, s9, s3
s_mul_i32 s1, s9, s4
s_and_b32 s6, s0, 52
s_lshl_b32 s0, s0, 4
s_add_u32 s7, s11, s2
v_add_f32 v1, s5, v0
s_lshl_b32 s9, s2, 7
s_and_b32 s11, s3, 43
s_add_u32 s10, s1, s7
s_mul_i32 s8, s1, s10
s_lshl_b32 s5, s1, 4
s_mul_i32 s1, s6, s10
s_add_u32 s5, s3, s4
s_lshl_b32 s6, s8, 2
v_add_f32 v2, s3, v7
s_and_b32 s8, s9, 193
s_mov_b32 s20, 0
p8_outer:
s_mov_b32 s21, 0
p8_inner:
v_mul_f32 v2, v0, v5
v_mul_f32 v5, v0, v2
v_add_f32 v2, s8, v3
s_lshl_b32 s2, s7, 6
s_lshl_b32 s9, s3, 3
v_add_f32 v2, s11, v3
v_mul_f32 v3, v4, v4
s_mul_i32 s9, s2, s11
s_and_b32 s3, s11, 155
v_mul_f32 v5, v2, v3
s_lshl_b32 s3, s4, 1
s_and_b32 s10, s1, 99
s_add_u32 s21, s21, 1
s_cmp_lt_u32 s21, 4
s_cbranch_scc1 p8_inner
s_and_b32 s2, s4, 77
v_add_f32 v4, s3, v1
s_mul_i32 s1, s4, s3
v_add_f32 v7, s0, v0
v_add_f32 v6, s11, v3
v_mul_f32 v2, v4, v7
s_add_u32 s2, s4, s9
s_mul_i32 s6, s0, s11
s_add_u32 s20, s20, 1
s_cmp_lt_u32 s20, 3
s_cbranch_scc1 p8_outer
s_and_b32 s6, s11, 151
s_mul_i32 s10, s6, s3
s_mul_i32 s11, s10, s10
s_mul_i32 s9, s3, s10
s_and_b32 s10, s1, 111
s_lshl_b32 s4, s10, 1
v_add_f32 v3, s6, v3
s_mul_i32 s10, s2, s4
v_add_f32 v7, s7, v0
v_mul_f32 v6, v0, v2
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm

s_mov_b32 vcc_hi, 0x1009
s_mov_b32 s0, 0
s_mov_b32 s1, 1
s_mov_b32 s2, 2
s_mov_b32 s3, 3
s_mov_b32 s4, 4
s_mov_b32 s5, 5
s_mov_b32 s6, 6
s_mov_b32 s7, 7
s_mov_b32 s8, 8
s_mov_b32 s9, 9
s_mov_b32 s10, 10
s_mov_b32 s11, 11
s_mul_i32 s2, s10, s5
s_add_u32 s6, s7, s1
s_add_u32 s4, s8, s3
s_and_b32 s11, s3, 90
s_add_u32 s9, s7, s8
s_and_b32 s11, s7, 5
s_mul_i32 s5, s8, s5
v_add_f32 v3, s7, v3
s_mul_i32 s2, s6, s8
s_add_u32 s11, s9, s5
s_mul_i32 s0, s4, s4
v_add_f32 v6, s0, v0
s_add_u32 s6, s6, s10
s_mul_i32 s10, s5, s9
s_lshl_b32 s1, s3, 6
v_add_f32 v0, s3, v6
v_add_f32 v3, s2, v2
s_add_u32 s10, s3, s7
s_mul_i32 s8, s11, s3
s_and_b32 s5, s10, 213
s_cmp_lt_u32 s1, s2
s_cbranch_scc1 p9_else
v_add_f32 v7, s4, v0
s_mul_i32 s2, s7, s5
s_and_b32 s4, s11, 176
s_lshl_b32 s6, s10, 4
s_add_u32 s11, s4, s5
s_and_b32 s10, s4, 123
v_add_f32 v6, s9, v2
s_add_u32 s10, s5, s2
s_lshl_b32 s6, s0, 7
v_mul_f32 v5, v2, v0
s_lshl_b32 s10, s9, 6
s_add_u32 s3, s1, s10
s_lshl_b32 s4, s9, 5
s_and_b32 s3, s2, 89
s_and_b32 s3, s6, 43
s_branch p9_end
p9_else:
v_mul_f32 v3, v1, v1
s_mul_i32 s8, s10, s4
s_and_b32 s7, s11, 136
s_add_u32 s11, s7, s10
s_add_u32 s8, s1, s4
v_add_f32 v3, s2, v7
v_add_f32 v0, s0, v7
v_add_f32 v2, s11, v7
s_and_b32 s7, s2, 154
s_mul_i32 s0, s2, s5
v_add_f32 v3, s9, v7
s_mul_i32 s4, s7, s5
v_add_f32 v6, s10, v1
s_and_b32 s10, s5, 166
s_add_u32 s0, s9, s0
p9_end:
s_mul_i32 s11, s5, s1
v_mul_f32 v7, v7, v2
s_add_u32 s3, s11, s6
s_mul_i32 s2, s5, s1
s_mul_i32 s5, s5, s7
v_mul_f32 v0, v3, v4
v_add_f32 v5, s6, v4
v_mul_f32 v0, v4, v4
s_lshl_b32 s7, s6, 5
s_lshl_b32 s8, s5, 6
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm

s_mov_b32 vcc_hi, 0x100a
s_mov_b32 s0, 0
s_mov_b32 s1, 1
s_mov_b32 s2, 2
s_mov_b32 s3, 3
s_mov_b32 s4, 4
s_mov_b32 s5, 5
s_mov_b32 s6, 6
s_mov_b32 s7, 7
s_mov_b32 s8, 8
s_mov_b32 s9, 9
s_mov_b32 s10, 10
s_mov_b32 s11, 11
v_add_f32 v1, s5, v3
s_lshl_b32 s11, s4, 5
s_mul_i32 s1, s0, s6
s_mul_i32 s8, s6, s8
v_mul_f32 v0, v6, v4
s_add_u32 s0, s0, s3
v_add_f32 v1, s10, v0
v_mul_f32 v0, v1, v6
v_mul_f32 v2, v2, v2
s_mul_i32 s11, s9, s10
s_add_u32 s3, s0, s10
s_mul_i32 s7, s10, s2
s_add_u32 s10, s2, s0
v_add_f32 v1, s10, v0
s_lshl_b32 s2, s4, 6
s_lshl_b32 s4, s2, 1
s_lshl_b32 s0, s6, 6
v_mul_f32 v0, v7, v1
v_mul_f32 v0, v1, v6
v_mul_f32 v3, v6, v7
s_mov_b32 s20, 0
p10_loop:
s_add_u32 s0, s10, s6
v_mul_f32 v1, v2, v2
v_add_f32 v6, s8, v1
s_add_u32 s10, s7, s3
s_and_b32 s10, s0, 2
s_add_u32 s10, s10, s1
s_add_u32 s3, s1, s2
v_add_f32 v0, s4, v3
v_mul_f32 v3, v7, v3
s_mul_i32 s2, s0, s5
s_mul_i32 s11, s11, s2
s_mul_i32 s1, s4, s10
v_mul_f32 v3, v7, v7
s_mul_i32 s4, s0, s11
s_add_u32 s0, s0, s0
s_mul_i32 s10, s9, s1
v_add_f32 v4, s4, v3
v_mul_f32 v2, v7, v1
s_add_u32 s5, s5, s9
s_mul_i32 s7, s7, s10
s_add_u32 s20, s20, 1
s_cmp_lt_u32 s20, 8
s_cbranch_scc1 p10_loop
s_and_b32 s2, s1, 245
s_mul_i32 s2, s10, s6
v_add_f32 v6, s7, v4
v_mul_f32 v5, v4, v4
s_add_u32 s9, s10, s11
v_mul_f32 v5, v1, v3
s_add_u32 s2, s9, s4
v_mul_f32 v6, v3, v6
v_add_f32 v2, s6, v1
s_and_b32 s7, s4, 1
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm

s_mov_b32 vcc_hi, 0x100b
s_mov_b32 s0, 0
s_mov_b32 s1, 1
s_mov_b32 s2, 2
s_mov_b32 s3, 3
s_mov_b32 s4, 4
s_mov_b32 s5, 5
s_mov_b32 s6, 6
s_mov_b32 s7, 7
s_mov_b32 s8, 8
s_mov_b32 s9, 9
s_mov_b32 s10, 10
s_mov_b32 s11, 11
s_lshl_b32 s4, s4, 2
v_mul_f32 v0, v4, v2
v_mul_f32 v2, v4, v0
s_mul_i32 s7, s5, s8
s_add_u32 s8, s8, s7
v_add_f32 v3, s11, v3
s_lshl_b32 s9, s0, 4
v_add_f32 v3, s3, v4
v_mul_f32 v0, v6, v7
v_mul_f32 v1, v0, v5
s_add_u32 s3, s6, s9
v_mul_f32 v4, v0, v5
v_add_f32 v0, s9, v3
s_and_b32 s3, s3, 47
s_mul_i32 s4, s5, s9
v_mul_f32 v5, v6, v0
s_and_b32 s3, s0, 96
s_add_u32 s5, s10, s7
s_add_u32 s2, s5, s9
s_add_u32 s5, s4, s8
s_mov_b32 s20, 0
p11_outer:
s_mov_b32 s21, 0
p11_inner:
v_mul_f32 v0, v1, v0
s_and_b32 s9, s7, 146
s_and_b32 s4, s4, 25
v_add_f32 v1, s9, v2
s_lshl_b32 s0, s5, 2
v_add_f32 v1, s0, v0
s_add_u32 s8, s5, s11
v_add_f32 v7, s1, v1
s_mul_i32 s6, s1, s11
s_add_u32 s4, s5, s9
s_and_b32 s10, s1, 130
v_add_f32 v2, s7, v2
s_add_u32 s21, s21, 1
s_cmp_lt_u32 s21, 4
s_cbranch_scc1 p11_inner
s_lshl_b32 s3, s11, 2
s_add_u32 s4, s5, s0
v_mul_f32 v0, v0, v4
v_mul_f32 v3, v3, v2
v_add_f32 v0, s1, v2
s_lshl_b32 s0, s3, 6
s_lshl_b32 s9, s9, 7
s_mul_i32 s1, s7, s5
s_add_u32 s20, s20, 1
s_cmp_lt_u32 s20, 3
s_cbranch_scc1 p11_outer
s_lshl_b32 s4, s6, 3
v_add_f32 v6, s2, v7
s_and_b32 s2, s10, 120
s_mul_i32 s3, s0, s2
s_and_b32 s1, s9, 228
s_mul_i32 s2, s7, s1
v_add_f32 v0, s10, v1
v_add_f32 v5, s5, v3
v_add_f32 v1, s10, v5
s_and_b32 s5, s3, 15
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
