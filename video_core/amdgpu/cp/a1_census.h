// The A1 census (ORVANE_A1, split channel on, A2 off): every record the back
// executes is attributed to the draw command buffer (DCB) it belongs to, and
// each DCB is sorted by what it holds, to weigh how much of the back's work
// lies in DCBs a worker could translate whole. DCBs are delimited by the
// front's DCB-begin records; in mode 2 each begin record also carries the
// front's register snapshot, compared with the back's mirror. Every 65,536
// DCBs `A1Log` prints five lines. Back thread only.
//
// `A1Census` holds the counting; `Liverpool::A1Execute` executes each record
// and tells the census what it contributed.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/types.h"
#include "video_core/amdgpu/channel/cp_split.h"

namespace AmdGpu {

struct Regs;
struct DrawReport;

// What a DCB holds (bits of `A1CensusDcb::content`).
namespace A1Content {
inline constexpr u32 Generic = 1;        // G: a draw drawn the generic way
inline constexpr u32 Indirect = 2;       // I: an indirect draw
inline constexpr u32 Dispatch = 4;       // D: a dispatch of the graphics queue
inline constexpr u32 Sync = 8;           // S: a posted packet (not the exempt DMA) or callable
inline constexpr u32 DrawAfterSync = 16; // M: a non-indirect draw after an S of its DCB
inline constexpr u32 Classes = 32;
} // namespace A1Content

// A DCB a worker could take whole: no generic, indirect or dispatch work,
// and synchronisation only after its last draw.
constexpr bool A1Eligible(u32 content) {
    return content == 0 || content == A1Content::Sync;
}

// The codes of the renderer's generic-draw reasons (bits of `reason_set`):
// 0 P "colour: peek says single draw", 1 N "not indexed", 2 F "NativeOpen
// failed", 3 V "colour: no variant for this vertex description", 4 O any
// other text or none.
inline constexpr u32 kA1ReasonCodes = 5;
u32 A1ReasonCode(std::string_view reason);

// The DCB-begin record's payload head; a snapshot of kA1SnapshotDwords
// follows when `snapshot_dwords` says so.
struct A1DcbBeginHead {
    u64 address;
    u32 dwords;
    u32 has_ccb;
    u32 snapshot_dwords;
    u32 sequence;
};
static_assert(sizeof(A1DcbBeginHead) == 24);

// The three register ranges of the snapshots, in their order.
struct A1SnapshotRange {
    u32 base;
    u32 words;
};
inline constexpr std::array<A1SnapshotRange, 3> kA1SnapshotRanges{{
    {0x2000, 4096},
    {0xA000, 1024},
    {0xC000, 1024},
}};
inline constexpr u32 kA1SnapshotDwords = 6144;
inline constexpr u32 kA1SnapshotBytes = kA1SnapshotDwords * 4;
static_assert(kA1SnapshotBytes == 0x6000);

// DCBs per window, and the snapshot mismatch warnings of a census's life.
inline constexpr u64 kA1WindowDcbs = 65536;
inline constexpr u64 kA1MismatchLines = 40;

// The open DCB.
struct A1CensusDcb {
    bool open = false;
    u32 content = 0;
    u32 draws = 0;
    u32 native_draws = 0;
    u32 shadow_draws = 0;
    u32 colour_draws = 0;
    u32 generic_draws = 0;
    u64 cycles = 0;
    // The reason of its first generic draw (a static text of the renderer;
    // a generic draw without a reason leaves the optional empty, and
    // `generic_draws` tells the two apart).
    std::optional<std::string_view> first_reason;
    u32 reason_set = 0;
};

struct A1ContentCounts {
    u64 dcbs = 0;
    u64 draws = 0;
    u64 cycles = 0;
};

struct A1BlockedCounts {
    u64 dcbs = 0;
    u64 draws = 0;
    u64 generic_draws = 0;
    u64 cycles = 0;
};

// The window's counters (zeroed at each window start but for the two kept).
struct A1CensusWindow {
    u64 dcbs = 0;
    u64 empty_dcbs = 0;
    u64 draws = 0;
    u64 native = 0;
    u64 max_draws = 0;
    std::array<A1ContentCounts, A1Content::Classes> by_content{};
    // Eligible non-empty DCBs: shadow-only, colour-only, mixed.
    std::array<u64, 3> eligible_split{};
    // DCBs by draws: 0, 1-15, 16-63, 64-127, 128-255, 256-511, 512+.
    std::array<u64, 7> draws_hist{};
    // DCBs by the reason of their first generic draw (none: the optional's
    // empty key).
    std::map<std::optional<std::string_view>, u64> first_reason_counts;
    // DCBs whose content is exactly G, by reason set.
    std::array<A1BlockedCounts, 32> blocked{};
    u64 record_ticks = 0;
    u64 outside_ticks = 0;
    u64 asc_dispatches = 0;
    u64 snapshot_ticks = 0;
    u64 snapshots = 0;
    std::array<u64, 8> lead{};
    u64 compared = 0;
    u64 bad_dcbs = 0;
    u64 bad_words = 0;
    // Kept across windows.
    u64 back_dcbs = 0;
    u64 mismatch_lines = 0;
    // Steady-clock nanoseconds and TSC of the window start.
    u64 window_start = 0;
    u64 window_tsc = 0;
};

// The draws-per-DCB bucket of `draws`, and the lead bucket of L (complete
// DCBs the front has published ahead of the one starting).
u32 A1DrawsBucket(u64 draws);
u32 A1LeadBucket(s64 lead);

// The census's clocks: steady-clock nanoseconds and the TSC (tests replace
// them).
struct A1Clocks {
    u64 (*steady_ns)() = nullptr;
    u64 (*tsc)() = nullptr;
};
A1Clocks A1RealClocks();

// How a draw record went, as the census counts it.
struct A1DrawNote {
    bool indirect = false;
    // The renderer's report (null: no renderer), read after the draw, and
    // its native-open counter before the draw.
    const DrawReport* report = nullptr;
    u64 opens_before = 0;
};

class A1Census {
public:
    explicit A1Census(A1Clocks clocks = A1RealClocks());

