#include "shader_recompiler/frontend/control_flow_graph.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"

namespace Shader::Gcn {

namespace {

IR::Condition MakeCondition(const GcnInst& inst) {
    if (inst.IsCmpx()) {
        return IR::Condition::Execnz;
    }
    switch (inst.opcode) {
    case Opcode::S_CBRANCH_SCC0:
        return IR::Condition::Scc0;
    case Opcode::S_CBRANCH_SCC1:
        return IR::Condition::Scc1;
    case Opcode::S_CBRANCH_VCCZ:
        return IR::Condition::Vccz;
    case Opcode::S_CBRANCH_VCCNZ:
        return IR::Condition::Vccnz;
    case Opcode::S_CBRANCH_EXECZ:
        return IR::Condition::Execz;
    case Opcode::S_CBRANCH_EXECNZ:
        return IR::Condition::Execnz;
    default:
        return IR::Condition::True;
    }
}

bool IsExec(const InstOperand& operand) {
    return operand.field == OperandField::ExecLo || operand.field == OperandField::ExecHi;
}

// What the walk over a block knows of EXEC: whether lanes outside it may
// reach the current instruction (the mask is narrower than where the lanes
// last all ran), and which scalar pairs hold a mask that gives an earlier
// EXEC back. A pair saved by a SAVEEXEC or copied from EXEC is that EXEC
// (`Exact`: moving or OR-ing it into EXEC restores it). LLVM's else mask
// (the saved EXEC XOR the then lanes) gives it back only OR-ed into the
// EXEC it was made beside (`OrRestores`), so any other write to EXEC spoils
// it; the then lanes an OR_SAVEEXEC saves (`ThenLanes`) become such a mask
// when EXEC is XOR-ed with them. Restoring returns to the state the pair
// remembers, so narrowings nest: closing an outer one closes the inner ones
// with it. Anything the walk cannot follow counts as a narrowing, which
// only costs a test of the lane's bit.
class ExecWalk {
public:
    [[nodiscard]] bool Narrowed() const {
        return narrowed;
    }

    // Lanes reach the next block through a branch on their own EXEC bit:
    // those that go on are in EXEC.
    void EnterThroughExecBranch() {
        narrowed = false;
    }

    // The state where two paths meet: narrowed if either is, and only the
    // pairs both know alike. Returns whether this state changed.
    bool Join(const ExecWalk& other) {
        const ExecWalk before = *this;
        narrowed = narrowed || other.narrowed;
        saved.erase(std::remove_if(saved.begin(), saved.end(),
                                   [&](const Saved& entry) {
                                       const std::optional<Saved> theirs = other.Find(entry.code);
                                       return !theirs || theirs->kind != entry.kind;
                                   }),
                    saved.end());
        for (Saved& entry : saved) {
            entry.narrowed = entry.narrowed || other.Find(entry.code)->narrowed;
        }
        return !(before == *this);
    }

    void Step(const GcnInst& inst) {
        if (inst.WritesExec()) {
            // A pair the instruction writes beside EXEC (V_CMPX's mask, the
            // SAVEEXEC's copy) no longer holds what it held.
            std::optional<Saved> source;
            if (inst.IsSaveExec()) {
                source = Find(inst.src[0]);
            }
            for (u32 i = 0; i < 2; ++i) {
                if (inst.dst[i].field == OperandField::ScalarGPR) {
                    Forget(inst.dst[i].code);
                }
            }
            return inst.IsSaveExec() ? SaveExec(inst, source) : WriteExec(inst);
        }
        for (u32 i = 0; i < 2; ++i) {
            if (inst.dst[i].field == OperandField::ScalarGPR) {
                WritePair(inst, inst.dst[i]);
            }
        }
    }

private:
    enum class Kind { Exact, OrRestores, ThenLanes };

    struct Saved {
        u32 code;
        bool narrowed;
        Kind kind;

        bool operator==(const Saved&) const = default;
    };

