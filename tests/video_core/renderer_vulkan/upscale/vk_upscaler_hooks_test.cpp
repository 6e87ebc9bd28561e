// The upscaler modes, the composite wish, the test bits and the inert DLSS
// entry points; program lookup's notes for the upscalers: which pixel
// shaders are the game's resolve, jitter source, edge and skipped shaders,
// and which of their textures can be read. The process runs in DLSS mode 1 with the
// output composite wanted and a skipped pixel shader, so every hook is
// armed.
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/info.h"
#include "video_core/renderer_vulkan/upscale/vk_dlss.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_upscaler_notes.h"

namespace {

using namespace Vulkan::Dlss;

// The switches are read once, on first use: they are set before any test
// runs.
[[maybe_unused]] const bool switches_set = [] {
    setenv("ORVANE_DLSS", "1", 1);
    setenv("ORVANE_DLSS_UPSCALE", "1", 1);
    setenv("ORVANE_SKIP_PS", "1234abcd", 1);
    setenv("ORVANE_DLSS_UPSCALE_TEST", " 5", 1);
    return true;
}();

void Walker(const u32*, u32*) {}

Shader::Info FragmentInfo(u64 hash) {
    Shader::Info info{};
    info.stage = Shader::Stage::Fragment;
    info.l_stage = Shader::LogicalStage::Fragment;
    info.pgm_hash = hash;
    return info;
}

Shader::ImageResource Image(u32 dword, bool r128) {
    Shader::ImageResource image{};
    image.sharp_idx = dword;
    image.is_r128 = r128;
    return image;
}

Shader::BufferResource Buffer(u32 dword) {
    Shader::BufferResource buffer{};
    buffer.sharp_idx = dword;
    return buffer;
}

TEST(UpscalerHooks, SwitchesComeFromTheEnvironment) {
    EXPECT_EQ(Mode(), 1);
    EXPECT_TRUE(UpscaleWanted());
    EXPECT_EQ(SkipPsHash(), 0x1234ABCDU);
}

// The readable textures of an input shader: an 8-word descriptor (or a
// 4-word one, marked by bit 31) is kept when it ends within the user-data
// registers, or within the flat list when the program has a walker and a
// list of at most 1024 words; at most eight are kept.
TEST(UpscalerHooks, InputTapKeepsTheReadableTextures) {
    struct Case {
        const char* name;
        std::vector<Shader::ImageResource> images;
        Shader::PFN_SrtWalker walker;
        u32 flat_words;
        u32 readable_words;
        std::vector<u32> entries;
    };
    const std::vector<Case> cases{
        {"user data: ends at 16 kept, past it dropped",
         {Image(0, false), Image(8, false), Image(12, true), Image(13, true), Image(9, false)},
         nullptr,
         16,
         16,
         {0, 8, 12 | 1U << 31}},
        {"pointer table: the flat list's size is the limit",
         {Image(16, false), Image(36, true), Image(37, true), Image(34, false)},
         Walker,
         40,
         40,
         {16, 36 | 1U << 31}},
        {"a flat list above 1024 words is not read: the registers only",
         {Image(4, false), Image(20, false)},
         Walker,
         1025,
         16,
         {4}},
        {"at most eight",
         {Image(16, true), Image(20, true), Image(24, true), Image(28, true), Image(32, true),
          Image(36, true), Image(40, true), Image(44, true), Image(48, true)},
         Walker,
         64,
         64,
         {16 | 1U << 31, 20 | 1U << 31, 24 | 1U << 31, 28 | 1U << 31, 32 | 1U << 31, 36 | 1U << 31,
          40 | 1U << 31, 44 | 1U << 31}},
    };
    u64 base = 0x1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shader::Info info = FragmentInfo(EdgesShaderHash);
        for (const auto& image : c.images) {
            info.images.push_back(image);
        }
        info.srt_info.walker_func = c.walker;
        info.srt_info.flattened_bufsize_dw = c.flat_words;
        base += 0x100;
        NoteUpscalerTaps(info, base);
        const InputTapState tap = g_edges_tap.Read();
        EXPECT_EQ(tap.program_base, base);
        EXPECT_EQ(tap.readable_words, c.readable_words);
        EXPECT_EQ(tap.walker, c.readable_words == 16 ? nullptr : c.walker);
        ASSERT_EQ(tap.count, c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(tap.entries[i], c.entries[i]) << "entry " << i;
        }
    }
    // The same program again leaves the tap as it is.
    const InputTapState before = g_edges_tap.Read();
    Shader::Info other = FragmentInfo(EdgesShaderHash);
    NoteUpscalerTaps(other, before.program_base);
    EXPECT_EQ(g_edges_tap.Read().count, before.count);
}

