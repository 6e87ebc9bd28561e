// The x86 decoder's text against GNU objdump's Intel syntax for the same
// bytes at the same addresses. The two differ in spelling only: objdump
// always writes operand sizes ("DWORD PTR"), pads nothing, says je/movabs
// where Zydis says jz/mov, and prints RIP-relative operands as [rip+d] with
// the target in a comment; both sides are brought to one form first.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/decoder.h"
#include "support/subprocess.h"

namespace {

using Bytes = std::vector<u8>;

// The instructions are laid end to end, so each address follows from the lengths before it.
// ShortWindowsFail takes entry 17 by index, so new entries belong after it.
const std::vector<Bytes> kInstructions = {
    {0x48, 0x8b, 0x43, 0x08},                         // load with displacement
    {0x48, 0x89, 0x04, 0x24},                         // store through rsp
    {0xe9, 0x10, 0x00, 0x00, 0x00},                   // jmp rel32
    {0xe8, 0xf0, 0xff, 0xff, 0xff},                   // call backwards
    {0xc5, 0xfc, 0x28, 0xc1},                         // VEX
    {0x8b, 0x04, 0x8d, 0x00, 0x10, 0x00, 0x00},       // index without base
    {0x41, 0x0f, 0xb6, 0x44, 0x24, 0x10},             // REX.B, byte operand
    {0xf3, 0x0f, 0x10, 0x05, 0x00, 0x01, 0x00, 0x00}, // RIP-relative
    {0x48, 0x83, 0xec, 0x28},
    {0x66, 0x0f, 0x6f, 0x07},
    {0xc3},
    {0x0f, 0x0b},
    {0x74, 0x05}, // jcc rel8
    {0x48, 0x0f, 0xaf, 0xc1},
    {0xf0, 0x48, 0x0f, 0xb1, 0x0f}, // lock prefix
    {0xc4, 0xe2, 0x7d, 0x18, 0x07},
    {0x62, 0xf1, 0x7c, 0x48, 0x28, 0xc1},                                     // EVEX
    {0x48, 0xc7, 0x84, 0x24, 0x00, 0x01, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12}, // 12 bytes
    {0x48, 0xb8, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},             // imm64
    {0x48, 0x8d, 0x05, 0xf9, 0xff, 0xff, 0xff}, // lea of its own address
    {0xc4, 0xe3, 0x79, 0x16, 0xc0, 0x01},       // vpextrd
    {0x66, 0x41, 0x0f, 0x3a, 0x22, 0xc1, 0x02}, // pinsrd
};

// Given to both disassemblers, because jump targets and RIP-relative operands are printed as
// absolute addresses.
constexpr u64 kBase = 0x7f0000001000;

// The order of the replacements matters: the RIP target must be taken from objdump's comment
// before comments are cut, and the comma rule expects runs of spaces to be single ones already.
std::string Normalise(std::string text) {
    for (char& c : text) {
        // Goes through unsigned char because tolower is undefined for negative values other than
        // EOF.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // objdump: "[rip+0x100]        # 0x112b" -> "[0x112b]"
    static const std::regex riprel{R"(\[rip[+-]0x[0-9a-f]+\](.*)#\s*(0x[0-9a-f]+).*)"};
    text = std::regex_replace(text, riprel, "[$2]$1");
    static const std::regex comment{R"(\s*[#<].*$)"};
    text = std::regex_replace(text, comment, "");
    static const std::regex size_hint{R"(\b(byte|word|dword|qword|xmmword|ymmword|zmmword) ptr )"};
    text = std::regex_replace(text, size_hint, "");
    // Drops leading zeros but keeps at least one digit: 0x0010 becomes 0x10 and 0x0 stays as it
    // is.
    static const std::regex hex{R"(0x0*([0-9a-f]))"};
    text = std::regex_replace(text, hex, "0x$1");
    static const std::regex spaces{R"(\s+)"};
    text = std::regex_replace(text, spaces, " ");
    static const std::regex comma{R"(, )"};
    text = std::regex_replace(text, comma, ",");
    static const std::map<std::string, std::string> aliases = {
        {"je", "jz"}, {"jne", "jnz"}, {"movabs", "mov"}};
    const auto space = text.find(' ');
    const std::string mnemonic = text.substr(0, space);
    if (const auto it = aliases.find(mnemonic); it != aliases.end()) {
        // A mnemonic without operands has no space, and substr at npos would throw.
        text = it->second + (space == std::string::npos ? "" : text.substr(space));
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

// objdump's text per address for the concatenated instructions.
std::map<u64, std::string> ObjdumpListing(std::string* why) {
    if (access("/usr/bin/objdump", X_OK) != 0) {
        *why = "objdump (binutils) is not installed";
        return {};
    }
    // A writable array, since mkstemp replaces the X characters in place with the name it chose.
    char pattern[] = "/tmp/tovi_decoder_XXXXXX";
    const int fd = mkstemp(pattern);
    for (const Bytes& bytes : kInstructions) {
        if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            *why = "cannot write the code file";
        }
    }
    close(fd);
    char vma[32];
    std::snprintf(vma, sizeof(vma), "--adjust-vma=0x%llx", static_cast<unsigned long long>(kBase));
    // The file is raw code with no headers, so the format and the machine have to be named and -D
    // is needed to disassemble all of it.
    const auto result = testing_support::RunProgram({"/usr/bin/objdump", "-D", "-b", "binary", "-m",
                                                     "i386:x86-64", "-M", "intel", vma, pattern});
    std::filesystem::remove(pattern);
    std::map<u64, std::string> listing;
    std::istringstream lines{result.out};
    std::string line;
    // "    1008:\te9 10 00 00 00       \tjmp    0x101d"
    static const std::regex row{R"(^\s*([0-9a-f]+):\t[0-9a-f ]+\t(.+)$)"};
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_match(line, match, row)) {
            listing[std::stoull(match[1], nullptr, 16)] = match[2];
        }
    }
    if (listing.empty()) {
        *why = "objdump printed nothing: " + result.err;
    }
    return listing;
}

TEST(Decoder, TextMatchesObjdump) {
    std::string why;
    const auto listing = ObjdumpListing(&why);
    if (listing.empty()) {
        GTEST_SKIP() << why;
    }
    auto* decoder = Common::Singleton<Common::DecoderImpl>::Instance();
    u64 address = kBase;
    for (const Bytes& bytes : kInstructions) {
        ZydisDecodedInstruction instruction;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        ASSERT_TRUE(ZYAN_SUCCESS(
            decoder->decodeInstruction(instruction, operands, bytes.data(), bytes.size())));
        EXPECT_EQ(instruction.length, bytes.size());
        const std::string ours = decoder->disassembleInst(instruction, operands, address);
        // Fails if objdump split the bytes at other boundaries, and stops before at() below could
        // throw.
        ASSERT_TRUE(listing.contains(address)) << std::hex << address;
        EXPECT_EQ(Normalise(ours), Normalise(listing.at(address)))
            << "ours: " << ours << "\nobjdump: " << listing.at(address);
        address += bytes.size();
    }
}

TEST(Decoder, RelativeJumpPrintsItsAbsoluteTarget) {
    auto* decoder = Common::Singleton<Common::DecoderImpl>::Instance();
    const u8 jump[] = {0xe9, 0x10, 0x00, 0x00, 0x00};
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    ASSERT_TRUE(
        ZYAN_SUCCESS(decoder->decodeInstruction(instruction, operands, jump, sizeof(jump))));
    // The target counts from the end of the instruction: 0x1000 + 5 + 0x10 = 0x1015.
    EXPECT_EQ(Normalise(decoder->disassembleInst(instruction, operands, 0x1000)), "jmp 0x1015");
}

TEST(Decoder, ShortWindowsFail) {
    auto* decoder = Common::Singleton<Common::DecoderImpl>::Instance();
    const Bytes& long_store = kInstructions[17]; // 12 bytes
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    const ZyanStatus cut = decoder->decodeInstruction(instruction, operands, long_store.data(), 5);
    // Zyan status codes carry the error flag in the top bit, so a failure is negative when read as
    // signed.
    EXPECT_LT(static_cast<s32>(cut), 0);

    // 15 bytes is the longest an x86 instruction can be. The zeros after the store must not be
    // counted, so the length stays 12.
    u8 window[15] = {};
    std::copy(long_store.begin(), long_store.end(), window);
    EXPECT_TRUE(ZYAN_SUCCESS(decoder->decodeInstruction(instruction, operands, window, 15)));
    EXPECT_EQ(instruction.length, 12);

    testing::internal::CaptureStdout();
    // No length is passed here, and the 12-byte store that decoded above is expected to fail. The
    // message shows the pointer to the bytes, not the address 0x2000.
    decoder->printInstruction(window, 0x2000);
    const std::string failed = testing::internal::GetCapturedStdout();
    char expected[64];
    std::snprintf(expected, sizeof(expected), "decode instruction failed at %p\n",
                  static_cast<void*>(window));
    EXPECT_EQ(failed, expected);

    u8 ret[8] = {0xc3};
    testing::internal::CaptureStdout();
    decoder->printInstruction(ret, 0x2000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "instruction: ret\n");
}

} // namespace
