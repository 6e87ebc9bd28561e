// The lean pre-parser: a worker thread (or the front, in the two-level mode)
// replays a draw command buffer's PM4 packets on a register file of its own
// and writes the split channel's records for them into a channel of its own.
// It reproduces only a fixed set of packets and draw shapes; at the first
// packet it cannot reproduce exactly it stops and says why (`Stop`), and the
// caller hands the rest of the buffer back to the ordinary front.
//
// Before a draw is decided, everything the worker would read in guest memory
// for it (the programs' headers, the fetch shader and the vertex-buffer
// descriptors it loads, the words the generated user-data walker reads) is
// checked readable on this thread; the walker is translated into operations
// and interpreted, never run. Guest bytes are always copied through the
// guest-memory seam, each time for their whole length.
//
// The pipeline cache and the rasterizer are reached through `Services`, a
// table of calls the renderer installs (tests install their own); without
// it the parser answers every walk with "config".
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/channel/cp_split.h"
#include "video_core/amdgpu/channel/draw_args.h"
#include "video_core/amdgpu/defs/registers.h"
#include "video_core/amdgpu/channel/vertex_inputs.h"
#include "video_core/amdgpu/diagnostics/lean_accounts.h"

namespace Shader {
struct Info;
}

namespace AmdGpu {

// The parsers' accounts (`g_lean_phase`, the refusal indexes) are in
// lean_accounts.h, where the statistics window reads them.

// The NOP payloads the back acts on: a flip always, the debug markers only
// while guest markers are on.
constexpr bool LeanNopHasBackEffect(u32 body, bool guest_markers) {
    if (body == 0x68750776) {
        return true;
    }
    return guest_markers && (body == 0x68750001 || body == 0x68750002 || body == 0x6875000E);
}

// The shader setters' update variants carry context-register writes in a
// NOP: its first body dword is 0xC01E0000 plus the register offset, the
// values follow. The front writes them like SET_CONTEXT_REG and advances
// the context epoch.
// `body` is read only when the body holds the tag and a value.
constexpr bool LeanNopCarriesContextRegs(u32 body_dwords, const u32* body) {
    return body_dwords >= 2 && (body[0] & 0xFFFF0000) == 0xC01E0000;
}

namespace Lean {

enum class Stop : u32 {
    None = 0,
    Cut = 1,
    End = 2,
    Unsupported = 3,
    Overrun = 4,
    HintMissing = 5,
    BadSetBase = 6,
    NopBack = 7,
    DmaSync = 8,
    DmaGuard = 9,
    PipelineMiss = 10,
    NativeUnchecked = 11,
    ColourVariantMissing = 12,
    Config = 13,
    Fault = 14,
    FaultFallback = 15,
    NonVsDraw = 16,
};

// The stop's name; "?" past the table.
std::string_view StopName(Stop stop);
// A stop the packet check decides from the packet and the registers alone.
bool IsStaticStop(Stop stop);

// The native hint NOP behind a draw (header, then "NAT1" and two words).
inline constexpr u32 kNativeHintHeader = 0xC0021000;
inline constexpr u32 kNativeHintKind = 0x4E415431;
// The base register of a vertex-buffer descriptor held in the user data
// itself (not read from memory).
inline constexpr u32 kUserDataInline = 0x68;

// The graphics side a decision needs, installed by the renderer (the
// rasterizer and its pipeline cache) or by a test. Every call is read-only
// unless `build` asks the cache to compile a missing pipeline.
struct Capture {
    const Shader::Info* info = nullptr;
    u64 program_address = 0;
    std::vector<u32> user_data;
    std::vector<u32> walked;
    const void* extra = nullptr;
    // What the renderer matches a later draw's stage against (its key
    // words; opaque here), and a copy of the stage's Info the lookup took
    // under the cache's lock, readable on this thread until the next
    // lookup. Null when the lookup kept none: the memo then stores nothing.
    std::shared_ptr<const void> key_state;
    const Shader::Info* info_copy = nullptr;
};
// The lookup's scratch: per stage slot (0 pixel .. 4) what the pipeline's
// stages were captured with, the fetch data and why a lookup missed.
struct LookupScratch {
    static constexpr u32 kSlots = 5;
    static constexpr u32 kPixelSlot = 0;
    static constexpr u32 kVertexSlot = 3;
    std::array<Capture, kSlots> slots;
    const void* fetch_data = nullptr;
    u32 miss_reason = 0;
    // Prewalk results of the pixel and vertex stages.
    struct Prewalk {
        const u32* user_data = nullptr;
        u64 address = 0;
        u32 dwords = 0;
        u64 hash = 0;
        bool valid = false;
        bool no_info = false;
        const Shader::Info* info = nullptr;
        std::vector<u32> walked;
    };
    std::array<Prewalk, kSlots> prewalk;
    bool prewalked = false;

