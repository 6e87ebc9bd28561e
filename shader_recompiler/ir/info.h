// Shader::Info: every fact about one translated program of one hardware stage
// that the back end, the pipeline cache and resource binding need.
//
// The first 3,176 bytes (buffers .. has_readconst and their padding) are a
// file layout: the pipeline store writes them raw (see PersistedBytes).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/type.h"

namespace AmdGpu {
struct Buffer;
struct Image;
}

namespace Serialization {
class Archive;
}

namespace Shader {

struct Info;

// Hardware stage.
enum class Stage : u32 {
    Fragment = 0,
    Vertex = 1,
    Geometry = 2,
    Export = 3,
    Hull = 4,
    Local = 5,
    Compute = 6,
};
constexpr u32 MaxStageTypes = 7;

// Two-letter name used in dump file names.
constexpr std::string_view StageName(Stage stage) {
    switch (stage) {
    case Stage::Fragment:
        return "fs";
    case Stage::Vertex:
        return "vs";
    case Stage::Geometry:
        return "gs";
    case Stage::Export:
        return "es";
    case Stage::Hull:
        return "hs";
    case Stage::Local:
        return "ls";
    case Stage::Compute:
        return "cs";
    }
    return "";
}

// The stage a program plays in the pipeline.
enum class LogicalStage : u32 {
    Fragment = 0,
    TessellationControl = 1,
    TessellationEval = 2,
    Vertex = 3,
    Geometry = 4,
    Compute = 5,
};

enum class BufferType : u32 {
    Guest = 0,
    SrtFlatbuf = 1,
    BdaPagetable = 2,
    FaultBuffer = 3,
    GdsBuffer = 4,
    SsboShmem = 5,
    ClipPlanes = 6,
};

// A list with room for N entries followed by its 64-bit count: the layout the
// pipeline store persists.
template <typename T, size_t N>
struct FixedList {
    std::array<T, N> entries{};
    u64 count{};

    [[nodiscard]] static constexpr size_t capacity() noexcept {
        return N;
    }
    [[nodiscard]] size_t size() const noexcept {
        return static_cast<size_t>(count);
    }
    [[nodiscard]] bool empty() const noexcept {
        return count == 0;
    }
    [[nodiscard]] bool full() const noexcept {
        return count >= N;
    }
    // Appends an entry; the caller checks full() first (a full list is a
    // fatal error here).
    T& push_back(const T& value) {
        ASSERT_MSG(count < N, "Resource list is full ({} entries)", N);
        entries[count] = value;
        return entries[count++];
    }
    T& emplace_back(const T& value) {
        return push_back(value);
    }
    void clear() noexcept {
        entries = {};
        count = 0;
    }
    T& operator[](size_t index) noexcept {
        return entries[index];
    }
    const T& operator[](size_t index) const noexcept {
        return entries[index];
    }
    T& back() noexcept {
        return entries[count - 1];
    }
    T* begin() noexcept {
        return entries.data();
    }
    T* end() noexcept {
        return entries.data() + count;
    }
    const T* begin() const noexcept {
        return entries.data();
    }
    const T* end() const noexcept {
        return entries.data() + count;
    }
};

struct BufferResource {
    u32 sharp_idx{};
    IR::Type used_types{};
    std::array<u32, 4> inline_cbuf{};
    BufferType buffer_type{};
    u8 reserved{};
    bool is_written{};
    bool is_formatted{};
    u8 padding{};

    [[nodiscard]] bool IsSpecial() const noexcept {
        return buffer_type != BufferType::Guest;
    }
    // The V#: the inline words when they have records (the base rebased on
    // the program unless it is the placeholder 1), else the four words of
    // the flattened user data at sharp_idx; the null buffer for anything
    // that is not a buffer descriptor or lies outside the user data.
    [[nodiscard]] AmdGpu::Buffer GetSharp(const Info& info) const;
};
static_assert(sizeof(BufferResource) == 32);

struct ImageResource {
    u32 sharp_idx{};
    bool is_depth{};
    bool is_atomic{};
    bool is_array{};
    bool is_written{};
    bool is_r128{};
    u8 padding[3]{};
    u32 mip_fallback_mode{};
    u32 constant_mip_index{};

