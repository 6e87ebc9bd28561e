// Control flow graphs of small GCN programs (assembled by LLVM) against the
// expected block lists and Graphviz text.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gcn_asm.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {
namespace {

// Turns small GCN programs into control flow graphs and compares each graph, as text, with the
// expected one. ASSEMBLE assembles and decodes a source into the instruction list, a CFG is built
// over that list with blocks from an object pool, and Describe, Labels or Dot renders the result.
// Pool and instructions are declared ahead of the graph, so they are destroyed after it. Programs
// the graph must refuse are built inside a death test instead, which checks the exit code and the
// message.
struct Program {
    // Holds the instructions in program order. A position in this list is the index that Describe
    // prints in brackets and that GetIndex returns, so nothing may be inserted or dropped between
    // decoding and building the graph.
    std::vector<GcnInst> insts;
    bool ok = false;
};

// Assembles and decodes; skips the test when LLVM's assembler is missing.
#define ASSEMBLE(program, source)                                                                  \
    Program program;                                                                               \
    do {                                                                                           \
        GCN_ASSEMBLE_OR_SKIP(assembled, source);                                                   \
        program.insts = gcn_test::DecodeAll(assembled.Words());                                    \
    } while (0)

// Works on a copy and maps byte by byte. Describe needs it because the expected block lists spell
// opcodes in lower case, so the result of NameOf has to be brought to the same case before the
// strings are compared.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // The inner cast matters: std::tolower is only defined for values of an unsigned char (or
        // EOF), and a plain char may be negative.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// One line per block: pc range, instruction range, last instruction,
// condition and successors.
std::string Describe(const CFG& cfg) {
    std::string text;
    // Blocks are written in the order in which the list yields them, so the expected strings fix
    // the order of the blocks as well as their contents.
    for (const Block& block : cfg.blocks) {
        // Both indices are inclusive, so [2..1] is a block without instructions; its opcode name
        // then belongs to an instruction outside the range. The second pc has two meanings in the
        // expected texts. For a block that runs up to a label it is the address after the last
        // instruction, as in 0x0-0x8 [0..1] for two dwords. For a block cut at a divergence scope
        // it is the address of the last instruction itself, as in 0x0-0x0 [0..0].
        text += fmt::format("{:#x}-{:#x} [{}..{}] {} {}", block.begin, block.end, block.begin_index,
                            block.end_index, Lower(NameOf(block.end_inst.opcode)), block.cond);
        // The word comes from the block's end class and not from a lack of successors, so a wrong
        // class shows up even when the edges are right.
        if (block.end_class == EndClass::Exit) {
            text += " exit";
        }
        // Successors are named by their first pc, and a null pointer prints nothing. An
        // unconditional block has T alone. Two blocks can start at the same pc, as the empty guard
        // block and the vector block at 0x8 do in the fall-through case, and this text does not
        // tell such targets apart.
        if (block.branch_true) {
            text += fmt::format(" T:{:#x}", block.branch_true->begin);
        }
        // F can be absent although the condition is not True: the cases where a v_cmpx ends its
        // block expect Execnz with a T and no F.
        if (block.branch_false) {
            text += fmt::format(" F:{:#x}", block.branch_false->begin);
        }
        text += '\n';
    }
    return text;
}

// Prints each label in hex with a blank after it, the last one included, which is why the expected
// strings end in a blank. The expected lists start at 0x0 and finish with the address just past
// the program. Blocks made by splitting around a divergence scope have no label: the first such
// case lists only 0x0 and 0x10 but has blocks at 0x4 and 0x8 too.
std::string Labels(const CFG& cfg) {
    std::string text;
    for (const u32 label : cfg.labels) {
        text += fmt::format("{:#x} ", label);
    }
    return text;
}

// One row of the graph table. Both expected texts are compared character for character, so the
// blank after a label and the newline after a block are part of them.
struct GraphCase {
    // Goes into the trace of a failure, the only hint at which row was running.
    const char* name;
    // Branch operands count dwords from the instruction after the branch. With s_cbranch_scc1 1 at
    // 0x4 the target is 0x8 + 4 * 1 = 0xc; with -3 at 0xc it is 0x10 - 12 = 0x4. Adding an
    // instruction or a literal to a source shifts the addresses behind it, so operands, labels and
    // blocks have to be worked out again together.
    const char* source;
    // Compared with the output of Labels. A branch whose target is the next instruction
    // contributes nothing here, so neither its target nor its own end splits the code.
    const char* labels;
    // Compared with the output of Describe, one line for each block.
    const char* blocks;
};

// To work out a row, count 4 bytes for an instruction and 8 for one with a literal or a 64-bit
// encoding such as v_cmp_gt_f32 s[4:5], 0, v0. In the EXEC cases a block that ends in Execnz
// guards the vector work behind it: T enters that work and F jumps past it. With a saveexec at
// 0x0, one v_mul at 0x4 and the restoring move at 0x8, this gives T:0x4 F:0x8, and the v_mul block
// continues to 0x8. Once EXEC is known to be restored, later vector code stays unguarded in the
// block.
const GraphCase kGraphCases[] = {
    {"straight line",
     R"(v_mov_b32 v0, 1.0
        s_endpgm)",
     "0x0 0x8 ", "0x0-0x8 [0..1] s_endpgm True exit\n"},

