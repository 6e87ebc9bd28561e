// The DLSS 5 enhancement pass without a runtime: the NGX parameter object,
// the settings file (parse table, golden default file, generation, toggle),
// the model search and the off transition, the build rate limit with an
// injected clock, the video-frame classification on an injected clock, and
// the per-frame operations that stay inert outside the running state. The
// program runs in DLSS mode 1 (vk_upscaler_hooks_test.cpp sets it).
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "video_core/renderer_vulkan/upscale/vk_dlss5.h"
#include "video_core/renderer_vulkan/device/vk_upscaler_switches.h"

namespace {

using namespace Vulkan::Dlss5;

// Two records are the same when their file texts are (every field, six
// significant digits).
bool Same(const Settings& a, const Settings& b) {
    return SettingsFileText(a) == SettingsFileText(b);
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Gets convert between the stored and the asked type as NGX does; a
// pointer from a float fails, a u64 from a pointer gives its bits, floats
// truncate toward zero; misses fail with 0xBAD00000.
TEST(Dlss5Parameters, TypedValuesConvertOrFail) {
    NgxParameters p;
    int object = 0;
    p.Set("ptr", static_cast<void*>(&object));
    p.Set("f", 2.7f);
    p.Set("nf", -2.7f);
    p.Set("d", -2.7);
    p.Set("u", 0xFFFFFFFFu);
    p.Set("i", -5);
    p.Set("big", u64{0x1'0000'0002});
    s32 i = 0;
    u32 u = 0;
    u64 q = 0;
    float f = 0;
    double d = 0;
    void* ptr = nullptr;
    EXPECT_EQ(p.Get("f", &i), NgxParameters::kSuccess);
    EXPECT_EQ(i, 2);
    EXPECT_EQ(p.Get("nf", &i), NgxParameters::kSuccess);
    EXPECT_EQ(i, -2);
    EXPECT_EQ(p.Get("d", &i), NgxParameters::kSuccess);
    EXPECT_EQ(i, -2);
    EXPECT_EQ(p.Get("f", &ptr), NgxParameters::kFail);
    EXPECT_EQ(p.Get("ptr", &q), NgxParameters::kSuccess);
    EXPECT_EQ(q, reinterpret_cast<u64>(&object));
    EXPECT_EQ(p.Get("ptr", &ptr), NgxParameters::kSuccess);
    EXPECT_EQ(ptr, &object);
    EXPECT_EQ(p.Get("ptr", &i), NgxParameters::kFail);
    EXPECT_EQ(p.Get("ptr", &f), NgxParameters::kFail);
    EXPECT_EQ(p.Get("big", &u), NgxParameters::kSuccess);
    EXPECT_EQ(u, 2u);
    EXPECT_EQ(p.Get("i", &q), NgxParameters::kSuccess);
    EXPECT_EQ(q, ~u64{0} - 4);
    EXPECT_EQ(p.Get("u", &q), NgxParameters::kSuccess);
    EXPECT_EQ(q, 0xFFFFFFFFu);
    EXPECT_EQ(p.Get("i", &d), NgxParameters::kSuccess);
    EXPECT_EQ(d, -5.0);
    EXPECT_EQ(p.Get("u", &f), NgxParameters::kSuccess);
    EXPECT_EQ(f, 4294967295.0f);
    EXPECT_EQ(p.Get("f", &d), NgxParameters::kSuccess);
    EXPECT_EQ(d, static_cast<double>(2.7f));
    // Overwrite, then reset.
    p.Set("f", 1u);
    EXPECT_EQ(p.Get("f", &i), NgxParameters::kSuccess);
    EXPECT_EQ(i, 1);
    p.Reset();
    EXPECT_EQ(p.Get("f", &i), NgxParameters::kFail);
    EXPECT_EQ(p.Get(nullptr, &i), NgxParameters::kFail);
    EXPECT_EQ(p.Get("u", static_cast<s32*>(nullptr)), NgxParameters::kFail);
}

// Misses are remembered (the first 64 names) and reported once each; a
// conversion failure is no miss.
TEST(Dlss5Parameters, MissedNamesAtMost64) {
    NgxParameters p;
    p.Set("there", 1.0f);
    void* ptr = nullptr;
    EXPECT_EQ(p.Get("there", &ptr), NgxParameters::kFail);
    EXPECT_TRUE(p.Missed().empty());
    s32 i = 0;
    for (int n = 0; n < 70; ++n) {
        EXPECT_EQ(p.Get(("name" + std::to_string(n)).c_str(), &i), NgxParameters::kFail);
    }
    EXPECT_EQ(p.Get("name3", &i), NgxParameters::kFail);
    EXPECT_EQ(p.Missed().size(), 64u);
    EXPECT_EQ(p.Missed().count("name63"), 1u);
    EXPECT_EQ(p.Missed().count("name64"), 0u);
}

// The file's lines over the defaults: blanks removed anywhere, exact keys,
// values clamped, the integer parse stopping at the point.
TEST(Dlss5Settings, ParseTable) {
    struct Case {
        const char* line;
        bool (*check)(const Settings&);
    } cases[] = {
        {"passes=0", [](const Settings& s) { return s.passes == 1; }},
        {"passes = 7", [](const Settings& s) { return s.passes == 3; }},
        {"passes = 2.9", [](const Settings& s) { return s.passes == 2; }},
        {"max_ratio = 1", [](const Settings& s) { return s.max_ratio == 1.1f; }},
        {"saturation = 2", [](const Settings& s) { return s.saturation == 1.5f; }},
        {"transfer = -1", [](const Settings& s) { return s.transfer == 0.0f; }},
        {"inten sity = 0.5", [](const Settings& s) { return s.intensity == 0.5f; }},
        {"Intensity = 0.5", [](const Settings& s) { return s.intensity == 1.0f; }},
        {" # intensity = 0.5", [](const Settings& s) { return s.intensity == 1.0f; }},
        {"#intensity = 0.5", [](const Settings& s) { return s.intensity == 1.0f; }},
        {"enabled = 2", [](const Settings& s) { return s.enabled; }},
        {"enabled = yes", [](const Settings& s) { return !s.enabled; }},
        {"split = 0.5\r", [](const Settings& s) { return s.split == 0.5f; }},
        {"video_depth = 0.25\r", [](const Settings& s) { return s.video_depth == 0.25f; }},
        {"style = 9", [](const Settings& s) { return s.style == 2; }},
        {"preset = 99", [](const Settings& s) { return s.preset == 15; }},
        {"mv_mode = -4", [](const Settings& s) { return s.mv_mode == 0; }},
        {"intensity", [](const Settings& s) { return s.intensity == 1.0f; }},
        {"colour = 0.3\ncolour = 0.6", [](const Settings& s) { return s.colour == 0.6f; }},
        {"unknown = 5", [](const Settings& s) { return Same(s, DefaultSettings()); }},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.check(ParseSettingsText(c.line))) << c.line;
    }
}

// The default file, byte for byte, and a record read back from its text.
TEST(Dlss5Settings, GoldenDefaultFile) {
    const std::string want =
        "# DLSS 5 panel settings (Page Up in game). Deleting this file restores the defaults.\n"
        "enabled = 1\nstyle = 0\nintensity = 1\nlocal_structure = 1\nlocal_tone = 1\n"
        "skin_follows = 1\nskin_structure = 1\nauto_mask = 1\npreset = 0\nui_correction = 0\n"
        "mv_mode = 0\nvideo = 0\nvideo_depth = 0.5\nvideo_fresh = 0\npasses = 1\ntransfer = 1\n"
        "colour = 1\nsaturation = 1\nmax_ratio = 8\ncompare = 0\nsplit = 0.5\n";
    EXPECT_EQ(SettingsFileText(DefaultSettings()), want);
    Settings changed = DefaultSettings();
    changed.intensity = 0.25f;
    changed.passes = 3;
    changed.compare = true;
    changed.max_ratio = 1.25f;
    const Settings back = ParseSettingsText(SettingsFileText(changed));
    EXPECT_TRUE(Same(back, changed));
    EXPECT_EQ(back.max_ratio, 1.25f);
    EXPECT_TRUE(back.compare);
}

class Dlss5Pass : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::ResetForTest();
        root = testing_support::ScratchPath("dlss5_pass");
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "a" / "b");
        unsetenv("ORVANE_DLSS5_DIR");
        unsetenv("ORVANE_DLSS5");
    }
    void TearDown() override {
        Testing::ResetForTest();
        std::filesystem::remove_all(root);
        unsetenv("ORVANE_DLSS5_DIR");
        unsetenv("ORVANE_DLSS5");
    }
    static void Touch(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream{path} << "x";
    }
    void PlaceModel(const std::filesystem::path& folder) {
        Touch(folder / "nvngx_dlssnr.dll");
        Touch(folder / "nvngx.dll_dlssnr.dll");
    }
    std::filesystem::path root;
};

