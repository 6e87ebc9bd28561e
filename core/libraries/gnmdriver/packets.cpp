// Draw, dispatch, wait, marker, vertex-grouping and default-state builders.
// Each writes the span the game reserved (the packet, then a NOP over the
// rest) through the guest copy, or refuses: nothing for a bad argument, and
// an error line for a span the game cannot write.
#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cstring>
#include <string>
#include <vector>

#include "common/fault_monitor.h"
#include "common/logging/log.h"
#include "common/assert.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/native_rec.h"
#include "core/libraries/gnmdriver/pm4_writer.h"
#include "core/libraries/guest_args.h"
#include "core/libraries/videoout/video_out.h"
#include "common/switches.h"
#include "core/startup_switches.h"

namespace Libraries::GnmDriver {

namespace {

// Register spaces of the default tables.
enum class Space : u8 { Context, Sh, Uconfig, NumInstances };

// One register write of a default table. `reg` is the dword offset inside its space, as the
// set-register packet carries it, and it is ignored for NumInstances, whose packet has only a
// value.
struct Row {
    Space space;
    u16 reg;
    u32 value;
};

// The order here is the order in which packets are emitted, and PutRows picks its special cases by
// row number. Inserting or moving an entry shifts each number after it, so the numbers tested in
// PutRows and the ranges in BuildTable must change with it.
constexpr Row kDefaultRows[] = {
    {Space::Sh, 0x216, 0xffffffff},      // 1 COMPUTE_STATIC_THREAD_MGMT_SE0
    {Space::Sh, 0x217, 0xffffffff},      // 2 COMPUTE_STATIC_THREAD_MGMT_SE1
    {Space::Sh, 0x215, 0},               // 3 COMPUTE_RESOURCE_LIMITS
    {Space::Context, 0x2f9, 0x2d},       // 4 PA_SU_VTX_CNTL
    {Space::Context, 0x282, 8},          // 5 PA_SU_LINE_CNTL
    {Space::Context, 0x280, 0x80008},    // 6 PA_SU_POINT_SIZE
    {Space::Context, 0x281, 0xffff0000}, // 7 PA_SU_POINT_MINMAX
    {Space::Context, 0x204, 0},          // 8 PA_CL_CLIP_CNTL
    {Space::Context, 0x206, 0x43f},      // 9 PA_CL_VTE_CNTL
    {Space::Context, 0x083, 0xffff},     // 10 PA_SC_CLIPRECT_RULE
    {Space::Context, 0x317, 0x10},       // 11 VGT_OUT_DEALLOC_CNTL
    {Space::Context, 0x2fa, 0x3f800000}, // 12 PA_CL_GB_VERT_CLIP_ADJ
    {Space::Context, 0x2fc, 0x3f800000}, // 13 PA_CL_GB_HORZ_CLIP_ADJ
    {Space::Context, 0x2fb, 0x3f800000}, // 14 PA_CL_GB_VERT_DISC_ADJ
    {Space::Context, 0x2fd, 0x3f800000}, // 15 PA_CL_GB_HORZ_DISC_ADJ
    {Space::Context, 0x202, 0xcc0010},   // 16 CB_COLOR_CONTROL
    {Space::Context, 0x30e, 0xffffffff}, // 17 PA_SC_AA_MASK_X0Y0_X1Y0
    {Space::Context, 0x30f, 0xffffffff}, // 18 PA_SC_AA_MASK_X0Y1_X1Y1
    {Space::NumInstances, 0, 1},         // 19
    {Space::Sh, 0x007, 0x1ff},           // 20 SPI_SHADER_PGM_RSRC3_PS
    {Space::Sh, 0x046, 0x1ff},           // 21 SPI_SHADER_PGM_RSRC3_VS
    {Space::Sh, 0x087, 0x1ff},           // 22 SPI_SHADER_PGM_RSRC3_GS
    {Space::Sh, 0x0c7, 0x1ff},           // 23 SPI_SHADER_PGM_RSRC3_ES
    {Space::Sh, 0x107, 0},               // 24 SPI_SHADER_PGM_RSRC3_HS
    {Space::Sh, 0x147, 0x1ff},           // 25 SPI_SHADER_PGM_RSRC3_LS
    {Space::Context, 0x1b1, 2},          // 26 SPI_VS_OUT_CONFIG
    {Space::Context, 0x101, 0},          // 27 VGT_MIN_VTX_INDX
    {Space::Context, 0x100, 0xffffffff}, // 28 VGT_MAX_VTX_INDX
    {Space::Context, 0x103, 0},          // 29 VGT_MULTI_PRIM_IB_RESET_INDX
    {Space::Context, 0x284, 0},          // 30 VGT_OUTPUT_PATH_CNTL
    {Space::Context, 0x290, 0},          // 31 VGT_GS_MODE
    {Space::Context, 0x2ae, 0},          // 32 VGT_VTX_CNT_EN
    {Space::Context, 0x292, 0},          // 33 PA_SC_MODE_CNTL_0
    {Space::Context, 0x293, 0x6000000},  // 34 PA_SC_MODE_CNTL_1
    {Space::Context, 0x2f8, 0},          // 35 PA_SC_AA_CONFIG
    {Space::Context, 0x2de, 0x1e9},      // 36 PA_SU_POLY_OFFSET_DB_FMT_CNTL
    // 37: VGT_GS_PER_ES, VGT_ES_PER_GS, VGT_GS_PER_VS in one packet.
    {Space::Context, 0x295, 0x100},
    {Space::Context, 0x296, 0x100},
    {Space::Context, 0x297, 4},
    {Space::Uconfig, 0x200, 0xe0000000}, // 38 GRBM_GFX_INDEX
};
// Index of a numbered row in kDefaultRows (rows 37 take three entries).
constexpr size_t RowIndex(int number) {
    // Holds for rows 1 to 37 only, because row 37 fills entries 36 to 38. Row 38 therefore sits at
    // entry 39, which BuildTable reaches as RowIndex(37) + 3.
    return static_cast<size_t>(number - 1);
}

// Appends one complete packet: three dwords for a register (header, offset, value), two for the
// instance count. In these headers the field from bit 16 up is the body length minus one, so
// 0xc0017900 has a two-dword body and 0xc0002f00 a one-dword body.
void Put(std::vector<u32>& out, Row row) {
    switch (row.space) {
    case Space::NumInstances:
        out.insert(out.end(), {0xc0002f00, row.value});
        return;
    case Space::Context:
        out.insert(out.end(), {kSetContextReg1, row.reg, row.value});
        return;
    case Space::Sh:
        out.insert(out.end(), {kSetShReg1, row.reg, row.value});
        return;
    case Space::Uconfig:
        out.insert(out.end(), {0xc0017900, row.reg, row.value});
        return;
    }
}

// Rows a to b (numbers, inclusive) with the variant's changes applied.
void PutRows(std::vector<u32>& out, int first, int last, DefaultState which) {
    // V350 builds on V200, so each V200 change also applies to it. Context400 is left out of both
    // flags and takes part only through its own tests below.
    const bool v200 = which == DefaultState::V200 || which == DefaultState::V350;
    const bool v350 = which == DefaultState::V350;
    const bool late_mode = which != DefaultState::Base;
    for (int number = first; number <= last; ++number) {
        Row row = kDefaultRows[RowIndex(number)];
        // The extra register goes out just before row 33 and adds three dwords to the table for
        // V350 and Context400.
        if (number == 33 && (v350 || which == DefaultState::Context400)) {
            Put(out, {Space::Context, 0x102, 0}); // VGT_INDX_OFFSET
        }
        // Each variant except Base replaces the row's 0x6000000. For V175 this is the only
        // difference from Base, so those two tables have the same length.
        if (number == 34 && late_mode) {
            row.value = 0x6020000;
        }
        // The array has one entry for each of rows 20 to 25, in order: row 24 (HS) takes index 4,
        // which is 0x17. Widening the row range without extending the array would read past its
        // end.
        if (v200 && number >= 20 && number <= 25) {
            static constexpr u32 kRsrc3[] = {0x1701ff, 0x1701fd, 0x1701ff,
                                             0x1701fd, 0x17,     0x1701fd};
            row.value = kRsrc3[number - 20];
        }
        // Three consecutive registers share one packet: the header's count of 3 means four body
        // dwords, the first offset 0x295 and then three values. The values are written out here
        // and not read from the table, so a change to those entries must be made in both places.
        if (number == 37) {
            out.insert(out.end(), {0xc0036900, 0x295, 0x100, 0x100, 4});
        } else {
            Put(out, row);
        }
        // Comes right after the last of the replaced stage rows, so it is emitted once per table
        // and only if the walk includes row 25.
        if (v200 && number == 25) {
            Put(out, {Space::Sh, 0x047, 0x1c}); // SPI_SHADER_LATE_ALLOC_VS
        }
    }
}

// Builds the packet list that follows the control packets in a default-state command. By length,
// Base and V175 come to 115 dwords, V200 to 118, V350 to 124 and Context400 to 91. With the
// packets placed before it, a table has to stay within the 256 dwords a Span can hold.
std::vector<u32> BuildTable(DefaultState which) {
    std::vector<u32> out;
    // The context-only variant leaves out the Sh rows 1 to 3 and 20 to 25 and the Uconfig row 38.
    // Row 19 lies between the two ranges it keeps, so its packet is put by hand.
    if (which == DefaultState::Context400) {
        PutRows(out, 4, 18, which);
        Put(out, {Space::NumInstances, 0, 1});
        PutRows(out, 26, 32, which);
        PutRows(out, 33, 37, which);
        Put(out, {Space::Context, 0x2aa, 0xff}); // IA_MULTI_VGT_PARAM
        return out;
    }
    // Row 37 stands for its three entries: the numbered walk skips them.
    PutRows(out, 1, 37, which);
    // Entry 39, the Uconfig write, goes out on its own because the numbered walk cannot address
    // anything after row 37.
    Put(out, kDefaultRows[RowIndex(37) + 3]);
    if (which == DefaultState::V350) {
        Put(out, {Space::Context, 0x2aa, 0xff});
    }
    return out;
}

const std::vector<u32>& Table(DefaultState which) {
    // Built once, on the first call, and shared from then on. The position in this array must
    // match the numeric value of the enumerator, since the lookup below is a plain cast with no
    // bounds check. The vectors are not changed afterwards, so references and spans into them stay
    // valid.
    static const std::array<std::vector<u32>, 5> tables = {
        BuildTable(DefaultState::Base), BuildTable(DefaultState::V175),
        BuildTable(DefaultState::V200), BuildTable(DefaultState::V350),
        BuildTable(DefaultState::Context400)};
    return tables[static_cast<size_t>(which)];
}

constexpr u32 kContextControl[] = {0xc0012800, 0x80000000, 0x80000000};
constexpr u32 kClearState[] = {0xc0001200, 0};

// The span writer of one builder. The words are formed on the host and
// reach the game's span through the guest copy, one write per run of
// written words: words a builder does not write stay as they are, and a span
// the game cannot write is refused instead of faulting.
struct Span {
    static constexpr u32 kMaxWords = 256;

