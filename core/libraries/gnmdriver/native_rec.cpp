// Native draw records at the indexed draw calls: the walk of the packets
// since the previous record, the pipeline lookup in the published tables,
// the payload block with the derived vertex inputs, the run decision, the
// GPU-direct completion (GPU record and run union) and the counters with
// their report. Everything runs on the calling game thread, on that thread's
// own slot; readers on other threads take records through
// AmdGpu::NativeRec::ReadRecord.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging/log.h"
#include "core/libraries/gnmdriver/native_rec.h"
#include "core/libraries/gnmdriver/pm4_writer.h"
#include "core/libraries/guest_args.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "video_core/amdgpu/native/native_rec.h"
#include "video_core/amdgpu/defs/number_conversion.h"
#include "video_core/amdgpu/defs/resource.h"
#include "video_core/amdgpu/channel/vertex_inputs.h"
#include "video_core/renderer_vulkan/keys/vk_vertex_inputs.h"

namespace Libraries::GnmDriver {

using AmdGpu::NativeRec::BeginRecord;
using AmdGpu::NativeRec::DrawRecord;
using AmdGpu::NativeRec::FindPipelineFacts;
using AmdGpu::NativeRec::FindVs;
using AmdGpu::NativeRec::g_gpu_alloc;
using AmdGpu::NativeRec::g_gpu_recs;
using AmdGpu::NativeRec::g_job_next;
using AmdGpu::NativeRec::g_payload_claim;
using AmdGpu::NativeRec::g_payloads;
using AmdGpu::NativeRec::g_rings;
using AmdGpu::NativeRec::g_unions;
using AmdGpu::NativeRec::kExitDone;
using AmdGpu::NativeRec::kExitLateIndexType;
using AmdGpu::NativeRec::kExitNone;
using AmdGpu::NativeRec::kKillNone;
using AmdGpu::NativeRec::kKillSlots;
using AmdGpu::NativeRec::kKillStage;
using AmdGpu::NativeRec::kKillUnmapped;
using AmdGpu::NativeRec::kLateSlot;
using AmdGpu::NativeRec::kMaxBufferSlots;
using AmdGpu::NativeRec::kMaxItems;
using AmdGpu::NativeRec::kMaxRunLength;
using AmdGpu::NativeRec::kMaxVertexBuffers;
using AmdGpu::NativeRec::kOutcomeCompleted;
using AmdGpu::NativeRec::kOutcomeIndexTypeUnseen;
using AmdGpu::NativeRec::kOutcomeKilled;
using AmdGpu::NativeRec::kOutcomeNotDerived;
using AmdGpu::NativeRec::kOutcomeNoUnion;
using AmdGpu::NativeRec::kPayloadBytes;
using AmdGpu::NativeRec::kPayloadReserve;
using AmdGpu::NativeRec::kPayloadSourcesReserve;
using AmdGpu::NativeRec::kRingRecords;
using AmdGpu::NativeRec::kUnions;
using AmdGpu::NativeRec::PipelineFacts;
using AmdGpu::NativeRec::PublishRecord;
using AmdGpu::NativeRec::ReadRecord;
using AmdGpu::NativeRec::ReserveZeroed;
using AmdGpu::NativeRec::RingEntry;
using AmdGpu::NativeRec::RunUnion;
using AmdGpu::NativeRec::SourceRecorder;
using AmdGpu::NativeRec::SourcesBytes;
using AmdGpu::NativeRec::SourcesHead;
using AmdGpu::NativeRec::StoreWords;
namespace GpuRecord = AmdGpu::NativeRec::GpuRecord;

namespace {

// The 64-bit FNV-1a offset basis and prime. The hashes below feed whole values into each step
// instead of single bytes, so their results differ from a standard FNV-1a of the same memory.
constexpr u64 kNrFnvBasis = 0xcbf29ce484222325ULL;
constexpr u64 kNrFnvPrime = 0x100000001b3ULL;

// What NativeRecDraw remembers of the record that opened the current run. The next draw joins the
// run only if its own tag bits, index type, primitive type, layout hash and inherited masks equal
// these. The run length is not kept here: it is read back from the ring entry `number`.
struct NrHead {
    bool valid = false;
    u32 number = 0;
    u32 tag_bits = 0;
    u32 index_type = 0;
    u32 prim_type = 0;
    bool derived = false;
    u64 layout_hash = 0;
    u32 inherited_vs = 0;
    u32 inherited_ps = 0;
};

// The calling thread's shadow of the command stream and its place in the rings. The walk and the
// shader notes fill it, NativeRecDraw consumes it. A register value counts as known only while its
// seen bit or flag is set; the values themselves are left in place when the flags are cleared.
struct NrThread {
    u32 slot = 0;
    RingEntry* ring = nullptr;
    u8* payload = nullptr;
    // Guest address just behind the last packet accounted for, where the next walk begins. 0 means
    // there is none, which makes the next walk fail and forget.
    u64 cursor = 0;
    // Stays true while nothing since the last draw forbids continuing its run. NativeRecDraw sets
    // it, and a packet off the whitelist, a failed walk or an indirect draw clears it.
    bool cont = false;
    // Dwords walked since the last draw. Several walks can add to it, because a shader setter
    // between two draws walks its own part of the gap.
    u32 walked = 0;
    // Number of the next record. It grows without being reduced; the ring place is the number
    // modulo kRingRecords.
    u32 count = 0;
    std::array<u32, 16> vs_ud{};
    std::array<u32, 16> ps_ud{};
    // Bit n set means that the value of user-data register n was seen in the stream and `vs_ud[n]`
    // holds it.
    u32 vs_seen = 0;
    u32 ps_seen = 0;
    u32 index_type = 0;
    bool index_seen = false;
    u32 prim_type = 0;
    bool prim_seen = false;
    u32 instances = 0;
    bool inst_seen = false;
    // A shader was set since the last draw, which forces the next draw to open a new run.
    // NativeRecDraw clears it after its run decision.
    bool shader_set = false;
    u32 vs_ud_count = 0;
    u32 ps_ud_count = 0;
    NrHead head;
    // Running offset into the payload area. It is never reduced on storing, so the lap number
    // stays in it; the place in memory is the offset modulo kPayloadBytes.
    u64 payload_offset = 0;
    AmdGpu::CpSplit::VertexInputsDerived derived{};
    // GPU-direct state.
    u8* gpu_recs = nullptr;
    RunUnion* unions = nullptr;
    u32 union_count = 0;
    // Running number of the union that the current run feeds, or -1 for none. Like a record number
    // it is reduced modulo kUnions on access.
    s32 current_union = -1;
    NativeRecOutcome last{};
};
// Every function here works on its caller's copy, so the shadow state needs no lock. A draw
// recorded on another thread knows nothing of what this thread has seen.
thread_local NrThread t_nr;

// Counter groups. Without ORVANE_NR_SHARDED a group is one process-wide
// array bumped atomically. With "1" or "2" each thread bumps a block of its
// own, created at its first bump and entered under the group's mutex into
// the group's list, where it stays for the rest of the process: "1" bumps
// it atomically, "2" with plain increments (a load and a store of the
// thread's own counter, which the report reads beside it).
enum class NrGroupId : size_t {
    JobSide,
    Derive,
    UdDetail,
    OffWhitelist,
    GpuExit,
    Indirect,
    Draws,
};
// Must equal the number of NrGroupId enumerators, since each group indexes `t_nr_blocks` with its
// id.
constexpr size_t kNrGroupCount = 7;
// This thread's block in each group, null until its first sharded bump. The pointers are untyped
// because the block type depends on the group's counter count; NrGroup::Own casts them back.
thread_local std::array<void*, kNrGroupCount> t_nr_blocks{};

// A set of N counters that threads bump without a lock. The mutex guards the block list and the
// `taken` sums, not the increments. A reader adds the process-wide array to all blocks, so it need
// not know which sharding mode filled them.
template <size_t N>
struct NrGroup {
    // A thread's counters, on cache lines of their own.
    struct alignas(64) Block {
        std::array<std::atomic<u64>, N> entries{};
    };

    explicit NrGroup(NrGroupId id_) : id{id_} {}

    // Adds 1 to counter `index` (the calling thread's when sharded) and
    // returns the value before; the draw total counts this way even while
    // ORVANE_NR_QUIET stops the others.
    u64 Add(size_t index) {
        if (Core::Switches::nr_sharded == 0) {
            return entries[index].fetch_add(1, std::memory_order_relaxed);
        }
        std::atomic<u64>& counter = Own().entries[index];
        if (Core::Switches::nr_sharded == 1) {
            return counter.fetch_add(1, std::memory_order_relaxed);
        }
        // A separate load and store lose nothing here because the owning thread is the sole writer
        // of its block in this mode. The atomic type keeps the report's concurrent read well
        // defined.
        const u64 before = counter.load(std::memory_order_relaxed);
        counter.store(before + 1, std::memory_order_relaxed);
        return before;
    }
    void Bump(size_t index) {
        if (!Core::Switches::nr_quiet) {
            Add(index);
        }
    }
    // The counts since the last Take (for a group never taken, the running
    // totals); nothing is reset.
    std::array<u64, N> Totals() {
        std::scoped_lock lock{mutex};
        std::array<u64, N> out{};
        for (size_t i = 0; i < N; ++i) {
            out[i] = entries[i].load(std::memory_order_relaxed);
            for (const Block* block : blocks) {
                out[i] += block->entries[i].load(std::memory_order_relaxed);
            }
            // With mode 2 the blocks still hold what earlier reports took, so it is subtracted
            // here. In the other modes Take has already set the counters to 0.
            out[i] -= Core::Switches::nr_sharded == 2 ? taken[i] : 0;
        }
        return out;
    }
    // The counts since the previous report: the process-wide counters and
    // the blocks are exchanged with 0, except with ORVANE_NR_SHARDED "2",
    // whose blocks are summed as they stand and the sums taken at the
    // previous report subtracted.
    std::array<u64, N> Take() {
        std::scoped_lock lock{mutex};
        std::array<u64, N> out{};
        for (size_t i = 0; i < N; ++i) {
            out[i] = entries[i].exchange(0, std::memory_order_relaxed);
            // Blocks bumped with plain increments must not be zeroed from another thread. If the
            // owner had loaded 9, the report exchanged in 0 and the owner then stored 10, those 9
            // would be counted twice. Remembering the sum avoids any foreign write: sums of 9 and
            // then 15 report 9 and then 6.
            if (Core::Switches::nr_sharded == 2) {
                u64 sum = 0;
                for (const Block* block : blocks) {
                    sum += block->entries[i].load(std::memory_order_relaxed);
                }
                out[i] += sum - taken[i];
                taken[i] = sum;
            } else {
                for (Block* block : blocks) {
                    out[i] += block->entries[i].exchange(0, std::memory_order_relaxed);
                }
            }
        }
        return out;
    }
    // The blocks in the group's list (threads that bumped it sharded).
    size_t Blocks() {
        std::scoped_lock lock{mutex};
        return blocks.size();
    }

private:
    Block& Own() {
        void*& own = t_nr_blocks[static_cast<size_t>(id)];
        if (own == nullptr) {
            // The list keeps the block after its thread ends, so the counts of finished threads
            // still reach the report. The lock is needed just for this first entry; later bumps go
            // through the thread's own pointer.
            auto* block = new Block;
            std::scoped_lock lock{mutex};
            blocks.push_back(block);
            own = block;
        }
        return *static_cast<Block*>(own);
    }

