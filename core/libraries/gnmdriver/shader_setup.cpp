// Shader setup builders: each stage's register block written as register
// packets; the Update variants carry their context-register writes inside
// NOPs. The vertex and pixel setters also track shader changes per thread
// for the draw tag.
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "common/logging/log.h"
#include "core/libraries/gnmdriver/embedded_shaders.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/native_rec.h"
#include "core/libraries/gnmdriver/pm4_writer.h"
#include "core/libraries/guest_args.h"
#include "core/startup_switches.h"
#include "interface/runtime_api.h"

namespace Libraries::GnmDriver {

namespace {

// Vertex and pixel values double as indices into the two-element arrays of ShaderChanges.
// kStageOther is no index: NoteShaderSet takes it to mean both stages, and the `& 1` in the native
// getters would fold it to the vertex slot.
enum Stage : u32 { kStageVs = 0, kStagePs = 1, kStageOther = 2 };

// The count field 0x00a means 11 body dwords, so the packet spans 12. Each setter's minimum size
// is its register packets plus these 12, for example 17 + 12 = 29 for the vertex setter.
constexpr u32 kSetupNop = 0xc00a1000; // 11 body dwords

// Builds one setter's packets in its own buffer; `update` turns every
// context-register packet into a NOP of the same length carrying the
// register offset. `Finish` copies them into the game's span.
struct Writer {
    // The game's pointer; nothing here dereferences it. The packets collect in `words`, and a
    // setter that refuses before Finish leaves the game's span untouched.
    u32* cmdbuf;
    bool update;
    // Nothing checks `at` against these 64 dwords. The longest sequence, the pixel setter's,
    // stores 30: 28 of register packets and 2 of its NOP. A longer one needs the bound looked at
    // again.
    std::array<u32, 64> words{};
    u32 at = 0;

    // 0, or kRefused when the span is not writable guest memory.
    s32 Finish() const {
        // Only the `at` dwords formed here are copied. The trailing NOP's body after its first
        // dword keeps whatever the game's span held, which the NOP's length makes the command
        // processor skip.
        return WriteSpan(cmdbuf, 0, words.data(), at) ? 0 : kRefused;
    }

