/*
 * Moves pipeline keys, pipeline support data and stage specializations into and out of an Archive.
 * Each reader takes values back in the same order and widths in which its writer put them, and no
 * field names are stored, so a change on one side needs the same change on the other. Values that
 * do not fit raise CorruptedEntry instead of returning false. The throw can come after some
 * members were already overwritten, so an object whose read failed must be dropped.
 */
#include "video_core/renderer_vulkan/pipeline/vk_serialization.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "common/assert.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/keys/vk_specialization.h"

namespace Serialization {

// The key is stored as a single block, so a new, moved or resized member changes the stored
// format.
void Serialize(Archive& ar, const Vulkan::GraphicsPipelineKey& key) {
    ar.Write(key);
}

void Deserialize(Archive& ar, Vulkan::GraphicsPipelineKey& key) {
    key = ar.Read<Vulkan::GraphicsPipelineKey>();
}

void Serialize(Archive& ar, Vulkan::ComputePipelineKey key) {
    // The explicit u64 fixes the stored width, whatever integer type the key itself has.
    ar.Write<u64>(key);
}

void Deserialize(Archive& ar, Vulkan::ComputePipelineKey& key) {
    key = ar.Read<u64>();
}

namespace {

// The raw blocks of the stored records; a change of any of these sizes
// changes the stored format.
static_assert(sizeof(std::array<vk::VertexInputAttributeDescription, 32>) + 8 == 520);
// A list record is 32 slots plus the u64 count: here 32 * 12 + 8 = 392 bytes, and 32 * 16 + 8 =
// 520 for the attributes above.
static_assert(sizeof(std::array<vk::VertexInputBindingDescription, 32>) + 8 == 392);
static_assert(sizeof(std::array<vk::VertexInputBindingDivisorDescriptionEXT, 32>) + 8 == 264);
static_assert(sizeof(vk::PipelineMultisampleStateCreateInfo) == 48);
static_assert(sizeof(Shader::Backend::Bindings) == 12);
static_assert(sizeof(Shader::RuntimeInfo) == 248);
static_assert(sizeof(Vulkan::GraphicsPipelineKey) == 344);

// A fixed-capacity list as stored: every entry slot (unused ones zero),
// then the u64 count.
template <typename T>
void WriteFixedList(Archive& ar, const Vulkan::AttributeList<T>& list) {
    // Zeroed slots make equal lists give equal bytes, with no leftovers from the stack.
    std::array<T, 32> entries{};
    std::copy(list.begin(), list.end(), entries.begin());
    ar.Write(entries);
    ar.Write<u64>(list.size());
}

// A count beyond the list's capacity is a damaged entry, never a length.
template <typename T>
void ReadFixedList(Archive& ar, Vulkan::AttributeList<T>& list) {
    // All 32 slots are read whatever the count says, so the next record starts at the same
    // distance for short and full lists.
    const auto entries = ar.Read<std::array<T, 32>>();
    const u64 count = ar.Read<u64>();
    // Checked before the iterator is advanced: 32 still passes, 33 throws instead of reading past
    // the array.
    if (count > entries.size()) {
        throw CorruptedEntry{};
    }
    list.assign(entries.begin(), entries.begin() + count);
}

} // namespace

} // namespace Serialization