    void Reset() {
        for (Capture& slot : slots) {
            slot.info = nullptr;
            slot.program_address = 0;
            slot.user_data.clear();
            slot.walked.clear();
            slot.extra = nullptr;
            slot.key_state.reset();
            slot.info_copy = nullptr;
        }
        fetch_data = nullptr;
        miss_reason = 0;
    }
};

// Bytes of the pipeline cache's prepared graphics state, the memo's key.
inline constexpr u32 kPreparedStateBytes = 344;

struct Services {
    void* context = nullptr;
    // The GPU-mapped interval holding `address`; false when none.
    bool (*mapped_interval)(void* context, u64 address, u64& begin, u64& end) = nullptr;
    // Moves whenever the mapping changes.
    u64 (*mapped_generation)(void* context) = nullptr;
    // The page's state byte: bit 7 set when its data is on the GPU and CPU
    // reads are trapped.
    u8 (*page_state)(void* context, u64 address) = nullptr;
    // Brings the GPU's data of a range back to guest memory on this thread
    // (the two-level mode's touch; null: a byte of each page is read).
    void (*touch)(void* context, u64 address, u64 length) = nullptr;
    // The program information of a program hash, null when unknown.
    const Shader::Info* (*program_info)(void* context, u64 hash) = nullptr;
    // The draw's class (0 an ordinary draw).
    u8 (*classify)(void* context, const Regs& regs) = nullptr;
    // The upscaler's note of a draw; returns the thread's phase after it.
    u8 (*note_draw)(void* context, const Regs& regs) = nullptr;
    // A pipeline that draws nothing (particles left out).
    bool (*no_particles_skip)(void* context, const void* pipeline) = nullptr;
    // The draw's graphics pipeline; fills the scratch's captures of the
    // stages. With `build` a missing pipeline is compiled. Null when none.
    const void* (*lookup)(void* context, const Regs& regs, LookupScratch& scratch,
                          bool build) = nullptr;
    // The vertex inputs of a draw with `pipeline` and its vertex stage; the
    // bytes of the packed payload, 0 for none.
    u32 (*derive_vertex_inputs)(void* context, const void* pipeline, const Regs& regs,
                                const Capture& vertex, CpSplit::VertexInputsDerived& out) = nullptr;

    // The draw memo's inputs (any of them null: the memo never applies).
    // The device has dynamic vertex input state.
    bool vertex_input_dynamic_state = false;
    // The prepared graphics state of the registers and the two program
    // hashes (the pipeline cache's key of a draw); false when it cannot be
    // built.
    bool (*prepared_state)(void* context, const Regs& regs, u64 ps_hash, u64 vs_hash,
                           std::array<u8, kPreparedStateBytes>& out) = nullptr;
    // The pipeline cache's generation: entries of another are never hit.
    u64 (*cache_generation)(void* context) = nullptr;
    // Whether a stage captured for an earlier draw is the same stage for
    // `info` (the entry's copy refreshed with this draw's user data, walked
    // data and program address).
    bool (*stage_matches)(void* context, const Capture& capture,
                          const Shader::Info& info) = nullptr;