    {"if without else",
     R"(s_cmp_eq_u32 s0, 0
        s_cbranch_scc1 1        // to 0xc
        v_mov_b32 v0, 1.0
        v_mov_b32 v1, 2.0
        s_endpgm)",
     "0x0 0x8 0xc 0x14 ",
     "0x0-0x8 [0..1] s_cbranch_scc1 Scc1 T:0xc F:0x8\n"
     "0x8-0xc [2..2] v_mov_b32 True T:0xc\n"
     "0xc-0x14 [3..4] s_endpgm True exit\n"},

    {"if with else",
     R"(s_cmp_lg_u32 s0, s1
        s_cbranch_scc0 2        // to 0x10
        v_mov_b32 v0, 1.0
        s_branch 1              // to 0x14
        v_mov_b32 v0, 2.0
        s_endpgm)",
     "0x0 0x8 0x10 0x14 0x18 ",
     "0x0-0x8 [0..1] s_cbranch_scc0 Scc0 T:0x10 F:0x8\n"
     "0x8-0x10 [2..3] s_branch True T:0x14\n"
     "0x10-0x14 [4..4] v_mov_b32 True T:0x14\n"
     "0x14-0x18 [5..5] s_endpgm True exit\n"},

    {"loop",
     R"(s_mov_b32 s0, 0
        s_add_u32 s0, s0, 1
        s_cmp_lt_u32 s0, 10
        s_cbranch_scc1 -3       // to 0x4
        s_endpgm)",
     "0x0 0x4 0x10 0x14 ",
     "0x0-0x4 [0..0] s_mov_b32 True T:0x4\n"
     "0x4-0x10 [1..3] s_cbranch_scc1 Scc1 T:0x4 F:0x10\n"
     "0x10-0x14 [4..4] s_endpgm True exit\n"},

    {"branch to the next instruction adds no labels",
     R"(s_cmp_eq_u32 s0, 0
        s_cbranch_scc0 0
        v_mov_b32 v0, 0
        s_endpgm)",
     "0x0 0x10 ", "0x0-0x10 [0..3] s_endpgm True exit\n"},

    {"vcc and exec branches",
     R"(v_cmp_gt_f32 vcc, 0, v0
        s_cbranch_vccz 1        // to 0xc
        v_mov_b32 v0, 0
        s_cbranch_vccnz 1       // to 0x14
        s_cbranch_execnz -3     // to 0x8
        s_endpgm)",
     "0x0 0x8 0xc 0x10 0x14 0x18 ",
     "0x0-0x8 [0..1] s_cbranch_vccz Vccz T:0xc F:0x8\n"
     "0x8-0xc [2..2] v_mov_b32 True T:0xc\n"
     "0xc-0x10 [3..3] s_cbranch_vccnz Vccnz T:0x14 F:0x10\n"
     "0x10-0x14 [4..4] s_cbranch_execnz Execnz T:0x8 F:0x14\n"
     "0x14-0x18 [5..5] s_endpgm True exit\n"},

    {"divergence scope splits around the vector work",
     R"(s_and_saveexec_b64 s[0:1], vcc
        v_mul_f32 v0, v1, v2
        s_mov_b64 exec, s[0:1]
        s_endpgm)",
     "0x0 0x10 ",
     "0x0-0x0 [0..0] s_and_saveexec_b64 Execnz T:0x4 F:0x8\n"
     "0x4-0x4 [1..1] v_mul_f32 True T:0x8\n"
     "0x8-0x10 [2..3] s_endpgm True exit\n"},

    {"scope of several vector instructions after scalar ones",
     R"(s_mov_b32 s4, 0
        s_andn2_b64 exec, exec, s[2:3]
        s_mov_b32 s5, 1
        v_add_f32 v0, v1, v2
        s_nop 0
        v_mul_f32 v0, v0, v0
        s_mov_b32 s6, 2
        s_mov_b64 exec, s[0:1]
        s_endpgm)",
     "0x0 0x24 ",
     "0x0-0x8 [0..2] s_mov_b32 Execnz T:0xc F:0x18\n"
     "0xc-0x14 [3..5] v_mul_f32 True T:0x18\n"
     "0x18-0x24 [6..8] s_endpgm True exit\n"},

    {"scope closed at once splits nothing",
     R"(s_and_saveexec_b64 s[0:1], vcc
        s_mov_b64 exec, s[0:1]
        v_mov_b32 v0, 0
        s_endpgm)",
     "0x0 0x10 ", "0x0-0x10 [0..3] s_endpgm True exit\n"},

    {"ANDN2 into EXEC right after a SAVEEXEC opens the next scope",
     R"(s_and_saveexec_b64 s[0:1], vcc
        s_andn2_b64 exec, exec, s[2:3]
        v_mul_f32 v0, v1, v2
        s_mov_b64 exec, s[0:1]
        s_endpgm)",
     "0x0 0x14 ",
     "0x0-0x4 [0..1] s_andn2_b64 Execnz T:0x8 F:0xc\n"
     "0x8-0x8 [2..2] v_mul_f32 True T:0xc\n"
     "0xc-0x14 [3..4] s_endpgm True exit\n"},

    // Every write to EXEC ends the code before it; what follows runs under
    // the new mask, guarded while that may be narrower than the block's
    // first one.
    {"two narrowings in a row given back at once by a move",
     R"(s_and_saveexec_b64 s[20:21], vcc
        v_mov_b32 v0, 1
        s_and_saveexec_b64 s[22:23], s[4:5]
        v_mov_b32 v0, 2
        s_mov_b64 exec, s[20:21]
        v_mov_b32 v1, 0
        s_endpgm)",
     "0x0 0x1c ",
     "0x0-0x0 [0..0] s_and_saveexec_b64 Execnz T:0x4 F:0x8\n"
     "0x4-0x4 [1..1] v_mov_b32 True T:0x8\n"
     "0x8-0x8 [2..2] s_and_saveexec_b64 Execnz T:0xc F:0x10\n"
     "0xc-0xc [3..3] v_mov_b32 True T:0x10\n"
     "0x10-0x1c [4..6] s_endpgm True exit\n"},

    {"an if closed by an OR, then code for all lanes",
     R"(s_and_saveexec_b64 s[20:21], vcc
        v_mov_b32 v0, 1
        s_or_b64 exec, exec, s[20:21]
        v_mov_b32 v1, 0
        s_endpgm)",
     "0x0 0x14 ",
     "0x0-0x0 [0..0] s_and_saveexec_b64 Execnz T:0x4 F:0x8\n"
     "0x4-0x4 [1..1] v_mov_b32 True T:0x8\n"
     "0x8-0x14 [2..4] s_endpgm True exit\n"},

    {"if and else halves by LLVM's XOR, closed by an OR",
     R"(s_and_saveexec_b64 s[20:21], vcc
        s_xor_b64 s[20:21], exec, s[20:21]
        v_mov_b32 v0, 1
        s_or_saveexec_b64 s[20:21], s[20:21]
        s_xor_b64 exec, exec, s[20:21]
        v_mov_b32 v0, 2
        s_or_b64 exec, exec, s[20:21]
        v_mov_b32 v1, 0
        s_endpgm)",
     "0x0 0x24 ",
     "0x0-0x4 [0..1] s_xor_b64 Execnz T:0x8 F:0xc\n"
     "0x8-0x8 [2..2] v_mov_b32 True T:0xc\n"
     "0xc-0x10 [3..4] s_xor_b64 Execnz T:0x14 F:0x18\n"
     "0x14-0x14 [5..5] v_mov_b32 True T:0x18\n"
     "0x18-0x24 [6..8] s_endpgm True exit\n"},

    {"a copy of EXEC gives it back after a CMPX",
     R"(s_mov_b64 s[8:9], exec
        v_cmpx_gt_f32 vcc, 0, v0
        v_mov_b32 v0, 1
        s_mov_b64 exec, s[8:9]
        v_mov_b32 v1, 0
        s_endpgm)",
     "0x0 0x18 ",
     "0x0-0x4 [0..1] v_cmpx_gt_f32 Execnz T:0x8 F:0xc\n"
     "0x8-0x8 [2..2] v_mov_b32 True T:0xc\n"
     "0xc-0x18 [3..5] s_endpgm True exit\n"},

    {"nested AND into EXEC closed by its saved mask, then the outer one",
     R"(s_and_saveexec_b64 s[20:21], vcc
        s_mov_b64 s[22:23], exec
        s_and_b64 exec, exec, s[4:5]
        v_mov_b32 v0, 1
        s_or_b64 exec, exec, s[22:23]
        v_mov_b32 v0, 2
        s_mov_b64 exec, s[20:21]
        v_mov_b32 v1, 0
        s_endpgm)",
     "0x0 0x24 ",
     "0x0-0x8 [0..2] s_and_b64 Execnz T:0xc F:0x10\n"
     "0xc-0xc [3..3] v_mov_b32 True T:0x10\n"
     "0x10-0x10 [4..4] s_or_b64 Execnz T:0x14 F:0x18\n"
     "0x14-0x14 [5..5] v_mov_b32 True T:0x18\n"
     "0x18-0x24 [6..8] s_endpgm True exit\n"},

    {"a mask the walk cannot follow keeps the code after it guarded",
     R"(s_and_saveexec_b64 s[20:21], vcc
        s_mov_b64 s[20:21], s[4:5]
        s_mov_b64 exec, s[20:21]
        v_mov_b32 v0, 1
        s_mov_b32 exec_lo, s6
        v_mov_b32 v1, 0
        s_endpgm)",
     "0x0 0x1c ",
     "0x0-0x8 [0..2] s_mov_b64 Execnz T:0xc F:0x10\n"
     "0xc-0xc [3..3] v_mov_b32 True T:0x10\n"
     "0x10-0x10 [4..4] s_mov_b32 Execnz T:0x14 F:0x18\n"
     "0x14-0x14 [5..5] v_mov_b32 True T:0x18\n"
     "0x18-0x1c [6..6] s_endpgm True exit\n"},

    {"a saved mask a scalar load overwrites no longer gives EXEC back",
     R"(s_and_saveexec_b64 s[20:21], vcc
        v_mov_b32 v0, 1
        s_load_dwordx8 s[16:23], s[0:1], 0x0
        s_mov_b64 exec, s[20:21]
        v_mov_b32 v1, 0
        s_endpgm)",
     "0x0 0x18 ",
     "0x0-0x0 [0..0] s_and_saveexec_b64 Execnz T:0x4 F:0x8\n"
     "0x4-0x4 [1..1] v_mov_b32 True T:0x8\n"
     "0x8-0xc [2..3] s_mov_b64 Execnz T:0x10 F:0x14\n"
     "0x10-0x10 [4..4] v_mov_b32 True T:0x14\n"
     "0x14-0x18 [5..5] s_endpgm True exit\n"},

    {"scalar work between vector runs runs in every lane",
     R"(s_and_saveexec_b64 s[20:21], vcc
        v_mov_b32 v0, 1
        s_waitcnt 0
        v_mov_b32 v0, 2
        s_mov_b64 s[22:23], exec
        v_mov_b32 v0, 3
        s_mov_b64 exec, s[20:21]
        s_endpgm)",
     "0x0 0x20 ",
     "0x0-0x0 [0..0] s_and_saveexec_b64 Execnz T:0x4 F:0x10\n"
     "0x4-0xc [1..3] v_mov_b32 True T:0x10\n"
     "0x10-0x10 [4..4] s_mov_b64 Execnz T:0x14 F:0x18\n"
     "0x14-0x14 [5..5] v_mov_b32 True T:0x18\n"
     "0x18-0x20 [6..7] s_endpgm True exit\n"},

    {"a scope before a v_cmpx that ends its block",
     R"(s_and_saveexec_b64 s[0:1], vcc
        v_mul_f32 v0, v1, v2
        v_cmpx_gt_f32 vcc, 0, v0
        v_mov_b32 v1, 0
        s_cbranch_scc0 -2
        s_endpgm)",
     "0x0 0xc 0x14 0x18 ",
     "0x0-0x0 [0..0] s_and_saveexec_b64 Execnz T:0x4 F:0x8\n"
     "0x4-0x4 [1..1] v_mul_f32 True T:0x8\n"
     "0x8-0xc [2..2] v_cmpx_gt_f32 Execnz T:0xc\n"
     "0xc-0x14 [3..4] s_cbranch_scc0 Scc0 T:0xc F:0x14\n"
     "0x14-0x18 [5..5] s_endpgm True exit\n"},

    {"scalar work and lane reads in a scope split nothing",
     R"(s_and_saveexec_b64 s[0:1], vcc
        s_mov_b32 s4, s5
        v_readlane_b32 s6, v0, 0
        v_readfirstlane_b32 s7, v1
        s_mov_b64 exec, s[0:1]
        s_endpgm)",
     "0x0 0x18 ", "0x0-0x18 [0..5] s_endpgm True exit\n"},

    {"skip over a scope on an empty mask",
     R"(v_cmp_gt_f32 vcc, 0, v0
        s_and_saveexec_b64 s[2:3], vcc
        s_cbranch_execz 2       // to 0x14
        v_mul_f32 v1, v1, v1
        v_add_f32 v1, 1.0, v1
        s_mov_b64 exec, s[2:3]
        s_endpgm)",
     "0x0 0xc 0x14 0x1c ",
     "0x0-0xc [0..2] s_cbranch_execz Execz T:0x14 F:0xc\n"
     "0xc-0x14 [3..4] v_add_f32 True T:0x14\n"
     "0x14-0x1c [5..6] s_endpgm True exit\n"},

    // The label at 0x8 lies inside the scope (a uniform loop under the
    // narrowed EXEC): its vector work is guarded too, by an empty block in
    // front of it.
    {"scope reaching the end of a fall-through block",
     R"(s_and_saveexec_b64 s[0:1], vcc
        v_mov_b32 v0, 0
        v_mov_b32 v1, 0
        s_mov_b32 s4, 0
        s_cmp_eq_u32 s4, 0
        s_cbranch_scc1 -4       // to 0x8
        s_endpgm)",
     "0x0 0x8 0x18 0x1c ",
     "0x0-0x0 [0..0] s_and_saveexec_b64 Execnz T:0x4 F:0x8\n"
     "0x4-0x4 [1..1] v_mov_b32 True T:0x8\n"
     "0x8-0x8 [2..1] s_cbranch_scc1 Execnz T:0x8 F:0xc\n"
     "0x8-0x8 [2..2] v_mov_b32 True T:0xc\n"
     "0xc-0x18 [3..5] s_cbranch_scc1 Scc1 T:0x8 F:0x18\n"
     "0x18-0x1c [6..6] s_endpgm True exit\n"},

    {"a compare in a scope runs in every lane",
     R"(s_and_saveexec_b64 s[0:1], vcc
        v_mul_f32 v0, v1, v2
        v_cmp_gt_f32 s[4:5], 0, v0
        v_add_f32 v1, v0, v0
        s_mov_b64 exec, s[0:1]
        s_endpgm)",
     "0x0 0x1c ",
     "0x0-0x0 [0..0] s_and_saveexec_b64 Execnz T:0x4 F:0x8\n"
     "0x4-0x4 [1..1] v_mul_f32 True T:0x8\n"
     "0x8-0x8 [2..2] v_cmp_gt_f32 Execnz T:0x10 F:0x14\n"
     "0x10-0x10 [3..3] v_add_f32 True T:0x14\n"
     "0x14-0x1c [4..5] s_endpgm True exit\n"},

    {"v_cmpx_e64 into the saved pair leaves nothing to restore",
     R"(s_mov_b64 s[0:1], exec
        v_cmpx_gt_u32_e64 s[0:1], 32, v0
        s_mov_b64 exec, s[0:1]
        v_mov_b32 v1, 0
        s_endpgm)",
     "0x0 0x18 ",
     "0x0-0xc [0..2] s_mov_b64 Execnz T:0x10 F:0x14\n"
     "0x10-0x10 [3..3] v_mov_b32 True T:0x14\n"
     "0x14-0x18 [4..4] s_endpgm True exit\n"},

    {"the then lanes an OR_SAVEEXEC keeps give EXEC back after the XOR",
     R"(s_and_saveexec_b64 s[0:1], vcc
        s_xor_b64 s[0:1], exec, s[0:1]
        v_mov_b32 v1, 1
        s_or_saveexec_b64 s[0:1], s[0:1]
        s_xor_b64 exec, exec, s[0:1]
        v_mov_b32 v1, 2
        s_or_b64 exec, exec, s[0:1]
        v_mov_b32 v2, 3
        s_endpgm)",
     "0x0 0x24 ",
     "0x0-0x4 [0..1] s_xor_b64 Execnz T:0x8 F:0xc\n"
     "0x8-0x8 [2..2] v_mov_b32 True T:0xc\n"
     "0xc-0x10 [3..4] s_xor_b64 Execnz T:0x14 F:0x18\n"
     "0x14-0x14 [5..5] v_mov_b32 True T:0x18\n"
     "0x18-0x24 [6..8] s_endpgm True exit\n"},

    {"an AND into EXEC spoils the then lanes",
     R"(s_and_saveexec_b64 s[0:1], vcc
        s_xor_b64 s[0:1], exec, s[0:1]
        s_or_saveexec_b64 s[0:1], s[0:1]
        s_xor_b64 exec, exec, s[0:1]
        s_and_b64 exec, exec, s[4:5]
        s_or_b64 exec, exec, s[0:1]
        v_mov_b32 v2, 3
        s_endpgm)",
     "0x0 0x20 ",
     "0x0-0x14 [0..5] s_or_b64 Execnz T:0x18 F:0x1c\n"
     "0x18-0x18 [6..6] v_mov_b32 True T:0x1c\n"
     "0x1c-0x20 [7..7] s_endpgm True exit\n"},

    {"an AND into EXEC spoils the else mask",
     R"(s_and_saveexec_b64 s[0:1], vcc
        s_xor_b64 s[0:1], exec, s[0:1]
        s_and_b64 exec, exec, s[4:5]
        s_or_b64 exec, exec, s[0:1]
        v_mov_b32 v2, 3
        s_endpgm)",
     "0x0 0x18 ",
     "0x0-0xc [0..3] s_or_b64 Execnz T:0x10 F:0x14\n"
     "0x10-0x10 [4..4] v_mov_b32 True T:0x14\n"
     "0x14-0x18 [5..5] s_endpgm True exit\n"},

    {"v_cmpx at the end of a block",
     R"(v_cmpx_gt_f32 vcc, 0, v0
        v_mov_b32 v1, 0
        s_cbranch_scc0 -2       // to 0x4
        s_endpgm)",
     "0x0 0x4 0xc 0x10 ",
     "0x0-0x4 [0..0] v_cmpx_gt_f32 Execnz T:0x4\n"
     "0x4-0xc [1..2] s_cbranch_scc0 Scc0 T:0x4 F:0xc\n"
     "0xc-0x10 [3..3] s_endpgm True exit\n"},

    {"setpc to a computed address",
     R"(s_getpc_b64 s[4:5]
        s_add_u32 s4, s4, 0x42  // 4 + 0x42, rounded down: 0x44
        s_addc_u32 s5, s5, 0
        s_setpc_b64 s[4:5]
        .rept 12
        s_nop 0
        .endr
        s_endpgm)",
     "0x0 0x14 0x44 0x48 ",
     "0x0-0x14 [0..3] s_setpc_b64 True T:0x44\n"
     "0x14-0x44 [4..15] s_nop True T:0x44\n"
     "0x44-0x48 [16..16] s_endpgm True exit\n"},

    {"setpc back with a subtraction",
     R"(.rept 17
        s_nop 0
        .endr
        s_getpc_b64 s[8:9]      // at 0x44: yields 0x48
        s_sub_u32 s8, s8, 0x48
        s_subb_u32 s9, s9, 0
        s_setpc_b64 s[8:9])",
     "0x0 0x58 ", "0x0-0x58 [0..20] s_setpc_b64 True T:0x0\n"},
};