namespace Vulkan {

using Serialization::Archive;

void GraphicsSerializationSupport::Serialize(Archive& ar) const {
    Serialization::WriteFixedList(ar, vertex_attributes);
    Serialization::WriteFixedList(ar, vertex_bindings);
    Serialization::WriteFixedList(ar, vertex_divisors);
    // Its pointers are stored as the pipeline fills them: null; the padding
    // after the structure type is stored as zero.
    vk::PipelineMultisampleStateCreateInfo state = multisample_state;
    // An address from this run would mean nothing to a later one, and would make equal states
    // differ in their bytes.
    state.pNext = nullptr;
    state.pSampleMask = nullptr;
    std::array<u8, sizeof(state)> raw{};
    std::memcpy(raw.data(), &state, raw.size());
    // The structure type takes bytes 0 to 3 and pNext starts at byte 8, so this clears bytes 4 to
    // 7, which the copy may have filled with anything.
    std::memset(raw.data() + sizeof(vk::StructureType), 0,
                offsetof(VkPipelineMultisampleStateCreateInfo, pNext) - sizeof(vk::StructureType));
    ar.Write(raw);
    ar.WriteWords(tcs_spirv);
    ar.WriteWords(tes_spirv);
    ar.WriteWords(image_binding_counts);
}

bool GraphicsSerializationSupport::Deserialize(Archive& ar) {
    Serialization::ReadFixedList(ar, vertex_attributes);
    Serialization::ReadFixedList(ar, vertex_bindings);
    Serialization::ReadFixedList(ar, vertex_divisors);
    multisample_state = ar.Read<vk::PipelineMultisampleStateCreateInfo>();
    // Whatever a blob holds, the structure never points anywhere.
    multisample_state.sType = vk::StructureType::ePipelineMultisampleStateCreateInfo;
    multisample_state.pNext = nullptr;
    multisample_state.pSampleMask = nullptr;
    ar.ReadWords(tcs_spirv);
    ar.ReadWords(tes_spirv);
    ar.ReadWords(image_binding_counts);
    return true;
}

void ComputeSerializationSupport::Serialize(Archive& ar) const {
    ar.WriteWords(image_binding_counts);
}

bool ComputeSerializationSupport::Deserialize(Archive& ar) {
    ar.ReadWords(image_binding_counts);
    return true;
}

} // namespace Vulkan

namespace Shader {

void StageSpecialization::Serialize(Serialization::Archive& ar) const {
    ar.Write(start);
    ar.Write(runtime_info);
    ar.WriteText(used_mask.to_string());
    if (fetch_data) {
        // The reader only tests this word against zero, which stands for no fetch data.
        ar.Write<u64>(40);
        fetch_data->Serialize(ar);
    } else {
        ar.Write<u64>(0);
    }
    ar.WriteList(attrib_entries);
    ar.WriteList(buffer_entries);
    ar.WriteList(image_entries);
    ar.WriteList(fmask_entries);
    ar.WriteList(sampler_entries);
}

bool StageSpecialization::Deserialize(Serialization::Archive& ar) {
    start = ar.Read<Backend::Bindings>();
    runtime_info = ar.Read<RuntimeInfo>();
    // Counts that index fixed arrays of the record or of the translation
    // must fit them: a stored record is outside input.
    const RuntimeInfo& r = runtime_info;
    // Each stage's count is compared only when the record is of that stage; the user data count is
    // checked for them all.
    const bool counts_fit =
        r.user_data_count <= 16 &&
        (r.stage != Stage::Fragment || r.fs_info.input_count <= r.fs_info.inputs.size()) &&
        (r.stage != Stage::Vertex || r.vs_info.output_count <= r.vs_info.outputs.size()) &&
        (r.stage != Stage::Geometry || r.gs_info.output_count <= r.gs_info.outputs.size());
    if (static_cast<u32>(runtime_info.stage) >= MaxStageTypes || !counts_fit) {
        throw Serialization::CorruptedEntry{};
    }
    const std::string mask = ar.ReadText();
    const size_t bits = std::min<size_t>(mask.size(), 128);
    used_mask.reset();
    for (size_t i = 0; i < bits; ++i) {
        if (mask[i] == '1') {
            // The text has the highest bit first, so the position is mirrored: for "0100", bits is
            // 4 and the '1' at i = 1 sets bit 2.
            used_mask.set(bits - 1 - i);
        } else if (mask[i] != '0') {
            throw Serialization::CorruptedEntry{};
        }
    }
    if (ar.Read<u64>() != 0) {
        Gcn::FetchShaderData data;
        data.Deserialize(ar);
        fetch_data = std::move(data);
    }
    ar.ReadList<AttribEntry>(attrib_entries);
    ar.ReadList<BufferEntry>(buffer_entries);
    ar.ReadList<ImageEntry>(image_entries);
    ar.ReadList<FmaskEntry>(fmask_entries);
    ar.ReadList<SamplerEntry>(sampler_entries);
    return true;
}

} // namespace Shader
