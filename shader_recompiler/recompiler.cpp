#include <string>

#include <fmt/format.h>

#include "common/io_file.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/validate.h"
#include "shader_recompiler/recompiler.h"

namespace Shader {

namespace {

// s_mov_b32 vcc_hi, <literal>: the first instruction of the console's
// shader programs.
constexpr u32 ProgramStartWord = 0xBEEB03FF;

std::string_view FieldName(Gcn::OperandField field) {
    switch (field) {
    case Gcn::OperandField::ScalarGPR:
        return "ScalarGPR";
    case Gcn::OperandField::VccLo:
        return "VccLo";
    case Gcn::OperandField::VccHi:
        return "VccHi";
    case Gcn::OperandField::M0:
        return "M0";
    case Gcn::OperandField::ExecLo:
        return "ExecLo";
    case Gcn::OperandField::ExecHi:
        return "ExecHi";
    default:
        return "";
    }
}

void DumpGcn(std::span<const Gcn::GcnInst> insts, const Info& info) {
    const auto dump_dir = IR::ShaderDumpDir();
    std::error_code ec;
    std::filesystem::create_directories(dump_dir, ec);
    const auto name = fmt::format("{}_{:#018x}.gcn.txt", info.stage, info.pgm_hash);
    Common::FS::IOFile file(dump_dir / name, Common::FS::FileAccessMode::Create,
                            Common::FS::FileType::BinaryFile);
    if (!file.IsOpen()) {
        return;
    }
    file.WriteString(DumpGcnText(insts));
}

void ConstantPropagationRound(IR::Program& program) {
    Optimization::ConstantPropagationPass(program.post_order_blocks);
}

} // namespace

std::string DumpGcnText(std::span<const Gcn::GcnInst> insts) {
    std::string text;
    u32 offset = 0;
    for (const Gcn::GcnInst& inst : insts) {
        const bool named_encoding = static_cast<u32>(inst.encoding) <= 1;
        text += fmt::format("{:05x} {:<28} {}", offset, Gcn::NameOf(inst.opcode),
                            named_encoding ? Gcn::NameOf(inst.encoding) : std::string_view{});
        for (u32 i = 0; i < inst.dst_count; ++i) {
            text += fmt::format(" d{}={}:{:#x}", i, FieldName(inst.dst[i].field), inst.dst[i].code);
        }
        for (u32 i = 0; i < inst.src_count; ++i) {
            text += fmt::format(" s{}={}:{:#x}", i, FieldName(inst.src[i].field), inst.src[i].code);
        }
        text += '\n';
        offset += inst.length;
    }
    return text;
}

IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info,
                             RuntimeInfo& runtime_info, const Profile& profile,
                             const ProfileExtras& extras) {
    if (code.empty() || code[0] != ProgramStartWord) {
        LOG_WARNING(Render_Recompiler, "First instruction is not s_mov_b32 vcc_hi, #imm");
    }

    IR::Program program{info};
    program.ins_list.reserve(code.size());
    Gcn::GcnCodeSlice slice(code);
    Gcn::GcnDecodeContext decoder;
    while (!slice.atEnd()) {
        program.ins_list.push_back(decoder.decodeInstruction(slice));
    }
    if (IR::DumpShadersEnabled()) {
        DumpGcn(program.ins_list, info);
    }

    pools.ReleaseContents();

    Common::ObjectPool<Gcn::Block> gcn_block_pool{64};
    Gcn::CFG cfg{gcn_block_pool, program.ins_list};
    program.syntax_list =
        Gcn::BuildASL(pools.inst_pool, pools.block_pool, cfg, info, runtime_info, profile, extras);
    program.blocks = GenerateBlocks(program.syntax_list);
    program.post_order_blocks = IR::PostOrder(program.syntax_list.front());
    // With validation on (debug builds, the tests), the IR is checked after
    // the translation and after every pass.
    const auto checked = [&program](std::string_view pass) { IR::ValidateAfter(program, pass); };
    checked("translation");

    InjectClipDistanceAttributes(program, runtime_info);
    checked("clip-distance injection");
    if (!profile.support_float64) {
        Optimization::LowerFp64ToFp32(program);
        checked("64-bit float lowering");
    }
    Optimization::SsaRewritePass(program.post_order_blocks);
    checked("SSA rewrite");
    ConstantPropagationRound(program);
    checked("constant propagation");
    Optimization::IdentityRemovalPass(program.blocks);
    checked("identity removal");
    if (info.l_stage == LogicalStage::TessellationControl) {
        Optimization::TessellationPreprocess(program, runtime_info);
        checked("tessellation preprocess");
        Optimization::HullShaderTransform(program, runtime_info);
        checked("hull shader transform");
    } else if (info.l_stage == LogicalStage::TessellationEval) {
        Optimization::TessellationPreprocess(program, runtime_info);
        checked("tessellation preprocess");
        Optimization::DomainShaderTransform(program, runtime_info);
        checked("domain shader transform");
    }
    Optimization::RingAccessElimination(program, runtime_info);
    checked("ring access elimination");
    Optimization::ReadLaneEliminationPass(program);
    checked("read-lane elimination");
    Optimization::FlattenExtendedUserdataPass(program);
    checked("extended user data flattening");
    Optimization::ResourceTrackingPass(program, profile);
    checked("resource tracking");
    Optimization::LowerBufferFormatToRaw(program);
    checked("buffer format lowering");
    Optimization::SharedMemorySimplifyPass(program, profile);
    checked("shared memory simplification");
    Optimization::SharedMemoryToStoragePass(program, runtime_info, profile);
    checked("shared memory to storage");
    Optimization::SharedMemoryBarrierPass(program, runtime_info, profile);
    checked("shared memory barriers");
    Optimization::IdentityRemovalPass(program.blocks);
    checked("identity removal (second)");
    Optimization::DeadCodeEliminationPass(program);
    checked("dead code elimination");
    ConstantPropagationRound(program);
    checked("constant propagation (second)");
    Optimization::LowerUserClipPlanes(program, runtime_info);
    checked("user clip planes");
    Optimization::CollectShaderInfoPass(program, profile);
    checked("shader info collection");

    IR::DumpProgram(program, info);
    return program;
}

} // namespace Shader
