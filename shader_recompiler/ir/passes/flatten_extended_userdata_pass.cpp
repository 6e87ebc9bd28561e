// Extended user data flattening: every constant a program reads from a guest
// table that its user data points at (ReadConst at an immediate offset) gets a
// slot in the flat buffer after the 16 user-data words, and the program gets a
// generated x86-64 walker that copies exactly those words there. Each
// ReadConst's flag word becomes its slot.
//
// Walker contract (System V): walker(const u32* user_data, u32* flat). It
// uses RDI, RSI, R10 and pushes of RDI; every access is register-relative, so
// its bytes run unchanged wherever they are copied.
#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>
#include <xbyak/xbyak.h>

#include "common/assert.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/srt_gvn_table.h"

namespace Shader::Optimization {

namespace {

// Guest table pointers keep their low 48 bits.
constexpr u64 PointerMask = 0x0000FFFFFFFFFFFFULL;
// Largest dword offset a walker load can reach with a 32-bit displacement.
constexpr u32 MaxDwordOffset = 0x1FFFFFFF;
// Highest user-data register a 64-bit table pointer can start at.
constexpr u32 MaxRootRegister = 14;

bool IsSource(const IR::Inst* inst) {
    const IR::Opcode op = inst->GetOpcode();
    return op == IR::Opcode::ReadConst || op == IR::Opcode::GetUserData;
}

// The first instruction `is_target` accepts among those reached from the
// operands of `start`, breadth first through every operand (phi operands
// included); null when there is none.
template <typename Predicate>
IR::Inst* FirstReached(IR::Inst* start, Predicate is_target) {
    std::deque<IR::Inst*> queue{start};
    std::vector<IR::Inst*> visited{start};
    while (!queue.empty()) {
        IR::Inst* const inst = queue.front();
        queue.pop_front();
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            const IR::Value arg = inst->Arg(i).Resolve();
            if (arg.IsImmediate()) {
                continue;
            }
            IR::Inst* const next = arg.InstRaw();
            if (is_target(next)) {
                return next;
            }
            if (std::ranges::find(visited, next) == visited.end()) {
                visited.push_back(next);
                queue.push_back(next);
            }
        }
    }
    return nullptr;
}

// Whether a pointer word reaches its sources only through phis and pointer
// pairs: any other instruction on the way (an add of an offset, a PC-relative
// address) changes the address, which the walker would then read unadjusted.
bool OnlyThroughPhisAndPairs(IR::Inst* start) {
    std::vector<IR::Inst*> stack{start};
    std::vector<IR::Inst*> visited{start};
    while (!stack.empty()) {
        IR::Inst* const inst = stack.back();
        stack.pop_back();
        if (IsSource(inst)) {
            continue;
        }
        const IR::Opcode op = inst->GetOpcode();
        if (op != IR::Opcode::Phi && op != IR::Opcode::CompositeConstructU32x2) {
            return false;
        }
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            const IR::Value arg = inst->Arg(i).Resolve();
            if (!arg.IsImmediate() && std::ranges::find(visited, arg.InstRaw()) == visited.end()) {
                visited.push_back(arg.InstRaw());
                stack.push_back(arg.InstRaw());
            }
        }
    }
    return true;
}

// What a phi is numbered as: the first ReadConst, GetUserData or
// CompositeConstructU32x2 it reaches; null (a value of its own) when it
// reaches them through arithmetic.
IR::Inst* PhiNumberSource(IR::Inst* phi) {
    if (!OnlyThroughPhisAndPairs(phi)) {
        return nullptr;
    }
    return FirstReached(phi, [](const IR::Inst* inst) {
        return IsSource(inst) || inst->GetOpcode() == IR::Opcode::CompositeConstructU32x2;
    });
}

// The ReadConst or GetUserData an operand comes from: itself, else the first
// one reached through phis; null for an immediate, when none is reached, or
// when the word is computed from it.
IR::Inst* FindSource(const IR::Value& operand) {
    const IR::Value value = operand.Resolve();
    if (value.IsImmediate()) {
        return nullptr;
    }
    IR::Inst* const start = value.InstRaw();
    if (IsSource(start)) {
        return start;
    }
    return OnlyThroughPhisAndPairs(start) ? FirstReached(start, IsSource) : nullptr;
}

// Whether `high` is the word after `low` in the same table: the walker reads
// a loaded pointer as the qword at the low word.
bool IsNextWordOf(IR::SrtGvnTable& gvn, const IR::Inst* low, const IR::Inst* high) {
    if (high->GetOpcode() != IR::Opcode::ReadConst) {
        return false;
    }
    const IR::Value low_offset = low->Arg(1).Resolve();
    const IR::Value high_offset = high->Arg(1).Resolve();
    return low_offset.IsImmediate() && high_offset.IsImmediate() &&
           u64{high_offset.U32()} == u64{low_offset.U32()} + 1 &&
           ComputeInstValueNumber(gvn, low->Arg(0)) == ComputeInstValueNumber(gvn, high->Arg(0));
}