    // `start` is where the first Put lands. Builders that need words in front of the main packet
    // start later and fill the front with Set.
    explicit Span(u32* guest_span, u32 start = 0) : guest{guest_span}, at{start} {}

    void Put(u32 word) {
        Set(at++, word);
    }
    void Put(std::initializer_list<u32> list) {
        for (u32 word : list) {
            Put(word);
        }
    }
    void Put(std::span<const u32> list) {
        for (u32 word : list) {
            Put(word);
        }
    }
    // Stores a word without moving `at`, so it can fill a gap or replace a word that was already
    // put. The index must be below kMaxWords, as the array access itself is not checked.
    void Set(u32 index, u32 word) {
        words[index] = word;
        written.set(index);
    }
    // Copies the written words into the game's span; false when any run of
    // them cannot be written.
    bool Commit() const {
        // Looks for each maximal run of marked words and sends it with one guest write. If words
        // 0, 1 and 4 to 12 are marked, there are two writes, of 2 and 9 dwords, and words 2 and 3
        // are not touched. A failed run ends the loop, while runs before it have already been
        // written.
        u32 index = 0;
        while (index < kMaxWords) {
            if (!written.test(index)) {
                ++index;
                continue;
            }
            u32 end = index;
            while (end < kMaxWords && written.test(end)) {
                ++end;
            }
            if (!WriteSpan(guest, index, words.data() + index, end - index)) {
                return false;
            }
            index = end;
        }
        return true;
    }
    // 0 when the span was written, else kRefused.
    s32 Finish() const {
        return Commit() ? 0 : kRefused;
    }

