/*
 * Takes a GCN compute program from assembly text to results on a device. A test first registers
 * buffers, images, samplers and plain words, which writes descriptors into the user_data array and
 * keeps the contents in vectors beside it. Run and Emit then assemble the source, translate it
 * against that array, emit SPIR-V and match the resources the translator reports to the registered
 * ones, mainly by user SGPR. A step that fails leaves its reason in Outcome::error and ends the
 * sequence, while missing assembly tools just leave `assembled` false. The external tools exchange
 * data with this code through numbered scratch files.
 */
#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "compute_runner.h"
#include "gcn_compute.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/recompiler.h"
#include "support/subprocess.h"

namespace spirv_testing {

namespace {

std::string WriteModule(const std::vector<u32>& words) {
    static int counter = 0;
    // The counter gives each call in the process its own file name, and the caller deletes the
    // file once its tool has exited.
    const std::string path = testing_support::ScratchPath(fmt::format("module{}.spv", counter++));
    std::ofstream file{path, std::ios::binary};
    file.write(reinterpret_cast<const char*>(words.data()),
               static_cast<std::streamsize>(words.size() * sizeof(u32)));
    return path;
}

} // namespace

// Assembles into an object file and takes its .text, so that branches may
// name labels.
bool AssembleProgram(const std::string& source, std::vector<u32>& code,
                     GcnCompute::Outcome& outcome) {
    const std::string mc = TOVI_LLVM_MC;
    const std::string objcopy = TOVI_LLVM_OBJCOPY;
    if (mc.empty() || objcopy.empty() || !std::filesystem::exists(mc) ||
        !std::filesystem::exists(objcopy)) {
        return false;
    }
    // From here on `assembled` means that the tools were found, not that the source was accepted.
    // A syntax error therefore fails a test through `error`, whereas missing tools skip it.
    outcome.assembled = true;
    static int counter = 0;
    const std::string base = testing_support::ScratchPath(fmt::format("gcn{}", counter++));
    {
        // The inner scope closes the stream, so the text is flushed to disk before llvm-mc opens
        // the file.
        std::ofstream file{base + ".s"};
        file << source << '\n';
    }
    const auto assemble = testing_support::RunProgram(
        {mc, "-arch=amdgcn", "-mcpu=bonaire", "-filetype=obj", base + ".s", "-o", base + ".o"});
    // objcopy runs only when an object was written. Otherwise an empty result takes its place, and
    // the check of assemble.status below reports the failure.
    const auto extract =
        assemble.status == 0
            ? testing_support::RunProgram(
                  {objcopy, "-O", "binary", "--only-section=.text", base + ".o", base + ".bin"})
            : testing_support::ProcessResult{};
    // After a failed step there is no .bin to open, so the stream yields nothing and `bytes` stays
    // empty.
    std::ifstream binary{base + ".bin", std::ios::binary};
    const std::vector<char> bytes{std::istreambuf_iterator<char>{binary}, {}};
    // The scratch files go before the results are checked, so the failure path cleans up too.
    // Removing a file that was never created is not an error for std::filesystem::remove.
    for (const char* suffix : {".s", ".o", ".bin"}) {
        std::filesystem::remove(base + suffix);
    }
    // GCN code is made of whole 32-bit words, so a .text of 10 bytes, for example, is refused, as
    // is an empty one.
    if (assemble.status != 0 || extract.status != 0 || bytes.empty() || bytes.size() % 4 != 0) {
        outcome.error = "llvm-mc: " + assemble.err + extract.err;
        return false;
    }
    code.resize(bytes.size() / 4);
    std::memcpy(code.data(), bytes.data(), bytes.size());
    return true;
}

Validation Validate(const std::vector<u32>& words) {
    Validation result;
    const std::string tool = TOVI_SPIRV_VAL;
    if (tool.empty() || !std::filesystem::exists(tool)) {
        // With `ran` still false, Run goes on without validation instead of failing.
        return result;
    }
    const std::string path = WriteModule(words);
    const auto run = testing_support::RunProgram({tool, "--target-env", "vulkan1.3", path});
    std::filesystem::remove(path);
    result.ran = true;
    result.valid = run.status == 0;
    result.output = run.out + run.err;
    return result;
}

// With raw ids the text names ids by number, such as %12, which the lookups by id in the graphics
// helpers need.
std::string Disassemble(const std::vector<u32>& words, bool raw_ids) {
    const std::string tool = TOVI_SPIRV_DIS;
    if (tool.empty() || !std::filesystem::exists(tool)) {
        return {};
    }
    const std::string path = WriteModule(words);
    const auto run = raw_ids ? testing_support::RunProgram({tool, "--raw-id", path})
                             : testing_support::RunProgram({tool, path});
    std::filesystem::remove(path);
    return run.out;
}

size_t CountLines(const std::string& text, const std::string& needle) {
    std::istringstream lines{text};
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line)) {
        // The comparison adds 0 or 1, so a line that holds the needle twice still counts once.
        count += line.find(needle) != std::string::npos;
    }
    return count;
}

