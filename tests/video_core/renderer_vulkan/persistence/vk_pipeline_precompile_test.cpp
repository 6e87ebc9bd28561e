// The precompile at boot: shader list and manifest, code files, shape and
// context keys, strides and guess lists, the table file with a table of
// damaged files, and whole runs over a scratch store (no device): stored
// permutations made through the pipeline cache's compiler from llvm-mc
// programs, a dump folder of the same programs, the compile pass with its
// guessed metas, verify, export and import, the holdout evaluation, the
// in-progress marker and its recovery, a hostile dump folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/archive.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "support/gcn_program.h"
#include "support/subprocess.h"
#include "video_core/renderer_vulkan/persistence/vk_blob_store.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/persistence/vk_pipeline_precompile.h"
#include "video_core/renderer_vulkan/persistence/vk_pipeline_rebuild.h"
#include "video_core/renderer_vulkan/persistence/vk_pipeline_store.h"

namespace vk_pipeline_precompile_test {

namespace fs = std::filesystem;
using namespace Vulkan;

// Two buffers, the first read and the second written, both indexed.
constexpr const char* kCopyText = R"(
    buffer_load_dword v1, v0, s[0:3], 0 idxen
    s_waitcnt vmcnt(0)
    buffer_store_dword v1, v0, s[4:7], 0 idxen
    s_endpgm
)";
// The same binding shape, other code.
constexpr const char* kAddText = R"(
    buffer_load_dword v1, v0, s[0:3], 0 idxen
    s_waitcnt vmcnt(0)
    v_add_f32 v1, 1.0, v1
    buffer_store_dword v1, v0, s[4:7], 0 idxen
    s_endpgm
)";
// Five-byte records read at offset 16 (extent 20).
constexpr const char* kExtentText = R"(
    buffer_load_dword v1, v0, s[0:3], 0 idxen offset:16
    s_waitcnt vmcnt(0)
    buffer_store_dword v1, v0, s[4:7], 0 idxen
    s_endpgm
)";
constexpr const char* kImageText = R"(
    image_load v[0:3], v[4:5], s[8:15] dmask:0xf unorm
    s_endpgm
)";
constexpr const char* kMovrelText = R"(
    v_movrels_b32 v1, v2
    s_endpgm
)";
constexpr u64 kCopyHash = 0xC0FFEE0000000001ULL;
constexpr u64 kAddHash = 0xADD0000000000002ULL;
constexpr u64 kImageHash = 0x1A6E000000000003ULL;
constexpr u64 kMovrelHash = 0x30BE000000000004ULL;

std::vector<u32> Words(const char* text) {
    const gcn_fixture::Assembled assembled = gcn_fixture::Assemble(text);
    return assembled.ok() ? assembled.words : std::vector<u32>{};
}

// A buffer V#: 40-bit base, stride, records.
std::array<u32, 4> Sharp(u64 base, u32 stride, u32 records) {
    return {static_cast<u32>(base), static_cast<u32>(base >> 32) | stride << 16, records,
            4 | 5 << 3 | 6 << 6 | 7 << 9 | 4u << 12 | 4u << 15};
}

Shader::RuntimeInfo ComputeRuntime(u32 user_data_count, u32 workgroup_x) {
    Shader::RuntimeInfo runtime{};
    runtime.stage = Shader::Stage::Compute;
    runtime.user_data_count = user_data_count;
    runtime.cs_info.shared_memory_size = 0;
    runtime.cs_info.workgroup_size = {workgroup_x, 1, 1};
    runtime.cs_info.tgid_enable = {true, false, false};
    return runtime;
}

std::string SpirvValErrors(const std::vector<u32>& words) {
    const std::string val = TOVI_SPIRV_VAL;
    if (val.empty() || !fs::exists(val)) {
        return "";
    }
    const std::string path = testing_support::ScratchPath("precompile_module.spv");
    {
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(words.data()),
                   static_cast<std::streamsize>(words.size() * 4));
    }
    const auto run = testing_support::RunProgram({val, "--target-env", "vulkan1.3", path});
    fs::remove(path);
    return run.status == 0 ? "" : run.out + run.err;
}

// ---------------------------------------------------------------- manifest

class PrecompileFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tovi_precompile_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void Write(const fs::path& path, std::string_view text) const {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    void WriteCode(const fs::path& folder, u64 hash, std::span<const u32> code) const {
        std::ofstream out(folder / fmt::format("{:016x}.bin", hash), std::ios::binary);
        out.write(reinterpret_cast<const char*>(code.data()),
                  static_cast<std::streamsize>(code.size_bytes()));
    }
    fs::path root;
};

