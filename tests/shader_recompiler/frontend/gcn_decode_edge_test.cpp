// Edge cases of the decoder: encoding classification, literals, destination
// counts, control overlays, modifiers, and the fatal paths for bad code.
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {
namespace {

GcnInst Decode(std::vector<u32> words, std::size_t* consumed = nullptr) {
    GcnDecodeContext decoder;
    GcnCodeSlice slice(words);
    GcnInst inst = decoder.decodeInstruction(slice);
    if (consumed) {
        *consumed = slice.position() - words.data();
    }
    return inst;
}

TEST(GcnDecodeEdge, EncodingClassification) {
    struct Case {
        u32 word;
        InstEncoding encoding;
    };
    const Case cases[] = {
        {0xBF800000, InstEncoding::SOPP}, // top byte 0xBF, bit 23 set
        {0xBF000000, InstEncoding::SOPC}, // bit 23 clear
        {0xBE800000, InstEncoding::SOP1}, // SOP1 although the top nibble is SOPK's
        {0xBE000000, InstEncoding::SOPK},    {0xB0000000, InstEncoding::SOPK},
        {0xC4000000, InstEncoding::SMRD},    {0xC0000000, InstEncoding::SMRD},
        {0xC8000000, InstEncoding::VINTRP},  {0xCC000000, InstEncoding::VOP3P},
        {0xD0000000, InstEncoding::VOP3},    {0xD8000000, InstEncoding::DS},
        {0xE0000000, InstEncoding::MUBUF},   {0xE8000000, InstEncoding::MTBUF},
        {0xF0000000, InstEncoding::MIMG},    {0xF8000000, InstEncoding::EXP},
        {0x80000000, InstEncoding::SOP2},    {0x7C000000, InstEncoding::VOPC},
        {0x7E000000, InstEncoding::VOP1},    {0x00000000, InstEncoding::VOP2},
        {0x7A000000, InstEncoding::VOP2},    {0xD4000000, InstEncoding::ILLEGAL},
        {0xDC000000, InstEncoding::ILLEGAL}, // FLAT: not run by this GPU
        {0xE4000000, InstEncoding::ILLEGAL}, {0xEC000000, InstEncoding::ILLEGAL},
        {0xF4000000, InstEncoding::ILLEGAL}, {0xFC000000, InstEncoding::ILLEGAL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetInstructionEncoding(c.word), c.encoding) << std::hex << c.word;
    }
}

TEST(GcnDecodeEdge, IllegalEncodingIsFatal) {
    EXPECT_EXIT(Decode({0xD4000000, 0}), testing::ExitedWithCode(23),
                "Assertion Failed!\nillegal encoding: 0xd4000000");
    EXPECT_EXIT(Decode({0xFC001234, 0}), testing::ExitedWithCode(23),
                "illegal encoding: 0xfc001234");
}

TEST(GcnDecodeEdge, MovWithLiteralToVccHi) {
    std::size_t consumed = 0;
    const GcnInst inst = Decode({0xBEEB03FF, 0xCAFEF00D}, &consumed);
    EXPECT_EQ(inst.encoding, InstEncoding::SOP1);
    EXPECT_EQ(inst.opcode, Opcode::S_MOV_B32);
    EXPECT_EQ(inst.dst[0].field, OperandField::VccHi);
    EXPECT_EQ(inst.src[0].field, OperandField::LiteralConst);
    EXPECT_EQ(inst.src[0].code, 0xCAFEF00Du);
    EXPECT_EQ(inst.length, 8u);
    EXPECT_EQ(consumed, 2u);
}

TEST(GcnDecodeEdge, OnlyOneLiteralIsRead) {
    // s_add_u32 s0, lit, lit: the first literal source takes the dword.
    std::size_t consumed = 0;
    const GcnInst inst = Decode({0x8000FFFF, 0x11111111, 0x22222222}, &consumed);
    EXPECT_EQ(inst.opcode, Opcode::S_ADD_U32);
    EXPECT_EQ(inst.src[0].code, 0x11111111u);
    EXPECT_EQ(inst.src[1].field, OperandField::LiteralConst);
    EXPECT_EQ(inst.src[1].code, 255u);
    EXPECT_EQ(inst.length, 8u);
    EXPECT_EQ(consumed, 2u);
}

TEST(GcnDecodeEdge, AdditionalLiterals) {
    // v_madmk_f32 v0, v1, 0x41200000, v2
    GcnInst madmk = Decode({0x40000501, 0x41200000});
    EXPECT_EQ(madmk.opcode, Opcode::V_MADMK_F32);
    EXPECT_EQ(madmk.src_count, 3u);
    EXPECT_EQ(madmk.src[2].field, OperandField::LiteralConst);
    EXPECT_EQ(madmk.src[2].type, OperandType::Float32);
    EXPECT_EQ(madmk.src[2].code, 0x41200000u);
    EXPECT_EQ(madmk.length, 8u);
    // s_setreg_imm32_b32 hwreg(HW_REG_MODE), 5
    GcnInst setreg = Decode({0xBA80F801, 5});
    EXPECT_EQ(setreg.opcode, Opcode::S_SETREG_IMM32_B32);
    EXPECT_EQ(setreg.src_count, 1u);
    EXPECT_EQ(setreg.src[0].field, OperandField::LiteralConst);
    EXPECT_EQ(setreg.src[0].code, 5u);
    EXPECT_EQ(setreg.control, 0xF801u);
}

TEST(GcnDecodeEdge, SopWithAnyTypes) {
    const GcnInst nop = Decode({0xBF800000});
    EXPECT_EQ(nop.opcode, Opcode::S_NOP);
    EXPECT_EQ(nop.category, InstCategory::FlowControl);
    EXPECT_EQ(nop.dst_count, 0u);
}

// Instructions valid for bonaire whose rows were empty or had no category:
// each decodes with its family's category (words from LLVM's assembler).
TEST(GcnDecodeEdge, ValidInstructionsHaveTheirFamilysCategory) {
    struct Case {
        std::vector<u32> words;
        Opcode opcode;
        InstCategory category;
        u32 family;
    };
    const Case cases[] = {
        {{0xBF8B0001}, Opcode::S_SETKILL, InstCategory::FlowControl, 44}, // s_setkill 1
        {{0xBF8D0001}, Opcode::S_SETHALT, InstCategory::FlowControl, 44}, // s_sethalt 1
        {{0xBE802202}, Opcode::S_RFE_B64, InstCategory::FlowControl, 43}, // s_rfe_b64 s[2:3]
        {{0xBF970003}, Opcode::S_CBRANCH_CDBGSYS, InstCategory::FlowControl, 43},
        {{0xBF980003}, Opcode::S_CBRANCH_CDBGUSER, InstCategory::FlowControl, 43},
        {{0xBF990003}, Opcode::S_CBRANCH_CDBGSYS_OR_USER, InstCategory::FlowControl, 43},
        {{0xBF9A0003}, Opcode::S_CBRANCH_CDBGSYS_AND_USER, InstCategory::FlowControl, 43},
        {{0xD2E40002, 0x04220D04}, Opcode::V_QSAD_U8, InstCategory::VectorALU, 41},
        {{0xD2E60002, 0x04220D04}, Opcode::V_MQSAD_U8, InstCategory::VectorALU, 41},
        {{0xDBF80000, 0x02000001}, Opcode::DS_READ_B96, InstCategory::DataShare, 59},
        {{0xDBFC0000, 0x02000001}, Opcode::DS_READ_B128, InstCategory::DataShare, 59},
        {{0xDB780000, 0x00000201}, Opcode::DS_WRITE_B96, InstCategory::DataShare, 60},
        {{0xDB7C0000, 0x00000201}, Opcode::DS_WRITE_B128, InstCategory::DataShare, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(NameOf(c.opcode));
        const GcnInst inst = Decode(c.words);
        EXPECT_EQ(inst.opcode, c.opcode);
        EXPECT_EQ(inst.category, c.category);
        EXPECT_EQ(inst.inst_class, c.family);
        EXPECT_EQ(inst.length, c.words.size() * 4);
    }
}

TEST(GcnDecodeEdge, DestinationCounts) {
    // v_mad_f32 v0, v1, v2, v3: dst_count 2 although only destination 0 is filled.
    const GcnInst mad = Decode({0xD2820000, 0x040E0501});
    EXPECT_EQ(mad.opcode, Opcode::V_MAD_F32);
    EXPECT_EQ(mad.dst_count, 2u);
    EXPECT_EQ(mad.dst[1].field, OperandField::Undefined);
    EXPECT_EQ(mad.dst[1].type, OperandType::Uint64);
    // v_mad_u64_u32 v[0:1], s[2:3], v4, v5, v[6:7]
    const GcnInst mad64 = Decode({0xD2EC0200, 0x041A0B04});
    EXPECT_EQ(mad64.opcode, Opcode::V_MAD_U64_U32);
    EXPECT_EQ(mad64.dst_count, 1u);
    EXPECT_EQ(mad64.dst[1].field, OperandField::ScalarGPR);
    EXPECT_EQ(mad64.dst[1].code, 2u);
    EXPECT_EQ(mad64.src[2].type, OperandType::Uint64);
    // v_cmp_eq_f32 vcc, v1, v2 names VCC but has no counted destination.
    const GcnInst cmp = Decode({0x7C040501});
    EXPECT_EQ(cmp.dst_count, 0u);
    EXPECT_EQ(cmp.dst[1].field, OperandField::VccLo);
    EXPECT_EQ(cmp.dst[1].code, 106u);
    EXPECT_EQ(cmp.dst[1].type, OperandType::Uint64);
    // v_add_i32 v0, vcc, v1, v2 keeps dst_count 1 with the carry in destination 1.
    const GcnInst add = Decode({0x4A000501});
    EXPECT_EQ(add.dst_count, 1u);
    EXPECT_EQ(add.dst[1].field, OperandField::VccLo);
}

TEST(GcnDecodeEdge, Vop3bCarryRegisterIsNotAModifier) {
    // v_add_i32_e64 v0, s[16:17], v1, v2: bits 8-14 hold 16, which overlaps
    // the ABS/CLAMP/OPSEL positions of the other VOP3 form.
    const GcnInst inst = Decode({0xD24A1000, 0x00020501});
    EXPECT_EQ(inst.opcode, Opcode::V_ADD_I32);
    EXPECT_EQ(inst.dst[1].code, 16u);
    for (const InstOperand& src : inst.src) {
        EXPECT_FALSE(src.abs);
        EXPECT_FALSE(src.op_sel);
    }
    EXPECT_FALSE(inst.dst[0].clamp);
    EXPECT_FALSE(inst.dst[0].op_sel);
}

TEST(GcnDecodeEdge, Vop3Modifiers) {
    // v_mad_f32 v0, |v1|, v2, v3 clamp mul:2
    const GcnInst inst = Decode({0xD2820900, 0x0C0E0501});
    EXPECT_TRUE(inst.src[0].abs);
    EXPECT_FALSE(inst.src[1].abs);
    EXPECT_TRUE(inst.dst[0].clamp);
    EXPECT_EQ(inst.dst[0].multiplier, 2.0f);
    // v_mad_f32 v0, -v1, -v2, -v3 div:2
    const GcnInst neg = Decode({0xD2820000, 0xF80E0501});
    EXPECT_TRUE(neg.src[0].neg && neg.src[1].neg && neg.src[2].neg);
    EXPECT_EQ(neg.dst[0].multiplier, 0.5f);
}

TEST(GcnDecodeEdge, ControlOverlays) {
    // s_load_dwordx4 s[8:11], s[2:3], 0x10: count 4 replaces the base bits.
    const GcnInst smrd = Decode({0xC0840310});
    EXPECT_EQ(smrd.opcode, Opcode::S_LOAD_DWORDX4);
    EXPECT_EQ((smrd.control >> 9) & 0x1F, 4u);
    EXPECT_EQ(smrd.control & 0xFF, 0x10u);
    EXPECT_EQ(smrd.src[0].code, 1u); // raw base field: s[2:3]
    // buffer_load_dwordx3 v[1:3], v2, s[4:7], s3 offen: count 3, 12 bytes.
    const GcnInst mubuf = Decode({0xE03C1000, 0x03010102});
    EXPECT_EQ(mubuf.opcode, Opcode::BUFFER_LOAD_DWORDX3);
    EXPECT_EQ((mubuf.control >> 56) & 7, 3u);
    EXPECT_EQ(mubuf.control >> 59, 12u);
    EXPECT_EQ(mubuf.src[3].code, 3u); // SOFFSET still read as a source
    // tbuffer_load_format_xy: count 2 in bits 56-58.
    const GcnInst mtbuf = Decode({0xE8011000, 0x00010102});
    EXPECT_EQ(mtbuf.opcode, Opcode::TBUFFER_LOAD_FORMAT_XY);
    EXPECT_EQ((mtbuf.control >> 56) & 7, 2u);
    // ds_write2_b32 v1, v2, v3 offset0:4 offset1:8: dual and size32 flags.
    const GcnInst ds = Decode({0xD8380804, 0x00030201});
    EXPECT_EQ(ds.opcode, Opcode::DS_WRITE2_B32);
    EXPECT_EQ((ds.control >> 18) & 0xFF, (1u << 0) | (1u << 6));
    EXPECT_EQ(ds.control & 0xFFFF, 0x0804u);
    // ds_read_i8 v10, v1: sign and size8.
    const GcnInst ds8 = Decode({0xD8E40000, 0x0A000001});
    EXPECT_EQ(ds8.opcode, Opcode::DS_READ_I8);
    EXPECT_EQ((ds8.control >> 18) & 0xFF, (1u << 1) | (1u << 4));
}

TEST(GcnDecodeEdge, ImageModifiers) {
    EXPECT_EQ(GcnDecodeContext::getMimgModifier(Opcode::IMAGE_SAMPLE), 0u);
    EXPECT_EQ(GcnDecodeContext::getMimgModifier(Opcode::IMAGE_GATHER4), 0u);
    EXPECT_EQ(GcnDecodeContext::getMimgModifier(Opcode::IMAGE_SAMPLE_C_CD_CL_O),
              MimgModifier::Compare | MimgModifier::CoarseDerivative | MimgModifier::LodClamp |
                  MimgModifier::Offset);
    EXPECT_EQ(GcnDecodeContext::getMimgModifier(Opcode::IMAGE_SAMPLE_C_B_CL_O),
              MimgModifier::Compare | MimgModifier::Bias | MimgModifier::LodClamp |
                  MimgModifier::Offset);
    EXPECT_EQ(GcnDecodeContext::getMimgModifier(Opcode::IMAGE_GATHER4_C_LZ),
              MimgModifier::Compare | MimgModifier::LodZero);
    // The set lands in control bits 26-57.
    const GcnInst inst = Decode({0xF0B00F00, 0x00820004}); // image_sample_c_l (local 44)
    EXPECT_EQ(inst.opcode, Opcode::IMAGE_SAMPLE_C_L);
    EXPECT_EQ((inst.control >> 26) & 0xFFFFFFFF, GcnDecodeContext::getMimgModifier(inst.opcode));
}

TEST(GcnDecodeEdge, OpcodeMapping) {
    EXPECT_EQ(GcnDecodeContext::mapEncodingOp(InstEncoding::VOP3, Opcode::V_CMP_EQ_F32), 2u);
    EXPECT_EQ(GcnDecodeContext::mapEncodingOp(InstEncoding::VOP3, Opcode::V_ADD_F32), 259u);
    EXPECT_EQ(GcnDecodeContext::mapEncodingOp(InstEncoding::VOP3, Opcode::V_MOV_B32), 385u);
    EXPECT_EQ(GcnDecodeContext::mapEncodingOp(InstEncoding::VOP3, Opcode::V_MAD_F32), 321u);
    EXPECT_EQ(GcnDecodeContext::mapEncodingOp(InstEncoding::SMRD, Opcode::S_MEMTIME), 30u);
    EXPECT_EQ(GcnDecodeContext::getOpMapOffset(InstEncoding::ILLEGAL), 0u);
    EXPECT_EQ(GcnDecodeContext::getEncodingLength(InstEncoding::ILLEGAL), 0u);
    EXPECT_EQ(GcnDecodeContext::getOperandField(300), OperandField::VectorGPR);
    EXPECT_EQ(GcnDecodeContext::getOperandField(150), OperandField::SignedConstIntPos);
    EXPECT_EQ(GcnDecodeContext::getOperandField(200), OperandField::SignedConstIntNeg);
    EXPECT_EQ(GcnDecodeContext::getOperandField(105), static_cast<OperandField>(105));
    EXPECT_EQ(static_cast<u32>(Opcode::EXP), 2108u);
    EXPECT_EQ(static_cast<u32>(Opcode::V_PK_MAD_I16), 2109u);
    EXPECT_EQ(static_cast<u32>(Opcode::IMAGE_SAMPLE_CL), 2029u);
    EXPECT_EQ(static_cast<u32>(Opcode::IMAGE_SAMPLE_C_CD_CL_O), 2107u);
}

TEST(GcnDecodeEdge, FormatTableLookups) {
    EXPECT_EQ(InstructionFormat(InstEncoding::DS, 53).inst_class, 73u); // DS_SWIZZLE_B32
    EXPECT_EQ(InstructionFormat(InstEncoding::MTBUF, 0).inst_class, 53u);
    EXPECT_EQ(InstructionFormat(InstEncoding::MUBUF, 3).inst_class, 53u);
    // Rows beyond a table read as empty instead of past it.
    EXPECT_FALSE(InstructionFormat(InstEncoding::VOP2, 63).IsComplete());
    EXPECT_FALSE(InstructionFormat(InstEncoding::VOP3, 5000).IsComplete());
    EXPECT_EQ(FormatRowCount(InstEncoding::VOP3), 883u);
    EXPECT_EXIT(InstructionFormat(InstEncoding::ILLEGAL, 0), testing::ExitedWithCode(23),
                "Unreachable code!");
}

TEST(GcnDecodeEdge, IncompleteRowsAreFatal) {
    struct Case {
        std::vector<u32> words;
        const char* message;
    };
    const Case cases[] = {
        // SOP2 local 12 has neither a name nor a row: named by its field.
        {{0x86000000},
         "Instruction format table incomplete for opcode SOP2 #12 \\(12, encoding = 0x80000000\\)"},
        // SOPK local 28 (0xBE0xxxxx) lies beyond the SOPK table: its unified
        // number 73 is SOP1's, whose name must not appear.
        {{0xBE000000}, "incomplete for opcode SOPK #28 \\(73, encoding = 0xb0000000\\)"},
        // S_GETREG_REGRD_B32 is named but has no row.
        {{0xBA000000}, "opcode S_GETREG_REGRD_B32 \\(65, encoding = 0xb0000000\\)"},
        // VOP2 local 61 lies beyond the VOP2 table.
        {{0x7A000000}, "opcode VOP2 #61 \\(474, encoding = 0x0\\)"},
        // VOP1 local 90 lies beyond the VOP1 table.
        {{0x7E00B400}, "opcode VOP1 #90 \\(563, encoding = 0x7e000000\\)"},
        // VOP3 local 500 maps to an empty row.
        {{0xD3E80000, 0}, "opcode VOP3 #500 \\(1059, encoding = 0xd0000000\\)"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(Decode(c.words), testing::ExitedWithCode(23), c.message)
            << std::hex << c.words[0];
    }
}

TEST(GcnDecodeEdge, CodeCutOffIsFatal) {
    // A VOP3 first dword at the very end, and a literal that is missing.
    EXPECT_EXIT(Decode({0xD2820000}), testing::ExitedWithCode(23),
                "GCN code ends inside an instruction");
    EXPECT_EXIT(Decode({0xBEEB03FF}), testing::ExitedWithCode(23),
                "GCN code ends inside an instruction");
}

TEST(GcnDecodeEdge, SdwaOutsideVectorEncodingsWarns) {
    // s_add_u32 s0, <code 249>, s1 reads the extra dword and warns once.
    testing::internal::CaptureStderr();
    std::size_t consumed = 0;
    const GcnInst inst = Decode({0x800001F9, 0x12345678}, &consumed);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(inst.length, 8u);
    EXPECT_EQ(consumed, 2u);
    EXPECT_EQ(inst.src[0].field, OperandField::Sdwa);
    EXPECT_EQ(inst.src[0].code, 0x12345678u); // the SDWA dword, as for the other encodings
    const std::string warning = "illegal instruction: SDWA used outside VOP1/VOP2/VOPC";
    const auto first = err.find(warning);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << "warned more than once";
}

TEST(GcnDecodeEdge, SdwaOnVop2) {
    // v_add_f32 v1, sdwa(v2), v3 with src0 sel 1, neg; dst sel 2, clamp.
    const u32 sdwa = 2 | (2u << 8) | (1u << 13) | (1u << 16) | (1u << 20);
    const GcnInst inst = Decode({0x060206F9, sdwa});
    EXPECT_EQ(inst.opcode, Opcode::V_ADD_F32);
    EXPECT_EQ(inst.src[0].field, OperandField::VectorGPR);
    EXPECT_EQ(inst.src[0].code, 2u);
    EXPECT_EQ(inst.src[0].sel, 1u);
    EXPECT_TRUE(inst.src[0].neg);
    EXPECT_EQ(inst.src[1].field, OperandField::VectorGPR);
    EXPECT_EQ(inst.dst[0].sel, 2u);
    EXPECT_TRUE(inst.dst[0].clamp);
    EXPECT_EQ(inst.length, 8u);
}

TEST(GcnDecodeEdge, DppControls) {
    // v_mov_b32 v1, dpp(v2) quad_perm 0x10 logs an error and decodes.
    testing::internal::CaptureStderr();
    const u32 dpp = 2 | (0x10u << 8) | (0xFu << 24) | (0xFu << 28);
    const GcnInst inst = Decode({0x7E0202FA, dpp});
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(inst.src[0].dpp.has_value());
    EXPECT_EQ(inst.src[0].dpp->ctrl, static_cast<u32>(DppCtrl::DppQuadPerm));
    EXPECT_EQ(inst.src[0].dpp->value, 0x10u);
    EXPECT_EQ(inst.src[0].code, 2u);
    EXPECT_EQ(inst.length, 8u);
    EXPECT_NE(err.find("unhandled DPP operation: DppQuadPerm (0x0), value 16"), std::string::npos)
        << err;
    // row_shl:3
    const GcnInst shl = Decode({0x7E0202FA, 2 | (0x103u << 8)});
    EXPECT_EQ(shl.src[0].dpp->ctrl, static_cast<u32>(DppCtrl::DppRowSL));
    EXPECT_EQ(shl.src[0].dpp->value, 3u);
    // Wave shifts are not supported.
    EXPECT_EXIT(Decode({0x7E0202FA, 2 | (0x130u << 8)}), testing::ExitedWithCode(23),
                "Unreachable code!\nmalformed dpp_ctrl");
}

TEST(GcnDecodeEdge, BranchPredicates) {
    const GcnInst branch = Decode({0xBF82FFFD}); // s_branch -3
    EXPECT_TRUE(branch.IsUnconditionalBranch());
    EXPECT_TRUE(branch.IsTerminateInstruction());
    EXPECT_EQ(branch.BranchTarget(0x20), 0x20u + 4 - 12);
    const GcnInst scc1 = Decode({0xBF850010}); // s_cbranch_scc1 16
    EXPECT_TRUE(scc1.IsConditionalBranch());
    EXPECT_EQ(scc1.BranchTarget(0), 4u + 64);
    const GcnInst cmpx = Decode({0x7C220501}); // v_cmpx_lt_f32
    EXPECT_TRUE(cmpx.IsCmpx());
    EXPECT_FALSE(Decode({0x7C040501}).IsCmpx());
    const GcnInst fork = Decode({0x95800402}); // s_cbranch_g_fork s[2:3], s[4:5]
    EXPECT_TRUE(fork.IsFork());
    const GcnInst debug = Decode({0xBF970000}); // s_cbranch_cdbgsys
    EXPECT_EXIT((void)debug.IsConditionalBranch(), testing::ExitedWithCode(23),
                "Assertion Failed!\nUnimplemented code!");
}

} // namespace
} // namespace Shader::Gcn

namespace Shader::Gcn {
namespace {

// The compare-with-EXEC predicate agrees with the opcode names.
TEST(GcnDecodeEdge, CmpxPredicateMatchesNames) {
    u32 cmpx = 0;
    for (u32 value = 0; value < OpcodeValueCount; ++value) {
        const std::string_view name = NameOf(static_cast<Opcode>(value));
        if (name.empty()) {
            continue;
        }
        GcnInst inst;
        inst.opcode = static_cast<Opcode>(value);
        const bool named = name.starts_with("V_CMPX_") || name.starts_with("V_CMPSX_");
        EXPECT_EQ(inst.IsCmpx(), named) << name;
        cmpx += named;
    }
    EXPECT_EQ(cmpx, 16u * 4 + 9 + 9 + 8 + 8);
}

// Every named opcode maps back to its own row, and the rows' counts agree
// with the generated tables.
TEST(GcnDecodeEdge, NamesAndRowsAreConsistent) {
    EXPECT_EQ(NameOf(Opcode::S_ADD_U32), "S_ADD_U32");
    EXPECT_EQ(NameOf(Opcode::IMAGE_ATOMIC_RSUB), "IMAGE_ATOMIC_RSUB");
    EXPECT_EQ(NameOf(Opcode::S_DCACHE_INV_VOL), "S_DCACHE_INV_VOL");
    EXPECT_EQ(NameOf(static_cast<Opcode>(12)), "");
    EXPECT_EQ(NameOf(static_cast<Opcode>(OpcodeValueCount)), "");
    EXPECT_EQ(NameOf(InstEncoding::VOP3), "VOP3");
    EXPECT_EQ(NameOf(InstEncoding::ILLEGAL), "ILLEGAL");
    u32 named = 0;
    for (u32 value = 0; value < OpcodeValueCount; ++value) {
        named += !NameOf(static_cast<Opcode>(value)).empty();
    }
    EXPECT_EQ(named, 908u); // 906 names plus two gfx7 additions
}

} // namespace
} // namespace Shader::Gcn