std::array<u32, 4> GcnCompute::MakeSharp(u32 index, size_t num_words, u32 stride) const {
    // A raw buffer: one record per byte (or per `stride` bytes), 32-bit uint
    // elements with the identity selectors. The base names the buffer.
    const u32 bytes = static_cast<u32>(num_words * sizeof(u32));
    // Buffer 0 gets base 0x10000 and buffer 2 gets 0x30000; the added one keeps the base from
    // being zero, and Translate reverses the formula to find an indirect buffer. For 16 words the
    // record count is 64 without a stride and 4 with a stride of 16. A last partial record is
    // dropped by the division.
    return {0x10000U * (index + 1), stride << 16, stride == 0 ? bytes : bytes / stride,
            4 | (5 << 3) | (6 << 6) | (7 << 9) | (4 << 12) | (4 << 15)};
}

u32 GcnCompute::AddBuffer(u32 sgpr, std::vector<u32> words, u32 stride) {
    const u32 index = static_cast<u32>(buffers.size());
    // The size has to be read before `words` is moved into the list below.
    const std::array<u32, 4> sharp = MakeSharp(index, words.size(), stride);
    // The V# takes four of the 16 user registers, so `sgpr` can be 12 at most.
    std::copy(sharp.begin(), sharp.end(), user_data.begin() + sgpr);
    buffers.push_back(std::move(words));
    buffer_sgprs.push_back(sgpr);
    return index;
}

u32 GcnCompute::AddIndirectBuffer(std::vector<u32> words, std::array<u32, 4>& sharp) {
    const u32 index = static_cast<u32>(buffers.size());
    sharp = MakeSharp(index, words.size(), 0);
    buffers.push_back(std::move(words));
    // No register holds this V#, so user_data stays as it is and the marker tells Translate to
    // identify the buffer by its base. The caller places `sharp` in a table and passes the table's
    // address to SetUserPointer.
    buffer_sgprs.push_back(UINT32_MAX);
    return index;
}

// Splits the address with the low half first: 0x7F1234567890 becomes 0x34567890 in `sgpr` and
// 0x7F12 in the next register. The table is read through this address during translation, so it
// must stay alive and in place until then.
void GcnCompute::SetUserPointer(u32 sgpr, const void* table) {
    const u64 address = reinterpret_cast<uintptr_t>(table);
    user_data[sgpr] = static_cast<u32>(address);
    user_data[sgpr + 1] = static_cast<u32>(address >> 32);
}