    // `values` must not be empty, since size - 1 goes into the count field. Two values give
    // 0xc0017600 + 0x10000 = 0xc0027600, which is kSetShReg2, followed by the first register's
    // offset and the values for consecutive registers.
    void Sh(u32 reg, std::initializer_list<u32> values) {
        words[at++] = kSetShReg1 + ((static_cast<u32>(values.size()) - 1) << 16);
        words[at++] = reg;
        for (u32 v : values) {
            words[at++] = v;
        }
    }
    // `keep_set` forces a real register packet even in an Update setter. Both forms take 2 dwords
    // plus the values, so the Set and Update variants share one size check and one layout.
    void Context(u32 reg, std::initializer_list<u32> values, bool keep_set = false) {
        const u32 extra = (static_cast<u32>(values.size()) - 1) << 16;
        if (update && !keep_set) {
            // A NOP counts its whole body, here the offset dword and the values: one value gives
            // 0xc0011000 with a body of 2. The marker and the offset share a dword, so register
            // 0x207 is carried as 0xc01e0207.
            words[at++] = 0xc0011000u + extra;
            words[at++] = kNopContextRegs + reg;
        } else {
            words[at++] = kSetContextReg1 + extra;
            words[at++] = reg;
        }
        for (u32 v : values) {
            words[at++] = v;
        }
    }
    // Stores the header and a zeroed first body dword only, though the header may claim a much
    // longer body. The zero matters because a first body dword can mark a NOP as carrying register
    // writes.
    void Nop(u32 header) {
        words[at++] = header;
        words[at++] = 0;
    }
};

// Per-thread shader-change state of the vertex (0) and pixel (1) stages.
struct ShaderChanges {
    // The low address dword of each stage's last tracked program, 0 for none. ShaderHash runs only
    // when this changes, so setting the same address repeatedly costs one comparison.
    std::array<u32, 2> last_program{};
    // 0 stands both for no program and for a program in which no signature was found.
    std::array<u64, 2> last_hash{};
    // These three hold counts not yet added to the shared totals. They are used only while
    // nr_sharded_second is on, and are folded in and cleared every 4096 calls.
    u64 calls = 0;
    u64 program_changes = 0;
    u64 hash_changes = 0;
    struct MemoEntry {
        u32 program;
        u32 position;
        u64 hash;
        std::array<u8, 16> head;
    };
    // Direct-mapped: a program that lands on an occupied slot replaces its entry. An entry whose
    // `program` is 0 is empty, which works because ShaderHash returns early for program 0.
    std::array<MemoEntry, 1024> memo{};
};
// Per thread, so the tracking and the memo need no lock. The getters below therefore answer for
// the calling thread's own setters.
thread_local ShaderChanges t_changes;

// Totals over all threads, used only for the log line in DrawTagShaderChange. The three are
// updated separately, so a line may mix slightly different moments.
std::atomic<u64> total_calls{0};
std::atomic<u64> total_program_changes{0};
std::atomic<u64> total_hash_changes{0};

// Seven characters without a terminator, so comparisons must use sizeof and memcmp rather than
// string functions.
constexpr u8 kSignature[7] = {'O', 'r', 'b', 'S', 'h', 'd', 'r'};

// The shader hash after the information block's signature in the first
// 64 KiB of the program; 0 without one. `position` receives the dword index.
// The program is read through the guest copy a page at a time: a block past
// the readable memory has no signature.
u64 ScanHash(u64 code, u32* position) {
    constexpr u64 kScanBytes = 65536;
    constexpr u64 kTail = 24; // signature, padding and hash
    constexpr u64 kPage = 4096;
    // One page and the rest of a block that starts at its last dword.
    std::array<u8, kPage + kTail - 4> window;
    // A full window holds 4096 + 20 bytes. The 20 extra let a 24-byte block that starts at offset
    // 4092 be checked whole in this round instead of being split between two.
    u64 valid = 0; // bytes of the window read, from `base`
    for (u64 base = 0; base < kScanBytes; base += kPage) {
        // Keep the bytes the previous page's last blocks need.
        const u64 carried = valid > kPage ? valid - kPage : 0;
        // Moves the 20 bytes past the page to the front, where they become the start of the next
        // page, so they are not read from the guest twice. In the first round `valid` is 0 and
        // nothing moves.
        std::memmove(window.data(), window.data() + kPage, carried);
        valid = carried;
        const u64 want = std::min<u64>(window.size(), kScanBytes + kTail - 4 - base);
        while (valid < want) {
            const u64 at = code + base + valid;
            // No single read crosses a guest page, so an unreadable page does not cost the
            // readable bytes before it. Programs are aligned to 256 bytes only: at page offset
            // 0x300 the first piece is 4096 - 768 = 3328 bytes, and the rest follows in a second
            // read.
            const u64 piece = std::min(want - valid, kPage - at % kPage);
            if (!runtime_guest_read(at, window.data() + valid, piece)) {
                break;
            }
            valid += piece;
        }
        // Blocks are looked for at dword steps, and only where all 24 bytes were read. After a
        // failed read this still searches the part that did arrive.
        for (u64 offset = 0; offset < kPage && offset + kTail <= valid; offset += 4) {
            if (std::memcmp(window.data() + offset, kSignature, sizeof(kSignature)) == 0) {
                u64 hash;
                std::memcpy(&hash, window.data() + offset + 16, sizeof(hash));
                *position = static_cast<u32>((base + offset) / 4);
                return hash;
            }
        }
        // A short window means a read failed, so later pages are not tried. This must follow the
        // search above, or a block just before the unreadable memory would be missed.
        if (valid < want) {
            return 0;
        }
    }
    return 0;
}

// The memo's check: the program's first 16 bytes and its block at
// `position` still as noted, read through the guest copy.
bool MemoHolds(u64 code, u32 position, const std::array<u8, 16>& head, u64 hash) {
    // Comparing both places catches a different program loaded at the same address, for 40 bytes
    // read instead of a scan of up to 64 KiB. A failed read counts as a mismatch and leads to a
    // new scan.
    std::array<u8, 16> now;
    std::array<u8, 24> block;
    return runtime_guest_read(code, now.data(), now.size()) && now == head &&
           runtime_guest_read(code + 4ull * position, block.data(), block.size()) &&
           std::memcmp(block.data(), kSignature, sizeof(kSignature)) == 0 &&
           std::memcmp(block.data() + 16, &hash, sizeof(hash)) == 0;
}

// Takes the address dword of the register block, which is the program's address divided by 256.
// With the memo switch on, a noted block position is verified and reused; otherwise, or when the
// check fails, ScanHash searches again.
u64 ShaderHash(u32 program) {
    if (program == 0) {
        return 0;
    }
    const u64 code = static_cast<u64>(program) << 8;
    u32 position = 0;
    if (!Core::Switches::shader_hash_memo) {
        return ScanHash(code, &position);
    }
    // The multiplication spreads nearby addresses and the shift keeps the top 10 bits, an index
    // from 0 to 1023. Program 1 gives 0x9e3779b1 >> 22 = 632.
    auto& entry = t_changes.memo[(program * 0x9e3779b1u) >> 22];
    // The saved head covers dwords 0 to 3, so only a block that starts after it is answered from
    // the memo. Entries with a smaller position are scanned again.
    if (entry.program == program && entry.position >= 4 &&
        MemoHolds(code, entry.position, entry.head, entry.hash)) {
        return entry.hash;
    }
    position = 0;
    const u64 hash = ScanHash(code, &position);
    // ScanHash leaves `position` alone when it finds nothing, so 0 here means there is nothing to
    // note. Clearing `program` also drops a stale entry that has just failed its check.
    if (position == 0) {
        entry.program = 0;
        return hash;
    }
    entry = {program, position, hash, {}};
    // Without the head the entry could not be verified later, so it is emptied; the hash already
    // found is still valid for this call.
    if (!runtime_guest_read(code, entry.head.data(), entry.head.size())) {
        entry.program = 0;
    }
    return hash;
}

// Relaxed order is enough because the counts guard no other data. In sharded mode the thread's own
// counter avoids contention on the shared one and reaches it at the next fold.
void Count(std::atomic<u64>& total, u64& own) {
    if (Core::Switches::nr_sharded_second) {
        ++own;
    } else {
        total.fetch_add(1, std::memory_order_relaxed);
    }
}

// Works in two steps: a changed address triggers ShaderHash, and only a changed hash advances the
// draw tag's counter. The same shader loaded at another address therefore keeps its tag.
void DrawTagShaderChange(u32 stage, const u32* regs) {
    auto& state = t_changes;
    // A missing block, or one with a nonzero high address dword, which the setters refuse, is
    // tracked as program 0.
    const u32 program = regs != nullptr && regs[1] == 0 ? regs[0] : 0;
    u64 reported = 0;
    bool report = false;
    if (Core::Switches::nr_sharded_second) {
        if (++state.calls % 4096 == 0) {
            const u64 t = total_calls.fetch_add(state.calls) + state.calls;
            total_program_changes.fetch_add(state.program_changes);
            total_hash_changes.fetch_add(state.hash_changes);
            state.calls = state.program_changes = state.hash_changes = 0;
            reported = t;
            // True when the fold crossed a multiple of 262144. From 0x3f000 to 0x40000 the XOR is
            // 0x7f000, which reports; from 0x40000 to 0x41000 it is 0x1000, which does not. A
            // plain modulo would also work only while every fold starts from a multiple of 4096.
            report = ((t - 4096) ^ t) >= 0x40000;
        }
    } else {
        reported = total_calls.fetch_add(1) + 1;
        report = reported % 262144 == 0;
    }
    if (program != state.last_program[stage]) {
        state.last_program[stage] = program;
        Count(total_program_changes, state.program_changes);
        const u64 hash = ShaderHash(program);
        if (hash != state.last_hash[stage]) {
            state.last_hash[stage] = hash;
            Count(total_hash_changes, state.hash_changes);
            // FormDrawTag places this counter in the low 28 bits of the tag, so draws before and
            // after the change can be told apart.
            ++ShaderSetCounter();
        }
    }
    if (report) {
        LOG_INFO(Lib_GnmDriver,
                 "DrawTagShader: {} Set/Update calls, program address changed {}, shader hash "
                 "changed {}",
                 total_calls.load(), total_program_changes.load(), total_hash_changes.load());
    }
}

// A setter's register block, copied from the guest: `given` when the
// pointer is not null, `readable` when the whole block could be read.
template <size_t N>
struct RegBlock {
    std::array<u32, N> words{};
    bool given = false;
    bool readable = false;

