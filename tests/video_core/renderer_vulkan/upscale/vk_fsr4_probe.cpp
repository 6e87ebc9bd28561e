// The FSR 4 probe: the back end, the v07 model and the front end on the
// device with the stand-in assets of fsr4_assets.h and the test seam that
// passes the device-feature check; the rasterizer's pass at the game's
// resolve with a stand-in FSR 4 pass. Each mode prints "<check> ok=<0|1>"
// lines that vk_fsr4_test.cpp reads.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "support/probe_main.h"
#include "tests/video_core/renderer_vulkan/draw_scene.h"
#include "tests/video_core/renderer_vulkan/upscale/fsr4_assets.h"
#include "tests/video_core/renderer_vulkan/upscale/fsr4_resolve_rig.h"
#include "tests/video_core/texture_cache/cache_rig.h"
#include "video_core/renderer_vulkan/upscale/vk_fsr4_aa.h"
#include "video_core/renderer_vulkan/upscale/vk_fsr4_backend.h"
#include "video_core/renderer_vulkan/vk_host_buffer.h"
#include "video_core/renderer_vulkan/vk_probe_main.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_upscaler_notes.h"

namespace {

using vk_probe::HostBuffer;

// Counts the checks that failed so far in the process. No mode resets it, so one failed check
// anywhere makes that mode return 1 at its end.
int g_failures = 0;

// Prints the result line and counts a failure, but does not stop the run: later checks still print
// their own lines. A caller that cannot go on after a failure has to return by itself, as
// ProfiledFrames does when its context was not created.
void Check(const char* what, bool ok) {
    std::printf("%s ok=%d\n", what, ok ? 1 : 0);
    if (!ok) {
        ++g_failures;
    }
}

// --- the back end and the model ----------------------------------------------------

struct Fsr4Backend {
    // Sizes the memory that Create() hands over by pointer: scratch space, an all-zero initializer
    // of 89,216 bytes and zeroed pre-pass weights. ModelDispatch passes 1,023 for `weights` to get
    // a set that is one byte short of the default.
    explicit Fsr4Backend(const Vulkan::Instance& instance_, uint64_t weights = 1024)
        : instance{instance_}, scratch(kFfxFsr4ScratchSize), initializer(89'216, 0),
          pre_weights(weights, 0) {}
    // Waits for the device first, since a context must not be destroyed while submitted commands
    // may still use its objects. The body runs before the members are released, so the scratch,
    // initializer and weight vectors outlive the context. After a refused Create() there is
    // nothing to destroy.
    ~Fsr4Backend() {
        if (created) {
            static_cast<void>(instance.GetDevice().waitIdle());
            ffxFsr4VkDestroyContext(table.context);
        }
    }
    // Fills the create info from the members and asks for the context and its function table. The
    // caller sets Vulkan::Fsr4Backend::AssumeDeviceFeatures beforehand, because that switch
    // decides whether a plain device is refused here.
    VkResult Create() {
        FfxFsr4VkCreateInfo info{};
        info.device = static_cast<VkDevice>(instance.GetDevice());
        info.physical_device = static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice());
        const auto& shaders = fsr4_assets::Shaders();
        // Sizes are in bytes while the shader vectors hold 32-bit words, hence the factor 4.
        // Shaders 1 to 12 carry an entry name; 0 and 13 to 15 pass a null one. With fewer than 16
        // shaders the remaining slots keep the zeros of `info{}`.
        for (uint32_t s = 0; s < 16 && s < shaders.size(); ++s) {
            entries[s] = fsr4_assets::EntryName(s);
            info.shaders[s] = {shaders[s].data(), shaders[s].size() * 4,
                               s >= 1 && s <= 12 ? entries[s].c_str() : nullptr};
        }
        info.initializer = initializer.data();
        info.initializer_size = initializer.size();
        info.pre_weights = pre_weights.data();
        info.pre_weights_size = pre_weights.size();
        info.scratch = scratch.data();
        info.scratch_size = scratch.size();
        const VkResult result = ffxFsr4VkCreateContext(&info, &table);
        // Remembers success for the destructor, so a context that was refused is never destroyed.
        created = result == VK_SUCCESS;
        return result;
    }
    const Vulkan::Instance& instance;
    std::vector<uint8_t> scratch;
    std::vector<uint8_t> initializer;
    std::vector<uint8_t> pre_weights;
    // Owns the entry names. The create info holds only c_str() pointers into these strings, so
    // they must not be temporaries of the loop.
    std::string entries[16];
    // The function table that a successful creation fills. Its address is the first argument of
    // the calls made through it and of the ffxFsr4Vk functions, so the object has to stay where it
    // is while the context is in use.
    FfxFsr4Table table{};
    bool created = false;
};

// With TOVI_FSR4_PROFILE set: 300 frames of one model pass (pipeline 2,
// model pass 1), three frames to a submission, each retired once done; the
// 300th retired frame prints the report.
void ProfiledFrames(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler) {
    // The variable is set only around the creation and removed right after it, so that contexts
    // created later in the process do not see it.
    setenv("TOVI_FSR4_PROFILE", "1", 1);
    Fsr4Backend timed{instance};
    const bool created = timed.Create() == VK_SUCCESS;
    unsetenv("TOVI_FSR4_PROFILE");
    Check("profiled context created", created);
    if (!created) {
        return;
    }
    FfxFsr4Table& p = timed.table;
    uint32_t id = 0;
    // From here on `ok` gathers the result of each call, and one check reports them all at the
    // end. A failed set-up also keeps the frame loop from starting.
    bool ok = p.create_backend_context(&p, 22, nullptr, &id) == 0;
    int32_t buffers[4] = {-1, -1, -1, -1};
    // Width 16 without data gives a 64-byte buffer; BackendMode checks that size for the same
    // descriptor.
    const FfxFsr4ResourceDesc desc{0, 0, 16, 0, nullptr, 0};
    for (int32_t& buffer : buffers) {
        ok &= p.create_resource(&p, &desc, 0, &buffer) == 0;
    }
    // One job serves all 300 frames: a single 1x1x1 dispatch that reads the first two buffers and
    // writes the other two. Pipeline numbers are one above the model's pass numbers, so pass 1 is
    // pipeline 2, just as "pass 12" is found as pipeline 13 in BackendMode.
    FfxFsr4Job pass{};
    pass.type = kFfxJobCompute;
    pass.compute.pipeline = 2;
    pass.compute.buffer_inputs = 2;
    pass.compute.buffer_outputs = 2;
    pass.compute.x = pass.compute.y = pass.compute.z = 1;
    pass.compute.inputs[0] = buffers[0];
    pass.compute.inputs[1] = buffers[1];
    pass.compute.outputs[0] = buffers[2];
    pass.compute.outputs[1] = buffers[3];
    // The inner loop advances `serial`, so 300 frames make 100 submissions. The first records
    // serials 1 to 3 and leaves `serial` at 4; the last records 298 to 300 and leaves it at 301,
    // which ends the loop. A failed call ends it after the current submission.
    for (uint64_t serial = 1; ok && serial <= 300;) {
        {
            const auto borrow = scheduler.BorrowCommandBuffer();
            const VkCommandBuffer cmd = static_cast<VkCommandBuffer>(borrow.Get());
            for (int k = 0; k < 3 && serial <= 300; ++k, ++serial) {
                // Begin, schedule and execute belong together for each frame: execute_jobs closes
                // the open frame, and a begin while a frame is still open is refused.
                ok &= ffxFsr4VkBeginFrame(&p, serial) == VK_SUCCESS;
                ok &= p.schedule_job(&p, &pass) == 0;
                ok &= p.execute_jobs(&p, cmd, 0) == 0;
            }
        }
        scheduler.Finish();
        // Retiring a serial also frees the older slots, so one call covers the whole submission:
        // with `serial` at 4 it retires 1 to 3. It has to follow Finish(), when the device is done
        // with those frames, and without it the next begin would find all three slots busy.
        ok &= ffxFsr4VkRetireFrame(&p, serial - 1) == VK_SUCCESS;
    }
    std::fflush(stdout);
    Check("300 profiled frames", ok);
}

// Takes one context through its life in a fixed order: capabilities, pipelines, resources,
// recorded jobs, frame slots, external images. The steps build on each other. Resource indices
// from the creation checks feed the jobs, and frame 1 stays open from its begin until its jobs are
// recorded, so moving a block changes what later checks see.
int BackendMode(const Vulkan::Instance& instance) {
    if (fsr4_assets::Shaders().empty()) {
        std::printf("glslang failed\n");
        return 1;
    }
    {
        // The switch is process-wide, so the refusal is tested first with it off, and it is turned
        // on below for the rest of the mode. The inner scope ends `plain` before the real context
        // is made.
        Vulkan::Fsr4Backend::AssumeDeviceFeatures(false);
        Fsr4Backend plain{instance};
        Check("plain device refused", plain.Create() == VK_ERROR_FEATURE_NOT_PRESENT);
        // A refused creation must leave a null context in the table, so a caller can tell that
        // there is nothing to use or destroy.
        Check("table cleared", plain.table.context == nullptr);
    }
    Vulkan::Fsr4Backend::AssumeDeviceFeatures(true);
    Vulkan::Scheduler scheduler{instance, false};
    Fsr4Backend backend{instance};
    Check("context created", backend.Create() == VK_SUCCESS);
    FfxFsr4Table& t = backend.table;
    FfxFsr4DeviceCaps caps{};
    Check("capabilities", t.get_device_capabilities(&t, &caps) == 0 && caps.version == 100 &&
                              caps.half == 1 && caps.int8_dot == 1);
    Check("interface version", t.get_interface_version(&t) == 0x800000);
    // Starts at 9, so that the zero expected from the accepted call below can only come from that
    // call.
    uint32_t id = 9;
    Check("wrong effect", t.create_backend_context(&t, 21, nullptr, &id) == kFfxInvalidArgument);
    Check("pipelines", t.create_backend_context(&t, 22, nullptr, &id) == 0 && id == 0);
    {
        FfxFsr4PipelineState state{};
        // The name holds both POST and PRE and must still give one definite answer, pipeline 1
        // with two buffer inputs.
        const FfxFsr4PassDesc both{L"X_POST_PRE", 3};
        Check("pipeline by name", t.create_pipeline(&t, nullptr, &both, &state) == 0 &&
                                      state.pipeline == 1 && state.desc.buffer_inputs == 2);
        // A number in the name selects the pipeline one above it: 12 gives 13. The number 16 is
        // refused with an error instead of giving an index past the table.
        const FfxFsr4PassDesc digits{L"pass 12", 3};
        Check("pipeline by digits",
              t.create_pipeline(&t, nullptr, &digits, &state) == 0 && state.pipeline == 13);
        const FfxFsr4PassDesc big{L"pass 16", 3};
        Check("pipeline number too large",
              t.create_pipeline(&t, nullptr, &big, &state) == kFfxInvalidArgument);
    }

    // Resources: a buffer with initial data copied into a second one, a
    // cleared buffer, an image cleared to a colour; read back.
    const uint32_t words[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Minus one is what the back end itself writes for "no resource", so an index that a failed
    // creation leaves behind is recognisable.
    int32_t source = -1;
    int32_t copy = -1;
    int32_t zeroed = -1;
    int32_t small = -1;
    int32_t image = -1;
    // The descriptor's fields are type, format, width, height, data and data size in bytes. Width
    // is 0 here and the 64 bytes of data set the size, which the 64-byte copy below needs.
    const FfxFsr4ResourceDesc source_desc{0, 0, 0, 0, words, sizeof(words)};
    Check("buffer with data", t.create_resource(&t, &source_desc, 0, &source) == 0);
    // Width counts 4-byte elements for a buffer: 16 becomes a width of 64 in the description read
    // back.
    const FfxFsr4ResourceDesc copy_desc{0, 0, 16, 0, nullptr, 0};
    Check("buffer by width", t.create_resource(&t, &copy_desc, 0, &copy) == 0 &&
                                 t.get_resource_description(&t, copy).width == 64);
    const FfxFsr4ResourceDesc small_desc{0, 0, 0, 0, nullptr, 0};
    Check("buffer of width 0 is 4 bytes", t.create_resource(&t, &small_desc, 0, &small) == 0 &&
                                              t.get_resource_description(&t, small).width == 4);
    const FfxFsr4ResourceDesc bad_data{0, 0, 4, 0, words, 0};
    // Starts at 5 to prove that the failed creation overwrites the index with -1 and does not
    // leave the old value standing.
    int32_t none = 5;
    Check("data without a size",
          t.create_resource(&t, &bad_data, 0, &none) == kFfxBadSize && none == -1);
    // Despite its name this buffer starts out holding the words 1 to 16, because it uses the
    // descriptor with data. That is on purpose useful to the clear below: zeros in the readback
    // can only come from the clear job.
    Check("zeroed buffer", t.create_resource(&t, &source_desc, 0, &zeroed) == 0);
    // Type 2 is an image, here 8 by 4 texels in format 4, the one with four half floats per texel
    // that the readback below decodes. A new image still needs its first layout transition.
    const FfxFsr4ResourceDesc image_desc{2, 4, 8, 4, nullptr, 0};
    Check("image", t.create_resource(&t, &image_desc, 0, &image) == 0 &&
                       ffxFsr4VkNeedsInitialTransition(&t, image) == 1 &&
                       ffxFsr4VkGetWidth(&t, image) == 8 && ffxFsr4VkGetHeight(&t, image) == 4);
    const FfxFsr4ResourceDesc bad_format{2, 5, 8, 4, nullptr, 0};
    Check("unknown format", t.create_resource(&t, &bad_format, 0, &none) == kFfxInvalidArgument);

    Check("frame begins", ffxFsr4VkBeginFrame(&t, 1) == VK_SUCCESS);
    // Only one frame can be open. Frame 1 stays open until execute_jobs below, so the begin of
    // frame 2 is refused although two slots are still free.
    Check("second begin refused", ffxFsr4VkBeginFrame(&t, 2) == VK_ERROR_VALIDATION_FAILED_EXT);
    {
        // Constants are placed at multiples of 256 bytes: the first 100 bytes sit at 0, and the
        // next block starts at 256 instead of 100. The record keeps the real size, 100, not the
        // rounded one.
        FfxFsr4ConstantRecord a{};
        FfxFsr4ConstantRecord b{};
        const std::vector<uint8_t> bytes(100, 7);
        Check("constants at 0 and 256", t.stage_constants(&t, bytes.data(), 100, &a) == 0 &&
                                            t.stage_constants(&t, bytes.data(), 100, &b) == 0 &&
                                            a.offset == 0 && b.offset == 256 && a.size == 100);
    }
    FfxFsr4Job job{};
    job.type = kFfxJobCopy;
    // The fields are source, source offset, destination, destination offset and size. All 64 bytes
    // fit; the same job with 68 bytes runs past both buffers and is refused when scheduled, so it
    // never reaches the command buffer.
    job.copy = {source, 0, copy, 0, sizeof(words)};
    Check("copy scheduled", t.schedule_job(&t, &job) == 0);
    job.copy.size = sizeof(words) + 4;
    Check("copy past the end refused", t.schedule_job(&t, &job) == kFfxInvalidArgument);
    FfxFsr4Job clear{};
    clear.type = kFfxJobClear;
    // A buffer clear ignores the colour: 5.0 is asked for and the readback expects zero bytes. The
    // struct is refilled for the image right after scheduling, so the buffer's check also depends
    // on schedule_job having taken the first job's values.
    clear.clear = {{5.0f, 5.0f, 5.0f, 5.0f}, zeroed};
    Check("buffer clear scheduled", t.schedule_job(&t, &clear) == 0);
    clear.clear = {{0.5f, 0.25f, 1.0f, 2.0f}, image};
    Check("image clear scheduled", t.schedule_job(&t, &clear) == 0);
    // Layout of the readback: bytes 0 to 63 hold the copied buffer, 64 to 127 the cleared one, and
    // 128 to 135 one texel of the image.
    HostBuffer readback{instance, 256};
    {
        const auto borrow = scheduler.BorrowCommandBuffer();
        const vk::CommandBuffer cmd = borrow.Get();
        Check("jobs recorded", t.execute_jobs(&t, static_cast<VkCommandBuffer>(cmd), 0) == 0);
        // The jobs write through shaders or transfers, so both kinds of write are made visible to
        // the copies that follow. Without the barrier the copies could read the buffers before the
        // jobs have written them.
        const vk::MemoryBarrier barrier{vk::AccessFlagBits::eShaderWrite |
                                            vk::AccessFlagBits::eTransferWrite,
                                        vk::AccessFlagBits::eTransferRead};
        cmd.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                            vk::PipelineStageFlagBits::eTransfer, {}, barrier, {}, {});
        const auto buffer_of = [&](int32_t index) {
            return vk::Buffer{reinterpret_cast<VkBuffer>(t.get_resource(&t, index).handle)};
        };
        cmd.copyBuffer(buffer_of(copy), readback.Get(), vk::BufferCopy{0, 0, 64});
        cmd.copyBuffer(buffer_of(zeroed), readback.Get(), vk::BufferCopy{0, 64, 64});
        const vk::Image cleared{ffxFsr4VkGetImage(&t, image)};
        // After the jobs the image is in the general layout, and the copy reads it as a transfer
        // source. This barrier does the layout change and also waits for the clear.
        const vk::ImageMemoryBarrier to_src{vk::AccessFlagBits::eShaderWrite |
                                                vk::AccessFlagBits::eShaderRead,
                                            vk::AccessFlagBits::eTransferRead,
                                            vk::ImageLayout::eGeneral,
                                            vk::ImageLayout::eTransferSrcOptimal,
                                            VK_QUEUE_FAMILY_IGNORED,
                                            VK_QUEUE_FAMILY_IGNORED,
                                            cleared,
                                            {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        cmd.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                            vk::PipelineStageFlagBits::eTransfer, {}, {}, {}, to_src);
        vk::BufferImageCopy region{};
        region.bufferOffset = 128;
        region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        region.imageExtent = vk::Extent3D{1, 1, 1};
        cmd.copyImageToBuffer(cleared, vk::ImageLayout::eTransferSrcOptimal, readback.Get(),
                              region);
        // Returns the image to the general layout it was found in. The back end is not told of the
        // change made for the copy, so its own idea of the layout must still hold afterwards.
        const vk::ImageMemoryBarrier back{vk::AccessFlagBits::eTransferRead,
                                          vk::AccessFlagBits::eShaderRead,
                                          vk::ImageLayout::eTransferSrcOptimal,
                                          vk::ImageLayout::eGeneral,
                                          VK_QUEUE_FAMILY_IGNORED,
                                          VK_QUEUE_FAMILY_IGNORED,
                                          cleared,
                                          {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                            vk::PipelineStageFlagBits::eComputeShader, {}, {}, {}, back);
    }
    // Until here everything is only recorded. Finish() comes after the borrow has ended and before
    // the first look at the readback memory, which holds no results earlier.
    scheduler.Finish();
    Check("copy read back", std::memcmp(readback.Data(), words, sizeof(words)) == 0);
    std::vector<uint8_t> zeros(64, 0);
    Check("clear of a buffer fills zeros",
          std::memcmp(readback.Data() + 64, zeros.data(), 64) == 0);
    // The texel is four 16-bit floats with an exponent bias of 15. For example 0x3800 has exponent
    // bits 14, so it is 2^-1 = 0.5; 0x3400 is 0.25, 0x3C00 is 1.0 and 0x4000 is 2.0, the colour
    // given to the clear job.
    uint16_t texel[4];
    std::memcpy(texel, readback.Data() + 128, 8);
    Check("clear of an image",
          texel[0] == 0x3800 && texel[1] == 0x3400 && texel[2] == 0x3C00 && texel[3] == 0x4000);

    // Frame slots: three busy, a fourth refused until the oldest retires.
    Check("frame 1 retired", ffxFsr4VkRetireFrame(&t, 1) == VK_SUCCESS);
    bool slots = true;
    {
        const auto borrow = scheduler.BorrowCommandBuffer();
        const VkCommandBuffer cmd = static_cast<VkCommandBuffer>(borrow.Get());
        // Frames 2, 3 and 4 have no jobs. Executing the empty list still closes each frame, which
        // lets the next one begin, and all three then occupy a slot.
        for (uint64_t serial = 2; serial <= 4; ++serial) {
            slots &= ffxFsr4VkBeginFrame(&t, serial) == VK_SUCCESS;
            slots &= t.execute_jobs(&t, cmd, 0) == 0;
        }
        // A null command buffer empties the list and leaves the slot open.
        slots &= t.execute_jobs(&t, VK_NULL_HANDLE, 0) == kFfxNullPointer;
    }
    scheduler.Finish();
    Check("three frames in flight", slots);
    // The device has already finished all three frames, yet the begin is refused: a slot is freed
    // by a retire call and not by the completion of the work.
    Check("fourth frame waits", ffxFsr4VkBeginFrame(&t, 5) == VK_NOT_READY);
    Check("retire of a serial no slot holds", ffxFsr4VkRetireFrame(&t, 1) == VK_SUCCESS);
    // Retiring 2 frees exactly the slot that frame 5 then takes. The left side of the && has to
    // run first, and frame 5 stays open for the checks that follow.
    Check("oldest retired",
          ffxFsr4VkRetireFrame(&t, 2) == VK_SUCCESS && ffxFsr4VkBeginFrame(&t, 5) == VK_SUCCESS);
    // Frames 3 and 4 are still held while 5 is open. A retire that stops short of the open frame
    // is refused, and the retire of 5 further down takes all three together.
    Check("retire below the open slot refused",
          ffxFsr4VkRetireFrame(&t, 4) == VK_ERROR_VALIDATION_FAILED_EXT);
    {
        // Frame 5 has staged nothing yet, so its slot takes exactly 524,288 bytes. After that even
        // a single byte is out of range; the constants never spill into another slot.
        const std::vector<uint8_t> big(524'288, 1);
        FfxFsr4ConstantRecord rec{};
        Check("whole slot of constants", t.stage_constants(&t, big.data(), 524'288, &rec) == 0);
        Check("one byte more", t.stage_constants(&t, big.data(), 1, &rec) == kFfxOutOfRange);
    }
    Check("all retired", ffxFsr4VkRetireFrame(&t, 5) == VK_SUCCESS);

    // External image states: eight kept, a ninth refused, a known view
    // replaced.
    {
        bool kept = true;
        FfxFsr4ExternalImageState state{};
        state.size = sizeof(state);
        state.image = ffxFsr4VkGetImage(&t, image);
        state.layout = state.final_layout = VK_IMAGE_LAYOUT_GENERAL;
        state.stages = state.final_stages = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        // The views are made-up handles 1 to 8, which serve only as keys of the table and are
        // never used by a command. The image behind them is the real one from above.
        for (uint64_t view = 1; view <= 8; ++view) {
            state.view = reinterpret_cast<VkImageView>(view);
            kept &= ffxFsr4VkSetExternalImageState(&t, &state) == VK_SUCCESS;
        }
        Check("eight states", kept);
        state.view = reinterpret_cast<VkImageView>(uint64_t{9});
        Check("ninth refused",
              ffxFsr4VkSetExternalImageState(&t, &state) == VK_ERROR_OUT_OF_POOL_MEMORY);
        // View 3 is already in the full table, so its entry is overwritten and no ninth place is
        // needed.
        state.view = reinterpret_cast<VkImageView>(uint64_t{3});
        Check("known view replaced", ffxFsr4VkSetExternalImageState(&t, &state) == VK_SUCCESS);
        // An undefined layout is allowed as the starting state, as ModelDispatch uses it, but an
        // image cannot be moved into it, so it is refused as the final one.
        state.final_layout = VK_IMAGE_LAYOUT_UNDEFINED;
        Check("undefined final layout refused",
              ffxFsr4VkSetExternalImageState(&t, &state) == VK_ERROR_VALIDATION_FAILED_EXT);
        // Starts at 7 so that the -1 for a null handle is seen to be written. A null handle counts
        // as success without a resource, unlike the unknown handle 77 below, which is an error.
        int32_t index = 7;
        Check("null handle registers nothing",
              t.register_resource(&t, nullptr, 0, &index) == 0 && index == -1);
        FfxFsr4ExternalResource unknown{};
        unknown.handle = 77;
        unknown.type = 2;
        unknown.format = 4;
        unknown.width = unknown.height = 4;
        Check("unknown view refused",
              t.register_resource(&t, &unknown, 0, &index) == kFfxInvalidArgument);
    }
    // Ends the effect's context with id 0, the id handed out when the pipelines were created. The
    // device objects behind the table live on until `backend` leaves scope. The profiled run after
    // it makes a context of its own and shares only the scheduler.
    Check("backend context destroyed", t.destroy_backend_context(&t, 0) == 0);
    ProfiledFrames(instance, scheduler);
    return g_failures == 0 ? 0 : 1;
}

// --- the front end ---------------------------------------------------------------------

struct Fsr4Image {
    // Creates a single-level, single-layer image in the undefined layout, so the first barrier on
    // it must start from there. Transfer use both ways is always on, for clears, uploads and
    // readback; ModelDispatch adds sampled and storage use because the shaders read and write its
    // images directly.
    Fsr4Image(const Vulkan::Instance& instance, vk::Format format_, vk::Extent2D extent_,
              vk::ImageUsageFlags extra = {})
        : image{instance.GetDevice(), instance.GetAllocator()}, format{format_}, extent{extent_} {
        image.Create(vk::ImageCreateInfo{{},
                                         vk::ImageType::e2D,
                                         format,
                                         vk::Extent3D{extent.width, extent.height, 1},
                                         1,
                                         1,
                                         vk::SampleCountFlagBits::e1,
                                         vk::ImageTiling::eOptimal,
                                         vk::ImageUsageFlagBits::eTransferSrc |
                                             vk::ImageUsageFlagBits::eTransferDst | extra});
    }
    VideoCore::UniqueImage image;
    vk::Format format;
    vk::Extent2D extent;
};

// Only D32 counts as depth. The model's own depth input is R32, a colour format, and needs the
// colour aspect.
vk::ImageAspectFlags AspectOf(vk::Format format) {
    return format == vk::Format::eD32Sfloat ? vk::ImageAspectFlagBits::eDepth
                                            : vk::ImageAspectFlagBits::eColor;
}

// Waits for everything before it and blocks everything after it, so callers need to get only the
// layouts right. `from` must be the image's present layout, or undefined when its contents may be
// lost.
void Barrier(vk::CommandBuffer cmd, const Fsr4Image& image, vk::ImageLayout from,
             vk::ImageLayout to) {
    const vk::ImageMemoryBarrier b{
        vk::AccessFlagBits::eMemoryWrite | vk::AccessFlagBits::eMemoryRead,
        vk::AccessFlagBits::eMemoryWrite | vk::AccessFlagBits::eMemoryRead,
        from,
        to,
        VK_QUEUE_FAMILY_IGNORED,
        VK_QUEUE_FAMILY_IGNORED,
        image.image.Get(),
        {AspectOf(image.format), 0, 1, 0, 1}};
    cmd.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                        vk::PipelineStageFlagBits::eAllCommands, {}, {}, {}, b);
}

// Gives neighbouring texels different colours, so shifted or swapped output shows. For x = 2, y =
// 1 red is 17, green 16, blue 3 and alpha 255, which makes 0xFF031011. At 32x32 the channels stay
// inside their bytes (red reaches 31 * 7 + 3 = 220); in wider images they overlap, which is
// harmless because the same words are compared.
u32 Fsr4Texel(u32 x, u32 y) {
    return (x * 7 + 3) | (y * 5 + 11) << 8 | ((x ^ y) & 0xFF) << 16 | 0xFFu << 24;
}

// One resolve through the front end: a `size` RGBA8 colour with a pattern,
// motion, a D32 depth, into an RGBA8 output in `output_layout`; the output
// read back against the colour. `same_buffer` records a second resolve at
// `second` size into the same command buffer before it is submitted.
std::vector<int> FrontEndFrames(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                                Vulkan::Fsr4Aa::Upscaler& upscaler, std::vector<vk::Extent2D> sizes,
                                vk::ImageLayout output_layout, u32 scale = 1) {
    // Holds one resolve's images and buffers. The vector of frames is declared outside the
    // recording scope, since the command buffer refers to these objects until Finish() has
    // returned.
    struct Frame {
        std::unique_ptr<Fsr4Image> colour, motion, depth, output;
        std::unique_ptr<HostBuffer> upload, result;
        bool recorded = false;
    };
    std::vector<Frame> frames(sizes.size());
    {
        // All sizes go into one command buffer. The slots of its earlier frames therefore cannot
        // become free while later ones are recorded, which is what the five-frame check relies on.
        const auto borrow = scheduler.BorrowCommandBuffer();
        const vk::CommandBuffer cmd = borrow.Get();
        for (size_t i = 0; i < sizes.size(); ++i) {
            const vk::Extent2D size = sizes[i];
            Frame& f = frames[i];
            f.colour = std::make_unique<Fsr4Image>(instance, vk::Format::eR8G8B8A8Unorm, size);
            f.motion = std::make_unique<Fsr4Image>(instance, vk::Format::eR16G16Sfloat, size);
            f.depth = std::make_unique<Fsr4Image>(instance, vk::Format::eD32Sfloat, size);
            // With a scale of 2, 1920x1080 becomes 3840x2160. The upload keeps the input size
            // while the result buffer takes the output size.
            const vk::Extent2D out_size{size.width * scale, size.height * scale};
            f.output = std::make_unique<Fsr4Image>(instance, vk::Format::eR8G8B8A8Unorm, out_size);
            f.upload = std::make_unique<HostBuffer>(instance, u64{size.width} * size.height * 4);
            f.result =
                std::make_unique<HostBuffer>(instance, u64{out_size.width} * out_size.height * 4);
            auto* texels = reinterpret_cast<u32*>(f.upload->Data());
            for (u32 y = 0; y < size.height; ++y) {
                for (u32 x = 0; x < size.width; ++x) {
                    texels[y * size.width + x] = Fsr4Texel(x, y);
                }
            }
            vk::BufferImageCopy region{};
            region.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1};
            region.imageExtent = vk::Extent3D{size.width, size.height, 1};
            Barrier(cmd, *f.colour, vk::ImageLayout::eUndefined,
                    vk::ImageLayout::eTransferDstOptimal);
            cmd.copyBufferToImage(f.upload->Get(), f.colour->image.Get(),
                                  vk::ImageLayout::eTransferDstOptimal, region);
            Barrier(cmd, *f.colour, vk::ImageLayout::eTransferDstOptimal,
                    vk::ImageLayout::eTransferSrcOptimal);
            // Motion is cleared to zero and depth to a flat 0.5, a still scene. Depth needs its
            // own clear command because a colour clear is not allowed on a depth format. Both end
            // as transfer sources, like the colour.
            for (Fsr4Image* image : {f.motion.get(), f.depth.get()}) {
                Barrier(cmd, *image, vk::ImageLayout::eUndefined,
                        vk::ImageLayout::eTransferDstOptimal);
                if (image == f.depth.get()) {
                    cmd.clearDepthStencilImage(
                        image->image.Get(), vk::ImageLayout::eTransferDstOptimal,
                        vk::ClearDepthStencilValue{0.5f, 0},
                        vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1});
                } else {
                    cmd.clearColorImage(
                        image->image.Get(), vk::ImageLayout::eTransferDstOptimal,
                        vk::ClearColorValue{0.0f, 0.0f, 0.0f, 0.0f},
                        vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
                }
                Barrier(cmd, *image, vk::ImageLayout::eTransferDstOptimal,
                        vk::ImageLayout::eTransferSrcOptimal);
            }
            Barrier(cmd, *f.output, vk::ImageLayout::eUndefined, output_layout);
            // Passes the image without a view. The inputs are in the transfer source layout at
            // this point, left there by the barriers above.
            const auto input = [](const Fsr4Image& image) {
                return Vulkan::Fsr4Aa::Input{image.image.Get(), {}, image.extent, image.format};
            };
            // A refused frame returns false and the recording simply goes on, so later frames in
            // the same buffer still get their turn.
            f.recorded =
                upscaler.Record(cmd, input(*f.colour), input(*f.motion), input(*f.depth),
                                Vulkan::Fsr4Aa::Output{f.output->image.Get(), f.output->format,
                                                       output_layout, out_size},
                                0.25f, -0.25f, false);
            // Relies on the output being in `output_layout` again after Record, whether the frame
            // ran or was refused.
            Barrier(cmd, *f.output, output_layout, vk::ImageLayout::eTransferSrcOptimal);
            region.imageExtent = vk::Extent3D{out_size.width, out_size.height, 1};
            cmd.copyImageToBuffer(f.output->image.Get(), vk::ImageLayout::eTransferSrcOptimal,
                                  f.result->Get(), region);
        }
    }
    scheduler.Finish();
    std::vector<int> results;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const Frame& f = frames[i];
        // Both conditions count: after a refusal the output's contents are undefined and prove
        // nothing. The comparison covers as many bytes as the input has, which is the whole output
        // only at scale 1.
        results.push_back(f.recorded && std::memcmp(f.result->Data(), f.upload->Data(),
                                                    u64{sizes[i].width} * sizes[i].height * 4) == 0
                              ? 1
                              : 0);
    }
    return results;
}

// Every frame recorded and the colour in the output.
bool FrontEndResolve(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                     Vulkan::Fsr4Aa::Upscaler& upscaler, std::vector<vk::Extent2D> sizes,
                     vk::ImageLayout output_layout) {
    const std::vector<int> results =
        FrontEndFrames(instance, scheduler, upscaler, std::move(sizes), output_layout);
    // A single 0 makes the whole batch fail; an empty list of sizes would pass.
    return std::find(results.begin(), results.end(), 0) == results.end();
}

// One model frame on 32x32 images of the model's formats, registered
// through their states; the dispatch's result (-1 when set-up failed).
// The model's debug resources: 0 the feedback image, 1 the pre-pass output,
// both display-sized images; anything else, or a missing context or output,
// describes nothing and leaves the output as it was.
void DebugResources(FfxFsr4V07Context* model) {
    // One call and its expected outcome. `null_context` passes a pointer to a null model pointer,
    // while the case of a null pointer itself is tried separately after the loop.
    struct Case {
        const char* name;
        bool null_context;
        uint32_t which;
        bool null_output;
        bool described;
    };
    const Case cases[] = {
        {"debug feedback image", false, 0, false, true},
        {"debug pre-pass output", false, 1, false, true},
        {"debug resource 2 refused", false, 2, false, false},
        {"debug resource ~0 refused", false, 0xFFFFFFFFu, false, false},
        {"debug resource without an output", false, 0, true, false},
        {"debug resource without a context", true, 0, false, false},
    };
    uint64_t handles[2] = {};
    for (const Case& c : cases) {
        // The fill pattern shows whether the call wrote anything: a refused one must leave all 48
        // bytes at 0xAB. On success the first 8 bytes are the handle and the resource description
        // follows at byte 8; both are copied out because a byte array gives no alignment for them.
        std::array<uint8_t, 48> out;
        out.fill(0xAB);
        FfxFsr4V07Context* none = nullptr;
        const bool result = ffxFsr4GetDebugResource(c.null_context ? &none : &model, c.which,
                                                    c.null_output ? nullptr : out.data());
        bool ok = result == c.described;
        if (c.described) {
            uint64_t handle = 0;
            FfxFsr4ResourceInfo info{};
            std::memcpy(&handle, out.data(), 8);
            std::memcpy(&info, out.data() + 8, sizeof(info));
            ok &= handle != 0 && info.type == 2 && info.width == 32 && info.height == 32 &&
                  info.depth == 1 && info.mips == 1;
            // Only described cases get here, and their `which` is 0 or 1, so the two-element array
            // is enough.
            handles[c.which] = handle;
        } else {
            ok &= std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xAB; });
        }
        Check(c.name, ok);
    }
    Check("debug resources differ", handles[0] != handles[1]);
    std::array<uint8_t, 48> spare{};
    Check("debug resource of a null pointer", !ffxFsr4GetDebugResource(nullptr, 0, spare.data()));
}

// Builds a back end and a model, gives each image a state and a record, dispatches one frame and
// tears down in reverse order. The model's answer is returned; -1 stands for a context that was
// not created or a frame that did not begin, so it cannot be confused with the model's own failure
// code.
int32_t ModelDispatch(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                      uint64_t weights) {
    Fsr4Backend backend{instance, weights};
    if (backend.Create() != VK_SUCCESS) {
        return -1;
    }
    FfxFsr4V07Context* model = nullptr;
    FfxFsr4CreateDesc desc{{kFfxFsr4CreateDescType, nullptr}, 8, 32, 32, 32, 32};
    // The interface is set only for the creation of the model. It points into the local `backend`,
    // so it is withdrawn before the result is looked at and the early return cannot leave the
    // pointer behind.
    ffxFsr4V07SetBackendInterface(&backend.table);
    const int32_t created = ffxFsr4V07CreateContext(&model, &desc.header, nullptr);
    ffxFsr4V07SetBackendInterface(nullptr);
    if (created != 0) {
        return -1;
    }
    DebugResources(model);
    const vk::ImageUsageFlags usage =
        vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;
    const vk::Extent2D size{32, 32};
    Fsr4Image colour{instance, vk::Format::eR16G16B16A16Sfloat, size, usage};
    Fsr4Image depth{instance, vk::Format::eR32Sfloat, size, usage};
    Fsr4Image motion{instance, vk::Format::eR16G16Sfloat, size, usage};
    Fsr4Image output{instance, vk::Format::eR16G16B16A16Sfloat, size, usage};
    std::vector<vk::UniqueImageView> views;
    FfxFsr4DispatchDesc d{};
    d.header.type = kFfxFsr4DispatchDescType;
    // Ties each image to its record in the dispatch description. The codes name the same formats
    // as the Vulkan ones: 4 for RGBA16F, 28 for R32F and 18 for RG16F. The usage is 4 for the
    // three inputs and 2 for the output.
    const struct {
        Fsr4Image* image;
        FfxFsr4ExternalResource* record;
        uint32_t code;
        uint32_t usage;
    } inputs[] = {{&colour, &d.colour, 4, 4},
                  {&depth, &d.depth, 28, 4},
                  {&motion, &d.motion, 18, 4},
                  {&output, &d.output, 4, 2}};
    for (const auto& in : inputs) {
        // The views are collected in a vector outside the loop, because the command buffer needs
        // them until Finish().
        views.push_back(instance.GetDevice()
                            .createImageViewUnique({{},
                                                    in.image->image.Get(),
                                                    vk::ImageViewType::e2D,
                                                    in.image->format,
                                                    {},
                                                    {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}})
                            .value);
        // The state has to be known before the dispatch, since registering a view without one is
        // refused. Starting from the undefined layout is fine here: the images are never filled,
        // and only the returned code is checked, not the picture.
        FfxFsr4ExternalImageState state{};
        state.size = sizeof(state);
        state.image = static_cast<VkImage>(in.image->image.Get());
        state.view = static_cast<VkImageView>(*views.back());
        state.layout = VK_IMAGE_LAYOUT_UNDEFINED;
        state.final_layout = VK_IMAGE_LAYOUT_GENERAL;
        state.stages = state.final_stages = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
        state.final_access = VK_ACCESS_SHADER_READ_BIT;
        ffxFsr4VkSetExternalImageState(&backend.table, &state);
        *in.record = {};
        // The handle is the view and not the image; it is the key by which the state set above is
        // found.
        in.record->handle = reinterpret_cast<uint64_t>(state.view);
        in.record->type = 2;
        in.record->format = in.code;
        in.record->width = in.record->height = 32;
        in.record->usage = in.usage;
    }
    d.render_size[0] = d.render_size[1] = 32;
    d.pre_exposure = 1.0f;
    int32_t result = -1;
    {
        const auto borrow = scheduler.BorrowCommandBuffer();
        d.command_buffer = static_cast<VkCommandBuffer>(borrow.Get());
        // The caller opens the frame, the dispatch does not. If no slot is given, `result` stays
        // at -1.
        if (ffxFsr4VkBeginFrame(&backend.table, 1) == VK_SUCCESS) {
            result = ffxFsr4V07Dispatch(&model, &d.header);
        }
    }
    scheduler.Finish();
    ffxFsr4VkRetireFrame(&backend.table, 1);
    // The model goes after its frame is finished and retired, and before `backend`, whose
    // destructor then destroys the context the model was built on.
    ffxFsr4V07DestroyContext(&model);
    return result;
}

using namespace fsr4_resolve_rig;

// Builds the expected target row by row, in the order in which Resolve() returns it, so the two
// vectors can be compared directly.
std::vector<u32> Pattern(u32 (*texel)(u32, u32)) {
    std::vector<u32> texels;
    for (u32 y = 0; y < draw_scene::kSize; ++y) {
        for (u32 x = 0; x < draw_scene::kSize; ++x) {
            texels.push_back(texel(x, y));
        }
    }
    return texels;
}

// An empty vector is false. std::all_of alone would be true for it, and a readback without texels
// would pass as the right colour.
bool AllOf(const std::vector<u32>& texels, u32 value) {
    return !texels.empty() &&
           std::all_of(texels.begin(), texels.end(), [&](u32 t) { return t == value; });
}

// The guest arena over the reference addresses: 512 MiB from 0x2F0000000,
// which holds the reference colour and motion addresses and both moved by
// 0x2C0000.
constexpr u64 kReferenceArenaAt = 0x2F0000000;
// 512 MiB is 0x20000000, so the arena ends just before 0x310000000.
constexpr u64 kReferenceArenaSize = 512 * draw_scene::kMiB;

// The inputs where the game's other build puts them: the reference colour
// and motion addresses moved by the fixed candidate 0x2C0000, found on the
// first miss and then through the learned offset without a search.
void ReferenceArrangement(const Vulkan::Instance& instance) {
    // A trial mapping finds out whether the range is free. The returned address is compared
    // because a kernel that does not know MAP_FIXED_NOREPLACE treats the address as a hint and may
    // map elsewhere. The range is given back at once so that the rig can map it; a taken range
    // prints a plain line and counts no failure.
    void* probe = mmap(reinterpret_cast<void*>(kReferenceArenaAt), kReferenceArenaSize, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (probe != reinterpret_cast<void*>(kReferenceArenaAt)) {
        if (probe != MAP_FAILED) {
            munmap(probe, kReferenceArenaSize);
        }
        std::printf("reference addresses not mappable\n");
        return;
    }
    munmap(probe, kReferenceArenaSize);
    constexpr u64 kMoved = 0x2C0000;
    // The rig takes offsets into its arena, so the arena's start is subtracted from each moved
    // guest address.
    ResolveRig r{instance, Vulkan::Dlss::kReferenceMotionAddr + kMoved - kReferenceArenaAt,
                 Vulkan::Dlss::kReferenceColourAddr + kMoved - kReferenceArenaAt,
                 kReferenceArenaSize, kReferenceArenaAt};
    if (!r.Build()) {
        Check("reference arena set up", false);
        return;
    }
    Vulkan::Rasterizer& rasterizer = *r.rig.rasterizer;
    const u32 green = 0xFF00FF00u;
    Vulkan::Fsr4Aa::SetDeviceSupported(true);
    // Noted addresses that hold nothing: the search's first candidate (0,
    // the reference addresses) has no colour; 0x2C0000 has both.
    Vulkan::Dlss::g_color_addr.store(Vulkan::Dlss::kReferenceColourAddr);
    Vulkan::Dlss::g_motion_addr.store(Vulkan::Dlss::kReferenceMotionAddr);
    r.stand_in->succeed = true;
    // The resolve is the first operand, so the counters after it are read once it has run. One
    // miss started the search, which settled on 0x2C0000.
    Check("moved inputs found", AllOf(r.Resolve(), green) && rasterizer.input_offset == kMoved &&
                                    rasterizer.input_search_misses == 1 && r.stand_in->calls == 1);
    // The noted addresses are still the empty ones. The miss count staying at 1 shows that the
    // stored offset was applied and no second search ran.
    Check("moved inputs through the offset",
          AllOf(r.Resolve(), green) && rasterizer.input_search_misses == 1 &&
              rasterizer.input_offset == kMoved && r.stand_in->calls == 2);
}

int ResolveMode(const Vulkan::Instance& instance) {
    const std::vector<u32> pattern = Pattern(ResolveTexel);
    const u32 green = 0xFF00FF00u;
    // The device can run FSR 4 (a failed pass on one that cannot disarms
    // the hook).
    Vulkan::Fsr4Aa::SetDeviceSupported(true);
    {
        // Inputs in the reference arrangement (the search can find them).
        ResolveRig r{instance, kResolveMotionAt};
        if (!r.Build()) {
            std::printf("set-up failed\n");
            return 1;
        }
        Vulkan::Rasterizer& rasterizer = *r.rig.rasterizer;
        // The pass ran: the target holds its output; the first pass resets.
        // The draw entry hands on the phase its notes left.
        Vulkan::Dlss::t_phase = 1;
        Check("pass writes the target", AllOf(r.Resolve(), green));
        Check("first pass resets", r.stand_in->calls == 1 && r.stand_in->resets == 1);
        Check("phase 1 jitter", r.stand_in->last_jitter == std::array<float, 2>{-0.25f, -0.25f});
        Check("depth passed in its own format",
              r.stand_in->depth_format == vk::Format::eD32Sfloat && r.stand_in->colour_view);
        Check("done counted", rasterizer.fsr_done_count == 1 && rasterizer.resolve_count == 1);
        // DlssResolve() is called directly here, past the draw entry that hands over t_phase, so
        // the phase is written into the rasterizer's own field.
        rasterizer.resolve_jitter_phase = 3;
        rasterizer.DlssResolve();
        rasterizer.DlssResolve();
        Check("a pass soon after keeps history", !r.stand_in->last_reset);
        Check("phase 3 jitter", r.stand_in->last_jitter == std::array<float, 2>{0.0f, 0.0f});
        // Moves the last resolve back in time instead of sleeping, which makes the next pass look
        // like the first after a pause.
        rasterizer.last_resolve_time -= 150'000'000;
        rasterizer.DlssResolve();
        Check("a pass after a pause resets", r.stand_in->last_reset);
        Vulkan::Dlss::t_phase = 0;
        // The total of 5 is one resolve by draw, two direct calls, one after the pause and this
        // one.
        Check("done counted again", AllOf(r.Resolve(), green) && rasterizer.fsr_done_count == 5);
        // The pass failed: the colour is copied in.
        r.stand_in->succeed = false;
        r.stand_in->problem = "dispatch failed (1)";
        Check("failure copies the colour", r.Resolve() == pattern);
        // An ordinary failure is only counted; the hook stays armed and tries again on the next
        // resolve.
        Check("failure counted", rasterizer.fsr_not_run_count == 1 &&
                                     rasterizer.fsr_not_run_streak == 1 &&
                                     Vulkan::Dlss::g_ready.load());
        // Missing motion vectors or depth: the colour is copied in.
        r.Note(kResolveColourAt, 0x300, kResolveDepthAt);
        Check("no motion vectors", r.Resolve() == pattern && r.stand_in->calls == 6);
        r.Note(kResolveColourAt, kResolveMotionAt, 0x300);
        Check("no depth", r.Resolve() == pattern && r.stand_in->calls == 6);
        // The periodic search: the noted colour gone, the pair found
        // through the motion vectors' address.
        r.Note(0x300, 0x300, kResolveDepthAt);
        r.stand_in->succeed = true;
        Check("inputs found by the search", AllOf(r.Resolve(), green) &&
                                                rasterizer.input_search_misses == 1 &&
                                                rasterizer.input_offset != 0);
        // The same unusable addresses are still noted, but the miss count does not grow: the
        // offset found before is tried first.
        Check("learned offset used",
              AllOf(r.Resolve(), green) && rasterizer.input_search_misses == 1);
        // A "missing" problem disarms at once.
        r.Note(kResolveColourAt, kResolveMotionAt, kResolveDepthAt);
        r.stand_in->succeed = false;
        // The problem text decides: one that begins with "missing" disarms on the first failure,
        // while "dispatch failed" has to repeat. The streak therefore plays no part in this check.
        r.stand_in->problem = "missing /x/rcas.spv (launcher: Graphics > Download FSR 4)";
        Check("missing assets copy the colour", r.Resolve() == pattern);
        Check("missing assets disarm", !Vulkan::Dlss::g_ready.load());
        // 299 failures, one success, 299 failures: armed; the 300th in a
        // row disarms with the standard-output line.
        Vulkan::Dlss::g_ready.store(true);
        r.stand_in->problem = "dispatch failed (1)";
        // Clears the streak left by the failures above so that the count starts at zero. It then
        // reaches 299, falls back to 0 with the one success, reaches 299 again with the hook still
        // armed, and becomes 300 with the single call after the check.
        rasterizer.fsr_not_run_streak = 0;
        for (u32 i = 0; i < 299; ++i) {
            rasterizer.DlssResolve();
        }
        r.stand_in->succeed = true;
        rasterizer.DlssResolve();
        r.stand_in->succeed = false;
        for (u32 i = 0; i < 299; ++i) {
            rasterizer.DlssResolve();
        }
        Check("299 in a row stay armed", Vulkan::Dlss::g_ready.load());
        rasterizer.DlssResolve();
        Check("300 in a row disarm", !Vulkan::Dlss::g_ready.load());
        r.rig.Wait();
        // Disarmed: the resolve draw is an ordinary draw again.
        const u32 calls = r.stand_in->calls;
        rasterizer.Draw(false, 0);
        r.rig.Wait();
        Check("disarmed hook draws", r.stand_in->calls == calls);
    }
    {
        // Motion vectors away from the reference arrangement: nothing for
        // the search to find.
        ResolveRig r{instance, 11 * draw_scene::kMiB};
        if (!r.Build()) {
            std::printf("set-up failed\n");
            return 1;
        }
        Vulkan::Rasterizer& rasterizer = *r.rig.rasterizer;
        r.stand_in->succeed = false;
        // A colour of another format, no motion vectors: blitted.
        r.Note(kResolveHalfAt, 0x300, kResolveDepthAt);
        // A plain image copy does not convert between formats, so a colour in another format has
        // to be blitted. The pass is not called, since there are no motion vectors. This picture
        // stays in the target and is the reference for the checks below.
        Check("other format blitted", r.Resolve() == Pattern(ResolveOther));
        // Hostile addresses: no colour, the target keeps its contents.
        for (const u64 address : {u64{0xFFFFFFFFFF00}, u64{1} << 40, u64{0x1000}}) {
            // All three notes get the same unusable address each time. The target must still show
            // the blitted picture, neither cleared nor overwritten.
            Vulkan::Dlss::g_color_addr.store(address);
            Vulkan::Dlss::g_motion_addr.store(address);
            Vulkan::Dlss::g_depth_addr.store(address);
            Check("hostile addresses keep the target", r.Resolve() == Pattern(ResolveOther));
        }
        // The blit and the three addresses make four resolves without the pass, and each of them
        // also went through a search that found nothing.
        Check("no colour counted",
              rasterizer.fsr_not_run_count == 4 && rasterizer.input_search_misses == 4);
        // The target noted as every input: never read as its own input.
        const u64 target = r.rig.arena.Address(draw_scene::kTarget0At);
        Vulkan::Dlss::g_color_addr.store(target);
        Vulkan::Dlss::g_motion_addr.store(target);
        Vulkan::Dlss::g_depth_addr.store(target);
        Check("the target is no input", r.Resolve() == Pattern(ResolveOther) &&
                                            rasterizer.fsr_not_run_count == 5 &&
                                            r.stand_in->calls == 0);
    }
    // Runs after both scopes have closed, so their rigs are gone before the one at fixed addresses
    // is built.
    ReferenceArrangement(instance);
    return g_failures == 0 ? 0 : 1;
}

// Tests the front end with asset files on disk. Each block makes a new Upscaler, because a
// permanent failure stays with the object and would hide what the next block tests. The two device
// switches and the asset folder are shared and changed on the way, so the order of the blocks
// matters.
int FrontEndMode(const Vulkan::Instance& instance) {
    // The process id keeps probes that run at the same time from using one folder. Leftovers of an
    // earlier process with the same id are removed first.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tovi_fsr4_assets_" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    if (!fsr4_assets::WriteAssets(folder, "native", "1080")) {
        std::printf("glslang failed\n");
        return 1;
    }
    // Set before the first Upscaler is made, so that all of them look for their assets in this
    // folder.
    setenv("TOVI_FSR4_DIR", folder.c_str(), 1);
    Vulkan::Scheduler scheduler{instance, false};
    {
        // Without the device flag: the permanent INT8 failure.
        Vulkan::Fsr4Aa::SetDeviceSupported(false);
        Vulkan::Fsr4Backend::AssumeDeviceFeatures(false);
        Vulkan::Fsr4Aa::Upscaler upscaler{instance, scheduler};
        Check("unsupported device", !FrontEndResolve(instance, scheduler, upscaler, {{32, 32}},
                                                     vk::ImageLayout::eGeneral));
        std::printf("problem: %s\n", upscaler.Problem().c_str());
    }
    {
        // The device flag set, but the back end's own check on lavapipe.
        Vulkan::Fsr4Aa::SetDeviceSupported(true);
        // AssumeDeviceFeatures is still false from the block above. The front end's own flag now
        // lets the resolve through, and the refusal comes one layer further down.
        Vulkan::Fsr4Aa::Upscaler upscaler{instance, scheduler};
        Check("plain lavapipe", !FrontEndResolve(instance, scheduler, upscaler, {{32, 32}},
                                                 vk::ImageLayout::eGeneral));
        std::printf("problem: %s\n", upscaler.Problem().c_str());
    }
    Vulkan::Fsr4Backend::AssumeDeviceFeatures(true);
    {
        // The colour reaches the output through the whole chain, in either
        // output layout, frame after frame; a size change inside one
        // command buffer retires the old back end by tick.
        Vulkan::Fsr4Aa::Upscaler upscaler{instance, scheduler};
        Check("colour through FSR 4", FrontEndResolve(instance, scheduler, upscaler, {{32, 32}},
                                                      vk::ImageLayout::eGeneral));
        // The same Upscaler is used again. The first batch has been finished by then, so its slot
        // can be used again, and the other output layout is tried on a running back end.
        Check("second frame", FrontEndResolve(instance, scheduler, upscaler, {{32, 32}},
                                              vk::ImageLayout::eTransferDstOptimal));
        // Three frame slots: a fourth frame in the same unsubmitted command
        // buffer cannot wait for them (that would submit the caller's
        // buffer) and is refused for this frame; the next batch runs.
        Check("three frames in one buffer",
              FrontEndFrames(instance, scheduler, upscaler,
                             {{32, 32}, {32, 32}, {32, 32}, {32, 32}, {32, 32}},
                             vk::ImageLayout::eGeneral) == std::vector<int>{1, 1, 1, 0, 0});
        std::printf("problem after five: %s\n", upscaler.Problem().c_str());
        Check("next batch", FrontEndResolve(instance, scheduler, upscaler, {{32, 32}},
                                            vk::ImageLayout::eGeneral));
        // Three frames with two size changes, all expected to run. The replaced back ends are
        // still referenced by the unsubmitted command buffer, so they must be kept until it has
        // completed.
        Check("size change in one buffer",
              FrontEndResolve(instance, scheduler, upscaler, {{32, 32}, {24, 16}, {32, 32}},
                              vk::ImageLayout::eGeneral));
    }
    {
        // 1920x1080 to 3840x2160: the Performance preset's 2160 tier.
        fsr4_assets::WriteAssets(folder, "performance", "2160");
        Vulkan::Fsr4Aa::Upscaler upscaler{instance, scheduler};
        // The 0 does not mean a refusal here: the first 1920 * 1080 * 4 bytes of an image 3840
        // wide are compared with the input, and they differ. The empty problem text is what shows
        // that the frame had no failure.
        Check("performance preset",
              FrontEndFrames(instance, scheduler, upscaler, {{1920, 1080}},
                             vk::ImageLayout::eGeneral, 2) == std::vector<int>{0} &&
                  upscaler.Problem().empty());
    }
    {
        // A missing asset: one warning naming the path, then the permanent
        // failure with nothing more printed.
        std::filesystem::remove(folder / "fsr4_model_v07_i8_native_1080_pass7.spv");
        Vulkan::Fsr4Aa::Upscaler upscaler{instance, scheduler};
        Check("missing asset", !FrontEndResolve(instance, scheduler, upscaler, {{32, 32}},
                                                vk::ImageLayout::eGeneral));
        // Uses the same Upscaler as the check before, so this is the lasting failure and not a
        // fresh attempt to load.
        Check("missing asset again", !FrontEndResolve(instance, scheduler, upscaler, {{32, 32}},
                                                      vk::ImageLayout::eGeneral));
        std::printf("problem: %s\n", upscaler.Problem().c_str());
    }
    {
        // Pre-pass weights of 1,023 bytes.
        fsr4_assets::WriteAssets(folder, "native", "1080", 1023);
        Vulkan::Fsr4Aa::Upscaler upscaler{instance, scheduler};
        // The native set was written again because the block above removed one of its files;
        // otherwise that missing file would be reported and not the short weights.
        Check("short weights", !FrontEndResolve(instance, scheduler, upscaler, {{32, 32}},
                                                vk::ImageLayout::eGeneral));
        std::printf("problem: %s\n", upscaler.Problem().c_str());
    }
    // The model straight through the back end with registered images:
    // 1,024-byte weights dispatch, 1,023-byte ones answer 1.
    Check("model with weights", ModelDispatch(instance, scheduler, 1024) == kFfxFsr4Ok);
    // The creation must still succeed with short weights and only the dispatch fail, since a
    // failed set-up would answer -1. Both calls also run the debug resource checks, so those lines
    // are printed twice.
    Check("model with short weights", ModelDispatch(instance, scheduler, 1023) == kFfxFsr4Failed);
    std::filesystem::remove_all(folder);
    return g_failures == 0 ? 0 : 1;
}

} // namespace

TOVI_PROBE_MAIN(vk_fsr4_probe) {
    // "assets FOLDER PRESET TIER": writes the stand-in assets (no device,
    // no window), for the runner's tests.
    if (argc == 5 && std::string{argv[1]} == "assets") {
        const bool written = fsr4_assets::WriteAssets(argv[2], argv[3], argv[4]);
        std::printf("assets %s\n", written ? "written" : "failed");
        _exit(written ? 0 : 1);
    }
    // The lambda's value is the mode's result: 0 when all checks passed, 1 for a failed check or
    // set-up, and 2 for a mode name that is not known.
    vk_probe::ProbeMain(argc, argv, "Tovi FSR 4 probe",
                        [](const Vulkan::Instance& instance, const std::string& mode) {
                            if (mode == "backend") {
                                return BackendMode(instance);
                            }
                            if (mode == "frontend") {
                                return FrontEndMode(instance);
                            }
                            if (mode == "resolve") {
                                return ResolveMode(instance);
                            }
                            return 2;
                        });
}
