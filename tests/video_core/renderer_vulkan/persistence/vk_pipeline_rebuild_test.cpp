// The rules of the warm-up and the stage rebuild that need no device: the
// whole-module check of stored SPIR-V (torn, foreign and truncated modules)
// and the validator behind it, the checks of a stored pipeline's support,
// the warm-up thread count and the guessed-compute rule, seed graphics key
// lines, stamp strings, the seed stamp's table of cases read by a cache
// without a device, its write (and a write that fails), the vertex-format
// file and its damaged forms, the synthetic V#s, the opcode score and the
// resource-field comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/archive.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "video_core/renderer_vulkan/persistence/vk_blob_store.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/persistence/vk_pipeline_rebuild.h"
#include "video_core/renderer_vulkan/persistence/vk_pipeline_store.h"

namespace vk_pipeline_rebuild_test {

namespace fs = std::filesystem;

// Counts the matches of what in text, overlapping ones included, because each search starts one
// character after the last hit: "aa" is found twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// A small module the validator accepts: an empty compute entry point.
std::vector<u32> EmptyCompute() {
    // Five header words (the fourth, 6, is the id bound) and then instructions, whose first word
    // holds the word count in the high half and the opcode in the low half: 0x0005000F is a
    // five-word OpEntryPoint. The tests below index into these 35 words, so a word added or moved
    // here changes what they damage: word 7 starts OpMemoryModel, word 27 is OpFunction's result
    // type, and the last word is OpFunctionEnd.
    return {
        0x07230203, 0x00010000, 0x00080001, 0x00000006, 0x00000000, 0x00020011,
        0x00000001,                                                 // OpCapability Shader
        0x0003000E, 0x00000000, 0x00000001,                         // OpMemoryModel
        0x0005000F, 0x00000005, 0x00000001, 0x6E69616D, 0x00000000, // OpEntryPoint "main"
        0x00060010, 0x00000001, 0x00000011, 0x00000001, 0x00000001, 0x00000001, // LocalSize
        0x00020013, 0x00000002,                                                 // %2 = OpTypeVoid
        0x00030021, 0x00000003, 0x00000002,                         // %3 = OpTypeFunction %2
        0x00050036, 0x00000002, 0x00000001, 0x00000000, 0x00000003, // %1 = OpFunction
        0x000200F8, 0x00000004,                                     // OpLabel
        0x000100FD,                                                 // OpReturn
        0x00010038,                                                 // OpFunctionEnd
    };
}

TEST(SpirvModuleWhole, TornAndForeignModules) {
    const std::vector<u32> whole = EmptyCompute();
    // Every case below is a damaged copy of this module, so it has to pass first, or the refusals
    // would prove nothing.
    ASSERT_TRUE(Vulkan::SpirvModuleWhole(whole));
    EXPECT_TRUE(Vulkan::SpirvModuleValid(whole));
    struct Case {
        const char* name;
        std::vector<u32> words;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"header only", {whole.begin(), whole.begin() + 5}});
    // 6 cuts inside OpCapability and 20 takes the last word of LocalSize. The cut at size - 1
    // falls between two instructions, so the word counts still add up and the missing
    // OpFunctionEnd is what gives it away.
    for (const size_t cut : {size_t{6}, size_t{20}, whole.size() - 1}) {
        cases.push_back({"cut", {whole.begin(), whole.begin() + static_cast<long>(cut)}});
    }
    std::vector<u32> foreign = whole;
    foreign[0] = 0x03022307;
    cases.push_back({"byte-swapped magic", foreign});
    std::vector<u32> zero_count = whole;
    // Keeps OpMemoryModel's opcode but with a count of 0. A walk that steps by the count would
    // stand still on such a word, so it must be refused outright.
    zero_count[7] = 0x0000000E;
    cases.push_back({"a zero word count", zero_count});
    std::vector<u32> overlong = whole;
    // OpFunctionEnd now claims two words where one is left.
    overlong.back() = 0x00020038;
    cases.push_back({"a count past the end", overlong});
    std::vector<u32> no_end = whole;
    // Replaces the last word by a second OpReturn. The counts still fit the module exactly, so
    // just the check of the last instruction can refuse it.
    no_end.back() = 0x000100FD;
    cases.push_back({"no OpFunctionEnd last", no_end});
    for (const Case& c : cases) {
        EXPECT_FALSE(Vulkan::SpirvModuleWhole(c.words)) << c.name;
    }
    // Whole in its framing but not a valid module: the validator says so.
    std::vector<u32> invalid = whole;
    invalid[27] = 0x00000009; // OpFunction's result type names no type
    ASSERT_TRUE(Vulkan::SpirvModuleWhole(invalid));
    std::string why;
    EXPECT_FALSE(Vulkan::SpirvModuleValid(invalid, &why));
    EXPECT_FALSE(why.empty());
}

