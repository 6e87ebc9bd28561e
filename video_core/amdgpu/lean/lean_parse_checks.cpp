// The lean parser's guest-memory and shader checks: whether this thread may
// read a guest range now (`ReadOk`, `MappedFast`), the program header
// (`HeaderOk`), the fetch shader and the vertex-buffer descriptors it loads
// (`FetchOk`), and the user-data walker, translated into operations and
// interpreted over checked reads (`CheckedWalk`). `Prewalk` runs them for a
// draw's pixel and vertex stages. Guest bytes are copied through the
// guest-memory seam; nothing here dereferences a guest address.
#include <algorithm>
#include <cstring>
#include <optional>

#include <Zydis/Zydis.h>

#include "common/decoder.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/format.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "video_core/amdgpu/defs/binary_info.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/channel/lean_faults.h"
#include "video_core/amdgpu/lean/lean_parse.h"

namespace AmdGpu::Lean {

namespace {

// Decides whether the guest data behind a draw's pixel and vertex programs can be read now, and
// keeps what it copied for the later decision. Prewalk empties the page memo, then takes a stage
// through HeaderOk, InfoFor and CheckedWalk, and a vertex stage with a fetch shader through
// FetchOk too. These steps ask ReadOk about a range before copying it, and ReadOk in turn asks
// MappedFast and the renderer's page states. The page memo lasts until the next Prewalk, while the
// header, fetch, program-information and walker caches outlive the draw. A refusal comes back as
// false and is counted in the fault statistics.
constexpr u64 kLeanPage = 4096;
constexpr u64 kLeanAddressLimit = u64{1} << 40;
// Addresses under 64 KiB are refused without asking about the mapping, which also catches a null
// pointer plus a small displacement.
constexpr u64 kLeanLowLimit = 0x10000;
constexpr u32 kLeanHeaderLiteral = 0xBEEB03FF;
// 16384 dwords bound the signature search to start positions in the first 64 KiB of a program.
constexpr u32 kLeanScanDwords = 16384;
// Bounds the decoding of code that never reaches its S_SETPC_B64, which would otherwise run on for
// as long as memory stays readable.
constexpr u32 kLeanFetchInstructions = 1024;
constexpr u32 kLeanWalkStack = 64;

// Relaxed order is enough because the counters are plain tallies and no other data is published
// through them.
void LeanCount(u32 index) {
    g_lean_fault_stats.counts[index].fetch_add(1, std::memory_order_relaxed);
}

// Whether the GCN decoder takes the instruction at `words` without stopping
// the process: the encodings a fetch shader is made of, an opcode its table
// describes, and no SDWA or DPP word.
bool LeanGcnDecodable(const u32* words) {
    using namespace Shader::Gcn;
    const u32 token = words[0];
    const InstEncoding encoding = GetInstructionEncoding(token);
    u32 local = 0;
    bool vector_source = false;
    bool scalar_source = false;
    // Each encoding keeps its opcode in a different bit field, so the field is cut out here to
    // look up the right row of the format table. The two flags record whether the low bits of the
    // word are a source operand that the check below has to look at.
    switch (encoding) {
    case InstEncoding::SOP1:
        local = (token >> 8) & 0xFF;
        scalar_source = true;
        break;
    case InstEncoding::SOP2:
        local = (token >> 23) & 0x7F;
        scalar_source = true;
        break;
    case InstEncoding::SOPK:
        local = (token >> 23) & 0x1F;
        break;
    case InstEncoding::SOPC:
        local = (token >> 16) & 0x7F;
        scalar_source = true;
        break;
    case InstEncoding::SOPP:
        local = (token >> 16) & 0x7F;
        break;
    case InstEncoding::SMRD:
        local = (token >> 22) & 0x1F;
        break;
    case InstEncoding::VOP1:
        local = (token >> 9) & 0xFF;
        vector_source = true;
        break;
    case InstEncoding::VOP2:
        local = (token >> 25) & 0x3F;
        vector_source = true;
        break;
    case InstEncoding::VOPC:
        local = (token >> 17) & 0xFF;
        vector_source = true;
        break;
    case InstEncoding::MUBUF:
        local = (token >> 18) & 0x7F;
        break;
    case InstEncoding::MTBUF:
        local = (token >> 16) & 0x7;
        break;
    // An encoding outside this list is refused here, before the decoder sees the word.
    default:
        return false;
    }
    // Source 0 announcing an SDWA or DPP word.
    const u32 source = token & (vector_source ? 0x1FF : 0xFF);
    // The mask's width matters: a vector instruction's source has nine bits, so v249, coded 0x1F9,
    // stays distinct from the marker 0xF9. Scalar sources have eight bits and are compared as they
    // are.
    if ((vector_source || scalar_source) && (source == 0xF9 || source == 0xFA)) {
        return false;
    }
    return InstructionFormat(encoding, local).IsComplete();
}

// The range tests rely on the opcode enumeration keeping the load sizes next to each other, from
// one dword to sixteen.
bool LeanIsScalarLoad(Shader::Gcn::Opcode opcode) {
    using Shader::Gcn::Opcode;
    return (opcode >= Opcode::S_LOAD_DWORD && opcode <= Opcode::S_LOAD_DWORDX16) ||
           (opcode >= Opcode::S_BUFFER_LOAD_DWORD && opcode <= Opcode::S_BUFFER_LOAD_DWORDX16);
}

bool LeanIsFormattedLoad(Shader::Gcn::Opcode opcode) {
    using Shader::Gcn::Opcode;
    return (opcode >= Opcode::BUFFER_LOAD_FORMAT_X && opcode <= Opcode::BUFFER_LOAD_FORMAT_XYZW) ||
           (opcode >= Opcode::TBUFFER_LOAD_FORMAT_X && opcode <= Opcode::TBUFFER_LOAD_FORMAT_XYZW);
}

// Accepts just base plus displacement. An index register or an FS or GS segment would add
// something to the address that a WalkOp has no field for.
bool LeanMemoryOperand(const ZydisDecodedOperand& operand, ZydisRegister base) {
    return operand.type == ZYDIS_OPERAND_TYPE_MEMORY && operand.mem.base == base &&
           operand.mem.index == ZYDIS_REGISTER_NONE && operand.mem.segment != ZYDIS_REGISTER_FS &&
           operand.mem.segment != ZYDIS_REGISTER_GS;
}

bool LeanRegisterOperand(const ZydisDecodedOperand& operand, ZydisRegister reg) {
    return operand.type == ZYDIS_OPERAND_TYPE_REGISTER && operand.reg.value == reg;
}

} // namespace

// True when the whole range lies in one mapped interval. Without the interval service the question
// goes to the guest-memory layer instead.
bool Parser::MappedFast(u64 address, u64 length) {
    const Services* services = env.services;
    if (services == nullptr || services->mapped_interval == nullptr) {
        return GuestMemory::IsMapped(address, length);
    }
    const u64 generation =
        services->mapped_generation != nullptr ? services->mapped_generation(services->context) : 0;
    if (generation != interval_generation) {
        interval_generation = generation;
        interval_count = 0;
        interval_next = 0;
    }
    const u64 end = address + length;
    // A range that wraps past the top of the address space would have a small end and could seem
    // to fit an interval, so it is refused before any comparison.
    if (end < address) {
        return false;
    }
    for (u32 i = 0; i < interval_count; ++i) {
        if (intervals[i].begin <= address && end <= intervals[i].end) {
            return true;
        }
    }
    ++stats.phase[19];
    u64 begin = 0;
    u64 interval_end = 0;
    // A range that starts in this interval but runs past its end is refused, even if the next
    // interval is mapped too.
    if (!services->mapped_interval(services->context, address, begin, interval_end) ||
        end > interval_end || address < begin) {
        return false;
    }
    interval_next = (interval_next + 1) & 15;
    intervals[interval_next] = {begin, interval_end};
    interval_count = std::min<u32>(interval_count + 1, 16);
    return true;
}

void Parser::TouchPages(u64 address, u64 length) {
    const Services* services = env.services;
    if (services != nullptr && services->touch != nullptr) {
        services->touch(services->context, address, length);
        return;
    }
    // The first load is moved up to the start of the range so that no byte before it is read. For
    // address 0x1FF0 and length 0x20 the loads are at 0x1FF0 and 0x2000, one for each page.
    for (u64 page = address & ~(kLeanPage - 1); page < address + length; page += kLeanPage) {
        u8 byte = 0;
        (void)GuestMemory::Load8(std::max(page, address), &byte);
    }
}

// `kind` names a pair of counters: `kind` itself counts ranges refused because the GPU holds a
// page, `kind + 1` those refused for their address or mapping. An empty range passes without any
// check. True means the bytes may be copied now; the copy itself can still fail and its callers
// test that separately.
bool Parser::ReadOk(u64 address, u64 length, u32 kind) {
    if (length == 0) {
        return true;
    }
    const u64 end = address + length;
    const u64 first = address >> 12;
    const u64 last = (address + length - 1) >> 12;
    // A range whose pages were all admitted since the memo was last emptied skips the mapping and
    // page-state calls. The address conditions keep low and wrapping ranges off this path.
    if (address >= kLeanLowLimit && end > address) {
        bool memo = true;
        for (u64 page = first; page <= last && memo; ++page) {
            memo = std::find(page_memo.begin(), page_memo.begin() + page_memo_count, page) !=
                   page_memo.begin() + page_memo_count;
        }
        if (memo) {
            return true;
        }
    }
    if (address < kLeanLowLimit || !MappedFast(address, length)) {
        LeanCount(kind + 1);
        return false;
    }
    // Tested apart from the mapping because the fallback in MappedFast does no range arithmetic of
    // its own. The end may equal the limit, since it is exclusive.
    if (end < address || end > kLeanAddressLimit) {
        LeanCount(kind + 1);
        return false;
    }
    const Services* services = env.services;
    bool held = false;
    if (services != nullptr && services->page_state != nullptr) {
        // One held page is enough to decide for the whole range, so the loop stops at the first.
        for (u64 page = first; page <= last && !held; ++page) {
            held = (services->page_state(services->context, page << 12) & 0x80) != 0;
        }
    }
    if (held) {
        // With `l2` zero a held page refuses the range, because reading it would trap on this
        // thread. With `l2` set the range is touched first, which brings the data back, and the
        // check goes on.
        if (env.l2 == 0) {
            LeanCount(kind);
            return false;
        }
        g_lean_l2.counts[5].fetch_add(1, std::memory_order_relaxed);
        TouchPages(address, length);
    }
    // Pages are remembered only after all the checks have passed. When the 64 places are full,
    // further pages are simply checked again the next time.
    for (u64 page = first; page <= last && page_memo_count < page_memo.size(); ++page) {
        page_memo[page_memo_count++] = page;
    }
    return true;
}

// Finds the 32-byte program header, first at its remembered offset, then where the program's first
// two dwords point, then by scanning. `out` may be null when the caller wants just the answer.
bool Parser::HeaderOk(u64 address, std::array<u8, 32>* out) {
    if (address >= kLeanAddressLimit) {
        LeanCount(13);
        return false;
    }
    // Direct-mapped on address bits 8 to 15, so programs 64 KiB apart share a place and replace
    // each other.
    HeaderEntry& entry = header_cache[(address >> 8) & 0xFF];
    if (entry.address == address) {
        std::array<u8, 32> now{};
        // A hit still copies the header again and compares it, since the guest may have put
        // another program at the same address. A difference falls through to the full search.
        if (ReadOk(address + entry.offset, 32, kReadShader) &&
            GuestMemory::Read(address + entry.offset, now.data(), 32) && now == entry.header) {
            if (out != nullptr) {
                *out = now;
            }
            ++stats.phase[11];
            return true;
        }
    }
    ++stats.phase[12];
    if (!ReadOk(address, 8, kReadShader)) {
        return false;
    }
    u32 lead[2]{};
    if (!GuestMemory::Read(address, lead, 8)) {
        LeanCount(kReadShader + 1);
        return false;
    }
    std::array<u8, 32> found{};
    std::optional<u32> offset;
    // The second dword gives the header's place in units of eight bytes, after the first eight.
    // With 3 there, the header starts at byte 32 and ends at byte 64, which is the 3 * 8 + 40
    // tested here. The 64-bit product keeps a huge value from wrapping under the limit.
    if (lead[0] == kLeanHeaderLiteral && u64{lead[1]} * 8 + 40 <= BinaryInfo::kSearchBytes) {
        const u64 at = u64{lead[1]} * 8 + 8;
        if (!ReadOk(address, at + 32, kReadShader)) {
            return false;
        }
        // A missing signature at this place is not a refusal; `offset` stays empty and the scan
        // runs.
        if (GuestMemory::Read(address + at, found.data(), 32) &&
            BinaryInfo::HasSignature(found.data())) {
            offset = static_cast<u32>(at);
        }
    }
    if (!offset) {
        // The scan: the bytes are copied a page at a time as it reaches them.
        std::vector<u8> bytes;
        bytes.reserve(kLeanScanDwords * 4 + 32);
        for (u32 i = 0; i < kLeanScanDwords && !offset; ++i) {
            const u64 need = u64{i} * 4 + 32;
            // The first copy runs to the end of its page and later ones take whole pages. For a
            // program at 0x12300 that is 3328 bytes, then 4096 at a time. A page is thus asked for
            // only once the 32-byte window reaches it, and a header found earlier never depends on
            // the pages behind it.
            while (bytes.size() < need) {
                const u64 from = address + bytes.size();
                const u64 rest = kLeanPage - (from & (kLeanPage - 1));
                if (!ReadOk(from, rest, kReadShader)) {
                    return false;
                }
                const size_t old = bytes.size();
                bytes.resize(old + rest);
                if (!GuestMemory::Read(from, bytes.data() + old, rest)) {
                    LeanCount(kReadShader + 1);
                    return false;
                }
            }
            if (BinaryInfo::HasSignature(bytes.data() + u64{i} * 4)) {
                offset = i * 4;
                std::memcpy(found.data(), bytes.data() + u64{i} * 4, 32);
            }
        }
        if (!offset) {
            LeanCount(13);
            return false;
        }
    }
    // The entry is replaced only after a header was found, so a failed search leaves the former
    // one in place.
    entry.address = address;
    entry.offset = *offset;
    entry.header = found;
    if (out != nullptr) {
        *out = found;
    }
    return true;
}

// Checks that the 16 bytes of one vertex-buffer descriptor are readable. `base` is the user-data
// word where the table's address starts and `offset` counts dwords into that table. The buffer the
// descriptor points to is not looked at.
bool Parser::DescriptorOk(std::span<const u32> user_data, u32 base, u32 offset) {
    if (base == kUserDataInline) {
        return true;
    }
    if (u64{base} + 1 >= user_data.size()) {
        LeanCount(13);
        return false;
    }
    // The upper half of the second word is not part of the address. Words 0x00200000 and
    // 0x12340001 give the table 0x100200000, and an offset of 4 then checks 16 bytes at
    // 0x100200010.
    const u64 table = user_data[base] | (u64{user_data[base + 1] & 0xFFFF} << 32);
    return ReadOk(table + u64{offset} * 4, 16, kReadVertexBuffer);
}

// Decodes the fetch shader up to its return and checks the descriptor behind each formatted load.
// On success `draw_references` and `draw_fetch_code` describe this draw's fetch shader, whether it
// came from the cache or was decoded now.
bool Parser::FetchOk(const Shader::Info& info, std::span<const u32> user_data) {
    const u32 reg = info.fetch_shader_sgpr_base;
    if (u64{reg} + 1 >= user_data.size()) {
        LeanCount(13);
        return false;
    }
    const u64 address = user_data[reg] | (u64{user_data[reg + 1]} << 32);
    if (address >= kLeanAddressLimit) {
        LeanCount(13);
        return false;
    }
    draw_references.clear();
    // The mask needs the cache's size to be a power of two.
    FetchEntry& entry = fetch_cache[(address >> 4) & (fetch_cache.size() - 1)];
    if (entry.address == address && !entry.code.empty()) {
        const u64 bytes = entry.code.size() * 4;
        std::vector<u32> now(entry.code.size());
        if (ReadOk(address, bytes, kReadShader) && GuestMemory::Read(address, now.data(), bytes) &&
            now == entry.code) {
            ++stats.phase[13];
            // Equal code does not mean equal tables: the references are relative to user data,
            // which can change from draw to draw, so the descriptors are checked again on a hit.
            for (const FetchReference& reference : entry.references) {
                if (!DescriptorOk(user_data, reference.base, reference.offset)) {
                    return false;
                }
            }
            draw_references = entry.references;
            draw_fetch_code = entry.code;
            return true;
        }
    }
    ++stats.phase[14];
    std::vector<u32> code;
    std::vector<FetchReference> references;
    // Indexed by scalar register: where the descriptor last loaded into that register came from. A
    // later load into the same register replaces the entry, so a formatted load sees the one in
    // force at its place in the code.
    std::array<FetchReference, 104> loads{};
    Shader::Gcn::GcnDecodeContext decoder;
    u64 at = 0; // dwords decoded
    for (u32 count = 0; count < kLeanFetchInstructions; ++count) {
        // The next 16 bytes readable and copied.
        while (code.size() < at + 4) {
            const u64 from = address + code.size() * 4;
            // The piece never crosses a page, so each ReadOk asks about a single page. From an
            // address ending in 0xFF8 the first piece is 8 bytes and the next 16. The alignment
            // test below keeps the pieces whole dwords.
            const u64 rest = std::min<u64>(16, kLeanPage - (from & (kLeanPage - 1)));
            if (from % 4 != 0 || !ReadOk(from, rest, kReadShader)) {
                return false;
            }
            const size_t old = code.size();
            code.resize(old + rest / 4);
            if (!GuestMemory::Read(from, code.data() + old, rest)) {
                LeanCount(kReadShader + 1);
                return false;
            }
        }
        if (!LeanGcnDecodable(code.data() + at)) {
            LeanCount(13);
            return false;
        }
        Shader::Gcn::GcnCodeSlice slice{code.data() + at, code.data() + code.size()};
        const Shader::Gcn::GcnInst inst = decoder.decodeInstruction(slice);
        // A length of zero would leave `at` where it is and decode the same word again until the
        // instruction limit.
        if (inst.length == 0) {
            LeanCount(13);
            return false;
        }
        at += inst.length / 4;
        if (LeanIsScalarLoad(inst.opcode)) {
            const u32 dst = inst.dst[0].code;
            if (dst < loads.size()) {
                // The operand counts register pairs, so code 1 means the pointer in s2 and s3. The
                // offset is kept in dwords, as DescriptorOk expects it.
                loads[dst] = {inst.src[0].code * 2, static_cast<u32>(inst.control & 0xFF)};
            }
            continue;
        }
        if (LeanIsFormattedLoad(inst.opcode)) {
            // The resource operand counts groups of four registers: code 2 is s8, the register an
            // S_LOAD writing its descriptor there has as destination.
            const u32 resource = inst.src[2].code * 4;
            if (resource >= loads.size()) {
                LeanCount(13);
                return false;
            }
            const FetchReference reference = loads[resource];
            references.push_back(reference);
            if (!DescriptorOk(user_data, reference.base, reference.offset)) {
                return false;
            }
            continue;
        }
        if (inst.opcode == Shader::Gcn::Opcode::S_SETPC_B64) {
            // Drops the dwords read ahead of the return, so that the comparison on a later hit
            // covers the shader alone and not whatever lies behind it.
            code.resize(at);
            draw_fetch_code = code;
            entry.address = address;
            entry.code = std::move(code);
            entry.references = references;
            draw_references = std::move(references);
            return true;
        }
    }
    LeanCount(13);
    return false;
}

// Turns the walker's x86 code into WalkOps. RDI is the pointer being followed, R10 the value in
// hand and RSI the output buffer; an instruction outside the few forms accepted here refuses the
// whole walker, since leaving one out would change the result.
bool Parser::TranslateWalker(u64 code_address, u64 length, std::vector<WalkOp>& ops) {
    const auto* code = reinterpret_cast<const u8*>(static_cast<uintptr_t>(code_address));
    auto* const decoder = Common::Decoder::Instance();
    const auto op = [&](u8 kind, s64 displacement = 0, u64 immediate = 0) {
        WalkOp entry{};
        entry.kind = kind;
        entry.displacement = static_cast<s32>(displacement);
        entry.immediate = immediate;
        ops.push_back(entry);
    };
    const auto fail = [&] {
        // The list must be left empty, because CheckedWalk takes an empty list to mean "not
        // translated yet".
        ops.clear();
        LeanCount(kFaultWalkerRefused);
        return false;
    };
    for (u64 at = 0; at < length;) {
        ZydisDecodedInstruction inst;
        std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> operands;
        // Keeps the decoder from reading past the end of the walker's code when fewer bytes remain
        // than the longest instruction has.
        const u64 room = std::min<u64>(ZYDIS_MAX_INSTRUCTION_LENGTH, length - at);
        if (!ZYAN_SUCCESS(decoder->decodeInstruction(inst, operands.data(), code + at, room))) {
            return fail();
        }
        at += inst.length;
        const ZydisDecodedOperand& to = operands[0];
        const ZydisDecodedOperand& from = operands[1];
        // WalkOp stores the displacement in 32 bits, so one that does not fit is refused here
        // instead of being cut short by the cast in `op`.
        const bool displaced = [&] {
            const ZydisDecodedOperand& memory = to.type == ZYDIS_OPERAND_TYPE_MEMORY ? to : from;
            return memory.type != ZYDIS_OPERAND_TYPE_MEMORY ||
                   (memory.mem.disp.value >= INT32_MIN && memory.mem.disp.value <= INT32_MAX);
        }();
        if (!displaced) {
            return fail();
        }
        switch (inst.mnemonic) {
        case ZYDIS_MNEMONIC_NOP:
            break;
        case ZYDIS_MNEMONIC_RET:
            // Translation ends at the first return, and any bytes after it are ignored.
            op(Return);
            return true;
        case ZYDIS_MNEMONIC_PUSH:
            if (!LeanRegisterOperand(to, ZYDIS_REGISTER_RDI)) {
                return fail();
            }
            op(PushBase);
            break;
        case ZYDIS_MNEMONIC_POP:
            if (!LeanRegisterOperand(to, ZYDIS_REGISTER_RDI)) {
                return fail();
            }
            op(PopBase);
            break;
        case ZYDIS_MNEMONIC_XOR:
            if (LeanRegisterOperand(to, ZYDIS_REGISTER_RDI) &&
                LeanRegisterOperand(from, ZYDIS_REGISTER_RDI)) {
                op(ClearBase);
            } else if (LeanRegisterOperand(to, ZYDIS_REGISTER_R10D) &&
                       LeanRegisterOperand(from, ZYDIS_REGISTER_R10D)) {
                op(ClearValue);
            } else {
                return fail();
            }
            break;
        case ZYDIS_MNEMONIC_AND:
            if (!LeanRegisterOperand(to, ZYDIS_REGISTER_RDI) ||
                !LeanRegisterOperand(from, ZYDIS_REGISTER_R10)) {
                return fail();
            }
            op(AndBase);
            break;
        case ZYDIS_MNEMONIC_MOV:
            if ((LeanRegisterOperand(to, ZYDIS_REGISTER_R10) ||
                 LeanRegisterOperand(to, ZYDIS_REGISTER_R10D)) &&
                from.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
                // A 32-bit move clears the upper half.
                const u64 value = to.reg.value == ZYDIS_REGISTER_R10D
                                      ? static_cast<u32>(from.imm.value.u)
                                      : from.imm.value.u;
                op(SetValue, 0, value);
            } else if (LeanRegisterOperand(to, ZYDIS_REGISTER_RDI) &&
                       LeanMemoryOperand(from, ZYDIS_REGISTER_RDI) && from.size == 64) {
                op(LoadBase, from.mem.disp.value);
            } else if (LeanRegisterOperand(to, ZYDIS_REGISTER_R10D) &&
                       LeanMemoryOperand(from, ZYDIS_REGISTER_RDI) && from.size == 32) {
                op(LoadValue, from.mem.disp.value);
            } else if (LeanMemoryOperand(to, ZYDIS_REGISTER_RSI) && to.size == 32 &&
                       LeanRegisterOperand(from, ZYDIS_REGISTER_R10D)) {
                op(StoreValue, to.mem.disp.value);
            } else {
                return fail();
            }
            break;
        default:
            return fail();
        }
    }
    // The code ended before its return.
    return fail();
}

// Computes the stage's flattened user data in `out` without running the walker. `user_data` must
// hold 16 words, whatever the size of the output. After a refusal `out` may be partly filled.
bool Parser::CheckedWalk(const Shader::Info& info, const u32* user_data, std::vector<u32>& out) {
    const u32 size = info.srt_info.flattened_bufsize_dw;
    out.assign(size, 0);
    // The flattened buffer starts with the user data itself. With a size of 40, words 0 to 15 are
    // copied and 16 to 39 stay zero until the walker stores into them; with a size under 16 the
    // copy is cut to fit.
    std::memcpy(out.data(), user_data, std::min<u32>(size, 16) * 4);
    const u64 walker = reinterpret_cast<uintptr_t>(info.srt_info.walker_func);
    if (walker == 0) {
        return true;
    }
    // A fault of the walker's own run turns its load into a clear, which
    // reads zero from then on: the translation follows the patched code.
    if (const u64 patches = Shader::SrtWalkerPatchCount(); patches != walker_patches) {
        walker_translations.clear();
        walker_patches = patches;
    }
    // A walker seen for the first time gets an empty list here, which the next line fills.
    std::vector<WalkOp>& ops = walker_translations[walker];
    if (ops.empty() && !TranslateWalker(walker, info.srt_info.walker_code_size, ops)) {
        return false;
    }
    // The user data as the walker sees it: 16 words and a zero pad.
    std::array<u32, 17> padded{};
    std::memcpy(padded.data(), user_data, 16 * 4);
    struct Base {
        u64 value = 0; // byte offset into the user data, or a guest address
        bool guest = false;
    };
    Base base;
    u64 value = 0;
    std::array<Base, kLeanWalkStack> stack{};
    u32 depth = 0;
    // One load for both widths, 8 bytes for a pointer and 4 for a value. `result` is cleared
    // first, so a 4-byte load leaves the upper half zero.
    const auto load = [&](s32 displacement, u32 bytes, u64& result) {
        result = 0;
        const u64 at = base.value + static_cast<u64>(static_cast<s64>(displacement));
        if (!base.guest) {
            // The limit is 68 bytes because of the pad: an 8-byte load at byte 60 takes the last
            // user-data word and a zero upper half instead of reading beyond the array.
            if (displacement < 0 || at + bytes > padded.size() * 4) {
                LeanCount(kFaultWalkerRefused);
                return false;
            }
            std::memcpy(&result, reinterpret_cast<const u8*>(padded.data()) + at, bytes);
            return true;
        }
        // In the two-level mode no front parses the draw after a refusal,
        // and a read the checks refuse there is one of unmapped memory (a
        // page the GPU holds is touched): it reads as zero, as the walker's
        // own load does once the fault handler has turned it into a clear,
        // so the worker's draw is the one the front would record. Counted
        // as unmapped either way.
        if (!ReadOk(at, bytes, kReadWalker)) {
            return env.l2 != 0;
        }
        if (!GuestMemory::Read(at, &result, bytes)) {
            LeanCount(kReadWalker + 1);
            result = 0;
            return env.l2 != 0;
        }
        return true;
    };
    for (const WalkOp& op : ops) {
        switch (op.kind) {
        case PushBase:
            // The walker's own pushes use the host stack; here the depth is limited to 64 and a
            // deeper walk is refused.
            if (depth == kLeanWalkStack) {
                LeanCount(kFaultWalkerRefused);
                return false;
            }
            stack[depth++] = base;
            break;
        case PopBase:
            if (depth == 0) {
                LeanCount(kFaultWalkerRefused);
                return false;
            }
            base = stack[--depth];
            break;
        case LoadBase: {
            u64 pointer = 0;
            if (!load(op.displacement, 8, pointer)) {
                return false;
            }
            // Whatever was loaded counts as a guest address from here on, so later loads through
            // it pass ReadOk.
            base = {pointer, true};
            break;
        }
        case SetValue:
            value = op.immediate;
            break;
        case AndBase:
            // Strips bits that are not part of an address. For example, 0x1234000100200000 under a
            // mask of 0xFFFFFFFFFFFF becomes 0x100200000.
            base.value &= value;
            break;
        case LoadValue:
            if (!load(op.displacement, 4, value)) {
                return false;
            }
            break;
        case StoreValue:
            // Stores must hit a whole word inside the output. With a size of 20, displacement 76
            // writes word 19 and 80 is refused; the sign is tested before the cast, which would
            // hide it.
            if (op.displacement < 0 || op.displacement % 4 != 0 ||
                static_cast<u32>(op.displacement) / 4 >= size) {
                LeanCount(kFaultWalkerStore);
                return false;
            }
            out[static_cast<u32>(op.displacement) / 4] = static_cast<u32>(value);
            break;
        case ClearBase:
            // Stays marked as a guest address, so a load at a small displacement from it falls
            // under the low limit in ReadOk. It then reads zero with `l2` set and refuses the walk
            // otherwise.
            base = {0, true};
            break;
        case ClearValue:
            value = 0;
            break;
        case Return:
            return true;
        default:
            return false;
        }
    }
    return true;
}

// The cached pointer is returned without asking again, so the service must keep the information of
// a hash alive as long as the parser uses it.
const Shader::Info* Parser::InfoFor(u64 hash) {
    InfoEntry& entry = info_cache[(hash ^ (hash >> 23)) & (info_cache.size() - 1)];
    if (entry.info != nullptr && entry.hash == hash) {
        return entry.info;
    }
    const Services* services = env.services;
    if (services == nullptr || services->program_info == nullptr) {
        return nullptr;
    }
    ++stats.phase[20];
    g_lean_fault_stats.counts[kFaultLookups].fetch_add(1, std::memory_order_relaxed);
    const Shader::Info* info = services->program_info(services->context, hash);
    // An unknown hash is not remembered, so the service is asked again at the next draw and can
    // answer once the program is known.
    if (info != nullptr) {
        entry = {hash, info};
    }
    return info;
}

// False means a check refused the draw. True alone does not mean that results exist: the caller
// has to look at `scratch.prewalked` as well.
bool Parser::Prewalk(const Regs& regs) {
    scratch.prewalked = false;
    // Mapping and page states can change between draws, so nothing admitted for an earlier one is
    // carried over.
    page_memo_count = 0;
    draw_references.clear();
    draw_fetch_code.clear();
    const u64 begin = CpSplit::Tsc();
    const auto done = [&](bool result) {
        stats.phase[3] += CpSplit::Tsc() - begin;
        return result;
    };
    const u32 stages_en = regs[Reg::VgtShaderStagesEn];
    // Other stage combinations are not walked here; they return true with `prewalked` still false.
    if (stages_en != 0) {
        return done(true);
    }
    struct LeanStageRow {
        u32 slot;
        u32 pgm_lo;
    };
    for (const LeanStageRow row :
         {LeanStageRow{LookupScratch::kPixelSlot, Reg::SpiShaderPgmLoPs},
          LeanStageRow{LookupScratch::kVertexSlot, Reg::SpiShaderPgmLoVs}}) {
        LookupScratch::Prewalk& entry = scratch.prewalk[row.slot];
        entry.valid = false;
        entry.no_info = false;
        entry.info = nullptr;
        entry.walked.clear();
        // With no stages beyond vertex and pixel both are enabled.
        const u64 address =
            ((u64{regs[row.pgm_lo]} | u64{regs[row.pgm_lo + 1]} << 32) << 8) & 0xFFFFFFFFFF00ull;
        // The registers hold the address divided by 256, so a low word of 0x2000 means 0x200000. A
        // zero address leaves the stage's entry invalid and is not a refusal.
        if (address == 0) {
            continue;
        }
        std::array<u8, 32> header{};
        u64 tick = CpSplit::Tsc();
        const bool header_ok = HeaderOk(address, &header);
        stats.phase[15] += CpSplit::Tsc() - tick;
        if (!header_ok) {
            return done(false);
        }
        BinaryInfo binary{};
        std::memcpy(&binary, header.data(), sizeof(binary));
        // Points into the register file and is not a copy, so it follows later register writes and
        // must not outlive `regs`.
        entry.user_data = &regs.reg_array[row.pgm_lo + Reg::UserDataFromLo];
        entry.address = address;
        entry.dwords = binary.LengthDwords();
        entry.hash = binary.Hash();
        entry.valid = true;
        tick = CpSplit::Tsc();
        const Shader::Info* info = InfoFor(entry.hash);
        stats.phase[16] += CpSplit::Tsc() - tick;
        if (info == nullptr) {
            // Without program information there is nothing to walk. The stage keeps its address,
            // length and hash, and the draw is not refused for it.
            entry.no_info = true;
            continue;
        }
        entry.info = info;
        tick = CpSplit::Tsc();
        const bool walked = CheckedWalk(*info, entry.user_data, entry.walked);
        stats.phase[17] += CpSplit::Tsc() - tick;
        if (!walked) {
            return done(false);
        }
        if (row.slot == LookupScratch::kVertexSlot && info->has_fetch_shader) {
            tick = CpSplit::Tsc();
            const bool fetched = FetchOk(*info, {entry.user_data, 16});
            stats.phase[18] += CpSplit::Tsc() - tick;
            if (!fetched) {
                return done(false);
            }
        }
    }
    // Set only once both stages are through, so the half-filled entries of a refused draw are not
    // marked as results.
    scratch.prewalked = true;
    return done(true);
}

// Runs the checks for their side effects: caches are filled and, with `l2` set, pages held by the
// GPU are brought back. The answer is dropped and the results unmarked, so the draw itself needs a
// Prewalk of its own.
void Parser::Pretouch(const Regs& regs) {
    (void)Prewalk(regs);
    scratch.prewalked = false;
}

} // namespace AmdGpu::Lean