    explicit RegBlock(const u32* guest) : given{guest != nullptr} {
        // The block is copied once, so the checks, the tracking and the packets all see the same
        // values even if the game rewrites its memory meanwhile. `readable` implies `given`.
        readable = given && GuestRead(guest, words.data(), sizeof(words));
        if (given && !readable) {
            LOG_ERROR(Lib_GnmDriver, "Shader registers at {:#x} are not readable",
                      reinterpret_cast<uintptr_t>(guest));
        }
    }
    // The block for the shader-change tracking: null unless readable.
    const u32* Tracked() const {
        return readable ? words.data() : nullptr;
    }
    u32 operator[](size_t i) const {
        return words[i];
    }
};

} // namespace

// The hash behind the calling thread's current shader of the stage; 0 after NoteShaderSet has
// cleared it.
u64 NativeShaderHash(u32 stage) {
    return t_changes.last_hash[stage & 1];
}

u32 NativeProgramWord(u32 stage) {
    return t_changes.last_program[stage & 1];
}

namespace {

// The tracking has two users, the draw tags and the native recorder. With both off, setters skip
// all of it, including the guest reads for the hash.
bool HooksOn() {
    return DrawTagsOn() || AmdGpu::NativeRec::g_mode != 0;
}

// Shader-change tracking of a vertex or pixel setter; `update` for the
// Update setters, whose span marks a shader set only without a block.
void TrackShaderChange(const u32* cmdbuf, u32 size, u32 stage, const u32* regs,
                       bool update = false) {
    if (!HooksOn()) {
        return;
    }
    // Comes first so that the thread's hash and program word already describe the new shader when
    // the later hooks run.
    DrawTagShaderChange(stage, regs);
    if (DrawGapWalkOn()) {
        DrawGapNoteShader(cmdbuf != nullptr ? cmdbuf + size : nullptr, stage, regs);
    }
    if (AmdGpu::NativeRec::g_mode != 0) {
        // The flag is 1 for a Set call, and for an Update call without a usable block; an Update
        // with a block passes 0.
        NoteShaderSetNative(cmdbuf, size, !update || regs == nullptr ? 1 : 0, stage, regs);
    }
}

// For setters that do not track by hash: it forgets the stage's program and always advances the
// counter. With the stored address at 0, the next tracked setter with a program hashes it anew
// instead of taking it for unchanged.
void NoteShaderSet(u32 stage) {
    if (!HooksOn()) {
        return;
    }
    auto& state = t_changes;
    if (stage == kStageVs || stage == kStageOther) {
        state.last_program[kStageVs] = 0;
        state.last_hash[kStageVs] = 0;
    }
    if (stage == kStagePs || stage == kStageOther) {
        state.last_program[kStagePs] = 0;
        state.last_hash[kStagePs] = 0;
    }
    ++ShaderSetCounter();
    if (AmdGpu::NativeRec::g_mode != 0) {
        NoteShaderSetNativeOther(stage == kStagePs ? kStagePs : kStageVs);
    }
}

// rsrc1 with the modifier's fields, or false for a modifier with bits the
// stage does not allow.
bool ApplyModifier(u32 rsrc1, u32 modifier, u32 valid_clear, u32* out) {
    if ((modifier & valid_clear) != 0) {
        return false;
    }
    *out = modifier == 0 ? rsrc1 : (rsrc1 & valid_clear) | modifier;
    return true;
}

s32 VsShader(u32* cmdbuf, u32 size, const u32* guest_regs, u32 modifier, bool update) {
    const RegBlock<7> vs_regs{guest_regs};
    // Runs before the checks, so a call that is refused below still updates the tracking state.
    TrackShaderChange(cmdbuf, size, kStageVs, vs_regs.Tracked(), update);
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size < 29) {
        return kRefused;
    }
    if (!vs_regs.given) {
        LOG_ERROR(Lib_GnmDriver, "Null pointer passed as argument");
        return kRefused;
    }
    if (!vs_regs.readable) {
        return kRefused;
    }
    u32 rsrc1;
    if (!ApplyModifier(vs_regs[2], modifier, 0xfcfffc3f, &rsrc1)) {
        LOG_ERROR(Lib_GnmDriver, "Invalid modifier mask");
        return kRefused;
    }
    if (vs_regs[1] != 0) {
        LOG_ERROR(Lib_GnmDriver, "Invalid shader address");
        return kRefused;
    }
    // Two SH packets of 4 dwords and three context packets of 3 make 17, and the 12-dword NOP
    // completes the 29 required above.
    Writer out{cmdbuf, update};
    out.Sh(0x48, {vs_regs[0], 0});
    out.Sh(0x4a, {rsrc1, vs_regs[3]});
    out.Context(0x207, {vs_regs[6]});
    out.Context(0x1b1, {vs_regs[4]});
    out.Context(0x1c3, {vs_regs[5]});
    out.Nop(kSetupNop);
    return out.Finish();
}

// Expects 12 dwords and writes 8 for the SH pairs, 8 for the context pairs, 12 for the four single
// registers and 12 for the NOP, 40 in all. The caller must have dealt with ps_regs[1], which is
// written as given.
void WritePs(Writer& out, const u32* ps_regs) {
    out.Sh(0x8, {ps_regs[0], ps_regs[1]});
    out.Sh(0xa, {ps_regs[2], ps_regs[3]});
    out.Context(0x1c4, {ps_regs[4], ps_regs[5]});
    out.Context(0x1b3, {ps_regs[6], ps_regs[7]});
    out.Context(0x1b6, {ps_regs[8]});
    out.Context(0x1b8, {ps_regs[9]});
    out.Context(0x203, {ps_regs[10]});
    out.Context(0x8f, {ps_regs[11]});
    out.Nop(kSetupNop);
}

s32 PsShader(u32* cmdbuf, u32 size, const RegBlock<12>& ps_regs, bool v350, bool update) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size < 40) {
        return kRefused;
    }
    Writer out{cmdbuf, update};
    // A null block is a valid request to unset the pixel shader, so it is handled before
    // `readable`, which is false for it too. Both NOPs fill the span to 40 dwords: 4 + 3 + 3 + 30
    // with the extra register of the 350 variants, 4 + 3 + 33 without.
    if (!ps_regs.given) {
        out.Sh(0x8, {0, 0});
        out.Context(0x203, {0});
        if (v350) {
            out.Context(0x8f, {0xf}, true);
            out.Nop(0xc01c1000);
        } else {
            out.Nop(0xc01f1000);
        }
        return out.Finish();
    }
    if (!ps_regs.readable) {
        return kRefused;
    }
    if (ps_regs[1] != 0) {
        LOG_ERROR(Lib_GnmDriver, "Invalid shader address.");
        return kRefused;
    }
    // WritePs takes a plain pointer because the embedded shaders share it, so the checked copy is
    // laid out as an array here.
    const u32 block[12] = {ps_regs[0], 0,          ps_regs[2],  ps_regs[3],
                           ps_regs[4], ps_regs[5], ps_regs[6],  ps_regs[7],
                           ps_regs[8], ps_regs[9], ps_regs[10], ps_regs[11]};
    WritePs(out, block);
    return out.Finish();
}

