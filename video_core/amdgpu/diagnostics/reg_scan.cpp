/*
 * Predicts the register state one draw command buffer will leave and checks that prediction
 * against the real parser. RegScanDcbBegin copies the live registers and has Walk apply the
 * buffer's register effects to the copy, counting packets and draws on the way. RegScanDcbEnd then
 * compares copy and live registers through Verify and lets MaybeReport close the window if its
 * time is up. Begin has to come before Verify for each buffer, because Verify does nothing unless
 * one is open. The counters belong to the scanning thread; other threads get the copy that Begin
 * publishes under the mutex.
 */
#include "video_core/amdgpu/diagnostics/reg_scan.h"

#include <algorithm>

#include <fmt/format.h>
#include <x86intrin.h>

#include "common/logging/log.h"
#include "video_core/amdgpu/diagnostics/cp_diagnostics.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/defs/pm4_cmds.h"
#include "video_core/amdgpu/defs/pm4_opcodes.h"
#include "video_core/amdgpu/defs/register_copy.h"

namespace AmdGpu {

namespace {

// Walk takes only the length of a row from this table, indexed by opcode: a packet shorter than
// that lacks fields its case would read.
constexpr const auto& kRegScanRows =
    kPM4ParseRows<kHandlerGraphics | kHandlerGraphicsWarn | kHandlerGraphicsIgnored>;

// The exempt DMA_DATA form: its destination's low word (packet dword 4).
constexpr u32 kRegScanNoOpDmaWord = 0x3022C;

// A fixed rate used to turn cycles into seconds, not a measured one. At this rate the window of
// 35,000,000,000 cycles lasts 10 seconds; on a CPU with another counter rate the printed times
// shift in proportion.
constexpr double kRegScanTscHz = 3.5e9;

// Covers the indirect draws too, although Walk has no register effects for them. They are counted
// as draws, and since InLeanSet does not list them, the first one also takes the buffer out of the
// lean set.
bool RegScanIsDraw(PM4ItOpcode opcode) {
    switch (opcode) {
    case PM4ItOpcode::DrawIndirect:
    case PM4ItOpcode::DrawIndexIndirect:
    case PM4ItOpcode::DrawIndex2:
    case PM4ItOpcode::DrawIndirectMulti:
    case PM4ItOpcode::DrawIndexAuto:
    case PM4ItOpcode::DrawIndexOffset2:
    case PM4ItOpcode::DrawIndexIndirectMulti:
    case PM4ItOpcode::DrawIndexIndirectCountMulti:
        return true;
    default:
        return false;
    }
}

// Zero stands for "not a register packet", which is why Walk can use the result both as the test
// and as the base to add the packet's offset to.
u32 RegScanBase(PM4ItOpcode opcode) {
    switch (opcode) {
    case PM4ItOpcode::SetConfigReg:
        return kConfigRegBase;
    case PM4ItOpcode::SetContextReg:
        return kContextRegBase;
    case PM4ItOpcode::SetShReg:
        return kShRegBase;
    case PM4ItOpcode::SetUconfigReg:
        return kUconfigRegBase;
    default:
        return 0;
    }
}

// Views the packet's words in place as a command struct, without a copy or a length check. Walk
// therefore compares the length with the opcode's row before the first use.
template <typename T>
const T& RegScanPacket(std::span<const u32> packet) {
    return *reinterpret_cast<const T*>(packet.data());
}

} // namespace

// The packet must hold at least its header word, since packet[0] is read unchecked. Most opcodes
// are decided by the header alone; DMA_DATA also needs its destination word.
bool RegScan::InLeanSet(std::span<const u32> packet) {
    switch (PM4Header{packet[0]}.Opcode()) {
    case PM4ItOpcode::Nop:
    case PM4ItOpcode::ClearState:
    case PM4ItOpcode::IndexBufferSize:
    case PM4ItOpcode::IndexBase:
    case PM4ItOpcode::DrawIndex2:
    case PM4ItOpcode::IndexType:
    case PM4ItOpcode::DrawIndexAuto:
    case PM4ItOpcode::NumInstances:
    case PM4ItOpcode::DrawIndexOffset2:
    case PM4ItOpcode::AcquireMem:
    case PM4ItOpcode::SetConfigReg:
    case PM4ItOpcode::SetContextReg:
    case PM4ItOpcode::SetShReg:
    case PM4ItOpcode::SetUconfigReg:
        return true;
    case PM4ItOpcode::DmaData:
        // The size test comes first so that a DMA_DATA packet of four words or fewer counts as
        // outside the set instead of being read past its end.
        return packet.size() > 4 && packet[4] == kRegScanNoOpDmaWord;
    default:
        return false;
    }
}

// Built on InLeanSet, so a packet that leaves this set has also left the lean one, and
// left_extended can never be set while left_lean is still clear.
bool RegScan::InExtendedSet(std::span<const u32> packet) {
    const PM4ItOpcode opcode = PM4Header{packet[0]}.Opcode();
    return opcode == PM4ItOpcode::SetBase || opcode == PM4ItOpcode::ContextControl ||
           InLeanSet(packet);
}

// The register copy is allocated on first use and then kept, so later buffers only pay for the
// copying. Verify and Walk use the pointer directly and rely on Begin having come through here.
Regs& RegScan::ScanBuffer() {
    if (!scan) {
        scan = std::make_unique<Regs>();
    }
    return *scan;
}

// Resets the per-buffer state before walking: the two set flags and the budget are shared by the
// whole recursion, so they must not be reset inside Walk.
void RegScan::Begin(const Regs& live, std::span<const u32> dcb) {
    ScanBuffer() = live;
    open = true;
    left_lean = false;
    left_extended = false;
    budget = kWalkBudget;
    ++counts.dcbs;
    Walk(dcb, 0);
    // A budget of zero marks the walk as cut, also when the last unit went to the last packet.
    // Verify makes the same test, so both agree on which buffers go uncompared.
    if (budget == 0) {
        ++counts.cut_walks;
    }
    counts.dcbs_in_lean += left_lean ? 0 : 1;
    counts.dcbs_in_extended += left_extended ? 0 : 1;
    // Publishes the counters after each walk. Verify's results and the cycles charged for this
    // buffer come later, so readers see them only after the next Begin.
    std::scoped_lock lock{snapshot_mutex};
    snapshot = counts;
}

// Applies packets in stream order to the scan copy and calls itself for indirect buffers.
// Returning early ends the current buffer only; the caller goes on behind its indirect packet,
// unless the shared budget is used up, which stops every level in turn.
void RegScan::Walk(std::span<const u32> words, u32 depth) {
    Regs& regs = *scan;
    while (!words.empty()) {
        if (budget == 0) {
            return;
        }
        --budget;
        const PM4Header header{words[0]};
        // A type 2 packet is a single filler word without a body. It still costs budget but is not
        // counted as a packet.
        if (header.Type() == PM4Type::Type2) {
            words = words.subspan(1);
            continue;
        }
        // The length of other packet types is not worked out here, so the next header could not be
        // found and this buffer's walk ends.
        if (header.Type() != PM4Type::Type3) {
            return;
        }
        // Adds the header to the body's word count: a body of 3 words makes a packet of 4. A
        // packet that claims more words than are left ends the walk of this buffer.
        const size_t length = size_t{header.NumWords()} + 1;
        if (length > words.size()) {
            return;
        }
        const std::span<const u32> packet = words.first(length);
        words = words.subspan(length);
        const PM4ItOpcode opcode = header.Opcode();
        ++counts.packets;
        // Only the first packet outside the set is recorded by opcode; the flag then stays set
        // until the next Begin. This runs before the draw count below, so a draw that is itself
        // outside the set does not count as coming before the cut.
        if (!left_lean && !InLeanSet(packet)) {
            left_lean = true;
            ++counts.first_outside_lean[static_cast<u32>(opcode)];
        }
        if (!left_extended && !InExtendedSet(packet)) {
            left_extended = true;
            ++counts.first_outside_extended[static_cast<u32>(opcode)];
        }
        if (RegScanIsDraw(opcode)) {
            ++counts.draws;
            counts.draws_before_lean += left_lean ? 0 : 1;
            counts.draws_before_extended += left_extended ? 0 : 1;
        }
        // Packets too short for their fields are skipped, as the parser
        // skips them.
        if (length < kRegScanRows[static_cast<u32>(opcode)].length) {
            continue;
        }
        if (const u32 base = RegScanBase(opcode); base != 0) {
            ++counts.register_packets;
            const auto& set = RegScanPacket<PM4CmdSetData>(packet);
            const u32 reg = base + set.RegOffset();
            // Packets whose values would run past their register block are dropped whole, with no
            // partial write. SH packets are checked by their offset in the block, the others by
            // the absolute register number.
            const std::span<const u32> values{set.Values(), set.NumValues()};
            if (opcode == PM4ItOpcode::SetShReg ? !ShWriteFits(set.RegOffset(), values.size())
                                                : !RegisterWriteFits(reg, values.size())) {
                continue;
            }
            // One unsigned comparison tests both ends of the range: an offset below the first
            // register wraps to a huge value and fails. The packet's first register alone decides.
            if (opcode == PM4ItOpcode::SetShReg &&
                set.RegOffset() - kComputeProgramFirstShOffset <=
                    kComputeProgramLastShOffset - kComputeProgramFirstShOffset) {
                continue; // the compute record, not the file
            }
            WriteRegisters(regs, reg, values);
            continue;
        }
        switch (opcode) {
        case PM4ItOpcode::ClearState:
            regs.SetDefaults();
            break;
        case PM4ItOpcode::IndexBufferSize: {
            // One packet value feeds two registers, the index count and the largest index buffer
            // size.
            const u32 indices = RegScanPacket<PM4CmdIndexBufferSize>(packet).num_indices;
            regs.SetDrawArgument<Reg::VgtNumIndices>(indices);
            regs.SetDrawArgument<Reg::VgtDmaMaxSize>(indices);
            break;
        }
        case PM4ItOpcode::IndexBase: {
            const auto& base = RegScanPacket<PM4CmdIndexBase>(packet);
            regs.SetDrawArgument<Reg::VgtDmaBase>(base.addr_lo);
            // Only the low 8 bits of the high address register are replaced. With 0xABCDEF12 in
            // the register and a new high part of 0x34, the result is 0xABCDEF34.
            regs.SetDrawArgument<Reg::VgtDmaBaseHi>((regs.reg_array[Reg::VgtDmaBaseHi] & ~0xFFu) |
                                                    base.AddrHi());
            break;
        }
        case PM4ItOpcode::DrawIndex2: {
            const auto& draw = RegScanPacket<PM4CmdDrawIndex2>(packet);
            regs.SetDrawArgument<Reg::VgtDmaMaxSize>(draw.max_size);
            regs.SetDrawArgument<Reg::VgtDmaBase>(draw.index_base_lo);
            regs.SetDrawArgument<Reg::VgtDmaBaseHi>((regs.reg_array[Reg::VgtDmaBaseHi] & ~0xFFu) |
                                                    draw.IndexBaseHi());
            regs.SetDrawArgument<Reg::VgtNumIndices>(draw.index_count);
            regs.SetDrawArgument<Reg::VgtDrawInitiator>(draw.draw_initiator);
            break;
        }
        case PM4ItOpcode::IndexType:
            regs.SetDrawArgument<Reg::VgtDmaIndexType>(
                RegScanPacket<PM4CmdIndexType>(packet).index_type);
            break;
        case PM4ItOpcode::DrawIndexAuto: {
            const auto& draw = RegScanPacket<PM4CmdDrawIndexAuto>(packet);
            regs.SetDrawArgument<Reg::VgtNumIndices>(draw.index_count);
            regs.SetDrawArgument<Reg::VgtDrawInitiator>(draw.draw_initiator);
            break;
        }
        case PM4ItOpcode::NumInstances:
            regs.SetDrawArgument<Reg::VgtNumInstances>(
                RegScanPacket<PM4CmdNumInstances>(packet).num_instances);
            break;
        case PM4ItOpcode::DrawIndexOffset2: {
            // Leaves the index buffer address as an earlier INDEX_BASE or DRAW_INDEX_2 set it, as
            // this draw brings only a size, a count and the initiator.
            const auto& draw = RegScanPacket<PM4CmdDrawIndexOffset2>(packet);
            regs.SetDrawArgument<Reg::VgtDmaMaxSize>(draw.max_size);
            regs.SetDrawArgument<Reg::VgtNumIndices>(draw.index_count);
            regs.SetDrawArgument<Reg::VgtDrawInitiator>(draw.draw_initiator);
            break;
        }
        case PM4ItOpcode::EventWrite:
            if (RegScanPacket<PM4CmdEventWrite>(packet).event.Type() ==
                EventType::SoVgtStreamoutFlush) {
                // Sets bit 0 and keeps the others. Other event types have no register effect in
                // this walk.
                regs.Set(Reg::CpStrmoutCntl, regs.reg_array[Reg::CpStrmoutCntl] | 1);
            }
            break;
        case PM4ItOpcode::CondExec:
            // Counted only: the walk does not evaluate the condition and applies the packets that
            // follow as if they ran.
            ++counts.cond_execs;
            break;
        case PM4ItOpcode::IndirectBuffer: {
            ++counts.indirect_buffers;
            const auto& ib = RegScanPacket<PM4CmdIndirectBuffer>(packet);
            // The top buffer is depth 0, so nested buffers are walked at depths 1 to 8 and a ninth
            // level is passed over. An empty buffer is counted but not looked up.
            if (depth >= kMaxDepth || ib.IbSize() == 0) {
                break;
            }
            // Read where the guest has memory for the whole buffer only.
            if (const u32* data = GuestMemory::Dwords(ib.Address(), ib.IbSize())) {
                Walk({data, ib.IbSize()}, depth + 1);
            }
            break;
        }
        default:
            break;
        }
    }
}

// Closes the buffer first, so a second call without a new Begin returns nothing and counts
// nothing.
std::vector<std::string> RegScan::Verify(const Regs& live) {
    std::vector<std::string> lines;
    if (!open) {
        return lines;
    }
    open = false;
    if (budget == 0) {
        return lines; // the walk was cut: nothing to compare
    }
    ++counts.verified;
    u64 differing = 0;
    // Decided once for the whole buffer. With 8 buffers of at most 4 words each, no more than 32
    // lines are printed over the life of the scan, because bad_dcbs_ever lies outside the counters
    // that a report clears.
    const bool printing = bad_dcbs_ever < kPrintedDcbs;
    for (const auto& [first, registers] : kVerified) {
        for (u32 reg = first; reg < first + registers; ++reg) {
            const u32 mine = scan->reg_array[reg];
            const u32 theirs = live.reg_array[reg];
            if (mine == theirs) {
                continue;
            }
            if (printing && differing < kPrintedWords) {
                lines.push_back(fmt::format("RegScan verify: word {:#x} scan {:#x} front {:#x}",
                                            reg, mine, theirs));
            }
            // Counts every differing word, including those beyond the printing limit, so the
            // bad_words total stays complete.
            ++differing;
        }
    }
    if (differing != 0) {
        ++counts.bad;
        counts.bad_words += differing;
        ++bad_dcbs_ever;
    }
    return lines;
}

// The payload size is used for WRITE_CONST_RAM and DUMP_CONST_RAM alone; for other opcodes callers
// may pass 0.
void RegScan::NoteCe(u32 opcode, u64 dwords) {
    switch (static_cast<PM4ItOpcode>(opcode)) {
    case PM4ItOpcode::WriteConstRam:
        ++counts.write_const_ram;
        counts.write_const_ram_dwords += dwords;
        break;
    case PM4ItOpcode::DumpConstRam:
        ++counts.dump_const_ram;
        counts.dump_const_ram_dwords += dwords;
        break;
    case PM4ItOpcode::LoadConstRam:
        ++counts.load_const_ram;
        break;
    default:
        ++counts.other_ce;
        break;
    }
}

void RegScan::NoteAscSh(u32 sh_offset, u32 count) {
    ++counts.asc_sh_packets;
    counts.asc_sh_dwords += count;
    if (open) {
        ++counts.asc_sh_open_packets;
        counts.asc_sh_open_dwords += count;
    }
    counts.asc_sh_lowest = std::min(counts.asc_sh_lowest, sh_offset);
    // The highest register is the last one written: offset 0x10 with 4 values gives 0x13. A count
    // of 0 is treated as 1, which keeps the subtraction from going below the offset.
    counts.asc_sh_highest = std::max(counts.asc_sh_highest, sh_offset + std::max(count, 1u) - 1);
}

// The first call only starts the clock, so the first report needs a second call a full window
// later. Clearing the counters leaves the open buffer, its flags and the published snapshot as
// they are.
std::vector<std::string> RegScan::MaybeReport(u64 now) {
    if (!window_started) {
        window_started = true;
        window_start = now;
        return {};
    }
    const u64 window = now - window_start;
    if (window < kWindowCycles) {
        return {};
    }
    std::vector<std::string> lines = Report(window);
    counts = {};
    window_start = now;
    return lines;
}

std::vector<std::string> RegScan::Report(u64 window_cycles) const {
    const Counters& c = counts;
    const double seconds = static_cast<double>(window_cycles) / kRegScanTscHz;
    const double per_second = seconds > 0 ? 1.0 / seconds : 0.0;
    const auto rate = [&](u64 n) { return static_cast<double>(n) * per_second; };
    // Turns cycles into milliseconds spent per second of window. In a 10-second window, 70,000,000
    // cycles are 20 ms and print as 2.00 ms/s.
    const auto ms_per_s = [&](u64 cycles) {
        return static_cast<double>(cycles) / (kRegScanTscHz / 1000.0) * per_second;
    };
    const auto share = [](u64 part, u64 whole) {
        return whole != 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
    };
    const auto each = [](u64 total, u64 n) {
        return n != 0 ? static_cast<double>(total) / static_cast<double>(n) : 0.0;
    };
    std::vector<std::string> lines;
    lines.push_back(fmt::format(
        "LeanParse census (S + no-op DMA + ACQUIRE_MEM): draws {} | before the first packet "
        "outside S {} ({:.1f}%), DCBs fully in S {} of {} | outside S+SET_BASE+CONTEXT_CONTROL "
        "{} ({:.1f}%), DCBs fully in it {} | first cut, S:{} | S+DMA:{}",
        c.draws, c.draws_before_lean, share(c.draws_before_lean, c.draws), c.dcbs_in_lean, c.dcbs,
        c.draws_before_extended, share(c.draws_before_extended, c.draws), c.dcbs_in_extended,
        RegisterScanTop(c.first_outside_lean), RegisterScanTop(c.first_outside_extended)));
    // With no packets seen, the lowest offset still holds its all-ones start value, so both ends
    // print as 0 instead.
    const bool any_sh = c.asc_sh_packets != 0;
    lines.push_back(fmt::format(
        "RegScan: window {:.1f}s (TSC ~3.5 GHz) register-only pass {:.2f} ms/s ({:.0f} cycles "
        "per DCB, {} DCBs, {:.0f} packets/s of which register {:.0f}/s, IBs {}, CondExec {}) | "
        "end-state verify {} DCBs, {} bad ({} words) | front posting (JournalRegs) {:.2f} ms/s "
        "({:.0f}/s, {:.0f} cycles each) | CE: CCBs {:.0f}/s, WRITE_CONST_RAM {:.0f}/s ({:.0f} "
        "dw/s), DUMP_CONST_RAM {:.0f}/s ({:.0f} dw/s), LOAD_CONST_RAM {:.0f}/s, other CE "
        "{:.0f}/s | ASC SET_SH_REG (non-compute) {:.0f}/s ({:.0f} dw/s), while a gfx DCB is open "
        "{:.0f}/s ({:.0f} dw/s), SH offsets {:#x}..{:#x}",
        seconds, ms_per_s(c.scan_cycles), each(c.scan_cycles, c.dcbs), c.dcbs, rate(c.packets),
        rate(c.register_packets), c.indirect_buffers, c.cond_execs, c.verified, c.bad, c.bad_words,
        ms_per_s(c.journal_cycles), rate(c.journal_calls), each(c.journal_cycles, c.journal_calls),
        rate(c.ccbs), rate(c.write_const_ram), rate(c.write_const_ram_dwords),
        rate(c.dump_const_ram), rate(c.dump_const_ram_dwords), rate(c.load_const_ram),
        rate(c.other_ce), rate(c.asc_sh_packets), rate(c.asc_sh_dwords),
        rate(c.asc_sh_open_packets), rate(c.asc_sh_open_dwords), any_sh ? c.asc_sh_lowest : 0,
        any_sh ? c.asc_sh_highest : 0));
    return lines;
}

// The charged time covers the copy of the register file and the walk together, as both happen
// inside Begin.
void RegScanDcbBegin(RegScan& scan, const Regs& live, std::span<const u32> dcb) {
    const u64 start = __rdtsc();
    scan.Begin(live, dcb);
    scan.ChargeScan(__rdtsc() - start);
}

// Verify runs before MaybeReport, so this buffer's result still counts in a window that closes
// now.
void RegScanDcbEnd(RegScan& scan, const Regs& live) {
    for (const std::string& line : scan.Verify(live)) {
        LOG_WARNING(Render, "{}", line);
    }
    RegScanLog(scan.MaybeReport(__rdtsc()));
}

// Looks at the opcode before choosing the struct to read the header as. The packet has to be
// complete, because the size may come from words after the header.
void RegScanNoteCe(RegScan& scan, const PM4Header* header) {
    u64 dwords = 0;
    if (header->Opcode() == PM4ItOpcode::WriteConstRam) {
        dwords = reinterpret_cast<const PM4CmdWriteConstRam*>(header)->NumDwords();
    } else if (header->Opcode() == PM4ItOpcode::DumpConstRam) {
        dwords = reinterpret_cast<const PM4CmdDumpConstRam*>(header)->NumDwords();
    }
    scan.NoteCe(static_cast<u32>(header->Opcode()), dwords);
}

void RegScanLog(const std::vector<std::string>& lines) {
    if (lines.empty() || !Common::Log::ShouldLog(Common::Log::Level::Info)) {
        return;
    }
    for (const std::string& line : lines) {
        LOG_INFO(Render, "{}", line);
    }
}

} // namespace AmdGpu
