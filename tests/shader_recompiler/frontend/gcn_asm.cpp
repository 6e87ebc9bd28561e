/*
 * Runs the llvm-mc assembler on GCN source text to get reference encodings, and decodes
 * instruction words with the shader recompiler's own decoder. Assemble yields one entry per
 * encoded line, whose words AsmResult::Words joins into the flat stream that DecodeAll accepts.
 * KnownMnemonics uses the same tool to learn which names it recognises. Both assembler calls pass
 * their input through a temporary file and need the path in TOVI_LLVM_MC to exist.
 */
#include "gcn_asm.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "shader_recompiler/frontend/decode.h"
#include "support/subprocess.h"

namespace gcn_test {

std::vector<Shader::Gcn::GcnInst> DecodeAll(const std::vector<u32>& words) {
    std::vector<Shader::Gcn::GcnInst> insts;
    Shader::Gcn::GcnCodeSlice slice(words);
    Shader::Gcn::GcnDecodeContext decoder;
    // Ends only because decodeInstruction moves the slice forward on each call.
    while (!slice.atEnd()) {
        insts.push_back(decoder.decodeInstruction(slice));
    }
    return insts;
}

std::vector<u32> AsmResult::Words() const {
    std::vector<u32> words;
    for (const AsmInst& inst : insts) {
        words.insert(words.end(), inst.words.begin(), inst.words.end());
    }
    return words;
}

std::string ReadTextFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<bool> KnownMnemonics(const std::vector<std::string>& mnemonics) {
    const std::string mc = TOVI_LLVM_MC;
    if (mc.empty() || !std::filesystem::exists(mc)) {
        // An empty result means no answer could be had, so check the size before indexing.
        return {};
    }
    char path[] = "/tmp/gcn_names_XXXXXX.s";
    // The 2 is the length of the ".s" suffix; mkstemps replaces the X's in path itself.
    const int fd = mkstemps(path, 2);
    if (fd < 0) {
        return {};
    }
    ::close(fd);
    {
        std::ofstream file(path);
        for (const std::string& name : mnemonics) {
            file << name << '\n';
        }
    }
    // The assembler goes on after an error, one diagnostic per bad line.
    const auto run =
        testing_support::RunProgram({mc, "-arch=amdgcn", "-mcpu=bonaire", "-filetype=null", path});
    std::filesystem::remove(path);
    // Names start as known, and the exit status is ignored since errors are expected here. A bare
    // name that fails for another reason, such as missing operands, still counts as known.
    std::vector<bool> known(mnemonics.size(), true);
    std::istringstream lines(run.err);
    std::string line;
    const std::string prefix = std::string(path) + ":";
    while (std::getline(lines, line)) {
        if (!line.starts_with(prefix)) {
            continue;
        }
        // Each name has its own line, so a diagnostic starting with the path and then "3:1: error:
        // " concerns mnemonics[2]; stoul stops at the colon.
        const std::size_t number = std::stoul(line.substr(prefix.size()));
        const auto error = line.find(": error: ");
        if (number == 0 || number > known.size() || error == std::string::npos) {
            continue;
        }
        const std::string_view message = std::string_view(line).substr(error + 9);
        if (message.starts_with("invalid instruction") ||
            message.starts_with("instruction not supported on this GPU")) {
            known[number - 1] = false;
        }
    }
    return known;
}

AsmResult Assemble(const std::string& source, const char* mcpu) {
    AsmResult result;
    const std::string mc = TOVI_LLVM_MC;
    if (mc.empty() || !std::filesystem::exists(mc)) {
        return result;
    }
    result.available = true;

    char path[] = "/tmp/gcn_asm_XXXXXX.s";
    const int fd = mkstemps(path, 2);
    if (fd < 0) {
        result.error = "cannot create a temporary file";
        return result;
    }
    ::close(fd);
    {
        std::ofstream file(path);
        file << source << '\n';
    }
    const auto run = testing_support::RunProgram(
        {mc, "-arch=amdgcn", std::string{"-mcpu="} + mcpu, "-show-encoding", path});
    std::filesystem::remove(path);
    // Any stderr output, even a warning with status 0, fails the whole run.
    if (run.status != 0 || !run.err.empty()) {
        result.error = run.err.empty() ? "llvm-mc failed" : run.err;
        return result;
    }

    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto mark = line.find("; encoding: [");
        if (mark == std::string::npos) {
            continue;
        }
        AsmInst inst;
        const auto first = line.find_first_not_of(" \t");
        inst.text = line.substr(first, mark - first);
        inst.text.erase(inst.text.find_last_not_of(' ') + 1);
        std::vector<u8> bytes;
        // Skips the 13 characters of the marker; the closing bracket after the last byte just ends
        // its stoul parse.
        std::istringstream list(line.substr(mark + 13));
        std::string byte;
        while (std::getline(list, byte, ',')) {
            bytes.push_back(static_cast<u8>(std::stoul(byte, nullptr, 16)));
        }
        // Bytes are little-endian: 0x01,0x02,0x03,0x04 gives 0x04030201. The cast keeps a high top
        // byte out of the sign bit of int.
        for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
            inst.words.push_back(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                                 static_cast<u32>(bytes[i + 3]) << 24);
        }
        result.insts.push_back(std::move(inst));
    }
    return result;
}

} // namespace gcn_test
