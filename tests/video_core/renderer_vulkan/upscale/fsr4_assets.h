// Stand-in FSR 4 model assets for the tests: the 16 shaders written as GLSL
// that follows the back end's binding table (each declares exactly the
// bindings the v07 model fills for its pass and touches them; the post pass
// copies the colour input to its output, RCAS copies its input to the
// output), compiled by glslang, and zero-filled weight blobs of the exact
// sizes. They prove the plumbing, not the model.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/upscale/vk_fsr4_backend.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace fsr4_assets {

// Builds a complete FSR 4 asset folder for the tests, from GLSL text to files on disk. WriteAssets
// asks Shaders for the compiled modules, which on first use runs each shader number through
// ShaderSource, EntryName and Compile. That number ties the steps together: it picks the source,
// the entry name, the position in the cached list and, in WriteAssets, the file name, so the four
// must stay in step. Compiled modules are shared by later calls, while the files are written anew
// each time.
constexpr uint64_t kInitializerBytes = 89'216;
// Equals the Weights block of the pre pass: 64 vec4 of 16 bytes each.
constexpr uint64_t kPreWeightBytes = 1'024;

// Prefix of the texture shaders only. The text starts right after the opening parenthesis because
// GLSL wants #version before anything but blanks and comments.
inline const char* const kHead = R"(#version 450
layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 35) uniform sampler smp;
)";

// The GLSL of shader `number` (0 pre, 1-12 model passes, 13 post, 14 RCAS,
// 15 auto exposure).
inline std::string ShaderSource(uint32_t number) {
    // The model passes share one source and return before kHead is used, as they work on buffers
    // without a sampler. Only the invocation at x 0, y 0 touches the data.
    if (number >= 1 && number <= 12) {
        return R"(#version 450
layout(local_size_x = 1) in;
layout(binding = 0) buffer B0 { uint d[]; } b0;
layout(binding = 1) buffer B1 { uint d[]; } b1;
layout(binding = 2) buffer B2 { uint d[]; } b2;
layout(binding = 3) buffer B3 { uint d[]; } b3;
void main() {
    if (gl_GlobalInvocationID.x == 0u && gl_GlobalInvocationID.y == 0u) {
        b2.d[0] = b0.d[0] + b1.d[0];
        b3.d[1] = b2.d[0];
    }
}
)";
    }
    std::string text = kHead;
    switch (number) {
    // The fetched inputs are summed and multiplied by zero, so each binding is used while finite
    // inputs still give a zero output. The size test comes first because 16x16 groups can reach
    // past the image edge.
    case 0:
        text += R"(
layout(binding = 0) uniform texture2D feedback;
layout(binding = 1) uniform texture2D motion;
layout(binding = 2) uniform texture2D depth;
layout(binding = 3) uniform texture2D colour;
layout(binding = 4) uniform texture2D history;
layout(binding = 6) uniform texture2D exposure;
layout(binding = 24) uniform writeonly image2D pre_out;
layout(binding = 32) buffer Scratch { uint d[]; } scratch;
layout(binding = 43) uniform Main { vec4 v[6]; } main_c;
layout(binding = 34) uniform Weights { vec4 w[64]; } weights;
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(pre_out)))) return;
    vec4 sum = texelFetch(sampler2D(feedback, smp), ivec2(0), 0) +
               texelFetch(sampler2D(motion, smp), ivec2(0), 0) +
               texelFetch(sampler2D(depth, smp), ivec2(0), 0) +
               texelFetch(sampler2D(colour, smp), ivec2(0), 0) +
               texelFetch(sampler2D(history, smp), ivec2(0), 0) +
               texelFetch(sampler2D(exposure, smp), ivec2(0), 0) + main_c.v[0] + weights.w[0];
    imageStore(pre_out, p, sum * 0.0);
    if (p == ivec2(0)) scratch.d[2] = 0u;
}
)";
        break;
    // Each output is tested against its own size. The colour copy must also lie inside the colour
    // input, so result texels beyond that input are not written.
    case 13:
        text += R"(
