// Random shader words through the whole front end: decode, control flow
// graph, structuring and translation, inside a refusal scope as the
// recompiler's callers run them. Each case runs in a child process: a broken
// program is refused (a failed check throws its refusal: status 1), a
// translated one runs to the end (status 0); anything else (a stop, a
// crash, a memory error that AddressSanitizer reports in the ASan tree, a
// hang) fails. The
// code is allocated exactly to size, so a read past it is caught there.
// TOVI_FUZZ_CASES sets the number of cases (64 by default).
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <memory>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/refusal.h"
#include "gcn_translate_fixture.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/structured_control_flow.h"

namespace {

using namespace Shader;
using namespace Shader::Gcn;

// First-dword prefixes of the encodings (value, number of fixed high bits),
// so most words decode as something and reach the later stages.
struct Prefix {
    u32 value;
    u32 bits;
    bool two_dwords;
};
constexpr Prefix kPrefixes[] = {
    {0b10u, 2, false},        // SOP2
    {0b1011u, 4, false},      // SOPK
    {0b101111101u, 9, false}, // SOP1
    {0b101111110u, 9, false}, // SOPC
    {0b101111111u, 9, false}, // SOPP
    {0b11000u, 5, false},     // SMRD
    {0b0u, 1, false},         // VOP2
    {0b0111111u, 7, false},   // VOP1
    {0b0111110u, 7, false},   // VOPC
    {0b110100u, 6, true},     // VOP3
    {0b110010u, 6, false},    // VINTRP
    {0b110110u, 6, true},     // DS
    {0b111000u, 6, true},     // MUBUF
    {0b111010u, 6, true},     // MTBUF
    {0b111100u, 6, true},     // MIMG
    {0b111110u, 6, true},     // EXP
};
constexpr u32 kEndPgm = 0xBF810000u;

class ProgramMaker {
public:
    ProgramMaker(u32 seed, const std::vector<std::vector<u32>>& corpus)
        : random{seed}, corpus{corpus} {}

    std::vector<u32> Program() {
        std::vector<u32> words;
        const size_t target = Below(48) + 1;
        while (words.size() < target) {
            const size_t pick = Below(64);
            if (pick == 0) {
                words.push_back(static_cast<u32>(random()));
            } else if (pick < 3) {
                words.push_back(kEndPgm);
            } else if (pick < 3 + 10) {
                // A branch or jump of the SOPP range, a short way either side.
                const u32 op = static_cast<u32>(Below(16));
                const u32 offset = static_cast<u16>(static_cast<s16>(Below(17)) - 8);
                words.push_back(0xBF800000u | op << 16 | offset);
            } else if (pick < 3 + 10 + 4 || corpus.empty()) {
                AppendInstruction(words);
            } else {
                AppendCorpusInstruction(words);
            }
        }
        // Mostly ended, sometimes running off the end (or into a literal).
        if (Below(4) != 0) {
            words.push_back(kEndPgm);
        }
        return words;
    }

private:
    size_t Below(size_t n) {
        return std::uniform_int_distribution<size_t>{0, n - 1}(random);
    }

    // Register fields small, so operands name real registers at times.
    u32 Word() {
        return Below(3) == 0 ? static_cast<u32>(random()) & 0x01FF01FFu
                             : static_cast<u32>(random());
    }

    // Random bits behind an encoding's prefix.
    void AppendInstruction(std::vector<u32>& words) {
        const Prefix& prefix = kPrefixes[Below(std::size(kPrefixes))];
        const u32 low_bits = 32 - prefix.bits;
        const u32 mask = (1u << low_bits) - 1;
        u32 word = prefix.value << low_bits | (Word() & mask);
        if (Below(3) == 0) {
            // A source code of 255 asks for a literal after the instruction.
            word = (word & ~0xFFu) | 0xFFu;
        }
        words.push_back(word);
        if (prefix.two_dwords) {
            words.push_back(Word());
        }
        if (Below(4) == 0) {
            words.push_back(Word());
        }
    }

    // An instruction LLVM assembled, now and then with one operand bit
    // flipped (the low 16 bits of the first dword or anywhere in the second),
    // so registers, modifiers and offsets take every value.
    void AppendCorpusInstruction(std::vector<u32>& words) {
        std::vector<u32> inst = corpus[Below(corpus.size())];
        if (Below(3) == 0) {
            const size_t bit = Below(inst.size() > 1 ? 48 : 16);
            if (bit < 16) {
                inst[0] ^= 1u << bit;
            } else {
                inst[1] ^= 1u << (bit - 16);
            }
        }
        words.insert(words.end(), inst.begin(), inst.end());
    }

