// Drives the texture cache's images and tile manager on the renderer's
// device (window instance, the validation layer on) and reports on standard
// output; run under Xvfb by the texture tests.
//   texture_probe tiling <dir> <mode,bits,width,height,levels,layers[,v]>...
//       per case a tiled image of pseudo-random bytes detiled, uploaded,
//       read back linear and tiled again; writes params.txt, tiled.bin,
//       detiled.bin, readback.bin and retiled.bin into <dir>/<case> for the
//       Python reference. Optional words: ",o<n>" puts the tiled bytes n
//       bytes into a source buffer that ends where they end, ",plain" makes
//       the source without texel usage, ",viewfail" makes every texel view
//       fail to be made; each case prints whether the pass may read through
//       a texel view ("texel=") and the views that failed.
//   texture_probe compare <spec>...
//       the tiling shader beside its reference (tiling_shader_reference.h):
//       both detile and tile the same pseudo-random bytes with the same
//       record into outputs filled alike; one line per spec says whether
//       every byte matches. A spec is "mode,bits,width,height,levels,layers"
//       with optional ",v" (volume), ",bc" (block compressed), ",s<n>"
//       (samples), ",w<n>" (bank swizzle), ",t<n>" (a tiled binding of at
//       most n bytes), ",n<n>" (the record of the first n levels) and ",e"
//       (the shortest tiled binding the host finds whole in), or a
//       record of its own:
//       "r,mode,bits,linear bytes,tiled bytes,swizzle,p:h:size:offset,..."
//       (a level's ":1" after its offset lays it out 1D-tiled, ":0"
//       macro-tiled; without it, a level past the first below the macro
//       tile is laid out 1D-tiled)
//       ("f,..." alike compares the forms of whole chunks too, whether
//       the record allows them or not; "q,..." the forms of whole and of
//       paired chunks). Forms of whole chunks take part wherever the
//       record allows them ("whole=1"), those of paired chunks likewise
//       ("paired=1").
//   texture_probe images      a table of descriptions: images and views
//   texture_probe roundtrip   upload then download of a table of formats
//   texture_probe barriers    the barrier and layout-transition table
//   texture_probe slots       pipeline slots filled from several threads;
//                             element sizes without a variant
//   texture_probe budget <heap MiB> <image side>
//       an image on an allocator whose heap is limited
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <vk_mem_alloc.h>

#include "shim/window.h"
#include "video_core/amdgpu/defs/tiling.h"
#include "video_core/buffer_cache/cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"
#include "video_core/texture_cache/tile_manager.h"
#include "tests/support/probe_main.h"
#include "tests/video_core/texture_cache/tiling_shader_reference.h"
#include "tests/video_core/renderer_vulkan/vk_probe_main.h"

