// The FSR 4 compute back end and the v07 model's entry points, exported
// unmangled (names beginning with ffxFsr4Vk, ffxFsr4V07 and ffxFsr4). The
// back end lives in a scratch block the caller owns, checks the device and
// the 16 shaders' descriptor layouts, builds the compute pipelines, keeps
// the resource table, the three frame slots and the job list, and records a
// frame's jobs into the caller's command buffer. The model drives it through
// the 24-entry operation table. Everything runs on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <vulkan/vulkan_core.h>

#include "video_core/renderer_vulkan/device/vk_upscaler_switches.h"

extern "C" {

// --- result codes of the operation table --------------------------------------
constexpr int32_t kFfxOk = 0;
// The casts turn these unsigned patterns into negative numbers because the top bit is set:
// 0x80000000 becomes -2147483648 and 0x8000000D becomes -2147483635. Success is zero, so a test
// against kFfxOk or for a negative value finds each of them.
constexpr int32_t kFfxNullPointer = static_cast<int32_t>(0x80000000u);
constexpr int32_t kFfxBadSize = static_cast<int32_t>(0x80000002u);
constexpr int32_t kFfxUnknownEnum = static_cast<int32_t>(0x80000009u);
constexpr int32_t kFfxInvalidArgument = static_cast<int32_t>(0x8000000Au);
constexpr int32_t kFfxOutOfRange = static_cast<int32_t>(0x8000000Bu);
constexpr int32_t kFfxBackendFailed = static_cast<int32_t>(0x8000000Du);

// About 6.76 MiB, so the block belongs on the heap or in static storage rather than on a thread's
// stack.
constexpr uint64_t kFfxFsr4ScratchSize = 7'088'896;
// The count matches the shader names in FfxFsr4AssetSet: pre, twelve passes, post, rcas and spd, 1
// + 12 + 1 + 1 + 1 = 16. Changing it also changes the size of FfxFsr4VkCreateInfo.
constexpr uint32_t kFfxFsr4Shaders = 16;

struct FfxFsr4VkShader {
    const uint32_t* code;
    // Counted in bytes although code points to 32-bit words, so 256 words give 1024.
    uint64_t size; // bytes
    const char* entry;
};

struct FfxFsr4VkCreateInfo {
    VkDevice device;
    VkPhysicalDevice physical_device;
    // Vulkan takes null here to mean its own allocator. Objects created with callbacks must be
    // destroyed with compatible ones, so the callbacks have to stay valid until the context is
    // gone.
    const VkAllocationCallbacks* allocator;
    FfxFsr4VkShader shaders[kFfxFsr4Shaders];
    const void* initializer;
    uint64_t initializer_size;
    const void* pre_weights;
    uint64_t pre_weights_size;
    // The back end's state lives inside this block, so it must stay allocated and in place until
    // the context is destroyed.
    void* scratch;
    uint64_t scratch_size;
};

// Resource description (CreateResource). Type: 0 buffer, 1 image whose
// height 0 means 1, 2 image.
struct FfxFsr4ResourceDesc {
    uint32_t type;
    uint32_t format;
    uint32_t width;
    uint32_t height;
    const void* initial_data;
    uint64_t size;
};

// A resource lent for one frame (RegisterResource): the VkBuffer or the
// image's VkImageView.
struct FfxFsr4ExternalResource {
    // An integer rather than a Vulkan type, because one field carries either a buffer or a view;
    // type tells which, and the reader must cast back accordingly.
    uint64_t handle;
    uint32_t type;
    uint32_t format;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint32_t mips;
    uint32_t reserved[2];
    // The two values are separate bits, so 6 means both written and read. Test with a mask, not
    // for equality.
    uint32_t usage; // 2: passes may write it, 4: passes may read it
    uint32_t pad;
};
static_assert(sizeof(FfxFsr4ExternalResource) == 48);
static_assert(offsetof(FfxFsr4ExternalResource, usage) == 40);

// Registering an image hands over only its view, but a Vulkan image barrier names the VkImage;
// this record supplies it with two layout, stage and access triples, the second being the final
// one. The masks are 32 bits wide, so a 64-bit VkPipelineStageFlags2 value would lose its upper
// half.
struct FfxFsr4ExternalImageState {
    uint32_t size; // 48
    uint32_t pad;
    VkImage image;
    VkImageView view;
    uint32_t layout;
    uint32_t stages;
    uint32_t access;
    uint32_t final_layout;
    uint32_t final_stages;
    uint32_t final_access;
};
static_assert(sizeof(FfxFsr4ExternalImageState) == 48);

// Filled by stage_constants and carried into a compute job's constant array. The padding is part
// of the layout: 8 + 4 + 4 puts size at 16, and 16 + 4 + 28 makes 48.
struct FfxFsr4ConstantRecord {
    uint64_t offset;
    uint32_t zero;
    uint32_t pad;
    uint32_t size;
    uint32_t pad2[7];
};
static_assert(sizeof(FfxFsr4ConstantRecord) == 48);
static_assert(offsetof(FfxFsr4ConstantRecord, size) == 16);

constexpr uint32_t kFfxJobClear = 0;
constexpr uint32_t kFfxJobCopy = 1;
constexpr uint32_t kFfxJobCompute = 2;
// These limits are also the lengths of the arrays in FfxFsr4Job, so raising one changes the job's
// layout for everyone who fills or reads it.
constexpr uint32_t kFfxMaxStorageImages = 13;
constexpr uint32_t kFfxMaxSampledImages = 21;
constexpr uint32_t kFfxMaxJobBuffers = 2;
constexpr uint32_t kFfxBufferOutputTag = 11;

// A shader writes a storage image through a single mip level, so the level is named beside the
// resource. One resource can then appear in several entries with different levels; sampled images
// need only the index.
struct FfxFsr4StorageImageEntry {
    int32_t resource;
    uint32_t mip;
};

// The three parts lie side by side, not in a union, and type says which one counts. With 64-bit
// alignment the compute part starts at 48 and takes 344 bytes, so even a clear job is 392 bytes.
struct FfxFsr4Job {
    uint32_t type;
    struct {
        float colour[4];
        int32_t target;
    } clear;
    struct {
        int32_t source;
        uint32_t source_offset;
        int32_t destination;
        uint32_t destination_offset;
        uint32_t size;
    } copy;
    struct {
        uint64_t pipeline;
        // The five counts give the used entries of the arrays below, which have no end marker.
        // They must stay within 13, 21, 2, 2 and 2 respectively, or a reader runs past the array.
        uint32_t storage_images;
        uint32_t sampled_images;
        uint32_t buffer_inputs;
        uint32_t buffer_outputs;
        uint32_t constants;
        uint32_t buffer_output_tag;
        uint32_t x, y, z;
        int32_t sampled[kFfxMaxSampledImages];
        int32_t inputs[kFfxMaxJobBuffers];
        FfxFsr4StorageImageEntry storage[kFfxMaxStorageImages];
        int32_t outputs[kFfxMaxJobBuffers];
        FfxFsr4ConstantRecord constant[2];
    } compute;
};

// Same size as FfxFsr4ExternalResource, with the handle first in both.
struct FfxFsr4ResourceHandle {
    uint64_t handle;
    uint8_t rest[40];
};
static_assert(sizeof(FfxFsr4ResourceHandle) == 48);

struct FfxFsr4ResourceInfo {
    uint32_t type;
    // Being 32 bits wide, this can describe a buffer only below 4 GiB.
    uint32_t width; // or the buffer's size
    uint32_t height;
    uint32_t depth;
    uint32_t mips;
};

struct FfxFsr4DeviceCaps {
    uint32_t version; // 100
    uint32_t zero;
    uint8_t half;
    uint8_t int8_dot;
    uint8_t pad[10];
};
static_assert(sizeof(FfxFsr4DeviceCaps) == 20);

struct FfxFsr4MemoryUsage {
    uint64_t bytes;
    uint64_t zero;
};

struct FfxFsr4PassDesc {
    // wchar_t is 2 bytes on Windows and usually 4 on Linux, so both sides of the table must be
    // built with the same width.
    const wchar_t* name;
    uint32_t fallback;
};
struct FfxFsr4PipelineDesc {
    uint32_t storage_images;
    uint32_t sampled_images;
    uint32_t buffer_inputs;
    uint32_t buffer_outputs;
};
struct FfxFsr4PipelineState {
    // The offset of one lets a zeroed state mean no pipeline: shader 0 is stored as 1 and shader
    // 15 as 16. Subtract one before using it as a shader index, after ruling out 0.
    uint64_t pipeline; // shader number + 1; 0 none
    FfxFsr4PipelineDesc desc;
};

// Declared ahead because the operations take a pointer to the table that contains them.
struct FfxFsr4Table;
using FfxFsr4Op = int32_t (*)(FfxFsr4Table*);

// The operation table, 24 eight-byte entries; every operation takes the
// table first and reaches the back-end context through `context`.
struct FfxFsr4Table {
    // Position is the contract: 21 function pointers, then scratch, its size and the context, 24 ×
    // 8 = 192 bytes. The numbers in the noop names are zero-based positions, so inserting or
    // reordering an entry shifts the later ones.
    uint32_t (*get_interface_version)(FfxFsr4Table*);
    int32_t (*get_gpu_memory_usage)(FfxFsr4Table*, FfxFsr4MemoryUsage*);
    int32_t (*create_backend_context)(FfxFsr4Table*, uint32_t effect, const void* desc,
                                      uint32_t* id);
    int32_t (*get_device_capabilities)(FfxFsr4Table*, FfxFsr4DeviceCaps*);
    int32_t (*destroy_backend_context)(FfxFsr4Table*, uint32_t id);
    int32_t (*create_resource)(FfxFsr4Table*, const FfxFsr4ResourceDesc*, uint32_t id,
                               int32_t* index);
    // The index stands for a resource lent for one frame, so it must not be kept for the next.
    // unregister_resources takes no index, only the command buffer and context id.
    int32_t (*register_resource)(FfxFsr4Table*, const FfxFsr4ExternalResource*, uint32_t id,
                                 int32_t* index);
    FfxFsr4ResourceHandle (*get_resource)(FfxFsr4Table*, int32_t index);
    int32_t (*unregister_resources)(FfxFsr4Table*, VkCommandBuffer, uint32_t id);
    int32_t (*noop9)(FfxFsr4Table*);
    FfxFsr4ResourceInfo (*get_resource_description)(FfxFsr4Table*, int32_t index);
    int32_t (*destroy_resource)(FfxFsr4Table*, int32_t index);
    int32_t (*map_resource)(FfxFsr4Table*, int32_t index, void** data);
    int32_t (*unmap_resource)(FfxFsr4Table*, int32_t index);
    // Comes before schedule_job, since the job carries the record written to out.
    int32_t (*stage_constants)(FfxFsr4Table*, const void* data, uint32_t size,
                               FfxFsr4ConstantRecord* out);
    int32_t (*create_pipeline)(FfxFsr4Table*, const FfxFsr4PipelineDesc*, const FfxFsr4PassDesc*,
                               FfxFsr4PipelineState*);
    int32_t (*destroy_pipeline)(FfxFsr4Table*, FfxFsr4PipelineState*);
    int32_t (*schedule_job)(FfxFsr4Table*, const FfxFsr4Job*);
    // Recording is not execution: the resources the jobs use must stay alive until the GPU has
    // finished the submitted command buffer, not merely until this returns.
    int32_t (*execute_jobs)(FfxFsr4Table*, VkCommandBuffer, uint32_t id);
    int32_t (*noop19)(FfxFsr4Table*);
    void (*noop20)(FfxFsr4Table*);
    void* scratch;
    uint64_t scratch_size;
    void* context;
};
static_assert(sizeof(FfxFsr4Table) == 192);

// --- back end, context and pipelines -------------------------------------------
uint64_t ffxFsr4VkGetScratchMemorySize();
VkResult ffxFsr4VkCreateContext(const FfxFsr4VkCreateInfo* info, FfxFsr4Table* table);
// Takes the context pointer, not the table, so copies of the table are left holding a dangling
// one. Vulkan requires that the GPU has finished with the pipelines and other objects before they
// are destroyed.
void ffxFsr4VkDestroyContext(void* context);
// Needs neither device nor context, so a shader can be checked before anything is created.
VkResult ffxFsr4VkValidateShaderLayout(const FfxFsr4VkShader* shader, uint32_t number);
const void* ffxFsr4VkGetModelInitializer(FfxFsr4Table* table, uint64_t* size);
const void* ffxFsr4VkGetPrePassWeights(FfxFsr4Table* table, uint64_t* size);

// --- back end, frames and external images ----------------------------------------
VkResult ffxFsr4VkBeginFrame(FfxFsr4Table* table, uint64_t serial);
// The completed value is measured against the serials given to ffxFsr4VkBeginFrame. Pass only a
// serial whose GPU work has finished: with three frame slots, a slot is reused while later frames
// may still be running.
VkResult ffxFsr4VkRetireFrame(FfxFsr4Table* table, uint64_t completed);
VkResult ffxFsr4VkSetExternalImageState(FfxFsr4Table* table,
                                        const FfxFsr4ExternalImageState* state);
VkImage ffxFsr4VkGetImage(FfxFsr4Table* table, int32_t index);
uint32_t ffxFsr4VkGetWidth(FfxFsr4Table* table, int32_t index);
uint32_t ffxFsr4VkGetHeight(FfxFsr4Table* table, int32_t index);
// A new Vulkan image has no usable layout until its first transition. This asks whether that step
// is still due, and ffxFsr4VkMarkImageInitialized records that it was done.
uint32_t ffxFsr4VkNeedsInitialTransition(FfxFsr4Table* table, int32_t index);
// Call it once the first transition is recorded. Without it the image would still count as new,
// and a repeated transition from the undefined layout may discard its contents, such as history
// kept between frames.
void ffxFsr4VkMarkImageInitialized(FfxFsr4Table* table, int32_t index);

// --- the v07 model -------------------------------------------------------------
constexpr uint32_t kFfxFsr4CreateDescType = 0x10000;
constexpr uint32_t kFfxFsr4DispatchDescType = 0x10001;
constexpr uint32_t kFfxFsr4PhaseCountQuery = 0x10004;
constexpr uint32_t kFfxFsr4JitterQuery = 0x10005;
// A single bit, 1 << 3, so it can be combined with others in a flags field.
constexpr uint32_t kFfxFsr4DepthInverted = 8;
// Unlike the operation table's codes, the model's failures are positive, so a test for a negative
// value would miss them. Compare with kFfxFsr4Ok.
constexpr int32_t kFfxFsr4Ok = 0;
constexpr int32_t kFfxFsr4Failed = 1;
constexpr int32_t kFfxFsr4Invalid = 6;

// Stands first in each description, so a pointer to the header is also a pointer to the whole
// description. The type decides which structure to cast to and must therefore match the one
// passed.
struct FfxFsr4ChainHeader {
    uint64_t type;
    FfxFsr4ChainHeader* next;
};

struct FfxFsr4CreateDesc {
    FfxFsr4ChainHeader header;
    uint32_t flags;
    uint32_t max_render_width;
    uint32_t max_render_height;
    uint32_t max_display_width;
    uint32_t max_display_height;
};

struct FfxFsr4DispatchDesc {
    FfxFsr4ChainHeader header;
    VkCommandBuffer command_buffer;
    FfxFsr4ExternalResource colour;
    FfxFsr4ExternalResource depth;
    FfxFsr4ExternalResource motion;
    FfxFsr4ExternalResource exposure;
    FfxFsr4ExternalResource reactive;
    FfxFsr4ExternalResource transparency;
    FfxFsr4ExternalResource output;
    float jitter[2];
    float motion_scale[2];
    uint32_t render_size[2];
    uint32_t display_size[2];
    // One-byte switches are followed by explicit padding, two here and three after reset, so that
    // the next float starts on a 4-byte boundary without hidden gaps.
    uint8_t sharpening;
    uint8_t auto_exposure;
    uint8_t pad[2];
    float sharpness;
    float frame_time_ms;
    float pre_exposure;
    uint8_t reset;
    uint8_t pad2[3];
    float camera_near;
    float camera_far;
    float fov_y;
    float view_to_metres;
    uint32_t flags;
};

struct FfxFsr4PhaseCountQueryDesc {
    FfxFsr4ChainHeader header;
    uint32_t first_width;
    uint32_t second_width;
    // The answer is written through this pointer even though the query receives the chain as
    // const; the constness covers the description, not what it points to.
    int32_t* phase_count;
};

// Takes a phase count as input, so the phase count query normally comes first; x and y receive the
// result.
struct FfxFsr4JitterQueryDesc {
    FfxFsr4ChainHeader header;
    int32_t index;
    int32_t phase_count;
    float* x;
    float* y;
};

struct FfxFsr4Schedule {
    uint32_t width8;
    uint32_t height8;
    uint32_t groups[15][3];
};

struct FfxFsr4SpdSchedule {
    uint32_t groups[3];
    uint32_t group_count;
    uint32_t mips;
};

// Includes the terminating zero, so a name may have at most 95 characters. The names are stored in
// the set itself, which makes it copyable without separate string ownership.
constexpr uint32_t kFfxFsr4AssetName = 96;
struct FfxFsr4AssetSet {
    uint32_t preset;
    // Room for four characters and the terminating zero.
    char tier[5];
    char pre[kFfxFsr4AssetName];
    char passes[12][kFfxFsr4AssetName];
    char post[kFfxFsr4AssetName];
    char initializers[kFfxFsr4AssetName];
    char pre_weights[kFfxFsr4AssetName];
    char rcas[kFfxFsr4AssetName];
    char spd[kFfxFsr4AssetName];
};

// Left incomplete here, so callers can only hold a pointer and cannot depend on its size or
// fields.
struct FfxFsr4V07Context;

// Call this before ffxFsr4V07CreateContext, which has no table parameter and so cannot be told its
// back end directly.
void ffxFsr4V07SetBackendInterface(const FfxFsr4Table* table);
int32_t ffxFsr4V07CreateContext(FfxFsr4V07Context** out, const FfxFsr4ChainHeader* chain,
                                void* unused);
int32_t ffxFsr4V07DestroyContext(FfxFsr4V07Context** context);
int32_t ffxFsr4V07Dispatch(FfxFsr4V07Context** context, const FfxFsr4ChainHeader* chain);
// The first argument is not a context to prepare, so phase count and jitter can be asked for
// before one exists.
int32_t ffxFsr4V07Query(void* unused, const FfxFsr4ChainHeader* chain);
int32_t ffxFsr4V07Configure(void* context, const void* desc);
// The pointer carries no size, so the caller must supply at least 48 bytes.
bool ffxFsr4GetDebugResource(FfxFsr4V07Context** context, uint32_t which, void* out48);
bool ffxFsr4BuildDot4Schedule(uint32_t width, uint32_t height, FfxFsr4Schedule* out);
bool ffxFsr4BuildSpdSchedule(uint32_t width, uint32_t height, FfxFsr4SpdSchedule* out);
uint64_t ffxFsr4GetDot4ScratchSize(uint32_t width, uint32_t height);
// Heights are not taken into account here. The result is the preset number that
// ffxFsr4ModelPresetName and ffxFsr4V07BuildAssetSet accept.
uint32_t ffxFsr4SelectModelPreset(uint32_t render_width, uint32_t display_width, bool dynamic);
const char* ffxFsr4ModelPresetName(uint32_t preset);
const char* ffxFsr4V07SelectAssetTier(uint32_t width, uint32_t height);
bool ffxFsr4V07BuildAssetSet(uint32_t preset, uint32_t display_width, uint32_t display_height,
                             FfxFsr4AssetSet* out);

} // extern "C"

namespace Vulkan::Fsr4Backend {
// The test-only seam (AssumeDeviceFeatures, AssumesDeviceFeatures) is with
// the device-level switches, vk_upscaler_switches.h.
// The TOVI_FSR4_STATS line of shader `number`'s pipeline: "FSR 4 pass N:",
// then " name=value" for each boolean and unsigned 64-bit statistic (other
// formats are left out), then a newline.
std::string PipelineStatisticsLine(uint32_t number, const VkPipelineExecutableStatisticKHR* stats,
                                   uint32_t count);
// The descriptor type each binding of shader `number` must have (-1 none).
int ExpectedBinding(uint32_t number, uint32_t binding);
// The RCAS scale's binary16 pattern (mantissa truncated).
uint16_t RcasHalf(float value);
} // namespace Vulkan::Fsr4Backend
