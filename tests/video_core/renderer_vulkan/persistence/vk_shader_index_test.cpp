// The shader index over generated game folders: each shader is a program
// assembled by llvm-mc, starting with the code start (s_mov_b32 vcc_hi and
// its literal) and ending in an "OrbShdr" footer, inside files of other
// bytes. Footers across the 32 MiB read boundary, code starts too far back,
// length words that are not shaders, one hash in two files and twice in one,
// the index file reused, extended or refused (damaged at every byte),
// hostile footers and files that changed under the index, and the
// executable's hash against python3's xxhash.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/gcn_program.h"
#include "video_core/renderer_vulkan/persistence/vk_shader_index.h"

namespace vk_shader_index_test {

namespace fs = std::filesystem;
using VideoCore::ShaderIndex;
using VideoCore::ShaderLocation;

// A shader as it lies in a game file: the code start and its literal, the
// program, zero padding up to the footer, the footer.
struct GameShader {
    std::vector<u8> bytes;
    std::vector<u32> code; // what ReadShaderCode returns
    u64 hash;
};

const std::vector<u32>& Program() {
    static const std::vector<u32> words = [] {
        const gcn_fixture::Assembled assembled = gcn_fixture::Assemble(R"(
            s_mov_b32 vcc_hi, 0x1234
            v_mov_b32 v0, 1.0
            s_endpgm
        )");
        return assembled.ok() ? assembled.words : std::vector<u32>{};
    }();
    return words;
}

// `literal` places the footer literal * 8 + 8 bytes after the code start
// (at least the program's length); `m` is the footer's length word.
GameShader MakeShader(u64 hash, u32 literal, u32 type = 4, std::optional<u32> m = {},
                      u32 check = 0xC0FFEE) {
    std::vector<u32> words = Program();
    words[1] = literal;
    const size_t distance = size_t{literal} * 8 + 8;
    GameShader shader;
    shader.hash = hash;
    shader.bytes.resize(distance + 32);
    std::memcpy(shader.bytes.data(), words.data(), std::min(distance, words.size() * 4));
    u8* footer = shader.bytes.data() + distance;
    std::memcpy(footer, "OrbShdr", 7);
    const u32 length_word = m.value_or(static_cast<u32>(distance) << 8 | type << 2);
    std::memcpy(footer + 8, &length_word, 4);
    std::memcpy(footer + 16, &hash, 8);
    std::memcpy(footer + 24, &check, 4);
    shader.code.resize(distance / 4);
    std::memcpy(shader.code.data(), shader.bytes.data(), distance);
    return shader;
}

std::vector<u8> Junk(size_t size, u8 seed = 0x5A) {
    std::vector<u8> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<u8>(seed ^ (i * 13));
    }
    return bytes;
}

void Append(std::vector<u8>& to, const std::vector<u8>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

class ShaderIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Program().empty()) {
            GTEST_SKIP() << "llvm-mc-14 is missing";
        }
        char pattern[] = "/tmp/tovi_shader_index_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        game = root / "game";
        fs::create_directories(game);
        index_path = root / "shader-index.bin";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void Write(const fs::path& relative, const std::vector<u8>& bytes) {
        fs::create_directories((game / relative).parent_path());
        std::ofstream file(game / relative, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

    // Builds the index, returning it and the log lines it wrote.
    ShaderIndex Build(std::string& log, bool with_file = true) {
        testing::internal::CaptureStderr();
        ShaderIndex index =
            VideoCore::BuildShaderIndex(game, with_file ? index_path : fs::path{}, {});
        log = testing::internal::GetCapturedStderr();
        return index;
    }

    const ShaderLocation* Find(const ShaderIndex& index, u64 hash) {
        const auto it = index.shaders.find(hash);
        return it != index.shaders.end() ? &it->second : nullptr;
    }

    fs::path root, game, index_path;
};

TEST_F(ShaderIndexTest, FindsShadersAndReadsTheirCode) {
    const GameShader cs = MakeShader(0x1111, 20, 4);
    const GameShader ps = MakeShader(0x2222, 7, 0);
    std::vector<u8> file = Junk(1000);
    Append(file, cs.bytes);
    Append(file, Junk(333));
    Append(file, ps.bytes);
    Write("data/a.bin", file);
    std::string log;
    const ShaderIndex index = Build(log);
    ASSERT_EQ(index.shaders.size(), 2u) << log;
    const ShaderLocation* a = Find(index, 0x1111);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->offset, 1000u);
    EXPECT_EQ(a->type, 4u);
    EXPECT_EQ(a->length, 20u * 8 + 8);
    EXPECT_EQ(a->check, 0xC0FFEEu);
    EXPECT_EQ(VideoCore::ReadShaderCode(index, *a, 0x1111), cs.code);
    EXPECT_EQ(VideoCore::ReadShaderCode(index, *a, 0), cs.code);
    EXPECT_TRUE(VideoCore::ReadShaderCode(index, *a, 0x9999).empty()); // wrong hash
    EXPECT_EQ(VideoCore::ReadShaderCode(index, *Find(index, 0x2222), 0x2222), ps.code);
    EXPECT_NE(log.find("-> 2 shaders (cs 1, ps 1, vs 0, other 0)"), std::string::npos) << log;
}