    bool operator==(const ExecWalk& other) const {
        return narrowed == other.narrowed && std::ranges::equal(saved, other.saved);
    }

    [[nodiscard]] std::optional<Saved> Find(u32 code) const {
        for (const Saved& entry : saved) {
            if (entry.code == code) {
                return entry;
            }
        }
        return std::nullopt;
    }

    [[nodiscard]] std::optional<Saved> Find(const InstOperand& operand) const {
        if (operand.field != OperandField::ScalarGPR) {
            return std::nullopt;
        }
        return Find(operand.code);
    }

    // A write to registers forgets every pair it overlaps (a write of one
    // register counts as two).
    void Forget(u32 code, u32 words = 2) {
        const u32 last = code + words - 1;
        saved.erase(std::remove_if(saved.begin(), saved.end(),
                                   [&](const Saved& entry) {
                                       return entry.code + 1 >= code && entry.code <= last;
                                   }),
                    saved.end());
    }

    // A write to EXEC spoils the masks that give EXEC back only beside the
    // EXEC they were made with (`keep`: the one this write pairs with).
    void SpoilPartialMasks(std::optional<u32> keep = std::nullopt) {
        saved.erase(std::remove_if(saved.begin(), saved.end(),
                                   [&](const Saved& entry) {
                                       return entry.kind != Kind::Exact && entry.code != keep;
                                   }),
                    saved.end());
    }

    // Registers a scalar load writes.
    static u32 LoadedWords(Opcode opcode) {
        switch (opcode) {
        case Opcode::S_LOAD_DWORDX4:
        case Opcode::S_BUFFER_LOAD_DWORDX4:
            return 4;
        case Opcode::S_LOAD_DWORDX8:
        case Opcode::S_BUFFER_LOAD_DWORDX8:
            return 8;
        case Opcode::S_LOAD_DWORDX16:
        case Opcode::S_BUFFER_LOAD_DWORDX16:
            return 16;
        default:
            return 2;
        }
    }

    void Remember(u32 code, bool was_narrowed, Kind kind) {
        Forget(code);
        saved.push_back({code, was_narrowed, kind});
    }

    // Whether OR-ing the pair into the present EXEC gives an earlier EXEC
    // back.
    static bool OrRestores(const std::optional<Saved>& source) {
        return source && (source->kind == Kind::Exact || source->kind == Kind::OrRestores);
    }

    void SaveExec(const GcnInst& inst, const std::optional<Saved>& source) {
        const bool before = narrowed;
        const bool to_pair = inst.dst[0].field == OperandField::ScalarGPR;
        SpoilPartialMasks();
        if (inst.opcode != Opcode::S_OR_SAVEEXEC_B64) {
            // EXEC combined with a mask: may narrow.
            narrowed = true;
            if (to_pair) {
                Remember(inst.dst[0].code, before, Kind::Exact);
            }
            return;
        }
        // EXEC OR a mask only widens; OR-ing in a pair that gives an
        // earlier EXEC back restores it, and the saved lanes (the then
        // lanes of LLVM's if/else) give it back once EXEC is XOR-ed with
        // them.
        const bool restores = OrRestores(source);
        if (restores) {
            narrowed = source->narrowed;
        }
        if (to_pair) {
            Remember(inst.dst[0].code, restores ? source->narrowed : before,
                     restores ? Kind::ThenLanes : Kind::Exact);
        }
    }