s32 GsShader(u32* cmdbuf, u32 size, const u32* guest_regs, bool update) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size < 29) {
        return kRefused;
    }
    if (guest_regs == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "Null pointer passed as argument");
        return kRefused;
    }
    const RegBlock<7> gs_regs{guest_regs};
    // No error line is needed here, since RegBlock has already logged the unreadable address.
    if (!gs_regs.readable) {
        return kRefused;
    }
    if (gs_regs[1] != 0) {
        LOG_ERROR(Lib_GnmDriver, "Invalid shader address");
        return kRefused;
    }
    Writer out{cmdbuf, update};
    out.Sh(0x88, {gs_regs[0], 0});
    out.Sh(0x8a, {gs_regs[2], gs_regs[3]});
    out.Context(0x2e5, {gs_regs[4]});
    out.Context(0x29b, {gs_regs[5]});
    out.Context(0x2e4, {gs_regs[6]});
    out.Nop(kSetupNop);
    return out.Finish();
}

s32 HsShader(u32* cmdbuf, u32 size, const u32* guest_regs, u32 ls_hs_config, bool update) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size < 30) {
        return kRefused;
    }
    if (guest_regs == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "Null pointer passed as argument");
        return kRefused;
    }
    const RegBlock<7> hs_regs{guest_regs};
    if (!hs_regs.readable) {
        return kRefused;
    }
    if (hs_regs[1] != 0) {
        LOG_ERROR(Lib_GnmDriver, "Invalid shader address");
        return kRefused;
    }
    // The packets take 4 + 4 + 4 + 3 + 3 = 18 dwords, and the NOP brings them to 30, one more than
    // the vertex setter. `ls_hs_config` is the only value that comes from the caller's argument
    // instead of the block.
    Writer out{cmdbuf, update};
    out.Sh(0x108, {hs_regs[0], 0});
    out.Sh(0x10a, {hs_regs[2], hs_regs[3]});
    out.Context(0x286, {hs_regs[5], hs_regs[6]});
    out.Context(0x2db, {hs_regs[4]});
    out.Context(0x2d6, {ls_hs_config});
    out.Nop(kSetupNop);
    return out.Finish();
}

