// The IR validator. See validate.h.
#include "shader_recompiler/ir/validate.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/switches.h"

namespace Shader::IR {

namespace {

// Where an instruction stands: its block and its place in it.
struct Place {
    const Block* block;
    // Counted from 0 in each block, so two indices compare only within the same block.
    u32 index;
};

// Collects faults instead of stopping at the first. An instance serves one run: its maps are
// filled and never cleared, and Run moves the fault list out. It holds the program by reference,
// so the program must outlive it and stay unchanged meanwhile.
class Validator {
public:
    explicit Validator(const Program& program_) : program{program_} {}

    // The order matters. CheckBlocks numbers the blocks that Name prints; IndexInstructions fills
    // the places that the argument, use and dominance checks look up, and without it each
    // instruction would count as outside the program; ComputeDominators must fill idom before
    // CheckDominance reads it.
    std::vector<std::string> Run() {
        CheckBlocks();
        IndexInstructions();
        CheckArguments();
        CheckUses();
        CheckPhis();
        ComputeDominators();
        CheckDominance();
        // A member is not moved implicitly on return; without std::move the whole list would be
        // copied.
        return std::move(faults);
    }

private:
    template <typename... Args>
    void Fault(fmt::format_string<Args...> format, Args&&... args) {
        faults.push_back(fmt::format(format, std::forward<Args>(args)...));
    }

    // A block that is not listed has no number and is named by its address, so faults about stray
    // blocks can still be told apart.
    std::string Name(const Block* block) const {
        const auto it = block_index.find(block);
        return it != block_index.end() ? fmt::format("block {}", it->second)
                                       : fmt::format("block {}", fmt::ptr(block));
    }

    // The opcode is read even when the instruction has no recorded place, so the pointer must
    // still refer to a live instruction.
    std::string Name(const Inst* inst) const {
        const auto it = places.find(inst);
        if (it == places.end()) {
            return fmt::format("{} {} (outside the program)", inst->GetOpcode(), fmt::ptr(inst));
        }
        return fmt::format("{} #{} of {}", inst->GetOpcode(), it->second.index,
                           Name(it->second.block));
    }

    void CheckBlocks() {
        for (const Block* block : program.blocks) {
            // The number is the count of distinct blocks met so far: the list A, B, A, C numbers
            // them 0, 1 and 2. The repeated A fails to insert and is reported under its first
            // number.
            if (!block_index.emplace(block, block_index.size()).second) {
                Fault("{} is listed twice", Name(block));
            }
        }
        std::unordered_map<const Block*, u32> in_syntax_list;
        for (const AbstractSyntaxNode& node : program.syntax_list) {
            if (node.type == AbstractSyntaxNode::Type::Block) {
                ++in_syntax_list[node.data.block];
            }
        }
        // An empty syntax list is accepted as it is; otherwise every listed block would be
        // reported as standing in it 0 times.
        if (!program.syntax_list.empty()) {
            for (const auto& [block, index] : block_index) {
                const auto it = in_syntax_list.find(block);
                const u32 count = it != in_syntax_list.end() ? it->second : 0;
                if (count != 1) {
                    Fault("{} stands {} times in the syntax list", Name(block), count);
                }
            }
            // The reverse direction: the loop above walks only listed blocks and cannot notice a
            // stray one in the syntax list.
            for (const auto& [block, count] : in_syntax_list) {
                if (!block_index.contains(block)) {
                    Fault("the syntax list names {}, which the program does not list", Name(block));
                }
            }
        }
        for (const Block* block : program.blocks) {
            for (const Block* successor : block->ImmSuccessors()) {
                if (!block_index.contains(successor)) {
                    Fault("{} branches to {}, which the program does not list", Name(block),
                          Name(successor));
                }
                const auto count = [](const EdgeList& list, const Block* wanted) {
                    return std::count(list.begin(), list.end(), wanted);
                };
                // Compares how often the edge occurs, not just whether it does. A block that names
                // the same successor twice must appear twice among its predecessors; two against
                // one is a fault.
                if (count(successor->ImmPredecessors(), block) !=
                    count(block->ImmSuccessors(), successor)) {
                    Fault("the edge {} -> {} is not among the successor's predecessors",
                          Name(block), Name(successor));
                }
            }
            for (const Block* predecessor : block->ImmPredecessors()) {
                const auto& successors = predecessor->ImmSuccessors();
                // Presence is enough here. The loop above has compared the counts of the edges
                // that leave listed blocks, so what remains to find is a predecessor with no such
                // edge at all.
                if (std::find(successors.begin(), successors.end(), block) == successors.end()) {
                    Fault("{} names {} as predecessor, which does not branch to it", Name(block),
                          Name(predecessor));
                }
            }
        }
    }

