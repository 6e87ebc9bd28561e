// The pipeline cache: the GPU state of a draw or dispatch turned into a
// ready Vulkan pipeline. Every guest program the GPU runs is named by the
// hash in its binary info; the cache keeps one Program per hash, and a
// program one compiled module per stage specialization it met. GetProgram is
// the one entry the key passes resolve a stage through; the stage pass fills
// the graphics key's stage keys and vertex formats from it. The pipelines
// themselves live in two maps (graphics keys, compute keys) and are also
// listed under each shader module they were built from. Every lookup that
// may change the cache runs under its lock taken exclusively, compilation
// included; the read-only lookups (LookupGraphics) take it shared.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <emmintrin.h>

#include <boost/container/small_vector.hpp>
#include <tsl/robin_map.h>

#include "common/refusal.h"
#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "video_core/amdgpu/cp/lock_service.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/defs/binary_info.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_graphics_lookup.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_colour.h"
#include "video_core/renderer_vulkan/keys/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_prepared_pipeline.h"
#include "video_core/renderer_vulkan/keys/vk_prepared_specialization.h"
#include "video_core/renderer_vulkan/keys/vk_specialization.h"

namespace Serialization {
class Archive;
}

namespace AmdGpu {
struct Regs;
struct ComputeProgram;
class Liverpool;

} // namespace AmdGpu

