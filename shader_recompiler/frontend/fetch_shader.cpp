// Fetch-subroutine decoding and its per-thread cache.
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/frontend/fetch_shader_refused.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/ir/reg.h"

namespace Shader::Gcn {

// While this is non-null, ParseFetchShader returns a copy of what it points at before it looks at
// user data, guest memory or the cache, so the pointee has to outlive the parse on this thread.
thread_local const FetchShaderData* g_synthetic_fetch = nullptr;
thread_local const std::vector<SyntheticVsSharp>* g_synthetic_vs_sharps = nullptr;

namespace {

bool CacheEnabled() {
    // The switch is read on the first call and kept for the life of the process; changing the
    // environment later has no effect.
    static const bool enabled =
        Common::Switch::OnUnlessZero(Common::Switch::Env("ORVANE_FETCH_CACHE"));
    return enabled;
}

bool VerifyEnabled() {
    static const bool enabled = Common::Switch::Flag(Common::Switch::Env("ORVANE_FETCH_VERIFY"));
    return enabled;
}

bool IsScalarLoad(Opcode opcode) {
    return (opcode >= Opcode::S_LOAD_DWORD && opcode <= Opcode::S_LOAD_DWORDX16) ||
           (opcode >= Opcode::S_BUFFER_LOAD_DWORD && opcode <= Opcode::S_BUFFER_LOAD_DWORDX16);
}

// A typed load names its data and number format in the instruction itself, so DecodeFetchShader
// records them for these opcodes only.
bool IsTypedLoad(Opcode opcode) {
    return opcode >= Opcode::TBUFFER_LOAD_FORMAT_X && opcode <= Opcode::TBUFFER_LOAD_FORMAT_XYZW;
}

bool IsFormattedAccess(Opcode opcode) {
    return (opcode >= Opcode::BUFFER_LOAD_FORMAT_X && opcode <= Opcode::BUFFER_LOAD_FORMAT_XYZW) ||
           (opcode >= Opcode::BUFFER_STORE_FORMAT_X &&
            opcode <= Opcode::BUFFER_STORE_FORMAT_XYZW) ||
           IsTypedLoad(opcode) ||
           (opcode >= Opcode::TBUFFER_STORE_FORMAT_X &&
            opcode <= Opcode::TBUFFER_STORE_FORMAT_XYZW);
}

// EntryOf masks its result with 0xFF, so this count and that mask have to change together.
constexpr u32 kCacheEntries = 256;
// In bytes, as it is compared with FetchShaderData::size.
constexpr u32 kMaxCachedSize = 4096;

// An entry with empty `code` is unused. The key alone can't tell, because it starts as 0, which is
// also a possible address.
struct CacheEntry {
    u64 key{};
    std::vector<u32> code;
    FetchShaderData data;
};

struct FetchCache {
    std::array<CacheEntry, kCacheEntries> entries;
    u64 calls{};
    u64 hits{};
};

// Each thread owns its cache, so entries are read and replaced without a lock.
FetchCache& ThreadCache() {
    thread_local std::unique_ptr<FetchCache> cache = std::make_unique<FetchCache>();
    return *cache;
}

// Folds three ranges of address bits into a slot from 0 to 255. For 0x12345678 the low bytes of
// the shifted values are 0x9E, 0x45 and 0x23, which gives slot 0xF8. Two addresses may share a
// slot; the stored key tells them apart and the later one replaces the earlier.
u32 EntryOf(u64 address) {
    return static_cast<u32>(((address >> 2) ^ (address >> 12) ^ (address >> 20)) & 0xFF);
}

} // namespace

// Follows the data flow in one pass: a scalar load is remembered under its first destination
// register, and a formatted access then looks up the register its descriptor comes from. That ties
// each attribute to the table and offset its V# was loaded from. Opcodes not handled here add only
// to the size.
FetchShaderData DecodeFetchShader(std::span<const u32> code) {
    FetchShaderData data;
    struct ScalarLoad {
        u32 dword_offset;
        u32 table_sgpr;
    };
    // One slot per scalar register s0 to s103, indexed by the first register a load writes. A
    // later load into the same register replaces the earlier one, so instructions must be visited
    // in program order.
    std::array<ScalarLoad, 104> loads{};
    // The subroutine ends at its S_SETPC_B64; running past `code` stops.
    GcnCodeSlice slice{code};
    GcnDecodeContext decoder;
    u8 semantic = 0;
    while (true) {
        const GcnInst inst = decoder.decodeInstruction(slice);
        // Added before the end test, so that the size includes the S_SETPC_B64.
        data.size += inst.length;
        if (inst.opcode == Opcode::S_SETPC_B64) {
            break;
        }
        if (IsScalarLoad(inst.opcode)) {
            const u32 dst = inst.dst[0].code;
            if (dst >= loads.size()) {
                throw FetchShaderRefused(
                    fmt::format("Fetch subroutine loads a descriptor into s{}", dst));
            }
            // The base operand counts register pairs: a code of 1 means the table pointer is in s2
            // and s3.
            loads[dst] = {static_cast<u32>(inst.control & 0xFF), inst.src[0].code * 2};
            continue;
        }
        if (inst.opcode == Opcode::V_ADD_I32) {
            const s8 sgpr = static_cast<s8>(inst.src[0].code);
            if (inst.dst[0].code == 0) {
                data.vertex_offset_sgpr = sgpr;
            } else if (inst.dst[0].code == 3) {
                data.instance_offset_sgpr = sgpr;
            } else {
                throw FetchShaderRefused(
                    fmt::format("Fetch subroutine adds an index offset to v{}", inst.dst[0].code));
            }
            continue;
        }
        if (IsFormattedAccess(inst.opcode)) {
            // The descriptor operand counts groups of four registers: a code of 2 means s8, which
            // finds the load whose destination was s8.
            const u32 resource = inst.src[2].code * 4;
            if (resource >= loads.size()) {
                throw FetchShaderRefused(
                    fmt::format("Fetch subroutine reads a buffer descriptor at s{}", resource));
            }
            const ScalarLoad& load = loads[resource];
            // Tested before the number is taken, so semantics stay within 0 to 31.
            if (semantic >= kMaxFetchAttributes) {
                throw FetchShaderRefused(fmt::format(
                    "Fetch subroutine loads more than {} attributes", kMaxFetchAttributes));
            }
            VertexAttribute attribute{};
            // Numbers follow the order of the buffer accesses, not that of the scalar loads before
            // them.
            attribute.semantic = semantic++;
            attribute.dest_vgpr = static_cast<u8>(inst.src[1].code);
            attribute.num_components = static_cast<u8>((inst.control >> 56) & 7);
            attribute.table_sgpr = static_cast<u8>(load.table_sgpr);
            attribute.sharp_offset = static_cast<u8>(load.dword_offset);
            attribute.index_vgpr = static_cast<u8>(inst.src[0].code);
            attribute.load_offset = static_cast<u8>(inst.control & 0xFF);
            // Other accesses keep the zeros from the initialisation, and AttributeFormatWord takes
            // a data format of 0 to mean that the descriptor's own format holds.
            if (IsTypedLoad(inst.opcode)) {
                attribute.data_format = static_cast<u8>((inst.control >> 19) & 0xF);
                attribute.number_format = static_cast<u8>((inst.control >> 23) & 7);
            }
            data.attributes.push_back(attribute);
        }
    }
    return data;
}

std::vector<u32> ReadFetchShaderCode(u64 address) {
    // Its length is known only once the S_SETPC_B64 is decoded, so the words
    // are read a page at a time, as far as the next instruction may need
    // (three dwords: a 64-bit encoding and a literal), and no further than
    // any real subroutine goes: past that the pointer is not one.
    constexpr u64 kPage = 4096;
    constexpr size_t kLongestInstruction = 3;
    constexpr size_t kMaxWords = size_t{1} << 16;
    std::vector<u32> code;
    u64 next = address;
    // A failed read only ends the reading. Words already fetched are still decoded, since the
    // subroutine may finish just before the unreadable page.
    bool readable = true;
    const auto read_more = [&] {
        // Reads up to the next page boundary, so no read spans two pages. From 0x1F00 the first
        // read takes 0x100 bytes (64 words), and the following ones start at 0x2000 with full
        // pages.
        const u64 bytes = kPage - next % kPage;
        std::vector<u32> words(bytes / 4);
        if (next % 4 != 0 || !ReadGuest(next, words.data(), bytes)) {
            readable = false;
            return;
        }
        code.insert(code.end(), words.begin(), words.end());
        next += bytes;
    };
    GcnDecodeContext decoder;
    size_t at = 0;
    while (true) {
        while (readable && code.size() - at < kLongestInstruction) {
            read_more();
        }
        ASSERT_MSG(at < code.size(), "Fetch subroutine at {:#x} cannot be read at {:#x}", address,
                   next);
        ASSERT_MSG(at < kMaxWords, "Fetch subroutine at {:#x} has no S_SETPC_B64 in {} words",
                   address, kMaxWords);
        // Built anew for each instruction, because read_more may reallocate `code` and leave an
        // older slice dangling.
        GcnCodeSlice slice{std::span<const u32>{code}.subspan(at)};
        const GcnInst inst = decoder.decodeInstruction(slice);
        at += inst.length / 4;
        if (inst.opcode == Opcode::S_SETPC_B64) {
            // Drops the rest of the page, so the cache later compares the subroutine's own words
            // and not whatever follows them.
            code.resize(at);
            return code;
        }
    }
}

u64 GetFetchShaderCode(const Info& info, u32 sgpr) {
    ASSERT_MSG(sgpr + 1 < info.user_data.size(), "Fetch subroutine pointer s{} past user data",
               sgpr);
    return u64{info.user_data[sgpr]} | u64{info.user_data[sgpr + 1]} << 32;
}

u32 AttributeSharpWord3(const Info& info, const VertexAttribute& attribute) {
    if (g_synthetic_vs_sharps) {
        // Table register 2 with offset 8 gives key 0x208. A key that isn't in the list falls
        // through to the real user data.
        const u32 key = (u32{attribute.table_sgpr} << 8) | attribute.sharp_offset;
        for (const SyntheticVsSharp& entry : *g_synthetic_vs_sharps) {
            if (entry.key == key) {
                return entry.sharp[3];
            }
        }
    }
    // This register number is one past the last real one and marks a V# that lies directly in user
    // data, with no table to follow.
    if (attribute.table_sgpr == IR::NumScalarRegs) {
        const u32 index = attribute.sharp_offset + 3u;
        ASSERT_MSG(index < info.user_data.size(), "V# at user data {} past user data",
                   attribute.sharp_offset);
        return info.user_data[index];
    }
    ASSERT_MSG(attribute.table_sgpr + 1u < info.user_data.size(),
               "V# table pointer s{} past user data", attribute.table_sgpr);
    // Only the low 48 bits of the pair form the address; the upper 16 are dropped.
    const u64 table = (u64{info.user_data[attribute.table_sgpr]} |
                       u64{info.user_data[attribute.table_sgpr + 1u]} << 32) &
                      0xFFFFFFFFFFFFULL;
    // The offset counts dwords and word 3 lies 12 bytes into the V#: offset 8 reads at table + 44.
    const u64 at = table + 4ull * attribute.sharp_offset + 12;
    u32 word{};
    const bool read = ReadGuest(at, &word, sizeof(word));
    ASSERT_MSG(read, "V# word 3 at {:#x} cannot be read", at);
    return word;
}

u32 AttributeFormatWord(const Info& info, const VertexAttribute& attribute) {
    u32 word3 = AttributeSharpWord3(info, attribute);
    if (attribute.data_format != 0) {
        // Bits 15-18 take the data format and bits 12-14 the number format; the other bits stay
        // the descriptor's. Formats 4 and 7 put 0x27000 into that field.
        word3 = (word3 & ~(0xFu << 15)) | (u32{attribute.data_format} << 15);
        word3 = (word3 & ~(0x7u << 12)) | (u32{attribute.number_format & 7u} << 12);
    }
    return word3;
}

std::optional<FetchShaderData> ParseFetchShader(const Info& info) {
    if (!info.has_fetch_shader) {
        return std::nullopt;
    }
    if (g_synthetic_fetch) {
        return *g_synthetic_fetch;
    }
    // A subroutine pointer the game set to memory that holds none refuses
    // the program (checks fail into a refusal).
    std::optional<Common::RefusalScope> guest_values{std::in_place, Common::RefusalKind::Data};
    const u64 address = GetFetchShaderCode(info, info.fetch_shader_sgpr_base);
    if (!CacheEnabled()) {
        return DecodeFetchShader(ReadFetchShaderCode(address));
    }
    FetchCache& cache = ThreadCache();
    CacheEntry& entry = cache.entries[EntryOf(address)];
    // A hit needs the words at the address to be the cached ones.
    std::vector<u32> current;
    // The test for empty code keeps address 0 from matching an entry that was never filled.
    if (entry.key == address && !entry.code.empty()) {
        current.resize(entry.code.size());
        // A failed read counts as a miss, so ReadFetchShaderCode below tries again and reports the
        // address if it fails too.
        if (!ReadGuest(address, current.data(), current.size() * sizeof(u32))) {
            current.clear();
        }
    }
    // Comparing the words catches a guest that has written another subroutine to the same address.
    const bool hit = !current.empty() && current == entry.code;
    if (!hit) {
        std::vector<u32> code = ReadFetchShaderCode(address);
        // Reading and decoding go into locals first, so a refusal thrown here leaves the old entry
        // whole. An oversized subroutine is returned without touching the entry.
        FetchShaderData data = DecodeFetchShader(code);
        if (data.size > kMaxCachedSize) {
            return data;
        }
        entry.key = address;
        entry.code = std::move(code);
        entry.data = std::move(data);
    }
    // Ends the scope before the check below: a mismatch there is a fault of the cache, not of
    // guest data, and must not become a refusal.
    guest_values.reset();
    if (VerifyEnabled()) {
        // Decodes the stored words, not guest memory, so a guest write in the meantime can't cause
        // a mismatch.
        const FetchShaderData fresh = DecodeFetchShader(entry.code);
        ASSERT(fresh == entry.data);
        ++cache.calls;
        if (hit) {
            ++cache.hits;
        }
        if (cache.calls % 100000 == 0) {
            LOG_INFO(Render, "FetchCacheVerify: calls={} hits={} hit_pct={:.2f}", cache.calls,
                     cache.hits, 100.0 * static_cast<double>(cache.hits) / cache.calls);
        }
    }
    return entry.data;
}

} // namespace Shader::Gcn
