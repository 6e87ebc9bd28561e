// The shadow parse's events and their comparison.
#include "video_core/amdgpu/lean/lean_events.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "video_core/amdgpu/lean/lean_parse.h"
#include "video_core/amdgpu/lean/lean_pool.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/amdgpu/channel/split_records.h"

namespace AmdGpu::Lean {

namespace {

// The caps below bound the log only; the counters they are tested against keep rising past them.
constexpr u64 kEventParityLines = 8;
constexpr u64 kEventBadLines = 24;
constexpr u32 kEventUserDataDumps = 6;
constexpr u64 kEventPacketDumps = 3;
constexpr u64 kEventListMost = 96;
// Strides with which EventsOfDraw steps through the attributes and then the bindings of the vertex
// inputs.
constexpr u32 kEventAttributeBytes = 32;
constexpr u32 kEventBindingBytes = 16;
// The user-data registers of the pixel stage and of the vertex stage.
constexpr u32 kEventPixelUserData = 0x2C0C;
constexpr u32 kEventVertexUserData = 0x2C4C;
constexpr u32 kEventShaderStagesEnable = 0xA2D5;
// Stands in for the register value when a user-data slot lies past the 16 registers of a stage.
constexpr u32 kEventUnknownRegister = 0xDEADBEEF;

// Reads by copy, so the offset needs no alignment. A field that is not wholly inside the payload
// reads as zero, which lets a short record still give its head events.
template <typename T>
T EventRead(const u8* payload, u64 bytes, u64 offset) {
    T value{};
    if (offset + sizeof(T) <= bytes) {
        std::memcpy(&value, payload + offset, sizeof(T));
    }
    return value;
}

// Flattens a draw record in a fixed order: six head events, the bound stages, then the vertex
// inputs. The order matters because Compare matches the lists by position. A short head, too many
// stages or stage blocks that ReadStages refuses end the list early and keep the events already
// appended.
void EventsOfDraw(std::vector<u64>& list, const u8* payload, u64 bytes) {
    using CpSplit::DrawRecordHead;
    const auto u8_at = [&](u64 at) { return u64{EventRead<u8>(payload, bytes, at)}; };
    const auto u32_at = [&](u64 at) { return u64{EventRead<u32>(payload, bytes, at)}; };
    const auto u64_at = [&](u64 at) { return EventRead<u64>(payload, bytes, at); };
    list.push_back(Event(kEventDrawPipeline, u64_at(56)));
    // Packs five fields into one value: bytes 0, 1, 40 and 41 holding 1, 0, 4 and 0 with 3 in the
    // dword at 4 give 0x30011.
    list.push_back(Event(kEventDrawArgs, u8_at(0) | (u8_at(1) << 1) | (u8_at(40) << 2) |
                                             (u8_at(41) << 10) | (u32_at(4) << 16)));
    list.push_back(Event(kEventDrawEpoch, u64_at(64)));
    // The upper field is cut to 24 bits so that, with the full 32-bit lower one, it fits the 56
    // value bits of an event.
    list.push_back(Event(kEventDrawNative, ((u32_at(112) & 0xFFFFFF) << 32) | u32_at(116)));
    list.push_back(Event(kEventDrawAddress, u64_at(80)));
    const u32 stage_count = static_cast<u32>(u32_at(88));
    // Of the qword at 72 only whether it is zero goes in, so two records with different nonzero
    // values there compare equal.
    list.push_back(Event(kEventDrawShape, (u64{stage_count & 0xFFFFFF} << 32) | (u32_at(92) << 8) |
                                              (u64_at(72) != 0 ? 1 : 0)));
    if (bytes < sizeof(DrawRecordHead)) {
        return;
    }
    CpSplit::BoundStages stages{};
    const u8* blocks = payload + sizeof(DrawRecordHead);
    const u64 block_bytes = bytes - sizeof(DrawRecordHead);
    // The count comes from the payload and is bounded before ReadStages fills the fixed array. The
    // returned pointer is the end of the stage blocks, where the vertex inputs begin.
    const u8* end = stage_count <= CpSplit::kStageSlots
                        ? CpSplit::ReadStages(blocks, block_bytes, stage_count, stages)
                        : nullptr;
    if (end == nullptr) {
        return;
    }
    for (u32 t = 0; t < CpSplit::kStageSlots; ++t) {
        const CpSplit::BoundStage& stage = stages[t];
        if (stage.info == nullptr) {
            continue;
        }
        // The info's address identifies the stage, so both parses agree only when they hold the
        // same info object, not an equal copy. The slot index goes in from bit 48, which relies on
        // addresses staying below that bit; UserDataDump reads it back from there.
        list.push_back(Event(kEventStage, reinterpret_cast<uintptr_t>(stage.info) | u64{t} << 48));
        list.push_back(Event(kEventStageBase, stage.pgm_base));
        // The sizes go before the words, so a stage with a word missing differs here rather than
        // at some later, shifted event.
        list.push_back(
            Event(kEventStageCounts, (u64{stage.user_data.size()} << 32) | stage.flat.size()));
        for (const u32 word : stage.user_data) {
            list.push_back(Event(kEventUserData, word));
        }
        for (const u32 word : stage.flat) {
            list.push_back(Event(kEventFlat, word));
        }
    }
    const u32 inputs_bytes = static_cast<u32>(u32_at(96));
    if (inputs_bytes == 0) {
        return;
    }
    const u64 inputs_at = static_cast<u64>(end - payload);
    const u8* inputs = end;
    const u64 left = bytes - inputs_at;
    // The declared size is clamped to the bytes left in the record. The loops below then stop at
    // the last whole entry even if the counts in the head promise more.
    const u64 have = std::min<u64>(inputs_bytes, left);
    const u32 attributes = EventRead<u32>(inputs, have, 0);
    const u32 bindings = EventRead<u32>(inputs, have, 4);
    list.push_back(Event(kEventVertexInputs, (u64{attributes & 0xFFFFFF} << 32) | bindings));
    u64 at = sizeof(CpSplit::VertexInputsHead);
    for (u32 i = 0; i < attributes && at + kEventAttributeBytes <= have;
         ++i, at += kEventAttributeBytes) {
        const auto r32 = [&](u64 o) { return u64{EventRead<u32>(inputs, have, at + o)}; };
        list.push_back(Event(kEventAttribute0, ((r32(0) & 0xFFFFFF) << 32) | r32(4)));
        list.push_back(Event(kEventAttribute1,
                             (r32(8) << 16) | (u64{EventRead<u8>(inputs, have, at + 12)} << 8) |
                                 EventRead<u8>(inputs, have, at + 13)));
        list.push_back(Event(kEventAttribute2, EventRead<u64>(inputs, have, at + 16)));
        list.push_back(
            Event(kEventAttribute3, (r32(24) << 16) | EventRead<u16>(inputs, have, at + 28)));
    }
    // The offset carries on from the attribute loop: after 2 attributes the bindings start 64
    // bytes past the head.
    for (u32 i = 0; i < bindings && at + kEventBindingBytes <= have;
         ++i, at += kEventBindingBytes) {
        list.push_back(Event(kEventBinding0, EventRead<u64>(inputs, have, at)));
        list.push_back(Event(kEventBinding1, EventRead<u64>(inputs, have, at + 8)));
    }
}

// Prints the events from first up to but not including end; an end past the list is cut to its
// size.
std::string EventList(std::span<const u64> events, u64 first, u64 end) {
    std::string text;
    for (u64 j = first; j < end && j < events.size(); ++j) {
        text += fmt::format(" {:x}", events[j]);
    }
    return text;
}

// Rebuilds the registers up to the difference and names the user-data word
// that differs.
void UserDataDump(const JobSlot& slot, std::span<const u64> front, std::span<const u64> worker,
                  u64 i, u64 n) {
    auto regs = std::make_unique<Regs>();
    u32 at = 0;
    // The snapshot holds the three register blocks back to back: dwords 0 to 4095, 4096 to 5119
    // and 5120 to 6143.
    for (const auto [first, count] :
         {std::pair{kConfigRegBase, 4096u}, {kContextRegBase, 1024u}, {kUconfigRegBase, 1024u}}) {
        std::memcpy(&(*regs)[first], slot.snapshot.data() + at, count * 4);
        at += count;
    }
    s32 stage = -1;
    s64 first_user = -1;
    // Both lists are equal before event i, so replaying the front's part gives the register state
    // both parses should have seen. A stage event resets first_user because slots are counted from
    // the first user-data word of the latest stage.
    for (u64 k = 0; k < i; ++k) {
        const u64 event = front[k];
        const u8 kind = static_cast<u8>(event >> 56);
        if (kind == kEventStage) {
            stage = static_cast<s32>((event >> 48) & 0xFF);
            first_user = -1;
        } else if (kind == kEventClearState) {
            regs->SetDefaults();
        } else if (kind == kEventRegister) {
            const u32 reg = static_cast<u32>((event >> 32) & 0xFFFFFF);
            if (reg < kNumRegs) {
                (*regs)[reg] = static_cast<u32>(event);
            }
        } else if (first_user < 0 && kind == kEventUserData) {
            first_user = static_cast<s64>(k);
        }
    }
    const u32 base = stage == 0 ? kEventPixelUserData : kEventVertexUserData;
    u64 user_slot = 0;
    u32 truth = (*regs)[base];
    // Without an earlier user-data word in this stage, event i is itself slot 0. Otherwise the
    // distance gives the slot: a first word at event 40 and a difference at event 43 mean slot 3,
    // read from base + 3.
    if (first_user >= 0) {
        user_slot = i - static_cast<u64>(first_user);
        truth =
            user_slot < 16 ? (*regs)[base + static_cast<u32>(user_slot)] : kEventUnknownRegister;
    }
    const u32 f = static_cast<u32>(front[i]);
    const u32 w = static_cast<u32>(worker[i]);
    const u32 stages = (*regs)[kEventShaderStagesEnable];
    LOG_WARNING(Render,
                "Lean verify user data: DCB {} event {}: stages_en {:#x} ({}) logical stage {} "
                "user-data slot {}: TRUE (registers) {:#x} front {:#x} worker {:#x} -> {}",
                slot.job, i, stages, stages == 0 ? "plain Vs" : "NOT plain Vs", stage, user_slot,
                truth, f, w,
                truth == f   ? "worker wrong"
                : truth == w ? "FRONT wrong"
                             : "neither");
    // Shows up to 24 events before the difference and 3 after it: i = 30 with n = 100 prints
    // events 6 to 33.
    const u64 from = i >= 24 ? i - 24 : 0;
    const u64 to = std::min(n, i + 4);
    LOG_WARNING(Render, "Lean verify user data: DCB {} front around:{}", slot.job,
                EventList(front, from, to));
    LOG_WARNING(Render, "Lean verify user data: DCB {} worker around:{}", slot.job,
                EventList(worker, from, to));
}

} // namespace

void EventSink(std::vector<u64>& list, const CpSplit::RecordHeader& header) {
    const u8* payload = header.Payload();
    const u64 bytes = header.PayloadBytes();
    switch (header.Type()) {
    case CpSplit::RecordType::RegWrites:
        return; // the channel appends kind 1 itself
    case CpSplit::RecordType::ClearState:
        list.push_back(Event(kEventClearState, 0));
        return;
    case CpSplit::RecordType::Extent:
        list.push_back(
            Event(kEventExtent, (u64{EventRead<u32>(payload, bytes, 0) & 0xFFFFFF} << 32) |
                                    EventRead<u32>(payload, bytes, 4)));
        return;
    case CpSplit::RecordType::EpochBump:
        list.push_back(Event(kEventEpoch, EventRead<u32>(payload, bytes, 0)));
        return;
    case CpSplit::RecordType::Draw:
        EventsOfDraw(list, payload, bytes);
        return;
    case CpSplit::RecordType::Packet:
        // Only the record's size and first payload dword are kept, so packets that differ further
        // in compare equal.
        list.push_back(Event(kEventPacket, (u64{header.size & 0xFFFFFF} << 32) |
                                               EventRead<u32>(payload, bytes, 0)));
        return;
    default:
        list.push_back(Event(kEventOther, header.type));
        return;
    }
}

CompareStats& GlobalCompareStats() {
    static CompareStats stats;
    return stats;
}

// Walks the buffer header by header and reads no further than the smaller of end and the buffer's
// size. Filler is gathered in pads and printed only when another packet follows, so trailing
// filler leaves no text.
std::string PacketDump(std::span<const u32> dcb, u64 end) {
    std::string text;
    u32 pads = 0;
    end = std::min<u64>(end, dcb.size());
    for (u64 i = 0; i < end;) {
        const u32 header = dcb[i];
        const u32 type = header >> 30;
        if (type == 2) {
            ++pads;
            ++i;
            continue;
        }
        if (pads != 0) {
            text += fmt::format(" pad{}", pads);
            pads = 0;
        }
        // Only the lengths of type-2 and type-3 packets are known here, so the walk cannot step
        // over another type and ends.
        if (type != 3) {
            text += fmt::format(" {}:type{}", i, type);
            break;
        }
        const u32 opcode = (header >> 8) & 0xFF;
        const u32 count = (header >> 16) & 0x3FFF;
        text += fmt::format(" {}:{:#x}", i, opcode);
        // The offset dword may lie at end or beyond, so it is checked against the whole buffer. It
        // is the first body dword, which leaves exactly count register values after it.
        if ((opcode == 0x69 || opcode == 0x76 || opcode == 0x79) && i + 1 < dcb.size()) {
            text += fmt::format("[{:#x}x{}]", dcb[i + 1] & 0xFFFF, count);
        }
        // A type-3 packet is its header and count + 1 body dwords: one at index 10 with count 2
        // puts the next header at 14.
        i += u64{count} + 2;
    }
    return text;
}

// Counts the parse itself for each job first. Then a job with a changed buffer leaves as
// lag_excluded, one without a usable mark as no_mark, and the rest are compared, so each job lands
// in exactly one of these three counters.
CompareOutcome Compare(JobSlot& slot, CompareStats& stats) {
    CompareOutcome out;
    const std::vector<u64>& front = slot.front_events;
    const std::vector<u64>& worker = slot.worker_events;
    const ParseResult& r = slot.result;
    // How many front events stand before the worker's stop.
    bool marked = true;
    u64 c = front.size();
    // A worker that stopped early covers only a prefix of the front's list. A mark pairs a dword
    // position with the number of front events up to it: a stop at dword 120 with the mark {120,
    // 37} limits the comparison to 37 events. Without a mark at exactly that position the prefix
    // length is unknown.
    if (r.stop_position < slot.dwords) {
        const auto mark = std::ranges::find_if(
            slot.front_marks, [&](const auto& m) { return m.first == r.stop_position; });
        marked = mark != slot.front_marks.end();
        c = marked ? std::min<u64>(mark->second, front.size()) : 0;
    }
    stats.packets.fetch_add(r.packets, std::memory_order_relaxed);
    stats.other.fetch_add(r.other_packets, std::memory_order_relaxed);
    stats.draws.fetch_add(r.draws, std::memory_order_relaxed);
    for (const u64 event : worker) {
        if ((event >> 56) == kEventEpoch) {
            stats.epoch_events.fetch_add(1, std::memory_order_relaxed);
            ++out.epoch_events;
            // Bit 8 tells a recorded opcode of 0 from no epoch event: 0x10 is kept as 0x110 and 0
            // as 0x100.
            if (out.first_epoch == 0) {
                out.first_epoch = static_cast<u32>(event & 0xFF) | 0x100;
            }
            // A failed exchange overwrites expected, so it starts from zero for each event; only
            // the first epoch event to reach these stats is stored.
            u32 expected = 0;
            stats.first_epoch.compare_exchange_strong(expected, (event & 0xFF) | 0x100,
                                                      std::memory_order_relaxed);
        }
    }
    const u32 stop = static_cast<u32>(r.stop);
    stats.stops[std::min(stop, 31u)].fetch_add(1, std::memory_order_relaxed);
    if (IsStaticStop(r.stop)) {
        out.parity_changed = slot.changed != 0;
        out.parity_unchanged = slot.changed == 0;
        if (slot.changed != 0) {
            // The old value plus one is this job's own number, so exactly the first eight are
            // logged even when several threads compare at once.
            stats.parity_changed.fetch_add(1, std::memory_order_relaxed);
        } else if (stats.parity_unchanged.fetch_add(1, std::memory_order_relaxed) + 1 <=
                   kEventParityLines) {
            LOG_WARNING(Render,
                        "Lean PARITY (buffer unchanged): DCB {} worker stop {} at dw {} (opcode "
                        "{:#x}), chain cut {} of {} dw",
                        slot.job, StopName(r.stop), r.stop_position, r.opcode, slot.cut,
                        slot.dwords);
        }
    }
    if (r.stop != Stop::Cut && r.stop != Stop::End) {
        stats.stop_opcodes[r.opcode & 0xFF].fetch_add(1, std::memory_order_relaxed);
    }
    // The two parses may have read different words from a changed buffer, so a difference would
    // prove nothing. The parity counts above are already taken and include such jobs.
    if (slot.changed != 0) {
        stats.lag_excluded.fetch_add(1, std::memory_order_relaxed);
        out.lag_excluded = true;
        return out;
    }
    if (!marked) {
        stats.no_mark.fetch_add(1, std::memory_order_relaxed);
        out.no_mark = true;
        return out;
    }
    stats.compared.fetch_add(1, std::memory_order_relaxed);
    stats.worker_events.fetch_add(worker.size(), std::memory_order_relaxed);
    out.compared = true;
    out.worker_events = worker.size();
    const u64 n = std::min<u64>(worker.size(), c);
    u64 i = 0;
    while (i < n && front[i] == worker[i]) {
        ++i;
    }
    // The lists match only if both run out together. With c = 12 and 10 matching worker events, i
    // stops at 10 and the front's event 10 is reported as the difference.
    if (i == c && i == worker.size()) {
        return out;
    }
    const u64 f = i < c ? front[i] : 0;
    const u64 w = i < worker.size() ? worker[i] : 0;
    // The difference is filed under the front's kind, or the worker's once the front's part has
    // run out: a front register write against a worker draw pipeline counts as kind 1.
    const u64 v = i < c ? f : w;
    stats.first_kinds[(v >> 56) & 0x1F].fetch_add(1, std::memory_order_relaxed);
    out.bad = true;
    out.first_kind = static_cast<u32>((v >> 56) & 0x1F);
    const u64 bad = stats.bad.fetch_add(1, std::memory_order_relaxed) + 1;
    if (bad <= kEventBadLines) {
        LOG_WARNING(Render,
                    "Lean verify: DCB {} differs at event {} of front {} / worker {}: front "
                    "{:#018x} worker {:#018x} (span {} packets {} draws, stop {})",
                    slot.job, i, c, worker.size(), f, w, r.packets, r.draws, stop);
    }
    // UserDataDump reads both lists at i, so i must be inside both. The dump counter comes last in
    // the test and rises only for user-data differences.
    if (i < n && (front[i] >> 56) == kEventUserData &&
        stats.user_data_dumps.fetch_add(1, std::memory_order_relaxed) < kEventUserDataDumps) {
        UserDataDump(slot, front, worker, i, n);
    }
    if (bad <= kEventPacketDumps) {
        // The end is exclusive, so one is added to include the packet the worker stopped at;
        // widening first keeps that sum from wrapping.
        const u64 end = std::min<u64>(u64{r.stop_position} + 1, slot.dwords);
        LOG_WARNING(Render, "Lean verify dump DCB {}: packets (end_dw {}):{}", slot.job,
                    r.stop_position,
                    slot.dcb != nullptr ? PacketDump({slot.dcb, slot.dwords}, end) : "");
        LOG_WARNING(Render, "Lean verify dump DCB {}: front:{}", slot.job,
                    EventList(front, 0, std::min(c, kEventListMost)));
        LOG_WARNING(Render, "Lean verify dump DCB {}: worker:{}", slot.job,
                    EventList(worker, 0, std::min<u64>(worker.size(), kEventListMost)));
    }
    return out;
}

void CompareGlobal(JobSlot& slot) {
    // Compare adds to the process totals and also returns this job's share, which is what feeds
    // the window's counters below. Its flags add as 0 or 1.
    const CompareOutcome out = Compare(slot, GlobalCompareStats());
    // The job's share of the statistics window.
    using LeanStats::Front;
    using LeanStats::Parity;
    const ParseResult& r = slot.result;
    LeanStats::g_front.Add(Front::WorkerPackets, r.packets);
    LeanStats::g_front.Add(Front::WorkerDrawsCover, r.draws);
    LeanStats::g_front.Add(Front::EpochBumpsInSpans, out.epoch_events);
    if (out.first_epoch != 0) {
        LeanStats::g_front.First(Front::FirstEpochOpcode, out.first_epoch);
    }
    LeanStats::g_front.Add(Front::SpansCompared, out.compared);
    LeanStats::g_front.Add(Front::SpansBad, out.bad);
    LeanStats::g_front.Add(Front::SpanEvents, out.worker_events);
    LeanStats::g_front.Add(Front::SpanNoMark, out.no_mark);
    LeanStats::g_parity.Add(Parity::BreaksUnchanged, out.parity_unchanged);
    LeanStats::g_parity.Add(Parity::BreaksChanged, out.parity_changed);
    LeanStats::g_parity.Add(Parity::LagExcluded, out.lag_excluded);
    // Stop values beyond the table fall into its last entry instead of indexing past it.
    LeanStats::g_stops.Add(std::min(static_cast<u32>(r.stop), LeanStats::kStopValues - 1));
    if (r.stop != Stop::Cut && r.stop != Stop::End) {
        LeanStats::g_other_stop_opcodes.Add(r.opcode & 0xFF);
    }
    // Without a difference first_kind is still 0 and would be counted as a kind, so bad is tested
    // first.
    if (out.bad && out.first_kind < LeanStats::kDiffKinds) {
        LeanStats::g_bad_by_kind.Add(out.first_kind);
    }
}

// Each counter is loaded on its own, so while comparisons run the four figures may not belong to
// the same moment.
std::string CompareSummary(const CompareStats& stats) {
    return fmt::format("worker spans compared {} BAD {} (events {}, no mark {})",
                       stats.compared.load(), stats.bad.load(), stats.worker_events.load(),
                       stats.no_mark.load());
}

} // namespace AmdGpu::Lean
