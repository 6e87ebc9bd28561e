// Decoding and printing single x86-64 instructions (Intel syntax) on Zydis.
// One instance per process: Common::Singleton<Common::DecoderImpl>.
#pragma once

#include <string>

#include <Zydis/Zydis.h>

#include "common/singleton.h"
#include "common/types.h"

namespace Common {

class DecoderImpl {
public:
    DecoderImpl();

    // Full decode of at most `length` bytes at `code`. `operands` must hold
    // ZYDIS_MAX_OPERAND_COUNT entries.
    ZyanStatus decodeInstruction(ZydisDecodedInstruction& instruction,
                                 ZydisDecodedOperand* operands, const void* code,
                                 u64 length = ZYDIS_MAX_INSTRUCTION_LENGTH);

    // Text of a decoded instruction; relative operands are resolved against
    // `address`, the instruction's runtime address.
    std::string disassembleInst(const ZydisDecodedInstruction& instruction,
                                const ZydisDecodedOperand* operands, u64 address);

    // Prints "instruction: <text>" to standard output.
    void printInst(ZydisDecodedInstruction& instruction, ZydisDecodedOperand* operands,
                   u64 address);

    // Decodes from an 8-byte window at `code` and prints it, or prints
    // "decode instruction failed at <code>".
    void printInstruction(void* code, u64 address);

private:
    ZydisDecoder decoder;
    ZydisFormatter formatter;
};

using Decoder = Singleton<DecoderImpl>;

} // namespace Common
