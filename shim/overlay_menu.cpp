// The settings menu: its window (tabs, help line, restart line, Close
// button), the four kinds of setting row and the four pages. Drawn by
// Render under the overlay mutex while the menu is open; every change is an
// atomic store into ToviSettings and marks the settings changed, and the
// file is written when the menu closes or before a restart.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "interface/runtime_api.h"
#include "shim/overlay.h"
#include "shim/overlay_state.h"
#include "shim/settings.h"

// The runner restarts the process; programs without it have no restart.
#pragma weak runtime_restart

namespace ToviOverlay {

namespace {

constexpr ImVec4 MenuWarningColour{0.85f, 0.72f, 0.45f, 1.0f};
constexpr const char* MenuTabs[4] = {"Game", "Image", "Performance", "Overlay"};
constexpr const char* MenuUnavailable = "Unavailable: game version or code signature mismatch.";

// What the menu fixes at its first use: the window title, and the frame rate limit and VSync
// values that RestartChanges compares with. A later change in the settings leaves these copies
// alone, which is how the menu can tell that a restart is due.
struct MenuOnce {
    bool made = false;
    std::string title;
    int fps_limit = 0;
    bool vsync = true;
};
MenuOnce menu_once;

// Fills menu_once on the first call and returns at once after that. It has to run before a row can
// change a setting, or the changed value would be taken as the starting one; DrawMenu therefore
// calls it before it draws, and RestartChanges before it compares.
void MenuMakeOnce() {
    if (menu_once.made) {
        return;
    }
    menu_once.made = true;
    const Common::ElfInfo* info = Common::Singleton<Common::ElfInfo>::Instance();
    // ImGui derives a window's identity from its title, so a title that changed later would count
    // as a new window and lose its position. The button hint therefore keeps the controller type
    // of the first call.
    menu_once.title = info->filled && !info->title.empty() ? info->title : "Valdrun Brann";
    switch (GlyphSet()) {
    case Glyphs::Xbox:
        menu_once.title += "  (Insert / RS+LT)";
        break;
    case Glyphs::Nintendo:
        menu_once.title += "  (Insert / RS+ZL)";
        break;
    case Glyphs::PlayStation:
        menu_once.title += "  (Insert / R3+L2)";
        break;
    }
    const ToviSettings& settings = ToviSettings::Get();
    menu_once.fps_limit = settings.fps_limit.load();
    menu_once.vsync = settings.vsync.load();
}

void MenuChanged() {
    GetState().settings_changed = true;
}

// The help line rule for the item just drawn.
void MenuHelp(const char* help) {
    // The tests refer to the item submitted last, so MenuHelp must come directly after its
    // control. AllowWhenDisabled lets a disabled row still explain itself. The pointer is kept,
    // not the text, so help has to outlive the drawing of the menu; with several matches the later
    // item wins.
    if (help != nullptr &&
        (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled) || ImGui::IsItemFocused())) {
        GetState().help_line = help;
    }
}

// Opens a two-column table, label left and control right, in a 52 to 48 split of the width. ImGui
// wants EndTable only after a BeginTable that returned true, so callers draw their rows and call
// EndTable inside the if.
bool MenuBeginRows(const char* id) {
    if (!ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingStretchProp)) {
        return false;
    }
    ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthStretch, 0.52f);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch, 0.48f);
    return true;
}

// Leaves the cursor in the value column and the pushed ID on the stack: the caller must call PopID
// after the control. The ID is needed because the rows' controls share the name "##value" and
// would otherwise be one item to ImGui. Labels within one table must therefore differ.
void MenuRowLabel(const char* label) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label);
    ImGui::TableSetColumnIndex(1);
    ImGui::SetNextItemWidth(-FLT_MIN);
    ImGui::PushID(label);
}

void MenuSection(const char* title) {
    ImGui::SeparatorText(title);
}

// Complete in itself: unlike MenuRowLabel it pops its own ID. The value goes through "%s", so a
// percent sign in it, as in "loading 75%", is printed and not read as a format.
void MenuInfoRow(const char* label, const char* value) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label);
    ImGui::TableSetColumnIndex(1);
    ImGui::PushID(label);
    ImGui::TextDisabled("%s", value);
    ImGui::PopID();
}

