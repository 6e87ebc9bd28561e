// ORVANE_NATIVE_COLOUR_DUMP: which recompiled stages are dumped (the
// vertex stage of a pipeline with fetch-subroutine attributes that reads a
// buffer with narrow loads, 12 per process), the file names, and the two
// word streams written into the folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/pipeline_cache/vk_native_colour_dump.h"

namespace {

using namespace Vulkan;

std::vector<u32> ReadWords(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

TEST(NativeColourDump, FileNames) {
    EXPECT_EQ(NativeColourDumpPath("dumps", 0x1234abcd, "vs", "native"),
              "dumps/ncol_000000001234abcd_vs_native.spv");
    EXPECT_EQ(NativeColourDumpPath("/tmp/x", ~u64{0}, "vs", "plain"),
              "/tmp/x/ncol_ffffffffffffffff_vs_plain.spv");
}

// Every condition refuses on its own; twelve stages are dumped, the
// thirteenth is not. The pairs of the process are taken here.
TEST(NativeColourDump, SelectedVertexStagesTwelveTimes) {
    struct Row {
        const char* folder;
        bool vertex, fetch, narrow;
    };
    for (const Row row : {Row{"", true, true, true}, Row{"d", false, true, true},
                          Row{"d", true, false, true}, Row{"d", true, true, false}}) {
        EXPECT_FALSE(NativeColourDumpClaim(row.folder, row.vertex, row.fetch, row.narrow))
            << row.folder << row.vertex << row.fetch << row.narrow;
    }
    u32 claimed = 0;
    for (u32 i = 0; i < 20; ++i) {
        claimed += NativeColourDumpClaim("d", true, true, true) ? 1 : 0;
    }
    EXPECT_EQ(claimed, kNativeColourDumpPairs);
}

// Both streams land in the folder under their names, the plain one made
// by the translation callback; an unwritable folder is reported, not fatal.
TEST(NativeColourDump, WritesTheNativeAndPlainWords) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("ncol_dump_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::vector<u32> native = {0x07230203, 0x00010000, 1, 2, 3};
    const std::vector<u32> plain = {0x07230203, 0x00010000, 9};
    u32 translations = 0;
    NativeColourDumpPair(folder.string(), 0xabc, "vs", native, [&] {
        ++translations;
        return plain;
    });
    EXPECT_EQ(translations, 1u);
    EXPECT_EQ(ReadWords(folder / "ncol_0000000000000abc_vs_native.spv"), native);
    EXPECT_EQ(ReadWords(folder / "ncol_0000000000000abc_vs_plain.spv"), plain);
    std::filesystem::remove_all(folder);

    NativeColourDumpPair((folder / "missing" / "deeper").string(), 0xabc, "vs", native,
                         [&] { return plain; });
    EXPECT_FALSE(std::filesystem::exists(folder));
}

} // namespace
