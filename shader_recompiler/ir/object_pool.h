// A chunked object pool: objects are made one by one and released all at
// once. The IR's instructions and blocks, and the front end's graph blocks,
// live in pools like this for the length of one translation.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace Common {

template <typename T>
requires std::is_destructible_v<T>
class ObjectPool {
public:
    explicit ObjectPool(size_t chunk_size = 8192) : new_chunk_size{chunk_size} {
        node = &chunks.emplace_back(new_chunk_size);
    }

    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    // Constructs an object in the next free slot, adding a chunk when the
    // current one is full.
    template <typename... Args>
    requires std::is_constructible_v<T, Args...>
    [[nodiscard]] T* Create(Args&&... args) {
        return std::construct_at(Memory(), std::forward<Args>(args)...);
    }

    // Destroys every object. When the first chunk was full, all chunks are
    // squashed into one first chunk big enough for everything they held;
    // otherwise the first chunk is emptied and the others dropped.
    void ReleaseContents() {
        if (chunks.empty()) {
            return;
        }
        Chunk& root{chunks.front()};
        if (root.used_objects == root.num_objects) {
            size_t total_objects{root.num_objects};
            for (size_t i = 1; i < chunks.size(); ++i) {
                total_objects += new_chunk_size;
            }
            chunks.clear();
            chunks.emplace_back(total_objects);
        } else {
            root.Release();
            chunks.erase(chunks.begin() + 1, chunks.end());
        }
        chunks.shrink_to_fit();
        node = &chunks.front();
    }

    [[nodiscard]] size_t NumChunks() const noexcept {
        return chunks.size();
    }

private:
    struct NonTrivialDummy {
        NonTrivialDummy() noexcept {}
    };

    union Storage {
        Storage() noexcept {}
        ~Storage() noexcept {}

        NonTrivialDummy dummy{};
        T object;
    };

    struct Chunk {
        explicit Chunk(size_t size)
            : num_objects{size}, storage{std::make_unique<Storage[]>(size)} {}

        Chunk(Chunk&&) noexcept = default;
        Chunk& operator=(Chunk&&) noexcept = default;

        ~Chunk() {
            Release();
        }

        void Release() {
            if (storage) {
                for (size_t i = 0; i < used_objects; ++i) {
                    std::destroy_at(&storage[i].object);
                }
            }
            used_objects = 0;
        }

        size_t used_objects{};
        size_t num_objects{};
        std::unique_ptr<Storage[]> storage;
    };

    [[nodiscard]] T* Memory() {
        Chunk* const chunk{FreeChunk()};
        return &chunk->storage[chunk->used_objects++].object;
    }

    [[nodiscard]] Chunk* FreeChunk() {
        if (node->used_objects != node->num_objects) {
            return node;
        }
        node = &chunks.emplace_back(new_chunk_size);
        return node;
    }

    Chunk* node{};
    std::vector<Chunk> chunks;
    size_t new_chunk_size{};
};

} // namespace Common
