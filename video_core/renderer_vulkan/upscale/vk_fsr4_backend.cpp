// The FSR 4 back end: context creation in the caller's scratch block, the
// device checks, the shader copies and their layout check, the 16 compute
// pipelines and the operation table (resources, frames and jobs:
// vk_fsr4_jobs.cpp).
#include "video_core/renderer_vulkan/upscale/vk_fsr4_backend.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/renderer_vulkan/upscale/vk_fsr4_context.h"

#define VKD VULKAN_HPP_DEFAULT_DISPATCHER

namespace Vulkan::Fsr4Backend {

namespace {

// The descriptor types are held as int so that CheckLayout and ExpectedBinding can use -1 for "no
// descriptor allowed here", a value no Vulkan descriptor type has.
constexpr int kDescSampler = VK_DESCRIPTOR_TYPE_SAMPLER;
constexpr int kDescSampled = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
constexpr int kDescStorageImage = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
constexpr int kDescUniform = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
constexpr int kDescStorageBuffer = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;

// Words are compared in host byte order, so a module stored with the opposite byte order fails the
// check instead of being swapped.
constexpr uint32_t kSpirvMagic = 0x07230203;
// The id bound comes from the shader header and sizes CheckLayout's id array, so this cap keeps a
// damaged header from asking for a huge allocation.
constexpr uint32_t kMaxIdBound = 1'048'576;

// SPIR-V opcodes, decorations and storage classes the layout check reads.
enum : uint32_t {
    SpvTypeImage = 25,
    SpvTypeSampler = 26,
    SpvTypeSampledImage = 27,
    SpvTypeArray = 28,
    SpvTypeRuntimeArray = 29,
    SpvTypeStruct = 30,
    SpvTypePointer = 32,
    SpvVariable = 59,
    SpvDecorate = 71,
    SpvDecoBufferBlock = 3,
    SpvDecoBinding = 33,
    SpvDecoDescriptorSet = 34,
    SpvStorageUniformConstant = 0,
    SpvStorageUniform = 2,
    SpvStorageStorageBuffer = 12,
};

// None marks an id whose defining instruction the check does not follow. A decoration on such an
// id is recorded but has no effect, since only Var entries are tested.
enum class Fsr4IdKind : uint8_t { None, Image, Sampler, SampledImage, Array, Struct, Pointer, Var };

// What CheckLayout learns about one SPIR-V id. An entry is filled piece by piece: decorations come
// before types and variables in a module, so binding and set are usually known before kind is.
struct Fsr4IdInfo {
    Fsr4IdKind kind = Fsr4IdKind::None;
    bool buffer_block = false;
    bool has_binding = false;
    bool has_set = false;
    // The meaning depends on kind: for an Image it is the Sampled word (1 sampled, 2 storage), for
    // the others the id of the next type on the way to the base type.
    uint32_t operand = 0; // sampled operand, element, pointee, pointer type
    uint32_t storage = 0;
    uint32_t binding = 0;
    uint32_t set = 0;
};

// One descriptor a shader really declares, with its type as one of the kDesc values.
// OpCreateBackendContext builds the set layout from a list of these.
struct Fsr4Binding {
    uint32_t binding;
    int type;
};

// Indexed by shader number, so the order must agree with PipelineByName (0 pre, 13 post, 14 rcas,
// 15 spd) and with the ranges in ExpectedBinding.
const char* const kFsr4ProfileNames[] = {
    "pre",      "model 1", "model 2", "model 3",           "model 4",  "model 5",
    "model 6",  "model 7", "model 8", "model 9",           "model 10", "model 11",
    "model 12", "post",    "rcas",    "spd auto exposure",
};

// The layout check of one shader; the bindings found go to `out` when given.
VkResult CheckLayout(const FfxFsr4VkShader* shader, uint32_t number,
                     std::vector<Fsr4Binding>* out) {
    // Five words is the size of a SPIR-V header, so this test must come before words[0] and
    // words[3] are read.
    if (shader == nullptr || number >= kFfxFsr4Shaders || shader->code == nullptr ||
        shader->size % 4 != 0 || shader->size / 4 < 5) {
        return VK_ERROR_INVALID_SHADER_NV;
    }
    const uint32_t* words = shader->code;
    const uint64_t count = shader->size / 4;
    if (words[0] != kSpirvMagic || words[3] == 0 || words[3] > kMaxIdBound) {
        return VK_ERROR_INVALID_SHADER_NV;
    }
    const uint32_t bound = words[3];
    // The nothrow form turns a failed allocation into a VkResult. The member initializers still
    // run, so each entry starts as None with no binding or set.
    std::unique_ptr<Fsr4IdInfo[]> ids{new (std::nothrow) Fsr4IdInfo[bound]};
    if (!ids) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Ids come from the module itself, so each one passes through this bounds test before it
    // indexes the array; an id at or above the bound yields null and its instruction is ignored.
    const auto at = [&](uint32_t id) -> Fsr4IdInfo* { return id < bound ? &ids[id] : nullptr; };
    uint64_t pos = 5;
    while (pos < count) {
        // An instruction's first word holds the opcode in the low 16 bits and the word count,
        // itself included, in the high 16. For example 0x00040047 is opcode 71 (decorate) with 4
        // words.
        const uint32_t op = words[pos] & 0xFFFF;
        const uint32_t n = words[pos] >> 16;
        // A zero count would loop forever and a count past the end would read outside the module.
        // Leaving the loop here keeps pos below count, which the test after the loop turns into an
        // error.
        if (n == 0 || pos + n > count) {
            break;
        }
        const uint32_t* w = words + pos;
        // Each case checks the word count before it touches its operands, and writes only its own
        // fields, so that a binding or set recorded earlier by a decoration survives.
        switch (op) {
        case SpvTypeImage:
            if (n >= 9) {
                if (Fsr4IdInfo* r = at(w[1])) {
                    r->kind = Fsr4IdKind::Image;
                    // Word 7 is the Sampled operand: 1 means the image is used with a sampler, 2
                    // means it is read or written as a storage image.
                    r->operand = w[7];
                }
            }
            break;
        case SpvTypeSampler:
            if (n >= 2) {
                if (Fsr4IdInfo* r = at(w[1])) {
                    r->kind = Fsr4IdKind::Sampler;
                }
            }
            break;
        case SpvTypeSampledImage:
            if (n >= 3) {
                if (Fsr4IdInfo* r = at(w[1])) {
                    r->kind = Fsr4IdKind::SampledImage;
                    r->operand = w[2];
                }
            }
            break;
        case SpvTypeArray:
        case SpvTypeRuntimeArray:
            if (n >= 3) {
                if (Fsr4IdInfo* r = at(w[1])) {
                    r->kind = Fsr4IdKind::Array;
                    r->operand = w[2];
                }
            }
            break;
        case SpvTypeStruct:
            if (n >= 2) {
                if (Fsr4IdInfo* r = at(w[1])) {
                    r->kind = Fsr4IdKind::Struct;
                }
            }
            break;
        case SpvTypePointer:
            if (n >= 4) {
                if (Fsr4IdInfo* r = at(w[1])) {
                    r->kind = Fsr4IdKind::Pointer;
                    r->storage = w[2];
                    r->operand = w[3];
                }
            }
            break;
        case SpvVariable:
            if (n >= 4) {
                // A variable's result id is word 2, because word 1 is its result type; the type
                // instructions above have their result in word 1.
                if (Fsr4IdInfo* r = at(w[2])) {
                    r->kind = Fsr4IdKind::Var;
                    r->operand = w[1];
                    r->storage = w[3];
                }
            }
            break;
        case SpvDecorate:
            if (n >= 3) {
                Fsr4IdInfo* r = at(w[1]);
                if (r == nullptr) {
                    break;
                }
                // BufferBlock takes no operand, so three words are enough; Binding and
                // DescriptorSet need a fourth word for their value.
                if (w[2] == SpvDecoBufferBlock) {
                    r->buffer_block = true;
                } else if (n >= 4 && w[2] == SpvDecoBinding) {
                    r->has_binding = true;
                    r->binding = w[3];
                } else if (n >= 4 && w[2] == SpvDecoDescriptorSet) {
                    r->has_set = true;
                    r->set = w[3];
                }
            }
            break;
        default:
            break;
        }
        pos += n;
    }
    if (pos != count) {
        return VK_ERROR_INVALID_SHADER_NV;
    }
    // Shared by the whole scan so that two variables on one binding number are refused, since each
    // binding gets a single descriptor type in the set layout.
    bool used[kBindings] = {};
    for (uint32_t id = 0; id < bound; ++id) {
        const Fsr4IdInfo& var = ids[id];
        // Variables without a binding, such as shader inputs and workgroup memory, need no
        // descriptor and are passed over.
        if (var.kind != Fsr4IdKind::Var || !var.has_binding) {
            continue;
        }
        // Everything must lie in set 0, because the pipeline layout is created with exactly one
        // set layout. The range test comes before used[] is indexed.
        if (!var.has_set || var.set != 0 || var.binding >= kBindings || used[var.binding]) {
            return VK_ERROR_INVALID_SHADER_NV;
        }
        used[var.binding] = true;
        // Through pointers and arrays to the base type (bounded by the id
        // count, so a cycle cannot hold the walk).
        uint32_t type = var.operand;
        for (uint32_t steps = 0; steps < bound; ++steps) {
            const Fsr4IdInfo* t = at(type);
            if (t == nullptr || (t->kind != Fsr4IdKind::Pointer && t->kind != Fsr4IdKind::Array)) {
                break;
            }
            type = t->operand;
        }
        const Fsr4IdInfo* base = at(type);
        int found = -1;
        if (base != nullptr) {
            // The variable's storage class decides first. The Uniform class is ambiguous: older
            // SPIR-V marks a storage buffer as Uniform with a BufferBlock struct, while a plain
            // block there is a uniform buffer.
            if (var.storage == SpvStorageStorageBuffer) {
                found = kDescStorageBuffer;
            } else if (var.storage == SpvStorageUniform) {
                found = base->buffer_block ? kDescStorageBuffer : kDescUniform;
            } else if (var.storage == SpvStorageUniformConstant) {
                if (base->kind == Fsr4IdKind::Sampler) {
                    found = kDescSampler;
                } else if (base->kind == Fsr4IdKind::Image && base->operand == 1) {
                    found = kDescSampled;
                } else if (base->kind == Fsr4IdKind::Image && base->operand == 2) {
                    found = kDescStorageImage;
                }
            }
        }
        // found is tested for -1 separately, because ExpectedBinding also returns -1 for a binding
        // that is not allowed, and the two would otherwise compare equal.
        if (found < 0 || found != ExpectedBinding(number, var.binding)) {
            return VK_ERROR_INVALID_SHADER_NV;
        }
        if (out != nullptr) {
            out->push_back({var.binding, found});
        }
    }
    return VK_SUCCESS;
}

// Works on half-built records too, since each handle is tested before it is destroyed. Resetting
// the record also clears its declared flags, so a later OpCreateBackendContext starts from an
// empty one. The GPU must no longer be using the pipelines.
void DestroyPipelines(Context& ctx) {
    for (PipelineRecord& p : ctx.pipelines) {
        if (p.pipeline != VK_NULL_HANDLE) {
            VKD.vkDestroyPipeline(ctx.device, p.pipeline, ctx.allocator);
        }
        if (p.layout != VK_NULL_HANDLE) {
            VKD.vkDestroyPipelineLayout(ctx.device, p.layout, ctx.allocator);
        }
        if (p.set_layout != VK_NULL_HANDLE) {
            VKD.vkDestroyDescriptorSetLayout(ctx.device, p.set_layout, ctx.allocator);
        }
        p = {};
    }
}

// vkGetPipelineExecutableStatisticsKHR when the device offers it (the
// pipeline executable properties extension enabled), else null.
PFN_vkGetPipelineExecutableStatisticsKHR StatisticsFunction(const Context& ctx) {
    return reinterpret_cast<PFN_vkGetPipelineExecutableStatisticsKHR>(
        VKD.vkGetDeviceProcAddr(ctx.device, "vkGetPipelineExecutableStatisticsKHR"));
}

// Prints one line to stdout for executable 0 of the pipeline. The pipeline must have been created
// with the capture statistics flag. Any failed query just ends the function, so statistics cannot
// make pipeline creation fail.
void PrintPipelineStatistics(const Context& ctx, uint32_t number, VkPipeline pipeline) {
    const auto get = StatisticsFunction(ctx);
    if (get == nullptr) {
        return;
    }
    VkPipelineExecutableInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR;
    info.pipeline = pipeline;
    info.executableIndex = 0;
    uint32_t count = 0;
    // The first call only asks for the number of statistics; the second fills an array of that
    // size, whose elements need their sType set beforehand.
    if (get(ctx.device, &info, &count, nullptr) != VK_SUCCESS || count == 0) {
        return;
    }
    std::vector<VkPipelineExecutableStatisticKHR> stats(count);
    for (VkPipelineExecutableStatisticKHR& stat : stats) {
        stat = {};
        stat.sType = VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR;
    }
    if (get(ctx.device, &info, &count, stats.data()) != VK_SUCCESS) {
        return;
    }
    const std::string line = PipelineStatisticsLine(number, stats.data(), count);
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// --- operation table entries of this unit ----------------------------------------

uint32_t OpInterfaceVersion(FfxFsr4Table*) {
    return 0x800000;
}

// Table entries that have no work to do still need a callable function, and this one reports
// success.
int32_t OpNoop(FfxFsr4Table*) {
    return kFfxOk;
}

void OpNothing(FfxFsr4Table*) {}

// Reports the features that ffxFsr4VkCreateContext stored in the context; the device is not
// queried again. int8_dot needs both 8-bit integers and the integer dot product, so one alone
// gives 0.
int32_t OpCapabilities(FfxFsr4Table* table, FfxFsr4DeviceCaps* caps) {
    Context* ctx = ContextOf(table);
    if (caps == nullptr || ctx == nullptr) {
        return kFfxInvalidArgument;
    }
    *caps = {};
    caps->version = 100;
    caps->half = ctx->cap_half != 0 ? 1 : 0;
    caps->int8_dot = ctx->cap_int8 != 0 && ctx->cap_dot != 0 ? 1 : 0;
    return kFfxOk;
}

// Builds the 16 pipelines from the shader copies made by CreateObjects, and must succeed before
// OpCreatePipeline can hand any of them out. It is all or nothing: a failure at one shader
// destroys the pipelines already built for the earlier ones.
int32_t OpCreateBackendContext(FfxFsr4Table* table, uint32_t effect, const void*, uint32_t* id) {
    Context* ctx = ContextOf(table);
    if (ctx == nullptr) {
        return kFfxNullPointer;
    }
    if (effect != 22 || id == nullptr) {
        return kFfxInvalidArgument;
    }
    *id = 0;
    ctx->job_count = 0;
    // CreateObjects accepts a context with empty shader slots, but pipelines need all of them, so
    // a gap is refused here before any Vulkan object is made.
    for (const ShaderCopy& shader : ctx->shaders) {
        if (shader.code == nullptr) {
            return kFfxInvalidArgument;
        }
    }
    // Statistics are captured only where they can be read: the capture flag
    // is invalid on a device without pipeline executable properties.
    const bool stats = Common::Switch::Flag(Common::Switch::Env("TOVI_FSR4_STATS")) &&
                       StatisticsFunction(*ctx) != nullptr;
    for (uint32_t s = 0; s < kFfxFsr4Shaders; ++s) {
        const ShaderCopy& shader = ctx->shaders[s];
        PipelineRecord& record = ctx->pipelines[s];
        std::vector<Fsr4Binding> bindings;
        const FfxFsr4VkShader entry{shader.code, shader.size, shader.entry};
        // The layout was checked when the shader was copied; this second pass is there to collect
        // the bindings. A shader without any is refused, as it would have nothing to read or
        // write.
        bool ok = shader.size >= 4 && shader.size % 4 == 0 &&
                  CheckLayout(&entry, s, &bindings) == VK_SUCCESS && !bindings.empty();
        VkShaderModule module = VK_NULL_HANDLE;
        if (ok) {
            // CheckLayout reports bindings in the order of their ids; sorting puts the set layout
            // in binding order whatever ids the shader's compiler chose.
            std::sort(
                bindings.begin(), bindings.end(),
                [](const Fsr4Binding& a, const Fsr4Binding& b) { return a.binding < b.binding; });
            std::vector<VkDescriptorSetLayoutBinding> list;
            for (const Fsr4Binding& b : bindings) {
                VkDescriptorSetLayoutBinding layout_binding{};
                layout_binding.binding = b.binding;
                layout_binding.descriptorType = static_cast<VkDescriptorType>(b.type);
                layout_binding.descriptorCount = 1;
                layout_binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
                // An immutable sampler is part of the set layout itself, so it must exist before
                // this point and outlive the layouts; ffxFsr4VkDestroyContext therefore destroys
                // it after the pipelines and pools.
                if (b.binding == kSamplerBinding) {
                    layout_binding.pImmutableSamplers = &ctx->sampler;
                }
                list.push_back(layout_binding);
                // A shader may use only some of the bindings that ExpectedBinding permits, so the
                // record keeps which ones its set layout really has.
                record.declared[b.binding] = true;
            }
            // The same split as in ExpectedBinding: shaders 1 to 12 bind storage buffers only,
            // while 0, 13, 14 and 15 use the image layout.
            record.kind = s == 0 || s >= 13 ? LayoutKind::ImagePass : LayoutKind::BufferPass;
            VkDescriptorSetLayoutCreateInfo set_info{};
            set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
            set_info.bindingCount = static_cast<uint32_t>(list.size());
            set_info.pBindings = list.data();
            ok = VKD.vkCreateDescriptorSetLayout(ctx->device, &set_info, ctx->allocator,
                                                 &record.set_layout) == VK_SUCCESS;
        }
        if (ok) {
            VkPipelineLayoutCreateInfo layout_info{};
            layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
            layout_info.setLayoutCount = 1;
            layout_info.pSetLayouts = &record.set_layout;
            ok = VKD.vkCreatePipelineLayout(ctx->device, &layout_info, ctx->allocator,
                                            &record.layout) == VK_SUCCESS;
        }
        if (ok) {
            VkShaderModuleCreateInfo module_info{};
            module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
            module_info.codeSize = shader.size;
            module_info.pCode = shader.code;
            ok = VKD.vkCreateShaderModule(ctx->device, &module_info, ctx->allocator, &module) ==
                 VK_SUCCESS;
        }
        if (ok) {
            VkComputePipelineCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
            info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
            info.stage.module = module;
            info.stage.pName = shader.entry != nullptr ? shader.entry : "main";
            info.layout = record.layout;
            if (stats) {
                info.flags = VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR;
            }
            ok = VKD.vkCreateComputePipelines(ctx->device, VK_NULL_HANDLE, 1, &info, ctx->allocator,
                                              &record.pipeline) == VK_SUCCESS;
            if (ok && stats) {
                PrintPipelineStatistics(*ctx, s, record.pipeline);
            }
        }
        // A module is needed only while its pipeline is being created, so it goes away on success
        // and on failure alike.
        if (module != VK_NULL_HANDLE) {
            VKD.vkDestroyShaderModule(ctx->device, module, ctx->allocator);
        }
        if (!ok) {
            DestroyPipelines(*ctx);
            ctx->job_count = 0;
            return kFfxBackendFailed;
        }
    }
    return kFfxOk;
}

// Undoes OpCreateBackendContext and drops the resources, but leaves the shader copies, sampler,
// ring buffer and pools in place; those last until ffxFsr4VkDestroyContext, so pipelines can be
// created again on the same context.
int32_t OpDestroyBackendContext(FfxFsr4Table* table, uint32_t) {
    Context* ctx = ContextOf(table);
    if (ctx == nullptr) {
        return kFfxNullPointer;
    }
    // Nothing may be destroyed while the GPU could still use it. If the wait fails, the pipelines
    // and resources are kept and only the queued jobs are dropped.
    if (VKD.vkDeviceWaitIdle(ctx->device) != VK_SUCCESS) {
        ctx->job_count = 0;
        return kFfxBackendFailed;
    }
    DestroyPipelines(*ctx);
    DestroyResources(*ctx);
    ctx->job_count = 0;
    // Resetting a pool frees every descriptor set allocated from it while keeping the pool itself
    // for reuse.
    for (VkDescriptorPool pool : ctx->pools) {
        if (pool != VK_NULL_HANDLE &&
            VKD.vkResetDescriptorPool(ctx->device, pool, 0) != VK_SUCCESS) {
            return kFfxBackendFailed;
        }
    }
    std::memset(ctx->slots, 0, sizeof(ctx->slots));
    ctx->open_slot = -1;
    return kFfxOk;
}

// A name's shader number for CreatePipeline (-1: invalid).
int PipelineByName(const wchar_t* name, uint32_t fallback) {
    const auto has = [&](const wchar_t* what) {
        return name != nullptr && std::wcsstr(name, what) != nullptr;
    };
    if (has(L"PRE")) {
        return 0;
    }
    if (has(L"POST")) {
        return 13;
    }
    if (has(L"RCAS")) {
        return 14;
    }
    if (has(L"SPD")) {
        return 15;
    }
    if (name != nullptr) {
        const size_t length = std::wcslen(name);
        size_t first = length;
        // Steps back over the digits at the end of the name, so that digits elsewhere in it are
        // not taken for the shader number.
        while (first > 0 && name[first - 1] >= L'0' && name[first - 1] <= L'9') {
            --first;
        }
        if (first < length) {
            uint64_t value = 0;
            // Stopping once value exceeds 15 keeps a long run of digits from overflowing: the
            // largest value reached is 15 * 10 + 9 = 159.
            for (size_t i = first; i < length && value <= 15; ++i) {
                value = value * 10 + static_cast<uint64_t>(name[i] - L'0');
            }
            return value > 15 ? -1 : static_cast<int>(value);
        }
    }
    return fallback >= 16 ? -1 : static_cast<int>(fallback);
}

// Creates nothing in Vulkan: it looks up a pipeline that OpCreateBackendContext has already built
// and returns a handle to it. Called before that, it fails with kFfxBackendFailed.
int32_t OpCreatePipeline(FfxFsr4Table* table, const FfxFsr4PipelineDesc* desc,
                         const FfxFsr4PassDesc* pass, FfxFsr4PipelineState* out) {
    Context* ctx = ContextOf(table);
    if (ctx == nullptr || pass == nullptr || out == nullptr) {
        return kFfxNullPointer;
    }
    *out = {};
    const int s = PipelineByName(pass->name, pass->fallback);
    if (s < 0) {
        return kFfxInvalidArgument;
    }
    if (ctx->shaders[s].code == nullptr || ctx->pipelines[s].pipeline == VK_NULL_HANDLE) {
        return kFfxBackendFailed;
    }
    // The handle is the shader number plus one, so that shader 0 differs from the 0 that
    // OpDestroyPipeline writes for "no pipeline".
    out->pipeline = static_cast<uint64_t>(s) + 1;
    out->desc = desc != nullptr ? *desc : FfxFsr4PipelineDesc{0, 0, 2, 2};
    return kFfxOk;
}

// Only clears the caller's handle. The Vulkan pipeline belongs to the context and stays usable for
// other states that refer to the same shader, until DestroyPipelines runs.
int32_t OpDestroyPipeline(FfxFsr4Table*, FfxFsr4PipelineState* state) {
    if (state != nullptr) {
        state->pipeline = 0;
    }
    return kFfxOk;
}

// Called only after CreateObjects has succeeded, so a table with operations in it belongs to a
// complete context. The entries for resources, frames and jobs come from FillJobOperations.
void FillTable(FfxFsr4Table& table, Context* ctx, void* scratch, uint64_t size) {
    table.get_interface_version = OpInterfaceVersion;
    table.create_backend_context = OpCreateBackendContext;
    table.get_device_capabilities = OpCapabilities;
    table.destroy_backend_context = OpDestroyBackendContext;
    table.noop9 = OpNoop;
    table.create_pipeline = OpCreatePipeline;
    table.destroy_pipeline = OpDestroyPipeline;
    table.noop19 = OpNoop;
    table.noop20 = OpNothing;
    FillJobOperations(table);
    table.scratch = scratch;
    table.scratch_size = size;
    table.context = ctx;
}

// Both feature bits must be present for optimal tiling; a format that can be sampled but not
// filtered fails, because the context's one sampler filters linearly.
bool FormatFiltersLinear(const Context& ctx, VkFormat format) {
    VkFormatProperties props{};
    VKD.vkGetPhysicalDeviceFormatProperties(ctx.physical_device, format, &props);
    const VkFormatFeatureFlags need =
        VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    return (props.optimalTilingFeatures & need) == need;
}

// Fills the context step by step and returns at the first failure without cleaning up. Each object
// is stored in the context as soon as it exists, so the caller's ffxFsr4VkDestroyContext can
// release whatever was made.
VkResult CreateObjects(Context& ctx, const FfxFsr4VkCreateInfo& info) {
    for (const VkFormat format :
         {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R32_SFLOAT}) {
        if (!FormatFiltersLinear(ctx, format)) {
            return VK_ERROR_FORMAT_NOT_SUPPORTED;
        }
    }
    for (uint32_t s = 0; s < kFfxFsr4Shaders; ++s) {
        const FfxFsr4VkShader& shader = info.shaders[s];
        // A slot with neither code nor size is left empty on purpose; one of the two without the
        // other is an error.
        if (shader.code == nullptr && shader.size == 0) {
            continue;
        }
        if (shader.code == nullptr || shader.size == 0 || shader.size % 4 != 0) {
            return VK_ERROR_INVALID_SHADER_NV;
        }
        ShaderCopy& copy = ctx.shaders[s];
        // The copy lets the caller free its own shader data after creation. It is owned by the
        // context from here on, so the returns below do not leak it.
        copy.code = static_cast<uint32_t*>(std::malloc(shader.size));
        if (copy.code == nullptr) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        std::memcpy(copy.code, shader.code, shader.size);
        copy.size = shader.size;
        // Only the pointer is kept, so the entry point name must stay valid until
        // OpCreateBackendContext has used it.
        copy.entry = shader.entry;
        // The check runs on the copy, so the words that were checked are the very ones the
        // pipeline is later built from.
        const FfxFsr4VkShader check{copy.code, copy.size, copy.entry};
        if (const VkResult result = CheckLayout(&check, s, nullptr); result != VK_SUCCESS) {
            return result;
        }
    }
    // Data and size must be both present or both absent. When both are absent the context's
    // pointer stays null and its size 0, which the two getters at the end report as they are.
    const auto copy_blob = [](const void* data, uint64_t size, uint8_t*& out,
                              uint64_t& out_size) -> VkResult {
        if ((data == nullptr) != (size == 0)) {
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        if (data == nullptr) {
            return VK_SUCCESS;
        }
        out = static_cast<uint8_t*>(std::malloc(size));
        if (out == nullptr) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        std::memcpy(out, data, size);
        out_size = size;
        return VK_SUCCESS;
    };
    if (const VkResult r = copy_blob(info.initializer, info.initializer_size, ctx.initializer,
                                     ctx.initializer_size);
        r != VK_SUCCESS) {
        return r;
    }
    if (const VkResult r = copy_blob(info.pre_weights, info.pre_weights_size, ctx.pre_weights,
                                     ctx.pre_weights_size);
        r != VK_SUCCESS) {
        return r;
    }
    VkSamplerCreateInfo sampler{};
    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler.magFilter = VK_FILTER_LINEAR;
    sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // A limit of 1000 is Vulkan's value for no clamping, so the sampler leaves every mip level
    // reachable.
    sampler.maxLod = 1000.0f;
    if (const VkResult r = VKD.vkCreateSampler(ctx.device, &sampler, ctx.allocator, &ctx.sampler);
        r != VK_SUCCESS) {
        return r;
    }
    // Timing is optional, so a failed query pool does not fail the context; the handle is set back
    // to null so that the destroy step skips it.
    if (Common::Switch::Flag(Common::Switch::Env("TOVI_FSR4_PROFILE"))) {
        VkPhysicalDeviceProperties props{};
        VKD.vkGetPhysicalDeviceProperties(ctx.physical_device, &props);
        // Nanoseconds per timestamp tick on this device, needed to turn query differences into
        // time.
        ctx.timestamp_period = props.limits.timestampPeriod;
        VkQueryPoolCreateInfo pool{};
        pool.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        pool.queryType = VK_QUERY_TYPE_TIMESTAMP;
        pool.queryCount = kQueriesPerSlot * kSlots;
        if (VKD.vkCreateQueryPool(ctx.device, &pool, ctx.allocator, &ctx.query_pool) !=
            VK_SUCCESS) {
            ctx.query_pool = VK_NULL_HANDLE;
        }
    }
    VkBufferCreateInfo ring{};
    ring.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    ring.size = kRingBytes;
    ring.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    ring.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (const VkResult r = VKD.vkCreateBuffer(ctx.device, &ring, ctx.allocator, &ctx.ring);
        r != VK_SUCCESS) {
        return r;
    }
    VkMemoryRequirements req{};
    VKD.vkGetBufferMemoryRequirements(ctx.device, ctx.ring, &req);
    // Host-coherent memory is required so that CPU writes to the mapped ring reach the GPU without
    // explicit flushes.
    const int32_t type =
        FindMemoryType(ctx, req.memoryTypeBits,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (type < 0) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = static_cast<uint32_t>(type);
    if (const VkResult r =
            VKD.vkAllocateMemory(ctx.device, &alloc, ctx.allocator, &ctx.ring_memory);
        r != VK_SUCCESS) {
        return r;
    }
    // The driver may ask for more than kRingBytes, so the size really allocated is kept apart from
    // the ring's usable size.
    ctx.ring_allocation = req.size;
    if (const VkResult r = VKD.vkBindBufferMemory(ctx.device, ctx.ring, ctx.ring_memory, 0);
        r != VK_SUCCESS) {
        return r;
    }
    void* mapped = nullptr;
    // The ring stays mapped for the life of the context and is unmapped just before its memory is
    // freed.
    if (const VkResult r =
            VKD.vkMapMemory(ctx.device, ctx.ring_memory, 0, VK_WHOLE_SIZE, 0, &mapped);
        r != VK_SUCCESS) {
        return r;
    }
    ctx.ring_data = static_cast<uint8_t*>(mapped);
    // Totals for one pool of 64 sets. Sampled images get 64 * 21 = 1344, matching bindings 0 to
    // 20; storage images get 64 * 13 = 832, matching bindings 21 to 31, 32 in shader 14, and 33.
    // Raising maxSets or adding image bindings means raising these too.
    const VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1024}, {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 64},
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1344},  {VK_DESCRIPTOR_TYPE_SAMPLER, 64},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 832},
    };
    for (VkDescriptorPool& pool : ctx.pools) {
        VkDescriptorPoolCreateInfo pool_info{};
        pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        // This flag permits sets to be freed one at a time as well as by resetting the whole pool.
        pool_info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
        pool_info.maxSets = 64;
        pool_info.poolSizeCount = 5;
        pool_info.pPoolSizes = sizes;
        if (const VkResult r =
                VKD.vkCreateDescriptorPool(ctx.device, &pool_info, ctx.allocator, &pool);
            r != VK_SUCCESS) {
            return r;
        }
    }
    return VK_SUCCESS;
}

} // namespace