    u32* guest;
    u32 at;
    std::array<u32, kMaxWords> words{};
    std::bitset<kMaxWords> written;

    // A NOP over the rest of a span of `size` dwords, its first body dword
    // `first`.
    void TrailingNop(u32 size, u32 first = 0) {
        // The header takes one dword, so the body is what remains after it: with size 9 and five
        // words put, the body is 3 dwords. Needs at least two dwords left, one for the header and
        // one for `first`. The body dwords after `first` are not marked and keep what the game's
        // memory holds.
        const u32 body = size - at - 1;
        Put(NopHeader(body));
        Put(first);
    }
};

// Indexed by stage number, hence the limit of 6 in SlotsValid. Only stages 2, 4 and 6 have a
// non-zero base, and these are the ones IndexedMultiStage accepts.
constexpr u32 kStageUserDataBase[7] = {0, 0, 0x4c, 0, 0xcc, 0, 0x14c};

// Slot 0 yields register 0 whatever the stage, not the stage's base. Any other slot is added to
// the base: stage 2 with slot 5 gives 0x4c + 5 = 0x51. The stage must have passed SlotsValid
// first, or the array is read out of bounds.
u32 UserDataReg(u32 stage, u32 slot) {
    return slot == 0 ? 0 : kStageUserDataBase[stage] + slot;
}

bool SlotsValid(u32 stage, u32 vertex_sgpr, u32 instance_sgpr) {
    return stage <= 6 && vertex_sgpr <= 15 && instance_sgpr <= 15;
}

bool IndexedMultiStage(u32 stage) {
    return stage == 2 || stage == 4 || stage == 6;
}

u32 DefaultHardwareState(u32* cmdbuf, u32 size, DefaultState which) {
    // A larger span is accepted, but only its first 256 dwords are filled and 256 is returned. The
    // return value is the number of dwords used, so failure is 0 here and not kRefused.
    if (cmdbuf == nullptr || size < 256) {
        return 0;
    }
    Span out{cmdbuf};
    out.Put(kContextControl);
    out.Put(kClearState);
    out.Put({0xc0055800, 0x2ec47fc0, 0xffffffff, 0, 0, 0, 10});
    out.Put(Table(which));
    // For Base, 12 dwords of control packets and 115 of table leave a NOP with a body of 128,
    // which ends exactly at dword 256.
    out.TrailingNop(256);
    return out.Commit() ? 256 : 0;
}

// A marker's text, copied from the guest; false when it cannot be read or has
// no end within the span's bytes (a longer text never fits the span).
bool MarkerText(const char* marker, u32 size, std::string& text) {
    // The multiplication is done in 64 bits so that a large `size` cannot wrap. The cap of 65536
    // bytes bounds the host allocation, since `size` comes from the game and has not yet been
    // compared with the text.
    const size_t limit = static_cast<size_t>(std::min<u64>(u64{size} * 4, u64{1} << 16));
    std::vector<char> copy(limit + 1);
    if (GuestText(marker, copy.data(), limit) != 1) {
        LOG_ERROR(Lib_GnmDriver, "Marker text at {:#x} is not readable within {} bytes",
                  reinterpret_cast<uintptr_t>(marker), limit);
        return false;
    }
    text = copy.data();
    return true;
}

// Push and set markers: a NOP of n + 1 body dwords holding the kind and the
// text, zero-filled to the end of the span.
s32 TextMarker(u32* cmdbuf, u32 size, const char* marker, u32 kind, u32 n, bool color_marker,
               u32 color) {
    // The span must be exactly the header, the kind and n dwords of text. This test has to come
    // before the copies below, because it also bounds them: the callers' formulas for n leave room
    // for the text and its terminator.
    if (size != n + 2) {
        return kRefused;
    }
    const size_t length = std::strlen(marker);
    // Uses its own buffer and not a Span, since a long text can need more than 256 dwords. All
    // `size` words are written, so nothing of the old memory remains.
    std::vector<u32> words(size, 0);
    words[0] = NopHeader(n + 1);
    words[1] = kind;
    auto* bytes = reinterpret_cast<u8*>(words.data() + 2);
    std::memcpy(bytes, marker, length + 1);
    if (color_marker) {
        // The command processor reads the colour right after the label,
        // which covers 2n bytes of the text area.
        std::memcpy(bytes + 2 * static_cast<size_t>(n), &color, sizeof(color));
    }
    return WriteSpan(cmdbuf, 0, words.data(), size) ? 0 : kRefused;
}

// Starts at 1 because 0 in t_thread_slot means that the thread has no slot yet.
std::atomic<u32> next_thread_slot{1};
thread_local u32 t_thread_slot = 0;
thread_local u32 t_shader_set_counter = 0;

} // namespace

// Each builder's words reach the game's memory through this function. `first` and `count` are in
// dwords, and the count is widened before it becomes bytes. An unwritable range is logged and
// reported as false, which callers turn into their own failure value.
bool WriteSpan(u32* cmdbuf, u32 first, const u32* words, u32 count) {
    if (!GuestWrite(cmdbuf + first, words, u64{count} * 4)) {
        LOG_ERROR(Lib_GnmDriver, "Command span at {:#x} of {} dwords is not writable",
                  reinterpret_cast<uintptr_t>(cmdbuf + first), count);
        return false;
    }
    return true;
}

std::span<const u32> DefaultStateTable(DefaultState which) {
    return Table(which);
}

// Returns a clear-state packet followed by a default table, chosen by SDK version: up to 0x1FFFFFF
// Base, up to 0x3FFFFFF V200, above that V350. For example, 0x2500000 gets V200. The lists are
// built once and the returned span refers to them, so callers must not expect a private copy.
std::span<const u32> StartOfFrameState(u32 sdk_version) {
    static const std::array<std::vector<u32>, 3> states = [] {
        std::array<std::vector<u32>, 3> built;
        const DefaultState tables[] = {DefaultState::Base, DefaultState::V200, DefaultState::V350};
        for (size_t i = 0; i < 3; ++i) {
            built[i].assign(std::begin(kClearState), std::end(kClearState));
            const auto& table = Table(tables[i]);
            built[i].insert(built[i].end(), table.begin(), table.end());
        }
        return built;
    }();
    if (sdk_version <= 0x1FFFFFF) {
        return states[0];
    }
    return sdk_version <= 0x3FFFFFF ? states[1] : states[2];
}

// Packs the thread slot into the top 4 bits and the shader-set counter into the lower 28: slot 3
// with counter 0x25 gives 0x30000025. A thread takes its slot at its first tag and keeps it. Slots
// stop at 15, so from the fifteenth thread on they are shared, and the counter part wraps after
// 2^28 sets.
u32 FormDrawTag() {
    if (t_thread_slot == 0) {
        t_thread_slot = std::min<u32>(next_thread_slot.fetch_add(1), 15);
    }
    return (t_thread_slot << 28) | (t_shader_set_counter & 0x0FFFFFFF);
}

// Gives out a reference to the calling thread's own counter, so increments need no lock and affect
// only tags formed on the same thread.
u32& ShaderSetCounter() {
    return t_shader_set_counter;
}

bool DrawTagsOn() {
    return Core::Switches::draw_tag_gnm_first != 0;
}

bool DrawGapWalkOn() {
    return Core::Switches::draw_tag_gnm_second;
}

// A native draw record, its cycles counted by the job census when it is on.
static s32 CensusNativeRecDraw(const u32* packet, u64 index_addr, u32 index_count, u32 tag,
                               u32 size, bool indirect) {
    // The tick counter is read only with the census on. Both paths make the same call with the
    // same arguments and return its result unchanged.
    if (!Common::FaultMonitor::JobCensus()) {
        return NativeRecDraw(packet, index_addr, index_count, tag, size, indirect);
    }
    const u64 start = Common::FaultMonitor::CensusTicks();
    const s32 record = NativeRecDraw(packet, index_addr, index_count, tag, size, indirect);
    Common::FaultMonitor::NoteNativeRecCycles(Common::FaultMonitor::CensusTicks() - start);
    return record;
}

s32 sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, u64 index_addr, u32 flags,
                    u32 /*type*/) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (Core::Switches::draw_thread_census) {
        DrawThreadCensusNote();
    }
    // Runs before the full argument check, so a draw refused below for its index address or flags
    // has still had its gap walked.
    if (size == 10 && cmdbuf != nullptr && DrawGapWalkOn()) {
        DrawGapWalk(cmdbuf);
    }
    if (cmdbuf == nullptr || size != 10 || index_addr == 0 || (index_addr & 1) != 0 ||
        (flags & 0x1ffffffe) != 0) {
        return kRefused;
    }
    Span out{cmdbuf};
    // The draw packet takes dwords 0 to 5. The NOP header at dword 6 has a count of 2, so dwords 7
    // to 9 are its body: a marker word, the draw tag and the record number. The command processor
    // skips them, which lets them carry data beside the draw.
    out.Put({0xc0042700, index_count, static_cast<u32>(index_addr),
             static_cast<u32>(index_addr >> 32), index_count, 0, 0xc0021000, 0});
    // Native recording takes precedence over plain tags. With both off, dword 7 is 0 and dwords 8
    // and 9 are left unwritten.
    if (AmdGpu::NativeRec::g_mode != 0) {
        const u32 tag = FormDrawTag();
        // The record is made before Finish, so the game's span does not yet hold this draw's
        // packet when NativeRecDraw gets its address. The tag is formed first because the record
        // and the trailer must carry the same one.
        const s32 record = CensusNativeRecDraw(cmdbuf, index_addr, index_count, tag, 10, false);
        // A record of -1 means that none was made. The marker word is then 0, so a reader has to
        // test it before using dword 9, which holds 0xffffffff in that case.
        out.Set(7, record != -1 ? 0x4e415431 : 0);
        out.Set(8, tag);
        out.Set(9, static_cast<u32>(record));
    } else if (DrawTagsOn()) {
        out.Set(7, 0x4e415430);
        out.Set(8, FormDrawTag());
        out.Set(9, 0);
    }
    return out.Finish();
}

