// The compute passes' decisions over a stand-in texture cache: which
// dispatches become an image copy, a metadata clear or an image clear, and
// what each asks of the cache. The shaders are their resource lists (two
// buffers whose V#s sit in the flattened user data) and the dispatch
// registers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shader_recompiler/ir/info.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/renderer_vulkan/rasterizer/vk_compute_passes.h"

namespace vk_compute_passes_test {

namespace {

using Vulkan::ComputePassCache;
using ImageFacts = ComputePassCache::ImageFacts;
using AmdGpu::DataFormat;
using AmdGpu::TileMode;
namespace Passes = Vulkan::ComputePasses;

// The size the cases revolve around: 262144 elements of 4 bytes, or 131072 of 8 bytes, make
// exactly 1 MiB, which is also the default guest size of the images below.
constexpr u64 kMiB = 1ull << 20;
// The addresses lie far enough apart that no 1 MiB range starting at one reaches the next; the two
// metadata ranges are the closest, exactly 1 MiB apart.
constexpr u64 kSource = 0x10000000;
constexpr u64 kDestination = 0x20000000;
constexpr u64 kValue = 0x30000000;
constexpr u64 kMetaA = 0x40000000;
constexpr u64 kMetaB = 0x40100000;

// A cached image as the stand-in keeps it.
struct StandImage {
    u64 address = 0;
    ImageFacts facts{};
    // False stands for an image whose guest memory is newer than its texels; FindImage passes over
    // it when asked for valid images only.
    bool gpu_valid = true;
    // Raised by NoteUse, so a test can tell that a pass reported both images of a copy exactly
    // once.
    u64 uses = 0;
    bool gpu_written = false;
};

// The texture cache's part as the passes see it, with every action written
// to a log.
class StandInCache final : public ComputePassCache {
public:
    // Matches on the start address first. A single match is returned whatever its size, so a pass
    // has to compare sizes itself; with several at one address, the first whose guest size equals
    // the requested one wins. No match, or several of which none has that size, gives kNoImage.
    ImageId FindImage(u64 address, u64 size, bool gpu_valid_only) override {
        std::vector<ImageId> found;
        for (ImageId id = 0; id < images.size(); ++id) {
            if (images[id].address == address && (!gpu_valid_only || images[id].gpu_valid)) {
                found.push_back(id);
            }
        }
        if (found.size() == 1) {
            return found[0];
        }
        for (const ImageId id : found) {
            if (images[id].facts.guest_size == size) {
                return id;
            }
        }
        return kNoImage;
    }
    // Does not return an empty optional: an id past the end of the list makes at() throw, which
    // fails the test instead of passing for an image without facts.
    std::optional<ImageFacts> Facts(ImageId image) override {
        return images.at(image).facts;
    }
    void NoteUse(ImageId image) override {
        ++images.at(image).uses;
    }
    // A plain query that writes nothing to the log, so a pass may ask about any address and the
    // log still holds actions alone.
    bool HasMetadata(u64 address) override {
        return metas.contains(address);
    }
    // An address that is not registered changes nothing and returns false. A registered one is set
    // to all ones, counted and logged, so a test can check the same clear in three ways.
    bool ClearMetadata(u64 address) override {
        const auto it = metas.find(address);
        if (it == metas.end()) {
            return false;
        }
        // All ones differs from the small values the tests register (0x1, 0x2, 0x5), so a cleared
        // range can't be mistaken for an untouched one.
        it->second = 0xFFFFFFFF;
        ++skipped;
        log.push_back(fmt::format("meta {:#x}", address));
        return true;
    }
    bool DirectDepthColorCopy() override {
        return maintenance8;
    }
    void CopyImage(ImageId destination, ImageId source) override {
        log.push_back(fmt::format("copy {}<-{}", destination, source));
    }
    // A refusal leaves no log line, so a copy that doesn't fit looks the same in the log as a
    // dispatch that was never recognised.
    bool CopyImageThroughBuffer(ImageId destination, ImageId source) override {
        if (!buffer_fits) {
            return false;
        }
        log.push_back(fmt::format("buffer copy {}<-{}", destination, source));
        return true;
    }
    void ClearImage(ImageId image, const std::array<u32, 4>& value) override {
        log.push_back(fmt::format("clear {} {:08x} {:08x} {:08x} {:08x}", image, value[0], value[1],
                                  value[2], value[3]));
    }
    // The written image becomes valid again as well: after a whole overwrite the GPU holds the
    // newest contents, even where guest memory had overtaken the image before.
    void MarkGpuWritten(ImageId image) override {
        images.at(image).gpu_written = true;
        images.at(image).gpu_valid = true;
    }
    // Finds a value by its exact start address and holds 16 bytes for each; an unknown address or
    // a longer read fails and leaves the destination untouched.
    bool ReadGuest(u64 address, void* destination, size_t bytes) override {
        const auto it = guest.find(address);
        if (it == guest.end() || bytes > sizeof(it->second)) {
            return false;
        }
        std::memcpy(destination, it->second.data(), bytes);
        return true;
    }

