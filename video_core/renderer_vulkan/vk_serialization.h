// The byte archive compiled pipelines are stored in: fields appended at a
// cursor when writing, taken from it when reading. Every read checks that
// its bytes remain first, so a truncated, damaged or foreign blob throws
// CorruptedEntry instead of being read past its end; counts are checked
// against what remains before anything is copied or reserved.
#pragma once

#include <cstring>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"

namespace Serialization {

class CorruptedEntry : public std::runtime_error {
public:
    CorruptedEntry() : std::runtime_error{"corrupted shader cache entry"} {}
};

class Archive {
public:
    Archive() = default;
    explicit Archive(std::vector<u8> bytes) : container{std::move(bytes)} {}

    // Moves the cursor by n; returns where it was. Past the end is fatal:
    // readers check their bounds before they move.

    void WriteBytes(const void* data, size_t size);
    // Throws CorruptedEntry when fewer than `size` bytes remain.
    void ReadBytes(void* data, size_t size);

    template <typename T>
    void Write(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        WriteBytes(&value, sizeof(T));
    }
    template <typename T>
    T Read() {
        static_assert(std::is_trivially_copyable_v<T>);
        T value;
        ReadBytes(&value, sizeof(T));
        return value;
    }

    // A word list: u64 count, then the words. Reading appends to `out`.
    void WriteWords(std::span<const u32> words);
    void ReadWords(std::vector<u32>& out);

    size_t Remaining() const {
        return container.size() - offset;
    }
    u32 Offset() const {
        return offset;
    }
    const std::vector<u8>& Container() const {
        return container;
    }

private:
    u32 offset{};
    std::vector<u8> container;
};

void Serialize(Archive& ar, const Vulkan::GraphicsPipelineKey& key);
void Deserialize(Archive& ar, Vulkan::GraphicsPipelineKey& key);
void Serialize(Archive& ar, Vulkan::ComputePipelineKey key);
void Deserialize(Archive& ar, Vulkan::ComputePipelineKey& key);

} // namespace Serialization
