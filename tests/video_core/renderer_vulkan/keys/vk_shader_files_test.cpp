// Shader dumps and patch files in a scratch user folder (TOVI_GPU_USER_DIR):
// file names, the single-shader dump written once, patch files refused for
// what they are (too short, not whole words, no SPIR-V magic, outside the
// patch folder, too large), lookup by source and the prefix search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/path_util.h"
#include "video_core/renderer_vulkan/keys/vk_shader_files.h"

namespace {

// The Info lines are part of what is checked (set before anything logs).
const bool kInfoLog = setenv("TOVI_GPU_LOG", "info", 1) == 0;

// ctest runs each case as a process of its own, in parallel: every process
// takes a user folder of its own under the one the build names, since the
// cases clear and fill the same dump and patch folders.
const bool kOwnUserDir = [] {
    // The string built from this pointer is a copy, taken before setenv replaces the variable,
    // because the memory getenv points to may not outlive that change.
    const char* base = std::getenv("TOVI_GPU_USER_DIR");
    // With "out" in the variable and process 412 this gives "out/412"; with the variable unset it
    // gives "user/412".
    const std::string dir =
        std::string(base != nullptr ? base : "user") + "/" + std::to_string(getpid());
    return setenv("TOVI_GPU_USER_DIR", dir.c_str(), 1) == 0;
}();

namespace fs = std::filesystem;
using namespace Vulkan::ShaderFiles;
using Shader::Stage;

// Creates missing parent folders and replaces earlier content. An empty vector still leaves a file
// of zero bytes, which the "empty" patch case needs, since a missing file is a different case that
// gives no warning.
void WriteBytes(const fs::path& path, const std::vector<u8>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Stores the words in the host's byte order, four bytes each.
void WriteWords(const fs::path& path, const std::vector<u32>& words) {
    std::vector<u8> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    WriteBytes(path, bytes);
}

// The count is rounded down, so a file of 14 bytes would read as 3 words and the odd bytes would
// go unnoticed. A missing file makes file_size throw, which fails the test at that point.
std::vector<u32> ReadWords(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<u32> words(fs::file_size(path) / 4);
    file.read(reinterpret_cast<char*>(words.data()),
              static_cast<std::streamsize>(words.size() * 4));
    return words;
}

// Gives each case absent dump and patch folders and puts the switches back afterwards. GetSwitches
// returns a reference to shared state, so a change made by one case would otherwise reach the next
// one in the same process.
class ShaderFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved = GetSwitches();
        // The error_code overload keeps a failed removal from throwing. The folders are not
        // created again here: some cases check what happens while they are absent.
        std::error_code ec;
        fs::remove_all(DumpDir(), ec);
        fs::remove_all(PatchDir(), ec);
    }
    void TearDown() override {
        GetSwitches() = saved;
    }
    Switches saved;
};

// A bare SPIR-V header of five words (20 bytes): magic, version 1.3, generator 0, id bound 5 and
// schema 0, with no instructions after it.
const std::vector<u32> kModule{kSpirvMagic, 0x00010300, 0, 5, 0};

