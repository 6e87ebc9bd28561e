// Structured control flow of small GCN programs (assembled by LLVM): the
// goto-free statement tree and the IR syntax list with its blocks, against
// golden text.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gcn_asm.h"
#include "gcn_random_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"
#include "support/refusal.h"

namespace Shader::Gcn {
namespace {

// Stands in for the instruction translator: each basic block becomes one
// SetM0 of its pc, so the dumps show where every block went.
class MarkingTranslator final : public BlockTranslator {
public:
    // The default failing_pc is odd while the blocks of these programs start at multiples of four
    // bytes, so without a second argument no block is ever failed.
    explicit MarkingTranslator(Info& info_, u32 failing_pc_ = ~0u)
        : info{info_}, failing_pc{failing_pc_} {}

    // The emitter made from the block alone appends, so the mark lands behind whatever the walk
    // has already put there: in the golden text SetM0 follows the SetGotoVariable that resets the
    // block's own label.
    void Translate(IR::Block* block, u32 pc, std::span<const GcnInst> insts) override {
        IR::IREmitter ir{*block};
        // The pc is kept as an immediate operand, which the block dump prints in decimal while the
        // tree prints it in hexadecimal: the block shown as "Code 0x14" in a tree is the one
        // holding "SetM0 #20".
        ir.SetM0(ir.Imm32(pc));
        // Recorded before the failure check, so a block that is made to fail still appears among
        // the calls. A block of two instructions at byte 0x10 is recorded as "0x10:2".
        calls.push_back(fmt::format("{:#x}:{}", pc, insts.size()));
        // A failure is only flagged here, neither thrown nor returned, so the caller goes on to
        // the next block and it is BuildASL that turns the flag into a refusal at its end.
        if (pc == failing_pc) {
            info.translation_failed = true;
        }
    }
    // Inserting at begin() rather than appending keeps Prologue the first instruction of the
    // block, ahead of the goto variable resets, whatever the block holds by then. The count lets
    // Structure check that it was asked for exactly once.
    void EmitPrologue(IR::Block* first_block) override {
        IR::IREmitter{*first_block, first_block->begin()}.Prologue();
        ++prologues;
    }

    // Must be the same Info that is handed to BuildASL, since translation_failed is the one way
    // this class reports a failure; it must also outlive the translator, which holds it by
    // reference.
    Info& info;
    u32 failing_pc;
    // One "pc:count" entry for each Translate call, in the order of the calls, so it shows the
    // order of the walk as well as any block visited twice or left out.
    std::vector<std::string> calls;
    int prologues = 0;
};

// Holds text alone and no pointers into the graph or the IR, so a result can be compared after the
// pools that Structure keeps on its stack are gone.
struct Structured {
    std::string tree;
    std::string syntax;
    std::string blocks;
    std::vector<std::string> calls;
};

// Runs one program through both outputs: the graph is built once, its goto-free tree is dumped,
// and the syntax list is then built from the same graph. Everything that the list points at lives
// in local pools, so it is turned into text before returning.
Structured Structure(const std::vector<GcnInst>& insts) {
    // Declared before the graph that draws its blocks from it, so that at the end of the scope the
    // graph is destroyed first and the pool after it. The IR pools precede the syntax list for the
    // same reason.
    Common::ObjectPool<Block> cfg_pool{64};
    CFG cfg(cfg_pool, insts);
    Structured out;
    out.tree = DumpStructuredTree(cfg);
    Common::ObjectPool<IR::Inst> inst_pool{8192};
    Common::ObjectPool<IR::Block> block_pool{32};
    Info info{};
    MarkingTranslator translator{info};
    const IR::AbstractSyntaxList list = BuildASL(inst_pool, block_pool, cfg, info, translator);
    // A non-fatal check, because this function returns a value and gtest's ASSERT macros need a
    // void function. A program has one entry, hence one prologue, however many blocks it has.
    EXPECT_EQ(translator.prologues, 1);
    std::map<const IR::Block*, size_t> block_to_index;
    std::map<const IR::Inst*, size_t> inst_to_index;
    const IR::BlockList blocks = GenerateBlocks(list);
    // The blocks are dumped before the syntax list because both dumps share the two index maps,
    // which start out empty: the numbers given here are the ones the list then prints, so that
    // "$2" and "%7" mean the same block and instruction in both texts.
    out.blocks = IR::DumpProgramText(blocks, block_to_index, inst_to_index);
    out.syntax = IR::DumpSyntaxListText(list, block_to_index, inst_to_index);
    out.calls = translator.calls;
    return out;
}

// Declares the result outside the do block so that the test can read it afterwards, while
// `assembled` stays inside and the macro can be used again in the same scope under another result
// name. As it expands to a declaration and a statement, it cannot be the unbraced body of an if or
// a loop.
#define STRUCTURE(result, source)                                                                  \
    Structured result;                                                                             \
    do {                                                                                           \
        GCN_ASSEMBLE_OR_SKIP(assembled, source);                                                   \
        result = Structure(gcn_test::DecodeAll(assembled.Words()));                                \
    } while (0)

// The two golden texts are compared whole, so spacing and the final newline count. In `syntax` the
// list and the blocks are parted by a "----" line, which the test inserts between the two dumps.
struct Case {
    const char* name;
    const char* source;
    const char* tree;   // the goto-free statement tree
    const char* syntax; // the syntax list, then the blocks it lists
};

// To read a case: Ln and goto variable #n belong to the graph's n-th block in address order,
// counted from 0. Branch operands count words from the instruction after the branch: in "self
// loop" the branch sits at 0xc, so -3 leads to 0x10 - 12 = 0x4, the block of L1. Each label's
// variable is cleared at the start and again at the label, which is why "Set L0 = False" shows
// twice. Blocks without SetM0, such as loop headers, continue blocks and the last one with the
// Epilogue, hold no program code.
const Case kCases[] = {
    {"single block", "v_mov_b32 v0, 1.0\ns_endpgm",
     "Set L0 = False\n"
     "L0:\n"
     "Set L0 = False\n"
     "Code 0x0\n"
     "Return\n",
     "Block: $0\n"
     "Block: $1\n"
     "Return\n"
     "----\n"
     "Block $0\n"
     "         Prologue\n"
     "         SetGotoVariable #0, #false\n"
     "         SetGotoVariable #0, #false\n"
     "         SetM0 #0\n"
     "\n"
     "Block $1\n"
     "         Epilogue\n"},

    {"forward conditional branch",
     R"(s_cmp_eq_u32 s0, 0
        s_cbranch_scc1 1
        v_mov_b32 v0, 1.0
        v_mov_b32 v1, 2.0
        s_endpgm)",
     "Set L2 = False\n"
     "Set L1 = False\n"
     "Set L0 = False\n"
     "L0:\n"
     "Set L0 = False\n"
     "Code 0x0\n"
     "If Not(Scc1) {\n"
     "  L1:\n"
     "  Set L1 = False\n"
     "  Code 0x8\n"
     "}\n"
     "L2:\n"
     "Set L2 = False\n"
     "Code 0xc\n"
     "Return\n",
     "Block: $0\n"
     "If: cond = %7, body = $1, merge = $2\n"
     "Block: $1\n"
     "EndIf: merge = $2\n"
     "Block: $2\n"
     "Block: $3\n"
     "Return\n"
     "----\n"
     "Block $0\n"
     "         Prologue\n"
     "         SetGotoVariable #2, #false\n"
     "         SetGotoVariable #1, #false\n"
     "         SetGotoVariable #0, #false\n"
     "         SetGotoVariable #0, #false\n"
     "         SetM0 #0\n"
     "%5     = GetScc (uses: 1)\n"
     "%6     = LogicalNot %5 (uses: 1)\n"
     "%7     = ConditionRef %6 (uses: 0)\n"
     "\n"
     "Block $1\n"
     "         SetGotoVariable #1, #false\n"
     "         SetM0 #8\n"
     "\n"
     "Block $2\n"
     "         SetGotoVariable #2, #false\n"
     "         SetM0 #12\n"
     "\n"
     "Block $3\n"
     "         Epilogue\n"},