// Each hook takes only its own pixel shader.
TEST(UpscalerHooks, HooksTakeTheirOwnShaders) {
    g_resolve_tap.Clear();
    g_edges_tap.Clear();
    g_skip_ps.store(0);
    g_resolve_ps.store(0);

    Shader::Info vertex = FragmentInfo(SkipPsHash());
    vertex.stage = Shader::Stage::Vertex;
    NoteUpscalerTaps(vertex, 0x2000);
    EXPECT_EQ(g_skip_ps.load(), 0U);
    NoteUpscalerTaps(FragmentInfo(SkipPsHash()), 0x2100);
    EXPECT_EQ(g_skip_ps.load(), 0x2100U);
    EXPECT_EQ(g_edges_tap.Read().program_base, 0U);

    NoteUpscalerTaps(FragmentInfo(ResolveShaderHash), 0x2200);
    EXPECT_EQ(g_resolve_tap.Read().program_base, 0x2200U);
    EXPECT_EQ(g_edges_tap.Read().program_base, 0U);

    NoteResolveShader(EdgesShaderHash, 0x2300);
    EXPECT_EQ(g_resolve_ps.load(), 0U);
    NoteResolveShader(ResolveShaderHash, 0x2400);
    EXPECT_EQ(g_resolve_ps.load(), 0x2400U);
}

// The jitter source's constant buffer: the first ordinary guest buffer,
// read from the registers when its V# ends within them, else through the
// program's walker when the flat list holds it (at most 1024 words).
TEST(UpscalerHooks, JitterSourceFindsItsConstantBuffer) {
    struct Case {
        const char* name;
        std::vector<Shader::BufferResource> buffers;
        Shader::PFN_SrtWalker walker;
        u32 flat_words;
        bool noted;
        u32 dword;
        Shader::PFN_SrtWalker noted_walker;
    };
    Shader::BufferResource special = Buffer(0);
    special.buffer_type = Shader::BufferType::SrtFlatbuf;
    Shader::BufferResource inline_buffer = Buffer(2);
    inline_buffer.inline_cbuf = {0x100, 0, 64, 0};
    const std::vector<Case> cases{
        {"in the registers", {Buffer(12)}, nullptr, 16, true, 12, nullptr},
        {"special and inline buffers passed over",
         {special, inline_buffer, Buffer(8)},
         Walker,
         40,
         true,
         8,
         nullptr},
        {"through the walker", {Buffer(13)}, Walker, 17, true, 13, Walker},
        {"past the flat list", {Buffer(20)}, Walker, 23, false, 0, nullptr},
        {"past the registers without a walker", {Buffer(13)}, nullptr, 40, false, 0, nullptr},
        {"a flat list above 1024 words", {Buffer(20)}, Walker, 1025, false, 0, nullptr},
        {"no buffer", {}, nullptr, 16, false, 0, nullptr},
    };
    u64 address = 0x5000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_weights_ps.store(0);
        g_weights_ud.store(0);
        g_weights_walker.store(nullptr);
        Shader::Info info = FragmentInfo(WeightsShaderHash);
        for (const auto& buffer : c.buffers) {
            info.buffers.push_back(buffer);
        }
        info.srt_info.walker_func = c.walker;
        info.srt_info.flattened_bufsize_dw = c.flat_words;
        address += 0x100;
        NoteWeightsInfo(info, address);
        EXPECT_EQ(g_weights_ps.load(), c.noted ? address : 0U);
        EXPECT_EQ(g_weights_ud.load(), c.dword);
        EXPECT_EQ(g_weights_walker.load(), c.noted_walker);
        if (c.noted_walker != nullptr) {
            EXPECT_EQ(g_weights_flat_dw.load(), c.flat_words);
        }
    }
    // Another shader, or a vertex program of the same hash, is not noted.
    g_weights_ps.store(0);
    Shader::Info other = FragmentInfo(EdgesShaderHash);
    other.buffers.push_back(Buffer(4));
    NoteWeightsInfo(other, 0x6000);
    Shader::Info vertex = FragmentInfo(WeightsShaderHash);
    vertex.stage = Shader::Stage::Vertex;
    vertex.buffers.push_back(Buffer(4));
    NoteWeightsInfo(vertex, 0x6100);
    EXPECT_EQ(g_weights_ps.load(), 0U);
}