// Shared by both CheckboxRow overloads. A stored number other than 0 counts as ticked, and a click
// writes back true or false, which becomes 1 or 0 in a u8 flag.
template <typename Flag>
void MenuCheckbox(const char* label, Flag& flag, const char* help) {
    MenuRowLabel(label);
    bool value = flag.load() != 0;
    if (ImGui::Checkbox("##value", &value)) {
        flag.store(value);
        MenuChanged();
    }
    MenuHelp(help);
    ImGui::PopID();
}

} // namespace

void CheckboxRow(const char* label, std::atomic<bool>& flag, const char* help) {
    MenuCheckbox(label, flag, help);
}

void CheckboxRow(const char* label, std::atomic<u8>& flag, const char* help) {
    MenuCheckbox(label, flag, help);
}

// Without values the index itself is the setting: picking the third display mode stores 2. With
// values the index is looked up, so the third frame rate limit stores FpsLimits[2]. ComboSelection
// turns the stored number back into an index. names, and values if given, must have at least count
// entries in the same order.
void ComboRow(const char* label, std::atomic<int>& field, const char* const* names,
              const int* values, int count, const char* help) {
    MenuRowLabel(label);
    int selected = ComboSelection(field.load(), values, count);
    if (ImGui::Combo("##value", &selected, names, count)) {
        field.store(values != nullptr ? values[selected] : selected);
        MenuChanged();
    }
    MenuHelp(help);
    ImGui::PopID();
}

void PercentRow(const char* label, std::atomic<int>& field, int minimum, int maximum,
                const char* help) {
    MenuRowLabel(label);
    int value = field.load();
    if (ImGui::SliderInt("##value", &value, minimum, maximum, "%d%%",
                         ImGuiSliderFlags_AlwaysClamp)) {
        field.store(ClampPercent(value, minimum, maximum));
        MenuChanged();
    }
    MenuHelp(help);
    ImGui::PopID();
}

// A slider with a "1x" button beside it in the same cell. The slider is logarithmic: 0.1 to 100
// spans three powers of ten, so 1x sits a third of the way along and small factors stay easy to
// hit. MenuHelp is called after both controls, so either one brings up the help text.
void MultiplierRow(const char* label, std::atomic<float>& field, const char* help) {
    MenuRowLabel(label);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float button =
        2.0f * style.FramePadding.x + std::ceil(ImGui::CalcTextSize("1x").x) + style.ItemSpacing.x;
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - button);
    float value = field.load();
    if (ImGui::SliderFloat("##value", &value, 0.1f, 100.0f, "%.2fx",
                           ImGuiSliderFlags_Logarithmic | ImGuiSliderFlags_AlwaysClamp)) {
        field.store(ClampMultiplier(value));
        MenuChanged();
    }
    MenuHelp(help);
    ImGui::SameLine();
    if (ImGui::SmallButton("1x")) {
        field.store(1.0f);
        MenuChanged();
    }
    MenuHelp(help);
    ImGui::PopID();
}

