// Offscreen draws for shader tests: SPIR-V stages, a vertex buffer (or
// none), a topology and colour targets in; the pixels out. One Vulkan 1.3
// device per process (lavapipe here, every feature it offers on), with the
// Khronos validation layer when it is installed: any message it writes
// fails the draw. No display is needed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "support/vk_device.h"

namespace vk_testing {

// One vertex attribute read from the job's vertex buffer (binding 0).
struct VertexAttribute {
    uint32_t location{};
    VkFormat format{VK_FORMAT_R32G32B32A32_SFLOAT};
    uint32_t offset{};
};

// A sampled image at `set`, `binding`, array element `element`, for every
// stage. Its texels are uploaded before the draw level after level (each
// level layer after layer, rows of `width` texels). Formats: R8G8B8A8_UNORM,
// R32G32B32A32_SFLOAT, R32_SFLOAT, R32_UINT and D32_SFLOAT (its depth
// aspect); views 2D and 2D_ARRAY.
struct Texture {
    uint32_t set{};
    uint32_t binding{};
    uint32_t element{};
    VkImageViewType view_type{VK_IMAGE_VIEW_TYPE_2D};
    VkFormat format{VK_FORMAT_R32G32B32A32_SFLOAT};
    uint32_t width{1};
    uint32_t height{1};
    uint32_t layers{1};
    uint32_t levels{1};
    std::vector<uint8_t> texels;
};

// A sampler at `set`, `binding`, array element `element`, for every stage.
struct Sampler {
    uint32_t set{};
    uint32_t binding{};
    uint32_t element{};
    VkFilter filter{VK_FILTER_NEAREST};
    VkSamplerMipmapMode mipmap_mode{VK_SAMPLER_MIPMAP_MODE_NEAREST};
    VkSamplerAddressMode address_mode{VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE};
    bool compare{};
    VkCompareOp compare_op{VK_COMPARE_OP_LESS};
};

struct RenderJob {
    // SPIR-V words of each stage, entry point "main". Empty stages are left
    // out; tessellation needs both of its stages.
    std::vector<uint32_t> vertex;
    std::vector<uint32_t> tess_control;
    std::vector<uint32_t> tess_eval;
    std::vector<uint32_t> geometry;
    std::vector<uint32_t> fragment;

    // Per-vertex data at binding 0; empty for shaders that use
    // gl_VertexIndex alone.
    std::vector<uint8_t> vertex_data;
    uint32_t stride{};
    std::vector<VertexAttribute> attributes;

    uint32_t vertex_count{};
    // With `indirect_data`: one vkCmdDrawIndexedIndirectCount instead of the
    // plain draw, over `index_data` (32-bit indices) and a host-visible
    // buffer holding `indirect_data`: commands of 20 bytes from
    // `indirect_offset`, the count word at `count_offset`, at most
    // `max_draws`. `after_record` gets that buffer's mapped bytes once the
    // command buffer is recorded, before it is submitted.
    std::vector<uint32_t> index_data;
    std::vector<uint8_t> indirect_data;
    uint32_t indirect_offset{};
    uint32_t count_offset{};
    uint32_t max_draws{};
    std::function<void(uint8_t* mapped)> after_record;
    // With `record`: the draw is recorded by it instead, inside the
    // rendering, with the handles it may use (the buffers the job made).
    struct RecordHandles {
        VkInstance instance{};
        VkDevice device{};
        VkPipeline pipeline{};
        VkPipelineLayout layout{};
        VkBuffer vertex{};
        VkBuffer index{};
        VkBuffer indirect{};
    };
    std::function<void(VkCommandBuffer cmd, const RecordHandles& handles)> record;
    VkPrimitiveTopology topology{VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};
    uint32_t patch_control_points{}; // for VK_PRIMITIVE_TOPOLOGY_PATCH_LIST

    // Colour target i is fragment output Location i. Supported:
    // VK_FORMAT_R8G8B8A8_UNORM and VK_FORMAT_R32G32B32A32_SFLOAT.
    uint32_t width{16};
    uint32_t height{16};
    std::vector<VkFormat> targets{VK_FORMAT_R8G8B8A8_UNORM};
    std::array<float, 4> clear{0.0f, 0.0f, 0.0f, 0.0f};
    // VK_FORMAT_D32_SFLOAT adds a depth target cleared to `clear_depth`,
    // written by every fragment that survives (compare op always).
    // VK_FORMAT_D32_SFLOAT_S8_UINT also has a stencil aspect, cleared to 0
    // and tested by `stencil` on both faces (its depth is read back).
    VkFormat depth{VK_FORMAT_UNDEFINED};
    float clear_depth{1.0f};
    struct StencilTest {
        bool enable{};
        VkCompareOp compare{VK_COMPARE_OP_ALWAYS};
        VkStencilOp pass{VK_STENCIL_OP_KEEP};
    };
    StencilTest stencil;
    // Cull mode, front face and the stencil reference, write and compare
    // masks are dynamic states (the `record` hook sets them).
    bool dynamic_cull_stencil{};
    // Zero width: the whole target.
    VkViewport viewport{};

    // Storage buffers at set 0 bindings 0.., visible to every stage and read
    // back after the draw; push data (words) for every stage.
    std::vector<std::vector<uint32_t>*> buffers;
    std::vector<uint32_t> push_data;
    // When set, every storage buffer gets a device address and `prepare` is
    // called with them (in buffer order) before the contents are copied in,
    // so the test can write the addresses into its tables. A device without
    // buffer device addresses skips the draw.
    std::function<void(const std::vector<uint64_t>& addresses)> prepare;

    // Sampled images and samplers at their own sets and bindings (buffers
    // keep set 0 bindings 0..). A binding's descriptor count is its highest
    // element plus one, and every element must be given.
    std::vector<Texture> textures;
    std::vector<Sampler> samplers;
};

// The pixels of one target, rows top to bottom, tightly packed.
struct Image {
    VkFormat format{};
    uint32_t width{};
    uint32_t height{};
    std::vector<uint8_t> bytes;

    // RGBA8 targets: the pixel as 0xAABBGGRR (R in the low byte).
    uint32_t Rgba8(uint32_t x, uint32_t y) const;
    // Float targets: the four components.
    std::array<float, 4> Float4(uint32_t x, uint32_t y) const;
    // The depth target: the depth.
    float Depth(uint32_t x, uint32_t y) const;
};

// skipped: there is no device (why says so). Otherwise ok() unless a step
// failed or the validation layer spoke (why holds the step or its messages).
struct RenderResult {
    bool skipped{};
    std::string why;
    std::vector<Image> targets;
    Image depth; // when the job asked for one

    bool ok() const {
        return !skipped && why.empty();
    }
};
RenderResult Render(const RenderJob& job);

// Whether the validation layer is on for the draws of this process.
bool ValidationEnabled();

} // namespace vk_testing