// Starts from a support and key that are accepted, then damages one value at a time in fresh
// copies, so a refusal can be blamed on that value alone.
TEST(StoredSupport, OutOfRangeValuesAreRefused) {
    Vulkan::GraphicsPipelineKey key{};
    key.primitive_bits = static_cast<u32>(AmdGpu::PrimitiveType::TriangleList);
    Vulkan::GraphicsSerializationSupport good;
    good.multisample_state.rasterizationSamples = vk::SampleCountFlagBits::e1;
    good.image_binding_counts = {1, 16};
    std::string why;
    ASSERT_TRUE(Vulkan::StoredSupportUsable(key, good, why)) << why;
    struct Case {
        const char* name;
        void (*damage)(Vulkan::GraphicsSerializationSupport&, Vulkan::GraphicsPipelineKey&);
    };
    // The values sit just outside what is allowed, or are such that a careless range check lets
    // them through. NaN fails every ordered comparison, so a test for "below 0 or above 1" would
    // accept it. Sample counts of 3 and 6 are no powers of two, and 128 is one but lies above
    // Vulkan's largest sample flag, 64. A patch of 33 points is one more than the 32 every Vulkan
    // device with tessellation must support. The quad list case changes the key alone, which no
    // longer agrees with the empty shader words in the support.
    const Case cases[] = {
        {"three samples",
         [](auto& s, auto&) {
             s.multisample_state.rasterizationSamples = static_cast<vk::SampleCountFlagBits>(3);
         }},
        {"no samples",
         [](auto& s, auto&) {
             s.multisample_state.rasterizationSamples = static_cast<vk::SampleCountFlagBits>(0);
         }},
        {"sample shading 2", [](auto& s, auto&) { s.multisample_state.sampleShadingEnable = 2; }},
        {"min sample shading NaN",
         [](auto& s, auto&) { s.multisample_state.minSampleShading = std::nanf(""); }},
        {"a torn tessellation shader",
         [](auto& s, auto&) {
             s.tcs_spirv = {0x07230203, 1, 2};
         }},
        {"a quad list without its tessellation shaders",
         [](auto&, auto& k) {
             k.primitive_bits = static_cast<u32>(AmdGpu::PrimitiveType::QuadList);
         }},
        {"an image count of 0", [](auto& s, auto&) { s.image_binding_counts = {0}; }},
        {"an image count of 2^31", [](auto& s, auto&) { s.image_binding_counts = {1u << 31}; }},
        {"a vertex binding 40",
         [](auto& s, auto&) {
             s.vertex_bindings.push_back({40, 16, vk::VertexInputRate::eVertex});
         }},
        {"33 patch control points", [](auto&, auto& k) { k.patch_control_points = 33; }},
        {"nine colour attachments", [](auto&, auto& k) { k.num_color_attachments = 9; }},
        {"three samples in the key", [](auto&, auto& k) { k.num_samples = 3; }},
        {"128 depth samples", [](auto&, auto& k) { k.depth_samples = 128; }},
        {"a colour target of 6 samples", [](auto&, auto& k) { k.color_samples[7] = 6; }},
        {"a vertex format past the table",
         [](auto& s, auto&) {
             s.vertex_attributes.push_back({0, 0, static_cast<vk::Format>(0x7FFFFFFF), 0});
         }},
    };
    for (const Case& c : cases) {
        // Both are copied because a case may damage either one, and the damage must not reach the
        // next case.
        Vulkan::GraphicsSerializationSupport s = good;
        Vulkan::GraphicsPipelineKey k = key;
        c.damage(s, k);
        EXPECT_FALSE(Vulkan::StoredSupportUsable(k, s, why)) << c.name;
    }
}