TEST_F(PrecompileFolder, ManifestLines) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<u64, u32>> expected; // hash, length
    };
    const std::vector<Case> cases = {
        {"columns in any order and one more",
         "stage,code_length,shader_hash,extra\ncs,8,00000000000000ab,x\n",
         {{0xab, 8}}},
        {"a short line", "shader_hash,stage,code_length\n00000000000000ab,cs\n", {}},
        {"stage vs", "shader_hash,stage,code_length\n00000000000000ab,vs,8\n", {}},
        {"length 0", "shader_hash,stage,code_length\n00000000000000ab,cs,0\n", {}},
        {"length 6", "shader_hash,stage,code_length\n00000000000000ab,cs,6\n", {}},
        {"length 2^32-1", "shader_hash,stage,code_length\n00000000000000ab,cs,4294967295\n", {}},
        {"a repeated hash keeps the later line",
         "shader_hash,stage,code_length\nab,cs,8\n00000000000000ab,cs,16\n",
         {{0xab, 16}}},
        {"a hash naming another folder", "shader_hash,stage,code_length\n../ab,cs,8\n", {}},
        {"a hash with a slash", "shader_hash,stage,code_length\nab/cd,cs,8\n", {}},
        {"an empty hash", "shader_hash,stage,code_length\n,cs,8\n", {}},
        // A hash past 64 bits names no program (it would be read as
        // 2^64-1, as would every other one).
        {"a hash past 64 bits", "shader_hash,stage,code_length\n1ffffffffffffffff,cs,8\n", {}},
        {"leading zeros past 16 digits",
         "shader_hash,stage,code_length\n000000000000000000ab,cs,8\n",
         {{0xab, 8}}},
        {"a missing column", "shader_hash,stage\nab,cs\n", {}},
        {"no first line", "", {}},
    };
    for (const Case& c : cases) {
        Write(root / "manifest.csv", c.text);
        const ShaderList list = ReadManifest(root);
        std::vector<std::pair<u64, u32>> got;
        for (const auto& [hash, entry] : list) {
            got.emplace_back(hash, entry.code_length);
            EXPECT_EQ(entry.file.parent_path(), root) << c.name;
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
    fs::remove(root / "manifest.csv");
    EXPECT_TRUE(ReadManifest(root).empty());
}

// A "manifest.csv" that is no regular file gives an empty list at once: a
// named pipe would block the boot, an endless device would fill memory.
TEST_F(PrecompileFolder, ManifestThatIsNotARegularFile) {
    const fs::path manifest = root / "manifest.csv";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a named pipe", [&] { ASSERT_EQ(mkfifo(manifest.c_str(), 0600), 0); }},
        {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", manifest); }},
        {"a folder", [&] { fs::create_directory(manifest); }},
    };
    for (const Case& c : cases) {
        fs::remove_all(manifest);
        c.make();
        EXPECT_TRUE(ReadManifest(root).empty()) << c.name;
    }
    // A link to a regular file is read.
    fs::remove_all(manifest);
    Write(root / "real.csv", "shader_hash,stage,code_length\nab,cs,8\n");
    fs::create_symlink(root / "real.csv", manifest);
    EXPECT_EQ(ReadManifest(root).size(), 1u);
}

TEST_F(PrecompileFolder, ListedCodeIsReadWholeOrNotAtAll) {
    const std::vector<u32> words{1, 2, 3, 4};
    WriteCode(root, 0xab, words);
    struct Case {
        u32 length;
        std::vector<u32> expected;
    };
    const std::vector<Case> cases = {
        {16, words}, {8, {1, 2}}, {20, {}}, {0, {}}, {0xFFFFFFFC, {}},
    };
    for (const Case& c : cases) {
        ShaderListEntry entry;
        entry.file = root / "00000000000000ab.bin";
        entry.code_length = c.length;
        EXPECT_EQ(LoadListedCode(0xab, entry), c.expected) << c.length;
    }
    ShaderListEntry missing;
    missing.file = root / "missing.bin";
    missing.code_length = 4;
    EXPECT_TRUE(LoadListedCode(0xab, missing).empty());

    // Code files that are no regular file give no code and never block: a
    // named pipe, a link to an endless device, a folder. A link to a
    // regular file is read; a file of an odd length gives its first words.
    ASSERT_EQ(mkfifo((root / "pipe.bin").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root / "zero.bin");
    fs::create_directory(root / "folder.bin");
    fs::create_symlink(root / "00000000000000ab.bin", root / "link.bin");
    Write(root / "odd.bin", std::string("\x01\0\0\0\x02\0\0\0\x03", 9));
    struct FileCase {
        const char* name;
        u32 length;
        std::vector<u32> expected;
    };
    const FileCase files[] = {
        {"pipe.bin", 4, {}},     {"zero.bin", 4, {}},    {"folder.bin", 4, {}},
        {"link.bin", 16, words}, {"odd.bin", 8, {1, 2}}, {"odd.bin", 12, {}},
    };
    for (const FileCase& c : files) {
        ShaderListEntry entry;
        entry.file = root / c.name;
        entry.code_length = c.length;
        EXPECT_EQ(LoadListedCode(0xab, entry), c.expected) << c.name << " " << c.length;
    }
}

// ------------------------------------------------------------ pure tables

TEST(PrecompileKeys, ShapeKeys) {
    Shader::Info none;
    EXPECT_EQ(ShapeKeyOf(none), 0x50579A5D58EBEULL);
    Shader::Info sampler;
    sampler.samplers.push_back({});
    EXPECT_EQ(ShapeKeyOf(sampler), 0u);
    Shader::Info image;
    image.images.push_back({});
    image.buffers.push_back({});
    EXPECT_EQ(ShapeKeyOf(image), 0u);

    Shader::Info a;
    a.buffers.push_back({.sharp_idx = 0});
    a.buffers.push_back({.sharp_idx = 4, .is_written = true});
    Shader::Info moved = a;
    moved.buffers[1].sharp_idx = 8;
    Shader::Info read_only = a;
    read_only.buffers[1].is_written = false;
    EXPECT_NE(ShapeKeyOf(a), 0u);
    EXPECT_NE(ShapeKeyOf(a), ShapeKeyOf(moved));
    EXPECT_NE(ShapeKeyOf(a), ShapeKeyOf(read_only));
    // A special buffer is not named by its place.
    Shader::Info inline_a = a;
    Shader::Info inline_b = a;
    inline_a.buffers[0].inline_cbuf = {1, 0, 16, 0};
    inline_b.buffers[0].inline_cbuf = {1, 0, 16, 0};
    inline_b.buffers[0].sharp_idx = 12;
    EXPECT_EQ(ShapeKeyOf(inline_a), ShapeKeyOf(inline_b));
}

TEST(PrecompileKeys, ContextKeys) {
    Shader::Info info;
    info.buffers.push_back({.sharp_idx = 0});
    info.buffers.push_back({.sharp_idx = 4});
    // The two sharps at words 0 and 4 of `words` words; what lies past the
    // end is cut off.
    const auto flat = [](std::array<u32, 4> a, std::array<u32, 4> b, size_t words) {
        std::vector<u32> out(std::max<size_t>(words, 8), 0);
        std::copy(a.begin(), a.end(), out.begin());
        std::copy(b.begin(), b.end(), out.begin() + 4);
        out.resize(words);
        return out;
    };
    const Shader::RuntimeInfo runtime = ComputeRuntime(8, 64);
    struct Case {
        const char* name;
        std::vector<u32> words;
        bool learnable;
    };
    const std::vector<Case> cases = {
        {"both in the user data", flat(Sharp(0x1000, 4, 16), Sharp(0x2000, 4, 16), 16), true},
        {"the second within 3 words of the end",
         flat(Sharp(0x1000, 4, 16), Sharp(0x2000, 4, 16), 7), false},
        {"a record count of 0", flat(Sharp(0x1000, 4, 0), Sharp(0x2000, 4, 16), 16), false},
        {"a fourth word above 0x3FFFFFFF",
         flat(Sharp(0x1000, 4, 16), {0x2000, 4 << 16, 16, 0x40000000}, 16), false},
    };
    for (const Case& c : cases) {
        Shader::Info stored = info;
        stored.flattened_ud_buf = c.words;
        std::vector<PrecompileSharp> sharps;
        u32 add_tid = 0;
        const u64 key = PrecompileContextKey(stored, runtime, &sharps, &add_tid);
        EXPECT_EQ(key != 0, c.learnable) << c.name;
        if (c.learnable) {
            EXPECT_EQ(sharps.size(), 2u) << c.name;
        }
    }
    // Base and record count do not name a context; stride, workgroup do.
    Shader::Info one = info;
    one.flattened_ud_buf = flat(Sharp(0x1000, 4, 16), Sharp(0x2000, 4, 16), 16);
    Shader::Info other_base = info;
    other_base.flattened_ud_buf = flat(Sharp(0x9000, 4, 99), Sharp(0x3000, 4, 7), 16);
    Shader::Info other_stride = info;
    other_stride.flattened_ud_buf = flat(Sharp(0x1000, 8, 16), Sharp(0x2000, 4, 16), 16);
    const u64 key = PrecompileContextKey(one, runtime, nullptr, nullptr);
    EXPECT_EQ(PrecompileContextKey(other_base, runtime, nullptr, nullptr), key);
    EXPECT_NE(PrecompileContextKey(other_stride, runtime, nullptr, nullptr), key);
    EXPECT_NE(PrecompileContextKey(one, ComputeRuntime(8, 128), nullptr, nullptr), key);
    // Without buffers the key is the runtime information's alone.
    Shader::Info bare;
    EXPECT_EQ(PrecompileContextKey(bare, runtime, nullptr, nullptr),
              PrecompileContextKey(bare, runtime, nullptr, nullptr));
    EXPECT_NE(PrecompileContextKey(bare, runtime, nullptr, nullptr), 0u);
    // The add-thread-id bit is counted per accepted buffer.
    Shader::Info tid = info;
    tid.flattened_ud_buf =
        flat(Sharp(0x1000, 4, 16), {0x2000, 4 << 16, 16, (1u << 23) | 0x4A4}, 16);
    u32 add_tid = 0;
    EXPECT_NE(PrecompileContextKey(tid, runtime, nullptr, &add_tid), 0u);
    EXPECT_EQ(add_tid, 1u);
}

TEST(PrecompileKeys, RankingKeepsKeyOrderOnTies) {
    PrecompileShapeTable shapes;
    PrecompileShape& shape = shapes[7];
    shape.contexts[3].count = 1;
    shape.contexts[1].count = 2;
    shape.contexts[2].count = 2;
    RankPrecompileShapes(shapes);
    ASSERT_EQ(shape.ranked.size(), 3u);
    EXPECT_EQ(shape.ranked[0], &shape.contexts[1]);
    EXPECT_EQ(shape.ranked[1], &shape.contexts[2]);
    EXPECT_EQ(shape.ranked[2], &shape.contexts[3]);
}

TEST(PrecompileStrides, StrideTable) {
    PrecompileStrideTable table;
    EXPECT_EQ(table.Best(20), std::nullopt);
    table.Add(20, 32, 1);
    table.Add(20, 24, 1);
    EXPECT_EQ(table.Best(20), 24u); // equal counts: the smaller stride
    table.Add(20, 32, 1);
    EXPECT_EQ(table.Best(20), 32u);
    table.Add(20, 32, -2);
    table.Add(20, 24, -1);
    EXPECT_EQ(table.Best(20), std::nullopt); // every count fell to 0
    table.Add(8, 0, 3);
    EXPECT_EQ(table.Best(8), std::nullopt); // a stride of 0 is no answer
    EXPECT_EQ(table.pairs, 6u);
}

TEST(PrecompileStrides, GuessLists) {
    // One indexed, sized buffer at user data 0 with an extent of 20 bytes.
    const std::vector<Shader::BufferResource> buffers{{.sharp_idx = 0}};
    const std::vector<PrecompileBufferUsage> usage{{.indexed = true, .extent = 20, .sized = true}};
    PrecompileContext learned4;
    learned4.sharps = {{0, Sharp(0x1000, 4, 16)}};
    learned4.count = 3;
    PrecompileContext learned32;
    learned32.sharps = {{0, Sharp(0x1000, 32, 16)}};
    const auto stride_of = [](const PrecompileGuess& guess) {
        return (guess.sharps[0].words[1] >> 16) & 0x3FFF;
    };
    const std::vector<const PrecompileContext*> list4{&learned4};
    const std::vector<const PrecompileContext*> list32{&learned32};
    PrecompileStrideTable table;
    table.Add(20, 24, 2);
    struct Case {
        const char* name;
        const std::vector<const PrecompileContext*>* contexts;
        u32 mode;
        const PrecompileStrideTable* table;
        std::vector<std::pair<u32, u32>> expected; // variant, stride
    };
    const std::vector<Case> cases = {
        {"mode 0: learned", &list4, 0, nullptr, {{0, 4}}},
        {"mode 9 acts as 0", &list4, 9, nullptr, {{0, 4}}},
        {"mode 1: extent 20 rounds to 32", &list4, 1, nullptr, {{1, 32}}},
        {"mode 2 without a table acts as rounded", &list4, 2, nullptr, {{2, 32}}},
        {"mode 2 with a table", &list4, 2, &table, {{2, 24}}},
        {"mode 3: rounded, learned", &list4, 3, nullptr, {{1, 32}, {0, 4}}},
        {"mode 3 with an unchanged stride gives one guess", &list32, 3, nullptr, {{1, 32}}},
        {"mode 5 with a table", &list4, 5, &table, {{2, 24}, {1, 32}, {0, 4}}},
    };
    for (const Case& c : cases) {
        const std::vector<PrecompileGuess> guesses =
            BuildGuessList(*c.contexts, c.mode, 8, buffers, usage, c.table);
        std::vector<std::pair<u32, u32>> got;
        for (const PrecompileGuess& guess : guesses) {
            got.emplace_back(guess.variant, stride_of(guess));
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
    // The maximum count bounds the list.
    EXPECT_EQ(BuildGuessList(list4, 5, 2, buffers, usage, &table).size(), 2u);
    // A buffer that is not sized keeps the learned stride.
    const std::vector<PrecompileBufferUsage> unsized{
        {.indexed = true, .extent = 20, .sized = false}};
    EXPECT_EQ(stride_of(BuildGuessList(list4, 1, 8, buffers, unsized, nullptr)[0]), 4u);
}

TEST(PrecompileStrides, GuessMemory) {
    PrecompileGuess guess;
    guess.sharps = {{2, {1, 2, 3, 4}}, {1021, {5, 6, 7, 8}}};
    const std::vector<u32> memory = PrecompileGuessMemory(guess, 16);
    ASSERT_EQ(memory.size(), 1024u);
    EXPECT_EQ(memory[0], PrecompileFillWord);
    EXPECT_EQ(memory[2], 1u);
    EXPECT_EQ(memory[5], 4u);
    EXPECT_EQ(memory[1021], PrecompileFillWord); // does not fit: left out
    EXPECT_EQ(PrecompileGuessMemory(guess, 2000).size(), 2000u);
}

TEST(PrecompileStrides, Budgets) {
    EXPECT_EQ(PrecompileGuessBudget(-3), 1u);
    EXPECT_EQ(PrecompileGuessBudget(1), 1u);
    EXPECT_EQ(PrecompileGuessBudget(4), 4u);
    EXPECT_EQ(PrecompileGuessBudget(100), 7u);
    EXPECT_EQ(PrecompileOwnBudget(9, false, 4), 7u);
    EXPECT_EQ(PrecompileOwnBudget(2, false, 4), 2u);
    EXPECT_EQ(PrecompileOwnBudget(2, true, 4), 4u);
    EXPECT_EQ(PrecompileOwnBudget(2, true, 7), 7u);
}

TEST(PrecompileCode, Features) {
    const std::vector<u32> copy = Words(kCopyText);
    const std::vector<u32> image = Words(kImageText);
    const std::vector<u32> movrel = Words(kMovrelText);
    if (copy.empty() || image.empty() || movrel.empty()) {
        GTEST_SKIP() << "llvm-mc-14 is missing";
    }
    struct Case {
        const char* name;
        std::vector<u32> code;
        bool image, movrel, decodable;
    };
    std::vector<u32> cut = copy;
    cut.resize(1); // a 64-bit instruction cut after its first word
    const std::vector<Case> cases = {
        {"buffers only", copy, false, false, true},
        {"image_load", image, true, false, true},
        {"v_movrels_b32", movrel, false, true, true},
        {"empty", {}, false, false, true},
        {"an illegal encoding", {0xD4000000u, 0xBF810000u}, false, false, false},
        {"cut inside an instruction", cut, false, false, false},
    };
    for (const Case& c : cases) {
        const PrecompileCodeFeatures f = ScanCodeFeatures(c.code);
        EXPECT_EQ(f.image, c.image) << c.name;
        EXPECT_EQ(f.movrel, c.movrel) << c.name;
        EXPECT_EQ(f.decodable, c.decodable) << c.name;
    }
}

// --------------------------------------------------------------- table file

// A compute program's runtime information block as the table stores it.
std::array<u8, PrecompileRuntimeBytes> ComputeBlock(u32 user_data_count, u32 workgroup_x) {
    const Shader::RuntimeInfo runtime = ComputeRuntime(user_data_count, workgroup_x);
    std::array<u8, PrecompileRuntimeBytes> block{};
    std::memcpy(block.data(), &runtime, block.size());
    return block;
}

PrecompileTables SampleTables() {
    PrecompileTables tables;
    PrecompileContext& a = tables.shapes[0x5A].contexts[0x111];
    a.count = 3;
    a.runtime = ComputeBlock(8, 64);
    a.sharps = {{0, Sharp(0x1000, 4, 16)}, {4, Sharp(0x2000, 8, 16)}};
    tables.shapes[0x5A].contexts[0x222].count = 1;
    tables.shapes[0x5A].contexts[0x222].runtime = ComputeBlock(4, 32);
    tables.shapes[0x5B].contexts[0x333].count = 2;
    tables.shapes[0x5B].contexts[0x333].runtime = ComputeBlock(0, 1);
    tables.export_programs[0xAAAA] = {0x5A, {0x111, 0x222}, {4, 8}};
    tables.export_programs[0xBBBB] = {0x5B, {0x333}, {}};
    return tables;
}

TEST_F(PrecompileFolder, TableRoundTripAndMerge) {
    const PrecompileTables sample = SampleTables();
    const fs::path path = root / "table.spct";
    ASSERT_TRUE(ExportPrecompileTable(path, sample.shapes, sample.export_programs));

    PrecompileTables read;
    ASSERT_TRUE(ImportPrecompileTable(path, read));
    ASSERT_EQ(read.shapes.size(), 2u);
    const PrecompileContext& a = read.shapes[0x5A].contexts.at(0x111);
    EXPECT_EQ(a.count, 3u);
    EXPECT_EQ(a.runtime, sample.shapes.at(0x5A).contexts.at(0x111).runtime);
    EXPECT_EQ(a.sharps, sample.shapes.at(0x5A).contexts.at(0x111).sharps);
    EXPECT_EQ(read.table_programs.size(), 2u);
    EXPECT_EQ(read.table_programs.at(0xAAAA).contexts, (std::vector<u64>{0x111, 0x222}));
    // Only a program with strides is a stride source.
    EXPECT_EQ(read.stride_sources.size(), 1u);
    EXPECT_EQ(read.stride_sources.at(0xAAAA).strides, (std::vector<u32>{4, 8}));

    // The same cache's export imported twice: every count doubled, no new
    // context.
    PrecompileTables local = SampleTables();
    ASSERT_TRUE(ImportPrecompileTable(path, local));
    EXPECT_EQ(local.shapes.at(0x5A).contexts.at(0x111).count, 6u);
    EXPECT_EQ(local.shapes.at(0x5A).contexts.at(0x222).count, 2u);
    EXPECT_EQ(local.shapes.at(0x5A).contexts.size(), 2u);

    // A count that would pass 2^32-1 stays there: a file's huge count never
    // wraps a local context to the bottom of its ranking.
    PrecompileTables huge;
    huge.shapes[0x5A].contexts[0x111].count = 0xFFFFFFFF;
    huge.shapes[0x5A].contexts[0x111].runtime = ComputeBlock(8, 64);
    const fs::path huge_path = root / "huge.spct";
    ASSERT_TRUE(ExportPrecompileTable(huge_path, huge.shapes, {}));
    PrecompileTables saturated = SampleTables();
    ASSERT_TRUE(ImportPrecompileTable(huge_path, saturated));
    EXPECT_EQ(saturated.shapes.at(0x5A).contexts.at(0x111).count, 0xFFFFFFFFu);

    // A program with a stored meta here is neither a table program nor a
    // stride source.
    PrecompileTables stored;
    stored.stored_programs.insert(0xAAAA);
    ASSERT_TRUE(ImportPrecompileTable(path, stored));
    EXPECT_FALSE(stored.table_programs.contains(0xAAAA));
    EXPECT_FALSE(stored.stride_sources.contains(0xAAAA));
    EXPECT_TRUE(stored.table_programs.contains(0xBBBB));
}

// Damaged and hostile table files: each is refused whole.
TEST_F(PrecompileFolder, DamagedTableFiles) {
    const fs::path good = root / "good.spct";
    const PrecompileTables sample = SampleTables();
    ASSERT_TRUE(ExportPrecompileTable(good, sample.shapes, sample.export_programs));
    std::vector<u8> bytes(fs::file_size(good));
    std::ifstream(good, std::ios::binary)
        .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const auto put32 = [](std::vector<u8> b, size_t at, u32 value) {
        std::memcpy(b.data() + at, &value, 4);
        return b;
    };
    // Layout: header 16 bytes; shape 0x5A at 16 (key 8, count 4); its first
    // context at 28 (key 8, count 4, block 248 at 40, sharp count at 288).
    // In the block: stage at 40, user-data count 44, allocated VGPRs 52,
    // float modes 56 to 68, shared memory 72, workgroup size 76, 80, 84,
    // thread-group-id enables 88, 89, 90.
    const auto put8 = [](std::vector<u8> b, size_t at, u8 value) {
        b[at] = value;
        return b;
    };
    const std::vector<u8> header_only = [] {
        std::vector<u8> b{'S', 'P', 'C', 'T', 1, 0, 0, 0, 248, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        return b;
    }();
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        bool accepted;
    };
    std::vector<u8> magic = bytes;
    magic[0] = 'X';
    std::vector<u8> truncated_header(bytes.begin(), bytes.begin() + 10);
    std::vector<u8> truncated_middle(bytes.begin(), bytes.begin() + 200);
    std::vector<u8> truncated_end(bytes.begin(), bytes.end() - 1);
    const std::vector<Case> cases = {
        {"intact", bytes, true},
        {"only the header and two zero counts", header_only, true},
        {"empty", {}, false},
        {"another magic", magic, false},
        {"version 2", put32(bytes, 4, 2), false},
        {"block size 240", put32(bytes, 8, 240), false},
        {"cut in the header", truncated_header, false},
        {"cut in a context", truncated_middle, false},
        {"one byte short", truncated_end, false},
        {"1025 sharps", put32(bytes, 288, 1025), false},
        {"2^32-1 sharps", put32(bytes, 288, 0xFFFFFFFF), false},
        {"2^32-1 contexts", put32(bytes, 24, 0xFFFFFFFF), false},
        {"2^32-1 shapes", put32(bytes, 12, 0xFFFFFFFF), false},
        // A block the compile pass would hand to the recompiler as a compute
        // program's context: only what a compute program's registers give.
        {"a pixel shader's block", put32(bytes, 40, 0), false},
        {"stage 7", put32(bytes, 40, 7), false},
        {"16 user-data words", put32(bytes, 44, 16), true},
        {"17 user-data words", put32(bytes, 44, 17), false},
        {"2^32-1 user-data words", put32(bytes, 44, 0xFFFFFFFF), false},
        {"256 allocated VGPRs", put32(bytes, 52, 256), true},
        {"257 allocated VGPRs", put32(bytes, 52, 257), false},
        {"float mode 4", put32(bytes, 60, 4), false},
        {"shared memory 65536", put32(bytes, 72, 65536), true},
        {"shared memory 2^32-1", put32(bytes, 72, 0xFFFFFFFF), false},
        {"workgroup 65535 wide", put32(bytes, 76, 65535), true},
        {"workgroup 65536 wide", put32(bytes, 76, 65536), false},
        {"workgroup 2^32-1 deep", put32(bytes, 84, 0xFFFFFFFF), false},
        {"thread-group-id enable 2", put8(bytes, 89, 2), false},
    };
    for (const Case& c : cases) {
        const fs::path path = root / "case.spct";
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(c.bytes.data()),
                   static_cast<std::streamsize>(c.bytes.size()));
        PrecompileTables local;
        local.shapes[0x77].contexts[0x1].count = 5;
        EXPECT_EQ(ImportPrecompileTable(path, local), c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(local.shapes.size(), 1u) << c.name;
            EXPECT_EQ(local.shapes.at(0x77).contexts.at(0x1).count, 5u) << c.name;
            EXPECT_TRUE(local.table_programs.empty()) << c.name;
            EXPECT_TRUE(local.stride_sources.empty()) << c.name;
        }
    }
    PrecompileTables missing;
    EXPECT_FALSE(ImportPrecompileTable(root / "missing.spct", missing));
    // An export to a path that cannot be written.
    EXPECT_FALSE(ExportPrecompileTable(root / "no" / "such" / "folder.spct", sample.shapes,
                                       sample.export_programs));
}

// ---------------------------------------------------------- whole runs

// A scratch store, a device-less pipeline cache over it, and a dump folder.
class PrecompileRun : public PrecompileFolder {
protected:
    void SetUp() override {
        PrecompileFolder::SetUp();
        copy = Words(kCopyText);
        add = Words(kAddText);
        image = Words(kImageText);
        movrel = Words(kMovrelText);
        if (copy.empty() || add.empty() || image.empty() || movrel.empty()) {
            GTEST_SKIP() << "llvm-mc-14 is missing";
        }
        fs::create_directories(root / "cache");
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root / "cache");
        auto* elf = Common::Singleton<Common::ElfInfo>::Instance();
        elf->filled = true;
        elf->serial = "QPRC08901";
        unsetenv("ORVANE_CACHE_NAME");
        for (const char* name :
             {"ORVANE_PRECOMPILE", "ORVANE_PRECOMPILE_DIR", "ORVANE_PRECOMPILE_TABLE",
              "ORVANE_PRECOMPILE_GUESSES", "ORVANE_PRECOMPILE_STRIDE", "ORVANE_PRECOMPILE_FAIL_AT",
              "ORVANE_PRECOMPILE_WAIT"}) {
            unsetenv(name);
        }
        db().Open(false);
        ASSERT_TRUE(db().IsOpen());
        dump = root / "dump";
        fs::create_directories(dump);
    }
    void TearDown() override {
        db().Close();
        PrecompileFolder::TearDown();
    }
    static Storage::DataBase& db() {
        return *Common::Singleton<Storage::DataBase>::Instance();
    }
    std::unique_ptr<PipelineCache> NewCache() {
        return std::make_unique<PipelineCache>(vk::Device{}, Shader::Profile{},
                                               PipelineDeviceFacts{}, ProgramCacheOptions{},
                                               &ProcessPersistence());
    }
    // A permutation compiled as the cache compiles one in play, stored.
    void Store(PipelineCache& cache, const std::vector<u32>& code, u64 hash, size_t permutation,
               u32 stride, u32 workgroup_x) {
        std::array<u32, 16> user_data{};
        const auto a = Sharp(0x10000, stride, 64);
        const auto b = Sharp(0x20000, 4, 64);
        std::copy(a.begin(), a.end(), user_data.begin());
        std::copy(b.begin(), b.end(), user_data.begin() + 4);
        Shader::Info info{Shader::Stage::Compute, Shader::LogicalStage::Compute, hash,
                          reinterpret_cast<u64>(code.data()), user_data};
        Shader::RuntimeInfo runtime = ComputeRuntime(8, workgroup_x);
        Shader::Backend::Bindings bindings{};
        ASSERT_TRUE(cache.CompileModule(info, runtime, code, permutation, bindings));
        info.RefreshFlatBuf();
        const Shader::StageSpecialization spec{info, runtime, {}};
        ProcessPersistence().RegisterShaderMeta(info, spec, hash, permutation, false);
    }
    void Dump(const std::vector<std::pair<u64, const std::vector<u32>*>>& programs) {
        std::string manifest = "shader_hash,stage,code_length\n";
        for (const auto& [hash, code] : programs) {
            manifest += fmt::format("{:016x},cs,{}\n", hash, code->size() * 4);
            WriteCode(dump, hash, *code);
        }
        Write(dump / "manifest.csv", manifest);
    }
    // Two stored permutations of the copy program (strides 4 and 8), a dump
    // of all four programs.
    void StandardSetup() {
        auto cache = NewCache();
        Store(*cache, copy, kCopyHash, 0, 4, 64);
        Store(*cache, copy, kCopyHash, 1, 8, 64);
        Store(*cache, copy, kCopyHash, 2, 8, 64); // a second count of the stride-8 context
        db().Flush();
        Dump({{kCopyHash, &copy}, {kAddHash, &add}, {kImageHash, &image}, {kMovrelHash, &movrel}});
    }
    // The marker's first line and what follows it.
    std::string Marker() const {
        std::ifstream in(db().SidecarPath("precompile-inprogress.txt"), std::ios::binary);
        return std::string{std::istreambuf_iterator<char>{in}, {}};
    }
    void SetMarker(u64 hash) const {
        std::ofstream(db().SidecarPath("precompile-inprogress.txt"), std::ios::binary)
            << fmt::format("{:016x}\n", hash);
    }
    std::vector<u32> copy, add, image, movrel;
    fs::path dump;
};

TEST_F(PrecompileRun, ModeZeroAndNoFolderDoNothing) {
    StandardSetup();
    for (const char* mode : {"0", "4294967296"}) {
        setenv("ORVANE_PRECOMPILE", mode, 1);
        setenv("ORVANE_PRECOMPILE_DIR", dump.c_str(), 1);
        auto cache = NewCache();
        cache->PrecompileFromExtract();
        EXPECT_FALSE(LastPrecompileReport().ran) << mode;
    }
    setenv("ORVANE_PRECOMPILE", "1", 1);
    unsetenv("ORVANE_PRECOMPILE_DIR");
    auto cache = NewCache();
    cache->PrecompileFromExtract();
    EXPECT_FALSE(LastPrecompileReport().ran);
    EXPECT_EQ(Marker(), "");
}

TEST_F(PrecompileRun, CompilePassRegistersGuessedPermutations) {
    StandardSetup();
    setenv("ORVANE_PRECOMPILE", "1", 1);
    setenv("ORVANE_PRECOMPILE_DIR", dump.c_str(), 1);
    auto cache = NewCache();
    cache->PrecompileFromExtract();
    db().Flush();
    const PrecompileReport& r = LastPrecompileReport();
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.listed, 4u);
    EXPECT_EQ(r.compute, 3u);
    EXPECT_EQ(r.learned, 3u);
    EXPECT_EQ(r.shapes, 1u);
    // The copy program has stored metas: neither new nor compiled.
    EXPECT_EQ(r.listed_new, 3u);
    EXPECT_EQ(r.image_users, 1u);
    EXPECT_EQ(r.movrel_users, 1u);
    EXPECT_EQ(r.programs, 1u);
    EXPECT_EQ(r.permutations, 2u);
    EXPECT_EQ(cache->FindProgram(kCopyHash), nullptr);
    const Program* program = cache->FindProgram(kAddHash);
    ASSERT_NE(program, nullptr);
    EXPECT_TRUE(program->precompile_guess);
    ASSERT_EQ(program->modules.size(), 2u);
    // The most frequent context first: stride 8.
    EXPECT_EQ(program->modules[0].spec.buffer_entries[0].bits & 0x3FFF, 8u);
    EXPECT_EQ(program->modules[1].spec.buffer_entries[0].bits & 0x3FFF, 4u);
    for (size_t p = 0; p < 2; ++p) {
        std::vector<u8> meta;
        db().Load(Storage::BlobType::Meta, ShaderMetaName(StageKey(kAddHash, p)), meta);
        ASSERT_GE(meta.size(), 4u);
        EXPECT_EQ(std::vector<u8>(meta.begin(), meta.begin() + 4),
                  (std::vector<u8>{0x04, 0x00, 0x00, 0x80}));
        std::vector<u32> spirv;
        db().Load(Storage::BlobType::Spv, ShaderBinaryName(kAddHash, p), spirv);
        ASSERT_FALSE(spirv.empty());
        EXPECT_EQ(SpirvValErrors(spirv), "") << p;
    }
    EXPECT_TRUE(Marker().starts_with("done\n")) << Marker();

    // The next run finds the guessed metas: they teach nothing, and the
    // program is no longer new.
    auto next = NewCache();
    next->PrecompileFromExtract();
    EXPECT_EQ(LastPrecompileReport().precompiled_metas_skipped, 2u);
    EXPECT_EQ(LastPrecompileReport().learned, 3u);
    EXPECT_EQ(LastPrecompileReport().listed_new, 2u);
    EXPECT_EQ(LastPrecompileReport().programs, 0u);
}

TEST_F(PrecompileRun, BudgetOfOne) {
    StandardSetup();
    setenv("ORVANE_PRECOMPILE", "1", 1);
    setenv("ORVANE_PRECOMPILE_DIR", dump.c_str(), 1);
    setenv("ORVANE_PRECOMPILE_GUESSES", "1", 1);
    auto cache = NewCache();
    cache->PrecompileFromExtract();
    EXPECT_EQ(LastPrecompileReport().permutations, 1u);
    ASSERT_NE(cache->FindProgram(kAddHash), nullptr);
    EXPECT_EQ(cache->FindProgram(kAddHash)->modules.size(), 1u);
}

// Stride mode 2: the stride table is built from the stored program's
// strides; both contexts then predict one stride for the add program, so
// the second guess repeats the first one's specialization.
TEST_F(PrecompileRun, TableStridesAndDuplicateSpecializations) {
    StandardSetup();
    setenv("ORVANE_PRECOMPILE", "1", 1);
    setenv("ORVANE_PRECOMPILE_DIR", dump.c_str(), 1);
    setenv("ORVANE_PRECOMPILE_STRIDE", "2", 1);
    auto cache = NewCache();
    cache->PrecompileFromExtract();
    const PrecompileReport& r = LastPrecompileReport();
    EXPECT_EQ(r.stride_probed, 1u); // the copy program, its first stored meta
    EXPECT_EQ(r.stride_pairs, 2u);  // its two indexed, sized buffers
    EXPECT_EQ(r.predicted_contexts, 2u);
    EXPECT_EQ(r.permutations, 1u);
    EXPECT_EQ(r.duplicate_specs, 1u);
    ASSERT_NE(cache->FindProgram(kAddHash), nullptr);
    EXPECT_EQ(cache->FindProgram(kAddHash)->modules.size(), 1u);
}

TEST_F(PrecompileRun, RetiredProgramsAreSkipped) {
    StandardSetup();
    setenv("ORVANE_PRECOMPILE", "1", 1);
    setenv("ORVANE_PRECOMPILE_DIR", dump.c_str(), 1);
    auto cache = NewCache();
    cache->RebuildState().retired.insert(kAddHash);
    cache->PrecompileFromExtract();
    EXPECT_EQ(LastPrecompileReport().retired_skipped, 1u);
    EXPECT_EQ(LastPrecompileReport().programs, 0u);
    EXPECT_EQ(cache->FindProgram(kAddHash), nullptr);
}

TEST_F(PrecompileRun, VerifyRecompilesStoredPermutations) {
    StandardSetup();
    setenv("ORVANE_PRECOMPILE", "2", 1);
    setenv("ORVANE_PRECOMPILE_DIR", dump.c_str(), 1);
    auto cache = NewCache();
    cache->PrecompileFromExtract();
    const PrecompileReport& r = LastPrecompileReport();
    EXPECT_EQ(r.metas, 3u);
    EXPECT_EQ(r.compute, 3u);
    EXPECT_EQ(r.matched, 3u);
    EXPECT_EQ(r.differed, 0u);
    EXPECT_EQ(r.no_spv, 0u);
    // Verify alone learns nothing and compiles nothing.
    EXPECT_EQ(r.learned, 0u);
    EXPECT_EQ(cache->FindProgram(kAddHash), nullptr);
    EXPECT_EQ(Marker(), "");
}

TEST_F(PrecompileRun, DamagedMetaIsCountedAndTheRunGoesOn) {
    StandardSetup();
    // A meta cut short after its header.
    std::vector<u8> meta;
    db().Load(Storage::BlobType::Meta, ShaderMetaName(StageKey(kCopyHash, 0)), meta);
    ASSERT_GT(meta.size(), 40u);
    meta.resize(40);
    db().Save(Storage::BlobType::Meta, ShaderMetaName(StageKey(0xDA, 0)), std::move(meta));
    db().Flush();
    setenv("ORVANE_PRECOMPILE", "1", 1);
    setenv("ORVANE_PRECOMPILE_DIR", dump.c_str(), 1);
    auto cache = NewCache();
    cache->PrecompileFromExtract();
    EXPECT_EQ(LastPrecompileReport().unloadable, 1u);
    EXPECT_EQ(LastPrecompileReport().programs, 1u);
    EXPECT_TRUE(Marker().starts_with("done\n")) << Marker();
}

TEST_F(PrecompileRun, ExportThenImportBuildsFromOwnContexts) {
    StandardSetup();
    const fs::path table = root / "table.spct";
    setenv("ORVANE_PRECOMPILE", "8", 1);
    setenv("ORVANE_PRECOMPILE_DIR", dump.c_str(), 1);
    setenv("ORVANE_PRECOMPILE_TABLE", table.c_str(), 1);
    NewCache()->PrecompileFromExtract();
    ASSERT_TRUE(fs::exists(table));
    EXPECT_EQ(Marker(), ""); // export alone compiles nothing

    // Another cache with no stored permutation of its own: the table's
    // contexts reach the add program by shape.
    db().Close();
    fs::create_directories(root / "other-cache");
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root / "other-cache");
    db().Open(false);
    ASSERT_TRUE(db().IsOpen());
    setenv("ORVANE_PRECOMPILE", "1", 1);
    auto cache = NewCache();
    cache->PrecompileFromExtract();
    EXPECT_EQ(LastPrecompileReport().compute, 0u);
    EXPECT_EQ(LastPrecompileReport().shapes, 1u);
    // The copy program is a table program (its own contexts first): it is
    // compiled here, with as many permutations as it had contexts.
    EXPECT_EQ(LastPrecompileReport().own_table_programs, 1u);
    EXPECT_EQ(LastPrecompileReport().programs, 2u);
    ASSERT_NE(cache->FindProgram(kCopyHash), nullptr);
    EXPECT_EQ(cache->FindProgram(kCopyHash)->modules.size(), 2u);
}

