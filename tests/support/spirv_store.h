// Compiled GLSL kept in a folder across the test programs' processes, so that
// the many probes compiling the same host shaders (the tiling passes'
// variants above all) compile each one once a build. The test side hands the
// folder to its probes (TOVI_SPIRV_STORE, see subprocess.h); a probe installs
// the store before it compiles anything.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace testing_support {

// A file per digest: a header of six words of 64 bits (a magic, the digest,
// the word count and a checksum of the words), then the words. A file is
// written whole under a name of its own and then renamed, so that a reader
// finds the old file, the new one or none. A file that does not read back
// whole (its size, magic, digest or checksum wrong) is taken as no file, and
// the next save of its digest replaces it. Failures to write are dropped: the
// compile has its words either way.
class SpirvFolderStore final : public Vulkan::GlslWordStore {
public:
    static constexpr u64 kMagic = 0x3156'5053'4956'4f54ull; // "TOVISPV1"
    static constexpr std::size_t kHeaderBytes = 6 * sizeof(u64);
    // Far beyond any host shader; a count above it is a damaged file.
    static constexpr u64 kMaxWords = u64{1} << 24;

    explicit SpirvFolderStore(std::string folder_) : folder{std::move(folder_)} {}

    std::string PathOf(const Digest& digest) const {
        return fmt::format("{}/{:016x}{:016x}.spv", folder, digest[1], digest[0]);
    }

    std::optional<std::vector<u32>> Load(const Digest& digest) override {
        // Opened without waiting, so that a fifo in the file's place (or a
        // link to one) is no file rather than a reader stopped for a writer;
        // only a regular file is read.
        const int fd = open(PathOf(digest).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return std::nullopt;
        }
        struct stat status {};
        std::FILE* const file =
            fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? fdopen(fd, "rb") : nullptr;
        if (file == nullptr) {
            close(fd);
            return std::nullopt;
        }
        const u64 size = static_cast<u64>(status.st_size);
        std::optional<std::vector<u32>> result;
        u64 header[6]{};
        if (std::fread(header, sizeof(header), 1, file) == 1 && header[0] == kMagic &&
            header[1] == digest[0] && header[2] == digest[1] && header[3] <= kMaxWords &&
            size == kHeaderBytes + header[3] * sizeof(u32) && header[5] == 0) {
            std::vector<u32> words(header[3]);
            char extra;
            if (std::fread(words.data(), sizeof(u32), words.size(), file) == words.size() &&
                std::fread(&extra, 1, 1, file) == 0 && Checksum(words) == header[4]) {
                result = std::move(words);
            }
        }
        std::fclose(file);
        return result;
    }

    void Save(const Digest& digest, std::span<const u32> words) override {
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        const std::string path = PathOf(digest);
        const std::string temporary =
            fmt::format("{}.{}.{}", path, getpid(), next_temporary.fetch_add(1));
        std::FILE* const file = std::fopen(temporary.c_str(), "wb");
        if (file == nullptr) {
            return;
        }
        const u64 header[6] = {kMagic, digest[0], digest[1], words.size(), Checksum(words), 0};
        bool written = std::fwrite(header, sizeof(header), 1, file) == 1 &&
                       std::fwrite(words.data(), sizeof(u32), words.size(), file) == words.size();
        written = std::fclose(file) == 0 && written;
        if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
            std::remove(temporary.c_str());
        }
    }

    // FNV-1a over the words' bytes.
    static u64 Checksum(std::span<const u32> words) {
        u64 hash = 0xcbf2'9ce4'8422'2325ull;
        for (const u32 word : words) {
            for (int shift = 0; shift < 32; shift += 8) {
                hash = (hash ^ ((word >> shift) & 0xff)) * 0x100'0000'01b3ull;
            }
        }
        return hash;
    }

private:
    std::string folder;
    // One count for every store in the process: two stores on one folder
    // (the tests make several) never write under one temporary name.
    inline static std::atomic<u64> next_temporary{0};
};

// Installs a folder store at TOVI_SPIRV_STORE for the rest of the process,
// when the variable names a folder; at most once.
inline void InstallSpirvStore() {
    static const bool installed = [] {
        const char* const folder = std::getenv("TOVI_SPIRV_STORE");
        if (folder == nullptr || *folder == '\0') {
            return false;
        }
        static SpirvFolderStore store{folder};
        Vulkan::SetGlslWordStore(&store);
        return true;
    }();
    static_cast<void>(installed);
}

} // namespace testing_support
