/*
 * Turns x86-64 machine code into Intel-syntax text through Zydis. The constructor sets up the
 * decoder and formatter that later calls share. printInstruction chains the steps:
 * decodeInstruction fills the caller's structures, disassembleInst renders them and printInst
 * writes the line.
 */
#include "common/decoder.h"

#include <fmt/format.h>

namespace Common {

namespace {
// Window printInstruction decodes from.
constexpr u64 kPrintWindow = 8;
} // namespace

DecoderImpl::DecoderImpl() {
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
}

ZyanStatus DecoderImpl::decodeInstruction(ZydisDecodedInstruction& instruction,
                                          ZydisDecodedOperand* operands, const void* code,
                                          u64 length) {
    return ZydisDecoderDecodeFull(&decoder, code, length, &instruction, operands);
}

std::string DecoderImpl::disassembleInst(const ZydisDecodedInstruction& instruction,
                                         const ZydisDecodedOperand* operands, u64 address) {
    char buffer[256] = {};
    // Passing the visible count keeps implicit operands, such as the flags register, out of the
    // text. Relative targets count from the instruction's end: bytes EB 05 at 0x1000 print a jump
    // to 0x1007.
    ZydisFormatterFormatInstruction(&formatter, &instruction, operands,
                                    instruction.operand_count_visible, buffer, sizeof(buffer),
                                    address, nullptr);
    return buffer;
}

void DecoderImpl::printInst(ZydisDecodedInstruction& instruction, ZydisDecodedOperand* operands,
                            u64 address) {
    fmt::print("instruction: {}\n", disassembleInst(instruction, operands, address));
}

void DecoderImpl::printInstruction(void* code, u64 address) {
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    const ZyanStatus status = decodeInstruction(instruction, operands, code, kPrintWindow);
    // Both structures are uninitialised until a decode succeeds, so they must not reach the
    // formatter after a failure.
    if (!ZYAN_SUCCESS(status)) {
        fmt::print("decode instruction failed at {}\n", fmt::ptr(code));
        return;
    }
    printInst(instruction, operands, address);
}

} // namespace Common