    // The native pass: whether `pipeline` has been prepared for it, and its
    // preparation from `regs` (the two-level parser's).
    bool (*native_prepared)(void* context, const void* pipeline) = nullptr;
    void (*prepare_native)(void* context, const void* pipeline, const Regs& regs) = nullptr;
    // Native colour variants: false while the draw should wait for the
    // variant of its vertex inputs, and the preparation (two-level).
    bool (*colour_ready)(void* context, const void* pipeline,
                         const CpSplit::VertexInputsDerived& derived) = nullptr;
    void (*prepare_colour)(void* context, const void* pipeline, const Regs& regs,
                           const CpSplit::VertexInputsDerived& derived) = nullptr;
    // Native recording: publishes `pipeline` into its program tables with
    // the vertex stage's user data.
    void (*publish_program)(void* context, const void* pipeline,
                            std::span<const u32> vs_user_data) = nullptr;
};

struct Env {
    u8 l2 = 0;
    // The renderer's side; null: the parser is not configured.
    const Services* services = nullptr;
    u8 split_on = 0;
    u8 split_mode2 = 0;
    u8 split_verify = 0;
    u8 post_dma = 0;
    u32 task_guard = 0;
    u32 front_derive = 0;
    u8 host_markers = 0;
    u8 guest_markers = 0;
    u8 draw_tag = 0;
    // Native recording: its mode (hint NOPs from 2) and the segment
    // builder; both 0 until native recording runs.
    u32 native_mode = 0;
    u8 segment_builder = 0;
    // Epoch records after each packet that does not keep the submission
    // epoch (native coherence or deferred uploads on).
    u8 epoch_records = 0;
    // The native pass and its colour variants are on: a draw whose
    // pipeline is not prepared for them stops ("native-unchecked",
    // "colour-variant-missing") or, two-level, prepares it.
    u8 native_pass = 0;
    u8 native_colour = 0;
};

struct StaticEnv {
    u8 guest_markers = 0;
    u8 post_dma = 0;
    // Native recording's mode (its hint NOPs behind DRAW_INDEX_2 from 2).
    u32 native_mode = 0;
};

struct ChainState {
    Regs* registers = nullptr;
    std::array<CbDbExtent, 9> extents{};
    u64 context_epoch = 0;
    std::array<u32, kComputeProgramRegs> compute{};
    u64 indirect_base = 0;
    u64 vertex_input_generation = 0;
    std::array<std::array<u8, 16>, 32> last_vertex_inputs{};
    u32 last_vertex_input_count = 0;
};

struct ParseResult {
    u32 packets = 0;
    u32 draws = 0;
    u32 stop_position = 0;
    Stop stop = Stop::None;
    u32 opcode = 0;
    u32 dry_draws = 0;
    u32 other_packets = 0;
};
static_assert(sizeof(ParseResult) == 28);

// The body length of a type-3 header (its count field + 1, 14 bits).
u32 BodyLength(u32 header);
// NOP, the four register-setting packets, the dispatches and the indirect
// buffers: the packets that do not count as "other" packets.
bool CountedApart(u32 opcode);
// A packet of `body` dwords shorter than the front's own graphics parse
// takes for its opcode: the front drops it (with its report) and goes on.
bool ShortForTheFront(u32 opcode, u32 body);

// Which target a SET_CONTEXT_REG of `count` values at context `offset` sets
// up, and where its extent hint lies. `target` 8 is the depth target.
struct ExtentShape {
    bool matches = false; // one of the three shapes
    bool hinted = false;  // the count is one that carries a hint
    bool keeps = false;   // a CMASK write of another count: extent unchanged
    u32 target = 0;
    u32 hint_at = 0; // dwords after the header
    u32 needs = 0;   // dwords from the header that must lie in the DCB
};
ExtentShape ExtentShapeOf(u32 offset, u32 count);
// The most dwords a packet's checks read from its header on: the depth
// target's extent hint ends 24 dwords after its SET_CONTEXT_REG. A parse cut
// at dword c reads nothing at or past c + `kLeanReadPastCut`.
inline constexpr u32 kLeanReadPastCut = 24;

// The static check of the packet whose header is dword `pos`; `opcode`
// receives its opcode (0 when it has none). `guest_base` is the guest
// address of the DCB's first dword (0: the span's own address), which the
// DMA guard compares destinations with.
Stop StaticCheck(std::span<const u32> dcb, u32 pos, const Regs& regs, const StaticEnv& env,
                 u32& opcode, u64 guest_base = 0);

class Parser {
public:
    // One walker operation (see `CheckedWalk`).
    struct WalkOp {
        u8 kind;
        u8 zero[3];
        s32 displacement;
        u64 immediate;
    };
    static_assert(sizeof(WalkOp) == 16);
    enum WalkKind : u8 {
        PushBase = 0,
        PopBase = 1,
        LoadBase = 2,
        SetValue = 3,
        AndBase = 4,
        LoadValue = 5,
        StoreValue = 6,
        ClearBase = 7,
        ClearValue = 8,
        Return = 9,
    };