// A number in the setting is clamped to 1 to 16, whatever the hardware count is. With no setting
// the result is half the hardware count under the same limits: 12 gives 6, 64 gives 32 and so 16,
// and an unknown count of 0 gives 1. Text that is no number gives 1, not the 4 that half of 8
// would be.
TEST(WarmUpSwitches, ThreadCountTable) {
    struct Case {
        const char* value;
        u32 hardware;
        u32 threads;
    };
    const Case cases[] = {
        {"0", 8, 1},      {"100", 8, 16},  {"4", 8, 4},       {"16", 8, 16}, {nullptr, 2, 1},
        {nullptr, 12, 6}, {nullptr, 0, 1}, {nullptr, 64, 16}, {"x", 8, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::WarmUpThreadCount(c.value, c.hardware), c.threads)
            << (c.value ? c.value : "unset") << " on " << c.hardware;
    }
}

// The preload setting decides first: "0" skips even with much memory, "1" keeps even with little.
// The memory figure counts when preload is unset, and then values below 24576 skip, so 24575 and
// 24576 pin the border. A missing figure or a "0" is taken as unknown and does not skip.
TEST(WarmUpSwitches, GuessedComputeRule) {
    struct Case {
        const char* preload;
        const char* ram;
        bool skipped;
    };
    const Case cases[] = {
        {nullptr, nullptr, false}, {nullptr, "16384", true}, {nullptr, "24575", true},
        {nullptr, "24576", false}, {nullptr, "0", false},    {"0", "65536", true},
        {"0", nullptr, true},      {"1", "16384", false},    {"", "16384", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::SkipGuessedCompute(c.preload, c.ram), c.skipped)
            << (c.preload ? c.preload : "unset") << " / " << (c.ram ? c.ram : "unset");
    }
}

// A line needs the "g_0x" prefix and 16 hex digits. What follows the digits is ignored, while 15
// digits are refused rather than read as a shorter number.
TEST(SeedFiles, GraphicsKeyLines) {
    EXPECT_EQ(Vulkan::SeedGraphicsKeyLine("g_0x00000000000000ab"), 0xabu);
    EXPECT_EQ(Vulkan::SeedGraphicsKeyLine("g_0x00000000000000abjunk"), 0xabu);
    EXPECT_FALSE(Vulkan::SeedGraphicsKeyLine("g_0x00000000000000a"));
    EXPECT_FALSE(Vulkan::SeedGraphicsKeyLine("c_0x00000000000000ab"));
    EXPECT_FALSE(Vulkan::SeedGraphicsKeyLine(""));
}

TEST(SeedFiles, StampStrings) {
    const auto read = [](const std::string& bytes, std::string& out) {
        std::istringstream in{bytes};
        return Vulkan::ReadStampString(in, out);
    };
    std::string out;
    // Builds the stored form, a four-byte length in the host's byte order and then the text. The
    // length is passed separately so that it can disagree with the text.
    const auto with_length = [](u32 length, const std::string& text) {
        std::string bytes(4, '\0');
        std::memcpy(bytes.data(), &length, 4);
        return bytes + text;
    };
    EXPECT_TRUE(read(with_length(3, "abc"), out));
    EXPECT_EQ(out, "abc");
    EXPECT_FALSE(read(with_length(4, "abc"), out)); // cut short
    // All 4097 bytes are present here, so it is the length limit that refuses them; 4096 on the
    // next line is the largest length accepted.
    EXPECT_FALSE(read(with_length(4097, std::string(4097, 'x')), out));
    EXPECT_TRUE(read(with_length(4096, std::string(4096, 'x')), out));
    EXPECT_FALSE(read("ab", out)); // no whole length word
}