namespace {

// The Vulkan format and texel size the test binds for a descriptor format.
std::pair<VkFormat, u32> VulkanFormat(AmdGpu::DataFormat data, AmdGpu::NumberFormat num) {
    using D = AmdGpu::DataFormat;
    using N = AmdGpu::NumberFormat;
    static constexpr struct {
        D data;
        N num;
        VkFormat format;
        u32 size;
    } table[]{
        {D::Format8_8_8_8, N::Unorm, VK_FORMAT_R8G8B8A8_UNORM, 4},
        {D::Format8_8_8_8, N::Uint, VK_FORMAT_R8G8B8A8_UINT, 4},
        {D::Format8, N::Unorm, VK_FORMAT_R8_UNORM, 1},
        {D::Format16_16_16_16, N::Float, VK_FORMAT_R16G16B16A16_SFLOAT, 8},
        {D::Format32, N::Uint, VK_FORMAT_R32_UINT, 4},
        {D::Format32, N::Sint, VK_FORMAT_R32_SINT, 4},
        {D::Format32, N::Float, VK_FORMAT_R32_SFLOAT, 4},
        {D::Format32_32, N::Float, VK_FORMAT_R32G32_SFLOAT, 8},
        {D::Format32_32_32_32, N::Float, VK_FORMAT_R32G32B32A32_SFLOAT, 16},
        {D::Format32_32_32_32, N::Uint, VK_FORMAT_R32G32B32A32_UINT, 16},
    };
    for (const auto& row : table) {
        if (row.data == data && row.num == num) {
            return {row.format, row.size};
        }
    }
    // Emit lets an unlisted pair of formats pass, since it binds nothing. Run checks for
    // VK_FORMAT_UNDEFINED and reports an error before it starts the job.
    return {VK_FORMAT_UNDEFINED, 0};
}

// The view a resource binds, as the texture cache makes it: a cube is a 2D
// array, an array the program does not index is its first layer.
VkImageViewType ViewType(AmdGpu::ImageType type, bool is_array) {
    using T = AmdGpu::ImageType;
    switch (type) {
    case T::Color1D:
        return VK_IMAGE_VIEW_TYPE_1D;
    case T::Color1DArray:
        return is_array ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D;
    case T::Color3D:
        return VK_IMAGE_VIEW_TYPE_3D;
    case T::Cube:
        return VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    case T::Color2DArray:
        return is_array ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    // Multisampled types also end here; their sample count is carried separately in
    // ImageJob::samples.
    default:
        return VK_IMAGE_VIEW_TYPE_2D;
    }
}

} // namespace

// Packs the T# from the test's description. Word 0, the base address, stays zero because Translate
// finds images by their SGPR alone.
u32 GcnCompute::AddImage(u32 sgpr, TestImage image, bool short_descriptor) {
    const u32 index = static_cast<u32>(images.size());
    const bool is_3d = image.type == AmdGpu::ImageType::Color3D;
    // The short form writes only words 0 to 3 and leaves the next registers free for other data.
    // Either form has to fit the 16 registers, so a full descriptor can start at SGPR 8 at the
    // latest.
    const u32 words = short_descriptor ? 4 : 8;
    std::array<u32, 8> t{};
    t[1] = static_cast<u32>(image.data_format) << 20 | static_cast<u32>(image.number_format) << 26;
    // Sizes are stored minus one, so 64 by 32 is packed as 63 and 31. A width or height of 0 would
    // wrap around and spill into the neighbouring fields.
    t[2] = (image.width - 1) | (image.height - 1) << 14;
    // Identity selects, levels 0..levels-1, linear tiling.
    t[3] = 4 | 5 << 3 | 6 << 6 | 7 << 9 | image.base_level << 12 | (image.levels - 1) << 16 |
           static_cast<u32>(image.type) << 28;
    // A cube counts whole cubes here while the test counts faces: 6 layers give 0 and 12 layers
    // give 1.
    const u32 depth_field =
        image.type == AmdGpu::ImageType::Cube ? image.depth / 6 - 1 : image.depth - 1;
    t[4] = depth_field | (image.width - 1) << 13;
    // This is the last layer, counted in faces even for a cube, so 12 layers give 11. A 3D image
    // has slices instead of layers and leaves the field zero.
    t[5] = is_3d ? 0 : (image.depth - 1) << 13;
    for (u32 i = 0; i < words; ++i) {
        user_data[sgpr + i] = t[i];
    }
    images.push_back(std::move(image));
    image_sgprs.push_back(sgpr);
    return index;
}