// Why a ReadConst's base is not a table the walker can reach (a pointer pair
// of user data or of loaded words), or null when it is. `low` and `high` get
// the pair's sources.
const char* UnwalkableBase(IR::SrtGvnTable& gvn, const IR::Value& base, IR::Inst*& low,
                           IR::Inst*& high) {
    IR::Inst* const pair = base.IsImmediate() ? nullptr : base.InstRaw();
    if (pair == nullptr || !OnlyThroughPhisAndPairs(pair) || pair->NumArgs() < 2) {
        return "its base is not a pointer pair";
    }
    low = FindSource(pair->Arg(0));
    high = FindSource(pair->Arg(1));
    if (low == nullptr || high == nullptr) {
        return "its base does not come from user data or loaded words unchanged";
    }
    if (low->GetOpcode() == IR::Opcode::GetUserData) {
        const u32 reg = static_cast<u32>(low->Arg(0).ScalarReg());
        // The walker reads the pointer as the qword at the low register.
        if (reg > MaxRootRegister) {
            return "its user-data pointer starts at the last register";
        }
        if (pair->GetOpcode() == IR::Opcode::CompositeConstructU32x2 &&
            (high->GetOpcode() != IR::Opcode::GetUserData ||
             static_cast<u32>(high->Arg(0).ScalarReg()) != reg + 1)) {
            return "its user-data pointer is not two consecutive registers";
        }
    } else if (pair->GetOpcode() == IR::Opcode::CompositeConstructU32x2 &&
               !IsNextWordOf(gvn, low, high)) {
        return "its loaded pointer is not two consecutive words of one table";
    }
    return nullptr;
}

struct FlattenState {
    IR::SrtGvnTable gvn;
    boost::container::small_vector<IR::Inst*, 32> accepted;
    // Pointer key -> dword offset -> the ReadConst reading it.
    std::map<IR::Inst*, std::map<u32, IR::Inst*>> pointers;
    // User-data register -> pointer key of the table it points at.
    std::map<u32, IR::Inst*> roots;
    u32 position{16};
};

void Collect(IR::Program& program, FlattenState& state) {
    for (auto block = program.post_order_blocks.rbegin(); block != program.post_order_blocks.rend();
         ++block) {
        for (IR::Inst& inst : **block) {
            if (inst.GetOpcode() != IR::Opcode::ReadConst) {
                continue;
            }
            const IR::Value offset = inst.Arg(1).Resolve();
            if (!offset.IsImmediate()) {
                LOG_WARNING(Render_Recompiler, "ReadConst has non-immediate offset");
                continue;
            }
            if (offset.U32() > MaxDwordOffset) {
                LOG_WARNING(Render_Recompiler, "ReadConst offset {:#x} is out of reach",
                            offset.U32());
                continue;
            }
            state.accepted.push_back(&inst);
            const u32 number = ComputeInstValueNumber(state.gvn, IR::Value{&inst});
            if (state.gvn.representatives.at(number) != &inst) {
                continue;
            }
            IR::Inst* low = nullptr;
            IR::Inst* high = nullptr;
            if (const char* why = UnwalkableBase(state.gvn, inst.Arg(0).Resolve(), low, high)) {
                LOG_WARNING(Render_Recompiler, "ReadConst at {:#x} left unflattened: {}",
                            offset.U32(), why);
                state.accepted.pop_back();
                continue;
            }
            IR::Inst* const key =
                state.gvn.representatives.at(ComputeInstValueNumber(state.gvn, IR::Value{low}));
            state.pointers[key][offset.U32()] = &inst;
            if (low->GetOpcode() == IR::Opcode::GetUserData) {
                state.roots[static_cast<u32>(low->Arg(0).ScalarReg())] = key;
            }
        }
    }
}

// Keeps the load about to be emitted off the last byte of a cache line: the
// fault handler patches a load with two-byte stores, which are atomic only
// within one line. Walkers start on a line, so the offset in the walker is
// the offset in the line.
void AlignPatchableLoad(Xbyak::CodeGenerator& code) {
    if (code.getSize() % WalkerAlignment == WalkerAlignment - 1) {
        code.nop(1);
    }
}

