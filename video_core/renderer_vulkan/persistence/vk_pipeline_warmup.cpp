// The warm-up at boot and the stored-pipeline loaders (vk_pipeline_rebuild.h).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/archive.h"
#include "common/elf_info.h"
#include "common/emulator_settings.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "common/switches.h"
#include "common/thread.h"
#include "core/startup_switches.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "shim/window.h"
#include "video_core/renderer_vulkan/persistence/vk_stored_fault_markers.h"
#include "video_core/renderer_vulkan/persistence/vk_blob_store.h"
#include "video_core/renderer_vulkan/persistence/vk_boot_progress.h"
#include "video_core/renderer_vulkan/pipeline/vk_compile_pool.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/persistence/vk_pipeline_rebuild.h"
#include "video_core/renderer_vulkan/persistence/vk_pipeline_store.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/pipeline/vk_serialization.h"
#include "video_core/renderer_vulkan/keys/vk_shader_files.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace Vulkan {

// Fills the pipeline cache from the blob store at boot, so that stored pipelines exist before
// their first draw or dispatch. WarmUp opens the store, checks the stored profile and hands each
// key blob to LoadComputePipeline or LoadGraphicsPipeline, which fetch the metas the key names.
// LoadPipelineStage turns one meta and its SPIR-V into a program permutation and leaves the result
// in the shared members infos, modules, runtime_infos and fetch_data, from which the pipeline is
// then built. Guessed compute pipelines are built after the others, and graphics pipelines may be
// queued through this pointer for worker threads.
std::vector<GraphicsWarmUpJob>* g_warmup_graphics_jobs = nullptr;
// Stored permutations that LoadPipelineStage skipped because their index or specialization clashed
// with one already in the program. WarmUp moves the count into its report and resets it.
std::atomic<u64> g_other_generation{0};

namespace {

using WarmUpClock = std::chrono::steady_clock;

Storage::DataBase& WarmUpStore() {
    return *Common::Singleton<Storage::DataBase>::Instance();
}

u64 WarmUpNsSince(WarmUpClock::time_point start) {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(WarmUpClock::now() - start).count());
}

// Whole milliseconds, rounded down: 1,999,999 ns gives 1.
u64 WarmUpMsSince(WarmUpClock::time_point start) {
    return WarmUpNsSince(start) / 1'000'000;
}

// ORVANE_CACHE_REBUILD, read once.
int WarmUpRebuildMode() {
    // The value is a set of bits tested one by one (RebuildBit, VerifyBit, TraceBit, AnnotateBit).
    // At 0 stored SPIR-V is loaded as it is and no boot progress is drawn.
    static const int mode = ParseCacheRebuildMode(Common::Switch::Env("ORVANE_CACHE_REBUILD"));
    return mode;
}

bool WarmUpSimProfile() {
    static const bool on =
        Common::Switch::Flag(Common::Switch::Env("ORVANE_CACHE_REBUILD_SIM_PROFILE"));
    return on;
}

u32 WarmUpRebuildThreads() {
    // At 0 WarmUp leaves out the threaded pre-pass, and missing stages are rebuilt one at a time
    // in LoadPipelineStage.
    static const u32 threads = static_cast<u32>(
        Common::Switch::Unsigned(Common::Switch::Env("ORVANE_CACHE_REBUILD_THREADS"), 0, 64));
    return threads;
}

// The store's writes reach disk when the window's close ends the process.
void WarmUpCloseStore() {
    WarmUpStore().Close();
}

// A permutation index a stored meta may name: the cache numbers its
// permutations from 0 up, one per specialization a program met.
constexpr u64 WarmUpMaxPermutation = 4096;

// Traced stage loads (rebuild mode bit 4): the file stays open for the
// process, rewritten from its start for each stage.
std::FILE* WarmUpTraceFile() {
    static std::FILE* file = [] {
        const auto path = WarmUpStore().SidecarPath("rebuild-inprogress.txt");
        return path.empty()
                   ? nullptr
                   : Common::FS::OpenStreamForWriting(path, Common::FS::WriteMode::Truncate);
    }();
    return file;
}

// Replaces the whole file with the words in the machine's own byte order. An empty path, as from a
// store without a folder, writes nothing.
void WarmUpWriteRaw(const std::filesystem::path& path, std::span<const u32> words) {
    if (path.empty()) {
        return;
    }
    Common::FS::ReplaceFile(path,
                            {reinterpret_cast<const char*>(words.data()), words.size_bytes()});
}

} // namespace

// The reference is to the cache's own report, which the next WarmUp resets at its start; copy it
// to keep the figures.
const WarmUpReport& PipelineCache::LastWarmUp() const {
    return rebuild->report;
}

// Closes the store instead of merely flushing it, so registrations after this call write nothing
// unless the store is opened again.
void PipelineCache::Sync() {
    WarmUpStore().Close();
}

// Returns true for a pipeline built here and also for one only put aside; WarmUp counts both as
// loaded and takes the deferred ones off again if they are skipped or fail. A record too short for
// its key throws CorruptedEntry, while a missing meta just returns false.
bool PipelineCache::LoadComputePipeline(Serialization::Archive& ar) {
    infos = {};
    modules = {};
    fetch_data.reset();
    if (ar.Remaining() < 8) {
        throw Serialization::CorruptedEntry{};
    }
    const ComputePipelineKey key = ar.Read<u64>();
    compute_key = key;
    // Marked before the meta is looked up, so the key counts as used even when the pipeline cannot
    // be loaded.
    used_stage_keys.insert(key);
    ComputeSerializationSupport support;
    support.Deserialize(ar);
    const auto start = WarmUpClock::now();
    std::vector<u8> meta;
    WarmUpStore().Load(Storage::BlobType::Meta, ShaderMetaName(key), meta);
    rebuild->timing_ns[0] += WarmUpNsSince(start);
    if (meta.empty()) {
        return false;
    }
    // Stays 0 for a meta under four bytes, which then reads as not guessed and goes on to
    // LoadPipelineStage to be judged.
    u32 header = 0;
    if (meta.size() >= 4) {
        std::memcpy(&header, meta.data(), 4);
    }
    // Guessed permutations wait until the other records are through, because WarmUp may leave them
    // out altogether on a machine with little RAM. The support data and the meta move into the
    // deferred entry, so neither is used here afterwards.
    if ((header & ShaderMetaGuessBit) != 0 && rebuild->guessed_compute != nullptr) {
        rebuild->guessed_compute->push_back({key, std::move(support), std::move(meta)});
        return true;
    }
    return BuildComputePipeline(key, support, std::move(meta));
}