    {"self loop",
     R"(s_mov_b32 s0, 0
        s_add_u32 s0, s0, 1
        s_cmp_lt_u32 s0, 10
        s_cbranch_scc0 -3
        s_endpgm)",
     "Set L2 = False\n"
     "Set L1 = False\n"
     "Set L0 = False\n"
     "L0:\n"
     "Set L0 = False\n"
     "Code 0x0\n"
     "Set L1 = True\n"
     "Loop Var(L1) {\n"
     "  L1:\n"
     "  Set L1 = False\n"
     "  Code 0x4\n"
     "  Set L1 = Scc0\n"
     "}\n"
     "L2:\n"
     "Set L2 = False\n"
     "Code 0x10\n"
     "Return\n",
     "Block: $0\n"
     "Block: $1\n"
     "Loop: body = $2, continue = $3, merge = $4\n"
     "Block: $2\n"
     "Block: $3\n"
     "Repeat: cond = %10, header = $1, merge = $4\n"
     "Block: $4\n"
     "Block: $5\n"
     "Return\n"
     "----\n"
     "Block $0\n"
     "         Prologue\n"
     "         SetGotoVariable #2, #false\n"
     "         SetGotoVariable #1, #false\n"
     "         SetGotoVariable #0, #false\n"
     "         SetGotoVariable #0, #false\n"
     "         SetM0 #0\n"
     "         SetGotoVariable #1, #true\n"
     "\n"
     "Block $1\n"
     "\n"
     "Block $2\n"
     "         SetGotoVariable #1, #false\n"
     "         SetM0 #4\n"
     "%7     = GetScc (uses: 1)\n"
     "%8     = LogicalNot %7 (uses: 1)\n"
     "         SetGotoVariable #1, %8\n"
     "\n"
     "Block $3\n"
     "%9     = GetGotoVariable #1 (uses: 1)\n"
     "%10    = ConditionRef %9 (uses: 0)\n"
     "\n"
     "Block $4\n"
     "         SetGotoVariable #2, #false\n"
     "         SetM0 #16\n"
     "\n"
     "Block $5\n"
     "         Epilogue\n"},

