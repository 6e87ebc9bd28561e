/*
 * Derives a 64-bit seed from an executable's contents. SegmentSeed finds the ELF image, directly
 * or behind a wrapper header, and hashes its executable segments one after another; 0 from it
 * means that it found none or could not follow the layout. ShaderSeed then hashes the whole file
 * instead, so 0 is also the result for an empty or unreadable file.
 */
#include "shim/shader_seed.h"

#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <xxhash.h>

#include "common/io_file.h"

namespace ToviStartup {

namespace {

constexpr u8 WrapperMagic[4] = {0x4F, 0x15, 0x3D, 0x1D};
constexpr u8 ElfMagic[4] = {0x7F, 0x45, 0x4C, 0x46};

// Little-endian reads, bounded by the file.
template <typename T>
std::optional<T> Read(std::span<const u8> file, u64 offset) {
    // The offset comes from the file and may be huge. Checking it before subtracting avoids a sum
    // that could wrap past the end.
    if (offset > file.size() || file.size() - offset < sizeof(T)) {
        return std::nullopt;
    }
    T value;
    std::memcpy(&value, file.data() + offset, sizeof(T));
    return value;
}

u64 SegmentSeed(std::span<const u8> file) {
    u64 elf = 0;
    u64 wrapped_segments = 0;
    if (file.size() >= 4 && std::memcmp(file.data(), WrapperMagic, 4) == 0) {
        const auto count = Read<u16>(file, 24);
        if (!count) {
            return 0;
        }
        wrapped_segments = *count;
        // The ELF image follows a 32-byte header and one 32-byte entry per segment: with 3 entries
        // it starts at 128.
        elf = 32 + 32 * wrapped_segments;
    }
    if (elf > file.size() || file.size() - elf < 64 ||
        std::memcmp(file.data() + elf, ElfMagic, 4) != 0) {
        return 0;
    }
    // These reads can be dereferenced unchecked, because at least 64 bytes are known to follow
    // `elf`.
    const u64 phoff = *Read<u64>(file, elf + 32);
    const u16 phentsize = *Read<u16>(file, elf + 54);
    const u16 phnum = *Read<u16>(file, elf + 56);
    if (phentsize < 56 || phnum == 0) {
        return 0;
    }
    u64 seed = 0;
    for (u64 i = 0; i < phnum; ++i) {
        const u64 header = elf + phoff + i * phentsize;
        if (header < elf) {
            return 0; // wrapped around
        }
        const auto type = Read<u32>(file, header);
        const auto flags = Read<u32>(file, header + 4);
        const auto p_offset = Read<u64>(file, header + 8);
        const auto filesz = Read<u64>(file, header + 32);
        if (!type || !flags || !p_offset || !filesz) {
            return 0;
        }
        // Only loadable segments (type 1) with the execute flag and some file content count.
        if (*type != 1 || (*flags & 1) == 0 || *filesz == 0) {
            continue;
        }
        // In a wrapped file the data lies where the matching entry says, not at the program
        // header's offset.
        u64 offset = *p_offset;
        if (wrapped_segments > 0) {
            bool found = false;
            for (u64 j = 0; j < wrapped_segments && !found; ++j) {
                const u64 entry = 32 + 32 * j;
                const auto entry_flags = Read<u64>(file, entry);
                const auto entry_offset = Read<u64>(file, entry + 8);
                const auto entry_size = Read<u64>(file, entry + 16);
                if (!entry_flags || !entry_offset || !entry_size) {
                    return 0;
                }
                const u32 low = static_cast<u32>(*entry_flags);
                // The entry names its program header from bit 20 up: 0x200800 has 0x800 set and
                // belongs to header 2.
                if ((low & 0x800) != 0 && (low >> 20) == i && *entry_size == *filesz) {
                    offset = *entry_offset;
                    found = true;
                }
            }
            if (!found) {
                return 0;
            }
        }
        if (offset > file.size() || file.size() - offset < *filesz) {
            return 0;
        }
        // Each hash seeds the next, so the order of the segments matters as well as their bytes.
        seed = XXH3_64bits_withSeed(file.data() + offset, *filesz, seed);
    }
    return seed;
}

} // namespace

u64 ShaderSeed(std::span<const u8> file) {
    const u64 seed = SegmentSeed(file);
    if (seed != 0 || file.empty()) {
        return seed;
    }
    return XXH3_64bits_withSeed(file.data(), file.size(), 0);
}

u64 ShaderSeedOfFile(const std::filesystem::path& path) {
    // The game's executable, whatever its size.
    const std::optional<std::string> bytes =
        Common::FS::ReadRegularFile(path, std::numeric_limits<u64>::max());
    if (!bytes) {
        return ShaderSeed({});
    }
    return ShaderSeed({reinterpret_cast<const u8*>(bytes->data()), bytes->size()});
}

} // namespace ToviStartup