// One table: its pointer from dword `dword` of the table in RDI, its words to
// the next flat slots, then its nested tables. Every ReadConst sits in one
// table only, so a chain of tables that loops is never reached from a root.
void VisitPointer(Xbyak::CodeGenerator& code, FlattenState& state, u32 dword, IR::Inst* key) {
    const auto table = state.pointers.find(key);
    ASSERT(table != state.pointers.end());
    code.push(code.rdi);
    AlignPatchableLoad(code);
    code.mov(code.rdi, code.qword[code.rdi + dword * 4]);
    code.mov(code.r10, PointerMask);
    code.and_(code.rdi, code.r10);
    for (const auto& [offset, read] : table->second) {
        AlignPatchableLoad(code);
        code.mov(code.r10d, code.dword[code.rdi + offset * 4]);
        code.mov(code.dword[code.rsi + state.position * 4], code.r10d);
        read->SetFlags(state.position);
        ++state.position;
    }
    for (const auto& [offset, read] : table->second) {
        if (state.pointers.contains(read)) {
            VisitPointer(code, state, offset, read);
        }
    }
    code.pop(code.rdi);
}

void DumpWalker(const Info& info) {
    const std::filesystem::path dir = IR::ShaderDumpDir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string name = fmt::format("{}_{:#018x}.srtprogram.txt", info.stage, info.pgm_hash);
    Common::FS::IOFile file(dir / name, Common::FS::FileAccessMode::Create,
                            Common::FS::FileType::BinaryFile);
    if (!file.IsOpen()) {
        return;
    }
    file.WriteString(DisassembleWalker(info.srt_info));
}

void GenerateSrtProgram(IR::Program& program, FlattenState& state) {
    Info& info = program.info;
    const auto lock = SrtWalker::LockArena();
    ASSERT(info.srt_info.flattened_bufsize_dw == 16);
    SrtWalker::AlignTail();
    const SrtWalker::ArenaTail tail = SrtWalker::FreeTail();
    size_t size = 0;
    try {
        Xbyak::CodeGenerator code(tail.room, tail.write);
        for (const auto& [reg, key] : state.roots) {
            VisitPointer(code, state, reg, key);
        }
        code.ret();
        size = code.getSize();
    } catch (const Xbyak::Error& error) {
        ASSERT_MSG(false, "SRT walker arena is full ({} bytes left): {}", tail.room, error.what());
    }
    SrtWalker::Commit(size);
    info.srt_info.walker_func = reinterpret_cast<PFN_SrtWalker>(tail.exec);
    info.srt_info.walker_code_size = size;
    if (IR::DumpShadersEnabled()) {
        DumpWalker(info);
    }
    info.srt_info.flattened_bufsize_dw = state.position;
}

} // namespace

u32 ComputeInstValueNumber(IR::SrtGvnTable& table, const IR::Value& value) {
    const IR::Value resolved = value.Resolve();
    if (const auto found = table.value_numbers.find(resolved); found != table.value_numbers.end()) {
        return found->second;
    }
    const auto fresh = [&table] { return table.next_number++; };
    u32 number;
    IR::Inst* const inst = resolved.IsImmediate() ? nullptr : resolved.InstRaw();
    if (inst == nullptr || inst->MayHaveSideEffects()) {
        number = fresh();
    } else if (inst->GetOpcode() == IR::Opcode::Phi) {
        // A phi counts as the first source it reaches; one that reaches none
        // is a value of its own. Its own number stands while the source is
        // numbered, for a source that depends on the phi through a loop.
        number = fresh();
        table.value_numbers.emplace(resolved, number);
        if (IR::Inst* const source = PhiNumberSource(inst)) {
            number = ComputeInstValueNumber(table, IR::Value{source});
            table.value_numbers[resolved] = number;
        }
    } else if (IsSource(inst) || inst->GetOpcode() == IR::Opcode::CompositeConstructU32x2) {
        std::vector<u32> key{static_cast<u32>(inst->GetOpcode()), inst->Flags()};
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            key.push_back(ComputeInstValueNumber(table, inst->Arg(i)));
        }
        const auto [entry, added] = table.expression_numbers.try_emplace(key, 0);
        if (added) {
            entry->second = fresh();
        }
        number = entry->second;
    } else {
        number = fresh();
    }
    table.value_numbers.try_emplace(resolved, number);
    if (inst != nullptr) {
        table.representatives.try_emplace(number, inst);
    }
    return number;
}

void FlattenExtendedUserdataPass(IR::Program& program) {
    FlattenState state;
    Collect(program, state);
    if (!state.roots.empty()) {
        GenerateSrtProgram(program, state);
    }
    for (IR::Inst* read : state.accepted) {
        const u32 number = ComputeInstValueNumber(state.gvn, IR::Value{read});
        const auto representative = state.gvn.representatives.find(number);
        ASSERT(representative != state.gvn.representatives.end());
        read->SetFlags(representative->second->Flags());
    }
    program.info.RefreshFlatBuf();
}

} // namespace Shader::Optimization
