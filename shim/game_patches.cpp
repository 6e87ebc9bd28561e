/*
 * Patches the loaded game image in memory, driven by environment variables, and answers the
 * renderer's questions about the resulting picture shape. Apply runs four steps in order, and each
 * compares the bytes it is about to change with the expected ones, so a different eboot is refused
 * rather than overwritten. Reads and writes go through PatchRead and PatchWrite, which need the
 * image base and size that tovigpu_init stores, so patching has to come after it. The particle
 * step can also make the game call an assembly stub every time it reaches the patched spot, which
 * leads to the buffer cache's ArenaDiscard. The render-size step publishes its results in shared
 * atomics that the functions at the end read.
 */
#include "shim/game_patches.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/logging/log.h"
#include "interface/runtime_api.h"
#include "shim/settings.h"
#include "shim/startup.h"
#include "video_core/buffer_cache/readback/arena_prefetch.h"
#include "video_core/renderer_vulkan/upscale/vk_dlss.h"
#include "video_core/renderer_vulkan/scheduler/vk_rasterizer_state.h"

// The image is read and written through the runner's backing copy; programs
// without the runner see no image.
#pragma weak runtime_memory_read_backing
#pragma weak runtime_memory_write_backing

// The arena-discard stub. The patched game code has saved RDI and RSI and
// loaded RAX with this address; everything else a callee may change is kept
// here: the flags, RCX, RDX, R8-R11 on the stack, the x87, SSE (with MXCSR),
// AVX and AVX-512 state in an XSAVE area (components the OS has not enabled
// are skipped by XSAVE itself; the area's header is zeroed first, since
// XSAVE leaves the header bits of components it does not save as they were
// and XRSTOR refuses stray ones). The stack is aligned to 64 bytes for the
// area, which also gives the call its 16-byte alignment.
extern "C" __attribute__((visibility("hidden"))) void ToviArenaDiscardStub();
// The assembly below calls this by its plain name, hence the C linkage; a mangled name would not
// link.
extern "C" __attribute__((visibility("hidden"))) void ToviArenaDiscardEnter() {
    VideoCore::ParticleArenaDiscardHook();
}
// The eight zeroed quadwords at offset 512 are the 64-byte XSAVE header. RBP keeps the frame,
// because the alignment drops RSP by an amount not known beforehand; rbp - 48 finds the six pushed
// registers again (6 * 8 bytes). CLD is there because the calling convention wants the direction
// flag clear on a call, and POPFQ brings back the game's own flag. RAX is not preserved, and the
// restore mask must stay equal to the save mask.
asm(R"(
    .text
    .p2align 4
    .type ToviArenaDiscardStub, @function
ToviArenaDiscardStub:
    .intel_syntax noprefix
    pushfq
    push rbp
    mov rbp, rsp
    push rcx
    push rdx
    push r8
    push r9
    push r10
    push r11
    sub rsp, 2816
    and rsp, -64
    xor eax, eax
    mov qword ptr [rsp + 512], rax
    mov qword ptr [rsp + 520], rax
    mov qword ptr [rsp + 528], rax
    mov qword ptr [rsp + 536], rax
    mov qword ptr [rsp + 544], rax
    mov qword ptr [rsp + 552], rax
    mov qword ptr [rsp + 560], rax
    mov qword ptr [rsp + 568], rax
    mov eax, 0xE7
    xor edx, edx
    xsave64 [rsp]
    cld
    call ToviArenaDiscardEnter
    mov eax, 0xE7
    xor edx, edx
    xrstor64 [rsp]
    lea rsp, [rbp - 48]
    pop r11
    pop r10
    pop r9
    pop r8
    pop rdx
    pop rcx
    pop rbp
    popfq
    ret
    .att_syntax prefix
    .size ToviArenaDiscardStub, . - ToviArenaDiscardStub
)");