// A table whose context blocks were altered after the export: the compile
// pass would translate the copy program under them (its own contexts
// first). The file is refused whole and the run ends normally with what the
// cache itself learned (nothing here).
TEST_F(PrecompileRun, ImportedContextBlocksAreComputeBlocks) {
    StandardSetup();
    const fs::path table = root / "table.spct";
    setenv("ORVANE_PRECOMPILE", "8", 1);
    setenv("ORVANE_PRECOMPILE_DIR", dump.c_str(), 1);
    setenv("ORVANE_PRECOMPILE_TABLE", table.c_str(), 1);
    NewCache()->PrecompileFromExtract();
    std::vector<u8> bytes(fs::file_size(table));
    std::ifstream(table, std::ios::binary)
        .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_GT(bytes.size(), 300u);

    setenv("ORVANE_PRECOMPILE", "1", 1);
    // The file holds one shape with two contexts; the first context's block
    // starts at byte 40, the second's 12 bytes after the first context's
    // sharps. The cases name offsets in the first one and alter both.
    u32 sharps = 0;
    std::memcpy(&sharps, bytes.data() + 288, 4);
    const size_t second = 292 + size_t{sharps} * 20 + 12 - 40;
    ASSERT_LT(second + 288, bytes.size());
    struct Case {
        const char* name;
        size_t at;
        u32 value;
    };
    const Case cases[] = {
        {"200 user-data words", 44, 200},
        {"2^32-1 allocated VGPRs", 52, 0xFFFFFFFF},
        {"a vertex shader's block", 40, 1},
        {"a workgroup 2^32-1 wide", 76, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        // Each case in a cache of its own, with no stored permutation.
        db().Close();
        const fs::path cache_folder = root / fmt::format("other-cache-{}", c.at);
        fs::create_directories(cache_folder);
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, cache_folder);
        db().Open(false);
        ASSERT_TRUE(db().IsOpen());
        std::vector<u8> hostile = bytes;
        std::memcpy(hostile.data() + c.at, &c.value, 4);
        std::memcpy(hostile.data() + c.at + second, &c.value, 4);
        const fs::path path = root / "hostile.spct";
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(hostile.data()),
                   static_cast<std::streamsize>(hostile.size()));
        setenv("ORVANE_PRECOMPILE_TABLE", path.c_str(), 1);
        auto cache = NewCache();
        cache->PrecompileFromExtract();
        const PrecompileReport& r = LastPrecompileReport();
        EXPECT_EQ(r.shapes, 0u) << c.name;
        EXPECT_EQ(r.own_table_programs, 0u) << c.name;
        EXPECT_EQ(r.programs, 0u) << c.name;
        EXPECT_EQ(cache->FindProgram(kCopyHash), nullptr) << c.name;
        EXPECT_TRUE(Marker().starts_with("done\n")) << c.name;
    }
}

