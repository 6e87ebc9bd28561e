// The FSR 4 model v07 (INT8): its persistent images and buffers, the
// constants of each pass and the chain of jobs a frame schedules through
// the back end's operation table; the helpers around it (presets, asset
// tiers and names, work-group schedules, scratch size, jitter sequence).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "video_core/renderer_vulkan/upscale/vk_fsr4_backend.h"

namespace {

// Largest display extent accepted by the schedule, scratch-size, asset-tier and context-creation
// code. Each axis is checked on its own, so a tall 4320x7680 display is refused although it has
// the same pixel count as the wide one.
constexpr uint32_t kFsr4MaxWidth = 7680;
constexpr uint32_t kFsr4MaxHeight = 4320;

// Only the pointer is kept, so the table must stay alive until a context is created. Creation
// copies the table by value, and a later change of this pointer leaves existing contexts alone.
std::atomic<const FfxFsr4Table*> fsr4_backend_table{nullptr};

// Indexed by the preset number that ffxFsr4SelectModelPreset returns. The strings also go into the
// asset file names, so changing the order or the spelling changes which files are asked for.
const char* const kFsr4PresetNames[] = {"native",      "quality",   "balanced",
                                        "performance", "ultraperf", "drs"};

bool Fsr4SizeValid(uint32_t width, uint32_t height) {
    return width >= 1 && width <= kFsr4MaxWidth && height >= 1 && height <= kFsr4MaxHeight;
}

// Rounds the quotient up so a partly covered group still counts: 1080 by 16 gives 68, not 67.
uint32_t Fsr4Ceil(uint32_t value, uint32_t by) {
    return (value + by - 1) / by;
}

// Rounds up to a multiple of 8: 1080 stays 1080, 1366 becomes 1368. The schedule relies on this
// for its exact divisions by 2, 4 and 8.
uint32_t Fsr4Pad8(uint32_t value) {
    return (value + 7) & ~7u;
}

// Returns the first header of the given type, or null. Callers cast the result to the full
// descriptor, so the header must sit at the descriptor's start. The limit of 64 steps ends the
// walk even when a chain loops back on itself.
const FfxFsr4ChainHeader* Fsr4Find(const FfxFsr4ChainHeader* chain, uint64_t type) {
    for (uint32_t steps = 0; chain != nullptr && steps < 64; chain = chain->next, ++steps) {
        if (chain->type == type) {
            return chain;
        }
    }
    return nullptr;
}

// Mirrors the base-`base` digits of n around the radix point, giving a value in [0, 1). For n = 3
// in base 2 the digits 1, 1 add 0.5 and 0.25, giving 0.75; for n = 5 in base 3 the digits 2, 1
// give 2/3 + 1/9. Zero gives 0.
double Fsr4RadicalInverse(uint32_t n, uint32_t base) {
    double result = 0;
    double scale = 1.0 / base;
    while (n != 0) {
        result += static_cast<double>(n % base) * scale;
        n /= base;
        scale /= base;
    }
    return result;
}

// The binary16 pattern of `value` with its mantissa truncated.
uint16_t Fsr4Half(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    const uint32_t sign = (bits >> 16) & 0x8000;
    // Moves the exponent from binary32's bias of 127 to binary16's bias of 15. For 1.0f the stored
    // 127 becomes 15, and the result is 0x3C00.
    const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xFF) - 127 + 15;
    const uint32_t mantissa = bits & 0x7FFFFF;
    // Values too small for a normal half become a zero of the same sign; no subnormal halves are
    // produced.
    if (exponent <= 0) {
        return static_cast<uint16_t>(sign);
    }
    // Magnitudes of 65536 and above become infinity. NaN takes this branch too, as its stored
    // exponent is 255, so it also comes out as infinity.
    if (exponent >= 31) {
        return static_cast<uint16_t>(sign | 0x7C00);
    }
    return static_cast<uint16_t>(sign | (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13));
}

// Staged as raw bytes for the first pass and the post pass, so field order and padding are part of
// the layout. The trailing zeros pad the block to the asserted size.
struct MainConstants {
    float inv_display[2];
    float display_over_render[2];
    float render_over_display[2];
    float jitter[2];
    float motion_scale[2];
    float max_display[2];
    float max_render[2];
    uint32_t padded_display[2];
    uint32_t reset;
    uint32_t render[2];
    float exposure;
    float previous_exposure;
    uint32_t sharpening;
    float sharpness;
    uint32_t zero[3];
};
static_assert(sizeof(MainConstants) == 104);

// Constants of the auto-exposure job alone. As with the main block, the bytes are copied as they
// lie, so the zero fields hold the later members at their offsets.
struct SpdConstants {
    uint32_t mips;
    uint32_t groups;
    uint32_t zero[2];
    float inv_render[2];
    float exposure;
    uint32_t zero2;
};
static_assert(sizeof(SpdConstants) == 32);