    {"divergence split",
     R"(s_and_saveexec_b64 s[0:1], vcc
        v_mul_f32 v0, v1, v2
        s_mov_b64 exec, s[0:1]
        s_endpgm)",
     "Set L2 = False\n"
     "Set L1 = False\n"
     "Set L0 = False\n"
     "L0:\n"
     "Set L0 = False\n"
     "Code 0x0\n"
     "Set L1 = Execnz\n"
     "If Or(Var(L1), Not(True)) {\n"
     "  L1:\n"
     "  Set L1 = False\n"
     "  Code 0x4\n"
     "}\n"
     "L2:\n"
     "Set L2 = False\n"
     "Code 0x8\n"
     "Return\n",
     "Block: $0\n"
     "If: cond = %9, body = $1, merge = $2\n"
     "Block: $1\n"
     "EndIf: merge = $2\n"
     "Block: $2\n"
     "Block: $3\n"
     "Return\n"
     "----\n"
     "Block $0\n"
     "         Prologue\n"
     "         SetGotoVariable #2, #false\n"
     "         SetGotoVariable #1, #false\n"
     "         SetGotoVariable #0, #false\n"
     "         SetGotoVariable #0, #false\n"
     "         SetM0 #0\n"
     "%5     = GetExec (uses: 1)\n"
     "         SetGotoVariable #1, %5\n"
     "%6     = LogicalNot #true (uses: 1)\n"
     "%7     = GetGotoVariable #1 (uses: 1)\n"
     "%8     = LogicalOr %7, %6 (uses: 1)\n"
     "%9     = ConditionRef %8 (uses: 0)\n"
     "\n"
     "Block $1\n"
     "         SetGotoVariable #1, #false\n"
     "         SetM0 #4\n"
     "\n"
     "Block $2\n"
     "         SetGotoVariable #2, #false\n"
     "         SetM0 #8\n"
     "\n"
     "Block $3\n"
     "         Epilogue\n"},

    {"EXEC scopes nested in one block: a scope for each stretch under a narrowed EXEC",
     R"(s_and_saveexec_b64 s[20:21], vcc
        v_mov_b32 v0, 1
        s_and_saveexec_b64 s[22:23], s[4:5]
        v_mov_b32 v0, 2
        s_or_b64 exec, exec, s[22:23]
        v_mov_b32 v0, 3
        s_or_b64 exec, exec, s[20:21]
        v_mov_b32 v1, 0
        s_endpgm)",
     "Set L6 = False\n"
     "Set L5 = False\n"
     "Set L4 = False\n"
     "Set L3 = False\n"
     "Set L2 = False\n"
     "Set L1 = False\n"
     "Set L0 = False\n"
     "L0:\n"
     "Set L0 = False\n"
     "Code 0x0\n"
     "Set L1 = Execnz\n"
     "If Or(Var(L1), Not(True)) {\n"
     "  L1:\n"
     "  Set L1 = False\n"
     "  Code 0x4\n"
     "}\n"
     "L2:\n"
     "Set L2 = False\n"
     "Code 0x8\n"
     "Set L3 = Execnz\n"
     "If Or(Var(L3), Not(True)) {\n"
     "  L3:\n"
     "  Set L3 = False\n"
     "  Code 0xc\n"
     "}\n"
     "L4:\n"
     "Set L4 = False\n"
     "Code 0x10\n"
     "Set L5 = Execnz\n"
     "If Or(Var(L5), Not(True)) {\n"
     "  L5:\n"
     "  Set L5 = False\n"
     "  Code 0x14\n"
     "}\n"
     "L6:\n"
     "Set L6 = False\n"
     "Code 0x18\n"
     "Return\n",
     "Block: $0\n"
     "If: cond = %13, body = $1, merge = $2\n"
     "Block: $1\n"
     "EndIf: merge = $2\n"
     "Block: $2\n"
     "If: cond = %18, body = $3, merge = $4\n"
     "Block: $3\n"
     "EndIf: merge = $4\n"
     "Block: $4\n"
     "If: cond = %23, body = $5, merge = $6\n"
     "Block: $5\n"
     "EndIf: merge = $6\n"
     "Block: $6\n"
     "Block: $7\n"
     "Return\n"
     "----\n"
     "Block $0\n"
     "         Prologue\n"
     "         SetGotoVariable #6, #false\n"
     "         SetGotoVariable #5, #false\n"
     "         SetGotoVariable #4, #false\n"
     "         SetGotoVariable #3, #false\n"
     "         SetGotoVariable #2, #false\n"
     "         SetGotoVariable #1, #false\n"
     "         SetGotoVariable #0, #false\n"
     "         SetGotoVariable #0, #false\n"
     "         SetM0 #0\n"
     "%9     = GetExec (uses: 1)\n"
     "         SetGotoVariable #1, %9\n"
     "%10    = LogicalNot #true (uses: 1)\n"
     "%11    = GetGotoVariable #1 (uses: 1)\n"
     "%12    = LogicalOr %11, %10 (uses: 1)\n"
     "%13    = ConditionRef %12 (uses: 0)\n"
     "\n"
     "Block $1\n"
     "         SetGotoVariable #1, #false\n"
     "         SetM0 #4\n"
     "\n"
     "Block $2\n"
     "         SetGotoVariable #2, #false\n"
     "         SetM0 #8\n"
     "%14    = GetExec (uses: 1)\n"
     "         SetGotoVariable #3, %14\n"
     "%15    = LogicalNot #true (uses: 1)\n"
     "%16    = GetGotoVariable #3 (uses: 1)\n"
     "%17    = LogicalOr %16, %15 (uses: 1)\n"
     "%18    = ConditionRef %17 (uses: 0)\n"
     "\n"
     "Block $3\n"
     "         SetGotoVariable #3, #false\n"
     "         SetM0 #12\n"
     "\n"
     "Block $4\n"
     "         SetGotoVariable #4, #false\n"
     "         SetM0 #16\n"
     "%19    = GetExec (uses: 1)\n"
     "         SetGotoVariable #5, %19\n"
     "%20    = LogicalNot #true (uses: 1)\n"
     "%21    = GetGotoVariable #5 (uses: 1)\n"
     "%22    = LogicalOr %21, %20 (uses: 1)\n"
     "%23    = ConditionRef %22 (uses: 0)\n"
     "\n"
     "Block $5\n"
     "         SetGotoVariable #5, #false\n"
     "         SetM0 #20\n"
     "\n"
     "Block $6\n"
     "         SetGotoVariable #6, #false\n"
     "         SetM0 #24\n"
     "\n"
     "Block $7\n"
     "         Epilogue\n"},

    {"EXEC scopes in a row: SAVEEXEC closed by an OR, then V_CMPX closed by a move",
     R"(s_and_saveexec_b64 s[20:21], vcc
        v_mov_b32 v0, 1
        s_or_b64 exec, exec, s[20:21]
        v_cmpx_gt_f32 vcc, 0, v1
        v_mov_b32 v0, 2
        s_mov_b64 exec, s[20:21]
        v_mov_b32 v1, 0
        s_endpgm)",
     "Set L4 = False\n"
     "Set L3 = False\n"
     "Set L2 = False\n"
     "Set L1 = False\n"
     "Set L0 = False\n"
     "L0:\n"
     "Set L0 = False\n"
     "Code 0x0\n"
     "Set L1 = Execnz\n"
     "If Or(Var(L1), Not(True)) {\n"
     "  L1:\n"
     "  Set L1 = False\n"
     "  Code 0x4\n"
     "}\n"
     "L2:\n"
     "Set L2 = False\n"
     "Code 0x8\n"
     "Set L3 = Execnz\n"
     "If Or(Var(L3), Not(True)) {\n"
     "  L3:\n"
     "  Set L3 = False\n"
     "  Code 0x10\n"
     "}\n"
     "L4:\n"
     "Set L4 = False\n"
     "Code 0x14\n"
     "Return\n",
     "Block: $0\n"
     "If: cond = %11, body = $1, merge = $2\n"
     "Block: $1\n"
     "EndIf: merge = $2\n"
     "Block: $2\n"
     "If: cond = %16, body = $3, merge = $4\n"
     "Block: $3\n"
     "EndIf: merge = $4\n"
     "Block: $4\n"
     "Block: $5\n"
     "Return\n"
     "----\n"
     "Block $0\n"
     "         Prologue\n"
     "         SetGotoVariable #4, #false\n"
     "         SetGotoVariable #3, #false\n"
     "         SetGotoVariable #2, #false\n"
     "         SetGotoVariable #1, #false\n"
     "         SetGotoVariable #0, #false\n"
     "         SetGotoVariable #0, #false\n"
     "         SetM0 #0\n"
     "%7     = GetExec (uses: 1)\n"
     "         SetGotoVariable #1, %7\n"
     "%8     = LogicalNot #true (uses: 1)\n"
     "%9     = GetGotoVariable #1 (uses: 1)\n"
     "%10    = LogicalOr %9, %8 (uses: 1)\n"
     "%11    = ConditionRef %10 (uses: 0)\n"
     "\n"
     "Block $1\n"
     "         SetGotoVariable #1, #false\n"
     "         SetM0 #4\n"
     "\n"
     "Block $2\n"
     "         SetGotoVariable #2, #false\n"
     "         SetM0 #8\n"
     "%12    = GetExec (uses: 1)\n"
     "         SetGotoVariable #3, %12\n"
     "%13    = LogicalNot #true (uses: 1)\n"
     "%14    = GetGotoVariable #3 (uses: 1)\n"
     "%15    = LogicalOr %14, %13 (uses: 1)\n"
     "%16    = ConditionRef %15 (uses: 0)\n"
     "\n"
     "Block $3\n"
     "         SetGotoVariable #3, #false\n"
     "         SetM0 #16\n"
     "\n"
     "Block $4\n"
     "         SetGotoVariable #4, #false\n"
     "         SetM0 #20\n"
     "\n"
     "Block $5\n"
     "         Epilogue\n"},

    {"if with else",
     R"(s_cmp_lg_u32 s0, s1
        s_cbranch_scc0 2
        v_mov_b32 v0, 1.0
        s_branch 1
        v_mov_b32 v0, 2.0
        s_endpgm)",
     "Set L3 = False\n"
     "Set L2 = False\n"
     "Set L1 = False\n"
     "Set L0 = False\n"
     "L0:\n"
     "Set L0 = False\n"
     "Code 0x0\n"
     "Set L2 = Scc0\n"
     "If Not(Var(L2)) {\n"
     "  L1:\n"
     "  Set L1 = False\n"
     "  Code 0x8\n"
     "}\n"
     "If Or(Var(L2), Not(True)) {\n"
     "  L2:\n"
     "  Set L2 = False\n"
     "  Code 0x10\n"
     "}\n"
     "L3:\n"
     "Set L3 = False\n"
     "Code 0x14\n"
     "Return\n",
     "Block: $0\n"
     "If: cond = %11, body = $1, merge = $2\n"
     "Block: $1\n"
     "EndIf: merge = $2\n"
     "Block: $2\n"
     "If: cond = %15, body = $3, merge = $4\n"
     "Block: $3\n"
     "EndIf: merge = $4\n"
     "Block: $4\n"
     "Block: $5\n"
     "Return\n"
     "----\n"
     "Block $0\n"
     "         Prologue\n"
     "         SetGotoVariable #3, #false\n"
     "         SetGotoVariable #2, #false\n"
     "         SetGotoVariable #1, #false\n"
     "         SetGotoVariable #0, #false\n"
     "         SetGotoVariable #0, #false\n"
     "         SetM0 #0\n"
     "%7     = GetScc (uses: 1)\n"
     "%8     = LogicalNot %7 (uses: 1)\n"
     "         SetGotoVariable #2, %8\n"
     "%9     = GetGotoVariable #2 (uses: 1)\n"
     "%10    = LogicalNot %9 (uses: 1)\n"
     "%11    = ConditionRef %10 (uses: 0)\n"
     "\n"
     "Block $1\n"
     "         SetGotoVariable #1, #false\n"
     "         SetM0 #8\n"
     "\n"
     "Block $2\n"
     "%12    = LogicalNot #true (uses: 1)\n"
     "%13    = GetGotoVariable #2 (uses: 1)\n"
     "%14    = LogicalOr %13, %12 (uses: 1)\n"
     "%15    = ConditionRef %14 (uses: 0)\n"
     "\n"
     "Block $3\n"
     "         SetGotoVariable #2, #false\n"
     "         SetM0 #16\n"
     "\n"
     "Block $4\n"
     "         SetGotoVariable #3, #false\n"
     "         SetM0 #20\n"
     "\n"
     "Block $5\n"
     "         Epilogue\n"},

    {"exec scope skipped on an empty mask",
     R"(v_cmp_gt_f32 vcc, 0, v0
        s_and_saveexec_b64 s[2:3], vcc
        s_cbranch_execz 2
        v_mul_f32 v1, v1, v1
        v_add_f32 v1, 1.0, v1
        s_mov_b64 exec, s[2:3]
        s_endpgm)",

     "Set L2 = False\n"
     "Set L1 = False\n"
     "Set L0 = False\n"
     "L0:\n"
     "Set L0 = False\n"
     "Code 0x0\n"
     "If Not(Execz) {\n"
     "  L1:\n"
     "  Set L1 = False\n"
     "  Code 0xc\n"
     "}\n"
     "L2:\n"
     "Set L2 = False\n"
     "Code 0x14\n"
     "Return\n",
     "Block: $0\n"
     "If: cond = %8, body = $1, merge = $2\n"
     "Block: $1\n"
     "EndIf: merge = $2\n"
     "Block: $2\n"
     "Block: $3\n"
     "Return\n"
     "----\n"
     "Block $0\n"
     "         Prologue\n"
     "         SetGotoVariable #2, #false\n"
     "         SetGotoVariable #1, #false\n"
     "         SetGotoVariable #0, #false\n"
     "         SetGotoVariable #0, #false\n"
     "         SetM0 #0\n"
     "%5     = GetExec (uses: 1)\n"
     "%6     = LogicalNot %5 (uses: 1)\n"
     "%7     = LogicalNot %6 (uses: 1)\n"
     "%8     = ConditionRef %7 (uses: 0)\n"
     "\n"
     "Block $1\n"
     "         SetGotoVariable #1, #false\n"
     "         SetM0 #12\n"
     "\n"
     "Block $2\n"
     "         SetGotoVariable #2, #false\n"
     "         SetM0 #20\n"
     "\n"
     "Block $3\n"
     "         Epilogue\n"},

    {"setpc over padding",
     R"(s_getpc_b64 s[4:5]
        s_add_u32 s4, s4, 0x42
        s_addc_u32 s5, s5, 0
        s_setpc_b64 s[4:5]
        .rept 12
        s_nop 0
        .endr
        s_endpgm)",

     "Set L2 = False\n"
     "Set L1 = False\n"
     "Set L0 = False\n"
     "L0:\n"
     "Set L0 = False\n"
     "Code 0x0\n"
     "If Not(True) {\n"
     "  L1:\n"
     "  Set L1 = False\n"
     "  Code 0x14\n"
     "}\n"
     "L2:\n"
     "Set L2 = False\n"
     "Code 0x44\n"
     "Return\n",
     "Block: $0\n"
     "If: cond = %6, body = $1, merge = $2\n"
     "Block: $1\n"
     "EndIf: merge = $2\n"
     "Block: $2\n"
     "Block: $3\n"
     "Return\n"
     "----\n"
     "Block $0\n"
     "         Prologue\n"
     "         SetGotoVariable #2, #false\n"
     "         SetGotoVariable #1, #false\n"
     "         SetGotoVariable #0, #false\n"
     "         SetGotoVariable #0, #false\n"
     "         SetM0 #0\n"
     "%5     = LogicalNot #true (uses: 1)\n"
     "%6     = ConditionRef %5 (uses: 0)\n"
     "\n"
     "Block $1\n"
     "         SetGotoVariable #1, #false\n"
     "         SetM0 #20\n"
     "\n"
     "Block $2\n"
     "         SetGotoVariable #2, #false\n"
     "         SetM0 #68\n"
     "\n"
     "Block $3\n"
     "         Epilogue\n"},

    {"loop with an early exit",
     R"(s_mov_b32 s0, 0
        s_add_u32 s0, s0, 1
        s_cmp_eq_u32 s0, 5
        s_cbranch_scc1 3
        s_cmp_lt_u32 s0, 10
        s_cbranch_scc1 -6
        s_nop 0
        v_mov_b32 v0, 0
        s_endpgm)",
     "Set L3 = False\n"
     "Set L2 = False\n"
     "Set L1 = False\n"
     "Set L0 = False\n"
     "Loop Var(L0) {\n"
     "  L0:\n"
     "  Set L0 = False\n"
     "  Code 0x0\n"
     "  Set L3 = Scc1\n"
     "  Break if Var(L3)\n"
     "  L1:\n"
     "  Set L1 = False\n"
     "  Code 0x10\n"
     "  Set L0 = Scc1\n"
     "}\n"
     "If Not(Var(L3)) {\n"
     "  L2:\n"
     "  Set L2 = False\n"
     "  Code 0x18\n"
     "}\n"
     "L3:\n"
     "Set L3 = False\n"
     "Code 0x1c\n"
     "Return\n",
     "Block: $0\n"
     "Block: $1\n"
     "Loop: body = $2, continue = $4, merge = $5\n"
     "Block: $2\n"
     "Break: cond = %12, merge = $5, skip = $3\n"
     "Block: $3\n"
     "Block: $4\n"
     "Repeat: cond = %15, header = $1, merge = $5\n"
     "Block: $5\n"
     "If: cond = %18, body = $6, merge = $7\n"
     "Block: $6\n"
     "EndIf: merge = $7\n"
     "Block: $7\n"
     "Block: $8\n"
     "Return\n"
     "----\n"
     "Block $0\n"
     "         Prologue\n"
     "         SetGotoVariable #3, #false\n"
     "         SetGotoVariable #2, #false\n"
     "         SetGotoVariable #1, #false\n"
     "         SetGotoVariable #0, #false\n"
     "\n"
     "Block $1\n"
     "\n"
     "Block $2\n"
     "         SetGotoVariable #0, #false\n"
     "         SetM0 #0\n"
     "%10    = GetScc (uses: 1)\n"
     "         SetGotoVariable #3, %10\n"
     "%11    = GetGotoVariable #3 (uses: 1)\n"
     "%12    = ConditionRef %11 (uses: 0)\n"
     "\n"
     "Block $3\n"
     "         SetGotoVariable #1, #false\n"
     "         SetM0 #16\n"
     "%13    = GetScc (uses: 1)\n"
     "         SetGotoVariable #0, %13\n"
     "\n"
     "Block $4\n"
     "%14    = GetGotoVariable #0 (uses: 1)\n"
     "%15    = ConditionRef %14 (uses: 0)\n"
     "\n"
     "Block $5\n"
     "%16    = GetGotoVariable #3 (uses: 1)\n"
     "%17    = LogicalNot %16 (uses: 1)\n"
     "%18    = ConditionRef %17 (uses: 0)\n"
     "\n"
     "Block $6\n"
     "         SetGotoVariable #2, #false\n"
     "         SetM0 #24\n"
     "\n"
     "Block $7\n"
     "         SetGotoVariable #3, #false\n"
     "         SetM0 #28\n"
     "\n"
     "Block $8\n"
     "         Epilogue\n"},
};

