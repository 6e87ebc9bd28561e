// The notes program lookup leaves for the upscalers and the draw path:
// where the game's resolve, jitter, edge and HUD shaders are, which of their
// textures can be read, the game's render size and the inputs the draws of
// those shaders name, and the HUD blend patch the key pass applies. The
// pipeline cache writes them while it looks programs up, the rasterizer
// while it draws, the upscalers (which live with the presenter) read them.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <optional>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_upscaler_switches.h"

namespace Shader {
struct Info;
}
namespace AmdGpu {
struct Regs;
}

namespace Vulkan::Dlss {

// Guest address of the HUD colour target (0: none); the key pass compares
// colour target 0's address with it.
extern std::atomic<u64> g_hud_addr;
// The HUD is drawn into a layer of its own and composited at output size
// (the output composite decides it every frame).
extern std::atomic<bool> g_hud_layer;

// The game's render size (1920x1080 until the game patches or the render
// targets tell otherwise); the resolve tap's draws note it.
extern std::atomic<u32> g_game_width;
extern std::atomic<u32> g_game_height;

// While the HUD has a layer of its own: a draw into the HUD target
// (`target_key`, colour target 0's address) that writes colour without alpha
// writes alpha too, so that the layer keeps the HUD's coverage. Attachment
// 0's mask 7 becomes 15 when the key is g_hud_addr, the layer and the user's
// upscaler are on and test bit 2 is clear; anything else stays.
void PatchHudBlend(std::array<u32, 8>& write_masks, u64 target_key);

// The walker that copies a program's extended user data into its flat list
// (Shader::PFN_SrtWalker).
using SrtWalker = void (*)(const u32* user_data, u32* flat_dst);

// Program lookup's notes (0: none). g_resolve_ps: code address of the game's
// resolve pixel shader; g_skip_ps: code address of the pixel shader whose
// draws are skipped (ORVANE_SKIP_PS); g_weights_ps: code address of the
// jitter source, whose constant-buffer V# stands at user-data dword
// g_weights_ud, read through g_weights_walker into a flat list of
// g_weights_flat_dw words when it lies past the 16 registers.
extern std::atomic<u64> g_resolve_ps;
extern std::atomic<u64> g_skip_ps;
extern std::atomic<u64> g_weights_ps;
extern std::atomic<SrtWalker> g_weights_walker;
extern std::atomic<u32> g_weights_ud;
extern std::atomic<u32> g_weights_flat_dw;
// Size in bytes of g_weights_walker's code (the checked walk follows it).
extern std::atomic<u64> g_weights_walker_size;
// The jitter-source note's sequence (odd while a note is written).
extern std::atomic<u64> g_weights_seq;
// The jitter-source note as one. Program lookups on several threads note
// under one lock; a note makes g_weights_seq odd, clears g_weights_ps,
// writes the other fields, publishes the address and makes the sequence
// even again, so a reader that sees the same even sequence before and
// after reading the fields has read one note whole (the address alone
// cannot tell: two notes of one address may enclose a note of another).
struct WeightsNote {
    u64 program{};
    SrtWalker walker{};
    u64 walker_size{};
    u32 user_data{};
    u32 flat_words{};
};
// The current note when it is `program` (non-zero), read whole; nullopt
// for another program or when a note was being written meanwhile.
std::optional<WeightsNote> ReadWeightsNote(u64 program);

// Which textures of an upscaler input shader can be read from its user data.
struct InputTapState {
    u64 program_base{};   // the fragment program last noted (0: none)
    SrtWalker walker{};   // set when the descriptors lie in the flat list
    u64 walker_size{};    // the walker's code size in bytes
    u32 readable_words{}; // the flat list's size, or the 16 registers
    u32 count{};          // entries used
    // Dword offset of each readable texture's descriptor; bit 31 set for a
    // 4-word descriptor.
    std::array<u32, 8> entries{};
};

// One input tap, written by program lookup and read by the upscaler on other
// threads: each side takes the whole state under the tap's lock.
class InputTap {
public:
    [[nodiscard]] InputTapState Read() const;
    // The noted program's base without the lock (the per-draw compare).
    [[nodiscard]] u64 Program() const {
        return program.load(std::memory_order_relaxed);
    }
    // Notes the readable textures of `info`'s program at `program_base`;
    // nothing when the tap already holds that program.
    void Note(const Shader::Info& info, u64 program_base);
    // Back to no program (for a new run of the process's tests).
    void Clear();

private:
    mutable std::mutex mutex;
    InputTapState state;
    std::atomic<u64> program{0};
};

extern InputTap g_edges_tap;
extern InputTap g_resolve_tap;

// --- notes from draws ---------------------------------------------------------
// The jitter phase of the thread's current draw (0 none, 1 and 2 the game's
// two T2x phases, 3 T2x off, 4 explicit jitter in t_jitter), written by
// NoteDraw for draws of the jitter source.
extern thread_local u8 t_phase;
extern thread_local std::array<float, 2> t_jitter;
// Where the frame's inputs are noted (colour by the edges tap, motion by the
// resolve tap, depth by the edges draw's depth target); the initial values
// are the arrangement the input search's learned offset is relative to.
constexpr u64 kReferenceColourAddr = 0x2F9E10000;
constexpr u64 kReferenceMotionAddr = 0x3059B0000;
constexpr u64 kReferenceDepthAddr = 0x26B200000;
extern std::atomic<u64> g_color_addr;
extern std::atomic<u64> g_depth_addr;
extern std::atomic<u64> g_motion_addr;
// Sign choice of the T2x jitter (bit 0 negates x, bit 1 y); 3, never
// changed at run time.
extern std::atomic<u32> g_jitter_combo;

// Per draw: compares the pixel program with the registered jitter source and
// taps; the jitter source's constant buffer gives the phase (t_phase,
// t_jitter), a tap draw notes its input images (NoteInputDraw). Draws of
// other programs change nothing. Guest memory is read only through checked
// reads; an unreadable constant buffer gives phase 0.
void NoteDraw(const AmdGpu::Regs& regs);
// The tap draw of program `program` (edges or resolve).
void NoteInputDraw(const AmdGpu::Regs& regs, u64 program);
// The image T#s (eight words, a 4-word one widened) the tap names in the
// draw's user data or walked list, in the tap's order; the callback returns
// false to stop. Table reads are checked; an unreadable walk gives none.
using TapImageFn = bool (*)(void* context, const std::array<u32, 8>& sharp);
void ForEachTapImage(const InputTapState& tap, const AmdGpu::Regs& regs, TapImageFn fn,
                     void* context);

// The program hash ORVANE_SKIP_PS names (hexadecimal, read once; 0: off).
u64 SkipPsHash();

// Program lookup's upscaler hooks, for the program of `info` at
// `code_address`: the jitter source's constant buffer, the skipped pixel
// shader and the two input taps. Each does nothing for other programs.
void NoteWeightsInfo(const Shader::Info& info, u64 code_address);
void NoteUpscalerTaps(const Shader::Info& info, u64 code_address);
// The resolve shader, noted before its program is looked up.
void NoteResolveShader(u64 hash, u64 code_address);

// The game's shaders the hooks look for, by program hash.
constexpr u64 WeightsShaderHash = 0x961C93BA;
constexpr u64 EdgesShaderHash = 0xABC3C768;
constexpr u64 ResolveShaderHash = 0xA6D23116;
// Whether the hooks above can act on the program of `hash` (the three
// shaders and the one ORVANE_SKIP_PS names); they do nothing for others.
inline bool HooksWatch(u64 hash) {
    return hash == WeightsShaderHash || hash == EdgesShaderHash || hash == ResolveShaderHash ||
           (hash != 0 && hash == SkipPsHash());
}
} // namespace Vulkan::Dlss
