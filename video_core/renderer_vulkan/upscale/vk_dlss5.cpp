/*
 * Keeps the settings, status and model folder of an image-enhancement pass, and holds the typed
 * parameter table and build limiter that go with its model. Wanted() searches for the model once;
 * a hit records the folder, loads the settings file from it and enters Starting, from which
 * Disable leads to Off, as Shutdown does from Running. Settings and status are shared under one
 * mutex, and a generation number tells readers when a settings change calls for a new model.
 * Settings are saved in the model's folder, so saving has no effect until one is found.
 */
#include "video_core/renderer_vulkan/upscale/vk_dlss5.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>

#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/renderer_vulkan/device/vk_upscaler_switches.h"

namespace Vulkan::Dlss5 {

std::atomic<u64> g_resolves{0};
std::atomic<u64> g_last_decode_ms{0};

namespace {

// The status text after a failed search; the two file names have to match the ones IsModelFolder
// tests.
constexpr const char* kNotFoundText = "Not found: put nvngx_dlssnr.dll and nvngx.dll_dlssnr.dll "
                                      "in the dlss5 folder next to orvane.exe.";
constexpr const char* kSettingsFileName = "dlss5-settings.ini";
// The leading '#' makes ParseSettingsText skip this line when the file is read back.
constexpr const char* kSettingsHeader =
    "# DLSS 5 panel settings (Page Up in game). Deleting this file restores the defaults.";

// The pass's process-wide state.
struct Dlss5State {
    std::mutex state_mutex; // status, settings, model folder text
    std::mutex file_mutex;  // writes of the settings file
    // Repeats status.state so that RunningState can read it without the lock; writes still happen
    // under state_mutex.
    std::atomic<s32> state{0};
    Status status;
    Settings settings;
    // Raised when the model has to be built anew, not for every settings change: ToggleEnabled
    // leaves it alone.
    std::atomic<u32> generation{0};
    // Empty until the search succeeds, which WriteSettingsFile takes as having nowhere to save.
    std::filesystem::path model_folder;
    // Taken before state_mutex wherever both are held, since Search locks state_mutex while its
    // caller holds this one. Code that holds state_mutex therefore must not call Wanted.
    std::mutex search_mutex; // the model search, run once
    bool searched = false;
    bool found = false;
};

// The object is created on first use and deliberately not deleted, so its mutexes stay usable for
// calls made while static objects are being destroyed at exit.
Dlss5State& Pass() {
    static Dlss5State* const pass = new Dlss5State;
    return *pass;
}

// Under the state mutex.
void EnterState(Dlss5State& pass, State state, std::string text) {
    // The atomic and the status copy change together, so RunningState and GetStatus agree.
    pass.state.store(static_cast<s32>(state));
    pass.status.state = static_cast<s32>(state);
    pass.status.text = std::move(text);
}

// The fields from `style` to `mv_mode`, which shape the model; floats equal
// only when neither is NaN.
bool ModelFieldsEqual(const Settings& a, const Settings& b) {
    // Fields left out here, such as `enabled`, `passes` or `transfer`, can change without a new
    // generation. A NaN in one of these floats makes each SetSettings call count as a change.
    return a.style == b.style && a.intensity == b.intensity &&
           a.local_structure == b.local_structure && a.local_tone == b.local_tone &&
           a.skin_follows == b.skin_follows && a.skin_structure == b.skin_structure &&
           a.auto_mask == b.auto_mask && a.preset == b.preset &&
           a.ui_correction == b.ui_correction && a.mv_mode == b.mv_mode;
}

// Copies the folder under the state mutex and lets go before touching the disk, so readers of
// settings and status don't wait for the file. Callers must not hold the state mutex.
void WriteSettingsFile(Dlss5State& pass, const Settings& settings) {
    std::filesystem::path folder;
    {
        std::scoped_lock lock{pass.state_mutex};
        folder = pass.model_folder;
    }
    if (folder.empty()) {
        return;
    }
    std::scoped_lock lock{pass.file_mutex};
    Common::FS::ReplaceFile(folder / kSettingsFileName, SettingsFileText(settings));
}

// A missing file leaves the current settings alone. An existing one replaces them all, so a key it
// lacks goes back to its default instead of keeping the value in memory.
void ReadSettingsFile(Dlss5State& pass, const std::filesystem::path& folder) {
    const std::optional<std::string> text = Common::FS::ReadRegularFile(folder / kSettingsFileName);
    if (!text) {
        return;
    }
    const Settings settings = ParseSettingsText(*text);
    std::scoped_lock lock{pass.state_mutex};
    pass.settings = settings;
}

// Both files have to be present. The error_code overloads turn an unreadable path into false
// instead of an exception.
bool IsModelFolder(const std::filesystem::path& folder) {
    std::error_code error;
    return std::filesystem::is_regular_file(folder / "nvngx.dll_dlssnr.dll", error) &&
           std::filesystem::is_regular_file(folder / "nvngx_dlssnr.dll", error);
}

// The model search for upscaler mode `mode` from the working directory
// `cwd`; sets the state and reads the settings file when found.
bool Search(Dlss5State& pass, int mode, const std::filesystem::path& cwd) {
    // This exit and the one for the switch below leave state and status as they were; NotFound is
    // reported only after the folders were really tried.
    if (mode != 1) {
        return false;
    }
    if (Common::Switch::BeginsWith(Common::Switch::Env("ORVANE_DLSS5"), '0')) {
        LOG_INFO(Render_Vulkan, "DLSS 5: off (ORVANE_DLSS5=0)");
        return false;
    }
    // Tried in order, and the first folder holding both files wins. A configured directory that
    // doesn't qualify falls through to the other two.
    std::vector<std::filesystem::path> candidates;
    const char* dir = Common::Switch::Env("ORVANE_DLSS5_DIR");
    if (dir != nullptr && dir[0] != '\0') {
        candidates.emplace_back(dir);
    }
    candidates.push_back(cwd / "dlss5");
    // Two levels up: from /a/b/c the candidates are /a/b/c/dlss5 and then /a/dlss5. With an empty
    // `cwd` both are the relative path dlss5.
    candidates.push_back(cwd.parent_path().parent_path() / "dlss5");
    for (const std::filesystem::path& candidate : candidates) {
        if (candidate.empty() || !IsModelFolder(candidate)) {
            continue;
        }
        std::error_code error;
        std::filesystem::path folder = std::filesystem::weakly_canonical(candidate, error);
        // On an error weakly_canonical returns an empty path, so the candidate is used as it was
        // given.
        if (error) {
            folder = candidate;
        }
        {
            // This lock ends with its block because ReadSettingsFile takes the same non-recursive
            // mutex.
            std::scoped_lock lock{pass.state_mutex};
            pass.model_folder = folder;
            pass.status.model_folder = folder.string();
        }
        ReadSettingsFile(pass, folder);
        LOG_INFO(Render_Vulkan, "DLSS 5: found in {} (unofficial model - private use)",
                 folder.string());
        // Starting is entered last, so whoever sees that state finds the folder and the saved
        // settings already in place.
        std::scoped_lock lock{pass.state_mutex};
        EnterState(pass, State::Starting, "Starting...");
        return true;
    }
    LOG_INFO(Render_Vulkan, "DLSS 5: not found - DLSS 4.5 alone (put {} and {} in {})",
             "nvngx_dlssnr.dll", "nvngx.dll_dlssnr.dll", "dlss5");
    std::scoped_lock lock{pass.state_mutex};
    EnterState(pass, State::NotFound, kNotFoundText);
    return false;
}

// A failure gives an empty path instead of an exception, and Search then tries relative folders.
std::filesystem::path WorkingDirectory() {
    std::error_code error;
    std::filesystem::path cwd = std::filesystem::current_path(error);
    return error ? std::filesystem::path{} : cwd;
}

// Removes every blank (code 32) of `text`.
std::string WithoutBlanks(std::string text) {
    // Tabs and a carriage return stay. After a number a carriage return is harmless, as parsing
    // stops there, but a tab beside a key makes that key unknown.
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

// The general form with six significant digits, as a text stream writes it.
std::string FloatText(float value) {
    // For example, 1.0 becomes "1" and 0.1234567 becomes "0.123457".
    std::ostringstream out;
    out << value;
    return out.str();
}

u64 Bits(double value) {
    return std::bit_cast<u64>(value);
}

} // namespace

// --- settings -------------------------------------------------------------

Settings DefaultSettings() {
    return Settings{};
}

Settings GetSettings() {
    Dlss5State& pass = Pass();
    std::scoped_lock lock{pass.state_mutex};
    return pass.settings;
}

// Stores the values as given: the clamping in ParseSettingsText covers what is read from the file,
// so callers pass values already in range.
void SetSettings(const Settings& settings, bool rebuild, bool save) {
    Dlss5State& pass = Pass();
    bool changed = false;
    {
        std::scoped_lock lock{pass.state_mutex};
        // Compared before the old settings are overwritten, under the same lock, so a change made
        // by another thread in between can't be missed.
        changed = !ModelFieldsEqual(pass.settings, settings);
        pass.settings = settings;
    }
    if (rebuild || changed) {
        // Raised after the settings are stored, so a Snapshot that returns the new number also
        // returns settings at least that new.
        pass.generation.fetch_add(1);
    }
    if (save) {
        WriteSettingsFile(pass, settings);
    }
}

// Flips the flag under the lock so that two simultaneous toggles don't cancel into one, then saves
// a copy after unlocking because WriteSettingsFile locks the same mutex. The generation stays, as
// the flag doesn't shape the model.
bool ToggleEnabled() {
    Dlss5State& pass = Pass();
    Settings copy;
    {
        std::scoped_lock lock{pass.state_mutex};
        pass.settings.enabled = !pass.settings.enabled;
        copy = pass.settings;
    }
    WriteSettingsFile(pass, copy);
    return copy.enabled;
}

u32 SettingsGeneration() {
    return Pass().generation.load();
}

// Starts from the defaults, so missing and unknown keys change nothing; when a key is repeated,
// the last line wins. Values are clamped rather than rejected: "intensity = 2.5" gives 1.0 and
// "preset = 20" gives 15.
Settings ParseSettingsText(const std::string& text) {
    Settings s = DefaultSettings();
    std::istringstream lines{text};
    std::string line;
    while (std::getline(lines, line, '\n')) {
        const size_t equals = line.find('=');
        // The empty test comes first, so line[0] is read only from a line that has a character.
        if (line.empty() || equals == std::string::npos || line[0] == '#') {
            continue;
        }
        const std::string key = WithoutBlanks(line.substr(0, equals));
        const std::string value = WithoutBlanks(line.substr(equals + 1));
        // Both readings are made up front and the key picks one. The integer reading stops at a
        // decimal point, so "enabled = 0.9" reads as 0 and turns the flag off.
        const double real = std::strtod(value.c_str(), nullptr);
        // Keeps the low 32 bits before clamping, so 4294967297 counts as 1.
        const s32 whole =
            static_cast<s32>(static_cast<u32>(std::strtoll(value.c_str(), nullptr, 10)));
        const auto clamp_float = [&](float& field, float low, float high) {
            // NaN stays out of range: it becomes the low end.
            const float v = static_cast<float>(real);
            // std::clamp would hand NaN back unchanged, because both of its comparisons are false
            // for it. Infinity needs no such test and ends at `high`.
            field = std::isnan(v) ? low : std::clamp(v, low, high);
        };
        const auto clamp_int = [&](s32& field, s32 low, s32 high) {
            field = std::clamp(whole, low, high);
        };
        if (key == "enabled") {
            // Flags are numbers: any nonzero value is on, while the word "true" has no digits,
            // reads as 0 and is off.
            s.enabled = whole != 0;
        } else if (key == "style") {
            clamp_int(s.style, 0, 2);
        } else if (key == "intensity") {
            clamp_float(s.intensity, 0.0f, 1.0f);
        } else if (key == "local_structure") {
            clamp_float(s.local_structure, 0.0f, 1.0f);
        } else if (key == "local_tone") {
            clamp_float(s.local_tone, 0.0f, 1.0f);
        } else if (key == "skin_follows") {
            s.skin_follows = whole != 0;
        } else if (key == "skin_structure") {
            clamp_float(s.skin_structure, 0.0f, 1.0f);
        } else if (key == "auto_mask") {
            s.auto_mask = whole != 0;
        } else if (key == "preset") {
            clamp_int(s.preset, 0, 15);
        } else if (key == "ui_correction") {
            s.ui_correction = whole != 0;
        } else if (key == "mv_mode") {
            clamp_int(s.mv_mode, 0, 2);
        } else if (key == "video") {
            s.video = whole != 0;
        } else if (key == "video_depth") {
            clamp_float(s.video_depth, 0.0f, 1.0f);
        } else if (key == "video_fresh") {
            s.video_fresh = whole != 0;
        } else if (key == "passes") {
            // Text without a number counts as 0 and ends at the low bound, here 1, rather than at
            // the default; likewise `saturation` becomes 0.5 and `max_ratio` 1.1.
            clamp_int(s.passes, 1, 3);
        } else if (key == "transfer") {
            clamp_float(s.transfer, 0.0f, 1.5f);
        } else if (key == "colour") {
            clamp_float(s.colour, 0.0f, 1.0f);
        } else if (key == "saturation") {
            clamp_float(s.saturation, 0.5f, 1.5f);
        } else if (key == "max_ratio") {
            clamp_float(s.max_ratio, 1.1f, 8.0f);
        } else if (key == "compare") {
            s.compare = whole != 0;
        } else if (key == "split") {
            clamp_float(s.split, 0.0f, 1.0f);
        }
    }
    return s;
}

// Writes the same keys that ParseSettingsText accepts, so a new field has to be added in both
// places to survive a restart. The blanks around '=' are removed on reading, and floats come back
// rounded to six digits.
std::string SettingsFileText(const Settings& s) {
    std::ostringstream out;
    const auto b = [](bool v) { return v ? "1" : "0"; };
    out << kSettingsHeader << '\n';
    out << "enabled = " << b(s.enabled) << '\n';
    out << "style = " << s.style << '\n';
    out << "intensity = " << FloatText(s.intensity) << '\n';
    out << "local_structure = " << FloatText(s.local_structure) << '\n';
    out << "local_tone = " << FloatText(s.local_tone) << '\n';
    out << "skin_follows = " << b(s.skin_follows) << '\n';
    out << "skin_structure = " << FloatText(s.skin_structure) << '\n';
    out << "auto_mask = " << b(s.auto_mask) << '\n';
    out << "preset = " << s.preset << '\n';
    out << "ui_correction = " << b(s.ui_correction) << '\n';
    out << "mv_mode = " << s.mv_mode << '\n';
    out << "video = " << b(s.video) << '\n';
    out << "video_depth = " << FloatText(s.video_depth) << '\n';
    out << "video_fresh = " << b(s.video_fresh) << '\n';
    out << "passes = " << s.passes << '\n';
    out << "transfer = " << FloatText(s.transfer) << '\n';
    out << "colour = " << FloatText(s.colour) << '\n';
    out << "saturation = " << FloatText(s.saturation) << '\n';
    out << "max_ratio = " << FloatText(s.max_ratio) << '\n';
    out << "compare = " << b(s.compare) << '\n';
    out << "split = " << FloatText(s.split) << '\n';
    return out.str();
}

// --- states ---------------------------------------------------------------

bool Wanted() {
    Dlss5State& pass = Pass();
    // Held through the whole search, so a second caller waits for the result instead of reading
    // `found` too early. A failed search is remembered as well: files added later aren't noticed
    // while the process runs.
    std::scoped_lock lock{pass.search_mutex};
    if (!pass.searched) {
        pass.searched = true;
        pass.found = Search(pass, Dlss::Mode(), WorkingDirectory());
    }
    return pass.found;
}

Status GetStatus() {
    Dlss5State& pass = Pass();
    std::scoped_lock lock{pass.state_mutex};
    return pass.status;
}

// The list is the same whether or not a model was found, so the caller decides if it applies.
// Being static, it stays valid after the call.
const std::vector<const char*>& DeviceExtensions() {
    static const std::vector<const char*> extensions{"VK_NVX_binary_import",
                                                     "VK_NVX_image_view_handle"};
    return extensions;
}

void DeviceCreated(vk::Instance, vk::PhysicalDevice, vk::Device) {}

void Disable(const std::string& reason) {
    // Asked before the state mutex is taken, since a first call runs the search, which locks that
    // mutex itself.
    if (!Wanted()) {
        return;
    }
    Dlss5State& pass = Pass();
    std::scoped_lock lock{pass.state_mutex};
    // Only Starting can be turned off this way. The first reason stands, because a second call
    // finds Off and returns, and a running pass is left to Shutdown.
    if (pass.state.load() != static_cast<s32>(State::Starting)) {
        return;
    }
    LOG_WARNING(Render_Vulkan, "DLSS 5: off - {}", reason);
    EnterState(pass, State::Off, "Off: " + reason);
}

void Shutdown() {
    Dlss5State& pass = Pass();
    {
        // Released before the hook below is called, so the hook may itself use Snapshot or
        // EditStatus. A second Shutdown finds Off and returns, so the hook isn't run twice.
        std::scoped_lock lock{pass.state_mutex};
        if (pass.state.load() != static_cast<s32>(State::Running)) {
            return;
        }
        EnterState(pass, State::Off, "Shut down");
        LOG_INFO(Render_Vulkan, "DLSS 5: shut down after {} gameplay / {} video frames",
                 pass.status.gameplay_frames, pass.status.video_frames);
    }
    // A bound runtime's features, images and pipelines go after the state
    // left 3, so no frame pass starts again once they are released.
    if (Internal::g_release_frames) {
        Internal::g_release_frames();
    }
}

namespace Internal {

// Null means there is nothing to release. It is a plain pointer read without a lock, so it has to
// be set before Shutdown can run on another thread.
void (*g_release_frames)() = nullptr;

// Reads the atomic without the state mutex, so it can be asked even inside an EditStatus edit.
bool RunningState() {
    return Pass().state.load() == static_cast<s32>(State::Running);
}

// Takes both under one lock, so settings and number can be compared later as a pair.
void Snapshot(Settings& settings, u32& generation) {
    Dlss5State& pass = Pass();
    std::scoped_lock lock{pass.state_mutex};
    settings = pass.settings;
    generation = pass.generation.load();
}

// Runs `edit` with the state mutex held: it must not call GetStatus, GetSettings or anything else
// that locks it. It should also leave the `state` field alone, as the atomic copy isn't updated
// here.
void EditStatus(const std::function<void(Status&)>& edit) {
    Dlss5State& pass = Pass();
    std::scoped_lock lock{pass.state_mutex};
    edit(pass.status);
}

} // namespace Internal

// --- parameters -----------------------------------------------------------

void NgxParameters::Store(const char* name, u8 tag, u64 bits) {
    if (name == nullptr) {
        return;
    }
    // A value is kept as raw bits with a tag for the type it was set as: 0 u64, 1 float, 2 double,
    // 3 u32, 4 s32, 5 pointer. Setting a name again replaces both, so its type can change.
    values[name] = Value{tag, bits};
}

const NgxParameters::Value* NgxParameters::Find(const char* name) const {
    if (name != nullptr) {
        const auto it = values.find(name);
        if (it != values.end()) {
            return &it->second;
        }
        // Logs a missing name once and stops after 64 different names, so repeated queries don't
        // flood the log.
        if (missed.size() <= 63 && missed.insert(name).second) {
            LOG_INFO(Render_Vulkan, "DLSS 5: the model asked for {} (not set)", name);
        }
    }
    return nullptr;
}

// Stores the address alone; the object stays the caller's and has to live as long as the table may
// hand it out.
void NgxParameters::Set(const char* name, void* value) {
    Store(name, 5, reinterpret_cast<u64>(value));
}
void NgxParameters::Set(const char* name, const void* value) {
    Store(name, 5, reinterpret_cast<u64>(value));
}
void NgxParameters::SetResource(const char* name, void* value) {
    Store(name, 5, reinterpret_cast<u64>(value));
}
void NgxParameters::Set(const char* name, s32 value) {
    // Going through u32 keeps the upper half zero: -1 is stored as 0xFFFFFFFF, and getters of
    // wider types restore the sign themselves.
    Store(name, 4, static_cast<u64>(static_cast<u32>(value)));
}
void NgxParameters::Set(const char* name, u32 value) {
    Store(name, 3, value);
}
void NgxParameters::Set(const char* name, double value) {
    Store(name, 2, Bits(value));
}
void NgxParameters::Set(const char* name, float value) {
    Store(name, 1, std::bit_cast<u32>(value));
}
void NgxParameters::Set(const char* name, u64 value) {
    Store(name, 0, value);
}

namespace {

float NgxFloat(u64 bits) {
    return std::bit_cast<float>(static_cast<u32>(bits));
}
double NgxDouble(u64 bits) {
    return std::bit_cast<double>(bits);
}

} // namespace

u32 NgxParameters::Get(const char* name, void** value) const {
    // With a null `value` the name is still looked up, so a missing one gets logged, and then the
    // call fails. The other getters do the same.
    const Value* v = value != nullptr ? Find(name) : (Find(name), nullptr);
    if (v == nullptr) {
        return kFail;
    }
    // Handles may have been set as plain u64 numbers, so that tag is accepted beside the pointer
    // tag; narrower and floating types fail.
    if (v->tag != 0 && v->tag != 5) {
        return kFail;
    }
    *value = reinterpret_cast<void*>(v->bits);
    return kSuccess;
}

u32 NgxParameters::Get(const char* name, const void** value) const {
    void* raw = nullptr;
    // Passes null on instead of returning early, which keeps the lookup and its log entry.
    const u32 result = Get(name, value != nullptr ? &raw : nullptr);
    if (result == kSuccess) {
        *value = raw;
    }
    return result;
}

u32 NgxParameters::GetResource(const char* name, void** value) const {
    return Get(name, value);
}

u32 NgxParameters::Get(const char* name, s32* value) const {
    const Value* v = value != nullptr ? Find(name) : (Find(name), nullptr);
    if (v == nullptr) {
        return kFail;
    }
    switch (v->tag) {
    // The integer types share one path that keeps the low 32 bits: a stored u32 of 4294967295
    // reads as -1.
    case 0:
    case 3:
    case 4:
        *value = static_cast<s32>(static_cast<u32>(v->bits));
        return kSuccess;
    // Fractions are cut toward zero, so 3.9 reads as 3 and -3.9 as -3.
    case 1:
        *value = static_cast<s32>(NgxFloat(v->bits));
        return kSuccess;
    case 2:
        *value = static_cast<s32>(NgxDouble(v->bits));
        return kSuccess;
    default:
        return kFail;
    }
}

u32 NgxParameters::Get(const char* name, u32* value) const {
    const Value* v = value != nullptr ? Find(name) : (Find(name), nullptr);
    if (v == nullptr) {
        return kFail;
    }
    switch (v->tag) {
    case 0:
    case 3:
    case 4:
        *value = static_cast<u32>(v->bits);
        return kSuccess;
    // The step through s64 gives negative values a defined result: -1.0 becomes 4294967295.
    case 1:
        *value = static_cast<u32>(static_cast<s64>(NgxFloat(v->bits)));
        return kSuccess;
    case 2:
        *value = static_cast<u32>(static_cast<s64>(NgxDouble(v->bits)));
        return kSuccess;
    default:
        return kFail;
    }
}

u32 NgxParameters::Get(const char* name, double* value) const {
    const Value* v = value != nullptr ? Find(name) : (Find(name), nullptr);
    if (v == nullptr) {
        return kFail;
    }
    switch (v->tag) {
    // Integers above 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
    case 0:
        *value = static_cast<double>(v->bits);
        return kSuccess;
    case 1:
        *value = NgxFloat(v->bits);
        return kSuccess;
    case 2:
        *value = NgxDouble(v->bits);
        return kSuccess;
    case 3:
        *value = static_cast<u32>(v->bits);
        return kSuccess;
    // Through s32 to restore the sign, so a stored -1 reads as -1.0 and not as 4294967295.0.
    case 4:
        *value = static_cast<s32>(static_cast<u32>(v->bits));
        return kSuccess;
    default:
        return kFail;
    }
}

u32 NgxParameters::Get(const char* name, float* value) const {
    const Value* v = value != nullptr ? Find(name) : (Find(name), nullptr);
    if (v == nullptr) {
        return kFail;
    }
    switch (v->tag) {
    // A float holds 24 significant bits, so 16777217 reads as 16777216.
    case 0:
        *value = static_cast<float>(v->bits);
        return kSuccess;
    case 1:
        *value = NgxFloat(v->bits);
        return kSuccess;
    case 2:
        *value = static_cast<float>(NgxDouble(v->bits));
        return kSuccess;
    case 3:
        *value = static_cast<float>(static_cast<u32>(v->bits));
        return kSuccess;
    case 4:
        *value = static_cast<float>(static_cast<s32>(static_cast<u32>(v->bits)));
        return kSuccess;
    default:
        return kFail;
    }
}

u32 NgxParameters::Get(const char* name, u64* value) const {
    const Value* v = value != nullptr ? Find(name) : (Find(name), nullptr);
    if (v == nullptr) {
        return kFail;
    }
    switch (v->tag) {
    case 0:
    // Unlike the other numeric getters, this one accepts a pointer and returns its address.
    case 5:
        *value = v->bits;
        return kSuccess;
    // NaN fails the `> 0` test and reads as 0. The upper bound is 2^64 itself, because the largest
    // u64 has no exact float or double.
    case 1: {
        // Negative or out-of-range values saturate instead of being
        // undefined conversions.
        const float f = NgxFloat(v->bits);
        *value = f > 0.0f ? (f < 18446744073709551616.0f ? static_cast<u64>(f) : ~u64{0}) : 0;
        return kSuccess;
    }
    case 2: {
        const double d = NgxDouble(v->bits);
        *value = d > 0.0 ? (d < 18446744073709551616.0 ? static_cast<u64>(d) : ~u64{0}) : 0;
        return kSuccess;
    }
    case 3:
        *value = static_cast<u32>(v->bits);
        return kSuccess;
    // Sign-extended, unlike the u32 case above: a stored -1 reads as 18446744073709551615.
    case 4:
        *value = static_cast<u64>(static_cast<s64>(static_cast<s32>(static_cast<u32>(v->bits))));
        return kSuccess;
    default:
        return kFail;
    }
}

// `missed` is kept, so names already logged as missing aren't logged again after a reset.
void NgxParameters::Reset() {
    values.clear();
}

// --- build limit ----------------------------------------------------------

bool BuildLimiter::Admit(u64 now_ms) {
    // Requests during a pause end here, without another warning. `now_ms` has to come from one
    // clock that doesn't run backwards.
    if (now_ms < paused_until) {
        return false;
    }
    // The oldest build is at the front, so trimming can stop at the first recent one. A build at 0
    // still counts at 10000 and drops out at 10001.
    while (!history.empty() && history.front() + 10000 < now_ms) {
        history.pop_front();
    }
    // With 12 builds between 0 and 1100 ms, a request at 1200 is refused and the pause lasts until
    // 11200, when a request is admitted again. Clearing the history lets a full 12 builds follow.
    if (history.size() >= 12) {
        paused_until = now_ms + 10000;
        history.clear();
        LOG_WARNING(Render_Vulkan, "DLSS 5: 12 model builds in 10 s - new builds paused for 10 s "
                                   "(each one holds VRAM until it is released)");
        Dlss5State& pass = Pass();
        std::scoped_lock lock{pass.state_mutex};
        // Only the text changes: the pass keeps its state, and the end of the pause doesn't put
        // the earlier text back.
        pass.status.text =
            "Paused 10 s: too many rebuilds in a row (they fill the graphics memory).";
        return false;
    }
    history.push_back(now_ms);
    return true;
}

// --- test seams -------------------------------------------------------------

namespace Testing {

void ResetForTest() {
    Dlss5State& pass = Pass();
    // Locked in the same order as in Wanted, search before state, so the two can't deadlock.
    std::scoped_lock search{pass.search_mutex};
    pass.searched = false;
    std::scoped_lock lock{pass.state_mutex};
    pass.state.store(0);
    pass.status = Status{};
    pass.settings = Settings{};
    pass.generation.store(0);
    pass.model_folder.clear();
    pass.found = false;
}

bool SearchForTest(int mode, const std::filesystem::path& cwd) {
    Dlss5State& pass = Pass();
    std::scoped_lock search{pass.search_mutex};
    // Marks the search as done, so a later Wanted returns this result instead of searching with
    // the real mode and folder. Repeated calls do search again.
    pass.searched = true;
    pass.found = Search(pass, mode, cwd);
    return pass.found;
}

void SetStateForTest(State state) {
    Dlss5State& pass = Pass();
    std::scoped_lock lock{pass.state_mutex};
    // Enters any state directly, without the checks in Disable and Shutdown; states other than
    // Running keep the current text.
    EnterState(pass, state, state == State::Running ? "Running" : pass.status.text);
}

} // namespace Testing

} // namespace Vulkan::Dlss5