// The skip and the assertion inside ASSEMBLE return from the test body, so a missing assembler or
// a source LLVM rejects ends the whole loop. The comparisons below are EXPECTs, so one wrong graph
// does not hide the rows after it.
TEST(GcnCfg, GraphsOfSmallPrograms) {
    for (const GraphCase& c : kGraphCases) {
        // The rows share the lines below, so without the trace a failure would not say which
        // program it belongs to.
        SCOPED_TRACE(c.name);
        // The macro declares the variable named program in this scope, giving each row a fresh
        // list. Its inner do block keeps the assembler result out of the scope.
        ASSEMBLE(program, c.source);
        // A new pool for each row keeps blocks of one graph from mixing with those of the next. It
        // has to stay ahead of the graph, which takes a reference to it or its blocks from it.
        Common::ObjectPool<Block> pool{64};
        const CFG cfg(pool, program.insts);
        EXPECT_EQ(Labels(cfg), c.labels);
        EXPECT_EQ(Describe(cfg), c.blocks);
        // The table has one entry more than there are instructions, which leaves room for the
        // address after the last one. The GetIndex test relies on that address as well.
        EXPECT_EQ(cfg.index_to_pc.size(), program.insts.size() + 1);
    }
}

// Pins the whole Graphviz text for one block. The block has no successor, so its edge leads to an
// exit node of its own, N0, and Start points at the first block.
TEST(GcnCfg, DotOfStraightLine) {
    ASSEMBLE(program, "v_mov_b32 v0, 1.0\ns_endpgm");
    Common::ObjectPool<Block> pool{64};
    const CFG cfg(pool, program.insts);
    EXPECT_EQ(cfg.Dot(), "digraph shader {\n"
                         "\tsubgraph cluster_0 {\n"
                         "\t\tnode [style=filled];\n"
                         "\t\t\"0x0\";\n"
                         "\t\t\"0x0\"->N0;\n"
                         "\t\tN0 [label=\"Exit\"][shape=square][style=stripped];\n"
                         "\t\tlabel = \"main\";\n"
                         "\t}\n"
                         "\tStart -> \"0x0\";\n"
                         "\tStart [shape=diamond];\n"
                         "}\n");
}

