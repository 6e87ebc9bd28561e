// Resource binding without a device: the descriptor-write guard, the trace
// list parser, the image description decode cache and its verify line, the
// null bindings and numbering of stages whose resources bind nothing, the
// draws refused with one line per kind, the water-reflection image rules,
// the ID-buffer rule, the census of reads and the binding measurements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "video_core/amdgpu/diagnostics/mtb_census.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"
#include "video_core/renderer_vulkan/binding/vk_rasterizer_binding.h"
#include "video_core/renderer_vulkan/binding/vk_rasterizer_neo_id.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"

namespace vk_rasterizer_binding_test {

namespace {

const bool kInfoLog = setenv("TOVI_GPU_LOG", "info", 1) == 0;

using vk_probe::Count;

std::vector<vk::WriteDescriptorSet> Writes(std::initializer_list<u32> bindings) {
    std::vector<vk::WriteDescriptorSet> writes;
    for (const u32 binding : bindings) {
        vk::WriteDescriptorSet write{};
        write.dstBinding = binding;
        writes.push_back(write);
    }
    return writes;
}

std::vector<u32> BindingsOf(const std::vector<vk::WriteDescriptorSet>& writes) {
    std::vector<u32> out;
    for (const auto& write : writes) {
        out.push_back(write.dstBinding);
    }
    return out;
}

TEST(WriteGuard, DropsWritesBeyondTheTable) {
    const std::vector<Vulkan::BindingRange> ranges{{0, 4}, {4, 2}};
    struct Row {
        const char* name;
        std::initializer_list<u32> writes;
        bool dispatching;
        std::vector<Vulkan::BindingRange> ranges;
        u32 dropped;
        std::vector<u32> kept;
    };
    const Row rows[] = {
        {"table of 6: 7 goes", {0, 5, 7}, false, ranges, 1, {0, 5}},
        {"all inside", {0, 1, 5}, false, ranges, 0, {0, 1, 5}},
        {"order kept", {9, 3, 6, 2}, false, ranges, 2, {3, 2}},
        {"a dispatch is left alone", {0, 5, 7}, true, ranges, 0, {0, 5, 7}},
        {"no ranges", {0, 5, 7}, false, {}, 0, {0, 5, 7}},
        {"an empty table", {0, 5}, false, {{0, 0}}, 0, {0, 5}},
    };
    testing::internal::CaptureStderr();
    for (const Row& row : rows) {
        auto writes = Writes(row.writes);
        EXPECT_EQ(Vulkan::CheckWrites(row.ranges, writes, row.dispatching), row.dropped)
            << row.name;
        EXPECT_EQ(BindingsOf(writes), row.kept) << row.name;
        // The same against the table the ranges span, as a pipeline keeps it.
        u32 table = 0;
        for (const Vulkan::BindingRange& range : row.ranges) {
            table = std::max<u32>(table, u32{range.first} + range.count);
        }
        auto again = Writes(row.writes);
        EXPECT_EQ(Vulkan::CheckWritesAgainst(table, again, row.dispatching), row.dropped)
            << row.name;
        EXPECT_EQ(BindingsOf(again), row.kept) << row.name;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(err, "writes outside the 6-binding table"), 4u) << err;
}

// A buffer descriptor's range is cut to the device's storage-buffer range
// (here a small fake limit), and each cut is counted; the first cut in the
// process is the one Warning line.
TEST(DescriptorRange, CutToTheStorageBufferRangeAndCounted) {
    struct Row {
        const char* name;
        u64 range;
        u64 limit;
        u64 bound;
        bool cut;
    };
    const Row rows[] = {
        {"below the limit", 4095, 4096, 4095, false},
        {"at the limit", 4096, 4096, 4096, false},
        {"one past", 4097, 4096, 4096, true},
        {"a whole 4 GiB V#", 0x1'0000'0000ull, 0x800'0000, 0x800'0000, true},
        {"a null binding's whole size", VK_WHOLE_SIZE, 4096, VK_WHOLE_SIZE, false},
        {"no limit", 0x1'0000'0000ull, ~u64{0}, 0x1'0000'0000ull, false},
    };
    testing::internal::CaptureStderr();
    for (const Row& row : rows) {
        const u64 before = Vulkan::ClampedDescriptorRanges();
        EXPECT_EQ(Vulkan::ClampDescriptorRange(row.range, row.limit), row.bound) << row.name;
        EXPECT_EQ(Vulkan::ClampedDescriptorRanges() - before, row.cut ? 1u : 0u) << row.name;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(err, "cut to the device's"), 1u) << err;
    EXPECT_EQ(Count(err, "Buffer binding of 0x1001 bytes cut to the device's 0x1000-byte "
                         "storage-buffer range"),
              1u)
        << err;
}

TEST(TraceList, HashesSeparatedByCommas) {
    struct Row {
        const char* text;
        std::vector<u64> hashes;
    };
    const Row rows[] = {
        {"1a2b,0x3c4d", {0x1a2b, 0x3c4d}}, {"1a2b;3c4d", {0x1a2b}}, {"", {}},   {",1a2b", {}},
        {"0xFFFFFFFFFFFFFFFF", {~0ull}},   {"12,,34", {0x12}},      {"zz", {}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Vulkan::ParseTraceHashes(row.text), row.hashes) << row.text;
    }
}

AmdGpu::Image Tsharp(u64 address, u32 width) {
    AmdGpu::Image image;
    image.dw[0] = static_cast<u32>(address >> 8);
    image.dw[1] = 10u << 20; // Format8_8_8_8 Unorm
    image.dw[2] = (width - 1) | (width - 1) << 14;
    image.dw[3] = 4u | 5u << 3 | 6u << 6 | 7u << 9 | 8u << 20 | 9u << 28;
    image.dw[4] = (width - 1) << 13;
    return image;
}

TEST(DecodeCache, HitsAndMisses) {
    Vulkan::DecodeCache cache;
    Shader::ImageResource sampled{};
    Shader::ImageResource written{};
    written.is_written = true;
    const AmdGpu::Image a = Tsharp(0x100000, 64);
    const AmdGpu::Image b = Tsharp(0x200000, 64);
    struct Row {
        const char* name;
        u32 stage;
        u32 slot;
        const AmdGpu::Image* sharp;
        const Shader::ImageResource* resource;
        bool hit;
    };
    const Row rows[] = {
        {"first use", 0, 3, &a, &sampled, false},
        {"same T# and flags", 0, 3, &a, &sampled, true},
        {"written at the same slot", 0, 3, &a, &written, false},
        {"sampled again", 0, 3, &a, &sampled, false},
        {"another T#", 0, 3, &b, &sampled, false},
        {"another slot", 0, 4, &b, &sampled, false},
        {"another stage", 3, 3, &b, &sampled, false},
        {"the slot still holds b", 0, 3, &b, &sampled, true},
    };
    for (const Row& row : rows) {
        const auto& desc = cache.Lookup(row.stage, row.slot, *row.sharp, *row.resource, false);
        EXPECT_EQ(cache.LastHit(), row.hit) << row.name;
        EXPECT_EQ(desc.info.guest_address, row.sharp->Address()) << row.name;
        EXPECT_EQ(desc.type == VideoCore::TextureCache::BindingType::Storage,
                  row.resource->is_written)
            << row.name;
        const auto fresh = Vulkan::DecodeCache::Build(*row.sharp, *row.resource);
        EXPECT_TRUE(desc.info == fresh.info && desc.view_info == fresh.view_info) << row.name;
    }
}

TEST(DecodeCache, VerifyLineAtTheHalfMillionthLookup) {
    Vulkan::DecodeCache cache;
    Shader::ImageResource sampled{};
    const AmdGpu::Image a = Tsharp(0x100000, 64);
    auto& counters = Vulkan::DecodeCache::Counters();
    counters = {Vulkan::DecodeCache::kVerifyPeriod - 3, 1000};
    testing::internal::CaptureStderr();
    cache.Lookup(1, 0, a, sampled, true); // miss
    cache.Lookup(1, 0, a, sampled, true); // hit
    EXPECT_EQ(counters.calls, Vulkan::DecodeCache::kVerifyPeriod - 1);
    cache.Lookup(1, 0, a, sampled, true); // hit: the 500,000th
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(err, "DecodeImageVerify: calls=500000 hits=1002 (0.2%)"), 1u) << err;
    EXPECT_EQ(counters.calls, 0u);
    EXPECT_EQ(counters.hits, 0u);
}

// A stage whose resources bind nothing: buffers at base 0 and T#s at address
// 0, with the running numbers continuing from the previous stage.
TEST(Binder, NullBindingsKeepTheirNumbersAndTypes) {
    Vulkan::ResourceBinder binder{{}, 64};
    Shader::Info info;
    info.flattened_ud_buf.assign(32, 0);
    info.buffers.push_back({});
    info.buffers.push_back({});
    Shader::ImageResource written{};
    written.is_written = true;
    written.mip_fallback_mode = 1; // still one descriptor for a null T#
    info.images.push_back(written);
    info.images.push_back(Shader::ImageResource{});

    binder.BeginResources(false);
    Shader::Backend::Bindings bindings{3, 1, 0};
    Vulkan::PushData push{};
    ASSERT_TRUE(binder.BindBuffers(info, bindings, push));
    ASSERT_TRUE(binder.BindTextures(info, bindings));
    EXPECT_EQ(bindings.binding, 7u);
    EXPECT_EQ(bindings.buffer_index, 3u);

    ASSERT_EQ(binder.BufferDescriptors().size(), 2u);
    for (const auto& descriptor : binder.BufferDescriptors()) {
        EXPECT_FALSE(descriptor.buffer);
        EXPECT_EQ(descriptor.offset, 0u);
        EXPECT_EQ(descriptor.range, VK_WHOLE_SIZE);
    }
    ASSERT_EQ(binder.ImageDescriptors().size(), 2u);
    for (const auto& descriptor : binder.ImageDescriptors()) {
        EXPECT_FALSE(descriptor.imageView);
        EXPECT_FALSE(descriptor.sampler);
        EXPECT_EQ(descriptor.imageLayout, vk::ImageLayout::eGeneral);
    }
    const auto& writes = binder.descriptor_writes;
    ASSERT_EQ(writes.size(), 4u);
    const std::vector<std::pair<u32, vk::DescriptorType>> expected{
        {3, vk::DescriptorType::eStorageBuffer},
        {4, vk::DescriptorType::eStorageBuffer},
        {5, vk::DescriptorType::eStorageImage},
        {6, vk::DescriptorType::eSampledImage}};
    for (size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].dstBinding, expected[i].first) << i;
        EXPECT_EQ(writes[i].descriptorType, expected[i].second) << i;
        EXPECT_EQ(writes[i].descriptorCount, 1u) << i;
    }
    EXPECT_EQ(writes[0].pBufferInfo, &binder.BufferDescriptors()[0]);
    EXPECT_EQ(writes[3].pImageInfo, &binder.ImageDescriptors()[1]);
    // Nothing was obtained, so no offset byte was written.
    for (const u8 byte : push.buf_offsets) {
        EXPECT_EQ(byte, 0);
    }
}