s32 sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 7 || (flags & 0x1ffffffe) != 0) {
        return kRefused;
    }
    Span out{cmdbuf};
    out.Put({0xc0012d00, index_count, 2});
    out.TrailingNop(size);
    return out.Finish();
}

s32 sceGnmDrawIndexOffset(u32* cmdbuf, u32 size, u32 start_index, u32 index_count, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 9) {
        return kRefused;
    }
    Span out{cmdbuf};
    out.Put({0xc0033500 | (flags & 1), index_count, start_index, index_count, 0});
    out.TrailingNop(size);
    return out.Finish();
}

s32 sceGnmDrawIndexIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 stage, u32 vertex_sgpr,
                            u32 instance_sgpr, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 9 || !SlotsValid(stage, vertex_sgpr, instance_sgpr)) {
        return kRefused;
    }
    Span out{cmdbuf};
    out.Put({0xc0032500 | (flags & 1), data_offset, UserDataReg(stage, vertex_sgpr),
             UserDataReg(stage, instance_sgpr), 0});
    // The NOP header lands on dword 5 with a body of dwords 6 to 8. Dword 6 is zeroed here, and
    // the recording branch below replaces it and fills the other two.
    out.TrailingNop(size);
    // Native indirect records need the GPU-direct draw path's records; with
    // none made, the trailer keeps its plain form.
    static const bool a2_indirect = Common::Switch::Flag(Common::Switch::Env("ORVANE_A2_INDIRECT"));
    // The switch is read once, on the first valid call, and later changes have no effect. Draws
    // with flag bit 0 set are not recorded and keep the plain trailer.
    if (a2_indirect && (flags & 1) == 0 && AmdGpu::NativeRec::g_mode != 0) {
        const u32 tag = FormDrawTag();
        const s32 record = CensusNativeRecDraw(cmdbuf, 0, 0, tag, 9, true);
        if (record != -1) {
            const NativeRecOutcome outcome = NativeRecLastOutcome();
            // Slot 0 counts each record made. With the GPU mode on, a second slot counts how its
            // completion ended: outcome 0 goes to slot 5, since slot 0 is taken, and outcomes 1
            // and up go to slots 1 to 4, with larger values folded into 4.
            NativeRecBumpIndirect(0);
            if (AmdGpu::NativeRec::g_gpu_mode != 0) {
                NativeRecBumpIndirect(outcome.outcome == 0 ? 5 : std::min<u32>(outcome.outcome, 4));
            }
        }
        out.Set(6, record != -1 ? 0x4e415431 : 0);
        out.Set(7, tag);
        out.Set(8, static_cast<u32>(record));
    }
    return out.Finish();
}