    // The T# in the flattened user data at sharp_idx (4 dwords when is_r128,
    // else 8); the null image for a descriptor that is not an image or lies
    // outside the user data, the null depth image for a depth use of a
    // format other than Format16 or Format32.
    [[nodiscard]] AmdGpu::Image GetSharp(const Info& info) const;
};
static_assert(sizeof(ImageResource) == 20);

struct SamplerResource {
    u32 sharp_idx{};
    u32 padding0{};
    union {
        std::array<u32, 4> inline_sampler{};
        struct {
            u32 word0_clear_mask;
            u32 word0_set_bits;
            u32 zero[2];
        };
    };
    u8 is_inline : 1 {};
    u8 associated_image : 4 {};
    u8 disable_aniso : 1 {};
    u8 padding1[7]{};
};
static_assert(sizeof(SamplerResource) == 32);

struct FMaskResource {
    u32 sharp_idx{};
};
static_assert(sizeof(FMaskResource) == 4);

using BufferResourceList = FixedList<BufferResource, 40>;
using ImageResourceList = FixedList<ImageResource, 64>;
using SamplerResourceList = FixedList<SamplerResource, 16>;
using FMaskResourceList = FixedList<FMaskResource, 8>;

// Layout of a geometry program's copy shader.
struct CopyShaderData {
    // Ring offset of each dword load -> (attribute, component).
    std::map<u32, std::pair<IR::Attribute, u32>> attr_map;
    u32 num_attrs{0};
    u32 output_vertices{0};
    u32 num_comps{0};
};

// The generated walker of extended user data: reads the guest tables the user
// data points at and writes their words after the 16 user-data words.
using PFN_SrtWalker = void (*)(const u32* user_data, u32* flat_dst);

struct PersistentSrtInfo {
    PFN_SrtWalker walker_func{};
    u64 walker_code_size{};
    u32 flattened_bufsize_dw{16};
    u32 padding{};

    // The 24-byte block, then the walker's code as made (without the fault
    // handler's patches). Reading copies stored code into the walker arena
    // only when it has the generator's forms (see RegisterWalkerCode);
    // anything else is a damaged entry. Code holding a patched load (stored
    // by an earlier build) is stale: false, and no walker.
    void Serialize(Serialization::Archive& ar) const;
    bool Deserialize(Serialization::Archive& ar);
};
static_assert(sizeof(PersistentSrtInfo) == 24);

// The nine words of the tessellation constants.
struct TessConstants {
    std::array<u32, 9> words{};
};
static_assert(sizeof(TessConstants) == 36);

// Per fragment input: primary 1 smooth, 2 no perspective, 3 per vertex (the
// program interpolates from the vertices' values), 4 flat; auxiliary 0
// centre, 5 centroid, 6 per sample.
struct Interpolation {
    u8 primary{};
    u8 auxiliary{};
};

// Set by the precompiler while it translates from a shader dump. Initial-exec
// (the library is loaded with the program): the program lookup's short path
// reads it with one load.
[[gnu::tls_model(
    "initial-exec")]] extern constinit thread_local const std::vector<u32>* g_synthetic_flat;

// Raised by every write that may move or change what a program's Info shows
// of its user data, flattened buffer or code address: each refresh of the
// flattened buffer, each temporary lend of another draw's state to the Info
// and its end, each write of a program's permutations and memos. An answer
// kept from an Info holds only while the count does.
extern std::atomic<u64> g_info_moves;
inline void NoteInfoMoved() {
    g_info_moves.fetch_add(1, std::memory_order_relaxed);
}

// Copies `length` bytes of guest memory at `address` to `destination`; false
// when the range cannot be read. The translation reads guest memory (the
// tessellation constants) only through the installed reader.
using GuestReader = bool (*)(u64 address, void* destination, u64 length);
// Installs the reader (the runtime installs its fault-free guest copy); null
// puts back the default, which refuses null, low and non-canonical ranges
// and copies the rest through the kernel, so an unmapped page is refused.
void SetGuestReader(GuestReader reader);
bool ReadGuest(u64 address, void* destination, u64 length);

// Bytes of the persisted raw image.
constexpr size_t InfoPersistedSize = 3176;

// The bits of an Info's census word: what the program writes that another
// queue or the CPU can observe once the queue's next release has passed.
enum CensusWrites : u32 {
    CensusWritesBuffer = 1u << 0, // stores to or atomically updates a guest buffer
    CensusWritesImage = 1u << 1,  // stores to (or atomically updates) an image
    CensusWritesGds = 1u << 2,    // writes the global data share
};

struct Info {
    BufferResourceList buffers;
    ImageResourceList images;
    SamplerResourceList samplers;
    FMaskResourceList fmasks;

    u32 ud_mask{};
    u32 fetch_shader_sgpr_base{};
    u64 pgm_hash{};
    s32 tess_consts_dword_offset{-1};
    s32 tess_consts_ptr_base{104};
    Stage stage{};
    LogicalStage l_stage{};
    u8 mrt_mask{};
    bool has_fetch_shader{};
    bool has_bitwise_xor{};
    bool has_readconst{};
    u32 persisted_padding{};
    // -- end of the persisted raw image --

