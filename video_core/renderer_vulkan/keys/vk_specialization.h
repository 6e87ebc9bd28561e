// What makes one compiled permutation of a program: the stage's runtime
// information, the properties of the vertex buffers its fetch subroutine
// reads and of every buffer, image, fmask and sampler it declares, and the
// binding numbers it starts from. Built at every stage lookup and compared
// with each stored permutation's; the entry layouts are stored raw.
#pragma once

#include <array>
#include <bitset>
#include <optional>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/runtime_info.h"

namespace Serialization {
class Archive;
}

namespace Shader {

struct AttribEntry {
    u32 step_rate{};
    u8 number_class{}; // 0 float, 1 signed, 2 unsigned integer
    std::array<u8, 4> selects{};
    std::array<u8, 3> zero{};
};
static_assert(sizeof(AttribEntry) == 12);

struct BufferEntry {
    // Bits 0-13 stride, 14 present, 15 formatted, 16 swizzle enable, 17-22
    // data format, 23-26 number format, 27-28 index stride, 29-30 element
    // size, 31 add thread id.
    u32 bits{};
    std::array<u8, 4> selects{};
    u32 conversion{};

    static constexpr u32 kPresent = 1u << 14;
    static constexpr u32 kFormatted = 1u << 15;
    static constexpr u32 kSwizzleEnable = 1u << 16;
};
static_assert(sizeof(BufferEntry) == 12);

struct ImageEntry {
    u32 view_type{9}; // AmdGpu::ImageType; Color2D when unfilled
    u32 zero0{};
    u8 is_integer{};
    u8 is_storage{};
    u8 is_cube{};
    u8 is_srgb{};
    u8 is_block_compressed{};
    std::array<u8, 4> selects{};
    std::array<u8, 3> zero1{};
    u32 conversion{};
    u32 mip_count{};
    u32 zero2{};
};
static_assert(sizeof(ImageEntry) == 32);

struct FmaskEntry {
    u32 width_field{};
    u32 height_field{};
};
static_assert(sizeof(FmaskEntry) == 8);

struct SamplerEntry {
    u8 bits{}; // bit 0 unnormalized, bit 1 degamma
};
static_assert(sizeof(SamplerEntry) == 1);

// A stored permutation's buffer entry `x` serves the live entry `y`.
bool BufferEntryMatches(const BufferEntry& x, const BufferEntry& y);

// Runtime informations compared by the stage of `a`: only the fields that
// change the generated code of that stage.
bool RuntimeInfoEqual(const RuntimeInfo& a, const RuntimeInfo& b);

class StageSpecialization {
public:
    StageSpecialization() = default;
    StageSpecialization(const Info& info, RuntimeInfo runtime_info, Backend::Bindings start);

    // `*this` is a stored permutation's, `live` the lookup's: positions the
    // live lookup left unbound are not compared.
    bool operator==(const StageSpecialization& live) const;

    // The stored record (the Info pointer is not stored); Deserialize throws
    // Serialization::CorruptedEntry for a damaged record.
    void Serialize(Serialization::Archive& ar) const;
    bool Deserialize(Serialization::Archive& ar);

    const Info* info{};
    RuntimeInfo runtime_info{};
    std::bitset<128> used_mask{};
    std::optional<Gcn::FetchShaderData> fetch_data;
    boost::container::small_vector<AttribEntry, 32> attrib_entries;
    boost::container::small_vector<BufferEntry, 16> buffer_entries;
    boost::container::small_vector<ImageEntry, 16> image_entries;
    boost::container::small_vector<FmaskEntry, 8> fmask_entries;
    boost::container::small_vector<SamplerEntry, 16> sampler_entries;
    Backend::Bindings start{};
};

} // namespace Shader
