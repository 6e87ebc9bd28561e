// The lean parser's draw decision and draw record: whether a draw can go to
// the back as a finished record (its pipeline found, its stages' user data
// captured and walked, its vertex inputs derived), and the record itself in
// the layout the front writes.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "common/switches.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/amdgpu/channel/lean_faults.h"
#include "video_core/amdgpu/lean/lean_parse.h"
#include "video_core/amdgpu/channel/split_records.h"

namespace AmdGpu::Lean {

namespace {

// Stage blocks start at this byte of a draw record. It has to match the size of
// CpSplit::DrawRecordHead: EmitDraw copies the head in after the stage blocks, so a larger head
// would overwrite the first block.
constexpr u32 kLeanDrawHead = 152;
// The two opcodes decide where DecideDraw looks for a native hint behind the draw packet, because
// the packets differ in length.
constexpr u32 kLeanDrawIndex2Opcode = 0x27;
constexpr u32 kLeanDrawIndexIndirectOpcode = 0x25;

// The environment is read on the first call and the result is kept for the life of the process.
// DecideDraw acts on the value 2 alone.
int LeanEmptyDrawsMode() {
    static const int mode = Common::Switch::CharCode(Common::Switch::Env("ORVANE_EMPTY_DRAWS"));
    return mode;
}

bool LeanDeriveIndirect() {
    static const bool on = Common::Switch::Flag(Common::Switch::Env("ORVANE_DERIVE_INDIRECT"));
    return on;
}

// Sets a thread-local flag for the life of the scope.
class LeanInLock {
public:
    // The destructor clears the flag instead of restoring its earlier value, so active scopes must
    // not nest: the inner one would end the outer one's effect early. With on false the scope
    // leaves the flag alone.
    explicit LeanInLock(bool on) : on{on} {
        if (on) {
            t_lean_in_lock = true;
        }
    }
    ~LeanInLock() {
        if (on) {
            t_lean_in_lock = false;
        }
    }

private:
    bool on;
};

} // namespace

// Rebuilds the pixel and vertex captures after DecideDraw's second lookup, taking user data from
// the registers and walking it again. Slots without a program are passed over. On false a capture
// may be half refreshed, so the caller has to drop the draw.
bool Parser::RefreshCaptured(const Regs& regs) {
    struct LeanRefreshRow {
        u32 slot;
        u32 pgm_lo;
    };
    for (const LeanRefreshRow row :
         {LeanRefreshRow{LookupScratch::kPixelSlot, Reg::SpiShaderPgmLoPs},
          LeanRefreshRow{LookupScratch::kVertexSlot, Reg::SpiShaderPgmLoVs}}) {
        Capture& capture = scratch.slots[row.slot];
        if (capture.info == nullptr) {
            continue;
        }
        const u32* user_data = &regs.reg_array[row.pgm_lo + Reg::UserDataFromLo];
        capture.user_data.assign(user_data, user_data + 16);
        const LookupScratch::Prewalk& prewalk = scratch.prewalk[row.slot];
        // A valid prewalk already holds the address. Otherwise it comes from the register pair,
        // which stores it shifted right by 8: low 0x00123456 and high 0x00000001 give
        // 0x10012345600. The mask keeps 48 bits, so only the low 8 bits of the high register
        // count.
        capture.program_address =
            scratch.prewalked && prewalk.valid
                ? prewalk.address
                : ((u64{regs[row.pgm_lo]} | u64{regs[row.pgm_lo + 1]} << 32) << 8) &
                      0xFFFFFFFFFF00ull;
        if (!CheckedWalk(*capture.info, user_data, capture.walked)) {
            return false;
        }
    }
    return true;
}

// Looks for an entry that fits this draw and, on a miss, names the entry to overwrite through
// victim. A hit in the four-way layout leaves victim null; the direct layout sets it either way.
Parser::MemoEntry* Parser::MemoFind(const std::array<u8, kPreparedStateBytes>& key, u64 hash,
                                    u64 generation, const Regs& regs, MemoEntry*& victim) {
    // Both layouts index with low bits, so the upper half of the hash is folded in to let it
    // influence the slot.
    const u64 folded = hash ^ (hash >> 32);
    const auto matches = [&](MemoEntry& entry) {
        // The order matters: MemoStageMatches writes this draw's values into the entry's Info and
        // calls a service, so it runs only after validity, generation and the full key agree.
        return entry.valid && entry.generation == generation && entry.key == key &&
               MemoStageMatches(entry, 0, regs) && MemoStageMatches(entry, 1, regs);
    };
    if (!memo_four_way) {
        // In the direct layout a hash has one possible place among 128 entries, so a miss replaces
        // whatever is there, and no use stamp is needed.
        MemoEntry& entry = memo[folded & 127];
        victim = &entry;
        return matches(entry) ? &entry : nullptr;
    }
    // The low 8 bits choose a set of four neighbouring entries: set 5 covers entries 20 to 23. The
    // highest index reached is 1023.
    MemoEntry* const ways = &memo[(folded & 0xFF) * 4];
    victim = nullptr;
    for (u32 way = 0; way < 4; ++way) {
        if (matches(ways[way])) {
            ways[way].last_use = ++memo_clock;
            return &ways[way];
        }
    }
    // Invalid entries and those of another cache generation cannot match now, so they are given up
    // before a usable one.
    for (u32 way = 0; way < 4 && victim == nullptr; ++way) {
        if (!ways[way].valid || ways[way].generation != generation) {
            victim = &ways[way];
        }
    }
    // All four ways are valid and current, so the one with the smallest use stamp goes. Hits and
    // stores both advance memo_clock, which makes the stamps comparable.
    if (victim == nullptr) {
        victim = &ways[0];
        for (u32 way = 1; way < 4; ++way) {
            if (ways[way].last_use < victim->last_use) {
                victim = &ways[way];
            }
        }
    }
    return nullptr;
}

// Index 0 is the pixel stage and 1 the vertex stage. The stored Info is first loaded with this
// draw's user data, walked buffer and address from the prewalk, then judged by the stage_matches
// service. MemoAgrees later relies on those loaded values.
bool Parser::MemoStageMatches(MemoEntry& entry, u32 index, const Regs& regs) {
    (void)regs;
    const Capture& capture = entry.captures[index];
    Shader::Info* const info = entry.infos[index].get();
    if (capture.info == nullptr || info == nullptr) {
        return false;
    }
    const LookupScratch::Prewalk& prewalk =
        scratch.prewalk[index == 0 ? LookupScratch::kPixelSlot : LookupScratch::kVertexSlot];
    entry.user_words[index].assign(prewalk.user_data, prewalk.user_data + 16);
    info->user_data = entry.user_words[index];
    info->flattened_ud_buf = prewalk.walked;
    info->pgm_base = prewalk.address;
    // The stored Info is a copy, while capture.info is the program's own, which lookups can
    // change. If the two disagree on having a fetch shader, the entry is not used.
    if (info->has_fetch_shader != capture.info->has_fetch_shader) {
        return false;
    }
    // The fetch code is compared apart from the key, and only for a stage that has a fetch shader;
    // other stages ignore it.
    if (info->has_fetch_shader && draw_fetch_code != entry.fetch_code) {
        return false;
    }
    return env.services->stage_matches(env.services->context, capture, *info);
}

// Overwrites an entry with the result of a real lookup. Both slots must have a non-null info_copy,
// since it is dereferenced here; DecideDraw checks that before calling.
void Parser::MemoStore(MemoEntry& entry, const std::array<u8, kPreparedStateBytes>& key,
                       u64 generation, const void* pipeline) {
    entry.valid = true;
    entry.key = key;
    entry.generation = generation;
    entry.pipeline = pipeline;
    entry.fetch_data = scratch.fetch_data;
    for (u32 i = 0; i < 2; ++i) {
        const Capture& slot =
            scratch.slots[i == 0 ? LookupScratch::kPixelSlot : LookupScratch::kVertexSlot];
        entry.captures[i] = slot;
        // The entry owns its copy in infos, so it must not hold on to the pointer that came with
        // the lookup's capture.
        entry.captures[i].info_copy = nullptr;
        // The program's own Info changes under the cache's lock with every
        // lookup on the command processor: the copy is the lookup's.
        if (entry.infos[i] != nullptr) {
            *entry.infos[i] = *slot.info_copy;
        } else {
            entry.infos[i] = std::make_unique<Shader::Info>(*slot.info_copy);
        }
        // The copied user data belongs to the draw that was looked up. MemoStageMatches fills in
        // the current draw's words before the Info is used again.
        entry.infos[i]->user_data = {};
    }
    entry.fetch_code = draw_fetch_code;
    entry.last_use = ++memo_clock;
}

// Compares what the memo would have supplied with what a real lookup just left in scratch. It must
// follow the MemoFind that hit, because that call loaded this draw's address, user data and walked
// words into entry.infos.
bool Parser::MemoAgrees(const MemoEntry& entry, const void* pipeline) const {
    if (pipeline != entry.pipeline || scratch.fetch_data != entry.fetch_data) {
        return false;
    }
    for (u32 i = 0; i < 2; ++i) {
        const Capture& slot =
            scratch.slots[i == 0 ? LookupScratch::kPixelSlot : LookupScratch::kVertexSlot];
        const Shader::Info& info = *entry.infos[i];
        if (slot.info != entry.captures[i].info || slot.program_address != info.pgm_base ||
            slot.extra != entry.captures[i].extra ||
            !std::equal(slot.user_data.begin(), slot.user_data.end(), info.user_data.begin(),
                        info.user_data.end()) ||
            slot.walked != info.flattened_ud_buf) {
            return false;
        }
    }
    return true;
}

// Fills plan for one draw and returns Stop::None, or returns the reason the draw cannot go on as a
// record. The captures stay in scratch and the vertex inputs in derived, where EmitDraw picks them
// up, so no other DecideDraw may come between the two.
Stop Parser::DecideDraw(u32 header, std::span<const u32> dcb, u32 pos, const char* name,
                        const CpSplit::DrawArgs& args, ChainState& chain, DrawPlan& plan) {
    plan = DrawPlan{};
    plan.args = args;
    plan.name = name;
    // A dry pass gets just the arguments and the name; registers, services and scratch stay
    // untouched.
    if (dry != 0) {
        return Stop::None;
    }
    const Regs& regs = *chain.registers;
    const Services& services = *env.services;
    plan.draw_class = services.classify != nullptr ? services.classify(services.context, regs) : 0;
    // Runs ahead of the skip decisions, so draws that end up skipped are noted as well.
    if (services.note_draw != nullptr) {
        plan.upscaler_phase = services.note_draw(services.context, regs);
    }
    const bool l2 = env.l2 != 0;
    // An indirect draw takes its count from memory and not from this register, so a zero here says
    // nothing about it.
    if (plan.draw_class == 0 && args.indirect == 0 && LeanEmptyDrawsMode() == 2 &&
        regs[Reg::VgtNumIndices] == 0) {
        plan.skip = 1;
    }
    scratch.Reset();
    if (plan.draw_class == 0 && plan.skip == 0) {
        // Cleared first so that the test after the lookup reports a fault of this draw and not one
        // left from earlier work.
        t_lean_fault = false;
        if (!Prewalk(regs)) {
            scratch.prewalked = false;
            return Stop::Fault;
        }
        // The memo: a draw whose prepared state, pipeline-cache generation
        // and stages match an earlier one takes that one's pipeline and
        // captures without a lookup; every 64th hit is verified by one.
        const LookupScratch::Prewalk& pixel = scratch.prewalk[LookupScratch::kPixelSlot];
        const LookupScratch::Prewalk& vertex = scratch.prewalk[LookupScratch::kVertexSlot];
        std::array<u8, kPreparedStateBytes> key{};
        // The last term also fills key, so key is meaningful only when the whole condition holds.
        // The earlier terms make sure both stages have a program and every service the memo calls
        // exists.
        const bool eligible =
            services.vertex_input_dynamic_state && services.prepared_state != nullptr &&
            services.cache_generation != nullptr && services.stage_matches != nullptr &&
            pixel.valid && pixel.info != nullptr && vertex.valid && vertex.info != nullptr &&
            services.prepared_state(services.context, regs, pixel.hash, vertex.hash, key);
        MemoEntry* memo_slot = nullptr;
        MemoEntry* hit = nullptr;
        bool verify = false;
        u64 generation = 0;
        if (!eligible) {
            ++stats.phase[23];
        } else {
            // Read before the lookup on purpose: if the cache moves on meanwhile, the new entry
            // carries the older generation and will not match later, which costs a lookup instead
            // of giving a stale pipeline.
            generation = services.cache_generation(services.context);
            // The hash only picks where to look. MemoFind compares the full key and both stages,
            // so a collision can cost an entry but cannot return the wrong one.
            u64 hash = (vertex.hash * 0x9E3779B97F4A7C15ull) ^ pixel.hash ^
                       ((u64{regs[Reg::CbBlend0Control]} << 32) |
                        regs[Reg::CbColor0Base + ColorBuffer::kInfo]) ^
                       (u64{regs[Reg::CbTargetMask]} << 17) ^
                       (u64{regs[Reg::VgtPrimitiveType]} << 7) ^ regs[Reg::DbZInfo];
            if (!memo_four_way) {
                hash ^= u64{regs[Reg::DbShaderControl]} << 49;
            }
            hash *= 0xD6E8FEB86659FD93ull;
            MemoEntry* victim = nullptr;
            hit = MemoFind(key, hash, generation, regs, victim);
            if (hit != nullptr) {
                ++stats.phase[24];
                verify = ++memo_hits % 64 == 0;
                memo_slot = verify ? hit : nullptr;
            } else {
                memo_slot = victim;
            }
            if (hit == nullptr || verify) {
                ++stats.phase[32];
            }
        }
        // A hit due for verification takes the lookup branch too, and the draw then uses the
        // lookup's pipeline, not the memo's.
        if (hit != nullptr && !verify) {
            plan.pipeline = hit->pipeline;
            // The loop below still reads scratch.prewalk, so Reset has to leave the prewalk
            // results in place.
            scratch.Reset();
            for (u32 i = 0; i < 2; ++i) {
                const u32 index = i == 0 ? LookupScratch::kPixelSlot : LookupScratch::kVertexSlot;
                const LookupScratch::Prewalk& prewalk = scratch.prewalk[index];
                Capture& capture = scratch.slots[index];
                // Program and extra data come from the memo entry, while address, user data and
                // walked words are this draw's own from the prewalk.
                capture.info = hit->captures[i].info;
                capture.program_address = prewalk.address;
                capture.user_data.assign(prewalk.user_data, prewalk.user_data + 16);
                capture.walked = prewalk.walked;
                capture.extra = hit->captures[i].extra;
            }
            scratch.fetch_data = hit->fetch_data;
            scratch.prewalked = false;
        } else {
            g_lean_fault_stats.counts[kFaultLookups].fetch_add(1, std::memory_order_relaxed);
            g_lean_fault_stats.counts[kFaultLookups + 1].fetch_add(1, std::memory_order_relaxed);
            const u64 begin = CpSplit::Tsc();
            {
                LeanInLock in_lock{l2};
                plan.pipeline = services.lookup(services.context, regs, scratch, false);
                // With l2 on, a miss is tried again with the last argument true. The captures are
                // then taken afresh from the registers, and a walk that fails there stops the
                // draw.
                if (l2 && plan.pipeline == nullptr) {
                    plan.pipeline = services.lookup(services.context, regs, scratch, true);
                    g_lean_l2.counts[7].fetch_add(1, std::memory_order_relaxed);
                    if (plan.pipeline != nullptr && !RefreshCaptured(regs)) {
                        g_lean_l2.counts[8].fetch_add(1, std::memory_order_relaxed);
                        scratch.prewalked = false;
                        stats.phase[4] += CpSplit::Tsc() - begin;
                        return Stop::Fault;
                    }
                }
            }
            if (verify) {
                g_lean_phase[21].fetch_add(1, std::memory_order_relaxed);
                if (!MemoAgrees(*hit, plan.pipeline)) {
                    const u64 mismatch = g_lean_phase[22].fetch_add(1, std::memory_order_relaxed);
                    // fetch_add returns the count before the increment, so mismatches 0 to 7 are
                    // logged and later ones are just counted.
                    if (mismatch < 8) {
                        LOG_WARNING(Render,
                                    "Lean memo VERIFY mismatch: pipeline memo {} real {} fetch {} "
                                    "/ {}",
                                    fmt::ptr(hit->pipeline), fmt::ptr(plan.pipeline),
                                    fmt::ptr(hit->fetch_data), fmt::ptr(scratch.fetch_data));
                    }
                }
            } else if (memo_slot != nullptr && plan.pipeline != nullptr && !t_lean_fault &&
                       scratch.slots[LookupScratch::kPixelSlot].info != nullptr &&
                       scratch.slots[LookupScratch::kVertexSlot].info != nullptr &&
                       scratch.slots[LookupScratch::kPixelSlot].info_copy != nullptr &&
                       scratch.slots[LookupScratch::kVertexSlot].info_copy != nullptr) {
                // Results that came with a fault or lack a pipeline or a stage are kept out of the
                // memo, as later draws would reuse them without a lookup.
                MemoStore(*memo_slot, key, generation, plan.pipeline);
            }
            // Cleared only at this point because RefreshCaptured above takes program addresses
            // from the prewalk while the flag is set.
            scratch.prewalked = false;
            stats.phase[4] += CpSplit::Tsc() - begin;
        }
        // A fault raised during the lookup outweighs its result: the draw stops even if a pipeline
        // was found.
        if (t_lean_fault) {
            t_lean_fault = false;
            return Stop::FaultFallback;
        }
        // Without l2 a miss stops the draw. With l2 it goes on with a null pipeline, which leaves
        // stage_work false and yields a record of just the head.
        if (plan.pipeline == nullptr) {
            if (!l2) {
                g_lean_fault_stats.counts[kFaultMissReasons + (scratch.miss_reason & 7)].fetch_add(
                    1, std::memory_order_relaxed);
                return Stop::PipelineMiss;
            }
            g_lean_l2.counts[2].fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (env.native_pass != 0 && plan.draw_class == 0 && plan.skip == 0 &&
        plan.pipeline != nullptr && services.native_prepared != nullptr &&
        !services.native_prepared(services.context, plan.pipeline)) {
        // An unprepared pipeline is prepared on the spot only under l2 and when the service
        // exists; otherwise the draw stops here.
        if (!l2 || services.prepare_native == nullptr) {
            return Stop::NativeUnchecked;
        }
        LeanInLock in_lock{true};
        services.prepare_native(services.context, plan.pipeline, regs);
        g_lean_l2.counts[3].fetch_add(1, std::memory_order_relaxed);
    }
    if (plan.draw_class == 0 && plan.skip == 0 && plan.pipeline != nullptr &&
        services.no_particles_skip != nullptr &&
        services.no_particles_skip(services.context, plan.pipeline)) {
        plan.skip = 1;
    }
    plan.stage_work = plan.pipeline != nullptr && plan.draw_class == 0 && plan.skip == 0;
    plan.record_size = kLeanDrawHead;
    if (plan.stage_work) {
        // EmitDraw writes a block for the same slots, those with a program, so both loops must
        // keep the same test or the reserved size will not fit.
        for (const Capture& slot : scratch.slots) {
            if (slot.info != nullptr) {
                plan.record_size +=
                    CpSplit::StageBlockBytes(slot.user_data.size(), slot.walked.size());
            }
        }
    }
    if (env.front_derive != 0 && plan.stage_work && (args.indirect == 0 || LeanDeriveIndirect()) &&
        services.derive_vertex_inputs != nullptr) {
        const u64 begin = CpSplit::Tsc();
        const Capture& vertex = scratch.slots[LookupScratch::kVertexSlot];
        // Each descriptor is checked for readability before derive_vertex_inputs runs, so a bad
        // table pointer stops the draw early.
        for (const FetchReference& reference : draw_references) {
            if (reference.base == kUserDataInline) {
                continue;
            }
            // The table pointer takes two words, so base + 1 must exist too: with 16 words, base
            // 14 passes and base 15 stops. The sum is 64-bit so that a huge base cannot wrap to a
            // small one.
            if (u64{reference.base} + 1 >= vertex.user_data.size()) {
                g_lean_fault_stats.counts[kReadVertexBuffer + 1].fetch_add(
                    1, std::memory_order_relaxed);
                stats.phase[5] += CpSplit::Tsc() - begin;
                return Stop::Fault;
            }
            // The address is the first word plus the low 16 bits of the second: 0x00200000 and
            // 0xABCD0001 give 0x100200000. The offset counts words, so offset 8 checks the 16
            // bytes at 0x100200020.
            const u64 table = vertex.user_data[reference.base] |
                              (u64{vertex.user_data[reference.base + 1] & 0xFFFF} << 32);
            if (!ReadOk(table + u64{reference.offset} * 4, 16, kReadVertexBuffer)) {
                stats.phase[5] += CpSplit::Tsc() - begin;
                return Stop::Fault;
            }
        }
        t_lean_fault = false;
        plan.vertex_input_size =
            services.derive_vertex_inputs(services.context, plan.pipeline, regs, vertex, *derived);
        stats.phase[5] += CpSplit::Tsc() - begin;
        if (t_lean_fault) {
            t_lean_fault = false;
            return Stop::FaultFallback;
        }
        plan.record_size += plan.vertex_input_size;
        // The layout counts as unchanged when the attribute count and the first 16 bytes of each
        // compared attribute equal those of the last emitted draw with vertex inputs. Differences
        // past those bytes do not start a new layout generation.
        bool unchanged = derived->attribute_count == chain.last_vertex_input_count;
        for (u32 i = 0; unchanged && i < derived->attribute_count &&
                        i < CpSplit::VertexInputsDerived::kMaxAttributes;
             ++i) {
            unchanged =
                std::memcmp(&derived->attributes[i], chain.last_vertex_inputs[i].data(), 16) == 0;
        }
        plan.vertex_inputs_unchanged = unchanged ? 1 : 0;
        if (env.native_colour != 0 && plan.vertex_input_size != 0 &&
            services.colour_ready != nullptr &&
            !services.colour_ready(services.context, plan.pipeline, *derived)) {
            if (!l2 || services.prepare_colour == nullptr) {
                return Stop::ColourVariantMissing;
            }
            LeanInLock in_lock{true};
            services.prepare_colour(services.context, plan.pipeline, regs, *derived);
            g_lean_l2.counts[4].fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (env.native_mode >= 2) {
        const u64 size = dcb.size();
        const u32 opcode = (header >> 8) & 0xFF;
        if (opcode == kLeanDrawIndex2Opcode) {
            // The hint would start 6 words after the draw header. With pos 100 and 107 words, 108
            // exceeds the size and the draw stops as an overrun, since the words that would tell
            // whether a hint follows are not there.
            if (pos + 8ull > size) {
                return Stop::Overrun;
            }
            if (dcb[pos + 6] == kNativeHintHeader && dcb[pos + 7] == kNativeHintKind) {
                if (pos + 10ull > size) {
                    return Stop::Overrun;
                }
                plan.hint = {dcb[pos + 8], dcb[pos + 9]};
            }
        } else if (opcode == kLeanDrawIndexIndirectOpcode && pos + 9ull <= size &&
                   dcb[pos + 5] == kNativeHintHeader && dcb[pos + 6] == kNativeHintKind) {
            plan.hint = {dcb[pos + 7], dcb[pos + 8]};
        }
    }
    return Stop::None;
}

// Maps a pipeline and fetch address to one of 256 slots. The low 4 pointer bits are dropped since
// alignment tends to make them equal. EmitDraw compares the full pair, so a collision just
// publishes again.
u32 Parser::PublishedIndex(const void* pipeline, u64 key) {
    const u64 g = (key * 0x9E3779B97F4A7C15ull) ^ (reinterpret_cast<uintptr_t>(pipeline) >> 4);
    return static_cast<u32>((g ^ (g >> 29)) & 0xFF);
}

// Writes the record that DecideDraw sized: head, stage blocks, then vertex inputs. What is written
// must fit plan.record_size, as the space is reserved once up front.
void Parser::EmitDraw(u32 header, std::span<const u32> dcb, u32 pos, const DrawPlan& plan,
                      ChainState& chain, CpSplit::Channel& channel) {
    (void)header;
    auto* const out =
        static_cast<u8*>(channel.Reserve(CpSplit::RecordType::Draw, plan.record_size));
    CpSplit::DrawRecordHead head{};
    head.draw.args = plan.args;
    head.draw.draw_class = plan.draw_class;
    head.draw.skip = plan.skip;
    head.draw.zero[0] = plan.upscaler_phase;
    std::memcpy(head.draw.zero.data() + 1, plan.reserved.data(), plan.reserved.size());
    head.draw.pipeline = plan.pipeline;
    head.context_epoch = chain.context_epoch;
    // The name travels as a bare pointer value, so the string has to outlive the record.
    head.name = env.host_markers != 0 ? reinterpret_cast<uintptr_t>(plan.name) : 0;
    // Without a guest base the host address of the buffer stands in. Positions count words, so pos
    // 10 lies 40 bytes past the base.
    const u64 base = guest_base != 0 ? guest_base : reinterpret_cast<uintptr_t>(dcb.data());
    head.packet_address = base + u64{pos} * 4;
    head.vertex_inputs_bytes = plan.vertex_input_size;
    head.native_tag_ring = plan.hint[0];
    head.native_tag_index = plan.hint[1];
    u8* at = out + kLeanDrawHead;
    if (plan.stage_work) {
        for (u32 slot = 0; slot < LookupScratch::kSlots; ++slot) {
            const Capture& capture = scratch.slots[slot];
            if (capture.info == nullptr) {
                continue;
            }
            const CpSplit::BoundStage stage{capture.info, capture.user_data, capture.walked,
                                            capture.program_address};
            at += CpSplit::WriteStageBlock(at, slot, stage);
            ++head.stage_count;
        }
    }
    // Copied after the stage blocks because stage_count is only known once they are written.
    std::memcpy(out, &head, sizeof(head));
    if (plan.vertex_input_size != 0) {
        // The chain's last layout changes here and not in DecideDraw, so a draw that was stopped
        // does not affect the next comparison.
        if (!plan.vertex_inputs_unchanged) {
            ++chain.vertex_input_generation;
            chain.last_vertex_input_count = derived->attribute_count;
            for (u32 i = 0;
                 i < derived->attribute_count && i < CpSplit::VertexInputsDerived::kMaxAttributes;
                 ++i) {
                std::memcpy(chain.last_vertex_inputs[i].data(), &derived->attributes[i], 16);
            }
        }
        derived->layout_generation = chain.vertex_input_generation;
        // Only the used part is copied, with the ranges packed right behind the attributes: 3
        // attributes and 2 ranges take 16 + 96 = 112 bytes and then 32, so 144 in all.
        const u32 attributes = 16 + 32 * derived->attribute_count;
        std::memcpy(at, derived.get(), attributes);
        std::memcpy(at + attributes, derived->ranges.data(), 16 * derived->range_count);
    }
    const u64 begin = CpSplit::Tsc();
    // Everything must be in the record by now; nothing may write to out after the commit.
    channel.Commit();
    stats.phase[8] += CpSplit::Tsc() - begin;
    if (env.native_mode >= 2 && plan.stage_work && plan.hint[0] != 0 &&
        env.services->publish_program != nullptr) {
        const u64 publish_begin = CpSplit::Tsc();
        const Capture& vertex = scratch.slots[LookupScratch::kVertexSlot];
        // The key is the 48-bit fetch shader address from the vertex user data. It stays 0 when
        // there is no fetch shader or its two words lie outside the captured data.
        u64 key = 0;
        if (vertex.info != nullptr && vertex.info->has_fetch_shader &&
            u64{vertex.info->fetch_shader_sgpr_base} + 1 < vertex.user_data.size()) {
            const u32 base = vertex.info->fetch_shader_sgpr_base;
            key = (u64{vertex.user_data[base]} | u64{vertex.user_data[base + 1]} << 32) &
                  0xFFFF'FFFF'FFFFull;
        }
        Published& entry = published[PublishedIndex(plan.pipeline, key)];
        // A pair that still holds its slot was published before and is not sent again. Otherwise
        // it is published and takes the slot over.
        if (entry.pipeline == plan.pipeline && entry.key == key) {
            ++stats.phase[10];
        } else {
            env.services->publish_program(env.services->context, plan.pipeline, vertex.user_data);
            entry = {plan.pipeline, key};
            ++stats.publishes;
        }
        stats.phase[9] += CpSplit::Tsc() - publish_begin;
    }
    channel.PostRunAhead(CpSplit::PostKind::Draw);
    channel.MaybeLog();
}

} // namespace AmdGpu::Lean