// Draws the lists cannot describe are refused: the binder returns false,
// names the kind, and each kind is logged once in the process.
TEST(Binder, RefusedDrawsLogOncePerKind) {
    Vulkan::ResourceBinder binder{{}, 64};
    Shader::Info thirty;
    thirty.flattened_ud_buf.assign(16, 0);
    for (u32 i = 0; i < 30; ++i) {
        thirty.buffers.push_back({});
    }
    Shader::Info images;
    images.flattened_ud_buf.assign(16, 0);
    for (u32 i = 0; i < 40; ++i) {
        images.images.push_back({});
    }

    testing::internal::CaptureStderr();
    for (u32 draw = 0; draw < 3; ++draw) {
        binder.BeginResources(false);
        Shader::Backend::Bindings bindings{};
        Vulkan::PushData push{};
        EXPECT_TRUE(binder.BindBuffers(thirty, bindings, push));
        EXPECT_FALSE(binder.BindBuffers(thirty, bindings, push));
        EXPECT_EQ(binder.Skipped(), Vulkan::SkipKind::TooManyBuffers);
        // A refused draw binds nothing more.
        EXPECT_FALSE(binder.BindTextures(images, bindings));
        binder.EndDraw();

        binder.BeginResources(false);
        EXPECT_EQ(binder.Skipped(), Vulkan::SkipKind::None);
        EXPECT_TRUE(binder.BindTextures(images, bindings));
        EXPECT_FALSE(binder.BindTextures(images, bindings));
        EXPECT_EQ(binder.Skipped(), Vulkan::SkipKind::TooManyImages);
        binder.EndDraw();

        binder.BeginResources(false);
        for (u32 i = 0; i < Vulkan::kMaxDrawImages; ++i) {
            EXPECT_TRUE(binder.AddDrawImage(Common::SlotId{i}));
        }
        EXPECT_FALSE(binder.AddDrawImage(Common::SlotId{64}));
        EXPECT_EQ(binder.Skipped(), Vulkan::SkipKind::TooManyDrawImages);
        binder.EndDraw();

        binder.BeginResources(false);
        binder.Refuse(Vulkan::SkipKind::StorageAndTarget);
        binder.Refuse(Vulkan::SkipKind::DepthViewLevels);
        EXPECT_EQ(binder.Skipped(), Vulkan::SkipKind::StorageAndTarget);
        binder.EndDraw();

        binder.BeginResources(false);
        binder.Refuse(Vulkan::SkipKind::UnusableTarget);
        EXPECT_EQ(binder.Skipped(), Vulkan::SkipKind::UnusableTarget);
        binder.EndDraw();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    for (u32 kind = 1; kind < static_cast<u32>(Vulkan::SkipKind::Count); ++kind) {
        const auto message = Vulkan::SkipMessage(static_cast<Vulkan::SkipKind>(kind));
        EXPECT_EQ(Count(err, std::string{message}), 1u) << message << "\n" << err;
    }
}

VideoCore::ImageInfo WaterImage(vk::Format format, u32 width, u32 height) {
    VideoCore::ImageInfo info;
    info.pixel_format = format;
    info.width = width;
    info.height = height;
    info.props.is_depth = format == vk::Format::eD32Sfloat ? 1 : 0;
    return info;
}

TEST(WaterScale, ImageRules) {
    const VideoCore::ImageInfo depth = WaterImage(vk::Format::eD32Sfloat, 480, 270);
    const VideoCore::ImageInfo colour = WaterImage(vk::Format::eR16G16B16A16Sfloat, 480, 270);
    EXPECT_TRUE(Vulkan::WaterScaleRules::DepthMatches(depth));
    EXPECT_TRUE(Vulkan::WaterScaleRules::ColourMatches(colour, depth));
    struct Row {
        const char* name;
        void (*change)(VideoCore::ImageInfo&);
    };
    // Each row spoils one property of a matching colour target.
    const Row colour_rows[] = {
        {"3D", [](VideoCore::ImageInfo& i) { i.type = AmdGpu::ImageType::Color3D; }},
        {"multisampled", [](VideoCore::ImageInfo& i) { i.num_samples = 4; }},
        {"a depth image", [](VideoCore::ImageInfo& i) { i.props.is_depth = 1; }},
        {"two levels", [](VideoCore::ImageInfo& i) { i.levels = 2; }},
        {"two layers", [](VideoCore::ImageInfo& i) { i.layers = 2; }},
        {"another width", [](VideoCore::ImageInfo& i) { i.width = 481; }},
        {"another format",
         [](VideoCore::ImageInfo& i) { i.pixel_format = vk::Format::eR8G8B8A8Unorm; }},
    };
    for (const Row& row : colour_rows) {
        VideoCore::ImageInfo spoiled = colour;
        row.change(spoiled);
        EXPECT_FALSE(Vulkan::WaterScaleRules::ColourMatches(spoiled, depth)) << row.name;
    }
    const Row depth_rows[] = {
        {"with stencil", [](VideoCore::ImageInfo& i) { i.props.has_stencil = 1; }},
        {"960x540", [](VideoCore::ImageInfo& i) { i.width = 960, i.height = 540; }},
        {"D16", [](VideoCore::ImageInfo& i) { i.pixel_format = vk::Format::eD16Unorm; }},
        {"multisampled", [](VideoCore::ImageInfo& i) { i.num_samples = 4; }},
    };
    for (const Row& row : depth_rows) {
        VideoCore::ImageInfo spoiled = depth;
        row.change(spoiled);
        EXPECT_FALSE(Vulkan::WaterScaleRules::DepthMatches(spoiled)) << row.name;
    }
}

// Eight slots, each claimed once: an address already held is not taken
// twice, and a ninth address finds no room.
TEST(WaterScale, AddressesClaimEachSlotOnce) {
    for (auto& slot : VideoCore::WaterScale::g_addrs) {
        slot.store(0);
    }
    for (u64 i = 1; i <= 9; ++i) {
        Vulkan::WaterScaleRules::NoteAddress(i << 20);
        Vulkan::WaterScaleRules::NoteAddress(u64{1} << 20);
    }
    for (u64 i = 0; i < 8; ++i) {
        EXPECT_EQ(VideoCore::WaterScale::g_addrs[i].load(), (i + 1) << 20) << i;
    }
    for (auto& slot : VideoCore::WaterScale::g_addrs) {
        slot.store(0);
    }
}

TEST(NeoIdBuffer, FillValueAndImageRule) {
    struct Row {
        const char* text;
        s64 value;
    };
    const Row rows[] = {{nullptr, -1}, {"", -1},     {"zz", -1},  {"-1", -1},
                        {"17", 17},    {"0x1f", 31}, {"017", 15}, {"0", 0}};
    for (const Row& row : rows) {
        EXPECT_EQ(Vulkan::ParseIdFill(row.text), row.value) << (row.text ? row.text : "unset");
    }
    VideoCore::ImageInfo ids = WaterImage(vk::Format::eR32Uint, 64, 64);
    ids.num_samples = 2;
    EXPECT_TRUE(Vulkan::IsNeoIdBuffer(ids, false));
    EXPECT_FALSE(Vulkan::IsNeoIdBuffer(ids, true));
    ids.num_samples = 4;
    EXPECT_FALSE(Vulkan::IsNeoIdBuffer(ids, false));
    ids.num_samples = 2;
    ids.pixel_format = vk::Format::eR32Sfloat;
    EXPECT_FALSE(Vulkan::IsNeoIdBuffer(ids, false));
}

// A draw depends on the recorded segment when it reads memory one of the
// segment's events touched ([begin, end), end exclusive); the note is taken
// only with the census on, on the command-processor thread, and only once.
TEST(MtbCensus, ReadsOverlappingSegmentEvents) {
    namespace Census = AmdGpu::MtbCensus;
    struct Row {
        const char* name;
        u64 address;
        u64 size;
        bool enabled;
        bool cp_thread;
        bool dependent;
    };
    const Row rows[] = {
        {"ends where the event begins", 0x800, 0x800, true, true, false},
        {"last byte of the event", 0x1fff, 1, true, true, true},
        {"begins where the event ends", 0x2000, 0x100, true, true, false},
        {"covers the event", 0x0, 0x10000, true, true, true},
        {"census off", 0x1800, 4, false, true, false},
        {"another thread", 0x1800, 4, true, false, false},
    };
    const bool was_enabled = Census::g_enabled;
    for (const Row& row : rows) {
        Census::g_seg_events = {{0x1000, 0x2000}};
        Census::g_draw_dependent = false;
        Census::g_enabled = row.enabled;
        Common::FaultMonitor::t_is_cp_thread = row.cp_thread;
        Census::NoteRead(row.address, row.size);
        EXPECT_EQ(Census::g_draw_dependent, row.dependent) << row.name;
    }
    // No segment events: nothing to depend on.
    Census::g_enabled = true;
    Common::FaultMonitor::t_is_cp_thread = true;
    Census::g_seg_events.clear();
    Census::g_draw_dependent = false;
    Census::NoteRead(0, ~u64{0} >> 1);
    EXPECT_FALSE(Census::g_draw_dependent);
    // The first event of a draw wins; ranges are kept in order.
    Census::g_draw_event = Census::None;
    Census::g_draw_events.clear();
    Census::NoteEvent(Census::ImgRegister, 0x1000, 0x2000);
    Census::NoteEvent(Census::StreamAlloc);
    Census::NoteEvent(Census::ImgUpload, 0x3000, 0x4000);
    EXPECT_EQ(Census::g_draw_event, u32{Census::ImgRegister});
    ASSERT_EQ(Census::g_draw_events.size(), 2u);
    EXPECT_EQ(Census::g_draw_events[1].begin, 0x3000u);
    Census::g_draw_event = Census::None;
    Census::g_draw_events.clear();
    Census::g_enabled = was_enabled;
    Common::FaultMonitor::t_is_cp_thread = false;
}

// The derivation's parity: a switch value's low bit, else whether sample 0
// sits right of the pixel centre (a signed 4-bit offset of 1 to 7); its
// mask switch with a base prefix, cut to 32 bits; its log cadence.
TEST(NeoIdBuffer, ParityMaskAndLogCadence) {
    struct ParityRow {
        s64 parity_switch;
        u32 sample_locs;
        u32 parity;
    };
    const ParityRow parities[] = {
        {-1, 0x0, 0},    {-1, 0x1, 1}, {-1, 0x7, 1}, {-1, 0x8, 0}, {-1, 0xF, 0}, {-1, 0xFFF3, 1},
        {-1, 0xFFF0, 0}, {3, 0x0, 1},  {2, 0x3, 0},  {0, 0x5, 0},  {-7, 0x9, 0},
    };
    for (const ParityRow& row : parities) {
        EXPECT_EQ(Vulkan::NeoId::Parity(row.parity_switch, row.sample_locs), row.parity)
            << row.parity_switch << " " << row.sample_locs;
    }
    struct MaskRow {
        const char* text;
        u32 mask;
    };
    const MaskRow masks[] = {
        {nullptr, 0xFFFFF000},       {"0xFF000000", 0xFF000000}, {"255", 255}, {"010", 8},
        {"0x1FFFFFFFF", 0xFFFFFFFF}, {"bucket", 0xFFFFF000},
    };
    for (const MaskRow& row : masks) {
        EXPECT_EQ(Vulkan::NeoId::ParseMask(row.text), row.mask) << (row.text ? row.text : "unset");
    }
    for (const u64 run : {1ull, 20ull, 1024ull, 2048ull}) {
        EXPECT_TRUE(Vulkan::NeoId::LogsRun(run)) << run;
    }
    for (const u64 run : {21ull, 1023ull, 1025ull}) {
        EXPECT_FALSE(Vulkan::NeoId::LogsRun(run)) << run;
    }
    // The pass needs two-sample depth sampling and two-sample storage, and
    // shaders that may write multisampled storage images.
    using Count = vk::SampleCountFlagBits;
    struct DeviceRow {
        vk::SampleCountFlags depth;
        vk::SampleCountFlags storage;
        bool storage_multisample;
        bool takes;
    };
    const DeviceRow devices[] = {
        {Count::e1 | Count::e2 | Count::e4, Count::e1 | Count::e2, true, true},
        {Count::e1 | Count::e4, Count::e1 | Count::e2 | Count::e4, true, false},
        {Count::e1 | Count::e2, Count::e1 | Count::e4, true, false},
        {Count::e1 | Count::e2, Count::e1 | Count::e2, false, false},
    };
    for (const DeviceRow& row : devices) {
        vk::PhysicalDeviceLimits limits{};
        limits.sampledImageDepthSampleCounts = row.depth;
        limits.storageImageSampleCounts = row.storage;
        vk::PhysicalDeviceFeatures features{};
        features.shaderStorageImageMultisample = row.storage_multisample;
        EXPECT_EQ(Vulkan::NeoId::DeviceTakesTwoSamples(limits, features), row.takes);
    }
}

namespace BindStats = Vulkan::BindStats;

TEST(BindStats, HeapWindowAndRepeatTokens) {
    EXPECT_FALSE(BindStats::InHeapWindow(0x247FFFFFF));
    EXPECT_TRUE(BindStats::InHeapWindow(0x248000000));
    EXPECT_TRUE(BindStats::InHeapWindow(0x24BFFFFFF));
    EXPECT_FALSE(BindStats::InHeapWindow(0x24C000000));
    struct Row {
        u64 base;
        bool formatted, written, special;
        const char* token;
    };
    const Row rows[] = {
        {0x248001000, false, false, false, " b3:heap@0x248001000+0x100"},
        {0x100000000, false, false, false, " b3:static@0x100000000+0x100"},
        {0x100000000, true, true, true, " b3:static,fmt,wr,sp@0x100000000+0x100"},
    };
    for (const Row& row : rows) {
        std::string trace;
        BindStats::AppendRepeatToken(trace, 3, row.base, 0x100, row.formatted, row.written,
                                     row.special);
        EXPECT_EQ(trace, row.token);
    }
}

// The same read range twice in one tick: a miss, then a repeat (clean while
// the dirty epoch holds); across two ticks two misses, and the table's one
// entry counts as distinct at the change.
TEST(BindStats, ReadRepeatsWithinOneTick) {
    BindStats::ReadRepeat same;
    same.Note(5, 7, 0x1000, 0x100, 1);
    same.Note(5, 7, 0x1000, 0x100, 1);
    same.Note(5, 7, 0x1000, 0x100, 2);
    EXPECT_EQ(same.lookups, 3u);
    EXPECT_EQ(same.repeats, 2u);
    EXPECT_EQ(same.clean_repeats, 1u);
    EXPECT_EQ(same.distinct, 0u);
    BindStats::ReadRepeat across;
    across.Note(5, 7, 0x1000, 0x100, 1);
    across.Note(6, 7, 0x1000, 0x100, 1);
    EXPECT_EQ(across.lookups, 2u);
    EXPECT_EQ(across.repeats, 0u);
    EXPECT_EQ(across.distinct, 1u);
}

// One line per (base, program) pair; no pair after the 24th.
TEST(BindStats, GiantViewsStopAt24Pairs) {
    BindStats::GiantViews giants;
    EXPECT_TRUE(giants.Insert(0x10000000, 0xAB));
    EXPECT_FALSE(giants.Insert(0x10000000, 0xAB));
    EXPECT_TRUE(giants.Insert(0x10000000, 0xCD));
    for (u64 i = 0; i < 22; ++i) {
        EXPECT_TRUE(giants.Insert(0x20000000 + (i << 20), 0xAB)) << i;
    }
    EXPECT_FALSE(giants.Insert(0x90000000, 0xAB));
}

TEST(BindStats, WindowBindLineAndReset) {
    BindStats::WindowBind window;
    EXPECT_FALSE(window.Note(100, 0, false, 4));
    EXPECT_FALSE(window.Note(300, 2048, true, 4));
    EXPECT_FALSE(window.Note(200, 0, false, 4));
    const auto line = window.Note(400, 6144, false, 4);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "WindowBind: 4 binds, 250 cycles each (max 400); uploading binds 2 (350 "
                     "cycles each, 4 KB each); binds that recorded commands 1");
    EXPECT_EQ(window.binds, 0u);
    EXPECT_EQ(window.max_cycles, 0u);
}