namespace {

void MenuPageGame(ToviSettings& settings) {
    struct CheatRow {
        const char* label;
        const char* description;
    };
    // The position in this table is also the bit in cheat_hooks and the index into
    // settings.cheats, so the order must not change on its own. With cheat_hooks at 17 (bits 0 and
    // 4) the rows "Infinite health" and "Max red orbs" can be used and the others are greyed out.
    static constexpr CheatRow cheats[7] = {
        {"Infinite health",
         "Health stays full. Only Quarn is protected. Turning it off does not undo past "
         "refills."},
        {"Infinite magic", "Magic stays full."},
        {"Infinite item meter", "The item meter (bow, Corvath' head, boots) stays full."},
        {"Infinite Vornfire", "Vornfire stays full."},
        {"Max red orbs", "Red orbs stay at the maximum."},
        {"Unlock Very Hard",
         "Enable before opening New Game. Does not change an existing save difficulty."},
        {"Infinite Double Jumps",
         "Repeat air jumps without landing. Turn off for normal movement."},
    };
    const u32 available = settings.cheat_hooks.load();
    const bool orbs = settings.orb_hook.load();
    const bool pickup = settings.pickup_hook.load();
    const bool damage = settings.damage_hook.load();
    MenuSection("Cheats");
    if (available == 0 && !orbs && !pickup && !damage) {
        ImGui::TextDisabled("No cheats for this game yet.");
    } else {
        if (MenuBeginRows("##cheats")) {
            for (u32 i = 0; i < 7; ++i) {
                const bool on = (available & (1u << i)) != 0;
                ImGui::BeginDisabled(!on);
                CheckboxRow(cheats[i].label, settings.cheats[i],
                            on ? cheats[i].description : MenuUnavailable);
                ImGui::EndDisabled();
            }
            ImGui::EndTable();
        }
        MenuSection("Multipliers");
        if (ImGui::Button("Reset all to 1x")) {
            for (std::atomic<float>* field :
                 {&settings.red_orb_multiplier, &settings.green_orb_multiplier,
                  &settings.blue_orb_multiplier, &settings.gold_orb_multiplier,
                  &settings.damage_dealt, &settings.damage_taken}) {
                field->store(1.0f);
            }
            MenuChanged();
        }
        MenuHelp("Every multiplier back to 1x (the game's normal values).");
        if (MenuBeginRows("##multipliers")) {
            // Read after the cheat rows above, so ticking Max red orbs locks the multiplier in the
            // same frame. A tick left in the settings does not lock it while the cheat's own hook
            // is missing.
            const bool max_orbs = (available & (1u << 4)) != 0 && settings.cheats[4].load() != 0;
            ImGui::BeginDisabled(!orbs || max_orbs);
            MultiplierRow("Red orbs", settings.red_orb_multiplier,
                          !orbs      ? MenuUnavailable
                          : max_orbs ? "Turn off Max red orbs to use the multiplier."
                                     : "Red orbs gained. Orbs you have and prices stay the same.");
            ImGui::EndDisabled();
            ImGui::BeginDisabled(!pickup);
            MultiplierRow("Green orbs (health)", settings.green_orb_multiplier,
                          pickup ? "Health from each green orb. The bar stays within its maximum."
                                 : MenuUnavailable);
            MultiplierRow("Blue orbs (magic)", settings.blue_orb_multiplier,
                          pickup ? "Magic from each blue orb. The bar stays within its maximum."
                                 : MenuUnavailable);
            MultiplierRow("Gold orbs (Vornfire)", settings.gold_orb_multiplier,
                          pickup ? "Vornfire from each gold orb. The bar stays within its maximum."
                                 : MenuUnavailable);
            ImGui::EndDisabled();
            ImGui::BeginDisabled(!damage);
            MultiplierRow("Damage dealt", settings.damage_dealt,
                          damage ? "Damage Quarn does to enemies." : MenuUnavailable);
            MultiplierRow("Damage taken", settings.damage_taken,
                          damage ? "Damage Quarn takes." : MenuUnavailable);
            ImGui::EndDisabled();
            ImGui::EndTable();
        }
    }
    MenuSection("HUD");
    if (MenuBeginRows("##hud")) {
        const bool actor = settings.health_bar_hook.load();
        ImGui::BeginDisabled(!actor);
        CheckboxRow("Enemy health bar", settings.enemy_health_bar,
                    actor ? "A thin bar at the top for the last enemy hit." : MenuUnavailable);
        ImGui::EndDisabled();
        ImGui::EndTable();
    }
}

void MenuPageImage(ToviSettings& settings) {
    MenuSection("Display");
    if (MenuBeginRows("##display")) {
        ComboRow("Display mode", settings.display_mode, ToviGraphics::DisplayModeNames.data(),
                 nullptr, static_cast<int>(ToviGraphics::DisplayModeNames.size()),
                 "Windowed, borderless window or exclusive fullscreen.");
        CheckboxRow("VSync (on restart)", settings.vsync,
                    "Waits for the monitor: no tearing, a little more input delay.");
        ImGui::EndTable();
    }
    MenuSection("Information");
    if (MenuBeginRows("##image_info")) {
        char text[64];
        std::snprintf(text, sizeof text, "%d x %d", settings.frame_width.load(),
                      settings.frame_height.load());
        MenuInfoRow("Game image", text);
        std::snprintf(text, sizeof text, "%d x %d", settings.swapchain_width.load(),
                      settings.swapchain_height.load());
        MenuInfoRow("Window", text);
        ImGui::EndTable();
    }
}

void MenuPagePerformance(ToviSettings& settings) {
    static constexpr const char* fps_names[] = {"30", "60", "120", "240", "Unlimited"};
    MenuSection("Applied on restart");
    if (MenuBeginRows("##restart")) {
        // The names and FpsLimits are matched by position and the count comes from FpsLimits, so a
        // limit added there needs a name in fps_names too.
        ComboRow("Frame rate limit", settings.fps_limit, fps_names, ToviGraphics::FpsLimits.data(),
                 static_cast<int>(ToviGraphics::FpsLimits.size()),
                 "The highest frame rate. Unlimited lets the game run as fast as the PC allows.");
        ImGui::EndTable();
    }
    MenuSection("Information");
    if (MenuBeginRows("##perf_info")) {
        const char* dlss = std::getenv("ORVANE_DLSS");
        const char* fsr4 = std::getenv("TOVI_FSR4");
        // Just the first character is looked at, and ORVANE_DLSS is asked first: with both
        // variables at "1" the row says DLSS. An unset variable gives a null pointer, hence the
        // tests before the character is read.
        const char* aa = dlss != nullptr && dlss[0] == '1'   ? "DLSS (NVIDIA)"
                         : fsr4 != nullptr && fsr4[0] == '1' ? "FSR 4 Native AA (AMD)"
                                                             : "The game's own (SMAA T2x)";
        MenuInfoRow("Anti-aliasing", aa);
        MenuInfoRow("Change it in", "the launcher: Graphics > Anti-aliasing");
        ImGui::EndTable();
    }
}

void MenuPageOverlay(ToviSettings& settings) {
    static constexpr const char* corners[] = {"Top left", "Top right", "Bottom left",
                                              "Bottom right"};
    static constexpr const char* layouts[] = {"One line", "One item per line"};
    // The order is the bit order of overlay_mask: FPS is bit 0 and VRAM bit 6, as BuildOverlayText
    // tests them with 1 to 64.
    static constexpr const char* items[] = {"FPS",
                                            "Frametime",
                                            "Upscaler",
                                            "GPU (name and use)",
                                            "CPU (game)",
                                            "RAM (game / total)",
                                            "VRAM (used / available)"};
    if (MenuBeginRows("##overlay_on")) {
        CheckboxRow("Show overlay", settings.show_fps,
                    "The performance overlay in a corner of the screen.");
        ImGui::EndTable();
    }
    ImGui::BeginDisabled(!settings.show_fps.load());
    MenuSection("What to show");
    if (ImGui::BeginTable("##overlay_items", 2)) {
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        for (u32 bit = 0; bit < 7; ++bit) {
            bool on = (settings.overlay_mask.load() & (1u << bit)) != 0;
            if (ImGui::Checkbox(items[bit], &on)) {
                if (on) {
                    // fetch_or and fetch_and change one bit in place and leave the others as they
                    // are at that moment. Clearing bit 2 (Upscaler) in 0x7F gives 0x7B.
                    settings.overlay_mask.fetch_or(1u << bit);
                } else {
                    settings.overlay_mask.fetch_and(~(1u << bit));
                }
                MenuChanged();
            }
        }
        ImGui::TableSetColumnIndex(1);
        ImGui::TextDisabled("Preview");
        if (ImGui::BeginChild("##preview", ImVec2(0.0f, 0.0f),
                              ImGuiChildFlags_Borders | ImGuiChildFlags_AutoResizeY)) {
            ImGui::SetWindowFontScale(static_cast<float>(settings.overlay_scale.load()) / 100.0f);
            const std::string text = BuildOverlayText();
            ImGui::TextUnformatted(text.empty() ? "(nothing selected)" : text.c_str());
        }
        ImGui::EndChild();
        ImGui::EndTable();
    }
    MenuSection("Appearance");
    if (MenuBeginRows("##appearance")) {
        PercentRow("Font size", settings.overlay_scale, 50, 300, "Size of the overlay text.");
        ComboRow("Corner", settings.overlay_corner, corners, nullptr, 4, "Where the overlay sits.");
        PercentRow("Background opacity", settings.overlay_opacity, 0, 100, "0% is no background.");
        ComboRow("Layout", settings.overlay_layout, layouts, nullptr, 2,
                 "Items side by side or stacked.");
        ImGui::EndTable();
    }
    ImGui::EndDisabled();
    MenuSection("About");
    if (MenuBeginRows("##about")) {
        const Common::ElfInfo* info = Common::Singleton<Common::ElfInfo>::Instance();
        char text[160];
        const std::string_view serial = info->filled ? info->GameSerial() : std::string_view{};
        const std::string_view version = info->filled ? info->AppVer() : std::string_view{};
        std::snprintf(text, sizeof text, "%.*s v%.*s", static_cast<int>(serial.size()),
                      serial.data(), static_cast<int>(version.size()), version.data());
        MenuInfoRow("Game", text);
        const State& state = GetState();
        const u32 total = state.background_total.load();
        if (total != 0) {
            // Widened to 64 bits before the multiplication, as done * 100 would overflow 32 bits
            // from 42,949,673 on. 30 of 40 gives 75. The total was loaded once above, so the
            // divisor is the value tested against 0.
            std::snprintf(text, sizeof text, "loading %u%%",
                          static_cast<u32>(u64{state.background_done.load()} * 100 / total));
        } else {
            std::snprintf(text, sizeof text, "ready");
        }
        MenuInfoRow("Shader cache", text);
        MenuInfoRow("Game hooks", GameHooksText().c_str());
        ImGui::EndTable();
    }
}

} // namespace