TEST_F(ShaderIndexTest, AFooterAcrossTheReadBoundaryIsFound) {
    const GameShader shader = MakeShader(0x3333, 100);
    // The footer starts 10 bytes before the first 32 MiB end.
    const size_t footer_at = 0x2000000 - 10;
    std::vector<u8> file(footer_at - (shader.bytes.size() - 32), 0);
    Append(file, shader.bytes);
    Append(file, Junk(4096));
    Write("big.bin", file);
    std::string log;
    const ShaderIndex index = Build(log, false);
    const ShaderLocation* found = Find(index, 0x3333);
    ASSERT_NE(found, nullptr) << log;
    EXPECT_EQ(found->offset, footer_at - 808);
    EXPECT_EQ(VideoCore::ReadShaderCode(index, *found, 0x3333), shader.code);
}

TEST_F(ShaderIndexTest, FootersThatAreNotShaders) {
    struct Case {
        const char* what;
        GameShader shader;
    };
    const std::vector<Case> cases = {
        {"code start 0x40008 bytes back", MakeShader(0x10, 0x8000)},
        {"length word with bit 8", MakeShader(0x11, 8, 4, (72u << 8) | 0x100)},
        {"length word with bit 9", MakeShader(0x12, 8, 4, (72u << 8) | 0x200)},
        {"length word below 0x100", MakeShader(0x13, 8, 4, 0xF0)},
        {"length past the code start", MakeShader(0x14, 8, 4, 73u << 8)},
    };
    std::vector<u8> file;
    for (const Case& c : cases) {
        Append(file, c.shader.bytes);
        Append(file, Junk(64));
    }
    // A code start whose literal does not reach the footer.
    GameShader off = MakeShader(0x15, 8);
    std::memcpy(off.bytes.data() + 4, "\x09\x00\x00\x00", 4);
    Append(file, off.bytes);
    Write("x.bin", file);
    std::string log;
    const ShaderIndex index = Build(log, false);
    EXPECT_TRUE(index.shaders.empty()) << log;
    EXPECT_NE(log.find("6 records (6 without a code start)"), std::string::npos) << log;
}

TEST_F(ShaderIndexTest, OneHashInTwoFilesAndTwiceInOne) {
    const GameShader first = MakeShader(0x4444, 10, 4, {}, 1);
    const GameShader second = MakeShader(0x4444, 12, 4, {}, 2);
    std::vector<u8> twice = Junk(100);
    Append(twice, first.bytes);
    Append(twice, second.bytes);
    Write("b.bin", twice);
    std::vector<u8> other = Junk(50);
    Append(other, second.bytes);
    Write("a.bin", other); // earlier in path order
    std::string log;
    const ShaderIndex index = Build(log, false);
    const ShaderLocation* found = Find(index, 0x4444);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(index.files[found->file].filename(), "a.bin");
    EXPECT_EQ(found->check, 2u);
    fs::remove(game / "a.bin");
    const ShaderIndex alone = Build(log, false);
    ASSERT_NE(Find(alone, 0x4444), nullptr);
    EXPECT_EQ(Find(alone, 0x4444)->check, 1u); // the first occurrence
}