// Outside mode 1 nothing is looked for; ORVANE_DLSS5=0 skips the search.
TEST_F(Dlss5Pass, SearchOnlyInModeOne) {
    PlaceModel(root / "a" / "b" / "dlss5");
    EXPECT_FALSE(Testing::SearchForTest(3, root / "a" / "b"));
    EXPECT_EQ(GetStatus().state, 0);
    setenv("ORVANE_DLSS5", "0", 1);
    EXPECT_FALSE(Testing::SearchForTest(1, root / "a" / "b"));
    EXPECT_EQ(GetStatus().state, 0);
}

// A folder with one model file is skipped; "dlss5" two levels above the
// working directory is found and shown canonical; its settings are read.
TEST_F(Dlss5Pass, SearchOrderAndSettingsFile) {
    Touch(root / "only_one" / "nvngx_dlssnr.dll");
    setenv("ORVANE_DLSS5_DIR", (root / "only_one").c_str(), 1);
    PlaceModel(root / "dlss5");
    std::ofstream{root / "dlss5" / "dlss5-settings.ini"} << "passes = 2\nsplit=0.75\n";
    EXPECT_TRUE(Testing::SearchForTest(1, root / "a" / "b"));
    const Status status = GetStatus();
    EXPECT_EQ(status.state, 2);
    EXPECT_EQ(status.text, "Starting...");
    EXPECT_EQ(status.model_folder, std::filesystem::weakly_canonical(root / "dlss5").string());
    EXPECT_EQ(GetSettings().passes, 2);
    EXPECT_EQ(GetSettings().split, 0.75f);
}