    void WriteExec(const GcnInst& inst) {
        const InstOperand& a = inst.src[0];
        const InstOperand& b = inst.src[1];
        const bool to_exec = inst.dst[0].field == OperandField::ExecLo;
        if (inst.opcode == Opcode::S_MOV_B64 && to_exec) {
            const std::optional<Saved> source = Find(a);
            SpoilPartialMasks();
            if (source && source->kind == Kind::Exact) {
                narrowed = source->narrowed;
            } else {
                narrowed = !a.IsConstMinusOne();
            }
            return;
        }
        if (inst.opcode == Opcode::S_OR_B64 && to_exec && (IsExec(a) || IsExec(b))) {
            // EXEC OR a mask only widens.
            const std::optional<Saved> source = Find(IsExec(a) ? b : a);
            SpoilPartialMasks();
            if (OrRestores(source)) {
                narrowed = source->narrowed;
            }
            return;
        }
        if (inst.opcode == Opcode::S_XOR_B64 && to_exec && (IsExec(a) || IsExec(b))) {
            // LLVM's else half: EXEC XOR the then lanes an OR_SAVEEXEC kept
            // leaves the else lanes, which OR-ing the then lanes back
            // completes.
            const InstOperand& other = IsExec(a) ? b : a;
            const std::optional<Saved> source = Find(other);
            if (source && source->kind == Kind::ThenLanes) {
                SpoilPartialMasks(other.code);
                Remember(other.code, source->narrowed, Kind::OrRestores);
                narrowed = true;
                return;
            }
        }
        SpoilPartialMasks();
        narrowed = true;
    }

    void WritePair(const GcnInst& inst, const InstOperand& dst) {
        const InstOperand& a = inst.src[0];
        const InstOperand& b = inst.src[1];
        if (inst.opcode == Opcode::S_MOV_B64 && a.field == OperandField::ExecLo) {
            return Remember(dst.code, narrowed, Kind::Exact);
        }
        if (inst.opcode == Opcode::S_MOV_B64) {
            if (const std::optional<Saved> source = Find(a)) {
                return Remember(dst.code, source->narrowed, source->kind);
            }
        }
        if (inst.opcode == Opcode::S_XOR_B64 && (IsExec(a) || IsExec(b))) {
            // LLVM's else mask: the saved EXEC without the lanes now in it.
            const InstOperand& other = IsExec(a) ? b : a;
            const std::optional<Saved> source = Find(other);
            if (source && other.code == dst.code && source->kind == Kind::Exact) {
                return Remember(dst.code, source->narrowed, Kind::OrRestores);
            }
        }
        Forget(dst.code, LoadedWords(inst.opcode));
    }