    struct DrawPlan {
        CpSplit::DrawArgs args{};
        u8 draw_class = 0;
        u8 skip = 0;
        u8 upscaler_phase = 0;
        std::array<u8, 13> reserved{};
        const void* pipeline = nullptr;
        const char* name = nullptr;
        u8 stage_work = 0;
        u8 vertex_inputs_unchanged = 0;
        u32 record_size = 0;
        u32 vertex_input_size = 0;
        std::array<u32, 2> hint{};
    };

    explicit Parser(const Env& env);
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    ParseResult Parse(std::span<const u32> dcb, u32 cut, ChainState& chain,
                      CpSplit::Channel& channel);
    void FlushPhases(u32 worker);

    Stop DecideDraw(u32 header, std::span<const u32> dcb, u32 pos, const char* name,
                    const CpSplit::DrawArgs& args, ChainState& chain, DrawPlan& plan);
    void EmitDraw(u32 header, std::span<const u32> dcb, u32 pos, const DrawPlan& plan,
                  ChainState& chain, CpSplit::Channel& channel);
    bool RefreshCaptured(const Regs& regs);
    // The published-program table's place of a pipeline and fetch key.
    static u32 PublishedIndex(const void* pipeline, u64 key);

    bool Prewalk(const Regs& regs);
    void Pretouch(const Regs& regs);
    bool HeaderOk(u64 address, std::array<u8, 32>* out);
    bool FetchOk(const Shader::Info& info, std::span<const u32> user_data);
    bool CheckedWalk(const Shader::Info& info, const u32* user_data, std::vector<u32>& out);
    bool ReadOk(u64 address, u64 length, u32 kind);
    bool MappedFast(u64 address, u64 length);

    // The owner's settings of the next `Parse`.
    void SetStart(u32 dword) {
        start = dword;
    }
    void SetDry(bool on) {
        dry = on;
    }
    // The guest address of the DCB a span was copied from (0: the span is
    // guest memory itself).
    void SetGuestBase(u64 address) {
        guest_base = address;
    }
    Stop ConfigStop() const {
        return static_cast<Stop>(config_stop);
    }
    const Env& GetEnv() const {
        return env;
    }
    LookupScratch& Scratch() {
        return scratch;
    }