// Program lookups on several threads note two jitter sources (the same
// shader at two addresses, one reading its V# from the registers, one
// through a walker) over and over while a reader takes the note: every
// note read is one writer's whole, never a mix of the two.
TEST(UpscalerHooks, JitterSourceNotesAreReadWhole) {
    constexpr u64 kRegisters = 0x7000;
    constexpr u64 kWalked = 0x7100;
    Shader::Info in_registers = FragmentInfo(WeightsShaderHash);
    in_registers.buffers.push_back(Buffer(4));
    Shader::Info walked = FragmentInfo(WeightsShaderHash);
    walked.buffers.push_back(Buffer(13));
    walked.srt_info.walker_func = Walker;
    walked.srt_info.flattened_bufsize_dw = 17;
    walked.srt_info.walker_code_size = 96;
    g_weights_ps.store(0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 4000; ++i) {
                NoteWeightsInfo((i + w) % 2 == 0 ? in_registers : walked,
                                (i + w) % 2 == 0 ? kRegisters : kWalked);
            }
        });
    }
    u64 whole = 0;
    std::thread reader([&] {
        // Until the writers are done, and at least one note read (the last
        // note stands when the writers finish first).
        while (!stop.load() || whole == 0) {
            for (const u64 program : {kRegisters, kWalked}) {
                const auto note = ReadWeightsNote(program);
                if (!note) {
                    continue;
                }
                ++whole;
                if (program == kRegisters) {
                    EXPECT_EQ(note->user_data, 4U);
                    EXPECT_EQ(note->walker, nullptr);
                } else {
                    EXPECT_EQ(note->user_data, 13U);
                    EXPECT_EQ(note->walker, &Walker);
                    EXPECT_EQ(note->flat_words, 17U);
                    EXPECT_EQ(note->walker_size, 96U);
                }
            }
        }
    });
    for (std::thread& writer : writers) {
        writer.join();
    }
    stop.store(true);
    reader.join();
    EXPECT_GT(whole, 0U);
    // The last note stands, and another program reads none.
    const u64 last = g_weights_ps.load();
    EXPECT_TRUE(last == kRegisters || last == kWalked);
    EXPECT_TRUE(ReadWeightsNote(last).has_value());
    EXPECT_FALSE(ReadWeightsNote(last ^ 0x300).has_value());
    EXPECT_FALSE(ReadWeightsNote(0).has_value());
    g_weights_ps.store(0);
}

