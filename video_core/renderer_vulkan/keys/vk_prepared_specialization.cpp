/*
 * Remembers the inputs behind one permutation choice as plain words and bytes, and tests whether
 * the current inputs reproduce them. Filling and matching derive the resource words through the
 * same walk, so both sides agree in order and layout. Matching goes from cheap to costly: validity
 * and binding start, runtime bytes, fetch code, then resource words. A descriptor bit that the
 * stage specialization depends on has to be in these words, or a stale permutation would be taken;
 * a superfluous bit only costs a full lookup.
 */
#include "video_core/renderer_vulkan/keys/vk_prepared_specialization.h"

#include <cstring>

#include "video_core/amdgpu/defs/resource.h"
#include "video_core/renderer_vulkan/keys/vk_specialization.h"
#include "video_core/renderer_vulkan/keys/vk_vertex_inputs.h"

namespace Shader {

namespace {

// Marks a bound resource, so that one whose key fields are all zero still differs from an unbound
// one, whose word is 0.
constexpr u64 kBound = u64{1} << 63;

// Yields four zero words when the range does not fit, which callers then see as an unbound
// resource. With 10 words in the buffer, index 6 is read and index 7 is not. The sum is 64-bit so
// that a large index cannot wrap.
std::array<u32, 4> PreparedFlatWords(const Info& info, u32 index) {
    std::array<u32, 4> words{};
    if (u64{index} + 4 <= info.flattened_ud_buf.size()) {
        std::memcpy(words.data(), info.flattened_ud_buf.data() + index, 16);
    }
    return words;
}

// Calls `word` with each key word in order; stops when it returns false.
template <typename F>
bool ForEachKeyWord(const Info& info, const Gcn::FetchShaderData* fetch, F&& word) {
    if (info.stage == Stage::Vertex && fetch != nullptr) {
        for (const Gcn::VertexAttribute& attribute : fetch->attributes) {
            const AmdGpu::Buffer sharp = Vulkan::WithFormatOverrides(
                Vulkan::AttributeSharp(attribute, info.user_data), attribute);
            const u32 dw3 = sharp.dw[3];
            // The low 19 bits of dw3 hold the destination selects (0-11), number format (12-14)
            // and data format (15-18).
            if (!word(sharp.dw[2] != 0 ? (u64{dw3} & 0x7FFFF) | kBound : 0)) {
                return false;
            }
        }
    }
    for (const BufferResource& resource : info.buffers) {
        const AmdGpu::Buffer v = resource.GetSharp(info);
        u64 w = 0;
        if (v.dw[2] != 0) {
            // dw3 fills the upper half here, so constant bits 15 and 31 mark a bound buffer
            // instead of kBound. An unwritten buffer with dw1 = 0x80100000 gives the low half
            // 0x8000C010.
            w = ((v.dw[1] >> 16) & 0x3FFF) | u64{v.dw[1] >> 31} << 14 | u64{1} << 15 |
                u64{resource.is_written} << 16 | u64{1} << 31 | u64{v.dw[3]} << 32;
        }
        if (!word(w)) {
            return false;
        }
    }
    for (const ImageResource& resource : info.images) {
        const AmdGpu::Image t = resource.GetSharp(info);
        u64 w = 0;
        if ((t.dw[0] | u64{t.dw[1] & 0x3F} << 32) != 0) {
            // Takes the data and number format from dw1, and from dw3 the low 20 bits and the type
            // in the top four. Bits 20-27 of dw3 are left out, so a change there keeps the match.
            w = ((t.dw[1] >> 20) & 0x3FF) | u64{t.dw[3] & 0xFFFFF} << 16 |
                u64{t.dw[3] >> 28} << 44 | kBound;
        }
        if (!word(w)) {
            return false;
        }
    }
    for (const FMaskResource& resource : info.fmasks) {
        const std::array<u32, 4> t = PreparedFlatWords(info, resource.sharp_idx);
        const u64 w = (t[0] | u64{t[1] & 0x3F} << 32) != 0 ? (t[2] & 0xFFFFFFFu) | kBound : 0;
        if (!word(w)) {
            return false;
        }
    }
    for (const SamplerResource& resource : info.samplers) {
        u32 w0;
        if (resource.is_inline) {
            w0 = resource.inline_sampler[0];
        } else {
            w0 = PreparedFlatWords(info, resource.sharp_idx)[0];
            // The same adjustment as in StageSpecialization; without it the word would describe a
            // sampler the shader does not use.
            w0 = (w0 & ~resource.word0_clear_mask) | resource.word0_set_bits;
        }
        if (!word(((w0 >> 15) & 1) | ((w0 >> 20) & 1) << 1)) {
            return false;
        }
    }
    return true;
}

} // namespace

// Tessellation stages stay out even when they run as a vertex stage: their specialization also
// reads constants from a buffer that no key word covers.
bool PreparedSpecialization::Eligible(const Info& info, Stage stage, LogicalStage l_stage,
                                      bool compute) {
    if (info.stage != stage || info.l_stage != l_stage) {
        return false;
    }
    return (stage == Stage::Fragment && l_stage == LogicalStage::Fragment) ||
           (stage == Stage::Vertex && l_stage == LogicalStage::Vertex) ||
           (compute && stage == Stage::Compute && l_stage == LogicalStage::Compute);
}

void AppendStageKeyWords(const Info& info, const Gcn::FetchShaderData* fetch,
                         std::vector<u64>& words) {
    ForEachKeyWord(info, fetch, [&words](u64 w) {
        words.push_back(w);
        return true;
    });
}

// The cursor is the caller's, and on a difference it stays at the word that failed.
bool MatchStageKey(const PreparedSpecialization& memo, const Info& info, size_t& cursor,
                   std::span<const u64> stored) {
    const Gcn::FetchShaderData* fetch = memo.fetch_data ? &*memo.fetch_data : nullptr;
    return ForEachKeyWord(info, fetch, [&](u64 w) {
        if (cursor >= stored.size() || stored[cursor] != w) {
            return false;
        }
        ++cursor;
        return true;
    });
}

void PreparedSpecialization::Fill(const Info& info, const RuntimeInfo& runtime,
                                  Backend::Bindings binding_start, const StageSpecialization& spec,
                                  u64 index) {
    // Cleared first, so that each early return below leaves an invalid memo.
    valid = false;
    fetch_code.clear();
    key_words.clear();
    fetch_data.reset();
    if (spec.fetch_data) {
        const Gcn::FetchShaderData& fetch = *spec.fetch_data;
        if (fetch.size < 1 || fetch.size > kMaxFetchBytes || fetch.size % 4 != 0 ||
            fetch.attributes.size() > kMaxFetchAttributes) {
            return;
        }
        fetch_code.resize(fetch.size / 4);
        const u64 address = Gcn::GetFetchShaderCode(info, info.fetch_shader_sgpr_base);
        if (!ReadGuest(address, fetch_code.data(), fetch.size)) {
            fetch_code.clear();
            return;
        }
        fetch_data = fetch;
    }
    AppendStageKeyWords(info, fetch_data ? &*fetch_data : nullptr, key_words);
    // Copied as bytes because matching uses memcmp: a plain assignment need not carry padding
    // over, and differing padding would look like a changed input.
    std::memcpy(static_cast<void*>(&runtime_info), &runtime, sizeof(runtime_info));
    runtime_serial = 0;
    start = binding_start;
    permutation = index;
    valid = true;
}

bool PreparedSpecialization::MatchesInputs(const Info& info) const {
    if (!valid || fetch_data.has_value() != info.has_fetch_shader) {
        return false;
    }
    if (fetch_data) {
        // The address itself is not part of the memo, so the same subroutine at another address
        // still matches. This check has to precede the key words, which are derived with the
        // memo's parsed attributes and not with a fresh parse.
        const u64 address = Gcn::GetFetchShaderCode(info, info.fetch_shader_sgpr_base);
        // Compared in pieces: a fetch subroutine is at most 4096 bytes.
        std::array<u32, kMaxFetchBytes / 4> current;
        // Fill's size limit keeps this read within `current`.
        if (!ReadGuest(address, current.data(), fetch_code.size() * 4) ||
            std::memcmp(current.data(), fetch_code.data(), fetch_code.size() * 4) != 0) {
            return false;
        }
    }
    size_t cursor = 0;
    // The cursor test catches a shorter current sequence: with five stored words and four equal
    // derived ones, MatchStageKey returns true but the cursor stops at 4.
    return MatchStageKey(*this, info, cursor, key_words) && cursor == key_words.size();
}

bool PreparedSpecialization::Matches(const Info& info, const RuntimeInfo& runtime,
                                     Backend::Bindings binding_start) const {
    if (!valid || start.binding != binding_start.binding ||
        start.buffer_index != binding_start.buffer_index ||
        start.user_data != binding_start.user_data) {
        return false;
    }
    if (std::memcmp(&runtime_info, &runtime, sizeof(runtime_info)) != 0) {
        return false;
    }
    return MatchesInputs(info);
}

bool PreparedSpecialization::Matches(const Info& info, const RuntimeInfo& runtime,
                                     Backend::Bindings binding_start, u64 serial) {
    if (!valid || start.binding != binding_start.binding ||
        start.buffer_index != binding_start.buffer_index ||
        start.user_data != binding_start.user_data) {
        return false;
    }
    // A serial has to name the same content at each call, since a known one skips the comparison.
    // An unnamed match resets the note to 0: serials 7, 7, 0, 7 compare, skip, compare and compare
    // again.
    if (serial == 0 || serial != runtime_serial) {
        if (std::memcmp(&runtime_info, &runtime, sizeof(runtime_info)) != 0) {
            return false;
        }
        runtime_serial = serial;
    }
    return MatchesInputs(info);
}

} // namespace Shader
