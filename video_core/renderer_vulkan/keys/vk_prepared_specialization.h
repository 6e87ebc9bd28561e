// A program's memo of its last permutation selection: the binding start,
// the runtime information (as raw bytes), the fetch subroutine's words and
// a few key words per resource. When the stage's current inputs give the
// same words, lookup takes the memo's permutation without building a stage
// specialization or searching the permutations.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

class StageSpecialization;

class PreparedSpecialization {
public:
    // Fetch subroutines longer than this are not memoised.
    static constexpr u32 kMaxFetchBytes = 4096;
    static constexpr u32 kMaxFetchAttributes = 32;

    // (Fragment, Fragment) and (Vertex, Vertex); (Compute, Compute) only
    // when `compute` is on.
    static bool Eligible(const Info& info, Stage stage, LogicalStage l_stage, bool compute);

    // Memoises a selection; leaves the memo invalid when its fetch
    // subroutine cannot be kept (size 0, above 4096 bytes, not a multiple
    // of 4, more than 32 attributes, or unreadable).
    void Fill(const Info& info, const RuntimeInfo& runtime_info, Backend::Bindings start,
              const StageSpecialization& spec, u64 permutation);
    // The stage's current fetch subroutine and resource key words are the
    // memo's.
    bool MatchesInputs(const Info& info) const;
    // MatchesInputs with the same binding start and runtime information.
    bool Matches(const Info& info, const RuntimeInfo& runtime_info, Backend::Bindings start) const;
    // Matches, for runtime information whose content `serial` names (0:
    // unnamed): the bytes are compared only when the memo has not been
    // found equal to that content before, and a match of them is noted.
    bool Matches(const Info& info, const RuntimeInfo& runtime_info, Backend::Bindings start,
                 u64 serial);

    bool valid{};
    u64 permutation{};
    Backend::Bindings start{};
    RuntimeInfo runtime_info{};
    // The serial of content runtime_info was found equal to (0: none).
    u64 runtime_serial{};
    std::vector<u64> key_words;
    std::vector<u32> fetch_code;
    std::optional<Gcn::FetchShaderData> fetch_data;
};

// The stage's resource key words, in order: fetch attributes (vertex stage
// with fetch data), buffers, images, fmasks, samplers.
void AppendStageKeyWords(const Info& info, const Gcn::FetchShaderData* fetch,
                         std::vector<u64>& words);
// Derives the same words and compares them with `stored` from `cursor`,
// advancing it; false at the first difference or when `stored` runs out.
bool MatchStageKey(const PreparedSpecialization& memo, const Info& info, size_t& cursor,
                   std::span<const u64> stored);

} // namespace Shader