TEST_F(Dlss5Pass, NotFound) {
    EXPECT_FALSE(Testing::SearchForTest(1, root / "a" / "b"));
    EXPECT_EQ(GetStatus().state, 1);
    EXPECT_EQ(GetStatus().text, "Not found: put nvngx_dlssnr.dll and nvngx.dll_dlssnr.dll in the "
                                "dlss5 folder next to orvane.exe.");
}

// Disabling a found model: state 4 "Off: DLSS 4.5 did not start" with one
// Warning; a second Disable and a Shutdown outside state 3 change nothing.
TEST_F(Dlss5Pass, DisableGoesOffOnce) {
    PlaceModel(root / "a" / "b" / "dlss5");
    ASSERT_TRUE(Testing::SearchForTest(1, root / "a" / "b"));
    testing::internal::CaptureStderr();
    Disable("DLSS 4.5 did not start");
    Disable("DLSS 4.5 did not start");
    Vulkan::Dlss5::Shutdown();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(err, "DLSS 5: off - DLSS 4.5 did not start"), 1u) << err;
    EXPECT_EQ(GetStatus().state, 4);
    EXPECT_EQ(GetStatus().text, "Off: DLSS 4.5 did not start");
}

// Standing in for a runtime binding (state 3): Shutdown goes to state 4
// "Shut down"; the frame operations still give nothing without a runtime.
TEST_F(Dlss5Pass, ShutdownFromRunning) {
    Testing::SetStateForTest(State::Running);
    Vulkan::Dlss5::Shutdown();
    EXPECT_EQ(GetStatus().state, 4);
    EXPECT_EQ(GetStatus().text, "Shut down");
    EXPECT_FALSE(VideoFrame(0));
}

