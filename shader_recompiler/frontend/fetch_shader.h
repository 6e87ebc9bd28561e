// Fetch subroutines: a vertex program calls a small subroutine (through
// S_SWAPPC_B64) that loads its vertex attributes with formatted buffer loads.
// ParseFetchShader reads such a subroutine into the list of attributes it
// loads; the translator replaces the call by direct attribute reads.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "common/types.h"

namespace Shader {
struct Info;
}

namespace Serialization {
class Archive;
}

namespace Shader::Gcn {

// One attribute load of the subroutine; nine bytes, in the order the
// pipeline store serialises them.
struct VertexAttribute {
    u8 semantic;       // running number of the attribute in the subroutine
    u8 dest_vgpr;      // first VGPR the load writes
    u8 num_components; // the load's component count
    u8 table_sgpr;     // first SGPR of the V# table pointer; 104: user data itself
    u8 sharp_offset;   // dword offset of the V# in that table
    u8 index_vgpr;     // VGPR of the buffer index (0 vertex, 1-3 instance)
    u8 load_offset;    // low byte of the load's immediate offset
    u8 data_format;    // typed loads: the instruction's data format, else 0
    u8 number_format;  // typed loads: the instruction's number format, else 0

    bool operator==(const VertexAttribute&) const = default;
};
static_assert(sizeof(VertexAttribute) == 9);

struct FetchShaderData {
    u32 size{}; // bytes, up to and including the S_SETPC_B64
    std::vector<VertexAttribute> attributes;
    s8 vertex_offset_sgpr{-1};
    s8 instance_offset_sgpr{-1};

    bool operator==(const FetchShaderData&) const = default;

    // Stored as u32 size, s8 vertex and s8 instance offset registers, then
    // the attributes as a list of 9-byte entries.
    void Serialize(Serialization::Archive& ar) const;
    bool Deserialize(Serialization::Archive& ar);
};

// A stored V#, keyed by (table_sgpr << 8) | sharp_offset.
struct SyntheticVsSharp {
    u32 key;
    std::array<u32, 4> sharp;
};

// Set by the pipeline cache around the translation of a stored stage (null
// otherwise): the fetch data and V#s to use instead of guest memory.
extern thread_local const FetchShaderData* g_synthetic_fetch;
extern thread_local const std::vector<SyntheticVsSharp>* g_synthetic_vs_sharps;

// Address of the subroutine: user-data dwords `sgpr` (low) and `sgpr` + 1.
u64 GetFetchShaderCode(const Info& info, u32 sgpr);

// Dword 3 of the V# the attribute was loaded from (from the synthetic table
// when it holds the attribute's key, else from the user data or the table
// they point at).
u32 AttributeSharpWord3(const Info& info, const VertexAttribute& attribute);
// That word with the load's own data and number format in place of the
// descriptor's when the load carries them (a typed load).
u32 AttributeFormatWord(const Info& info, const VertexAttribute& attribute);

// The subroutine of `info`'s program; empty when it has none. Decoded
// subroutines are cached per thread (ORVANE_FETCH_CACHE, ORVANE_FETCH_VERIFY).
std::optional<FetchShaderData> ParseFetchShader(const Info& info);

// The subroutine's words at `address`, up to and including its
// S_SETPC_B64, read through the guest reader (ReadGuest): an address that
// cannot be read stops with a message naming it.
std::vector<u32> ReadFetchShaderCode(u64 address);

// Decodes the subroutine in `code` (no cache); code that ends before its
// S_SETPC_B64 stops.
FetchShaderData DecodeFetchShader(std::span<const u32> code);

} // namespace Shader::Gcn
