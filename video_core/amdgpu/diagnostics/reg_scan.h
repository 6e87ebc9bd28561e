// The register scan (ORVANE_REG_SCAN): at the start of each top-level draw
// command buffer (DCB) the graphics parser copies its register file into a
// private scan buffer and walks the DCB once applying only register effects
// (the SET_*_REG packets but the compute record's SH range, CLEAR_STATE, the
// draw and index packets' own registers, the stream-out flush bit, indirect
// buffers up to 8 deep). At the DCB's end the scan buffer is compared with
// the parser's registers over the config and SH, context and uconfig
// blocks: a difference is a register effect the walk does not know (or one
// that came from elsewhere meanwhile). The same walk counts how far a DCB
// stays inside the lean parser's packet set. One window of about ten
// seconds (35,000,000,000 time-stamp-counter cycles) is reported in two
// lines; the counters then reset. One scan per command processor, used by
// the thread that parses; tests drive a scan with their own clock.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/defs/pm4_cmds.h"
#include "video_core/amdgpu/defs/registers.h"

namespace AmdGpu {

class RegScan {
public:
    static constexpr u64 kWindowCycles = 35'000'000'000ull;
    static constexpr u32 kMaxDepth = 8;
    // Packets (and filler dwords) one DCB's walk may take: a guest's
    // indirect buffers that call themselves would otherwise have it walk
    // hundreds of calls at each of 8 levels. A walk cut there is not
    // verified.
    static constexpr u64 kWalkBudget = u64{1} << 20;
    // Differing words printed per DCB, while fewer DCBs than kPrintedDcbs
    // have shown differences.
    static constexpr u32 kPrintedWords = 4;
    static constexpr u64 kPrintedDcbs = 8;

    // The compared blocks: {first register, registers}.
    static constexpr std::array<std::array<u32, 2>, 3> kVerified{
        {{0x2000, 4096}, {0xA000, 1024}, {0xC000, 1024}}};

    struct Counters {
        u64 scan_cycles = 0;
        u64 dcbs = 0;
        u64 packets = 0;
        u64 register_packets = 0;
        u64 indirect_buffers = 0;
        u64 cond_execs = 0;
        u64 journal_cycles = 0;
        u64 journal_calls = 0;
        u64 ccbs = 0;
        u64 write_const_ram = 0;
        u64 write_const_ram_dwords = 0;
        u64 dump_const_ram = 0;
        u64 dump_const_ram_dwords = 0;
        u64 load_const_ram = 0;
        u64 other_ce = 0;
        u64 verified = 0;
        u64 cut_walks = 0;
        u64 bad = 0;
        u64 bad_words = 0;
        // The lean census: draws, those before the DCB's first packet
        // outside the lean set S (and outside S + SET_BASE +
        // CONTEXT_CONTROL), DCBs wholly inside, and the first outside
        // packets by opcode.
        u64 draws = 0;
        u64 draws_before_lean = 0;
        u64 draws_before_extended = 0;
        u64 dcbs_in_lean = 0;
        u64 dcbs_in_extended = 0;
        std::array<u64, 256> first_outside_lean{};
        std::array<u64, 256> first_outside_extended{};
        // The compute parser's SET_SH_REG outside the compute record.
        u64 asc_sh_packets = 0;
        u64 asc_sh_dwords = 0;
        u64 asc_sh_open_packets = 0;
        u64 asc_sh_open_dwords = 0;
        u32 asc_sh_lowest = 0xFFFFFFFF;
        u32 asc_sh_highest = 0;
    };

    // Whether an opcode (with its packet, for DMA_DATA) is in the lean set
    // S, and in S + SET_BASE + CONTEXT_CONTROL.
    static bool InLeanSet(std::span<const u32> packet);
    static bool InExtendedSet(std::span<const u32> packet);

    // The DCB starts: the scan buffer becomes a copy of `live` and the
    // register-only walk runs over `dcb`; `cycles` is what the walk cost
    // (the caller's clock).
    void Begin(const Regs& live, std::span<const u32> dcb);
    void ChargeScan(u64 cycles) {
        counts.scan_cycles += cycles;
    }
    // The DCB ends: compares the scan buffer with `live`; returns the
    // Warning lines to log ("RegScan verify: ...").
    std::vector<std::string> Verify(const Regs& live);
    bool DcbOpen() const {
        return open;
    }

    void NoteJournal(u64 cycles) {
        counts.journal_cycles += cycles;
        ++counts.journal_calls;
    }
    void NoteCcb() {
        ++counts.ccbs;
    }
    // A constant-engine packet of `opcode` with `dwords` payload dwords.
    void NoteCe(u32 opcode, u64 dwords);
    void NoteAscSh(u32 sh_offset, u32 count);

    // Starts the window at `now` when none is open; at or past its end,
    // the two report lines (and the counters reset), else none.
    std::vector<std::string> MaybeReport(u64 now);
    // The two lines of a window of `window_cycles`.
    std::vector<std::string> Report(u64 window_cycles) const;

    const Counters& Counts() const {
        return counts;
    }
    // The counters as the last walk left them, for any thread: the
    // scanning thread may stay inside a command buffer that never ends.
    Counters WalkSnapshot() const {
        std::scoped_lock lock{snapshot_mutex};
        return snapshot;
    }
    // The scan buffer (tests plant differences through it).
    Regs& ScanBuffer();

private:
    void Walk(std::span<const u32> words, u32 depth);

    mutable std::mutex snapshot_mutex;
    Counters snapshot;

    std::unique_ptr<Regs> scan;
    Counters counts;
    bool open = false;
    // Per DCB: the walk's budget left (0: cut),
    u64 budget = 0;
    // and whether the first outside packets were met.
    bool left_lean = false;
    bool left_extended = false;
    u64 bad_dcbs_ever = 0;
    bool window_started = false;
    u64 window_start = 0;
};

// The parsers' hooks (callers test Core::Switches::reg_scan first): the
// DCB's start and end, with the time-stamp counter and the log (the two
// window lines at Info, "RegScanLog").
void RegScanDcbBegin(RegScan& scan, const Regs& live, std::span<const u32> dcb);
void RegScanDcbEnd(RegScan& scan, const Regs& live);
// A constant-engine packet (whole, checked for its fields).
void RegScanNoteCe(RegScan& scan, const PM4Header* header);
// Logs a window's lines at Info ("Render").
void RegScanLog(const std::vector<std::string>& lines);

} // namespace AmdGpu
