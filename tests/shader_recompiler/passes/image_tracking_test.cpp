// Resource tracking of images, samplers and fmasks: descriptor sources (user
// data, the flattened table, literal samplers, masked sampler words),
// entries and their keys, coordinates of storage accesses, the specific
// sample operations, FMask reads and full lists.
#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "frontend/gcn_asm.h"
#include "pass_fixture.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/recompiler.h"
#include "support/refusal.h"
#include "video_core/amdgpu/defs/resource.h"

namespace {

using namespace pass_testing;
namespace Opt = Shader::Optimization;
using AmdGpu::ImageType;

// Three bits per destination channel, red lowest. Selects 4 to 7 pick the texel's x, y, z and w,
// so this is the order that changes nothing: 4 + 40 + 384 + 3584 = 0xFAC.
constexpr u32 kIdentitySelects = 4 | (5 << 3) | (6 << 6) | (7 << 9);

// T# words: address 0x1000 << 8, the data and number formats, a 64x32 image
// of the given type and destination selects.
std::array<u32, 8> Tsharp(ImageType type, u32 dfmt = 10, u32 nfmt = 0,
                          u32 selects = kIdentitySelects) {
    std::array<u32, 8> dw{};
    dw[0] = 0x1000;
    dw[1] = dfmt << 20 | nfmt << 26;
    // Width and height are stored less one, the height from bit 14 up: 63 and 31 for 64x32.
    dw[2] = 63 | 31 << 14;
    // The type takes the top four bits, clear of the twelve bits of selects.
    dw[3] = selects | static_cast<u32>(type) << 28;
    // The pitch, also stored less one, starts at bit 13; the depth field below it stays 0.
    dw[4] = 63 << 13;
    return dw;
}

// Builds one block by hand and runs resource tracking over it without the flattening pass. The
// helpers therefore write descriptor words straight into info.flattened_ud_buf, where register n
// is dword n, and emit the reads that lead the pass to them. A test adds its accesses, calls Run
// or RunAndPrint once, then checks the lists in info and the rewritten instructions.
class ImageTrackingTest : public PassFixture {
protected:
    Block* block = NewBlock();
    IREmitter ir{*block};
    Shader::Profile profile{};
    Shader::Gcn::Block cfg{};

