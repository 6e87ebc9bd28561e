/*
 * Turns text settings into one record of atomics and back. Apply parses, limits and stores one
 * key, whether the text comes from the file or from the override table. LoadRecord takes the file
 * first, then the environment, and last copies the results into the loaded_ and run_ fields.
 * SaveRecord writes the live fields in forms Apply understands, using the same name tables, whose
 * positions are the stored numbers. The restart checks compare live fields with those copies. The
 * Configure methods replace an upscaler the machine cannot run, so the loaded choice must be in
 * place before they are called.
 */
#include "shim/settings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <strings.h>

#include "common/io_file.h"

namespace {

// The position is the number held in `upscaler`, and the methods below test 1 to 5 directly.
// Reordering the names would break those tests, while the file stays readable because it holds the
// name.
constexpr std::array<const char*, 6> UpscalerNames = {"off",    "fsr3", "fsr4",
                                                      "fsr411", "taa",  "dlss"};
constexpr std::array<const char*, 5> PresetNames = {"Native AA", "Quality", "Balanced",
                                                    "Performance", "Ultra Performance"};
// Shares its index with PresetNames: preset 2 is "Balanced" and 1.7.
constexpr std::array<float, 5> PresetScales = {1.0f, 1.5f, 1.7f, 2.0f, 3.0f};
constexpr std::array<const char*, 3> DisplayModeKeys = {"windowed", "borderless", "fullscreen"};
// The position is the bit number in overlay_mask. The initial mask 0x4B has bits 0, 1, 3 and 6
// set: fps, frametime, gpu and vram.
constexpr std::array<const char*, 7> OverlayKeys = {
    "overlay_fps", "overlay_frametime", "overlay_upscaler", "overlay_gpu",
    "overlay_cpu", "overlay_ram",       "overlay_vram"};
constexpr std::array<const char*, 7> CheatKeys = {
    "cheat_health", "cheat_magic",     "cheat_item",        "cheat_vornfire",
    "cheat_orbs",   "cheat_very_hard", "cheat_double_jumps"};

// Environment overrides, applied after the file in this order.
struct Override {
    const char* variable;
    const char* key;
};
// Each text goes through Apply under its key, so it meets the same limits as a line of the file.
// The result lands in the live field, so a later Save writes the override into the file.
constexpr Override Overrides[] = {
    {"TOVI_FSR_SHARPNESS", "sharpness"},
    {"TOVI_JITTER", "jitter"},
    {"TOVI_REACTIVE", "reactive"},
    {"TOVI_REACTIVE_SCALE", "reactive_scale"},
    {"TOVI_REACTIVE_THRESHOLD", "reactive_threshold"},
    {"TOVI_REACTIVE_MAX", "reactive_max"},
    {"TOVI_UPSCALE_PRESET", "preset"},
    {"TOVI_OBJECT_MOTION", "object_motion"},
    {"TOVI_ASYNC_SHADERS", "async_shaders"},
    {"TOVI_DEFERRED_READBACK", "deferred_readback"},
    {"TOVI_STALE_READBACK", "stale_readback"},
    {"TOVI_FSR1", "fsr1"},
    {"TOVI_RCAS", "rcas"},
    {"TOVI_FRAMES_AHEAD", "frames_queued"},
    {"TOVI_SHOW_FPS", "show_fps"},
    {"TOVI_SENSOR_AIM", "sensor_aim"},
    {"TOVI_MOUSE", "mouse_enabled"},
    {"TOVI_MOUSE_SENS", "mouse_sensitivity"},
    {"TOVI_MOUSE_INVERT_Y", "mouse_invert_y"},
    {"TOVI_MOUSE_SMOOTHING", "mouse_smoothing"},
    {"TOVI_MOUSE_ACCEL", "mouse_accel"},
    {"TOVI_MOUSE_DEADZONE", "mouse_deadzone"},
    {"TOVI_LOD_SCALE", "lod_scale"},
    {"TOVI_LOD_BANDS", "lod_bands"},
    {"TOVI_REGION_LOD", "region_lod"},
    {"TOVI_REGION_FADE", "region_fade"},
    {"TOVI_NEAR_CLIP", "near_clip"},
    {"TOVI_FAR_CLIP", "far_clip"},
    {"TOVI_MIP_LOD_BIAS", "mip_lod_bias"},
};

// The variable's text when it is set and not empty.
const char* NonEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

int ClampInt(int v, int low, int high) {
    return v < low ? low : v > high ? high : v;
}

// NaN reads as the low end.
float ClampReal(float v, float low, float high) {
    // Both comparisons are false for NaN, which is why the low end comes last. An infinity still
    // goes to the end it lies beyond.
    return v > high ? high : v >= low ? v : low;
}

// Finite values clamped, the rest replaced by `fallback`.
float FiniteOr(float v, float low, float high, float fallback) {
    // Text without a number has already been parsed as 0, which is finite, so it is clamped and
    // does not give `fallback`. For a range of 0.1 to 100 with fallback 1, "abc" gives 0.1, "500"
    // gives 100 and "inf" gives 1.
    return std::isfinite(v) ? ClampReal(v, low, high) : fallback;
}

// Exact, case-sensitive match; -1 when no name fits.
int IndexOf(std::string_view text, const auto& names) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (text == names[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace

// bp, tri_states and lod_bands have no initial values in the class, so they get them here. Loading
// overwrites only what the file or the environment names, and the rest keeps these.
ToviSettings::ToviSettings() {
    for (auto& entry : bp) {
        entry.store(Unset);
    }
    for (auto& entry : tri_states) {
        entry.store(Unset);
    }
    constexpr float bands[6] = {400, 750, 1500, 3500, 6000, 15000};
    for (size_t i = 0; i < lod_bands.size(); ++i) {
        lod_bands[i].store(bands[i]);
    }
}

ToviSettings& ToviSettings::Get() {
    static ToviSettings settings;
    return settings;
}

void ToviSettings::Load() {
    Get().LoadRecord();
}

void ToviSettings::Save() {
    Get().SaveRecord();
}

std::string ToviSettings::FileName() {
    const char* config = NonEmpty("TOVI_CONFIG");
    return config != nullptr ? config : "tovi.ini";
}

namespace {
// A decimal integer; values beyond int's range saturate, so the key's clamp
// sees them as too large or too small instead of as their low 32 bits.
int ParseInt(const char* text) {
    // Text that does not start with a number gives 0, and anything after the digits is ignored.
    // With a 64-bit long, 4294967297 becomes the largest int and a preset clamps it to 4; a bare
    // cast would have made it 1.
    const long value = std::strtol(text, nullptr, 10);
    if (value > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}
} // namespace

// Works out the integer, real and flag readings before looking at the key, and each branch uses
// the one it needs. A flag is on for any non-zero integer, so "1" and "-1" are on while "true" and
// an empty value are off. A key that matches no branch is ignored without a message.
void ToviSettings::Apply(std::string_view key, std::string_view value_view) {
    // The C parsers need a terminated string, which a view into the middle of a line does not
    // provide.
    const std::string value(value_view);
    const int n = ParseInt(value.c_str());
    const float real = std::strtof(value.c_str(), nullptr);
    const bool flag = n != 0;
    const bool empty = value.empty();

    if (key == "upscaler") {
        // An unknown name keeps the current upscaler, so a misspelt line in the file leaves the
        // default or an earlier line in force.
        if (const int index = IndexOf(value, UpscalerNames); index >= 0)
            upscaler = index;
    } else if (key == "preset") {
        preset = ClampInt(n, 0, 4);
    } else if (key == "sharpen") {
        sharpen = flag;
    } else if (key == "sharpness") {
        sharpness = ClampReal(real, 0.0f, 2.0f);
    } else if (key == "jitter") {
        jitter = flag;
    } else if (key == "reactive") {
        reactive = flag;
    } else if (key == "object_motion") {
        object_motion = flag;
    } else if (key == "reactive_scale") {
        reactive_scale = ClampReal(real, 0.0f, 16.0f);
    } else if (key == "reactive_threshold") {
        reactive_threshold = ClampReal(real, 0.0f, 1.0f);
    } else if (key == "reactive_max") {
        reactive_max = ClampReal(real, 0.0f, 1.0f);
    } else if (key == "debug_view") {
        debug_view = ClampInt(n, 0, 2);
    } else if (key == "show_fps") {
        show_fps = flag;
    } else if (key == "sensor_aim") {
        sensor_aim = ClampInt(n, 25, 200);
    } else if (key == "graffiti_guide_seen") {
        graffiti_guide_seen = flag;
    } else if (const int bit = IndexOf(key, OverlayKeys); bit >= 0) {
        // Changes one bit and leaves the other overlays as they are. overlay_gpu is position 3, so
        // turning it on in a mask of 0x43 adds 8 and gives 0x4B. The atomic operators keep a
        // change made to another bit at the same moment.
        if (flag) {
            overlay_mask |= 1u << bit;
        } else {
            overlay_mask &= ~(1u << bit);
        }
    } else if (key == "overlay_scale") {
        overlay_scale = ClampInt(n, 50, 300);
    } else if (key == "overlay_corner") {
        // A corner has no nearest neighbour worth clamping to, so a number outside 0 to 3 selects
        // the initial corner 1.
        overlay_corner = n >= 0 && n <= 3 ? n : 1;
    } else if (key == "overlay_opacity") {
        overlay_opacity = ClampInt(n, 0, 100);
    } else if (key == "overlay_layout") {
        overlay_layout = n == 1 ? 1 : 0;
    } else if (key == "menu_tab") {
        menu_tab = n >= 0 && n <= 3 ? n : 0;
    } else if (key == "red_orb_multiplier") {
        red_orb_multiplier = FiniteOr(real, 0.1f, 100.0f, 1.0f);
    } else if (key == "damage_dealt") {
        damage_dealt = FiniteOr(real, 0.1f, 100.0f, 1.0f);
    } else if (key == "damage_taken") {
        damage_taken = FiniteOr(real, 0.1f, 100.0f, 1.0f);
    } else if (key == "green_orb_multiplier") {
        green_orb_multiplier = FiniteOr(real, 0.1f, 100.0f, 1.0f);
    } else if (key == "blue_orb_multiplier") {
        blue_orb_multiplier = FiniteOr(real, 0.1f, 100.0f, 1.0f);
    } else if (key == "gold_orb_multiplier") {
        gold_orb_multiplier = FiniteOr(real, 0.1f, 100.0f, 1.0f);
    } else if (const int cheat = IndexOf(key, CheatKeys); cheat >= 0) {
        cheats[cheat] = flag ? 1 : 0;
    } else if (key == "enemy_health_bar") {
        enemy_health_bar = flag;
    } else if (key == "display_mode") {
        int mode = 0;
        // Case does not matter here, and any text other than these two words selects mode 0,
        // windowed.
        if (value.size() == 10 && strcasecmp(value.c_str(), "fullscreen") == 0) {
            mode = 2;
        } else if (value.size() == 10 && strcasecmp(value.c_str(), "borderless") == 0) {
            mode = 1;
        }
        display_mode = mode;
    } else if (key == "vsync") {
        vsync = flag;
    } else if (key == "fps_limit") {
        fps_limit = n == 30 || n == 60 || n == 120 || n == 240 ? n : 0;
    } else if (key == "async_shaders") {
        async_shaders = flag;
    } else if (key == "fsr1") {
        // Honoured like every other flag, so that what Save writes comes back.
        fsr1 = flag;
    } else if (key == "rcas") {
        rcas = flag;
    } else if (key == "rcas_strength") {
        rcas_strength = !empty && n >= 0 && n <= 100 ? n : 75;
    } else if (key == "frames_queued") {
        // An empty value must be tested by itself, because it parses as 0 and 0 is a valid
        // setting.
        frames_queued = empty ? 1 : n == 1 || n == 2 || n == 0 ? n : 1;
    } else if (key == "render_resolution") {
        const int index = IndexOf(value, ToviGraphics::Resolutions);
        render_resolution = index >= 0 ? index : 0;
    } else if (key == "engine_fps") {
        engine_fps = n == 60 || n == 240 ? n : 120;
    } else if (key == "deferred_readback") {
        deferred_readback = flag;
    } else if (key == "stale_readback") {
        stale_readback = flag;
    } else if (key == "restart_unconfirmed") {
        restart_unconfirmed = flag;
    } else if (key == "fsr4_auto_exposure") {
        fsr4_auto_exposure = flag;
    } else if (key == "fsr4_invert_jitter") {
        fsr4_invert_jitter = flag;
    } else if (key == "output_res") {
        // The text must equal a listed size exactly: "2560x1440" stores index 2 together with its
        // width and height. An unlisted size changes none of the three, so they keep describing
        // the same entry.
        for (size_t i = 0; i < ToviGraphics::OutputSizes.size(); ++i) {
            const auto [w, h] = ToviGraphics::OutputSizes[i];
            if (value == std::to_string(w) + "x" + std::to_string(h)) {
                output_res = static_cast<int>(i);
                output_width = w;
                output_height = h;
            }
        }
    } else if (key == "live_resolution") {
        // Three states: -1 for "auto", 1 for a positive number, 0 for the rest. SaveRecord writes
        // the same three forms.
        live_resolution = value == "auto" ? -1 : n > 0 ? 1 : 0;
    } else if (key.size() == 4 && key.substr(0, 2) == "bp" && key[2] >= '0' && key[2] <= '9' &&
               key[3] >= '0' && key[3] <= '9') {
        // The file counts from 01 and the array from 0, so "bp07" sets bp[6]. Numbers 00 and 33 to
        // 99 are accepted as keys but store nothing, and an empty value leaves the entry alone.
        const int index = (key[2] - '0') * 10 + (key[3] - '0');
        if (index >= 1 && index <= 32 && !empty) {
            bp[index - 1] = flag ? 1 : 0;
        }
    } else if (const int tri = IndexOf(key, TriStateKeys); tri >= 0) {
        // Unlike the bp keys, an empty value here puts the switch back to Unset.
        tri_states[tri] = empty ? Unset : flag ? 1 : 0;
    } else if (key == "lod_scale") {
        lod_scale = FiniteOr(real, 0.25f, 4.0f, 1.0f);
    } else if (key == "region_lod") {
        region_lod = FiniteOr(real, 0.0f, 1.0f, 1.0f);
    } else if (key == "region_fade") {
        region_fade = FiniteOr(real, 0.25f, 4.0f, 1.0f);
    } else if (key == "near_clip") {
        near_clip = FiniteOr(real, 1.0f, 100.0f, 10.0f);
    } else if (key == "far_clip") {
        far_clip = FiniteOr(real, 1000.0f, 10000000.0f, 10000000.0f);
    } else if (key == "lod_bands") {
        // Reads up to six numbers separated by commas or blanks and stops at the first place
        // without one, leaving the remaining bands untouched. From the initial bands, "500,900"
        // gives 500, 900, 1500, 3500, 6000, 15000: after 900 the text is at its end, strtod
        // consumes nothing and the loop breaks.
        const char* at = value.c_str();
        for (auto& band : lod_bands) {
            char* end = nullptr;
            const double number = std::strtod(at, &end);
            if (end == at) {
                break;
            }
            band = std::isfinite(number) ? ClampReal(static_cast<float>(number), 1.0f, 1000000.0f)
                                         : 400.0f;
            at = *end == ',' ? end + 1 : end;
        }
    } else if (key == "mip_lod_bias") {
        mip_lod_bias = FiniteOr(real, -3.0f, 3.0f, 0.0f);
    } else if (key == "mouse_enabled") {
        mouse_enabled = flag;
    } else if (key == "mouse_invert_y") {
        mouse_invert_y = flag;
    } else if (key == "mouse_sensitivity") {
        // Without the test an empty value would parse as 0 and be clamped to 0.05 instead of
        // giving the neutral 1.
        mouse_sensitivity = empty ? 1.0f : ClampReal(real, 0.05f, 10.0f);
    } else if (key == "mouse_smoothing") {
        mouse_smoothing = ClampReal(real, 0.0f, 0.95f);
    } else if (key == "mouse_accel") {
        mouse_accel = ClampReal(real, 0.0f, 2.0f);
    } else if (key == "mouse_deadzone") {
        mouse_deadzone = ClampReal(real, 0.0f, 0.5f);
    } else if (key == "key_map") {
        // The text is stored unparsed. This is a plain string, not an atomic, so this key must not
        // be applied while another thread reads key_map.
        key_map = value;
    }
}

// A file that cannot be opened is no error: the fields keep their values, and the overrides and
// the copies at the end are still made.
void ToviSettings::LoadRecord() {
    const std::string name = FileName();
    if (FILE* file = Common::FS::OpenStreamForReading(name, false)) {
        char line[1024];
        while (std::fgets(line, sizeof line, file) != nullptr) {
            size_t length = std::strlen(line);
            // Also removes the carriage return of files with Windows line ends; left in place,
            // "fsr3\r" would match no upscaler name. Blanks elsewhere stay, so "vsync =1" has the
            // key "vsync " and is ignored.
            while (length > 0 && std::strchr(" \t\r\n", line[length - 1]) != nullptr) {
                --length;
            }
            const std::string_view text(line, length);
            // Only the first equals sign splits the line, so a value may contain more of them.
            const size_t equals = text.find('=');
            if (text.empty() || text[0] == '#' || equals == std::string_view::npos) {
                continue;
            }
            Apply(text.substr(0, equals), text.substr(equals + 1));
        }
        std::fclose(file);
        std::printf("Settings: %s\n", name.c_str());
    }

    // Kept out of the table because a bad name acts differently here: an unknown or empty text
    // selects 0, "off", where Apply would keep the file's choice.
    if (const char* chosen = std::getenv("TOVI_UPSCALER")) {
        const int index = IndexOf(std::string_view(chosen), UpscalerNames);
        upscaler = index >= 0 ? index : 0;
    }
    for (const Override& entry : Overrides) {
        if (const char* value = NonEmpty(entry.variable)) {
            Apply(entry.key, value);
        }
    }

    // Must follow both the file and the overrides, so that the copies hold what this run really
    // starts with. Taken before the overrides, a file preset of 1 with TOVI_UPSCALE_PRESET=2 would
    // look like a later change by the player and ask for a restart.
    loaded_preset = preset.load();
    loaded_upscaler = upscaler.load();
    loaded_object_motion = object_motion.load();
    loaded_output_res = output_res.load();
    loaded_live_resolution = live_resolution.load();
    run_render_resolution = render_resolution.load();
    run_engine_fps = engine_fps.load();
    run_deferred_readback = deferred_readback.load();
    run_stale_readback = stale_readback.load();
    // This variable sets only the effective rate. With 60 in the file and 240 in the variable, the
    // run uses 240 while engine_fps and run_engine_fps stay 60, so Save keeps the player's 60 and
    // no restart is reported.
    if (const char* fps = NonEmpty("TOVI_ENGINE_FPS")) {
        const int value = ParseInt(fps);
        effective_engine_fps = value == 60 || value == 240 ? value : 120;
    } else {
        effective_engine_fps = engine_fps.load();
    }
}

// Opening truncates the old file, so comments and unknown keys in it are lost. The fields are read
// one after another without a lock; a change made during the save may or may not be included.
void ToviSettings::SaveRecord() const {
    const std::string name = FileName();
    FILE* f = Common::FS::OpenStreamForWriting(name, Common::FS::WriteMode::Truncate, false);
    if (f == nullptr) {
        std::printf("Settings: cannot write %s\n", name.c_str());
        return;
    }
    auto flag = [f](const char* key, bool value) {
        std::fprintf(f, "%s=%d\n", key, value ? 1 : 0);
    };
    auto integer = [f](const char* key, int value) { std::fprintf(f, "%s=%d\n", key, value); };
    // The format fixes how many decimals survive: a sharpness of 0.333 is written as 0.33 and
    // loads as that.
    auto real = [f](const char* key, const char* format, float value) {
        std::fprintf(f, "%s=", key);
        std::fprintf(f, format, static_cast<double>(value));
        std::fputc('\n', f);
    };

    std::fprintf(f, "# vlq settings (in-game menu: Insert / R3+L2)\n");
    std::fprintf(f, "upscaler=%s\n", UpscalerName(upscaler));
    integer("preset", preset);
    flag("sharpen", sharpen);
    real("sharpness", "%.2f", sharpness);
    flag("jitter", jitter);
    flag("reactive", reactive);
    flag("object_motion", object_motion);
    real("reactive_scale", "%.2f", reactive_scale);
    real("reactive_threshold", "%.2f", reactive_threshold);
    real("reactive_max", "%.2f", reactive_max);
    integer("debug_view", debug_view);
    flag("show_fps", show_fps);
    flag("fsr4_auto_exposure", fsr4_auto_exposure);
    flag("fsr4_invert_jitter", fsr4_invert_jitter);

    // The clamp keeps the index inside the table. The size is taken from output_res, not from
    // output_width and output_height.
    const auto [w, h] = ToviGraphics::OutputSizes[ClampInt(output_res, 0, 3)];
    std::fprintf(f, "output_res=%dx%d\n", w, h);

    real("red_orb_multiplier", "%.3f", red_orb_multiplier);
    real("damage_dealt", "%.3f", damage_dealt);
    real("damage_taken", "%.3f", damage_taken);
    real("green_orb_multiplier", "%.3f", green_orb_multiplier);
    real("blue_orb_multiplier", "%.3f", blue_orb_multiplier);
    real("gold_orb_multiplier", "%.3f", gold_orb_multiplier);

    for (size_t i = 0; i < CheatKeys.size(); ++i) {
        flag(CheatKeys[i], cheats[i] != 0);
    }
    flag("enemy_health_bar", enemy_health_bar);

    for (size_t bit = 0; bit < OverlayKeys.size(); ++bit) {
        // Moves the overlay's bit to the bottom: 0x4B >> 3 is 9, whose lowest bit is 1, so
        // overlay_gpu is written as on.
        flag(OverlayKeys[bit], (overlay_mask.load() >> bit) & 1);
    }
    integer("overlay_scale", overlay_scale);
    integer("overlay_corner", overlay_corner);
    integer("overlay_opacity", overlay_opacity);
    integer("overlay_layout", overlay_layout);
    integer("menu_tab", menu_tab);

    std::fprintf(f, "display_mode=%s\n", DisplayModeKeys[ClampInt(display_mode, 0, 2)]);
    flag("vsync", vsync);
    integer("fps_limit", fps_limit);
    flag("async_shaders", async_shaders);
    flag("fsr1", fsr1);
    flag("rcas", rcas);
    integer("rcas_strength", rcas_strength);
    integer("frames_queued", frames_queued);
    // The %s needs terminated text, which data() gives here because the views in the table cover
    // whole string literals.
    std::fprintf(f, "render_resolution=%s\n",
                 ToviGraphics::Resolutions[ClampInt(render_resolution, 0, 5)].data());
    integer("engine_fps", engine_fps);
    flag("deferred_readback", deferred_readback);
    flag("stale_readback", stale_readback);
    flag("restart_unconfirmed", restart_unconfirmed);

    integer("sensor_aim", sensor_aim);
    flag("graffiti_guide_seen", graffiti_guide_seen);

    real("lod_scale", "%.3f", lod_scale);
    real("region_lod", "%.3f", region_lod);
    real("region_fade", "%.3f", region_fade);
    real("near_clip", "%.3f", near_clip);
    real("far_clip", "%.0f", far_clip);
    real("mip_lod_bias", "%.3f", mip_lod_bias);
    // Written in the comma form the lod_bands parser reads. Fractions are rounded away, so 1500.6
    // comes back as 1501.
    std::fprintf(f, "lod_bands=%.0f,%.0f,%.0f,%.0f,%.0f,%.0f\n",
                 static_cast<double>(lod_bands[0].load()), static_cast<double>(lod_bands[1].load()),
                 static_cast<double>(lod_bands[2].load()), static_cast<double>(lod_bands[3].load()),
                 static_cast<double>(lod_bands[4].load()),
                 static_cast<double>(lod_bands[5].load()));

    for (size_t i = 0; i < bp.size(); ++i) {
        // An Unset entry must be left out. Written as -1 it would load as 1, because Apply takes
        // any non-zero number as on.
        if (bp[i] != Unset) {
            std::fprintf(f, "bp%02zu=%d\n", i + 1, bp[i].load());
        }
    }
    for (size_t i = 0; i < TriStateKeys.size(); ++i) {
        // Left out for the same reason; a missing line loads as Unset.
        if (tri_states[i] != Unset) {
            integer(TriStateKeys[i], tri_states[i]);
        }
    }

    flag("mouse_enabled", mouse_enabled);
    real("mouse_sensitivity", "%.2f", mouse_sensitivity);
    flag("mouse_invert_y", mouse_invert_y);
    real("mouse_smoothing", "%.2f", mouse_smoothing);
    real("mouse_accel", "%.2f", mouse_accel);
    real("mouse_deadzone", "%.2f", mouse_deadzone);
    std::fprintf(f, "key_map=%s\n", key_map.c_str());
    // Read once, so both tests below see the same value.
    const int live = live_resolution;
    std::fprintf(f, "live_resolution=%s\n", live == -1 ? "auto" : live == 1 ? "1" : "0");
    std::fclose(f);
}

const char* ToviSettings::UpscalerName(int index) {
    // Out-of-range numbers give the nearest name: -3 is "off" and 9 is "dlss".
    return UpscalerNames[ClampInt(index, 0, 5)];
}

const char* ToviSettings::PresetName(int p) {
    return PresetNames[ClampInt(p, 0, 4)];
}

float ToviSettings::PresetScale(int p) {
    return PresetScales[ClampInt(p, 0, 4)];
}

bool ToviSettings::FixedRenderSession() {
    return NonEmpty("TOVI_RENDER_RES") != nullptr;
}

// A fixed render session stays with the preset it was loaded with, whatever the menu changes.
// Otherwise upscaler 4, "taa", forces preset 0, whose scale is 1, and the others follow the live
// preset.
int ToviSettings::RenderPreset() const {
    if (FixedRenderSession()) {
        return loaded_preset;
    }
    return upscaler == 4 ? 0 : preset.load();
}

// Only a fixed render session can need a restart here. A change of upscaler counts when it
// switches between "off" and the others or to or from "taa": going from 1 to 5 needs none, from 1
// to 4 does.
bool ToviSettings::ResolutionNeedsRestart() const {
    if (!FixedRenderSession()) {
        return false;
    }
    const int now = upscaler, then = loaded_upscaler;
    return preset != loaded_preset || output_res != loaded_output_res ||
           ((now == 0) != (then == 0)) || ((now == 4) != (then == 4));
}

// Compares values, not edits, so setting an option back to what the run started with clears the
// request.
bool ToviSettings::GraphicsNeedRestart() const {
    return render_resolution != run_render_resolution || engine_fps != run_engine_fps ||
           deferred_readback != run_deferred_readback || stale_readback != run_stale_readback;
}

// FSR 4.1.1 counts as supported only together with FSR 4, so (false, true) stores false for both.
// The fallback overwrites the chosen upscaler itself, and a later Save therefore writes "fsr3".
void ToviSettings::ConfigureUpscalerSupport(bool fsr4, bool fsr411) {
    fsr4_supported = fsr4;
    fsr411_supported = fsr4 && fsr411;
    const int chosen = upscaler;
    if ((chosen == 2 && !fsr4) || (chosen == 3 && !(fsr4 && fsr411))) {
        upscaler_status = "GPU does not support the selected FSR 4 shaders; using FSR 3.1";
        std::printf("Upscaler: %s unsupported on this GPU; falling back to FSR 3.1 before the "
                    "first frame\n",
                    UpscalerName(chosen));
        upscaler = 1;
    }
}

// dlss_status points into dlss_reason, so the reason is stored first and the text lasts only until
// the next call. A null or empty reason leaves the status null even though DLSS is unavailable.
void ToviSettings::ConfigureDlssSupport(bool available, const char* reason) {
    dlss_supported = available;
    dlss_reason = reason != nullptr ? reason : "";
    if (available) {
        dlss_status = nullptr;
        return;
    }
    dlss_status = dlss_reason.empty() ? nullptr : dlss_reason.c_str();
    if (upscaler == 5) {
        std::printf("Upscaler: DLSS unavailable (%s); falling back to FSR 3.1\n",
                    dlss_reason.empty() ? "tovi_dlss.dll or nvngx_dlss.dll missing"
                                        : dlss_reason.c_str());
        upscaler = 1;
    }
}

// Reads the live field, so a change in the menu shows at the next call.
bool ToviVsync() {
    return ToviSettings::Get().vsync;
}

int ToviFpsLimit() {
    return ToviSettings::Get().fps_limit;
}
