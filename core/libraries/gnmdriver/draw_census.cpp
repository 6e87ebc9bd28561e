// Draw diagnostics on the indexed-draw path: the per-thread draw census
// (ORVANE_DRAW_THREAD_CENSUS) and the walk of the packets written between a
// thread's draws (ORVANE_DRAW_TAG "2"). Neither changes a packet.
#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/logging/log.h"
#include "core/libraries/gnmdriver/pm4_writer.h"
#include "core/libraries/guest_args.h"

namespace Libraries::GnmDriver {

namespace {

// Census: 64 entries, the 64th shared by all later threads.
constexpr u32 kCensusEntries = 64;
// One thread's share of the census. Threads claim entries in the order of their first draw; those
// sharing the last entry add to one count, and its id is that of the latest thread to join.
struct CensusEntry {
    std::atomic<u64> draws{0};
    std::atomic<u32> thread_id{0};
};
std::array<CensusEntry, kCensusEntries> census;
std::atomic<u32> census_entries{0};
std::atomic<u64> census_total{0};
// Negative until this thread's first draw, when DrawThreadCensusNote claims an entry.
thread_local s32 t_census_entry = -1;

// Keeps the low 16 bits of the hash, enough for a readable log label; two threads can show the
// same number.
u32 ThreadIdentifier() {
    return static_cast<u32>(std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0xFFFF);
}

// Draw-gap counters, in the order the report prints them.
enum Scalar : u32 {
    // Each draw raises exactly one of the first five counters: kWalked if its gap was read to the
    // end, otherwise the reason it was not. The later ones are raised for walked gaps only.
    kWalked,
    kNoCursor,
    kOutOfRange,
    kBadType,
    kNoLanding,
    kDwords,
    kPackets,
    kOtherSh,
    kNopDwords,
    kVsGap,
    kPsGap,
    kVsSince,
    kPsSince,
    kBothSince,
    kEmptyVsNeed,
    kNumScalars,
};

// The sizes match the masks used when recording: 8 bits for opcodes and uconfig registers, 10 bits
// for context registers, so an index cannot run past its array.
struct Histogram {
    std::array<u64, 256> opcodes{};
    std::array<u64, 1024> context{};
    std::array<u64, 256> uconfig{};
};

// What one thread knows about its own command stream. `cursor` is where the next gap begins.
// `need` and `rewritten` are masks over 16 user-data registers, with index 0 for VS and 1 for PS.
// Being thread-local, the counters need no atomics until GapFlushLog adds them to global_gap.
struct GapState {
    const u32* cursor = nullptr;
    std::array<u32, 2> need{};
    std::array<u32, 2> rewritten{};
    u64 draws = 0;
    std::array<u64, kNumScalars> scalars{};
    Histogram histogram;
    std::vector<u32> copy; // the gap being walked
};
thread_local GapState t_gap;

struct GlobalGap {
    std::array<std::atomic<u64>, 256> opcodes{};
    std::array<std::atomic<u64>, 1024> context{};
    std::array<std::atomic<u64>, 256> uconfig{};
    std::array<std::atomic<u64>, kNumScalars> scalars{};
    std::atomic<u64> draws{0};
};
GlobalGap global_gap;

constexpr u32 kMaxGapDwords = 16384;
constexpr u32 kFlushDraws = 8192;
constexpr u64 kReportDraws = 1ull << 20;

double Percent(u64 part, u64 whole) {
    return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// Reads and clears the shared counters with exchange, so each report covers the time since the one
// before it. The reasons for failed walks are percentages of the draws, while the figures after
// them are relative to the walked gaps.
void Report() {
    std::array<u64, kNumScalars> s{};
    for (u32 i = 0; i < kNumScalars; ++i) {
        s[i] = global_gap.scalars[i].exchange(0);
    }
    const u64 draws = global_gap.draws.exchange(0);
    // At least 1, so that averages come out as 0 rather than a division by zero when no gap was
    // walked.
    const double w = static_cast<double>(s[kWalked] == 0 ? 1 : s[kWalked]);
    LOG_INFO(Lib_GnmDriver,
             "DrawGap: {} draws, walked {:.2f}% (no cursor {:.2f}% out of range {:.2f}% bad "
             "type {:.2f}% no landing {:.2f}%) | per walked gap: {:.1f} dwords {:.2f} packets "
             "{:.2f} other-SH regs {:.1f} NOP dwords | ud window rewritten in this gap: VS "
             "{:.1f}% PS {:.1f}%; since the shader set: VS {:.1f}% PS {:.1f}% both {:.1f}% "
             "(empty VS need {:.1f}%)",
             draws, Percent(s[kWalked], draws), Percent(s[kNoCursor], draws),
             Percent(s[kOutOfRange], draws), Percent(s[kBadType], draws),
             Percent(s[kNoLanding], draws), s[kDwords] / w, s[kPackets] / w, s[kOtherSh] / w,
             s[kNopDwords] / w, Percent(s[kVsGap], s[kWalked]), Percent(s[kPsGap], s[kWalked]),
             Percent(s[kVsSince], s[kWalked]), Percent(s[kPsSince], s[kWalked]),
             Percent(s[kBothSince], s[kWalked]), Percent(s[kEmptyVsNeed], s[kWalked]));
    std::string line;
    for (u32 op = 0; op < 256; ++op) {
        if (const u64 n = global_gap.opcodes[op].exchange(0)) {
            line += fmt::format(" {:#x}:{:.3f}", op, n / w);
        }
    }
    LOG_INFO(Lib_GnmDriver, "DrawGap opcodes per walked gap:{}", line);
    std::vector<std::pair<u64, u32>> regs;
    for (u32 reg = 0; reg < 1024; ++reg) {
        if (const u64 n = global_gap.context[reg].exchange(0)) {
            regs.emplace_back(n, reg);
        }
    }
    // Most frequent first; equal counts are ordered by register number, which keeps the output
    // stable.
    std::sort(regs.begin(), regs.end(), [](auto a, auto b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    line.clear();
    for (size_t i = 0; i < regs.size() && i < 24; ++i) {
        line += fmt::format(" {:#x}:{:.4f}", regs[i].second, regs[i].first / w);
    }
    LOG_INFO(Lib_GnmDriver, "DrawGap context regs per walked gap (top 24):{}", line);
    line.clear();
    for (u32 reg = 0; reg < 256; ++reg) {
        if (const u64 n = global_gap.uconfig[reg].exchange(0)) {
            line += fmt::format(" {:#x}:{:.3f}", reg, n / w);
        }
    }
    LOG_INFO(Lib_GnmDriver, "DrawGap uconfig regs per walked gap:{}", line);
}

void GapFlushLog(GapState& state) {
    // The shared atomics are touched once per 8192 draws of a thread. Counts below that stay in
    // the thread's own state.
    if (state.draws <= kFlushDraws - 1) {
        return;
    }
    auto flush = [](auto& own, auto& shared) {
        for (size_t i = 0; i < own.size(); ++i) {
            if (own[i] != 0) {
                shared[i].fetch_add(own[i], std::memory_order_relaxed);
                own[i] = 0;
            }
        }
    };
    flush(state.histogram.opcodes, global_gap.opcodes);
    flush(state.histogram.context, global_gap.context);
    flush(state.histogram.uconfig, global_gap.uconfig);
    flush(state.scalars, global_gap.scalars);
    // The draws are added after the other counters, so a report started below already includes
    // this thread's batch.
    const u64 before = global_gap.draws.fetch_add(state.draws);
    const u64 after = before + state.draws;
    state.draws = 0;
    // True when the total crosses a multiple of 2^20, since a bit at position 20 or higher then
    // differs. For example 1040384 + 8192 = 1048576 sets bit 20 and reports. The test works for
    // any step size, and one thread sees the crossing.
    if ((before ^ after) > kReportDraws - 1) {
        Report();
    }
}

} // namespace

void DrawThreadCensusNote() {
    if (t_census_entry < 0) {
        // census_entries keeps growing past 64; the index is clamped to 63 here and the thread
        // count to 64 in the report.
        t_census_entry =
            static_cast<s32>(std::min(census_entries.fetch_add(1), kCensusEntries - 1));
        census[t_census_entry].thread_id = ThreadIdentifier();
    }
    census[t_census_entry].draws.fetch_add(1, std::memory_order_relaxed);
    const u64 before = census_total.fetch_add(1, std::memory_order_relaxed);
    // The total is never reset, so its low 20 bits are all ones on every 1048576th draw, and the
    // one thread that got that value writes the report.
    if ((before & 0xFFFFF) != 0xFFFFF) {
        return;
    }
    const u32 threads = std::min(census_entries.load(), kCensusEntries);
    u64 sum = 0;
    for (u32 i = 0; i < threads; ++i) {
        sum += census[i].draws.load();
    }
    std::string shares;
    for (u32 i = 0; i < threads; ++i) {
        // Clears the entry for the next period. The share is taken against the sum read just
        // before, while other threads may go on counting.
        const u64 draws = census[i].draws.exchange(0);
        shares += fmt::format(" tid{}={:.1f}%", census[i].thread_id.load(), Percent(draws, sum));
    }
    LOG_INFO(Lib_GnmDriver, "DrawThreadCensus: {} draws, {} threads:{}", sum, threads, shares);
}

// Moves the start of the next gap to `span_end`, so the words before it, the shader's own packets
// included, are not walked. It also restarts the record of rewritten registers for this stage; the
// other stage keeps its own.
void DrawGapNoteShader(const u32* span_end, u32 stage, const u32* regs) {
    GapState& state = t_gap;
    state.cursor = span_end;
    u32 need = 0;
    if (regs != nullptr) {
        // Bits 1 to 5 of regs[3] give the number of user-data registers, turned into a mask of
        // that many low bits. A value of 0x0C gives n = 6 and a need of 0x3F; 16 or more gives the
        // full 0xFFFF. A null `regs` leaves the need empty.
        const u32 n = (regs[3] >> 1) & 0x1F;
        need = n >= 16 ? 0xFFFF : (1u << n) - 1;
    }
    state.need[stage & 1] = need;
    state.rewritten[stage & 1] = 0;
}

// Walks the packets between the cursor and this draw in two steps: tallies go into the local `gap`
// first and reach the thread's state only if the walk ends exactly at the draw. A failed walk
// therefore changes just its reason counter. Every way out passes through `finish`, which lets a
// full batch be flushed.
void DrawGapWalk(const u32* packet) {
    GapState& state = t_gap;
    ++state.draws;
    const u32* cursor = state.cursor;
    // Moved before the early exits, so a failed walk does not affect the next gap, which starts 10
    // dwords after this packet.
    state.cursor = packet + 10;
    struct Gap {
        std::vector<u32> opcodes, context, uconfig;
        u64 dwords = 0, packets = 0, other_sh = 0, nop_dwords = 0;
        u32 vs = 0, ps = 0;
    } gap;
    auto finish = [&] { GapFlushLog(state); };
    if (cursor == nullptr) {
        ++state.scalars[kNoCursor];
        return finish();
    }
    // A draw behind the cursor, or more than 16384 dwords past it, is not taken as a continuation
    // of the same stretch of packets. The order test comes first because the difference would be
    // negative otherwise.
    if (packet < cursor || packet - cursor > kMaxGapDwords) {
        ++state.scalars[kOutOfRange];
        return finish();
    }
    // The gap is the game's memory: it is walked in a copy, and a gap the
    // game cannot read (unmapped since) counts as out of range.
    const u32 gap_dwords = static_cast<u32>(packet - cursor);
    std::vector<u32>& words = state.copy;
    words.resize(gap_dwords);
    // Two draws back to back give an empty gap: nothing is read, and it counts as walked with no
    // packets.
    if (gap_dwords != 0 && !GuestRead(cursor, words.data(), u64{gap_dwords} * 4)) {
        ++state.scalars[kOutOfRange];
        return finish();
    }
    u32 at = 0;
    while (at < gap_dwords) {
        const u32 header = words[at];
        const u32 type = header >> 30;
        // A type 2 packet is a single filler dword without a body.
        if (type == 2) {
            ++at;
            continue;
        }
        if (type != 3) {
            ++state.scalars[kBadType];
            return finish();
        }
        const u32 count = (header >> 16) & 0x3FFF;
        // The header plus count + 1 body dwords. 0xC0027600 has count 2 and opcode 0x76, so it
        // takes 4 dwords: header, register offset and two values.
        const u32 length = count + 2;
        // A packet reaching past the draw ends the walk with `at` short of the end, which is
        // counted as kNoLanding below. The check also guarantees that words[at + 1] exists, as a
        // length is at least 2.
        if (length > gap_dwords - at) {
            break;
        }
        const u32 opcode = (header >> 8) & 0xFF;
        // The lists are capped (64 opcodes, 64 context registers, 16 uconfig entries), so a very
        // long gap is only partly in the histograms, while the packet and dword totals stay
        // complete.
        if (gap.opcodes.size() < 64) {
            gap.opcodes.push_back(opcode);
        }
        ++gap.packets;
        const u32 values = count; // body dwords after the register offset
        switch (opcode) {
        case 0x10:
            gap.nop_dwords += count + 1;
            break;
        case 0x69:
            for (u32 i = 0; i < values && gap.context.size() < 64; ++i) {
                gap.context.push_back((words[at + 1] + i) & 0x3FF);
            }
            break;
        case 0x76:
            for (u32 i = 0; i < values; ++i) {
                const u32 reg = words[at + 1] + i;
                // Sorts each register written into the VS window (0x4c to 0x5b), the PS window
                // (0x0c to 0x1b) or the rest. A write of two values at 0x4e sets bits 2 and 3 of
                // the VS mask, 0xC.
                if (reg >= 0x4c && reg <= 0x5b) {
                    gap.vs |= 1u << (reg - 0x4c);
                } else if (reg >= 0x0c && reg <= 0x1b) {
                    gap.ps |= 1u << (reg - 0x0c);
                } else {
                    ++gap.other_sh;
                }
            }
            break;
        case 0x79:
            if (gap.uconfig.size() < 16) {
                // Records the first register of the packet only, whatever its count.
                gap.uconfig.push_back(words[at + 1] & 0xFF);
            }
            break;
        default:
            break;
        }
        at += length;
    }
    if (at != gap_dwords) {
        ++state.scalars[kNoLanding];
        return finish();
    }
    ++state.scalars[kWalked];
    state.scalars[kDwords] += static_cast<u64>(packet - cursor);
    state.scalars[kPackets] += gap.packets;
    state.scalars[kOtherSh] += gap.other_sh;
    state.scalars[kNopDwords] += gap.nop_dwords;
    for (u32 op : gap.opcodes) {
        ++state.histogram.opcodes[op];
    }
    for (u32 reg : gap.context) {
        ++state.histogram.context[reg];
    }
    for (u32 reg : gap.uconfig) {
        ++state.histogram.uconfig[reg];
    }
    // Merged before the tests below, so writes in this gap count as made since the shader was set.
    // Gaps that could not be walked add nothing.
    state.rewritten[0] |= gap.vs;
    state.rewritten[1] |= gap.ps;
    // True when no needed register is left unwritten: need 0x3F with 0x0F rewritten leaves 0x30
    // and is false. The two gap counters below make the same test with this gap's writes alone.
    const bool vs_since = (state.need[0] & ~state.rewritten[0]) == 0;
    const bool ps_since = (state.need[1] & ~state.rewritten[1]) == 0;
    state.scalars[kVsGap] += (state.need[0] & ~gap.vs) == 0;
    state.scalars[kPsGap] += (state.need[1] & ~gap.ps) == 0;
    state.scalars[kVsSince] += vs_since;
    state.scalars[kPsSince] += ps_since;
    state.scalars[kBothSince] += vs_since && ps_since;
    // An empty need passes the VS tests trivially; this count shows how much of their percentages
    // comes from that.
    state.scalars[kEmptyVsNeed] += state.need[0] == 0;
    finish();
}

} // namespace Libraries::GnmDriver