namespace Vulkan {

class Instance;
class Scheduler;
class DescriptorHeap;
class Pipeline;
class GraphicsPipeline;
class ComputePipeline;
struct GraphicsSerializationSupport;
struct ComputeSerializationSupport;
struct CacheRebuildState;
struct WarmUpReport;

// The cache-rebuild state's life: created empty with the cache and deleted
// with it by the persistence layer that owns its layout
// (vk_pipeline_rebuild.cpp); the cache keeps it without reading it.
struct CacheRebuildStateDeleter {
    void operator()(CacheRebuildState* state) const;
};
using CacheRebuildStatePtr = std::unique_ptr<CacheRebuildState, CacheRebuildStateDeleter>;
CacheRebuildStatePtr MakeCacheRebuildState();

// The bindings after a program's: buffers, images and samplers each take
// one, and its user-data words follow the earlier stages'.
void AdvanceStageBindings(Shader::Backend::Bindings& bindings, const Shader::Info& info);

// XXH3-64 of the key's 344 bytes: the name a graphics pipeline is logged
// and stored under.
u64 GraphicsKeyHash(const GraphicsPipelineKey& key);
struct GraphicsKeyHasher {
    size_t operator()(const GraphicsPipelineKey& key) const {
        return GraphicsKeyHash(key);
    }
};

// ORVANE_ASYNC_PIPELINES is exactly "1" (read once).
bool AsyncPipelinesEnabled();
// Compiler threads for an ORVANE_ASYNC_PIPELINE_THREADS value (null or
// empty: from the hardware thread count).
u32 AsyncPipelineThreadCount(const char* value, u32 hardware_threads);

// What the keys need to know of the device (the recompiler's profile comes
// from MakeShaderProfile).
PipelineDeviceFacts MakeDeviceFacts(const Instance& instance);

// The cache's reader-writer lock. It knows its exclusive owner, so that a
// thread asking for it a second time gets a resource-deadlock error instead
// of waiting for itself. One word holds it: the writer bit, the waiting bit
// (a thread sleeps on the word), the writer-waiting bit and the count of
// readers; a free lock is taken with one exchange of that word and given
// back with one, and only a thread that finds it taken sleeps (on the word,
// woken by the release that finds the waiting bit).
// A writer that waits keeps readers that come after it out until it has had
// its turn, so that readers whose holds overlap one another never keep it
// out for good: readers already in finish, the writer goes, then the readers
// waiting behind it. A thread holding the lock shared must therefore not ask
// for it shared again (a writer waiting between the two would wait for it
// while it waits for the writer); a SharedHold's thread is refused.
class CacheMutex {
public:
    void lock() {
        ThrowIfOwned();
        if (!TryWrite()) {
            LockSlow();
        }
        owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    bool try_lock() {
        ThrowIfOwned();
        if (!TryWrite()) {
            return false;
        }
        owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    // try_lock for a writer that tries again until it has the lock (it
    // serves other work between tries instead of sleeping): a try that
    // fails keeps readers that come later out, as a waiting writer does.
    // A caller that may give up uses try_lock, or withdraws as it leaves (a
    // refused writer that went away would leave readers out until the next
    // writer's turn).
    bool try_lock_queued() {
        ThrowIfOwned();
        if (!TryWrite() && !TakeOrQueue()) {
            return false;
        }
        owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    // A writer refused a queued try that gives up after all (its lock-service
    // hook threw): the writer-waiting bit cleared, so that readers are not
    // kept out for a writer that has gone. Other waiting writers share the
    // bit and set it again (vk_pipeline_cache.cpp says why that holds).
    void withdraw_queued();
    void unlock() {
        owner.store(std::thread::id{}, std::memory_order_relaxed);
        if ((state.exchange(0, std::memory_order_release) & kWaiting) != 0) {
            state.notify_all();
        }
    }
    // The holder of the exclusive lock (or of a shared hold) asking for it
    // shared, waiting or trying, is refused the same way (it would wait for
    // itself, or end the hold it has early).
    void lock_shared() {
        ThrowIfOwned();
        if (!TryRead()) {
            LockSharedSlow();
        }
    }
    bool try_lock_shared() {
        ThrowIfOwned();
        return TryRead();
    }
    void unlock_shared() {
        u32 left = state.fetch_sub(1, std::memory_order_release) - 1;
        // The last reader out wakes the waiters (unless a writer came first:
        // its release wakes them). A writer-waiting bit stays: readers woken
        // go back to sleep until the writer has had its turn.
        if ((left & (kReaders | kWaiting)) == kWaiting &&
            state.compare_exchange_strong(left, left & ~kWaiting, std::memory_order_relaxed)) {
            state.notify_all();
        }
    }
    bool OwnedByThisThread() const {
        return owner.load(std::memory_order_relaxed) == std::this_thread::get_id() ||
               t_shared_holder == this;
    }
    // The mutex this thread holds shared through PipelineCache::SharedHold.
    static thread_local const CacheMutex* t_shared_holder;

private:
    static constexpr u32 kWriter = u32{1} << 31;
    static constexpr u32 kWaiting = u32{1} << 30;
    static constexpr u32 kWriterWaiting = u32{1} << 29;
    static constexpr u32 kReaders = kWriterWaiting - 1;

    void ThrowIfOwned() const {
        if (OwnedByThisThread()) [[unlikely]] {
            ThrowOwned();
        }
    }
    [[noreturn]] static void ThrowOwned();
    // Neither a writer nor readers in: the writer bit set (the waiting bit
    // kept for the others asleep, the writer-waiting bit cleared: this
    // writer's turn has come).
    bool TryWrite() {
        u32 word = state.load(std::memory_order_relaxed);
        return (word & (kWriter | kReaders)) == 0 &&
               state.compare_exchange_strong(word, (word & kWaiting) | kWriter,
                                             std::memory_order_acquire, std::memory_order_relaxed);
    }
    // No writer in or waiting and room for one more reader. A thread that
    // serves on behalf of this lock's waiter (AmdGpu::t_lock_serving: the
    // waiter while its lock-service hook runs, or the thread it hands its
    // wait to) runs work other threads wait for, perhaps holding the lock
    // shared: its shared requests pass a waiting writer (which waits for
    // those holders, or is the waiter), as readers share.
    bool ReaderMayEnter(u32 word) const {
        return (word & kWriter) == 0 && (word & kReaders) != kReaders &&
               ((word & kWriterWaiting) == 0 || AmdGpu::t_lock_serving == this);
    }
    // Let in as ReaderMayEnter says: counted in.
    bool TryRead() {
        u32 word = state.load(std::memory_order_relaxed);
        while (ReaderMayEnter(word)) {
            if (state.compare_exchange_weak(word, word + 1, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }
    void LockSlow();
    void LockSharedSlow();
    // A queued try's refusal: the lock taken if it is free by now, else the
    // writer-waiting bit set while it is held (true: taken).
    bool TakeOrQueue();

    std::atomic<u32> state{0};
    std::atomic<std::thread::id> owner{};
};

// What a caller passes for one stage.
struct ShaderParams {
    std::span<const u32> user_data; // the stage's 16 user-data words
    // The program's range in guest memory (from its first word, its length
    // in words): never read in place, only copied out through the guest
    // reader when the program is compiled.
    std::span<const u32> code;
    u64 hash{}; // from the binary info
};
// A kept program answer compares the two ranges as the object's first 32
// bytes.
static_assert(sizeof(std::span<const u32>) == 16 && offsetof(ShaderParams, code) == 16 &&
              std::is_trivially_copyable_v<ShaderParams>);

class Program {
public:
    struct Module {
        vk::ShaderModule module;
        Shader::StageSpecialization spec;
        std::shared_ptr<const Shader::Gcn::FetchShaderData> fetch;
        // Its binding layout differs from the program's: never drawn with.
        bool refused{};
    };

    Program(Shader::Stage stage, Shader::LogicalStage l_stage, const ShaderParams& params);
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Stores a compiled permutation at `index` (the list grows with empty
    // entries); invalidates the prepared memos.
    void InsertPermutation(vk::ShaderModule module, Shader::StageSpecialization&& spec,
                           size_t index, bool refused = false);
    // Points the Info at a copy of `params`' code and user data and brings
    // its flattened user data up to date.
    void Refresh(const ShaderParams& params);
    // The Info already holds `params`' code and user data and its flattened
    // user data is that user data (no table walker, no synthetic buffer):
    // Refresh would change nothing.
    bool Current(const ShaderParams& params) const;

    Shader::Info info;
    std::array<u32, 16> user_data{};
    boost::container::small_vector<Module, 8> modules;
    std::unique_ptr<Shader::PreparedSpecialization> prepared;
    std::unique_ptr<Shader::PreparedSpecialization> prepared_secondary;
    u64 version{};
    // Raised whenever Refresh changes what the Info holds.
    u64 refreshes{};
    // Raised by every write of what a kept answer of the cache reads from
    // the program: its permutations (insertion, module replacement), its
    // memos (made, swapped, filled, invalidated) and its Info's refresh.
    // Its writers outside this class raise it with Wrote(), which also
    // notes a move of the Info (Shader::g_info_moves).
    u64 writes{};
    void Wrote() {
        ++writes;
        Shader::NoteInfoMoved();
    }
    bool precompile_guess{};
    bool guess_checked{};
};

struct ProgramLookup {
    u64 stage_key{};
    // The permutation's fetch data as its program holds it (null when it
    // has none): valid while the program's permutations are unchanged, so
    // a caller takes its own share at once.
    const std::shared_ptr<const Shader::Gcn::FetchShaderData>* fetch{};
    vk::ShaderModule module;
    Program* program{};
    // False when the stage cannot be served (the draw is skipped).
    bool served{};
};

class PipelineCache;

// Where compiled stages go to be stored; a later layer stores them, the
// default keeps nothing.
class PipelinePersistence {
public:
    virtual ~PipelinePersistence() = default;
    // Fills the cache from storage while it is being constructed; may throw
    // Serialization::CorruptedEntry, which stops the warm-up only.
    virtual void WarmUp(PipelineCache& cache) {}
    virtual void RegisterShaderMeta(const Shader::Info& info,
                                    const Shader::StageSpecialization& spec, u64 hash,
                                    size_t permutation, bool precompile_guess) {}
    virtual void RegisterShaderBinary(std::span<const u32> spirv, u64 hash, size_t permutation) {}
    virtual void RegisterPipelineData(const GraphicsPipelineKey& key, u64 hash,
                                      const GraphicsSerializationSupport& support) {}
    virtual void RegisterPipelineData(ComputePipelineKey key,
                                      const ComputeSerializationSupport& support) {}
    // A program compiled ahead of time on a guess met its first live use;
    // `found`: one of its permutations served it.
    virtual void NotePrecompiledUse(const Program& program, const Shader::StageSpecialization& spec,
                                    bool found) {}
    // Adds a hash to one of the storage folder's hash lists.
    virtual void AppendPrecompileHash(std::string_view list, u64 hash) {}
};

// The switches of program lookup, read once (FromEnvironment) or given.
struct ProgramCacheOptions {
    bool prepared_programs{};  // ORVANE_PREPARED_PROGRAMS: exactly "1"
    bool prepared_verify{};    // ORVANE_PREPARED_PROGRAMS_VERIFY: exactly "1"
    bool prepared_two_entry{}; // ORVANE_PREPARED_PROGRAMS_TWO_ENTRY: exactly "1"
    bool prepared_compute{};   // ORVANE_PREPARED_PROGRAMS_COMPUTE: begins with "1"
    PreparedPipelineOptions pipelines;
    bool shared_fetch_verify{}; // ORVANE_SHARED_FETCH_VERIFY: exactly "1"
    // ORVANE_REPEATED_DISPATCH: the kept compute lookup, on unless it begins
    // with "0".
    bool repeated_dispatch{true};

    static ProgramCacheOptions FromEnvironment();
};

class PipelineCache {
public:
    struct AsyncJob;
    class AsyncCompiler;
    struct NativeColourJob;
    class NativeColourCompiler;

    // `device` may be null: modules are then not created (the SPIR-V still
    // reaches the persistence layer); tests run the lookups so.
    PipelineCache(vk::Device device, const Shader::Profile& profile,
                  const PipelineDeviceFacts& facts, const ProgramCacheOptions& options,
                  PipelinePersistence* persistence = nullptr);
    // The renderer's cache: builds pipelines on `instance`'s device, its
    // profile and facts taken from the device. `liverpool` (may be null)
    // holds the register file the Get... lookups read.
    PipelineCache(const Instance& instance, Scheduler& scheduler, AmdGpu::Liverpool* liverpool,
                  const ProgramCacheOptions& options, PipelinePersistence* persistence = nullptr);
    ~PipelineCache();
    PipelineCache(const PipelineCache&) = delete;
    PipelineCache& operator=(const PipelineCache&) = delete;

    // The compute record of the queue being executed (compute lookups read
    // it instead of the register file).
    void SetComputeProgram(const AmdGpu::ComputeProgram* program) {
        compute_program = program;
    }

    // The answer stays valid until the next lookup of the same logical
    // stage (its fetch data until the program's permutations change).
    const ProgramLookup& GetProgram(const AmdGpu::Regs& regs, Shader::Stage stage,
                                    Shader::LogicalStage l_stage, const ShaderParams& params,
                                    Shader::Backend::Bindings& bindings);
    // Translates and compiles a program; nothing (and an Error) when its
    // buffers would take push-block buffer offsets past the last.
    std::optional<vk::ShaderModule> CompileModule(Shader::Info& info,
                                                  Shader::RuntimeInfo& runtime_info,
                                                  std::span<const u32> code, size_t permutation,
                                                  Shader::Backend::Bindings& bindings);
    // The runtime information of `stage` as `l_stage` in the logical stage's
    // slot. With prepared programs on, a graphics stage whose inputs are
    // those the slot was last filled from keeps the slot as it is (verify
    // mode fills a record afresh and compares).
    Shader::RuntimeInfo& BuildRuntimeInfo(const AmdGpu::Regs& regs, Shader::Stage stage,
                                          Shader::LogicalStage l_stage);

    // The key passes: first pass, stage pass, second pass. False when the
    // draw has no pipeline this system can build.
    bool RefreshGraphicsKey(const AmdGpu::Regs& regs);
    bool RefreshGraphicsStages(const AmdGpu::Regs& regs);
    // The compute key from the compute record set before; false when its
    // program cannot be served (its code is not mapped, or its permutation
    // binds unlike the program).
    bool RefreshComputeKey();

    // The exclusive lock every caller of a ...Locked operation takes. A
    // thread with a lock-service hook runs it between tries while it waits.
    std::unique_lock<CacheMutex> LockExclusiveServicing() const;
    // The lock for read-only lookups.
    std::shared_lock<CacheMutex> LockShared() const {
        return std::shared_lock{mutex};
    }
    // The shared lock a draw tail holds while its stages' Infos show a
    // record's state (the lender holds it, so no exclusive lookup moves the
    // Infos meanwhile; read-only lookups go on beside it). While it is held
    // the same thread asking for the lock again is refused. A thread with a
    // lock-service hook runs it between tries while it waits.
    class SharedHold {
    public:
        explicit SharedHold(const PipelineCache& cache);
        ~SharedHold();
        SharedHold(const SharedHold&) = delete;
        SharedHold& operator=(const SharedHold&) = delete;

    private:
        CacheMutex& mutex;
    };
    // The lock under which an Info is lent another draw's state and the lend
    // ends, and under which a read-only lookup copies an Info (so the copy
    // never sees a lend half made).
    std::mutex& LentStateMutex() const {
        return lent_state_mutex;
    }

    // The pipeline of the draw `regs` describe, or null when the draw is to
    // be skipped (its stages cannot be built). The caller holds the lock.
    // Pointers returned stay valid for the life of the cache.
    GraphicsPipeline* GraphicsLookupLocked(const AmdGpu::Regs& regs);
    // The serial of the kept answer the last graphics lookup returned (0:
    // that lookup took another way). Every answer of one serial saw the same
    // stage programs with the same Infos: their user data, flattened words
    // and program addresses are those they had when it was kept (a plain
    // draw of a vertex and a pixel stage whose resources the Infos hold
    // without a walk of guest memory). The caller holds the lock.
    u64 KeptAnswerServed() const {
        return kept_answer_served;
    }
    GraphicsPipeline* GetGraphicsPipeline();
    GraphicsPipeline* GetGraphicsPipelineLocked();
    // The pipeline of the compute record set before, taking the lock
    // itself; null when its program cannot be served.
    ComputePipeline* GetComputePipeline();
    // The same with the lock held by the caller.
    ComputePipeline* GetComputePipelineLocked();

    // The front capture (vk_graphics_lookup.cpp): the cache's current
    // graphics state (the key, the runtime infos, and the stages of
    // `pipeline` with copies of their Infos' words and the current
    // modules) copied into `scratch`; the caller holds the lock. The two
    // forms are the same.
    void CaptureFront(GraphicsLookupScratch& scratch, const GraphicsPipeline* pipeline) const;
    void CaptureFrontLocked(GraphicsLookupScratch& scratch, const GraphicsPipeline* pipeline) const;
    // Whether `scratch` still describes the cache's current state for
    // `pipeline`; else `reason` names the first item that differs.
    bool LookupMatchesFront(const GraphicsLookupScratch& scratch, const Pipeline* pipeline,
                            std::string_view& reason) const;

    // The read-only lookups (vk_graphics_lookup.cpp), for threads that must
    // not change the cache: the pipeline of the draw `regs` describe,
    // rebuilt as the normal lookup would from copies of the programs' Infos
    // in `scratch`, never compiling; null with `scratch.reject_reason` set
    // when anything is missing. Only draws with a vertex and a pixel stage
    // resolve. LookupGraphics resets the scratch and takes the lock shared
    // itself; LookupGraphicsShared runs with the lock held (shared or
    // exclusive). Besides the scratch they write only the upscaler's notes
    // (atomic, vk_upscaler_notes.h).
    GraphicsPipeline* LookupGraphics(const AmdGpu::Regs& regs,
                                     GraphicsLookupScratch& scratch) const;
    GraphicsPipeline* LookupGraphicsShared(const AmdGpu::Regs& regs,
                                           GraphicsLookupScratch& scratch) const;
    // One stage of the read-only lookup as `l_stage`: 0 the stage is not
    // bound, 1 resolved (`info` the scratch's view, `module` the
    // permutation's), 2 rejected (`scratch.reject_reason` set). `fetch`
    // receives the permutation's fetch data.
    u32 ResolveStageReadOnly(const AmdGpu::Regs& regs, Shader::Stage stage,
                             Shader::LogicalStage l_stage, Shader::Backend::Bindings& bindings,
                             GraphicsLookupScratch& scratch, const Shader::Info*& info,
                             vk::ShaderModule& module,
                             const Shader::Gcn::FetchShaderData*& fetch) const;
    // The read-only lookup first; on a miss the normal lookup under the
    // exclusive lock (which may compile, or queue a compile and return
    // null), its state captured into `scratch` before the lock is let go.
    GraphicsPipeline* LookupOrBuildGraphics(const AmdGpu::Regs& regs,
                                            GraphicsLookupScratch& scratch);
    // The Info of the program of `hash` under the shared lock; null for an
    // unknown hash or a program compiled on a guess no draw has checked.
    const Shader::Info* ProgramInfoFor(u64 hash) const;
    // The cache's lock, exclusively (a second request by the holder throws
    // a resource-deadlock error).
    std::unique_lock<CacheMutex> AcquireExclusive() const {
        return std::unique_lock{mutex};
    }

    // Native variants (the caller tests ORVANE_NATIVE_PASS and the
    // pipeline's attempted flag): the pipeline's vertex stage recompiled to
    // read the draw records, against the command processor's registers or
    // `regs`. The Locked form runs with the exclusive lock held, right after
    // the lookup that returned `pipeline`. The outcome is the pipeline's
    // native_variant (none when refused) and the log.
    void PrepareNativeVariant(GraphicsPipeline& pipeline);
    void PrepareNativeVariant(GraphicsPipeline& pipeline, const AmdGpu::Regs& regs);
    void PrepareNativeVariantLocked(GraphicsPipeline& pipeline, const AmdGpu::Regs& regs);
    // The lean parser's form: the draw of `regs` looked up again first (the
    // cache's state made that lookup's); nothing when it is not `pipeline`
    // or the pipeline was tried already.
    void PrepareNativeVariantRefreshed(GraphicsPipeline& pipeline, const AmdGpu::Regs& regs);
    // The native vertex stage of the current state: its SPIR-V (also handed
    // to the shader dumps as "native.spv") and, in `info`, what it binds;
    // nothing when the vertex program is missing or cannot be read.
    std::optional<std::vector<u32>> NativeVertexSpirv(const AmdGpu::Regs& regs, u32 records_binding,
                                                      Shader::Info& info);
    size_t NativeVariantCount() const {
        return native_variants.size();
    }

    // Native colour variants (vk_pipeline_cache_colour.cpp; the callers
    // test ORVANE_NATIVE_COLOUR): for the vertex-input layout `derived`,
    // a slot of `pipeline` claimed and a job with both stages recompiled
    // queued to the colour compiler, which fills the slot. The Locked form
    // runs with the exclusive lock held; it checks the pipeline's key
    // against `regs` before it takes the cache's current stages. The
    // Refreshed form first looks the draw up again (the lean parser's).
    void PrepareNativeColour(GraphicsPipeline& pipeline, const AmdGpu::Regs& regs,
                             const AmdGpu::CpSplit::VertexInputsDerived& derived);
    void PrepareNativeColourRefreshed(GraphicsPipeline& pipeline, const AmdGpu::Regs& regs,
                                      const AmdGpu::CpSplit::VertexInputsDerived& derived);
    void PrepareNativeColourLocked(GraphicsPipeline& pipeline, const AmdGpu::Regs& regs,
                                   const AmdGpu::CpSplit::VertexInputsDerived& derived);
    // The colour compiler (null until the first job), and a wait until it
    // has nothing queued or in hand.
    NativeColourCompiler* ColourCompiler() const {
        return native_colour_compiler.get();
    }
    void WaitNativeColourIdle();
    // Ends the colour compiler's thread after the variant in hand (the
    // process's end: the driver's exit handlers must not meet it compiling).
    void StopNativeColourCompiler();
    // The process's end: ends every thread that builds pipelines inside the
    // driver off the draw path, each after the pipeline in hand (the colour
    // compiler, the asynchronous pipelines' compiler threads and the
    // process's compute compile pool), so that none of them is still inside
    // the driver when its exit handlers run. Jobs still queued are dropped;
    // nothing is compiled off the calling thread afterwards (a new graphics
    // key compiles in its frame, a deferred compute pipeline is built by the
    // first thread that waits for it).
    void StopCompileThreads();
    // The claim counters (vk_native_colour.h).
    static constexpr auto& g_nc_claims = Vulkan::g_nc_claims;

    // The pipelines built from `module` (any stage).
    std::span<Pipeline* const> PipelinesOfModule(vk::ShaderModule module) const;

    struct Counters {
        u32 pipelines_built{};
        // Keys queued for asynchronous compilation and not yet published.
        u32 pending_pipelines{};
        // Draws that found their pipeline pending or queued it.
        u64 pending_draws{};
        // The lock was contended for a thread with a lock-service hook.
        u64 contended_locks{};
        u64 compiles{};
        // Repeated draws answered after a write of their register file left
        // the words their passes read as they were.
        u64 repeated_by_words{};
        // Dispatches answered by the kept compute lookup.
        u64 repeated_dispatches{};
        double translate_ms_total{};
        double create_ms_total{};
        double create_ms_max{};
    };
    const Counters& GetCounters() const {
        return counters;
    }
    size_t GraphicsPipelineCount() const {
        return graphics_pipelines.size();
    }
    size_t ComputePipelineCount() const {
        return compute_pipelines.size();
    }
    vk::PipelineCache VulkanPipelineCache() const {
        return pipeline_cache;
    }

    // Asynchronous compilation (ORVANE_ASYNC_PIPELINES): the current key
    // queued; finished pipelines moved into the map; a wait until no job is
    // queued or being built. The first two run under the exclusive lock.
    void QueueAsyncPipeline(u64 hash);
    void PublishAsyncPipelines();
    void WaitAsyncIdle();

    // Puts a module made of `spirv` in place of `old_module` in every
    // permutation that has it, and drops the pipelines built from the old
    // one (the next lookup builds them again). Runs on the command-processor
    // thread with the GPU and every compiler idle. Empty when no program had
    // the old module.
    std::optional<vk::ShaderModule> ReplaceShader(vk::ShaderModule old_module,
                                                  std::span<const u32> spirv);
    // Takes a program compiled ahead of time out of the program map (with
    // its compute pipelines) after a live miss; it stays owned, and valid,
    // until the cache is destroyed. Runs inside program lookup.
    void RetirePrecompiled(u64 hash);
    bool IsRetired(u64 hash) const {
        return retired_precompiled.contains(hash);
    }
    size_t RetiredPrograms() const {
        return retired_programs.size();
    }
    // Raised whenever a module is replaced: prepared pipelines are stale.
    u64 PreparedGeneration() const {
        return prepared_generation;
    }

    // The warm-up at boot (run once by the renderer's cache while it is
    // built, through its persistence): opens the store, checks the stored
    // profile, reads every stored pipeline record and builds what it names
    // (vk_pipeline_warmup.cpp). Throws Serialization::CorruptedEntry only
    // for what the constructor catches.
    void WarmUp();
    // Closes the store: every queued blob is on disk afterwards.
    void Sync();
    // The stored-pipeline loaders the warm-up runs (the archive stands
    // behind a record's version and kind words); true when a pipeline was
    // made or queued. Throw Serialization::CorruptedEntry for a record too
    // short for what it declares.
    bool LoadComputePipeline(Serialization::Archive& ar);
    bool LoadGraphicsPipeline(Serialization::Archive& ar);
    bool BuildComputePipeline(const ComputePipelineKey& key, ComputeSerializationSupport& support,
                              std::vector<u8>&& meta);
    // One stored stage into the current stage slot `slot`.
    bool LoadPipelineStage(Serialization::Archive& ar, size_t slot);
    // Recompiles a stored stage from the game's own code (the game shader
    // index) with the stored user data, fetch data and specialization
    // standing in for guest memory; empty when it cannot be rebuilt.
    std::vector<u32> RebuildStageSpv(const Shader::Info& stored,
                                     const std::optional<Shader::Gcn::FetchShaderData>& fetch,
                                     const Shader::StageSpecialization& spec, bool* same_resources,
                                     const std::vector<u8>* vs_formats,
                                     const std::pair<u32, u32>* identity, bool* identity_mismatch,
                                     Shader::Pools* pools);
    // The vertex-format records under which a vertex stage rebuilds word for
    // word into `target`; empty when none is found in three passes.
    std::vector<u8> AnnotateVsConversions(const Shader::Info& stored,
                                          const std::optional<Shader::Gcn::FetchShaderData>& fetch,
                                          const Shader::StageSpecialization& spec,
                                          std::span<const u32> target);
    // The seed files of the cache folder.
    void ReadSeedStamp();
    bool WriteSeedStamp() const;
    void ReadSeedGraphicsKeys();
    // The rebuild pre-pass: missing SPIR-V of stamped stages rebuilt on
    // `threads` workers into the prebuilt-stage table.
    void PrebuildMissingStages(u32 threads);
    // Compiles guessed permutations of compute programs the game has not
    // run yet, from a shader list and what the stored permutations teach
    // (ORVANE_PRECOMPILE; vk_pipeline_precompile.cpp). Runs on the warm-up's
    // thread while nothing else uses the cache.
    void PrecompileFromExtract();
    CacheRebuildState& RebuildState() {
        return *rebuild;
    }
    const CacheRebuildState& RebuildState() const {
        return *rebuild;
    }
    const WarmUpReport& LastWarmUp() const;
    const Shader::Profile& ShaderProfile() const {
        return profile;
    }

    // Records one finished graphics pipeline in the counters and the shader
    // report; logs it (Info) and every 64th a summary.
    void NoteCompiledPipeline(u64 hash, double translate_ms, double create_ms, u32 queued,
                              bool async);

    const GraphicsPipelineKey& GraphicsKey() const {
        return graphics_key;
    }
    ComputePipelineKey ComputeKey() const {
        return compute_key;
    }
    const Shader::Info* StageInfo(Shader::LogicalStage l_stage) const {
        return infos[static_cast<size_t>(l_stage)];
    }
    // The runtime information the last lookup left for a logical stage.
    const Shader::RuntimeInfo& StageRuntimeInfo(Shader::LogicalStage l_stage) const {
        return runtime_infos[static_cast<size_t>(l_stage)];
    }
    const std::shared_ptr<const Shader::Gcn::FetchShaderData>& FetchData() const {
        return fetch_data;
    }

    // Lookups through the prepared memos, per class (fragment, vertex,
    // compute).
    struct PreparedCounters {
        u64 calls{};
        u64 hit{};
        u64 secondary{};
        u64 verified{};
    };
    PreparedCounters Prepared(Shader::Stage stage) const {
        const size_t c = PreparedClass(stage);
        PreparedCounters counters = prepared_counters[c];
        counters.calls += RegisterAnswers(c);
        counters.hit += RegisterAnswers(c);
        return counters;
    }
    // Runtime information kept because the stage's inputs were unchanged,
    // and of those the ones checked against a fresh fill (verify mode).
    // Lookups answered from the stage's last lookup (and of those the ones
    // checked against the whole lookup, verify mode), and of those the ones
    // answered by the register file's generation and the stamps.
    struct StageInputCounters {
        u64 kept{};
        u64 verified{};
        u64 lookups_kept{};
        u64 lookups_verified{};
        u64 register_answers{};
    };
    StageInputCounters StageInputs() const {
        StageInputCounters counters = stage_input_counters;
        const u64 answers = RegisterAnswers(0) + RegisterAnswers(1) + RegisterAnswers(2);
        counters.kept += answers;
        counters.lookups_kept += answers;
        counters.register_answers = answers;
        return counters;
    }
    Program* FindProgram(u64 hash) const;
    // A permutation's shared fetch data (null when it has none); with
    // ORVANE_SHARED_FETCH_VERIFY first checked against its specialization's
    // own copy (a difference stops the process).
    const std::shared_ptr<const Shader::Gcn::FetchShaderData>*
    SharedFetchMetadata(const Program::Module& module);
    struct SharedFetchCounters {
        u64 verified{};
        u64 nonempty{};
    };
    const SharedFetchCounters& SharedFetch() const {
        return shared_fetch_counters;
    }

    // The prepared-pipeline fast path (ORVANE_PREPARED_PIPELINES): the entry
    // whose guards hold for the draw (its state installed as the normal
    // path would leave it), or null; `eligible` tells whether the draw had a
    // prepared state.
    PreparedPipelineEntry* TryPreparedPipeline(const AmdGpu::Regs& regs,
                                               PreparedGraphicsState& state, bool& eligible);
    // Stores the normal path's choice for `state` when it can be memoised.
    void SeedPreparedPipeline(const PreparedGraphicsState& state, GraphicsPipeline* pipeline);
    // Checks a fast-path answer against the normal path's (verify mode).
    void VerifyPreparedPipeline(PreparedPipelineEntry& entry, GraphicsPipeline* pipeline,
                                bool inserted);
    // Records the program lookup's choice for a logical stage.
    void NoteStageSelection(Shader::LogicalStage l_stage, Program* program, u64 permutation,
                            bool fresh);
    u64 PreparedPipelineWays() const {
        return options.pipelines.Ways();
    }
    const PreparedPipelineTable& PreparedTable() const {
        return prepared_table;
    }
    struct StageSelection {
        Program* program{};
        u64 permutation{};
        bool fresh{};
    };

private:
    friend class PrecompileRunner;

    // GetProgram past its register-generation answer.
    [[gnu::noinline]] ProgramLookup
    WholeProgramLookup(const AmdGpu::Regs& regs, Shader::Stage stage, Shader::LogicalStage l_stage,
                       const ShaderParams& params, Shader::Backend::Bindings& bindings);
    // The Info line of the prepared counters of `stage`'s class.
    [[gnu::noinline]] void LogPreparedCounters(Shader::Stage stage) const;
    // The same, but not in lean mode.
    [[gnu::noinline]] void LogPreparedCountersUnlessLean(Shader::Stage stage) const;
    // `runtime_serial` names the content of `runtime` (0: unnamed).
    ProgramLookup Lookup(const Shader::RuntimeInfo& runtime, u64 runtime_serial,
                         Shader::Stage stage, Shader::LogicalStage l_stage,
                         const ShaderParams& params, Shader::Backend::Bindings& bindings);
    // A stage refused on guest values (common/refusal.h): its Error line
    // (thinned) and the skipped draw or dispatch counted for the report.
    void NoteRefusedStage(Shader::Stage stage, u64 hash, const Common::Refusal& refusal);
    // The last lookup of a logical stage, when the program's primary memo
    // answered it: a lookup with the same program, code, binding start and
    // user data, on the same runtime-information content, while the
    // program, its memo and the program map are unchanged, has the same
    // answer.
    struct KeptLookup {
        Program* program{};
        const Shader::PreparedSpecialization* memo{};
        u64 version{};
        u64 runtime_serial{};
        u64 programs_epoch{};
        u64 hash{};
        const u32* code{};
        size_t code_words{};
        Shader::Stage stage{};
        Shader::Backend::Bindings start{};
        std::array<u32, 16> user_data{};
    };
    // The last answer of a logical stage's kept lookup, by the register file
    // it read: while that file's write generation holds, the call is the same
    // (program, code, binding start, user data at the same place of the
    // file), the slot's runtime information and the program map are
    // unchanged (their writers forget the answer) and so does the count of
    // Info moves (no write of the program's permutations or memos, and its
    // Info still shows its own user data for the same code), the stage's
    // inputs and its kept lookup hold without a register read. The fragment
    // stage also rests on the key's colour formats being those of its slot
    // (kColoursMoved), a memo with a fetch subroutine compares its guest
    // inputs (as the kept lookup does).
    struct RegisterKept {
        // The call's user data and code ranges as the caller's ShaderParams
        // holds them (its first 32 bytes), compared as two lanes; the call's
        // hash beside its register file (null: no answer), and the count of
        // Info moves beside the file's write generation, as two more. The
        // count of moves (Shader::g_info_moves) is raised by every write of
        // the program's permutations and memos, and by every write that
        // moves what its Info shows.
        __m128i ranges[2]{};
        __m128i hash_regs{};
        __m128i moves_generation{};
        // The call's binding start and stage (StartStageLane).
        __m128i start_stage{};
        // What the answer is not served with: kNotPlain, kColoursMoved and
        // no other bit.
        u64 blocked{};
        const Shader::PreparedSpecialization* memo{};
        // The answer as the whole lookup gave it: its module and fetch data
        // are those of the program's permutation, which the move count
        // covers.
        ProgramLookup answer{};
        Shader::Backend::Bindings advanced{};
    };
    // Not on the short path: a fetch subroutine in the memo, the upscaler's
    // resolve program, or a stage selection to note (prepared pipelines on).
    static constexpr u64 kNotPlain = 1;
    // The fragment slot only: the key's colour formats differ from those its
    // runtime information was filled from (no answer is served meanwhile).
    static constexpr u64 kColoursMoved = 2;
    // The answer of `register_kept[l_stage]` when it holds for these
    // inputs, else null; with `plain_only`, null also for an answer not
    // served on the short path.
    template <bool plain_only>
    const RegisterKept* RegisterKeptHolds(const AmdGpu::Regs& regs, Shader::Stage stage,
                                          Shader::LogicalStage l_stage, const ShaderParams& params,
                                          const Shader::Backend::Bindings& start) const;
    // GetProgram past the kept answer of a plain stage: the upscaler's
    // resolve hook, a kept answer with a fetch subroutine, else the whole
    // lookup (kept apart so that the answer's path stays short).
    [[gnu::noinline]] const ProgramLookup&
    CheckedProgramLookup(const AmdGpu::Regs& regs, Shader::Stage stage,
                         Shader::LogicalStage l_stage, const ShaderParams& params,
                         Shader::Backend::Bindings& bindings);
    // What a kept answer that holds returns and counts (`plain`: known to be
    // served on the short path).
    template <bool plain>
    const ProgramLookup& KeptAnswer(const RegisterKept& quick, Shader::Stage stage,
                                    Shader::LogicalStage l_stage,
                                    Shader::Backend::Bindings& bindings);
    // Keeps the answer of a kept lookup that was just served.
    void KeepRegisterLookup(const AmdGpu::Regs& regs, Shader::Stage stage,
                            Shader::LogicalStage l_stage, const ShaderParams& params,
                            const Shader::Backend::Bindings& start, const ProgramLookup& answer,
                            const Shader::Backend::Bindings& advanced);
    // The kept lookup of `l_stage` holds for these inputs.
    bool KeptLookupHolds(const KeptLookup& kept, Shader::Stage stage, Shader::LogicalStage l_stage,
                         const ShaderParams& params, const Shader::Backend::Bindings& start) const;
    void KeepLookup(Program& program, u64 runtime_serial, Shader::Stage stage,
                    Shader::LogicalStage l_stage, const ShaderParams& params,
                    const Shader::Backend::Bindings& start);
    // A runtime-information slot was written: its content gets a new serial,
    // its kept inputs are dropped and its kept answer no longer holds.
    void RuntimeSlotWritten(size_t slot) {
        runtime_serials[slot] = ++last_runtime_serial;
        register_kept[slot].hash_regs = _mm_setzero_si128();
        stage_inputs[slot].Clear();
    }
    // The key's colour formats or the fragment slot's kept inputs were
    // written: whether the two still agree, which a kept answer of the
    // fragment stage rests on (the only test of the colours on its path).
    void KeyColoursWritten() {
        constexpr size_t fragment = static_cast<size_t>(Shader::LogicalStage::Fragment);
        u64& blocked = register_kept[fragment].blocked;
        blocked = (blocked & ~kColoursMoved) |
                  (stage_inputs[fragment].SameColors(graphics_key) ? 0 : kColoursMoved);
    }
    // A program left the program map (or one may have): no kept lookup or
    // kept answer holds.
    void ProgramsChanged() {
        ++programs_epoch;
        for (RegisterKept& quick : register_kept) {
            quick.hash_regs = _mm_setzero_si128();
        }
    }
    bool ResolveStage(const AmdGpu::Regs& regs, Shader::Stage stage, Shader::LogicalStage l_stage,
                      Shader::Backend::Bindings& bindings);
    ProgramLookup Select(Program& program, size_t index, Shader::Backend::Bindings& bindings);
    // The normal path of a graphics lookup: key passes, map, construction.
    GraphicsPipeline* NormalGraphicsLookup(const AmdGpu::Regs& regs, bool& inserted,
                                           bool& rejected);
    // The last graphics lookup of the plain path (no prepared switches)
    // that found a built pipeline in the map, for a vertex and a pixel
    // stage whose programs read nothing of guest memory but their binary
    // info (no table walker, no fetch subroutine, no upscaler hook). The
    // same draw again - the same register file at the same write
    // generation, or written since with the same words in every range the
    // passes read (kPlainDrawKeyRanges), the same records at its program
    // addresses, programs
    // whose Infos still hold the file's words (no write of the program since,
    // its own flattened buffer in place), unchanged permutation lists,
    // runtime slots, program map and pipeline map, the same upscaler
    // inputs of the second pass - has the same answer, and the lookup
    // leaves the current key, stage Infos and modules as that one did.
    struct RepeatedDraw {
        struct Stage {
            u64 address{}; // 0: not bound
            u64 hash{};
            u32 length{};
            u64 record_offset{}; // of its binary info from the address
            Program* program{};
            u64 writes{};
            const u32* flat{}; // its Info's flattened user data
            u64 runtime_serial{};
        };
        const AmdGpu::Regs* regs{};
        // Raised whenever the record is kept again (or given up).
        u64 serial{};
        u64 generation{};
        u64 programs_epoch{};
        u64 prepared_generation{};
        u64 hud_address{};
        std::array<Stage, 2> stages{}; // fragment, vertex
        // The file's words the passes read, as they were.
        std::array<u32, kPlainDrawKeyWords> words{};
        GraphicsPipelineKey key{};
        std::array<const Shader::Info*, 6> infos{};
        std::array<vk::ShaderModule, 6> modules{};
        GraphicsPipeline* pipeline{};
    };
    // The kept answer when it holds for `regs` (the current state restored
    // as the lookup leaves it), else null.
    GraphicsPipeline* RepeatedDrawHolds(const AmdGpu::Regs& regs);
    // Keeps the answer of a plain lookup that was just served.
    void KeepRepeatedDraw(const AmdGpu::Regs& regs, GraphicsPipeline* pipeline, bool inserted);
    // The last compute lookup that found a built pipeline in the map, for a
    // program that reads nothing of guest memory but its binary info (no
    // table walker, no upscaler hook). The same dispatch again - the same
    // compute record with the same words in the registers the key reads
    // (program address, thread counts, resources, user data), the same
    // binary info at its address, a program unchanged since (its write count
    // covers its permutations and every refresh of its Info), unchanged
    // runtime slot, program map and permutation lists - has the same answer,
    // and the lookup leaves the compute key, Info and module as that one did.
    struct RepeatedDispatch {
        static constexpr std::array<u32, 7> kRegs{0x07, 0x08, 0x09, 0x0C, 0x0D, 0x12, 0x13};
        const AmdGpu::ComputeProgram* program_regs{};
        std::array<u32, kRegs.size()> regs{};
        std::array<u32, 16> user_data{};
        u64 address{};
        u64 hash{};
        u32 length{};
        u64 record_offset{};
        Program* program{};
        u64 writes{};
        const u32* flat{};
        u64 runtime_serial{};
        u64 programs_epoch{};
        u64 prepared_generation{};
        ComputePipelineKey key{};
        const Shader::Info* info{};
        vk::ShaderModule module{};
        ComputePipeline* pipeline{};
    };
    ComputePipeline* RepeatedDispatchHolds();
    void KeepRepeatedDispatch(ComputePipeline* pipeline);
    // The read-only lookup's counterpart (GraphicsLookupScratch::Repeat):
    // the kept pipeline when it holds, the scratch written as the whole
    // lookup writes it; else null.
    // LookupGraphicsShared past its kept answer.
    GraphicsPipeline* WholeLookupShared(const AmdGpu::Regs& regs,
                                        GraphicsLookupScratch& scratch) const;
    GraphicsPipeline* RepeatedLookupHolds(const AmdGpu::Regs& regs,
                                          GraphicsLookupScratch& scratch) const;
    void KeepRepeatedLookup(const AmdGpu::Regs& regs, GraphicsLookupScratch& scratch,
                            GraphicsPipeline* pipeline) const;
    void RegisterModules(Pipeline& pipeline, std::span<const vk::ShaderModule> stage_modules);
    void ForgetPipeline(const Pipeline& pipeline);
    size_t NextPermutation(u64 hash, size_t from) const;
    static size_t PreparedClass(Shader::Stage stage) {
        return stage == Shader::Stage::Fragment ? 0 : stage == Shader::Stage::Vertex ? 1 : 2;
    }

    const Instance* instance{};
    Scheduler* scheduler{};
    AmdGpu::Liverpool* liverpool{};
    mutable CacheMutex mutex;
    mutable std::mutex lent_state_mutex;
    std::unique_ptr<DescriptorHeap> desc_heap;
    vk::PipelineCache pipeline_cache;
    vk::Device device;
    Shader::Profile profile;
    PipelineDeviceFacts facts;
    ProgramCacheOptions options;
    PipelinePersistence default_persistence;
    PipelinePersistence* persistence;
    const AmdGpu::ComputeProgram* compute_program{};

    std::unique_ptr<Shader::Pools> pools;
    std::vector<u32> code_copy;
    // ORVANE_NATIVE_COLOUR_DUMP: a colour variant's recompiled stage beside
    // the stage translated again without native emit (code_copy holds the
    // stage's program).
    void DumpNativeColourStage(Shader::Stage stage, const char* prefix, u64 hash, u64 address,
                               const AmdGpu::Regs& regs, u32 lo, const Shader::Info& cached,
                               const Shader::Backend::Bindings& stage_bindings,
                               std::span<const u32> native);
    tsl::robin_map<u64, std::unique_ptr<Program>> programs;
    std::unordered_set<u64> used_stage_keys;
    std::array<Shader::RuntimeInfo, 6> runtime_infos{};
    // Per slot: what it was filled from, and the serial of its content
    // (unique over the cache's life, never 0 once written).
    std::array<StageInputMemo, 6> stage_inputs{};
    std::array<u64, 6> runtime_serials{};
    u64 last_runtime_serial{};
    StageInputCounters stage_input_counters{};
    std::array<KeptLookup, 6> kept_lookups{};
    // By slot. Every write of the slot's runtime information and every
    // change of the program map forgets the slot's answer
    // (RuntimeSlotWritten, ProgramsChanged); KeyColoursWritten follows every
    // writer of the key's colour formats or the fragment slot's inputs.
    std::array<RegisterKept, 6> register_kept{};
    // By slot: the last answer of the whole lookup.
    std::array<ProgramLookup, 6> whole_answers{};
    // The first answer kept by its register file was logged.
    bool register_answer_logged{};
    RepeatedDraw repeated_draw{};
    RepeatedDispatch repeated_dispatch{};
    u64 kept_serials = 0;
    u64 kept_answer_served = 0;
    // Binary-info records the repeated-draw check found before it failed,
    // by fragment and vertex: the stage pass of the same lookup takes them
    // instead of searching again (a missing record is reported once).
    struct Prefound {
        u64 address{}; // 0: none
        AmdGpu::FoundBinaryInfo found{};
    };
    std::array<Prefound, 2> prefound{};
    // Raised whenever a program leaves the program map.
    u64 programs_epoch{};
    std::array<const Shader::Info*, 6> infos{};
    std::array<vk::ShaderModule, 6> modules{};
    std::shared_ptr<const Shader::Gcn::FetchShaderData> fetch_data;
    GraphicsPipelineKey graphics_key{};
    ComputePipelineKey compute_key{};
    std::array<PreparedCounters, 3> prepared_counters{};
    // Calls of a prepared class, the kept answers' included (the only count
    // on the short path).
    std::array<u64, 3> all_calls{};
    u64 PreparedCalls(size_t c) const {
        return all_calls[c];
    }
    // The lookups a kept answer served, by prepared class: the calls the
    // whole lookup did not count. Each is also a hit of its class, runtime
    // information kept and a lookup kept: the counters' readers add them in.
    u64 RegisterAnswers(size_t c) const {
        return all_calls[c] - prepared_counters[c].calls;
    }
    SharedFetchCounters shared_fetch_counters{};
    // Shader translation time of the current lookup.
    double translate_ms{};
    Counters counters{};
    tsl::robin_map<GraphicsPipelineKey, std::unique_ptr<GraphicsPipeline>, GraphicsKeyHasher>
        graphics_pipelines;
    tsl::robin_map<ComputePipelineKey, std::unique_ptr<ComputePipeline>> compute_pipelines;
    std::unordered_map<VkShaderModule, std::vector<Pipeline*>> pipelines_by_module;
    std::unique_ptr<AsyncCompiler> async_compiler;
    // StopCompileThreads ran: no asynchronous job is queued again.
    bool async_stopped{};
    std::vector<std::unique_ptr<Program>> retired_programs;
    std::unordered_set<u64> retired_precompiled;
    std::vector<std::unique_ptr<ComputePipeline>> retired_compute_pipelines;
    // Every native variant built, usable or not, until the cache goes.
    std::vector<std::unique_ptr<GraphicsPipeline>> native_variants;
    std::vector<vk::ShaderModule> native_modules;
    // Native colour variants: the claim throttle, the message counter their
    // lines share, and the compiler (made with the first job).
    NativeColourThrottle native_colour_throttle;
    u32 native_colour_messages{};
    std::unique_ptr<NativeColourCompiler> native_colour_compiler;
    // StopNativeColourCompiler ran: no compiler is made again.
    bool native_colour_stopped{};
    u64 prepared_generation{1};
    PreparedPipelineTable prepared_table{options.pipelines};
    std::array<StageSelection, 6> stage_selections{};
    // The last stage resolved had a program that could not be served.
    bool refused_stage{};
    CacheRebuildStatePtr rebuild;
};

// The short path of a kept answer, inline at each caller.

// The first two words of `bindings` as one.
[[gnu::always_inline]] inline u64 BindingsPair(const Shader::Backend::Bindings& bindings) {
    static_assert(offsetof(Shader::Backend::Bindings, buffer_index) == 4);
    u64 pair;
    std::memcpy(&pair, &bindings, sizeof(pair));
    return pair;
}

// A call's binding start and stage as one lane.
[[gnu::always_inline]] inline __m128i StartStageLane(const Shader::Backend::Bindings& start,
                                                     Shader::Stage stage) {
    static_assert(sizeof(Shader::Backend::Bindings) == 12);
    return _mm_set_epi64x(
        static_cast<long long>(u64{start.user_data} | static_cast<u64>(stage) << 32),
        static_cast<long long>(BindingsPair(start)));
}

template <bool plain_only>
[[gnu::always_inline]] inline const PipelineCache::RegisterKept*
PipelineCache::RegisterKeptHolds(const AmdGpu::Regs& regs, Shader::Stage stage,
                                 Shader::LogicalStage l_stage, const ShaderParams& params,
                                 const Shader::Backend::Bindings& start) const {
    const size_t slot = static_cast<size_t>(l_stage);
    const RegisterKept& quick = register_kept[slot];
    // The call and the program's state, folded into one test: a difference
    // anywhere leaves a bit set. An answer forgotten has no register file
    // (`regs` is never null); the fragment slot also rests on the key's
    // colour formats being those its runtime information was filled from (a
    // fragment stage is kept in no other slot). The move count covers the
    // program as it was kept (no permutation, memo or refresh since) and its
    // Info still showing its own user data, flattened into the same buffer
    // (not lent), for the same code. No synthetic buffer may be set to take
    // instead. A program's Info is translated once, when the program is
    // made, so its table walker stays absent. The kept user data range has
    // 16 words.
    const __m128i* const ranges = reinterpret_cast<const __m128i*>(&params);
    const __m128i hash_regs =
        _mm_set_epi64x(static_cast<long long>(reinterpret_cast<uintptr_t>(&regs)),
                       static_cast<long long>(params.hash));
    const __m128i moves_generation = _mm_set_epi64x(
        static_cast<long long>(regs.WriteGeneration()),
        static_cast<long long>(Shader::g_info_moves.load(std::memory_order_relaxed)));
    __m128i lanes =
        _mm_or_si128(_mm_or_si128(_mm_xor_si128(_mm_loadu_si128(ranges), quick.ranges[0]),
                                  _mm_xor_si128(_mm_loadu_si128(ranges + 1), quick.ranges[1])),
                     _mm_or_si128(_mm_xor_si128(hash_regs, quick.hash_regs),
                                  _mm_xor_si128(moves_generation, quick.moves_generation)));
    lanes = _mm_or_si128(lanes, _mm_xor_si128(StartStageLane(start, stage), quick.start_stage));
    lanes = _mm_or_si128(lanes, _mm_unpackhi_epi64(lanes, lanes));
    const u64 call = static_cast<u64>(_mm_cvtsi128_si64(lanes)) |
                     (plain_only ? quick.blocked : quick.blocked & kColoursMoved) |
                     reinterpret_cast<uintptr_t>(Shader::g_synthetic_flat);
    return call == 0 ? &quick : nullptr;
}

template <bool plain>
[[gnu::always_inline]] inline const ProgramLookup&
PipelineCache::KeptAnswer(const RegisterKept& quick, Shader::Stage stage,
                          Shader::LogicalStage l_stage, Shader::Backend::Bindings& bindings) {
    // One count stands for the call, and what the kept runtime information,
    // the kept lookup and the memo's hit count.
    const size_t c = PreparedClass(stage);
    if (++all_calls[c] % 262144 == 0) [[unlikely]] {
        LogPreparedCountersUnlessLean(stage);
    }
    // A plain answer is kept only with prepared pipelines off.
    if (!plain && options.pipelines.enabled) {
        // NoteStageSelection.
        stage_selections[static_cast<size_t>(l_stage)] = {quick.answer.program,
                                                          quick.memo->permutation, false};
    }
    bindings = quick.advanced;
    return quick.answer;
}

[[gnu::always_inline]] inline const ProgramLookup&
PipelineCache::GetProgram(const AmdGpu::Regs& regs, Shader::Stage stage,
                          Shader::LogicalStage l_stage, const ShaderParams& params,
                          Shader::Backend::Bindings& bindings) {
    // The kept answer of a stage without a fetch subroutine, the upscaler's
    // resolve hook left to the other path: no call on the way.
    const RegisterKept* quick = RegisterKeptHolds<true>(regs, stage, l_stage, params, bindings);
    if (quick == nullptr) [[unlikely]] {
        return CheckedProgramLookup(regs, stage, l_stage, params, bindings);
    }
    return KeptAnswer<true>(*quick, stage, l_stage, bindings);
}

} // namespace Vulkan
