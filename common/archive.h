// Serialization::Archive: the byte buffer with a 32-bit cursor in which the
// shader and pipeline cache's records are written and read. Fields are
// appended at the cursor when writing and taken from it when reading. Every
// read checks that its bytes remain first, so a truncated, damaged or
// foreign blob throws CorruptedEntry instead of being read past its end;
// counts are checked against what remains before anything is copied or
// reserved.
#pragma once

#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/types.h"

namespace Serialization {

class CorruptedEntry : public std::runtime_error {
public:
    CorruptedEntry() : std::runtime_error{"corrupted shader cache entry"} {}
};

class Archive {
public:
    Archive() = default;
    explicit Archive(std::vector<u8> bytes) : container{std::move(bytes)} {}

    // Moves the cursor by n; returns where it was. Past the end is the fatal
    // "Invalid or corrupted deserialization container/shader cache": readers
    // check their bounds before they move.
    u32 Advance(u64 n);

    void WriteBytes(const void* data, size_t size);
    // Throws CorruptedEntry (the cursor unmoved) when fewer than `size` bytes
    // remain.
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

    // A list of raw entries: u64 count, then the entries. Reading checks
    // each entry's bytes before taking it and appends to `out`.
    template <typename Container>
    void WriteList(const Container& entries) {
        using T = typename Container::value_type;
        static_assert(std::is_trivially_copyable_v<T>);
        Write<u64>(entries.size());
        WriteBytes(entries.data(), entries.size() * sizeof(T));
    }
    template <typename T, typename Container>
    void ReadList(Container& out) {
        static_assert(std::is_trivially_copyable_v<T>);
        const u32 start = offset;
        const u64 count = Read<u64>();
        if (count > Remaining() / sizeof(T)) {
            offset = start;
            throw CorruptedEntry{};
        }
        for (u64 i = 0; i < count; ++i) {
            out.push_back(Read<T>());
        }
    }

    // A text: u64 length, then the bytes.
    void WriteText(std::string_view text);
    std::string ReadText();

    size_t Remaining() const {
        return container.size() - offset;
    }
    u32 Offset() const {
        return offset;
    }
    const std::vector<u8>& Container() const {
        return container;
    }
    std::vector<u8>& Container() {
        return container;
    }
    // The bytes at the cursor (Remaining() of them).
    const u8* Cursor() const {
        return container.data() + offset;
    }

private:
    u32 offset{};
    std::vector<u8> container;
};

} // namespace Serialization