// A cache without a device over a scratch store folder, the game info
// filled.
class SeedStampTest : public ::testing::Test {
protected:
    // The cache folder and the game info are set before the store is opened, so its files land in
    // the scratch folder. The values given to the game info here are the ones a default Stamp
    // carries, and the two must be changed together.
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/tovi_seed_stamp_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root);
        auto* elf = Common::Singleton<Common::ElfInfo>::Instance();
        elf->filled = true;
        elf->serial = "TOVI00001";
        elf->app_ver = "01.00";
        elf->shader_seed = 0x1122334455667788ULL;
        // Keeps a value set in the shell that runs the tests from reaching the store.
        unsetenv("ORVANE_CACHE_NAME");
        db().Open(false);
        ASSERT_TRUE(db().IsOpen());
        profile.subgroup_size = 32;
        cache = std::make_unique<Vulkan::PipelineCache>(
            vk::Device{}, profile, Vulkan::PipelineDeviceFacts{}, Vulkan::ProgramCacheOptions{});
    }
    // Undoes SetUp in reverse: the cache is destroyed while the store is still open, and the
    // folder is removed after the store has closed. The store is one instance for the whole
    // process, so leaving it open would carry over into the next test.
    void TearDown() override {
        cache.reset();
        db().Close();
        // With an error code remove_all reports a failure instead of throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    static Storage::DataBase& db() {
        return *Common::Singleton<Storage::DataBase>::Instance();
    }

    // One shader as the stamp stores it. The reader files check and length as a pair under hash,
    // and turns each entry of perms into a short key together with hash.
    struct Record {
        u64 hash;
        u32 check;
        u32 length;
        std::vector<u8> perms;
    };
    // The fields of a stamp in the order Bytes writes them. The defaults match the game info from
    // SetUp and the running build, so a test changes just the field it is about.
    struct Stamp {
        std::string magic = "SSTP";
        u32 version = 3;
        std::string serial = "TOVI00001";
        std::string app_ver = "01.00";
        std::string build = Vulkan::BuildIdentity();
        u64 code = 0x1122334455667788ULL;
        std::vector<u8> profile;
        u8 dynamic_input = 0;
        // Left empty, the true number of records is written. A value makes the file claim another
        // number than it holds.
        std::optional<u32> count;
        std::vector<Record> records;
    };
    // Appends the value's bytes in the host's order. Fields are put one by one instead of as a
    // whole struct, so no alignment padding gets into the file.
    template <typename T>
    static void Put(std::string& out, const T& value) {
        out.append(reinterpret_cast<const char*>(&value), sizeof(T));
    }
    // Writes the same length-and-text form that ReadStampString reads; the magic goes without a
    // length.
    static void PutText(std::string& out, const std::string& text) {
        Put(out, static_cast<u32>(text.size()));
        out += text;
    }
    // This order is the file's layout, and a change of the stamp format has to be repeated here. A
    // record takes 17 bytes and one more per permutation, so the two records of Good are 19 and 18
    // bytes long. The permutation count is a single byte and can state 255 at most.
    std::string Bytes(const Stamp& s) const {
        std::string out = s.magic;
        Put(out, s.version);
        PutText(out, s.serial);
        PutText(out, s.app_ver);
        PutText(out, s.build);
        Put(out, s.code);
        Put(out, static_cast<u32>(s.profile.size()));
        out.append(reinterpret_cast<const char*>(s.profile.data()), s.profile.size());
        Put(out, s.dynamic_input);
        Put(out, s.count.value_or(static_cast<u32>(s.records.size())));
        for (const Record& r : s.records) {
            Put(out, r.hash);
            Put(out, r.check);
            Put(out, r.length);
            Put(out, static_cast<u8>(r.perms.size()));
            out.append(reinterpret_cast<const char*>(r.perms.data()), r.perms.size());
        }
        return out;
    }
    // Builds a stamp the fixture's cache accepts for both compute and graphics. The profile bytes
    // are copied from the fixture's own profile, the one the cache was built with, so changing a
    // profile field in SetUp keeps the two equal.
    Stamp Good() const {
        Stamp s;
        s.profile.resize(72);
        std::memcpy(s.profile.data(), &profile, 72);
        s.records = {{0x10, 7, 64, {0, 2}}, {0x20, 8, 128, {1}}};
        return s;
    }
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // reader sees the whole file. Opening it truncates, so nothing of a longer earlier stamp stays
    // behind a shorter one.
    void WriteStamp(const std::string& bytes) const {
        std::ofstream{db().SidecarPath("seed-stamp.bin"), std::ios::binary} << bytes;
    }

    fs::path root;
    Shader::Profile profile{};
    // Declared after profile, so even without the reset in TearDown it would be destroyed before
    // it.
    std::unique_ptr<Vulkan::PipelineCache> cache;
};

