/*
 * Brackets each executed record between Before and After and sorts its cycles into parallel draws,
 * serial draws, seqpoints and other work. Before clears the per-draw notes, the record then runs
 * and fills them through the Note functions, and After reads them, so the two calls must surround
 * the record in that order. After also hands a draw's touched ranges to g_seg_events, which later
 * draws of the segment are tested against until SegClose empties it. The counters sit in one
 * unlocked block, reported and cleared by MtbLog from inside After.
 */
#include "video_core/amdgpu/diagnostics/mtb_census_log.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "common/switches.h"
#include "video_core/amdgpu/diagnostics/mtb_census.h"
#include "video_core/amdgpu/defs/pm4_cmds.h"

namespace AmdGpu::MtbCensus {

namespace {

using CpSplit::RecordHeader;
using CpSplit::RecordType;

constexpr u32 kMtbCensusExemptDma = 0x3022C;

bool MtbCensusIsDraw(const RecordHeader& header) {
    return header.Type() == RecordType::Draw || header.Type() == RecordType::Dispatch;
}

// An unchanged tick means nothing was submitted while the record ran. A pass counts as kept only
// within one tick: open on both sides with the tick going from 7 to 8, it adds to total alone. An
// ended pass counts whatever the tick did.
void MtbCensusNoteSeqpoint(Counters& c, u32 kind, const Sample& before, const Sample& after) {
    ++c.total[kind];
    if (before.tick == after.tick) {
        ++c.in_batch[kind];
        if (before.pass_open && after.pass_open) {
            ++c.pass_kept[kind];
        }
    }
    if (before.pass_open && !after.pass_open) {
        ++c.pass_ended[kind];
    }
}

// The seqpoint kind of a posted packet, or -1 for the exempt DMA_DATA form.
int MtbCensusPacketKind(const RecordHeader& header) {
    // Zero-filled because a payload may be shorter than five words; the copy is capped at what
    // exists.
    u32 words[5]{};
    std::memcpy(words, header.Payload(), std::min<u32>(header.PayloadBytes(), sizeof(words)));
    const PM4Header packet{words[0]};
    const u32 opcode = packet.Type() == PM4Type::Type3 ? static_cast<u32>(packet.Opcode()) : 0;
    // Tested before the compute flag, so the exempt form gives -1 from either source.
    if (opcode == 0x50 && header.PayloadBytes() >= sizeof(words) &&
        words[4] == kMtbCensusExemptDma) {
        return -1;
    }
    // Compute packets all go to kind 4 whatever their opcode, so kinds 0 to 3 count the rest only.
    if ((header.flags & CpSplit::kPacketFromCompute) != 0) {
        return 4;
    }
    switch (opcode) {
    case 0x37:
        return 0;
    case 0x47:
        return 1;
    case 0x48:
        return 2;
    case 0x50:
        return 3;
    default:
        return 4;
    }
}

std::string MtbCensusTable(const std::array<u64, kSeqpointKinds>& t) {
    return fmt::format("{}/{}/{}/{}/{}/{}", t[0], t[1], t[2], t[3], t[4], t[5]);
}

} // namespace

Counters& Block() {
    static Counters counters;
    return counters;
}

// The variable is read once, on the first call. "0b1000000" gives 64, "0x40" gives 64 and "010"
// gives 8, since base 0 takes a leading zero as octal. Text that does not parse gives 0 and so
// 128.
u32 SegmentLength() {
    static const u32 length = [] {
        const char* text = Common::Switch::Env("ORVANE_MTB_SEGMENT");
        const unsigned long value = text == nullptr ? 0
                                    : (text[0] == '0' && (text[1] == 'b' || text[1] == 'B'))
                                        ? std::strtoul(text + 2, nullptr, 2)
                                        : std::strtoul(text, nullptr, 0);
        return value == 0 || value > 0xFFFFFFFFul ? 128u : static_cast<u32>(value);
    }();
    return length;
}

void SegClose() {
    Counters& c = Block();
    // An empty segment is not counted, so seqpoints in a row do not pull down the mean length.
    if (c.seg_draws != 0) {
        c.segment_draws += c.seg_draws;
        ++c.segments;
        c.bailed_segments += c.seg_bailed ? 1 : 0;
    }
    c.seg_draws = 0;
    c.seg_bailed = false;
    c.seg_dependent = false;
    g_seg_events.clear();
}

void Before(const RecordHeader& header) {
    // A full segment is closed by the next draw, not by the one that fills it: with a length of
    // 128, draw 129 closes it. This must precede the draw's execution, because NoteRead compares
    // its reads with g_seg_events as it runs.
    if (MtbCensusIsDraw(header) && Block().seg_draws >= SegmentLength()) {
        SegClose();
    }
    g_draw_event = None;
    g_draw_dependent = false;
    g_draw_events.clear();
}

void After(const RecordHeader& header, u64 cycles, const Sample& before, const Sample& after) {
    Counters& c = Block();
    c.submits += after.tick - before.tick;
    switch (header.Type()) {
    case RecordType::ClearState:
    case RecordType::EpochBump:
    case RecordType::TaskDone:
        ++c.bookkeeping;
        c.other_cycles += cycles;
        break;
    case RecordType::Draw:
    case RecordType::Dispatch:
        ++c.draws;
        ++c.seg_draws;
        c.tick_reads += after.tick_reads - before.tick_reads;
        if (g_draw_dependent) {
            ++c.dependent_draws;
            if (!c.seg_dependent) {
                c.seg_dependent = true;
                ++c.segments_with_dependent;
            }
        }
        // The tail starts with the first dependent draw itself: if the 4th of 10 draws is the
        // first, 7 are added.
        if (g_draw_dependent || c.seg_dependent) {
            ++c.tail_draws;
        }
        // Appended only once the draw has run, so a draw is never dependent on its own events.
        g_seg_events.insert(g_seg_events.end(), g_draw_events.begin(), g_draw_events.end());
        // After a bail the rest of the segment is serial, even draws without an event. With 5
        // draws and the first event in the 3rd, 2 are parallel and 3 serial, and first_bails grows
        // by one.
        if (c.seg_bailed) {
            c.serial_cycles += cycles;
        } else if (g_draw_event != None) {
            c.seg_bailed = true;
            ++c.first_bails[std::min<u32>(g_draw_event, kEvents - 1)];
            c.serial_cycles += cycles;
        } else {
            ++c.parallel_draws;
            c.parallel_cycles += cycles;
        }
        // The mask works as a modulo because kLogEvery is a power of two.
        if ((c.draws & (kLogEvery - 1)) == 0) {
            MtbLog();
        }
        break;
    case RecordType::Packet: {
        const int kind = MtbCensusPacketKind(header);
        // The exempt DMA leaves the segment open, so draws on both sides of it share one.
        if (kind < 0) {
            ++c.dma_noop;
            c.other_cycles += cycles;
            break;
        }
        c.seqpoint_cycles += cycles;
        ++c.seqpoints;
        SegClose();
        MtbCensusNoteSeqpoint(c, static_cast<u32>(kind), before, after);
        break;
    }
    case RecordType::Callable:
        c.seqpoint_cycles += cycles;
        ++c.seqpoints;
        SegClose();
        MtbCensusNoteSeqpoint(c, 5, before, after);
        break;
    default:
        c.other_cycles += cycles;
        break;
    }
    g_draw_event = None;
}

// The floors of 1 avoid dividing by zero in an empty window. The speed-up is 1 / (m / K + 1 - m),
// with m the parallel share of cycles: m = 0.6 gives 1.43x for two threads and 1.82x for four.
// b[0] is left out because After never counts None.
std::string CensusLine(const Counters& c, u32 segment) {
    const double n = static_cast<double>(std::max<u64>(c.draws, 1));
    const double s = static_cast<double>(std::max<u64>(c.segments, 1));
    const u64 total = c.parallel_cycles + c.serial_cycles + c.seqpoint_cycles + c.other_cycles;
    const auto share = [total](u64 cycles) {
        return total == 0 ? 0.0 : 100.0 * static_cast<double>(cycles) / static_cast<double>(total);
    };
    const double m =
        total == 0 ? 0.0 : static_cast<double>(c.parallel_cycles) / static_cast<double>(total);
    const auto& b = c.first_bails;
    return fmt::format(
        "MtbCensus: segment={} draws={} parallel_draws={} ({:.1f}%) segments={} mean_len={:.1f} "
        "bailed={:.1f}% seqpoints={} dma_noop={} bookkeeping={} | cycles: parallel {:.1f}% "
        "serial_draws {:.1f}% seqpoints {:.1f}% other {:.1f}% | Amdahl K=2 {:.2f}x K=4 {:.2f}x | "
        "first bails: buf_create={} buf_delete={} buf_upload={} img_register={} "
        "img_unregister={} img_upload={} stream_alloc={} occlusion={} img_invalidate={} | v3: "
        "dependent_draws={} ({:.2f}%) segments_with_dependent={} ({:.1f}%) "
        "tail_draws_from_first_dependent={} ({:.1f}%) invalidate_hits={}",
        segment, c.draws, c.parallel_draws, 100.0 * static_cast<double>(c.parallel_draws) / n,
        c.segments, static_cast<double>(c.segment_draws) / s,
        100.0 * static_cast<double>(c.bailed_segments) / s, c.seqpoints, c.dma_noop, c.bookkeeping,
        share(c.parallel_cycles), share(c.serial_cycles), share(c.seqpoint_cycles),
        share(c.other_cycles), 1.0 / (m / 2 + (1 - m)), 1.0 / (m / 4 + (1 - m)), b[1], b[2], b[3],
        b[4], b[5], b[6], b[7], b[8], b[9], c.dependent_draws,
        100.0 * static_cast<double>(c.dependent_draws) / n, c.segments_with_dependent,
        100.0 * static_cast<double>(c.segments_with_dependent) / s, c.tail_draws,
        100.0 * static_cast<double>(c.tail_draws) / n, g_invalidate_hits);
}

std::string P1dLine(const Counters& c) {
    const double n = static_cast<double>(std::max<u64>(c.draws, 1));
    return fmt::format("MtbP1d: draws={} submits={} tick_reads_per_draw={:.2f} | seqpoints by kind "
                       "[write_data/eop/eos/dma/other_pkt/call] total={} in_batch={} "
                       "pass_kept={} pass_ended={}",
                       c.draws, c.submits, static_cast<double>(c.tick_reads) / n,
                       MtbCensusTable(c.total), MtbCensusTable(c.in_batch),
                       MtbCensusTable(c.pass_kept), MtbCensusTable(c.pass_ended));
}

void MtbLog() {
    Counters& c = Block();
    if (Common::Log::ShouldLog(Common::Log::Level::Info)) {
        LOG_INFO(Render, "{}", CensusLine(c, SegmentLength()));
        LOG_INFO(Render, "{}", P1dLine(c));
    }
    // Cleared only after CensusLine has read it, and even when nothing is logged.
    g_invalidate_hits = 0;
    Counters fresh{};
    // The open segment outlives the window. Keeping its flags stops it from being counted as
    // bailed or dependent a second time, and its draws enter segment_draws in the window where it
    // closes.
    fresh.seg_draws = c.seg_draws;
    fresh.seg_bailed = c.seg_bailed;
    fresh.seg_dependent = c.seg_dependent;
    c = fresh;
}

} // namespace AmdGpu::MtbCensus