s32 CsShader(u32* cmdbuf, u32 size, const u32* guest_regs, u32 modifier, bool with_modifier) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size < 25) {
        return kRefused;
    }
    if (guest_regs == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "Null pointer in shader registers.");
        return kRefused;
    }
    const RegBlock<7> cs_regs{guest_regs};
    if (!cs_regs.readable) {
        return kRefused;
    }
    u32 rsrc1 = cs_regs[2];
    // Compute allows only bits 6-9 in a modifier, a narrower mask than the graphics stages.
    // Without `with_modifier` the block's own rsrc1 goes through unchanged.
    if (with_modifier && !ApplyModifier(cs_regs[2], modifier, 0xfffffc3f, &rsrc1)) {
        LOG_ERROR(Lib_GnmDriver, "Invalid modifier mask.");
        return kRefused;
    }
    if (cs_regs[1] != 0) {
        LOG_ERROR(Lib_GnmDriver, "Invalid shader address.");
        return kRefused;
    }
    Writer out{cmdbuf, false};
    out.Sh(0x20c, {cs_regs[0], 0});
    out.Sh(0x212, {rsrc1, cs_regs[3]});
    out.Sh(0x207, {cs_regs[4], cs_regs[5], cs_regs[6]});
    out.Nop(kSetupNop);
    return out.Finish();
}

} // namespace

