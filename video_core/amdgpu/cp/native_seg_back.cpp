// Native segment records on the back (see native_seg_back.h).
#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/native/native_seg.h"
#include "video_core/amdgpu/cp/native_seg_back.h"
#include "video_core/amdgpu/cp/rasterizer_interface.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/amdgpu/channel/split_records.h"

namespace AmdGpu {

namespace {

// The window is ten seconds in nanoseconds, the unit SegBackNowNs returns. Both the segment
// counters and the prediction check measure their log windows with it.
constexpr u64 kSegBackWindowNs = 10'000'000'000ULL;
constexpr u64 kSegBackWarnings = 20;
constexpr u64 kSegBackCheckWarnings = 20;

// Both counter sets are plain globals updated without a lock, so the functions that change them
// must not run on two threads at once.
SegBackCounts g_seg_back;
SegBackCheckCounts g_seg_back_checks;
// Whether the process's first segment record of several members was logged.
bool g_seg_back_first_logged = false;

// Reads the steady clock, so a change of the wall clock can't shorten or stretch a log window.
// Only differences between two readings have a meaning.
u64 SegBackNowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// Copies the value out with memcpy because a payload offset need not be aligned for T. It does no
// bounds check: the caller must know that offset + sizeof(T) lies inside the payload.
template <typename T>
T SegBackRead(const u8* payload, u64 offset) {
    T value;
    std::memcpy(&value, payload + offset, sizeof(T));
    return value;
}

// The registers a segment changes, saved and put back.
constexpr std::array<u32, 8> kSegBackSaved = {
    kSegRegIndexBaseHi, kSegRegIndexBase, kSegRegNumIndices,  kSegRegNumInstances,
    kSegRegIndexType,   kSegRegStencil,   kSegRegStencil + 1, kSegRegCull};

// Snapshot of the registers in kSegBackSaved. There is no restoring destructor, so each path that
// takes one has to reach Restore. A register newly written by set_opener, SegBackApplyOp or the
// member loop must be added to kSegBackSaved too, or its value leaks into the draws after the
// segment.
struct SegBackSaved {
    std::array<u32, kSegBackSaved.size()> values{};
    explicit SegBackSaved(const Regs& regs) {
        for (u32 i = 0; i < kSegBackSaved.size(); ++i) {
            values[i] = regs.reg_array[kSegBackSaved[i]];
        }
    }
    void Restore(Regs& regs) const {
        for (u32 i = 0; i < kSegBackSaved.size(); ++i) {
            regs.Set(kSegBackSaved[i], values[i]);
        }
    }
};

// Word 0 of an op is its kind and the next words are its values: two for stencil, one for cull. A
// draw range or an unknown kind changes no register here.
void SegBackApplyOp(Regs& regs, const std::array<u32, 4>& op) {
    if (op[0] == kSegOpStencil) {
        regs.Set(kSegRegStencil, op[1]);
        regs.Set(kSegRegStencil + 1, op[2]);
    } else if (op[0] == kSegOpCull) {
        regs.Set(kSegRegCull, op[1]);
    }
}

void SegBackMaybeLog(int mode) {
    SegBackCounts& c = g_seg_back;
    // The clock is read only on every 256th call. The first such call just starts the window, so
    // the first line also covers the segments counted before it.
    if ((++c.window_calls & 255) != 0) {
        return;
    }
    const u64 now = SegBackNowNs();
    if (c.window_start == 0) {
        c.window_start = now;
        return;
    }
    if (now - c.window_start < kSegBackWindowNs) {
        return;
    }
    LOG_INFO(Render, "{}", SegBackLine(c, mode));
    // The warning count outlives the reset, which makes kSegBackWarnings a limit for the whole
    // process and not for each window.
    const u64 warned = c.warned;
    c = SegBackCounts{};
    c.warned = warned;
    c.window_start = now;
}

} // namespace

SegBackCounts& SegBack() {
    return g_seg_back;
}

SegBackCheckCounts& SegBackChecks() {
    return g_seg_back_checks;
}

// The indexes of refused_by are the refusal reasons themselves, so the order of the labels in the
// text must follow the reason numbers 1 to 11. The cycle average is guarded because a caller may
// format counters that hold no segment yet.
std::string SegBackLine(const SegBackCounts& c, int mode) {
    const auto& r = c.refused_by;
    return fmt::format(
        "NativeSegX: mode {} segments={} members={} evaluated ok={} refused={} (variant {} "
        "lifetime {} index_union {} vertex_union {} vertex_bufs {} guest_union {} ops {} prepare "
        "{} open {} materials {} other {}) ops: draw ranges={} stencil={} cull={} | cycles per "
        "segment open {:.0f} | replayed segments={} members={} | singles returned={} | materials "
        "per segment 1/2/3-4/5-8: {} {} {} {} (extra materials resolved={})",
        mode, c.segments, c.members, c.evaluated_ok, c.refused, r[1], r[2], r[3], r[4], r[5], r[6],
        r[7], r[8], r[9], r[10], r[11], c.op_kinds[1], c.op_kinds[2], c.op_kinds[3],
        c.segments == 0 ? 0.0 : static_cast<double>(c.cycles) / static_cast<double>(c.segments),
        c.replayed_segments, c.replayed_members, c.singles, c.material_buckets[0],
        c.material_buckets[1], c.material_buckets[2], c.material_buckets[3], c.extra_materials);
}

// Any mode other than 1 draws nothing from the segment record, so there the text tells only the
// verdict. In mode 1 it tells which of the two ways the members were drawn.
std::string SegBackFirstLine(u32 members, int mode, u32 reason, bool replayed) {
    std::string outcome;
    if (mode != 1) {
        outcome = reason == 0 ? std::string("evaluated as replayable")
                              : fmt::format("evaluated and refused for reason {}", reason);
        outcome += ", its members drawn from their own draw records";
    } else if (replayed) {
        outcome = "replayed as one native segment";
    } else {
        outcome = fmt::format("refused for reason {}, its members drawn one by one", reason);
    }
    return fmt::format("NativeSegX: first segment record of {} members (mode {}): {}", members,
                       mode, outcome);
}

// Checks the record's sizes, asks for a verdict, draws the head inside the enter/leave pair, falls
// back to the members' own records if the segment was not replayed, then restores the registers
// and counts. A refusal still returns true; false is kept for a record that fails the size checks.
// Only mode 1 draws; other modes evaluate and count.
bool ExecuteSegmentPayload(const u8* payload, u64 bytes, const SegBackEnv& env) {
    using namespace SegRecord;
    // This has to come before the first SegBackRead, since the fields read next lie in the fixed
    // part of the record.
    if (bytes < FixedBytes || env.regs == nullptr) {
        return false;
    }
    Regs& regs = *env.regs;
    const u32 id = SegBackRead<u32>(payload, Id);
    const u32 members = SegBackRead<u32>(payload, Members);
    const u32 n_ops = SegBackRead<u32>(payload, OpCount);
    const u32 member_bytes = SegBackRead<u32>(payload, MemberBytes);
    const u32 carried = std::min(SegBackRead<u32>(payload, RecordsCarried), kSegMaxMembers);
    // The op table and the member table are read further down with no more bounds checks, so those
    // reads rely on this test of the counts and the total size.
    if (members == 0 || members > kSegMaxMembers || n_ops > kSegMaxOps + 3 ||
        Bytes(member_bytes, n_ops, members) > bytes) {
        LOG_ERROR(Render, "NativeSegX: segment record of {} bytes does not hold its parts; dropped",
                  bytes);
        return false;
    }
    // Finds member j's draw record through the offset table. Null means that the record was not
    // carried or that its head would run past the member bytes; callers must test for it.
    const auto member_record = [&](u32 j) -> const u8* {
        const u32 offset = SegBackRead<u32>(payload, RecordOffsets + 4 * j);
        if (j >= carried || offset + sizeof(CpSplit::DrawRecordHead) > member_bytes) {
            return nullptr;
        }
        return payload + MemberRecords + offset;
    };
    const u8* ops_at = payload + OpsOffset(member_bytes);
    const u8* table = payload + MemberTableOffset(member_bytes, n_ops);
    const auto op = [&](u32 i) { return SegBackRead<std::array<u32, 4>>(ops_at, 16ull * i); };
    // An index size of 0 is raised to 1, otherwise every member's address below would collapse to
    // the index base.
    const u32 index_size = std::max<u32>(SegBackRead<u32>(payload, IndexSize), 1);
    const u64 index_base = SegBackRead<u64>(payload, IndexBase);
    const auto set_opener = [&] {
        regs.Set(kSegRegIndexBaseHi, SegBackRead<u32>(payload, IndexBasePair));
        regs.Set(kSegRegIndexBase, SegBackRead<u32>(payload, IndexBasePair + 4));
        regs.Set(kSegRegNumIndices, SegBackRead<u32>(payload, IndexCount));
        regs.Set(kSegRegNumInstances, SegBackRead<u32>(payload, InstanceCount));
        regs.Set(kSegRegIndexType, SegBackRead<u32>(payload, IndexType));
    };
    // Applies the state that holds for member 0, which means the ops up to the first draw range.
    // Later ops belong to later members and must not reach the head's draw.
    const auto ops_before_first_range = [&] {
        for (u32 i = 0; i < n_ops && op(i)[0] != kSegOpDraws; ++i) {
            SegBackApplyOp(regs, op(i));
        }
    };
    SegBackCounts& counts = g_seg_back;
    const u8* head = member_record(0);

    // A single member has nothing to merge, so it skips the evaluation and is drawn as a plain
    // draw with a null segment record. It counts under singles only and moves neither the segment
    // totals nor the log window.
    if (members == 1) {
        ++counts.singles;
        if (env.mode == 1 && head != nullptr && env.draw != nullptr) {
            const SegBackSaved saved{regs};
            ops_before_first_range();
            set_opener();
            if (env.enter != nullptr) {
                env.enter(env.context, nullptr, false, 0, 0);
            }
            env.draw(env.context, head);
            if (env.leave != nullptr) {
                env.leave(env.context);
            }
            saved.Restore(regs);
        }
        return true;
    }

    const u64 start = CpSplit::Tsc();
    // The evaluation runs in every mode, which is how a mode that draws nothing still gathers
    // refusal statistics. Without an evaluate callback or a readable head the reason is 11.
    u32 reason = env.evaluate != nullptr && head != nullptr
                     ? env.evaluate(env.context, payload, bytes, head)
                     : kSegRefuseOther;
    const u32 materials = SegBackRead<u32>(payload, MaterialCount);
    if (env.mode == 1 && reason == 0) {
        if (materials < 1 || materials > kSegMaxMaterials) {
            reason = kSegRefuseMaterials;
        } else if (materials > 1) {
            // The first member of a further material can be any member, so a segment with several
            // materials is accepted only when all the member records are carried.
            if (carried != members) {
                reason = kSegRefuseMaterials;
            }
            // Material 0 is the head's own, so reading starts at 1 and slots are one lower: three
            // materials fill slots 0 and 1. The first failure ends the loop and refuses the
            // segment.
            for (u32 m = 1; m < materials && reason == 0; ++m) {
                const u32 first = SegBackRead<u32>(payload, MaterialFirst + 4 * m);
                const u8* record = first < members ? member_record(first) : nullptr;
                if (record == nullptr || env.read_material == nullptr ||
                    !env.read_material(env.context, m - 1, record)) {
                    reason = kSegRefuseMaterials;
                }
            }
        }
    }
    bool replayed = false;
    if (env.mode == 1 && head != nullptr && env.draw != nullptr) {
        const SegBackSaved saved{regs};
        ops_before_first_range();
        set_opener();
        if (env.enter != nullptr) {
            // A segment already refused enters with a null record and no materials, so the head's
            // draw below stands for member 0 alone.
            env.enter(env.context, reason == 0 ? payload : nullptr, reason == 0, members - 1,
                      reason == 0 ? materials : 0);
        }
        env.draw(env.context, head);
        const u32 result = env.leave != nullptr ? env.leave(env.context) : 0;
        // The result word matters only if the segment was offered for replay; an earlier refusal
        // keeps its reason. 1 means replayed, 0 becomes reason 9, and another value is itself the
        // reason, so 5 stays 5.
        if (reason == 0) {
            replayed = result == 1;
            reason = result == 1 ? 0 : result == 0 ? kSegRefuseOpen : result;
        }
        // Member-by-member path. It walks the ops from the start, so each draw range sees the
        // state set by the ops before it; repeating those applied for the head just sets the same
        // values again.
        if (!replayed && carried == members) {
            ++counts.replayed_segments;
            for (u32 i = 0; i < n_ops; ++i) {
                const auto o = op(i);
                if (o[0] != kSegOpDraws) {
                    SegBackApplyOp(regs, o);
                    continue;
                }
                // The sum is made in 64 bits so that a large start and count can't wrap, and is
                // then cut to the member count. With 5 members, a range from 3 of length 4 ends at
                // 5 and draws members 3 and 4.
                const u64 last = std::min<u64>(u64{o[1]} + o[2], members);
                for (u32 j = o[1]; j < last; ++j) {
                    // Member 0 was already drawn as the head; drawing it here would draw it twice.
                    if (j == 0) {
                        continue;
                    }
                    const u8* record = member_record(j);
                    if (record == nullptr) {
                        continue;
                    }
                    const u8* entry = table + u64{MemberEntryBytes} * j;
                    // Word 2 of the table entry is the member's first index, scaled to bytes.
                    // First index 300 with 2-byte indices and base 0x10000 gives 0x10000 + 600 =
                    // 0x10258, which is split over the two base registers.
                    const u64 address = u64{SegBackRead<u32>(entry, 8)} * index_size + index_base;
                    regs.Set(kSegRegIndexBaseHi, static_cast<u32>(address >> 32));
                    regs.Set(kSegRegIndexBase, static_cast<u32>(address));
                    regs.Set(kSegRegNumIndices, SegBackRead<u32>(entry, 0));
                    regs.Set(kSegRegNumInstances, SegBackRead<u32>(entry, 4));
                    if (env.remaining != nullptr) {
                        // With 5 members, member 1 reports 3 still to come. The count goes back to
                        // 0 after the draw so that a later draw doesn't see a stale one.
                        env.remaining(env.context, members - 1 - j);
                    }
                    env.draw(env.context, record);
                    if (env.remaining != nullptr) {
                        env.remaining(env.context, 0);
                    }
                    ++counts.replayed_members;
                }
            }
        }
        saved.Restore(regs);
    }

    counts.cycles += CpSplit::Tsc() - start;
    ++counts.segments;
    counts.members += members;
    for (u32 i = 0; i < n_ops; ++i) {
        // Kinds above 3 are folded into the last counter to stay inside the four entries.
        ++counts.op_kinds[std::min<u32>(op(i)[0], 3)];
    }
    if (reason == 0) {
        ++counts.evaluated_ok;
        counts.extra_materials += materials > 1 ? materials - 1 : 0;
        ++counts.material_buckets[NativeSegMaterialBucket(materials)];
    } else {
        ++counts.refused;
        ++counts.refused_by[std::min(reason, kSegRefuseOther)];
        if (env.mode == 1 && counts.warned < kSegBackWarnings) {
            ++counts.warned;
            LOG_WARNING(Render, "NativeSegX refused segment {} ({} members, {} ops): reason {}", id,
                        members, n_ops, reason);
        }
    }
    if (!g_seg_back_first_logged) {
        // Single-member records returned earlier, so they can't use up this one-time line.
        g_seg_back_first_logged = true;
        LOG_INFO(Render, "{}", SegBackFirstLine(members, env.mode, reason, replayed));
    }
    SegBackMaybeLog(env.mode);
    return true;
}

// Compares the front's prediction with the back's registers, so it must run while they still hold
// the values of this member's draw. A segment id of 0 means that there is no prediction to
// compare, but the outcome is counted all the same.
void NativeSegBBack(const u8* record, const Regs& regs, u32 outcome, bool opener_mark) {
    SegBackCheckCounts& c = g_seg_back_checks;
    CpSplit::DrawRecordHead head;
    std::memcpy(&head, record, sizeof(head));
    if (head.segment_id != 0) {
        ++c.predicted;
        // An index type with either low bit set counts as 4-byte indices, otherwise 2-byte. An
        // index offset of 100 then adds 400 or 200 bytes to the base, whose lowest bit is masked
        // off.
        const u32 shift = (regs.reg_array[kSegRegIndexType] & 3) != 0 ? 2 : 1;
        const u64 base = u64{regs.reg_array[kSegRegIndexBaseHi]} << 32 |
                         (regs.reg_array[kSegRegIndexBase] & ~1u);
        const u64 real = (u64{head.draw.args.index_offset} << shift) + base;
        const u32 count = regs.reg_array[kSegRegNumIndices];
        // An instance register of 0 is taken as one instance, so a predicted count of 1 still
        // matches it.
        const u32 instances = std::max<u32>(regs.reg_array[kSegRegNumInstances], 1);
        if (real == head.segment_index_address && count == head.segment_index_count &&
            instances == head.segment_instance_count) {
            ++c.ok;
        } else {
            ++c.mismatch;
            if (c.mismatch <= kSegBackCheckWarnings) {
                LOG_WARNING(Render,
                            "NativeSegB back MISMATCH: segment {} member {} (slot {} ring {}): "
                            "index address predicted {:#x} real {:#x}, count {} / {}, instances "
                            "{} / {}",
                            head.segment_id, head.segment_member, head.native_tag_ring >> 28,
                            head.native_tag_index, head.segment_index_address, real,
                            head.segment_index_count, count, head.segment_instance_count,
                            instances);
            }
        }
    }
    if (outcome == 1 || outcome == 2) {
        ++c.legacy_join;
    } else if (outcome == 4 || outcome == 5) {
        ++c.ring_confirm;
    } else if (outcome == 3) {
        // Outcome 3 alone is split by the opener mark. Values outside 1 to 5 are counted as other.
        ++(opener_mark ? c.opener : c.generic);
    } else {
        ++c.other;
    }
    if ((++c.window_calls & 1023) != 0) {
        return;
    }
    const u64 now = SegBackNowNs();
    if (c.window_start == 0) {
        c.window_start = now;
        return;
    }
    if (now - c.window_start < kSegBackWindowNs) {
        return;
    }
    LOG_INFO(Render,
             "NativeSegB back: predicted members={} compare ok={} MISMATCH={} | handled today "
             "as: opener={} legacy_join={} ring_confirm={} generic={} other={}",
             c.predicted, c.ok, c.mismatch, c.opener, c.legacy_join, c.ring_confirm, c.generic,
             c.other);
    // Unlike the segment counters, this reset also clears the mismatch count, so the warning limit
    // starts afresh with each window.
    c = SegBackCheckCounts{};
    c.window_start = now;
}

} // namespace AmdGpu

