// Shader modules from GLSL (through glslang) and from SPIR-V words, for the
// whole renderer; callable from any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// Compiles GLSL with the given defines ("NAME" or "NAME=value") into a
// module; a null module when glslang cannot start or the source fails to
// preprocess, parse or link (the log says why). The caller owns the module.
vk::ShaderModule Compile(std::string_view code, vk::ShaderStageFlagBits stage, vk::Device device,
                         std::vector<std::string> defines = {});

// A module from SPIR-V words (with ORVANE_SPIRV_SALT in the generator word
// when set). Never null: failure is fatal.
vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device);

// ORVANE_SSR_DITHER: 0 off, 1 static, 2 moving (the default).
int SsrDitherMode();
bool SsrDitherEnabled();

// The steps of Compile, for callers that want the words; `optimize` false
// leaves out the SPIR-V optimiser (for measuring the front end alone).
std::optional<std::vector<u32>> CompileGlslToSpirv(std::string_view code,
                                                   vk::ShaderStageFlagBits stage,
                                                   const std::vector<std::string>& defines,
                                                   bool optimize = true);

// A keeper of compiled words between processes, for programs that compile
// the same shaders run after run (the test programs install one; the
// renderer never does). A compile asks it first, by the digest of all its
// words depend on (the compilers' versions, the stage, the optimiser switch,
// the defines in order and the source), and hands it the words it made. A
// load may come back empty or damaged: the compile then runs as without.
class GlslWordStore {
public:
    using Digest = std::array<u64, 2>;
    virtual ~GlslWordStore() = default;
    virtual std::optional<std::vector<u32>> Load(const Digest& digest) = 0;
    virtual void Save(const Digest& digest, std::span<const u32> words) = 0;
};

// Installs `store` (null: none) for the compiles that begin after the call;
// the store must outlive them.
void SetGlslWordStore(GlslWordStore* store);

// The digest a compile asks the store by.
GlslWordStore::Digest GlslCompileDigest(std::string_view code, vk::ShaderStageFlagBits stage,
                                        const std::vector<std::string>& defines, bool optimize);

// The preamble ("#define NAME value" lines) and glslang's process list
// ("define-macro NAME=value") of a define list.
struct GlslDefines {
    std::string preamble;
    std::vector<std::string> processes;
};
GlslDefines BuildDefines(const std::vector<std::string>& defines);

// The words CompileSPV hands to the driver: a copy with the salt's low 32
// bits in the generator word when the salt is not 0 and the module has a
// header, else the words unchanged.
std::vector<u32> SaltModule(std::span<const u32> code, u64 salt);

} // namespace Vulkan

namespace Vulkan::HostPasses {

// The vertex shader of a full-screen triangle: three vertices from
// gl_VertexIndex alone, with the texture coordinate in `uv` (location 0);
// with INSTANCE_AS_LAYER defined, the instance index picks the layer. The
// host's full-screen passes (post-processing, the DLSS 5 composite) share it.
extern const char* const kFullScreenTriangleVert;

} // namespace Vulkan::HostPasses
