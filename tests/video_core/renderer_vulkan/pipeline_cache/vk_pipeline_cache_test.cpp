// Programs and permutations: llvm-mc programs in guest memory resolved
// through GetProgram and the stage pass (no device: the SPIR-V of every
// compiled permutation is caught on its way to storage and checked with
// spirv-val); stage specializations and the prepared memos.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/gcn_program.h"
#include "shader_recompiler/backend/spirv/native_emit.h"
#include "support/subprocess.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/defs/binary_info.h"
#include "video_core/amdgpu/channel/lean_faults.h"
#include "video_core/amdgpu/defs/register_copy.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/persistence/vk_pipeline_store.h"
#include "video_core/renderer_vulkan/keys/vk_shader_files.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_upscaler_notes.h"
#include "video_core/amdgpu/test_runtime.h"
#include "common/archive.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"

namespace {

// Patch files are looked for in a scratch user folder (set before anything
// reads the user paths).
const bool kUserDir =
    setenv("TOVI_GPU_USER_DIR", testing_support::ScratchPath("vk_pipeline_cache_user").c_str(),
           1) == 0;
// Several tests of this program (the compile pool's among them) read info
// lines, and the log threshold is read once: the program sets it itself, as
// CTest does, so that it also passes when run directly.
const bool kInfoLog = setenv("TOVI_GPU_LOG", "info", 1) == 0;

namespace Reg = AmdGpu::Reg;
using Vulkan::PipelineCache;
using Vulkan::StageKey;

constexpr const char* kVertexText = R"(
    v_cvt_f32_u32 v1, v0
    v_mov_b32 v2, 1.0
    exp pos0 v1, v1, v1, v2 done
    exp param0 v1, v1, v1, v2
    s_endpgm
)";
// Reads element 0 of the formatted buffer whose V# is s[0:3].
constexpr const char* kPixelText = R"(
    v_mov_b32 v2, 0
    buffer_load_format_x v3, v2, s[0:3], 0 idxen
    s_waitcnt vmcnt(0)
    exp mrt0 v3, v3, v3, v3 done vm
    s_endpgm
)";
constexpr u64 kVsHash = 0x1111222233334444ULL;
constexpr u64 kPsHash = 0x5555666677778888ULL;

// Keeps the SPIR-V of every compiled permutation.
class Caught : public Vulkan::PipelinePersistence {
public:
    void RegisterShaderBinary(std::span<const u32> spirv, u64 hash, size_t permutation) override {
        modules.push_back({hash, permutation, {spirv.begin(), spirv.end()}});
    }
    struct Module {
        u64 hash;
        size_t permutation;
        std::vector<u32> words;
    };
    std::vector<Module> modules;
};

// spirv-val's verdict on a module ("" when valid or when it is missing).
std::string SpirvValErrors(const std::vector<u32>& words) {
    const std::string val = TOVI_SPIRV_VAL;
    if (val.empty() || !std::filesystem::exists(val)) {
        return "";
    }
    const std::string path = testing_support::ScratchPath("module.spv");
    {
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(words.data()),
                   static_cast<std::streamsize>(words.size() * 4));
    }
    const auto run = testing_support::RunProgram({val, "--target-env", "vulkan1.3", path});
    std::filesystem::remove(path);
    return run.status == 0 ? "" : run.out + run.err;
}

struct Fixture {
    gcn_fixture::GuestArena arena;
    gcn_fixture::GuestProgram vs, ps;
    u64 buffer{};
    std::unique_ptr<AmdGpu::Regs> regs;

    // The pixel program's V#: Format32 with `number` format, 16 records.
    void SetSharp(u32 number) {
        const u32 lo = Reg::SpiShaderPgmLoPs + Reg::UserDataFromLo;
        (*regs)[lo + 0] = static_cast<u32>(buffer);
        (*regs)[lo + 1] = static_cast<u32>(buffer >> 32) | 4u << 16;
        (*regs)[lo + 2] = 16;
        (*regs)[lo + 3] = 4 | 5 << 3 | 6 << 6 | 7 << 9 | number << 12 | 4u << 15;
    }
    // The pixel stage's program lookup, with bindings from 0.
    Vulkan::ProgramLookup LookupPixel(PipelineCache& cache) const {
        Shader::Backend::Bindings bindings{};
        return cache.GetProgram(*regs, Shader::Stage::Fragment, Shader::LogicalStage::Fragment,
                                Params(Reg::SpiShaderPgmLoPs), bindings);
    }
    Vulkan::ShaderParams Params(u32 pgm_lo) const {
        const u64 address = Vulkan::ProgramAddress(*regs, pgm_lo);
        const AmdGpu::BinaryInfo info = AmdGpu::SearchBinaryInfo(address).info;
        return {{&regs->reg_array[pgm_lo + Reg::UserDataFromLo], 16},
                {reinterpret_cast<const u32*>(address), info.LengthDwords()},
                info.Hash()};
    }
};

std::unique_ptr<Fixture> MakeFixture(std::string& why, const char* pixel_text = kPixelText) {
    const auto vs = gcn_fixture::Assemble(kVertexText);
    const auto ps = gcn_fixture::Assemble(pixel_text);
    if (!vs.available) {
        why = "llvm-mc-14 is not installed";
        return nullptr;
    }
    EXPECT_TRUE(vs.ok() && ps.ok()) << vs.error << ps.error;
    auto f = std::make_unique<Fixture>();
    f->vs = gcn_fixture::PlaceProgram(f->arena, vs.words, kVsHash);
    f->ps = gcn_fixture::PlaceProgram(f->arena, ps.words, kPsHash);
    f->buffer = f->arena.Reserve(64);
    const std::array<u32, 4> ps_user_data{};
    f->regs = gcn_fixture::VertexPixelDraw(f->vs, f->ps, {}, ps_user_data);
    (*f->regs)[Reg::SpiShaderPgmLoPs + Reg::PgmRsrc2FromLo] = 4u << 1; // four user SGPRs
    f->SetSharp(7);
    return f;
}