// The dumps start instruction lines with the instruction's address.
std::string WithoutAddresses(const std::string& text) {
    // Works on positions in the text instead of reading lines from a stream, so that each line
    // keeps its own newline and a last line without one does not gain any.
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Moves `end` one past the newline, or to the end of the text when there is none. Either
        // way it is greater than pos, so the loop advances on every round and stops.
        std::size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(pos, end - pos);
        if (line.starts_with('[')) {
            // Drops the bracketed address and the one character after it, as in "[address] rest"
            // becoming "rest"; the spaces that align the columns beyond that stay and are part of
            // the golden text. Without this the output would differ from run to run, as addresses
            // do.
            line.erase(0, line.find(']') + 2);
        }
        out += line;
        pos = end;
    }
    // Each block in the golden text is followed by a blank line except the last. Popping one
    // newline at a time while two remain leaves exactly one, so the text ends in "Epilogue\n"
    // however many blank lines the dump closes with.
    while (out.ends_with("\n\n")) {
        out.pop_back();
    }
    return out;
}

// Checks the tree and the list separately, with non-fatal expectations, so one run reports every
// case that differs and shows whether the goto removal or only the later layout has changed.
TEST(GcnStructure, SmallPrograms) {
    for (const Case& c : kCases) {
        // Puts the case's name into each failure message below; all cases share the same two
        // expectation lines, so the line number alone would not tell them apart.
        SCOPED_TRACE(c.name);
        STRUCTURE(s, c.source);
        EXPECT_EQ(s.tree, c.tree);
        // Joins the parts in the order in which Case::syntax holds them. Only the block dump goes
        // through WithoutAddresses.
        EXPECT_EQ(s.syntax + "----\n" + WithoutAddresses(s.blocks), c.syntax);
    }
}

} // namespace
} // namespace Shader::Gcn

