// Structuring a corpus against the output recorded in structure_corpus/: the
// programs of the graph, structuring and fuzz tests (assembled by LLVM), the
// machine code of the kernel corpus, and random graphs of many sizes and
// seeds. The goto-free tree and the syntax list with its IR blocks (their
// code, their edges in the order they were added, their graph blocks) must
// come out byte for byte as recorded: the programs as text
// (programs.golden), every case as a length and a digest (digests.golden).
// TOVI_GOLDEN_WRITE=1 records them anew from the present structurer.
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gcn_asm.h"
#include "gcn_random_graph.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Gcn {
namespace {

const std::string kCorpusDir = std::string{GCN_TEST_DATA_DIR} + "/structure_corpus/";

// Each basic block becomes one SetM0 of its pc, so the dumps show where
// every block went.
class CorpusTranslator final : public BlockTranslator {
public:
    void Translate(IR::Block* block, u32 pc, std::span<const GcnInst> insts) override {
        IR::IREmitter ir{*block};
        ir.SetM0(ir.Imm32(pc));
        calls += fmt::format("{:#x}:{}\n", pc, insts.size());
    }
    void EmitPrologue(IR::Block* first_block) override {
        IR::IREmitter{*first_block, first_block->begin()}.Prologue();
    }

    std::string calls;
};

struct CorpusOutput {
    std::string tree; // the goto-free statement tree
    std::string list; // the syntax list, its blocks and their edges, the translator's calls
};

// The block dump starts each instruction line with the instruction's address.
std::string CorpusWithoutAddresses(const std::string& text) {
    std::string out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with('[')) {
            line.erase(0, line.find(']') + 2);
        }
        out += line;
        out += '\n';
    }
    return out;
}

CorpusOutput StructureCorpusProgram(const std::vector<GcnInst>& insts, bool with_list) {
    Common::ObjectPool<Block> cfg_pool{64};
    CFG cfg(cfg_pool, insts);
    CorpusOutput out;
    out.tree = DumpStructuredTree(cfg);
    if (!with_list) {
        return out;
    }
    Common::ObjectPool<IR::Inst> inst_pool{8192};
    Common::ObjectPool<IR::Block> block_pool{32};
    Info info{};
    CorpusTranslator translator;
    const IR::AbstractSyntaxList list = BuildASL(inst_pool, block_pool, cfg, info, translator);
    std::map<const IR::Block*, size_t> block_to_index;
    std::map<const IR::Inst*, size_t> inst_to_index;
    const IR::BlockList blocks = GenerateBlocks(list);
    const std::string program = IR::DumpProgramText(blocks, block_to_index, inst_to_index);
    out.list = IR::DumpSyntaxListText(list, block_to_index, inst_to_index);
    out.list += "----\n";
    out.list += CorpusWithoutAddresses(program);
    out.list += "----\n";
    const auto index_of = [&](const IR::Block* block) {
        const auto it = block_to_index.find(block);
        return it == block_to_index.end() ? std::string{"?"} : fmt::format("${}", it->second);
    };
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        out.list += fmt::format("${}", i);
        if (blocks[i]->cfg_block) {
            out.list += fmt::format(" code {:#x}", blocks[i]->cfg_block->begin);
        }
        out.list += " ->";
        for (const IR::Block* next : blocks[i]->ImmSuccessors()) {
            out.list += " " + index_of(next);
        }
        out.list += " <-";
        for (const IR::Block* prev : blocks[i]->ImmPredecessors()) {
            out.list += " " + index_of(prev);
        }
        out.list += '\n';
    }
    out.list += "----\n";
    out.list += translator.calls;
    return out;
}

// Length and 64-bit FNV-1a digest of a text.
std::string CorpusDigest(const std::string& text) {
    u64 hash = 0xcbf29ce484222325ull;
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    }
    return fmt::format("{}:{:016x}", text.size(), hash);
}

struct CorpusProgram {
    std::string name;
    std::vector<u32> words;
};

// The sections of programs.s (each after a ";;; name" line), assembled.
std::vector<CorpusProgram> AssembledCorpus() {
    std::vector<CorpusProgram> programs;
    std::vector<std::string> sources;
    std::istringstream lines(gcn_test::ReadTextFile(kCorpusDir + "programs.s"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with(";;; ")) {
            programs.push_back({line.substr(4), {}});
            sources.emplace_back();
        } else if (!sources.empty()) {
            sources.back() += line + "\n";
        }
    }
    for (std::size_t i = 0; i < programs.size(); ++i) {
        const gcn_test::AsmResult assembled = gcn_test::Assemble(sources[i]);
        if (!assembled.available) {
            return {};
        }
        EXPECT_TRUE(assembled.error.empty()) << programs[i].name << ": " << assembled.error;
        programs[i].words = assembled.Words();
    }
    return programs;
}

// The kernel corpus's machine code, kept as hexadecimal words.
std::vector<u32> KernelCorpusWords() {
    std::vector<u32> words;
    std::istringstream lines(gcn_test::ReadTextFile(kCorpusDir + "kernels.hex"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with(';')) {
            continue;
        }
        std::istringstream fields(line);
        std::string word;
        while (fields >> word) {
            words.push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
        }
    }
    return words;
}

struct RandomCase {
    u32 blocks;
    u32 reach; // 0: branches land anywhere
    u32 seeds;
    bool with_list; // the syntax list as well as the tree
};