// Gives a line such as "FSR 4 pass 3: Name=12" with a newline at its end. Statistics that are
// neither boolean nor unsigned 64-bit are left out, and a null array gives just the heading.
std::string PipelineStatisticsLine(uint32_t number, const VkPipelineExecutableStatisticKHR* stats,
                                   uint32_t count) {
    // Reused for each item. A Vulkan statistic name has at most 255 characters, so the longest
    // item takes 1 + 255 + 1 + 20 digits plus the terminator, 278 bytes.
    char text[384];
    std::snprintf(text, sizeof(text), "FSR 4 pass %u:", number);
    std::string line = text;
    for (uint32_t i = 0; stats != nullptr && i < count; ++i) {
        const VkPipelineExecutableStatisticKHR& stat = stats[i];
        if (stat.format == VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_BOOL32_KHR) {
            std::snprintf(text, sizeof(text), " %s=%u", stat.name, stat.value.b32);
        } else if (stat.format == VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR) {
            std::snprintf(text, sizeof(text), " %s=%llu", stat.name,
                          static_cast<unsigned long long>(stat.value.u64));
        } else {
            continue;
        }
        line += text;
    }
    return line + "\n";
}

// The single source for what each shader may bind: CheckLayout compares against it and, through
// that, decides the set layouts. A new binding in a shader must be added here first or the shader
// is refused.
int ExpectedBinding(uint32_t number, uint32_t binding) {
    // The model passes work on buffers alone and may bind only 0 to 3.
    if (number >= 1 && number <= 12) {
        return binding <= 3 ? kDescStorageBuffer : -1;
    }
    if (number >= kFfxFsr4Shaders) {
        return -1;
    }
    if (binding <= 20) {
        return kDescSampled;
    }
    if ((binding >= 21 && binding <= 31) || binding == 33) {
        return kDescStorageImage;
    }
    // Binding 32 is the one number whose type depends on the shader: an image for rcas (14), a
    // buffer for pre, post and spd.
    if (binding == 32) {
        return number == 14 ? kDescStorageImage : kDescStorageBuffer;
    }
    if (binding == 34 || binding == 43) {
        return kDescUniform;
    }
    if (binding == kSamplerBinding) {
        return kDescSampler;
    }
    return -1;
}