layout(binding = 3) uniform texture2D colour;
layout(binding = 6) uniform texture2D exposure;
layout(binding = 9) uniform texture2D pre_out;
layout(binding = 22) uniform writeonly image2D feedback;
layout(binding = 23) uniform writeonly image2D result;
layout(binding = 27) uniform writeonly image2D history;
layout(binding = 32) buffer Scratch { uint d[]; } scratch;
layout(binding = 43) uniform Main { vec4 v[6]; } main_c;
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    vec4 unused = texelFetch(sampler2D(exposure, smp), ivec2(0), 0) +
                  texelFetch(sampler2D(pre_out, smp), ivec2(0), 0) + main_c.v[0];
    if (all(lessThan(p, imageSize(feedback)))) imageStore(feedback, p, unused * 0.0);
    if (all(lessThan(p, imageSize(history)))) imageStore(history, p, vec4(0.0));
    if (all(lessThan(p, imageSize(result))) && all(lessThan(p, textureSize(sampler2D(colour, smp), 0))))
        imageStore(result, p, texelFetch(sampler2D(colour, smp), p, 0));
    if (p == ivec2(0)) scratch.d[3] = 0u;
}
)";
        break;
    // Adding the unused inputs times zero leaves the copied texel unchanged as long as they are
    // finite.
    case 14:
        text += R"(
layout(binding = 6) uniform texture2D exposure;
layout(binding = 18) uniform texture2D source;
layout(binding = 32) uniform writeonly image2D result;
layout(binding = 43) uniform Rcas { vec4 v[2]; } rcas;
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(result)))) return;
    vec4 unused = texelFetch(sampler2D(exposure, smp), ivec2(0), 0) + rcas.v[0];
    imageStore(result, p, texelFetch(sampler2D(source, smp), p, 0) + unused * 0.0);
}
)";
        break;
    // Also taken by numbers above 15. Only texel (0, 0) is written, with an exposure of 1.
    default:
        text += R"(
layout(binding = 0) uniform texture2D colour;
layout(binding = 21) uniform writeonly image2D counter;
layout(binding = 22) uniform writeonly image2D work;
layout(binding = 23) uniform writeonly image2D exposure;
layout(binding = 43) uniform Spd { vec4 v[2]; } spd;
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p != ivec2(0)) return;
    vec4 c = texelFetch(sampler2D(colour, smp), ivec2(0), 0) + spd.v[0];
    imageStore(counter, p, vec4(0.0));
    imageStore(work, p, c * 0.0);
    imageStore(exposure, p, vec4(1.0));
}
)";
        break;
    }
    return text;
}

// The SPIR-V words of `source` with the entry point renamed to `entry`.
inline std::optional<std::vector<uint32_t>> Compile(const std::string& source,
                                                    const std::string& entry) {
    auto words = Vulkan::CompileGlslToSpirv(source, vk::ShaderStageFlagBits::eCompute, {}, false);
    if (!words) {
        return std::nullopt;
    }
    std::vector<uint32_t>& code = *words;
    // A SPIR-V module has five header words, then instructions whose first word holds the word
    // count in the high half and the opcode in the low half.
    for (size_t at = 5; at < code.size();) {
        const uint32_t count = code[at] >> 16;
        // A zero count would never advance the walk.
        if (count == 0) {
            break;
        }
        if ((code[at] & 0xFFFF) == 15 && entry != "main") { // OpEntryPoint
            // Model, function id, then the name literal and the interface.
            size_t name_words = 0;
            // Counts the words of the old name, whose last word is the first one holding a zero
            // byte. "main" takes two: four letters, then a word of zeros.
            while (true) {
                const uint32_t w = code[at + 3 + name_words++];
                if ((w >> 24) == 0 || ((w >> 16) & 0xFF) == 0 || ((w >> 8) & 0xFF) == 0 ||
                    (w & 0xFF) == 0) {
                    break;
                }
            }
            // Rounds up with room for the terminator: 23 characters give 27 / 4 = 6 words, 24
            // characters give 7.
            std::vector<uint32_t> name((entry.size() + 4) / 4, 0);
            std::memcpy(name.data(), entry.data(), entry.size());
            std::vector<uint32_t> inst{code[at + 1], code[at + 2]};
            inst.insert(inst.end(), name.begin(), name.end());
            // The interface ids are copied behind the new name before the old instruction is
            // erased.
            inst.insert(inst.end(), code.begin() + at + 3 + name_words, code.begin() + at + count);
            // The count includes this first word. With a six-word name and no interface ids it is
            // 2 + 6 + 1 = 9, giving 0x0009000F.
            inst.insert(inst.begin(), static_cast<uint32_t>(inst.size() + 1) << 16 | 15);
            // The new instruction may differ in length. Later words just shift, since SPIR-V
            // refers to ids and not to word offsets.
            code.erase(code.begin() + at, code.begin() + at + count);
            code.insert(code.begin() + at, inst.begin(), inst.end());
            // Only the first entry point is renamed; `count` no longer fits the edited code, so
            // the walk must end here.
            break;
        }
        at += count;
    }
    return code;
}