// Seeds follow one another from the benchmark's seed; the small graphs take
// their size from the generator too.
const RandomCase kRandomCases[] = {
    {0, 0, 300, true}, // 2 to 15 blocks
    {32, 0, 8, true},
    {64, 0, 8, true},
    {128, 0, 4, true},
    {200, 0, 2, true},
    {400, 0, 1, true},
    {759, 0, 1, false},
    {1000, 8, 2, true},
    {1000, 32, 1, true},
    {5000, 8, 1, true},
    {2000, 64, 1, false},
    // Far branches large enough that the tree nests hundreds deep, with the
    // syntax list; and near branches in every size the benchmarks run.
    {300, 0, 2, true},
    {759, 0, 1, true},
    {64, 8, 4, true},
    {2208, 8, 1, true},
    {10000, 8, 1, true},
};

class CorpusRecord {
public:
    explicit CorpusRecord(const char* file)
        : path{kCorpusDir + file}, writing{std::getenv("TOVI_GOLDEN_WRITE") != nullptr} {
        if (writing) {
            return;
        }
        std::istringstream lines(gcn_test::ReadTextFile(path));
        std::string line;
        while (std::getline(lines, line)) {
            const auto tab = line.find('\t');
            if (tab != std::string::npos) {
                digests[line.substr(0, tab)] = line.substr(tab + 1);
            }
        }
        EXPECT_FALSE(digests.empty()) << "no digests in " << path;
    }

    void Check(const std::string& name, const CorpusOutput& out) {
        std::string digest = CorpusDigest(out.tree);
        if (!out.list.empty()) {
            digest += " " + CorpusDigest(out.list);
        }
        if (writing) {
            recorded += name + "\t" + digest + "\n";
            return;
        }
        const auto it = digests.find(name);
        ASSERT_NE(it, digests.end()) << name << " is not in " << path;
        EXPECT_EQ(digest, it->second) << name;
        ++checked;
    }

    ~CorpusRecord() {
        if (writing) {
            std::ofstream(path) << recorded;
        } else {
            EXPECT_EQ(checked, digests.size()) << "cases of " << path << " not structured";
        }
    }

private:
    std::string path;
    bool writing;
    std::map<std::string, std::string> digests;
    std::string recorded;
    std::size_t checked = 0;
};

TEST(GcnStructureCorpus, ProgramsAsRecorded) {
    std::vector<CorpusProgram> programs = AssembledCorpus();
    if (programs.empty()) {
        GTEST_SKIP() << "llvm-mc-14 is not installed";
    }
    programs.push_back({"kernel corpus", KernelCorpusWords()});
    ASSERT_GT(programs.back().words.size(), 1000u);
    CorpusRecord record{"digests.golden"};
    std::string text;
    for (const CorpusProgram& program : programs) {
        SCOPED_TRACE(program.name);
        const CorpusOutput out = StructureCorpusProgram(gcn_test::DecodeAll(program.words), true);
        record.Check(program.name, out);
        // The generated shapes are too large to read; their digests stand.
        if (!program.name.starts_with("shape: ")) {
            text += ";;; " + program.name + "\n" + out.tree + "----\n" + out.list;
        }
    }
    const std::string path = kCorpusDir + "programs.golden";
    if (std::getenv("TOVI_GOLDEN_WRITE") != nullptr) {
        std::ofstream(path) << text;
        return;
    }
    const std::string golden = gcn_test::ReadTextFile(path);
    // Compared section by section, so that a difference names its program.
    const auto sections = [](const std::string& all) {
        std::map<std::string, std::string> out;
        std::size_t pos = 0;
        while ((pos = all.find(";;; ", pos)) != std::string::npos) {
            const std::size_t eol = all.find('\n', pos);
            std::size_t next = all.find("\n;;; ", eol);
            next = next == std::string::npos ? all.size() : next + 1;
            out[all.substr(pos + 4, eol - pos - 4)] = all.substr(eol + 1, next - eol - 1);
            pos = next;
        }
        return out;
    };
    const auto expected = sections(golden);
    const auto actual = sections(text);
    ASSERT_EQ(expected.size(), actual.size());
    for (const auto& [name, body] : expected) {
        const auto it = actual.find(name);
        ASSERT_NE(it, actual.end()) << name;
        EXPECT_EQ(it->second, body) << name;
    }
}

TEST(GcnStructureCorpus, RandomGraphsAsRecorded) {
    CorpusRecord record{"random.golden"};
    u32 seed = 2024;
    for (const RandomCase& c : kRandomCases) {
        for (u32 n = 0; n < c.seeds; ++n) {
            u32 blocks = c.blocks;
            if (blocks == 0) {
                seed = seed * 1103515245u + 12345u;
                blocks = 2 + ((seed >> 16) & 0x7FFF) % 14;
            }
            const std::string name =
                fmt::format("{} blocks, reach {}, seed {:08x}", blocks, c.reach, seed);
            SCOPED_TRACE(name);
            const std::vector<u32> words = gcn_test::RandomGraphProgram(blocks, seed, c.reach);
            record.Check(name, StructureCorpusProgram(gcn_test::DecodeAll(words), c.with_list));
        }
    }
}

} // namespace
} // namespace Shader::Gcn