s32 sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 shader_modifier) {
    return VsShader(cmdbuf, size, vs_regs, shader_modifier, false);
}

s32 sceGnmUpdateVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 shader_modifier) {
    return VsShader(cmdbuf, size, vs_regs, shader_modifier, true);
}

s32 sceGnmSetPsShader(u32* cmdbuf, u32 size, const u32* ps_regs) {
    // This setter and its Update twin mark a change on each call without hashing, while the 350
    // variants compare program and hash.
    NoteShaderSet(kStagePs);
    return PsShader(cmdbuf, size, RegBlock<12>{ps_regs}, false, false);
}

s32 sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* ps_regs) {
    const RegBlock<12> block{ps_regs};
    TrackShaderChange(cmdbuf, size, kStagePs, block.Tracked());
    return PsShader(cmdbuf, size, block, true, false);
}

s32 sceGnmUpdatePsShader(u32* cmdbuf, u32 size, const u32* ps_regs) {
    NoteShaderSet(kStagePs);
    return PsShader(cmdbuf, size, RegBlock<12>{ps_regs}, false, true);
}

s32 sceGnmUpdatePsShader350(u32* cmdbuf, u32 size, const u32* ps_regs) {
    const RegBlock<12> block{ps_regs};
    TrackShaderChange(cmdbuf, size, kStagePs, block.Tracked(), true);
    return PsShader(cmdbuf, size, block, true, true);
}

