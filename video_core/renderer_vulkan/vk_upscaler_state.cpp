/*
 * Chooses the upscaling mode from environment switches and watches the guest's fragment shaders
 * for the few whose inputs the upscaler needs. Shaders are recognised by program hash; their code
 * addresses and the places of their descriptors are then kept in process-wide state for other code
 * to read. Single values are atomics, while each tap's larger record is copied in and out under
 * its own mutex. Switches are read once, at first use, so later changes to the environment have no
 * effect.
 */
#include "video_core/renderer_vulkan/vk_upscaler_state.h"

#include <mutex>

#include "common/logging/log.h"
#include "common/switches.h"
#include "shader_recompiler/ir/info.h"

namespace Vulkan::Dlss {

std::atomic<bool> g_ready{false};
std::atomic<bool> g_user_on{true};
std::atomic<bool> g_inputs_seen{false};
std::atomic<u64> g_hud_addr{0};
std::atomic<bool> g_hud_layer{false};
std::atomic<u64> g_resolve_ps{0};
std::atomic<u64> g_skip_ps{0};
std::atomic<u64> g_weights_ps{0};
std::atomic<SrtWalker> g_weights_walker{nullptr};
std::atomic<u32> g_weights_ud{0};
std::atomic<u32> g_weights_flat_dw{0};
InputTap g_edges_tap;
InputTap g_resolve_tap;

// walker_func is stored straight into g_weights_walker and the taps, so the two aliases must name
// the same function type.
static_assert(std::is_same_v<SrtWalker, Shader::PFN_SrtWalker>);

namespace {

// The flat list a program's descriptors can be read from: its size when the
// program has a walker and a flat list of at most 1024 words, else none.
constexpr u32 MaxFlatWords = 1024;
constexpr u32 UserDataWords = 16;

// Both parts are needed: a walker to fill the list, and a list within the size limit. Otherwise
// only the user data words can be read.
bool HasPointerTable(const Shader::Info& info) {
    return info.srt_info.walker_func != nullptr &&
           info.srt_info.flattened_bufsize_dw <= MaxFlatWords;
}

} // namespace

// The text and the mode must belong together: mode 1 looks only at the first switch and mode 3
// only at the second. Any other mode, 2 included, gives false whatever the texts say.
bool UpscaleWantedFrom(const char* dlss_upscale, const char* fsr4_upscale, int mode) {
    if (dlss_upscale != nullptr && mode == 1 && Common::Switch::Flag(dlss_upscale)) {
        return true;
    }
    return mode == 3 && Common::Switch::OnUnlessZero(fsr4_upscale);
}

bool UpscaleWanted() {
    static const bool wanted = [] {
        // Both read before the mode is consulted.
        const char* dlss = Common::Switch::Env("ORVANE_DLSS_UPSCALE");
        const char* fsr4 = Common::Switch::Env("TOVI_FSR4_UPSCALE");
        return UpscaleWantedFrom(dlss, fsr4, Mode());
    }();
    return wanted;
}

// Reads a decimal number as atoi does: leading blanks, one optional sign, then digits up to the
// first other character, so "12abc" gives 12. Null or no digits give 0.
int ParseTestBits(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    u64 value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<u64>(*text - '0');
    }
    // Keeps the low 32 bits, so large input wraps instead of failing: 4294967298 becomes 2. A
    // negative number is formed in unsigned arithmetic, so "-1" sets all bits.
    return static_cast<int>(static_cast<u32>(negative ? ~value + 1 : value));
}

int UpscaleTestBits() {
    static const int bits = ParseTestBits(Common::Switch::Env("ORVANE_DLSS_UPSCALE_TEST"));
    return bits;
}

// Widens the write mask of slot 0 from 7 (red, green, blue) to 15, which adds alpha, for draws
// into the noted HUD target. Other masks stay as they are, since the guest chose them for another
// purpose than a plain colour write. Bit 1 of the test bits turns the change off.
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

// Returns a copy made under the lock, so the entries, walker and address seen together come from
// the same Note.
InputTapState InputTap::Read() const {
    std::scoped_lock lock{mutex};
    return state;
}

// Also resets the program address, so the next Note of the same shader records it again instead of
// returning early.
void InputTap::Clear() {
    std::scoped_lock lock{mutex};
    state = {};
}