    void IndexInstructions() {
        for (const Block* block : program.blocks) {
            u32 index = 0;
            for (const Inst& inst : *block) {
                places.emplace(&inst, Place{block, index});
                ++index;
            }
        }
    }

    // Image operations leave an operand they go without empty (a level, a
    // sample, a bias, an offset, a clamp): the back end reads an empty one
    // as absent.
    static bool MayBeAbsent(Opcode op, size_t index) {
        switch (op) {
        case Opcode::ImageRead:
        // The numbers are positions in each opcode's argument list, so a change to that list must
        // be repeated here.
        case Opcode::ImageWrite:
            return index == 2 || index == 3;
        case Opcode::ImageSampleImplicitLod:
            return index == 2 || index == 3;
        case Opcode::ImageSampleExplicitLod:
            return index == 3;
        case Opcode::ImageSampleDrefImplicitLod:
            return index == 3 || index == 4;
        case Opcode::ImageSampleDrefExplicitLod:
            return index == 4;
        case Opcode::ImageGather:
        case Opcode::ImageGatherDref:
            return index == 2;
        case Opcode::ImageGradient:
            return index == 4 || index == 5;
        // For an opcode not named above, every empty argument is a fault.
        default:
            return false;
        }
    }

    // The instruction an argument names itself (and records a use of), or
    // null for an immediate; an Identity that forwards an immediate is named.
    static const Inst* Referred(const Value& value) {
        // Identities are deliberately not followed. If an argument names an Identity that forwards
        // another instruction, the use belongs to the Identity, and following it would credit the
        // wrong instruction in CheckUses.
        return value.InstRaw();
    }

    void CheckArguments() {
        for (const Block* block : program.blocks) {
            for (const Inst& inst : *block) {
                const Opcode op = inst.GetOpcode();
                const bool phi = op == Opcode::Phi;
                // A phi keeps its type in its flag word, and its arguments are checked against
                // that instead of the opcode table.
                const Type phi_type = phi ? static_cast<Type>(inst.Flags()) : Type::Void;
                for (size_t i = 0; i < inst.NumArgs(); ++i) {
                    const Value arg = inst.Arg(i);
                    if (arg.IsEmpty()) {
                        if (!MayBeAbsent(op, i)) {
                            Fault("{}: argument {} is empty", Name(&inst), i);
                        }
                        continue;
                    }
                    // An argument from outside the program still goes on to the type check, while
                    // an invalidated one is skipped, since its opcode is now Void.
                    if (const Inst* def = Referred(arg)) {
                        if (!places.contains(def)) {
                            Fault("{}: argument {} is {}", Name(&inst), i, Name(def));
                        } else if (def->GetOpcode() == Opcode::Void) {
                            Fault("{}: argument {} is invalidated {}", Name(&inst), i, Name(def));
                            continue;
                        }
                    }
                    const Type expected = phi ? phi_type : ArgTypeOf(op, i);
                    const Type actual = arg.Type();
                    // A Void or Opaque expectation accepts any type, and an Opaque argument type
                    // has nothing definite to compare.
                    if (expected == Type::Void || expected == Type::Opaque ||
                        actual == Type::Opaque) {
                        continue;
                    }
                    // The expectation may be a set, so one shared bit is enough: an F32 argument
                    // fits U32 | F32, but shares no bit with U32 alone and is a fault there.
                    if (!True(expected & actual)) {
                        Fault("{}: argument {} is {}, the opcode takes {}", Name(&inst), i,
                              NameOf(actual), NameOf(expected));
                    }
                }
            }
        }
    }

    // Rebuilds the uses from the arguments, then compares them with what each instruction
    // recorded. Users in unlisted blocks are not collected, so a recorded use by an instruction
    // that has left the program is reported.
    void CheckUses() {
        // Every (user, operand) that records a use, by the instruction used.
        std::unordered_map<const Inst*, std::vector<Use>> uses;
        for (const Block* block : program.blocks) {
            for (const Inst& inst : *block) {
                for (size_t i = 0; i < inst.NumArgs(); ++i) {
                    if (const Inst* def = Referred(inst.Arg(i))) {
                        // Use holds a non-const pointer, which is why constness is cast away; the
                        // pointer is only compared and printed, never written through.
                        uses[def].push_back(Use{const_cast<Inst*>(&inst), static_cast<u32>(i)});
                    }
                }
            }
        }
        // This walks an unordered map, so these faults come in no particular order.
        for (const auto& [inst, place] : places) {
            const auto it = uses.find(inst);
            const size_t actual = it != uses.end() ? it->second.size() : 0;
            if (inst->UseCount() != actual) {
                Fault("{}: use count {}, used {} times", Name(inst), inst->UseCount(), actual);
            }
            for (const Use& use : inst->Uses()) {
                const bool listed =
                    it != uses.end() &&
                    std::any_of(it->second.begin(), it->second.end(), [&](const Use& real) {
                        // The operand has to match as well as the user: an instruction that takes
                        // the same value as arguments 0 and 1 makes two separate uses.
                        return real.user == use.user && real.operand == use.operand;
                    });
                if (!listed) {
                    Fault("{}: its use list names argument {} of {}, which is not a use",
                          Name(inst), use.operand, Name(use.user));
                }
            }
        }
    }