#define FIXTURE_OR_SKIP(f)                                                                         \
    std::string why_##f;                                                                           \
    const std::unique_ptr<Fixture> f = MakeFixture(why_##f);                                       \
    if (!f) {                                                                                      \
        GTEST_SKIP() << why_##f;                                                                   \
    }

Vulkan::PipelineDeviceFacts Facts() {
    Vulkan::PipelineDeviceFacts facts;
    facts.tessellation_shader = true;
    facts.geometry_shader = true;
    return facts;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

template <typename F>
std::string Stderr(F&& call) {
    testing::internal::CaptureStderr();
    call();
    return testing::internal::GetCapturedStderr();
}

TEST(Programs, PermutationsAreCompiledOncePerSpecialization) {
    FIXTURE_OR_SKIP(f);
    Caught caught;
    PipelineCache cache{{}, Shader::Profile{}, Facts(), {}, &caught};
    const auto lookup = [&](Shader::Backend::Bindings& bindings) {
        return cache.GetProgram(*f->regs, Shader::Stage::Fragment, Shader::LogicalStage::Fragment,
                                f->Params(Reg::SpiShaderPgmLoPs), bindings);
    };
    // Earlier stages took bindings 3, buffer 1 and user data 2.
    const Shader::Backend::Bindings start{3, 1, 2};

    Shader::Backend::Bindings bindings = start;
    Vulkan::ProgramLookup first;
    std::string log = Stderr([&] { first = lookup(bindings); });
    EXPECT_NE(log.find(fmt::format("Compiling fs shader {:#x} \n", kPsHash)), std::string::npos)
        << log;
    ASSERT_TRUE(first.served);
    EXPECT_EQ(first.stage_key, StageKey(kPsHash, 0));
    ASSERT_EQ(caught.modules.size(), 1u);
    const Shader::Info& info = first.program->info;
    ASSERT_EQ(info.buffers.size(), 1u);
    const auto advanced = [&](const Shader::Backend::Bindings& b) {
        return b.binding == start.binding + info.buffers.size() + info.images.size() +
                                info.samplers.size() &&
               b.buffer_index == start.buffer_index + info.buffers.size() &&
               b.user_data == start.user_data + std::popcount(info.ud_mask);
    };
    EXPECT_TRUE(advanced(bindings));

    // The same inputs: the same permutation, nothing compiled.
    bindings = start;
    log = Stderr([&] { EXPECT_EQ(lookup(bindings).stage_key, StageKey(kPsHash, 0)); });
    EXPECT_EQ(log.find("Compiling"), std::string::npos) << log;
    EXPECT_EQ(caught.modules.size(), 1u);
    EXPECT_TRUE(advanced(bindings));

    // Another number format in the V#: permutation 1.
    f->SetSharp(4);
    bindings = start;
    log = Stderr([&] { EXPECT_EQ(lookup(bindings).stage_key, StageKey(kPsHash, 1)); });
    EXPECT_NE(log.find(fmt::format("Compiling fs shader {:#x} (permutation)", kPsHash)),
              std::string::npos)
        << log;
    EXPECT_EQ(caught.modules.size(), 2u);
    EXPECT_TRUE(advanced(bindings));

    // Back to the first V#: permutation 0 again, and an unbound V# is
    // served by a permutation compiled with it bound.
    f->SetSharp(7);
    bindings = start;
    EXPECT_EQ(lookup(bindings).stage_key, StageKey(kPsHash, 0));
    (*f->regs)[Reg::SpiShaderPgmLoPs + Reg::UserDataFromLo + 2] = 0; // no records
    bindings = start;
    EXPECT_EQ(lookup(bindings).stage_key, StageKey(kPsHash, 0));
    EXPECT_EQ(caught.modules.size(), 2u);

    for (const Caught::Module& module : caught.modules) {
        EXPECT_EQ(SpirvValErrors(module.words), "") << module.permutation;
    }
}

TEST(Programs, TheStagePassFillsTheKey) {
    FIXTURE_OR_SKIP(f);
    Caught caught;
    PipelineCache cache{{}, Shader::Profile{}, Facts(), {}, &caught};
    ASSERT_TRUE(cache.RefreshGraphicsKey(*f->regs));
    const Vulkan::GraphicsPipelineKey& key = cache.GraphicsKey();
    EXPECT_EQ(key.stage_keys[0], StageKey(kPsHash, 0));
    EXPECT_EQ(key.stage_keys[3], StageKey(kVsHash, 0));
    EXPECT_EQ(key.mrt_mask, 1u);
    EXPECT_EQ(key.num_color_attachments, 1u);
    EXPECT_EQ(key.write_masks[0], 0xFu);
    ASSERT_EQ(caught.modules.size(), 2u);
    for (const Caught::Module& module : caught.modules) {
        EXPECT_EQ(SpirvValErrors(module.words), "") << std::hex << module.hash;
    }
    // A second draw of the same state gives the same key, byte for byte.
    const Vulkan::GraphicsPipelineKey first = key;
    ASSERT_TRUE(cache.RefreshGraphicsKey(*f->regs));
    EXPECT_EQ(std::memcmp(&first, &cache.GraphicsKey(), sizeof(first)), 0);
    EXPECT_EQ(caught.modules.size(), 2u);

    // Stages register 0x45 on a device without tessellation: no pipeline,
    // no log line.
    PipelineCache plain{{}, Shader::Profile{}, {}, {}, &caught};
    (*f->regs)[Reg::VgtShaderStagesEn] = 0x45;
    std::string log;
    log = Stderr([&] { EXPECT_FALSE(plain.RefreshGraphicsKey(*f->regs)); });
    EXPECT_EQ(log.find("Render.Vulkan] <Warning>"), std::string::npos) << log;
}

// The native variant's vertex stage, compiled with the records binding
// after the pipeline's own: valid SPIR-V that binds like the ordinary
// stage, and the program lookup's modules are left as they were.
TEST(Programs, TheNativeVertexStageIsValidSpirv) {
    FIXTURE_OR_SKIP(f);
    Caught caught;
    PipelineCache cache{{}, Shader::Profile{}, Facts(), {}, &caught};
    ASSERT_TRUE(cache.RefreshGraphicsKey(*f->regs));
    const Shader::Info* const vs = cache.StageInfo(Shader::LogicalStage::Vertex);
    ASSERT_NE(vs, nullptr);
    const size_t stored = caught.modules.size();
    Shader::Info info;
    const auto words = cache.NativeVertexSpirv(*f->regs, 1, info);
    ASSERT_TRUE(words.has_value());
    EXPECT_EQ(SpirvValErrors(*words), "");
    EXPECT_TRUE(Vulkan::SameBindingLayout(info, *vs));
    EXPECT_EQ(info.pgm_hash, kVsHash);
    EXPECT_EQ(caught.modules.size(), stored);
    EXPECT_FALSE(Shader::t_native_emit.active);

    // No vertex program at the address: nothing.
    (*f->regs)[Reg::SpiShaderPgmLoVs] = 0;
    (*f->regs)[Reg::SpiShaderPgmLoVs + 1] = 0;
    EXPECT_FALSE(cache.NativeVertexSpirv(*f->regs, 1, info).has_value());
}

// A permutation whose resources bind differently from its program's is
// refused: the stage cannot be served and the draw is skipped.
TEST(Programs, ARefusedPermutationIsNeverServed) {
    FIXTURE_OR_SKIP(f);
    Caught caught;
    PipelineCache cache{{}, Shader::Profile{}, Facts(), {}, &caught};
    ASSERT_TRUE(cache.RefreshGraphicsKey(*f->regs));
    // Mark the fragment program's permutation 0 as binding differently.
    Vulkan::Program& program = *cache.FindProgram(kPsHash);
    ASSERT_EQ(program.modules.size(), 1u);
    Shader::StageSpecialization spec = program.modules[0].spec;
    program.InsertPermutation({}, std::move(spec), 0, true);
    // The draw is skipped, not drawn without its fragment program, and
    // nothing is compiled again.
    EXPECT_FALSE(cache.RefreshGraphicsKey(*f->regs));
    EXPECT_EQ(caught.modules.size(), 2u);
    // A direct lookup is not served and takes no bindings.
    Shader::Backend::Bindings fs_bindings{};
    const auto refused =
        cache.GetProgram(*f->regs, Shader::Stage::Fragment, Shader::LogicalStage::Fragment,
                         f->Params(Reg::SpiShaderPgmLoPs), fs_bindings);
    EXPECT_FALSE(refused.served);
    EXPECT_EQ(fs_bindings.binding, 0u);
    EXPECT_EQ(fs_bindings.buffer_index, 0u);
}

TEST(Programs, PreparedMemosServeAlternatingSpecializations) {
    FIXTURE_OR_SKIP(f);
    Caught caught;
    Vulkan::ProgramCacheOptions options;
    options.prepared_programs = true;
    options.prepared_two_entry = true;
    options.prepared_verify = true;
    PipelineCache cache{{}, Shader::Profile{}, Facts(), options, &caught};
    const auto lookup = [&](u32 number) {
        f->SetSharp(number);
        Shader::Backend::Bindings bindings{};
        return cache
            .GetProgram(*f->regs, Shader::Stage::Fragment, Shader::LogicalStage::Fragment,
                        f->Params(Reg::SpiShaderPgmLoPs), bindings)
            .stage_key;
    };
    EXPECT_EQ(lookup(7), StageKey(kPsHash, 0)); // compiled
    EXPECT_EQ(lookup(7), StageKey(kPsHash, 0)); // found by search, memo filled
    EXPECT_EQ(lookup(4), StageKey(kPsHash, 1)); // compiled
    EXPECT_EQ(lookup(7), StageKey(kPsHash, 0)); // found, memo filled
    EXPECT_EQ(lookup(4), StageKey(kPsHash, 1)); // found, memo filled (0 to secondary)
    const u64 hits = cache.Prepared(Shader::Stage::Fragment).hit;
    EXPECT_EQ(lookup(7), StageKey(kPsHash, 0)); // secondary hit
    EXPECT_EQ(lookup(4), StageKey(kPsHash, 1)); // secondary hit
    EXPECT_EQ(lookup(4), StageKey(kPsHash, 1)); // primary hit
    const auto& counters = cache.Prepared(Shader::Stage::Fragment);
    EXPECT_EQ(counters.hit, hits + 3);
    EXPECT_EQ(counters.secondary, 2u);
    EXPECT_EQ(counters.verified, counters.hit);
    EXPECT_EQ(caught.modules.size(), 2u);
}

// The fetch subroutines a memo keeps: at most 4096 bytes in whole words and
// at most 32 attributes.
TEST(PreparedSpecialization, FetchSubroutineLimits) {
    gcn_fixture::GuestArena arena;
    const u64 code = arena.Reserve(8192);
    std::array<u32, 16> user_data{};
    user_data[0] = static_cast<u32>(code);
    user_data[1] = static_cast<u32>(code >> 32);
    Shader::Info info{Shader::Stage::Vertex, Shader::LogicalStage::Vertex, 1, 0, user_data};
    info.has_fetch_shader = true;
    info.fetch_shader_sgpr_base = 0;
    struct Case {
        u32 bytes;
        size_t attributes;
        bool valid;
    };
    const Case cases[] = {
        {4096, 1, true}, {4100, 1, false}, {4098, 1, false},
        {0, 1, false},   {64, 32, true},   {64, 33, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} bytes, {} attributes", c.bytes, c.attributes));
        Shader::StageSpecialization spec;
        spec.fetch_data.emplace();
        spec.fetch_data->size = c.bytes;
        spec.fetch_data->attributes.resize(c.attributes);
        Shader::PreparedSpecialization memo;
        memo.Fill(info, Shader::RuntimeInfo{}, {}, spec, 0);
        EXPECT_EQ(memo.valid, c.valid);
    }

    // A memo matches only the inputs it was filled from.
    Shader::StageSpecialization spec;
    spec.fetch_data.emplace();
    spec.fetch_data->size = 64;
    Shader::PreparedSpecialization memo;
    Shader::RuntimeInfo runtime{};
    memo.Fill(info, runtime, {0, 0, 0}, spec, 0);
    ASSERT_TRUE(memo.valid);
    EXPECT_TRUE(memo.Matches(info, runtime, {0, 0, 0}));
    EXPECT_FALSE(memo.Matches(info, runtime, {5, 2, 1}));
    arena.At(code)[3] = 0xBF810000; // one word of the subroutine rewritten
    EXPECT_FALSE(memo.MatchesInputs(info));
    arena.At(code)[3] = 0;
    EXPECT_TRUE(memo.MatchesInputs(info));
    info.has_fetch_shader = false;
    EXPECT_FALSE(memo.MatchesInputs(info)); // a stage without one
}

} // namespace

namespace {

// Patches replace the generated SPIR-V only with ORVANE_PATCH_SHADERS; a
// refused patch file leaves the generated module in place.
TEST(Programs, APatchAppliesOnlyWithItsSwitch) {
    FIXTURE_OR_SKIP(f);
    namespace fs = std::filesystem;
    namespace Files = Vulkan::ShaderFiles;
    const Files::Switches saved = Files::GetSwitches();
    std::error_code ec;
    fs::remove_all(Files::PatchDir(), ec);

    const auto compiled_fs = [&](bool patch_switch, std::string* err = nullptr) {
        Files::GetSwitches().patch = patch_switch;
        Caught caught;
        PipelineCache cache{{}, Shader::Profile{}, Facts(), {}, &caught};
        testing::internal::CaptureStderr();
        EXPECT_TRUE(cache.RefreshGraphicsKey(*f->regs));
        const std::string out = testing::internal::GetCapturedStderr();
        if (err != nullptr) {
            *err = out;
        }
        std::vector<u32> fs_words, vs_words;
        for (const Caught::Module& module : caught.modules) {
            (module.hash == kPsHash ? fs_words : vs_words) = module.words;
        }
        return std::pair{fs_words, vs_words};
    };
    const auto [generated, vs_words] = compiled_fs(false);
    ASSERT_FALSE(generated.empty());
    ASSERT_NE(generated, vs_words);

    const fs::path patch = Files::PatchDir() / "fs_0x5555666677778888_0.spv";
    fs::create_directories(Files::PatchDir());
    const auto write = [&](const std::vector<u32>& words, size_t bytes) {
        std::ofstream file(patch, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(words.data()),
                   static_cast<std::streamsize>(bytes));
    };
    write(vs_words, vs_words.size() * 4);
    std::string err;
    EXPECT_EQ(compiled_fs(false, &err).first, generated);
    EXPECT_EQ(err.find("Loaded patch"), std::string::npos) << err;
    EXPECT_EQ(compiled_fs(true, &err).first, vs_words);
    EXPECT_NE(err.find("Loaded patch for fs shader 0x5555666677778888"), std::string::npos) << err;

    write(vs_words, 10);
    EXPECT_EQ(compiled_fs(true, &err).first, generated);
    EXPECT_NE(err.find("10 bytes, not a whole number of words"), std::string::npos) << err;
    EXPECT_EQ(err.find("Loaded patch"), std::string::npos) << err;

    Files::GetSwitches() = saved;
    fs::remove_all(Files::PatchDir(), ec);
}

// Program code is copied out of guest memory before it is translated: a
// range that is not mapped is never read, and its stage is not served.
TEST(Programs, CodeOutsideMappedMemoryIsNotRead) {
    FIXTURE_OR_SKIP(f);
    Caught caught;
    PipelineCache cache{{}, Shader::Profile{}, Facts(), {}, &caught};
    Vulkan::ShaderParams params = f->Params(Reg::SpiShaderPgmLoPs);
    // The range ends the arena; only its first 16 words are mapped.
    const u64 end = f->arena.Base() + f->arena.Size();
    params.code = {reinterpret_cast<const u32*>(end - 256), 64};
    params.hash = 0x0bad;
    Shader::Backend::Bindings bindings{};
    test::SetGuestWindow(f->arena.Base(), f->arena.Size() - 192);
    testing::internal::CaptureStderr();
    const auto lookup = cache.GetProgram(*f->regs, Shader::Stage::Fragment,
                                         Shader::LogicalStage::Fragment, params, bindings);
    const std::string err = testing::internal::GetCapturedStderr();
    test::SetGuestWindow(0, 0);
    EXPECT_FALSE(lookup.served);
    EXPECT_EQ(cache.FindProgram(0x0bad), nullptr);
    EXPECT_TRUE(caught.modules.empty());
    EXPECT_NE(err.find(fmt::format("fs shader 0xbad: its code at {:#x} (64 words) is not mapped",
                                   end - 256)),
              std::string::npos)
        << err;
}

// A pixel program without the leading move, its record overwritten, and a
// shorter program placed right behind it: the search meets that program's
// record first, whose length would end the pixel program's code inside its
// buffer load. The draw is refused with the missing record's line, compiles
// nothing and stops nothing; with the record back it is built.
TEST(Programs, ARecordBehindTheProgramIsNotItsOwn) {
    FIXTURE_OR_SKIP(f);
    const auto ps = gcn_fixture::Assemble(kPixelText);
    const auto next = gcn_fixture::Assemble("s_nop 0\ns_endpgm\n");
    ASSERT_TRUE(ps.ok() && next.ok()) << ps.error << next.error;
    const gcn_fixture::GuestProgram bare =
        gcn_fixture::PlaceProgramWithoutHeader(f->arena, ps.words, kPsHash);
    const gcn_fixture::GuestProgram behind =
        gcn_fixture::PlaceProgramWithoutHeader(f->arena, next.words, 0x0e1);
    ASSERT_LT(behind.length_dwords, bare.length_dwords);
    gcn_fixture::SetStageProgram(*f->regs, Reg::SpiShaderPgmLoPs, bare, 0x00000081, 4u << 1);
    f->SetSharp(7);
    std::array<u32, 7> record;
    std::copy_n(f->arena.At(bare.record), record.size(), record.begin());
    std::fill_n(f->arena.At(bare.record), record.size(), 0xBF800000u); // s_nop
    Caught caught;
    PipelineCache cache{{}, Shader::Profile{}, Facts(), {}, &caught};
    const std::string err = Stderr([&] { EXPECT_FALSE(cache.RefreshGraphicsKey(*f->regs)); });
    EXPECT_NE(err.find(fmt::format("Shader binary info not found for the program at {:#x}: the "
                                   "record at {:#x}",
                                   bare.address, behind.record)),
              std::string::npos)
        << err;
    EXPECT_TRUE(caught.modules.empty());
    EXPECT_EQ(cache.FindProgram(0x0e1), nullptr);
    std::copy(record.begin(), record.end(), f->arena.At(bare.record));
    EXPECT_TRUE(cache.RefreshGraphicsKey(*f->regs));
    EXPECT_EQ(cache.GraphicsKey().stage_keys[0], StageKey(kPsHash, 0));
}

// A vertex program that calls its fetch subroutine through s[0:1]; the
// subroutine's V# table is at s[2:3].
constexpr const char* kFetchingVertexText = R"(
    s_swappc_b64 s[0:1], s[0:1]
    v_mov_b32 v2, 1.0
    exp pos0 v4, v4, v4, v2 done
    exp param0 v4, v4, v4, v2
    s_endpgm
)";

// The subroutine's text: `loads` single-component attributes from one V#,
// and a base-vertex add into `offset_vgpr`.
std::string FetchSubroutine(u32 loads, u32 offset_vgpr) {
    std::string text = "s_load_dwordx4 s[8:11], s[2:3], 0x0\ns_waitcnt lgkmcnt(0)\n";
    text += fmt::format("v_add_i32 v{}, vcc, s4, v{}\n", offset_vgpr, offset_vgpr);
    for (u32 i = 0; i < loads; ++i) {
        text += fmt::format("buffer_load_format_x v{}, v0, s[8:11], 0 idxen\n", 4 + i % 4);
    }
    return text + "s_waitcnt vmcnt(0)\ns_setpc_b64 s[0:1]\n";
}

// A vertex program whose fetch subroutine loads one attribute, set as the
// fixture's vertex stage: the subroutine's words (and those of one loading
// two, which fits in its place), where they lie and the attribute's V#
// table.
struct FetchingVertex {
    gcn_fixture::Assembled fetch, other_fetch;
    u64 code{}, table{};
    bool ok{};
};
FetchingVertex SetFetchingVertex(Fixture& f) {
    const auto vs = gcn_fixture::Assemble(kFetchingVertexText);
    FetchingVertex set{gcn_fixture::Assemble(FetchSubroutine(1, 0)),
                       gcn_fixture::Assemble(FetchSubroutine(2, 0))};
    if (!vs.ok() || !set.fetch.ok() || !set.other_fetch.ok()) {
        return set;
    }
    constexpr u64 kFetchingHash = 0x0123456789ABCDEFULL;
    const gcn_fixture::GuestProgram program =
        gcn_fixture::PlaceProgram(f.arena, vs.words, kFetchingHash);
    set.table = f.arena.Reserve(64);
    f.arena.At(set.table)[2] = 16;
    f.arena.At(set.table)[3] = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 7u << 12 | 4u << 15;
    set.code = f.arena.Reserve(4 * set.other_fetch.words.size());
    std::copy(set.fetch.words.begin(), set.fetch.words.end(), f.arena.At(set.code));
    const std::array<u32, 4> user_data{static_cast<u32>(set.code), static_cast<u32>(set.code >> 32),
                                       static_cast<u32>(set.table),
                                       static_cast<u32>(set.table >> 32)};
    gcn_fixture::SetStageProgram(*f.regs, Reg::SpiShaderPgmLoVs, program, 0x00000081, 4u << 1,
                                 user_data);
    set.ok = true;
    return set;
}

// Fetch subroutines a game could hand over that no vertex program of this
// system is built from: the draw is skipped with one Error line, nothing of
// the program is kept, and the same program with a subroutine it can take
// is then built. A V# whose format names no host vertex format and a stage
// combination with no pipeline are skipped the same way, never a stop.
TEST(Programs, RefusedFetchSubroutinesSkipTheDraw) {
    Common::ResetRefusals();
    FIXTURE_OR_SKIP(f);
    const auto vs = gcn_fixture::Assemble(kFetchingVertexText);
    ASSERT_TRUE(vs.ok()) << vs.error;
    constexpr u64 kFetchingHash = 0x0123456789ABCDEFULL;
    const gcn_fixture::GuestProgram program =
        gcn_fixture::PlaceProgram(f->arena, vs.words, kFetchingHash);
    const u64 table = f->arena.Reserve(64);
    const u32 format_word = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 7u << 12 | 4u << 15;
    f->arena.At(table)[3] = format_word;
    struct Row {
        const char* name;
        u32 loads;
        u32 offset_vgpr;
        bool built;
    };
    const Row rows[] = {
        {"33 attributes", 33, 0, false},
        {"offset added to v5", 1, 5, false},
        {"32 attributes", 32, 0, true},
    };
    Caught caught;
    PipelineCache cache{{}, Shader::Profile{}, Facts(), {}, &caught};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto fetch = gcn_fixture::Assemble(FetchSubroutine(row.loads, row.offset_vgpr));
        ASSERT_TRUE(fetch.ok()) << fetch.error;
        const u64 code = f->arena.Place(fetch.words);
        const std::array<u32, 4> user_data{static_cast<u32>(code), static_cast<u32>(code >> 32),
                                           static_cast<u32>(table), static_cast<u32>(table >> 32)};
        gcn_fixture::SetStageProgram(*f->regs, Reg::SpiShaderPgmLoVs, program, 0x00000081, 4u << 1,
                                     user_data);
        bool built = false;
        const std::string log = Stderr([&] { built = cache.RefreshGraphicsKey(*f->regs); });
        EXPECT_EQ(built, row.built) << log;
        EXPECT_EQ(cache.FindProgram(kFetchingHash) != nullptr, row.built);
        if (!row.built && std::string{row.name} == "33 attributes") {
            EXPECT_EQ(Count(log, "Fetch subroutine loads more than 32 attributes; the draw is "
                                 "skipped (refusal #"),
                      1u)
                << log;
        }
    }
    for (const Caught::Module& module : caught.modules) {
        EXPECT_EQ(SpirvValErrors(module.words), "") << std::hex << module.hash;
    }

    // The V# of the program built last names the reserved data format 15:
    // no vertex input format, the draw is skipped; with its format back the
    // draw is built again.
    f->arena.At(table)[3] = (format_word & ~(0xFu << 15)) | 15u << 15;
    std::string log;
    log = Stderr([&] { EXPECT_FALSE(cache.RefreshGraphicsKey(*f->regs)); });
    EXPECT_EQ(Count(log, "Draw skipped: vertex attribute 0 has data format 15 and number format "
                         "7, which name no host format (logged once)"),
              1u)
        << log;
    f->arena.At(table)[3] = format_word;
    EXPECT_TRUE(cache.RefreshGraphicsKey(*f->regs));

    // A new program whose V# has SnormNz over 32-bit channels: the fetch
    // has no conversion and is refused, the draw skipped; with its format
    // back it is built.
    constexpr u64 kSnormNzHash = 0x0123456789ABCDF0ULL;
    std::array<u32, 4> user_data{};
    for (u32 i = 0; i < 4; ++i) {
        user_data[i] = (*f->regs)[Reg::SpiShaderPgmLoVs + Reg::UserDataFromLo + i];
    }
    gcn_fixture::SetStageProgram(*f->regs, Reg::SpiShaderPgmLoVs,
                                 gcn_fixture::PlaceProgram(f->arena, vs.words, kSnormNzHash),
                                 0x00000081, 4u << 1, user_data);
    f->arena.At(table)[3] = (format_word & ~(7u << 12)) | 6u << 12;
    EXPECT_FALSE(cache.RefreshGraphicsKey(*f->regs));
    EXPECT_EQ(cache.FindProgram(kSnormNzHash), nullptr);
    f->arena.At(table)[3] = format_word;
    EXPECT_TRUE(cache.RefreshGraphicsKey(*f->regs));

    (*f->regs)[Reg::VgtShaderStagesEn] = 0x12;
    log = Stderr([&] { EXPECT_FALSE(cache.RefreshGraphicsKey(*f->regs)); });
    EXPECT_EQ(Count(log, "VGT_SHADER_STAGES_EN 0x12 names no supported stage combination"), 1u)
        << log;
}

// A V# whose number format is SnormNz over 32-bit channels has no
// conversion: the stage reading it is refused with one warning, whether the
// program is new (nothing of it is kept) or already built for another V#,
// and a dispatch reading such a V# is refused the same way. The process
// goes on, and the good V# is served again.
TEST(Programs, ASnormNzDescriptorOver32BitChannelsRefusesTheStage) {
    FIXTURE_OR_SKIP(f);
    Caught caught;
    PipelineCache cache{{}, Shader::Profile{}, Facts(), {}, &caught};
    const auto lookup = [&] { return f->LookupPixel(cache); };
    constexpr u32 kSnormNz = 6, kFloat = 7;
    const std::string warning =
        fmt::format("fs shader {:#x}: a descriptor has number format SnormNz with data format 4, "
                    "which it is not defined for; the draw is skipped (refusal #",
                    kPsHash);
    Common::ResetRefusals();

    // A new program.
    f->SetSharp(kSnormNz);
    Vulkan::ProgramLookup refused;
    std::string log = Stderr([&] { refused = lookup(); });
    EXPECT_FALSE(refused.served);
    EXPECT_EQ(cache.FindProgram(kPsHash), nullptr);
    EXPECT_EQ(Count(log, warning), 1u) << log;
    EXPECT_TRUE(caught.modules.empty());

    // Built for a float V#, then met with the SnormNz one again.
    f->SetSharp(kFloat);
    ASSERT_TRUE(lookup().served);
    f->SetSharp(kSnormNz);
    log = Stderr([&] { EXPECT_FALSE(lookup().served); });
    EXPECT_EQ(log.find("Compiling"), std::string::npos) << log;
    EXPECT_FALSE(cache.RefreshGraphicsKey(*f->regs));
    ASSERT_NE(cache.FindProgram(kPsHash), nullptr);
    EXPECT_EQ(cache.FindProgram(kPsHash)->modules.size(), 1u);
    f->SetSharp(kFloat);
    EXPECT_TRUE(lookup().served);
    EXPECT_TRUE(cache.RefreshGraphicsKey(*f->regs));

    // A dispatch reading the V# from its user data.
    const auto cs = gcn_fixture::Assemble(R"(
    v_mov_b32 v2, 0
    buffer_load_format_x v3, v2, s[0:3], 0 idxen
    s_waitcnt vmcnt(0)
    buffer_store_dword v3, v2, s[0:3], 0 idxen
    s_endpgm
)");
    ASSERT_TRUE(cs.ok()) << cs.error;
    const auto program = gcn_fixture::PlaceProgram(f->arena, cs.words, 0xC5C5);
    const u32 lo = Reg::SpiShaderPgmLoPs + Reg::UserDataFromLo;
    std::array<u32, 4> user_data{};
    for (u32 i = 0; i < 4; ++i) {
        user_data[i] = (*f->regs)[lo + i];
    }
    user_data[3] = (user_data[3] & ~(0xFu << 12)) | kSnormNz << 12;
    const AmdGpu::ComputeProgram record = gcn_fixture::Dispatch(program, user_data);
    cache.SetComputeProgram(&record);
    EXPECT_FALSE(cache.RefreshComputeKey());
    EXPECT_EQ(cache.FindProgram(0xC5C5), nullptr);
    // Each refused lookup counts its draw or dispatch for the report.
    EXPECT_GE(Common::Refusals().draws.load(), 3u);
    EXPECT_EQ(Common::Refusals().dispatches.load(), 1u);
}