    // The parser's own counters, at their `g_lean_phase` indexes (memo hits
    // at 24 and full lookups at 32, moved to the worker's entries); moved
    // into `g_lean_phase` and zeroed by FlushPhases.
    struct Stats {
        std::array<u64, 40> phase{};
        // Pipelines published into the program tables (the repeats skipped
        // are phase 10); the lean window's "table publishes skipped".
        u64 publishes = 0;
    };
    const Stats& GetStats() const {
        return stats;
    }

private:
    struct HeaderEntry {
        u64 address = ~u64{0};
        u32 offset = 0;
        std::array<u8, 32> header{};
    };
    struct FetchReference {
        u32 base = 0;
        u32 offset = 0;
    };
    struct FetchEntry {
        u64 address = ~u64{0};
        std::vector<u32> code;
        std::vector<FetchReference> references;
    };
    struct InfoEntry {
        u64 hash = 0;
        const Shader::Info* info = nullptr;
    };
    struct Interval {
        u64 begin = 0;
        u64 end = 0;
    };
    // One remembered decision: the prepared state it was made for, the
    // pipeline and what the lookup captured of the pixel and vertex stages.
    struct MemoEntry {
        bool valid = false;
        std::array<u8, kPreparedStateBytes> key{};
        u64 generation = 0;
        const void* pipeline = nullptr;
        const void* fetch_data = nullptr;
        std::array<Capture, 2> captures;
        std::array<std::unique_ptr<Shader::Info>, 2> infos;
        std::array<std::vector<u32>, 2> user_words;
        std::vector<u32> fetch_code;
        u64 last_use = 0;
    };
    // The memo entry a draw hits (null: none), and the slot a lookup stores
    // into.
    MemoEntry* MemoFind(const std::array<u8, kPreparedStateBytes>& key, u64 hash, u64 generation,
                        const Regs& regs, MemoEntry*& victim);
    bool MemoStageMatches(MemoEntry& entry, u32 index, const Regs& regs);
    void MemoStore(MemoEntry& entry, const std::array<u8, kPreparedStateBytes>& key, u64 generation,
                   const void* pipeline);
    bool MemoAgrees(const MemoEntry& entry, const void* pipeline) const;

    bool TranslateWalker(u64 code, u64 length, std::vector<WalkOp>& ops);
    bool DescriptorOk(std::span<const u32> user_data, u32 base, u32 offset);
    const Shader::Info* InfoFor(u64 hash);
    // Touches one byte of each page of the range (the two-level mode).
    void TouchPages(u64 address, u64 length);

    std::unordered_map<u64, std::vector<WalkOp>> walker_translations;
    // The walker patch count the translations were made at: a walker the
    // fault handler patched since is translated again.
    u64 walker_patches = 0;
    StaticEnv static_env;
    Stats stats;
    u8 dry = 0;
    u32 start = 0;
    u64 guest_base = 0;
    Env env;
    u32 config_stop = 0;
    u8 viewport_memo = 0;
    LookupScratch scratch;
    std::unique_ptr<CpSplit::VertexInputsDerived> derived;

    // Caches.
    std::array<u64, 64> page_memo{};
    u32 page_memo_count = 0;
    std::array<Interval, 16> intervals{};
    u32 interval_count = 0;
    u32 interval_next = 0;
    u64 interval_generation = ~u64{0};
    std::vector<InfoEntry> info_cache;
    std::array<HeaderEntry, 256> header_cache{};
    std::vector<FetchEntry> fetch_cache;
    // The vertex stage's fetch references and code of the current draw.
    std::vector<FetchReference> draw_references;
    std::vector<u32> draw_fetch_code;
    // The draw memo: 128 entries direct-mapped, or 256 buckets of 4 ways
    // with ORVANE_LEAN_PERDRAW bit 0.
    std::vector<MemoEntry> memo;
    // The published-program table: the pipeline and fetch-subroutine
    // address last published at each of 256 places (a repeat is skipped).
    struct Published {
        const void* pipeline = nullptr;
        u64 key = 0;
    };
    std::array<Published, 256> published{};
    bool memo_four_way = false;
    u64 memo_hits = 0;
    u64 memo_clock = 0;
};

} // namespace Lean
} // namespace AmdGpu