namespace texture_probe {

namespace {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using AmdGpu::TileMode;
using VideoCore::Buffer;
using VideoCore::Image;
using VideoCore::ImageInfo;
using VideoCore::MemoryUsage;

constexpr u64 kMiB = 1ull << 20;

AmdGpu::Image Descriptor(u64 address, DataFormat dfmt, NumberFormat nfmt, u32 width, u32 height,
                         u32 last_level, u32 tile, ImageType type, u32 depth_field,
                         u32 last_array = 0, u32 base_level = 0, u32 base_array = 0) {
    AmdGpu::Image image;
    const u64 base = address >> 8;
    image.dw[0] = static_cast<u32>(base);
    image.dw[1] = (static_cast<u32>(base >> 32) & 0x3F) | static_cast<u32>(dfmt) << 20 |
                  static_cast<u32>(nfmt) << 26;
    image.dw[2] = (width - 1) | (height - 1) << 14;
    image.dw[3] = 4u | 5u << 3 | 6u << 6 | 7u << 9 | base_level << 12 | last_level << 16 |
                  tile << 20 | static_cast<u32>(type) << 28;
    image.dw[4] = depth_field | (width - 1) << 13;
    image.dw[5] = base_array | last_array << 13;
    return image;
}

DataFormat UintFormatOf(u32 bits) {
    switch (bits) {
    case 8:
        return DataFormat::Format8;
    case 16:
        return DataFormat::Format16;
    case 32:
        return DataFormat::Format32;
    case 64:
        return DataFormat::Format32_32;
    default:
        return DataFormat::Format32_32_32_32;
    }
}

void WriteFile(const std::string& path, const void* data, u64 size) {
    std::ofstream out{path, std::ios::binary};
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// One region per level over the padded linear layout, or tightly packed
// from `packed_offsets` when given.
std::vector<vk::BufferImageCopy> LevelRegions(const ImageInfo& info, bool padded) {
    std::vector<vk::BufferImageCopy> regions;
    u64 packed = 0;
    const u32 bytes = info.num_bits / 8;
    for (u32 m = 0; m < info.levels; ++m) {
        const u32 w = std::max(info.width >> m, 1u);
        const u32 h = std::max(info.height >> m, 1u);
        const u32 d = std::max(info.depth >> m, 1u);
        const u32 layers = info.props.is_volume ? 1 : info.layers;
        vk::BufferImageCopy region{};
        region.bufferOffset = padded ? info.mips[m].offset : packed;
        region.bufferRowLength = padded ? info.mips[m].pitch : 0;
        region.bufferImageHeight = padded ? info.mips[m].height : 0;
        region.imageSubresource = {vk::ImageAspectFlagBits::eColor, m, 0, layers};
        region.imageExtent = vk::Extent3D{w, h, d};
        regions.push_back(region);
        packed += u64{w} * h * d * layers * bytes;
    }
    return regions;
}

u64 PackedSize(const ImageInfo& info) {
    u64 total = 0;
    for (u32 m = 0; m < info.levels; ++m) {
        total += u64{std::max(info.width >> m, 1u)} * std::max(info.height >> m, 1u) *
                 std::max(info.depth >> m, 1u) * (info.props.is_volume ? 1 : info.layers) *
                 (info.num_bits / 8);
    }
    return total;
}

void Submit(Vulkan::Scheduler& scheduler) {
    const u64 tick = scheduler.CurrentTick();
    scheduler.Flush();
    scheduler.WaitMain(tick);
}

vk::BufferUsageFlags HostUsage() {
    return vk::BufferUsageFlagBits::eStorageBuffer | vk::BufferUsageFlagBits::eTransferSrc |
           vk::BufferUsageFlagBits::eTransferDst;
}

int TilingCase(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
               VideoCore::StreamBuffer& stream, const std::string& dir, u32 tile, u32 bits,
               u32 width, u32 height, u32 levels, u32 layers, bool volume, u32 source_offset,
               bool texel_source, bool fail_view) {
    VideoCore::TileManager tiles{instance, scheduler, stream};
    if (fail_view) {
        tiles.texel_view_seam = [] { return true; };
    }
    VideoCore::ImageViewSlots views;
    const ImageType type =
        volume ? ImageType::Color3D : (layers > 1 ? ImageType::Color2DArray : ImageType::Color2D);
    const ImageInfo info{Descriptor(0x100000, UintFormatOf(bits), NumberFormat::Uint, width, height,
                                    levels - 1, tile, type, layers - 1),
                         false};
    const u32 size = info.guest_size;
    printf("guest_size=%u tiled=%d levels=%u layers=%u depth=%u\n", size,
           info.props.is_tiled ? 1 : 0, info.levels, info.layers, info.depth);

    // With texel usage, as the buffer cache's buffers: the pass reads
    // through a texel view where it can. The image's bytes end where the
    // buffer ends.
    Buffer source{instance,
                  scheduler,
                  MemoryUsage::Upload,
                  0,
                  texel_source ? HostUsage() | vk::BufferUsageFlagBits::eUniformTexelBuffer
                               : HostUsage(),
                  u64{source_offset} + size};
    u8* const tiled_bytes = source.MappedData() + source_offset;
    std::memset(source.MappedData(), 0xA5, source_offset);
    u32 state = 0x9E3779B9u ^ (tile * 131 + bits * 7 + width * 3 + height);
    for (u32 i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        tiled_bytes[i] = static_cast<u8>(state);
    }
    printf("texel=%d\n", texel_source && tiles.ReadsTexels(info, source_offset) ? 1 : 0);
    Buffer detiled{instance, scheduler, MemoryUsage::Download, 0, HostUsage(), size};
    const u64 packed = PackedSize(info);
    Buffer readback{instance, scheduler, MemoryUsage::Download, 0, HostUsage(), packed};
    Buffer retiled{instance, scheduler, MemoryUsage::Download, 0, HostUsage(), size};
    std::memset(retiled.MappedData(), 0, size);

    Image image{instance, scheduler, nullptr, views, info};
    for (int pass = 0; pass < 2; ++pass) {
        const auto [linear, offset] =
            tiles.DetileImage(source.Handle(), source_offset, info, texel_source);
        const auto padded = LevelRegions(info, true);
        image.Upload(padded, linear, offset, 0);
        if (pass == 0) {
            scheduler.Record([&, linear = linear, offset = offset](vk::CommandBuffer cmdbuf) {
                cmdbuf.copyBuffer(linear, detiled.Handle(), vk::BufferCopy{offset, 0, size});
            });
        }
        printf("pass=%d compiled=%u\n", pass, tiles.CompiledCount());
    }
    const auto tight = LevelRegions(info, false);
    image.Download(tight, readback.Handle(), 0, packed);
    auto padded = LevelRegions(info, true);
    tiles.TileImage(image, padded, retiled.Handle(), 0, size);
    printf("after tile compiled=%u\n", tiles.CompiledCount());
    printf("texel view failures=%llu\n",
           static_cast<unsigned long long>(tiles.TexelViewFailures()));
    Submit(scheduler);
    printf("identity=%d\n", std::memcmp(retiled.MappedData(), tiled_bytes, size) == 0);

    std::ofstream params{dir + "/params.txt"};
    for (const std::string& define : VideoCore::TilingDefines(info, false)) {
        params << "define " << define << "\n";
    }
    const VideoCore::TilingInfo tiling = VideoCore::MakeTilingInfo(info, info.levels);
    for (u32 m = 0; m < tiling.num_mips; ++m) {
        params << "mip " << tiling.mips[m].size << " " << tiling.mips[m].pitch << " "
               << tiling.mips[m].height << " " << tiling.mips[m].offset << " "
               << ((tiling.levels_1d >> m) & 1) << "\n";
    }
    params << "bank_swizzle " << tiling.bank_swizzle << "\n";
    params << "extent " << info.width << " " << info.height << " "
           << (info.props.is_volume ? info.depth : info.layers) << "\n";
    params.close();
    WriteFile(dir + "/tiled.bin", tiled_bytes, size);
    WriteFile(dir + "/detiled.bin", detiled.MappedData(), size);
    WriteFile(dir + "/readback.bin", readback.MappedData(), packed);
    WriteFile(dir + "/retiled.bin", retiled.MappedData(), size);
    scheduler.Finish();
    return 0;
}

// Each spec "mode,bits,width,height,levels,layers[,v]" is one case written
// into <dir>/<spec with '_' for ','>.
int Tiling(const Vulkan::Instance& instance, const std::string& dir,
           const std::vector<std::string>& specs) {
    Vulkan::Scheduler scheduler{instance, true};
    VideoCore::StreamBuffer stream{instance, scheduler, MemoryUsage::Upload, 4 * kMiB};
    for (const std::string& spec : specs) {
        std::vector<u32> values;
        bool volume = false;
        u32 source_offset = 0;
        bool texel_source = true;
        bool fail_view = false;
        std::string name = spec;
        std::replace(name.begin(), name.end(), ',', '_');
        std::size_t start = 0;
        while (start <= spec.size()) {
            const std::size_t end = std::min(spec.find(',', start), spec.size());
            const std::string word = spec.substr(start, end - start);
            if (word == "v") {
                volume = true;
            } else if (word == "plain") {
                texel_source = false;
            } else if (word == "viewfail") {
                fail_view = true;
            } else if (word.size() > 1 && word[0] == 'o') {
                source_offset = static_cast<u32>(std::strtoul(word.c_str() + 1, nullptr, 0));
            } else {
                values.push_back(static_cast<u32>(std::strtoul(word.c_str(), nullptr, 0)));
            }
            start = end + 1;
        }
        if (values.size() != 6) {
            return 2;
        }
        const std::string case_dir = dir + "/" + name;
        std::filesystem::create_directories(case_dir);
        printf("case %s\n", name.c_str());
        if (TilingCase(instance, scheduler, stream, case_dir, values[0], values[1], values[2],
                       values[3], values[4], values[5], volume, source_offset, texel_source,
                       fail_view) != 0) {
            return 1;
        }
    }
    return 0;
}

// Words of a spec separated by `sep`.
std::vector<std::string> SplitSpec(const std::string& spec, char sep) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= spec.size()) {
        const std::size_t end = std::min(spec.find(sep, start), spec.size());
        words.push_back(spec.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

u32 SpecNumber(const std::string& word) {
    return static_cast<u32>(std::strtoul(word.c_str(), nullptr, 0));
}

// One comparison: the variant's description, the record both shaders read
// and the sizes of the two bindings (the linear one sets the dispatch).
struct CompareCase {
    ImageInfo info;
    VideoCore::TilingInfo record;
    u32 linear_bytes = 0;
    u32 tiled_bytes = 0;
};

// The levels past the first of a record of its own whose pitch or height
// is below the macro tile of the variant of `info`: laid out 1D-tiled
// unless the record says otherwise.
u32 LevelsBelowMacroTile(const ImageInfo& info, const VideoCore::TilingInfo& record) {
    if (!AmdGpu::IsMacroTiled(info.array_mode)) {
        return 0;
    }
    u32 pipes = 8, bank_width = 1, bank_height = 1, banks = 1, aspect = 1;
    for (const std::string& define : VideoCore::TilingDefines(info, false)) {
        const std::size_t eq = define.find('=');
        const std::string name = define.substr(0, eq);
        const u32 value = SpecNumber(define.substr(eq + 1));
        if (name == "PIPE_CONFIG") {
            pipes = value == 0 ? 2 : 8;
        } else if (name == "BANK_WIDTH") {
            bank_width = value;
        } else if (name == "BANK_HEIGHT") {
            bank_height = value;
        } else if (name == "NUM_BANKS") {
            banks = value;
        } else if (name == "MACRO_TILE_ASPECT") {
            aspect = value;
        }
    }
    const u32 macro_pitch = 8 * bank_width * pipes * aspect;
    const u32 macro_height = 8 * bank_height * banks / aspect;
    u32 levels = 0;
    for (u32 m = 1; m < record.num_mips; ++m) {
        if (record.mips[m].pitch < macro_pitch || record.mips[m].height < macro_height) {
            levels |= 1u << m;
        }
    }
    return levels;
}

std::optional<CompareCase> ParseCompareCase(const std::string& spec) {
    const std::vector<std::string> words = SplitSpec(spec, ',');
    CompareCase c;
    ImageInfo& info = c.info;
    if (words.size() >= 7 && (words[0] == "r" || words[0] == "f" || words[0] == "o" ||
                              words[0] == "p" || words[0] == "q")) {
        info.tile_mode = static_cast<TileMode>(SpecNumber(words[1]));
        info.num_bits = SpecNumber(words[2]);
        c.linear_bytes = SpecNumber(words[3]);
        c.tiled_bytes = SpecNumber(words[4]);
        c.record.bank_swizzle = SpecNumber(words[5]);
        info.array_mode = AmdGpu::GetArrayMode(info.tile_mode);
        info.props.is_tiled = true;
        // A fifth number of a level: 1 lays it out 1D-tiled, 0 macro-tiled.
        u32 given = 0;
        u32 laid_1d = 0;
        for (std::size_t i = 6; i < words.size() && c.record.num_mips < 16; ++i) {
            const std::vector<std::string> level = SplitSpec(words[i], ':');
            if (level.size() != 4 && level.size() != 5) {
                return std::nullopt;
            }
            if (level.size() == 5) {
                given |= 1u << c.record.num_mips;
                laid_1d |= (SpecNumber(level[4]) != 0 ? 1u : 0u) << c.record.num_mips;
            }
            c.record.mips[c.record.num_mips++] = {SpecNumber(level[2]), SpecNumber(level[0]),
                                                  SpecNumber(level[1]), SpecNumber(level[3])};
        }
        c.record.levels_1d = (LevelsBelowMacroTile(info, c.record) & ~given) | laid_1d;
        return c;
    }
    if (words.size() < 6) {
        return std::nullopt;
    }
    // ",t<n>": a tiled binding of n bytes at most (a texel view or a copy
    // shorter than the image); ",n<n>": the record of the first n levels.
    u32 tiled_cap = ~0u;
    u32 bound_levels = ~0u;
    bool tightest = false;
    info.tile_mode = static_cast<TileMode>(SpecNumber(words[0]));
    info.array_mode = AmdGpu::GetArrayMode(info.tile_mode);
    info.props.is_tiled = true;
    info.num_bits = SpecNumber(words[1]);
    info.width = info.pitch = SpecNumber(words[2]);
    info.height = SpecNumber(words[3]);
    info.levels = SpecNumber(words[4]);
    info.layers = SpecNumber(words[5]);
    for (std::size_t i = 6; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "v") {
            info.props.is_volume = true;
            info.depth = info.layers;
            info.layers = 1;
        } else if (word == "bc") {
            info.props.is_block_compressed = true;
        } else if (!word.empty() && word[0] == 's') {
            info.num_samples = SpecNumber(word.substr(1));
        } else if (!word.empty() && word[0] == 'w') {
            info.bank_swizzle = static_cast<u8>(SpecNumber(word.substr(1)));
        } else if (!word.empty() && word[0] == 't') {
            tiled_cap = SpecNumber(word.substr(1));
        } else if (!word.empty() && word[0] == 'n') {
            bound_levels = SpecNumber(word.substr(1));
        } else if (word == "e") {
            tightest = true;
        } else {
            return std::nullopt;
        }
    }
    info.UpdateSize();
    c.record = VideoCore::MakeTilingInfo(info, std::min(bound_levels, info.levels));
    c.linear_bytes = info.guest_size;
    c.tiled_bytes = std::min(tiled_cap, info.guest_size);
    if (tightest) {
        // The shortest tiled binding the host still finds whole, in the
        // whole texel units the comparison takes of it.
        const u32 unit_bytes = info.num_bits == 8 ? 2 : info.num_bits == 16 ? 4 : 8;
        const auto whole = [&](u32 tiled) {
            return VideoCore::TilingChunksWhole(info, c.record, std::max(c.linear_bytes, 4u),
                                                std::max(tiled, 4u) / unit_bytes * unit_bytes);
        };
        if (whole(c.tiled_bytes)) {
            u32 lo = 0;
            u32 hi = c.tiled_bytes;
            while (hi - lo > 1) {
                const u32 mid = lo + (hi - lo) / 2;
                (whole(mid) ? hi : lo) = mid;
            }
            c.tiled_bytes = hi;
        }
    }
    return c;
}

// Pipelines of the library's shader and of the reference, by variant, on
// a layout like the tile manager's.
class TilingShaderPair {
public:
    explicit TilingShaderPair(const Vulkan::Instance& instance_) : instance{instance_} {
        const vk::Device device = instance.GetDevice();
        const std::array<vk::DescriptorSetLayoutBinding, 4> bindings = {{
            {0, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
            {1, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
            {2, vk::DescriptorType::eUniformBuffer, 1, vk::ShaderStageFlagBits::eCompute},
            {3, vk::DescriptorType::eUniformTexelBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        }};
        set_layout = device
                         .createDescriptorSetLayoutUnique(
                             {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings})
                         .value;
        const vk::DescriptorSetLayout set = *set_layout;
        layout = device.createPipelineLayoutUnique({{}, set}).value;
    }

    ~TilingShaderPair() {
        for (const auto& [key, pipeline] : pipelines) {
            instance.GetDevice().destroyPipeline(pipeline);
        }
    }

    // Null when the source does not compile. `wide`: the library's variant
    // with 64-bit accesses; `texel`: with texel reads too; `whole`: the form
    // of whole chunks; `one_level`: the form for a pass of one level;
    // `shifts`: the form with level shifts; `paired`: the form of whole
    // chunks in pairs.
    vk::Pipeline Get(bool reference, const ImageInfo& info, bool tiler, bool wide = false,
                     bool texel = false, bool whole = false, bool one_level = false,
                     bool shifts = false, bool paired = false) {
        std::vector<std::string> defines = VideoCore::TilingDefines(info, tiler);
        if (wide) {
            defines.emplace_back(VideoCore::kTilingWideAccess);
        }
        if (texel) {
            defines.emplace_back(VideoCore::kTilingTexelReads);
        }
        if (whole) {
            defines.emplace_back(VideoCore::kTilingWholeChunks);
        }
        if (one_level) {
            defines.emplace_back(VideoCore::kTilingOneLevel);
        }
        if (shifts) {
            defines.emplace_back(VideoCore::kTilingLevelShifts);
        }
        if (paired) {
            defines.emplace_back(VideoCore::kTilingPairedChunks);
        }
        std::string key = reference ? "reference" : "library";
        for (const std::string& define : defines) {
            key += " " + define;
        }
        if (const auto it = pipelines.find(key); it != pipelines.end()) {
            return it->second;
        }
        const vk::Device device = instance.GetDevice();
        const vk::ShaderModule module =
            Vulkan::Compile(reference ? kTilingShaderReference : VideoCore::TilingShaderSource(),
                            vk::ShaderStageFlagBits::eCompute, device, defines);
        vk::Pipeline pipeline{};
        if (module) {
            const vk::ComputePipelineCreateInfo ci{
                {},
                vk::PipelineShaderStageCreateInfo{
                    {}, vk::ShaderStageFlagBits::eCompute, module, "main"},
                *layout};
            static_cast<void>(device.createComputePipelines({}, 1, &ci, nullptr, &pipeline));
            device.destroyShaderModule(module);
        }
        pipelines.emplace(key, pipeline);
        return pipeline;
    }

    vk::PipelineLayout Layout() const {
        return *layout;
    }

private:
    const Vulkan::Instance& instance;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    std::map<std::string, vk::Pipeline> pipelines;
};

void FillPseudoRandom(u8* data, u32 size, u32 seed) {
    u32 state = 0x9E3779B9u ^ seed;
    for (u32 i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        data[i] = static_cast<u8>(state);
    }
}

// Whether the compared passes include the forms of whole chunks: where the
// host finds them allowed, or where a spec asks for them (`force_whole`).
// The host's finding takes the texel view's bytes for the tiled side (no
// more than the binding's).
bool ComparesWholeChunks(const CompareCase& c, bool force_whole) {
    const u32 unit_bytes = c.info.num_bits == 8 ? 2 : c.info.num_bits == 16 ? 4 : 8;
    return VideoCore::TilingElementsPerInvocation(c.info.num_bits) > 1 &&
           (force_whole ||
            VideoCore::TilingChunksWhole(c.info, c.record, std::max(c.linear_bytes, 4u),
                                         std::max(c.tiled_bytes, 4u) / unit_bytes * unit_bytes));
}

// Whether the compared passes include the forms of paired chunks: where
// the host finds them allowed (as for ComparesWholeChunks).
bool ComparesPairedChunks(const CompareCase& c) {
    const u32 unit_bytes = c.info.num_bits == 8 ? 2 : c.info.num_bits == 16 ? 4 : 8;
    return VideoCore::TilingChunksPaired(c.info, c.record, std::max(c.linear_bytes, 4u),
                                         std::max(c.tiled_bytes, 4u) / unit_bytes * unit_bytes);
}

// "match", or where the first difference is.
std::string CompareDirection(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                             TilingShaderPair& shaders, const CompareCase& c, bool tiler, u32 seed,
                             bool whole, bool one_level, bool shifts, bool paired) {
    // The reference, the library's variant and, on a device with 64-bit
    // shader integers, its variant with 64-bit accesses (the tile manager's
    // there).
    // A detiler of an element size with texel units also reads through a
    // texel view (the tile manager's form for a source with texel usage),
    // once over the whole input and once over a view that ends `short_view`
    // units early (a device's texel count limit). With `whole`, each
    // form of the library's again without the element-by-element path;
    // with `one_level`, every form of the library's again in the form for a
    // pass of one level; with `shifts`, every form of the library's so far
    // again with level shifts. With `paired` (and `whole`), each form of
    // whole chunks again in pairs, before the forms of one level.
    struct Form {
        vk::Pipeline pipeline;
        int view; // -1: none, 0: the whole input, 1: the short view
        std::string name;
        bool wide = false, texel = false, whole = false, one = false, paired = false;
    };
    std::vector<Form> forms = {{shaders.Get(true, c.info, tiler), -1, "reference"},
                               {shaders.Get(false, c.info, tiler), -1, ""}};
    const vk::Format texel_format = VideoCore::TilingTexelFormat(c.info.num_bits);
    const u32 in_size = tiler ? c.linear_bytes : c.tiled_bytes;
    const u32 out_size = tiler ? c.tiled_bytes : c.linear_bytes;
    const u32 unit_bytes = c.info.num_bits == 8 ? 2 : c.info.num_bits == 16 ? 4 : 8;
    const u32 view_units = std::max(in_size, 4u) / unit_bytes;
    const u32 short_view = view_units > 1 ? std::min(view_units - 1, 37u) : 0;
    const bool int64 = instance.GetFeatures().shaderInt64;
    const bool texel = int64 && !tiler && texel_format != vk::Format::eUndefined && view_units != 0;
    for (const bool w : {false, true}) {
        if (w && !whole) {
            break;
        }
        const std::string suffix = w ? " whole" : "";
        if (w) {
            forms.push_back({shaders.Get(false, c.info, tiler, false, false, true), -1, suffix,
                             false, false, true});
        }
        if (int64) {
            forms.push_back({shaders.Get(false, c.info, tiler, true, false, w), -1,
                             " wide" + suffix, true, false, w});
        }
        if (texel) {
            // The form of whole chunks only over the view the host found
            // them whole in.
            const vk::Pipeline p = shaders.Get(false, c.info, tiler, true, true, w);
            forms.push_back({p, 0, " texel" + suffix, true, true, w});
            if (!w) {
                forms.push_back({p, 1, " short view", true, true, w});
            }
        }
    }
    if (paired && whole) {
        const std::size_t library_forms = forms.size();
        for (std::size_t i = 1; i < library_forms; ++i) {
            const Form f = forms[i];
            if (f.whole) {
                forms.push_back(
                    {shaders.Get(false, c.info, tiler, f.wide, f.texel, true, false, false, true),
                     f.view, f.name + " paired", f.wide, f.texel, true, false, true});
            }
        }
    }
    if (one_level) {
        const std::size_t library_forms = forms.size();
        for (std::size_t i = 1; i < library_forms; ++i) {
            const Form f = forms[i];
            forms.push_back(
                {shaders.Get(false, c.info, tiler, f.wide, f.texel, f.whole, true, false, f.paired),
                 f.view, f.name + " one level", f.wide, f.texel, f.whole, true, f.paired});
        }
    }
    if (shifts) {
        const std::size_t library_forms = forms.size();
        for (std::size_t i = 1; i < library_forms; ++i) {
            const Form f = forms[i];
            forms.push_back(
                {shaders.Get(false, c.info, tiler, f.wide, f.texel, f.whole, f.one, true, f.paired),
                 f.view, f.name + " shifts", f.wide, f.texel, f.whole, f.one, f.paired});
        }
    }
    if (std::any_of(forms.begin(), forms.end(), [](const Form& f) { return !f.pipeline; })) {
        return "no-pipeline";
    }
    Buffer input{instance,
                 scheduler,
                 MemoryUsage::Upload,
                 0,
                 HostUsage() | vk::BufferUsageFlagBits::eUniformTexelBuffer,
                 std::max(in_size, 4u)};
    std::array<vk::UniqueBufferView, 2> views;
    if (texel) {
        for (u32 v = 0; v < 2; ++v) {
            const u32 units = v == 0 ? view_units : view_units - short_view;
            views[v] = instance.GetDevice()
                           .createBufferViewUnique(
                               {{}, input.Handle(), texel_format, 0, u64{units} * unit_bytes})
                           .value;
        }
    }
    Buffer params{instance,
                  scheduler,
                  MemoryUsage::Upload,
                  0,
                  vk::BufferUsageFlagBits::eUniformBuffer,
                  sizeof(VideoCore::TilingInfo)};
    std::vector<std::optional<Buffer>> outputs(forms.size());
    FillPseudoRandom(input.MappedData(), in_size, seed);
    std::memcpy(params.MappedData(), &c.record, sizeof(c.record));
    for (auto& out : outputs) {
        out.emplace(instance, scheduler, MemoryUsage::Download, 0, HostUsage(),
                    std::max(out_size, 4u));
        std::memset(out->MappedData(), 0xA5, out_size);
    }
    // The reference takes one element an invocation, the library's pass as
    // many as its element size and its form give it.
    const u32 elements = c.linear_bytes / (c.info.num_bits / 8);
    const u32 max_x = std::max(instance.GetLimits().maxComputeWorkGroupCount[0], 1u);
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const auto [gx, gy] = VideoCore::TilingGroupCount(elements, i == 0 ? 128 : c.info.num_bits,
                                                          forms[i].paired, max_x);
        const vk::Buffer out = outputs[i]->Handle();
        const vk::Buffer tiled = tiler ? out : input.Handle();
        const vk::Buffer linear = tiler ? input.Handle() : out;
        const vk::BufferView view = forms[i].view < 0 ? vk::BufferView{} : *views[forms[i].view];
        scheduler.Record([pipeline = forms[i].pipeline, layout = shaders.Layout(), tiled, linear,
                          uniform = params.Handle(), tiled_bytes = std::max(c.tiled_bytes, 4u),
                          linear_bytes = std::max(c.linear_bytes, 4u), gx, gy,
                          view](vk::CommandBuffer cmdbuf) {
            const vk::DescriptorBufferInfo ranges[3] = {
                {tiled, 0, tiled_bytes},
                {linear, 0, linear_bytes},
                {uniform, 0, sizeof(VideoCore::TilingInfo)}};
            const std::array<vk::WriteDescriptorSet, 4> writes = {
                vk::WriteDescriptorSet{
                    {}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &ranges[0]},
                vk::WriteDescriptorSet{
                    {}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &ranges[1]},
                vk::WriteDescriptorSet{
                    {}, 2, 0, 1, vk::DescriptorType::eUniformBuffer, nullptr, &ranges[2]},
                vk::WriteDescriptorSet{
                    {}, 3, 0, 1, vk::DescriptorType::eUniformTexelBuffer, nullptr, nullptr, &view}};
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
            cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0,
                                        std::span{writes.data(), view ? 4u : 3u});
            if (gx != 0) {
                cmdbuf.dispatch(gx, gy, 1);
            }
        });
    }
    scheduler.Record([](vk::CommandBuffer cmdbuf) {
        const vk::MemoryBarrier2 barrier{
            vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
            vk::PipelineStageFlagBits2::eHost, vk::AccessFlagBits2::eHostRead};
        vk::DependencyInfo dep{};
        dep.memoryBarrierCount = 1;
        dep.pMemoryBarriers = &barrier;
        cmdbuf.pipelineBarrier2(dep);
    });
    Submit(scheduler);
    const u8* want = outputs[0]->MappedData();
    for (std::size_t k = 1; k < outputs.size(); ++k) {
        const u8* got = outputs[k]->MappedData();
        for (u32 i = 0; i < out_size; ++i) {
            if (want[i] != got[i]) {
                return fmt::format("differ at byte {} of {} (reference {:#x}, library{} {:#x})", i,
                                   out_size, want[i], forms[k].name, got[i]);
            }
        }
    }
    return "match";
}

// The specs are argv[2] onwards.
int Compare(const Vulkan::Instance& instance, int argc, char** argv) {
    const std::vector<std::string> specs(argv + std::min(argc, 2), argv + argc);
    Vulkan::Scheduler scheduler{instance, true};
    TilingShaderPair shaders{instance};
    u32 seed = 1;
    for (const std::string& spec : specs) {
        const std::optional<CompareCase> c = ParseCompareCase(spec);
        if (!c) {
            printf("case %s unreadable\n", spec.c_str());
            return 2;
        }
        // A record of its own may map two elements to one tiled address
        // (a pitch that is not a whole number of micro tiles): the tiler's
        // invocations then race for that address, and only the detiler is
        // compared.
        const bool own_record = spec.starts_with("r,") || spec.starts_with("f,") ||
                                spec.starts_with("o,") || spec.starts_with("p,") ||
                                spec.starts_with("q,");
        const bool whole =
            ComparesWholeChunks(*c, spec.starts_with("f,") || spec.starts_with("q,"));
        // The forms for a pass of one level where the host takes them, or
        // where the spec asks for them ("o,").
        const bool one = VideoCore::TilingOneLevel(c->record) || spec.starts_with("o,");
        // The forms with level shifts likewise ("p,").
        const bool shifts = VideoCore::TilingLevelShifts(c->record) || spec.starts_with("p,");
        // The forms of paired chunks where the host takes them, or where
        // the spec asks for them ("q,", with the forms of whole chunks).
        const bool paired = whole && (ComparesPairedChunks(*c) || spec.starts_with("q,"));
        const std::string detiler = CompareDirection(instance, scheduler, shaders, *c, false, seed,
                                                     whole, one, shifts, paired);
        const std::string tiler = own_record
                                      ? std::string{"skipped"}
                                      : CompareDirection(instance, scheduler, shaders, *c, true,
                                                         seed + 1, whole, one, shifts, paired);
        printf("case %s bytes=%u whole=%d detiler=%s tiler=%s one=%d shifts=%d paired=%d\n",
               spec.c_str(), c->linear_bytes, whole ? 1 : 0, detiler.c_str(), tiler.c_str(),
               one ? 1 : 0, shifts ? 1 : 0, paired ? 1 : 0);
        std::fflush(stdout);
        seed += 2;
    }
    scheduler.Finish();
    return 0;
}

// A table of descriptions: images and their views.
int Images(const Vulkan::Instance& instance) {
    Vulkan::Scheduler scheduler{instance, true};
    VideoCore::ImageViewSlots views;
    struct Case {
        const char* name;
        AmdGpu::Image desc;
        bool is_depth = false;
        bool is_array = false;
        bool is_written = false;
    };
    const u32 linear = static_cast<u32>(TileMode::DisplayLinearAligned);
    const u32 thin = static_cast<u32>(TileMode::Thin2DThin);
    const Case cases[] = {
        {"rgba8-levels", Descriptor(0x100000, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 64,
                                    64, 4, thin, ImageType::Color2D, 0, 0, 2)},
        {"cube",
         Descriptor(0x200000, DataFormat::Format8_8_8_8, NumberFormat::Srgb, 32, 32, 0, thin,
                    ImageType::Cube, 0, 5),
         false, true},
        {"volume", Descriptor(0x300000, DataFormat::Format16_16_16_16, NumberFormat::Float, 16, 16,
                              0, static_cast<u32>(TileMode::Thick1DThick), ImageType::Color3D, 3)},
        {"1d", Descriptor(0x400000, DataFormat::Format32, NumberFormat::Float, 64, 1, 0, linear,
                          ImageType::Color1D, 0)},
        {"bc1", Descriptor(0x500000, DataFormat::FormatBc1, NumberFormat::Unorm, 256, 256, 0, thin,
                           ImageType::Color2D, 0)},
        {"msaa4", Descriptor(0x600000, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 64, 64, 2,
                             thin, ImageType::Color2DMsaa, 0)},
        {"msaa-array",
         Descriptor(0x700000, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 64, 64, 2, thin,
                    ImageType::Color2DMsaaArray, 3, 3),
         false, true},
        {"depth",
         Descriptor(0x800000, DataFormat::Format32, NumberFormat::Float, 64, 64, 0,
                    static_cast<u32>(TileMode::Depth2DThin64), ImageType::Color2D, 0),
         true},
        {"srgb-storage",
         Descriptor(0x900000, DataFormat::Format8_8_8_8, NumberFormat::Srgb, 32, 32, 0, thin,
                    ImageType::Color2D, 0),
         false, false, true},
        {"array-beyond",
         Descriptor(0xA00000, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 32, 32, 0, thin,
                    ImageType::Color2DArray, 3, 3, 0, 7),
         false, true},
        {"invalid-format", Descriptor(0xB00000, DataFormat::FormatInvalid, NumberFormat::Unorm, 32,
                                      32, 0, thin, ImageType::Color2D, 0)},
    };
    for (const Case& c : cases) {
        const ImageInfo info{c.desc, c.is_depth};
        Image image{instance, scheduler, nullptr, views, info};
        printf("image %s uid=%llu backing=%d format=%s type=%u layers=%u levels=%u samples=%u",
               c.name, (unsigned long long)image.uid, image.HasBacking() ? 1 : 0,
               vk::to_string(info.pixel_format).c_str(), static_cast<u32>(info.type), info.layers,
               info.levels, info.num_samples);
        if (!image.HasBacking()) {
            printf("\n");
            continue;
        }
        const VideoCore::ImageViewInfo view_info{c.desc, c.is_array, c.is_written, c.is_depth};
        VideoCore::ImageView& view = image.FindView(view_info);
        VideoCore::ImageView& again = image.FindView(view_info);
        printf(" view=%s format=%s aspect=%s levels=%u+%u layers=%u+%u same=%d\n",
               vk::to_string(VideoCore::ConvertImageViewType(view.info.type)).c_str(),
               vk::to_string(view.view_format).c_str(), vk::to_string(view.aspect).c_str(),
               view.info.base_level, view.info.level_count, view.info.base_layer,
               view.info.layer_count, &view == &again ? 1 : 0);
        // Views go before the image they were made on.
        for (const VideoCore::Image::BackingImage& backing : image.backing_images) {
            for (const u32 id : backing.image_view_ids) {
                views.erase(Common::SlotId{id});
            }
        }
    }
    scheduler.Finish();
    return 0;
}

// Upload then download of linear images of a table of formats.
int Roundtrip(const Vulkan::Instance& instance) {
    Vulkan::Scheduler scheduler{instance, true};
    VideoCore::ImageViewSlots views;
    struct Case {
        DataFormat dfmt;
        NumberFormat nfmt;
        u32 width, height, levels, layers;
    };
    const Case cases[] = {
        {DataFormat::Format8, NumberFormat::Unorm, 61, 33, 3, 1},
        {DataFormat::Format16_16, NumberFormat::Float, 64, 64, 1, 4},
        {DataFormat::Format8_8_8_8, NumberFormat::Srgb, 128, 32, 5, 2},
        {DataFormat::Format32_32_32_32, NumberFormat::Float, 17, 9, 2, 1},
        {DataFormat::FormatBc3, NumberFormat::Unorm, 64, 64, 3, 1},
    };
    for (const Case& c : cases) {
        const ImageInfo info{Descriptor(0x100000, c.dfmt, c.nfmt, c.width, c.height, c.levels - 1,
                                        static_cast<u32>(TileMode::DisplayLinearAligned),
                                        c.layers > 1 ? ImageType::Color2DArray : ImageType::Color2D,
                                        c.layers - 1),
                             false};
        Image image{instance, scheduler, nullptr, views, info};
        std::vector<vk::BufferImageCopy> regions;
        u64 size = 0;
        const bool bc = info.props.is_block_compressed;
        const u32 bytes = info.num_bits / 8;
        for (u32 m = 0; m < info.levels; ++m) {
            const u32 w = std::max(info.width >> m, 1u);
            const u32 h = std::max(info.height >> m, 1u);
            const u32 units_w = bc ? (w + 3) / 4 : w;
            const u32 units_h = bc ? (h + 3) / 4 : h;
            vk::BufferImageCopy region{};
            region.bufferOffset = size;
            region.imageSubresource = {vk::ImageAspectFlagBits::eColor, m, 0, info.layers};
            region.imageExtent = vk::Extent3D{w, h, 1};
            regions.push_back(region);
            size += u64{units_w} * units_h * info.layers * bytes;
        }
        Buffer source{instance, scheduler, MemoryUsage::Upload, 0, HostUsage(), size};
        Buffer target{instance, scheduler, MemoryUsage::Download, 0, HostUsage(), size};
        for (u64 i = 0; i < size; ++i) {
            source.MappedData()[i] = static_cast<u8>(i * 37 + (i >> 8));
        }
        std::memset(target.MappedData(), 0, size);
        image.Upload(regions, source.Handle(), 0, size);
        const u32 dirty = image.flags & VideoCore::ImageFlagBits::Dirty;
        image.Download(regions, target.Handle(), 0, size);
        Submit(scheduler);
        printf("roundtrip %s %ux%u levels=%u layers=%u bytes=%llu identical=%d dirty=%u\n",
               vk::to_string(info.pixel_format).c_str(), c.width, c.height, c.levels, c.layers,
               (unsigned long long)size,
               std::memcmp(source.MappedData(), target.MappedData(), size) == 0 ? 1 : 0, dirty);
    }
    scheduler.Finish();
    return 0;
}

// Barrier counts and tracked states through a sequence of transitions.
int Barriers(const Vulkan::Instance& instance) {
    using L = vk::ImageLayout;
    using A = vk::AccessFlagBits2;
    Vulkan::Scheduler scheduler{instance, true};
    VideoCore::ImageViewSlots views;
    const ImageInfo info{Descriptor(0x100000, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 64,
                                    64, 4, static_cast<u32>(TileMode::Thin2DThin),
                                    ImageType::Color2DArray, 3),
                         false};
    Image image{instance, scheduler, nullptr, views, info};
    const auto step = [&](const char* name, L layout, vk::AccessFlags2 access,
                          std::optional<VideoCore::SubresourceRange> range = {},
                          bool through_scheduler = false) {
        const u64 version = image.backing->state_version;
        const bool in_state = image.InState(layout, access, range);
        size_t recorded = 0;
        u64 changed = 0;
        if (through_scheduler) {
            printf("%s through the scheduler", name);
            image.Transit(layout, access, range);
        } else {
            const auto borrow = scheduler.BorrowCommandBuffer();
            const vk::PipelineStageFlags2 stage =
                access == A::eTransferRead || access == A::eTransferWrite
                    ? vk::PipelineStageFlags2{vk::PipelineStageFlagBits2::eTransfer}
                    : vk::PipelineStageFlagBits2::eAllGraphics |
                          vk::PipelineStageFlagBits2::eComputeShader;
            const auto barriers = image.GetBarriers(layout, access, stage, range, true);
            printf("%s barriers=%zu", name, barriers.size());
            for (const auto& b : barriers) {
                printf(" [%s->%s L%u+%u A%u+%u]", vk::to_string(b.oldLayout).c_str(),
                       vk::to_string(b.newLayout).c_str(), b.subresourceRange.baseMipLevel,
                       b.subresourceRange.levelCount, b.subresourceRange.baseArrayLayer,
                       b.subresourceRange.layerCount);
            }
            recorded = barriers.size();
            changed = image.backing->state_version - version;
            if (!barriers.empty()) {
                vk::DependencyInfo dep{};
                dep.imageMemoryBarrierCount = static_cast<u32>(barriers.size());
                dep.pImageMemoryBarriers = barriers.data();
                (*borrow).pipelineBarrier2(dep);
            }
        }
        const auto& state = image.backing->state;
        printf(" runs=%zu state=%s/%s/%s version+%llu\n", image.backing->subresource_states.size(),
               vk::to_string(state.layout).c_str(), vk::to_string(state.access_mask).c_str(),
               vk::to_string(state.pl_stage).c_str(),
               (unsigned long long)(image.backing->state_version - version));
        if (!through_scheduler) {
            printf("state-check %s in_state=%d barriers=%zu version+%llu\n", name, in_state ? 1 : 0,
                   recorded, (unsigned long long)changed);
        }
    };
    step("read", L::eShaderReadOnlyOptimal, A::eShaderRead);
    step("read-again", L::eShaderReadOnlyOptimal, A::eShaderRead);
    step("write", L::eGeneral, A::eShaderWrite);
    step("write-again", L::eGeneral, A::eShaderWrite);
    step("level2", L::eShaderReadOnlyOptimal, A::eShaderRead,
         VideoCore::SubresourceRange{2, 0, 1, 4});
    step("level2-again", L::eShaderReadOnlyOptimal, A::eShaderRead,
         VideoCore::SubresourceRange{2, 0, 1, 4});
    step("fold", L::eShaderReadOnlyOptimal, A::eShaderRead);
    step("layer1", L::eTransferDstOptimal, A::eTransferWrite,
         VideoCore::SubresourceRange{0, 1, 5, 1});
    step("whole-after-layer", L::eGeneral, A::eShaderRead | A::eTransferRead);
    step("read-after-upload-state", L::eGeneral, A::eShaderRead);
    step("write-2", L::eGeneral, A::eShaderWrite);
    step("general-read", L::eGeneral, A::eShaderRead);
    step("transfer-read", L::eGeneral, A::eTransferRead);
    step("read-after-transfer", L::eGeneral, A::eShaderRead);
    step("scheduler-dst", L::eTransferDstOptimal, A::eTransferWrite, {}, true);
    printf("after-scheduler layout=%s\n", vk::to_string(image.backing->state.layout).c_str());
    step("read-write-stage", L::eGeneral, A::eTransferRead | A::eTransferWrite);
    Submit(scheduler);
    scheduler.Finish();
    return 0;
}

// An image on an allocator whose heaps are limited to `heap_mib`.
int Budget(const Vulkan::Instance& instance, u32 heap_mib, u32 side) {
    VmaVulkanFunctions functions{};
    functions.vkGetInstanceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr;
    functions.vkGetDeviceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
    std::array<VkDeviceSize, VK_MAX_MEMORY_HEAPS> limits{};
    limits.fill(VkDeviceSize{heap_mib} * kMiB);
    VmaAllocatorCreateInfo ci{};
    ci.physicalDevice = instance.GetPhysicalDevice();
    ci.device = instance.GetDevice();
    ci.instance = instance.GetInstance();
    ci.pVulkanFunctions = &functions;
    ci.pHeapSizeLimit = limits.data();
    ci.vulkanApiVersion = VK_API_VERSION_1_3;
    VmaAllocator allocator = nullptr;
    if (vmaCreateAllocator(&ci, &allocator) != VK_SUCCESS) {
        return 1;
    }
    {
        VideoCore::UniqueImage image{instance.GetDevice(), allocator};
        const vk::ImageCreateInfo image_ci{{},
                                           vk::ImageType::e2D,
                                           vk::Format::eR8G8B8A8Unorm,
                                           vk::Extent3D{side, side, 1},
                                           1,
                                           1,
                                           vk::SampleCountFlagBits::e1,
                                           vk::ImageTiling::eOptimal,
                                           vk::ImageUsageFlagBits::eSampled |
                                               vk::ImageUsageFlagBits::eTransferDst};
        image.Create(image_ci);
        printf("created=%d retries=%llu\n", image.Get() ? 1 : 0,
               (unsigned long long)VideoCore::ImageOverBudgetRetries());
        image.Destroy();
        image.Destroy();
        // A refused description is refused again at once, without an
        // allocation (nothing came back since).
        const u64 refused = VideoCore::ImageRefusedRepeats();
        image.Create(image_ci);
        printf("recreated=%d refused=%llu\n", image.Get() ? 1 : 0,
               (unsigned long long)(VideoCore::ImageRefusedRepeats() - refused));
    }
    vmaDestroyAllocator(allocator);
    return 0;
}

// Pipeline slots from several threads at once, and element sizes without
// a variant.
int Slots(const Vulkan::Instance& instance) {
    Vulkan::Scheduler scheduler{instance, true};
    VideoCore::StreamBuffer stream{instance, scheduler, MemoryUsage::Upload, 4 * kMiB};
    VideoCore::TileManager tiles{instance, scheduler, stream};
    ImageInfo info;
    info.tile_mode = TileMode::Thin2DThin;
    info.array_mode = AmdGpu::GetArrayMode(info.tile_mode);
    info.props.is_tiled = true;
    info.num_bits = 32;
    info.width = info.height = info.pitch = 64;
    info.UpdateSize();
    std::array<vk::Pipeline, 8> got{};
    {
        std::vector<std::jthread> threads;
        for (u32 i = 0; i < got.size(); ++i) {
            threads.emplace_back([&, i] { got[i] = tiles.GetTilingPipeline(info, i % 2 == 1); });
        }
    }
    bool same = true;
    for (u32 i = 2; i < got.size(); ++i) {
        same = same && got[i] == got[i % 2];
    }
    printf("threads compiled=%u same=%d distinct=%d\n", tiles.CompiledCount(), same ? 1 : 0,
           got[0] != got[1] ? 1 : 0);
    ImageInfo msaa = info;
    msaa.num_samples = 4;
    const vk::Pipeline msaa_pipeline = tiles.GetTilingPipeline(msaa, false);
    printf("samples own=%d compiled=%u\n", msaa_pipeline != got[0] ? 1 : 0, tiles.CompiledCount());
    for (const u32 bits : {96u, 4u, 96u}) {
        ImageInfo odd = info;
        odd.num_bits = bits;
        odd.UpdateSize();
        Buffer input{instance, scheduler, MemoryUsage::Upload, 0, HostUsage(), odd.guest_size};
        const auto [buffer, offset] = tiles.DetileImage(input.Handle(), 0, odd);
        const bool has_pipeline = static_cast<bool>(tiles.GetTilingPipeline(odd, false));
        printf("bits=%u pipeline=%d passthrough=%d compiled=%u\n", bits, has_pipeline ? 1 : 0,
               buffer == input.Handle() && offset == 0 ? 1 : 0, tiles.CompiledCount());
    }
    Submit(scheduler);
    scheduler.Finish();
    return 0;
}

} // namespace

TOVI_PROBE_MAIN(texture_probe) {
    vk_probe::ProbeMain(argc, argv, "Tovi texture probe",
                        [&](const Vulkan::Instance& instance, const std::string& mode) {
                            const auto arg = [&](int i) {
                                return static_cast<u32>(std::strtoul(argv[i], nullptr, 0));
                            };
                            if (mode == "tiling" && argc >= 4) {
                                return Tiling(instance, argv[2],
                                              std::vector<std::string>(argv + 3, argv + argc));
                            } else if (mode == "compare") {
                                return Compare(instance, argc, argv);
                            } else if (mode == "images") {
                                return Images(instance);
                            } else if (mode == "roundtrip") {
                                return Roundtrip(instance);
                            } else if (mode == "barriers") {
                                return Barriers(instance);
                            } else if (mode == "slots") {
                                return Slots(instance);
                            } else if (mode == "budget" && argc >= 4) {
                                return Budget(instance, arg(2), arg(3));
                            }
                            return 2;
                        });
}

} // namespace texture_probe