    ImageTrackingTest() {
        // The block borrows the fixture's own member, which lives as long as the test.
        block->cfg_block = &cfg;
        // Room for the 16 user-data words and a small table behind them. A test that needs more
        // has to assign a larger buffer before it places descriptors.
        info.flattened_ud_buf.assign(64, 0u);
    }
    // A T# in user-data registers `first`..`first + 7`; the program names it
    // by its first register, as the translator does.
    Value UserImage(u32 first, const std::array<u32, 8>& words) {
        // Copies eight words without a bounds check, so `first` + 8 must stay within the buffer.
        // Two images whose ranges overlap would overwrite each other's words.
        std::copy(words.begin(), words.end(), info.flattened_ud_buf.begin() + first);
        return ir.GetUserData(Sgpr(first));
    }
    // An S# in user-data registers `first`..`first + 3`.
    Value UserSampler(u32 first, u32 word0 = 0) {
        // Sets the first word alone; the other three keep what the buffer holds, which is zero in
        // a fresh fixture.
        info.flattened_ud_buf[first] = word0;
        // Unlike an image, a sampler is named by all four of its words. Tests rely on this
        // composite: they replace its argument 0 to put a masked or selected first word in front
        // of the pass.
        return ir.CompositeConstruct(ir.GetUserData(Sgpr(first)), ir.GetUserData(Sgpr(first + 1)),
                                     ir.GetUserData(Sgpr(first + 2)),
                                     ir.GetUserData(Sgpr(first + 3)));
    }
    // What z and w mean depends on the access: for a 2D image with the lod flag z is the level,
    // and for a multisampled one w is the sample number.
    Value Coords(u32 x, u32 y, u32 z, u32 w) {
        return ir.CompositeConstruct(ir.Imm32(x), ir.Imm32(y), ir.Imm32(z), ir.Imm32(w));
    }
    // A raw sample with address words from v0 upwards.
    Value Sample(const Value& image, const Value& sampler, TextureInstInfo flags) {
        // Thirteen address words: three composites of four and the last one on its own. Which word
        // holds what is decided by the flags, so the tests give no names to them here.
        std::array<Value, 13> words;
        for (u32 i = 0; i < words.size(); ++i) {
            // In the printed text a word used as a float shows as a register read and a bit cast.
            // It thus takes two value numbers: v0 is %1 and %2, v1 is %3 and %4.
            words[i] = ir.GetVectorReg<F32>(Vgpr(i));
        }
        const Value body1 = ir.CompositeConstruct(words[0], words[1], words[2], words[3]);
        const Value body2 = ir.CompositeConstruct(words[4], words[5], words[6], words[7]);
        const Value body3 = ir.CompositeConstruct(words[8], words[9], words[10], words[11]);
        return ir.ImageSampleRaw(image, sampler, body1, body2, body3, words[12], flags);
    }
    // For tests that look at the lists in info or at single instructions. The block still holds
    // what the pass left unused, so value numbers in expected text do not apply after this alone.
    void Run() {
        Opt::ResourceTrackingPass(program, profile);
    }
    // The pass, then folding and clean-up as the pipeline does.
    std::string RunAndPrint() {
        Run();
        // Folding works on the post order, so that has to exist first. Folding turns the pass's
        // arithmetic on literals into plain operands and the clean-up drops what lost its users;
        // the value numbers in the expected strings hold after both.
        MakePostOrder();
        Opt::ConstantPropagationPass(program.post_order_blocks);
        Clean();
        return Text();
    }
    // Gives the first match in block order, or null if there is none, so callers assert the result
    // before reading its arguments.
    const Inst* Find(Opcode op) const {
        for (const Inst& inst : *block) {
            if (inst.GetOpcode() == op) {
                return &inst;
            }
        }
        return nullptr;
    }
};

TEST_F(ImageTrackingTest, StorageReadOfA2DImageSplitsCoordinatesAndLevel) {
    TextureInstInfo flags{};
    // With the lod flag on a plain 2D image the third address word is the level. User data 1
    // therefore moves out of the coordinates into ImageRead's third argument, and the coordinate
    // pair keeps user data 0 and the literal 2. The sample argument stays null because the image
    // is not multisampled.
    flags.lod = 1;
    ir.Reference(ir.ImageRead(UserImage(8, Tsharp(ImageType::Color2D)),
                              ir.CompositeConstruct(ir.GetUserData(Sgpr(0)), ir.Imm32(2u),
                                                    ir.GetUserData(Sgpr(1)), ir.Imm32(0u)),
                              {}, {}, flags));
    EXPECT_EQ(RunAndPrint(), R"(Block $0
%1     = GetUserData SGPR1 (uses: 1)
%2     = GetUserData SGPR0 (uses: 1)
%3     = CompositeConstructU32x2 %2, #2 (uses: 1)
%4     = ImageRead #0, %3, %1, <null> (uses: 1)
         Reference %4

)");
    ASSERT_EQ(info.images.size(), 1u);
    EXPECT_EQ(info.images[0].sharp_idx, 8u);
    EXPECT_FALSE(info.images[0].is_written);
    EXPECT_EQ(info.images[0].mip_fallback_mode, 0u);
}

TEST_F(ImageTrackingTest, OneImageWithAndWithoutArrayFlagGivesTwoEntries) {
    const auto words = Tsharp(ImageType::Color2DArray);
    TextureInstInfo array{};
    // The array flag is part of an entry's key, next to the place of the T#. The flagged read
    // makes entry 0 and the plain read entry 1; the write, also without the flag, joins entry 1
    // and marks it as written. Entry 0 must stay unwritten although both entries name the same
    // words.
    array.da = 1;
    ir.Reference(ir.ImageRead(UserImage(8, words), Coords(1, 2, 3, 0), {}, {}, array));
    ir.Reference(ir.ImageRead(UserImage(8, words), Coords(1, 2, 3, 0), {}, {}, {}));
    ir.ImageWrite(
        UserImage(8, words), Coords(1, 2, 3, 0), {}, {},
        ir.CompositeConstruct(ir.Imm32(1.0f), ir.Imm32(2.0f), ir.Imm32(3.0f), ir.Imm32(4.0f)), {});
    Run();
    ASSERT_EQ(info.images.size(), 2u);
    EXPECT_TRUE(info.images[0].is_array);
    EXPECT_FALSE(info.images[1].is_array);
    EXPECT_FALSE(info.images[0].is_written);
    EXPECT_TRUE(info.images[1].is_written);
    EXPECT_EQ(info.images[0].sharp_idx, info.images[1].sharp_idx);
}

// The sharp of a flattened table: ReadConst carries its dword in the
// flattened buffer as its flag word.
TEST_F(ImageTrackingTest, ImageFromTheFlattenedTable) {
    const auto words = Tsharp(ImageType::Color2D);
    std::copy(words.begin(), words.end(), info.flattened_ud_buf.begin() + 24);
    const U32 first = ir.ReadConst(
        ir.CompositeConstruct(ir.GetUserData(Sgpr(2)), ir.GetUserData(Sgpr(3))), ir.Imm32(8u));
    // Set by hand here, as no flattening pass runs. The flag, 24, is what has to end up in
    // sharp_idx; the read's own offset, 8, counts from the start of its table and is not a place
    // in the flattened buffer.
    first.InstRaw()->SetFlags(24u);
    ir.Reference(ir.ImageRead(first, Coords(1, 2, 0, 0), {}, {}, {}));
    Run();
    ASSERT_EQ(info.images.size(), 1u);
    EXPECT_EQ(info.images[0].sharp_idx, 24u);
}

TEST_F(ImageTrackingTest, StorageWriteIsInverseSwizzledAndConverted) {
    // Format5_6_5 swaps red and blue; Uscaled converts on write.
    ir.ImageWrite(
        UserImage(8, Tsharp(ImageType::Color2D, 16, 2)), Coords(1, 2, 0, 0), {}, {},
        ir.CompositeConstruct(ir.GetVectorReg<F32>(Vgpr(0)), ir.GetVectorReg<F32>(Vgpr(1)),
                              ir.GetVectorReg<F32>(Vgpr(2)), ir.GetVectorReg<F32>(Vgpr(3))),
        {});
    const std::string text = RunAndPrint();
    // In a shuffle of two four-component vectors the indices 4 to 7 pick from the second one. 6,
    // 5, 4, 7 thus gives its z, y, x, w: red and blue exchanged, green and alpha in place.
    EXPECT_NE(text.find("CompositeShuffleF32x4 %11, %9, #6, #5, #4, #7"), std::string::npos)
        << text;
    // The colour arrives as floats, while a Uscaled image is written as unsigned integers.
    EXPECT_NE(text.find("ConvertU32F32"), std::string::npos) << text;
    EXPECT_NE(text.find("ImageWrite #0, %"), std::string::npos) << text;
    EXPECT_TRUE(info.images[0].is_written);
}

// One row for each way a storage access's level can be handled, chosen by what the device supports
// and by whether the level is known when the shader is translated.
struct MipCase {
    const char* name;
    bool device_lod;
    bool dynamic;
    // Expected mip_fallback_mode: 0 when the device takes a level on storage accesses, 1 when it
    // does not and the level is a run-time value, 2 when it does not and the level is a literal.
    u32 mode;
    // Expected constant_mip_index: the literal level in mode 2, otherwise 0.
    u32 constant;
};

class MipFallbackTest : public ImageTrackingTest, public ::testing::WithParamInterface<MipCase> {};

TEST_P(MipFallbackTest, StorageLevelsBecomeBindings) {
    const MipCase& c = GetParam();
    // The pass reads the profile, so this has to be set before Run.
    profile.supports_image_load_store_lod = c.device_lod;
    TextureInstInfo flags{};
    flags.lod = 1;
    // Goes into the z word, which is the level of a 2D access with the lod flag. The literal 3 can
    // be resolved during the pass; the register cannot.
    const Value level = c.dynamic ? Value{ir.GetUserData(Sgpr(0))} : Value{ir.Imm32(3u)};
    ir.ImageWrite(
        UserImage(8, Tsharp(ImageType::Color2D)),
        ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(2u), level, ir.Imm32(0u)), {}, {},
        ir.CompositeConstruct(ir.Imm32(1.0f), ir.Imm32(2.0f), ir.Imm32(3.0f), ir.Imm32(4.0f)),
        flags);
    Run();
    ASSERT_EQ(info.images.size(), 1u);
    EXPECT_EQ(info.images[0].mip_fallback_mode, c.mode);
    EXPECT_EQ(info.images[0].constant_mip_index, c.constant);
    // A constant level is the binding's; the access keeps no level then.
    const Inst* write = Find(Opcode::ImageWrite);
    ASSERT_NE(write, nullptr);
    // Argument 2 is the level. In modes 0 and 1 it must still be there: the device or the choice
    // among bindings needs it at run time.
    EXPECT_EQ(write->Arg(2).IsEmpty(), c.mode == 2);
}