void GcnCompute::AddSampler(u32 sgpr, TestSampler sampler) {
    const u32 clamp = static_cast<u32>(sampler.clamp);
    const u32 filter = sampler.linear ? 1 : 0;
    // One clamp mode serves all three axes. The unnormalized flag reaches the translator through
    // bit 15 only; Translate copies no such setting into the sampler job.
    user_data[sgpr] = clamp | clamp << 3 | clamp << 6 | static_cast<u32>(sampler.compare) << 12 |
                      (sampler.force_unnormalized ? 1U << 15 : 0);
    user_data[sgpr + 1] = 0xFFF << 12; // min LOD 0, max LOD 15.99
    // The one flag fills all three filter fields, so a test cannot mix linear and nearest
    // filtering.
    user_data[sgpr + 2] = filter << 20 | filter << 22 | filter << 24;
    user_data[sgpr + 3] = 0;
    samplers.push_back(sampler);
    sampler_sgprs.push_back(sgpr);
}

void GcnCompute::SetUserData(u32 sgpr, u32 value) {
    user_data[sgpr] = value;
}

GcnCompute::Outcome GcnCompute::TranslateOnly(const std::string& source,
                                              TranslatedProgram& translated) {
    Outcome outcome;
    std::vector<u32> code;
    if (!AssembleProgram("s_mov_b32 vcc_hi, 0x1234\n" + source, code, outcome)) {
        return outcome;
    }
    // The TranslatedProgram owns the pools and the Info the program is built with. Its members are
    // destroyed in reverse order, so the program goes before both.
    translated.pools = std::make_unique<Shader::Pools>();
    translated.info =
        std::make_unique<Shader::Info>(Shader::Stage::Compute, Shader::LogicalStage::Compute,
                                       0x1234, 0, std::span<const u32>{user_data});
    Shader::Info& info = *translated.info;
    // The flat buffer starts with the 16 user registers. Translate depends on this layout: an
    // index below 16 is a register, and one from 16 up is a word that translation added.
    info.flattened_ud_buf.assign(user_data.begin(), user_data.end());
    Shader::RuntimeInfo& runtime_info = translated.runtime_info;
    runtime_info.stage = Shader::Stage::Compute;
    runtime_info.user_data_count = num_user_sgprs;
    runtime_info.allocated_vgpr_count = 64;
    runtime_info.cs_info.workgroup_size = {group_size, 1, 1};
    runtime_info.cs_info.tgid_enable = {true, false, false};
    runtime_info.cs_info.shared_memory_size = shared_memory_size;
    runtime_info.denorm_mode32 = denorm_mode32;
    runtime_info.round_mode32 = round_mode32;
    translated.program.emplace(
        Shader::TranslateProgram(code, *translated.pools, info, runtime_info, profile, extras));
    // The program is already stored at this point, but the error keeps Translate from emitting it.
    if (info.translation_failed) {
        outcome.error = "the translator left instructions untranslated";
    }
    return outcome;
}

