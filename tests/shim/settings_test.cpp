// The settings record: file lines and environment overrides with the values
// they give, Save followed by Load, and damaged files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "shim/settings.h"

namespace shim_settings_test {
namespace {

namespace fs = std::filesystem;

// A settings file of the test's own, named by TOVI_CONFIG; the overrides
// the test sets are removed again.
class SettingsFile : public testing::Test {
 protected:
  // Names the file but does not create it, so a test that writes nothing sees a missing file. The
  // variable has to be set before a record is loaded or saved.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tovi_settings_" + std::to_string(getpid()));
    fs::create_directories(dir);
    path = dir / "tovi.ini";
    setenv("TOVI_CONFIG", path.c_str(), 1);
  }
  // The environment belongs to the whole process, so an override left behind would reach the next
  // test. Variables are removed, not put back to an earlier value.
  void TearDown() override {
    for (const std::string &name : set_variables) unsetenv(name.c_str());
    unsetenv("TOVI_CONFIG");
    fs::remove_all(dir);
  }
  // Binary mode keeps carriage returns and random bytes as given. The temporary stream closes at
  // the end of the statement, so the text is on disk before a load follows.
  void Write(const std::string &text) { std::ofstream(path, std::ios::binary) << text; }
  // An empty value still leaves the variable set, which is a case of its own. The name is noted
  // for TearDown.
  void Env(const std::string &name, const std::string &value) {
    setenv(name.c_str(), value.c_str(), 1);
    set_variables.push_back(name);
  }
  // Each call starts from a new record with its defaults, so nothing carries over from an earlier
  // load. What the load prints is kept in last_stdout for the test to examine.
  std::unique_ptr<ToviSettings> Loaded() {
    auto s = std::make_unique<ToviSettings>();
    testing::internal::CaptureStdout();
    s->LoadRecord();
    last_stdout = testing::internal::GetCapturedStdout();
    return s;
  }
  fs::path dir, path;
  std::vector<std::string> set_variables;
  std::string last_stdout;
};

// One line of a settings file, a reader for the field it should affect and the value expected
// there.
struct LineCase {
  std::string line;
  std::function<double(const ToviSettings &)> field;
  double expected;
};

// Converts through double so that switches, integers and reals fit one table. The lambda captures
// nothing and reads the field from the record it is given.
#define FIELD(name) [](const ToviSettings &s) { return double(s.name.load()); }

// Bad values are handled in different ways, depending on the key. Some are clamped: preset=9 gives
// 4 and sharpness=5 gives 2. Others fall back to the default: overlay_corner=4 gives 1 and
// rcas_strength=101 gives 75. Keys and most names are matched exactly, so "Preset=3" and "preset =
// 3" change nothing, while display_mode ignores case.
TEST_F(SettingsFile, LinesGiveTheirValues) {
  // The long integers sit just past 32 bits: 4294967297 is 2^32 + 1 and would wrap to a valid 1,
  // 4294967326 to 30. The overlay mask starts at 0x4B; overlay_cpu sets 0x10, giving 0x5B, and
  // overlay_fps=0 clears 0x01, giving 0x4A. Breakpoint-like keys need two digits from 01 to 32 and
  // land one index lower: bp07 is bp[6], while bp7 and bp33 are ignored. A bad entry in lod_bands
  // keeps that band's own default: "500,x" leaves 750 second, and "inf,9" gives 400 and 9.
  const LineCase cases[] = {
      {"upscaler=taa", FIELD(upscaler), 4},
      {"upscaler=FSR3", FIELD(upscaler), 1},  // unchanged
      {"preset=9", FIELD(preset), 4},
      {"preset=-1", FIELD(preset), 0},
      {"preset=4294967297", FIELD(preset), 4},  // beyond int: clamped, not wrapped
      {"preset=-4294967294", FIELD(preset), 0},
      {"fps_limit=4294967326", FIELD(fps_limit), 0},
      {"sharpen=0", FIELD(sharpen), 0},
      {"sharpness=5", FIELD(sharpness), 2},
      {"sharpness=abc", FIELD(sharpness), 0},
      {"reactive_threshold=0.5", FIELD(reactive_threshold), 0.5},
      {"debug_view=3", FIELD(debug_view), 2},
      {"sensor_aim=10", FIELD(sensor_aim), 25},
      {"overlay_cpu=1", FIELD(overlay_mask), 0x5B},
      {"overlay_fps=0", FIELD(overlay_mask), 0x4A},
      {"overlay_scale=400", FIELD(overlay_scale), 300},
      {"overlay_corner=4", FIELD(overlay_corner), 1},
      {"overlay_corner=3", FIELD(overlay_corner), 3},
      {"overlay_layout=2", FIELD(overlay_layout), 0},
      {"menu_tab=7", FIELD(menu_tab), 0},
      {"red_orb_multiplier=1000", FIELD(red_orb_multiplier), 100},
      {"damage_taken=nan", FIELD(damage_taken), 1},
      {"gold_orb_multiplier=0.01", FIELD(gold_orb_multiplier), 0.1f},
      {"cheat_vornfire=1", [](const ToviSettings &s) { return double(s.cheats[3]); }, 1},
      {"display_mode=FullScreen", FIELD(display_mode), 2},
      {"display_mode=full", FIELD(display_mode), 0},
      {"display_mode=borderless", FIELD(display_mode), 1},
      {"fps_limit=45", FIELD(fps_limit), 0},
      {"fps_limit=120", FIELD(fps_limit), 120},
      {"engine_fps=90", FIELD(engine_fps), 120},
      {"engine_fps=240", FIELD(engine_fps), 240},
      {"rcas_strength=", FIELD(rcas_strength), 75},
      {"rcas_strength=101", FIELD(rcas_strength), 75},
      {"rcas_strength=0", FIELD(rcas_strength), 0},
      {"frames_queued=7", FIELD(frames_queued), 1},
      {"frames_queued=0", FIELD(frames_queued), 0},
      {"frames_queued=", FIELD(frames_queued), 1},
      {"render_resolution=4K", FIELD(render_resolution), 5},
      {"render_resolution=4k", FIELD(render_resolution), 0},
      {"output_res=2560x1440", FIELD(output_res), 2},
      {"output_res=2560x1441", FIELD(output_res), 1},
      {"output_res=3840x2160", FIELD(output_width), 3840},
      {"live_resolution=auto", FIELD(live_resolution), -1},
      {"live_resolution=5", FIELD(live_resolution), 1},
      {"bp07=2", [](const ToviSettings &s) { return double(s.bp[6]); }, 1},
      {"bp07=", [](const ToviSettings &s) { return double(s.bp[6]); }, -1},
      {"bp7=1", [](const ToviSettings &s) { return double(s.bp[6]); }, -1},
      {"bp33=1", [](const ToviSettings &s) { return double(s.bp[31]); }, -1},
      {"bp32=0", [](const ToviSettings &s) { return double(s.bp[31]); }, 0},
      {"wqm=", [](const ToviSettings &s) { return double(s.tri_states[0]); }, -1},
      {"no_msaa=3", [](const ToviSettings &s) { return double(s.tri_states[8]); }, 1},
      {"near_clip=inf", FIELD(near_clip), 10},
      {"far_clip=5", FIELD(far_clip), 1000},
      {"lod_bands=500,x",
       [](const ToviSettings &s) { return double(s.lod_bands[0]) + s.lod_bands[1] / 1e6; },
       500 + 750 / 1e6},
      {"lod_bands=0.5", [](const ToviSettings &s) { return double(s.lod_bands[0]); }, 1},
      {"lod_bands=1, 2,3,4,5,6,7", [](const ToviSettings &s) { return double(s.lod_bands[5]); }, 6},
      {"lod_bands=inf,9",
       [](const ToviSettings &s) { return double(s.lod_bands[0]) * 10 + s.lod_bands[1]; }, 4009},
      {"mip_lod_bias=-5", FIELD(mip_lod_bias), -3},
      {"mouse_sensitivity=", FIELD(mouse_sensitivity), 1},
      {"mouse_sensitivity=0", FIELD(mouse_sensitivity), 0.05f},
      {"mouse_smoothing=1", FIELD(mouse_smoothing), 0.95f},
      {"fsr1=1", FIELD(fsr1), 1},
      {"# preset=3", FIELD(preset), 0},
      {"preset 3", FIELD(preset), 0},
      {"preset = 3", FIELD(preset), 0},
      {"Preset=3", FIELD(preset), 0},
      {"preset=3 \t\r", FIELD(preset), 3},
  };
  // The file is rewritten for each case, so a result depends on its single line and the defaults.
  for (const LineCase &c : cases) {
    Write(c.line + "\n");
    auto s = Loaded();
    // Compared as float, since a field holding 0.1f differs from the double 0.1.
    EXPECT_FLOAT_EQ(float(c.field(*s)), float(c.expected)) << c.line;
  }
  // Holds the output of the last case only: one line naming the file that was found.
  EXPECT_EQ(last_stdout, "Settings: " + path.string() + "\n");
}

#undef FIELD

TEST_F(SettingsFile, KeyMapKeepsItsText) {
  // Only the first "=" separates key from value; later ones, commas and inner spaces belong to the
  // text.
  Write("key_map=a=b, c\n");
  EXPECT_EQ(Loaded()->key_map, "a=b, c");
}

TEST_F(SettingsFile, EnvironmentOverridesTheFile) {
  Write("sharpness=1.5\npreset=2\nfsr1=0\nupscaler=fsr4\n");
  Env("TOVI_FSR_SHARPNESS", "0.25");
  Env("TOVI_UPSCALE_PRESET", "3");
  Env("TOVI_FSR1", "1");
  // Two bands are given, so the third keeps its default of 1500.
  Env("TOVI_LOD_BANDS", "10,20");
  Env("TOVI_MOUSE", "");         // empty: not applied
  Env("TOVI_UPSCALER", "FSR3");  // not a name: off
  Env("TOVI_ENGINE_FPS", "60");
  auto s = Loaded();
  EXPECT_FLOAT_EQ(s->sharpness, 0.25f);
  EXPECT_EQ(s->preset, 3);
  EXPECT_TRUE(s->fsr1);
  EXPECT_FLOAT_EQ(s->lod_bands[1], 20);
  EXPECT_FLOAT_EQ(s->lod_bands[2], 1500);
  EXPECT_TRUE(s->mouse_enabled);
  // An unknown name in the variable turns the upscaler off, even though the file chose fsr4. An
  // unknown name in the file leaves the value alone instead.
  EXPECT_EQ(s->upscaler, 0);
  // This override reaches effective_engine_fps only. The field that is written to the file keeps
  // 120, so a temporary override does not become the stored choice.
  EXPECT_EQ(s->engine_fps, 120);
  EXPECT_EQ(s->effective_engine_fps, 60);
  // Taken after the overrides: 3 from the variable, not 2 from the file.
  EXPECT_EQ(s->loaded_preset, 3);
}

TEST_F(SettingsFile, UpscalerVariableSetsItsName) {
  Env("TOVI_UPSCALER", "dlss");
  EXPECT_EQ(Loaded()->upscaler, 5);
}

TEST_F(SettingsFile, MissingFileGivesDefaultsSilently) {
  auto s = Loaded();
  // A missing file is a normal start, so not even the "Settings:" line appears.
  EXPECT_EQ(last_stdout, "");
  EXPECT_EQ(s->upscaler, 1);
  EXPECT_EQ(s->overlay_mask, 0x4Bu);
  EXPECT_FLOAT_EQ(s->far_clip, 10000000);
  EXPECT_EQ(s->output_width, 1920);
}

// Every field Save writes, set away from its default, comes back from Load
// (reals to the decimals written).
TEST_F(SettingsFile, SaveThenLoadReproducesEveryField) {
  // A value added here must lie in the range Load accepts, or it would come back clamped or as the
  // default. It must also need no more decimals than Save writes, because the comparison below is
  // exact.
  ToviSettings out;
  out.upscaler = 3;
  out.preset = 2;
  out.sharpen = false;
  out.sharpness = 1.25f;
  out.jitter = false;
  out.reactive = true;
  out.object_motion = false;
  out.reactive_scale = 3.5f;
  out.reactive_threshold = 0.75f;
  out.reactive_max = 0.5f;
  out.debug_view = 2;
  out.show_fps = true;
  out.fsr4_auto_exposure = false;
  out.fsr4_invert_jitter = true;
  out.output_res = 3;
  out.red_orb_multiplier = 2.5f;
  out.damage_dealt = 0.125f;
  out.damage_taken = 4;
  out.green_orb_multiplier = 50;
  out.blue_orb_multiplier = 0.2f;
  out.gold_orb_multiplier = 99.5f;
  // Alternating values reveal an index shifted by one, as do the distinct bands further down.
  for (size_t i = 0; i < out.cheats.size(); ++i) out.cheats[i] = i % 2;
  out.enemy_health_bar = true;
  out.overlay_mask = 0x35;
  out.overlay_scale = 250;
  out.overlay_corner = 3;
  out.overlay_opacity = 10;
  out.overlay_layout = 1;
  out.menu_tab = 2;
  out.display_mode = 2;
  out.vsync = false;
  out.fps_limit = 240;
  out.async_shaders = false;
  out.fsr1 = true;
  out.rcas = false;
  out.rcas_strength = 33;
  out.frames_queued = 2;
  out.render_resolution = 4;
  out.engine_fps = 60;
  out.deferred_readback = false;
  out.stale_readback = true;
  out.restart_unconfirmed = true;
  out.sensor_aim = 150;
  out.graffiti_guide_seen = true;
  out.lod_scale = 2.5f;
  out.region_lod = 0.5f;
  out.region_fade = 3;
  out.near_clip = 42.5f;
  out.far_clip = 123456;
  out.mip_lod_bias = -1.5f;
  const float bands[6] = {10, 20, 30, 40, 50, 60};
  for (int i = 0; i < 6; ++i) out.lod_bands[i] = bands[i];
  // First, middle and last slots, covering the two-digit names at both ends. An explicit 0 differs
  // from the unset -1, which the untouched slots keep and which must come back as well.
  out.bp[0] = 1;
  out.bp[9] = 0;
  out.bp[31] = 1;
  out.tri_states[2] = 0;
  out.tri_states[8] = 1;
  out.mouse_enabled = false;
  out.mouse_sensitivity = 7.5f;
  out.mouse_invert_y = true;
  out.mouse_smoothing = 0.25f;
  out.mouse_accel = 1.5f;
  out.mouse_deadzone = 0.35f;
  out.key_map = "w=up,s=down";
  out.live_resolution = -1;
  testing::internal::CaptureStdout();
  // Writes to the file named by TOVI_CONFIG and prints nothing on success.
  out.SaveRecord();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // A second record is filled from the file alone, so a field that Save leaves out shows its
  // default here.
  auto in = Loaded();
// Exact comparison, also for reals. The field's name is added to the failure message; for array
// elements it reads "[i]", without the number.
#define SAME(name) EXPECT_EQ(in->name.load(), out.name.load()) << #name
  SAME(upscaler);
  SAME(preset);
  SAME(sharpen);
  SAME(sharpness);
  SAME(jitter);
  SAME(reactive);
  SAME(object_motion);
  SAME(reactive_scale);
  SAME(reactive_threshold);
  SAME(reactive_max);
  SAME(debug_view);
  SAME(show_fps);
  SAME(fsr4_auto_exposure);
  SAME(fsr4_invert_jitter);
  SAME(output_res);
  SAME(red_orb_multiplier);
  SAME(damage_dealt);
  SAME(damage_taken);
  SAME(green_orb_multiplier);
  SAME(blue_orb_multiplier);
  SAME(gold_orb_multiplier);
  SAME(enemy_health_bar);
  SAME(overlay_mask);
  SAME(overlay_scale);
  SAME(overlay_corner);
  SAME(overlay_opacity);
  SAME(overlay_layout);
  SAME(menu_tab);
  SAME(display_mode);
  SAME(vsync);
  SAME(fps_limit);
  SAME(async_shaders);
  SAME(fsr1);
  SAME(rcas);
  SAME(rcas_strength);
  SAME(frames_queued);
  SAME(render_resolution);
  SAME(engine_fps);
  SAME(deferred_readback);
  SAME(stale_readback);
  SAME(restart_unconfirmed);
  SAME(sensor_aim);
  SAME(graffiti_guide_seen);
  SAME(lod_scale);
  SAME(region_lod);
  SAME(region_fade);
  SAME(near_clip);
  SAME(far_clip);
  SAME(mip_lod_bias);
  SAME(mouse_enabled);
  SAME(mouse_sensitivity);
  SAME(mouse_invert_y);
  SAME(mouse_smoothing);
  SAME(mouse_accel);
  SAME(mouse_deadzone);
  SAME(live_resolution);
  for (size_t i = 0; i < out.cheats.size(); ++i) SAME(cheats[i]);
  for (size_t i = 0; i < 6; ++i) SAME(lod_bands[i]);
  for (size_t i = 0; i < out.bp.size(); ++i) SAME(bp[i]);
  for (size_t i = 0; i < out.tri_states.size(); ++i) SAME(tri_states[i]);
#undef SAME
  // Plain text without load(), so SAME cannot be used for it.
  EXPECT_EQ(in->key_map, out.key_map);
}

TEST_F(SettingsFile, UnsetTriStatesAreNotWritten) {
  ToviSettings out;
  // Apply takes a key and a value as a file line would give them. The empty value leaves wqm
  // unset, and an unset switch must not be saved, or the next load would find a line for a choice
  // nobody made.
  out.Apply("wqm", "");
  out.Apply("bp05", "1");
  testing::internal::CaptureStdout();
  out.SaveRecord();
  testing::internal::GetCapturedStdout();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("wqm="), std::string::npos);
  // The newlines on both sides demand a complete line, not a part of a longer one.
  EXPECT_NE(text.str().find("\nbp05=1\n"), std::string::npos);
  EXPECT_EQ(text.str().find("bp06="), std::string::npos);
  // With start position 0, rfind can match only at the beginning, so this checks that the file
  // starts with the header and the first key. The default upscaler, 1, is written by name.
  EXPECT_EQ(text.str().rfind("# vlq settings (in-game menu: Insert / R3+L2)\nupscaler=fsr3\n", 0),
            0u);
}