    const NrGroupId id;
    std::array<std::atomic<u64>, N> entries{};
    std::mutex mutex;
    std::vector<Block*> blocks;
    std::array<u64, N> taken{};
};
NrGroup<12> g_job_side{NrGroupId::JobSide};
NrGroup<5> g_derive{NrGroupId::Derive};
NrGroup<36> g_ud_detail{NrGroupId::UdDetail}; // 4 detail counters, then 32 missing registers
// Indices 0 to 255 are packet opcodes. The four above them are finer cases: 256 a shader register
// outside the user data, 257 a marker NOP, 258 another user-config register, 259 a DMA packet that
// does not qualify.
NrGroup<260> g_off_whitelist{NrGroupId::OffWhitelist};
NrGroup<8> g_gpu_exit{NrGroupId::GpuExit};
NrGroup<6> g_indirect{NrGroupId::Indirect};
// The draw total (per thread when sharded).
NrGroup<1> g_draw_total{NrGroupId::Draws};
std::atomic<u32> g_last_marker{0};
// Held for a whole report, so that two threads reporting at once do not split the taken counts
// between their lines.
std::mutex g_report_mutex;

// One FNV-1a step on a 64-bit value: exclusive-or first, then multiply. The order of the calls
// matters to the result.
constexpr u64 NrMix(u64 key, u64 value) {
    return (key ^ value) * kNrFnvPrime;
}

// Mask of the first n user-data registers: 3 gives 0x7. From 16 on the result stays 0xffff, which
// also keeps the shift below the width of the type.
u32 NrLowBits(u32 n) {
    return n >= 16 ? 0xffffu : (1u << n) - 1;
}

// NOP packets whose first body dword is one of these values count as markers and end a
// continuation. Other NOPs pass the walk without effect.
bool NrIsMarkerNop(u32 body) {
    return body == 0x68750001 || body == 0x68750002 || body == 0x68750003 || body == 0x6875000e ||
           (body >= 0x68750776 && body <= 0x68750781);
}

// Off the whitelist: clears the continuation and counts the kind.
void NrOffWhitelist(NrThread& nr, u32 kind) {
    nr.cont = false;
    g_off_whitelist.Bump(kind);
}

// Used when the walk loses track of the stream. Everything noted before the gap might have been
// overwritten inside it, so nothing may count as known until it is seen again.
void NrForgetSeen(NrThread& nr) {
    nr.vs_seen = nr.ps_seen = 0;
    nr.index_seen = nr.prim_seen = nr.inst_seen = false;
    nr.cont = false;
}

} // namespace

// Decodes the packets between the thread's cursor and `end` and applies their register writes to
// the shadow state. Success gives 1 in the low byte and the gap's length in units of 256 dwords
// from bit 8, so 600 dwords give 0x201; failure gives 0 with everything seen forgotten. The cursor
// is not moved here: the callers set it behind their own packet.
u32 NativeRecWalkGap(u64 end) {
    NrThread& nr = t_nr;
    const u64 cursor = nr.cursor;
    // A game that switched to another command buffer shows up here as an end before the cursor or
    // a distance too large. The upper bound also keeps the gap within the fixed `words` array.
    if (cursor == 0 || end < cursor || (end - cursor) % 4 != 0 ||
        (end - cursor) / 4 > AmdGpu::NativeRec::kMaxGapDwords) {
        NrForgetSeen(nr);
        return 0;
    }
    const u32 gap = static_cast<u32>((end - cursor) / 4);
    std::array<u32, AmdGpu::NativeRec::kMaxGapDwords> words;
    // The gap is copied once and decoded from the copy, so a game thread that changes the buffer
    // meanwhile cannot alter a length after it was checked. An empty gap needs no read and
    // succeeds with the state kept.
    if (gap != 0 && !GuestRead(reinterpret_cast<const void*>(cursor), words.data(), u64{gap} * 4)) {
        NrForgetSeen(nr);
        return 0;
    }
    u32 at = 0;
    while (at < gap) {
        const u32 header = words[at];
        const u32 type = header >> 30;
        // Type 2 packets are one-dword fillers with no body.
        if (type == 2) {
            ++at;
            continue;
        }
        if (type != 3) {
            break;
        }
        const u32 count = (header >> 16) & 0x3fff;
        // The count field holds the body length less one, so a packet takes count + 2 dwords: with
        // count 1 that is a header and two body dwords. One that would run past the gap stops the
        // walk, leaving `at` short of `gap`, which is the failure tested at the end. It also
        // guarantees that `body[0]` exists for every case below.
        if (count + 2 > gap - at) {
            break;
        }
        const u32 opcode = (header >> 8) & 0xff;
        const u32* body = words.data() + at + 1;
        switch (opcode) {
        case 0x10:
            if (NrIsMarkerNop(body[0])) {
                g_last_marker.store(body[0], std::memory_order_relaxed);
                NrOffWhitelist(nr, 257);
            }
            break;
        case 0x2a:
            nr.index_type = body[0];
            nr.index_seen = true;
            break;
        case 0x2f:
            nr.instances = body[0];
            nr.inst_seen = true;
            break;
        // The first body dword is the starting register and `count` values follow. With start 0x4e
        // and count 2 the values go to vertex user data 2 and 3 and set bits 2 and 3 of `vs_seen`.
        // Each register is classified by itself, so a write that leaves the user-data range keeps
        // the part inside it.
        case 0x76:
            for (u32 i = 0; i < count; ++i) {
                const u32 reg = body[0] + i;
                const u32 value = body[1 + i];
                if (reg >= 0x4c && reg <= 0x5b) {
                    nr.vs_ud[reg - 0x4c] = value;
                    nr.vs_seen |= 1u << (reg - 0x4c);
                } else if (reg >= 0x0c && reg <= 0x1b) {
                    nr.ps_ud[reg - 0x0c] = value;
                    nr.ps_seen |= 1u << (reg - 0x0c);
                } else {
                    NrOffWhitelist(nr, 256);
                }
            }
            break;
        case 0x79:
            // The primitive type is taken from the first value, so a packet without any value must
            // not reach `body[1]`.
            if (body[0] == 0x242 && count > 0) {
                nr.prim_type = body[1];
                nr.prim_seen = true;
            } else {
                NrOffWhitelist(nr, 258);
            }
            break;
        case 0x50:
            // A DMA packet passes without effect only with a body of at least six dwords whose
            // fourth is this value. Any other makes the user data unknown as well as ending the
            // continuation.
            if (count < 5 || body[3] != 0x3022c) {
                nr.vs_seen = nr.ps_seen = 0;
                NrOffWhitelist(nr, 259);
            }
            break;
        case 0x37:
        case 0x3f:
        case 0x40:
        case 0x5f:
        case 0x77:
            // The walk does not follow what these packets write, so the user data no longer counts
            // as known. The index type, primitive type and instance count stay seen.
            nr.vs_seen = nr.ps_seen = 0;
            NrOffWhitelist(nr, opcode);
            break;
        default:
            NrOffWhitelist(nr, opcode);
            break;
        }
        at += count + 2;
    }
    // Added even when the walk failed; NativeRecDraw then records 0 and restarts the sum.
    nr.walked += gap;
    if (at == gap) {
        return 1 | ((gap / 256) << 8);
    }
    NrForgetSeen(nr);
    return 0;
}

// Called for a shader setter's packets. The gap before them is walked as usual, but the cursor is
// then placed behind the `size` dwords of the setter itself, so its own register writes are never
// taken for packets off the whitelist. Without a command buffer only the flag and the register
// count change.
void NoteShaderSetNative(const u32* cmdbuf, u32 size, u32 mark, u32 stage, const u32* block) {
    NrThread& nr = t_nr;
    if (cmdbuf != nullptr) {
        NativeRecWalkGap(reinterpret_cast<u64>(cmdbuf));
        nr.cursor = reinterpret_cast<u64>(cmdbuf + size);
    }
    nr.shader_set = nr.shader_set || mark != 0;
    // Bits 1 to 5 of the fourth register word give the number of user-data registers the stage
    // loads, limited to the 16 tracked here. A word of 4 means 2 registers; a missing block means
    // none.
    const u32 count = block != nullptr ? std::min<u32>((block[3] >> 1) & 0x1f, 16) : 0;
    (stage == 1 ? nr.ps_ud_count : nr.vs_ud_count) = count;
}

// For a setter whose register block is not at hand: no user-data registers count as loaded, so
// NrDeriveRecord masks out all needs of that stage. The cursor stays, and the next walk sees the
// packets.
void NoteShaderSetNativeOther(u32 stage) {
    NrThread& nr = t_nr;
    nr.shader_set = true;
    (stage == 1 ? nr.ps_ud_count : nr.vs_ud_count) = 0;
}

namespace {

// The V# at `index` of a stage's flattened user data; false when it lies
// outside them.
bool NrFlatWords(std::span<const u32> flat, u32 index, u32 count, u32* out) {
    // The sum is formed in 64 bits, so an index near the top of the 32-bit range cannot wrap round
    // and pass. On failure `out` is left untouched; callers rely on what they put there before.
    if (u64{index} + count > flat.size()) {
        return false;
    }
    std::copy_n(flat.begin() + index, count, out);
    return true;
}

AmdGpu::Buffer NrStageBuffer(const Shader::BufferResource& resource, std::span<const u32> flat,
                             u64 program_base) {
    AmdGpu::Buffer buffer;
    // A non-zero third dword marks a descriptor that came with the shader itself. Its base is
    // relative to the program's address, so the program base is added, the sum cut to 40 bits and
    // split again: 32 bits into the first dword and 8 into the low byte of the second, whose upper
    // bits are kept. The null base is left alone, as adding to it would make it look like a real
    // address.
    if (resource.inline_cbuf[2] != 0) {
        buffer.dw = resource.inline_cbuf;
        if (buffer.BaseAddress() != AmdGpu::Buffer::kNullBaseAddress) {
            const u64 base = (buffer.BaseAddress() + program_base) & ((u64{1} << 40) - 1);
            buffer.dw[0] = static_cast<u32>(base);
            buffer.dw[1] = (buffer.dw[1] & ~0xffu) | static_cast<u32>(base >> 32);
        }
        return buffer;
    }
    if (!NrFlatWords(flat, resource.sharp_idx, 4, buffer.dw.data())) {
        return AmdGpu::Buffer::Null();
    }
    return buffer;
}

// The four 3-bit channel selects, brought to one form so that equivalent descriptors get the same
// key. For formats 1, 2 and 4 a select of 7 counts as 4. Formats 7 and 8 have their selects
// reordered: with format 8, {4, 5, 6, 7} becomes {7, 6, 5, 4}.
std::array<u32, 4> NrSelects(u32 dw3, u32 data_format) {
    std::array<u32, 4> s{dw3 & 7, (dw3 >> 3) & 7, (dw3 >> 6) & 7, (dw3 >> 9) & 7};
    if (data_format == 1 || data_format == 2 || data_format == 4) {
        for (u32& v : s) {
            v = v == 7 ? 4 : v;
        }
    } else if (data_format == 7) {
        std::swap(s[0], s[2]);
    } else if (data_format == 8) {
        std::swap(s[0], s[3]);
        std::swap(s[1], s[2]);
    }
    return s;
}

// One byte for each select, the first lowest: {4, 5, 6, 7} gives 0x07060504.
u64 NrSelectWord(const std::array<u32, 4>& s) {
    return u64{s[2]} << 16 | u64{s[3]} << 24 | u64{s[1]} << 8 | s[0];
}

// Whether the 16 bytes of a V# in a table the user data point at can be read;
// `address` receives where.
bool NrVertexSharpAddress(const Shader::Gcn::VertexAttribute& attribute,
                          std::span<const u32> user_data, u64* address) {
    // The value 104 marks an attribute whose V# lies in the flattened words and not behind a
    // pointer. Otherwise the pointer takes two registers, and both must be present. This function
    // only computes the address; the callers test the mapping before they read.
    if (attribute.table_sgpr == 104 || attribute.table_sgpr + 2u > user_data.size()) {
        return false;
    }
    const u64 table =
        (u64{user_data[attribute.table_sgpr]} | u64{user_data[attribute.table_sgpr + 1u]} << 32) &
        ((u64{1} << 48) - 1);
    *address = table + 4 * u64{attribute.sharp_offset};
    return true;
}

} // namespace

// Hashes the properties of a stage's resources that tell one layout from another: formats, channel
// selects, strides, image types and a few sampler bits. Addresses and sizes enter only as null or
// empty, so draws that merely point at other data of the same shape get equal keys and can share a
// run. The order of resources and mixing steps is part of the key.
u64 StageFormatKey(const Shader::Info& info, std::span<const u32> flat,
                   const Shader::Gcn::FetchShaderData* fetch, u64 program_base) {
    u64 key = kNrFnvBasis;
    if (fetch != nullptr && info.stage == Shader::Stage::Vertex) {
        for (const Shader::Gcn::VertexAttribute& attribute : fetch->attributes) {
            u32 dw3 = 0;
            bool found = false;
            // When this table is set, its entries take precedence over guest memory. They are
            // found by the register number shifted left by 8 together with the offset.
            if (Shader::Gcn::g_synthetic_vs_sharps != nullptr) {
                const u32 want = u32{attribute.table_sgpr} << 8 | attribute.sharp_offset;
                for (const auto& entry : *Shader::Gcn::g_synthetic_vs_sharps) {
                    if (entry.key == want) {
                        dw3 = entry.sharp[3];
                        found = true;
                        break;
                    }
                }
            }
            if (!found) {
                // Just the fourth dword of the V# is needed, hence the offset of 12 bytes. If it
                // cannot be had, `dw3` stays 0 and the key is still defined.
                u64 address = 0;
                if (attribute.table_sgpr == 104) {
                    if (attribute.sharp_offset + 4u <= flat.size()) {
                        dw3 = flat[attribute.sharp_offset + 3];
                    }
                } else if (NrVertexSharpAddress(attribute, flat, &address) &&
                           runtime_memory_is_mapped(address + 12, 4)) {
                    GuestRead(reinterpret_cast<const void*>(address + 12), &dw3, 4);
                }
            }
            u32 d = (dw3 >> 15) & 0xf;
            u32 n = (dw3 >> 12) & 7;
            // A format given by the attribute itself replaces both fields of the V#.
            if (attribute.data_format != 0) {
                d = attribute.data_format & 0xf;
                n = attribute.number_format & 7;
            }
            // Folds the number formats into three classes so that formats of one class share a
            // key. 2 and 4 give 2, while 3, 5 and 6 give 1. Format 0 depends on the data format: 0
            // with data format 10, but 2 with data format 14.
            u32 m = 0;
            switch (n) {
            case 0:
                m = (d == 4 || d == 11 || d == 13 || d == 14) ? 2 : 0;
                break;
            case 2:
            case 4:
                m = 2;
                break;
            case 7:
                m = d == 1 ? 2 : 0;
                break;
            case 3:
            case 5:
            case 6:
                m = 1;
                break;
            default:
                m = 0;
                break;
            }
            key = ((key ^ m) * kNrFnvPrime ^ NrSelectWord(NrSelects(dw3, d))) * kNrFnvPrime;
        }
    }
    for (const Shader::BufferResource& resource : info.buffers) {
        const AmdGpu::Buffer sharp = NrStageBuffer(resource, flat, program_base);
        // An empty buffer contributes a fixed marker and nothing else, since stale format bits in
        // an unused descriptor would otherwise split runs for no reason.
        if (sharp.NumRecords() == 0) {
            key = NrMix(key, 0x51);
            continue;
        }
        const u32 dw1 = sharp.dw[1];
        const u32 dw3 = sharp.dw[3];
        key = NrMix(key, u64{sharp.Stride()} << 8 | u64{dw1 >> 31} << 1 | ((dw3 >> 23) & 1));
        if (resource.is_formatted) {
            const u32 d = (dw3 >> 15) & 0xf;
            const u32 n = (dw3 >> 12) & 7;
            u32 c = n;
            switch (n) {
            case 0:
                c = (d == 4 || d == 11 || d == 13 || d == 14) ? 4 : 0;
                break;
            case 2:
                c = 4;
                break;
            case 3:
            case 6:
                c = 5;
                break;
            case 7:
                c = d == 1 ? 4 : 7;
                break;
            default:
                break;
            }
            // Goes with the reordering in NrSelects: data format 7 is keyed as 6 and 8 as 9, each
            // with its selects turned round to match.
            const u32 d2 = d == 7 ? 6 : (d == 8 ? 9 : d);
            const u64 k = static_cast<u64>(AmdGpu::MapNumberConversion(
                static_cast<AmdGpu::NumberFormat>(n), static_cast<AmdGpu::DataFormat>(d)));
            key = (k ^ (((key ^ (c | d2 << 8)) * kNrFnvPrime) ^ NrSelectWord(NrSelects(dw3, d))) *
                           kNrFnvPrime) *
                  kNrFnvPrime;
        }
        // These two fields describe the swizzled layout, so they count only when the swizzle bit
        // is set.
        if ((dw1 >> 31) != 0) {
            key = NrMix(key, ((dw3 >> 19) & 3) | ((dw3 >> 21) & 3) << 4);
        }
    }
    for (const Shader::ImageResource& resource : info.images) {
        std::array<u32, 8> dw{};
        // Words that lie outside the flattened data leave `dw` at zero, and the image is then
        // keyed as a null one.
        NrFlatWords(flat, resource.sharp_idx, resource.is_r128 ? 4 : 8, dw.data());
        const u64 address = (dw[0] | u64{dw[1] & 0x3f} << 32);
        if (address == 0) {
            key ^= 0x52;
        } else {
            const u32 type = dw[3] >> 28;
            const u32 d = (dw[1] >> 20) & 0x3f;
            const u32 n = (dw[1] >> 26) & 0xf;
            const bool cube = type == 11;
            // The type is keyed as the shader uses it: a cube counts as type 13, and an array type
            // bound where the shader declares no array counts as its plain form, such as 13 as 9.
            u32 v = type;
            if (cube) {
                v = 13;
            } else if (!resource.is_array && type == 12) {
                v = 8;
            } else if (!resource.is_array && type == 13) {
                v = 9;
            } else if (!resource.is_array && type == 15) {
                v = 14;
            }
            u32 c = n;
            switch (n) {
            case 0:
                c = (d == 4 || d == 11 || d == 13 || d == 14) ? 4 : 0;
                break;
            case 10:
                c = 0;
                break;
            case 3:
            case 6:
                c = 5;
                break;
            case 7:
                c = d == 1 ? 4 : 7;
                break;
            case 2:
                c = 4;
                break;
            case 9:
                c = (d == 38 || d == 39 || d == 40) ? 0 : 9;
                break;
            default:
                break;
            }
            const bool one_d = type == 8 || type == 12;
            const u32 u =
                ((one_d && !cube && d != 7 && d != 8 && d != 18 && d >= 35 && d <= 41) ? 2u : 0u) |
                ((c == 4 || c == 5) ? 16u : 0u) | (v << 8) | (cube ? 4u : 0u);
            const u64 k = static_cast<u64>(AmdGpu::MapNumberConversion(
                static_cast<AmdGpu::NumberFormat>(n), static_cast<AmdGpu::DataFormat>(d)));
            // A written image also keys the low 12 bits of the fourth dword, its channel selects.
            // For an image that is only read they are left out, and the sole extra is a flag for
            // class 9.
            if (resource.is_written) {
                key = ((key ^ u) * kNrFnvPrime) ^ (dw[3] & 0xfff);
            } else {
                key ^= u | (c == 9 ? 1u : 0u);
            }
            // The number of mip levels matters only in this fallback mode: a first level of 2 and
            // a last of 5 give 4. In other modes it counts as 1, so that descriptors with
            // different chains can share a key.
            const u32 levels = resource.mip_fallback_mode == 1
                                   ? ((dw[3] >> 16) & 0xf) - ((dw[3] >> 12) & 0xf) + 1
                                   : 1;
            key = levels ^ ((k ^ (key * kNrFnvPrime)) * kNrFnvPrime);
        }
        key *= kNrFnvPrime;
    }
    for (const Shader::SamplerResource& sampler : info.samplers) {
        u32 word = 0;
        if (sampler.is_inline) {
            word = sampler.inline_sampler[0];
        } else if (sampler.sharp_idx < flat.size()) {
            word = (flat[sampler.sharp_idx] & ~sampler.word0_clear_mask) | sampler.word0_set_bits;
        }
        // Of the sampler's first word only bits 20 and 15 enter the key, the latter moved to bit
        // 1. The recompiler's clear and set masks were applied before, so the key reflects the
        // word in use.
        key = NrMix(key, (word & (1u << 20)) | ((word >> 15) & 1) << 1);
    }
    return key;
}

namespace {

// First-record set-up of the thread's slot: ring and payload in reserved
// memory, published by slot.
bool NrSlotReady(NrThread& nr, u32 slot) {
    if (nr.ring != nullptr) {
        return true;
    }
    nr.slot = slot;
    nr.ring = static_cast<RingEntry*>(ReserveZeroed(u64{kRingRecords} * sizeof(RingEntry)));
    nr.payload = static_cast<u8*>(ReserveZeroed(kPayloadBytes));
    if (nr.ring == nullptr || nr.payload == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "Native records: no address space for slot {}", slot);
        return false;
    }
    // The payload pointer goes out before the ring pointer. A reader that gets the ring with
    // acquire order therefore also finds the payload its records refer to.
    g_payloads[slot].store(nr.payload, std::memory_order_release);
    g_rings[slot].store(nr.ring, std::memory_order_release);
    return true;
}

// Sets up the thread's GPU records and run unions at the first draw that needs them. An installed
// allocator is asked first; plain reserved memory is the fallback when there is none or it returns
// null. The caller must still test both pointers.
void NrGpuReady(NrThread& nr) {
    if (nr.gpu_recs != nullptr) {
        return;
    }
    u8* recs = nullptr;
    if (auto alloc = g_gpu_alloc.load(std::memory_order_acquire)) {
        recs = alloc(nr.slot);
    }
    if (recs == nullptr) {
        recs = static_cast<u8*>(ReserveZeroed(u64{kRingRecords} * GpuRecord::Bytes));
    }
    nr.gpu_recs = recs;
    nr.unions = static_cast<RunUnion*>(ReserveZeroed(u64{kUnions} * sizeof(RunUnion)));
    g_gpu_recs[nr.slot].store(recs, std::memory_order_release);
    g_unions[nr.slot].store(nr.unions, std::memory_order_release);
}

// A union's stamp is its head's record number plus 1, or 0 while it is being filled or after it
// was ended. The release store below makes the fields written before it visible to a reader that
// acquires the stamp.
u32 NrUnionStamp(const RunUnion& u) {
    return std::atomic_ref<const u32>(u.stamp).load(std::memory_order_relaxed);
}
void NrSetUnionStamp(RunUnion& u, u32 value) {
    std::atomic_ref<u32>(u.stamp).store(value, std::memory_order_release);
}

// Voids the union for the whole run, including members already recorded, because its ranges no
// longer cover every member. Later draws of the run find no current union and get the outcome
// kOutcomeNoUnion.
void NrEndUnion(NrThread& nr) {
    if (nr.current_union >= 0 && nr.unions != nullptr) {
        NrSetUnionStamp(nr.unions[nr.current_union % kUnions], 0);
    }
    nr.current_union = -1;
}

// A stage bound for the completion: its information, user data and the
// flattened words (16 user-data registers, then the payload's extended part).
struct NrBound {
    const Shader::Info* info = nullptr;
    std::array<u32, 16> ud{};
    std::span<const u32> flat;
    u64 program_base = 0;
    // Bit n set means that the draw uses user-data register n without this thread having seen its
    // value.
    u32 inherited = 0;
};

// Two hashes with different constants over the same words, so that a collision in one is unlikely
// to occur in the other. Both start from the item count. Words are taken in pairs and an odd last
// word gets a step of its own: five items make two pair steps and one single step.
void NrHashItems(std::span<const u32> items, u64* a_out, u64* b_out) {
    const u64 t = items.size();
    u64 a = 0x9e3779b97f4a7c15ULL ^ t;
    u64 b = t - 0x3d4d51c2d82b14b1ULL;
    size_t i = 0;
    for (; i + 1 < items.size(); i += 2) {
        const u64 x = items[i];
        const u64 y = items[i + 1];
        const u64 u = (a ^ x) * kNrFnvPrime;
        a = (u ^ y ^ (u >> 29)) * kNrFnvPrime;
        const u64 v = (b + x) * 0xff51afd7ed558ccdULL;
        b = (((v >> 33) ^ v) + y) * 0xff51afd7ed558ccdULL;
    }
    if (i < items.size()) {
        a = (a ^ items[i]) * kNrFnvPrime;
        b = (b + items[i]) * 0xff51afd7ed558ccdULL;
    }
    a ^= a >> 29;
    b ^= b >> 33;
    *a_out = a;
    *b_out = b;
}

} // namespace