    bool narrowed = false;
    std::vector<Saved> saved;
};

// Whether the instruction does per-lane work that EXEC masks.
bool IsVectorInstruction(const GcnInst& inst) {
    switch (inst.category) {
    case InstCategory::ScalarALU:
    case InstCategory::ScalarMemory:
    case InstCategory::FlowControl:
        return false;
    default:
        break;
    }
    // A lane mask written to scalar registers has a bit for every lane (0
    // outside EXEC), so every lane writes its own: the translation masks
    // the result and any vector result with EXEC.
    return inst.opcode != Opcode::V_READLANE_B32 && inst.opcode != Opcode::V_WRITELANE_B32 &&
           inst.opcode != Opcode::V_READFIRSTLANE_B32 && !inst.WritesLaneMask();
}

std::string NameOf(const Block& block) {
    return fmt::format("\"{:#x}\"", block.begin);
}

} // namespace

CFG::CFG(Common::ObjectPool<Block>& block_pool_, std::span<const GcnInst> inst_list_)
    : block_pool{block_pool_}, inst_list{inst_list_} {
    index_to_pc.resize(inst_list.size() + 1);
    labels.reserve(32);
    EmitLabels();
    EmitBlocks();
    LinkBlocks();
    SplitDivergenceScopes();
}

// Repeats are dropped once all labels are in (EmitLabels), not looked for
// at every label: the list ends up the same, without a search per branch.
void CFG::AddLabel(Label address) {
    labels.push_back(address);
}

u32 CFG::ResolveSetPcTarget(u32 index) const {
    const auto fail = [&] {
        ASSERT_MSG(false,
                   "S_SETPC_B64 without a resolvable offset at PC {:#x} (Index {}): Involved "
                   "instructions not recognized or invalid pattern",
                   index_to_pc[index], index);
    };
    if (index < 3) {
        fail();
    }
    const GcnInst& getpc = inst_list[index - 3];
    const GcnInst& add = inst_list[index - 2];
    const GcnInst& setpc = inst_list[index];
    if (getpc.opcode != Opcode::S_GETPC_B64 ||
        (add.opcode != Opcode::S_ADD_U32 && add.opcode != Opcode::S_SUB_U32) ||
        setpc.opcode != Opcode::S_SETPC_B64) {
        fail();
    }
    const u32 reg = getpc.dst[0].code;
    if (reg != setpc.src[0].code || reg != add.dst[0].code) {
        fail();
    }
    if (add.src_count < 2 || add.src[1].field != OperandField::LiteralConst) {
        fail();
    }
    const u32 base = index_to_pc[index - 3] + getpc.length;
    const s32 offset = add.opcode == Opcode::S_SUB_U32 ? -static_cast<s32>(add.src[1].code)
                                                       : static_cast<s32>(add.src[1].code);
    const u32 target = base + static_cast<u32>(offset);
    LOG_DEBUG(Render_Recompiler, "SetPC target: {} + {} = {}", base, offset, target);
    return target & ~3u;
}

void CFG::EmitLabels() {
    AddLabel(0);
    u32 pc = 0;
    for (u32 i = 0; i < inst_list.size(); ++i) {
        index_to_pc[i] = pc;
        const GcnInst& inst = inst_list[i];
        const u32 next = pc + inst.length;
        if (inst.opcode == Opcode::S_BRANCH) {
            AddLabel(inst.BranchTarget(pc));
            AddLabel(next);
        } else if (inst.opcode == Opcode::S_SETPC_B64) {
            AddLabel(ResolveSetPcTarget(i));
            AddLabel(next);
        } else if (inst.IsConditionalBranch()) {
            const u32 target = inst.BranchTarget(pc);
            if (target != next) {
                AddLabel(target);
                AddLabel(next);
            }
        } else if (inst.opcode == Opcode::S_ENDPGM) {
            AddLabel(next);
        }
        pc = next;
    }
    index_to_pc.back() = pc;
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
}

u32 CFG::GetIndex(Label label) const {
    if (label == 0) {
        return 0;
    }
    const auto it = std::lower_bound(index_to_pc.begin(), index_to_pc.end(), label);
    return static_cast<u32>(it - index_to_pc.begin());
}

void CFG::EmitBlocks() {
    // A branch may only land on an instruction of the program (or its end);
    // anything else would cut a block out of thin air.
    for (const Label label : labels) {
        const u32 index = GetIndex(label);
        ASSERT_MSG(index < index_to_pc.size() && index_to_pc[index] == label,
                   "Branch target {:#x} is not an instruction of the program", label);
    }
    for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
        const Label start = labels[i];
        const Label end = labels[i + 1];
        Block* block = block_pool.Create();
        block->begin = start;
        block->end = end;
        block->begin_index = GetIndex(start);
        block->end_index = GetIndex(end) - 1;
        block->end_inst = inst_list[block->end_index];
        block->cond = MakeCondition(block->end_inst);
        blocks.insert(*block);
    }
}

Block* CFG::BlockAt(u32 pc) {
    struct Compare {
        bool operator()(const Block& block, u32 key) const {
            return block.begin < key;
        }
        bool operator()(u32 key, const Block& block) const {
            return key < block.begin;
        }
    };
    const auto it = blocks.lower_bound(pc, Compare{});
    ASSERT_MSG(it != blocks.end() && it->begin == pc,
               "No block starts at {:#x}: control leaves the program there", pc);
    return &*it;
}