// The census line lists the regions most expensive first, 24 at most, and
// the window starts again after it.
TEST(BindStats, RegionCensusListsAtMost24Regions) {
    BindStats::RegionCensus census;
    constexpr u64 kPeriod = 30;
    std::optional<std::string> line;
    for (u64 i = 0; i < kPeriod; ++i) {
        const BindStats::RegionCensus::Binding binding{(i + 1) << 24, 100 * (i + 1), i == 29,
                                                       true,          false,         2048};
        line = census.Note(binding, 1000 * i, 1000 * i, kPeriod);
        if (i + 1 < kPeriod) {
            EXPECT_FALSE(line) << i;
        }
    }
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("BindRegionCensus: window 0 ms, 30 graphics buffer bindings (", 0), 0u)
        << *line;
    EXPECT_NE(line->find("0 image bindings, 30 regions: | 0x01e000000: buf n=1 "),
              std::string::npos)
        << *line;
    EXPECT_NE(line->find("up=100.0% fmt=100% wr=0% avgKB=2 img=0"), std::string::npos) << *line;
    EXPECT_EQ(Count(*line, " | "), 24u) << *line;
    EXPECT_EQ(line->find("0x001000000:"), std::string::npos) << *line;
    EXPECT_FALSE(census.Note({1 << 24, 1, false, false, false, 1}, 40000, 40000, kPeriod));
}