TEST_F(PrecompileRun, RecoveryFromTheMarker) {
    StandardSetup();
    setenv("ORVANE_PRECOMPILE", "1", 1);
    setenv("ORVANE_PRECOMPILE_DIR", dump.c_str(), 1);
    // Launches died on the add program twice (while the list held only the
    // copy program): first a suspect, then failed.
    Dump({{kCopyHash, &copy}});
    SetMarker(kAddHash);
    NewCache()->PrecompileFromExtract();
    EXPECT_TRUE(ReadPrecompileHashes("precompile-suspect.txt").contains(kAddHash));
    EXPECT_FALSE(ReadPrecompileHashes("precompile-failed.txt").contains(kAddHash));
    EXPECT_TRUE(Marker().starts_with("done\n")) << Marker();

    SetMarker(kAddHash);
    NewCache()->PrecompileFromExtract();
    EXPECT_TRUE(ReadPrecompileHashes("precompile-failed.txt").contains(kAddHash));

    // Failed: counted, never compiled again.
    Dump({{kCopyHash, &copy}, {kAddHash, &add}});
    auto cache = NewCache();
    cache->PrecompileFromExtract();
    EXPECT_EQ(LastPrecompileReport().listed_new, 1u);
    EXPECT_EQ(LastPrecompileReport().failed_skipped, 1u);
    EXPECT_EQ(LastPrecompileReport().programs, 0u);
    EXPECT_EQ(cache->FindProgram(kAddHash), nullptr);

    // "done" and short lines are no crash.
    for (const char* text : {"done\n", "abc\n", ""}) {
        std::ofstream(db().SidecarPath("precompile-inprogress.txt"), std::ios::binary) << text;
        NewCache()->PrecompileFromExtract();
        EXPECT_EQ(ReadPrecompileHashes("precompile-suspect.txt").size(), 1u) << text;
        EXPECT_EQ(ReadPrecompileHashes("precompile-failed.txt").size(), 1u) << text;
    }
}