// The notes read-only pipeline lookups write from several lean workers at
// once: four writers note the resolve shader, the skipped shader and the
// resolve tap for two programs (two images in user data at one address,
// one through a walker at the other) over and over while a reader takes
// the tap: every state read is one writer's whole, and the resolve and
// skip notes always hold one of the two addresses.
TEST(UpscalerHooks, NotesFromSeveralLookupsAtOnceAreReadWhole) {
    constexpr u64 kInRegisters = 0x8000;
    constexpr u64 kWalked = 0x8100;
    Shader::Info in_registers = FragmentInfo(ResolveShaderHash);
    in_registers.images.push_back(Image(0, false));
    in_registers.images.push_back(Image(8, false));
    Shader::Info walked = FragmentInfo(ResolveShaderHash);
    walked.images.push_back(Image(16, true));
    walked.srt_info.walker_func = Walker;
    walked.srt_info.flattened_bufsize_dw = 32;
    const Shader::Info skipped = FragmentInfo(SkipPsHash());
    g_resolve_tap.Clear();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 2000; ++i) {
                const bool first = (i + w) % 2 == 0;
                const u64 address = first ? kInRegisters : kWalked;
                NoteResolveShader(ResolveShaderHash, address);
                NoteUpscalerTaps(first ? in_registers : walked, address);
                NoteUpscalerTaps(skipped, address);
            }
        });
    }
    u64 read = 0;
    std::thread reader([&] {
        // Until the writers are done, and at least one state read.
        while (!stop.load() || read == 0) {
            const InputTapState tap = g_resolve_tap.Read();
            if (tap.program_base == 0) {
                continue;
            }
            ++read;
            if (tap.program_base == kInRegisters) {
                EXPECT_EQ(tap.count, 2u);
                EXPECT_EQ(tap.walker, nullptr);
                EXPECT_EQ(tap.readable_words, 16u);
            } else {
                EXPECT_EQ(tap.program_base, kWalked);
                EXPECT_EQ(tap.count, 1u);
                EXPECT_EQ(tap.walker, &Walker);
                EXPECT_EQ(tap.readable_words, 32u);
            }
            const u64 resolve = g_resolve_ps.load();
            EXPECT_TRUE(resolve == kInRegisters || resolve == kWalked) << resolve;
        }
    });
    for (std::thread& writer : writers) {
        writer.join();
    }
    stop.store(true);
    reader.join();
    EXPECT_GT(read, 0u);
    const u64 skip = g_skip_ps.load();
    EXPECT_TRUE(skip == kInRegisters || skip == kWalked) << skip;
    g_resolve_tap.Clear();
    g_resolve_ps.store(0);
    g_skip_ps.store(0);
}

// ORVANE_DLSS beginning with 1 or 2 gives that mode and TOVI_FSR4 is not
// consulted; otherwise TOVI_FSR4 beginning with 1 gives FSR 4 (3); else 0.
TEST(UpscalerModes, ModeTable) {
    struct Row {
        const char* dlss;
        const char* fsr4;
        int mode;
    };
    const Row rows[] = {
        {nullptr, nullptr, 0}, {"1", nullptr, 1}, {"2", "1", 2},      {"0", "1", 3},
        {"3", "1", 3},         {"", "1", 3},      {"x", nullptr, 0},  {nullptr, "yes", 0},
        {nullptr, "1", 3},     {"12", "0", 1},    {" 1", nullptr, 0}, {nullptr, "", 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ModeFrom(row.dlss, row.fsr4), row.mode)
            << (row.dlss ? row.dlss : "unset") << " / " << (row.fsr4 ? row.fsr4 : "unset");
    }
}