// The branch at 0x4 goes to 0x8 + 2 * 4 = 0x10, the second s_endpgm, so two blocks leave the
// program. Each gets its own exit node, numbered N0 and N1 in block order. The edge taken on the
// condition carries its name as a label and the fall-through edge carries none, and neither of the
// two ends in a semicolon.
TEST(GcnCfg, DotOfBranches) {
    ASSEMBLE(program, R"(s_cmp_eq_u32 s0, 0
                         s_cbranch_scc1 2
                         v_mov_b32 v0, 1.0
                         s_endpgm
                         s_endpgm)");
    Common::ObjectPool<Block> pool{64};
    const CFG cfg(pool, program.insts);
    EXPECT_EQ(cfg.Dot(), "digraph shader {\n"
                         "\tsubgraph cluster_0 {\n"
                         "\t\tnode [style=filled];\n"
                         "\t\t\"0x0\";\n"
                         "\t\t\"0x0\"->\"0x10\" [label=\"Scc1\"]\n"
                         "\t\t\"0x0\"->\"0x8\"\n"
                         "\t\t\"0x8\";\n"
                         "\t\t\"0x8\"->N0;\n"
                         "\t\tN0 [label=\"Exit\"][shape=square][style=stripped];\n"
                         "\t\t\"0x10\";\n"
                         "\t\t\"0x10\"->N1;\n"
                         "\t\tN1 [label=\"Exit\"][shape=square][style=stripped];\n"
                         "\t\tlabel = \"main\";\n"
                         "\t}\n"
                         "\tStart -> \"0x0\";\n"
                         "\tStart [shape=diamond];\n"
                         "}\n");
}