s32 sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* cs_regs) {
    return CsShader(cmdbuf, size, cs_regs, 0, false);
}

s32 sceGnmSetCsShaderWithModifier(u32* cmdbuf, u32 size, const u32* cs_regs, u32 modifier) {
    return CsShader(cmdbuf, size, cs_regs, modifier, true);
}

s32 sceGnmSetEsShader(u32* cmdbuf, u32 size, const u32* guest_regs, u32 shader_modifier) {
    NoteShaderSet(kStageOther);
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size < 20) {
        return kRefused;
    }
    if (guest_regs == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "Null pointer passed as argument");
        return kRefused;
    }
    const RegBlock<4> es_regs{guest_regs};
    if (!es_regs.readable) {
        return kRefused;
    }
    u32 rsrc1;
    if (!ApplyModifier(es_regs[2], shader_modifier, 0xfcfffc3f, &rsrc1)) {
        LOG_ERROR(Lib_GnmDriver, "Invalid modifier mask");
        return kRefused;
    }
    if (es_regs[1] != 0) {
        LOG_ERROR(Lib_GnmDriver, "Invalid shader address");
        return kRefused;
    }
    Writer out{cmdbuf, false};
    out.Sh(0xc8, {es_regs[0], 0});
    out.Sh(0xca, {rsrc1, es_regs[3]});
    out.Nop(kSetupNop);
    return out.Finish();
}

s32 sceGnmSetGsShader(u32* cmdbuf, u32 size, const u32* gs_regs) {
    NoteShaderSet(kStageOther);
    return GsShader(cmdbuf, size, gs_regs, false);
}

// Unlike the Set variant, this leaves the thread's shader state and the tag counter as they are;
// the hull Update setter does the same.
s32 sceGnmUpdateGsShader(u32* cmdbuf, u32 size, const u32* gs_regs) {
    return GsShader(cmdbuf, size, gs_regs, true);
}

s32 sceGnmSetHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 param4) {
    NoteShaderSet(kStageOther);
    return HsShader(cmdbuf, size, hs_regs, param4, false);
}