void CFG::LinkBlocks() {
    for (Block& block : blocks) {
        const GcnInst& end_inst = block.end_inst;
        const u32 branch_pc = block.end - end_inst.length;
        block.end_class = EndClass::Branch;
        if (end_inst.opcode == Opcode::S_SETPC_B64) {
            block.branch_true = BlockAt(ResolveSetPcTarget(block.end_index));
        } else if (end_inst.opcode == Opcode::S_BRANCH) {
            block.branch_true = BlockAt(end_inst.BranchTarget(branch_pc));
        } else if (end_inst.IsConditionalBranch()) {
            block.branch_true = BlockAt(end_inst.BranchTarget(branch_pc));
            block.branch_false = BlockAt(block.end);
        } else if (end_inst.opcode == Opcode::S_ENDPGM) {
            block.end_class = EndClass::Exit;
        } else if (end_inst.IsFork()) {
            // Fork and join keep a stack of lane masks in scalar registers;
            // the graph has no form for them.
            UNREACHABLE_MSG("{} at pc {:#x}: fork and join are not supported",
                            NameOf(end_inst.opcode), branch_pc);
        } else {
            block.branch_true = BlockAt(block.end);
        }
    }
}

Block* CFG::SplitScope(Block& m, u32 first, u32 last) {
    std::optional<u32> f;
    u32 v = 0;
    for (u32 i = first; i <= last; ++i) {
        if (IsVectorInstruction(inst_list[i])) {
            f = f.value_or(i);
            v = i;
        }
    }
    if (!f) {
        return nullptr;
    }
    Block* k = block_pool.Create();
    k->begin = index_to_pc[*f];
    k->end = index_to_pc[v];
    k->begin_index = *f;
    k->end_index = v;
    k->end_inst = inst_list[v];
    k->cond = IR::Condition::True;
    Block* join = nullptr;
    const bool new_join = v != m.end_index;
    if (!new_join) {
        ASSERT(m.cond == IR::Condition::True && m.branch_true != nullptr);
        k->branch_true = m.branch_true;
        join = m.branch_true;
    } else {
        join = block_pool.Create();
        join->begin = index_to_pc[v + 1];
        join->end = m.end;
        join->begin_index = v + 1;
        join->end_index = m.end_index;
        join->end_inst = m.end_inst;
        join->cond = m.cond;
        join->end_class = m.end_class;
        join->branch_true = m.branch_true;
        join->branch_false = m.branch_false;
        k->branch_true = join;
    }
    const bool opens_block = *f == m.begin_index;
    if (opens_block) {
        // The run opens the block: the block becomes an empty guard in
        // front of it, sorted before the run that starts at its pc.
        blocks.erase(blocks.iterator_to(m));
        m.end = m.begin;
    } else {
        m.end = index_to_pc[*f - 1];
        m.end_inst = inst_list[*f - 1];
    }
    m.end_index = *f - 1;
    m.cond = IR::Condition::Execnz;
    m.end_class = EndClass::Branch;
    m.branch_true = k;
    m.branch_false = join;
    if (opens_block) {
        blocks.insert(m);
    }
    blocks.insert(*k);
    if (new_join) {
        blocks.insert(*join);
    }
    return new_join ? join : nullptr;
}

