// The lean pre-parser's packet walk: the static packet check, the walk over
// a DCB with the records it writes, the stops, and the parser's construction
// and statistics. The draw decision is in lean_parse_draw.cpp, the guest
// memory and shader checks in lean_parse_checks.cpp.
#include "video_core/amdgpu/lean/lean_parse.h"

#include <cstring>

#include "common/assert.h"
#include "common/switches.h"
#include "core/startup_switches.h"
#include "shader_recompiler/ir/info.h"
#include "video_core/amdgpu/diagnostics/lean_stats.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/defs/pm4_opcodes.h"
#include "video_core/amdgpu/diagnostics/split_hazard.h"

namespace AmdGpu::Lean {

namespace {

// The stops: name and whether the packet check decides it. One row each.
struct LeanStopRow {
    std::string_view name;
    // Decides IsStaticStop. The rows marked true are results StaticCheck can return from the
    // packet, the span, the registers and the environment; the false ones come from the walk's
    // limits, the configuration or the draw decision.
    bool is_static;
};
// StopName and IsStaticStop index this table with the numeric value of a Stop, so the rows must
// stay in the order of the enumerators. A row put in out of order shifts the name and the flag of
// those after it.
constexpr std::array<LeanStopRow, 17> kLeanStopRows{{
    {"none", false},
    {"cut", false},
    {"end", false},
    {"unsupported", true},
    {"overrun", true},
    {"hint-missing", true},
    {"bad-set-base", true},
    {"nop-back", true},
    {"dma-sync", true},
    {"dma-guard", true},
    {"pipeline-miss", false},
    {"native-unchecked", false},
    {"colour-variant-missing", false},
    {"config", false},
    {"fault", false},
    {"fault-fallback", false},
    {"non-vs-draw", true},
}};

// Opcodes the walk knows.
enum LeanOpcode : u32 {
    kLeanNop = 0x10,
    kLeanSetBase = 0x11,
    kLeanClearState = 0x12,
    kLeanIndexBufferSize = 0x13,
    kLeanDrawIndexIndirect = 0x25,
    kLeanIndexBase = 0x26,
    kLeanDrawIndex2 = 0x27,
    kLeanContextControl = 0x28,
    kLeanIndexType = 0x2A,
    kLeanDrawIndexAuto = 0x2D,
    kLeanNumInstances = 0x2F,
    kLeanDrawIndexOffset2 = 0x35,
    kLeanDmaData = 0x50,
    kLeanAcquireMem = 0x58,
    kLeanSetConfigReg = 0x68,
    kLeanSetContextReg = 0x69,
    kLeanSetShReg = 0x76,
    kLeanSetUconfigReg = 0x79,
};

// The extent hint's NOP header (two dwords: the header and the extent).
constexpr u32 kLeanExtentHint = 0xC0001000;

// Dwords the walk reads from a packet's body: a shorter packet is malformed.
u32 LeanBodyNeeded(u32 opcode) {
    // Each figure is the highest body index read plus one. For example, the DMA check reads
    // body[5], so it needs 6, and a register packet needs at least body[0], its offset.
    switch (opcode) {
    case kLeanSetBase:
        return 3;
    case kLeanIndexBase:
    case kLeanDrawIndexAuto:
        return 2;
    case kLeanDrawIndexOffset2:
        return 4;
    case kLeanDrawIndex2:
        return 5;
    case kLeanDmaData:
        return 6;
    default:
        return 1;
    }
}

// The environment is read on the first call and the answer kept for the process. Only the first
// character counts: unset or "0" is off, "1" is on, and so is a letter, which sorts above '0'.
bool LeanViewportMemo() {
    static const bool on = [] {
        const char* text = Common::Switch::Env("ORVANE_VIEWPORT_MEMO");
        return text != nullptr && text[0] > '0';
    }();
    return on;
}

} // namespace

// Opcodes that do not count as "other" packets.
bool CountedApart(u32 opcode) {
    // Parse uses this for `other_packets`. The dispatch and indirect buffer rows make no
    // difference there, because StaticCheck refuses those opcodes before a packet is counted.
    switch (opcode) {
    case kLeanNop:
    case kLeanSetConfigReg:
    case kLeanSetContextReg:
    case kLeanSetShReg:
    case kLeanSetUconfigReg:
    case 0x15: // DISPATCH_DIRECT
    case 0x16: // DISPATCH_INDIRECT
    case 0x33: // INDIRECT_BUFFER_CONST
    case 0x3F: // INDIRECT_BUFFER
        return true;
    default:
        return false;
    }
}

// The table's length includes the header, hence the added one: with a row length of 3, a body of 2
// dwords passes and a body of 1 is short.
bool ShortForTheFront(u32 opcode, u32 body) {
    constexpr const auto& rows =
        kPM4ParseRows<kHandlerGraphics | kHandlerGraphicsWarn | kHandlerGraphicsIgnored>;
    return u64{body} + 1 < rows[opcode & 0xFF].length;
}

// `offset` counts from the first context register and `count` is the number of values. `hint_at`
// and `needs` count from the packet's header. StaticCheck uses the shape to demand the hint and
// Parse to read the extent from it, so both must see the same offset and count.
ExtentShape ExtentShapeOf(u32 offset, u32 count) {
    ExtentShape shape;
    if (offset == 0x010) {
        shape.matches = true;
        shape.target = 8;
        shape.hinted = count == 8;
        shape.hint_at = 22;
        shape.needs = 24;
        return shape;
    }
    for (u32 n = 0; n < Reg::NumColorBuffers; ++n) {
        // The hint follows the packet directly. With 11 values the packet takes dwords 0 to 12
        // (header, offset, values), so the hint's header is at 13, its extent at 14, and 15 dwords
        // are needed.
        if (offset == 0x318 + Reg::CbColorStride * n) {
            shape.matches = true;
            shape.target = n;
            shape.hinted = count == 11 || count == 13 || count == 14;
            shape.hint_at = count + 2;
            shape.needs = count + 4;
            return shape;
        }
        // A write that starts here sets the extent only with exactly 4 values. Other counts set
        // `keeps`, which leaves the stored extent alone, whereas an unhinted write at the block's
        // start resets it to 0.
        if (offset == 0x31F + Reg::CbColorStride * n) {
            shape.matches = true;
            shape.target = n;
            shape.hinted = count == 4;
            shape.keeps = count != 4;
            shape.hint_at = 6;
            shape.needs = 8;
            return shape;
        }
    }
    return shape;
}

// The header's 14-bit field holds the body length less one: 0xC0001000 has field 0 and so one body
// dword. Field 0x3FFF wraps to 0, which StaticCheck and Parse both refuse as unsupported.
u32 BodyLength(u32 header) {
    return (((header >> 16) & 0x3FFF) + 1) & 0x3FFF;
}

std::string_view StopName(Stop stop) {
    const u32 index = static_cast<u32>(stop);
    return index < kLeanStopRows.size() ? kLeanStopRows[index].name : std::string_view{"?"};
}

bool IsStaticStop(Stop stop) {
    const u32 index = static_cast<u32>(stop);
    return index < kLeanStopRows.size() && kLeanStopRows[index].is_static;
}

// Judges the single packet at `pos` and changes no register. `regs` must already hold the effects
// of the packets before it, since the draw case reads the shader stages from it. `opcode` stays 0
// unless the header is type 3. The order matters: the header, then the length against the span,
// then the minimum length, and only then are body dwords read.
Stop StaticCheck(std::span<const u32> dcb, u32 pos, const Regs& regs, const StaticEnv& env,
                 u32& opcode, u64 guest_base) {
    opcode = 0;
    const u64 size = dcb.size();
    if (pos >= size) {
        return Stop::Overrun;
    }
    const u32 header = dcb[pos];
    const u32 type = header >> 30;
    // Type 2 is a filler of one dword without a body, so there is nothing more to check and the
    // walk steps on by one.
    if (type == 2) {
        return Stop::None;
    }
    if (type != 3) {
        return Stop::Unsupported;
    }
    opcode = (header >> 8) & 0xFF;
    const u32 n = BodyLength(header);
    if (n == 0) {
        return Stop::Unsupported;
    }
    // The sum includes the header and is taken in 64 bits so that it cannot wrap. A packet that
    // ends exactly at the span's end is accepted.
    if (u64{pos} + n + 1 > size) {
        return Stop::Overrun;
    }
    // Shorter than the walk reads, or than the front takes: malformed (the
    // front drops it).
    if (n < LeanBodyNeeded(opcode) || ShortForTheFront(opcode, n)) {
        return Stop::Unsupported;
    }
    const u32* body = dcb.data() + pos + 1;
    switch (opcode) {
    case kLeanNop:
        // A NOP with one body dword passes whatever it holds. The extent hints have this form, so
        // the walk steps over them as plain packets after the register write before them has taken
        // the extent.
        if (((header >> 16) & 0x3FFF) == 0) {
            return Stop::None;
        }
        if (LeanNopCarriesContextRegs(n, body)) {
            // One that leaves the register file the front drops with its
            // report.
            return u64{kContextRegBase} + (body[0] & 0xFFFF) + (n - 1) > kNumRegs
                       ? Stop::Unsupported
                       : Stop::None;
        }
        return LeanNopHasBackEffect(body[0], env.guest_markers != 0) ? Stop::NopBack : Stop::None;
    case kLeanSetBase:
        // Parse stores the address of an accepted SET_BASE as the indirect-argument base without
        // looking at the index again, so another index must be refused here or it would overwrite
        // that base.
        return (body[0] & 0xF) == 1 ? Stop::None : Stop::BadSetBase;
    case kLeanClearState:
    case kLeanIndexBufferSize:
    case kLeanIndexBase:
    case kLeanContextControl:
    case kLeanIndexType:
    case kLeanNumInstances:
    case kLeanAcquireMem:
        return Stop::None;
    case kLeanDrawIndexIndirect:
    case kLeanDrawIndex2:
    case kLeanDrawIndexAuto:
    case kLeanDrawIndexOffset2:
        // The result depends on register state and not just on the packet: the same draw passes or
        // stops according to what earlier packets wrote to this register.
        if (regs[Reg::VgtShaderStagesEn] != 0) {
            return Stop::NonVsDraw;
        }
        // The check looks past the draw. The packet fills `pos` to `pos` + 5 and a hint may start
        // at `pos` + 6, so two more dwords must exist before they are read. With `pos` 100 the
        // span needs 108 dwords, or 110 when the hint's header and kind match. A draw too near the
        // end is an overrun even though the packet itself fits.
        if (opcode == kLeanDrawIndex2 && env.native_mode >= 2) {
            if (u64{pos} + 8 > size) {
                return Stop::Overrun;
            }
            if (dcb[pos + 6] == kNativeHintHeader && u64{pos} + 10 > size &&
                dcb[pos + 7] == kNativeHintKind) {
                return Stop::Overrun;
            }
        }
        return Stop::None;
    case kLeanDmaData: {
        if (body[3] != 0x3022C) {
            return Stop::Unsupported;
        }
        if (env.post_dma == 0) {
            return Stop::DmaSync;
        }
        const u32 dst_sel = (body[0] >> 20) & 3;
        if (dst_sel == 0 || dst_sel == 3) {
            // When the span is a copy, its own address says nothing about where the guest's DMA
            // lands, so the caller passes the guest address.
            const u64 base = guest_base != 0 ? guest_base : reinterpret_cast<uintptr_t>(dcb.data());
            const u64 dcb_end = base + size * 4;
            const u64 packet = base + u64{pos} * 4;
            const u64 destination = body[3] | u64{body[4]} << 32;
            // Refuses a DMA that would overwrite the DCB from this packet on, since those dwords
            // may already have been read; dwords before the packet do not matter. With base
            // 0x30000 and 0x100 dwords the end is 0x30400. Four bytes to 0x3022C end at 0x30230: a
            // packet at 0x30200 stops, one at 0x30240 passes.
            if (destination < dcb_end && destination + (body[5] & 0x1FFFFF) > packet) {
                return Stop::DmaGuard;
            }
        }
        return Stop::None;
    }
    case kLeanSetConfigReg:
        // `n` counts the offset dword too, so the limit is offset plus values at most 0xB000.
        // Offset 0xAFFF with one value gives 0xB001 and passes; with two values it is refused. The
        // context, shader and uconfig limits below are built the same way.
        return n + (body[0] & 0xFFFF) >= 0xB002 ? Stop::Unsupported : Stop::None;
    case kLeanSetContextReg: {
        const u32 offset = body[0] & 0xFFFF;
        if (n + offset > 0x3001) {
            return Stop::Unsupported;
        }
        const ExtentShape shape = ExtentShapeOf(offset, n - 1);
        if (shape.matches && shape.hinted) {
            // `needs` is `hint_at` + 2 in each hinted shape, so this also covers the extent dword
            // that Parse later reads without a check of its own.
            if (u64{pos} + shape.needs > size) {
                return Stop::Overrun;
            }
            if (dcb[pos + shape.hint_at] != kLeanExtentHint) {
                return Stop::HintMissing;
            }
        }
        return Stop::None;
    }
    case kLeanSetShReg: {
        const u32 offset = body[0] & 0xFFFF;
        const u32 values = n - 1;
        // The start of the write picks the register set. A write that starts inside this range and
        // runs past it is refused whole, not split: from register 78, two values fit and three do
        // not.
        if (offset >= kComputeProgramFirstShOffset && offset <= kComputeProgramLastShOffset) {
            // Every value must land inside the 80 compute registers.
            return offset - kComputeProgramFirstShOffset + values > kComputeProgramRegs
                       ? Stop::Unsupported
                       : Stop::None;
        }
        return offset + n + 0x2BFF >= 0xD001 ? Stop::Unsupported : Stop::None;
    }
    case kLeanSetUconfigReg:
        return n + (body[0] & 0xFFFF) >= 0x1002 ? Stop::Unsupported : Stop::None;
    // An opcode without a case ends the walk, so a new one needs a case both here and in Parse.
    default:
        return Stop::Unsupported;
    }
}

Parser::Parser(const Env& env_) : env{env_} {
    // ORVANE_LEAN_PERDRAW bit 0, read once at load.
    const bool large = Core::Switches::lean_perdraw_bit0;
    // The larger caches go with the four-way memo of 1024 entries (256 times 4); otherwise the
    // memo has 128. The flag and the sizes are set together here and must stay in step.
    info_cache.resize(large ? 2048 : 256);
    fetch_cache.resize(large ? 512 : 64);
    memo_four_way = large;
    memo.resize(large ? 256 * 4 : 128);
    const bool configured = env.services != nullptr && env.services->lookup != nullptr &&
                            env.split_on != 0 && env.split_mode2 != 0 && env.split_verify == 0 &&
                            env.segment_builder == 0 && env.draw_tag == 0;
    // Refusal is the default: a non-zero value makes Parse return at once, and only a complete
    // configuration clears it. It is settled here, so services or switches that change later do
    // not reach an existing parser.
    config_stop = static_cast<u32>(Stop::Config);
    if (configured) {
        const bool dispatch_sync =
            Common::Switch::Flag(Common::Switch::Env("ORVANE_DISPATCH_SYNC_STATS"));
        config_stop = dispatch_sync || SplitHazard::Enabled() ? static_cast<u32>(Stop::Config) : 0;
    }
    static_env = {env.guest_markers, env.post_dma, env.native_mode};
    viewport_memo = LeanViewportMemo() ? 1 : 0;
    derived = std::make_unique<CpSplit::VertexInputsDerived>();
    std::memset(derived.get(), 0, sizeof(CpSplit::VertexInputsDerived));
}

Parser::~Parser() = default;

// Adds this parser's own counts to the shared ones and then clears them, so that a count is added
// once however often this is called. The relaxed order is enough for sums that order no other
// data.
void Parser::FlushPhases(u32 worker) {
    for (u32 i = 3; i < 24; ++i) {
        if (stats.phase[i] != 0) {
            g_lean_phase[i].fetch_add(stats.phase[i], std::memory_order_relaxed);
        }
    }
    // The shared-lock takes past the caches (mapped intervals, program
    // infos): the lean window's "worker shared-lock takes".
    if (const u64 takes = stats.phase[19] + stats.phase[20]; takes != 0) {
        LeanStats::g_front.Add(LeanStats::Front::WorkerLockTakes, takes);
    }
    // These two are kept per worker in eight slots each, 24 to 31 and 32 to 39. The mask keeps the
    // index in range, so worker 8 would share a slot with worker 0.
    g_lean_phase[24 + (worker & 7)].fetch_add(stats.phase[24], std::memory_order_relaxed);
    g_lean_phase[32 + (worker & 7)].fetch_add(stats.phase[32], std::memory_order_relaxed);
    // The program table's share of the lean window's "Lean L2 phases".
    if (stats.phase[9] != 0 || stats.phase[10] != 0 || stats.publishes != 0) {
        LeanStats::g_l2.Add(LeanStats::L2::ProgramTableCycles, stats.phase[9]);
        LeanStats::g_l2.Add(LeanStats::L2::TablePublishesSkipped, stats.phase[10]);
        LeanStats::g_l2.Add(LeanStats::L2::TablePublishes, stats.publishes);
    }
    stats.phase.fill(0);
    stats.publishes = 0;
}

// Walks from `start` and applies each accepted packet to the chain and the channel, in DCB order.
// At a stop, `stop_position` is the first packet not taken: its register writes were not made or
// were put back, so the chain's registers match the records up to that point.
ParseResult Parser::Parse(std::span<const u32> dcb, u32 cut, ChainState& chain,
                          CpSplit::Channel& channel) {
    ParseResult result;
    if (config_stop != 0) {
        result.stop = static_cast<Stop>(config_stop);
        return result;
    }
    ASSERT_MSG(chain.registers != nullptr, "Lean parse without a register file");
    Regs& regs = *chain.registers;
    const u64 size = dcb.size();
    u64 p = start;
    const auto stop_at = [&](Stop stop, u32 opcode) {
        result.stop_position = static_cast<u32>(p);
        result.stop = stop;
        result.opcode = opcode;
        return result;
    };
    while (true) {
        // Tested before the cut, so a cut equal to the span's size gives End and not Cut. The
        // clamp matters only when `start` is already past the end.
        if (p >= size) {
            p = size;
            return stop_at(Stop::End, 0);
        }
        if (p >= cut) {
            return stop_at(Stop::Cut, 0);
        }
        const u32 header = dcb[p];
        const u32 type = header >> 30;
        if (type == 2) {
            ++p;
            ++result.packets;
            continue;
        }
        if (type != 3) {
            return stop_at(Stop::Unsupported, 0);
        }
        const u32 opcode = (header >> 8) & 0xFF;
        const u32 n = BodyLength(header);
        if (n == 0) {
            return stop_at(Stop::Unsupported, opcode);
        }
        if (p + n + 1 > size) {
            return stop_at(Stop::Overrun, opcode);
        }
        // A packet that crosses the cut is left whole: with the cut at 100, a packet at 98 with 3
        // body dwords would reach 101, so the walk stops at 98. The overrun test comes first, so a
        // packet past both limits is an overrun.
        if (p + n + 1 > cut) {
            return stop_at(Stop::Cut, opcode);
        }
        u32 checked_opcode = 0;
        const Stop check =
            StaticCheck(dcb, static_cast<u32>(p), regs, static_env, checked_opcode, guest_base);
        if (check != Stop::None) {
            return stop_at(check, opcode);
        }
        const u32* body = dcb.data() + p + 1;
        const u32 values = n - 1;
        Stop refused = Stop::None;
        // A draw: its registers are set, decided, and put back on refusal.
        const auto draw = [&](std::initializer_list<std::pair<u32, u32>> writes,
                              const CpSplit::DrawArgs& args, const char* name) {
            // Room for the longest list, the five registers of DrawIndex2. A draw with more writes
            // needs a larger array.
            std::array<std::pair<u32, u32>, 5> saved{};
            u32 count = 0;
            for (const auto& [reg, value] : writes) {
                saved[count++] = {reg, regs[reg]};
                // The packet supplies only the low 8 bits of the high half, and the rest of the
                // register is kept: 0x1200 with value 0x05 becomes 0x1205.
                regs[reg] =
                    reg == Reg::VgtDmaBaseHi ? (regs[reg] & ~0xFFu) | (value & 0xFF) : value;
            }
            DrawPlan plan;
            // The decision reads the register file, so the draw's own values must be in it first.
            // Nothing is emitted until it accepts, because a record in the channel is not taken
            // back here.
            const Stop stop = DecideDraw(header, dcb, static_cast<u32>(p), name, args, chain, plan);
            if (stop != Stop::None) {
                // Put back in reverse, so that a register listed twice would end with its oldest
                // value.
                for (u32 i = count; i-- > 0;) {
                    regs[saved[i].first] = saved[i].second;
                }
                return stop;
            }
            for (const auto& [reg, value] : writes) {
                // The pair goes out as two registers starting at the high half. A list that names
                // VgtDmaBase must therefore also name VgtDmaBaseHi, or the base would reach the
                // register file but not the channel.
                if (reg == Reg::VgtDmaBase) {
                    continue; // written with its high half
                }
                if (reg == Reg::VgtDmaBaseHi) {
                    channel.EmitRegWrite(Reg::VgtDmaBaseHi, &regs[Reg::VgtDmaBaseHi], 2);
                } else {
                    channel.EmitRegWrite(reg, &regs[reg], 1);
                }
            }
            // A dry run still decides the draw and emits its register writes; only the draw itself
            // is left out, and it is counted apart from `draws`.
            if (dry != 0) {
                ++result.dry_draws;
            } else {
                const u64 begin = CpSplit::Tsc();
                EmitDraw(header, dcb, static_cast<u32>(p), plan, chain, channel);
                stats.phase[6] += CpSplit::Tsc() - begin;
                ++stats.phase[7];
                ++result.draws;
            }
            return Stop::None;
        };
        switch (opcode) {
        case kLeanNop:
            // There is no range test here, unlike the other register cases: StaticCheck has
            // refused a NOP whose values would pass the end of the register file. The epoch
            // advances even when the values are unchanged.
            if (LeanNopCarriesContextRegs(n, body)) {
                const u32 reg = kContextRegBase + (body[0] & 0xFFFF);
                regs.Write(reg, {body + 1, values});
                ++chain.context_epoch;
                channel.EmitRegWrite(reg, body + 1, values);
            }
            break;
        case kLeanContextControl:
        case kLeanAcquireMem:
            break;
        case kLeanSetBase:
            // Builds a 48-bit address: 0x1000 and 0x00050002 give 0x200001000. No register record
            // is emitted, since a later indirect draw carries the base in its arguments.
            chain.indirect_base = body[1] | (u64{body[2] & 0xFFFF} << 32);
            break;
        case kLeanClearState:
            regs.SetDefaults();
            ++chain.context_epoch;
            channel.EmitClearState();
            break;
        case kLeanIndexBufferSize:
            regs[Reg::VgtNumIndices] = body[0];
            regs[Reg::VgtDmaMaxSize] = body[0];
            channel.EmitRegWrite(Reg::VgtNumIndices, &body[0], 1);
            channel.EmitRegWrite(Reg::VgtDmaMaxSize, &body[0], 1);
            break;
        case kLeanIndexBase:
            regs[Reg::VgtDmaBase] = body[0];
            regs[Reg::VgtDmaBaseHi] = (regs[Reg::VgtDmaBaseHi] & ~0xFFu) | (body[1] & 0xFF);
            channel.EmitRegWrite(Reg::VgtDmaBaseHi, &regs[Reg::VgtDmaBaseHi], 2);
            break;
        case kLeanIndexType:
            regs[Reg::VgtDmaIndexType] = body[0];
            channel.EmitRegWrite(Reg::VgtDmaIndexType, &body[0], 1);
            break;
        case kLeanNumInstances:
            regs[Reg::VgtNumInstances] = body[0];
            channel.EmitRegWrite(Reg::VgtNumInstances, &body[0], 1);
            break;
        case kLeanDrawIndex2: {
            CpSplit::DrawArgs args{};
            args.indexed = 1;
            refused = draw({{Reg::VgtDmaMaxSize, body[0]},
                            {Reg::VgtDmaBase, body[1]},
                            {Reg::VgtDmaBaseHi, body[2]},
                            {Reg::VgtNumIndices, body[3]},
                            {Reg::VgtDrawInitiator, body[4]}},
                           args, "DrawIndex2");
            break;
        }
        case kLeanDrawIndexAuto: {
            CpSplit::DrawArgs args{};
            refused = draw({{Reg::VgtNumIndices, body[0]}, {Reg::VgtDrawInitiator, body[1]}}, args,
                           "DrawIndexAuto");
            break;
        }
        case kLeanDrawIndexOffset2: {
            CpSplit::DrawArgs args{};
            args.indexed = 1;
            // The packet has no index address, so the draw uses the base left in the registers by
            // an earlier packet, and the offset travels in the arguments.
            args.index_offset = body[1];
            refused = draw({{Reg::VgtDmaMaxSize, body[0]},
                            {Reg::VgtNumIndices, body[2]},
                            {Reg::VgtDrawInitiator, body[3]}},
                           args, "DrawIndexOffset2");
            break;
        }
        case kLeanDrawIndexIndirect: {
            CpSplit::DrawArgs args{};
            args.indexed = 1;
            args.indirect = 1;
            args.argument_address = chain.indirect_base;
            args.argument_offset = body[0];
            // The five dwords of one indexed indirect argument record, 20 bytes.
            args.stride = 20;
            args.max_draw_count = 1;
            refused = draw({}, args, "DrawIndexIndirect");
            break;
        }
        case kLeanDmaData: {
            auto* record = static_cast<u8*>(
                channel.Reserve(CpSplit::RecordType::Packet, (n + 1) * 4,
                                env.guest_markers != 0 ? CpSplit::kPacketGuestMarkers : 0));
            // The header goes along with the body, so 6 body dwords make 28 bytes. The copy must
            // be complete before the commit hands the record over.
            std::memcpy(record, dcb.data() + p, (n + 1) * 4);
            channel.Commit();
            channel.PostRunAhead(CpSplit::PostKind::GfxPacket);
            break;
        }
        case kLeanSetConfigReg:
        case kLeanSetUconfigReg: {
            const u32 reg = (opcode == kLeanSetConfigReg ? kConfigRegBase : kUconfigRegBase) +
                            (body[0] & 0xFFFF);
            // StaticCheck limits the packet's offset; this tests the final index with the base
            // added, before anything is written or emitted.
            if (u64{reg} + values > kNumRegs) {
                refused = Stop::Unsupported;
                break;
            }
            regs.Write(reg, {body + 1, values});
            channel.EmitRegWrite(reg, body + 1, values);
            break;
        }
        case kLeanSetShReg: {
            const u32 offset = body[0] & 0xFFFF;
            if (offset >= kComputeProgramFirstShOffset && offset <= kComputeProgramLastShOffset) {
                const u32 first = offset - kComputeProgramFirstShOffset;
                if (first + values > kComputeProgramRegs) {
                    refused = Stop::Unsupported;
                    break;
                }
                // Compute registers live in the chain, outside the graphics register file, and no
                // record is emitted for them.
                std::memcpy(chain.compute.data() + first, body + 1, values * 4);
                break;
            }
            const u32 reg = kShRegBase + offset;
            if (u64{reg} + values > kNumRegs) {
                refused = Stop::Unsupported;
                break;
            }
            regs.Write(reg, {body + 1, values});
            channel.EmitRegWrite(reg, body + 1, values);
            break;
        }
        case kLeanSetContextReg: {
            const u32 offset = body[0] & 0xFFFF;
            const u32 reg = kContextRegBase + offset;
            if (u64{reg} + values > kNumRegs) {
                refused = Stop::Unsupported;
                break;
            }
            // The comparison must come before the write, after which the two would be equal. With
            // the memo off, this packet does not advance the epoch at all.
            if (viewport_memo != 0 && std::memcmp(&regs[reg], body + 1, u64{values} * 4) != 0) {
                ++chain.context_epoch;
            }
            regs.Write(reg, {body + 1, values});
            channel.EmitRegWrite(reg, body + 1, values);
            const ExtentShape shape = ExtentShapeOf(offset, values);
            if (shape.matches && !shape.keeps) {
                // A hinted write takes the dword after the hint's header: for colour 0 with 11
                // values that is `p` + 14. A write at a target's first register with an unhinted
                // count stores 0, so that no old extent outlives the target it described.
                const u32 extent = shape.hinted ? dcb[p + shape.hint_at + 1] : 0;
                chain.extents[shape.target].raw = extent;
                channel.EmitExtent(shape.target, extent);
            }
            break;
        }
        default:
            refused = Stop::Unsupported;
            break;
        }
        // `p` has not moved and the packet is not counted, so the stop position is the refused
        // packet itself.
        if (refused != Stop::None) {
            return stop_at(refused, opcode);
        }
        // Follows the packet's own records, so the bump takes its place after them in the channel.
        if (env.epoch_records != 0 && !LeanKeepsSubmitEpoch(static_cast<PM4ItOpcode>(opcode))) {
            channel.EmitEpochBump(opcode);
        }
        ++result.packets;
        if (!CountedApart(opcode)) {
            ++result.other_packets;
        }
        // Steps over this packet only. A hint read ahead by a register write is still walked and
        // counted as a packet of its own.
        p += n + 1;
    }
}

} // namespace AmdGpu::Lean
