/*
 * Turns GLSL into SPIR-V words with glslang, and SPIR-V words into Vulkan shader modules. A
 * compile first asks the installed word store, if there is one, by a digest of its inputs; on a
 * miss it starts glslang if needed, then preprocesses, parses, links and converts, and offers the
 * result to the store. The generator-word salt is applied only when a module is created, so stored
 * words stay unsalted. State shared between threads is the atomic store pointer, glslang's guarded
 * start flag and switches read once into static locals. The full-screen triangle's vertex source
 * sits at the end.
 */
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <spirv-tools/libspirv.h>
#include <xxhash.h>

#include "common/assert.h"
#include "common/switches.h"

namespace Vulkan {

namespace {

// Passed to both the preprocess and the parse step, and hashed into the digest, so editing a
// number here changes every digest. glslang checks shaders against these values and exposes many
// of them as gl_Max constants; they are not read from the device. The digest hashes this object's
// bytes up to the end of `limits`, so `limits` has to stay the last member covered.
constexpr TBuiltInResource kResources{
    .maxLights = 32,
    .maxClipPlanes = 6,
    .maxTextureUnits = 32,
    .maxTextureCoords = 32,
    .maxVertexAttribs = 64,
    .maxVertexUniformComponents = 4096,
    .maxVaryingFloats = 64,
    .maxVertexTextureImageUnits = 32,
    .maxCombinedTextureImageUnits = 80,
    .maxTextureImageUnits = 32,
    .maxFragmentUniformComponents = 4096,
    .maxDrawBuffers = 32,
    .maxVertexUniformVectors = 128,
    .maxVaryingVectors = 8,
    .maxFragmentUniformVectors = 16,
    .maxVertexOutputVectors = 16,
    .maxFragmentInputVectors = 15,
    .minProgramTexelOffset = -8,
    .maxProgramTexelOffset = 7,
    .maxClipDistances = 8,
    .maxComputeWorkGroupCountX = 65535,
    .maxComputeWorkGroupCountY = 65535,
    .maxComputeWorkGroupCountZ = 65535,
    .maxComputeWorkGroupSizeX = 1024,
    .maxComputeWorkGroupSizeY = 1024,
    .maxComputeWorkGroupSizeZ = 64,
    .maxComputeUniformComponents = 1024,
    .maxComputeTextureImageUnits = 16,
    .maxComputeImageUniforms = 8,
    .maxComputeAtomicCounters = 8,
    .maxComputeAtomicCounterBuffers = 1,
    .maxVaryingComponents = 60,
    .maxVertexOutputComponents = 64,
    .maxGeometryInputComponents = 64,
    .maxGeometryOutputComponents = 128,
    .maxFragmentInputComponents = 128,
    .maxImageUnits = 8,
    .maxCombinedImageUnitsAndFragmentOutputs = 8,
    .maxCombinedShaderOutputResources = 8,
    .maxImageSamples = 0,
    .maxVertexImageUniforms = 0,
    .maxTessControlImageUniforms = 0,
    .maxTessEvaluationImageUniforms = 0,
    .maxGeometryImageUniforms = 0,
    .maxFragmentImageUniforms = 8,
    .maxCombinedImageUniforms = 8,
    .maxGeometryTextureImageUnits = 16,
    .maxGeometryOutputVertices = 256,
    .maxGeometryTotalOutputComponents = 1024,
    .maxGeometryUniformComponents = 1024,
    .maxGeometryVaryingComponents = 64,
    .maxTessControlInputComponents = 128,
    .maxTessControlOutputComponents = 128,
    .maxTessControlTextureImageUnits = 16,
    .maxTessControlUniformComponents = 1024,
    .maxTessControlTotalOutputComponents = 4096,
    .maxTessEvaluationInputComponents = 128,
    .maxTessEvaluationOutputComponents = 128,
    .maxTessEvaluationTextureImageUnits = 16,
    .maxTessEvaluationUniformComponents = 1024,
    .maxTessPatchComponents = 120,
    .maxPatchVertices = 32,
    .maxTessGenLevel = 64,
    .maxViewports = 16,
    .maxVertexAtomicCounters = 0,
    .maxTessControlAtomicCounters = 0,
    .maxTessEvaluationAtomicCounters = 0,
    .maxGeometryAtomicCounters = 0,
    .maxFragmentAtomicCounters = 8,
    .maxCombinedAtomicCounters = 8,
    .maxAtomicCounterBindings = 1,
    .maxVertexAtomicCounterBuffers = 0,
    .maxTessControlAtomicCounterBuffers = 0,
    .maxTessEvaluationAtomicCounterBuffers = 0,
    .maxGeometryAtomicCounterBuffers = 0,
    .maxFragmentAtomicCounterBuffers = 1,
    .maxCombinedAtomicCounterBuffers = 1,
    .maxAtomicCounterBufferSize = 16384,
    .maxTransformFeedbackBuffers = 4,
    .maxTransformFeedbackInterleavedComponents = 64,
    .maxCullDistances = 8,
    .maxCombinedClipAndCullDistances = 8,
    .maxSamples = 4,
    .maxMeshOutputVerticesNV = 256,
    .maxMeshOutputPrimitivesNV = 512,
    .maxMeshWorkGroupSizeX_NV = 32,
    .maxMeshWorkGroupSizeY_NV = 1,
    .maxMeshWorkGroupSizeZ_NV = 1,
    .maxTaskWorkGroupSizeX_NV = 32,
    .maxTaskWorkGroupSizeY_NV = 1,
    .maxTaskWorkGroupSizeZ_NV = 1,
    .maxMeshViewCountNV = 4,
    .maxMeshOutputVerticesEXT = 0,
    .maxMeshOutputPrimitivesEXT = 0,
    .maxMeshWorkGroupSizeX_EXT = 0,
    .maxMeshWorkGroupSizeY_EXT = 0,
    .maxMeshWorkGroupSizeZ_EXT = 0,
    .maxTaskWorkGroupSizeX_EXT = 0,
    .maxTaskWorkGroupSizeY_EXT = 0,
    .maxTaskWorkGroupSizeZ_EXT = 0,
    .maxMeshViewCountEXT = 0,
    .maxDualSourceDrawBuffersEXT = 1,
    .limits =
        {
            .nonInductiveForLoops = true,
            .whileLoops = true,
            .doWhileLoops = true,
            .generalUniformIndexing = true,
            .generalAttributeMatrixVectorIndexing = true,
            .generalVaryingIndexing = true,
            .generalSamplerIndexing = true,
            .generalVariableIndexing = true,
            .generalConstantMatrixVectorIndexing = true,
        },
};

// glslang's process-wide start, once, guarded against threads making their
// first Compile at the same moment; a failed start is tried again.
bool InitializeCompiler() {
    static std::mutex mutex;
    static bool initialized = false;
    std::scoped_lock lock{mutex};
    if (initialized) {
        return true;
    }
    if (!glslang::InitializeProcess()) {
        LOG_CRITICAL(Render_Vulkan, "Failed to initialize glslang shader compiler");
        return false;
    }
    // Registered only after a successful start and before the flag is set, all under the lock, so
    // the finalizer is queued once however many threads compile.
    std::atexit([] { glslang::FinalizeProcess(); });
    initialized = true;
    return true;
}

EShLanguage ToEshShaderStage(vk::ShaderStageFlagBits stage) {
    switch (stage) {
    case vk::ShaderStageFlagBits::eVertex:
        return EShLanguage::EShLangVertex;
    case vk::ShaderStageFlagBits::eTessellationControl:
        return EShLanguage::EShLangTessControl;
    case vk::ShaderStageFlagBits::eTessellationEvaluation:
        return EShLanguage::EShLangTessEvaluation;
    case vk::ShaderStageFlagBits::eGeometry:
        return EShLanguage::EShLangGeometry;
    case vk::ShaderStageFlagBits::eFragment:
        return EShLanguage::EShLangFragment;
    case vk::ShaderStageFlagBits::eCompute:
        return EShLanguage::EShLangCompute;
    default:
        // Stages other than the six above, such as task or mesh, have no mapping here, so passing
        // one is a caller's error.
        UNREACHABLE_MSG("Unkown shader stage {}", vk::to_string(stage));
    }
}

// The rest of a compile's setup: what glslang is told beside the source and
// the defines. The digest takes each of these values and the resource limits,
// so a change to one of them is never answered with a store's old words.
constexpr auto kMessages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
// Applies only to source without a #version line: forcing is off below, so a shader's own #version
// wins over the default version and profile.
constexpr int kDefaultVersion = 450;
constexpr EProfile kDefaultProfile = ECoreProfile;
constexpr bool kForceDefaultVersionAndProfile = false;
constexpr bool kForwardCompatible = true;
constexpr glslang::EShTargetLanguageVersion kSpirvTarget = glslang::EShTargetSpv_1_3;

// Used by both the digest and the conversion, so the options hashed are the options compiled with.
// With `optimize` true the optimiser runs and aims for size; with false both flags turn it off.
// Validation is off either way, so malformed output would not be caught here.
glslang::SpvOptions SpvOptionsFor(bool optimize) {
    glslang::SpvOptions options;
    options.generateDebugInfo = false;
    options.stripDebugInfo = false;
    options.disableOptimizer = !optimize;
    options.optimizeSize = optimize;
    options.disassemble = false;
    options.validate = false;
    return options;
}

// Not owned; null means compiles run without a store. Written with release and read with acquire,
// so a compile that sees the pointer also sees the store's finished construction.
std::atomic<GlslWordStore*> g_word_store{nullptr};

// What this file does to a compile beyond the values above (the calls it
// makes on glslang). Raise it with any change to them, so that a store's old
// words are no longer asked for.
constexpr u32 kCompileSetup = 1;

// Words as a store may give them back: at least a SPIR-V header, led by the
// magic number.
bool LooksLikeSpirv(std::span<const u32> words) {
    // The header is five words: magic, version, generator, id bound and schema. A module stored in
    // the other byte order starts with 0x03022307 and is turned down.
    constexpr u32 kMagic = 0x07230203;
    return words.size() >= 5 && words[0] == kMagic;
}

u64 SpirvSalt() {
    static const u64 salt =
        Common::Switch::UnsignedAuto(Common::Switch::Env("ORVANE_SPIRV_SALT"), 0);
    return salt;
}

} // namespace

// Looks at the first character only: "0" gives 0, "1" or "10" gives 1, and other text such as "2"
// gives 2. The result is kept for the life of the process, so later changes to the environment
// have no effect.
int SsrDitherMode() {
    static const int mode = [] {
        const char* value = Common::Switch::Env("ORVANE_SSR_DITHER");
        if (Common::Switch::BeginsWith(value, '0')) {
            return 0;
        }
        return Common::Switch::BeginsWith(value, '1') ? 1 : 2;
    }();
    return mode;
}

bool SsrDitherEnabled() {
    return SsrDitherMode() != 0;
}

// "SIZE=4" becomes the preamble line "#define SIZE 4" and the process entry "define-macro SIZE=4".
// Only the first '=' turns into a blank, so "TEST=a==b" keeps its comparison: "#define TEST a==b".
// A bare "NAME" defines an empty macro, which satisfies #ifdef but has no value of 1.
GlslDefines BuildDefines(const std::vector<std::string>& defines) {
    GlslDefines result;
    for (const std::string& define : defines) {
        std::string line = define;
        if (const auto equals = line.find('='); equals != std::string::npos) {
            line[equals] = ' ';
        }
        result.preamble += "#define " + line + "\n";
        result.processes.push_back("define-macro " + define);
    }
    return result;
}

// Word 2 is the header's generator field, which carries no meaning for execution, so the module
// behaves the same while its bytes differ. The zero test looks at all 64 bits but the write keeps
// the low 32: a salt of 0x100000005 writes 5.
std::vector<u32> SaltModule(std::span<const u32> code, u64 salt) {
    std::vector<u32> words(code.begin(), code.end());
    if (salt != 0 && words.size() >= 3) {
        words[2] = static_cast<u32>(salt);
    }
    return words;
}

void SetGlslWordStore(GlslWordStore* store) {
    g_word_store.store(store, std::memory_order_release);
}

GlslWordStore::Digest GlslCompileDigest(std::string_view code, vk::ShaderStageFlagBits stage,
                                        const std::vector<std::string>& defines, bool optimize) {
    // The state lives on the heap and is released by hand after the digest is taken, so an early
    // return added in between would leak it.
    XXH3_state_t* const state = XXH3_createState();
    ASSERT(state != nullptr);
    XXH3_128bits_reset(state);
    const auto add = [state](const void* data, std::size_t size) {
        XXH3_128bits_update(state, data, size);
    };
    // Each text is followed by its length, so that no two lists of texts
    // feed the same bytes.
    const auto add_text = [&add](std::string_view text) {
        // For example, "ab" then "c" feeds ab,2,c,1 while "a" then "bc" feeds a,1,bc,2; without
        // the lengths both would feed abc.
        add(text.data(), text.size());
        const u64 size = text.size();
        add(&size, sizeof(size));
    };
    const glslang::Version version = glslang::GetVersion();
    const std::array<u32, 6> head = {kCompileSetup,
                                     static_cast<u32>(version.major),
                                     static_cast<u32>(version.minor),
                                     static_cast<u32>(version.patch),
                                     static_cast<u32>(stage),
                                     optimize ? 1u : 0u};
    add(head.data(), sizeof(head));
    // The limits up to the end of their last member: the padding after it
    // is no value.
    add(&kResources, offsetof(TBuiltInResource, limits) + sizeof(kResources.limits));
    // Booleans and enums are widened to int so the array has no padding and its bytes depend on
    // the values alone.
    const std::array<int, 6> setup = {
        static_cast<int>(kMessages),       kDefaultVersion,
        static_cast<int>(kDefaultProfile), kForceDefaultVersionAndProfile ? 1 : 0,
        kForwardCompatible ? 1 : 0,        static_cast<int>(kSpirvTarget)};
    add(setup.data(), sizeof(setup));
    // The options are hashed as raw bytes, so padding would bring in indeterminate values and make
    // equal options give different digests. The assertion stops the build if a glslang update
    // introduces any.
    static_assert(std::has_unique_object_representations_v<glslang::SpvOptions>);
    const glslang::SpvOptions options = SpvOptionsFor(optimize);
    add(&options, sizeof(options));
    // A string_view cannot be built from a null pointer, so a missing flavor is hashed as empty
    // text.
    add_text(version.flavor != nullptr ? version.flavor : "");
    add_text(spvSoftwareVersionDetailsString());
    // The count marks where the defines end and the source begins. Defines are hashed in the order
    // given, so {"A", "B"} and {"B", "A"} get different digests even when they compile to the same
    // words.
    const u64 count = defines.size();
    add(&count, sizeof(count));
    for (const std::string& define : defines) {
        add_text(define);
    }
    add_text(code);
    const XXH128_hash_t hash = XXH3_128bits_digest(state);
    XXH3_freeState(state);
    return {hash.low64, hash.high64};
}

std::optional<std::vector<u32>> CompileGlslToSpirv(std::string_view code,
                                                   vk::ShaderStageFlagBits stage,
                                                   const std::vector<std::string>& defines,
                                                   bool optimize) {
    // Read once and used for both the load and the save, so a store installed halfway through
    // cannot receive words under a digest it was never asked for.
    GlslWordStore* const store = g_word_store.load(std::memory_order_acquire);
    GlslWordStore::Digest digest{};
    if (store != nullptr) {
        digest = GlslCompileDigest(code, stage, defines, optimize);
        // A hit returns before glslang is started, so a run served wholly from the store never
        // pays for that start. Words that fail the header check are treated as a miss, and the
        // fresh result is later saved under the same digest.
        if (std::optional<std::vector<u32>> kept = store->Load(digest);
            kept && LooksLikeSpirv(*kept)) {
            return kept;
        }
    }
    if (!InitializeCompiler()) {
        return std::nullopt;
    }
    const EShLanguage lang = ToEshShaderStage(stage);

    // Must be declared before the program below: locals are destroyed in reverse order, and
    // glslang requires a TProgram to go before the shaders added to it.
    glslang::TShader shader{lang};
    shader.setEnvTarget(glslang::EShTargetSpv, kSpirvTarget);
    // The length is passed because a string_view need not end in a null character. glslang keeps
    // the addresses of `source` and `length` rather than copying the text, so both, and the
    // caller's text, must stay alive until parsing is done.
    const char* source = code.data();
    const int length = static_cast<int>(code.size());
    shader.setStringsWithLengths(&source, &length, 1);

    // The shader keeps the preamble's raw pointer, so `built` must outlive the preprocess and
    // parse calls. glslang places the preamble after the source's #version line, which has to come
    // first.
    const GlslDefines built = BuildDefines(defines);
    shader.setPreamble(built.preamble.c_str());
    shader.addProcesses(built.processes);

    // Refuses every #include, so a shader's source has to be complete in itself.
    glslang::TShader::ForbidIncluder includer;
    std::string preprocessed;
    if (!shader.preprocess(&kResources, kDefaultVersion, kDefaultProfile,
                           kForceDefaultVersionAndProfile, kForwardCompatible, kMessages,
                           &preprocessed, includer)) {
        LOG_ERROR(Render_Vulkan, "Shader preprocess error\nShader Info Log:\n{}\n{}",
                  shader.getInfoLog(), shader.getInfoDebugLog());
        LOG_ERROR(Render_Vulkan, "Shader Source:\n{}", code);
        return std::nullopt;
    }
    if (!shader.parse(&kResources, kDefaultVersion, kDefaultProfile, kForceDefaultVersionAndProfile,
                      kForwardCompatible, kMessages, includer)) {
        LOG_ERROR(Render_Vulkan, "Shader parse error\nShader Info Log:\n{}\n{}",
                  shader.getInfoLog(), shader.getInfoDebugLog());
        LOG_ERROR(Render_Vulkan, "Shader Source:\n{}", code);
        return std::nullopt;
    }

    glslang::TProgram program;
    program.addShader(&shader);
    // Needed even for a single stage, because getIntermediate below has a result to return only
    // after linking.
    if (!program.link(kMessages)) {
        LOG_ERROR(Render_Vulkan, "Shader link error\nProgram Info Log:\n{}\n{}",
                  program.getInfoLog(), program.getInfoDebugLog());
        return std::nullopt;
    }

    std::vector<u32> words;
    spv::SpvBuildLogger logger;
    glslang::SpvOptions options = SpvOptionsFor(optimize);
    glslang::GlslangToSpv(*program.getIntermediate(lang), words, &logger, &options);
    // Messages from the conversion are logged but do not fail the compile.
    if (const std::string log = logger.getAllMessages(); !log.empty()) {
        LOG_INFO(Render_Vulkan, "SPIR-V conversion messages: {}", log);
    }
    // Output without a valid header is not stored, though it is still returned to the caller.
    if (store != nullptr && LooksLikeSpirv(words)) {
        store->Save(digest, words);
    }
    return words;
}

// Always compiles with the optimiser on, through the default argument. A failure has already been
// logged by the time the null module is returned.
vk::ShaderModule Compile(std::string_view code, vk::ShaderStageFlagBits stage, vk::Device device,
                         std::vector<std::string> defines) {
    const auto words = CompileGlslToSpirv(code, stage, defines);
    if (!words) {
        return {};
    }
    return CompileSPV(*words, device);
}

vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device) {
    const u64 salt = SpirvSalt();
    // Declared outside the branch because `code` may be pointed at it, and the words must stay
    // alive until the module has been created. With no salt the caller's words are used without a
    // copy.
    std::vector<u32> salted;
    if (salt != 0 && code.size() >= 3) {
        salted = SaltModule(code, salt);
        code = salted;
    }
    // Vulkan takes the size in bytes: a five-word header alone would be 20.
    const vk::ShaderModuleCreateInfo info{{}, code.size() * sizeof(u32), code.data()};
    auto created = device.createShaderModule(info);
    ASSERT_MSG(created.result == vk::Result::eSuccess, "Failed to compile SPIR-V shader: {}",
               ResultName(created.result));
    return created.value;
}

} // namespace Vulkan

namespace Vulkan::HostPasses {

// Vertices 0, 1 and 2 give pos (0,0), (4,0) and (0,4), so clip positions (-1,-1), (3,-1) and
// (-1,3) and uv (0,0), (2,0) and (0,2). The triangle covers the whole clip square, across which uv
// runs from 0 to 1; the rest is clipped away. Draw it with three vertices and no vertex buffer.
// The extension is required because gl_Layer is written from a vertex shader, so it is asked for
// only when INSTANCE_AS_LAYER is defined.
const char* const kFullScreenTriangleVert = R"(#version 450
#ifdef INSTANCE_AS_LAYER
#extension GL_ARB_shader_viewport_layer_array : require
#endif
layout(location = 0) out vec2 uv;
void main() {
    vec2 pos = vec2(float((gl_VertexIndex & 1) << 2), float((gl_VertexIndex & 2) << 1));
    gl_Position = vec4(pos.x - 1.0, pos.y - 1.0, 0.0, 1.0);
    uv = pos * 0.5;
#ifdef INSTANCE_AS_LAYER
    gl_Layer = gl_InstanceIndex;
#endif
}
)";

} // namespace Vulkan::HostPasses
