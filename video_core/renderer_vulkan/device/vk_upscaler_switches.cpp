/*
 * Decides from environment switches which upscaler mode runs, whether it upscales, and how FSR 4
 * device checks behave. The decisions sit in functions of plain arguments, and cached wrappers
 * feed them the environment, so later changes to those variables go unnoticed. Device support and
 * the assumed-features state are atomics that other code can set.
 */
#include "video_core/renderer_vulkan/device/vk_upscaler_switches.h"

#include "common/logging/log.h"
#include "common/switches.h"

namespace Vulkan::Dlss {

std::atomic<bool> g_ready{false};
std::atomic<bool> g_user_on{true};
std::atomic<bool> g_inputs_seen{false};

// Each switch counts only in its own mode, DLSS in 1 and FSR 4 in 3; mode 2 always gives false.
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

// Stops at the first non-digit, so "12x" gives 12 and no digits give 0. Overflow wraps and the low
// 32 bits remain: "4294967297" gives 1, "-1" sets all bits.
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
    return static_cast<int>(static_cast<u32>(negative ? ~value + 1 : value));
}

int UpscaleTestBits() {
    static const int bits = ParseTestBits(Common::Switch::Env("ORVANE_DLSS_UPSCALE_TEST"));
    return bits;
}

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
            // Null is fine here: ModeFrom returns the digit before looking at its second argument.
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

// Ignores ORVANE_DLSS, so it can be true while Mode() is not 3.
bool Wanted() {
    static const bool wanted = Common::Switch::Flag(Common::Switch::Env("TOVI_FSR4"));
    return wanted;
}

void SetDeviceSupported(bool supported) {
    device_supported.store(supported);
}

bool DeviceSupported() {
    return device_supported.load();
}

} // namespace Vulkan::Fsr4Aa

namespace Vulkan::Fsr4Backend {

namespace {
// -1 is undecided, 0 no, 1 yes.
std::atomic<int> fsr4_assume{-1};
} // namespace

void AssumeDeviceFeatures(bool assume) {
    fsr4_assume.store(assume ? 1 : 0);
}

bool AssumesDeviceFeatures() {
    int value = fsr4_assume.load();
    if (value < 0) {
        value = Common::Switch::Flag(Common::Switch::Env("TOVI_FSR4_ASSUME_DEVICE")) ? 1 : 0;
        int expected = -1;
        // Only the thread that replaces -1 logs, so the warning appears at most once. The reload
        // below picks up a value AssumeDeviceFeatures stored in the meantime.
        if (fsr4_assume.compare_exchange_strong(expected, value) && value == 1) {
            LOG_WARNING(Render_Vulkan, "TOVI_FSR4_ASSUME_DEVICE: TEST MODE - the FSR 4 device "
                                       "checks pass without compute derivatives or INT8 dot "
                                       "products");
        }
        value = fsr4_assume.load();
    }
    return value == 1;
}

} // namespace Vulkan::Fsr4Backend
