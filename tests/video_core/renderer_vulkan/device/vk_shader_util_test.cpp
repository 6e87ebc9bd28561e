// GLSL compiled by the compile helpers, checked by spirv-val; the store of
// compiled words they ask first, and its digest; the define preamble, the
// salt and the guest format tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace {

using testing_support::RunProgram;
using testing_support::ScratchPath;

// SCALE and OFFSET are declared nowhere in the text, so this compiles only when both arrive as
// defines. Other tests rely on that and pass it with an empty define list to get a sure failure.
constexpr const char* kComputeSource = R"(#version 450
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer Data { uint values[]; };
void main() { values[gl_GlobalInvocationID.x] = SCALE * gl_GlobalInvocationID.x + OFFSET; }
)";

// Needs no vertex buffer. Indices 0, 1 and 2 give uv (0,0), (2,0) and (0,2), hence positions
// (-1,-1), (3,-1) and (-1,3): one triangle that covers the whole viewport.
constexpr const char* kVertex = R"(#version 450
layout(location = 0) out vec2 uv;
void main() {
    uv = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0);
}
)";

// GAMMA chooses the branch at compile time, so compiling with and without it checks two different
// bodies. GAMMA=2.2 raises the sample to 1.0 / 2.2.
constexpr const char* kFragment = R"(#version 450
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
layout(binding = 0) uniform sampler2D tex;
void main() {
#ifdef GAMMA
    color = pow(texture(tex, uv), vec4(1.0 / GAMMA));
#else
    color = texture(tex, uv);
#endif
}
)";

// Gives an empty string when the validator exits with 0 and its combined output otherwise, so a
// comparison with "" prints the validator's message in the test log. The words go through a
// scratch file that is removed before returning.
std::string Validate(const std::vector<u32>& words) {
    const std::string path = ScratchPath("vk_shader_util.spv");
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(words.data(), sizeof(u32), words.size(), file);
    // Closing flushes the buffered words; the validator is another process and would otherwise
    // read a short file.
    std::fclose(file);
    const auto run = RunProgram({TOVI_SPIRV_VAL, "--target-env", "vulkan1.3", path});
    std::remove(path.c_str());
    return run.status == 0 ? "" : run.out + run.err;
}

TEST(ShaderUtil, CompiledGlslPassesSpirvVal) {
    // Without a validator path the whole test is skipped, before anything is compiled.
    if (std::string(TOVI_SPIRV_VAL).empty())
        GTEST_SKIP() << "spirv-val is not installed";
    struct Case {
        const char* what;
        const char* source;
        vk::ShaderStageFlagBits stage;
        std::vector<std::string> defines;
    } cases[] = {
        {"compute with values",
         kComputeSource,
         vk::ShaderStageFlagBits::eCompute,
         {"SCALE=3u", "OFFSET=1u"}},
        {"vertex", kVertex, vk::ShaderStageFlagBits::eVertex, {}},
        {"fragment", kFragment, vk::ShaderStageFlagBits::eFragment, {}},
        {"fragment with a bare define and a value",
         kFragment,
         vk::ShaderStageFlagBits::eFragment,
         {"UNUSED", "GAMMA=2.2"}},
    };
    for (const Case& c : cases) {
        const auto words = Vulkan::CompileGlslToSpirv(c.source, c.stage, c.defines);
        // The fatal form is needed here: the lines below dereference the optional and index into
        // the words.
        ASSERT_TRUE(words.has_value()) << c.what;
        // A SPIR-V header is five words long, so more than five means that instructions follow it.
        ASSERT_GT(words->size(), 5u) << c.what;
        EXPECT_EQ((*words)[0], 0x07230203u) << c.what;
        EXPECT_EQ((*words)[1], 0x00010300u) << c.what; // SPIR-V 1.3
        EXPECT_EQ(Validate(*words), "") << c.what;
    }
}

TEST(ShaderUtil, CompilesFromManyThreadsAtOnce) {
    // The first calls race glslang's process-wide start.
    std::vector<std::thread> threads;
    // Eight threads add to this count, so it has to be atomic. The workers only count, and the
    // main thread does the checking.
    std::atomic<int> compiled{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (Vulkan::CompileGlslToSpirv(kComputeSource, vk::ShaderStageFlagBits::eCompute,
                                           {"SCALE=2u", "OFFSET=0u"})) {
                ++compiled;
            }
        });
    }
    // All workers hold references to the locals of this test, and destroying a thread that is
    // still joinable ends the process. Joining first also makes the count final before it is read.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(compiled.load(), 8);
}