    void CheckPhis() {
        for (const Block* block : program.blocks) {
            bool past_phis = false;
            for (const Inst& inst : *block) {
                if (inst.GetOpcode() != Opcode::Phi) {
                    // Never reset within the block, so every phi after the first other instruction
                    // is reported, not just the next one.
                    past_phis = true;
                    continue;
                }
                if (past_phis) {
                    Fault("{} stands after the block's first instruction that is not a phi",
                          Name(&inst));
                }
                const EdgeList& predecessors = block->ImmPredecessors();
                if (inst.NumArgs() != predecessors.size()) {
                    Fault("{} has {} arguments for {} predecessors", Name(&inst), inst.NumArgs(),
                          predecessors.size());
                }
                // Together with the total checked above, this rules out an argument from a block
                // that is not a predecessor. With predecessors A and B, arguments from A, B and C
                // fail the total, and arguments from A and C fail the count for B.
                for (const Block* predecessor : predecessors) {
                    size_t count = 0;
                    for (size_t i = 0; i < inst.NumArgs(); ++i) {
                        count += inst.PhiBlock(i) == predecessor ? 1 : 0;
                    }
                    if (count != 1) {
                        Fault("{} has {} arguments for predecessor {}", Name(&inst), count,
                              Name(predecessor));
                    }
                }
            }
        }
    }

    // Immediate dominators of the blocks reachable from the entry (the
    // syntax list's first block, else the first block listed).
    void ComputeDominators() {
        const Block* entry = nullptr;
        if (!program.syntax_list.empty() &&
            program.syntax_list.front().type == AbstractSyntaxNode::Type::Block) {
            entry = program.syntax_list.front().data.block;
        } else if (!program.blocks.empty()) {
            entry = program.blocks.front();
        }
        // With no entry, idom stays empty and CheckDominance skips every block.
        if (entry == nullptr) {
            return;
        }
        // Post order by an explicit depth-first walk.
        std::vector<const Block*> post_order;
        // Each entry pairs a block with the index of its next successor to visit. The explicit
        // stack keeps deep graphs from exhausting the call stack.
        std::vector<std::pair<const Block*, size_t>> stack{{entry, 0}};
        std::unordered_set<const Block*> seen{entry};
        while (!stack.empty()) {
            auto& [block, next] = stack.back();
            const EdgeList& successors = block->ImmSuccessors();
            if (next < successors.size()) {
                // next refers into the stack, so it is advanced before emplace_back, which may
                // reallocate and leave the reference dangling.
                const Block* successor = successors[next++];
                if (seen.insert(successor).second) {
                    stack.emplace_back(successor, 0);
                }
                continue;
            }
            // block is a reference into the stack too, so it must be recorded before the pop.
            post_order.push_back(block);
            stack.pop_back();
        }
        for (size_t i = 0; i < post_order.size(); ++i) {
            // These are post-order numbers: the entry finishes last and gets the highest, and
            // climbing towards it raises the number.
            rpo_number[post_order[i]] = i;
        }
        // The entry is its own dominator, which gives the climbs in Dominates their end.
        idom[entry] = entry;
        // Finds the nearest common dominator by raising whichever block has the lower number until
        // both meet. In a diamond E -> A, B -> M numbered M 0, A 1, B 2, E 3, intersecting B and A
        // lifts A to E, then B to E. Both blocks must already have an entry in idom.
        const auto intersect = [this](const Block* a, const Block* b) {
            while (a != b) {
                while (rpo_number.at(a) < rpo_number.at(b)) {
                    a = idom.at(a);
                }
                while (rpo_number.at(b) < rpo_number.at(a)) {
                    b = idom.at(b);
                }
            }
            return a;
        };
        // Repeats until a full pass changes nothing, because a loop's back edge can bring in a
        // predecessor that had no dominator on the first pass.
        for (bool changed = true; changed;) {
            changed = false;
            for (auto it = post_order.rbegin(); it != post_order.rend(); ++it) {
                const Block* block = *it;
                if (block == entry) {
                    continue;
                }
                const Block* chosen = nullptr;
                for (const Block* predecessor : block->ImmPredecessors()) {
                    // Skips predecessors not processed yet, and for good those that cannot be
                    // reached from the entry, which never enter idom.
                    if (!idom.contains(predecessor)) {
                        continue;
                    }
                    chosen = chosen == nullptr ? predecessor : intersect(predecessor, chosen);
                }
                // chosen is tested first because idom[block] inserts a null entry for a block it
                // lacks, and contains() would then take that block for a processed one.
                if (chosen != nullptr && idom[block] != chosen) {
                    idom[block] = chosen;
                    changed = true;
                }
            }
        }
    }