s32 sceGnmUpdateHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 ls_hs_config) {
    return HsShader(cmdbuf, size, hs_regs, ls_hs_config, true);
}

s32 sceGnmSetLsShader(u32* cmdbuf, u32 size, const u32* guest_regs, u32 shader_modifier) {
    NoteShaderSet(kStageOther);
    LOG_TRACE(Lib_GnmDriver, "called");
    if (cmdbuf == nullptr || size < 23) {
        return kRefused;
    }
    if (guest_regs == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "Null pointer passed as argument");
        return kRefused;
    }
    const RegBlock<4> ls_regs{guest_regs};
    if (!ls_regs.readable) {
        return kRefused;
    }
    if ((shader_modifier & 0xfcfffc3f) != 0) {
        LOG_ERROR(Lib_GnmDriver, "Invalid modifier mask");
        return kRefused;
    }
    if (ls_regs[1] != 0) {
        LOG_ERROR(Lib_GnmDriver, "Invalid shader address");
        return kRefused;
    }
    u32 rsrc1 = ls_regs[2];
    if (shader_modifier != 0) {
        // Unlike ApplyModifier, bits 24-25 of rsrc1 survive when the modifier leaves them at 0:
        // 0x010002c5 with modifier 0x40 becomes 0x01000045. Bits 6-9 are replaced in both cases.
        rsrc1 = (shader_modifier & 0x03000000) == 0 ? (rsrc1 & 0xfffffc3f) | shader_modifier
                                                    : (rsrc1 & 0xfcfffc3f) | shader_modifier;
    }
    Writer out{cmdbuf, false};
    out.Sh(0x148, {ls_regs[0], 0});
    // Register 0x14b is written here alone and again as the second value of the next packet. The
    // size check counts both: 4 + 3 + 4 + 12 = 23 dwords.
    out.Sh(0x14b, {ls_regs[3]});
    out.Sh(0x14a, {rsrc1, ls_regs[3]});
    out.Nop(kSetupNop);
    return out.Finish();
}

s32 sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 /*shader_modifier*/) {
    NoteShaderSet(kStageVs);
    LOG_TRACE(Lib_GnmDriver, "called");
    // The id is checked before the span, so an unknown id returns kUnknownShader even with a null
    // span.
    if (shader_id != 0) {
        LOG_ERROR(Lib_GnmDriver, "Unknown shader id {}", shader_id);
        return kUnknownShader;
    }
    // The setter writes 29 dwords: a null span or a shorter one is refused.
    if (cmdbuf == nullptr || size < 29) {
        return kRefused;
    }
    const auto& regs = EmbeddedVsRegs();
    Writer out{cmdbuf, false};
    out.Sh(0x48, {regs[0], regs[1]});
    out.Sh(0x4a, {regs[2], regs[3]});
    out.Context(0x207, {regs[6]});
    out.Context(0x1b1, {regs[4]});
    out.Context(0x1c3, {regs[5]});
    out.Nop(kSetupNop);
    return out.Finish();
}

s32 sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 /*unused*/) {
    NoteShaderSet(kStagePs);
    LOG_TRACE(Lib_GnmDriver, "called");
    if (shader_id > 1) {
        LOG_ERROR(Lib_GnmDriver, "Unknown shader id {}", shader_id);
        return kUnknownShader;
    }
    // 40 dwords are written, as by the pixel setter.
    if (cmdbuf == nullptr || size < 40) {
        return kRefused;
    }
    Writer out{cmdbuf, false};
    // Uses the same packet layout as a game's own pixel shader, with the register block chosen by
    // id 0 or 1.
    WritePs(out, EmbeddedPsRegs(shader_id).data());
    return out.Finish();
}

// Writes no packets and reports success, so a caller carries on as if the call had worked.
s32 sceGnmSetGsRingSizes() {
    LOG_ERROR(Lib_GnmDriver, "(STUBBED) called");
    return 0;
}

} // namespace Libraries::GnmDriver
