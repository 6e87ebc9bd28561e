// Assembles x86-64 text (Intel syntax) with LLVM's assembler: the outside
// oracle for the bytes of generated walker code.
#pragma once

#include <string>
#include <vector>

#include "common/types.h"

namespace x86_test {

struct X86Result {
    bool available = false; // false: llvm-mc is missing (skip the test)
    std::string error;      // assembler diagnostics when it failed
    std::vector<u8> bytes;  // the encodings, one instruction after another
};

// `text`: instructions in Intel syntax without prefixes, one a line.
X86Result AssembleX86(const std::string& text);

} // namespace x86_test

#define X86_ASSEMBLE_OR_SKIP(assembled, text)                                                      \
    const auto assembled = x86_test::AssembleX86(text);                                            \
    if (!assembled.available) {                                                                    \
        GTEST_SKIP() << "llvm-mc-14 is not installed";                                             \
    }                                                                                              \
    ASSERT_TRUE(assembled.error.empty()) << assembled.error