    // A DCB-begin record (not executed): closes the open DCB, ends a full
    // window, snapshots the back's mirror, counts the lead from the front's
    // emitted DCB-end records and compares a carried snapshot.
    void DcbBegin(const CpSplit::RecordHeader& header, const Regs& mirror, u64 front_dcb_ends);

    // What one executed record contributed; `ticks` it took.
    void Draw(const A1DrawNote& note, u64 ticks);
    // A dispatch record of `queue` (0 graphics).
    void Dispatch(u32 queue, u64 ticks);
    // A posted packet record; the exempt DMA_DATA form sets no S.
    void Packet(const CpSplit::RecordHeader& header, u64 ticks);
    void Callable(u64 ticks);
    // A native segment record: one native colour draw.
    void Segment(u64 ticks);
    // Any other record.
    void Other(u64 ticks);

    // The five lines of the window as it stands at `now_ns` / `now_tsc`.
    std::array<std::string, 5> Lines(u64 now_ns, u64 now_tsc) const;
    // Prints them at Info.
    void A1Log();

    const A1CensusWindow& Window() const {
        return window;
    }
    const A1CensusDcb& Dcb() const {
        return dcb;
    }
    // The last entry snapshot (kA1SnapshotDwords words; null before the
    // first record).
    const u32* EntrySnapshot() const {
        return entry_snapshot.get();
    }

private:
    void Start();
    void CloseDcb();
    void NewWindow();
    void Note(u32 contribution, u64 ticks);

    A1Clocks clocks;
    bool started = false;
    A1CensusDcb dcb;
    A1CensusWindow window;
    std::unique_ptr<u32[]> entry_snapshot;
};

// Whether a posted-packet record is the exempt DMA_DATA form (graphics
// queue, opcode 0x50, fifth dword 0x3022C), which synchronises nothing.
bool A1ExemptDma(const CpSplit::RecordHeader& header);

} // namespace AmdGpu