// Program lookup brings the program's flattened user data up to date
// before it selects or translates a permutation: a V# the program reads
// (and stores through) by a pointer in its user data, flattened by the SRT
// walker, that changed in guest memory reaches the new permutation, while
// the same words behind another pointer, or the same pointer again, compile
// nothing.
TEST(Programs, TheFlattenedUserDataIsRefreshedBeforeAPermutationIsChosen) {
    FIXTURE_OR_SKIP(f);
    const auto ps = gcn_fixture::Assemble(R"(
    s_load_dwordx4 s[4:7], s[0:1], 0x0
    s_waitcnt lgkmcnt(0)
    v_mov_b32 v2, 0
    buffer_load_format_x v3, v2, s[4:7], 0 idxen
    s_waitcnt vmcnt(0)
    v_mov_b32 v2, 1
    buffer_store_dword v3, v2, s[4:7], 0 idxen
    s_endpgm
)");
    ASSERT_TRUE(ps.ok()) << ps.error;
    constexpr u64 kHash = 0xF1A7F1A7ULL;
    const gcn_fixture::GuestProgram program = gcn_fixture::PlaceProgram(f->arena, ps.words, kHash);
    // Two tables holding a V# of the fixture's buffer.
    const u32 lo = Reg::SpiShaderPgmLoPs + Reg::UserDataFromLo;
    const auto place_table = [&](u32 number) {
        const u64 table = f->arena.Reserve(16);
        u32* words = f->arena.At(table);
        for (u32 i = 0; i < 4; ++i) {
            words[i] = (*f->regs)[lo + i];
        }
        words[3] = (words[3] & ~(0xFu << 12)) | number << 12;
        return table;
    };
    const u64 first = place_table(7);
    const u64 second = place_table(7);
    const auto point_at = [&](u64 table) {
        const std::array<u32, 2> user_data{static_cast<u32>(table), static_cast<u32>(table >> 32)};
        gcn_fixture::SetStageProgram(*f->regs, Reg::SpiShaderPgmLoPs, program, 0x00000081, 2u << 1,
                                     user_data);
    };
    Caught caught;
    PipelineCache cache{{}, Shader::Profile{}, Facts(), {}, &caught};
    const auto lookup = [&] { return f->LookupPixel(cache); };
    // The number format as the permutation's specialization holds it.
    const auto number_of = [&](size_t permutation) {
        const Vulkan::Program& p = *cache.FindProgram(kHash);
        return (p.modules[permutation].spec.buffer_entries.at(0).bits >> 23) & 0xF;
    };
    const auto flattened_dword3 = [&] {
        const Shader::Info& info = cache.FindProgram(kHash)->info;
        const Shader::BufferResource& buffer = info.buffers[0];
        return info.flattened_ud_buf.at(buffer.sharp_idx + 3);
    };

    point_at(first);
    Vulkan::ProgramLookup found = lookup();
    ASSERT_TRUE(found.served);
    EXPECT_EQ(found.stage_key, StageKey(kHash, 0));
    const Shader::Info& info = found.program->info;
    ASSERT_EQ(info.buffers.size(), 1u);
    // The V# lies past the user data: only the walker's copy holds it.
    ASSERT_GE(info.buffers[0].sharp_idx, 16u);
    EXPECT_EQ(number_of(0), 7u);
    EXPECT_EQ(caught.modules.size(), 1u);

    // The same words, behind the same pointer and behind another one.
    for (const u64 table : {first, second, first}) {
        point_at(table);
        std::string log;
        log = Stderr([&] { EXPECT_EQ(lookup().stage_key, StageKey(kHash, 0)); });
        EXPECT_EQ(log.find("Compiling"), std::string::npos) << log;
    }
    EXPECT_EQ(caught.modules.size(), 1u);

    // The V# changes in guest memory, the user data does not: the refresh
    // reads it, and the new permutation is translated with it.
    // Uscaled: read as Uint and converted to float by the program.
    u32* const words = f->arena.At(first);
    words[3] = (words[3] & ~(0xFu << 12)) | 2u << 12;
    std::string log = Stderr([&] { found = lookup(); });
    EXPECT_EQ(found.stage_key, StageKey(kHash, 1));
    EXPECT_NE(log.find(fmt::format("Compiling fs shader {:#x} (permutation)", kHash)),
              std::string::npos)
        << log;
    EXPECT_EQ(flattened_dword3(), words[3]);
    EXPECT_EQ(number_of(1), 4u);
    EXPECT_EQ(number_of(0), 7u);
    ASSERT_EQ(caught.modules.size(), 2u);
    EXPECT_NE(caught.modules[0].words, caught.modules[1].words);

    // Back to a table with the first words: permutation 0, nothing compiled.
    point_at(second);
    log = Stderr([&] { EXPECT_EQ(lookup().stage_key, StageKey(kHash, 0)); });
    EXPECT_EQ(log.find("Compiling"), std::string::npos) << log;
    EXPECT_EQ(flattened_dword3(), f->arena.At(second)[3]);
    EXPECT_EQ(caught.modules.size(), 2u);
    for (const Caught::Module& module : caught.modules) {
        EXPECT_EQ(SpirvValErrors(module.words), "") << module.permutation;
    }
}

// The user-data count decides what a program reads as user data: the same
// program drawn with none of its two user-data registers (its table pointer
// then is no user data: nothing is flattened, no walker) is another
// translation, never the permutation of the first count. Its Info reads
// its descriptors elsewhere than the program's, so the permutation is
// refused (an Error line, the draw skipped) and not stored; the first
// count is served again after it.
TEST(Programs, AnotherUserDataCountIsNeverServedTheFirstCountsPermutation) {
    FIXTURE_OR_SKIP(f);
    const auto ps = gcn_fixture::Assemble(R"(
    s_load_dwordx4 s[4:7], s[0:1], 0x0
    s_waitcnt lgkmcnt(0)
    v_mov_b32 v2, 0
    buffer_load_format_x v3, v2, s[4:7], 0 idxen
    s_waitcnt vmcnt(0)
    exp mrt0 v3, v3, v3, v3 done vm
    s_endpgm
)");
    ASSERT_TRUE(ps.ok()) << ps.error;
    constexpr u64 kHash = 0x7AB1E0C0ULL;
    const gcn_fixture::GuestProgram program = gcn_fixture::PlaceProgram(f->arena, ps.words, kHash);
    const u32 lo = Reg::SpiShaderPgmLoPs + Reg::UserDataFromLo;
    const u64 table = f->arena.Reserve(16);
    for (u32 i = 0; i < 4; ++i) {
        f->arena.At(table)[i] = (*f->regs)[lo + i];
    }
    const std::array<u32, 2> user_data{static_cast<u32>(table), static_cast<u32>(table >> 32)};
    const auto user_sgprs = [&](u32 count) {
        gcn_fixture::SetStageProgram(*f->regs, Reg::SpiShaderPgmLoPs, program, 0x00000081,
                                     count << 1, user_data);
    };
    struct Stored : Caught {
        void RegisterShaderMeta(const Shader::Info&, const Shader::StageSpecialization& spec, u64,
                                size_t permutation, bool) override {
            metas.emplace_back(permutation, spec.runtime_info.user_data_count);
        }
        std::vector<std::pair<size_t, u32>> metas;
    };
    Stored stored;
    PipelineCache cache{{}, Shader::Profile{}, Facts(), {}, &stored};

    user_sgprs(2);
    Vulkan::ProgramLookup found = f->LookupPixel(cache);
    ASSERT_TRUE(found.served);
    EXPECT_EQ(found.stage_key, StageKey(kHash, 0));
    ASSERT_NE(found.program->info.srt_info.walker_func, nullptr);
    EXPECT_EQ(stored.metas, (std::vector<std::pair<size_t, u32>>{{0, 2}}));

    user_sgprs(0);
    std::string log = Stderr([&] { found = f->LookupPixel(cache); });
    EXPECT_FALSE(found.served);
    EXPECT_NE(log.find(fmt::format("Compiling fs shader {:#x} (permutation)", kHash)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(fmt::format("Permutation 1 of fs_{:#x} (0 user-data registers) reads its "
                                   "descriptors from other user data than its program",
                                   kHash)),
              std::string::npos)
        << log;
    EXPECT_EQ(stored.metas.size(), 1u);
    // Refused from then on without a translation.
    log = Stderr([&] { EXPECT_FALSE(f->LookupPixel(cache).served); });
    EXPECT_EQ(log.find("Compiling"), std::string::npos) << log;

    user_sgprs(2);
    log = Stderr([&] { found = f->LookupPixel(cache); });
    ASSERT_TRUE(found.served);
    EXPECT_EQ(found.stage_key, StageKey(kHash, 0));
    EXPECT_EQ(log.find("Compiling"), std::string::npos) << log;
    EXPECT_EQ(stored.metas.size(), 1u);
}

// A lookup that finds the program's user data and code address as they
// were leaves its Info as a full refresh would: a word the program does not
// read, a synthetic flattened buffer and its end, and the program met at
// another address all reach the Info, with the memo on and off.
TEST(Programs, AnUnchangedStageKeepsItsInfoCurrent) {
    FIXTURE_OR_SKIP(f);
    const auto ps = gcn_fixture::Assemble(kPixelText);
    ASSERT_TRUE(ps.ok()) << ps.error;
    const gcn_fixture::GuestProgram moved = gcn_fixture::PlaceProgram(f->arena, ps.words, kPsHash);
    const u32 lo = Reg::SpiShaderPgmLoPs + Reg::UserDataFromLo;
    for (const bool prepared : {false, true}) {
        SCOPED_TRACE(prepared);
        Vulkan::ProgramCacheOptions options;
        options.prepared_programs = prepared;
        Caught caught;
        PipelineCache cache{{}, Shader::Profile{}, Facts(), options, &caught};
        Vulkan::ShaderParams params = f->Params(Reg::SpiShaderPgmLoPs);
        const auto lookup = [&] {
            Shader::Backend::Bindings bindings{};
            const Vulkan::ProgramLookup found =
                cache.GetProgram(*f->regs, Shader::Stage::Fragment, Shader::LogicalStage::Fragment,
                                 params, bindings);
            EXPECT_EQ(found.stage_key, StageKey(kPsHash, 0));
            return found.program;
        };
        const auto user_data = [&] {
            return std::vector<u32>(&(*f->regs)[lo], &(*f->regs)[lo] + 16);
        };
        (*f->regs)[lo + 10] = 0;
        const Vulkan::Program* program = lookup();
        ASSERT_NE(program, nullptr);
        const Shader::Info& info = program->info;
        ASSERT_EQ(info.flattened_ud_buf.size(), 16u);
        lookup();
        lookup();
        EXPECT_EQ(info.flattened_ud_buf, user_data());

        // A word the program does not read.
        (*f->regs)[lo + 10] = 0xABCD;
        lookup();
        EXPECT_EQ(std::vector<u32>(info.user_data.begin(), info.user_data.end()), user_data());
        EXPECT_EQ(info.flattened_ud_buf, user_data());

        // A synthetic buffer is taken while it is set, and left after.
        std::vector<u32> synthetic = user_data();
        synthetic[12] = 0x5151;
        Shader::g_synthetic_flat = &synthetic;
        lookup();
        Shader::g_synthetic_flat = nullptr;
        EXPECT_EQ(info.flattened_ud_buf, synthetic);
        lookup();
        EXPECT_EQ(info.flattened_ud_buf, user_data());

        // The same program at another address.
        params.code = {reinterpret_cast<const u32*>(moved.address), params.code.size()};
        lookup();
        EXPECT_EQ(info.pgm_base, moved.address);
        EXPECT_EQ(caught.modules.size(), 1u);
        params = f->Params(Reg::SpiShaderPgmLoPs);
        lookup();
        EXPECT_EQ(info.pgm_base, f->ps.address);
        if (prepared) {
            EXPECT_GE(cache.Prepared(Shader::Stage::Fragment).hit, 6u);
        }
    }
}

TEST(AsyncPipelines, CompilerThreadCount) {
    struct Case {
        const char* value;
        u32 hardware;
        u32 threads;
    };
    const Case cases[] = {
        {nullptr, 16, 4}, {nullptr, 2, 1},  {nullptr, 3, 1}, {nullptr, 4, 1}, {nullptr, 8, 2},
        {nullptr, 19, 4}, {nullptr, 64, 4}, {"", 12, 3},     {"0", 16, 1},    {"1", 16, 1},
        {"5", 2, 5},      {"8", 2, 8},      {"12", 16, 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::AsyncPipelineThreadCount(c.value, c.hardware), c.threads)
            << (c.value ? c.value : "unset") << " with " << c.hardware << " hardware threads";
    }
}

TEST(PipelineCacheLock, ASecondExclusiveLockOnTheHolderIsRefused) {
    Vulkan::CacheMutex mutex;
    std::unique_lock lock{mutex};
    try {
        std::unique_lock again{mutex};
        ADD_FAILURE() << "the second lock was granted";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::resource_deadlock_would_occur);
    }
    // Another thread waits instead, and gets it once released.
    std::atomic<bool> taken{false};
    std::thread other{[&] {
        std::unique_lock theirs{mutex};
        taken = true;
    }};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(taken.load());
    lock.unlock();
    other.join();
    EXPECT_TRUE(taken.load());
}

// The exclusive holder asking again in any of the four ways is refused, and
// the refusal leaves the lock as it was: held (another thread cannot take
// it, waiting or trying) until the holder gives it back, then free.
TEST(PipelineCacheLock, EveryRequestOfTheExclusiveHolderIsRefusedAndChangesNothing) {
    struct Request {
        const char* name;
        std::function<void(Vulkan::CacheMutex&)> ask;
    };
    const Request requests[] = {
        {"lock", [](Vulkan::CacheMutex& m) { m.lock(); }},
        {"try_lock", [](Vulkan::CacheMutex& m) { static_cast<void>(m.try_lock()); }},
        {"lock_shared", [](Vulkan::CacheMutex& m) { m.lock_shared(); }},
        {"try_lock_shared", [](Vulkan::CacheMutex& m) { static_cast<void>(m.try_lock_shared()); }},
        {"try_lock_queued", [](Vulkan::CacheMutex& m) { static_cast<void>(m.try_lock_queued()); }},
    };
    for (const Request& request : requests) {
        Vulkan::CacheMutex mutex;
        mutex.lock();
        try {
            request.ask(mutex);
            ADD_FAILURE() << request.name << " was granted to the holder";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::resource_deadlock_would_occur) << request.name;
        }
        bool taken = false;
        std::thread other{[&] { taken = mutex.try_lock() || mutex.try_lock_shared(); }};
        other.join();
        EXPECT_FALSE(taken) << request.name;
        mutex.unlock();
        EXPECT_TRUE(mutex.try_lock_shared()) << request.name;
        mutex.unlock_shared();
        EXPECT_TRUE(mutex.try_lock()) << request.name;
        mutex.unlock();
    }
}

// Ends the process with `what` unless Stop() comes first, far past a
// normal run: a hang of the lock leaves threads that cannot be joined.
class Watchdog {
public:
    explicit Watchdog(const char* what_) : what{what_} {
        thread = std::thread{[this] {
            std::unique_lock lock{mutex};
            if (!stopped_cv.wait_for(lock, std::chrono::seconds(300), [this] { return stopped; })) {
                std::fprintf(stderr, "%s\n", what);
                std::abort();
            }
        }};
    }
    ~Watchdog() {
        Stop();
    }
    void Stop() {
        {
            const std::scoped_lock lock{mutex};
            stopped = true;
        }
        stopped_cv.notify_one();
        if (thread.joinable()) {
            thread.join();
        }
    }

private:
    const char* what;
    std::mutex mutex;
    std::condition_variable stopped_cv;
    bool stopped = false;
    std::thread thread;
};

// Threads that wait for a held lock, asleep on it, all get it once it is
// given back: by a writer (every waiting reader then holds it at once, as
// readers share) and by the last of several readers (the writers waiting
// each get it in turn). A wakeup lost leaves a waiter asleep: a watchdog
// ends the process far past a normal run (well under a second).
TEST(PipelineCacheLock, EveryWaiterGetsTheLockTheReleaseGivesBack) {
    struct Case {
        const char* name;
        u32 holding_readers; // 0: a writer holds it
        u32 waiting_readers;
        u32 waiting_writers;
    };
    const Case cases[] = {
        {"writer, then readers", 0, 4, 0}, {"writer, then writers", 0, 0, 4},
        {"writer, then both", 0, 3, 3},    {"readers, then writers", 3, 0, 3},
        {"readers, then both", 3, 2, 2},
    };
    Watchdog watchdog{"a waiter did not get the lock within 300 s"};
    constexpr int kRounds = 200;
    for (const Case& c : cases) {
        for (int round = 0; round < kRounds; ++round) {
            Vulkan::CacheMutex mutex;
            std::atomic<u32> started{0};
            std::atomic<u32> inside{0};
            std::atomic<u32> finished{0};
            std::atomic<bool> apart{true};
            std::atomic<u32> writers_in{0};
            std::atomic<int> faults{0};
            // The holders take it before any waiter starts.
            std::vector<std::thread> holders;
            std::atomic<bool> release{false};
            std::atomic<u32> held{0};
            const u32 holder_count = c.holding_readers == 0 ? 1 : c.holding_readers;
            for (u32 i = 0; i < holder_count; ++i) {
                holders.emplace_back([&] {
                    if (c.holding_readers == 0) {
                        mutex.lock();
                    } else {
                        mutex.lock_shared();
                    }
                    held.fetch_add(1);
                    while (!release.load()) {
                        std::this_thread::yield();
                    }
                    if (c.holding_readers == 0) {
                        mutex.unlock();
                    } else {
                        mutex.unlock_shared();
                    }
                });
            }
            while (held.load() != holder_count) {
                std::this_thread::yield();
            }
            std::vector<std::thread> waiters;
            for (u32 i = 0; i < c.waiting_readers; ++i) {
                waiters.emplace_back([&] {
                    started.fetch_add(1);
                    mutex.lock_shared();
                    if (writers_in.load() != 0) {
                        ++faults;
                    }
                    // Without writers waiting, every reader is let in beside
                    // the others: each stays until all are in.
                    if (c.waiting_writers == 0) {
                        inside.fetch_add(1);
                        while (inside.load() != c.waiting_readers) {
                            std::this_thread::yield();
                        }
                    }
                    mutex.unlock_shared();
                    finished.fetch_add(1);
                });
            }
            for (u32 i = 0; i < c.waiting_writers; ++i) {
                waiters.emplace_back([&] {
                    started.fetch_add(1);
                    mutex.lock();
                    if (writers_in.fetch_add(1) != 0) {
                        apart = false;
                    }
                    writers_in.fetch_sub(1);
                    mutex.unlock();
                    finished.fetch_add(1);
                });
            }
            while (started.load() != c.waiting_readers + c.waiting_writers) {
                std::this_thread::yield();
            }
            // Most rounds find the waiters asleep by now; a round that does
            // not tests the same.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            release = true;
            for (std::thread& thread : holders) {
                thread.join();
            }
            for (std::thread& thread : waiters) {
                thread.join();
            }
            EXPECT_EQ(finished.load(), c.waiting_readers + c.waiting_writers) << c.name;
            EXPECT_TRUE(apart.load()) << c.name;
            EXPECT_EQ(faults.load(), 0) << c.name;
            // Given back by the last: free.
            EXPECT_TRUE(mutex.try_lock()) << c.name;
            mutex.unlock();
        }
    }
    watchdog.Stop();
}