// This and the next function give one half each of the pair that NativeRecGpuExit stores in
// `item_hash`, computed by the same code so the values agree.
u64 NativeRecItemHashA(std::span<const u32> items) {
    u64 a, b;
    NrHashItems(items, &a, &b);
    return a;
}
u64 NativeRecItemHashB(std::span<const u32> items) {
    u64 a, b;
    NrHashItems(items, &a, &b);
    return b;
}

namespace {

struct NrGpuOutcome {
    // The defaults mean success, so a path that reaches `leave` without setting anything reports a
    // completed record.
    u8 outcome = kOutcomeCompleted;
    u8 kill = kKillNone;
};

// Turns a derived record into one the GPU side can use: it resolves buffers, images, samplers and
// vertex buffers into a GPU record and widens the run's union by the memory this draw touches. It
// needs `position` and `head` decided already. `facts` may be null only when the record is not
// derived, because that case returns before the first use.
void NativeRecGpuExit(NrThread& nr, DrawRecord& rec, u32 number, bool indirect,
                      const PipelineFacts* facts) {
    NrGpuOutcome out;
    rec.exit_state = kExitNone;
    rec.inherited_push = 0;
    rec.exec_buffers = 0;
    rec.union_number = ~0u;
    // Every way out passes here, so the record, the thread's last outcome and the counter agree.
    // The counter index is 0 for a finished record, the kill reason for a killed one and the
    // outcome otherwise, limited to the last of the eight counters.
    const auto leave = [&] {
        rec.outcome = out.outcome;
        rec.kill_reason = out.kill;
        nr.last = {out.outcome, out.kill};
        const u32 k = rec.exit_state != kExitNone
                          ? 0
                          : (out.outcome == kOutcomeKilled ? out.kill : out.outcome);
        g_gpu_exit.Bump(std::min<u32>(k, 7));
    };
    NrGpuReady(nr);
    if (nr.gpu_recs == nullptr || nr.unions == nullptr) {
        out.outcome = kOutcomeNoUnion;
        return leave();
    }
    // With the late switch on, a direct draw whose index type was not seen is completed all the
    // same and marked kExitLateIndexType.
    const bool late = Core::Switches::nr_itype_late && !nr.index_seen && !indirect;
    if (rec.kill_reason == kKillUnmapped) {
        out = {kOutcomeKilled, kKillUnmapped};
        NrEndUnion(nr);
        return leave();
    }
    if (rec.derived == 0 || (!nr.index_seen && !late && !indirect)) {
        out.outcome = rec.derived == 0 ? kOutcomeNotDerived : kOutcomeIndexTypeUnseen;
        // A run's head has no union of its own yet, and the current one belongs to an earlier run
        // that stays valid. So only the thread's reference is dropped for it.
        if (rec.position != 0) {
            NrEndUnion(nr);
        }
        nr.current_union = -1;
        return leave();
    }
    // A run's head opens a new union. The stamp is cleared first, then the fields are reset and
    // the stamp is set last, so a reader never matches a stamp to half-reset fields. The lowest
    // addresses start at the largest value so that the first minimum replaces them.
    if (rec.position == 0) {
        const u32 u = nr.union_count++;
        RunUnion& run = nr.unions[u % kUnions];
        NrSetUnionStamp(run, 0);
        RunUnion fresh{};
        fresh.constant_mask = ~0ULL;
        fresh.vb_lowest.fill(~0ULL);
        fresh.index_lowest = ~0ULL;
        // Skips the first four bytes, which hold the stamp, so that the reset cannot disturb it.
        // The stamp must stay the first member.
        StoreWords(reinterpret_cast<u8*>(&run) + 4, reinterpret_cast<const u8*>(&fresh) + 4,
                   sizeof(RunUnion) - 4);
        NrSetUnionStamp(run, rec.head + 1);
        nr.current_union = static_cast<s32>(u);
    }
    // A mismatch means that the union was ended, or that its place was reused after kUnions newer
    // ones. Adding to it would then widen another run's ranges.
    if (nr.current_union < 0 ||
        NrUnionStamp(nr.unions[nr.current_union % kUnions]) != rec.head + 1) {
        out.outcome = kOutcomeNoUnion;
        nr.current_union = -1;
        return leave();
    }
    RunUnion& run = nr.unions[nr.current_union % kUnions];
    const auto kill = [&](u8 reason) {
        out = {kOutcomeKilled, reason};
        NrEndUnion(nr);
        leave();
    };
    // Bind the stages: pixel at position 0, vertex at position 3.
    const u32 examined = facts->alternative_form ? 1 : 5;
    std::array<NrBound, 2> bound{};
    u32 bound_count = 0;
    const u8* block = nr.payload + rec.payload_offset % kPayloadBytes;
    const auto* block_words = reinterpret_cast<const u32*>(block);
    for (u32 position = 0; position < examined; ++position) {
        const Shader::Info* info = facts->stages[position];
        if (info == nullptr) {
            continue;
        }
        if (position != 0 && position != 3) {
            return kill(kKillStage);
        }
        // The pixel stage comes before the vertex stage, and this order numbers the push words,
        // buffer slots and items below.
        NrBound& b = bound[bound_count++];
        b.info = info;
        const bool pixel = position == 0;
        std::copy_n(rec.user_data.begin() + (pixel ? 16 : 0), 16, b.ud.begin());
        b.flat = pixel ? std::span<const u32>{block_words + rec.vs_ud_dwords, rec.ps_ud_dwords}
                       : std::span<const u32>{block_words, rec.vs_ud_dwords};
        b.program_base = u64{pixel ? rec.ps_program : rec.vs_program} << 8;
        b.inherited = pixel ? rec.inherited_ps : rec.inherited_vs;
    }
    // Work on a local record; only the written bytes go to the array.
    std::array<u8, GpuRecord::Bytes> gpu{};
    auto word_at = [&](u32 byte) -> u32& { return *reinterpret_cast<u32*>(gpu.data() + byte); };
    std::array<u32, kMaxItems> items;
    u32 item_count = 0;
    bool items_overflow = false;
    bool items_inherited = false;
    // An inherited word is stored as 0, since its value is not known here, but it still takes its
    // place so that later items keep their positions. `items_inherited` records that the hashes do
    // not cover it.
    const auto add_item = [&](u32 word, bool inherited) {
        if (item_count == kMaxItems) {
            items_overflow = true;
            return;
        }
        if (inherited) {
            items_inherited = true;
        }
        items[item_count++] = inherited ? 0 : word;
    };
    u32 push = 0;
    u32 slot = 0;
    for (u32 s = 0; s < bound_count; ++s) {
        const NrBound& b = bound[s];
        const Shader::Info& info = *b.info;
        // Packs the used registers without gaps, lowest first and across both stages: a mask of
        // 0b1101 puts registers 0, 2 and 3 into push words 0, 1 and 2. The first 16 values are
        // stored, while inheritance is noted for the first 32.
        for (u32 mask = info.ud_mask; mask != 0; mask &= mask - 1) {
            const u32 reg = static_cast<u32>(std::countr_zero(mask));
            if ((b.inherited >> reg) & 1 && push < 32) {
                rec.inherited_push |= u64{1} << push;
            }
            if (push < 16) {
                word_at(GpuRecord::PushData + 4 * push) = reg < 16 ? b.ud[reg] : 0;
            }
            ++push;
        }
        for (const Shader::BufferResource& resource : info.buffers) {
            if (slot == kMaxBufferSlots) {
                return kill(kKillSlots);
            }
            // The slot is taken before the type is tested, so buffers that are not the guest's
            // also use up a number and the slots stay in step with the shader's buffer list.
            const u32 s_index = slot++;
            if (resource.buffer_type != Shader::BufferType::Guest) {
                continue;
            }
            if (resource.inline_cbuf[2] == 0 && resource.sharp_idx <= 15) {
                // The registers that hold the four descriptor words. A descriptor at register 14
                // covers 14 and 15 here, as the rest comes from the extended words. If one of them
                // is inherited the address cannot be known yet, so the slot is only marked in
                // `exec_buffers`.
                const u32 regs = (0xfu << resource.sharp_idx) & 0xffffu;
                if ((regs & b.inherited) != 0) {
                    rec.exec_buffers |= u64{1} << s_index;
                    continue;
                }
            }
            const AmdGpu::Buffer sharp = NrStageBuffer(resource, b.flat, b.program_base);
            const u64 address = sharp.BaseAddress();
            // With a stride of 0 the record count is a size in bytes; otherwise stride 16 and 100
            // records make 1600 bytes.
            const u64 size =
                u64{sharp.Stride() == 0 ? 1u : sharp.Stride()} * u64{sharp.NumRecords()};
            // Stays 0 for a null or empty buffer, which is no error. A buffer that starts in
            // unmapped memory kills the record, while one that runs out of the mapped range is cut
            // to what is mapped.
            u64 mapped = 0;
            if (address != 0 && size != 0) {
                if (!runtime_memory_is_mapped(address, 1)) {
                    return kill(kKillUnmapped);
                }
                mapped = runtime_memory_clamp(address, size);
                if (mapped == 0) {
                    return kill(kKillUnmapped);
                }
            }
            word_at(GpuRecord::BufferLow + 4 * s_index) = static_cast<u32>(address);
            word_at(GpuRecord::BufferSize + 4 * s_index) =
                static_cast<u32>(std::min<u64>(mapped, 0xffffffffULL));
            gpu[GpuRecord::BufferHigh + s_index] = static_cast<u8>(address >> 32);
            const u64 bit = u64{1} << s_index;
            const u32 stored_size = static_cast<u32>(std::min<u64>(mapped, 0xffffffffULL));
            // The first member sets the slot's range; later ones widen it. The highest address is
            // exclusive. The slot's bit in `constant_mask` survives only while every member binds
            // the same address and size as the first.
            if ((run.seen_mask & bit) == 0) {
                run.seen_mask |= bit;
                run.first_addr[s_index] = address;
                run.first_size[s_index] = stored_size;
                run.lowest[s_index] = address;
                run.highest[s_index] = address + mapped;
            } else {
                run.lowest[s_index] = std::min(run.lowest[s_index], address);
                run.highest[s_index] = std::max(run.highest[s_index], address + mapped);
                if (run.first_addr[s_index] != address || run.first_size[s_index] != stored_size) {
                    run.constant_mask &= ~bit;
                }
            }
        }
        for (const Shader::ImageResource& resource : info.images) {
            const u32 words = resource.is_r128 ? 4 : 8;
            std::array<u32, 8> dw{};
            NrFlatWords(b.flat, resource.sharp_idx, words, dw.data());
            // An image takes eight items even when its descriptor has four words; the rest are 0.
            // The fixed width keeps the place of each item independent of the descriptor's size.
            for (u32 i = 0; i < 8; ++i) {
                const u32 reg = resource.sharp_idx + i;
                add_item(dw[i], reg < 16 && i < words && ((b.inherited >> reg) & 1) != 0);
            }
        }
        for (const Shader::SamplerResource& sampler : info.samplers) {
            std::array<u32, 4> dw{};
            if (sampler.is_inline) {
                dw = sampler.inline_sampler;
            } else {
                NrFlatWords(b.flat, sampler.sharp_idx, 4, dw.data());
                dw[0] = (dw[0] & ~sampler.word0_clear_mask) | sampler.word0_set_bits;
            }
            for (u32 i = 0; i < 4; ++i) {
                const u32 reg = sampler.sharp_idx + i;
                add_item(dw[i], !sampler.is_inline && reg < 16 && ((b.inherited >> reg) & 1) != 0);
            }
        }
    }
    // The low part is the item count and all ones mean too many items. If a word was inherited,
    // bits 31 and up are set as well: 12 items then give 0xffffffff8000000c, so a reader must not
    // take the whole word for a count.
    rec.item_word = items_overflow ? ~0ULL : item_count;
    if (items_inherited) {
        rec.item_word |= ~0ULL << 31;
    }
    NrHashItems({items.data(), item_count}, &rec.item_hash[0], &rec.item_hash[1]);
    // Vertex buffers from the derived bindings.
    const AmdGpu::CpSplit::VertexInputsDerived& vi = nr.derived;
    const u32 n = std::min<u32>(vi.attribute_count, kMaxVertexBuffers);
    rec.vb_count = n;
    for (u32 k = 0; k < n; ++k) {
        const auto& attribute = vi.attributes[k];
        const bool has_buffer = attribute.range_index != vi.kNoRange;
        const u64 address = has_buffer ? attribute.address : 0;
        rec.vb_addr[k] = address;
        // The GPU record has places for locations 0 to 15, indexed by location and not by
        // attribute order. A higher location still enters `vb_addr` and the union's range.
        if (has_buffer && attribute.location <= 15) {
            const u32 h = attribute.location;
            word_at(GpuRecord::VertexLow + 4 * h) = static_cast<u32>(address);
            word_at(GpuRecord::VertexSize + 4 * h) = 0xffffffffu;
            gpu[GpuRecord::VertexHigh + h] = static_cast<u8>(address >> 32);
        }
        if (has_buffer) {
            run.vb_lowest[k] = std::min(run.vb_lowest[k], address);
            run.vb_highest[k] = std::max(run.vb_highest[k], address + attribute.size);
        }
    }
    run.vb_count = std::max(run.vb_count, n);
    // An index type not yet known counts as 4 bytes, the larger size, so the range covers the draw
    // either way. With 2-byte indices, 300 of them from 0x1000 end at 0x1258.
    const u32 index_bytes = (late || (nr.index_type & 3) == 1) ? 4 : 2;
    run.index_lowest = std::min(run.index_lowest, rec.index_addr);
    run.index_highest =
        std::max(run.index_highest, rec.index_addr + u64{index_bytes} * rec.index_count);
    const Shader::Gcn::FetchShaderData* fetch = facts->fetch;
    // Registers outside 0 to 15, and a draw without a fetch shader, give 0, so a missing offset
    // register acts as an offset of 0.
    const auto ud_value = [&](s8 reg) -> u32 {
        return fetch != nullptr && reg >= 0 && reg <= 15 ? rec.user_data[reg] : 0;
    };
    rec.ud_values = {ud_value(fetch ? fetch->vertex_offset_sgpr : -1),
                     ud_value(fetch ? fetch->instance_offset_sgpr : -1)};
    u8* dst = nr.gpu_recs + u64{number % kRingRecords} * GpuRecord::Bytes;
    // The bytes between Unwritten and BufferHigh are left as they are in the array; the two stores
    // go round them on purpose. A field added to GpuRecord in that range would not reach the GPU.
    StoreWords(dst, gpu.data(), GpuRecord::Unwritten);
    StoreWords(dst + GpuRecord::BufferHigh, gpu.data() + GpuRecord::BufferHigh,
               GpuRecord::Bytes - GpuRecord::BufferHigh);
    // Orders the GPU record and the union's fields before the member count stored below, so that
    // whoever sees the count can rely on both.
    std::atomic_thread_fence(std::memory_order_release);
    rec.union_number = static_cast<u32>(nr.current_union);
    rec.exit_state = late ? kExitLateIndexType : kExitDone;
    std::atomic_ref<u32>(run.members).store(rec.position + 1, std::memory_order_relaxed);
    leave();
}

} // namespace