// The marker's place taken by something that is not a regular file: a
// symbolic link out of the cache folder, a folder, a named pipe. The pass
// reads and writes none of them (nothing outside the cache folder is
// truncated, nothing blocks) and runs without its marker.
TEST_F(PrecompileRun, MarkerThatIsNotARegularFile) {
    StandardSetup();
    setenv("ORVANE_PRECOMPILE", "1", 1);
    setenv("ORVANE_PRECOMPILE_DIR", dump.c_str(), 1);
    const fs::path marker = db().SidecarPath("precompile-inprogress.txt");
    const fs::path outside = root / "outside.txt";
    const std::string outside_text = fmt::format("{:016x}\nkeep me\n", kCopyHash);
    struct Case {
        const char* name;
        std::function<void()> make;
        fs::file_type type;
    };
    const Case cases[] = {
        {"a link out of the cache folder", [&] { fs::create_symlink(outside, marker); },
         fs::file_type::symlink},
        {"a folder", [&] { fs::create_directory(marker); }, fs::file_type::directory},
        {"a named pipe", [&] { ASSERT_EQ(mkfifo(marker.c_str(), 0600), 0); }, fs::file_type::fifo},
    };
    for (const Case& c : cases) {
        Write(outside, outside_text);
        fs::remove_all(marker);
        c.make();
        auto cache = NewCache();
        cache->PrecompileFromExtract();
        EXPECT_EQ(LastPrecompileReport().programs, 1u) << c.name;
        EXPECT_EQ(fs::symlink_status(marker).type(), c.type) << c.name;
        std::ifstream in(outside, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>{in}, {}), outside_text) << c.name;
        // No suspect came from what the link points at.
        EXPECT_FALSE(ReadPrecompileHashes("precompile-suspect.txt").contains(kCopyHash)) << c.name;
        db().Close();
        fs::remove_all(root / "cache");
        fs::create_directories(root / "cache");
        db().Open(false);
        ASSERT_TRUE(db().IsOpen());
        StandardSetup();
    }
}