// Writers and readers at once, each taking the lock waiting or trying: a
// writer is always alone, readers are never beside a writer, every waiter
// gets the lock in the end (the test ends), and a reader's hold lets
// another reader in.
TEST(PipelineCacheLock, WritersAreAloneAndReadersShareUnderLoad) {
    Vulkan::CacheMutex mutex;
    std::atomic<int> writers{0};
    std::atomic<int> readers{0};
    std::atomic<int> faults{0};
    u64 guarded = 0; // written only under the exclusive lock
    constexpr int kRounds = 20000;
    const auto writer = [&](bool trying) {
        for (int i = 0; i < kRounds; ++i) {
            if (trying) {
                while (!mutex.try_lock()) {
                    std::this_thread::yield();
                }
            } else {
                mutex.lock();
            }
            if (writers.fetch_add(1) != 0 || readers.load() != 0) {
                ++faults;
            }
            ++guarded;
            writers.fetch_sub(1);
            mutex.unlock();
        }
    };
    const auto reader = [&](bool trying) {
        for (int i = 0; i < kRounds; ++i) {
            if (trying) {
                while (!mutex.try_lock_shared()) {
                    std::this_thread::yield();
                }
            } else {
                mutex.lock_shared();
            }
            readers.fetch_add(1);
            if (writers.load() != 0) {
                ++faults;
            }
            // Stays a little, so that other readers come in beside it.
            for (int spin = 0; spin < 64; ++spin) {
                if (writers.load(std::memory_order_relaxed) != 0) {
                    ++faults;
                }
            }
            readers.fetch_sub(1);
            mutex.unlock_shared();
        }
    };
    // A lock that loses track of its holders would leave a waiter asleep
    // for ever: the test ends the process instead, far past a normal run
    // (well under a second).
    Watchdog watchdog{"the lock's waiters did not all get it within 300 s"};
    std::vector<std::thread> threads;
    threads.emplace_back(writer, false);
    threads.emplace_back(writer, true);
    threads.emplace_back(writer, false);
    threads.emplace_back(reader, false);
    threads.emplace_back(reader, true);
    threads.emplace_back(reader, false);
    threads.emplace_back(reader, false);
    for (std::thread& thread : threads) {
        thread.join();
    }
    watchdog.Stop();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(guarded, u64{3} * kRounds);
    // Free again; a reader's hold lets another reader in at once and keeps
    // a writer out.
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
    EXPECT_TRUE(mutex.try_lock_shared());
    std::thread beside{[&] {
        EXPECT_TRUE(mutex.try_lock_shared());
        EXPECT_FALSE(mutex.try_lock());
        mutex.unlock_shared();
        EXPECT_FALSE(mutex.try_lock());
    }};
    beside.join();
    mutex.unlock_shared();
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

// Two readers hand the lock on to each other so that one of them holds it
// at every moment: the one in stays until the other has come in beside it,
// or until a try of the other's is refused. A writer that waits, asleep or
// trying again between other work, gets in while they go on: readers that
// come after it wait behind it. A lock that let them in past it would keep
// the writer out for as long as they go on: a watchdog ends the process far
// past a normal run (well under a second).
TEST(PipelineCacheLock, AWaitingWriterGetsInPastReadersWhoseHoldsOverlap) {
    struct Case {
        const char* name;
        bool trying; // the writer tries again (try_lock_queued) instead of sleeping
    };
    const Case cases[] = {{"asleep", false}, {"trying again", true}};
    Watchdog watchdog{"readers kept a waiting writer out for 300 s"};
    constexpr int kRounds = 50;
    for (const Case& c : cases) {
        for (int round = 0; round < kRounds; ++round) {
            Vulkan::CacheMutex mutex;
            std::atomic<u32> baton{0}; // the reader that stays in
            std::atomic<u64> refused{0};
            std::atomic<u64> handoffs{0};
            std::atomic<int> readers_in{0};
            std::atomic<bool> writer_inside{false};
            std::atomic<bool> writer_done{false};
            std::atomic<int> faults{0};
            const auto reader = [&](u32 self) {
                while (!writer_done.load()) {
                    while (!mutex.try_lock_shared()) {
                        refused.fetch_add(1);
                        std::this_thread::yield();
                    }
                    readers_in.fetch_add(1);
                    if (writer_inside.load()) {
                        ++faults;
                    }
                    baton.store(self);
                    const u64 refused_at = refused.load();
                    while (baton.load() == self && refused.load() == refused_at &&
                           !writer_done.load()) {
                        std::this_thread::yield();
                    }
                    readers_in.fetch_sub(1);
                    mutex.unlock_shared();
                    handoffs.fetch_add(1);
                }
            };
            // The first reader is in before the second starts.
            std::thread first{reader, 0u};
            while (readers_in.load() == 0) {
                std::this_thread::yield();
            }
            std::thread second{reader, 1u};
            while (handoffs.load() < 100) {
                std::this_thread::yield();
            }
            if (c.trying) {
                while (!mutex.try_lock_queued()) {
                    std::this_thread::yield();
                }
            } else {
                mutex.lock();
            }
            writer_inside = true;
            if (readers_in.load() != 0) {
                ++faults;
            }
            writer_inside = false;
            mutex.unlock();
            writer_done = true;
            first.join();
            second.join();
            EXPECT_EQ(faults.load(), 0) << c.name;
            EXPECT_GT(refused.load(), 0u) << c.name;
            EXPECT_TRUE(mutex.try_lock()) << c.name;
            mutex.unlock();
        }
    }
    watchdog.Stop();
}

// A writer's try refused beside a reader: a plain try leaves later readers
// free to come in (its caller may give up), a queued one keeps them out
// until that writer has had its turn; both leave the lock whole.
TEST(PipelineCacheLock, OnlyAQueuedTryKeepsLaterReadersOut) {
    struct Case {
        const char* name;
        bool queued;
        bool held_by_writer; // else a reader holds it
    };
    const Case cases[] = {
        {"plain try beside a reader", false, false},
        {"queued try beside a reader", true, false},
        {"plain try beside a writer", false, true},
        {"queued try beside a writer", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vulkan::CacheMutex mutex;
        std::atomic<bool> release{false};
        std::atomic<bool> holding{false};
        std::thread holder{[&] {
            if (c.held_by_writer) {
                mutex.lock();
            } else {
                mutex.lock_shared();
            }
            holding = true;
            while (!release.load()) {
                std::this_thread::yield();
            }
            if (c.held_by_writer) {
                mutex.unlock();
            } else {
                mutex.unlock_shared();
            }
        }};
        while (!holding.load()) {
            std::this_thread::yield();
        }
        bool writer_refused = false;
        std::thread writer{
            [&] { writer_refused = c.queued ? !mutex.try_lock_queued() : !mutex.try_lock(); }};
        writer.join();
        EXPECT_TRUE(writer_refused);
        bool reader_let_in = false;
        std::thread later{[&] {
            reader_let_in = mutex.try_lock_shared();
            if (reader_let_in) {
                mutex.unlock_shared();
            }
        }};
        later.join();
        // Beside a writer no reader comes in either way.
        EXPECT_EQ(reader_let_in, !c.queued && !c.held_by_writer);
        release = true;
        holder.join();
        if (c.queued && !c.held_by_writer) {
            // The queued writer's next try gets it; readers come in after
            // its turn.
            std::thread again{[&] {
                EXPECT_TRUE(mutex.try_lock_queued());
                mutex.unlock();
            }};
            again.join();
        }
        EXPECT_TRUE(mutex.try_lock_shared());
        mutex.unlock_shared();
        EXPECT_TRUE(mutex.try_lock());
        mutex.unlock();
    }
}

// A queued try refused while a reader comes and goes as fast as it can: the
// refusal keeps every later reader out until that writer's next try, also
// when the reader the try saw has left the moment after (such a try must
// take the lock it now finds free: gone away unqueued, it would let readers
// in while the writer serves between its tries, and they would keep it out
// once more).
TEST(PipelineCacheLock, ARefusedQueuedTryAlwaysKeepsLaterReadersOut) {
    // The retries below end once the reader is out; a lock that left the
    // writer out would spin for ever: a watchdog ends the process far past
    // a normal run (well under a second).
    Watchdog watchdog{"a queued writer did not get the lock within 300 s"};
    Vulkan::CacheMutex mutex;
    std::atomic<bool> stop{false};
    std::atomic<u64> reader_holds{0};
    std::thread reader{[&] {
        while (!stop.load()) {
            if (mutex.try_lock_shared()) {
                mutex.unlock_shared();
                reader_holds.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }};
    while (reader_holds.load() == 0) {
        std::this_thread::yield();
    }
    constexpr int kRounds = 20000;
    u64 refused = 0;
    u64 let_in = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (mutex.try_lock_queued()) {
            mutex.unlock();
            continue;
        }
        ++refused;
        if (mutex.try_lock_shared()) {
            ++let_in;
            mutex.unlock_shared();
        }
        while (!mutex.try_lock_queued()) {
        }
        mutex.unlock();
    }
    stop = true;
    reader.join();
    watchdog.Stop();
    EXPECT_EQ(let_in, 0u) << "of " << refused << " refusals";
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

TEST(PipelineCacheLock, ASharedHoldLetsReadersInKeepsWritersOutAndRefusesItsHolder) {
    PipelineCache cache{{}, Shader::Profile{}, Facts(), {}};
    std::optional<PipelineCache::SharedHold> hold{std::in_place, cache};
    // The holder asking again, exclusive or shared, is refused.
    const auto refused = [&](auto&& take) {
        try {
            take();
            return false;
        } catch (const std::system_error& error) {
            return error.code() == std::errc::resource_deadlock_would_occur;
        }
    };
    EXPECT_TRUE(refused([&] { const auto lock = cache.LockExclusiveServicing(); }));
    EXPECT_TRUE(refused([&] { const auto lock = cache.LockShared(); }));
    // Another thread reads beside it, and a writer waits for its end.
    std::thread reader{[&] { const auto lock = cache.LockShared(); }};
    reader.join();
    std::atomic<bool> taken{false};
    std::thread writer{[&] {
        const auto lock = cache.LockExclusiveServicing();
        taken = true;
    }};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(taken.load());
    hold.reset();
    writer.join();
    EXPECT_TRUE(taken.load());
    // Once it ends, the thread takes the lock as any other.
    EXPECT_FALSE(refused([&] { const auto lock = cache.LockExclusiveServicing(); }));
}

TEST(PipelineCacheLock, ASharedHoldWaitingForAWriterRunsItsLockServiceHook) {
    AmdGpu::LeanStats::ResetAll();
    PipelineCache cache{{}, Shader::Profile{}, Facts(), {}};
    auto held = cache.LockExclusiveServicing();
    std::atomic<u32> calls{0};
    std::thread waiter{[&] {
        AmdGpu::t_lock_service = [](void* context) {
            static_cast<std::atomic<u32>*>(context)->fetch_add(1);
        };
        AmdGpu::t_lock_service_ctx = &calls;
        const PipelineCache::SharedHold hold{cache};
        AmdGpu::t_lock_service = nullptr;
    }};
    while (calls.load() < 100) {
        std::this_thread::yield();
    }
    held.unlock();
    waiter.join();
    EXPECT_GE(calls.load(), 100u);
    EXPECT_EQ(cache.GetCounters().contended_locks, 1u);
    AmdGpu::LeanStats::ResetAll();
}

// A writer with a lock-service hook tries again between calls of its hook
// instead of sleeping; while it waits for a reader, a shared hold asked for
// later is refused (its own hook runs) until the writer has had its turn.
TEST(PipelineCacheLock, AWriterServingWhileItWaitsKeepsLaterSharedHoldsOut) {
    AmdGpu::LeanStats::ResetAll();
    PipelineCache cache{{}, Shader::Profile{}, Facts(), {}};
    struct State {
        PipelineCache* cache;
        std::atomic<bool> first_in{false};
        std::atomic<bool> release_first{false};
        std::atomic<bool> later_refused{false};
        std::atomic<bool> writer_done{false};
        std::atomic<bool> later_in_before_writer{false};
        std::optional<std::thread> later{};
    } state{&cache};
    std::thread first{[&] {
        const auto lock = cache.LockShared();
        state.first_in = true;
        while (!state.release_first.load()) {
            std::this_thread::yield();
        }
    }};
    while (!state.first_in.load()) {
        std::this_thread::yield();
    }
    // The writer's hook starts the later reader once; that reader's own hook
    // notes its refusal and lets the first reader go.
    AmdGpu::t_lock_service = [](void* context) {
        State& s = *static_cast<State*>(context);
        if (s.later) {
            return;
        }
        s.later.emplace([&s] {
            AmdGpu::t_lock_service = [](void* inner) {
                State& t = *static_cast<State*>(inner);
                t.later_refused = true;
                t.release_first = true;
            };
            AmdGpu::t_lock_service_ctx = &s;
            {
                const PipelineCache::SharedHold hold{*s.cache};
                s.later_in_before_writer = !s.writer_done.load();
            }
            AmdGpu::t_lock_service = nullptr;
            AmdGpu::t_lock_service_ctx = nullptr;
            s.release_first = true;
        });
    };
    AmdGpu::t_lock_service_ctx = &state;
    {
        const auto lock = cache.LockExclusiveServicing();
        state.writer_done = true;
    }
    AmdGpu::t_lock_service = nullptr;
    AmdGpu::t_lock_service_ctx = nullptr;
    first.join();
    ASSERT_TRUE(state.later.has_value());
    state.later->join();
    EXPECT_TRUE(state.later_refused.load());
    EXPECT_FALSE(state.later_in_before_writer.load());
    AmdGpu::LeanStats::ResetAll();
}

// A thread with a lock-service hook (the command processor's back) that
// already holds the lock, exclusive or through a shared hold, asking for a
// shared hold is refused as a hook-less thread is, without running its hook
// (which would wait for itself for ever: the hook gives up after many calls,
// so the fault fails the test instead of hanging it).
TEST(PipelineCacheLock, AHolderWithALockServiceHookIsRefusedASharedHold) {
    struct GaveUp {};
    struct Case {
        const char* held;
        bool with_hook;
    };
    const std::vector<Case> cases = {
        {"exclusive", false},
        {"exclusive", true},
        {"shared hold", false},
        {"shared hold", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.held} + (c.with_hook ? " with a hook" : " without a hook"));
        PipelineCache cache{{}, Shader::Profile{}, Facts(), {}};
        std::unique_lock<Vulkan::CacheMutex> exclusive;
        std::optional<PipelineCache::SharedHold> outer;
        if (std::string{c.held} == "exclusive") {
            exclusive = cache.LockExclusiveServicing();
        } else {
            outer.emplace(cache);
        }
        u32 calls = 0;
        if (c.with_hook) {
            AmdGpu::t_lock_service = [](void* context) {
                if (++*static_cast<u32*>(context) == 100'000) {
                    throw GaveUp{};
                }
            };
            AmdGpu::t_lock_service_ctx = &calls;
        }
        bool refused = false;
        bool gave_up = false;
        try {
            const PipelineCache::SharedHold inner{cache};
        } catch (const std::system_error& error) {
            refused = error.code() == std::errc::resource_deadlock_would_occur;
        } catch (const GaveUp&) {
            gave_up = true;
        }
        AmdGpu::t_lock_service = nullptr;
        AmdGpu::t_lock_service_ctx = nullptr;
        EXPECT_TRUE(refused);
        EXPECT_FALSE(gave_up);
        EXPECT_EQ(calls, 0u);
        if (!refused) {
            continue; // a hold granted again: asking once more would wait for ever
        }
        // The outer hold still stands: this thread is still refused the
        // exclusive lock.
        bool still_refused = false;
        try {
            const auto lock = cache.LockExclusiveServicing();
        } catch (const std::system_error& error) {
            still_refused = error.code() == std::errc::resource_deadlock_would_occur;
        }
        EXPECT_TRUE(still_refused);
    }
}

// Whether a shared hold asked for on a thread of its own is refused at once:
// its lock-service hook runs only then, and throws to end the try.
bool SharedHoldRefused(PipelineCache& cache) {
    struct Refused {};
    bool refused = false;
    std::thread probe{[&] {
        AmdGpu::t_lock_service = [](void*) { throw Refused{}; };
        try {
            const PipelineCache::SharedHold hold{cache};
        } catch (const Refused&) {
            refused = true;
        }
        AmdGpu::t_lock_service = nullptr;
    }};
    probe.join();
    return refused;
}

// The lock-service hook runs what other threads post to its thread, and a
// reader may hold the lock while it waits for that work (the split front's
// fault, say). Work in the hook that reads the cache shared gets in beside
// that reader, also past a waiting writer: whether the writer is the
// hook's own thread, queued by its refused try, or another thread asleep
// in lock(). Kept behind the writer, the hook would wait for the writer,
// the writer for the reader and the reader for the hook: a watchdog ends
// the process far past a normal run (well under a second).
TEST(PipelineCacheLock, AReadInTheLockServiceHookGetsInPastAWaitingWriter) {
    struct Case {
        const char* name;
        bool shared_hold; // the hook's thread waits for a shared hold (else exclusively)
    };
    const Case cases[] = {
        {"waiting exclusively, queued itself", false},
        {"waiting for a shared hold behind an asleep writer", true},
    };
    Watchdog watchdog{"a read in the lock-service hook waited for 300 s"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineCache cache{{}, Shader::Profile{}, Facts(), {}};
        struct State {
            PipelineCache* cache;
            std::atomic<bool> hook_read{false};
            std::atomic<u32> hook_calls{0};
        } state{&cache};
        std::atomic<bool> reader_in{false};
        // The reader stays until the hook has read (it waits for the work
        // it posted).
        std::thread reader{[&] {
            const auto lock = cache.LockShared();
            reader_in = true;
            while (!state.hook_read.load()) {
                std::this_thread::yield();
            }
        }};
        while (!reader_in.load()) {
            std::this_thread::yield();
        }
        std::atomic<bool> writer_done{false};
        std::optional<std::thread> writer;
        if (c.shared_hold) {
            writer.emplace([&] {
                const auto lock = cache.AcquireExclusive();
                writer_done = true;
            });
            // The writer is queued once a shared hold is refused.
            while (!SharedHoldRefused(cache)) {
            }
        }
        bool writer_before_hold = false;
        std::thread served{[&] {
            AmdGpu::t_lock_service = [](void* context) {
                State& s = *static_cast<State*>(context);
                if (s.hook_calls.fetch_add(1) == 0) {
                    const auto lock = s.cache->LockShared();
                    s.hook_read = true;
                }
            };
            AmdGpu::t_lock_service_ctx = &state;
            if (c.shared_hold) {
                const PipelineCache::SharedHold hold{cache};
                writer_before_hold = writer_done.load();
            } else {
                const auto lock = cache.LockExclusiveServicing();
            }
            AmdGpu::t_lock_service = nullptr;
            AmdGpu::t_lock_service_ctx = nullptr;
        }};
        served.join();
        reader.join();
        if (writer) {
            writer->join();
            // The hold still waited for the writer's turn.
            EXPECT_TRUE(writer_before_hold);
        }
        EXPECT_TRUE(state.hook_read.load());
        EXPECT_GE(state.hook_calls.load(), 1u);
    }
    watchdog.Stop();
}

// A writer waiting through its lock-service hook whose hook throws after a
// refused try leaves the wait, and the claim that try made goes with it:
// readers asleep behind it and readers that come later get in (kept out,
// they would wait for a writer that has gone until another came: a watchdog
// ends the process far past a normal run, well under a second). Another
// writer waiting beside it keeps its claim: later readers are kept out once
// more, and it gets its turn when the first reader leaves.
TEST(PipelineCacheLock, AWriterWhoseLockServiceHookThrowsWithdrawsItsClaim) {
    enum class Other { None, Asleep, Serving };
    struct Case {
        const char* name;
        Other other;
    };
    const Case cases[] = {
        {"alone", Other::None},
        {"beside a writer asleep in lock()", Other::Asleep},
        {"beside a writer serving through its own hook", Other::Serving},
    };
    Watchdog watchdog{"a reader or a writer waited 300 s after a hook threw"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineCache cache{{}, Shader::Profile{}, Facts(), {}};
        std::atomic<bool> reader_in{false};
        std::atomic<bool> release_reader{false};
        std::thread reader{[&] {
            const auto lock = cache.LockShared();
            reader_in = true;
            while (!release_reader.load()) {
                std::this_thread::yield();
            }
        }};
        while (!reader_in.load()) {
            std::this_thread::yield();
        }
        std::atomic<bool> other_done{false};
        std::atomic<u32> other_calls{0};
        std::optional<std::thread> other;
        if (c.other == Other::Asleep) {
            other.emplace([&] {
                const auto lock = cache.AcquireExclusive();
                other_done = true;
            });
            while (!SharedHoldRefused(cache)) {
            }
        } else if (c.other == Other::Serving) {
            other.emplace([&] {
                AmdGpu::t_lock_service = [](void* context) {
                    static_cast<std::atomic<u32>*>(context)->fetch_add(1);
                };
                AmdGpu::t_lock_service_ctx = &other_calls;
                {
                    const auto lock = cache.LockExclusiveServicing();
                    other_done = true;
                }
                AmdGpu::t_lock_service = nullptr;
                AmdGpu::t_lock_service_ctx = nullptr;
            });
            while (other_calls.load() == 0) {
                std::this_thread::yield();
            }
        }
        // This thread's try is refused (the reader is in); its hook starts a
        // reader, which waits behind the claim, and throws.
        struct Thrown {};
        struct HookState {
            PipelineCache* cache;
            std::optional<std::thread> later;
        } state{&cache, {}};
        AmdGpu::t_lock_service = [](void* context) {
            HookState& s = *static_cast<HookState*>(context);
            s.later.emplace([cache = s.cache] { const auto lock = cache->LockShared(); });
            throw Thrown{};
        };
        AmdGpu::t_lock_service_ctx = &state;
        bool thrown = false;
        try {
            const auto lock = cache.LockExclusiveServicing();
        } catch (const Thrown&) {
            thrown = true;
        }
        AmdGpu::t_lock_service = nullptr;
        AmdGpu::t_lock_service_ctx = nullptr;
        EXPECT_TRUE(thrown);
        if (c.other == Other::None) {
            // Readers get in beside the first one.
            { const auto lock = cache.LockShared(); }
            ASSERT_TRUE(state.later.has_value());
            state.later->join();
        } else {
            // The other writer's claim stands again.
            while (!SharedHoldRefused(cache)) {
            }
            EXPECT_FALSE(other_done.load());
        }
        release_reader = true;
        reader.join();
        if (other) {
            other->join();
            EXPECT_TRUE(other_done.load());
            ASSERT_TRUE(state.later.has_value());
            state.later->join();
        }
        // Nothing is left behind: a reader gets in.
        const auto lock = cache.LockShared();
    }
    watchdog.Stop();
}

TEST(PipelineCacheLock, AWaitingThreadRunsItsLockServiceHook) {
    AmdGpu::LeanStats::ResetAll();
    PipelineCache cache{{}, Shader::Profile{}, Facts(), {}};
    auto held = cache.LockExclusiveServicing();
    std::atomic<u32> calls{0};
    std::thread waiter{[&] {
        AmdGpu::t_lock_service = [](void* context) {
            static_cast<std::atomic<u32>*>(context)->fetch_add(1);
        };
        AmdGpu::t_lock_service_ctx = &calls;
        const auto lock = cache.LockExclusiveServicing();
    }};
    // Past the first 64 waits, which pause instead of yielding.
    while (calls.load() < 100) {
        std::this_thread::yield();
    }
    held.unlock();
    waiter.join();
    EXPECT_GE(calls.load(), 100u);
    EXPECT_EQ(cache.GetCounters().contended_locks, 1u);
    // The lean window's two-level line counts the wait once.
    AmdGpu::LeanStats::LeanWindow window;
    window.lean_mode = 2;
    EXPECT_THAT(AmdGpu::LeanStats::LeanLines(window)[0],
                ::testing::EndsWith("back lock-service waits 1"));
    AmdGpu::LeanStats::ResetAll();
}

// Records what program lookup reports of programs compiled on a guess.
class PrecompileNotes : public Vulkan::PipelinePersistence {
public:
    void NotePrecompiledUse(const Vulkan::Program& program, const Shader::StageSpecialization&,
                            bool found) override {
        uses.push_back({program.info.pgm_hash, found});
    }
    void AppendPrecompileHash(std::string_view list, u64 hash) override {
        lists.push_back(fmt::format("{} {:x}", list, hash));
    }
    std::vector<std::pair<u64, bool>> uses;
    std::vector<std::string> lists;
};

TEST(Programs, AGuessedComputeProgramMissedAtItsFirstUseIsRetired) {
    const auto cs = gcn_fixture::Assemble("v_mov_b32 v1, v0\ns_endpgm");
    if (!cs.available) {
        GTEST_SKIP() << "llvm-mc-14 is not installed";
    }
    ASSERT_TRUE(cs.ok()) << cs.error;
    gcn_fixture::GuestArena arena;
    constexpr u64 kHit = 0xC0DE1, kMiss = 0xC0DE2;
    const auto hit_program = gcn_fixture::PlaceProgram(arena, cs.words, kHit);
    const auto miss_program = gcn_fixture::PlaceProgram(arena, cs.words, kMiss);
    PrecompileNotes notes;
    PipelineCache cache{{}, Shader::Profile{}, Facts(), {}, &notes};
    const auto lookup = [&](const AmdGpu::ComputeProgram& record) {
        cache.SetComputeProgram(&record);
        return cache.RefreshComputeKey();
    };
    // Both compiled as a boot-time guess would be: 64 threads per group.
    const AmdGpu::ComputeProgram hit64 = gcn_fixture::Dispatch(hit_program);
    const AmdGpu::ComputeProgram miss64 = gcn_fixture::Dispatch(miss_program);
    ASSERT_TRUE(lookup(hit64));
    ASSERT_TRUE(lookup(miss64));
    for (const u64 hash : {kHit, kMiss}) {
        cache.FindProgram(hash)->precompile_guess = true;
    }
    const Vulkan::Program* const guessed = cache.FindProgram(kMiss);

    // The live use of the first matches its guess; the second's live use
    // runs 128 threads per group, which no guess has.
    AmdGpu::ComputeProgram miss128 = miss64;
    miss128.regs[0x07] = 128;
    std::string err = Stderr([&] {
        EXPECT_TRUE(lookup(hit64));
        EXPECT_TRUE(lookup(miss128));
        EXPECT_TRUE(lookup(hit64));
        cache.RetirePrecompiled(0xDEAD); // not a program: nothing, no line
    });
    const std::vector<std::pair<u64, bool>> uses{{kHit, true}, {kMiss, false}};
    EXPECT_EQ(notes.uses, uses);
    EXPECT_EQ(notes.lists, std::vector<std::string>{"precompile-retired.txt c0de2"});
    EXPECT_TRUE(cache.IsRetired(kMiss));
    EXPECT_FALSE(cache.IsRetired(kHit));
    EXPECT_EQ(cache.RetiredPrograms(), 1u);
    // A fresh program serves the live use; the retired one stays readable.
    ASSERT_NE(cache.FindProgram(kMiss), nullptr);
    EXPECT_NE(cache.FindProgram(kMiss), guessed);
    EXPECT_FALSE(cache.FindProgram(kMiss)->precompile_guess);
    EXPECT_EQ(guessed->info.pgm_hash, kMiss);
    EXPECT_EQ(Count(err, "PrecompiledUse: cs_0xc0de2 retired after a live miss (1 permutations, 0 "
                         "pipelines, 0 queued compiles dropped; retired so far 1)"),
              1u)
        << err;
    EXPECT_EQ(Count(err, "PrecompiledUse:"), 1u) << err;
}

} // namespace

namespace {

// The graphics stages whose runtime information is kept while its inputs
// are unchanged.
struct KeptStage {
    Shader::Stage stage;
    Shader::LogicalStage l_stage;
};
constexpr KeptStage kKeptStages[] = {
    {Shader::Stage::Fragment, Shader::LogicalStage::Fragment},
    {Shader::Stage::Vertex, Shader::LogicalStage::Vertex},
    {Shader::Stage::Vertex, Shader::LogicalStage::TessellationEval},
    {Shader::Stage::Export, Shader::LogicalStage::Vertex},
    {Shader::Stage::Export, Shader::LogicalStage::TessellationEval},
    {Shader::Stage::Hull, Shader::LogicalStage::TessellationControl},
};

bool SameRecord(const Shader::RuntimeInfo& a, const Shader::RuntimeInfo& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Whether `reg` is one of the inputs StageInputMemo compares for the stage.
bool Compared(const KeptStage& s, u32 reg) {
    const auto list = Vulkan::StageInputMemo::Registers(s.stage, s.l_stage);
    return std::find(list.begin(), list.end(), reg) != list.end() ||
           (s.stage == Shader::Stage::Fragment && reg >= Reg::SpiPsInputCntl0 &&
            reg < Reg::SpiPsInputCntl0 + 32);
}

// The inputs are checked against the fill itself, over random register
// files: between two lookups every register the memo does not compare gets
// a new random value, and the kept record must be what a fresh fill of the
// new file gives (a register the fill depends on and the memo leaves out
// fails here); then one compared register changes, and the slot is filled
// again. The profile's driver rule decides whether the fragment stage reads
// the clip-distance route: both rules are swept.
class KeptRecords : public testing::TestWithParam<bool> {};

TEST_P(KeptRecords, AKeptRecordIsAFreshFillWhateverElseChanged) {
    Vulkan::ProgramCacheOptions options;
    options.prepared_programs = true;
    Shader::Profile profile{};
    profile.driver_is_nvidia = GetParam();
    std::mt19937 random{37};
    auto regs = std::make_unique<AmdGpu::Regs>();
    for (const KeptStage& s : kKeptStages) {
        SCOPED_TRACE(fmt::format("{} as {}", s.stage, static_cast<u32>(s.l_stage)));
        PipelineCache cache{{}, profile, Facts(), options};
        const auto fresh = [&] {
            Shader::RuntimeInfo info;
            Vulkan::FillStageRuntimeInfo(info, *regs, s.stage, s.l_stage, nullptr,
                                         cache.GraphicsKey(), profile, Facts());
            return info;
        };
        const auto check = [&](const char* what) {
            const bool same =
                SameRecord(fresh(), cache.BuildRuntimeInfo(*regs, s.stage, s.l_stage));
            EXPECT_TRUE(same) << what;
            return same;
        };
        std::vector<u32> compared;
        for (u32 reg = 0; reg < AmdGpu::kNumRegs; ++reg) {
            if (Compared(s, reg)) {
                compared.push_back(reg);
            }
        }
        for (u32& word : std::span{regs->WritableWords(), AmdGpu::kNumRegs}) {
            word = random();
        }
        cache.BuildRuntimeInfo(*regs, s.stage, s.l_stage);
        for (u32 trial = 0; trial < 400; ++trial) {
            for (u32 reg = 0; reg < AmdGpu::kNumRegs; ++reg) {
                if (!Compared(s, reg)) {
                    (*regs)[reg] = random();
                }
            }
            const u64 kept = cache.StageInputs().kept;
            if (!check("the other registers changed")) {
                break;
            }
            ASSERT_EQ(cache.StageInputs().kept, kept + 1); // not filled again
            // A compared register changed: filled again.
            const u32 reg = compared[random() % compared.size()];
            (*regs)[reg] = random();
            if (!check("a compared register changed")) {
                break;
            }
        }
    }
}
INSTANTIATE_TEST_SUITE_P(StageInputs, KeptRecords, testing::Bool(),
                         [](const auto& info) { return info.param ? "Nvidia" : "OtherDrivers"; });

// The geometry stage (its copy program's binary info) and the local stage
// (the tessellation constants) also read guest memory: they are filled on
// every lookup.
TEST(StageInputs, StagesReadingGuestMemoryAreFilledEveryTime) {
    Vulkan::ProgramCacheOptions options;
    options.prepared_programs = true;
    PipelineCache cache{{}, Shader::Profile{}, Facts(), options};
    auto regs = std::make_unique<AmdGpu::Regs>();
    regs->SetDefaults();
    for (int i = 0; i < 2; ++i) {
        cache.BuildRuntimeInfo(*regs, Shader::Stage::Geometry, Shader::LogicalStage::Geometry);
        cache.BuildRuntimeInfo(*regs, Shader::Stage::Local, Shader::LogicalStage::Vertex);
    }
    EXPECT_EQ(cache.StageInputs().kept, 0u);
    // Nor is a slot kept without prepared programs.
    PipelineCache plain{{}, Shader::Profile{}, Facts(), {}};
    for (int i = 0; i < 2; ++i) {
        plain.BuildRuntimeInfo(*regs, Shader::Stage::Fragment, Shader::LogicalStage::Fragment);
    }
    EXPECT_EQ(plain.StageInputs().kept, 0u);
}

// Draws through kept runtime information answer as draws without it. Each
// input of the fragment and vertex stages (the memo's lists, the first
// input control, and the colour target's format and export format, which
// reach the fragment stage through the key) is changed by its lowest bit
// that changes a fill, drawn, changed back and drawn again: the keys, stage
// keys included, are those of a cache that fills every record afresh, and
// verify mode checks every kept record against a fresh fill.
TEST(StageInputs, DrawsAnswerAsWithoutKeptRecords) {
    FIXTURE_OR_SKIP(f);
    Vulkan::ProgramCacheOptions options;
    options.prepared_programs = true;
    options.prepared_verify = true;
    Caught kept_modules, plain_modules;
    PipelineCache kept{{}, Shader::Profile{}, Facts(), options, &kept_modules};
    PipelineCache plain{{}, Shader::Profile{}, Facts(), {}, &plain_modules};
    const auto draw = [&](const std::string& what) {
        SCOPED_TRACE(what);
        const bool built = kept.RefreshGraphicsKey(*f->regs);
        EXPECT_EQ(built, plain.RefreshGraphicsKey(*f->regs));
        EXPECT_EQ(std::memcmp(&kept.GraphicsKey(), &plain.GraphicsKey(),
                              sizeof(Vulkan::GraphicsPipelineKey)),
                  0);
        EXPECT_EQ(kept_modules.modules.size(), plain_modules.modules.size());
    };
    draw("first");
    const u64 first_kept = kept.StageInputs().kept;
    draw("unchanged");
    EXPECT_EQ(kept.StageInputs().kept, first_kept + 2); // both stages kept
    EXPECT_EQ(kept.StageInputs().verified, kept.StageInputs().kept);

    struct Change {
        u32 reg;
        u32 flip;
    };
    std::vector<Change> changes;
    for (const KeptStage s : {KeptStage{Shader::Stage::Fragment, Shader::LogicalStage::Fragment},
                              KeptStage{Shader::Stage::Vertex, Shader::LogicalStage::Vertex}}) {
        std::vector<u32> inputs(Vulkan::StageInputMemo::Registers(s.stage, s.l_stage).begin(),
                                Vulkan::StageInputMemo::Registers(s.stage, s.l_stage).end());
        if (s.stage == Shader::Stage::Fragment) {
            inputs.push_back(Reg::SpiPsInputCntl0);
        }
        for (const u32 reg : inputs) {
            const auto fill = [&] {
                Shader::RuntimeInfo info;
                Vulkan::FillStageRuntimeInfo(info, *f->regs, s.stage, s.l_stage, nullptr,
                                             plain.GraphicsKey(), Shader::Profile{}, Facts());
                return info;
            };
            const Shader::RuntimeInfo unchanged = fill();
            const u32 was = (*f->regs)[reg];
            for (u32 bit = 0; bit < 32; ++bit) {
                (*f->regs)[reg] = was ^ (1u << bit);
                const bool differs = !SameRecord(unchanged, fill());
                (*f->regs)[reg] = was;
                if (differs) {
                    changes.push_back({reg, 1u << bit});
                    break;
                }
            }
        }
    }
    const u32 target0 = Reg::CbColorBase(0);
    changes.push_back({target0 + AmdGpu::ColorBuffer::kInfo, 1u << 8}); // Snorm
    changes.push_back({Reg::SpiShaderColFormat, 9u ^ 3u});              // 32_AR
    ASSERT_GE(changes.size(), 12u);
    for (const Change& c : changes) {
        (*f->regs)[c.reg] ^= c.flip;
        draw(fmt::format("register {:#x} changed by {:#x}", c.reg, c.flip));
        (*f->regs)[c.reg] ^= c.flip;
        draw(fmt::format("register {:#x} changed back", c.reg));
    }
    EXPECT_EQ(kept.StageInputs().verified, kept.StageInputs().kept);
}

} // namespace

namespace {

// An unchanged stage is answered from its last lookup: the same permutation
// as the whole lookup, nothing compiled, the prepared counters moved as a
// memo hit moves them.
TEST(KeptLookups, AnUnchangedStageTakesItsLastAnswer) {
    FIXTURE_OR_SKIP(f);
    Vulkan::ProgramCacheOptions options;
    options.prepared_programs = true;
    Caught caught;
    PipelineCache cache{{}, Shader::Profile{}, Facts(), options, &caught};
    ASSERT_TRUE(cache.RefreshGraphicsKey(*f->regs)); // compiled
    ASSERT_TRUE(cache.RefreshGraphicsKey(*f->regs)); // found, memos filled
    const Vulkan::GraphicsPipelineKey first = cache.GraphicsKey();
    const auto calls = cache.Prepared(Shader::Stage::Fragment).calls;
    const auto hits = cache.Prepared(Shader::Stage::Fragment).hit;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(cache.RefreshGraphicsKey(*f->regs));
    }
    EXPECT_EQ(std::memcmp(&first, &cache.GraphicsKey(), sizeof(first)), 0);
    EXPECT_EQ(cache.StageInputs().lookups_kept, 6u); // both stages, three draws
    EXPECT_EQ(cache.Prepared(Shader::Stage::Fragment).calls, calls + 3);
    EXPECT_EQ(cache.Prepared(Shader::Stage::Fragment).hit, hits + 3);
    EXPECT_EQ(caught.modules.size(), 2u);
}

// Every input of a lookup changed between two lookups and back: the answer
// (stage key, whether it is served, the bindings it leaves) is the one of a
// cache without memos, and verify mode checks each kept answer against the
// whole lookup.
TEST(KeptLookups, ChangedInputsAnswerAsWithoutMemos) {
    FIXTURE_OR_SKIP(f);
    const FetchingVertex fetching = SetFetchingVertex(*f);
    ASSERT_TRUE(fetching.ok);
    const gcn_fixture::Assembled& fetch = fetching.fetch;
    const gcn_fixture::Assembled& other_fetch = fetching.other_fetch;
    const u64 code = fetching.code;
    const u64 table = fetching.table;

    Vulkan::ProgramCacheOptions kept_options;
    kept_options.prepared_programs = true;
    kept_options.prepared_two_entry = true;
    Vulkan::ProgramCacheOptions verify_options = kept_options;
    verify_options.prepared_verify = true;
    PipelineCache plain{{}, Shader::Profile{}, Facts(), {}};
    PipelineCache kept{{}, Shader::Profile{}, Facts(), kept_options};
    PipelineCache verified{{}, Shader::Profile{}, Facts(), verify_options};
    Shader::Backend::Bindings start{};
    const auto lookup = [&](const std::string& what) {
        SCOPED_TRACE(what);
        for (const auto& [stage, l_stage, pgm_lo] :
             {std::tuple{Shader::Stage::Fragment, Shader::LogicalStage::Fragment,
                         Reg::SpiShaderPgmLoPs},
              std::tuple{Shader::Stage::Vertex, Shader::LogicalStage::Vertex,
                         Reg::SpiShaderPgmLoVs}}) {
            const Vulkan::ShaderParams params = f->Params(pgm_lo);
            Shader::Backend::Bindings a = start, b = start, c = start;
            const auto expected = plain.GetProgram(*f->regs, stage, l_stage, params, a);
            const auto got = kept.GetProgram(*f->regs, stage, l_stage, params, b);
            const auto checked = verified.GetProgram(*f->regs, stage, l_stage, params, c);
            const std::string name = fmt::format("{}", stage);
            for (const Vulkan::ProgramLookup* answer : {&got, &checked}) {
                EXPECT_EQ(answer->stage_key, expected.stage_key) << name;
                EXPECT_EQ(answer->served, expected.served) << name;
            }
            EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0) << name;
            EXPECT_EQ(std::memcmp(&a, &c, sizeof(a)), 0) << name;
        }
    };
    // Each change, applied and undone; each is looked up twice (the second
    // lookup of a state is the one a kept answer serves).
    struct Change {
        const char* name;
        std::function<void()> apply, undo;
    };
    const u32 ps_user = Reg::SpiShaderPgmLoPs + Reg::UserDataFromLo;
    const Change changes[] = {
        {"V# number format", [&] { f->SetSharp(4); }, [&] { f->SetSharp(7); }},
        {"V# unbound", [&] { (*f->regs)[ps_user + 2] = 0; }, [&] { f->SetSharp(7); }},
        {"user data word past the V#", [&] { (*f->regs)[ps_user + 9] = 5; },
         [&] { (*f->regs)[ps_user + 9] = 0; }},
        {"binding start",
         [&] {
             start = {3, 1, 2};
         },
         [&] { start = {}; }},
        {"runtime information", [&] { (*f->regs)[Reg::SpiPsInputEna] ^= 1; },
         [&] { (*f->regs)[Reg::SpiPsInputEna] ^= 1; }},
        {"fetch subroutine code",
         [&] { std::copy(other_fetch.words.begin(), other_fetch.words.end(), f->arena.At(code)); },
         [&] { std::copy(fetch.words.begin(), fetch.words.end(), f->arena.At(code)); }},
        {"fetch subroutine's V#", [&] { f->arena.At(table)[3] ^= 1u << 15; },
         [&] { f->arena.At(table)[3] ^= 1u << 15; }},
    };
    lookup("first");
    lookup("unchanged");
    for (const Change& change : changes) {
        change.apply();
        lookup(fmt::format("{}: changed", change.name));
        lookup(fmt::format("{}: changed, again", change.name));
        change.undo();
        lookup(fmt::format("{}: back", change.name));
        lookup(fmt::format("{}: back, again", change.name));
    }
    // Both memo caches answered from kept lookups, and verify mode checked
    // each one.
    EXPECT_GE(kept.StageInputs().lookups_kept, 2 * std::size(changes));
    EXPECT_EQ(verified.StageInputs().lookups_kept, kept.StageInputs().lookups_kept);
    EXPECT_EQ(verified.StageInputs().lookups_verified, verified.StageInputs().lookups_kept);
}

// A lookup answered by the register generation (the third of an unchanged
// stage) meets a register written by each kind of writer of the file: it
// answers as a cache without memos, and the unchanged stage after it is
// answered from memos again.
TEST(KeptLookups, EveryRegisterWriterEndsTheRegisterAnswer) {
    FIXTURE_OR_SKIP(f);
    Vulkan::ProgramCacheOptions options;
    options.prepared_programs = true;
    PipelineCache plain{{}, Shader::Profile{}, Facts(), {}};
    PipelineCache kept{{}, Shader::Profile{}, Facts(), options};
    const u32 format_word = Reg::SpiShaderPgmLoPs + Reg::UserDataFromLo + 3;
    const u32 format7 = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 7u << 12 | 4u << 15;
    const u32 format4 = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 4u << 12 | 4u << 15;
    const std::array<u32, 1> value{format4};
    AmdGpu::ComputeProgram program{};
    struct Writer {
        const char* name;
        std::function<void(AmdGpu::Regs&)> write;
    };
    const Writer writers[] = {
        {"operator[]", [&](AmdGpu::Regs& r) { r[format_word] = format4; }},
        {"Set", [&](AmdGpu::Regs& r) { r.Set(format_word, format4); }},
        {"Write", [&](AmdGpu::Regs& r) { r.Write(format_word, value); }},
        {"WritableWords", [&](AmdGpu::Regs& r) { r.WritableWords()[format_word] = format4; }},
        {"WriteRegisters", [&](AmdGpu::Regs& r) { AmdGpu::WriteRegisters(r, format_word, value); }},
        {"WriteShRegisters",
         [&](AmdGpu::Regs& r) {
             AmdGpu::WriteShRegisters(r, program, format_word - AmdGpu::kShRegBase, value);
         }},
        {"copy assignment",
         [&](AmdGpu::Regs& r) {
             auto other = std::make_unique<AmdGpu::Regs>(r);
             other->Set(format_word, format4);
             r = *other;
         }},
    };
    const auto answers_alike = [&](const std::string& what) {
        SCOPED_TRACE(what);
        for (int i = 0; i < 3; ++i) {
            Shader::Backend::Bindings a{}, b{};
            const Vulkan::ShaderParams params = f->Params(Reg::SpiShaderPgmLoPs);
            const auto expected = plain.GetProgram(*f->regs, Shader::Stage::Fragment,
                                                   Shader::LogicalStage::Fragment, params, a);
            const auto got = kept.GetProgram(*f->regs, Shader::Stage::Fragment,
                                             Shader::LogicalStage::Fragment, params, b);
            EXPECT_EQ(got.stage_key, expected.stage_key);
            EXPECT_EQ(got.served, expected.served);
            EXPECT_EQ(got.module, expected.module);
            EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
        }
    };
    answers_alike("first");
    for (const Writer& writer : writers) {
        const u64 kept_before = kept.StageInputs().lookups_kept;
        writer.write(*f->regs);
        ASSERT_EQ(std::as_const(*f->regs)[format_word], format4) << writer.name;
        answers_alike(fmt::format("{}: written", writer.name));
        f->SetSharp(7);
        ASSERT_EQ(std::as_const(*f->regs)[format_word], format7);
        answers_alike(fmt::format("{}: back", writer.name));
        EXPECT_GT(kept.StageInputs().lookups_kept, kept_before) << writer.name;
    }
    // A draw argument is no input of a stage: the answer stays.
    const auto calls = kept.Prepared(Shader::Stage::Fragment).hit;
    f->regs->SetDrawArgument<Reg::VgtNumIndices>(99);
    answers_alike("draw argument");
    EXPECT_EQ(kept.Prepared(Shader::Stage::Fragment).hit, calls + 3);
}

// The register ranges a repeated draw compares when its file was written
// again hold every word the key passes, the stage pass and the stages'
// runtime information read for a draw with a vertex and a pixel stage:
// every other register of the whole file, flipped three ways on its own,
// leaves the key, the stages' Infos and their runtime information as they
// were, on the plain draw and on one with depth, stencil and blending.
TEST(PlainDrawKeyRanges, EveryOtherRegisterLeavesTheKeyPassesAlone) {
    FIXTURE_OR_SKIP(f);
    std::vector<bool> listed(AmdGpu::kNumRegs);
    for (const Vulkan::RegisterRange& range : Vulkan::kPlainDrawKeyRanges) {
        for (u32 i = 0; i < range.count; ++i) {
            listed[range.first + i] = true;
        }
    }
    struct Left {
        Vulkan::GraphicsPipelineKey key;
        std::array<const Shader::Info*, 2> infos;
        std::array<std::vector<u32>, 2> words;
        std::array<Shader::RuntimeInfo, 2> runtime;
        bool operator==(const Left& other) const {
            return std::memcmp(&key, &other.key, sizeof(key)) == 0 && infos == other.infos &&
                   words == other.words &&
                   std::memcmp(runtime.data(), other.runtime.data(), sizeof(runtime)) == 0;
        }
    };
    static constexpr std::array kStages{Shader::LogicalStage::Fragment,
                                        Shader::LogicalStage::Vertex};
    const auto left = [](const PipelineCache& cache) {
        Left l{cache.GraphicsKey(), {}, {}, {}};
        for (size_t i = 0; i < kStages.size(); ++i) {
            l.infos[i] = cache.StageInfo(kStages[i]);
            if (l.infos[i] != nullptr) {
                l.words[i].assign(l.infos[i]->user_data.begin(), l.infos[i]->user_data.end());
                l.words[i].insert(l.words[i].end(), l.infos[i]->flattened_ud_buf.begin(),
                                  l.infos[i]->flattened_ud_buf.end());
            }
            l.runtime[i] = cache.StageRuntimeInfo(kStages[i]);
        }
        return l;
    };
    const std::function<void(AmdGpu::Regs&)> draws[] = {
        [](AmdGpu::Regs&) {},
        [](AmdGpu::Regs& r) {
            r.Set(Reg::DbZReadBase, 0x2000);
            r.Set(Reg::DbZInfo, 1 | 1u << 2); // Z16, two samples
            r.Set(Reg::DbStencilReadBase, 0x3000);
            r.Set(Reg::DbStencilInfo, 1);
            r.Set(Reg::DbDepthControl, 0x6);
            r.Set(Reg::CbBlend0Control, 1u << 30 | 5u << 8 | 4u);
        },
    };
    PipelineCache cache{{}, Shader::Profile{}, Facts(), {}};
    for (const auto& draw : draws) {
        draw(*f->regs);
        ASSERT_TRUE(cache.RefreshGraphicsKey(*f->regs));
        const Left expected = left(cache);
        std::vector<std::string> read;
        for (u32 r = 0; r < AmdGpu::kNumRegs; ++r) {
            if (listed[r]) {
                continue;
            }
            const u32 was = std::as_const(*f->regs)[r];
            for (const u32 flip : {~0u, 1u, 1u << 31}) {
                f->regs->Set(r, was ^ flip);
                const bool built = cache.RefreshGraphicsKey(*f->regs);
                f->regs->Set(r, was);
                if (!built || !(left(cache) == expected)) {
                    read.push_back(fmt::format("{:#x}", r));
                    ASSERT_TRUE(cache.RefreshGraphicsKey(*f->regs));
                    break;
                }
            }
        }
        EXPECT_TRUE(read.empty()) << fmt::format("{}", fmt::join(read, " "));
    }
}

// Every word of those ranges, changed on its own, is seen by their compare.
TEST(PlainDrawKeyRanges, TheCompareSeesEveryWordOfTheRanges) {
    auto regs = std::make_unique<AmdGpu::Regs>();
    regs->SetDefaults();
    std::array<u32, Vulkan::kPlainDrawKeyWords> words{};
    Vulkan::CopyPlainDrawKeyWords(*regs, words);
    ASSERT_TRUE(Vulkan::SamePlainDrawKeyWords(*regs, words));
    size_t seen = 0;
    size_t total = 0;
    for (const Vulkan::RegisterRange& range : Vulkan::kPlainDrawKeyRanges) {
        for (u32 r = range.first; r < range.first + range.count; ++r) {
            ++total;
            const u32 was = std::as_const(*regs)[r];
            regs->Set(r, was ^ 1u << (r % 32));
            seen += Vulkan::SamePlainDrawKeyWords(*regs, words) ? 0 : 1;
            regs->Set(r, was);
        }
    }
    EXPECT_EQ(seen, total);
    EXPECT_EQ(total, Vulkan::kPlainDrawKeyWords);
    EXPECT_TRUE(Vulkan::SamePlainDrawKeyWords(*regs, words));
}

// A pixel program that writes only its second colour target.
constexpr const char* kSecondTargetText = R"(
    v_mov_b32 v2, 0
    buffer_load_format_x v3, v2, s[0:3], 0 idxen
    s_waitcnt vmcnt(0)
    exp mrt1 v3, v3, v3, v3 done vm
    s_endpgm
)";

// The key-colour rows: the pixel program above, a cache without memos and
// one with prepared programs.
struct ColourRows {
    std::string why;
    std::unique_ptr<Fixture> f = MakeFixture(why, kSecondTargetText);
    PipelineCache plain{{}, Shader::Profile{}, Facts(), {}};
    PipelineCache kept{{}, Shader::Profile{}, Facts(), [] {
                           Vulkan::ProgramCacheOptions options;
                           options.prepared_programs = true;
                           return options;
                       }()};
    // The colour formats the pixel slot's runtime information holds.
    static std::vector<u32> Formats(const PipelineCache& cache) {
        std::vector<u32> words;
        for (const auto& format :
             cache.StageRuntimeInfo(Shader::LogicalStage::Fragment).fs_info.color_buffers) {
            words.push_back(format.Word());
        }
        return words;
    }
};

// The pixel stage's kept answer rests on the key's colour formats being
// those its runtime information was filled from. With a program that writes
// only its second target, the first pass puts the first target's format in
// the key and the second pass takes it out again: the fourth draw's stage
// pass is answered (the first pass brought the formats back), a lookup after
// the second pass is not, and answers as a cache without memos.
TEST(KeptLookups, TheKeyColourWritersEndThePixelStagesKeptAnswer) {
    ColourRows rows;
    if (!rows.f) {
        GTEST_SKIP() << rows.why;
    }
    const std::unique_ptr<Fixture>& f = rows.f;
    PipelineCache& plain = rows.plain;
    PipelineCache& kept = rows.kept;
    const auto answers = [&] { return kept.StageInputs().register_answers; };
    const auto formats = ColourRows::Formats;
    ASSERT_TRUE(plain.RefreshGraphicsKey(*f->regs));
    // Compiled, memo filled, lookup kept, answer kept (of both stages).
    for (int draw = 0; draw < 4; ++draw) {
        const u64 was = answers();
        ASSERT_TRUE(kept.RefreshGraphicsKey(*f->regs));
        EXPECT_EQ(answers(), was + (draw == 3 ? 2 : 0)) << draw;
    }
    ASSERT_EQ(kept.GraphicsKey().mrt_mask, 0b10u);
    ASSERT_EQ(kept.GraphicsKey().color_formats[0].Word(), 0u);
    const u64 before = answers();
    for (int i = 0; i < 4; ++i) {
        const Vulkan::ProgramLookup expected = f->LookupPixel(plain);
        const Vulkan::ProgramLookup got = f->LookupPixel(kept);
        ASSERT_TRUE(got.served);
        EXPECT_EQ(got.stage_key, expected.stage_key);
        EXPECT_EQ(answers(), before + (i == 3 ? 1 : 0)) << i;
    }
    // The kept slot holds the formats the second pass left.
    EXPECT_EQ(formats(kept), formats(plain));
    EXPECT_EQ(formats(kept)[0], 0u);
}

// A kept answer of the pixel stage, made by a lookup of the same call as the
// one that meets it, while the key's colour formats were those of its slot,
// meets a change of those formats that writes no runtime slot: the key
// passes (their first pass brings the first target's format back into the
// key the second pass left), and a stored pipeline record read by the
// warm-up's loader and refused before any of its stages. The lookup is not
// served by the kept answer: the slot is filled from the key as it now is,
// as on a cache without memos.
TEST(KeptLookups, KeyColoursMovedUnderTheSameCallEndThePixelStagesKeptAnswer) {
    ColourRows rows;
    if (!rows.f) {
        GTEST_SKIP() << rows.why;
    }
    const std::unique_ptr<Fixture>& f = rows.f;
    PipelineCache& plain = rows.plain;
    PipelineCache& kept = rows.kept;
    const auto answers = [&] { return kept.StageInputs().register_answers; };
    const auto formats = ColourRows::Formats;
    ASSERT_TRUE(plain.RefreshGraphicsKey(*f->regs));
    ASSERT_TRUE(kept.RefreshGraphicsKey(*f->regs));
    // The first target's format as the first pass puts it in the key.
    const Vulkan::ColorTargetFormat first_target =
        plain.StageRuntimeInfo(Shader::LogicalStage::Fragment).fs_info.color_buffers[0];
    ASSERT_NE(first_target.Word(), 0u);
    // A record of the current key with the first target's format and no
    // stage: refused after its key is read.
    const auto refused_record = [&](const PipelineCache& cache) {
        Vulkan::GraphicsPipelineKey key = cache.GraphicsKey();
        key.stage_keys = {};
        key.color_formats[0] = first_target;
        Serialization::Archive ar;
        ar.WriteBytes(&key, sizeof(key));
        Vulkan::GraphicsSerializationSupport{}.Serialize(ar);
        return ar;
    };
    struct Change {
        const char* name;
        std::function<void(PipelineCache&)> apply;
    };
    const Change changes[] = {
        {"the key passes",
         [&](PipelineCache& cache) { ASSERT_TRUE(cache.RefreshGraphicsKey(*f->regs)); }},
        {"a refused stored record",
         [&](PipelineCache& cache) {
             Serialization::Archive ar{refused_record(cache).Container()};
             EXPECT_THROW(cache.LoadGraphicsPipeline(ar), Serialization::CorruptedEntry);
             ASSERT_EQ(cache.GraphicsKey().color_formats[0].Word(), first_target.Word());
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        // The slot filled from the key the second pass left, the lookup
        // kept, the answer kept, then served by it (by the fourth lookup).
        for (int i = 0; i < 4; ++i) {
            const u64 was = answers();
            const Vulkan::ProgramLookup expected = f->LookupPixel(plain);
            const Vulkan::ProgramLookup got = f->LookupPixel(kept);
            ASSERT_TRUE(got.served);
            EXPECT_EQ(got.stage_key, expected.stage_key);
            if (i == 3) {
                EXPECT_EQ(answers(), was + 1);
            }
        }
        ASSERT_EQ(formats(kept)[0], 0u);
        change.apply(plain);
        change.apply(kept);
        // The key passes' own lookup of the pixel stage filled the slot
        // from the first pass's formats.
        EXPECT_EQ(formats(kept), formats(plain));
        EXPECT_EQ(std::memcmp(&kept.GraphicsKey(), &plain.GraphicsKey(),
                              sizeof(Vulkan::GraphicsPipelineKey)),
                  0);
        const u64 before = answers();
        const Vulkan::ProgramLookup expected = f->LookupPixel(plain);
        const Vulkan::ProgramLookup got = f->LookupPixel(kept);
        EXPECT_EQ(got.stage_key, expected.stage_key);
        EXPECT_EQ(got.served, expected.served);
        EXPECT_EQ(formats(kept), formats(plain));
        EXPECT_EQ(answers(), before);
    }
}

// A kept answer (served by the register file's generation) meets a write by
// each of the other writers of what it rests on: the stage's runtime slot
// (also by a lookup that moves nothing else: another program's, answered by
// its memo), the program (its permutations, memos and Info: a refresh of
// its flattened buffer, a lend of another draw's state as the split and
// segment paths lend it, and the lend's end) and the program map. The next
// lookup is not answered so, and answers as a cache without memos; a later
// one is answered so again. After each lookup the slot's runtime
// information is that of a cache without memos.
TEST(KeptLookups, EveryWriterEndsTheKeptAnswer) {
    FIXTURE_OR_SKIP(f);
    Vulkan::ProgramCacheOptions options;
    options.prepared_programs = true;
    PipelineCache plain{{}, Shader::Profile{}, Facts(), {}};
    PipelineCache kept{{}, Shader::Profile{}, Facts(), options};
    const u32 lo = Reg::SpiShaderPgmLoPs + Reg::UserDataFromLo;
    const auto answers = [&] { return kept.StageInputs().register_answers; };
    const auto pixel = [&](PipelineCache& cache, const AmdGpu::Regs& regs) {
        Shader::Backend::Bindings bindings{};
        const Vulkan::ShaderParams params{{&regs.reg_array[lo], 16},
                                          f->Params(Reg::SpiShaderPgmLoPs).code,
                                          f->Params(Reg::SpiShaderPgmLoPs).hash};
        const Vulkan::ProgramLookup found = cache.GetProgram(
            regs, Shader::Stage::Fragment, Shader::LogicalStage::Fragment, params, bindings);
        return std::pair{found, bindings};
    };
    // A lookup of the pixel stage in a copy of the file with one change.
    const auto other_file = [&](u32 reg, u32 flip) {
        auto other = std::make_unique<AmdGpu::Regs>(*f->regs);
        (*other)[reg] ^= flip;
        ASSERT_TRUE(pixel(kept, *other).first.served);
    };
    const auto program = [&] { return kept.FindProgram(kPsHash); };
    std::array<u32, 16> elsewhere{};
    std::span<const u32> lent_user_data;
    u64 lent_base = 0;
    std::vector<u32> lent;
    // Lends the program's Info another draw's state, the lenders' way.
    const auto lend = [&](std::span<const u32> user_data, u64 base_offset) {
        const Shader::Info& info = program()->info;
        lent_user_data = user_data;
        lent = info.flattened_ud_buf;
        lent_base = info.pgm_base + base_offset;
        program()->info.SwapState(lent_user_data, lent, lent_base);
    };
    const auto give_back = [&] { program()->info.SwapState(lent_user_data, lent, lent_base); };
    std::vector<u32> synthetic;
    const Vulkan::Program* retired = nullptr;
    // Another pixel program (a hash of its own) in a copy of the file whose
    // pixel input registers differ, answered by its own memo: it fills the
    // slot for that file and writes nothing of the first program.
    const auto other_pixel = gcn_fixture::Assemble(kPixelText);
    ASSERT_TRUE(other_pixel.ok()) << other_pixel.error;
    constexpr u64 kOtherPsHash = 0x0F0E0D0C0B0A0908ULL;
    const gcn_fixture::GuestProgram other_ps =
        gcn_fixture::PlaceProgram(f->arena, other_pixel.words, kOtherPsHash);
    auto other_inputs = std::make_unique<AmdGpu::Regs>(*f->regs);
    (*other_inputs)[Reg::SpiPsInputEna] ^= 1;
    const auto other_program = [&] {
        Shader::Backend::Bindings bindings{};
        const Vulkan::ShaderParams params{
            {&other_inputs->reg_array[lo], 16},
            {reinterpret_cast<const u32*>(other_ps.address), other_ps.length_dwords},
            kOtherPsHash};
        ASSERT_TRUE(kept.GetProgram(*other_inputs, Shader::Stage::Fragment,
                                    Shader::LogicalStage::Fragment, params, bindings)
                        .served);
    };
    struct Change {
        const char* name;
        std::function<void()> apply, undo;
        bool as_plain = true;
        // Answered again by the third lookup after the change (a program
        // made anew takes four; none is while a synthetic buffer is set).
        bool answered_again = true;
    };
    const Change changes[] = {
        {"another program's lookup filled the runtime slot for another file",
         [&] {
             const u64 moves = Shader::g_info_moves.load();
             const u64 hits = kept.Prepared(Shader::Stage::Fragment).hit;
             other_program();
             // Served by its memo, no Info moved: only the slot's write
             // ends the kept answer.
             ASSERT_EQ(Shader::g_info_moves.load(), moves);
             ASSERT_EQ(kept.Prepared(Shader::Stage::Fragment).hit, hits + 1);
         },
         nullptr},
        {"another file's lookup filled the runtime slot",
         [&] { other_file(Reg::SpiPsInputEna, 1); }, nullptr},
        {"another file's lookup made and chose another permutation",
         [&] { other_file(lo + 3, (7u ^ 4u) << 12); }, nullptr},
        {"a permutation was inserted",
         [&] {
             Vulkan::Program& p = *program();
             p.InsertPermutation({}, Shader::StageSpecialization{p.info, {}, {}}, p.modules.size(),
                                 true);
         },
         nullptr},
        {"the Info was lent other user data",
         [&] {
             elsewhere = program()->user_data;
             lend(elsewhere, 0);
         },
         nullptr},
        {"the flattened buffer was lent", [&] { lend(program()->info.user_data, 0); }, give_back},
        {"another code address was lent", [&] { lend(program()->info.user_data, 0x100); },
         give_back},
        {"the flattened buffer was refreshed", [&] { program()->info.RefreshFlatBuf(); }, nullptr},
        {"a synthetic flattened buffer was set",
         [&] {
             synthetic = program()->info.flattened_ud_buf;
             synthetic[12] = 0x5151;
             Shader::g_synthetic_flat = &synthetic;
         },
         [&] { Shader::g_synthetic_flat = nullptr; }, false, false},
        {"the program left the program map",
         [&] {
             retired = program();
             kept.RetirePrecompiled(kPsHash);
         },
         nullptr, false, false},
    };
    // Looks up three times: the first lookup after a change (or its undoing)
    // is not answered by the kept answer, and by the third the kept answer
    // is back.
    const auto looks_up = [&](const std::string& what, bool as_plain, bool answered_again) {
        SCOPED_TRACE(what);
        const u64 before = answers();
        for (int i = 0; i < 3; ++i) {
            const auto [expected, expected_bindings] = pixel(plain, *f->regs);
            const auto [got, got_bindings] = pixel(kept, *f->regs);
            if (i == 0) {
                EXPECT_EQ(answers(), before);
            }
            ASSERT_TRUE(got.served);
            ASSERT_EQ(got.program, program());
            EXPECT_EQ(got.module, got.program->modules[0].module);
            EXPECT_EQ(got.program->info.user_data.data(), got.program->user_data.data());
            if (as_plain) {
                EXPECT_EQ(got.stage_key, expected.stage_key);
                EXPECT_EQ(got.served, expected.served);
                EXPECT_EQ(std::memcmp(&got_bindings, &expected_bindings, sizeof(got_bindings)), 0);
                const u32* words = &f->regs->reg_array[lo];
                EXPECT_EQ(got.program->info.flattened_ud_buf, std::vector<u32>(words, words + 16));
            }
            // The slot holds what the pipeline is built from for this file.
            EXPECT_EQ(std::memcmp(&kept.StageRuntimeInfo(Shader::LogicalStage::Fragment),
                                  &plain.StageRuntimeInfo(Shader::LogicalStage::Fragment),
                                  sizeof(Shader::RuntimeInfo)),
                      0);
        }
        if (answered_again) {
            EXPECT_GT(answers(), before);
        } else {
            EXPECT_EQ(answers(), before);
        }
    };
    // The cache without memos compiles first: its lookups move no Info later.
    pixel(plain, *f->regs);
    other_program();              // compiled
    other_program();              // memo filled
    for (int i = 0; i < 4; ++i) { // compiled, memo filled, lookup kept, answer kept
        pixel(kept, *f->regs);
    }
    ASSERT_EQ(answers(), 1u);
    for (const Change& change : changes) {
        change.apply();
        looks_up(fmt::format("{}: changed", change.name), change.as_plain, change.answered_again);
        if (change.undo) {
            change.undo();
            looks_up(fmt::format("{}: back", change.name), true, true);
        }
    }
    // The program made after the retirement has a stage key never handed
    // out before, and is answered so from its fourth lookup.
    EXPECT_NE(program(), retired);
    const u64 key = pixel(kept, *f->regs).first.stage_key;
    EXPECT_NE(key, StageKey(kPsHash, 0));
    EXPECT_NE(key, StageKey(kPsHash, 1));
    const u64 before = answers();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pixel(kept, *f->regs).first.stage_key, key);
    }
    EXPECT_GT(answers(), before);
    EXPECT_EQ(std::as_const(synthetic)[12], 0x5151u);
}

// A kept answer of a vertex stage with a fetch subroutine (served by the
// register file's generation) rests on guest memory the file does not
// hold: the subroutine's code and the V#s its attributes read. Each of
// them rewritten in place, the file untouched, is seen by the next lookup,
// which answers as a cache without memos (stage key, bindings, the fetch
// data the stage pass takes); written back, the answer is kept again.
TEST(KeptLookups, AKeptAnswerWithAFetchSubroutineReadsItsGuestInputsAgain) {
    FIXTURE_OR_SKIP(f);
    const FetchingVertex fetching = SetFetchingVertex(*f);
    ASSERT_TRUE(fetching.ok);
    const gcn_fixture::Assembled& fetch = fetching.fetch;
    const gcn_fixture::Assembled& other_fetch = fetching.other_fetch;
    const u64 code = fetching.code;
    const u64 table = fetching.table;
    Vulkan::ProgramCacheOptions options;
    options.prepared_programs = true;
    PipelineCache plain{{}, Shader::Profile{}, Facts(), {}};
    PipelineCache kept{{}, Shader::Profile{}, Facts(), options};
    const auto answers = [&] { return kept.StageInputs().register_answers; };
    const auto vertex = [&](PipelineCache& cache) {
        Shader::Backend::Bindings bindings{};
        const Vulkan::ProgramLookup found =
            cache.GetProgram(*f->regs, Shader::Stage::Vertex, Shader::LogicalStage::Vertex,
                             f->Params(Reg::SpiShaderPgmLoVs), bindings);
        return std::pair{found, bindings};
    };
    const auto attributes = [](const Vulkan::ProgramLookup& found) {
        return found.fetch != nullptr && *found.fetch != nullptr ? (**found.fetch).attributes.size()
                                                                 : size_t{99};
    };
    // Four lookups: the first is not answered by a kept answer, all answer
    // as the cache without memos, and the fourth is a kept answer when
    // `again`.
    const auto looks_up = [&](const std::string& what, bool again) {
        SCOPED_TRACE(what);
        const u64 before = answers();
        for (int i = 0; i < 4; ++i) {
            const auto [expected, expected_bindings] = vertex(plain);
            const auto [got, got_bindings] = vertex(kept);
            if (i == 0) {
                EXPECT_EQ(answers(), before);
            }
            ASSERT_TRUE(expected.served);
            EXPECT_EQ(got.served, expected.served);
            EXPECT_EQ(got.stage_key, expected.stage_key);
            EXPECT_EQ(attributes(got), attributes(expected));
            EXPECT_EQ(std::memcmp(&got_bindings, &expected_bindings, sizeof(got_bindings)), 0);
        }
        EXPECT_EQ(answers() > before, again);
    };
    struct Change {
        const char* name;
        std::function<void()> apply, undo;
    };
    const Change changes[] = {
        {"the subroutine's code",
         [&] { std::copy(other_fetch.words.begin(), other_fetch.words.end(), f->arena.At(code)); },
         [&] { std::copy(fetch.words.begin(), fetch.words.end(), f->arena.At(code)); }},
        {"an unused field of the subroutine's return",
         [&] { f->arena.At(code)[fetch.words.size() - 1] ^= 1u << 20; },
         [&] { f->arena.At(code)[fetch.words.size() - 1] ^= 1u << 20; }},
        {"the attribute's V# format", [&] { f->arena.At(table)[3] ^= 3u << 12; },
         [&] { f->arena.At(table)[3] ^= 3u << 12; }},
        {"the attribute's V# unbound", [&] { f->arena.At(table)[2] = 0; },
         [&] { f->arena.At(table)[2] = 16; }},
    };
    vertex(plain); // compiled: the cache without memos moves no Info later
    looks_up("first", true);
    ASSERT_EQ(answers(), 1u);
    for (const Change& change : changes) {
        const u64 generation = f->regs->WriteGeneration();
        change.apply();
        ASSERT_EQ(f->regs->WriteGeneration(), generation);
        looks_up(fmt::format("{}: changed", change.name), true);
        change.undo();
        looks_up(fmt::format("{}: back", change.name), true);
    }
}

// A kept answer names its register file by address: a file destroyed and
// another made in the same storage (a copy of the first with another word
// of user data or another V# format, one with the same words, one assigned
// another file's words) is not taken for it; each answers as a cache
// without memos, its Info showing the new file's user data.
TEST(KeptLookups, AFileMadeWhereAnotherWasIsNotTakenForIt) {
    FIXTURE_OR_SKIP(f);
    Vulkan::ProgramCacheOptions options;
    options.prepared_programs = true;
    PipelineCache plain{{}, Shader::Profile{}, Facts(), {}};
    PipelineCache kept{{}, Shader::Profile{}, Facts(), options};
    const u32 format_word = Reg::SpiShaderPgmLoPs + Reg::UserDataFromLo + 3;
    const u32 format4 = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 4u << 12 | 4u << 15;
    const auto answers = [&] { return kept.StageInputs().register_answers; };
    const std::unique_ptr<AmdGpu::Regs> other = std::make_unique<AmdGpu::Regs>(*f->regs);
    other->Set(format_word, format4);
    const std::unique_ptr<AmdGpu::Regs> other_word = std::make_unique<AmdGpu::Regs>(*f->regs);
    other_word->Set(format_word + 6, 0x77);
    struct alignas(AmdGpu::Regs) Storage {
        std::byte bytes[sizeof(AmdGpu::Regs)];
    };
    const auto storage = std::make_unique<Storage>();
    AmdGpu::Regs* file = new (storage->bytes) AmdGpu::Regs(*f->regs);
    const auto looks_up = [&](const std::string& what, bool first_answered) {
        SCOPED_TRACE(what);
        const u64 before = answers();
        for (int i = 0; i < 4; ++i) {
            Shader::Backend::Bindings a{}, b{};
            const Vulkan::ShaderParams params{
                {&file->reg_array[Reg::SpiShaderPgmLoPs + Reg::UserDataFromLo], 16},
                f->Params(Reg::SpiShaderPgmLoPs).code,
                f->Params(Reg::SpiShaderPgmLoPs).hash};
            // The kept cache first: the other's refresh moves an Info.
            const auto got = kept.GetProgram(*file, Shader::Stage::Fragment,
                                             Shader::LogicalStage::Fragment, params, b);
            const auto expected = plain.GetProgram(*file, Shader::Stage::Fragment,
                                                   Shader::LogicalStage::Fragment, params, a);
            if (i == 0) {
                EXPECT_EQ(answers(), before + (first_answered ? 1 : 0));
            }
            EXPECT_EQ(got.stage_key, expected.stage_key);
            EXPECT_EQ(got.served, expected.served);
            EXPECT_EQ(got.module, expected.module);
            EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
            // The Info the stage pass takes shows this file's user data.
            const u32* words = &file->reg_array[Reg::SpiShaderPgmLoPs + Reg::UserDataFromLo];
            ASSERT_TRUE(got.served);
            EXPECT_EQ(got.program->info.flattened_ud_buf, std::vector<u32>(words, words + 16));
        }
        EXPECT_GT(answers(), before);
    };
    looks_up("first file", false);
    looks_up("first file again", true);
    struct Row {
        const char* name;
        std::function<AmdGpu::Regs*()> make;
    };
    const Row rows[] = {
        {"another user-data word past the V#",
         [&] { return new (storage->bytes) AmdGpu::Regs(*other_word); }},
        {"another V# format", [&] { return new (storage->bytes) AmdGpu::Regs(*other); }},
        {"the same words", [&] { return new (storage->bytes) AmdGpu::Regs(*f->regs); }},
        {"made, then assigned the other's words",
         [&] {
             AmdGpu::Regs* made = new (storage->bytes) AmdGpu::Regs(*f->regs);
             *made = *other;
             return made;
         }},
    };
    for (const Row& row : rows) {
        file->~Regs();
        file = row.make();
        ASSERT_EQ(static_cast<void*>(file), static_cast<void*>(storage->bytes));
        looks_up(row.name, false);
    }
    file->~Regs();
}

// The programs the upscaler hooks act on are looked up whole every time.
TEST(KeptLookups, ProgramsTheUpscalerWatchesAreNeverKept) {
    FIXTURE_OR_SKIP(f);
    Vulkan::ProgramCacheOptions options;
    options.prepared_programs = true;
    PipelineCache cache{{}, Shader::Profile{}, Facts(), options};
    Vulkan::ShaderParams params = f->Params(Reg::SpiShaderPgmLoPs);
    for (const u64 hash : {Vulkan::Dlss::WeightsShaderHash, Vulkan::Dlss::EdgesShaderHash,
                           Vulkan::Dlss::ResolveShaderHash}) {
        params.hash = hash;
        for (int i = 0; i < 3; ++i) {
            Shader::Backend::Bindings bindings{};
            EXPECT_TRUE(cache
                            .GetProgram(*f->regs, Shader::Stage::Fragment,
                                        Shader::LogicalStage::Fragment, params, bindings)
                            .served);
        }
    }
    EXPECT_EQ(cache.StageInputs().lookups_kept, 0u);
    EXPECT_GT(cache.Prepared(Shader::Stage::Fragment).hit, 0u);
}

// --- read-only graphics lookups ---------------------------------------------------------

// What a read-only lookup found against the exclusive lookup's state of
// the same registers: the key byte for byte, and per stage the program's
// Info, the words it was bound with, the module and the runtime
// information. "" when all agree.
std::string ReadOnlyDiffers(const PipelineCache& cache, const Vulkan::GraphicsLookupScratch& got) {
    if (std::memcmp(&got.key, &cache.GraphicsKey(), sizeof(got.key)) != 0) {
        return "key";
    }
    for (const auto l_stage : {Shader::LogicalStage::Fragment, Shader::LogicalStage::Vertex}) {
        const size_t i = static_cast<size_t>(l_stage);
        const Shader::Info* info = cache.StageInfo(l_stage);
        const Vulkan::GraphicsLookupScratch::Stage& stage = got.stages[i];
        if (stage.program != info) {
            return fmt::format("stage {} info", i);
        }
        if (info == nullptr) {
            continue;
        }
        if (stage.pgm_base != info->pgm_base ||
            !std::ranges::equal(stage.user_data, info->user_data) ||
            !std::ranges::equal(stage.flat, info->flattened_ud_buf)) {
            return fmt::format("stage {} words", i);
        }
    }
    return "";
}

// Each reason a read-only lookup gives up for, from the program map and
// the registers of a device-less cache (whose graphics map stays empty, so
// a lookup that resolves every stage ends with reason 5): before the
// normal lookup has compiled the programs, after it, with a geometry stage
// on, with a specialization not compiled yet, with a program compiled on
// an unchecked guess, on a lean worker with and without the pre-parse's
// captures. Reason 6 needs pipelines (the draw probe's table). Wherever
// the stages resolve, the key and the stages are those the normal lookup
// leaves for the same registers.
TEST(GraphicsLookup, EachReasonAndTheNormalLookupsState) {
    FIXTURE_OR_SKIP(f);
    PipelineCache cache{{}, Shader::Profile{}, Facts(), {}};
    Vulkan::GraphicsLookupScratch scratch;
    const auto read_only = [&] {
        EXPECT_EQ(cache.LookupGraphics(*f->regs, scratch), nullptr);
        return scratch.reject_reason;
    };
    const auto normal = [&] {
        const auto lock = cache.AcquireExclusive();
        return cache.RefreshGraphicsKey(*f->regs);
    };
    struct Row {
        const char* name;
        std::function<void()> before;
        u8 reason;
        bool compare;
        std::function<void()> after;
    };
    const std::vector<Row> rows{
        {"nothing compiled", [] {}, Vulkan::kLookupUnknownProgram, false, [] {}},
        {"compiled", [&] { ASSERT_TRUE(normal()); }, Vulkan::kLookupKeyAbsent, true, [] {}},
        {"geometry stage", [&] { (*f->regs)[Reg::VgtShaderStagesEn] = 0xB0; },
         Vulkan::kLookupOtherStages, false, [&] { (*f->regs)[Reg::VgtShaderStagesEn] = 0; }},
        {"tessellation stages", [&] { (*f->regs)[Reg::VgtShaderStagesEn] = 0x45; },
         Vulkan::kLookupOtherStages, false, [&] { (*f->regs)[Reg::VgtShaderStagesEn] = 0; }},
        {"another number format", [&] { f->SetSharp(4); }, Vulkan::kLookupNoPermutation, false,
         [] {}},
        {"its permutation compiled", [&] { ASSERT_TRUE(normal()); }, Vulkan::kLookupKeyAbsent, true,
         [] {}},
        {"back to the first",
         [&] {
             f->SetSharp(7);
             ASSERT_TRUE(normal());
         },
         Vulkan::kLookupKeyAbsent, true, [] {}},
        {"unchecked guess", [&] { cache.FindProgram(kPsHash)->precompile_guess = true; },
         Vulkan::kLookupUncheckedGuess, false,
         [&] { cache.FindProgram(kPsHash)->precompile_guess = false; }},
        {"checked guess",
         [&] {
             cache.FindProgram(kPsHash)->precompile_guess = true;
             cache.FindProgram(kPsHash)->guess_checked = true;
         },
         Vulkan::kLookupKeyAbsent, false,
         [&] { cache.FindProgram(kPsHash)->precompile_guess = false; }},
        {"lean worker without captures", [] { AmdGpu::t_lean_worker = true; },
         Vulkan::kLookupUnknownProgram, false, [] { AmdGpu::t_lean_worker = false; }},
        {"lean worker with captures",
         [&] {
             AmdGpu::t_lean_worker = true;
             scratch.has_capture = true;
             for (const auto& [lo, l_stage, hash] :
                  {std::tuple{Reg::SpiShaderPgmLoPs, Shader::LogicalStage::Fragment, kPsHash},
                   std::tuple{Reg::SpiShaderPgmLoVs, Shader::LogicalStage::Vertex, kVsHash}}) {
                 const size_t i = static_cast<size_t>(l_stage);
                 scratch.captures[i] = {&f->regs->reg_array[lo + Reg::UserDataFromLo],
                                        Vulkan::ProgramAddress(*f->regs, lo), 0, hash, true};
                 const Shader::Info* info = cache.ProgramInfoFor(hash);
                 ASSERT_NE(info, nullptr);
                 scratch.captured_flat[i].assign(info->flattened_ud_buf.begin(),
                                                 info->flattened_ud_buf.end());
             }
         },
         Vulkan::kLookupKeyAbsent, true, [] { AmdGpu::t_lean_worker = false; }},
        {"a capture marking the pixel program unknown", [&] { scratch.capture_unknown[0] = true; },
         Vulkan::kLookupUnknownProgram, false,
         [&] {
             scratch.capture_unknown[0] = false;
             scratch.has_capture = false;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.before();
        EXPECT_EQ(read_only(), row.reason)
            << Vulkan::GraphicsLookupRejectName(scratch.reject_reason);
        if (row.compare) {
            EXPECT_EQ(ReadOnlyDiffers(cache, scratch), "");
        }
        row.after();
    }
    // Nothing the read-only lookups did compiled anything: two programs,
    // three permutations.
    EXPECT_EQ(cache.FindProgram(kPsHash)->modules.size(), 2u);
    EXPECT_EQ(cache.FindProgram(kVsHash)->modules.size(), 1u);
    EXPECT_EQ(cache.ProgramInfoFor(0x1234), nullptr);
    EXPECT_EQ(Vulkan::GraphicsLookupRejectName(6), "not built");
    EXPECT_EQ(Vulkan::GraphicsLookupRejectName(7), "unknown reason");
}

// A scripted stream of draws (user data, buffer formats, colour writes and
// blending changing from draw to draw): after each draw's normal lookup,
// the read-only lookup of the same registers resolves every stage to what
// the normal lookup left, and the programs' own Infos are never touched
// by it (they keep what the normal lookup bound). A fragment program
// writing targets 0 and 2 takes three colour attachments on both roads.
TEST(GraphicsLookup, TheReadOnlyLookupAnswersAsTheNormalOne) {
    FIXTURE_OR_SKIP(f);
    PipelineCache cache{{}, Shader::Profile{}, Facts(), {}};
    Vulkan::GraphicsLookupScratch scratch;
    scratch.record_prepared = true;
    const u32 ps_user = Reg::SpiShaderPgmLoPs + Reg::UserDataFromLo;
    const u32 vs_user = Reg::SpiShaderPgmLoVs + Reg::UserDataFromLo;
    for (u32 draw = 0; draw < 24; ++draw) {
        SCOPED_TRACE(draw);
        f->SetSharp(draw % 3 == 0 ? 4 : 7);
        (*f->regs)[ps_user + 2] = 16 + draw;     // records
        (*f->regs)[vs_user + 5] = draw * 0x1111; // a word the program does not read
        (*f->regs)[Reg::CbTargetMask] = draw % 4 == 3 ? 0x7 : 0xF;
        (*f->regs)[Reg::CbBlend0Control] = draw % 5 == 4 ? 0x40000101 : 0;
        {
            const auto lock = cache.AcquireExclusive();
            ASSERT_TRUE(cache.RefreshGraphicsKey(*f->regs));
        }
        const Shader::Info* ps = cache.StageInfo(Shader::LogicalStage::Fragment);
        const std::vector<u32> ps_words{ps->user_data.begin(), ps->user_data.end()};
        const u64 ps_base = ps->pgm_base;
        EXPECT_EQ(cache.LookupGraphics(*f->regs, scratch), nullptr);
        EXPECT_EQ(scratch.reject_reason, Vulkan::kLookupKeyAbsent);
        EXPECT_EQ(ReadOnlyDiffers(cache, scratch), "");
        EXPECT_TRUE(std::ranges::equal(ps->user_data, ps_words));
        EXPECT_EQ(ps->pgm_base, ps_base);
        // The specializations selected, made from the scratch's views.
        EXPECT_TRUE(scratch.prepared[0].valid);
        EXPECT_EQ(scratch.prepared[0].permutation,
                  cache.GraphicsKey().stage_keys[0] == StageKey(kPsHash, 0) ? 0u : 1u);
        EXPECT_NE(scratch.prepared_infos[0], ps);
    }
    // Colour-output mask 0b0101 (a fresh scratch, whose views copy the
    // Info as it is now).
    cache.FindProgram(kPsHash)->info.mrt_mask = 0b0101;
    {
        const auto lock = cache.AcquireExclusive();
        ASSERT_TRUE(cache.RefreshGraphicsKey(*f->regs));
    }
    Vulkan::GraphicsLookupScratch fresh;
    EXPECT_EQ(cache.LookupGraphics(*f->regs, fresh), nullptr);
    EXPECT_EQ(fresh.key.num_color_attachments, 3u);
    EXPECT_EQ(cache.GraphicsKey().num_color_attachments, 3u);
    EXPECT_EQ(ReadOnlyDiffers(cache, fresh), "");
    // The scratch reused its views: one per program.
    u32 used = 0;
    for (const auto& view : scratch.views) {
        used += view.source != nullptr ? 1 : 0;
    }
    EXPECT_EQ(used, 2u);
}

// A view slot per Info, refreshed in least-recently-used order: the
// seventeenth Info takes the slot used longest ago (the lowest on a tie),
// an Info seen again keeps its slot.
TEST(GraphicsLookup, ViewsAreReusedLeastRecentlyUsedFirst) {
    Vulkan::GraphicsLookupScratch scratch;
    std::array<Shader::Info, 18> infos{};
    for (size_t i = 0; i < infos.size(); ++i) {
        infos[i].pgm_hash = i;
    }
    std::array<Shader::Info*, 16> first{};
    for (size_t i = 0; i < 16; ++i) {
        first[i] = scratch.View(infos[i]);
        EXPECT_EQ(first[i]->pgm_hash, i);
    }
    EXPECT_EQ(scratch.View(infos[0]), first[0]); // refreshed: slot 1 is now the oldest
    EXPECT_EQ(scratch.View(infos[16]), first[1]);
    EXPECT_EQ(first[1]->pgm_hash, 16u);
    EXPECT_EQ(scratch.View(infos[17]), first[2]);
    EXPECT_EQ(scratch.View(infos[0]), first[0]);
    EXPECT_EQ(scratch.view_clock, 20u);
    // Reset keeps the views and the captures.
    scratch.has_capture = true;
    scratch.Reset();
    EXPECT_EQ(scratch.views[0].source, &infos[0]);
    EXPECT_TRUE(scratch.has_capture);
}

// The holder of the exclusive lock asking for it shared is refused with a
// resource-deadlock error rather than waiting for itself.
TEST(GraphicsLookup, TheExclusiveHolderIsRefusedTheSharedLock) {
    FIXTURE_OR_SKIP(f);
    PipelineCache cache{{}, Shader::Profile{}, Facts(), {}};
    Vulkan::GraphicsLookupScratch scratch;
    const auto lock = cache.AcquireExclusive();
    try {
        cache.LookupGraphics(*f->regs, scratch);
        ADD_FAILURE() << "the shared lock was granted to the exclusive holder";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::resource_deadlock_would_occur);
    }
    EXPECT_EQ(cache.LookupGraphicsShared(*f->regs, scratch), nullptr);
    EXPECT_EQ(scratch.reject_reason, Vulkan::kLookupUnknownProgram);
}

// Readers on four threads look the same draw up read-only while a writer
// compiles new permutations and programs under the exclusive lock (the
// program map grows and rehashes): each reader answers from a state one of
// the writer's lookups left, never a torn one, and at the end every reader
// resolves the draw to the normal lookup's key. ThreadSanitizer runs it
// (scripts/tsan.sh).
TEST(GraphicsLookupReaders, FourReadersBesideACompilingWriter) {
    FIXTURE_OR_SKIP(f);
    PipelineCache cache{{}, Shader::Profile{}, Facts(), {}};
    // The readers' draw, compiled first.
    {
        const auto lock = cache.AcquireExclusive();
        ASSERT_TRUE(cache.RefreshGraphicsKey(*f->regs));
    }
    const Vulkan::GraphicsPipelineKey want = cache.GraphicsKey();
    const AmdGpu::Regs readers_regs = *f->regs;
    // The writer's programs: copies of the pixel program under other
    // hashes, each with two number formats.
    const auto ps = gcn_fixture::Assemble(kPixelText);
    std::vector<gcn_fixture::GuestProgram> placed;
    for (u64 i = 0; i < 12; ++i) {
        placed.push_back(gcn_fixture::PlaceProgram(f->arena, ps.words, 0xABC00000 + i));
    }
    std::atomic<bool> stop{false};
    std::atomic<u32> torn{0};
    std::vector<std::thread> readers;
    std::array<u32, 4> resolved{};
    for (u32 r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            Vulkan::GraphicsLookupScratch scratch;
            do {
                cache.LookupGraphics(readers_regs, scratch);
                if (scratch.reject_reason != Vulkan::kLookupKeyAbsent ||
                    std::memcmp(&scratch.key, &want, sizeof(want)) != 0) {
                    torn.fetch_add(1);
                }
                ++resolved[r];
            } while (!stop.load());
        });
    }
    std::thread writer([&] {
        AmdGpu::Regs regs = *f->regs;
        for (const gcn_fixture::GuestProgram& program : placed) {
            for (const u32 number : {7u, 4u}) {
                const u64 address = program.address >> 8;
                regs[Reg::SpiShaderPgmLoPs] = static_cast<u32>(address);
                regs[Reg::SpiShaderPgmLoPs + 1] = static_cast<u32>(address >> 32);
                regs[Reg::SpiShaderPgmLoPs + Reg::UserDataFromLo + 3] =
                    4 | 5 << 3 | 6 << 6 | 7 << 9 | number << 12 | 4u << 15;
                const auto lock = cache.AcquireExclusive();
                EXPECT_TRUE(cache.RefreshGraphicsKey(regs));
            }
        }
    });
    writer.join();
    stop.store(true);
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(torn.load(), 0u);
    for (const u32 count : resolved) {
        EXPECT_GT(count, 0u);
    }
    EXPECT_EQ(cache.FindProgram(0xABC00000 + 11)->modules.size(), 2u);
}

} // namespace