s32 sceGnmDrawIndexIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 count, u32 stage,
                                 u32 vertex_sgpr, u32 instance_sgpr, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 11 || !SlotsValid(stage, vertex_sgpr, instance_sgpr) ||
        !IndexedMultiStage(stage)) {
        return kRefused;
    }
    Span out{cmdbuf};
    out.Put({0xc0053800 | (flags & 1), data_offset, UserDataReg(stage, vertex_sgpr),
             UserDataReg(stage, instance_sgpr), count, 20, 0});
    out.TrailingNop(size);
    return out.Finish();
}

s32 sceGnmDrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                      u64 count_addr, u32 stage, u32 vertex_sgpr, u32 instance_sgpr,
                                      u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 16 || !SlotsValid(stage, vertex_sgpr, instance_sgpr) ||
        !IndexedMultiStage(stage)) {
        return kRefused;
    }
    // Dwords 0 to 2 are a leading NOP with a two-dword body, of which dword 2 is not written. The
    // draw packet fills dwords 3 to 12, and the closing NOP takes 13 to 15. The count address is
    // split into halves, and its enable bit is set only when the address is not 0.
    Span out{cmdbuf, 3};
    out.Set(0, 0xc0011000);
    out.Set(1, 0);
    out.Put({0xc0089d00 | (flags & 1), data_offset, UserDataReg(stage, vertex_sgpr),
             UserDataReg(stage, instance_sgpr), count_addr != 0 ? 0x40000000u : 0u, max_count,
             static_cast<u32>(count_addr), static_cast<u32>(count_addr >> 32), 20, 0});
    out.TrailingNop(size);
    return out.Finish();
}

