/*
 * Turns the words of one GCN program into an optimised IR program and remembers the programs whose
 * code was refused. TranslateProgram asks the refusal table first, then hands the work to
 * TranslateChecked, which decodes, builds the control-flow graph and the syntax list and runs the
 * passes in a fixed order. Refusal scopes set the kind a failed check throws with: Data around the
 * whole translation, Code around the steps here that read nothing but the words. Only Code
 * refusals enter the mutex-guarded table, since a Data refusal may depend on state that differs at
 * the next call.
 */
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/refusal.h"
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

// A field not listed gives an empty name, so its operand shows just the code: source 0 with code 5
// prints as "s0=:0x5".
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
    // The error code keeps a failure from throwing; it then shows as a file that does not open,
    // and the translation goes on without a dump.
    std::filesystem::create_directories(dump_dir, ec);
    // The width 18 counts the 0x prefix, so the hash always takes 16 digits: 0x1234 becomes
    // 0x0000000000001234.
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

// The programs whose code was refused in this run, by program hash and the
// XXH3-64 of their words (a program replaced in place under the same hash
// is translated afresh): the refusal is answered again without translating.
struct RefusedProgram {
    std::string what;
    // The message is copied but file and function are kept as bare pointers, so their strings must
    // outlive the table.
    const char* file;
    int line;
    const char* function;
};
struct RefusedPrograms {
    // Held for every access to by_hash, by readers too, because an insertion may rehash either
    // map.
    std::mutex mutex;
    std::unordered_map<u64, std::unordered_map<u64, RefusedProgram>> by_hash;
};
RefusedPrograms& Refused() {
    static RefusedPrograms refused;
    return refused;
}

u64 CodeDigest(std::span<const u32> code) {
    // Lookup and insertion must both digest through here, or a remembered program would not be
    // found again.
    return XXH3_64bits(code.data(), code.size_bytes());
}

IR::Program TranslateChecked(std::span<const u32> code, Pools& pools, Info& info,
                             RuntimeInfo& runtime_info, const Profile& profile,
                             const ProfileExtras& extras);

} // namespace

std::string DumpGcnText(std::span<const Gcn::GcnInst> insts) {
    std::string text;
    u32 offset = 0;
    for (const Gcn::GcnInst& inst : insts) {
        // Encodings 0 and 1 are printed by name; any other leaves the column empty.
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
        // Offsets are running sums of the lengths: lengths 8, 4 and 4 start their lines with
        // 00000, 00008 and 0000c.
        offset += inst.length;
    }
    return text;
}

std::optional<Common::Refusal> RememberedRefusal(u64 hash, std::span<const u32> code) {
    RefusedPrograms& refused = Refused();
    // Hashed before the lock is taken, so a long program does not hold up other threads.
    const u64 digest = CodeDigest(code);
    std::scoped_lock lock{refused.mutex};
    const auto it = refused.by_hash.find(hash);
    if (it == refused.by_hash.end()) {
        return std::nullopt;
    }
    const auto found = it->second.find(digest);
    if (found == it->second.end()) {
        return std::nullopt;
    }
    const RefusedProgram& known = found->second;
    // Built while the lock is held, because `known` refers into the map. It carries the place of
    // the check that first failed, and its kind is Code because no other kind is stored.
    return Common::Refusal(known.what, Common::RefusalKind::Code, known.file, known.line,
                           known.function);
}

size_t RefusedProgramCount() {
    RefusedPrograms& refused = Refused();
    std::scoped_lock lock{refused.mutex};
    size_t count = 0;
    for (const auto& [hash, codes] : refused.by_hash) {
        // Counts word digests, not hashes: one hash refused with two different codes counts as 2.
        count += codes.size();
    }
    return count;
}

void ForgetRefusedPrograms() {
    RefusedPrograms& refused = Refused();
    std::scoped_lock lock{refused.mutex};
    refused.by_hash.clear();
}

IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info,
                             RuntimeInfo& runtime_info, const Profile& profile,
                             const ProfileExtras& extras) {
    // The lookup uses info.pgm_hash, so the caller must have set it. A remembered refusal is
    // thrown outside the try block, so it is not recorded again, and it leaves the pools
    // untouched.
    if (std::optional<Common::Refusal> known = RememberedRefusal(info.pgm_hash, code)) {
        throw *known;
    }
    try {
        // Every failed check of the translation refuses the program.
        const Common::RefusalScope scope{Common::RefusalKind::Data};
        return TranslateChecked(code, pools, info, runtime_info, profile, extras);
    } catch (const Common::Refusal& refusal) {
        if (refusal.Kind() == Common::RefusalKind::Code) {
            RefusedPrograms& refused = Refused();
            const u64 digest = CodeDigest(code);
            std::scoped_lock lock{refused.mutex};
            // An entry already there stays, as when two threads refuse the same code at once.
            refused.by_hash[info.pgm_hash].try_emplace(
                digest,
                RefusedProgram{refusal.what(), refusal.File(), refusal.Line(), refusal.Function()});
        }
        // Both kinds reach the caller; after a Data refusal the next call translates the program
        // again.
        throw;
    }
}

namespace {

IR::Program TranslateChecked(std::span<const u32> code, Pools& pools, Info& info,
                             RuntimeInfo& runtime_info, const Profile& profile,
                             const ProfileExtras& extras) {
    // An unexpected start is reported but does not refuse the program. The empty test must come
    // first, as it guards code[0].
    if (code.empty() || code[0] != ProgramStartWord) {
        LOG_WARNING(Render_Recompiler, "First instruction is not s_mov_b32 vcc_hi, #imm");
    }

    IR::Program program{info};
    // An instruction takes at least one word, so the word count is an upper bound for the list.
    program.ins_list.reserve(code.size());
    {
        // Decoding and the control-flow graph read the code alone.
        const Common::RefusalScope code_only{Common::RefusalKind::Code};
        Gcn::GcnCodeSlice slice(code);
        Gcn::GcnDecodeContext decoder;
        while (!slice.atEnd()) {
            program.ins_list.push_back(decoder.decodeInstruction(slice));
        }
    }
    // Runs after the whole program is decoded, so a program refused while decoding leaves no GCN
    // dump.
    if (IR::DumpShadersEnabled()) {
        DumpGcn(program.ins_list, info);
    }

    // Drops the objects of the previous translation on these pools, so it must come before
    // BuildASL allocates from them.
    pools.ReleaseContents();

    // Local, unlike the IR pools: the GCN blocks are needed just until this function ends.
    // Declared before the graph so that it is destroyed after it.
    Common::ObjectPool<Gcn::Block> gcn_block_pool{64};
    // An optional lets the graph be built inside the Code scope and still outlive it.
    std::optional<Gcn::CFG> made_cfg;
    {
        const Common::RefusalScope code_only{Common::RefusalKind::Code};
        made_cfg.emplace(gcn_block_pool, program.ins_list);
    }
    Gcn::CFG& cfg = *made_cfg;
    // Takes the stage info, runtime state and profile as well as the graph, so it stays outside
    // the Code scopes above and runs under the caller's Data scope.
    program.syntax_list =
        Gcn::BuildASL(pools.inst_pool, pools.block_pool, cfg, info, runtime_info, profile, extras);
    program.blocks = GenerateBlocks(program.syntax_list);
    // The walk starts at the first syntax node, so the list must not be empty. Neither block list
    // is rebuilt between the passes below.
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
    // The logical stage decides, so a vertex-stage program running as tessellation evaluation
    // takes the second branch. In both branches the preprocess must come before the transform.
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
    // Second cleanup round, for what the resource and shared-memory rewrites above leave behind.
    Optimization::IdentityRemovalPass(program.blocks);
    checked("identity removal (second)");
    Optimization::DeadCodeEliminationPass(program);
    checked("dead code elimination");
    ConstantPropagationRound(program);
    checked("constant propagation (second)");
    Optimization::LowerUserClipPlanes(program, runtime_info);
    checked("user clip planes");
    // Follows the passes that change the program, so what it collects describes the final code.
    Optimization::CollectShaderInfoPass(program, profile);
    checked("shader info collection");
    // Derived from info itself, so it has to come after the last pass that fills it.
    info.census_word = info.CensusWordOf();

    IR::DumpProgram(program, info);
    return program;
}

} // namespace

} // namespace Shader
