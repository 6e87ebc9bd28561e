// Each case starts the probe in a fresh process with its environment and
// checks the constant the library computed at load; the binding-route block
// is checked in this process.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/startup_switches.h"
#include "support/subprocess.h"

namespace core_startup_switches_test {
namespace {

// One row is one probe run. Everything is compared as text in the form fmt prints: a bool is
// "true" or "false", a number is decimal whatever base the input used ("0x40" is expected as
// "64"), and an array looks like "[16, 32, 0, 0]".
struct Case {
    // Entries of the form "NAME=value". An empty list sets nothing, so the row checks the default.
    std::vector<std::string> env;
    // Must match the table's space and name exactly, joined by "::". The probe finds it by string,
    // so a misspelling ends in exit status 2.
    const char* constant;
    // Without the newline; the test adds the one the probe prints.
    const char* expected;
};

// Rows sit at the edges of each parsing rule, and the rules differ per switch. Input out of range
// may fall back to 0 (ORVANE_NATIVE_SEG=3) or be held at a limit (ORVANE_UPLOAD_AHEAD=300 gives
// 256, -5 gives 0). A single character may be taken as its distance from '0', so "A" gives 65 - 48
// = 17. Some switches read bare digits as hexadecimal: "1000" gives 4096 and "10,20" gives 16 and
// 32. When a parser changes, check which of these its rows pin down.
const Case kCases[] = {
    // Rule F against rule X on the same text.
    {{"ORVANE_LEAN=10"}, "Common::g_lean", "true"},
    {{"ORVANE_READBACK_OFFLOAD=10"}, "Common::ReadbackOffload::g_enabled", "false"},
    {{"ORVANE_READBACK_OFFLOAD=1"}, "Common::ReadbackOffload::g_enabled", "true"},
    {{}, "VideoCore::g_no_particles", "false"},
    {{"ORVANE_SPIRV_COHERENT=10"}, "Shader::g_spirv_coherent", "true"},
    {{"ORVANE_SPIRV_COHERENT=01"}, "Shader::g_spirv_coherent", "false"},
    {{"ORVANE_MSAA_SAMPLE_WRAP=1"}, "Shader::g_msaa_sample_wrap", "true"},
    {{}, "Shader::g_msaa_sample_wrap", "false"},
    // D2x against D2.
    {{"ORVANE_NATIVE_PT=2x"}, "Shader::g_native_pt", "0"},
    {{"ORVANE_NATIVE_PT=1"}, "Shader::g_native_pt", "1"},
    {{"ORVANE_NATIVE_SEG=2"}, "Shader::g_native_seg", "2"},
    {{"ORVANE_NATIVE_SEG=3"}, "Shader::g_native_seg", "0"},
    {{"ORVANE_BACK_CLEAN=2x"}, "VideoCore::g_back_clean", "2"},
    // V has no range check.
    {{"ORVANE_LEAN_PARSE=7"}, "Core::Switches::lean_parse", "7"},
    {{"ORVANE_LEAN_PARSE=A"}, "Core::Switches::lean_parse", "17"},
    {{}, "Core::Switches::lean_parse", "0"},
    // Values that depend on other switches.
    {{"ORVANE_NATIVE_SEGX=2"}, "AmdGpu::NativeRec::g_segx", "0"},
    {{"ORVANE_NATIVE_SEGX=2", "ORVANE_NATIVE_SEGB=1"}, "AmdGpu::NativeRec::g_segx", "2"},
    {{"ORVANE_NATIVE_SEGX=3", "ORVANE_NATIVE_SEGB=1"}, "AmdGpu::NativeRec::g_segx", "0"},
    {{"ORVANE_NATIVE_SEG=2", "ORVANE_NATIVE_PT=2"}, "Shader::g_native_seg_compare", "true"},
    {{"ORVANE_NATIVE_SEG=2", "ORVANE_NATIVE_PT=1"}, "Shader::g_native_seg_compare", "false"},
    {{"ORVANE_NATIVE_GPU_DIRECT=3"}, "AmdGpu::NativeRec::g_gpu_mode", "3"},
    {{"ORVANE_NATIVE_GPU_DIRECT=3"}, "Shader::g_native_ring", "true"},
    {{"ORVANE_NATIVE_GPU_DIRECT=3"}, "VideoCore::g_granule_clock_on", "true"},
    {{"ORVANE_NATIVE_GPU_DIRECT=31"}, "Shader::g_native_ring", "false"},
    {{"ORVANE_NATIVE_GPU_DIRECT=2"}, "VideoCore::g_granule_clock_on", "false"},
    {{"ORVANE_STATIC_KEY_CENSUS=1"}, "VideoCore::g_granule_clock_on", "true"},
    {{"ORVANE_BINDLESS_SPLIT=1"}, "Shader::g_bl_img_max", "22"},
    {{"ORVANE_BINDLESS_SPLIT=1"}, "Shader::g_bl_smp_max", "10"},
    {{}, "Shader::g_bl_smp_max", "16"},
    {{"ORVANE_NATIVE_COLOUR=1"}, "VideoCore::g_native_colour", "false"},
    {{"ORVANE_NATIVE_COLOUR=1", "ORVANE_NATIVE_PASS=1"}, "VideoCore::g_native_colour", "true"},
    {{"ORVANE_WATER_REFLECTION_SCALE=9"}, "VideoCore::WaterScale::g_scale", "1"},
    {{"ORVANE_WATER_REFLECTION_SCALE=8"}, "VideoCore::WaterScale::g_scale", "8"},
    {{"ORVANE_WATER_REFLECTION_SCALE=8"}, "VideoCore::WaterScale::g_active", "true"},
    {{}, "VideoCore::WaterScale::g_active", "false"},
    {{"ORVANE_WATER_REFLECTION_NO_BLUR=1"}, "VideoCore::WaterScale::g_active", "true"},
    {{"ORVANE_WRITTEN_RUN_MEMO=2"}, "Core::Switches::written_run_memo", "2"},
    {{"ORVANE_WRITTEN_RUN_MEMO=2", "ORVANE_ASC_STREAM=1"}, "Core::Switches::written_run_memo", "0"},
    {{"ORVANE_WRITTEN_RUN_MEMO=2", "ORVANE_ASC_STREAM=0"}, "Core::Switches::written_run_memo", "2"},
    {{"ORVANE_READ_BIND_MEMO=4"}, "Core::Switches::read_bind_memo", "4"},
    {{"ORVANE_READ_BIND_MEMO=5"}, "Core::Switches::read_bind_memo", "0"},
    {{"ORVANE_READ_BIND_MEMO=4", "ORVANE_EPOCH_DEFER_UPLOAD=1"},
     "Core::Switches::read_bind_memo",
     "0"},
    {{"ORVANE_RENDER_STATE_MEMO=1"}, "Core::Switches::render_state_memo", "1"},
    {{"ORVANE_RENDER_STATE_MEMO=1", "ORVANE_STENCIL_PLANE_MERGE=1"},
     "Core::Switches::render_state_memo",
     "0"},
    {{"ORVANE_WRITE_FAULT_OFFLOAD=1", "ORVANE_WRITE_FAULT_WIDEN=2"},
     "Core::Switches::write_fault_offload",
     "true"},
    {{"ORVANE_WRITE_FAULT_OFFLOAD=1", "ORVANE_WRITE_FAULT_WIDEN=1"},
     "Core::Switches::write_fault_offload",
     "false"},
    {{"ORVANE_WRITE_FAULT_WIDEN=7"}, "Core::Switches::write_fault_widen", "0"},
    {{"ORVANE_HOT_PREFETCH_AT_WRITE=1"}, "Core::Switches::hot_prefetch_at_write", "false"},
    {{"ORVANE_HOT_PREFETCH_AT_WRITE=1", "ORVANE_HOT_PAGE_PREFETCH=1"},
     "Core::Switches::hot_prefetch_at_write",
     "true"},
    {{"ORVANE_LANE_WAR=2"}, "VideoCore::g_lane_war_mode", "2"},
    {{"ORVANE_LANE_WAR=2"}, "VideoCore::g_lane_probe", "true"},
    {{"ORVANE_LANE_WHO=1"}, "VideoCore::g_lane_probe", "true"},
    {{}, "VideoCore::g_lane_probe", "false"},
    {{"ORVANE_ASC_V2_CENSUS=2"}, "Core::Switches::asc_v2_shadow", "true"},
    {{"ORVANE_ASC_V2_CENSUS=2"}, "Core::Switches::asc_v2_census", "true"},
    {{"ORVANE_ASC_V2_CENSUS=1"}, "Core::Switches::asc_v2_shadow", "false"},
    {{"ORVANE_ASC_V2_CENSUS=1"}, "Core::Switches::asc_v2_census", "true"},
    {{"ORVANE_ASC_I1=0"}, "VideoCore::g_asc_deps_active", "true"},
    {{"ORVANE_ASC_I1=1"}, "VideoCore::g_asc_deps_active", "false"},
    {{"ORVANE_ASC_I1=2"}, "VideoCore::g_asc_deps_active", "true"},
    // Readback switches: exactly "1" against a leading '1'.
    {{"ORVANE_READBACK_OFFLOAD=11"}, "Common::ReadbackOffload::g_enabled", "false"},
    {{"ORVANE_FAULT_GUEST_COPY=11"}, "Core::Switches::fault_guest_copy", "true"},
    {{"ORVANE_FAULT_VETO_RETRY=9"}, "Core::Switches::fault_veto_retry", "4"},
    {{}, "VideoCore::g_asc_deps_active", "false"},
    // The guest fault handler's switches.
    {{"ORVANE_GAME_MAIN_CENSUS=1x"}, "Core::Switches::fault_census", "true"},
    {{"ORVANE_GAME_MAIN_CENSUS=01"}, "Core::Switches::fault_census", "false"},
    {{}, "Core::Switches::fault_census", "false"},
    {{"ORVANE_WRITE_FAULT_PAGES=1"}, "Core::Switches::write_fault_pages", "true"},
    {{"ORVANE_WRITE_FAULT_PAGES=yes"}, "Core::Switches::write_fault_pages", "false"},
    {{}, "Core::Switches::buffer_ranges_lock", "true"},
    {{"ORVANE_BUFFER_RANGES_LOCK=2"}, "Core::Switches::buffer_ranges_lock_second", "true"},
    {{"ORVANE_BUFFER_RANGES_LOCK=0"}, "Core::Switches::buffer_ranges_lock", "false"},
    {{"ORVANE_DRAW_TAG=2"}, "Core::Switches::draw_tag", "false"},
    {{"ORVANE_DRAW_TAG=2"}, "Core::Switches::draw_tag_gnm_first", "2"},
    {{"ORVANE_DRAW_TAG=2"}, "Core::Switches::draw_tag_gnm_second", "true"},
    {{"ORVANE_NR_SHARDED=1"}, "Core::Switches::nr_sharded", "1"},
    {{"ORVANE_NR_SHARDED=1"}, "Core::Switches::nr_sharded_second", "false"},
    {{"ORVANE_LEAN_PERDRAW=4"}, "Core::Switches::lean_perdraw_bits12", "true"},
    {{"ORVANE_LEAN_PERDRAW=4"}, "Core::Switches::lean_perdraw_bit0", "false"},
    {{"ORVANE_LEAN_PERDRAW=1"}, "Core::Switches::lean_perdraw_bit0", "true"},
    // Numbers, ranges and defaults.
    {{"ORVANE_MTB_SEGMENT=0x40"}, "Core::Switches::mtb_segment", "64"},
    {{"ORVANE_MTB_SEGMENT=0"}, "Core::Switches::mtb_segment", "128"},
    {{}, "Core::Switches::mtb_segment", "128"},
    {{}, "VideoCore::g_upload_clean_skip", "true"},
    {{"ORVANE_UPLOAD_CLEAN_SKIP=0"}, "VideoCore::g_upload_clean_skip", "false"},
    {{"ORVANE_BUFFER_SAMPLE=3"}, "Common::g_buffer_sample_enabled", "true"},
    {{"ORVANE_FAULT_VETO_RETRY=9"}, "Core::Switches::fault_veto_retry", "4"},
    {{"ORVANE_UPLOAD_AHEAD=300"}, "Core::Switches::upload_ahead", "256"},
    {{"ORVANE_UPLOAD_AHEAD=-5"}, "Core::Switches::upload_ahead", "0"},
    {{"ORVANE_CLAIM_SPIN_US=5000"}, "Core::Switches::claim_spin_us", "1000"},
    {{}, "Core::Switches::claim_spin_us", "2"},
    {{}, "Core::Switches::claim_spin_ticks", "0"},
    {{}, "Core::Switches::native_ring_join", "1"},
    {{}, "Core::Switches::prepared_ways", "4"},
    {{}, "Core::Switches::neo_idbuf_fill", "-1"},
    {{"ORVANE_NEO_IDBUF_FILL=0x10"}, "Core::Switches::neo_idbuf_fill", "16"},
    {{}, "VideoCore::g_frame_label_addr", "9797894144"},
    {{"ORVANE_LANE_WAIT_FRAME_LABEL=1000"}, "VideoCore::g_frame_label_addr", "4096"},
    {{"ORVANE_Q35_FS=10,20"}, "VideoCore::g_q35_fs", "[16, 32, 0, 0]"},
    {{"ORVANE_Q35_FS=1,2,3,4,5"}, "VideoCore::g_q35_fs", "[1, 2, 3, 4]"},
    {{"ORVANE_TRACE_SHADER=deadbeef,1"}, "Core::Switches::trace_shader", "[3735928559, 1]"},
    {{"ORVANE_READBACK_PREBATCH=2"}, "Core::Switches::readback_prebatch", "2"},
    {{"ORVANE_DLSS_PRESET=5"}, "Vulkan::Dlss::g_preset", "5"},
    // Port switches.
    {{}, "Core::Switches::mouse_camera", "true"},
    {{"TOVI_MOUSE_CAMERA=0"}, "Core::Switches::mouse_camera", "false"},
    {{"TOVI_FRAME_STATS=1"}, "Core::Switches::frame_stats", "true"},
};

// The constants of this process were fixed when it loaded, so changing its environment now would
// not move them; that is why each row needs a run of its own.
TEST(StartupSwitches, EachCaseInAFreshProcess) {
    for (const Case& c : kCases) {
        // Many rows share a constant and some share an environment, so the label joins both, as in
        // "Shader::g_native_seg ORVANE_NATIVE_SEG=3".
        std::string label = c.constant;
        for (const auto& e : c.env) {
            label += " " + e;
        }
        // Stays in force to the end of the iteration, so a failure of either check below names its
        // row.
        SCOPED_TRACE(label);
        // The program and one name make argc 2, the only count the probe accepts.
        const auto result = testing_support::RunProgram({TOVI_SWITCH_PROBE, c.constant}, c.env);
        // A failed run has no value worth comparing. ASSERT leaves the whole test here, so the
        // rows after a failing run are not tried.
        ASSERT_EQ(result.status, 0) << result.err;
        // The match is on the full output, so stray text printed beside the value fails the row
        // too.
        EXPECT_EQ(result.out, std::string{c.expected} + "\n");
    }
}

// The tick count depends on the machine's clock rate, so it cannot be a row with one expected
// text; a range is checked instead. Without these settings the constant is 0, as a row of kCases
// shows, and 0 would fail the lower bound.
TEST(StartupSwitches, ClaimSpinIsConvertedToTicksWhenClaimWakeIsOn) {
    const auto result =
        testing_support::RunProgram({TOVI_SWITCH_PROBE, "Core::Switches::claim_spin_ticks"},
                                    {"ORVANE_CLAIM_WAKE=1", "ORVANE_CLAIM_SPIN_US=10"});
    // Must come before the conversion: std::stoull throws when the text holds no number.
    ASSERT_EQ(result.status, 0);
    // Ten microseconds of a TSC somewhere between 100 MHz and 10 GHz.
    const unsigned long long ticks = std::stoull(result.out);
    // 10 us at 100 MHz: 0.00001 s * 100,000,000 per second = 1000 ticks.
    EXPECT_GE(ticks, 1000u);
    // 10 us at 10 GHz: 0.00001 s * 10,000,000,000 per second = 100,000 ticks.
    EXPECT_LE(ticks, 100000u);
}

// The binding-route switches read as one block: each row of the switch
// table's SWITCH_ROUTE rows and each of the two routes set at run time,
// moved off its resting value on its own (for a number also in its top byte
// only), ends the rest, and put back restores it.
TEST(StartupSwitches, EveryBindingRouteOffItsRestEndsTheRest) {
    // The checks need a block that starts at rest. With one route already on, putting another back
    // would never bring the rest back, and every row would fail for a reason outside the code.
    if (!Core::Switches::BindingRoutesAtRest()) {
        GTEST_SKIP() << "the environment turned a binding route on";
    }
    // Counts the calls of check, to show that the table include below produced some.
    int rows = 0;
    // Returns values that all differ from the resting one.
    const auto moved_values = []<typename T>(T rest) {
        // The number formulas do not work for a bool: with rest true, ~rest is -2, which casts
        // back to true, so nothing would have moved. A bool has just one other value.
        if constexpr (std::is_same_v<T, bool>) {
            return std::vector<T>{!rest};
        } else {
            // For a 32-bit rest of 0 these are 1, 0x01000000 and 0xFFFFFFFF: the lowest bit, one
            // bit of the top byte, and all bits. The middle one catches a comparison that covers
            // only the low bytes. The type must be wider than 24 bits, or that bit is lost in the
            // cast and the value stays at rest.
            return std::vector<T>{static_cast<T>(rest ^ 1), static_cast<T>(rest ^ (T{1} << 24)),
                                  static_cast<T>(~rest)};
        }
    };
    // Takes the variable by reference because BindingRoutesAtRest reads the real one, not a copy.
    // Each value is undone before the next, so one route at a time is off its rest.
    const auto check = [&]<typename T>(T& value, const char* name) {
        ++rows;
        const T rest = value;
        // Copying into T turns the proxy element of a std::vector<bool> into a plain bool.
        for (const T moved : moved_values(rest)) {
            SCOPED_TRACE(fmt::format("{} = {}", name, moved));
            value = moved;
            // With EXPECT a failure still goes on to the line that restores the value; leaving
            // here would keep the route moved for later tests in this process.
            EXPECT_FALSE(Core::Switches::BindingRoutesAtRest());
            value = rest;
            EXPECT_TRUE(Core::Switches::BindingRoutesAtRest());
        }
    };
// Plain rows expand to nothing, so the include inside this function body leaves only the route
// rows, each as a call of check.
#define SWITCH(space, name, type, ...)
// Gives check the variable itself and its spelled name, which is used only in the trace.
#define SWITCH_ROUTE(space, name, type, ...) check(space::name, #space "::" #name);
#include "core/startup_switches.inc"
#undef SWITCH_ROUTE
#undef SWITCH
    // Without any route row the include would check nothing and still pass. This stands before the
    // two calls below so that they cannot satisfy it.
    EXPECT_GT(rows, 0);
    // The two routes set while the process runs.
    check(Core::Switches::g_binding_routes.g_lane_on, "VideoCore::g_lane_on");
    // The text is only a label; what gets moved is the member of g_binding_routes.
    check(Core::Switches::g_binding_routes.g_record_stream, "VideoCore::g_record_stream");
}

// The probe looks the name up before it prints, so status 2 sets a misspelled name apart from a
// wrong value.
TEST(StartupSwitches, UnknownNamesAreRejected) {
    EXPECT_EQ(testing_support::RunProgram({TOVI_SWITCH_PROBE, "VideoCore::g_missing"}).status, 2);
}

} // namespace
} // namespace core_startup_switches_test