// Needs no assembler, so it also runs where llvm-mc is missing. An empty instruction list is valid
// input and gives a graph without blocks.
TEST(GcnCfg, EmptyProgram) {
    Common::ObjectPool<Block> pool{64};
    const CFG cfg(pool, std::span<const GcnInst>{});
    EXPECT_TRUE(cfg.blocks.empty());
    // Looks for a line that holds the bare Start node. The newline in front matters: in the graphs
    // with blocks the Start lines begin with a tab and go on after the name.
    EXPECT_NE(cfg.Dot().find("\nStart;\n"), std::string::npos);
}

// The first instruction carries a literal and takes 8 bytes, so the instructions sit at 0, 8 and
// 12. A lookup that merely divided the pc by 4 would give 2 for pc 8 where 1 is expected.
TEST(GcnCfg, GetIndex) {
    ASSEMBLE(program, "s_mov_b32 s0, 0x12345\nv_mov_b32 v0, 0\ns_endpgm");
    Common::ObjectPool<Block> pool{64};
    const CFG cfg(pool, program.insts);
    EXPECT_EQ(cfg.GetIndex(0), 0u);
    EXPECT_EQ(cfg.GetIndex(8), 1u);
    EXPECT_EQ(cfg.GetIndex(12), 2u);
    // 16 is the address after the last instruction, and its index is the instruction count. Code
    // that turns the end of a range into an index can depend on this.
    EXPECT_EQ(cfg.GetIndex(16), 3u);
}