// ConstantLevel traced: without device support the literal 3 gives mode 2 and index 3, and the
// write loses its level. DynamicLevel differs only in where the level comes from, and gets mode 1
// with index 0.
const MipCase kMipCases[] = {
    {"DeviceHasStorageLevels", true, false, 0, 0},
    {"ConstantLevel", false, false, 2, 3},
    {"DynamicLevel", false, true, 1, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, MipFallbackTest, ::testing::ValuesIn(kMipCases),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(ImageTrackingTest, MipOfAMultisampledImageMustBeZero) {
    // With this flag the address is x, y, level, sample. Coords(1, 2, 0, 5) is level 0 of sample
    // 5: the level is dropped with a warning and 5 becomes the sample argument.
    TextureInstInfo flags{};
    flags.lod = 1;
    ir.Reference(ir.ImageRead(UserImage(8, Tsharp(ImageType::Color2DMsaa)), Coords(1, 2, 0, 5), {},
                              {}, flags));
    ::testing::internal::CaptureStderr();
    // The capture brackets this call, so the log holds what the passes wrote to stderr.
    const std::string text = RunAndPrint();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Encountered a _mip instruction with MSAA image, and mipid is 0, "
                       "skipping LoD"),
              std::string::npos)
        << log;
    EXPECT_NE(text.find("ImageRead #0, %1, <null>, #5"), std::string::npos) << text;
}

TEST_F(ImageTrackingTest, NonZeroMipOfAMultisampledImageStops) {
    TextureInstInfo flags{};
    flags.lod = 1;
    ir.Reference(ir.ImageRead(UserImage(8, Tsharp(ImageType::Color2DMsaa)), Coords(1, 2, 1, 5), {},
                              {}, flags));
    // The pass runs in a child process: the stop shows as exit code 23 with the message on its
    // stderr, and the lists in this process stay untouched. Here the level word is 1, which cannot
    // be dropped as 0 can.
    EXPECT_EXIT(Run(), ::testing::ExitedWithCode(23),
                "Encountered a _mip instruction with MSAA image, and mipid is non-zero");
}

TEST_F(ImageTrackingTest, SampleTracksImageAndSampler) {
    ir.Reference(Sample(UserImage(0, Tsharp(ImageType::Color2D)), UserSampler(8, 0x123), {}));
    // A 2D sample without flags needs x and y alone, so v0 and v1 are left of the thirteen address
    // words. The two nulls are the bias and the offset, which no flag asked for.
    EXPECT_EQ(RunAndPrint(), R"(Block $0
%1     = GetVectorRegister VGPR0 (uses: 1)
%2     = BitCastF32U32 %1 (uses: 1)
%3     = GetVectorRegister VGPR1 (uses: 1)
%4     = BitCastF32U32 %3 (uses: 1)
%5     = CompositeConstructF32x2 %2, %4 (uses: 1)
%6     = ImageSampleImplicitLod #0, %5, <null>, <null> (uses: 1)
         Reference %6

)");
    ASSERT_EQ(info.samplers.size(), 1u);
    EXPECT_EQ(info.samplers[0].sharp_idx, 8u);
    EXPECT_FALSE(info.samplers[0].is_inline);
    // An index into info.images, not a dword of the buffer.
    EXPECT_EQ(info.samplers[0].associated_image, 0u);
}