TEST_F(PrecompileRun, FailAtFirstStopsWithTheHashInTheMarker) {
    // Forked in place: the child shares this test's scratch folders.
    GTEST_FLAG_SET(death_test_style, "fast");
    StandardSetup();
    // Only the add program is new.
    Dump({{kCopyHash, &copy}, {kAddHash, &add}});
    setenv("ORVANE_PRECOMPILE", "1", 1);
    setenv("ORVANE_PRECOMPILE_DIR", dump.c_str(), 1);
    setenv("ORVANE_PRECOMPILE_FAIL_AT", "first", 1);
    EXPECT_EXIT(NewCache()->PrecompileFromExtract(), testing::ExitedWithCode(23), "");
    unsetenv("ORVANE_PRECOMPILE_FAIL_AT");
    EXPECT_EQ(Marker(), fmt::format("{:016x}\n", kAddHash));
    // The next launch makes it a suspect.
    NewCache()->PrecompileFromExtract();
    EXPECT_TRUE(ReadPrecompileHashes("precompile-suspect.txt").contains(kAddHash));
}

// "@game": the list comes from the game folder's shader index (built once
// per process, so the run is forked). The listed code is read with its own
// hash as the expected one: a game file rewritten in place with another
// program since it was indexed gives no code, never the other program's.
TEST_F(PrecompileRun, GameShaderIndexList) {
    GTEST_FLAG_SET(death_test_style, "fast");
    StandardSetup();
    // The add program as a game file holds it: the code-start move with its
    // literal, the program, padding, the "OrbShdr" footer.
    const auto game_file = [&](u64 hash) {
        std::vector<u32> words{0xBEEB03FFu, 0};
        words.insert(words.end(), add.begin(), add.end());
        const u32 literal = static_cast<u32>((words.size() * 4 + 7) / 8);
        words[1] = literal;
        const size_t distance = size_t{literal} * 8 + 8;
        words.resize(distance / 4, 0);
        std::vector<u8> bytes(distance + 32, 0);
        std::memcpy(bytes.data(), words.data(), distance);
        u8* footer = bytes.data() + distance;
        std::memcpy(footer, "OrbShdr", 7);
        const u32 length_word = static_cast<u32>(distance) << 8 | 4u << 2;
        std::memcpy(footer + 8, &length_word, 4);
        std::memcpy(footer + 16, &hash, 8);
        const u32 check = 0xC0FFEE;
        std::memcpy(footer + 24, &check, 4);
        return std::pair{bytes, words};
    };
    const fs::path game = root / "game";
    fs::create_directories(game);
    const auto [bytes, code] = game_file(kAddHash);
    Write(game / "shaders.bin",
          std::string_view{reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    // A dump that agrees with the index on the add program and lists one
    // program the index lacks.
    const fs::path verify = root / "verify";
    fs::create_directories(verify);
    WriteCode(verify, kAddHash, code);
    WriteCode(verify, 0xBEEF, code);
    Write(verify / "manifest.csv",
          fmt::format("shader_hash,stage,code_length\n{:016x},cs,{}\n{:016x},cs,{}\n", kAddHash,
                      code.size() * 4, 0xBEEF, code.size() * 4));
    Common::Singleton<Common::ElfInfo>::Instance()->game_folder = game;
    setenv("ORVANE_PRECOMPILE", "1", 1);
    setenv("ORVANE_PRECOMPILE_DIR", "@game", 1);
    setenv("ORVANE_SHADER_SCAN_VERIFY", verify.c_str(), 1);
    const auto [other, unused] = game_file(0x0DD);
    EXPECT_EXIT(
        {
            auto cache = NewCache();
            cache->PrecompileFromExtract();
            const PrecompileReport first = LastPrecompileReport();
            const bool built = cache->FindProgram(kAddHash) != nullptr;
            // The file rewritten in place (same size, another program). The
            // forked child has no store writer: the first run's guessed
            // metas never reached the folder, so the program is still new.
            Write(game / "shaders.bin",
                  std::string_view{reinterpret_cast<const char*>(other.data()), other.size()});
            auto next = NewCache();
            next->PrecompileFromExtract();
            const PrecompileReport second = LastPrecompileReport();
            const bool ok = first.listed == 1 && first.scan_equal == 1 && first.scan_missing == 1 &&
                            first.scan_differ == 0 && first.programs == 1 && built &&
                            second.listed == 1 && second.listed_new == 1 && second.programs == 0 &&
                            next->FindProgram(kAddHash) == nullptr;
            std::fprintf(stderr, "game list %s\n", ok ? "ok" : "wrong");
            std::fflush(stderr);
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "game list ok");
}

TEST_F(PrecompileRun, HostileDumpFolder) {
    StandardSetup();
    // A folder beside the dump that no manifest line may reach.
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    WriteCode(outside, 0xEE, add);
    std::string manifest = "shader_hash,stage,code_length\n";
    manifest += fmt::format("../outside/{:016x},cs,{}\n", 0xEE, add.size() * 4);
    manifest += fmt::format("{:016x},cs,4294967292\n", 0xE1);
    manifest += fmt::format("{:016x},cs,0\n", 0xE2);
    manifest += fmt::format("{:016x},cs,4294967295\n", 0xE3);
    std::mt19937 random{89};
    for (u64 hash = 0xF0; hash < 0xF8; ++hash) {
        std::vector<u32> noise(16 + random() % 64);
        for (u32& word : noise) {
            word = static_cast<u32>(random());
        }
        // Illegal first words: never handed to the recompiler.
        noise[0] = 0xD4000000u | (noise[0] & 0xFFFF);
        WriteCode(dump, hash, noise);
        manifest += fmt::format("{:016x},cs,{}\n", hash, noise.size() * 4);
    }
    WriteCode(dump, 0xE1, add);
    Write(dump / "manifest.csv", manifest);
    const auto before = [&] {
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.path().string().starts_with((root / "cache").string()) &&
                !entry.path().string().starts_with((root / "other-cache").string())) {
                files.push_back(entry.path());
            }
        }
        std::ranges::sort(files);
        return files;
    };
    const std::vector<fs::path> files = before();
    setenv("ORVANE_PRECOMPILE", "1", 1);
    setenv("ORVANE_PRECOMPILE_DIR", dump.c_str(), 1);
    auto cache = NewCache();
    cache->PrecompileFromExtract();
    EXPECT_EQ(LastPrecompileReport().listed, 9u); // 0xE1 and the eight noise files
    EXPECT_EQ(LastPrecompileReport().undecodable, 8u);
    EXPECT_EQ(LastPrecompileReport().programs, 0u);
    EXPECT_TRUE(Marker().starts_with("done\n")) << Marker();
    EXPECT_EQ(before(), files); // nothing written outside the cache folder
}

// The holdout writes nothing; its counters tell how the guesses would have
// done against the stored permutations.
TEST_F(PrecompileRun, HoldoutEvaluation) {
    struct Case {
        const char* name;
        u32 add_stride; // 0: no stored permutation of the add program
        const char* guesses;
        u32 tested, no_context, hit1, hit2, missed, stride_only;
    };
    // The copy program is stored with strides 4, 8 and 8.
    const std::vector<Case> cases = {
        {"a program whose only contexts are its own", 0, "4", 0, 1, 0, 0, 0, 0},
        {"contexts of the same shape from the other program", 8, "4", 2, 0, 2, 0, 0, 0},
        {"misses that differ only in strides, one guess", 12, "1", 2, 0, 0, 0, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db().Close();
        const fs::path folder = root / fmt::format("cache-{}", c.add_stride);
        fs::create_directories(folder);
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, folder);
        db().Open(false);
        ASSERT_TRUE(db().IsOpen());
        StandardSetup();
        if (c.add_stride != 0) {
            Store(*NewCache(), add, kAddHash, 0, c.add_stride, 64);
            db().Flush();
        }
        setenv("ORVANE_PRECOMPILE", "4", 1);
        setenv("ORVANE_PRECOMPILE_DIR", dump.c_str(), 1);
        setenv("ORVANE_PRECOMPILE_GUESSES", c.guesses, 1);
        const u64 metas = db().CountBlobs(Storage::BlobType::Meta);
        auto cache = NewCache();
        cache->PrecompileFromExtract();
        const PrecompileReport::Holdout& h = LastPrecompileReport().holdout;
        EXPECT_EQ(h.programs, c.add_stride != 0 ? 2u : 1u);
        EXPECT_EQ(h.tested, c.tested);
        EXPECT_EQ(h.no_context, c.no_context);
        EXPECT_EQ(h.hits[0], c.hit1);
        EXPECT_EQ(h.hits[1], c.hit2);
        EXPECT_EQ(h.missed, c.missed);
        EXPECT_EQ(h.stride_only, c.stride_only);
        // A guess that matches a stored permutation by its specialization
        // gives its SPIR-V word for word.
        EXPECT_EQ(h.spv_equal, c.hit1);
        EXPECT_EQ(h.spv_diff, 0u);
        for (size_t m = 0; m < 6; ++m) {
            EXPECT_EQ(h.mode_within[m] + h.mode_missed[m], c.tested) << m;
            EXPECT_LE(h.mode_permutations[m], c.tested * 4) << m;
        }
        // The learned strides mode equals the learned evaluation.
        EXPECT_EQ(h.mode_hit1[0], c.hit1);
        // Nothing written: no blob, no program, no marker.
        db().Flush();
        EXPECT_EQ(db().CountBlobs(Storage::BlobType::Meta), metas);
        EXPECT_EQ(cache->FindProgram(kAddHash), nullptr);
        EXPECT_EQ(Marker(), "");
        unsetenv("ORVANE_PRECOMPILE_GUESSES");
    }
}

} // namespace vk_pipeline_precompile_test