TEST_F(SettingsFile, UnwritableFileIsReported) {
  setenv("TOVI_CONFIG", dir.c_str(), 1);  // a folder cannot be opened for writing
  ToviSettings out;
  testing::internal::CaptureStdout();
  // The failure shows as a printed line; the call itself returns normally.
  out.SaveRecord();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Settings: cannot write " + dir.string() + "\n");
}

// Random bytes, overlong lines and lines of every known key with garbage:
// loading never fails and the values stay in their ranges.
TEST_F(SettingsFile, DamagedFilesLoadWithFallbacks) {
  // The fixed seed gives the same numbers on each run, so a failure can be repeated.
  std::mt19937 random(11);
  const char *keys[] = {"preset",        "sharpness",     "overlay_corner", "display_mode",
                        "lod_bands",     "near_clip",     "output_res",     "bp01",
                        "rcas_strength", "mouse_deadzone"};
  for (int round = 0; round < 40; ++round) {
    std::string text;
    for (int line = 0; line < 30; ++line) {
      // About a third of the lines are 80 raw bytes, which may include zeros and line breaks. The
      // others reach a value parser, with a known key before printable characters from 32 to 126.
      if (random() % 3 == 0) {
        for (int i = 0; i < 80; ++i) text += char(random() % 256);
      } else {
        text += keys[random() % std::size(keys)];
        text += '=';
        for (int i = 0; i < int(random() % 2000); ++i) text += char(32 + random() % 95);
      }
      text += '\n';
    }
    Write(text);
    auto s = Loaded();
    // The limits are the ones the line table shows for clamped values, so code using the record
    // can rely on them whatever the file held.
    EXPECT_GE(s->preset, 0);
    EXPECT_LE(s->preset, 4);
    EXPECT_GE(s->sharpness, 0.0f);
    EXPECT_LE(s->sharpness, 2.0f);
    EXPECT_GE(s->near_clip, 1.0f);
    EXPECT_LE(s->near_clip, 100.0f);
    EXPECT_LE(s->overlay_corner, 3);
    for (auto &band : s->lod_bands) {
      EXPECT_GE(band, 1.0f);
      EXPECT_LE(band, 1000000.0f);
    }
  }
}