TEST_F(ShaderFilesTest, Names) {
    EXPECT_EQ(ShaderName(Stage::Vertex, 0x12ab, 2), "vs_0x00000000000012ab_2");
    EXPECT_EQ(ShaderName(Stage::Compute, 0xA16FA93A, std::nullopt), "cs_0x00000000a16fa93a");
    // Index 0 is still written as "_0"; only nullopt drops the suffix.
    EXPECT_EQ(ShaderName(Stage::Export, 1, 0), "es_0x0000000000000001_0");
    // The folders lie in the user folder's "shader".
    EXPECT_EQ(DumpDir(), Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps");
    EXPECT_EQ(PatchDir().filename(), "patch");
}

TEST_F(ShaderFilesTest, DumpsOnlyWithTheSwitch) {
    GetSwitches().dump = false;
    DumpShader(kModule, 0x12ab, Stage::Vertex, 2, "spv");
    // With the switch off not even the folder may appear, which holds only because SetUp removed
    // it.
    EXPECT_FALSE(fs::exists(DumpDir()));
    GetSwitches().dump = true;
    const std::vector<u32> code{1, 2, 3};
    // Same hash, stage and index as the next call, so the extension alone keeps the two files
    // apart. These words have no magic and must still come back unchanged.
    DumpShader(code, 0x12ab, Stage::Vertex, 2, "bin");
    DumpShader(kModule, 0x12ab, Stage::Vertex, 2, "spv");
    EXPECT_EQ(ReadWords(DumpDir() / "vs_0x00000000000012ab_2.bin"), code);
    EXPECT_EQ(ReadWords(DumpDir() / "vs_0x00000000000012ab_2.spv"), kModule);
}

TEST_F(ShaderFilesTest, TheSingleShaderDumpIsWrittenOnce) {
    GetSwitches().dump_one_hash = 0x12ab;
    testing::internal::CaptureStderr();
    DumpOneShader(kModule, 0x12ab, Stage::Vertex, 2, "compiled");
    // Same name but a single word of content, so a second write would show up in the comparison
    // with kModule below.
    DumpOneShader(std::vector<u32>{kSpirvMagic}, 0x12ab, Stage::Vertex, 2, "compiled");
    DumpOneShader(kModule, 0x12ac, Stage::Vertex, 2, "compiled"); // another hash
    DumpOneShader({}, 0x12ab, Stage::Vertex, 3, "compiled");      // no code
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadWords(DumpDir() / "one_vs_0x00000000000012ab_2_compiled.spv"), kModule);
    // Exactly one entry proves that neither the other hash nor the empty code at index 3 left a
    // file.
    EXPECT_EQ(std::distance(fs::directory_iterator(DumpDir()), fs::directory_iterator()), 1);
    const std::string line =
        "DumpOneShader: wrote one_vs_0x00000000000012ab_2_compiled.spv (5 words)";
    // Must stop the test on failure, because the next search starts one past this hit, and npos +
    // 1 would wrap to 0.
    ASSERT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << err;
}

// Each case overwrites the same path, so the result must follow what the file holds at the time of
// the call.
TEST_F(ShaderFilesTest, PatchFilesAreCheckedBeforeUse) {
    const fs::path path = PatchDir() / "fs_0x0000000000000abc_0.spv";
    std::vector<u8> module_bytes(kModule.size() * 4);
    std::memcpy(module_bytes.data(), kModule.data(), module_bytes.size());
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        const char* warning; // null: accepted
    };
    // Two and a half words: long enough to pass the length check, but 10 % 4 leaves 2.
    std::vector<u8> ten(module_bytes.begin(), module_bytes.begin() + 10);
    std::vector<u8> no_magic(module_bytes);
    // Spoils the first byte only. The size stays at 20 bytes, so nothing but the magic check can
    // refuse it.
    no_magic[0] ^= 0xFF;
    const Case cases[] = {
        {"valid", module_bytes, nullptr},
        {"empty", {}, "0 bytes, shorter than one word"},
        {"three bytes", {3, 2, 7}, "3 bytes, shorter than one word"},
        {"ten bytes", ten, "10 bytes, not a whole number of words"},
        {"no magic", no_magic, "is not the SPIR-V magic word"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(path, c.bytes);
        testing::internal::CaptureStderr();
        const auto words = GetShaderPatch(0xabc, Stage::Fragment, 0, "spv");
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.warning == nullptr) {
            ASSERT_TRUE(words.has_value()) << err;
            EXPECT_EQ(*words, kModule);
        } else {
            EXPECT_FALSE(words.has_value());
            EXPECT_NE(err.find("Shader patch fs_0x0000000000000abc_0.spv refused: "),
                      std::string::npos)
                << err;
            EXPECT_NE(err.find(c.warning), std::string::npos) << err;
            EXPECT_NE(err.find("the generated shader is used"), std::string::npos) << err;
        }
    }
    // No file: nothing, silently.
    EXPECT_FALSE(GetShaderPatch(0xabc, Stage::Fragment, 1, "spv").has_value());
}