GcnCompute::Outcome GcnCompute::Translate(const std::string& source,
                                          std::vector<std::vector<u32>*>& bound,
                                          std::vector<u32>& push) {
    TranslatedProgram translated;
    Outcome outcome = TranslateOnly(source, translated);
    if (!outcome.assembled || !outcome.error.empty()) {
        return outcome;
    }
    const Shader::Info& info = *translated.info;
    Shader::Backend::Bindings bindings{};
    outcome.spirv = Shader::Backend::SPIRV::EmitSPIRV(profile, translated.runtime_info,
                                                      *translated.program, bindings, extras);
    outcome.disassembly = Disassemble(outcome.spirv);

    // Binding i is buffer resource i: the flat user data, or the test
    // buffer its V# names (a V# in user SGPRs by its register, one read
    // from a table by its base).
    flat = info.flattened_ud_buf;
    for (const Shader::BufferResource& resource : info.buffers) {
        if (resource.buffer_type == Shader::BufferType::SrtFlatbuf) {
            bound.push_back(&flat);
            continue;
        }
        // The search has no early exit, so the last buffer registered at an SGPR wins. That agrees
        // with user_data, where its V# replaced the earlier one.
        u32 found = UINT32_MAX;
        for (u32 b = 0; b < buffer_sgprs.size(); ++b) {
            if (buffer_sgprs[b] == resource.sharp_idx) {
                found = b;
            }
        }
        if (found == UINT32_MAX && resource.sharp_idx >= user_data.size() &&
            resource.sharp_idx < flat.size()) {
            const u32 base = flat[resource.sharp_idx];
            // Reverses MakeSharp: base 0x30000 gives 2. A base of 0 wraps to UINT32_MAX and fails
            // the range check below, and a buffer that was registered at an SGPR is not accepted
            // here.
            const u32 b = base / 0x10000U - 1;
            if (base % 0x10000U == 0 && b < buffers.size() && buffer_sgprs[b] == UINT32_MAX) {
                found = b;
            }
        }
        if (found == UINT32_MAX) {
            outcome.error = fmt::format("no test buffer at user SGPR {}", resource.sharp_idx);
            return outcome;
        }
        // This points at the harness's own vector, the one Output() returns, so no buffer may be
        // added until the run is over.
        bound.push_back(&buffers[found]);
    }
    // Then the images and the samplers, in Info order.
    image_jobs.clear();
    // Both lists outlive a single translation; without clearing, a second run would add its
    // resources to those of the first.
    sampler_jobs.clear();
    for (const Shader::ImageResource& resource : info.images) {
        const auto found = std::find(image_sgprs.begin(), image_sgprs.end(), resource.sharp_idx);
        if (found == image_sgprs.end()) {
            outcome.error = fmt::format("no test image at user SGPR {}", resource.sharp_idx);
            return outcome;
        }
        TestImage& image = images[static_cast<size_t>(found - image_sgprs.begin())];
        const auto [format, texel_size] = VulkanFormat(image.data_format, image.number_format);
        ImageJob job;
        // The view follows how the program declares the resource, not just the descriptor, so a 2D
        // array image read without a layer index is bound as plain 2D.
        job.view_type = ViewType(image.type, resource.is_array);
        job.format = format;
        job.texel_size = texel_size;
        job.width = image.width;
        job.height = image.height;
        job.depth = image.depth;
        job.levels = image.levels;
        if (image.type == AmdGpu::ImageType::Color2DMsaa ||
            image.type == AmdGpu::ImageType::Color2DMsaaArray) {
            // `levels` holds log2(samples) + 1 for these types, so 3 means 4 samples, and the
            // image itself has a single level.
            job.samples = 1U << (image.levels - 1);
            job.levels = 1;
        }
        if (image.depth_texture) {
            if (format != VK_FORMAT_R32_SFLOAT) {
                outcome.error = "a depth texture of the test is Format32 Float";
                return outcome;
            }
            job.format = VK_FORMAT_D32_SFLOAT;
        }
        job.storage = resource.is_written;
        job.per_level = resource.mip_fallback_mode == 1;
        // Without float atomics a float image's atomics act on its bit
        // pattern: the back end declares it unsigned, so its view is.
        if (resource.is_atomic && format == VK_FORMAT_R32_SFLOAT &&
            !(profile.supports_image_fp32_atomic_min_max && info.uses_image_atomic_float_min_max)) {
            job.format = VK_FORMAT_R32_UINT;
        }
        // The job refers to the registered image's texels rather than a copy, the same storage
        // that ImageTexels() returns.
        job.texels = &image.texels;
        image_jobs.push_back(job);
    }
    for (const Shader::SamplerResource& resource : info.samplers) {
        if (resource.is_inline) {
            // A sampler the program gives as constants: nearest, clamped.
            sampler_jobs.push_back(SamplerJob{});
            continue;
        }
        const auto found =
            std::find(sampler_sgprs.begin(), sampler_sgprs.end(), resource.sharp_idx);
        if (found == sampler_sgprs.end()) {
            outcome.error = fmt::format("no test sampler at user SGPR {}", resource.sharp_idx);
            return outcome;
        }
        const TestSampler& sampler = samplers[static_cast<size_t>(found - sampler_sgprs.begin())];
        SamplerJob job;
        job.filter = sampler.linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
        job.mipmap_mode =
            sampler.linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
        switch (sampler.clamp) {
        case AmdGpu::ClampMode::Wrap:
            job.address_mode = VK_SAMPLER_ADDRESS_MODE_REPEAT;
            break;
        case AmdGpu::ClampMode::Mirror:
            job.address_mode = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
            break;
        default:
            job.address_mode = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
            break;
        }
        // Never stands for no comparison at all. For the other values the cast below needs both
        // enums to number their operations alike.
        job.compare = sampler.compare != AmdGpu::DepthCompare::Never;
        job.compare_op = static_cast<VkCompareOp>(sampler.compare);
        sampler_jobs.push_back(job);
    }
    // The user-data registers the program reads, packed in register order.
    push.assign(30, 0);
    u32 word = 0;
    for (u32 reg = 0; reg < 16; ++reg) {
        // If the mask has bits 1 and 3 set, register 1 goes to push[4] and register 3 to push[5].
        // Even with all 16 bits set the last word is push[19], within the 30 allotted.
        if ((info.ud_mask >> reg) & 1) {
            push[4 + word++] = user_data[reg];
        }
    }
    return outcome;
}

