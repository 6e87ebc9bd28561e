/*
 * Turns guest register state into Vulkan pipelines. A lookup resolves the bound programs to
 * permutations, forms a key from them, and finds the pipeline stored under that key or builds one.
 * Cheaper answers come first: records of the last draw or dispatch and per-stage memos, which hold
 * only while the serials, epochs and write counts they recorded still match, so code that changes
 * a program, a runtime slot or the program map must move the matching counter. The key, infos,
 * modules, runtime infos and fetch data are shared members that a lookup leaves for the pipeline
 * constructors, under the cache's lock.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include <emmintrin.h>
#include <xxhash.h>

#include "common/assert.h"
#include "common/fault_monitor.h"
#include "core/startup_switches.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/defs/binary_info.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_native_colour_compiler.h"
#include "video_core/renderer_vulkan/pipeline/vk_native_variant.h"
#include "video_core/renderer_vulkan/pipeline/vk_particle_sort.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_async.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline/vk_serialization.h"
#include "video_core/renderer_vulkan/keys/vk_shader_files.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_profile.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_upscaler_notes.h"
#include "video_core/renderer_vulkan/keys/vk_vertex_inputs.h"

namespace Vulkan {

namespace {

namespace Reg = AmdGpu::Reg;

using Clock = std::chrono::steady_clock;

// DB_RENDER_CONTROL: bits 0-1 clear depth and stencil.
constexpr u32 kDbRenderControl = AmdGpu::kContextRegBase + 0x000;

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The legacy path's descriptor pools: 1024 sets each.
constexpr std::array kPoolSizes{
    vk::DescriptorPoolSize{vk::DescriptorType::eUniformBuffer, 512},
    vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 8192},
    vk::DescriptorPoolSize{vk::DescriptorType::eSampledImage, 8192},
    vk::DescriptorPoolSize{vk::DescriptorType::eStorageImage, 1024},
    vk::DescriptorPoolSize{vk::DescriptorType::eSampler, 1024},
};

// Set bits of a word, inline: std::popcount is a library call on targets
// built without the POPCNT instruction, and this runs on every lookup.
u32 CountBits(u32 v) {
    // The counts are added up in parallel: pairs of bits, then groups of four, then bytes, and the
    // multiplication sums the four bytes into the top one. For 0xFF the steps give 0xAA, 0x44,
    // 0x08 and 0x08080808, and the shift leaves 8. The sum is at most 32, so it cannot overflow
    // its byte.
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    return (((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
}

// Sixteen words each, compared inline (a memcmp call, or even a call of
// this, costs more than the comparison here).
[[gnu::always_inline]] inline bool SameWords16(const u32* a, const u32* b) {
    // Differences are gathered with XOR and OR and tested once after the loop, so there is no
    // branch per block. Both pointers must have sixteen readable words behind them, because no
    // length is passed; callers test sizes first. The loads are the unaligned kind, so word
    // alignment is enough.
    __m128i differ = _mm_setzero_si128();
    for (size_t i = 0; i < 16; i += 4) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        differ = _mm_or_si128(differ, _mm_xor_si128(x, y));
    }
    // A byte without a difference compares equal to zero and sets its bit in the mask, so 0xFFFF
    // means that all sixteen bytes of the gathered block are clear. One differing bit anywhere in
    // the 64 bytes clears at least one mask bit.
    return _mm_movemask_epi8(_mm_cmpeq_epi8(differ, _mm_setzero_si128())) == 0xFFFF;
}

// Sixteen words of `a` and of `b` both equal to those of `p`, in one pass.
[[gnu::always_inline]] inline bool SameWords16Twice(const u32* a, const u32* b, const u32* p) {
    __m128i differ = _mm_setzero_si128();
    for (size_t i = 0; i < 16; i += 4) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        differ = _mm_or_si128(differ, _mm_or_si128(_mm_xor_si128(x, z), _mm_xor_si128(y, z)));
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi8(differ, _mm_setzero_si128())) == 0xFFFF;
}

// The program's words copied out of guest memory, the whole range checked;
// false (with a Warning) when any of it is not mapped.
bool CopyGuestCode(std::span<const u32> guest, Shader::Stage stage, u64 hash,
                   std::vector<u32>& out) {
    // The output is sized before the read, so after a failure it holds the right number of words
    // but not the program. Callers must drop it on false. Lookup and NativeVertexSpirv pass the
    // same member vector, so a later copy replaces an earlier one.
    out.resize(guest.size());
    const u64 address = reinterpret_cast<u64>(guest.data());
    if (AmdGpu::GuestMemory::Read(address, out.data(), guest.size_bytes())) {
        return true;
    }
    LOG_WARNING(Render_Vulkan,
                "{} shader {:#x}: its code at {:#x} ({} words) is not mapped; the "
                "stage is not built",
                stage, hash, address, guest.size());
    return false;
}

} // namespace

// Moves the numbering on to where the next stage of the same pipeline starts. A stage with 2
// buffers, 3 images, 1 sampler and a user-data mask of 0b1011 moves the binding by 6, the buffer
// index by 2 and the user-data index by 3. It stands in for the advance that SPIR-V emission
// makes, so a stage answered from the cache must be advanced here once, and a stage just emitted
// must not be.
void AdvanceStageBindings(Shader::Backend::Bindings& bindings, const Shader::Info& info) {
    const u32 buffers = static_cast<u32>(info.buffers.size());
    bindings.binding +=
        buffers + static_cast<u32>(info.images.size()) + static_cast<u32>(info.samplers.size());
    bindings.buffer_index += buffers;
    bindings.user_data += CountBits(info.ud_mask);
}

// Hashes the raw bytes of the key, padding included, so keys must be filled the same way down to
// the byte for equal states to give equal hashes. The value identifies a pipeline in the log and
// in the stored data; PrepareNativeVariantLocked compares keys bytewise too.
u64 GraphicsKeyHash(const GraphicsPipelineKey& key) {
    return XXH3_64bits(&key, sizeof(key));
}

// Copies the answers out of the instance, so that forming a key needs just this small struct. The
// constructor that takes no instance is handed the same struct directly.
PipelineDeviceFacts MakeDeviceFacts(const Instance& instance) {
    PipelineDeviceFacts facts;
    facts.vertex_input_dynamic_state = instance.IsVertexInputDynamicStateSupported();
    facts.tessellation_shader = instance.GetFeatures().tessellationShader;
    facts.geometry_shader = instance.GetFeatures().geometryShader;
    facts.depth_clip_control = instance.IsDepthClipControlSupported();
    facts.nv_framebuffer_mixed_samples = instance.IsNvFramebufferMixedSamplesSupported();
    facts.amd_mixed_attachment_samples = instance.IsAmdMixedAttachmentSamplesSupported();
    return facts;
}

// Reports an attempt to take the lock on a thread that already holds it. Waiting would not end in
// that case, since the thread would be waiting for itself, so the error is raised as an exception.
void CacheMutex::ThrowOwned() {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "the pipeline cache's lock is already held by this thread");
}

// Names the cache mutex that this thread holds as a reader, or null. SharedHold sets it once the
// lock is taken and its destructor sets it back to null instead of restoring an earlier value, so
// shared holds must not be nested on one thread: the inner one would clear the mark of the outer
// one.
thread_local const CacheMutex* CacheMutex::t_shared_holder = nullptr;

// Takes the lock as a writer, sleeping while it is held. The loop reads the word afresh on each
// round and either claims a free word or marks itself as waiting and sleeps, so a wake-up is just
// a reason to look again and gives no right to the lock.
void CacheMutex::LockSlow() {
    for (;;) {
        u32 word = state.load(std::memory_order_relaxed);
        if ((word & (kWriter | kReaders)) == 0) {
            // The claim keeps the waiting bit, so that the later release still knows there are
            // sleepers to wake, and drops the writer-waiting bit, which this writer's turn has
            // used up. Other writers that wait set it again when they next look. Acquire order
            // makes the previous holder's writes visible here.
            if (state.compare_exchange_weak(word, (word & kWaiting) | kWriter,
                                            std::memory_order_acquire, std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        // Held: the waiting and writer-waiting bits set in one step, however
        // the count of readers moves meanwhile (readers that come now wait
        // behind this writer), then asleep until the word changes (the
        // release that clears the holder wakes every waiter). A lock freed
        // before the bits went on is taken on the next look; the bits keep
        // readers out until then.
        const u32 before = state.fetch_or(kWaiting | kWriterWaiting, std::memory_order_relaxed);
        if ((before & (kWriter | kReaders)) == 0) {
            continue;
        }
        // Sleeps only if the word still has the value that the fetch_or left. If the holder has
        // released in between, the word differs and the wait returns at once, so no wake-up is
        // lost between setting the bits and going to sleep.
        state.wait(before | kWaiting | kWriterWaiting, std::memory_order_relaxed);
    }
}

// Takes the lock as a reader. Entry depends on ReaderMayEnter, which also keeps readers out behind
// a waiting writer, so a steady stream of readers cannot starve one. The reader count sits in the
// lowest bits of the word, which is why entering is an addition of one.
void CacheMutex::LockSharedSlow() {
    for (;;) {
        u32 word = state.load(std::memory_order_relaxed);
        if (ReaderMayEnter(word)) {
            if (state.compare_exchange_weak(word, word + 1, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        // The waiting bit must be in the word before the thread sleeps, or a release would not
        // know that it has someone to wake. The exchange is made against the word judged above; if
        // it fails, the state has moved and entry may now be possible, so the loop starts over
        // instead of sleeping.
        if ((word & kWaiting) == 0 &&
            !state.compare_exchange_weak(word, word | kWaiting, std::memory_order_relaxed)) {
            continue;
        }
        state.wait(word | kWaiting, std::memory_order_relaxed);
    }
}

// One attempt at the writer lock that does not sleep: true means the lock is held, false means the
// writer-waiting bit is set and new readers stay out. The waiting bit is left alone, since the
// caller goes on polling and needs no wake-up. After a false result the caller must either try
// again or call withdraw_queued.
bool CacheMutex::TakeOrQueue() {
    // The holder the failed try saw may have left since: a free lock is
    // taken here, so that the try never goes away unqueued (readers coming
    // in while the writer serves would keep it out once more). The bit is
    // set only while the lock is held: on a free word it would keep readers
    // out for nothing.
    u32 word = state.load(std::memory_order_relaxed);
    // The word is loaded once before the loop, because a failed exchange writes the current value
    // back into it. Each round therefore judges the newest state without another load.
    for (;;) {
        if ((word & (kWriter | kReaders)) == 0) {
            if (state.compare_exchange_weak(word, (word & kWaiting) | kWriter,
                                            std::memory_order_acquire, std::memory_order_relaxed)) {
                return true;
            }
            continue;
        }
        // Another writer may have set the bit already. It is shared and not counted, so one set
        // bit speaks for every waiting writer and there is nothing to add.
        if ((word & kWriterWaiting) != 0 ||
            state.compare_exchange_weak(word, word | kWriterWaiting, std::memory_order_relaxed)) {
            return false;
        }
    }
}

void CacheMutex::withdraw_queued() {
    // The bit has no owner: every waiting writer sets the same bit, and the
    // lock already clears it without asking whose it is (a release's
    // exchange, a writer whose turn has come). So every waiting writer
    // already sets it again after it is cleared, and clearing it here
    // breaks no other writer's claim for longer than a release does:
    // - a writer asleep in lock() sleeps only with the waiting bit set as
    //   well, and every step that clears the waiting bit (a release, the
    //   last reader out, this one) wakes every sleeper; woken, the writer
    //   looks again and, with the lock still held, sets both bits in one
    //   fetch_or before it sleeps once more;
    // - a queued writer sets the bit again at its next refused try, which
    //   follows the next call of its hook.
    // Until then readers may come in, and the writer waits for them as it
    // waits for those it found; it is never kept out for good. Readers asleep
    // behind the bit are woken and get in at once. The writer bit and the
    // count of readers are left as they are: no holder is let in beside a
    // writer or put out. With the bit already clear (a release or another
    // writer's turn has come since the refusal) nothing changes.
    u32 word = state.load(std::memory_order_relaxed);
    // Both bits go in one exchange. The waiting bit may be cleared too because all sleepers are
    // woken right after, and those that still cannot enter set it again before they sleep. Waking
    // happens only if the bit was set in the word that was replaced.
    while ((word & kWriterWaiting) != 0) {
        if (state.compare_exchange_weak(word, word & ~(kWriterWaiting | kWaiting),
                                        std::memory_order_relaxed)) {
            if ((word & kWaiting) != 0) {
                state.notify_all();
            }
            return;
        }
    }
}

// Collects the switches once into a plain struct. They are not independent: with prepared_programs
// or shared_fetch_verify on, neither a repeated draw nor a repeated dispatch is kept, so
// repeated_dispatch has no effect then.
ProgramCacheOptions ProgramCacheOptions::FromEnvironment() {
    using namespace Common::Switch;
    ProgramCacheOptions options;
    options.prepared_programs = Exact(Env("ORVANE_PREPARED_PROGRAMS"));
    options.prepared_verify = Exact(Env("ORVANE_PREPARED_PROGRAMS_VERIFY"));
    options.prepared_two_entry = Exact(Env("ORVANE_PREPARED_PROGRAMS_TWO_ENTRY"));
    options.prepared_compute = Flag(Env("ORVANE_PREPARED_PROGRAMS_COMPUTE"));
    options.pipelines = PreparedPipelineOptions::FromEnvironment();
    options.shared_fetch_verify = Exact(Env("ORVANE_SHARED_FETCH_VERIFY"));
    options.repeated_dispatch = OnUnlessZero(Env("ORVANE_REPEATED_DISPATCH"));
    return options;
}

// The Info starts without user data, and Refresh then copies the words into the program's own
// array and points the Info at it. Since the Info refers to memory inside the same object, a
// Program must stay at one address; the cache holds it by unique_ptr, so moving the pointer
// between containers is harmless to it.
Program::Program(Shader::Stage stage, Shader::LogicalStage l_stage, const ShaderParams& params)
    : info{stage, l_stage, params.hash, reinterpret_cast<u64>(params.code.data()), {}} {
    Refresh(params);
}

// Tells whether a Refresh with these parameters would change nothing. The size tests must come
// before the word comparison, because SameWords16Twice reads sixteen words from each array without
// knowing their lengths. A different code address counts as a change even when the user data is
// the same.
bool Program::Current(const ShaderParams& params) const {
    // Without a table walker (which reads guest memory) or a synthetic
    // buffer, the flattened words are the user data: when both already
    // hold the words given, there is nothing to bring up to date.
    const u64 base = reinterpret_cast<u64>(params.code.data());
    return info.pgm_base == base && params.user_data.size() == user_data.size() &&
           info.user_data.data() == user_data.data() && info.user_data.size() == user_data.size() &&
           info.srt_info.walker_func == nullptr && Shader::g_synthetic_flat == nullptr &&
           info.flattened_ud_buf.size() == user_data.size() &&
           info.srt_info.flattened_bufsize_dw == user_data.size() &&
           SameWords16Twice(user_data.data(), info.flattened_ud_buf.data(),
                            params.user_data.data());
}

// Brings the Info up to date for the draw at hand and flattens its user data again. Wrote() is
// called when something is about to change, so the repeated draw and dispatch records, which
// compare the program's write count, stop holding. An unchanged program returns early and keeps
// them valid.
void Program::Refresh(const ShaderParams& params) {
    if (Current(params)) {
        return;
    }
    ++refreshes;
    Wrote();
    // The array is cleared first, so that shorter user data leaves zeros behind it and not words
    // of an earlier draw. With 4 words given, the first 4 are copied and the rest stay zero;
    // anything beyond the array's size is cut off.
    user_data = {};
    std::copy_n(params.user_data.begin(),
                std::min<size_t>(params.user_data.size(), user_data.size()), user_data.begin());
    info.user_data = user_data;
    info.pgm_base = reinterpret_cast<u64>(params.code.data());
    info.RefreshFlatBuf();
}

// Stores a compiled permutation at the given index and takes over its specialization. The version
// and write counts move and both memos are marked invalid, since they were filled against the
// earlier set of permutations. Growing the vector can move its elements, so references to a
// Module, or fetch pointers into one, must not be kept across this call.
void Program::InsertPermutation(vk::ShaderModule module, Shader::StageSpecialization&& spec,
                                size_t index, bool refused) {
    ++version;
    Wrote();
    if (prepared) {
        prepared->valid = false;
    }
    if (prepared_secondary) {
        prepared_secondary->valid = false;
    }
    // The index may lie beyond the end, because NextPermutation skips numbers that are already in
    // use. With two modules and the key for index 2 taken, the new one gets index 3, the vector
    // grows to four, and entry 2 stays default-made with an empty module handle.
    if (modules.size() <= index) {
        modules.resize(index + 1);
    }
    Module& entry = modules[index];
    // The shared copy of the fetch data is made before the specialization is moved from below.
    // Lookups hand out this shared pointer, so a draw need not copy the attribute list.
    entry.fetch = spec.fetch_data
                      ? std::make_shared<const Shader::Gcn::FetchShaderData>(*spec.fetch_data)
                      : nullptr;
    entry.module = module;
    entry.spec = std::move(spec);
    entry.refused = refused;
}

// Makes a cache without an instance or scheduler. Programs can still be looked up and translated;
// with an empty device handle CompileModule stops after the SPIR-V and returns an empty handle.
// The pipeline lookups assert that an instance is present.
PipelineCache::PipelineCache(vk::Device device_, const Shader::Profile& profile_,
                             const PipelineDeviceFacts& facts_, const ProgramCacheOptions& options_,
                             PipelinePersistence* persistence_)
    : device{device_}, profile{profile_}, facts{facts_}, options{options_},
      persistence{persistence_ != nullptr ? persistence_ : &default_persistence},
      pools{std::make_unique<Shader::Pools>()}, rebuild{MakeCacheRebuildState()} {}

PipelineCache::PipelineCache(const Instance& instance_, Scheduler& scheduler_,
                             AmdGpu::Liverpool* liverpool_, const ProgramCacheOptions& options_,
                             PipelinePersistence* persistence_)
    : instance{&instance_}, scheduler{&scheduler_}, liverpool{liverpool_},
      device{instance_.GetDevice()}, profile{MakeShaderProfile(instance_)},
      facts{MakeDeviceFacts(instance_)}, options{options_},
      persistence{persistence_ != nullptr ? persistence_ : &default_persistence} {
    desc_heap = std::make_unique<DescriptorHeap>(instance_, scheduler_.GetMasterSemaphore(),
                                                 kPoolSizes, 1024);
    pools = std::make_unique<Shader::Pools>();
    rebuild = MakeCacheRebuildState();
    auto [result, cache] = device.createPipelineCache(vk::PipelineCacheCreateInfo{});
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create pipeline cache: {}",
               ResultName(result));
    pipeline_cache = cache;
    try {
        // Warm-up receives this cache and may fill it, so it comes last, after the descriptor
        // heap, the shader pools, the rebuild state and the driver's pipeline cache exist. A
        // damaged entry ends the warm-up without failing construction: what was loaded before it
        // stays, and the rest is built on demand.
        persistence->WarmUp(*this);
    } catch (const Serialization::CorruptedEntry&) {
        LOG_WARNING(Render, "Shader cache: a damaged entry stopped the warm-up; the rest is "
                            "built while playing");
        std::fputs("Shader cache: a damaged entry stopped the warm-up early\n", stdout);
        std::fflush(stdout);
    }
}

// Tears down in order of use. Background compilation stops first, so nothing adds to the
// containers any more; then the pipelines go, then the shader modules they were built from, and
// then the driver cache and the descriptor heap.
PipelineCache::~PipelineCache() {
    async_compiler.reset();
    if (instance != nullptr) {
        PipelineCompilePool::Shutdown();
        scheduler->DrainRecording();
    }
    // Waits for the variant in hand; queued jobs are dropped unbuilt.
    native_colour_compiler.reset();
    // This index holds bare pointers to pipelines owned by the maps below, so it is emptied before
    // they are. The native variants are owned separately too; an ordinary pipeline merely points
    // at its variant.
    pipelines_by_module.clear();
    native_variants.clear();
    graphics_pipelines.clear();
    retired_compute_pipelines.clear();
    compute_pipelines.clear();
    // Without a device no module handle was created, so there is nothing to hand back to Vulkan,
    // and the remaining members are released by their own destructors.
    if (!device) {
        return;
    }
    const auto destroy_modules = [this](Program& program) {
        for (Program::Module& module : program.modules) {
            if (module.module) {
                device.destroyShaderModule(module.module);
            }
        }
    };
    // Modules have three owners here: live programs, native variants, and programs retired after a
    // missed guess. The retired ones were kept to this point, so their handles are destroyed here
    // and not when they were taken out of the map. Empty handles from refused or uncompiled
    // permutations are skipped.
    for (auto& [hash, program] : programs) {
        destroy_modules(*program);
    }
    for (const vk::ShaderModule module : native_modules) {
        device.destroyShaderModule(module);
    }
    for (const std::unique_ptr<Program>& program : retired_programs) {
        destroy_modules(*program);
    }
    retired_programs.clear();
    programs.clear();
    pools.reset();
    if (pipeline_cache) {
        device.destroyPipelineCache(pipeline_cache);
    }
    desc_heap.reset();
    if (instance != nullptr) {
        ReleaseParticleSortGuard(*instance);
    }
}

// Takes the writer lock, and on a thread with a lock service runs that service between attempts
// instead of sleeping, so the thread goes on doing the work others may wait for. Without a service
// it simply blocks. The mutex is already held when the adopting unique_lock is made; locking it
// again there would be an error.
std::unique_lock<CacheMutex> PipelineCache::LockExclusiveServicing() const {
    const AmdGpu::LockService service = AmdGpu::t_lock_service;
    if (service == nullptr) {
        return std::unique_lock{mutex};
    }
    for (u32 waits = 0;; ++waits) {
        if (mutex.try_lock_queued()) {
            return std::unique_lock{mutex, std::adopt_lock};
        }
        // Counted on the first refusal only, so the counter tells how many acquisitions met
        // contention, not how many times they tried.
        if (waits == 0) {
            ++const_cast<Counters&>(counters).contended_locks;
            // Only the command processor's back serves while it waits (for
            // its translation worker too, which hands its wait to the back).
            AmdGpu::LeanStats::g_l2.Add(AmdGpu::LeanStats::L2::LockServiceWaits);
        }
        try {
            const AmdGpu::LockServing serving{&mutex};
            service(AmdGpu::t_lock_service_ctx);
        } catch (...) {
            // The refused try queued this writer: a writer that leaves takes
            // its claim with it.
            mutex.withdraw_queued();
            throw;
        }
        // The first 64 rounds use the processor's pause hint, which suits a holder that is about
        // to leave. After that the thread yields its time slice, so that a holder waiting for a
        // processor can run.
        if (waits < 64) {
            __builtin_ia32_pause();
        } else {
            std::this_thread::yield();
        }
    }
}

// Takes the lock as a reader, with the same choice between sleeping and serving as the exclusive
// path. If the service throws, the constructor does not complete and the destructor does not run,
// so a lock that was not taken is not released. The thread's holder mark is set last, when the
// lock is held.
PipelineCache::SharedHold::SharedHold(const PipelineCache& cache) : mutex{cache.mutex} {
    const AmdGpu::LockService service = AmdGpu::t_lock_service;
    if (service == nullptr) {
        mutex.lock_shared();
    } else {
        for (u32 waits = 0; !mutex.try_lock_shared(); ++waits) {
            if (waits == 0) {
                ++const_cast<Counters&>(cache.counters).contended_locks;
                AmdGpu::LeanStats::g_l2.Add(AmdGpu::LeanStats::L2::LockServiceWaits);
            }
            {
                const AmdGpu::LockServing serving{&mutex};
                service(AmdGpu::t_lock_service_ctx);
            }
            if (waits < 64) {
                __builtin_ia32_pause();
            } else {
                std::this_thread::yield();
            }
        }
    }
    CacheMutex::t_shared_holder = &mutex;
}

PipelineCache::SharedHold::~SharedHold() {
    CacheMutex::t_shared_holder = nullptr;
    mutex.unlock_shared();
}

// Maintains the reverse index from a shader module to the pipelines built with it, which
// ReplaceShader uses to find what must be rebuilt. Stages without a module are skipped, and a
// pipeline that uses one module in two stages is listed once. The pointers are bare, so
// ForgetPipeline must run before a listed pipeline is given up.
void PipelineCache::RegisterModules(Pipeline& pipeline,
                                    std::span<const vk::ShaderModule> stage_modules) {
    for (const vk::ShaderModule module : stage_modules) {
        if (!module) {
            continue;
        }
        std::vector<Pipeline*>& list = pipelines_by_module[static_cast<VkShaderModule>(module)];
        if (std::find(list.begin(), list.end(), &pipeline) == list.end()) {
            list.push_back(&pipeline);
        }
    }
}

// The result views the vector inside the index, so it is valid only until a pipeline is registered
// or forgotten. An unknown module gives an empty span and adds no entry.
std::span<Pipeline* const> PipelineCache::PipelinesOfModule(vk::ShaderModule module) const {
    const auto it = pipelines_by_module.find(static_cast<VkShaderModule>(module));
    if (it == pipelines_by_module.end()) {
        return {};
    }
    return it->second;
}

// Answers a draw from the cheapest source that still holds. Finished background pipelines are
// published first, so that this very draw can find them. With prepared pipelines off, the last
// draw's record is tried before the full lookup; with them on, a prepared entry is tried instead.
// A null result means the draw is skipped: it was refused, its pipeline is pending, or the
// pipeline is unusable.
GraphicsPipeline* PipelineCache::GraphicsLookupLocked(const AmdGpu::Regs& regs) {
    ASSERT_MSG(instance != nullptr, "A graphics lookup on a cache without a device");
    kept_answer_served = 0;
    if (async_compiler && counters.pending_pipelines != 0 && async_compiler->HasCompleted()) {
        PublishAsyncPipelines();
    }
    if (!options.pipelines.enabled) {
        if (GraphicsPipeline* const repeated = RepeatedDrawHolds(regs)) {
            // A nonzero value tells the caller that the answer came from the kept record with this
            // serial. It is reset to zero at the top of each lookup, so an answer from any other
            // path is not taken for a repeat.
            kept_answer_served = repeated_draw.serial;
            return repeated;
        }
        bool inserted = false;
        bool rejected = false;
        GraphicsPipeline* const result = NormalGraphicsLookup(regs, inserted, rejected);
        // Records left over by a failed repeat check are valid for this lookup alone. The guest
        // may put another program at the same address before the next draw, so what was not
        // consumed is dropped here.
        prefound = {};
        KeepRepeatedDraw(regs, result, inserted);
        return result;
    }
    PreparedGraphicsState state;
    bool eligible = false;
    PreparedPipelineEntry* const entry = TryPreparedPipeline(regs, state, eligible);
    if (entry != nullptr && !options.pipelines.verify) {
        return entry->pipeline->Usable() ? entry->pipeline : nullptr;
    }
    // Selections noted for an earlier draw are cleared, so that what the full lookup notes
    // describes this draw alone when the prepared entry is seeded from it.
    if (eligible) {
        stage_selections = {};
    }
    bool inserted = false;
    bool rejected = false;
    GraphicsPipeline* const result = NormalGraphicsLookup(regs, inserted, rejected);
    // An entry reaches this point only in verify mode, where the full lookup has run beside it and
    // the two must agree. A draw that is merely eligible seeds a new entry, but not when its
    // pipeline was just inserted or the draw was rejected; such a draw can seed one when it comes
    // again.
    if (entry != nullptr) {
        ASSERT_MSG(!rejected, "PreparedPipelines hit a draw the original path rejects");
        VerifyPreparedPipeline(*entry, result, inserted);
    } else if (eligible && !inserted && !rejected) {
        const auto found = graphics_pipelines.find(graphics_key);
        SeedPreparedPipeline(state,
                             found != graphics_pipelines.end() ? found->second.get() : nullptr);
    }
    return result;
}

namespace {

// The stages of a draw without geometry or tessellation, in the order the
// stage pass resolves them.
constexpr std::array<std::pair<Shader::Stage, Shader::LogicalStage>, 2> kPlainStages{{
    {Shader::Stage::Fragment, Shader::LogicalStage::Fragment},
    {Shader::Stage::Vertex, Shader::LogicalStage::Vertex},
}};

} // namespace

// Decides whether the draw just before can answer this one, and if so restores the members a full
// lookup would have left. The checks run from cheap to dear: pointers and counters, then the
// register words if the file was written, then the guest's program records. Any doubt returns
// null, which merely costs the full lookup.
GraphicsPipeline* PipelineCache::RepeatedDrawHolds(const AmdGpu::Regs& regs) {
    RepeatedDraw& kept = repeated_draw;
    // Records are handed on within one lookup only: the lookup that follows
    // a miss empties them again.
    // (Whether the upscaler is wanted is read once a process: it needs no
    // check.)
    if (kept.regs != &regs || kept.programs_epoch != programs_epoch ||
        kept.prepared_generation != prepared_generation || Shader::g_synthetic_flat != nullptr ||
        !kept.pipeline->Usable() ||
        kept.hud_address != Dlss::g_hud_addr.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    // Written since, perhaps with the same words (a game sets its state
    // again for every draw): the words the passes read decide.
    const bool rewritten = kept.generation != regs.WriteGeneration();
    if (rewritten && !SamePlainDrawKeyWords(regs, kept.words)) {
        return nullptr;
    }
    // The records read so far, handed on only when a later stage fails.
    std::array<AmdGpu::FoundBinaryInfo, 2> read;
    for (size_t i = 0; i < kept.stages.size(); ++i) {
        const RepeatedDraw::Stage& stage = kept.stages[i];
        // An address of zero marks a stage that had no program when the record was made, such as a
        // depth-only draw without a fragment shader. It has no record or program to check.
        if (stage.address == 0) {
            continue;
        }
        // The guest may have put another program at the same address.
        const AmdGpu::FoundBinaryInfo found =
            AmdGpu::SearchBinaryInfoExpecting(stage.address, stage.record_offset);
        // The program as it was kept: its write count covers its
        // permutations and every refresh of its Info, so while it holds (and
        // the Info still shows its own words, flattened into the same buffer,
        // not lent, for the same code) the Info holds the file's unchanged
        // user data.
        const Program& program = *stage.program;
        if (!found.Found() || found.info.Hash() != stage.hash ||
            found.info.LengthDwords() != stage.length || program.writes != stage.writes ||
            runtime_serials[static_cast<size_t>(kPlainStages[i].second)] != stage.runtime_serial ||
            program.info.pgm_base != stage.address ||
            program.info.user_data.data() != program.user_data.data() ||
            program.info.flattened_ud_buf.data() != stage.flat) [[unlikely]] {
            // The stage pass takes the records read so far.
            for (size_t j = 0; j < i; ++j) {
                if (kept.stages[j].address != 0) {
                    prefound[j] = {kept.stages[j].address, read[j]};
                }
            }
            prefound[i] = {stage.address, found};
            return nullptr;
        }
        read[i] = found;
    }
    if (rewritten) {
        // The words were equal although the file had been written. Recording the new generation
        // lets the next draw skip the word comparison if nothing is written in between.
        kept.generation = regs.WriteGeneration();
        ++counters.repeated_by_words;
    }
    // What the plain lookup's map hit leaves.
    translate_ms = 0;
    refused_stage = false;
    fetch_data.reset();
    // The key, infos and modules may have been changed since by other work on this cache, a
    // compute lookup for one, which stores into slot 0 of both arrays. They are therefore restored
    // in full, as code after the lookup reads them.
    graphics_key = kept.key;
    KeyColoursWritten();
    infos = kept.infos;
    modules = kept.modules;
    return kept.pipeline;
}

// Records the lookup just made so that an identical draw can skip it. The register pointer is
// cleared first and set last, so every early return leaves an empty record. The serial advances
// even when nothing is kept, so a serial given out earlier does not match a later record.
void PipelineCache::KeepRepeatedDraw(const AmdGpu::Regs& regs, GraphicsPipeline* pipeline,
                                     bool inserted) {
    RepeatedDraw& kept = repeated_draw;
    kept.regs = nullptr;
    kept.serial = ++kept_serials;
    // Draws are kept only when the later check can cover what they depend on. Fetch data comes
    // from guest memory that the record does not compare, and stages beyond vertex and fragment
    // are not in its two slots. A new pipeline is not kept either, so recording starts with the
    // second draw of a state.
    if (pipeline == nullptr || inserted || options.prepared_programs ||
        options.shared_fetch_verify || fetch_data || Shader::g_synthetic_flat != nullptr ||
        regs[Reg::VgtShaderStagesEn] != 0) {
        return;
    }
    for (size_t i = 0; i < kept.stages.size(); ++i) {
        RepeatedDraw::Stage& stage = kept.stages[i];
        const size_t slot = static_cast<size_t>(kPlainStages[i].second);
        const Shader::Info* const info = infos[slot];
        stage = {};
        if (info == nullptr) {
            // Only the fragment stage may be unbound, and only without a
            // program address (a refused one rejects the draw).
            if (ProgramAddress(regs, ProgramRegister(kPlainStages[i].first)) != 0) {
                return;
            }
            continue;
        }
        Program* const program = FindProgram(info->pgm_hash);
        // The Info must be the one owned by the program now in the map, or the write count read
        // below would belong to another object. Programs with a table walker or a fetch shader
        // read guest memory that can change without a register write, and programs watched by the
        // upscaler hooks have to go through the full path.
        if (program == nullptr || &program->info != info || info->has_fetch_shader ||
            info->srt_info.walker_func != nullptr || Dlss::HooksWatch(info->pgm_hash)) {
            return;
        }
        const u32 lo = ProgramRegister(kPlainStages[i].first);
        const u64 address = ProgramAddress(regs, lo);
        const AmdGpu::FoundBinaryInfo found = AmdGpu::SearchBinaryInfo(address);
        if (!found.Found() || found.info.Hash() != info->pgm_hash) {
            return;
        }
        // Its Info holds the file's user data now (the check reads its
        // write count from here on).
        ShaderParams params;
        params.user_data = {&regs.reg_array[lo + Reg::UserDataFromLo], 16};
        params.code = {reinterpret_cast<const u32*>(static_cast<uintptr_t>(address)),
                       found.info.LengthDwords()};
        // Two draws can share a program with different user data. If the Info has already moved on
        // to other words, its write count would vouch for the wrong data, so nothing is kept.
        if (!program->Current(params)) {
            return;
        }
        stage.address = address;
        stage.hash = info->pgm_hash;
        stage.length = found.info.LengthDwords();
        stage.record_offset = found.address - address;
        stage.program = program;
        stage.writes = program->writes;
        stage.flat = program->info.flattened_ud_buf.data();
        stage.runtime_serial = runtime_serials[slot];
    }
    kept.generation = regs.WriteGeneration();
    CopyPlainDrawKeyWords(regs, kept.words);
    kept.programs_epoch = programs_epoch;
    kept.prepared_generation = prepared_generation;
    kept.hud_address = Dlss::g_hud_addr.load(std::memory_order_relaxed);
    kept.key = graphics_key;
    kept.infos = infos;
    kept.modules = modules;
    kept.pipeline = pipeline;
    kept.regs = &regs;
}

// Forms the key and looks it up in the map. Two outputs separate the null results: rejected says
// that the draw cannot be served with this state, while inserted says that the key was new and a
// build was started or finished here. The entry is inserted before the pipeline exists, so an
// empty pointer in the map stands for a pending build.
GraphicsPipeline* PipelineCache::NormalGraphicsLookup(const AmdGpu::Regs& regs, bool& inserted_out,
                                                      bool& rejected) {
    translate_ms = 0;
    if (!RefreshGraphicsKey(regs)) {
        rejected = true;
        return nullptr;
    }
    auto [it, inserted] = graphics_pipelines.try_emplace(graphics_key);
    inserted_out = inserted;
    if (!inserted) {
        // An empty entry belongs to a build queued by an earlier draw with the same key. This draw
        // is counted as waiting and skipped; queuing again is avoided just because the entry
        // exists.
        if (!it->second) {
            ++counters.pending_draws;
            ShaderReport::g_counters[ShaderReport::DrawsWaited].fetch_add(
                1, std::memory_order_relaxed);
        }
        GraphicsPipeline* const pipeline = it->second.get();
        return pipeline != nullptr && pipeline->Usable() ? pipeline : nullptr;
    }
    const u64 hash = GraphicsKeyHash(graphics_key);
    LOG_INFO(Render_Vulkan, "Compiling graphics pipeline {:#x}", hash);
    // A draw that clears depth or stencil is never skipped.
    if (AsyncPipelinesEnabled() && !async_stopped && (regs[kDbRenderControl] & 3) == 0) {
        QueueAsyncPipeline(hash);
        fetch_data.reset();
        ++counters.pending_draws;
        ShaderReport::g_counters[ShaderReport::DrawsWaited].fetch_add(1, std::memory_order_relaxed);
        ShaderReport::g_counters[ShaderReport::TranslateNs].fetch_add(
            static_cast<u64>(translate_ms * 1'000'000.0), std::memory_order_relaxed);
        return nullptr;
    }
    const Clock::time_point start = Clock::now();
    GraphicsSerializationSupport support;
    auto pipeline = std::make_unique<GraphicsPipeline>(
        *instance, *scheduler, *desc_heap, profile, graphics_key, pipeline_cache, infos,
        runtime_infos, fetch_data, modules, support, false);
    GraphicsPipeline* const built = pipeline.get();
    // The iterator from the insertion above is still in use, so nothing between the two points may
    // insert into or erase from this map. The raw pointer was taken before the move, since the
    // local owner is empty afterwards.
    it.value() = std::move(pipeline);
    RegisterModules(*built, modules);
    persistence->RegisterPipelineData(graphics_key, hash, support);
    ++counters.pipelines_built;
    fetch_data.reset();
    NoteCompiledPipeline(hash, translate_ms, MillisecondsSince(start), 0, false);
    // A pipeline the driver did not accept stays in the map. Later draws with its key find it, see
    // that it is unusable and are skipped, so the failed build is not repeated for every draw.
    return built->Usable() ? built : nullptr;
}

GraphicsPipeline* PipelineCache::GetGraphicsPipeline() {
    const auto lock = LockExclusiveServicing();
    return GetGraphicsPipelineLocked();
}

GraphicsPipeline* PipelineCache::GetGraphicsPipelineLocked() {
    ASSERT_MSG(liverpool != nullptr, "A graphics lookup without a command processor");
    return GraphicsLookupLocked(liverpool->DrawRegs());
}

ComputePipeline* PipelineCache::GetComputePipeline() {
    const auto lock = LockExclusiveServicing();
    return GetComputePipelineLocked();
}

// The compute counterpart of the graphics lookup, built in the call that first sees the key and
// without a pending state in the map. The kept dispatch is dropped before the full lookup, since
// that overwrites the shared members, and a new record is made only on a usable map hit, so the
// second dispatch is the first that can be kept.
ComputePipeline* PipelineCache::GetComputePipelineLocked() {
    ASSERT_MSG(instance != nullptr, "A compute lookup on a cache without a device");
    if (ComputePipeline* const repeated = RepeatedDispatchHolds()) {
        return repeated;
    }
    repeated_dispatch.pipeline = nullptr;
    if (!RefreshComputeKey()) {
        return nullptr;
    }
    auto [it, inserted] = compute_pipelines.try_emplace(compute_key);
    if (!inserted) {
        ComputePipeline* const pipeline = it->second.get();
        // The pipeline exists but its compilation was put off. Now that a dispatch wants it, the
        // deferred work is brought forward before usability is judged.
        if (pipeline->HasDeferred()) {
            pipeline->PromoteDeferredSlow();
        }
        if (!pipeline->Usable()) {
            return nullptr;
        }
        KeepRepeatedDispatch(pipeline);
        return pipeline;
    }
    LOG_INFO(Render_Vulkan, "Compiling compute pipeline {:#x}", compute_key);
    ComputeSerializationSupport support;
    auto pipeline = std::make_unique<ComputePipeline>(*instance, *scheduler, *desc_heap, profile,
                                                      pipeline_cache, compute_key, *infos[0],
                                                      modules[0], support, false);
    ComputePipeline* const built = pipeline.get();
    it.value() = std::move(pipeline);
    RegisterModules(*built, std::span{&modules[0], 1});
    persistence->RegisterPipelineData(compute_key, support);
    ++counters.pipelines_built;
    return built->Usable() ? built : nullptr;
}

namespace {

// Record indices of the compute program's address and user data (SH
// offset minus 0x200).
constexpr u32 kComputePgmLo = 0x0C, kComputePgmHi = 0x0D, kComputeUserData = 0x40;

// The two registers hold the address in units of 256 bytes, so the joined value is shifted left by
// eight and cut to 48 bits. With a high word of 0x1 and a low word of 0x00123400, the result is
// 0x10012340000.
u64 ComputeProgramAddress(const AmdGpu::ComputeProgram& program) {
    return ((u64{program.regs[kComputePgmHi]} << 32 | program.regs[kComputePgmLo]) << 8) &
           ((u64{1} << 48) - 1);
}

} // namespace

// Checks the last dispatch's record against the current compute registers and program. There is no
// write generation to rely on here, so the listed registers and the sixteen user-data words are
// compared by value on every call. The null and epoch tests come first because the kept pointers
// are followed further down.
ComputePipeline* PipelineCache::RepeatedDispatchHolds() {
    RepeatedDispatch& kept = repeated_dispatch;
    if (kept.pipeline == nullptr || kept.program_regs != compute_program ||
        kept.programs_epoch != programs_epoch || kept.prepared_generation != prepared_generation ||
        Shader::g_synthetic_flat != nullptr) {
        return nullptr;
    }
    const auto& regs = compute_program->regs;
    for (size_t i = 0; i < kept.regs.size(); ++i) {
        if (regs[RepeatedDispatch::kRegs[i]] != kept.regs[i]) {
            return nullptr;
        }
    }
    if (std::memcmp(&regs[kComputeUserData], kept.user_data.data(), sizeof(kept.user_data)) != 0) {
        return nullptr;
    }
    const Program& program = *kept.program;
    ComputePipeline& pipeline = *kept.pipeline;
    // The write count covers changes made to the program, while the pointer comparisons catch an
    // Info that now shows another array or buffer. A pipeline with deferred work is left to the
    // full lookup, which is where it gets promoted.
    if (program.writes != kept.writes ||
        runtime_serials[static_cast<size_t>(Shader::LogicalStage::Compute)] !=
            kept.runtime_serial ||
        program.info.pgm_base != kept.address ||
        program.info.user_data.data() != program.user_data.data() ||
        program.info.flattened_ud_buf.data() != kept.flat || pipeline.HasDeferred() ||
        !pipeline.Usable()) {
        return nullptr;
    }
    // The guest may have put another program at the same address.
    const AmdGpu::FoundBinaryInfo found =
        AmdGpu::SearchBinaryInfoExpecting(kept.address, kept.record_offset);
    if (!found.Found() || found.info.Hash() != kept.hash ||
        found.info.LengthDwords() != kept.length) {
        return nullptr;
    }
    // What the plain lookup's map hit leaves.
    compute_key = kept.key;
    infos[0] = kept.info;
    modules[0] = kept.module;
    fetch_data.reset();
    ++counters.repeated_dispatches;
    return kept.pipeline;
}

// Keeps a dispatch served by an existing pipeline. The pipeline pointer marks the record as valid,
// so it is cleared first and stored last, and any early return leaves nothing to match. The
// exclusions are those of the repeated draw: whatever reads guest memory beyond the program record
// cannot be vouched for by register values.
void PipelineCache::KeepRepeatedDispatch(ComputePipeline* pipeline) {
    RepeatedDispatch& kept = repeated_dispatch;
    kept.pipeline = nullptr;
    const Shader::Info* const info = infos[0];
    if (!options.repeated_dispatch || options.prepared_programs || options.shared_fetch_verify ||
        fetch_data || Shader::g_synthetic_flat != nullptr || info == nullptr ||
        pipeline->HasDeferred()) {
        return;
    }
    Program* const program = FindProgram(info->pgm_hash);
    if (program == nullptr || &program->info != info || info->has_fetch_shader ||
        info->srt_info.walker_func != nullptr || Dlss::HooksWatch(info->pgm_hash)) {
        return;
    }
    const u64 address = ComputeProgramAddress(*compute_program);
    const AmdGpu::FoundBinaryInfo found = AmdGpu::SearchBinaryInfo(address);
    if (!found.Found() || found.info.Hash() != info->pgm_hash) {
        return;
    }
    // Its Info holds the record's user data now (the check reads its write
    // count from here on).
    ShaderParams params;
    params.user_data = {&compute_program->regs[kComputeUserData], 16};
    params.code = {reinterpret_cast<const u32*>(static_cast<uintptr_t>(address)),
                   found.info.LengthDwords()};
    if (!program->Current(params)) {
        return;
    }
    kept.program_regs = compute_program;
    for (size_t i = 0; i < kept.regs.size(); ++i) {
        kept.regs[i] = compute_program->regs[RepeatedDispatch::kRegs[i]];
    }
    std::memcpy(kept.user_data.data(), &compute_program->regs[kComputeUserData],
                sizeof(kept.user_data));
    kept.address = address;
    kept.hash = info->pgm_hash;
    kept.length = found.info.LengthDwords();
    kept.record_offset = found.address - address;
    kept.program = program;
    kept.writes = program->writes;
    kept.flat = program->info.flattened_ud_buf.data();
    kept.runtime_serial = runtime_serials[static_cast<size_t>(Shader::LogicalStage::Compute)];
    kept.programs_epoch = programs_epoch;
    kept.prepared_generation = prepared_generation;
    kept.key = compute_key;
    kept.info = info;
    kept.module = modules[0];
    kept.pipeline = pipeline;
}

// Removes the pipeline from every module's list by comparing addresses; it does not look inside
// the pipeline. The lists themselves stay, possibly empty. It walks the whole index, which suits
// the rare replacement or retirement but not a path taken per draw.
void PipelineCache::ForgetPipeline(const Pipeline& pipeline) {
    for (auto& [module, list] : pipelines_by_module) {
        std::erase(list, &pipeline);
    }
}

// Swaps a shader module for one built from new SPIR-V and drops the pipelines that used the old
// one, so the next lookup builds them again. The result is empty if no permutation had the module.
// The permutation keeps its index and specialization, so stage keys do not change.
std::optional<vk::ShaderModule> PipelineCache::ReplaceShader(vk::ShaderModule old_module,
                                                             std::span<const u32> spirv) {
    std::optional<vk::ShaderModule> result;
    // The closure refers to this call's locals and its result is read after it, so the posted form
    // must have run to its end before PostTimed returns.
    const auto work = [&] {
        if (scheduler != nullptr) {
            scheduler->Finish();
        }
        // The GPU and the background builders are brought to rest before anything is destroyed,
        // since any of them may still use the old module. This happens before the lock is taken,
        // so the lock is not held through these waits.
        WaitAsyncIdle();
        PipelineCompilePool::WaitIdle();
        WaitNativeColourIdle();
        const std::unique_lock lock{mutex};
        // The generation moves before any pipeline goes. The kept draw and dispatch hold bare
        // pointers to pipelines and compare this number before following them. Below, the
        // program's version, write count and memos are invalidated for the same reason at the
        // level of a single stage.
        ++prepared_generation;
        for (auto& [hash, program] : programs) {
            for (Program::Module& module : program->modules) {
                if (module.module != old_module) {
                    continue;
                }
                ++program->version;
                program->Wrote();
                for (auto* memo : {program->prepared.get(), program->prepared_secondary.get()}) {
                    if (memo != nullptr) {
                        memo->valid = false;
                    }
                }
                vk::ShaderModule replacement{};
                if (device) {
                    device.destroyShaderModule(old_module);
                    replacement = CompileSPV(spirv, device);
                }
                module.module = replacement;
                result = replacement;
            }
        }
        const auto listed = pipelines_by_module.find(static_cast<VkShaderModule>(old_module));
        if (listed == pipelines_by_module.end()) {
            return;
        }
        // A copy, because ForgetPipeline removes entries from the very list that would otherwise
        // be walked here.
        const std::vector<Pipeline*> built = listed->second;
        for (Pipeline* const pipeline : built) {
            ForgetPipeline(*pipeline);
            if (pipeline->IsCompute()) {
                // The key is copied out first, since erasing the map entry destroys the pipeline
                // that holds it. The entry is erased only if it still owns this exact pipeline;
                // the same key may by now belong to another one, and a retired compute pipeline is
                // no longer in the map at all.
                const ComputePipelineKey key = static_cast<ComputePipeline*>(pipeline)->Key();
                const auto it = compute_pipelines.find(key);
                if (it != compute_pipelines.end() && it->second.get() == pipeline) {
                    compute_pipelines.erase(it);
                }
            } else {
                const GraphicsPipelineKey key = static_cast<GraphicsPipeline*>(pipeline)->Key();
                const auto it = graphics_pipelines.find(key);
                if (it != graphics_pipelines.end() && it->second.get() == pipeline) {
                    graphics_pipelines.erase(it);
                }
            }
        }
    };
    if (liverpool != nullptr) {
        // The game's main thread times the posted replacement under the
        // census as it times the caches' postings.
        Common::FaultMonitor::PostTimed(
            [this](auto& frame) { liverpool->SendCommand<true>(frame); }, work);
    } else {
        work();
    }
    return result;
}

// Withdraws a program compiled ahead of time on a guess that its first live use did not match. Its
// pipelines and the program move to retired lists instead of being destroyed: nothing here waits
// for the GPU, so work already recorded keeps valid handles until the cache is destroyed. The hash
// is also written out, so that it is known beyond this run.
void PipelineCache::RetirePrecompiled(u64 hash) {
    const auto it = programs.find(hash);
    if (it == programs.end()) {
        return;
    }
    const size_t permutations = it->second->modules.size();
    u32 retired = 0;
    u32 dropped = 0;
    for (size_t j = 0; j < permutations; ++j) {
        // A compute pipeline's key is simply its stage key, so the pipelines of a program can be
        // found by counting through its permutations. Many will be absent, since a permutation
        // gets a pipeline only when one is asked for.
        const auto found = compute_pipelines.find(StageKey(hash, j));
        if (found == compute_pipelines.end()) {
            continue;
        }
        ComputePipeline& pipeline = *found->second;
        if (pipeline.HasDeferred() && pipeline.CancelDeferred()) {
            ++dropped;
        }
        ForgetPipeline(pipeline);
        retired_compute_pipelines.push_back(std::move(found.value()));
        compute_pipelines.erase(found);
        ++retired;
    }
    // The stage keys of the retired program stay marked as used. If its permutations 0 and 1 are
    // recorded there, the program compiled in its place starts at index 2, so its keys cannot be
    // confused with the retired ones. ProgramsChanged then makes the lookups kept for the old
    // program fail their epoch test.
    retired_programs.push_back(std::move(it.value()));
    programs.erase(it);
    ProgramsChanged();
    retired_precompiled.insert(hash);
    persistence->AppendPrecompileHash("precompile-retired.txt", hash);
    LOG_INFO(Render_Vulkan,
             "PrecompiledUse: cs_{:#x} retired after a live miss ({} permutations, {} pipelines, "
             "{} queued compiles dropped; retired so far {})",
             hash, permutations, retired, dropped, retired_programs.size());
}

// Adds one finished build to the totals and the shared report. A build made during a frame counts
// translation plus creation, because the draw waited for both. A background build counts creation
// alone, its translation having been added when it was queued.
void PipelineCache::NoteCompiledPipeline(u64 hash, double translate, double create, u32 queued,
                                         bool async) {
    using namespace ShaderReport;
    ++counters.compiles;
    counters.translate_ms_total += translate;
    counters.create_ms_total += create;
    counters.create_ms_max = std::max(counters.create_ms_max, create);
    // The report's counters are whole nanoseconds: 1.5 ms becomes 1,500,000, and any fraction of a
    // nanosecond is cut off.
    const auto ns = [](double ms) { return static_cast<u64>(ms * 1'000'000.0); };
    if (async) {
        g_counters[BackgroundCount].fetch_add(1, std::memory_order_relaxed);
        g_counters[BackgroundNs].fetch_add(ns(create), std::memory_order_relaxed);
        AtomicMax(g_counters[BackgroundMaxNs], ns(create));
    } else {
        g_counters[FrameCount].fetch_add(1, std::memory_order_relaxed);
        g_counters[FrameNs].fetch_add(ns(translate + create), std::memory_order_relaxed);
        AtomicMax(g_counters[FrameMaxNs], ns(translate + create));
        g_counters[TranslateNs].fetch_add(ns(translate), std::memory_order_relaxed);
    }
    Report();
    LOG_INFO(Render_Vulkan,
             "PipelineCompile: hash={:#x} translate_ms={:.2f} create_ms={:.2f} queued={} async={}",
             hash, translate, create, queued, async);
    if (counters.compiles % 64 == 0) {
        LOG_INFO(Render_Vulkan,
                 "PipelineCompileSummary: n={} translate_ms_total={:.1f} create_ms_total={:.1f} "
                 "max_create_ms={:.2f} skipped_draws={}",
                 counters.compiles, counters.translate_ms_total, counters.create_ms_total,
                 counters.create_ms_max, counters.pending_draws);
    }
}

Program* PipelineCache::FindProgram(u64 hash) const {
    const auto it = programs.find(hash);
    return it == programs.end() ? nullptr : it->second.get();
}

// Fills the runtime information for one stage in that stage's own slot and returns a reference
// into it. The slot's serial moves only when it is rewritten; when the memo shows the same inputs,
// the old contents and serial stand, and that is what lets a kept lookup hold for the next draw.
Shader::RuntimeInfo& PipelineCache::BuildRuntimeInfo(const AmdGpu::Regs& regs, Shader::Stage stage,
                                                     Shader::LogicalStage l_stage) {
    const size_t slot = static_cast<size_t>(l_stage);
    Shader::RuntimeInfo& info = runtime_infos[slot];
    if (stage == Shader::Stage::Compute) {
        ASSERT_MSG(compute_program != nullptr, "A compute lookup without a compute program");
        FillComputeRuntimeInfo(info, *compute_program);
        RuntimeSlotWritten(slot);
        return info;
    }
    // Taken from the stages already resolved for this draw, and null when there is no hull stage.
    // The hull stage must therefore be resolved before the stages whose information depends on it.
    const Shader::Info* hull =
        infos[static_cast<size_t>(Shader::LogicalStage::TessellationControl)];
    StageInputMemo& memo = stage_inputs[slot];
    if (options.prepared_programs && memo.Same(regs, stage, l_stage, graphics_key)) {
        ++stage_input_counters.kept;
        // In verify mode the information is filled again into a fresh object and compared with the
        // kept one byte by byte, so a register that the memo fails to cover shows up as an
        // assertion.
        if (options.prepared_verify) {
            Shader::RuntimeInfo fresh;
            FillStageRuntimeInfo(fresh, regs, stage, l_stage, hull, graphics_key, profile, facts);
            ASSERT_MSG(std::memcmp(&fresh, &info, sizeof(info)) == 0,
                       "Kept runtime information differs from a fresh fill: stage={} as {}", stage,
                       static_cast<u32>(l_stage));
            ++stage_input_counters.verified;
        }
        return info;
    }
    FillStageRuntimeInfo(info, regs, stage, l_stage, hull, graphics_key, profile, facts,
                         ShaderFiles::DumpEnabled());
    RuntimeSlotWritten(slot);
    if (options.prepared_programs) {
        memo.Keep(regs, stage, l_stage, graphics_key);
    }
    if (l_stage == Shader::LogicalStage::Fragment) {
        KeyColoursWritten();
    }
    return info;
}

// Finds the first free permutation number at or after the given one. With 0, 1 and 3 in use, a
// search from 0 gives 2 and a search from 3 gives 4. Numbers stay taken for the life of the set
// even when their program is retired, so a result may lie past the program's module count.
size_t PipelineCache::NextPermutation(u64 hash, size_t from) const {
    size_t index = from;
    while (used_stage_keys.contains(StageKey(hash, index))) {
        ++index;
    }
    return index;
}

// Returns the address of the module's shared pointer, or null when the permutation has no fetch
// data. That address lies inside the program's module vector, so it must be used before another
// permutation is inserted. In verify mode the shared copy is compared with the one in the
// specialization first.
const std::shared_ptr<const Shader::Gcn::FetchShaderData>*
PipelineCache::SharedFetchMetadata(const Program::Module& module) {
    const auto* const shared_fetch = module.fetch ? &module.fetch : nullptr;
    if (!options.shared_fetch_verify) {
        return shared_fetch;
    }
    const std::optional<Shader::Gcn::FetchShaderData>& own = module.spec.fetch_data;
    ASSERT_MSG(static_cast<bool>(module.fetch) == own.has_value(), "SharedFetch presence mismatch");
    if (own) {
        const Shader::Gcn::FetchShaderData& shared = *module.fetch;
        ASSERT_MSG(shared.size == own->size &&
                       shared.vertex_offset_sgpr == own->vertex_offset_sgpr &&
                       shared.instance_offset_sgpr == own->instance_offset_sgpr &&
                       shared.attributes.size() == own->attributes.size(),
                   "SharedFetch header mismatch");
        ASSERT_MSG(shared.attributes == own->attributes, "SharedFetch attribute mismatch");
    }
    SharedFetchCounters& c = shared_fetch_counters;
    ++c.verified;
    c.nonempty += own ? 1 : 0;
    if (c.verified % 262144 == 0) {
        LOG_INFO(Render_Vulkan, "SharedFetch: verified={} nonempty={} empty={}", c.verified,
                 c.nonempty, c.verified - c.nonempty);
    }
    return shared_fetch;
}

// Turns a known permutation into an answer and advances the bindings by the program's resources,
// as compiling it would have done. A refused permutation returns its key with served false and
// leaves the bindings alone. Call it once per stage, and with the bindings as they were before the
// stage.
ProgramLookup PipelineCache::Select(Program& program, size_t index,
                                    Shader::Backend::Bindings& bindings) {
    const Program::Module& module = program.modules[index];
    ProgramLookup result;
    result.stage_key = StageKey(program.info.pgm_hash, index);
    result.program = &program;
    if (module.refused) {
        return result;
    }
    AdvanceStageBindings(bindings, program.info);
    result.fetch = SharedFetchMetadata(module);
    result.module = module.module;
    result.served = true;
    return result;
}

// Translates guest code to SPIR-V and makes a module of it, filling the Info and advancing the
// bindings on the way. An empty optional means the shader was refused for its buffer count; an
// optional with an empty handle means there is no device, which is not a failure. Refusals by the
// recompiler pass through as exceptions.
std::optional<vk::ShaderModule> PipelineCache::CompileModule(Shader::Info& info,
                                                             Shader::RuntimeInfo& runtime_info,
                                                             std::span<const u32> code,
                                                             size_t permutation,
                                                             Shader::Backend::Bindings& bindings) {
    LOG_INFO(Render_Vulkan, "Compiling {} shader {:#x} {}", info.stage, info.pgm_hash,
             permutation != 0 ? "(permutation)" : "");
    ShaderFiles::DumpShader(code, info.pgm_hash, info.stage, permutation, "bin");
    const Clock::time_point start = Clock::now();
    // The intermediate program lives in these shared pools, so the previous one is given up here
    // and this one lasts just until the next translation.
    pools->ReleaseContents();
    const Shader::IR::Program program =
        Shader::TranslateProgram(code, *pools, info, runtime_info, profile);
    // Each buffer takes the next of the push block's buffer offsets, after
    // the earlier stages' buffers.
    if (bindings.buffer_index + info.buffers.size() > Shader::kMaxBufferOffsets) {
        LOG_ERROR(Render_Vulkan,
                  "{} shader {:#x} needs buffer offsets {} to {}, past the {} a pipeline has: "
                  "not compiled, its draws are skipped",
                  info.stage, info.pgm_hash, bindings.buffer_index,
                  bindings.buffer_index + info.buffers.size() - 1, Shader::kMaxBufferOffsets);
        return std::nullopt;
    }
    std::vector<u32> spirv =
        Shader::Backend::SPIRV::EmitSPIRV(profile, runtime_info, program, bindings);
    ShaderFiles::DumpShader(spirv, info.pgm_hash, info.stage, permutation, "spv");
    ShaderFiles::DumpOneShader(spirv, info.pgm_hash, info.stage, permutation, "compiled");
    auto patch = ShaderFiles::GetShaderPatch(info.pgm_hash, info.stage, permutation, "spv");
    if (!patch && ShaderFiles::PatchShadersEnabled()) {
        patch = ShaderFiles::GetShaderPatchBySource(info.pgm_hash, info.stage, spirv);
    }
    if (patch && ShaderFiles::PatchShadersEnabled()) {
        LOG_INFO(Loader, "Loaded patch for {} shader {:#x}", info.stage, info.pgm_hash);
        spirv = std::move(*patch);
    }
    // The stored binary is the one after a patch has been applied, so it matches the module
    // created below. It is registered even without a device.
    persistence->RegisterShaderBinary(spirv, info.pgm_hash, permutation);
    if (!device) {
        // The time is added, not assigned, because a draw may compile several stages.
        // NormalGraphicsLookup sets the sum to zero before it resolves them.
        translate_ms += MillisecondsSince(start);
        return vk::ShaderModule{};
    }
    const vk::ShaderModule module = CompileSPV(spirv, device);
    translate_ms += MillisecondsSince(start);
    SetObjectName(device, module,
                  fmt::format("{}_{:#018x}_{}", info.stage, info.pgm_hash, permutation));
    return module;
}

namespace {

// The upscaler's notes on the program at the code address.
void NoteUpscalerShaders(const Shader::Info& info, const ShaderParams& params) {
    const u64 address = reinterpret_cast<u64>(params.code.data());
    Dlss::NoteWeightsInfo(info, address);
    Dlss::NoteUpscalerTaps(info, address);
}

} // namespace

// Answers a stage from the register-file record if that still holds, and through the whole lookup
// otherwise. The returned reference is to storage kept per logical stage, so it is good until that
// stage is looked up again. A refusal thrown on the way down ends here and becomes an unserved
// answer, which its caller treats as a draw to skip.
const ProgramLookup& PipelineCache::CheckedProgramLookup(const AmdGpu::Regs& regs,
                                                         Shader::Stage stage,
                                                         Shader::LogicalStage l_stage,
                                                         const ShaderParams& params,
                                                         Shader::Backend::Bindings& bindings) {
    if (stage == Shader::Stage::Fragment && params.hash == Dlss::ResolveShaderHash) {
        Dlss::NoteResolveShader(params.hash, reinterpret_cast<u64>(params.code.data()));
    }
    // A kept answer whose memo has a fetch subroutine compares its guest
    // inputs.
    const RegisterKept* quick = RegisterKeptHolds<false>(regs, stage, l_stage, params, bindings);
    if (quick != nullptr &&
        (!quick->memo->fetch_data || quick->memo->MatchesInputs(quick->answer.program->info))) {
        return KeptAnswer<false>(*quick, stage, l_stage, bindings);
    }
    ProgramLookup& whole = whole_answers[static_cast<size_t>(l_stage)];
    try {
        whole = WholeProgramLookup(regs, stage, l_stage, params, bindings);
    } catch (const Common::Refusal& refusal) {
        // Guest values no stage can be built from (a program the recompiler
        // refuses, a descriptor or register field without a translation):
        // the stage is not served and the draw is skipped.
        NoteRefusedStage(stage, params.hash, refusal);
        whole = {};
    }
    return whole;
}

void PipelineCache::NoteRefusedStage(Shader::Stage stage, u64 hash,
                                     const Common::Refusal& refusal) {
    const bool compute = stage == Shader::Stage::Compute;
    (compute ? Common::Refusals().dispatches : Common::Refusals().draws)
        .fetch_add(1, std::memory_order_relaxed);
    LOG_REFUSAL(Render_Vulkan, refusal, fmt::format("{} shader {:#x}", stage, hash),
                compute ? "the dispatch is skipped" : "the draw is skipped");
}

void PipelineCache::LogPreparedCountersUnlessLean(Shader::Stage stage) const {
    if (!Common::g_lean) {
        LogPreparedCounters(stage);
    }
}

void PipelineCache::LogPreparedCounters(Shader::Stage stage) const {
    const PreparedCounters counters = Prepared(stage);
    LOG_INFO(Render_Vulkan, "PreparedPrograms: stage={} calls={} hit={} secondary={} verified={}",
             stage, counters.calls, counters.hit, counters.secondary, counters.verified);
}

// Answers a stage from its kept lookup when the memo behind it still applies, and otherwise goes
// through Lookup. The runtime information must be brought up to date first, because doing so may
// give the slot a new serial, and that serial is one of the things the kept lookup is judged by.
ProgramLookup PipelineCache::WholeProgramLookup(const AmdGpu::Regs& regs, Shader::Stage stage,
                                                Shader::LogicalStage l_stage,
                                                const ShaderParams& params,
                                                Shader::Backend::Bindings& bindings) {
    const size_t slot = static_cast<size_t>(l_stage);
    const Shader::RuntimeInfo& runtime = BuildRuntimeInfo(regs, stage, l_stage);
    const KeptLookup& kept = kept_lookups[slot];
    if (kept.program == nullptr || !KeptLookupHolds(kept, stage, l_stage, params, bindings)) {
        return Lookup(runtime, runtime_serials[slot], stage, l_stage, params, bindings);
    }
    Program& program = *kept.program;
    const size_t index = kept.memo->permutation;
    ++stage_input_counters.lookups_kept;
    if (options.prepared_verify) {
        // The whole lookup, which must choose the same permutation.
        const Shader::Backend::Bindings start = bindings;
        const ProgramLookup whole =
            Lookup(runtime, runtime_serials[slot], stage, l_stage, params, bindings);
        // The whole lookup advances the caller's bindings, while the kept answer is replayed on a
        // copy of the starting ones. Comparing the two afterwards checks the resource numbering as
        // well as the chosen permutation.
        Shader::Backend::Bindings advanced = start;
        const ProgramLookup answer = Select(program, index, advanced);
        ASSERT_MSG(whole.program == answer.program && whole.stage_key == answer.stage_key &&
                       whole.module == answer.module && whole.served == answer.served &&
                       std::memcmp(&advanced, &bindings, sizeof(bindings)) == 0,
                   "A kept lookup differs from the whole lookup: stage={} hash={:#x}", stage,
                   params.hash);
        ++stage_input_counters.lookups_verified;
        return whole;
    }
    // What the primary memo's hit does.
    PreparedCounters& counters = prepared_counters[PreparedClass(stage)];
    ++counters.calls;
    ++all_calls[PreparedClass(stage)];
    ++counters.hit;
    if (PreparedCalls(PreparedClass(stage)) % 262144 == 0 && !Common::g_lean) {
        LogPreparedCounters(stage);
    }
    NoteStageSelection(l_stage, &program, index, false);
    // Select moves the bindings, so the starting ones are copied before it. The register record
    // stores both ends, and a later hit can assign the end state without adding anything up.
    const Shader::Backend::Bindings start = bindings;
    ProgramLookup answer = Select(program, index, bindings);
    KeepRegisterLookup(regs, stage, l_stage, params, start, answer, bindings);
    return answer;
}

// Stores an answer so that it can be given again by comparing the register file's identity and
// generation, without looking at the words. That is sound only if everything the answer depends on
// lies in the register file or is covered by the Info's move counter; the tests below turn away
// the other cases.
void PipelineCache::KeepRegisterLookup(const AmdGpu::Regs& regs, Shader::Stage stage,
                                       Shader::LogicalStage l_stage, const ShaderParams& params,
                                       const Shader::Backend::Bindings& start,
                                       const ProgramLookup& answer,
                                       const Shader::Backend::Bindings& advanced) {
    RegisterKept& quick = register_kept[static_cast<size_t>(l_stage)];
    // Zero is the mark of an empty record: the lane holds the register file's address, which is
    // not null for a real lookup, so a cleared lane cannot match. It is cleared before the tests,
    // and an early return leaves the stage without a record.
    quick.hash_regs = _mm_setzero_si128();
    // Only user data read from the file itself (its generation covers it),
    // and with no check of the kept lookup's own left out.
    const u32* const words = regs.reg_array.data();
    const u32* const user_data = params.user_data.data();
    if (!answer.served || options.prepared_verify || options.shared_fetch_verify ||
        stage == Shader::Stage::Compute || params.user_data.size() != 16 || user_data < words ||
        user_data + 16 > words + AmdGpu::kNumRegs) {
        return;
    }
    const Program& program = *answer.program;
    // The Info must show the program's own user data for this code now:
    // the move count then stands for both.
    if (program.info.srt_info.walker_func != nullptr || Shader::g_synthetic_flat != nullptr ||
        program.prepared == nullptr || !program.prepared->valid ||
        program.info.pgm_base != reinterpret_cast<u64>(params.code.data()) ||
        program.info.user_data.data() != program.user_data.data() ||
        (stage == Shader::Stage::Fragment &&
         ((quick.blocked & kColoursMoved) != 0 || l_stage != Shader::LogicalStage::Fragment))) {
        return;
    }
    // The address and the hash are packed into one 128-bit lane, and the write generation and the
    // move count into the next, so each pair can be compared at once. The order of the halves must
    // be the same where the current values are packed for the comparison.
    quick.hash_regs = _mm_set_epi64x(static_cast<long long>(reinterpret_cast<uintptr_t>(&regs)),
                                     static_cast<long long>(params.hash));
    quick.moves_generation = _mm_set_epi64x(
        static_cast<long long>(regs.WriteGeneration()),
        static_cast<long long>(Shader::g_info_moves.load(std::memory_order_relaxed)));
    // Copies the raw bytes from the front of the parameters, that is, where the code and user data
    // lie and not what they contain. The contents are vouched for by the generation and the hash.
    // Reordering the members of ShaderParams would change what is compared here.
    std::memcpy(quick.ranges, &params, sizeof(quick.ranges));
    quick.memo = program.prepared.get();
    quick.answer = answer;
    quick.start_stage = StartStageLane(start, stage);
    quick.advanced = advanced;
    const bool plain =
        !program.prepared->fetch_data && !options.pipelines.enabled &&
        !(stage == Shader::Stage::Fragment && params.hash == Dlss::ResolveShaderHash);
    // The colours bit is carried over, as it records something this method does not settle. The
    // other bit is worked out afresh and marks answers that need more than the plain path: fetch
    // data to compare, prepared pipelines in use, or the resolve shader that has to be noted each
    // time.
    quick.blocked = (quick.blocked & kColoursMoved) | (plain ? 0 : kNotPlain);
    if (!register_answer_logged) {
        register_answer_logged = true;
        LOG_INFO(Render_Vulkan, "PreparedPrograms: first answer kept by its register file ({})",
                 stage);
    }
}

// Checks that a stage's last memo hit would be chosen again. The epoch is compared before the kept
// program is touched, because a program removed from the map no longer backs this record. The
// starting bindings count as well, since the specialization was made for them. The size test
// guards the sixteen-word comparison.
bool PipelineCache::KeptLookupHolds(const KeptLookup& kept, Shader::Stage stage,
                                    Shader::LogicalStage l_stage, const ShaderParams& params,
                                    const Shader::Backend::Bindings& start) const {
    const size_t slot = static_cast<size_t>(l_stage);
    if (kept.hash != params.hash || kept.code != params.code.data() ||
        kept.code_words != params.code.size() || kept.stage != stage ||
        kept.runtime_serial != runtime_serials[slot] || kept.programs_epoch != programs_epoch ||
        kept.start.binding != start.binding || kept.start.buffer_index != start.buffer_index ||
        kept.start.user_data != start.user_data || params.user_data.size() != 16 ||
        !SameWords16(kept.user_data.data(), params.user_data.data())) {
        return false;
    }
    const Program& program = *kept.program;
    const Shader::PreparedSpecialization* memo = program.prepared.get();
    // Without a fetch subroutine the memo's resource words come from the
    // Info's flattened user data, its user data and its code address, all
    // unchanged when the program is current; a fetch subroutine's code and
    // its attributes' V# tables live in guest memory, and are compared.
    return program.version == kept.version && memo == kept.memo && memo->valid &&
           memo->permutation < program.modules.size() && program.Current(params) &&
           (!memo->fetch_data || memo->MatchesInputs(program.info));
}

// Notes a memo hit so that the next draw can test it without going through the program map. The
// program pointer is cleared first, so that a case turned away below leaves no record. A runtime
// serial of zero stands for information without an identity, which could not be recognised again.
void PipelineCache::KeepLookup(Program& program, u64 runtime_serial, Shader::Stage stage,
                               Shader::LogicalStage l_stage, const ShaderParams& params,
                               const Shader::Backend::Bindings& start) {
    KeptLookup& kept = kept_lookups[static_cast<size_t>(l_stage)];
    kept.program = nullptr;
    // Only a memo that holds, for a program the upscaler hooks ignore, on
    // runtime information with a serial.
    if (!program.prepared || !program.prepared->valid || runtime_serial == 0 ||
        params.user_data.size() != kept.user_data.size() || !program.Current(params) ||
        Dlss::HooksWatch(params.hash)) {
        return;
    }
    kept.program = &program;
    kept.memo = program.prepared.get();
    kept.version = program.version;
    kept.runtime_serial = runtime_serial;
    kept.programs_epoch = programs_epoch;
    kept.hash = params.hash;
    kept.code = params.code.data();
    kept.code_words = params.code.size();
    kept.stage = stage;
    kept.start = start;
    std::memcpy(kept.user_data.data(), params.user_data.data(), sizeof(kept.user_data));
}

// Finds or makes the permutation of a program that fits the runtime information and the starting
// bindings. A new program is compiled at once; a known one is tried against its memos, then
// against its permutations in order, and is compiled again if none fits. On return the bindings
// have moved past the stage if it was served. Refusals leave as exceptions.
ProgramLookup PipelineCache::Lookup(const Shader::RuntimeInfo& runtime, u64 runtime_serial,
                                    Shader::Stage stage, Shader::LogicalStage l_stage,
                                    const ShaderParams& params,
                                    Shader::Backend::Bindings& bindings) {
    const Shader::Backend::Bindings start = bindings;
    auto [it, is_new] = programs.try_emplace(params.hash);
    if (is_new) {
        if (!CopyGuestCode(params.code, stage, params.hash, code_copy)) {
            // The insertion above left an empty entry under the hash. It must go before returning,
            // because a later lookup would take the entry for a known program and follow its empty
            // pointer.
            programs.erase(it);
            return {};
        }
        if (std::optional<Common::Refusal> refused =
                Shader::RememberedRefusal(params.hash, code_copy)) {
            // Code the recompiler refused earlier in the run: refused again
            // without a translation.
            programs.erase(it);
            throw *refused;
        }
        it.value() = std::make_unique<Program>(stage, l_stage, params);
        Program& program = *it->second;
        const size_t index = NextPermutation(params.hash, 0);
        // Translation takes the runtime information by mutable reference, so it works on a copy
        // and the slot's kept contents and serial stay true.
        Shader::RuntimeInfo compiled = runtime;
        std::optional<Shader::StageSpecialization> made;
        std::optional<vk::ShaderModule> module;
        try {
            module = CompileModule(program.info, compiled, code_copy, index, bindings);
            // Translation settles how the user data is flattened, so the words are flattened again
            // before the specialization reads them. The specialization is made with the starting
            // bindings, because by now the others have moved past this stage.
            program.info.RefreshFlatBuf();
            made.emplace(program.info, compiled, start);
        } catch (const Common::Refusal&) {
            // Nothing of a refused program stays: the next draw tries afresh
            // (the recompiler answers a refusal of its code at once).
            programs.erase(params.hash);
            ProgramsChanged();
            throw;
        }
        Shader::StageSpecialization& spec = *made;
        persistence->RegisterShaderMeta(program.info, spec, params.hash, index, false);
        used_stage_keys.insert(StageKey(params.hash, index));
        // A program that was refused for its buffer count is stored too, with an empty module and
        // the refused mark. Later draws find that permutation and are skipped without translating
        // the code again.
        program.InsertPermutation(module.value_or(vk::ShaderModule{}), std::move(spec), index,
                                  !module);
        NoteStageSelection(l_stage, &program, index, true);
        NoteUpscalerShaders(program.info, params);
        if (!module) {
            bindings = start;
            return Select(program, index, bindings);
        }
        // The answer is put together by hand, since emission has already advanced the bindings for
        // this stage. Going through Select would advance them a second time and shift the
        // numbering of the stages that follow.
        ProgramLookup result;
        result.stage_key = StageKey(params.hash, index);
        result.fetch = SharedFetchMetadata(program.modules[index]);
        result.module = *module;
        result.program = &program;
        result.served = true;
        return result;
    }

    Program& program = *it->second;
    NoteUpscalerShaders(program.info, params);
    // The program may have served another draw since, so its Info is brought to this draw's user
    // data before a memo or a specialization reads resources through it.
    program.Refresh(params);

    const bool eligible = options.prepared_programs &&
                          Shader::PreparedSpecialization::Eligible(program.info, stage, l_stage,
                                                                   options.prepared_compute);
    if (eligible) {
        if (!program.prepared) {
            program.prepared = std::make_unique<Shader::PreparedSpecialization>();
            program.Wrote();
        }
        PreparedCounters& counters = prepared_counters[PreparedClass(stage)];
        ++counters.calls;
        ++all_calls[PreparedClass(stage)];
        // The index is tested before the memo is compared, so that an entry without a valid
        // permutation is not a hit.
        const auto hit = [&](Shader::PreparedSpecialization& memo) {
            return memo.permutation < program.modules.size() &&
                   memo.Matches(program.info, runtime, start, runtime_serial);
        };
        bool found = hit(*program.prepared);
        if (!found && options.prepared_two_entry && program.prepared_secondary &&
            hit(*program.prepared_secondary)) {
            // The memo that matched becomes the primary one and the other moves behind it. Two
            // draws that alternate between permutations A and B thus swap their memos each time
            // and need not search the list. The pointers have changed places, so the write count
            // moves.
            std::swap(program.prepared, program.prepared_secondary);
            program.Wrote();
            ++counters.secondary;
            found = true;
        }
        if (found) {
            ++counters.hit;
            const size_t index = program.prepared->permutation;
            if (options.prepared_verify) {
                const Shader::StageSpecialization spec{program.info, runtime, start};
                size_t first = program.modules.size();
                for (size_t i = 0; i < program.modules.size(); ++i) {
                    if (program.modules[i].spec == spec) {
                        first = i;
                        break;
                    }
                }
                ASSERT_MSG(first == index,
                           "PreparedPrograms selected a different permutation: stage={} hash={:#x}",
                           stage, params.hash);
                ++counters.verified;
            }
        }
        if (PreparedCalls(PreparedClass(stage)) % 262144 == 0 && !Common::g_lean) {
            LogPreparedCounters(stage);
        }
        if (found) {
            const size_t index = program.prepared->permutation;
            NoteStageSelection(l_stage, &program, index, false);
            KeepLookup(program, runtime_serial, stage, l_stage, params, start);
            return Select(program, index, bindings);
        }
    }

    Shader::StageSpecialization spec{program.info, runtime, start};
    size_t found = program.modules.size();
    for (size_t i = 0; i < program.modules.size(); ++i) {
        if (program.modules[i].spec == spec) {
            found = i;
            break;
        }
    }
    // A program compiled ahead of time on a guess meets its first live use.
    if (program.precompile_guess && !program.guess_checked) {
        program.guess_checked = true;
        const bool hit = found < program.modules.size();
        persistence->NotePrecompiledUse(program, spec, hit);
        if (!hit && stage == Shader::Stage::Compute) {
            // After this call the program is no longer in the map but still exists in the retired
            // list. The bindings are reset and the lookup starts again, now finding the hash new
            // and compiling for the real inputs. It cannot loop: a program made in that path
            // returns before this test.
            RetirePrecompiled(params.hash);
            bindings = start;
            return Lookup(runtime, runtime_serial, stage, l_stage, params, bindings);
        }
    }
    // The permutation found above (compared once).
    if (const size_t i = found; i < program.modules.size()) {
        if (eligible) {
            // The swap moves the current primary memo into second place, and the older secondary
            // one is then overwritten by the fill. The two permutations used last therefore stay
            // at hand.
            if (options.prepared_two_entry) {
                if (!program.prepared_secondary) {
                    program.prepared_secondary = std::make_unique<Shader::PreparedSpecialization>();
                }
                std::swap(program.prepared, program.prepared_secondary);
            }
            program.prepared->Fill(program.info, runtime, start, spec, i);
            program.prepared->runtime_serial = runtime_serial;
            program.Wrote();
            // The lookup is kept only if the memo really took this permutation on. A fill that did
            // not leaves the old index in place, and keeping it would point at something else.
            if (program.prepared->permutation == i) {
                KeepLookup(program, runtime_serial, stage, l_stage, params, start);
            }
        }
        NoteStageSelection(l_stage, &program, i, false);
        return Select(program, i, bindings);
    }

    // A new permutation: compiled with an Info of its own, which must bind
    // like the program's.
    if (!CopyGuestCode(params.code, stage, params.hash, code_copy)) {
        return {};
    }
    const size_t index = NextPermutation(params.hash, program.modules.size());
    // A separate Info is used because translation writes its findings into it, and the program's
    // own is what the permutations already built are bound by. Its user data refers to the
    // program's array, refreshed above for this draw.
    Shader::Info info{stage, l_stage, params.hash, reinterpret_cast<u64>(params.code.data()),
                      program.info.user_data};
    info.RefreshFlatBuf();
    Shader::RuntimeInfo compiled = runtime;
    const std::optional<vk::ShaderModule> module =
        CompileModule(info, compiled, code_copy, index, bindings);
    // Emission advanced the bindings by the new Info's resources. They go back to the start, and
    // Select at the end advances them by the program's Info, which is the one draws will bind.
    bindings = start;
    bool mismatch = false;
    // Draws bind their resources through the program's Info, whichever permutation they use. A
    // permutation with another layout, or one that reads its descriptors from other user data,
    // would get the wrong resources, so both cases are marked as a mismatch.
    if (module && !SameBindingLayout(info, program.info)) {
        LOG_ERROR(Render_Vulkan,
                  "Permutation {} of {}_{:#x} has a different binding layout than its program "
                  "(buffers {} vs {}, images {} vs {}, samplers {} vs {}, dma {} vs {}); its "
                  "bindings will not match the pipeline layout",
                  index, stage, params.hash, info.buffers.size(), program.info.buffers.size(),
                  info.images.size(), program.info.images.size(), info.samplers.size(),
                  program.info.samplers.size(), !info.translated_without_dma,
                  !program.info.translated_without_dma);
        mismatch = true;
    } else if (module && !SameDescriptorSources(info, program.info)) {
        // Translated for another user-data count than the program's Info:
        // its draws would bind the descriptors that Info reads.
        LOG_ERROR(Render_Vulkan,
                  "Permutation {} of {}_{:#x} ({} user-data registers) reads its descriptors "
                  "from other user data than its program (flattened user data {} vs {} words, "
                  "table walker {} vs {}); its draws are skipped",
                  index, stage, params.hash, runtime.user_data_count,
                  info.srt_info.flattened_bufsize_dw, program.info.srt_info.flattened_bufsize_dw,
                  info.srt_info.walker_func != nullptr,
                  program.info.srt_info.walker_func != nullptr);
        mismatch = true;
    }
    if (!mismatch) {
        // A permutation refused for its program is not stored: a later boot
        // would load it as one the program serves.
        persistence->RegisterShaderMeta(program.info, spec, params.hash, index,
                                        program.precompile_guess);
    }
    // A mismatched permutation is inserted as refused along with its specialization. The next draw
    // with the same inputs finds it in the search above and is skipped, where otherwise it would
    // compile the same code again.
    used_stage_keys.insert(StageKey(params.hash, index));
    program.InsertPermutation(module.value_or(vk::ShaderModule{}), std::move(spec), index,
                              !module || mismatch);
    NoteStageSelection(l_stage, &program, index, true);
    return Select(program, index, bindings);
}

// Resolves one hardware stage into the slot of the logical stage it plays and fills its key, Info
// and module. False has two meanings: the stage is off or has no program, or it could not be
// served, in which case refused_stage is set as well. Callers that allow a missing stage must look
// at that flag.
bool PipelineCache::ResolveStage(const AmdGpu::Regs& regs, Shader::Stage stage,
                                 Shader::LogicalStage l_stage,
                                 Shader::Backend::Bindings& bindings) {
    const size_t slot = static_cast<size_t>(l_stage);
    const u32 stages = regs[Reg::VgtShaderStagesEn];
    bool enabled = true;
    // The enable bits sit in one register: bits 0-1 local, bit 2 hull, bits 3-4 export, bit 5
    // geometry. The value 0x45 has bits 0, 2 and 6 set, so local and hull are on while export and
    // geometry are off. Vertex and fragment have no bit tested here and depend on their address
    // alone.
    switch (stage) {
    case Shader::Stage::Geometry:
        enabled = (stages >> 5) & 1;
        break;
    case Shader::Stage::Export:
        enabled = ((stages >> 3) & 3) != 0;
        break;
    case Shader::Stage::Hull:
        enabled = (stages >> 2) & 1;
        break;
    case Shader::Stage::Local:
        enabled = (stages & 3) != 0;
        break;
    default:
        break;
    }
    const u32 lo = ProgramRegister(stage);
    const u64 address = ProgramAddress(regs, lo);
    if (!enabled || address == 0) {
        graphics_key.stage_keys[slot] = 0;
        infos[slot] = nullptr;
        modules[slot] = vk::ShaderModule{};
        return false;
    }
    AmdGpu::FoundBinaryInfo found{};
    // Takes a record already read by the failed repeat check for this same draw. The entry is
    // cleared once used, so a second stage at the same address searches for itself. Empty entries
    // have address zero, which cannot match, because a zero address has returned above.
    const auto searched = std::ranges::find(prefound, address, &Prefound::address);
    if (searched != prefound.end()) {
        found = searched->found;
        searched->address = 0;
    } else {
        found = AmdGpu::SearchBinaryInfo(address);
    }
    if (!found.Found()) {
        // A program without its record (logged): the stage is refused.
        graphics_key.stage_keys[slot] = 0;
        infos[slot] = nullptr;
        modules[slot] = vk::ShaderModule{};
        refused_stage = true;
        return false;
    }
    const AmdGpu::BinaryInfo& bininfo = found.info;
    ShaderParams params;
    params.user_data = {&regs.reg_array[lo + Reg::UserDataFromLo], 16};
    params.code = {reinterpret_cast<const u32*>(static_cast<uintptr_t>(address)),
                   bininfo.LengthDwords()};
    params.hash = bininfo.Hash();
    const ProgramLookup& lookup = GetProgram(regs, stage, l_stage, params, bindings);
    if (!lookup.served) {
        graphics_key.stage_keys[slot] = 0;
        infos[slot] = nullptr;
        modules[slot] = vk::ShaderModule{};
        refused_stage = true;
        return false;
    }
    graphics_key.stage_keys[slot] = lookup.stage_key;
    infos[slot] = &lookup.program->info;
    modules[slot] = lookup.module;
    if (lookup.fetch) {
        // One fetch description is kept per draw. The shared pointer is copied, so the data stays
        // alive even if the program's module list is moved later.
        fetch_data = *lookup.fetch;
    }
    return true;
}

// Resolves the draw's stages in a fixed order, carrying the bindings from one to the next. The
// order is part of the pipeline layout: the fragment stage comes first and the others continue its
// numbering, which NativeVertexSpirv relies on. False means the draw must be skipped.
bool PipelineCache::RefreshGraphicsStages(const AmdGpu::Regs& regs) {
    using S = Shader::Stage;
    using L = Shader::LogicalStage;
    fetch_data.reset();
    infos = {};
    modules = {};
    Shader::Backend::Bindings bindings{};

    // A draw may go without a fragment program, but not with one that
    // cannot be served.
    refused_stage = false;
    // The result is not looked at, since a draw without a fragment program is allowed. Only the
    // refused flag tells a program that could not be served from one that is not there.
    ResolveStage(regs, S::Fragment, L::Fragment, bindings);
    if (refused_stage) {
        return false;
    }
    const Shader::Info* fs = infos[static_cast<size_t>(L::Fragment)];
    graphics_key.mrt_mask = fs != nullptr ? fs->mrt_mask : 0;
    // Counts up to the highest target written, gaps included. A mask of 0b101 has 29 leading zeros
    // in 32 bits and gives 3 attachments, although target 1 is not written.
    graphics_key.num_color_attachments =
        graphics_key.mrt_mask == 0 ? 0 : 32 - std::countl_zero(graphics_key.mrt_mask);

    const u32 stages = regs[Reg::VgtShaderStagesEn];
    const bool gs_features_ok =
        ((regs[Reg::VgtGsMode] >> 21) & 3) == 0 && regs[Reg::VgtStrmoutConfig] == 0;
    switch (stages) {
    case 0x00:
        ResolveStage(regs, S::Vertex, L::Vertex, bindings);
        break;
    case 0x45:
        // The hull stage comes first because filling the evaluation stage's runtime information
        // reads the hull's Info. The hardware's vertex stage plays the evaluation role here, and
        // the local stage is the logical vertex shader.
        if (!facts.tessellation_shader ||
            !ResolveStage(regs, S::Hull, L::TessellationControl, bindings) ||
            !ResolveStage(regs, S::Vertex, L::TessellationEval, bindings) ||
            !ResolveStage(regs, S::Local, L::Vertex, bindings)) {
            return false;
        }
        break;
    case 0xAD:
    case 0xB0:
        if (stages == 0xAD && !facts.tessellation_shader) {
            return false;
        }
        if (!facts.geometry_shader) {
            LOG_WARNING(Render_Vulkan, "Geometry shader stage unsupported, skipping");
            return false;
        }
        if (!gs_features_ok) {
            LOG_WARNING(Render_Vulkan, "Geometry shader features unsupported, skipping");
            return false;
        }
        // With tessellation and geometry together, the export stage plays the evaluation role and
        // the local stage is the vertex shader. With geometry alone, the export stage is itself
        // the vertex shader. In both, the geometry stage is resolved last.
        if (stages == 0xAD) {
            if (!ResolveStage(regs, S::Hull, L::TessellationControl, bindings) ||
                !ResolveStage(regs, S::Export, L::TessellationEval, bindings) ||
                !ResolveStage(regs, S::Local, L::Vertex, bindings) ||
                !ResolveStage(regs, S::Geometry, L::Geometry, bindings)) {
                return false;
            }
        } else if (!ResolveStage(regs, S::Export, L::Vertex, bindings) ||
                   !ResolveStage(regs, S::Geometry, L::Geometry, bindings)) {
            return false;
        }
        break;
    default: {
        // A stage combination no draw of this system builds: skipped.
        static std::atomic_flag logged;
        if (!logged.test_and_set(std::memory_order_relaxed)) {
            LOG_WARNING(Render_Vulkan,
                        "Draw skipped: VGT_SHADER_STAGES_EN {:#x} names no supported stage "
                        "combination (logged once)",
                        stages);
        }
        return false;
    }
    }
    if (refused_stage) {
        return false;
    }
    // Nor with another stage that cannot be served.
    if (refused_stage) {
        return false;
    }

    // Nor without a vertex program: a pipeline with no vertex stage cannot
    // be built (a driver may fault creating one), whatever the game set.
    const Shader::Info* vs = infos[static_cast<size_t>(L::Vertex)];
    if (vs == nullptr) {
        static std::atomic_flag logged;
        if (!logged.test_and_set(std::memory_order_relaxed)) {
            LOG_WARNING(Render_Vulkan, "Draw skipped: no vertex program is set (logged once)");
        }
        return false;
    }
    if (fetch_data) {
        // The fetch subroutine's decoding keeps to 32 attributes.
        if (fetch_data->attributes.size() > graphics_key.vertex_formats.size()) {
            return false;
        }
        u32 i = 0;
        for (const Shader::Gcn::VertexAttribute& attribute : fetch_data->attributes) {
            const AmdGpu::Buffer sharp = AttributeSharp(attribute, vs->user_data);
            const vk::Format format = AttributeFormat(attribute, sharp);
            // An undefined host format has two causes. If the descriptor's own data format is
            // invalid, no real buffer is described and the attribute passes with an undefined
            // format; if the guest names a format with no host counterpart, the draw is skipped.
            if (format == vk::Format::eUndefined &&
                WithFormatOverrides(sharp, attribute).GetDataFormat() !=
                    AmdGpu::DataFormat::FormatInvalid) {
                static std::atomic_flag logged;
                if (!logged.test_and_set(std::memory_order_relaxed)) {
                    LOG_WARNING(Render_Vulkan,
                                "Draw skipped: vertex attribute {} has data format {} and number "
                                "format {}, which name no host format (logged once)",
                                attribute.semantic, static_cast<u32>(sharp.GetDataFormat()),
                                static_cast<u32>(sharp.GetNumberFormat()));
                }
                return false;
            }
            // Where vertex input is dynamic state, the formats stay out of the key, so draws that
            // differ in nothing but their vertex formats can share one pipeline. Elsewhere they
            // are baked into the pipeline and must be told apart by the key.
            if (!facts.vertex_input_dynamic_state) {
                graphics_key.vertex_formats[i++] = static_cast<u32>(format);
            }
        }
    }
    return true;
}

// Builds the key in two passes around the stage lookups. The first pass has to come before them,
// since runtime information is filled from the key; the second follows because it uses the program
// hashes and the mask of written targets. On false the key is half made and must not be used.
bool PipelineCache::RefreshGraphicsKey(const AmdGpu::Regs& regs) {
    bool db_bound = false;
    bool color_disabled = false;
    GraphicsKeyFirstPass(regs, graphics_key, db_bound, color_disabled);
    KeyColoursWritten();
    if (!RefreshGraphicsStages(regs)) {
        return false;
    }
    SecondPassContext context;
    context.facts = facts;
    context.log = true;
    context.upscale_wanted = Dlss::UpscaleWanted();
    context.hud_address = Dlss::g_hud_addr.load();
    context.fs_address = ProgramAddress(regs, Reg::SpiShaderPgmLoPs);
    context.vs_address = ProgramAddress(regs, Reg::SpiShaderPgmLoVs);
    if (const Shader::Info* fs = StageInfo(Shader::LogicalStage::Fragment)) {
        context.fs_hash = fs->pgm_hash;
    }
    if (const Shader::Info* vs = StageInfo(Shader::LogicalStage::Vertex)) {
        context.vs_hash = vs->pgm_hash;
    }
    GraphicsKeySecondPass(regs, graphics_key, db_bound, color_disabled, context);
    KeyColoursWritten();
    return true;
}

// Compute's key is the stage key of its program. Slot 0 of the infos and modules is used for it,
// while the runtime information and its serial sit in the slot of the compute stage. Graphics
// lookups use slot 0 as well, so the two kinds of lookup overwrite each other's answers.
bool PipelineCache::RefreshComputeKey() {
    ASSERT_MSG(compute_program != nullptr, "A compute key without a compute program");
    // Record indices: SH offset minus 0x200.
    constexpr u32 kPgmLo = 0x0C, kPgmHi = 0x0D, kUserData = 0x40;
    const u64 address =
        ((u64{compute_program->regs[kPgmHi]} << 32 | compute_program->regs[kPgmLo]) << 8) &
        ((u64{1} << 48) - 1);
    const AmdGpu::FoundBinaryInfo found = AmdGpu::SearchBinaryInfo(address);
    if (!found.Found()) {
        // A program without its record (logged): the dispatch is refused.
        compute_key = 0;
        infos[0] = nullptr;
        modules[0] = vk::ShaderModule{};
        return false;
    }
    const AmdGpu::BinaryInfo& bininfo = found.info;
    ShaderParams params;
    params.user_data = {&compute_program->regs[kUserData], 16};
    params.code = {reinterpret_cast<const u32*>(static_cast<uintptr_t>(address)),
                   bininfo.LengthDwords()};
    params.hash = bininfo.Hash();
    Shader::Backend::Bindings bindings{};
    Shader::RuntimeInfo& runtime =
        runtime_infos[static_cast<size_t>(Shader::LogicalStage::Compute)];
    ProgramLookup lookup;
    try {
        FillComputeRuntimeInfo(runtime, *compute_program);
        RuntimeSlotWritten(static_cast<size_t>(Shader::LogicalStage::Compute));
        lookup =
            Lookup(runtime, runtime_serials[static_cast<size_t>(Shader::LogicalStage::Compute)],
                   Shader::Stage::Compute, Shader::LogicalStage::Compute, params, bindings);
    } catch (const Common::Refusal& refusal) {
        // As for a graphics stage: the dispatch is skipped.
        NoteRefusedStage(Shader::Stage::Compute, params.hash, refusal);
        lookup = {};
    }
    // These are stored even when the lookup was not served, which leaves a refused dispatch with
    // an empty module, and with no Info when a refusal was thrown. The return value is what says
    // whether the dispatch may go ahead.
    compute_key = lookup.stage_key;
    infos[0] = lookup.program != nullptr ? &lookup.program->info : nullptr;
    modules[0] = lookup.module;
    if (lookup.fetch) {
        fetch_data = *lookup.fetch;
    }
    return lookup.served;
}

void PipelineCache::PrepareNativeVariant(GraphicsPipeline& pipeline) {
    ASSERT_MSG(liverpool != nullptr, "A native variant without a command processor");
    PrepareNativeVariant(pipeline, liverpool->DrawRegs());
}

void PipelineCache::PrepareNativeVariant(GraphicsPipeline& pipeline, const AmdGpu::Regs& regs) {
    const auto lock = LockExclusiveServicing();
    PrepareNativeVariantLocked(pipeline, regs);
}

// Translates the current draw's vertex program a second time with the native variant's emission
// settings. It depends on the infos and runtime information that RefreshGraphicsKey has just left.
// The Info handed back views the user data in the register file directly, so it must be used while
// those registers stand.
std::optional<std::vector<u32>> PipelineCache::NativeVertexSpirv(const AmdGpu::Regs& regs,
                                                                 u32 records_binding,
                                                                 Shader::Info& info) {
    using L = Shader::LogicalStage;
    const Shader::Info* const fs = infos[static_cast<size_t>(L::Fragment)];
    const Shader::Info* const vs = infos[static_cast<size_t>(L::Vertex)];
    if (vs == nullptr) {
        return std::nullopt;
    }
    const u32 lo = ProgramRegister(Shader::Stage::Vertex);
    const u64 address = ProgramAddress(regs, lo);
    if (address == 0) {
        return std::nullopt;
    }
    const AmdGpu::FoundBinaryInfo found = AmdGpu::SearchBinaryInfo(address);
    if (!found.Found()) {
        return std::nullopt;
    }
    const std::span<const u32> guest{reinterpret_cast<const u32*>(static_cast<uintptr_t>(address)),
                                     found.info.LengthDwords()};
    const u64 hash = found.info.Hash();
    if (!CopyGuestCode(guest, Shader::Stage::Vertex, hash, code_copy)) {
        return std::nullopt;
    }
    // The bindings an ordinary compilation gives the vertex stage: after the
    // fragment stage's.
    Shader::Backend::Bindings bindings{};
    if (fs != nullptr) {
        AdvanceStageBindings(bindings, *fs);
    }
    info = Shader::Info{Shader::Stage::Vertex,
                        L::Vertex,
                        hash,
                        address,
                        {&regs.reg_array[lo + Reg::UserDataFromLo], 16}};
    info.RefreshFlatBuf();
    // The choice made for the ordinary translation is repeated, so that both translations declare
    // the same resources. The caller compares the two layouts and drops the variant if they
    // differ.
    info.dma_decision = !vs->translated_without_dma;
    Shader::RuntimeInfo runtime = runtime_infos[static_cast<size_t>(L::Vertex)];
    std::vector<u32> spirv;
    try {
        // The scope puts the native settings in force for both translation and emission, so it has
        // to stay alive until the SPIR-V is complete. It ends with the block, also when a refusal
        // is thrown, and ordinary compilations afterwards are not affected.
        const Shader::NativeEmitScope scope{
            NativeVariantEmit(records_binding, NativeVariantSwitches::FromStartup())};
        pools->ReleaseContents();
        const Shader::IR::Program program =
            Shader::TranslateProgram(code_copy, *pools, info, runtime, profile);
        spirv = Shader::Backend::SPIRV::EmitSPIRV(profile, runtime, program, bindings);
    } catch (const Common::Refusal& refusal) {
        // Guest values the recompiler refuses: the ordinary pipeline keeps
        // drawing.
        Common::Refusals().variants.fetch_add(1, std::memory_order_relaxed);
        LOG_REFUSAL(Render_Vulkan, refusal, fmt::format("NativePass: vs shader {:#x}", hash),
                    "the native variant is not built");
        return std::nullopt;
    }
    ShaderFiles::DumpShader(spirv, hash, Shader::Stage::Vertex, kNativeVariantPermutation,
                            "native.spv");
    return spirv;
}

void PipelineCache::PrepareNativeVariantLocked(GraphicsPipeline& pipeline,
                                               const AmdGpu::Regs& regs) {
    using L = Shader::LogicalStage;
    // Marked before anything is tried, so that a pipeline for which the attempt fails is not tried
    // again on its next draw.
    pipeline.native_variant_attempted = true;
    const u64 key_hash = GraphicsKeyHash(pipeline.Key());
    StageInfos stage_infos{};
    for (size_t i = 0; i < stage_infos.size(); ++i) {
        stage_infos[i] = pipeline.GetStage(static_cast<L>(i));
    }
    const std::string_view refusal =
        NativeVariantRefusal(regs[Reg::VgtShaderStagesEn], stage_infos);
    if (!refusal.empty()) {
        if (NativeVariantLineAllowed()) {
            LOG_INFO(Render_Vulkan, "NativePass: pipeline {:#x} not eligible ({})", key_hash,
                     refusal);
        }
        return;
    }
    // The variant is built from the shared members, not from the pipeline, so the lookup is run
    // again for these registers. If the key differs by a single byte, the members describe another
    // pipeline and the variant would be paired with the wrong one.
    if (!RefreshGraphicsKey(regs) ||
        std::memcmp(&graphics_key, &pipeline.Key(), sizeof(graphics_key)) != 0) {
        if (NativeVariantLineAllowed()) {
            LOG_WARNING(Render_Vulkan, "NativePass: pipeline {:#x} key did not rebuild", key_hash);
        }
        return;
    }
    const Shader::Info* const fs = infos[static_cast<size_t>(L::Fragment)];
    const Shader::Info* const vs = infos[static_cast<size_t>(L::Vertex)];
    const u32 records_binding = NativeVariantRecordsBinding(fs, *vs);
    Shader::Info native_info;
    const std::optional<std::vector<u32>> spirv =
        NativeVertexSpirv(regs, records_binding, native_info);
    if (!spirv) {
        return;
    }
    if (!SameBindingLayout(native_info, *vs)) {
        LOG_ERROR(Render_Vulkan, "NativePass: vs_{:#x} native layout differs; not used",
                  native_info.pgm_hash);
        return;
    }
    // A copy, so that the vertex module is replaced for the variant alone and the cache's own
    // modules go on describing the ordinary pipeline. The new module belongs to no program and is
    // listed separately for the destructor to release.
    StageModules variant_modules = modules;
    if (device) {
        const vk::ShaderModule module = CompileSPV(*spirv, device);
        native_modules.push_back(module);
        SetObjectName(device, module, fmt::format("vs_{:#x}_native", native_info.pgm_hash));
        variant_modules[static_cast<size_t>(L::Vertex)] = module;
    }
    LOG_INFO(Render_Vulkan, "NativePass: compiling variant of {:#x} (vs {:#x})", key_hash,
             native_info.pgm_hash);
    GraphicsSerializationSupport discarded;
    auto variant = std::make_unique<GraphicsPipeline>(
        *instance, *scheduler, *desc_heap, profile, graphics_key, pipeline_cache, infos,
        runtime_infos, fetch_data, variant_modules, discarded, false, nullptr, records_binding,
        false, true);
    // A deferred build has no final handle yet. It is waited for here because the tests below
    // decide from the finished pipeline whether it can be used.
    if (variant->HasDeferred()) {
        variant->WaitDeferred();
    }
    if (!variant->Handle()) {
        LOG_WARNING(Render_Vulkan, "NativePass: variant of {:#x} refused by the driver - not used",
                    key_hash);
    } else if (!variant->UsesPushDescriptors() || variant->UsesDescriptorHeap()) {
        LOG_WARNING(Render_Vulkan, "NativePass: variant of {:#x} has no push descriptors",
                    key_hash);
    } else {
        // The ordinary pipeline gets a plain pointer, while ownership goes to the cache's list
        // below. A variant that failed the tests is put on that list as well but is not linked to,
        // so draws keep using the ordinary pipeline.
        pipeline.native_variant = variant.get();
        if (NativeVariantLineAllowed()) {
            LOG_INFO(Render_Vulkan,
                     "NativePass: variant of pipeline {:#x} built (records binding {})", key_hash,
                     records_binding);
        }
    }
    native_variants.push_back(std::move(variant));
    fetch_data.reset();
}

} // namespace Vulkan