// Reached directly for a meta without the guess bit, and from WarmUp for the deferred ones. The
// shared stage members are cleared first because other records have passed through them since the
// key was read. Returns false when the stage cannot be preloaded and throws CorruptedEntry when
// the meta is damaged or names a stage that is not compute.
bool PipelineCache::BuildComputePipeline(const ComputePipelineKey& key,
                                         ComputeSerializationSupport& support,
                                         std::vector<u8>&& meta) {
    infos = {};
    modules = {};
    fetch_data.reset();
    compute_key = key;
    // A record copied under another name names a pipeline already built.
    if (compute_pipelines.contains(key)) {
        return false;
    }
    Serialization::Archive ar{std::move(meta)};
    // A compute pipeline has one stage and it goes in slot 0 of infos and modules, unlike
    // graphics, where the slot is the logical stage. That is why the stage type has to be checked
    // separately below.
    if (!LoadPipelineStage(ar, 0)) {
        return false;
    }
    const Shader::Info* info = infos[0];
    if (info == nullptr || info->stage != Shader::Stage::Compute) {
        infos = {};
        modules = {};
        LOG_WARNING(Render,
                    "Shader cache: compute record {:#018x} names a stage that is not a "
                    "compute stage; skipped",
                    key);
        throw Serialization::CorruptedEntry{};
    }
    const auto start = WarmUpClock::now();
    auto [it, inserted] = compute_pipelines.try_emplace(key);
    auto pipeline = std::make_unique<ComputePipeline>(*instance, *scheduler, *desc_heap, profile,
                                                      pipeline_cache, key, *infos[0], modules[0],
                                                      support, true);
    // Moving the unique_ptr into the map does not move the pipeline itself, so this pointer stays
    // good for RegisterModules.
    ComputePipeline* const built = pipeline.get();
    it.value() = std::move(pipeline);
    RegisterModules(*built, std::span{&modules[0], 1});
    rebuild->timing_ns[4] += WarmUpNsSince(start);
    infos = {};
    modules = {};
    return true;
}

// Loads every stage the key names and then either queues the pipeline or builds it at once. False
// means it is left out of the preload; CorruptedEntry means the record itself is unusable and is
// counted as damaged.
bool PipelineCache::LoadGraphicsPipeline(Serialization::Archive& ar) {
    infos = {};
    modules = {};
    fetch_data.reset();
    if (ar.Remaining() < sizeof(GraphicsPipelineKey)) {
        throw Serialization::CorruptedEntry{};
    }
    // The key is copied as raw bytes over the cache's working key, so a record is readable only
    // while GraphicsPipelineKey keeps its size and layout.
    ar.ReadBytes(&graphics_key, sizeof(GraphicsPipelineKey));
    KeyColoursWritten();
    for (const u64 stage_key : graphics_key.stage_keys) {
        if (stage_key != 0) {
            used_stage_keys.insert(stage_key);
        }
    }
    CacheRebuildState& state = *rebuild;
    // Keys from the seed list are passed over when the stamp does not allow graphics, unless
    // verifying, which needs their stages loaded for comparison. The list is matched by a hash of
    // the key's raw bytes, so this can be decided before the support data is parsed.
    if (!state.stamp_allows_graphics && (WarmUpRebuildMode() & VerifyBit) == 0 &&
        state.seed_graphics_keys.contains(XXH3_64bits(&graphics_key, sizeof(graphics_key)))) {
        ++state.seed_graphics_not_preloaded;
        return false;
    }
    GraphicsSerializationSupport support;
    support.Deserialize(ar);
    const u64 hash = GraphicsKeyHash(graphics_key);
    // Collects the reason for a refusal; empty means the record may go on. StoredSupportUsable
    // supplies only the end of the sentence, hence the added "its ".
    std::string why;
    using L = Shader::LogicalStage;
    if (graphics_key.stage_keys[static_cast<size_t>(L::Vertex)] == 0) {
        why = "it has no vertex stage";
    } else if (graphics_key.stage_keys[static_cast<size_t>(L::Compute)] != 0) {
        why = "it names a compute stage";
    } else if (!StoredSupportUsable(graphics_key, support, why)) {
        why = "its " + why;
    }
    if (!why.empty()) {
        LOG_WARNING(Render, "Shader cache: graphics record {:#018x} is refused: {}", hash, why);
        throw Serialization::CorruptedEntry{};
    }
    // Catches a second record of a key whose pipeline is already built. Keys that are only queued
    // are not in this map yet, so WarmUp checks for duplicates again when it inserts the queued
    // pipelines.
    if (graphics_pipelines.contains(graphics_key)) {
        return false;
    }
    // All the named stages must load, and the first that does not ends the attempt. Stages loaded
    // before it keep their permutations in programs, where other pipelines can still use them.
    for (size_t slot = 0; slot < graphics_key.stage_keys.size(); ++slot) {
        const u64 stage_key = graphics_key.stage_keys[slot];
        if (stage_key == 0) {
            continue;
        }
        const auto start = WarmUpClock::now();
        std::vector<u8> meta;
        WarmUpStore().Load(Storage::BlobType::Meta, ShaderMetaName(stage_key), meta);
        state.timing_ns[0] += WarmUpNsSince(start);
        if (meta.empty()) {
            return false;
        }
        Serialization::Archive stage_ar{std::move(meta)};
        if (!LoadPipelineStage(stage_ar, slot)) {
            return false;
        }
        // The slot in the key and the logical stage in the meta must agree, otherwise a valid meta
        // of, say, a fragment shader could be fed to the vertex slot.
        if (infos[slot] == nullptr || infos[slot]->l_stage != static_cast<L>(slot)) {
            LOG_WARNING(Render,
                        "Shader cache: graphics record {:#018x} names stage {:#018x} of another "
                        "stage slot; skipped",
                        hash, stage_key);
            infos = {};
            modules = {};
            fetch_data.reset();
            throw Serialization::CorruptedEntry{};
        }
    }
    // A record made where the vertex input was dynamic state carries no
    // vertex input of its own: without that state it would leave the
    // vertex shader's inputs unfed. Such a pipeline is compiled at its
    // first draw instead.
    if (!instance->IsVertexInputDynamicStateSupported() && fetch_data != nullptr &&
        !fetch_data->attributes.empty() && support.vertex_attributes.empty()) {
        LOG_INFO(Render,
                 "Shader cache: graphics record {:#018x} was made with dynamic vertex input; "
                 "compiled when first drawn",
                 hash);
        infos = {};
        modules = {};
        fetch_data.reset();
        return false;
    }
    // Only the pipeline object is left to the workers; the stages above are loaded on this thread
    // because they change programs and the shared members. The job takes copies of those members,
    // since the next record overwrites them. True here is provisional: WarmUp subtracts the jobs
    // that yield no pipeline.
    if (g_warmup_graphics_jobs != nullptr) {
        GraphicsWarmUpJob& job = g_warmup_graphics_jobs->emplace_back();
        job.key = graphics_key;
        job.infos = infos;
        job.runtime_infos = runtime_infos;
        job.modules = modules;
        job.fetch = fetch_data;
        job.support = std::move(support);
        infos = {};
        modules = {};
        fetch_data.reset();
        return true;
    }
    auto [it, inserted] = graphics_pipelines.try_emplace(graphics_key);
    auto pipeline = std::make_unique<GraphicsPipeline>(
        *instance, *scheduler, *desc_heap, profile, graphics_key, pipeline_cache, infos,
        runtime_infos, fetch_data, modules, support, true);
    GraphicsPipeline* const built = pipeline.get();
    it.value() = std::move(pipeline);
    // The members are cleared before the outcome is known, so the modules are copied for
    // RegisterModules, which runs only for a pipeline the driver accepted.
    const StageModules used = modules;
    infos = {};
    modules = {};
    fetch_data.reset();
    // A null handle means the driver made no pipeline. The map entry is removed so that a later
    // lookup does not find an unusable one.
    if (!built->Handle()) {
        graphics_pipelines.erase(graphics_key);
        ++state.graphics_refused_by_driver;
        return false;
    }
    RegisterModules(*built, used);
    return true;
}

