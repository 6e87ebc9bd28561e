/*
 * Moves data between callers and one byte vector at a shared cursor. Word lists and texts are a
 * u64 count or length followed by the raw bytes. No type tag is stored, so reads must follow the
 * order of the writes.
 */
#include "common/archive.h"

#include <limits>

#include "common/assert.h"

namespace Serialization {

u32 Archive::Advance(u64 n) {
    const u32 before = offset;
    ASSERT_MSG(n <= Remaining(), "Invalid or corrupted deserialization container/shader cache");
    offset += static_cast<u32>(n);
    return before;
}

void Archive::WriteBytes(const void* data, size_t size) {
    ASSERT_MSG(offset + u64{size} <= std::numeric_limits<u32>::max(),
               "A stored blob must stay below 4 GiB");
    // Grows only when the write passes the end; a write inside existing bytes overwrites them and
    // keeps the tail.
    if (container.size() < offset + size) {
        container.resize(offset + size);
    }
    if (size != 0) {
        std::memcpy(container.data() + offset, data, size);
    }
    offset += static_cast<u32>(size);
}

void Archive::ReadBytes(void* data, size_t size) {
    if (size > Remaining()) {
        throw CorruptedEntry{};
    }
    if (size != 0) {
        std::memcpy(data, container.data() + offset, size);
    }
    Advance(size);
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
        // Read<u64> has moved the cursor by 8; putting it back leaves a failed read without
        // effect.
        offset = start;
        throw CorruptedEntry{};
    }
    // With 3 words in out and a count of 2, out grows to 5 and filling starts at index 3.
    const size_t first = out.size();
    out.resize(first + count);
    ReadBytes(out.data() + first, count * sizeof(u32));
}

void Archive::WriteText(std::string_view text) {
    Write<u64>(text.size());
    WriteBytes(text.data(), text.size());
}

std::string Archive::ReadText() {
    const u32 start = offset;
    const u64 length = Read<u64>();
    if (length > Remaining()) {
        offset = start;
        throw CorruptedEntry{};
    }
    std::string text(reinterpret_cast<const char*>(Cursor()), length);
    Advance(length);
    return text;
}

} // namespace Serialization