// The command processor's back -----------------------------------------------------

namespace AmdGpu {

namespace {

// What the callbacks need, passed through the environment's untyped context pointer. It lives on
// the stack of ExecuteSegmentRecord, so a callback must not keep the pointer after the call.
struct SegBackLiverpool {
    Liverpool* self;
    const CpSplit::RecordHeader* header;
    RasterizerInterface* raster;
};

} // namespace

// Binds the generic executor to this processor. The lambdas capture nothing because the
// environment holds plain function pointers; all their state comes through the context.
void Liverpool::ExecuteSegmentRecord(const CpSplit::RecordHeader& header) {
    SegBackLiverpool context{this, &header, back_rasterizer};
    SegBackEnv env;
    env.regs = &back_regs->regs;
    env.mode = NativeRec::g_segx;
    env.context = &context;
    // Without a rasterizer these callbacks stay null. The executor then refuses a segment of
    // several members with reason 11, and in mode 1 passes the members one by one to the draw
    // callback.
    if (back_rasterizer != nullptr) {
        env.evaluate = [](void* c, const u8* record, u64 bytes, const u8* head) {
            return static_cast<SegBackLiverpool*>(c)->raster->NativeSegEvaluate(record, bytes,
                                                                                head);
        };
        env.read_material = [](void* c, u32 slot, const u8* member) {
            return static_cast<SegBackLiverpool*>(c)->raster->NativeSegReadMaterial(slot, member);
        };
        env.enter = [](void* c, const u8* record, bool replay, u32 remaining, u32 materials) {
            static_cast<SegBackLiverpool*>(c)->raster->NativeSegEnter(replay ? record : nullptr,
                                                                      remaining, materials);
        };
        env.leave = [](void* c) {
            return static_cast<SegBackLiverpool*>(c)->raster->NativeSegLeave();
        };
        env.remaining = [](void* c, u32 members) {
            static_cast<SegBackLiverpool*>(c)->raster->NativeSegRemaining(members);
        };
    }
    // Set with or without a rasterizer, since it goes through the processor's own draw-record
    // path. Each member runs under the segment record's header, as members have none of their own
    // here.
    env.draw = [](void* c, const u8* member) {
        auto* context = static_cast<SegBackLiverpool*>(c);
        context->self->ExecuteDrawRecord(*context->header, member);
    };
    ExecuteSegmentPayload(header.Payload(), header.PayloadBytes(), env);
}

} // namespace AmdGpu
