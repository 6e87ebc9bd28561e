// The benchmark's yardstick: a plain Vulkan program that draws what the
// demo's benchmark variant draws (the demo's frame-2 triangle, turned on
// the CPU here, `draws` times a frame, over the cleared background; the
// demo's one dispatch and textured quad a frame are left out) into a
// 1280x720 window and
// presents it (FIFO, as the presenter does), `frames` times; it prints
// "plain: microseconds per frame N" over all frames but the first.
//
//   plain_triangle_frames DRAWS FRAMES
#include <SDL3/SDL.h>
#include <SDL3/SDL_vulkan.h>
#include <vulkan/vulkan.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "demo/triangle.h"
#include "plain_frag.h"
#include "plain_vert.h"

namespace {

// Ends the process with status 1, so callers need no error path and main can use the window or
// surface right after the test. The text in brackets is SDL's last error.
[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "plain: %s failed (%s)\n", what, SDL_GetError());
    std::exit(1);
}

// Treats everything but VK_SUCCESS as fatal, the positive status codes included. A
// VK_SUBOPTIMAL_KHR from acquire or present, as a resized window can give, therefore ends the run
// with status 1 instead of rebuilding the swapchain.
void Check(VkResult result, const char* what) {
    if (result != VK_SUCCESS) {
        std::fprintf(stderr, "plain: %s: VkResult %d\n", what, static_cast<int>(result));
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv) {
    // Both arguments are optional: 10000 draws and 20 frames stand in for missing ones. atoi gives
    // 0 for text that is not a number, so "abc" as DRAWS measures frames that only clear.
    const unsigned draws = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 10000;
    const unsigned frames = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 20;
    if (!SDL_Init(SDL_INIT_VIDEO)) {
        Fail("SDL_Init");
    }
    // SDL_WINDOW_VULKAN has to be set at creation, or SDL_Vulkan_CreateSurface cannot make a
    // surface for this window.
    SDL_Window* window = SDL_CreateWindow("plain", kDemoWidth, kDemoHeight, SDL_WINDOW_VULKAN);
    if (window == nullptr) {
        Fail("SDL_CreateWindow");
    }
    Uint32 extension_count = 0;
    // The instance extensions that surfaces need on the current window system. SDL owns the array,
    // so it is not freed here, and SDL's video part must already be initialised for the list to
    // exist.
    const char* const* extensions = SDL_Vulkan_GetInstanceExtensions(&extension_count);
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instance_info.pApplicationInfo = &app;
    instance_info.enabledExtensionCount = extension_count;
    instance_info.ppEnabledExtensionNames = extensions;
    VkInstance instance;
    Check(vkCreateInstance(&instance_info, nullptr, &instance), "vkCreateInstance");
    VkSurfaceKHR surface;
    if (!SDL_Vulkan_CreateSurface(window, instance, nullptr, &surface)) {
        Fail("SDL_Vulkan_CreateSurface");
    }
    // Going in, count is the room in gpu; coming out, it is the number of devices written. Room
    // for one takes the first device the loader lists. With two devices installed the call returns
    // VK_INCOMPLETE, which Check would treat as fatal, so the result is left alone and only a
    // count of 0 stops the run.
    uint32_t count = 1;
    VkPhysicalDevice gpu;
    vkEnumeratePhysicalDevices(instance, &count, &gpu);
    if (count == 0) {
        Fail("no Vulkan device");
    }
    const float priority = 1.0f;
    // queueFamilyIndex stays zero from the braces, so the one queue comes from family 0.
    // vkGetDeviceQueue below must name the same family and index.
    VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    const char* swapchain_extension = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    device_info.enabledExtensionCount = 1;
    device_info.ppEnabledExtensionNames = &swapchain_extension;
    VkDevice device;
    Check(vkCreateDevice(gpu, &device_info, nullptr, &device), "vkCreateDevice");
    VkQueue queue;
    vkGetDeviceQueue(device, 0, 0, &queue);

    // Swapchain: B8G8R8A8 sRGB, FIFO, the window's size.
    VkSurfaceCapabilitiesKHR caps;
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(gpu, surface, &caps);
    const VkFormat format = VK_FORMAT_B8G8R8A8_SRGB;
    VkSwapchainCreateInfoKHR swap_info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    swap_info.surface = surface;
    // Asks for three images within the surface's limits, where a maxImageCount of 0 means no upper
    // limit. A minimum of 2 with no limit gives 3, a minimum of 4 gives 4, and a range of 2 to 2
    // gives 2.
    swap_info.minImageCount = std::max(caps.minImageCount, 3u);
    if (caps.maxImageCount != 0) {
        swap_info.minImageCount = std::min(swap_info.minImageCount, caps.maxImageCount);
    }
    swap_info.imageFormat = format;
    swap_info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    swap_info.imageExtent = {kDemoWidth, kDemoHeight};
    swap_info.imageArrayLayers = 1;
    swap_info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    swap_info.preTransform = caps.currentTransform;
    swap_info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    swap_info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    swap_info.clipped = VK_TRUE;
    VkSwapchainKHR swapchain;
    Check(vkCreateSwapchainKHR(device, &swap_info, nullptr, &swapchain), "vkCreateSwapchainKHR");
    // The driver may make more images than were asked for, so count is read back here. From now on
    // it is the number of swapchain images, no longer of devices, and it sizes the views and
    // framebuffers, which share the images' index.
    vkGetSwapchainImagesKHR(device, swapchain, &count, nullptr);
    std::vector<VkImage> images(count);
    vkGetSwapchainImagesKHR(device, swapchain, &count, images.data());
    std::vector<VkImageView> views(count);
    for (uint32_t i = 0; i < count; ++i) {
        VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view_info.image = images[i];
        view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view_info.format = format;
        view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        Check(vkCreateImageView(device, &view_info, nullptr, &views[i]), "vkCreateImageView");
    }

    // The vertex buffer: the demo's frame-2 triangle (turned by one step
    // about its point, in clip units), host-visible.
    float triangle[3][8];
    // One step of a full turn that takes kDemoTurnFrames steps, in radians.
    const double angle = 2.0 * M_PI / static_cast<double>(kDemoTurnFrames);
    for (int v = 0; v < 3; ++v) {
        const float x = demo_triangle[v][0], y = demo_triangle[v][1];
        // Turns first, then scales, then moves. The source x and y are thus relative to the
        // turning point, and the separate x and y scales act on the turned shape; scaling before
        // the turn would skew it. At a quarter turn, for example, (1, 0) becomes (0, 1) and lands
        // DEMO_TURN_SCALE_Y from the centre along y.
        triangle[v][0] =
            DEMO_TURN_CENTRE_X +
            static_cast<float>(x * std::cos(angle) - y * std::sin(angle)) * DEMO_TURN_SCALE_X;
        triangle[v][1] =
            DEMO_TURN_CENTRE_Y +
            static_cast<float>(x * std::sin(angle) + y * std::cos(angle)) * DEMO_TURN_SCALE_Y;
        // Floats 2 and 3 complete the first four-float attribute and 4 to 7 form the second; the
        // turn changes neither.
        for (int i = 2; i < 8; ++i) {
            triangle[v][i] = demo_triangle[v][i];
        }
    }
    VkBufferCreateInfo buffer_info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    buffer_info.size = sizeof(triangle);
    buffer_info.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    VkBuffer vertex_buffer;
    Check(vkCreateBuffer(device, &buffer_info, nullptr, &vertex_buffer), "vkCreateBuffer");
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(device, vertex_buffer, &needs);
    VkPhysicalDeviceMemoryProperties memory_props;
    vkGetPhysicalDeviceMemoryProperties(gpu, &memory_props);
    uint32_t type = 0;
    // Looks for the first memory type that the buffer accepts and the CPU can map. Bit n of
    // memoryTypeBits stands for type n: with bits 1010 only types 1 and 3 are candidates, and type
    // 1 is passed over if it lacks the host-visible flag.
    while (type < memory_props.memoryTypeCount && (!(needs.memoryTypeBits & (1u << type)) ||
                                                   !(memory_props.memoryTypes[type].propertyFlags &
                                                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))) {
        ++type;
    }
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = needs.size;
    alloc.memoryTypeIndex = type;
    VkDeviceMemory memory;
    Check(vkAllocateMemory(device, &alloc, nullptr, &memory), "vkAllocateMemory");
    vkBindBufferMemory(device, vertex_buffer, memory, 0);
    void* mapped = nullptr;
    vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    // The vertices are written once, before any submit, and stay the same for the whole run, so
    // the frame loop needs no upload and no synchronisation for this buffer.
    std::memcpy(mapped, triangle, sizeof(triangle));

    // Render pass clearing to the background, and the pipeline.
    VkAttachmentDescription attachment{};
    attachment.format = format;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // UNDEFINED lets the driver drop the image's old contents, which is fine because the pass
    // clears them. It also fits both a fresh image and one that was presented before. With
    // finalLayout the pass itself leaves the image ready to present, so the loop records no
    // barriers.
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachment.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    VkAttachmentReference colour_ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colour_ref;
    // Holds back the change out of the UNDEFINED layout until the colour output stage. The submit
    // waits for the acquire semaphore at that same stage, so the image is not touched while the
    // presentation engine may still be reading it. The source stage here and wait_stage in the
    // loop must stay matched.
    VkSubpassDependency dependency{VK_SUBPASS_EXTERNAL,
                                   0,
                                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                   0,
                                   VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                                   0};
    VkRenderPassCreateInfo pass_info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    pass_info.attachmentCount = 1;
    pass_info.pAttachments = &attachment;
    pass_info.subpassCount = 1;
    pass_info.pSubpasses = &subpass;
    pass_info.dependencyCount = 1;
    pass_info.pDependencies = &dependency;
    VkRenderPass pass;
    Check(vkCreateRenderPass(device, &pass_info, nullptr, &pass), "vkCreateRenderPass");
    std::vector<VkFramebuffer> framebuffers(count);
    for (uint32_t i = 0; i < count; ++i) {
        VkFramebufferCreateInfo fb_info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
        fb_info.renderPass = pass;
        fb_info.attachmentCount = 1;
        fb_info.pAttachments = &views[i];
        fb_info.width = kDemoWidth;
        fb_info.height = kDemoHeight;
        fb_info.layers = 1;
        Check(vkCreateFramebuffer(device, &fb_info, nullptr, &framebuffers[i]),
              "vkCreateFramebuffer");
    }
    // Vulkan wants codeSize in bytes although the code is passed as 32-bit words. The calls below
    // use sizeof on the shader arrays, which works only while those are true arrays and not
    // pointers.
    const auto module = [&](const uint32_t* words, size_t bytes) {
        VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        info.codeSize = bytes;
        info.pCode = words;
        VkShaderModule made;
        Check(vkCreateShaderModule(device, &info, nullptr, &made), "vkCreateShaderModule");
        return made;
    };
    VkPipelineShaderStageCreateInfo stages[2] = {
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
         VK_SHADER_STAGE_VERTEX_BIT, module(kPlainVert, sizeof(kPlainVert)), "main", nullptr},
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
         VK_SHADER_STAGE_FRAGMENT_BIT, module(kPlainFrag, sizeof(kPlainFrag)), "main", nullptr}};
    // The stride of 32 is one row of triangle: 8 floats of 4 bytes. Location 0 reads bytes 0 to 15
    // and location 1 bytes 16 to 31. A change to the row's layout has to be made here and in the
    // vertex shader's inputs as well.
    VkVertexInputBindingDescription binding{0, 32, VK_VERTEX_INPUT_RATE_VERTEX};
    VkVertexInputAttributeDescription attributes[2] = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                                                       {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16}};
    VkPipelineVertexInputStateCreateInfo vertex_input{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vertex_input.vertexBindingDescriptionCount = 1;
    vertex_input.pVertexBindingDescriptions = &binding;
    vertex_input.vertexAttributeDescriptionCount = 2;
    vertex_input.pVertexAttributeDescriptions = attributes;
    VkPipelineInputAssemblyStateCreateInfo assembly{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // Viewport and scissor are fixed in the pipeline, with no dynamic state, so the loop need not
    // set them. They must agree with the swapchain's extent.
    VkViewport viewport{0, 0, kDemoWidth, kDemoHeight, 0, 1};
    VkRect2D scissor{{0, 0}, {kDemoWidth, kDemoHeight}};
    VkPipelineViewportStateCreateInfo viewport_state{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport_state.viewportCount = 1;
    viewport_state.pViewports = &viewport;
    viewport_state.scissorCount = 1;
    viewport_state.pScissors = &scissor;
    VkPipelineRasterizationStateCreateInfo raster{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    // With culling off the triangle shows whichever way its corners wind.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // Blending stays disabled and 0xf writes all four channels. As there is no depth attachment
    // either, no depth test rejects the repeated triangles: each draw covers the same pixels again
    // and the picture looks the same for 1 draw or 10000.
    VkPipelineColorBlendAttachmentState blend{};
    blend.colorWriteMask = 0xf;
    VkPipelineColorBlendStateCreateInfo blend_state{
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend_state.attachmentCount = 1;
    blend_state.pAttachments = &blend;
    // The layout is empty: the pipeline gets no descriptor sets or push constants, and its input
    // comes from the vertex buffer alone.
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    VkPipelineLayout layout;
    Check(vkCreatePipelineLayout(device, &layout_info, nullptr, &layout), "vkCreatePipelineLayout");
    VkGraphicsPipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    pipeline_info.stageCount = 2;
    pipeline_info.pStages = stages;
    pipeline_info.pVertexInputState = &vertex_input;
    pipeline_info.pInputAssemblyState = &assembly;
    pipeline_info.pViewportState = &viewport_state;
    pipeline_info.pRasterizationState = &raster;
    pipeline_info.pMultisampleState = &multisample;
    pipeline_info.pColorBlendState = &blend_state;
    pipeline_info.layout = layout;
    pipeline_info.renderPass = pass;
    VkPipeline pipeline;
    Check(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline),
          "vkCreateGraphicsPipelines");

    VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Without this flag the single command buffer could not be reset on its own, as each frame
    // does before recording it again.
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    VkCommandPool pool;
    Check(vkCreateCommandPool(device, &pool_info, nullptr, &pool), "vkCreateCommandPool");
    VkCommandBufferAllocateInfo cmd_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cmd_info.commandPool = pool;
    cmd_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cmd_info.commandBufferCount = 1;
    VkCommandBuffer cmd;
    Check(vkAllocateCommandBuffers(device, &cmd_info, &cmd), "vkAllocateCommandBuffers");
    VkSemaphoreCreateInfo sem_info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore acquired, rendered;
    vkCreateSemaphore(device, &sem_info, nullptr, &acquired);
    vkCreateSemaphore(device, &sem_info, nullptr, &rendered);
    // The fence starts unsignalled, because each frame waits on it only after its own submit.
    VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence done;
    vkCreateFence(device, &fence_info, nullptr, &done);

    // The background the demo clears to (linear values).
    VkClearValue clear{};
    clear.color.float32[0] = DEMO_BACKGROUND_R;
    clear.color.float32[1] = DEMO_BACKGROUND_G;
    clear.color.float32[2] = DEMO_BACKGROUND_B;
    clear.color.float32[3] = 1.0f;

    std::chrono::steady_clock::time_point start;
    for (unsigned frame = 0; frame < frames; ++frame) {
        // The clock starts as the second frame begins, so the first frame's one-time costs stay
        // out of the mean.
        if (frame == 1) {
            start = std::chrono::steady_clock::now();
        }
        SDL_Event event;
        // Empties the event queue so that the window system goes on seeing a responsive window.
        // The events are dropped, so a request to close the window does not end the run early.
        while (SDL_PollEvent(&event)) {
        }
        uint32_t index = 0;
        // Waits without limit for a free image, so part of the frame time can be the wait for the
        // display under FIFO. The index returned need not follow the frame number; it picks the
        // framebuffer and is handed back at present.
        Check(
            vkAcquireNextImageKHR(device, swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE, &index),
            "vkAcquireNextImageKHR");
        vkResetCommandBuffer(cmd, 0);
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cmd, &begin);
        VkRenderPassBeginInfo pass_begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
        pass_begin.renderPass = pass;
        pass_begin.framebuffer = framebuffers[index];
        pass_begin.renderArea = scissor;
        pass_begin.clearValueCount = 1;
        pass_begin.pClearValues = &clear;
        vkCmdBeginRenderPass(cmd, &pass_begin, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        const VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cmd, 0, 1, &vertex_buffer, &offset);
        // Separate calls on purpose of the measure: the recording work grows with draws, whereas
        // one call with that many instances would record a single command.
        for (unsigned i = 0; i < draws; ++i) {
            vkCmdDraw(cmd, 3, 1, 0, 0);
        }
        vkCmdEndRenderPass(cmd);
        vkEndCommandBuffer(cmd);
        // Only colour output waits for the image; earlier stages such as vertex work may start
        // before it is available.
        const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &acquired;
        submit.pWaitDstStageMask = &wait_stage;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &rendered;
        Check(vkQueueSubmit(queue, 1, &submit, done), "vkQueueSubmit");
        VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        present.waitSemaphoreCount = 1;
        present.pWaitSemaphores = &rendered;
        present.swapchainCount = 1;
        present.pSwapchains = &swapchain;
        present.pImageIndices = &index;
        Check(vkQueuePresentKHR(queue, &present), "vkQueuePresentKHR");
        // Waits until the GPU has finished this frame, so the next pass may reset cmd and use the
        // acquire semaphore again. CPU and GPU work therefore do not overlap between frames, and
        // the time measured includes both.
        vkWaitForFences(device, 1, &done, VK_TRUE, UINT64_MAX);
        vkResetFences(device, 1, &done);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    // The clock covers frames - 1 frames: with 20 frames, 316673 microseconds over 19 gives 16667.
    // For 0 or 1 frames start was not set, so the result is 0, which also avoids a division by
    // zero.
    std::printf("plain: microseconds per frame %lld\n",
                static_cast<long long>(frames > 1 ? elapsed / (frames - 1) : 0));
    // The fence covers the drawing but not the last present, so the device is brought to rest
    // before its window goes away.
    vkDeviceWaitIdle(device);
    // The process ends here: the driver and the window system free the rest.
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