// There are two levels of refusal. A wrong magic, version, build, code hash or record list, or an
// overlong string, rejects the whole stamp. A differing profile or dynamic input flag refuses
// graphics alone and still fills the shader tables. The serial is not compared, since the code
// hash is what identifies the game's code.
TEST_F(SeedStampTest, TableOfStamps) {
    struct Case {
        const char* name;
        void (*change)(Stamp&);
        bool compute;
        bool graphics;
    };
    const Case cases[] = {
        {"valid", [](Stamp&) {}, true, true},
        {"a record count the file cannot hold", [](Stamp& s) { s.count = 3; }, false, false},
        {"a repeated hash", [](Stamp& s) { s.records[1].hash = 0x10; }, false, false},
        {"a zero code hash", [](Stamp& s) { s.code = 0; }, false, false},
        {"other game code", [](Stamp& s) { s.code = 1; }, false, false},
        {"the same code under another serial", [](Stamp& s) { s.serial = "OTHER0001"; }, true,
         true},
        {"another build", [](Stamp& s) { s.build = "tovigpu exe 0000000000000000"; }, false, false},
        {"a profile of another size", [](Stamp& s) { s.profile.resize(80); }, true, false},
        {"a profile differing in byte 64", [](Stamp& s) { s.profile[64] ^= 1; }, true, false},
        {"a profile differing in byte 70 only", [](Stamp& s) { s.profile[70] ^= 1; }, true, true},
        {"another dynamic vertex input", [](Stamp& s) { s.dynamic_input = 1; }, true, false},
        {"another magic", [](Stamp& s) { s.magic = "SSTQ"; }, false, false},
        {"version 2", [](Stamp& s) { s.version = 2; }, false, false},
        {"a 5000-byte serial", [](Stamp& s) { s.serial.assign(5000, 'x'); }, false, false},
    };
    // One cache reads all stamps in turn, so a refused stamp must also clear what an accepted one
    // left behind; the checks for empty tables rely on this.
    for (const Case& c : cases) {
        Stamp s = Good();
        c.change(s);
        WriteStamp(Bytes(s));
        cache->ReadSeedStamp();
        const Vulkan::CacheRebuildState& state = cache->RebuildState();
        EXPECT_EQ(state.stamp_allows_compute, c.compute) << c.name;
        EXPECT_EQ(state.stamp_allows_graphics, c.graphics) << c.name;
        if (c.compute) {
            EXPECT_EQ(state.stamp_shaders.size(), 2u) << c.name;
            // The records {0x10, perms 0 and 2} and {0x20, perm 1} give three keys, one for each
            // pair of hash and permutation.
            EXPECT_EQ(state.stamp_permutations,
                      (std::unordered_set<u64>{Vulkan::ShortKey(0x10, 0), Vulkan::ShortKey(0x10, 2),
                                               Vulkan::ShortKey(0x20, 1)}))
                << c.name;
            // The pair is the record's check and length, in that order.
            EXPECT_EQ(state.stamp_shaders.at(0x20), (std::pair<u32, u32>{8, 128})) << c.name;
        } else {
            EXPECT_TRUE(state.stamp_shaders.empty()) << c.name;
            EXPECT_TRUE(state.stamp_permutations.empty()) << c.name;
        }
    }
    // Cut at every byte: never valid, never a stop.
    const std::string whole = Bytes(Good());
    // Starts at the empty file and stops one byte short of the whole. A cut exactly between the
    // two records is refused too, because the count in front of them still says 2.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        WriteStamp(whole.substr(0, cut));
        cache->ReadSeedStamp();
        EXPECT_FALSE(cache->RebuildState().stamp_allows_compute) << cut;
    }
    // A missing file is an ordinary state, as on a first run: the read returns and allows nothing.
    fs::remove(db().SidecarPath("seed-stamp.bin"));
    cache->ReadSeedStamp();
    EXPECT_FALSE(cache->RebuildState().stamp_allows_compute);
}