TEST_F(ShaderIndexTest, AFolderWithoutFilesOf64Bytes) {
    Write("small.bin", Junk(63));
    std::string log;
    const ShaderIndex index = Build(log);
    EXPECT_TRUE(index.shaders.empty());
    EXPECT_TRUE(index.files.empty());
    EXPECT_NE(log.find("0 of 0 files read"), std::string::npos) << log;
    // The index file still records zero files and shaders.
    ASSERT_TRUE(fs::exists(index_path));
    EXPECT_EQ(fs::file_size(index_path), 4u + 4 + 8 + 8 + 8 + 4 + 4);
}

TEST_F(ShaderIndexTest, TheIndexFileIsReusedExtendedOrRefused) {
    std::vector<u8> a = Junk(200);
    Append(a, MakeShader(0x5001, 9).bytes);
    Write("a.bin", a);
    std::vector<u8> b = Junk(300);
    Append(b, MakeShader(0x5002, 9).bytes);
    Write("sub/b.bin", b);
    std::string log;
    ShaderIndex index = Build(log);
    ASSERT_EQ(index.shaders.size(), 2u);

    // Unchanged: no file is read.
    index = Build(log);
    EXPECT_EQ(index.shaders.size(), 2u);
    EXPECT_NE(log.find("read: 2 shaders in 2 files"), std::string::npos) << log;

    // A new file: read alone.
    std::vector<u8> c = Junk(64);
    Append(c, MakeShader(0x5003, 9).bytes);
    Write("c.bin", c);
    index = Build(log);
    EXPECT_EQ(index.shaders.size(), 3u);
    EXPECT_NE(log.find("kept 2 shaders of the unchanged files; reading the 1 new or changed "
                       "files of 3"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("1 of 3 files read"), std::string::npos) << log;

    // A renamed file that held shaders: every file is read again.
    fs::rename(game / "c.bin", game / "d.bin");
    index = Build(log);
    EXPECT_EQ(index.shaders.size(), 3u);
    EXPECT_NE(log.find("does not fit this game folder (1 shaders sat in files that are gone"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("3 of 3 files read"), std::string::npos) << log;

    // Rewritten in place with the same size: kept without reading, and its
    // stored location no longer holds the shader.
    Write("a.bin", Junk(a.size(), 0x33));
    index = Build(log);
    EXPECT_NE(log.find("read: 3 shaders in 3 files"), std::string::npos) << log;
    const ShaderLocation* stale = Find(index, 0x5001);
    ASSERT_NE(stale, nullptr);
    EXPECT_TRUE(VideoCore::ReadShaderCode(index, *stale, 0x5001).empty());
    // A file that shrank since: nothing is read past its end.
    Write("sub/b.bin", Junk(100));
    EXPECT_TRUE(VideoCore::ReadShaderCode(index, *Find(index, 0x5002), 0x5002).empty());
    EXPECT_TRUE(VideoCore::ReadShaderCode(index, *Find(index, 0x5002), 0).empty());
}

// An index file damaged anywhere (cut at every byte, or with impossible
// counts, lengths and file numbers) is ignored: every file is read and the
// result is the full scan's.
TEST_F(ShaderIndexTest, ADamagedIndexFileIsIgnored) {
    std::vector<u8> a = Junk(200);
    Append(a, MakeShader(0x6001, 9).bytes);
    Write("a.bin", a);
    std::string log;
    (void)Build(log);
    std::vector<u8> good;
    {
        std::ifstream file(index_path, std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    const auto check_ignored = [&](const std::vector<u8>& bytes, const std::string& what) {
        {
            std::ofstream file(index_path, std::ios::binary | std::ios::trunc);
            file.write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        }
        const ShaderIndex index = Build(log);
        EXPECT_NE(log.find("1 of 1 files read"), std::string::npos) << what << log;
        ASSERT_NE(Find(index, 0x6001), nullptr) << what;
        EXPECT_EQ(Find(index, 0x6001)->offset, 200u) << what;
    };
    for (size_t cut = 0; cut < good.size(); ++cut) {
        check_ignored(std::vector<u8>(good.begin(), good.begin() + cut),
                      "cut at " + std::to_string(cut));
    }
    const size_t file_count = 32;
    const size_t path_length = 36;
    const size_t shader_count = path_length + 4 + 5 + 8; // "a.bin" and its size
    const size_t shader_file = shader_count + 4 + 8;
    struct Case {
        const char* what;
        size_t offset;
        u32 value;
    };
    const Case cases[] = {
        {"bad magic", 0, 0x58494853 ^ 1},
        {"version 2", 4, 2},
        {"file count 0x1000001", file_count, 0x1000001},
        {"path length 4097", path_length, 4097},
        {"path length past the end", path_length, 4000},
        {"shader count 0x1000001", shader_count, 0x1000001},
        {"shader count past the end", shader_count, 2},
        {"file number 1 of 1", shader_file, 1},
        {"file number 0xFFFFFFFF", shader_file, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        std::vector<u8> bytes = good;
        std::memcpy(bytes.data() + c.offset, &c.value, 4);
        check_ignored(bytes, c.what);
    }
}

// Game files whose footers claim lengths and distances past their end, and
// files cut short: no shader from them, nothing read past an end.
TEST_F(ShaderIndexTest, HostileGameFiles) {
    GameShader cut = MakeShader(0x7001, 50);
    cut.bytes.resize(cut.bytes.size() - 20); // the footer cut short
    Write("cut.bin", cut.bytes);
    std::vector<u8> claims = Junk(128);
    std::memcpy(claims.data() + 64, "OrbShdr", 7);
    const u32 huge = 0xFFFFFF00u;
    std::memcpy(claims.data() + 72, &huge, 4);
    Write("claims.bin", claims);
    std::string log;
    const ShaderIndex index = Build(log);
    EXPECT_TRUE(index.shaders.empty()) << log;
    // A location that claims more than its file holds reads as nothing.
    const ShaderLocation beyond{0, 0, 0, 0xFFFFFFF0u, 4, 0, 0};
    EXPECT_TRUE(VideoCore::ReadShaderCode(index, beyond, 0).empty());
    const ShaderLocation past{0, 0, ~u64{0} - 8, 16, 4, 0, 0};
    EXPECT_TRUE(VideoCore::ReadShaderCode(index, past, 0).empty());
    const ShaderLocation no_file{99, 0, 0, 16, 4, 0, 0};
    EXPECT_TRUE(VideoCore::ReadShaderCode(index, no_file, 0).empty());
    const ShaderLocation odd{0, 0, 0, 18, 4, 0, 0};
    EXPECT_TRUE(VideoCore::ReadShaderCode(index, odd, 0).empty());
}

TEST(ShaderIndexIdentity, ExecutableHashMatchesPythonXxhash) {
    const char* script = "/usr/bin/python3 -c \"import xxhash,sys; "
                         "print(xxhash.xxh3_64_intdigest(open('/proc/%d/exe','rb').read()))\"";
    char command[512];
    std::snprintf(command, sizeof(command), script, static_cast<int>(getpid()));
    FILE* pipe = popen(command, "r");
    ASSERT_NE(pipe, nullptr);
    char line[64] = {};
    const bool got = std::fgets(line, sizeof(line), pipe) != nullptr;
    const int status = pclose(pipe);
    if (!got || status != 0) {
        GTEST_SKIP() << "python3's xxhash module is missing";
    }
    EXPECT_EQ(VideoCore::ExecutableHash(), std::stoull(line));
    EXPECT_EQ(VideoCore::CompactProcessHeap(), 0u);
}

} // namespace vk_shader_index_test
