/*
 * Turns graphics-stage programs into SPIR-V and its disassembly for tests to inspect, without
 * running them. GcnGraphics::Emit assembles and translates GCN source, while IrGraphics opens a
 * single IR block for the test to fill and closes it in its own Emit. Both end in Finish, which
 * disassembles and validates the words. The free functions at the end search that disassembly,
 * going from a debug name to an id and from there to decorations and types.
 */
#include <regex>
#include <sstream>

#include "gcn_compute.h"
#include "gcn_graphics.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace spirv_testing {

namespace {

// The synthetic fetch data and V#s stand in for guest memory while the
// program is translated and emitted.
class SyntheticFetch {
public:
    SyntheticFetch(const Shader::Gcn::FetchShaderData* fetch,
                   const std::vector<Shader::Gcn::SyntheticVsSharp>& sharps) {
        Shader::Gcn::g_synthetic_fetch = fetch;
        // Without fetch data the sharps are withheld too, so the two globals are either both set
        // or both null. They point at the caller's objects, which must outlive this one.
        Shader::Gcn::g_synthetic_vs_sharps = fetch ? &sharps : nullptr;
    }
    ~SyntheticFetch() {
        // The globals return to null, not to their earlier values, so two of these objects must
        // not be alive at once.
        Shader::Gcn::g_synthetic_fetch = nullptr;
        Shader::Gcn::g_synthetic_vs_sharps = nullptr;
    }
    // A copy's destructor would clear the globals while the first object still needs them.
    SyntheticFetch(const SyntheticFetch&) = delete;
    SyntheticFetch& operator=(const SyntheticFetch&) = delete;
};

void Finish(GraphicsOutcome& outcome) {
    // The text comes first because a validation error quotes it. It uses raw ids, the default,
    // which the lookups below expect.
    outcome.disassembly = Disassemble(outcome.spirv);
    const Validation validation = Validate(outcome.spirv);
    if (validation.ran && !validation.valid) {
        outcome.error =
            "spirv-val rejected the module:\n" + validation.output + "\n" + outcome.disassembly;
    }
}

} // namespace

GraphicsOutcome GcnGraphics::Emit(const std::string& source, const Shader::Profile& profile,
                                  Shader::Backend::Bindings& bindings) const {
    GraphicsOutcome outcome;
    std::vector<u32> code;
    GcnCompute::Outcome assembly;
    const bool assembled = AssembleProgram("s_mov_b32 vcc_hi, 0x1234\n" + source, code, assembly);
    outcome.assembled = assembly.assembled;
    if (!assembled) {
        outcome.error = assembly.error;
        return outcome;
    }
    // Lives until the function returns, so the globals are cleared on the early return as well.
    SyntheticFetch synthetic{fetch, vs_sharps};
    // The pools and the program last only for this call; the outcome keeps the Info, the runtime
    // info and the emitted words.
    Shader::Pools pools;
    outcome.info =
        std::make_unique<Shader::Info>(stage, l_stage, 0x1234, 0, std::span<const u32>{user_data});
    Shader::Info& info = *outcome.info;
    info.flattened_ud_buf.assign(user_data.begin(), user_data.end());
    outcome.runtime_info = runtime_info;
    // A reference into the outcome, so the test sees the defaults filled in below while the
    // harness's own runtime_info stays unchanged.
    Shader::RuntimeInfo& rt = outcome.runtime_info;
    rt.stage = stage;
    rt.user_data_count = num_user_sgprs;
    rt.input_vgpr_count = input_vgpr_count;
    // 64 unless the test allocates fewer (a fragment program's data-share
    // words take the registers above them).
    if (rt.allocated_vgpr_count == 0) {
        rt.allocated_vgpr_count = 64;
    }
    // One invocation unless the test asks for more (the registers never
    // give fewer).
    if (stage == Shader::Stage::Geometry && rt.gs_info.invocation_count == 0) {
        rt.gs_info.invocation_count = 1;
    }
    Shader::IR::Program program = Shader::TranslateProgram(code, pools, info, rt, profile, extras);
    if (info.translation_failed) {
        outcome.error = "the translator left instructions untranslated";
        return outcome;
    }
    outcome.spirv = Shader::Backend::SPIRV::EmitSPIRV(profile, rt, program, bindings, extras);
    Finish(outcome);
    return outcome;
}