    // The id is the position in the list, so the order of the Add calls fixes the numbers in the
    // log: with the source added first and the destination second, a copy reads "copy 1<-0".
    ImageId Add(u64 address, const ImageFacts& facts, bool gpu_valid = true) {
        images.push_back(StandImage{address, facts, gpu_valid});
        return static_cast<ImageId>(images.size() - 1);
    }

    std::vector<StandImage> images;
    // Metadata address to its current state value; an address counts as metadata merely by being a
    // key here.
    std::map<u64, u32> metas;
    std::map<u64, std::array<u32, 4>> guest;
    bool maintenance8 = false;
    bool buffer_fits = true;
    u64 skipped = 0;
    // Actions in the order the passes asked for them; the tests compare the text, so the formats
    // above are part of the expectations.
    std::vector<std::string> log;
};

// A V# of `records` elements of `stride` bytes.
std::array<u32, 4> Sharp(u64 base, u32 stride, u32 records, DataFormat format) {
    // Word 0 is the low half of the base, word 1 holds base bits 32 to 39 with the stride from bit
    // 16, word 2 the record count, and word 3 the format from bit 15. For kSource with stride 4
    // and 262144 records the first three words are 0x10000000, 0x40000 and 0x40000. Base bits
    // above 39 are dropped.
    return {static_cast<u32>(base), (static_cast<u32>(base >> 32) & 0xFF) | stride << 16, records,
            static_cast<u32>(format) << 15 | 4u << 12};
}

// The tests fill this by position (V#, written, formatted, type), so reordering the fields would
// silently change the meaning of the two flags. Left out, a buffer is read, formatted and in guest
// memory.
struct ShaderBuffer {
    std::array<u32, 4> sharp{};
    bool written = false;
    bool formatted = true;
    Shader::BufferType type = Shader::BufferType::Guest;
};

// A compute program's information over its buffers (each V# at four words
// of the flattened user data).
Shader::Info Program(const std::vector<ShaderBuffer>& buffers, u32 images = 0,
                     Shader::Stage stage = Shader::Stage::Compute) {
    Shader::Info info;
    info.stage = stage;
    for (const ShaderBuffer& buffer : buffers) {
        Shader::BufferResource resource{};
        // Taken before the V# is appended, so it points at the buffer's own first word: 0 for the
        // first buffer, 4 for the second. After the insert it would point past it.
        resource.sharp_idx = static_cast<u32>(info.flattened_ud_buf.size());
        resource.buffer_type = buffer.type;
        resource.is_written = buffer.written;
        resource.is_formatted = buffer.formatted;
        info.buffers.push_back(resource);
        info.flattened_ud_buf.insert(info.flattened_ud_buf.end(), buffer.sharp.begin(),
                                     buffer.sharp.end());
    }
    for (u32 i = 0; i < images; ++i) {
        // The image resources stay empty because the tests need their number alone.
        info.images.push_back(Shader::ImageResource{});
    }
    return info;
}

// Registers not named here stay zero. The thread total is groups times threads per group: 4096
// groups of 64 threads make 262144, one for each 4-byte element of 1 MiB.
AmdGpu::ComputeProgram Registers(u32 groups_x, u32 threads_x = 64, u32 groups_y = 1) {
    AmdGpu::ComputeProgram program{};
    program.regs[AmdGpu::ComputeProgram::kDimX] = groups_x;
    program.regs[AmdGpu::ComputeProgram::kDimY] = groups_y;
    program.regs[AmdGpu::ComputeProgram::kDimZ] = 1;
    program.regs[AmdGpu::ComputeProgram::kNumThreadX] = threads_x;
    return program;
}

// The baseline image: two calls with default arguments give identical facts, so a row that changes
// one fact makes that fact the sole difference between source and destination.
ImageFacts Colour(u32 size = kMiB, vk::Format format = vk::Format::eR8G8B8A8Unorm,
                  TileMode tile = TileMode::Thin2DThin) {
    ImageFacts facts{};
    facts.guest_size = size;
    facts.pitch = 512;
    facts.num_bits = 32;
    facts.tile_mode = tile;
    facts.format = format;
    return facts;
}

// Starts from Colour, so pitch, element size and tile mode agree with a colour image and a
// colour/depth pair differs in format and the depth flag alone.
ImageFacts Depth(u32 size = kMiB) {
    ImageFacts facts = Colour(size, vk::Format::eD32Sfloat);
    facts.is_depth = true;
    return facts;
}

// --- the image copy --------------------------------------------------------------

// A copy of 1 MiB between two formatted buffers of 4-byte elements, with
// the registers, the shader and the cache changed one way per row.
struct CopyCase {
    // The defaults describe a dispatch that is recognised as a copy; a row then breaks one
    // condition, which shows that this condition by itself decides.
    std::string name;
    std::string expected; // the cache's log: "" when the dispatch runs
    u32 groups_x = 4096;
    u32 threads_x = 64;
    u32 groups_y = 1;
    bool indirect = false;
    bool first_written = false;
    bool second_written = true;
    bool first_formatted = true;
    u32 images = 0;
    u32 second_records = 262144;
    u64 second_base = kDestination;
    ImageFacts source = Colour();
    ImageFacts destination = Colour();
    bool source_gpu_valid = true;
    bool destination_gpu_valid = true;
    bool destination_cached = true;
    bool maintenance8 = false;
    bool buffer_fits = true;
};

std::vector<CopyCase> CopyCases() {
    std::vector<CopyCase> cases;
    // The change runs last, on a fresh case with default values, so nothing carries over from one
    // row to the next.
    const auto row = [&](std::string name, std::string expected, auto change) {
        CopyCase c;
        c.name = std::move(name);
        c.expected = std::move(expected);
        change(c);
        cases.push_back(c);
    };
    const auto same = [](CopyCase&) {};
    row("4096 groups copy the whole image", "copy 1<-0", same);
    // 4095 groups of 64 threads reach 262080 elements and leave the last 64 unwritten, so
    // replacing the dispatch with a whole-image copy would write too much.
    row("4095 groups", "", [](CopyCase& c) { c.groups_x = 4095; });
    row("4097 groups", "", [](CopyCase& c) { c.groups_x = 4097; });
    // Halving the threads gives 131072 of them for 262144 elements, although the group count is
    // the one that matches.
    row("32 threads per group", "", [](CopyCase& c) { c.threads_x = 32; });
    row("no groups in Y", "", [](CopyCase& c) { c.groups_y = 0; });
    row("indirect dispatch", "", [](CopyCase& c) { c.indirect = true; });
    row("both buffers written", "", [](CopyCase& c) { c.first_written = true; });
    row("neither buffer written", "", [](CopyCase& c) { c.second_written = false; });
    row("one buffer not formatted", "", [](CopyCase& c) { c.first_formatted = false; });
    row("an image besides", "", [](CopyCase& c) { c.images = 1; });
    // One record less is 1048572 bytes against 1048576, the smallest difference this stride
    // allows.
    row("buffers of different sizes", "", [](CopyCase& c) { c.second_records = 262143; });
    row("destination not cached", "", [](CopyCase& c) { c.destination_cached = false; });
    // Both V#s now start at kSource and resolve to image 0. Image 1 is still cached but no buffer
    // refers to it.
    row("both buffers over one image", "", [](CopyCase& c) { c.second_base = kSource; });
    // The image's texels are older than guest memory, so copying them would hand stale contents to
    // the destination; the shader has to run on memory instead.
    row("source overtaken by guest memory", "", [](CopyCase& c) { c.source_gpu_valid = false; });
    // The old contents don't matter when the whole image is replaced, so the destination lookup
    // must accept an image that is not valid, unlike the source lookup.
    row("dirty destination is overwritten whole", "copy 1<-0",
        [](CopyCase& c) { c.destination_gpu_valid = false; });
    row("images of another size", "", [](CopyCase& c) {
        c.source.guest_size = 2 * kMiB;
        c.destination.guest_size = 2 * kMiB;
    });
    row("different pitch", "", [](CopyCase& c) { c.destination.pitch = 1024; });
    row("different element size", "", [](CopyCase& c) { c.destination.num_bits = 64; });
    row("different tile mode", "",
        [](CopyCase& c) { c.destination.tile_mode = TileMode::Thin1DThin; });
    // Both formats have 32 bits, yet two colour images need the same format to count as alike.
    row("different format", "", [](CopyCase& c) { c.destination.format = vk::Format::eR32Sfloat; });
    // An R32 float source does stand for D32, but a direct copy between colour and depth aspects
    // needs maintenance8 in Vulkan, so the texels take the way through a buffer.
    row("colour to depth without maintenance8", "buffer copy 1<-0", [](CopyCase& c) {
        c.source.format = vk::Format::eR32Sfloat;
        c.destination = Depth();
    });
    row("colour to depth with maintenance8", "copy 1<-0", [](CopyCase& c) {
        c.source.format = vk::Format::eR32Sfloat;
        c.destination = Depth();
        c.maintenance8 = true;
    });
    row("depth to colour without maintenance8", "buffer copy 1<-0", [](CopyCase& c) {
        c.source = Depth();
        c.destination.format = vk::Format::eR32Uint;
    });
    // Both sides have the depth aspect, so the copy is direct although maintenance8 is off.
    row("depth to depth", "copy 1<-0", [](CopyCase& c) {
        c.source = Depth();
        c.destination = Depth();
    });
    // The source keeps the default R8G8B8A8 format: the same 32 bits as D32, but not one of its
    // colour counterparts.
    row("colour to a depth format it does not stand for", "",
        [](CopyCase& c) { c.destination = Depth(); });
    // Same images as the buffer copy that succeeds, but the cache refuses. The pass must then
    // report that it did nothing, so that the dispatch still runs.
    row("through a buffer too small for the copy", "", [](CopyCase& c) {
        c.source.format = vk::Format::eR32Sfloat;
        c.destination = Depth();
        c.buffer_fits = false;
    });
    return cases;
}

TEST(ComputePasses, ImageCopyTable) {
    for (const CopyCase& c : CopyCases()) {
        SCOPED_TRACE(c.name);
        StandInCache cache;
        cache.maintenance8 = c.maintenance8;
        cache.buffer_fits = c.buffer_fits;
        // The source goes in first to get id 0, which the expected logs and the checks on
        // images[0] and images[1] rely on.
        cache.Add(kSource, c.source, c.source_gpu_valid);
        if (c.destination_cached) {
            cache.Add(kDestination, c.destination, c.destination_gpu_valid);
        }
        // The second buffer leaves out its formatted flag and so stays formatted; the row for an
        // unformatted buffer changes the first one.
        const Shader::Info info = Program(
            {{Sharp(kSource, 4, 262144, DataFormat::Format32), c.first_written, c.first_formatted},
             {Sharp(c.second_base, 4, c.second_records, DataFormat::Format32), c.second_written}},
            c.images);
        const AmdGpu::ComputeProgram program = Registers(c.groups_x, c.threads_x, c.groups_y);
        const bool done = Passes::ImageCopy({&info, &program, c.indirect}, cache);
        // An empty expected log doubles as the expected result false. The log checks below then
        // demand that single action, or none at all.
        EXPECT_EQ(done, !c.expected.empty());
        EXPECT_EQ(cache.log.empty() ? "" : cache.log.front(), c.expected);
        EXPECT_LE(cache.log.size(), 1u);
        if (c.destination_cached) {
            // Only the copied-into image changes state.
            EXPECT_EQ(cache.images[1].gpu_written, done);
            EXPECT_FALSE(cache.images[0].gpu_written);
        }
        // Uses are checked for a finished copy alone; for a refused dispatch the table makes no
        // demand on what the pass noted on the way.
        if (done) {
            EXPECT_EQ(cache.images[0].uses, 1u);
            EXPECT_EQ(cache.images[1].uses, 1u);
        }
    }
}

// The written buffer is the destination wherever it stands in the list.
TEST(ComputePasses, ImageCopyDestinationIsTheWrittenBuffer) {
    StandInCache cache;
    cache.Add(kSource, Colour());
    cache.Add(kDestination, Colour());
    // The list order is reversed but the ids are not, so a pass that took the first buffer for the
    // source would log "copy 0<-1".
    const Shader::Info info = Program({{Sharp(kDestination, 4, 262144, DataFormat::Format32), true},
                                       {Sharp(kSource, 4, 262144, DataFormat::Format32), false}});
    const AmdGpu::ComputeProgram program = Registers(4096);
    EXPECT_TRUE(Passes::ImageCopy({&info, &program}, cache));
    EXPECT_EQ(cache.log, std::vector<std::string>{"copy 1<-0"});
    EXPECT_TRUE(cache.images[1].gpu_written);
}

TEST(ComputePasses, FormatsCopyAlike) {
    using F = vk::Format;
    struct Row {
        F a;
        bool a_depth;
        F b;
        bool b_depth;
        bool alike;
    };
    // Colour formats must be identical to each other, and so must depth formats. Across the two
    // kinds the element must correspond: R32 float or uint with D32, R16 unorm with D16. Equal bit
    // counts are not enough, as R8G8B8A8 against D32 shows.
    const Row rows[] = {
        {F::eR8G8B8A8Unorm, false, F::eR8G8B8A8Unorm, false, true},
        {F::eR8G8B8A8Unorm, false, F::eR32Uint, false, false},
        {F::eR32Sfloat, false, F::eD32Sfloat, true, true},
        {F::eD32Sfloat, true, F::eR32Uint, false, true},
        {F::eR16Unorm, false, F::eD16Unorm, true, true},
        {F::eR16Unorm, false, F::eD32Sfloat, true, false},
        {F::eR8G8B8A8Unorm, false, F::eD32Sfloat, true, false},
        {F::eD32Sfloat, true, F::eD32Sfloat, true, true},
        {F::eD32Sfloat, true, F::eD16Unorm, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(vk::to_string(row.a) + " / " + vk::to_string(row.b));
        EXPECT_EQ(Passes::FormatsCopyAlike(row.a, row.a_depth, row.b, row.b_depth), row.alike);
    }
}

// --- the metadata clear ------------------------------------------------------------

TEST(ComputePasses, MetadataWriteIsAClear) {
    StandInCache cache;
    cache.metas[kMetaA] = 0x5;
    const Shader::Info info = Program({{Sharp(kSource, 4, 64, DataFormat::Format32), false, false},
                                       {Sharp(kMetaA, 4, 64, DataFormat::Format32), true, false}});
    // A single group is enough here: unlike the copy and fill tables, no row of the metadata tests
    // varies the dispatch size.
    const AmdGpu::ComputeProgram program = Registers(1);
    EXPECT_TRUE(Passes::MetaClear({&info, &program}, cache));
    EXPECT_EQ(cache.metas[kMetaA], 0xFFFFFFFFu);
    EXPECT_EQ(cache.skipped, 1u);
    EXPECT_EQ(cache.log, std::vector<std::string>{"meta 0x40000000"});
}

struct MetaCase {
    std::string name;
    std::vector<ShaderBuffer> buffers;
    // Copied into the shader information after it is built; with it set, a write that would
    // otherwise count as a clear is left to the shader.
    bool has_xor = false;
    bool cleared = false;
};

TEST(ComputePasses, MetaClearTable) {
    // The buffers are unformatted and 256 bytes long (64 records of 4), so the rows differ in
    // address, direction and buffer type.
    const auto buffer = [](u64 base, bool written,
                           Shader::BufferType type = Shader::BufferType::Guest) {
        return ShaderBuffer{Sharp(base, 4, 64, DataFormat::Format32), written, false, type};
    };
    // Reading any registered metadata range blocks the clear, wherever the reader stands in the
    // list, because the written values may then depend on what was read. A GDS buffer's base is
    // not a guest address, so a match with a metadata key counts neither as a write nor as a read.
    const std::vector<MetaCase> cases = {
        {"reads plain memory, writes metadata",
         {buffer(kSource, false), buffer(kMetaA, true)},
         false,
         true},
        {"reads one metadata range, writes another",
         {buffer(kMetaB, false), buffer(kMetaA, true)},
         false,
         false},
        {"writes one metadata range, reads another listed after it",
         {buffer(kMetaA, true), buffer(kMetaB, false)},
         false,
         false},
        {"a 32-bit XOR", {buffer(kSource, false), buffer(kMetaA, true)}, true, false},
        {"writes plain memory", {buffer(kSource, false), buffer(kDestination, true)}, false, false},
        {"the written metadata address is a GDS buffer",
         {buffer(kMetaA, true, Shader::BufferType::GdsBuffer)},
         false,
         false},
        {"a GDS buffer at a metadata address is not a read of it",
         {buffer(kMetaB, false, Shader::BufferType::GdsBuffer), buffer(kMetaA, true)},
         false,
         true},
        {"the first written metadata range is cleared",
         {buffer(kDestination, true), buffer(kMetaA, true), buffer(kMetaB, true)},
         false,
         true},
    };
    for (const MetaCase& c : cases) {
        SCOPED_TRACE(c.name);
        StandInCache cache;
        cache.metas[kMetaA] = 0x1;
        cache.metas[kMetaB] = 0x2;
        Shader::Info info = Program(c.buffers);
        info.has_bitwise_xor = c.has_xor;
        const AmdGpu::ComputeProgram program = Registers(1);
        EXPECT_EQ(Passes::MetaClear({&info, &program}, cache), c.cleared);
        EXPECT_EQ(cache.metas[kMetaA], c.cleared ? 0xFFFFFFFFu : 0x1u);
        // The second range keeps its value in each row, including the last one, where the shader
        // writes both: one dispatch clears the first written range and stops there.
        EXPECT_EQ(cache.metas[kMetaB], 0x2u);
        EXPECT_EQ(cache.skipped, c.cleared ? 1u : 0u);
    }
}

// --- the image clear ---------------------------------------------------------------

// A fill of 1 MiB of 4-byte elements from a 16-byte value, changed one way
// per row.
struct ClearCase {
    std::string name;
    std::string expected;
    // 2048 groups of 64 threads are 131072 threads for 262144 elements, so each thread fills two
    // elements, where the copy has one thread per element.
    u32 groups_x = 2048;
    DataFormat format = DataFormat::Format32;
    u32 target_records = 262144;
    // One record of this stride is the whole value buffer, so 16 bytes are exactly the four words
    // a clear takes.
    u32 value_stride = 16;
    bool value_formatted = false;
    bool value_written = false;
    bool target_written = true;
    bool value_readable = true;
    bool image_cached = true;
    ImageFacts image = Colour();
};

TEST(ComputePasses, ImageClearTable) {
    constexpr const char* kCleared = "clear 0 11111111 22222222 33333333 44444444";
    std::vector<ClearCase> cases;
    const auto row = [&](std::string name, std::string expected, auto change) {
        ClearCase c;
        c.name = std::move(name);
        c.expected = std::move(expected);
        change(c);
        cases.push_back(c);
    };
    row("a fill of the image's memory", kCleared, [](ClearCase&) {});
    // 2047 groups reach 262016 of the 262144 elements at two per thread; the last 128 would keep
    // their old contents.
    row("2047 groups", "", [](ClearCase& c) { c.groups_x = 2047; });
    row("a depth image", "", [](ClearCase& c) { c.image = Depth(); });
    row("a value of 32 bytes", "", [](ClearCase& c) { c.value_stride = 32; });
    row("a formatted value buffer", "", [](ClearCase& c) { c.value_formatted = true; });
    row("a written value buffer", "", [](ClearCase& c) { c.value_written = true; });
    row("the target not written", "", [](ClearCase& c) { c.target_written = false; });
    row("an unreadable value", "", [](ClearCase& c) { c.value_readable = false; });
    row("no image there", "", [](ClearCase& c) { c.image_cached = false; });
    row("an image of another element size", "", [](ClearCase& c) { c.image.num_bits = 64; });
    row("an image of another size", "", [](ClearCase& c) { c.image.guest_size = 2 * kMiB; });
    // The same 1 MiB with twice the element size: 131072 records of 8 bytes, and 1024 groups of 64
    // threads at two elements each.
    row("8-byte elements over an image of 8-byte elements", kCleared, [](ClearCase& c) {
        c.format = DataFormat::Format32_32;
        c.groups_x = 1024;
        c.target_records = 131072;
        c.image.num_bits = 64;
    });
    // 11 + 11 + 10 bits pack into 4 bytes, so the record count, the group count and the 32-bit
    // image all stay as they are.
    row("11_11_10 counts as 32 bits", kCleared,
        [](ClearCase& c) { c.format = DataFormat::Format11_11_10; });
    // Numbers equal to those of the 8-byte row that is cleared, so the compression flag alone
    // decides. Vulkan has no colour clear for block-compressed images.
    row("a block-compressed image of the element size", "", [](ClearCase& c) {
        c.format = DataFormat::Format32_32;
        c.groups_x = 1024;
        c.target_records = 131072;
        c.image.num_bits = 64;
        c.image.block_compressed = true;
    });
    for (const ClearCase& c : cases) {
        SCOPED_TRACE(c.name);
        StandInCache cache;
        if (c.image_cached) {
            // Added as not valid in each row: a clear replaces the whole image, so the lookup must
            // not insist on current GPU contents.
            cache.Add(kDestination, c.image, false);
        }
        if (c.value_readable) {
            cache.guest[kValue] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
        }
        // The stride follows from the format, 4 bytes for 32 bits and 8 for 64, so the V# and its
        // element size can't disagree when a row changes the format.
        const u32 element = AmdGpu::NumBitsPerBlock(c.format) / 8;
        const Shader::Info info =
            Program({{Sharp(kValue, c.value_stride, 1, DataFormat::Format32), c.value_written,
                      c.value_formatted},
                     {Sharp(kDestination, element, c.target_records, c.format), c.target_written}});
        const AmdGpu::ComputeProgram program = Registers(c.groups_x);
        const bool done = Passes::ImageClear({&info, &program}, cache);
        EXPECT_EQ(done, !c.expected.empty());
        EXPECT_EQ(cache.log.empty() ? "" : cache.log.front(), c.expected);
        if (c.image_cached) {
            EXPECT_EQ(cache.images[0].gpu_written, done);
        }
    }
}

// --- graphics pipelines ------------------------------------------------------------

// Each shape that a compute program would be recognised in is none of the
// passes in a graphics stage, nor without a compute program at all.
TEST(ComputePasses, GraphicsStagesAreNoPass) {
    StandInCache cache;
    cache.Add(kSource, Colour());
    // Image, metadata and value are all in place, so the stage is the one reason left for the
    // passes to refuse the shapes below.
    cache.Add(kDestination, Colour(), false);
    cache.metas[kMetaA] = 0x1;
    cache.guest[kValue] = {1, 2, 3, 4};
    // The group counts are those of the accepted copy and fill, so the dispatch size can't be what
    // turns them down.
    const AmdGpu::ComputeProgram copy_registers = Registers(4096);
    const AmdGpu::ComputeProgram fill_registers = Registers(2048);
    for (const Shader::Stage stage :
         {Shader::Stage::Fragment, Shader::Stage::Vertex, Shader::Stage::Geometry}) {
        const Shader::Info copy =
            Program({{Sharp(kSource, 4, 262144, DataFormat::Format32), false},
                     {Sharp(kDestination, 4, 262144, DataFormat::Format32), true}},
                    0, stage);
        const Shader::Info meta =
            Program({{Sharp(kMetaA, 4, 64, DataFormat::Format32), true, false}}, 0, stage);
        const Shader::Info fill =
            Program({{Sharp(kValue, 16, 1, DataFormat::Format32), false, false},
                     {Sharp(kDestination, 4, 262144, DataFormat::Format32), true}},
                    0, stage);
        EXPECT_FALSE(Passes::ImageCopy({&copy, &copy_registers}, cache));
        EXPECT_FALSE(Passes::MetaClear({&meta, &copy_registers}, cache));
        EXPECT_FALSE(Passes::ImageClear({&fill, &fill_registers}, cache));
    }
    // Without shader information and registers there is nothing to look at, so each pass has to
    // return false before it reads either.
    EXPECT_FALSE(Passes::ImageCopy({}, cache));
    EXPECT_FALSE(Passes::MetaClear({}, cache));
    EXPECT_FALSE(Passes::ImageClear({}, cache));
    // One cache serves all the stages and the empty calls, so this single check covers them
    // together: no action was asked for at any point.
    EXPECT_TRUE(cache.log.empty());
    EXPECT_EQ(cache.metas[kMetaA], 0x1u);
}

} // namespace

} // namespace vk_compute_passes_test
