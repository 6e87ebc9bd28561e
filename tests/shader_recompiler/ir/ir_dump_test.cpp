// Text dumps of blocks, syntax lists and programs, and the dump files written
// under TOVI_DUMP_SHADERS.
#include <array>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "common/path_util.h"

#include "ir_fixture.h"
#include "shader_recompiler/ir/program.h"

namespace {

using namespace Shader::IR;
using ir_testing::IrFixture;

// Instruction addresses change from run to run.
std::string MaskAddresses(const std::string& text) {
    // Only sixteen lowercase hex digits in brackets match, so the bracketed operand pairs of a phi
    // stay in the text.
    return std::regex_replace(text, std::regex{"\\[[0-9a-f]{16}\\]"}, "[addr]");
}

// A file that cannot be opened gives an empty string, so a missing dump fails the text comparison
// in the caller and throws nothing.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file{path, std::ios::binary};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Holds one small program, as blocks and as the matching syntax list. kProgramText and kSyntaxText
// spell out its dumps in full, so a change to BuildProgram needs the same change in both texts.
class DumpTest : public IrFixture {
protected:
    // Entry block with a loop header that merges the entry value and the
    // value of the back edge; the header's phi is used before it is printed.
    void BuildProgram() {
        entry = NewBlock();
        header = NewBlock();
        exit = NewBlock();
        entry->AddBranch(header);
        header->AddBranch(header);
        header->AddBranch(exit);

        IREmitter ir{*entry};
        ir.Prologue();
        const U32 m0 = ir.GetM0();
        // The phi is created empty because its second operand, next, is computed from the phi
        // itself. The operands follow once next exists, and by then the phi already stands first
        // in the header.
        phi = &*header->PrependNewInst(header->end(), Opcode::Phi);
        // The type has to be set before the phi is wrapped in a U32 below, since that view checks
        // the type of its value.
        phi->SetFlags(Type::U32);
        IREmitter body{*header};
        const U32 next = U32{body.IAdd(U32{Value{phi}}, body.Imm32(1U))};
        phi->AddPhiOperand(entry, m0);
        phi->AddPhiOperand(header, next);
        cond = body.ConditionRef(body.IEqual(next, body.Imm32(10U)));
        // A deliberate type error for the dump to point out.
        body.Reference(Value{&*header->AppendNewInst(Opcode::IAdd32, {next, Value{1.5f}})});
        IREmitter(*exit).Epilogue();

        // Each node is filled in before the next one is added, so no returned reference is still
        // in use when the list grows.
        auto add = [this](AbstractSyntaxNode::Type type) -> AbstractSyntaxNode& {
            auto& node = syntax_list.emplace_back();
            node.type = type;
            return node;
        };
        add(AbstractSyntaxNode::Type::Block).data.block = entry;
        auto& loop = add(AbstractSyntaxNode::Type::Loop);
        loop.data.loop.body = header;
        loop.data.loop.continue_block = header;
        loop.data.loop.merge = exit;
        add(AbstractSyntaxNode::Type::Block).data.block = header;
        auto& repeat = add(AbstractSyntaxNode::Type::Repeat);
        repeat.data.repeat.cond = cond;
        repeat.data.repeat.loop_header = header;
        repeat.data.repeat.merge = exit;
        add(AbstractSyntaxNode::Type::Block).data.block = exit;
        add(AbstractSyntaxNode::Type::Return);
        // Picks the Block nodes in list order, which makes entry, header and exit the numbers $0,
        // $1 and $2.
        blocks = Shader::GenerateBlocks(syntax_list);
    }

    Block* entry{};
    Block* header{};
    Block* exit{};
    Inst* phi{};
    U1 cond;
    AbstractSyntaxList syntax_list;
    BlockList blocks;
};

// Value numbers begin at %4 here, after the three blocks, and instructions without a result such
// as Prologue take none. The phi already names %6 one line before it is defined. That value has
// three uses: the phi, the compare and the faulty add. ConditionRef shows none because the syntax
// list's mention of it is not an operand.
constexpr const char* kProgramText = R"(Block $0
[addr]          Prologue
[addr] %4     = GetM0 (uses: 1)

Block $1
[addr] %5     = Phi [ {Block $0}, %4 ], [ {Block $1}, %6 ] (uses: 1)
[addr] %6     = IAdd32 %5, #1 (uses: 3)
[addr] %7     = IEqual32 %6, #10 (uses: 1)
[addr] %8     = ConditionRef %7 (uses: 0)
[addr] %9     = IAdd32 %6, #1.5<type error: F32 != U32> (uses: 1)
[addr]          Reference %9

Block $2
[addr]          Epilogue

)";

constexpr const char* kSyntaxText = R"(Block: $0
Loop: body = $1, continue = $1, merge = $2
Block: $1
Repeat: cond = %8, header = $1, merge = $2
Block: $2
Return
)";