// Counts the settings that differ from the copies in menu_once: 0, 1 or 2. Putting a setting back
// to its first value takes it out of the count again. If this is the first call, the copies are
// made here and the result is 0.
int RestartChanges() {
    MenuMakeOnce();
    const ToviSettings& settings = ToviSettings::Get();
    return (settings.vsync.load() != menu_once.vsync ? 1 : 0) +
           (settings.fps_limit.load() != menu_once.fps_limit ? 1 : 0);
}

// Clears the copies, so that the next MenuMakeOnce takes the then current settings as the starting
// values and builds the title anew.
void ResetMenuOnce() {
    menu_once = {};
}

// Draws one frame of the menu. The order matters: the tab page may set help_line and change
// settings, and the footer after it shows that help and the restart count in the same frame.
// Closing is handled last, once the window has ended.
void DrawMenu() {
    State& state = GetState();
    MenuMakeOnce();
    ToviSettings& settings = ToviSettings::Get();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float s = state.ui_scale;
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(std::min(0.95f * viewport->Size.x, 760.0f * s),
                                    std::min(0.9f * viewport->Size.y, 680.0f * s)),
                             ImGuiCond_Appearing);
    bool still_open = true;
    if (!ImGui::Begin(menu_once.title.c_str(), &still_open, ImGuiWindowFlags_NoCollapse)) {
        ImGui::End();
    } else {
        state.help_line = nullptr;
        const ImGuiIO& io = ImGui::GetIO();
        // While a value is being typed, for instance after Ctrl+click on a slider, Q and E belong
        // to that text and must not switch tabs. The false in the calls below turns key repeat
        // off, so holding a button moves one tab.
        if (!io.WantTextInput) {
            const int tab = settings.menu_tab.load();
            if (ImGui::IsKeyPressed(ImGuiKey_GamepadR1, false) ||
                ImGui::IsKeyPressed(ImGuiKey_E, false)) {
                // The inner steps bring a stored number outside 0 to 3 into range, negative ones
                // too: -1 becomes 3. Then 1 is added and wrapped, so 3 leads to 0. The branch
                // below adds 3, which is one step back: 0 leads to 3.
                state.requested_tab = ((tab % 4 + 4) % 4 + 1) % 4;
            } else if (ImGui::IsKeyPressed(ImGuiKey_GamepadL1, false) ||
                       ImGui::IsKeyPressed(ImGuiKey_Q, false)) {
                state.requested_tab = ((tab % 4 + 4) % 4 + 3) % 4;
            }
        }
        if (ImGui::BeginTabBar("##tabs")) {
            const ImGuiStyle& style = ImGui::GetStyle();
            const float font = ImGui::GetFontSize();
            // Height kept free under the page: two button rows and two lines of text. With a font
            // of 16, a vertical padding of 3 and a spacing of 4 that is 2 * 26 + 2 * 20 = 92. The
            // negative height given to BeginChild leaves that much below it.
            const float footer = 2.0f * (font + 2.0f * style.FramePadding.y + style.ItemSpacing.y) +
                                 2.0f * (font + style.ItemSpacing.y);
            for (int i = 0; i < 4; ++i) {
                const ImGuiTabItemFlags flags =
                    state.requested_tab == i ? ImGuiTabItemFlags_SetSelected : 0;
                if (!ImGui::BeginTabItem(MenuTabs[i], nullptr, flags)) {
                    continue;
                }
                // A tab clicked with the mouse is taken over here. While a request is pending, the
                // old tab is still the one drawn in this frame, and storing it would undo the
                // switch, hence the test of requested_tab.
                if (i != settings.menu_tab.load() && state.requested_tab < 0) {
                    settings.menu_tab.store(i);
                    MenuChanged();
                }
                if (ImGui::BeginChild("##body", ImVec2(0.0f, -footer))) {
                    switch (i) {
                    case 0:
                        MenuPageGame(settings);
                        break;
                    case 1:
                        MenuPageImage(settings);
                        break;
                    case 2:
                        MenuPagePerformance(settings);
                        break;
                    default:
                        MenuPageOverlay(settings);
                        break;
                    }
                }
                ImGui::EndChild();
                ImGui::EndTabItem();
            }
            // SetSelected takes effect in the next frame. Clearing the request now leaves the
            // player free to click another tab afterwards.
            if (state.requested_tab >= 0) {
                settings.menu_tab.store(state.requested_tab);
                MenuChanged();
                state.requested_tab = -1;
            }
            ImGui::EndTabBar();
        }
        ImGui::Separator();
        ImGui::PushTextWrapPos(0.0f);
        const char* hint = GlyphSet() == Glyphs::Xbox
                               ? "LB / RB or Q / E: switch tabs. Settings are saved in tovi.ini."
                           : GlyphSet() == Glyphs::Nintendo
                               ? "L / R or Q / E: switch tabs. Settings are saved in tovi.ini."
                               : "L1 / R1 or Q / E: switch tabs. Settings are saved in tovi.ini.";
        ImGui::TextDisabled("%s", state.help_line != nullptr ? state.help_line : hint);
        ImGui::PopTextWrapPos();
        const int changes = RestartChanges();
        if (changes > 0) {
            ImGui::TextColored(MenuWarningColour, "%s", RestartLineText(changes).c_str());
            ImGui::SameLine();
            ImGui::BeginDisabled(std::getenv("TOVI_RESTART_COMMAND") == nullptr);
            const bool pressed = ImGui::Button("Apply and restart");
            state.restart_button = {ImGui::GetItemRectMin().x, ImGui::GetItemRectMin().y,
                                    ImGui::GetItemRectMax().x, ImGui::GetItemRectMax().y};
            if (pressed) {
                // The flag is set before Save so that the save can include it, and Save comes
                // before the restart because that ends this process together with its unsaved
                // settings.
                settings.restart_unconfirmed.store(true);
                ToviSettings::Save();
                if (state.restart) {
                    state.restart();
                } else if (runtime_restart != nullptr) {
                    runtime_restart();
                }
            }
            ImGui::EndDisabled();
        } else {
            ImGui::Dummy(ImVec2(0.0f, ImGui::GetTextLineHeight()));
        }
        const ImGuiStyle& style = ImGui::GetStyle();
        const float button =
            2.0f * style.FramePadding.x + std::ceil(ImGui::CalcTextSize("Close").x);
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - button);
        if (ImGui::Button("Close")) {
            still_open = false;
        }
        ImGui::End();
    }
    // The title bar's cross and the Close button both arrive here through still_open. exchange
    // lets the closing steps run once, and not if menu_open was already cleared elsewhere. Changes
    // made during the visit are written together.
    if (!still_open && state.menu_open.exchange(false)) {
        ImGui::GetIO().MouseDrawCursor = false;
        if (state.settings_changed) {
            state.settings_changed = false;
            ToviSettings::Save();
        }
    }
}

} // namespace ToviOverlay