// One program the graph builder must stop on, with the text it has to print while doing so.
struct FatalCase {
    const char* name;
    const char* source;
    // A regular expression searched for in the child's error output, not a full match. Literal
    // parentheses therefore need the double backslash, and a row may give just the start of a long
    // message.
    const char* message;
};

// The addresses in the messages follow from the sources. In the setpc row outside the program,
// s_getpc_b64 at 0x4 yields 0x8, and 0x8 - 0x100008 wraps to 0xfff00000. s_branch 1 at 0x0 aims at
// 0x8, which is the literal of the s_mov_b32 at 0x4. s_cbranch_scc0 10 aims at 0x4 + 40 = 0x2c.
// s_cbranch_scc0 1 aims at 0x8, exactly the end of the program, and is stopped by an assertion
// rather than by the message about branch targets.
const FatalCase kFatalCases[] = {
    {"setpc with s_getpc_b64 only two instructions back",
     "s_getpc_b64 s[4:5]\ns_add_u32 s4, s4, 0x100\ns_setpc_b64 s[4:5]\ns_endpgm",
     "S_SETPC_B64 without a resolvable offset at PC 0xc \\(Index 2\\): Involved instructions not "
     "recognized or invalid pattern"},
    {"setpc with a register mismatch",
     "s_getpc_b64 s[4:5]\ns_add_u32 s6, s4, 0x100\ns_addc_u32 s5, s5, 0\ns_setpc_b64 s[4:5]",
     "S_SETPC_B64 without a resolvable offset at PC 0x10 \\(Index 3\\)"},
    {"setpc whose offset is not a literal",
     "s_getpc_b64 s[4:5]\ns_add_u32 s4, s4, s6\ns_addc_u32 s5, s5, 0\ns_setpc_b64 s[4:5]",
     "S_SETPC_B64 without a resolvable offset"},
    {"setpc outside the program",
     "v_mov_b32 v0, 0\ns_getpc_b64 s[8:9]\ns_sub_u32 s8, s8, 0x100008\ns_nop 0\ns_setpc_b64 s[8:9]",
     "Branch target 0xfff00000 is not an instruction of the program"},
    {"branch into the middle of an instruction", "s_branch 1\ns_mov_b32 s0, 0x12345\ns_endpgm",
     "Branch target 0x8 is not an instruction of the program"},
    {"branch beyond the program", "s_cbranch_scc0 10\ns_endpgm",
     "Branch target 0x2c is not an instruction of the program"},
    {"branch to the end of the program", "s_cbranch_scc0 1\ns_endpgm", "Assertion Failed!\n"},
    // Fork and join have no form in the graph: ending a block, a stop naming
    // the instruction (inside a block the translator reports it as missing).
    {"fork at the end of a block",
     "s_cbranch_g_fork s[2:3], s[4:5]\nv_mov_b32 v0, 0\ns_cbranch_scc0 -2\ns_endpgm",
     "Unreachable code!\nS_CBRANCH_G_FORK at pc 0x0: fork and join are not supported"},
    {"immediate fork",
     "v_mov_b32 v0, 0\ns_cbranch_i_fork s[2:3], 1\nv_mov_b32 v0, 1\ns_cbranch_scc0 -2\ns_endpgm",
     "Unreachable code!\nS_CBRANCH_I_FORK at pc 0x4: fork and join are not supported"},
    {"join", "v_mov_b32 v0, 0\ns_cbranch_join s4\nv_mov_b32 v0, 1\ns_cbranch_scc0 -2\ns_endpgm",
     "Unreachable code!\nS_CBRANCH_JOIN at pc 0x4: fork and join are not supported"},
    {"debug branch", "s_cbranch_cdbgsys 0\ns_endpgm", "Unimplemented code!"},
};

// Assembling happens outside the death test, so a source LLVM rejects is reported as such and
// cannot pass for the expected stop.
TEST(GcnCfg, FatalPrograms) {
    for (const FatalCase& c : kFatalCases) {
        SCOPED_TRACE(c.name);
        ASSEMBLE(program, c.source);
        // The braces run in a child process, so the stop ends only the child and the loop goes on
        // with the next row. The graph is built there and nowhere else. The row passes only if the
        // child exits with code 23 and prints the message; a graph that gets built without
        // stopping is a failure.
        EXPECT_EXIT(
            {
                Common::ObjectPool<Block> pool{64};
                const CFG cfg(pool, program.insts);
            },
            testing::ExitedWithCode(23), c.message);
    }
}

} // namespace
} // namespace Shader::Gcn
