// ORVANE_NATIVE_COLOUR_DUMP (see vk_native_colour_dump.h).
#include <atomic>
#include <cstdio>

#include <fmt/format.h>

#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_native_colour_dump.h"

namespace Vulkan {

namespace {

std::atomic<u32> g_dump_pairs{0};

void WriteWords(const std::string& path, std::span<const u32> words) {
    std::FILE* file = Common::FS::OpenStreamForWriting(path, Common::FS::WriteMode::Truncate);
    const size_t bytes = words.size_bytes();
    bool ok = file != nullptr;
    if (ok && bytes != 0) {
        // An empty span skips the write and leaves a file of zero length, which counts as success.
        ok = std::fwrite(words.data(), 1, bytes, file) == bytes;
    }
    if (file != nullptr) {
        // fclose stands first in the condition so the file is closed even after a failed write.
        // Its result matters too, since buffered data may only reach the disk here.
        ok = std::fclose(file) == 0 && ok;
    }
    if (!ok) {
        LOG_WARNING(Render_Vulkan, "NativeColour: could not write the dump {}", path);
    }
}

} // namespace

const std::string& NativeColourDumpFolder() {
    static const std::string folder = [] {
        const char* value = Common::Switch::Env("ORVANE_NATIVE_COLOUR_DUMP");
        // A std::string must not be built from a null pointer, so an unset variable becomes the
        // empty string.
        return std::string(value != nullptr ? value : "");
    }();
    return folder;
}

std::string NativeColourDumpPath(std::string_view folder, u64 hash, std::string_view stage,
                                 std::string_view form) {
    // The hash is padded to 16 digits: 0x1a2b with stage "vs" and form "plain" gives
    // ncol_0000000000001a2b_vs_plain.spv.
    return fmt::format("{}/ncol_{:016x}_{}_{}.spv", folder, hash, stage, form);
}

bool NativeColourDumpClaim(std::string_view folder, bool vertex, bool fetch_attributes,
                           bool narrow_loads) {
    if (folder.empty() || !vertex || !fetch_attributes || !narrow_loads) {
        return false;
    }
    u32 pairs = g_dump_pairs.load(std::memory_order_relaxed);
    while (pairs < kNativeColourDumpPairs) {
        // A failed exchange reloads `pairs`, and the loop tests the limit again. If two threads
        // both read 11, one stores 12 and wins, and the other then sees 12 and returns false.
        if (g_dump_pairs.compare_exchange_weak(pairs, pairs + 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

void NativeColourDumpPair(std::string_view folder, u64 hash, std::string_view stage,
                          std::span<const u32> native,
                          const std::function<std::vector<u32>()>& translate_plain) {
    // Written before the second translation runs, so the native file is already there if that
    // translation throws.
    WriteWords(NativeColourDumpPath(folder, hash, stage, "native"), native);
    const std::vector<u32> plain = translate_plain();
    WriteWords(NativeColourDumpPath(folder, hash, stage, "plain"), plain);
}

} // namespace Vulkan
