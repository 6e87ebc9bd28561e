/*
 * Checks the lookups for surface data formats and number formats: component counts, block and
 * element sizes, validity, names and the fatal errors for codes they do not accept. A second group
 * of tests compares the numeric codes with LLVM's assembler. It writes typed buffer loads to a
 * temporary file, runs the assembler on it and reads the format fields back from the printed
 * instruction bytes. The symbols it writes are built from NameOf, so a wrong name makes assembly
 * fail and a wrong code makes the fields differ.
 */
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/video_core/amdgpu/fatal.h"
#include "support/subprocess.h"
#include "video_core/amdgpu/defs/pixel_format.h"

namespace {

using namespace AmdGpu;
using DF = DataFormat;

TEST(PixelFormat, ColumnsOfTheDataFormats) {
    struct Case {
        DF format;
        u32 components;
        // Equal to the element size except for the block-compressed formats, where a block holds
        // 16 texels: 64 bits per block gives 4 per texel, 128 gives 8.
        u32 bits_per_block;
        u32 bits_per_element;
    };
    const Case cases[] = {
        {DF::FormatInvalid, 0, 0, 0},
        {DF::Format8, 1, 8, 8},
        {DF::Format10_11_11, 3, 32, 32},
        {DF::Format32_32_32, 3, 96, 96},
        {DF::Format32_32_32_32, 4, 128, 128},
        {DF::Format5_6_5, 3, 16, 16},
        {DF::FormatX24_8_32, 2, 64, 64},
        {DF::FormatGB_GR, 3, 16, 16}, // three components in 16 bits
        {DF::Format5_9_9_9, 4, 32, 32},
        {DF::FormatBc1, 4, 64, 4}, // 4x4 texels per block
        {DF::FormatBc3, 4, 128, 8},
        {DF::FormatBc4, 1, 64, 4},
        {DF::FormatBc5, 2, 128, 8},
        {DF::FormatBc7, 4, 128, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(NameOf(c.format));
        EXPECT_EQ(NumComponents(c.format), c.components);
        EXPECT_EQ(NumBitsPerBlock(c.format), c.bits_per_block);
        EXPECT_EQ(NumBitsPerElement(c.format), c.bits_per_element);
    }
    // Reserved values have no name, no components and all-ones sizes.
    for (u32 value : {15u, 23u, 27u, 31u}) {
        const auto reserved = static_cast<DF>(value);
        EXPECT_FALSE(IsValid(reserved));
        EXPECT_EQ(NumComponents(reserved), 0u);
        EXPECT_EQ(NumBitsPerBlock(reserved), 0xFFFFFFFFu);
        EXPECT_EQ(NumBitsPerElement(reserved), 0xFFFFFFFFu);
    }
    EXPECT_TRUE(IsBlockCompressed(DF::FormatBc6));
    EXPECT_FALSE(IsBlockCompressed(DF::Format5_9_9_9));
}

TEST(PixelFormat, NamesAndTheirFailures) {
    EXPECT_EQ(NameOf(DF::Format8_8_8_8), "Format8_8_8_8");
    EXPECT_EQ(NameOf(NumberFormat::UbnormNz), "UbnormNz");
    // The formatter gives the same text as NameOf but accepts codes that NameOf stops on, so it
    // can print unchecked guest values.
    EXPECT_EQ(fmt::format("{}", DF::FormatBc7), "FormatBc7");
    EXPECT_EQ(fmt::format("{}/{}", DF::Format16_16, NumberFormat::Float), "Format16_16/Float");
    // A value without a name (from a guest descriptor) prints as a number.
    EXPECT_EQ(fmt::format("{}", static_cast<DF>(23)), "23");
    EXPECT_FALSE(IsValid(static_cast<NumberFormat>(8)));

    // 23 is a gap among the known codes and 42 lies beyond them. NameOf stops on both, whereas the
    // size lookups stop only on the second kind.
    EXPECT_FATAL(NameOf(static_cast<DF>(23)), "Unreachable code!");
    EXPECT_FATAL(NameOf(static_cast<DF>(42)), "Unreachable code!");
    EXPECT_FATAL(NameOf(static_cast<NumberFormat>(8)), "Unreachable code!");
    EXPECT_FATAL(NameOf(static_cast<NumberFormat>(14)), "Unreachable code!");
    EXPECT_FATAL(NumComponents(static_cast<DF>(42)), "Assertion Failed!\nInvalid data format = 42");
    EXPECT_FATAL(NumBitsPerBlock(static_cast<DF>(63)), "Invalid data format = 63");
    EXPECT_FATAL(NumBitsPerElement(static_cast<DF>(42)), "Invalid data format = 42");
}

// ----------------------------------------------------------------------------
// The codes checked against LLVM's assembler: a typed buffer load takes the
// data format (4 bits) and number format (3 bits) in its first word, so the
// formats it can encode are data formats 0-15 and number formats 0-7.

std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // toupper is undefined for negative values other than EOF, and plain char may be signed,
        // hence the cast first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// LLVM's symbol for one of our data formats: "Format10_11_11" -> "10_11_11".
std::string LlvmDataFormat(DF format) {
    return "BUF_DATA_FORMAT_" + Upper(NameOf(format).substr(std::string_view("Format").size()));
}

// LLVM's symbol for one of our number formats; code 6 is called SNORM_OGL there.
std::string LlvmNumberFormat(NumberFormat format) {
    if (format == NumberFormat::SnormNz) {
        return "BUF_NUM_FORMAT_SNORM_OGL";
    }
    return "BUF_NUM_FORMAT_" + Upper(NameOf(format));
}

// The two format codes as the assembler encoded them, one entry per input line and in the same
// order.
struct MtbufFields {
    u32 dfmt;
    u32 nfmt;
};

// Assembles one tbuffer load per format pair and returns the encoded fields.
std::vector<MtbufFields> Assemble(const std::vector<std::string>& formats, std::string* error) {
    // The process id keeps test processes that run at the same time from writing to the same file.
    const std::string path =
        ::testing::TempDir() + "amdgpu_formats_" + std::to_string(getpid()) + ".s";
    {
        // The inner block closes and flushes the stream before the assembler opens the file.
        std::ofstream out(path);
        for (const std::string& format : formats) {
            out << "tbuffer_load_format_x v0, off, s[0:3], 0 format:[" << format << "]\n";
        }
    }
    const auto result = testing_support::RunProgram(
        {TOVI_LLVM_MC, "-arch=amdgcn", "-mcpu=bonaire", "-show-encoding", path});
    // Removed before the status is looked at, so a failed run leaves no file behind either.
    std::remove(path.c_str());
    if (result.status != 0) {
        *error = result.err;
        // An empty result makes the callers' size check fail, and that check prints the error
        // text.
        return {};
    }
    std::vector<MtbufFields> fields;
    // Captures the first four bytes of an encoding. The comma after the fourth requires more bytes
    // to follow, so a shorter instruction would not match.
    const std::regex encoding(
        R"(encoding: \[0x([0-9a-f]+),0x([0-9a-f]+),0x([0-9a-f]+),0x([0-9a-f]+),)");
    for (std::sregex_iterator it(result.out.begin(), result.out.end(), encoding), end; it != end;
         ++it) {
        u32 word = 0;
        for (int i = 0; i < 4; ++i) {
            // The bytes are printed lowest first, so byte i lands at bit 8 * i.
            word |= static_cast<u32>(std::stoul((*it)[i + 1].str(), nullptr, 16)) << (8 * i);
        }
        // The data format occupies bits 19-22 and the number format bits 23-25. For example,
        // 0x03A00000 gives data format 4 and number format 7.
        fields.push_back({(word >> 19) & 0xF, (word >> 23) & 7});
    }
    return fields;
}

// The build supplies the assembler's path as a string. When it is empty, the tests that need the
// assembler skip themselves.
bool HaveLlvmMc() {
    return std::string_view(TOVI_LLVM_MC).size() > 0;
}

TEST(PixelFormatLlvm, DataFormatCodesMatchTheAssembler) {
    if (!HaveLlvmMc()) {
        GTEST_SKIP() << "llvm-mc (llvm-mc-14) was not found when the build was configured";
    }
    // Both lists grow together, so entry i of the decoded fields belongs to formats[i] and its
    // text to lines[i].
    std::vector<DF> formats;
    std::vector<std::string> lines;
    for (u32 value = 0; value < 16; ++value) {
        const auto format = static_cast<DF>(value);
        if (IsValid(format)) {
            formats.push_back(format);
            // The number format is held at float, so the data format is the one thing that changes
            // from line to line.
            lines.push_back(LlvmDataFormat(format) + ",BUF_NUM_FORMAT_FLOAT");
        }
    }
    ASSERT_EQ(formats.size(), 15u); // 0-14; 15 is reserved
    std::string error;
    const auto fields = Assemble(lines, &error);
    // Stops here if a line was rejected or not matched, because the loop below indexes fields by
    // the size of formats.
    ASSERT_EQ(fields.size(), formats.size()) << error;
    for (size_t i = 0; i < formats.size(); ++i) {
        EXPECT_EQ(fields[i].dfmt, static_cast<u32>(formats[i])) << lines[i];
        EXPECT_EQ(fields[i].nfmt, static_cast<u32>(NumberFormat::Float)) << lines[i];
    }
}

TEST(PixelFormatLlvm, NumberFormatCodesMatchTheAssembler) {
    if (!HaveLlvmMc()) {
        GTEST_SKIP() << "llvm-mc (llvm-mc-14) was not found when the build was configured";
    }
    std::vector<NumberFormat> formats;
    std::vector<std::string> lines;
    for (u32 value = 0; value < 8; ++value) {
        const auto format = static_cast<NumberFormat>(value);
        // Unlike the data formats, the number formats fill their three bits completely, so a code
        // without a name is a failure and not skipped.
        ASSERT_TRUE(IsValid(format)) << value;
        formats.push_back(format);
        lines.push_back("BUF_DATA_FORMAT_32," + LlvmNumberFormat(format));
    }
    std::string error;
    const auto fields = Assemble(lines, &error);
    ASSERT_EQ(fields.size(), formats.size()) << error;
    for (size_t i = 0; i < formats.size(); ++i) {
        EXPECT_EQ(fields[i].nfmt, static_cast<u32>(formats[i])) << lines[i];
        EXPECT_EQ(fields[i].dfmt, static_cast<u32>(DF::Format32)) << lines[i];
    }
}

// Code 15 has no symbol to build from NameOf, so it is given by number, and the assembler's own
// printout shows what it calls that code.
TEST(PixelFormatLlvm, TheAssemblerKnowsNoNameForTheReservedCode) {
    if (!HaveLlvmMc()) {
        GTEST_SKIP() << "llvm-mc (llvm-mc-14) was not found when the build was configured";
    }
    const std::string path =
        ::testing::TempDir() + "amdgpu_reserved_" + std::to_string(getpid()) + ".s";
    {
        std::ofstream out(path);
        out << "tbuffer_load_format_x v0, off, s[0:3], dfmt:15, nfmt:7, 0\n";
    }
    const auto result = testing_support::RunProgram(
        {TOVI_LLVM_MC, "-arch=amdgcn", "-mcpu=bonaire", "-show-encoding", path});
    ASSERT_EQ(result.status, 0) << result.err;
    // The listing repeats the instruction with symbolic formats next to its encoding, which is
    // where this name comes from.
    EXPECT_NE(result.out.find("BUF_DATA_FORMAT_RESERVED_15"), std::string::npos) << result.out;
    EXPECT_FALSE(IsValid(static_cast<DF>(15)));
}

} // namespace