    std::span<const u32> user_data;
    std::vector<u32> flattened_ud_buf;
    PersistentSrtInfo srt_info;

    std::array<u8, IR::NumAttributes> loads{};
    std::array<u8, IR::NumAttributes> stores{};
    u32 readconst_types{};
    bool translated_without_dma{};
    CopyShaderData gs_copy_data;
    u32 uses_patches{};
    u64 pgm_base{};

    bool has_storage_images{};
    bool has_discard{};
    bool has_image_gather{};
    bool has_image_query{};
    bool uses_buffer_atomic_float_min_max{};
    bool uses_image_atomic_float_min_max{};
    bool uses_lane_id{};
    bool uses_group_quad{};
    bool uses_group_ballot{};
    IR::Type shared_types{};
    bool uses_fp16{};
    bool uses_fp64{};
    bool uses_pack_10_11_11{};
    bool uses_unpack_10_11_11{};
    bool uses_buffer_int64_atomics{};
    bool uses_shared_int64_atomics{};
    bool stores_tess_level_outer{};
    bool stores_tess_level_inner{};
    bool translation_failed{};
    std::optional<bool> dma_decision;
    std::array<Interpolation, IR::NumParams> fs_interpolation{};
    // The CensusWrites bits of the program, 0 when it writes nothing
    // another queue or the CPU sees. Not in the persisted image: set from
    // the resource lists when the translation ends and when the image is
    // restored (CensusWordOf).
    u32 census_word{};

    Info() = default;
    Info(Stage stage_, LogicalStage l_stage_, u64 pgm_hash_, u64 pgm_base_,
         std::span<const u32> user_data_)
        : pgm_hash{pgm_hash_}, stage{stage_}, l_stage{l_stage_}, user_data{user_data_},
          pgm_base{pgm_base_} {}

    // Component c of the attribute is read / written.
    [[nodiscard]] bool LoadsComponent(IR::Attribute attr, u32 comp) const {
        return (loads[static_cast<size_t>(attr)] >> comp) & 1;
    }
    [[nodiscard]] bool StoresComponent(IR::Attribute attr, u32 comp) const {
        return (stores[static_cast<size_t>(attr)] >> comp) & 1;
    }
    [[nodiscard]] bool Loads(IR::Attribute attr) const {
        return loads[static_cast<size_t>(attr)] != 0;
    }
    [[nodiscard]] bool Stores(IR::Attribute attr) const {
        return stores[static_cast<size_t>(attr)] != 0;
    }

    // Copies the 36 bytes of the tessellation constants from guest memory;
    // a table or constants that cannot be read stop the translation.
    void ReadTessConstantBuffer(TessConstants& out) const;

    // Brings flattened_ud_buf up to date for the current user data (and
    // notes the move).
    void RefreshFlatBuf();
    // The same for an Info no kept answer reads (a lookup's scratch copy).
    void RefreshCopyFlatBuf();
    // Exchanges what the Info shows of its user data, flattened buffer and
    // code address with the caller's (and notes the move): a temporary lend
    // of another draw's state, and its end by the same call again.
    void SwapState(std::span<const u32>& other_user_data, std::vector<u32>& other_flat,
                   u64& other_pgm_base) {
        std::swap(user_data, other_user_data);
        flattened_ud_buf.swap(other_flat);
        std::swap(pgm_base, other_pgm_base);
        NoteInfoMoved();
    }

    // The census word the resource lists give: a written guest buffer, a
    // written image, the global data share (its entry is bound writable for
    // every access, so any use of it counts).
    [[nodiscard]] u32 CensusWordOf() const;

    // The persisted raw image (the first InfoPersistedSize bytes).
    [[nodiscard]] std::span<const u8> PersistedBytes() const;
    // Restores the raw image; false (and nothing changed) when fewer than
    // InfoPersistedSize bytes are given, a stored list count exceeds its
    // list's room, or a stage or buffer type is not one of its enumeration.
    bool LoadPersistedBytes(std::span<const u8> bytes);

    // The stored record: the raw head, the flattened user data (a word list)
    // and the walker. Deserialize throws Serialization::CorruptedEntry for a
    // damaged record and answers false for a stale walker.
    void Serialize(Serialization::Archive& ar) const;
    bool Deserialize(Serialization::Archive& ar);
};

} // namespace Shader

template <>
struct fmt::formatter<Shader::Stage> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::Stage stage, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::StageName(stage), ctx);
    }
};