namespace {

// The derivation of step 9: payload block, derived vertex inputs, layout key.
// False with the derive counter bumped when the record stays not derived.
struct NrDerive {
    bool derived = false;
    u64 layout_hash = 0;
    // Set only together with `derived`. NativeRecDraw passes it on, and null tells that nothing
    // was derived.
    const PipelineFacts* facts = nullptr;
};

// A table word of the game's extended user data: read only when every
// byte of it is mapped, through the guest copy.
// The sources of the walk in progress on this thread (null: none kept).
thread_local SourceRecorder* t_nr_sources = nullptr;

// A walker's table read. With sources kept, the whole aligned words that
// hold the bytes are read (they lie in the same pages) and each is noted.
bool NrGuestTableRead(u64 address, void* destination, u64 bytes) {
    SourceRecorder* sources = t_nr_sources;
    // The recorder notes at most three words per read, so a read of more than 8 bytes cannot be
    // noted. The list would then be incomplete, and it is dropped as a whole instead of being left
    // with a hole.
    if (sources == nullptr || bytes > 8) {
        if (sources != nullptr) {
            sources->Forget();
        }
        return runtime_memory_is_mapped(address, bytes) &&
               GuestRead(reinterpret_cast<const void*>(address), destination, bytes);
    }
    // Widens the read to whole words. Eight bytes from 0x1006 touch the words at 0x1004, 0x1008
    // and 0x100c, which is the largest case and the size of `held`. The caller still gets exactly
    // the bytes it asked for, from the same copy that is noted, so the two cannot disagree.
    const u64 first = address & ~u64{3};
    const u64 words = (address + bytes + 3 - first) / 4;
    std::array<u32, 3> held{};
    if (!runtime_memory_is_mapped(first, 4 * words) ||
        !GuestRead(reinterpret_cast<const void*>(first), held.data(), 4 * words)) {
        return false;
    }
    std::memcpy(destination, reinterpret_cast<const u8*>(held.data()) + (address - first), bytes);
    for (u64 w = 0; w < words; ++w) {
        sources->Add(first + 4 * w, held[w]);
    }
    return true;
}

// Joins the format key, the fetch address and the attributes into the value that decides whether
// two draws fit in one run. Of each attribute only bytes 0 to 7 and 12 to 13 are used, so moving
// fields within that structure changes what a run depends on.
u64 NrLayoutHash(const AmdGpu::CpSplit::VertexInputsDerived& vi, u64 layout_key, u64 fetch) {
    u64 h = u64{vi.attribute_count} - (layout_key ^ fetch) * 0x61c8864680b583ebULL;
    for (u32 i = 0; i < vi.attribute_count; ++i) {
        u32 first[2];
        std::memcpy(first, &vi.attributes[i], 8);
        h ^= u64{first[0]} << 32 | first[1];
        h *= kNrFnvPrime;
        u16 bytes;
        std::memcpy(&bytes, reinterpret_cast<const u8*>(&vi.attributes[i]) + 12, 2);
        h ^= static_cast<u16>((bytes >> 8) | (bytes << 8));
        h *= kNrFnvPrime;
    }
    return h;
}

// Finds the pipeline, checks that the needed user data was seen, writes the payload block and
// computes the layout hash. A failure returns an empty result and leaves `payload_offset` unmoved,
// so the next draw reuses the place. An unmapped table also marks the record killed, which
// NativeRecGpuExit reads later.
NrDerive NrDeriveRecord(NrThread& nr, DrawRecord& rec, u64 vs_hash, u64 ps_hash) {
    NrDerive result;
    s32 fetch_slot = 0;
    if (!FindVs(vs_hash, &fetch_slot) || fetch_slot == 0) {
        g_derive.Bump(2);
        return result;
    }
    u64 fetch = 0;
    // A positive slot k means that registers k - 1 and k hold the fetch program's address, and
    // both must have been seen: k = 3 tests bits 2 and 3. The address has 48 bits. A negative slot
    // leaves it 0, and the lookup goes on with that.
    if (fetch_slot > 0) {
        const u32 k = static_cast<u32>(fetch_slot);
        if (k > 15 || ((nr.vs_seen >> (k - 1)) & 3) != 3) {
            g_derive.Bump(1);
            return result;
        }
        fetch = u64{nr.vs_ud[k] & 0xffff} << 32 | nr.vs_ud[k - 1];
    }
    // The pipeline and its needs from one publication: a later publisher
    // that takes the entry over changes both together.
    const PipelineFacts* facts = nullptr;
    u64 needs = 0;
    if (!FindPipelineFacts(vs_hash, ps_hash, fetch, &facts, &needs)) {
        facts = nullptr;
    }
    if (facts == nullptr) {
        g_derive.Bump(3);
        return result;
    }
    const u32 a = NrLowBits(nr.vs_ud_count);
    const u32 b = NrLowBits(nr.ps_ud_count);
    // `needs` holds the vertex masks in its low half and the pixel masks in its high half. In each
    // half the low 16 bits are the registers used and the high 16 those that must be known. All
    // ones mean not published, and then every loaded register must be known.
    const bool vs_unpublished = (needs & 0xffffffffULL) == 0xffffffffULL;
    const bool ps_unpublished = needs >= 0xffffffff00000000ULL;
    const u32 vs_must =
        a & (vs_unpublished ? static_cast<u32>(needs) : static_cast<u32>(needs >> 16));
    const u32 vs_soft = a & static_cast<u32>(needs & 0xffff) & ~nr.vs_seen;
    const u32 ps_needed = b & static_cast<u32>((needs >> 32) & 0xffff);
    const u32 ps_must = ps_unpublished ? b : b & static_cast<u32>((needs >> 48) & 0xffff);
    const bool inherit = AmdGpu::NativeRec::g_inherit_on;
    // Registers used but not strictly required may be inherited when that is switched on. With a
    // vertex half of 0x0003000f, four registers loaded and only 0 and 1 seen, registers 2 and 3
    // are inherited; with the switch off the record is not derived.
    const u32 inh_vs = inherit ? vs_soft : 0;
    const u32 inh_ps = inherit ? (ps_needed & ~nr.ps_seen) : 0;
    if ((vs_must & ~nr.vs_seen & 0xffff) != 0 || (ps_must & ~nr.ps_seen & 0xffff) != 0 ||
        (!inherit && (vs_soft != 0 || (ps_needed & ~nr.ps_seen) != 0))) {
        g_derive.Bump(1);
        g_ud_detail.Bump(vs_unpublished ? 0 : 1);
        g_ud_detail.Bump(ps_unpublished ? 2 : 3);
        // Counters 4 to 19 are vertex registers 0 to 15 and 20 to 35 the pixel ones, the order in
        // which NrReportLines prints them.
        for (u32 j = 0; j < 16; ++j) {
            if ((vs_soft >> j) & 1) {
                g_ud_detail.Bump(4 + j);
            }
            if (((ps_needed & ~nr.ps_seen) >> j) & 1) {
                g_ud_detail.Bump(20 + j);
            }
        }
        return result;
    }
    const Shader::Info* vs = facts->stages[3];
    if (vs == nullptr || vs->stage != Shader::Stage::Vertex) {
        g_derive.Bump(3);
        return result;
    }
    const Shader::Info* ps = facts->stages[0];
    const u32 n_vs = vs->srt_info.flattened_bufsize_dw;
    const u32 n_ps = ps != nullptr ? ps->srt_info.flattened_bufsize_dw : 0;
    // Extended user data is read by the stage's walker from tables the user
    // data point at: beyond the 16 registers the block has room for 1024.
    if (n_vs > 16 + 1024 || n_ps > 16 + 1024) {
        g_derive.Bump(3);
        return result;
    }
    const u64 l = 4 * u64{n_vs + n_ps};
    // The vertex inputs behind the words start on an 8-byte boundary: 19 words are 76 bytes and
    // round up to 80.
    const u64 r = (l + 7) & ~u64{7};
    u64 offset = nr.payload_offset;
    const u64 reserve = kPayloadReserve + kPayloadSourcesReserve;
    // A block must not wrap round the end of the area, because it is read as one span. If the
    // words and the full reserve do not fit, the offset moves to the start of the next lap.
    if (offset % kPayloadBytes + r + reserve > kPayloadBytes) {
        offset = (offset / kPayloadBytes + 1) * kPayloadBytes;
    }
    // The claim covers the largest possible end of the block and is stored ahead of its words,
    // with the fence keeping that order. A reader that meets new words can thus find out that the
    // older block in this place is gone.
    g_payload_claim[nr.slot].value.store(offset + r + reserve, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    u8* block = nr.payload + offset % kPayloadBytes;
    // The block is assembled in a local copy and stored word by word.
    static thread_local std::array<u32, 2 * (16 + 1024) + 2> flat;
    // The buffer is reused from draw to draw, so words that the walk does not fill must not keep
    // an earlier draw's values.
    std::fill_n(flat.begin(), n_vs + n_ps, 0u);
    // The walker's tables are read by a checked walk of its instructions on
    // this (the game's) thread, never by running it: a table the game does
    // not have kills the record, code that is no walker's leaves it not
    // derived.
    Shader::SrtCheckedWalk walk{true};
    static thread_local SourceRecorder sources;
    sources.Clear();
    t_nr_sources = &sources;
    // Copies the registers first, then the words past 16 from the checked walk. `walk` is shared
    // by both stages: once the vertex walk has failed the pixel one is skipped, and the failure is
    // judged once below.
    const auto fill = [&](const Shader::Info& info, const std::array<u32, 16>& ud, u32 n,
                          u32* out) {
        std::copy_n(ud.begin(), std::min<u32>(n, 16), out);
        if (info.srt_info.walker_func != nullptr && n > 16 && walk.ok) {
            std::array<u32, 16 + 1024> walked{};
            walk = Shader::WalkSrtChecked(info.srt_info, std::span<const u32, 16>{ud}, walked,
                                          NrGuestTableRead);
            std::copy_n(walked.begin() + 16, n - 16, out + 16);
        }
    };
    fill(*vs, nr.vs_ud, n_vs, flat.data());
    if (ps != nullptr) {
        fill(*ps, nr.ps_ud, n_ps, flat.data() + n_vs);
    }
    t_nr_sources = nullptr;
    // Tested before `ok`, because an unreadable table has to kill the record and not merely leave
    // it underived.
    if (walk.unreadable) {
        rec.kill_reason = kKillUnmapped;
        rec.outcome = kOutcomeKilled;
        g_derive.Bump(1);
        return result;
    }
    if (!walk.ok) {
        g_derive.Bump(3);
        return result;
    }
    // A fetch subroutine's V#s in a table the user data point at: each must
    // lie in mapped memory before anything reads it.
    const Shader::Gcn::FetchShaderData* fetch_data = facts->fetch;
    const std::span<const u32> vs_flat{flat.data(), n_vs};
    // Their words are sources of the vertex inputs as the table words are
    // of the flattened words, noted before the inputs are derived from them.
    if (fetch_data != nullptr) {
        for (const auto& attribute : fetch_data->attributes) {
            u64 address = 0;
            if (!NrVertexSharpAddress(attribute, vs_flat, &address)) {
                continue;
            }
            if (!runtime_memory_is_mapped(address, 16)) {
                rec.kill_reason = kKillUnmapped;
                rec.outcome = kOutcomeKilled;
                g_derive.Bump(1);
                return result;
            }
            std::array<u32, 4> sharp{};
            t_nr_sources = &sources;
            // Two reads of 8 bytes, since longer ones are not noted. The values are not used here;
            // the calls serve to enter the words in the source list.
            if (!NrGuestTableRead(address, sharp.data(), 8) ||
                !NrGuestTableRead(address + 8, sharp.data() + 2, 8)) {
                sources.Forget();
            }
            t_nr_sources = nullptr;
        }
    }
    AmdGpu::CpSplit::VertexInputsDerived& vi = nr.derived;
    const u32 vi_bytes = fetch_data != nullptr
                             ? Vulkan::DeriveVertexInputs(fetch_data, vi, 1, 1, vs_flat)
                             : (vi = {}, 16u);
    if (fetch_data == nullptr) {
        vi.attribute_count = vi.range_count = 0;
    }
    // The block holds, in this order, the flattened vertex and pixel words, padding to 8 bytes, 16
    // bytes of head, 32 for each attribute, 16 for each range and the source list. Two attributes
    // and one range make 96 bytes of inputs. NativeRecGpuExit finds the pixel words by skipping
    // `vs_ud_dwords`.
    StoreWords(block, flat.data(), l);
    u8* layout = block + r;
    StoreWords(layout, &vi, 16);
    StoreWords(layout + 16, vi.attributes.data(), 32 * u64{vi.attribute_count});
    StoreWords(layout + 16 + 32 * vi.attribute_count, vi.ranges.data(), 16 * u64{vi.range_count});
    // Behind the inputs, where the walkers read the flattened words from.
    const SourcesHead& read_from = sources.Head();
    const u64 sources_bytes = SourcesBytes(read_from.count);
    StoreWords(layout + vi_bytes, &read_from, sizeof(read_from));
    StoreWords(layout + vi_bytes + sizeof(read_from), sources.Ranges(),
               sources_bytes - sizeof(read_from));
    u64 layout_key = StageFormatKey(*vs, vs_flat, fetch_data, u64{rec.vs_program} << 8);
    if (ps != nullptr) {
        layout_key =
            StageFormatKey(*ps, {flat.data() + n_vs, n_ps}, nullptr, u64{rec.ps_program} << 8) +
            31 * layout_key;
    }
    rec.derived = 1;
    rec.vs_ud_dwords = n_vs;
    rec.ps_ud_dwords = n_ps;
    rec.layout_bytes = vi_bytes;
    rec.payload_offset = offset;
    rec.pipeline = reinterpret_cast<u64>(facts->pipeline);
    rec.fetch_addr = fetch;
    rec.inherited_vs = inh_vs;
    rec.inherited_ps = inh_ps;
    // Advances by what was really used and not by the reserve. The source list follows the inputs
    // directly, so its size must be part of the sum.
    nr.payload_offset = offset + r + vi_bytes + sources_bytes;
    g_derive.Bump(0);
    result.derived = true;
    result.facts = facts;
    result.layout_hash = NrLayoutHash(vi, layout_key, fetch);
    return result;
}

void NrReport();

} // namespace

// Records one indexed draw and returns its number, or -1 when the tag's slot takes no records or
// the rings cannot be set up. It walks the gap, derives the inputs, decides whether the draw
// continues the current run, completes the GPU part and publishes last. The top four bits of `tag`
// choose the slot, the rest identify the shaders.
s32 NativeRecDraw(const u32* packet, u64 index_addr, u32 index_count, u32 tag, u32 size,
                  bool indirect) {
    const u32 slot = tag >> 28;
    if (slot == kLateSlot || slot == 0) {
        return -1;
    }
    NrThread& nr = t_nr;
    if (!NrSlotReady(nr, slot)) {
        return -1;
    }
    const u64 packet_addr = reinterpret_cast<u64>(packet);
    // Saved before the walk, which can clear the flag. Both the old and the new value must be
    // true, so a forbidden packet counts whether an earlier setter's walk met it or this one.
    const bool was_cont = nr.cont;
    const u32 walk = NativeRecWalkGap(packet_addr);
    const bool walk_ok = (walk & 0xff) == 1;
    const bool continuable = walk_ok && was_cont && nr.cont;
    const u32 walked = walk_ok ? nr.walked : 0;
    nr.cont = true;
    nr.walked = 0;
    // Set whether the walk succeeded or not, so tracking starts afresh behind this packet.
    nr.cursor = packet_addr + 4 * u64{size};
    const u32 number = nr.count++;
    if (AmdGpu::NativeRec::g_gpu_mode != 0) {
        g_job_next[slot].value.store(nr.count, std::memory_order_release);
    }
    RingEntry& entry = nr.ring[number % kRingRecords];
    // Takes the ring place out of use before anything is written to it; it stays so until
    // PublishRecord at the end.
    BeginRecord(entry);
    DrawRecord rec{};
    rec.union_number = ~0u;
    const u64 vs_hash = NativeShaderHash(0);
    const u64 ps_hash = NativeShaderHash(1);
    const NrDerive derive = NrDeriveRecord(nr, rec, vs_hash, ps_hash);
    NrHead& head = nr.head;
    // Run decision.
    const u32 tag_bits = tag & 0x0fffffff;
    DrawRecord head_rec{};
    // The head may have been overwritten by kRingRecords newer records. Reading it back both
    // proves that it is still there and gives the run length so far.
    const bool head_intact = head.valid && ReadRecord(nr.ring, head.number, head_rec);
    bool continues = derive.derived && head.valid && head.derived;
    if (continues &&
        (derive.layout_hash != head.layout_hash || rec.inherited_vs != head.inherited_vs ||
         rec.inherited_ps != head.inherited_ps)) {
        continues = false;
        g_derive.Bump(4);
    }
    // The first test that fails names the reason, so the order decides what the counters show. 11
    // is also what remains when all tests pass but the layouts differ, a derivation is missing or
    // the draw is indirect.
    u32 reason = 11;
    if (!head.valid) {
        reason = 1;
    } else if (!walk_ok) {
        reason = 2;
    } else if (!continuable) {
        reason = 3;
    } else if (nr.shader_set) {
        reason = 4;
    } else if (tag_bits != head.tag_bits) {
        reason = 5;
    } else if (!head_intact || head_rec.run_length > kMaxRunLength - 1) {
        reason = head_intact ? 6 : 11;
    } else if (!nr.index_seen) {
        reason = 7;
    } else if (nr.index_type != head.index_type) {
        reason = 8;
    } else if (!nr.prim_seen) {
        reason = 9;
    } else if (nr.prim_type != head.prim_type) {
        reason = 10;
    } else if (continues && !indirect) {
        reason = 0;
    }
    continues = reason == 0;
    g_job_side.Bump(reason);
    const u64 total = g_draw_total.Add(0);
    // The count before this draw has its low 20 bits all set once in 1,048,576 draws. With sharded
    // counters the total is the thread's own, so each thread has its own rhythm.
    if ((total & 0xfffff) == 0xfffff) {
        NrReport();
    }
    rec.tag = tag;
    rec.packet = packet_addr;
    rec.index_addr = index_addr;
    rec.index_count = index_count;
    rec.instance_count = nr.instances;
    rec.instance_seen = nr.inst_seen ? 1 : 0;
    rec.vs_seen = nr.vs_seen;
    rec.ps_seen = nr.ps_seen;
    rec.walked = walked;
    // All registers are copied, also those not seen; `vs_seen` and `ps_seen` tell which values may
    // be trusted.
    std::copy(nr.vs_ud.begin(), nr.vs_ud.end(), rec.user_data.begin());
    std::copy(nr.ps_ud.begin(), nr.ps_ud.end(), rec.user_data.begin() + 16);
    rec.vs_program = NativeProgramWord(0);
    rec.ps_program = NativeProgramWord(1);
    const u64 end = packet_addr + 4 * u64{size};
    // The run length before this draw is its position: a head with length 3 gives position 3 and
    // then holds 4. The high half of the end address is stored last with release order, so a
    // reader that acquires it sees the other two updates.
    if (continues) {
        rec.position = head_rec.run_length;
        rec.head = head.number;
        head_rec.run_length += 1;
        head_rec.run_end = end;
        // The head's run fields change in place: its stamp stays valid, the
        // two words are written atomically.
        RingEntry& head_entry = nr.ring[head.number % kRingRecords];
        std::atomic_ref<u32>(head_entry.words[offsetof(DrawRecord, run_length) / 4])
            .store(head_rec.run_length, std::memory_order_relaxed);
        std::atomic_ref<u32>(head_entry.words[offsetof(DrawRecord, run_end) / 4])
            .store(static_cast<u32>(end), std::memory_order_relaxed);
        std::atomic_ref<u32>(head_entry.words[offsetof(DrawRecord, run_end) / 4 + 1])
            .store(static_cast<u32>(end >> 32), std::memory_order_release);
    } else {
        // Opens a run of one. The head copy takes the derived flag too, so a record that was not
        // derived can head a run but no later draw can join it.
        rec.position = 0;
        rec.head = number;
        rec.run_length = 1;
        rec.run_end = end;
        head = {true,
                number,
                tag_bits,
                nr.index_type,
                nr.prim_type,
                derive.derived,
                derive.layout_hash,
                rec.inherited_vs,
                rec.inherited_ps};
    }
    nr.shader_set = false;
    // The flag was set to true above, so it must be cleared after that; the draw after an indirect
    // one then starts a run of its own.
    if (indirect) {
        nr.cont = false;
    }
    // Must follow the run decision, as the completion depends on `position` and `head`, and come
    // before the publication, as it still writes to the record.
    if (AmdGpu::NativeRec::g_gpu_mode != 0) {
        if (derive.facts != nullptr) {
            NativeRecGpuExit(nr, rec, number, indirect, derive.facts);
        } else {
            NativeRecGpuExit(nr, rec, number, indirect, nullptr);
        }
    }
    // The plus 1 keeps 0 free for a place in the zeroed ring that was never written.
    rec.stamp = number + 1;
    PublishRecord(entry, rec);
    return static_cast<s32>(number);
}

// Drops all that the thread knows of the stream, so the next draw walks from no cursor and opens a
// new run. The memory and the running numbers are kept: other threads hold pointers to the rings,
// and numbers that started again would make old records look like new ones.
void NativeRecForgetThread() {
    NrThread& nr = t_nr;
    const u32 slot = nr.slot;
    RingEntry* ring = nr.ring;
    u8* payload = nr.payload;
    u8* gpu_recs = nr.gpu_recs;
    RunUnion* unions = nr.unions;
    const u32 count = nr.count;
    const u32 union_count = nr.union_count;
    const u64 offset = nr.payload_offset;
    nr = NrThread{};
    nr.slot = slot;
    nr.ring = ring;
    nr.payload = payload;
    nr.gpu_recs = gpu_recs;
    nr.unions = unions;
    nr.count = count;
    nr.union_count = union_count;
    nr.payload_offset = offset;
}

void NativeRecSetPayloadOffset(u64 offset) {
    t_nr.payload_offset = offset;
}

u64 NativeRecPayloadOffset() {
    return t_nr.payload_offset;
}

// Changes only when NativeRecGpuExit runs, that is with the GPU mode on; otherwise it still tells
// of an earlier draw.
NativeRecOutcome NativeRecLastOutcome() {
    return t_nr.last;
}

void NativeRecBumpIndirect(u32 index) {
    g_indirect.Bump(std::min<u32>(index, 5));
}

// Each group is locked by itself, so the groups may differ by a few bumps from draws in progress.
// The indirect and draw counts are running totals, because no report takes them; the others start
// again after each report.
NativeRecCounters NativeRecCounts() {
    NativeRecCounters out;
    out.job_side = g_job_side.Totals();
    out.derive = g_derive.Totals();
    out.ud_detail = g_ud_detail.Totals();
    out.off_whitelist = g_off_whitelist.Totals();
    out.gpu_exit = g_gpu_exit.Totals();
    out.indirect = g_indirect.Totals();
    out.draws = g_draw_total.Totals()[0];
    out.last_marker = g_last_marker.load();
    out.sharded_blocks = g_job_side.Blocks() + g_derive.Blocks() + g_ud_detail.Blocks() +
                         g_off_whitelist.Blocks() + g_gpu_exit.Blocks() + g_indirect.Blocks() +
                         g_draw_total.Blocks();
    return out;
}

namespace {

// The six report lines (lines 1 and 3 to 6 take the counts since the
// previous report, line 2 prints running totals).
std::vector<std::string> NrReportLines() {
    std::vector<std::string> lines;
    const auto gpu = g_gpu_exit.Take();
    lines.push_back(fmt::format(
        "q15 all records' gpu exit: ok {} not derived {} index type unknown {} no union {} "
        "kill other {} kill stage {} kill slots {} kill unmapped V# {}",
        gpu[0], gpu[1], gpu[2], gpu[3], gpu[4], gpu[5], gpu[6], gpu[7]));
    const auto ind = g_indirect.Totals();
    lines.push_back(fmt::format("q3b indirect records: total {} not derived {} index type "
                                "unknown {} no union {} killed {} ok {}",
                                ind[0], ind[1], ind[2], ind[3], ind[4], ind[5]));
    const auto derive = g_derive.Take();
    lines.push_back(fmt::format("NativeRec job-side derive: ok={} user-data unknown={} VS not in "
                                "table={} no pipeline={} | runs ended by the vertex layout={}",
                                derive[0], derive[1], derive[2], derive[3], derive[4]));
    const auto detail = g_ud_detail.Take();
    std::string missing;
    // Index 18 prints as ps2: from 16 on the names are pixel registers, and the low four bits are
    // the register number.
    for (u32 k = 0; k < 32; ++k) {
        if (detail[4 + k] != 0) {
            missing += fmt::format(" {}{}={}", k < 16 ? "vs" : "ps", k & 15, detail[4 + k]);
        }
    }
    lines.push_back(fmt::format("NativeRec user-data unknown: VS mask unknown={} known={} | PS "
                                "mask unknown={} known={} | missing needed registers:{}",
                                detail[0], detail[1], detail[2], detail[3], missing));
    const auto off = g_off_whitelist.Take();
    std::string kinds;
    for (u32 k = 0; k < 260; ++k) {
        if (off[k] != 0) {
            kinds += fmt::format(" {:#x}={}", k, off[k]);
        }
    }
    lines.push_back(fmt::format("NativeRec off-whitelist packets (256 SH 257 NOP 258 uconfig 259 "
                                "DMA):{} last NOP payload {:#x}",
                                kinds, g_last_marker.load()));
    const auto job = g_job_side.Take();
    std::string reasons;
    for (u32 k = 0; k < 12; ++k) {
        reasons += fmt::format(" {}={}", k, job[k]);
    }
    lines.push_back(fmt::format("NativeRec job side: 0=continued 1=no head 2=walk failed 3=packet "
                                "off the whitelist 4=Set shader call 5=shader hash 6=max run 7/8 "
                                "index type 9/10 primitive 11=head overwritten:{}",
                                reasons));
    return lines;
}

void NrReport() {
    // Tested before the lines are built, since building them takes the counts; with the level off
    // they keep adding up for a later report.
    if (!Common::Log::ShouldLog(Common::Log::Level::Info)) {
        return;
    }
    std::scoped_lock lock{g_report_mutex};
    for (const std::string& line : NrReportLines()) {
        LOG_INFO(Lib_GnmDriver, "{}", line);
    }
}

} // namespace

// Takes the counts just as the periodic report does, so the next report starts from here. It works
// whatever the log level is.
std::vector<std::string> NativeRecReportNow() {
    std::scoped_lock lock{g_report_mutex};
    return NrReportLines();
}

} // namespace Libraries::GnmDriver
