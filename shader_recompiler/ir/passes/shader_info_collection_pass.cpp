// Shader info collection: one walk over the finished program records in its
// Info what the back end, the pipeline cache and the rasterizer need, then
// decides how its scalar constant reads (ReadConst) reach guest memory.
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "common/page_table_bits.h"
#include "common/switches.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader {

namespace {

// Looks at the first character alone: "1", "10" and "1abc" all count as on, while an unset
// variable, an empty value and "true" count as off.
bool FirstCharIsOne(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

// A set of program hashes that several threads may use. Each call takes the lock for itself, so a
// Contains followed by an Insert is two separate steps; code that must act once per hash has to
// rely on what Insert returns.
struct HashSet {
    std::mutex mutex;
    std::unordered_set<u64> hashes;

    // True when the hash was not there yet.
    bool Insert(u64 hash) {
        std::scoped_lock lock{mutex};
        return hashes.insert(hash).second;
    }
    bool Contains(u64 hash) {
        std::scoped_lock lock{mutex};
        return hashes.contains(hash);
    }
};

// Built on first use and kept until the process ends. Nothing removes entries, so a program once
// pinned stays pinned for the whole run.
HashSet& NoDmaPinnedSet() {
    static HashSet set;
    return set;
}

// Holds the compute programs whose ReadConst line has been logged, so translating the same program
// again does not repeat it.
HashSet& LaneWhoSet() {
    static HashSet set;
    return set;
}

bool LaneWhoEnabled() {
    static const bool enabled = FirstCharIsOne("ORVANE_LANE_WHO");
    return enabled;
}

// A placeholder V# (base address 1) with the given record count.
std::array<u32, 4> PlaceholderSharp(u32 num_records) {
    return {1u, 0u, num_records, 0u};
}

// Describes a buffer by an inline placeholder descriptor. The buffer type, not the base address,
// tells such buffers apart.
BufferResource SpecialBuffer(IR::Type types, u32 num_records, BufferType type, bool written) {
    BufferResource buffer{};
    buffer.sharp_idx = 0;
    buffer.used_types = types;
    buffer.inline_cbuf = PlaceholderSharp(num_records);
    buffer.buffer_type = type;
    buffer.is_written = written;
    return buffer;
}

} // namespace

// The environment is read on the first call and the answer kept, so setting the variable later has
// no effect.
bool NoDmaMode() {
    static const bool enabled = FirstCharIsOne("ORVANE_ASC_NODMA");
    return enabled;
}

// While this is off, CollectShaderInfoPass clears has_readconst for every program, and neither the
// page table nor the fault buffer is added.
bool IsDirectMemoryAccessEnabled() {
    static const bool enabled = ToviEnvFlag("TOVI_DIRECT_MEMORY_ACCESS", false);
    return enabled;
}

// Turns an address width in bits into a count of 16 KiB pages: "38" gives 1 << 24 = 16777216
// pages. Null, text without leading digits and widths outside 36 to 40 fall back to auto_bits.
// That fallback is not range-checked here, so the caller must pass at least 14 or the subtraction
// wraps.
u32 BdaNumPagesFor(const char* pt_bits, u32 auto_bits) {
    u32 bits = auto_bits;
    if (pt_bits != nullptr) {
        char* end = nullptr;
        const long parsed = std::strtol(pt_bits, &end, 10);
        // When strtol finds no digits it leaves end at the start of the text, which tells "abc"
        // from a real number. Trailing text is ignored, so "38x" still counts as 38.
        if (end != pt_bits && parsed >= 36 && parsed <= 40) {
            bits = static_cast<u32>(parsed);
        }
    }
    return 1u << (bits - 14);
}

// The result is fixed by the first call. g_pt_auto_bits must hold its final value before then,
// because a later change is not seen.
u32 BdaNumPages() {
    static const u32 pages =
        BdaNumPagesFor(std::getenv("ORVANE_PT_BITS"), VideoCore::g_pt_auto_bits.load());
    return pages;
}

// Can be called on every translation of a program; only the call that adds the hash writes the log
// line.
void NoteNoDmaPinned(u64 pgm_hash) {
    if (NoDmaPinnedSet().Insert(pgm_hash)) {
        LOG_INFO(Render_Recompiler,
                 "AscNoDma: cs_{:08x} translated without DMA (flatbuf ReadConsts)", pgm_hash);
    }
}

// True once CollectShaderInfoPass has pinned this program through NoteNoDmaPinned. With the mode
// off it returns before touching the set or its lock.
bool NoDmaPinnedHash(u64 pgm_hash) {
    return NoDmaMode() && NoDmaPinnedSet().Contains(pgm_hash);
}

namespace Optimization {

// Adds what one instruction needs to the info. It only sets bits and flags and never clears any,
// so the order of the walk does not change them; an opcode without a case leaves the info as it
// is.
void Visit(Info& info, const IR::Inst& inst) {
    using IR::Opcode;
    const Opcode op = inst.GetOpcode();
    switch (op) {
    case Opcode::GetAttribute:
    case Opcode::GetAttributeU32:
        // One bit per component: a read of component 2 sets 1 << 2 = 4. SetAttribute below carries
        // its component in argument 2, not 1.
        info.loads[static_cast<size_t>(inst.Arg(0).Attribute())] |=
            static_cast<u8>(1u << inst.Arg(1).U32());
        return;
    case Opcode::SetAttribute:
        info.stores[static_cast<size_t>(inst.Arg(0).Attribute())] |=
            static_cast<u8>(1u << inst.Arg(2).U32());
        return;
    case Opcode::GetUserData:
        info.ud_mask |= 1u << (static_cast<u32>(inst.Arg(0).ScalarReg()) % 32);
        return;
    case Opcode::GetPatch: {
        // Tessellation levels (0-5) are built-ins, not generic patches.
        const u64 patch = static_cast<u64>(inst.Arg(0).Patch());
        if (patch >= 6) {
            // Generic patches start at index 6 and hold four components each, so index 13 gives
            // (13 - 6) / 4 = 1 and sets bit 1. The test above also keeps the unsigned subtraction
            // from wrapping.
            info.uses_patches |= 1u << ((patch - 6) / 4);
        }
        return;
    }
    case Opcode::SetPatch: {
        const u64 patch = static_cast<u64>(inst.Arg(0).Patch());
        if (patch <= 3) {
            info.stores_tess_level_outer = true;
        } else if (patch <= 5) {
            info.stores_tess_level_inner = true;
        } else {
            info.uses_patches |= 1u << ((patch - 6) / 4);
        }
        return;
    }
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
        // The type comes from the opcode as it stands now, so an access that an earlier pass has
        // rewritten counts in its new form.
        info.shared_types |= IR::Type::U16;
        return;
    case Opcode::LoadSharedU32:
    case Opcode::WriteSharedU32:
    case Opcode::SharedAtomicIAdd32:
    case Opcode::SharedAtomicISub32:
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicUMin32:
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicUMax32:
    case Opcode::SharedAtomicInc32:
    case Opcode::SharedAtomicDec32:
    case Opcode::SharedAtomicAnd32:
    case Opcode::SharedAtomicOr32:
    case Opcode::SharedAtomicXor32:
        info.shared_types |= IR::Type::U32;
        return;
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU64:
        info.shared_types |= IR::Type::U64;
        return;
    case Opcode::SharedAtomicIAdd64:
    case Opcode::SharedAtomicISub64:
    case Opcode::SharedAtomicSMin64:
    case Opcode::SharedAtomicUMin64:
    case Opcode::SharedAtomicSMax64:
    case Opcode::SharedAtomicUMax64:
    case Opcode::SharedAtomicInc64:
    case Opcode::SharedAtomicDec64:
    case Opcode::SharedAtomicAnd64:
    case Opcode::SharedAtomicOr64:
    case Opcode::SharedAtomicXor64:
        // Kept apart from the type bit because plain 64-bit loads and writes set U64 without
        // needing 64-bit atomics.
        info.uses_shared_int64_atomics = true;
        info.shared_types |= IR::Type::U64;
        return;
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        info.uses_buffer_int64_atomics = true;
        return;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        info.uses_buffer_atomic_float_min_max = true;
        return;
    case Opcode::ImageAtomicFMax32:
    case Opcode::ImageAtomicFMin32:
        info.uses_image_atomic_float_min_max = true;
        return;
    case Opcode::BitCastU16F16:
    case Opcode::BitCastF16U16:
    case Opcode::ConvertF16F32:
    case Opcode::ConvertF32F16:
        info.uses_fp16 = true;
        return;
    case Opcode::PackDouble2x32:
    case Opcode::UnpackDouble2x32:
        info.uses_fp64 = true;
        return;
    case Opcode::PackUfloat10_11_11:
        info.uses_pack_10_11_11 = true;
        return;
    case Opcode::UnpackUfloat10_11_11:
        info.uses_unpack_10_11_11 = true;
        return;
    case Opcode::BitwiseXor32:
        info.has_bitwise_xor = true;
        return;
    case Opcode::ImageWrite:
        info.has_storage_images = true;
        return;
    case Opcode::ImageGather:
    case Opcode::ImageGatherDref:
        info.has_image_gather = true;
        return;
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
        info.has_image_query = true;
        return;
    case Opcode::Discard:
    case Opcode::DiscardCond:
        info.has_discard = true;
        return;
    case Opcode::LaneId:
        info.uses_lane_id = true;
        return;
    case Opcode::QuadShuffle:
        // A quad index known only at run time is a shuffle within the quad,
        // which needs the lane index.
        info.uses_group_quad = true;
        info.uses_lane_id = true;
        return;
    case Opcode::WriteLane:
        // The written lane is found by the lane index.
        info.uses_lane_id = true;
        info.uses_group_ballot = true;
        return;
    case Opcode::ReadFirstLane:
    case Opcode::ReadLane:
    case Opcode::Ballot:
    case Opcode::BallotFindLsb:
        info.uses_group_ballot = true;
        return;
    case Opcode::ReadConst:
        // has_readconst doubles as the mark that the flatbuf entry exists, so it must stay set
        // during the walk; clearing it midway would add a second entry. The entry itself stays in
        // the list when the flag is cleared afterwards.
        if (!info.has_readconst) {
            info.buffers.push_back(
                SpecialBuffer(IR::Type::U32, 0xFFFFFFFFu, BufferType::SrtFlatbuf, false));
            info.has_readconst = true;
        }
        // Bit 1 stands for reads with nonzero flags, bit 2 for reads with zero flags, which the
        // error message below calls dynamic. A program with flags 12 and 0 ends up with 3.
        info.readconst_types |= inst.Flags() == 0 ? 2u : 1u;
        return;
    default:
        return;
    }
}

void CollectShaderInfoPass(IR::Program& program, const Profile& profile) {
    Info& info = program.info;
    const bool lane_who = LaneWhoEnabled();
    u32 readconst_count = 0;
    std::string offsets;
    for (const IR::Block* block : program.post_order_blocks) {
        for (const IR::Inst& inst : *block) {
            Visit(info, inst);
            if (lane_who && inst.GetOpcode() == IR::Opcode::ReadConst) {
                // Only the first 48 offsets are listed, but the counter goes on, so the logged
                // total is the real one.
                if (readconst_count < 48) {
                    offsets += fmt::format(" {}", inst.Flags());
                }
                ++readconst_count;
            }
        }
    }
    const bool compute = info.stage == Stage::Compute;
    // Insert comes last in the condition, so a hash is recorded only when its line is written.
    // Logging happens before the steps below, which may reset readconst_types to 0.
    if (lane_who && readconst_count > 0 && compute && LaneWhoSet().Insert(info.pgm_hash)) {
        LOG_INFO(Render_Recompiler, "LaneWhoReadConst: cs_{:08x} readconst={} types={} offs(dw):{}",
                 info.pgm_hash, readconst_count, info.readconst_types, offsets);
    }
    // The decision has three states. When it is unset both flags are false, so neither may be
    // taken as the opposite of the other.
    const bool decided_no_dma = info.dma_decision.has_value() && !*info.dma_decision;
    const bool decided_dma = info.dma_decision.has_value() && *info.dma_decision;
    // A compute program is pinned only if all its reads have nonzero flags (types exactly 1); a
    // single dynamic read makes it 2 or 3 and rules this out. An earlier decision for DMA also
    // wins.
    if (NoDmaMode() && info.has_readconst && compute && info.readconst_types == 1 && !decided_dma) {
        info.has_readconst = false;
        info.readconst_types = 0;
        info.translated_without_dma = true;
        NoteNoDmaPinned(info.pgm_hash);
    } else if (NoDmaMode() && compute && decided_no_dma && (info.readconst_types & 2) != 0) {
        LOG_ERROR(Render_Recompiler,
                  "AscNoDma: cs_{:08x} permutation has dynamic ReadConst under a non-DMA "
                  "program (reads 0)",
                  info.pgm_hash);
    }
    // Drops the DMA path without setting translated_without_dma or pinning the hash; only the
    // branch above does that.
    if (!IsDirectMemoryAccessEnabled() || decided_no_dma) {
        info.has_readconst = false;
        info.readconst_types = 0;
    }
    if (info.has_readconst) {
        // Reached only by programs that keep the DMA path. The page table takes 8 bytes per page:
        // at 40 bits that is 2^26 * 8 = 2^29 bytes, which still fits in a u32.
        info.buffers.push_back(
            SpecialBuffer(IR::Type::U64, BdaNumPages() * 8u, BufferType::BdaPagetable, true));
        info.buffers.push_back(
            SpecialBuffer(IR::Type::U32, 0xFFFFFFFFu, BufferType::FaultBuffer, true));
    }
}

} // namespace Optimization
} // namespace Shader