// Carries the same sharpening scale twice: as a float, and as a half repeated in both 16-bit
// halves of one word.
struct RcasConstants {
    float scale;
    uint32_t half_scale;
    uint32_t zero[2];
    float exposure;
    uint32_t zero2[3];
};
static_assert(sizeof(RcasConstants) == 32);

} // namespace

// Allocated with calloc and released with free, so no constructor or destructor runs. Members must
// be valid when all their bytes are zero, and must not own anything that needs a destructor.
struct FfxFsr4V07Context {
    // The context's own copy. Its address is handed to every back-end call, so the context must
    // not move while the back end is in use.
    FfxFsr4Table table;
    uint32_t effect;
    uint32_t max_render_width, max_render_height;
    uint32_t max_display_width, max_display_height;
    uint32_t flags;
    bool backend_created;
    // Indices given out by create_resource, not pointers or handles. They belong to the back-end
    // context named by `effect`, and destroying that context is the only release they get here.
    int32_t scratch, initializers, feedback, history[2], pre_output, sharpen_input, exposure,
        spd_counter, spd_work;
    // Either 0 or 1: the history image the next frame reads. The other one is written.
    uint32_t history_index;
    // Exposure of the last frame that executed successfully, passed to the shaders beside the
    // current one. It starts at 1.
    float previous_exposure;
    // Remembers that the exposure image may hold a computed value, so the first frame without auto
    // exposure knows to reset it.
    bool previous_auto_exposure;
    bool ready;
};

