// Graphics stages through the back end: a GCN program of any graphics stage
// (assembled by llvm-mc-14) or a program built directly in IR (hull, domain
// and geometry programs whose ring and tessellation lowering is not what a
// test is about) goes through Shader::TranslateProgram where it is GCN, then
// EmitSPIRV, and the module is checked by spirv-val and read back through
// spirv-dis.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"

namespace spirv_testing {

struct GraphicsOutcome {
    bool assembled{};  // llvm-mc was there (always true for IR programs)
    std::string error; // a failure of any step, spirv-val's rejection included
    std::vector<u32> spirv;
    std::string disassembly;            // empty without spirv-dis
    Shader::RuntimeInfo runtime_info{}; // as the translation left it
    std::unique_ptr<Shader::Info> info;
};

// One GCN program of a graphics stage.
struct GcnGraphics {
    Shader::Stage stage{Shader::Stage::Vertex};
    Shader::LogicalStage l_stage{Shader::LogicalStage::Vertex};
    // Stage fields are the test's; the header (stage, user data count,
    // VGPRs) is filled from the members below.
    Shader::RuntimeInfo runtime_info{};
    std::array<u32, 16> user_data{};
    u32 num_user_sgprs{};
    u32 input_vgpr_count{};
    // The fetch subroutine and the V#s of its attributes (vertex programs
    // that call one); null for none.
    const Shader::Gcn::FetchShaderData* fetch{};
    std::vector<Shader::Gcn::SyntheticVsSharp> vs_sharps;
    Shader::ProfileExtras extras{};

    // Assembles (after the console's first instruction), translates, emits
    // and validates; `bindings` carries the pipeline's counters on to the
    // next stage.
    GraphicsOutcome Emit(const std::string& source, const Shader::Profile& profile,
                         Shader::Backend::Bindings& bindings) const;
};

// A program built in IR: one block, the prologue already written. Emit()
// writes the epilogue, collects the program's Info and emits.
class IrGraphics {
public:
    IrGraphics(Shader::Stage stage, Shader::LogicalStage l_stage);
    IrGraphics(IrGraphics&&) = default;
    ~IrGraphics();

    Shader::IR::IREmitter ir;
    Shader::RuntimeInfo runtime_info{};

    GraphicsOutcome Emit(const Shader::Profile& profile, Shader::Backend::Bindings& bindings);
    GraphicsOutcome Emit(const Shader::Profile& profile) {
        Shader::Backend::Bindings bindings{};
        return Emit(profile, bindings);
    }

private:
    std::unique_ptr<Shader::Pools> pools;
    std::unique_ptr<Shader::Info> info;
    std::optional<Shader::IR::Program> program;
};

// The line of `text` that contains every one of `needles`, or empty.
std::string FindLine(const std::string& text, std::initializer_list<std::string> needles);

// The spirv-dis id (e.g. "%12") a debug name was given, or empty.
std::string IdOfName(const std::string& disassembly, const std::string& name);

// "Decorate <id> <what>" lines of the variable named `name`, with the id
// replaced by the name: e.g. {"Location 1", "Flat"}.
std::vector<std::string> DecorationsOf(const std::string& disassembly, const std::string& name);

// The id of the type the variable named `name` points at, or empty.
std::string PointeeOf(const std::string& disassembly, const std::string& name);

// The id of the array type of `length` elements of `element` (an id), or
// empty.
std::string ArrayOf(const std::string& disassembly, const std::string& element, u32 length);

} // namespace spirv_testing