// Reads one meta, finds or rebuilds its SPIR-V, and installs the permutation in its program at the
// stored index. On true, infos[slot] and modules[slot] are set along with the stage's runtime
// information and fetch data. False leaves the stage out of the preload, and CorruptedEntry marks
// a meta whose contents do not match its name.
bool PipelineCache::LoadPipelineStage(Serialization::Archive& ar, size_t slot) {
    CacheRebuildState& state = *rebuild;
    const int mode = WarmUpRebuildMode();
    auto program =
        std::make_unique<Program>(Shader::Stage{}, Shader::LogicalStage{}, ShaderParams{});
    // An empty Info: the stored record's lists are read into it.
    program->info = Shader::Info{};
    std::optional<Shader::Gcn::FetchShaderData> fetch;
    Shader::StageSpecialization spec;
    u64 index = 0;
    bool guess = false;
    // The stage key the meta is named by (its third field).
    u64 named_key = 0;
    if (ar.Remaining() >= 16) {
        // The key lies after the two u32 fields, header and version, so at byte 8. It is copied
        // without moving the cursor because LoadShaderMeta must read the blob from its start.
        std::memcpy(&named_key, ar.Cursor() + 8, 8);
    }
    if (!LoadShaderMeta(ar, program->info, fetch, spec, index, &guess)) {
        return false;
    }
    Shader::Info& loaded = program->info;
    spec.info = &loaded;
    const u64 hash = loaded.pgm_hash;
    // The name must follow from the program hash and the permutation index in the meta. This
    // catches a blob stored under another's name, and the bound on the index keeps a damaged value
    // from reaching InsertPermutation.
    if (index > WarmUpMaxPermutation || StageKey(hash, index) != named_key) {
        LOG_WARNING(Render,
                    "Shader cache: meta {:#018x} holds stage {:#x} permutation {}, which is not "
                    "its name; skipped",
                    named_key, hash, index);
        throw Serialization::CorruptedEntry{};
    }
    // For a retired program only the guessed metas are dropped; permutations recorded from live
    // use still load.
    if (guess && state.retired.contains(hash)) {
        ++state.guessed_metas_skipped;
        return false;
    }
    program->precompile_guess = guess;
    // The program's user data: the stored flattened words' first sixteen.
    std::copy_n(loaded.flattened_ud_buf.begin(),
                std::min<size_t>(loaded.flattened_ud_buf.size(), program->user_data.size()),
                program->user_data.begin());
    loaded.user_data = program->user_data;
    if (fetch) {
        fetch_data = std::make_shared<const Shader::Gcn::FetchShaderData>(*fetch);
    } else {
        fetch_data.reset();
    }

    const std::string name = ShaderBinaryName(hash, index);
    Storage::DataBase& db = WarmUpStore();
    std::vector<u32> spirv;
    auto start = WarmUpClock::now();
    const auto prebuilt_entry = state.prebuilt.find(name);
    // A stage the pre-pass has already handled needs no file read; its entry is taken up further
    // down.
    if (prebuilt_entry == state.prebuilt.end()) {
        const std::string file_name = name + ".spv";
        bool load = mode == 0;
        if (!load) {
            std::error_code ec;
            // In the rebuild modes a missing file is expected, so the store is asked only when the
            // file was prefetched or exists in the folder. In mode 0 it is asked without this
            // test.
            load = db.Prefetched(file_name) != nullptr ||
                   std::filesystem::exists(db.SidecarPath(file_name), ec);
        }
        if (load) {
            db.Load(Storage::BlobType::Spv, name, spirv);
        }
    }
    state.timing_ns[1] += WarmUpNsSince(start);

    // Stored SPIR-V is outside input in every mode: a torn, foreign or
    // invalid module is dropped here, and the stage is rebuilt or compiled
    // at first use, never handed to the driver.
    if (!spirv.empty()) {
        std::string why;
        if (!SpirvModuleWhole(spirv)) {
            why = "not a whole SPIR-V module";
        } else if (SpirvExecutionModel(spirv) != ExecutionModelOf(loaded.l_stage)) {
            why = "a module of another stage";
        } else if (!SpirvModuleValid(spirv, &why)) {
            why = "refused by the SPIR-V validator (" + why + ")";
        }
        if (!why.empty()) {
            // Each rejected module is counted, but only the first eight are logged, so a badly
            // damaged folder does not flood the log.
            if (++state.spirv_not_whole <= 8) {
                LOG_WARNING(Render_Vulkan,
                            "CacheRebuild: {}.spv is {} ({} words): rebuilt or compiled at first "
                            "use",
                            name, why, spirv.size());
            }
            // Emptying the words makes the stage look like one with no stored SPIR-V, which is the
            // condition for rebuilding it below.
            spirv.clear();
        }
    }
    // A stored module that marks page faults may come from a build whose
    // shaders set no chunk-summary bit: the fault parser then reads every
    // chunk.
    if (!spirv.empty() &&
        std::any_of(loaded.buffers.begin(), loaded.buffers.end(), [](const auto& buffer) {
            return buffer.buffer_type == Shader::BufferType::FaultBuffer;
        })) {
        VideoCore::NoteStoredFaultMarker();
    }

    // The prebuilt module, destroyed unless it is handed on.
    struct ModuleGuard {
        vk::Device device;
        vk::ShaderModule module;
        ~ModuleGuard() {
            if (module && device) {
                device.destroyShaderModule(module);
            }
        }
        // Hands the module over and leaves a null behind, so the destructor has nothing to
        // destroy. On the early returns below, the module is still here and is released.
        vk::ShaderModule Take() {
            return std::exchange(module, vk::ShaderModule{});
        }
    } guard{device, {}};

    const size_t si = RebuildStageIndex(loaded.stage);
    const u64 short_key = ShortKey(hash, index);
    // The conversions recorded earlier for this vertex shader permutation, or null when there are
    // none; the rebuild takes them as an extra input.
    const auto vs_format = [&]() -> const std::vector<u8>* {
        const auto it = state.vs_formats.find(short_key);
        return it != state.vs_formats.end() ? &it->second : nullptr;
    };
    if (mode != 0) {
        if ((mode & TraceBit) != 0) {
            static u64 traced = 0;
            if (std::FILE* trace = WarmUpTraceFile()) {
                // Written and flushed before the stage is processed, so if the process dies the
                // file still names the stage it was on. The trailing blanks cover what remains of
                // a longer earlier line, since the file is overwritten and not truncated.
                const std::string line =
                    fmt::format("{} {:#018x} perm {} marked {} spv {} n {}            \n",
                                loaded.stage, hash, index, guess ? 1 : 0, spirv.size(), ++traced);
                std::fseek(trace, 0, SEEK_SET);
                std::fwrite(line.data(), 1, line.size(), trace);
                std::fflush(trace);
            }
        }
        const Program* existing = FindProgram(hash);
        // True when the program already holds a live module for an equal specialization, in which
        // case there is nothing to gain from verifying this one.
        bool known = false;
        if (existing != nullptr) {
            for (const Program::Module& module : existing->modules) {
                known = known || (module.module && module.spec == spec);
            }
        }
        // The tests run from cheap to costly: the kind of stage, then the program and permutation
        // in the stamp, then the pre-pass result, and only then a rebuild on this thread. Each
        // refusal has its own counter, which the summary at the end of WarmUp prints.
        if ((mode & RebuildBit) != 0 && spirv.empty()) {
            const bool compute = loaded.stage == Shader::Stage::Compute;
            if (known) {
                ++state.counters[Reused][si];
            } else if (!(compute ? state.stamp_allows_compute : state.stamp_allows_graphics)) {
                ++state.counters[RefusedKind][si];
                return false;
            } else if (!state.stamp_shaders.contains(hash) ||
                       !state.stamp_permutations.contains(short_key)) {
                ++state.counters[NotInStamp][si];
                return false;
            } else if (const auto found = state.prebuilt.find(name);
                       found != state.prebuilt.end()) {
                // The entry is copied and erased, so ownership of its module passes to the guard.
                // If it stayed in the map, WarmUp's final sweep would destroy a module that a
                // program uses.
                const PrebuiltStage entry = found->second;
                state.prebuilt.erase(found);
                if (!entry.prebuilt) {
                    ++state.counters[LayoutMismatch][si];
                    return false;
                }
                guard.module = entry.module;
                // A prebuilt stage raises both counters, so Rebuilt is the total and Prebuilt the
                // part of it that came from the pre-pass.
                ++state.counters[Prebuilt][si];
                ++state.counters[Rebuilt][si];
            } else {
                bool same = false;
                bool differs = false;
                // The outcome is judged in a fixed order: first whether the game's code differs
                // from the stamp, then whether any code came back, then whether the binding layout
                // matches the meta. Only SPIR-V that passes all three is used and stored.
                start = WarmUpClock::now();
                std::vector<u32> rebuilt =
                    RebuildStageSpv(loaded, fetch, spec, &same, vs_format(),
                                    &state.stamp_shaders.at(hash), &differs, nullptr);
                state.timing_ns[2] += WarmUpNsSince(start);
                if (differs) {
                    ++state.counters[GameFileDiffers][si];
                    return false;
                }
                if (rebuilt.empty()) {
                    ++state.counters[NoCode][si];
                    return false;
                }
                if (!same) {
                    ++state.counters[LayoutMismatch][si];
                    return false;
                }
                ++state.counters[Rebuilt][si];
                spirv = std::move(rebuilt);
                // The registration consumes its argument, so it is given a copy; the words are
                // still needed here to create the module.
                RegisterShaderBinary(std::vector<u32>(spirv), hash, index);
            }
        } else if ((mode & VerifyBit) != 0 && !known && !spirv.empty()) {
            // Verification only reports. Whatever the comparison finds, the stage goes on to be
            // installed with the stored SPIR-V.
            bool same = false;
            const std::vector<u32> rebuilt =
                RebuildStageSpv(loaded, fetch, spec, &same, vs_format(), nullptr, nullptr, nullptr);
            const auto verified = [&] {
                // The list holds indices as bytes, so a permutation above 255 is left out instead
                // of being recorded under a wrapped number: 256 would turn into 0.
                if (index <= 255) {
                    state.verified[hash].push_back(static_cast<u8>(index));
                }
            };
            // With this switch only the presence of code and the layout are judged. The words are
            // not compared and nothing enters state.verified, so WarmUp writes no stamp from such
            // a run.
            if (WarmUpSimProfile()) {
                ++state.counters[rebuilt.empty() ? NoCode
                                 : same          ? VerifyEqual
                                                 : LayoutMismatch][si];
            } else {
                const bool equal = !rebuilt.empty() && rebuilt == spirv;
                std::vector<u8> annotation;
                // A vertex shader with the right layout but different words gets a second chance:
                // if its conversions can be derived from the stored module, they are kept for
                // later rebuilds and the stage counts as equal.
                if ((mode & AnnotateBit) != 0 && !equal && same &&
                    loaded.stage == Shader::Stage::Vertex) {
                    annotation = AnnotateVsConversions(loaded, fetch, spec, spirv);
                    ++state.counters[annotation.empty() ? AnnotateFailed : Annotated][si];
                }
                if (!annotation.empty()) {
                    state.vs_formats[short_key] = std::move(annotation);
                    state.vs_formats_changed = true;
                    ++state.counters[VerifyEqual][si];
                    verified();
                } else if (rebuilt.empty()) {
                    ++state.counters[NoCode][si];
                } else if (equal && same) {
                    ++state.counters[VerifyEqual][si];
                    verified();
                } else {
                    ++state.counters[Differ][si];
                    state.differing.insert(hash);
                    const auto differ_path = db.SidecarPath("rebuild-differ.txt");
                    if (!differ_path.empty()) {
                        Common::FS::AppendToFile(differ_path,
                                                 fmt::format("{:#018x} {} {:#x} {}\n",
                                                             StageKey(hash, index), loaded.stage,
                                                             hash, index));
                    }
                    // Summed over all the stage types, with the current difference already
                    // counted. The first three differences therefore write both modules to files,
                    // and the first sixteen are logged.
                    u32 differ_total = 0;
                    for (const u32 count : state.counters[Differ]) {
                        differ_total += count;
                    }
                    if (differ_total < 4) {
                        for (const auto& [words, tag] :
                             {std::pair{std::span<const u32>{spirv}, "cached"},
                              std::pair{std::span<const u32>{rebuilt}, "rebuilt"}}) {
                            WarmUpWriteRaw(db.SidecarPath(fmt::format(
                                               "rebuild-diff-{:016x}-{}-{}.spv", hash, index, tag)),
                                           words);
                        }
                    }
                    if (differ_total <= 16) {
                        const size_t shorter = std::min(rebuilt.size(), spirv.size());
                        // If one module is a prefix of the other, the length of the shorter is
                        // reported: 500 and 520 words with the first 500 equal give word 500.
                        size_t first = shorter;
                        for (size_t i = 0; i < shorter; ++i) {
                            if (rebuilt[i] != spirv[i]) {
                                first = i;
                                break;
                            }
                        }
                        LOG_WARNING(Render_Vulkan,
                                    "CacheRebuild verify: {} {:#x} perm {} differs: {} vs cached "
                                    "{} words, first difference at word {}, layout {}",
                                    loaded.stage, hash, index, rebuilt.size(), spirv.size(), first,
                                    same ? "same" : "DIFFERENT");
                    }
                }
            }
        }
    }
    if (spirv.empty() && !guard.module) {
        return false;
    }

    // Registration.
    ShaderFiles::DumpOneShader(spirv, hash, loaded.stage, index, "cached");
    // Deferred until the checks below have passed, so no driver module is created for a
    // permutation that is then skipped. A prebuilt module is used in preference to compiling, and
    // without a device the result is a null module.
    const auto compile = [&]() -> vk::ShaderModule {
        if (guard.module) {
            return guard.Take();
        }
        if (!device) {
            return {};
        }
        const auto begin = WarmUpClock::now();
        const vk::ShaderModule module = CompileSPV(spirv, device);
        state.timing_ns[3] += WarmUpNsSince(begin);
        SetObjectName(device, module, fmt::format("{}_{:#018x}_{}", loaded.stage, hash, index));
        return module;
    };
    Program* target = FindProgram(hash);
    vk::ShaderModule module{};
    if (target == nullptr) {
        module = compile();
        // The program moves to the map but stays at the same heap address, so the reference to its
        // Info remains good, and infos can point into it while the map grows.
        target = programs.try_emplace(hash, std::move(program)).first.value().get();
        ProgramsChanged();
    } else {
        // The size stands for "not found". Only entries with a live module count, since an index
        // may exist with nothing in it.
        size_t equal = target->modules.size();
        for (size_t i = 0; i < target->modules.size(); ++i) {
            if (target->modules[i].module && target->modules[i].spec == spec) {
                equal = i;
                break;
            }
        }
        if (equal == target->modules.size()) {
            // All permutations of a program share its one Info, so a stored one may join only if
            // its bindings and descriptor sources agree with it. Otherwise its module would be
            // used with resources described for another.
            if (!SameBindingLayout(loaded, target->info)) {
                LOG_WARNING(Render_Vulkan,
                            "Cached permutation {} of {}_{:x} has a different binding layout "
                            "than its program, skipping preload",
                            index, loaded.stage, hash);
                return false;
            }
            if (!SameDescriptorSources(loaded, target->info)) {
                LOG_WARNING(Render_Vulkan,
                            "Cached permutation {} of {}_{:x} reads its descriptors from other "
                            "user data than its program, skipping preload",
                            index, loaded.stage, hash);
                return false;
            }
            // An index already holding another permutation keeps it.
            if (index < target->modules.size() && target->modules[index].module) {
                g_other_generation.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
            module = compile();
        } else if (equal == index) {
            // The same permutation was loaded through an earlier pipeline record; its module is
            // shared and nothing is compiled.
            module = target->modules[index].module;
        } else {
            // The same specialization sits at another index. For example, a meta naming index 2
            // whose specialization is already held at index 0 is skipped, as its stage key would
            // no longer stand for one permutation.
            g_other_generation.fetch_add(1, std::memory_order_relaxed);
            LOG_DEBUG(Render_Vulkan,
                      "Cached permutation {} of {}_{:x} conflicts with index {}, skipping preload",
                      index, loaded.stage, hash, equal);
            return false;
        }
        // The mark survives only while every permutation loaded so far was a guess; the first one
        // from live use clears it for the program.
        target->precompile_guess = guess && target->precompile_guess;
    }
    // The stage's runtime information, as the pipeline is built from it.
    const size_t runtime_slot = static_cast<size_t>(loaded.l_stage);
    if (runtime_slot < runtime_infos.size()) {
        runtime_infos[runtime_slot] = spec.runtime_info;
        RuntimeSlotWritten(runtime_slot);
    }
    // Until now the specialization pointed at the Info of the program read here, which is
    // destroyed on return if the program already existed. It must point at the kept one before it
    // is stored.
    spec.info = &target->info;
    target->InsertPermutation(module, std::move(spec), index);
    // Taken from the stored permutation, because the specialization has been moved from and may no
    // longer hold it.
    fetch_data = target->modules[index].fetch;
    infos[slot] = &target->info;
    modules[slot] = module;
    return true;
}

// Runs the whole preload in order: open the store, check the profile, read the side lists, load
// the key records, then build the deferred compute and queued graphics pipelines. The side lists
// must come before the records, which are filtered by them. The early returns before Open leave
// the store closed, so such a run stores nothing either.
void PipelineCache::WarmUp() {
    CacheRebuildState& state = *rebuild;
    WarmUpReport& report = state.report;
    report = {};
    if (instance == nullptr || !EmulatorSettingsImpl::IsPipelineCacheEnabled()) {
        return;
    }
    if (Shader::g_spirv_coherent || Shader::g_msaa_sample_wrap ||
        ShaderFiles::PatchShadersEnabled()) {
        LOG_WARNING(Render,
                    "A SPIR-V variant flag is set: the pipeline cache is not used this run");
        return;
    }
    if (Common::Switch::Flag(Common::Switch::Env("ORVANE_PIPELINE_CACHE_SKIP"))) {
        LOG_WARNING(Render, "ORVANE_PIPELINE_CACHE_SKIP: the pipeline cache is neither read nor "
                            "written this run");
        return;
    }
    // Without a game (a tool or a test building a renderer) there is no
    // game folder to name and no game code to stamp.
    if (!Common::Singleton<Common::ElfInfo>::Instance()->filled) {
        return;
    }
    report.ran = true;
    const int mode = WarmUpRebuildMode();
    Storage::DataBase& db = WarmUpStore();
    db.Open(instance->IsNativeBindings());
    if (!db.IsOpen()) {
        return;
    }
    Frontend::SetCloseHook(&WarmUpCloseStore);

    std::vector<u8> stored_profile;
    db.Load(Storage::BlobType::Bin, "profile", stored_profile);
    // A missing profile is what marks a folder as new; it is saved below so the next boot takes
    // the normal path.
    const bool first_boot = stored_profile.empty();
    report.first_boot = first_boot;
    // The prefetch fills the first 15 percent of the boot bar, the key records take it to 70, and
    // the wait for the compile pool covers the rest.
    db.Prefetch([&](u64 done, u64 total) {
        if (mode != 0) {
            ShowBootProgress(
                "cache files read", done, total, first_boot,
                total == 0 ? 0.0f : 0.15f * static_cast<float>(done) / static_cast<float>(total));
        }
    });
    used_stage_keys.clear();
    if (const auto folder = db.SidecarPath(""); !folder.empty()) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it{folder, ec}, end; !ec && it != end;
             it.increment(ec)) {
            const std::string file = it->path().filename().string();
            // A meta file's name has 23 characters: "0x", 16 hex digits and ".meta". The end
            // pointer is checked as well because strtoull would accept a name whose digits stop
            // early.
            if (file.size() == 23 && file.starts_with("0x") && file.ends_with(".meta")) {
                char* stop = nullptr;
                const std::string digits = file.substr(2, 16);
                const u64 key = std::strtoull(digits.c_str(), &stop, 16);
                if (stop == digits.c_str() + 16) {
                    used_stage_keys.insert(key);
                }
            }
        }
    }
    const auto profile_bytes = [this] {
        std::vector<u8> bytes(ProfileBytes);
        std::memcpy(bytes.data(), &profile, ProfileBytes);
        return bytes;
    };
    if (first_boot) {
        // In rebuild mode a folder without a profile may still hold records to work from, so the
        // present profile is stored and taken as the one read. The two checks below then pass and
        // the preload goes on.
        if ((mode & RebuildBit) != 0) {
            stored_profile = profile_bytes();
            db.Save(Storage::BlobType::Bin, "profile", profile_bytes());
            LOG_INFO(Render, "CacheRebuild: no profile in the cache folder; this machine's saved, "
                             "stages without SPIR-V are rebuilt from the game's files");
        } else {
            // Without rebuilding there is no preload to do on a new folder: the profile is saved,
            // precompilation starts, and the rest is skipped.
            db.FinishPreload();
            db.Save(Storage::BlobType::Bin, "profile", profile_bytes());
            state.retired = ReadPrecompileHashes("precompile-retired.txt");
            PrecompileFromExtract();
            return;
        }
    }
    if (stored_profile.size() != ProfileBytes) {
        LOG_WARNING(Render,
                    "Pipeline cache profile has unexpected size ({} != {}). Ignoring the "
                    "cache",
                    stored_profile.size(), ProfileBytes);
        db.Close();
        return;
    }
    // Only the leading ProfileComparedBytes have to agree; a change in the bytes after them does
    // not reject the cache. On a mismatch the store is closed, so this run does not mix its own
    // blobs into a folder made for another system.
    if (std::memcmp(stored_profile.data(), &profile, ProfileComparedBytes) != 0) {
        LOG_WARNING(Render, "Pipeline cache isn't compatible with current system. Ignoring the "
                            "cache");
        db.Close();
        return;
    }
    report.compatible = true;

    // The preload.
    const auto t0 = WarmUpClock::now();
    std::vector<GraphicsWarmUpJob> jobs;
    if (Common::Switch::Flag(Common::Switch::Env("ORVANE_PARALLEL_WARMUP"))) {
        g_warmup_graphics_jobs = &jobs;
    }
    if (mode != 0) {
        ReadVsFormats(db.SidecarPath("vs-formats.bin"), state.vs_formats);
        LOG_INFO(Render, "CacheRebuild: vs-formats.bin entries {}", state.vs_formats.size());
    }
    state.retired = ReadPrecompileHashes("precompile-retired.txt");
    ReadSeedGraphicsKeys();
    if ((mode & VerifyBit) != 0) {
        std::error_code ec;
        // Differences are appended to this file as they are found, so the previous run's list is
        // removed first.
        std::filesystem::remove(db.SidecarPath("rebuild-differ.txt"), ec);
    }
    if ((mode & RebuildBit) != 0) {
        ReadSeedStamp();
        // The pre-pass needs the stamp just read, and is pointless if the stamp allows neither
        // kind of pipeline. It runs before the records are loaded so that LoadPipelineStage finds
        // its modules ready.
        if (WarmUpRebuildThreads() > 0 &&
            (state.stamp_allows_compute || state.stamp_allows_graphics)) {
            const auto begin = WarmUpClock::now();
            PrebuildMissingStages(WarmUpRebuildThreads());
            state.timing_ns[5] += WarmUpNsSince(begin);
        }
    }

    std::vector<DeferredComputeBuild> guessed;
    // While this is set, LoadComputePipeline defers guessed pipelines. It points at a local vector
    // and is cleared straight after the records are read.
    state.guessed_compute = &guessed;
    const u64 total = mode != 0 ? db.CountBlobs(Storage::BlobType::Key) : 0;
    // Chooses between the two boot screen wordings: true on a first boot or once any stage has
    // been rebuilt, so the answer can change partway through the records.
    const auto preparing = [&] {
        if (first_boot) {
            return true;
        }
        for (size_t i = 0; i < 8; ++i) {
            if (state.counters[Rebuilt][i] + state.counters[Prebuilt][i] != 0) {
                return true;
            }
        }
        return false;
    };
    u32& seen = report.seen;
    u32& loaded = report.loaded;
    u32& damaged = report.damaged;
    db.ForEachBlob(Storage::BlobType::Key, [&](std::vector<u8>&& bytes) {
        ++seen;
        if (mode != 0) {
            const float part =
                total == 0 ? 0.0f
                           : std::min(static_cast<float>(seen) / static_cast<float>(total), 1.0f);
            // With 50 of 200 records read the bar stands at 0.15 + 0.55 * 0.25 = 0.2875. The
            // fraction is capped at 1 in case more records arrive than were counted.
            ShowBootProgress("pipelines read", seen, total, preparing(), 0.15f + 0.55f * part);
        }
        Serialization::Archive ar{std::move(bytes)};
        try {
            if (ar.Remaining() < 4) {
                ++damaged;
                return;
            }
            // A record of another version is not damaged, only out of date. It stays in the seen
            // count but not in the loaded one, so it is reported as stale at the end.
            if (ar.Read<u32>() != PipelineBlobVersion) {
                return;
            }
            if (ar.Remaining() < 4) {
                ++damaged;
                return;
            }
            const u32 kind = ar.Read<u32>();
            const bool made =
                kind != PipelineBlobGraphics ? LoadComputePipeline(ar) : LoadGraphicsPipeline(ar);
            loaded += made ? 1 : 0;
        } catch (const Serialization::CorruptedEntry&) {
            // One bad record costs only itself. The shared members may be half filled at this
            // point, so they are cleared before the next one.
            ++damaged;
            infos = {};
            modules = {};
            fetch_data.reset();
        }
    });
    state.guessed_compute = nullptr;
    report.guessed = static_cast<u32>(guessed.size());
    u32 not_loaded = 0;
    if (SkipGuessedCompute(Common::Switch::Env("ORVANE_PRELOAD_GUESSES"),
                           Common::Switch::Env("ORVANE_SIM_RAM_MB"))) {
        report.guesses_skipped = true;
        if (!guessed.empty()) {
            LOG_INFO(Render,
                     "WarmUp: {} guessed compute permutations not preloaded (RAM {} MB < 24 GB; "
                     "ORVANE_PRELOAD_GUESSES=1 loads them)",
                     guessed.size(), Common::PhysicalRamBytes() >> 20);
            // Each guessed record was counted as loaded when it was deferred, so skipping them
            // takes the whole number off again.
            loaded -= static_cast<u32>(guessed.size());
        }
    } else {
        for (DeferredComputeBuild& build : guessed) {
            // A damaged guessed meta is one more damaged entry; the rest of
            // the warm-up goes on.
            bool made = false;
            try {
                made = BuildComputePipeline(build.key, build.support, std::move(build.meta));
            } catch (const Serialization::CorruptedEntry&) {
                ++damaged;
                infos = {};
                modules = {};
                fetch_data.reset();
                LOG_WARNING(Render,
                            "Shader cache: the guessed compute permutation {:#018x} is damaged; "
                            "skipped",
                            build.key);
            }
            // Covers both a build that returned false and one that threw, since the flag is set
            // only by a finished build.
            if (!made) {
                --loaded;
                ++not_loaded;
            }
        }
    }
    report.guessed_not_loaded = not_loaded;
    // After the guessed builds, whose damaged metas count here too.
    if (damaged > 0) {
        LOG_WARNING(Render, "Shader cache: {} damaged entries skipped (rebuilt when needed)",
                    damaged);
        std::printf("Shader cache: %u damaged entries skipped (rebuilt when needed)\n", damaged);
        std::fflush(stdout);
    }
    if (!guessed.empty() || !state.retired.empty()) {
        LOG_INFO(Render,
                 "WarmUp: precompiled compute pipelines loaded last {} (not loaded {}), retired "
                 "programs {} (their guessed metas skipped {})",
                 guessed.size(), not_loaded, state.retired.size(), state.guessed_metas_skipped);
    }
    guessed.clear();

    // The job list is a local of this function, so the global pointer must not outlive it; from
    // here on LoadGraphicsPipeline would build directly.
    g_warmup_graphics_jobs = nullptr;
    if (!jobs.empty()) {
        const auto t1 = WarmUpClock::now();
        const u32 threads = WarmUpThreadCount(Common::Switch::Env("ORVANE_WARMUP_THREADS"),
                                              std::thread::hardware_concurrency());
        // Each fetch_add hands an index to exactly one worker, so no two touch the same job and
        // the vector needs no lock; it does not grow while they run. The enclosing scope joins the
        // threads before their results are read.
        std::atomic<size_t> next{0};
        {
            std::vector<std::jthread> workers;
            workers.reserve(threads);
            for (u32 t = 0; t < threads; ++t) {
                workers.emplace_back([&, t] {
                    Common::SetCurrentThreadName(fmt::format("orvane:WarmUp{}", t).c_str());
                    for (size_t i = next.fetch_add(1); i < jobs.size(); i = next.fetch_add(1)) {
                        GraphicsWarmUpJob& job = jobs[i];
                        job.pipeline = std::make_unique<GraphicsPipeline>(
                            *instance, *scheduler, *desc_heap, profile, job.key, pipeline_cache,
                            job.infos, job.runtime_infos, job.fetch, job.modules, job.support,
                            true);
                    }
                });
            }
        }
        u32 refused = 0;
        for (GraphicsWarmUpJob& job : jobs) {
            // The pipeline map and the module registration are touched only here, back on the one
            // thread.
            if (job.pipeline == nullptr || !job.pipeline->Handle()) {
                ++refused;
                continue;
            }
            auto [it, inserted] = graphics_pipelines.try_emplace(job.key);
            if (!inserted) {
                // Two records of one key: the first stays.
                ++refused;
                continue;
            }
            RegisterModules(*job.pipeline, job.modules);
            it.value() = std::move(job.pipeline);
        }
        state.graphics_refused_by_driver += refused;
        // Queued jobs were counted as loaded in advance; refusals by the driver and duplicate keys
        // are taken off here.
        loaded -= refused;
        report.parallel_jobs = static_cast<u32>(jobs.size());
        report.parallel_threads = threads;
        LOG_INFO(Render, "WarmUp: {} graphics pipelines built on {} threads in {} ms",
                 jobs.size() - refused, threads, WarmUpMsSince(t1));
        jobs.clear();
    }
    LOG_INFO(Render, "WarmUp: total {} ms", WarmUpMsSince(t0));
    LOG_INFO(Render, "Preloaded {} pipelines", loaded);
    if (state.seed_graphics_not_preloaded > 0 || state.graphics_refused_by_driver > 0) {
        LOG_INFO(Render,
                 "WarmUp: {} seed graphics keys not preloaded (stamp allows graphics: {}), {} "
                 "cached graphics pipelines refused by the driver",
                 state.seed_graphics_not_preloaded, state.stamp_allows_graphics,
                 state.graphics_refused_by_driver);
    }

    if (mode != 0) {
        const bool prep = preparing();
        if (Common::Switch::Flag(Common::Switch::Env("ORVANE_PRECOMPILE_WAIT")) &&
            (mode & RebuildBit) != 0) {
            const auto begin = WarmUpClock::now();
            u32 most = 0;
            // The largest number left so far serves as the full amount, since the pool's total is
            // not known. With 40 at the most and 10 left, the bar stands at 0.7 + 0.3 * 0.75 =
            // 0.925. The loop body runs only for a nonzero remainder, so the division is sound.
            while (const u32 left = PipelineCompilePool::WaitIdleFor(250)) {
                most = std::max(most, left);
                ShowBootProgress(
                    "pipelines left", left, 0, prep,
                    0.7f + 0.3f * (1.0f - static_cast<float>(left) / static_cast<float>(most)));
            }
            LOG_INFO(Render, "CacheRebuild: waited {} ms for the compile pool to drain",
                     WarmUpMsSince(begin));
        }
        const std::string title = BootProgressHeading(prep);
        DrawBootScreen(title, "Starting the game", 1.0f, false);
        const s64 hold_ms =
            Common::Switch::WholeNumber("ORVANE_BOOT_SCREEN_MIN_MS", 3000, INT32_MIN, INT32_MAX);
        // A negative setting is treated as no hold at all.
        HoldBootScreenFor(title, "Starting the game", false,
                          std::chrono::milliseconds{std::max<s64>(hold_ms, 0)});
        ShowBootProgress("", 0, BootProgressEnd, true, -1.0f);
        for (size_t i = 0; i < 8; ++i) {
            const auto& c = state.counters;
            u32 any = 0;
            // Annotated, AnnotateFailed and Prebuilt are not tested because LoadPipelineStage
            // raises each of them together with another counter that is listed.
            for (const RebuildCounter row :
                 {VerifyEqual, Differ, NoCode, Rebuilt, Reused, LayoutMismatch, NotInStamp,
                  GameFileDiffers, RefusedKind}) {
                any |= c[row][i];
            }
            if (any == 0) {
                continue;
            }
            LOG_WARNING(Render,
                        "CacheRebuild: stage {}: verify equal={} differ={} annotated={} "
                        "annotate_failed={} | rebuilt={} (prebuilt {}) reused={} "
                        "layout_mismatch={} | no code in the game index={} | refused: kind={} "
                        "not in stamp={} game file differs={}",
                        i < Shader::MaxStageTypes ? Shader::StageName(static_cast<Shader::Stage>(i))
                                                  : std::string_view{"other"},
                        c[VerifyEqual][i], c[Differ][i], c[Annotated][i], c[AnnotateFailed][i],
                        c[Rebuilt][i], c[Prebuilt][i], c[Reused][i], c[LayoutMismatch][i],
                        c[NoCode][i], c[RefusedKind][i], c[NotInStamp][i], c[GameFileDiffers][i]);
        }
        const auto& t = state.timing_ns;
        LOG_INFO(Render,
                 "CacheRebuild: WarmUp main thread ms: meta load {} | spv load {} | rebuild {} | "
                 "shader modules {} | compute pipeline objects {} | pre-pass {} (threads {}, left "
                 "unused {}) | spv not whole {} | SRT walker arena {} KiB",
                 t[0] / 1'000'000, t[1] / 1'000'000, t[2] / 1'000'000, t[3] / 1'000'000,
                 t[4] / 1'000'000, t[5] / 1'000'000, WarmUpRebuildThreads(), state.prebuilt.size(),
                 state.spirv_not_whole, Shader::SrtWalkerArenaUsed() / 1024);
        // Modules that no loaded record claimed are still owned by this map and must be destroyed
        // here. This comes after the log above, which reports how many were left unused.
        for (auto& [name, entry] : state.prebuilt) {
            if (entry.module && device) {
                device.destroyShaderModule(entry.module);
            }
        }
        state.prebuilt.clear();
        if ((mode & VerifyBit) != 0 && !WarmUpSimProfile() && !state.verified.empty()) {
            WriteSeedStamp();
        }
        if (state.vs_formats_changed) {
            if (WriteVsFormats(db.SidecarPath("vs-formats.bin"), state.vs_formats)) {
                LOG_INFO(Render, "CacheRebuild: vs-formats.bin written, {} entries",
                         state.vs_formats.size());
            }
        }
    }

    // Read and reset in one step, so a later warm-up starts counting from zero.
    report.other_generation = g_other_generation.exchange(0);
    if (report.other_generation > 0) {
        LOG_INFO(Render,
                 "{} cached permutations from another cache generation are compiled when first "
                 "used (not preloaded)",
                 report.other_generation);
    }
    // The difference takes in more than old versions: damaged records, skipped guesses, duplicates
    // and pipelines whose stages could not be preloaded are all part of it.
    if (seen > loaded) {
        LOG_WARNING(Render, "{} stale pipelines were found. Consider re-generating the cache",
                    seen - loaded);
    }
    PrecompileFromExtract();
    db.FinishPreload();

    if (Common::Switch::Flag(Common::Switch::Env("ORVANE_EXIT_AFTER_WARMUP"))) {
        // Status 0 means a complete cache: the store's queue is written first.
        db.Close();
        std::printf("Shader cache: boot preload done (%zu shaders checked); exiting as "
                    "ORVANE_EXIT_AFTER_WARMUP asks\n",
                    state.verified.size());
        // _exit runs no destructors or exit handlers and does not flush the C streams, so they are
        // flushed by hand first.
        std::fflush(nullptr);
        _exit(0);
    }
}

void StoredPersistence::WarmUp(PipelineCache& cache) {
    cache.WarmUp();
}

} // namespace Vulkan
