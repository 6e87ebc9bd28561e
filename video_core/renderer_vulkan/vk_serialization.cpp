/*
 * Turns pipeline keys and the extra state of pipelines into a flat run of bytes and back, in the
 * host's own struct layout and without tags or field names. A field is known by its position
 * alone, so each Serialize and its Deserialize must handle the same fields in the same order.
 * Everything passes through WriteBytes and ReadBytes, which share one 32-bit cursor. Bad input is
 * reported by a CorruptedEntry that travels up through the callers, not by a return value.
 */
#include "video_core/renderer_vulkan/vk_serialization.h"

#include <limits>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"

namespace Serialization {

void Archive::WriteBytes(const void* data, size_t size) {
    // The sum is made in 64 bits, so it cannot wrap before it is compared with the range of the
    // u32 cursor.
    ASSERT_MSG(offset + u64{size} <= std::numeric_limits<u32>::max(),
               "A stored blob must stay below 4 GiB");
    // Grows the buffer only when needed; a cursor inside existing data overwrites it in place.
    if (container.size() < offset + size) {
        container.resize(offset + size);
    }
    // An empty list may hand over a null pointer, which memcpy does not allow even for zero bytes.
    if (size != 0) {
        std::memcpy(container.data() + offset, data, size);
    }
    offset += static_cast<u32>(size);
}

void Archive::ReadBytes(void* data, size_t size) {
    // Checked before the copy, so a failed read leaves both the cursor and `data` untouched.
    if (size > Remaining()) {
        throw CorruptedEntry{};
    }
    if (size != 0) {
        std::memcpy(data, container.data() + offset, size);
    }
    offset += static_cast<u32>(size);
}

void Archive::WriteWords(std::span<const u32> words) {
    Write<u64>(words.size());
    WriteBytes(words.data(), words.size_bytes());
}

void Archive::ReadWords(std::vector<u32>& out) {
    const u32 start = offset;
    const u64 count = Read<u64>();
    // A count past the blob's end is found before anything is reserved.
    if (count > Remaining() / sizeof(u32)) {
        // Puts the cursor back before the count, as if nothing had been read. The test divides
        // instead of multiplying, so a huge count cannot overflow: with 10 bytes left, 2 words
        // pass and 3 do not.
        offset = start;
        throw CorruptedEntry{};
    }
    const size_t first = out.size();
    out.resize(first + count);
    ReadBytes(out.data() + first, count * sizeof(u32));
}

// Stored as raw bytes, so any change to the key's members or their order makes older blobs
// unreadable or misread.
void Serialize(Archive& ar, const Vulkan::GraphicsPipelineKey& key) {
    ar.Write(key);
}

void Deserialize(Archive& ar, Vulkan::GraphicsPipelineKey& key) {
    key = ar.Read<Vulkan::GraphicsPipelineKey>();
}

void Serialize(Archive& ar, Vulkan::ComputePipelineKey key) {
    ar.Write<u64>(key);
}

void Deserialize(Archive& ar, Vulkan::ComputePipelineKey& key) {
    key = ar.Read<u64>();
}

namespace {

// A fixed-capacity list as stored: every entry slot (unused ones zero),
// then the u64 count.
template <typename T>
void WriteFixedList(Archive& ar, const Vulkan::AttributeList<T>& list) {
    // Zeroed first, so unused slots have fixed contents and equal lists give equal bytes. The
    // record's size does not depend on the count.
    std::array<T, 32> entries{};
    std::copy(list.begin(), list.end(), entries.begin());
    ar.Write(entries);
    ar.Write<u64>(list.size());
}

// A count beyond the list's capacity is a damaged entry, never a length.
template <typename T>
void ReadFixedList(Archive& ar, Vulkan::AttributeList<T>& list) {
    const auto entries = ar.Read<std::array<T, 32>>();
    const u64 count = ar.Read<u64>();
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
    // Its pointers are stored as the pipeline fills them: null.
    vk::PipelineMultisampleStateCreateInfo state = multisample_state;
    state.pNext = nullptr;
    state.pSampleMask = nullptr;
    ar.Write(state);
    ar.WriteWords(tcs_spirv);
    ar.WriteWords(tes_spirv);
    ar.WriteWords(image_binding_counts);
}

// The fixed lists are replaced, but ReadWords appends, so the word vectors must be empty on entry
// or old words stay in front. The result is always true; damage shows as an exception, with the
// fields read so far already changed.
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

// Appends too, so image_binding_counts is expected to be empty beforehand.
bool ComputeSerializationSupport::Deserialize(Archive& ar) {
    ar.ReadWords(image_binding_counts);
    return true;
}

} // namespace Vulkan
