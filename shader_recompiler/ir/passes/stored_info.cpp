// The stored records of a translated program: Shader::Info (its raw head,
// the flattened user data and the walker), the walker record and the fetch
// subroutine's description. The shader and pipeline cache writes them into
// its meta blobs and reads them back at boot; a read that would pass the
// blob's end throws Serialization::CorruptedEntry.
#include <array>
#include <cstring>
#include <vector>

#include "common/archive.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/ir/passes/srt_walker.h"

namespace Shader {

namespace {

// Most flattened user-data words a stored walker may claim: far above what
// a program's constant reads take, low enough that the buffer it sizes is
// small.
constexpr u32 StoredMaxFlatWords = 0x100000;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(PersistentSrtInfo) == 24);
static_assert(offsetof(PersistentSrtInfo, walker_code_size) == 8);
static_assert(offsetof(PersistentSrtInfo, flattened_bufsize_dw) == 16);
static_assert(offsetof(SamplerResource, inline_sampler) == 8);
static_assert(offsetof(BufferResource, buffer_type) == 24);
static_assert(offsetof(ImageResource, is_written) == 7);
static_assert(offsetof(Info, has_fetch_shader) == 3169);
static_assert(offsetof(Info, persisted_padding) == 3172);
static_assert(offsetof(Info, samplers) == 2576);
static_assert(sizeof(Gcn::VertexAttribute) == 9);
#pragma GCC diagnostic pop

// The samplers in the head, and the byte of each that holds its bit fields
// (6 bits used).
constexpr size_t StoredSamplersOffset = 2576;
constexpr size_t StoredSamplerBitsByte = 24;

} // namespace

void PersistentSrtInfo::Serialize(Serialization::Archive& ar) const {
    PersistentSrtInfo block{};
    block.walker_func = walker_func;
    block.walker_code_size = walker_code_size;
    block.flattened_bufsize_dw = flattened_bufsize_dw;
    ar.Write(block);
    if (walker_code_size != 0) {
        // The code as made: a load the fault handler cleared in this run
        // (its table unreadable then) reads its table again in the next.
        const std::vector<u8> code = WalkerCodeAsMade(*this);
        ar.WriteBytes(code.data(), code.size());
    }
}

bool PersistentSrtInfo::Deserialize(Serialization::Archive& ar) {
    const auto block = ar.Read<PersistentSrtInfo>();
    if (block.flattened_bufsize_dw < 16 || block.flattened_bufsize_dw > StoredMaxFlatWords ||
        block.walker_code_size > ar.Remaining()) {
        throw Serialization::CorruptedEntry{};
    }
    walker_code_size = block.walker_code_size;
    flattened_bufsize_dw = block.flattened_bufsize_dw;
    walker_func = nullptr;
    if (block.walker_code_size != 0) {
        const std::span<const u8> code{ar.Cursor(), block.walker_code_size};
        bool patched = false;
        if (!CheckWalkerCode(code, block.flattened_bufsize_dw, &patched).empty()) {
            throw Serialization::CorruptedEntry{};
        }
        if (patched) {
            // Stored after a fault cleared some of its loads: it would read
            // zeros for tables that are readable now. Stale, not damaged.
            walker_code_size = 0;
            ar.Advance(block.walker_code_size);
            return false;
        }
        walker_func = RegisterWalkerCode(code, block.flattened_bufsize_dw);
        if (walker_func == nullptr) {
            throw Serialization::CorruptedEntry{};
        }
        ar.Advance(block.walker_code_size);
    }
    return true;
}

void Info::Serialize(Serialization::Archive& ar) const {
    // The raw head with its unused bits cleared: one state, one blob.
    std::array<u8, InfoPersistedSize> head;
    std::memcpy(head.data(), PersistedBytes().data(), head.size());
    for (size_t i = 0; i < samplers.capacity(); ++i) {
        head[StoredSamplersOffset + i * sizeof(SamplerResource) + StoredSamplerBitsByte] &= 0x3F;
    }
    ar.Write(head);
    ar.WriteWords(flattened_ud_buf);
    srt_info.Serialize(ar);
}

bool Info::Deserialize(Serialization::Archive& ar) {
    if (ar.Remaining() < InfoPersistedSize) {
        throw Serialization::CorruptedEntry{};
    }
    if (!LoadPersistedBytes({ar.Cursor(), InfoPersistedSize})) {
        throw Serialization::CorruptedEntry{};
    }
    ar.Advance(InfoPersistedSize);
    ar.ReadWords(flattened_ud_buf);
    return srt_info.Deserialize(ar);
}

namespace Gcn {

void FetchShaderData::Serialize(Serialization::Archive& ar) const {
    ar.Write<u32>(size);
    ar.Write<s8>(vertex_offset_sgpr);
    ar.Write<s8>(instance_offset_sgpr);
    ar.WriteList(attributes);
}

bool FetchShaderData::Deserialize(Serialization::Archive& ar) {
    size = ar.Read<u32>();
    vertex_offset_sgpr = ar.Read<s8>();
    instance_offset_sgpr = ar.Read<s8>();
    ar.ReadList<VertexAttribute>(attributes);
    return true;
}

} // namespace Gcn

} // namespace Shader
