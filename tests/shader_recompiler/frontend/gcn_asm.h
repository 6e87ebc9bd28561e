// Assembles GCN (gfx701) text with LLVM's assembler, the outside oracle of
// the decoder tests.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"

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

// `mcpu` names another target only where a test compares its own encoding
// of an instruction bonaire lacks with a later generation's.
AsmResult Assemble(const std::string& source, const char* mcpu = "bonaire");

// Asks LLVM's assembler about each mnemonic on a line of its own, without
// operands: true where it knows the mnemonic for gfx701 (it assembles, or
// fails only on its operands), false where it answers "invalid instruction"
// or "instruction not supported on this GPU". Empty when llvm-mc is missing.
std::vector<bool> KnownMnemonics(const std::vector<std::string>& mnemonics);
std::string ReadTextFile(const std::string& path);

// Decodes words from the first to the last instruction.
std::vector<Shader::Gcn::GcnInst> DecodeAll(const std::vector<u32>& words);

} // namespace gcn_test

// Assembles `source` into `assembled`; skips the test when LLVM's assembler
// is missing and fails it when the assembler rejects the text.
#define GCN_ASSEMBLE_OR_SKIP(assembled, source)                                                    \
    const auto assembled = gcn_test::Assemble(source);                                             \
    if (!assembled.available) {                                                                    \
        GTEST_SKIP() << "llvm-mc-14 is not installed";                                             \
    }                                                                                              \
    ASSERT_TRUE(assembled.error.empty()) << assembled.error

namespace gcn_test {} // namespace gcn_test
