// The precompile at boot (vk_pipeline_precompile.h): shader list, learning,
// table file, probe and guesses, the holdout evaluation, and the compile
// pass with its in-progress marker.
#include "video_core/renderer_vulkan/persistence/vk_pipeline_precompile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include <fmt/format.h>

#include "common/archive.h"
#include "common/assert.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "common/switches.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "shader_recompiler/recompiler.h"
#include "shim/window.h"
#include "video_core/amdgpu/defs/pixel_format.h"
#include "video_core/renderer_vulkan/persistence/vk_blob_store.h"
#include "video_core/renderer_vulkan/persistence/vk_boot_progress.h"
#include "video_core/renderer_vulkan/pipeline/vk_compile_pool.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/persistence/vk_pipeline_rebuild.h"
#include "video_core/renderer_vulkan/persistence/vk_pipeline_store.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/device/vk_shader_util.h"

namespace Vulkan {

namespace {

using PrecompileClock = std::chrono::steady_clock;

double PrecompileMsSince(PrecompileClock::time_point start) {
    return std::chrono::duration<double, std::milli>(PrecompileClock::now() - start).count();
}

Storage::DataBase& PrecompileStore() {
    return *Common::Singleton<Storage::DataBase>::Instance();
}

// The shape of a program without buffers. It must not be 0, because ShapeKeyOf uses 0 for programs
// that cannot be learned from.
constexpr u64 PrecompileNoBuffersShape = 0x50579A5D58EBEULL;

// Empty text is not hexadecimal here, so a blank hash field is refused like one with a wrong
// character.
bool PrecompileIsHex(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// The fields are views into `line` and end with it. Empty fields are kept: "a,,b" gives three, the
// middle one empty, and an empty line gives one empty field. Quotes have no special meaning.
std::vector<std::string_view> PrecompileSplit(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t begin = 0;
    for (;;) {
        const size_t comma = line.find(',', begin);
        if (comma == std::string_view::npos) {
            fields.push_back(line.substr(begin));
            return fields;
        }
        fields.push_back(line.substr(begin, comma - begin));
        begin = comma + 1;
    }
}

// The in-progress marker is read and written only as a regular file of the
// cache folder: a symbolic link (which could lead out of it), a folder or a
// named pipe in its place is left alone, and the pass runs without it.
bool PrecompileMarkerUsable(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself and not at its target, so a link to a regular file
    // is still refused. A failed lookup, other than for a missing file, gives neither accepted
    // type and also ends in the warning.
    const std::filesystem::file_type type = std::filesystem::symlink_status(path, ec).type();
    // A missing marker is usable: the first launch has none yet, and CompilePass opens the file
    // for writing later.
    if (type == std::filesystem::file_type::regular ||
        type == std::filesystem::file_type::not_found) {
        return true;
    }
    LOG_WARNING(Render_Vulkan,
                "Precompile: {} is not a regular file; the compile pass runs without its "
                "in-progress marker",
                path.string());
    return false;
}

// The marker's first line (at most its first 64 bytes: a hash line has 17).
std::optional<std::string> PrecompileMarkerLine(const std::filesystem::path& path) {
    const Common::FS::GuardedFile file = Common::FS::OpenForReading(path);
    if (!file.IsOpen()) {
        return std::nullopt;
    }
    std::array<char, 64> bytes{};
    const ssize_t got = ::read(file.fd, bytes.data(), bytes.size());
    ::close(file.fd);
    // An empty marker and a failed read both mean that there is no hash to recover.
    if (got <= 0) {
        return std::nullopt;
    }
    const std::string_view text{bytes.data(), static_cast<size_t>(got)};
    // Without a newline, find gives npos and the whole text read is returned.
    return std::string{text.substr(0, text.find('\n'))};
}

// Opened for writing, truncated; never through a link, never blocking.
std::FILE* PrecompileOpenMarker(const std::filesystem::path& path) {
    return Common::FS::OpenStreamForWriting(path, Common::FS::WriteMode::Truncate);
}

// Buffers whose sharp is not taken from the flattened user data. Context keys, stride guesses and
// the stride census leave them out, and ShapeKeyOf mixes in a fixed value in place of their index.
bool PrecompileBufferSpecial(const Shader::BufferResource& buffer) {
    return buffer.IsSpecial() || buffer.inline_cbuf[2] != 0;
}

} // namespace

// Reads the compute rows of a dump's manifest into a list keyed by hash. Columns are found by
// their header names, so their order is free and further columns are ignored. A missing or empty
// manifest gives an empty list, and a bad row is dropped without a message.
ShaderList ReadManifest(const std::filesystem::path& folder) {
    ShaderList list;
    // Only a regular file (or a link to one): a named pipe would block, a
    // device could be endless.
    std::istringstream file{Common::FS::ReadRegularFile(folder / "manifest.csv").value_or("")};
    std::string line;
    if (!std::getline(file, line)) {
        return list;
    }
    const std::vector<std::string_view> names = PrecompileSplit(line);
    const auto column = [&](std::string_view name) -> std::optional<size_t> {
        const auto it = std::ranges::find(names, name);
        return it == names.end() ? std::nullopt
                                 : std::optional<size_t>{static_cast<size_t>(it - names.begin())};
    };
    // The columns have to be looked up before the row loop: `names` holds views into `line`, which
    // the next getline overwrites.
    const auto hash_col = column("shader_hash");
    const auto stage_col = column("stage");
    const auto length_col = column("code_length");
    if (!hash_col || !stage_col || !length_col) {
        LOG_ERROR(Render_Vulkan,
                  "Precompile: manifest.csv lacks shader_hash / stage / code_length");
        return list;
    }
    // One past the highest column used, so that the size check below covers all three lookups.
    // With columns 0, 2 and 5, a row needs at least 6 fields.
    const size_t needed = std::max({*hash_col, *stage_col, *length_col}) + 1;
    while (std::getline(file, line)) {
        const std::vector<std::string_view> fields = PrecompileSplit(line);
        if (fields.size() < needed || fields[*stage_col] != "cs") {
            continue;
        }
        // The hash field names the code file: hexadecimal digits only, so
        // that no line reaches outside the dump folder.
        const std::string_view hash_text = fields[*hash_col];
        if (!PrecompileIsHex(hash_text)) {
            continue;
        }
        // More than 16 digits past the leading zeros names no 64-bit hash.
        const size_t first_digit = hash_text.find_first_not_of('0');
        // Four leading zeros and 16 more digits give 20 - 4 = 16 and pass. A field of zeros alone
        // gives npos, whatever its length, and stands for hash 0.
        if (first_digit != std::string_view::npos && hash_text.size() - first_digit > 16) {
            continue;
        }
        const std::string length_text{fields[*length_col]};
        const u32 length = static_cast<u32>(std::strtoull(length_text.c_str(), nullptr, 10));
        // Code is handled in 32-bit words, so the length must be a multiple of 4 and not 0. Text
        // that strtoull cannot parse gives 0 and drops the row here as well.
        if (length == 0 || length % 4 != 0) {
            continue;
        }
        const std::string hash_string{hash_text};
        const u64 hash = std::strtoull(hash_string.c_str(), nullptr, 16);
        ShaderListEntry& entry = list[hash];
        // Resetting the entry makes the last row win when a hash is listed twice, with nothing
        // left over from the earlier row.
        entry = {};
        // The file name uses the row's own text, with its leading zeros and letter case; only the
        // map key is the parsed number.
        entry.file = folder / (hash_string + ".bin");
        entry.code_length = length;
    }
    return list;
}

// Gives a program's code from the game index when the entry has one, else from its dump file. Each
// failure on the file path gives an empty vector, never part of a program, and callers take empty
// as "no code".
std::vector<u32> LoadListedCode(u64 hash, const ShaderListEntry& entry) {
    if (entry.index != nullptr) {
        // Checked against the program's own hash: a game file rewritten
        // since it was indexed gives no code rather than another program's.
        return VideoCore::ReadShaderCode(*entry.index, entry.location, hash);
    }
    if (entry.code_length < 4) {
        return {};
    }
    const Common::FS::GuardedFile file = Common::FS::OpenForReading(entry.file);
    if (!file.IsOpen()) {
        return {};
    }
    // The length is checked against the file before anything is allocated.
    if (file.size < entry.code_length) {
        ::close(file.fd);
        return {};
    }
    std::vector<u32> code(entry.code_length / 4, 0);
    size_t done = 0;
    // A read may return fewer bytes than asked for, so it is repeated from where the last one
    // ended. A signal only restarts it.
    while (done < entry.code_length) {
        const ssize_t n =
            ::read(file.fd, reinterpret_cast<char*>(code.data()) + done, entry.code_length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file and a real error both leave the loop early; the length check after it then
        // discards the partial code.
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(file.fd);
    if (done != entry.code_length) {
        return {};
    }
    return code;
}

// Hashes the buffer layout of a program, in buffer order, so that contexts learned from one
// program can be tried on others with the same layout. A result of 0 means images, samplers or
// fmasks are used and nothing is learned. The keys are stored in the exported table, so a change
// to the mixing makes older tables useless unless their version changes too.
u64 ShapeKeyOf(const Shader::Info& info) {
    if (!info.images.empty() || !info.samplers.empty() || !info.fmasks.empty()) {
        return 0;
    }
    const u64 n = info.buffers.size();
    if (n == 0) {
        return PrecompileNoBuffersShape;
    }
    u64 seed = (n + 0x50529F790CDEEULL) ^ 0x5052454350ULL;
    for (const Shader::BufferResource& buffer : info.buffers) {
        seed = PrecompileCombine(seed, static_cast<u64>(buffer.buffer_type));
        // Widened through s32, so a value with bit 31 set fills the upper 32 bits with ones.
        // Dropping the signed step would change the keys of such buffers.
        seed = PrecompileCombine(seed, static_cast<u64>(static_cast<s64>(
                                           static_cast<s32>(static_cast<u32>(buffer.used_types)))));
        // Two flags in two bits: read-only and unformatted is 0, formatted only is 1, written only
        // is 2, both is 3.
        seed = PrecompileCombine(seed, (u64{buffer.is_written} * 2) | u64{buffer.is_formatted});
        // A special buffer mixes in all ones, so programs that differ only in that buffer's index
        // share a shape.
        seed = PrecompileCombine(seed,
                                 PrecompileBufferSpecial(buffer) ? ~u64{0} : u64{buffer.sharp_idx});
    }
    return seed;
}

// Hashes the register state and the sharps that a stored permutation ran with. It returns 0 when
// one sharp is out of range or unusable, and then leaves both output pointers untouched; they are
// written only on success, `add_tid` by adding to it.
u64 PrecompileContextKey(const Shader::Info& info, const Shader::RuntimeInfo& runtime,
                         std::vector<PrecompileSharp>* sharps, u32* add_tid) {
    const Shader::ComputeRuntimeInfo& cs = runtime.cs_info;
    u64 seed = runtime.user_data_count;
    seed = PrecompileCombine(seed, cs.shared_memory_size);
    for (const u32 size : cs.workgroup_size) {
        seed = PrecompileCombine(seed, size);
    }
    for (const bool enable : cs.tgid_enable) {
        seed = PrecompileCombine(seed, enable ? 1 : 0);
    }
    std::vector<PrecompileSharp> accepted;
    u32 tid = 0;
    const std::vector<u32>& flat = info.flattened_ud_buf;
    for (const Shader::BufferResource& buffer : info.buffers) {
        if (PrecompileBufferSpecial(buffer)) {
            continue;
        }
        const u64 i = buffer.sharp_idx;
        // A sharp is four words, so an index of 12 needs at least 16 flattened words. One that
        // does not fit makes the whole permutation unlearnable.
        if (i + 4 > flat.size()) {
            return 0;
        }
        PrecompileSharp sharp{buffer.sharp_idx, {flat[i], flat[i + 1], flat[i + 2], flat[i + 3]}};
        // A sharp with either of the top two bits of word 3 set, or with a zero word 2, is not
        // taken as a usable buffer, and one such sharp rejects the whole context.
        if (sharp.words[3] > 0x3FFFFFFF || sharp.words[2] == 0) {
            return 0;
        }
        seed = PrecompileCombine(seed, i);
        // Words 0 and 2 and the low 12 bits of word 1 stay out of the key, so runs that differ
        // only there count as one context. The stride, in bits 16 to 29 of word 1, stays in.
        seed = PrecompileCombine(seed, sharp.words[1] & 0xFFFFF000u);
        seed = PrecompileCombine(seed, sharp.words[3]);
        // Bit 23 of word 3, counted only for the log.
        tid += (sharp.words[3] >> 23) & 1;
        accepted.push_back(sharp);
    }
    // A key of 0 stands for "unlearnable".
    if (seed == 0) {
        // Moving 0 to 1 keeps a valid context from being read as unlearnable.
        seed = 1;
    }
    if (sharps != nullptr) {
        *sharps = std::move(accepted);
    }
    if (add_tid != nullptr) {
        *add_tid += tid;
    }
    return seed;
}

// Fills `ranked` with pointers to the shape's contexts, the most frequent first. It has to run
// after the last learning or import step: a context or count that changes later is not reflected
// until it runs again.
void RankPrecompileShapes(PrecompileShapeTable& shapes) {
    for (auto& [key, shape] : shapes) {
        shape.ranked.clear();
        for (const auto& [context_key, context] : shape.contexts) {
            shape.ranked.push_back(&context);
        }
        // The stable sort keeps contexts of equal count in the order of the map.
        std::ranges::stable_sort(shape.ranked,
                                 [](const PrecompileContext* a, const PrecompileContext* b) {
                                     return a->count > b->count;
                                 });
    }
}

// The table file.

namespace {

// The first four bytes of a table file; the reader refuses a file that starts otherwise.
constexpr std::array<char, 4> PrecompileTableMagic{'S', 'P', 'C', 'T'};

// Writes values one after another in the machine's own byte order, without padding.
// PrecompileTableReader takes them back in the same way, so the two must agree on each width.
class PrecompileTableWriter {
public:
    explicit PrecompileTableWriter(std::ostream& out) : out{out} {}
    void U32(u32 value) {
        out.write(reinterpret_cast<const char*>(&value), 4);
    }
    void U64(u64 value) {
        out.write(reinterpret_cast<const char*>(&value), 8);
    }
    void Bytes(const void* data, size_t size) {
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

private:
    std::ostream& out;
};

// Each call returns false when the stream holds fewer bytes than asked for, so a table cut short
// fails at the first missing field.
class PrecompileTableReader {
public:
    explicit PrecompileTableReader(std::istream& in) : in{in} {}
    bool Bytes(void* data, size_t size) {
        in.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
        return in.gcount() == static_cast<std::streamsize>(size);
    }
    bool U32(u32& value) {
        return Bytes(&value, 4);
    }
    bool U64(u64& value) {
        return Bytes(&value, 8);
    }
    // A count no larger than `limit`.
    bool Count(u32& value, u32 limit) {
        return U32(value) && value <= limit;
    }

private:
    std::istream& in;
};

// A context block of the file becomes the runtime information a program is
// translated under: it must be one that a compute program's registers can
// give (stage, user-data count, allocated VGPRs, float modes, shared
// memory, workgroup size, thread-group-id enables), or the recompiler is
// handed registers past its files.
bool PrecompileComputeBlock(const std::array<u8, PrecompileRuntimeBytes>& block) {
    Shader::RuntimeInfo runtime;
    std::memcpy(&runtime, block.data(), PrecompileRuntimeBytes);
    u32 stage = 0;
    // The stage is taken from the block as a plain number, so that a value outside the enum can be
    // compared without being used as one.
    std::memcpy(&stage, block.data() + offsetof(Shader::RuntimeInfo, stage), 4);
    if (stage != static_cast<u32>(Shader::Stage::Compute) || runtime.user_data_count > 16 ||
        runtime.allocated_vgpr_count > 256 || runtime.denorm_mode32 > 3 ||
        runtime.denorm_mode64 > 3 || runtime.round_mode32 > 3 || runtime.round_mode64 > 3) {
        return false;
    }
    const Shader::ComputeRuntimeInfo& cs = runtime.cs_info;
    // The limit for shared memory is 511 * 512 = 261632 bytes, and each workgroup dimension must
    // fit in 16 bits.
    if (cs.shared_memory_size > 511 * 512 ||
        std::ranges::any_of(cs.workgroup_size, [](u32 size) { return size > 0xFFFF; })) {
        return false;
    }
    // The enables are bytes of 0 or 1 (read as bytes: another value is no
    // bool).
    const size_t tgid = offsetof(Shader::RuntimeInfo, cs_info.tgid_enable);
    return std::all_of(block.begin() + tgid, block.begin() + tgid + 3,
                       [](u8 value) { return value <= 1; });
}

// Reads a table in the order in which ExportPrecompileTable writes it. The output maps are filled
// while reading and may hold a part of the file when this returns false, so the caller passes
// temporary maps and merges them only on success.
bool PrecompileReadTable(const std::filesystem::path& path, PrecompileShapeTable& shapes,
                         PrecompileProgramTable& programs) {
    const std::optional<std::string> bytes = Common::FS::ReadRegularFile(path);
    if (!bytes) {
        return false;
    }
    std::istringstream in{*bytes};
    PrecompileTableReader r{in};
    std::array<char, 4> magic{};
    u32 version = 0;
    u32 block = 0;
    u32 shape_count = 0;
    // The block size is checked beside the version: if RuntimeInfo has another size in this build,
    // the saved blocks would no longer line up with it, and the file is refused.
    if (!r.Bytes(magic.data(), 4) || magic != PrecompileTableMagic || !r.U32(version) ||
        version != PrecompileTableVersion || !r.U32(block) || block != PrecompileRuntimeBytes ||
        !r.U32(shape_count)) {
        return false;
    }
    for (u32 s = 0; s < shape_count; ++s) {
        u64 shape_key = 0;
        u32 context_count = 0;
        if (!r.U64(shape_key) || !r.Count(context_count, PrecompileTableMaxContexts)) {
            return false;
        }
        PrecompileShape& shape = shapes[shape_key];
        for (u32 c = 0; c < context_count; ++c) {
            u64 context_key = 0;
            PrecompileContext context;
            u32 sharp_count = 0;
            // The block is checked before its context is kept, so one that no compute program
            // could have ends the import of the whole file.
            if (!r.U64(context_key) || !r.U32(context.count) ||
                !r.Bytes(context.runtime.data(), context.runtime.size()) ||
                !PrecompileComputeBlock(context.runtime) ||
                !r.Count(sharp_count, PrecompileTableMaxSharps)) {
                return false;
            }
            // The count was held to its limit above, so a damaged count cannot ask for an endless
            // allocation here.
            context.sharps.resize(sharp_count);
            for (PrecompileSharp& sharp : context.sharps) {
                if (!r.U32(sharp.index) || !r.Bytes(sharp.words.data(), 16)) {
                    return false;
                }
            }
            // A context key that appears twice under a shape keeps the first one read.
            shape.contexts.try_emplace(context_key, std::move(context));
        }
    }
    u32 program_count = 0;
    if (!r.Count(program_count, PrecompileTableMaxPrograms)) {
        return false;
    }
    for (u32 p = 0; p < program_count; ++p) {
        u64 hash = 0;
        PrecompileProgramEntry entry;
        u32 key_count = 0;
        if (!r.U64(hash) || !r.U64(entry.shape) || !r.Count(key_count, PrecompileTableMaxKeys)) {
            return false;
        }
        entry.contexts.resize(key_count);
        for (u64& key : entry.contexts) {
            if (!r.U64(key)) {
                return false;
            }
        }
        u32 stride_count = 0;
        if (!r.Count(stride_count, PrecompileTableMaxStrides)) {
            return false;
        }
        entry.strides.resize(stride_count);
        for (u32& stride : entry.strides) {
            if (!r.U32(stride)) {
                return false;
            }
        }
        // As with contexts, a program listed twice keeps its first entry.
        programs.try_emplace(hash, std::move(entry));
    }
    return true;
}

} // namespace

// Writes the header, the shapes with their contexts and sharps, then the programs with their
// context keys and strides. Each list is preceded by its count. PrecompileReadTable depends on
// this exact order, so both have to change together, with a new version number.
bool ExportPrecompileTable(const std::filesystem::path& path, const PrecompileShapeTable& shapes,
                           const PrecompileProgramTable& programs) {
    u64 contexts = 0;
    for (const auto& [shape_key, shape] : shapes) {
        contexts += shape.contexts.size();
    }
    bool ok = false;
    {
        // The whole table is built in memory first, so the file on disk is replaced only once the
        // content is complete.
        std::ostringstream out;
        {
            PrecompileTableWriter w{out};
            w.Bytes(PrecompileTableMagic.data(), 4);
            w.U32(PrecompileTableVersion);
            w.U32(PrecompileRuntimeBytes);
            w.U32(static_cast<u32>(shapes.size()));
            for (const auto& [shape_key, shape] : shapes) {
                w.U64(shape_key);
                w.U32(static_cast<u32>(shape.contexts.size()));
                for (const auto& [context_key, context] : shape.contexts) {
                    w.U64(context_key);
                    w.U32(context.count);
                    w.Bytes(context.runtime.data(), context.runtime.size());
                    w.U32(static_cast<u32>(context.sharps.size()));
                    for (const PrecompileSharp& sharp : context.sharps) {
                        w.U32(sharp.index);
                        w.Bytes(sharp.words.data(), 16);
                    }
                }
            }
            w.U32(static_cast<u32>(programs.size()));
            for (const auto& [hash, entry] : programs) {
                w.U64(hash);
                w.U64(entry.shape);
                w.U32(static_cast<u32>(entry.contexts.size()));
                for (const u64 key : entry.contexts) {
                    w.U64(key);
                }
                w.U32(static_cast<u32>(entry.strides.size()));
                for (const u32 stride : entry.strides) {
                    w.U32(stride);
                }
            }
            // Through "<table>.tmp", never a link planted at either name.
            ok = out.good() && Common::FS::ReplaceFile(path, out.view());
        }
    }
    std::error_code ec;
    // The size is asked for only after a good write, for the log; a failed lookup is logged as 0
    // bytes and does not turn the export into a failure.
    const u64 bytes = ok ? std::filesystem::file_size(path, ec) : 0;
    LOG_INFO(Render_Vulkan,
             "Precompile table: export {} -> {}: shapes={} contexts={} programs={} bytes={}",
             ok ? "ok" : "FAILED", path.string(), shapes.size(), contexts, programs.size(),
             ec ? 0 : bytes);
    return ok;
}

// Merges a table file into what was learned locally. Counts of contexts known to both are added
// up, and new contexts are inserted. A table that fails to read changes nothing, since reading
// goes into local maps.
bool ImportPrecompileTable(const std::filesystem::path& path, PrecompileTables& tables) {
    const auto start = PrecompileClock::now();
    PrecompileShapeTable shapes;
    PrecompileProgramTable programs;
    if (!PrecompileReadTable(path, shapes, programs)) {
        LOG_WARNING(Render_Vulkan, "Precompile table: {} missing or not readable (version {})",
                    path.string(), PrecompileTableVersion);
        return false;
    }
    u64 new_contexts = 0;
    for (auto& [shape_key, read] : shapes) {
        PrecompileShape& local = tables.shapes[shape_key];
        for (auto& [context_key, context] : read.contexts) {
            const auto [it, inserted] = local.contexts.try_emplace(context_key, context);
            if (inserted) {
                ++new_contexts;
            } else {
                // Saturated: a huge count read never wraps a local one low.
                u32& count = it->second.count;
                // With a local count of 4294967290 and 10 read, the sum would wrap to 4; the
                // comparison with UINT32_MAX - 10 catches this and the count becomes UINT32_MAX.
                count = count > UINT32_MAX - context.count ? UINT32_MAX : count + context.count;
            }
        }
    }
    u64 stride_sources = 0;
    for (auto& [hash, entry] : programs) {
        // A program with a stored meta has already been noted by LearnFromMeta and CompilePass
        // will not compile it again, so its table entry has no use.
        if (tables.stored_programs.contains(hash)) {
            continue;
        }
        // This has to come before the try_emplace below, which moves the entry and its strides
        // away.
        if (!entry.strides.empty() && !tables.stride_sources.contains(hash)) {
            tables.stride_sources[hash] = {entry.shape, {}, entry.strides};
            ++stride_sources;
        }
        tables.table_programs.try_emplace(hash, std::move(entry));
    }
    LOG_INFO(Render_Vulkan,
             "Precompile table: import {}: shapes={} new_contexts={} programs={} "
             "stride_sources={} ({:.0f} ms)",
             path.string(), shapes.size(), new_contexts, tables.table_programs.size(),
             stride_sources, PrecompileMsSince(start));
    return true;
}

// Stride prediction.

void PrecompileStrideTable::Add(u32 extent, u32 stride, s32 delta) {
    // A delta of -1 takes back an earlier observation. The stride stays in the map with a count of
    // 0, which Best does not accept.
    ends[extent][stride] += delta;
    // `pairs` counts additions only: taking a pair out does not lower it, and putting it back
    // raises it again.
    if (delta > 0) {
        pairs += static_cast<u64>(delta);
    }
}

// The stride seen most often for an extent, or nothing when the extent is unknown.
std::optional<u32> PrecompileStrideTable::Best(u32 extent) const {
    const auto it = ends.find(extent);
    if (it == ends.end()) {
        return std::nullopt;
    }
    std::optional<std::pair<u32, s32>> best;
    // Strides in increasing order: a tie keeps the smaller one.
    for (const auto& [stride, count] : it->second) {
        // With stride 12 seen 3 times and 16 seen 3 times, 12 stays the answer; a fourth 16 would
        // replace it.
        if (!best || count > best->second) {
            best.emplace(stride, count);
        }
    }
    // A best count of 0 is left over from removed observations, and a stride of 0 is no
    // prediction. In both cases the caller falls back to something else.
    if (!best || best->second <= 0 || best->first == 0) {
        return std::nullopt;
    }
    return best->first;
}

// Translates a program once with placeholder registers to learn its shape and how it addresses
// each buffer; the result is not kept as a shader. It empties `pools`, so nothing from an earlier
// translation may still be in use. Exceptions from the translator reach the caller.
PrecompileProbe ProbeComputeProgram(std::span<const u32> code, u64 hash,
                                    const std::vector<u32>& flat, Shader::Pools& pools,
                                    const Shader::Profile& profile) {
    // All 16 user-data words and the flat memory hold the same fill word, as no real context has
    // been chosen at this point.
    std::array<u32, 16> user_data;
    user_data.fill(PrecompileFillWord);
    Shader::RuntimeInfo runtime{};
    runtime.stage = Shader::Stage::Compute;
    runtime.user_data_count = 16;
    runtime.cs_info.shared_memory_size = 32768;
    runtime.cs_info.workgroup_size = {64, 1, 1};
    runtime.cs_info.tgid_enable = {true, false, false};
    Shader::Info info{Shader::Stage::Compute, Shader::LogicalStage::Compute, hash,
                      reinterpret_cast<u64>(code.data()), user_data};
    // The translator's synthetic memory is a global pointer. The scope clears it on each way out,
    // including an exception, so that no later translation reads this probe's memory.
    struct FlatScope {
        explicit FlatScope(const std::vector<u32>* memory) {
            Shader::g_synthetic_flat = memory;
        }
        ~FlatScope() {
            Shader::g_synthetic_flat = nullptr;
        }
    } scope{&flat};
    pools.ReleaseContents();
    const Shader::IR::Program program =
        Shader::TranslateProgram(code, pools, info, runtime, profile);
    info.RefreshFlatBuf();

    PrecompileProbe probe;
    probe.shape = ShapeKeyOf(info);
    // Taken after RefreshFlatBuf. PrecompileGuessMemory uses it to make the memory of a guess at
    // least as long as this program's flattened data.
    probe.flat_words = info.flattened_ud_buf.size();
    probe.buffers.assign(info.buffers.begin(), info.buffers.end());
    probe.usage.resize(probe.buffers.size());
    using Op = Shader::IR::Opcode;
    for (const Shader::IR::Block* block : program.blocks) {
        for (const Shader::IR::Inst& inst : block->Instructions()) {
            // The instruction's flag word is read as buffer information: offset, format and
            // whether an index is used.
            const Shader::IR::BufferInstInfo flags{.raw = inst.Flags()};
            u32 width = 0;
            // The width is the number of bytes one access touches; together with the offset it
            // shows how far into an element the program reaches. Opcodes not listed here say
            // nothing about a stride and are passed over.
            switch (inst.GetOpcode()) {
            case Op::LoadBufferU8:
            case Op::StoreBufferU8:
                width = 1;
                break;
            case Op::LoadBufferU16:
            case Op::StoreBufferU16:
                width = 2;
                break;
            case Op::LoadBufferU32:
            case Op::LoadBufferF32:
            case Op::StoreBufferU32:
            case Op::StoreBufferF32:
            case Op::BufferAtomicIAdd32:
            case Op::BufferAtomicISub32:
            case Op::BufferAtomicSMin32:
            case Op::BufferAtomicUMin32:
            case Op::BufferAtomicFMin32:
            case Op::BufferAtomicSMax32:
            case Op::BufferAtomicUMax32:
            case Op::BufferAtomicFMax32:
            case Op::BufferAtomicInc32:
            case Op::BufferAtomicDec32:
            case Op::BufferAtomicAnd32:
            case Op::BufferAtomicOr32:
            case Op::BufferAtomicXor32:
            case Op::BufferAtomicSwap32:
            case Op::BufferAtomicCmpSwap32:
            case Op::BufferAtomicFCmpSwap32:
                width = 4;
                break;
            case Op::LoadBufferU32x2:
            case Op::LoadBufferF32x2:
            case Op::LoadBufferU64:
            case Op::StoreBufferU32x2:
            case Op::StoreBufferF32x2:
            case Op::StoreBufferU64:
            case Op::BufferAtomicIAdd64:
            case Op::BufferAtomicSMin64:
            case Op::BufferAtomicUMin64:
            case Op::BufferAtomicSMax64:
            case Op::BufferAtomicUMax64:
                width = 8;
                break;
            case Op::LoadBufferU32x3:
            case Op::LoadBufferF32x3:
            case Op::StoreBufferU32x3:
            case Op::StoreBufferF32x3:
                width = 12;
                break;
            case Op::LoadBufferU32x4:
            case Op::LoadBufferF32x4:
            case Op::StoreBufferU32x4:
            case Op::StoreBufferF32x4:
                width = 16;
                break;
            case Op::LoadBufferFormatF32:
            case Op::StoreBufferFormatF32:
                // A typed access carries its format in the instruction, so 32 bits per element
                // give 4 bytes. An untyped one takes its format from elsewhere, and 0 marks its
                // width as unknown.
                width = flags.typed ? AmdGpu::NumBitsPerElement(
                                          static_cast<AmdGpu::DataFormat>(u32{flags.dfmt})) /
                                          8
                                    : 0;
                break;
            default:
                continue;
            }
            // Only a constant binding tells which buffer is meant; an access whose index is
            // computed at run time cannot be charged to one.
            const Shader::IR::Value binding = inst.Arg(0).Resolve();
            if (!binding.IsImmediate() || binding.Type() != Shader::IR::Type::U32) {
                continue;
            }
            const u32 index = binding.U32();
            // The stride matters when an index is multiplied by it, so accesses without idxen are
            // no evidence for it.
            if (index >= probe.buffers.size() || !flags.idxen) {
                continue;
            }
            PrecompileBufferUsage& usage = probe.usage[index];
            usage.indexed = true;
            // One access of unknown width is enough: `sized` then stays false for the buffer, and
            // its extent is no longer used for a prediction.
            usage.sized = usage.sized && width != 0;
            // A formatted buffer accessed without a format in the instruction has an element size
            // that the code does not reveal.
            if (flags.dfmt == 0 && probe.buffers[index].is_formatted) {
                usage.sized = false;
            }
            // The furthest byte reached in one element: accesses of 16 bytes at offset 0 and 12
            // bytes at offset 16 give an extent of 28.
            usage.extent = std::max<u32>(usage.extent, flags.offset + width);
        }
    }
    return probe;
}

// The kinds of stride to try for each context, in order. BuildGuessList stops when its list is
// full and drops repeats, so an earlier kind takes precedence. The arrays are static, which keeps
// the returned span valid after the call. An unknown mode uses the learned strides alone.
std::span<const u32> PrecompileStrideVariants(u32 mode) {
    static constexpr std::array<u32, 1> Learned{PrecompileVariantLearned};
    static constexpr std::array<u32, 1> Rounded{PrecompileVariantRounded};
    static constexpr std::array<u32, 1> Table{PrecompileVariantTable};
    static constexpr std::array<u32, 2> RoundedLearned{PrecompileVariantRounded,
                                                       PrecompileVariantLearned};
    static constexpr std::array<u32, 2> TableLearned{PrecompileVariantTable,
                                                     PrecompileVariantLearned};
    static constexpr std::array<u32, 3> All{PrecompileVariantTable, PrecompileVariantRounded,
                                            PrecompileVariantLearned};
    switch (mode) {
    case 1:
        return Rounded;
    case 2:
        return Table;
    case 3:
        return RoundedLearned;
    case 4:
        return TableLearned;
    case 5:
        return All;
    default:
        return Learned;
    }
}

u32 PrecompileGuess::UserDataCount() const {
    u32 count = 0;
    // The count lies at byte 4 of the saved RuntimeInfo, right after the 4-byte stage. If the
    // members of that struct move, this offset has to follow.
    std::memcpy(&count, runtime.data() + 4, 4);
    return count;
}

// Expands contexts, best first, into at most `max_count` guesses: one for each stride variant that
// gives new sharps. `rank` is the position of the context in the input, so several guesses may
// share one. With a null table, the table variant acts like the rounded one.
std::vector<PrecompileGuess> BuildGuessList(std::span<const PrecompileContext* const> contexts,
                                            u32 mode, size_t max_count,
                                            const std::vector<Shader::BufferResource>& buffers,
                                            const std::vector<PrecompileBufferUsage>& usage,
                                            const PrecompileStrideTable* table) {
    std::vector<PrecompileGuess> guesses;
    // Rounds up to a multiple of 16: an extent of 20 gives 35 & ~15 = 32, and 16 stays 16.
    const auto round16 = [](u32 extent) { return (extent + 15) & ~15u; };
    for (u32 rank = 0; rank < contexts.size() && guesses.size() < max_count; ++rank) {
        const PrecompileContext& context = *contexts[rank];
        // Remembers where this context's guesses begin, so that the search for repeats below
        // covers these alone.
        const size_t first_of_context = guesses.size();
        for (const u32 variant : PrecompileStrideVariants(mode)) {
            if (guesses.size() >= max_count) {
                break;
            }
            std::vector<PrecompileSharp> sharps = context.sharps;
            if (variant != PrecompileVariantLearned) {
                for (PrecompileSharp& sharp : sharps) {
                    u32 t = 0;
                    // Several buffers of a program may read the same sharp, but it has room for
                    // one stride, so the largest stride wanted by any of them is used.
                    for (size_t j = 0; j < buffers.size() && j < usage.size(); ++j) {
                        if (PrecompileBufferSpecial(buffers[j]) ||
                            buffers[j].sharp_idx != sharp.index) {
                            continue;
                        }
                        const PrecompileBufferUsage& u = usage[j];
                        std::optional<u32> best;
                        if (variant == PrecompileVariantTable && table != nullptr && u.indexed &&
                            u.sized) {
                            best = table->Best(u.extent);
                        }
                        if (best) {
                            // The table's answer comes first; rounding is the fallback for an
                            // extent it has not seen. A buffer that is not indexed, or has an
                            // unknown width, wants nothing and leaves `t` alone.
                            t = std::max(t, *best);
                        } else if (u.indexed && u.sized) {
                            t = std::max(t, round16(u.extent));
                        }
                    }
                    // The stride field has 14 bits. With no prediction, or one above 0x3FFF, the
                    // learned stride stays in the sharp.
                    if (t > 0 && t <= 0x3FFF) {
                        // Replaces bits 16 to 29 and keeps the rest of the word: a stride of 32
                        // puts 0x00200000 there.
                        sharp.words[1] = (sharp.words[1] & ~(0x3FFFu << 16)) | (t << 16);
                    }
                }
            }
            // When a predicted stride equals the learned one, both variants give the same sharps.
            // Dropping the second saves its place in the list for another context.
            const bool repeated = std::any_of(
                guesses.begin() + static_cast<std::ptrdiff_t>(first_of_context), guesses.end(),
                [&](const PrecompileGuess& other) { return other.sharps == sharps; });
            if (repeated) {
                continue;
            }
            PrecompileGuess& guess = guesses.emplace_back();
            guess.rank = rank;
            guess.variant = variant;
            guess.runtime = context.runtime;
            guess.sharps = std::move(sharps);
            guess.count = context.count;
        }
    }
    return guesses;
}

// Builds the flat memory a guess is translated against: the fill word throughout, with each sharp
// copied to its own index. Its first 16 words also serve as the guess's user data, so a sharp with
// a low index appears in both.
std::vector<u32> PrecompileGuessMemory(const PrecompileGuess& guess, size_t probe_words) {
    std::vector<u32> memory(std::max(PrecompileFlatWords, probe_words), PrecompileFillWord);
    for (const PrecompileSharp& sharp : guess.sharps) {
        // The sum is made in 64 bits, since an index read from a table file may be close to the
        // 32-bit limit and would wrap. A sharp that does not fit is left out of the memory.
        if (u64{sharp.index} + 4 <= memory.size()) {
            std::copy(sharp.words.begin(), sharp.words.end(), memory.begin() + sharp.index);
        }
    }
    return memory;
}

// Walks the code instruction by instruction and reports what would keep a program from being
// precompiled. It stops at the first thing it cannot decode, so the image and movrel flags are
// complete only when `decodable` is still true. Empty code returns the default features, so
// callers test for it on their own.
PrecompileCodeFeatures ScanCodeFeatures(std::span<const u32> code) {
    PrecompileCodeFeatures features;
    if (code.empty()) {
        return features;
    }
    // Decoded from a copy with two words to spare, so that an instruction
    // running past the end is found here rather than inside the decoder.
    std::vector<u32> padded(code.begin(), code.end());
    padded.push_back(0);
    padded.push_back(0);
    Shader::Gcn::GcnCodeSlice slice{padded.data(), padded.data() + padded.size()};
    Shader::Gcn::GcnDecodeContext decoder;
    // The end of the real code, before the two padding words, so the padding is never decoded as
    // an instruction of its own.
    const u32* const end = padded.data() + code.size();
    while (slice.position() < end) {
        const u32 token = *slice.position();
        const Shader::Gcn::InstEncoding encoding = Shader::Gcn::GetInstructionEncoding(token);
        // Tested before decoding, so that an unknown encoding is reported without entering the
        // decoder.
        if (encoding == Shader::Gcn::InstEncoding::ILLEGAL) {
            features.decodable = false;
            return features;
        }
        Shader::Gcn::GcnInst inst;
        try {
            // A malformed encoding fails the decoder's checks: not decodable.
            const Common::RefusalScope malformed{Common::RefusalKind::Code};
            inst = decoder.decodeInstruction(slice);
        } catch (const Common::Refusal&) {
            features.decodable = false;
            return features;
        }
        // The last instruction took words from the padding, which means that the code ends in the
        // middle of it.
        if (slice.position() > end) {
            features.decodable = false;
            return features;
        }
        using Shader::Gcn::Opcode;
        features.image |= inst.encoding == Shader::Gcn::InstEncoding::MIMG;
        features.movrel |= inst.opcode == Opcode::V_MOVRELD_B32 ||
                           inst.opcode == Opcode::V_MOVRELS_B32 ||
                           inst.opcode == Opcode::V_MOVRELSD_B32;
    }
    return features;
}

// Keeps the setting within 1 to 7: a value of 0 gives 1 and 20 gives 7.
u32 PrecompileGuessBudget(s64 value) {
    return static_cast<u32>(std::clamp<s64>(value, 1, 7));
}

// The number of permutations to build for a program whose own contexts are known. With 2 of them
// and 4 guesses the budget is 2, or 4 when table guessing is on; 9 own contexts are cut to 7
// either way.
u32 PrecompileOwnBudget(size_t own, bool table_guess, u32 guesses) {
    const size_t wanted = table_guess ? std::max<size_t>(own, guesses) : own;
    return static_cast<u32>(std::min<size_t>(wanted, 7));
}

namespace {
// The report of the last run, replaced as a whole by PrecompileFromExtract after each one.
PrecompileReport g_last_precompile;
} // namespace

// The run: one object per PrecompileFromExtract, friend of the cache.
class PrecompileRunner {
public:
    explicit PrecompileRunner(PipelineCache& cache) : cache{cache} {}
    void Run();
    const PrecompileReport& Report() const {
        return c;
    }
    bool TitleSaved() const {
        return progress.title_saved;
    }

private:
    using Counters = PrecompileReport;

    void BuildList(const std::string& folder);
    void LearnFromMeta(std::vector<u8>&& bytes);
    void CompilePass();
    void Holdout();
    void BuildStrideTable();
    void CompileListedProgram(u64 hash, std::span<const u32> code);
    void MarkInProgress(u64 hash);
    // What the recovery does with the hash a launch died on: the program
    // becomes suspect, and the second time failed (never precompiled again).
    void MarkStoppedOn(u64 hash, std::string_view cause);
    std::vector<u32> VerifySpirv(const Shader::Info& stored,
                                 const Shader::StageSpecialization& spec,
                                 std::span<const u32> code);

    PipelineCache& cache;
    // Bits from ORVANE_PRECOMPILE: 1 compiles, 2 checks stored SPIR-V against a new translation, 4
    // runs the holdout evaluation and 8 exports the table. They combine, so 5 evaluates first and
    // compiles after that.
    u32 mode{};
    bool learning{};
    PrecompileClock::time_point start{};
    ShaderList list;
    PrecompileTables tables;
    Counters c{};
    u32 guesses{4};
    // The value as given, kept for the log; `stride_mode` is the one in effect, with values above
    // 5 turned into 0.
    u32 stride_mode_read{};
    u32 stride_mode{};
    std::optional<PrecompileStrideTable> stride_table;
    // The placeholder memory shared by all probes. Run fills it before Holdout and CompilePass,
    // and it must not change while a probe is reading it.
    std::vector<u32> flat;
    // Programs never to be tried again. CompilePass loads the set before it builds the stride
    // table, which skips them too.
    std::unordered_set<u64> failed;
    // Null when the store is closed or the marker is unusable; the pass then runs without recovery
    // information.
    std::FILE* marker{};
    std::optional<u64> fail_at;
    bool fail_first{};
    BootProgressState progress;
    // A stored permutation kept for the holdout evaluation.
    struct HoldoutRecord {
        Shader::Info info;
        Shader::StageSpecialization spec;
        u64 permutation{};
        u64 shape{};
        u64 context{}; // 0: no context
    };
    // Records are held by pointer because each one's `spec.info` points at the `info` beside it,
    // so a record must not move when its vector grows.
    std::map<u64, std::vector<std::unique_ptr<HoldoutRecord>>> holdout_records;
};

void PrecompileRunner::MarkInProgress(u64 hash) {
    // Each hash is written over the last at the start of the file. All lines have the same 17
    // bytes, so no rest of an older hash remains. The flush hands the line to the system at once,
    // so that it outlives a crash of this process.
    if (marker != nullptr) {
        const std::string line = fmt::format("{:016x}\n", hash);
        std::fseek(marker, 0, SEEK_SET);
        std::fwrite(line.data(), 1, line.size(), marker);
        std::fflush(marker);
    }
    // The self-test stops only after the marker is written, so the next launch finds the hash just
    // as after a real crash.
    if (fail_first || (fail_at && *fail_at == hash)) {
        UNREACHABLE_MSG("Precompile: ORVANE_PRECOMPILE_FAIL_AT cs_{:#x} (self-test of the "
                        "in-progress sidecar)",
                        hash);
    }
}

// Fills the list of programs to consider, either from the game's own shader index ("@game") or
// from a dump folder's manifest. The rest of the run works on the list without caring which it
// was.
void PrecompileRunner::BuildList(const std::string& folder) {
    if (folder != "@game") {
        list = ReadManifest(folder);
        return;
    }
    const VideoCore::ShaderIndex& index = GameShaderIndex();
    for (const auto& [hash, location] : index.shaders) {
        if (location.type == 4) {
            // The entry has no file, only a pointer to the index and the location in it; the index
            // is held by reference and has to outlive the list.
            list[hash] = {{}, location.length, &index, location};
        }
    }
    // An optional comparison with a dump folder. It only counts and logs, and leaves the list as
    // it is.
    const char* verify = Common::Switch::Env("ORVANE_SHADER_SCAN_VERIFY");
    if (verify == nullptr || *verify == '\0') {
        return;
    }
    u32 equal = 0;
    u32 missing = 0;
    u32 differ = 0;
    // Goes through the dump's programs, so `missing` counts those the scan did not find; programs
    // that only the scan found are not counted.
    for (const auto& [hash, entry] : ReadManifest(verify)) {
        const auto found = list.find(hash);
        if (found == list.end()) {
            ++missing;
        } else if (LoadListedCode(hash, entry) == LoadListedCode(hash, found->second)) {
            ++equal;
        } else {
            ++differ;
        }
    }
    c.scan_equal = equal;
    c.scan_missing = missing;
    c.scan_differ = differ;
    LOG_INFO(Render_Vulkan, "ShaderScan verify against {}: compute equal={} missing={} differ={}",
             verify, equal, missing, differ);
}

// Translates a stored permutation again under the conditions recorded for it, for comparison with
// the stored words. It returns an empty vector if the translator throws, which LearnFromMeta
// counts as a difference, as it compares only stored words that are not empty.
std::vector<u32> PrecompileRunner::VerifySpirv(const Shader::Info& stored,
                                               const Shader::StageSpecialization& spec,
                                               std::span<const u32> code) {
    std::array<u32, 16> user_data{};
    // The user data is the start of the flattened buffer, at most 16 words; a shorter buffer
    // leaves the remaining words 0.
    std::copy_n(stored.flattened_ud_buf.begin(),
                std::min<size_t>(stored.flattened_ud_buf.size(), user_data.size()),
                user_data.begin());
    Shader::Info info{Shader::Stage::Compute, Shader::LogicalStage::Compute, stored.pgm_hash,
                      reinterpret_cast<u64>(code.data()), user_data};
    // Repeats the choice made when the permutation was first translated, so that a difference
    // found is not caused by deciding it anew.
    info.dma_decision = stored.has_readconst;
    // Working copies: the recorded specialization is const, and the translator and emitter get
    // objects of their own.
    Shader::RuntimeInfo runtime = spec.runtime_info;
    Shader::Backend::Bindings bindings = spec.start;
    Shader::g_synthetic_flat = &stored.flattened_ud_buf;
    std::vector<u32> spirv;
    try {
        cache.pools->ReleaseContents();
        info.RefreshFlatBuf();
        const Shader::IR::Program program =
            Shader::TranslateProgram(code, *cache.pools, info, runtime, cache.profile);
        spirv = Shader::Backend::SPIRV::EmitSPIRV(cache.profile, runtime, program, bindings);
    } catch (const std::exception& error) {
        LOG_WARNING(Render_Vulkan, "Precompile verify: cs_{:#x} cannot be translated: {}",
                    stored.pgm_hash, error.what());
    }
    // Cleared after success and after a caught failure alike, because the pointer leads into the
    // caller's `stored`.
    Shader::g_synthetic_flat = nullptr;
    return spirv;
}

// Handles one stored meta: notes its program as stored, learns its context when a learning mode is
// on, and in mode 2 retranslates it and compares. It runs inside the walk over the store, before
// the ranking, so it only collects and compiles nothing into the cache.
void PrecompileRunner::LearnFromMeta(std::vector<u8>&& bytes) {
    ++c.metas;
    Shader::Info info;
    std::optional<Shader::Gcn::FetchShaderData> fetch;
    Shader::StageSpecialization spec;
    u64 permutation = 0;
    bool guess = false;
    try {
        Serialization::Archive ar{std::move(bytes)};
        if (!LoadShaderMeta(ar, info, fetch, spec, permutation, &guess)) {
            ++c.unloadable;
            return;
        }
    } catch (const Serialization::CorruptedEntry&) {
        // A damaged meta is left out; the rest of the store still counts.
        ++c.unloadable;
        return;
    }
    if (info.stage != Shader::Stage::Compute) {
        return;
    }
    ++c.compute;
    const u64 hash = info.pgm_hash;
    // Noted before the guess test, so that a program precompiled by an earlier launch is not
    // compiled again by this one.
    tables.stored_programs.insert(hash);
    // Metas that came from guesses are not learned from; otherwise each launch would count its own
    // predictions as evidence and push them up the ranking.
    if (guess) {
        ++c.precompiled_metas_skipped;
        return;
    }
    std::vector<u32> strides;
    for (const Shader::BufferEntry& entry : spec.buffer_entries) {
        // The low 14 bits of a buffer entry are its stride. The order follows the program's
        // buffers, which is what BuildStrideTable relies on to pair them with probed extents.
        strides.push_back(entry.bits & 0x3FFF);
    }
    if (learning) {
        const u64 shape = ShapeKeyOf(info);
        if (shape == 0) {
            ++c.unlearnable;
        } else {
            std::vector<PrecompileSharp> sharps;
            const u64 key =
                PrecompileContextKey(info, spec.runtime_info, &sharps, &c.add_tid_sharps);
            // A record is kept even when its key is 0. Holdout can still match such a permutation,
            // and counts it apart from the others.
            if ((mode & 4) != 0) {
                auto record = std::make_unique<HoldoutRecord>();
                record->info = info;
                record->spec = spec;
                // The copied specialization has to point at the record's own `info`, since the
                // local one is gone when this function returns.
                record->spec.info = &record->info;
                record->permutation = permutation;
                record->shape = shape;
                record->context = key;
                holdout_records[hash].push_back(std::move(record));
            }
            if (key == 0) {
                ++c.unlearnable;
            } else {
                // The first permutation with this key supplies the runtime block and the sharps;
                // later ones only raise the count, even if words left out of the key differ.
                auto [it, inserted] = tables.shapes[shape].contexts.try_emplace(key);
                if (inserted) {
                    std::memcpy(it->second.runtime.data(), &spec.runtime_info,
                                PrecompileRuntimeBytes);
                    it->second.sharps = std::move(sharps);
                }
                ++it->second.count;
                ++c.learned;
                if ((mode & 8) != 0) {
                    PrecompileProgramEntry& entry = tables.export_programs[hash];
                    entry.shape = shape;
                    // A program often has several permutations with one context, and its key is
                    // exported once.
                    if (std::ranges::find(entry.contexts, key) == entry.contexts.end()) {
                        entry.contexts.push_back(key);
                    }
                    // The strides come from the first learnable permutation of the program; those
                    // of later ones are not merged in.
                    if (entry.strides.empty()) {
                        entry.strides = strides;
                    }
                }
                // As above, one set of strides stands for the whole program, and the first one
                // wins.
                if ((mode & 1) != 0 && !tables.stride_sources.contains(hash)) {
                    tables.stride_sources[hash] = {shape, {}, strides};
                }
            }
        }
    }
    // From here on it is verification only, which does not depend on whether anything was learned
    // above.
    if ((mode & 2) == 0) {
        return;
    }
    const auto listed = list.find(hash);
    if (listed == list.end()) {
        ++c.no_code;
        return;
    }
    std::vector<u32> stored;
    PrecompileStore().Load(Storage::BlobType::Spv, ShaderBinaryName(hash, permutation), stored);
    const std::vector<u32> code = LoadListedCode(hash, listed->second);
    // This counter covers more than missing SPIR-V: code that cannot be read or decoded lands here
    // too, since there is then nothing to compare.
    if (stored.empty() || code.empty() || !ScanCodeFeatures(code).decodable) {
        ++c.no_spv;
        return;
    }
    const auto begin = PrecompileClock::now();
    const std::vector<u32> spirv = VerifySpirv(info, spec, code);
    c.verify_ms += PrecompileMsSince(begin);
    if (spirv == stored) {
        ++c.matched;
        return;
    }
    ++c.differed;
    // The log names the first 12 differences only; the counter goes on.
    if (c.differed <= 12) {
        const size_t shorter = std::min(spirv.size(), stored.size());
        size_t first = 0;
        // If one is a prefix of the other, the result is the shorter length: 100 words against 120
        // equal at the start give word 100.
        while (first < shorter && spirv[first] == stored[first]) {
            ++first;
        }
        LOG_WARNING(Render_Vulkan,
                    "Precompile verify: cs_{:#x} perm {} differs: {} vs cached {} words, first "
                    "difference at word {}",
                    hash, permutation, spirv.size(), stored.size(), first);
    }
}

// Learns which stride usually belongs to which extent. Each source program is probed for the
// extents of its buffers, and these are paired with the strides that its permutation really used.
// Programs that are not listed, have failed before or cannot be probed are only counted.
void PrecompileRunner::BuildStrideTable() {
    stride_table.emplace();
    const size_t arena_before = Shader::SrtWalkerArenaUsed();
    const auto begin = PrecompileClock::now();
    u32 probed = 0;
    u32 skipped = 0;
    std::string suffix;
    for (const auto& [hash, source] : tables.stride_sources) {
        // 0x1800000 is 24 MiB. The arena has 32 MiB in all, as the log of CompilePass shows, so
        // this stop leaves 8 MiB for the compile pass that follows.
        if (Shader::SrtWalkerArenaUsed() > 0x1800000) {
            suffix = " (stopped at 24 MiB)";
            break;
        }
        const auto listed = list.find(hash);
        if (listed == list.end() || failed.contains(hash)) {
            ++skipped;
            continue;
        }
        // Marked before the code is loaded, so that a crash in the decoder or the probe is charged
        // to this program as well.
        MarkInProgress(hash);
        const std::vector<u32> code = LoadListedCode(hash, listed->second);
        const PrecompileCodeFeatures features = ScanCodeFeatures(code);
        if (code.empty() || features.image || features.movrel || !features.decodable) {
            ++skipped;
            continue;
        }
        PrecompileProbe probe;
        try {
            probe = ProbeComputeProgram(code, hash, flat, *cache.pools, cache.profile);
        } catch (const std::exception&) {
            ++skipped;
            continue;
        }
        // If the probe finds another shape than the stored permutation had, the buffers may not
        // correspond one to one, and its strides could be paired with the wrong extents.
        if (probe.shape != source.shape) {
            ++skipped;
            continue;
        }
        ++probed;
        for (size_t j = 0;
             j < probe.buffers.size() && j < probe.usage.size() && j < source.strides.size(); ++j) {
            const PrecompileBufferUsage& u = probe.usage[j];
            // Only buffers that are indexed and have a known width say something about a stride. A
            // buffer with extent 12 and stride 16 adds one vote for 16 under 12.
            if (!PrecompileBufferSpecial(probe.buffers[j]) && u.indexed && u.sized) {
                stride_table->Add(u.extent, source.strides[j], 1);
            }
        }
    }
    c.stride_probed = probed;
    c.stride_skipped = skipped;
    c.stride_pairs = stride_table->pairs;
    LOG_INFO(Render_Vulkan,
             "Precompile stride table: sources={} probed={} skipped={} pairs={} ends={} "
             "ms={:.0f} | SRT arena {} -> {} KiB{}",
             tables.stride_sources.size(), probed, skipped, stride_table->pairs,
             stride_table->ends.size(), PrecompileMsSince(begin), arena_before / 1024,
             Shader::SrtWalkerArenaUsed() / 1024, suffix);
}

// Builds the permutations of one program ahead of play: probes its shape, collects guesses from
// contexts of that shape, translates them until the budget is reached and registers each result
// with the store and the cache. An exception may leave g_synthetic_flat set to a destroyed
// attempt, so the caller has to clear it before anything else is translated.
void PrecompileRunner::CompileListedProgram(u64 hash, std::span<const u32> code) {
    const auto begin = PrecompileClock::now();
    // The destructor adds the time on each way out, whether an early return, the end or an
    // exception.
    struct Timer {
        double& total;
        PrecompileClock::time_point begin;
        ~Timer() {
            total += PrecompileMsSince(begin);
        }
    } timer{c.translate_ms, begin};
    const PrecompileProbe probe =
        ProbeComputeProgram(code, hash, flat, *cache.pools, cache.profile);
    const auto shape_it = tables.shapes.find(probe.shape);
    // Without a learned context of this shape there is nothing to guess from, and the program is
    // left to be compiled in play.
    if (probe.shape == 0 || shape_it == tables.shapes.end()) {
        ++c.no_shape;
        return;
    }
    const PrecompileShape& shape = shape_it->second;

    std::vector<const PrecompileContext*> own;
    // The table may know which contexts this very program ran with. They count only if the shape
    // still agrees, because the keys are looked up among that shape's contexts.
    if (const auto entry = tables.table_programs.find(hash);
        entry != tables.table_programs.end() && entry->second.shape == probe.shape) {
        for (const u64 key : entry->second.contexts) {
            // A key whose context is absent is passed over, so `own` may be shorter than the
            // entry's list, or empty; the program is then treated like an unknown one.
            if (const auto found = shape.contexts.find(key); found != shape.contexts.end()) {
                own.push_back(&found->second);
            }
        }
        std::ranges::stable_sort(own, [](const PrecompileContext* a, const PrecompileContext* b) {
            return a->count > b->count;
        });
    }
    u32 budget = guesses;
    std::vector<PrecompileGuess> list_of_guesses;
    std::vector<const PrecompileContext*> further;
    if (!own.empty()) {
        // Static, so the switch is read once in the life of the process.
        static const bool table_guess =
            Common::Switch::Flag(Common::Switch::Env("ORVANE_PRECOMPILE_TABLE_GUESS"));
        budget = PrecompileOwnBudget(own.size(), table_guess, guesses);
        // Own contexts keep their learned strides (mode 0), which gives one guess for each;
        // prediction is only for contexts borrowed from other programs.
        list_of_guesses = BuildGuessList(own, 0, own.size(), probe.buffers, probe.usage, nullptr);
        ++c.own_table_programs;
        if (table_guess) {
            for (const PrecompileContext* context : shape.ranked) {
                // Compares addresses, which works because both lists point into the same shape's
                // contexts.
                if (std::ranges::find(own, context) == own.end()) {
                    further.push_back(context);
                }
            }
        }
    } else {
        further = shape.ranked;
    }
    // Twice the budget is collected because some guesses will drop out as duplicates or through
    // another layout. With a budget of 4 and 2 own guesses, up to 6 more are added.
    if (list_of_guesses.size() < 2 * budget && !further.empty()) {
        std::vector<PrecompileGuess> more =
            BuildGuessList(further, stride_mode, 2 * budget - list_of_guesses.size(), probe.buffers,
                           probe.usage, stride_table ? &*stride_table : nullptr);
        for (PrecompileGuess& guess : more) {
            guess.rank += static_cast<u32>(own.size());
            list_of_guesses.push_back(std::move(guess));
        }
    }
    for (const PrecompileGuess& guess : list_of_guesses) {
        c.predicted_contexts += guess.variant != PrecompileVariantLearned ? 1 : 0;
    }

    struct Attempt {
        std::vector<u32> memory;
        std::array<u32, 16> user_data{};
    };
    // Held by pointer so that an attempt keeps its address while the vector grows;
    // g_synthetic_flat points at the memory inside the current one.
    std::vector<std::unique_ptr<Attempt>> attempts;
    std::unique_ptr<Program> program;
    u32 program_ud_count = 0;
    // Without a device it returns a null module, and the permutation is still recorded in the
    // store but gets no pipeline.
    const auto module_of = [&](std::span<const u32> spirv, size_t permutation) {
        if (!cache.device) {
            return vk::ShaderModule{};
        }
        const vk::ShaderModule module = CompileSPV(spirv, cache.device);
        SetObjectName(cache.device, module,
                      fmt::format("{}_{:#018x}_{}", Shader::Stage::Compute, hash, permutation));
        return module;
    };
    const auto register_permutation = [&](vk::ShaderModule module,
                                          Shader::StageSpecialization&& spec) {
        // The next free index, taken before the insertion below. The main loop names the SPIR-V
        // with the same number, so nothing may be inserted between the two.
        const size_t p = program->modules.size();
        const u64 key = StageKey(hash, p);
        // The meta is recorded before the specialization is moved into the program.
        cache.persistence->RegisterShaderMeta(program->info, spec, hash, p, true);
        // Points the specialization at the info that lives as long as the program does.
        spec.info = &program->info;
        program->InsertPermutation(module, std::move(spec), p);
        cache.used_stage_keys.insert(key);
        if (cache.instance != nullptr && module && !cache.compute_pipelines.contains(key)) {
            ComputeSerializationSupport support;
            auto pipeline = std::make_unique<ComputePipeline>(
                *cache.instance, *cache.scheduler, *cache.desc_heap, cache.profile,
                cache.pipeline_cache, key, program->info, module, support, true);
            // The plain pointer is taken before the unique_ptr is moved into the map, as
            // RegisterModules needs the pipeline afterwards.
            ComputePipeline* const built = pipeline.get();
            cache.compute_pipelines.try_emplace(key).first.value() = std::move(pipeline);
            cache.RegisterModules(*built, std::span{&module, 1});
            cache.persistence->RegisterPipelineData(key, support);
        }
        ++c.permutations;
    };

    u32 attempted = 0;
    for (const PrecompileGuess& guess : list_of_guesses) {
        // With a budget of 4, the loop ends at 4 permutations or after 8 attempts, whichever comes
        // first. Attempts that fail count too, so a program with many useless guesses cannot hold
        // up the boot for long.
        if ((program && program->modules.size() >= budget) || attempted >= 2 * budget) {
            break;
        }
        // The first permutation fixes the number of user-data registers for the program. Guesses
        // with another number are passed over and do not count as attempts.
        if (program && guess.UserDataCount() != program_ud_count) {
            ++c.other_nud_skipped;
            continue;
        }
        ++attempted;
        Attempt& attempt = *attempts.emplace_back(std::make_unique<Attempt>());
        attempt.memory = PrecompileGuessMemory(guess, probe.flat_words);
        std::copy_n(attempt.memory.begin(), 16, attempt.user_data.begin());
        Shader::g_synthetic_flat = &attempt.memory;
        Shader::RuntimeInfo runtime{};
        std::memcpy(&runtime, guess.runtime.data(), PrecompileRuntimeBytes);
        Shader::Backend::Bindings bindings{};
        // The first guess creates the program, and its translation fills `program->info`. That
        // info then stands for the whole program: later guesses are checked against it and share
        // it.
        if (!program) {
            ShaderParams params{attempt.user_data, code, hash};
            program = std::make_unique<Program>(Shader::Stage::Compute,
                                                Shader::LogicalStage::Compute, params);
            program->precompile_guess = true;
            Shader::RuntimeInfo compiled = runtime;
            cache.pools->ReleaseContents();
            const Shader::IR::Program ir = Shader::TranslateProgram(
                code, *cache.pools, program->info, compiled, cache.profile);
            std::vector<u32> spirv =
                Shader::Backend::SPIRV::EmitSPIRV(cache.profile, compiled, ir, bindings);
            // The probe ran on placeholder words and this translation on real sharps. If they
            // disagree about the shape, the guesses were chosen for the wrong layout, so the
            // program is given up and not just this guess.
            if (ShapeKeyOf(program->info) != probe.shape) {
                ++c.drifted;
                program.reset();
                break;
            }
            program->info.RefreshFlatBuf();
            program_ud_count = guess.UserDataCount();
            const vk::ShaderModule module = module_of(spirv, 0);
            cache.persistence->RegisterShaderBinary(spirv, hash, 0);
            register_permutation(module, Shader::StageSpecialization{program->info, compiled, {}});
            continue;
        }
        // Gives the program's info the data of this guess for a moment, so that the specialization
        // built below describes the guess and not the one before it.
        program->user_data = attempt.user_data;
        program->info.user_data = program->user_data;
        Shader::NoteInfoMoved();
        program->info.RefreshFlatBuf();
        Shader::StageSpecialization spec{program->info, runtime, {}};
        // Two guesses may differ in words that do not affect the specialization. Testing this
        // before the translation saves the time of translating the same shader twice.
        const bool duplicate = std::ranges::any_of(
            program->modules, [&](const Program::Module& module) { return module.spec == spec; });
        if (duplicate) {
            ++c.duplicate_specs;
            continue;
        }
        // Translated into an info of its own, because `program->info` must keep what the first
        // translation found.
        Shader::Info fresh{Shader::Stage::Compute, Shader::LogicalStage::Compute, hash,
                           reinterpret_cast<u64>(code.data()), attempt.user_data};
        // Takes over the outcome of the first translation, so that all permutations of the program
        // are built on the same decision.
        fresh.dma_decision = program->info.has_readconst;
        fresh.RefreshFlatBuf();
        Shader::RuntimeInfo compiled = runtime;
        cache.pools->ReleaseContents();
        const Shader::IR::Program ir =
            Shader::TranslateProgram(code, *cache.pools, fresh, compiled, cache.profile);
        std::vector<u32> spirv =
            Shader::Backend::SPIRV::EmitSPIRV(cache.profile, compiled, ir, bindings);
        // Pipelines are built from `program->info`, so a module that expects its bindings in
        // another arrangement cannot join the program.
        if (!SameBindingLayout(fresh, program->info)) {
            ++c.layout_mismatch;
            continue;
        }
        const size_t p = program->modules.size();
        const vk::ShaderModule module = module_of(spirv, p);
        cache.persistence->RegisterShaderBinary(spirv, hash, p);
        register_permutation(module, std::move(spec));
    }
    // The attempts end with this function, so the global pointer must not outlast it.
    Shader::g_synthetic_flat = nullptr;
    if (!program || program->modules.empty()) {
        return;
    }
    // The user data came from an attempt that is about to be destroyed, so it is cleared before
    // the program enters the cache.
    program->info.user_data = {};
    program->info.pgm_base = 0;
    Shader::NoteInfoMoved();
    // The cache is told of a change only if the program was really inserted; an entry that already
    // exists is kept.
    if (cache.programs.try_emplace(hash, std::move(program)).second) {
        cache.ProgramsChanged();
    }
    ++c.programs;
}

namespace {

// What the guesses of an evaluation point their specializations at (only
// its presence is compared).
const Shader::Info PrecompileHoldoutInfo{};

// Works for any step, not just powers of two: 20 rounded to 16 is 35 / 16 * 16 = 32, and rounded
// to 4 it stays 20.
u32 PrecompileRound(u32 extent, u32 to) {
    return (extent + to - 1) / to * to;
}

} // namespace

// Measures how good the guesses are on programs whose real permutations are stored. Each program
// is treated as unknown by taking its own share out of the counts, then guessed at and compared
// with what it really used. It registers nothing with the cache or the store; its results are
// counters and log lines.
void PrecompileRunner::Holdout() {
    PrecompileReport::Holdout& h = c.holdout;
    const auto begin = PrecompileClock::now();
    h.programs = static_cast<u32>(holdout_records.size());
    struct Program {
        u64 hash{};
        std::vector<const HoldoutRecord*> records;
        std::vector<u32> code;
        PrecompileProbe probe;
        std::vector<PrecompileContext> candidates;
        // This program's own pairs of extent and stride, kept so that they can be taken out of the
        // shared census while it is being evaluated.
        std::vector<std::pair<u32, u32>> census;
    };
    struct Result {
        Shader::StageSpecialization spec;
        u32 ud_count{};
        const HoldoutRecord* matched{};
    };
    std::vector<Program> programs;
    PrecompileStrideTable census;
    for (const auto& [hash, records] : holdout_records) {
        Program p;
        p.hash = hash;
        for (const auto& record : records) {
            p.records.push_back(record.get());
        }
        // Moves permutations with a context to the front, so that the first record has one if any
        // record does. The shape test and the stride census below use that first record.
        std::ranges::stable_partition(p.records,
                                      [](const HoldoutRecord* r) { return r->context != 0; });
        const auto listed = list.find(hash);
        if (listed == list.end()) {
            continue;
        }
        p.code = LoadListedCode(hash, listed->second);
        if (p.code.empty()) {
            continue;
        }
        const PrecompileCodeFeatures features = ScanCodeFeatures(p.code);
        if (features.image || features.movrel) {
            h.image_users += features.image ? 1 : 0;
            h.movrel_users += features.movrel ? 1 : 0;
            continue;
        }
        if (!features.decodable) {
            continue;
        }
        try {
            p.probe = ProbeComputeProgram(p.code, hash, flat, *cache.pools, cache.profile);
        } catch (const std::exception&) {
            continue;
        }
        // A probe that disagrees with the stored shape would draw its candidates from the wrong
        // contexts.
        if (p.probe.shape != p.records[0]->shape) {
            ++h.probe_mismatch;
            continue;
        }
        const auto shape = tables.shapes.find(p.probe.shape);
        if (shape == tables.shapes.end()) {
            ++h.no_context;
            continue;
        }
        // Leave one out: the program's own permutations do not count.
        std::map<u64, u32> own;
        for (const HoldoutRecord* record : p.records) {
            if (record->context != 0) {
                ++own[record->context];
            }
        }
        for (const auto& [key, context] : shape->second.contexts) {
            const u32 mine = own.contains(key) ? own[key] : 0;
            // A context seen 5 times, 2 of them by this program, stays a candidate with count 3.
            // One seen only by this program is dropped, since no other program could have taught
            // it.
            if (context.count > mine) {
                PrecompileContext& candidate = p.candidates.emplace_back(context);
                candidate.count = context.count - mine;
            }
        }
        if (p.candidates.empty()) {
            ++h.no_context;
            continue;
        }
        // Ranked anew, because taking out the program's own share can change the order.
        std::ranges::stable_sort(p.candidates,
                                 [](const PrecompileContext& a, const PrecompileContext& b) {
                                     return a.count > b.count;
                                 });
        ++h.tested;
        const HoldoutRecord& first = *p.records[0];
        if (first.context != 0 && !p.probe.buffers.empty()) {
            for (size_t j = 0; j < p.probe.buffers.size() && j < p.probe.usage.size() &&
                               j < first.spec.buffer_entries.size();
                 ++j) {
                const PrecompileBufferUsage& u = p.probe.usage[j];
                if (PrecompileBufferSpecial(p.probe.buffers[j]) || !u.indexed) {
                    continue;
                }
                ++h.idxen_buffers;
                if (!u.sized) {
                    ++h.unsized;
                    continue;
                }
                const u32 s = first.spec.buffer_entries[j].bits & 0x3FFF;
                // True when another permutation of the program used a different stride for this
                // buffer; no single prediction can then be right for all of them.
                const bool multi = std::ranges::any_of(p.records, [&](const HoldoutRecord* r) {
                    return r != &first && r->context != 0 && r->spec.buffer_entries.size() > j &&
                           (r->spec.buffer_entries[j].bits & 0x3FFF) != s;
                });
                h.multi_stride += multi ? 1 : 0;
                // Counts how often plain rounding of the extent, to 16 or to 4, would have given
                // the real stride.
                h.pred16_right += s == PrecompileRound(u.extent, 16) ? 1 : 0;
                h.pred4_right += s == PrecompileRound(u.extent, 4) ? 1 : 0;
                p.census.emplace_back(u.extent, s);
                census.Add(u.extent, s, 1);
            }
        }
        programs.push_back(std::move(p));
    }

    const u32 g = guesses;
    // Translates one guess and looks for a real permutation with the same specialization. A
    // translation that throws returns a result whose `spec.info` was never set, and the code below
    // takes this as a failure. With `compare`, the SPIR-V of a match is checked too.
    const auto evaluate = [&](const Program& p, const PrecompileGuess& guess, bool compare,
                              u32& equal, u32& differ, u32 rank, std::string_view label,
                              bool* stride_only, bool* stride_only_idxen) {
        Result result;
        std::vector<u32> memory = PrecompileGuessMemory(guess, p.probe.flat_words);
        std::array<u32, 16> user_data{};
        std::copy_n(memory.begin(), 16, user_data.begin());
        Shader::RuntimeInfo runtime{};
        std::memcpy(&runtime, guess.runtime.data(), PrecompileRuntimeBytes);
        result.ud_count = guess.UserDataCount();
        Shader::Info info{Shader::Stage::Compute, Shader::LogicalStage::Compute, p.hash,
                          reinterpret_cast<u64>(p.code.data()), user_data};
        std::vector<u32> spirv;
        Shader::g_synthetic_flat = &memory;
        try {
            Shader::Backend::Bindings bindings{};
            Shader::RuntimeInfo compiled = runtime;
            cache.pools->ReleaseContents();
            const Shader::IR::Program ir =
                Shader::TranslateProgram(p.code, *cache.pools, info, compiled, cache.profile);
            spirv = Shader::Backend::SPIRV::EmitSPIRV(cache.profile, compiled, ir, bindings);
            info.RefreshFlatBuf();
            result.spec = Shader::StageSpecialization{info, compiled, {}};
            // The local `info` ends with this call while the result is kept, so the pointer is
            // moved to an object that lasts.
            result.spec.info = &PrecompileHoldoutInfo;
        } catch (const std::exception&) {
            Shader::g_synthetic_flat = nullptr;
            return result;
        }
        Shader::g_synthetic_flat = nullptr;
        for (const HoldoutRecord* record : p.records) {
            if (record->spec == result.spec) {
                result.matched = record;
                break;
            }
        }
        if (result.matched != nullptr && compare) {
            std::vector<u32> stored;
            PrecompileStore().Load(Storage::BlobType::Spv,
                                   ShaderBinaryName(p.hash, result.matched->permutation), stored);
            const bool same = stored == spirv;
            // Matches with a permutation that has no context are counted separately, so they do
            // not distort the figures for real contexts.
            if (result.matched->context == 0) {
                ++(same ? h.empty_equal : h.empty_diff);
            } else if (same) {
                ++equal;
            } else if (++differ <= 12) {
                const size_t shorter = std::min(spirv.size(), stored.size());
                size_t at = 0;
                while (at < shorter && spirv[at] == stored[at]) {
                    ++at;
                }
                LOG_WARNING(Render_Vulkan,
                            "Precompile holdout{}: cs_{:#x} rank {} matches perm {} by spec but "
                            "its SPIR-V differs ({} vs {} words, first at {})",
                            label, p.hash, rank, result.matched->permutation, spirv.size(),
                            stored.size(), at);
            }
        }
        // Asks whether wrong strides alone kept the guess from matching: the real strides are put
        // into a copy, and the copy is compared again.
        if (stride_only != nullptr && result.spec.info != nullptr) {
            for (const HoldoutRecord* record : p.records) {
                if (record->context == 0 ||
                    record->spec.buffer_entries.size() != result.spec.buffer_entries.size()) {
                    continue;
                }
                Shader::StageSpecialization copy = result.spec;
                bool indexed = true;
                for (size_t k = 0; k < copy.buffer_entries.size(); ++k) {
                    const u32 want = record->spec.buffer_entries[k].bits & 0x3FFF;
                    u32& bits = copy.buffer_entries[k].bits;
                    if ((bits & 0x3FFF) != want) {
                        bits = (bits & ~0x3FFFu) | want;
                        // Stays true only while each stride that had to be changed belongs to an
                        // indexed buffer, the only kind whose stride can be predicted from the
                        // code.
                        indexed = indexed && k < p.probe.usage.size() && p.probe.usage[k].indexed;
                    }
                }
                if (record->spec == copy) {
                    *stride_only = true;
                    *stride_only_idxen = *stride_only_idxen || indexed;
                }
            }
        }
        return result;
    };

    for (Program& p : programs) {
        // Takes the program's own pairs out of the census, so that it cannot be predicted from
        // itself. They are put back at the end of this iteration; leaving early would spoil the
        // census for the programs after it.
        for (const auto& [extent, stride] : p.census) {
            census.Add(extent, stride, -1);
        }
        for (const auto& [extent, stride] : p.census) {
            h.table_loo_right += census.Best(extent) == stride ? 1 : 0;
        }
        std::vector<const PrecompileContext*> candidates;
        for (const PrecompileContext& context : p.candidates) {
            candidates.push_back(&context);
        }
        // Results by rank and variant. The six modes below share many guesses, and each one is
        // translated only once for a program.
        std::map<std::pair<u32, u32>, Result> evaluated;
        const std::vector<PrecompileGuess> learned =
            BuildGuessList(candidates, 0, std::min<size_t>(g, candidates.size()), p.probe.buffers,
                           p.probe.usage, nullptr);
        bool hit = false;
        bool stride_only = false;
        bool stride_only_idxen = false;
        for (const PrecompileGuess& guess : learned) {
            const bool first = guess.rank == 0;
            // The SPIR-V is compared only until the first hit, and whether strides alone were
            // wrong is asked only of the top-ranked guess.
            Result result = evaluate(p, guess, !hit, h.spv_equal, h.spv_diff, guess.rank, "",
                                     first ? &stride_only : nullptr, &stride_only_idxen);
            if (!hit && result.matched != nullptr) {
                hit = true;
                // Rank 0 counts as hit@1. Ranks of 7 and above share the last slot, and the log
                // adds slots 4 to 7 together as "@5+".
                ++h.hits[std::min<u32>(guess.rank, 7)];
            }
            evaluated.emplace(std::pair{guess.rank, PrecompileVariantLearned}, std::move(result));
        }
        if (!hit) {
            ++h.missed;
            h.stride_only += stride_only ? 1 : 0;
            h.stride_only_idxen += stride_only_idxen ? 1 : 0;
        }
        // Replays what the compile pass would do in each stride mode, with the same limits: up to
        // twice the budget of guesses, of which at most `g` are kept.
        for (u32 m = 0; m < 6; ++m) {
            const std::vector<PrecompileGuess> walk =
                BuildGuessList(candidates, m, 2 * g, p.probe.buffers, p.probe.usage, &census);
            std::vector<const Result*> kept;
            std::optional<size_t> answer;
            for (const PrecompileGuess& guess : walk) {
                if (kept.size() >= g) {
                    break;
                }
                const std::pair key{guess.rank, guess.variant};
                auto it = evaluated.find(key);
                if (it == evaluated.end()) {
                    it = evaluated
                             .emplace(key,
                                      evaluate(p, guess, guess.variant != PrecompileVariantLearned,
                                               h.predicted_equal, h.predicted_diff, guess.rank,
                                               " (predicted)", nullptr, nullptr))
                             .first;
                }
                const Result& result = it->second;
                // The same rules as in CompileListedProgram: the first result fixes the user-data
                // count, and a repeated specialization takes no place.
                const bool joins =
                    result.spec.info != nullptr &&
                    (kept.empty() || (result.ud_count == kept[0]->ud_count &&
                                      std::ranges::none_of(kept, [&](const Result* other) {
                                          return other->spec == result.spec;
                                      })));
                if (!joins) {
                    continue;
                }
                kept.push_back(&result);
                // The position among the kept permutations, not the rank of the context: if the
                // second one kept is the first to match, the answer is 1.
                if (!answer && result.matched != nullptr) {
                    answer = kept.size() - 1;
                }
            }
            h.mode_permutations[m] += static_cast<u32>(kept.size());
            // An empty `answer` does not equal 0, so a miss is not counted as a first hit.
            h.mode_hit1[m] += answer == size_t{0} ? 1 : 0;
            h.mode_within[m] += answer ? 1 : 0;
            h.mode_missed[m] += answer ? 0 : 1;
        }
        // Puts the pairs back, so that the next program sees the census complete except for its
        // own share.
        for (const auto& [extent, stride] : p.census) {
            census.Add(extent, stride, 1);
        }
    }
    LOG_INFO(Render_Vulkan,
             "Precompile holdout: programs={} tested={} image_users={} movrel_users={} "
             "probe_mismatch={} no_context={} hit@1={} @2={} @3={} @4={} @5+={} missed={} full: "
             "spv_equal={} spv_diff={} | empty-buffer perms: spv_equal={} spv_diff={} "
             "guesses={} ms={:.0f}",
             h.programs, h.tested, h.image_users, h.movrel_users, h.probe_mismatch, h.no_context,
             h.hits[0], h.hits[1], h.hits[2], h.hits[3],
             h.hits[4] + h.hits[5] + h.hits[6] + h.hits[7], h.missed, h.spv_equal, h.spv_diff,
             h.empty_equal, h.empty_diff, g, PrecompileMsSince(begin));
    LOG_INFO(Render_Vulkan,
             "Precompile stride census: idxen_buffers={} unsized={} multi_stride={} "
             "pred16_right={} pred4_right={} table_loo_right={} | misses (learned strides): {} of "
             "which stride_only={} stride_only_idxen={}",
             h.idxen_buffers, h.unsized, h.multi_stride, h.pred16_right, h.pred4_right,
             h.table_loo_right, h.missed, h.stride_only, h.stride_only_idxen);
    for (u32 m = 0; m < 6; ++m) {
        LOG_INFO(Render_Vulkan,
                 "Precompile holdout as COMPILE, ORVANE_PRECOMPILE_STRIDE={}: tested={} hit@1={} "
                 "within={} missed={} permutations={} (table leave-one-out)",
                 m, h.tested, h.mode_hit1[m], h.mode_within[m], h.mode_missed[m],
                 h.mode_permutations[m]);
    }
    LOG_INFO(Render_Vulkan,
             "Precompile holdout predicted strides: spv_equal={} spv_diff={} (every predicted "
             "candidate that matched a full real permutation)",
             h.predicted_equal, h.predicted_diff);
}

void PrecompileRunner::MarkStoppedOn(u64 hash, std::string_view cause) {
    // The suspect list is a file, so a first stop is remembered over launches. A hash already in
    // it goes to the failed list, which CompilePass loads and skips.
    const bool twice = ReadPrecompileHashes("precompile-suspect.txt").contains(hash);
    const char* list_name = twice ? "precompile-failed.txt" : "precompile-suspect.txt";
    cache.persistence->AppendPrecompileHash(list_name, hash);
    LOG_WARNING(Render_Vulkan, "Precompile: {} cs_{:#x}; {} ({})", cause, hash,
                twice ? "the second time, it is never precompiled again"
                      : "suspect (twice -> never precompiled again)",
                list_name);
}

// Compiles the listed programs that are neither stored nor already known. The marker names the
// program in work, so that a launch which dies here tells the next one where. Recovery from the
// old marker, loading the failed list and opening the new marker have to happen in this order.
void PrecompileRunner::CompilePass() {
    Storage::DataBase& db = PrecompileStore();
    // Empty when the store is closed; recovery and marker are then both left out.
    std::filesystem::path marker_path = db.SidecarPath("precompile-inprogress.txt");
    if (!marker_path.empty() && !PrecompileMarkerUsable(marker_path)) {
        marker_path.clear();
    }
    // Recovery: a hash left in the marker names the program a launch died on.
    if (!marker_path.empty()) {
        // The old marker has to be read before it is opened for writing below, which empties it.
        if (const std::optional<std::string> line = PrecompileMarkerLine(marker_path)) {
            if (const std::optional<u64> hash = ParsePrecompileLine(*line)) {
                MarkStoppedOn(*hash, "the last launch stopped while on");
            }
        }
    }
    // Loaded after the recovery, which may have just added the program that stopped the last
    // launch.
    failed = ReadPrecompileHashes("precompile-failed.txt");
    if (const char* at = Common::Switch::Env("ORVANE_PRECOMPILE_FAIL_AT")) {
        if (std::string_view{at} == "first") {
            fail_first = true;
        } else {
            fail_at = std::strtoull(at, nullptr, 16);
        }
    }
    if (!marker_path.empty()) {
        marker = PrecompileOpenMarker(marker_path);
    }
    const std::unordered_set<u64>& retired = cache.rebuild->retired;
    const auto stored_or_known = [&](u64 hash) {
        return tables.stored_programs.contains(hash) || cache.programs.contains(hash);
    };
    // Only modes 2, 4 and 5 contain the table variant, so the other modes save the cost of
    // probing.
    if (stride_mode == 2 || stride_mode == 4 || stride_mode == 5) {
        // The table is built only if at least one program is left to compile; once everything is
        // stored, this step costs nothing.
        const bool any = std::ranges::any_of(list, [&](const auto& item) {
            return !stored_or_known(item.first) && !retired.contains(item.first) &&
                   !failed.contains(item.first);
        });
        if (any) {
            BuildStrideTable();
        }
    }
    const auto phase = PrecompileClock::now();
    u64 done = 0;
    for (const auto& [hash, entry] : list) {
        // Counts each listed program, skipped ones too, so the display reaches the total. The
        // fraction of -1 limits it to the window title.
        UpdateBootProgress(progress, "compute programs", ++done, list.size(), true, -1.0f);
        if (stored_or_known(hash)) {
            continue;
        }
        // Programs already stored or known are filtered out above and do not count as new; the
        // skips below are parts of this number.
        ++c.listed_new;
        if (retired.contains(hash)) {
            ++c.retired_skipped;
            continue;
        }
        if (failed.contains(hash)) {
            ++c.failed_skipped;
            continue;
        }
        // Marked before loading and decoding, so that a crash in either of them is charged to the
        // right program.
        MarkInProgress(hash);
        const std::vector<u32> code = LoadListedCode(hash, entry);
        if (code.empty()) {
            continue;
        }
        const PrecompileCodeFeatures features = ScanCodeFeatures(code);
        if (!features.decodable) {
            ++c.undecodable;
            LOG_WARNING(Render_Vulkan, "Precompile: cs_{:#x} is not decodable GCN code; skipped",
                        hash);
            continue;
        }
        // Programs that use images or relative register moves are not guessed at and are left to
        // play. One that uses both raises both counters.
        if (features.image || features.movrel) {
            c.image_users += features.image ? 1 : 0;
            c.movrel_users += features.movrel ? 1 : 0;
            continue;
        }
        try {
            CompileListedProgram(hash, code);
        } catch (const Common::Refusal& refusal) {
            // A program the recompiler refuses is skipped; one refused for
            // its code is marked as if the launch had stopped on it, so that
            // later launches leave it to play.
            Shader::g_synthetic_flat = nullptr;
            ++c.refused;
            Common::Refusals().programs.fetch_add(1, std::memory_order_relaxed);
            LOG_REFUSAL(Render_Vulkan, refusal, fmt::format("Precompile: cs_{:#x}", hash),
                        "the program is skipped");
            // Other kinds of refusal skip the program for this launch only, without marking it as
            // suspect.
            if (refusal.Kind() == Common::RefusalKind::Code) {
                MarkStoppedOn(hash, "the recompiler refused");
            }
        } catch (const std::exception& error) {
            // What the recompiler refuses (guest data it has no
            // translation for) leaves the program to be compiled in play.
            Shader::g_synthetic_flat = nullptr;
            ++c.refused;
            LOG_WARNING(Render_Vulkan, "Precompile: cs_{:#x} cannot be translated: {}", hash,
                        error.what());
        }
    }
    if (marker != nullptr) {
        std::fseek(marker, 0, SEEK_SET);
        // These 5 bytes overwrite only the start of a 17-byte hash line. The next launch reads up
        // to the first newline and so gets "done" and not the rest of the old hash.
        std::fwrite("done\n", 1, 5, marker);
        std::fflush(marker);
        std::fclose(marker);
        marker = nullptr;
    }
    LOG_INFO(Render_Vulkan,
             "Precompile compile: listed_new={} image_users={} movrel_users={} no_shape={} "
             "drifted={} other_nud_skipped={} programs={} permutations={} duplicate_specs={} "
             "layout_mismatch={} guesses={} stride_mode={} predicted_contexts={} "
             "retired_skipped={} failed_skipped={} translate_ms={:.0f} compile_phase_ms={:.0f} "
             "total_ms={:.0f}",
             c.listed_new, c.image_users, c.movrel_users, c.no_shape, c.drifted,
             c.other_nud_skipped, c.programs, c.permutations, c.duplicate_specs, c.layout_mismatch,
             guesses, stride_mode_read, c.predicted_contexts, c.retired_skipped, c.failed_skipped,
             c.translate_ms, PrecompileMsSince(phase), PrecompileMsSince(start));
    if (c.undecodable != 0 || c.refused != 0) {
        LOG_WARNING(Render_Vulkan,
                    "Precompile compile: {} programs not decodable, {} refused by the recompiler",
                    c.undecodable, c.refused);
    }
    LOG_INFO(Render_Vulkan, "Precompile: SRT walker arena {} KiB used of 32768",
             Shader::SrtWalkerArenaUsed() / 1024);
    if (!tables.table_programs.empty()) {
        LOG_INFO(Render_Vulkan, "Precompile table: {} programs built from their own contexts first",
                 c.own_table_programs);
    }
    // Waiting is optional, and pointless when no permutation was registered.
    if (Common::Switch::Flag(Common::Switch::Env("ORVANE_PRECOMPILE_WAIT")) && c.permutations > 0) {
        const auto begin = PrecompileClock::now();
        // Returns to this loop at intervals so that the title can follow the number left; the loop
        // ends at 0. A total of 0 gives a text such as "pipelines left 12".
        while (const u32 left = PipelineCompilePool::WaitIdleFor(250)) {
            UpdateBootProgress(progress, "pipelines left", left, 0, true, -1.0f);
        }
        LOG_INFO(Render_Vulkan, "Precompile: waited {:.0f} ms for the compile pool to drain",
                 PrecompileMsSince(begin));
    }
}

// Runs the chosen modes in a fixed order: build the list, go through the stored metas, export or
// import the table, rank the contexts, evaluate, compile. Each step uses what the ones before it
// collected. Without a mode or a folder it returns before doing any work.
void PrecompileRunner::Run() {
    const char* mode_text = Common::Switch::Env("ORVANE_PRECOMPILE");
    if (mode_text == nullptr) {
        return;
    }
    // Text that is not a number parses as 0, which turns the precompile off.
    mode = static_cast<u32>(std::strtoll(mode_text, nullptr, 10));
    if (mode == 0) {
        return;
    }
    const char* folder = Common::Switch::Env("ORVANE_PRECOMPILE_DIR");
    if (folder == nullptr || *folder == '\0') {
        LOG_WARNING(Render_Vulkan, "Precompile: ORVANE_PRECOMPILE_DIR is not set");
        return;
    }
    // Mode 2 alone needs no contexts, so it ends after its log line below.
    learning = (mode & (1 | 4 | 8)) != 0;
    const char* table_text = Common::Switch::Env("ORVANE_PRECOMPILE_TABLE");
    const std::string table_path = table_text != nullptr ? table_text : "";
    start = PrecompileClock::now();
    BuildList(folder);
    c.ran = true;
    c.listed = static_cast<u32>(list.size());
    LOG_INFO(Render_Vulkan, "Precompile: mode {} dir {} compute shaders in the list {} ({:.0f} ms)",
             mode, folder, list.size(), PrecompileMsSince(start));
    if (list.empty()) {
        return;
    }
    // The list has to exist by now: verification looks up each program's code in it.
    PrecompileStore().ForEachBlob(Storage::BlobType::Meta, [this](std::vector<u8>&& bytes) {
        LearnFromMeta(std::move(bytes));
    });
    if ((mode & 2) != 0) {
        LOG_INFO(Render_Vulkan,
                 "Precompile verify: metas={} unloadable={} compute={} no_code={} no_spv={} "
                 "matched={} differed={} translate_ms={:.0f} total_ms={:.0f}",
                 c.metas, c.unloadable, c.compute, c.no_code, c.no_spv, c.matched, c.differed,
                 c.verify_ms, PrecompileMsSince(start));
    }
    if (!learning) {
        return;
    }
    // Export takes precedence: with mode 9 the table is written and not read, so the file holds
    // only what this store taught.
    if ((mode & 8) != 0) {
        if (!table_path.empty()) {
            ExportPrecompileTable(table_path, tables.shapes, tables.export_programs);
        } else {
            LOG_WARNING(Render_Vulkan, "Precompile table: export needs ORVANE_PRECOMPILE_TABLE");
        }
    } else if ((mode & 1) != 0 && !table_path.empty()) {
        ImportPrecompileTable(table_path, tables);
    }
    // Placed after the import, which adds contexts and raises counts; ranking earlier would leave
    // these out of the order.
    RankPrecompileShapes(tables.shapes);
    c.shapes = static_cast<u32>(tables.shapes.size());
    LOG_INFO(Render_Vulkan,
             "Precompile learn: compute metas={} learned={} unlearnable={} shapes={} "
             "add_tid_sharps={} programs_cached={} precompiled_metas_skipped={}",
             c.compute, c.learned, c.unlearnable, tables.shapes.size(), c.add_tid_sharps,
             tables.stored_programs.size(), c.precompiled_metas_skipped);
    guesses = PrecompileGuessBudget(
        Common::Switch::Number(Common::Switch::Env("ORVANE_PRECOMPILE_GUESSES"), 4));
    if (const char* stride = Common::Switch::Env("ORVANE_PRECOMPILE_STRIDE")) {
        stride_mode_read = static_cast<u32>(std::strtoll(stride, nullptr, 10));
    }
    // A value above 5 falls back to learned strides, while the log of the compile pass still shows
    // the value that was given.
    stride_mode = stride_mode_read <= 5 ? stride_mode_read : 0;
    // Both steps below probe with this memory, so it has to be filled before either of them.
    flat.assign(PrecompileFlatWords, PrecompileFillWord);
    if ((mode & 4) != 0) {
        Holdout();
    }
    if ((mode & 1) != 0) {
        CompilePass();
    }
}

const PrecompileReport& LastPrecompileReport() {
    return g_last_precompile;
}

// Runs the precompile with a fresh runner, so no state carries over between calls. The report is
// stored even if the run stopped early, and then shows what was reached.
void PipelineCache::PrecompileFromExtract() {
    PrecompileRunner runner{*this};
    runner.Run();
    g_last_precompile = runner.Report();
    // The title the progress display replaced goes back, through the window
    // thread.
    if (!runner.TitleSaved()) {
        return;
    }
    if (Frontend::WindowSDL* window = g_window.load(std::memory_order_acquire)) {
        window->SetProgressTitle({});
    }
}

} // namespace Vulkan
