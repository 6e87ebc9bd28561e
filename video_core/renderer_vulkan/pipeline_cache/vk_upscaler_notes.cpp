/*
 * Finds a few known pixel shaders as their programs are looked up, then reads the registers and
 * descriptors of their draws to learn where the frame's inputs lie. Lookup hooks record each
 * shader's code address and where its descriptors can be read; NoteDraw compares that address with
 * the bound pixel program, so a draw yields nothing until its shader has been noted. Draw results
 * go into relaxed atomics for other threads, except the jitter phase, which stays thread-local.
 * The jitter source's fields are guarded by a sequence counter and each input tap by a mutex,
 * because their parts are only meaningful together.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_upscaler_notes.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <span>
#include <type_traits>
#include <vector>

#include "common/logging/log.h"
#include "common/switches.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "video_core/amdgpu/defs/guest_memory.h"
#include "video_core/amdgpu/defs/registers.h"

namespace Vulkan::Dlss {

std::atomic<u64> g_hud_addr{0};
std::atomic<bool> g_hud_layer{false};
std::atomic<u32> g_game_width{1920};
std::atomic<u32> g_game_height{1080};
std::atomic<u64> g_resolve_ps{0};
std::atomic<u64> g_skip_ps{0};
// The g_weights_ fields from here to g_weights_walker_size form one record. Store them only inside
// the odd-sequence window of NoteWeightsInfo and read them through ReadWeightsNote, since separate
// loads may mix two notes. The address alone may be loaded for a compare, as NoteDraw does.
std::atomic<u64> g_weights_ps{0};
std::atomic<SrtWalker> g_weights_walker{nullptr};
std::atomic<u32> g_weights_ud{0};
std::atomic<u32> g_weights_flat_dw{0};
std::atomic<u64> g_weights_seq{0};
std::atomic<u64> g_weights_walker_size{0};
// The phase and jitter belong to the thread that processes the draw; another thread reading these
// names sees its own copies, not this draw's result.
thread_local u8 t_phase = 0;
thread_local std::array<float, 2> t_jitter{};
std::atomic<u64> g_color_addr{kReferenceColourAddr};
std::atomic<u64> g_depth_addr{kReferenceDepthAddr};
std::atomic<u64> g_motion_addr{kReferenceMotionAddr};
std::atomic<u32> g_jitter_combo{3};
InputTap g_edges_tap;
InputTap g_resolve_tap;

// The header spells the walker type out instead of including the recompiler's; this stops the
// build if the two signatures drift apart.
static_assert(std::is_same_v<SrtWalker, Shader::PFN_SrtWalker>);

namespace {

// The flat list a program's descriptors can be read from: its size when the
// program has a walker and a flat list of at most 1024 words, else none.
constexpr u32 MaxFlatWords = 1024;
constexpr u32 UserDataWords = 16;

// A list of exactly 1024 words still passes. For a longer one InputTap::Note falls back to the 16
// registers and leaves out images whose descriptors lie beyond them.
bool HasPointerTable(const Shader::Info& info) {
    return info.srt_info.walker_func != nullptr &&
           info.srt_info.flattened_bufsize_dw <= MaxFlatWords;
}

} // namespace

void PatchHudBlend(std::array<u32, 8>& write_masks, u64 target_key) {
    if (target_key == g_hud_addr.load(std::memory_order_relaxed) && write_masks[0] == 7 &&
        g_hud_layer.load(std::memory_order_relaxed) && g_user_on.load(std::memory_order_relaxed) &&
        (UpscaleTestBits() & 2) == 0) {
        write_masks[0] = 15;
    }
}

u64 SkipPsHash() {
    static const u64 hash = Common::Switch::Hex(Common::Switch::Env("ORVANE_SKIP_PS"), 0);
    return hash;
}

// Returns a copy, so the walker, its size and the entries come from one note even if Note replaces
// the state right afterwards.
InputTapState InputTap::Read() const {
    std::scoped_lock lock{mutex};
    return state;
}

// Resetting the base to 0 also lets the same program be noted again, which Note would otherwise
// skip.
void InputTap::Clear() {
    std::scoped_lock lock{mutex};
    state = {};
    program.store(0, std::memory_order_relaxed);
}

void InputTap::Note(const Shader::Info& info, u64 program_base) {
    std::scoped_lock lock{mutex};
    if (state.program_base == program_base) {
        return;
    }
    const bool table = HasPointerTable(info);
    const u32 limit = table ? info.srt_info.flattened_bufsize_dw : UserDataWords;
    InputTapState next{};
    for (const Shader::ImageResource& image : info.images) {
        if (next.count == next.entries.size()) {
            break;
        }
        const u32 words = image.is_r128 ? 4 : 8;
        // The whole descriptor must fit. With the limit at 16, an 8-word one at dword 8 is kept (8
        // + 8 = 16), while at dword 12 only a 4-word one is. Images that do not fit use up no
        // entry.
        if (u64{image.sharp_idx} + words <= limit) {
            // Bit 31 is free for the size flag because an offset that passed the check is below
            // 1024.
            next.entries[next.count++] = image.sharp_idx | (image.is_r128 ? 1U << 31 : 0U);
        }
    }
    next.walker = table ? info.srt_info.walker_func : nullptr;
    next.walker_size = table ? info.srt_info.walker_code_size : 0;
    next.readable_words = limit;
    next.program_base = program_base;
    // The new state is built aside and stored whole, then the lock-free base is updated. Relaxed
    // order is enough there, as readers use that base only to compare and fetch the state under
    // the lock.
    state = next;
    program.store(program_base, std::memory_order_relaxed);
    LOG_INFO(Render_Vulkan, "DLSS: input tap fs_{:08x} at {:#x}, {} of {} textures readable ({})",
             info.pgm_hash, program_base, next.count, info.images.size(),
             table ? "pointer table" : "user data");
}

void NoteResolveShader(u64 hash, u64 code_address) {
    if (hash == ResolveShaderHash && Mode() != 0) {
        g_resolve_ps.store(code_address);
    }
}

namespace {
// Serialises the jitter-source notes of concurrent program lookups.
std::mutex g_weights_note_mutex;
} // namespace

// Reader side of the sequence protocol. It does not retry: a note in progress gives nullopt at
// once, and NoteDraw then reports phase 0 for that draw.
std::optional<WeightsNote> ReadWeightsNote(u64 program) {
    const u64 sequence = g_weights_seq.load(std::memory_order_acquire);
    if (program == 0 || (sequence & 1) != 0 ||
        g_weights_ps.load(std::memory_order_relaxed) != program) {
        return std::nullopt;
    }
    WeightsNote note{program, g_weights_walker.load(std::memory_order_relaxed),
                     g_weights_walker_size.load(std::memory_order_relaxed),
                     g_weights_ud.load(std::memory_order_relaxed),
                     g_weights_flat_dw.load(std::memory_order_relaxed)};
    // Keeps the field loads above ahead of the second sequence load; without it the check could
    // pass although a field came from a later note.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (g_weights_seq.load(std::memory_order_relaxed) != sequence) {
        return std::nullopt;
    }
    return note;
}

// The address is compared once without the lock, so repeated lookups of a noted program stay
// cheap, and again under it, because another thread may have finished the same note in between.
void NoteWeightsInfo(const Shader::Info& info, u64 code_address) {
    if (info.stage != Shader::Stage::Fragment || info.pgm_hash != WeightsShaderHash ||
        Mode() == 0 || code_address == g_weights_ps.load()) {
        return;
    }
    std::scoped_lock lock{g_weights_note_mutex};
    if (code_address == g_weights_ps.load(std::memory_order_relaxed)) {
        return;
    }
    const Shader::BufferResource* buffer = nullptr;
    for (const Shader::BufferResource& candidate : info.buffers) {
        // An ordinary guest buffer, not one whose V# the program holds
        // inline (words with records).
        if (!candidate.IsSpecial() && candidate.inline_cbuf[2] == 0) {
            buffer = &candidate;
            break;
        }
    }
    const auto warn = [&] {
        // A failed search leaves g_weights_ps unchanged, so later lookups of the program search
        // again and come back here; the flag keeps the log to one line per process.
        static std::once_flag once;
        std::call_once(once, [&] {
            LOG_WARNING(Render_Vulkan,
                        "DLSS: fs_961c93ba has no readable CB ({} buffers) - jitter phase unknown",
                        info.buffers.size());
        });
    };
    if (buffer == nullptr) {
        return warn();
    }
    const u32 d = buffer->sharp_idx;
    WeightsNote note{code_address, nullptr, 0, d, 0};
    // The V# takes four dwords: at dword 12 it still ends inside the 16 registers, at 13 it does
    // not and needs the walked list. In the first case the walker stays null and flat_words 0.
    if (u64{d} + 4 > UserDataWords) {
        const u32 flat = info.srt_info.flattened_bufsize_dw;
        if (info.srt_info.walker_func == nullptr || u64{d} + 4 > flat || flat > MaxFlatWords) {
            return warn();
        }
        note.flat_words = flat;
        note.walker_size = info.srt_info.walker_code_size;
        note.walker = info.srt_info.walker_func;
    }
    // A relaxed load is enough because writers hold g_weights_note_mutex, so the sequence cannot
    // move under this one.
    const u64 sequence = g_weights_seq.load(std::memory_order_relaxed);
    g_weights_seq.store(sequence + 1, std::memory_order_relaxed);
    g_weights_ps.store(0, std::memory_order_relaxed);
    // Orders the odd sequence before the field stores. A reader that picks up one of the new
    // fields then also sees a changed sequence and drops what it read.
    std::atomic_thread_fence(std::memory_order_release);
    g_weights_walker.store(note.walker, std::memory_order_relaxed);
    g_weights_walker_size.store(note.walker_size, std::memory_order_relaxed);
    g_weights_ud.store(note.user_data, std::memory_order_relaxed);
    g_weights_flat_dw.store(note.flat_words, std::memory_order_relaxed);
    g_weights_ps.store(code_address, std::memory_order_relaxed);
    // Pairs with the acquire load in ReadWeightsNote: whoever sees this even value also sees the
    // fields stored before it.
    g_weights_seq.store(sequence + 2, std::memory_order_release);
    LOG_INFO(Render_Vulkan, "DLSS: jitter source fs_961c93ba at {:#x}, CB V# at dword {} ({})",
             code_address, d, d <= 12 ? "user data" : "pointer table");
}

void NoteUpscalerTaps(const Shader::Info& info, u64 code_address) {
    if (info.stage != Shader::Stage::Fragment) {
        return;
    }
    const u64 skip = SkipPsHash();
    // Handled before the Mode() test, so ORVANE_SKIP_PS takes effect even when Mode() is 0.
    if (skip != 0 && skip == info.pgm_hash) {
        g_skip_ps.store(code_address);
    }
    if (Mode() == 0) {
        return;
    }
    if (info.pgm_hash == EdgesShaderHash) {
        g_edges_tap.Note(info, code_address);
    } else if (info.pgm_hash == ResolveShaderHash) {
        g_resolve_tap.Note(info, code_address);
    }
}

namespace {

constexpr u32 kNoteUserDataPs = AmdGpu::Reg::SpiShaderPgmLoPs + AmdGpu::Reg::UserDataFromLo;
constexpr u32 kNoteCbColor0View = AmdGpu::Reg::CbColor0Base + 3;
constexpr u32 kNoteCbColor0Info = AmdGpu::Reg::CbColor0Base + 4;

bool NoteGuestRead(u64 address, void* destination, u64 bytes) {
    return AmdGpu::GuestMemory::Read(address, destination, bytes);
}

// Stores only on a change, so draws that repeat the same value do not keep dirtying a cache line
// other threads read. T is deduced from the atomic alone, and the value converts to it.
template <typename T>
void NoteStore(std::atomic<T>& word, std::type_identity_t<T> value) {
    if (word.load(std::memory_order_relaxed) != value) {
        word.store(value, std::memory_order_relaxed);
    }
}

// The words a program's descriptors are read from: the 16 user-data
// registers, then (with a walker) the walked tables, read through checked
// guest reads. False when the walk met an unreadable table.
bool NoteWalk(const AmdGpu::Regs& regs, SrtWalker walker, u64 walker_size, u32 words,
              std::vector<u32>& out) {
    // At least 16 words even for a shorter list, because the copy below always writes all 16
    // registers.
    out.assign(std::max<u32>(words, UserDataWords), 0);
    std::memcpy(out.data(), &regs.reg_array[kNoteUserDataPs], UserDataWords * sizeof(u32));
    if (walker == nullptr) {
        return true;
    }
    Shader::PersistentSrtInfo srt{};
    srt.walker_func = walker;
    srt.walker_code_size = walker_size;
    srt.flattened_bufsize_dw = words;
    std::span<const u32, 16> user{&regs.reg_array[kNoteUserDataPs], UserDataWords};
    const Shader::SrtCheckedWalk walk = Shader::WalkSrtChecked(srt, user, out, NoteGuestRead);
    return walk.ok;
}

// The registers hold the address in units of 256 bytes: lo 0x00123456 with hi 0 gives 0x12345600.
// The mask keeps bits 8 to 47, so only the low byte of hi counts. The result must have the same
// form as the code addresses the lookup hooks store, since draws are matched by equality.
u64 NoteProgram(const AmdGpu::Regs& regs) {
    const u64 lo = regs.reg_array[AmdGpu::Reg::SpiShaderPgmLoPs];
    const u64 hi = regs.reg_array[AmdGpu::Reg::SpiShaderPgmHiPs];
    return ((hi << 32 | lo) << 8) & 0xFFFFFFFFFF00ull;
}

} // namespace

void NoteDraw(const AmdGpu::Regs& regs) {
    const u64 program = NoteProgram(regs);
    const u64 weights = g_weights_ps.load(std::memory_order_relaxed);
    if (weights != 0 && weights == program) {
        const std::optional<WeightsNote> note = ReadWeightsNote(program);
        if (!note) {
            // Being noted anew on another thread: no phase this draw.
            t_phase = 0;
            return;
        }
        const u32 k = note->user_data;
        std::array<u32, 4> sharp{};
        if (u64{k} + 4 <= UserDataWords) {
            std::memcpy(sharp.data(), &regs.reg_array[kNoteUserDataPs + k], sizeof(sharp));
        } else {
            const SrtWalker walker = note->walker;
            const u32 flat = note->flat_words;
            // Kept per thread so that its allocation is reused from draw to draw; NoteWalk refills
            // it each time.
            thread_local std::vector<u32> list;
            if (walker == nullptr || u64{k} + 4 > flat || flat > MaxFlatWords ||
                !NoteWalk(regs, walker, note->walker_size, flat, list)) {
                t_phase = 0;
                return;
            }
            std::memcpy(sharp.data(), list.data() + k, sizeof(sharp));
        }
        const u64 qword0 = u64{sharp[1]} << 32 | sharp[0];
        const u64 base = qword0 & 0xFFFFFFFFFFull;
        const u64 stride = (qword0 >> 48) & 0x3FFF;
        const u64 count = sharp[2];
        std::array<u32, 3> words{};
        // The read covers bytes 0x30 to 0x3B, so the buffer needs at least 60 bytes. Stride 16
        // with 3 records (48) gives phase 0, with 4 records (64) it goes on; a stride of 0 counts
        // the records as bytes.
        if (base == 0 || std::max<u64>(stride, 1) * count <= 59 ||
            !NoteGuestRead(base + 0x30, words.data(), sizeof(words))) {
            t_phase = 0;
            return;
        }
        float x;
        float w;
        std::memcpy(&x, &words[0], 4);
        std::memcpy(&w, &words[2], 4);
        // The third word selects explicit jitter and is tested first, since x is then an offset
        // and not a phase number. Otherwise x near 1 gives phase 1, near 2 phase 2 and near 0
        // phase 3; 1.5 exactly, 3.0 or NaN gives 0. t_jitter is written only here, so it is stale
        // in other phases.
        if (w >= 99.5f) {
            float y;
            std::memcpy(&y, &words[1], 4);
            t_phase = 4;
            t_jitter = {x, y};
        } else if (x > 0.5f && x < 1.5f) {
            t_phase = 1;
        } else if (x > 1.5f && x < 2.5f) {
            t_phase = 2;
        } else if (x > -0.5f && x < 0.5f) {
            t_phase = 3;
        } else {
            t_phase = 0;
        }
        return;
    }
    // The zero test matters because an empty tap's Program() is 0 too.
    if (program != 0 && (program == g_edges_tap.Program() || program == g_resolve_tap.Program())) {
        NoteInputDraw(regs, program);
    }
}

// The walked list is one buffer per thread and is read until the loop ends, so a callback must not
// call this function again. The descriptor it receives is a copy.
void ForEachTapImage(const InputTapState& tap, const AmdGpu::Regs& regs, TapImageFn fn,
                     void* context) {
    thread_local std::vector<u32> list;
    const u32 words = tap.walker != nullptr ? tap.readable_words : UserDataWords;
    if (!NoteWalk(regs, tap.walker, tap.walker_size, words, list)) {
        return;
    }
    for (u32 i = 0; i < tap.count; ++i) {
        const u32 entry = tap.entries[i];
        const bool r128 = (entry & 0x80000000u) != 0;
        const u32 offset = entry & 0x7FFFFFFFu;
        const u32 size = r128 ? 4 : 8;
        if (u64{offset} + size > list.size()) {
            continue;
        }
        std::array<u32, 8> sharp{};
        std::memcpy(sharp.data(), list.data() + offset, size * sizeof(u32));
        if (r128) {
            // The pitch field (bits 13 to 26 of the fifth word) from the
            // width (bits 0 to 13 of the third).
            sharp[4] = (sharp[4] & ~(0x3FFFu << 13)) | ((sharp[2] & 0x3FFF) << 13);
        }
        const u64 base = ((u64{sharp[1]} << 32 | sharp[0]) << 8) & 0x3FFFFFFFFF00ull;
        // Bit 31 of the fourth word is set for image descriptor types; a slot without it, such as
        // a zeroed one, is passed over and the next entry tried.
        if ((sharp[3] & 0x80000000u) == 0 || base == 0) {
            continue;
        }
        if (!fn(context, sharp)) {
            return;
        }
    }
}

void NoteInputDraw(const AmdGpu::Regs& regs, u64 program) {
    // The tap may have been noted anew since NoteDraw compared the program, so the base is checked
    // again on the copy that is used.
    const InputTapState edges = g_edges_tap.Read();
    if (edges.program_base == program) {
        ForEachTapImage(
            edges, regs,
            [](void*, const std::array<u32, 8>& sharp) {
                const u64 qword0 = u64{sharp[1]} << 32 | sharp[0];
                // Takes the first image whose six-bit field at bits 52 to 57 is 10; returning true
                // moves on to the next.
                if (((qword0 >> 52) & 0x3F) != 10) {
                    return true;
                }
                NoteStore(g_color_addr, (qword0 << 8) & 0x3FFFFFFFFF00ull);
                NoteStore(g_inputs_seen, true);
                return false;
            },
            nullptr);
        // Independent of the colour search above: depth is noted even if no image matched, and a
        // zero base leaves the earlier address in place.
        if (const u32 z = regs.reg_array[AmdGpu::Reg::DbZReadBase]; z != 0) {
            NoteStore(g_depth_addr, u64{z} << 8);
        }
        return;
    }
    const InputTapState resolve = g_resolve_tap.Read();
    if (resolve.program_base != program) {
        return;
    }
    ForEachTapImage(
        resolve, regs,
        [](void*, const std::array<u32, 8>& sharp) {
            const u64 qword0 = u64{sharp[1]} << 32 | sharp[0];
            // Compares ten bits: the six tested for colour must be 5 and the four above them 7, as
            // 7 * 64 + 5 = 0x1C5.
            if (((qword0 >> 52) & 0x3FF) != 0x1C5) {
                return true;
            }
            NoteStore(g_motion_addr, (qword0 << 8) & 0x3FFFFFFFFF00ull);
            // Width and height are stored less one, so a field of 1919 gives 1920. The motion
            // image's size serves as the game's render size.
            NoteStore(g_game_width, (sharp[2] & 0x3FFF) + 1);
            NoteStore(g_game_height, ((sharp[2] >> 14) & 0x3FFF) + 1);
            return false;
        },
        nullptr);
    const u64 cb_base = regs.reg_array[AmdGpu::Reg::CbColor0Base];
    const u32 view = regs.reg_array[kNoteCbColor0View];
    const bool low_byte = (regs.reg_array[kNoteCbColor0Info] & 0x80) != 0;
    // Noted even when no motion image matched. With bit 7 of the info register set, the view's low
    // byte completes the address: base 0x2000000 and view 0x40 give 0x200000040. PatchHudBlend
    // tests this value for equality, so its target_key must be formed the same way.
    NoteStore(g_hud_addr, (cb_base << 8) | (low_byte ? (view & 0xFF) : 0));
}

} // namespace Vulkan::Dlss
