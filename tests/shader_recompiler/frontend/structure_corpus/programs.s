;;; graph: straight line
v_mov_b32 v0, 1.0
s_endpgm
;;; graph: if without else
s_cmp_eq_u32 s0, 0
s_cbranch_scc1 1        // to 0xc
v_mov_b32 v0, 1.0
v_mov_b32 v1, 2.0
s_endpgm
;;; graph: if with else
s_cmp_lg_u32 s0, s1
s_cbranch_scc0 2        // to 0x10
v_mov_b32 v0, 1.0
s_branch 1              // to 0x14
v_mov_b32 v0, 2.0
s_endpgm
;;; graph: loop
s_mov_b32 s0, 0
s_add_u32 s0, s0, 1
s_cmp_lt_u32 s0, 10
s_cbranch_scc1 -3       // to 0x4
s_endpgm
;;; graph: branch to the next instruction adds no labels
s_cmp_eq_u32 s0, 0
s_cbranch_scc0 0
v_mov_b32 v0, 0
s_endpgm
;;; graph: vcc and exec branches
v_cmp_gt_f32 vcc, 0, v0
s_cbranch_vccz 1        // to 0xc
v_mov_b32 v0, 0
s_cbranch_vccnz 1       // to 0x14
s_cbranch_execnz -3     // to 0x8
s_endpgm
;;; graph: divergence scope splits around the vector work
s_and_saveexec_b64 s[0:1], vcc
v_mul_f32 v0, v1, v2
s_mov_b64 exec, s[0:1]
s_endpgm
;;; graph: scope of several vector instructions after scalar ones
s_mov_b32 s4, 0
s_andn2_b64 exec, exec, s[2:3]
s_mov_b32 s5, 1
v_add_f32 v0, v1, v2
s_nop 0
v_mul_f32 v0, v0, v0
s_mov_b32 s6, 2
s_mov_b64 exec, s[0:1]
s_endpgm
;;; graph: scope closed at once splits nothing
s_and_saveexec_b64 s[0:1], vcc
s_mov_b64 exec, s[0:1]
v_mov_b32 v0, 0
s_endpgm
;;; graph: ANDN2 into EXEC right after a SAVEEXEC opens the next scope
s_and_saveexec_b64 s[0:1], vcc
s_andn2_b64 exec, exec, s[2:3]
v_mul_f32 v0, v1, v2
s_mov_b64 exec, s[0:1]
s_endpgm
;;; graph: two narrowings in a row given back at once by a move
s_and_saveexec_b64 s[20:21], vcc
v_mov_b32 v0, 1
s_and_saveexec_b64 s[22:23], s[4:5]
v_mov_b32 v0, 2
s_mov_b64 exec, s[20:21]
v_mov_b32 v1, 0
s_endpgm
;;; graph: an if closed by an OR, then code for all lanes
s_and_saveexec_b64 s[20:21], vcc
v_mov_b32 v0, 1
s_or_b64 exec, exec, s[20:21]
v_mov_b32 v1, 0
s_endpgm
;;; graph: if and else halves by LLVM's XOR, closed by an OR
s_and_saveexec_b64 s[20:21], vcc
s_xor_b64 s[20:21], exec, s[20:21]
v_mov_b32 v0, 1
s_or_saveexec_b64 s[20:21], s[20:21]
s_xor_b64 exec, exec, s[20:21]
v_mov_b32 v0, 2
s_or_b64 exec, exec, s[20:21]
v_mov_b32 v1, 0
s_endpgm
;;; graph: a copy of EXEC gives it back after a CMPX
s_mov_b64 s[8:9], exec
v_cmpx_gt_f32 vcc, 0, v0
v_mov_b32 v0, 1
s_mov_b64 exec, s[8:9]
v_mov_b32 v1, 0
s_endpgm
;;; graph: nested AND into EXEC closed by its saved mask, then the outer one
s_and_saveexec_b64 s[20:21], vcc
s_mov_b64 s[22:23], exec
s_and_b64 exec, exec, s[4:5]
v_mov_b32 v0, 1
s_or_b64 exec, exec, s[22:23]
v_mov_b32 v0, 2
s_mov_b64 exec, s[20:21]
v_mov_b32 v1, 0
s_endpgm
;;; graph: a mask the walk cannot follow keeps the code after it guarded
s_and_saveexec_b64 s[20:21], vcc
s_mov_b64 s[20:21], s[4:5]
s_mov_b64 exec, s[20:21]
v_mov_b32 v0, 1
s_mov_b32 exec_lo, s6
v_mov_b32 v1, 0
s_endpgm
;;; graph: a saved mask a scalar load overwrites no longer gives EXEC back
s_and_saveexec_b64 s[20:21], vcc
v_mov_b32 v0, 1
s_load_dwordx8 s[16:23], s[0:1], 0x0
s_mov_b64 exec, s[20:21]
v_mov_b32 v1, 0
s_endpgm
;;; graph: scalar work between vector runs runs in every lane
s_and_saveexec_b64 s[20:21], vcc
v_mov_b32 v0, 1
s_waitcnt 0
v_mov_b32 v0, 2
s_mov_b64 s[22:23], exec
v_mov_b32 v0, 3
s_mov_b64 exec, s[20:21]
s_endpgm
;;; graph: scalar work and lane reads in a scope split nothing
s_and_saveexec_b64 s[0:1], vcc
s_mov_b32 s4, s5
v_readlane_b32 s6, v0, 0
v_readfirstlane_b32 s7, v1
s_mov_b64 exec, s[0:1]
s_endpgm
;;; graph: skip over a scope on an empty mask
v_cmp_gt_f32 vcc, 0, v0
s_and_saveexec_b64 s[2:3], vcc
s_cbranch_execz 2       // to 0x14
v_mul_f32 v1, v1, v1
v_add_f32 v1, 1.0, v1
s_mov_b64 exec, s[2:3]
s_endpgm
;;; graph: scope reaching the end of a fall-through block
s_and_saveexec_b64 s[0:1], vcc
v_mov_b32 v0, 0
v_mov_b32 v1, 0
s_mov_b32 s4, 0
s_cmp_eq_u32 s4, 0
s_cbranch_scc1 -4       // to 0x8
s_endpgm
;;; graph: a compare in a scope runs in every lane
s_and_saveexec_b64 s[0:1], vcc
v_mul_f32 v0, v1, v2
v_cmp_gt_f32 s[4:5], 0, v0
v_add_f32 v1, v0, v0
s_mov_b64 exec, s[0:1]
s_endpgm
;;; graph: v_cmpx_e64 into the saved pair leaves nothing to restore
s_mov_b64 s[0:1], exec
v_cmpx_gt_u32_e64 s[0:1], 32, v0
s_mov_b64 exec, s[0:1]
v_mov_b32 v1, 0
s_endpgm
;;; graph: the then lanes an OR_SAVEEXEC keeps give EXEC back after the XOR
s_and_saveexec_b64 s[0:1], vcc
s_xor_b64 s[0:1], exec, s[0:1]
v_mov_b32 v1, 1
s_or_saveexec_b64 s[0:1], s[0:1]
s_xor_b64 exec, exec, s[0:1]
v_mov_b32 v1, 2
s_or_b64 exec, exec, s[0:1]
v_mov_b32 v2, 3
s_endpgm
;;; graph: an AND into EXEC spoils the then lanes
s_and_saveexec_b64 s[0:1], vcc
s_xor_b64 s[0:1], exec, s[0:1]
s_or_saveexec_b64 s[0:1], s[0:1]
s_xor_b64 exec, exec, s[0:1]
s_and_b64 exec, exec, s[4:5]
s_or_b64 exec, exec, s[0:1]
v_mov_b32 v2, 3
s_endpgm
;;; graph: an AND into EXEC spoils the else mask
s_and_saveexec_b64 s[0:1], vcc
s_xor_b64 s[0:1], exec, s[0:1]
s_and_b64 exec, exec, s[4:5]
s_or_b64 exec, exec, s[0:1]
v_mov_b32 v2, 3
s_endpgm
;;; graph: setpc to a computed address
s_getpc_b64 s[4:5]
s_add_u32 s4, s4, 0x42  // 4 + 0x42, rounded down: 0x44
s_addc_u32 s5, s5, 0
s_setpc_b64 s[4:5]
.rept 12
s_nop 0
.endr
s_endpgm
;;; graph: setpc back with a subtraction
.rept 17
s_nop 0
.endr
s_getpc_b64 s[8:9]      // at 0x44: yields 0x48
s_sub_u32 s8, s8, 0x48
s_subb_u32 s9, s9, 0
s_setpc_b64 s[8:9]
;;; structure: single block
v_mov_b32 v0, 1.0
s_endpgm
;;; structure: forward conditional branch
s_cmp_eq_u32 s0, 0
s_cbranch_scc1 1
v_mov_b32 v0, 1.0
v_mov_b32 v1, 2.0
s_endpgm
;;; structure: self loop
s_mov_b32 s0, 0
s_add_u32 s0, s0, 1
s_cmp_lt_u32 s0, 10
s_cbranch_scc0 -3
s_endpgm
;;; structure: divergence split
s_and_saveexec_b64 s[0:1], vcc
v_mul_f32 v0, v1, v2
s_mov_b64 exec, s[0:1]
s_endpgm
;;; structure: EXEC scopes nested in one block: a scope for each stretch under a narrowed EXEC
s_and_saveexec_b64 s[20:21], vcc
v_mov_b32 v0, 1
s_and_saveexec_b64 s[22:23], s[4:5]
v_mov_b32 v0, 2
s_or_b64 exec, exec, s[22:23]
v_mov_b32 v0, 3
s_or_b64 exec, exec, s[20:21]
v_mov_b32 v1, 0
s_endpgm
;;; structure: EXEC scopes in a row: SAVEEXEC closed by an OR, then V_CMPX closed by a move
s_and_saveexec_b64 s[20:21], vcc
v_mov_b32 v0, 1
s_or_b64 exec, exec, s[20:21]
v_cmpx_gt_f32 vcc, 0, v1
v_mov_b32 v0, 2
s_mov_b64 exec, s[20:21]
v_mov_b32 v1, 0
s_endpgm
;;; structure: if with else
s_cmp_lg_u32 s0, s1
s_cbranch_scc0 2
v_mov_b32 v0, 1.0
s_branch 1
v_mov_b32 v0, 2.0
s_endpgm
;;; structure: exec scope skipped on an empty mask
v_cmp_gt_f32 vcc, 0, v0
s_and_saveexec_b64 s[2:3], vcc
s_cbranch_execz 2
v_mul_f32 v1, v1, v1
v_add_f32 v1, 1.0, v1
s_mov_b64 exec, s[2:3]
s_endpgm
;;; structure: setpc over padding
s_getpc_b64 s[4:5]
s_add_u32 s4, s4, 0x42
s_addc_u32 s5, s5, 0
s_setpc_b64 s[4:5]
.rept 12
s_nop 0
.endr
s_endpgm
;;; structure: loop with an early exit
s_mov_b32 s0, 0
s_add_u32 s0, s0, 1
s_cmp_eq_u32 s0, 5
s_cbranch_scc1 3
s_cmp_lt_u32 s0, 10
s_cbranch_scc1 -6
s_nop 0
v_mov_b32 v0, 0
s_endpgm
;;; shape: 256 nested conditionals
s_cbranch_scc0 766
v_add_i32 v0, vcc, 0, v0
s_cbranch_scc0 763
v_add_i32 v0, vcc, 1, v0
s_cbranch_scc0 760
v_add_i32 v0, vcc, 2, v0
s_cbranch_scc0 757
v_add_i32 v0, vcc, 3, v0
s_cbranch_scc0 754
v_add_i32 v0, vcc, 4, v0
s_cbranch_scc0 751
v_add_i32 v0, vcc, 5, v0
s_cbranch_scc0 748
v_add_i32 v0, vcc, 6, v0
s_cbranch_scc0 745
v_add_i32 v0, vcc, 7, v0
s_cbranch_scc0 742
v_add_i32 v0, vcc, 8, v0
s_cbranch_scc0 739
v_add_i32 v0, vcc, 9, v0
s_cbranch_scc0 736
v_add_i32 v0, vcc, 10, v0
s_cbranch_scc0 733
v_add_i32 v0, vcc, 11, v0
s_cbranch_scc0 730
v_add_i32 v0, vcc, 12, v0
s_cbranch_scc0 727
v_add_i32 v0, vcc, 13, v0
s_cbranch_scc0 724
v_add_i32 v0, vcc, 14, v0
s_cbranch_scc0 721
v_add_i32 v0, vcc, 15, v0
s_cbranch_scc0 718
v_add_i32 v0, vcc, 16, v0
s_cbranch_scc0 715
v_add_i32 v0, vcc, 17, v0
s_cbranch_scc0 712
v_add_i32 v0, vcc, 18, v0
s_cbranch_scc0 709
v_add_i32 v0, vcc, 19, v0
s_cbranch_scc0 706
v_add_i32 v0, vcc, 20, v0
s_cbranch_scc0 703
v_add_i32 v0, vcc, 21, v0
s_cbranch_scc0 700
v_add_i32 v0, vcc, 22, v0
s_cbranch_scc0 697
v_add_i32 v0, vcc, 23, v0
s_cbranch_scc0 694
v_add_i32 v0, vcc, 24, v0
s_cbranch_scc0 691
v_add_i32 v0, vcc, 25, v0
s_cbranch_scc0 688
v_add_i32 v0, vcc, 26, v0
s_cbranch_scc0 685
v_add_i32 v0, vcc, 27, v0
s_cbranch_scc0 682
v_add_i32 v0, vcc, 28, v0
s_cbranch_scc0 679
v_add_i32 v0, vcc, 29, v0
s_cbranch_scc0 676
v_add_i32 v0, vcc, 30, v0
s_cbranch_scc0 673
v_add_i32 v0, vcc, 31, v0
s_cbranch_scc0 670
v_add_i32 v0, vcc, 32, v0
s_cbranch_scc0 667
v_add_i32 v0, vcc, 33, v0
s_cbranch_scc0 664
v_add_i32 v0, vcc, 34, v0
s_cbranch_scc0 661
v_add_i32 v0, vcc, 35, v0
s_cbranch_scc0 658
v_add_i32 v0, vcc, 36, v0
s_cbranch_scc0 655
v_add_i32 v0, vcc, 37, v0
s_cbranch_scc0 652
v_add_i32 v0, vcc, 38, v0
s_cbranch_scc0 649
v_add_i32 v0, vcc, 39, v0
s_cbranch_scc0 646
v_add_i32 v0, vcc, 40, v0
s_cbranch_scc0 643
v_add_i32 v0, vcc, 41, v0
s_cbranch_scc0 640
v_add_i32 v0, vcc, 42, v0
s_cbranch_scc0 637
v_add_i32 v0, vcc, 43, v0
s_cbranch_scc0 634
v_add_i32 v0, vcc, 44, v0
s_cbranch_scc0 631
v_add_i32 v0, vcc, 45, v0
s_cbranch_scc0 628
v_add_i32 v0, vcc, 46, v0
s_cbranch_scc0 625
v_add_i32 v0, vcc, 47, v0
s_cbranch_scc0 622
v_add_i32 v0, vcc, 48, v0
s_cbranch_scc0 619
v_add_i32 v0, vcc, 49, v0
s_cbranch_scc0 616
v_add_i32 v0, vcc, 50, v0
s_cbranch_scc0 613
v_add_i32 v0, vcc, 51, v0
s_cbranch_scc0 610
v_add_i32 v0, vcc, 52, v0
s_cbranch_scc0 607
v_add_i32 v0, vcc, 53, v0
s_cbranch_scc0 604
v_add_i32 v0, vcc, 54, v0
s_cbranch_scc0 601
v_add_i32 v0, vcc, 55, v0
s_cbranch_scc0 598
v_add_i32 v0, vcc, 56, v0
s_cbranch_scc0 595
v_add_i32 v0, vcc, 57, v0
s_cbranch_scc0 592
v_add_i32 v0, vcc, 58, v0
s_cbranch_scc0 589
v_add_i32 v0, vcc, 59, v0
s_cbranch_scc0 586
v_add_i32 v0, vcc, 60, v0
s_cbranch_scc0 583
v_add_i32 v0, vcc, 61, v0
s_cbranch_scc0 580
v_add_i32 v0, vcc, 62, v0
s_cbranch_scc0 577
v_add_i32 v0, vcc, 63, v0
s_cbranch_scc0 574
v_add_i32 v0, vcc, 0, v0
s_cbranch_scc0 571
v_add_i32 v0, vcc, 1, v0
s_cbranch_scc0 568
v_add_i32 v0, vcc, 2, v0
s_cbranch_scc0 565
v_add_i32 v0, vcc, 3, v0
s_cbranch_scc0 562
v_add_i32 v0, vcc, 4, v0
s_cbranch_scc0 559
v_add_i32 v0, vcc, 5, v0
s_cbranch_scc0 556
v_add_i32 v0, vcc, 6, v0
s_cbranch_scc0 553
v_add_i32 v0, vcc, 7, v0
s_cbranch_scc0 550
v_add_i32 v0, vcc, 8, v0
s_cbranch_scc0 547
v_add_i32 v0, vcc, 9, v0
s_cbranch_scc0 544
v_add_i32 v0, vcc, 10, v0
s_cbranch_scc0 541
v_add_i32 v0, vcc, 11, v0
s_cbranch_scc0 538
v_add_i32 v0, vcc, 12, v0
s_cbranch_scc0 535
v_add_i32 v0, vcc, 13, v0
s_cbranch_scc0 532
v_add_i32 v0, vcc, 14, v0
s_cbranch_scc0 529
v_add_i32 v0, vcc, 15, v0
s_cbranch_scc0 526
v_add_i32 v0, vcc, 16, v0
s_cbranch_scc0 523
v_add_i32 v0, vcc, 17, v0
s_cbranch_scc0 520
v_add_i32 v0, vcc, 18, v0
s_cbranch_scc0 517
v_add_i32 v0, vcc, 19, v0
s_cbranch_scc0 514
v_add_i32 v0, vcc, 20, v0
s_cbranch_scc0 511
v_add_i32 v0, vcc, 21, v0
s_cbranch_scc0 508
v_add_i32 v0, vcc, 22, v0
s_cbranch_scc0 505
v_add_i32 v0, vcc, 23, v0
s_cbranch_scc0 502
v_add_i32 v0, vcc, 24, v0
s_cbranch_scc0 499
v_add_i32 v0, vcc, 25, v0
s_cbranch_scc0 496
v_add_i32 v0, vcc, 26, v0
s_cbranch_scc0 493
v_add_i32 v0, vcc, 27, v0
s_cbranch_scc0 490
v_add_i32 v0, vcc, 28, v0
s_cbranch_scc0 487
v_add_i32 v0, vcc, 29, v0
s_cbranch_scc0 484
v_add_i32 v0, vcc, 30, v0
s_cbranch_scc0 481
v_add_i32 v0, vcc, 31, v0
s_cbranch_scc0 478
v_add_i32 v0, vcc, 32, v0
s_cbranch_scc0 475
v_add_i32 v0, vcc, 33, v0
s_cbranch_scc0 472
v_add_i32 v0, vcc, 34, v0
s_cbranch_scc0 469
v_add_i32 v0, vcc, 35, v0
s_cbranch_scc0 466
v_add_i32 v0, vcc, 36, v0
s_cbranch_scc0 463
v_add_i32 v0, vcc, 37, v0
s_cbranch_scc0 460
v_add_i32 v0, vcc, 38, v0
s_cbranch_scc0 457
v_add_i32 v0, vcc, 39, v0
s_cbranch_scc0 454
v_add_i32 v0, vcc, 40, v0
s_cbranch_scc0 451
v_add_i32 v0, vcc, 41, v0
s_cbranch_scc0 448
v_add_i32 v0, vcc, 42, v0
s_cbranch_scc0 445
v_add_i32 v0, vcc, 43, v0
s_cbranch_scc0 442
v_add_i32 v0, vcc, 44, v0
s_cbranch_scc0 439
v_add_i32 v0, vcc, 45, v0
s_cbranch_scc0 436
v_add_i32 v0, vcc, 46, v0
s_cbranch_scc0 433
v_add_i32 v0, vcc, 47, v0
s_cbranch_scc0 430
v_add_i32 v0, vcc, 48, v0
s_cbranch_scc0 427
v_add_i32 v0, vcc, 49, v0
s_cbranch_scc0 424
v_add_i32 v0, vcc, 50, v0
s_cbranch_scc0 421
v_add_i32 v0, vcc, 51, v0
s_cbranch_scc0 418
v_add_i32 v0, vcc, 52, v0
s_cbranch_scc0 415
v_add_i32 v0, vcc, 53, v0
s_cbranch_scc0 412
v_add_i32 v0, vcc, 54, v0
s_cbranch_scc0 409
v_add_i32 v0, vcc, 55, v0
s_cbranch_scc0 406
v_add_i32 v0, vcc, 56, v0
s_cbranch_scc0 403
v_add_i32 v0, vcc, 57, v0
s_cbranch_scc0 400
v_add_i32 v0, vcc, 58, v0
s_cbranch_scc0 397
v_add_i32 v0, vcc, 59, v0
s_cbranch_scc0 394
v_add_i32 v0, vcc, 60, v0
s_cbranch_scc0 391
v_add_i32 v0, vcc, 61, v0
s_cbranch_scc0 388
v_add_i32 v0, vcc, 62, v0
s_cbranch_scc0 385
v_add_i32 v0, vcc, 63, v0
s_cbranch_scc0 382
v_add_i32 v0, vcc, 0, v0
s_cbranch_scc0 379
v_add_i32 v0, vcc, 1, v0
s_cbranch_scc0 376
v_add_i32 v0, vcc, 2, v0
s_cbranch_scc0 373
v_add_i32 v0, vcc, 3, v0
s_cbranch_scc0 370
v_add_i32 v0, vcc, 4, v0
s_cbranch_scc0 367
v_add_i32 v0, vcc, 5, v0
s_cbranch_scc0 364
v_add_i32 v0, vcc, 6, v0
s_cbranch_scc0 361
v_add_i32 v0, vcc, 7, v0
s_cbranch_scc0 358
v_add_i32 v0, vcc, 8, v0
s_cbranch_scc0 355
v_add_i32 v0, vcc, 9, v0
s_cbranch_scc0 352
v_add_i32 v0, vcc, 10, v0
s_cbranch_scc0 349
v_add_i32 v0, vcc, 11, v0
s_cbranch_scc0 346
v_add_i32 v0, vcc, 12, v0
s_cbranch_scc0 343
v_add_i32 v0, vcc, 13, v0
s_cbranch_scc0 340
v_add_i32 v0, vcc, 14, v0
s_cbranch_scc0 337
v_add_i32 v0, vcc, 15, v0
s_cbranch_scc0 334
v_add_i32 v0, vcc, 16, v0
s_cbranch_scc0 331
v_add_i32 v0, vcc, 17, v0
s_cbranch_scc0 328
v_add_i32 v0, vcc, 18, v0
s_cbranch_scc0 325
v_add_i32 v0, vcc, 19, v0
s_cbranch_scc0 322
v_add_i32 v0, vcc, 20, v0
s_cbranch_scc0 319
v_add_i32 v0, vcc, 21, v0
s_cbranch_scc0 316
v_add_i32 v0, vcc, 22, v0
s_cbranch_scc0 313
v_add_i32 v0, vcc, 23, v0
s_cbranch_scc0 310
v_add_i32 v0, vcc, 24, v0
s_cbranch_scc0 307
v_add_i32 v0, vcc, 25, v0
s_cbranch_scc0 304
v_add_i32 v0, vcc, 26, v0
s_cbranch_scc0 301
v_add_i32 v0, vcc, 27, v0
s_cbranch_scc0 298
v_add_i32 v0, vcc, 28, v0
s_cbranch_scc0 295
v_add_i32 v0, vcc, 29, v0
s_cbranch_scc0 292
v_add_i32 v0, vcc, 30, v0
s_cbranch_scc0 289
v_add_i32 v0, vcc, 31, v0
s_cbranch_scc0 286
v_add_i32 v0, vcc, 32, v0
s_cbranch_scc0 283
v_add_i32 v0, vcc, 33, v0
s_cbranch_scc0 280
v_add_i32 v0, vcc, 34, v0
s_cbranch_scc0 277
v_add_i32 v0, vcc, 35, v0
s_cbranch_scc0 274
v_add_i32 v0, vcc, 36, v0
s_cbranch_scc0 271
v_add_i32 v0, vcc, 37, v0
s_cbranch_scc0 268
v_add_i32 v0, vcc, 38, v0
s_cbranch_scc0 265
v_add_i32 v0, vcc, 39, v0
s_cbranch_scc0 262
v_add_i32 v0, vcc, 40, v0
s_cbranch_scc0 259
v_add_i32 v0, vcc, 41, v0
s_cbranch_scc0 256
v_add_i32 v0, vcc, 42, v0
s_cbranch_scc0 253
v_add_i32 v0, vcc, 43, v0
s_cbranch_scc0 250
v_add_i32 v0, vcc, 44, v0
s_cbranch_scc0 247
v_add_i32 v0, vcc, 45, v0
s_cbranch_scc0 244
v_add_i32 v0, vcc, 46, v0
s_cbranch_scc0 241
v_add_i32 v0, vcc, 47, v0
s_cbranch_scc0 238
v_add_i32 v0, vcc, 48, v0
s_cbranch_scc0 235
v_add_i32 v0, vcc, 49, v0
s_cbranch_scc0 232
v_add_i32 v0, vcc, 50, v0
s_cbranch_scc0 229
v_add_i32 v0, vcc, 51, v0
s_cbranch_scc0 226
v_add_i32 v0, vcc, 52, v0
s_cbranch_scc0 223
v_add_i32 v0, vcc, 53, v0
s_cbranch_scc0 220
v_add_i32 v0, vcc, 54, v0
s_cbranch_scc0 217
v_add_i32 v0, vcc, 55, v0
s_cbranch_scc0 214
v_add_i32 v0, vcc, 56, v0
s_cbranch_scc0 211
v_add_i32 v0, vcc, 57, v0
s_cbranch_scc0 208
v_add_i32 v0, vcc, 58, v0
s_cbranch_scc0 205
v_add_i32 v0, vcc, 59, v0
s_cbranch_scc0 202
v_add_i32 v0, vcc, 60, v0
s_cbranch_scc0 199
v_add_i32 v0, vcc, 61, v0
s_cbranch_scc0 196
v_add_i32 v0, vcc, 62, v0
s_cbranch_scc0 193
v_add_i32 v0, vcc, 63, v0
s_cbranch_scc0 190
v_add_i32 v0, vcc, 0, v0
s_cbranch_scc0 187
v_add_i32 v0, vcc, 1, v0
s_cbranch_scc0 184
v_add_i32 v0, vcc, 2, v0
s_cbranch_scc0 181
v_add_i32 v0, vcc, 3, v0
s_cbranch_scc0 178
v_add_i32 v0, vcc, 4, v0
s_cbranch_scc0 175
v_add_i32 v0, vcc, 5, v0
s_cbranch_scc0 172
v_add_i32 v0, vcc, 6, v0
s_cbranch_scc0 169
v_add_i32 v0, vcc, 7, v0
s_cbranch_scc0 166
v_add_i32 v0, vcc, 8, v0
s_cbranch_scc0 163
v_add_i32 v0, vcc, 9, v0
s_cbranch_scc0 160
v_add_i32 v0, vcc, 10, v0
s_cbranch_scc0 157
v_add_i32 v0, vcc, 11, v0
s_cbranch_scc0 154
v_add_i32 v0, vcc, 12, v0
s_cbranch_scc0 151
v_add_i32 v0, vcc, 13, v0
s_cbranch_scc0 148
v_add_i32 v0, vcc, 14, v0
s_cbranch_scc0 145
v_add_i32 v0, vcc, 15, v0
s_cbranch_scc0 142
v_add_i32 v0, vcc, 16, v0
s_cbranch_scc0 139
v_add_i32 v0, vcc, 17, v0
s_cbranch_scc0 136
v_add_i32 v0, vcc, 18, v0
s_cbranch_scc0 133
v_add_i32 v0, vcc, 19, v0
s_cbranch_scc0 130
v_add_i32 v0, vcc, 20, v0
s_cbranch_scc0 127
v_add_i32 v0, vcc, 21, v0
s_cbranch_scc0 124
v_add_i32 v0, vcc, 22, v0
s_cbranch_scc0 121
v_add_i32 v0, vcc, 23, v0
s_cbranch_scc0 118
v_add_i32 v0, vcc, 24, v0
s_cbranch_scc0 115
v_add_i32 v0, vcc, 25, v0
s_cbranch_scc0 112
v_add_i32 v0, vcc, 26, v0
s_cbranch_scc0 109
v_add_i32 v0, vcc, 27, v0
s_cbranch_scc0 106
v_add_i32 v0, vcc, 28, v0
s_cbranch_scc0 103
v_add_i32 v0, vcc, 29, v0
s_cbranch_scc0 100
v_add_i32 v0, vcc, 30, v0
s_cbranch_scc0 97
v_add_i32 v0, vcc, 31, v0
s_cbranch_scc0 94
v_add_i32 v0, vcc, 32, v0
s_cbranch_scc0 91
v_add_i32 v0, vcc, 33, v0
s_cbranch_scc0 88
v_add_i32 v0, vcc, 34, v0
s_cbranch_scc0 85
v_add_i32 v0, vcc, 35, v0
s_cbranch_scc0 82
v_add_i32 v0, vcc, 36, v0
s_cbranch_scc0 79
v_add_i32 v0, vcc, 37, v0
s_cbranch_scc0 76
v_add_i32 v0, vcc, 38, v0
s_cbranch_scc0 73
v_add_i32 v0, vcc, 39, v0
s_cbranch_scc0 70
v_add_i32 v0, vcc, 40, v0
s_cbranch_scc0 67
v_add_i32 v0, vcc, 41, v0
s_cbranch_scc0 64
v_add_i32 v0, vcc, 42, v0
s_cbranch_scc0 61
v_add_i32 v0, vcc, 43, v0
s_cbranch_scc0 58
v_add_i32 v0, vcc, 44, v0
s_cbranch_scc0 55
v_add_i32 v0, vcc, 45, v0
s_cbranch_scc0 52
v_add_i32 v0, vcc, 46, v0
s_cbranch_scc0 49
v_add_i32 v0, vcc, 47, v0
s_cbranch_scc0 46
v_add_i32 v0, vcc, 48, v0
s_cbranch_scc0 43
v_add_i32 v0, vcc, 49, v0
s_cbranch_scc0 40
v_add_i32 v0, vcc, 50, v0
s_cbranch_scc0 37
v_add_i32 v0, vcc, 51, v0
s_cbranch_scc0 34
v_add_i32 v0, vcc, 52, v0
s_cbranch_scc0 31
v_add_i32 v0, vcc, 53, v0
s_cbranch_scc0 28
v_add_i32 v0, vcc, 54, v0
s_cbranch_scc0 25
v_add_i32 v0, vcc, 55, v0
s_cbranch_scc0 22
v_add_i32 v0, vcc, 56, v0
s_cbranch_scc0 19
v_add_i32 v0, vcc, 57, v0
s_cbranch_scc0 16
v_add_i32 v0, vcc, 58, v0
s_cbranch_scc0 13
v_add_i32 v0, vcc, 59, v0
s_cbranch_scc0 10
v_add_i32 v0, vcc, 60, v0
s_cbranch_scc0 7
v_add_i32 v0, vcc, 61, v0
s_cbranch_scc0 4
v_add_i32 v0, vcc, 62, v0
s_cbranch_scc0 1
v_add_i32 v0, vcc, 63, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
s_endpgm
;;; shape: 1000 nested conditionals
s_cbranch_scc0 2998
v_add_i32 v0, vcc, 0, v0
s_cbranch_scc0 2995
v_add_i32 v0, vcc, 1, v0
s_cbranch_scc0 2992
v_add_i32 v0, vcc, 2, v0
s_cbranch_scc0 2989
v_add_i32 v0, vcc, 3, v0
s_cbranch_scc0 2986
v_add_i32 v0, vcc, 4, v0
s_cbranch_scc0 2983
v_add_i32 v0, vcc, 5, v0
s_cbranch_scc0 2980
v_add_i32 v0, vcc, 6, v0
s_cbranch_scc0 2977
v_add_i32 v0, vcc, 7, v0
s_cbranch_scc0 2974
v_add_i32 v0, vcc, 8, v0
s_cbranch_scc0 2971
v_add_i32 v0, vcc, 9, v0
s_cbranch_scc0 2968
v_add_i32 v0, vcc, 10, v0
s_cbranch_scc0 2965
v_add_i32 v0, vcc, 11, v0
s_cbranch_scc0 2962
v_add_i32 v0, vcc, 12, v0
s_cbranch_scc0 2959
v_add_i32 v0, vcc, 13, v0
s_cbranch_scc0 2956
v_add_i32 v0, vcc, 14, v0
s_cbranch_scc0 2953
v_add_i32 v0, vcc, 15, v0
s_cbranch_scc0 2950
v_add_i32 v0, vcc, 16, v0
s_cbranch_scc0 2947
v_add_i32 v0, vcc, 17, v0
s_cbranch_scc0 2944
v_add_i32 v0, vcc, 18, v0
s_cbranch_scc0 2941
v_add_i32 v0, vcc, 19, v0
s_cbranch_scc0 2938
v_add_i32 v0, vcc, 20, v0
s_cbranch_scc0 2935
v_add_i32 v0, vcc, 21, v0
s_cbranch_scc0 2932
v_add_i32 v0, vcc, 22, v0
s_cbranch_scc0 2929
v_add_i32 v0, vcc, 23, v0
s_cbranch_scc0 2926
v_add_i32 v0, vcc, 24, v0
s_cbranch_scc0 2923
v_add_i32 v0, vcc, 25, v0
s_cbranch_scc0 2920
v_add_i32 v0, vcc, 26, v0
s_cbranch_scc0 2917
v_add_i32 v0, vcc, 27, v0
s_cbranch_scc0 2914
v_add_i32 v0, vcc, 28, v0
s_cbranch_scc0 2911
v_add_i32 v0, vcc, 29, v0
s_cbranch_scc0 2908
v_add_i32 v0, vcc, 30, v0
s_cbranch_scc0 2905
v_add_i32 v0, vcc, 31, v0
s_cbranch_scc0 2902
v_add_i32 v0, vcc, 32, v0
s_cbranch_scc0 2899
v_add_i32 v0, vcc, 33, v0
s_cbranch_scc0 2896
v_add_i32 v0, vcc, 34, v0
s_cbranch_scc0 2893
v_add_i32 v0, vcc, 35, v0
s_cbranch_scc0 2890
v_add_i32 v0, vcc, 36, v0
s_cbranch_scc0 2887
v_add_i32 v0, vcc, 37, v0
s_cbranch_scc0 2884
v_add_i32 v0, vcc, 38, v0
s_cbranch_scc0 2881
v_add_i32 v0, vcc, 39, v0
s_cbranch_scc0 2878
v_add_i32 v0, vcc, 40, v0
s_cbranch_scc0 2875
v_add_i32 v0, vcc, 41, v0
s_cbranch_scc0 2872
v_add_i32 v0, vcc, 42, v0
s_cbranch_scc0 2869
v_add_i32 v0, vcc, 43, v0
s_cbranch_scc0 2866
v_add_i32 v0, vcc, 44, v0
s_cbranch_scc0 2863
v_add_i32 v0, vcc, 45, v0
s_cbranch_scc0 2860
v_add_i32 v0, vcc, 46, v0
s_cbranch_scc0 2857
v_add_i32 v0, vcc, 47, v0
s_cbranch_scc0 2854
v_add_i32 v0, vcc, 48, v0
s_cbranch_scc0 2851
v_add_i32 v0, vcc, 49, v0
s_cbranch_scc0 2848
v_add_i32 v0, vcc, 50, v0
s_cbranch_scc0 2845
v_add_i32 v0, vcc, 51, v0
s_cbranch_scc0 2842
v_add_i32 v0, vcc, 52, v0
s_cbranch_scc0 2839
v_add_i32 v0, vcc, 53, v0
s_cbranch_scc0 2836
v_add_i32 v0, vcc, 54, v0
s_cbranch_scc0 2833
v_add_i32 v0, vcc, 55, v0
s_cbranch_scc0 2830
v_add_i32 v0, vcc, 56, v0
s_cbranch_scc0 2827
v_add_i32 v0, vcc, 57, v0
s_cbranch_scc0 2824
v_add_i32 v0, vcc, 58, v0
s_cbranch_scc0 2821
v_add_i32 v0, vcc, 59, v0
s_cbranch_scc0 2818
v_add_i32 v0, vcc, 60, v0
s_cbranch_scc0 2815
v_add_i32 v0, vcc, 61, v0
s_cbranch_scc0 2812
v_add_i32 v0, vcc, 62, v0
s_cbranch_scc0 2809
v_add_i32 v0, vcc, 63, v0
s_cbranch_scc0 2806
v_add_i32 v0, vcc, 0, v0
s_cbranch_scc0 2803
v_add_i32 v0, vcc, 1, v0
s_cbranch_scc0 2800
v_add_i32 v0, vcc, 2, v0
s_cbranch_scc0 2797
v_add_i32 v0, vcc, 3, v0
s_cbranch_scc0 2794
v_add_i32 v0, vcc, 4, v0
s_cbranch_scc0 2791
v_add_i32 v0, vcc, 5, v0
s_cbranch_scc0 2788
v_add_i32 v0, vcc, 6, v0
s_cbranch_scc0 2785
v_add_i32 v0, vcc, 7, v0
s_cbranch_scc0 2782
v_add_i32 v0, vcc, 8, v0
s_cbranch_scc0 2779
v_add_i32 v0, vcc, 9, v0
s_cbranch_scc0 2776
v_add_i32 v0, vcc, 10, v0
s_cbranch_scc0 2773
v_add_i32 v0, vcc, 11, v0
s_cbranch_scc0 2770
v_add_i32 v0, vcc, 12, v0
s_cbranch_scc0 2767
v_add_i32 v0, vcc, 13, v0
s_cbranch_scc0 2764
v_add_i32 v0, vcc, 14, v0
s_cbranch_scc0 2761
v_add_i32 v0, vcc, 15, v0
s_cbranch_scc0 2758
v_add_i32 v0, vcc, 16, v0
s_cbranch_scc0 2755
v_add_i32 v0, vcc, 17, v0
s_cbranch_scc0 2752
v_add_i32 v0, vcc, 18, v0
s_cbranch_scc0 2749
v_add_i32 v0, vcc, 19, v0
s_cbranch_scc0 2746
v_add_i32 v0, vcc, 20, v0
s_cbranch_scc0 2743
v_add_i32 v0, vcc, 21, v0
s_cbranch_scc0 2740
v_add_i32 v0, vcc, 22, v0
s_cbranch_scc0 2737
v_add_i32 v0, vcc, 23, v0
s_cbranch_scc0 2734
v_add_i32 v0, vcc, 24, v0
s_cbranch_scc0 2731
v_add_i32 v0, vcc, 25, v0
s_cbranch_scc0 2728
v_add_i32 v0, vcc, 26, v0
s_cbranch_scc0 2725
v_add_i32 v0, vcc, 27, v0
s_cbranch_scc0 2722
v_add_i32 v0, vcc, 28, v0
s_cbranch_scc0 2719
v_add_i32 v0, vcc, 29, v0
s_cbranch_scc0 2716
v_add_i32 v0, vcc, 30, v0
s_cbranch_scc0 2713
v_add_i32 v0, vcc, 31, v0
s_cbranch_scc0 2710
v_add_i32 v0, vcc, 32, v0
s_cbranch_scc0 2707
v_add_i32 v0, vcc, 33, v0
s_cbranch_scc0 2704
v_add_i32 v0, vcc, 34, v0
s_cbranch_scc0 2701
v_add_i32 v0, vcc, 35, v0
s_cbranch_scc0 2698
v_add_i32 v0, vcc, 36, v0
s_cbranch_scc0 2695
v_add_i32 v0, vcc, 37, v0
s_cbranch_scc0 2692
v_add_i32 v0, vcc, 38, v0
s_cbranch_scc0 2689
v_add_i32 v0, vcc, 39, v0
s_cbranch_scc0 2686
v_add_i32 v0, vcc, 40, v0
s_cbranch_scc0 2683
v_add_i32 v0, vcc, 41, v0
s_cbranch_scc0 2680
v_add_i32 v0, vcc, 42, v0
s_cbranch_scc0 2677
v_add_i32 v0, vcc, 43, v0
s_cbranch_scc0 2674
v_add_i32 v0, vcc, 44, v0
s_cbranch_scc0 2671
v_add_i32 v0, vcc, 45, v0
s_cbranch_scc0 2668
v_add_i32 v0, vcc, 46, v0
s_cbranch_scc0 2665
v_add_i32 v0, vcc, 47, v0
s_cbranch_scc0 2662
v_add_i32 v0, vcc, 48, v0
s_cbranch_scc0 2659
v_add_i32 v0, vcc, 49, v0
s_cbranch_scc0 2656
v_add_i32 v0, vcc, 50, v0
s_cbranch_scc0 2653
v_add_i32 v0, vcc, 51, v0
s_cbranch_scc0 2650
v_add_i32 v0, vcc, 52, v0
s_cbranch_scc0 2647
v_add_i32 v0, vcc, 53, v0
s_cbranch_scc0 2644
v_add_i32 v0, vcc, 54, v0
s_cbranch_scc0 2641
v_add_i32 v0, vcc, 55, v0
s_cbranch_scc0 2638
v_add_i32 v0, vcc, 56, v0
s_cbranch_scc0 2635
v_add_i32 v0, vcc, 57, v0
s_cbranch_scc0 2632
v_add_i32 v0, vcc, 58, v0
s_cbranch_scc0 2629
v_add_i32 v0, vcc, 59, v0
s_cbranch_scc0 2626
v_add_i32 v0, vcc, 60, v0
s_cbranch_scc0 2623
v_add_i32 v0, vcc, 61, v0
s_cbranch_scc0 2620
v_add_i32 v0, vcc, 62, v0
s_cbranch_scc0 2617
v_add_i32 v0, vcc, 63, v0
s_cbranch_scc0 2614
v_add_i32 v0, vcc, 0, v0
s_cbranch_scc0 2611
v_add_i32 v0, vcc, 1, v0
s_cbranch_scc0 2608
v_add_i32 v0, vcc, 2, v0
s_cbranch_scc0 2605
v_add_i32 v0, vcc, 3, v0
s_cbranch_scc0 2602
v_add_i32 v0, vcc, 4, v0
s_cbranch_scc0 2599
v_add_i32 v0, vcc, 5, v0
s_cbranch_scc0 2596
v_add_i32 v0, vcc, 6, v0
s_cbranch_scc0 2593
v_add_i32 v0, vcc, 7, v0
s_cbranch_scc0 2590
v_add_i32 v0, vcc, 8, v0
s_cbranch_scc0 2587
v_add_i32 v0, vcc, 9, v0
s_cbranch_scc0 2584
v_add_i32 v0, vcc, 10, v0
s_cbranch_scc0 2581
v_add_i32 v0, vcc, 11, v0
s_cbranch_scc0 2578
v_add_i32 v0, vcc, 12, v0
s_cbranch_scc0 2575
v_add_i32 v0, vcc, 13, v0
s_cbranch_scc0 2572
v_add_i32 v0, vcc, 14, v0
s_cbranch_scc0 2569
v_add_i32 v0, vcc, 15, v0
s_cbranch_scc0 2566
v_add_i32 v0, vcc, 16, v0
s_cbranch_scc0 2563
v_add_i32 v0, vcc, 17, v0
s_cbranch_scc0 2560
v_add_i32 v0, vcc, 18, v0
s_cbranch_scc0 2557
v_add_i32 v0, vcc, 19, v0
s_cbranch_scc0 2554
v_add_i32 v0, vcc, 20, v0
s_cbranch_scc0 2551
v_add_i32 v0, vcc, 21, v0
s_cbranch_scc0 2548
v_add_i32 v0, vcc, 22, v0
s_cbranch_scc0 2545
v_add_i32 v0, vcc, 23, v0
s_cbranch_scc0 2542
v_add_i32 v0, vcc, 24, v0
s_cbranch_scc0 2539
v_add_i32 v0, vcc, 25, v0
s_cbranch_scc0 2536
v_add_i32 v0, vcc, 26, v0
s_cbranch_scc0 2533
v_add_i32 v0, vcc, 27, v0
s_cbranch_scc0 2530
v_add_i32 v0, vcc, 28, v0
s_cbranch_scc0 2527
v_add_i32 v0, vcc, 29, v0
s_cbranch_scc0 2524
v_add_i32 v0, vcc, 30, v0
s_cbranch_scc0 2521
v_add_i32 v0, vcc, 31, v0
s_cbranch_scc0 2518
v_add_i32 v0, vcc, 32, v0
s_cbranch_scc0 2515
v_add_i32 v0, vcc, 33, v0
s_cbranch_scc0 2512
v_add_i32 v0, vcc, 34, v0
s_cbranch_scc0 2509
v_add_i32 v0, vcc, 35, v0
s_cbranch_scc0 2506
v_add_i32 v0, vcc, 36, v0
s_cbranch_scc0 2503
v_add_i32 v0, vcc, 37, v0
s_cbranch_scc0 2500
v_add_i32 v0, vcc, 38, v0
s_cbranch_scc0 2497
v_add_i32 v0, vcc, 39, v0
s_cbranch_scc0 2494
v_add_i32 v0, vcc, 40, v0
s_cbranch_scc0 2491
v_add_i32 v0, vcc, 41, v0
s_cbranch_scc0 2488
v_add_i32 v0, vcc, 42, v0
s_cbranch_scc0 2485
v_add_i32 v0, vcc, 43, v0
s_cbranch_scc0 2482
v_add_i32 v0, vcc, 44, v0
s_cbranch_scc0 2479
v_add_i32 v0, vcc, 45, v0
s_cbranch_scc0 2476
v_add_i32 v0, vcc, 46, v0
s_cbranch_scc0 2473
v_add_i32 v0, vcc, 47, v0
s_cbranch_scc0 2470
v_add_i32 v0, vcc, 48, v0
s_cbranch_scc0 2467
v_add_i32 v0, vcc, 49, v0
s_cbranch_scc0 2464
v_add_i32 v0, vcc, 50, v0
s_cbranch_scc0 2461
v_add_i32 v0, vcc, 51, v0
s_cbranch_scc0 2458
v_add_i32 v0, vcc, 52, v0
s_cbranch_scc0 2455
v_add_i32 v0, vcc, 53, v0
s_cbranch_scc0 2452
v_add_i32 v0, vcc, 54, v0
s_cbranch_scc0 2449
v_add_i32 v0, vcc, 55, v0
s_cbranch_scc0 2446
v_add_i32 v0, vcc, 56, v0
s_cbranch_scc0 2443
v_add_i32 v0, vcc, 57, v0
s_cbranch_scc0 2440
v_add_i32 v0, vcc, 58, v0
s_cbranch_scc0 2437
v_add_i32 v0, vcc, 59, v0
s_cbranch_scc0 2434
v_add_i32 v0, vcc, 60, v0
s_cbranch_scc0 2431
v_add_i32 v0, vcc, 61, v0
s_cbranch_scc0 2428
v_add_i32 v0, vcc, 62, v0
s_cbranch_scc0 2425
v_add_i32 v0, vcc, 63, v0
s_cbranch_scc0 2422
v_add_i32 v0, vcc, 0, v0
s_cbranch_scc0 2419
v_add_i32 v0, vcc, 1, v0
s_cbranch_scc0 2416
v_add_i32 v0, vcc, 2, v0
s_cbranch_scc0 2413
v_add_i32 v0, vcc, 3, v0
s_cbranch_scc0 2410
v_add_i32 v0, vcc, 4, v0
s_cbranch_scc0 2407
v_add_i32 v0, vcc, 5, v0
s_cbranch_scc0 2404
v_add_i32 v0, vcc, 6, v0
s_cbranch_scc0 2401
v_add_i32 v0, vcc, 7, v0
s_cbranch_scc0 2398
v_add_i32 v0, vcc, 8, v0
s_cbranch_scc0 2395
v_add_i32 v0, vcc, 9, v0
s_cbranch_scc0 2392
v_add_i32 v0, vcc, 10, v0
s_cbranch_scc0 2389
v_add_i32 v0, vcc, 11, v0
s_cbranch_scc0 2386
v_add_i32 v0, vcc, 12, v0
s_cbranch_scc0 2383
v_add_i32 v0, vcc, 13, v0
s_cbranch_scc0 2380
v_add_i32 v0, vcc, 14, v0
s_cbranch_scc0 2377
v_add_i32 v0, vcc, 15, v0
s_cbranch_scc0 2374
v_add_i32 v0, vcc, 16, v0
s_cbranch_scc0 2371
v_add_i32 v0, vcc, 17, v0
s_cbranch_scc0 2368
v_add_i32 v0, vcc, 18, v0
s_cbranch_scc0 2365
v_add_i32 v0, vcc, 19, v0
s_cbranch_scc0 2362
v_add_i32 v0, vcc, 20, v0
s_cbranch_scc0 2359
v_add_i32 v0, vcc, 21, v0
s_cbranch_scc0 2356
v_add_i32 v0, vcc, 22, v0
s_cbranch_scc0 2353
v_add_i32 v0, vcc, 23, v0
s_cbranch_scc0 2350
v_add_i32 v0, vcc, 24, v0
s_cbranch_scc0 2347
v_add_i32 v0, vcc, 25, v0
s_cbranch_scc0 2344
v_add_i32 v0, vcc, 26, v0
s_cbranch_scc0 2341
v_add_i32 v0, vcc, 27, v0
s_cbranch_scc0 2338
v_add_i32 v0, vcc, 28, v0
s_cbranch_scc0 2335
v_add_i32 v0, vcc, 29, v0
s_cbranch_scc0 2332
v_add_i32 v0, vcc, 30, v0
s_cbranch_scc0 2329
v_add_i32 v0, vcc, 31, v0
s_cbranch_scc0 2326
v_add_i32 v0, vcc, 32, v0
s_cbranch_scc0 2323
v_add_i32 v0, vcc, 33, v0
s_cbranch_scc0 2320
v_add_i32 v0, vcc, 34, v0
s_cbranch_scc0 2317
v_add_i32 v0, vcc, 35, v0
s_cbranch_scc0 2314
v_add_i32 v0, vcc, 36, v0
s_cbranch_scc0 2311
v_add_i32 v0, vcc, 37, v0
s_cbranch_scc0 2308
v_add_i32 v0, vcc, 38, v0
s_cbranch_scc0 2305
v_add_i32 v0, vcc, 39, v0
s_cbranch_scc0 2302
v_add_i32 v0, vcc, 40, v0
s_cbranch_scc0 2299
v_add_i32 v0, vcc, 41, v0
s_cbranch_scc0 2296
v_add_i32 v0, vcc, 42, v0
s_cbranch_scc0 2293
v_add_i32 v0, vcc, 43, v0
s_cbranch_scc0 2290
v_add_i32 v0, vcc, 44, v0
s_cbranch_scc0 2287
v_add_i32 v0, vcc, 45, v0
s_cbranch_scc0 2284
v_add_i32 v0, vcc, 46, v0
s_cbranch_scc0 2281
v_add_i32 v0, vcc, 47, v0
s_cbranch_scc0 2278
v_add_i32 v0, vcc, 48, v0
s_cbranch_scc0 2275
v_add_i32 v0, vcc, 49, v0
s_cbranch_scc0 2272
v_add_i32 v0, vcc, 50, v0
s_cbranch_scc0 2269
v_add_i32 v0, vcc, 51, v0
s_cbranch_scc0 2266
v_add_i32 v0, vcc, 52, v0
s_cbranch_scc0 2263
v_add_i32 v0, vcc, 53, v0
s_cbranch_scc0 2260
v_add_i32 v0, vcc, 54, v0
s_cbranch_scc0 2257
v_add_i32 v0, vcc, 55, v0
s_cbranch_scc0 2254
v_add_i32 v0, vcc, 56, v0
s_cbranch_scc0 2251
v_add_i32 v0, vcc, 57, v0
s_cbranch_scc0 2248
v_add_i32 v0, vcc, 58, v0
s_cbranch_scc0 2245
v_add_i32 v0, vcc, 59, v0
s_cbranch_scc0 2242
v_add_i32 v0, vcc, 60, v0
s_cbranch_scc0 2239
v_add_i32 v0, vcc, 61, v0
s_cbranch_scc0 2236
v_add_i32 v0, vcc, 62, v0
s_cbranch_scc0 2233
v_add_i32 v0, vcc, 63, v0
s_cbranch_scc0 2230
v_add_i32 v0, vcc, 0, v0
s_cbranch_scc0 2227
v_add_i32 v0, vcc, 1, v0
s_cbranch_scc0 2224
v_add_i32 v0, vcc, 2, v0
s_cbranch_scc0 2221
v_add_i32 v0, vcc, 3, v0
s_cbranch_scc0 2218
v_add_i32 v0, vcc, 4, v0
s_cbranch_scc0 2215
v_add_i32 v0, vcc, 5, v0
s_cbranch_scc0 2212
v_add_i32 v0, vcc, 6, v0
s_cbranch_scc0 2209
v_add_i32 v0, vcc, 7, v0
s_cbranch_scc0 2206
v_add_i32 v0, vcc, 8, v0
s_cbranch_scc0 2203
v_add_i32 v0, vcc, 9, v0
s_cbranch_scc0 2200
v_add_i32 v0, vcc, 10, v0
s_cbranch_scc0 2197
v_add_i32 v0, vcc, 11, v0
s_cbranch_scc0 2194
v_add_i32 v0, vcc, 12, v0
s_cbranch_scc0 2191
v_add_i32 v0, vcc, 13, v0
s_cbranch_scc0 2188
v_add_i32 v0, vcc, 14, v0
s_cbranch_scc0 2185
v_add_i32 v0, vcc, 15, v0
s_cbranch_scc0 2182
v_add_i32 v0, vcc, 16, v0
s_cbranch_scc0 2179
v_add_i32 v0, vcc, 17, v0
s_cbranch_scc0 2176
v_add_i32 v0, vcc, 18, v0
s_cbranch_scc0 2173
v_add_i32 v0, vcc, 19, v0
s_cbranch_scc0 2170
v_add_i32 v0, vcc, 20, v0
s_cbranch_scc0 2167
v_add_i32 v0, vcc, 21, v0
s_cbranch_scc0 2164
v_add_i32 v0, vcc, 22, v0
s_cbranch_scc0 2161
v_add_i32 v0, vcc, 23, v0
s_cbranch_scc0 2158
v_add_i32 v0, vcc, 24, v0
s_cbranch_scc0 2155
v_add_i32 v0, vcc, 25, v0
s_cbranch_scc0 2152
v_add_i32 v0, vcc, 26, v0
s_cbranch_scc0 2149
v_add_i32 v0, vcc, 27, v0
s_cbranch_scc0 2146
v_add_i32 v0, vcc, 28, v0
s_cbranch_scc0 2143
v_add_i32 v0, vcc, 29, v0
s_cbranch_scc0 2140
v_add_i32 v0, vcc, 30, v0
s_cbranch_scc0 2137
v_add_i32 v0, vcc, 31, v0
s_cbranch_scc0 2134
v_add_i32 v0, vcc, 32, v0
s_cbranch_scc0 2131
v_add_i32 v0, vcc, 33, v0
s_cbranch_scc0 2128
v_add_i32 v0, vcc, 34, v0
s_cbranch_scc0 2125
v_add_i32 v0, vcc, 35, v0
s_cbranch_scc0 2122
v_add_i32 v0, vcc, 36, v0
s_cbranch_scc0 2119
v_add_i32 v0, vcc, 37, v0
s_cbranch_scc0 2116
v_add_i32 v0, vcc, 38, v0
s_cbranch_scc0 2113
v_add_i32 v0, vcc, 39, v0
s_cbranch_scc0 2110
v_add_i32 v0, vcc, 40, v0
s_cbranch_scc0 2107
v_add_i32 v0, vcc, 41, v0
s_cbranch_scc0 2104
v_add_i32 v0, vcc, 42, v0
s_cbranch_scc0 2101
v_add_i32 v0, vcc, 43, v0
s_cbranch_scc0 2098
v_add_i32 v0, vcc, 44, v0
s_cbranch_scc0 2095
v_add_i32 v0, vcc, 45, v0
s_cbranch_scc0 2092
v_add_i32 v0, vcc, 46, v0
s_cbranch_scc0 2089
v_add_i32 v0, vcc, 47, v0
s_cbranch_scc0 2086
v_add_i32 v0, vcc, 48, v0
s_cbranch_scc0 2083
v_add_i32 v0, vcc, 49, v0
s_cbranch_scc0 2080
v_add_i32 v0, vcc, 50, v0
s_cbranch_scc0 2077
v_add_i32 v0, vcc, 51, v0
s_cbranch_scc0 2074
v_add_i32 v0, vcc, 52, v0
s_cbranch_scc0 2071
v_add_i32 v0, vcc, 53, v0
s_cbranch_scc0 2068
v_add_i32 v0, vcc, 54, v0
s_cbranch_scc0 2065
v_add_i32 v0, vcc, 55, v0
s_cbranch_scc0 2062
v_add_i32 v0, vcc, 56, v0
s_cbranch_scc0 2059
v_add_i32 v0, vcc, 57, v0
s_cbranch_scc0 2056
v_add_i32 v0, vcc, 58, v0
s_cbranch_scc0 2053
v_add_i32 v0, vcc, 59, v0
s_cbranch_scc0 2050
v_add_i32 v0, vcc, 60, v0
s_cbranch_scc0 2047
v_add_i32 v0, vcc, 61, v0
s_cbranch_scc0 2044
v_add_i32 v0, vcc, 62, v0
s_cbranch_scc0 2041
v_add_i32 v0, vcc, 63, v0
s_cbranch_scc0 2038
v_add_i32 v0, vcc, 0, v0
s_cbranch_scc0 2035
v_add_i32 v0, vcc, 1, v0
s_cbranch_scc0 2032
v_add_i32 v0, vcc, 2, v0
s_cbranch_scc0 2029
v_add_i32 v0, vcc, 3, v0
s_cbranch_scc0 2026
v_add_i32 v0, vcc, 4, v0
s_cbranch_scc0 2023
v_add_i32 v0, vcc, 5, v0
s_cbranch_scc0 2020
v_add_i32 v0, vcc, 6, v0
s_cbranch_scc0 2017
v_add_i32 v0, vcc, 7, v0
s_cbranch_scc0 2014
v_add_i32 v0, vcc, 8, v0
s_cbranch_scc0 2011
v_add_i32 v0, vcc, 9, v0
s_cbranch_scc0 2008
v_add_i32 v0, vcc, 10, v0
s_cbranch_scc0 2005
v_add_i32 v0, vcc, 11, v0
s_cbranch_scc0 2002
v_add_i32 v0, vcc, 12, v0
s_cbranch_scc0 1999
v_add_i32 v0, vcc, 13, v0
s_cbranch_scc0 1996
v_add_i32 v0, vcc, 14, v0
s_cbranch_scc0 1993
v_add_i32 v0, vcc, 15, v0
s_cbranch_scc0 1990
v_add_i32 v0, vcc, 16, v0
s_cbranch_scc0 1987
v_add_i32 v0, vcc, 17, v0
s_cbranch_scc0 1984
v_add_i32 v0, vcc, 18, v0
s_cbranch_scc0 1981
v_add_i32 v0, vcc, 19, v0
s_cbranch_scc0 1978
v_add_i32 v0, vcc, 20, v0
s_cbranch_scc0 1975
v_add_i32 v0, vcc, 21, v0
s_cbranch_scc0 1972
v_add_i32 v0, vcc, 22, v0
s_cbranch_scc0 1969
v_add_i32 v0, vcc, 23, v0
s_cbranch_scc0 1966
v_add_i32 v0, vcc, 24, v0
s_cbranch_scc0 1963
v_add_i32 v0, vcc, 25, v0
s_cbranch_scc0 1960
v_add_i32 v0, vcc, 26, v0
s_cbranch_scc0 1957
v_add_i32 v0, vcc, 27, v0
s_cbranch_scc0 1954
v_add_i32 v0, vcc, 28, v0
s_cbranch_scc0 1951
v_add_i32 v0, vcc, 29, v0
s_cbranch_scc0 1948
v_add_i32 v0, vcc, 30, v0
s_cbranch_scc0 1945
v_add_i32 v0, vcc, 31, v0
s_cbranch_scc0 1942
v_add_i32 v0, vcc, 32, v0
s_cbranch_scc0 1939
v_add_i32 v0, vcc, 33, v0
s_cbranch_scc0 1936
v_add_i32 v0, vcc, 34, v0
s_cbranch_scc0 1933
v_add_i32 v0, vcc, 35, v0
s_cbranch_scc0 1930
v_add_i32 v0, vcc, 36, v0
s_cbranch_scc0 1927
v_add_i32 v0, vcc, 37, v0
s_cbranch_scc0 1924
v_add_i32 v0, vcc, 38, v0
s_cbranch_scc0 1921
v_add_i32 v0, vcc, 39, v0
s_cbranch_scc0 1918
v_add_i32 v0, vcc, 40, v0
s_cbranch_scc0 1915
v_add_i32 v0, vcc, 41, v0
s_cbranch_scc0 1912
v_add_i32 v0, vcc, 42, v0
s_cbranch_scc0 1909
v_add_i32 v0, vcc, 43, v0
s_cbranch_scc0 1906
v_add_i32 v0, vcc, 44, v0
s_cbranch_scc0 1903
v_add_i32 v0, vcc, 45, v0
s_cbranch_scc0 1900
v_add_i32 v0, vcc, 46, v0
s_cbranch_scc0 1897
v_add_i32 v0, vcc, 47, v0
s_cbranch_scc0 1894
v_add_i32 v0, vcc, 48, v0
s_cbranch_scc0 1891
v_add_i32 v0, vcc, 49, v0
s_cbranch_scc0 1888
v_add_i32 v0, vcc, 50, v0
s_cbranch_scc0 1885
v_add_i32 v0, vcc, 51, v0
s_cbranch_scc0 1882
v_add_i32 v0, vcc, 52, v0
s_cbranch_scc0 1879
v_add_i32 v0, vcc, 53, v0
s_cbranch_scc0 1876
v_add_i32 v0, vcc, 54, v0
s_cbranch_scc0 1873
v_add_i32 v0, vcc, 55, v0
s_cbranch_scc0 1870
v_add_i32 v0, vcc, 56, v0
s_cbranch_scc0 1867
v_add_i32 v0, vcc, 57, v0
s_cbranch_scc0 1864
v_add_i32 v0, vcc, 58, v0
s_cbranch_scc0 1861
v_add_i32 v0, vcc, 59, v0
s_cbranch_scc0 1858
v_add_i32 v0, vcc, 60, v0
s_cbranch_scc0 1855
v_add_i32 v0, vcc, 61, v0
s_cbranch_scc0 1852
v_add_i32 v0, vcc, 62, v0
s_cbranch_scc0 1849
v_add_i32 v0, vcc, 63, v0
s_cbranch_scc0 1846
v_add_i32 v0, vcc, 0, v0
s_cbranch_scc0 1843
v_add_i32 v0, vcc, 1, v0
s_cbranch_scc0 1840
v_add_i32 v0, vcc, 2, v0
s_cbranch_scc0 1837
v_add_i32 v0, vcc, 3, v0
s_cbranch_scc0 1834
v_add_i32 v0, vcc, 4, v0
s_cbranch_scc0 1831
v_add_i32 v0, vcc, 5, v0
s_cbranch_scc0 1828
v_add_i32 v0, vcc, 6, v0
s_cbranch_scc0 1825
v_add_i32 v0, vcc, 7, v0
s_cbranch_scc0 1822
v_add_i32 v0, vcc, 8, v0
s_cbranch_scc0 1819
v_add_i32 v0, vcc, 9, v0
s_cbranch_scc0 1816
v_add_i32 v0, vcc, 10, v0
s_cbranch_scc0 1813
v_add_i32 v0, vcc, 11, v0
s_cbranch_scc0 1810
v_add_i32 v0, vcc, 12, v0
s_cbranch_scc0 1807
v_add_i32 v0, vcc, 13, v0
s_cbranch_scc0 1804
v_add_i32 v0, vcc, 14, v0
s_cbranch_scc0 1801
v_add_i32 v0, vcc, 15, v0
s_cbranch_scc0 1798
v_add_i32 v0, vcc, 16, v0
s_cbranch_scc0 1795
v_add_i32 v0, vcc, 17, v0
s_cbranch_scc0 1792
v_add_i32 v0, vcc, 18, v0
s_cbranch_scc0 1789
v_add_i32 v0, vcc, 19, v0
s_cbranch_scc0 1786
v_add_i32 v0, vcc, 20, v0
s_cbranch_scc0 1783
v_add_i32 v0, vcc, 21, v0
s_cbranch_scc0 1780
v_add_i32 v0, vcc, 22, v0
s_cbranch_scc0 1777
v_add_i32 v0, vcc, 23, v0
s_cbranch_scc0 1774
v_add_i32 v0, vcc, 24, v0
s_cbranch_scc0 1771
v_add_i32 v0, vcc, 25, v0
s_cbranch_scc0 1768
v_add_i32 v0, vcc, 26, v0
s_cbranch_scc0 1765
v_add_i32 v0, vcc, 27, v0
s_cbranch_scc0 1762
v_add_i32 v0, vcc, 28, v0
s_cbranch_scc0 1759
v_add_i32 v0, vcc, 29, v0
s_cbranch_scc0 1756
v_add_i32 v0, vcc, 30, v0
s_cbranch_scc0 1753
v_add_i32 v0, vcc, 31, v0
s_cbranch_scc0 1750
v_add_i32 v0, vcc, 32, v0
s_cbranch_scc0 1747
v_add_i32 v0, vcc, 33, v0
s_cbranch_scc0 1744
v_add_i32 v0, vcc, 34, v0
s_cbranch_scc0 1741
v_add_i32 v0, vcc, 35, v0
s_cbranch_scc0 1738
v_add_i32 v0, vcc, 36, v0
s_cbranch_scc0 1735
v_add_i32 v0, vcc, 37, v0
s_cbranch_scc0 1732
v_add_i32 v0, vcc, 38, v0
s_cbranch_scc0 1729
v_add_i32 v0, vcc, 39, v0
s_cbranch_scc0 1726
v_add_i32 v0, vcc, 40, v0
s_cbranch_scc0 1723
v_add_i32 v0, vcc, 41, v0
s_cbranch_scc0 1720
v_add_i32 v0, vcc, 42, v0
s_cbranch_scc0 1717
v_add_i32 v0, vcc, 43, v0
s_cbranch_scc0 1714
v_add_i32 v0, vcc, 44, v0
s_cbranch_scc0 1711
v_add_i32 v0, vcc, 45, v0
s_cbranch_scc0 1708
v_add_i32 v0, vcc, 46, v0
s_cbranch_scc0 1705
v_add_i32 v0, vcc, 47, v0
s_cbranch_scc0 1702
v_add_i32 v0, vcc, 48, v0
s_cbranch_scc0 1699
v_add_i32 v0, vcc, 49, v0
s_cbranch_scc0 1696
v_add_i32 v0, vcc, 50, v0
s_cbranch_scc0 1693
v_add_i32 v0, vcc, 51, v0
s_cbranch_scc0 1690
v_add_i32 v0, vcc, 52, v0
s_cbranch_scc0 1687
v_add_i32 v0, vcc, 53, v0
s_cbranch_scc0 1684
v_add_i32 v0, vcc, 54, v0
s_cbranch_scc0 1681
v_add_i32 v0, vcc, 55, v0
s_cbranch_scc0 1678
v_add_i32 v0, vcc, 56, v0
s_cbranch_scc0 1675
v_add_i32 v0, vcc, 57, v0
s_cbranch_scc0 1672
v_add_i32 v0, vcc, 58, v0
s_cbranch_scc0 1669
v_add_i32 v0, vcc, 59, v0
s_cbranch_scc0 1666
v_add_i32 v0, vcc, 60, v0
s_cbranch_scc0 1663
v_add_i32 v0, vcc, 61, v0
s_cbranch_scc0 1660
v_add_i32 v0, vcc, 62, v0
s_cbranch_scc0 1657
v_add_i32 v0, vcc, 63, v0
s_cbranch_scc0 1654
v_add_i32 v0, vcc, 0, v0
s_cbranch_scc0 1651
v_add_i32 v0, vcc, 1, v0
s_cbranch_scc0 1648
v_add_i32 v0, vcc, 2, v0
s_cbranch_scc0 1645
v_add_i32 v0, vcc, 3, v0
s_cbranch_scc0 1642
v_add_i32 v0, vcc, 4, v0
s_cbranch_scc0 1639
v_add_i32 v0, vcc, 5, v0
s_cbranch_scc0 1636
v_add_i32 v0, vcc, 6, v0
s_cbranch_scc0 1633
v_add_i32 v0, vcc, 7, v0
s_cbranch_scc0 1630
v_add_i32 v0, vcc, 8, v0
s_cbranch_scc0 1627
v_add_i32 v0, vcc, 9, v0
s_cbranch_scc0 1624
v_add_i32 v0, vcc, 10, v0
s_cbranch_scc0 1621
v_add_i32 v0, vcc, 11, v0
s_cbranch_scc0 1618
v_add_i32 v0, vcc, 12, v0
s_cbranch_scc0 1615
v_add_i32 v0, vcc, 13, v0
s_cbranch_scc0 1612
v_add_i32 v0, vcc, 14, v0
s_cbranch_scc0 1609
v_add_i32 v0, vcc, 15, v0
s_cbranch_scc0 1606
v_add_i32 v0, vcc, 16, v0
s_cbranch_scc0 1603
v_add_i32 v0, vcc, 17, v0
s_cbranch_scc0 1600
v_add_i32 v0, vcc, 18, v0
s_cbranch_scc0 1597
v_add_i32 v0, vcc, 19, v0
s_cbranch_scc0 1594
v_add_i32 v0, vcc, 20, v0
s_cbranch_scc0 1591
v_add_i32 v0, vcc, 21, v0
s_cbranch_scc0 1588
v_add_i32 v0, vcc, 22, v0
s_cbranch_scc0 1585
v_add_i32 v0, vcc, 23, v0
s_cbranch_scc0 1582
v_add_i32 v0, vcc, 24, v0
s_cbranch_scc0 1579
v_add_i32 v0, vcc, 25, v0
s_cbranch_scc0 1576
v_add_i32 v0, vcc, 26, v0
s_cbranch_scc0 1573
v_add_i32 v0, vcc, 27, v0
s_cbranch_scc0 1570
v_add_i32 v0, vcc, 28, v0
s_cbranch_scc0 1567
v_add_i32 v0, vcc, 29, v0
s_cbranch_scc0 1564
v_add_i32 v0, vcc, 30, v0
s_cbranch_scc0 1561
v_add_i32 v0, vcc, 31, v0
s_cbranch_scc0 1558
v_add_i32 v0, vcc, 32, v0
s_cbranch_scc0 1555
v_add_i32 v0, vcc, 33, v0
s_cbranch_scc0 1552
v_add_i32 v0, vcc, 34, v0
s_cbranch_scc0 1549
v_add_i32 v0, vcc, 35, v0
s_cbranch_scc0 1546
v_add_i32 v0, vcc, 36, v0
s_cbranch_scc0 1543
v_add_i32 v0, vcc, 37, v0
s_cbranch_scc0 1540
v_add_i32 v0, vcc, 38, v0
s_cbranch_scc0 1537
v_add_i32 v0, vcc, 39, v0
s_cbranch_scc0 1534
v_add_i32 v0, vcc, 40, v0
s_cbranch_scc0 1531
v_add_i32 v0, vcc, 41, v0
s_cbranch_scc0 1528
v_add_i32 v0, vcc, 42, v0
s_cbranch_scc0 1525
v_add_i32 v0, vcc, 43, v0
s_cbranch_scc0 1522
v_add_i32 v0, vcc, 44, v0
s_cbranch_scc0 1519
v_add_i32 v0, vcc, 45, v0
s_cbranch_scc0 1516
v_add_i32 v0, vcc, 46, v0
s_cbranch_scc0 1513
v_add_i32 v0, vcc, 47, v0
s_cbranch_scc0 1510
v_add_i32 v0, vcc, 48, v0
s_cbranch_scc0 1507
v_add_i32 v0, vcc, 49, v0
s_cbranch_scc0 1504
v_add_i32 v0, vcc, 50, v0
s_cbranch_scc0 1501
v_add_i32 v0, vcc, 51, v0
s_cbranch_scc0 1498
v_add_i32 v0, vcc, 52, v0
s_cbranch_scc0 1495
v_add_i32 v0, vcc, 53, v0
s_cbranch_scc0 1492
v_add_i32 v0, vcc, 54, v0
s_cbranch_scc0 1489
v_add_i32 v0, vcc, 55, v0
s_cbranch_scc0 1486
v_add_i32 v0, vcc, 56, v0
s_cbranch_scc0 1483
v_add_i32 v0, vcc, 57, v0
s_cbranch_scc0 1480
v_add_i32 v0, vcc, 58, v0
s_cbranch_scc0 1477
v_add_i32 v0, vcc, 59, v0
s_cbranch_scc0 1474
v_add_i32 v0, vcc, 60, v0
s_cbranch_scc0 1471
v_add_i32 v0, vcc, 61, v0
s_cbranch_scc0 1468
v_add_i32 v0, vcc, 62, v0
s_cbranch_scc0 1465
v_add_i32 v0, vcc, 63, v0
s_cbranch_scc0 1462
v_add_i32 v0, vcc, 0, v0
s_cbranch_scc0 1459
v_add_i32 v0, vcc, 1, v0
s_cbranch_scc0 1456
v_add_i32 v0, vcc, 2, v0
s_cbranch_scc0 1453
v_add_i32 v0, vcc, 3, v0
s_cbranch_scc0 1450
v_add_i32 v0, vcc, 4, v0
s_cbranch_scc0 1447
v_add_i32 v0, vcc, 5, v0
s_cbranch_scc0 1444
v_add_i32 v0, vcc, 6, v0
s_cbranch_scc0 1441
v_add_i32 v0, vcc, 7, v0
s_cbranch_scc0 1438
v_add_i32 v0, vcc, 8, v0
s_cbranch_scc0 1435
v_add_i32 v0, vcc, 9, v0
s_cbranch_scc0 1432
v_add_i32 v0, vcc, 10, v0
s_cbranch_scc0 1429
v_add_i32 v0, vcc, 11, v0
s_cbranch_scc0 1426
v_add_i32 v0, vcc, 12, v0
s_cbranch_scc0 1423
v_add_i32 v0, vcc, 13, v0
s_cbranch_scc0 1420
v_add_i32 v0, vcc, 14, v0
s_cbranch_scc0 1417
v_add_i32 v0, vcc, 15, v0
s_cbranch_scc0 1414
v_add_i32 v0, vcc, 16, v0
s_cbranch_scc0 1411
v_add_i32 v0, vcc, 17, v0
s_cbranch_scc0 1408
v_add_i32 v0, vcc, 18, v0
s_cbranch_scc0 1405
v_add_i32 v0, vcc, 19, v0
s_cbranch_scc0 1402
v_add_i32 v0, vcc, 20, v0
s_cbranch_scc0 1399
v_add_i32 v0, vcc, 21, v0
s_cbranch_scc0 1396
v_add_i32 v0, vcc, 22, v0
s_cbranch_scc0 1393
v_add_i32 v0, vcc, 23, v0
s_cbranch_scc0 1390
v_add_i32 v0, vcc, 24, v0
s_cbranch_scc0 1387
v_add_i32 v0, vcc, 25, v0
s_cbranch_scc0 1384
v_add_i32 v0, vcc, 26, v0
s_cbranch_scc0 1381
v_add_i32 v0, vcc, 27, v0
s_cbranch_scc0 1378
v_add_i32 v0, vcc, 28, v0
s_cbranch_scc0 1375
v_add_i32 v0, vcc, 29, v0
s_cbranch_scc0 1372
v_add_i32 v0, vcc, 30, v0
s_cbranch_scc0 1369
v_add_i32 v0, vcc, 31, v0
s_cbranch_scc0 1366
v_add_i32 v0, vcc, 32, v0
s_cbranch_scc0 1363
v_add_i32 v0, vcc, 33, v0
s_cbranch_scc0 1360
v_add_i32 v0, vcc, 34, v0
s_cbranch_scc0 1357
v_add_i32 v0, vcc, 35, v0
s_cbranch_scc0 1354
v_add_i32 v0, vcc, 36, v0
s_cbranch_scc0 1351
v_add_i32 v0, vcc, 37, v0
s_cbranch_scc0 1348
v_add_i32 v0, vcc, 38, v0
s_cbranch_scc0 1345
v_add_i32 v0, vcc, 39, v0
s_cbranch_scc0 1342
v_add_i32 v0, vcc, 40, v0
s_cbranch_scc0 1339
v_add_i32 v0, vcc, 41, v0
s_cbranch_scc0 1336
v_add_i32 v0, vcc, 42, v0
s_cbranch_scc0 1333
v_add_i32 v0, vcc, 43, v0
s_cbranch_scc0 1330
v_add_i32 v0, vcc, 44, v0
s_cbranch_scc0 1327
v_add_i32 v0, vcc, 45, v0
s_cbranch_scc0 1324
v_add_i32 v0, vcc, 46, v0
s_cbranch_scc0 1321
v_add_i32 v0, vcc, 47, v0
s_cbranch_scc0 1318
v_add_i32 v0, vcc, 48, v0
s_cbranch_scc0 1315
v_add_i32 v0, vcc, 49, v0
s_cbranch_scc0 1312
v_add_i32 v0, vcc, 50, v0
s_cbranch_scc0 1309
v_add_i32 v0, vcc, 51, v0
s_cbranch_scc0 1306
v_add_i32 v0, vcc, 52, v0
s_cbranch_scc0 1303
v_add_i32 v0, vcc, 53, v0
s_cbranch_scc0 1300
v_add_i32 v0, vcc, 54, v0
s_cbranch_scc0 1297
v_add_i32 v0, vcc, 55, v0
s_cbranch_scc0 1294
v_add_i32 v0, vcc, 56, v0
s_cbranch_scc0 1291
v_add_i32 v0, vcc, 57, v0
s_cbranch_scc0 1288
v_add_i32 v0, vcc, 58, v0
s_cbranch_scc0 1285
v_add_i32 v0, vcc, 59, v0
s_cbranch_scc0 1282
v_add_i32 v0, vcc, 60, v0
s_cbranch_scc0 1279
v_add_i32 v0, vcc, 61, v0
s_cbranch_scc0 1276
v_add_i32 v0, vcc, 62, v0
s_cbranch_scc0 1273
v_add_i32 v0, vcc, 63, v0
s_cbranch_scc0 1270
v_add_i32 v0, vcc, 0, v0
s_cbranch_scc0 1267
v_add_i32 v0, vcc, 1, v0
s_cbranch_scc0 1264
v_add_i32 v0, vcc, 2, v0
s_cbranch_scc0 1261
v_add_i32 v0, vcc, 3, v0
s_cbranch_scc0 1258
v_add_i32 v0, vcc, 4, v0
s_cbranch_scc0 1255
v_add_i32 v0, vcc, 5, v0
s_cbranch_scc0 1252
v_add_i32 v0, vcc, 6, v0
s_cbranch_scc0 1249
v_add_i32 v0, vcc, 7, v0
s_cbranch_scc0 1246
v_add_i32 v0, vcc, 8, v0
s_cbranch_scc0 1243
v_add_i32 v0, vcc, 9, v0
s_cbranch_scc0 1240
v_add_i32 v0, vcc, 10, v0
s_cbranch_scc0 1237
v_add_i32 v0, vcc, 11, v0
s_cbranch_scc0 1234
v_add_i32 v0, vcc, 12, v0
s_cbranch_scc0 1231
v_add_i32 v0, vcc, 13, v0
s_cbranch_scc0 1228
v_add_i32 v0, vcc, 14, v0
s_cbranch_scc0 1225
v_add_i32 v0, vcc, 15, v0
s_cbranch_scc0 1222
v_add_i32 v0, vcc, 16, v0
s_cbranch_scc0 1219
v_add_i32 v0, vcc, 17, v0
s_cbranch_scc0 1216
v_add_i32 v0, vcc, 18, v0
s_cbranch_scc0 1213
v_add_i32 v0, vcc, 19, v0
s_cbranch_scc0 1210
v_add_i32 v0, vcc, 20, v0
s_cbranch_scc0 1207
v_add_i32 v0, vcc, 21, v0
s_cbranch_scc0 1204
v_add_i32 v0, vcc, 22, v0
s_cbranch_scc0 1201
v_add_i32 v0, vcc, 23, v0
s_cbranch_scc0 1198
v_add_i32 v0, vcc, 24, v0
s_cbranch_scc0 1195
v_add_i32 v0, vcc, 25, v0
s_cbranch_scc0 1192
v_add_i32 v0, vcc, 26, v0
s_cbranch_scc0 1189
v_add_i32 v0, vcc, 27, v0
s_cbranch_scc0 1186
v_add_i32 v0, vcc, 28, v0
s_cbranch_scc0 1183
v_add_i32 v0, vcc, 29, v0
s_cbranch_scc0 1180
v_add_i32 v0, vcc, 30, v0
s_cbranch_scc0 1177
v_add_i32 v0, vcc, 31, v0
s_cbranch_scc0 1174
v_add_i32 v0, vcc, 32, v0
s_cbranch_scc0 1171
v_add_i32 v0, vcc, 33, v0
s_cbranch_scc0 1168
v_add_i32 v0, vcc, 34, v0
s_cbranch_scc0 1165
v_add_i32 v0, vcc, 35, v0
s_cbranch_scc0 1162
v_add_i32 v0, vcc, 36, v0
s_cbranch_scc0 1159
v_add_i32 v0, vcc, 37, v0
s_cbranch_scc0 1156
v_add_i32 v0, vcc, 38, v0
s_cbranch_scc0 1153
v_add_i32 v0, vcc, 39, v0
s_cbranch_scc0 1150
v_add_i32 v0, vcc, 40, v0
s_cbranch_scc0 1147
v_add_i32 v0, vcc, 41, v0
s_cbranch_scc0 1144
v_add_i32 v0, vcc, 42, v0
s_cbranch_scc0 1141
v_add_i32 v0, vcc, 43, v0
s_cbranch_scc0 1138
v_add_i32 v0, vcc, 44, v0
s_cbranch_scc0 1135
v_add_i32 v0, vcc, 45, v0
s_cbranch_scc0 1132
v_add_i32 v0, vcc, 46, v0
s_cbranch_scc0 1129
v_add_i32 v0, vcc, 47, v0
s_cbranch_scc0 1126
v_add_i32 v0, vcc, 48, v0
s_cbranch_scc0 1123
v_add_i32 v0, vcc, 49, v0
s_cbranch_scc0 1120
v_add_i32 v0, vcc, 50, v0
s_cbranch_scc0 1117
v_add_i32 v0, vcc, 51, v0
s_cbranch_scc0 1114
v_add_i32 v0, vcc, 52, v0
s_cbranch_scc0 1111
v_add_i32 v0, vcc, 53, v0
s_cbranch_scc0 1108
v_add_i32 v0, vcc, 54, v0
s_cbranch_scc0 1105
v_add_i32 v0, vcc, 55, v0
s_cbranch_scc0 1102
v_add_i32 v0, vcc, 56, v0
s_cbranch_scc0 1099
v_add_i32 v0, vcc, 57, v0
s_cbranch_scc0 1096
v_add_i32 v0, vcc, 58, v0
s_cbranch_scc0 1093
v_add_i32 v0, vcc, 59, v0
s_cbranch_scc0 1090
v_add_i32 v0, vcc, 60, v0
s_cbranch_scc0 1087
v_add_i32 v0, vcc, 61, v0
s_cbranch_scc0 1084
v_add_i32 v0, vcc, 62, v0
s_cbranch_scc0 1081
v_add_i32 v0, vcc, 63, v0
s_cbranch_scc0 1078
v_add_i32 v0, vcc, 0, v0
s_cbranch_scc0 1075
v_add_i32 v0, vcc, 1, v0
s_cbranch_scc0 1072
v_add_i32 v0, vcc, 2, v0
s_cbranch_scc0 1069
v_add_i32 v0, vcc, 3, v0
s_cbranch_scc0 1066
v_add_i32 v0, vcc, 4, v0
s_cbranch_scc0 1063
v_add_i32 v0, vcc, 5, v0
s_cbranch_scc0 1060
v_add_i32 v0, vcc, 6, v0
s_cbranch_scc0 1057
v_add_i32 v0, vcc, 7, v0
s_cbranch_scc0 1054
v_add_i32 v0, vcc, 8, v0
s_cbranch_scc0 1051
v_add_i32 v0, vcc, 9, v0
s_cbranch_scc0 1048
v_add_i32 v0, vcc, 10, v0
s_cbranch_scc0 1045
v_add_i32 v0, vcc, 11, v0
s_cbranch_scc0 1042
v_add_i32 v0, vcc, 12, v0
s_cbranch_scc0 1039
v_add_i32 v0, vcc, 13, v0
s_cbranch_scc0 1036
v_add_i32 v0, vcc, 14, v0
s_cbranch_scc0 1033
v_add_i32 v0, vcc, 15, v0
s_cbranch_scc0 1030
v_add_i32 v0, vcc, 16, v0
s_cbranch_scc0 1027
v_add_i32 v0, vcc, 17, v0
s_cbranch_scc0 1024
v_add_i32 v0, vcc, 18, v0
s_cbranch_scc0 1021
v_add_i32 v0, vcc, 19, v0
s_cbranch_scc0 1018
v_add_i32 v0, vcc, 20, v0
s_cbranch_scc0 1015
v_add_i32 v0, vcc, 21, v0
s_cbranch_scc0 1012
v_add_i32 v0, vcc, 22, v0
s_cbranch_scc0 1009
v_add_i32 v0, vcc, 23, v0
s_cbranch_scc0 1006
v_add_i32 v0, vcc, 24, v0
s_cbranch_scc0 1003
v_add_i32 v0, vcc, 25, v0
s_cbranch_scc0 1000
v_add_i32 v0, vcc, 26, v0
s_cbranch_scc0 997
v_add_i32 v0, vcc, 27, v0
s_cbranch_scc0 994
v_add_i32 v0, vcc, 28, v0
s_cbranch_scc0 991
v_add_i32 v0, vcc, 29, v0
s_cbranch_scc0 988
v_add_i32 v0, vcc, 30, v0
s_cbranch_scc0 985
v_add_i32 v0, vcc, 31, v0
s_cbranch_scc0 982
v_add_i32 v0, vcc, 32, v0
s_cbranch_scc0 979
v_add_i32 v0, vcc, 33, v0
s_cbranch_scc0 976
v_add_i32 v0, vcc, 34, v0
s_cbranch_scc0 973
v_add_i32 v0, vcc, 35, v0
s_cbranch_scc0 970
v_add_i32 v0, vcc, 36, v0
s_cbranch_scc0 967
v_add_i32 v0, vcc, 37, v0
s_cbranch_scc0 964
v_add_i32 v0, vcc, 38, v0
s_cbranch_scc0 961
v_add_i32 v0, vcc, 39, v0
s_cbranch_scc0 958
v_add_i32 v0, vcc, 40, v0
s_cbranch_scc0 955
v_add_i32 v0, vcc, 41, v0
s_cbranch_scc0 952
v_add_i32 v0, vcc, 42, v0
s_cbranch_scc0 949
v_add_i32 v0, vcc, 43, v0
s_cbranch_scc0 946
v_add_i32 v0, vcc, 44, v0
s_cbranch_scc0 943
v_add_i32 v0, vcc, 45, v0
s_cbranch_scc0 940
v_add_i32 v0, vcc, 46, v0
s_cbranch_scc0 937
v_add_i32 v0, vcc, 47, v0
s_cbranch_scc0 934
v_add_i32 v0, vcc, 48, v0
s_cbranch_scc0 931
v_add_i32 v0, vcc, 49, v0
s_cbranch_scc0 928
v_add_i32 v0, vcc, 50, v0
s_cbranch_scc0 925
v_add_i32 v0, vcc, 51, v0
s_cbranch_scc0 922
v_add_i32 v0, vcc, 52, v0
s_cbranch_scc0 919
v_add_i32 v0, vcc, 53, v0
s_cbranch_scc0 916
v_add_i32 v0, vcc, 54, v0
s_cbranch_scc0 913
v_add_i32 v0, vcc, 55, v0
s_cbranch_scc0 910
v_add_i32 v0, vcc, 56, v0
s_cbranch_scc0 907
v_add_i32 v0, vcc, 57, v0
s_cbranch_scc0 904
v_add_i32 v0, vcc, 58, v0
s_cbranch_scc0 901
v_add_i32 v0, vcc, 59, v0
s_cbranch_scc0 898
v_add_i32 v0, vcc, 60, v0
s_cbranch_scc0 895
v_add_i32 v0, vcc, 61, v0
s_cbranch_scc0 892
v_add_i32 v0, vcc, 62, v0
s_cbranch_scc0 889
v_add_i32 v0, vcc, 63, v0
s_cbranch_scc0 886
v_add_i32 v0, vcc, 0, v0
s_cbranch_scc0 883
v_add_i32 v0, vcc, 1, v0
s_cbranch_scc0 880
v_add_i32 v0, vcc, 2, v0
s_cbranch_scc0 877
v_add_i32 v0, vcc, 3, v0
s_cbranch_scc0 874
v_add_i32 v0, vcc, 4, v0
s_cbranch_scc0 871
v_add_i32 v0, vcc, 5, v0
s_cbranch_scc0 868
v_add_i32 v0, vcc, 6, v0
s_cbranch_scc0 865
v_add_i32 v0, vcc, 7, v0
s_cbranch_scc0 862
v_add_i32 v0, vcc, 8, v0
s_cbranch_scc0 859
v_add_i32 v0, vcc, 9, v0
s_cbranch_scc0 856
v_add_i32 v0, vcc, 10, v0
s_cbranch_scc0 853
v_add_i32 v0, vcc, 11, v0
s_cbranch_scc0 850
v_add_i32 v0, vcc, 12, v0
s_cbranch_scc0 847
v_add_i32 v0, vcc, 13, v0
s_cbranch_scc0 844
v_add_i32 v0, vcc, 14, v0
s_cbranch_scc0 841
v_add_i32 v0, vcc, 15, v0
s_cbranch_scc0 838
v_add_i32 v0, vcc, 16, v0
s_cbranch_scc0 835
v_add_i32 v0, vcc, 17, v0
s_cbranch_scc0 832
v_add_i32 v0, vcc, 18, v0
s_cbranch_scc0 829
v_add_i32 v0, vcc, 19, v0
s_cbranch_scc0 826
v_add_i32 v0, vcc, 20, v0
s_cbranch_scc0 823
v_add_i32 v0, vcc, 21, v0
s_cbranch_scc0 820
v_add_i32 v0, vcc, 22, v0
s_cbranch_scc0 817
v_add_i32 v0, vcc, 23, v0
s_cbranch_scc0 814
v_add_i32 v0, vcc, 24, v0
s_cbranch_scc0 811
v_add_i32 v0, vcc, 25, v0
s_cbranch_scc0 808
v_add_i32 v0, vcc, 26, v0
s_cbranch_scc0 805
v_add_i32 v0, vcc, 27, v0
s_cbranch_scc0 802
v_add_i32 v0, vcc, 28, v0
s_cbranch_scc0 799
v_add_i32 v0, vcc, 29, v0
s_cbranch_scc0 796
v_add_i32 v0, vcc, 30, v0
s_cbranch_scc0 793
v_add_i32 v0, vcc, 31, v0
s_cbranch_scc0 790
v_add_i32 v0, vcc, 32, v0
s_cbranch_scc0 787
v_add_i32 v0, vcc, 33, v0
s_cbranch_scc0 784
v_add_i32 v0, vcc, 34, v0
s_cbranch_scc0 781
v_add_i32 v0, vcc, 35, v0
s_cbranch_scc0 778
v_add_i32 v0, vcc, 36, v0
s_cbranch_scc0 775
v_add_i32 v0, vcc, 37, v0
s_cbranch_scc0 772
v_add_i32 v0, vcc, 38, v0
s_cbranch_scc0 769
v_add_i32 v0, vcc, 39, v0
s_cbranch_scc0 766
v_add_i32 v0, vcc, 40, v0
s_cbranch_scc0 763
v_add_i32 v0, vcc, 41, v0
s_cbranch_scc0 760
v_add_i32 v0, vcc, 42, v0
s_cbranch_scc0 757
v_add_i32 v0, vcc, 43, v0
s_cbranch_scc0 754
v_add_i32 v0, vcc, 44, v0
s_cbranch_scc0 751
v_add_i32 v0, vcc, 45, v0
s_cbranch_scc0 748
v_add_i32 v0, vcc, 46, v0
s_cbranch_scc0 745
v_add_i32 v0, vcc, 47, v0
s_cbranch_scc0 742
v_add_i32 v0, vcc, 48, v0
s_cbranch_scc0 739
v_add_i32 v0, vcc, 49, v0
s_cbranch_scc0 736
v_add_i32 v0, vcc, 50, v0
s_cbranch_scc0 733
v_add_i32 v0, vcc, 51, v0
s_cbranch_scc0 730
v_add_i32 v0, vcc, 52, v0
s_cbranch_scc0 727
v_add_i32 v0, vcc, 53, v0
s_cbranch_scc0 724
v_add_i32 v0, vcc, 54, v0
s_cbranch_scc0 721
v_add_i32 v0, vcc, 55, v0
s_cbranch_scc0 718
v_add_i32 v0, vcc, 56, v0
s_cbranch_scc0 715
v_add_i32 v0, vcc, 57, v0
s_cbranch_scc0 712
v_add_i32 v0, vcc, 58, v0
s_cbranch_scc0 709
v_add_i32 v0, vcc, 59, v0
s_cbranch_scc0 706
v_add_i32 v0, vcc, 60, v0
s_cbranch_scc0 703
v_add_i32 v0, vcc, 61, v0
s_cbranch_scc0 700
v_add_i32 v0, vcc, 62, v0
s_cbranch_scc0 697
v_add_i32 v0, vcc, 63, v0
s_cbranch_scc0 694
v_add_i32 v0, vcc, 0, v0
s_cbranch_scc0 691
v_add_i32 v0, vcc, 1, v0
s_cbranch_scc0 688
v_add_i32 v0, vcc, 2, v0
s_cbranch_scc0 685
v_add_i32 v0, vcc, 3, v0
s_cbranch_scc0 682
v_add_i32 v0, vcc, 4, v0
s_cbranch_scc0 679
v_add_i32 v0, vcc, 5, v0
s_cbranch_scc0 676
v_add_i32 v0, vcc, 6, v0
s_cbranch_scc0 673
v_add_i32 v0, vcc, 7, v0
s_cbranch_scc0 670
v_add_i32 v0, vcc, 8, v0
s_cbranch_scc0 667
v_add_i32 v0, vcc, 9, v0
s_cbranch_scc0 664
v_add_i32 v0, vcc, 10, v0
s_cbranch_scc0 661
v_add_i32 v0, vcc, 11, v0
s_cbranch_scc0 658
v_add_i32 v0, vcc, 12, v0
s_cbranch_scc0 655
v_add_i32 v0, vcc, 13, v0
s_cbranch_scc0 652
v_add_i32 v0, vcc, 14, v0
s_cbranch_scc0 649
v_add_i32 v0, vcc, 15, v0
s_cbranch_scc0 646
v_add_i32 v0, vcc, 16, v0
s_cbranch_scc0 643
v_add_i32 v0, vcc, 17, v0
s_cbranch_scc0 640
v_add_i32 v0, vcc, 18, v0
s_cbranch_scc0 637
v_add_i32 v0, vcc, 19, v0
s_cbranch_scc0 634
v_add_i32 v0, vcc, 20, v0
s_cbranch_scc0 631
v_add_i32 v0, vcc, 21, v0
s_cbranch_scc0 628
v_add_i32 v0, vcc, 22, v0
s_cbranch_scc0 625
v_add_i32 v0, vcc, 23, v0
s_cbranch_scc0 622
v_add_i32 v0, vcc, 24, v0
s_cbranch_scc0 619
v_add_i32 v0, vcc, 25, v0
s_cbranch_scc0 616
v_add_i32 v0, vcc, 26, v0
s_cbranch_scc0 613
v_add_i32 v0, vcc, 27, v0
s_cbranch_scc0 610
v_add_i32 v0, vcc, 28, v0
s_cbranch_scc0 607
v_add_i32 v0, vcc, 29, v0
s_cbranch_scc0 604
v_add_i32 v0, vcc, 30, v0
s_cbranch_scc0 601
v_add_i32 v0, vcc, 31, v0
s_cbranch_scc0 598
v_add_i32 v0, vcc, 32, v0
s_cbranch_scc0 595
v_add_i32 v0, vcc, 33, v0
s_cbranch_scc0 592
v_add_i32 v0, vcc, 34, v0
s_cbranch_scc0 589
v_add_i32 v0, vcc, 35, v0
s_cbranch_scc0 586
v_add_i32 v0, vcc, 36, v0
s_cbranch_scc0 583
v_add_i32 v0, vcc, 37, v0
s_cbranch_scc0 580
v_add_i32 v0, vcc, 38, v0
s_cbranch_scc0 577
v_add_i32 v0, vcc, 39, v0
s_cbranch_scc0 574
v_add_i32 v0, vcc, 40, v0
s_cbranch_scc0 571
v_add_i32 v0, vcc, 41, v0
s_cbranch_scc0 568
v_add_i32 v0, vcc, 42, v0
s_cbranch_scc0 565
v_add_i32 v0, vcc, 43, v0
s_cbranch_scc0 562
v_add_i32 v0, vcc, 44, v0
s_cbranch_scc0 559
v_add_i32 v0, vcc, 45, v0
s_cbranch_scc0 556
v_add_i32 v0, vcc, 46, v0
s_cbranch_scc0 553
v_add_i32 v0, vcc, 47, v0
s_cbranch_scc0 550
v_add_i32 v0, vcc, 48, v0
s_cbranch_scc0 547
v_add_i32 v0, vcc, 49, v0
s_cbranch_scc0 544
v_add_i32 v0, vcc, 50, v0
s_cbranch_scc0 541
v_add_i32 v0, vcc, 51, v0
s_cbranch_scc0 538
v_add_i32 v0, vcc, 52, v0
s_cbranch_scc0 535
v_add_i32 v0, vcc, 53, v0
s_cbranch_scc0 532
v_add_i32 v0, vcc, 54, v0
s_cbranch_scc0 529
v_add_i32 v0, vcc, 55, v0
s_cbranch_scc0 526
v_add_i32 v0, vcc, 56, v0
s_cbranch_scc0 523
v_add_i32 v0, vcc, 57, v0
s_cbranch_scc0 520
v_add_i32 v0, vcc, 58, v0
s_cbranch_scc0 517
v_add_i32 v0, vcc, 59, v0
s_cbranch_scc0 514
v_add_i32 v0, vcc, 60, v0
s_cbranch_scc0 511
v_add_i32 v0, vcc, 61, v0
s_cbranch_scc0 508
v_add_i32 v0, vcc, 62, v0
s_cbranch_scc0 505
v_add_i32 v0, vcc, 63, v0
s_cbranch_scc0 502
v_add_i32 v0, vcc, 0, v0
s_cbranch_scc0 499
v_add_i32 v0, vcc, 1, v0
s_cbranch_scc0 496
v_add_i32 v0, vcc, 2, v0
s_cbranch_scc0 493
v_add_i32 v0, vcc, 3, v0
s_cbranch_scc0 490
v_add_i32 v0, vcc, 4, v0
s_cbranch_scc0 487
v_add_i32 v0, vcc, 5, v0
s_cbranch_scc0 484
v_add_i32 v0, vcc, 6, v0
s_cbranch_scc0 481
v_add_i32 v0, vcc, 7, v0
s_cbranch_scc0 478
v_add_i32 v0, vcc, 8, v0
s_cbranch_scc0 475
v_add_i32 v0, vcc, 9, v0
s_cbranch_scc0 472
v_add_i32 v0, vcc, 10, v0
s_cbranch_scc0 469
v_add_i32 v0, vcc, 11, v0
s_cbranch_scc0 466
v_add_i32 v0, vcc, 12, v0
s_cbranch_scc0 463
v_add_i32 v0, vcc, 13, v0
s_cbranch_scc0 460
v_add_i32 v0, vcc, 14, v0
s_cbranch_scc0 457
v_add_i32 v0, vcc, 15, v0
s_cbranch_scc0 454
v_add_i32 v0, vcc, 16, v0
s_cbranch_scc0 451
v_add_i32 v0, vcc, 17, v0
s_cbranch_scc0 448
v_add_i32 v0, vcc, 18, v0
s_cbranch_scc0 445
v_add_i32 v0, vcc, 19, v0
s_cbranch_scc0 442
v_add_i32 v0, vcc, 20, v0
s_cbranch_scc0 439
v_add_i32 v0, vcc, 21, v0
s_cbranch_scc0 436
v_add_i32 v0, vcc, 22, v0
s_cbranch_scc0 433
v_add_i32 v0, vcc, 23, v0
s_cbranch_scc0 430
v_add_i32 v0, vcc, 24, v0
s_cbranch_scc0 427
v_add_i32 v0, vcc, 25, v0
s_cbranch_scc0 424
v_add_i32 v0, vcc, 26, v0
s_cbranch_scc0 421
v_add_i32 v0, vcc, 27, v0
s_cbranch_scc0 418
v_add_i32 v0, vcc, 28, v0
s_cbranch_scc0 415
v_add_i32 v0, vcc, 29, v0
s_cbranch_scc0 412
v_add_i32 v0, vcc, 30, v0
s_cbranch_scc0 409
v_add_i32 v0, vcc, 31, v0
s_cbranch_scc0 406
v_add_i32 v0, vcc, 32, v0
s_cbranch_scc0 403
v_add_i32 v0, vcc, 33, v0
s_cbranch_scc0 400
v_add_i32 v0, vcc, 34, v0
s_cbranch_scc0 397
v_add_i32 v0, vcc, 35, v0
s_cbranch_scc0 394
v_add_i32 v0, vcc, 36, v0
s_cbranch_scc0 391
v_add_i32 v0, vcc, 37, v0
s_cbranch_scc0 388
v_add_i32 v0, vcc, 38, v0
s_cbranch_scc0 385
v_add_i32 v0, vcc, 39, v0
s_cbranch_scc0 382
v_add_i32 v0, vcc, 40, v0
s_cbranch_scc0 379
v_add_i32 v0, vcc, 41, v0
s_cbranch_scc0 376
v_add_i32 v0, vcc, 42, v0
s_cbranch_scc0 373
v_add_i32 v0, vcc, 43, v0
s_cbranch_scc0 370
v_add_i32 v0, vcc, 44, v0
s_cbranch_scc0 367
v_add_i32 v0, vcc, 45, v0
s_cbranch_scc0 364
v_add_i32 v0, vcc, 46, v0
s_cbranch_scc0 361
v_add_i32 v0, vcc, 47, v0
s_cbranch_scc0 358
v_add_i32 v0, vcc, 48, v0
s_cbranch_scc0 355
v_add_i32 v0, vcc, 49, v0
s_cbranch_scc0 352
v_add_i32 v0, vcc, 50, v0
s_cbranch_scc0 349
v_add_i32 v0, vcc, 51, v0
s_cbranch_scc0 346
v_add_i32 v0, vcc, 52, v0
s_cbranch_scc0 343
v_add_i32 v0, vcc, 53, v0
s_cbranch_scc0 340
v_add_i32 v0, vcc, 54, v0
s_cbranch_scc0 337
v_add_i32 v0, vcc, 55, v0
s_cbranch_scc0 334
v_add_i32 v0, vcc, 56, v0
s_cbranch_scc0 331
v_add_i32 v0, vcc, 57, v0
s_cbranch_scc0 328
v_add_i32 v0, vcc, 58, v0
s_cbranch_scc0 325
v_add_i32 v0, vcc, 59, v0
s_cbranch_scc0 322
v_add_i32 v0, vcc, 60, v0
s_cbranch_scc0 319
v_add_i32 v0, vcc, 61, v0
s_cbranch_scc0 316
v_add_i32 v0, vcc, 62, v0
s_cbranch_scc0 313
v_add_i32 v0, vcc, 63, v0
s_cbranch_scc0 310
v_add_i32 v0, vcc, 0, v0
s_cbranch_scc0 307
v_add_i32 v0, vcc, 1, v0
s_cbranch_scc0 304
v_add_i32 v0, vcc, 2, v0
s_cbranch_scc0 301
v_add_i32 v0, vcc, 3, v0
s_cbranch_scc0 298
v_add_i32 v0, vcc, 4, v0
s_cbranch_scc0 295
v_add_i32 v0, vcc, 5, v0
s_cbranch_scc0 292
v_add_i32 v0, vcc, 6, v0
s_cbranch_scc0 289
v_add_i32 v0, vcc, 7, v0
s_cbranch_scc0 286
v_add_i32 v0, vcc, 8, v0
s_cbranch_scc0 283
v_add_i32 v0, vcc, 9, v0
s_cbranch_scc0 280
v_add_i32 v0, vcc, 10, v0
s_cbranch_scc0 277
v_add_i32 v0, vcc, 11, v0
s_cbranch_scc0 274
v_add_i32 v0, vcc, 12, v0
s_cbranch_scc0 271
v_add_i32 v0, vcc, 13, v0
s_cbranch_scc0 268
v_add_i32 v0, vcc, 14, v0
s_cbranch_scc0 265
v_add_i32 v0, vcc, 15, v0
s_cbranch_scc0 262
v_add_i32 v0, vcc, 16, v0
s_cbranch_scc0 259
v_add_i32 v0, vcc, 17, v0
s_cbranch_scc0 256
v_add_i32 v0, vcc, 18, v0
s_cbranch_scc0 253
v_add_i32 v0, vcc, 19, v0
s_cbranch_scc0 250
v_add_i32 v0, vcc, 20, v0
s_cbranch_scc0 247
v_add_i32 v0, vcc, 21, v0
s_cbranch_scc0 244
v_add_i32 v0, vcc, 22, v0
s_cbranch_scc0 241
v_add_i32 v0, vcc, 23, v0
s_cbranch_scc0 238
v_add_i32 v0, vcc, 24, v0
s_cbranch_scc0 235
v_add_i32 v0, vcc, 25, v0
s_cbranch_scc0 232
v_add_i32 v0, vcc, 26, v0
s_cbranch_scc0 229
v_add_i32 v0, vcc, 27, v0
s_cbranch_scc0 226
v_add_i32 v0, vcc, 28, v0
s_cbranch_scc0 223
v_add_i32 v0, vcc, 29, v0
s_cbranch_scc0 220
v_add_i32 v0, vcc, 30, v0
s_cbranch_scc0 217
v_add_i32 v0, vcc, 31, v0
s_cbranch_scc0 214
v_add_i32 v0, vcc, 32, v0
s_cbranch_scc0 211
v_add_i32 v0, vcc, 33, v0
s_cbranch_scc0 208
v_add_i32 v0, vcc, 34, v0
s_cbranch_scc0 205
v_add_i32 v0, vcc, 35, v0
s_cbranch_scc0 202
v_add_i32 v0, vcc, 36, v0
s_cbranch_scc0 199
v_add_i32 v0, vcc, 37, v0
s_cbranch_scc0 196
v_add_i32 v0, vcc, 38, v0
s_cbranch_scc0 193
v_add_i32 v0, vcc, 39, v0
s_cbranch_scc0 190
v_add_i32 v0, vcc, 40, v0
s_cbranch_scc0 187
v_add_i32 v0, vcc, 41, v0
s_cbranch_scc0 184
v_add_i32 v0, vcc, 42, v0
s_cbranch_scc0 181
v_add_i32 v0, vcc, 43, v0
s_cbranch_scc0 178
v_add_i32 v0, vcc, 44, v0
s_cbranch_scc0 175
v_add_i32 v0, vcc, 45, v0
s_cbranch_scc0 172
v_add_i32 v0, vcc, 46, v0
s_cbranch_scc0 169
v_add_i32 v0, vcc, 47, v0
s_cbranch_scc0 166
v_add_i32 v0, vcc, 48, v0
s_cbranch_scc0 163
v_add_i32 v0, vcc, 49, v0
s_cbranch_scc0 160
v_add_i32 v0, vcc, 50, v0
s_cbranch_scc0 157
v_add_i32 v0, vcc, 51, v0
s_cbranch_scc0 154
v_add_i32 v0, vcc, 52, v0
s_cbranch_scc0 151
v_add_i32 v0, vcc, 53, v0
s_cbranch_scc0 148
v_add_i32 v0, vcc, 54, v0
s_cbranch_scc0 145
v_add_i32 v0, vcc, 55, v0
s_cbranch_scc0 142
v_add_i32 v0, vcc, 56, v0
s_cbranch_scc0 139
v_add_i32 v0, vcc, 57, v0
s_cbranch_scc0 136
v_add_i32 v0, vcc, 58, v0
s_cbranch_scc0 133
v_add_i32 v0, vcc, 59, v0
s_cbranch_scc0 130
v_add_i32 v0, vcc, 60, v0
s_cbranch_scc0 127
v_add_i32 v0, vcc, 61, v0
s_cbranch_scc0 124
v_add_i32 v0, vcc, 62, v0
s_cbranch_scc0 121
v_add_i32 v0, vcc, 63, v0
s_cbranch_scc0 118
v_add_i32 v0, vcc, 0, v0
s_cbranch_scc0 115
v_add_i32 v0, vcc, 1, v0
s_cbranch_scc0 112
v_add_i32 v0, vcc, 2, v0
s_cbranch_scc0 109
v_add_i32 v0, vcc, 3, v0
s_cbranch_scc0 106
v_add_i32 v0, vcc, 4, v0
s_cbranch_scc0 103
v_add_i32 v0, vcc, 5, v0
s_cbranch_scc0 100
v_add_i32 v0, vcc, 6, v0
s_cbranch_scc0 97
v_add_i32 v0, vcc, 7, v0
s_cbranch_scc0 94
v_add_i32 v0, vcc, 8, v0
s_cbranch_scc0 91
v_add_i32 v0, vcc, 9, v0
s_cbranch_scc0 88
v_add_i32 v0, vcc, 10, v0
s_cbranch_scc0 85
v_add_i32 v0, vcc, 11, v0
s_cbranch_scc0 82
v_add_i32 v0, vcc, 12, v0
s_cbranch_scc0 79
v_add_i32 v0, vcc, 13, v0
s_cbranch_scc0 76
v_add_i32 v0, vcc, 14, v0
s_cbranch_scc0 73
v_add_i32 v0, vcc, 15, v0
s_cbranch_scc0 70
v_add_i32 v0, vcc, 16, v0
s_cbranch_scc0 67
v_add_i32 v0, vcc, 17, v0
s_cbranch_scc0 64
v_add_i32 v0, vcc, 18, v0
s_cbranch_scc0 61
v_add_i32 v0, vcc, 19, v0
s_cbranch_scc0 58
v_add_i32 v0, vcc, 20, v0
s_cbranch_scc0 55
v_add_i32 v0, vcc, 21, v0
s_cbranch_scc0 52
v_add_i32 v0, vcc, 22, v0
s_cbranch_scc0 49
v_add_i32 v0, vcc, 23, v0
s_cbranch_scc0 46
v_add_i32 v0, vcc, 24, v0
s_cbranch_scc0 43
v_add_i32 v0, vcc, 25, v0
s_cbranch_scc0 40
v_add_i32 v0, vcc, 26, v0
s_cbranch_scc0 37
v_add_i32 v0, vcc, 27, v0
s_cbranch_scc0 34
v_add_i32 v0, vcc, 28, v0
s_cbranch_scc0 31
v_add_i32 v0, vcc, 29, v0
s_cbranch_scc0 28
v_add_i32 v0, vcc, 30, v0
s_cbranch_scc0 25
v_add_i32 v0, vcc, 31, v0
s_cbranch_scc0 22
v_add_i32 v0, vcc, 32, v0
s_cbranch_scc0 19
v_add_i32 v0, vcc, 33, v0
s_cbranch_scc0 16
v_add_i32 v0, vcc, 34, v0
s_cbranch_scc0 13
v_add_i32 v0, vcc, 35, v0
s_cbranch_scc0 10
v_add_i32 v0, vcc, 36, v0
s_cbranch_scc0 7
v_add_i32 v0, vcc, 37, v0
s_cbranch_scc0 4
v_add_i32 v0, vcc, 38, v0
s_cbranch_scc0 1
v_add_i32 v0, vcc, 39, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
v_add_i32 v1, vcc, v1, v0
s_endpgm
;;; shape: 300 nested loops
v_add_i32 v0, vcc, 0, v0
v_add_i32 v0, vcc, 1, v0
v_add_i32 v0, vcc, 2, v0
v_add_i32 v0, vcc, 3, v0
v_add_i32 v0, vcc, 4, v0
v_add_i32 v0, vcc, 5, v0
v_add_i32 v0, vcc, 6, v0
v_add_i32 v0, vcc, 7, v0
v_add_i32 v0, vcc, 8, v0
v_add_i32 v0, vcc, 9, v0
v_add_i32 v0, vcc, 10, v0
v_add_i32 v0, vcc, 11, v0
v_add_i32 v0, vcc, 12, v0
v_add_i32 v0, vcc, 13, v0
v_add_i32 v0, vcc, 14, v0
v_add_i32 v0, vcc, 15, v0
v_add_i32 v0, vcc, 16, v0
v_add_i32 v0, vcc, 17, v0
v_add_i32 v0, vcc, 18, v0
v_add_i32 v0, vcc, 19, v0
v_add_i32 v0, vcc, 20, v0
v_add_i32 v0, vcc, 21, v0
v_add_i32 v0, vcc, 22, v0
v_add_i32 v0, vcc, 23, v0
v_add_i32 v0, vcc, 24, v0
v_add_i32 v0, vcc, 25, v0
v_add_i32 v0, vcc, 26, v0
v_add_i32 v0, vcc, 27, v0
v_add_i32 v0, vcc, 28, v0
v_add_i32 v0, vcc, 29, v0
v_add_i32 v0, vcc, 30, v0
v_add_i32 v0, vcc, 31, v0
v_add_i32 v0, vcc, 32, v0
v_add_i32 v0, vcc, 33, v0
v_add_i32 v0, vcc, 34, v0
v_add_i32 v0, vcc, 35, v0
v_add_i32 v0, vcc, 36, v0
v_add_i32 v0, vcc, 37, v0
v_add_i32 v0, vcc, 38, v0
v_add_i32 v0, vcc, 39, v0
v_add_i32 v0, vcc, 40, v0
v_add_i32 v0, vcc, 41, v0
v_add_i32 v0, vcc, 42, v0
v_add_i32 v0, vcc, 43, v0
v_add_i32 v0, vcc, 44, v0
v_add_i32 v0, vcc, 45, v0
v_add_i32 v0, vcc, 46, v0
v_add_i32 v0, vcc, 47, v0
v_add_i32 v0, vcc, 48, v0
v_add_i32 v0, vcc, 49, v0
v_add_i32 v0, vcc, 50, v0
v_add_i32 v0, vcc, 51, v0
v_add_i32 v0, vcc, 52, v0
v_add_i32 v0, vcc, 53, v0
v_add_i32 v0, vcc, 54, v0
v_add_i32 v0, vcc, 55, v0
v_add_i32 v0, vcc, 56, v0
v_add_i32 v0, vcc, 57, v0
v_add_i32 v0, vcc, 58, v0
v_add_i32 v0, vcc, 59, v0
v_add_i32 v0, vcc, 60, v0
v_add_i32 v0, vcc, 61, v0
v_add_i32 v0, vcc, 62, v0
v_add_i32 v0, vcc, 63, v0
v_add_i32 v0, vcc, 0, v0
v_add_i32 v0, vcc, 1, v0
v_add_i32 v0, vcc, 2, v0
v_add_i32 v0, vcc, 3, v0
v_add_i32 v0, vcc, 4, v0
v_add_i32 v0, vcc, 5, v0
v_add_i32 v0, vcc, 6, v0
v_add_i32 v0, vcc, 7, v0
v_add_i32 v0, vcc, 8, v0
v_add_i32 v0, vcc, 9, v0
v_add_i32 v0, vcc, 10, v0
v_add_i32 v0, vcc, 11, v0
v_add_i32 v0, vcc, 12, v0
v_add_i32 v0, vcc, 13, v0
v_add_i32 v0, vcc, 14, v0
v_add_i32 v0, vcc, 15, v0
v_add_i32 v0, vcc, 16, v0
v_add_i32 v0, vcc, 17, v0
v_add_i32 v0, vcc, 18, v0
v_add_i32 v0, vcc, 19, v0
v_add_i32 v0, vcc, 20, v0
v_add_i32 v0, vcc, 21, v0
v_add_i32 v0, vcc, 22, v0
v_add_i32 v0, vcc, 23, v0
v_add_i32 v0, vcc, 24, v0
v_add_i32 v0, vcc, 25, v0
v_add_i32 v0, vcc, 26, v0
v_add_i32 v0, vcc, 27, v0
v_add_i32 v0, vcc, 28, v0
v_add_i32 v0, vcc, 29, v0
v_add_i32 v0, vcc, 30, v0
v_add_i32 v0, vcc, 31, v0
v_add_i32 v0, vcc, 32, v0
v_add_i32 v0, vcc, 33, v0
v_add_i32 v0, vcc, 34, v0
v_add_i32 v0, vcc, 35, v0
v_add_i32 v0, vcc, 36, v0
v_add_i32 v0, vcc, 37, v0
v_add_i32 v0, vcc, 38, v0
v_add_i32 v0, vcc, 39, v0
v_add_i32 v0, vcc, 40, v0
v_add_i32 v0, vcc, 41, v0
v_add_i32 v0, vcc, 42, v0
v_add_i32 v0, vcc, 43, v0
v_add_i32 v0, vcc, 44, v0
v_add_i32 v0, vcc, 45, v0
v_add_i32 v0, vcc, 46, v0
v_add_i32 v0, vcc, 47, v0
v_add_i32 v0, vcc, 48, v0
v_add_i32 v0, vcc, 49, v0
v_add_i32 v0, vcc, 50, v0
v_add_i32 v0, vcc, 51, v0
v_add_i32 v0, vcc, 52, v0
v_add_i32 v0, vcc, 53, v0
v_add_i32 v0, vcc, 54, v0
v_add_i32 v0, vcc, 55, v0
v_add_i32 v0, vcc, 56, v0
v_add_i32 v0, vcc, 57, v0
v_add_i32 v0, vcc, 58, v0
v_add_i32 v0, vcc, 59, v0
v_add_i32 v0, vcc, 60, v0
v_add_i32 v0, vcc, 61, v0
v_add_i32 v0, vcc, 62, v0
v_add_i32 v0, vcc, 63, v0
v_add_i32 v0, vcc, 0, v0
v_add_i32 v0, vcc, 1, v0
v_add_i32 v0, vcc, 2, v0
v_add_i32 v0, vcc, 3, v0
v_add_i32 v0, vcc, 4, v0
v_add_i32 v0, vcc, 5, v0
v_add_i32 v0, vcc, 6, v0
v_add_i32 v0, vcc, 7, v0
v_add_i32 v0, vcc, 8, v0
v_add_i32 v0, vcc, 9, v0
v_add_i32 v0, vcc, 10, v0
v_add_i32 v0, vcc, 11, v0
v_add_i32 v0, vcc, 12, v0
v_add_i32 v0, vcc, 13, v0
v_add_i32 v0, vcc, 14, v0
v_add_i32 v0, vcc, 15, v0
v_add_i32 v0, vcc, 16, v0
v_add_i32 v0, vcc, 17, v0
v_add_i32 v0, vcc, 18, v0
v_add_i32 v0, vcc, 19, v0
v_add_i32 v0, vcc, 20, v0
v_add_i32 v0, vcc, 21, v0
v_add_i32 v0, vcc, 22, v0
v_add_i32 v0, vcc, 23, v0
v_add_i32 v0, vcc, 24, v0
v_add_i32 v0, vcc, 25, v0
v_add_i32 v0, vcc, 26, v0
v_add_i32 v0, vcc, 27, v0
v_add_i32 v0, vcc, 28, v0
v_add_i32 v0, vcc, 29, v0
v_add_i32 v0, vcc, 30, v0
v_add_i32 v0, vcc, 31, v0
v_add_i32 v0, vcc, 32, v0
v_add_i32 v0, vcc, 33, v0
v_add_i32 v0, vcc, 34, v0
v_add_i32 v0, vcc, 35, v0
v_add_i32 v0, vcc, 36, v0
v_add_i32 v0, vcc, 37, v0
v_add_i32 v0, vcc, 38, v0
v_add_i32 v0, vcc, 39, v0
v_add_i32 v0, vcc, 40, v0
v_add_i32 v0, vcc, 41, v0
v_add_i32 v0, vcc, 42, v0
v_add_i32 v0, vcc, 43, v0
v_add_i32 v0, vcc, 44, v0
v_add_i32 v0, vcc, 45, v0
v_add_i32 v0, vcc, 46, v0
v_add_i32 v0, vcc, 47, v0
v_add_i32 v0, vcc, 48, v0
v_add_i32 v0, vcc, 49, v0
v_add_i32 v0, vcc, 50, v0
v_add_i32 v0, vcc, 51, v0
v_add_i32 v0, vcc, 52, v0
v_add_i32 v0, vcc, 53, v0
v_add_i32 v0, vcc, 54, v0
v_add_i32 v0, vcc, 55, v0
v_add_i32 v0, vcc, 56, v0
v_add_i32 v0, vcc, 57, v0
v_add_i32 v0, vcc, 58, v0
v_add_i32 v0, vcc, 59, v0
v_add_i32 v0, vcc, 60, v0
v_add_i32 v0, vcc, 61, v0
v_add_i32 v0, vcc, 62, v0
v_add_i32 v0, vcc, 63, v0
v_add_i32 v0, vcc, 0, v0
v_add_i32 v0, vcc, 1, v0
v_add_i32 v0, vcc, 2, v0
v_add_i32 v0, vcc, 3, v0
v_add_i32 v0, vcc, 4, v0
v_add_i32 v0, vcc, 5, v0
v_add_i32 v0, vcc, 6, v0
v_add_i32 v0, vcc, 7, v0
v_add_i32 v0, vcc, 8, v0
v_add_i32 v0, vcc, 9, v0
v_add_i32 v0, vcc, 10, v0
v_add_i32 v0, vcc, 11, v0
v_add_i32 v0, vcc, 12, v0
v_add_i32 v0, vcc, 13, v0
v_add_i32 v0, vcc, 14, v0
v_add_i32 v0, vcc, 15, v0
v_add_i32 v0, vcc, 16, v0
v_add_i32 v0, vcc, 17, v0
v_add_i32 v0, vcc, 18, v0
v_add_i32 v0, vcc, 19, v0
v_add_i32 v0, vcc, 20, v0
v_add_i32 v0, vcc, 21, v0
v_add_i32 v0, vcc, 22, v0
v_add_i32 v0, vcc, 23, v0
v_add_i32 v0, vcc, 24, v0
v_add_i32 v0, vcc, 25, v0
v_add_i32 v0, vcc, 26, v0
v_add_i32 v0, vcc, 27, v0
v_add_i32 v0, vcc, 28, v0
v_add_i32 v0, vcc, 29, v0
v_add_i32 v0, vcc, 30, v0
v_add_i32 v0, vcc, 31, v0
v_add_i32 v0, vcc, 32, v0
v_add_i32 v0, vcc, 33, v0
v_add_i32 v0, vcc, 34, v0
v_add_i32 v0, vcc, 35, v0
v_add_i32 v0, vcc, 36, v0
v_add_i32 v0, vcc, 37, v0
v_add_i32 v0, vcc, 38, v0
v_add_i32 v0, vcc, 39, v0
v_add_i32 v0, vcc, 40, v0
v_add_i32 v0, vcc, 41, v0
v_add_i32 v0, vcc, 42, v0
v_add_i32 v0, vcc, 43, v0
v_add_i32 v0, vcc, 44, v0
v_add_i32 v0, vcc, 45, v0
v_add_i32 v0, vcc, 46, v0
v_add_i32 v0, vcc, 47, v0
v_add_i32 v0, vcc, 48, v0
v_add_i32 v0, vcc, 49, v0
v_add_i32 v0, vcc, 50, v0
v_add_i32 v0, vcc, 51, v0
v_add_i32 v0, vcc, 52, v0
v_add_i32 v0, vcc, 53, v0
v_add_i32 v0, vcc, 54, v0
v_add_i32 v0, vcc, 55, v0
v_add_i32 v0, vcc, 56, v0
v_add_i32 v0, vcc, 57, v0
v_add_i32 v0, vcc, 58, v0
v_add_i32 v0, vcc, 59, v0
v_add_i32 v0, vcc, 60, v0
v_add_i32 v0, vcc, 61, v0
v_add_i32 v0, vcc, 62, v0
v_add_i32 v0, vcc, 63, v0
v_add_i32 v0, vcc, 0, v0
v_add_i32 v0, vcc, 1, v0
v_add_i32 v0, vcc, 2, v0
v_add_i32 v0, vcc, 3, v0
v_add_i32 v0, vcc, 4, v0
v_add_i32 v0, vcc, 5, v0
v_add_i32 v0, vcc, 6, v0
v_add_i32 v0, vcc, 7, v0
v_add_i32 v0, vcc, 8, v0
v_add_i32 v0, vcc, 9, v0
v_add_i32 v0, vcc, 10, v0
v_add_i32 v0, vcc, 11, v0
v_add_i32 v0, vcc, 12, v0
v_add_i32 v0, vcc, 13, v0
v_add_i32 v0, vcc, 14, v0
v_add_i32 v0, vcc, 15, v0
v_add_i32 v0, vcc, 16, v0
v_add_i32 v0, vcc, 17, v0
v_add_i32 v0, vcc, 18, v0
v_add_i32 v0, vcc, 19, v0
v_add_i32 v0, vcc, 20, v0
v_add_i32 v0, vcc, 21, v0
v_add_i32 v0, vcc, 22, v0
v_add_i32 v0, vcc, 23, v0
v_add_i32 v0, vcc, 24, v0
v_add_i32 v0, vcc, 25, v0
v_add_i32 v0, vcc, 26, v0
v_add_i32 v0, vcc, 27, v0
v_add_i32 v0, vcc, 28, v0
v_add_i32 v0, vcc, 29, v0
v_add_i32 v0, vcc, 30, v0
v_add_i32 v0, vcc, 31, v0
v_add_i32 v0, vcc, 32, v0
v_add_i32 v0, vcc, 33, v0
v_add_i32 v0, vcc, 34, v0
v_add_i32 v0, vcc, 35, v0
v_add_i32 v0, vcc, 36, v0
v_add_i32 v0, vcc, 37, v0
v_add_i32 v0, vcc, 38, v0
v_add_i32 v0, vcc, 39, v0
v_add_i32 v0, vcc, 40, v0
v_add_i32 v0, vcc, 41, v0
v_add_i32 v0, vcc, 42, v0
v_add_i32 v0, vcc, 43, v0
s_cmp_eq_u32 s99, 0
s_cbranch_scc0 -3
s_cmp_eq_u32 s98, 0
s_cbranch_scc0 -6
s_cmp_eq_u32 s97, 0
s_cbranch_scc0 -9
s_cmp_eq_u32 s96, 0
s_cbranch_scc0 -12
s_cmp_eq_u32 s95, 0
s_cbranch_scc0 -15
s_cmp_eq_u32 s94, 0
s_cbranch_scc0 -18
s_cmp_eq_u32 s93, 0
s_cbranch_scc0 -21
s_cmp_eq_u32 s92, 0
s_cbranch_scc0 -24
s_cmp_eq_u32 s91, 0
s_cbranch_scc0 -27
s_cmp_eq_u32 s90, 0
s_cbranch_scc0 -30
s_cmp_eq_u32 s89, 0
s_cbranch_scc0 -33
s_cmp_eq_u32 s88, 0
s_cbranch_scc0 -36
s_cmp_eq_u32 s87, 0
s_cbranch_scc0 -39
s_cmp_eq_u32 s86, 0
s_cbranch_scc0 -42
s_cmp_eq_u32 s85, 0
s_cbranch_scc0 -45
s_cmp_eq_u32 s84, 0
s_cbranch_scc0 -48
s_cmp_eq_u32 s83, 0
s_cbranch_scc0 -51
s_cmp_eq_u32 s82, 0
s_cbranch_scc0 -54
s_cmp_eq_u32 s81, 0
s_cbranch_scc0 -57
s_cmp_eq_u32 s80, 0
s_cbranch_scc0 -60
s_cmp_eq_u32 s79, 0
s_cbranch_scc0 -63
s_cmp_eq_u32 s78, 0
s_cbranch_scc0 -66
s_cmp_eq_u32 s77, 0
s_cbranch_scc0 -69
s_cmp_eq_u32 s76, 0
s_cbranch_scc0 -72
s_cmp_eq_u32 s75, 0
s_cbranch_scc0 -75
s_cmp_eq_u32 s74, 0
s_cbranch_scc0 -78
s_cmp_eq_u32 s73, 0
s_cbranch_scc0 -81
s_cmp_eq_u32 s72, 0
s_cbranch_scc0 -84
s_cmp_eq_u32 s71, 0
s_cbranch_scc0 -87
s_cmp_eq_u32 s70, 0
s_cbranch_scc0 -90
s_cmp_eq_u32 s69, 0
s_cbranch_scc0 -93
s_cmp_eq_u32 s68, 0
s_cbranch_scc0 -96
s_cmp_eq_u32 s67, 0
s_cbranch_scc0 -99
s_cmp_eq_u32 s66, 0
s_cbranch_scc0 -102
s_cmp_eq_u32 s65, 0
s_cbranch_scc0 -105
s_cmp_eq_u32 s64, 0
s_cbranch_scc0 -108
s_cmp_eq_u32 s63, 0
s_cbranch_scc0 -111
s_cmp_eq_u32 s62, 0
s_cbranch_scc0 -114
s_cmp_eq_u32 s61, 0
s_cbranch_scc0 -117
s_cmp_eq_u32 s60, 0
s_cbranch_scc0 -120
s_cmp_eq_u32 s59, 0
s_cbranch_scc0 -123
s_cmp_eq_u32 s58, 0
s_cbranch_scc0 -126
s_cmp_eq_u32 s57, 0
s_cbranch_scc0 -129
s_cmp_eq_u32 s56, 0
s_cbranch_scc0 -132
s_cmp_eq_u32 s55, 0
s_cbranch_scc0 -135
s_cmp_eq_u32 s54, 0
s_cbranch_scc0 -138
s_cmp_eq_u32 s53, 0
s_cbranch_scc0 -141
s_cmp_eq_u32 s52, 0
s_cbranch_scc0 -144
s_cmp_eq_u32 s51, 0
s_cbranch_scc0 -147
s_cmp_eq_u32 s50, 0
s_cbranch_scc0 -150
s_cmp_eq_u32 s49, 0
s_cbranch_scc0 -153
s_cmp_eq_u32 s48, 0
s_cbranch_scc0 -156
s_cmp_eq_u32 s47, 0
s_cbranch_scc0 -159
s_cmp_eq_u32 s46, 0
s_cbranch_scc0 -162
s_cmp_eq_u32 s45, 0
s_cbranch_scc0 -165
s_cmp_eq_u32 s44, 0
s_cbranch_scc0 -168
s_cmp_eq_u32 s43, 0
s_cbranch_scc0 -171
s_cmp_eq_u32 s42, 0
s_cbranch_scc0 -174
s_cmp_eq_u32 s41, 0
s_cbranch_scc0 -177
s_cmp_eq_u32 s40, 0
s_cbranch_scc0 -180
s_cmp_eq_u32 s39, 0
s_cbranch_scc0 -183
s_cmp_eq_u32 s38, 0
s_cbranch_scc0 -186
s_cmp_eq_u32 s37, 0
s_cbranch_scc0 -189
s_cmp_eq_u32 s36, 0
s_cbranch_scc0 -192
s_cmp_eq_u32 s35, 0
s_cbranch_scc0 -195
s_cmp_eq_u32 s34, 0
s_cbranch_scc0 -198
s_cmp_eq_u32 s33, 0
s_cbranch_scc0 -201
s_cmp_eq_u32 s32, 0
s_cbranch_scc0 -204
s_cmp_eq_u32 s31, 0
s_cbranch_scc0 -207
s_cmp_eq_u32 s30, 0
s_cbranch_scc0 -210
s_cmp_eq_u32 s29, 0
s_cbranch_scc0 -213
s_cmp_eq_u32 s28, 0
s_cbranch_scc0 -216
s_cmp_eq_u32 s27, 0
s_cbranch_scc0 -219
s_cmp_eq_u32 s26, 0
s_cbranch_scc0 -222
s_cmp_eq_u32 s25, 0
s_cbranch_scc0 -225
s_cmp_eq_u32 s24, 0
s_cbranch_scc0 -228
s_cmp_eq_u32 s23, 0
s_cbranch_scc0 -231
s_cmp_eq_u32 s22, 0
s_cbranch_scc0 -234
s_cmp_eq_u32 s21, 0
s_cbranch_scc0 -237
s_cmp_eq_u32 s20, 0
s_cbranch_scc0 -240
s_cmp_eq_u32 s19, 0
s_cbranch_scc0 -243
s_cmp_eq_u32 s18, 0
s_cbranch_scc0 -246
s_cmp_eq_u32 s17, 0
s_cbranch_scc0 -249
s_cmp_eq_u32 s16, 0
s_cbranch_scc0 -252
s_cmp_eq_u32 s15, 0
s_cbranch_scc0 -255
s_cmp_eq_u32 s14, 0
s_cbranch_scc0 -258
s_cmp_eq_u32 s13, 0
s_cbranch_scc0 -261
s_cmp_eq_u32 s12, 0
s_cbranch_scc0 -264
s_cmp_eq_u32 s11, 0
s_cbranch_scc0 -267
s_cmp_eq_u32 s10, 0
s_cbranch_scc0 -270
s_cmp_eq_u32 s9, 0
s_cbranch_scc0 -273
s_cmp_eq_u32 s8, 0
s_cbranch_scc0 -276
s_cmp_eq_u32 s7, 0
s_cbranch_scc0 -279
s_cmp_eq_u32 s6, 0
s_cbranch_scc0 -282
s_cmp_eq_u32 s5, 0
s_cbranch_scc0 -285
s_cmp_eq_u32 s4, 0
s_cbranch_scc0 -288
s_cmp_eq_u32 s3, 0
s_cbranch_scc0 -291
s_cmp_eq_u32 s2, 0
s_cbranch_scc0 -294
s_cmp_eq_u32 s1, 0
s_cbranch_scc0 -297
s_cmp_eq_u32 s0, 0
s_cbranch_scc0 -300
s_cmp_eq_u32 s99, 0
s_cbranch_scc0 -303
s_cmp_eq_u32 s98, 0
s_cbranch_scc0 -306
s_cmp_eq_u32 s97, 0
s_cbranch_scc0 -309
s_cmp_eq_u32 s96, 0
s_cbranch_scc0 -312
s_cmp_eq_u32 s95, 0
s_cbranch_scc0 -315
s_cmp_eq_u32 s94, 0
s_cbranch_scc0 -318
s_cmp_eq_u32 s93, 0
s_cbranch_scc0 -321
s_cmp_eq_u32 s92, 0
s_cbranch_scc0 -324
s_cmp_eq_u32 s91, 0
s_cbranch_scc0 -327
s_cmp_eq_u32 s90, 0
s_cbranch_scc0 -330
s_cmp_eq_u32 s89, 0
s_cbranch_scc0 -333
s_cmp_eq_u32 s88, 0
s_cbranch_scc0 -336
s_cmp_eq_u32 s87, 0
s_cbranch_scc0 -339
s_cmp_eq_u32 s86, 0
s_cbranch_scc0 -342
s_cmp_eq_u32 s85, 0
s_cbranch_scc0 -345
s_cmp_eq_u32 s84, 0
s_cbranch_scc0 -348
s_cmp_eq_u32 s83, 0
s_cbranch_scc0 -351
s_cmp_eq_u32 s82, 0
s_cbranch_scc0 -354
s_cmp_eq_u32 s81, 0
s_cbranch_scc0 -357
s_cmp_eq_u32 s80, 0
s_cbranch_scc0 -360
s_cmp_eq_u32 s79, 0
s_cbranch_scc0 -363
s_cmp_eq_u32 s78, 0
s_cbranch_scc0 -366
s_cmp_eq_u32 s77, 0
s_cbranch_scc0 -369
s_cmp_eq_u32 s76, 0
s_cbranch_scc0 -372
s_cmp_eq_u32 s75, 0
s_cbranch_scc0 -375
s_cmp_eq_u32 s74, 0
s_cbranch_scc0 -378
s_cmp_eq_u32 s73, 0
s_cbranch_scc0 -381
s_cmp_eq_u32 s72, 0
s_cbranch_scc0 -384
s_cmp_eq_u32 s71, 0
s_cbranch_scc0 -387
s_cmp_eq_u32 s70, 0
s_cbranch_scc0 -390
s_cmp_eq_u32 s69, 0
s_cbranch_scc0 -393
s_cmp_eq_u32 s68, 0
s_cbranch_scc0 -396
s_cmp_eq_u32 s67, 0
s_cbranch_scc0 -399
s_cmp_eq_u32 s66, 0
s_cbranch_scc0 -402
s_cmp_eq_u32 s65, 0
s_cbranch_scc0 -405
s_cmp_eq_u32 s64, 0
s_cbranch_scc0 -408
s_cmp_eq_u32 s63, 0
s_cbranch_scc0 -411
s_cmp_eq_u32 s62, 0
s_cbranch_scc0 -414
s_cmp_eq_u32 s61, 0
s_cbranch_scc0 -417
s_cmp_eq_u32 s60, 0
s_cbranch_scc0 -420
s_cmp_eq_u32 s59, 0
s_cbranch_scc0 -423
s_cmp_eq_u32 s58, 0
s_cbranch_scc0 -426
s_cmp_eq_u32 s57, 0
s_cbranch_scc0 -429
s_cmp_eq_u32 s56, 0
s_cbranch_scc0 -432
s_cmp_eq_u32 s55, 0
s_cbranch_scc0 -435
s_cmp_eq_u32 s54, 0
s_cbranch_scc0 -438
s_cmp_eq_u32 s53, 0
s_cbranch_scc0 -441
s_cmp_eq_u32 s52, 0
s_cbranch_scc0 -444
s_cmp_eq_u32 s51, 0
s_cbranch_scc0 -447
s_cmp_eq_u32 s50, 0
s_cbranch_scc0 -450
s_cmp_eq_u32 s49, 0
s_cbranch_scc0 -453
s_cmp_eq_u32 s48, 0
s_cbranch_scc0 -456
s_cmp_eq_u32 s47, 0
s_cbranch_scc0 -459
s_cmp_eq_u32 s46, 0
s_cbranch_scc0 -462
s_cmp_eq_u32 s45, 0
s_cbranch_scc0 -465
s_cmp_eq_u32 s44, 0
s_cbranch_scc0 -468
s_cmp_eq_u32 s43, 0
s_cbranch_scc0 -471
s_cmp_eq_u32 s42, 0
s_cbranch_scc0 -474
s_cmp_eq_u32 s41, 0
s_cbranch_scc0 -477
s_cmp_eq_u32 s40, 0
s_cbranch_scc0 -480
s_cmp_eq_u32 s39, 0
s_cbranch_scc0 -483
s_cmp_eq_u32 s38, 0
s_cbranch_scc0 -486
s_cmp_eq_u32 s37, 0
s_cbranch_scc0 -489
s_cmp_eq_u32 s36, 0
s_cbranch_scc0 -492
s_cmp_eq_u32 s35, 0
s_cbranch_scc0 -495
s_cmp_eq_u32 s34, 0
s_cbranch_scc0 -498
s_cmp_eq_u32 s33, 0
s_cbranch_scc0 -501
s_cmp_eq_u32 s32, 0
s_cbranch_scc0 -504
s_cmp_eq_u32 s31, 0
s_cbranch_scc0 -507
s_cmp_eq_u32 s30, 0
s_cbranch_scc0 -510
s_cmp_eq_u32 s29, 0
s_cbranch_scc0 -513
s_cmp_eq_u32 s28, 0
s_cbranch_scc0 -516
s_cmp_eq_u32 s27, 0
s_cbranch_scc0 -519
s_cmp_eq_u32 s26, 0
s_cbranch_scc0 -522
s_cmp_eq_u32 s25, 0
s_cbranch_scc0 -525
s_cmp_eq_u32 s24, 0
s_cbranch_scc0 -528
s_cmp_eq_u32 s23, 0
s_cbranch_scc0 -531
s_cmp_eq_u32 s22, 0
s_cbranch_scc0 -534
s_cmp_eq_u32 s21, 0
s_cbranch_scc0 -537
s_cmp_eq_u32 s20, 0
s_cbranch_scc0 -540
s_cmp_eq_u32 s19, 0
s_cbranch_scc0 -543
s_cmp_eq_u32 s18, 0
s_cbranch_scc0 -546
s_cmp_eq_u32 s17, 0
s_cbranch_scc0 -549
s_cmp_eq_u32 s16, 0
s_cbranch_scc0 -552
s_cmp_eq_u32 s15, 0
s_cbranch_scc0 -555
s_cmp_eq_u32 s14, 0
s_cbranch_scc0 -558
s_cmp_eq_u32 s13, 0
s_cbranch_scc0 -561
s_cmp_eq_u32 s12, 0
s_cbranch_scc0 -564
s_cmp_eq_u32 s11, 0
s_cbranch_scc0 -567
s_cmp_eq_u32 s10, 0
s_cbranch_scc0 -570
s_cmp_eq_u32 s9, 0
s_cbranch_scc0 -573
s_cmp_eq_u32 s8, 0
s_cbranch_scc0 -576
s_cmp_eq_u32 s7, 0
s_cbranch_scc0 -579
s_cmp_eq_u32 s6, 0
s_cbranch_scc0 -582
s_cmp_eq_u32 s5, 0
s_cbranch_scc0 -585
s_cmp_eq_u32 s4, 0
s_cbranch_scc0 -588
s_cmp_eq_u32 s3, 0
s_cbranch_scc0 -591
s_cmp_eq_u32 s2, 0
s_cbranch_scc0 -594
s_cmp_eq_u32 s1, 0
s_cbranch_scc0 -597
s_cmp_eq_u32 s0, 0
s_cbranch_scc0 -600
s_cmp_eq_u32 s99, 0
s_cbranch_scc0 -603
s_cmp_eq_u32 s98, 0
s_cbranch_scc0 -606
s_cmp_eq_u32 s97, 0
s_cbranch_scc0 -609
s_cmp_eq_u32 s96, 0
s_cbranch_scc0 -612
s_cmp_eq_u32 s95, 0
s_cbranch_scc0 -615
s_cmp_eq_u32 s94, 0
s_cbranch_scc0 -618
s_cmp_eq_u32 s93, 0
s_cbranch_scc0 -621
s_cmp_eq_u32 s92, 0
s_cbranch_scc0 -624
s_cmp_eq_u32 s91, 0
s_cbranch_scc0 -627
s_cmp_eq_u32 s90, 0
s_cbranch_scc0 -630
s_cmp_eq_u32 s89, 0
s_cbranch_scc0 -633
s_cmp_eq_u32 s88, 0
s_cbranch_scc0 -636
s_cmp_eq_u32 s87, 0
s_cbranch_scc0 -639
s_cmp_eq_u32 s86, 0
s_cbranch_scc0 -642
s_cmp_eq_u32 s85, 0
s_cbranch_scc0 -645
s_cmp_eq_u32 s84, 0
s_cbranch_scc0 -648
s_cmp_eq_u32 s83, 0
s_cbranch_scc0 -651
s_cmp_eq_u32 s82, 0
s_cbranch_scc0 -654
s_cmp_eq_u32 s81, 0
s_cbranch_scc0 -657
s_cmp_eq_u32 s80, 0
s_cbranch_scc0 -660
s_cmp_eq_u32 s79, 0
s_cbranch_scc0 -663
s_cmp_eq_u32 s78, 0
s_cbranch_scc0 -666
s_cmp_eq_u32 s77, 0
s_cbranch_scc0 -669
s_cmp_eq_u32 s76, 0
s_cbranch_scc0 -672
s_cmp_eq_u32 s75, 0
s_cbranch_scc0 -675
s_cmp_eq_u32 s74, 0
s_cbranch_scc0 -678
s_cmp_eq_u32 s73, 0
s_cbranch_scc0 -681
s_cmp_eq_u32 s72, 0
s_cbranch_scc0 -684
s_cmp_eq_u32 s71, 0
s_cbranch_scc0 -687
s_cmp_eq_u32 s70, 0
s_cbranch_scc0 -690
s_cmp_eq_u32 s69, 0
s_cbranch_scc0 -693
s_cmp_eq_u32 s68, 0
s_cbranch_scc0 -696
s_cmp_eq_u32 s67, 0
s_cbranch_scc0 -699
s_cmp_eq_u32 s66, 0
s_cbranch_scc0 -702
s_cmp_eq_u32 s65, 0
s_cbranch_scc0 -705
s_cmp_eq_u32 s64, 0
s_cbranch_scc0 -708
s_cmp_eq_u32 s63, 0
s_cbranch_scc0 -711
s_cmp_eq_u32 s62, 0
s_cbranch_scc0 -714
s_cmp_eq_u32 s61, 0
s_cbranch_scc0 -717
s_cmp_eq_u32 s60, 0
s_cbranch_scc0 -720
s_cmp_eq_u32 s59, 0
s_cbranch_scc0 -723
s_cmp_eq_u32 s58, 0
s_cbranch_scc0 -726
s_cmp_eq_u32 s57, 0
s_cbranch_scc0 -729
s_cmp_eq_u32 s56, 0
s_cbranch_scc0 -732
s_cmp_eq_u32 s55, 0
s_cbranch_scc0 -735
s_cmp_eq_u32 s54, 0
s_cbranch_scc0 -738
s_cmp_eq_u32 s53, 0
s_cbranch_scc0 -741
s_cmp_eq_u32 s52, 0
s_cbranch_scc0 -744
s_cmp_eq_u32 s51, 0
s_cbranch_scc0 -747
s_cmp_eq_u32 s50, 0
s_cbranch_scc0 -750
s_cmp_eq_u32 s49, 0
s_cbranch_scc0 -753
s_cmp_eq_u32 s48, 0
s_cbranch_scc0 -756
s_cmp_eq_u32 s47, 0
s_cbranch_scc0 -759
s_cmp_eq_u32 s46, 0
s_cbranch_scc0 -762
s_cmp_eq_u32 s45, 0
s_cbranch_scc0 -765
s_cmp_eq_u32 s44, 0
s_cbranch_scc0 -768
s_cmp_eq_u32 s43, 0
s_cbranch_scc0 -771
s_cmp_eq_u32 s42, 0
s_cbranch_scc0 -774
s_cmp_eq_u32 s41, 0
s_cbranch_scc0 -777
s_cmp_eq_u32 s40, 0
s_cbranch_scc0 -780
s_cmp_eq_u32 s39, 0
s_cbranch_scc0 -783
s_cmp_eq_u32 s38, 0
s_cbranch_scc0 -786
s_cmp_eq_u32 s37, 0
s_cbranch_scc0 -789
s_cmp_eq_u32 s36, 0
s_cbranch_scc0 -792
s_cmp_eq_u32 s35, 0
s_cbranch_scc0 -795
s_cmp_eq_u32 s34, 0
s_cbranch_scc0 -798
s_cmp_eq_u32 s33, 0
s_cbranch_scc0 -801
s_cmp_eq_u32 s32, 0
s_cbranch_scc0 -804
s_cmp_eq_u32 s31, 0
s_cbranch_scc0 -807
s_cmp_eq_u32 s30, 0
s_cbranch_scc0 -810
s_cmp_eq_u32 s29, 0
s_cbranch_scc0 -813
s_cmp_eq_u32 s28, 0
s_cbranch_scc0 -816
s_cmp_eq_u32 s27, 0
s_cbranch_scc0 -819
s_cmp_eq_u32 s26, 0
s_cbranch_scc0 -822
s_cmp_eq_u32 s25, 0
s_cbranch_scc0 -825
s_cmp_eq_u32 s24, 0
s_cbranch_scc0 -828
s_cmp_eq_u32 s23, 0
s_cbranch_scc0 -831
s_cmp_eq_u32 s22, 0
s_cbranch_scc0 -834
s_cmp_eq_u32 s21, 0
s_cbranch_scc0 -837
s_cmp_eq_u32 s20, 0
s_cbranch_scc0 -840
s_cmp_eq_u32 s19, 0
s_cbranch_scc0 -843
s_cmp_eq_u32 s18, 0
s_cbranch_scc0 -846
s_cmp_eq_u32 s17, 0
s_cbranch_scc0 -849
s_cmp_eq_u32 s16, 0
s_cbranch_scc0 -852
s_cmp_eq_u32 s15, 0
s_cbranch_scc0 -855
s_cmp_eq_u32 s14, 0
s_cbranch_scc0 -858
s_cmp_eq_u32 s13, 0
s_cbranch_scc0 -861
s_cmp_eq_u32 s12, 0
s_cbranch_scc0 -864
s_cmp_eq_u32 s11, 0
s_cbranch_scc0 -867
s_cmp_eq_u32 s10, 0
s_cbranch_scc0 -870
s_cmp_eq_u32 s9, 0
s_cbranch_scc0 -873
s_cmp_eq_u32 s8, 0
s_cbranch_scc0 -876
s_cmp_eq_u32 s7, 0
s_cbranch_scc0 -879
s_cmp_eq_u32 s6, 0
s_cbranch_scc0 -882
s_cmp_eq_u32 s5, 0
s_cbranch_scc0 -885
s_cmp_eq_u32 s4, 0
s_cbranch_scc0 -888
s_cmp_eq_u32 s3, 0
s_cbranch_scc0 -891
s_cmp_eq_u32 s2, 0
s_cbranch_scc0 -894
s_cmp_eq_u32 s1, 0
s_cbranch_scc0 -897
s_cmp_eq_u32 s0, 0
s_cbranch_scc0 -900
s_endpgm
;;; shape: 150 crossing branches
s_cmp_eq_u32 s0, 0
s_cbranch_scc1 4
s_cmp_eq_u32 s0, 1
s_cbranch_scc1 16
s_cmp_eq_u32 s0, 2
s_cbranch_scc1 28
s_cmp_eq_u32 s0, 3
s_cbranch_scc1 40
s_cmp_eq_u32 s0, 4
s_cbranch_scc1 52
s_cmp_eq_u32 s0, 5
s_cbranch_scc1 64
s_cmp_eq_u32 s0, 6
s_cbranch_scc1 76
s_cmp_eq_u32 s0, 7
s_cbranch_scc1 88
s_cmp_eq_u32 s0, 8
s_cbranch_scc1 100
s_cmp_eq_u32 s0, 9
s_cbranch_scc1 112
s_cmp_eq_u32 s0, 10
s_cbranch_scc1 124
s_cmp_eq_u32 s0, 11
s_cbranch_scc1 136
s_cmp_eq_u32 s0, 12
s_cbranch_scc1 148
s_cmp_eq_u32 s0, 13
s_cbranch_scc1 160
s_cmp_eq_u32 s0, 14
s_cbranch_scc1 172
s_cmp_eq_u32 s0, 15
s_cbranch_scc1 184
s_cmp_eq_u32 s0, 16
s_cbranch_scc1 196
s_cmp_eq_u32 s0, 17
s_cbranch_scc1 208
s_cmp_eq_u32 s0, 18
s_cbranch_scc1 220
s_cmp_eq_u32 s0, 19
s_cbranch_scc1 232
s_cmp_eq_u32 s0, 20
s_cbranch_scc1 244
s_cmp_eq_u32 s0, 21
s_cbranch_scc1 -44
s_cmp_eq_u32 s0, 22
s_cbranch_scc1 -32
s_cmp_eq_u32 s0, 23
s_cbranch_scc1 -20
s_cmp_eq_u32 s0, 24
s_cbranch_scc1 -8
s_cmp_eq_u32 s0, 25
s_cbranch_scc1 4
s_cmp_eq_u32 s0, 26
s_cbranch_scc1 16
s_cmp_eq_u32 s0, 27
s_cbranch_scc1 28
s_cmp_eq_u32 s0, 28
s_cbranch_scc1 40
s_cmp_eq_u32 s0, 29
s_cbranch_scc1 52
s_cmp_eq_u32 s0, 30
s_cbranch_scc1 64
s_cmp_eq_u32 s0, 31
s_cbranch_scc1 76
s_cmp_eq_u32 s0, 32
s_cbranch_scc1 88
s_cmp_eq_u32 s0, 33
s_cbranch_scc1 100
s_cmp_eq_u32 s0, 34
s_cbranch_scc1 112
s_cmp_eq_u32 s0, 35
s_cbranch_scc1 124
s_cmp_eq_u32 s0, 36
s_cbranch_scc1 136
s_cmp_eq_u32 s0, 37
s_cbranch_scc1 148
s_cmp_eq_u32 s0, 38
s_cbranch_scc1 160
s_cmp_eq_u32 s0, 39
s_cbranch_scc1 172
s_cmp_eq_u32 s0, 40
s_cbranch_scc1 184
s_cmp_eq_u32 s0, 41
s_cbranch_scc1 196
s_cmp_eq_u32 s0, 42
s_cbranch_scc1 208
s_cmp_eq_u32 s0, 43
s_cbranch_scc1 -80
s_cmp_eq_u32 s0, 44
s_cbranch_scc1 -68
s_cmp_eq_u32 s0, 45
s_cbranch_scc1 -56
s_cmp_eq_u32 s0, 46
s_cbranch_scc1 -44
s_cmp_eq_u32 s0, 47
s_cbranch_scc1 -32
s_cmp_eq_u32 s0, 48
s_cbranch_scc1 -20
s_cmp_eq_u32 s0, 49
s_cbranch_scc1 -8
s_cmp_eq_u32 s0, 50
s_cbranch_scc1 4
s_cmp_eq_u32 s0, 51
s_cbranch_scc1 16
s_cmp_eq_u32 s0, 52
s_cbranch_scc1 28
s_cmp_eq_u32 s0, 53
s_cbranch_scc1 40
s_cmp_eq_u32 s0, 54
s_cbranch_scc1 52
s_cmp_eq_u32 s0, 55
s_cbranch_scc1 64
s_cmp_eq_u32 s0, 56
s_cbranch_scc1 76
s_cmp_eq_u32 s0, 57
s_cbranch_scc1 88
s_cmp_eq_u32 s0, 58
s_cbranch_scc1 100
s_cmp_eq_u32 s0, 59
s_cbranch_scc1 112
s_cmp_eq_u32 s0, 60
s_cbranch_scc1 124
s_cmp_eq_u32 s0, 61
s_cbranch_scc1 136
s_cmp_eq_u32 s0, 62
s_cbranch_scc1 148
s_cmp_eq_u32 s0, 63
s_cbranch_scc1 160
s_cmp_eq_u32 s0, 0
s_cbranch_scc1 -128
s_cmp_eq_u32 s0, 1
s_cbranch_scc1 -116
s_cmp_eq_u32 s0, 2
s_cbranch_scc1 -104
s_cmp_eq_u32 s0, 3
s_cbranch_scc1 -92
s_cmp_eq_u32 s0, 4
s_cbranch_scc1 -80
s_cmp_eq_u32 s0, 5
s_cbranch_scc1 -68
s_cmp_eq_u32 s0, 6
s_cbranch_scc1 -56
s_cmp_eq_u32 s0, 7
s_cbranch_scc1 -44
s_cmp_eq_u32 s0, 8
s_cbranch_scc1 -32
s_cmp_eq_u32 s0, 9
s_cbranch_scc1 -20
s_cmp_eq_u32 s0, 10
s_cbranch_scc1 -8
s_cmp_eq_u32 s0, 11
s_cbranch_scc1 4
s_cmp_eq_u32 s0, 12
s_cbranch_scc1 16
s_cmp_eq_u32 s0, 13
s_cbranch_scc1 28
s_cmp_eq_u32 s0, 14
s_cbranch_scc1 40
s_cmp_eq_u32 s0, 15
s_cbranch_scc1 52
s_cmp_eq_u32 s0, 16
s_cbranch_scc1 64
s_cmp_eq_u32 s0, 17
s_cbranch_scc1 76
s_cmp_eq_u32 s0, 18
s_cbranch_scc1 88
s_cmp_eq_u32 s0, 19
s_cbranch_scc1 100
s_cmp_eq_u32 s0, 20
s_cbranch_scc1 112
s_cmp_eq_u32 s0, 21
s_cbranch_scc1 124
s_cmp_eq_u32 s0, 22
s_cbranch_scc1 -164
s_cmp_eq_u32 s0, 23
s_cbranch_scc1 -152
s_cmp_eq_u32 s0, 24
s_cbranch_scc1 -140
s_cmp_eq_u32 s0, 25
s_cbranch_scc1 -128
s_cmp_eq_u32 s0, 26
s_cbranch_scc1 -116
s_cmp_eq_u32 s0, 27
s_cbranch_scc1 -104
s_cmp_eq_u32 s0, 28
s_cbranch_scc1 -92
s_cmp_eq_u32 s0, 29
s_cbranch_scc1 -80
s_cmp_eq_u32 s0, 30
s_cbranch_scc1 -68
s_cmp_eq_u32 s0, 31
s_cbranch_scc1 -56
s_cmp_eq_u32 s0, 32
s_cbranch_scc1 -44
s_cmp_eq_u32 s0, 33
s_cbranch_scc1 -32
s_cmp_eq_u32 s0, 34
s_cbranch_scc1 -20
s_cmp_eq_u32 s0, 35
s_cbranch_scc1 -8
s_cmp_eq_u32 s0, 36
s_cbranch_scc1 4
s_cmp_eq_u32 s0, 37
s_cbranch_scc1 16
s_cmp_eq_u32 s0, 38
s_cbranch_scc1 28
s_cmp_eq_u32 s0, 39
s_cbranch_scc1 40
s_cmp_eq_u32 s0, 40
s_cbranch_scc1 52
s_cmp_eq_u32 s0, 41
s_cbranch_scc1 64
s_cmp_eq_u32 s0, 42
s_cbranch_scc1 76
s_cmp_eq_u32 s0, 43
s_cbranch_scc1 -212
s_cmp_eq_u32 s0, 44
s_cbranch_scc1 -200
s_cmp_eq_u32 s0, 45
s_cbranch_scc1 -188
s_cmp_eq_u32 s0, 46
s_cbranch_scc1 -176
s_cmp_eq_u32 s0, 47
s_cbranch_scc1 -164
s_cmp_eq_u32 s0, 48
s_cbranch_scc1 -152
s_cmp_eq_u32 s0, 49
s_cbranch_scc1 -140
s_cmp_eq_u32 s0, 50
s_cbranch_scc1 -128
s_cmp_eq_u32 s0, 51
s_cbranch_scc1 -116
s_cmp_eq_u32 s0, 52
s_cbranch_scc1 -104
s_cmp_eq_u32 s0, 53
s_cbranch_scc1 -92
s_cmp_eq_u32 s0, 54
s_cbranch_scc1 -80
s_cmp_eq_u32 s0, 55
s_cbranch_scc1 -68
s_cmp_eq_u32 s0, 56
s_cbranch_scc1 -56
s_cmp_eq_u32 s0, 57
s_cbranch_scc1 -44
s_cmp_eq_u32 s0, 58
s_cbranch_scc1 -32
s_cmp_eq_u32 s0, 59
s_cbranch_scc1 -20
s_cmp_eq_u32 s0, 60
s_cbranch_scc1 -8
s_cmp_eq_u32 s0, 61
s_cbranch_scc1 4
s_cmp_eq_u32 s0, 62
s_cbranch_scc1 16
s_cmp_eq_u32 s0, 63
s_cbranch_scc1 28
s_cmp_eq_u32 s0, 0
s_cbranch_scc1 40
s_cmp_eq_u32 s0, 1
s_cbranch_scc1 -248
s_cmp_eq_u32 s0, 2
s_cbranch_scc1 -236
s_cmp_eq_u32 s0, 3
s_cbranch_scc1 -224
s_cmp_eq_u32 s0, 4
s_cbranch_scc1 -212
s_cmp_eq_u32 s0, 5
s_cbranch_scc1 -200
s_cmp_eq_u32 s0, 6
s_cbranch_scc1 -188
s_cmp_eq_u32 s0, 7
s_cbranch_scc1 -176
s_cmp_eq_u32 s0, 8
s_cbranch_scc1 -164
s_cmp_eq_u32 s0, 9
s_cbranch_scc1 -152
s_cmp_eq_u32 s0, 10
s_cbranch_scc1 -140
s_cmp_eq_u32 s0, 11
s_cbranch_scc1 -128
s_cmp_eq_u32 s0, 12
s_cbranch_scc1 -116
s_cmp_eq_u32 s0, 13
s_cbranch_scc1 -104
s_cmp_eq_u32 s0, 14
s_cbranch_scc1 -92
s_cmp_eq_u32 s0, 15
s_cbranch_scc1 -80
s_cmp_eq_u32 s0, 16
s_cbranch_scc1 -68
s_cmp_eq_u32 s0, 17
s_cbranch_scc1 -56
s_cmp_eq_u32 s0, 18
s_cbranch_scc1 -44
s_cmp_eq_u32 s0, 19
s_cbranch_scc1 -32
s_cmp_eq_u32 s0, 20
s_cbranch_scc1 -20
s_cmp_eq_u32 s0, 21
s_cbranch_scc1 -8
s_endpgm
;;; shape: 100 narrowed EXEC scopes
v_cmpx_gt_f32 vcc, 0, v0
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 0, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v1
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 1, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v2
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 2, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v3
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 3, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v4
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 4, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v5
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 5, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v6
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 6, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v7
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 7, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v0
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 8, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v1
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 9, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v2
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 10, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v3
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 11, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v4
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 12, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v5
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 13, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v6
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 14, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v7
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 15, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v0
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 16, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v1
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 17, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v2
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 18, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v3
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 19, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v4
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 20, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v5
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 21, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v6
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 22, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v7
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 23, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v0
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 24, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v1
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 25, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v2
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 26, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v3
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 27, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v4
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 28, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v5
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 29, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v6
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 30, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v7
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 31, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v0
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 32, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v1
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 33, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v2
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 34, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v3
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 35, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v4
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 36, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v5
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 37, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v6
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 38, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v7
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 39, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v0
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 40, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v1
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 41, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v2
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 42, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v3
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 43, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v4
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 44, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v5
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 45, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v6
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 46, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v7
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 47, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v0
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 48, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v1
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 49, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v2
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 50, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v3
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 51, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v4
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 52, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v5
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 53, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v6
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 54, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v7
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 55, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v0
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 56, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v1
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 57, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v2
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 58, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v3
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 59, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v4
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 60, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v5
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 61, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v6
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 62, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v7
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 63, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v0
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 0, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v1
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 1, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v2
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 2, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v3
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 3, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v4
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 4, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v5
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 5, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v6
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 6, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v7
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 7, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v0
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 8, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v1
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 9, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v2
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 10, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v3
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 11, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v4
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 12, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v5
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 13, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v6
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 14, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v7
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 15, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v0
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 16, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v1
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 17, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v2
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 18, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v3
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 19, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v4
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 20, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v5
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 21, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v6
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 22, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v7
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 23, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v0
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 24, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v1
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 25, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v2
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 26, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v3
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 27, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v4
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 28, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v5
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 29, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v6
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 30, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v7
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 31, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v0
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 32, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v1
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 33, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v2
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 34, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v3
s_and_saveexec_b64 s[2:3], vcc
v_add_i32 v1, vcc, 35, v1
s_cbranch_execz 1
v_add_i32 v2, vcc, 0, v2
s_mov_b64 exec, s[2:3]
s_endpgm
;;; shape: 300 exits from a loop in a loop
s_nop 0
s_nop 0
s_nop 0
s_cbranch_scc1 600
s_nop 0
s_cbranch_scc1 598
s_nop 0
s_cbranch_scc1 596
s_nop 0
s_cbranch_scc1 594
s_nop 0
s_cbranch_scc1 592
s_nop 0
s_cbranch_scc1 590
s_nop 0
s_cbranch_scc1 588
s_nop 0
s_cbranch_scc1 586
s_nop 0
s_cbranch_scc1 584
s_nop 0
s_cbranch_scc1 582
s_nop 0
s_cbranch_scc1 580
s_nop 0
s_cbranch_scc1 578
s_nop 0
s_cbranch_scc1 576
s_nop 0
s_cbranch_scc1 574
s_nop 0
s_cbranch_scc1 572
s_nop 0
s_cbranch_scc1 570
s_nop 0
s_cbranch_scc1 568
s_nop 0
s_cbranch_scc1 566
s_nop 0
s_cbranch_scc1 564
s_nop 0
s_cbranch_scc1 562
s_nop 0
s_cbranch_scc1 560
s_nop 0
s_cbranch_scc1 558
s_nop 0
s_cbranch_scc1 556
s_nop 0
s_cbranch_scc1 554
s_nop 0
s_cbranch_scc1 552
s_nop 0
s_cbranch_scc1 550
s_nop 0
s_cbranch_scc1 548
s_nop 0
s_cbranch_scc1 546
s_nop 0
s_cbranch_scc1 544
s_nop 0
s_cbranch_scc1 542
s_nop 0
s_cbranch_scc1 540
s_nop 0
s_cbranch_scc1 538
s_nop 0
s_cbranch_scc1 536
s_nop 0
s_cbranch_scc1 534
s_nop 0
s_cbranch_scc1 532
s_nop 0
s_cbranch_scc1 530
s_nop 0
s_cbranch_scc1 528
s_nop 0
s_cbranch_scc1 526
s_nop 0
s_cbranch_scc1 524
s_nop 0
s_cbranch_scc1 522
s_nop 0
s_cbranch_scc1 520
s_nop 0
s_cbranch_scc1 518
s_nop 0
s_cbranch_scc1 516
s_nop 0
s_cbranch_scc1 514
s_nop 0
s_cbranch_scc1 512
s_nop 0
s_cbranch_scc1 510
s_nop 0
s_cbranch_scc1 508
s_nop 0
s_cbranch_scc1 506
s_nop 0
s_cbranch_scc1 504
s_nop 0
s_cbranch_scc1 502
s_nop 0
s_cbranch_scc1 500
s_nop 0
s_cbranch_scc1 498
s_nop 0
s_cbranch_scc1 496
s_nop 0
s_cbranch_scc1 494
s_nop 0
s_cbranch_scc1 492
s_nop 0
s_cbranch_scc1 490
s_nop 0
s_cbranch_scc1 488
s_nop 0
s_cbranch_scc1 486
s_nop 0
s_cbranch_scc1 484
s_nop 0
s_cbranch_scc1 482
s_nop 0
s_cbranch_scc1 480
s_nop 0
s_cbranch_scc1 478
s_nop 0
s_cbranch_scc1 476
s_nop 0
s_cbranch_scc1 474
s_nop 0
s_cbranch_scc1 472
s_nop 0
s_cbranch_scc1 470
s_nop 0
s_cbranch_scc1 468
s_nop 0
s_cbranch_scc1 466
s_nop 0
s_cbranch_scc1 464
s_nop 0
s_cbranch_scc1 462
s_nop 0
s_cbranch_scc1 460
s_nop 0
s_cbranch_scc1 458
s_nop 0
s_cbranch_scc1 456
s_nop 0
s_cbranch_scc1 454
s_nop 0
s_cbranch_scc1 452
s_nop 0
s_cbranch_scc1 450
s_nop 0
s_cbranch_scc1 448
s_nop 0
s_cbranch_scc1 446
s_nop 0
s_cbranch_scc1 444
s_nop 0
s_cbranch_scc1 442
s_nop 0
s_cbranch_scc1 440
s_nop 0
s_cbranch_scc1 438
s_nop 0
s_cbranch_scc1 436
s_nop 0
s_cbranch_scc1 434
s_nop 0
s_cbranch_scc1 432
s_nop 0
s_cbranch_scc1 430
s_nop 0
s_cbranch_scc1 428
s_nop 0
s_cbranch_scc1 426
s_nop 0
s_cbranch_scc1 424
s_nop 0
s_cbranch_scc1 422
s_nop 0
s_cbranch_scc1 420
s_nop 0
s_cbranch_scc1 418
s_nop 0
s_cbranch_scc1 416
s_nop 0
s_cbranch_scc1 414
s_nop 0
s_cbranch_scc1 412
s_nop 0
s_cbranch_scc1 410
s_nop 0
s_cbranch_scc1 408
s_nop 0
s_cbranch_scc1 406
s_nop 0
s_cbranch_scc1 404
s_nop 0
s_cbranch_scc1 402
s_nop 0
s_cbranch_scc1 400
s_nop 0
s_cbranch_scc1 398
s_nop 0
s_cbranch_scc1 396
s_nop 0
s_cbranch_scc1 394
s_nop 0
s_cbranch_scc1 392
s_nop 0
s_cbranch_scc1 390
s_nop 0
s_cbranch_scc1 388
s_nop 0
s_cbranch_scc1 386
s_nop 0
s_cbranch_scc1 384
s_nop 0
s_cbranch_scc1 382
s_nop 0
s_cbranch_scc1 380
s_nop 0
s_cbranch_scc1 378
s_nop 0
s_cbranch_scc1 376
s_nop 0
s_cbranch_scc1 374
s_nop 0
s_cbranch_scc1 372
s_nop 0
s_cbranch_scc1 370
s_nop 0
s_cbranch_scc1 368
s_nop 0
s_cbranch_scc1 366
s_nop 0
s_cbranch_scc1 364
s_nop 0
s_cbranch_scc1 362
s_nop 0
s_cbranch_scc1 360
s_nop 0
s_cbranch_scc1 358
s_nop 0
s_cbranch_scc1 356
s_nop 0
s_cbranch_scc1 354
s_nop 0
s_cbranch_scc1 352
s_nop 0
s_cbranch_scc1 350
s_nop 0
s_cbranch_scc1 348
s_nop 0
s_cbranch_scc1 346
s_nop 0
s_cbranch_scc1 344
s_nop 0
s_cbranch_scc1 342
s_nop 0
s_cbranch_scc1 340
s_nop 0
s_cbranch_scc1 338
s_nop 0
s_cbranch_scc1 336
s_nop 0
s_cbranch_scc1 334
s_nop 0
s_cbranch_scc1 332
s_nop 0
s_cbranch_scc1 330
s_nop 0
s_cbranch_scc1 328
s_nop 0
s_cbranch_scc1 326
s_nop 0
s_cbranch_scc1 324
s_nop 0
s_cbranch_scc1 322
s_nop 0
s_cbranch_scc1 320
s_nop 0
s_cbranch_scc1 318
s_nop 0
s_cbranch_scc1 316
s_nop 0
s_cbranch_scc1 314
s_nop 0
s_cbranch_scc1 312
s_nop 0
s_cbranch_scc1 310
s_nop 0
s_cbranch_scc1 308
s_nop 0
s_cbranch_scc1 306
s_nop 0
s_cbranch_scc1 304
s_nop 0
s_cbranch_scc1 302
s_nop 0
s_cbranch_scc1 300
s_nop 0
s_cbranch_scc1 298
s_nop 0
s_cbranch_scc1 296
s_nop 0
s_cbranch_scc1 294
s_nop 0
s_cbranch_scc1 292
s_nop 0
s_cbranch_scc1 290
s_nop 0
s_cbranch_scc1 288
s_nop 0
s_cbranch_scc1 286
s_nop 0
s_cbranch_scc1 284
s_nop 0
s_cbranch_scc1 282
s_nop 0
s_cbranch_scc1 280
s_nop 0
s_cbranch_scc1 278
s_nop 0
s_cbranch_scc1 276
s_nop 0
s_cbranch_scc1 274
s_nop 0
s_cbranch_scc1 272
s_nop 0
s_cbranch_scc1 270
s_nop 0
s_cbranch_scc1 268
s_nop 0
s_cbranch_scc1 266
s_nop 0
s_cbranch_scc1 264
s_nop 0
s_cbranch_scc1 262
s_nop 0
s_cbranch_scc1 260
s_nop 0
s_cbranch_scc1 258
s_nop 0
s_cbranch_scc1 256
s_nop 0
s_cbranch_scc1 254
s_nop 0
s_cbranch_scc1 252
s_nop 0
s_cbranch_scc1 250
s_nop 0
s_cbranch_scc1 248
s_nop 0
s_cbranch_scc1 246
s_nop 0
s_cbranch_scc1 244
s_nop 0
s_cbranch_scc1 242
s_nop 0
s_cbranch_scc1 240
s_nop 0
s_cbranch_scc1 238
s_nop 0
s_cbranch_scc1 236
s_nop 0
s_cbranch_scc1 234
s_nop 0
s_cbranch_scc1 232
s_nop 0
s_cbranch_scc1 230
s_nop 0
s_cbranch_scc1 228
s_nop 0
s_cbranch_scc1 226
s_nop 0
s_cbranch_scc1 224
s_nop 0
s_cbranch_scc1 222
s_nop 0
s_cbranch_scc1 220
s_nop 0
s_cbranch_scc1 218
s_nop 0
s_cbranch_scc1 216
s_nop 0
s_cbranch_scc1 214
s_nop 0
s_cbranch_scc1 212
s_nop 0
s_cbranch_scc1 210
s_nop 0
s_cbranch_scc1 208
s_nop 0
s_cbranch_scc1 206
s_nop 0
s_cbranch_scc1 204
s_nop 0
s_cbranch_scc1 202
s_nop 0
s_cbranch_scc1 200
s_nop 0
s_cbranch_scc1 198
s_nop 0
s_cbranch_scc1 196
s_nop 0
s_cbranch_scc1 194
s_nop 0
s_cbranch_scc1 192
s_nop 0
s_cbranch_scc1 190
s_nop 0
s_cbranch_scc1 188
s_nop 0
s_cbranch_scc1 186
s_nop 0
s_cbranch_scc1 184
s_nop 0
s_cbranch_scc1 182
s_nop 0
s_cbranch_scc1 180
s_nop 0
s_cbranch_scc1 178
s_nop 0
s_cbranch_scc1 176
s_nop 0
s_cbranch_scc1 174
s_nop 0
s_cbranch_scc1 172
s_nop 0
s_cbranch_scc1 170
s_nop 0
s_cbranch_scc1 168
s_nop 0
s_cbranch_scc1 166
s_nop 0
s_cbranch_scc1 164
s_nop 0
s_cbranch_scc1 162
s_nop 0
s_cbranch_scc1 160
s_nop 0
s_cbranch_scc1 158
s_nop 0
s_cbranch_scc1 156
s_nop 0
s_cbranch_scc1 154
s_nop 0
s_cbranch_scc1 152
s_nop 0
s_cbranch_scc1 150
s_nop 0
s_cbranch_scc1 148
s_nop 0
s_cbranch_scc1 146
s_nop 0
s_cbranch_scc1 144
s_nop 0
s_cbranch_scc1 142
s_nop 0
s_cbranch_scc1 140
s_nop 0
s_cbranch_scc1 138
s_nop 0
s_cbranch_scc1 136
s_nop 0
s_cbranch_scc1 134
s_nop 0
s_cbranch_scc1 132
s_nop 0
s_cbranch_scc1 130
s_nop 0
s_cbranch_scc1 128
s_nop 0
s_cbranch_scc1 126
s_nop 0
s_cbranch_scc1 124
s_nop 0
s_cbranch_scc1 122
s_nop 0
s_cbranch_scc1 120
s_nop 0
s_cbranch_scc1 118
s_nop 0
s_cbranch_scc1 116
s_nop 0
s_cbranch_scc1 114
s_nop 0
s_cbranch_scc1 112
s_nop 0
s_cbranch_scc1 110
s_nop 0
s_cbranch_scc1 108
s_nop 0
s_cbranch_scc1 106
s_nop 0
s_cbranch_scc1 104
s_nop 0
s_cbranch_scc1 102
s_nop 0
s_cbranch_scc1 100
s_nop 0
s_cbranch_scc1 98
s_nop 0
s_cbranch_scc1 96
s_nop 0
s_cbranch_scc1 94
s_nop 0
s_cbranch_scc1 92
s_nop 0
s_cbranch_scc1 90
s_nop 0
s_cbranch_scc1 88
s_nop 0
s_cbranch_scc1 86
s_nop 0
s_cbranch_scc1 84
s_nop 0
s_cbranch_scc1 82
s_nop 0
s_cbranch_scc1 80
s_nop 0
s_cbranch_scc1 78
s_nop 0
s_cbranch_scc1 76
s_nop 0
s_cbranch_scc1 74
s_nop 0
s_cbranch_scc1 72
s_nop 0
s_cbranch_scc1 70
s_nop 0
s_cbranch_scc1 68
s_nop 0
s_cbranch_scc1 66
s_nop 0
s_cbranch_scc1 64
s_nop 0
s_cbranch_scc1 62
s_nop 0
s_cbranch_scc1 60
s_nop 0
s_cbranch_scc1 58
s_nop 0
s_cbranch_scc1 56
s_nop 0
s_cbranch_scc1 54
s_nop 0
s_cbranch_scc1 52
s_nop 0
s_cbranch_scc1 50
s_nop 0
s_cbranch_scc1 48
s_nop 0
s_cbranch_scc1 46
s_nop 0
s_cbranch_scc1 44
s_nop 0
s_cbranch_scc1 42
s_nop 0
s_cbranch_scc1 40
s_nop 0
s_cbranch_scc1 38
s_nop 0
s_cbranch_scc1 36
s_nop 0
s_cbranch_scc1 34
s_nop 0
s_cbranch_scc1 32
s_nop 0
s_cbranch_scc1 30
s_nop 0
s_cbranch_scc1 28
s_nop 0
s_cbranch_scc1 26
s_nop 0
s_cbranch_scc1 24
s_nop 0
s_cbranch_scc1 22
s_nop 0
s_cbranch_scc1 20
s_nop 0
s_cbranch_scc1 18
s_nop 0
s_cbranch_scc1 16
s_nop 0
s_cbranch_scc1 14
s_nop 0
s_cbranch_scc1 12
s_nop 0
s_cbranch_scc1 10
s_nop 0
s_cbranch_scc1 8
s_nop 0
s_cbranch_scc1 6
s_nop 0
s_cbranch_scc1 4
s_nop 0
s_cbranch_scc1 2
s_cbranch_scc0 -602
s_cbranch_scc0 -604
s_endpgm