s32 sceGnmDrawIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 stage, u32 vertex_sgpr,
                       u32 instance_sgpr, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 9 || !SlotsValid(stage, vertex_sgpr, instance_sgpr)) {
        return kRefused;
    }
    Span out{cmdbuf};
    out.Put({0xc0032400 | (flags & 1), data_offset, UserDataReg(stage, vertex_sgpr),
             UserDataReg(stage, instance_sgpr), 2});
    out.TrailingNop(size);
    return out.Finish();
}

s32 sceGnmDrawIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 count, u32 stage,
                            u32 vertex_sgpr, u32 instance_sgpr, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 11 || !SlotsValid(stage, vertex_sgpr, instance_sgpr)) {
        return kRefused;
    }
    Span out{cmdbuf};
    out.Put({0xc0052c00 | (flags & 1), data_offset, UserDataReg(stage, vertex_sgpr),
             UserDataReg(stage, instance_sgpr), count, 16, 2});
    out.TrailingNop(size);
    return out.Finish();
}

s32 sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 threads_x, u32 threads_y, u32 threads_z,
                         u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // Combining the three counts with OR tests all their top bits at once, so one count of 2^31 or
    // more refuses the dispatch. Zero counts pass.
    if (cmdbuf == nullptr || size != 9 || ((threads_x | threads_y | threads_z) & 0x80000000) != 0) {
        return kRefused;
    }
    Span out{cmdbuf};
    // Flag bit 0 goes into the packet header, while bits 3 and 4 go into the last dword, where bit
    // 0 is always set. Flags of 8 give a last dword of 9.
    out.Put({0xc0031502 | (flags & 1), threads_x, threads_y, threads_z, (flags & 0x18) | 1});
    out.TrailingNop(size);
    return out.Finish();
}