// The composite: in mode 1 only when ORVANE_DLSS_UPSCALE begins with 1; in
// mode 3 unless TOVI_FSR4_UPSCALE begins with 0; never in modes 0 and 2.
TEST(UpscalerModes, CompositeWishTable) {
    struct Row {
        const char* dlss_upscale;
        const char* fsr4_upscale;
        int mode;
        bool wanted;
    };
    const Row rows[] = {
        {nullptr, nullptr, 3, true}, {nullptr, "0x", 3, false},    {nullptr, "false", 3, true},
        {nullptr, "1", 3, true},     {nullptr, nullptr, 1, false}, {"1", nullptr, 1, true},
        {"0", nullptr, 1, false},    {"1", nullptr, 2, false},     {"1", "1", 0, false},
        {"1", nullptr, 3, true},     {nullptr, "1", 1, false},     {"yes", nullptr, 1, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(UpscaleWantedFrom(row.dlss_upscale, row.fsr4_upscale, row.mode), row.wanted)
            << (row.dlss_upscale ? row.dlss_upscale : "unset") << " / "
            << (row.fsr4_upscale ? row.fsr4_upscale : "unset") << " mode " << row.mode;
    }
}

// The DLSS entry points are inert: nothing appended, no device supported,
// no extensions, no present function, and an evaluation records nothing.
TEST(UpscalerModes, DlssEntryPointsAreStubs) {
    std::vector<const char*> extensions{"VK_KHR_surface"};
    AddInstanceExtensions(extensions);
    EXPECT_EQ(extensions.size(), 1U);
    EXPECT_FALSE(DeviceSupported(vk::PhysicalDevice{}));
    EXPECT_TRUE(DeviceExtensions().empty());
    EXPECT_EQ(&DeviceExtensions(), &DeviceExtensions());
    DeviceCreated({}, {}, {}, 0, 0);
    EXPECT_EQ(PresentFunction(), nullptr);
    Shutdown();
    // A null command buffer: any recording would crash.
    EvalImage image{};
    image.width = 1920;
    image.height = 1080;
    EXPECT_FALSE(Evaluate(vk::CommandBuffer{}, 7, image, image, image, image, 0.5f, -0.5f, true));
    EXPECT_EQ(g_game_width.load(), 1920U);
    EXPECT_EQ(g_game_height.load(), 1080U);
    EXPECT_EQ(g_output_scale.load(), 1.0f);
}

TEST(UpscalerHooks, TestBitsParseLikeADecimalNumber) {
    struct Row {
        const char* text;
        int bits;
    };
    const Row rows[] = {{nullptr, 0}, {"", 0},   {"x", 0},   {" 6", 6}, {"+2", 2},
                        {"-1", -1},   {"3z", 3}, {"0x4", 0}, {"6", 6},  {"4294967298", 2}};
    for (const Row& row : rows) {
        EXPECT_EQ(ParseTestBits(row.text), row.bits) << (row.text ? row.text : "unset");
    }
    EXPECT_EQ(UpscaleTestBits(), 5);
}

// The HUD target's draws that write colour without alpha write alpha too
// while the HUD has a layer of its own and the upscaler is on; test bit 2
// is clear in this process (5).
TEST(UpscalerHooks, HudBlendPatch) {
    constexpr u64 kHud = 0x4000'0000;
    struct Row {
        const char* name;
        u64 key;
        u32 mask;
        bool layer;
        bool user;
        u32 expected;
    };
    const Row rows[] = {
        {"the HUD target", kHud, 7, true, true, 15},
        {"another target", kHud + 0x100, 7, true, true, 7},
        {"alpha already written", kHud, 15, true, true, 15},
        {"red and green only", kHud, 3, true, true, 3},
        {"no HUD layer", kHud, 7, false, true, 7},
        {"upscaler off", kHud, 7, true, false, 7},
    };
    g_hud_addr = kHud;
    for (const Row& row : rows) {
        g_hud_layer = row.layer;
        g_user_on = row.user;
        std::array<u32, 8> masks{row.mask, 7, 7, 7, 7, 7, 7, 7};
        PatchHudBlend(masks, row.key);
        EXPECT_EQ(masks[0], row.expected) << row.name;
        EXPECT_EQ(masks[1], 7u) << row.name;
    }
    g_hud_addr = 0;
    g_hud_layer = false;
    g_user_on = true;
}

} // namespace
