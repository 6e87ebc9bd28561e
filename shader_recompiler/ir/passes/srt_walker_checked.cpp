// The checked walk of extended user data: a walker's instructions are
// followed one by one and every table word is read through a caller's
// reader, so a walk on a thread that must never fault (the game's own)
// stops at the first table word that cannot be read instead of taking a
// fault and patching the walker.
#include <array>
#include <cstring>

#include <Zydis/Zydis.h>

#include "common/decoder.h"
#include "shader_recompiler/ir/passes/srt_walker.h"

namespace Shader {

namespace {

// The walk's two address registers: RDI is the user-data view until a
// table pointer is loaded into it, then a guest address.
struct SrtCheckedRdi {
    bool guest = false;
    u64 value = 0; // byte offset into the user data, or the guest address
};

constexpr size_t kSrtCheckedStack = 64;

bool SrtCheckedMemory(const ZydisDecodedOperand& operand, ZydisRegister base) {
    return operand.type == ZYDIS_OPERAND_TYPE_MEMORY && operand.mem.base == base &&
           operand.mem.index == ZYDIS_REGISTER_NONE;
}

} // namespace

SrtCheckedWalk WalkSrtChecked(const PersistentSrtInfo& srt_info, std::span<const u32, 16> user_data,
                              std::span<u32> flat, SrtGuestReader reader) {
    SrtCheckedWalk result;
    if (srt_info.walker_func == nullptr) {
        result.ok = true;
        return result;
    }
    std::array<u32, 17> padded{};
    std::memcpy(padded.data(), user_data.data(), 16 * sizeof(u32));
    const auto* code = reinterpret_cast<const u8*>(srt_info.walker_func);
    auto* const decoder = Common::Decoder::Instance();
    SrtCheckedRdi rdi;
    u64 r10 = 0;
    std::array<SrtCheckedRdi, kSrtCheckedStack> stack{};
    size_t depth = 0;
    // Reads `bytes` at RDI + displacement: the user-data view within its 17
    // words, a guest address through the reader for the whole length.
    const auto load = [&](s64 displacement, u32 bytes, u64* out) {
        *out = 0;
        if (!rdi.guest) {
            const u64 at = rdi.value + static_cast<u64>(displacement);
            if (displacement < 0 || at + bytes > padded.size() * sizeof(u32)) {
                return false;
            }
            std::memcpy(out, reinterpret_cast<const u8*>(padded.data()) + at, bytes);
            return true;
        }
        const u64 address = rdi.value + static_cast<u64>(displacement);
        if (!reader(address, out, bytes)) {
            result.unreadable = true;
            result.address = address;
            return false;
        }
        return true;
    };
    for (u64 at = 0; at < srt_info.walker_code_size;) {
        ZydisDecodedInstruction inst;
        std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> operands;
        const u64 room =
            std::min<u64>(ZYDIS_MAX_INSTRUCTION_LENGTH, srt_info.walker_code_size - at);
        if (!ZYAN_SUCCESS(decoder->decodeInstruction(inst, operands.data(), code + at, room))) {
            return result;
        }
        at += inst.length;
        const ZydisDecodedOperand& to = operands[0];
        const ZydisDecodedOperand& from = operands[1];
        switch (inst.mnemonic) {
        case ZYDIS_MNEMONIC_NOP:
            break;
        case ZYDIS_MNEMONIC_RET:
            result.ok = depth == 0;
            return result;
        case ZYDIS_MNEMONIC_PUSH:
            if (to.type != ZYDIS_OPERAND_TYPE_REGISTER || to.reg.value != ZYDIS_REGISTER_RDI ||
                depth == stack.size()) {
                return result;
            }
            stack[depth++] = rdi;
            break;
        case ZYDIS_MNEMONIC_POP:
            if (to.type != ZYDIS_OPERAND_TYPE_REGISTER || to.reg.value != ZYDIS_REGISTER_RDI ||
                depth == 0) {
                return result;
            }
            rdi = stack[--depth];
            break;
        case ZYDIS_MNEMONIC_XOR:
            // A load the fault handler patched: its register reads zero.
            if (to.type != ZYDIS_OPERAND_TYPE_REGISTER ||
                from.type != ZYDIS_OPERAND_TYPE_REGISTER || to.reg.value != from.reg.value) {
                return result;
            }
            if (to.reg.value == ZYDIS_REGISTER_RDI) {
                rdi = {true, 0};
            } else if (to.reg.value == ZYDIS_REGISTER_R10D) {
                r10 = 0;
            } else {
                return result;
            }
            break;
        case ZYDIS_MNEMONIC_AND:
            if (to.type != ZYDIS_OPERAND_TYPE_REGISTER || to.reg.value != ZYDIS_REGISTER_RDI ||
                from.type != ZYDIS_OPERAND_TYPE_REGISTER || from.reg.value != ZYDIS_REGISTER_R10 ||
                !rdi.guest) {
                return result;
            }
            rdi.value &= r10;
            break;
        case ZYDIS_MNEMONIC_MOV:
            if (to.type == ZYDIS_OPERAND_TYPE_REGISTER && to.reg.value == ZYDIS_REGISTER_R10 &&
                from.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
                r10 = from.imm.value.u;
            } else if (to.type == ZYDIS_OPERAND_TYPE_REGISTER &&
                       to.reg.value == ZYDIS_REGISTER_RDI &&
                       SrtCheckedMemory(from, ZYDIS_REGISTER_RDI)) {
                u64 pointer = 0;
                if (!load(from.mem.disp.value, 8, &pointer)) {
                    return result;
                }
                rdi = {true, pointer};
            } else if (to.type == ZYDIS_OPERAND_TYPE_REGISTER &&
                       to.reg.value == ZYDIS_REGISTER_R10D &&
                       SrtCheckedMemory(from, ZYDIS_REGISTER_RDI)) {
                if (!load(from.mem.disp.value, 4, &r10)) {
                    return result;
                }
            } else if (SrtCheckedMemory(to, ZYDIS_REGISTER_RSI) &&
                       from.type == ZYDIS_OPERAND_TYPE_REGISTER &&
                       from.reg.value == ZYDIS_REGISTER_R10D) {
                const s64 byte = to.mem.disp.value;
                if (byte < 0 || byte % 4 != 0 || static_cast<u64>(byte) / 4 >= flat.size()) {
                    return result;
                }
                flat[static_cast<u64>(byte) / 4] = static_cast<u32>(r10);
            } else {
                return result;
            }
            break;
        default:
            return result;
        }
    }
    return result;
}

} // namespace Shader