// Each source fails for a different reason, and each must come back as an empty optional rather
// than stop the process. The compute source fails here because its two macros are left undefined.
TEST(ShaderUtil, FailuresGiveNothing) {
    struct Case {
        const char* what;
        const char* source;
    } cases[] = {
        {"an include directive", "#version 450\n#extension GL_GOOGLE_include_directive : "
                                 "require\n#include \"other.glsl\"\nvoid main() {}\n"},
        {"a parse error", "#version 450\nvoid main() { undeclared = 1; }\n"},
        {"a missing define", kComputeSource},
        {"no entry point", "#version 450\nlayout(local_size_x = 1) in;\nvoid helper() {}\n"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(Vulkan::CompileGlslToSpirv(c.source, vk::ShaderStageFlagBits::eCompute, {}))
            << c.what;
    }
}

TEST(ShaderUtil, OtherStagesStop) {
    // The statement runs in a child process, so its exit leaves the test run alive. Both the exit
    // status 23 and the text on stderr have to match, so a change to the library's message must be
    // made here too.
    EXPECT_EXIT(Vulkan::CompileGlslToSpirv("#version 450\nvoid main() {}\n",
                                           vk::ShaderStageFlagBits::eTaskEXT, {}),
                ::testing::ExitedWithCode(23), "Unreachable code!\nUnkown shader stage TaskEXT");
}

// A store in memory that counts what it is asked, installed for one test.
class CountingStore final : public Vulkan::GlslWordStore {
public:
    // From here on compiles ask this object. A test that wants a result made without the store
    // must compile before constructing it.
    CountingStore() {
        Vulkan::SetGlslWordStore(this);
    }
    // The body runs before the members are destroyed, so the store is unregistered while its map
    // still exists. It leaves no store installed rather than an earlier one, so two of these must
    // not overlap.
    ~CountingStore() override {
        Vulkan::SetGlslWordStore(nullptr);
    }
    std::optional<std::vector<u32>> Load(const Digest& digest) override {
        // Counts every request, hit or miss.
        ++loads;
        const auto it = kept.find(digest);
        return it == kept.end() ? std::nullopt : std::optional{it->second};
    }
    void Save(const Digest& digest, std::span<const u32> words) override {
        ++saves;
        // The span is only a view, so the words are copied. Saving under a digest already present
        // replaces the old words, which the damaged entries below depend on.
        kept[digest].assign(words.begin(), words.end());
    }
    std::map<Digest, std::vector<u32>> kept;
    int loads = 0;
    int saves = 0;
};

TEST(ShaderUtil, AStoreIsAskedFirstAndKeepsWhatACompileMade) {
    const std::vector<std::string> defines = {"SCALE=3u", "OFFSET=1u"};
    constexpr auto kCompute = vk::ShaderStageFlagBits::eCompute;
    // Compiled before the store is installed, as the reference for the later comparisons.
    const auto plain = Vulkan::CompileGlslToSpirv(kComputeSource, kCompute, defines);
    ASSERT_TRUE(plain);
    CountingStore store;
    // Has to be built from the same inputs as the compile calls, the optimiser flag included, or
    // the lookups by this digest would find nothing.
    const Vulkan::GlslWordStore::Digest digest =
        Vulkan::GlslCompileDigest(kComputeSource, kCompute, defines, true);

    // A miss compiles and hands the store the words a compile without it
    // makes.
    EXPECT_EQ(Vulkan::CompileGlslToSpirv(kComputeSource, kCompute, defines), plain);
    EXPECT_EQ(store.loads, 1);
    ASSERT_EQ(store.saves, 1);
    EXPECT_EQ(store.kept.at(digest), *plain);

    // A hit gives the store's words and compiles nothing: a module marked in
    // its generator word comes back marked.
    std::vector<u32> marked = *plain;
    // Only the third header word changes, so the entry still begins like a module and keeps its
    // length. A fresh compile would give the unmarked words, which is how a hit is told from a
    // recompile.
    marked[2] ^= 0x5a5a;
    store.kept[digest] = marked;
    EXPECT_EQ(Vulkan::CompileGlslToSpirv(kComputeSource, kCompute, defines), marked);
    // Still one save: a hit is not written back.
    EXPECT_EQ(store.saves, 1);

    // Words that are not a module are no hit: the compile runs and the store
    // gets the module again.
    for (const std::vector<u32>& damaged : {std::vector<u32>{}, std::vector<u32>{0x07230203, 1},
                                            std::vector<u32>{1, 2, 3, 4, 5, 6}}) {
        // The three entries are no words at all, the right first word with only two words, and six
        // words with a wrong first one. Neither a good start nor enough length is sufficient
        // alone.
        store.kept[digest] = damaged;
        const int saves = store.saves;
        EXPECT_EQ(Vulkan::CompileGlslToSpirv(kComputeSource, kCompute, defines), plain);
        EXPECT_EQ(store.saves, saves + 1);
        EXPECT_EQ(store.kept.at(digest), *plain);
    }

    // A source that fails keeps nothing.
    const int saves = store.saves;
    // Without the defines the digest differs from the kept one, so the good entry cannot answer
    // and the compile really runs and fails.
    EXPECT_FALSE(Vulkan::CompileGlslToSpirv(kComputeSource, kCompute, {}));
    EXPECT_EQ(store.saves, saves);
}

TEST(ShaderUtil, TheDigestChangesWithEveryInput) {
    using Stage = vk::ShaderStageFlagBits;
    struct Case {
        const char* what;
        std::string source;
        Stage stage;
        std::vector<std::string> defines;
        bool optimize;
    };
    const std::string source = kComputeSource;
    // Two rows guard the boundaries between inputs. "A=1" with "B" and "A=" with "1B" both join to
    // "A=1B", and moving "B" to the front of the source leaves the text of defines followed by
    // source unchanged. A digest over plainly joined text would confuse them with the base.
    const Case cases[] = {
        {"the base", source, Stage::eCompute, {"A=1", "B"}, true},
        {"another source", source + " ", Stage::eCompute, {"A=1", "B"}, true},
        {"another stage", source, Stage::eFragment, {"A=1", "B"}, true},
        {"without the optimiser", source, Stage::eCompute, {"A=1", "B"}, false},
        {"a define more", source, Stage::eCompute, {"A=1", "B", "C"}, true},
        {"the defines in another order", source, Stage::eCompute, {"B", "A=1"}, true},
        {"the defines' text split otherwise", source, Stage::eCompute, {"A=", "1B"}, true},
        {"a define's end moved into the source", "B" + source, Stage::eCompute, {"A=1", ""}, true},
        {"no defines", source, Stage::eCompute, {}, true},
    };
    std::map<Vulkan::GlslWordStore::Digest, const char*> seen;
    for (const Case& c : cases) {
        const auto digest = Vulkan::GlslCompileDigest(c.source, c.stage, c.defines, c.optimize);
        // Equal inputs must give equal digests, or a store could never hit.
        EXPECT_EQ(digest, Vulkan::GlslCompileDigest(c.source, c.stage, c.defines, c.optimize))
            << c.what;
        // On a collision emplace keeps the earlier entry and returns it, so the message can name
        // both cases.
        const auto [it, fresh] = seen.emplace(digest, c.what);
        EXPECT_TRUE(fresh) << c.what << " has the digest of " << it->second;
    }
}

TEST(ShaderUtil, DefinesBecomePreambleAndProcesses) {
    // The split is at the first equals sign only: "EXPR=a=b" defines EXPR as "a=b". A bare name
    // gets no value, and the process strings keep each define as it was given.
    const auto built = Vulkan::BuildDefines({"FOO=1", "BAR", "EXPR=a=b"});
    EXPECT_EQ(built.preamble, "#define FOO 1\n#define BAR\n#define EXPR a=b\n");
    EXPECT_EQ(built.processes, (std::vector<std::string>{"define-macro FOO=1", "define-macro BAR",
                                                         "define-macro EXPR=a=b"}));
    EXPECT_EQ(Vulkan::BuildDefines({}).preamble, "");
}

TEST(ShaderUtil, SaltReplacesTheGeneratorWord) {
    const std::vector<u32> module = {0x07230203, 0x00010300, 0x00080001, 42, 0};
    // Only the low 32 bits of the salt are used: 0x123456789 becomes 0x23456789. The other words
    // stay as they were.
    const auto salted = Vulkan::SaltModule(module, 0x1'2345'6789ull);
    EXPECT_EQ(salted, (std::vector<u32>{0x07230203, 0x00010300, 0x23456789, 42, 0}));
    // A salt of zero means no change, so the generator word is kept instead of being set to zero.
    EXPECT_EQ(Vulkan::SaltModule(module, 0), module);
    // Two words have no third one to replace, so the input comes back unchanged.
    const std::vector<u32> short_module = {1, 2};
    EXPECT_EQ(Vulkan::SaltModule(short_module, 5), short_module);
}

TEST(LayerSettings, TheFixedTable) {
    const auto settings = Vulkan::LayerSettings();
    // Fatal on a mismatch, because the loop indexes names by the size of the settings and later
    // lines read fixed positions. The order of the table is therefore part of what is tested.
    ASSERT_EQ(settings.size(), 12u);
    const char* names[] = {"validate_core",
                           "validate_sync",
                           "syncval_submit_time_validation",
                           "gpuav_enable",
                           "gpuav_descriptor_checks",
                           "gpuav_buffers_validation",
                           "gpuav_indirect_draws_buffers",
                           "gpuav_indirect_dispatches_buffers",
                           "gpuav_indirect_trace_rays_buffers",
                           "gpuav_buffer_copies",
                           "output_path",
                           "sync_after_commands"};
    for (std::size_t i = 0; i < settings.size(); ++i) {
        EXPECT_STREQ(settings[i].pSettingName, names[i]);
        EXPECT_STREQ(settings[i].pLayerName,
                     i < 10 ? "VK_LAYER_KHRONOS_validation" : "lunarg_crash_diagnostic");
        EXPECT_EQ(settings[i].valueCount, 1u);
        EXPECT_EQ(settings[i].type,
                  i == 10 ? vk::LayerSettingTypeEXT::eString : vk::LayerSettingTypeEXT::eBool32);
    }
    const auto flag = [&](std::size_t i) {
        // Valid for every index except 10, whose value is a string and not a VkBool32.
        return *static_cast<const VkBool32*>(settings[i].pValues);
    };
    EXPECT_EQ(flag(0), VK_TRUE);
    EXPECT_EQ(flag(1), VK_FALSE); // TOVI_VK_VALIDATION_SYNC=no
    EXPECT_EQ(flag(2), VK_FALSE);
    for (std::size_t i = 3; i < 10; ++i) {
        EXPECT_EQ(flag(i), VK_FALSE) << names[i];
    }
    EXPECT_EQ(flag(11), VK_TRUE);
    // For a string setting pValues points to an array of C string pointers, so one dereference
    // gives the path.
    const std::string path = *static_cast<const char* const*>(settings[10].pValues);
    EXPECT_EQ(path, TOVI_TEST_USER_DIR "/log");
}

TEST(FormatTables, GuestTablesAndTheirHostFormats) {
    const auto surface = Vulkan::LiverpoolToVK::SurfaceFormats();
    const auto depth = Vulkan::LiverpoolToVK::DepthFormats();
    EXPECT_EQ(surface.size(), 80u);
    EXPECT_EQ(depth.size(), 6u);
    std::set<std::pair<u32, u32>> pairs;
    std::set<vk::Format> formats;
    for (const auto& entry : surface) {
        // The insert reports false for a repeated pair, so each guest data and number format may
        // appear only once in the surface table.
        EXPECT_TRUE(pairs.insert({entry.data_format, entry.number_format}).second)
            << entry.data_format << "/" << entry.number_format;
        // Several guest pairs may share a host format; the set keeps it once.
        formats.insert(entry.vk_format);
    }
    for (const auto& entry : depth) {
        EXPECT_EQ(entry.flags, vk::FormatFeatureFlagBits2::eDepthStencilAttachment);
        formats.insert(entry.vk_format);
    }
    for (const vk::Format f : {vk::Format::eA2R10G10B10UnormPack32, vk::Format::eB8G8R8A8Unorm,
                               vk::Format::eB8G8R8A8Srgb, vk::Format::eD24UnormS8Uint}) {
        formats.insert(f);
    }
    // At most 80 + 6 + 4 = 90 inserts end as 75 distinct formats. A table row that brings in a new
    // host format changes this number.
    EXPECT_EQ(formats.size(), 75u); // the formats the instance's table holds
}

} // namespace
