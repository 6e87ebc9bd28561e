/*
 * Sums up what the back's records contribute to each DCB and prints the totals one window at a
 * time. DcbBegin folds the previous DCB into the window and opens the next; the record methods
 * then add to the open DCB, each ending in Note, which books the ticks and content bits. A DCB
 * therefore reaches the window's class counts only when the following begin record arrives. All
 * state is plain and unlocked, so the calls must come from one thread.
 */
#include "video_core/amdgpu/cp/a1_census.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "video_core/amdgpu/defs/pm4_cmds.h"
#include "video_core/amdgpu/cp/rasterizer_interface.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/amdgpu/channel/split_records.h"

namespace AmdGpu {

namespace {

using CpSplit::RecordHeader;

// The reason texts by code; the last code (O) takes every other text.
constexpr std::array<std::string_view, kA1ReasonCodes - 1> kA1ReasonTexts{
    "colour: peek says single draw",
    "not indexed",
    "NativeOpen failed",
    "colour: no variant for this vertex description",
};

// Printed for the map's empty key, when a DCB's first generic draw gave no text.
constexpr std::string_view kA1NoReason = "(none: not indexed / no native branch)";

// The exempt DMA_DATA form's fifth dword.
constexpr u32 kA1ExemptDmaWord = 0x3022C;
constexpr u32 kA1DmaDataOpcode = 0x50;

// Nominal TSC ticks per nanosecond when no time has passed.
constexpr double kA1NominalRate = 3.5;

u64 A1SteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// Also serves for plain averages in Lines, such as draws per DCB; a zero divisor gives 0, not a
// NaN or infinity.
double A1Share(u64 part, u64 whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// Letters of the bits of `bits`, one per bit in order, empty for a clear
// bit.
std::string A1Letters(u32 bits, std::string_view letters) {
    std::string out;
    // Bits 0 and 4 with "GIDSM" give "GM".
    for (size_t i = 0; i < letters.size(); ++i) {
        if ((bits >> i) & 1) {
            out += letters[i];
        }
    }
    return out;
}

} // namespace

// Matches the whole text, so a reason worded differently falls into code 4, as does an empty one.
// The order of the texts must agree with the letters "PNFVO" in Lines.
u32 A1ReasonCode(std::string_view reason) {
    for (u32 code = 0; code < kA1ReasonTexts.size(); ++code) {
        if (reason == kA1ReasonTexts[code]) {
            return code;
        }
    }
    return kA1ReasonCodes - 1;
}

// Upper bounds are exclusive: 15 draws give bucket 1 and 16 give bucket 2. The result indexes the
// seven slots of draws_hist.
u32 A1DrawsBucket(u64 draws) {
    if (draws == 0) {
        return 0;
    }
    if (draws < 16) {
        return 1;
    }
    if (draws < 64) {
        return 2;
    }
    if (draws < 128) {
        return 3;
    }
    if (draws < 256) {
        return 4;
    }
    return draws < 512 ? 5 : 6;
}

// Leads 0 to 2 each have a bucket of their own (1 to 3), and wider ones share: 3 and 4 give bucket
// 4, 17 and more bucket 7.
u32 A1LeadBucket(s64 lead) {
    if (lead < 0) {
        return 0;
    }
    if (lead <= 2) {
        return static_cast<u32>(lead) + 1;
    }
    if (lead <= 4) {
        return 4;
    }
    if (lead <= 8) {
        return 5;
    }
    return lead <= 16 ? 6 : 7;
}

A1Clocks A1RealClocks() {
    return {&A1SteadyNs, &CpSplit::Tsc};
}

// The record's size is tested before PayloadBytes is asked for, and 20 bytes are needed because
// the fifth dword is read.
bool A1ExemptDma(const RecordHeader& header) {
    if ((header.flags & CpSplit::kPacketFromCompute) != 0 || header.size < sizeof(RecordHeader) ||
        header.PayloadBytes() < 20) {
        return false;
    }
    u32 words[5];
    std::memcpy(words, header.Payload(), sizeof(words));
    const PM4Header packet{words[0]};
    return packet.Type() == PM4Type::Type3 &&
           static_cast<u32>(packet.Opcode()) == kA1DmaDataOpcode && words[4] == kA1ExemptDmaWord;
}

A1Census::A1Census(A1Clocks clocks_) : clocks{clocks_} {}

// Reached from both DcbBegin and Note, so whichever record comes first starts the window's clocks.
// The snapshot buffer is allocated once here and outlives the windows.
void A1Census::Start() {
    if (started) {
        return;
    }
    started = true;
    window.window_start = clocks.steady_ns();
    window.window_tsc = clocks.tsc();
    entry_snapshot = std::make_unique<u32[]>(kA1SnapshotDwords);
}

void A1Census::CloseDcb() {
    A1CensusWindow& w = window;
    ++w.dcbs;
    w.draws += dcb.draws;
    w.native += dcb.native_draws;
    w.max_draws = std::max<u64>(w.max_draws, dcb.draws);
    // Empty DCBs stop here: their content and cycles enter no class, which is why Lines takes its
    // DCB shares from the non-empty count.
    if (dcb.draws == 0) {
        ++w.empty_dcbs;
        ++w.draws_hist[0];
        return;
    }
    ++w.draws_hist[A1DrawsBucket(dcb.draws)];
    A1ContentCounts& by = w.by_content[dcb.content & (A1Content::Classes - 1)];
    ++by.dcbs;
    by.draws += dcb.draws;
    by.cycles += dcb.cycles;
    if (A1Eligible(dcb.content)) {
        // Column 0 means no colour draws, 1 colour only, 2 both kinds. Draws without a renderer
        // report raise neither count, so a DCB made only of those lands in column 0.
        const u32 column = dcb.colour_draws == 0 ? 0 : dcb.shadow_draws == 0 ? 1 : 2;
        ++w.eligible_split[column];
    }
    // Without this test, DCBs with no generic draw would be counted under the empty key, which
    // belongs to generic draws that gave no reason.
    if (dcb.generic_draws != 0 || dcb.first_reason.has_value()) {
        ++w.first_reason_counts[dcb.first_reason];
    }
    // An exact comparison, not a bit test: content 9, generic draws plus a sync, is left out.
    if (dcb.content == A1Content::Generic) {
        // One bit per reason code: codes 0 and 4 together give 1 | 16, slot 17.
        A1BlockedCounts& blocked = w.blocked[dcb.reason_set & 31];
        ++blocked.dcbs;
        blocked.draws += dcb.draws;
        blocked.generic_draws += dcb.generic_draws;
        blocked.cycles += dcb.cycles;
    }
}

void A1Census::NewWindow() {
    A1CensusWindow next{};
    // Carried over because back_dcbs numbers the DCBs of the census's whole life for the lead, and
    // the limit on mismatch warnings is not per window.
    next.back_dcbs = window.back_dcbs;
    next.mismatch_lines = window.mismatch_lines;
    next.window_start = clocks.steady_ns();
    next.window_tsc = clocks.tsc();
    window = std::move(next);
}

void A1Census::DcbBegin(const RecordHeader& header, const Regs& mirror, u64 front_dcb_ends) {
    Start();
    // The old DCB is closed before the window's size is tested, so the printed window holds it.
    // The snapshot and lead of the new DCB come after the swap and count in the new window.
    if (dcb.open) {
        CloseDcb();
    }
    dcb = {};
    if (window.dcbs >= kA1WindowDcbs) {
        A1Log();
        NewWindow();
    }

    const u64 snapshot_from = clocks.tsc();
    u32* at = entry_snapshot.get();
    // The ranges are packed back to back: 4096 + 1024 + 1024 words fill the 6144 of the buffer
    // exactly.
    for (const A1SnapshotRange& range : kA1SnapshotRanges) {
        std::memcpy(at, mirror.reg_array.data() + range.base, u64{range.words} * 4);
        at += range.words;
    }
    window.snapshot_ticks += clocks.tsc() - snapshot_from;
    ++window.snapshots;
    dcb.open = true;
    ++window.back_dcbs;

    // back_dcbs already includes this DCB. With 5 ends from the front, the third DCB has a lead of
    // 2; with only 2 ends it is -1, so the subtraction has to be signed.
    const s64 lead = static_cast<s64>(front_dcb_ends) - static_cast<s64>(window.back_dcbs);
    ++window.lead[A1LeadBucket(lead)];

    // The front's snapshot, when the record carries one whole.
    const u32 payload = header.size >= sizeof(RecordHeader) ? header.PayloadBytes() : 0;
    if (payload < sizeof(A1DcbBeginHead)) {
        return;
    }
    A1DcbBeginHead head;
    std::memcpy(&head, header.Payload(), sizeof(head));
    if (head.snapshot_dwords != kA1SnapshotDwords) {
        return;
    }
    // The subtraction cannot wrap, as payload is at least the 24 bytes of the head here. A whole
    // record needs 24 + 24576 = 24600 bytes.
    if (payload - sizeof(head) < kA1SnapshotBytes) {
        LOG_ERROR(Render,
                  "A1: DCB-begin record {} of {} bytes does not hold its register snapshot; "
                  "not compared",
                  head.sequence, payload);
        return;
    }
    ++window.compared;
    const u8* front = header.Payload() + sizeof(head);
    u64 bad = 0;
    for (const A1SnapshotRange& range : kA1SnapshotRanges) {
        // The front's words are walked in step with the ranges; advancing the pointer in the loop
        // header keeps it right when equal words are skipped.
        for (u32 i = 0; i < range.words; ++i, front += 4) {
            u32 value;
            std::memcpy(&value, front, 4);
            const u32 back = mirror.reg_array[range.base + i];
            if (value == back) {
                continue;
            }
            // Counted even after the warnings have run out, so bad_words stays complete.
            ++bad;
            if (window.mismatch_lines < kA1MismatchLines) {
                ++window.mismatch_lines;
                LOG_WARNING(Render, "A1 snapshot mismatch dcb {} reg {:#x}: front {:#x} back {:#x}",
                            head.sequence, range.base + i, value, back);
            }
        }
    }
    if (bad != 0) {
        ++window.bad_dcbs;
        window.bad_words += bad;
    }
}

// The common end of the record methods. record_ticks takes the ticks in either case, and the DCB's
// cycles are a part of it. Once a first begin record has come, a DCB is open from then on, so
// outside_ticks holds only what ran before it; content bits from that time are dropped.
void A1Census::Note(u32 contribution, u64 ticks) {
    Start();
    window.record_ticks += ticks;
    if (dcb.open) {
        dcb.cycles += ticks;
        dcb.content |= contribution;
    } else {
        window.outside_ticks += ticks;
    }
}

void A1Census::Draw(const A1DrawNote& note, u64 ticks) {
    ++dcb.draws;
    u32 contribution = 0;
    // An indirect draw is counted without looking at the report, so it is neither native nor
    // generic and sets no M.
    if (note.indirect) {
        contribution = A1Content::Indirect;
    } else if (note.report != nullptr) {
        const DrawReport& report = *note.report;
        bool native = true;
        bool shadow = false;
        bool colour = false;
        switch (report.path) {
        case DrawPath::Native:
            break;
        case DrawPath::ShadowJoin:
        case DrawPath::ShadowConfirm:
            shadow = true;
            break;
        case DrawPath::ColourJoin:
        case DrawPath::ColourConfirm:
            colour = true;
            break;
        case DrawPath::Opener:
            // An opener is native only if the open counter moved during the draw: 7 before and 8
            // after is native, 7 and 7 is generic.
            native = report.native_opens != note.opens_before;
            colour = native && report.colour;
            shadow = native && !report.colour;
            break;
        default:
            native = false;
            break;
        }
        if (native) {
            ++dcb.native_draws;
            dcb.shadow_draws += shadow ? 1 : 0;
            dcb.colour_draws += colour ? 1 : 0;
        } else {
            const std::string_view reason = report.generic_reason;
            dcb.reason_set |= 1u << A1ReasonCode(reason);
            // Only the first generic draw may set the reason; a later one does not fill in for a
            // first that had none. The view ends up as a key of the window's map, so its text must
            // outlive the window.
            if (dcb.generic_draws == 0 && !reason.empty()) {
                dcb.first_reason = reason;
            }
            ++dcb.generic_draws;
            contribution = A1Content::Generic;
        }
        // Looks at the records before this draw, since Note has not merged it yet. A sync after
        // the last draw leaves content 8, while a draw following it makes 24 and the DCB is no
        // longer eligible.
        if ((dcb.content & A1Content::Sync) != 0) {
            contribution |= A1Content::DrawAfterSync;
        }
    }
    Note(contribution, ticks);
}

void A1Census::Dispatch(u32 queue, u64 ticks) {
    // A compute queue's dispatch still charges its ticks to the open DCB but does not mark it with
    // D.
    if (queue != 0) {
        ++window.asc_dispatches;
        Note(0, ticks);
        return;
    }
    Note(A1Content::Dispatch, ticks);
}

void A1Census::Packet(const RecordHeader& header, u64 ticks) {
    Note(A1ExemptDma(header) ? 0 : A1Content::Sync, ticks);
}

void A1Census::Callable(u64 ticks) {
    Note(A1Content::Sync, ticks);
}

void A1Census::Segment(u64 ticks) {
    ++dcb.draws;
    ++dcb.native_draws;
    ++dcb.colour_draws;
    Note(0, ticks);
}

void A1Census::Other(u64 ticks) {
    Note(0, ticks);
}

// Reads the window alone: the open DCB's draws and class are absent, though its ticks are already
// in record_ticks.
std::array<std::string, 5> A1Census::Lines(u64 now_ns, u64 now_tsc) const {
    const A1CensusWindow& c = window;
    const u64 elapsed_ns = now_ns > c.window_start ? now_ns - c.window_start : 0;
    const double w = static_cast<double>(elapsed_ns) * 1e-9;
    // TSC ticks per nanosecond, measured over the window itself.
    const double rate = elapsed_ns == 0 ? kA1NominalRate
                                        : static_cast<double>(now_tsc - c.window_tsc) /
                                              static_cast<double>(elapsed_ns);
    const auto per_second = [w](u64 count) { return w > 0 ? static_cast<double>(count) / w : 0.0; };
    // Ticks over rate are nanoseconds: 7,000,000 ticks at 3.5 are 2 ms, which over a 2 s window is
    // 1 ms/s.
    const auto ms_per_second = [w, rate](u64 ticks) {
        return w > 0 && rate > 0 ? static_cast<double>(ticks) / rate * 1e-6 / w : 0.0;
    };
    const u64 ne = c.dcbs - c.empty_dcbs;
    // Contents 0 and 8 are the two that A1Eligible accepts; a change there has to be repeated
    // here.
    const A1ContentCounts& none = c.by_content[0];
    const A1ContentCounts& sync = c.by_content[A1Content::Sync];

    std::array<std::string, 5> lines;
    lines[0] = fmt::format(
        "A1: window {:.1f}s dcbs/s={:.0f} draw_recs/s={:.0f} draws/dcb={:.1f} max={} empty={} "
        "native_draw_share={:.3f} | eligible(no generic/indirect/dispatch, sync only after the "
        "last draw) dcbs={:.3f} draws={:.3f} back_cyc={:.3f} (shadow-only {} colour-only {} "
        "mixed {}) | back ms/s: dcb records {:.1f} outside dcbs {:.1f} | entry snapshot {} B, "
        "{:.0f} cyc each, {:.2f} ms/s | asc dispatches/s {:.0f}",
        w, per_second(c.dcbs), per_second(c.draws), A1Share(c.draws, ne), c.max_draws, c.empty_dcbs,
        A1Share(c.native, c.draws), A1Share(none.dcbs + sync.dcbs, ne),
        A1Share(none.draws + sync.draws, c.draws),
        A1Share(none.cycles + sync.cycles, c.record_ticks), c.eligible_split[0],
        c.eligible_split[1], c.eligible_split[2], ms_per_second(c.record_ticks),
        ms_per_second(c.outside_ticks), kA1SnapshotBytes, A1Share(c.snapshot_ticks, c.snapshots),
        ms_per_second(c.snapshot_ticks), per_second(c.asc_dispatches));

    std::string classes;
    for (u32 content = 0; content < A1Content::Classes; ++content) {
        const A1ContentCounts& by = c.by_content[content];
        if (by.dcbs == 0) {
            continue;
        }
        // The letters follow the bit order of A1Content, so class 24 prints as "SM".
        classes += fmt::format(" [{}]={}/{}d/{:.3f}c", A1Letters(content, "GIDSM"), by.dcbs,
                               by.draws, A1Share(by.cycles, c.record_ticks));
    }
    const auto& h = c.draws_hist;
    lines[1] = fmt::format("A1 dcbs by content (G generic I indirect D dispatch S sync M sync "
                           "before a draw; dcbs/draws/back-cycle share):{} | draws per dcb hist "
                           "{},{},{},{},{},{},{}",
                           classes, h[0], h[1], h[2], h[3], h[4], h[5], h[6]);

    std::vector<std::pair<std::optional<std::string_view>, u64>> reasons;
    for (const auto& [reason, count] : c.first_reason_counts) {
        reasons.emplace_back(reason, count);
    }
    // Largest count first; the stable sort leaves equal counts in the map's key order, so the
    // output does not vary. At most ten are printed.
    std::ranges::stable_sort(reasons,
                             [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string first;
    for (size_t i = 0; i < reasons.size() && i < 10; ++i) {
        const std::optional<std::string_view>& reason = reasons[i].first;
        first += fmt::format(" '{}'={}", reason.value_or(kA1NoReason), reasons[i].second);
    }
    lines[2] = fmt::format("A1 first generic draw per dcb, by reason:{}", first);

    const auto& l = c.lead;
    lines[3] = fmt::format("A1 lead (complete dcbs published ahead at each dcb start; <0 = this "
                           "one incomplete): <0={} 0={} 1={} 2={} 3-4={} 5-8={} 9-16={} 17+={} | "
                           "front snapshot verify: compared={} bad={} bad_words={}",
                           l[0], l[1], l[2], l[3], l[4], l[5], l[6], l[7], c.compared, c.bad_dcbs,
                           c.bad_words);

    std::string sets;
    // Set 0 is skipped because each generic draw sets at least one reason bit.
    for (u32 set = 1; set < c.blocked.size(); ++set) {
        const A1BlockedCounts& blocked = c.blocked[set];
        if (blocked.dcbs == 0) {
            continue;
        }
        sets += fmt::format(" [{}]={}/{}d/{}g/{:.3f}c", A1Letters(set, "PNFVO"), blocked.dcbs,
                            blocked.draws, blocked.generic_draws,
                            A1Share(blocked.cycles, c.record_ticks));
    }
    lines[4] = fmt::format("A1 dcbs blocked only by generic draws, by reason set (P peek single, "
                           "N not indexed, F NativeOpen failed, V no vertex variant, O other; "
                           "dcbs/draws/generic draws/back-cycle share):{}",
                           sets);
    return lines;
}

void A1Census::A1Log() {
    // Tested first so that the five lines are not formatted for nothing. Printing leaves the
    // window as it is; DcbBegin replaces it afterwards.
    if (!Common::Log::ShouldLog(Common::Log::Level::Info)) {
        return;
    }
    for (const std::string& line : Lines(clocks.steady_ns(), clocks.tsc())) {
        LOG_INFO(Render, "{}", line);
    }
}

} // namespace AmdGpu