namespace {

// Queues a clear without executing it. Only the first colour component can be set; the others stay
// zero. The result is the back end's own code, to be compared with kFfxOk.
int32_t Fsr4ScheduleClear(FfxFsr4V07Context& m, int32_t target, float r) {
    FfxFsr4Job job{};
    job.type = kFfxJobClear;
    job.clear.colour[0] = r;
    job.clear.target = target;
    return m.table.schedule_job(&m.table, &job);
}

// Creates everything that lives as long as the context. Images take the maximum display size so
// that smaller dispatches can reuse them. After a failure, the resources already made are left for
// the caller to drop by destroying the back-end context.
int32_t Fsr4CreateResources(FfxFsr4V07Context& m) {
    uint64_t init_size = 0;
    const void* init = ffxFsr4VkGetModelInitializer(&m.table, &init_size);
    const uint64_t scratch = ffxFsr4GetDot4ScratchSize(m.max_display_width, m.max_display_height);
    // A scratch size of 0 is how the size function reports an unsupported extent. The initializer
    // blob must also be smaller than 4 GiB.
    if (init == nullptr || init_size >= (uint64_t{1} << 32) || scratch == 0) {
        return kFfxFsr4Failed;
    }
    const auto make = [&](const FfxFsr4ResourceDesc& desc, int32_t& out) {
        return m.table.create_resource(&m.table, &desc, m.effect, &out) == kFfxOk;
    };
    const uint32_t dw = m.max_display_width;
    const uint32_t dh = m.max_display_height;
    // The && chain stops at the first failure, so later indices keep their zero from calloc. The
    // two buffers pass a byte size and no extent, while the images pass an extent and no byte
    // size. The last image has one texel per 16x16 block of the maximum render size, rounded up:
    // 120x68 for 1920x1080.
    const bool ok = make({0, 0, 0, 0, nullptr, scratch}, m.scratch) &&
                    make({0, 0, 0, 0, init, init_size}, m.initializers) &&
                    make({2, 4, dw, dh, nullptr, 0}, m.feedback) &&
                    make({2, 10, dw, dh, nullptr, 0}, m.history[0]) &&
                    make({2, 10, dw, dh, nullptr, 0}, m.history[1]) &&
                    make({2, 4, dw, dh, nullptr, 0}, m.pre_output) &&
                    make({2, 4, dw, dh, nullptr, 0}, m.sharpen_input) &&
                    make({2, 28, 2, 1, nullptr, 0}, m.exposure) &&
                    make({2, 8, 1, 1, nullptr, 0}, m.spd_counter) &&
                    make({2, 28, Fsr4Ceil(m.max_render_width, 16),
                          Fsr4Ceil(m.max_render_height, 16), nullptr, 0},
                         m.spd_work);
    return ok ? kFfxFsr4Ok : kFfxFsr4Failed;
}

// Records one frame: optional auto exposure, the first pass, twelve model passes, the post pass
// and optional sharpening, then one execute call. The caller has already checked the sizes, so the
// divisions by render and display extents cannot meet a zero. State carried between frames changes
// only after execution succeeds.
int32_t Fsr4Frame(FfxFsr4V07Context& m, const FfxFsr4DispatchDesc& d, uint32_t display_w,
                  uint32_t display_h, const FfxFsr4Schedule& schedule) {
    FfxFsr4Table& t = m.table;
    int32_t colour = -1, depth = -1, motion = -1, output = -1;
    for (const auto& [desc, out] : {std::pair{&d.colour, &colour}, std::pair{&d.depth, &depth},
                                    std::pair{&d.motion, &motion}, std::pair{&d.output, &output}}) {
        // A negative index counts as failure even when the call reports success, because negative
        // numbers mark empty slots in the jobs below. Inputs registered before a failure are
        // released by ffxFsr4V07Dispatch.
        if (desc->handle == 0 || t.register_resource(&t, desc, m.effect, out) != kFfxOk ||
            *out < 0) {
            return kFfxFsr4Failed;
        }
    }
    const uint32_t rw = d.render_size[0];
    const uint32_t rh = d.render_size[1];
    // Zero, negative and NaN exposures all fail the comparison and become 1.
    const float exposure = d.pre_exposure > 0.0f ? d.pre_exposure : 1.0f;
    MainConstants main{};
    main.inv_display[0] = 1.0f / static_cast<float>(display_w);
    main.inv_display[1] = 1.0f / static_cast<float>(display_h);
    main.display_over_render[0] = static_cast<float>(display_w) / static_cast<float>(rw);
    main.display_over_render[1] = static_cast<float>(display_h) / static_cast<float>(rh);
    main.render_over_display[0] = static_cast<float>(rw) / static_cast<float>(display_w);
    main.render_over_display[1] = static_cast<float>(rh) / static_cast<float>(display_h);
    main.jitter[0] = d.jitter[0];
    main.jitter[1] = d.jitter[1];
    // Dividing by the render size turns a scale in render pixels into a fraction of the image: a
    // scale of 1920 at a render width of 1920 becomes 1.
    main.motion_scale[0] = d.motion_scale[0] / static_cast<float>(rw);
    main.motion_scale[1] = d.motion_scale[1] / static_cast<float>(rh);
    main.max_display[0] = static_cast<float>(m.max_display_width);
    main.max_display[1] = static_cast<float>(m.max_display_height);
    main.max_render[0] = static_cast<float>(m.max_render_width);
    main.max_render[1] = static_cast<float>(m.max_render_height);
    // The display size rounded up to 8, taken from the schedule so that the constants and the
    // group counts agree.
    main.padded_display[0] = schedule.width8;
    main.padded_display[1] = schedule.height8;
    main.reset = d.reset != 0 ? 1 : 0;
    main.render[0] = rw;
    main.render[1] = rh;
    main.exposure = exposure;
    main.previous_exposure = m.previous_exposure;
    main.sharpening = d.sharpening != 0 ? 1 : 0;
    main.sharpness = d.sharpness;
    FfxFsr4ConstantRecord main_rec{};
    if (t.stage_constants(&t, &main, sizeof(main), &main_rec) != kFfxOk) {
        return kFfxFsr4Failed;
    }
    uint64_t weights_size = 0;
    const void* weights = ffxFsr4VkGetPrePassWeights(&t, &weights_size);
    FfxFsr4ConstantRecord weights_rec{};
    // The weights travel as a constant block of exactly 1024 bytes, so a blob of any other size is
    // refused before it is staged.
    if (weights == nullptr || weights_size != 1024 ||
        t.stage_constants(&t, weights, 1024, &weights_rec) != kFfxOk) {
        return kFfxFsr4Failed;
    }
    // Builds a compute job with every resource slot set to -1. Value initialisation alone would
    // leave 0, which is not a negative index and so could name a real resource. Each pass then
    // fills only the slots it uses.
    const auto compute = [&](uint64_t pipeline, const uint32_t* groups) {
        FfxFsr4Job job{};
        job.type = kFfxJobCompute;
        job.compute.pipeline = pipeline;
        job.compute.x = groups[0];
        job.compute.y = groups[1];
        job.compute.z = groups[2];
        std::fill(std::begin(job.compute.sampled), std::end(job.compute.sampled), -1);
        for (FfxFsr4StorageImageEntry& e : job.compute.storage) {
            e.resource = -1;
        }
        job.compute.inputs[0] = job.compute.inputs[1] = -1;
        job.compute.outputs[0] = job.compute.outputs[1] = -1;
        return job;
    };
    // With auto exposure on, this job writes the exposure image before the later passes sample it.
    // With it off, the image is cleared to 1 only if the last successful frame had computed a
    // value; otherwise it already holds 1 from creation or an earlier clear.
    if (d.auto_exposure != 0) {
        FfxFsr4SpdSchedule spd{};
        if (!ffxFsr4BuildSpdSchedule(rw, rh, &spd)) {
            return kFfxFsr4Failed;
        }
        SpdConstants spd_constants{};
        spd_constants.mips = spd.mips;
        spd_constants.groups = spd.group_count;
        spd_constants.inv_render[0] = 1.0f / static_cast<float>(rw);
        spd_constants.inv_render[1] = 1.0f / static_cast<float>(rh);
        spd_constants.exposure = exposure;
        FfxFsr4Job job = compute(16, spd.groups);
        if (t.stage_constants(&t, &spd_constants, sizeof(spd_constants),
                              &job.compute.constant[0]) != kFfxOk) {
            return kFfxFsr4Failed;
        }
        job.compute.sampled_images = 1;
        job.compute.sampled[0] = colour;
        job.compute.storage_images = 3;
        job.compute.storage[0].resource = m.spd_counter;
        job.compute.storage[1].resource = m.spd_work;
        job.compute.storage[2].resource = m.exposure;
        job.compute.constants = 1;
        if (t.schedule_job(&t, &job) != kFfxOk) {
            return kFfxFsr4Failed;
        }
    } else if (m.previous_auto_exposure && Fsr4ScheduleClear(m, m.exposure, 1.0f) != kFfxOk) {
        return kFfxFsr4Failed;
    }
    // The two history images swap roles through the index. With index 0 this frame reads image 0
    // and writes image 1, so the old history survives while the new one is produced.
    const int32_t history_in = m.history[m.history_index];
    const int32_t history_out = m.history[m.history_index ^ 1];
    {
        FfxFsr4Job job = compute(1, schedule.groups[0]);
        // Counts span up to the highest slot in use, gaps included. Here slots 0 to 4 and 6 are
        // filled and slot 5 stays at -1, which makes 7. The later jobs count the same way.
        job.compute.sampled_images = 7;
        // Written by the post pass, so what is sampled here comes from the previous frame, or from
        // the clear at creation.
        job.compute.sampled[0] = m.feedback;
        job.compute.sampled[1] = motion;
        job.compute.sampled[2] = depth;
        job.compute.sampled[3] = colour;
        job.compute.sampled[4] = history_in;
        job.compute.sampled[6] = m.exposure;
        job.compute.storage_images = 4;
        job.compute.storage[3].resource = m.pre_output;
        job.compute.buffer_outputs = 1;
        job.compute.outputs[0] = m.scratch;
        job.compute.buffer_output_tag = kFfxBufferOutputTag;
        job.compute.constants = 2;
        job.compute.constant[0] = main_rec;
        job.compute.constant[1] = weights_rec;
        if (t.schedule_job(&t, &job) != kFfxOk) {
            return kFfxFsr4Failed;
        }
    }
    // Schedule entry n runs pipeline n + 1, so these are pipelines 2 to 13. All of them read and
    // write the one scratch buffer, each working on what the earlier ones left there, so their
    // order must not change.
    for (uint32_t pass = 1; pass <= 12; ++pass) {
        FfxFsr4Job job = compute(1 + pass, schedule.groups[pass]);
        job.compute.buffer_inputs = 2;
        job.compute.inputs[0] = m.scratch;
        job.compute.inputs[1] = m.initializers;
        job.compute.buffer_outputs = 2;
        job.compute.outputs[0] = m.scratch;
        job.compute.outputs[1] = m.scratch;
        if (t.schedule_job(&t, &job) != kFfxOk) {
            return kFfxFsr4Failed;
        }
    }
    const bool sharpen = d.sharpening != 0;
    {
        FfxFsr4Job job = compute(14, schedule.groups[13]);
        job.compute.sampled_images = 10;
        job.compute.sampled[3] = colour;
        job.compute.sampled[6] = m.exposure;
        job.compute.sampled[9] = m.pre_output;
        job.compute.storage_images = 7;
        job.compute.storage[1].resource = m.feedback;
        // When sharpening follows, the upscaled image goes to an intermediate that the last job
        // samples. Otherwise this pass writes the caller's output directly.
        job.compute.storage[2].resource = sharpen ? m.sharpen_input : output;
        job.compute.storage[6].resource = history_out;
        job.compute.buffer_outputs = 1;
        job.compute.outputs[0] = m.scratch;
        job.compute.buffer_output_tag = kFfxBufferOutputTag;
        job.compute.constants = 1;
        job.compute.constant[0] = main_rec;
        if (t.schedule_job(&t, &job) != kFfxOk) {
            return kFfxFsr4Failed;
        }
    }
    if (sharpen) {
        const float s = std::clamp(d.sharpness, 0.0f, 1.0f);
        RcasConstants rcas{};
        // Maps sharpness to a scale from 0.25 to 1 in powers of two: 0 gives 0.25, 0.5 gives 0.5
        // and 1 gives 1.
        rcas.scale = std::exp2(2.0f * s - 2.0f);
        const uint32_t half = Fsr4Half(rcas.scale);
        // Places the same half in the low and high 16 bits: a scale of 0.25 is 0x3400 and becomes
        // 0x34003400.
        rcas.half_scale = half | (half << 16);
        rcas.exposure = exposure;
        FfxFsr4Job job = compute(15, schedule.groups[14]);
        if (t.stage_constants(&t, &rcas, sizeof(rcas), &job.compute.constant[0]) != kFfxOk) {
            return kFfxFsr4Failed;
        }
        job.compute.sampled_images = 19;
        job.compute.sampled[6] = m.exposure;
        job.compute.sampled[18] = m.sharpen_input;
        job.compute.storage_images = 12;
        job.compute.storage[11].resource = output;
        job.compute.constants = 1;
        if (t.schedule_job(&t, &job) != kFfxOk) {
            return kFfxFsr4Failed;
        }
    }
    if (t.execute_jobs(&t, d.command_buffer, m.effect) != kFfxOk) {
        return kFfxFsr4Failed;
    }
    // Reached only after execution succeeded. A failed frame keeps the old exposure and history
    // index, so the next one still reads the last history that was completed.
    m.previous_exposure = exposure;
    m.previous_auto_exposure = d.auto_exposure != 0;
    m.history_index ^= 1;
    return kFfxFsr4Ok;
}

} // namespace

