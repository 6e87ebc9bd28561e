/*
 * Turns a program's blocks and syntax list into text, writes both to the dump folder when dumps
 * are enabled, and collects the block list from a syntax list. The two texts share a pair of index
 * maps, so the block text has to be made first and the syntax list text after it. Dumping leaves
 * the program itself unchanged.
 */
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "common/io_file.h"
#include "common/path_util.h"
#include "common/switches.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::IR {

bool DumpShadersEnabled() {
    static const bool enabled = ToviEnvFlag("TOVI_DUMP_SHADERS", false);
    return enabled;
}

std::filesystem::path ShaderDumpDir() {
    return Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
}

namespace {

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    // The deleter closes the file on each way out, and unique_ptr doesn't call it for a null
    // handle. A failed open is only logged, so that dump is skipped and the caller goes on.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file{
        Common::FS::OpenStreamForWriting(path, Common::FS::WriteMode::Truncate), &std::fclose};
    if (!file) {
        LOG_ERROR(Common_Filesystem, "Failed to open the file at path={}, error_message={}",
                  path.string(), std::generic_category().message(errno));
        return;
    }
    // The flush pushes buffered bytes out while an error can still be seen here, since the result
    // of the closing fclose is dropped.
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() ||
        std::fflush(file.get()) != 0) {
        ASSERT_MSG(false, "Failed to write to file, error = {}",
                   std::generic_category().message(errno));
    }
}

} // namespace

std::string DumpProgramText(const BlockList& blocks, std::map<const Block*, size_t>& block_to_index,
                            std::map<const Inst*, size_t>& inst_to_index) {
    size_t index{0};
    for (const Block* const block : blocks) {
        // Blocks are numbered in a pass of their own, so that a block's text can refer to one that
        // comes later in the list. With three blocks they get 0 to 2, and DumpBlock receives 3 as
        // index.
        block_to_index.emplace(block, index);
        ++index;
    }
    std::string text;
    for (const Block* const block : blocks) {
        text += DumpBlock(*block, block_to_index, inst_to_index, index);
        text += '\n';
    }
    return text;
}

std::string DumpSyntaxListText(const AbstractSyntaxList& syntax_list,
                               const std::map<const Block*, size_t>& block_to_index,
                               const std::map<const Inst*, size_t>& inst_to_index) {
    std::string text;
    for (const AbstractSyntaxNode& node : syntax_list) {
        text += DumpASLNode(node, block_to_index, inst_to_index);
        text += '\n';
    }
    return text;
}

void DumpProgram(const Program& program, const Info& info, const std::string& type) {
    DumpProgram(program.syntax_list, program.blocks, info, type);
}

void DumpProgram(const AbstractSyntaxList& syntax_list, const BlockList& blocks, const Info& info,
                 const std::string& type) {
    if (!DumpShadersEnabled()) {
        return;
    }
    const std::filesystem::path dump_dir = ShaderDumpDir();
    std::error_code ec;
    // The error_code overload reports failure without throwing. The code isn't checked: if the
    // folder can't be made, opening the files fails and WriteFile logs it.
    std::filesystem::create_directories(dump_dir, ec);

    std::map<const Block*, size_t> block_to_index;
    std::map<const Inst*, size_t> inst_to_index;
    const std::string program_text = DumpProgramText(blocks, block_to_index, inst_to_index);
    // The width of 18 counts the 0x prefix, leaving 16 zero-padded digits: hash 0x1a becomes
    // 0x000000000000001a. An empty type leaves just the dot before the file suffix.
    const std::string stem = fmt::format("{}_{:#018x}.{}", info.stage, info.pgm_hash, type);
    WriteFile(dump_dir / (stem + "irprogram.txt"), program_text);
    WriteFile(dump_dir / (stem + "asl.txt"),
              DumpSyntaxListText(syntax_list, block_to_index, inst_to_index));
}

} // namespace Shader::IR

namespace Shader {

IR::BlockList GenerateBlocks(const IR::AbstractSyntaxList& syntax_list) {
    // Counted first so that the reserve below fits exactly and the second pass never reallocates.
    size_t num_blocks{0};
    for (const auto& node : syntax_list) {
        if (node.type == IR::AbstractSyntaxNode::Type::Block) {
            ++num_blocks;
        }
    }
    IR::BlockList blocks;
    blocks.reserve(num_blocks);
    for (const auto& node : syntax_list) {
        if (node.type == IR::AbstractSyntaxNode::Type::Block) {
            blocks.push_back(node.data.block);
        }
    }
    return blocks;
}

} // namespace Shader