// Returns the first memory type that is allowed by `bits` and has all of `flags`, or -1. Bit i of
// `bits` stands for type i, so bits = 0b0110 lets only types 1 and 2 be considered.
int32_t FindMemoryType(const Context& ctx, uint32_t bits, VkMemoryPropertyFlags flags) {
    VkPhysicalDeviceMemoryProperties props{};
    VKD.vkGetPhysicalDeviceMemoryProperties(ctx.physical_device, &props);
    for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
        if ((bits & (1u << i)) != 0 && (props.memoryTypes[i].propertyFlags & flags) == flags) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

const char* ProfileName(uint32_t pass) {
    return pass < kFfxFsr4Shaders ? kFsr4ProfileNames[pass] : "?";
}

} // namespace Vulkan::Fsr4Backend

using namespace Vulkan::Fsr4Backend;

extern "C" {

// The least block size ffxFsr4VkCreateContext accepts in scratch_size.
uint64_t ffxFsr4VkGetScratchMemorySize() {
    return kFfxFsr4ScratchSize;
}

// Gives only the verdict, without the bindings. A shader that declares no bindings passes here,
// although OpCreateBackendContext refuses it.
VkResult ffxFsr4VkValidateShaderLayout(const FfxFsr4VkShader* shader, uint32_t number) {
    return CheckLayout(shader, number, nullptr);
}

// Places the context in the caller's scratch block, which must therefore stay alive and unmoved
// until the context is destroyed. Once the arguments are known to be non-null the table is zeroed,
// and it is filled only on success, so a failed call leaves no callable entries in it.
VkResult ffxFsr4VkCreateContext(const FfxFsr4VkCreateInfo* info, FfxFsr4Table* table) {
    if (info == nullptr || table == nullptr || info->scratch == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    std::memset(table, 0, sizeof(*table));
    if (info->scratch_size < kFfxFsr4ScratchSize || info->device == VK_NULL_HANDLE ||
        info->physical_device == VK_NULL_HANDLE) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // Zeroed handles are what lets ffxFsr4VkDestroyContext tell created objects from missing ones
    // if creation stops half way.
    std::memset(info->scratch, 0, info->scratch_size);
    Context* ctx = new (info->scratch) Context{};
    ctx->device = info->device;
    ctx->physical_device = info->physical_device;
    ctx->allocator = info->allocator;
    ctx->open_slot = -1;

    uint32_t count = 0;
    VKD.vkEnumerateDeviceExtensionProperties(ctx->physical_device, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> extensions(count);
    VKD.vkEnumerateDeviceExtensionProperties(ctx->physical_device, nullptr, &count,
                                             extensions.data());
    // The derivatives struct joins the query chain only when the device lists its extension;
    // otherwise its flag stays at the zero it was initialised with.
    bool derivatives_ext = false;
    for (const VkExtensionProperties& e : extensions) {
        derivatives_ext |= std::strcmp(e.extensionName, "VK_KHR_compute_shader_derivatives") == 0;
    }
    VkPhysicalDeviceComputeShaderDerivativesFeaturesKHR derivatives{};
    derivatives.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_SHADER_DERIVATIVES_FEATURES_KHR;
    VkPhysicalDeviceVulkan12Features v12{};
    v12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    VkPhysicalDeviceVulkan13Features v13{};
    v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &v13;
    v13.pNext = &v12;
    v12.pNext = derivatives_ext ? &derivatives : nullptr;
    // This reports what the physical device supports. Vulkan also requires the caller to have
    // enabled the features on `device` when creating it.
    VKD.vkGetPhysicalDeviceFeatures2(ctx->physical_device, &features);
    // The override covers just the four capabilities below. 16-bit integers and the two storage
    // image features are still required from the device's own answer.
    const bool assume = AssumesDeviceFeatures();
    ctx->cap_half = v12.shaderFloat16 || assume;
    ctx->cap_int8 = v12.shaderInt8 || assume;
    ctx->cap_dot = v13.shaderIntegerDotProduct || assume;
    ctx->cap_derivatives = (derivatives_ext && derivatives.computeDerivativeGroupLinear) || assume;
    if (!ctx->cap_half || !ctx->cap_int8 || !ctx->cap_dot || !ctx->cap_derivatives ||
        !features.features.shaderInt16 || !features.features.shaderStorageImageExtendedFormats ||
        !features.features.shaderStorageImageWriteWithoutFormat) {
        // No Vulkan object or heap copy exists yet, so clearing the context is enough and no
        // destroy call is needed.
        std::memset(info->scratch, 0, sizeof(Context));
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    const VkResult result = CreateObjects(*ctx, *info);
    if (result != VK_SUCCESS) {
        ffxFsr4VkDestroyContext(ctx);
        std::memset(table, 0, sizeof(*table));
        return result;
    }
    FillTable(*table, ctx, info->scratch, info->scratch_size);
    return VK_SUCCESS;
}

// Releases everything the context owns, complete or half-built, but not the scratch block, which
// is the caller's. It does not wait for the GPU, so submitted work that uses these objects must
// have finished; OpDestroyBackendContext does wait.
void ffxFsr4VkDestroyContext(void* context) {
    if (context == nullptr) {
        return;
    }
    Context& ctx = *static_cast<Context*>(context);
    ctx.job_count = 0;
    DestroyPipelines(ctx);
    for (ShaderCopy& shader : ctx.shaders) {
        std::free(shader.code);
        shader = {};
    }
    std::free(ctx.initializer);
    std::free(ctx.pre_weights);
    ctx.initializer = nullptr;
    ctx.pre_weights = nullptr;
    ctx.initializer_size = ctx.pre_weights_size = 0;
    DestroyResources(ctx);
    // A non-null ring_data means the memory is mapped, so it is unmapped first, and the buffer is
    // destroyed before the memory bound to it is freed.
    if (ctx.ring_data != nullptr) {
        VKD.vkUnmapMemory(ctx.device, ctx.ring_memory);
    }
    if (ctx.ring != VK_NULL_HANDLE) {
        VKD.vkDestroyBuffer(ctx.device, ctx.ring, ctx.allocator);
    }
    if (ctx.ring_memory != VK_NULL_HANDLE) {
        VKD.vkFreeMemory(ctx.device, ctx.ring_memory, ctx.allocator);
    }
    ctx.ring_data = nullptr;
    ctx.ring = VK_NULL_HANDLE;
    ctx.ring_memory = VK_NULL_HANDLE;
    for (VkDescriptorPool& pool : ctx.pools) {
        if (pool != VK_NULL_HANDLE) {
            VKD.vkDestroyDescriptorPool(ctx.device, pool, ctx.allocator);
        }
        pool = VK_NULL_HANDLE;
    }
    std::memset(ctx.slots, 0, sizeof(ctx.slots));
    ctx.open_slot = -1;
    if (ctx.query_pool != VK_NULL_HANDLE) {
        VKD.vkDestroyQueryPool(ctx.device, ctx.query_pool, ctx.allocator);
        ctx.query_pool = VK_NULL_HANDLE;
    }
    if (ctx.sampler != VK_NULL_HANDLE) {
        VKD.vkDestroySampler(ctx.device, ctx.sampler, ctx.allocator);
        ctx.sampler = VK_NULL_HANDLE;
    }
}

// The data still belongs to the context and is valid until ffxFsr4VkDestroyContext. With no
// context or no such data the result is null and the size 0; `size` itself may be null.
const void* ffxFsr4VkGetModelInitializer(FfxFsr4Table* table, uint64_t* size) {
    const Context* ctx = ContextOf(table);
    if (size != nullptr) {
        *size = ctx != nullptr && ctx->initializer != nullptr ? ctx->initializer_size : 0;
    }
    return ctx != nullptr ? ctx->initializer : nullptr;
}

// Same ownership and null rules as ffxFsr4VkGetModelInitializer, for the weights given as
// pre_weights at creation.
const void* ffxFsr4VkGetPrePassWeights(FfxFsr4Table* table, uint64_t* size) {
    const Context* ctx = ContextOf(table);
    if (size != nullptr) {
        *size = ctx != nullptr && ctx->pre_weights != nullptr ? ctx->pre_weights_size : 0;
    }
    return ctx != nullptr ? ctx->pre_weights : nullptr;
}

} // extern "C"