    std::mt19937 random;
    const std::vector<std::vector<u32>>& corpus;
};

constexpr Stage kStages[] = {Stage::Compute, Stage::Fragment, Stage::Geometry, Stage::Hull,
                             Stage::Local};

// The status of a child whose program was refused.
constexpr int kRefused = 1;

// Decodes, structures and translates `words` inside a refusal scope; the
// refusal's text, empty when the program was translated.
std::string TranslateProgram(const std::vector<u32>& words, u32 seed) try {
    const Common::RefusalScope scope;
    // Exactly to size, so reads past the end are caught.
    const std::unique_ptr<u32[]> code{new u32[words.size()]};
    std::copy(words.begin(), words.end(), code.get());
    GcnCodeSlice slice{code.get(), code.get() + words.size()};
    GcnDecodeContext decoder;
    std::vector<GcnInst> insts;
    while (!slice.atEnd()) {
        insts.push_back(decoder.decodeInstruction(slice));
    }
    gcn_test::Harness setup{kStages[seed % std::size(kStages)]};
    setup.runtime_info.user_data_count = seed % 17;
    setup.runtime_info.fs_info.input_address = seed * 2654435761u;
    setup.runtime_info.fs_info.input_enable = seed * 40503u;
    Common::ObjectPool<Block> cfg_pool{64};
    CFG cfg(cfg_pool, insts);
    Common::ObjectPool<IR::Inst> inst_pool{8192};
    Common::ObjectPool<IR::Block> block_pool{32};
    (void)BuildASL(inst_pool, block_pool, cfg, setup.info, setup.runtime_info, setup.profile);
    return {};
} catch (const Common::Refusal& refusal) {
    return refusal.what();
}

// Ends a child with the outcome of its translation: the refusal on standard
// error and kRefused, or 0.
[[noreturn]] void EndChild(const std::string& refused) {
    if (!refused.empty()) {
        std::fputs(refused.c_str(), stderr);
    }
    std::fflush(nullptr);
    _exit(refused.empty() ? 0 : kRefused);
}

// Runs one case; returns the child's exit status, or 128 + signal.
int RunCase(u32 seed, const std::vector<std::vector<u32>>& corpus) {
    const pid_t child = fork();
    if (child == 0) {
        if (std::getenv("TOVI_FUZZ_VERBOSE") == nullptr) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
        }
        alarm(20); // a hang ends as SIGALRM
        ProgramMaker maker{seed, corpus};
        EndChild(TranslateProgram(maker.Program(), seed));
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + WTERMSIG(status);
}

// The encodings of both decoder corpora (every instruction LLVM knows for
// gfx701), one entry per instruction; empty without llvm-mc.
std::vector<std::vector<u32>> CorpusInstructions() {
    std::string source;
    for (const char* file : {"gcn_corpus.s", "gcn_all_opcodes.s"}) {
        source += gcn_test::ReadTextFile(fmt::format("{}/{}", GCN_TEST_DATA_DIR, file));
        source += "\n";
    }
    const gcn_test::AsmResult assembled = gcn_test::Assemble(source);
    std::vector<std::vector<u32>> insts;
    if (assembled.ok()) {
        for (const gcn_test::AsmInst& inst : assembled.insts) {
            insts.push_back(inst.words);
        }
    }
    return insts;
}

TEST(GcnFuzz, RandomWordsAreTranslatedOrRefused) {
    const std::vector<std::vector<u32>> corpus = CorpusInstructions();
    const char* env = std::getenv("TOVI_FUZZ_CASES");
    const u32 cases = env != nullptr ? static_cast<u32>(std::strtoul(env, nullptr, 10)) : 64;
    const char* first_env = std::getenv("TOVI_FUZZ_FIRST");
    const u32 first =
        first_env != nullptr ? static_cast<u32>(std::strtoul(first_env, nullptr, 10)) : 1;
    u32 clean = 0;
    for (u32 seed = first; seed < first + cases; ++seed) {
        const int status = RunCase(seed, corpus);
        EXPECT_TRUE(status == 0 || status == kRefused)
            << "seed " << seed << " ended with " << status;
        clean += status == 0;
    }
    RecordProperty("clean_cases", static_cast<int>(clean));
}

// Programs LLVM assembles whose shape, not their instructions, is hostile:
// deep nesting, long chains, loops onto themselves, branches to the very end.
// Each runs in a child process and must end as the case says.
struct ShapeCase {
    const char* name;
    std::string source;
    int status;       // 0: translated; kRefused: refused
    const char* says; // part of the refusal's message
};

// A program of one-dword instructions where "{Ln}" stands for the offset, in
// dwords from the next instruction, of the line that starts with "Ln:"
// (LLVM's assembler leaves label offsets as fixups in its listing).
class ShapeWriter {
public:
    void Label(u32 n) {
        labels[n] = static_cast<u32>(lines.size());
    }
    void Line(std::string line, int target = -1) {
        lines.push_back(std::move(line));
        targets.push_back(target);
    }
    std::string Text() const {
        std::string text;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (targets[i] < 0) {
                text += lines[i] + "\n";
            } else {
                const s64 offset = s64{labels.at(static_cast<u32>(targets[i]))} - s64(i) - 1;
                text += fmt::format("{} {}\n", lines[i], offset);
            }
        }
        return text;
    }

private:
    std::vector<std::string> lines;
    std::vector<int> targets;
    std::map<u32, u32> labels;
};