// The handle carries the image index in bits 0-15 and the sampler's in
// bits 16-31.
TEST_F(ImageTrackingTest, HandleNamesImageAndSampler) {
    ir.Reference(Sample(UserImage(0, Tsharp(ImageType::Color2D)), UserSampler(8), {}));
    ir.Reference(Sample(UserImage(16, Tsharp(ImageType::Color2D)), UserSampler(12), {}));
    const std::string text = RunAndPrint();
    // 65537 is 1 << 16 | 1: image 1 and sampler 1. The first sample's handle is 0, so the second
    // pair is the one that shows both halves.
    EXPECT_NE(text.find("ImageSampleImplicitLod #65537, "), std::string::npos) << text;
    ASSERT_EQ(info.samplers.size(), 2u);
    EXPECT_EQ(info.samplers[1].sharp_idx, 12u);
    EXPECT_EQ(info.samplers[1].associated_image, 1u);
}

TEST_F(ImageTrackingTest, LiteralSamplerIsInlineAndShared) {
    // Builds a new composite at each call, so the single entry expected below has to come from
    // comparing the four words and not from the two samples sharing an instruction.
    const auto literal = [&] {
        return ir.CompositeConstruct(ir.Imm32(0x10u), ir.Imm32(0x20u), ir.Imm32(0x30u),
                                     ir.Imm32(0x40u));
    };
    ir.Reference(Sample(UserImage(0, Tsharp(ImageType::Color2D)), literal(), {}));
    ir.Reference(Sample(UserImage(16, Tsharp(ImageType::Color2D)), literal(), {}));
    Run();
    ASSERT_EQ(info.images.size(), 2u);
    ASSERT_EQ(info.samplers.size(), 1u);
    // Literal words have no place in the flattened buffer. The index is all ones instead, and the
    // words themselves are kept in inline_sampler.
    EXPECT_EQ(info.samplers[0].sharp_idx, 0xFFFFFFFFu);
    EXPECT_TRUE(info.samplers[0].is_inline);
    EXPECT_EQ(info.samplers[0].inline_sampler, (std::array<u32, 4>{0x10, 0x20, 0x30, 0x40}));
}

TEST_F(ImageTrackingTest, MaskedSamplerWordRecordsTheMasks) {
    const Value sampler = UserSampler(8);
    // (user data & 0xFFFFFFF8) | 1 as the first word.
    const U32 masked =
        ir.BitwiseOr(ir.BitwiseAnd(ir.GetUserData(Sgpr(8)), ir.Imm32(0xFFFFFFF8u)), ir.Imm32(1u));
    // Replaces the first word of the finished composite, leaving the other three as plain register
    // reads. The pass has to look through the OR and the AND to find register 8 again.
    sampler.InstRaw()->SetArg(0, masked);
    ir.Reference(Sample(UserImage(0, Tsharp(ImageType::Color2D)), sampler, {}));
    Run();
    ASSERT_EQ(info.samplers.size(), 1u);
    EXPECT_EQ(info.samplers[0].sharp_idx, 8u);
    // The clear mask is the complement of the AND's literal: ~0xFFFFFFF8 = 7. The OR's literal is
    // recorded as it is, so the word can be rebuilt as (word & ~7) | 1.
    EXPECT_EQ(info.samplers[0].word0_clear_mask, 7u);
    EXPECT_EQ(info.samplers[0].word0_set_bits, 1u);
}

TEST_F(ImageTrackingTest, AnisotropyClearedAtLodZeroIsTrackedToTheWord) {
    const Value sampler = UserSampler(8);
    const U32 word = ir.GetUserData(Sgpr(8));
    // Bits 12 to 19 of the sampler's second word. When they are zero, the select below takes the
    // first word with bits 9 to 11, the anisotropy field, cleared; otherwise it takes the word
    // unchanged.
    const U32 lod_field = ir.BitFieldExtract(ir.GetUserData(Sgpr(9)), ir.Imm32(12u), ir.Imm32(8u));
    const Value select = ir.Select(ir.IEqual(lod_field, ir.Imm32(0u)),
                                   ir.BitwiseAnd(word, ir.Imm32(0xFFFFF1FFu)), word);
    sampler.InstRaw()->SetArg(0, select);
    ir.Reference(Sample(UserImage(0, Tsharp(ImageType::Color2D)), sampler, {}));
    Run();
    ASSERT_EQ(info.samplers.size(), 1u);
    EXPECT_EQ(info.samplers[0].sharp_idx, 8u);
    EXPECT_TRUE(info.samplers[0].disable_aniso);
    // The clearing depends on a condition, so it is recorded as disable_aniso. A mask here (it
    // would be 0xE00) would clear the field whatever the second word holds.
    EXPECT_EQ(info.samplers[0].word0_clear_mask, 0u);
}