TEST_F(DumpTest, ProgramAndSyntaxListText) {
    BuildProgram();
    // DumpProgramText fills both maps and DumpSyntaxListText reads them, so the program must be
    // dumped first. Otherwise the syntax text could not name the condition as %8.
    std::map<const Block*, size_t> block_to_index;
    std::map<const Inst*, size_t> inst_to_index;
    EXPECT_EQ(MaskAddresses(DumpProgramText(blocks, block_to_index, inst_to_index)), kProgramText);
    EXPECT_EQ(DumpSyntaxListText(syntax_list, block_to_index, inst_to_index), kSyntaxText);
}

// A block dumped alone has no index in its title and its values start at %1. SetAttribute yields
// nothing and takes no number, so GetUserData after it is %3.
TEST_F(DumpTest, SingleBlockNumbersFromOne) {
    Block* block = NewBlock();
    IREmitter ir{*block};
    const U32 a = ir.GetVccLo();
    (void)ir.IAdd(a, ir.Imm32(3U));
    ir.SetAttribute(Attribute::Param0 + 3, ir.Imm32(0.25f), 2);
    (void)ir.GetUserData(ScalarReg{4});
    EXPECT_EQ(MaskAddresses(DumpBlock(*block)), R"(Block
[addr] %1     = GetVccLo (uses: 1)
[addr] %2     = IAdd32 %1, #3 (uses: 0)
[addr]          SetAttribute Param3, #0.25, #2
[addr] %3     = GetUserData SGPR4 (uses: 0)
)");
}

// The dump switch is read once per process, so each case runs in a child.
TEST_F(DumpTest, FilesWrittenWhenDumpsAreOn) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // folder.
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("tovi_ir_dump_{}", ::getpid());
    std::filesystem::remove_all(dir);
    // The child sets the environment before its first dump, and the parent's environment stays as
    // it was. It has to leave through std::exit, with 0 only if both files hold the expected text.
    // The file name joins the stage prefix with the hash padded to sixteen digits.
    EXPECT_EXIT(
        {
            ::setenv("TOVI_DUMP_SHADERS", "1", 1);
            ::setenv("TOVI_GPU_USER_DIR", dir.c_str(), 1);
            BuildProgram();
            Shader::Info info;
            info.stage = Shader::Stage::Compute;
            info.pgm_hash = 0xab;
            DumpProgram(syntax_list, blocks, info);
            const auto dumps = dir / "shader" / "dumps";
            const std::string ir_text = ReadFile(dumps / "cs_0x00000000000000ab.irprogram.txt");
            const std::string asl_text = ReadFile(dumps / "cs_0x00000000000000ab.asl.txt");
            std::exit(MaskAddresses(ir_text) == kProgramText && asl_text == kSyntaxText ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // Files written by the child outlive it, so the parent clears them away.
    std::filesystem::remove_all(dir);
}

// Dumps follow the shader folder of the user-path table, wherever it was set.
TEST_F(DumpTest, FilesFollowTheShaderUserPath) {
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("tovi_ir_dump_moved_{}", ::getpid());
    std::filesystem::remove_all(dir);
    // The shader folder is moved after the user directory has been set. The files must then appear
    // under "moved", not under "user", which shows that the path table decides and not the
    // environment variable.
    EXPECT_EXIT(
        {
            ::setenv("TOVI_DUMP_SHADERS", "1", 1);
            ::setenv("TOVI_GPU_USER_DIR", (dir / "user").c_str(), 1);
            std::filesystem::create_directories(dir / "moved");
            Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, dir / "moved");
            BuildProgram();
            Shader::Info info;
            info.stage = Shader::Stage::Vertex;
            info.pgm_hash = 0xcd;
            DumpProgram(syntax_list, blocks, info);
            const auto dumps = dir / "moved" / "dumps";
            std::exit(std::filesystem::exists(dumps / "vs_0x00000000000000cd.irprogram.txt") &&
                              std::filesystem::exists(dumps / "vs_0x00000000000000cd.asl.txt")
                          ? 0
                          : 1);
        },
        testing::ExitedWithCode(0), "");
    std::filesystem::remove_all(dir);
}

TEST_F(DumpTest, NothingWrittenWhenDumpsAreOff) {
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("tovi_ir_nodump_{}", ::getpid());
    std::filesystem::remove_all(dir);
    // The null entry stands for a variable that is not set at all. "no" is in the list because a
    // value other than "0" must not switch dumps on merely by being present.
    for (const char* value : std::array<const char*, 3>{"0", "no", nullptr}) {
        // The user directory itself must not exist afterwards, so creating an empty folder would
        // fail as well.
        EXPECT_EXIT(
            {
                if (value) {
                    ::setenv("TOVI_DUMP_SHADERS", value, 1);
                } else {
                    ::unsetenv("TOVI_DUMP_SHADERS");
                }
                ::setenv("TOVI_GPU_USER_DIR", dir.c_str(), 1);
                BuildProgram();
                Shader::Info info;
                DumpProgram(syntax_list, blocks, info);
                std::exit(std::filesystem::exists(dir) ? 1 : 0);
            },
            testing::ExitedWithCode(0), "");
    }
}

} // namespace