IrGraphics::IrGraphics(Shader::Stage stage, Shader::LogicalStage l_stage)
    : pools{std::make_unique<Shader::Pools>()}, info{std::make_unique<Shader::Info>(
                                                    stage, l_stage, 0x1234, 0,
                                                    std::span<const u32>{})} {
    runtime_info.stage = stage;
    // One invocation unless the test asks for another count.
    if (stage == Shader::Stage::Geometry) {
        runtime_info.gs_info.invocation_count = 1;
    }
    program.emplace(*info);
    Shader::IR::Block* const block = pools->block_pool.Create(pools->inst_pool);
    // Each list has to name the same block. The syntax list, a Block node followed by a Return,
    // describes a program without branches.
    program->blocks = {block};
    program->post_order_blocks = {block};
    auto& block_node = program->syntax_list.emplace_back();
    block_node.type = Shader::IR::AbstractSyntaxNode::Type::Block;
    block_node.data.block = block;
    program->syntax_list.emplace_back().type = Shader::IR::AbstractSyntaxNode::Type::Return;
    ir = Shader::IR::IREmitter{*block};
    // The test's instructions go between this prologue and the epilogue that Emit appends.
    ir.Prologue();
}

IrGraphics::~IrGraphics() = default;

GraphicsOutcome IrGraphics::Emit(const Shader::Profile& profile,
                                 Shader::Backend::Bindings& bindings) {
    // This appends to the block, so Emit is meant to be called once per object; a second call
    // would add another epilogue.
    ir.Epilogue();
    // This path does not go through TranslateProgram, so the shader info is gathered here, after
    // the epilogue, when the block is complete.
    Shader::Optimization::CollectShaderInfoPass(*program, profile);
    GraphicsOutcome outcome;
    outcome.assembled = true;
    outcome.runtime_info = runtime_info;
    outcome.spirv = Shader::Backend::SPIRV::EmitSPIRV(profile, runtime_info, *program, bindings);
    Finish(outcome);
    return outcome;
}

std::string FindLine(const std::string& text, std::initializer_list<std::string> needles) {
    std::istringstream lines{text};
    std::string line;
    while (std::getline(lines, line)) {
        // The needles may appear in any order on the line. With an empty list the first line
        // matches.
        bool all = true;
        for (const std::string& needle : needles) {
            all = all && line.find(needle) != std::string::npos;
        }
        if (all) {
            return line;
        }
    }
    return {};
}

std::string IdOfName(const std::string& disassembly, const std::string& name) {
    // The quotes make the whole name match, so "pos" does not find "position". The name becomes
    // part of the pattern, where regex special characters keep their meaning.
    const std::regex pattern{"OpName (%[0-9]+) \"" + name + "\""};
    std::smatch match;
    return std::regex_search(disassembly, match, pattern) ? match[1].str() : std::string{};
}

std::vector<std::string> DecorationsOf(const std::string& disassembly, const std::string& name) {
    std::vector<std::string> result;
    const std::string id = IdOfName(disassembly, name);
    if (id.empty()) {
        return result;
    }
    std::istringstream lines{disassembly};
    std::string line;
    // The trailing space keeps %1 from matching %12. What follows it is returned, for instance
    // "Location 0".
    const std::string prefix = "OpDecorate " + id + " ";
    while (std::getline(lines, line)) {
        const size_t at = line.find(prefix);
        if (at != std::string::npos) {
            result.push_back(line.substr(at + prefix.size()));
        }
    }
    return result;
}

// Follows two steps: with "%20 = OpVariable %19 Output" and "%19 = OpTypePointer Output %7" the
// result is %7. A missing name, variable or pointer type gives an empty string.
std::string PointeeOf(const std::string& disassembly, const std::string& name) {
    const std::string id = IdOfName(disassembly, name);
    std::smatch match;
    const std::regex variable{id + " = OpVariable (%[0-9]+) "};
    if (id.empty() || !std::regex_search(disassembly, match, variable)) {
        return {};
    }
    const std::regex pointer{match[1].str() + " = OpTypePointer [A-Za-z]+ (%[0-9]+)"};
    return std::regex_search(disassembly, match, pointer) ? match[1].str() : std::string{};
}

std::string ArrayOf(const std::string& disassembly, const std::string& element, u32 length) {
    const std::string uint = IdOfName(disassembly, "u32_id");
    std::smatch match;
    // SPIR-V gives an array's length as the id of a constant, so that constant is looked up first,
    // using the type named u32_id. The newline in the pattern keeps length 3 from matching 32.
    const std::regex constant{"(%[0-9]+) = OpConstant " + uint + " " + std::to_string(length) +
                              "\\n"};
    if (!std::regex_search(disassembly, match, constant)) {
        return {};
    }
    const std::regex array{"(%[0-9]+) = OpTypeArray " + element + " " + match[1].str() + "\\n"};
    return std::regex_search(disassembly, match, array) ? match[1].str() : std::string{};
}

} // namespace spirv_testing