TEST(Settings, NamesAndRestartChecks) {
  // Numbers outside the list take the nearest end: 9 gives the last upscaler, -3 the first, and 7
  // the last preset.
  EXPECT_STREQ(ToviSettings::UpscalerName(9), "dlss");
  EXPECT_STREQ(ToviSettings::UpscalerName(-3), "off");
  EXPECT_STREQ(ToviSettings::PresetName(7), "Ultra Performance");
  EXPECT_FLOAT_EQ(ToviSettings::PresetScale(2), 1.7f);
  ToviSettings s;
  s.upscaler = 4;
  s.preset = 3;
  // Removed first, since a value inherited from the shell would change the next two results.
  unsetenv("TOVI_RENDER_RES");
  // Upscaler 4 renders at preset 0 whatever preset is chosen, so the chosen 3 causes no restart.
  EXPECT_EQ(s.RenderPreset(), 0);  // taa
  EXPECT_FALSE(s.ResolutionNeedsRestart());
  setenv("TOVI_RENDER_RES", "1", 1);
  EXPECT_EQ(s.RenderPreset(), 0);  // the preset at load
  // With the variable set, the resolution stays at the loaded preset, 0 in this record that was
  // never loaded. The chosen 3 differs from it and can take effect only after a restart.
  EXPECT_TRUE(s.ResolutionNeedsRestart());
  unsetenv("TOVI_RENDER_RES");
  EXPECT_FALSE(s.GraphicsNeedRestart());
  // Moving away from the default 120 is enough to ask for a restart.
  s.engine_fps = 60;
  EXPECT_TRUE(s.GraphicsNeedRestart());
}