// Which operation a raw sample becomes, by its flags (2D image).
struct SampleCase {
    const char* name;
    u32 flags; // TextureInstInfo bits
    const char* op;
};

class SampleOperationTest : public ImageTrackingTest,
                            public ::testing::WithParamInterface<SampleCase> {};

TEST_P(SampleOperationTest, FlagsChooseTheOperation) {
    TextureInstInfo flags{};
    // Sets the whole flag word at once, so a row gives its combination as plain bits.
    flags.raw = GetParam().flags;
    ir.Reference(Sample(UserImage(0, Tsharp(ImageType::Color2D)), UserSampler(8), flags));
    Run();
    std::vector<std::string> images;
    for (const Inst& inst : *block) {
        if (NameOf(inst.GetOpcode()).starts_with("Image")) {
            images.emplace_back(NameOf(inst.GetOpcode()));
        }
    }
    // Compares the complete list of image instructions: the raw sample must be gone and exactly
    // one operation must stand in its place, with no size query or second access beside it.
    EXPECT_EQ(images, std::vector<std::string>{GetParam().op});
}

// A bias is an operand of the implicit operation and does not change which one is chosen. A given
// level and level zero share the explicit one. The compare bit, added to either or to a gather,
// selects the Dref form.
const SampleCase kSampleCases[] = {
    {"Implicit", 0, "ImageSampleImplicitLod"},
    {"Bias", 1u << 1, "ImageSampleImplicitLod"},
    {"Lod", 1u << 4, "ImageSampleExplicitLod"},
    {"LevelZero", 1u << 3, "ImageSampleExplicitLod"},
    {"Compare", 1u << 0, "ImageSampleDrefImplicitLod"},
    {"CompareLevelZero", (1u << 0) | (1u << 3), "ImageSampleDrefExplicitLod"},
    {"Derivatives", 1u << 8, "ImageGradient"},
    {"Gather", 1u << 11, "ImageGather"},
    {"GatherCompare", (1u << 11) | (1u << 0), "ImageGatherDref"},
};
INSTANTIATE_TEST_SUITE_P(Cases, SampleOperationTest, ::testing::ValuesIn(kSampleCases),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(ImageTrackingTest, AddressWordsAreReadInOrder) {
    // offset, bias, reference, then the coordinates and the clamp.
    TextureInstInfo flags{};
    // These flags shift the layout: v0 holds the packed offsets, v1 the bias, v2 the reference, v3
    // and v4 the coordinates, v5 the clamp.
    flags.offset = 1;
    flags.bias = 1;
    flags.compare = 1;
    flags.lod_clamp = 1;
    ir.Reference(Sample(UserImage(0, Tsharp(ImageType::Color2D)), UserSampler(8), flags));
    const std::string text = RunAndPrint();
    // The offset word is a register here, so the signed extracts of its fields remain in the text;
    // with a literal word they fold away, as the next test shows.
    EXPECT_NE(text.find("BitFieldSExtract %"), std::string::npos) << text;
    // v3 and v4 are the coordinates, v2 the reference, v1 the bias.
    EXPECT_NE(text.find("%13    = CompositeConstructF32x2 %7, %9"), std::string::npos) << text;
    // The offset word is used as bits and needs no cast, so v0 takes one value number and the next
    // words two each. That makes the bias %3, the reference %5 and the coordinates %7 and %9.
    EXPECT_NE(text.find("ImageSampleDrefImplicitLod #0, %13, %5, %3, %12"), std::string::npos)
        << text;
}

TEST_F(ImageTrackingTest, ConstantOffsetsAreSignExtended) {
    TextureInstInfo flags{};
    flags.offset = 1;
    flags.level_zero = 1;
    ir.Reference(Sample(UserImage(0, Tsharp(ImageType::Color2D)), UserSampler(8), flags));
    // x = -1 (0x3F), y = 5.
    for (Inst& inst : *block) {
        if (inst.GetOpcode() == Opcode::CompositeConstructF32x4) {
            // The first such composite holds v0 to v3, and with the offset flag v0 is the packed
            // offset word. Address words are floats, hence the bit cast. 0x053F has 0x3F in bits 0
            // to 5 and 5 in the field that starts at bit 8. The break keeps the other two
            // composites of the same opcode unchanged.
            inst.SetArg(0, Value{std::bit_cast<f32>(0x053Fu)});
            break;
        }
    }
    const std::string text = RunAndPrint();
    // 0x3F is six set bits, which sign-extend to -1, printed as the unsigned 4294967295. The 5 has
    // its sign bit clear and stays 5.
    EXPECT_NE(text.find("CompositeConstructU32x2 #4294967295, #5"), std::string::npos) << text;
}

TEST_F(ImageTrackingTest, CubeLayerOfACubeArrayIsSixPerSlice) {
    const Value sampler = UserSampler(8);
    ir.Reference(Sample(UserImage(0, Tsharp(ImageType::Cube)), sampler, {}));
    // Puts a known face word in place of v2. The word counts eight per slice, 1 * 8 + 5 = 13,
    // while the layers of a cube array are counted six per slice, 1 * 6 + 5 = 11.
    for (Inst& inst : *block) {
        if (inst.GetOpcode() == Opcode::CompositeConstructF32x4) {
            // slice 1, face 5
            inst.SetArg(2, Value{13.0f});
            break;
        }
    }
    const std::string text = RunAndPrint();
    // floor(13 / 8) * -2 + 13 = 11
    EXPECT_NE(text.find("FPDiv32 #13, #8"), std::string::npos) << text;
    // %6 is the floor of the quotient, here 1. The division and this step stay in the text
    // although their inputs are literals.
    EXPECT_NE(text.find("FPFma32 %6, #-2, #13"), std::string::npos) << text;
    // The face coordinates come in offset by one, so 1 is taken off; %2 is v0 as a float.
    EXPECT_NE(text.find("FPSub32 %2, #1"), std::string::npos) << text;
    // v0 and v1 use %1 to %4, the divide is %5, the floor %6 and the layer %7. The two
    // subtractions are %8 and %9, so the vector is x, y, layer.
    EXPECT_NE(text.find("CompositeConstructF32x3 %9, %8, %7"), std::string::npos) << text;
}

TEST_F(ImageTrackingTest, MultisampledSampleReadsTheSampleWithScaledCoordinates) {
    ir.Reference(Sample(UserImage(0, Tsharp(ImageType::Color2DMsaa)), UserSampler(8), {}));
    const std::string text = RunAndPrint();
    // A sample's coordinates are normalized and a read wants texel numbers, so the size of level 0
    // is queried, multiplied in and the products converted to integers.
    EXPECT_NE(text.find("ImageQueryDimensions #0, #0, #false"), std::string::npos) << text;
    EXPECT_NE(text.find("ConvertU32F32"), std::string::npos) << text;
    EXPECT_NE(text.find("FPMul32"), std::string::npos) << text;
    // The level is null and the sample number is 0: the result is one sample of the texel, without
    // filtering.
    EXPECT_NE(text.find("ImageRead #0, %14, <null>, #0"), std::string::npos) << text;
    EXPECT_NE(text.find(", <null>, #0"), std::string::npos) << text;
}

TEST_F(ImageTrackingTest, MultisampledArraySampleStops) {
    TextureInstInfo flags{};
    flags.da = 1;
    ir.Reference(Sample(UserImage(0, Tsharp(ImageType::Color2DMsaaArray)), UserSampler(8), flags));
    // The sample-to-read conversion checked above is for the plain 2D multisampled type; with an
    // array the pass stops at this message.
    EXPECT_EXIT(Run(), ::testing::ExitedWithCode(23), "Unreachable code!");
}

// Unnormalized coordinates are divided by the size, the slice of a 1D
// array is a layer number and stays as it is.
TEST_F(ImageTrackingTest, UnnormalizedSliceOfA1DArrayIsNotDivided) {
    // Address words for this case are v0 for x and v1 for the slice.
    TextureInstInfo flags{};
    flags.unorm = 1;
    flags.da = 1;
    ir.Reference(Sample(UserImage(0, Tsharp(ImageType::Color1DArray)), UserSampler(8), flags));
    const std::string text = RunAndPrint();
    size_t divides = 0;
    // Counts the occurrences; the search resumes one character past the last hit, so it moves on
    // and ends.
    for (size_t at = text.find("FPDiv32"); at != std::string::npos;
         at = text.find("FPDiv32", at + 1)) {
        ++divides;
    }
    // The one divide belongs to x. Two would mean that the slice was scaled as well, which would
    // select a wrong layer.
    EXPECT_EQ(divides, 1u) << text;
    EXPECT_NE(text.find("CompositeConstructF32x2 %"), std::string::npos) << text;
}

TEST_F(ImageTrackingTest, FmaskReadsAreTheIdentityMapping) {
    // The pass takes a T# with data format 50 for an FMask: it goes to info.fmasks, and
    // info.images stays empty. Both accesses below name register 8 and share one entry.
    const auto words = Tsharp(ImageType::Color2D, 50);
    ir.Reference(ir.ImageRead(UserImage(8, words), Coords(1, 2, 0, 0), {}, {}, {}));
    ir.Reference(ir.ImageQueryDimension(UserImage(8, words), ir.Imm32(0u), ir.Imm1(false), {}));
    const std::string text = RunAndPrint();
    EXPECT_TRUE(info.images.empty());
    ASSERT_EQ(info.fmasks.size(), 1u);
    EXPECT_EQ(info.fmasks[0].sharp_idx, 8u);
    // The size query is answered from the T#'s words during the pass: 63 and 31 are its width and
    // height fields.
    EXPECT_NE(text.find("CompositeConstructU32x4 #63, #31, #1, #1"), std::string::npos) << text;
    // Four components, as the read gives: the mapping's two words, then 0.
    EXPECT_EQ(Find(Opcode::CompositeConstructF32x2), nullptr) << text;
    const Inst* mapping = Find(Opcode::CompositeConstructF32x4);
    ASSERT_NE(mapping, nullptr) << text;
    // Four bits per sample, lowest first, each holding its own number: sample 0 maps to 0, sample
    // 7 to 7, and the second word goes on with 8 to 15. The components are floats, so the words
    // are compared by their bits.
    EXPECT_EQ(std::bit_cast<u32>(mapping->Arg(0).F32()), 0x76543210u);
    EXPECT_EQ(std::bit_cast<u32>(mapping->Arg(1).F32()), 0xFEDCBA98u);
    EXPECT_EQ(mapping->Arg(2).F32(), 0.0f);
    EXPECT_EQ(mapping->Arg(3).F32(), 0.0f);
}

TEST_F(ImageTrackingTest, FmaskWriteStops) {
    ir.ImageWrite(
        UserImage(8, Tsharp(ImageType::Color2D, 50)), Coords(1, 2, 0, 0), {}, {},
        ir.CompositeConstruct(ir.Imm32(1.0f), ir.Imm32(2.0f), ir.Imm32(3.0f), ir.Imm32(4.0f)), {});
    // An FMask has no image binding to write to, so a store stops where the read above was
    // replaced by constants.
    EXPECT_EXIT(Run(), ::testing::ExitedWithCode(23),
                "FMask storage instructions are not supported");
}

// Lists that overflow stop through the assertion path with their room.
struct OverflowCase {
    // Also tells the test which kind of descriptor to build.
    const char* name;
    // One more than the list holds, so the last access is the one that must stop.
    u32 count;
    // Matched as a regular expression, hence the escaped parentheses in the rows.
    const char* message;
};

class ListOverflowTest : public ImageTrackingTest,
                         public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(ListOverflowTest, FullListStopsWithAMessage) {
    const OverflowCase& c = GetParam();
    // A string, so that the comparisons below go by text and not by pointer.
    const std::string kind = c.name;
    // Large enough for both ranges used below: the images end at dword 16 + 8 * 65 = 536, and the
    // sampler words start at 2048.
    info.flattened_ud_buf.assign(4096, 0u);
    // Descriptors of a flattened table: ReadConst names its dword.
    const auto table_word = [&](u32 dword) {
        const U32 word =
            ir.ReadConst(ir.CompositeConstruct(ir.GetUserData(Sgpr(0)), ir.GetUserData(Sgpr(1))),
                         ir.Imm32(dword));
        // The flag gives each descriptor its own dword. With equal flags the accesses would share
        // one entry and the list would not fill.
        word.InstRaw()->SetFlags(dword);
        return word;
    };
    for (u32 i = 0; i < c.count; ++i) {
        // Leaves the 16 user-data words free and gives each T# its eight dwords.
        const u32 first = 16 + 8 * i;
        const auto words = Tsharp(ImageType::Color2D, kind == "Fmasks" ? 50 : 10);
        std::copy(words.begin(), words.end(), info.flattened_ud_buf.begin() + first);
        const Value image = table_word(first);
        if (kind == "Samplers") {
            // A separate dword for each sampler makes 17 distinct ones. The images that go with
            // them number 17 too, far below their limit of 64, so the sampler list is the one that
            // overflows.
            const U32 word0 = table_word(2048 + 4 * i);
            ir.Reference(Sample(image, ir.CompositeConstruct(word0, word0, word0, word0), {}));
        } else if (kind == "Fmasks") {
            // A size query is enough to enter an FMask into its list.
            ir.Reference(ir.ImageQueryDimension(image, ir.Imm32(0u), ir.Imm1(false), {}));
        } else {
            ir.Reference(ir.ImageRead(image, Coords(1, 2, 0, 0), {}, {}, {}));
        }
    }
    EXPECT_EXIT(Run(), ::testing::ExitedWithCode(23), c.message);
}

const OverflowCase kOverflowCases[] = {
    {"Images", 65, "Resource list is full \\(64 entries\\)"},
    {"Samplers", 17, "Resource list is full \\(16 entries\\)"},
    {"Fmasks", 9, "Resource list is full \\(8 entries\\)"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ListOverflowTest, ::testing::ValuesIn(kOverflowCases),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(ImageDescriptor, DestinationSwizzleIsRemappedByFormat) {
    AmdGpu::Image image;
    // All four channels select w, which a one-channel format does not have; the remap for Format16
    // turns each 7 into 4, the x channel.
    image.dw[3] = 7 | (7 << 3) | (7 << 6) | (7 << 9);
    image.dw[1] = 2u << 20; // Format16
    EXPECT_EQ(image.DestinationSwizzle(), (std::array<u32, 4>{4, 4, 4, 4}));
    image.dw[3] = kIdentitySelects;
    image.dw[1] = 16u << 20; // Format5_6_5
    // Red and blue change places: 4 becomes 6, 6 becomes 4, and 5 and 7 stay. The storage write
    // test above meets the same four numbers in its shuffle.
    EXPECT_EQ(image.DestinationSwizzle(), (std::array<u32, 4>{6, 5, 4, 7}));
    image.dw[1] = 10u << 20; // Format8_8_8_8
    EXPECT_EQ(image.DestinationSwizzle(), (std::array<u32, 4>{4, 5, 6, 7}));
}

// A fragment program assembled by LLVM: the sample's T# and S# and the
// storage load's T# come from user data and end up as entries and handles.
TEST(ImageTrackingPipeline, FragmentProgramSamplesAndLoads) {
    GCN_ASSEMBLE_OR_SKIP(assembled, R"(
s_mov_b32 vcc_hi, 0x1234
v_mov_b32 v1, 0.5
image_sample v[4:7], v[0:1], s[0:7], s[12:15] dmask:0xf
image_load v[8:11], v[0:3], s[4:11] dmask:0xf unorm
s_waitcnt vmcnt(0)
exp mrt0 v4, v5, v6, v8 done vm
s_endpgm
)");
    // The loaded T# at s4 overlaps the sampled one at s0: only its first
    // four words matter to this program.
    std::vector<u32> user_data(16, 0u);
    const auto sampled = Tsharp(ImageType::Color2D);
    const auto loaded = Tsharp(ImageType::Color2D, 4, 7);
    // The order and the length of these two copies matter: the loaded T# fills words 4 to 11, then
    // the sampled one adds words 0 to 3. Copying all eight of the sampled words would replace the
    // start of the loaded T#.
    std::copy(loaded.begin(), loaded.end(), user_data.begin() + 4);
    std::copy(sampled.begin(), sampled.begin() + 4, user_data.begin());
    Shader::Info info{};
    info.stage = Shader::Stage::Fragment;
    info.l_stage = Shader::LogicalStage::Fragment;
    info.user_data = user_data;
    info.flattened_ud_buf = user_data;
    Shader::RuntimeInfo runtime_info{};
    runtime_info.stage = Shader::Stage::Fragment;
    runtime_info.user_data_count = 16;
    runtime_info.allocated_vgpr_count = 16;
    runtime_info.fs_info.input_address = 1u << 8;
    runtime_info.fs_info.input_enable = 1u << 8;
    runtime_info.fs_info.color_buffers[0].SetExportFormat(9);
    runtime_info.fs_info.color_buffers[0].swizzle = Vulkan::ColorTargetFormat::Identity();
    Shader::Profile profile{};
    Shader::Pools pools;
    const std::vector<u32> words = assembled.Words();
    const auto program = Shader::TranslateProgram(words, pools, info, runtime_info, profile);
    const std::string text = Print(program.blocks);
    // Entries are numbered as the accesses come: the sample at s0 is image 0, the load at s4 is
    // image 1.
    ASSERT_EQ(info.images.size(), 2u) << text;
    EXPECT_EQ(info.images[0].sharp_idx, 0u);
    EXPECT_EQ(info.images[1].sharp_idx, 4u);
    ASSERT_EQ(info.samplers.size(), 1u);
    EXPECT_EQ(info.samplers[0].sharp_idx, 12u);
    // Image 0 with sampler 0 gives the handle 0; the load has no sampler, so its handle is the
    // plain image index 1.
    EXPECT_NE(text.find("ImageSampleImplicitLod #0, "), std::string::npos) << text;
    EXPECT_NE(text.find("ImageRead #1, "), std::string::npos) << text;
    EXPECT_EQ(text.find("ImageSampleRaw"), std::string::npos) << text;
}

// A descriptor tracing refusal names the image instruction by its pc (the
// offset of the instruction after it), whatever kind of image access it is.
// The T# is loaded with s_buffer_load, a source tracing refuses.
TEST(ImageTrackingPipeline, BindlessRefusalNamesTheInstructionsPc) {
    const char* const accesses[] = {
        "image_load v[4:7], v[0:3], s[8:15] dmask:0xf unorm",
        "image_store v[4:7], v[0:3], s[8:15] dmask:0xf unorm",
        "image_atomic_add v4, v[0:3], s[8:15] dmask:0x1 unorm",
        "image_get_resinfo v[4:7], v0, s[8:15] dmask:0xf",
        "image_get_lod v[4:5], v[0:3], s[8:15], s[16:19] dmask:0x3",
        "image_sample v[4:7], v[0:1], s[8:15], s[16:19] dmask:0xf",
    };
    for (size_t i = 0; i < std::size(accesses); ++i) {
        SCOPED_TRACE(accesses[i]);
        // Each access sits after a different number of no-ops.
        std::string source = "s_mov_b32 vcc_hi, 0x1234\n"
                             "s_buffer_load_dwordx8 s[8:15], s[0:3], 0x0\n"
                             "s_waitcnt lgkmcnt(0)\n";
        // Moves the access by one instruction more in each round, so the expected pc differs
        // between the cases by more than the kind of access.
        for (size_t n = 0; n < i; ++n) {
            source += "s_nop 0\n";
        }
        source += std::string{accesses[i]} + "\ns_endpgm\n";
        GCN_ASSEMBLE_OR_SKIP(assembled, source);
        u32 pc = 0;
        // Adds up the bytes of all instructions but the last. That last one is s_endpgm, so the
        // sum is the offset just after the image access.
        for (size_t k = 0; k + 1 < assembled.insts.size(); ++k) {
            pc += static_cast<u32>(assembled.insts[k].words.size() * 4);
        }
        const std::vector<u32> words = assembled.Words();
        std::array<u32, 16> user_data{};
        // Builds its info, pools and profile anew at each call. The user data stays outside
        // because info.user_data refers to the array and does not own it.
        const auto translate = [&] {
            Shader::Info info{};
            info.stage = Shader::Stage::Compute;
            info.l_stage = Shader::LogicalStage::Compute;
            info.user_data = user_data;
            Shader::RuntimeInfo runtime_info{};
            runtime_info.stage = Shader::Stage::Compute;
            runtime_info.user_data_count = 16;
            runtime_info.allocated_vgpr_count = 16;
            Shader::Profile profile{};
            Shader::Pools pools;
            (void)Shader::TranslateProgram(words, pools, info, runtime_info, profile);
        };
        // The refusal's whole text is compared, including the pc in hexadecimal with its 0x
        // prefix.
        EXPECT_EQ(testing_support::RefusalOf(translate),
                  fmt::format("Bindless sharp access detected pc={:#x}", pc));
    }
}

} // namespace