namespace Shader::Gcn {
namespace {

// The program is the loop with an early exit from the table. The branch at 0xc leaves to 0x10 + 3
// * 4 = 0x1c and the one at 0x14 returns to 0x18 - 6 * 4 = 0x0, which cuts the code into four
// blocks. Their counts, 4 + 2 + 1 + 2, add up to the nine instructions, so none is lost or handed
// over twice, and the loop's blocks come once although they can run many times.
TEST(GcnStructure, EveryBlockIsTranslatedOnceInOrder) {
    STRUCTURE(s, R"(s_mov_b32 s0, 0
        s_add_u32 s0, s0, 1
        s_cmp_eq_u32 s0, 5
        s_cbranch_scc1 3
        s_cmp_lt_u32 s0, 10
        s_cbranch_scc1 -6
        s_nop 0
        v_mov_b32 v0, 0
        s_endpgm)");
    // pc:instruction count of each basic block, in structured order.
    EXPECT_EQ(s.calls, (std::vector<std::string>{"0x0:4", "0x10:2", "0x18:1", "0x1c:2"}));
}

// Checks the link from an IR block back to the graph block whose code it holds. The branch at 0x0
// skips one word and lands on 0x8, so the graph has blocks at 0x0, 0x4 and 0x8.
TEST(GcnStructure, IrBlocksPointAtTheirGraphBlocks) {
    GCN_ASSEMBLE_OR_SKIP(assembled, "s_cbranch_scc0 1\nv_mov_b32 v0, 0\ns_endpgm");
    const std::vector<GcnInst> insts = gcn_test::DecodeAll(assembled.Words());
    Common::ObjectPool<Block> cfg_pool{64};
    CFG cfg(cfg_pool, insts);
    Common::ObjectPool<IR::Inst> inst_pool{8192};
    Common::ObjectPool<IR::Block> block_pool{32};
    Info info{};
    MarkingTranslator translator{info};
    const auto list = BuildASL(inst_pool, block_pool, cfg, info, translator);
    std::vector<u32> translated;
    for (const IR::Block* block : GenerateBlocks(list)) {
        // Blocks that the structuring adds for itself, like the one that holds the Epilogue, have
        // a null cfg_block and are passed over; what is left must be the graph's own blocks, each
        // once and in address order.
        if (block->cfg_block) {
            translated.push_back(block->cfg_block->begin);
            EXPECT_FALSE(block->cfg_block->is_dummy);
        }
    }
    EXPECT_EQ(translated, (std::vector<u32>{0x0, 0x4, 0x8}));
}

// A block the translator refuses refuses the program once the walk has
// translated every block; the refusal is one of the code alone.
TEST(GcnStructure, FailedTranslationIsRefusedAfterTheWalk) {
    // The same three-block program as in the test above, with the middle block as the one that
    // fails, so that one block comes before the failure and one after it.
    GCN_ASSEMBLE_OR_SKIP(assembled, "s_cbranch_scc0 1\nv_mov_b32 v0, 0\ns_endpgm");
    const std::vector<GcnInst> insts = gcn_test::DecodeAll(assembled.Words());
    Common::ObjectPool<Block> cfg_pool{64};
    CFG cfg(cfg_pool, insts);
    Common::ObjectPool<IR::Inst> inst_pool{8192};
    Common::ObjectPool<IR::Block> block_pool{32};
    Info info{};
    // This Info must be the one given to BuildASL below: the translator sets the flag in it and
    // BuildASL has to see it there.
    MarkingTranslator translator(info, 0x4);
    // The list is discarded because no result is expected; the helper runs the call and hands back
    // the refusal's message together with its kind, which are checked separately.
    const auto [refused, code] = testing_support::RefusalAndKindOf(
        [&] { (void)BuildASL(inst_pool, block_pool, cfg, info, translator); });
    EXPECT_EQ(refused, "Shader translation has failed");
    EXPECT_TRUE(code);
    // The entry for 0x8 is the proof that the walk went on: had it stopped at the failing block,
    // the calls would end with "0x4:1".
    EXPECT_EQ(translator.calls, (std::vector<std::string>{"0x0:1", "0x4:1", "0x8:1"}));
}

// The branch at 0x8 goes back two words from 0xc and lands on 0x4, right behind the v_cmpx. That
// makes 0x4 the start of a block, so the v_cmpx is the last instruction of the block at 0x0, which
// gives that block a condition without a second successor.
TEST(GcnStructure, ConditionalEdgeWithoutFallThroughIsRefused) {
    // The block ending in v_cmpx has cond Execnz but no false successor.
    GCN_ASSEMBLE_OR_SKIP(assembled, R"(v_cmpx_gt_f32 vcc, 0, v0
        v_mov_b32 v1, 0
        s_cbranch_scc0 -2
        s_endpgm)");
    const std::vector<GcnInst> insts = gcn_test::DecodeAll(assembled.Words());
    // The assertion ends the process, so the statement runs in a child process, which must exit
    // with code 23 and print the text below to stderr; returning normally would fail the test.
    // Assembling and decoding are done beforehand, so that a skip or a failure there is not taken
    // for the expected exit.
    EXPECT_EXIT(
        {
            Common::ObjectPool<Block> cfg_pool{64};
            CFG cfg(cfg_pool, insts);
            (void)DumpStructuredTree(cfg);
        },
        testing::ExitedWithCode(23),
        "Assertion Failed!\nBlock at 0x0 has a conditional edge without a target block");
}

// Random graphs, some blocks holding an EXEC-masked scope: every one
// structures, and every graph block is translated exactly once.
TEST(GcnStructure, RandomGraphsStructure) {
    // A fixed start value makes every run see the same thousand graphs, so a failing round can be
    // reproduced.
    u32 seed = 12345;
    for (int round = 0; round < 1000; ++round) {
        // The u32 arithmetic wraps modulo 2^32, which is defined for unsigned types and is a part
        // of the generator.
        seed = seed * 1103515245u + 12345u;
        // Takes 15 of the upper bits, as the low bits of such a generator repeat with short
        // periods. The remainder is 0 to 12, so the count is 2 to 14.
        const u32 count = 2 + ((seed >> 16) & 0x7FFF) % 13;
        const std::vector<u32> words = gcn_test::RandomGraphProgram(count, seed);
        // Prints the whole program as hexadecimal words on a failure, which is enough to decode
        // and structure it again without replaying the earlier rounds.
        SCOPED_TRACE(fmt::format("round {}: {:08x}", round, fmt::join(words, " ")));
        const std::vector<GcnInst> insts = gcn_test::DecodeAll(words);
        Common::ObjectPool<Block> cfg_pool{64};
        CFG cfg(cfg_pool, insts);
        Common::ObjectPool<IR::Inst> inst_pool{8192};
        Common::ObjectPool<IR::Block> block_pool{32};
        Info info{};
        MarkingTranslator translator{info};
        const auto list = BuildASL(inst_pool, block_pool, cfg, info, translator);
        std::vector<std::string> expected;
        for (const Block& block : cfg.blocks) {
            // end_index names the block's last instruction, not the one after it, hence the + 1: a
            // block from index 3 to index 5 holds three instructions. The string has the same form
            // as the one MarkingTranslator records.
            expected.push_back(
                fmt::format("{:#x}:{}", block.begin, block.end_index - block.begin_index + 1));
        }
        std::vector<std::string> calls = translator.calls;
        // The walk's order may differ from the graph's, so both sides are sorted. They are sorted
        // as strings, which is not address order but is the same order for both. Duplicates are
        // kept, so a block translated twice fails the comparison as surely as a missing one.
        std::sort(calls.begin(), calls.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(calls, expected);
        // Holds for any shape of graph, even where the program ends inside a loop or has several
        // exits: the list closes with a Return.
        EXPECT_EQ(list.back().type, IR::AbstractSyntaxNode::Type::Return);
    }
}

} // namespace
} // namespace Shader::Gcn

namespace Shader::Gcn {
namespace {

// Structures without translating: the structuring's own work is counted.
class SilentTranslator final : public BlockTranslator {
public:
    // Emits nothing and never touches translation_failed, so BuildASL runs to its end and the
    // counts hold none of a translator's work.
    void Translate(IR::Block*, u32, std::span<const GcnInst>) override {}
    void EmitPrologue(IR::Block*) override {}
};

// The sizes are doubles so that the ratios and the bounds such as 9.0 * blocks are computed
// without integer division cutting them down.
struct GrowthSample {
    double graph_blocks = 0;
    StructureWork removal; // goto removal alone
    StructureWork whole;   // goto removal and the walk that lays out the list
    double syntax_nodes = 0;
};

// Two loops, one in the other, and `exits` conditional branches from the
// inner one to past the outer one: every exit leaves a break in each loop,
// the outer loop's breaks all in one run.
std::vector<u32> LoopExitsProgram(u32 exits) {
    // The layout in words: 0 is the outer head, 1 the inner head, then two words for each exit,
    // then the two back branches and the s_endpgm. LoopExitsProgramIsTheAssembledOne compares the
    // result for two exits with the assembler's.
    constexpr u32 kNop = 0xBF800000;    // s_nop 0
    constexpr u32 kEndPgm = 0xBF810000; // s_endpgm
    constexpr u32 kScc0 = 0xBF840000;   // s_cbranch_scc0
    constexpr u32 kScc1 = 0xBF850000;   // s_cbranch_scc1
    // Two heads, two words for each exit and two back branches come before it, so for two exits it
    // is word 8. The exits are emitted before the end exists, so this sum must be changed along
    // with the pushes below.
    const u32 end = 2 + 2 * exits + 2;  // the word of the s_endpgm
    // A branch at `at` to the word `target`.
    const auto branch = [](u32 op, u32 at, u32 target) {
        // The offset counts from the word after the branch, hence the - 1. The subtraction is
        // signed so that backward branches work, and the mask keeps the 16 bits of the operand:
        // from word 6 to word 1 it is -6, stored as 0xFFFA. Distances must fit a signed 16-bit
        // field; with 4000 exits the longest forward one is 8004 - 3 - 1 = 8000.
        return op |
               (static_cast<u32>(static_cast<s32>(target) - static_cast<s32>(at) - 1) & 0xFFFF);
    };
    std::vector<u32> words{kNop, kNop}; // the outer loop's head, the inner one's
    for (u32 i = 0; i < exits; ++i) {
        words.push_back(kNop);
        // words.size() is read before the push, so it is the index that the branch itself is about
        // to take, which is what `at` means.
        words.push_back(branch(kScc1, static_cast<u32>(words.size()), end));
    }
    // The inner loop's back branch has to come before the outer one's: the inner loop then spans
    // words 1 to n and the outer one 0 to n + 1, one wholly inside the other.
    words.push_back(branch(kScc0, static_cast<u32>(words.size()), 1));
    words.push_back(branch(kScc0, static_cast<u32>(words.size()), 0));
    words.push_back(kEndPgm);
    return words;
}

// Measures the same graph twice: goto removal by itself, then the whole of BuildASL, which repeats
// the removal. The two counts overlap, so they are compared with their own kind and never added.
GrowthSample SampleWork(const std::vector<u32>& words) {
    const std::vector<GcnInst> insts = gcn_test::DecodeAll(words);
    Common::ObjectPool<Block> cfg_pool{64};
    CFG cfg(cfg_pool, insts);
    GrowthSample sample;
    sample.graph_blocks = static_cast<double>(cfg.blocks.size());
    sample.removal = RemoveGotos(cfg);
    Common::ObjectPool<IR::Inst> inst_pool{8192};
    Common::ObjectPool<IR::Block> block_pool{32};
    Info info{};
    SilentTranslator translator;
    // The last argument is where BuildASL leaves its counts; the other tests do without it. The
    // list itself is only needed for its length and is dropped at once.
    sample.syntax_nodes = static_cast<double>(
        BuildASL(inst_pool, block_pool, cfg, info, translator, &sample.whole).size());
    return sample;
}

// The start seed is the same for every size, so the counts are identical on each run and the
// bounds in the test cannot fail now and then by chance.
GrowthSample SampleWork(u32 blocks, u32 reach) {
    u32 seed = 2024;
    return SampleWork(gcn_test::RandomGraphProgram(blocks, seed, reach));
}

// How the structuring's work grows, counted rather than timed, so that the
// bounds hold on any machine: compiled code's branches land near their
// block, and a program of 10,000 such blocks takes no more work per graph
// block than one of 1,000 (twice as much would still allow n log n, a
// return to quadratic work would be ten times as much). Where branches land
// anywhere the goto-free tree itself grows with the square of the blocks,
// and the work grows with the tree.
TEST(GcnStructure, WorkGrowsWithTheProgram) {
    const GrowthSample small = SampleWork(1000, 8);
    const GrowthSample large = SampleWork(10000, 8);
    // Guards the comparison itself: if the larger sample were not close to ten times the smaller,
    // a small growth per block would prove nothing. The bound is 9 and not 10 because the graph's
    // block count need not be exactly the number asked for.
    ASSERT_GT(large.graph_blocks, 9.0 * small.graph_blocks);
    EXPECT_GT(large.syntax_nodes, 9.0 * small.syntax_nodes);
    // Divides by the blocks that the graph really has and not by the number requested from the
    // generator.
    const auto per_block = [](u64 count, const GrowthSample& sample) {
        return static_cast<double>(count) / sample.graph_blocks;
    };
    // As an example, 20 statements per block in the small program allow up to 40 in the large one,
    // while work growing with the square would need about 200. Removal and whole are bounded
    // separately, so that a failure tells which stage has grown.
    EXPECT_LE(per_block(large.removal.statements, large),
              2.0 * per_block(small.removal.statements, small));
    EXPECT_LE(per_block(large.removal.steps, large), 2.0 * per_block(small.removal.steps, small));
    EXPECT_LE(per_block(large.whole.statements, large),
              2.0 * per_block(small.whole.statements, small));
    EXPECT_LE(per_block(large.whole.steps, large), 2.0 * per_block(small.whole.steps, small));

    const GrowthSample far_small = SampleWork(100, 0);
    const GrowthSample far_large = SampleWork(400, 0);
    // Four times the blocks means sixteen times the statements when the tree grows with the
    // square, and four times when it grows in line. Demanding more than eight confirms that these
    // samples really are the case where the tree itself explodes.
    EXPECT_GT(far_large.whole.statements, 8 * far_small.whole.statements);
    // Here the measure is steps for each statement made instead of for each block, as the work per
    // block is bound to rise along with the tree.
    const auto per_statement = [](const StructureWork& work) {
        return static_cast<double>(work.steps) / static_cast<double>(work.statements);
    };
    EXPECT_LE(per_statement(far_large.removal), 2.0 * per_statement(far_small.removal));
    EXPECT_LE(per_statement(far_large.whole), 2.0 * per_statement(far_small.whole));

    // The breaks of many exits in one run: each is laid out once.
    const GrowthSample exits_small = SampleWork(LoopExitsProgram(400));
    const GrowthSample exits_large = SampleWork(LoopExitsProgram(4000));
    // Ten times the exits gives about ten times the blocks. If the whole run of breaks were gone
    // through again for each break, the work per block would rise about tenfold and break the
    // bound of two.
    EXPECT_LE(per_block(exits_large.whole.statements, exits_large),
              2.0 * per_block(exits_small.whole.statements, exits_small));
    EXPECT_LE(per_block(exits_large.whole.steps, exits_large),
              2.0 * per_block(exits_small.whole.steps, exits_small));
}

// Every statement of the goto-free tree is one that a step of goto removal
// makes: the tree itself (a label, a code statement and two resets for each
// block, a return for each exit, a goto for each edge), and for each move
// outward or inward and each lift an assignment and a new goto, with at
// most one conditional, loop or break and one Or. Nothing else is added,
// however large the tree grows.
TEST(GcnStructure, GotoFreeTreeHoldsWhatTheRemovalStepsMake) {
    // Hides the namespace's Case, and the array below hides its kCases, so within this test both
    // names mean the random graphs and not the golden programs.
    struct Case {
        u32 blocks;
        u32 reach;
    };
    constexpr Case kCases[] = {{12, 0}, {64, 0}, {400, 0}, {64, 8}, {2000, 8}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(fmt::format("{} blocks, reach {}", c.blocks, c.reach));
        u32 seed = 2024;
        const std::vector<GcnInst> insts =
            gcn_test::DecodeAll(gcn_test::RandomGraphProgram(c.blocks, seed, c.reach));
        Common::ObjectPool<Block> cfg_pool{64};
        CFG cfg(cfg_pool, insts);
        u64 blocks = 0;
        u64 exits = 0;
        u64 edges = 0;
        u64 conditional = 0;
        for (const Block& block : cfg.blocks) {
            ++blocks;
            // Counts the edges as the blocks state them: none from an exit, one where the
            // condition is constant, and two, taken and not taken, from any other block.
            if (block.end_class == EndClass::Exit) {
                ++exits;
            } else if (block.cond == IR::Condition::True || block.cond == IR::Condition::False) {
                ++edges;
            } else {
                edges += 2;
                ++conditional;
            }
        }
        const StructureWork work = RemoveGotos(cfg);
        // `made` counts the statements that were created, not those left in the tree; this is why
        // gotos can be counted at all for a tree that ends up without them.
        const auto made = [&](u32 kind) { return work.made[kind]; };
        // These numbers are positions in StructureWork::made and must follow its order. The first
        // enum runs from 0 to 8 and the second goes on at 9, up to 13; a kind inserted or moved
        // there has to be inserted or moved here as well, or the checks below read the wrong
        // counts.
        enum : u32 { Code, Goto, Label, If, Loop, Break, Return, Unreachable, Function };
        enum : u32 { Identity = 9, Not, Or, SetVariable, Variable };
        // Each of the three kinds of step makes one assignment and one new goto, so their sum
        // appears in both exact counts below.
        const u64 moves = work.outward_moves + work.inward_moves + work.lifts;
        EXPECT_EQ(made(Function), 1u);
        EXPECT_EQ(made(Label), blocks);
        EXPECT_EQ(made(Code), blocks);
        EXPECT_EQ(made(Return), exits);
        EXPECT_EQ(made(Unreachable), 0u);
        // One for the program, one for each block that goes on to another and a second for each
        // block with two ways out. That is the same as 1 + edges: three blocks with one exit, one
        // plain jump and one conditional give 1 + 2 + 1 = 4, and their edges are 1 + 2 = 3.
        EXPECT_EQ(made(Identity), 1 + (blocks - exits) + conditional);
        // The two resets of a block are the one at the start of the program and the one at its
        // label; every move adds the assignment that saves the goto's condition.
        EXPECT_EQ(made(SetVariable), 2 * blocks + moves);
        EXPECT_EQ(made(Goto), edges + moves);
        // Each conditional is entered when its goto is not taken, so its guard holds one negation.
        // This is also true after an inward move, where the guard reads "Or(Var(L1), Not(True))".
        EXPECT_EQ(made(Not), made(If));
        // From here on the counts are upper bounds, since a step may do without the statement it
        // is allowed: an outward move makes a break, for instance, only when it leaves a loop.
        EXPECT_LE(made(Break), work.outward_moves);
        EXPECT_LE(made(If) + made(Break), work.outward_moves + work.inward_moves + edges);
        EXPECT_LE(made(Loop), work.lifts + edges);
        EXPECT_LE(made(Or), work.inward_moves);
        // A new goto reads its label's variable, as does each break, each
        // loop a lift made, each guard of a conditional and each Or; an
        // assignment of a move takes the goto's condition as it is.
        EXPECT_LE(made(Variable), moves + made(Break) + work.lifts + made(If) + made(Or));
        // Adds up every slot of the array, including any kind that has no check above, so a
        // statement that is created but not counted under a kind shows up as a difference from the
        // total.
        u64 total = 0;
        for (const u64 count : work.made) {
            total += count;
        }
        EXPECT_EQ(total, work.statements);
    }
}

// Ties the hand-encoded words to the real assembler. With two exits the s_endpgm is word 8: the
// exits at words 3 and 5 need 4 and 2, and the back branches at words 6 and 7 need -6 to reach
// word 1 and -8 to reach word 0. This covers forward and backward offsets and both loop heads.
TEST(GcnStructure, LoopExitsProgramIsTheAssembledOne) {
    GCN_ASSEMBLE_OR_SKIP(assembled, R"(s_nop 0
        s_nop 0
        s_nop 0
        s_cbranch_scc1 4      // to the s_endpgm
        s_nop 0
        s_cbranch_scc1 2      // to the s_endpgm
        s_cbranch_scc0 -6     // to the inner loop's head
        s_cbranch_scc0 -8     // to the outer loop's head
        s_endpgm)");
    EXPECT_EQ(assembled.Words(), LoopExitsProgram(2));
}

} // namespace
} // namespace Shader::Gcn