// A wait on a tick without a log, one whose range conflicts and two that
// do not: four waits, three with a log, two without overlap; the line comes
// at the period and nothing is reset after it.
TEST(BindStats, AscI2CensusCountsLogAnswers) {
    BindStats::AscI2Census census;
    const int answers[] = {-1, 1, 0, 0};
    std::optional<std::string> line;
    for (const int answer : answers) {
        EXPECT_FALSE(line);
        line = census.Note(answer, 4);
    }
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "AscI2Census: flushed_waits=4 with_log=3 no_range_overlap=2");
    EXPECT_FALSE(census.Note(0, 4));
    EXPECT_EQ(census.flushed_waits, 5u);
    EXPECT_EQ(census.no_range_overlap, 3u);
}

// Candidates over their bindings: open when any buffer's last use is at or
// after the tick; only the first conflicting binding is asked for its kind
// (later ones are not asked at all).
TEST(BindStats, AscRangeShadowTakesTheFirstConflict) {
    struct Row {
        std::vector<u64> last_use;
        std::vector<u8> kinds; // per binding, 0 none
        bool open;
        u8 kind;
        u64 detail;
        size_t asked;
    };
    const Row rows[] = {
        {{}, {}, false, 0, 0, 0},
        {{9, 9}, {0, 0}, false, 0, 0, 2},
        {{9, 10}, {0, 0}, true, 0, 0, 2},
        {{12, 3, 4}, {0, 255, 12}, true, 255, 0x101, 2},
        {{3, 4}, {9, 0}, false, 9, 0x100, 1},
    };
    for (const Row& row : rows) {
        BindStats::AscRangeShadow shadow;
        size_t asked = 0;
        shadow.Candidate(
            row.last_use.size(), 10, [&](size_t i) { return row.last_use[i]; },
            [&](size_t i, u64& detail) {
                ++asked;
                detail = 0x100 + i;
                return row.kinds[i];
            });
        EXPECT_EQ(shadow.candidates, 1u);
        EXPECT_EQ(shadow.per_buffer_open_conflicts, row.open ? 1u : 0u);
        EXPECT_EQ(shadow.range_open_conflicts, row.kind != 0 ? 1u : 0u);
        EXPECT_EQ(asked, row.asked);
        if (row.kind != 0) {
            EXPECT_EQ(shadow.kinds[row.kind], 1u);
            EXPECT_EQ(shadow.keys.at((u64{row.kind} << 56) ^ row.detail), 1u);
        }
    }
}