std::string NestedIfs(u32 depth) {
    ShapeWriter w;
    for (u32 i = 0; i < depth; ++i) {
        w.Line("s_cbranch_scc0", static_cast<int>(i));
        w.Line(fmt::format("v_add_i32 v0, vcc, {}, v0", i % 64));
    }
    for (u32 i = depth; i-- > 0;) {
        w.Label(i);
        w.Line("v_add_i32 v1, vcc, v1, v0");
    }
    w.Line("s_endpgm");
    return w.Text();
}

std::string NestedLoops(u32 depth) {
    ShapeWriter w;
    for (u32 i = 0; i < depth; ++i) {
        w.Label(i);
        w.Line(fmt::format("v_add_i32 v0, vcc, {}, v0", i % 64));
    }
    for (u32 i = depth; i-- > 0;) {
        w.Line(fmt::format("s_cmp_eq_u32 s{}, 0", i % 100));
        w.Line("s_cbranch_scc0", static_cast<int>(i));
    }
    w.Line("s_endpgm");
    return w.Text();
}

std::string CrossingBranches(u32 count) {
    // Each branch jumps into the middle of another's range.
    ShapeWriter w;
    for (u32 i = 0; i < count; ++i) {
        w.Label(i);
        w.Line(fmt::format("s_cmp_eq_u32 s0, {}", i % 64));
        w.Line("s_cbranch_scc1", static_cast<int>((i * 7 + 3) % count));
    }
    w.Line("s_endpgm");
    return w.Text();
}

std::string ExecScopes(u32 count) {
    ShapeWriter w;
    for (u32 i = 0; i < count; ++i) {
        w.Line(fmt::format("v_cmpx_gt_f32 vcc, 0, v{}", i % 8));
        w.Line("s_and_saveexec_b64 s[2:3], vcc");
        w.Line(fmt::format("v_add_i32 v1, vcc, {}, v1", i % 64));
        w.Line("s_cbranch_execz", static_cast<int>(i));
        w.Line("v_add_i32 v2, vcc, 0, v2");
        w.Label(i);
        w.Line("s_mov_b64 exec, s[2:3]");
    }
    w.Line("s_endpgm");
    return w.Text();
}

// Runs one program in a child process; returns its exit status (or 128 +
// signal) and what it wrote to standard error.
std::pair<int, std::string> RunShape(const std::vector<u32>& words) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return {-1, "pipe failed"};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], STDERR_FILENO);
        alarm(60);
        EndChild(TranslateProgram(words, 0));
    }
    close(pipe_fds[1]);
    std::string log;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0;) {
        log.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), log};
}

TEST(GcnFuzz, HostileShapesTranslateOrAreRefused) {
    const ShapeCase cases[] = {
        {"a loop onto itself", "s_mov_b32 s0, 1\ns_branch -1\ns_endpgm\n", 0, ""},
        {"a conditional loop onto itself", "s_cbranch_execnz -1\ns_endpgm\n", 0, ""},
        {"a branch to the end of the program", "s_cbranch_scc0 1\ns_mov_b32 s0, 1\n", kRefused,
         "No block starts at 0x8: control leaves the program there"},
        {"no end instruction", "s_mov_b32 s0, 1\ns_mov_b32 s1, 2\n", kRefused,
         "Shader translation produced no code"},
        {"only an end", "s_endpgm\n", 0, ""},
        {"code after the end", "s_endpgm\ns_mov_b32 s0, 1\n", 0, ""},
        {"a branch into a literal", "s_branch 1\ns_mov_b32 s0, 0x12345678\ns_endpgm\n", kRefused,
         "Branch target 0x8 is not an instruction"},
        {"a branch before the program", "s_branch -3\ns_endpgm\n", kRefused,
         "Branch target 0xfffffff8 is not an instruction"},
        {"a branch far past the program", "s_branch 0x7fff\ns_endpgm\n", kRefused,
         "Branch target 0x20000 is not an instruction"},
        {"a set-pc without its pattern", "s_setpc_b64 s[0:1]\ns_endpgm\n", kRefused,
         "S_SETPC_B64 without a resolvable offset"},
        {"a set-pc to an address outside the program",
         "s_getpc_b64 s[0:1]\ns_add_u32 s0, s0, 0x100000\ns_addc_u32 s1, s1, 0\n"
         "s_setpc_b64 s[0:1]\ns_endpgm\n",
         kRefused, "Branch target 0x100004 is not an instruction"},
        {"a swap-pc outside a vertex program", "s_swappc_b64 s[0:1], s[2:3]\ns_endpgm\n", kRefused,
         "a failed check"},
        {"256 nested conditionals", NestedIfs(256), 0, ""},
        {"1000 nested conditionals", NestedIfs(1000), 0, ""},
        {"300 nested loops", NestedLoops(300), 0, ""},
        {"150 crossing branches", CrossingBranches(150), 0, ""},
        {"100 narrowed EXEC scopes", ExecScopes(100), 0, ""},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        GCN_ASSEMBLE_OR_SKIP(assembled, c.source);
        const auto [status, log] = RunShape(assembled.Words());
        EXPECT_EQ(status, c.status) << log;
        EXPECT_NE(log.find(c.says), std::string::npos) << log;
    }
}

} // namespace