s32 sceGnmDispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 flags) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 7) {
        return kRefused;
    }
    Span out{cmdbuf};
    out.Put({0xc0011602 | (flags & 1), data_offset, (flags & 0x18) | 1});
    out.TrailingNop(size);
    return out.Finish();
}

s32 sceGnmDispatchIndirectOnMec(u32* cmdbuf, u32 size, u64 args, u32 flags) {
    // This form takes a full guest address, which must be non-zero and a multiple of 4. It goes
    // into the packet as two halves, which makes the packet one dword longer than the offset form
    // above.
    if (cmdbuf == nullptr || size != 8 || args == 0 || (args & 3) != 0) {
        return kRefused;
    }
    Span out{cmdbuf};
    out.Put({0xc0021602 | (flags & 1), static_cast<u32>(args), static_cast<u32>(args >> 32),
             (flags & 0x18) | 1});
    out.TrailingNop(size);
    return out.Finish();
}

s32 sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 size, u64 address, u32 mask, u32 compare_func,
                               u32 reference) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 14) {
        return kRefused;
    }
    // Addresses from 0x10000 up are treated as memory, lower ones as register numbers of 16 bits.
    // For memory, compare function 3 becomes 0x13 and an address of 0x12346 is rounded down to
    // 0x12344. For a register, the compare function is passed on unmasked.
    const bool memory = address >= 0x10000;
    // Dwords 0 to 3 are a NOP, the wait packet fills 4 to 10 and a second NOP takes 11 to 13.
    // Dwords 2, 3 and 13 are not written, so the span goes out in two runs.
    Span out{cmdbuf, 4};
    out.Set(0, 0xc0021000);
    out.Set(1, 0);
    out.Put({0xc0053c00, memory ? (compare_func & 7) | 0x10 : compare_func,
             static_cast<u32>(address) & (memory ? 0xfffffffcu : 0xffffu),
             static_cast<u32>(address >> 32), reference, mask, 10, 0xc0011000, 0});
    return out.Finish();
}

u32 sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size < 256) {
        return 0;
    }
    Span out{cmdbuf};
    out.Put({0xc0017602, 0x216, 0xffffffff, 0xc0017602, 0x217, 0xffffffff, 0xc0017602, 0x215, 0x170,
             0xc0055800, 0x28000000, 0, 0, 0, 0, 10});
    out.TrailingNop(256);
    return out.Commit() ? 256 : 0;
}

u32 sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return DefaultHardwareState(cmdbuf, size, DefaultState::Base);
}

u32 sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return DefaultHardwareState(cmdbuf, size, DefaultState::V175);
}

u32 sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return DefaultHardwareState(cmdbuf, size, DefaultState::V200);
}

u32 sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return DefaultHardwareState(cmdbuf, size, DefaultState::V350);
}

u32 sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 32) {
        return 0;
    }
    Span out{cmdbuf};
    out.Put(kContextControl);
    out.Put(kClearState);
    out.Put({0xc0002f00, 1, kSetContextReg1, 0x102, 0, kSetContextReg1, 0x202, 0xcc0010});
    // The packets above take 13 dwords, so the NOP has a body of 18 and ends at dword 32.
    out.TrailingNop(32);
    return out.Commit() ? 32 : 0;
}

u32 sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 256) {
        return 0;
    }
    Span out{cmdbuf};
    out.Put(kContextControl);
    out.Put(kClearState);
    out.Put(Table(DefaultState::Context400));
    // Only the NOP's header is written, so its whole body keeps what was in the span. TrailingNop
    // would also clear the first body dword.
    out.Put(NopHeader(256 - out.at - 1));
    return out.Commit() ? 256 : 0;
}

u32 sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // The version limit must be the same as in the size function below. The two builders demand
    // exactly 256 and exactly 32 dwords, so a differing limit would make them refuse the size the
    // game was told to reserve.
    return SdkVersion() >= 0x4000000 ? sceGnmDrawInitToDefaultContextState400(cmdbuf, size)
                                     : sceGnmDrawInitToDefaultContextState(cmdbuf, size);
}

