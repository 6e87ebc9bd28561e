// Stage rebuild from game code, the seed stamp, the vertex-format file and
// the rebuild pre-pass (vk_pipeline_rebuild.h).
#include "video_core/renderer_vulkan/persistence/vk_pipeline_rebuild.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <spirv-tools/libspirv.hpp>
#include <xxhash.h>

#include "common/archive.h"
#include "common/elf_info.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/scm_rev.h"
#include "common/singleton.h"
#include "common/switches.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/recompiler.h"
#include "video_core/renderer_vulkan/persistence/vk_blob_store.h"
#include "video_core/renderer_vulkan/persistence/vk_boot_progress.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/persistence/vk_pipeline_store.h"
#include "video_core/renderer_vulkan/persistence/vk_shader_index.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace Vulkan {

namespace {

using RebuildClock = std::chrono::steady_clock;

// The database is the process-wide singleton, so the reference is borrowed and callers must not
// delete it or keep a second store beside it.
Storage::DataBase& RebuildStore() {
    return *Common::Singleton<Storage::DataBase>::Instance();
}

// SpirvModuleWhole compares this in host byte order, so a module stored with swapped bytes is
// rejected by its first word.
constexpr u32 SpirvMagicWord = 0x07230203;
constexpr u16 SpirvOpFunction = 54;
constexpr u16 SpirvOpFunctionEnd = 56;

// Reads the raw bytes of a value in host order, so T must be trivially copyable. A short read
// returns false and leaves the stream failed, which is why callers can chain several reads with ||
// and stop at the first bad one.
template <typename T>
bool RebuildRead(std::istream& in, T& value) {
    in.read(reinterpret_cast<char*>(&value), sizeof(T));
    return static_cast<bool>(in);
}

// Counterpart of RebuildRead: no padding, tag or byte swap is added, so both sides must name the
// same type for a field. Changing a field's type changes the file format.
template <typename T>
void RebuildWrite(std::ostream& out, const T& value) {
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Writes a u32 byte count and then the bytes without a terminator, the form ReadStampString
// expects. An empty text becomes four zero bytes.
void RebuildWriteText(std::ostream& out, std::string_view text) {
    RebuildWrite(out, static_cast<u32>(text.size()));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The profile a rebuild may try instead of this machine's: another subgroup
// width and five device flags inverted.
const Shader::Profile& SimulatedProfile(const Shader::Profile& base) {
    // The static is built from the profile of the first call. Later calls return that same copy
    // whatever base they pass.
    static const Shader::Profile simulated = [&] {
        // The fields are changed by byte offset in a plain copy, so the offsets below are tied to
        // the layout of Shader::Profile. Adding or moving a member there means checking them
        // again.
        std::array<u8, sizeof(Shader::Profile)> bytes{};
        std::memcpy(bytes.data(), &base, bytes.size());
        const u32 subgroup = 64;
        std::memcpy(bytes.data() + 24, &subgroup, 4);
        for (const size_t flag : {47u, 59u, 60u, 61u, 63u}) {
            // Writes exactly 0 or 1, whatever nonzero byte was there before, so the result remains
            // a proper bool value.
            bytes[flag] = bytes[flag] != 0 ? 0 : 1;
        }
        Shader::Profile made;
        std::memcpy(&made, bytes.data(), bytes.size());
        return made;
    }();
    return simulated;
}

// The environment variable is read once, on the first call. Changing it later in the run has no
// effect.
bool RebuildSimProfileSwitch() {
    static const bool on =
        Common::Switch::Flag(Common::Switch::Env("ORVANE_CACHE_REBUILD_SIM_PROFILE"));
    return on;
}

// Number and data formats of the conversion kinds.
constexpr std::array<std::pair<u32, u32>, 6> RebuildKindFormats{{
    {7, 14}, // by number class; float shown
    {2, 14},
    {3, 14},
    {6, 10},
    {6, 12},
    {0, 14},
}};

} // namespace

// Walks the instruction chain without looking at operands. The high 16 bits of an instruction's
// first word are its length in words and the low 16 bits its opcode: 0x00050036 is a five-word
// instruction with opcode 54. The lengths must add up exactly to the end of the span and the last
// opcode must be OpFunctionEnd, so a file cut short fails in one way or the other.
bool SpirvModuleWhole(std::span<const u32> words) {
    if (words.size() < 6 || words[0] != SpirvMagicWord) {
        return false;
    }
    // The SPIR-V header takes five words; instructions begin right after it.
    size_t at = 5;
    u16 last = 0;
    while (at < words.size()) {
        const u32 count = words[at] >> 16;
        // A zero length would keep the loop on the same word forever, and a length past the end
        // would step outside the span. Comparing with the words left, not with at + count, also
        // avoids overflow.
        if (count == 0 || count > words.size() - at) {
            return false;
        }
        last = static_cast<u16>(words[at] & 0xFFFF);
        at += count;
    }
    return last == SpirvOpFunctionEnd;
}

// Runs the SPIRV-Tools validator under Vulkan 1.3 rules. On failure the first message goes to why,
// if given; on success why is left as it was. The state is per thread, so several threads may call
// this at once without a lock.
bool SpirvModuleValid(std::span<const u32> words, std::string* why) {
    // One validator per thread, made once: its tables cost more to build
    // than a small module costs to check.
    thread_local std::string message;
    thread_local spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    thread_local spvtools::ValidatorOptions options;
    thread_local bool ready = false;
    if (!ready) {
        tools.SetMessageConsumer(
            [](spv_message_level_t, const char*, const spv_position_t& position, const char* text) {
                // Keeps the first message of a run and drops later ones. The lambda needs no
                // capture because a thread_local names the calling thread's own string.
                if (message.empty()) {
                    message = fmt::format("word {}: {}", position.index, text);
                }
            });
        // These three options widen the accepted buffer layouts. Without them the validator would
        // reject blocks packed more tightly than the default layout rules allow.
        options.SetRelaxBlockLayout(true);
        options.SetScalarBlockLayout(true);
        options.SetUniformBufferStandardLayout(true);
        ready = true;
    }
    // The consumer stores text only into an empty string, so without this the message of an
    // earlier module would be reported for the current one.
    message.clear();
    const bool ok = tools.Validate(words.data(), words.size(), options);
    if (!ok && why != nullptr) {
        *why = message.empty() ? "invalid" : message;
    }
    return ok;
}

// Returns the execution model operand of the first OpEntryPoint, or -1 when a length is broken
// before one is found or no entry point exists. Later entry points are not looked at. A span of
// five words or fewer also gives -1.
int SpirvExecutionModel(std::span<const u32> words) {
    constexpr u16 OpEntryPoint = 15;
    for (size_t at = 5; at < words.size();) {
        const u32 count = words[at] >> 16;
        if (count == 0 || count > words.size() - at) {
            return -1;
        }
        if ((words[at] & 0xFFFF) == OpEntryPoint && count >= 2) {
            return static_cast<int>(words[at + 1]);
        }
        at += count;
    }
    return -1;
}

// Maps a logical stage to the SPIR-V ExecutionModel number, the same numbering SpirvExecutionModel
// returns, so the two results can be compared. A Fragment stage gives 4, for instance. A value
// outside the enum falls through to -1.
int ExecutionModelOf(Shader::LogicalStage stage) {
    switch (stage) {
    case Shader::LogicalStage::Fragment:
        return 4;
    case Shader::LogicalStage::TessellationControl:
        return 1;
    case Shader::LogicalStage::TessellationEval:
        return 2;
    case Shader::LogicalStage::Vertex:
        return 0;
    case Shader::LogicalStage::Geometry:
        return 3;
    case Shader::LogicalStage::Compute:
        return 5;
    }
    return -1;
}

// Range-checks pipeline state read back from storage before it reaches Vulkan create infos. The
// first check that fails fills why and returns false; on success why is untouched. The checks are
// bounds only and do not compare the state with what this device supports.
bool StoredSupportUsable(const GraphicsPipelineKey& key, const GraphicsSerializationSupport& s,
                         std::string& why) {
    const vk::PipelineMultisampleStateCreateInfo& ms = s.multisample_state;
    const u32 samples = static_cast<u32>(ms.rasterizationSamples);
    // A power of two has a single bit set, so n & (n - 1) is zero: 4 & 3 is 0, but 6 & 5 is 4 and
    // 6 is refused. Zero passes that test and needs its own check. The range test on
    // minSampleShading is written negated so that a NaN, for which both comparisons are false, is
    // refused too.
    if (samples == 0 || samples > 64 || (samples & (samples - 1)) != 0 || ms.flags ||
        ms.sampleShadingEnable > 1 || ms.alphaToCoverageEnable > 1 || ms.alphaToOneEnable > 1 ||
        !(ms.minSampleShading >= 0.0f && ms.minSampleShading <= 1.0f)) {
        why = "multisample state is out of range";
        return false;
    }
    // The key's own counts go straight into the pipeline's create info.
    if (key.patch_control_points > 32 ||
        key.num_color_attachments > GraphicsPipelineKey::kNumColorTargets) {
        why = "key counts are out of range";
        return false;
    }
    // Unlike the rasterization samples above, a count of 0 is accepted in the key.
    const auto sample_count_ok = [](u32 n) { return n == 0 || (n <= 64 && (n & (n - 1)) == 0); };
    if (!sample_count_ok(key.num_samples) || !sample_count_ok(key.depth_samples) ||
        !std::all_of(key.color_samples.begin(), key.color_samples.end(), sample_count_ok)) {
        why = "key sample counts are out of range";
        return false;
    }
    // An empty module is accepted here, because not every pipeline has them; the needs_aux check
    // below decides when they are required. The cheap walk over instruction lengths comes first,
    // so the validator sees only modules with a sound structure.
    for (const std::vector<u32>* aux : {&s.tcs_spirv, &s.tes_spirv}) {
        if (!aux->empty() && (!SpirvModuleWhole(*aux) || !SpirvModuleValid(*aux))) {
            why = "tessellation shader is not a valid SPIR-V module";
            return false;
        }
    }
    const auto primitive = static_cast<AmdGpu::PrimitiveType>(key.PrimitiveType());
    // Quad and rect lists are drawn through auxiliary tessellation shaders unless the key already
    // has a tessellation control stage of its own. A stage key of 0 means that stage is absent.
    const bool needs_aux =
        (primitive == AmdGpu::PrimitiveType::QuadList ||
         primitive == AmdGpu::PrimitiveType::RectList) &&
        key.stage_keys[static_cast<size_t>(Shader::LogicalStage::TessellationControl)] == 0;
    // Both stages are needed together; one without the other is refused as well.
    if (needs_aux && (s.tcs_spirv.empty() || s.tes_spirv.empty())) {
        why = "tessellation shaders are missing";
        return false;
    }
    // Each count must lie between 1 and 16. An empty list passes.
    for (const u32 count : s.image_binding_counts) {
        if (count == 0 || count > 16) {
            why = "image binding counts are out of range";
            return false;
        }
    }
    // inputRate is stored as a raw integer, so it is held to the two values, 0 and 1, that Vulkan
    // defines.
    for (const auto& binding : s.vertex_bindings) {
        if (binding.binding >= 32 || binding.stride > 2048 ||
            static_cast<u32>(binding.inputRate) > 1) {
            why = "vertex bindings are out of range";
            return false;
        }
    }
    // The format must be a core Vulkan 1.0 value: eUndefined, which is 0, and the large numbers
    // used by extension formats both fail. Each attribute is checked by itself; whether its
    // binding number occurs in vertex_bindings is not tested here.
    for (const auto& attribute : s.vertex_attributes) {
        const u32 format = static_cast<u32>(attribute.format);
        if (attribute.location >= 32 || attribute.binding >= 32 || attribute.offset > 2047 ||
            format == 0 || format > static_cast<u32>(vk::Format::eAstc12x12SrgbBlock)) {
            why = "vertex attributes are out of range";
            return false;
        }
    }
    for (const auto& divisor : s.vertex_divisors) {
        if (divisor.binding >= 32) {
            why = "vertex divisors are out of range";
            return false;
        }
    }
    return true;
}

// Picks the number of warm-up threads, always between 1 and 16. A given value wins; otherwise half
// of the hardware threads is used, so 8 gives 4, 2 gives 1 and 64 gives 32, cut to 16.
u32 WarmUpThreadCount(const char* value, u32 hardware_threads) {
    u64 threads = 0;
    if (value != nullptr) {
        threads = Common::Switch::Unsigned(value, 0);
    } else {
        threads = hardware_threads < 3 ? 1 : hardware_threads / 2;
    }
    // The clamp is done on 64 bits before the cast, so a huge value becomes 16 and does not wrap
    // to a small number. It also turns 0 into 1.
    return static_cast<u32>(std::clamp<u64>(threads, 1, 16));
}

// Decides whether guessed compute stages are skipped. An explicit preload_guesses settles it
// alone: a first character of '0' skips, anything else, even an empty text, does not. Without it,
// a simulated memory size below 24 GiB skips.
bool SkipGuessedCompute(const char* preload_guesses, const char* sim_ram_mb) {
    if (preload_guesses != nullptr) {
        return preload_guesses[0] == '0';
    }
    if (sim_ram_mb == nullptr) {
        return false;
    }
    // A size of 0 counts as no simulated limit and skips nothing.
    const u64 mb = Common::Switch::Unsigned(sim_ram_mb, 0);
    constexpr u64 Limit = u64{24} << 30;
    // The limit is given in bytes and shifted down to MiB, 24576. A size of 16384 therefore skips,
    // while 24576 itself does not.
    return mb != 0 && mb < (Limit >> 20);
}

// Parses a graphics key at the start of a line, "g_0x" followed by hex digits. The minimum length
// of 20 is the four prefix characters plus 16 digits, a full 64-bit key.
std::optional<u64> SeedGraphicsKeyLine(std::string_view line) {
    if (line.size() < 20 || !line.starts_with("g_0x")) {
        return std::nullopt;
    }
    u64 value = 0;
    for (size_t i = 4; i < line.size(); ++i) {
        const char c = line[i];
        u64 digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<u64>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<u64>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<u64>(c - 'A' + 10);
        } else {
            // The first character that is not a hex digit ends the number, so text may follow the
            // key on the same line, for instance a file extension or a carriage return.
            break;
        }
        // Each digit moves the value up by four bits: after "1a" it is 0x1 << 4 | 0xa, which is
        // 0x1a.
        value = value << 4 | digit;
    }
    return value;
}

// Combines the source description with a hash of the executable, so two builds from the same
// source state with different binaries still count as different. WriteSeedStamp stores this text
// and ReadSeedStamp requires an exact match, so changing its format makes existing stamps
// unusable.
const std::string& BuildIdentity() {
    static const std::string identity =
        fmt::format("{} exe {:016x}", Common::g_scm_desc, VideoCore::ExecutableHash());
    return identity;
}

// Checks the length before the resize, so a damaged file cannot ask for a huge allocation. Returns
// false for a length over SeedStampMaxText or when fewer bytes follow than announced.
bool ReadStampString(std::istream& in, std::string& out) {
    u32 length = 0;
    if (!RebuildRead(in, length) || length > SeedStampMaxText) {
        return false;
    }
    out.resize(length);
    in.read(out.data(), length);
    return static_cast<bool>(in);
}

// Loads vertex format records into the table: magic, version and entry count, then per entry a u64
// key, a u8 record count and six bytes per record. A bad header leaves the table as it was. A file
// cut off later keeps the entries read so far, since each one stands alone.
void ReadVsFormats(const std::filesystem::path& path,
                   std::unordered_map<u64, std::vector<u8>>& table) {
    if (path.empty()) {
        return;
    }
    std::istringstream in{Common::FS::ReadRegularFile(path).value_or("")};
    std::array<char, 4> magic{};
    u32 version = 0;
    u32 count = 0;
    in.read(magic.data(), 4);
    if (!in || std::memcmp(magic.data(), "VSFM", 4) != 0 || !RebuildRead(in, version) ||
        version != VsFormatsVersion || !RebuildRead(in, count) || count == 0 ||
        count > VsFormatsMaxEntries) {
        return;
    }
    for (u32 i = 0; i < count; ++i) {
        u64 key = 0;
        u8 n = 0;
        if (!RebuildRead(in, key) || !RebuildRead(in, n)) {
            break;
        }
        // The count is a single byte, so one entry takes at most 255 * 6 = 1530 bytes.
        std::vector<u8> records(size_t{n} * 6);
        in.read(reinterpret_cast<char*>(records.data()),
                static_cast<std::streamsize>(records.size()));
        if (!in) {
            break;
        }
        // Stored after the complete read, so a partial entry does not get in. A key already in the
        // table is replaced.
        table[key] = std::move(records);
    }
}

// Builds the file in memory and then replaces the old one in a single call. Entries follow the
// map's iteration order, which ReadVsFormats does not depend on.
bool WriteVsFormats(const std::filesystem::path& path,
                    const std::unordered_map<u64, std::vector<u8>>& table) {
    if (path.empty()) {
        return false;
    }
    {
        std::ostringstream out;
        out.write("VSFM", 4);
        RebuildWrite(out, VsFormatsVersion);
        RebuildWrite(out, static_cast<u32>(table.size()));
        for (const auto& [key, bytes] : table) {
            // The record count has to fit one byte, and only whole records of six bytes are
            // written: 20 bytes give n = 3 and 18 bytes written.
            const u8 n = static_cast<u8>(std::min<size_t>(bytes.size() / 6, 255));
            RebuildWrite(out, key);
            RebuildWrite(out, n);
            out.write(reinterpret_cast<const char*>(bytes.data()), size_t{n} * 6);
        }
        // Through "vs-formats.bin.tmp", never a link planted at either name.
        if (!out || !Common::FS::ReplaceFile(path, out.view())) {
            LOG_ERROR(Render, "CacheRebuild: vs-formats.bin could not be written");
            return false;
        }
    }
    return true;
}

// Names the first difference between two sets of shader resources, or returns an empty string when
// the compared fields agree. Not every field of Info takes part; a new field that affects the
// resource layout has to be added here to be noticed by RebuildStageSpv.
std::string ResourceFieldDifference(const Shader::Info& a, const Shader::Info& b) {
    if (a.has_readconst != b.has_readconst) {
        return "direct memory access";
    }
    // This must come before the loops: they run over a's lists and index b's with the same i,
    // which stays in range only when the sizes are equal.
    if (a.buffers.size() != b.buffers.size() || a.images.size() != b.images.size() ||
        a.samplers.size() != b.samplers.size() || a.fmasks.size() != b.fmasks.size()) {
        return "resource counts";
    }
    if (a.ud_mask != b.ud_mask) {
        return "user data mask";
    }
    // The buffer kinds and the written flags of images are compared for the whole list before the
    // finer fields, so such a difference is the one reported even when an earlier entry differs in
    // some other field.
    for (size_t i = 0; i < a.buffers.size(); ++i) {
        if (a.buffers[i].buffer_type != b.buffers[i].buffer_type) {
            return fmt::format("buffer {} kind", i);
        }
    }
    for (size_t i = 0; i < a.images.size(); ++i) {
        if (a.images[i].is_written != b.images[i].is_written) {
            return fmt::format("image {} written", i);
        }
    }
    if (a.flattened_ud_buf.size() != b.flattened_ud_buf.size()) {
        return fmt::format("flattened user data {} vs {} words", a.flattened_ud_buf.size(),
                           b.flattened_ud_buf.size());
    }
    for (size_t i = 0; i < a.buffers.size(); ++i) {
        const Shader::BufferResource& x = a.buffers[i];
        const Shader::BufferResource& y = b.buffers[i];
        if (x.sharp_idx != y.sharp_idx || x.used_types != y.used_types ||
            x.is_written != y.is_written || x.is_formatted != y.is_formatted ||
            x.reserved != y.reserved || x.inline_cbuf != y.inline_cbuf) {
            return fmt::format("buffer {}", i);
        }
    }
    for (size_t i = 0; i < a.images.size(); ++i) {
        const Shader::ImageResource& x = a.images[i];
        const Shader::ImageResource& y = b.images[i];
        if (x.sharp_idx != y.sharp_idx || x.is_depth != y.is_depth || x.is_atomic != y.is_atomic ||
            x.is_array != y.is_array || x.is_r128 != y.is_r128 ||
            x.mip_fallback_mode != y.mip_fallback_mode ||
            x.constant_mip_index != y.constant_mip_index) {
            return fmt::format("image {}", i);
        }
    }
    for (size_t i = 0; i < a.samplers.size(); ++i) {
        const Shader::SamplerResource& x = a.samplers[i];
        const Shader::SamplerResource& y = b.samplers[i];
        // This byte is read by its offset, which ties the comparison to the layout of
        // SamplerResource. Only its low six bits count, so 0x41 and 0x01 are taken as equal.
        u8 xb = 0;
        u8 yb = 0;
        std::memcpy(&xb, reinterpret_cast<const u8*>(&x) + 24, 1);
        std::memcpy(&yb, reinterpret_cast<const u8*>(&y) + 24, 1);
        if (x.sharp_idx != y.sharp_idx || (xb & 0x3F) != (yb & 0x3F) ||
            x.inline_sampler != y.inline_sampler) {
            return fmt::format("sampler {}", i);
        }
    }
    for (size_t i = 0; i < a.fmasks.size(); ++i) {
        if (a.fmasks[i].sharp_idx != b.fmasks[i].sharp_idx) {
            return fmt::format("fmask {}", i);
        }
    }
    return {};
}

bool SameResourceFields(const Shader::Info& a, const Shader::Info& b) {
    return ResourceFieldDifference(a, b).empty();
}

// Lists the opcodes from the first OpFunction to the end of the module, leaving out the header and
// the declarations before it. A span with nothing past the five header words gives an empty list.
std::vector<u16> FunctionOpcodes(std::span<const u32> words) {
    std::vector<u16> opcodes;
    if (words.size() <= 5) {
        return opcodes;
    }
    bool inside = false;
    for (size_t at = 5; at < words.size();) {
        const u32 count = words[at] >> 16;
        const u16 opcode = static_cast<u16>(words[at] & 0xFFFF);
        inside = inside || opcode == SpirvOpFunction;
        if (inside) {
            opcodes.push_back(opcode);
        }
        // A zero length steps one word forward, so the walk ends even on a broken module. A length
        // past the end just ends the loop.
        at += count == 0 ? 1 : count;
    }
    return opcodes;
}

namespace {

// Counts instructions by opcode over the whole module, declarations included, where
// FunctionOpcodes starts at the first function. SpirvScorer needs both views.
std::unordered_map<u16, u64> RebuildOpcodeCounts(std::span<const u32> words) {
    std::unordered_map<u16, u64> counts;
    for (size_t at = 5; at < words.size();) {
        const u32 count = words[at] >> 16;
        ++counts[static_cast<u16>(words[at] & 0xFFFF)];
        at += count == 0 ? 1 : count;
    }
    return counts;
}

} // namespace

// The target is reduced once to its function opcodes, its opcode counts and its length, so scoring
// many candidates against it walks only the candidates.
SpirvScorer::SpirvScorer(std::span<const u32> target)
    : target_functions{FunctionOpcodes(target)}, target_counts{RebuildOpcodeCounts(target)},
      target_words{target.size()} {}

// Measures how close a candidate is to the target. The first value is the number of leading
// function opcodes that agree, where more is closer; the second is a distance, where less is
// closer. With target opcodes 54, 248, 253, 56 and candidate opcodes 54, 248, 56 the prefix is 2.
// Operands are not compared, so a perfect score does not prove equal words.
std::pair<size_t, u64> SpirvScorer::Score(std::span<const u32> candidate) const {
    const std::vector<u16> functions = FunctionOpcodes(candidate);
    size_t prefix = 0;
    while (prefix < functions.size() && prefix < target_functions.size() &&
           functions[prefix] == target_functions[prefix]) {
        ++prefix;
    }
    // The distance starts with the difference in length and adds the difference in count for each
    // opcode. A candidate of 120 words against 100, with three of some opcode where the target has
    // one and otherwise equal counts, scores 20 + 2 = 22. The values are unsigned, hence the
    // larger-minus-smaller form.
    u64 distance = target_words > candidate.size() ? target_words - candidate.size()
                                                   : candidate.size() - target_words;
    std::unordered_map<u16, u64> counts = RebuildOpcodeCounts(candidate);
    for (const auto& [opcode, count] : counts) {
        const auto it = target_counts.find(opcode);
        const u64 target = it != target_counts.end() ? it->second : 0;
        distance += count > target ? count - target : target - count;
    }
    // The loop above covers opcodes the candidate has. Those found in the target alone are added
    // here, and the contains test keeps shared opcodes from being counted twice.
    for (const auto& [opcode, count] : target_counts) {
        if (!counts.contains(opcode)) {
            distance += count;
        }
    }
    return {prefix, distance};
}

std::pair<size_t, u64> ScoreSpirvCandidate(const SpirvScorer& target,
                                           std::span<const u32> candidate) {
    return target.Score(candidate);
}

// Builds a four-word buffer descriptor for a vertex attribute whose real one is not at hand. The
// first three words are constant; kind, number class and component selects decide the fourth.
std::array<u32, 4> SyntheticVertexSharp(u8 kind, u8 number_class, std::array<u8, 4> selects) {
    // A kind outside the table, including the 255 that marks an unset byte in a record, is treated
    // as kind 0 so the table lookup stays in range.
    if (kind > 5) {
        kind = 0;
    }
    u32 number_format = RebuildKindFormats[kind].first;
    const u32 data_format = RebuildKindFormats[kind].second;
    if (kind == 0) {
        // For kind 0 the number format follows the number class: 1 gives 5, 2 gives 4, and other
        // values give 7, the one in the table.
        number_format = number_class == 1 ? 5 : number_class == 2 ? 4 : 7;
    }
    // The selects take three bits each from bit 0, the number format three bits from bit 12 and
    // the data format four bits from bit 15. Selects 4, 5, 6, 7 with formats 7 and 14 give 0xFAC |
    // 0x7000 | 0x70000 = 0x77FAC. The masks keep an oversized value from spilling into its
    // neighbour.
    const u32 word3 = (selects[0] & 7u) | (selects[1] & 7u) << 3 | (selects[2] & 7u) << 6 |
                      (selects[3] & 7u) << 9 | (number_format & 7u) << 12 |
                      (data_format & 0xFu) << 15;
    return {0x00010000u, 0x00100000u, 1u, word3};
}

// Translates a stage again from the game's own code and the stored metadata and returns its
// SPIR-V, or an empty vector when that is not possible. Without pools_in it uses the cache's own
// pools, so calls running in parallel must each bring their own. The output flags are written only
// in the cases they describe, so the caller has to initialise them.
std::vector<u32> PipelineCache::RebuildStageSpv(
    const Shader::Info& stored, const std::optional<Shader::Gcn::FetchShaderData>& fetch,
    const Shader::StageSpecialization& spec, bool* same_resources,
    const std::vector<u8>* vs_formats, const std::pair<u32, u32>* identity, bool* identity_mismatch,
    Shader::Pools* pools_in) {
    const VideoCore::ShaderIndex& index = GameShaderIndex();
    const auto found = index.shaders.find(stored.pgm_hash);
    if (found == index.shaders.end()) {
        return {};
    }
    const VideoCore::ShaderLocation& location = found->second;
    // The caller's identity, a check value and a length, must match the indexed program before its
    // code is read. This catches a program that shares the hash but is not the one the stamp was
    // made for; identity_mismatch tells that case from the other failures.
    if (identity != nullptr &&
        (location.check != identity->first || location.length != identity->second)) {
        if (identity_mismatch != nullptr) {
            *identity_mismatch = true;
        }
        return {};
    }
    const std::vector<u32> code = VideoCore::ReadShaderCode(index, location, stored.pgm_hash);
    if (code.empty()) {
        return {};
    }
    // The first 16 words of the flattened user data stand in for the user registers. Missing words
    // stay zero.
    std::array<u32, 16> user_data{};
    std::copy_n(stored.flattened_ud_buf.begin(),
                std::min<size_t>(stored.flattened_ud_buf.size(), user_data.size()),
                user_data.begin());
    // The program address given to info points into the local code vector, so code must neither be
    // resized nor go out of scope while info is in use.
    Shader::Info info{stored.stage, stored.l_stage, stored.pgm_hash,
                      reinterpret_cast<u64>(code.data()), user_data};
    // The translation is given the stored outcome about direct memory reads, so the rebuilt stage
    // follows the same choice as the stored one.
    info.dma_decision = stored.has_readconst;
    Shader::RuntimeInfo runtime = spec.runtime_info;
    Shader::Backend::Bindings bindings = spec.start;

    std::vector<Shader::Gcn::SyntheticVsSharp> sharps;
    if (fetch) {
        // Attributes and spec entries are paired by index below, so differing counts mean the
        // metadata does not fit together.
        if (fetch->attributes.size() != spec.attrib_entries.size()) {
            return {};
        }
        sharps.reserve(fetch->attributes.size());
        for (size_t i = 0; i < fetch->attributes.size(); ++i) {
            const Shader::Gcn::VertexAttribute& attribute = fetch->attributes[i];
            const Shader::AttribEntry& entry = spec.attrib_entries[i];
            // The semantic, not the loop index, selects the attribute's six-byte record in
            // vs_formats. Semantic 2 uses bytes 12 to 17 and needs a table of at least 18 bytes;
            // with a shorter table the values from spec stand.
            const size_t s = attribute.semantic;
            u8 number_class = entry.number_class;
            std::array<u8, 4> selects = entry.selects;
            u8 kind = 0;
            if (vs_formats != nullptr && vs_formats->size() >= 6 * s + 6) {
                const u8* record = vs_formats->data() + 6 * s;
                // Byte 0 of a record is the kind, byte 1 the number class and bytes 2 to 5 the
                // selects. A number class of 3 or more, such as the filler 255, keeps the one from
                // spec.
                if (record[1] < 3) {
                    number_class = record[1];
                }
                // The selects are taken as a group: one unset byte is enough to keep all four from
                // spec.
                if (record[2] != 255 && record[3] != 255 && record[4] != 255 && record[5] != 255) {
                    selects = {record[2], record[3], record[4], record[5]};
                }
                kind = record[0];
            }
            // The lookup key holds the table register above the low eight bits and the sharp
            // offset below: register 2 with offset 4 gives 0x204.
            const u32 key = u32{attribute.table_sgpr} << 8 | attribute.sharp_offset;
            sharps.push_back({key, SyntheticVertexSharp(kind, number_class, selects)});
        }
    }
    const Shader::Profile& simulated_profile = SimulatedProfile(profile);
    // The simulated profile applies only to calls without an identity. The pre-pass passes one, so
    // the stages it saves are translated with this machine's profile.
    const bool simulated = identity == nullptr && RebuildSimProfileSwitch();
    const Shader::Profile& chosen = simulated ? simulated_profile : profile;
    Shader::Pools& use = pools_in != nullptr ? *pools_in : *pools;
    // Drops what an earlier translation left in these pools. A program built from the same pools
    // must no longer be in use at this point.
    use.ReleaseContents();

    // Publishes the stored data to the recompiler through its global pointers and clears them when
    // the function is left, by return or by exception. The pointers lead into stored, fetch and
    // sharps; since this object is declared after sharps it is destroyed first, so no pointer
    // outlives its data.
    struct Overrides {
        Overrides(const std::vector<u32>* flat, const Shader::Gcn::FetchShaderData* data,
                  const std::vector<Shader::Gcn::SyntheticVsSharp>* list) {
            Shader::g_synthetic_flat = flat;
            Shader::Gcn::g_synthetic_fetch = data;
            Shader::Gcn::g_synthetic_vs_sharps = list;
        }
        ~Overrides() {
            Shader::g_synthetic_flat = nullptr;
            Shader::Gcn::g_synthetic_fetch = nullptr;
            Shader::Gcn::g_synthetic_vs_sharps = nullptr;
        }
    } overrides{&stored.flattened_ud_buf, fetch ? &*fetch : nullptr, fetch ? &sharps : nullptr};
    std::vector<u32> spirv;
    try {
        info.RefreshFlatBuf();
        const Shader::IR::Program program =
            Shader::TranslateProgram(code, use, info, runtime, chosen);
        spirv = Shader::Backend::SPIRV::EmitSPIRV(chosen, runtime, program, bindings);
        // As after a live translation: the flattened user data the
        // translation sized, from the stored words.
        info.RefreshFlatBuf();
    } catch (const std::exception& error) {
        // Stored records are outside input: what the translation refuses
        // leaves the stage to be compiled at first use.
        LOG_WARNING(Render_Vulkan, "CacheRebuild: {} {:#x} cannot be rebuilt: {}", stored.stage,
                    stored.pgm_hash, error.what());
        return {};
    }
    // Reached only after a successful translation; on earlier exits the caller's flag keeps its
    // value. A difference does not discard the SPIR-V, so the caller has to check the flag itself.
    if (same_resources != nullptr) {
        const std::string difference = ResourceFieldDifference(info, stored);
        *same_resources = difference.empty();
        if (!difference.empty()) {
            LOG_INFO(Render_Vulkan, "CacheRebuild: {} {:#x} rebuilds with other resources: {}",
                     stored.stage, stored.pgm_hash, difference);
        }
    }
    return spirv;
}

// Searches for the vertex conversion kinds with which RebuildStageSpv reproduces the target word
// for word. Returns the records on an exact match and an empty vector otherwise. The rebuilds use
// the cache's own pools, so this must not run beside other users of them.
std::vector<u8> PipelineCache::AnnotateVsConversions(
    const Shader::Info& stored, const std::optional<Shader::Gcn::FetchShaderData>& fetch,
    const Shader::StageSpecialization& spec, std::span<const u32> target) {
    if (target.empty() || !fetch || fetch->attributes.empty() ||
        spec.attrib_entries.size() != fetch->attributes.size()) {
        return {};
    }
    // The table is indexed by semantic, so it reaches up to the largest one. Semantics 0 and 3
    // give four records, 24 bytes, with bytes 0 and 18 set to kind 0 and the rest left at 255,
    // which makes RebuildStageSpv keep the number class and selects from spec.
    size_t largest = 0;
    for (const auto& attribute : fetch->attributes) {
        largest = std::max<size_t>(largest, attribute.semantic);
    }
    std::vector<u8> records((largest + 1) * 6, 255);
    for (const auto& attribute : fetch->attributes) {
        records[size_t{attribute.semantic} * 6] = 0;
    }
    const auto equal = [&](const std::vector<u32>& words) {
        return words.size() == target.size() &&
               std::equal(words.begin(), words.end(), target.begin());
    };
    // The first try has kind 0 for each attribute and often decides the matter: no output means no
    // search is possible, and an exact match ends it.
    std::vector<u32> first =
        RebuildStageSpv(stored, fetch, spec, nullptr, &records, nullptr, nullptr, nullptr);
    if (first.empty()) {
        return {};
    }
    if (equal(first)) {
        return records;
    }
    const SpirvScorer scorer{target};
    std::pair<size_t, u64> best = ScoreSpirvCandidate(scorer, first);
    // Improves one attribute at a time while the others keep their best kind so far, instead of
    // trying every combination. With four attributes that is at most 1 + 3 * 4 * 5 = 61 rebuilds,
    // where all combinations would be 6^4 = 1296. Further passes matter because a later choice can
    // change which kind suits an earlier attribute.
    for (int pass = 0; pass < 3; ++pass) {
        bool changed = false;
        for (const auto& attribute : fetch->attributes) {
            // A reference into records: assigning a trial changes the table handed to
            // RebuildStageSpv.
            u8& kind = records[size_t{attribute.semantic} * 6];
            const u8 remembered = kind;
            u8 chosen = remembered;
            for (u8 trial = 0; trial < 6; ++trial) {
                if (trial == remembered) {
                    continue;
                }
                kind = trial;
                const std::vector<u32> words = RebuildStageSpv(stored, fetch, spec, nullptr,
                                                               &records, nullptr, nullptr, nullptr);
                if (words.empty()) {
                    continue;
                }
                if (equal(words)) {
                    // The matching trial is still in place in records, so the table can be
                    // returned as it is.
                    return records;
                }
                const auto score = ScoreSpirvCandidate(scorer, words);
                if (SpirvScorer::Better(score, best)) {
                    best = score;
                    chosen = trial;
                }
            }
            // Puts back the best kind seen, since the loop leaves the last trial in the table. If
            // nothing scored better this is the remembered kind.
            kind = chosen;
            changed = changed || chosen != remembered;
        }
        if (!changed) {
            break;
        }
    }
    // The closest candidate is not returned: only records that gave identical words are kept.
    return {};
}

// Replaces the set of seed graphics keys with those listed in the text file. Lines that do not
// parse are skipped and repeated keys collapse in the set. Without a file the set ends up empty.
void PipelineCache::ReadSeedGraphicsKeys() {
    CacheRebuildState& state = *rebuild;
    state.seed_graphics_keys.clear();
    const auto path = RebuildStore().SidecarPath("seed-graphics-keys.txt");
    if (path.empty()) {
        return;
    }
    std::istringstream in{Common::FS::ReadRegularFile(path).value_or("")};
    std::string line;
    while (std::getline(in, line)) {
        if (const auto key = SeedGraphicsKeyLine(line)) {
            state.seed_graphics_keys.insert(*key);
        }
    }
    if (!state.seed_graphics_keys.empty()) {
        LOG_INFO(Render, "CacheRebuild: {} lists {} seed graphics keys", "seed-graphics-keys.txt",
                 state.seed_graphics_keys.size());
    }
}

// Decides whether stored metadata may be turned into shaders at all. Permissions are taken away
// first and given back only after the format, game code and build have been checked, so each early
// return leaves rebuilding off. The values are parsed into locals and moved into the state at the
// end, so a damaged stamp leaves nothing half loaded.
void PipelineCache::ReadSeedStamp() {
    CacheRebuildState& state = *rebuild;
    state.stamp_allows_compute = false;
    state.stamp_allows_graphics = false;
    state.stamp_shaders.clear();
    state.stamp_permutations.clear();
    const auto path = RebuildStore().SidecarPath("seed-stamp.bin");
    std::istringstream in{path.empty() ? "" : Common::FS::ReadRegularFile(path).value_or("")};
    const s64 size = static_cast<s64>(in.view().size());
    std::string serial;
    std::string version;
    std::string build;
    u64 code_hash = 0;
    u32 profile_size = 0;
    std::vector<u8> stored_profile;
    u8 dynamic_input = 0;
    std::unordered_map<u64, std::pair<u32, u32>> identities;
    std::unordered_set<u64> permutations;
    // The order of the reads is the file format and must match the writes in WriteSeedStamp, field
    // by field.
    const bool valid = [&] {
        std::array<char, 4> magic{};
        u32 stamp_version = 0;
        in.read(magic.data(), 4);
        if (!in || std::memcmp(magic.data(), "SSTP", 4) != 0 || !RebuildRead(in, stamp_version) ||
            stamp_version != SeedStampVersion || !ReadStampString(in, serial) ||
            !ReadStampString(in, version) || !ReadStampString(in, build) ||
            !RebuildRead(in, code_hash) || !RebuildRead(in, profile_size) ||
            profile_size > SeedStampMaxText) {
            return false;
        }
        stored_profile.resize(profile_size);
        in.read(reinterpret_cast<char*>(stored_profile.data()), profile_size);
        u32 count = 0;
        RebuildRead(in, dynamic_input);
        RebuildRead(in, count);
        // One test covers the three reads above, because a stream that has failed stays failed.
        if (!in) {
            return false;
        }
        const s64 left = size - static_cast<s64>(in.tellg());
        // A record takes at least 17 bytes: hash 8, check 4, length 4 and permutation count 1. A
        // count of 1000 thus needs 17000 bytes left, which bounds the loop before it begins. The
        // product is formed in 64 bits and cannot overflow.
        if (left < 0 || static_cast<u64>(left) < u64{17} * count) {
            return false;
        }
        for (u32 i = 0; i < count; ++i) {
            u64 hash = 0;
            u32 check = 0;
            u32 length = 0;
            u8 n = 0;
            std::array<u8, 255> perms{};
            if (!RebuildRead(in, hash) || !RebuildRead(in, check) || !RebuildRead(in, length) ||
                !RebuildRead(in, n)) {
                break;
            }
            in.read(reinterpret_cast<char*>(perms.data()), n);
            if (!in) {
                break;
            }
            identities.try_emplace(hash, check, length);
            for (u8 p = 0; p < n; ++p) {
                // Program hash and permutation are folded into one key. PrebuildMissingStages
                // forms the same ShortKey to ask whether a permutation was verified.
                permutations.insert(ShortKey(hash, perms[p]));
            }
        }
        // try_emplace ignores a repeated hash, so the size falls short of count and a stamp with
        // duplicates is refused as a whole, as is one that breaks off early.
        return static_cast<bool>(in) && identities.size() == count;
    }();
    if (!valid) {
        LOG_WARNING(Render, "CacheRebuild: no valid {} in the cache folder: no stage is rebuilt",
                    "seed-stamp.bin");
        return;
    }
    const Common::ElfInfo& elf = *Common::Singleton<Common::ElfInfo>::Instance();
    const u64 game_code = elf.EbootCodeHash();
    // A hash of 0 does not identify any code, so it is refused even if both sides are 0.
    if (code_hash == 0 || code_hash != game_code) {
        LOG_WARNING(Render,
                    "CacheRebuild: the seed was made for game code {:#018x} ({} {}), this game's "
                    "code is {:#018x} ({} {}): no stage is rebuilt",
                    code_hash, serial, version, game_code, elf.GameSerial(), elf.AppVer());
        return;
    }
    // Title and version are only reported. The code hash has already matched, and that is what the
    // rebuild depends on.
    if (serial != elf.GameSerial() || version != elf.AppVer()) {
        LOG_INFO(Render,
                 "CacheRebuild: param.sfo says {} {}, the seed's says {} {}; the game code "
                 "matches the seed's ({:#018x}), so the seed applies",
                 elf.GameSerial(), elf.AppVer(), serial, version, code_hash);
    }
    if (build != BuildIdentity()) {
        LOG_WARNING(Render,
                    "CacheRebuild: the seed was verified with emulator build {}, this is {}: no "
                    "stage is rebuilt (a =2 VERIFY run with this build writes a new stamp)",
                    build, BuildIdentity());
        return;
    }
    // The size is tested first so that memcmp does not read beyond a shorter stored profile. Only
    // the first ProfileComparedBytes take part, though the stamp holds ProfileBytes.
    const bool profile_equal =
        profile_size == ProfileBytes &&
        std::memcmp(stored_profile.data(), &profile, ProfileComparedBytes) == 0;
    const bool device_dynamic =
        instance != nullptr && instance->IsVertexInputDynamicStateSupported();
    state.stamp_allows_compute = true;
    // Compute stages need only the checks above. Graphics stages also need an equal profile and
    // the same answer on dynamic vertex input.
    state.stamp_allows_graphics = profile_equal && (dynamic_input != 0) == device_dynamic;
    state.stamp_shaders = std::move(identities);
    state.stamp_permutations = std::move(permutations);
    if (state.stamp_allows_graphics) {
        LOG_WARNING(Render,
                    "CacheRebuild: seed stamp {} {} build {}: {} shaders, {} permutations, all "
                    "stages",
                    serial, version, build, state.stamp_shaders.size(),
                    state.stamp_permutations.size());
    } else {
        LOG_WARNING(Render,
                    "CacheRebuild: seed stamp {} {} build {}: {} shaders, {} permutations; this "
                    "GPU's profile {} the seed's, dynamic vertex input {}: compute stages only",
                    serial, version, build, state.stamp_shaders.size(),
                    state.stamp_permutations.size(), profile_equal ? "equals" : "differs from",
                    (dynamic_input != 0) == device_dynamic ? "same" : "differs");
    }
}

// Records which programs and permutations this run verified, for ReadSeedStamp to read in a later
// run. Returns false when no folder is open or the file cannot be replaced.
bool PipelineCache::WriteSeedStamp() const {
    const CacheRebuildState& state = *rebuild;
    struct StampRecord {
        u64 hash;
        u32 check;
        u32 length;
        std::vector<u8> permutations;
    };
    std::vector<StampRecord> records;
    u32 left_out = 0;
    u64 permutation_total = 0;
    const VideoCore::ShaderIndex& index = GameShaderIndex();
    for (const auto& [hash, perms] : state.verified) {
        // One differing permutation leaves out the whole program, including its permutations that
        // did match.
        if (state.differing.contains(hash)) {
            ++left_out;
            continue;
        }
        const auto found = index.shaders.find(hash);
        if (found == index.shaders.end()) {
            continue;
        }
        // Duplicates are removed so that the one-byte count is spent on distinct permutations; the
        // sort is needed because std::unique drops only neighbouring repeats.
        std::vector<u8> sorted = perms;
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        permutation_total += sorted.size();
        records.push_back({hash, found->second.check, found->second.length, std::move(sorted)});
    }
    // Ordering by hash makes the record order independent of the order in which verified is
    // walked.
    std::sort(records.begin(), records.end(),
              [](const StampRecord& a, const StampRecord& b) { return a.hash < b.hash; });
    const auto path = RebuildStore().SidecarPath("seed-stamp.bin");
    if (path.empty()) {
        LOG_ERROR(Render, "CacheRebuild: {} not written: no cache folder is open",
                  "seed-stamp.bin");
        return false;
    }
    const Common::ElfInfo& elf = *Common::Singleton<Common::ElfInfo>::Instance();
    const u8 dynamic_input =
        instance != nullptr && instance->IsVertexInputDynamicStateSupported() ? 1 : 0;
    bool ok = false;
    {
        std::ostringstream out;
        out.write("SSTP", 4);
        // From here on the fields must keep the order and types that ReadSeedStamp reads. A change
        // in either calls for a new SeedStampVersion, or old files would be misread.
        RebuildWrite(out, SeedStampVersion);
        RebuildWriteText(out, elf.GameSerial());
        RebuildWriteText(out, elf.AppVer());
        RebuildWriteText(out, BuildIdentity());
        RebuildWrite(out, elf.EbootCodeHash());
        RebuildWrite(out, static_cast<u32>(ProfileBytes));
        out.write(reinterpret_cast<const char*>(&profile), ProfileBytes);
        RebuildWrite(out, dynamic_input);
        RebuildWrite(out, static_cast<u32>(records.size()));
        for (const StampRecord& record : records) {
            // The values are bytes, so at most 256 distinct ones exist while the count can say
            // 255. As the list is sorted, only permutation 255 of a complete set can be dropped.
            const u8 n = static_cast<u8>(std::min<size_t>(record.permutations.size(), 255));
            RebuildWrite(out, record.hash);
            RebuildWrite(out, record.check);
            RebuildWrite(out, record.length);
            RebuildWrite(out, n);
            out.write(reinterpret_cast<const char*>(record.permutations.data()), n);
        }
        // Through "seed-stamp.bin.tmp", never a link planted at either name.
        ok = out && Common::FS::ReplaceFile(path, out.view());
    }
    if (!ok) {
        // An earlier stamp would claim what this run did not verify.
        std::error_code ec;
        std::filesystem::remove(path, ec);
        LOG_ERROR(Render, "CacheRebuild: {} could not be written; no stamp is left",
                  "seed-stamp.bin");
        return false;
    }
    LOG_INFO(Render,
             "CacheRebuild: {} written: {} shaders, {} permutations verified word-equal ({} "
             "programs with a differing permutation left out), game {} {} (code {:#018x}), build "
             "{}, dynamic vertex input {}",
             "seed-stamp.bin", records.size(), permutation_total, left_out, elf.GameSerial(),
             elf.AppVer(), elf.EbootCodeHash(), BuildIdentity(), dynamic_input);
    return true;
}

// Translates stages that have metadata but no stored SPIR-V, on several threads, while the calling
// thread creates modules and shows progress. GameShaderIndex is called before the workers start,
// because RebuildStageSpv calls it on each of them. Blocks until every meta file has been dealt
// with.
void PipelineCache::PrebuildMissingStages(u32 requested) {
    CacheRebuildState& state = *rebuild;
    Storage::DataBase& db = RebuildStore();
    const auto folder = db.SidecarPath("");
    if (folder.empty()) {
        return;
    }
    (void)GameShaderIndex();
    std::vector<std::filesystem::path> metas;
    {
        std::error_code ec;
        // An error ends the listing, and the pre-pass goes on with the files found up to then.
        for (std::filesystem::directory_iterator it{folder, ec}, end; !ec && it != end;
             it.increment(ec)) {
            if (it->path().extension() == ".meta") {
                metas.push_back(it->path());
            }
        }
    }
    // hardware_concurrency may return 0 when the count is unknown; the clamp below needs an upper
    // bound of at least 1. A request of 0 becomes 1, and 16 on a machine with 8 threads becomes 8.
    const u32 hardware = std::max(1u, std::thread::hardware_concurrency());
    const u32 workers = std::clamp(requested, 1u, hardware);

    struct PrebuildResult {
        std::string name;
        u64 hash;
        u64 index;
        std::vector<u32> words;
        bool same;
    };
    // Hands out indices into metas: fetch_add gives each index to exactly one worker, so no lock
    // is needed to share the list.
    std::atomic<u64> next{0};
    std::atomic<u32> done{0};
    std::atomic<u32> failed{0};
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<PrebuildResult> queue;
    u32 saved = 0;
    u32 refused = 0;

    const auto work = [&] {
        // Each worker has its own pools, since RebuildStageSpv would otherwise fall back to the
        // shared ones and release their contents under another thread.
        Shader::Pools own;
        for (u64 i = next.fetch_add(1); i < metas.size(); i = next.fetch_add(1)) {
            // The inner lambda turns each return into the end of one file only, so control still
            // reaches the done counter below. Skipping that count would leave the calling thread
            // waiting forever.
            [&] {
                const std::string file = metas[i].filename().string();
                std::vector<u8> bytes;
                if (const auto* kept = db.Prefetched(file)) {
                    // Copied, because the archive takes over its buffer while the prefetched entry
                    // stays with the database.
                    bytes = *kept;
                } else if (!Storage::DataBase::ReadWholeFile(metas[i], bytes)) {
                    return;
                }
                Shader::Info info;
                std::optional<Shader::Gcn::FetchShaderData> fetch;
                Shader::StageSpecialization spec;
                u64 index = 0;
                bool guess = false;
                try {
                    Serialization::Archive ar{std::move(bytes)};
                    if (!LoadShaderMeta(ar, info, fetch, spec, index, &guess)) {
                        return;
                    }
                } catch (const Serialization::CorruptedEntry&) {
                    // Left to the serial preload, which counts it damaged.
                    failed.fetch_add(1);
                    return;
                }
                const u64 hash = info.pgm_hash;
                if (guess && state.retired.contains(hash)) {
                    return;
                }
                const bool compute = info.stage == Shader::Stage::Compute;
                const auto stamped = state.stamp_shaders.find(hash);
                // Three conditions must hold: the stamp permits this kind of stage, it lists the
                // program, and it lists this very permutation.
                if (!(compute ? state.stamp_allows_compute : state.stamp_allows_graphics) ||
                    stamped == state.stamp_shaders.end() ||
                    !state.stamp_permutations.contains(ShortKey(hash, index))) {
                    return;
                }
                const std::string name = ShaderBinaryName(hash, index);
                std::error_code ec;
                // A binary that is already stored is left alone. If the check itself fails, exists
                // returns false and the stage is simply rebuilt.
                if (std::filesystem::exists(folder / (name + ".spv"), ec)) {
                    return;
                }
                const auto format = state.vs_formats.find(ShortKey(hash, index));
                bool same = false;
                bool differs = false;
                // Passing the stamped check and length makes the rebuild refuse a program that is
                // not the verified one.
                std::vector<u32> words =
                    RebuildStageSpv(info, fetch, spec, &same,
                                    format != state.vs_formats.end() ? &format->second : nullptr,
                                    &stamped->second, &differs, &own);
                if (words.empty() || differs) {
                    failed.fetch_add(1);
                    return;
                }
                {
                    // The lock covers just the hand-over, not the translation, so workers hold
                    // each other up very little.
                    std::scoped_lock lock{mutex};
                    queue.push_back({name, hash, index, std::move(words), same});
                }
                cv.notify_one();
            }();
            done.fetch_add(1);
        }
    };
    // Runs only on the calling thread, which is why prebuilt, the timing and the two plain
    // counters need no lock. The queue is swapped out under the lock and worked through after it
    // is released, so workers can go on queueing during slow module creation.
    const auto drain = [&] {
        std::deque<PrebuildResult> taken;
        {
            std::scoped_lock lock{mutex};
            taken.swap(queue);
        }
        for (PrebuildResult& result : taken) {
            if (!result.same) {
                // A stage whose resources differ from the stored ones is noted under its name
                // without a module, and its words are not registered.
                state.prebuilt.try_emplace(result.name, PrebuiltStage{});
                ++refused;
                continue;
            }
            vk::ShaderModule module{};
            // Without a device the module stays null, but the SPIR-V is still registered.
            if (device) {
                const auto begin = RebuildClock::now();
                module = CompileSPV(result.words, device);
                state.timing_ns[3] +=
                    static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         RebuildClock::now() - begin)
                                         .count());
            }
            // try_emplace keeps an entry that already exists. In that case the new module has no
            // owner and is destroyed below, or it would leak.
            const auto [it, inserted] =
                state.prebuilt.try_emplace(result.name, PrebuiltStage{module, true});
            if (inserted) {
                // The words are moved away here, so module creation, which reads them, has to come
                // first.
                RegisterShaderBinary(std::move(result.words), result.hash, result.index);
                ++saved;
            } else if (module) {
                device.destroyShaderModule(module);
            }
        }
    };
    {
        // The threads live in this block: jthread joins in its destructor, so all workers have
        // finished before the code after the block runs.
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (u32 t = 0; t < workers; ++t) {
            threads.emplace_back(work);
        }
        while (done.load() < metas.size()) {
            {
                std::unique_lock lock{mutex};
                // The timeout matters because files that are skipped or fail queue nothing and
                // send no notification. Waking at least every 100 ms keeps the progress moving and
                // lets the loop see that done has reached the end.
                cv.wait_for(lock, std::chrono::milliseconds{100}, [&] { return !queue.empty(); });
            }
            drain();
            ShowBootProgress("shaders prepared", done.load(), metas.size(), true, -1.0f);
        }
    }
    // A worker can queue a result and count it as done between the loop's last drain and its test
    // of done. This call picks up such results.
    drain();
    const auto begin = RebuildClock::now();
    const u64 largest = VideoCore::CompactProcessHeap();
    const auto compact_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(RebuildClock::now() - begin).count();
    LOG_INFO(Render,
             "CacheRebuild: pre-pass on {} threads: {} metas, {} stages translated and saved, {} "
             "refused for their layout, {} failed (left to the serial preload); heap compacted in "
             "{} ms (largest free block {} KiB)",
             workers, metas.size(), saved, refused, failed.load(), compact_ms, largest / 1024);
}

// The delete stands where CacheRebuildState is a complete type, so code that merely holds the
// pointer can do without its definition.
void CacheRebuildStateDeleter::operator()(CacheRebuildState* state) const {
    delete state;
}

// The parentheses value-initialise the state, and the returned pointer owns it through
// CacheRebuildStateDeleter.
CacheRebuildStatePtr MakeCacheRebuildState() {
    return CacheRebuildStatePtr{new CacheRebuildState()};
}

} // namespace Vulkan