// The binding lists are thrown away, but they are still built, so a resource the test did not
// register is an error here as well.
GcnCompute::Outcome GcnCompute::Emit(const std::string& source) {
    std::vector<std::vector<u32>*> binding_buffers;
    std::vector<u32> push;
    return Translate(source, binding_buffers, push);
}

GcnCompute::Outcome GcnCompute::Run(const std::string& source, u32 groups) {
    std::vector<std::vector<u32>*> binding_buffers;
    std::vector<u32> push;
    Outcome outcome = Translate(source, binding_buffers, push);
    if (!outcome.assembled || !outcome.error.empty()) {
        return outcome;
    }
    const Validation validation = Validate(outcome.spirv);
    if (validation.ran && !validation.valid) {
        outcome.error =
            "spirv-val rejected the module:\n" + validation.output + "\n" + outcome.disassembly;
        return outcome;
    }
    for (const ImageJob& image : image_jobs) {
        if (image.format == VK_FORMAT_UNDEFINED) {
            outcome.error = "the test binds no Vulkan format for an image of the program";
            return outcome;
        }
    }
    ComputeJob job;
    // The job keeps a pointer to the words in `outcome`, which must not change until RunCompute
    // returns.
    job.module = &outcome.spirv;
    job.buffers = binding_buffers;
    job.push_data = push;
    job.groups_x = groups;
    job.images = image_jobs;
    job.samplers = sampler_jobs;
    const RunResult run = RunCompute(job);
    // A skip is tested first because it also carries a reason in `error`; RUN_OR_SKIP likewise
    // looks at `skipped` before it treats a message as a failure.
    if (run.skipped) {
        outcome.skipped = true;
        outcome.error = run.why;
    } else if (!run.ran) {
        outcome.error = run.why + "\n" + outcome.disassembly;
    }
    return outcome;
}

} // namespace spirv_testing