// Only fields from style to mv_mode (or a rebuild) advance the generation;
// the toggle flips enabled, writes the file, keeps the generation; without a
// model folder nothing is written.
TEST_F(Dlss5Pass, SettingsGenerationToggleAndFile) {
    Settings s = DefaultSettings();
    const u32 g0 = SettingsGeneration();
    s.transfer = 0.5f;
    SetSettings(s, false, true);
    EXPECT_EQ(SettingsGeneration(), g0);
    s.preset = 3;
    SetSettings(s, false, false);
    EXPECT_EQ(SettingsGeneration(), g0 + 1);
    SetSettings(s, true, false);
    EXPECT_EQ(SettingsGeneration(), g0 + 2);
    s.intensity = std::nanf("");
    SetSettings(s, false, false);
    EXPECT_EQ(SettingsGeneration(), g0 + 3);
    SetSettings(s, false, false); // NaN never equals NaN
    EXPECT_EQ(SettingsGeneration(), g0 + 4);
    EXPECT_FALSE(std::filesystem::exists(root / "a" / "b" / "dlss5" / "dlss5-settings.ini"));

    PlaceModel(root / "a" / "b" / "dlss5");
    ASSERT_TRUE(Testing::SearchForTest(1, root / "a" / "b"));
    const u32 g1 = SettingsGeneration();
    EXPECT_FALSE(ToggleEnabled());
    EXPECT_TRUE(ToggleEnabled());
    EXPECT_EQ(SettingsGeneration(), g1);
    std::stringstream text;
    text << std::ifstream{root / "a" / "b" / "dlss5" / "dlss5-settings.ini"}.rdbuf();
    EXPECT_NE(text.str().find("\nenabled = 1\n"), std::string::npos) << text.str();
}

// The 12th build within 10 s goes ahead; the 13th pauses builds for 10 s
// (one Warning, the status text), a build 9.9 s later still fails, and
// builds resume after the pause.
TEST_F(Dlss5Pass, BuildRateLimit) {
    BuildLimiter limiter;
    const u64 t0 = 1'000'000;
    for (u64 i = 0; i < 12; ++i) {
        EXPECT_TRUE(limiter.Admit(t0 + i * 500)) << i;
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(limiter.Admit(t0 + 6000));
    EXPECT_FALSE(limiter.Admit(t0 + 6000 + 9900));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(err, "DLSS 5: 12 model builds in 10 s - new builds paused for 10 s"), 1u)
        << err;
    EXPECT_EQ(GetStatus().text,
              "Paused 10 s: too many rebuilds in a row (they fill the graphics memory).");
    EXPECT_TRUE(limiter.Admit(t0 + 6000 + 10000));
    // Builds spread over more than 10 s never pause.
    BuildLimiter spread;
    for (u64 i = 0; i < 40; ++i) {
        EXPECT_TRUE(spread.Admit(t0 + i * 1000)) << i;
    }
}

TEST(Dlss5Interface, DeviceExtensionsAndInertFrames) {
    ASSERT_EQ(Vulkan::Dlss5::DeviceExtensions().size(), 2u);
    EXPECT_STREQ(Vulkan::Dlss5::DeviceExtensions()[0], "VK_NVX_binary_import");
    EXPECT_STREQ(Vulkan::Dlss5::DeviceExtensions()[1], "VK_NVX_image_view_handle");
    Vulkan::Dlss5::DeviceCreated({}, {}, {});
    EXPECT_FALSE(VideoFrame(g_resolves.load()));
}

u64 g_dlss5_test_now = 0;
u64 Dlss5TestNow() {
    return g_dlss5_test_now;
}