TEST(Settings, UnsupportedUpscalersFallBackToFsr3) {
  ToviSettings s;
  s.upscaler = 3;
  testing::internal::CaptureStdout();
  // With the second argument false, choice 3 is replaced by 1 and the reason is both printed and
  // kept in upscaler_status.
  s.ConfigureUpscalerSupport(true, false);
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      "Upscaler: fsr411 unsupported on this GPU; falling back to FSR 3.1 before the first frame\n");
  EXPECT_EQ(s.upscaler, 1);
  EXPECT_STREQ(s.upscaler_status, "GPU does not support the selected FSR 4 shaders; using FSR 3.1");
  // Chosen anew, because the fallback above left the upscaler at 1.
  s.upscaler = 5;
  testing::internal::CaptureStdout();
  s.ConfigureDlssSupport(false, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Upscaler: DLSS unavailable (tovi_dlss.dll or nvngx_dlss.dll missing); falling back to "
            "FSR 3.1\n");
  // Without a reason from the caller, the printed line blames the missing libraries and the status
  // stays null, so a reader of dlss_status has to allow for null. A reason that is passed in is
  // kept there.
  EXPECT_EQ(s.dlss_status.load(), nullptr);
  s.ConfigureDlssSupport(false, "no NVIDIA GPU");
  EXPECT_STREQ(s.dlss_status, "no NVIDIA GPU");
}

}  // namespace
}  // namespace shim_settings_test