    // Climbs from block towards the entry. A block dominates itself; a block without an entry in
    // idom is dominated by no other.
    bool Dominates(const Block* dominator, const Block* block) const {
        for (;;) {
            if (block == dominator) {
                return true;
            }
            const auto it = idom.find(block);
            if (it == idom.end() || it->second == block) {
                return false;
            }
            block = it->second;
        }
    }

    void CheckDominance() {
        for (const Block* block : program.blocks) {
            if (!idom.contains(block)) {
                continue; // unreachable: nothing there runs
            }
            for (const Inst& inst : *block) {
                const bool phi = inst.GetOpcode() == Opcode::Phi;
                for (size_t i = 0; i < inst.NumArgs(); ++i) {
                    const Inst* def = Referred(inst.Arg(i));
                    const auto def_place = def != nullptr ? places.find(def) : places.end();
                    // Immediates have no definition to place, and CheckArguments has already
                    // reported instructions outside the program.
                    if (def_place == places.end()) {
                        continue;
                    }
                    const Block* def_block = def_place->second.block;
                    // A phi reads its argument on the edge from the predecessor, so the definition
                    // must reach that block's end, not the phi. This lets a loop header's phi take
                    // a value computed later in the loop. Edges from unreachable predecessors are
                    // not checked.
                    if (phi) {
                        const Block* predecessor = inst.PhiBlock(i);
                        if (idom.contains(predecessor) && !Dominates(def_block, predecessor)) {
                            Fault("{}: argument {} ({}) does not dominate the end of {}",
                                  Name(&inst), i, Name(def), Name(predecessor));
                        }
                        continue;
                    }
                    // Within one block the definition must come strictly earlier, so an
                    // instruction that uses itself fails. A definition in an unreachable block
                    // dominates no reachable one and is reported.
                    const bool before = def_block == block
                                            ? def_place->second.index < places.at(&inst).index
                                            : Dominates(def_block, block);
                    if (!before) {
                        Fault("{}: argument {} ({}) does not dominate it", Name(&inst), i,
                              Name(def));
                    }
                }
            }
        }
    }

    const Program& program;
    std::vector<std::string> faults;
    // Serves both as the numbers in messages and as the test for whether the program lists a
    // block.
    std::unordered_map<const Block*, size_t> block_index;
    std::unordered_map<const Inst*, Place> places;
    std::unordered_map<const Block*, size_t> rpo_number;
    // Holds only blocks reachable from the entry, so contains() doubles as the reachability test.
    std::unordered_map<const Block*, const Block*> idom;
};

// Made on first use: a test program's static initializer switches it on
// before this unit's own initializers may have run.
std::atomic<bool>& ValidationSwitch() {
    static std::atomic<bool> on{[] {
#ifndef NDEBUG
        return true;
#else
        // Evaluated once, when the switch is first touched; later changes to the environment have
        // no effect.
        return Common::Switch::Flag(Common::Switch::Env("TOVI_VALIDATE_IR"));
#endif
    }()};
    return on;
}

} // namespace

std::vector<std::string> Validate(const Program& program) {
    return Validator{program}.Run();
}

bool ValidationEnabled() {
    // Relaxed order is enough, since the flag publishes no other data.
    return ValidationSwitch().load(std::memory_order_relaxed);
}

void SetValidation(bool on) {
    // Reaching the switch runs its initializer first, so the start-up default cannot overwrite the
    // value stored here.
    ValidationSwitch().store(on, std::memory_order_relaxed);
}

void ValidateAfter(const Program& program, std::string_view pass) {
    if (!ValidationEnabled()) {
        return;
    }
    const std::vector<std::string> faults = Validate(program);
    if (faults.empty()) {
        return;
    }
    std::string text;
    for (const std::string& fault : faults) {
        // Each fault brings its own leading line break, which is why the message below puts no
        // separator after the count.
        text += fmt::format("\n  {}", fault);
    }
    UNREACHABLE_MSG("IR invalid after {}: {} faults{}", pass, faults.size(), text);
}

} // namespace Shader::IR
