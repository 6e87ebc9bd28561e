// A translated shader program: the syntax list, its blocks in two orders, the
// decoded GCN instructions and the program's Info.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/info.h"

namespace Shader::Gcn {
struct GcnInst;
}

namespace Shader::IR {

// ins_list holds the front end's decoded instructions; Program is made and
// destroyed only where that type is complete (the constructor is a template
// so this header does not need it).
struct Program {
    template <typename InfoType>
    requires std::is_same_v<InfoType, Info>
    explicit Program(InfoType& info_) : info{info_} {}

    AbstractSyntaxList syntax_list;
    BlockList blocks;
    BlockList post_order_blocks;
    std::vector<Gcn::GcnInst> ins_list;
    Info& info;
};

// TOVI_DUMP_SHADERS, read once per process.
bool DumpShadersEnabled();
// "dumps" in the shader folder of the user-path table (by default
// "<user dir>/shader/dumps"): where the shader dumps go.
std::filesystem::path ShaderDumpDir();

// Writes "<stage>_<hash>.<suffix>irprogram.txt" and "...asl.txt" into the dump
// folder when shader dumps are on.
void DumpProgram(const Program& program, const Info& info, const std::string& type = "");
void DumpProgram(const AbstractSyntaxList& syntax_list, const BlockList& blocks, const Info& info,
                 const std::string& type = "");

// Text of the two dumps (the files' contents).
std::string DumpProgramText(const BlockList& blocks, std::map<const Block*, size_t>& block_to_index,
                            std::map<const Inst*, size_t>& inst_to_index);
std::string DumpSyntaxListText(const AbstractSyntaxList& syntax_list,
                               const std::map<const Block*, size_t>& block_to_index,
                               const std::map<const Inst*, size_t>& inst_to_index);

} // namespace Shader::IR

namespace Shader {
// One entry per Block node of the syntax list, in node order.
IR::BlockList GenerateBlocks(const IR::AbstractSyntaxList& syntax_list);
} // namespace Shader