TEST_F(SeedStampTest, WriteChecksItsWrites) {
    // The verified shader is not in the game's files: the stamp holds no
    // record, and is read back as a valid stamp of this build.
    cache->RebuildState().verified[0x99] = {0};
    ASSERT_TRUE(cache->WriteSeedStamp());
    cache->ReadSeedStamp();
    EXPECT_TRUE(cache->RebuildState().stamp_allows_compute);
    EXPECT_TRUE(cache->RebuildState().stamp_shaders.empty());

    // The temporary file cannot be made: an Error, and no stamp is left.
    fs::create_directory(db().SidecarPath("seed-stamp.bin.tmp"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cache->WriteSeedStamp());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("seed-stamp.bin could not be written; no stamp is left"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("seed-stamp.bin written"), std::string::npos) << err;
    // The successful write above left a stamp under this name, so the failed write has to remove
    // it and not merely skip making a new one. An old stamp would otherwise vouch for a state it
    // does not describe.
    EXPECT_FALSE(fs::exists(db().SidecarPath("seed-stamp.bin")));
}

TEST_F(SeedStampTest, GraphicsKeysFile) {
    // Two of the five lines hold a key: the first, and the last with its trailing "xx" ignored.
    // "short" and "g_0x1" are too short and "c_" is the wrong prefix; such lines are passed over
    // without ending the read.
    std::ofstream{db().SidecarPath("seed-graphics-keys.txt")}
        << "g_0x00000000000000ab\nshort\ng_0x1\nc_0x0000000000000001\ng_0x00000000000000cdxx\n";
    cache->ReadSeedGraphicsKeys();
    EXPECT_EQ(cache->RebuildState().seed_graphics_keys, (std::unordered_set<u64>{0xab, 0xcd}));
    fs::remove(db().SidecarPath("seed-graphics-keys.txt"));
    // Reading again without the file must empty the set, not keep the keys of the earlier read.
    cache->ReadSeedGraphicsKeys();
    EXPECT_TRUE(cache->RebuildState().seed_graphics_keys.empty());
}

// Stage loads over stored metas: nine torn SPIR-V blobs are counted and
// dropped (eight warnings), the stage is left to its first use; a whole
// module is loaded into its program; a meta named after another stage, or
// naming a permutation no cache numbers, is a damaged entry.
TEST_F(SeedStampTest, StageLoadsDropTornSpirv) {
    // Builds a stored meta in memory. The key in named is given apart from hash and permutation,
    // so that a test can make a meta whose name and content disagree.
    const auto meta = [](u64 hash, u64 permutation, u64 named) {
        Shader::Info info{Shader::Stage::Compute, Shader::LogicalStage::Compute, hash, 0, {}};
        info.flattened_ud_buf.assign(16, 0);
        const Shader::StageSpecialization spec{info, Shader::RuntimeInfo{},
                                               Shader::Backend::Bindings{}};
        return Serialization::Archive{
            Vulkan::ShaderMetaBlob(info, spec, named, permutation, false)};
    };
    // A five-word header and then an OpFunction that announces five words where two are left. That
    // makes the seven words the warning reports.
    const std::vector<u32> torn{0x07230203, 0x00010000, 0, 6, 0, 0x00050036, 1};
    for (u64 i = 0; i < 9; ++i) {
        // Save is handed a copy, so torn can be used for all nine names.
        db().Save(Storage::BlobType::Spv, Vulkan::ShaderBinaryName(0x100 + i, 0),
                  std::vector<u32>{torn});
    }
    db().Save(Storage::BlobType::Spv, Vulkan::ShaderBinaryName(0x200, 0), EmptyCompute());
    // The loads below read these blobs back, so the writes must be done first.
    db().Flush();
    testing::internal::CaptureStderr();
    for (u64 i = 0; i < 9; ++i) {
        auto ar = meta(0x100 + i, 0, Vulkan::StageKey(0x100 + i, 0));
        EXPECT_FALSE(cache->LoadPipelineStage(ar, 0)) << i;
    }
    auto whole = meta(0x200, 0, Vulkan::StageKey(0x200, 0));
    const bool loaded = cache->LoadPipelineStage(whole, 0);
    // Taken after the good load as well, so the count of warnings below covers all ten loads.
    const std::string err = testing::internal::GetCapturedStderr();
    // The counter goes on to nine while the log stops at eight warnings, so the total is not lost
    // when the messages are held back.
    EXPECT_EQ(cache->RebuildState().spirv_not_whole, 9u);
    EXPECT_EQ(Occurrences(err, "is not a whole SPIR-V module"), 8u) << err;
    EXPECT_NE(err.find("0x0000000000000100_0.spv is not a whole SPIR-V module (7 words)"),
              std::string::npos)
        << err;
    EXPECT_TRUE(loaded);
    EXPECT_NE(cache->FindProgram(0x200), nullptr);
    EXPECT_EQ(cache->FindProgram(0x100), nullptr);

    // The content says 0x300 and the name says 0x301. No SPIR-V was saved for either, so the
    // exception comes from the meta itself and is told apart from a blob that is not there or
    // torn, which does not throw.
    auto renamed = meta(0x300, 0, Vulkan::StageKey(0x301, 0));
    EXPECT_THROW(cache->LoadPipelineStage(renamed, 0), Serialization::CorruptedEntry);
    // Name and content agree here, so the permutation number of 2^40 is the sole thing wrong.
    auto far = meta(0x300, u64{1} << 40, Vulkan::StageKey(0x300, u64{1} << 40));
    EXPECT_THROW(cache->LoadPipelineStage(far, 0), Serialization::CorruptedEntry);
}

// Writes a table, reads it back, then damages the bytes of that file. Bytes 8 to 11 hold the entry
// count, which is what the zero and the huge case overwrite.
TEST(VsFormatsFile, RoundTripAndDamagedFiles) {
    char pattern[] = "/tmp/tovi_vs_formats_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const fs::path path = root / "vs-formats.bin";
    std::unordered_map<u64, std::vector<u8>> table{
        {0x1200, {3, 0, 0, 1, 2, 3}}, {0x3401, {0, 255, 255, 255, 255, 255, 1, 1, 4, 5, 6, 7}}};
    ASSERT_TRUE(Vulkan::WriteVsFormats(path, table));
    std::unordered_map<u64, std::vector<u8>> read;
    Vulkan::ReadVsFormats(path, read);
    EXPECT_EQ(read, table);

    // The inner scope closes the input before the helper below rewrites the same file.
    std::string whole;
    {
        std::ifstream in{path, std::ios::binary};
        whole.assign(std::istreambuf_iterator<char>{in}, {});
    }
    // Writes the given bytes and reads them into a map that already holds the key 0x77. A refused
    // file must leave that map as it was, neither cleared nor partly filled.
    const auto with = [&](const std::string& bytes) {
        std::ofstream{path, std::ios::binary | std::ios::trunc} << bytes;
        std::unordered_map<u64, std::vector<u8>> out{{0x77, {9}}};
        Vulkan::ReadVsFormats(path, out);
        return out;
    };
    const std::unordered_map<u64, std::vector<u8>> untouched{{0x77, {9}}};
    std::string magic = whole;
    magic[0] = 'X';
    EXPECT_EQ(with(magic), untouched);
    std::string zero = whole;
    // A count of zero is treated as damage, not as an empty table.
    std::memset(zero.data() + 8, 0, 4);
    EXPECT_EQ(with(zero), untouched);
    std::string huge = whole;
    // Over four million entries cannot be in a file this small. The count has to be refused before
    // it is used to size or loop over anything.
    const u32 too_many = 0x400000;
    std::memcpy(huge.data() + 8, &too_many, 4);
    EXPECT_EQ(with(huge), untouched);
    // A truncated last entry is dropped; the whole ones are kept.
    const auto cut = with(whole.substr(0, whole.size() - 1));
    // The prefilled entry and one of the two from the file. Which one survives is left open,
    // because the order in which an unordered_map is written is unspecified.
    EXPECT_EQ(cut.size(), 2u);
    // Six bytes end before the count at offset 8.
    EXPECT_EQ(with(whole.substr(0, 6)), untouched);
    fs::remove_all(root);
}

// Checks the four words of a made-up vertex buffer descriptor field by field. The number class
// changes the number format for kind 0 (7, 5 and 4 for the classes 0, 1 and 2). The kinds 6 and
// 200 come out like kind 0 of the same class, so an unknown kind still gives a usable format.
TEST(StageRebuild, SyntheticSharps) {
    struct Case {
        u8 kind;
        u8 number_class;
        u32 number_format;
        u32 data_format;
    };
    const Case cases[] = {{0, 0, 7, 14}, {0, 1, 5, 14},  {0, 2, 4, 14}, {1, 0, 2, 14},
                          {2, 0, 3, 14}, {3, 0, 6, 10},  {4, 0, 6, 12}, {5, 0, 0, 14},
                          {6, 1, 5, 14}, {200, 0, 7, 14}};
    for (const Case& c : cases) {
        const auto sharp = Vulkan::SyntheticVertexSharp(c.kind, c.number_class, {4, 5, 6, 7});
        // Base address 0x10000; the next word holds a stride of 16 from bit 16 up, and the third
        // the record count.
        EXPECT_EQ(sharp[0], 0x00010000u);
        EXPECT_EQ(sharp[1], 0x00100000u);
        EXPECT_EQ(sharp[2], 1u);
        // Four selectors of three bits each, 0xFAC for 4, 5, 6, 7. The number format sits above
        // them in bits 12 to 14 and the data format in bits 15 to 18, so kind 1 gives 0x72FAC.
        EXPECT_EQ(sharp[3] & 0xFFF, 4u | 5u << 3 | 6u << 6 | 7u << 9);
        EXPECT_EQ((sharp[3] >> 12) & 7, c.number_format) << int{c.kind};
        EXPECT_EQ((sharp[3] >> 15) & 0xF, c.data_format) << int{c.kind};
    }
}

// A score is a pair: how many function opcodes agree from the start, where more is better, and how
// far the sizes differ, where less is better and which decides between equal first parts.
TEST(StageRebuild, OpcodeScore) {
    const std::vector<u32> target = EmptyCompute();
    // OpFunction, OpLabel, OpReturn and OpFunctionEnd. The declarations in front of the function
    // are left out.
    EXPECT_EQ(Vulkan::FunctionOpcodes(target), (std::vector<u16>{54, 248, 253, 56}));
    EXPECT_TRUE(Vulkan::FunctionOpcodes({target.begin(), target.begin() + 5}).empty());
    const Vulkan::SpirvScorer scorer{target};
    EXPECT_EQ(Vulkan::ScoreSpirvCandidate(scorer, target), (std::pair<size_t, u64>{4, 0}));
    std::vector<u32> longer = target;
    // Goes in before OpReturn, giving 54, 248, 0, 253, 56. The lists part at the third opcode, so
    // two agree, although all four of the target's opcodes are still in there.
    longer.insert(longer.end() - 2, {0x00010000}); // OpNop
    const auto score = Vulkan::ScoreSpirvCandidate(scorer, longer);
    EXPECT_EQ(score.first, 2u);
    EXPECT_EQ(score.second, 2u); // one word and one opcode more
    EXPECT_TRUE(Vulkan::SpirvScorer::Better({4, 0}, score));
    // Equal in the first part, so the smaller difference, 1 against 2, wins.
    EXPECT_TRUE(Vulkan::SpirvScorer::Better({2, 1}, score));
    EXPECT_EQ(Vulkan::ScoreSpirvCandidate(scorer, {}).first, 0u);
}

// Fills one buffer, image and sampler so that each case has an element to change, and then alters
// a single field of a copy. A new case must pick a value that differs from the one set here, or
// the two infos stay equal.
TEST(StageRebuild, SameResourceFields) {
    Shader::Info a{Shader::Stage::Compute, Shader::LogicalStage::Compute, 1, 0, {}};
    Shader::BufferResource buffer{};
    buffer.sharp_idx = 4;
    a.buffers.push_back(buffer);
    Shader::ImageResource image{};
    image.sharp_idx = 8;
    a.images.push_back(image);
    a.samplers.push_back(Shader::SamplerResource{});
    a.flattened_ud_buf.assign(16, 0);
    EXPECT_TRUE(Vulkan::SameResourceFields(a, a));
    struct Case {
        const char* name;
        void (*change)(Shader::Info&);
    };
    const Case cases[] = {
        {"dma", [](Shader::Info& i) { i.has_readconst = true; }},
        {"buffer count", [](Shader::Info& i) { i.buffers.push_back({}); }},
        {"buffer kind",
         [](Shader::Info& i) { i.buffers[0].buffer_type = Shader::BufferType::SrtFlatbuf; }},
        {"buffer sharp", [](Shader::Info& i) { i.buffers[0].sharp_idx = 5; }},
        {"buffer written", [](Shader::Info& i) { i.buffers[0].is_written = true; }},
        {"image written", [](Shader::Info& i) { i.images[0].is_written = true; }},
        {"image depth", [](Shader::Info& i) { i.images[0].is_depth = true; }},
        {"image mip", [](Shader::Info& i) { i.images[0].constant_mip_index = 2; }},
        {"flat size", [](Shader::Info& i) { i.flattened_ud_buf.push_back(0); }},
        {"sampler sharp", [](Shader::Info& i) { i.samplers[0].sharp_idx = 3; }},
        {"sampler inline", [](Shader::Info& i) { i.samplers[0].is_inline = 1; }},
        {"ud mask", [](Shader::Info& i) { i.ud_mask = 1; }},
    };
    for (const Case& c : cases) {
        Shader::Info b = a;
        c.change(b);
        EXPECT_FALSE(Vulkan::SameResourceFields(a, b)) << c.name;
    }
    Shader::Info padded = a;
    padded.buffers[0].padding = 7; // not a field
    // This requires a comparison field by field: comparing the raw bytes of the structs would see
    // the padding and report a difference.
    EXPECT_TRUE(Vulkan::SameResourceFields(a, padded));
}

} // namespace vk_pipeline_rebuild_test