namespace VideoCore {

namespace {
std::atomic<u64> arena_discard_calls{0};
// May be null, meaning nobody is watching; it is loaded once per call, so the pointer tested is
// the pointer called.
std::atomic<void (*)()> arena_discard_observer{nullptr};
} // namespace

// Runs on the game thread that reached the patched code, inside the stub's saved frame. The
// observer is called before the discard, so it sees the state the discard is about to change.
void ParticleArenaDiscardHook() {
    arena_discard_calls.fetch_add(1, std::memory_order_relaxed);
    if (const auto observer = arena_discard_observer.load()) {
        observer();
    }
    // The buffer cache drops the discarded half's GPU data and schedules
    // its read prefetch for the end of the frame.
    ArenaDiscard(MemoryPatcher::g_eboot_address);
}

u64 ParticleArenaDiscardCalls() {
    return arena_discard_calls.load(std::memory_order_relaxed);
}

} // namespace VideoCore

namespace {

// The shape the unpatched game draws in; other shapes are measured against it.
constexpr double PatchH16 = 16.0 / 9.0;

// Set once step 1 has gone through; step 2 refuses to run without it, and Reset clears it.
bool patch_late_read_applied = false;

// A window of the image: its offset and the bytes there.
struct PatchWindow {
    u64 offset;
    std::vector<u8> bytes;
};

// Compares length with size - offset instead of adding offset and length, since a huge sum could
// wrap round and seem to fit. The test offset <= size comes first and keeps that subtraction from
// going below zero.
bool PatchInside(u64 offset, u64 length) {
    const u64 size = MemoryPatcher::g_eboot_size;
    return MemoryPatcher::g_eboot_address != 0 && offset <= size && length <= size - offset;
}

bool PatchRead(u64 offset, void* destination, u64 length) {
    // The runtime function is a weak symbol, so its address is null in a program without the
    // runner; calling it untested would jump to address zero.
    if (!PatchInside(offset, length) || runtime_memory_read_backing == nullptr) {
        return false;
    }
    return runtime_memory_read_backing(MemoryPatcher::g_eboot_address + offset, destination,
                                       length);
}

bool PatchWrite(u64 offset, const void* source, u64 length) {
    if (!PatchInside(offset, length) || runtime_memory_write_backing == nullptr) {
        return false;
    }
    return runtime_memory_write_backing(MemoryPatcher::g_eboot_address + offset, source, length);
}

// A window that cannot be read counts as a mismatch, so callers treat an absent image and a
// different one alike.
bool PatchMatches(const PatchWindow& window) {
    std::vector<u8> held(window.bytes.size());
    return PatchRead(window.offset, held.data(), held.size()) && held == window.bytes;
}

// The bytes the image holds in a window, "{:02x}" each without separators;
// a window the image does not hold reads as "(outside the image)".
std::string PatchHeldText(u64 offset, u64 length) {
    std::vector<u8> held(length);
    if (!PatchRead(offset, held.data(), length)) {
        return "(outside the image)";
    }
    std::string text;
    for (const u8 byte : held) {
        text += fmt::format("{:02x}", byte);
    }
    return text;
}

bool PatchReadU32(u64 offset, u32& value) {
    return PatchRead(offset, &value, sizeof value);
}

bool PatchWriteU32(u64 offset, u32 value) {
    return PatchWrite(offset, &value, sizeof value);
}

bool PatchWriteFloat(u64 offset, float value) {
    return PatchWrite(offset, &value, sizeof value);
}

// Looks at the first character alone: "1" and "10" switch a patch on, "true" and "yes" do not.
bool PatchSwitchOn(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

// Step 1: the particle readback one frame later, optionally with the
// frame-start call into the arena discard.
void ApplyParticleLateRead() {
    if (!PatchSwitchOn("ORVANE_PARTICLE_LATE_READ")) {
        return;
    }
    // The first three windows enclose the three ranges written below; for example, 48 bytes are
    // checked at 0x3EE160 and 45 written. The fourth, at 0x29CD53, is checked but left as it is.
    const std::array<PatchWindow, 4> checks{{
        {0x3EE160, {0x55, 0x48, 0x89, 0xE5, 0x53, 0x50, 0x48, 0x8B, 0x5F, 0x58, 0xEB, 0x13,
                    0x0F, 0x1F, 0x40, 0x00, 0x48, 0x89, 0xDF, 0xE8, 0x58, 0x5D, 0x00, 0x00,
                    0x48, 0x8B, 0x9B, 0xB0, 0x00, 0x00, 0x00, 0x48, 0x85, 0xDB, 0x75, 0xEC,
                    0x48, 0x83, 0xC4, 0x08, 0x5B, 0x5D, 0xC3, 0x90, 0x90, 0x90, 0x90, 0x90}},
        {0x29CC84, {0xE8, 0x47, 0xEC, 0x17, 0x00, 0x48, 0x8D, 0x05, 0x40, 0xF0, 0xC7,
                    0x00, 0x48, 0x8D, 0x3D, 0x79, 0x1E, 0xAA, 0x07, 0x48, 0x8B, 0xB0,
                    0xA0, 0xDC, 0x01, 0x00, 0xE8, 0x2D, 0x1B, 0x15, 0x00}},
        {0x29CD14,
         {0x48, 0x8D, 0x1D, 0xF5, 0x1D, 0xAA, 0x07, 0x48, 0x89, 0xDF, 0xE8, 0xCD, 0x11, 0x15,
          0x00}},
        {0x29CD53, {0x48, 0x89, 0xDF, 0xE8, 0x15, 0x17, 0x15, 0x00}},
    }};
    // All windows are compared before the first write, so a refusal leaves the image untouched. A
    // second run is refused too, because the first has replaced the expected bytes.
    for (const PatchWindow& check : checks) {
        if (!PatchMatches(check)) {
            LOG_ERROR(Loader, "ORVANE_PARTICLE_LATE_READ: refused, eboot+{:#x} holds {}",
                      check.offset, PatchHeldText(check.offset, check.bytes.size()));
            return;
        }
    }
    std::array<PatchWindow, 3> writes{{
        {0x3EE160, {0x48, 0x8D, 0x1D, 0xA9, 0x09, 0x95, 0x07, 0x48, 0x89, 0xDF, 0xE8, 0x81,
                    0xFD, 0xFF, 0xFF, 0x48, 0x89, 0xDF, 0xE8, 0xF9, 0x02, 0x00, 0x00, 0x48,
                    0x8D, 0x05, 0x52, 0xDB, 0xB2, 0x00, 0x48, 0x89, 0xDF, 0x48, 0x8B, 0xB0,
                    0xA0, 0xDC, 0x01, 0x00, 0xE9, 0x11, 0xEB, 0xEA, 0xFF}},
        {0x29CC89, {0xE9, 0xD2, 0x14, 0x15, 0x00, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                    0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90}},
        {0x29CD1E, {0x0F, 0x1F, 0x44, 0x00, 0x00}},
    }};
    // Works on a copy, so that a failed layout check still leaves the plain three writes to be
    // applied.
    if (PatchSwitchOn("ORVANE_PARTICLE_ARENA_DISCARD")) {
        std::array<PatchWindow, 3> hooked = writes;
        const u64 stub = reinterpret_cast<u64>(ToviGamePatches::ArenaDiscardStub());
        std::vector<u8>& jump = hooked[1].bytes;
        jump = {0xE9, 0xD2, 0x14, 0x15, 0x00, 0x57, 0x56, 0x48, 0xB8};
        // Appends the stub's address lowest byte first, as the 64-bit load into RAX expects it.
        // The address is known only at run time, which is why this window cannot be a constant.
        for (int i = 0; i < 8; ++i) {
            jump.push_back(static_cast<u8>(stub >> (8 * i)));
        }
        jump.insert(jump.end(), {0xFF, 0xD0, 0x5E, 0x5F});
        // Byte 41 is the low byte of the distance of the cave's closing jump. Lowering it from
        // 0x11 to 0x01 moves the landing point 16 bytes back, from the end of the 21-byte window
        // (0x29CC9E) to just after its five-byte jump (0x29CC8E), where the call to the stub now
        // begins.
        hooked[0].bytes[41] = 0x01;
        // The sequence must fill the window exactly: 5 + 4 + 8 + 4 = 21 bytes. Any other length
        // would run into the code that follows or leave part of the old bytes standing.
        if (jump.size() == 21 && hooked[0].bytes[40] == 0xE9) {
            LOG_INFO(Loader, "ORVANE_PARTICLE_ARENA_DISCARD: frame-start hook {:#x} after the cave",
                     stub);
            writes = hooked;
        } else {
            LOG_ERROR(Loader, "ORVANE_PARTICLE_ARENA_DISCARD: bad patch layout, not applied");
        }
    }
    // The cave comes first in the array, so its code is written before the jump that leads into
    // it.
    for (const PatchWindow& window : writes) {
        PatchWrite(window.offset, window.bytes.data(), window.bytes.size());
    }
    patch_late_read_applied = true;
    const u64 base = MemoryPatcher::g_eboot_address;
    LOG_INFO(Loader,
             "ORVANE_PARTICLE_LATE_READ: applied V1 (particle readback one frame later): cave "
             "{:#x}, jump {:#x}, nop {:#x}",
             base + 0x3EE160, base + 0x29CC89, base + 0x29CD1E);
}

// Step 2: one per-light ring submit becomes a no-op.
void ApplyParticleLightOneSubmit() {
    if (!PatchSwitchOn("ORVANE_PARTICLE_LIGHT_ONE_SUBMIT")) {
        return;
    }
    if (!patch_late_read_applied) {
        LOG_ERROR(Loader, "ORVANE_PARTICLE_LIGHT_ONE_SUBMIT: refused, needs "
                          "ORVANE_PARTICLE_LATE_READ applied (V1)");
        return;
    }
    constexpr u64 offset = 0x3F4036;
    const PatchWindow call{offset, {0xE8, 0xA5, 0x51, 0xD7, 0xFF}};
    // The replacement is as long as the call it covers, five bytes, so the instructions around it
    // keep their places.
    if (PatchMatches(call)) {
        constexpr u8 nop[5] = {0x0F, 0x1F, 0x44, 0x00, 0x00};
        PatchWrite(offset, nop, sizeof nop);
        LOG_INFO(Loader,
                 "ORVANE_PARTICLE_LIGHT_ONE_SUBMIT: per-light ring submit at {:#x} is a NOP",
                 MemoryPatcher::g_eboot_address + offset);
        return;
    }
    u8 held[5] = {};
    // Reads again to tell two refusals apart: an unreadable place is reported as outside the
    // image, a readable one with its five bytes.
    if (!PatchRead(offset, held, sizeof held)) {
        LOG_ERROR(Loader, "ORVANE_PARTICLE_LIGHT_ONE_SUBMIT: refused, eboot+{:#x} holds {}", offset,
                  PatchHeldText(offset, sizeof held));
        return;
    }
    LOG_ERROR(Loader,
              "ORVANE_PARTICLE_LIGHT_ONE_SUBMIT: refused, eboot+{:#x} holds {:02x} {:02x} {:02x} "
              "{:02x} {:02x}",
              offset, held[0], held[1], held[2], held[3], held[4]);
}

// Step 3: the house pass split mask and chunk size.
void ApplyHouseSplit() {
    const char* split = std::getenv("ORVANE_HOUSE_SPLIT");
    // Only the first character counts, and anything but 1 or 2 means the mask stays as it is. A
    // chunk text that is not a number parses to 0, which likewise means unchanged.
    const int mode = split == nullptr ? 0 : split[0] == '1' ? 1 : split[0] == '2' ? 2 : 0;
    const char* chunk_text = std::getenv("ORVANE_HOUSE_CHUNK");
    const u32 chunk =
        chunk_text == nullptr ? 0 : static_cast<u32>(std::strtoull(chunk_text, nullptr, 10));
    if (mode == 0 && chunk == 0) {
        return;
    }
    const std::array<PatchWindow, 2> checks{{
        {0x197130,
         {0xBA, 0x01, 0x00, 0x00, 0x00, 0x40, 0x88, 0xF9, 0xB8, 0x00, 0x00, 0xFF, 0x7F, 0x48, 0xBE,
          0x00, 0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x48, 0xD3, 0xE2, 0x48, 0x0F, 0xA3, 0xFE,
          0x72, 0x19, 0xF7, 0xC2, 0x00, 0x44, 0x88, 0x00, 0xB9, 0x00, 0x00, 0xFF, 0xFF, 0x48, 0xB8,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x48, 0x0F, 0x45, 0xC1, 0xC3}},
        {0x197050,
         {0x83, 0xCF, 0x04, 0xB8, 0xC8, 0x00, 0x00, 0x00, 0x83, 0xFF, 0x17, 0x74, 0x05, 0xB8, 0xE8,
          0x03, 0x00, 0x00, 0xC3}},
    }};
    // Both windows must match even when just one of the two settings is used.
    for (const PatchWindow& check : checks) {
        if (!PatchMatches(check)) {
            LOG_ERROR(Loader, "ORVANE_HOUSE_SPLIT: refused, eboot+{:#x} holds {}", check.offset,
                      PatchHeldText(check.offset, check.bytes.size()));
            return;
        }
    }
    // Mode 2 replaces the start of the routine, so the rest of it no longer matters. Mode 1 keeps
    // the routine and overwrites the eight-byte constant 45 bytes into the checked window, lowest
    // byte first.
    if (mode == 2) {
        constexpr u8 all_ones[8] = {0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0xC3};
        PatchWrite(0x197130, all_ones, sizeof all_ones);
    } else if (mode == 1) {
        constexpr u8 mask[8] = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        PatchWrite(0x19715D, mask, sizeof mask);
    }
    if (chunk != 0) {
        // 0x19705E lies 14 bytes into the second window, where the checked bytes hold E8 03 00 00,
        // that is 1000; the log line below falls back to that number.
        PatchWriteU32(0x19705E, chunk);
    }
    const char* mask_text = mode == 2   ? "all ones in every pass (diagnostic)"
                            : mode == 1 ? "default 0xffffffffffff0000"
                                        : "unchanged";
    LOG_INFO(Loader, "ORVANE_HOUSE_SPLIT: split mask {} | chunk {}", mask_text,
             chunk != 0 ? chunk : 1000u);
}

s64 PatchRound(double value) {
    return static_cast<s64>(std::round(value));
}

// Render size n x u for a height and a shape.
void PatchShapeSize(s64 height, double shape, s64& n, s64& u) {
    if (shape < 1.7777767777777778) {
        n = PatchRound(height * 16.0 / 9.0 / 8.0) * 8;
        u = std::min(PatchRound(n / shape / 8.0) * 8, n);
    } else {
        n = std::min(PatchRound(height * shape / 8.0) * 8,
                     PatchRound(32.0 * height / 9.0 / 8.0) * 8);
        u = height;
    }
}

// Step 4: the render size and screen shape.
void ApplyRenderShape(const ToviGamePatches::ScreenQuery& screen) {
    s64 h = 1080;
    const char* height_text = std::getenv("TOVI_RENDER_HEIGHT");
    const s32 height_value =
        height_text == nullptr ? 0 : static_cast<s32>(std::strtoll(height_text, nullptr, 10));
    // An explicit height wins over the scale, which is a percentage of 1080 lines: 50 gives 540. A
    // scale of zero or below, or one that does not parse, falls back to 1080.
    if (height_value >= 1) {
        h = height_value;
    } else if (const char* scale_text = std::getenv("TOVI_RENDER_SCALE")) {
        const double scale = std::strtod(scale_text, nullptr);
        h = scale > 0.0 ? PatchRound(scale * 1080.0 / 100.0) : 1080;
    }

    int w = 0;
    int hs = 0;
    // The size is used only when the query exists, succeeds and reports two positive numbers;
    // otherwise "auto" ends up as 16:9.
    const bool known = screen && screen(w, hs) && w > 0 && hs > 0;

    const char* aspect_env = std::getenv("TOVI_ASPECT");
    const std::string aspect_text =
        aspect_env == nullptr || aspect_env[0] == '\0' ? "auto" : aspect_env;
    double shape = PatchH16;
    // Text with a colon is read as width:height, and a zero or unreadable side leaves 16:9 in
    // force. Other words than "auto" give 16:9 as well.
    if (const size_t colon = aspect_text.find(':'); colon != std::string::npos) {
        const double width = std::strtod(aspect_text.substr(0, colon).c_str(), nullptr);
        const double height = std::strtod(aspect_text.c_str() + colon + 1, nullptr);
        if (width > 0.0 && height > 0.0) {
            shape = width / height;
        }
    } else if (aspect_text == "auto" && known) {
        shape = static_cast<double>(w) / hs;
    }

    double factor = 0.0;
    if (const char* factor_text = std::getenv("TOVI_UPSCALE_FACTOR")) {
        factor = std::strtod(factor_text, nullptr);
    }
    if (factor >= 1.0) {
        double base = 1080.0;
        if (known) {
            // Takes the height of the 16:9 picture that fits the window: 2160 for 3840x2160, but
            // 1080 for 1920x1200, because that window is narrower. A factor of 1.5 then turns 1080
            // into 720, replacing any height chosen above.
            base = static_cast<double>(w) / hs >= PatchH16 ? hs : w / PatchH16;
        }
        h = PatchRound(base / factor);
    } else {
        factor = 0.0;
    }

    s64 H = PatchRound(h / 8.0) * 8;
    if (H <= 360) {
        H = 360;
    }
    H = std::min<s64>(H, 2160);

    // Shapes close to 16:9 snap to it, so a 1366x768 window (about 1.779) does not set off the
    // shape patches over a rounding difference.
    if (std::fabs(shape - PatchH16) < 0.05333333333333333) {
        shape = PatchH16;
    }
    shape = std::clamp(shape, 1.0, 32.0 / 9.0);
    const bool narrow = shape < 1.7777767777777778;

    s64 n = 0;
    s64 u = 0;
    PatchShapeSize(H, shape, n, u);
    // Keeps the picture within 3840 * 2160 = 8294400 pixels by giving up eight lines at a time. At
    // 21:9, 2160 lines would be 5040x2160, so the loop goes down to 4384x1880. H stays a multiple
    // of 8 and never drops below 360.
    while (n * u >= 8294401 && H > 360) {
        H -= 8;
        PatchShapeSize(H, shape, n, u);
    }
    // This is the size the image already holds, so there is nothing to write or publish.
    if (n == 1920 && u == 1080) {
        return;
    }

    double effective = shape;
    bool projection = false;
    if (narrow) {
        // A narrow shape needs the projection changed, which takes both the expected load and four
        // filler bytes to hold a new constant. If either differs, the size is worked out again for
        // 16:9 before anything has been written.
        const PatchWindow load{0x581D10, {0xC5, 0xFA, 0x10, 0x1D, 0x98, 0x27, 0x56, 0x00}};
        const PatchWindow room{0x581C84, {0x90, 0x90, 0x90, 0x90}};
        projection = PatchMatches(load) && PatchMatches(room);
        if (!projection) {
            std::printf("Screen shape: %.3f refused (the projection code differs in this eboot); "
                        "16:9\n",
                        shape);
            effective = PatchH16;
            PatchShapeSize(H, PatchH16, n, u);
            u = H;
            if (n == 1920 && u == 1080) {
                return;
            }
        }
    }

    // The same picture measured on a scale where H counts as 1080 lines: 1280x800 with H = 720
    // becomes 1920x1200, and 3360x1440 becomes 2520x1080.
    const s64 t = PatchRound(static_cast<double>(n) * 1080.0 / H);
    const s64 o = PatchRound(static_cast<double>(u) * 1080.0 / H);

    struct Constant {
        u64 offset;
        u32 expected;
        s64 written;
    };
    const std::array<Constant, 8> constants{{{0x1EFF4A, 1920, n},
                                             {0x1EFF51, 1080, u},
                                             {0x1EFF57, 1920, n},
                                             {0x1EFF5E, 1080, u},
                                             {0x1F0403, 1920, t},
                                             {0x1F03FB, 1080, o},
                                             {0x1F0D3E, 1920, n},
                                             {0x1F0D4D, 1080, u}}};
    // Checking and writing are separate passes, so one unexpected constant leaves all eight as
    // they were instead of a mix of old and new sizes.
    for (const Constant& constant : constants) {
        u32 held = 0;
        const bool read = PatchReadU32(constant.offset, held);
        if (!read || held != constant.expected) {
            std::printf("Render size: unavailable (eboot+%#llx holds %#x, not %#x)\n",
                        static_cast<unsigned long long>(constant.offset), held, constant.expected);
            return;
        }
    }
    for (const Constant& constant : constants) {
        PatchWriteU32(constant.offset, static_cast<u32>(constant.written));
    }

    // Counts 16x16 tiles, with partial ones rounded up. The capacity in the image, 0x320000, is
    // 25600 tiles at 128 entries, so larger pictures need more. 3840x2160 has 240 * 135 = 32400
    // tiles, or 4147200 entries, rounded up to the next multiple of 65536: 4194304.
    const u64 tiles = static_cast<u64>((n + 15) / 16) * static_cast<u64>((u + 15) / 16);
    if (tiles > 25600) {
        u32 capacity_a = 0;
        u32 capacity_b = 0;
        const bool code = PatchMatches({0x16BE04, {0x41, 0x69, 0xF7}}) &&
                          PatchReadU32(0x16BE07, capacity_a) && capacity_a == 0x00320000 &&
                          PatchMatches({0x16BE1D, {0x41, 0xB8}}) &&
                          PatchReadU32(0x16BE1F, capacity_b) && capacity_b == 0x00320000;
        if (code) {
            const u64 entries = (tiles * 128 + 65535) / 65536 * 65536;
            PatchWriteU32(0x16BE07, static_cast<u32>(entries));
            PatchWriteU32(0x16BE1F, static_cast<u32>(entries));
            std::printf("Render size: light list %u entries for %ux%u\n",
                        static_cast<unsigned>(entries), static_cast<unsigned>(n),
                        static_cast<unsigned>(u));
        } else {
            std::printf("Render size: light list not enlarged (the code differs in this "
                        "eboot.bin)\n");
        }
    }

    if (narrow && projection) {
        // Stores the new constant in the filler bytes and points the load at it. The distance
        // counts from the end of the load, 0x581D18, and 0xFFFFFF6C is -148, which gives 0x581C84.
        // For a shape of 1.6 the constant is 1.8.
        PatchWriteFloat(0x581C84, static_cast<float>(2.0 / (PatchH16 / effective)));
        PatchWriteU32(0x581D14, 0xFFFFFF6Cu);
    }

    ToviShape::g_aspect.store(effective);
    Vulkan::Dlss::g_game_width.store(static_cast<u32>(n));
    Vulkan::Dlss::g_game_height.store(static_cast<u32>(u));

    if (effective != PatchH16) {
        // Relates 16:9 to the new shape, so that a movie keeps its proportions. 2520x1080 gives
        // about 0.762 and the quad is narrowed to that part of the width; 1920x1200 gives about
        // 1.111 and it is lowered to 0.9 of the height. Differences under one percent are left
        // alone.
        const double a = (16.0 * o) / (9.0 * t);
        if (std::fabs(a - 1.0) >= 0.01) {
            const float sizes[2] = {16.0f, 9.0f};
            const float corners[4] = {-1.0f, -1.0f, 1.0f, 1.0f};
            std::array<u8, 8> size_bytes{};
            std::array<u8, 16> corner_bytes{};
            std::memcpy(size_bytes.data(), sizes, sizeof sizes);
            std::memcpy(corner_bytes.data(), corners, sizeof corners);
            const bool quad = PatchMatches({0xAADBE0, {size_bytes.begin(), size_bytes.end()}}) &&
                              PatchMatches({0xAADD60, {corner_bytes.begin(), corner_bytes.end()}});
            if (quad) {
                const float x = static_cast<float>(std::min(a, 1.0));
                const float y = static_cast<float>(a < 1.0 ? 1.0 : 1.0 / a);
                PatchWriteFloat(0xAADBE0, static_cast<float>(t));
                PatchWriteFloat(0xAADBE4, static_cast<float>(o));
                const float quad_corners[4] = {-x, -y, x, y};
                PatchWrite(0xAADD60, quad_corners, sizeof quad_corners);
                // Published only once the quad has been rewritten; a positive x is what makes
                // MovieFitRect report a fitted movie.
                ToviShape::g_movie_x.store(x);
                ToviShape::g_movie_y.store(y);
            } else {
                std::printf("Screen shape: movies keep the 16:9 draw (constants differ in this "
                            "eboot)\n");
            }
        }
    }

    if (factor > 0.0) {
        std::printf("Render size: the window %dx%d / %.1f (FSR 4 / DLSS quality)\n", w, hs, factor);
    }
    std::string suffix;
    if (effective != PatchH16) {
        suffix = fmt::format(", screen shape {:.3f} ({}; window {}x{}), HUD space {}x{}{}",
                             effective, aspect_text, w, hs, t, o,
                             narrow ? ", 16:9 width kept, more picture above and below" : "");
    }
    std::printf("Render size: %ux%u (%.0f%% of 1080 lines)%s\n", static_cast<unsigned>(n),
                static_cast<unsigned>(u), H * 100.0 / 1080.0, suffix.c_str());
}

} // namespace

namespace ToviGamePatches {

// The order matters for the first two steps, since the second depends on the flag the first sets.
// A base address of zero means no image has been announced.
void Apply(const ScreenQuery& screen) {
    if (MemoryPatcher::g_eboot_address == 0) {
        return;
    }
    ApplyParticleLateRead();
    ApplyParticleLightOneSubmit();
    ApplyHouseSplit();
    ApplyRenderShape(screen);
}

const void* ArenaDiscardStub() {
    return reinterpret_cast<const void*>(&ToviArenaDiscardStub);
}

// Passing null removes the observer.
void SetArenaDiscardObserver(void (*observer)()) {
    VideoCore::arena_discard_observer.store(observer);
}

// Puts back the published values and the step 1 flag, but not the image: bytes already patched
// stay patched.
void Reset() {
    patch_late_read_applied = false;
    ToviShape::g_aspect.store(PatchH16);
    Vulkan::Dlss::g_game_width.store(1920);
    Vulkan::Dlss::g_game_height.store(1080);
    ToviShape::g_movie_x.store(0.0f);
    ToviShape::g_movie_y.store(0.0f);
}

} // namespace ToviGamePatches

void tovigpu_apply_game_patches(void) {
    ToviGamePatches::Apply(ToviShape::ScreenPixels);
}

namespace MemoryPatcher {

// Live resizing is not offered here, so this function and the five after it give fixed answers
// that describe a process in which no resize has happened.
bool LiveResizeAvailable() {
    return false;
}

void OnSubmitDone() {}

bool TakeLivePurge(u64*) {
    return false;
}

void RequeueLivePurge() {}

bool InLiveResizeWindow() {
    return false;
}

s64 MsSinceLiveResize() {
    // The largest value reads as "endlessly long ago", so a test for a recent resize fails.
    return std::numeric_limits<s64>::max();
}

bool IsRenderShaped(u32 width, u32 height) {
    if (height == 0) {
        return false;
    }
    const double shape = ToviShape::g_aspect.load();
    // The tolerance is three percent of the shape itself. At 16:9 that is about 0.053, so
    // 1920x1088 (1.765) still counts as the game's picture while 1920x1200 (1.6) does not.
    return std::fabs(static_cast<double>(width) / height - shape) < 0.03 * shape;
}

// Both outputs are written even when the result is false, so callers have to go by the return
// value.
bool MovieFitRect(float& x, float& y) {
    x = ToviShape::g_movie_x.load();
    y = ToviShape::g_movie_y.load();
    return x > 0.0f;
}

// Reads the level from the image on each call, so a change the game makes is seen; -1 stands for
// no image or a failed read.
s32 GameQualityLevel() {
    if (g_eboot_address == 0) {
        return -1;
    }
    s32 level = -1;
    if (!PatchRead(0xF39978, &level, sizeof level)) {
        return -1;
    }
    return level;
}

} // namespace MemoryPatcher
