// The native join census (ORVANE_NATIVE_CENSUS): after every recorded draw
// it compares the draw with the thread's previous draw and counts how long
// runs of draws could be joined into one GPU-direct run, in two views:
//   conditions view ("NativeCensus2Note")  fifteen conditions counted
//       independently and six tolerance levels L0-L5, each with its share
//       of joinable draws, its run lengths and first failing condition; by
//       untextured and textured draws
//   break view ("NativeCensusNote")  the first reason a draw cannot join
//       the previous one, with run lengths, by depth-only and colour draws,
//       and the twelve most drawn fragment shaders
// Every 2^20 draws of a thread each view gives its lines and starts over.
// The census holds no Vulkan object: handles come as numbers, the render
// state as its bytes, so tests feed it made-up draws. Each drawing thread
// has its own census (Thread()).
#pragma once

#include <array>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"

namespace Vulkan::NativeCensus {

constexpr u64 kWindow = u64{1} << 20;
constexpr u32 kMaxVertexBuffers = 16;
constexpr size_t kMaxRenderStateBytes = 512;
constexpr size_t kTopShaders = 12;

enum Condition : u32 {
    kBetween,
    kPipeline,
    kRendering,
    kDyn,
    kBarrier,
    kOcclusion,
    kImages,
    kBufCount,
    kBufVk,
    kVLayout,
    kVBuf,
    kVOff,
    kIBuf,
    kIOff,
    kViewport,
    kConditions
};
inline constexpr std::array<const char*, kConditions> kConditionNames{
    "between", "pipeline", "rendering", "dyn",  "barrier", "occlusion", "images",  "bufcount",
    "bufvk",   "vlayout",  "vbuf",      "voff", "ibuf",    "ioff",      "viewport"};
// The tolerated conditions of levels L0 to L5.
inline constexpr std::array<u32, 6> kLevelMasks{0x0000, 0x2800, 0x3C00, 0x3D00, 0x3D40, 0x7D40};

inline constexpr std::array<const char*, 12> kReasonNames{
    "first",  "between", "pipeline", "rendering", "dynstate", "barrier",
    "images", "buffers", "vertex",   "index",     "viewport", "occlusion"};

// The vertex input of a draw as the buffer cache bound it.
struct VertexInputs {
    u32 count{};
    std::array<u64, kMaxVertexBuffers> buffers{};
    std::array<u64, kMaxVertexBuffers> offsets{};
    std::array<u32, kMaxVertexBuffers> strides{};
    u64 index_buffer{};
    u64 index_offset{};
    u32 index_size{};
    bool gpu_modified{};
};

struct ImageInfo {
    u64 sampler{};
    u64 view{};
    u32 layout{};
    bool operator==(const ImageInfo&) const = default;
};

// One recorded draw.
struct Draw {
    const void* pipeline{};
    u64 vs_hash{};
    u64 fs_hash{};
    std::span<const u8> render_state;
    bool colour{};
    u64 position_at_start{};
    u64 position_now{};
    bool dyn{};
    bool barrier{};
    bool query_taken{};
    std::span<const ImageInfo> images;
    std::span<const u64> buffers;
    VertexInputs vertex{};
    std::array<float, 4> viewport{};
};

// Conditions 6-14 of `draw` against the previous draw's inputs (the
// vertex, index, binding and viewport tests).
u32 DetailConditions(const Draw& draw, std::span<const ImageInfo> prev_images,
                     std::span<const u64> prev_buffers, const VertexInputs& prev_vertex,
                     const std::array<float, 4>& prev_viewport);

class Census {
public:
    struct Level {
        u64 joinable{};
        u64 runs{};
        u64 open{};
        std::array<u64, 6> buckets{};
        std::array<u64, kConditions> first{};
    };
    struct ConditionBlock {
        u64 draws{};
        std::array<u64, kConditions> failing{};
        std::array<Level, 6> levels{};
        u64 same_vs{};
        u64 back_to_2_ago{};
        std::array<u64, 4> vertex_buffers{};
        u64 aligned{};
        u64 front_hint{};
        u64 front_hint_l1{};
    };
    struct BreakBlock {
        u64 draws{};
        u64 joinable{};
        u64 runs{};
        std::array<u64, 6> buckets{};
        u64 open{};
        std::array<u64, 12> reasons{};
    };
    struct Shader {
        u64 draws{};
        u64 joinable{};
        u64 runs{};
    };

    // The lines of the views whose window ended with a draw.
    struct Lines {
        std::vector<std::string> conditions;
        std::vector<std::string> breaks;
    };
    // Counts one draw; the lines are built only when `build`.
    Lines Note(const Draw& draw, bool build);

    // The last draw's condition mask and break reason (-1 joinable).
    u32 last_conditions{};
    int last_reason{};
    std::array<ConditionBlock, 2> cond{};
    std::array<BreakBlock, 2> brk{};

private:
    std::vector<std::string> ConditionLines() const;
    std::vector<std::string> BreakLines() const;

    bool has_prev = false;
    const void* prev_pipeline{};
    std::vector<u8> prev_state;
    u64 prev_position{};
    std::vector<ImageInfo> prev_images;
    std::vector<u64> prev_buffers;
    VertexInputs prev_vertex{};
    std::array<float, 4> prev_viewport{};
    bool prev_colour{};
    bool prev_textured{};
    u64 prev_vs_hash{};
    const void* prev2_pipeline{};
    u64 cond_draws{};
    u64 break_draws{};
    std::unordered_map<u64, Shader> shaders;
};

// The run-length bucket of a run: 1, 2-3, 4-7, 8-15, 16-63, 64 and more.
u32 RunBucket(u64 length);

// The calling thread's census.
Census& Thread();

} // namespace Vulkan::NativeCensus