TEST_F(ShaderFilesTest, APatchOutsideItsFolderIsRefused) {
    // Lies beside the patch folder, where SetUp does not clean, so the test removes it itself at
    // the end.
    const fs::path outside = PatchDir().parent_path() / "elsewhere.spv";
    WriteWords(outside, kModule);
    fs::create_directories(PatchDir());
    // The link's own name and place are right and its target is a valid module; only following the
    // link shows that the file is elsewhere.
    fs::create_symlink(outside, PatchDir() / "vs_0x0000000000000001_0.spv");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(GetShaderPatch(1, Stage::Vertex, 0, "spv").has_value());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("it lies outside the patch folder"), std::string::npos) << err;
    // A directory of the patch's name is not read either.
    fs::create_directories(PatchDir() / "vs_0x0000000000000002_0.spv");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(GetShaderPatch(2, Stage::Vertex, 0, "spv").has_value());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not a regular file"), std::string::npos);
    fs::remove(outside);
}

TEST_F(ShaderFilesTest, AnOversizedPatchIsRefusedUnread) {
    const fs::path path = PatchDir() / "cs_0x0000000000000003_0.spv";
    fs::create_directories(PatchDir());
    { std::ofstream file(path, std::ios::binary); }
    // Grows the empty file with zeros to just past the limit. Zeros lack the magic word too, so
    // getting the size message shows that size is judged before content.
    fs::resize_file(path, kMaxPatchBytes + 4);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(GetShaderPatch(3, Stage::Compute, 0, "spv").has_value());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("more than"), std::string::npos);
}

TEST_F(ShaderFilesTest, PatchBySourceHash) {
    // No input bytes leave the FNV-1a 64-bit starting value unchanged.
    EXPECT_EQ(SourceHash({}), 0xcbf29ce484222325ull);
    // FNV-1a over the bytes 'a', 'b', 'c', 'd' (one word, least significant
    // first), as an independent implementation computes it.
    EXPECT_EQ(SourceHash(std::vector<u32>{0x64636261}), 0xfc179f83ee0724ddull);
    const u64 hash = SourceHash(kModule);
    // The name carries the hash of the source words, so the lookup finds the file only if it
    // hashes kModule to the same value.
    WriteWords(PatchDir() / fmt::format("vs_0x00000000000012ab_src{:016x}.spv", hash), kModule);
    testing::internal::CaptureStderr();
    const auto words = GetShaderPatchBySource(0x12ab, Stage::Vertex, kModule);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(words.has_value());
    EXPECT_EQ(*words, kModule);
    EXPECT_NE(
        err.find(fmt::format("Shader patch by source: vs_0x00000000000012ab_src{:016x}.spv", hash)),
        std::string::npos)
        << err;
    // Same shader hash and stage, but other source words, hence another file name.
    EXPECT_FALSE(GetShaderPatchBySource(0x12ab, Stage::Vertex, std::vector<u32>{1}).has_value());
}

TEST_F(ShaderFilesTest, AnyPatchOfAStage) {
    struct Case {
        const char* file;
        bool found;
    };
    const Case cases[] = {{"vs_0x00000000000012ab_src0000000000000001.spv", true},
                          {"vs_0x00000000000012ab_7.spv", true},
                          {"fs_0x00000000000012ab_0.spv", false}};
    // Has to come before the loop, which creates the folder.
    EXPECT_FALSE(HasAnyShaderPatch(0x12ab, Stage::Vertex)); // no folder
    for (const Case& c : cases) {
        std::error_code ec;
        // Without this the vs_ file of an earlier case would still match, and the fs_ case would
        // wrongly report a patch.
        fs::remove_all(PatchDir(), ec);
        WriteWords(PatchDir() / c.file, kModule);
        EXPECT_EQ(HasAnyShaderPatch(0x12ab, Stage::Vertex), c.found) << c.file;
    }
}

} // namespace