void InputTap::Note(const Shader::Info& info, u64 program_base) {
    std::scoped_lock lock{mutex};
    // The same address means the same program, so repeated calls for one shader end here and the
    // log line below is not repeated.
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
        // A descriptor counts only if all its words can be read. With 16 user data words, one of 8
        // words fits at index 8, while at index 12 only a 4-word one does. Others are left out, so
        // entry numbers need not match the shader's image numbers.
        if (u64{image.sharp_idx} + words <= limit) {
            // Bit 31 marks the 4-word form. It cannot clash with the index, which is below 1024 at
            // this point.
            next.entries[next.count++] = image.sharp_idx | (image.is_r128 ? 1U << 31 : 0U);
        }
    }
    // A null walker tells the reader that the indices refer to user data and not to the flat list.
    next.walker = table ? info.srt_info.walker_func : nullptr;
    next.readable_words = limit;
    next.program_base = program_base;
    state = next;
    LOG_INFO(Render_Vulkan, "DLSS: input tap fs_{:08x} at {:#x}, {} of {} textures readable ({})",
             info.pgm_hash, program_base, next.count, info.images.size(),
             table ? "pointer table" : "user data");
}

void NoteResolveShader(u64 hash, u64 code_address) {
    if (hash == ResolveShaderHash && Mode() != 0) {
        g_resolve_ps.store(code_address);
    }
}

// Finds where the constant buffer descriptor of the weights shader can be read. A failed search
// leaves g_weights_ps unchanged, so later calls try again, and the once flag keeps the warning to
// a single line.
void NoteWeightsInfo(const Shader::Info& info, u64 code_address) {
    if (info.stage != Shader::Stage::Fragment || info.pgm_hash != WeightsShaderHash ||
        Mode() == 0 || code_address == g_weights_ps.load()) {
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
    SrtWalker walker = nullptr;
    // A descriptor takes four words: at dword 12 it ends exactly at 16 and is still in user data,
    // while from 13 on it must come from the flat list.
    if (u64{d} + 4 > UserDataWords) {
        const u32 flat = info.srt_info.flattened_bufsize_dw;
        if (info.srt_info.walker_func == nullptr || u64{d} + 4 > flat || flat > MaxFlatWords) {
            return warn();
        }
        g_weights_flat_dw.store(flat);
        walker = info.srt_info.walker_func;
    }
    g_weights_walker.store(walker);
    g_weights_ud.store(d);
    // Stored after the walker and the dword, so a thread that sees this address for the first time
    // also sees the values that go with it.
    g_weights_ps.store(code_address);
    LOG_INFO(Render_Vulkan, "DLSS: jitter source fs_961c93ba at {:#x}, CB V# at dword {} ({})",
             code_address, d, d <= 12 ? "user data" : "pointer table");
}

void NoteUpscalerTaps(const Shader::Info& info, u64 code_address) {
    if (info.stage != Shader::Stage::Fragment) {
        return;
    }
    // Handled before the mode is checked, so the skip switch works with upscaling off. A hash of 0
    // means that none was given.
    const u64 skip = SkipPsHash();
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

// A non-zero digit in the first text wins; the second text can only choose mode 3, and only when
// the first chose nothing.
int ModeFrom(const char* dlss, const char* fsr4) {
    const int digit = Common::Switch::Digit2(dlss);
    if (digit != 0) {
        return digit;
    }
    return Common::Switch::Flag(fsr4) ? 3 : 0;
}

int Mode() {
    static const int mode = [] {
        const char* dlss = Common::Switch::Env("ORVANE_DLSS");
        // TOVI_FSR4 is read only when ORVANE_DLSS chose no mode.
        if (Common::Switch::Digit2(dlss) != 0) {
            return ModeFrom(dlss, nullptr);
        }
        return ModeFrom(dlss, Common::Switch::Env("TOVI_FSR4"));
    }();
    return mode;
}

} // namespace Vulkan::Dlss

namespace Vulkan::Fsr4Aa {

namespace {
std::atomic<bool> device_supported{false};
}

// Looks at its own switch alone, so it can be true while Mode() is not 3, namely when ORVANE_DLSS
// chose another mode.
bool Wanted() {
    static const bool wanted = Common::Switch::Flag(Common::Switch::Env("TOVI_FSR4"));
    return wanted;
}

void SetDeviceSupported(bool supported) {
    device_supported.store(supported);
}

// False until SetDeviceSupported has been called with true.
bool DeviceSupported() {
    return device_supported.load();
}

} // namespace Vulkan::Fsr4Aa

// Vulkan::Dlss5 (Disable, Shutdown, Status) lives in vk_dlss5.cpp.