u32 sceGnmDrawInitToDefaultContextStateInternalSize() {
    LOG_TRACE(Lib_GnmDriver, "called");
    return SdkVersion() >= 0x4000000 ? 256 : 32;
}

s32 sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 4) {
        return kRefused;
    }
    Span out{cmdbuf};
    out.Put({0xc0021000, 0, 0, 0});
    return out.Finish();
}

s32 sceGnmInsertPopMarker(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 6) {
        return kRefused;
    }
    Span out{cmdbuf};
    out.Put({0xc0041000, 0x68750002, 0, 0, 0, 0});
    return out.Finish();
}

s32 sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* marker) {
    LOG_TRACE(Lib_GnmDriver, "called");
    std::string text;
    if (cmdbuf == nullptr || marker == nullptr || !MarkerText(marker, size, text)) {
        return kRefused;
    }
    const u32 length = static_cast<u32>(text.size());
    // Gives the dwords of the text area, and the span must be two more. A length of 5 gives 3 + 4
    // = 7, so the game has to pass a size of 9; an empty text gives 4 and a size of 6.
    const u32 n = ((length + 8) >> 2) + (((length + 12) >> 2) & ~1u);
    return TextMarker(cmdbuf, size, text.c_str(), 0x68750001, n, false, 0);
}

s32 sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* marker) {
    LOG_TRACE(Lib_GnmDriver, "called");
    std::string text;
    if (cmdbuf == nullptr || marker == nullptr || !MarkerText(marker, size, text)) {
        return kRefused;
    }
    const u32 length = static_cast<u32>(text.size());
    const u32 n = ((length + 8) >> 2) + (((length + 12) >> 2) & ~1u);
    return TextMarker(cmdbuf, size, text.c_str(), 0x68750003, n, false, 0);
}

s32 sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* marker, u32 color) {
    LOG_TRACE(Lib_GnmDriver, "called");
    std::string text;
    if (cmdbuf == nullptr || marker == nullptr || !MarkerText(marker, size, text)) {
        return kRefused;
    }
    const u32 length = static_cast<u32>(text.size());
    // Larger than for the uncoloured markers, to make room for the colour: a length of 5 gives 4 +
    // 4 = 8 and a span of 10 dwords.
    const u32 n = ((length + 12) >> 2) + (((length + 16) >> 2) & ~1u);
    return TextMarker(cmdbuf, size, text.c_str(), 0x6875000e, n, true, color);
}

s32 sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 vo_handle, u32 buf_idx) {
    LOG_TRACE(Lib_GnmDriver, "called");
    // The one video-out port has handle 1 and 16 buffer labels.
    const u64 labels = VideoOut::BufferLabelsAddress(vo_handle);
    if (cmdbuf == nullptr || size != 7 || buf_idx >= VideoOut::kBufferLabels || labels == 0) {
        return kRefused;
    }
    // Each label takes 8 bytes, so buffer 3 is at offset 24. The packet has the layout of the
    // memory form in sceGnmComputeWaitOnAddress, with compare function 3, reference 0 and a full
    // mask.
    const u64 label = (labels + 8ull * buf_idx) & ~3ull;
    Span out{cmdbuf};
    out.Put({0xc0053c00, 0x13, static_cast<u32>(label), static_cast<u32>(label >> 32), 0,
             0xffffffff, 10});
    return out.Finish();
}

s32 sceGnmSetVgtControl(u32* cmdbuf, u32 size, u32 prim_group_sz_minus_one,
                        u32 partial_vs_wave_mode, u32 wd_switch_only_on_eop_mode) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 3 || prim_group_sz_minus_one > 255 ||
        partial_vs_wave_mode > 1 || wd_switch_only_on_eop_mode > 1) {
        return kRefused;
    }
    Span out{cmdbuf};
    // The group size fills the low 8 bits, which the limit of 255 guarantees, and the partial wave
    // flag goes to bit 16: 127 with the flag set gives 0x1007f.
    out.Put({kSetContextReg1, 0x2aa, prim_group_sz_minus_one | (partial_vs_wave_mode << 16)});
    return out.Finish();
}

s32 sceGnmResetVgtControl(u32* cmdbuf, u32 size) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size != 3) {
        return kRefused;
    }
    Span out{cmdbuf};
    // The same register and value that the V350 and Context400 tables set, so a reset returns to
    // their default.
    out.Put({kSetContextReg1, 0x2aa, 0xff});
    return out.Finish();
}

void sceGnmDrawIndexMultiInstanced() {
    LOG_ERROR(Lib_GnmDriver, "(STUBBED) called");
    UNREACHABLE();
}

void sceGnmDrawIndirectCountMulti() {
    LOG_ERROR(Lib_GnmDriver, "(STUBBED) called");
    UNREACHABLE();
}

} // namespace Libraries::GnmDriver