// The range must match the model passes in ShaderSource. Preset and tier are not part of the name,
// so one compiled set serves all of them. "main" makes Compile leave the module as it is.
inline std::string EntryName(uint32_t number) {
    return number >= 1 && number <= 12 ? "fsr4_model_v07_i8_pass" + std::to_string(number)
                                       : std::string{"main"};
}

// The 16 shaders, compiled once per process; empty when glslang failed.
inline const std::vector<std::vector<uint32_t>>& Shaders() {
    // A failed result is kept too, so later calls return the empty list without compiling again.
    static const std::vector<std::vector<uint32_t>> shaders = [] {
        std::vector<std::vector<uint32_t>> list;
        for (uint32_t s = 0; s < kFfxFsr4Shaders; ++s) {
            auto code = Compile(ShaderSource(s), EntryName(s));
            if (!code) {
                std::printf("fsr4 assets: shader %u did not compile\n", s);
                // Drops the shaders already compiled, so callers need only test for an empty list.
                return std::vector<std::vector<uint32_t>>{};
            }
            list.push_back(std::move(*code));
        }
        return list;
    }();
    return shaders;
}

// Truncation keeps no tail of a longer file from an earlier call.
inline void WriteFile(const std::filesystem::path& path, const void* data, size_t size) {
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Writes the 18 asset files of `preset` and `tier` into `folder`; the
// pre-pass weights with `weights_bytes` bytes (1,024 for a valid set).
inline bool WriteAssets(const std::filesystem::path& folder, const std::string& preset,
                        const std::string& tier, uint64_t weights_bytes = kPreWeightBytes) {
    // Checked before the folder is touched, so a failed compile leaves nothing on disk.
    const auto& shaders = Shaders();
    if (shaders.empty()) {
        return false;
    }
    std::filesystem::create_directories(folder);
    const std::string stem = "fsr4_model_v07_i8_" + preset;
    const auto spv = [&](const std::string& name, uint32_t s) {
        // Sizes are in bytes, four per SPIR-V word.
        WriteFile(folder / name, shaders[s].data(), shaders[s].size() * 4);
    };
    spv(stem + "_" + tier + "_pre.spv", 0);
    for (uint32_t pass = 1; pass <= 12; ++pass) {
        spv(stem + "_" + tier + "_pass" + std::to_string(pass) + ".spv", pass);
    }
    spv(stem + "_" + tier + "_post.spv", 13);
    // These two names carry neither preset nor tier, so a further call for the same folder
    // replaces them with the same bytes.
    spv("rcas.spv", 14);
    spv("spd_auto_exposure.spv", 15);
    const std::vector<char> zeros(kInitializerBytes, 0);
    // The weight files are named by preset alone and are shared by its tiers; the last call
    // decides the size of the pre-pass weights.
    WriteFile(folder / (stem + "_initializers.bin"), zeros.data(), kInitializerBytes);
    const std::vector<char> weights(weights_bytes, 0);
    WriteFile(folder / (stem + "_pre_weights.bin"), weights.data(), weights.size());
    return true;
}

} // namespace fsr4_assets
