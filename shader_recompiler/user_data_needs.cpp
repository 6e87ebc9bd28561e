// The user-data registers a shader stage reads (see user_data_needs.h).
#include <unordered_map>

#include <Zydis/Zydis.h>

#include "common/decoder.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/user_data_needs.h"

namespace AmdGpu::NativeRec {

namespace {

// Only slots 0 to 15 can be named, so a mask fits in 16 bits and one u32 result can carry two of
// them.
constexpr u32 kNrProgSlots = 16;
constexpr u32 kNrProgAllSlots = 0xFFFF;
// Cannot be mistaken for a walker mask: the highest pair WalkerNeeds can set is bits 14 and 15, so
// its masks stay at or below 0xFFFF.
constexpr u32 kNrProgUnreadable = 0xFFFFFFFF;
// The attribute table register that names the user data itself.
constexpr u8 kNrProgUserDataTable = 104;

// An entry is found by the Info's address and the fetch bit alone, so a changed Info, or a new one
// at the same address, gets the old answer until this thread calls ClearUserDataNeeds.
thread_local std::unordered_map<uintptr_t, u32> t_nr_prog_needs;

// Slots [first, first + count) below 16.
u32 NrProgSlots(u32 first, u32 count) {
    u32 mask = 0;
    // Stops at slot 16 even inside a run: first 14 with count 4 gives 0xC000, and a first of 16 or
    // more gives 0.
    for (u32 s = first; s < first + count && s < kNrProgSlots; ++s) {
        mask |= 1u << s;
    }
    return mask;
}

bool NrProgIsRdi(const ZydisDecodedOperand& op) {
    return op.type == ZYDIS_OPERAND_TYPE_REGISTER && op.reg.value == ZYDIS_REGISTER_RDI;
}

} // namespace

// Decodes straight through without following jumps and looks for a push of RDI followed by a load
// of RDI from [RDI + d]. With one push open, RDI still points at the user data, so that load names
// a root pointer. For example push rdi; mov rdi, [rdi + 8]; pop rdi; ret gives 0xC, slots 2 and 3.
// Code that ends without a return gives the mask collected so far.
u32 WalkerNeeds(const u8* code, u64 size) {
    auto& decoder = *Common::Decoder::Instance();
    u32 mask = 0;
    s32 depth = 0;
    bool pushed = false;
    u64 at = 0;
    while (at < size) {
        ZydisDecodedInstruction inst;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
        if (!ZYAN_SUCCESS(decoder.decodeInstruction(inst, ops, code + at, size - at))) {
            return kNrProgUnreadable;
        }
        at += inst.length;
        switch (inst.mnemonic) {
        case ZYDIS_MNEMONIC_RET:
            return mask;
        case ZYDIS_MNEMONIC_NOP:
            // The generator pads loads off a cache line's last byte.
            continue;
        case ZYDIS_MNEMONIC_PUSH:
            if (NrProgIsRdi(ops[0])) {
                ++depth;
                pushed = true;
                continue;
            }
            break;
        case ZYDIS_MNEMONIC_POP:
            if (NrProgIsRdi(ops[0])) {
                --depth;
                pushed = false;
                continue;
            }
            break;
        default:
            break;
        }
        // The flag survives NOPs but no other instruction, so only the load right after a push is
        // checked. At depth 2 or more RDI already points into a table, and such loads name no
        // user-data slot.
        const bool was_pushed = pushed;
        pushed = false;
        if (!was_pushed || depth != 1) {
            continue;
        }
        // A root table: its pointer comes from the user data at RDI + d.
        const bool load = inst.mnemonic == ZYDIS_MNEMONIC_MOV && inst.operand_count_visible == 2 &&
                          NrProgIsRdi(ops[0]) && ops[1].type == ZYDIS_OPERAND_TYPE_MEMORY &&
                          ops[1].size == 64 && ops[1].mem.base == ZYDIS_REGISTER_RDI &&
                          ops[1].mem.index == ZYDIS_REGISTER_NONE;
        const s64 d = load ? ops[1].mem.disp.value : -1;
        // A 64-bit pointer covers two slots, so 56 is the last offset that fits, giving slots 14
        // and 15.
        if (!load || d < 0 || d > 56 || d % 4 != 0) {
            return kNrProgUnreadable;
        }
        mask |= 3u << (d / 4);
    }
    return mask;
}

u32 UserDataNeeds(const Shader::Info* info, const Shader::Gcn::FetchShaderData* fetch) {
    if (info == nullptr) {
        return 0;
    }
    // An Info's address is even, which leaves bit 0 free to keep the answers with and without
    // fetch data apart.
    const uintptr_t key = reinterpret_cast<uintptr_t>(info) + (fetch != nullptr ? 1 : 0);
    if (const auto found = t_nr_prog_needs.find(key); found != t_nr_prog_needs.end()) {
        return found->second;
    }
    // r gathers the slots read directly and c, below, those reached through pointers. A buffer
    // sharp at index 4 adds 0xF0; a sharp that starts at 16 or above adds nothing here.
    u32 r = info->ud_mask & kNrProgAllSlots;
    for (const auto& buffer : info->buffers) {
        if (!buffer.IsSpecial() && buffer.sharp_idx < kNrProgSlots) {
            r |= NrProgSlots(buffer.sharp_idx, 4);
        }
    }
    for (const auto& image : info->images) {
        if (image.sharp_idx < kNrProgSlots) {
            r |= NrProgSlots(image.sharp_idx, 8);
        }
    }
    for (const auto& sampler : info->samplers) {
        if (!sampler.is_inline && sampler.sharp_idx < kNrProgSlots) {
            r |= NrProgSlots(sampler.sharp_idx, 4);
        }
    }
    for (const auto& fmask : info->fmasks) {
        if (fmask.sharp_idx < kNrProgSlots) {
            r |= NrProgSlots(fmask.sharp_idx, 8);
        }
    }
    u32 c = 0;
    const auto* walker = reinterpret_cast<const u8*>(info->srt_info.walker_func);
    if (walker != nullptr && info->srt_info.walker_code_size != 0) {
        c = WalkerNeeds(walker, info->srt_info.walker_code_size);
        if (c == kNrProgUnreadable) {
            // The failure is remembered too, so the same walker is not decoded again on each call.
            t_nr_prog_needs.emplace(key, kNrProgUnreadable);
            return kNrProgUnreadable;
        }
    }
    if (info->stage == Shader::Stage::Vertex) {
        if (info->has_fetch_shader) {
            c |= NrProgSlots(info->fetch_shader_sgpr_base, 2);
        }
        if (fetch != nullptr) {
            for (const s8 sgpr : {fetch->vertex_offset_sgpr, fetch->instance_offset_sgpr}) {
                if (sgpr >= 0) {
                    c |= NrProgSlots(static_cast<u32>(sgpr), 1);
                }
            }
            for (const auto& attribute : fetch->attributes) {
                // With table register 104 the attribute's four sharp registers are themselves in
                // user data; otherwise two registers hold the pointer to its table.
                c |= attribute.table_sgpr == kNrProgUserDataTable
                         ? NrProgSlots(attribute.sharp_offset, 4)
                         : NrProgSlots(attribute.table_sgpr, 2);
            }
        }
    }
    // c goes into both halves: r = 0x00F0 and c = 0x000C give 0x000C00FC.
    const u32 needs = ((r | c) & kNrProgAllSlots) | (c & kNrProgAllSlots) << 16;
    t_nr_prog_needs.emplace(key, needs);
    return needs;
}

void ClearUserDataNeeds() {
    t_nr_prog_needs.clear();
}

} // namespace AmdGpu::NativeRec