void CFG::SplitDivergenceScopes() {
    // Every write to EXEC ends the code before it; the code after it, up to
    // the next write or the block's end, runs under the new mask, so when
    // that mask may be narrower than where the lanes last all ran, its
    // vector work goes into a block of its own that only lanes in EXEC
    // enter. A branch on the lane's EXEC bit lets only active lanes go on
    // (LLVM restores EXEC before it lets the others run again); any other
    // branch, and a fall into a label, keeps the mask of the code before it,
    // so a label inside a narrowed scope (a uniform loop in an if without
    // its skip branch) starts narrowed.
    std::vector<Block*> originals;
    originals.reserve(blocks.size());
    for (Block& block : blocks) {
        originals.push_back(&block);
    }
    const auto walk_block = [&](const Block& block, ExecWalk walk) {
        for (u32 i = block.begin_index; i <= block.end_index; ++i) {
            walk.Step(inst_list[i]);
        }
        return walk;
    };
    std::unordered_map<const Block*, ExecWalk> entry;
    std::vector<const Block*> work;
    if (!originals.empty()) {
        entry.emplace(originals.front(), ExecWalk{});
        work.push_back(originals.front());
    }
    while (!work.empty()) {
        const Block* const block = work.back();
        work.pop_back();
        ExecWalk out = walk_block(*block, entry.at(block));
        if (block->cond == IR::Condition::Execz || block->cond == IR::Condition::Execnz) {
            out.EnterThroughExecBranch();
        }
        for (const Block* next : {block->branch_true, block->branch_false}) {
            if (next == nullptr || block->end_class == EndClass::Exit) {
                continue;
            }
            const auto [it, fresh] = entry.try_emplace(next, out);
            if (fresh || it->second.Join(out)) {
                work.push_back(next);
            }
        }
    }
    std::vector<std::pair<u32, u32>> ranges;
    for (Block* m : originals) {
        ranges.clear();
        const auto known = entry.find(m);
        ExecWalk walk = known != entry.end() ? known->second : ExecWalk{};
        std::optional<u32> start;
        if (walk.Narrowed()) {
            start = m->begin_index;
        }
        for (u32 i = m->begin_index; i <= m->end_index; ++i) {
            const GcnInst& inst = inst_list[i];
            if (!inst.WritesExec()) {
                walk.Step(inst);
                continue;
            }
            if (start && *start < i) {
                ranges.emplace_back(*start, i - 1);
            }
            walk.Step(inst);
            start = walk.Narrowed() ? std::optional<u32>{i + 1} : std::nullopt;
        }
        if (start && *start <= m->end_index) {
            ranges.emplace_back(*start, m->end_index);
        }
        // Only the vector work is guarded: a scalar instruction runs for the
        // wave, so a lane outside EXEC that skipped it would later read a
        // stale register (a copy of EXEC, a counter). A run of vector work
        // goes on over waits and no-ops.
        Block* rest = m;
        for (const auto& [first, last] : ranges) {
            u32 i = first;
            while (i <= last) {
                if (!IsVectorInstruction(inst_list[i])) {
                    ++i;
                    continue;
                }
                u32 run_last = i;
                u32 next = i + 1;
                for (; next <= last; ++next) {
                    const GcnInst& inst = inst_list[next];
                    if (IsVectorInstruction(inst)) {
                        run_last = next;
                    } else if (inst.opcode != Opcode::S_WAITCNT && inst.opcode != Opcode::S_NOP) {
                        break;
                    }
                }
                if (Block* const join = SplitScope(*rest, i, run_last)) {
                    rest = join;
                }
                i = run_last + 1;
            }
        }
    }
}

std::string CFG::Dot() const {
    std::string dot = "digraph shader {\n";
    dot += fmt::format("\tsubgraph cluster_{} {{\n", 0);
    dot += "\t\tnode [style=filled];\n";
    u32 exits = 0;
    for (const Block& block : blocks) {
        dot += fmt::format("\t\t{};\n", NameOf(block));
        if (block.end_class == EndClass::Exit) {
            dot += fmt::format("\t\t{}->N{};\n", NameOf(block), exits);
            dot += fmt::format("\t\tN{} [label=\"Exit\"][shape=square][style=stripped];\n", exits);
            ++exits;
            continue;
        }
        const bool conditional =
            block.cond != IR::Condition::True && block.cond != IR::Condition::False;
        if (block.cond != IR::Condition::False && block.branch_true) {
            dot += fmt::format("\t\t{}->{}", NameOf(block), NameOf(*block.branch_true));
            if (conditional) {
                dot += fmt::format(" [label=\"{}\"]", block.cond);
            }
            dot += '\n';
        }
        if ((conditional || block.cond == IR::Condition::False) && block.branch_false) {
            dot += fmt::format("\t\t{}->{}\n", NameOf(block), NameOf(*block.branch_false));
        }
    }
    dot += "\t\tlabel = \"main\";\n";
    dot += "\t}\n";
    if (blocks.empty()) {
        dot += "Start;\n";
    } else {
        dot += fmt::format("\tStart -> {};\n", NameOf(*blocks.begin()));
    }
    dot += "\tStart [shape=diamond];\n";
    dot += "}\n";
    return dot;
}

} // namespace Shader::Gcn