// VideoFrame's classification over a table of presented frames: resolves
// advancing keep kind 0; still resolves without a recent decode give kind 2
// after three frames; still for 500 ms with a decode under 250 ms old give
// kind 1 after three frames (one Info line per change), and only kind 1
// with the resolves still and the video setting on answers true.
TEST_F(Dlss5Pass, VideoFrameClassification) {
    struct Row {
        u64 now;
        bool resolved;  // the draw path resolved since the last frame
        s64 decode_age; // ms since the last decoded frame, -1 none
        bool want;
    };
    const Row rows[] = {
        {1000, true, -1, false},  {1100, true, 50, false},  {1200, false, 50, false},
        {1300, false, 50, false}, {1400, false, 50, false}, {1700, false, 50, false},
        {1800, false, 50, false}, {1900, false, 50, true},  {2000, false, 300, true},
        {2100, true, 300, false}, {2200, false, 10, false},
    };
    struct Variant {
        bool running;
        bool video_setting;
        bool video_switch;
        bool ready;
    };
    for (const Variant& v : {Variant{true, true, true, true}, Variant{true, true, false, true},
                             Variant{true, false, true, true}, Variant{false, true, true, true},
                             Variant{true, true, true, false}}) {
        Testing::ResetForTest();
        Testing::SetStateForTest(v.running ? State::Running : State::Off);
        Testing::PassSwitches switches;
        switches.video = v.video_switch;
        Testing::SetSwitchesForTest(switches);
        Testing::SetClockForTest(Dlss5TestNow);
        Settings settings = DefaultSettings();
        settings.video = v.video_setting;
        SetSettings(settings, false, false);
        Vulkan::Dlss::g_ready.store(v.ready);
        Vulkan::Dlss::g_user_on.store(true);
        testing::internal::CaptureStderr();
        for (const Row& row : rows) {
            const u64 previous = g_resolves.load();
            if (row.resolved) {
                g_resolves.fetch_add(1);
            }
            g_dlss5_test_now = row.now;
            g_last_decode_ms.store(row.decode_age < 0 ? 0 : row.now - row.decode_age);
            const bool all_on = v.running && v.video_setting && v.video_switch && v.ready;
            EXPECT_EQ(VideoFrame(previous), row.want && all_on) << row.now;
        }
        const std::string err = testing::internal::GetCapturedStderr();
        const bool classified = v.running && v.ready;
        EXPECT_EQ(Count(err, "DLSS 5: frames now no T2x resolve, no video (after 4 "
                             "game-rendered flips)"),
                  classified ? 1u : 0u)
            << err;
        EXPECT_EQ(Count(err, "DLSS 5: frames now video cutscene (after 3 no T2x resolve, no "
                             "video flips)"),
                  classified ? 1u : 0u)
            << err;
        EXPECT_EQ(Count(err, "DLSS 5: frames now"), classified ? 2u : 0u) << err;
    }
    Testing::SetClockForTest(nullptr);
    Testing::SetSwitchesForTest({});
    Vulkan::Dlss::g_ready.store(false);
    Vulkan::Dlss::g_user_on.store(false);
    g_last_decode_ms.store(0);
}

// The pass switches' texts: "1..." turns reset, no-model and compute on,
// the path takes "1..." or "2...", anything else 0; video is off only for
// "0...".
TEST(Dlss5Switches, FromTexts) {
    struct Case {
        const char* text;
        bool on;
        int path;
        bool video;
    } cases[] = {{nullptr, false, 0, true}, {"", false, 0, true},  {"1", true, 1, true},
                 {"10", true, 1, true},     {"2", false, 2, true}, {"0", false, 0, false},
                 {"01", false, 0, false},   {"3", false, 0, true}, {"yes", false, 0, true},
                 {" 1", false, 0, true}};
    for (const Case& c : cases) {
        const Testing::PassSwitches s =
            Testing::PassSwitchesFrom(c.text, c.text, c.text, c.text, c.text);
        const char* shown = c.text ? c.text : "null";
        EXPECT_EQ(s.reset, c.on) << shown;
        EXPECT_EQ(s.nomodel, c.on) << shown;
        EXPECT_EQ(s.compute, c.on) << shown;
        EXPECT_EQ(s.path, c.path) << shown;
        EXPECT_EQ(s.video, c.video) << shown;
    }
}

} // namespace
