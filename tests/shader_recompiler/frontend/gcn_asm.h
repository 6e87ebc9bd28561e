// Assembles GCN (gfx701) text with LLVM's assembler, the outside oracle of
// the decoder tests.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"

namespace gcn_test {

struct AsmInst {
    std::string text;       // LLVM's canonical assembly of the instruction
    std::vector<u32> words; // its encoding
};

struct AsmResult {
    bool available = false; // false: llvm-mc is missing (skip the test)
    std::string error;      // assembler diagnostics when it failed
    std::vector<AsmInst> insts;

    bool ok() const {
        return available && error.empty();
    }
    std::vector<u32> Words() const;
};

AsmResult Assemble(const std::string& source);
std::string ReadTextFile(const std::string& path);

} // namespace gcn_test
