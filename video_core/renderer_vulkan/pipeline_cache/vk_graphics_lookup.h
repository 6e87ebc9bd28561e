// What a graphics lookup found, copied out of the pipeline cache into a
// buffer its caller owns: the pipeline, the key, and per logical stage the
// program's Info with the words it was bound with, the shader module and
// the runtime information. The split command processor's front captures
// the cache's state into one right after its lookup (with the cache's lock
// held), so that what a draw record carries no longer depends on the
// programs' Infos, which the next lookup changes; a capture can be checked
// against the cache's state later (PipelineCache::LookupMatchesFront).
//
// The read-only lookup (PipelineCache::LookupGraphics) fills one too: it
// runs under the cache's lock taken shared, on any thread, and puts every
// per-draw change of a program's Info into the scratch's own copies of the
// Infos (its views), so the cache is never written. When it finds nothing,
// `reject_reason` says why (GraphicsLookupReject).
#pragma once

#include <array>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/defs/binary_info.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/keys/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/keys/vk_prepared_specialization.h"

namespace AmdGpu {
struct Regs;
}

namespace Vulkan {

class GraphicsPipeline;
class PipelineCache;
class Program;

// Why a read-only graphics lookup found no pipeline.
enum GraphicsLookupReject : u8 {
    kLookupFound = 0,
    // A stage other than vertex and pixel is enabled.
    kLookupOtherStages = 1,
    // A stage's program cannot be used: no captured identity on a lean
    // worker, a hash the program map does not hold, a capture that marks
    // it unknown, or a refused permutation or vertex fetch.
    kLookupUnknownProgram = 2,
    // The program was compiled on a guess no live draw has checked yet.
    kLookupUncheckedGuess = 3,
    // No compiled permutation of the program fits the draw.
    kLookupNoPermutation = 4,
    // The key is not in the graphics map.
    kLookupKeyAbsent = 5,
    // The key is in the map, its pipeline not built (yet).
    kLookupNotBuilt = 6,
};
// The reason's name in logs and test tables ("found", "other stages", ...).
std::string_view GraphicsLookupRejectName(u8 reason);

struct GraphicsLookupScratch {
    // One logical stage: the program's Info (a capture's: the pipeline's
    // stage Info), the program base, copies of the user-data and flattened
    // words, and the shader module.
    struct Stage {
        const Shader::Info* program{};
        u64 pgm_base{};
        std::vector<u32> user_data;
        std::vector<u32> flat;
        vk::ShaderModule module{};
    };

    const GraphicsPipeline* pipeline{};
    GraphicsPipelineKey key{};
    std::array<Stage, 6> stages{};
    std::array<Shader::RuntimeInfo, 6> runtime_infos{};
    const Shader::Gcn::FetchShaderData* fetch_shader{};
    // Why the last lookup found nothing (GraphicsLookupReject; 0: it did).
    u8 reject_reason{};

    // The scratch's copies of program Infos a read-only lookup changes
    // (program base, user data, flattened words), reused in
    // least-recently-used order. A copy's user data is its own 16 words.
    struct ViewSlot {
        const Shader::Info* source{};
        u64 stamp{};
        Shader::Info info;
        std::array<u32, 16> user_data{};
    };
    std::array<ViewSlot, 16> views{};
    u64 view_clock{};

    // Set by the caller: the lookup fills `prepared` (logical stages 0-3;
    // Fragment and Vertex used) with the specializations it selected, and
    // `prepared_infos` with the views they were made from.
    bool record_prepared{};
    std::array<Shader::PreparedSpecialization, 4> prepared{};
    std::array<const Shader::Info*, 6> prepared_infos{};

    // What a pre-parse found for each logical stage (valid while
    // `has_capture`): where the stage's user data is, its program's
    // address, code size and hash, and whether it captured the stage.
    struct Capture {
        const u32* user_data{};
        u64 pgm_address{};
        u32 code_size{};
        u64 hash{};
        bool captured{};
    };
    bool has_capture{};
    std::array<Capture, 6> captures{};
    // The flattened user data the pre-parse computed.
    std::array<std::vector<u32>, 6> captured_flat;
    // The pre-parse knows no program for the stage.
    std::array<bool, 6> capture_unknown{};

    // The last read-only lookup through this scratch that found a
    // pipeline, for programs that read nothing of guest memory but their
    // binary info (no table walker, no fetch subroutine, no upscaler hook).
    // The same draw again - the same cache and register file at the same
    // write generation, the same records at its program addresses (or, with
    // captures, the same captured identities, user-data words and flattened
    // words), the same views, unchanged permutation lists, program map and
    // pipeline map, the same upscaler inputs of the second pass - finds the
    // same pipeline, and the lookup writes what this one wrote. A lookup
    // with captures is kept only when every bound stage was captured.
    struct Repeat {
        struct Stage {
            u64 address{}; // 0: not bound
            u64 hash{};
            const Program* program{};
            u64 version{};
            u32 view{};
            vk::ShaderModule module{};
            // With captures: the captured user-data and flattened words.
            std::array<u32, 16> user_data{};
            std::vector<u32> flat;
        };
        bool captured{};
        const PipelineCache* cache{};
        const AmdGpu::Regs* regs{};
        u64 generation{};
        u64 programs_epoch{};
        u64 prepared_generation{};
        u64 hud_address{};
        bool upscale_wanted{};
        std::array<Stage, 2> stages{}; // fragment, vertex
        GraphicsPipelineKey key{};
        std::array<Shader::RuntimeInfo, 2> runtime_infos{};
        const GraphicsPipeline* pipeline{};
        // Records the check found before it failed (fragment, vertex): the
        // same lookup's stages take them instead of searching again.
        std::array<u64, 2> searched_address{};
        std::array<AmdGpu::FoundBinaryInfo, 2> searched{};
    };
    Repeat repeat{};

    // The scratch's copy of `info`: the slot that already copies it (its
    // stamp refreshed), else the least recently used one (the lowest on a
    // tie) filled with a copy of it.
    Shader::Info* View(const Shader::Info& info) {
        return &ViewSlotOf(info).info;
    }
    // The same, with the slot's own user-data words. A new slot's copy is
    // made under `copy_lock` when one is given (the lock of whoever may lend
    // the Info another draw's state meanwhile).
    ViewSlot& ViewSlotOf(const Shader::Info& info, std::mutex* copy_lock = nullptr) {
        const u64 now = ++view_clock;
        ViewSlot* oldest = &views[0];
        for (ViewSlot& view : views) {
            if (view.source == &info) {
                view.stamp = now;
                return view;
            }
            if (view.stamp < oldest->stamp) {
                oldest = &view;
            }
        }
        oldest->source = &info;
        oldest->stamp = now;
        if (copy_lock != nullptr) {
            const std::scoped_lock lock{*copy_lock};
            oldest->info = info;
        } else {
            oldest->info = info;
        }
        return *oldest;
    }

    // Clears the result, the key and the stage records; the vectors keep
    // their capacity, the runtime infos, the views and the captures stay.
    void Reset() {
        pipeline = nullptr;
        fetch_shader = nullptr;
        reject_reason = 0;
        key = {};
        for (Stage& stage : stages) {
            stage.program = nullptr;
            stage.pgm_base = 0;
            stage.user_data.clear();
            stage.flat.clear();
            stage.module = vk::ShaderModule{};
        }
    }
};

} // namespace Vulkan