// The line lists the kinds in kind order and the eight most counted keys,
// most first; nothing is reset after it.
TEST(BindStats, AscRangeShadowLine) {
    BindStats::AscRangeShadow shadow;
    constexpr u64 kPeriod = 64;
    u64 notes = 0;
    std::optional<std::string> line;
    const auto note = [&](bool open, u8 kind, u64 detail) {
        ++notes;
        line = shadow.Note(open, kind, detail, kPeriod);
        if (notes < kPeriod) {
            EXPECT_FALSE(line) << notes;
        }
    };
    // Ten keys of kind 12 counted 1 to 10 times, two 255s, the rest none.
    for (u64 key = 1; key <= 10; ++key) {
        for (u64 n = 0; n < key; ++n) {
            note(true, 12, 0xA0 + key);
        }
    }
    for (u64 n = 0; n < 2; ++n) {
        note(false, 255, 0x1234);
    }
    while (notes < kPeriod) {
        note(false, 0, 0);
    }
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "AscRangeShadow: candidates=64 per_buffer_open_conflicts=55 "
                     "range_open_conflicts=57 kinds: k12=55 k255=2 top: k12:000000aa=10 "
                     "k12:000000a9=9 k12:000000a8=8 k12:000000a7=7 k12:000000a6=6 "
                     "k12:000000a5=5 k12:000000a4=4 k12:000000a3=3");
    shadow.Note(false, 0, 0, kPeriod);
    EXPECT_EQ(shadow.candidates, 65u);
    EXPECT_EQ(shadow.range_open_conflicts, 57u);
}

// An A2 stretch takes images that are only sampled or only render targets;
// storage images, and images sampled while they are targets, are refused.
TEST(StretchImages, SafeBindFlags) {
    using namespace Vulkan::BindFlag;
    struct Case {
        u8 flags;
        bool safe;
    };
    const Case cases[] = {
        {0, true},
        {Sampled, true},
        {Target, true},
        {Replaced, true},
        {Sampled | Replaced, true},
        {Sampled | Target, false},
        {Storage, false},
        {Sampled | Storage, false},
        {Sampled | Target | Replaced, false},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(StretchSafe(test.flags), test.safe) << int{test.flags};
    }
}

} // namespace

} // namespace vk_rasterizer_binding_test