namespace Vulkan::Fsr4Backend {
// The RCAS scale's half-precision pattern, for tests.
uint16_t RcasHalf(float value) {
    return Fsr4Half(value);
}
} // namespace Vulkan::Fsr4Backend

extern "C" {

// Affects only contexts created afterwards. Storing null makes creation fail until another table
// is set.
void ffxFsr4V07SetBackendInterface(const FfxFsr4Table* table) {
    fsr4_backend_table.store(table);
}

// Builds a context in stages: checks, table copy, back-end context, resources, initial clears.
// Each failure undoes the stages before it, and `*out` is written only on success.
int32_t ffxFsr4V07CreateContext(FfxFsr4V07Context** out, const FfxFsr4ChainHeader* chain, void*) {
    if (out == nullptr || chain == nullptr) {
        return kFfxFsr4Invalid;
    }
    const FfxFsr4Table* table = fsr4_backend_table.load();
    if (table == nullptr) {
        return kFfxFsr4Failed;
    }
    const auto* desc =
        reinterpret_cast<const FfxFsr4CreateDesc*>(Fsr4Find(chain, kFfxFsr4CreateDescType));
    if (desc == nullptr || desc->max_render_width == 0 || desc->max_render_height == 0 ||
        !Fsr4SizeValid(desc->max_display_width, desc->max_display_height)) {
        return kFfxFsr4Invalid;
    }
    auto* m = static_cast<FfxFsr4V07Context*>(std::calloc(1, sizeof(FfxFsr4V07Context)));
    if (m == nullptr) {
        return kFfxFsr4Failed;
    }
    // From here on the calls go through the copy, since the back end receives the table's address
    // and may be called long after the global pointer has changed.
    m->table = *table;
    m->max_render_width = desc->max_render_width;
    m->max_render_height = desc->max_render_height;
    m->max_display_width = desc->max_display_width;
    m->max_display_height = desc->max_display_height;
    m->flags = desc->flags;
    if (m->table.create_backend_context == nullptr ||
        m->table.create_backend_context(&m->table, 22, nullptr, &m->effect) != kFfxOk) {
        std::free(m);
        return kFfxFsr4Failed;
    }
    m->backend_created = true;
    if (Fsr4CreateResources(*m) != kFfxFsr4Ok) {
        m->table.destroy_backend_context(&m->table, m->effect);
        std::free(m);
        return kFfxFsr4Failed;
    }
    // Gives the first frame defined contents to read in place of a previous frame's. The clears
    // are only scheduled here; execute_jobs is first called by a dispatch.
    for (const int32_t target : {m->feedback, m->history[0], m->history[1], m->pre_output,
                                 m->sharpen_input, m->spd_counter}) {
        if (Fsr4ScheduleClear(*m, target, 0.0f) != kFfxOk) {
            m->table.destroy_backend_context(&m->table, m->effect);
            std::free(m);
            return kFfxFsr4Failed;
        }
    }
    // Exposure starts at 1 rather than 0, so frames without auto exposure sample a neutral value.
    // This is also why previous_auto_exposure can start as false.
    if (Fsr4ScheduleClear(*m, m->exposure, 1.0f) != kFfxOk) {
        m->table.destroy_backend_context(&m->table, m->effect);
        std::free(m);
        return kFfxFsr4Failed;
    }
    m->history_index = 0;
    m->previous_exposure = 1.0f;
    m->previous_auto_exposure = false;
    m->ready = true;
    *out = m;
    return kFfxFsr4Ok;
}

// Clears the caller's pointer, so a second call through the same variable returns the invalid code
// and does not free twice. Other copies of the pointer are left dangling.
int32_t ffxFsr4V07DestroyContext(FfxFsr4V07Context** context) {
    if (context == nullptr || *context == nullptr) {
        return kFfxFsr4Invalid;
    }
    FfxFsr4V07Context* m = *context;
    if (m->backend_created) {
        m->table.destroy_backend_context(&m->table, m->effect);
    }
    std::free(m);
    *context = nullptr;
    return kFfxFsr4Ok;
}

int32_t ffxFsr4V07Dispatch(FfxFsr4V07Context** context, const FfxFsr4ChainHeader* chain) {
    if (context == nullptr || *context == nullptr || chain == nullptr) {
        return kFfxFsr4Invalid;
    }
    FfxFsr4V07Context& m = **context;
    if (!m.ready) {
        return kFfxFsr4Failed;
    }
    const auto* d =
        reinterpret_cast<const FfxFsr4DispatchDesc*>(Fsr4Find(chain, kFfxFsr4DispatchDescType));
    if (d == nullptr || d->command_buffer == VK_NULL_HANDLE) {
        return kFfxFsr4Invalid;
    }
    // A zero display size means the maximum, decided separately for each axis.
    const uint32_t dw = d->display_size[0] != 0 ? d->display_size[0] : m.max_display_width;
    const uint32_t dh = d->display_size[1] != 0 ? d->display_size[1] : m.max_display_height;
    // The persistent images and the scratch buffer were sized from the creation maxima, so
    // anything larger is rejected before a job is built.
    if (d->render_size[0] == 0 || d->render_size[1] == 0 ||
        d->render_size[0] > m.max_render_width || d->render_size[1] > m.max_render_height ||
        dw > m.max_display_width || dh > m.max_display_height) {
        return kFfxFsr4Invalid;
    }
    // The schedule follows the display size, not the render size: all passes but auto exposure
    // take their group counts from it.
    FfxFsr4Schedule schedule{};
    if (!ffxFsr4BuildDot4Schedule(dw, dh, &schedule)) {
        return kFfxFsr4Invalid;
    }
    const int32_t result = Fsr4Frame(m, *d, dw, dh, schedule);
    if (result != kFfxFsr4Ok) {
        // Some inputs may have been registered before the failure, so they are released here too.
        // The frame's own error is returned, whatever this call reports.
        m.table.unregister_resources(&m.table, d->command_buffer, m.effect);
        return result;
    }
    if (m.table.unregister_resources(&m.table, d->command_buffer, m.effect) != kFfxOk) {
        return kFfxFsr4Failed;
    }
    return kFfxFsr4Ok;
}

// Answers every known query in the chain and skips other types and queries with null outputs.
// Needs no context. Answers written before an invalid query stay written.
int32_t ffxFsr4V07Query(void*, const FfxFsr4ChainHeader* chain) {
    if (chain == nullptr) {
        return kFfxFsr4Invalid;
    }
    for (uint32_t steps = 0; chain != nullptr && steps < 64; chain = chain->next, ++steps) {
        if (chain->type == kFfxFsr4PhaseCountQuery) {
            const auto* q = reinterpret_cast<const FfxFsr4PhaseCountQueryDesc*>(chain);
            if (q->phase_count == nullptr) {
                continue;
            }
            if (q->second_width == 0) {
                *q->phase_count = 8;
            } else {
                // The count grows with the square of the width ratio, as upscaling spreads each
                // render pixel over that many display pixels. A ratio of 1.5 gives 18 and 2 gives
                // 32; results are kept between 1 and 256. A zero second width cannot form a ratio
                // and gets the base count of 8.
                const double r =
                    static_cast<double>(q->first_width) / static_cast<double>(q->second_width);
                *q->phase_count =
                    static_cast<int32_t>(std::clamp(std::ceil(8.0 * r * r), 1.0, 256.0));
            }
        } else if (chain->type == kFfxFsr4JitterQuery) {
            const auto* q = reinterpret_cast<const FfxFsr4JitterQueryDesc*>(chain);
            if (q->x == nullptr || q->y == nullptr) {
                continue;
            }
            // A phase count of 0 has no sequence: an invalid argument, never
            // a division by zero.
            if (q->phase_count == 0) {
                return kFfxFsr4Invalid;
            }
            // The remainder takes the sign of the index. A negative index that is not a multiple
            // of the count gives a negative k and receives the fixed offset of -0.5 below.
            const int64_t k = int64_t{q->index} % int64_t{q->phase_count};
            if (k < 0) {
                *q->x = -0.5f;
                *q->y = -0.5f;
                continue;
            }
            // Counting starts at 1 because 0 would give -0.5 on both axes. For k = 0, base 2 gives
            // x = 0.5 - 0.5 = 0 and base 3 gives y = 1/3 - 0.5, about -0.167.
            const uint32_t n = static_cast<uint32_t>(k) + 1;
            *q->x = static_cast<float>(Fsr4RadicalInverse(n, 2) - 0.5);
            *q->y = static_cast<float>(Fsr4RadicalInverse(n, 3) - 0.5);
        }
    }
    return kFfxFsr4Ok;
}

// Accepts any request and reads neither argument.
int32_t ffxFsr4V07Configure(void*, const void*) {
    return kFfxFsr4Ok;
}

bool ffxFsr4GetDebugResource(FfxFsr4V07Context** context, uint32_t which, void* out48) {
    if (context == nullptr || *context == nullptr || out48 == nullptr || which > 1) {
        return false;
    }
    FfxFsr4V07Context& m = **context;
    if (!m.ready || m.table.get_resource == nullptr ||
        m.table.get_resource_description == nullptr) {
        return false;
    }
    // 0 selects the feedback image and 1 the pre-output image; larger values were rejected above.
    const int32_t index = which == 0 ? m.feedback : m.pre_output;
    const FfxFsr4ResourceHandle handle = m.table.get_resource(&m.table, index);
    const FfxFsr4ResourceInfo info = m.table.get_resource_description(&m.table, index);
    // Layout of the caller's buffer: the 8-byte handle first, then the description. Both are
    // written before the final check, so the buffer may change even when the result is false.
    std::memcpy(out48, &handle.handle, 8);
    std::memcpy(static_cast<uint8_t*>(out48) + 8, &info, sizeof(info));
    return handle.handle != 0 && info.width != 0 && info.height != 0;
}

// Fills group counts for fifteen entries: 0 for the first pass, 1 to 12 for the model passes, 13
// for the post pass and 14 for sharpening. At 1920x1080, entry 0 gets 120x68, entry 1 gets 15x540,
// entry 3 gets 8x270, entry 6 gets 4x135 and entry 9 gets 30x17.
bool ffxFsr4BuildDot4Schedule(uint32_t width, uint32_t height, FfxFsr4Schedule* out) {
    if (out == nullptr || !Fsr4SizeValid(width, height)) {
        return false;
    }
    const uint32_t w8 = Fsr4Pad8(width);
    const uint32_t h8 = Fsr4Pad8(height);
    out->width8 = w8;
    out->height8 = h8;
    const auto set = [&](uint32_t entry, uint32_t x, uint32_t y) {
        out->groups[entry][0] = x;
        out->groups[entry][1] = y;
        out->groups[entry][2] = 1;
    };
    set(0, Fsr4Ceil(w8, 16), Fsr4Ceil(h8, 16));
    for (uint32_t e : {1u, 2u, 12u}) {
        set(e, Fsr4Ceil(w8, 128), h8 / 2);
    }
    for (uint32_t e : {3u, 4u, 5u, 10u, 11u}) {
        set(e, Fsr4Ceil(w8, 256), h8 / 4);
    }
    for (uint32_t e : {6u, 7u, 8u}) {
        set(e, Fsr4Ceil(w8, 512), h8 / 8);
    }
    set(9, Fsr4Ceil(w8, 64), Fsr4Ceil(h8, 64));
    set(13, Fsr4Ceil(w8, 16), Fsr4Ceil(h8, 16));
    set(14, Fsr4Ceil(w8, 16), Fsr4Ceil(h8, 16));
    return true;
}

// Groups cover 64x64 render pixels, rounded up: 1920x1080 gives 30x17, or 510 groups. The sums use
// 64 bits so that neither the rounding nor the product can wrap before the range check.
bool ffxFsr4BuildSpdSchedule(uint32_t width, uint32_t height, FfxFsr4SpdSchedule* out) {
    if (out == nullptr || width == 0 || height == 0) {
        return false;
    }
    const uint64_t gx = (uint64_t{width} + 63) / 64;
    const uint64_t gy = (uint64_t{height} + 63) / 64;
    if (gx * gy > 0xFFFFFFFFull) {
        return false;
    }
    out->groups[0] = static_cast<uint32_t>(gx);
    out->groups[1] = static_cast<uint32_t>(gy);
    out->groups[2] = 1;
    out->group_count = static_cast<uint32_t>(gx * gy);
    const uint32_t larger = std::max(width, height);
    uint32_t mips = 0;
    if (larger >= 2) {
        // Finds the floor of log2 of the larger side: 1920 gives 10, since 1920 >> 10 is 1 and one
        // more shift gives 0. The result is capped at 12.
        while ((larger >> (mips + 1)) != 0) {
            ++mips;
        }
        mips = std::min(mips, 12u);
    }
    out->mips = mips;
    return true;
}

// Uses the same size limits as ffxFsr4V07SelectAssetTier; keep the two in step. Both axes must
// fit, so 1920x1200 already takes the middle size. Returns 0 for an invalid extent.
uint64_t ffxFsr4GetDot4ScratchSize(uint32_t width, uint32_t height) {
    if (!Fsr4SizeValid(width, height)) {
        return 0;
    }
    if (width <= 1920 && height <= 1080) {
        return 20'880'256;
    }
    if (width <= 3840 && height <= 2160) {
        return 83'232'256;
    }
    return 332'352'256;
}

// Picks a preset from the width ratio alone; a dynamic resolution overrides it, and a zero render
// width falls back to native.
uint32_t ffxFsr4SelectModelPreset(uint32_t render_width, uint32_t display_width, bool dynamic) {
    if (dynamic) {
        return 5;
    }
    if (render_width == 0) {
        return 0;
    }
    const float r = static_cast<float>(display_width) / static_cast<float>(render_width);
    // The limit sits just under 3 so that a rounded render width still matches: 2560 over 854 is
    // about 2.998.
    if (r >= 2.99f) {
        return 4;
    }
    if (r >= 1.99f) {
        return 3;
    }
    if (r >= 1.69f) {
        return 2;
    }
    return r >= 1.5f ? 1 : 0;
}

const char* ffxFsr4ModelPresetName(uint32_t preset) {
    return preset <= 5 ? kFsr4PresetNames[preset] : "unknown";
}

const char* ffxFsr4V07SelectAssetTier(uint32_t width, uint32_t height) {
    if (!Fsr4SizeValid(width, height)) {
        return nullptr;
    }
    if (width <= 1920 && height <= 1080) {
        return "1080";
    }
    if (width <= 3840 && height <= 2160) {
        return "2160";
    }
    return "4320";
}

// Fills the names of the assets for one preset and display tier. The initializers and weights
// depend on the preset but not the tier, and the sharpening and exposure shaders on neither.
bool ffxFsr4V07BuildAssetSet(uint32_t preset, uint32_t display_width, uint32_t display_height,
                             FfxFsr4AssetSet* out) {
    const char* tier = ffxFsr4V07SelectAssetTier(display_width, display_height);
    if (preset > 5 || out == nullptr || tier == nullptr) {
        return false;
    }
    std::memset(out, 0, sizeof(*out));
    out->preset = preset;
    std::snprintf(out->tier, sizeof(out->tier), "%s", tier);
    const char* name = kFsr4PresetNames[preset];
    const auto put = [](char* dst, int written) {
        // snprintf returns the length the whole name needs, even when it was cut, so the upper
        // limit rejects names longer than 95 characters.
        return written > 0 && written <= 95 && dst[0] != '\0';
    };
    bool ok = put(out->pre, std::snprintf(out->pre, kFfxFsr4AssetName,
                                          "fsr4_model_v07_i8_%s_%s_pre.spv", name, tier));
    // Once a name fails, the short circuit skips the remaining snprintf calls and those fields
    // stay zero from the memset. A typical name is fsr4_model_v07_i8_quality_2160_pass3.spv.
    for (uint32_t pass = 1; pass <= 12; ++pass) {
        ok = ok && put(out->passes[pass - 1],
                       std::snprintf(out->passes[pass - 1], kFfxFsr4AssetName,
                                     "fsr4_model_v07_i8_%s_%s_pass%u.spv", name, tier, pass));
    }
    ok = ok && put(out->post, std::snprintf(out->post, kFfxFsr4AssetName,
                                            "fsr4_model_v07_i8_%s_%s_post.spv", name, tier));
    ok = ok && put(out->initializers, std::snprintf(out->initializers, kFfxFsr4AssetName,
                                                    "fsr4_model_v07_i8_%s_initializers.bin", name));
    ok = ok && put(out->pre_weights, std::snprintf(out->pre_weights, kFfxFsr4AssetName,
                                                   "fsr4_model_v07_i8_%s_pre_weights.bin", name));
    ok = ok && put(out->rcas, std::snprintf(out->rcas, kFfxFsr4AssetName, "rcas.spv"));
    ok = ok && put(out->spd, std::snprintf(out->spd, kFfxFsr4AssetName, "spd_auto_exposure.spv"));
    return ok;
}

} // extern "C"
