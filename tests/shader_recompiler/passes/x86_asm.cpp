/*
 * Writes the text to a scratch file, runs llvm-mc on it and reads the instruction bytes back from
 * the encoding comments in its output. A missing assembler leaves `available` false. A failed run,
 * or one that prints anything to stderr, leaves it true with `error` set and `bytes` empty.
 */
#include "x86_asm.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/subprocess.h"

namespace x86_test {

X86Result AssembleX86(const std::string& text) {
    X86Result result;
    const std::string mc = TOVI_LLVM_MC;
    if (mc.empty() || !std::filesystem::exists(mc)) {
        return result;
    }
    result.available = true;
    static int serial = 0;
    const std::string path = testing_support::ScratchPath("x86-" + std::to_string(serial++) + ".s");
    {
        std::ofstream file(path);
        file << ".intel_syntax noprefix\n" << text << '\n';
    }
    const auto run = testing_support::RunProgram({mc, "-triple=x86_64", "-show-encoding", path});
    std::filesystem::remove(path);
    if (run.status != 0 || !run.err.empty()) {
        result.error = run.err.empty() ? "llvm-mc failed" : run.err;
        return result;
    }
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto mark = line.find("# encoding: [");
        if (mark == std::string::npos) {
            continue;
        }
        const auto close = line.find(']', mark);
        // The marker is 13 characters long, so `# encoding: [0x48,0x89]` leaves `0x48,0x89`; stoul
        // in base 16 accepts the 0x prefix.
        std::istringstream list(line.substr(mark + 13, close - mark - 13));
        std::string byte;
        while (std::getline(list, byte, ',')) {
            result.bytes.push_back(static_cast<u8>(std::stoul(byte, nullptr, 16)));
        }
    }
    return result;
}

} // namespace x86_test
