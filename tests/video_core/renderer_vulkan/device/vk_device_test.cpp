// Vulkan::Instance on lavapipe under Xvfb, with the Khronos validation layer
// on: window and headless construction, the device report, the stop on a
// skipped required extension, timeline submissions and the compile helpers.
// Any message of the validation layer fails the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/subprocess.h"
#include "video_core/renderer_vulkan/vk_probe_fixture.h"
#include "video_core/renderer_vulkan/vk_probe_support.h"

namespace vk_device_test {

namespace {

using testing_support::ProcessResult;

// Each test starts the probe program as a separate process and judges it by its exit status, its
// standard output and its log on standard error. A stop inside the probe therefore ends that
// process and not the test run.
class VulkanDevice : public vk_probe::ProbeTest {
protected:
    // The first argument picks what the probe does, and env changes its environment for that one
    // run. Synchronisation checks are left off here, so the hazard test can switch them on by
    // itself and compare the two runs.
    ProcessResult Probe(std::vector<std::string> args, std::vector<std::string> env = {}) {
        return vk_probe::RunProbe(
            {.program = TOVI_VK_PROBE, .screen = "1280x800x24", .sync_validation = false},
            std::move(args), env);
    }
};

using vk_probe::Has;
using vk_probe::MessengerLines;

TEST_F(VulkanDevice, WindowInstanceAndDevice) {
    const ProcessResult run = Probe({"window"});
    // Comes first and ends the test on failure, since the output of a probe that stopped early
    // would make the checks below fail for the wrong reason.
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
    // These may come in any order. The closing newline keeps a value from matching the start of a
    // longer one, such as 1 against 10, and "end" shows that the probe got to its last step.
    for (const char* line :
         {"device=1\n", "present_is_graphics=1\n", "readback_queue=0 family=0\n", "allocator=1\n",
          "budget_nonzero=1 valid_heaps=1\n", "memory_budget=0 usage_known=0\n",
          "native_bindings=0\n", "rgba8_color=R8G8B8A8Unorm\n", "undefined_supported=1\n",
          "surface=1\n", "end\n"}) {
        EXPECT_TRUE(Has(run.out, line)) << line << "\n" << run.out;
    }
    EXPECT_TRUE(Has(run.out, "pt_bits=37\n")) << run.out; // lavapipe: 2 GiB of "device" memory
    // The report, in order, under Render.Vulkan.
    std::size_t at = 0;
    // Each search starts where the previous part was found, so a line that comes too early fails
    // even though it is in the log. Other lines may stand between the parts.
    for (const char* part :
         {"Creating vulkan instance",
          "Enabled instance extensions: VK_KHR_xlib_surface, "
          "VK_KHR_surface, VK_EXT_debug_utils",
          "Enabled instance layers: VK_LAYER_KHRONOS_validation", "Found 1 physical devices",
          "GPU_Vendor: llvmpipe", "GPU_Model: llvmpipe", "GPU_Integrated: No",
          "GPU_Vulkan_Driver: llvmpipe ", "GPU_Vulkan_Version: 1.3.",
          "GPU_Vulkan_Extensions: ", "Physical device subgroup size",
          "Enabling extension: VK_KHR_swapchain", "Enabling extension: VK_KHR_push_descriptor",
          "Enabling extension: VK_EXT_vertex_attribute_divisor",
          "Enabling extension: VK_EXT_robustness2", "NativeBindless: off",
          "Block Texel View support: "}) {
        const std::size_t found = run.err.find(part, at);
        // Must end the test: going on would carry npos into the next search as its starting point.
        ASSERT_NE(found, std::string::npos) << part << "\n" << run.err;
        at = found;
    }
    EXPECT_TRUE(Has(run.err, "GPU [Render.Vulkan] <Info> vk_instance.cpp:")) << run.err;
}

// The call is wrong on purpose. The exit status is still 0, because the validation layer reports
// the error and does not stop the program.
TEST_F(VulkanDevice, ValidationMessagesReachTheLog) {
    // The check above counts for something: a bad call is reported.
    const ProcessResult run = Probe({"invalid"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string lines = MessengerLines(run.err);
    EXPECT_TRUE(Has(lines, "GPU [Render.Vulkan] <Error> vk_debug.cpp:")) << run.err;
    EXPECT_TRUE(Has(lines, "VUID-VkBufferCreateInfo-usage")) << lines;
}

// TOVI_VK_VALIDATION_SYNC turns the layer's synchronisation checks on (the
// silence the other suites claim with it counts for something): two fills
// of one buffer with no barrier between are reported with it, and not
// without it.
TEST_F(VulkanDevice, SyncValidationReportsAnUnorderedWritePair) {
    // The layer's own environment switch would turn the checks on as well.
    const ProcessResult off = Probe({"hazard"}, {"VK_LAYER_ENABLES"});
    ASSERT_EQ(off.status, 0) << off.out << off.err;
    // Without the layer both runs would be silent, and the silence expected here would prove
    // nothing.
    if (Has(off.err, "Requested layer VK_LAYER_KHRONOS_validation is not available")) {
        GTEST_SKIP() << "the Khronos validation layer is not installed";
    }
    // Shows that the two fills were really recorded, so an empty report means that the checks are
    // off and not that nothing happened.
    ASSERT_TRUE(Has(off.out, "hazard recorded\n")) << off.out;
    EXPECT_EQ(MessengerLines(off.err, off.out), "");

    const ProcessResult on = Probe({"hazard"}, {"TOVI_VK_VALIDATION_SYNC=1"});
    ASSERT_EQ(on.status, 0) << on.out << on.err;
    const std::string lines = MessengerLines(on.err, on.out);
    EXPECT_TRUE(Has(lines, "SYNC-HAZARD-WRITE-AFTER-WRITE")) << on.err;
    // Equal counts mean that no other kind of hazard was reported: a read-after-write line would
    // raise the first count and not the second.
    EXPECT_EQ(vk_probe::Count(lines, "SYNC-HAZARD-"), vk_probe::Count(lines, "WRITE-AFTER-WRITE"))
        << lines;
}

// Without a window one physical device is still listed, but no logical device is made and no
// surface extension is asked for.
TEST_F(VulkanDevice, HeadlessInstanceHasNoDevice) {
    const ProcessResult run = Probe({"headless"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Matched as one text, so the three lines must follow each other in this order.
    EXPECT_TRUE(Has(run.out, "device=0\nphysical_devices=1\nextensions=0\n")) << run.out;
    // The newline right after the name makes this the whole list; one more extension would break
    // the match.
    EXPECT_TRUE(Has(run.err, "Enabled instance extensions: VK_EXT_debug_utils\n")) << run.err;
    EXPECT_FALSE(Has(run.err, "surface")) << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// The variable takes a comma-separated list, and parts of names are enough: "swapchain,push" is
// expected to stop the probe at VK_KHR_swapchain.
TEST_F(VulkanDevice, SkippedRequiredExtensionStops) {
    for (const char* skip : {"VK_EXT_robustness2", "swapchain,push"}) {
        const ProcessResult run =
            Probe({"window"}, {std::string("ORVANE_SKIP_DEVICE_EXT=") + skip});
        // The same status as for a bad device index below, which tells a deliberate stop from a
        // crash or a normal end.
        EXPECT_EQ(run.status, 23) << skip << "\n" << run.err;
        const std::string name =
            std::string(skip) == "VK_EXT_robustness2" ? "VK_EXT_robustness2" : "VK_KHR_swapchain";
        EXPECT_TRUE(Has(run.err, "Extension " + name + " skipped (ORVANE_SKIP_DEVICE_EXT)"))
            << run.err;
        EXPECT_TRUE(
            Has(run.err, "Assertion Failed!\nRequired Vulkan extension unavailable: " + name))
            << run.err;
        EXPECT_TRUE(Has(run.err, "STOP: GPU library assertion failed (see GPU log above)"))
            << run.err;
        // The probe must not get to its last line, so the assertion really ended it and was not
        // just logged.
        EXPECT_FALSE(Has(run.out, "end\n")) << run.out;
    }
}

// The counterpart of the test above: leaving out an extension that is not required costs a
// warning, and the device is still made with status 0.
TEST_F(VulkanDevice, SkippedOptionalExtensionIsWarnedAndLeftOut) {
    const ProcessResult run = Probe({"window"}, {"ORVANE_SKIP_DEVICE_EXT=memory_budget"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run.err, "<Warning> vk_instance_device.cpp:")) << run.err;
    EXPECT_TRUE(Has(run.err, "Extension VK_EXT_memory_budget skipped (ORVANE_SKIP_DEVICE_EXT)"))
        << run.err;
    EXPECT_FALSE(Has(run.err, "Enabling extension: VK_EXT_memory_budget")) << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// One device is present, so 0 is the last valid index; 1 is refused and not replaced by a device
// that exists.
TEST_F(VulkanDevice, DeviceIndexPastTheListStops) {
    const ProcessResult run = Probe({"window", "1"});
    EXPECT_EQ(run.status, 23) << run.err;
    EXPECT_TRUE(Has(run.err, "Invalid physical device index 1 provided when only 1 devices exist"))
        << run.err;
}

TEST_F(VulkanDevice, HundredTimelineSubmissionsThenWait) {
    const ProcessResult run = Probe({"semaphore"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The current tick is the one the next submission will signal, so it starts one ahead of the
    // GPU's 0. After a hundred submissions the GPU stands at 100 and the current tick at 101.
    EXPECT_TRUE(Has(run.out, "start gpu=0 current=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "done gpu=100 current=101 tick100=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "counter=100\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "concurrent_ticks_consecutive=1\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "reserved=42 other_thread=1101\nforeign_reservation=1101\n"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "tick_reads=0\n")) << run.out; // the census is off
    EXPECT_TRUE(Has(run.out, "census_after_fast_wait=0\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "blocked_wait_done=1 ")) << run.out;
    // Stays 0 even after a wait that blocked, because the census is not switched on in this run;
    // the next test gets 1 from the same step.
    EXPECT_TRUE(Has(run.out, "census_after_blocking_wait=0 in_wait=0\n")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// Runs the same probe mode as the test above with both censuses on, so the differences in the
// counts come from the two variables.
TEST_F(VulkanDevice, TickReadAndGameMainCensuses) {
    const ProcessResult run =
        Probe({"semaphore"}, {"ORVANE_MTB_CENSUS=1", "ORVANE_GAME_MAIN_CENSUS=1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "tick_reads=2\n")) << run.out; // the other thread counts its own
    // A wait that finds its tick already done is not counted; the blocking one on the next line
    // is, and in_wait=0 shows that the wait was also marked as left.
    EXPECT_TRUE(Has(run.out, "census_after_fast_wait=0\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "census_after_blocking_wait=1 in_wait=0\n")) << run.out;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// Asking for the binding report on a driver that does not offer it must leave the probe running:
// the log says that it is not offered, and the fault report is still written, with zero counts.
TEST_F(VulkanDevice, DeviceFaultReportWithoutTheExtension) {
    const ProcessResult run = Probe({"fault"}, {"ORVANE_ADDR_BIND_REPORT=1"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.err, "AddrBind: address binding messenger Success")) << run.err;
    EXPECT_TRUE(
        Has(run.err, "AddrBind: VK_EXT_device_address_binding_report not offered by the driver"))
        << run.err;
    EXPECT_TRUE(Has(run.err, "<Critical> vk_debug.cpp:")) << run.err;
    EXPECT_TRUE(Has(run.err, "DeviceFault: no report (set ORVANE_DEVICE_FAULT=1)\n")) << run.err;
    EXPECT_TRUE(
        Has(run.err, "AddrBind: fault 0x1000 | 0 live bindings, 0 binds and 0 unbinds since start"))
        << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

// A source that does not parse gives a null module and a logged error, while the probe goes on to
// end with status 0, so callers have to check the module they get.
TEST_F(VulkanDevice, CompileHelpersMakeModules) {
    const ProcessResult run = Probe({"compile"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "glsl_module=1\nspv_module=1\nbroken_module=0\n")) << run.out;
    EXPECT_TRUE(Has(run.err, "Shader parse error")) << run.err;
    EXPECT_EQ(MessengerLines(run.err, run.out), "");
}

} // namespace

} // namespace vk_device_test
